// Authentication of a connection: the account and access-list checks,
// then the client's method messages until one succeeds, the root-login
// policy, and the hand-over to the session.
#include <cerrno>
#include <crypt.h>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <unistd.h>

#include "canohost.h"
#include "cipher.h"
#include "kerwind.h"
#include "krb4server.h"
#include "packet.h"
#include "userfile.h"
#include "util.h"
#include "xmalloc.h"

// The protocol's numbers of the methods, recorded for the root policy.
#define SSH_AUTH_RHOSTS 1
// All the method numbers are nonzero, so do_authentication can use one variable both as its "done"
// flag and as the record of how the user got in.
#define SSH_AUTH_RSA 2
#define SSH_AUTH_PASSWORD 3
#define SSH_AUTH_RHOSTS_RSA 4
#define SSH_AUTH_KERBEROS 6

// Five passwords are checked; a sixth message ends the connection before its password is looked
// at.
#define MAX_PASSWORD_ATTEMPTS 5
#define MAX_USER_NAME 255
#define MAX_AUTHENTICATOR 1250

char *remote_user_name = NULL;
// Set by auth_rsa from a key's command= option. The root policy at the end of do_authentication
// also depends on it.
char *forced_command = NULL;
int no_port_forwarding_flag = 0;
int no_agent_forwarding_flag = 0;
int no_x11_forwarding_flag = 0;
int no_pty_flag = 0;
envstring *custom_environment = NULL;
char *ticket = NULL;

static const char *peer_host(void)
{
  return get_canonical_hostname();
}

// Gives a printable word instead of null, so the result can go straight into log formats and user
// patterns.
static const char *peer_ip(void)
{
  const char *ip = get_remote_ipaddr();
  return ip ? ip : "UNKNOWN";
}

// The stored hash of an account: the shadow entry's when there is one.
// Null when the account has no entry at all.
static char *stored_hash(const char *user, char *buf, size_t size)
{
  // The shadow entry has priority because the passwd field then usually holds only a placeholder.
  // The result points into the caller's buffer, which the caller must wipe.
  struct spwd *sp = getspnam(user);
  if (sp && sp->sp_pwdp) {
    snprintf(buf, size, "%.200s", sp->sp_pwdp);
    return buf;
  }
  struct passwd *pw = getpwnam(user);
  if (pw == NULL)
    return NULL;
  snprintf(buf, size, "%.200s", pw->pw_passwd ? pw->pw_passwd : "");
  return buf;
}

// A locked account: the marker "*LK*" in front of its hash, or, as the
// platform's tools lock accounts, a "!" in front of its shadow hash.
static int account_locked(const char *user, struct passwd *pw)
{
  if (pw->pw_passwd && strncmp(pw->pw_passwd, "*LK*", 4) == 0)
    return 1;
  struct spwd *sp = getspnam(user);
  if (sp && sp->sp_pwdp && (strncmp(sp->sp_pwdp, "*LK*", 4) == 0 || sp->sp_pwdp[0] == '!'))
    return 1;
  return 0;
}

// Decides whether the account may log in at all, before any method is tried. The user must match
// the allow list if there is one and must not match the deny list; the group lists then work the
// same way. Any one refusal is final, so a deny entry beats an allow entry.
int login_permitted(const char *user, struct passwd *pw)
{
  if (account_locked(user, pw)) {
    debug("Account %.100s is locked.", user);
    return 0;
  }
  const char *host = peer_host(), *ip = peer_ip();
  if (options.num_allow_users > 0) {
    uint32_t i;
    for (i = 0; i < options.num_allow_users; i++)
      if (match_user(user, host, ip, options.allow_users[i]))
        break;
    if (i == options.num_allow_users) {
      log_msg("Connection for %.200s not allowed from %.100s\n", user, host);
      return 0;
    }
  }
  for (uint32_t i = 0; i < options.num_deny_users; i++)
    if (match_user(user, host, ip, options.deny_users[i])) {
      log_msg("Connection for %.200s denied from %.100s\n", user, host);
      return 0;
    }

  // Only the account's primary group is considered; supplementary memberships play no part in the
  // group lists.
  struct group *gr = getgrgid(pw->pw_gid);
  char group[256];
  if (gr == NULL) {
    log_msg("Unknown group id %d\n", (int)pw->pw_gid);
    snprintf(group, sizeof(group), "none");
  } else {
    snprintf(group, sizeof(group), "%s", gr->gr_name);
  }
  if (options.num_allow_groups > 0) {
    // Starting at the count means "nothing matched", so an account whose group id has no name
    // fails a configured allow list. The name "none" serves only the log line and is not matched
    // against patterns.
    uint32_t i = options.num_allow_groups;
    if (gr != NULL)
      for (i = 0; i < options.num_allow_groups; i++)
        if (match_pattern(group, options.allow_groups[i]))
          break;
    if (i == options.num_allow_groups) {
      log_msg("Connection for %.200s not allowed from %.100s\n", group, host);
      return 0;
    }
  }
  // Without a group name there is nothing to match, so the deny list is skipped.
  if (gr != NULL)
    for (uint32_t i = 0; i < options.num_deny_groups; i++)
      if (match_pattern(group, options.deny_groups[i])) {
        log_msg("Connection for %.200s denied from %.100s\n", group, host);
        return 0;
      }
  return 1;
}

