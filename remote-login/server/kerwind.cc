// kerwind's process structure: start-up, the listener that forks one child
// per connection, the connection's access checks, grace timer and
// identification, and the key exchange that ends with the user name.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <tcpd.h>
#include <unistd.h>

#include "authfile.h"
#include "buffer.h"
#include "canohost.h"
#include "channels.h"
#include "cipher.h"
#include "kerwind.h"
#include "packet.h"
#include "util.h"
#include "xmalloc.h"

#ifndef KERWIN_VERSION
#define KERWIN_VERSION "1.0"
#endif
#define HOSTTYPE "i686-unknown-linux"

// A forked child works on its own copy, so a connection can clear its keys without touching the
// listener's.
SensitiveData sensitive_data;
RSAPublicKey public_key;
char *av0;
// Debug mode stays in the foreground, writes no pid file, sets no grace timer and serves a single
// connection without forking.
int debug_flag = 0;
int inetd_flag = 0;
unsigned char session_id[16];
int32_t idle_timeout = 0;

// Priorities of the TCP wrappers library's own log lines.
int allow_severity = LOG_INFO;
int deny_severity = LOG_WARNING;

// Set after a fork and cleared by a regeneration, so an idle server keeps a key that no connection
// has been offered.
static int key_used = 0;
static int listen_sock = -1;
static char **saved_argv;
static const char *config_file_name = SERVER_CONFIG_FILE;
static char *client_version_string = NULL;

// The listener's handlers only set these; its loop does the work.
static volatile sig_atomic_t received_sighup = 0;
// Holds the signal's number, SIGTERM or SIGQUIT. Zero means neither has arrived, and the log line
// can name the one that did.
static volatile sig_atomic_t received_sigterm = 0;
static volatile sig_atomic_t key_regeneration_due = 0;
// Signals the listener takes only while it waits in its select, and the
// mask it started with.
static sigset_t listener_signals;
static sigset_t original_mask;

// The grace timer of a connection.  Its handler only swaps the connection
// for /dev/null, which every read then sees as the end of the connection,
// and marks the time-out for fatal to report.
static volatile sig_atomic_t grace_expired = 0;
// While this is -1 the handler only sets its flag and replaces no descriptor.
static int grace_null_fd = -1;
static int grace_fd_in = -1, grace_fd_out = -1;

int kerwind_grace_expired(void)
{
  return grace_expired;
}

static void usage(void)
{
  fprintf(stderr, "kerwind version %s [%s]\n", KERWIN_VERSION, HOSTTYPE);
  fprintf(stderr, "Usage: %s [options]\n", av0);
  fprintf(stderr, "Options:\n");
  fprintf(stderr, "  -f file    Configuration file (default %s/kerwind_config)\n", "/etc");
  fprintf(stderr, "  -d         Debugging mode\n");
  fprintf(stderr, "  -i         Started from inetd\n");
  fprintf(stderr, "  -q         Quiet (no logging)\n");
  fprintf(stderr, "  -p port    Listen on the specified port (default: 22)\n");
  fprintf(stderr, "  -k seconds Regenerate server key every this many seconds (default: 3600)\n");
  fprintf(stderr, "  -g seconds Grace period for authentication (default: 600)\n");
  fprintf(stderr, "  -b bits    Size of server RSA key (default: 768 bits)\n");
  fprintf(stderr, "  -h file    File from which to read host key (default: %s)\n", HOST_KEY_FILE);
  fprintf(stderr, "  -V str     Remote version string already read from the socket\n");
  exit(1);
}

static void sighup_handler(int)
{
  received_sighup = 1;
}

static void sigterm_handler(int sig)
{
  received_sigterm = sig;
}

// Rearms the timer itself, so the period runs on even when the loop finds the key unused and makes
// no new one.
static void key_regeneration_alarm(int)
{
  key_regeneration_due = 1;
  alarm((unsigned int)options.key_regeneration_time);
}

