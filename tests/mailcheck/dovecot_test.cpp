// The POP3 and IMAP4 checkers against a real server: a dovecot of the
// test's own on loopback, with a passwd-file of test users and their
// mail in maildirs under a temporary directory.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orlet.h"
#include "support.h"

using orlet_test::Row;
using orlet_test::TempDir;
using orlet_test::WarningLog;
using orlet_test::rowsOf;
using orlet_test::writeFile;

namespace fs = std::filesystem;

namespace {

struct User {
  const char *name;
  const char *password;
};

// The server lives for the whole suite and keeps delivered mail, so tests that deliver use an
// account of their own, picked by index. The last password has a space and a quote to test
// quoting.
const User kUsers[] = {
    {"pop1", "secret"}, {"bulk", "secret"}, {"imap1", "secret"},
    {"imap2", "secret"}, {"quoted", "sp ace\"q"},
};

// Reports whether a connection to the loopback port succeeds. It cannot tell whose server answers,
// so start() checks that its child is still running first.
bool listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

class Dovecot {
 public:
  // Failures are not reported here but left in unavailable or failure, which SetUp turns into a
  // skip or a failed test.
  Dovecot() {
    struct passwd *mail = getpwnam("nobody");
    struct group *nogroup = getgrnam("nogroup");
    if (geteuid() != 0 || !mail || !nogroup || !getpwnam("dovecot") || !getpwnam("dovenull") ||
        access("/usr/sbin/dovecot", X_OK) != 0) {
      unavailable = "needs root and Debian's dovecot (dovecot-core, -imapd, -pop3d)";
      return;
    }
    uid = mail->pw_uid;
    gid = nogroup->gr_gid;
    // The server's processes run under other accounts and must be able to pass through this
    // directory.
    chmod(dir.path().c_str(), 0755);
    std::string passwd;
    for (const User &u : kUsers) {
      // A line reads "pop1:{PLAIN}secret::::::". The fields after the password stay empty because
      // the static userdb in the configuration supplies uid, gid and home.
      passwd += std::string(u.name) + ":{PLAIN}" + u.password + "::::::\n";
      for (const char *sub : {"new", "cur", "tmp"})
        fs::create_directories(maildir(u.name) + "/" + sub);
    }
    writeFile(dir.file("passwd"), passwd);
    chmod(dir.file("passwd").c_str(), 0644);
    // The maildirs were made by root, while the server opens them as uid and gid.
    chownAll();
    fs::create_directories(dir.file("run"));
    fs::create_directories(dir.file("state"));
    // A port found free may be taken by another program before the
    // server binds it: then the server ends, and other ports are tried.
    for (int attempt = 0; attempt < 5; attempt++) {
      pop3Port = orlet_test::freePort();
      imapPort = orlet_test::freePort();
      // Nothing holds the first port while the second is chosen, so the same number could come
      // back.
      while (imapPort == pop3Port)
        imapPort = orlet_test::freePort();
      // Only a port conflict is worth another attempt. Any other error ends the loop at once, and
      // the last text stays in failure.
      failure = start();
      if (failure.empty() || failure.find("in use") == std::string::npos)
        return;
    }
  }

