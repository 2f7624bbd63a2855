// The connection to the server and the key exchange: the TCP connection
// (direct, from a privileged port, or through a proxy command), the
// identification lines, the server's keys and the known-hosts check, the
// random pool and the session key that turns encryption on.
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "authfile.h"
#include "buffer.h"
#include "cipher.h"
#include "client.h"
#include "log.h"
#include "packet.h"
#include "ssh.h"
#include "userfile.h"
#include "util.h"
#include "xmalloc.h"

// Brings the client from a host name to an encrypted session and then starts authentication.
// kerwin_connect hands the packet layer either one TCP socket or the two pipes of a proxy command.
// kerwin_login, which needs that connection, swaps identification lines, reads and checks the
// server's keys, sends a random session key encrypted with both and turns encryption on. The
// results go into client_session just before kerwin_authenticate is called. The host key check may
// switch options off, so it has to come before authentication reads them.
ClientSession client_session;

// The line ended in CR: an LF may follow it ahead of the first packet.
static int ident_ended_in_cr = 0;

// Moduli the client will encrypt the session key with.
#define MIN_KEY_BITS 512
// Both limits are themselves allowed; check_server_key_size compares the real length of the
// modulus with them.
#define MAX_KEY_BITS 16384

int kerwin_create_socket(uid_t, int privileged)
{
  // Without a privilege request the socket stays unbound, and the system picks the local port at
  // connect.
  if (!privileged) {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0)
      fatal("socket: %.100s", strerror(errno));
    return sock;
  }
  // Walks down from 1023 to 513, the upper half of the ports that by Unix tradition only root may
  // bind. A taken port leads to the next one; running out of them gives -1, which the caller has
  // to expect.
  for (int port = 1023; port >= 513; port--) {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0)
      fatal("socket: %.100s", strerror(errno));
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = INADDR_ANY;
    sin.sin_port = htons((uint16_t)port);
    if (bind(sock, (struct sockaddr *)&sin, sizeof(sin)) == 0) {
      debug("Allocated local port %d.", port);
      return sock;
    }
    // close may change errno, so the reason bind failed is saved first.
    int err = errno;
    close(sock);
    // Another port would not cure any other error, such as missing permission, so the search ends
    // at once.
    if (err != EADDRINUSE)
      fatal("bind: %.100s", strerror(err));
  }
  debug("No privileged local port is free.");
  return -1;
}

// Host names go into a shell command line: only the characters a host
// name or an address is made of may pass.
static int safe_for_command(const char *text)
{
  // A leading '-' would make the proxy program take the host name for an option.
  if (*text == 0 || *text == '-')
    return 0;
  // This is a list of what may pass, so blanks, quotes, ';', '$' and other characters with a
  // meaning to the shell are refused without being named.
  for (const char *cp = text; *cp; cp++)
    if (!isalnum((unsigned char)*cp) && !strchr(".-_:", *cp))
      return 0;
  return 1;
}

