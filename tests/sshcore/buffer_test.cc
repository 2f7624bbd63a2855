// Buffers, the wire encoding, allocation and the small helpers.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "buffer.h"
#include "testlog.h"
#include "util.h"
#include "xmalloc.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the unread bytes without consuming them, so a test can check the encoding and then decode
// the same buffer.
Bytes contents(const Buffer &b)
{
  const unsigned char *p = (const unsigned char *)buffer_ptr(&b);
  return Bytes(p, p + buffer_len(&b));
}

// Shared by the death tests below: get, consume, consume_end and the integer, string and number
// readers all end with this message when data runs short.
const char kShort[] = "buffer_get trying to get more bytes than in buffer";

TEST(Buffer, DrainedBufferRestartsAtFrontWithoutGrowing)
{
  Buffer b;
  buffer_init(&b);
  EXPECT_EQ(b.alloc, 4096u);
  std::string data(3000, 'x');
  buffer_append(&b, data.data(), 3000);
  // Consuming everything leaves the buffer empty, so the next append starts at 0 again. Without
  // that restart the second 3000 bytes would end at 6000, past the 4096 allocated.
  buffer_consume(&b, 3000);
  buffer_append(&b, data.data(), 3000);
  EXPECT_EQ(b.offset, 0u);
  EXPECT_EQ(b.end, 3000u);
  EXPECT_EQ(b.alloc, 4096u);
  buffer_free(&b);
}

TEST(Buffer, RoomTestIsStrictAndGrowthAddsRequestPlus4096)
{
  Buffer b;
  buffer_init(&b);
  std::string data(4096, 'a');
  // The end after appending must stay below the allocation: 4095 < 4096 fits, while 4096 does not.
  buffer_append(&b, data.data(), 4095);
  EXPECT_EQ(b.alloc, 4096u);
  buffer_free(&b);

  buffer_init(&b);
  buffer_append(&b, data.data(), 4096); // exactly alloc - end: grows
  // Old size, requested bytes and 4096 spare: 12288 in all.
  EXPECT_EQ(b.alloc, 4096u + 4096u + 4096u);
  EXPECT_EQ(buffer_len(&b), 4096u);
  buffer_free(&b);
}

TEST(Buffer, CompactsOnlyWhenMoreThanHalfConsumed)
{
  Buffer b;
  buffer_init(&b);
  std::string data(4000, 'a');
  data[2100] = 'z';
  buffer_append(&b, data.data(), 4000);
  // 2100 is above 2048, so the append moves the 1900 unread bytes to the front. With 1000 more the
  // end is 2900 and no growth is needed; 'z', the first unread byte, shows that the right ones
  // moved.
  buffer_consume(&b, 2100); // more than half of 4096
  buffer_append(&b, data.data(), 1000);
  EXPECT_EQ(b.alloc, 4096u);
  EXPECT_EQ(b.offset, 0u);
  EXPECT_EQ(buffer_ptr(&b)[0], 'z');
  EXPECT_EQ(buffer_len(&b), 2900u);

  buffer_clear(&b);
  buffer_append(&b, data.data(), 4000);
  // 2000 is not above 2048, so the block grows to 9192 bytes and the unread data keeps its offset
  // of 2000.
  buffer_consume(&b, 2000); // not more than half: grows instead
  buffer_append(&b, data.data(), 1000);
  EXPECT_EQ(b.alloc, 4096u + 1000u + 4096u);
  EXPECT_EQ(b.offset, 2000u);
  buffer_free(&b);
}

TEST(Buffer, ConsumeEndAndGet)
{
  Buffer b;
  buffer_init(&b);
  buffer_append(&b, "abcdef", 6);
  // Takes from the tail: "abcdef" becomes "abcd", which the next read empties from the front.
  buffer_consume_end(&b, 2);
  char out[4];
  buffer_get(&b, out, 4);
  EXPECT_EQ(std::string(out, 4), "abcd");
  EXPECT_EQ(buffer_len(&b), 0u);
  buffer_free(&b);
}