static void main_sigchld_handler(int)
{
  // Several exits can merge into one SIGCHLD, so the loop reaps until none is left, and WNOHANG
  // keeps it from blocking on live children. errno is put back because the interrupted loop may be
  // about to test it after pselect or accept.
  int saved_errno = errno;
  int status;
  while (waitpid(-1, &status, WNOHANG) > 0)
    ;
  errno = saved_errno;
}

// dup2 puts /dev/null under the connection's own descriptor numbers, so code that holds those
// numbers needs no change. It may be called from a signal handler, which logging may not. One call
// is enough when both directions share a socket.
static void grace_alarm_handler(int)
{
  grace_expired = 1;
  if (grace_null_fd >= 0) {
    dup2(grace_null_fd, grace_fd_in);
    if (grace_fd_out != grace_fd_in)
      dup2(grace_null_fd, grace_fd_out);
  }
}

// SA_RESTART is left out, so a blocked read or write returns with EINTR instead of carrying on
// with the old connection. signal() may restart such calls, so the grace timer's handler has to be
// installed through here.
static void install(int sig, void (*handler)(int))
{
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, NULL);
}

// Re-executes the program with its arguments, from the top.
[[noreturn]] static void sighup_restart(void)
{
  log_msg("Received SIGHUP; restarting.");
  // The new image binds the port afresh, so this socket must not stay open across the exec.
  close(listen_sock);
  // A signal mask survives exec, and the listener runs with its signals blocked.
  sigprocmask(SIG_SETMASK, &original_mask, NULL);
  execvp(saved_argv[0], saved_argv);
  log_msg("RESTART FAILED: av[0]='%.100s', error: %.100s.", saved_argv[0], strerror(errno));
  exit(1);
}

// Private and public halves are replaced together and must stay a pair. Children forked earlier
// hold copies of the old pair, so a key exchange already under way is not disturbed.
static void generate_server_key(int regeneration)
{
  if (regeneration) {
    log_msg("Generating new %d bit RSA key.", options.server_key_bits);
    random_acquire_light_environmental_noise(&sensitive_data.random_state);
    rsa_clear_private_key(&sensitive_data.private_key);
    rsa_clear_public_key(&public_key);
  } else {
    log_msg("Generating %d bit RSA key.", options.server_key_bits);
  }
  rsa_generate_key(&sensitive_data.private_key, &public_key, &sensitive_data.random_state,
                   (unsigned int)options.server_key_bits);
  random_save(&sensitive_data.random_state, geteuid(), options.random_seed_file);
  log_msg("RSA key generation complete.");
}

// The TCP wrappers check of a new connection.  A refused client is logged
// and the process ends at once (the library's own refusal would first
// pause, for the benefit of inetd).
static void check_tcp_wrappers(int sock)
{
  struct request_info req;
  // av0, the program's base name, is the daemon name that the hosts.allow and hosts.deny rules are
  // matched against. A binary installed under another name therefore falls under other rules.
  request_init(&req, RQ_DAEMON, av0, RQ_FILE, sock, 0);
  fromhost(&req);
  if (!hosts_access(&req)) {
    syslog(deny_severity, "refused connect from %s", eval_client(&req));
    exit(0);
  }
  syslog(allow_severity, "connect from %s", eval_client(&req));
}

void kerwind_userfile_cleanup(void *)
{
  endpwent();
  int in = packet_get_connection_in(), out = packet_get_connection_out();
  if (in >= 0)
    close(in);
  if (out >= 0 && out != in)
    close(out);
  channel_close_all();
  packet_set_encryption_key((const unsigned char *)"C7E2A94F0B3D6158E0F4B27A9D3C51E6", 16,
                            SSH_CIPHER_3DES, 0);
}

