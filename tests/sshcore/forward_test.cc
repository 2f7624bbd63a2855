// Forwarding over channels with real sockets on loopback: local and
// remote port forwards carrying large streams, forwards refused by the TCP
// wrappers' files, X11 forwarding to a real X server with the fake cookie,
// agent forwarding to a test agent, and the refusals of either side.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "authfd.h"
#include "chan_session.h"
#include "channels.h"
#include "packet.h"
#include "raw_peer.h"
#include "rsa.h"
#include "test_agent.h"
#include "testlog.h"
#include "testsupport/port.h"
#include "testutil.h"
#include "xmalloc.h"

namespace {

// ---------------------------------------------------------------- helpers

// A private mount namespace in which the given files stand over system
// files (and /tmp is a fresh file system when asked).
bool private_files(const std::vector<std::pair<std::string, std::string>> &binds, bool private_tmp)
{
  if (unshare(CLONE_NEWNS) < 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
    return false;
  for (const auto &b : binds)
    if (mount(b.first.c_str(), b.second.c_str(), nullptr, MS_BIND, nullptr) < 0)
      return false;
  return !private_tmp || mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
}

void report(int fd, const std::string &line)
{
  std::string l = line + "\n";
  if (write(fd, l.data(), l.size()) < 0)
    _exit(20);
}

// One line from a child; empty when the child went away first.
std::string read_line(int fd)
{
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

std::string file_text(const std::string &path)
{
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int count(const std::string &text, const std::string &what)
{
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    n++;
  return n;
}

int tcp_connect(int port, const unsigned char *options = nullptr, socklen_t options_len = 0)
{
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (options)
    setsockopt(s, IPPROTO_IP, IP_OPTIONS, options, options_len);
  struct sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)port);
  if (connect(s, (struct sockaddr *)&a, sizeof(a)) < 0) {
    close(s);
    return -1;
  }
  return s;
}

// Whether the kernel keeps a loopback connection's IP options for the
// accepting side to read.
bool ip_options_kept(const unsigned char *options, socklen_t len)
{
  LoopbackTcp tcp(options, len);
  unsigned char got[40];
  socklen_t got_len = sizeof(got);
  bool kept = tcp.ok && getsockopt(tcp.server, IPPROTO_IP, IP_OPTIONS, got, &got_len) == 0 &&
              got_len > 0;
  if (tcp.server >= 0)
    close(tcp.server);
  return kept;
}

// A listening socket on 127.0.0.1 and its port.
int tcp_listen(int *port)
{
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(s, (struct sockaddr *)&a, sizeof(a)) < 0 || listen(s, 8) < 0 ||
      getsockname(s, (struct sockaddr *)&a, &len) < 0)
    return -1;
  *port = ntohs(a.sin_port);
  return s;
}

// Until the peer closes: what arrived.
Bytes read_all(int fd)
{
  Bytes got;
  unsigned char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
    got.insert(got.end(), buf, buf + n);
  return got;
}

void write_all(int fd, const Bytes &data)
{
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0)
      return;
    done += (size_t)n;
  }
}

// Sends one stream and takes the other at the same time, on one socket.
bool exchange(int fd, const Bytes &out, const Bytes &in)
{
  std::thread writer([&] {
    write_all(fd, out);
    shutdown(fd, SHUT_WR);
  });
  Bytes got = read_all(fd);
  writer.join();
  close(fd);
  return got == in;
}

// The session loop of a child.  The client finishes once the test closes
// its control pipe and no channel is left; it tells the server, and both
// end when the server has answered, so that everything the server sent
// before has been handled.  Exit status 0 when no channel was left open.
int serve(SessionRole role, int control, const std::function<void()> &each_pass = nullptr)
{
  bool stop_wanted = false, stop_sent = false;
  SessionHooks hooks;
  hooks.prepare = [&](fd_set *r, fd_set *, int *max_fd) {
    if (control >= 0 && !stop_wanted) {
      FD_SET(control, r);
      *max_fd = std::max(*max_fd, control);
    }
  };
  hooks.after = [&](fd_set *r, fd_set *) {
    char c;
    if (control >= 0 && !stop_wanted && FD_ISSET(control, r) && read(control, &c, 1) <= 0)
      stop_wanted = true;
  };
  if (each_pass)
    hooks.check = each_pass;
  for (;;) {
    if (role == SESSION_CLIENT && stop_wanted && !stop_sent && !channel_still_open()) {
      session_send_stop();
      stop_sent = true;
    }
    if (session_stop_requested) {
      if (role == SESSION_SERVER)
        session_send_stop();
      packet_write_wait();
      return channel_still_open() ? 1 : 0;
    }
    if (!session_pass(role, true, &hooks))
      return 2;
  }
}

