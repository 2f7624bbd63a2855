// The agent client against an agent written for the tests, and the checks
// on the agent socket's directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "authfd.h"
#include "cipher.h"
#include "rsa.h"
#include "test_agent.h"
#include "testlog.h"
#include "testutil.h"
#include "xmalloc.h"

namespace {

// Runs the agent client library against a separate agent process that listens in a temporary
// directory. SetUp makes the directory and names the socket in the environment, a test calls
// start() to launch the agent in some mode, and the library then finds the socket by the variable,
// connects and sends requests. One RSA key pair is made for the whole suite and shared. The
// environment variable, original_real_uid and the captured log belong to the whole process, so
// SetUp sets them anew for each test.
class Agent : public testing::Test {
public:
  std::unique_ptr<testsupport::TempDir> tmp;
  std::string base, dir, sock;

protected:
  pid_t agent = -1;
  char saved_cwd[4096];
  static RandomState pool;
  static RSAPrivateKey prv;
  static RSAPublicKey pub;
  static void SetUpTestSuite()
  {
    // Comes before the first big number is made: GMP must free a number with the same allocator
    // that gave it its memory.
    rsa_set_mp_memory_allocation();
    fixed_pool(&pool, 11);
    rsa_generate_key(&prv, &pub, &pool, 768);
  }
  void SetUp() override
  {
    tmp = std::make_unique<testsupport::TempDir>("sshcore-agent");
    base = tmp->path();
    dir = base + "/agentdir";
    sock = dir + "/sock";
    // Open to its owner alone, as the library demands; the tests loosen it where they want a
    // refusal.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    setenv(KERWIN_AUTHSOCKET_ENV_NAME, sock.c_str(), 1);
    original_real_uid = 0;
    // The library changes directory on its way to the socket. The starting point is kept so that
    // the tests can check that it came back.
    ASSERT_NE(getcwd(saved_cwd, sizeof(saved_cwd)), nullptr);
    testlog_reset();
  }
  void TearDown() override
  {
    // The agent is stopped before its directory is removed. A test that started none leaves the id
    // at -1, which the call has to accept.
    test_agent_stop(agent);
    unsetenv(KERWIN_AUTHSOCKET_ENV_NAME);
    original_real_uid = 0;
    tmp.reset();
  }
  void start(TestAgentMode mode = TEST_AGENT_NORMAL)
  {
    agent = test_agent_start(sock, mode);
    ASSERT_GT(agent, 0);
  }
  // Gives an empty string on failure, which equals no saved directory and so fails the comparison.
  std::string cwd()
  {
    char buf[4096];
    return getcwd(buf, sizeof(buf)) ? buf : "";
  }
};
RandomState Agent::pool;
RSAPrivateKey Agent::prv;
RSAPublicKey Agent::pub;

TEST_F(Agent, AnswersEveryRequest)
{
  start();
  AuthenticationConnection *auth = kerwin_get_authentication_connection();
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(testlog_count("debug: Connection to authentication agent opened."), 1);
  EXPECT_EQ(cwd(), saved_cwd);

  mpz_t e, n;
  mpz_inits(e, n, NULL);
  unsigned int bits;
  char *comment;
  // An agent without keys is no error: the answer is 0 and there is no comment to free.
  EXPECT_EQ(kerwin_get_first_identity(auth, &bits, e, n, &comment), 0);

  EXPECT_EQ(kerwin_add_identity(auth, &prv, "joe@desk"), 1);
  ASSERT_EQ(kerwin_get_first_identity(auth, &bits, e, n, &comment), 1);
  EXPECT_EQ(bits, 768u);
  EXPECT_EQ(mpz_cmp(e, pub.e), 0);
  EXPECT_EQ(mpz_cmp(n, pub.n), 0);
  EXPECT_STREQ(comment, "joe@desk");
  // The comment belongs to the caller after a successful answer.
  xfree(comment);
  EXPECT_EQ(kerwin_get_next_identity(auth, &bits, e, n, &comment), 0);

  // The challenge of RSA authentication: the agent answers with the MD5
  // of the decrypted challenge and the session id.
  unsigned char secret[32], session_id[16], response[16], expect[16];
  Bytes r = random_bytes(48, 12);
  // The 48 random bytes are split into a secret of 32 and a session id of 16.
  memcpy(secret, r.data(), 32);
  // Setting the top bit makes the number a full 256 bits long, so no leading zero byte can get
  // lost on its way through the big number: a first byte of 0x05 becomes 0x85.
  secret[0] |= 0x80;
  memcpy(session_id, r.data() + 32, 16);
  mpz_t value, challenge;
  mpz_inits(value, challenge, NULL);
  mp_unlinearize_msb_first(value, secret, 32);
  // Encrypted with the public key, so the right response proves that the agent holds the private
  // one.
  rsa_public_encrypt(challenge, value, &pub, &pool);
  ASSERT_EQ(kerwin_decrypt_challenge(auth, 768, pub.e, pub.n, challenge, session_id, 1, response),
            1);
  MD5Context md;
  MD5Init(&md);
  // The order counts: the secret first, then the session id. Swapped, the digest would differ from
  // the agent's.
  MD5Update(&md, secret, 32);
  MD5Update(&md, session_id, 16);
  MD5Final(expect, &md);
  EXPECT_EQ(memcmp(response, expect, 16), 0);

  EXPECT_EQ(kerwin_remove_identity(auth, &pub), 1);
  // Removing a key the agent no longer has is answered with 0 and leaves the connection usable.
  EXPECT_EQ(kerwin_remove_identity(auth, &pub), 0);
  testlog_reset();
  // The same challenge as before, so only the missing key can make the difference. The failure is
  // logged and returned, not fatal.
  EXPECT_EQ(kerwin_decrypt_challenge(auth, 768, pub.e, pub.n, challenge, session_id, 1, response),
            0);
  EXPECT_EQ(testlog_count("log: Agent admitted failure to authenticate using the key."), 1);
  // Puts a key back, so that the removal of all keys has something to remove and the empty list
  // afterwards proves it.
  EXPECT_EQ(kerwin_add_identity(auth, &prv, "again"), 1);
  EXPECT_EQ(kerwin_remove_all_identities(auth), 1);
  EXPECT_EQ(kerwin_get_first_identity(auth, &bits, e, n, &comment), 0);
  mpz_clears(e, n, value, challenge, NULL);
  kerwin_close_authentication_connection(auth);
}

TEST_F(Agent, RefusalsAreZero)
{
  start(TEST_AGENT_REFUSE);
  AuthenticationConnection *auth = kerwin_get_authentication_connection();
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(kerwin_add_identity(auth, &prv, "x"), 0);
  // A second request after the first refusal shows that being refused does not end the connection.
  EXPECT_EQ(kerwin_remove_all_identities(auth), 0);
  kerwin_close_authentication_connection(auth);
}

TEST_F(Agent, ProtocolViolationsAreFatal)
{
  mpz_t e, n;
  mpz_inits(e, n, NULL);
  unsigned int bits;
  unsigned char sid[16] = {0}, response[16];
  const struct {
    TestAgentMode mode;
    // Chooses the call to make: 0 lists the identities, 1 decrypts a challenge, 2 adds a key, and
    // 3 removes all keys through the default branch.
    int request;
    const char *message;
  } cases[] = {
    {TEST_AGENT_TOO_MANY, 0, "Too many identities in authentication reply: 1025"},
    {TEST_AGENT_HUGE_REPLY, 0, "Authentication reply message too long: 30721"},
    {TEST_AGENT_HUGE_REPLY, 1, "Authentication response too long: 30721"},
    {TEST_AGENT_HUGE_REPLY, 2, "Add identity response too long: 30721"},
    {TEST_AGENT_BAD_TYPE, 0, "Bad authentication reply message type: 9"},
    {TEST_AGENT_BAD_TYPE, 1, "Bad authentication response: 9"},
    {TEST_AGENT_BAD_TYPE, 2, "Bad response to add identity from authentication agent: 9"},
    {TEST_AGENT_BAD_TYPE, 3, "Bad response to remove identity from authentication agent: 9"},
  };
  for (const auto &c : cases) {
    // Each case needs an agent in another mode on the same socket path, so the previous one must
    // go first. In the first pass there is none and the id is -1.
    test_agent_stop(agent);
    start(c.mode);
    AuthenticationConnection *auth = kerwin_get_authentication_connection();
    ASSERT_NE(auth, nullptr);
    switch (c.request) {
    case 0:
      // EXPECT_EXIT runs the call in a child process, because a fatal error ends the program with
      // status 255. The connection in this process stays open and is closed after the switch.
      EXPECT_EXIT(kerwin_get_first_identity(auth, &bits, e, n, NULL),
                  testing::ExitedWithCode(255), c.message);
      break;
    case 1:
      // The modulus serves as the challenge too: the agent's reply is wrong whatever it is asked.
      EXPECT_EXIT(kerwin_decrypt_challenge(auth, 768, pub.e, pub.n, pub.n, sid, 1, response),
                  testing::ExitedWithCode(255), c.message);
      break;
    case 2:
      EXPECT_EXIT(kerwin_add_identity(auth, &prv, "x"), testing::ExitedWithCode(255), c.message);
      break;
    default:
      EXPECT_EXIT(kerwin_remove_all_identities(auth), testing::ExitedWithCode(255), c.message);
    }
    kerwin_close_authentication_connection(auth);
  }
  // No connection is needed, as response type 0 is turned down before the connection is used.
  EXPECT_EXIT(kerwin_decrypt_challenge(NULL, 768, pub.e, pub.n, pub.n, sid, 0, response),
              testing::ExitedWithCode(255),
              "Compatibility with ssh protocol version 1.0 no longer supported.");
  mpz_clears(e, n, NULL);
}

TEST_F(Agent, SocketDirectoryChecks)
{
  start();
  unsetenv(KERWIN_AUTHSOCKET_ENV_NAME);
  // Without the variable, the lower call fails silently; only the call that opens a connection
  // says that there is no agent.
  EXPECT_EQ(kerwin_get_authentication_fd(), -1);
  EXPECT_EQ(testlog_lines().size(), 0u);
  EXPECT_EQ(kerwin_get_authentication_connection(), nullptr);
  EXPECT_EQ(testlog_count("debug: No agent."), 1);

  const struct {
    const char *what;
    // A plain function pointer, so the lambdas capture nothing and get the test object as their
    // argument.
    void (*setup)(Agent *);
    std::string message;
  } cases[] = {
    {"first-level directory",
     [](Agent *) { setenv(KERWIN_AUTHSOCKET_ENV_NAME, "/tmp/sock", 1); },
     "error: Invalid KERWIN_AUTH_SOCK `/tmp', it should contain at least one /."},
    {"group may read", [](Agent *a) { chmod(a->dir.c_str(), 0750); },
     "error: Invalid modes for authentication socket directory "},
    {"another owner", [](Agent *) { original_real_uid = 4242; },
     "error: Invalid owner of authentication socket directory "},
    {"no socket",
     [](Agent *a) { setenv(KERWIN_AUTHSOCKET_ENV_NAME, (a->dir + "/other").c_str(), 1); },
     "error: Cannot find authentication socket "},
    {"directory is a link",
     [](Agent *a) {
       // The path given and the directory reached through the link are not the same, which is
       // noticed only after changing into it.
       std::string link = a->base + "/linked";
       if (symlink(a->dir.c_str(), link.c_str()) == 0)
         setenv(KERWIN_AUTHSOCKET_ENV_NAME, (link + "/sock").c_str(), 1);
     },
     "error: Wrong directory after chdir"},
    {"parent missing",
     [](Agent *) { setenv(KERWIN_AUTHSOCKET_ENV_NAME, "/nonexistent-sshcore/x/sock", 1); },
     "error: Parent directory stat failed `/nonexistent-sshcore'"},
  };
  for (const auto &c : cases) {
    // Undoes what the case before changed, so that each case fails for its own reason. Left at
    // 0750, for example, the directory would be refused for its mode in the later cases.
    setenv(KERWIN_AUTHSOCKET_ENV_NAME, sock.c_str(), 1);
    chmod(dir.c_str(), 0700);
    original_real_uid = 0;
    testlog_reset();
    c.setup(this);
    EXPECT_EQ(kerwin_get_authentication_fd(), -1) << c.what;
    EXPECT_EQ(testlog_count(c.message), 1) << c.what;
    // The refusals too must return to the starting directory, even those that come after a chdir.
    EXPECT_EQ(cwd(), saved_cwd) << c.what;
  }

  // Mode 0700, owned by the user: accepted.
  setenv(KERWIN_AUTHSOCKET_ENV_NAME, sock.c_str(), 1);
  int fd = kerwin_get_authentication_fd();
  EXPECT_GE(fd, 0);
  close(fd);
}

TEST_F(Agent, PrivilegedProgramConnectsThroughAHardLink)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root";
  start();
  const uid_t user = 65534;
  ASSERT_EQ(chown(dir.c_str(), user, user), 0);
  // With effective user 0 and this real user, the library takes itself for a privileged program
  // started by someone else. The directory must belong to that user.
  original_real_uid = user;