// Answers the pending request with a failure, then every further packet likewise, whatever its
// type. The loop has no exit of its own, so it lasts until one of the packet calls ends the
// process.
void do_authentication_fail_loop(void)
{
  for (;;) {
    packet_start(SSH_SMSG_FAILURE);
    packet_send();
    packet_write_wait();
    packet_read();
    packet_get_all();
  }
}

// Carries on after short writes and interruptions but gives up silently on an error. It suits the
// parting messages sent just before the connection is closed, where nothing more could be done.
static void write_all(int fd, const char *text)
{
  size_t len = strlen(text), done = 0;
  while (done < len) {
    ssize_t n = write(fd, text + done, len - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += (size_t)n;
  }
}

// Reads the client's identification line.  CR or LF ends it (an LF that
// has already arrived right after a CR belongs to it); at most 99
// characters are kept.
static void read_ident(int fd, char *buf, size_t size)
{
  // Reading byte by byte leaves whatever follows the line in the socket for the packet layer.
  size_t i = 0;
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR && !grace_expired)
      continue;
    // End of file, a read error and an expired grace timer all end here. After a time-out the
    // EINTR test above no longer retries.
    if (n != 1)
      fatal_severity(SYSLOG_SEVERITY_INFO, "Did not receive ident string.");
    if (c == '\r') {
      char next;
      // The peek does not wait, since a client that ends its line with a bare CR may send nothing
      // more until it is answered.
      if (recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) == 1 && next == '\n')
        (void)!read(fd, &next, 1);
      break;
    }
    if (c == '\n')
      break;
    // Characters beyond the limit are still read, then dropped. With a size of 100 the last one
    // kept goes to index 98, which leaves index 99 for the terminating zero.
    if (i < size - 1)
      buf[i++] = c;
  }
  buf[i] = 0;
}

// A connection from the listener uses one socket for both directions, so it is closed once. Under
// inetd the two are separate duplicates.
static void close_connection_fds(int sock_in, int sock_out)
{
  close(sock_in);
  if (sock_out != sock_in)
    close(sock_out);
}

