// Authentication: the account and access-list checks and each method.
#include <gtest/gtest.h>

#include "client.h"
#include "harness.h"
#include "packet.h"

using namespace kt;

namespace {

// Syslog packs facility and severity into one number: facility 3 (daemon) times 8 plus severity 5
// (notice) gives 29. RootLoginPolicy compares it with the priority of a log line.
const int LOG_DAEMON_NOTICE = 3 * 8 + 5;

using Auth = ServerTest;

} // namespace

// Sends each refused name through the same requests. An unknown name, a malformed one and a locked
// account must get the same replies and no "Remote:" text, so that the client cannot tell them
// apart.
TEST_F(Auth, RefusedUsersGetOnlyFailures)
{
  sb.add_user("locked", 2002, "secret");
  Account lk;
  lk.name = "lk";
  lk.uid = lk.gid = 2003;
  // More text follows the marker, so a check for a field equal to "*LK*" would miss this account.
  lk.hash = "*LK*abcdefghijk";
  sb.add_user(lk);
  // The platform's tools lock an account with a "!" before its hash.
  std::string shadow = sb.read("/etc/shadow");
  // "locked:" is 7 characters long, so at + 7 is the first character of the hash field. The
  // account has to be added before this, or find() has nothing to match.
  size_t at = shadow.find("locked:");
  shadow.insert(at + 7, "!");
  sb.write("/etc/shadow", shadow, 0640);
  // Key 0 is a good key for alice. The RSA requests below offer it under the other names, where it
  // must not help.
  authorized_keys(key_line(0));
  start();

  // The names include ones with a leading "+", "-" or "@" and one of 256 characters. The messages
  // print at most 20 characters of each.
  for (std::string user : {std::string("nosuch"), std::string("+alice"), std::string("-alice"),
                           std::string("@alice"), std::string(256, 'a'), std::string("locked"),
                           std::string("lk")}) {
    // The constructor clears the client log, so the "Remote:" check at the end of the loop covers
    // this user alone.
    Client c(server.port());
    // A failure here is the ordinary answer to a user name and means that authentication is still
    // needed; alice gets the same in the other tests.
    ASSERT_EQ(c.login(user), SSH_SMSG_FAILURE) << user.substr(0, 20);
    EXPECT_EQ(c.password("secret"), SSH_SMSG_FAILURE) << user.substr(0, 20);
    EXPECT_EQ(c.request(SSH_CMSG_AUTH_RSA, [&] { packet_put_mp_int(user_key(0).n); }),
              SSH_SMSG_FAILURE);
    EXPECT_EQ(c.request(SSH_CMSG_EXEC_SHELL), SSH_SMSG_FAILURE);
    EXPECT_FALSE(client_log_has("Remote:")) << user.substr(0, 20);
  }
  // wait_log() gives the index of the matching line, and a negative value stands for no match.
  EXPECT_GE(sb.wait_log("Account locked is locked."), 0);
  EXPECT_GE(sb.wait_log("Account lk is locked."), 0);
}