// Returns 1 when the password opens the account. It is also called with an empty password, before
// the client has sent any message, to find accounts that need none.
int auth_password(const char *user, const char *password)
{
  if (*password == '\0' && !options.permit_empty_passwd) {
    debug("Server does not permit empty password login.");
    return 0;
  }
  struct passwd *pw = getpwnam(user);
  if (pw == NULL)
    return 0;

  if (options.kerberos_authentication) {
    // Zero or more is a final verdict, also when it is a refusal. Only a negative result falls
    // through to the local hash.
    int result = auth_krb4_password(pw, password);
    if (result >= 0)
      return result;
  }

  char buf[256];
  char *hash = stored_hash(user, buf, sizeof(buf));
  if (hash == NULL)
    return 0;
  // Both sides must be empty. An empty password against an account that has a hash goes on to the
  // normal comparison.
  if (*password == '\0' && *hash == '\0') {
    packet_send_debug("Login permitted without a password because the account has no password.");
    return 1;
  }
  // crypt_r takes the salt from the start of the stored hash. With fewer than two characters there
  // is none, and a fixed salt keeps the call well formed.
  const char *salt = strlen(hash) >= 2 ? hash : "xx";
  // This structure is large, so it lives on the heap. crypt_r needs it zeroed before first use,
  // and it is wiped afterwards because it holds working state derived from the password.
  struct crypt_data *data = (struct crypt_data *)xmalloc(sizeof(struct crypt_data));
  memset(data, 0, sizeof(*data));
  const char *encrypted = crypt_r(password, salt, data);
  // A hash the library cannot use gives no result, or a failure token
  // that starts with '*': neither ever matches.
  int ok = encrypted != NULL && encrypted[0] != '*' && *hash != '\0' &&
           strcmp(encrypted, hash) == 0;
  xfree_wipe(data, sizeof(*data));
  wipe(buf, sizeof(buf));
  return ok;
}

// getpwnam returns static storage that its next call overwrites, and auth_password calls it again.
// The copy keeps the account data stable for the whole login; pw_gecos is left empty.
static struct passwd *copy_passwd(const struct passwd *pw)
{
  struct passwd *copy = (struct passwd *)xmalloc(sizeof(*copy));
  memset(copy, 0, sizeof(*copy));
  copy->pw_name = xstrdup(pw->pw_name);
  copy->pw_passwd = xstrdup(pw->pw_passwd ? pw->pw_passwd : "");
  copy->pw_uid = pw->pw_uid;
  copy->pw_gid = pw->pw_gid;
  copy->pw_gecos = xstrdup("");
  copy->pw_dir = xstrdup(pw->pw_dir ? pw->pw_dir : "");
  copy->pw_shell = xstrdup(pw->pw_shell ? pw->pw_shell : "");
  return copy;
}

// Only for records from copy_passwd, where each string is a block of its own. The hash is wiped
// together with its terminator.
static void free_passwd(struct passwd *pw)
{
  xfree(pw->pw_name);
  xfree_wipe(pw->pw_passwd, strlen(pw->pw_passwd) + 1);
  xfree(pw->pw_gecos);
  xfree(pw->pw_dir);
  xfree(pw->pw_shell);
  xfree(pw);
}

