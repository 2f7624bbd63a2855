// The daemon's start-up, its listener and signals, the connection's
// access checks, identification and key exchange.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "client.h"
#include "harness.h"
#include "packet.h"
#include "testsupport/port.h"
#include "testsupport/pty.h"

using namespace kt;

namespace {

// A syslog priority is the facility times 8 plus the severity. The daemon facility is 3, which
// makes these three 30, 28 and 27.
const int LOG_DAEMON_INFO = 3 * 8 + 6;
const int LOG_DAEMON_WARNING = 3 * 8 + 4;
const int LOG_DAEMON_ERR = 3 * 8 + 3;

// Takes the index from wait_log, which is negative when the line did not come. The -1 equals none
// of the priorities above, so a missing line fails the comparison instead of indexing outside the
// log.
int priority_of(Sandbox &sb, int index)
{
  return index < 0 ? -1 : sb.logs()[index].priority;
}

using Fixture = ServerTest;

} // namespace

TEST(Startup, BadSettingsEndWithAMessage)
{
  Sandbox sb;
  ASSERT_TRUE(sb.ok());
  sb.write("/etc/kerwind_config", "");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
    {{"-b", "100"}, "fatal: Bad server key size.\n"},
    {{"-b", "40000"}, "fatal: Bad server key size.\n"},
    {{"-p", "70000"}, "fatal: Bad port number.\n"},
    {{"-p", "0"}, "fatal: Bad port number.\n"},
    {{"-d", "stray"}, "fatal: Extra argument stray.\n"},
    {{"-d", "-h", "/nonexistent"},
     "Could not load host key: /nonexistent\n"
     "fatal: Please check that you have sufficient permissions and the file exists.\n"},
  };
  // The settings file is empty and the same for all rows, so the extra arguments alone cause the
  // failure. The host key row has -d, which brings its message to standard error; the end of this
  // test shows the form without it.
  for (const Case &c : cases) {
    std::vector<std::string> argv = {KERWIND_PATH, "-f", "/etc/kerwind_config"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string err;
    EXPECT_EQ(sb.run(argv, nullptr, &err), 1) << c.args[0];
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }

  std::string err;
  // An option the server does not know gets the version and usage text, and status 1 like the
  // other errors.
  EXPECT_EQ(sb.run({KERWIND_PATH, "-x"}, nullptr, &err), 1);
  EXPECT_NE(err.find("kerwind version 1.0 [i686-unknown-linux]\nUsage: kerwind [options]\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("  -f file    Configuration file (default /etc/kerwind_config)\n"),
            std::string::npos);
  EXPECT_NE(err.find("  -h file    File from which to read host key (default: "
                     "/etc/kerwin_host_key)\n"),
            std::string::npos);

  // In daemon form the missing host key goes to the log.
  size_t mark = sb.log_mark();
  EXPECT_EQ(sb.run({KERWIND_PATH, "-f", "/etc/kerwind_config", "-h", "/nonexistent"}, nullptr,
                   nullptr),
            1);
  // Searching from the mark, taken before the run, keeps lines of the earlier runs from matching.
  int at = sb.wait_log(
      "error: fatal: Could not load host key: /nonexistent.  Check path and permissions.", mark);
  EXPECT_EQ(priority_of(sb, at), LOG_DAEMON_ERR);
}

TEST_F(Fixture, DaemonWritesItsPidAndTheCommandLineWins)
{
  // The harness gives the port with -p: the Port line must lose.
  ASSERT_TRUE(server.start("Port 1\nUmask 077"));
  struct stat st;
  ASSERT_TRUE(sb.lstat("/run/kerwind.pid", &st));
  // The mask keeps the permission bits and drops the file type. Umask 077 takes everything from
  // group and others, leaving 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Signal 0 is not delivered; the call just reports whether the process exists.
  EXPECT_EQ(kill(server.pid(), 0), 0);
  EXPECT_GE(sb.wait_log("Server listening on port " + std::to_string(server.port()) + "."), 0);

  Client c(server.port());
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.exchange_idents(), "SSH-1.5-1.0\n");
  // The masks and key sizes checked below come from the server's public key message, which
  // key_exchange reads, so it has to succeed first.
  ASSERT_EQ(c.key_exchange(), SSH_SMSG_SUCCESS);
  // 74 is 2 + 8 + 64, that is bits 1, 3 and 6: IDEA, 3DES and Blowfish.
  EXPECT_EQ(c.cipher_mask, 74u);
  EXPECT_EQ(c.server_flags, 2u);
  // Defaults: RSA, password, rhosts-RSA, Kerberos, tickets and tokens.
  EXPECT_EQ(c.auth_mask, (1u << 2) | (1u << 3) | (1u << 4) | (1u << 6) | (1u << 7) | (1u << 21));
  EXPECT_EQ(c.host_key_bits, 1024u);
  EXPECT_EQ(c.server_key_bits, 768u);
}

