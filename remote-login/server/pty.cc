// The session's pseudo-terminal and the login records of utmp, wtmp and
// lastlog.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <paths.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include "kerwind.h"

// Opens and prepares the session's terminal and records logins and logouts. pty_allocate supplies
// the descriptors and name, pty_make_controlling_tty ties the terminal to the session's process,
// and pty_cleanup_proc writes the logout and gives the device back. The records name the terminal
// without its /dev/ prefix, so login and logout find the same line.
#define LASTLOG_FILE "/var/log/lastlog"

// The file is an array indexed by uid, so the record size fixes each offset: uid 1000 is at byte
// 292000.
static_assert(sizeof(struct lastlog) == 292, "lastlog records are 292 bytes");

// Returns 1 with both descriptors open and the caller's to close, or 0 with namebuf untouched.
int pty_allocate(int *ptyfd, int *ttyfd, char *namebuf, size_t namebuflen)
{
  char name[512];
  if (openpty(ptyfd, ttyfd, name, NULL, NULL) < 0) {
    error("openpty: %.100s", strerror(errno));
    return 0;
  }
  snprintf(namebuf, namebuflen, "%s", name);
  return 1;
}

void pty_release(const char *ttyname)
{
  if (chown(ttyname, 0, 0) < 0)
    debug("chown %.100s 0 0 failed: %.100s", ttyname, strerror(errno));
  if (chmod(ttyname, 0666) < 0)
    debug("chmod %.100s 0666 failed: %.100s", ttyname, strerror(errno));
}

// The caller must be a session leader, or TIOCSCTTY fails. On success *ttyfd is replaced by a new
// descriptor; copies of the old one are hung up.
void pty_make_controlling_tty(int *ttyfd, const char *ttyname)
{
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY);
  if (fd >= 0) {
    ioctl(fd, TIOCNOTTY, NULL);
    close(fd);
  }
  // This open should fail now; success means the old terminal is still attached.
  fd = open("/dev/tty", O_RDWR | O_NOCTTY);
  if (fd >= 0) {
    error("Failed to disconnect from controlling tty.");
    close(fd);
  }

  debug("Setting controlling tty using TIOCSCTTY.");
  if (ioctl(*ttyfd, TIOCSCTTY, NULL) < 0)
    error("ioctl(TIOCSCTTY): %.100s", strerror(errno));
  setpgid(0, 0);

  fd = open(ttyname, O_RDWR);
  if (fd < 0)
    error("%.100s: %.100s", ttyname, strerror(errno));
  else
    close(fd);

  fd = open("/dev/tty", O_WRONLY);
  if (fd < 0) {
    error("open /dev/tty failed - could not set controlling tty: %.100s", strerror(errno));
    return;
  }
  close(fd);
  // Hang up whatever else still has the terminal open, then open it
  // afresh: only this session holds it.  The hangup resets a pseudo-
  // terminal's modes, so those the client asked for are put back.
  struct termios modes;
  int have_modes = tcgetattr(*ttyfd, &modes) == 0;
  // vhangup sends SIGHUP to the session on this terminal, which would kill this very process.
  signal(SIGHUP, SIG_IGN);
  vhangup();
  signal(SIGHUP, SIG_DFL);
  fd = open(ttyname, O_RDWR);
  if (fd < 0) {
    error("pty_make_controlling_tty: reopening controlling tty after vhangup failed for %.100s",
          ttyname);
    return;
  }
  // Done on the new descriptor, as the old one is dead after the hangup.
  if (have_modes)
    tcsetattr(fd, TCSANOW, &modes);
  close(*ttyfd);
  *ttyfd = fd;
}

// Clamps to the 16 bits of a winsize field: -1 becomes 0 and 70000 becomes 65535. A plain cast
// would turn 65616 into 80.
static uint16_t window_dimension(int value)
{
  return value < 0 ? 0 : value > 65535 ? 65535 : (uint16_t)value;
}

void pty_change_window_size(int ptyfd, int row, int col, int xpixel, int ypixel)
{
  struct winsize w;
  w.ws_row = window_dimension(row);
  w.ws_col = window_dimension(col);
  w.ws_xpixel = window_dimension(xpixel);
  w.ws_ypixel = window_dimension(ypixel);
  ioctl(ptyfd, TIOCSWINSZ, &w);
}

