// kerwin's main program: the command line, the configuration, the
// connection (or rsh when the secure one is refused and that is wanted),
// the login, the session requests, and the session itself, whose remote
// exit status becomes the program's.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "authfd.h"
#include "authfile.h"
#include "buffer.h"
#include "cipher.h"
#include "client.h"
#include "log.h"
#include "packet.h"
#include "rsa.h"
#include "ssh.h"
#include "ttymodes.h"
#include "userfile.h"
#include "util.h"
#include "xmalloc.h"
#include "channels.h"

// Turns a command line into one remote session and exits with the status that session returns.
// Control runs in a fixed order through main: options fill the global options structure, the
// config files and defaults complete it, then come connection, login, the drop to the real user,
// the optional requests and finally the command or shell. Each request helper sends a message and
// reads its reply before the next one starts, so their order is also the order on the wire. The
// rsh path is a one-way exit taken before any login.
char *host = NULL;
int debug_flag = 0;
int quiet_flag = 0;
int stdin_null_flag = 0;
// Says whether a terminal session is wanted: set by -t or by an empty command, cleared when stdin
// is no terminal and again after forking into the background.
static int tty_flag = 0;
static int binary_clean_flag = 0;
static int fork_after_authentication_flag = 0;
// Shared by the connection, the login, the random X11 cookie and the X11 request, so they all draw
// from one generator.
static RandomState random_state;
static char *av0;
static RSAPrivateKey host_private_key;
static int host_private_key_loaded = 0;
// Holds the remaining arguments joined by single spaces, without a terminating NUL; users must
// pass its length or append the NUL themselves.
static Buffer command;
static struct passwd pwcopy;

#define BUILD_TEXT "i686-unknown-linux"

// Names under which the program expects a host argument. Started under another name, it takes that
// name as the host: a link called alpha connects to alpha. The search loop in main stops at the
// closing NULL.
static const char *const own_names[] = {
    "rsh",       "kerwin",     "rlogin",      "marlo",      "kerwin1",  "marlo1",
    "kerwin.old", "marlo.old", "kerwin1.old", "marlo1.old", "kerwink4", "remsh",
    NULL,
};

[[noreturn]] static void usage(void)
{
  fprintf(stderr, "Usage: %s [options] host [command]\n", av0);
  fprintf(stderr, "Options:\n");
  fprintf(stderr, "  -l user     Log in using this user name.\n");
  fprintf(stderr, "  -n          Redirect input from /dev/null.\n");
  fprintf(stderr, "  -a          Disable authentication agent forwarding.\n");
  fprintf(stderr, "  -k          Disable Kerberos ticket and YEX token passing.\n");
  fprintf(stderr, "  -x          Disable X11 connection forwarding.\n");
  fprintf(stderr, "  -i file     Identity for RSA authentication (default: ~/.kerwin/identity).\n");
  fprintf(stderr, "  -t          Tty; allocate a tty even if command is given.\n");
  fprintf(stderr, "  -v          Verbose; display verbose debugging messages.\n");
  fprintf(stderr, "  -V          Display version number only.\n");
  fprintf(stderr, "  -q          Quiet; don't display any warning messages.\n");
  fprintf(stderr, "  -f          Fork into background after authentication.\n");
  fprintf(stderr, "  -e char     Set the escape character; the word none disables it "
                  "(default: ~).\n");
  fprintf(stderr, "  -c cipher   Select the encryption algorithm: idea, blowfish or 3des.\n");
  fprintf(stderr, "  -p port     Connect to this port.  Server must be on the same port.\n");
  fprintf(stderr, "  -P          Don't use privileged source port.\n");
  fprintf(stderr, "  -L listen-port:host:port   Forward local port to remote address\n");
  fprintf(stderr, "  -R listen-port:host:port   Forward remote port to local address\n");
  fprintf(stderr, "              These cause %s to listen for connections on a port, and\n", av0);
  fprintf(stderr, "              forward them to the other side by connecting to host:port.\n");
  fprintf(stderr, "  -C          Enable compression.\n");
  fprintf(stderr, "  -g          Allow remote hosts to connect to local port forwardings\n");
  fprintf(stderr, "  -o 'option' Process the option as if it was read from a configuration file.\n");
  exit(1);
}