// The client's X11 request with the given real cookie; 0 when the server
// made a display.
int request_x11(const std::string &cookie_hex)
{
  RandomState pool;
  fixed_pool(&pool, 9);
  x11_request_forwarding_with_spoofing(&pool, "MIT-MAGIC-COOKIE-1", cookie_hex.c_str());
  return packet_read() == SSH_SMSG_SUCCESS ? 0 : 11;
}

// The server's session, telling the test "<display number> <fake cookie>"
// once the client's X11 request made a display.
int serve_x11(int rep, int offset)
{
  x11_display_offset = offset;
  bool told = false;
  return serve(SESSION_SERVER, -1, [&] {
    if (!told && !session_x11_display.empty()) {
      int number = atoi(session_x11_display.c_str() + session_x11_display.rfind(':') + 1);
      report(rep, std::to_string(number) + " " + session_x11_fake_hex);
      told = true;
    }
  });
}

// A child playing one end of the session.
struct End {
  pid_t pid = -1;
  int report = -1;  // lines the child writes
  int control = -1; // closed by the test when the client is to finish
  std::string log;  // the child's standard error
};

class Forwarding : public testing::Test {
protected:
  std::unique_ptr<testsupport::TempDir> tmp;
  std::vector<int> parent_fds;
  std::string allow, deny;
  End client, server;