void kerwin_proxy_connect(const char *host, int port, uid_t uid, const char *proxy_command,
                          RandomState *random_state)
{
  Buffer command;
  buffer_init(&command);
  char portstr[16];
  snprintf(portstr, sizeof(portstr), "%d", port);
  // Expands %h, %p and %%; "nc %h %p" for host db and port 22 becomes "nc db 22". The extra step
  // of cp skips the letter after the percent sign. Any other percent sign is copied as it stands.
  for (const char *cp = proxy_command; *cp; cp++) {
    if (cp[0] == '%' && cp[1] == '%') {
      buffer_append(&command, "%", 1);
      cp++;
    } else if (cp[0] == '%' && cp[1] == 'h') {
      if (!safe_for_command(host))
        fatal("Host name '%.100s' cannot be given to the proxy command.", host);
      buffer_append(&command, host, (unsigned int)strlen(host));
      cp++;
    } else if (cp[0] == '%' && cp[1] == 'p') {
      buffer_append(&command, portstr, (unsigned int)strlen(portstr));
      cp++;
    } else {
      buffer_append(&command, cp, 1);
    }
  }
  buffer_append(&command, "", 1);

  // Named from the proxy's side: pin feeds its standard input and pout collects its standard
  // output.
  int pin[2], pout[2];
  if (pipe(pin) < 0 || pipe(pout) < 0)
    fatal("Could not create pipes to communicate with the proxy: %.100s", strerror(errno));
  debug("Executing proxy command: %.500s", buffer_ptr(&command));

  pid_t pid = fork();
  if (pid < 0)
    fatal("fork failed: %.100s", strerror(errno));
  if (pid == 0) {
    // The child inherited the parent's cleanups. They are dropped first, so that a fatal call
    // below does not run them a second time in the child.
    fatal_clear_cleanups();
    userfile_close_pipes();
    // Must precede the exec, so that the user's command runs under the user's uid and not with the
    // rights the client may have.
    if (setuid(uid) < 0)
      fatal("setuid: %.100s", strerror(errno));
    // If the child kept this writing end, the proxy would never see end of file on its input after
    // the client closes its own.
    close(pin[1]);
    if (dup2(pin[0], 0) < 0)
      perror("dup2 stdin");
    close(pin[0]);
    close(pout[0]);
    if (dup2(pout[1], 1) < 0)
      perror("dup2 stdout");
    close(pout[1]);
    execl("/bin/sh", "/bin/sh", "-c", buffer_ptr(&command), (char *)NULL);
    perror("/bin/sh");
    exit(1);
  }
  // The parent gives up the child's ends. With pout[1] still open here, a read would not report
  // end of file when the proxy exits.
  close(pin[0]);
  close(pout[1]);
  buffer_free(&command);
  // The connection has two descriptors here: one to read the proxy's output and one to write to
  // its input.
  packet_set_connection(pout[0], pin[1], random_state);
}

