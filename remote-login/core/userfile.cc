/*
 * Performs file operations either directly or through a forked helper that has switched to the
 * user's uid. userfile_init creates two pipes and forks; the parent returns and the helper stays
 * in userfile_child_server, answering one request at a time. A remote call builds its request in
 * the shared buffer `packet`, sends it, and reads the reply into the same buffer, so requests
 * cannot overlap. UserFile hides which side owns the descriptor and adds a small read-ahead.
 * Closing the pipes is the signal that ends the helper.
 */
#include "userfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "buffer.h"
#include "log.h"
#include "util.h"
#include "xmalloc.h"

extern char **environ;

unsigned long userfile_messages_sent;

static int userfile_initialized = 0;
static uid_t userfile_uid = (uid_t)-1;
static pid_t userfile_child_pid = -1;
// All four pipe ends are kept by name so that do_popen can close whichever are open in a new
// command; -1 marks an end this process does not hold.
static int userfile_tochild = -1, userfile_fromchild = -1;
static int userfile_toparent = -1, userfile_fromparent = -1;
// The two ends this process really uses. They are set differently in parent and helper, which lets
// both share the same send and read code.
static int userfile_input = -1, userfile_output = -1;
static int userfile_is_helper = 0;
// Holds the outgoing and the incoming message in turn. Everything needed from a received message
// must be taken out before packet_start clears it.
static Buffer packet;
static int packet_made = 0;

// Children of userfile_popen, so that closing one waits for that one.
#define MAX_POPEN 64
static struct {
  int fd;
  pid_t pid;
} popen_children[MAX_POPEN];
static int popen_children_count = 0;

static void popen_remember(int fd, pid_t pid)
{
  // With the table full the pair is not recorded, and do_pclose then waits for whichever child
  // ends first.
  if (popen_children_count < MAX_POPEN) {
    popen_children[popen_children_count].fd = fd;
    popen_children[popen_children_count].pid = pid;
    popen_children_count++;
  }
}

static pid_t popen_forget(int fd)
{
  for (int i = 0; i < popen_children_count; i++) {
    if (popen_children[i].fd == fd) {
      pid_t pid = popen_children[i].pid;
      // The last entry fills the gap, so order is not kept: removing slot 0 of three moves slot 2
      // there. The entry has to go, because the system will reuse the descriptor number for
      // something else.
      popen_children[i] = popen_children[--popen_children_count];
      return pid;
    }
  }
  return -1;
}

// Begins a new message by discarding the old one; the type byte comes first, where the receiver
// takes it off before the body.
static void packet_start(int type)
{
  if (!packet_made) {
    buffer_init(&packet);
    packet_made = 1;
  }
  buffer_clear(&packet);
  buffer_put_char(&packet, type);
}

