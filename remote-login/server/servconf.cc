// The server's settings: marked unset, filled from the command line and
// the configuration file (first value wins), then given their defaults.
#include "servconf.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <unistd.h>

#include "util.h"
#include "xmalloc.h"

// Turns configuration lines into the settings that code such as the Kerberos password check reads.
// initialize_server_options must run first, because the later steps recognize an unset field by
// its -1 or NULL. read_server_config looks a keyword up in a table, and the opcode found there
// picks the target field and a value parser shared by settings of the same kind.
// fill_default_server_options comes last; run earlier, it would leave no unset fields for the file
// to fill. A mistake in the file ends the process with the file name and line number.
ServerOptions options;

void initialize_server_options(ServerOptions *options)
{
  // Also sets the counts of the allow and deny lists to 0, which append_list uses as the next free
  // index.
  memset(options, 0, sizeof(*options));
  options->port = -1;
  // Zero is INADDR_ANY, the wildcard address. It is a usable value already, so
  // fill_default_server_options has no entry for it.
  options->listen_addr.s_addr = 0;
  options->host_key_file = NULL;
  options->random_seed_file = NULL;
  options->pid_file = NULL;
  options->server_key_bits = -1;
  options->login_grace_time = -1;
  options->key_regeneration_time = -1;
  options->permit_root_login = -1;
  options->ignore_rhosts = -1;
  options->ignore_root_rhosts = -1;
  options->quiet_mode = -1;
  options->fascist_logging = -1;
  options->print_motd = -1;
  options->x11_forwarding = -1;
  options->x11_display_offset = -1;
  options->strict_modes = -1;
  options->keepalives = -1;
  options->idle_timeout = -1;
  options->log_facility = -1;
  options->rhosts_authentication = -1;
  options->rhosts_rsa_authentication = -1;
  options->rsa_authentication = -1;
  options->kerberos_authentication = -1;
  options->kerberos_or_local_passwd = -1;
  options->kerberos_tgt_passing = -1;
  options->kerberos_ticket_cleanup = -1;
  options->yex_token_passing = -1;
  options->allow_tcp_forwarding = -1;
  options->tis_authentication = -1;
  options->password_authentication = -1;
  options->permit_empty_passwd = -1;
  options->use_login = -1;
  options->silent_deny = -1;
  options->forced_empty_passwd_change = -1;
  options->forced_passwd_change = -1;
  // Gets no default later: -1 remains when the file sets no umask, so readers must treat it as
  // "not set".
  options->umask = -1;
  options->check_mail = -1;
  options->xauth_path = NULL;
  options->password_expire_warning_days = -1;
  options->account_expire_warning_days = -1;
}

// Expects a variable named options in the calling function. Since -1 means unset, a setting
// explicitly given as -1 gets the default as well.
#define DEFAULT_INT(field, value) \
  do {                            \
    if (options->field == -1)     \
      options->field = (value);   \
  } while (0)
// The default is copied to the heap, so the field does not point at a string constant.
#define DEFAULT_STRING(field, value)        \
  do {                                      \
    if (options->field == NULL)             \
      options->field = xstrdup(value);      \
  } while (0)