TEST_F(Fixture, ServerKeyIsMadeToDifferFromTheHostKey)
{
  ASSERT_TRUE(server.start("ServerKeyBits 1000\nRhostsAuthentication yes\nRSAAuthentication no"));
  Client c(server.port());
  c.exchange_idents();
  ASSERT_EQ(c.key_exchange(), SSH_SMSG_SUCCESS);
  // The session key is encrypted with both keys, one inside the other, so their sizes must lie
  // well apart. 1000 is too near the host key's 1024, and the server takes 1024 + 128 = 1152.
  EXPECT_EQ(c.server_key_bits, 1152u);
  // Looks at two methods alone: rhosts (bit 1), turned on here, and RSA (bit 2), turned off. Both
  // differ from the defaults.
  EXPECT_EQ(c.auth_mask & ((1u << 1) | (1u << 2)), 1u << 1);
  EXPECT_GE(sb.wait_log("Forcing server key to 1152 bits to make it differ from host key."), 0);
}

TEST_F(Fixture, DebuggingModeServesOneConnection)
{
  ASSERT_TRUE(server.start_debug("", {"-g", "1"}));
  {
    Client c(server.port());
    // FAILURE is the normal reply to a user name: it says that authentication is still needed.
    ASSERT_EQ(c.login("alice"), SSH_SMSG_FAILURE);
    ASSERT_EQ(c.password("secret"), SSH_SMSG_SUCCESS);
    SessionResult r = c.run("echo one");
    EXPECT_EQ(r.out, "one\n");
    EXPECT_EQ(r.exit_status, 0);
  }
  // Without a fork the server is the process that served the client, so the end of that one
  // session is also its own end, with status 0. The client's block has closed by now.
  EXPECT_EQ(server.wait_exit(), 0) << server.stderr_text();
  EXPECT_FALSE(sb.exists("/run/kerwind.pid"));
  Client again(server.port());
  EXPECT_FALSE(again.connected());
  std::string err = server.stderr_text();
  EXPECT_NE(err.find("debug: Server will not fork when running in debugging mode.\n"),
            std::string::npos);
  EXPECT_NE(err.find("log: Closing connection to 127.0.0.1\n"), std::string::npos);
}