// May be called by both the normal end of a session and fatal; the flag in the context makes the
// second call harmless. The logout is recorded before the device is released.
void pty_cleanup_proc(void *context)
{
  pty_cleanup_context *ctx = (pty_cleanup_context *)context;
  if (ctx->alread_cleaned) {
    debug("pty_cleanup_proc called again, ignored");
    return;
  }
  debug("pty_cleanup_proc called");
  record_logout(ctx->pid, ctx->ttyname);
  pty_release(ctx->ttyname);
  ctx->alread_cleaned = 1;
}

// Login-record fields are fixed-size and need no terminating NUL.
static void copy_field(char *dest, size_t size, const char *src)
{
  size_t len = strlen(src);
  memset(dest, 0, size);
  memcpy(dest, src, len < size ? len : size);
}

// "/dev/pts/3" gives "pts/3"; a name without the prefix is returned unchanged.
static const char *line_of(const char *ttyname)
{
  return strncmp(ttyname, "/dev/", 5) == 0 ? ttyname + 5 : ttyname;
}

// An empty user writes a DEAD_PROCESS record and leaves lastlog alone.
void record_login(pid_t pid, const char *ttyname, const char *user, uid_t uid, const char *host,
                  const struct sockaddr_in *addr)
{
  struct utmp u;
  memset(&u, 0, sizeof(u));
  u.ut_type = *user ? USER_PROCESS : DEAD_PROCESS;
  u.ut_pid = pid;
  copy_field(u.ut_line, sizeof(u.ut_line), line_of(ttyname));
  size_t len = strlen(ttyname);
  // pututline finds the record to replace by this id: "/dev/pts/12" gives "12".
  copy_field(u.ut_id, sizeof(u.ut_id), len >= 2 ? ttyname + len - 2 : ttyname);
  copy_field(u.ut_user, sizeof(u.ut_user), user);
  copy_field(u.ut_host, sizeof(u.ut_host), host);
  time_t now = time(NULL);
  u.ut_tv.tv_sec = (int32_t)now;
  if (addr)
    u.ut_addr_v6[0] = addr->sin_addr.s_addr;
  setutent();
  pututline(&u);
  endutent();
  updwtmp(_PATH_WTMP, &u);

  if (!*user)
    return;
  // Without O_CREAT a missing lastlog file stays missing, and nothing is recorded there.
  int fd = open(LASTLOG_FILE, O_RDWR);
  if (fd < 0)
    return;
  struct lastlog ll;
  memset(&ll, 0, sizeof(ll));
  ll.ll_time = (int32_t)now;
  copy_field(ll.ll_line, sizeof(ll.ll_line), line_of(ttyname));
  copy_field(ll.ll_host, sizeof(ll.ll_host), host);
  if (lseek(fd, (off_t)uid * (off_t)sizeof(ll), SEEK_SET) < 0 ||
      write(fd, &ll, sizeof(ll)) != (ssize_t)sizeof(ll))
    log_msg("Could not write %.100s: %.100s", LASTLOG_FILE, strerror(errno));
  close(fd);
}

// wtmp gets its entry just when logout found a matching utmp record.
void record_logout(pid_t, const char *ttyname)
{
  const char *line = line_of(ttyname);
  if (logout(line))
    logwtmp(line, "", "");
}

// Call it before record_login, which overwrites the same record. hostbuf is emptied first, so the
// early returns leave an empty string.
time_t get_last_login_time(uid_t uid, const char *, char *hostbuf, unsigned int buflen)
{
  if (buflen > 0)
    hostbuf[0] = 0;
  int fd = open(LASTLOG_FILE, O_RDONLY);
  if (fd < 0)
    return 0;
  struct lastlog ll;
  ssize_t n = pread(fd, &ll, sizeof(ll), (off_t)uid * (off_t)sizeof(ll));
  close(fd);
  // A uid beyond the end of the file gives a short read and counts as no earlier login.
  if (n != (ssize_t)sizeof(ll))
    return 0;
  // ll_host may fill its field without a NUL, so the precision bounds the read.
  if (buflen > 0)
    snprintf(hostbuf, buflen, "%.*s", (int)sizeof(ll.ll_host), ll.ll_host);
  return ll.ll_time;
}
