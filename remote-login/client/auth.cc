// Authentication after the key exchange: the user name, then the methods
// the server offers in a fixed order until one is accepted.
#include <cstdio>
#include <cstring>

#include "authfd.h"
#include "authfile.h"
#include "cipher.h"
#include "client.h"
#include "log.h"
#include "packet.h"
#include "ssh.h"
#include "xmalloc.h"

// The session keeps the server's offer as a bit mask with one bit per method number: with a mask
// of 0x0c, methods 2 and 3 are offered and offered(5) gives 0. A method number has to stay below
// 32 for the shift to be defined.
static int offered(int method)
{
  return (client_session.supported_authentications & (1u << method)) != 0;
}

// The server's answer to a method: 1 accepted, 0 refused; anything else
// ends the connection with the text, which names the answer's type.
static int read_auth_answer(const char *protocol_error)
{
  int type = packet_read();
  if (type == SSH_SMSG_SUCCESS)
    return 1;
  // A refusal is an ordinary result that lets the caller go on to the next key or method, so it
  // must not reach the disconnect.
  if (type != SSH_SMSG_FAILURE)
    packet_disconnect(protocol_error, type);
  return 0;
}

// Sends the 16 bytes one by one with no length in front of them. The server's verdict is left
// unread, so each caller has to read exactly one answer afterwards.
static void send_rsa_response(const unsigned char response[16])
{
  packet_start(SSH_CMSG_AUTH_RSA_RESPONSE);
  for (int i = 0; i < 16; i++)
    packet_put_char(response[i]);
  packet_send();
  packet_write_wait();
}

// Offers a key by its modulus; 1 and the challenge when the server
// answers with one, 0 when it refuses the key.
static int offer_rsa_key(int type, const mpz_t n, mpz_t challenge)
{
  packet_start(type);
  packet_put_mp_int(n);
  packet_send();
  packet_write_wait();
  int answer = packet_read();
  if (answer == SSH_SMSG_FAILURE)
    return 0;
  if (answer != SSH_SMSG_AUTH_RSA_CHALLENGE)
    packet_disconnect("Protocol error during RSA authentication: %d", answer);
  // The caller must have initialised challenge. It is written only on this path, so after a
  // refusal it still holds its earlier value and the caller still has to clear it.
  packet_get_mp_int(challenge);
  return 1;
}

// Proves possession of the private key without sending the decrypted challenge: the reply is the
// MD5 of the 32 challenge bytes followed by the session id, which ties it to this session. It
// serves both user keys and the host key. The challenge and the key remain the caller's to clear,
// and the server's verdict is the caller's to read.
void respond_to_rsa_challenge(const mpz_t challenge, RSAPrivateKey *prv)
{
  mpz_t plain;
  mpz_init(plain);
  rsa_private_decrypt(plain, challenge, prv);
  unsigned char buf[32];
  // The digest takes in the whole 32-byte buffer, whatever the size of the number, so the width
  // and the byte order are part of what the server has to match.
  mp_linearize_msb_first(buf, sizeof(buf), plain);
  mpz_clear(plain);

  MD5Context md;
  unsigned char response[16];
  MD5Init(&md);
  MD5Update(&md, buf, sizeof(buf));
  MD5Update(&md, client_session.session_id, sizeof(client_session.session_id));
  MD5Final(response, &md);
  wipe(buf, sizeof(buf));

  debug("Sending response to host key RSA challenge.");
  send_rsa_response(response);
  wipe(response, sizeof(response));
}