// Both users send their right password, so a refusal can come only from the access list of the
// case.
TEST_F(Auth, AccessLists)
{
  sb.add_group("staff", 3000);
  Account bob;
  bob.name = "bob";
  bob.uid = 2002;
  bob.gid = 3000;
  bob.password = "bobpw";
  sb.add_user(bob);
  // The clients come from localhost. "AllowUsers alice@*.example.org" therefore admits neither:
  // alice fails on the host and bob on the name. "sta?f" matches "staff", bob's group 3000, and
  // the log line then names the group, not the user.
  struct Case {
    std::string config;
    bool alice, bob;
    std::string log;
  } cases[] = {
    {"AllowUsers bob carol", false, true, "Connection for alice not allowed from localhost"},
    {"AllowUsers alice@localhost", true, false, "Connection for bob not allowed from localhost"},
    {"AllowUsers alice@*.example.org", false, false, "Connection for alice not allowed"},
    {"DenyUsers b*", true, false, "Connection for bob denied from localhost"},
    {"AllowGroups staff", false, true, "Connection for alice not allowed from localhost"},
    {"DenyGroups sta?f", true, false, "Connection for staff denied from localhost"},
  };
  for (const Case &c : cases) {
    Kerwind s(sb);
    ASSERT_TRUE(s.start(c.config));
    // Two cases expect the same text for alice. Without the mark, the line from an earlier case
    // would satisfy a later one.
    size_t mark = sb.log_mark();
    {
      // Each client has its own scope because the packet layer serves one connection per process:
      // this one must be closed before bob's is opened.
      Client cl(s.port());
      ASSERT_EQ(cl.login("alice"), SSH_SMSG_FAILURE);
      EXPECT_EQ(cl.password("secret"), c.alice ? SSH_SMSG_SUCCESS : SSH_SMSG_FAILURE) << c.config;
    }
    {
      Client cl(s.port());
      ASSERT_EQ(cl.login("bob"), SSH_SMSG_FAILURE);
      EXPECT_EQ(cl.password("bobpw"), c.bob ? SSH_SMSG_SUCCESS : SSH_SMSG_FAILURE) << c.config;
    }
    EXPECT_GE(sb.wait_log(c.log, mark), 0) << c.config;
  }
}

// Failures and a success share the first connection, which shows that a wrong password leaves it
// usable. The second connection runs into the limit, and the log is then checked for both.
TEST_F(Auth, Passwords)
{
  start();
  {
    Client c(server.port());
    ASSERT_EQ(c.login("alice"), SSH_SMSG_FAILURE);
    EXPECT_EQ(c.password("wrong"), SSH_SMSG_FAILURE);
    // An empty password counts as a wrong one for an account that has a password.
    EXPECT_EQ(c.password(""), SSH_SMSG_FAILURE);
    EXPECT_EQ(c.password("secret"), SSH_SMSG_SUCCESS);
  }
  EXPECT_GE(sb.wait_log("Password authentication for alice failed."), 0);
  EXPECT_GE(sb.wait_log("Password authentication for alice accepted."), 0);

  // Five attempts; the sixth ends the connection before it is checked.
  size_t mark = sb.log_mark();
  Client c(server.port());
  ASSERT_EQ(c.login("alice"), SSH_SMSG_FAILURE);
  for (int i = 0; i < 5; i++)
    ASSERT_EQ(c.password("wrong"), SSH_SMSG_FAILURE);
  // The sixth password is the right one. The count of accepted lines further down stays at 1, from
  // the first connection, which shows that this one was not checked.
  EXPECT_EQ(disconnect_reason([&] { c.password("secret"); }),
            "Too many password authentication attempts from localhost for user alice.");
  EXPECT_GE(sb.wait_log("Too many password authentication attempts", mark), 0);
  int later = 0;
  // Read after the wait for the disconnect line, so that the lines of the earlier attempts are
  // already in the log.
  std::vector<LogLine> lines = sb.logs();
  for (size_t i = mark; i < lines.size(); i++)
    if (lines[i].text.find("Password authentication failed for user alice from localhost.") !=
        std::string::npos)
      later++;
  // Five wrong passwords leave four lines with this text, so one of the failures goes without it.
  // A change in when the server starts to log them shows up here.
  EXPECT_EQ(later, 4);
  EXPECT_EQ(sb.count_log("Password authentication for alice accepted."), 1);
  // No password reaches the log.
  EXPECT_EQ(sb.count_log("secret"), 0);
  EXPECT_EQ(sb.count_log("wrong"), 0);
}