  // Starts the server on pop3Port and imapPort; "" once it listens on both.
  std::string start() {
    std::string t = dir.path();
    // An earlier attempt's log could still say "in use" and would be mistaken for this attempt's
    // error.
    unlink(dir.file("dovecot.log").c_str());
    // The home directory plus "~/Maildir" must give the same path as maildir(): for pop1 that is
    // home/pop1/Maildir. Port 0 turns the TLS listeners off, so only the two chosen ports are
    // bound.
    writeFile(dir.file("dovecot.conf"),
              "protocols = imap pop3\n"
              "listen = 127.0.0.1\n"
              "ssl = no\n"
              "disable_plaintext_auth = no\n"
              "auth_mechanisms = plain login\n"
              // No penalty for the refused logins the tests make on purpose.
              "auth_failure_delay = 0\n"
              "login_trusted_networks = 127.0.0.0/8\n"
              "base_dir = " + t + "/run\n"
              "state_dir = " + t + "/state\n"
              "log_path = " + t + "/dovecot.log\n"
              "instance_name = orlet-test-" + std::to_string(getpid()) + "\n"
              "mail_location = maildir:~/Maildir\n"
              "first_valid_uid = 1\n"
              "default_internal_user = dovecot\n"
              "default_login_user = dovenull\n"
              "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + t + "/passwd\n}\n"
              "userdb {\n  driver = static\n  args = uid=" + std::to_string(uid) + " gid=" + std::to_string(gid) +
              " home=" + t + "/home/%u\n}\n"
              "service anvil {\n  chroot =\n}\n"
              "service imap-login {\n  chroot =\n  inet_listener imap {\n    port = " + std::to_string(imapPort) +
              "\n  }\n  inet_listener imaps {\n    port = 0\n  }\n}\n"
              "service pop3-login {\n  chroot =\n  inet_listener pop3 {\n    port = " + std::to_string(pop3Port) +
              "\n  }\n  inet_listener pop3s {\n    port = 0\n  }\n}\n");
    std::string out = dir.file("dovecot.out");
    pid = fork();
    if (pid == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      // -F keeps the server in the foreground, so pid stays the master process that waitpid and
      // kill must reach. execl returns only on failure, and _exit then leaves without running the
      // test program's exit handlers in the child.
      execl("/usr/sbin/dovecot", "dovecot", "-F", "-c", dir.file("dovecot.conf").c_str(), (char *)nullptr);
      _exit(127);
    }
    // Listening counts only while our server runs: the ports could be
    // another program's.
    for (int i = 0; i < 200; i++) {
      // waitpid gives 0 while the child runs. Once it has been reaped, pid goes back to -1 so that
      // the destructor does not signal a number that may belong to another process.
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return "dovecot ended: " + orlet_test::readFile(out) +
               orlet_test::readFile(dir.file("dovecot.log"));
      }
      if (listening(pop3Port) && listening(imapPort))
        return "";
      // 200 rounds of 50 ms give the server about ten seconds.
      usleep(50000);
    }
    return "dovecot did not start: " + orlet_test::readFile(out) +
           orlet_test::readFile(dir.file("dovecot.log"));
  }

  // Members are destroyed after this body, so the server has ended before dir goes away.
  ~Dovecot() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }

  std::string maildir(const std::string &user) const {
    return dir.path() + "/home/" + user + "/Maildir";
  }

  // Delivers a message: new/ is unseen; cur/ with flags (S seen, T deleted).
  void deliver(const std::string &user, const std::string &name, const std::string &message,
               const std::string &flags = "") {
    // The file is written and given its owner in tmp/ and then renamed, so the server never sees a
    // partial message or one it cannot read.
    std::string tmp = maildir(user) + "/tmp/" + name;
    writeFile(tmp, message);
    chown(tmp.c_str(), uid, gid);
    // Flags go into the name: m1 with "S" becomes cur/m1:2,S.
    std::string dest = flags.empty() ? maildir(user) + "/new/" + name
                                     : maildir(user) + "/cur/" + name + ":2," + flags;
    rename(tmp.c_str(), dest.c_str());
  }

  void remove(const std::string &user, const std::string &name) {
    // The server may have moved the file from new/ to cur/ and added flags, so both are searched
    // and the name is matched as a prefix. "m1" finds "m1:2,S", but would also find "m10".
    for (const char *sub : {"/new", "/cur"})
      for (const auto &e : fs::directory_iterator(maildir(user) + sub))
        if (e.path().filename().string().rfind(name, 0) == 0)
          fs::remove(e.path());
  }

  void chownAll() {
    for (const auto &e : fs::recursive_directory_iterator(dir.file("home")))
      chown(e.path().c_str(), uid, gid);
    // The recursive iterator gives only what lies below home, not home itself.
    chown(dir.file("home").c_str(), uid, gid);
  }

  TempDir dir;
  std::string unavailable;  // the test cannot run here
  std::string failure;      // the server did not start
  pid_t pid = -1;
  uid_t uid = 0;
  gid_t gid = 0;
  int pop3Port = 0, imapPort = 0;
};

// The empty line ends the headers. The values are inserted as given, so a line feed in one would
// start a new header line.
std::string message(const std::string &from, const std::string &subject, const std::string &date) {
  return "From: " + from + "\nSubject: " + subject + "\nDate: " + date + "\nTo: x@example.org\n\nbody\n";
}

Dovecot *server = nullptr;

class MailcheckDovecot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new Dovecot; }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    // The skip leaves SetUp before the record is filled, yet TearDown still runs; it then releases
    // the zeroed record.
    if (!server->unavailable.empty())
      GTEST_SKIP() << server->unavailable;
    ASSERT_EQ(server->failure, "");
    mailcheck_reset_state();
    socket_timeout = 10;
    // The checkers take their ports from globals, and the server's ports differ from run to run.
    pop3_port = server->pop3Port;
    imap4_port = server->imapPort;
    orlet_test::setUpRecord(&record, PROTO_POP3, "127.0.0.1");
  }
  void TearDown() override { releaseRecord(&record); }
  // Changes only the login; the protocol stays as the test last set it.
  void as(const User &u) {
    replaceString(&record.user, u.name);
    replaceString(&record.password, u.password);
  }
  MailboxRecord record{};
  WarningLog log;
};

TEST_F(MailcheckDovecot, Pop3AcrossPolls) {
  as(kUsers[0]);
  EXPECT_EQ(POP3_checkmail(&record), CHECK_EMPTY);
  EXPECT_EQ(record.count, 0);
  server->deliver("pop1", "m1", message("Ann <ann@example.org>", "=?ISO-8859-1?Q?Gr=FC=DFe?=", "Mon, 1 Jan 2024"));
  EXPECT_EQ(POP3_checkmail(&record), CHECK_NEW);
  EXPECT_EQ(record.count, 1);
  // The same message is reported as new only once, though the count still includes it.
  EXPECT_EQ(POP3_checkmail(&record), CHECK_UNCHANGED);
  ASSERT_EQ(POP3_getheaders(&record), 0);
  // The literal is split because "\xdfe" would be read as one long hex escape.
  EXPECT_EQ(rowsOf(&record), (std::vector<Row>{{"01", "Ann <ann@example.org>", "Gr\xfc\xdf" "e", "Mon, 1 Jan 2024"}}));
  server->deliver("pop1", "m2", message("b@example.org", "two", "d2"));
  EXPECT_EQ(POP3_checkmail(&record), CHECK_NEW);
  EXPECT_EQ(record.count, 2);
  server->remove("pop1", "m1");
  // One message fewer is not news: the count drops from 2 to 1 and the result stays unchanged.
  EXPECT_EQ(POP3_checkmail(&record), CHECK_UNCHANGED);
  EXPECT_EQ(record.count, 1);
}

