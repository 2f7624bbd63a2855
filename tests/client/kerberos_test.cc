// kerwin's Kerberos 4 against a scripted server that checks as a server
// would: the ticket-granting ticket from a test KDC's realm, Kerberos
// authentication with the server's proof, and file-system tokens read from
// a stand-in of the module's system call service.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <krb.h>

#include "buffer.h"
#include "harness.h"
#include "packet.h"
#include "radix.h"
#include "ssh.h"
#include "testrealm.h"

using namespace harness;

namespace {

// Runs kerwin through Kerberos ticket passing, token passing and authentication, and judges it by
// its exit status, its error output and the notes a scripted server sends back. The fixture
// prepares a realm, a known host key and a ticket file; a test then gets or forges tickets, starts
// the server in a child process and runs kerwin against its port. The server must be started
// before kerwin, because the port goes into the command line, and finish() then collects the
// notes. The constants are bits of the authentication mask the server announces.
const uint32_t PASSWORD = 1 << 3, KERBEROS = 1 << 6, TGT = 1 << 7, TOKENS = 1 << 21;

// Plays the server's side of ticket passing, token passing and Kerberos
// authentication; the proof it sends is the checksum plus proof_add.
void kerberos_server(Script &s, uint32_t proof_add)
{
  // Answers the user name: a failure here tells the client that it must authenticate, so it starts
  // offering its methods.
  send_type(SSH_SMSG_FAILURE);
  for (;;) {
    int type = packet_read();
    if (type == SSH_CMSG_HAVE_KERBEROS_TGT || type == SSH_CMSG_HAVE_YEX_TOKEN) {
      CREDENTIALS c;
      std::string text = get_string();
      if (!radix_to_creds(text.c_str(), &c)) {
        s.note("bad credentials");
      } else if (type == SSH_CMSG_HAVE_KERBEROS_TGT) {
        s.note(std::string("tgt ") + c.service + "." + c.instance + "@" + c.realm + " for " +
               c.pname);
      } else {
        s.note(std::string("token ") + c.pname + "@" + c.realm + " " + c.service + " kvno " +
               std::to_string(c.kvno) + " ticket " + std::to_string(c.ticket_st.length) +
               " key " + std::to_string(c.session[0]));
      }
      // The second token is refused.
      static int tokens = 0;
      // The counter moves only for token messages, because && stops at the first false operand. It
      // lives in the forked server process, so each server starts from zero: the first token gets
      // success, the second failure, a third success again.
      bool refuse = type == SSH_CMSG_HAVE_YEX_TOKEN && ++tokens == 2;
      send_type(refuse ? SSH_SMSG_FAILURE : SSH_SMSG_SUCCESS);
      continue;
    }
    if (type == SSH_CMSG_AUTH_KERBEROS) {
      std::string a = get_string();
      KTEXT_ST auth;
      auth.length = (int32_t)a.size();
      memcpy(auth.dat, a.data(), a.size());
      AUTH_DAT ad;
      // The "*" accepts whatever instance the ticket names, and the zero address leaves the
      // sender's address unchecked.
      int r = krb_rd_req(&auth, "rcmd", "*", 0, &ad, "");
      // A refused ticket does not end the script; the loop goes on so that the client may try
      // another method.
      if (r != KSUCCESS) {
        s.note(std::string("kerberos refused: ") + krb_get_err_text(r));
        send_type(SSH_SMSG_FAILURE);
        continue;
      }
      s.note(std::string("kerberos ") + ad.pname + "@" + ad.prealm);
      unsigned char proof[5];
      // The checksum travels inside the encrypted authenticator, so only a server that could
      // decrypt it can answer. For a checksum C, proof_add 1 sends C + 1, which kerwin accepts; 2
      // sends C + 2, which it must reject.
      put_u32(proof, ad.checksum + proof_add);
      proof[4] = 0;
      // The private message is bound to the addresses of both ends, so they are read from the
      // connection itself, this side as the sender.
      struct sockaddr_in local, peer;
      socklen_t len = sizeof(local);
      getsockname(packet_get_connection_in(), (struct sockaddr *)&local, &len);
      len = sizeof(peer);
      getpeername(packet_get_connection_in(), (struct sockaddr *)&peer, &len);
      des_key_schedule schedule;
      des_key_sched(&ad.session, schedule);
      unsigned char sealed[5 + KRB_PRIV_OVERHEAD];
      long n = krb_mk_priv(proof, sealed, 5, schedule, &ad.session, &local, &peer);
      packet_start(SSH_SMSG_AUTH_KERBEROS_RESPONSE);
      packet_put_string(sealed, (unsigned int)n);
      packet_send();
      // The proof goes out first, then the success message that ends authentication.
      send_type(SSH_SMSG_SUCCESS);
      serve_command(s, "", 0);
      return;
    }
    s.note("method " + std::to_string(type));
    packet_get_all();
    send_type(SSH_SMSG_FAILURE);
  }
}

// Googletest builds a new fixture for each test, so the realm, the server and the ticket path are
// not shared between tests.
class Kerberos : public testing::Test {
protected:
  krb4test::TestRealm realm;
  ScriptedServer server;
  std::string ticket_file;
  void SetUp() override
  {
    reset_home();
    // Comes after reset_home(), which would wipe it. With the host key already known, kerwin has
    // no unknown host to ask about.
    write_user_file(user().file(".kerwin/known_hosts"),
                    known_hosts_line("127.0.0.1", host_key()));
    realm.add_user("kwuser", "", "kerberos password");
    des_cblock key;
    realm.add_service("rcmd", "localhost", key);
    ASSERT_TRUE(realm.start());
    // The user reads the realm's configuration.
    chmod(realm.file("").c_str(), 0755);
    ticket_file = user().file("tkt");
    // Points the Kerberos library in the test process at the same file that env() names for
    // kerwin, so tickets stored here are the ones kerwin finds.
    setenv("KRBTKFILE", ticket_file.c_str(), 1);
  }
  void get_tickets()
  {
    ASSERT_EQ(krb_get_pw_in_tkt("kwuser", "", realm.realm().c_str(), KRB_TICKET_GRANTING_TICKET,
                                realm.realm().c_str(), TKTLIFEMAXFIXED, "kerberos password"),
              KSUCCESS);
    // The library created the file under the test process's own ids; kerwin runs as the user and
    // needs to own it.
    ASSERT_EQ(chown(ticket_file.c_str(), user().uid, user().gid), 0);
  }
  // Both KRB_CONF and KRB_REALMS must be set, since a string cannot be assigned from null. The
  // three settings here replace entries of the same name in more.
  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {})
  {
    more["KRB_CONF"] = getenv("KRB_CONF");
    more["KRB_REALMS"] = getenv("KRB_REALMS");
    more["KRBTKFILE"] = ticket_file;
    return more;
  }
  Result run(std::vector<std::string> more, std::map<std::string, std::string> extra = {})
  {
    std::vector<std::string> a = {"-v", "-p", std::to_string(server.port())};
    a.insert(a.end(), more.begin(), more.end());
    a.insert(a.end(), {"127.0.0.1", "true"});
    return run_kerwin(a, "", env(extra));
  }
};