  void SetUp() override
  {
    if (geteuid() != 0)
      GTEST_SKIP() << "private mount namespaces need root";
    signal(SIGPIPE, SIG_IGN);
    tmp = std::make_unique<testsupport::TempDir>("sshcore-fwd");
    allow = write_file("hosts.allow", "");
    deny = write_file("hosts.deny", "");
  }
  void TearDown() override
  {
    for (int fd : parent_fds)
      close(fd);
    tmp.reset();
  }
  std::string write_file(const std::string &name, const std::string &text)
  {
    std::string path = tmp->file(name);
    std::ofstream(path) << text;
    return path;
  }
  // Wrapper files in force for a child.
  std::vector<std::pair<std::string, std::string>> wrappers()
  {
    return {{allow, "/etc/hosts.allow"}, {deny, "/etc/hosts.deny"}};
  }
  void start(End &end, const std::string &name, int other,
             const std::function<int(int report, int control)> &body)
  {
    int rep[2], ctl[2];
    ASSERT_EQ(pipe(rep), 0);
    ASSERT_EQ(pipe(ctl), 0);
    end.log = tmp->file(name + ".log");
    end.pid = fork();
    ASSERT_GE(end.pid, 0);
    if (end.pid == 0) {
      for (int fd : parent_fds)
        close(fd);
      close(other);
      close(rep[0]);
      close(ctl[1]);
      int log = open(end.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, 2);
      close(log);
      testlog_reset();
      _exit(body(rep[1], ctl[0]));
    }
    close(rep[1]);
    close(ctl[0]);
    end.report = rep[0];
    end.control = ctl[1];
    parent_fds.push_back(end.report);
    parent_fds.push_back(end.control);
  }
  // The server and the client on the two ends of a socket pair.  The
  // server's body runs its session itself; the client's sets up what the
  // test wants (0 when done), then serves until the test finishes it.
  // Returns once the client is ready.
  void start_session(const std::function<int(int conn, int report)> &server_body,
                     const std::function<int(int conn)> &client_setup)
  {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    start(server, "server", sv[0], [&](int rep, int) { return server_body(sv[1], rep); });
    start(client, "client", sv[1], [&](int rep, int ctl) {
      int status = client_setup(sv[0]);
      if (status != 0)
        return status;
      report(rep, "ready");
      return serve(SESSION_CLIENT, ctl);
    });
    close(sv[0]);
    close(sv[1]);
    ASSERT_EQ(read_line(client.report), "ready");
  }
  // Tells the child to finish; its exit status.
  int finish(End &end)
  {
    close(end.control);
    parent_fds.erase(std::find(parent_fds.begin(), parent_fds.end(), end.control));
    int status;
    if (waitpid(end.pid, &status, 0) != end.pid)
      return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// ---------------------------------------------------------------- ports

TEST_F(Forwarding, LocalAndRemoteForwardsCarryTenMegabytesEachWay)
{
  const Bytes up = random_bytes(10 << 20, 31), down = random_bytes(10 << 20, 32);
  int target_port;
  int target = tcp_listen(&target_port);
  ASSERT_GE(target, 0);
  parent_fds.push_back(target);
  int local_port = testsupport::free_loopback_port();
  int remote_port = testsupport::free_loopback_port();
  ASSERT_NE(local_port, remote_port);

  // No service names: the wrappers' daemon names carry the port numbers.
  auto binds = wrappers();
  binds.push_back({write_file("services", ""), "/etc/services"});
  start_session(
      [&](int conn, int) {
        if (!private_files(binds, false))
          return 10;
        session_bind(conn, 6);
        packet_set_interactive(0, 0);
        channel_permit_all_opens();
        return serve(SESSION_SERVER, -1);
      },
      [&](int conn) {
        if (!private_files(binds, false))
          return 10;
        session_bind(conn, 5);
        packet_set_interactive(0, 0);
        channel_request_local_forwarding(local_port, "127.0.0.1", target_port, 0);
        channel_request_remote_forwarding(remote_port, "127.0.0.1", target_port);
        return 0;
      });

  // The target takes both forwarded connections; each carries the
  // streams both ways at once.
  std::atomic<int> target_ok{0};
  std::thread target_side([&] {
    std::vector<std::thread> conns;
    for (int i = 0; i < 2; i++) {
      int c = accept(target, nullptr, nullptr);
      conns.emplace_back([&, c] { target_ok += exchange(c, down, up); });
    }
    for (auto &t : conns)
      t.join();
  });
  bool local_ok = false, remote_ok = false;
  std::thread via_local([&] {
    int c = tcp_connect(local_port);
    local_ok = c >= 0 && exchange(c, up, down);
  });
  std::thread via_remote([&] {
    int c = tcp_connect(remote_port);
    remote_ok = c >= 0 && exchange(c, up, down);
  });
  via_local.join();
  via_remote.join();
  target_side.join();
  EXPECT_TRUE(local_ok);
  EXPECT_TRUE(remote_ok);
  EXPECT_EQ(target_ok, 2);
  EXPECT_EQ(finish(client), 0) << file_text(client.log);
  EXPECT_EQ(finish(server), 0) << file_text(server.log);
  // Each forward went through its side's wrappers check.
  std::string clog = file_text(client.log), slog = file_text(server.log);
  EXPECT_EQ(count(clog, "log: fwd connect from "), 1) << clog;
  EXPECT_EQ(count(clog, " to local port kerwindfwd-" + std::to_string(local_port) + "\n"), 1);
  EXPECT_EQ(count(slog, "log: fwd connect from "), 1) << slog;
  EXPECT_EQ(count(slog, " to local port kerwindfwd-" + std::to_string(remote_port) + "\n"), 1);
}

TEST_F(Forwarding, WrappersAndIpOptionsRefuseOneConnectionAndTheSessionGoesOn)
{
  int remote_port = testsupport::free_loopback_port();
  deny = write_file("hosts.deny.refusing", "kerwindfwd-fwdtest: ALL\nkerwindfwd-X11: ALL\n");
  std::string services = write_file("services", "fwdtest " + std::to_string(remote_port) + "/tcp\n");
  start_session(
      [&](int conn, int rep) {
        auto binds = wrappers();
        binds.push_back({services, "/etc/services"});
        if (!private_files(binds, false))
          return 10;
        session_bind(conn, 6);
        channel_permit_all_opens();
        return serve_x11(rep, 30);
      },
      [&](int conn) {
        session_bind(conn, 5);
        channel_request_remote_forwarding(remote_port, "127.0.0.1", 9);
        return request_x11("00112233445566778899aabbccddeeff");
      });
  std::istringstream made(read_line(server.report));
  int number;
  made >> number;
  int x11_port = 6000 + number;

  // Each connection is closed at once; nothing reaches the other side.
  const unsigned char record_route[8] = {7, 7, 4, 0, 0, 0, 0, 0};
  bool options_kept = ip_options_kept(record_route, sizeof(record_route));
  if (options_kept) {
    int with_options = tcp_connect(remote_port, record_route, sizeof(record_route));
    ASSERT_GE(with_options, 0);
    EXPECT_TRUE(read_all(with_options).empty());
    close(with_options);
  }
  for (int port : {remote_port, x11_port}) {
    int c = tcp_connect(port);
    ASSERT_GE(c, 0);
    EXPECT_TRUE(read_all(c).empty());
    close(c);
  }
  EXPECT_EQ(finish(client), 0) << file_text(client.log);
  EXPECT_EQ(finish(server), 0) << file_text(server.log);
  std::string slog = file_text(server.log), clog = file_text(client.log);
  EXPECT_EQ(count(slog, "log: Connection from 127.0.0.1 with IP options: 07 07"),
            options_kept ? 1 : 0)
      << slog;
  EXPECT_EQ(count(slog, " to local port kerwindfwd-fwdtest refused by tcp_wrappers."), 1) << slog;
  EXPECT_EQ(count(slog, "error: Fwd connection from "), 1) << slog;
  EXPECT_EQ(count(slog, "error: Fwd X11 connection from "), 1) << slog;
  EXPECT_EQ(count(slog, "fwd connect from"), 0);
  // The client was told of both refusals.
  EXPECT_EQ(count(clog, "debug: Remote: Fwd connection from "), 1) << clog;
  EXPECT_EQ(count(clog, "debug: Remote: Fwd X11 connection from "), 1) << clog;
}

// ---------------------------------------------------------------- X11

// An X server of its own for a test, reading the real cookie from an
// authority file.  It must not reset when its last client leaves: the
// next connection may already be on its way.
struct XServer {
  pid_t pid = -1;
  int display = -1;
  bool start(const std::string &auth)
  {
    if (access("/usr/bin/Xvfb", X_OK) != 0)
      return false;
    int p[2];
    if (pipe(p) < 0)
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
    close(p[1]);
    std::string number = read_line(p[0]); // written once the server is ready
    close(p[0]);
    if (number.empty())
      return false;
    display = atoi(number.c_str());
    return true;
  }
  ~XServer()
  {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// An authority file with one entry for any display.
void write_authority(const std::string &path, const Bytes &cookie)
{
  const std::string name = "MIT-MAGIC-COOKIE-1";
  Bytes f = {0xff, 0xff, 0, 0, 0, 0, 0, (unsigned char)name.size()};
  f.insert(f.end(), name.begin(), name.end());
  f.push_back(0);
  f.push_back((unsigned char)cookie.size());
  f.insert(f.end(), cookie.begin(), cookie.end());
  std::ofstream(path, std::ios::binary).write((const char *)f.data(), f.size());
}

std::string hex(const Bytes &b)
{
  std::string s;
  char two[3];
  for (unsigned char c : b) {
    snprintf(two, sizeof(two), "%02x", c);
    s += two;
  }
  return s;
}

Bytes unhex(const std::string &s)
{
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back((unsigned char)std::stoi(s.substr(i, 2), nullptr, 16));
  return b;
}

// An X client's first packet in the given byte order.
Bytes x11_setup(char order, const std::string &proto, const Bytes &data, int announced_proto = -1)
{
  unsigned int plen = announced_proto >= 0 ? (unsigned int)announced_proto : proto.size();
  auto put16 = [&](Bytes &b, unsigned int v) {
    if (order == 'B') {
      b.push_back((unsigned char)(v >> 8));
      b.push_back((unsigned char)v);
    } else {
      b.push_back((unsigned char)v);
      b.push_back((unsigned char)(v >> 8));
    }
  };
  Bytes b = {(unsigned char)order, 0};
  put16(b, 11);
  put16(b, 0);
  put16(b, plen);
  put16(b, (unsigned int)data.size());
  b.push_back(0);
  b.push_back(0);
  if (announced_proto >= 0)
    return b;
  b.insert(b.end(), proto.begin(), proto.end());
  b.resize((b.size() + 3) & ~3u, 0);
  b.insert(b.end(), data.begin(), data.end());
  b.resize((b.size() + 3) & ~3u, 0);
  return b;
}

// The X server's first answer byte (1: accepted), or -1 when the
// connection was closed without an answer.
int x11_answer(int port, const Bytes &setup)
{
  int c = tcp_connect(port);
  if (c < 0)
    return -2;
  write_all(c, setup);
  unsigned char head[8];
  size_t got = 0;
  while (got < sizeof(head)) {
    ssize_t n = read(c, head + got, sizeof(head) - got);
    if (n <= 0)
      break;
    got += (size_t)n;
  }
  close(c);
  return got == sizeof(head) ? head[0] : -1;
}

TEST_F(Forwarding, X11ReachesTheServerWithTheRealCookieOnly)
{
  const Bytes real = random_bytes(16, 41);
  std::string real_auth = tmp->file("real.auth");
  write_authority(real_auth, real);
  XServer x;
  if (!x.start(real_auth))
    GTEST_SKIP() << "no X server";

  start_session(
      [&](int conn, int rep) {
        if (!private_files(wrappers(), false))
          return 10;
        session_bind(conn, 6);
        return serve_x11(rep, 40);
      },
      [&](int conn) {
        setenv("DISPLAY", (":" + std::to_string(x.display) + ".0").c_str(), 1);
        session_bind(conn, 5);
        return request_x11(hex(real));
      });
  std::istringstream made(read_line(server.report));
  int number;
  std::string fake_hex;
  made >> number >> fake_hex;
  int port = 6000 + number;
  Bytes fake = unhex(fake_hex);
  ASSERT_EQ(fake.size(), real.size());
  EXPECT_NE(fake, real);

  const std::string proto = "MIT-MAGIC-COOKIE-1";
  EXPECT_EQ(x11_answer(port, x11_setup('l', proto, fake)), 1);
  EXPECT_EQ(x11_answer(port, x11_setup('B', proto, fake)), 1);
  // Refused by the client before anything reaches the X server.
  EXPECT_EQ(x11_answer(port, x11_setup('l', proto, real)), -1);
  EXPECT_EQ(x11_answer(port, x11_setup('x', proto, fake)), -1);
  EXPECT_EQ(x11_answer(port, x11_setup('B', proto, fake, 0xffff)), -1);

  // A real X client through the forwarded display, knowing the fake cookie.
  std::string fake_auth = tmp->file("fake.auth");
  write_authority(fake_auth, fake);
  std::string out = tmp->file("xdpyinfo.out");
  std::string command = "DISPLAY=127.0.0.1:" + std::to_string(number) + " XAUTHORITY=" + fake_auth +
                        " xdpyinfo > " + out + " 2>&1";
  EXPECT_EQ(system(command.c_str()), 0) << file_text(out);
  EXPECT_NE(file_text(out).find("name of display:"), std::string::npos);

  EXPECT_EQ(finish(client), 0) << file_text(client.log);
  EXPECT_EQ(finish(server), 0) << file_text(server.log);
  std::string clog = file_text(client.log);
  EXPECT_EQ(count(clog, "log: X11 connection rejected because of wrong authentication at "), 3)
      << clog;
  EXPECT_EQ(count(clog, "debug: X11 auth data does not match fake data."), 1);
  EXPECT_EQ(count(clog, "debug: Initial X11 packet contains bad byte order byte: 0x78"), 1);
  EXPECT_EQ(count(clog, "debug: X11 connection uses different authentication protocol: "
                        "'MIT-MAGIC-COOKIE-1' vs. ''."),
            1);
}

// ---------------------------------------------------------------- agent

// The server's session in a private /tmp; once the agent socket is made,
// a program of the user's session asks the agent through it.  Afterwards
// the socket and its directory must go with the session.
int serve_agent_user(int rep, RSAPrivateKey *prv)
{
  pid_t user = -1;
  std::string path;
  int status = serve(SESSION_SERVER, -1, [&] {
    if (user >= 0 || !auth_get_socket_name())
      return;
    path = auth_get_socket_name();
    user = fork();
    if (user == 0) {
      fatal_clear_cleanups();
      setenv(KERWIN_AUTHSOCKET_ENV_NAME, path.c_str(), 1);
      AuthenticationConnection *auth = kerwin_get_authentication_connection();
      unsigned int bits;
      mpz_t e, n;
      mpz_init(e);
      mpz_init(n);
      char *comment = nullptr;
      bool ok = auth && kerwin_add_identity(auth, prv, "forwarded key") &&
                kerwin_get_first_identity(auth, &bits, e, n, &comment) &&
                mpz_cmp(n, prv->n) == 0 && std::string(comment) == "forwarded key";
      report(rep, ok ? "agent ok" : "agent failed");
      _exit(0);
    }
  });
  int user_status;
  if (user < 0 || waitpid(user, &user_status, 0) != user)
    return 12;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || path.rfind("/tmp/kerwin-root/kerwin-", 0) != 0)
    return 13;
  channel_stop_listening();
  if (lstat(path.c_str(), &st) == 0 || lstat("/tmp/kerwin-root", &st) == 0)
    return 14;
  return status;
}

TEST_F(Forwarding, AgentRequestsReachTheAgentThroughTheForwardedSocket)
{
  rsa_set_mp_memory_allocation();
  RandomState pool;
  fixed_pool(&pool, 12);
  RSAPrivateKey prv;
  RSAPublicKey pub;
  rsa_generate_key(&prv, &pub, &pool, 768);
  std::string agent_path = tmp->file("agent");
  mkdir(agent_path.c_str(), 0700);
  agent_path += "/sock";
  pid_t agent = test_agent_start(agent_path, TEST_AGENT_NORMAL);
  ASSERT_GT(agent, 0);

  start_session(
      [&](int conn, int rep) {
        if (!private_files(wrappers(), true))
          return 10;
        session_bind(conn, 6);
        return serve_agent_user(rep, &prv);
      },
      [&](int conn) {
        setenv(KERWIN_AUTHSOCKET_ENV_NAME, agent_path.c_str(), 1);
        session_bind(conn, 5);
        auth_request_forwarding();
        return packet_read() == SSH_SMSG_SUCCESS ? 0 : 11;
      });
  EXPECT_EQ(read_line(server.report), "agent ok");
  EXPECT_EQ(finish(client), 0) << file_text(client.log);
  EXPECT_EQ(finish(server), 0) << file_text(server.log);
  EXPECT_EQ(count(file_text(client.log), "debug: Forwarding authentication connection."), 1);
  test_agent_stop(agent);
  rsa_clear_private_key(&prv);
  rsa_clear_public_key(&pub);
}

// ---------------------------------------------------------------- by hand

class ForwardingByHand : public RawLayer {
protected:
  // Debug texts the layer sent the peer.
  std::vector<std::string> debug_texts()
  {
    std::vector<std::string> out;
    for (const Bytes &p : raw.payloads)
      if (p[0] == SSH_MSG_DEBUG)
        out.emplace_back(p.begin() + 5, p.end());
    return out;
  }
};

Bytes text(const std::string &s)
{
  return Bytes(s.begin(), s.end());
}

// The agent socket's directory is checked before the socket is made; each
// refusal is told to the client and the session goes on.  Each case runs
// in a private /tmp of its own.
TEST_F(ForwardingByHand, AgentSocketDirectoryIsCheckedFirst)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "private mount namespaces need root";
  struct Case {
    const char *name;
    std::function<void()> prepare;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"directory open to others", [] { mkdir("/tmp/kerwin-root", 0755); },
       {"* Remote error: Agent socket creation:Bad modes/owner for directory '/tmp/kerwin-root' "
        "(modes are 40755, should be 040700)",
        "* Remote error: Authentication fowarding disabled."}},
      {"directory of another user",
       [] {
         mkdir("/tmp/kerwin-root", 0700);
         chown("/tmp/kerwin-root", 1, 1);
       },
       {"* Remote error: Agent socket creation:Bad modes/owner for directory '/tmp/kerwin-root' "
        "(modes are 40700, should be 040700)",
        "* Remote error: Authentication fowarding disabled."}},
      {"a link in its place", [] { symlink("/etc", "/tmp/kerwin-root"); },
       {"* Remote error: Agent socket creation:Bad modes/owner for directory '/tmp/kerwin-root' "
        "(modes are 120777, should be 040700)",
        "* Remote error: Authentication fowarding disabled."}},
      {"parent not sticky", [] { chmod("/tmp", 0777); },
       {"* Remote error: Agent socket creation: Directory '/tmp/kerwin-root/..' is not sticky, "
        "mode is 40777, should be 041777",
        "* Remote error: Authentication forwarding disabled."}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          if (!private_files({}, true))
            exit(100);
          c.prepare();
          int made = auth_input_request_forwarding(getpwuid(0));
          raw.poll();
          std::vector<std::string> got = debug_texts();
          if (made != 0 || got != c.texts || auth_get_socket_name() != nullptr) {
            for (const std::string &t : got)
              fprintf(stderr, "sent: %s\n", t.c_str());
            exit(1);
          }
          exit(0);
        },
        testing::ExitedWithCode(0), "");
  }
  // Made: the socket in a 0700 directory, recorded in its channel; a
  // second request ends the session; removing takes socket and directory.
  EXPECT_EXIT(
      {
        if (!private_files({}, true))
          exit(100);
        if (auth_input_request_forwarding(getpwuid(0)) != 1)
          exit(1);
        std::string path = auth_get_socket_name();
        struct stat st;
        if (path != "/tmp/kerwin-root/kerwin-" + std::to_string(getpid()) + "-agent" ||
            lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
            lstat("/tmp/kerwin-root", &st) != 0 || (st.st_mode & 0777) != 0700)
          exit(2);
        bool recorded = false;
        for (int i = 0; i < channels_alloc; i++)
          recorded |= channels[i].type == CHANNEL_AUTH_SOCKET && path == channels[i].path;
        if (!recorded)
          exit(3);
        auth_delete_socket();
        if (lstat(path.c_str(), &st) == 0 || lstat("/tmp/kerwin-root", &st) == 0 ||
            auth_get_socket_name() != nullptr)
          exit(4);
        auth_input_request_forwarding(getpwuid(0));
        exit(5);
      },
      testing::ExitedWithCode(255), "Protocol error: authentication forwarding requested twice\\.");
}