TEST_F(Fixture, HangupRestartsAndTerminationEnds)
{
  // Started by a relative name: the restart still finds the program.
  std::string path = KERWIND_PATH;
  // Everything before the last slash, used as the working directory so that "./kerwind" resolves.
  std::string dir = path.substr(0, path.rfind('/'));
  sb.write("/etc/kerwind_config", "ListenAddress 127.0.0.1\nPidFile /run/kerwind.pid\n", 0644);
  int port = testsupport::free_loopback_port();

  size_t mark = sb.log_mark();
  pid_t first = sb.spawn({"./kerwind", "-f", "/etc/kerwind_config", "-p", std::to_string(port)},
                         -1, -1, -1, {}, dir);
  // The process started here exits at once and leaves the daemon running, so the pid to signal has
  // to come from the pid file.
  ASSERT_EQ(testsupport::exit_code(wait_child(first, 60)), 0);
  ASSERT_GE(sb.wait_log("RSA key generation complete.", mark, 60), 0);
  pid_t pid = atoi(sb.read("/run/kerwind.pid").c_str());
  // atoi gives 0 for an empty text, and kill with pid 0 would signal the test's own process group.
  ASSERT_GT(pid, 0);

  // A fresh mark, or the wait for the second key generation would be met by the message of the
  // first.
  mark = sb.log_mark();
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  ASSERT_GE(sb.wait_log("Received SIGHUP; restarting.", mark), 0);
  ASSERT_GE(sb.wait_log("RSA key generation complete.", mark, 60), 0);
  // Checked after the restarted server has made its key, when a failed restart would already have
  // been logged.
  EXPECT_EQ(sb.count_log("RESTART FAILED"), 0);
  {
    Client c(port);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.login("alice"), SSH_SMSG_FAILURE);
  }

  // Read again, so that the test does not rely on the restart keeping the process id.
  pid = atoi(sb.read("/run/kerwind.pid").c_str());
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(testsupport::exit_code(wait_child(pid, 30)), 255);
}

TEST_F(Fixture, ServerKeyIsRegeneratedOnlyAfterUse)
{
  ASSERT_TRUE(server.start("KeyRegenerationInterval 1"));
  std::string first, second;
  // (The new key may come as soon as the first client is served.)
  size_t mark = sb.log_mark();
  {
    Client c(server.port());
    c.exchange_idents();
    ASSERT_EQ(c.key_exchange(), SSH_SMSG_SUCCESS);
    first = c.server_key_n;
  }
  int at = sb.wait_log("Generating new 768 bit RSA key.", mark);
  ASSERT_GE(at, 0);
  // The search starts at the "Generating" line just found, so the completion belongs to this key
  // and not to the one made at start-up. Connecting earlier could still get the old key.
  ASSERT_GE(sb.wait_log("RSA key generation complete.", (size_t)at), 0);
  {
    Client c(server.port());
    c.exchange_idents();
    ASSERT_EQ(c.key_exchange(), SSH_SMSG_SUCCESS);
    second = c.server_key_n;
  }
  EXPECT_NE(first, second);
}

TEST_F(Fixture, IdentificationLines)
{
  ASSERT_TRUE(server.start());
  // A refusal takes one of two forms. Without a usable version there are no packets yet, so the
  // server writes a plain line and closes; in the other rows it sends a disconnect message. An
  // empty raw_reply selects the second form, and log is then not looked at.
  struct Case {
    std::string ident;
    std::string raw_reply;  // what the server writes before closing
    std::string disconnect; // or the reason of its disconnect
    std::string log;
  } cases[] = {
    {"HELLO\n", "Protocol mismatch.\n", "", "Bad protocol version identification: HELLO"},
    {"SSH-0.9-old\n", "Protocol major versions differ.\n", "",
     "Protocol major versions differ: 1 vs. 0"},
    {"SSH-1.0-old\n", "",
     "Your kerwin version is too old and is no longer supported.  Please install a newer "
     "version.",
     ""},
    {"SSH-1.9-new\n", "", "This server does not support your new kerwin version.", ""},
    {"SSH-2.0-new\n", "", "This server does not support your new kerwin version.", ""},
  };
  for (const Case &c : cases) {
    size_t mark = sb.log_mark();
    Client cl(server.port());
    cl.exchange_idents(c.ident);
    if (!c.raw_reply.empty()) {
      EXPECT_EQ(cl.read_line(), c.raw_reply) << c.ident;
      EXPECT_TRUE(cl.wait_closed()) << c.ident;
      int at = sb.wait_log("fatal: " + c.log, mark);
      EXPECT_EQ(priority_of(sb, at), LOG_DAEMON_INFO) << c.ident;
    } else {
      // The disconnect is the first packet the client reads, in place of the public key, so
      // key_exchange throws with its reason.
      EXPECT_EQ(disconnect_reason([&] { cl.key_exchange(); }), c.disconnect) << c.ident;
    }
  }

  // A line ended by CR alone is a line; the rest of a long one is cut.
  for (std::string ident : {std::string("SSH-1.5-cr-only\r"),
                            "SSH-1.5-" + std::string(150, 'v') + "\r\n"}) {
    size_t mark = sb.log_mark();
    Client cl(server.port());
    cl.exchange_idents(ident);
    // Success also shows that nothing of the identification line was left in the stream, where it
    // would have been taken for the start of a packet.
    EXPECT_EQ(cl.key_exchange(), SSH_SMSG_SUCCESS) << ident;
    EXPECT_GE(sb.wait_log("Client protocol version 1.5; client software version ", mark), 0);
  }
  // The line is cut at 99 characters: "SSH-1.5-" takes 8, so 91 of the 150 letters remain. The
  // next check, for 92, proves that no more were kept.
  EXPECT_GE(sb.wait_log("client software version " + std::string(91, 'v')), 0);
  EXPECT_EQ(sb.count_log(std::string(92, 'v')), 0);
}