int kerwin_connect(const char *host, int port, int attempts, int anonymous,
                   uid_t original_real_uid, const char *proxy_command, RandomState *random_state)
{
  debug("kerwin_connect: getuid %d geteuid %d anon %d", (int)getuid(), (int)geteuid(), anonymous);

  // The services database gives the port in network byte order, hence ntohs; 22 is the fallback
  // when it has no entry.
  if (port == 0) {
    struct servent *sp = getservbyname("ssh", "tcp");
    port = sp ? ntohs((uint16_t)sp->s_port) : 22;
  }
  if (strcmp(host, "localhost") == 0)
    host = "127.0.0.1";

  // A return of 1 here just says that the command was started. If it cannot reach the server, this
  // shows up later, when reading the identification line meets end of file.
  if (proxy_command != NULL && *proxy_command) {
    kerwin_proxy_connect(host, port, original_real_uid, proxy_command, random_state);
    return 1;
  }

  struct in_addr dotted;
  int is_dotted = inet_pton(AF_INET, host, &dotted) == 1;
  struct in_addr *addrs = NULL;
  int naddrs = 0;
  char *name = NULL;
  // A dotted address needs no name lookup and makes a list of one, so the loop below serves both
  // cases.
  if (is_dotted) {
    addrs = (struct in_addr *)xmalloc(sizeof(*addrs));
    addrs[0] = dotted;
    naddrs = 1;
  } else {
    struct hostent *hp = gethostbyname(host);
    if (hp == NULL)
      fatal("Bad host name: %.100s", host);
    if (hp->h_addrtype != AF_INET || hp->h_addr_list[0] == NULL)
      fatal("Host does not have an IP address: %.100s", host);
    // gethostbyname returns static storage that another lookup may overwrite, so the name and the
    // addresses are copied out.
    name = xstrdup(hp->h_name);
    while (hp->h_addr_list[naddrs])
      naddrs++;
    addrs = (struct in_addr *)xmalloc(sizeof(*addrs) * (size_t)naddrs);
    for (int i = 0; i < naddrs; i++)
      memcpy(&addrs[i], hp->h_addr_list[i], sizeof(addrs[i]));
  }

  int sock = -1;
  // One attempt goes through the whole address list. With 4 attempts and 2 addresses there are up
  // to 8 connects, with a second's pause before the second, third and fourth round. Zero attempts
  // fail straight away.
  for (int attempt = 0; attempt < attempts && sock < 0; attempt++) {
    if (attempt > 0) {
      sleep(1);
      debug("Trying again...");
    }
    for (int i = 0; i < naddrs; i++) {
      char addrtext[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &addrs[i], addrtext, sizeof(addrtext));
      if (is_dotted)
        debug("Connecting to %.100s port %d.", host, port);
      else
        debug("Connecting to %.200s [%.100s] port %d.", name, addrtext, port);
      // A privileged port is requested only if the client has root's effective uid and the caller
      // did not ask for an anonymous one. The socket is made anew for each address, since one
      // whose connect failed cannot portably be used again.
      int s = kerwin_create_socket(original_real_uid, !anonymous && geteuid() == 0);
      if (s < 0)
        continue;
      struct sockaddr_in sin;
      memset(&sin, 0, sizeof(sin));
      sin.sin_family = AF_INET;
      sin.sin_addr = addrs[i];
      sin.sin_port = htons((uint16_t)port);
      if (connect(s, (struct sockaddr *)&sin, sizeof(sin)) == 0) {
        sock = s;
        break;
      }
      debug("connect: %.100s", strerror(errno));
      shutdown(s, SHUT_RDWR);
      close(s);
    }
  }
  xfree(addrs);
  if (name)
    xfree(name);
  // Failure is returned, not fatal, so the caller can choose what to do next. No socket is left
  // open at this point.
  if (sock < 0)
    return 0;

  debug("Connection established.");
  int on = 1;
  // Turns off the delay that gathers small segments, so that single keystrokes go out at once.
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  packet_set_connection(sock, sock, random_state);
  return 1;
}

// Text from the server shown to the user: control characters become '?'.
static void make_printable(char *text)
{
  // Goes through unsigned char so that bytes from 0x80 up are not taken for negative values below
  // 0x20; they stay unchanged.
  for (unsigned char *cp = (unsigned char *)text; *cp; cp++)
    if (*cp < 0x20 || *cp == 0x7f)
      *cp = '?';
}

