/*
 * Runs the daemon under test in private mount and host name namespaces and gives tests a view into
 * them. Sandbox forks a holder process that builds the namespaces and then stays alive; files are
 * reached through the holder's /proc entry, and programs enter with setns. A reader thread turns
 * datagrams from the sandbox's log socket into lines, which the waiting methods search under a
 * mutex. Kerwind writes a configuration, spawns the daemon and learns from the log whether it is
 * up. ServerTest adds an account and key files, and main prepares the process to reap what the
 * daemons leave.
 */
#include "harness.h"

#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "authfile.h"
#include "randoms.h"
#include "testsupport/port.h"
#include "testsupport/pty.h"
#include "xmalloc.h"

extern char **environ;

namespace kt {

namespace {

// A path inside the sandbox. The sanitizers append a dot and the pid to it, so
// report_sanitizer_findings looks for names that begin with it.
const char SANITIZER_LOG[] = "/tmp/sanitizer-report";
// The test's own datagrams to the log sink (Sandbox::sync_log).
const char kSyncMark[] = "\001sync ";

// Files of /etc that each sandbox holds itself; everything else in /etc
// is a link to the machine's file, seen through a read-only bind.
const char *const managed_etc[] = {
  "passwd", "shadow", "group", "gshadow", "nsswitch.conf", "hosts", "hostname",
  "hosts.allow", "hosts.deny", "hosts.equiv", "shosts.equiv", "netgroup", "motd",
  "nologin", "environment", "kerwinrc", "kerwin_known_hosts", "kerwind_config",
  "kerwin_host_key", "kerwin_random_seed", "mtab", "krb.conf", "krb.realms", "srvtab",
  nullptr};

bool managed(const char *name)
{
  for (int i = 0; managed_etc[i]; i++)
    if (strcmp(name, managed_etc[i]) == 0)
      return true;
  return false;
}

// Errors are passed over, and a file that can't be opened is skipped. The fchmod is needed because
// open applies the umask: 0664 under a umask of 022 would become 0644.
void put(const char *path, const char *text, mode_t mode, gid_t gid = 0)
{
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd >= 0) {
    (void)!write(fd, text, strlen(text));
    (void)!fchown(fd, 0, gid);
    (void)!fchmod(fd, mode);
    close(fd);
  }
}

// In the holder: the namespace's own file systems.  Only async-signal-safe
// calls beyond the mounts, as the process was forked from a threaded one.
int namespace_failure = 0; // the line of the step that failed

// Returns from the function that uses it, so it fits only functions returning bool. It leaves
// errno as the failed step set it, for the constructor's report.
#define STEP(cond)                  \
  do {                              \
    if (!(cond)) {                  \
      namespace_failure = __LINE__; \
      return false;                 \
    }                               \
  } while (0)

// The project's own trees (the programs under test, the host program of a
// module build, the fixtures) may lie under a directory the sandbox replaces,
// such as /tmp or /home: each is held by a descriptor before the mounts and
// bound back at its own path afterwards.
const char *const kept_trees[] = {KERWIND_TEST_SOURCE_DIR, KERWIND_TEST_BINARY_DIR};
const int n_kept = sizeof(kept_trees) / sizeof(kept_trees[0]);

// Makes a directory and its missing parents: "/tmp/a/b" gives mkdir of "/tmp", "/tmp/a" and
// "/tmp/a/b". The loop starts at 1 to pass the leading slash and includes the final zero for the
// last part. Errors are ignored, as the upper directories usually exist.
void make_dirs(const char *path)
{
  char buf[4096];
  size_t n = strlen(path);
  if (n >= sizeof(buf))
    return;
  memcpy(buf, path, n + 1);
  for (size_t i = 1; i <= n; i++) {
    if (buf[i] == '/' || buf[i] == 0) {
      char c = buf[i];
      buf[i] = 0;
      ::mkdir(buf, 0755);
      buf[i] = c;
    }
  }
}

bool bind_back(const int *fds)
{
  for (int i = 0; i < n_kept; i++) {
    if (fds[i] < 0)
      continue;
    struct stat now, was;
    if (fstat(fds[i], &was) < 0)
      return false;
    // The same device and inode mean that no mount has covered the tree, and it needs no bind.
    if (stat(kept_trees[i], &now) == 0 && now.st_dev == was.st_dev && now.st_ino == was.st_ino)
      continue;
    make_dirs(kept_trees[i]);
    char from[64];
    // The tree's own path now leads into a new, empty file system, while the descriptor still
    // refers to the old directory. Its /proc link gives mount a source path for it.
    snprintf(from, sizeof(from), "/proc/self/fd/%d", fds[i]);
    if (mount(from, kept_trees[i], nullptr, MS_BIND | MS_REC, nullptr) < 0)
      return false;
  }
  return true;
}

// The order matters throughout: a directory must be opened or bound elsewhere before a tmpfs
// covers it. It runs in the forked holder, and the mounts last as long as some process is in the
// namespace.
bool make_namespace()
{
  STEP(unshare(CLONE_NEWNS | CLONE_NEWUTS) >= 0);
  // Must come before the first mount. On a shared root the mounts below would otherwise propagate
  // to the machine's own namespace.
  STEP(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) >= 0);
  int kept_fds[n_kept];
  for (int i = 0; i < n_kept; i++)
    kept_fds[i] = open(kept_trees[i], O_PATH | O_DIRECTORY | O_CLOEXEC);
  STEP(mount("tmpfs", "/run", "tmpfs", 0, "mode=755") >= 0);
  ::mkdir("/run/host-etc", 0755);
  // The machine's /etc is bound under the new /run first, as the tmpfs mounted on /etc two steps
  // later hides it.
  STEP(mount("/etc", "/run/host-etc", nullptr, MS_BIND | MS_REC, nullptr) >= 0);
  // A bind mount ignores the read-only flag when it is made, hence the second call that remounts
  // it.
  mount(nullptr, "/run/host-etc", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
  STEP(mount("tmpfs", "/etc", "tmpfs", 0, "mode=755") >= 0);
  DIR *dir = opendir("/run/host-etc");
  STEP(dir != nullptr);
  while (struct dirent *de = readdir(dir)) {
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0 || managed(de->d_name))
      continue;
    char from[512], to[512];
    snprintf(from, sizeof(from), "/run/host-etc/%s", de->d_name);
    // For example /etc/services becomes a link to /run/host-etc/services, while passwd is left out
    // and written by the sandbox.
    snprintf(to, sizeof(to), "/etc/%s", de->d_name);
    (void)!symlink(from, to);
  }
  closedir(dir);
  (void)!symlink("/proc/self/mounts", "/etc/mtab");
  // Each lookup is kept to local files, so that accounts and hosts come from what the sandbox
  // writes and no network service is asked.
  put("/etc/nsswitch.conf",
      "passwd: files\ngroup: files\nshadow: files\ngshadow: files\nhosts: files\n"
      "networks: files\nprotocols: files\nservices: files\nnetgroup: files\n",
      0644);
  put("/etc/hosts", "127.0.0.1\tlocalhost kerwind-test\n", 0644);
  put("/etc/hostname", "kerwind-test\n", 0644);
  // Group 43 is utmp in the sandbox's own group file, set up in the constructor; the numbers must
  // agree.
  put("/run/utmp", "", 0664, 43);