TEST_F(Fixture, CiphersOfferedAndRefused)
{
  ASSERT_TRUE(server.start());
  for (int cipher : {SSH_CIPHER_IDEA, SSH_CIPHER_3DES, SSH_CIPHER_BLOWFISH}) {
    Client c(server.port());
    ASSERT_EQ(c.login("alice", cipher), SSH_SMSG_FAILURE) << cipher;
    ASSERT_EQ(c.password("secret"), SSH_SMSG_SUCCESS) << cipher;
    // 100000 bytes are 12500 blocks of 8 bytes in each direction. The chained cipher state of both
    // sides has to stay in step throughout for the text to come back whole.
    SessionResult r = c.run("cat", std::string(100000, 'k'));
    EXPECT_EQ(r.out, std::string(100000, 'k')) << cipher;
    EXPECT_EQ(r.exit_status, 0);
  }
  for (int cipher : {SSH_CIPHER_NONE, SSH_CIPHER_DES, SSH_CIPHER_TSS, SSH_CIPHER_ARCFOUR,
                     SSH_CIPHER_RESERVED, 40}) {
    Client c(server.port());
    c.exchange_idents();
    Client::KexOptions kex;
    kex.cipher = cipher;
    // The client sends the choice although it was not in the offered mask. 40 does not even have a
    // bit in that 32-bit mask, and must be refused in the same way.
    EXPECT_EQ(disconnect_reason([&] { c.key_exchange(kex); }),
              "Client selected cipher " + std::to_string(cipher) +
                  ", which this server does not offer.");
  }
}

TEST_F(Fixture, WrongCookieAndBadSessionKey)
{
  ASSERT_TRUE(server.start());
  {
    size_t mark = sb.log_mark();
    Client c(server.port());
    c.exchange_idents();
    Client::KexOptions kex;
    kex.wrong_cookie = true;
    // The cookie came with the server's public key and has to be returned unchanged; a sender who
    // cannot see the server's packets would not know it.
    EXPECT_EQ(disconnect_reason([&] { c.key_exchange(kex); }),
              "IP Spoofing check bytes do not match.");
    EXPECT_GE(sb.wait_log("fatal: Local: IP Spoofing check bytes do not match.", mark), 0);
    // Counted once the fatal line is there, so an earlier message about the session key would
    // show. None may come: the cookie is checked before the key is used.
    EXPECT_EQ(sb.count_log("Received session key"), 0);
  }
  {
    size_t mark = sb.log_mark();
    Client c(server.port());
    c.exchange_idents();
    Client::KexOptions kex;
    kex.garbage_key = true;
    // The client checks only that the connection ends; the cause is looked for in the server's
    // log.
    EXPECT_THROW(c.key_exchange(kex), Disconnected);
    EXPECT_GE(sb.wait_log("fatal: Bad result from rsa_private_decrypt", mark), 0);
  }
}

