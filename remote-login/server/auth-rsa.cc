// RSA authentication against the user's authorized keys (with their
// options), the challenge dialog, and rhosts with RSA host authentication.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "authfile.h"
#include "canohost.h"
#include "cipher.h"
#include "kerwind.h"
#include "packet.h"
#include "rsa.h"
#include "userfile.h"
#include "util.h"
#include "xmalloc.h"

#define AUTHORIZED_KEYS ".kerwin/authorized_keys"
#define SYSTEM_KNOWN_HOSTS "/etc/kerwin_known_hosts"
#define USER_KNOWN_HOSTS "~/.kerwin/known_hosts"
#define AUTHORIZED_KEYS_LINE 8192

// A prefix test that ignores case; the text may go on after the option name. process_options
// checks what follows, so "no-ptyx" matches "no-pty" here and is then rejected at the 'x'.
int option_compare(const char *text, const char *option)
{
  return strncasecmp(text, option, strlen(option)) == 0;
}

// Proves that the client holds the private key for e and n: it gets a random number encrypted to
// that key and must return a digest that needs the decrypted number. Returns 1 when the digest is
// right. It sends and reads packets, so it must run when the client expects a challenge.
int auth_rsa_challenge_dialog(RandomState *random_state, unsigned int bits, const mpz_t e,
                              const mpz_t n)
{
  // The padding is made for the modulus as it is, whatever size the key
  // file announced.
  (void)bits;
  RSAPublicKey pk;
  pk.bits = (uint32_t)mpz_sizeinbase(n, 2);
  mpz_init_set(pk.e, e);
  mpz_init_set(pk.n, n);

  mpz_t challenge, encrypted;
  mpz_init(challenge);
  mpz_init(encrypted);
  rsa_random_integer(challenge, random_state, 256);
  // RSA can only recover a value smaller than the modulus, so the challenge is reduced before it
  // is encrypted.
  mpz_mod(challenge, challenge, n);
  rsa_public_encrypt(encrypted, challenge, &pk, random_state);
  rsa_clear_public_key(&pk);

  packet_start(SSH_SMSG_AUTH_RSA_CHALLENGE);
  packet_put_mp_int(encrypted);
  packet_send();
  // The challenge has to be written out before the server waits for the answer, or both sides
  // would wait for each other.
  packet_write_wait();
  mpz_clear(encrypted);

  unsigned char buf[32], expected[16], response[16];
  // The 256-bit challenge fills exactly 32 bytes, most significant first. The client must hash the
  // same fixed layout, so leading zero bytes count.
  mp_linearize_msb_first(buf, sizeof(buf), challenge);
  mpz_clear(challenge);
  MD5Context md;
  MD5Init(&md);
  MD5Update(&md, buf, sizeof(buf));
  // Hashing the session id as well ties the answer to this connection; an answer given in another
  // session does not fit here.
  MD5Update(&md, session_id, sizeof(session_id));
  MD5Final(expected, &md);
  wipe(buf, sizeof(buf));

  packet_read_expect(SSH_CMSG_AUTH_RSA_RESPONSE);
  for (int i = 0; i < 16; i++)
    response[i] = (unsigned char)packet_get_char();
  int ok = memcmp(response, expected, sizeof(expected)) == 0;
  wipe(expected, sizeof(expected));
  wipe(response, sizeof(response));
  return ok;
}

// What the options of one authorized-keys line grant; applied only when
// the whole line has passed.
struct KeyOptions {
  int no_port_forwarding, no_agent_forwarding, no_x11_forwarding, no_pty;
  int32_t idle_timeout; // -1: not given
  // Owned by this struct until auth_rsa moves it into forced_command.
  char *command;
  // Newest first. Each node and its string are separate allocations.
  envstring *environment;
};

// Releases what a refused line had collected. An accepted line needs no call, because auth_rsa
// moves the command and the list out.
static void key_options_free(KeyOptions *ko)
{
  if (ko->command)
    xfree(ko->command);
  while (ko->environment) {
    envstring *next = ko->environment->next;
    xfree(ko->environment->s);
    xfree(ko->environment);
    ko->environment = next;
  }
}

// A quoted value after an option's '=': the text up to the closing quote,
// a backslash before a quote standing for the quote.  Null (and *cpp left
// alone) when the quote is not closed.
static char *quoted_value(const char **cpp)
{
  const char *cp = *cpp;
  if (*cp != '"')
    return NULL;
  cp++;
  // Room for the rest of the line is enough, since an escape turns two characters into one and
  // nothing grows.
  char *value = (char *)xmalloc(strlen(cp) + 1);
  size_t i = 0;
  for (;;) {
    if (*cp == '\0') {
      xfree(value);
      return NULL;
    }
    // Only a backslash directly before a quote is special; any other backslash is copied. The text
    // "echo \"hi\"" in quotes yields echo "hi".
    if (*cp == '\\' && cp[1] == '"') {
      value[i++] = '"';
      cp += 2;
      continue;
    }
    if (*cp == '"')
      break;
    value[i++] = *cp++;
  }
  value[i] = 0;
  *cpp = cp + 1;
  return value;
}