  const char *dirs[][2] = {{"/tmp", "mode=1777"}, {"/var/tmp", "mode=1777"}, {"/var/log", "mode=755"},
                           {"/var/spool", "mode=755"}, {"/home", "mode=755"},
                           {"/root", "mode=700"}};
  for (auto &d : dirs)
    STEP(mount("tmpfs", d[0], "tmpfs", 0, d[1]) >= 0);
  put("/var/log/wtmp", "", 0664, 43);
  put("/var/log/lastlog", "", 0664, 43);
  ::mkdir("/var/spool/mail", 01777);
  // The mode given to mkdir is cut by the umask, so it is set again to make the directory writable
  // by everyone.
  chmod("/var/spool/mail", 01777);

  STEP(mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") >= 0);
  struct {
    const char *name;
    int major, minor;
  } nodes[] = {{"/dev/null", 1, 3}, {"/dev/zero", 1, 5}, {"/dev/full", 1, 7},
               {"/dev/random", 1, 8}, {"/dev/urandom", 1, 9}, {"/dev/tty", 5, 0}};
  for (auto &n : nodes) {
    STEP(mknod(n.name, S_IFCHR | 0666, makedev(n.major, n.minor)) >= 0);
    chmod(n.name, 0666);
  }
  ::mkdir("/dev/pts", 0755);
  // A new instance has its own terminal numbers, apart from the machine's. Group 5 is tty in the
  // sandbox's group file.
  STEP(mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620,gid=5") >= 0);
  (void)!symlink("pts/ptmx", "/dev/ptmx");
  (void)!symlink("/proc/self/fd", "/dev/fd");
  (void)!symlink("/proc/self/fd/0", "/dev/stdin");
  (void)!symlink("/proc/self/fd/1", "/dev/stdout");
  (void)!symlink("/proc/self/fd/2", "/dev/stderr");
  ::mkdir("/dev/shm", 01777);
  mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777");
  // Comes after the last mount, so that nothing covers the trees again.
  STEP(bind_back(kept_fds));
  for (int i = 0; i < n_kept; i++)
    if (kept_fds[i] >= 0)
      close(kept_fds[i]);
  return sethostname("kerwind-test", 12) == 0;
}

// The prefix $6$ selects SHA-512 crypt, and the fixed salt makes equal passwords give equal
// hashes. If crypt_r fails, the result is "*", a shadow entry that no password matches.
std::string hash_password(const std::string &password)
{
  struct crypt_data data;
  memset(&data, 0, sizeof(data));
  const char *h = crypt_r(password.c_str(), "$6$kerwindtestsalt$", &data);
  return h ? h : "*";
}

std::string readlink_str(const std::string &path)
{
  char buf[256];
  // readlink does not terminate what it writes, so one byte is held back for the zero.
  ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
  if (n < 0)
    return "";
  buf[n] = 0;
  return buf;
}

} // namespace

// Waits until the child exits or the time is up, then reaps it without blocking. The result is the
// raw wait status, which callers decode with exit_code, or -1 if the process still runs or is not
// a child of this one.
int wait_child(pid_t pid, int seconds)
{
  // A pidfd becomes readable when the process exits, which gives a wait with a time limit and
  // needs no signal handler.
  int pidfd = pidfd_open(pid, 0);
  if (pidfd >= 0) {
    struct pollfd pfd = {pidfd, POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || poll(&pfd, 1, (int)left) != 0)
        break;
    }
    close(pidfd);
  }
  int status;
  if (waitpid(pid, &status, WNOHANG) == pid)
    return status;
  return -1;
}