// The key exchange, ending with the user name; then authentication.
static void do_connection(int privileged_port)
{
  // These bytes go out in the clear and must come back in the session key packet, which shows that
  // the client really receives what is sent to its address. They also enter the session id.
  unsigned char cookie[8];
  for (int i = 0; i < 8; i++)
    cookie[i] = (unsigned char)random_get_byte(&sensitive_data.random_state);

  // Each method is offered by the bit at its number. RSA and password alone give 4 + 8 = 12.
  uint32_t auth_mask = 0;
  if (options.rhosts_authentication)
    auth_mask |= 1 << 1;
  if (options.rsa_authentication)
    auth_mask |= 1 << 2;
  if (options.password_authentication)
    auth_mask |= 1 << 3;
  if (options.rhosts_rsa_authentication)
    auth_mask |= 1 << 4;
  if (options.kerberos_authentication)
    auth_mask |= 1 << 6;
  if (options.kerberos_tgt_passing)
    auth_mask |= 1 << 7;
  if (options.yex_token_passing)
    auth_mask |= 1 << 21;

  RSAPrivateKey *host_key = &sensitive_data.host_key;
  RSAPrivateKey *server_key = &sensitive_data.private_key;
  // The fields are positional: cookie, server key, host key, flags, then the two masks. The client
  // reads them in this order, so none can be moved.
  packet_start(SSH_SMSG_PUBLIC_KEY);
  for (int i = 0; i < 8; i++)
    packet_put_char(cookie[i]);
  packet_put_int(public_key.bits);
  packet_put_mp_int(public_key.e);
  packet_put_mp_int(public_key.n);
  packet_put_int(host_key->bits);
  packet_put_mp_int(host_key->e);
  packet_put_mp_int(host_key->n);
  packet_put_int(SSH_PROTOFLAG_HOST_IN_FWD_OPEN);
  packet_put_int(cipher_mask());
  packet_put_int(auth_mask);
  packet_send();
  packet_write_wait();
  debug("Sent %d bit public key and %d bit host key.", (int)public_key.bits,
        (int)host_key->bits);

  packet_read_expect(SSH_CMSG_SESSION_KEY);
  int cipher = packet_get_char();
  for (int i = 0; i < 8; i++)
    if (packet_get_char() != cookie[i])
      packet_disconnect("IP Spoofing check bytes do not match.");
  // The range test comes first because shifting a 32-bit value by 32 or more is undefined.
  if (cipher >= 32 || !(cipher_mask() & (1u << cipher)))
    packet_disconnect("Client selected cipher %d, which this server does not offer.", cipher);
  debug("Encryption type: %.200s", cipher_name(cipher));

  mpz_t session_key_int;
  mpz_init(session_key_int);
  packet_get_mp_int(session_key_int);
  packet_set_protocol_flags(packet_get_int());

  // The larger key went on last, so it comes off first.
  if (mpz_cmp(server_key->n, host_key->n) > 0) {
    rsa_private_decrypt(session_key_int, session_key_int, server_key);
    rsa_private_decrypt(session_key_int, session_key_int, host_key);
  } else {
    rsa_private_decrypt(session_key_int, session_key_int, host_key);
    rsa_private_decrypt(session_key_int, session_key_int, server_key);
  }

  // Needs both moduli, so it has to run before the keys are cleared below.
  compute_session_id(session_id, cookie, host_key->bits, host_key->n, server_key->bits,
                     server_key->n);

  unsigned char session_key[32];
  mp_linearize_msb_first(session_key, sizeof(session_key), session_key_int);
  mpz_clear(session_key_int);
  // The client mixed the session id into the first 16 bytes before encrypting, and the same XOR
  // takes it out again. The other 16 bytes are used as they came. This ties the key to this cookie
  // and these two host and server keys.
  for (int i = 0; i < 16; i++)
    session_key[i] ^= session_id[i];
  packet_set_encryption_key(session_key, sizeof(session_key), cipher, 0);
  wipe(session_key, sizeof(session_key));
  debug("Received session key; encryption turned on.");

  // Sent after the cipher is switched on, so a client that can decrypt it knows that the server
  // held both private keys.
  packet_start(SSH_SMSG_SUCCESS);
  packet_send();
  packet_write_wait();

  packet_read_expect(SSH_CMSG_USER);
  char *user = packet_get_string(NULL);

  // The key exchange was their last use here, so they are gone before authentication and the
  // session run. The process serves no second connection, and a listener keeps its own copies.
  rsa_clear_public_key(&public_key);
  rsa_clear_private_key(server_key);
  rsa_clear_private_key(host_key);

  do_authentication(user, privileged_port, cipher);
  xfree(user);
}

// Deny entries win: a host on both lists is refused. An empty allow list admits everyone else,
// while a non-empty one refuses any host it does not match.
static int host_denied(const char *hostname, const char *ipaddr)
{
  for (uint32_t i = 0; i < options.num_deny_hosts; i++)
    if (match_host(hostname, ipaddr, options.deny_hosts[i]))
      return 1;
  if (options.num_allow_hosts == 0)
    return 0;
  for (uint32_t i = 0; i < options.num_allow_hosts; i++)
    if (match_host(hostname, ipaddr, options.allow_hosts[i]))
      return 0;
  return 1;
}

