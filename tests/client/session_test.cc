// kerwin against a scripted server: the connection, the identification
// lines, the key exchange, the known-hosts check, and bad input from the
// server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"
#include "packet.h"
#include "ssh.h"
#include "testutil.h"

using namespace harness;

namespace {

class Session : public testing::Test {
protected:
  ScriptedServer server;
  void SetUp() override
  {
    reset_home();
    know_host(host_key());
  }
  void know_host(const RSAPrivateKey &key)
  {
    write_user_file(known_hosts(), known_hosts_line("127.0.0.1", key));
  }
  std::string known_hosts() { return user().file(".kerwin/known_hosts"); }
  std::vector<std::string> args(std::vector<std::string> more)
  {
    std::vector<std::string> a = {"-p", std::to_string(server.port()), "-o",
                                  "ConnectionAttempts 1"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
};

// The server lets the user in at once and plays a command.
void let_in(Script &s)
{
  // The status 7 differs from the client's own 0 and 255, so a test that sees it knows the login
  // and the command both went through.
  send_type(SSH_SMSG_SUCCESS);
  serve_command(s, "hello\n", 7);
}

TEST_F(Session, CipherChoice)
{
  // Each bit stands for a cipher the server offers. With no option the client takes idea if it is
  // there: the first mask gives idea, and the same mask without bit 1 gives 3des although blowfish
  // is offered too. An explicit choice overrides that order, whether it comes from -c or from -o.
  struct {
    uint32_t mask;
    std::vector<std::string> options;
    const char *cipher;
  } cases[] = {
      {(1 << 1) | (1 << 3) | (1 << 6), {}, "idea"},
      {(1 << 3) | (1 << 6), {}, "3des"},
      {(1 << 1) | (1 << 3) | (1 << 6), {"-c", "blowfish"}, "blowfish"},
      {(1 << 1) | (1 << 3) | (1 << 6), {"-o", "Cipher 3des"}, "3des"},
  };
  for (auto &c : cases) {
    ScriptedServer server;
    ServerSetup setup;
    setup.cipher_mask = c.mask;
    server.start(let_in, setup);
    std::vector<std::string> a = {"-p", std::to_string(server.port())};
    a.insert(a.end(), c.options.begin(), c.options.end());
    a.insert(a.end(), {"127.0.0.1", "true"});
    Result r = run_kerwin(a);
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(r.out, "hello\n");
    EXPECT_TRUE(has(server.finish(), std::string("cipher ") + c.cipher)) << c.cipher;
  }
}

TEST_F(Session, ACipherTheServerLacksEndsBeforeTheSessionKey)
{
  ServerSetup setup;
  setup.cipher_mask = 1 << 3;
  server.start(let_in, setup);
  Result r = run_kerwin(args({"-c", "blowfish", "127.0.0.1", "true"}));
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(has(r.err, "Selected cipher type blowfish not supported by server.")) << r.err;
  // The scripted server logs a cipher line in the runs that get through the key exchange, so its
  // absence shows that the client stopped earlier.
  EXPECT_FALSE(has(server.finish(), "cipher "));
}

TEST_F(Session, IdentificationLines)
{
  // The line may end in a line feed, CR LF or a lone carriage return. Version 1.99 is accepted,
  // while 0.9 fails on the major number and 1.0 on the minor one. In the garbage case the escape
  // byte must be printed as a question mark, or the server could send control sequences to the
  // user's terminal. An empty message matches any output.
  struct {
    const char *ident;
    int status;
    const char *message;
  } cases[] = {
      {"SSH-1.5-crlf\r\n", 7, ""},
      {"SSH-1.5-cr\r", 7, ""},
      {"SSH-1.99-newer\n", 7, ""},
      {"garbage\x1b[2J\n", 255, "Bad remote protocol version identification: 'garbage?[2J'"},
      {"SSH-0.9-old\n", 255, "Major protocol versions incompatible."},
      {"SSH-1.0-old\n", 255, "Remote machine has too old SSH software version."},
  };
  for (auto &c : cases) {
    ScriptedServer server;
    ServerSetup setup;
    setup.ident = c.ident;
    server.start(let_in, setup);
    Result r = run_kerwin({"-p", std::to_string(server.port()), "127.0.0.1", "true"});
    EXPECT_EQ(r.status, c.status) << c.ident << r.err;
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
  }
}

TEST_F(Session, BadBytesFromTheServer)
{
  // The lengths are given explicitly because a plain C string would stop at the zero bytes. In the
  // last case the length 16 takes 8 bytes of padding, so the 24 bytes that follow make a complete
  // packet and only the check bytes can be wrong.
  struct {
    std::string bytes;
    const char *message;
  } cases[] = {
      {"", "Connection closed by foreign host."},
      {"SSH-1.5-x\n", "Connection closed by remote host."},
      {"SSH-1.5-x\n" + std::string("\xff\xff\xff\xff", 4) + std::string(8, 'x'),
       "Bad packet length 4294967295."},
      {"SSH-1.5-x\n" + std::string("\0\0\0\x10", 4) + std::string(24, 'x'),
       "Corrupted check bytes on input."},
  };
  for (auto &c : cases) {
    ScriptedServer server;
    std::string bytes = c.bytes;
    server.start_raw([bytes](int sock) {
      if (write(sock, bytes.data(), bytes.size()) < 0)
        return;
      char buf[256];
      // Waits for the client's identification line before ending the stream. With no bytes sent
      // there is nothing for the client to answer, so that case goes straight on.
      if (!bytes.empty()) {
        while (read(sock, buf, 1) == 1 && buf[0] != '\n')
          ;
      }
      // Ends only the sending side and then reads until the client closes. Closing with unread
      // data could reset the connection, and the client might lose the bytes meant for it.
      shutdown(sock, SHUT_WR);
      while (read(sock, buf, sizeof(buf)) > 0)
        ;
    });
    Result r = run_kerwin({"-p", std::to_string(server.port()), "127.0.0.1", "true"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
  }
}

// A key the server announces in place of its own.
struct BadKey {
  RSAPrivateKey key;
  BadKey(const RSAPrivateKey &from, int e, bool zero_n)
  {
    // The announced size stays at 1024 when the modulus is zero. The client must measure the
    // number itself, hence "1 bits" in the expected message, which is the size GMP gives for zero.
    key.bits = zero_n ? 1024 : from.bits;
    mpz_init_set_ui(key.e, (unsigned long)e);
    mpz_init_set(key.n, from.n);
    if (zero_n)
      mpz_set_ui(key.n, 0);
    // The private numbers are only initialised, so that the destructor can clear the key as a
    // whole.
    for (mpz_t *m : {&key.d, &key.u, &key.p, &key.q})
      mpz_init(*m);
  }
  ~BadKey() { rsa_clear_private_key(&key); }
};

TEST_F(Session, UnusableServerKeys)
{
  BadKey exponent_one(server_key(), 1, false);
  BadKey zero_modulus(server_key(), 35, true);
  // Has the host key's modulus under another exponent, so the two key sizes differ by 0 bits where
  // 128 are needed.
  BadKey too_close(host_key(), 37, false);

  struct {
    RSAPrivateKey *server;
    const char *message;
  } cases[] = {
      {&zero_modulus.key, "The server's server key has 1 bits; 512 to 16384 are needed."},
      {&too_close.key, "differ by fewer than 128 bits."},
      {&exponent_one.key, "Bad public key, POTENTIAL BREAK-IN ATTEMPT!"},
  };
  for (auto &c : cases) {
    ScriptedServer server;
    ServerSetup setup;
    setup.server = c.server;
    server.start(let_in, setup);
    Result r = run_kerwin({"-p", std::to_string(server.port()), "127.0.0.1", "true"});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    EXPECT_FALSE(has(server.finish(), "cipher "));
  }
}

TEST_F(Session, UnexpectedMessagesEndTheSession)
{
  // A message the session does not know.
  server.start([](Script &s) {
    send_type(SSH_SMSG_SUCCESS);
    expect_type(SSH_CMSG_EXEC_CMD, s);
    packet_get_all();
    send_type(99);
    // Keeps the connection open until the client reacts. If the script returned here, the client
    // might report a closed connection in place of the unknown type.
    packet_read();
  });
  Result r = run_kerwin(args({"127.0.0.1", "true"}));
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(has(r.err, "Protocol error during session: type 99")) << r.err;

  // A server that goes away without an exit status.
  ScriptedServer gone;
  // The script returns as soon as it has the command, which drops the connection without an exit
  // status. The client must not take that for success.
  gone.start([](Script &s) {
    send_type(SSH_SMSG_SUCCESS);
    expect_type(SSH_CMSG_EXEC_CMD, s);
    packet_get_all();
  });
  r = run_kerwin({"-p", std::to_string(gone.port()), "127.0.0.1", "true"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(has(r.err, "Connection to 127.0.0.1 closed by remote host.")) << r.err;
}

} // namespace
