// The Kerberos 4 stand-in against its test KDC on UDP loopback: tickets from
// passwords, authenticators and their check by a service, private messages,
// ticket files, authorisation and the realm configuration.
#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kdcclient.h"
#include "krb4_private.h"
#include "testrealm.h"

namespace {

// The defaults of login(), and the name the tests expect to read back from tickets and
// authenticators.
const char *USER = "alice";
const char *PASSWORD = "correct horse";

// The library's clock moved for one test and put back after it.
class Clock {
public:
  // Takes back the sum of all moves, so advance(600) followed by advance(-600) leaves nothing to
  // undo. The clock is shared by the whole process, and a shift left behind would reach later
  // tests.
  ~Clock() { krb_clock_advance(-moved_); }
  void advance(int32_t s)
  {
    krb_clock_advance(s);
    moved_ += s;
  }

private:
  int32_t moved_ = 0;
};

// googletest constructs a new fixture for each test, so every test begins with its own realm, its
// own KDC and no moved clock.
class Krb4 : public ::testing::Test {
protected:
  void SetUp() override
  {
    realm_.add_user(USER, "", PASSWORD);
    realm_.add_user("bob", "", "other secret", 1); // tickets of 5 minutes
    realm_.add_service("rcmd", "host", rcmd_key_);
    ASSERT_TRUE(realm_.start());
  }

  // Returns the library's code unasserted, so tests can also expect a failure. 1999 is more than
  // the lifetime byte of a request can hold, which leaves the principals' limits to decide.
  int login(const char *user = USER, const char *password = PASSWORD)
  {
    return krb_get_pw_in_tkt(user, "", realm_.realm().c_str(), KRB_TICKET_GRANTING_TICKET, realm_.realm().c_str(),
                             1999, password);
  }

  // An authenticator for rcmd.host from a logged-in user.
  KTEXT_ST authenticator(int32_t checksum = 33)
  {
    KTEXT_ST a = {};
    // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and
    // this function returns one.
    EXPECT_EQ(krb_mk_req(&a, "rcmd", "host", realm_.realm().c_str(), checksum), KSUCCESS);
    return a;
  }

  // Takes the authenticator by value: krb_rd_req works on a copy, and the caller can present the
  // same bytes again. Without out the contents go to a local that is dropped.
  int check(KTEXT_ST a, uint32_t from = 0, const char *srvtab = "", AUTH_DAT *out = nullptr)
  {
    AUTH_DAT ad;
    return krb_rd_req(&a, "rcmd", "host", from, out ? out : &ad, srvtab);
  }