TEST_F(Fixture, SilentClientsMeetTheGraceTimer)
{
  ASSERT_TRUE(server.start("LoginGraceTime 1"));
  {
    size_t mark = sb.log_mark();
    Client c(server.port());
    // The server speaks first, so its line arrives although this client sends nothing. After that
    // the one-second timer alone ends the connection.
    EXPECT_EQ(c.read_line(), "SSH-1.5-1.0\n");
    EXPECT_TRUE(c.wait_closed());
    int at = sb.wait_log("fatal: Timeout before authentication.", mark);
    EXPECT_EQ(priority_of(sb, at), LOG_DAEMON_INFO);
  }
  {
    // Also in the middle of authentication. On a busy machine the timer
    // can run out before the user is named; only a connection that got
    // that far shows it, so a few are tried.
    bool named = false;
    for (int attempt = 0; attempt < 10 && !named; attempt++) {
      size_t mark = sb.log_mark();
      Client c(server.port());
      try {
        // Stays false when the timer cuts the login short and Disconnected is thrown; the loop
        // then tries again, ten times at most.
        named = c.login("alice") == SSH_SMSG_FAILURE;
      } catch (const Disconnected &) {
      }
      // Holds for every attempt, named or not: the timer must end each connection that has not
      // authenticated.
      EXPECT_TRUE(c.wait_closed());
      EXPECT_GE(sb.wait_log("fatal: Timeout before authentication.", mark), 0);
    }
    EXPECT_TRUE(named);
  }
}

TEST_F(Fixture, DeniedHosts)
{
  {
    // Each block starts a server of its own, since the two need different settings.
    Kerwind s(sb);
    ASSERT_TRUE(s.start("DenyHosts 127.0.0.*\nSilentDeny yes"));
    size_t mark = sb.log_mark();
    Client c(s.port());
    // An empty line means that the connection closed before the identification; a silent refusal
    // tells the client nothing.
    EXPECT_EQ(c.read_line(), "");
    EXPECT_TRUE(c.wait_closed());
    EXPECT_GE(sb.wait_log("Connection from 127.0.0.1 port", mark), 0);
    // Only the connection itself is logged. The check stands before the next block, which does
    // cause such a line, because count_log is given no mark.
    EXPECT_EQ(sb.count_log("not allowed"), 0);
  }
  {
    Kerwind s(sb);
    ASSERT_TRUE(s.start("AllowHosts *.example.org"));
    size_t mark = sb.log_mark();
    Client c(s.port());
    c.exchange_idents();
    // The client's name is localhost, which the pattern does not match, and a host outside
    // AllowHosts is refused. Without SilentDeny the refusal comes as a disconnect message, after
    // the identification.
    EXPECT_EQ(disconnect_reason([&] { c.key_exchange(); }),
              "Sorry, you are not allowed to connect.");
    EXPECT_GE(sb.wait_log("Connection from localhost not allowed.", mark), 0);
  }
}

TEST_F(Fixture, TcpWrappers)
{
  ASSERT_TRUE(server.start());
  {
    size_t mark = sb.log_mark();
    Client c(server.port());
    EXPECT_EQ(c.read_line(), "SSH-1.5-1.0\n");
    int at = sb.wait_log("connect from 127.0.0.1", mark);
    EXPECT_EQ(priority_of(sb, at), LOG_DAEMON_INFO);
  }
  // The running server is not restarted: the access files are read for each connection, so the
  // next client already meets the new rule.
  sb.write("/etc/hosts.deny", "kerwind: 127.0.0.1\n");
  {
    size_t mark = sb.log_mark();
    Client c(server.port());
    EXPECT_EQ(c.read_line(), "");
    EXPECT_TRUE(c.wait_closed());
    int at = sb.wait_log("refused connect from 127.0.0.1", mark);
    EXPECT_EQ(priority_of(sb, at), LOG_DAEMON_WARNING);
  }
  // hosts.allow is searched before hosts.deny and the first match decides, so this line lets the
  // client in although the deny rule still stands.
  sb.write("/etc/hosts.allow", "kerwind: localhost\n");
  {
    Client c(server.port());
    EXPECT_EQ(c.read_line(), "SSH-1.5-1.0\n");
  }
}