// Four servers run one after another on the same accounts and differ in their settings, so each
// block shows what one setting changes.
TEST_F(Auth, EmptyPasswords)
{
  Account empty;
  empty.name = "empty";
  empty.uid = empty.gid = 2005;
  empty.no_password = true;
  sb.add_user(empty);
  {
    Kerwind s(sb);
    ASSERT_TRUE(s.start());
    Client c(s.port());
    ASSERT_EQ(c.login("empty"), SSH_SMSG_FAILURE);
    // The account has no password, yet a non-empty one is still refused; the empty string on the
    // next line is what matches.
    EXPECT_EQ(c.password("x"), SSH_SMSG_FAILURE);
    EXPECT_EQ(c.password(""), SSH_SMSG_SUCCESS);
    EXPECT_TRUE(client_log_has(
        "Remote: Login permitted without a password because the account has no password."));
  }
  {
    Kerwind s(sb);
    ASSERT_TRUE(s.start("KerberosOrLocalPasswd yes"));
    Client c(s.port());
    // With this setting the user name alone is enough: login() returns success and no password
    // message is sent.
    EXPECT_EQ(c.login("empty"), SSH_SMSG_SUCCESS);
    EXPECT_GE(sb.wait_log("Login for user empty accepted without authentication."), 0);
  }
  {
    Kerwind s(sb);
    // The second setting closes both ways in: the user name no longer suffices, and an explicit
    // empty password is refused too.
    ASSERT_TRUE(s.start("KerberosOrLocalPasswd yes\nPermitEmptyPasswords no"));
    Client c(s.port());
    ASSERT_EQ(c.login("empty"), SSH_SMSG_FAILURE);
    EXPECT_EQ(c.password(""), SSH_SMSG_FAILURE);
    EXPECT_GE(sb.wait_log("Server does not permit empty password login."), 0);
  }
  {
    Kerwind s(sb);
    ASSERT_TRUE(s.start("PasswordAuthentication no"));
    Client c(s.port());
    ASSERT_EQ(c.login("alice"), SSH_SMSG_FAILURE);
    // The password is right, so the failure comes from the setting, as the log line confirms.
    EXPECT_EQ(c.password("secret"), SSH_SMSG_FAILURE);
    EXPECT_GE(sb.wait_log("Password authentication disabled."), 0);
  }
}

// A message that does not belong to this stage gets a failure but does not end the connection: the
// right password still works after two of them. In protocol 1, types 12 and 39 are the shell and
// TIS requests.
TEST_F(Auth, UnknownMessagesAreRefused)
{
  start();
  Client c(server.port());
  ASSERT_EQ(c.login("alice"), SSH_SMSG_FAILURE);
  EXPECT_EQ(c.request(SSH_CMSG_EXEC_SHELL), SSH_SMSG_FAILURE);
  EXPECT_EQ(c.request(SSH_CMSG_AUTH_TIS), SSH_SMSG_FAILURE);
  EXPECT_EQ(c.password("secret"), SSH_SMSG_SUCCESS);
  EXPECT_GE(sb.wait_log("Unknown message during authentication: type 12"), 0);
  EXPECT_GE(sb.wait_log("Unknown message during authentication: type 39"), 0);
}