  krb4test::TestRealm realm_;
  des_cblock rcmd_key_;
  // Declared last and therefore destroyed first: the time is put right before realm_ is torn down.
  Clock clock_;
};

TEST_F(Krb4, PasswordGetsATicketGrantingTicket)
{
  ASSERT_EQ(login(), KSUCCESS);
  CREDENTIALS c;
  // The ticket-granting ticket is filed with the realm as its instance, hence the realm twice.
  ASSERT_EQ(krb_get_cred(KRB_TICKET_GRANTING_TICKET, realm_.realm().c_str(), realm_.realm().c_str(), &c),
            KSUCCESS);
  EXPECT_STREQ(c.pname, USER);
  EXPECT_STREQ(c.pinst, "");
  EXPECT_GT(c.ticket_st.length, 0);
  // The lifetime asked for (1999) is cut to the longest code there is.
  EXPECT_EQ(c.lifetime, TKTLIFEMAXFIXED);
  EXPECT_LE((uint32_t)c.issue_date, krb_time());
  char name[ANAME_SZ], inst[INST_SZ], realm[REALM_SZ];
  ASSERT_EQ(krb_get_tf_fullname(tkt_string(), name, inst, realm), KSUCCESS);
  EXPECT_STREQ(name, USER);
  EXPECT_EQ(realm_.realm(), realm);

  // Two different failures. For a wrong password the KDC still replies, since it is not told the
  // password, and the client cannot open the reply. For an unknown name the KDC's lookup fails and
  // its error code comes back.
  EXPECT_EQ(login(USER, "wrong"), INTK_BADPW);
  EXPECT_EQ(login("nobody-here"), KDC_PR_UNKNOWN);
  EXPECT_EQ(krb_get_cred("rcmd", "elsewhere", realm_.realm().c_str(), &c), GC_NOTKT);
}

TEST_F(Krb4, ServiceAcceptsAuthenticatorWithTheRightKeyOnly)
{
  ASSERT_EQ(login(), KSUCCESS);
  AUTH_DAT ad;
  ASSERT_EQ(check(authenticator(), 0, "", &ad), KSUCCESS);
  EXPECT_STREQ(ad.pname, USER);
  EXPECT_STREQ(ad.pinst, "");
  EXPECT_EQ(realm_.realm(), ad.prealm);
  EXPECT_EQ(ad.checksum, 33u);
  // The KDC puts the sender's address of the request into the ticket, in network byte order, and
  // these requests arrive over loopback.
  EXPECT_EQ(ad.address, htonl(INADDR_LOOPBACK));
  // The service ticket was kept: its session key is the authenticator's.
  CREDENTIALS c;
  ASSERT_EQ(krb_get_cred("rcmd", "host", realm_.realm().c_str(), &c), KSUCCESS);
  EXPECT_EQ(memcmp(c.session, ad.session, 8), 0);
  // "*" takes any instance of the service.
  KTEXT_ST a = authenticator();
  EXPECT_EQ(krb_rd_req(&a, "rcmd", "*", 0, &ad, ""), KSUCCESS);

  // A key table holding another key for the service, or none, cannot open it.
  des_cblock wrong;
  ASSERT_EQ(des_new_random_key(&wrong), 0);
  std::string other = realm_.file("other-srvtab");
  // Name, instance and realm agree with the real service, so the refusal can only come from the
  // key entry.
  ASSERT_EQ(krb4_srvtab_add(other.c_str(), "rcmd", "host", realm_.realm().c_str(), 1, wrong), KSUCCESS);
  EXPECT_EQ(check(authenticator(), 0, other.c_str()), RD_AP_UNDEC);
  EXPECT_EQ(check(authenticator(), 0, realm_.file("missing").c_str()), RD_AP_UNDEC);
  a = authenticator();
  EXPECT_EQ(krb_rd_req(&a, "ftp", "host", 0, &ad, ""), RD_AP_NOT_US);
  // The same authenticator is presented a second time and still gets RD_AP_NOT_US rather than
  // RD_AP_REPEAT.
  EXPECT_EQ(krb_rd_req(&a, "rcmd", "other", 0, &ad, ""), RD_AP_NOT_US);
}

TEST_F(Krb4, RefusesReplaysStaleTimesAndWrongAddresses)
{
  ASSERT_EQ(login(), KSUCCESS);
  KTEXT_ST a = authenticator();
  // The first use passes with the address that is in the ticket, and the second, byte for byte the
  // same, is the replay.
  EXPECT_EQ(check(a, htonl(INADDR_LOOPBACK)), KSUCCESS);
  EXPECT_EQ(check(a, htonl(INADDR_LOOPBACK)), RD_AP_REPEAT);
  // Another process of the same user sees the replay too.
  KTEXT_ST b = authenticator();
  pid_t pid = fork();
  // The child uses b up before the parent has seen it, so the parent's refusal further down has to
  // rest on a record outside its own memory. _exit keeps the child from running the fixture's
  // destructors and the rest of the test program.
  if (pid == 0)
    _exit(check(b) == KSUCCESS ? 0 : 1);
  int st;
  waitpid(pid, &st, 0);
  // Without an accepted first use in the child, the refusal below would prove nothing.
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(check(b), RD_AP_REPEAT);

  EXPECT_EQ(check(authenticator(), inet_addr("127.0.0.2")), RD_AP_BADD);
  // An authenticator made ten minutes before it is checked, or after.
  KTEXT_ST old = authenticator();
  clock_.advance(600);
  EXPECT_EQ(check(old), RD_AP_TIME);
  KTEXT_ST ahead = authenticator();
  // ahead was made with the clock 600 seconds on; after the step back it lies 600 seconds in the
  // future.
  clock_.advance(-600);
  EXPECT_EQ(check(ahead), RD_AP_TIME);
}

TEST_F(Krb4, TicketsExpire)
{
  // Bob's tickets live 5 minutes.
  ASSERT_EQ(login("bob", "other secret"), KSUCCESS);
  // Also fetches the rcmd ticket while the ticket-granting ticket is still good. The steps after
  // the clock moves need it in the ticket file.
  EXPECT_EQ(check(authenticator()), KSUCCESS);
  // Five minutes are 300 seconds, so this is one second past the end.
  clock_.advance(301);
  CREDENTIALS c;
  // Reading the ticket file does not filter out expired tickets, which lets the next call build an
  // authenticator around one.
  ASSERT_EQ(krb_get_cred("rcmd", "host", realm_.realm().c_str(), &c), KSUCCESS);
  KTEXT_ST fresh;
  // The authenticator is made at the moved time, so its own timestamp is current and RD_AP_EXP can
  // only refer to the ticket.
  ASSERT_EQ(krb4_make_authent(&c, 1, &fresh), KSUCCESS);
  EXPECT_EQ(check(fresh), RD_AP_EXP);
  KTEXT_ST late = {};
  // Here the client side refuses by itself, before any service sees an authenticator.
  EXPECT_EQ(krb_mk_req(&late, "rcmd", "host", realm_.realm().c_str(), 1), MK_AP_TGTEXP);
}

TEST_F(Krb4, ServiceTicketForAnUnknownServiceIsRefusedByTheKdc)
{
  ASSERT_EQ(login(), KSUCCESS);
  KTEXT_ST a;
  EXPECT_EQ(krb_mk_req(&a, "rcmd", "nowhere", realm_.realm().c_str(), 33), KDC_PR_UNKNOWN);
  // With the ticket file gone there is no ticket-granting ticket to show, and the error changes
  // from the KDC's to the file's.
  dest_tkt();
  EXPECT_EQ(krb_mk_req(&a, "rcmd", "host", realm_.realm().c_str(), 33), GC_TKFIL);
}

TEST_F(Krb4, ChangedAuthenticatorsAreRefused)
{
  ASSERT_EQ(login(), KSUCCESS);
  KTEXT_ST a = authenticator();
  // One bit is flipped near the start, in the middle and in the last byte. Which error results
  // depends on the part that was hit, so the test asks just for a refusal.
  for (int at : {3, a.length / 2, a.length - 1}) {
    KTEXT_ST t = a;
    t.dat[at] ^= 0x01;
    EXPECT_NE(check(t), KSUCCESS) << "byte " << at;
  }
  KTEXT_ST cut = a;
  cut.length -= 1;
  EXPECT_NE(check(cut), KSUCCESS);
  // The untouched original passes last: it was good all along, and the refused variants did not
  // enter it as already used.
  EXPECT_EQ(check(a), KSUCCESS);
}

// The port stays 0. inet_addr gives network byte order, as sin_addr needs.
struct sockaddr_in addr(const char *ip)
{
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(ip);
  return a;
}

TEST(Krb4Priv, PrivateMessagesRoundTripAndRefuseTampering)
{
  des_cblock key, other;
  ASSERT_EQ(des_new_random_key(&key), 0);
  ASSERT_EQ(des_new_random_key(&other), 0);
  des_key_schedule ks;
  des_key_sched(&key, ks);
  struct sockaddr_in server = addr("10.0.0.1"), client = addr("10.0.0.2");
  // Contains zero bytes at both ends, so a message handled as a C string would come back short.
  const unsigned char msg[5] = {0, 0, 0x12, 0x35, 0};
  unsigned char sealed[sizeof msg + KRB_PRIV_OVERHEAD];
  long n = krb_mk_priv(msg, sealed, sizeof msg, ks, &key, &server, &client);
  ASSERT_GT(n, 0);
  ASSERT_LE(n, (long)sizeof sealed);

  // Works on a copy because krb_rd_priv takes a writable buffer and sealed is opened many times.
  // The payload is compared in here because buf ends with the call. ks is captured and stays the
  // same, while k can be varied.
  auto open = [&](const unsigned char *data, long len, des_cblock *k, struct sockaddr_in *from,
                  struct sockaddr_in *to, MSG_DAT *m) {
    unsigned char buf[sizeof sealed];
    memcpy(buf, data, (size_t)len);
    long r = krb_rd_priv(buf, (uint32_t)len, ks, k, from, to, m);
    if (r == 0) {
      EXPECT_EQ(memcmp(m->app_data, msg, sizeof msg), 0);
    }
    return r;
  };
  MSG_DAT m;
  ASSERT_EQ(open(sealed, n, &key, &server, &client, &m), 0);
  EXPECT_EQ(m.app_length, sizeof msg);
  // A step of 7 against DES blocks of 8 bytes moves the change through the block: offsets 0, 7, 14
  // and 21 are positions 0, 7, 6 and 5.
  for (long at = 0; at < n; at += 7) {
    unsigned char t[sizeof sealed];
    memcpy(t, sealed, (size_t)n);
    t[at] ^= 0x80;
    EXPECT_EQ(open(t, n, &key, &server, &client, &m), RD_AP_MODIFIED) << "byte " << at;
  }
  // Eight bytes are one DES block, so what remains is still a whole number of blocks if the
  // message was.
  EXPECT_EQ(open(sealed, n - 8, &key, &server, &client, &m), RD_AP_MODIFIED);
  // Only the key argument differs; the schedule is still the right one. The key itself must
  // therefore take part in the check.
  EXPECT_EQ(open(sealed, n, &other, &server, &client, &m), RD_AP_MODIFIED);
  // Swapping the two ends is what sending a message back to its author would look like.
  EXPECT_EQ(open(sealed, n, &key, &client, &server, &m), RD_AP_BADD);
  // There is no fixture here, so a local Clock restores the time when the test ends. One second
  // over the permitted skew is enough.
  Clock clock;
  clock.advance(CLOCK_SKEW + 1);
  EXPECT_EQ(open(sealed, n, &key, &server, &client, &m), RD_AP_TIME);
}

// Points the library at a path in a fresh directory. The file itself does not exist yet, so a test
// sees how it is created.
class TicketFile : public ::testing::Test {
protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/krb4tf.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/tkt";
    krb_set_tkt_string(path_.c_str());
  }
  void TearDown() override
  {
    // Null drops the set name, so later tests do not inherit a path in a removed directory.
    krb_set_tkt_string(nullptr);
    // The results are ignored, as a test creates just some of these. They go before rmdir, which
    // removes only an empty directory.
    unlink(path_.c_str());
    unlink((dir_ + "/target").c_str());
    unlink((dir_ + "/link").c_str());
    rmdir(dir_.c_str());
  }
  // Stores a credential with fixed values (lifetime 10, key version 2, issued at 1000) that a test
  // can compare after reading it back.
  int save()
  {
    KTEXT_ST t = {};
    t.length = 3;
    memcpy(t.dat, "abc", 3);
    des_cblock s = {1, 2, 3, 4, 5, 6, 7, 8};
    return save_credentials("rcmd", "host", "R", s, 10, 2, &t, 1000);
  }
  std::string dir_, path_;
};