Sandbox::Sandbox()
{
  // ready carries the holder's result to the parent. control is a lifeline: nothing is sent on it,
  // and its closing tells the holder to exit.
  int ready[2], control[2];
  if (pipe(ready) < 0 || pipe(control) < 0)
    return;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(control[1]);
    int report[2] = {make_namespace() ? 1 : 0, 0};
    report[1] = report[0] ? 0 : namespace_failure * 1000 + errno;
    (void)!::write(ready[1], report, sizeof(report));
    close(ready[1]);
    char c;
    // Blocks until the write end is closed, by the destructor or by the end of the test process,
    // so that the holder can't outlive the test.
    while (::read(control[0], &c, 1) > 0)
      ;
    // _exit skips the exit handlers and buffered output copied from the parent by fork.
    _exit(0);
  }
  close(ready[1]);
  close(control[0]);
  control_ = control[1];
  int report[2] = {0, 0};
  if (pid < 0 || ::read(ready[0], report, sizeof(report)) != sizeof(report) || !report[0]) {
    close(ready[0]);
    if (pid > 0) {
      close(control_);
      control_ = -1;
      waitpid(pid, nullptr, 0);
    }
    ADD_FAILURE() << "cannot make the test's namespace: step at line " << report[1] / 1000
                  << ", " << strerror(report[1] % 1000);
    return;
  }
  close(ready[0]);
  // Set only once the namespace is ready; the destructor takes a positive value to mean that there
  // are processes to clear up.
  holder_ = pid;
  // The link's text identifies the namespace, and processes() finds members by comparing it.
  mnt_ns_ = readlink_str("/proc/" + std::to_string(holder_) + "/ns/mnt");

  passwd_ = {"root:x:0:0:root:/root:/bin/sh",
             "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin"};
  shadow_ = {"root:" + hash_password("rootpw") + ":19000:0:99999:7:::", "nobody:*:19000:0:99999:7:::"};
  group_ = {"root:x:0:", "tty:x:5:", "utmp:x:43:", "users:x:100:", "nogroup:x:65534:"};
  write_accounts();
  write("/etc/hosts.allow", "");
  write("/etc/hosts.deny", "");
  write("/etc/environment", "");
  write("/etc/motd", "Welcome to the test host.\n");
  write("/etc/netgroup", "");
  std::string seed(512, '\0');
  int fd = open("/dev/urandom", O_RDONLY);
  if (fd >= 0) {
    (void)!::read(fd, seed.data(), seed.size());
    close(fd);
  }
  write("/etc/kerwin_random_seed", seed, 0600);
  save_private_key(0, path("/etc/kerwin_host_key").c_str(), "", &host_key(), "test host key",
                   &test_random());

  // The test process itself holds the socket that programs in the sandbox see as /dev/log. It is
  // bound through the holder's root, so the holder must already be up.
  sink_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un sun;
  memset(&sun, 0, sizeof(sun));
  sun.sun_family = AF_UNIX;
  std::string sink_path = path("/dev/log");
  snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", sink_path.c_str());
  if (bind(sink_, (struct sockaddr *)&sun, sizeof(sun)) < 0) {
    ADD_FAILURE() << "cannot bind the log sink: " << strerror(errno);
  }
  // Sending to a Unix socket needs write permission on its file, and processes of ordinary users
  // log too.
  chmod(sink_path.c_str(), 0666);
  // Asks for 4 MiB, so that a burst of messages can queue while the reader is busy; the kernel may
  // grant less.
  int big = 1 << 22;
  setsockopt(sink_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  if (pipe2(wake_, O_CLOEXEC) < 0)
    return;
  // Started last, because the loop polls both sink_ and wake_[0] from its first round.
  reader_ = std::thread([this] { reader_loop(); });
}