// Walks through the agent's identities until the server accepts one. The result is 0 both when
// there is no agent and when no identity gets in, so the caller simply goes on to the key files.
int try_agent_authentication(void)
{
  AuthenticationConnection *auth = kerwin_get_authentication_connection();
  if (auth == NULL)
    return 0;
  mpz_t e, n, challenge;
  mpz_init(e);
  mpz_init(n);
  mpz_init(challenge);
  unsigned int bits;
  char *comment;
  int accepted = 0;
  // The numbers e and n are reused for each identity, while comment is a fresh string each time
  // and is freed as soon as it has been logged.
  for (int got = kerwin_get_first_identity(auth, &bits, e, n, &comment); got;
       got = kerwin_get_next_identity(auth, &bits, e, n, &comment)) {
    debug("Trying RSA authentication via agent with '%.100s'", comment);
    xfree(comment);
    // Only the modulus goes to the server; bits and e are needed just for the agent's own
    // decryption. A refusal leaves no challenge pending, so the next identity can be offered at
    // once.
    if (!offer_rsa_key(SSH_CMSG_AUTH_RSA, n, challenge)) {
      debug("Server refused our key.");
      continue;
    }
    debug("Received RSA challenge from server.");
    unsigned char response[16];
    if (!kerwin_decrypt_challenge(auth, bits, e, n, challenge, client_session.session_id, 1,
                                  response)) {
      log_msg("Authentication agent failed to decrypt challenge.");
      // The server has sent a challenge and is waiting for a reply, so a response of zeros is
      // still sent to keep the exchange in step. Its answer is then read below like any other.
      memset(response, 0, sizeof(response));
    }
    debug("Sending response to RSA challenge.");
    send_rsa_response(response);
    wipe(response, sizeof(response));
    int type = packet_read();
    if (type == SSH_SMSG_SUCCESS) {
      debug("RSA authentication accepted by server.");
      accepted = 1;
      break;
    }
    // The answer is handled here rather than by read_auth_answer so that the agent connection can
    // be closed before the disconnect.
    if (type != SSH_SMSG_FAILURE) {
      kerwin_close_authentication_connection(auth);
      packet_disconnect("Protocol error waiting RSA auth response: %d", type);
    }
  }
  mpz_clear(e);
  mpz_clear(n);
  mpz_clear(challenge);
  kerwin_close_authentication_connection(auth);
  if (!accepted)
    debug("RSA authentication using agent refused.");
  return accepted;
}

// Offers the public half first and touches the private key only once the server has sent a
// challenge, so the user is not asked for the passphrase of a key the server refuses. A key file
// whose public part cannot be loaded is skipped without sending anything.
int try_rsa_authentication(struct passwd *pw, const char *authfile, int may_prompt)
{
  RSAPublicKey public_key;
  char *comment;
  if (!load_public_key(pw->pw_uid, authfile, &public_key, &comment))
    return 0;
  debug("Trying RSA authentication with key '%.100s'", comment);
  mpz_t challenge;
  mpz_init(challenge);
  int got_challenge = offer_rsa_key(SSH_CMSG_AUTH_RSA, public_key.n, challenge);
  rsa_clear_public_key(&public_key);
  if (!got_challenge) {
    debug("Server refused our key.");
    xfree(comment);
    mpz_clear(challenge);
    return 0;
  }
  debug("Received RSA challenge from server.");

  RSAPrivateKey private_key;
  // An empty passphrase is tried first, so a key stored without one loads with no prompt.
  if (!load_private_key(pw->pw_uid, authfile, "", &private_key, NULL)) {
    char *passphrase;
    if (may_prompt) {
      char prompt[300];
      // The comment is cut to 100 characters, so the prompt takes at most 30 + 100 + 3 = 133
      // characters plus the terminator.
      snprintf(prompt, sizeof(prompt), "Enter passphrase for RSA key '%.100s': ", comment);
      passphrase = read_passphrase(pw->pw_uid, prompt, 0);
    } else {
      debug("Will not query passphrase for %.100s in batch mode.", comment);
      // A heap copy, not a literal, because both branches end in the same xfree_wipe.
      passphrase = xstrdup("");
    }
    int loaded = load_private_key(pw->pw_uid, authfile, passphrase, &private_key, NULL);
    xfree_wipe(passphrase, strlen(passphrase) + 1);
    if (!loaded) {
      error("Bad passphrase.");
      // The challenge is still open, so giving up without a reply would leave the two sides out of
      // step. Zeros are sent and the expected refusal is consumed before the next key or method
      // starts.
      unsigned char zeros[16] = {0};
      send_rsa_response(zeros);
      packet_read_expect(SSH_SMSG_FAILURE);
      xfree(comment);
      mpz_clear(challenge);
      return 0;
    }
  }
  xfree(comment);

  respond_to_rsa_challenge(challenge, &private_key);
  rsa_clear_private_key(&private_key);
  mpz_clear(challenge);
  if (read_auth_answer("Protocol error waiting RSA auth response: %d")) {
    debug("RSA authentication accepted by server.");
    return 1;
  }
  debug("RSA authentication refused.");
  return 0;
}