TEST_F(TicketFile, CreatedPrivateAndReadBack)
{
  // With no umask the mode found below is the one the library asked for, not one the umask
  // happened to narrow. It is restored before the first assertion, which could leave the test
  // early.
  mode_t old = umask(0);
  int r = in_tkt("carol", "admin");
  umask(old);
  ASSERT_EQ(r, KSUCCESS);
  struct stat st;
  // lstat looks at the path itself and would show a link instead of following it. The mask 07777
  // also catches set-id and sticky bits.
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(save(), KSUCCESS);
  CREDENTIALS c;
  ASSERT_EQ(krb_get_cred("rcmd", "host", "R", &c), KSUCCESS);
  EXPECT_STREQ(c.pname, "carol");
  EXPECT_STREQ(c.pinst, "admin");
  EXPECT_EQ(c.lifetime, 10);
  EXPECT_EQ(c.kvno, 2);
  EXPECT_EQ(c.issue_date, 1000);
  EXPECT_EQ(c.ticket_st.length, 3);
  // A new principal starts the file afresh.
  ASSERT_EQ(in_tkt("dave", ""), KSUCCESS);
  EXPECT_EQ(krb_get_cred("rcmd", "host", "R", &c), GC_NOTKT);
  ASSERT_EQ(dest_tkt(), KSUCCESS);
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
  EXPECT_EQ(dest_tkt(), RET_TKFIL);
}