void Sandbox::reader_loop()
{
  for (;;) {
    struct pollfd pfd[2] = {{sink_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(pfd, 2, -1) < 0)
      continue;
    // Checked before the log socket, so a wake-up ends the thread even when datagrams are still
    // queued.
    if (pfd[1].revents)
      return;
    char buf[4096];
    ssize_t n = recv(sink_, buf, sizeof(buf) - 1, 0);
    if (n <= 0)
      continue;
    buf[n] = 0;
    // A mark made by sync_log is taken out here and does not become a log line. "\001sync 3" sets
    // syncs_seen_ to 3 and wakes the waiting thread.
    if (strncmp(buf, kSyncMark, strlen(kSyncMark)) == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      syncs_seen_ = strtoul(buf + strlen(kSyncMark), nullptr, 10);
      cond_.notify_all();
      continue;
    }
    LogLine line;
    line.priority = 0;
    const char *cp = buf;
    // A message such as "<38>Jan  1 00:00:00 kerwind[77]: hello\n" gives priority 38 and the text
    // "hello". Without "]: " the text is whatever follows the priority, time stamp included.
    if (*cp == '<') {
      line.priority = atoi(cp + 1);
      const char *gt = strchr(cp, '>');
      cp = gt ? gt + 1 : cp;
    }
    // After the time stamp comes "ident[pid]: ".
    const char *colon = strstr(cp, "]: ");
    line.text = colon ? colon + 3 : cp;
    while (!line.text.empty() && line.text.back() == '\n')
      line.text.pop_back();
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    cond_.notify_all();
  }
}

void Sandbox::report_sanitizer_findings()
{
  DIR *dir = opendir(path("/tmp").c_str());
  if (dir == nullptr)
    return;
  // Cuts off "/tmp/", 5 characters, as directory entries are bare names.
  std::string prefix = std::string(SANITIZER_LOG).substr(5);
  while (struct dirent *de = readdir(dir))
    if (strncmp(de->d_name, prefix.c_str(), prefix.size()) == 0)
      ADD_FAILURE() << "sanitizer report from the server:\n" << read(std::string("/tmp/") + de->d_name);
  closedir(dir);
}

Sandbox::~Sandbox()
{
  if (holder_ > 0) {
    // Connections that are ending are let end, so that what the
    // sanitizers find at their exit is reported.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The 5 seconds are shared by the processes together, not granted to each. The count is in
    // whole seconds, so less than one second left means no more waiting.
    for (pid_t p : processes())
      if (p != holder_) {
        auto left = std::chrono::duration_cast<std::chrono::seconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left > 0)
          wait_gone(p, (int)left);
      }
    // Has to run while the holder lives, as the files are read through its /proc entry.
    report_sanitizer_findings();
    // Everything still running in the namespace ends with it; the test
    // process is the subreaper of whatever the daemon left.
    // The holder goes last: while it lives, the namespace (and with it the
    // number that identifies it) cannot be taken by another test's.
    for (int round = 0; round < 5; round++) {
      // Repeated because a process may fork between the listing and the kill; a round that finds
      // nothing ends it early.
      std::vector<pid_t> running;
      for (pid_t p : processes())
        if (p != holder_)
          running.push_back(p);
      if (running.empty())
        break;
      for (pid_t p : running)
        kill(p, SIGKILL);
      for (pid_t p : running)
        wait_child(p, 10);
      // Also reaps orphans that were reparented to the test process. It takes the status of
      // whichever children have ended; the holder is still running at this point.
      while (waitpid(-1, nullptr, WNOHANG) > 0)
        ;
    }
    // Gives the holder end of file on its pipe, and it exits, so the wait after this returns.
    close(control_);
    waitpid(holder_, nullptr, 0);
  }
  if (reader_.joinable()) {
    // The reader sleeps in poll without a time limit; one byte on the pipe wakes it, and the
    // descriptors are closed only after the join.
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    reader_.join();
  }
  for (int fd : {sink_, wake_[0], wake_[1]})
    if (fd >= 0)
      close(fd);
}

// Lists the pids whose mount namespace is the sandbox's, whoever their parent is. The holder is
// among them, so callers that kill or wait must leave it out.
std::vector<pid_t> Sandbox::processes() const
{
  std::vector<pid_t> out;
  // An unreadable link also reads as "", so comparing with an empty name would take in processes
  // outside the sandbox.
  if (mnt_ns_.empty())
    return out;
  DIR *dir = opendir("/proc");
  if (!dir)
    return out;
  while (struct dirent *de = readdir(dir)) {
    // Names that are not numbers, such as "self", give 0 and are passed over.
    pid_t p = atoi(de->d_name);
    if (p <= 0)
      continue;
    if (readlink_str(std::string("/proc/") + de->d_name + "/ns/mnt") == mnt_ns_)
      out.push_back(p);
  }
  closedir(dir);
  return out;
}

