// kerwin against a scripted server: the connection, the key exchange, the
// known-hosts check, the authentication methods and bad input from the
// server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "harness.h"
#include "packet.h"
#include "ssh.h"

using namespace harness;

namespace {

class Session : public testing::Test {
protected:
  ScriptedServer server;
  void SetUp() override
  {
    reset_home();
    know_host();
  }
  void know_host(const std::string &host = "127.0.0.1")
  {
    write_user_file(user().file(".kerwin/known_hosts"), known_hosts_line(host, host_key()));
  }
  std::vector<std::string> args(std::vector<std::string> more)
  {
    std::vector<std::string> a = {"-p", std::to_string(server.port()), "-o",
                                  "ConnectionAttempts 1"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
};

// Accepts the first password and plays a command.
void accept_password(Script &s)
{
  send_type(SSH_SMSG_FAILURE); // the user must authenticate
  expect_type(SSH_CMSG_AUTH_PASSWORD, s);
  s.note("password " + get_string());
  send_type(SSH_SMSG_SUCCESS);
  serve_command(s, "hello\n", 7);
}

TEST_F(Session, PasswordTypedAtThePrompt)
{
  server.start(accept_password);
  testsupport::Pty pty;
  ASSERT_TRUE(start_kerwin_on_pty(pty, args({"127.0.0.1", "echo", "hi"})));
  ASSERT_TRUE(pty.ExpectErr("kwuser@127.0.0.1's password: "));
  pty.Send("secret\n");
  EXPECT_EQ(pty.Wait(), 7);
  EXPECT_NE(pty.Out().find("hello"), std::string::npos);
  std::string t = server.finish();
  EXPECT_NE(t.find("user kwuser"), std::string::npos) << t;
  EXPECT_NE(t.find("password secret\n"), std::string::npos) << t;
  EXPECT_NE(t.find("exec echo hi\n"), std::string::npos) << t;
  EXPECT_TRUE(pty.Restored());
}

} // namespace