// Takes a connection from the user name to a running session. It checks the account, reads method
// messages until one succeeds, applies the root policy, and only then reports success and starts
// the session. Each failed method gets a failure reply and the client may try another.
void do_authentication(char *user, int privileged_port, int cipher)
{
  krb4_new_session_pag();

  struct passwd *found = NULL;
  // Names that begin with '-', '+' or '@' are never looked up; these characters are signs and
  // netgroup marks in the rhosts files and not part of a name.
  if (strlen(user) <= MAX_USER_NAME && user[0] != '-' && user[0] != '+' && user[0] != '@')
    found = getpwnam(user);
  // An unknown user and a forbidden one take the same path. The code below uses found without a
  // check, so it relies on this call not returning.
  if (found == NULL || !login_permitted(user, found))
    do_authentication_fail_loop();

  struct passwd *pw = copy_passwd(found);
  // The user-file helper is set up for this account here, ahead of the methods below that read the
  // user's files through it.
  userfile_init(pw->pw_name, pw->pw_uid, pw->pw_gid, kerwind_userfile_cleanup, NULL);

  // Without root the process cannot change its uid, so it can only serve the account it already
  // runs as.
  if (getuid() != 0 && getuid() != pw->pw_uid)
    packet_disconnect("Cannot change user when server not running as root.");

  debug("Attempting authentication for %.100s.", user);

  int authenticated = 0;
  // With both options on, an account that opens with an empty password is let in at once.
  // Otherwise the failure message tells the client that it has to authenticate.
  if (options.password_authentication && options.kerberos_or_local_passwd &&
      auth_password(user, "")) {
    debug("Login for user %.100s accepted without authentication.", user);
    authenticated = SSH_AUTH_PASSWORD;
  } else {
    packet_start(SSH_SMSG_FAILURE);
    packet_send();
    packet_write_wait();
  }

  int password_attempts = 0;
  while (!authenticated) {
    int type = packet_read();
    int answered = 0;
    switch (type) {
    case SSH_CMSG_AUTH_RHOSTS: {
      if (!options.rhosts_authentication) {
        log_msg("Rhosts authentication disabled.");
        break;
      }
      // The rhosts methods rest on the client host's word, which counts only when the connection
      // comes from a port reserved for privileged programs.
      if (!privileged_port) {
        log_msg("Rhosts authentication not available for connections from unprivileged port.");
        break;
      }
      char *client_user = packet_get_string(NULL);
      if (auth_rhosts(pw, client_user, options.ignore_rhosts, options.ignore_root_rhosts,
                      options.strict_modes)) {
        log_msg("Rhosts authentication accepted for %.100s, remote %.100s on %.700s.", user,
                client_user, peer_host());
        authenticated = SSH_AUTH_RHOSTS;
        // On success the string now belongs to remote_user_name and must not be freed; the failure
        // path frees it.
        remote_user_name = client_user;
        break;
      }
      debug("Rhosts authentication failed for '%.100s', remote '%.100s', host '%.200s'.", user,
            client_user, peer_host());
      xfree(client_user);
      break;
    }

    case SSH_CMSG_AUTH_RSA: {
      if (!options.rsa_authentication) {
        log_msg("RSA authentication disabled.");
        break;
      }
      // The client sends only the modulus; auth_rsa finds the matching key line and carries on the
      // challenge exchange itself.
      mpz_t n;
      mpz_init(n);
      packet_get_mp_int(n);
      if (auth_rsa(pw, n, &sensitive_data.random_state, options.strict_modes)) {
        log_msg("RSA authentication for %.100s accepted.", user);
        authenticated = SSH_AUTH_RSA;
      } else {
        debug("RSA authentication for %.100s failed.", user);
      }
      mpz_clear(n);
      break;
    }

    case SSH_CMSG_AUTH_PASSWORD: {
      if (!options.password_authentication) {
        log_msg("Password authentication disabled.");
        break;
      }
      // Without a cipher the password would cross the network in the clear, so it is refused. The
      // check comes too late to protect what was already sent, but gives the client no reason to
      // continue.
      if (cipher == SSH_CIPHER_NONE) {
        log_msg("Password authentication not available for unencrypted session.");
        break;
      }
      unsigned int len;
      char *password = packet_get_string(&len);
      // The counter rises before each check, so it reaches 5 after the fifth password and the next
      // message disconnects. The password is wiped first, because control does not come back here.
      if (password_attempts >= MAX_PASSWORD_ATTEMPTS) {
        xfree_wipe(password, len + 1);
        packet_disconnect("Too many password authentication attempts from %.100s for user %.100s.",
                          peer_host(), user);
      }
      if (password_attempts > 0)
        debug("Password authentication failed for user %.100s from %.100s.", user, peer_host());
      password_attempts++;
      if (auth_password(user, password)) {
        log_msg("Password authentication for %.100s accepted.", user);
        authenticated = SSH_AUTH_PASSWORD;
      } else {
        debug("Password authentication for %.100s failed.", user);
      }
      xfree_wipe(password, len + 1);
      break;
    }

    case SSH_CMSG_AUTH_RHOSTS_RSA: {
      if (!options.rhosts_rsa_authentication) {
        log_msg("Rhosts with RSA authentication disabled.");
        break;
      }
      if (!privileged_port) {
        log_msg("RhostsRsa authentication not available for connections from unprivileged port.");
        break;
      }
      if (cipher == SSH_CIPHER_NONE) {
        log_msg("RhostsRsa authentication not available for unencrypted session.");
        break;
      }
      char *client_user = packet_get_string(NULL);
      // The fields must be read in the order the client sends them: user name, key bits, exponent,
      // modulus.
      unsigned int bits = packet_get_int();
      mpz_t e, n;
      mpz_init(e);
      mpz_init(n);
      packet_get_mp_int(e);
      packet_get_mp_int(n);
      if (auth_rhosts_rsa(&sensitive_data.random_state, pw, client_user, bits, e, n,
                          options.ignore_rhosts, options.ignore_root_rhosts,
                          options.strict_modes)) {
        authenticated = SSH_AUTH_RHOSTS_RSA;
        remote_user_name = client_user;
      } else {
        debug("RhostsRSA authentication failed for '%.100s', remote '%.100s', host '%.200s'.",
              user, client_user, peer_host());
        xfree(client_user);
      }
      mpz_clear(e);
      mpz_clear(n);
      break;
    }

    case SSH_CMSG_AUTH_KERBEROS: {
      if (!options.kerberos_authentication) {
        log_msg("Kerberos authentication disabled.");
        break;
      }
      unsigned int len;
      char *authenticator = packet_get_string(&len);
      char *client = NULL;
      // The length is tested first, so an oversized authenticator never reaches auth_krb4 and
      // counts as a failed attempt.
      if (len <= MAX_AUTHENTICATOR && auth_krb4(user, authenticator, len, &client)) {
        log_msg("Kerberos authentication accepted %s for account %.100s from %.200s", client,
                user, peer_host());
        authenticated = SSH_AUTH_KERBEROS;
      } else {
        log_msg("Kerberos authentication failed for account %.100s from %.200s", user,
                peer_host());
      }
      if (client)
        xfree(client);
      xfree_wipe(authenticator, len + 1);
      break;
    }

    case SSH_CMSG_HAVE_KERBEROS_TGT: {
      if (!options.kerberos_tgt_passing) {
        log_msg("Kerberos tgt passing disabled.");
        break;
      }
      unsigned int len;
      char *text = packet_get_string(&len);
      if (!auth_kerberos_tgt(pw, text))
        debug("Kerberos tgt REFUSED for %s", user);
      xfree_wipe(text, len + 1);
      // Passing a ticket does not log the user in. Marking the message as answered keeps the loop
      // from sending the general failure reply, and the loop waits for the next message.
      answered = 1;
      break;
    }

    case SSH_CMSG_HAVE_YEX_TOKEN: {
      if (!krb4_have_module() || !options.yex_token_passing) {
        log_msg("YEX token passing disabled.");
        break;
      }
      unsigned int len;
      char *text = packet_get_string(&len);
      if (!auth_yex_token(user, pw->pw_uid, text))
        debug("YEX token REFUSED for %s", user);
      xfree_wipe(text, len + 1);
      answered = 1;
      break;
    }

    default:
      log_msg("Unknown message during authentication: type %d", type);
      break;
    }

    // Success leaves the loop through its condition. All other unanswered cases, including
    // disabled methods and unknown message types, share the failure reply below.
    if (authenticated || answered)
      continue;
    packet_get_all();
    packet_start(SSH_SMSG_FAILURE);
    packet_send();
    packet_write_wait();
  }

  // Runs after authentication because it depends on the method used. With permit_root_login at 1
  // only a password login is refused; at 0 every login is refused unless a forced command was set;
  // other values pass both tests. The success message has not been sent yet, so a refused root
  // never sees one.
  if (pw->pw_uid == 0) {
    if (options.permit_root_login == 1 && authenticated == SSH_AUTH_PASSWORD)
      packet_disconnect("ROOT LOGIN REFUSED FROM %.200s", peer_host());
    if (options.permit_root_login == 0) {
      if (forced_command == NULL)
        packet_disconnect("ROOT LOGIN REFUSED FROM %.200s", peer_host());
      log_msg("Root login accepted for forced command.");
    }
    log_severity(SYSLOG_SEVERITY_NOTICE, "ROOT LOGIN as '%.100s' from %.100s", pw->pw_name,
                 peer_host());
  }

  packet_start(SSH_SMSG_SUCCESS);
  packet_send();
  packet_write_wait();
  do_authenticated(pw);
  // The record has to outlive the session, so it is released only after do_authenticated returns.
  free_passwd(pw);
}