// Writes the length and then the message, continuing after short writes and interruptions. The
// length leaves out its own four bytes: a 100-byte packet puts 104 bytes on the pipe. Only the
// parent's messages are counted.
static void userfile_packet_send(void)
{
  unsigned char header[4];
  put_u32(header, buffer_len(&packet));
  const unsigned char *parts[2] = {header, (unsigned char *)buffer_ptr(&packet)};
  unsigned int lens[2] = {4, buffer_len(&packet)};
  for (int p = 0; p < 2; p++) {
    unsigned int done = 0;
    while (done < lens[p]) {
      ssize_t n = write(userfile_output, parts[p] + done, lens[p] - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        fatal("userfile_packet_send: child has died: %.100s",
              n < 0 ? strerror(errno) : "write returned 0");
      done += (unsigned int)n;
    }
  }
  if (!userfile_is_helper)
    userfile_messages_sent++;
}

// End of file or an error on the pipe.  The helper ends quietly: that is
// how it learns that its parent is done.  The parent must not: a helper
// that died (the user can kill it) is a failure, not a normal end.
[[noreturn]] static void userfile_pipe_lost(ssize_t n)
{
  if (userfile_is_helper)
    _exit(0);
  fatal("userfile_read_raw: child has died: %.100s",
        n < 0 ? strerror(errno) : "end of file");
}

// Reads exactly one message into `packet`, leaving the type byte at its front. The length is
// checked against USERFILE_MAX_PACKET before any of the body is stored.
static void userfile_read_raw(void)
{
  unsigned char header[4];
  unsigned int got = 0;
  while (got < 4) {
    ssize_t n = read(userfile_input, header + got, 4 - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      userfile_pipe_lost(n);
    got += (unsigned int)n;
  }
  uint32_t len = get_u32(header);
  if (len > USERFILE_MAX_PACKET)
    fatal("userfile_read_raw: received packet too long.");

  if (!packet_made) {
    buffer_init(&packet);
    packet_made = 1;
  }
  buffer_clear(&packet);
  char chunk[512];
  while (len > 0) {
    // Never asks for more than the rest of this message, so the next header stays in the pipe. A
    // body of 1200 bytes takes reads of at most 512, 512 and 176.
    size_t want = len < sizeof(chunk) ? len : sizeof(chunk);
    ssize_t n = read(userfile_input, chunk, want);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      userfile_pipe_lost(n);
    buffer_append(&packet, chunk, (unsigned int)n);
    len -= (uint32_t)n;
  }
  // The chunk may have held file contents, so it does not stay behind on the stack.
  wipe(chunk, sizeof(chunk));
}

// Each request has one reply, in order. Another type means the two sides are out of step, and
// since later replies could not be matched either, this is fatal.
static void userfile_read_packet(int expected_type)
{
  userfile_read_raw();
  int type = buffer_get_char(&packet);
  if (type != expected_type)
    fatal("userfile_read_packet: unexpected packet type: got %d, expected %d",
          type, expected_type);
}

// Narrows the system's stat to the fixed record. The memset also clears the padding fields, which
// are sent along with the rest.
static void stat_to_record(const struct stat *st, UserFileStatRecord *rec)
{
  memset(rec, 0, sizeof(*rec));
  rec->dev = (uint64_t)st->st_dev;
  rec->ino = (uint32_t)st->st_ino;
  rec->mode = (uint32_t)st->st_mode;
  rec->nlink = (uint32_t)st->st_nlink;
  rec->uid = (uint32_t)st->st_uid;
  rec->gid = (uint32_t)st->st_gid;
  rec->rdev = (uint64_t)st->st_rdev;
  // The record has 32 bits for the size: larger files read as the
  // largest size it can hold rather than as a small one.
  rec->size = st->st_size > 0xffffffffLL ? 0xffffffffu : (uint32_t)st->st_size;
  rec->blksize = (uint32_t)st->st_blksize;
  rec->blocks = (uint32_t)st->st_blocks;
  rec->atime = (uint32_t)st->st_atime;
  rec->mtime = (uint32_t)st->st_mtime;
  rec->ctime = (uint32_t)st->st_ctime;
}

// Inverse of stat_to_record. Values narrowed there stay narrowed, so a size of 0xffffffff can mean
// that size or anything larger.
static void record_to_stat(const UserFileStatRecord *rec, struct stat *st)
{
  memset(st, 0, sizeof(*st));
  st->st_dev = (dev_t)rec->dev;
  st->st_ino = rec->ino;
  st->st_mode = rec->mode;
  st->st_nlink = rec->nlink;
  st->st_uid = rec->uid;
  st->st_gid = rec->gid;
  st->st_rdev = (dev_t)rec->rdev;
  st->st_size = rec->size;
  st->st_blksize = rec->blksize;
  st->st_blocks = rec->blocks;
  st->st_atime = rec->atime;
  st->st_mtime = rec->mtime;
  st->st_ctime = rec->ctime;
}

// Only variables with these prefixes reach a command. The "=" is part of the match, so HOME passes
// but HOMEDIR does not.
static const char *const popen_env_prefixes[] = {
  "HOME=", "USER=", "PATH=", "LOGNAME=", "TZ=", "MAIL=", "SHELL=", "TERM=",
  "DISPLAY=", "PRINTER=", "XAUTHORITY=", "TERMCAP=", NULL
};

// Starts a shell command with one end of a pipe as its stdout (type "r") or its stdin (any other
// type) and returns the other end. It runs in the calling process for local use and in the helper
// for remote use, so the command gets the uid of whichever process forks it.
static int do_popen(const char *command, const char *type)
{
  int fds[2];
  if (pipe(fds) < 0)
    fatal("pipe: %.100s", strerror(errno));
  int reading = strcmp(type, "r") == 0;
  pid_t pid = fork();
  if (pid < 0)
    fatal("fork: %.100s", strerror(errno));
  if (pid == 0) {
    // The command takes no part in the parent's session.
    fatal_clear_cleanups();
    // A command holding a copy of userfile_tochild would keep the helper from seeing end of file
    // when the parent closes its own end.
    int helper_fds[] = {userfile_tochild, userfile_fromchild,
                        userfile_toparent, userfile_fromparent};
    for (int fd : helper_fds)
      if (fd >= 0)
        close(fd);
    if (reading) {
      if (dup2(fds[1], 1) < 0)
        perror("dup2 1");
    } else {
      if (dup2(fds[0], 0) < 0)
        perror("dup2 0");
    }
    // The wanted end now lives on as descriptor 0 or 1. A command that reads its stdin must not
    // keep the write end too, or it would never see end of file.
    close(fds[0]);
    close(fds[1]);

    // Room for 99 variables and the closing NULL; matches beyond that are left out.
    char *env[100];
    int envc = 0;
    for (char **ep = environ; ep && *ep && envc < 99; ep++)
      for (int i = 0; popen_env_prefixes[i]; i++)
        if (strncmp(*ep, popen_env_prefixes[i], strlen(popen_env_prefixes[i])) == 0) {
          env[envc++] = *ep;
          break;
        }
    env[envc] = NULL;

    char *argv[4] = {(char *)"/bin/sh", (char *)"-c", (char *)command, NULL};
    execve("/bin/sh", argv, env);
    fatal("execv /bin/sh failed: %.100s", strerror(errno));
  }
  // The end given to the command is closed here; otherwise a reader would wait forever after the
  // command had finished, because a writer would still exist.
  int keep = reading ? fds[0] : fds[1];
  close(reading ? fds[1] : fds[0]);
  popen_remember(keep, pid);
  return keep;
}

// Returns the process id that was waited for, not the command's exit status, or a negative value
// on failure.
static int do_pclose(int fd)
{
  pid_t pid = popen_forget(fd);
  // Closing comes before waiting: a command reading from the pipe may end only when it sees end of
  // file, so the other order could block for good.
  int ret = close(fd);
  if (ret < 0)
    return ret;
  int status;
  pid_t waited;
  do
    waited = pid > 0 ? waitpid(pid, &status, 0) : wait(&status);
  while (waited < 0 && errno == EINTR);
  return (int)waited;
}

// The helper's main loop. Each case takes its arguments from the request, does the system call and
// leaves a reply in `packet` for the common send at the bottom. Results such as -1 go back as an
// unsigned int and the caller casts them back; errno is not passed on. The loop is left only by
// ending the process, normally when userfile_read_raw finds the pipe closed.
[[noreturn]] static void userfile_child_server(void)
{
  for (;;) {
    userfile_read_raw();
    int type = buffer_get_char(&packet);
    switch (type) {
    case USERFILE_OPEN: {
      char *path = buffer_get_string(&packet, NULL);
      int flags = (int)buffer_get_int(&packet);
      int mode = (int)buffer_get_int(&packet);
      int fd = open(path, flags, mode);
      xfree(path);
      packet_start(USERFILE_OPEN_REPLY);
      buffer_put_int(&packet, (uint32_t)fd);
      break;
    }
    case USERFILE_READ: {
      int fd = (int)buffer_get_int(&packet);
      uint32_t count = buffer_get_int(&packet);
      char data[8192];
      // A larger request is cut to the local buffer, so the reply may be shorter than asked for.
      if (count > sizeof(data))
        count = sizeof(data);
      ssize_t n = read(fd, data, count);
      packet_start(USERFILE_READ_REPLY);
      // An error and end of file both produce an empty string, so the reader cannot tell them
      // apart.
      buffer_put_string(&packet, data, n > 0 ? (unsigned int)n : 0);
      wipe(data, sizeof(data));
      break;
    }
    case USERFILE_WRITE: {
      int fd = (int)buffer_get_int(&packet);
      unsigned int len;
      char *data = buffer_get_string(&packet, &len);
      ssize_t n = write(fd, data, len);
      xfree_wipe(data, len + 1);
      packet_start(USERFILE_WRITE_REPLY);
      buffer_put_int(&packet, (uint32_t)n);
      break;
    }
    case USERFILE_CLOSE: {
      int fd = (int)buffer_get_int(&packet);
      int ret = close(fd);
      packet_start(USERFILE_CLOSE_REPLY);
      buffer_put_int(&packet, (uint32_t)ret);
      break;
    }
    case USERFILE_LSEEK: {
      int fd = (int)buffer_get_int(&packet);
      int offset = (int)buffer_get_int(&packet);
      int whence = (int)buffer_get_int(&packet);
      off_t ret = lseek(fd, offset, whence);
      packet_start(USERFILE_LSEEK_REPLY);
      buffer_put_int(&packet, (uint32_t)ret);
      break;
    }
    case USERFILE_MKDIR: {
      char *path = buffer_get_string(&packet, NULL);
      int mode = (int)buffer_get_int(&packet);
      int ret = mkdir(path, mode);
      xfree(path);
      packet_start(USERFILE_MKDIR_REPLY);
      buffer_put_int(&packet, (uint32_t)ret);
      break;
    }
    case USERFILE_STAT: {
      char *path = buffer_get_string(&packet, NULL);
      struct stat st;
      // The record is sent even when stat fails; clearing the structure makes it zeros then
      // instead of leftover stack bytes.
      memset(&st, 0, sizeof(st));
      int ret = stat(path, &st);
      xfree(path);
      UserFileStatRecord rec;
      stat_to_record(&st, &rec);
      packet_start(USERFILE_STAT_REPLY);
      buffer_put_int(&packet, (uint32_t)ret);
      // Raw bytes will do here, because both ends are forks of one program and agree on layout and
      // byte order.
      buffer_append(&packet, (const char *)&rec, sizeof(rec));
      break;
    }
    case USERFILE_REMOVE: {
      char *path = buffer_get_string(&packet, NULL);
      int ret = remove(path);
      xfree(path);
      packet_start(USERFILE_REMOVE_REPLY);
      buffer_put_int(&packet, (uint32_t)ret);
      break;
    }
    case USERFILE_POPEN: {
      char *command = buffer_get_string(&packet, NULL);
      char *ptype = buffer_get_string(&packet, NULL);
      int fd = do_popen(command, ptype);
      xfree(command);
      xfree(ptype);
      packet_start(USERFILE_POPEN_REPLY);
      buffer_put_int(&packet, (uint32_t)fd);
      break;
    }
    case USERFILE_PCLOSE: {
      int fd = (int)buffer_get_int(&packet);
      int ret = do_pclose(fd);
      packet_start(USERFILE_PCLOSE_REPLY);
      buffer_put_int(&packet, (uint32_t)ret);
      break;
    }
    case USERFILE_GET_DES_1_MAGIC_PHRASE:
      packet_start(USERFILE_GET_DES_1_MAGIC_PHRASE_REPLY);
      buffer_put_string(&packet, "", 0);
      break;
    default:
      // An unknown request has no reply to give, and the parent would wait for one, so the helper
      // ends here.
      fatal("userfile_child_server: packet type %d", type);
    }
    userfile_packet_send();
  }
}

// Forks the helper. The parent returns with the pipes ready, while the helper never returns to the
// caller. A second call is fatal until userfile_uninit or userfile_close_pipes has run.
void userfile_init(const char *username, uid_t uid, gid_t gid,
                   void (*cleanup_callback)(void *), void *context)
{
  if (userfile_initialized)
    fatal("userfile_init already called");
  userfile_uid = uid;

  int down[2], up[2];
  if (pipe(down) < 0)
    fatal("pipe: %.100s", strerror(errno));
  if (pipe(up) < 0)
    fatal("pipe: %.100s", strerror(errno));
  userfile_fromparent = down[0];
  userfile_tochild = down[1];
  userfile_fromchild = up[0];
  userfile_toparent = up[1];

  pid_t pid = fork();
  if (pid < 0)
    fatal("fork: %.100s", strerror(errno));

  if (pid != 0) {
    // Each side drops the ends that belong to the other. That way the death of either process
    // shows up as end of file or a write error in the other.
    close(userfile_fromparent);
    close(userfile_toparent);
    userfile_fromparent = userfile_toparent = -1;
    userfile_input = userfile_fromchild;
    userfile_output = userfile_tochild;
    userfile_child_pid = pid;
    userfile_initialized = 1;
    return;
  }

  // The helper.
  userfile_is_helper = 1;
  close(userfile_tochild);
  close(userfile_fromchild);
  userfile_tochild = userfile_fromchild = -1;
  userfile_input = userfile_fromparent;
  userfile_output = userfile_toparent;
  // The copied state belongs to the parent: its cleanups must not run when the helper calls fatal,
  // and the callback lets the caller release what the helper should not hold. Both happen before
  // the uid changes.
  fatal_clear_cleanups();
  if (cleanup_callback)
    cleanup_callback(context);
  signals_reset();
  // A process already running as the user has nothing to switch, and its groups are left as they
  // are.
  if (getuid() != uid || geteuid() != uid) {
    // The groups are set while the process still has its privileges; after setuid to an ordinary
    // user, setgid and initgroups would be refused.
    if (setgid(gid) < 0)
      fatal("setgid: %.100s", strerror(errno));
    if (initgroups(username, gid) < 0)
      fatal("initgroups: %.100s", strerror(errno));
    if (setuid(uid) < 0)
      fatal("setuid: %.100s", strerror(errno));
  }
  userfile_child_server();
}

// Drops the connection without waiting for the helper, which exits when it next reads and finds
// end of file. Does nothing if no helper is set up.
void userfile_close_pipes(void)
{
  if (!userfile_initialized)
    return;
  close(userfile_input);
  close(userfile_output);
  userfile_input = userfile_output = -1;
  userfile_tochild = userfile_fromchild = -1;
  userfile_initialized = 0;
  userfile_child_pid = -1;
}

void userfile_uninit(void)
{
  if (!userfile_initialized)
    return;
  // Saved first because userfile_close_pipes resets it. The pipes must be closed before the wait,
  // since the helper ends only on end of file.
  pid_t pid = userfile_child_pid;
  userfile_close_pipes();
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    ;
}

// Sends the request built in `packet`; the reply's leading int.
static int userfile_request_int(int reply_type)
{
  userfile_packet_send();
  userfile_read_packet(reply_type);
  // Only the first int is taken; anything after it stays in `packet`, which is how userfile_stat
  // gets its record.
  return (int)buffer_get_int(&packet);
}

// A request whose only argument is a helper descriptor.
static int userfile_descriptor_request(int type, int handle)
{
  packet_start(type);
  buffer_put_int(&packet, (uint32_t)handle);
  // Relies on each reply being numbered one above its request: USERFILE_CLOSE is 7 and its reply
  // 8. New message types passed here must keep that pairing.
  return userfile_request_int(type + 1);
}

pid_t userfile_helper_pid(void)
{
  return userfile_initialized ? userfile_child_pid : -1;
}

static UserFile *userfile_make(UserFileType type, int handle)
{
  UserFile *uf = (UserFile *)xmalloc(sizeof(UserFile));
  // Zeroed positions mean an empty read-ahead, so the first read goes to userfile_fill.
  memset(uf, 0, sizeof(*uf));
  uf->type = type;
  uf->handle = handle;
  return uf;
}

// The returned object takes over fd: userfile_close closes it along with freeing the object.
UserFile *userfile_encapsulate_fd(int fd)
{
  return userfile_make(USERFILE_LOCAL, fd);
}

// Opens directly when uid is the effective uid, otherwise through the helper. Asking for a third
// uid, or for another one without a helper, is a caller error and fatal; a failed open just gives
// NULL.
UserFile *userfile_open(uid_t uid, const char *path, int flags, mode_t mode)
{
  if (uid == geteuid()) {
    int fd = open(path, flags, mode);
    return fd < 0 ? NULL : userfile_make(USERFILE_LOCAL, fd);
  }
  if (!userfile_initialized)
    fatal("userfile_open: using non-current uid but not initialized (uid=%d, path=%.50s)",
          (int)uid, path);
  if (uid != userfile_uid)
    fatal("userfile_open: uid not current and not that of child: uid=%d, path=%.50s",
          (int)uid, path);
  packet_start(USERFILE_OPEN);
  buffer_put_string(&packet, path, (unsigned int)strlen(path));
  buffer_put_int(&packet, (uint32_t)flags);
  buffer_put_int(&packet, (uint32_t)mode);
  int handle = userfile_request_int(USERFILE_OPEN_REPLY);
  return handle < 0 ? NULL : userfile_make(USERFILE_REMOTE, handle);
}

// Frees uf whatever close returns, so the pointer is dead afterwards. Streams from userfile_popen
// go to userfile_pclose, which also waits for the command.
int userfile_close(UserFile *uf)
{
  int ret;
  if (uf->type == USERFILE_LOCAL) {
    ret = close(uf->handle);
  } else {
    ret = userfile_descriptor_request(USERFILE_CLOSE, uf->handle);
  }
  // The read-ahead may hold file contents such as a private key.
  xfree_wipe(uf, sizeof(*uf));
  return ret;
}

// Replaces the read-ahead with up to 512 new bytes and returns their number, 0 for end of file and
// errors alike. Callers use it only once the old bytes are used up, as these are discarded.
static int userfile_fill(UserFile *uf)
{
  uf->buf_first = 0;
  uf->buf_last = 0;
  if (uf->type == USERFILE_LOCAL) {
    ssize_t n;
    do
      n = read(uf->handle, uf->buf, sizeof(uf->buf));
    while (n < 0 && errno == EINTR);
    if (n > 0)
      uf->buf_last = (uint32_t)n;
    return (int)uf->buf_last;
  }
  packet_start(USERFILE_READ);
  buffer_put_int(&packet, (uint32_t)uf->handle);
  buffer_put_int(&packet, sizeof(uf->buf));
  userfile_packet_send();
  userfile_read_packet(USERFILE_READ_REPLY);
  unsigned int len;
  char *data = buffer_get_string(&packet, &len);
  // Must come before the memcpy, because the length was chosen by the other process and buf has a
  // fixed size.
  if (len > sizeof(uf->buf))
    fatal("userfile_fill: got more than data than requested");
  memcpy(uf->buf, data, len);
  xfree_wipe(data, len + 1);
  uf->buf_last = len;
  return (int)len;
}

// Keeps going until len bytes are copied or no more arrive, so a short count means end of file or
// an error. With 100 bytes buffered and len 600, it copies 100, refills, and copies 500 if a full
// 512 came in, leaving 12 for the next call.
int userfile_read(UserFile *uf, void *buf, unsigned int len)
{
  unsigned char *dest = (unsigned char *)buf;
  unsigned int done = 0;
  while (done < len) {
    if (uf->buf_first >= uf->buf_last && userfile_fill(uf) <= 0)
      break;
    unsigned int n = uf->buf_last - uf->buf_first;
    if (n > len - done)
      n = len - done;
    memcpy(dest + done, uf->buf + uf->buf_first, n);
    uf->buf_first += n;
    done += n;
  }
  return (int)done;
}

int userfile_getc(UserFile *uf)
{
  if (uf->buf_first >= uf->buf_last && userfile_fill(uf) <= 0)
    return -1;
  // buf is unsigned, so a byte 0xff comes back as 255 and cannot be mistaken for the -1 at the
  // end.
  return uf->buf[uf->buf_first++];
}

// Reads one line and keeps its newline. A line longer than size - 1 comes back in pieces over
// several calls; NULL means nothing was read, which is also the result for size 1.
char *userfile_gets(char *buf, unsigned int size, UserFile *uf)
{
  if (size == 0)
    return NULL;
  unsigned int i = 0;
  while (i + 1 < size) {
    int ch = userfile_getc(uf);
    if (ch < 0)
      break;
    buf[i++] = (char)ch;
    if (ch == '\n')
      break;
  }
  buf[i] = 0;
  return i == 0 ? NULL : buf;
}

// Writes are not buffered. A local file gets a single write, which may be short; a remote one is
// sent in pieces.
int userfile_write(UserFile *uf, const void *data, unsigned int len)
{
  if (uf->type == USERFILE_LOCAL)
    return (int)write(uf->handle, data, len);

  const char *cp = (const char *)data;
  unsigned int total = 0;
  while (total < len) {
    // Pieces of 16000 keep a message with its other fields under USERFILE_MAX_PACKET: 40000 bytes
    // go out as 16000, 16000 and 8000.
    unsigned int chunk = len - total < 16000 ? len - total : 16000;
    packet_start(USERFILE_WRITE);
    buffer_put_int(&packet, (uint32_t)uf->handle);
    buffer_put_string(&packet, cp + total, chunk);
    int ret = userfile_request_int(USERFILE_WRITE_REPLY);
    if (ret < 0)
      return -1;
    total += (unsigned int)ret;
    // A short write ends the loop, and the caller learns from the total how far it got.
    if ((unsigned int)ret < chunk)
      break;
  }
  return (int)total;
}

long userfile_lseek(UserFile *uf, long offset, int whence)
{
  // The read-ahead no longer belongs to the new position.
  uf->buf_first = uf->buf_last = 0;
  if (uf->type == USERFILE_LOCAL)
    return (long)lseek(uf->handle, offset, whence);
  packet_start(USERFILE_LSEEK);
  buffer_put_int(&packet, (uint32_t)uf->handle);
  buffer_put_int(&packet, (uint32_t)offset);
  buffer_put_int(&packet, (uint32_t)whence);
  userfile_packet_send();
  userfile_read_packet(USERFILE_LSEEK_REPLY);
  // The cast to a signed 32-bit value comes first so that 0xffffffff turns back into -1 rather
  // than 4294967295 where long is wider.
  return (long)(int32_t)buffer_get_int(&packet);
}

// Chooses between direct call and helper by the same uid rules as userfile_open, as do the stat,
// remove and popen calls below.
int userfile_mkdir(uid_t uid, const char *path, mode_t mode)
{
  if (uid == geteuid())
    return mkdir(path, mode);
  if (!userfile_initialized)
    fatal("userfile_mkdir with uid %d", (int)uid);
  if (uid != userfile_uid)
    fatal("userfile_mkdir with wrong uid %d", (int)uid);
  packet_start(USERFILE_MKDIR);
  buffer_put_string(&packet, path, (unsigned int)strlen(path));
  buffer_put_int(&packet, (uint32_t)mode);
  return userfile_request_int(USERFILE_MKDIR_REPLY);
}

int userfile_stat(uid_t uid, const char *path, struct stat *st)
{
  if (uid == geteuid())
    return stat(path, st);
  if (!userfile_initialized)
    fatal("userfile_stat with uid %d", (int)uid);
  if (uid != userfile_uid)
    fatal("userfile_stat with wrong uid %d", (int)uid);
  packet_start(USERFILE_STAT);
  buffer_put_string(&packet, path, (unsigned int)strlen(path));
  int ret = userfile_request_int(USERFILE_STAT_REPLY);
  UserFileStatRecord rec;
  // The record follows the result even on failure, so st is overwritten then too, with zeros.
  buffer_get(&packet, (char *)&rec, sizeof(rec));
  record_to_stat(&rec, st);
  return ret;
}

int userfile_remove(uid_t uid, const char *path)
{
  if (uid == geteuid())
    return remove(path);
  if (!userfile_initialized)
    fatal("userfile_remove with uid %d", (int)uid);
  if (uid != userfile_uid)
    fatal("userfile_remove with wrong uid %d", (int)uid);
  packet_start(USERFILE_REMOVE);
  buffer_put_string(&packet, path, (unsigned int)strlen(path));
  return userfile_request_int(USERFILE_REMOVE_REPLY);
}

// Type "r" gives a stream of the command's output; other types give one that feeds its input. The
// command runs as uid, since the fork happens in the process that has that uid.
UserFile *userfile_popen(uid_t uid, const char *command, const char *type)
{
  if (uid == geteuid())
    return userfile_make(USERFILE_LOCAL, do_popen(command, type));
  if (!userfile_initialized)
    fatal("userfile_popen: using non-current uid but not initialized (uid=%d)",
          (int)uid);
  if (uid != userfile_uid)
    fatal("userfile_popen: uid not current and not that of child: uid=%d",
          (int)uid);
  packet_start(USERFILE_POPEN);
  buffer_put_string(&packet, command, (unsigned int)strlen(command));
  buffer_put_string(&packet, type, (unsigned int)strlen(type));
  int handle = userfile_request_int(USERFILE_POPEN_REPLY);
  return handle < 0 ? NULL : userfile_make(USERFILE_REMOTE, handle);
}

// Closes the stream, waits for the command and frees uf. For a remote stream the helper does the
// waiting, because the command is its child, and the process id returned is that command's.
int userfile_pclose(UserFile *uf)
{
  int ret;
  if (uf->type == USERFILE_LOCAL) {
    ret = do_pclose(uf->handle);
  } else {
    ret = userfile_descriptor_request(USERFILE_PCLOSE, uf->handle);
  }
  xfree_wipe(uf, sizeof(*uf));
  return ret;
}

char *userfile_get_des_1_magic_phrase(void)
{
  return NULL;
}

// Returns 1 if path belongs to root or the user and neither group nor others may write to it. Mode
// 0644 passes; 0664 fails, as 0664 & 022 is 020. A file that cannot be examined counts as failing.
int userfile_check_owner_permissions(struct passwd *pw, const char *path)
{
  struct stat st;
  if (userfile_stat(pw->pw_uid, path, &st) < 0)
    return 0;
  if (st.st_uid != 0 && st.st_uid != pw->pw_uid)
    return 0;
  return (st.st_mode & 022) == 0;
}
