/*
 * Talks to an authentication agent over a Unix-domain socket whose path comes from the
 * environment. Opening a connection first checks the directories that lead to the socket, then
 * connects and wraps the descriptor in an object with two buffers. A request is built in packet as
 * a type byte and a body, sent behind a 32-bit length, and answered by a reply framed the same
 * way. A request that cannot be sent returns 0, while a reply of an unexpected type ends the
 * program through fatal. Identities are listed by one first call and then by next calls that eat
 * the same stored reply.
 */
#include "authfd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "log.h"
#include "xmalloc.h"

// Loops because write may take only part of the data: of 100 bytes it might take 60, and the next
// pass sends the other 40. Returns 1 once everything is written, at once when len is 0, and 0 on
// failure.
static int write_all(int fd, const char *data, unsigned int len)
{
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    // A signal arrived before any byte moved, so the same bytes are tried again.
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return 0;
    data += n;
    len -= (unsigned int)n;
  }
  return 1;
}

// Reads exactly len bytes, at most 8192 at a time; 0 on end or error.
static int read_all(int fd, char *data, unsigned int len)
{
  while (len > 0) {
    ssize_t n = read(fd, data, len < 8192 ? len : 8192);
    if (n < 0 && errno == EINTR)
      continue;
    // End of stream reads as 0 bytes and counts as a failure, because the caller needs the exact
    // length.
    if (n <= 0)
      return 0;
    data += n;
    len -= (unsigned int)n;
  }
  return 1;
}

// Sends the message in auth->packet (type and body) with its length.
static int agent_send(AuthenticationConnection *auth)
{
  char len[4];
  // The length covers the type byte and the body but not itself: a request of a lone type byte
  // goes out as 00 00 00 01 and then that byte.
  put_u32(len, buffer_len(&auth->packet));
  return write_all(auth->fd, len, 4) &&
         write_all(auth->fd, buffer_ptr(&auth->packet), buffer_len(&auth->packet));
}