TEST_F(ForwardingByHand, ClientRefusesOpensItNeverAskedFor)
{
  role = SESSION_CLIENT;
  raw.send(message(SSH_SMSG_X11_OPEN, {4}));
  raw.send(message(SSH_SMSG_AGENT_OPEN, {5}));
  Bytes host = text("127.0.0.1");
  Bytes port_open = message(SSH_MSG_PORT_OPEN, {6}, &host);
  Bytes port = be32(22);
  port_open.insert(port_open.end(), port.begin(), port.end());
  raw.send(port_open);
  for (int i = 0; i < 5; i++)
    pump();
  ASSERT_EQ(raw.payloads.size(), 3u);
  EXPECT_EQ(raw.payloads[0], message(SSH_MSG_CHANNEL_OPEN_FAILURE, {4}));
  EXPECT_EQ(raw.payloads[1], message(SSH_MSG_CHANNEL_OPEN_FAILURE, {5}));
  EXPECT_EQ(raw.payloads[2], message(SSH_MSG_CHANNEL_OPEN_FAILURE, {6}));
  EXPECT_EQ(testlog_count("error: Warning: Server attempted X11 forwarding without client request"), 1);
  EXPECT_EQ(testlog_count("error: Warning: Server attempted agent forwarding without client request"),
            1);
  EXPECT_EQ(testlog_count("error: Warning: This is a probable break-in attempt (compromised server?)"),
            2);
  EXPECT_EQ(testlog_count("log: Received request to connect to 127.0.0.1:22, but the request was "
                          "denied."),
            1);
  EXPECT_EQ(channels_used, 0);
}