void kerwin_exchange_identification(void)
{
  int fd = packet_get_connection_in();
  char buf[256];
  unsigned int i;
  ident_ended_in_cr = 0;
  // Reads byte by byte because anything taken beyond the end of the line would belong to the first
  // packet and be lost to the packet layer. The limit leaves room for the NUL stored at i + 1.
  for (i = 0; i < sizeof(buf) - 1; i++) {
    ssize_t n = read(fd, &buf[i], 1);
    if (n < 0 && errno == EINTR) {
      // Cancels the loop's increment so the same position is read again. At i = 0 the unsigned
      // value wraps around, and the increment brings it back to 0.
      i--;
      continue;
    }
    if (n == 0)
      fatal("Connection closed by foreign host.");
    if (n < 0)
      fatal("read: %.100s", strerror(errno));
    if (buf[i] == '\r') {
      // A CR is stored as LF so that the format below has one line ending to deal with. The flag
      // remembers that a real LF may still be on its way.
      buf[i] = '\n';
      buf[i + 1] = 0;
      ident_ended_in_cr = 1;
      break;
    }
    if (buf[i] == '\n') {
      buf[i + 1] = 0;
      break;
    }
  }
  // Ends the text when 255 bytes came without a line end.
  buf[sizeof(buf) - 1] = 0;

  int remote_major, remote_minor;
  char remote_version[256];
  // "SSH-1.5-abc" gives 1, 5 and "abc". The count must be 3, so a line with nothing after the
  // second dash is refused.
  if (sscanf(buf, "SSH-%d.%d-%255[^\n]\n", &remote_major, &remote_minor, remote_version) != 3) {
    buf[strcspn(buf, "\n")] = 0;
    make_printable(buf);
    fatal("Bad remote protocol version identification: '%.100s'", buf);
  }
  make_printable(remote_version);
  debug("Remote protocol version %d.%d, remote software version %.100s", remote_major,
        remote_minor, remote_version);

  int major, minor;
  // Also fills in major and minor, the version this client will announce. That is why the server's
  // line is read before our own is sent. The first two cases rely on fatal not returning.
  switch (check_emulation(remote_major, remote_minor, &major, &minor)) {
  case EMU_MAJOR_TOO_OLD:
    fatal("Major protocol versions incompatible.");
  case EMU_VERSION_1_0:
    fatal("Remote machine has too old SSH software version.");
  default:
    break;
  }

  char own[200];
  snprintf(own, sizeof(own), "SSH-%d.%d-%.100s\n", major, minor, kerwin_release);
  size_t len = strlen(own);
  ssize_t n;
  // Only an interrupted write is repeated. The line is short, so anything but a complete write is
  // taken as failure.
  do
    n = write(packet_get_connection_out(), own, len);
  while (n < 0 && errno == EINTR);
  if (n != (ssize_t)len)
    fatal("write: %.100s", n < 0 ? strerror(errno) : "short write");
}

// A line that ended in CR alone may be followed by an LF that belongs to
// it: the first packet starts with a zero byte, so an LF there is the
// line's and is dropped.
static void drop_lf_after_cr(void)
{
  if (!ident_ended_in_cr)
    return;
  // Cleared before reading, so that at most one byte is examined for each identification line.
  ident_ended_in_cr = 0;
  char c;
  ssize_t n;
  do
    n = read(packet_get_connection_in(), &c, 1);
  while (n < 0 && errno == EINTR);
  // Any other byte is already part of the first packet and is handed to the packet layer, which
  // would otherwise start one byte late.
  if (n == 1 && c != '\n')
    packet_process_incoming(&c, 1);
}

// Reads a key of the public-key message; a size announced apart from the
// modulus is replaced by the modulus's own.
static void read_server_key(RSAPublicKey *key, const char *what)
{
  // The order of the reads is the order in the message: size, exponent, modulus. The numbers
  // initialised here are released by kerwin_login through rsa_clear_public_key.
  key->bits = packet_get_int();
  mpz_init(key->e);
  mpz_init(key->n);
  packet_get_mp_int(key->e);
  packet_get_mp_int(key->n);
  unsigned int actual = (unsigned int)mpz_sizeinbase(key->n, 2);
  // The size checks and the session id use bits, so it has to describe the real modulus. A key
  // announced with 1024 bits whose modulus has 768 goes on as 768.
  if (actual != key->bits) {
    log_msg("Warning: the server announces %u bits for its %s key of %u bits.", key->bits, what,
            actual);
    key->bits = actual;
  }
}

static void check_server_key_size(const RSAPublicKey *key, const char *what)
{
  if (key->bits < MIN_KEY_BITS || key->bits > MAX_KEY_BITS)
    packet_disconnect("The server's %s key has %u bits; %d to %d are needed.", what, key->bits,
                      MIN_KEY_BITS, MAX_KEY_BITS);
}

// A switch (or a count of forwards) that is on is turned off, with a word
// to the user.
static void disable_for_changed_host(int32_t *setting, const char *what)
{
  // Zero means off for a switch and none for a count, so one test fits both. An unset -1 would
  // pass for on, so the defaults must be filled in beforehand.
  if (*setting) {
    error("%s is disabled to avoid attacks by corrupted servers.", what);
    *setting = 0;
  }
}

