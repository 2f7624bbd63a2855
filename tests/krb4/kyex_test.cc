// The token part: the set-token record, and the calls against a running
// module host (the module side's yexhost, started on a socket of its own).
#include <cerrno>
#include <cstring>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "../kernel/child.h"
#include "krb4_private.h"

namespace {

// Reads four bytes, lowest first, starting from the top one at at + 3: 28 00 00 00 in hexadecimal
// gives 40. The cast keeps bytes from 0x80 up from being sign-extended.
uint32_t le32(const std::string &s, size_t at)
{
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--)
    v = v << 8 | (unsigned char)s[at + (size_t)i];
  return v;
}

// The ticket bytes count up from 1, so a shifted or shortened copy does not compare equal.
CREDENTIALS token_creds(int ticket_len, uint32_t issue)
{
  CREDENTIALS c = {};
  snprintf(c.service, sizeof c.service, "yex");
  c.kvno = 7;
  memcpy(c.session, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  c.issue_date = (int32_t)issue;
  c.lifetime = 0x90;
  c.ticket_st.length = ticket_len;
  for (int i = 0; i < ticket_len; i++)
    c.ticket_st.dat[i] = (unsigned char)(i + 1);
  return c;
}

TEST(KyexRecord, SetTokenRecordAsTheModuleReadsIt)
{
  CREDENTIALS c = token_creds(40, 1000);
  std::string r;
  ASSERT_TRUE(kyex_token_record("test.cell", 1234, &c, r));
  // Ticket length at 0, ticket at 4, length of the clear token at 44, clear token at 48, flags at
  // 72 and the cell name with its final zero at 76: 86 bytes in all.
  ASSERT_EQ(r.size(), 4u + 40 + 4 + 24 + 4 + 10);
  EXPECT_EQ(le32(r, 0), 40u);
  EXPECT_EQ(r.compare(4, 40, std::string(reinterpret_cast<char *>(c.ticket_st.dat), 40)), 0);
  EXPECT_EQ(le32(r, 44), 24u);
  EXPECT_EQ(le32(r, 48), 7u); // AuthHandle: the key version
  EXPECT_EQ(r.compare(52, 8, std::string(reinterpret_cast<char *>(c.session), 8)), 0);
  EXPECT_EQ(le32(r, 60), 1234u); // TarnId
  uint32_t begin = le32(r, 64), end = le32(r, 68);
  EXPECT_EQ(begin, 1000u);
  uint32_t life_end = krb_life_to_time(1000, 0x90);
  // The end may be moved one second earlier to give the lifetime the parity that the next check
  // looks for.
  EXPECT_TRUE(end == life_end || end == life_end - 1);
  EXPECT_EQ((end - begin) % 2, 1u) << "odd for a user other than 0";
  EXPECT_EQ(le32(r, 72), 0u) << "not the primary cell, no new PAG";
  // The explicit length 10 brings the terminating zero into the comparison.
  EXPECT_EQ(r.substr(76), std::string("test.cell\0", 10));

  ASSERT_TRUE(kyex_token_record("test.cell", 0, &c, r));
  EXPECT_EQ((le32(r, 68) - le32(r, 64)) % 2, 0u) << "even for user 0";
  EXPECT_FALSE(kyex_token_record(std::string(64, 'c').c_str(), 1, &c, r));
}

TEST(KyexRecord, ExpiredCredentialsAreTakenAndNotInstalled)
{
  // No host is asked: there is none, yet the answer is success.
  setenv(YEXCALL_SOCKET_ENV, "/nonexistent/syscall137", 1);
  // Issued two maximum lifetimes ago, so it has expired whatever its lifetime code means.
  CREDENTIALS c = token_creds(40, krb_time() - 2 * MAXTKTLIFETIME);
  EXPECT_EQ(kyex_settoken("test.cell", 1234, &c), 0);
  EXPECT_EQ(k_hasyex(), 0);
  EXPECT_EQ(k_setpag(), -1);
  EXPECT_EQ(errno, ENOSYS);
  unsetenv(YEXCALL_SOCKET_ENV);
}

// A running module host for the test, when the build knows where one is.
class KyexHost : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Skipping here leaves host_ at -1 and dir_ empty, the two values TearDown tests before it
    // cleans up.
    if (std::string(YEX_HOST_PROGRAM).empty())
      GTEST_SKIP() << "no module host program configured (scripts/build programs builds one)";
    char tmpl[] = "/tmp/kyex.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // mkdtemp creates the directory with mode 0700. The token test also connects as user 65534,
    // who must be able to pass through it to the socket.
    chmod(dir_.c_str(), 0755);
    sock_ = dir_ + "/syscall137";
    setenv(YEXCALL_SOCKET_ENV, sock_.c_str(), 1);
    host_ = yexcall_start_host(YEX_HOST_PROGRAM, YEX_HOST_MODULE, sock_.c_str());
    ASSERT_GT(host_, 0) << "the module host did not start";
  }
  void TearDown() override
  {
    if (host_ > 0)
      yexcall_stop_host(host_);
    unsetenv(YEXCALL_SOCKET_ENV);
    if (!dir_.empty())
      rmdir(dir_.c_str());
  }
  std::string dir_, sock_;
  pid_t host_ = -1;
};

// Returns 0 for no PAG, and also when getgroups fails, as it does with more than 128 groups.
uint32_t own_pag()
{
  gid_t g[128];
  int n = getgroups(128, g);
  uint32_t pag = 0;
  return n > 0 && yexcall_pag_of_groups(g, n, &pag, nullptr, nullptr) ? pag : 0;
}

