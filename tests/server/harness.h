// The world kerwind runs in for a test: a private mount namespace whose
// /etc, /dev, /tmp, /var/tmp, /run, /var/log, /var/spool, /home and /root are the
// test's own (the machine's files are never read or written through
// them, except the unmanaged parts of /etc, which stay visible read-only
// through links), with test accounts, a syslog sink at /dev/log, and the
// daemon itself on a loopback port.
#ifndef KERWIND_TEST_HARNESS_H
#define KERWIND_TEST_HARNESS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rsa.h"

namespace kt {

struct Account {
  std::string name;
  uid_t uid;
  gid_t gid;
  std::string password; // clear text; hashed into the shadow file
  std::string shell = "/bin/sh";
  std::string home;     // default /home/NAME
  std::string hash;     // used as it stands when not empty
  bool no_password = false; // an empty hash
  bool make_home = true;
};

// One log line as the sink received it.
struct LogLine {
  int priority; // facility * 8 + severity
  std::string text;
};

class Sandbox {
public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox &) = delete;
  Sandbox &operator=(const Sandbox &) = delete;
  bool ok() const { return holder_ > 0; }

  // A path inside the namespace, as this process reaches it.
  std::string path(const std::string &inner) const;
  void write(const std::string &inner, const std::string &content, mode_t mode = 0644,
             uid_t uid = 0, gid_t gid = 0);
  std::string read(const std::string &inner) const;
  bool exists(const std::string &inner) const;
  bool lstat(const std::string &inner, struct stat *st) const;
  void remove(const std::string &inner);
  void mkdir(const std::string &inner, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0);

  // Adds the account to passwd, shadow and group (a group of the same name
  // and id unless the group exists), and makes its home.
  void add_user(const Account &account);
  // An account with its own group (gid = uid), shell /bin/sh, home
  // /home/NAME.
  void add_user(const std::string &name, uid_t uid, const std::string &password);
  void add_group(const std::string &name, gid_t gid, const std::string &members = "");

  // Starts a program inside the namespace with the given descriptors as its
  // standard input, output and error (-1: /dev/null); environment: PATH,
  // the sanitizers' settings and extra.
  pid_t spawn(const std::vector<std::string> &argv, int in = -1, int out = -1, int err = -1,
              const std::vector<std::string> &extra_env = {}, const std::string &cwd = "/");
  // Runs a program in the namespace to its end: its exit code (-1 when it
  // did not end within seconds), with its standard output and error.
  int run(const std::vector<std::string> &argv, std::string *out, std::string *err,
          int seconds = 60);
  // Pids of the processes that run in the namespace now.
  std::vector<pid_t> processes() const;

  // The pid of the first connection forked at or after the log mark from
  // (take the mark before connecting); 0 when none came in time.
  pid_t connection_pid(size_t from);
  // Waits until the process has ended (it need not be a child of this one).
  bool wait_gone(pid_t pid, int seconds = 30);

  // Log lines received so far. This and the calls that count lines first
  // take in every line that was sent before the call (sync_log).
  std::vector<LogLine> logs();
  // Returns once every line sent to the log before the call has been
  // received: the sink's queue keeps the order of its datagrams, so a
  // datagram of our own is read after them.
  void sync_log();
  // Waits until a line holding text has arrived after the first `from`
  // lines; its index, or -1 when none came in time.
  int wait_log(const std::string &text, size_t from = 0, int seconds = 30);
  int wait_log_any(const std::vector<std::string> &texts, size_t from = 0, int seconds = 30);
  int count_log(const std::string &text);
  size_t log_mark();

private:
  void write_accounts();
  void report_sanitizer_findings();
  void reader_loop();

  pid_t holder_ = -1;
  int control_ = -1;
  int sink_ = -1;
  int wake_[2] = {-1, -1};
  std::string mnt_ns_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<LogLine> lines_;
  unsigned long syncs_sent_ = 0, syncs_seen_ = 0;
  std::vector<std::string> passwd_, shadow_, group_;
};

// The tests' random pool.
RandomState &test_random();
// The host key every test's server uses (1024 bits), and two user keys.
RSAPrivateKey &host_key();
RSAPrivateKey &user_key(int which);
// "bits e n" of a key, as authorized-keys and known-hosts files hold it.
std::string public_key_text(const RSAPrivateKey &key);

// The daemon, started in a sandbox.  Settings given to start() come
// before the harness's own (the first line of a setting wins).
class Kerwind {
public:
  explicit Kerwind(Sandbox &sandbox) : sb_(sandbox) {}
  ~Kerwind();
  Kerwind(const Kerwind &) = delete;
  Kerwind &operator=(const Kerwind &) = delete;

  // Daemon form: returns when the listener takes connections.
  bool start(const std::string &config = "", const std::vector<std::string> &args = {});
  // Debugging form (-d): one connection, logs on standard error.
  bool start_debug(const std::string &config = "", const std::vector<std::string> &args = {});
  // The debugging form's exit code (-1 when it did not end in time) and
  // its standard error.
  int wait_exit(int seconds = 30);
  std::string stderr_text();
  // The listener's pid (from the pid file).
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  void stop();

private:
  void write_config(const std::string &config, int port);
  Sandbox &sb_;
  pid_t pid_ = -1;
  pid_t debug_pid_ = -1;
  int err_fd_ = -1;
  std::string err_;
  int port_ = 0;
};

// Waits for a child (at most seconds); its status, or -1.
int wait_child(pid_t pid, int seconds);

// A sandbox with the account alice (uid 2001, password "secret"), a
// server that the test starts with its own settings, and alice's keys.
struct ServerTest : testing::Test {
  Sandbox sb;
  Kerwind server{sb};
  void SetUp() override;
  void start(const std::string &config = "");
  // HOME/.kerwin/authorized_keys (and the directory), owned by uid.
  void authorized_keys(const std::string &text, const std::string &home = "/home/alice",
                       uid_t uid = 2001);
  // An authorized-keys line for user key `which`, with options.
  static std::string key_line(int which, const std::string &options = "");
};

} // namespace kt

#endif