// One server handles all the cases while the key file changes between connections, so the file has
// to be read for each attempt and not once at the start.
TEST_F(Auth, RsaKeysAndTheirOptions)
{
  start();
  // A line with bad syntax or an open quote is passed over and the good line after it admits the
  // key; a line with an unknown option does not admit it. In "*,!localhost" the negation wins over
  // the star before it. Option names match in either case, and idle-timeout=1h becomes 1 * 3600 =
  // 3600 seconds.
  struct Case {
    std::string file;
    // The key that the client holds, which need not be in the file: the second case lists key 0
    // and offers key 1.
    int key;
    bool accepted;
    std::string log;    // expected in the log, when not empty
    std::string remote; // a text shown to the client, when not empty
  } cases[] = {
    {key_line(0), 0, true, "RSA authentication for alice accepted.", "RSA authentication accepted."},
    {key_line(0), 1, false, "RSA authentication for alice failed.", ""},
    {"# comment\n\n   \n" + key_line(1) + key_line(0), 0, true, "", ""},
    {"garbage here\n" + key_line(0), 0, true, ".kerwin/authorized_keys, line 1: bad key syntax",
     ".kerwin/authorized_keys, line 1: bad key syntax"},
    {key_line(0, "command=\"ls") + key_line(0), 0, true,
     ".kerwin/authorized_keys, line 1: missing end quote",
     ".kerwin/authorized_keys, line 1: missing end quote"},
    {key_line(0, "bogus-option"), 0, false,
     "Bad options in .kerwin/authorized_keys file, line 1: bogus-option", ""},
    {key_line(0, "no-pty,junk"), 0, false,
     "Bad options in .kerwin/authorized_keys file, line 1: junk", ""},
    {key_line(0, "from=\"*.example.org,10.*\"") + key_line(0, "from=\"localhost\""), 0, true,
     "RSA authentication tried for alice with correct key but not from a permitted host "
     "(host=localhost, ip=127.0.0.1).",
     "Your host 'localhost' is not permitted to use this key for login."},
    {key_line(0, "from=\"127.0.0.*\""), 0, true, "", ""},
    {key_line(0, "from=\"*,!localhost\""), 0, false, "not from a permitted host", ""},
    {key_line(0, "NO-AGENT-FORWARDING,no-X11-forwarding,no-port-forwarding,idle-timeout=1h"), 0,
     true, "", "Idle timeout set to 3600 seconds."},
  };
  for (const Case &c : cases) {
    authorized_keys(c.file);
    // Taken before the client connects, so that a line from an earlier case cannot match.
    size_t mark = sb.log_mark();
    Client cl(server.port());
    ASSERT_EQ(cl.login("alice"), SSH_SMSG_FAILURE);
    EXPECT_EQ(cl.rsa(user_key(c.key)), c.accepted ? SSH_SMSG_SUCCESS : SSH_SMSG_FAILURE)
        << c.file.substr(0, 60);
    // An empty text means that nothing is checked, not that the log must stay silent.
    if (!c.log.empty()) {
      EXPECT_GE(sb.wait_log(c.log, mark), 0) << c.log;
    }
    if (!c.remote.empty()) {
      EXPECT_TRUE(client_log_has("Remote: " + c.remote)) << c.remote;
    }
  }

  authorized_keys(key_line(0));
  size_t mark = sb.log_mark();
  Client cl(server.port());
  ASSERT_EQ(cl.login("alice"), SSH_SMSG_FAILURE);
  // The false makes the client spoil its answer to the challenge. The key itself is listed, so the
  // refusal is for the answer, and the same connection can then try again with success.
  EXPECT_EQ(cl.rsa(user_key(0), false), SSH_SMSG_FAILURE);
  EXPECT_GE(sb.wait_log("Wrong response to RSA authentication challenge.", mark), 0);
  EXPECT_EQ(cl.rsa(user_key(0)), SSH_SMSG_SUCCESS);
}