// An inode number is unique only within its device, so both must match.
static int same_file(const struct stat *a, const struct stat *b)
{
  return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

// The body of finding the agent; *tmpdir and *linked tell what step 5 made.
static int agent_socket_connect(const char *authsocket, std::string *tmpdir, int *linked)
{
  const char *slash = strrchr(authsocket, '/');
  std::string dir = slash ? std::string(authsocket, (size_t)(slash - authsocket)) : "";
  std::string name = slash ? std::string(slash + 1) : std::string(authsocket);
  size_t parent_slash = dir.rfind('/');
  // The socket's directory must itself have a parent below the root. "/tmp/d/sock" gives dir
  // "/tmp/d" and parent "/tmp" and passes; "/tmp/sock" gives dir "/tmp", whose only slash is at 0,
  // and is refused.
  if (parent_slash == std::string::npos || parent_slash == 0) {
    error("Invalid %.200s `%.100s', it should contain at least one /.",
          KERWIN_AUTHSOCKET_ENV_NAME, dir.c_str());
    return -1;
  }
  std::string parent = dir.substr(0, parent_slash);

  struct stat parent_st, dir_st, dot_st, sock_st;
  if (stat(parent.c_str(), &parent_st) < 0) {
    error("Parent directory stat failed `%.100s'", parent.c_str());
    return -1;
  }
  // lstat does not follow a symlink, so a linked directory shows the link's own inode and fails
  // the comparison with "." below.
  if (lstat(dir.c_str(), &dir_st) < 0) {
    error("Cannot stat authentication socket directory %.100s", dir.c_str());
    return -1;
  }
  // From here on the process stands in the directory, and the socket can be named relative to it
  // whatever happens to the path.
  if (chdir(dir.c_str()) < 0) {
    error("Wrong directory after chdir");
    return -1;
  }
  if (stat(".", &dot_st) < 0) {
    perror("stat . failed");
    return -1;
  }
  // Proves that the directory entered is the one lstat described, so the owner and mode checks on
  // dir_st apply to it.
  if (!same_file(&dot_st, &dir_st)) {
    error("Wrong directory after chdir");
    return -1;
  }
  // A real user of root may use a directory that belongs to someone else; other users must own it.
  if (original_real_uid != 0 && dir_st.st_uid != original_real_uid) {
    error("Invalid owner of authentication socket directory %.100s", dir.c_str());
    return -1;
  }
  // Any group or other permission bit is refused: 0700 passes, while 0750 leaves 050 and fails.
  if ((dir_st.st_mode & 077) != 0) {
    error("Invalid modes for authentication socket directory %.100s", dir.c_str());
    return -1;
  }
  if (lstat(name.c_str(), &sock_st) < 0) {
    error("Cannot find authentication socket %.100s/%.100s", dir.c_str(), name.c_str());
    return -1;
  }
  // A symlink is accepted only while the effective and real users are the same, since the kernel
  // then applies that user's own rights.
  if (S_ISLNK(sock_st.st_mode) && geteuid() != original_real_uid) {
    error("Authentication socket `%.100s' is symlink", authsocket);
    return -1;
  }

  // The effective user differs from the real one, as in a set-uid program, so the connect needs
  // the extra steps below.
  if (geteuid() != original_real_uid) {
    // Connect through a link in a directory of our own, so that the user
    // cannot swap the socket between the checks and the connect.
    *tmpdir = dir + "-" + std::to_string((int)getpid());
    // mkdir fails if the name exists, so success means a new directory. Clearing tmpdir on failure
    // keeps the caller from removing a directory that was not made here. For dir "/tmp/d" and
    // process 42 the name is "/tmp/d-42", next to the original.
    if (mkdir(tmpdir->c_str(), 0700) < 0) {
      error("Cannot make temporary authentication socket directory %.100s", tmpdir->c_str());
      tmpdir->clear();
      return -1;
    }
    struct stat tmp_st, up_st, link_st;
    if (lstat(tmpdir->c_str(), &tmp_st) < 0) {
      error("Cannot stat newly created temporary authentication socket directory %.100s",
            tmpdir->c_str());
      return -1;
    }
    if (chdir(tmpdir->c_str()) < 0 || stat(".", &dot_st) < 0) {
      error("Cannot stat . in newly created temporary authentication socket directory %.100s",
            tmpdir->c_str());
      return -1;
    }
    // Confirms that the working directory is the one just made, before ".." is trusted to mean its
    // parent.
    if (!same_file(&dot_st, &tmp_st)) {
      error("Wrong directory after chdir");
      return -1;
    }
    if (stat("..", &up_st) < 0) {
      error("Cannot stat .. in newly created temporary authentication socket directory %.100s",
            tmpdir->c_str());
      return -1;
    }
    // The sticky bit on the parent stops other users from renaming or removing the new directory.
    if (!(up_st.st_mode & S_ISVTX)) {
      error("Agent parent directory is not sticky, mode is %o it should be 041777",
            (unsigned int)up_st.st_mode);
      return -1;
    }
    // The new directory must share its parent with the socket directory checked above.
    if (!same_file(&up_st, &parent_st)) {
      error("Wrong parent directory after chdir to temp directory");
      return -1;
    }
    // A hard link names the same inode, so a later change to the original path no longer affects
    // what is connected to.
    if (link(authsocket, name.c_str()) < 0) {
      error("Hard link to auth socket failed");
      return -1;
    }
    *linked = 1;
    if (stat(name.c_str(), &link_st) < 0) {
      error("Stat to hard link of authentication socket failed");
      return -1;
    }
    // The path was resolved again by link, so the result is compared with the socket examined
    // earlier.
    if (!same_file(&link_st, &sock_st)) {
      error("Hard link and orignal socket are not same");
      return -1;
    }
  }

  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  if (sock < 0) {
    error("Socket failed");
    return -1;
  }
  struct sockaddr_un sunaddr;
  memset(&sunaddr, 0, sizeof(sunaddr));
  sunaddr.sun_family = AF_UNIX;
  // Only the last path component goes into sun_path, as the working directory is already the right
  // one. The size test leaves room for the NUL that memset put there, and it runs before the copy.
  if (name.size() >= sizeof(sunaddr.sun_path) ||
      (memcpy(sunaddr.sun_path, name.c_str(), name.size()),
       connect(sock, (struct sockaddr *)&sunaddr, sizeof(sunaddr)) < 0)) {
    close(sock);
    return -1;
  }
  // The socket must block, because read_all and write_all treat EAGAIN as a failure.
  int flags = fcntl(sock, F_GETFL);
  if (flags >= 0)
    fcntl(sock, F_SETFL, flags & ~O_NONBLOCK);
  return sock;
}

// Returns a connected socket, or -1 when the variable is unset or a check or the connect fails. It
// also clears up what agent_socket_connect made, on success and failure alike; an open connection
// does not need the link any more.
int kerwin_get_authentication_fd(void)
{
  const char *authsocket = getenv(KERWIN_AUTHSOCKET_ENV_NAME);
  if (authsocket == NULL)
    return -1;

  // The checks move through directories; the caller's working directory
  // is given back afterwards, so that its relative paths keep their sense.
  int cwd = open(".", O_RDONLY | O_DIRECTORY);
  std::string tmpdir;
  int linked = 0;
  int sock = agent_socket_connect(authsocket, &tmpdir, &linked);
  if (!tmpdir.empty()) {
    // The link has to go first, since rmdir removes only an empty directory.
    if (linked) {
      const char *slash = strrchr(authsocket, '/');
      unlink((tmpdir + "/" + (slash ? slash + 1 : authsocket)).c_str());
    }
    // Leaves the temporary directory before it is removed, so that the process does not stand in a
    // deleted one if the old directory cannot be restored.
    if (chdir("/") < 0)
      error("chdir /: %.100s", strerror(errno));
    rmdir(tmpdir.c_str());
  }
  if (cwd >= 0) {
    if (fchdir(cwd) < 0)
      error("fchdir: %.100s", strerror(errno));
    close(cwd);
  }
  return sock;
}

int kerwin_get_authentication_connection_fd(void)
{
  int fd = kerwin_get_authentication_fd();
  if (fd < 0)
    debug("No agent.");
  else
    debug("Connection to authentication agent opened.");
  return fd;
}

// Returns NULL without an agent; otherwise the caller owns the object and ends it with
// kerwin_close_authentication_connection.
AuthenticationConnection *kerwin_get_authentication_connection(void)
{
  int fd = kerwin_get_authentication_connection_fd();
  if (fd < 0)
    return NULL;
  AuthenticationConnection *auth =
      (AuthenticationConnection *)xmalloc(sizeof(AuthenticationConnection));
  auth->fd = fd;
  buffer_init(&auth->packet);
  buffer_init(&auth->identities);
  auth->num_identities = 0;
  return auth;
}

void kerwin_close_authentication_connection(AuthenticationConnection *auth)
{
  // shutdown ends the stream even if another descriptor still refers to the same socket, which
  // close alone would not do.
  shutdown(auth->fd, SHUT_RDWR);
  close(auth->fd);
  buffer_free(&auth->packet);
  buffer_free(&auth->identities);
  xfree_wipe(auth, sizeof(*auth));
}

// Asks for the whole list, keeps it in identities and hands out the first entry through
// kerwin_get_next_identity. A result of 0 can mean an empty list or a socket error. e and n must
// be initialised by the caller.
int kerwin_get_first_identity(AuthenticationConnection *auth, unsigned int *bitsp, mpz_t e,
                              mpz_t n, char **comment)
{
  buffer_clear(&auth->packet);
  buffer_put_char(&auth->packet, AGENT_REQUEST_IDENTITIES);
  if (!agent_send(auth)) {
    error("write auth->fd: %.100s", strerror(errno));
    return 0;
  }
  char lenbuf[4];
  if (!read_all(auth->fd, lenbuf, 4)) {
    error("read auth->fd: %.100s", strerror(errno));
    return 0;
  }
  uint32_t len = get_u32(lenbuf);
  // The length is checked before any space is reserved for it.
  if (len == 0 || len > AGENT_MAX_REPLY)
    fatal("Authentication reply message too long: %d\n", (int)len);
  // Any entries left from an earlier listing are dropped here.
  buffer_clear(&auth->identities);
  char *cp;
  buffer_append_space(&auth->identities, &cp, len);
  if (!read_all(auth->fd, cp, len))
    fatal("Incomplete authentication reply.");
  int type = buffer_get_char(&auth->identities);
  if (type != AGENT_IDENTITIES_ANSWER)
    fatal("Bad authentication reply message type: %d", type);
  uint32_t count = buffer_get_int(&auth->identities);
  // Compared while still unsigned, so a huge count cannot turn negative in the cast below.
  if (count > AGENT_MAX_IDENTITIES)
    fatal("Too many identities in authentication reply: %d\n", (int)count);
  auth->num_identities = (int32_t)count;
  return kerwin_get_next_identity(auth, bitsp, e, n, comment);
}

// Decodes one entry in wire order: bits, e, n, comment. Since the list has its own buffer, other
// requests may run between calls without losing the place.
int kerwin_get_next_identity(AuthenticationConnection *auth, unsigned int *bitsp, mpz_t e,
                             mpz_t n, char **comment)
{
  if (auth->num_identities <= 0)
    return 0;
  *bitsp = buffer_get_int(&auth->identities);
  buffer_get_mp_int(&auth->identities, e);
  buffer_get_mp_int(&auth->identities, n);
  // The string is a new allocation; it passes to the caller, or is freed when no comment is
  // wanted.
  char *c = buffer_get_string(&auth->identities, NULL);
  if (comment)
    *comment = c;
  else
    xfree(c);
  auth->num_identities--;
  return 1;
}

// Sends auth->packet and reads the reply into it; the reply's type, or -1
// after a socket error.  too_long is the fatal text for an oversized reply.
static int agent_exchange(AuthenticationConnection *auth, const char *too_long)
{
  if (!agent_send(auth)) {
    error("Error writing to authentication socket.");
    return -1;
  }
  char lenbuf[4];
  if (!read_all(auth->fd, lenbuf, 4)) {
    error("Error reading response length from authentication socket.");
    return -1;
  }
  uint32_t len = get_u32(lenbuf);
  // A reply of exactly AGENT_MAX_REPLY bytes still passes. An empty one passes too, but then ends
  // in fatal when the type byte is fetched.
  if (len > AGENT_MAX_REPLY)
    fatal(too_long, (int)len);
  buffer_clear(&auth->packet);
  char *cp;
  buffer_append_space(&auth->packet, &cp, len);
  if (!read_all(auth->fd, cp, len)) {
    error("Error reading response from authentication socket.");
    return -1;
  }
  // The type byte is taken off, so the caller finds the body at the front of packet. It is 0 to
  // 255 and cannot be confused with -1.
  return buffer_get_char(&auth->packet);
}

// Has the agent answer an RSA challenge and copies its 16 bytes to response. Returns 0 with
// response untouched when the socket fails or the agent refuses.
int kerwin_decrypt_challenge(AuthenticationConnection *auth, unsigned int bits, const mpz_t e,
                             const mpz_t n, const mpz_t challenge,
                             const unsigned char session_id[16], unsigned int response_type,
                             unsigned char response[16])
{
  if (response_type == 0)
    fatal("Compatibility with ssh protocol version 1.0 no longer supported.");
  buffer_clear(&auth->packet);
  buffer_put_char(&auth->packet, AGENT_RSA_CHALLENGE);
  buffer_put_int(&auth->packet, bits);
  buffer_put_mp_int(&auth->packet, e);
  buffer_put_mp_int(&auth->packet, n);
  buffer_put_mp_int(&auth->packet, challenge);
  // The session id goes out as 16 raw bytes with no length in front.
  buffer_append(&auth->packet, (const char *)session_id, 16);
  buffer_put_int(&auth->packet, response_type);
  int type = agent_exchange(auth, "Authentication response too long: %d");
  if (type < 0)
    return 0;
  if (type == AGENT_FAILURE) {
    log_msg("Agent admitted failure to authenticate using the key.");
    return 0;
  }
  if (type != AGENT_RSA_RESPONSE)
    fatal("Bad authentication response: %d", type);
  // A shorter body is fatal in buffer_get; bytes after the 16th are ignored.
  buffer_get(&auth->packet, (char *)response, 16);
  return 1;
}

// Success or failure of an add or remove request in auth->packet.
static int agent_simple_request(AuthenticationConnection *auth, const char *too_long,
                                const char *bad_response)
{
  int type = agent_exchange(auth, too_long);
  if (type < 0)
    return 0;
  if (type == AGENT_SUCCESS)
    return 1;
  if (type == AGENT_FAILURE)
    return 0;
  // Control must not come back from fatal, as there is no value to return here. bad_response needs
  // one %d for the type.
  fatal(bad_response, type);
}

int kerwin_add_identity(AuthenticationConnection *auth, RSAPrivateKey *key, const char *comment)
{
  buffer_clear(&auth->packet);
  buffer_put_char(&auth->packet, AGENT_ADD_IDENTITY);
  buffer_put_int(&auth->packet, key->bits);
  // Here n comes before e, while the removal and challenge requests send e first; the agent reads
  // by position, so the order must stay.
  buffer_put_mp_int(&auth->packet, key->n);
  buffer_put_mp_int(&auth->packet, key->e);
  buffer_put_mp_int(&auth->packet, key->d);
  buffer_put_mp_int(&auth->packet, key->u);
  buffer_put_mp_int(&auth->packet, key->p);
  buffer_put_mp_int(&auth->packet, key->q);
  buffer_put_string(&auth->packet, comment, (unsigned int)strlen(comment));
  return agent_simple_request(auth, "Add identity response too long: %d",
                              "Bad response to add identity from authentication agent: %d");
}

// The public numbers alone tell the agent which key to drop.
int kerwin_remove_identity(AuthenticationConnection *auth, RSAPublicKey *key)
{
  buffer_clear(&auth->packet);
  buffer_put_char(&auth->packet, AGENT_REMOVE_IDENTITY);
  buffer_put_int(&auth->packet, key->bits);
  buffer_put_mp_int(&auth->packet, key->e);
  buffer_put_mp_int(&auth->packet, key->n);
  return agent_simple_request(auth, "Remove identity response too long: %d",
                              "Bad response to remove identity from authentication agent: %d");
}

// The request is the type byte with no body.
int kerwin_remove_all_identities(AuthenticationConnection *auth)
{
  buffer_clear(&auth->packet);
  buffer_put_char(&auth->packet, AGENT_REMOVE_ALL_IDENTITIES);
  return agent_simple_request(auth, "Remove identity response too long: %d",
                              "Bad response to remove identity from authentication agent: %d");
}