namespace {

// A connection as inetd hands it over: the server's end and the client's.
struct InetdPair {
  // Nothing here closes the two descriptors. The test closes its copy of the server's end after
  // the spawn, and a Client takes over the other.
  int server = -1, client = -1;
  InetdPair()
  {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The port is still 0 from the memset, so the system picks a free one; getsockname then
    // fetches it for connect.
    bind(listener, (struct sockaddr *)&addr, sizeof(addr));
    listen(listener, 1);
    getsockname(listener, (struct sockaddr *)&addr, &len);
    client = socket(AF_INET, SOCK_STREAM, 0);
    // Returns before accept is called, because the system completes the connection in the
    // listener's queue. One thread can therefore play both sides.
    connect(client, (struct sockaddr *)&addr, sizeof(addr));
    server = accept(listener, nullptr, nullptr);
    close(listener);
  }
};

} // namespace

TEST_F(Fixture, StartedFromInetd)
{
  // Written to the default path, as the server is started without -f.
  sb.write("/etc/kerwind_config", "HostKey /etc/kerwin_host_key\n");
  // The TCP wrappers are inetd's business in this form.
  sb.write("/etc/hosts.deny", "ALL: ALL\n");
  {
    InetdPair pair;
    pid_t pid = sb.spawn({KERWIND_PATH, "-i"}, pair.server, pair.server);
    // While the test held this copy open, the client would not see the end of the connection when
    // the server exits.
    close(pair.server);
    Client c(Client::Adopt{}, pair.client);
    ASSERT_EQ(c.login("alice"), SSH_SMSG_FAILURE);
    ASSERT_EQ(c.password("secret"), SSH_SMSG_SUCCESS);
    EXPECT_EQ(c.run("echo inetd").out, "inetd\n");
    EXPECT_EQ(testsupport::exit_code(wait_child(pid, 30)), 0);
  }
  {
    // The identification was read by whoever started the server.
    InetdPair pair;
    pid_t pid = sb.spawn({KERWIND_PATH, "-i", "-V", "SSH-1.5-earlier"}, pair.server, pair.server);
    close(pair.server);
    Client c(Client::Adopt{}, pair.client);
    // No exchange_idents before this: -V tells the server the client's line, and one sent now
    // would be read as packet data.
    ASSERT_EQ(c.key_exchange(), SSH_SMSG_SUCCESS);
    EXPECT_GE(sb.wait_log("client software version earlier"), 0);
    // The user name is sent by hand, because login would begin with the identification.
    c.request(SSH_CMSG_USER, [] { packet_put_string("alice", 5); });
    EXPECT_EQ(c.password("secret"), SSH_SMSG_SUCCESS);
    c.run("true");
    EXPECT_EQ(testsupport::exit_code(wait_child(pid, 30)), 0);
  }
  {
    // Quiet mode logs nothing at all.
    size_t mark = sb.log_mark();
    InetdPair pair;
    pid_t pid = sb.spawn({KERWIND_PATH, "-i", "-q"}, pair.server, pair.server);
    close(pair.server);
    Client c(Client::Adopt{}, pair.client);
    EXPECT_EQ(c.exchange_idents("nonsense\n"), "SSH-1.5-1.0\n");
    EXPECT_EQ(c.read_line(), "Protocol mismatch.\n");
    EXPECT_EQ(testsupport::exit_code(wait_child(pid, 30)), 1);
    // Compared after the server has exited, so no line of it can still be on its way.
    EXPECT_EQ(sb.log_mark(), mark);
  }
}