TEST(BufferDeathTest, ReadingPastTheDataIsFatalWithoutPartialRead)
{
  Buffer b;
  buffer_init(&b);
  buffer_append(&b, "abc", 3);
  char out[8];
  // EXPECT_EXIT runs its statement in a child process, so the parent's buffer still holds its
  // three bytes for the next check. A fatal error ends with status 255.
  EXPECT_EXIT(buffer_get(&b, out, 4), testing::ExitedWithCode(255), kShort);
  EXPECT_EXIT(buffer_consume(&b, 4), testing::ExitedWithCode(255), kShort);
  EXPECT_EXIT(buffer_consume_end(&b, 4), testing::ExitedWithCode(255), kShort);
  EXPECT_EXIT(buffer_get_int(&b), testing::ExitedWithCode(255), kShort);
  EXPECT_EQ(buffer_len(&b), 3u);
  buffer_free(&b);
}

TEST(Wire, IntegersAndStringsByteForByte)
{
  Buffer b;
  buffer_init(&b);
  buffer_put_char(&b, 0xfe);
  buffer_put_int(&b, 0x01020304);
  buffer_put_string(&b, "hi", 2);
  buffer_put_string(&b, "", 0);
  // Integers go out high byte first, and a string is a 4-byte length followed by its bytes without
  // a NUL. An empty string is just four zero bytes.
  EXPECT_EQ(contents(b), (Bytes{0xfe, 1, 2, 3, 4, 0, 0, 0, 2, 'h', 'i', 0, 0, 0, 0}));
  EXPECT_EQ(buffer_get_char(&b), 0xfe);
  EXPECT_EQ(buffer_get_int(&b), 0x01020304u);
  unsigned int len = 99;
  // The returned copy ends in a NUL that was not on the wire, so it can be used as a C string. The
  // caller frees it, and NULL may be passed when the length is not wanted.
  char *s = buffer_get_string(&b, &len);
  EXPECT_EQ(len, 2u);
  EXPECT_STREQ(s, "hi");
  xfree(s);
  s = buffer_get_string(&b, NULL);
  EXPECT_STREQ(s, "");
  xfree(s);
  buffer_free(&b);
}

// A value and its encoding: a 2-byte bit count, high byte first, then (bits + 7) / 8 bytes. Hex
// 100 has 9 bits, so it takes two bytes. Zero is written as one bit with one zero byte.
struct MpCase {
  const char *hex;
  Bytes wire;
};

TEST(Wire, MultiplePrecisionIntegers)
{
  const MpCase cases[] = {
    {"0", {0x00, 0x01, 0x00}},
    {"1", {0x00, 0x01, 0x01}},
    {"ff", {0x00, 0x08, 0xff}},
    {"100", {0x00, 0x09, 0x01, 0x00}},
    {"1ffff", {0x00, 0x11, 0x01, 0xff, 0xff}},       // 17 bits
    {"7fffff", {0x00, 0x17, 0x7f, 0xff, 0xff}},      // 23 bits
    {"123456789", {0x00, 0x21, 0x01, 0x23, 0x45, 0x67, 0x89}}, // 33 bits
  };
  for (const auto &c : cases) {
    mpz_t v, back;
    mpz_init_set_str(v, c.hex, 16);
    mpz_init(back);
    Buffer b;
    buffer_init(&b);
    buffer_put_mp_int(&b, v);
    EXPECT_EQ(contents(b), c.wire) << c.hex;
    buffer_get_mp_int(&b, back);
    EXPECT_EQ(mpz_cmp(v, back), 0) << c.hex;
    // An empty buffer shows that the reader took exactly as many bytes as the writer produced.
    EXPECT_EQ(buffer_len(&b), 0u);
    buffer_free(&b);
    mpz_clear(v);
    mpz_clear(back);
  }
}

TEST(Wire, ZeroBitCountReadsAsZero)
{
  Buffer b;
  buffer_init(&b);
  buffer_append(&b, "\0\0", 2);
  mpz_t v;
  // Starts at 77 so that a reader that left the variable alone would be noticed. The encoder
  // writes zero with a count of 1, so a count of 0 has to be built by hand.
  mpz_init_set_ui(v, 77);
  buffer_get_mp_int(&b, v);
  EXPECT_EQ(mpz_cmp_ui(v, 0), 0);
  mpz_clear(v);
  buffer_free(&b);
}