// The steps build on one another: no directory, a file that others can write, a file with another
// owner, and then that same file with the checks switched off.
TEST_F(Auth, RsaFileModesAndPlaces)
{
  start();
  {
    size_t mark = sb.log_mark();
    Client cl(server.port());
    ASSERT_EQ(cl.login("alice"), SSH_SMSG_FAILURE);
    EXPECT_EQ(cl.rsa(user_key(0)), SSH_SMSG_FAILURE);
    EXPECT_GE(sb.wait_log("Rsa authentication refused for alice: no /home/alice/.kerwin directory",
                          mark),
              0);
  }
  authorized_keys(key_line(0));
  // The key is right, but mode 0666 lets everyone write the file. 2001 is alice's uid and gid.
  sb.write("/home/alice/.kerwin/authorized_keys", key_line(0), 0666, 2001, 2001);
  {
    size_t mark = sb.log_mark();
    Client cl(server.port());
    ASSERT_EQ(cl.login("alice"), SSH_SMSG_FAILURE);
    EXPECT_EQ(cl.rsa(user_key(0)), SSH_SMSG_FAILURE);
    EXPECT_GE(sb.wait_log("Rsa authentication refused for alice: bad modes for "
                          "/home/alice/.kerwin/authorized_keys",
                          mark),
              0);
    EXPECT_TRUE(client_log_has("Remote: Bad file modes for /home/alice/.kerwin/authorized_keys"));
  }
  // The file belongs to another user: refused, although it is readable.
  sb.write("/home/alice/.kerwin/authorized_keys", key_line(0), 0644, 2002, 2002);
  {
    Client cl(server.port());
    ASSERT_EQ(cl.login("alice"), SSH_SMSG_FAILURE);
    EXPECT_EQ(cl.rsa(user_key(0)), SSH_SMSG_FAILURE);
  }
  // The file still belongs to 2002 from the step above. The strict server refused it, and this one
  // accepts the same key, so the setting makes the difference.
  Kerwind lax(sb);
  ASSERT_TRUE(lax.start("StrictModes no"));
  Client cl(lax.port());
  ASSERT_EQ(cl.login("alice"), SSH_SMSG_FAILURE);
  EXPECT_EQ(cl.rsa(user_key(0)), SSH_SMSG_SUCCESS);
}

TEST_F(Auth, Rhosts)
{
  // A netgroup entry is (host,user,domain), and an empty field matches anything. "trusted"
  // therefore covers every user on localhost, and "remoteusers" covers ruser on every host.
  sb.write("/etc/netgroup", "trusted (localhost,,)\nremoteusers (,ruser,)\n");
  start("RhostsAuthentication yes");
  // A host alone admits just the user of the same name: "localhost" lets alice in as alice but not
  // ruser. A negative entry ends the search, so "-localhost ruser" wins although the next line
  // would admit. A "+" is ignored as host or user, and control characters cut off the rest of the
  // file.
  struct Case {
    // In "bad\x01line" the hex escape ends at the "l". A letter from a to f or a digit in that
    // place would become part of the escape.
    std::string rhosts, client_user;
    bool accepted;
    std::string remote;
  } cases[] = {
    {"localhost ruser\n", "ruser", true, "Accepted by .rhosts."},
    {"LocalHost ruser\n", "ruser", true, ""},
    {"127.0.0.1 ruser\n", "ruser", true, ""},
    {"localhost\n", "alice", true, ""},
    {"localhost\n", "ruser", false, "Rhosts/hosts.equiv authentication refused: client user "
                                    "'ruser', server user 'alice', client host 'localhost'."},
    {"localhost ruser # trusted\n", "ruser", true, ""},
    {"-localhost ruser\nlocalhost ruser\n", "ruser", false, "Matched negative entry in "},
    {"localhost -ruser\n", "ruser", false, "Matched negative entry in "},
    {"+ ruser\nlocalhost +\n", "ruser", false, "Ignoring wild host/user names in "},
    {"localhost ruser extra\n", "ruser", false, "Found garbage in /home/alice/.rhosts."},
    {"NO_PLUS\n  localhost ruser\n", "ruser", true, ""},
    {"bad\x01line\nlocalhost ruser\n", "ruser", false,
     "Found control characters in the .rhosts or .shosts file, rest of the file ignored"},
    {"@trusted ruser\n", "ruser", true, ""},
    {"localhost @remoteusers\n", "ruser", true, ""},
    {"@trusted @remoteusers\n", "other", false, ""},
    {"otherhost ruser\n", "ruser", false, ""},
  };
  for (const Case &c : cases) {
    // The mode and owner have to be good here, or the file would be refused for them before its
    // contents mattered; RhostsFilesModesAndSettings covers that.
    sb.write("/home/alice/.rhosts", c.rhosts, 0600, 2001, 2001);
    // Rhosts needs a client port below 1024, hence the true. The test must run with the right to
    // bind such ports.
    Client cl(server.port(), true);
    // The constructor reports no error when it finds no port or cannot connect, so this has to be
    // asked before login().
    ASSERT_TRUE(cl.connected());
    ASSERT_EQ(cl.login("alice"), SSH_SMSG_FAILURE);
    int reply = cl.rhosts(c.client_user);
    EXPECT_EQ(reply, c.accepted ? SSH_SMSG_SUCCESS : SSH_SMSG_FAILURE) << c.rhosts;
    if (!c.remote.empty()) {
      EXPECT_TRUE(client_log_has("Remote: " + c.remote)) << c.rhosts;
    }
    if (c.accepted && reply == SSH_SMSG_SUCCESS) {
      // The server passes the client's user name to the session in REMOTEUSER. A command can run
      // only after a success, hence the test of the reply as well.
      SessionResult r = cl.run("echo $REMOTEUSER");
      EXPECT_EQ(r.out, c.client_user + "\n");
    }
  }
}