// Reads digits and an optional unit letter in either case, and leaves *cpp after them. "10m" gives
// 600 and "2h" gives 7200; without a letter the number is seconds. *ok is 0 when there is no
// digit. An unknown letter is left in place, which makes process_options reject the line.
static int32_t parse_idle_timeout(const char **cpp, int *ok)
{
  const char *cp = *cpp;
  int32_t value = 0;
  *ok = isdigit((unsigned char)*cp) != 0;
  for (; isdigit((unsigned char)*cp); cp++)
    value = value * 10 + (*cp - '0');
  switch (tolower((unsigned char)*cp)) {
  case 'w':
    value *= 604800;
    cp++;
    break;
  case 'd':
    value *= 86400;
    cp++;
    break;
  case 'h':
    value *= 3600;
    cp++;
    break;
  case 'm':
    value *= 60;
    cp++;
    break;
  case 's':
    cp++;
    break;
  }
  *cpp = cp;
  return value;
}

// The options field of a line whose key answered the challenge.  1 when
// the login may go on, with what the options grant in ko.
static int process_options(const char *user, const char *options_text, unsigned long linenum,
                           KeyOptions *ko)
{
  const char *cp = options_text;
  while (*cp && *cp != ' ' && *cp != '\t') {
    // Each branch moves cp past its option and value; the check at the end of the loop body then
    // insists on a comma or the end of the field. An unknown option refuses the whole line, so a
    // mistyped restriction is not silently dropped.
    if (option_compare(cp, "no-port-forwarding")) {
      packet_send_debug("Port forwarding disabled.");
      ko->no_port_forwarding = 1;
      cp += strlen("no-port-forwarding");
    } else if (option_compare(cp, "no-agent-forwarding")) {
      packet_send_debug("Agent forwarding disabled.");
      ko->no_agent_forwarding = 1;
      cp += strlen("no-agent-forwarding");
    } else if (option_compare(cp, "no-x11-forwarding")) {
      packet_send_debug("X11 forwarding disabled.");
      ko->no_x11_forwarding = 1;
      cp += strlen("no-x11-forwarding");
    } else if (option_compare(cp, "no-pty")) {
      packet_send_debug("Pty allocation disabled.");
      ko->no_pty = 1;
      cp += strlen("no-pty");
    } else if (option_compare(cp, "idle-timeout=")) {
      cp += strlen("idle-timeout=");
      int ok;
      int32_t value = parse_idle_timeout(&cp, &ok);
      if (!ok)
        goto bad_option;
      packet_send_debug("Idle timeout set to %d seconds.", (int)value);
      ko->idle_timeout = value;
    } else if (option_compare(cp, "command=") || option_compare(cp, "environment=") ||
               option_compare(cp, "from=")) {
      // All three options take a quoted value, so they share the parsing and differ only in what
      // is done with it.
      int which = option_compare(cp, "command=") ? 0 : option_compare(cp, "environment=") ? 1 : 2;
      cp = strchr(cp, '=') + 1;
      if (*cp != '"')
        goto bad_option;
      char *value = quoted_value(&cp);
      if (value == NULL) {
        log_msg("%.100s, line %lu: missing end quote", AUTHORIZED_KEYS, linenum);
        packet_send_debug("%.100s, line %lu: missing end quote", AUTHORIZED_KEYS, linenum);
        return 0;
      }
      if (which == 0) {
        packet_send_debug("Forced command: %.900s", value);
        // When command= is repeated on a line, the last one wins and the earlier string is freed
        // here.
        if (ko->command)
          xfree(ko->command);
        ko->command = value;
      } else if (which == 1) {
        packet_send_debug("Adding to environment: %.900s", value);
        debug("Adding to environment: %.900s", value);
        envstring *env = (envstring *)xmalloc(sizeof(*env));
        // The list takes over value, so it is not freed in this branch.
        env->s = value;
        env->next = ko->environment;
        ko->environment = env;
      } else {
        const char *host = get_canonical_hostname();
        const char *ip = get_remote_ipaddr();
        // A from= list that does not match refuses the line even though the key was right.
        // auth_rsa then goes on to later lines, where the same key may stand with other options.
        if (!match_hostname(host, ip ? ip : "", value, (unsigned int)strlen(value))) {
          log_msg("RSA authentication tried for %.100s with correct key but not from a permitted "
                  "host (host=%.200s, ip=%.200s).",
                  user, host, ip ? ip : "UNKNOWN");
          packet_send_debug("Your host '%.200s' is not permitted to use this key for login.",
                            host);
          xfree(value);
          return 0;
        }
        xfree(value);
      }
    } else {
      goto bad_option;
    }
    // The field ends only at a blank, a tab or the end of the string; anything else directly after
    // an option falls through to the error below.
    if (*cp == ',') {
      cp++;
      continue;
    }
    if (*cp == '\0' || *cp == ' ' || *cp == '\t')
      break;
  bad_option:
    log_msg("Bad options in %.100s file, line %lu: %.50s", AUTHORIZED_KEYS, linenum, cp);
    packet_send_debug("Bad options in %.100s file, line %lu: %.50s", AUTHORIZED_KEYS, linenum,
                      cp);
    return 0;
  }
  return 1;
}