TEST_F(TicketFile, NeverThroughALinkOrSomeoneElsesFile)
{
  std::string target = dir_ + "/target";
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // library is called.
  std::ofstream(target) << "precious";
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_EQ(in_tkt("carol", ""), TKT_FIL_ACC);
  EXPECT_EQ(save(), TKT_FIL_ACC);
  EXPECT_EQ(dest_tkt(), TKT_FIL_ACC);
  // Read after creating, saving and destroying have each been tried through the link, so one look
  // covers all three.
  std::ifstream in(target);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "precious");
  unlink(path_.c_str());

  // A hard link is a regular file owned by the caller, so neither a test for symbolic links nor
  // one for the owner would catch it.
  ASSERT_EQ(link(target.c_str(), path_.c_str()), 0);
  EXPECT_EQ(in_tkt("carol", ""), TKT_FIL_ACC) << "a file with a second link";
  unlink(path_.c_str());

  if (geteuid() != 0)
    GTEST_SKIP() << "a file of another user needs root to make";
  std::ofstream(path_) << "";
  // Gives the file to an id other than the caller's, which is 0 at this point.
  ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(in_tkt("carol", ""), TKT_FIL_ACC);
}

TEST(TicketFileName, SetStringThenEnvironmentThenDefault)
{
  // A value inherited from the shell would hide the default name.
  unsetenv("KRBTKFILE");
  EXPECT_EQ(std::string(tkt_string()), std::string(TKT_ROOT) + std::to_string(getuid()));
  setenv("KRBTKFILE", "/tmp/from-env", 1);
  EXPECT_STREQ(tkt_string(), "/tmp/from-env");
  krb_set_tkt_string("/tmp/set-by-call");
  EXPECT_STREQ(tkt_string(), "/tmp/set-by-call");
  // Clearing the set name uncovers the environment again, which shows that the call overrode the
  // variable without replacing it.
  krb_set_tkt_string(nullptr);
  EXPECT_STREQ(tkt_string(), "/tmp/from-env");
  unsetenv("KRBTKFILE");
}