  // The link goes in a sibling directory: the parent must be sticky.
  chmod(base.c_str(), 0755);
  // 40755 in the message is the whole mode in octal: 40000 marks a directory and 0755 are its
  // permissions.
  EXPECT_EQ(kerwin_get_authentication_fd(), -1);
  EXPECT_EQ(testlog_count(
                "error: Agent parent directory is not sticky, mode is 40755 it should be 041777"),
            1);
  // The sibling directory bears the socket directory's name and the process id, as in
  // "agentdir-1234". A failed stat shows that it has been removed.
  std::string tmp = dir + "-" + std::to_string(getpid());
  struct stat st;
  EXPECT_NE(stat(tmp.c_str(), &st), 0); // cleaned up

  chmod(base.c_str(), 01777);
  testlog_reset();
  AuthenticationConnection *auth = kerwin_get_authentication_connection();
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(testlog_count("error:"), 0);
  // A request is sent and answered, so the connection made through the link does lead to the
  // agent.
  EXPECT_EQ(kerwin_add_identity(auth, &prv, "linked"), 1);
  kerwin_close_authentication_connection(auth);
  EXPECT_NE(stat(tmp.c_str(), &st), 0);
  EXPECT_EQ(cwd(), saved_cwd);

  // A symbolic link as the socket is refused for a privileged program.
  std::string real = dir + "/real";
  // A renamed socket still reaches its agent, so the link put in its place would work; the refusal
  // is due to the link alone.
  ASSERT_EQ(rename(sock.c_str(), real.c_str()), 0);
  ASSERT_EQ(symlink(real.c_str(), sock.c_str()), 0);
  testlog_reset();
  EXPECT_EQ(kerwin_get_authentication_fd(), -1);
  EXPECT_EQ(testlog_count("error: Authentication socket `" + sock + "' is symlink"), 1);
  // Not for one that runs with its user's own rights.
  original_real_uid = 0;
  // The owner is changed along with the user id, or the ownership check would refuse the directory
  // before the link came into question.
  ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
  int fd2 = kerwin_get_authentication_fd();
  EXPECT_GE(fd2, 0);
  close(fd2);
}

} // namespace
