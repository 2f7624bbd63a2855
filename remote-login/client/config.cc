// The client's settings: the command line, the per-user file and the
// system file fill what is still unset, in that order, and the defaults
// the rest.  Files may hold "Host" sections that apply to some hosts only.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "cipher.h"
#include "client.h"
#include "log.h"
#include "userfile.h"
#include "util.h"
#include "xmalloc.h"

// Turns configuration lines into an Options structure in which the first value given for a setting
// wins. initialize_options must come first, since it writes the -1 and null marks that mean
// "unset". read_config_file then feeds lines to process_config_line, which splits them with
// next_token, looks the keyword up and stores the value if the field is still unset and the
// current Host section applies. Identity files and forwards are appended to lists instead.
// fill_default_options comes last, because a default looks just like a configured value. Malformed
// input ends the program instead of being skipped.
Options options;
uid_t original_real_uid;

// The values process_config_line switches on. They are internal to the parser, so their order
// carries no meaning; a new one needs a row in the keyword table and a case in the switch.
enum OpCodes {
  oForwardAgent,
  oForwardX11,
  oRhostsAuthentication,
  oTISAuthentication,
  oPasswordAuthentication,
  oRSAAuthentication,
  oFallBackToRsh,
  oUseRsh,
  oIdentityFile,
  oHostName,
  oPort,
  oCipher,
  oRemoteForward,
  oLocalForward,
  oUser,
  oHost,
  oEscapeChar,
  oRhostsRSAAuthentication,
  oProxyCommand,
  oGlobalKnownHostsFile,
  oUserKnownHostsFile,
  oConnectionAttempts,
  oBatchMode,
  oStrictHostKeyChecking,
  oCompression,
  oCompressionLevel,
  oKeepAlives,
  oUsePrivilegedPort,
  oKerberosAuthentication,
  oYEXTokenPassing,
  oKerberosTgtPassing,
  oClearAllForwardings,
  oNumberOfPasswordPrompts,
  oXauthPath,
  oGatewayPorts,
  oPasswordPromptLogin,
  oPasswordPromptHost
};

// Names are in lower case because the keyword is lowered before it is compared with strcmp. Two
// spellings may share an opcode, as the two for oUsePrivilegedPort do. The row with a null name
// stops the search, and its opcode is never used.
static const struct {
  const char *name;
  OpCodes opcode;
} keywords[] = {
    {"forwardagent", oForwardAgent},
    {"forwardx11", oForwardX11},
    {"rhostsauthentication", oRhostsAuthentication},
    {"tisauthentication", oTISAuthentication},
    {"passwordauthentication", oPasswordAuthentication},
    {"rsaauthentication", oRSAAuthentication},
    {"fallbacktorsh", oFallBackToRsh},
    {"usersh", oUseRsh},
    {"identityfile", oIdentityFile},
    {"hostname", oHostName},
    {"port", oPort},
    {"cipher", oCipher},
    {"remoteforward", oRemoteForward},
    {"localforward", oLocalForward},
    {"user", oUser},
    {"host", oHost},
    {"escapechar", oEscapeChar},
    {"rhostsrsaauthentication", oRhostsRSAAuthentication},
    {"proxycommand", oProxyCommand},
    {"globalknownhostsfile", oGlobalKnownHostsFile},
    {"userknownhostsfile", oUserKnownHostsFile},
    {"connectionattempts", oConnectionAttempts},
    {"batchmode", oBatchMode},
    {"stricthostkeychecking", oStrictHostKeyChecking},
    {"compression", oCompression},
    {"compressionlevel", oCompressionLevel},
    {"keepalive", oKeepAlives},
    {"usepriviledgedport", oUsePrivilegedPort},
    {"useprivilegedport", oUsePrivilegedPort},
    {"kerberosauthentication", oKerberosAuthentication},
    {"yextokenpassing", oYEXTokenPassing},
    {"kerberostgtpassing", oKerberosTgtPassing},
    {"clearallforwardings", oClearAllForwardings},
    {"numberofpasswordprompts", oNumberOfPasswordPrompts},
    {"xauthlocation", oXauthPath},
    {"gatewayports", oGatewayPorts},
    {"passwordpromptlogin", oPasswordPromptLogin},
    {"passwordprompthost", oPasswordPromptHost},
    {NULL, oForwardAgent},
};