TEST(Krb4Config, RealmsHostsAndErrorTexts)
{
  char dir[] = "/tmp/krb4conf.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string conf = std::string(dir) + "/krb.conf", realms = std::string(dir) + "/krb.realms";
  std::ofstream(conf) << "# local realms\nHOME.REALM OTHER.REALM\nHOME.REALM kdc.home:7500\n";
  std::ofstream(realms) << "special.home.net SPECIAL\n.home.net HOME.REALM\n.lab.home.net LAB.REALM\n";
  setenv("KRB_CONF", conf.c_str(), 1);
  setenv("KRB_REALMS", realms.c_str(), 1);
  char r[REALM_SZ];
  // Index 0 and index 1 both mean the first realm, 2 the second, and 3 is past the end of this
  // file.
  ASSERT_EQ(krb_get_lrealm(r, 0), KSUCCESS);
  EXPECT_STREQ(r, "HOME.REALM");
  ASSERT_EQ(krb_get_lrealm(r, 1), KSUCCESS);
  EXPECT_STREQ(r, "HOME.REALM");
  ASSERT_EQ(krb_get_lrealm(r, 2), KSUCCESS);
  EXPECT_STREQ(r, "OTHER.REALM");
  EXPECT_EQ(krb_get_lrealm(r, 3), KFAILURE);
  // An exact host line wins, and case does not matter. For b.lab.home.net the closer domain
  // .lab.home.net beats .home.net although it is listed later. A host that matches nothing gets
  // the local realm.
  struct {
    const char *host, *realm;
  } cases[] = {
      {"special.home.net", "SPECIAL"}, {"SPECIAL.Home.Net", "SPECIAL"}, {"a.home.net", "HOME.REALM"},
      {"b.lab.home.net", "LAB.REALM"}, {"elsewhere.org", "HOME.REALM"},
  };
  for (auto &c : cases)
    EXPECT_STREQ(krb_realmofhost(c.host), c.realm) << c.host;
  EXPECT_STREQ(krb_get_phost("Shell.Home.NET"), "shell");
  // A first label of 100 characters is cut to fit an instance field with its terminator.
  EXPECT_EQ(strlen(krb_get_phost(std::string(100, 'h').c_str())), (size_t)INST_SZ - 1);

  setenv("KRB_CONF", (std::string(dir) + "/none").c_str(), 1);
  EXPECT_EQ(krb_get_lrealm(r, 1), KFAILURE);
  // With no configuration file there is no local realm to fall back on, so an unmatched host gives
  // null, which callers must expect.
  EXPECT_EQ(krb_realmofhost("elsewhere.org"), nullptr);
  unsetenv("KRB_CONF");
  unsetenv("KRB_REALMS");
  unlink(conf.c_str());
  unlink(realms.c_str());
  rmdir(dir);

  EXPECT_STREQ(krb_err_txt[KDC_PR_UNKNOWN], "Principal unknown (kerberos)");
  EXPECT_STREQ(krb_err_txt[RD_AP_UNDEC], "Can't decode authenticator (krb_rd_req)");
  for (int i = 0; i < MAX_KRB_ERRORS; i++)
    ASSERT_NE(krb_err_txt[i], nullptr) << i;
  EXPECT_STREQ(krb_get_err_text(-1), "Kerberos error -1");
}