// Run it once the command line and the file have been read. Values already set are kept, so
// calling it again changes nothing.
void fill_default_server_options(ServerOptions *options)
{
  if (options->port == -1) {
    struct servent *sp = getservbyname("ssh", "tcp");
    // s_port is in network byte order and is turned round before it is stored. 22 serves when the
    // services database has no entry for ssh.
    options->port = sp ? ntohs((uint16_t)sp->s_port) : 22;
    endservent();
  }
  DEFAULT_STRING(host_key_file, HOST_KEY_FILE);
  DEFAULT_STRING(random_seed_file, SERVER_RANDOM_SEED_FILE);
  DEFAULT_STRING(pid_file, PIDFILE);
  DEFAULT_INT(server_key_bits, 768);
  DEFAULT_INT(login_grace_time, 600);
  DEFAULT_INT(key_regeneration_time, 3600);
  // 2 is what the parser stores for "yes"; 1 is "nopwd" and 0 is "no".
  DEFAULT_INT(permit_root_login, 2);
  DEFAULT_INT(ignore_rhosts, 0);
  // Must follow the line above, whose result it copies: "ignorerhosts yes" alone turns both on.
  // The other way round it could copy the -1 of an unset field.
  DEFAULT_INT(ignore_root_rhosts, options->ignore_rhosts);
  DEFAULT_INT(quiet_mode, 0);
  DEFAULT_INT(fascist_logging, 1);
  DEFAULT_INT(print_motd, 1);
  DEFAULT_INT(x11_forwarding, 1);
  DEFAULT_INT(x11_display_offset, 1);
  DEFAULT_INT(strict_modes, 1);
  DEFAULT_INT(keepalives, 1);
  DEFAULT_INT(idle_timeout, 0);
  DEFAULT_INT(log_facility, SYSLOG_FACILITY_DAEMON);
  DEFAULT_INT(rhosts_authentication, 0);
  DEFAULT_INT(rhosts_rsa_authentication, 1);
  DEFAULT_INT(rsa_authentication, 1);
  DEFAULT_INT(kerberos_authentication, 1);
  // With 0, auth_krb4_password answers a failed Kerberos check with a refusal; with 1 it leaves
  // the decision to the local password.
  DEFAULT_INT(kerberos_or_local_passwd, 0);
  DEFAULT_INT(kerberos_tgt_passing, 1);
  DEFAULT_INT(kerberos_ticket_cleanup, 1);
  DEFAULT_INT(yex_token_passing, 1);
  DEFAULT_INT(allow_tcp_forwarding, 1);
  DEFAULT_INT(tis_authentication, 0);
  DEFAULT_INT(password_authentication, 1);
  DEFAULT_INT(permit_empty_passwd, 1);
  DEFAULT_INT(use_login, 0);
  DEFAULT_INT(silent_deny, 0);
  // No keyword in the table leads to this field, so the configuration file cannot change it.
  DEFAULT_INT(forced_empty_passwd_change, 0);
  DEFAULT_INT(forced_passwd_change, 1);
  DEFAULT_INT(check_mail, 1);
  DEFAULT_STRING(xauth_path, XAUTH_PATH);
  DEFAULT_INT(password_expire_warning_days, 14);
  DEFAULT_INT(account_expire_warning_days, 14);
}

// Names must be in lower case, because the reader lowercases the word before it compares. The
// search is linear and stops at the NULL name, which has to stay last. A new setting needs an
// entry here, a case in read_server_config, and its marks in the initialize and default functions.
static const struct {
  const char *name;
  ServerOpCodes opcode;
} keywords[] = {
  {"port", sPort},
  {"hostkey", sHostKeyFile},
  {"serverkeybits", sServerKeyBits},
  {"logingracetime", sLoginGraceTime},
  {"keyregenerationinterval", sKeyRegenerationTime},
  {"permitrootlogin", sPermitRootLogin},
  {"quietmode", sQuietMode},
  {"fascistlogging", sFascistLogging},
  {"syslogfacility", sLogFacility},
  {"rhostsauthentication", sRhostsAuthentication},
  {"rhostsrsaauthentication", sRhostsRSAAuthentication},
  {"rsaauthentication", sRSAAuthentication},
  {"tisauthentication", sTISAuthentication},
  {"passwordauthentication", sPasswordAuthentication},
  {"allowhosts", sAllowHosts},
  {"denyhosts", sDenyHosts},
  {"listenaddress", sListenAddress},
  {"printmotd", sPrintMotd},
  {"ignorerhosts", sIgnoreRhosts},
  {"x11forwarding", sX11Forwarding},
  {"x11displayoffset", sX11DisplayOffset},
  {"strictmodes", sStrictModes},
  {"permitemptypasswords", sEmptyPasswd},
  {"randomseed", sRandomSeedFile},
  {"keepalive", sKeepAlives},
  {"pidfile", sPidFile},
  {"forcedpasswdchange", sForcedPasswd},
  {"umask", sUmask},
  {"silentdeny", sSilentDeny},
  {"idletimeout", sIdleTimeout},
  {"uselogin", sUseLogin},
  {"kerberosauthentication", sKerberosAuthentication},
  {"kerberosorlocalpasswd", sKerberosOrLocalPasswd},
  {"kerberostgtpassing", sKerberosTgtPassing},
  {"kerberosticketcleanup", sKerberosTicketCleanup},
  {"yextokenpassing", sYEXTokenPassing},
  {"allowtcpforwarding", sAllowTcpForwarding},
  {"allowusers", sAllowUsers},
  {"denyusers", sDenyUsers},
  {"xauthlocation", sXauthPath},
  {"checkmail", sCheckMail},
  {"denygroups", sDenyGroups},
  {"allowgroups", sAllowGroups},
  {"ignorerootrhosts", sIgnoreRootRhosts},
  {"allowshosts", sAllowSHosts},
  {"denyshosts", sDenySHosts},
  {"passwordexpirewarningdays", sPasswordExpireWarningDays},
  {"accountexpirewarningdays", sAccountExpireWarningDays},
  {NULL, (ServerOpCodes)0}
};