// The first server stays up while the files change under it, so each refusal is due to the one
// thing altered just before. The cases after it change the settings instead.
TEST_F(Auth, RhostsFilesModesAndSettings)
{
  {
    Kerwind s(sb);
    ASSERT_TRUE(s.start("RhostsAuthentication yes"));
    // No rhosts file anywhere: refused without a word.
    {
      Client cl(s.port(), true);
      ASSERT_EQ(cl.login("alice"), SSH_SMSG_FAILURE);
      EXPECT_EQ(cl.rhosts("ruser"), SSH_SMSG_FAILURE);
      EXPECT_FALSE(client_log_has("Remote:"));
    }
    // The system's file admits every account but root.
    sb.write("/etc/hosts.equiv", "localhost ruser\n");
    {
      // No .rhosts exists at this point, so the system's file alone admits the user.
      Client cl(s.port(), true);
      ASSERT_EQ(cl.login("alice"), SSH_SMSG_FAILURE);
      EXPECT_EQ(cl.rhosts("ruser"), SSH_SMSG_SUCCESS);
      EXPECT_TRUE(client_log_has("Remote: Accepted for localhost [127.0.0.1] by /etc/hosts.equiv."));
    }
    {
      Client cl(s.port(), true);
      ASSERT_EQ(cl.login("root"), SSH_SMSG_FAILURE);
      EXPECT_EQ(cl.rhosts("ruser"), SSH_SMSG_FAILURE);
    }
    // If the file stayed, it would admit ruser and hide the refusals that the next steps look for.
    sb.remove("/etc/hosts.equiv");
    // From an unprivileged port rhosts is not even tried.
    sb.write("/home/alice/.rhosts", "localhost ruser\n", 0600, 2001, 2001);
    {
      size_t mark = sb.log_mark();
      // Without the second argument the client binds no low port. The .rhosts entry is good, so
      // the port is the reason for the failure.
      Client cl(s.port());
      ASSERT_EQ(cl.login("alice"), SSH_SMSG_FAILURE);
      EXPECT_EQ(cl.rhosts("ruser"), SSH_SMSG_FAILURE);
      EXPECT_GE(sb.wait_log("Rhosts authentication not available for connections from "
                            "unprivileged port.",
                            mark),
                0);
    }
    sb.write("/home/alice/.rhosts", "localhost ruser\n", 0666, 2001, 2001);
    {
      size_t mark = sb.log_mark();
      Client cl(s.port(), true);
      ASSERT_EQ(cl.login("alice"), SSH_SMSG_FAILURE);
      EXPECT_EQ(cl.rhosts("ruser"), SSH_SMSG_FAILURE);
      EXPECT_GE(sb.wait_log("Rhosts authentication refused for alice: bad modes for "
                            "/home/alice/.rhosts",
                            mark),
                0);
    }
    // Good modes again, so that the home directory is the one thing wrong in the next step.
    sb.write("/home/alice/.rhosts", "localhost ruser\n", 0600, 2001, 2001);
    sb.mkdir("/home/alice", 0777, 2001, 2001);
    {
      Client cl(s.port(), true);
      ASSERT_EQ(cl.login("alice"), SSH_SMSG_FAILURE);
      EXPECT_EQ(cl.rhosts("ruser"), SSH_SMSG_FAILURE);
      EXPECT_TRUE(client_log_has("bad ownership or modes for home directory."));
    }
    // Put back for the cases below, which would otherwise fail because of the directory and prove
    // nothing about their settings.
    sb.mkdir("/home/alice", 0755, 2001, 2001);
  }
  // The .rhosts file would admit ruser in each case, and the setting stops it. "local*" matches
  // localhost, while "*.example.org" leaves it out.
  struct Case {
    std::string config, remote;
  } cases[] = {
    {"RhostsAuthentication yes\nIgnoreRhosts yes", "Server has been configured to ignore .rhosts."},
    {"RhostsAuthentication yes\nDenySHosts local*", ""},
    {"RhostsAuthentication yes\nAllowSHosts *.example.org", ""},
    {"RhostsAuthentication no", ""},
  };
  for (const Case &c : cases) {
    Kerwind s(sb);
    ASSERT_TRUE(s.start(c.config));
    Client cl(s.port(), true);
    ASSERT_EQ(cl.login("alice"), SSH_SMSG_FAILURE);
    EXPECT_EQ(cl.rhosts("ruser"), SSH_SMSG_FAILURE) << c.config;
    if (!c.remote.empty()) {
      EXPECT_TRUE(client_log_has("Remote: " + c.remote)) << c.config;
    }
  }
  // These search without a mark, so a line from whichever case wrote it will do.
  EXPECT_GE(sb.wait_log("Use of /home/alice/.rhosts denied for localhost"), 0);
  EXPECT_GE(sb.wait_log("Rhosts authentication disabled."), 0);
}