// The inner path must start with a slash. An absolute symbolic link met on the way is resolved
// from the caller's root, not the sandbox's.
std::string Sandbox::path(const std::string &inner) const
{
  return "/proc/" + std::to_string(holder_) + "/root" + inner;
}

void Sandbox::write(const std::string &inner, const std::string &content, mode_t mode, uid_t uid,
                    gid_t gid)
{
  std::string p = path(inner);
  // O_NOFOLLOW makes the write fail on a link, which could otherwise lead to a file of the machine
  // itself.
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
  ASSERT_GE(fd, 0) << p << ": " << strerror(errno);
  ASSERT_EQ(::write(fd, content.data(), content.size()), (ssize_t)content.size());
  ASSERT_EQ(fchown(fd, uid, gid), 0);
  // After the fchown, since a change of owner can clear set-id bits, and needed at all because
  // open applies the umask.
  ASSERT_EQ(fchmod(fd, mode), 0);
  close(fd);
}

// A missing file and an empty one both give "", so use exists() where the difference matters.
std::string Sandbox::read(const std::string &inner) const
{
  std::ifstream f(path(inner), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Sandbox::exists(const std::string &inner) const
{
  struct stat st;
  // lstat looks at the link itself, so a dangling symbolic link counts as existing.
  return ::lstat(path(inner).c_str(), &st) == 0;
}

bool Sandbox::lstat(const std::string &inner, struct stat *st) const
{
  return ::lstat(path(inner).c_str(), st) == 0;
}

void Sandbox::remove(const std::string &inner)
{
  unlink(path(inner).c_str());
}

void Sandbox::mkdir(const std::string &inner, mode_t mode, uid_t uid, gid_t gid)
{
  std::string p = path(inner);
  ::mkdir(p.c_str(), mode);
  // The result of mkdir is not looked at, so an existing directory just gets the new owner and
  // mode; if it could not be made, this chown fails the test.
  ASSERT_EQ(chown(p.c_str(), uid, gid), 0) << p;
  ASSERT_EQ(chmod(p.c_str(), mode), 0) << p;
}

// Rewrites the three files in full from the lists in memory, so lines a test wrote there directly
// are lost at the next add_user or add_group.
void Sandbox::write_accounts()
{
  auto join = [](const std::vector<std::string> &lines) {
    std::string s;
    for (auto &l : lines)
      s += l + "\n";
    return s;
  };
  write("/etc/passwd", join(passwd_), 0644);
  write("/etc/shadow", join(shadow_), 0640);
  write("/etc/group", join(group_), 0644);
}

void Sandbox::add_group(const std::string &name, gid_t gid, const std::string &members)
{
  group_.push_back(name + ":x:" + std::to_string(gid) + ":" + members);
  write_accounts();
}

void Sandbox::add_user(const std::string &name, uid_t uid, const std::string &password)
{
  Account a;
  a.name = name;
  a.uid = uid;
  a.gid = uid;
  a.password = password;
  add_user(a);
}

void Sandbox::add_user(const Account &a)
{
  std::string home = a.home.empty() ? "/home/" + a.name : a.home;
  passwd_.push_back(a.name + ":x:" + std::to_string(a.uid) + ":" + std::to_string(a.gid) + ":" +
                    a.name + ":" + home + ":" + a.shell);
  // no_password wins and leaves the field empty, then a ready-made hash is taken as it stands, and
  // only otherwise is the password hashed.
  std::string hash = a.no_password ? "" : !a.hash.empty() ? a.hash : hash_password(a.password);
  shadow_.push_back(a.name + ":" + hash + ":19000:0:99999:7:::");
  bool have_group = false;
  for (auto &g : group_)
    if (g.find(":x:" + std::to_string(a.gid) + ":") != std::string::npos)
      have_group = true;
  if (!have_group)
    group_.push_back(a.name + ":x:" + std::to_string(a.gid) + ":");
  write_accounts();
  if (a.make_home)
    mkdir(home, 0755, a.uid, a.gid);
}

// Starts a program inside the sandbox and returns its pid without waiting. argv[0] must be a full
// path, as execve does not search PATH. A descriptor below 0 stands for /dev/null, and the child
// exits with 126 if it can't enter the namespaces or cwd, 127 if the exec fails.
pid_t Sandbox::spawn(const std::vector<std::string> &argv, int in, int out, int err,
                     const std::vector<std::string> &extra_env, const std::string &cwd)
{
  std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  // What the sanitizers find in the programs goes to files that the
  // sandbox reports when it ends.
  for (char **ep = environ; *ep; ep++)
    if (strncmp(*ep, "ASAN_OPTIONS=", 13) == 0 || strncmp(*ep, "UBSAN_OPTIONS=", 14) == 0)
      env.push_back(std::string(*ep) + ":log_path=" + SANITIZER_LOG);
    else if (strncmp(*ep, "LSAN_OPTIONS=", 13) == 0)
      env.push_back(*ep);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // These hold pointers into argv and env, so neither may change before the exec. They are built
  // before the fork because the process has threads, and a forked child should not allocate
  // memory.
  std::vector<char *> av, ev;
  for (auto &a : argv)
    av.push_back(const_cast<char *>(a.c_str()));
  av.push_back(nullptr);
  for (auto &e : env)
    ev.push_back(const_cast<char *>(e.c_str()));
  ev.push_back(nullptr);
  std::string mnt = "/proc/" + std::to_string(holder_) + "/ns/mnt";
  std::string uts = "/proc/" + std::to_string(holder_) + "/ns/uts";
  int mnt_fd = open(mnt.c_str(), O_RDONLY | O_CLOEXEC);
  int uts_fd = open(uts.c_str(), O_RDONLY | O_CLOEXEC);

  pid_t pid = fork();
  if (pid == 0) {
    // Entering the mount namespace resets the root and working directory, so chdir and the opening
    // of /dev/null must come after it.
    if (setns(mnt_fd, CLONE_NEWNS) < 0 || setns(uts_fd, CLONE_NEWUTS) < 0)
      _exit(126);
    if (chdir(cwd.c_str()) < 0)
      _exit(126);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(in >= 0 ? in : null_fd, 0);
    dup2(out >= 0 ? out : null_fd, 1);
    dup2(err >= 0 ? err : null_fd, 2);
    // The copies on 0 to 2 stay; everything else is closed, so the program can't hold open pipes
    // or sockets of the test.
    close_range(3, ~0U, 0);
    sigset_t all;
    // Despite its name the set is empty, so the program starts with no signal blocked.
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  close(mnt_fd);
  close(uts_fd);
  return pid;
}

int Sandbox::run(const std::vector<std::string> &argv, std::string *out, std::string *err,
                 int seconds)
{
  int o[2], e[2];
  if (pipe2(o, O_CLOEXEC) < 0 || pipe2(e, O_CLOEXEC) < 0)
    return -1;
  pid_t pid = spawn(argv, -1, o[1], e[1]);
  // The parent's write ends must go, or the reads below would not see end of file when the program
  // exits.
  close(o[1]);
  close(e[1]);
  std::string *dest[2] = {out, err};
  struct pollfd pfd[2] = {{o[0], POLLIN, 0}, {e[0], POLLIN, 0}};
  int open_fds = 2;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || poll(pfd, 2, (int)left) <= 0)
      break;
    // Both pipes are drained as data comes, since a program blocked on a full stderr would
    // otherwise never finish its stdout. Output with no destination is read and dropped.
    for (int i = 0; i < 2; i++) {
      if (pfd[i].fd < 0 || !pfd[i].revents)
        continue;
      char buf[4096];
      ssize_t n = ::read(pfd[i].fd, buf, sizeof(buf));
      if (n <= 0) {
        close(pfd[i].fd);
        // poll skips a negative descriptor, so the closed pipe drops out while the other is still
        // served.
        pfd[i].fd = -1;
        open_fds--;
      } else if (dest[i]) {
        dest[i]->append(buf, (size_t)n);
      }
    }
  }
  for (auto &p : pfd)
    if (p.fd >= 0)
      close(p.fd);
  // Open pipes here mean that the time ran out or poll failed, so the program gets one more
  // second. If both closed, it may still be exiting and gets the full time.
  int status = wait_child(pid, open_fds > 0 ? 1 : seconds);
  if (status == -1) {
    kill(pid, SIGKILL);
    wait_child(pid, 10);
    return -1;
  }
  return testsupport::exit_code(status);
}

pid_t Sandbox::connection_pid(size_t from)
{
  // The listener logs the fork itself, and its line may come in after the
  // child has already answered the client: wait for the first one at or
  // after the mark the caller took before it connected.
  const std::string prefix = "debug: Forked child ";
  int i = wait_log(prefix, from);
  if (i < 0)
    return 0;
  // The index from wait_log stays good after its lock is released, because lines_ is only appended
  // to.
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string &text = lines_[i].text;
  return atoi(text.c_str() + text.find(prefix) + prefix.size());
}

// Unlike wait_child it does not reap and works for processes that are not children of the test.
// ESRCH means that the process was already gone.
bool Sandbox::wait_gone(pid_t pid, int seconds)
{
  int pidfd = pidfd_open(pid, 0);
  if (pidfd < 0)
    return errno == ESRCH;
  struct pollfd pfd = {pidfd, POLLIN, 0};
  int r = poll(&pfd, 1, seconds * 1000);
  close(pidfd);
  return r > 0;
}

// Sends a numbered mark through the log socket itself. Datagrams are received in the order they
// were queued, so once the reader has seen the mark, the messages sent before it are in lines_.
void Sandbox::sync_log()
{
  if (!reader_.joinable())
    return;
  unsigned long mine;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mine = ++syncs_sent_;
  }
  std::string mark = kSyncMark + std::to_string(mine);
  struct sockaddr_un sun;
  memset(&sun, 0, sizeof(sun));
  sun.sun_family = AF_UNIX;
  snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path("/dev/log").c_str());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool sent = fd >= 0 && sendto(fd, mark.data(), mark.size(), 0, (struct sockaddr *)&sun,
                                sizeof(sun)) == (ssize_t)mark.size();
  if (fd >= 0)
    close(fd);
  if (!sent) {
    ADD_FAILURE() << "cannot reach the log sink: " << strerror(errno);
    return;
  }
  // The deadline only turns a reader that hangs into a failure.
  std::unique_lock<std::mutex> lock(mutex_);
  // At least, not equal: the reader may already have taken a later mark by the time this thread
  // wakes.
  if (!cond_.wait_for(lock, std::chrono::seconds(120), [&] { return syncs_seen_ >= mine; }))
    ADD_FAILURE() << "the log sink's reader did not take its own mark";
}

