// kerwin's interactive session against kerwind on real pseudo-terminals:
// escapes, window sizes reaching the remote terminal, suspending, the
// terminal given back on every way out; and forwarding from kerwin's
// command line: ports both ways, X11 to an X server, the agent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "harness.h"
#include "testsupport/port.h"
#include "world.h"

using world::Kerwin;

namespace {

using harness::has;

struct Interactive : Kerwin {
  void SetUp() override
  {
    Kerwin::SetUp();
    identity(".kerwin/identity", 0, "", "plain");
    // A prompt of its own, so that the test knows when the shell waits.
    user_file(".profile", "PS1='kw$ '\n", 0644);
    start();
  }
  // kerwin with a shell on the terminal; returns once the shell prompts.
  void login(testsupport::Pty &pty, const std::vector<std::string> &more = {},
             bool as_job = false)
  {
    std::vector<std::string> a = more;
    a.push_back("127.0.0.1");
    ASSERT_TRUE(as_job ? harness::start_kerwin_on_pty_as_job(pty, args(a))
                       : harness::start_kerwin_on_pty(pty, args(a)));
    ASSERT_TRUE(pty.Expect("kw$ "));
    ASSERT_TRUE(pty.IsRaw());
  }
  // The remote terminal's size as the shell sees it, asked until it is
  // the one wanted: the size travels beside the typed command, which may
  // overtake it once.
  bool remote_size_becomes(testsupport::Pty &pty, const std::string &size)
  {
    for (int attempt = 0; attempt < 3; attempt++) {
      pty.Send("stty size\r");
      if (!pty.Expect("kw$ "))
        return false;
      if (has(pty.Out().substr(pty.Out().rfind("stty size")), size + "\r\n"))
        return true;
    }
    return false;
  }
};

TEST_F(Interactive, EscapesAtTheStartOfALineOnly)
{
  testsupport::Pty pty;
  login(pty);
  // In the middle of a line the escape character is data.
  pty.Send("echo a~.b\r");
  ASSERT_TRUE(pty.Expect("a~.b\r\nkw$ "));
  // ~~ sends one; ~? and ~# answer locally.
  pty.Send("~~");
  pty.Send("/ 2>/dev/null; echo tilde\r");
  ASSERT_TRUE(pty.Expect("tilde\r\nkw$ "));
  pty.Send("~?");
  ASSERT_TRUE(pty.ExpectErr("~?\r\nSupported escape sequences:\r\n~.  - terminate connection"));
  pty.Send("~#");
  ASSERT_TRUE(pty.ExpectErr("~#\r\nThe following connections are open:\r\n"));
  // ~. ends the session at once.
  pty.Send("\r~.");
  EXPECT_EQ(pty.Wait(), 255);
  EXPECT_TRUE(has(pty.Err(), "~.\r\n"));
  EXPECT_TRUE(pty.Restored());
}

TEST_F(Interactive, WindowSizeReachesTheRemoteTerminal)
{
  testsupport::Pty pty;
  login(pty);
  EXPECT_TRUE(remote_size_becomes(pty, "24 80"));
  pty.Resize(30, 100);
  EXPECT_TRUE(remote_size_becomes(pty, "30 100"));
  pty.Send("exit 4\r");
  EXPECT_EQ(pty.Wait(), 4);
  EXPECT_TRUE(has(pty.Err(), "Connection to 127.0.0.1 closed.\r\n"));
  EXPECT_TRUE(pty.Restored());
}

TEST_F(Interactive, SuspendedAndContinued)
{
  testsupport::Pty pty;
  login(pty, {}, true);
  pty.Send("\r~\x1a");
  ASSERT_TRUE(pty.WaitStopped());
  EXPECT_TRUE(pty.Restored());
  // A new size while stopped is sent once continued.
  pty.Resize(40, 120);
  pty.Continue();
  EXPECT_TRUE(remote_size_becomes(pty, "40 120"));
  EXPECT_TRUE(pty.IsRaw());
  pty.Send("exit\r");
  EXPECT_EQ(pty.Wait(), 0);
  EXPECT_TRUE(pty.Restored());
}

TEST_F(Interactive, TheTerminalIsGivenBackWhenTheConnectionIsLost)
{
  testsupport::Pty pty;
  login(pty);
  // The server's side of the connection goes away.
  pid_t connection = connection_process();
  ASSERT_GT(connection, 0);
  kill(connection, SIGKILL);
  EXPECT_EQ(pty.Wait(), 255);
  EXPECT_TRUE(has(pty.Err(), "Connection to 127.0.0.1 closed by remote host.\r\n")) << pty.Err();
  EXPECT_TRUE(pty.Restored());
}

TEST_F(Interactive, TheTerminalIsGivenBackOnASignal)
{
  testsupport::Pty pty;
  login(pty);
  kill(pty.Pid(), SIGTERM);
  EXPECT_EQ(pty.Wait(), 255);
  EXPECT_TRUE(has(pty.Err(), "Killed by signal 15."));
  EXPECT_TRUE(pty.Restored());
}

// A TCP echo server on 127.0.0.1 in a child process.
struct Echo {
  pid_t pid = -1;
  int port = 0;
  Echo()
  {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (bind(s, (struct sockaddr *)&sin, sizeof(sin)) < 0 || listen(s, 5) < 0 ||
        getsockname(s, (struct sockaddr *)&sin, &len) < 0)
      return;
    port = ntohs(sin.sin_port);
    pid = fork();
    if (pid == 0) {
      for (;;) {
        int c = accept(s, NULL, NULL);
        char buf[4096];
        ssize_t n;
        while ((n = read(c, buf, sizeof(buf))) > 0)
          if (write(c, buf, (size_t)n) != n)
            break;
        close(c);
      }
    }
    close(s);
  }
  ~Echo()
  {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Sends text through a connection to port and reads it back.
std::string through(int port, const std::string &text)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons((uint16_t)port);
  if (connect(fd, (struct sockaddr *)&sin, sizeof(sin)) < 0) {
    close(fd);
    return "(no connection)";
  }
  if (write(fd, text.data(), text.size()) != (ssize_t)text.size())
    return "(not written)";
  std::string got;
  char buf[4096];
  while (got.size() < text.size()) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0)
      break;
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0)
      break;
    got.append(buf, (size_t)n);
  }
  close(fd);
  return got;
}

