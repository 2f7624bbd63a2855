// Forwarding through the session: X11 to a real X server, the agent, and
// ports in both directions.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "authfd.h"
#include "channels.h"
#include "client.h"
#include "harness.h"
#include "packet.h"
#include "test_agent.h"
#include "testsupport/port.h"
#include "testsupport/tempdir.h"

using namespace kt;

namespace {

// login walks the whole handshake for alice. The EXPECT checks record a failed step but don't
// return, so the caller gets a client in either case.
struct Forward : ServerTest {
  std::unique_ptr<Client> login(const std::string &ident = "SSH-1.5-kerwind-test\n")
  {
    auto c = std::make_unique<Client>(server.port());
    c->exchange_idents(ident);
    EXPECT_EQ(c->key_exchange(), SSH_SMSG_SUCCESS);
    // In protocol 1 a failure reply to the user name means that authentication is still required,
    // so the password below follows from it.
    EXPECT_EQ(c->request(SSH_CMSG_USER, [] { packet_put_string("alice", 5); }),
              SSH_SMSG_FAILURE);
    EXPECT_EQ(c->password("secret"), SSH_SMSG_SUCCESS);
    return c;
  }
};

// Gives a connected socket on the loopback address, or -1 when nothing listens there. The
// descriptor belongs to the caller, who closes it.
int connect_to(int port)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons((uint16_t)port);
  if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
    close(fd);
    return -1;
  }
  // Made non-blocking only after connect, which has thus succeeded or failed by now. read_some
  // drains the socket until read has nothing more to give, and a blocking read there would hold up
  // the client's own pumping.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// What has arrived on a test's own socket, read while the session runs.
std::string read_some(Client &c, int fd, const std::string &until)
{
  std::string got;
  c.watched().push_back(fd);
  c.pump_until([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
      got.append(buf, (size_t)n);
    // After the loop n is -1 when nothing is waiting, which keeps the session running, and 0 when
    // the other end has closed. A close therefore ends the wait too, and the result may lack the
    // wanted text or be empty.
    return got.find(until) != std::string::npos || n == 0;
  });
  // Removes the last entry, so whatever is pushed while pumping must be gone again by now.
  c.watched().pop_back();
  return got;
}