// One connection, in its own process: access, identification, keys,
// authentication and the session; then the connection is torn down.
[[noreturn]] static void serve_connection(int sock_in, int sock_out)
{
  // fork drops a pending alarm, but in debug mode the listener's own process carries on here with
  // its key timer still running.
  alarm(0);
  signal(SIGALRM, SIG_DFL);
  // The listener's handlers only set flags that its loop reads, so with them in place SIGTERM
  // would no longer end a connection.
  signal(SIGHUP, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGQUIT, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  // The listener blocked SIGALRM, and while it stays blocked the grace timer could not be
  // delivered.
  sigprocmask(SIG_SETMASK, &original_mask, NULL);

  packet_set_connection(sock_in, sock_out, &sensitive_data.random_state);
  const char *ipaddr = get_remote_ipaddr();
  if (ipaddr == NULL)
    ipaddr = "UNKNOWN";
  int remote_port = get_remote_port();
  log_msg("Connection from %.100s port %d", ipaddr, remote_port);

  const char *hostname = get_canonical_hostname();
  int denied = host_denied(hostname, ipaddr);
  // A silent refusal closes the connection before any byte is sent. Otherwise the refusal waits
  // until versions are exchanged, when the client can understand a disconnect packet.
  if (denied && options.silent_deny) {
    close_connection_fds(sock_in, sock_out);
    exit(0);
  }

  // The handler reads these three, so they are set before it is installed and the alarm started.
  grace_fd_in = sock_in;
  grace_fd_out = sock_out;
  grace_null_fd = open("/dev/null", O_RDWR);
  install(SIGALRM, grace_alarm_handler);
  if (!debug_flag)
    alarm((unsigned int)options.login_grace_time);

  char buf[100];
  // With -V the exchange of identification lines has already taken place, so nothing is sent or
  // read here.
  if (client_version_string) {
    snprintf(buf, sizeof(buf), "%s", client_version_string);
  } else {
    char ident[256];
    snprintf(ident, sizeof(ident), "SSH-%d.%d-%.50s\n", 1, 5, KERWIN_VERSION);
    size_t len = strlen(ident), done = 0;
    while (done < len) {
      ssize_t n = write(sock_out, ident + done, len - done);
      // Once the timer has fired, the descriptor is /dev/null and accepts every write. The loop
      // then finishes, and read_ident meets the end of file.
      if (n < 0 && errno == EINTR && !grace_expired)
        continue;
      if (n <= 0)
        fatal_severity(SYSLOG_SEVERITY_INFO, "Could not write ident string.");
      done += (size_t)n;
    }
    read_ident(sock_in, buf, sizeof(buf));
  }

  int remote_major, remote_minor;
  char remote_version[sizeof(buf)];
  // "SSH-1.5-1.2.26" gives 1, 5 and "1.2.26". "SSH-1.5-" converts only two fields and is rejected,
  // since the software version may not be empty.
  if (sscanf(buf, "SSH-%d.%d-%99[^\n]\n", &remote_major, &remote_minor, remote_version) != 3) {
    // Plain text, because the peer has not shown that it speaks the packet protocol.
    write_all(sock_out, "Protocol mismatch.\n");
    close_connection_fds(sock_in, sock_out);
    fatal_severity(SYSLOG_SEVERITY_INFO, "Bad protocol version identification: %.100s", buf);
  }
  debug("Client protocol version %d.%d; client software version %.100s", remote_major,
        remote_minor, remote_version);

  switch (check_emulation(remote_major, remote_minor, NULL, NULL)) {
  case EMU_MAJOR_TOO_OLD:
    write_all(sock_out, "Protocol major versions differ.\n");
    close_connection_fds(sock_in, sock_out);
    fatal_severity(SYSLOG_SEVERITY_INFO, "Protocol major versions differ: %d vs. %d", 1,
                   remote_major);
  case EMU_VERSION_1_0:
    packet_disconnect("Your kerwin version is too old and is no longer supported.  "
                      "Please install a newer version.");
  case EMU_PEER_NEWER:
    packet_disconnect("This server does not support your new kerwin version.");
  default:
    break;
  }

  if (denied) {
    log_msg("Connection from %.200s not allowed.\n", hostname);
    packet_disconnect("Sorry, you are not allowed to connect.");
  }

  // Left until now because the identification reads and writes treat any failure but EINTR as
  // final, so a would-block error would end the connection.
  packet_set_nonblocking();
  // Ports below 1024 are traditionally reserved for root, so 1023 counts as privileged and 1024
  // does not.
  do_connection(remote_port < 1024);

  // The session is over.
  auth_delete_socket();
  kerwind_ticket_cleanup();
  if (xauthfile)
    unlink(xauthfile);
  log_msg("Closing connection to %.100s", ipaddr);
  packet_close();
  exit(0);
}

// An argv[0] with a directory in it, made absolute: the restart runs after
// the daemon has changed to "/".
static char *absolute_program_name(const char *name)
{
  // A bare name is left for execvp to look up in PATH. Only a relative path is joined: "./kerwind"
  // started in /usr/sbin becomes "/usr/sbin/./kerwind". If the directory cannot be read, the name
  // is kept as given.
  if (strchr(name, '/') == NULL || name[0] == '/')
    return xstrdup(name);
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) == NULL)
    return xstrdup(name);
  size_t len = strlen(cwd) + 1 + strlen(name) + 1;
  char *path = (char *)xmalloc(len);
  snprintf(path, len, "%s/%s", cwd, name);
  return path;
}