TEST(WireDeathTest, PeerValuesBoundedByTheBuffer)
{
  Buffer b;
  buffer_init(&b);
  // A 1024-bit integer announced, 3 bytes present.
  buffer_append(&b, "\x04\x00\x01\x02\x03", 5);
  mpz_t v;
  mpz_init(v);
  // 0x0400 is 1024 bits, or 128 bytes, against the three in the buffer.
  EXPECT_EXIT(buffer_get_mp_int(&b, v), testing::ExitedWithCode(255), kShort);
  mpz_clear(v);
  buffer_clear(&b);
  // A string longer than what follows.
  buffer_append(&b, "\x00\x00\x00\x10" "abc", 7);
  // The length says 16 and three bytes follow. The literal above is split because "\x10abc" would
  // be read as one long hex escape.
  EXPECT_EXIT(buffer_get_string(&b, NULL), testing::ExitedWithCode(255), kShort);
  buffer_free(&b);
}

TEST(WireDeathTest, StringLengthLimit)
{
  std::string big(BUFFER_MAX_STRING + 1, 's');
  Buffer b;
  buffer_init(&b);
  // The limit is inclusive and is enforced on reading: 262144 bytes come back whole, and one more
  // is still written but is fatal to read.
  buffer_put_string(&b, big.data(), BUFFER_MAX_STRING);
  unsigned int len;
  char *s = buffer_get_string(&b, &len);
  EXPECT_EQ(len, (unsigned int)BUFFER_MAX_STRING);
  xfree(s);
  buffer_put_string(&b, big.data(), BUFFER_MAX_STRING + 1);
  EXPECT_EXIT(buffer_get_string(&b, NULL), testing::ExitedWithCode(255),
              "Received packet with bad string length 262145");
  buffer_free(&b);
}

// Collects the blocks released through xfree_wipe, with their contents at
// that moment.
std::vector<Bytes> *wiped_blocks;
// Copies the block at the moment of the call, since it is about to be released and cannot be
// looked at later.
void record_wipe(const void *p, size_t n)
{
  if (wiped_blocks)
    wiped_blocks->push_back(Bytes((const unsigned char *)p, (const unsigned char *)p + n));
}

bool all_zero(const Bytes &b)
{
  for (unsigned char c : b)
    if (c)
      return false;
  return true;
}

TEST(Buffer, FreedAndOutgrownMemoryIsZero)
{
  std::vector<Bytes> blocks;
  wiped_blocks = &blocks;
  xfree_wipe_hook = record_wipe;
  Buffer b;
  buffer_init(&b);
  std::string secret(4000, 'K');
  buffer_append(&b, secret.data(), 4000);
  // 8000 bytes do not fit in 4096, so a block of 4096 + 4000 + 4096 = 12192 replaces the first.
  // The old block must go through the wiping release too, or the secret would stay behind in freed
  // memory.
  buffer_append(&b, secret.data(), 4000); // outgrows the first block
  buffer_free(&b);
  // The list is local to this test, so the hook and the pointer are cleared before it goes out of
  // scope.
  xfree_wipe_hook = NULL;
  wiped_blocks = NULL;
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].size(), 4096u);
  EXPECT_EQ(blocks[1].size(), 4096u + 4000u + 4096u);
  for (const auto &blk : blocks)
    EXPECT_TRUE(all_zero(blk));
}

TEST(XmallocDeathTest, NullPointers)
{
  // Unlike free, xfree treats NULL as a fatal error.
  EXPECT_EXIT(xfree(NULL), testing::ExitedWithCode(255),
              "xfree: NULL pointer given as argument");
  EXPECT_EXIT(xrealloc(NULL, 10), testing::ExitedWithCode(255),
              "xrealloc: NULL pointer given as argument");
  char *s = xstrdup("copy");
  EXPECT_STREQ(s, "copy");
  xfree(s);
}

struct PatternCase {
  const char *s;
  const char *pattern;
  int expect;
};