// The end of an options field: the first blank or tab outside quotes.
// Null when a quote is still open at the end of the line.
static char *skip_options(char *cp)
{
  int quoted = 0;
  for (; *cp && (quoted || (*cp != ' ' && *cp != '\t')); cp++) {
    // Steps over an escaped quote so that it does not toggle the state. This has to agree with
    // quoted_value, otherwise the key would be looked for in the middle of an option's value.
    if (*cp == '\\' && cp[1] == '"')
      cp++;
    else if (*cp == '"')
      quoted = !quoted;
  }
  return quoted ? NULL : cp;
}

// Walks the authorized keys file for lines whose modulus equals client_n, runs the challenge for
// each and then applies that line's options. Returns 1 at the first line that passes everything.
// The global restrictions, command and environment change only for that line.
int auth_rsa(struct passwd *pw, const mpz_t client_n, RandomState *random_state,
             int strict_modes)
{
  char dir[1024], file[1024];
  snprintf(dir, sizeof(dir), "%.500s/%.100s", pw->pw_dir, ".kerwin");
  snprintf(file, sizeof(file), "%.500s/%.100s", pw->pw_dir, AUTHORIZED_KEYS);

  struct stat st;
  if (userfile_stat(pw->pw_uid, dir, &st) < 0) {
    log_msg("Rsa authentication refused for %.100s: no %.200s directory", pw->pw_name, dir);
    packet_send_debug("Rsa authentication refused, no %.200s directory", dir);
    return 0;
  }
  if (userfile_stat(pw->pw_uid, file, &st) < 0)
    return 0;

  // The home directory, the key directory and the key file must all pass, since write access to
  // any of them is enough to put in another key.
  if (strict_modes) {
    const char *paths[] = {pw->pw_dir, dir, file};
    for (const char *path : paths)
      if (!userfile_check_owner_permissions(pw, path)) {
        log_msg("Rsa authentication refused for %.100s: bad modes for %.200s", pw->pw_name,
                path);
        packet_send_debug("Bad file modes for %.200s", path);
        return 0;
      }
  }

  UserFile *uf = userfile_open(pw->pw_uid, file, O_RDONLY, 0);
  if (uf == NULL) {
    packet_send_debug("Could not open %.900s for reading.", file);
    packet_send_debug("If your home is on an NFS volume, it may need to be world-readable.");
    return 0;
  }

  char *line = (char *)xmalloc(AUTHORIZED_KEYS_LINE);
  mpz_t e, n;
  mpz_init(e);
  mpz_init(n);
  unsigned long linenum = 0;
  int authenticated = 0;
  while (!authenticated && userfile_gets(line, AUTHORIZED_KEYS_LINE, uf)) {
    linenum++;
    char *cp = line + strspn(line, " \t");
    if (!*cp || *cp == '\n' || *cp == '#')
      continue;
    char *nl = strchr(cp, '\n');
    if (nl)
      *nl = 0;

    char *options_text = NULL;
    // A key starts with its decimal bit count, so a first character that is not a digit means
    // options come first, as in: command="ls -l" 1024 35 and so on. The blank inside the quotes
    // does not end the options.
    if (!isdigit((unsigned char)*cp)) {
      options_text = cp;
      cp = skip_options(cp);
      if (cp == NULL) {
        log_msg("%.100s, line %lu: missing end quote", AUTHORIZED_KEYS, linenum);
        packet_send_debug("%.100s, line %lu: missing end quote", AUTHORIZED_KEYS, linenum);
        continue;
      }
      cp += strspn(cp, " \t");
    }
    unsigned int bits;
    if (!auth_rsa_read_key(&cp, &bits, e, n)) {
      log_msg("%.100s, line %lu: bad key syntax", AUTHORIZED_KEYS, linenum);
      packet_send_debug("%.100s, line %lu: bad key syntax", AUTHORIZED_KEYS, linenum);
      continue;
    }
    // The client names the key by its modulus alone; the exponent used for the challenge comes
    // from the file.
    if (mpz_cmp(n, client_n) != 0)
      continue;

    // A wrong answer does not end the scan, so a second line with the same modulus leads to a
    // second challenge.
    if (!auth_rsa_challenge_dialog(random_state, bits, e, n)) {
      log_msg("Wrong response to RSA authentication challenge.");
      packet_send_debug("Wrong response to RSA authentication challenge.");
      continue;
    }

    KeyOptions ko;
    memset(&ko, 0, sizeof(ko));
    // Zero would be a given timeout, so -1 marks that the line had none.
    ko.idle_timeout = -1;
    // Options are read only after the key is proven, and into a local struct, so a line refused
    // halfway leaves no trace in the globals.
    if (options_text && !process_options(pw->pw_name, options_text, linenum, &ko)) {
      key_options_free(&ko);
      continue;
    }

    // Restrictions are only added, never lifted: a flag that is already set stays set.
    no_port_forwarding_flag |= ko.no_port_forwarding;
    no_agent_forwarding_flag |= ko.no_agent_forwarding;
    no_x11_forwarding_flag |= ko.no_x11_forwarding;
    no_pty_flag |= ko.no_pty;
    if (ko.idle_timeout != -1)
      idle_timeout = ko.idle_timeout;
    if (ko.command) {
      if (forced_command)
        xfree(forced_command);
      forced_command = ko.command;
      // Ownership has passed to forced_command; clearing the field keeps the string from having
      // two owners.
      ko.command = NULL;
    }
    // The list stays newest first: this line's entries go in front.
    while (ko.environment) {
      // Takes the oldest entry each time and puts it in front of the global list. With C, B, A on
      // the line, A goes first, then B, then C, so the result reads C, B, A and then the earlier
      // entries.
      envstring *last = ko.environment;
      envstring **lastp = &ko.environment;
      while (last->next) {
        lastp = &last->next;
        last = last->next;
      }
      *lastp = NULL;
      last->next = custom_environment;
      custom_environment = last;
    }
    packet_send_debug("RSA authentication accepted.");
    authenticated = 1;
  }
  mpz_clear(e);
  mpz_clear(n);
  xfree(line);
  userfile_close(uf);
  return authenticated;
}