// With '=' among the separators, "Port 22", "Port=22" and "Port = 22" give the same two tokens. It
// also means that no token can contain a '='.
#define WHITESPACE " \t\r\n="

// The next token of the line, or null; the cursor moves past it.
static char *next_token(char **cursor)
{
  // Works inside the caller's line by writing a NUL over the separator after the token, so the
  // result lives only as long as that line does. "Port 22\n" gives "Port", then "22", then null.
  char *cp = *cursor;
  cp += strspn(cp, WHITESPACE);
  if (*cp == 0) {
    *cursor = cp;
    return NULL;
  }
  char *end = cp + strcspn(cp, WHITESPACE);
  // At the end of the text there is no separator to step over. The cursor then stays on the final
  // NUL, and further calls go on returning null.
  if (*end)
    *end++ = 0;
  *cursor = end;
  return cp;
}

static void lowercase(char *s)
{
  // The cast matters: tolower is undefined for a negative char other than EOF, which a byte above
  // 127 would be where char is signed.
  for (; *s; s++)
    *s = (char)tolower((unsigned char)*s);
}

// A port as configured: the range every forward must keep, and the
// privileged part of it that only root may listen on.
static void check_forward_ports(int port, int host_port, int local)
{
  // The saved real uid decides here, so a client running with root's effective uid does not lend
  // that right to its user. original_real_uid must be set before any forward is added, as its
  // initial zero would count as root. A remote forward listens on the server, so for it just the
  // plain range below applies.
  if (local && (port < 1024 || port > 65535) && original_real_uid != 0)
    fatal("Privileged ports can only be forwarded by root.");
  if (port < 1 || port > 65535)
    fatal("Bad forwarding port %d.", port);
  if (host_port < 1 || host_port > 65535)
    fatal("Bad forwarding port %d.", host_port);
}

void add_local_forward(Options *options, int port, const char *host, int host_port)
{
  // The ports are checked before a slot is taken, so a refused forward never enters the list.
  check_forward_ports(port, host_port, 1);
  if (options->num_local_forwards >= MAX_FORWARDS)
    fatal("Too many local forwards (max %d).", MAX_FORWARDS);
  Forward *fwd = &options->local_forwards[options->num_local_forwards++];
  fwd->port = port;
  // The list needs its own copy: process_config_line passes a buffer on its stack. free_forwards
  // releases the copy.
  fwd->host = xstrdup(host);
  fwd->host_port = host_port;
}

void add_remote_forward(Options *options, int port, const char *host, int host_port)
{
  // The zero says that the listening port is not on this machine, which leaves out the root rule.
  check_forward_ports(port, host_port, 0);
  if (options->num_remote_forwards >= MAX_FORWARDS)
    fatal("Too many remote forwards (max %d).", MAX_FORWARDS);
  Forward *fwd = &options->remote_forwards[options->num_remote_forwards++];
  fwd->port = port;
  fwd->host = xstrdup(host);
  fwd->host_port = host_port;
}

int parse_escape_char(const char *text)
{
  // Control characters keep the low five bits of the letter: "^C" is 67 & 31 = 3, and "^c" gives 3
  // as well, from 99. "^[" gives 27. A lone "^" has no second character, so it falls to the next
  // test and stands for itself.
  if (text[0] == '^' && text[1] != 0 && text[2] == 0 && (unsigned char)text[1] >= 64 &&
      (unsigned char)text[1] <= 127)
    return (unsigned char)text[1] & 31;
  if (text[0] != 0 && text[1] == 0)
    return (unsigned char)text[0];
  // "none" needs a value of its own because -1 already means both bad text here and "unset" in
  // Options. fill_default_options replaces just -1, so -2 survives it.
  if (strcmp(text, "none") == 0)
    return -2;
  return -1;
}