TEST(Krb4Keys, PasswordKeysAndWeakKeys)
{
  des_cblock a, b;
  des_string_to_key("secret", &a);
  des_string_to_key("secret", &b);
  EXPECT_EQ(memcmp(a, b, 8), 0);
  des_string_to_key("Secret", &b);
  EXPECT_NE(memcmp(a, b, 8), 0);
  // DES uses seven bits of each key byte and keeps the eighth for odd parity.
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(__builtin_popcount(a[i]) % 2, 1) << "odd parity, byte " << i;
  // 0x01 has one bit set, so every byte has correct parity and the refusal with -2 is due to the
  // key being weak.
  des_cblock weak = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
  des_key_schedule ks;
  EXPECT_EQ(des_key_sched(&weak, ks), -2);
  EXPECT_EQ(des_key_sched(&a, ks), 0);
}

// kuserok with the account's home directory replaced by a scratch one, in
// a mount name space of a child process.
class KUserOk : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for a private mount name space";
    struct passwd *pw = getpwnam("root");
    ASSERT_NE(pw, nullptr);
    home_ = pw->pw_dir;
    char conf[] = "/tmp/krb4ok.XXXXXX";
    ASSERT_NE(mkdtemp(conf), nullptr);
    dir_ = conf;
    std::ofstream(dir_ + "/krb.conf") << "HOME.REALM\n";
    setenv("KRB_CONF", (dir_ + "/krb.conf").c_str(), 1);
  }
  void TearDown() override
  {
    unsetenv("KRB_CONF");
    // googletest calls TearDown even after SetUp skipped, and dir_ is then still empty.
    if (!dir_.empty()) {
      unlink((dir_ + "/krb.conf").c_str());
      rmdir(dir_.c_str());
    }
  }
  // kuserok of name.inst@realm for root, with .klogin holding klogin (or
  // none when null) set up by prepare: the result, or -1 when the name
  // space could not be made.
  int ok(const char *name, const char *inst, const char *realm, const char *klogin, mode_t mode = 0644,
         bool as_link = false)
  {
    // The mounts are made in a child so that they vanish with it and the test process keeps its
    // own view of the file system.
    pid_t pid = fork();
    if (pid == 0) {
      char scratch[] = "/tmp/krb4home.XXXXXX";
      // The order matters. The child first gets its own mount name space, then marks every mount
      // private so that nothing spreads back, and only then binds the scratch directory over the
      // home. Until that has worked nothing is written below home_, so the account's real files
      // stay untouched.
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mkdtemp(scratch) == nullptr || mount(scratch, home_.c_str(), nullptr, MS_BIND, nullptr) != 0)
        _exit(100);
      std::string file = home_ + "/.klogin";
      if (klogin) {
        std::string real = as_link ? home_ + "/real" : file;
        std::ofstream(real) << klogin;
        // Set explicitly, because the umask would narrow the mode of a newly created file and 0666
        // would not arrive.
        chmod(real.c_str(), mode);
        if (as_link && symlink(real.c_str(), file.c_str()) != 0)
          _exit(100);
      }
      AUTH_DAT ad = {};
      snprintf(ad.pname, sizeof ad.pname, "%s", name);
      snprintf(ad.pinst, sizeof ad.pinst, "%s", inst);
      snprintf(ad.prealm, sizeof ad.prealm, "%s", realm);
      int r = kuserok(&ad, "root");
      // What was written through home_ lies in the scratch directory and outlives the mount, so it
      // is removed by its /tmp name afterwards.
      umount(home_.c_str());
      remove_scratch(scratch);
      _exit(r);
    }
    int st;
    waitpid(pid, &st, 0);
    // A child killed by a signal is counted like one that could not set up its mounts. 100 stays
    // clear of the 0 and 1 that the cases expect from kuserok.
    int r = WIFEXITED(st) ? WEXITSTATUS(st) : 100;
    return r == 100 ? -1 : r;
  }
  static void remove_scratch(const char *dir)
  {
    std::string d(dir);
    unlink((d + "/.klogin").c_str());
    unlink((d + "/real").c_str());
    rmdir(dir);
  }
  std::string home_, dir_;
};

