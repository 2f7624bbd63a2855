/*
 * Runs the client as an ordinary user inside the server tests' sandbox. SetUp creates the account
 * and its files, then gives the harness a hook that moves each client process into the sandbox's
 * mount and host-name namespaces. A test then calls start before args or run, since both need the
 * server's port. Keys saved through identity collect in one authorized_keys text that the server
 * reads. TearDown takes the hook away again, so that later tests do not enter a sandbox that is
 * gone.
 */
#include "world.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "authfile.h"

namespace world {

namespace {

// The pid of the process that holds the sandbox's namespaces, from the
// paths the sandbox gives ("/proc/PID/root...").
pid_t holder_of(const kt::Sandbox &sb)
{
  // The conversion stops at the slash after the number: "/proc/1234/root/" gives 1234.
  return (pid_t)atoi(sb.path("/").c_str() + strlen("/proc/"));
}

} // namespace

void Kerwin::SetUp()
{
  ASSERT_TRUE(sb.ok());
  sb.add_user("kwuser", uid, "user password");
  sb.mkdir(home + "/.kerwin", 0755, uid, uid);
  std::string seed(512, 0);
  for (size_t i = 0; i < seed.size(); i++)
    seed[i] = (char)(i * 131 + 7);
  user_file(".kerwin/random_seed", seed);
  user_file(".kerwin/known_hosts", known_line(kt::host_key()));
  pid_t holder = holder_of(sb);
  harness::World w;
  w.home = home;
  w.path = "/usr/bin:/bin";
  w.enter = [this, holder]() {
    std::string ns = "/proc/" + std::to_string(holder) + "/ns/";
    // Both descriptors are opened before either namespace is joined, because the path may lead
    // elsewhere once the mount namespace has changed.
    int mnt = open((ns + "mnt").c_str(), O_RDONLY);
    int uts = open((ns + "uts").c_str(), O_RDONLY);
    if (mnt < 0 || uts < 0 || setns(mnt, CLONE_NEWNS) < 0 || setns(uts, CLONE_NEWUTS) < 0)
      _exit(126);
    close(mnt);
    close(uts);
    if (before_kerwin)
      before_kerwin();
  };
  harness::set_world(w);
}

void Kerwin::TearDown()
{
  harness::reset_world();
}

void Kerwin::start(const std::string &config)
{
  ASSERT_TRUE(server.start(config));
}

void Kerwin::user_file(const std::string &name, const std::string &text, mode_t mode)
{
  sb.write(home + "/" + name, text, mode, uid, uid);
}

std::string Kerwin::known_line(const RSAPrivateKey &key)
{
  return "127.0.0.1 " + kt::public_key_text(key) + "\n";
}

void Kerwin::identity(const std::string &name, int which, const std::string &passphrase,
                      const std::string &comment, bool authorize)
{
  std::string path = sb.path(home + "/" + name);
  // The part before the last slash: "keys/id" gives "keys", and a name without a slash gives an
  // empty string, for which no directory is made.
  std::string dir = name.substr(0, name.rfind('/') == std::string::npos ? 0 : name.rfind('/'));
  if (!dir.empty() && !sb.exists(home + "/" + dir))
    sb.mkdir(home + "/" + dir, 0755, uid, uid);
  unlink(path.c_str());
  ASSERT_TRUE(save_private_key(0, path.c_str(), passphrase.c_str(), &kt::user_key(which),
                               comment.c_str(), &kt::test_random()));
  ASSERT_EQ(chown(path.c_str(), uid, uid), 0);
  if (authorize) {
    // The text grows with each key and the file is rewritten in full, so keys authorized earlier
    // in the test stay valid.
    authorized_ += kt::ServerTest::key_line(which);
    user_file(".kerwin/authorized_keys", authorized_);
  }
}

std::vector<std::string> Kerwin::args(const std::vector<std::string> &more)
{
  std::vector<std::string> a = {"-p", std::to_string(server.port())};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

harness::Result Kerwin::run(const std::vector<std::string> &more, const std::string &input,
                            const std::map<std::string, std::string> &env)
{
  return harness::run_kerwin(args(more), input, env);
}

pid_t Kerwin::connection_process()
{
  for (pid_t p : sb.processes()) {
    std::string stat = harness::read_file("/proc/" + std::to_string(p) + "/stat");
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last closing one. In "77 (kerwind) S 12" the state is skipped
    // and 12 is the parent.
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    int ppid = 0;
    if (sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 && ppid == server.pid())
      return p;
  }
  return -1;
}

std::string Kerwin::run_as_user(const std::vector<std::string> &argv)
{
  // The options change both ids and set up the user's groups before the program starts; "--" keeps
  // the program's own options away from setpriv.
  std::vector<std::string> a = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                "--regid=" + std::to_string(uid), "--init-groups", "--"};
  a.insert(a.end(), argv.begin(), argv.end());
  std::string out, err;
  EXPECT_EQ(sb.run(a, &out, &err), 0) << err;
  return out;
}

} // namespace world