static void print_version(void)
{
  fprintf(stderr, "KERWIN Version %s [%s], protocol version %d.%d.\n", kerwin_release,
          BUILD_TEXT, 1, 5);
  fprintf(stderr, "Standard version.  Does not use RSAREF.\n");
}

// Returns a pointer into path, not a copy: "/usr/bin/kerwin" gives "kerwin", and a path without a
// slash comes back whole.
static const char *basename_of(const char *path)
{
  const char *cp = strrchr(path, '/');
  return cp ? cp + 1 : path;
}

// Replaces this process with rsh or rlogin and so never returns. It gives up the effective user
// first, so that the program it runs has only the real user's rights.
[[noreturn]] static void rsh_connect(const char *host, const char *user, Buffer *command)
{
  log_msg("Using rsh.  WARNING: Connection will not be encrypted.");
  if (setuid(original_real_uid) < 0)
    fatal("setuid: %.100s", strerror(errno));
  char program[1024] = "/usr/krb5/bin/rsh";
  const char *name = basename_of(av0);
  // Cutting at the last slash leaves "/usr/krb5/bin", to which "/rlogin" is added; the 1024-byte
  // array has ample room for the longer name.
  if (strcmp(name, "rlogin") == 0 || strcmp(name, "marlo") == 0) {
    *strrchr(program, '/') = 0;
    strcat(program, "/rlogin");
  }
  // At most seven arguments and the closing NULL are stored, which fits the ten slots; a new
  // option here must keep within that.
  const char *args[10];
  int n = 0;
  args[n++] = program;
  args[n++] = host;
  if (user) {
    args[n++] = "-l";
    args[n++] = user;
  }
  if (stdin_null_flag)
    args[n++] = "-n";
  if (binary_clean_flag)
    args[n++] = "-8";
  if (buffer_len(command) > 0) {
    // The buffer counts bytes and has no terminator, while execv needs a C string. The added NUL
    // stays in the buffer, which does no harm because this function does not come back.
    buffer_append(command, "", 1);
    args[n++] = buffer_ptr(command);
  }
  args[n] = NULL;
  if (debug_flag) {
    for (int i = 0; args[i]; i++)
      fprintf(stderr, "%s%s", i ? " " : "", args[i]);
    fprintf(stderr, "\n");
  }
  execv(program, (char *const *)args);
  // Reached only when execv failed, since a successful call does not return.
  perror(program);
  exit(1);
}

// The X authority protocol and cookie of the local display; a random
// cookie when there is none.
static void get_x11_auth(const char *display, char *proto, char *data, size_t size)
{
  int got = 0;
  // DISPLAY goes into a shell command: only a display's own characters.
  size_t safe = strspn(display, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                "-_.:/");
  // The command runs only if the accepted characters reach the end of the string. ":0.0" gives 4
  // of 4 and passes; ":0;ls" gives 2 of 5, so no shell is started and the random cookie is used.
  if (safe == strlen(display)) {
    char cmd[1024];
    snprintf(cmd, sizeof(cmd), "%.100s list %.200s 2>/dev/null", options.xauth_path, display);
    UserFile *uf = userfile_popen(original_real_uid, cmd, "r");
    if (uf) {
      char line[512];
      // The first word of the line is skipped; the next two become protocol and cookie. Both must
      // be present, otherwise the fallback below overwrites them.
      if (userfile_gets(line, sizeof(line), uf) &&
          sscanf(line, "%*s %511s %511s", proto, data) == 2)
        got = 1;
      wipe(line, sizeof(line));
      userfile_pclose(uf);
    }
  }
  if (!got) {
    debug("Failed to get local xauth data.");
    snprintf(proto, size, "MIT-MAGIC-COOKIE-1");
    // Sixteen random bytes become 32 hex digits, two at offset 2 * i each time. The last pair
    // lands at 30 and 31, with the NUL at 32.
    for (int i = 0; i < 16; i++)
      snprintf(data + 2 * i, size - 2 * i, "%02x", random_get_byte(&random_state));
  }
}

static void request_compression(void)
{
  debug("Requesting compression at level %d.", options.compression_level);
  // The level is checked before anything is sent, so a bad one ends the program without leaving a
  // request half made.
  if (options.compression_level < 1 || options.compression_level > 9)
    fatal("Compression level must be from 1 (fast) to 9 (slow, best).");
  packet_start(SSH_CMSG_REQUEST_COMPRESSION);
  packet_put_int((uint32_t)options.compression_level);
  packet_send();
  packet_write_wait();
  if (packet_read() == SSH_SMSG_SUCCESS) {
    // Compression is switched on only after the success reply has been read, so the request and
    // its answer both travel uncompressed.
    packet_start_compression(options.compression_level);
  } else {
    packet_get_all();
    log_msg("Warning: Remote host refused compression.");
  }
}