// Holds the program's own facility codes, which log_init translates into those of syslog. The NULL
// name ends the search, as in the table above.
static const struct {
  const char *name;
  SyslogFacility facility;
} log_facilities[] = {
  {"daemon", SYSLOG_FACILITY_DAEMON},
  {"user", SYSLOG_FACILITY_USER},
  {"auth", SYSLOG_FACILITY_AUTH},
  {"local0", SYSLOG_FACILITY_LOCAL0},
  {"local1", SYSLOG_FACILITY_LOCAL1},
  {"local2", SYSLOG_FACILITY_LOCAL2},
  {"local3", SYSLOG_FACILITY_LOCAL3},
  {"local4", SYSLOG_FACILITY_LOCAL4},
  {"local5", SYSLOG_FACILITY_LOCAL5},
  {"local6", SYSLOG_FACILITY_LOCAL6},
  {"local7", SYSLOG_FACILITY_LOCAL7},
  {NULL, (SyslogFacility)0}
};

// The equals sign counts as a separator, so "Port 22", "Port=22" and "Port = 22" read alike. It
// follows that a value cannot contain blanks or an equals sign; there is no quoting.
static const char WHITESPACE[] = " \t\r\n=";

// The noreturn mark matters to the parser, which goes on to use a value or variable right after a
// test that calls this on failure.
[[noreturn]] static void config_error(const char *filename, int linenum, const char *fmt, ...)
    KERWIN_PRINTF(3, 4);

// Adds no newline of its own, so fmt has to end with one.
static void config_error(const char *filename, int linenum, const char *fmt, ...)
{
  va_list ap;
  fprintf(stderr, "%s line %d: ", filename, linenum);
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  exit(1);
}

// Works in place. The cast is needed because tolower is undefined for negative char values.
static void lowercase(char *s)
{
  for (; *s; s++)
    *s = (char)tolower((unsigned char)*s);
}

// "0x..." hexadecimal, "0..." octal, else decimal; reading stops at the
// first character that is not a digit of the base.
static int32_t parse_integer(const char *cp)
{
  // "0x1f" is read as 1, then 1 * 16 + 15 = 31. A letter's value is its distance from 'a' plus 10,
  // in either case.
  if (cp[0] == '0' && (cp[1] == 'x' || cp[1] == 'X')) {
    int32_t value = 0;
    for (cp += 2; isxdigit((unsigned char)*cp); cp++)
      value = value * 16 + (isdigit((unsigned char)*cp) ? *cp - '0'
                                                        : tolower((unsigned char)*cp) - 'a' + 10);
    return value;
  }
  // A leading zero makes the number octal, which suits umask: "022" gives 2 * 8 + 2 = 18. It
  // applies to the other integer settings too, so "010" is 8, and "08" is 0 because 8 is no octal
  // digit.
  if (cp[0] == '0') {
    int32_t value = 0;
    for (cp++; *cp >= '0' && *cp <= '7'; cp++)
      value = value * 8 + (*cp - '0');
    return value;
  }
  // Also takes a sign, and gives 0 for a word that does not start with a number.
  return (int32_t)strtol(cp, NULL, 10);
}