// An X server of the test's own, reading the real cookie from its
// authority file; -noreset, as the next connection may be on its way when
// the last one leaves.
struct XServer {
  pid_t pid = -1;
  int display = -1;
  // The server picks its own display and writes the number and a newline to the descriptor given
  // with -displayfd. The pipe has no close-on-exec flag, so that its write end survives the exec.
  bool start(const std::string &auth)
  {
    int p[2];
    if (access("/usr/bin/Xvfb", X_OK) != 0 || pipe(p) < 0)
      return false;
    pid = fork();
    if (pid == 0) {
      close(p[0]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::string fd = std::to_string(p[1]);
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-auth", auth.c_str(), "-nolisten",
            "tcp", "-noreset", "-screen", "0", "320x200x24", (char *)nullptr);
      _exit(127);
    }
    // Without this close the read below would not see end of file if the server exits before it
    // reports a number, and the test would hang.
    close(p[1]);
    std::string number;
    char c;
    while (read(p[0], &c, 1) == 1 && c != '\n')
      number += c;
    close(p[0]);
    // "99\n" gives display 99; a server that died early leaves the string empty and gives -1.
    display = number.empty() ? -1 : atoi(number.c_str());
    return display >= 0;
  }
  ~XServer()
  {
    // A pid of -1 must not reach kill, where it means every process that may be signalled. After a
    // start that failed past the fork, the child is still ended and reaped here.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

} // namespace

TEST_F(Forward, X11ReachesTheRealServerThroughTheFakeCookie)
{
  testsupport::TempDir dir("kerwind-x11");
  unsigned char cookie[16];
  for (auto &b : cookie)
    b = (unsigned char)random_get_byte(&test_random());
  std::string real_hex;
  for (unsigned char b : cookie) {
    char two[3];
    snprintf(two, sizeof(two), "%02x", b);
    real_hex += two;
  }
  {
    // One Xauthority record, with two-byte big-endian lengths: empty address and display number,
    // then 0x12 = 18 for the protocol name and 0x10 = 16 for the cookie. The explicit sizes 8 and
    // 2 are needed because the literals contain zero bytes.
    std::string entry = std::string("\xff\xff\0\0\0\0\0\x12", 8) + "MIT-MAGIC-COOKIE-1" +
                        std::string("\0\x10", 2) + std::string((const char *)cookie, 16);
    std::ofstream(dir.file("auth"), std::ios::binary) << entry;
  }
  XServer x;
  if (!x.start(dir.file("auth")))
    GTEST_SKIP() << "no X server";
  // This process plays the client, so the real display is named in its environment. Sandbox::spawn
  // builds a separate environment, and the daemon does not inherit this value.
  setenv("DISPLAY", (":" + std::to_string(x.display)).c_str(), 1);
  start("X11DisplayOffset 10");

  auto c = login();
  x11_request_forwarding_with_spoofing(&test_random(), "MIT-MAGIC-COOKIE-1", real_hex.c_str());
  ASSERT_EQ(c->read_reply(), SSH_SMSG_SUCCESS);
  SessionResult r = c->run("echo $DISPLAY; xdpyinfo | head -1");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::string display = r.out.substr(0, r.out.find('\n'));
  // The name before the colon is the host name that the sandbox sets, which shows that the session
  // got a display on the server's side and not the real one, ":N".
  EXPECT_EQ(display.rfind("kerwind-test:", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("name of display:    " + display), std::string::npos) << r.out << r.err;
  // The fake cookie is what the session's authority file holds.
  EXPECT_FALSE(sb.read("/home/alice/.Xauthority").empty());
  EXPECT_EQ(sb.read("/home/alice/.Xauthority").find(std::string((const char *)cookie, 16)),
            std::string::npos);
  EXPECT_GE(sb.wait_log("Received request for X11 forwarding with auth spoofing."), 0);
  EXPECT_GE(sb.wait_log("fwd X11 connect from"), 0);
  unsetenv("DISPLAY");
}

TEST_F(Forward, AgentRequestsReachTheClientsAgent)
{
  testsupport::TempDir dir("kerwind-agent");
  std::string path = dir.file("agent.sock");
  pid_t agent = test_agent_start(path, TEST_AGENT_NORMAL);
  ASSERT_GT(agent, 0);
  setenv(KERWIN_AUTHSOCKET_ENV_NAME, path.c_str(), 1);
  {
    // The key goes into the agent directly, before the daemon runs, so the probe inside the
    // session can list it only by way of the forwarded connection.
    AuthenticationConnection *auth = kerwin_get_authentication_connection();
    ASSERT_NE(auth, nullptr);
    ASSERT_EQ(kerwin_add_identity(auth, &user_key(1), "forwarded key"), 1);
    kerwin_close_authentication_connection(auth);
  }
  start();
  {
    auto c = login();
    auth_request_forwarding();
    ASSERT_EQ(c->read_reply(), SSH_SMSG_SUCCESS);
    SessionResult r = c->run(std::string(KERWIND_AGENT_PROBE_PATH) + "; echo $KERWIN_AUTH_SOCK");
    // user_key makes keys of 768 bits, which is the number the probe prints before the key's
    // comment.
    EXPECT_NE(r.out.find("768 forwarded key\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("/tmp/kerwin-alice/kerwin-"), std::string::npos) << r.out;
    EXPECT_GE(sb.wait_log("Received authentication agent forwarding request."), 0);
  }
  // A peer of protocol 1.4 is refused agent forwarding.
  {
    auto c = login("SSH-1.4-older\n");
    EXPECT_EQ(c->request(SSH_CMSG_AGENT_REQUEST_FORWARDING), SSH_SMSG_FAILURE);
    EXPECT_GE(sb.wait_log("Authentication agent forwarding denied because the other end uses too "
                          "old version."),
              0);
  }
  unsetenv(KERWIN_AUTHSOCKET_ENV_NAME);
  test_agent_stop(agent);
}

TEST_F(Forward, PortsInBothDirections)
{
  start();
  int remote_port = testsupport::free_loopback_port();
  auto c = login();
  // From the server's side to the client's: the session reaches the
  // server's own listener through the client.
  channel_request_remote_forwarding(remote_port, "127.0.0.1", server.port());
  // bash connects to the forwarded port, the client connects onward to the daemon's own port, and
  // the daemon's version line comes back along the same path as the command's output.
  SessionResult r = c->run("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(remote_port) +
                           "; head -1 <&3'");
  EXPECT_EQ(r.out, "SSH-1.5-1.0\n") << r.err;
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_GE(sb.wait_log("Received TCP/IP port forwarding request."), 0);

  // From the client's side to the server's, and the session waits for it.
  auto d = login();
  int local_port = testsupport::free_loopback_port();
  channel_request_local_forwarding(local_port, "127.0.0.1", server.port(), 0);
  // The command ends at the end of its input, sent once the forwarded
  // connection is open: a command that ended before the connection came
  // would end the session first.
  d->exec("cat >/dev/null");
  int fd = connect_to(local_port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_some(*d, fd, "\n"), "SSH-1.5-1.0\n");
  d->send_eof();
  // End of input lets cat finish, but fd is still open, so the daemon has to announce the wait and
  // the session must not have exited yet.
  ASSERT_TRUE(d->pump_until([&] {
    return d->session().err.find("Waiting for forwarded connections to terminate...\r\n") !=
           std::string::npos;
  }));
  EXPECT_NE(d->session().err.find("The following connections are open:\r\n"), std::string::npos);
  EXPECT_FALSE(d->exited());
  // Closing the last forwarded connection is what lets the session end and finish return.
  close(fd);
  SessionResult end = d->finish();
  EXPECT_EQ(end.exit_status, 0);
}

TEST_F(Forward, RestrictionsOnPorts)
{
  authorized_keys(key_line(0, "no-port-forwarding"));
  start();
  {
    // The restriction is an option on the key's line, so this login must use the key and not the
    // password.
    auto c = std::make_unique<Client>(server.port());
    ASSERT_EQ(c->login("alice"), SSH_SMSG_FAILURE);
    ASSERT_EQ(c->rsa(user_key(0)), SSH_SMSG_SUCCESS);
    // An open of a port on the server is refused, and the session goes on.
    int local_port = testsupport::free_loopback_port();
    channel_request_local_forwarding(local_port, "127.0.0.1", server.port(), 0);
    c->exec("cat");
    int fd = connect_to(local_port);
    // The connect succeeds even though forwarding is forbidden, as the listener is on the client's
    // side; the refusal shows as a connection that yields no data.
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_some(*c, fd, "\n"), "");
    close(fd);
    c->send_stdin("still here\n");
    ASSERT_TRUE(c->expect("still here\n"));
    c->send_eof();
    EXPECT_EQ(c->finish().exit_status, 0);
    EXPECT_GE(sb.wait_log("Denied port open request."), 0);
  }
  {
    // A password login does not carry the key's option, so the refusal here comes from the port
    // itself: 80 is below 1024 and alice is not root.
    auto c = std::make_unique<Client>(server.port());
    ASSERT_EQ(c->login("alice"), SSH_SMSG_FAILURE);
    ASSERT_EQ(c->password("secret"), SSH_SMSG_SUCCESS);
    EXPECT_EQ(disconnect_reason([&] {
                channel_request_remote_forwarding(80, "127.0.0.1", 22);
              }),
              "Requested forwarding of port 80 but user is not root.");
  }
}