// Returns 1 if the server granted the terminal and 0 if not; a refusal only warns, and the session
// goes on.
static int request_pty(void)
{
  debug("Requesting pty.");
  const char *term = getenv("TERM");
  if (term == NULL)
    term = "";
  struct winsize ws;
  // When the window size cannot be read, four zeros are sent, since the message needs these fields
  // in any case.
  if (ioctl(0, TIOCGWINSZ, &ws) < 0)
    memset(&ws, 0, sizeof(ws));
  packet_start(SSH_CMSG_REQUEST_PTY);
  packet_put_string(term, (unsigned int)strlen(term));
  packet_put_int(ws.ws_row);
  packet_put_int(ws.ws_col);
  packet_put_int(ws.ws_xpixel);
  packet_put_int(ws.ws_ypixel);
  // The terminal modes belong to the same message and must follow the four size fields, before the
  // packet is sent.
  tty_make_modes(0);
  packet_send();
  packet_write_wait();
  if (packet_read() == SSH_SMSG_SUCCESS)
    return 1;
  packet_get_all();
  log_msg("Warning: Remote host failed or refused to allocate a pseudo tty.");
  return 0;
}

static int request_x11_forwarding(const char *display)
{
  char proto[512], data[512];
  get_x11_auth(display, proto, data, sizeof(data));
  debug("Requesting X11 forwarding with authentication spoofing.");
  x11_request_forwarding_with_spoofing(&random_state, proto, data);
  // The local cookie is no longer needed once the request has been made, so it is cleared from the
  // stack before waiting for the reply.
  wipe(data, sizeof(data));
  if (packet_read() == SSH_SMSG_SUCCESS)
    return 1;
  packet_get_all();
  log_msg("Warning: Remote host denied X11 forwarding, perhaps xauth program could not be run "
          "on the server side.");
  return 0;
}

static void request_agent_forwarding(void)
{
  // This connection only tests whether an agent can be reached, and is closed at once. With no
  // agent the option is turned off silently; for a peer flagged as lacking support, it is turned
  // off with a warning.
  int fd = kerwin_get_authentication_fd();
  if (fd < 0) {
    options.forward_agent = 0;
    return;
  }
  close(fd);
  if (emulation_information & EMU_NO_AGENT_FORWARDING) {
    log_msg("Warning: Denied agent forwarding because the other end has too old version.");
    options.forward_agent = 0;
    return;
  }
  debug("Requesting authentication agent forwarding.");
  auth_request_forwarding();
  if (packet_read() != SSH_SMSG_SUCCESS) {
    packet_get_all();
    log_msg("Warning: Remote host denied authentication agent forwarding.");
  }
}

// Copies the strings too, because getpwuid returns static storage that a later lookup may
// overwrite. The copies are kept until the program ends.
static void copy_passwd(struct passwd *pw)
{
  pwcopy.pw_name = xstrdup(pw->pw_name);
  pwcopy.pw_passwd = xstrdup(pw->pw_passwd);
  pwcopy.pw_uid = pw->pw_uid;
  pwcopy.pw_gid = pw->pw_gid;
  pwcopy.pw_dir = xstrdup(pw->pw_dir);
  pwcopy.pw_shell = xstrdup(pw->pw_shell);
}

// Frees the old string and stores the expanded one in its place, so *name must point to heap
// memory. A tilde is resolved for the real user, not the effective one.
static void expand_filename(char **name)
{
  char *expanded = tilde_expand_filename(*name, original_real_uid);
  xfree(*name);
  *name = expanded;
}

// A port of -p: decimal, 1 to 65535.
static int parse_port(const char *text)
{
  if (!isdigit((unsigned char)*text))
    return -1;
  long port = 0;
  // The limit is tested after each digit, so port never exceeds 655359 and cannot overflow,
  // however long the text. "70000" fails at its fifth digit, "0022" gives 22, and "0" passes the
  // loop but is refused at the end.
  for (const char *cp = text; *cp; cp++) {
    if (!isdigit((unsigned char)*cp))
      return -1;
    port = port * 10 + (*cp - '0');
    if (port > 65535)
      return -1;
  }
  return port >= 1 ? (int)port : -1;
}