TEST_F(Kerberos, TicketPassedThenKerberosAuthentication)
{
  get_tickets();
  ServerSetup setup;
  setup.auth_mask = PASSWORD | KERBEROS | TGT;
  server.start([](Script &s) { kerberos_server(s, 1); }, setup);
  Result r = run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "Kerberos V4 challenge successful.")) << r.err;
  std::string t = server.finish();
  // One unbroken run of lines is expected, which proves the order: the ticket is passed before
  // authentication, with no other method tried in between.
  EXPECT_TRUE(has(t, "user kwuser\ntgt krbtgt.TEST.REALM@TEST.REALM for kwuser\n"
                     "kerberos kwuser@TEST.REALM\nexec true\n"))
      << t;
}

// The script sends success right after its wrong proof, so exit status 255 shows that kerwin does
// not take the server's word for it.
TEST_F(Kerberos, AServerThatCannotProveItself)
{
  get_tickets();
  ServerSetup setup;
  setup.auth_mask = KERBEROS;
  server.start([](Script &s) { kerberos_server(s, 2); }, setup);
  Result r = run({});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(has(r.err, "Kerberos V4 challenge failed!")) << r.err;
}

TEST_F(Kerberos, NoTicketOrNoPassing)
{
  // Ticket passing turned off: Kerberos authentication alone.
  get_tickets();
  ServerSetup setup;
  // The server does offer ticket passing, so the missing "tgt " note can only come from the -k
  // option.
  setup.auth_mask = KERBEROS | TGT;
  server.start([](Script &s) { kerberos_server(s, 1); }, setup);
  Result r = run({"-k"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string t = server.finish();
  EXPECT_FALSE(has(t, "tgt ")) << t;
  EXPECT_TRUE(has(t, "kerberos kwuser@TEST.REALM\n")) << t;

  // An expired ticket-granting ticket is not passed, nor can it get a
  // service ticket.
  unlink(ticket_file.c_str());
  ASSERT_EQ(in_tkt("kwuser", ""), KSUCCESS);
  KTEXT_ST ticket;
  ticket.length = 40;
  memset(ticket.dat, 1, 40);
  des_cblock session = {1, 2, 3, 4, 5, 6, 7, 8};
  // Issued an hour ago with a lifetime of 1, a unit of five minutes in Kerberos 4, the ticket
  // ended 55 minutes ago. Its 40 bytes are mere filler.
  ASSERT_EQ(save_credentials(KRB_TICKET_GRANTING_TICKET, "TEST.REALM", "TEST.REALM", session, 1, 1,
                             &ticket, (int32_t)krb_time() - 3600),
            KSUCCESS);
  ASSERT_EQ(chown(ticket_file.c_str(), user().uid, user().gid), 0);
  // A server takes one connection, so the second half needs its own; run() would use the first
  // one's port, hence the direct call of run_kerwin().
  ScriptedServer again;
  again.start([](Script &s) { kerberos_server(s, 1); }, setup);
  r = run_kerwin({"-v", "-p", std::to_string(again.port()), "127.0.0.1", "true"}, "", env());
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(has(r.err, "Kerberos V4 ticket expired: " + ticket_file)) << r.err;
  EXPECT_TRUE(has(r.err, "Kerberos V4 krb_mk_req failed")) << r.err;
  t = again.finish();
  EXPECT_FALSE(has(t, "tgt ")) << t;
  // This also rules out "kerberos refused: ", so no authentication request reached the server at
  // all.
  EXPECT_FALSE(has(t, "kerberos ")) << t;
}

TEST_F(Kerberos, TokensFromTheModule)
{
  uint32_t now = krb_time();
  FakeToken one, expired, two, broken, three;
  one.cell = "cell.one";
  one.ticket = std::string(100, 'T');
  one.kvno = 3;
  one.tarn_id = 1234;
  one.begin = (int32_t)now;
  one.end = (int32_t)now + 36000;
  one.key[0] = 7;
  expired.error = ENOTCONN;
  // Copying the first token keeps kvno, key and ticket equal, so the expected notes differ only in
  // id and cell.
  two = one;
  two.cell = "cell.two";
  two.tarn_id = 5678;
  broken.error = EIO;
  three = one;
  three.cell = "cell.three";
  FakeModule module;
  std::string socket_path = scratch("syscall137");
  // The order matters: index 1 must be skipped to reach cell.two at index 2, and the error at
  // index 3 must hide cell.three at index 4.
  module.start(socket_path, {one, expired, two, broken, three});

  ServerSetup setup;
  setup.auth_mask = PASSWORD | TOKENS;
  server.start([](Script &s) { kerberos_server(s, 1); }, setup);
  // Batch mode rules out a password prompt, and an accepted token does not log the user in, so the
  // run ends with 255.
  Result r = run({"-o", "BatchMode yes"}, {{"YEX_SYSCALL_SOCKET", socket_path}});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(has(r.err, "YEX token for cell cell.two rejected.")) << r.err;
  // The expired token is passed over, the failing call ends the list.
  EXPECT_EQ(server.finish(), "ident SSH-1.5-" KERWIN_RELEASE "\ncipher idea\nuser kwuser\n"
                             "token YEX ID 1234@cell.one yex kvno 3 ticket 100 key 7\n"
                             "token YEX ID 5678@cell.two yex kvno 3 ticket 100 key 7\n");

  // A token whose clear part is not 24 bytes ends the list too.
  FakeToken odd = one;
  odd.clear_size = 25;
  FakeModule other;
  // The odd token sits between two good ones: cell.one shows that reading began, and the absence
  // of cell.two that it stopped at index 1.
  other.start(socket_path, {one, odd, two});
  ScriptedServer again;
  again.start([](Script &s) { kerberos_server(s, 1); }, setup);
  r = run_kerwin({"-p", std::to_string(again.port()), "-o", "BatchMode yes", "127.0.0.1", "true"},
                 "", env({{"YEX_SYSCALL_SOCKET", socket_path}}));
  std::string t = again.finish();
  EXPECT_TRUE(has(t, "token YEX ID 1234@cell.one")) << t;
  EXPECT_FALSE(has(t, "cell.two")) << t;
}

} // namespace
