/*
 * Runs kerwin against scripted servers inside a private view of the system, and hands tests its
 * output, its exit code and a transcript of what the server saw. The setup step makes the mounts,
 * the scratch directory and the test user that the rest relies on, and has to happen in the test's
 * process before anything is forked. A server child listens on loopback, does the key exchange and
 * passes the open packet connection to the test's script; its notes travel back through a pipe
 * that is read when the server is finished. Keys, cookies and challenges come from pools filled
 * with constant numbers.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "buffer.h"
#include "cipher.h"
#include "packet.h"
#include "randoms.h"
#include "ssh.h"
#include "testlog.h"
#include "testutil.h"
#include "testsupport/tempdir.h"
#include "authfile.h"
#include "xmalloc.h"
#include "yexcall_wire.h"

#ifndef KERWIN_PATH
#error "KERWIN_PATH must name the kerwin program"
#endif

namespace harness {

namespace {

// The process that ran setup(). A forked child has another pid, which is how the code tells the
// owner of the mounts and the scratch directory from its children.
pid_t setup_pid = -1;
std::string scratch_dir;
User the_user;

// Forked children inherit this exit handler, so the pid check keeps a child that ends normally
// from deleting the directory under the test. The mounts go first because their upper layers lie
// in the scratch directory.
void cleanup_namespace()
{
  if (getpid() != setup_pid)
    return;
  umount2("/etc", MNT_DETACH);
  umount2("/usr", MNT_DETACH);
  testsupport::remove_tree(scratch_dir);
}

void die(const char *what)
{
  perror(what);
  abort();
}

void append_file(const std::string &path, const std::string &text)
{
  std::ofstream f(path, std::ios::app);
  f << text;
}

} // namespace

// Read by setup(), kerwin_env() and exec_kerwin(); an empty path or home means the harness's own.
// The enter function must be set before the first setup() if the private network is to be left
// out, since that choice is made once.
static World the_world;

// Enters a network namespace of its own whose loopback is up.
static void private_network()
{
  if (unshare(CLONE_NEWNET) < 0)
    die("unshare network");
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "lo");
  if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) < 0)
    die("loopback flags");
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0)
    die("loopback up");
  close(s);
}

// Does its work once per process and returns at once after that. A forked child counts as a new
// process, so scratch() or user() called there would build a second set of mounts; children use
// the values they inherited instead.
void setup()
{
  if (setup_pid == getpid())
    return;
  // Recorded before the work is done, because reset_home() below calls setup() again and would
  // otherwise recurse.
  setup_pid = getpid();
  if (unshare(CLONE_NEWNS) < 0)
    die("unshare");
  // Where the root mount is shared, mounts made in the new namespace would spread back to the rest
  // of the machine. Making the whole tree private stops that before the overlays are mounted.
  if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) < 0)
    die("mount private");
  // A network of its own (with its own loopback) too, unless kerwin runs in
  // another world: a set-uid kerwin takes privileged ports from 1023 down,
  // which other tests on the machine may be counting on.
  if (!the_world.enter)
    private_network();
  char templ[] = "/tmp/kerwin-test.XXXXXX";
  if (!mkdtemp(templ))
    die("mkdtemp");
  scratch_dir = templ;
  // mkdtemp makes the directory with mode 0700, and kerwin running as the test user could not
  // reach its home or bin in it.
  chmod(templ, 0755);
  // /etc and /usr are the test's own: what kerwin reads or starts there
  // (system files, rsh) is written into upper layers in the scratch dir.
  for (const char *dir : {"etc", "usr"}) {
    // The overlay is mounted over the very directory it uses as its lower layer: reads show the
    // real files, while writes land in the upper directory. The work directory has to be on the
    // same file system as the upper one.
    std::string upper = scratch_dir + "/" + dir + "-upper";
    std::string work = scratch_dir + "/" + dir + "-work";
    mkdir(upper.c_str(), 0755);
    mkdir(work.c_str(), 0755);
    std::string target = std::string("/") + dir;
    std::string opts = "lowerdir=" + target + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", target.c_str(), "overlay", 0, opts.c_str()) < 0)
      die("mount overlay");
  }
  atexit(cleanup_namespace);

  mkdir((scratch_dir + "/home").c_str(), 0755);
  mkdir((scratch_dir + "/bin").c_str(), 0755);
  the_user.name = "kwuser";
  the_user.uid = 42420;
  the_user.gid = 42420;
  the_user.home = scratch_dir + "/home/kwuser";
  // This must follow the mounts, or the line would go into the machine's real password file.
  // Kerwin needs the entry to find a name and home for uid 42420.
  append_file("/etc/passwd", "kwuser:x:42420:42420:kerwin test user:" + the_user.home +
                                 ":/bin/sh\n");
  append_file("/etc/group", "kwuser:x:42420:\n");
  rsa_set_mp_memory_allocation();
  log_init("harness", 0, 0, 1, SYSLOG_FACILITY_USER);
  reset_home();
}

std::string scratch(const std::string &name)
{
  setup();
  return scratch_dir + "/" + name;
}

const User &user()
{
  setup();
  return the_user;
}

// Removing the old file first means a link at that path is replaced and not followed. The mode is
// set again after opening because open applies the umask. A failed ASSERT leaves only this
// function; the calling test goes on, marked as failed.
void write_file(const std::string &path, const std::string &text, mode_t mode)
{
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
  fchmod(fd, mode);
  close(fd);
}

void write_user_file(const std::string &path, const std::string &text, mode_t mode)
{
  write_file(path, text, mode);
  ASSERT_EQ(chown(path.c_str(), the_user.uid, the_user.gid), 0);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string &path)
{
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Puts the user's home back to a known state: only a .kerwin directory with a seed file, both
// owned by the test user. Files that an earlier test left there are gone, so call it before
// writing a test's own.
void reset_home()
{
  setup();
  testsupport::remove_tree(the_user.home);
  mkdir(the_user.home.c_str(), 0755);
  ASSERT_EQ(chown(the_user.home.c_str(), the_user.uid, the_user.gid), 0);
  std::string dir = the_user.file(".kerwin");
  mkdir(dir.c_str(), 0755);
  ASSERT_EQ(chown(dir.c_str(), the_user.uid, the_user.gid), 0);
  std::string seed(512, 0);
  // A fixed pattern, cut to a byte, in place of random data: the file starts 7, 138, 13, since 2 *
  // 131 + 7 = 269 and 269 - 256 = 13.
  for (size_t i = 0; i < seed.size(); i++)
    seed[i] = (char)(i * 131 + 7);
  write_user_file(dir + "/random_seed", seed);
}

void set_world(const World &world)
{
  the_world = world;
}

void reset_world()
{
  the_world = World();
}

// Builds the whole environment from nothing, so variables of the test's own process do not reach
// kerwin. Entries in extra replace the defaults of the same name; a default can be set to empty
// this way but not left out.
std::vector<std::string> kerwin_env(const std::map<std::string, std::string> &extra)
{
  std::map<std::string, std::string> env = {
      {"PATH", the_world.path.empty() ? scratch_dir + "/bin:/usr/bin:/bin" : the_world.path},
      {"TERM", "xterm"},
      {"HOME", the_world.home.empty() ? the_user.home : the_world.home},
  };
  for (auto &e : extra)
    env[e.first] = e.second;
  std::vector<std::string> out;
  for (auto &e : env)
    out.push_back(e.first + "=" + e.second);
  return out;
}

namespace {

// Turns the calling child process into kerwin and does not return. Exit code 126 means the
// preparation failed and 127 that the program could not be started. The world is entered first,
// while the process still has the rights it began with.
[[noreturn]] void exec_kerwin(const std::vector<std::string> &args,
                              const std::map<std::string, std::string> &env, bool as_root)
{
  if (the_world.enter)
    the_world.enter();
  if (!as_root) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    gid_t groups[1] = {the_user.gid};
    if (setgroups(1, groups) < 0 || setgid(the_user.gid) < 0 || setuid(the_user.uid) < 0)
      _exit(126);
  }
  if (chdir(the_world.home.empty() ? the_user.home.c_str() : the_world.home.c_str()) < 0)
    _exit(126);
  // argv and envp hold bare pointers into these strings and into args, so the strings must stay
  // alive and unchanged until execve.
  std::vector<std::string> envs = kerwin_env(env);
  std::vector<char *> argv, envp;
  std::string program = KERWIN_PATH;
  std::string argv0 = "kerwin";
  size_t first = 0;
  // A leading "@path" runs that program instead (a link to kerwin).
  if (!args.empty() && args[0][0] == '@') {
    program = args[0].substr(1);
    argv0 = program;
    first = 1;
  }
  argv.push_back(const_cast<char *>(argv0.c_str()));
  for (size_t i = first; i < args.size(); i++)
    argv.push_back(const_cast<char *>(args[i].c_str()));
  argv.push_back(nullptr);
  for (auto &e : envs)
    envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  execve(program.c_str(), argv.data(), envp.data());
  _exit(127);
}

} // namespace

// Starts kerwin without a controlling terminal, with pipes for its
// standard input, output and error (the parent's ends in fds); with
// null_output its standard output is /dev/null (fds[1] is then -1).
static pid_t spawn_kerwin(const std::vector<std::string> &args,
                          const std::map<std::string, std::string> &env, bool as_root, int fds[3],
                          bool null_output = false)
{
  // Run before the fork, so that the child inherits the finished mounts and user.
  setup();
  int in[2], out[2], err[2];
  if (pipe(in) < 0 || pipe(err) < 0)
    return -1;
  if (null_output) {
    out[0] = -1;
    out[1] = open("/dev/null", O_WRONLY);
  } else if (pipe(out) < 0) {
    return -1;
  }
  if (out[1] < 0)
    return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // After dup2 the originals are surplus, and one would do harm: with its own copy of the write
    // end of its input open, kerwin would never see the end of that input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      if (fd >= 0)
        close(fd);
    setsid();
    exec_kerwin(args, env, as_root);
  }
  // The parent gives up the child's ends for the same reason in the other direction: its reads
  // reach end of file only when no process holds the write ends any more.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Writing to a kerwin that has already ended then fails with an error the loops can handle,
  // where the signal would kill the test program.
  signal(SIGPIPE, SIG_IGN);
  fds[0] = in[1];
  fds[1] = out[0];
  fds[2] = err[0];
  return pid;
}

// Closes the parent's pipe ends and waits for kerwin: its exit code.
static int finish_kerwin(pid_t pid, int in, int out, int err)
{
  // The input is closed before the wait, so a kerwin still reading sees end of file. A descriptor
  // of -1 was closed earlier or never opened.
  for (int fd : {in, out, err})
    if (fd >= 0)
      close(fd);
  int status;
  waitpid(pid, &status, 0);
  return testsupport::exit_code(status);
}

// Feeds the input and collects both outputs in one poll loop. The loop ends when standard output
// and standard error have both reached end of file, so a process that kerwin leaves behind with
// either of them open keeps it going. If kerwin cannot be started, the result is returned as
// constructed.
Result run_kerwin(const std::vector<std::string> &args, const std::string &input,
                  const std::map<std::string, std::string> &env, bool as_root)
{
  Result r;
  int in[2], out[2], err[2], fds[3];
  pid_t pid = spawn_kerwin(args, env, as_root, fds);
  if (pid < 0)
    return r;
  in[1] = fds[0];
  out[0] = fds[1];
  err[0] = fds[2];
  size_t written = 0;
  int infd = in[1];
  // With nothing to send, the pipe is closed at once and kerwin reads end of file straight away.
  if (input.empty()) {
    close(infd);
    infd = -1;
  }
  bool out_open = true, err_open = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (out_open || err_open) {
    // poll skips entries whose descriptor is negative and clears their revents, which is how a
    // finished stream drops out of the loop.
    struct pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {infd, POLLOUT, 0}};
    if (!out_open)
      p[0].fd = -1;
    if (!err_open)
      p[1].fd = -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "kerwin did not end; stderr:\n" << r.err;
      break;
    }
    // The one second limit only brings the loop round to check the deadline while kerwin is
    // silent.
    if (poll(p, 3, 1000) <= 0)
      continue;
    char buf[65536];
    // Any event leads to a read, a hangup included: the read then returns 0 and marks the stream
    // as ended.
    if (p[0].revents) {
      ssize_t n = read(out[0], buf, sizeof(buf));
      if (n <= 0)
        out_open = false;
      else
        r.out.append(buf, (size_t)n);
    }
    if (p[1].revents) {
      ssize_t n = read(err[0], buf, sizeof(buf));
      if (n <= 0)
        err_open = false;
      else
        r.err.append(buf, (size_t)n);
    }
    if (infd >= 0 && p[2].revents) {
      ssize_t n = write(infd, input.data() + written, input.size() - written);
      if (n > 0)
        written += (size_t)n;
      // A failed write means kerwin has stopped reading. That ends only the input; the loop goes
      // on collecting output.
      if (n < 0 || written == input.size()) {
        close(infd);
        infd = -1;
      }
    }
  }
  r.status = finish_kerwin(pid, infd, out[0], err[0]);
  return r;
}

namespace {

// The stream's bytes in order, as stream_byte gives them, without a
// division per byte (the benchmark pushes hundreds of megabytes).
struct StreamPattern {
  size_t i = 0, q = 0, r = 0; // i = q * 4099 + r
  char next()
  {
    // Within a run of 4099 bytes each value is 7 more than the last, modulo 256. Where q goes up
    // the step is 8: byte 4098 is 14 and byte 4099 is 22. Without q the pattern would repeat every
    // 256 bytes, and a lost block of that length would go unnoticed.
    char c = (char)((i * 7 + q) & 0xff);
    i++;
    if (++r == 4099) {
      r = 0;
      q++;
    }
    return c;
  }
};

} // namespace

// Pushes input_bytes of the pattern through kerwin and checks what comes back against a second
// copy of the pattern as it arrives, so neither side is held in memory. A null output_bytes sends
// kerwin's output to /dev/null, and neither result pointer is then written.
Result run_kerwin_stream(const std::vector<std::string> &args, size_t input_bytes,
                         size_t *output_bytes, bool *output_matches)
{
  Result r;
  int in[2], out[2], err[2], fds[3];
  bool null_output = output_bytes == nullptr;
  pid_t pid = spawn_kerwin(args, {}, false, fds, null_output);
  if (pid < 0)
    return r;
  in[1] = fds[0];
  out[0] = fds[1];
  err[0] = fds[2];
  // A blocking write could wait for kerwin to read while kerwin waits for its output to be read,
  // and neither would move.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::vector<char> chunk(65536);
  // Input is made once: what a write does not take waits for the next.
  std::vector<char> pending(65536);
  size_t pending_at = 0, pending_end = 0;
  StreamPattern source, sink;
  size_t written = 0, got = 0;
  bool matches = true;
  int infd = in[1];
  bool out_open = !null_output, err_open = true;
  while (out_open || err_open) {
    struct pollfd p[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                          {err_open ? err[0] : -1, POLLIN, 0},
                          {infd, POLLOUT, 0}};
    // The limit is 60 seconds without any event, not a limit on the whole run, so a long transfer
    // that keeps moving is left alone.
    if (poll(p, 3, 60000) <= 0) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "kerwin stalled; stderr:\n" << r.err;
      break;
    }
    if (p[0].revents) {
      ssize_t n = read(out[0], chunk.data(), chunk.size());
      if (n <= 0)
        out_open = false;
      // The call to sink.next() stands first so that it runs even after a mismatch and the pattern
      // keeps its place. The loop does nothing when the read returned 0 or an error.
      for (ssize_t i = 0; i < n; i++)
        matches = (chunk[(size_t)i] == sink.next()) && matches;
      if (n > 0)
        got += (size_t)n;
    }
    if (p[1].revents) {
      ssize_t n = read(err[0], chunk.data(), chunk.size());
      if (n <= 0)
        err_open = false;
      else
        r.err.append(chunk.data(), (size_t)n);
    }
    if (infd >= 0 && p[2].revents) {
      if (pending_at == pending_end) {
        pending_at = 0;
        // The last refill is shorter: 100000 bytes go as 65536 and then 34464. An input of 0 bytes
        // leaves the buffer empty, skips the write and closes the pipe below.
        pending_end = std::min(pending.size(), input_bytes - written);
        for (size_t i = 0; i < pending_end; i++)
          pending[i] = source.next();
      }
      ssize_t n = pending_end > pending_at
                      ? write(infd, pending.data() + pending_at, pending_end - pending_at)
                      : 0;
      if (n > 0) {
        written += (size_t)n;
        pending_at += (size_t)n;
      }
      // EAGAIN means the pipe is full for now and the bytes stay pending; any other error ends the
      // input.
      if (n < 0 && errno != EAGAIN) {
        close(infd);
        infd = -1;
      }
      if (infd >= 0 && written == input_bytes) {
        close(infd);
        infd = -1;
      }
    }
  }
  r.status = finish_kerwin(pid, infd, out[0], err[0]);
  if (!null_output) {
    *output_bytes = got;
    *output_matches = matches && got == input_bytes;
  }
  return r;
}

bool start_kerwin_on_pty(testsupport::Pty &pty, const std::vector<std::string> &args,
                         const std::map<std::string, std::string> &env)
{
  setup();
  return pty.Start([&]() { exec_kerwin(args, env, false); });
}

// Plays a small job-control shell on the terminal: kerwin runs in a process group of its own in
// the foreground, and the shell waits for it, stops when it stops and passes on its exit code.
bool start_kerwin_on_pty_as_job(testsupport::Pty &pty, const std::vector<std::string> &args,
                                const std::map<std::string, std::string> &env)
{
  setup();
  return pty.Start([&]() {
    // Holds the job back until it owns the terminal. Each side closes its unused end, so if the
    // shell dies first the job's read returns 0 and it exits without starting kerwin.
    int go[2];
    if (pipe(go) < 0)
      _exit(126);
    pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      char c;
      close(go[1]);
      if (read(go[0], &c, 1) != 1) // the terminal is the job's now
        _exit(126);
      close(go[0]);
      exec_kerwin(args, env, false);
    }
    // Both processes set the group, because either may run first and the group has to exist before
    // tcsetpgrp names it.
    setpgid(job, job);
    // Changing the foreground group from a background process raises SIGTTOU, which would stop the
    // shell. It is ignored only after the fork, since an ignored signal stays ignored across
    // execve and kerwin would inherit that.
    signal(SIGTTOU, SIG_IGN);
    tcsetpgrp(0, job);
    close(go[0]);
    if (write(go[1], "g", 1) != 1)
      _exit(126);
    close(go[1]);
    // The shell stays until every process of the job is gone, its own
    // children's too (it is their reaper), as a login shell would.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int code = 126;
    // Ends when waitpid has no children left. Adopted processes are reaped here too, but only the
    // job itself sets the exit code.
    for (;;) {
      int status;
      pid_t pid = waitpid(-1, &status, WUNTRACED);
      if (pid < 0) {
        if (errno == EINTR)
          continue;
        _exit(code);
      }
      // Stopping itself lets whoever watches the shell see that the job was suspended. When the
      // shell is continued, raise returns and the whole job group is continued with it.
      if (pid == job && WIFSTOPPED(status)) {
        raise(SIGSTOP);
        kill(-job, SIGCONT);
        continue;
      }
      if (pid == job)
        code = testsupport::exit_code(status);
    }
  });
}

// Searches the writable mappings of another process, page by page, for the given bytes. Mappings
// larger than 4 GB are passed over. If the memory cannot be opened it returns false, as for "not
// found", so the added failure is what tells the two apart.
bool process_memory_contains(pid_t pid, const std::string &bytes)
{
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
  int pagemap = open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY);
  if (mem < 0 || pagemap < 0) {
    ADD_FAILURE() << "cannot read the memory of " << pid;
    return false;
  }
  const unsigned long page = 4096;
  bool found = false;
  std::string line;
  // The tail of the previous page, so that a match across pages is seen.
  std::string carry;
  while (!found && std::getline(maps, line)) {
    unsigned long start, end;
    char perms[8];
    if (sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, perms) != 3 || perms[1] != 'w' ||
        end - start > (4ul << 30))
      continue;
    carry.clear();
    // The pagemap file has one 8-byte entry per page of address space: a mapping at 0x10000 starts
    // at page 16, so its entries begin at offset 128.
    std::vector<uint64_t> entries((end - start) / page);
    if (pread(pagemap, entries.data(), entries.size() * 8, (off_t)(start / page * 8)) < 0)
      continue;
    for (size_t i = 0; i < entries.size() && !found; i++) {
      // Bits 63 and 62 mark a page as present or swapped out. With neither set no page is held
      // there to search, and the carry is dropped because the next page read would not adjoin it.
      if (!(entries[i] & (3ull << 62))) {
        carry.clear();
        continue;
      }
      std::string chunk(page, 0);
      if (pread(mem, &chunk[0], page, (off_t)(start + i * page)) != (ssize_t)page) {
        carry.clear();
        continue;
      }
      std::string window = carry + chunk;
      found = window.find(bytes) != std::string::npos;
      // Keeps as many bytes as the pattern has. With 32 bytes sought, a match that starts 16 bytes
      // before the end of a page is found when the next page is joined on.
      carry = chunk.substr(page - std::min<size_t>(page, bytes.size()));
    }
  }
  close(mem);
  close(pagemap);
  return found;
}

// The child serves in an endless loop, so it has to be killed; the wait then keeps it from staying
// as a zombie.
FakeModule::~FakeModule()
{
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

namespace {

void put_bytes(std::string &out, const void *p, size_t n)
{
  out.append((const char *)p, n);
}

// The get-token record: ticket padded to 56 bytes at least, the clear
// token, the primary flag and the cell.
std::string token_record(const FakeToken &t)
{
  std::string out;
  // The length written is the padded one: a ticket of 20 bytes is recorded as 56, with 36 zero
  // bytes after it. The numbers go out in the machine's own byte order.
  uint32_t r = (uint32_t)std::max<size_t>(t.ticket.size(), 56);
  put_bytes(out, &r, 4);
  std::string ticket = t.ticket;
  ticket.resize(r, 0);
  out += ticket;
  put_bytes(out, &t.clear_size, 4);
  put_bytes(out, &t.kvno, 4);
  put_bytes(out, t.key, 8);
  put_bytes(out, &t.tarn_id, 4);
  put_bytes(out, &t.begin, 4);
  put_bytes(out, &t.end, 4);
  uint32_t primary = 0;
  put_bytes(out, &primary, 4);
  out += t.cell;
  out.push_back(0);
  return out;
}

// Handles one request and one reply per connection and never returns. The reply has out_len bytes
// of output even when the result is an error, in which case they are all zero.
void serve_token_calls(int listener, const std::vector<FakeToken> &tokens)
{
  for (;;) {
    int s = accept(listener, NULL, NULL);
    if (s < 0)
      continue;
    std::vector<char> msg(YEXCALL_MSG_MAX + 16);
    ssize_t n = recv(s, msg.data(), msg.size(), 0);
    struct yexcall_request rq;
    if (n < (ssize_t)sizeof(rq)) {
      close(s);
      continue;
    }
    memcpy(&rq, msg.data(), sizeof(rq));
    // The input follows the header and the optional path; a path_len that is zero or negative
    // means that no path was sent.
    const char *in = msg.data() + sizeof(rq) + (rq.path_len > 0 ? rq.path_len : 0);
    std::string out((size_t)rq.out_len, 0);
    int32_t result = -EINVAL;
    // Requests other than this one keep the result -EINVAL.
    if (rq.code == 20 && (rq.arg2 & 0xffff) == 0x5608) {
      // The index defaults to 0 when the input is too short to hold one. An index past the last
      // token gets -EDOM, so with two tokens, index 2 is the first to be refused.
      int32_t index = 0;
      if (rq.in_len >= 4)
        memcpy(&index, in, 4);
      if (index < 0 || (size_t)index >= tokens.size()) {
        result = -EDOM;
      } else if (tokens[(size_t)index].error) {
        result = -tokens[(size_t)index].error;
      } else {
        std::string record = token_record(tokens[(size_t)index]);
        memcpy(&out[0], record.data(), std::min(record.size(), out.size()));
        result = 0;
      }
    }
    struct yexcall_reply reply = {};
    reply.magic = YEXCALL_REPLY_MAGIC;
    reply.result = result;
    reply.out_len = (int32_t)out.size();
    std::string answer((const char *)&reply, sizeof(reply));
    answer += out;
    send(s, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(s);
  }
}

} // namespace

void FakeModule::start(const std::string &path, const std::vector<FakeToken> &tokens)
{
  // A socket file left from an earlier run would make bind fail.
  unlink(path.c_str());
  int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
  if (listener < 0 || bind(listener, (struct sockaddr *)&sa, sizeof(sa)) < 0 ||
      listen(listener, 16) < 0)
    die("fake module socket");
  // Connecting to a Unix socket needs write permission on its file, and kerwin runs as the test
  // user. The socket already listens before the fork, so kerwin can connect as soon as start()
  // returns.
  chmod(path.c_str(), 0777);
  pid_ = fork();
  if (pid_ == 0)
    serve_token_calls(listener, tokens);
  close(listener);
}

namespace {

RSAPrivateKey keys[3];
bool keys_made = false;

// The three keys are drawn in turn from one pool, so changing the size or order of one changes
// those after it. The public halves are dropped because the private keys hold e and n as well.
void make_keys()
{
  if (keys_made)
    return;
  setup();
  RandomState pool;
  fixed_pool(&pool, 77);
  RSAPublicKey pub;
  rsa_generate_key(&keys[0], &pub, &pool, 1024);
  rsa_clear_public_key(&pub);
  rsa_generate_key(&keys[1], &pub, &pool, 768);
  rsa_clear_public_key(&pub);
  rsa_generate_key(&keys[2], &pub, &pool, 768);
  rsa_clear_public_key(&pub);
  keys_made = true;
}

} // namespace

RSAPrivateKey &host_key()
{
  make_keys();
  return keys[0];
}

RSAPrivateKey &server_key()
{
  make_keys();
  return keys[1];
}

RSAPrivateKey &identity_key()
{
  make_keys();
  return keys[2];
}

// Replaces the file at path with the shared identity key under the given passphrase, then gives it
// to the test user so that kerwin can read it as its own.
void save_identity(const std::string &path, const std::string &passphrase,
                   const std::string &comment)
{
  RandomState pool;
  fixed_pool(&pool, 21);
  unlink(path.c_str());
  ASSERT_TRUE(save_private_key(geteuid(), path.c_str(), passphrase.c_str(), &identity_key(),
                               comment.c_str(), &pool));
  ASSERT_EQ(chown(path.c_str(), the_user.uid, the_user.gid), 0);
}

// Writes host, bits, exponent and modulus in decimal. The two strings were allocated through GMP's
// current memory functions, so they go back through the matching free function, which wants the
// size with the final zero included.
std::string known_hosts_line(const std::string &host, const RSAPrivateKey &key)
{
  char *e = mpz_get_str(NULL, 10, key.e);
  char *n = mpz_get_str(NULL, 10, key.n);
  std::string line = host + " " + std::to_string(key.bits) + " " + e + " " + n + "\n";
  void (*free_fn)(void *, size_t);
  mp_get_memory_functions(NULL, NULL, &free_fn);
  free_fn(e, strlen(e) + 1);
  free_fn(n, strlen(n) + 1);
  return line;
}

// Stops a server whose test never called finish(); after finish() both fields are -1 and nothing
// is left to do here.
ScriptedServer::~ScriptedServer()
{
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (transcript_fd_ >= 0)
    close(transcript_fd_);
}

namespace {

// Set only in the server's child. In the test's own process it stays -1, and Script::note then
// writes nothing.
int transcript_out = -1;

// The port is left at 0, so the kernel picks a free one, and getsockname reads back which it was.
int listen_loopback(int *port)
{
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sin);
  if (sock < 0 || bind(sock, (struct sockaddr *)&sin, sizeof(sin)) < 0 || listen(sock, 5) < 0 ||
      getsockname(sock, (struct sockaddr *)&sin, &len) < 0)
    die("listen");
  *port = ntohs(sin.sin_port);
  return sock;
}

void put_key(const RSAPrivateKey &key)
{
  packet_put_int(key.bits);
  packet_put_mp_int(key.e);
  packet_put_mp_int(key.n);
}

// Plays the server's half of the SSH 1 opening on an accepted socket: identification, public keys,
// session key, encryption and user name. The script takes over with the user message read but not
// answered, so its first duty is to reply to it.
void serve(int sock, const std::function<void(Script &)> &script, const ServerSetup &setup)
{
  RSAPrivateKey &hk = setup.host ? *setup.host : host_key();
  RSAPrivateKey &sk = setup.server ? *setup.server : server_key();
  Script s;
  if (write(sock, setup.ident.data(), setup.ident.size()) < 0)
    _exit(2);
  // Read one byte at a time so that nothing after the newline is taken away from the packet code.
  char c;
  std::string client_ident;
  while (read(sock, &c, 1) == 1 && c != '\n')
    client_ident += c;
  s.note("ident " + client_ident);

  struct sockaddr_in peer;
  socklen_t peer_len = sizeof(peer);
  if (getpeername(sock, (struct sockaddr *)&peer, &peer_len) == 0 && ntohs(peer.sin_port) < 1024)
    s.note("privileged port");

  // Static because the packet code is given its address and the connection outlives this function.
  static RandomState pool;
  fixed_pool(&pool, 5);
  packet_set_connection(sock, sock, &pool);
  unsigned char cookie[8];
  for (auto &b : cookie)
    b = (unsigned char)random_get_byte(&pool);
  packet_start(SSH_SMSG_PUBLIC_KEY);
  for (auto b : cookie)
    packet_put_char(b);
  put_key(sk);
  put_key(hk);
  packet_put_int(SSH_PROTOFLAG_HOST_IN_FWD_OPEN);
  packet_put_int(setup.cipher_mask);
  packet_put_int(setup.auth_mask);
  packet_send();
  packet_write_wait();

  packet_read_expect(SSH_CMSG_SESSION_KEY);
  int cipher = packet_get_char();
  for (auto b : cookie)
    if (packet_get_char() != b)
      packet_disconnect("IP Spoofing check bytes do not match.");
  mpz_t key;
  mpz_init(key);
  packet_get_mp_int(key);
  packet_set_protocol_flags(packet_get_int());
  // The client encrypts with the smaller modulus first and the larger one second, so the larger
  // has to be undone first. With the default keys, 768 bits for the server and 1024 for the host,
  // the host key decrypts first.
  if (mpz_cmp(sk.n, hk.n) > 0) {
    rsa_private_decrypt(key, key, &sk);
    rsa_private_decrypt(key, key, &hk);
  } else {
    rsa_private_decrypt(key, key, &hk);
    rsa_private_decrypt(key, key, &sk);
  }
  compute_session_id(s.session_id, cookie, hk.bits, hk.n, sk.bits, sk.n);
  unsigned char session_key[32];
  mp_linearize_msb_first(session_key, 32, key);
  mpz_clear(key);
  // The client mixed the session id into the first 16 bytes of the key; the same XOR takes it out
  // again. Both sides must have computed the id from the same cookie and moduli, or the keys
  // differ.
  for (int i = 0; i < 16; i++)
    session_key[i] ^= s.session_id[i];
  packet_set_encryption_key(session_key, 32, cipher, 0);
  s.session_cipher = cipher_name(cipher);
  s.note("cipher " + s.session_cipher);
  send_type(SSH_SMSG_SUCCESS);
  packet_read_expect(SSH_CMSG_USER);
  s.user = get_string();
  s.note("user " + s.user);
  script(s);
}

} // namespace

// Accepts a single connection in a child and runs the script on it. The socket listens before the
// fork, so a client may connect at once, even before the child reaches accept.
void ScriptedServer::start_raw(const std::function<void(int sock)> &script)
{
  int listener = listen_loopback(&port_);
  int fds[2];
  if (pipe(fds) < 0)
    die("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    transcript_out = fds[1];
    int sock = accept(listener, NULL, NULL);
    close(listener);
    if (sock < 0)
      _exit(3);
    script(sock);
    close(sock);
    // _exit leaves without running exit handlers or returning into the copy of the test that the
    // child holds.
    _exit(0);
  }
  // If the parent kept this write end, the read loop in finish() would never reach end of file.
  close(fds[1]);
  close(listener);
  transcript_fd_ = fds[0];
}

void ScriptedServer::start(const std::function<void(Script &)> &script, const ServerSetup &setup)
{
  // Made before the fork, so that the test and the server share the same keys. Making them in the
  // child would also run setup() a second time there.
  make_keys();
  start_raw([&](int sock) {
    serve(sock, script, setup);
    packet_close();
  });
}

// Reads until the server's child closes the pipe by ending, so it blocks while the session is
// still under way. Call it after kerwin has ended.
std::string ScriptedServer::finish()
{
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(transcript_fd_, buf, sizeof(buf))) > 0)
    text.append(buf, (size_t)n);
  close(transcript_fd_);
  transcript_fd_ = -1;
  if (pid_ > 0) {
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return text;
}

void Script::note(const std::string &line)
{
  std::string text = line + "\n";
  if (transcript_out >= 0 && write(transcript_out, text.data(), text.size()) < 0)
    _exit(4);
}

void send_type(int type)
{
  packet_start(type);
  packet_send();
  packet_write_wait();
}

// On a match the payload is left for the caller to read. A wrong type is noted and its data
// dropped, and the script carries on, so the mismatch shows up in the transcript and not as a
// return value.
void expect_type(int type, Script &s)
{
  int got = packet_read();
  if (got != type) {
    s.note("expected " + std::to_string(type) + " got " + std::to_string(got));
    packet_get_all();
  }
}

// The length comes from the packet, so zero bytes inside the data are kept.
std::string get_string()
{
  unsigned int len;
  char *data = packet_get_string(&len);
  std::string text(data, len);
  xfree(data);
  return text;
}

// Sends 32 bytes encrypted with the public half of key and checks the proof that the client could
// decrypt them: the MD5 of the secret followed by the session id. It only returns the verdict; the
// script has to send success or failure.
bool rsa_challenge(Script &s, const RSAPrivateKey &key)
{
  static RandomState pool;
  // Refilled with the same number on each call, so every challenge in a session has the same
  // secret.
  fixed_pool(&pool, 13);
  unsigned char secret[32];
  for (auto &b : secret)
    b = (unsigned char)random_get_byte(&pool);
  mpz_t plain, challenge;
  mpz_init(plain);
  mpz_init(challenge);
  mp_unlinearize_msb_first(plain, secret, 32);
  // A copy of e and n, so clearing it afterwards leaves the caller's key alone.
  RSAPublicKey pub;
  pub.bits = key.bits;
  mpz_init_set(pub.e, key.e);
  mpz_init_set(pub.n, key.n);
  rsa_public_encrypt(challenge, plain, &pub, &pool);
  rsa_clear_public_key(&pub);
  packet_start(SSH_SMSG_AUTH_RSA_CHALLENGE);
  packet_put_mp_int(challenge);
  packet_send();
  packet_write_wait();
  mpz_clear(plain);
  mpz_clear(challenge);

  expect_type(SSH_CMSG_AUTH_RSA_RESPONSE, s);
  unsigned char response[16], expected[16];
  int zeros = 0;
  for (auto &b : response) {
    b = (unsigned char)packet_get_char();
    zeros += b == 0;
  }
  MD5Context md;
  MD5Init(&md);
  MD5Update(&md, secret, 32);
  MD5Update(&md, s.session_id, 16);
  MD5Final(expected, &md);
  // Tells a client that answered with 16 zero bytes from one that gave some other wrong answer.
  if (zeros == 16)
    s.note("zero response");
  return memcmp(response, expected, 16) == 0;
}

// Answers the requests before the command or shell.
static void serve_requests(Script &s)
{
  for (;;) {
    int type = packet_read();
    if (type == SSH_CMSG_EXEC_CMD) {
      s.note("exec " + get_string());
      break;
    }
    if (type == SSH_CMSG_EXEC_SHELL) {
      s.note("shell");
      break;
    }
    if (type == SSH_CMSG_REQUEST_COMPRESSION) {
      int level = (int)packet_get_int();
      s.note("compression " + std::to_string(level));
      send_type(SSH_SMSG_SUCCESS);
      // Starts after the reply has been sent, so that the reply itself still goes out
      // uncompressed.
      packet_start_compression(level);
      continue;
    }
    if (type == SSH_CMSG_REQUEST_PTY) {
      std::string term = get_string();
      int rows = (int)packet_get_int();
      int cols = (int)packet_get_int();
      packet_get_all();
      s.note("pty " + term + " " + std::to_string(rows) + "x" + std::to_string(cols));
      send_type(SSH_SMSG_SUCCESS);
      continue;
    }
    s.note("request " + std::to_string(type));
    packet_get_all();
    send_type(SSH_SMSG_FAILURE);
  }
}

// Sends the exit status and then keeps reading until the client confirms it, since input and the
// end-of-file message may still be on their way. Whatever arrives in between is noted.
static void finish_session(Script &s, int status)
{
  packet_start(SSH_SMSG_EXITSTATUS);
  packet_put_int((uint32_t)status);
  packet_send();
  packet_write_wait();
  for (;;) {
    int type = packet_read();
    if (type == SSH_CMSG_EXIT_CONFIRMATION)
      break;
    if (type == SSH_CMSG_EOF) {
      s.note("eof");
    } else if (type == SSH_CMSG_STDIN_DATA) {
      s.note("stdin " + get_string());
    } else {
      s.note("message " + std::to_string(type));
      packet_get_all();
    }
  }
  s.note("confirmed");
}

// Sends each piece of input back until the client's end of file, then ends with the given status.
// With ready set, a first line of output tells the test that the session is under way.
void serve_cat(Script &s, int status, bool ready)
{
  serve_requests(s);
  if (ready) {
    packet_start(SSH_SMSG_STDOUT_DATA);
    packet_put_string("ready\r\n", 7);
    packet_send();
  }
  unsigned long messages = 0, total = 0;
  for (;;) {
    int type = packet_read();
    if (type == SSH_CMSG_EOF) {
      // The total is noted only when some messages went unnoted: 20 messages give 16 lengths and
      // then this sum, while 10 give just their lengths.
      if (messages > 16)
        s.note("stdin total " + std::to_string(total));
      s.note("eof");
      break;
    }
    if (type == SSH_CMSG_WINDOW_SIZE) {
      int rows = (int)packet_get_int();
      int cols = (int)packet_get_int();
      packet_get_all();
      s.note("window " + std::to_string(rows) + "x" + std::to_string(cols));
      continue;
    }
    if (type != SSH_CMSG_STDIN_DATA) {
      s.note("message " + std::to_string(type));
      packet_get_all();
      continue;
    }
    unsigned int len;
    char *data = packet_get_string(&len);
    // Bulk input is not noted message by message: the notes' pipe is
    // read only at the end.
    if (++messages <= 16)
      s.note("stdin " + std::to_string(len));
    total += len;
    packet_start(SSH_SMSG_STDOUT_DATA);
    packet_put_string(data, len);
    packet_send();
    xfree(data);
  }
  finish_session(s, status);
}

// Sends its output and status without waiting for input; anything the client sends is noted by
// finish_session().
void serve_command(Script &s, const std::string &out, int status)
{
  serve_requests(s);
  if (!out.empty()) {
    packet_start(SSH_SMSG_STDOUT_DATA);
    packet_put_string(out.data(), (unsigned int)out.size());
    packet_send();
  }
  finish_session(s, status);
}

// Echoes what is typed until a message contains an exclamation mark. Unlike the other servers it
// notes no requests, and the input is noted once, as a whole, at the end.
void serve_echo(Script &s)
{
  for (;;) {
    int type = packet_read();
    if (type == SSH_CMSG_REQUEST_PTY) {
      packet_get_all();
      send_type(SSH_SMSG_SUCCESS);
    } else if (type == SSH_CMSG_EXEC_SHELL || type == SSH_CMSG_EXEC_CMD) {
      packet_get_all();
      break;
    } else {
      packet_get_all();
      send_type(SSH_SMSG_FAILURE);
    }
  }
  // The session is under way: the test may type.
  packet_start(SSH_SMSG_STDOUT_DATA);
  packet_put_string("ready\r\n", 7);
  packet_send();
  std::string got;
  for (;;) {
    int type = packet_read();
    if (type == SSH_CMSG_WINDOW_SIZE) {
      int rows = (int)packet_get_int();
      int cols = (int)packet_get_int();
      packet_get_all();
      std::string size = "window " + std::to_string(rows) + "x" + std::to_string(cols);
      s.note(size);
      // Shown on the client's terminal as well, for example as [window 30x90], so that a test can
      // wait there for the resize to arrive.
      std::string shown = "[" + size + "]";
      packet_start(SSH_SMSG_STDOUT_DATA);
      packet_put_string(shown.data(), (unsigned int)shown.size());
      packet_send();
      continue;
    }
    if (type != SSH_CMSG_STDIN_DATA) {
      s.note("message " + std::to_string(type));
      packet_get_all();
      continue;
    }
    std::string data = get_string();
    packet_start(SSH_SMSG_STDOUT_DATA);
    packet_put_string(data.data(), (unsigned int)data.size());
    packet_send();
    got += data;
    // The mark may stand anywhere in a message. It has already been echoed with the rest of its
    // message, so the test sees it before the session closes.
    if (data.find('!') != std::string::npos)
      break;
  }
  s.note("got " + got);
  packet_start(SSH_SMSG_EXITSTATUS);
  packet_put_int(0);
  packet_send();
  // The confirmation must be the very next message; anything else is noted as unexpected and the
  // script ends.
  expect_type(SSH_CMSG_EXIT_CONFIRMATION, s);
}

} // namespace harness