// Names the local user and sends the public numbers of the host key, then answers the challenge
// with its private half. The key is only borrowed and is not cleared here.
int try_rhosts_rsa_authentication(const char *local_user, RSAPrivateKey *host_key)
{
  debug("Trying rhosts or /etc/hosts.equiv with RSA host authentication.");
  packet_start(SSH_CMSG_AUTH_RHOSTS_RSA);
  packet_put_string(local_user, (unsigned int)strlen(local_user));
  packet_put_int(host_key->bits);
  packet_put_mp_int(host_key->e);
  packet_put_mp_int(host_key->n);
  packet_send();
  packet_write_wait();
  int type = packet_read();
  if (type == SSH_SMSG_FAILURE) {
    debug("Server refused our rhosts authentication or host key.");
    return 0;
  }
  if (type != SSH_SMSG_AUTH_RSA_CHALLENGE)
    packet_disconnect("Protocol error during RSA authentication: %d", type);
  mpz_t challenge;
  mpz_init(challenge);
  packet_get_mp_int(challenge);
  debug("Received RSA challenge for host key from server.");
  respond_to_rsa_challenge(challenge, host_key);
  mpz_clear(challenge);
  if (read_auth_answer("Protocol error waiting RSA auth response: %d")) {
    debug("Rhosts or /etc/hosts.equiv with RSA host authentication accepted by server.");
    return 1;
  }
  debug("Rhosts or /etc/hosts.equiv with RSA host authentication refused.");
  return 0;
}

// Only warns; the caller carries on and sends its data either way.
static void warn_if_unencrypted(const char *what)
{
  if (client_session.cipher == SSH_CIPHER_NONE)
    log_msg("WARNING: Encryption is disabled! %s", what);
}

// Sends a secret typed by the user as the payload of type, then wipes it.
static void send_secret(int type, char *secret)
{
  packet_start(type);
  packet_put_string(secret, (unsigned int)strlen(secret));
  // Takes over the secret, which must be a heap string the caller no longer uses. Wiping before
  // the send relies on packet_put_string having copied the bytes; the extra 1 covers the
  // terminator.
  xfree_wipe(secret, strlen(secret) + 1);
  packet_send();
  packet_write_wait();
}

// Takes two exchanges: a bare request that the server answers with a challenge text, then the
// user's reply to it. A refusal of the request ends the method before anything is asked.
static int try_tis_authentication(uid_t uid)
{
  debug("Doing TIS authentication.");
  warn_if_unencrypted("Password will be transmitted in clear text.");
  packet_start(SSH_CMSG_AUTH_TIS);
  packet_send();
  packet_write_wait();
  int type = packet_read();
  if (type == SSH_SMSG_FAILURE) {
    debug("User cannot be identifier on authentication server.");
    return 0;
  }
  if (type != SSH_SMSG_AUTH_TIS_CHALLENGE)
    packet_disconnect("Protocol error: got %d in response to TIS auth request", type);
  unsigned int len;
  char *challenge = packet_get_string(&len);
  // The server's text is itself the prompt, so it can be freed only after the reply has been read.
  char *response = read_passphrase(uid, challenge, 0);
  xfree(challenge);
  send_secret(SSH_CMSG_AUTH_TIS_RESPONSE, response);
  return read_auth_answer("Protocol error: got %d in response to TIS auth");
}

