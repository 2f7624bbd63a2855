// Rhosts authentication: the user's .shosts and .rhosts and the system's
// hosts.equiv files, read through the user-file helper.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include "canohost.h"
#include "kerwind.h"
#include "packet.h"
#include "userfile.h"
#include "util.h"
#include "xmalloc.h"

// Host and user names from an entry are cut to this many characters before they are compared.
#define RHOSTS_NAME_MAX 255

// Folds only A to Z, by hand, so the result does not depend on the locale. Strings of different
// length differ: "host" against "hosts" leaves the loop with the end of one facing 's', which
// gives 0.
int casefold_equal(const char *a, const char *b)
{
  for (; *a && *b; a++, b++) {
    unsigned char ca = (unsigned char)*a, cb = (unsigned char)*b;
    if (ca >= 'A' && ca <= 'Z')
      ca = (unsigned char)(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z')
      cb = (unsigned char)(cb - 'A' + 'a');
    if (ca != cb)
      return 0;
  }
  return *a == *b;
}

// iscntrl also reports tabs and carriage returns, hence the isspace exception. Reading through
// unsigned char keeps bytes above 127 within the range the ctype calls accept.
static int has_control_characters(const char *line)
{
  for (const unsigned char *cp = (const unsigned char *)line; *cp; cp++)
    if (iscntrl(*cp) && !isspace(*cp))
      return 1;
  return 0;
}

// A name after '@' is a netgroup, tried with the host name and then with the address; the null
// user and domain match anything. Plain host names ignore case, while an address must be
// identical.
static int host_matches(const char *host, const char *hostname, const char *ipaddr)
{
  if (host[0] == '@')
    return innetgr(host + 1, hostname, NULL, NULL) || innetgr(host + 1, ipaddr, NULL, NULL);
  return casefold_equal(host, hostname) || strcmp(host, ipaddr) == 0;
}

static int user_matches(const char *user, const char *client_user)
{
  if (user[0] == '@')
    return innetgr(user + 1, NULL, client_user, NULL);
  return strcmp(user, client_user) == 0;
}

// Whether the host of a matching entry may be used at all.
static int shost_refused(const char *host)
{
  // Deny patterns are tried first and win over allow patterns. The text tested is the entry's own,
  // without its sign, so a netgroup entry is tested as "@group" and not as the client's name.
  for (uint32_t i = 0; i < options.num_deny_shosts; i++)
    if (match_pattern(host, options.deny_shosts[i]))
      return 1;
  if (options.num_allow_shosts == 0)
    return 0;
  for (uint32_t i = 0; i < options.num_allow_shosts; i++)
    if (match_pattern(host, options.allow_shosts[i]))
      return 0;
  // Once there is an allow list, a host that matches none of its patterns is refused.
  return 1;
}

// Scans the file in order, and the first usable entry matching both host and user decides. Returns
// 1 for a positive match; a negative match, no match and a file that cannot be opened all give 0,
// so the caller simply goes on to its next file.
int check_rhosts_file(uid_t uid, const char *filename, const char *hostname,
                      const char *ipaddr, const char *client_user, const char *server_user)
{
  UserFile *uf = userfile_open(uid, filename, O_RDONLY, 0);
  if (uf == NULL)
    return 0;

  int result = 0;
  char line[1024];
  while (userfile_gets(line, sizeof(line), uf)) {
    char *nl = strchr(line, '\n');
    if (nl)
      *nl = 0;
    if (has_control_characters(line)) {
      packet_send_debug("Found control characters in the .rhosts or .shosts file, rest of the file ignored");
      break;
    }
    char *cp = line + strspn(line, " \t");
    char *hash = strchr(cp, '#');
    if (hash)
      *hash = 0;
    if (*cp == 0)
      continue;
    if (strncmp(cp, "NO_PLUS", 7) == 0)
      continue;

    char hostbuf[1024], userbuf[1024], dummy[1024];
    // The third word is read only to detect extra text. "trusted.example alice" gives 2 words,
    // while "trusted.example alice extra" gives 3 and the line is skipped.
    int words = sscanf(cp, "%1023s %1023s %1023s", hostbuf, userbuf, dummy);
    if (words == 3) {
      packet_send_debug("Found garbage in %.100s.", filename);
      continue;
    }
    if (words < 1)
      continue;
    // An entry with a host alone admits only a client user whose name equals the server account's.
    if (words == 1)
      snprintf(userbuf, sizeof(userbuf), "%s", server_user);
    hostbuf[RHOSTS_NAME_MAX] = 0;
    userbuf[RHOSTS_NAME_MAX] = 0;

    char *host = hostbuf, *user = userbuf;
    int negated = 0;
    // A '-' on either name turns the whole entry into a refusal; a '+' is just dropped. "host
    // -bob" therefore refuses bob from that host.
    if (*host == '-') {
      negated = 1;
      host++;
    } else if (*host == '+') {
      host++;
    }
    if (*user == '-') {
      negated = 1;
      user++;
    } else if (*user == '+') {
      user++;
    }
    // A lone "+" is empty once its sign is gone, so the traditional "match everyone" entry never
    // grants access.
    if (!*host || !*user) {
      packet_send_debug("Ignoring wild host/user names in %.100s.", filename);
      continue;
    }
    if (!host_matches(host, hostname, ipaddr) || !user_matches(user, client_user))
      continue;
    // A refused host only drops this entry; later lines can still match.
    if (shost_refused(host)) {
      log_msg("Use of %.100s denied for %.100s", filename, host);
      continue;
    }
    if (negated) {
      packet_send_debug("Matched negative entry in %.100s.", filename);
      result = 0;
    } else {
      result = 1;
    }
    break;
  }
  userfile_close(uf);
  return result;
}

// Owned by root or the user, and writable by neither group nor others.
static int good_owner_and_modes(const struct stat *st, uid_t uid)
{
  return (st->st_uid == 0 || st->st_uid == uid) && (st->st_mode & 022) == 0;
}

// Decides whether the client host's word for client_user is enough to enter the account. The
// system-wide files come first, then the user's own after ownership checks. Returns 1 at the first
// file that accepts.
int auth_rhosts(struct passwd *pw, const char *client_user, int ignore_rhosts,
                int ignore_root_rhosts, int strict_modes)
{
  static const char *const rhosts_files[] = {".shosts", ".rhosts", NULL};
  struct stat st;
  char path[1024];

  // Looks for at least one candidate file first, so that without any the host name and port are
  // not looked up at all.
  int any = stat("/etc/hosts.equiv", &st) >= 0 || stat("/etc/shosts.equiv", &st) >= 0;
  for (int i = 0; !any && rhosts_files[i]; i++) {
    snprintf(path, sizeof(path), "%.500s/%.100s", pw->pw_dir, rhosts_files[i]);
    any = userfile_stat(pw->pw_uid, path, &st) >= 0;
  }
  if (!any)
    return 0;

  const char *hostname = get_canonical_hostname();
  const char *ipaddr = get_remote_ipaddr();
  if (ipaddr == NULL)
    ipaddr = "UNKNOWN";
  int port = get_remote_port();
  // Both ends of the range are accepted: 512 and 1023 pass, 1024 does not. On Unix, ports below
  // 1024 traditionally need root to bind, which is what gives the client's claimed user name its
  // weight.
  if (port < 512 || port > 1023) {
    log_msg("Connection from %.100s from nonprivileged port %d", hostname, port);
    packet_send_debug("Your kerwin client is not running as root.");
    return 0;
  }

  // The system-wide files never admit root; only files in root's home directory can. They are
  // opened under the server's effective uid, not the user's.
  if (pw->pw_uid != 0) {
    if (check_rhosts_file(geteuid(), "/etc/hosts.equiv", hostname, ipaddr, client_user,
                          pw->pw_name)) {
      packet_send_debug("Accepted for %.100s [%.100s] by /etc/hosts.equiv.", hostname, ipaddr);
      return 1;
    }
    if (check_rhosts_file(geteuid(), "/etc/shosts.equiv", hostname, ipaddr, client_user,
                          pw->pw_name)) {
      packet_send_debug("Accepted for %.100s [%.100s] by %.100s.", hostname, ipaddr,
                        "/etc/shosts.equiv");
      return 1;
    }
  }

  if (userfile_stat(pw->pw_uid, pw->pw_dir, &st) < 0) {
    log_msg("Rhosts authentication refused for %.100s: no home directory %.200s", pw->pw_name,
            pw->pw_dir);
    packet_send_debug("Rhosts authentication refused for %.100s: no home directory %.200s",
                      pw->pw_name, pw->pw_dir);
    return 0;
  }
  // The directory matters as much as the files, since whoever can write to it can replace them.
  // Mode 0755 passes, while 0775 has the group write bit 020 set and fails.
  if (strict_modes && !good_owner_and_modes(&st, pw->pw_uid)) {
    log_msg("Rhosts authentication refused for %.100s: bad ownership or modes for home directory.",
            pw->pw_name);
    packet_send_debug(
        "Rhosts authentication refused for %.100s: bad ownership or modes for home directory.",
        pw->pw_name);
    return 0;
  }

  for (int i = 0; rhosts_files[i]; i++) {
    snprintf(path, sizeof(path), "%.500s/%.100s", pw->pw_dir, rhosts_files[i]);
    if (userfile_stat(pw->pw_uid, path, &st) < 0)
      continue;
    if (strict_modes && !good_owner_and_modes(&st, pw->pw_uid)) {
      log_msg("Rhosts authentication refused for %.100s: bad modes for %.200s", pw->pw_name,
              path);
      packet_send_debug("Bad file modes for %.200s", path);
      continue;
    }
    // Root has its own switch, so .shosts and .rhosts can be ignored for ordinary users and
    // honoured for root, or the other way round.
    if ((pw->pw_uid != 0 && ignore_rhosts) || (pw->pw_uid == 0 && ignore_root_rhosts)) {
      packet_send_debug("Server has been configured to ignore %.100s.", rhosts_files[i]);
      continue;
    }
    if (check_rhosts_file(pw->pw_uid, path, hostname, ipaddr, client_user, pw->pw_name)) {
      packet_send_debug("Accepted by %.100s.", rhosts_files[i]);
      return 1;
    }
  }

  packet_send_debug("Rhosts/hosts.equiv authentication refused: client user '%.100s', server "
                    "user '%.100s', client host '%.200s'.",
                    client_user, pw->pw_name, hostname);
  return 0;
}