TEST_F(ForwardingByHand, PortOpenConnectsOnceAllOpensArePermitted)
{
  int target_port;
  int target = tcp_listen(&target_port);
  ASSERT_GE(target, 0);
  channel_permit_all_opens();
  Bytes host = text("127.0.0.1");
  auto open_to = [&](uint32_t remote, uint32_t port) {
    Bytes m = message(SSH_MSG_PORT_OPEN, {remote}, &host);
    Bytes p = be32(port);
    m.insert(m.end(), p.begin(), p.end());
    raw.send(m);
  };
  open_to(8, (uint32_t)target_port);
  open_to(9, (uint32_t)target_port + 65536); // no such port: not another one
  for (int i = 0; i < 5; i++)
    pump();
  ASSERT_EQ(raw.payloads.size(), 2u);
  EXPECT_EQ(raw.payloads[0], message(SSH_MSG_CHANNEL_OPEN_CONFIRMATION, {8, 0}));
  EXPECT_EQ(raw.payloads[1], message(SSH_MSG_CHANNEL_OPEN_FAILURE, {9}));
  int c = accept(target, nullptr, nullptr);
  EXPECT_GE(c, 0);
  EXPECT_EQ(channels[0].type, CHANNEL_OPEN);
  EXPECT_EQ(channels[0].remote_id, 8);
  EXPECT_STREQ(channels[0].remote_name, "unknown (remote did not supply name)");
  close(c);
  close(target);
}