static int try_password_authentication(uid_t uid, Options *options)
{
  debug("Doing password authentication.");
  warn_if_unencrypted("Password will be transmitted in clear text.");
  // Each name is cut to 30 characters, so the longest form needs 30 + 1 + 30 + 13 = 74 characters
  // plus the terminator.
  char prompt[100];
  if (options->password_prompt_login && options->password_prompt_host)
    snprintf(prompt, sizeof(prompt), "%.30s@%.30s's password: ", client_session.server_user,
             client_session.host);
  else if (options->password_prompt_login)
    snprintf(prompt, sizeof(prompt), "%.30s's password: ", client_session.server_user);
  else if (options->password_prompt_host)
    snprintf(prompt, sizeof(prompt), "%.30s password: ", client_session.host);
  else
    snprintf(prompt, sizeof(prompt), "Password: ");
  // Each round asks afresh and waits for the verdict. With a count of 0 the user is never asked
  // and the method counts as refused.
  for (int i = 0; i < options->number_of_password_prompts; i++) {
    char *password = read_passphrase(uid, prompt, 0);
    send_secret(SSH_CMSG_AUTH_PASSWORD, password);
    if (read_auth_answer("Protocol error: got %d in response to passwd auth"))
      return 1;
  }
  return 0;
}

// Returns only once the server has accepted the user; when each usable method has failed it ends
// in fatal. A method runs only if the server offers it and the options allow it.
void kerwin_authenticate(RandomState *, int host_key_loaded, RSAPrivateKey *host_key,
                         struct passwd *pw, Options *options, uid_t original_real_uid)
{
  const char *user = client_session.server_user;
  packet_start(SSH_CMSG_USER);
  packet_put_string(user, (unsigned int)strlen(user));
  packet_send();
  packet_write_wait();
  // Success at this point means the server wants no further proof; a refusal just means that a
  // method has to be tried.
  if (read_auth_answer("Protocol error: got %d in response to SSH_CMSG_USER"))
    return;

  // The user's credentials go first, so that the session starts with them
  // whatever method lets the user in.
  if (offered(7) && options->kerberos_tgt_passing) {
    warn_if_unencrypted("Ticket will be transmitted in the clear!");
    if (send_kerberos_tgt()) {
      // Success here concerns the ticket only and does not log the user in, so neither answer
      // returns from the function.
      int type = packet_read();
      if (type == SSH_SMSG_FAILURE)
        debug("Kerberos TGT passing failed.");
      else if (type != SSH_SMSG_SUCCESS)
        packet_disconnect("Protocol error on Kerberos tgt response: %d", type);
    }
  }
  if (offered(21) && options->yex_token_passing && kerwin_has_yex()) {
    warn_if_unencrypted("Token will be transmitted in the clear!");
    send_yex_tokens();
  }

  if (offered(6) && options->kerberos_authentication) {
    debug("Trying Kerberos authentication.");
    // The answer is read only when the attempt reports success, as the && skips the read
    // otherwise.
    if (try_kerberos_authentication() &&
        read_auth_answer("Protocol error: got %d in response to Kerberos auth"))
      return;
  }

  if (offered(1) && options->rhosts_authentication) {
    debug("Trying rhosts authentication.");
    packet_start(SSH_CMSG_AUTH_RHOSTS);
    packet_put_string(client_session.local_user,
                      (unsigned int)strlen(client_session.local_user));
    packet_send();
    packet_write_wait();
    if (read_auth_answer("Protocol error: got %d in response to rhosts auth"))
      return;
  }

  if (offered(4) && options->rhosts_rsa_authentication && host_key_loaded &&
      try_rhosts_rsa_authentication(client_session.local_user, host_key))
    return;

  if (offered(2) && options->rsa_authentication) {
    // The agent's keys go before the key files, which may need a passphrase typed.
    if (try_agent_authentication())
      return;
    // Batch mode still tries the key files but turns prompting off, so only keys that load with an
    // empty passphrase can succeed.
    for (int i = 0; i < options->num_identity_files; i++)
      if (try_rsa_authentication(pw, options->identity_files[i], !options->batch_mode))
        return;
  }

  // This method and the password method need someone to type a reply, so batch mode skips both.
  if (offered(5) && options->tis_authentication && !options->batch_mode &&
      try_tis_authentication(original_real_uid))
    return;

  if (offered(3) && options->password_authentication && !options->batch_mode &&
      try_password_authentication(original_real_uid, options))
    return;

  fatal("Permission denied.");
}