// A number of the configuration: decimal, octal with a leading 0 or
// hexadecimal with 0x.  Anything else in the token is an error.
static int parse_number(const char *text, const char *filename, int linenum)
{
  // strtol would accept leading blanks and a sign. Demanding a digit first keeps the result from
  // being negative, so a configured number can never be mistaken for the -1 of an unset field.
  if (!isdigit((unsigned char)text[0]))
    fatal("%.200s line %d: Bad number.", filename, linenum);
  char *end;
  errno = 0;
  // Base 0 lets the prefix choose: "22" is 22, "010" is 8 and "0x16" is 22. "08" stops at the 8,
  // which is no octal digit, and is refused by the test on end.
  long value = strtol(text, &end, 0);
  // errno catches what does not fit a long, and the INT_MAX test what fits a 64-bit long but not
  // the int returned.
  if (*end != 0 || errno != 0 || value > INT_MAX)
    fatal("%.200s line %d: Bad number.", filename, linenum);
  return (int)value;
}

static void free_forwards(Forward *list, int32_t *count)
{
  // Just the host strings are on the heap; the entries are part of Options. The zero count
  // afterwards makes the slots free for reuse.
  for (int i = 0; i < *count; i++)
    xfree(list[i].host);
  *count = 0;
}

// Handles one line, which it modifies. activep carries the state of the current Host section from
// line to line: Host sets it and the other keywords obey it. Arguments are parsed before it is
// consulted, so a syntax error is fatal even in a section for another host.
void process_config_line(Options *options, const char *host, char *line,
                         const char *filename, int linenum, int *activep)
{
  char *cursor = line;
  char *keyword = next_token(&cursor);
  // Blank lines and comment lines end here. A '#' counts as a comment mark at the start of the
  // line alone: in "Port 22 # x" it is a surplus token, and the check at the end rejects it.
  if (keyword == NULL || keyword[0] == '#')
    return;
  lowercase(keyword);

  int i;
  for (i = 0; keywords[i].name; i++)
    if (strcmp(keywords[i].name, keyword) == 0)
      break;
  if (keywords[i].name == NULL)
    fatal("%.200s line %d: Bad configuration option.", filename, linenum);
  OpCodes opcode = keywords[i].opcode;

  int32_t *intptr = NULL;
  char **charptr = NULL;
  char *arg;
  int value;

  // Most cases just pick the target field and jump to a label shared by settings of the same kind,
  // so the parsing and the rule for storing are written once for each kind.
  switch (opcode) {
  case oForwardAgent:
    intptr = &options->forward_agent;
    goto parse_flag;
  case oForwardX11:
    intptr = &options->forward_x11;
    goto parse_flag;
  case oRhostsAuthentication:
    intptr = &options->rhosts_authentication;
    goto parse_flag;
  case oTISAuthentication:
    intptr = &options->tis_authentication;
    goto parse_flag;
  case oPasswordAuthentication:
    intptr = &options->password_authentication;
    goto parse_flag;
  case oRSAAuthentication:
    intptr = &options->rsa_authentication;
    goto parse_flag;
  case oFallBackToRsh:
    intptr = &options->fallback_to_rsh;
    goto parse_flag;
  case oUseRsh:
    intptr = &options->use_rsh;
    goto parse_flag;
  case oRhostsRSAAuthentication:
    intptr = &options->rhosts_rsa_authentication;
    goto parse_flag;
  case oBatchMode:
    intptr = &options->batch_mode;
    goto parse_flag;
  case oCompression:
    intptr = &options->compression;
    goto parse_flag;
  case oKeepAlives:
    intptr = &options->keepalives;
    goto parse_flag;
  case oUsePrivilegedPort:
    intptr = &options->use_privileged_port;
    goto parse_flag;
  case oKerberosAuthentication:
    intptr = &options->kerberos_authentication;
    goto parse_flag;
  case oYEXTokenPassing:
    intptr = &options->yex_token_passing;
    goto parse_flag;
  case oKerberosTgtPassing:
    intptr = &options->kerberos_tgt_passing;
    goto parse_flag;
  case oClearAllForwardings:
    intptr = &options->clear_all_forwardings;
    goto parse_flag;
  case oGatewayPorts:
    intptr = &options->gateway_ports;
    goto parse_flag;
  case oPasswordPromptLogin:
    intptr = &options->password_prompt_login;
    goto parse_flag;
  case oPasswordPromptHost:
    intptr = &options->password_prompt_host;
  parse_flag:
    arg = next_token(&cursor);
    if (arg == NULL)
      fatal("%.200s line %d: Missing yes/no argument.", filename, linenum);
    lowercase(arg);
    if (strcmp(arg, "yes") == 0 || strcmp(arg, "true") == 0)
      value = 1;
    else if (strcmp(arg, "no") == 0 || strcmp(arg, "false") == 0)
      value = 0;
    else
      fatal("%.200s line %d: Bad yes/no argument.", filename, linenum);
    // The first value stays: if an earlier source set the field to 0 or 1, a later line is still
    // checked for syntax but changes nothing.
    if (*activep && *intptr == -1)
      *intptr = value;
    break;

  // Kept apart from the switches because of its third value: 2 makes the host key check ask the
  // user.
  case oStrictHostKeyChecking:
    intptr = &options->strict_host_key_checking;
    arg = next_token(&cursor);
    if (arg == NULL)
      fatal("%.200s line %d: Missing yes/no/ask argument.", filename, linenum);
    lowercase(arg);
    if (strcmp(arg, "yes") == 0 || strcmp(arg, "true") == 0)
      value = 1;
    else if (strcmp(arg, "no") == 0 || strcmp(arg, "false") == 0)
      value = 0;
    else if (strcmp(arg, "ask") == 0)
      value = 2;
    else
      fatal("%.200s line %d: Bad yes/no/ask argument.", filename, linenum);
    if (*activep && *intptr == -1)
      *intptr = value;
    break;

  case oPort:
    intptr = &options->port;
    goto parse_int;
  case oConnectionAttempts:
    intptr = &options->connection_attempts;
    goto parse_int;
  case oCompressionLevel:
    intptr = &options->compression_level;
    goto parse_int;
  case oNumberOfPasswordPrompts:
    intptr = &options->number_of_password_prompts;
  parse_int:
    arg = next_token(&cursor);
    if (arg == NULL)
      fatal("%.200s line %d: Missing argument.", filename, linenum);
    value = parse_number(arg, filename, linenum);
    if (*activep && *intptr == -1)
      *intptr = value;
    break;

  case oHostName:
    charptr = &options->hostname;
    goto parse_string;
  case oUser:
    charptr = &options->user;
    goto parse_string;
  case oGlobalKnownHostsFile:
    charptr = &options->system_hostfile;
    goto parse_string;
  case oUserKnownHostsFile:
    charptr = &options->user_hostfile;
  parse_string:
    arg = next_token(&cursor);
    if (arg == NULL)
      fatal("%.200s line %d: Missing argument.", filename, linenum);
    // The token points into the caller's line, which read_config_file overwrites with the next
    // one, so the setting must hold a copy.
    if (*activep && *charptr == NULL)
      *charptr = xstrdup(arg);
    break;

  case oXauthPath:
    arg = next_token(&cursor);
    if (arg == NULL) {
      fprintf(stderr, "%s line %d: missing file name.\n", filename, linenum);
      exit(1);
    }
    // The tilde is expanded here, for the real user, whereas the other file names are stored as
    // written.
    if (*activep && options->xauth_path == NULL)
      options->xauth_path = tilde_expand_filename(arg, original_real_uid);
    break;

  case oIdentityFile:
    arg = next_token(&cursor);
    if (arg == NULL)
      fatal("%.200s line %d: Missing argument.", filename, linenum);
    // Identity files add up over sections and sources instead of the first one winning, so the
    // limit is tested before each append.
    if (*activep) {
      if (options->num_identity_files >= MAX_IDENTITY_FILES)
        fatal("%.200s line %d: Too many identity files specified (max %d).", filename, linenum,
              MAX_IDENTITY_FILES);
      options->identity_files[options->num_identity_files++] = xstrdup(arg);
    }
    break;

  case oCipher:
    arg = next_token(&cursor);
    if (arg == NULL)
      fatal("%.200s line %d: Missing argument.", filename, linenum);
    value = cipher_number(arg);
    if (value == -1)
      fatal("%.200s line %d: Bad cipher.", filename, linenum);
    if (*activep && options->cipher == -1)
      options->cipher = value;
    break;

  case oRemoteForward:
  case oLocalForward: {
    arg = next_token(&cursor);
    if (arg == NULL)
      fatal("%.200s line %d: Missing argument.", filename, linenum);
    // parse_number would refuse this too; testing first gives a message that speaks of a port.
    if (!isdigit((unsigned char)arg[0]))
      fatal("%.200s line %d: Badly formatted port number.", filename, linenum);
    int fwd_port = parse_number(arg, filename, linenum);
    arg = next_token(&cursor);
    if (arg == NULL)
      fatal("%.200s line %d: Missing second argument.", filename, linenum);
    char buf[256];
    int fwd_host_port;
    char trailing;
    // The trailing %c matches only if something follows the number, so a result of 2 means an
    // exact fit: "db:5432" gives 2, "db:5432x" gives 3 and "db" gives 1. The width of 255 leaves
    // room for the NUL in buf.
    if (sscanf(arg, "%255[^:]:%d%c", buf, &fwd_host_port, &trailing) != 2)
      fatal("%.200s line %d: Badly formatted host:port.", filename, linenum);
    // The port ranges are checked inside the add functions, so for a section that does not apply
    // just the format is verified.
    if (*activep) {
      if (opcode == oLocalForward)
        add_local_forward(options, fwd_port, buf, fwd_host_port);
      else
        add_remote_forward(options, fwd_port, buf, fwd_host_port);
    }
    break;
  }

  case oHost:
    *activep = 0;
    // One matching pattern is enough to switch the section on. Each Host line decides afresh,
    // whatever the section before it was.
    while ((arg = next_token(&cursor)) != NULL)
      if (match_pattern(host, arg)) {
        debug("Applying options for %.100s", arg);
        *activep = 1;
        break;
      }
    // The rest of the line is not read.
    return;

  case oEscapeChar:
    arg = next_token(&cursor);
    if (arg == NULL)
      fatal("%.200s line %d: Missing argument.", filename, linenum);
    value = parse_escape_char(arg);
    if (value == -1)
      fatal("%.200s line %d: Bad escape character.", filename, linenum);
    if (*activep && options->escape_char == -1)
      options->escape_char = value;
    break;

  case oProxyCommand: {
    // The command is the rest of the line, its words joined by single blanks.
    Buffer command;
    buffer_init(&command);
    while ((arg = next_token(&cursor)) != NULL) {
      // The blank goes in front of every word but the first, so the command neither starts nor
      // ends with one.
      if (buffer_len(&command))
        buffer_append(&command, " ", 1);
      buffer_append(&command, arg, (unsigned int)strlen(arg));
    }
    // Appends the one NUL byte of the empty string, so that xstrdup finds an end to the text.
    buffer_append(&command, "", 1);
    if (*activep && options->proxy_command == NULL)
      options->proxy_command = xstrdup(buffer_ptr(&command));
    buffer_free(&command);
    return;
  }
  }

  // Reached by the cases that break. Host and ProxyCommand return earlier, since they take a
  // variable number of words.
  if (next_token(&cursor) != NULL)
    fatal("%.200s line %d: garbage at end of line.", filename, linenum);
}