int main(int ac, char **av)
{
  original_real_uid = getuid();
  uid_t original_effective_uid = geteuid();
  signals_prevent_core();
  struct passwd *pw = getpwuid(original_real_uid);
  if (pw == NULL) {
    fprintf(stderr, "You don't exist, go away!\n");
    exit(1);
  }
  copy_passwd(pw);
  pw = &pwcopy;

  // Needed only when real and effective user differ. It comes before the options because -i
  // already looks up a file as the real user.
  if (original_real_uid != original_effective_uid)
    userfile_init(pw->pw_name, pw->pw_uid, pw->pw_gid, NULL, NULL);
  umask(022);
  av0 = av[0];
  rsa_set_mp_memory_allocation();
  initialize_options(&options);

  const char *name = basename_of(av0);
  int own_name = 0;
  for (int i = 0; own_names[i]; i++)
    if (strcmp(name, own_names[i]) == 0)
      own_name = 1;
  // Each assignment to host stores a heap copy, which lets the configured hostname free and
  // replace it later.
  if (!own_name)
    host = xstrdup(name);

  int optind;
  // The first plain argument is the host, unless the program's name gave it; the next one starts
  // the command. With "-p 2222 bob@alpha ls -l", -p takes 2222, bob becomes the user and alpha the
  // host, and the loop stops at ls, leaving "-l" to the command. Options between host and command
  // are still parsed here.
  for (optind = 1; optind < ac; optind++) {
    if (av[optind][0] != '-') {
      if (host)
        break;
      char *at = strchr(av[optind], '@');
      if (at) {
        *at = 0;
        options.user = xstrdup(av[optind]);
        host = xstrdup(at + 1);
      } else {
        host = xstrdup(av[optind]);
      }
      continue;
    }
    int opt = av[optind][1];
    // A lone "-" must be refused before the strchr below, which would match a zero character
    // against the string's own terminator.
    if (!opt)
      usage();
    char *optarg = NULL;
    if (strchr("eilcpLRo", opt)) {
      // The value may be attached or separate: "-p22" and "-p 22" are equal. Options without a
      // value cannot be combined, so "-xa" ends in the usage text.
      optarg = av[optind] + 2;
      if (*optarg == 0) {
        if (optind >= ac - 1)
          usage();
        optarg = av[++optind];
      }
    } else if (av[optind][2]) {
      usage();
    }
    switch (opt) {
    case 'l':
      if (options.user)
        xfree(options.user);
      options.user = xstrdup(optarg);
      break;
    case 'n':
      stdin_null_flag = 1;
      break;
    case 'f':
      fork_after_authentication_flag = 1;
      stdin_null_flag = 1;
      break;
    case 'x':
      options.forward_x11 = 0;
      break;
    case 'a':
      options.forward_agent = 0;
      break;
    case 'k':
      options.kerberos_tgt_passing = 0;
      options.yex_token_passing = 0;
      break;
    case 'i': {
      struct stat st;
      // A missing identity file is only warned about and left out of the list; the other options
      // still count.
      if (userfile_stat(original_real_uid, optarg, &st) < 0) {
        fprintf(stderr, "Warning: Identity file %s does not exist.\n", optarg);
        break;
      }
      if (options.num_identity_files >= MAX_IDENTITY_FILES)
        fatal("Too many identity files specified (max %d)", MAX_IDENTITY_FILES);
      options.identity_files[options.num_identity_files++] = xstrdup(optarg);
      break;
    }
    case 't':
      tty_flag = 1;
      break;
    case 'v':
      debug_flag = 1;
      print_version();
      break;
    case 'V':
      print_version();
      exit(0);
    case 'q':
      quiet_flag = 1;
      break;
    case 'e': {
      int value = parse_escape_char(optarg);
      if (value == -1) {
        fprintf(stderr, "Bad escape character '%s'.\n", optarg);
        exit(1);
      }
      options.escape_char = value;
      break;
    }
    case 'c': {
      int value = cipher_number(optarg);
      if (value == -1) {
        fprintf(stderr, "Unknown cipher type '%s'\n", optarg);
        exit(1);
      }
      options.cipher = value;
      break;
    }
    case 'p': {
      int value = parse_port(optarg);
      if (value < 0) {
        fprintf(stderr, "Bad port %s.\n", optarg);
        exit(1);
      }
      options.port = value;
      break;
    }
    case 'P':
      options.use_privileged_port = 0;
      break;
    case 'L':
    case 'R': {
      int fwd_port, fwd_host_port;
      char buf[256], trailing;
      // Exactly three conversions must succeed. "8080:alpha:80" gives 3, while "8080:alpha:80x"
      // also fills trailing, gives 4 and is refused.
      if (sscanf(optarg, "%d:%255[^:]:%d%c", &fwd_port, buf, &fwd_host_port, &trailing) != 3) {
        fprintf(stderr, "Bad forwarding argument '%s'.\n", optarg);
        usage();
      }
      if (opt == 'L')
        add_local_forward(&options, fwd_port, buf, fwd_host_port);
      else
        add_remote_forward(&options, fwd_port, buf, fwd_host_port);
      break;
    }
    case 'C':
      options.compression = 1;
      break;
    case 'g':
      options.gateway_ports = 1;
      break;
    case 'o': {
      char *line = xstrdup(optarg);
      int active = 1;
      process_config_line(&options, host ? host : "", line, "command-line", 0, &active);
      xfree(line);
      break;
    }
    case '8':
      binary_clean_flag = 1;
      break;
    default:
      usage();
    }
  }
  if (host == NULL)
    usage();

  buffer_init(&command);
  for (int i = optind; i < ac; i++) {
    if (i > optind)
      buffer_append(&command, " ", 1);
    buffer_append(&command, av[i], (unsigned int)strlen(av[i]));
  }
  if (buffer_len(&command) == 0)
    tty_flag = 1;
  // The background process has no terminal to serve, so a shell session makes no sense with -f.
  if (fork_after_authentication_flag && buffer_len(&command) == 0)
    fatal("Cannot fork into background without a command to execute.");

  if (!isatty(0)) {
    if (tty_flag)
      fprintf(stderr, "Pseudo-terminal will not be allocated because stdin is not a terminal.\n");
    tty_flag = 0;
  }

  // Has to wait until the options are parsed, because it takes the debug and quiet flags.
  log_init(av[0], 1, debug_flag, quiet_flag, SYSLOG_FACILITY_USER);
  // A disconnect kerwin sends is shown in verbose mode too.
  packet_disconnect_reports_debug = 1;

  char path[1024];
  snprintf(path, sizeof(path), "%.100s/%.100s", pw->pw_dir, ".kerwin/config");
  // The files are read with the host name as typed; the real hostname they may supply replaces it
  // only after both are done. Defaults are filled in last.
  read_config_file(original_real_uid, path, host, &options);
  read_config_file(original_real_uid, "/etc/kerwin_config", host, &options);
  fill_default_options(&options);

  if (options.user == NULL) {
    options.no_user_given = 1;
    options.user = xstrdup(pw->pw_name);
  }
  if (options.hostname != NULL) {
    xfree(host);
    host = xstrdup(options.hostname);
  }
  if (strlen(host) > 255 || strlen(options.user) > 255)
    fatal("Hostname or username is longer than 255 characters.");

  if (original_real_uid != original_effective_uid &&
      (options.kerberos_authentication || options.kerberos_tgt_passing)) {
    log_msg("Warning: Kerberos authentication disabled in SUID client.");
    options.kerberos_authentication = 0;
    options.kerberos_tgt_passing = 0;
  }
  // Binding a privileged source port takes root, so the rhosts methods are dropped without it.
  // This also makes use_privileged false further down.
  if (original_effective_uid != 0) {
    options.rhosts_authentication = 0;
    options.rhosts_rsa_authentication = 0;
  }

  if (options.use_rsh) {
    userfile_uninit();
    rsh_connect(host, options.user, &command);
  }

  int use_privileged = options.use_privileged_port &&
                       (options.rhosts_authentication || options.rhosts_rsa_authentication);
  if (!kerwin_connect(host, options.port, options.connection_attempts, !use_privileged,
                      original_real_uid, options.proxy_command, &random_state)) {
    userfile_uninit();
    const char *suffix = options.fallback_to_rsh ? "; reverting to insecure method" : "";
    if (options.port != 0)
      log_msg("Secure connection to %.100s on port %d refused%.100s.", host, options.port, suffix);
    else
      log_msg("Secure connection to %.100s refused%.100s.", host, suffix);
    if (options.fallback_to_rsh)
      rsh_connect(host, options.user, &command);
    exit(1);
  }

  // Read while the effective user is still in force. If it cannot be loaded, the flag stays 0 and
  // the login is told that there is no host key.
  if (load_private_key(geteuid(), "/etc/kerwin_host_key", "", &host_private_key, NULL))
    host_private_key_loaded = 1;

  snprintf(path, sizeof(path), "%.100s/%.100s", pw->pw_dir, ".kerwin");
  struct stat st;
  // A directory that cannot be created is reported but does not stop the login.
  if (userfile_stat(original_real_uid, path, &st) < 0 &&
      userfile_mkdir(original_real_uid, path, 0755) < 0)
    error("Could not create directory '%.200s'.", path);

  for (int i = 0; i < options.num_identity_files; i++)
    expand_filename(&options.identity_files[i]);
  expand_filename(&options.system_hostfile);
  expand_filename(&options.user_hostfile);

  kerwin_login(&random_state, host_private_key_loaded, &host_private_key, host, &options,
               original_real_uid);
  // The key is cleared as soon as the login is over, so it is not held during the session.
  if (host_private_key_loaded)
    rsa_clear_private_key(&host_private_key);

  // What needed root (the privileged port, the host key) is done: a
  // set-uid client runs the session as the user alone.
  if (original_effective_uid != original_real_uid) {
    userfile_uninit();
    if (setuid(original_real_uid) < 0)
      fatal("setuid: %.100s", strerror(errno));
  }

  // Comes first among the requests, so that the later ones and the session data are already
  // compressed.
  if (options.compression)
    request_compression();

  int interactive = 0;
  if (tty_flag && request_pty())
    interactive = 1;

  const char *display = getenv("DISPLAY");
  if (options.forward_x11 && display != NULL && request_x11_forwarding(display))
    interactive = 1;

  // Either a granted terminal or granted X11 forwarding makes the connection interactive, so this
  // has to follow both replies.
  packet_set_interactive(interactive, options.keepalives);

  if (options.forward_agent)
    request_agent_forwarding();

  // Forwardings are requested before the command or shell, because in this protocol starting
  // either one ends the preparatory phase.
  for (int i = 0; i < options.num_local_forwards; i++) {
    Forward *fwd = &options.local_forwards[i];
    debug("Connections to local port %d forwarded to remote address %.200s:%d", fwd->port,
          fwd->host, fwd->host_port);
    channel_request_local_forwarding(fwd->port, fwd->host, fwd->host_port,
                                     options.gateway_ports);
  }
  for (int i = 0; i < options.num_remote_forwards; i++) {
    Forward *fwd = &options.remote_forwards[i];
    debug("Connections to remote port %d forwarded to local address %.200s:%d", fwd->port,
          fwd->host, fwd->host_port);
    channel_request_remote_forwarding(fwd->port, fwd->host, fwd->host_port);
  }

  userfile_uninit();

  // Forking waits until after the login, which may need the terminal for prompts. The parent exits
  // with 0 at once; the child starts its own session, loses the controlling terminal and so drops
  // tty_flag.
  if (fork_after_authentication_flag) {
    pid_t pid = fork();
    if (pid < 0)
      fatal("fork failed: %.100s", strerror(errno));
    if (pid != 0)
      exit(0);
    setsid();
    if (tty_flag) {
      debug("Stopped using local pty.");
      tty_flag = 0;
    }
  }

  if (buffer_len(&command) > 0) {
    unsigned int len = buffer_len(&command);
    // The precision bounds the print to the buffer's length, as there is no NUL, and to 900
    // characters in the log; the full command is sent.
    debug("Sending command: %.*s", len > 900 ? 900 : (int)len, buffer_ptr(&command));
    packet_start(SSH_CMSG_EXEC_CMD);
    packet_put_string(buffer_ptr(&command), len);
    packet_send();
  } else {
    debug("Requesting shell.");
    packet_start(SSH_CMSG_EXEC_SHELL);
    packet_send();
  }
  packet_write_wait();

  // The escape character is passed on only for a terminal session; otherwise -1 takes its place,
  // so piped data is not searched for it.
  int status = client_loop(tty_flag, tty_flag ? options.escape_char : -1);
  packet_close();
  exit(status);
}