// Asks the user whether to go on; in batch mode nobody can be asked.
static void confirm_host(const char *host, Options *options)
{
  if (options->batch_mode)
    fatal("No host key is known for %.200s and cannot confirm operation when running in "
          "batch mode.",
          host);
  // No answer is handed back: whenever this call returns, the connection goes on.
  read_confirmation("Are you sure you want to continue connecting (yes/no)? ");
}

// The known-hosts check; returns when the connection may go on.
static void check_host_key(const char *host, RSAPublicKey *host_key, Options *options,
                           uid_t uid)
{
  HostStatus status = check_host_in_hostfile(uid, options->user_hostfile, host, host_key->bits,
                                             host_key->e, host_key->n);
  // The system file is asked only if the user's file does not know the host. An entry of the
  // user's, matching or not, therefore outweighs the system's.
  if (status == HOST_NEW)
    status = check_host_in_hostfile(uid, options->system_hostfile, host, host_key->bits,
                                    host_key->e, host_key->n);
  switch (status) {
  case HOST_OK:
    debug("Host '%.200s' is known and matches the host key.", host);
    break;

  case HOST_NEW:
    if (options->strict_host_key_checking == 1)
      fatal("No host key is known for %.200s and you have requested strict checking.", host);
    error("Host key not found from the list of known hosts.");
    // Mode 1 has already ended above, mode 2 asks first, and mode 0 adds the key without a
    // question.
    if (options->strict_host_key_checking == 2)
      confirm_host(host, options);
    // The key goes to the user's file alone. Failing to store it is reported but does not stop the
    // connection; the host will simply be new again next time.
    if (add_host_to_hostfile(uid, options->user_hostfile, host, host_key->bits, host_key->e,
                             host_key->n))
      log_msg("Host '%.200s' added to the list of known hosts.", host);
    else
      log_msg("Failed to add the host to the list of known hosts (%.500s).",
              options->user_hostfile);
    break;

  case HOST_CHANGED:
    error("@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@");
    error("@       WARNING: HOST IDENTIFICATION HAS CHANGED!         @");
    error("@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@");
    error("IT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!");
    error("Someone could be eavesdropping on you right now (man-in-the-middle attack)!");
    error("It is also possible that the host key has just been changed.");
    error("Please contact your system administrator.");
    error("Add correct host key in %.200s to get rid of this message.", options->user_hostfile);
    if (options->strict_host_key_checking == 1)
      fatal("Host key for %.200s has changed and you have requested strict checking.", host);
    // Nothing that a server impersonating this one could misuse goes to it.
    disable_for_changed_host(&options->forward_agent, "Agent forwarding");
    disable_for_changed_host(&options->forward_x11, "X11 forwarding");
    disable_for_changed_host(&options->num_local_forwards, "Local port forwarding");
    disable_for_changed_host(&options->num_remote_forwards, "Remote port forwarding");
    disable_for_changed_host(&options->password_authentication, "Password authentication");
    disable_for_changed_host(&options->tis_authentication, "TIS authentication");
    disable_for_changed_host(&options->kerberos_tgt_passing, "Kerberos ticket passing");
    disable_for_changed_host(&options->yex_token_passing, "YEX token passing");
    // Mode 0 continues without asking, but with the settings above turned off. The new key is not
    // stored, so the warning returns on the next connection.
    if (options->strict_host_key_checking == 2)
      confirm_host(host, options);
    break;
  }
}