int kerwind_main(int ac, char **av)
{
  // This is the same array, not a copy, so av[0] below is already the absolute name.
  saved_argv = av;
  saved_argv[0] = absolute_program_name(av[0]);
  const char *slash = strrchr(av[0], '/');
  av0 = xstrdup(slash ? slash + 1 : av[0]);

  // The starting mask is recorded before anything is blocked. The listener's signals are then
  // taken out of it, because if the parent had left one blocked, pselect and the children would
  // never receive it.
  sigprocmask(SIG_SETMASK, NULL, &original_mask);
  sigemptyset(&listener_signals);
  sigaddset(&listener_signals, SIGALRM);
  sigaddset(&listener_signals, SIGHUP);
  sigaddset(&listener_signals, SIGTERM);
  sigaddset(&listener_signals, SIGQUIT);
  sigdelset(&original_mask, SIGALRM);
  sigdelset(&original_mask, SIGHUP);
  sigdelset(&original_mask, SIGTERM);
  sigdelset(&original_mask, SIGQUIT);
  sigdelset(&original_mask, SIGCHLD);

  signals_prevent_core();
  signal(SIGPIPE, SIG_IGN);
  rsa_set_mp_memory_allocation();
  initialize_server_options(&options);

  int opt;
  while ((opt = getopt(ac, av, "f:p:b:k:h:g:diqV:")) != -1) {
    switch (opt) {
    case 'f':
      config_file_name = optarg;
      break;
    case 'd':
      debug_flag = 1;
      break;
    case 'i':
      inetd_flag = 1;
      break;
    case 'q':
      options.quiet_mode = 1;
      break;
    case 'b':
      options.server_key_bits = atoi(optarg);
      break;
    case 'p':
      options.port = atoi(optarg);
      break;
    case 'g':
      options.login_grace_time = atoi(optarg);
      break;
    case 'k':
      options.key_regeneration_time = atoi(optarg);
      break;
    case 'h':
      options.host_key_file = xstrdup(optarg);
      break;
    case 'V':
      client_version_string = optarg;
      break;
    default:
      usage();
    }
  }

  read_server_config(&options, config_file_name);
  fill_default_server_options(&options);
  x11_display_offset = options.x11_display_offset;

  // Checked only after the configuration file is read, as the value may come from there or from
  // -b. atoi turns a word into 0, which falls outside this range and the port's.
  if (options.server_key_bits < 512 || options.server_key_bits > 32768) {
    fprintf(stderr, "fatal: Bad server key size.\n");
    exit(1);
  }
  if (options.port < 1 || options.port > 65535) {
    fprintf(stderr, "fatal: Bad port number.\n");
    exit(1);
  }
  if (options.umask != -1)
    umask((mode_t)options.umask);
  if (optind < ac) {
    fprintf(stderr, "fatal: Extra argument %.100s.\n", av[optind]);
    exit(1);
  }

  log_init(av0, debug_flag && !inetd_flag, debug_flag || options.fascist_logging,
           options.quiet_mode, (SyslogFacility)options.log_facility);
  debug("kerwind version %.100s [%.100s]", KERWIN_VERSION, HOSTTYPE);

  char *comment = NULL;
  // Loaded before daemon() so that a relative path still resolves and a failure shows in the exit
  // status the caller sees.
  if (!load_private_key(geteuid(), options.host_key_file, "", &sensitive_data.host_key,
                        &comment)) {
    if (debug_flag) {
      fprintf(stderr, "Could not load host key: %.200s\n", options.host_key_file);
      fprintf(stderr,
              "fatal: Please check that you have sufficient permissions and the file exists.\n");
    } else {
      // Logging is set up again with the quiet argument at 0, so this error is reported even under
      // -q.
      log_init(av0, !inetd_flag, 1, 0, (SyslogFacility)options.log_facility);
      error("fatal: Could not load host key: %.200s.  Check path and permissions.",
            options.host_key_file);
    }
    exit(1);
  }
  xfree(comment);

  if (!debug_flag && !inetd_flag) {
    if (daemon(0, 0) < 0)
      error("daemon: %.100s", strerror(errno));
    log_init(av0, debug_flag && !inetd_flag, debug_flag || options.fascist_logging,
             options.quiet_mode, (SyslogFacility)options.log_facility);
  }

  int host_bits = (int)sensitive_data.host_key.bits;
  // One key encrypts the result of the other, so their sizes must differ by at least 128 bits.
  // With a 1024-bit host key, 768 and 896 are kept, but 1000 lies between 896 and 1152 and becomes
  // 1152.
  if (options.server_key_bits > host_bits - 128 && options.server_key_bits < host_bits + 128) {
    options.server_key_bits = host_bits + 128;
    debug("Forcing server key to %d bits to make it differ from host key.",
          options.server_key_bits);
  }

  rsa_set_verbose(debug_flag);
  debug("Initializing random number generator; seed file %.200s", options.random_seed_file);
  random_initialize(&sensitive_data.random_state, geteuid(), options.random_seed_file);
  if (chdir("/") < 0)
    error("chdir /: %.100s", strerror(errno));
  idle_timeout = options.idle_timeout;

  int sock_in, sock_out;
  if (inetd_flag) {
    // open returns the lowest free number, so going upwards fills exactly the missing slot. The
    // dup calls below then yield descriptors above 2.
    for (int fd = 0; fd <= 2; fd++)
      if (fcntl(fd, F_GETFD) < 0)
        open("/dev/null", O_RDWR);
    sock_in = dup(0);
    sock_out = dup(1);
    debug("inetd sockets after dupping: %d, %d", sock_in, sock_out);
    // No listener has prepared a key under inetd, so each connection waits for its own.
    // serve_connection does not return, so the rest of this function belongs to the listener.
    generate_server_key(0);
    serve_connection(sock_in, sock_out);
  }

  listen_sock = socket(AF_INET, SOCK_STREAM, 0);
  if (listen_sock < 0)
    fatal("socket: %.100s", strerror(errno));
  int on = 1;
  setsockopt(listen_sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr = options.listen_addr;
  sin.sin_port = htons((uint16_t)options.port);
  if (bind(listen_sock, (struct sockaddr *)&sin, sizeof(sin)) < 0) {
    // The calls that follow may change errno before the final message uses it.
    int saved_errno = errno;
    error("bind: %.100s", strerror(saved_errno));
    shutdown(listen_sock, SHUT_RDWR);
    close(listen_sock);
    fatal("Bind to port %d failed: %.200s.", options.port, strerror(saved_errno));
  }
  // Written after daemon(), so the pid is the lasting process's, and after bind, so a second copy
  // that finds the port taken leaves the running one's file alone.
  if (!debug_flag) {
    FILE *f = fopen(options.pid_file, "w");
    if (f) {
      fprintf(f, "%u\n", (unsigned int)getpid());
      fclose(f);
    }
  }
  log_msg("Server listening on port %d.", options.port);
  if (listen(listen_sock, 5) < 0)
    fatal("listen: %.100s", strerror(errno));

  // Blocked from here on, a signal stays pending until pselect. Without this, one arriving between
  // the flag tests and the wait would go unnoticed until the next connection.
  sigprocmask(SIG_BLOCK, &listener_signals, NULL);
  // The socket already listens, so clients that connect during this slow step wait in the queue.
  generate_server_key(0);

  install(SIGALRM, key_regeneration_alarm);
  alarm((unsigned int)options.key_regeneration_time);
  install(SIGHUP, sighup_handler);
  install(SIGTERM, sigterm_handler);
  install(SIGQUIT, sigterm_handler);
  install(SIGCHLD, main_sigchld_handler);

  for (;;) {
    if (received_sighup)
      sighup_restart();
    if (received_sigterm) {
      log_msg("Received signal %d; terminating.", (int)received_sigterm);
      close(listen_sock);
      exit(255);
    }
    if (key_regeneration_due) {
      key_regeneration_due = 0;
      // With a period of 3600 seconds and no connections the key stays as it is. After a
      // connection is forked, the next tick replaces it.
      if (key_used) {
        generate_server_key(1);
        key_used = 0;
      }
    }

    fd_set fdset;
    FD_ZERO(&fdset);
    FD_SET(listen_sock, &fdset);
    // Swaps in the starting mask and waits in one atomic step, then restores the blocking mask. An
    // interruption returns EINTR, and the continue leads back to the flag tests.
    if (pselect(listen_sock + 1, &fdset, NULL, NULL, NULL, &original_mask) < 0) {
      if (errno != EINTR)
        error("select: %.100s", strerror(errno));
      continue;
    }
    if (!FD_ISSET(listen_sock, &fdset))
      continue;
    struct sockaddr_in from;
    socklen_t fromlen = sizeof(from);
    int newsock = accept(listen_sock, (struct sockaddr *)&from, &fromlen);
    if (newsock < 0) {
      if (errno != EINTR)
        error("accept: %.100s", strerror(errno));
      continue;
    }

    if (debug_flag) {
      debug("Server will not fork when running in debugging mode.");
      close(listen_sock);
      sock_in = sock_out = newsock;
      signal(SIGCHLD, SIG_DFL);
      check_tcp_wrappers(newsock);
      break;
    }

    pid_t pid = fork();
    if (pid == 0) {
      close(listen_sock);
      sock_in = sock_out = newsock;
      // The listener's handler waits for any child, so it would take the exit status of processes
      // that this connection starts and waits for itself.
      signal(SIGCHLD, SIG_DFL);
      check_tcp_wrappers(newsock);
      log_init(av0, debug_flag && !inetd_flag, debug_flag || options.fascist_logging,
               options.quiet_mode, (SyslogFacility)options.log_facility);
      break;
    }
    if (pid < 0)
      error("fork: %.100s", strerror(errno));
    else
      debug("Forked child %d.", (int)pid);
    // Set even when fork failed, which costs at most one needless regeneration.
    key_used = 1;
    // fork copies the random state, so if the listener's stayed unchanged, the next child would
    // begin from the same state and draw the same cookie.
    random_acquire_light_environmental_noise(&sensitive_data.random_state);
    // The child holds its own descriptor. Kept open here, the socket would hold the connection up
    // after the child had ended.
    close(newsock);
  }

  // Reached only by a break: in a forked child, or in the listener itself in debug mode, whose
  // process then ends with this connection.
  serve_connection(sock_in, sock_out);
}