TEST_F(MailcheckDovecot, HundredFiftyMessages) {
  as(kUsers[1]);
  // Names run from m1001 to m1150, all of one length, so none is a prefix of another.
  for (int i = 1; i <= 150; i++)
    server->deliver("bulk", "m" + std::to_string(1000 + i), message("s" + std::to_string(i) + "@example.org", "n", "d"));
  EXPECT_EQ(POP3_checkmail(&record), CHECK_NEW);
  // 150 messages are waiting, but the count stops at 100.
  EXPECT_EQ(record.count, 100);
  ASSERT_EQ(POP3_getheaders(&record), 0);
  EXPECT_EQ(record.count, 100);
  record.protocol = PROTO_IMAP4;
  EXPECT_EQ(IMAP4_checkmail(&record), CHECK_NEW);
  // The IMAP check sets the count to 1 although 150 are unseen; fetching the headers puts the
  // number of rows there, again cut to 100. That all this is still new also shows that the POP3
  // fetch marked nothing as seen.
  EXPECT_EQ(record.count, 1);
  ASSERT_EQ(IMAP4_getheaders(&record), 0);
  EXPECT_EQ(record.count, 100);
}

TEST_F(MailcheckDovecot, ImapSkipsSeenAndDeletedAndLeavesMailUnseen) {
  as(kUsers[2]);
  record.protocol = PROTO_IMAP4;
  // One at a time, so that the server numbers them in this order.
  const struct {
    const char *name, *subject, *flags;
  } mail[] = {{"m1", "seen", "S"}, {"m2", "first unseen", ""}, {"m3", "deleted", "T"}, {"m4", "second unseen", ""}};
  for (const auto &m : mail) {
    server->deliver("imap1", m.name, message("a@example.org", m.subject, "d"), m.flags);
    // The poll makes the server take in the message. Its result may vary, since the first one is
    // already seen, so only an error is excluded.
    EXPECT_NE(IMAP4_checkmail(&record), CHECK_ERROR);
  }
  EXPECT_EQ(IMAP4_checkmail(&record), CHECK_NEW);
  EXPECT_EQ(record.count, 1);
  ASSERT_EQ(IMAP4_getheaders(&record), 0);
  auto rows = rowsOf(&record);
  // m1 carries S and m3 carries T, which leaves m2 and m4, in the server's order.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].subject, "first unseen");
  EXPECT_EQ(rows[1].subject, "second unseen");
  // The fetch only peeked: the next poll finds the same unseen mail.
  EXPECT_EQ(IMAP4_checkmail(&record), CHECK_NEW);

  as(kUsers[3]);
  server->deliver("imap2", "m1", message("a@example.org", "read", "d"), "S");
  // A mailbox whose mail has all been read counts as unchanged, not empty, and fetching its
  // headers succeeds with no rows.
  EXPECT_EQ(IMAP4_checkmail(&record), CHECK_UNCHANGED);
  EXPECT_EQ(record.count, 0);
  ASSERT_EQ(IMAP4_getheaders(&record), 0);
  EXPECT_EQ(record.count, 0);
}

TEST_F(MailcheckDovecot, PasswordWithSpaceAndQuote) {
  as(kUsers[4]);
  server->deliver("quoted", "m1", message("a@example.org", "hello", "d"));
  record.protocol = PROTO_IMAP4;
  // Sent bare in an IMAP command, the space would split the password and the quote would upset the
  // parsing, so a successful login shows that it is quoted properly.
  EXPECT_EQ(IMAP4_checkmail(&record), CHECK_NEW);
  EXPECT_EQ(POP3_checkmail(&record), CHECK_NEW);
  EXPECT_EQ(record.count, 1);
}

// Last, and only one: the server delays every login from an address
// after a refused one (the IMAP refusal is tested on the scripted server).
TEST_F(MailcheckDovecot, RefusedLogin) {
  as(kUsers[0]);
  replaceString(&record.password, "wrong");
  EXPECT_EQ(POP3_checkmail(&record), CHECK_ERROR);
  // A count of -1 marks a failed check, as distinct from an empty mailbox with 0.
  EXPECT_EQ(record.count, -1);
  int refused = 0;
  for (const std::string &m : log.messages())
    refused += m.rfind("Cannot authenticate user: -ERR", 0) == 0;
  EXPECT_EQ(refused, 1);
}

}  // namespace