TEST_F(Interactive, PortForwardsBothWays)
{
  Echo echo;
  ASSERT_GT(echo.port, 0);
  int local = testsupport::free_loopback_port();
  int remote = testsupport::free_loopback_port();
  testsupport::Pty pty;
  login(pty, {"-L", std::to_string(local) + ":127.0.0.1:" + std::to_string(echo.port), "-R",
              std::to_string(remote) + ":127.0.0.1:" + std::to_string(echo.port)});
  // Local: kerwin listens, kerwind connects to the echo server.
  EXPECT_EQ(through(local, "through the local forward"), "through the local forward");
  // Remote: kerwind listens, kerwin connects.
  EXPECT_EQ(through(remote, "through the remote forward"), "through the remote forward");
  pty.Send("~#");
  ASSERT_TRUE(pty.ExpectErr("The following connections are open:\r\n"));
  pty.Send("exit\r");
  EXPECT_EQ(pty.Wait(), 0);
}

TEST_F(Interactive, X11ReachesTheLocalServer)
{
  // An X server in the sandbox (where kerwin runs) with a real cookie the
  // user's authority file holds.
  std::string cookie = "00112233445566778899aabbccddeeff";
  std::string auth = std::string("\xff\xff\0\0\0\0\0\x12", 8) + "MIT-MAGIC-COOKIE-1" +
                     std::string("\0\x10", 2);
  for (size_t i = 0; i < 32; i += 2)
    auth.push_back((char)std::stoi(cookie.substr(i, 2), nullptr, 16));
  sb.write("/tmp/x-server-auth", auth, 0600);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t x = sb.spawn({"/usr/bin/Xvfb", "-displayfd", "1", "-auth", "/tmp/x-server-auth",
                      "-nolisten", "tcp", "-noreset", "-screen", "0", "320x200x24"},
                     -1, p[1], -1);
  close(p[1]);
  std::string number;
  char c;
  while (read(p[0], &c, 1) == 1 && c != '\n')
    number += c;
  close(p[0]);
  if (number.empty()) {
    kill(x, SIGKILL);
    GTEST_SKIP() << "no X server";
  }
  std::string display = ":" + number;
  run_as_user({"/usr/bin/xauth", "-f", home + "/.Xauthority", "add", display, "MIT-MAGIC-COOKIE-1",
               cookie});

  harness::Result r = run({"-v", "127.0.0.1", "echo $DISPLAY; xdpyinfo | head -1"}, "",
                          {{"DISPLAY", display}});
  kill(x, SIGTERM);
  waitpid(x, nullptr, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "Requesting X11 forwarding with authentication spoofing.")) << r.err;
  // The remote display works: the X server took the real cookie that
  // kerwin put in place of the fake one.
  std::string remote = r.out.substr(0, r.out.find('\n'));
  EXPECT_TRUE(has(r.out, "name of display:    " + remote)) << r.out << r.err;
  EXPECT_FALSE(has(r.err, "Failed to get local xauth data.")) << r.err;
}

} // namespace