// A privileged port nobody listens on.
int free_privileged_port()
{
  for (int port = 1023; port > 600; port--) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    bool ok = bind(s, (struct sockaddr *)&a, sizeof(a)) == 0;
    close(s);
    if (ok)
      return port;
  }
  return -1;
}

TEST_F(ForwardingByHand, ForwardRequestsOfTheClientAreChecked)
{
  auto request = [&](uint32_t port, const std::string &host) {
    Bytes h = text(host);
    Bytes m = message(SSH_CMSG_PORT_FORWARD_REQUEST, {port}, &h);
    Bytes hp = be32(80);
    m.insert(m.end(), hp.begin(), hp.end());
    raw.send(m);
  };
  int low = free_privileged_port();
  ASSERT_GT(low, 0);
  struct Case {
    uint32_t port;
    std::string host;
    int is_root;
    std::string message;
  };
  const Case cases[] = {
      {(uint32_t)low, "example.org", 0,
       "Requested forwarding of port " + std::to_string(low) + " but user is not root\\."},
      {70000, "example.org", 0, "Requested forwarding of port 70000 but user is not root\\."},
      {70000, "example.org", 1, "Requested forwarding of bad port 70000\\."},
      {0, "example.org", 1, "Requested forwarding of bad port 0\\."},
      {5000, std::string(256, 'h'), 1, "Requested forwarding hostname too long: h{50}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    request(c.port, c.host);
    session_server_is_root = c.is_root;
    EXPECT_EXIT(
        {
          for (int i = 0; i < 5; i++)
            pump();
          exit(0);
        },
        testing::ExitedWithCode(255), "Local: " + c.message);
    TearDown();
    SetUp();
  }
  // Root may forward a privileged port; it listens on every interface.
  session_server_is_root = 1;
  request((uint32_t)low, "example.org");
  for (int i = 0; i < 5; i++)
    pump();
  session_server_is_root = 0;
  ASSERT_EQ(raw.count(SSH_SMSG_SUCCESS), 1);
  ASSERT_EQ(channels[0].type, CHANNEL_PORT_LISTENER);
  EXPECT_EQ(channels[0].listening_port, low);
  EXPECT_STREQ(channels[0].path, "example.org");
  EXPECT_EQ(channels[0].host_port, 80);
  struct sockaddr_in a;
  socklen_t len = sizeof(a);
  ASSERT_EQ(getsockname(channels[0].sock, (struct sockaddr *)&a, &len), 0);
  EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY));
}

TEST_F(ForwardingByHand, MalformedCookieIsFatalWithoutShowingIt)
{
  RandomState pool;
  fixed_pool(&pool, 3);
  EXPECT_EXIT(x11_request_forwarding_with_spoofing(&pool, "MIT-MAGIC-COOKIE-1", "0a1bzz9f"),
              testing::ExitedWithCode(255),
              "x11_request_forwarding: bad authentication data: \\*\\*\\*\\*zz\\*\\*");
}

} // namespace
