// kerwin against kerwind: the server runs in a sandbox as its own tests
// set it up (a private mount namespace with its own /etc, /home, /tmp and
// devices, test accounts and a syslog sink), and kerwin runs in the same
// sandbox as the ordinary user kwuser, with a home of its own that holds
// its known-hosts file, configuration, keys and seed.
#ifndef CLIENT_WORLD_H
#define CLIENT_WORLD_H

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "rsa.h"
// kerwind's test sandbox (tests/server).
#include "../server/harness.h"

namespace world {

class Kerwin : public testing::Test {
protected:
  kt::Sandbox sb;
  kt::Kerwind server{sb};
  const std::string home = "/home/kwuser";
  static const uid_t uid = 42420;

  void SetUp() override;
  void TearDown() override;
  // Starts kerwind with these settings before the harness's own.
  void start(const std::string &config = "");
  // A file of the user's home, owned by the user.
  void user_file(const std::string &name, const std::string &text, mode_t mode = 0600);
  std::string read_user_file(const std::string &name) { return sb.read(home + "/" + name); }
  // The known-hosts line of a key for 127.0.0.1.
  static std::string known_line(const RSAPrivateKey &key);
  // Saves a user key as the user's file name with a passphrase; the
  // server lets it in (authorized_keys) unless authorize is false.
  void identity(const std::string &name, int which, const std::string &passphrase,
                const std::string &comment, bool authorize = true);
  // kerwin's arguments: the server's port first.
  std::vector<std::string> args(const std::vector<std::string> &more);
  // Runs kerwin on pipes.
  harness::Result run(const std::vector<std::string> &more, const std::string &input = "",
                      const std::map<std::string, std::string> &env = {});
  // The server's process for the connection (a child of the listener).
  pid_t connection_process();
  // A program run in the sandbox as the user to its end: its output.
  std::string run_as_user(const std::vector<std::string> &argv);
  // Run in kerwin's process once it is in the sandbox, before it becomes
  // the user (as root), when set.
  std::function<void()> before_kerwin;

private:
  std::string authorized_;
};

} // namespace world

#endif