void read_config_file(uid_t uid, const char *filename, const char *host, Options *options)
{
  UserFile *uf = userfile_open(uid, filename, O_RDONLY, 0);
  // A file that cannot be opened is no error: the options stay as they were.
  if (uf == NULL)
    return;
  debug("Reading configuration data %.200s", filename);
  // Starts as active, so lines ahead of the first Host line apply to whatever host is being
  // contacted.
  int active = 1;
  int linenum = 0;
  char line[1024];
  while (userfile_gets(line, sizeof(line), uf)) {
    linenum++;
    process_config_line(options, host, line, filename, linenum, &active);
  }
  userfile_close(uf);
}

void initialize_options(Options *options)
{
  // Old pointers are overwritten, not freed, so this is for a structure that owns no strings yet.
  memset(options, 0, sizeof(*options));
  options->forward_agent = -1;
  options->forward_x11 = -1;
  options->rhosts_authentication = -1;
  options->rhosts_rsa_authentication = -1;
  options->rsa_authentication = -1;
  options->kerberos_authentication = -1;
  options->kerberos_tgt_passing = -1;
  options->yex_token_passing = -1;
  options->tis_authentication = -1;
  options->password_authentication = -1;
  options->fallback_to_rsh = -1;
  options->use_rsh = -1;
  options->batch_mode = -1;
  options->strict_host_key_checking = -1;
  options->compression = -1;
  options->compression_level = -1;
  options->keepalives = -1;
  options->use_privileged_port = -1;
  options->port = -1;
  options->connection_attempts = -1;
  options->number_of_password_prompts = -1;
  options->password_prompt_login = -1;
  options->password_prompt_host = -1;
  options->cipher = -1;
  options->hostname = NULL;
  options->proxy_command = NULL;
  options->user = NULL;
  options->no_user_given = 0;
  options->escape_char = -1;
  options->system_hostfile = NULL;
  options->user_hostfile = NULL;
  options->num_identity_files = 0;
  for (int i = 0; i < MAX_IDENTITY_FILES; i++)
    options->identity_files[i] = NULL;
  options->clear_all_forwardings = -1;
  options->num_local_forwards = 0;
  options->num_remote_forwards = 0;
  options->xauth_path = NULL;
  options->gateway_ports = -1;
}