TEST(Match, Patterns)
{
  // A final star matches the empty rest, but a star followed by another star or a '?' needs at
  // least one character left. That is why "a**" refuses "a". Case counts here.
  const PatternCase cases[] = {
    {"", "*", 1},          {"a", "a*", 1},        {"a", "a**", 0},
    {"", "**", 0},         {"x.y.example", "*.example", 1},
    {"", "?", 0},          {"ab", "a?", 1},       {"abc", "a?", 0},
    {"abc", "*c", 1},      {"abc", "*b", 0},      {"Abc", "abc", 0},
    {"aXbXc", "a*b*c", 1}, {"abcd", "a*?d", 1},   {"ad", "a*?d", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(match_pattern(c.s, c.pattern), c.expect) << c.s << " ~ " << c.pattern;
}

// The matcher's rules spelled out, one recursion per choice: the matcher
// must agree with them everywhere.
static int spelled_out(const char *s, const char *p)
{
  if (!*p)
    return !*s;
  if (*p == '*') {
    p++;
    if (!*p)
      return 1;
    // With an ordinary character after the star, each place where it occurs in the name is tried,
    // and the match goes on just past it.
    if (*p != '?' && *p != '*') {
      for (; *s; s++)
        if (*s == *p && spelled_out(s + 1, p + 1))
          return 1;
      return 0;
    }
    // With '*' or '?' next, each non-empty tail is tried. For "**" against "" there is none, so
    // the loop is not entered and the result is 0.
    for (; *s; s++)
      if (spelled_out(s, p))
        return 1;
    return 0;
  }
  if (!*s || (*p != '?' && *p != *s))
    return 0;
  return spelled_out(s + 1, p + 1);
}

// Every string of up to max characters of the alphabet.
static std::vector<std::string> all_strings(const std::string &alphabet, size_t max)
{
  std::vector<std::string> out = {""};
  // The list grows while it is walked, so each string is extended in its turn, shorter ones first.
  // An index is used because push_back may move the elements. For "ab" and 2 the result is "", a,
  // b, aa, ab, ba, bb.
  for (size_t from = 0; from < out.size(); from++)
    if (out[from].size() < max)
      for (char c : alphabet)
        out.push_back(out[from] + c);
  return out;
}

TEST(Match, AgreesWithTheRulesOnEveryShortPattern)
{
  // 127 names against 1365 patterns, about 173000 pairs, still few enough for the recursive rules.
  std::vector<std::string> names = all_strings("ab", 6), patterns = all_strings("ab*?", 5);
  for (const auto &p : patterns)
    for (const auto &n : names)
      ASSERT_EQ(match_pattern(n.c_str(), p.c_str()), spelled_out(n.c_str(), p.c_str()))
          << n << " ~ " << p;
}

TEST(Match, LongNamesAgainstManyStarsTakeLinearWork)
{
  // Trying every split of the name between the stars never ends on these.
  std::string name(2000, 'a');
  // No time is measured: a matcher that tries every split shows itself by not finishing.
  EXPECT_EQ(match_pattern(name.c_str(), "*?*?*?*?*?*?*?*?*?*?b"), 0);
  EXPECT_EQ(match_pattern(name.c_str(), "***?*?c"), 0);
  EXPECT_EQ(match_pattern((name + "b").c_str(), "*?*?*?*?*?*?*?*?*?*?b"), 1);
  EXPECT_EQ(match_pattern(name.c_str(), "*a*a*a*a*a*a*a*a*a*a*"), 1);
}

TEST(Match, HostsAndUsers)
{
  EXPECT_EQ(match_host("gw.example.org", "10.1.2.3", "10.1.*"), 1);
  EXPECT_EQ(match_host("10.1.x", "192.168.0.1", "10.1.*"), 0); // against the address
  EXPECT_EQ(match_host("gw.example.org", "10.1.2.3", "*.org"), 1);
  EXPECT_EQ(match_host("10.1.2.3", NULL, "10.1.*"), 1); // no address: the name
  // Both halves around the '@' must match. An empty host half matches nothing here, and a pattern
  // without '@' is held against the user alone.
  EXPECT_EQ(match_user("joe", "gw.example.org", "10.1.2.3", "joe@*.org"), 1);
  EXPECT_EQ(match_user("ann", "gw.example.org", "10.1.2.3", "joe@*.org"), 0);
  EXPECT_EQ(match_user("joe", "gw.example.com", "10.1.2.3", "joe@*.org"), 0);
  EXPECT_EQ(match_user("joe", "gw.example.org", "10.1.2.3", "joe@"), 0);
  EXPECT_EQ(match_user("joe", "gw", "10.1.2.3", "j*"), 1);
}

TEST(Tilde, Expansion)
{
  struct passwd *pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  // Copied at once, because later passwd lookups may overwrite the storage that pw points to.
  std::string home = pw->pw_dir;
  const struct {
    const char *in;
    std::string out;
  } cases[] = {
    {"plain/file", "plain/file"},
    {"~", home},
    {"~/", home + "/"},
    {"~/x", home + "/x"},
    {"~root/x", std::string(getpwnam("root")->pw_dir) + "/x"},
  };
  for (const auto &c : cases) {
    char *r = tilde_expand_filename(c.in, getuid());
    EXPECT_EQ(std::string(r), c.out) << c.in;
    // The result is the caller's to free even when the name had no tilde.
    xfree(r);
  }
}

TEST(TildeDeathTest, UnknownAndTooLongUsers)
{
  EXPECT_EXIT(tilde_expand_filename("~nosuchuser/x", getuid()),
              testing::ExitedWithCode(255), "Unknown user nosuchuser\\.");
  // 100 characters are refused for their length, not reported as an unknown user.
  std::string longname = "~" + std::string(100, 'u') + "/x";
  EXPECT_EXIT(tilde_expand_filename(longname.c_str(), getuid()),
              testing::ExitedWithCode(255), "User name after tilde too long\\.");
}

TEST(Emulation, VersionTable)
{
  // The version handed back has major 1 and the peer's minor capped at 5, whatever the peer's
  // major: 0.9 and 1.9 both give 5, and 2.0 gives 0.
  const struct {
    int major, minor, result, flags, return_minor;
  } cases[] = {
    {0, 9, EMU_MAJOR_TOO_OLD, 0, 5},
    {1, 0, EMU_VERSION_1_0, 0, 0},
    {1, 1, EMU_COMPATIBLE, 3, 1},
    {1, 3, EMU_COMPATIBLE, 3, 3},
    {1, 4, EMU_COMPATIBLE, 2, 4},
    {1, 5, EMU_COMPATIBLE, 0, 5},
    {1, 9, EMU_PEER_NEWER, 0, 5},
    {2, 0, EMU_PEER_NEWER, 0, 0},
  };
  for (const auto &c : cases) {
    // The flags are global. Clearing them for each row keeps one row's result from passing for the
    // next one's, and the -1 values show an output that was never set.
    emulation_information = 0;
    int rmajor = -1, rminor = -1;
    EXPECT_EQ(check_emulation(c.major, c.minor, &rmajor, &rminor), c.result)
        << c.major << "." << c.minor;
    EXPECT_EQ(emulation_information, c.flags) << c.major << "." << c.minor;
    EXPECT_EQ(rmajor, 1);
    EXPECT_EQ(rminor, c.return_minor);
  }
  emulation_information = 0;
}

TEST(SignalsDeathTest, HandlerText)
{
  // The signal is raised in a child, as the handler ends the process. The number 10 in the text is
  // SIGUSR1 on common Linux platforms.
  EXPECT_EXIT(
      {
        signals_prevent_core();
        raise(SIGUSR1);
      },
      testing::ExitedWithCode(255), "\nReceived signal 10\\.\n");
}

// Runs in a child: the handlers would otherwise replace the sanitizers'.
int handler_layout_ok()
{
  signals_prevent_core();
  struct sigaction sa;
  int ok = 1;
  for (int sig : {SIGCHLD, SIGCONT, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGURG, SIGWINCH, SIGIO, SIGPWR}) {
    // With a NULL new action sigaction only reports the current one.
    sigaction(sig, NULL, &sa);
    ok &= sa.sa_handler == SIG_DFL;
  }
  for (int sig : {SIGHUP, SIGINT, SIGSEGV, SIGTERM, SIGALRM, 63}) {
    sigaction(sig, NULL, &sa);
    ok &= sa.sa_handler != SIG_DFL;
  }
  signals_reset();
  sigaction(SIGHUP, NULL, &sa);
  ok &= sa.sa_handler == SIG_DFL;
  return ok;
}

TEST(SignalsDeathTest, StopAndChildSignalsKeepDefaultHandling)
{
  // The child's exit status carries the result back to the parent, and the empty pattern accepts
  // any output.
  EXPECT_EXIT(_exit(handler_layout_ok() ? 0 : 1), testing::ExitedWithCode(0), "");
}

} // namespace
