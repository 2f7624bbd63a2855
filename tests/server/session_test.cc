// The session: requests after authentication, the child's privileges and
// environment, pseudo-terminals with their modes and login records, and
// the session loop.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <utmp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "client.h"
#include "harness.h"
#include "packet.h"
#include "ttymodes.h"

using namespace kt;

namespace {

// Each test writes the files its server will read, starts the server, logs in through a Client and
// compares what comes back, and what the server logs or records, with fixed text. The order
// matters: start() comes before login(), which needs the server's port, and a log mark is taken
// before the action whose line is awaited. A test may open several connections to one server, and
// files changed between them show in the next login.
struct Session : ServerTest {
  // A client logged in as alice (by password, or by RSA with key 0).
  std::unique_ptr<Client> login(bool rsa = false, const std::string &user = "alice",
                                const std::string &password = "secret")
  {
    auto c = std::make_unique<Client>(server.port());
    // Naming the user is answered with failure because authentication is still to come; success
    // here would mean that a login without proof was accepted. EXPECT is used since gtest's ASSERT
    // macros cannot stand in a function that returns a value.
    EXPECT_EQ(c->login(user), SSH_SMSG_FAILURE);
    EXPECT_EQ(rsa ? c->rsa(user_key(0)) : c->password(password), SSH_SMSG_SUCCESS);
    return c;
  }
  // Grants access to key 0, the same key that login(true) offers, so the options take effect on
  // those logins only and not on password logins.
  void authorized_key(const std::string &options) { authorized_keys(key_line(0, options)); }
};

// Splits each line at its first '=', so a value may hold more of them. "FROM_KEY=1 2" gives the
// name FROM_KEY and the value "1 2"; a line without '=' is skipped, and of two lines with one name
// the later wins.
std::map<std::string, std::string> parse_env(const std::string &out)
{
  std::map<std::string, std::string> env;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos)
      env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

std::vector<struct utmp> read_utmp(const std::string &data)
{
  // The division drops an incomplete record at the end of the data. Copying into a vector gives
  // the records their proper alignment, which the bytes of a string need not have.
  std::vector<struct utmp> out(data.size() / sizeof(struct utmp));
  // With no records, data() may be null, which memcpy does not allow even for a length of zero.
  if (!out.empty())
    memcpy(out.data(), data.data(), out.size() * sizeof(struct utmp));
  return out;
}

} // namespace

TEST_F(Session, CommandsWithoutPty)
{
  start();
  {
    auto c = login();
    SessionResult r = c->run("echo out; echo err >&2; exit 7");
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.exit_status, 7);
  }
  {
    // A megabyte through cat, and output written just before the end.
    std::string data;
    // As 7 and 26 have no common factor, the text runs a, h, o, v, c and so on through 26
    // different letters before it repeats, so a shifted or swapped piece is likely to show.
    for (int i = 0; i < 1 << 20; i++)
      data += (char)('a' + i * 7 % 26);
    auto c = login();
    // cat ends only at the end of input, so the x's are written after the whole megabyte and right
    // before the exit. They arrive only if the server drains the pipe before it reports status 3.
    SessionResult r = c->run("cat; head -c 100000 /dev/zero | tr '\\0' x; exit 3", data);
    EXPECT_EQ(r.out.size(), data.size() + 100000);
    // Compared inside EXPECT_TRUE so that a failure does not print two megabyte strings.
    EXPECT_TRUE(r.out.compare(0, data.size(), data) == 0);
    EXPECT_EQ(r.out.substr(data.size()), std::string(100000, 'x'));
    EXPECT_EQ(r.exit_status, 3);
  }
  {
    // Input the command does not read is dropped.
    auto c = login();
    // head leaves after three bytes while much of the input may still be on its way. Writing to a
    // command that has gone must neither end the connection nor spoil status 0.
    SessionResult r = c->run("head -c 3", std::string(200000, 'q'));
    EXPECT_EQ(r.out, "qqq");
    EXPECT_EQ(r.exit_status, 0);
  }
  {
    auto c = login();
    // $$ is the shell itself. A command killed by a signal has no exit status to send, so the
    // session ends with a disconnect message that names the signal, 15 for SIGTERM.
    SessionResult r = c->run("kill -TERM $$");
    EXPECT_EQ(r.disconnect, "Command terminated on signal 15.");
  }
  EXPECT_GE(sb.wait_log("Received exit confirmation."), 0);
  EXPECT_GE(sb.wait_log("Closing connection to 127.0.0.1"), 0);
}