// The method needs two things together: a .rhosts entry for the user and a known key for the
// client's host. The entry is there from the start, and the known keys change.
TEST_F(Auth, RhostsWithRsaHostKeys)
{
  sb.write("/home/alice/.rhosts", "localhost ruser\n", 0600, 2001, 2001);
  start();
  // Key 2 plays the client's host key. It is not yet in a known hosts file.
  const RSAPrivateKey &client_host = user_key(2);
  {
    Client cl(server.port(), true);
    ASSERT_EQ(cl.login("alice"), SSH_SMSG_FAILURE);
    EXPECT_EQ(cl.rhosts_rsa("ruser", client_host), SSH_SMSG_FAILURE);
    EXPECT_TRUE(client_log_has(
        "Remote: Your host key cannot be verified: unknown or invalid host key."));
    EXPECT_TRUE(client_log_has("Remote: The host name used to check the key was 'localhost'."));
  }
  // The next client succeeds without a restart, so the server looks in this file at each attempt.
  sb.write("/etc/kerwin_known_hosts", "localhost " + public_key_text(client_host) + "\n");
  {
    size_t mark = sb.log_mark();
    Client cl(server.port(), true);
    ASSERT_EQ(cl.login("alice"), SSH_SMSG_FAILURE);
    EXPECT_EQ(cl.rhosts_rsa("ruser", client_host), SSH_SMSG_SUCCESS);
    EXPECT_GE(sb.wait_log("Rhosts with RSA host authentication accepted for alice, ruser on "
                          "localhost.",
                          mark),
              0);
  }
  // The user's own known hosts serve as well; another key does not.
  sb.remove("/etc/kerwin_known_hosts");
  sb.mkdir("/home/alice/.kerwin", 0700, 2001, 2001);
  sb.write("/home/alice/.kerwin/known_hosts", "local* " + public_key_text(client_host) + "\n",
           0600, 2001, 2001);
  {
    Client cl(server.port(), true);
    ASSERT_EQ(cl.login("alice"), SSH_SMSG_FAILURE);
    // Key 1 is not listed for localhost and fails; the listed key then succeeds on the same
    // connection.
    EXPECT_EQ(cl.rhosts_rsa("ruser", user_key(1)), SSH_SMSG_FAILURE);
    EXPECT_EQ(cl.rhosts_rsa("ruser", client_host), SSH_SMSG_SUCCESS);
  }
  {
    Client cl(server.port());
    ASSERT_EQ(cl.login("alice"), SSH_SMSG_FAILURE);
    // The key is known and the .rhosts entry is good, so the unprivileged port is what causes the
    // failure.
    EXPECT_EQ(cl.rhosts_rsa("ruser", client_host), SSH_SMSG_FAILURE);
    EXPECT_GE(sb.wait_log("RhostsRsa authentication not available for connections from "
                          "unprivileged port."),
              0);
  }
}