// Reads a number with one optional unit letter in either case and returns seconds: "90" is 90,
// "2h" is 2 * 3600 = 7200 and "1w" is 604800. Reading ends at the first letter, so "1h30m" counts
// as 3600, and a word without leading digits gives 0.
static int32_t parse_time(const char *cp)
{
  int32_t value = 0;
  for (; isdigit((unsigned char)*cp); cp++)
    value = value * 10 + (*cp - '0');
  switch (tolower((unsigned char)*cp)) {
  case 'w':
    return value * 604800;
  case 'd':
    return value * 86400;
  case 'h':
    return value * 3600;
  case 'm':
    return value * 60;
  default:
    return value;
  }
}

// Goes on with the strtok_r walk that read_server_config began, which is why it takes saveptr and
// passes NULL. Words are added behind those already present, so repeated lines for one list add
// up. A line with no words adds nothing and is no error.
static void append_list(const char *filename, int linenum, char **saveptr, uint32_t *count,
                        char **list, const char *what)
{
  char *cp;
  while ((cp = strtok_r(NULL, WHITESPACE, saveptr)) != NULL) {
    // Tested before the store, as the list has a fixed size: with SERVERCONF_MAX_LIST entries
    // present, one more word ends the process.
    if (*count >= SERVERCONF_MAX_LIST)
      config_error(filename, linenum, "too many %s.\n", what);
    list[(*count)++] = xstrdup(cp);
  }
}