TEST_F(Session, SignalsDuringTheSessionDoNotEndIt)
{
  start();
  // Taken before the login so that connection_pid() looks for the process of this connection.
  size_t before = sb.log_mark();
  auto c = login();
  size_t mark = sb.log_mark();
  c->exec("cat");
  // The signals are meant for the session loop, so the test waits until the server says it has
  // entered it.
  ASSERT_GE(sb.wait_log("Entering interactive session.", mark), 0);
  pid_t session = sb.connection_pid(before);
  ASSERT_GT(session, 0);
  std::string data;
  for (int i = 0; i < 64; i++) {
    // 64 chunks of 16384 bytes make one megabyte. The letter changes with each chunk, so a chunk
    // lost, doubled or out of place shows in the comparison.
    std::string chunk(16384, (char)('A' + i % 26));
    c->send_stdin(chunk);
    data += chunk;
    // No child has ended here, as cat still waits for input. The server must not take the signal
    // itself for the end of the command, nor lose data when it interrupts a system call.
    kill(session, SIGCHLD);
  }
  c->send_eof();
  SessionResult r = c->finish();
  EXPECT_EQ(r.out, data);
  EXPECT_EQ(r.exit_status, 0);
}

TEST_F(Session, PrivilegesAndDescriptors)
{
  // A second group shows that the child gets the user's supplementary groups: id -G prints the
  // primary group first, hence "2001 3000".
  sb.add_group("staff", 3000, "alice");
  start();
  auto c = login();
  SessionResult r = c->run("id -u; id -g; id -G; ls -1 /proc/self/fd; pwd");
  std::istringstream in(r.out);
  std::string uid, gid, groups, line;
  std::getline(in, uid);
  std::getline(in, gid);
  std::getline(in, groups);
  EXPECT_EQ(uid, "2001");
  EXPECT_EQ(gid, "2001");
  EXPECT_EQ(groups, "2001 3000");
  std::set<std::string> fds;
  std::string last;
  while (std::getline(in, line)) {
    // pwd prints the one line that starts with a slash; the others are descriptor numbers.
    if (line[0] == '/')
      last = line;
    else
      fds.insert(line);
  }
  // 0 to 2 are the standard streams and 3 is the directory that ls opens to list it. A further
  // number would be a descriptor leaked from the server into the user's command.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(last, "/home/alice");
}