// Three conditions must hold in turn: the rhosts files admit the client user, the offered host key
// is the known one for the client's canonical name, and the client proves that it holds the
// private key. The name alone is not enough, as the key has to match it.
int auth_rhosts_rsa(RandomState *random_state, struct passwd *pw, const char *client_user,
                    unsigned int bits, const mpz_t e, const mpz_t n, int ignore_rhosts,
                    int ignore_root_rhosts, int strict_modes)
{
  debug("Trying rhosts with RSA host authentication for %.100s", client_user);
  if (!auth_rhosts(pw, client_user, ignore_rhosts, ignore_root_rhosts, strict_modes))
    return 0;

  const char *host = get_canonical_hostname();
  debug("Rhosts RSA authentication: canonical host %.900s", host);

  HostStatus status = check_host_in_hostfile(geteuid(), SYSTEM_KNOWN_HOSTS, host, bits, e, n);
  // The user's own file is asked whenever the system file does not confirm the key, and its answer
  // replaces the first one. It is read under the user's uid, the system file under the server's.
  if (status != HOST_OK) {
    char *user_hosts = tilde_expand_filename(USER_KNOWN_HOSTS, pw->pw_uid);
    status = check_host_in_hostfile(pw->pw_uid, user_hosts, host, bits, e, n);
    xfree(user_hosts);
  }
  if (status != HOST_OK) {
    debug("Rhosts with RSA host authentication denied: unknown or invalid host key");
    packet_send_debug("Your host key cannot be verified: unknown or invalid host key.");
    packet_send_debug("The host name used to check the key was '%.200s'.", host);
    packet_send_debug("Try logging back from the server machine with the canonical host name "
                      "using kerwin, and then try again.");
    return 0;
  }

  if (!auth_rsa_challenge_dialog(random_state, bits, e, n)) {
    log_msg("Client on %.800s failed to respond correctly to host authentication.", host);
    return 0;
  }
  log_msg("Rhosts with RSA host authentication accepted for %.100s, %.100s on %.700s.",
          pw->pw_name, client_user, host);
  packet_send_debug("Rhosts with RSA host authentication accepted.");
  return 1;
}