// Seeds the pool from the user's seed file (and a little of the system's)
// and writes a fresh seed file.
static void init_random(RandomState *random_state, struct passwd *pw, uid_t uid)
{
  char seedfile[1024];
  // The precisions bound the path to 701 characters, well within the buffer. kerwin_login builds
  // the same path again for saving, so the two must stay alike.
  snprintf(seedfile, sizeof(seedfile), "%.500s/%.200s", pw->pw_dir, ".kerwin/random_seed");
  struct stat st;
  if (userfile_stat(uid, seedfile, &st) < 0)
    log_msg("Creating random seed file ~/%.200s.  This may take a while.", ".kerwin/random_seed");
  else
    debug("Initializing random; seed file %.900s", seedfile);
  random_initialize(random_state, uid, seedfile);

  int fd = open("/etc/kerwin_random_seed", O_RDONLY);
  // The system's seed is an extra: if it cannot be opened, the user's pool is used alone. A short
  // read is fine, as just the n bytes received are added.
  if (fd >= 0) {
    unsigned char noise[16];
    ssize_t n = read(fd, noise, sizeof(noise));
    close(fd);
    if (n > 0)
      random_add_noise(random_state, noise, (unsigned int)n);
    wipe(noise, sizeof(noise));
    random_stir(random_state);
  }
}

