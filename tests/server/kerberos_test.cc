// Kerberos 4: passwords checked against the test KDC, the Kerberos method
// with its mutual-authentication reply, passed ticket-granting tickets, and
// the module's process authentication groups and tokens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <krb.h>
#include <kyex.h>
#include <yexcall.h>

#include "buffer.h"
#include "client.h"
#include "harness.h"
#include "packet.h"
#include "radix.h"
#include "testrealm.h"
#include "xmalloc.h"

using namespace kt;

namespace {

// Reads a file of the test machine itself, not of the sandbox, byte for byte in binary mode. A
// file that can't be opened gives an empty string rather than an error.
std::string slurp(const std::string &path)
{
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Joins a sandboxed server to a test realm. SetUp starts the realm and copies its settings into
// the sandbox, but leaves the server to each test, so that settings and key files can be arranged
// first. The helpers play the client: kinit fills the client's ticket file, which kerberos and
// tgt_text then read, so it has to run before either of them.
struct Kerberos : ServerTest {
  krb4test::TestRealm realm;
  void SetUp() override
  {
    ServerTest::SetUp();
    // The realm password differs from alice's local one, "secret", so the password that succeeds
    // shows whether the KDC or the shadow file decided.
    realm.add_user("alice", "", "kpass");
    realm.add_user("bob", "", "bobkpass");
    des_cblock key;
    realm.add_service("rcmd", "kerwind-test", key);
    ASSERT_TRUE(realm.start());
    // The server's host has the realm's settings and service keys.
    sb.write("/etc/krb.conf", slurp(realm.file("krb.conf")));
    sb.write("/etc/krb.realms", slurp(realm.file("krb.realms")));
    // The service key that the server checks tickets with, so the file is kept private to root.
    sb.write("/etc/srvtab", slurp(realm.srvtab()), 0600);
  }
  // A ticket-granting ticket in the client's ticket file.
  void kinit(const std::string &user, const std::string &password)
  {
    // Asks for a lifetime of 96 units of five minutes, which is eight hours. The new ticket file
    // replaces the old one, so a later kinit switches the client to the other principal. A failed
    // assertion leaves this helper but not the test that called it.
    ASSERT_EQ(krb_get_pw_in_tkt(user.c_str(), "", realm.realm().c_str(), "krbtgt",
                                realm.realm().c_str(), 96, password.c_str()),
              KSUCCESS);
  }
  std::string ticket_file(pid_t connection)
  {
    // The name joins alice's uid and the pid of the process serving the connection: pid 713 gives
    // /tmp/tkt2001_713. It is a path inside the namespace and needs sb.path() before this process
    // can use it directly.
    return "/tmp/tkt2001_" + std::to_string(connection);
  }
  // The Kerberos method with the client's tickets; checks the server's
  // reply and returns the final answer.
  int kerberos(Client &c, uint32_t checksum, bool corrupt = false)
  {
    KTEXT_ST auth;
    // Takes the service ticket by way of the client's ticket-granting ticket and leaves it in the
    // ticket file, where krb_get_cred finds its session key further down.
    EXPECT_EQ(krb_mk_req(&auth, "rcmd", "kerwind-test", realm.realm().c_str(), (int32_t)checksum),
              KSUCCESS);
    // One flipped bit in the middle keeps the length right, so the message still parses as a
    // packet and the refusal has to come from the ticket check.
    if (corrupt)
      auth.dat[auth.length / 2] ^= 1;
    packet_start(SSH_CMSG_AUTH_KERBEROS);
    packet_put_string(auth.dat, (unsigned int)auth.length);
    packet_send();
    int type = c.read_packet();
    // A refusal comes without the sealed reply. The rest of the packet is consumed and its type is
    // returned as the final answer.
    if (type != SSH_SMSG_AUTH_KERBEROS_RESPONSE) {
      packet_get_all();
      return type;
    }
    unsigned int len;
    unsigned char *sealed = (unsigned char *)packet_get_string(&len);
    CREDENTIALS cred;
    EXPECT_EQ(krb_get_cred("rcmd", "kerwind-test", realm.realm().c_str(), &cred), KSUCCESS);
    des_key_schedule schedule;
    des_key_sched(&cred.session, schedule);
    struct sockaddr_in sender, receiver;
    // The reply is bound to its direction and addresses, so the server's port has to be the
    // sender's and the client's local port the receiver's. Both ends are on loopback.
    memset(&sender, 0, sizeof(sender));
    sender.sin_family = AF_INET;
    sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    receiver = sender;
    sender.sin_port = htons((uint16_t)server.port());
    receiver.sin_port = htons((uint16_t)c.local_port());
    MSG_DAT msg;
    EXPECT_EQ(krb_rd_priv(sealed, len, schedule, &cred.session, &sender, &receiver, &msg), 0);
    EXPECT_EQ(msg.app_length, 5u);
    // The expectation above does not stop the function, so the length is tested again before five
    // bytes are read.
    if (msg.app_length == 5) {
      // The server proves that it could open the ticket by returning the checksum plus one: 4242
      // comes back as 4243, followed by a zero byte.
      EXPECT_EQ(get_u32(msg.app_data), checksum + 1);
      EXPECT_EQ(msg.app_data[4], 0);
    }
    // The message data points into this buffer, so it can be released only after the checks.
    xfree(sealed);
    return c.read_reply();
  }
  // The client's ticket-granting ticket in the credential text.
  std::string tgt_text(void (*change)(CREDENTIALS *) = nullptr)
  {
    CREDENTIALS creds;
    EXPECT_EQ(krb_get_cred("krbtgt", realm.realm().c_str(), realm.realm().c_str(), &creds),
              KSUCCESS);
    // The edit is made on a copy in memory. The ticket file stays as it was, and the next call
    // starts from the genuine ticket again.
    if (change)
      change(&creds);
    char text[CREDS_TEXT_MAX];
    EXPECT_GT(creds_to_radix(&creds, text), 0);
    return text;
  }
  int pass(Client &c, int type, const std::string &text)
  {
    // Tickets and tokens travel alike, as one counted string, so the message type alone tells them
    // apart.
    return c.request(type, [&] { packet_put_string(text.data(), (unsigned int)text.size()); });
  }
};

} // namespace

TEST_F(Kerberos, PasswordsAreCheckedByTheKdc)
{
  start();
  {
    size_t before = sb.log_mark();
    // Held by pointer so that the connection can be closed in mid-test, before the ticket file's
    // removal is checked.
    auto c = std::make_unique<Client>(server.port());
    ASSERT_EQ(c->login("alice"), SSH_SMSG_FAILURE);
    pid_t connection = sb.connection_pid(before);
    // The right local password is refused here, because without KerberosOrLocalPasswd the KDC's
    // answer stands.
    EXPECT_EQ(c->password("secret"), SSH_SMSG_FAILURE);
    EXPECT_GE(sb.wait_log("Kerberos V4 password authentication for alice failed: "), 0);
    EXPECT_EQ(c->password("kpass"), SSH_SMSG_SUCCESS);
    // The session has the ticket file, the user's alone.
    struct stat st;
    // lstat does not follow links, so a link to some regular file would fail the S_ISREG check.
    ASSERT_TRUE(sb.lstat(ticket_file(connection), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 2001u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    SessionResult r = c->run("echo $KRBTKFILE; test -s $KRBTKFILE && echo full");
    EXPECT_EQ(r.out, ticket_file(connection) + "\nfull\n");
    c.reset();
    // The file is removed while the connection's process winds up, so looking before it has ended
    // would be a race.
    ASSERT_TRUE(sb.wait_gone(connection));
    EXPECT_FALSE(sb.exists(ticket_file(connection)));
  }
  {
    // Root's password is never sent to the KDC.
    auto c = std::make_unique<Client>(server.port());
    ASSERT_EQ(c->login("root"), SSH_SMSG_FAILURE);
    EXPECT_EQ(c->password("rootpw"), SSH_SMSG_SUCCESS);
    EXPECT_GE(sb.wait_log("Unable to authenticate to Kerberos."), 0);
  }
}

TEST_F(Kerberos, FallbackUnverifiableTicketsAndCleanup)
{
  {
    Kerwind s(sb);
    // The KDC refuses "secret", so this success can come only from the fallback to the shadow
    // file.
    ASSERT_TRUE(s.start("KerberosOrLocalPasswd yes\nKerberosTicketCleanup no"));
    Client c(s.port());
    ASSERT_EQ(c.login("alice"), SSH_SMSG_FAILURE);
    EXPECT_EQ(c.password("secret"), SSH_SMSG_SUCCESS);
    c.run("true");
  }
  {
    Kerwind s(sb);
    ASSERT_TRUE(s.start("KerberosTicketCleanup no"));
    // Declared outside the block because the client has to be destroyed, and the connection closed
    // with it, before the process can be waited for.
    pid_t connection;
    {
      size_t before = sb.log_mark();
      Client c(s.port());
      ASSERT_EQ(c.login("alice"), SSH_SMSG_FAILURE);
      connection = sb.connection_pid(before);
      EXPECT_EQ(c.password("kpass"), SSH_SMSG_SUCCESS);
      c.run("true");
    }
    ASSERT_TRUE(sb.wait_gone(connection));
    EXPECT_TRUE(sb.exists(ticket_file(connection)));
  }
  // Without the host's own key the ticket cannot be told from a forgery.
  sb.write("/etc/srvtab", "", 0600);
  Kerwind s(sb);
  ASSERT_TRUE(s.start());
  size_t before = sb.log_mark();
  Client c(s.port());
  ASSERT_EQ(c.login("alice"), SSH_SMSG_FAILURE);
  pid_t connection = sb.connection_pid(before);
  EXPECT_EQ(c.password("kpass"), SSH_SMSG_FAILURE);
  EXPECT_GE(sb.wait_log("Kerberos V4 TGT for alice unverifiable, no srvtab? krb_rd_req: "), 0);
  // The correct password had already earned a ticket, so the refusal also has to take back the
  // file it was stored in.
  EXPECT_FALSE(sb.exists(ticket_file(connection)));
}

TEST_F(Kerberos, TheKerberosMethod)
{
  start();
  kinit("alice", "kpass");
  {
    Client c(server.port());
    ASSERT_EQ(c.login("alice"), SSH_SMSG_FAILURE);
    EXPECT_EQ(kerberos(c, 4242, true), SSH_SMSG_FAILURE);
    EXPECT_TRUE(client_log_has("Remote: Kerberos V4 krb_rd_req: "));
    packet_start(SSH_CMSG_AUTH_KERBEROS);
    // An oversized ticket of 1251 bytes has to be refused without ending the connection: the
    // genuine attempt that follows uses the same one.
    std::string big(1251, 'k');
    packet_put_string(big.data(), (unsigned int)big.size());
    packet_send();
    EXPECT_EQ(c.read_reply(), SSH_SMSG_FAILURE);
    EXPECT_EQ(kerberos(c, 4242), SSH_SMSG_SUCCESS);
    EXPECT_EQ(c.run("echo in").out, "in\n");
  }
  EXPECT_GE(sb.wait_log("Kerberos authentication accepted alice@TEST.REALM for account alice "
                        "from localhost"),
            0);
  EXPECT_GE(sb.wait_log("Kerberos authentication failed for account alice from localhost"), 0);

  // Another principal needs the account's .klogin.
  kinit("bob", "bobkpass");
  {
    Client c(server.port());
    ASSERT_EQ(c.login("alice"), SSH_SMSG_FAILURE);
    EXPECT_EQ(kerberos(c, 7), SSH_SMSG_FAILURE);
    EXPECT_TRUE(client_log_has("Remote: Kerberos V4 .klogin authorization failed!"));
    EXPECT_GE(sb.wait_log("Kerberos V4 .klogin authorization failed for bob@TEST.REALM to "
                          "account alice"),
              0);
  }
  // The same principal and account as in the refused attempt; this file is the sole difference.
  sb.write("/home/alice/.klogin", "bob@TEST.REALM\n", 0600, 2001, 2001);
  {
    Client c(server.port());
    ASSERT_EQ(c.login("alice"), SSH_SMSG_FAILURE);
    EXPECT_EQ(kerberos(c, 8), SSH_SMSG_SUCCESS);
  }
  // A second server in the same sandbox, on its own port. Bob's tickets and the .klogin that just
  // let him in are still there, so the refusal comes from the setting.
  Kerwind off(sb);
  ASSERT_TRUE(off.start("KerberosAuthentication no"));
  Client c(off.port());
  ASSERT_EQ(c.login("alice"), SSH_SMSG_FAILURE);
  EXPECT_EQ(kerberos(c, 9), SSH_SMSG_FAILURE);
  EXPECT_GE(sb.wait_log("Kerberos authentication disabled."), 0);
}

TEST_F(Kerberos, PassedTicketGrantingTickets)
{
  // The RSA login used below makes no tickets of its own, so the ticket file seen in the session
  // has to be the passed one.
  authorized_keys(key_line(0));
  start();
  kinit("alice", "kpass");
  {
    size_t before = sb.log_mark();
    Client c(server.port());
    ASSERT_EQ(c.login("alice"), SSH_SMSG_FAILURE);
    pid_t connection = sb.connection_pid(before);
    EXPECT_EQ(pass(c, SSH_CMSG_HAVE_KERBEROS_TGT, "not a credential"), SSH_SMSG_FAILURE);
    EXPECT_TRUE(client_log_has("Remote: Protocol error decoding Kerberos V4 tgt"));
    // This text decodes properly but names a service other than the ticket-granting one, so it
    // reaches the later check and gets a different message from the garbage above.
    EXPECT_EQ(pass(c, SSH_CMSG_HAVE_KERBEROS_TGT,
                   tgt_text([](CREDENTIALS *cr) { strcpy(cr->service, "host"); })),
              SSH_SMSG_FAILURE);
    EXPECT_TRUE(
        client_log_has("Remote: Kerberos V4 tgt (alice@TEST.REALM) rejected for uid 2001"));
    EXPECT_EQ(pass(c, SSH_CMSG_HAVE_KERBEROS_TGT, tgt_text()), SSH_SMSG_SUCCESS);
    struct stat st;
    ASSERT_TRUE(sb.lstat(ticket_file(connection), &st));
    EXPECT_EQ(st.st_uid, 2001u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A second one goes to the same file; an empty service name means
    // the ticket-granting service.
    EXPECT_EQ(pass(c, SSH_CMSG_HAVE_KERBEROS_TGT,
                   tgt_text([](CREDENTIALS *cr) { cr->service[0] = 0; })),
              SSH_SMSG_SUCCESS);
    // Accepting a ticket logs nobody in; the user still has to authenticate.
    EXPECT_EQ(c.rsa(user_key(0)), SSH_SMSG_SUCCESS);
    // With single spaces between the first columns, fields 1 and 3 of the numeric listing are the
    // mode and the owner's uid.
    SessionResult r = c.run("echo $KRBTKFILE; ls -ln $KRBTKFILE | cut -d' ' -f1,3");
    EXPECT_EQ(r.out, ticket_file(connection) + "\n-rw------- 2001\n") << r.err;
  }
  {
    // A link in the ticket file's place is never followed.
    size_t before = sb.log_mark();
    Client c(server.port());
    ASSERT_EQ(c.login("alice"), SSH_SMSG_FAILURE);
    pid_t connection = sb.connection_pid(before);
    // The link can be placed only now, since the file's name holds the connection's pid, and it
    // has to be there before the ticket is passed.
    ASSERT_EQ(symlink("/etc/shadow", sb.path(ticket_file(connection)).c_str()), 0);
    std::string shadow = sb.read("/etc/shadow");
    EXPECT_EQ(pass(c, SSH_CMSG_HAVE_KERBEROS_TGT, tgt_text()), SSH_SMSG_FAILURE);
    EXPECT_GE(sb.wait_log("WARNING: bad ticket file " + ticket_file(connection)), 0);
    struct stat st;
    ASSERT_TRUE(sb.lstat("/etc/shadow", &st));
    // Owner and content are both checked, because following the link could have given the shadow
    // file to alice as well as overwritten it.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(sb.read("/etc/shadow"), shadow);
  }
  Kerwind off(sb);
  ASSERT_TRUE(off.start("KerberosTgtPassing no"));
  Client c(off.port());
  ASSERT_EQ(c.login("alice"), SSH_SMSG_FAILURE);
  EXPECT_EQ(pass(c, SSH_CMSG_HAVE_KERBEROS_TGT, tgt_text()), SSH_SMSG_FAILURE);
  EXPECT_GE(sb.wait_log("Kerberos tgt passing disabled."), 0);
}

namespace {

// Builds a token by hand, without the KDC. The cell goes into the realm field, and pname decides
// which user id the token is for.
std::string token_text(const std::string &pname, int32_t issued, int life,
                       const std::string &cell = "test.cell")
{
  CREDENTIALS creds;
  memset(&creds, 0, sizeof(creds));
  strcpy(creds.service, "yex");
  snprintf(creds.realm, sizeof(creds.realm), "%s", cell.c_str());
  snprintf(creds.pname, sizeof(creds.pname), "%s", pname.c_str());
  memcpy(creds.session, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  creds.lifetime = life;
  creds.kvno = 3;
  creds.issue_date = issued;
  // Forty bytes of 0x5a, a pattern that the last test looks for again in the probe's listing.
  creds.ticket_st.length = 40;
  memset(creds.ticket_st.dat, 0x5a, 40);
  char text[CREDS_TEXT_MAX];
  EXPECT_GT(creds_to_radix(&creds, text), 0);
  return text;
}

// The two groups of a PAG among a session's groups ("id -G").
std::set<long> pag_groups(const std::string &line)
{
  // The range is inclusive, 16128 to 65279, so alice's own group 2001 is left out. Equal numbers
  // merge in the set, and a size of two therefore means two different groups.
  std::set<long> out;
  std::istringstream in(line);
  long g;
  while (in >> g)
    if (g >= 0x3f00 && g <= 0xfeff)
      out.insert(g);
  return out;
}

// One line of the token probe's list.
struct SeenToken {
  std::string cell;
  // The defaults stand for a token not yet read; -1 cannot be mistaken for the superuser's id 0.
  long tarn = -1, begin = 0, end = 0;
  unsigned length = 0;
  std::string ticket_hex;
};
std::vector<SeenToken> seen_tokens(const std::string &listing)
{
  std::vector<SeenToken> out;
  std::istringstream in(listing);
  SeenToken t;
  // A token is six fields separated by blanks. The word "none", the end of the text or an
  // incomplete record ends the loop, and an incomplete record is not added.
  while (in >> t.cell && t.cell != "none" &&
         in >> t.tarn >> t.begin >> t.end >> t.length >> t.ticket_hex)
    out.push_back(t);
  return out;
}

} // namespace

TEST_F(Kerberos, SessionPagsAndPassedTokens)
{
  authorized_keys(key_line(0));
  start();
  {
    // Without the module there is nothing to pass tokens to.
    Client c(server.port());
    ASSERT_EQ(c.login("alice"), SSH_SMSG_FAILURE);
    EXPECT_EQ(pass(c, SSH_CMSG_HAVE_YEX_TOKEN, token_text("alice", (int32_t)krb_time(), 96)),
              SSH_SMSG_FAILURE);
    EXPECT_GE(sb.wait_log("YEX token passing disabled."), 0);
  }
  if (std::string(YEX_HOST_PROGRAM).empty())
    GTEST_SKIP() << "no module host in this build";
  sb.mkdir("/run/yex", 0755);
  // The destructor stops the module host however the test ends, including the early return of a
  // failed assertion. A start that gave no valid pid is left alone.
  struct Host {
    pid_t pid;
    ~Host()
    {
      if (pid > 0)
        yexcall_stop_host(pid);
    }
  } host{yexcall_start_host(YEX_HOST_PROGRAM, YEX_HOST_MODULE,
                            sb.path("/run/yex/syscall137").c_str())};
  ASSERT_GT(host.pid, 0);

  // Each connection gets a PAG of its own, which the session keeps.
  std::set<long> first, second;
  // Two connections, one after the other, each filling one of the sets. Comparing them afterwards
  // shows that the groups were not reused.
  for (auto *pag : {&first, &second}) {
    Client c(server.port());
    ASSERT_EQ(c.login("alice"), SSH_SMSG_FAILURE);
    ASSERT_EQ(c.password("kpass"), SSH_SMSG_SUCCESS);
    *pag = pag_groups(c.run("id -G").out);
    EXPECT_EQ(pag->size(), 2u);
  }
  EXPECT_NE(first, second);

  {
    Client c(server.port());
    ASSERT_EQ(c.login("alice"), SSH_SMSG_FAILURE);
    // An expired token is refused.
    EXPECT_EQ(pass(c, SSH_CMSG_HAVE_YEX_TOKEN,
                   token_text("alice", (int32_t)krb_time() - 3 * 86400, 12)),
              SSH_SMSG_FAILURE);
    EXPECT_GE(sb.wait_log("YEX token (alice@test.cell) has expired."), 0);
    EXPECT_EQ(pass(c, SSH_CMSG_HAVE_YEX_TOKEN, "garbage"), SSH_SMSG_FAILURE);
    EXPECT_TRUE(client_log_has("Remote: Protocol error decoding YEX token"));
    // The module knows no cell of that name.
    EXPECT_EQ(pass(c, SSH_CMSG_HAVE_YEX_TOKEN,
                   token_text("alice", (int32_t)krb_time(), 96, "test.realm")),
              SSH_SMSG_FAILURE);
    EXPECT_GE(sb.wait_log("YEX token (alice@test.realm) rejected for uid 2001"), 0);
    EXPECT_EQ(c.rsa(user_key(0)), SSH_SMSG_SUCCESS);
    // After three refusals the session's list has to be empty, so a refused token leaves nothing
    // behind in the module.
    EXPECT_EQ(c.run(KERWIND_TOKEN_PROBE_PATH).out, "none\n");
  }

  // A passed token is the session's, for the user id its principal names
  // (the account's otherwise), with a lifetime whose parity marks the
  // superuser's; the sessions of other connections never see it.
  struct Case {
    const char *pname;
    // "YEX ID 12x" is not a whole number after the prefix, so it counts as an ordinary name and
    // falls back to alice's uid, 2001, rather than being read as 12.
    long tarn;
  } cases[] = {{"YEX ID 1234", 1234}, {"alice", 2001}, {"YEX ID 0", 0}, {"YEX ID 12x", 2001}};
  // A new connection for each case gives it a fresh group pair, which is why exactly one token is
  // expected in the list.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.pname);
    Client c(server.port());
    ASSERT_EQ(c.login("alice"), SSH_SMSG_FAILURE);
    int32_t issued = (int32_t)krb_time();
    size_t mark = sb.log_mark();
    ASSERT_EQ(pass(c, SSH_CMSG_HAVE_YEX_TOKEN, token_text(k.pname, issued, 96)),
              SSH_SMSG_SUCCESS);
    EXPECT_GE(sb.wait_log(std::string("YEX token accepted (yex@test.cell, ") + k.pname +
                              "@test.cell)",
                          mark),
              0);
    EXPECT_EQ(c.rsa(user_key(0)), SSH_SMSG_SUCCESS);
    SessionResult r = c.run(KERWIND_TOKEN_PROBE_PATH);
    std::vector<SeenToken> seen = seen_tokens(r.out);
    ASSERT_EQ(seen.size(), 1u) << r.out << r.err;
    EXPECT_EQ(seen[0].cell, "test.cell");
    EXPECT_EQ(seen[0].tarn, k.tarn);
    EXPECT_EQ(seen[0].begin, issued);
    // 96 units of five minutes are 28800 seconds, an even number. An ordinary user's token needs
    // an odd lifetime and may not outlast the ticket, so it has to end at least a second early, at
    // 28799 for instance; the superuser's can keep 28800.
    EXPECT_LE(seen[0].end, (long)krb_life_to_time((uint32_t)issued, 96));
    EXPECT_GT(seen[0].end, issued + 7 * 3600);
    EXPECT_EQ((seen[0].end - seen[0].begin) % 2, k.tarn == 0 ? 0 : 1);
    // The ticket as it was passed, padded as the module gives it back.
    EXPECT_EQ(seen[0].length, 56u);
    std::string hex;
    for (int i = 0; i < 40; i++)
      hex += "5a";
    // The 40 bytes passed make 80 hex digits and the 16 bytes of zero padding make 32 more, which
    // together are the 56 bytes of the length above.
    EXPECT_EQ(seen[0].ticket_hex, hex + std::string(32, '0'));
  }
}