TEST_F(KUserOk, ListedPrincipalsOrTheSameNameInTheLocalRealm)
{
  // A first call probes whether mounting works at all, as even root may be denied it, for instance
  // in a container.
  if (ok("root", "", "HOME.REALM", nullptr) < 0)
    GTEST_SKIP() << "no private mount name space here";
  // expect 0 means admitted and 1 refused. Without a list, just the same name with no instance in
  // the local realm gets in. Once a list exists it alone counts: root itself is refused when not
  // on it.
  struct {
    const char *what, *name, *inst, *realm, *klogin;
    mode_t mode;
    bool link;
    int expect;
  } cases[] = {
      {"no list, same name", "root", "", "HOME.REALM", nullptr, 0, false, 0},
      {"no list, an instance", "root", "admin", "HOME.REALM", nullptr, 0, false, 1},
      {"no list, another realm", "root", "", "AWAY.REALM", nullptr, 0, false, 1},
      {"no list, another name", "alice", "", "HOME.REALM", nullptr, 0, false, 1},
      {"listed", "alice", "admin", "AWAY.REALM", "bob@HOME.REALM\nalice.admin@AWAY.REALM\n", 0644, false, 0},
      {"listed without realm", "alice", "", "HOME.REALM", "alice\n", 0644, false, 0},
      {"a list without the name", "root", "", "HOME.REALM", "alice@HOME.REALM\n", 0644, false, 1},
      {"a list others may write", "alice", "", "HOME.REALM", "alice@HOME.REALM\n", 0666, false, 1},
      {"a list behind a link", "alice", "", "HOME.REALM", "alice@HOME.REALM\n", 0644, true, 1},
  };
  for (auto &c : cases)
    EXPECT_EQ(ok(c.name, c.inst, c.realm, c.klogin, c.mode, c.link), c.expect) << c.what;
}

} // namespace
