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

bool has(const std::string &text, const std::string &part)
{
  return text.find(part) != std::string::npos;
}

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

TEST_F(Loop, TildeDotEndsTheSession)
{
  ScriptedServer server;
  testsupport::Pty pty;
  start(server, pty);
  pty.Send("x\r");
  ASSERT_TRUE(pty.Expect("x\r"));
  EXPECT_TRUE(pty.IsRaw());
  pty.Send("~.");
  EXPECT_EQ(pty.Wait(), 255);
  EXPECT_TRUE(has(pty.Err(), "~.\r\n"));
  EXPECT_TRUE(pty.Restored());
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

TEST_F(Loop, WindowSizeChanges)
{
  ScriptedServer server;
  testsupport::Pty pty;
  start(server, pty);
  pty.Resize(30, 100);
  ASSERT_TRUE(pty.Expect("[window 30x100]"));
  pty.Send("!");
  EXPECT_EQ(pty.Wait(), 0);
  EXPECT_TRUE(has(server.finish(), "window 30x100\n"));
}

TEST_F(Loop, SuspendedAndContinued)
{
  ScriptedServer server;
  testsupport::Pty pty;
  start(server, pty, {}, true);
  pty.Send("a\r");
  ASSERT_TRUE(pty.Expect("a\r"));
  pty.Send("~\x1a");
  ASSERT_TRUE(pty.WaitStopped());
  EXPECT_TRUE(has(pty.Err(), "~^Z\r\n"));
  EXPECT_TRUE(pty.Restored());
  // A new size while stopped reaches the server once continued.
  pty.Resize(40, 120);
  pty.Continue();
  ASSERT_TRUE(pty.Expect("[window 40x120]"));
  pty.Send("b");
  ASSERT_TRUE(pty.Expect("b"));
  EXPECT_TRUE(pty.IsRaw());
  pty.Send("!");
  EXPECT_EQ(pty.Wait(), 0);
  std::string t = server.finish();
  EXPECT_TRUE(has(t, "window 40x120\n")) << t;
  EXPECT_TRUE(has(t, "got a\rb!\n")) << t;
  EXPECT_TRUE(pty.Restored());
}

TEST_F(Loop, TheTerminalIsGivenBackOnEveryWayOut)
{
  // A signal.
  {
    ScriptedServer server;
    testsupport::Pty pty;
    start(server, pty);
    kill(pty.Pid(), SIGTERM);
    EXPECT_EQ(pty.Wait(), 255);
    EXPECT_TRUE(has(pty.Err(), "Killed by signal 15."));
    EXPECT_TRUE(pty.Restored());
  }
  // A lost connection.
  ScriptedServer server;
  server.start([](Script &s) {
    send_type(SSH_SMSG_SUCCESS);
    for (int type = 0; type != SSH_CMSG_EXEC_SHELL;) {
      type = packet_read();
      packet_get_all();
      if (type == SSH_CMSG_REQUEST_PTY)
        send_type(SSH_SMSG_SUCCESS);
    }
    packet_start(SSH_SMSG_STDOUT_DATA);
    packet_put_string("ready\r\n", 7);
    packet_send();
    expect_type(SSH_CMSG_STDIN_DATA, s);
    packet_get_all();
  });
  testsupport::Pty pty;
  ASSERT_TRUE(start_kerwin_on_pty(pty, {"-p", std::to_string(server.port()), "127.0.0.1"}));
  ASSERT_TRUE(pty.Expect("ready"));
  pty.Send("a");
  EXPECT_EQ(pty.Wait(), 255);
  EXPECT_TRUE(has(pty.Err(), "Connection to 127.0.0.1 closed by remote host.\r\n"));
  EXPECT_TRUE(pty.Restored());
}

} // namespace
