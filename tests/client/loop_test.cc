// kerwin's interactive session on a real pseudo-terminal against a
// scripted server that echoes: escape sequences, window sizes, suspending,
// and the terminal given back on every way out.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "harness.h"
#include "packet.h"
#include "ssh.h"
#include "xmalloc.h"

using namespace harness;

namespace {

void echo_until_bang(Script &s)
{
  send_type(SSH_SMSG_SUCCESS);
  serve_echo(s);
}

class Loop : public testing::Test {
protected:
  void SetUp() override
  {
    reset_home();
    write_user_file(user().file(".kerwin/known_hosts"),
                    known_hosts_line("127.0.0.1", host_key()));
  }
  // kerwin on the terminal in a session with the echoing server, ready
  // for typing.
  void start(ScriptedServer &server, testsupport::Pty &pty,
             const std::vector<std::string> &options = {}, bool as_job = false)
  {
    server.start(echo_until_bang);
    std::vector<std::string> a = {"-p", std::to_string(server.port())};
    a.insert(a.end(), options.begin(), options.end());
    a.push_back("127.0.0.1");
    ASSERT_TRUE(as_job ? start_kerwin_on_pty_as_job(pty, a) : start_kerwin_on_pty(pty, a));
    ASSERT_TRUE(pty.Expect("ready"));
  }
};

TEST_F(Loop, EscapeSequencesAtTheStartOfALineOnly)
{
  struct {
    std::vector<std::string> options;
    std::string typed;
    std::string received;
    std::string shown;
  } cases[] = {
      {{}, "~~x\r!", "~x\r!", ""},
      {{}, "ab~.\r!", "ab~.\r!", ""},
      {{}, "a\r~x!", "a\r~x!", ""},
      // After ~~ another escape may follow at once.
      {{}, "a\n~~~?!", "a\n~!", "~?\r\nSupported escape sequences:"},
      {{}, "~?!", "!", "~?\r\nSupported escape sequences:\r\n~.  - terminate connection\r\n"},
      {{}, "~#!", "!", "~#\r\nThe following connections are open:\r\n"},
      {{"-e", "^]"}, "~.\x1d" "x!", "~.\x1dx!", ""},
      {{"-e", "none"}, "~.~~!", "~.~~!", ""},
  };
  for (auto &c : cases) {
    ScriptedServer server;
    testsupport::Pty pty;
    start(server, pty, c.options);
    pty.Send(c.typed);
    EXPECT_EQ(pty.Wait(), 0) << c.typed;
    EXPECT_TRUE(has(server.finish(), "got " + c.received + "\n")) << c.typed;
    EXPECT_TRUE(has(pty.Err(), c.shown)) << pty.Err();
    EXPECT_TRUE(has(pty.Err(), "Connection to 127.0.0.1 closed.\r\n"));
    EXPECT_TRUE(pty.Restored());
  }
}

TEST_F(Loop, BackgroundedWhileTheSessionGoesOn)
{
  ScriptedServer server;
  server.start([](Script &s) {
    send_type(SSH_SMSG_SUCCESS);
    serve_cat(s, 9, true);
  });
  testsupport::Pty pty;
  ASSERT_TRUE(
      start_kerwin_on_pty_as_job(pty, {"-p", std::to_string(server.port()), "127.0.0.1"}));
  ASSERT_TRUE(pty.Expect("ready"));
  pty.Send("x\r");
  ASSERT_TRUE(pty.Expect("x\r"));
  // The input ends (with an end-of-file character first) and the client
  // goes on in the background, the terminal the user's again; the first
  // process ends with 0.
  pty.Send("~&");
  ASSERT_TRUE(pty.Expect("~& [backgrounded]\r\n"));
  EXPECT_EQ(pty.Wait(), 0);
  EXPECT_TRUE(pty.Restored());
  std::string t = server.finish();
  EXPECT_TRUE(has(t, "stdin 2\nstdin 1\neof\nconfirmed\n")) << t;
}

} // namespace