TEST_F(Auth, RootLoginPolicy)
{
  // Root's file holds two keys: key 0 without options and key 1 tied to a forced command, which
  // the "rsa-forced" case uses.
  authorized_keys(key_line(0) + key_line(1, "command=\"echo forced\""), "/root", 0);
  // "nopwd" turns away a right password but takes a key. "no" turns away both, except for the key
  // with the forced command.
  struct Case {
    std::string setting;
    std::string method; // "password", "rsa" or "rsa-forced"
    std::string outcome; // "in", or the disconnect reason
  } cases[] = {
    {"yes", "password", "in"},
    {"yes", "rsa", "in"},
    {"nopwd", "password", "ROOT LOGIN REFUSED FROM localhost"},
    {"nopwd", "rsa", "in"},
    {"no", "password", "ROOT LOGIN REFUSED FROM localhost"},
    {"no", "rsa", "ROOT LOGIN REFUSED FROM localhost"},
    {"no", "rsa-forced", "in"},
  };
  for (const Case &c : cases) {
    Kerwind s(sb);
    ASSERT_TRUE(s.start("PermitRootLogin " + c.setting));
    size_t mark = sb.log_mark();
    Client cl(s.port());
    ASSERT_EQ(cl.login("root"), SSH_SMSG_FAILURE);
    // On a refusal the call throws before the check of the reply, and the reason is the disconnect
    // text. On success the reason is empty and counts as "in".
    std::string reason = disconnect_reason([&] {
      int reply = c.method == "password" ? cl.password("rootpw")
                                         : cl.rsa(user_key(c.method == "rsa" ? 0 : 1));
      EXPECT_EQ(reply, SSH_SMSG_SUCCESS);
    });
    EXPECT_EQ(reason.empty() ? "in" : reason, c.outcome) << c.setting << " " << c.method;
    if (c.outcome == "in") {
      int at = sb.wait_log("ROOT LOGIN as 'root' from localhost", mark);
      EXPECT_GE(at, 0);
      // The index is used to read that same line back for its priority, so a negative value must
      // not get there.
      if (at >= 0) {
        EXPECT_EQ(sb.logs()[at].priority, LOG_DAEMON_NOTICE);
      }
    }
  }
  EXPECT_GE(sb.wait_log("Root login accepted for forced command."), 0);

  // The empty-password shortcut is a password login too.
  std::string shadow = sb.read("/etc/shadow");
  // "root:" is 5 characters long, so this is the start of the hash. Erasing up to the next colon
  // turns "root:HASH:..." into "root::...", an account without a password.
  size_t from = shadow.find("root:") + 5;
  shadow.erase(from, shadow.find(':', from) - from);
  sb.write("/etc/shadow", shadow, 0640);
  Kerwind s(sb);
  ASSERT_TRUE(s.start("PermitRootLogin nopwd\nKerberosOrLocalPasswd yes"));
  Client cl(s.port());
  // The disconnect comes from login() itself, since with this setting the user name alone would
  // log root in.
  EXPECT_EQ(disconnect_reason([&] { cl.login("root"); }), "ROOT LOGIN REFUSED FROM localhost");
}