void kerwin_login(RandomState *random_state, int host_key_loaded, RSAPrivateKey *own_host_key,
                  const char *orighost, Options *options, uid_t original_real_uid)
{
  // This copy outlives the function, because client_session.host points to it at the end; it must
  // not be freed here.
  char *host = xstrdup(orighost);
  for (char *cp = host; *cp; cp++)
    *cp = (char)tolower((unsigned char)*cp);
  // The same replacement as in kerwin_connect, so that the known-hosts lookup uses the address
  // really connected to.
  if (strcmp(host, "localhost") == 0) {
    xfree(host);
    host = xstrdup("127.0.0.1");
  }

  // The identification has to be finished before the descriptors become non-blocking: its read
  // loop treats every error but an interruption as fatal, including "no data yet".
  kerwin_exchange_identification();
  packet_set_nonblocking();
  drop_lf_after_cr();

  struct passwd *pw = getpwuid(original_real_uid);
  if (pw == NULL)
    fatal("User id %d not found from user database.", (int)original_real_uid);
  const char *server_user = options->user ? options->user : pw->pw_name;

  debug("Waiting for server public key.");
  packet_read_expect(SSH_SMSG_PUBLIC_KEY);
  // The cookie is used twice: it goes into the session id and is sent back unchanged with the
  // session key.
  unsigned char cookie[8];
  for (int i = 0; i < 8; i++)
    cookie[i] = (unsigned char)packet_get_char();
  RSAPublicKey server_key, host_key;
  read_server_key(&server_key, "server");
  read_server_key(&host_key, "host");
  packet_set_protocol_flags(packet_get_int());
  uint32_t supported_ciphers = packet_get_int();
  uint32_t supported_authentications = packet_get_int();
  debug("Received server public key (%d bits) and host key (%d bits).", server_key.bits,
        host_key.bits);
  // Comes after the sizes were corrected and before either key encrypts anything.
  check_server_key_size(&server_key, "server");
  check_server_key_size(&host_key, "host");

  unsigned char session_id[16];
  // The server can compute the same value from its cookie and keys, so the id is never sent.
  compute_session_id(session_id, cookie, host_key.bits, host_key.n, server_key.bits,
                     server_key.n);

  // Stands ahead of the session key, so nothing secret is made or sent for a host that is refused.
  check_host_key(host, &host_key, options, original_real_uid);

  init_random(random_state, pw, original_real_uid);
  unsigned char session_key[32];
  for (int i = 0; i < 32; i++)
    session_key[i] = (unsigned char)random_get_byte(random_state);
  char seedfile[1024];
  snprintf(seedfile, sizeof(seedfile), "%.500s/%.200s", pw->pw_dir, ".kerwin/random_seed");
  // Saved after the key was drawn, so the file holds the later state of the pool and not the one
  // the key came from.
  random_save(random_state, original_real_uid, seedfile);

  // The session key, its first half mixed with the session id, encrypted
  // with the smaller key first.
  unsigned char keybytes[32];
  // The mixing is done in a copy, because encryption is later set up with the plain session_key.
  // Bytes 16 to 31 stay as they are. The server takes the id out again with its own computation,
  // which fails to match if the keys it holds are different.
  memcpy(keybytes, session_key, 32);
  for (int i = 0; i < 16; i++)
    keybytes[i] ^= session_id[i];
  mpz_t key;
  mpz_init(key);
  mp_unlinearize_msb_first(key, keybytes, 32);
  wipe(keybytes, sizeof(keybytes));
  RSAPublicKey *first = &host_key, *second = &server_key;
  if (mpz_cmp(server_key.n, host_key.n) < 0) {
    first = &server_key;
    second = &host_key;
  }
  // The first result can be as large as the first modulus and must fit, with padding, under the
  // second. With 768 and 1024 bits, 1024 is not below 896 and passes; with 1024 and 1100, 1100 is
  // below 1152 and the client disconnects.
  if (second->bits < first->bits + 128)
    packet_disconnect("The server key (%u bits) and the host key (%u bits) differ by fewer than "
                      "128 bits.",
                      server_key.bits, host_key.bits);
  // Each call replaces key with its encrypted form, so the second wraps the output of the first.
  // Both private keys are needed to undo it.
  rsa_public_encrypt(key, key, first, random_state);
  rsa_public_encrypt(key, key, second, random_state);

  int cipher = options->cipher;
  if (cipher == -1) {
    // Bit n of a mask stands for cipher number n. IDEA is taken if both sides have it, otherwise
    // 3DES, which still has to pass the test against the server's mask below.
    if (cipher_mask() & supported_ciphers & (1u << SSH_CIPHER_IDEA)) {
      cipher = SSH_CIPHER_IDEA;
    } else {
      debug("IDEA not supported, using %.100s instead.", cipher_name(SSH_CIPHER_3DES));
      cipher = SSH_CIPHER_3DES;
    }
  }
  // The range comes first because shifting a 32-bit value by a negative amount or by more than 31
  // is undefined.
  if (cipher < 0 || cipher > 31 || !(supported_ciphers & (1u << cipher)))
    fatal("Selected cipher type %.100s not supported by server.", cipher_name(cipher));
  debug("Encryption type: %.100s", cipher_name(cipher));

  // The order of the fields is fixed by the protocol. This message still travels without the new
  // encryption, so it is written out before the key is set.
  packet_start(SSH_CMSG_SESSION_KEY);
  packet_put_char(cipher);
  for (int i = 0; i < 8; i++)
    packet_put_char(cookie[i]);
  packet_put_mp_int(key);
  packet_put_int(SSH_PROTOFLAG_SCREEN_NUMBER | SSH_PROTOFLAG_HOST_IN_FWD_OPEN);
  packet_send();
  packet_write_wait();
  mpz_clear(key);
  rsa_clear_public_key(&server_key);
  rsa_clear_public_key(&host_key);
  debug("Sent encrypted session key.");

  packet_set_encryption_key(session_key, 32, cipher, 1);
  wipe(session_key, sizeof(session_key));
  // This reply arrives encrypted. Reading it correctly shows that the server recovered the session
  // key and so holds both private keys.
  packet_read_expect(SSH_SMSG_SUCCESS);
  debug("Received encrypted confirmation.");

  // Filled in before kerwin_authenticate, since the authentication methods take the session id,
  // the server's mask and the names from here.
  memcpy(client_session.session_id, session_id, sizeof(session_id));
  wipe(session_id, sizeof(session_id));
  client_session.supported_authentications = supported_authentications;
  client_session.cipher = cipher;
  client_session.server_user = server_user;
  client_session.local_user = pw->pw_name;
  client_session.host = host;

  kerwin_authenticate(random_state, host_key_loaded, own_host_key, pw, options,
                      original_real_uid);
}

// KERWIN_RELEASE has to be defined by the build as a string. At most 100 characters of it appear
// in the identification line.
const char *kerwin_release = KERWIN_RELEASE;