TEST_F(Session, Environment)
{
  // PATH is set here and in the user's own file below, so the result shows which source wins;
  // FROM_SYSTEM is set only here and must survive.
  sb.write("/etc/environment", "# system\nFROM_SYSTEM=yes\nPATH=/system/bin\n");
  sb.mkdir("/home/alice/.kerwin", 0700, 2001, 2001);
  // Tries the reader of the user's file: leading blanks are skipped, a setting may replace one the
  // server makes itself (KERWIN_CLIENT), and a line without '=' is reported on stderr while the
  // session goes on.
  sb.write("/home/alice/.kerwin/environment",
           "  PATH=/custom/bin\nKERWIN_CLIENT=mine\nnot a setting\n\n", 0600, 2001, 2001);
  // The quoted value keeps its blank. The entry without '=' must set nothing.
  authorized_key("environment=\"FROM_KEY=1 2\",environment=\"NOEQUALS\"");
  start();
  auto c = login(true);
  SessionResult r = c->run("/usr/bin/env");
  auto env = parse_env(r.out);
  EXPECT_EQ(env["HOME"], "/home/alice");
  EXPECT_EQ(env["USER"], "alice");
  EXPECT_EQ(env["LOGNAME"], "alice");
  EXPECT_EQ(env["MAIL"], "/var/spool/mail/alice");
  EXPECT_EQ(env["SHELL"], "/bin/sh");
  EXPECT_EQ(env["FROM_KEY"], "1 2");
  EXPECT_EQ(env["FROM_SYSTEM"], "yes");
  EXPECT_EQ(env["PATH"], "/custom/bin");
  EXPECT_EQ(env["KERWIN_CLIENT"], "mine");
  // count() is used for names that must be absent, because env[] would add them with an empty
  // value. Without a pty there is neither a terminal name nor a terminal type.
  EXPECT_EQ(env.count("KERWIN_TTY"), 0u);
  EXPECT_EQ(env.count("TERM"), 0u);
  EXPECT_EQ(env.count("NOEQUALS"), 0u);
  EXPECT_NE(r.err.find("Bad line in /home/alice/.kerwin/environment: not a setting\n"),
            std::string::npos)
      << r.err;

  // With the user's file gone, the values it had covered come to light: PATH from the system's
  // file, and KERWIN_CLIENT as the server sets it, with the client's address, the client's port
  // and the server's port.
  sb.remove("/home/alice/.kerwin/environment");
  auto d = login(true);
  env = parse_env(d->run("/usr/bin/env").out);
  EXPECT_EQ(env["PATH"], "/system/bin");
  EXPECT_EQ(env["KERWIN_CLIENT"], "127.0.0.1 " + std::to_string(d->local_port()) + " " +
                                      std::to_string(server.port()));
}

TEST_F(Session, ForcedCommandAndKeyRestrictions)
{
  // The command prints the client's own request between brackets, so an empty request can be told
  // from a missing line.
  authorized_key("no-pty,no-port-forwarding,no-agent-forwarding,no-x11-forwarding,"
                 "command=\"echo forced [$KERWIN_ORIGINAL_COMMAND]\"");
  start();
  {
    auto c = login(true);
    EXPECT_EQ(c->request_pty(), SSH_SMSG_FAILURE);
    // The body is well formed, so the failure comes from the key's restriction and not from the
    // message. A refusal leaves the connection open for the next request.
    EXPECT_EQ(c->request(SSH_CMSG_PORT_FORWARD_REQUEST,
                         [] {
                           packet_put_int(5000);
                           packet_put_string("localhost", 9);
                           packet_put_int(22);
                         }),
              SSH_SMSG_FAILURE);
    EXPECT_EQ(c->request(SSH_CMSG_AGENT_REQUEST_FORWARDING), SSH_SMSG_FAILURE);
    EXPECT_EQ(c->request(SSH_CMSG_X11_REQUEST_FORWARDING,
                         [] {
                           packet_put_string("MIT-MAGIC-COOKIE-1", 18);
                           packet_put_string("00112233", 8);
                           packet_put_int(0);
                         }),
              SSH_SMSG_FAILURE);
    EXPECT_TRUE(client_log_has("Remote: X11 forwarding not permitted for this authentication."));
    // The client's command reaches the forced one only as text in the environment and is never
    // run.
    SessionResult r = c->run("rm -rf /home/alice");
    EXPECT_EQ(r.out, "forced [rm -rf /home/alice]\n");
  }
  {
    // A request for a shell is replaced by the forced command as well; as the client named no
    // command, the brackets stay empty.
    auto c = login(true);
    c->exec_shell();
    c->send_eof();
    EXPECT_EQ(c->finish().out, "forced []\n");
  }
  EXPECT_GE(sb.wait_log("Allocating a pty not permitted for this authentication."), 0);
  EXPECT_GE(sb.wait_log("Port forwarding not permitted for this authentication."), 0);
  EXPECT_GE(sb.wait_log("Authentication agent forwarding not permitted for this authentication."),
            0);
  EXPECT_GE(sb.wait_log("Executing forced command: echo forced"), 0);
}