// A file that cannot be opened is reported on standard error and is not fatal; the fields stay as
// they were and get their defaults later. A bad line, by contrast, ends the process.
void read_server_config(ServerOptions *options, const char *filename)
{
  FILE *f = fopen(filename, "r");
  if (f == NULL) {
    perror(filename);
    return;
  }

  char line[1024];
  int linenum = 0;
  while (fgets(line, sizeof(line), f)) {
    linenum++;
    char *cp = line + strspn(line, WHITESPACE);
    // A comment must start its line. After a value, as in "Port 22 # main", the # is a leftover
    // word and an error, and in a list it would be stored as an entry.
    if (!*cp || *cp == '#')
      continue;
    char *saveptr;
    // Cannot be NULL, because cp points at a character that is not a separator.
    char *keyword = strtok_r(cp, WHITESPACE, &saveptr);
    lowercase(keyword);
    int i;
    for (i = 0; keywords[i].name; i++)
      if (strcmp(keyword, keywords[i].name) == 0)
        break;
    if (!keywords[i].name)
      config_error(filename, linenum, "Bad configuration option: %s\n", keyword);

    // A case sets one of these to its field and jumps to the shared code for that kind of value. A
    // new setting of a known kind needs just those two steps.
    int32_t *intptr = NULL;
    char **charptr = NULL;
    char *value;
    switch (keywords[i].opcode) {
    case sPort:
      intptr = &options->port;
      goto parse_int;
    case sServerKeyBits:
      intptr = &options->server_key_bits;
      goto parse_int;
    case sLoginGraceTime:
      intptr = &options->login_grace_time;
      goto parse_int;
    case sKeyRegenerationTime:
      intptr = &options->key_regeneration_time;
      goto parse_int;
    case sX11DisplayOffset:
      intptr = &options->x11_display_offset;
      goto parse_int;
    case sUmask:
      intptr = &options->umask;
      goto parse_int;
    case sPasswordExpireWarningDays:
      intptr = &options->password_expire_warning_days;
      goto parse_int;
    case sAccountExpireWarningDays:
      intptr = &options->account_expire_warning_days;
    parse_int:
      // Shared by the integer settings; the case just above falls into it without a goto, so a new
      // case must not be put between them.
      value = strtok_r(NULL, WHITESPACE, &saveptr);
      if (!value)
        config_error(filename, linenum, "missing integer value.\n");
      // The word is taken from the line even when the field is already set, so the check for
      // leftover words still works. The earlier value stays: after "Port 22", a later "Port 2222"
      // changes nothing.
      if (*intptr == -1)
        *intptr = parse_integer(value);
      break;

    case sIdleTimeout:
      value = strtok_r(NULL, WHITESPACE, &saveptr);
      if (!value)
        config_error(filename, linenum, "missing integer value.\n");
      options->idle_timeout = parse_time(value);
      break;

    case sHostKeyFile:
      charptr = &options->host_key_file;
      goto parse_filename;
    case sRandomSeedFile:
      charptr = &options->random_seed_file;
      goto parse_filename;
    case sPidFile:
      charptr = &options->pid_file;
      goto parse_filename;
    case sXauthPath:
      charptr = &options->xauth_path;
    parse_filename:
      // Shared by the file name settings, again with the last case falling in.
      value = strtok_r(NULL, WHITESPACE, &saveptr);
      if (!value)
        config_error(filename, linenum, "missing file name.\n");
      // The uid passed is that of the running server, so a leading ~ is taken relative to that
      // account and not to a user who logs in.
      if (*charptr == NULL)
        *charptr = tilde_expand_filename(value, getuid());
      break;

    case sPermitRootLogin:
      value = strtok_r(NULL, WHITESPACE, &saveptr);
      if (!value)
        config_error(filename, linenum, "missing yes/nopwd/no argument.\n");
      lowercase(value);
      {
        // Set on each path that goes on, since config_error does not return. The order of the
        // numbers is the order of permission, from 0 for none to 2 for full.
        int32_t v;
        if (strcmp(value, "yes") == 0)
          v = 2;
        else if (strcmp(value, "nopwd") == 0)
          v = 1;
        else if (strcmp(value, "no") == 0)
          v = 0;
        else
          config_error(filename, linenum, "Bad yes/nopwd/no argument: %s\n", value);
        if (options->permit_root_login == -1)
          options->permit_root_login = v;
      }
      break;

    case sLogFacility:
      value = strtok_r(NULL, WHITESPACE, &saveptr);
      if (!value)
        config_error(filename, linenum, "missing facility name.\n");
      lowercase(value);
      {
        // Stops at the matching entry or at the NULL name; the latter means the name is unknown
        // and ends the process.
        int j;
        for (j = 0; log_facilities[j].name; j++)
          if (strcmp(value, log_facilities[j].name) == 0)
            break;
        if (!log_facilities[j].name)
          config_error(filename, linenum, "unsupported log facility %s\n", value);
        if (options->log_facility == -1)
          options->log_facility = log_facilities[j].facility;
      }
      break;

    case sListenAddress:
      value = strtok_r(NULL, WHITESPACE, &saveptr);
      if (!value)
        config_error(filename, linenum, "missing inet addr.\n");
      // Takes a numeric address and not a host name. The result is already in network byte order,
      // as s_addr requires, so it must not be converted again.
      options->listen_addr.s_addr = inet_addr(value);
      break;

    // The list cases use continue and not break: append_list reads to the end of the line, so
    // there are no leftover words to check for.
    case sAllowHosts:
      append_list(filename, linenum, &saveptr, &options->num_allow_hosts, options->allow_hosts,
                  "allow hosts");
      continue;
    case sDenyHosts:
      append_list(filename, linenum, &saveptr, &options->num_deny_hosts, options->deny_hosts,
                  "deny hosts");
      continue;
    case sAllowUsers:
      append_list(filename, linenum, &saveptr, &options->num_allow_users, options->allow_users,
                  "allow users");
      continue;
    case sDenyUsers:
      append_list(filename, linenum, &saveptr, &options->num_deny_users, options->deny_users,
                  "deny users");
      continue;
    case sAllowGroups:
      append_list(filename, linenum, &saveptr, &options->num_allow_groups,
                  options->allow_groups, "allow groups");
      continue;
    case sDenyGroups:
      append_list(filename, linenum, &saveptr, &options->num_deny_groups, options->deny_groups,
                  "deny groups");
      continue;
    case sAllowSHosts:
      append_list(filename, linenum, &saveptr, &options->num_allow_shosts,
                  options->allow_shosts, "allow shosts");
      continue;
    case sDenySHosts:
      append_list(filename, linenum, &saveptr, &options->num_deny_shosts, options->deny_shosts,
                  "deny shosts");
      continue;

    // The settings from here to ignore_root_rhosts are yes/no flags. They differ just in the field
    // they point at, and meet at parse_flag.
    case sQuietMode:
      intptr = &options->quiet_mode;
      goto parse_flag;
    case sFascistLogging:
      intptr = &options->fascist_logging;
      goto parse_flag;
    case sRhostsAuthentication:
      intptr = &options->rhosts_authentication;
      goto parse_flag;
    case sRhostsRSAAuthentication:
      intptr = &options->rhosts_rsa_authentication;
      goto parse_flag;
    case sRSAAuthentication:
      intptr = &options->rsa_authentication;
      goto parse_flag;
    case sTISAuthentication:
      intptr = &options->tis_authentication;
      goto parse_flag;
    case sPasswordAuthentication:
      intptr = &options->password_authentication;
      goto parse_flag;
    case sPrintMotd:
      intptr = &options->print_motd;
      goto parse_flag;
    case sIgnoreRhosts:
      intptr = &options->ignore_rhosts;
      goto parse_flag;
    case sX11Forwarding:
      intptr = &options->x11_forwarding;
      goto parse_flag;
    case sStrictModes:
      intptr = &options->strict_modes;
      goto parse_flag;
    case sEmptyPasswd:
      intptr = &options->permit_empty_passwd;
      goto parse_flag;
    case sKeepAlives:
      intptr = &options->keepalives;
      goto parse_flag;
    case sForcedPasswd:
      intptr = &options->forced_passwd_change;
      goto parse_flag;
    case sSilentDeny:
      intptr = &options->silent_deny;
      goto parse_flag;
    case sUseLogin:
      intptr = &options->use_login;
      goto parse_flag;
    case sKerberosAuthentication:
      intptr = &options->kerberos_authentication;
      goto parse_flag;
    case sKerberosOrLocalPasswd:
      intptr = &options->kerberos_or_local_passwd;
      goto parse_flag;
    case sKerberosTgtPassing:
      intptr = &options->kerberos_tgt_passing;
      goto parse_flag;
    case sKerberosTicketCleanup:
      intptr = &options->kerberos_ticket_cleanup;
      goto parse_flag;
    case sYEXTokenPassing:
      intptr = &options->yex_token_passing;
      goto parse_flag;
    case sAllowTcpForwarding:
      intptr = &options->allow_tcp_forwarding;
      goto parse_flag;
    case sCheckMail:
      intptr = &options->check_mail;
      goto parse_flag;
    case sIgnoreRootRhosts:
      intptr = &options->ignore_root_rhosts;
    parse_flag:
      // Shared by the flags. A word is required: a keyword alone on its line does not mean yes.
      value = strtok_r(NULL, WHITESPACE, &saveptr);
      if (!value)
        config_error(filename, linenum, "missing yes/no argument.\n");
      lowercase(value);
      {
        // The word is checked before the unset test, so a bad one ends the process even where an
        // earlier value would have won.
        int32_t v;
        if (strcmp(value, "yes") == 0 || strcmp(value, "true") == 0)
          v = 1;
        else if (strcmp(value, "no") == 0 || strcmp(value, "false") == 0)
          v = 0;
        else
          config_error(filename, linenum, "Bad yes/no argument: %s\n", value);
        if (*intptr == -1)
          *intptr = v;
      }
      break;

    case sForcedEmptyPasswd:
      // No keyword maps here.
      break;
    }

    // Reached by the settings that take one value. "Port 22 23" stops here, as 23 is still unread.
    if (strtok_r(NULL, WHITESPACE, &saveptr) != NULL)
      config_error(filename, linenum, "garbage at end of line.\n");
  }
  fclose(f);
}