std::vector<LogLine> Sandbox::logs()
{
  sync_log();
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

// Gives the index that the next line will have. Taken before an action, it keeps a later wait from
// matching older messages.
size_t Sandbox::log_mark()
{
  sync_log();
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_.size();
}

int Sandbox::wait_log(const std::string &text, size_t from, int seconds)
{
  return wait_log_any({text}, from, seconds);
}

int Sandbox::wait_log_any(const std::vector<std::string> &texts, size_t from, int seconds)
{
  std::unique_lock<std::mutex> lock(mutex_);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // i is kept between wake-ups, so a line is searched once. The result is the line's index, which
  // can serve as the next starting point.
  size_t i = from;
  for (;;) {
    for (; i < lines_.size(); i++)
      for (auto &text : texts)
        if (lines_[i].text.find(text) != std::string::npos)
          return (int)i;
    // A timeout alone does not end the search: if lines came in at the last moment, the loop looks
    // through them first.
    if (cond_.wait_until(lock, end) == std::cv_status::timeout && i == lines_.size())
      return -1;
  }
}

int Sandbox::count_log(const std::string &text)
{
  sync_log();
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (auto &l : lines_)
    if (l.text.find(text) != std::string::npos)
      n++;
  return n;
}

// Seeded from /dev/urandom on first use and then shared by the whole process. Nothing locks it, so
// it is for the test's main thread.
RandomState &test_random()
{
  static RandomState state;
  static bool made = false;
  if (!made) {
    unsigned char noise[1024];
    int fd = open("/dev/urandom", O_RDONLY);
    (void)!::read(fd, noise, sizeof(noise));
    close(fd);
    memset(&state, 0, sizeof(state));
    random_add_noise(&state, noise, sizeof(noise));
    random_stir(&state);
    made = true;
  }
  return state;
}

RSAPrivateKey &host_key()
{
  static RSAPrivateKey key;
  static bool made = false;
  if (!made) {
    RSAPublicKey pub;
    rsa_generate_key(&key, &pub, &test_random(), 1024);
    rsa_clear_public_key(&pub);
    made = true;
  }
  return key;
}

// which runs from 0 to 2. A key is made on first use and stays the same for the rest of the
// process, so a line from key_line(0) and a login with user_key(0) match.
RSAPrivateKey &user_key(int which)
{
  static RSAPrivateKey keys[3];
  static bool made[3];
  if (!made[which]) {
    RSAPublicKey pub;
    rsa_generate_key(&keys[which], &pub, &test_random(), 768);
    rsa_clear_public_key(&pub);
    made[which] = true;
  }
  return keys[which];
}

std::string public_key_text(const RSAPrivateKey &key)
{
  char *e = mpz_get_str(nullptr, 10, key.e);
  char *n = mpz_get_str(nullptr, 10, key.n);
  std::string text = std::to_string(key.bits) + " " + e + " " + n;
  void (*freefunc)(void *, size_t);
  // mpz_get_str took the strings from GMP's current allocator, which main replaces, so they must
  // go back through the matching function with their full size, the final zero included.
  mp_get_memory_functions(nullptr, nullptr, &freefunc);
  freefunc(e, strlen(e) + 1);
  freefunc(n, strlen(n) + 1);
  return text;
}

Kerwind::~Kerwind()
{
  stop();
  if (err_fd_ >= 0)
    close(err_fd_);
}

// The port is not written to the file; the callers pass it with -p. The test's own settings come
// ahead of the fixed ones.
void Kerwind::write_config(const std::string &config, int port)
{
  (void)port;
  sb_.write("/etc/kerwind_config", config +
                                       "\nListenAddress 127.0.0.1\n"
                                       "HostKey /etc/kerwin_host_key\n"
                                       "RandomSeed /etc/kerwin_random_seed\n"
                                       "PidFile /run/kerwind.pid\n",
            0644);
}

bool Kerwind::start(const std::string &config, const std::vector<std::string> &args)
{
  // The port was free when it was picked, but another process may take it before the daemon binds.
  // A "Bind to port" message leads to another try with a new port.
  for (int attempt = 0; attempt < 5; attempt++) {
    port_ = testsupport::free_loopback_port();
    write_config(config, port_);
    // Taken before the spawn, so that messages of an earlier daemon or attempt are not mistaken
    // for this one's.
    size_t mark = sb_.log_mark();
    std::vector<std::string> argv = {KERWIND_PATH, "-f", "/etc/kerwind_config", "-p",
                                     std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t first = sb_.spawn(argv);
    // The spawned process exits with 0 once the daemon has detached, so the daemon's own pid has
    // to come from the pid file below.
    int status = wait_child(first, 60);
    if (status == -1 || testsupport::exit_code(status) != 0)
      return false;
    int at = sb_.wait_log_any({"RSA key generation complete.", "Bind to port"}, mark, 60);
    if (at < 0)
      return false;
    if (sb_.logs()[at].text.find("Bind to port") != std::string::npos)
      continue;
    pid_ = atoi(sb_.read("/run/kerwind.pid").c_str());
    return pid_ > 0;
  }
  return false;
}

// With -d the daemon stays a direct child, so its pid is known from spawn, its exit status can be
// collected by wait_exit and its stderr comes through a pipe.
bool Kerwind::start_debug(const std::string &config, const std::vector<std::string> &args)
{
  for (int attempt = 0; attempt < 5; attempt++) {
    port_ = testsupport::free_loopback_port();
    write_config(config, port_);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
      return false;
    size_t mark = sb_.log_mark();
    std::vector<std::string> argv = {KERWIND_PATH, "-d", "-f", "/etc/kerwind_config", "-p",
                                     std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    debug_pid_ = sb_.spawn(argv, -1, -1, fds[1]);
    close(fds[1]);
    // Drops the pipe of an earlier attempt or run, along with the text read from it.
    if (err_fd_ >= 0)
      close(err_fd_);
    err_fd_ = fds[0];
    err_.clear();
    int at = sb_.wait_log_any({"RSA key generation complete.", "Bind to port"}, mark, 60);
    if (at < 0)
      return false;
    if (sb_.logs()[at].text.find("Bind to port") == std::string::npos)
      return true;
    wait_child(debug_pid_, 10);
    debug_pid_ = -1;
  }
  return false;
}

int Kerwind::wait_exit(int seconds)
{
  if (debug_pid_ < 0)
    return -1;
  int status = wait_child(debug_pid_, seconds);
  if (status == -1)
    return -1;
  // Forgotten once reaped, since the number may be reused and stop() would then kill a stranger.
  // After a timeout it is kept, and the wait can be repeated.
  debug_pid_ = -1;
  return testsupport::exit_code(status);
}

// Takes what has arrived without blocking and returns everything since the daemon started, not
// only the new part.
std::string Kerwind::stderr_text()
{
  if (err_fd_ >= 0) {
    int flags = fcntl(err_fd_, F_GETFL);
    fcntl(err_fd_, F_SETFL, flags | O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_fd_, buf, sizeof(buf))) > 0)
      err_.append(buf, (size_t)n);
  }
  return err_;
}

void Kerwind::stop()
{
  if (pid_ > 0) {
    // Only asks the detached daemon to end. It is not waited for here; the sandbox's destructor
    // waits for or kills what remains.
    kill(pid_, SIGTERM);
    pid_ = -1;
  }
  if (debug_pid_ > 0) {
    kill(debug_pid_, SIGKILL);
    wait_child(debug_pid_, 10);
    debug_pid_ = -1;
  }
}

void ServerTest::SetUp()
{
  ASSERT_TRUE(sb.ok());
  sb.add_user("alice", 2001, "secret");
}

void ServerTest::start(const std::string &config)
{
  ASSERT_TRUE(server.start(config));
}

// The .kerwin directory and the file belong to the user, with uid also used as the gid, as
// add_user does. The home directory must exist already.
void ServerTest::authorized_keys(const std::string &text, const std::string &home, uid_t uid)
{
  sb.mkdir(home + "/.kerwin", 0700, uid, uid);
  sb.write(home + "/.kerwin/authorized_keys", text, 0600, uid, uid);
}

// key_line(0, "no-port-forwarding") gives the option, a space, then 768, the exponent and the
// modulus in decimal, and "test key" as the comment.
std::string ServerTest::key_line(int which, const std::string &options)
{
  return (options.empty() ? "" : options + " ") + public_key_text(user_key(which)) + " test key\n";
}

} // namespace kt

int main(int argc, char **argv)
{
  // Daemons the tests start are reparented here, so that they can be
  // reaped and never outlive the test.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // A write to a connection that the daemon has closed then returns an error instead of killing
  // the test program.
  signal(SIGPIPE, SIG_IGN);
  // Must come before the first GMP number is allocated, as memory from one allocator can't be
  // released by another. The test keys are made on first use, so they come later.
  rsa_set_mp_memory_allocation();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