TEST_F(KyexHost, TheModuleAnswersAndGivesPags)
{
  EXPECT_EQ(k_hasyex(), 1);
  if (geteuid() != 0)
    GTEST_SKIP() << "a process sets its own groups only as root";
  // Runs in a child because k_setpag changes the groups of the calling process for good. An empty
  // string means success, anything else is the message shown.
  EXPECT_EQ(childtest::in_child([] {
              if (own_pag() != 0)
                return std::string("a PAG before asking for one");
              if (k_setpag() != 0)
                return std::string("k_setpag: ") + strerror(errno);
              uint32_t first = own_pag();
              // Asking again must give a PAG that is neither 0 nor the first one.
              if (first == 0 || k_setpag() != 0 || own_pag() == first || own_pag() == 0)
                return std::string("no new PAG in the groups");
              return std::string();
            }),
            "");
}

// Asks for the caller's first token by index: 0 or the errno.
int first_token(std::string *record)
{
  uint32_t index = 0;
  char out[2048];
  // The input is the four bytes of the index, the output the whole of out.
  struct yexcall_ioctl b = {reinterpret_cast<char *>(&index), out, 4, (int16_t)sizeof out};
  if (k_pioctl(nullptr, KYEX_GETTOK, &b, 0) != 0)
    return errno;
  if (record)
    record->assign(out, sizeof out);
  return 0;
}

TEST_F(KyexHost, SetTokenThenGetTokenGivesItBack)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "a process sets its own groups only as root";
  EXPECT_EQ(childtest::in_child([] {
              // Another user, without the PAG: it waits for the token to be set.
              int go[2], done[2];
              if (pipe(go) != 0 || pipe(done) != 0)
                return std::string("no pipe");
              // Forked before k_setpag, since a child inherits its parent's groups and would
              // otherwise carry the PAG along.
              pid_t other = fork();
              if (other == 0) {
                char c;
                // Gives up root first, then blocks until the parent writes its byte after setting
                // the token.
                if (setuid(65534) != 0 || read(go[0], &c, 1) != 1)
                  _exit(2);
                int e = first_token(nullptr);
                // The errno travels through the pipe; the exit status just says whether that
                // worked.
                _exit(write(done[1], &e, sizeof e) == sizeof e ? 0 : 2);
              }
              char cell[64] = {0};
              struct yexcall_ioctl b = {nullptr, cell, 0, (int16_t)sizeof cell};
              if (k_pioctl(nullptr, KYEX_GET_WS_CELL, &b, 0) != 0)
                return std::string("no primary cell: ") + strerror(errno);
              if (k_setpag() != 0)
                return std::string("k_setpag: ") + strerror(errno);
              CREDENTIALS c = token_creds(40, krb_time());
              int e = kyex_settoken(cell, 1234, &c);
              if (e != 0)
                return std::string("kyex_settoken: ") + strerror(e);
              // Get token by index 0: R = max(40, 56) bytes of ticket, the
              // clear token, primary (the PAG's only token), the cell.
              std::string r;
              if ((e = first_token(&r)) != 0)
                return std::string("get token: ") + strerror(e);
              // With the ticket padded from 40 to 56 bytes, sixteen zeros follow at 44, the clear
              // token's length is at 60 and the token itself at 64. The end time at 84 is left out
              // of the comparison. The primary flag is at 88 and the cell name at 92.
              if (le32(r, 0) != 56 || r.compare(4, 40, std::string((char *)c.ticket_st.dat, 40)) != 0 ||
                  r.compare(44, 16, std::string(16, '\0')) != 0 || le32(r, 60) != 24 || le32(r, 64) != 7 ||
                  r.compare(68, 8, std::string((char *)c.session, 8)) != 0 || le32(r, 76) != 1234 ||
                  le32(r, 80) != (uint32_t)c.issue_date || le32(r, 88) != 1 ||
                  r.compare(92, strlen(cell) + 1, std::string(cell, strlen(cell) + 1)) != 0)
                return std::string("the token read back differs");
              // Neither another PAG nor another user sees it.
              std::string seen = [] {
                pid_t pid = fork();
                // This child starts with the PAG that holds the token and then takes a new one, so
                // EDOM shows that the token did not move along.
                if (pid == 0)
                  _exit(k_setpag() == 0 && first_token(nullptr) == EDOM ? 0 : 1);
                int st;
                waitpid(pid, &st, 0);
                return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? std::string() : std::string("seen from another PAG");
              }();
              if (!seen.empty())
                return seen;
              int other_e = -1, st;
              if (write(go[1], "g", 1) != 1 || read(done[0], &other_e, sizeof other_e) != sizeof other_e)
                return std::string("the other user did not answer");
              waitpid(other, &st, 0);
              if (other_e != EDOM)
                return std::string("another user: ") + strerror(other_e);
              // Unlog drops it: no token by index, none usable for the cell.
              if (k_unlog() != 0)
                return std::string("k_unlog: ") + strerror(errno);
              if (first_token(nullptr) != EDOM)
                return std::string("a token by index after unlog");
              char out[2048];
              // With no input index the call asks for the cell's token, and the expected error is
              // ENOTCONN instead of EDOM.
              b = {nullptr, out, 0, (int16_t)sizeof out};
              if (k_pioctl(nullptr, KYEX_GETTOK, &b, 0) == 0 || errno != ENOTCONN)
                return std::string("a token for the cell after unlog");
              return std::string();
            }),
            "");
}

} // namespace