static void default_flag(int32_t *field, int value)
{
  // Tests for -1 and not for zero, because 0 is a deliberate "no".
  if (*field == -1)
    *field = value;
}

void fill_default_options(Options *options)
{
  // To be called after the last source has been read: once a default is in place the field no
  // longer counts as unset, and a later line could not change it.
  default_flag(&options->forward_agent, 1);
  default_flag(&options->forward_x11, 1);
  default_flag(&options->rhosts_authentication, 1);
  default_flag(&options->rhosts_rsa_authentication, 1);
  default_flag(&options->rsa_authentication, 1);
  default_flag(&options->kerberos_authentication, 1);
  default_flag(&options->kerberos_tgt_passing, 1);
  default_flag(&options->yex_token_passing, 1);
  default_flag(&options->tis_authentication, 0);
  default_flag(&options->password_authentication, 1);
  default_flag(&options->fallback_to_rsh, 0);
  default_flag(&options->use_rsh, 0);
  default_flag(&options->batch_mode, 0);
  default_flag(&options->strict_host_key_checking, 2);
  default_flag(&options->compression, 0);
  default_flag(&options->compression_level, 6);
  default_flag(&options->keepalives, 1);
  default_flag(&options->use_privileged_port, 1);
  // Zero is a request to look the port up, which kerwin_connect does.
  default_flag(&options->port, 0);
  default_flag(&options->connection_attempts, 4);
  default_flag(&options->number_of_password_prompts, 1);
  default_flag(&options->password_prompt_login, 1);
  default_flag(&options->password_prompt_host, 1);
  // The list has no unset mark; an empty one plays that part. A single configured file therefore
  // keeps the default identity out.
  if (options->num_identity_files == 0)
    options->identity_files[options->num_identity_files++] = xstrdup("~/.kerwin/identity");
  default_flag(&options->escape_char, '~');
  // Default strings are duplicated too, so the fields hold heap memory whether configured or not.
  if (options->system_hostfile == NULL)
    options->system_hostfile = xstrdup("/etc/kerwin_known_hosts");
  if (options->user_hostfile == NULL)
    options->user_hostfile = xstrdup("~/.kerwin/known_hosts");
  if (options->xauth_path == NULL)
    options->xauth_path = xstrdup("/usr/bin/X11/xauth");
  default_flag(&options->gateway_ports, 0);
  // Done at the end so that forwards are dropped whichever source added them, before or after the
  // switch itself. An unset switch is still -1 here, hence the comparison with 1 and not a plain
  // truth test.
  if (options->clear_all_forwardings == 1) {
    free_forwards(options->local_forwards, &options->num_local_forwards);
    free_forwards(options->remote_forwards, &options->num_remote_forwards);
  }
}