TEST_F(Session, NoLogin)
{
  sb.write("/etc/nologin", "Back at noon.\n");
  start();
  {
    // For an ordinary user the text goes to stderr, the command does not run and the status is
    // 254.
    auto c = login();
    SessionResult r = c->run("echo ran");
    EXPECT_EQ(r.err, "Logins are currently denied by /etc/nologin:\nBack at noon.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_status, 254);
  }
  // Root sees the same text but is let through, so the command runs and gives its own status.
  auto c = login(false, "root", "rootpw");
  SessionResult r = c->run("echo ran");
  EXPECT_EQ(r.err, "Logins are currently denied by /etc/nologin:\nBack at noon.\n");
  EXPECT_EQ(r.out, "ran\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_GE(sb.wait_log("executing remote command as root: echo ran"), 0);
}

TEST_F(Session, RequestsAndTheirLimits)
{
  // The path does not exist, so X11 forwarding is refused for want of the program although no
  // setting or key forbids it.
  start("XAuthLocation /nonexistent/xauth");
  auto c = login();
  auto compression = [&](int level) {
    return c->request(SSH_CMSG_REQUEST_COMPRESSION, [=] { packet_put_int((uint32_t)level); });
  };
  auto max_size = [&](uint32_t size) {
    return c->request(SSH_CMSG_MAX_PACKET_SIZE, [=] { packet_put_int(size); });
  };
  // The limits are tried on both sides: levels 0 and 10 lie just outside the range, as do sizes
  // 4095 and 262145, while 262144 and 4096 are accepted.
  EXPECT_EQ(compression(0), SSH_SMSG_FAILURE);
  EXPECT_TRUE(client_log_has("Remote: Received illegal compression level 0."));
  EXPECT_EQ(compression(10), SSH_SMSG_FAILURE);
  EXPECT_EQ(max_size(4095), SSH_SMSG_FAILURE);
  EXPECT_TRUE(client_log_has("Remote: Received illegal max packet size 4095."));
  EXPECT_EQ(max_size(262145), SSH_SMSG_FAILURE);
  EXPECT_EQ(max_size(262144), SSH_SMSG_SUCCESS);
  EXPECT_EQ(max_size(4096), SSH_SMSG_SUCCESS);
  // A change of window size has a meaning only once a session runs. Before that it is answered
  // like an unknown type, which the log line at the end of the test gives as 11.
  EXPECT_EQ(c->request(SSH_CMSG_WINDOW_SIZE,
                       [] {
                         for (int i = 0; i < 4; i++)
                           packet_put_int(1);
                       }),
            SSH_SMSG_FAILURE);
  EXPECT_EQ(c->request(SSH_CMSG_X11_REQUEST_FORWARDING,
                       [] {
                         packet_put_string("MIT-MAGIC-COOKIE-1", 18);
                         packet_put_string("00112233", 8);
                         packet_put_int(0);
                       }),
            SSH_SMSG_FAILURE);
  EXPECT_TRUE(client_log_has("Remote: Remote host has no X11 installed."));
  // From the reply on, both directions are compressed.
  EXPECT_EQ(compression(9), SSH_SMSG_SUCCESS);
  // Switched on only after the success reply has been read, since that reply still comes
  // uncompressed. Earlier or later, the two sides would no longer understand each other.
  packet_start_compression(9);
  // Compression cannot be asked for twice. This exchange is also the first to pass through the
  // compressed stream.
  EXPECT_EQ(compression(6), SSH_SMSG_FAILURE);
  SessionResult r = c->run("head -c 50000 /dev/zero | tr '\\0' z");
  EXPECT_EQ(r.out, std::string(50000, 'z'));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_GE(sb.wait_log("Unknown packet type received after authentication: 11"), 0);
  EXPECT_GE(sb.wait_log("Enabling compression at level 9."), 0);
}

// What a client sends is read within its packet and its limits: a
// string or a mode list that runs past its packet and a packet longer than
// any allowed end the connection (and nothing else); a long password is
// only wrong; window sizes are cut to what a terminal holds.
TEST_F(Session, MessagesBeyondTheirBounds)
{
  start();
  // Builds the body of a message whose string claims more bytes than follow: overrun(1000) writes
  // the length 1000 and then a single 'x'. The inner lambda copies the length because it runs
  // after this call has returned.
  auto overrun = [](unsigned int claimed) {
    return [=] {
      packet_put_int(claimed);
      packet_put_char('x');
    };
  };
  // Mode 192 takes a four-byte value, but only two bytes follow. The braces make a string of three
  // characters; a C string would end at the first zero.
  std::string mode_cut_short = {(char)192, 0, 0};
  struct Case {
    const char *what;
    // Tells which state the message belongs to: a user name is read right after the key exchange,
    // the other messages only after authentication.
    bool logged_in;
    int type;
    std::function<void()> put;
    const char *log;
  } cases[] = {
      {"user name past its packet", false, SSH_CMSG_USER, overrun(1000),
       "buffer_get trying to get more bytes than in buffer"},
      {"user name past any packet", false, SSH_CMSG_USER, overrun(0x7ffffff0),
       "Received packet with bad string length"},
      {"command past its packet", true, SSH_CMSG_EXEC_CMD, overrun(5000),
       "buffer_get trying to get more bytes than in buffer"},
      {"modes cut short", true, SSH_CMSG_REQUEST_PTY,
       [&] {
         // The terminal type and the four sizes are complete, so the server gets as far as the
         // mode list before it runs out of bytes.
         packet_put_string("xterm", 5);
         for (int i = 0; i < 4; i++)
           packet_put_int(24);
         for (char c : mode_cut_short)
           packet_put_char((unsigned char)c);
       },
       "buffer_get trying to get more bytes than in buffer"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // Several cases wait for the same text; without a mark of its own, a case could be satisfied
    // by the line of an earlier one.
    size_t mark = sb.log_mark();
    std::unique_ptr<Client> c;
    if (k.logged_in) {
      c = login();
    } else {
      c = std::make_unique<Client>(server.port());
      // Done step by step, because login() would go on and send a proper user name.
      c->exchange_idents();
      ASSERT_EQ(c->key_exchange(), SSH_SMSG_SUCCESS);
    }
    EXPECT_NE(disconnect_reason([&] { c->request(k.type, k.put); }), "");
    EXPECT_GE(sb.wait_log(k.log, mark), 0);
  }
  {
    // A packet length beyond the limit.
    size_t mark = sb.log_mark();
    auto c = login();
    // The four bytes are the length field, high byte first: 0x7ffffff0 is 2147483632. They are
    // sent raw, past the client's own packet code, which would write a true length.
    c->send_raw(std::string("\x7f\xff\xff\xf0", 4) + std::string(8, 'z'));
    EXPECT_EQ(disconnect_reason([&] { c->read_packet(); }), "Bad packet length 2147483632.");
    EXPECT_GE(sb.wait_log("Bad packet length 2147483632.", mark), 0);
  }
  {
    auto c = std::make_unique<Client>(server.port());
    ASSERT_EQ(c->login("alice"), SSH_SMSG_FAILURE);
    // The overlong password costs one attempt and nothing more, as the right one is accepted next
    // on the same connection.
    EXPECT_EQ(c->password(std::string(200000, 's')), SSH_SMSG_FAILURE);
    EXPECT_EQ(c->password("secret"), SSH_SMSG_SUCCESS);
    // Rows beyond what a terminal holds, and a negative count of columns.
    ASSERT_EQ(c->request_pty("vt100", 70000, -5), SSH_SMSG_SUCCESS);
    c->exec("stty size");
    SessionResult r = c->finish();
    // stty prints rows, then columns. 70000 is cut to 65535, the most that 16 bits hold, and does
    // not wrap round to 4464; -5 becomes 0. The terminal turns the newline into "\r\n".
    EXPECT_EQ(r.out, "65535 0\r\n");
  }
  // The listener served them all and goes on.
  EXPECT_EQ(login()->run("echo still here").out, "still here\n");
}

TEST_F(Session, SettingsRefuseForwarding)
{
  start("X11Forwarding no\nAllowTcpForwarding no");
  auto c = login();
  EXPECT_EQ(c->request(SSH_CMSG_X11_REQUEST_FORWARDING,
                       [] {
                         packet_put_string("MIT-MAGIC-COOKIE-1", 18);
                         packet_put_string("00112233", 8);
                       }),
            SSH_SMSG_FAILURE);
  // The reason differs from the one given for a restricted key, so the client can tell which of
  // the two refused it.
  EXPECT_TRUE(client_log_has("Remote: X11 forwarding disabled in server configuration file."));
  EXPECT_EQ(c->request(SSH_CMSG_PORT_FORWARD_REQUEST,
                       [] {
                         packet_put_int(5000);
                         packet_put_string("localhost", 9);
                         packet_put_int(22);
                       }),
            SSH_SMSG_FAILURE);
  // The refusals do not harm the session: a command still runs on the same connection.
  SessionResult r = c->run("true");
  EXPECT_EQ(r.exit_status, 0);
}

TEST_F(Session, PtySessionWithModesAndLoginRecords)
{
  start();
  // VERASE ^H, ECHO off, 38400 baud each way.
  std::string modes;
  // The list is a row of mode numbers, each followed by its value: one byte for 3 and 53, four
  // bytes for 192 and 193. A zero in place of a mode number ends it.
  modes += (char)3;
  modes += (char)8;
  modes += (char)53;
  modes += (char)0;
  for (char op : {(char)192, (char)193}) {
    modes += op;
    // 38400 is 0x9600, high byte first. The length is given because the literal starts with a zero
    // byte and would otherwise make an empty string.
    modes += std::string("\0\0\x96\0", 4);
  }
  modes += (char)0;
  std::string ttyname;
  {
    auto c = login();
    ASSERT_EQ(c->request_pty("vt100", 30, 100, modes), SSH_SMSG_SUCCESS);
    c->exec_shell();
    ASSERT_TRUE(c->expect("Welcome to the test host."));
    ASSERT_TRUE(c->expect("No mail."));
    // Sent only after both greeting texts have come. With echo off, the command line itself does
    // not appear in the output, so the search for "TTY=" below finds the shell's answer and not
    // "TTY=$(tty)".
    c->send_stdin("stty -a; echo TTY=$(tty) T=$TERM K=$KERWIN_TTY\n");
    ASSERT_TRUE(c->expect("K=/dev/pts/"));
    std::string out = c->session().out;
    EXPECT_NE(out.find("speed 38400 baud; rows 30; columns 100;"), std::string::npos) << out;
    EXPECT_NE(out.find("erase = ^H;"), std::string::npos) << out;
    EXPECT_NE(out.find(" -echo "), std::string::npos) << out;
    size_t at = out.find("TTY=");
    // Takes what stands between "TTY=" and the next blank: in "TTY=/dev/pts/3 T=vt100" the blank
    // is at 14, so 14 - 0 - 4 = 10 characters, "/dev/pts/3".
    ttyname = out.substr(at + 4, out.find(' ', at) - at - 4);
    EXPECT_NE(out.find("T=vt100 K=" + ttyname), std::string::npos);

    // The terminal is the user's while the session lasts.
    struct stat st;
    ASSERT_TRUE(sb.lstat(ttyname, &st));
    EXPECT_EQ(st.st_uid, 2001u);
    EXPECT_EQ(st.st_gid, 5u);
    // The group may write to the terminal but not read it, and others may do neither.
    EXPECT_EQ(st.st_mode & 07777, 0620u);

    auto utmp = read_utmp(sb.read("/run/utmp"));
    bool found = false;
    for (auto &u : utmp)
      if (u.ut_type == USER_PROCESS && std::string(u.ut_user) == "alice") {
        found = true;
        // The record holds the terminal's name without "/dev/", so it is put back for the
        // comparison.
        EXPECT_EQ("/dev/" + std::string(u.ut_line), ttyname);
        EXPECT_STREQ(u.ut_host, "localhost");
        EXPECT_EQ(u.ut_addr_v6[0], htonl(INADDR_LOOPBACK));
      }
    EXPECT_TRUE(found);
    std::string lastlog = sb.read("/var/log/lastlog");
    // lastlog is an array indexed by user id. Writing the record of user 2001 makes the file 2002
    // records long, and the record starts at 2001 times its size.
    ASSERT_EQ(lastlog.size(), 2002u * sizeof(struct lastlog));
    struct lastlog ll;
    memcpy(&ll, lastlog.data() + 2001 * sizeof(ll), sizeof(ll));
    EXPECT_GT(ll.ll_time, 0);
    EXPECT_STREQ(ll.ll_host, "localhost");

    // The new size travels ahead of the input on the same connection, so the terminal has it by
    // the time stty runs.
    c->send_window_size(50, 120);
    c->send_stdin("stty size; exit 5\n");
    SessionResult r = c->finish();
    EXPECT_NE(r.out.find("50 120"), std::string::npos);
    EXPECT_EQ(r.exit_status, 5);
  }
  // The logout is recorded while the connection is being closed; reading the files before this
  // line could still show the user as logged in.
  EXPECT_GE(sb.wait_log("Closing connection to 127.0.0.1"), 0);
  // The logout is in both records.
  bool dead = false;
  // The entry is found by its terminal, since the logout keeps the line but clears the user name.
  for (auto &u : read_utmp(sb.read("/run/utmp")))
    if ("/dev/" + std::string(u.ut_line) == ttyname)
      dead = u.ut_type == DEAD_PROCESS && u.ut_user[0] == 0;
  EXPECT_TRUE(dead);
  auto wtmp = read_utmp(sb.read("/var/log/wtmp"));
  // wtmp only grows: the login comes first, then the logout with an empty name. The count is
  // asserted because both entries are indexed below.
  ASSERT_EQ(wtmp.size(), 2u);
  EXPECT_STREQ(wtmp[0].ut_user, "alice");
  EXPECT_EQ(wtmp[1].ut_user[0], 0);

  // The next login shows the last one; .hushlogin silences both texts, and
  // so does a command.
  {
    auto c = login();
    ASSERT_EQ(c->request_pty(), SSH_SMSG_SUCCESS);
    // A second terminal is not merely refused but ends the connection, so this client is not used
    // further.
    EXPECT_EQ(disconnect_reason([&] { c->request_pty(); }),
              "Protocol error: you already have a pty.");
  }
  {
    auto c = login();
    ASSERT_EQ(c->request_pty(), SSH_SMSG_SUCCESS);
    c->exec_shell();
    ASSERT_TRUE(c->expect("from localhost\r")) << c->session().out;
    EXPECT_NE(c->session().out.find("Last login: "), std::string::npos);
    c->send_stdin("exit\n");
    c->finish();
  }
  {
    auto c = login();
    ASSERT_EQ(c->request_pty(), SSH_SMSG_SUCCESS);
    c->exec("echo command");
    SessionResult r = c->finish();
    EXPECT_EQ(r.out, "command\r\n");
  }
  sb.write("/home/alice/.hushlogin", "", 0644, 2001, 2001);
  {
    auto c = login();
    ASSERT_EQ(c->request_pty(), SSH_SMSG_SUCCESS);
    c->exec_shell();
    // Input sent before the shell runs is lost with the terminal's hangup.
    ASSERT_TRUE(c->expect("$ "));
    c->send_stdin("echo READY; exit\n");
    SessionResult r = c->finish();
    EXPECT_NE(r.out.find("READY"), std::string::npos);
    // Looked for only after finish(), when the output is complete; a text that came late would
    // otherwise be missed.
    EXPECT_EQ(r.out.find("Last login"), std::string::npos);
    EXPECT_EQ(r.out.find("Welcome"), std::string::npos);
  }
}

TEST_F(Session, MailIsReportedToShells)
{
  start();
  // Each call is a new connection, so the mailbox is looked at afresh. Without a pty the shell
  // prints no prompt, and the mail line is the whole output.
  auto shell = [&] {
    auto c = login();
    c->exec_shell();
    // Sent without waiting for the shell: there is no terminal whose hangup could discard it.
    c->send_stdin("exit 0\n");
    return c->finish().out;
  };
  EXPECT_EQ(shell(), "No mail.\n");
  sb.write("/var/spool/mail/alice", "From someone\n\nhello\n", 0600, 2001, 2001);
  EXPECT_EQ(shell(), "You have new mail.\n");
  // A command is not a login: no word about mail.
  auto c = login();
  EXPECT_EQ(c->run("true").out, "");
}

TEST_F(Session, StartupScripts)
{
  // The script prints the name of the user it runs as, which shows that the system's script too
  // runs with the user's rights and not as root.
  sb.write("/etc/kerwinrc", "echo system rc as $(id -un)\n");
  start();
  {
    auto c = login();
    SessionResult r = c->run("echo command");
    EXPECT_EQ(r.out, "system rc as alice\ncommand\n");
  }
  // The user's own script takes the place of the system's, wherever the
  // session starts.
  sb.mkdir("/home/alice/.kerwin", 0700, 2001, 2001);
  sb.write("/home/alice/.kerwin/rc", "echo user rc in $PWD\n", 0644, 2001, 2001);
  auto c = login();
  SessionResult r = c->run("echo command");
  // Only one script has spoken, before the command, and its directory is the user's home.
  EXPECT_EQ(r.out, "user rc in /home/alice\ncommand\n");
}

TEST_F(Session, LostConnectionEndsTheLoginRecord)
{
  start();
  std::string ttyname;
  pid_t connection;
  {
    // Marks the log before the login, so that the process found is the one serving this client.
    // Its id is kept outside the block because it is awaited after the client is gone.
    size_t before = sb.log_mark();
    auto c = login();
    connection = sb.connection_pid(before);
    ASSERT_GT(connection, 0);
    ASSERT_EQ(c->request_pty(), SSH_SMSG_SUCCESS);
    c->exec_shell();
    ASSERT_TRUE(c->expect("$ "));
    c->send_stdin("tty\n");
    ASSERT_TRUE(c->expect("/dev/pts/"));
    std::string out = c->session().out;
    size_t at = out.find("/dev/pts/");
    ttyname = out.substr(at, out.find('\r', at) - at);
  }
  // The end of the block destroyed the client without a logout. The record is read only once the
  // server's process has gone, since it is written on the way out.
  ASSERT_TRUE(sb.wait_gone(connection));
  EXPECT_GE(sb.wait_log("fatal: Connection closed by remote host."), 0);
  // Shows that the terminal's cleanup also runs when the connection ends through a fatal error.
  EXPECT_GE(sb.wait_log("debug: pty_cleanup_proc called"), 0);
  bool dead = false;
  for (auto &u : read_utmp(sb.read("/run/utmp")))
    if ("/dev/" + std::string(u.ut_line) == ttyname)
      dead = u.ut_type == DEAD_PROCESS;
  EXPECT_TRUE(dead) << ttyname;
}

TEST_F(Session, IdleTimeout)
{
  start("IdleTimeout 1");
  {
    auto c = login();
    // sleep neither reads nor writes, so the session counts as idle. Signal 1 is the hangup.
    SessionResult r = c->run("sleep 100");
    EXPECT_EQ(r.disconnect, "Command terminated on signal 1.");
  }
  {
    // A child that ignores the hangup is killed. Only a run whose shell
    // set its trap before the hangup came (it says so) shows that: on a
    // busy machine the shell may take longer to start than the timeout.
    SessionResult r;
    for (int run = 0; run < 20 && r.out != "trapped\n"; run++) {
      auto c = login();
      // An ignored signal stays ignored across exec, so sleep inherits the shell's trap and the
      // hangup does not end it.
      r = c->run("trap '' HUP; echo trapped; exec sleep 100");
    }
    EXPECT_EQ(r.out, "trapped\n");
    // 9 is SIGKILL, which cannot be ignored. If none of the 20 runs set its trap in time, the
    // check before this one fails.
    EXPECT_EQ(r.disconnect, "Command terminated on signal 9.");
  }
}
