// kerwin's authentication against a scripted server: the order of the
// methods, RSA from a key file with its passphrase and through an agent,
// passwords, and the prompt program used when there is no terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "packet.h"
#include "ssh.h"

using namespace harness;

namespace {

// Method bits of the server's mask.
const uint32_t RHOSTS = 1 << 1, RSA = 1 << 2, PASSWORD = 1 << 3, RHOSTS_RSA = 1 << 4,
               TIS = 1 << 5, KERBEROS = 1 << 6;

// Gives each test a fresh home directory whose known_hosts already holds the scripted server's
// key, so that no question about the host key mixes with the prompts under test. Tests run the
// client against server and then compare what the script noted with what the prompt program
// logged.
class Auth : public testing::Test {
protected:
  ScriptedServer server;
  std::string askpass_log;
  void SetUp() override
  {
    reset_home();
    write_user_file(user().file(".kerwin/known_hosts"),
                    known_hosts_line("127.0.0.1", host_key()));
    askpass_log = scratch("askpass.log");
    // A log left by an earlier test would otherwise be read as this one's prompts.
    unlink(askpass_log.c_str());
  }
  // A prompt program that records its argument and answers with answer.
  void askpass(const std::string &answer)
  {
    // The answer is put between single quotes in the script, so it must not contain one itself.
    // The log is emptied on each call, which lets a test with several rounds check each prompt
    // alone.
    write_file(scratch("bin/kerwin-askpass"),
               "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + askpass_log + "\necho '" + answer +
                   "'\n",
               0755);
    write_file(askpass_log, "", 0666);
  }
  std::vector<std::string> args(std::vector<std::string> more)
  {
    std::vector<std::string> a = {"-p", std::to_string(server.port())};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
};

// Refuses every method, noting each as it comes.
void refuse_all(Script &s)
{
  // This first failure answers the user name: in SSH 1 it tells the client that it has to
  // authenticate.
  send_type(SSH_SMSG_FAILURE);
  for (;;) {
    int type = packet_read();
    // Methods are noted by message number: 6 is RSA, 39 is TIS and 9 is a password.
    s.note("method " + std::to_string(type));
    if (type == SSH_CMSG_AUTH_PASSWORD)
      s.note("password " + get_string());
    packet_get_all();
    send_type(SSH_SMSG_FAILURE);
  }
}

TEST_F(Auth, MethodsInOrderUntilNoneIsLeft)
{
  // The empty passphrase lets the client load the key without asking, so the prompt log holds
  // password prompts only.
  save_identity(user().file(".kerwin/identity"), "", "plain key");
  askpass("wrong");
  ServerSetup setup;
  setup.auth_mask = RHOSTS | RSA | PASSWORD | RHOSTS_RSA | TIS | KERBEROS;
  server.start(refuse_all, setup);
  // DISPLAY is set because the prompt program is used only with a display; NoTerminalAndNoDisplay
  // covers the run without one.
  Result r = run_kerwin(args({"-o", "TISAuthentication yes", "-o", "NumberOfPasswordPrompts 3",
                              "127.0.0.1", "true"}),
                        "", {{"DISPLAY", ":0"}});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(has(r.err, "Permission denied.")) << r.err;
  // As an ordinary user no rhosts method is tried; the key, then TIS,
  // then three passwords.
  EXPECT_EQ(server.finish(), "ident SSH-1.5-" KERWIN_RELEASE "\ncipher idea\nuser kwuser\n"
                             "method 6\nmethod 39\n"
                             "method 9\npassword wrong\nmethod 9\npassword wrong\n"
                             "method 9\npassword wrong\n");
  // One line for each of the three prompts allowed; RSA and TIS were refused before anything had
  // to be asked.
  EXPECT_EQ(read_file(askpass_log), "kwuser@127.0.0.1's password: \n"
                                        "kwuser@127.0.0.1's password: \n"
                                        "kwuser@127.0.0.1's password: \n");
}

TEST_F(Auth, PasswordPromptTexts)
{
  struct {
    const char *login, *host, *prompt;
  } cases[] = {
      {"yes", "yes", "kwuser@127.0.0.1's password: "},
      {"yes", "no", "kwuser's password: "},
      {"no", "yes", "127.0.0.1 password: "},
      {"no", "no", "Password: "},
  };
  for (auto &c : cases) {
    askpass("pw");
    // Hides the fixture's server: each round needs one of its own for its single client run.
    ScriptedServer server;
    server.start([](Script &s) {
      send_type(SSH_SMSG_FAILURE);
      expect_type(SSH_CMSG_AUTH_PASSWORD, s);
      packet_get_all();
      send_type(SSH_SMSG_SUCCESS);
      serve_command(s, "", 0);
    });
    Result r = run_kerwin({"-p", std::to_string(server.port()), "-o",
                           std::string("PasswordPromptLogin ") + c.login, "-o",
                           std::string("PasswordPromptHost ") + c.host, "127.0.0.1", "true"},
                          "", {{"DISPLAY", ":0"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(askpass_log), std::string(c.prompt) + "\n");
  }
}

// Accepts the identity key when the client proves it holds it.
void accept_identity(Script &s)
{
  send_type(SSH_SMSG_FAILURE);
  for (;;) {
    int type = packet_read();
    if (type == SSH_CMSG_AUTH_RSA) {
      mpz_t n;
      mpz_init(n);
      packet_get_mp_int(n);
      // The client offers a key by its modulus alone. A different one is refused before any
      // challenge, and the loop waits for the next attempt.
      bool ours = mpz_cmp(n, identity_key().n) == 0;
      mpz_clear(n);
      if (!ours) {
        s.note("other key");
        send_type(SSH_SMSG_FAILURE);
        continue;
      }
      // Knowing the modulus proves nothing; success depends on the answer to a challenge made with
      // this key.
      if (rsa_challenge(s, identity_key())) {
        s.note("proved");
        send_type(SSH_SMSG_SUCCESS);
        serve_command(s, "in\n", 0);
        return;
      }
      s.note("not proved");
      send_type(SSH_SMSG_FAILURE);
      continue;
    }
    s.note("method " + std::to_string(type));
    packet_get_all();
    // A password is accepted whatever it is, so a client that wrongly asked for one would log in
    // and exit 0, which the tests would notice.
    send_type(type == SSH_CMSG_AUTH_PASSWORD ? SSH_SMSG_SUCCESS : SSH_SMSG_FAILURE);
    if (type == SSH_CMSG_AUTH_PASSWORD) {
      serve_command(s, "in\n", 0);
      return;
    }
  }
}

TEST_F(Auth, BatchModeAsksNothing)
{
  // The passphrase means the private key cannot be used without a question, which batch mode
  // forbids.
  save_identity(user().file(".kerwin/identity"), "open sesame", "my key");
  ServerSetup setup;
  setup.auth_mask = RSA | PASSWORD | TIS;
  server.start(accept_identity, setup);
  // The client gets a terminal, so it is batch mode and not the lack of a place to ask that keeps
  // it silent.
  testsupport::Pty pty;
  ASSERT_TRUE(start_kerwin_on_pty(
      pty, args({"-v", "-o", "BatchMode yes", "-o", "TISAuthentication yes", "127.0.0.1", "true"})));
  EXPECT_EQ(pty.Wait(), 255);
  EXPECT_TRUE(has(pty.Err(), "Will not query passphrase for my key in batch mode."));
  EXPECT_TRUE(has(pty.Err(), "Permission denied."));
  EXPECT_FALSE(has(pty.Err(), "Enter passphrase"));
  std::string t = server.finish();
  // The client still offers the public key, but without the private half it answers the challenge
  // with zeros. That no "method" line follows shows that neither TIS nor a password was tried.
  EXPECT_TRUE(has(t, "zero response\nnot proved\n")) << t;
  EXPECT_FALSE(has(t, "method ")) << t;
}

TEST_F(Auth, ThePromptProgramGetsTheChallengeIntact)
{
  askpass("the answer");
  // Quotes, a command substitution, backquotes and a backslash would each change if the text
  // passed through a shell on its way to the prompt program.
  const std::string challenge = "It's a 'quoted' $(echo no) `x` \\ \" challenge\x01: ";
  ServerSetup setup;
  setup.auth_mask = TIS;
  server.start([challenge](Script &s) {
    send_type(SSH_SMSG_FAILURE);
    expect_type(SSH_CMSG_AUTH_TIS, s);
    packet_start(SSH_SMSG_AUTH_TIS_CHALLENGE);
    packet_put_string(challenge.data(), (unsigned int)challenge.size());
    packet_send();
    expect_type(SSH_CMSG_AUTH_TIS_RESPONSE, s);
    s.note("response " + get_string());
    send_type(SSH_SMSG_SUCCESS);
    serve_command(s, "", 0);
  }, setup);
  Result r = run_kerwin(args({"-o", "TISAuthentication yes", "127.0.0.1", "true"}), "",
                        {{"DISPLAY", ":0"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "Executing kerwin-askpass to query the password..."));
  // Only the control character differs, shown as ^A; "$(echo no)" arrives unexpanded.
  EXPECT_EQ(read_file(askpass_log), "It's a 'quoted' $(echo no) `x` \\ \" challenge^A: \n");
  EXPECT_TRUE(has(server.finish(), "response the answer\n"));
}

TEST_F(Auth, NoTerminalAndNoDisplay)
{
  server.start(refuse_all);
  Result r = run_kerwin(args({"127.0.0.1", "true"}));
  // The client gives up by itself here with status 1, unlike the 255 it returns when the server
  // has refused every method.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "You have no controlling tty and no DISPLAY.  Cannot read passphrase."))
      << r.err;

  // A prompt program that gives no answer ends the client too.
  askpass("");
  // Replaces the script that askpass just wrote with one that fails without printing.
  write_file(scratch("bin/kerwin-askpass"), "#!/bin/sh\nexit 1\n", 0755);
  ScriptedServer again;
  again.start(refuse_all);
  r = run_kerwin({"-p", std::to_string(again.port()), "127.0.0.1", "true"}, "",
                 {{"DISPLAY", ":0"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "No passphrase supplied.  Exiting.")) << r.err;
}

TEST_F(Auth, NoSecretIsLeftInMemory)
{
  save_identity(user().file(".kerwin/identity"), "pass-phrase-XYZZY", "my key");
  ServerSetup setup;
  setup.auth_mask = RSA | PASSWORD;
  server.start([](Script &s) {
    send_type(SSH_SMSG_FAILURE);
    expect_type(SSH_CMSG_AUTH_RSA, s);
    packet_get_all();
    // The key must really be used, or its absence from memory later would prove nothing. The
    // failure that follows makes the client go on to the password, so both secrets pass through
    // one process.
    s.note(rsa_challenge(s, identity_key()) ? "proved" : "not proved");
    send_type(SSH_SMSG_FAILURE);
    expect_type(SSH_CMSG_AUTH_PASSWORD, s);
    packet_get_all();
    send_type(SSH_SMSG_SUCCESS);
    // The session has to stay open, since memory can be searched only while the client is running.
    serve_echo(s);
  }, setup);
  testsupport::Pty pty;
  ASSERT_TRUE(start_kerwin_on_pty(pty, args({"127.0.0.1"})));
  ASSERT_TRUE(pty.ExpectErr("Enter passphrase for RSA key 'my key': "));
  pty.Send("pass-phrase-XYZZY\n");
  ASSERT_TRUE(pty.ExpectErr("password: "));
  // Longer than any packet that follows it, so that none overwrites its end.
  std::string password = "password-" + std::string(300, 'Q') + "-PLUGH";
  pty.Send(password + "\n");
  ASSERT_TRUE(pty.Expect("ready"));

  // In the session: the secrets were used and are nowhere now.
  const RSAPrivateKey &key = identity_key();
  // The prime is searched for as GMP's raw limbs, the byte layout it would have inside the client,
  // and not as printed digits.
  std::string prime((const char *)mpz_limbs_read(key.p), mpz_size(key.p) * sizeof(mp_limb_t));
  // A check on the search itself: this path is expected in memory, so a search that finds nothing
  // at all fails here.
  EXPECT_TRUE(process_memory_contains(pty.Pid(), user().file(".kerwin/known_hosts")));
  EXPECT_FALSE(process_memory_contains(pty.Pid(), "pass-phrase-XYZZY"));
  // Only the last 40 characters are searched for, 34 of the Qs and "-PLUGH", because later packets
  // may have overwritten the start of a buffer and hidden a copy left behind.
  EXPECT_FALSE(process_memory_contains(pty.Pid(), password.substr(password.size() - 40)));
  EXPECT_FALSE(process_memory_contains(pty.Pid(), prime));
  pty.Send("!");
  EXPECT_EQ(pty.Wait(), 0);
  EXPECT_TRUE(has(server.finish(), "proved\n"));
}

} // namespace
