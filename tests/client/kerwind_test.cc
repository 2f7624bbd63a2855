// kerwin against kerwind: data through each cipher with and without
// compression, the known-hosts check, the authentication methods, ticket
// passing, and the exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <krb.h>
#include <kyex.h>
#include <yexcall.h>

#include "authfd.h"
#include "client.h"
#include "packet.h"
#include "radix.h"
#include "harness.h"
#include "test_agent.h"
#include "testrealm.h"
#include "world.h"

using world::Kerwin;

namespace {

using harness::has;

TEST_F(Kerwin, EachCipherWithAndWithoutCompression)
{
  identity(".kerwin/identity", 0, "", "plain");
  start();
  for (const char *cipher : {"idea", "3des", "blowfish"})
    for (bool compress : {false, true}) {
      std::vector<std::string> a = {"-c", cipher};
      if (compress)
        a.push_back("-C");
      a.insert(a.end(), {"127.0.0.1", "cat"});
      size_t got;
      bool same;
      harness::Result r = harness::run_kerwin_stream(args(a), 10 << 20, &got, &same);
      EXPECT_EQ(r.status, 0) << cipher << " " << compress << "\n" << r.err;
      EXPECT_TRUE(same) << cipher << " " << compress << ": " << got << " bytes back";
    }
  // A command's output and exit status come back as they are.
  harness::Result r = run({"127.0.0.1", "head -c 10485760 /dev/zero | tr '\\0' x; echo err >&2; "
                                        "exit 42"});
  EXPECT_EQ(r.status, 42) << r.err;
  EXPECT_EQ(r.out, std::string(10 << 20, 'x'));
  EXPECT_EQ(r.err, "err\n");
}

TEST_F(Kerwin, KnownHostPassesSilently)
{
  identity(".kerwin/identity", 0, "", "plain");
  start();
  harness::Result r = run({"127.0.0.1", "echo in"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "in\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Kerwin, NewHostAskedAbout)
{
  identity(".kerwin/identity", 0, "", "plain");
  start();
  sb.remove(home + "/.kerwin/known_hosts");
  {
    testsupport::Pty pty;
    ASSERT_TRUE(harness::start_kerwin_on_pty(pty, args({"127.0.0.1", "echo in"})));
    ASSERT_TRUE(pty.ExpectErr("Are you sure you want to continue connecting (yes/no)? "));
    pty.Send("no\n");
    EXPECT_EQ(pty.Wait(), 1);
    EXPECT_FALSE(sb.exists(home + "/.kerwin/known_hosts"));
  }
  testsupport::Pty pty;
  ASSERT_TRUE(harness::start_kerwin_on_pty(pty, args({"127.0.0.1", "echo in"})));
  ASSERT_TRUE(pty.ExpectErr("Are you sure you want to continue connecting (yes/no)? "));
  pty.Send("maybe\n");
  ASSERT_TRUE(pty.ExpectErr("(yes/no)? "));
  pty.Send("   yes  \n");
  EXPECT_EQ(pty.Wait(), 0);
  EXPECT_TRUE(has(pty.Err(), "Host '127.0.0.1' added to the list of known hosts."));
  EXPECT_EQ(read_user_file(".kerwin/known_hosts"), known_line(kt::host_key()));

  // Where no one can be asked: refused.
  sb.remove(home + "/.kerwin/known_hosts");
  harness::Result r = run({"-o", "BatchMode yes", "127.0.0.1", "echo in"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(has(r.err, "cannot confirm operation when running in batch mode")) << r.err;
  r = run({"-o", "StrictHostKeyChecking yes", "127.0.0.1", "echo in"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(has(r.err, "No host key is known for 127.0.0.1 and you have requested strict "
                         "checking."))
      << r.err;
  // Without strict checking the key is learned.
  r = run({"-o", "StrictHostKeyChecking no", "127.0.0.1", "echo in"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_user_file(".kerwin/known_hosts"), known_line(kt::host_key()));
}

TEST_F(Kerwin, ChangedHostKey)
{
  identity(".kerwin/identity", 0, "", "plain");
  start();
  std::string other = known_line(kt::user_key(2));
  user_file(".kerwin/known_hosts", other);
  harness::Result r = run({"-o", "StrictHostKeyChecking yes", "127.0.0.1", "echo in"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(has(r.err, "@       WARNING: HOST IDENTIFICATION HAS CHANGED!         @")) << r.err;
  EXPECT_TRUE(has(r.err, "Host key for 127.0.0.1 has changed and you have requested strict "
                         "checking."));
  EXPECT_EQ(r.out, "");

  // Not strict: the session goes on, with nothing a false server could
  // misuse (the key still lets the user in).
  r = run({"-o", "StrictHostKeyChecking no", "-R", "7777:127.0.0.1:7", "127.0.0.1", "echo in"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "in\n");
  for (const char *what : {"Agent forwarding", "X11 forwarding", "Remote port forwarding",
                           "Password authentication", "Kerberos ticket passing"})
    EXPECT_TRUE(has(r.err, std::string(what) +
                               " is disabled to avoid attacks by corrupted servers."))
        << what;
  EXPECT_EQ(read_user_file(".kerwin/known_hosts"), other);
}

TEST_F(Kerwin, PasswordsTypedAtThePrompt)
{
  start();
  testsupport::Pty pty;
  ASSERT_TRUE(harness::start_kerwin_on_pty(
      pty, args({"-o", "NumberOfPasswordPrompts 2", "127.0.0.1", "echo in; exit 3"})));
  ASSERT_TRUE(pty.ExpectErr("kwuser@127.0.0.1's password: "));
  pty.Send("wrong password\n");
  ASSERT_TRUE(pty.ExpectErr("kwuser@127.0.0.1's password: "));
  pty.Send("user password\n");
  EXPECT_EQ(pty.Wait(), 3);
  EXPECT_TRUE(has(pty.Out(), "in"));

  // Out of tries.
  testsupport::Pty again;
  ASSERT_TRUE(harness::start_kerwin_on_pty(again, args({"127.0.0.1", "echo in"})));
  ASSERT_TRUE(again.ExpectErr("password: "));
  again.Send("wrong password\n");
  EXPECT_EQ(again.Wait(), 255);
  EXPECT_TRUE(has(again.Err(), "Permission denied."));
  EXPECT_FALSE(has(again.Out(), "in"));
}

TEST_F(Kerwin, KeyFileWithItsPassphrase)
{
  identity(".kerwin/identity", 1, "a long passphrase", "protected key");
  start();
  {
    testsupport::Pty pty;
    ASSERT_TRUE(harness::start_kerwin_on_pty(pty, args({"127.0.0.1", "echo in"})));
    ASSERT_TRUE(pty.ExpectErr("Enter passphrase for RSA key 'protected key': "));
    pty.Send("a long passphrase\n");
    EXPECT_EQ(pty.Wait(), 0);
    EXPECT_TRUE(has(pty.Out(), "in"));
    EXPECT_FALSE(has(pty.Err(), "password"));
  }
  // A wrong passphrase: the key fails, the password still lets the user in.
  testsupport::Pty pty;
  ASSERT_TRUE(harness::start_kerwin_on_pty(pty, args({"127.0.0.1", "echo in"})));
  ASSERT_TRUE(pty.ExpectErr("Enter passphrase for RSA key 'protected key': "));
  pty.Send("a wrong passphrase\n");
  ASSERT_TRUE(pty.ExpectErr("Bad passphrase."));
  ASSERT_TRUE(pty.ExpectErr("kwuser@127.0.0.1's password: "));
  pty.Send("user password\n");
  EXPECT_EQ(pty.Wait(), 0);
  EXPECT_TRUE(has(pty.Out(), "in"));
}

TEST_F(Kerwin, IdentityFilesFromTheCommandLine)
{
  identity("keys/mine", 2, "", "named key");
  start();
  harness::Result r = run({"-i", home + "/keys/missing", "-i", home + "/keys/mine", "127.0.0.1",
                           "echo in"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "in\n");
  EXPECT_TRUE(has(r.err, "Warning: Identity file " + home + "/keys/missing does not exist."));
}

// An agent of the user's in the sandbox, holding user key 1.
struct Agent {
  pid_t pid = -1;
  std::string path = "/tmp/kwuser-agent/socket";
  bool start(kt::Sandbox &sb, uid_t uid)
  {
    sb.mkdir("/tmp/kwuser-agent", 0700, uid, uid);
    pid = test_agent_start(sb.path(path), TEST_AGENT_NORMAL);
    if (pid <= 0)
      return false;
    setenv(KERWIN_AUTHSOCKET_ENV_NAME, sb.path(path).c_str(), 1);
    AuthenticationConnection *auth = kerwin_get_authentication_connection();
    unsetenv(KERWIN_AUTHSOCKET_ENV_NAME);
    if (auth == nullptr)
      return false;
    bool added = kerwin_add_identity(auth, &kt::user_key(1), "agent key") == 1;
    kerwin_close_authentication_connection(auth);
    return added && chown(sb.path(path).c_str(), uid, uid) == 0;
  }
  ~Agent() { test_agent_stop(pid); }
};

TEST_F(Kerwin, KeysThroughTheAgentAndAgentForwarding)
{
  // The agent's key lets the user in; its file is elsewhere.
  identity("unused", 1, "", "agent key");
  Agent agent;
  ASSERT_TRUE(agent.start(sb, uid));
  start();

  harness::Result r = run({"-v", "127.0.0.1", KERWIND_AGENT_PROBE_PATH}, "",
                          {{KERWIN_AUTHSOCKET_ENV_NAME, agent.path}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "Trying RSA authentication via agent with 'agent key'")) << r.err;
  EXPECT_TRUE(has(r.err, "Requesting authentication agent forwarding.")) << r.err;
  // The session's programs reach the agent through the forwarding.
  EXPECT_TRUE(has(r.out, "768 agent key\n")) << r.out;

  // -a: no forwarding.
  r = run({"-a", "127.0.0.1", KERWIND_AGENT_PROBE_PATH}, "",
          {{KERWIN_AUTHSOCKET_ENV_NAME, agent.path}});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_FALSE(has(r.out, "agent key")) << r.out;
}

std::string slurp(const std::string &path)
{
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The test realm with kwuser and the server's service key, copied into
// the sandbox; the user's ticket-granting ticket in ~/tkt (for kerwin's
// KRBTKFILE), also given in tgt when asked.
void kerberos_world(kt::Sandbox &sb, krb4test::TestRealm &realm, const std::string &home,
                    uid_t uid, CREDENTIALS *tgt = nullptr)
{
  realm.add_user("kwuser", "", "kerberos password");
  des_cblock key;
  realm.add_service("rcmd", "localhost", key);
  // The host's own service, with which the server checks passwords.
  realm.add_service("rcmd", "kerwind-test", key);
  ASSERT_TRUE(realm.start());
  sb.write("/etc/krb.conf", slurp(realm.file("krb.conf")));
  sb.write("/etc/krb.realms", slurp(realm.file("krb.realms")));
  sb.write("/etc/srvtab", slurp(realm.srvtab()), 0600);
  std::string tickets = sb.path(home + "/tkt");
  setenv("KRBTKFILE", tickets.c_str(), 1);
  ASSERT_EQ(krb_get_pw_in_tkt("kwuser", "", realm.realm().c_str(), KRB_TICKET_GRANTING_TICKET,
                              realm.realm().c_str(), 96, "kerberos password"),
            KSUCCESS);
  if (tgt) {
    ASSERT_EQ(krb_get_cred(KRB_TICKET_GRANTING_TICKET, realm.realm().c_str(),
                           realm.realm().c_str(), tgt),
              KSUCCESS);
  }
  ASSERT_EQ(chown(tickets.c_str(), uid, uid), 0);
}

TEST_F(Kerwin, KerberosWithAPassedTicket)
{
  krb4test::TestRealm realm;
  ASSERT_NO_FATAL_FAILURE(kerberos_world(sb, realm, home, uid));
  start();

  harness::Result r = run({"-v", "127.0.0.1", "test -s \"$KRBTKFILE\" && echo ticket here"}, "",
                          {{"KRBTKFILE", home + "/tkt"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "Kerberos V4 challenge successful.")) << r.err;
  EXPECT_FALSE(has(r.err, "password")) << r.err;
  // The passed ticket is the session's.
  EXPECT_EQ(r.out, "ticket here\n");
}

// A module host for the sandbox, at its /run/yex/syscall137.
struct ModuleHost {
  pid_t pid = -1;
  ~ModuleHost()
  {
    if (pid > 0)
      yexcall_stop_host(pid);
  }
};

TEST_F(Kerwin, ATokenFromTheModuleReachesTheSession)
{
  if (std::string(YEX_HOST_PROGRAM).empty())
    GTEST_SKIP() << "no module host in this build";
  identity(".kerwin/identity", 0, "", "plain");
  sb.mkdir("/run/yex", 0755);
  ModuleHost host;
  host.pid = yexcall_start_host(YEX_HOST_PROGRAM, YEX_HOST_MODULE,
                                sb.path("/run/yex/syscall137").c_str());
  ASSERT_GT(host.pid, 0);
  start();

  // kerwin runs in a PAG of its own that holds a token of the module's
  // cell, set with the token part.
  int32_t issued = (int32_t)krb_time();
  before_kerwin = [issued] {
    CREDENTIALS c;
    memset(&c, 0, sizeof(c));
    strcpy(c.service, "yex");
    strcpy(c.realm, "test.cell");
    memcpy(c.session, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
    c.kvno = 5;
    c.issue_date = issued;
    c.lifetime = 96;
    c.ticket_st.length = 60;
    memset(c.ticket_st.dat, 0xc3, 60);
    if (k_setpag() != 0 || kyex_settoken("test.cell", 5678, &c) != 0)
      _exit(125);
  };
  // The session's tokens, as the probe lists them: "cell TarnId begin end
  // length ticket", or "none".
  harness::Result r = run({"127.0.0.1", KERWIND_TOKEN_PROBE_PATH});
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  std::string cell, ticket;
  long tarn = 0, begin = 0, end = 0;
  unsigned length = 0;
  ASSERT_TRUE(in >> cell >> tarn >> begin >> end >> length >> ticket) << r.out << r.err;
  EXPECT_EQ(cell, "test.cell");
  EXPECT_EQ(tarn, 5678);
  EXPECT_EQ(begin, issued);
  EXPECT_LE(end, (long)krb_life_to_time((uint32_t)issued, 96));
  EXPECT_GT(end, issued + 7 * 3600);
  EXPECT_EQ(length, 60u);
  std::string hex;
  for (int i = 0; i < 60; i++)
    hex += "c3";
  EXPECT_EQ(ticket, hex);
  std::string rest;
  EXPECT_FALSE(in >> rest) << r.out; // one token, no more
  EXPECT_GE(sb.wait_log("YEX token accepted (yex@test.cell, YEX ID 5678@test.cell)"), 0);

  // While a session holding the token goes on, a session started from
  // outside that PAG sees none; the first still has its own.
  testsupport::Pty pty;
  ASSERT_TRUE(harness::start_kerwin_on_pty(
      pty, args({"127.0.0.1", std::string(KERWIND_TOKEN_PROBE_PATH) + "; echo held; cat; " +
                                  KERWIND_TOKEN_PROBE_PATH})));
  ASSERT_TRUE(pty.Expect("held"));
  EXPECT_NE(pty.Out().find("test.cell 5678 "), std::string::npos) << pty.Out();
  std::function<void()> in_pag = before_kerwin;
  before_kerwin = nullptr;
  r = run({"127.0.0.1", KERWIND_TOKEN_PROBE_PATH});
  EXPECT_EQ(r.out, "none\n") << r.err;
  before_kerwin = in_pag;
  size_t held = pty.Out().size();
  pty.Send("\x04");
  EXPECT_EQ(pty.Wait(), 0);
  EXPECT_NE(pty.Out().find("test.cell 5678 ", held), std::string::npos) << pty.Out();

  // Without passing, or from outside that PAG, the session has none.
  r = run({"-o", "YEXTokenPassing no", "127.0.0.1", KERWIND_TOKEN_PROBE_PATH});
  EXPECT_EQ(r.out, "none\n") << r.err;
  before_kerwin = nullptr;
  r = run({"127.0.0.1", KERWIND_TOKEN_PROBE_PATH});
  EXPECT_EQ(r.out, "none\n") << r.err;
}

TEST_F(Kerwin, NoSecretIsLeftInMemory)
{
  identity(".kerwin/identity", 1, "pass-phrase-XYZZY", "protected key");
  start();
  testsupport::Pty pty;
  ASSERT_TRUE(harness::start_kerwin_on_pty(pty, args({"127.0.0.1", "echo ready; cat"})));
  ASSERT_TRUE(pty.ExpectErr("Enter passphrase for RSA key 'protected key': "));
  pty.Send("pass-phrase-XYZZY\n");
  ASSERT_TRUE(pty.Expect("ready"));
  const RSAPrivateKey &k = kt::user_key(1);
  std::string prime((const char *)mpz_limbs_read(k.p), mpz_size(k.p) * sizeof(mp_limb_t));
  EXPECT_TRUE(harness::process_memory_contains(pty.Pid(), home + "/.kerwin/known_hosts"));
  EXPECT_FALSE(harness::process_memory_contains(pty.Pid(), "pass-phrase-XYZZY"));
  EXPECT_FALSE(harness::process_memory_contains(pty.Pid(), prime));
  pty.Send("\x04");
  EXPECT_EQ(pty.Wait(), 0);
}

// kerwind's connection process, once the session runs, holds neither the
// password nor the session key nor the keys of the tickets it was given.
TEST_F(Kerwin, TheServerKeepsNoSecretInMemory)
{
  // A password longer than any packet that follows it, so that none
  // overwrites its end.
  std::string long_password = "password-" + std::string(300, 'Q') + "-PLUGH";
  sb.add_user("longpw", uid + 1, long_password);
  start();
  // A session after a password login: what the connection's process holds
  // goes to check.
  auto password_session = [&](const std::string &user, const std::string &password,
                              const std::function<void(pid_t, kt::Client &)> &check) {
    size_t mark = sb.log_mark();
    kt::Client c(server.port());
    ASSERT_EQ(c.login(user), SSH_SMSG_FAILURE);
    ASSERT_EQ(c.password(password), SSH_SMSG_SUCCESS);
    c.exec("echo ready; cat");
    ASSERT_TRUE(c.expect("ready"));
    pid_t connection = sb.connection_pid(mark);
    ASSERT_GT(connection, 0);
    EXPECT_FALSE(harness::process_memory_contains(connection,
                                                  password.substr(password.size() - 16)));
    check(connection, c);
    c.send_eof();
    EXPECT_EQ(c.finish().exit_status, 0);
  };
  password_session("longpw", long_password, [](pid_t connection, kt::Client &c) {
    std::string key((const char *)c.session_key, sizeof(c.session_key));
    std::string mixed = key;
    for (int i = 0; i < 16; i++)
      mixed[i] = (char)(mixed[i] ^ c.session_id[i]);
    EXPECT_FALSE(harness::process_memory_contains(connection, key));
    EXPECT_FALSE(harness::process_memory_contains(connection, mixed));
  });
  krb4test::TestRealm realm;
  CREDENTIALS tgt;
  ASSERT_NO_FATAL_FAILURE(kerberos_world(sb, realm, home, uid, &tgt));
  // A password the server checks with the KDC.
  password_session("kwuser", "kerberos password", [](pid_t, kt::Client &) {});

  // kerwin passes the ticket-granting ticket, then authenticates with
  // Kerberos.
  size_t mark = sb.log_mark();
  testsupport::Pty pty;
  ASSERT_TRUE(harness::start_kerwin_on_pty(pty, args({"127.0.0.1", "echo ready; cat"}),
                                           {{"KRBTKFILE", home + "/tkt"}}));
  ASSERT_TRUE(pty.Expect("ready"));
  ASSERT_GE(sb.wait_log("Kerberos V4 tgt accepted (", mark), 0);
  pid_t connection = sb.connection_pid(mark);
  ASSERT_GT(connection, 0);
  EXPECT_FALSE(harness::process_memory_contains(
      connection, std::string((const char *)tgt.session, sizeof(tgt.session))));
  // Nor the ticket as it came, in its text form.
  char text[CREDS_TEXT_MAX];
  ASSERT_GT(creds_to_radix(&tgt, text), 0);
  EXPECT_FALSE(harness::process_memory_contains(connection, text));
  // Nor the session key of the ticket kerwin authenticated with (kerwin
  // keeps it in the user's ticket file).
  std::string tickets = sb.path(home + "/tkt");
  CREDENTIALS rcmd;
  ASSERT_EQ(chown(tickets.c_str(), 0, 0), 0);
  int got = krb_get_cred("rcmd", "localhost", realm.realm().c_str(), &rcmd);
  ASSERT_EQ(chown(tickets.c_str(), uid, uid), 0);
  ASSERT_EQ(got, KSUCCESS);
  EXPECT_FALSE(harness::process_memory_contains(
      connection, std::string((const char *)rcmd.session, sizeof(rcmd.session))));
  pty.Send("\x04");
  EXPECT_EQ(pty.Wait(), 0);
}

} // namespace
