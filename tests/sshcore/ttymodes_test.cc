// Terminal modes written from one real pseudo-terminal and applied to
// another.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "packet.h"
#include "testlog.h"
#include "testutil.h"
#include "ttymodes.h"

namespace {

// The packet layer talks to itself through one pipe.
class TtyModes : public testing::Test {
protected:
  // loop[0] is the read end and loop[1] the write end, so what packet_send writes is what the next
  // packet_read takes in. One thread does both, so a packet has to fit in the pipe's buffer or the
  // write would block for good.
  int loop[2];
  // Pair 0 is the terminal whose modes are sent and pair 1 the one they are applied to. The
  // masters stay open because closing one hangs up its slave.
  int master[2], slave[2];
  RandomState pool;
  void SetUp() override
  {
    fixed_pool(&pool, 1);
    ASSERT_EQ(pipe(loop), 0);
    packet_set_connection(loop[0], loop[1], &pool);
    for (int i = 0; i < 2; i++)
      ASSERT_EQ(openpty(&master[i], &slave[i], NULL, NULL, NULL), 0);
  }
  void TearDown() override
  {
    packet_close();
    for (int i = 0; i < 2; i++) {
      close(master[i]);
      close(slave[i]);
    }
  }
  // Sends a pty request whose modes tail is built by fill, and takes it in.
  void round_trip(void (*fill)(int), int fd_from)
  {
    // fill runs between start and send, so whatever it puts is the whole payload. No terminal name
    // or window size goes ahead of the modes, which leaves the read position at the first opcode
    // when this returns.
    packet_start(SSH_CMSG_REQUEST_PTY);
    fill(fd_from);
    packet_send();
    ASSERT_EQ(packet_read(), SSH_CMSG_REQUEST_PTY);
  }
};

// The test below passes the table lengths as literals (12, 13 and 6). A flag added here without
// raising its count would be compared but never set.
const tcflag_t kIflags[] = {IGNPAR, PARMRK, INPCK, ISTRIP, INLCR, IGNCR,
                            ICRNL,  IUCLC,  IXON,  IXANY,  IXOFF, IMAXBEL};
const tcflag_t kLflags[] = {ISIG,   ICANON, XCASE,  ECHO,    ECHOE,  ECHOK, ECHONL,
                            NOFLSH, TOSTOP, IEXTEN, ECHOCTL, ECHOKE, PENDIN};
const tcflag_t kOflags[] = {OPOST, OLCUC, ONLCR, OCRNL, ONOCR, ONLRET};
const int kChars[] = {VINTR,  VQUIT, VERASE, VKILL,    VEOF,    VEOL,   VEOL2,
                      VSTART, VSTOP, VSUSP,  VREPRINT, VWERASE, VLNEXT, VDISCARD};

// Bit i of pattern decides whether flags[i] is in the result: 0x55555555 takes entries 0, 2 and 4
// of kOflags, which are OPOST, ONLCR and ONOCR. A pattern of ~0u gives the mask of the whole
// table.
tcflag_t pick(const tcflag_t *flags, size_t n, unsigned pattern)
{
  tcflag_t out = 0;
  for (size_t i = 0; i < n; i++)
    if ((pattern >> (i % 32)) & 1)
      out |= flags[i];
  return out;
}

// Each flag is compared by itself so that a failure names it, and bits outside the tables may
// differ between the two terminals.
void expect_same_modes(const struct termios &a, const struct termios &b)
{
  for (int c : kChars)
    EXPECT_EQ(a.c_cc[c], b.c_cc[c]) << "c_cc " << c;
  for (tcflag_t f : kIflags)
    EXPECT_EQ(a.c_iflag & f, b.c_iflag & f) << "iflag " << f;
  for (tcflag_t f : kLflags)
    EXPECT_EQ(a.c_lflag & f, b.c_lflag & f) << "lflag " << f;
  for (tcflag_t f : kOflags)
    EXPECT_EQ(a.c_oflag & f, b.c_oflag & f) << "oflag " << f;
  EXPECT_EQ(a.c_cflag & (CSIZE | PARENB | PARODD), b.c_cflag & (CSIZE | PARENB | PARODD));
}

TEST_F(TtyModes, SettingsSurviveTheTripToAnotherTerminal)
{
  // Everything on, everything off, then two alternating halves in which neighbours differ, so a
  // flag mapped to its neighbour's opcode shows up.
  const unsigned patterns[] = {0xffffffffu, 0x0, 0x55555555u, 0xaaaaaaaau};
  for (unsigned pattern : patterns) {
    SCOPED_TRACE(pattern);
    struct termios want;
    ASSERT_EQ(tcgetattr(slave[0], &want), 0);
    // The table's flags are cleared first and then set from the pattern; other bits keep the
    // terminal's own values.
    want.c_iflag = (want.c_iflag & ~pick(kIflags, 12, ~0u)) | pick(kIflags, 12, pattern);
    want.c_lflag = (want.c_lflag & ~pick(kLflags, 13, ~0u)) | pick(kLflags, 13, pattern);
    want.c_oflag = (want.c_oflag & ~pick(kOflags, 6, ~0u)) | pick(kOflags, 6, pattern);
    // The size is CS8 in every round because seven bits do not survive the trip, as the next test
    // shows.
    want.c_cflag = (want.c_cflag & ~(CSIZE | PARENB | PARODD)) | CS8 |
                   ((pattern & 1) ? PARENB | PARODD : 0);
    // Neighbouring slots get different values, so swapped characters are noticed. Pattern 0 gives
    // 1 to 14 and 0xffffffff gives 8 to 21, so none is 0, which Linux takes as a disabled
    // character.
    for (size_t i = 0; i < sizeof(kChars) / sizeof(kChars[0]); i++)
      want.c_cc[kChars[i]] = (cc_t)(1 + i + (pattern & 7));
    cfsetispeed(&want, pattern & 1 ? B38400 : B230400);
    cfsetospeed(&want, pattern & 1 ? B230400 : B38400);
    ASSERT_EQ(tcsetattr(slave[0], TCSANOW, &want), 0);
    // tcsetattr succeeds when only some of the changes took effect, so the comparison uses what
    // the terminal really holds.
    ASSERT_EQ(tcgetattr(slave[0], &want), 0);

    round_trip(tty_make_modes, slave[0]);
    tty_parse_modes(slave[1]);
    EXPECT_EQ(packet_get_len(), 0u);
    struct termios got;
    ASSERT_EQ(tcgetattr(slave[1], &got), 0);
    expect_same_modes(want, got);
    EXPECT_EQ(cfgetispeed(&got), cfgetispeed(&want));
    EXPECT_EQ(cfgetospeed(&got), cfgetospeed(&want));
  }
}

TEST_F(TtyModes, SevenBitArrivesAsEightBitAndOddSpeedsAs9600)
{
  struct termios t;
  ASSERT_EQ(tcgetattr(slave[0], &t), 0);
  t.c_cflag = (t.c_cflag & ~CSIZE) | CS7;
  cfsetispeed(&t, B460800);
  cfsetospeed(&t, B460800);
  ASSERT_EQ(tcsetattr(slave[0], TCSANOW, &t), 0);
  round_trip(tty_make_modes, slave[0]);
  // The first items are the speeds: 193 and 192 with 9600.
  tty_parse_modes(slave[1]);
  struct termios got;
  ASSERT_EQ(tcgetattr(slave[1], &got), 0);
  EXPECT_EQ(got.c_cflag & CSIZE, (tcflag_t)CS8);
  EXPECT_EQ(cfgetispeed(&got), (speed_t)B9600);
  EXPECT_EQ(cfgetospeed(&got), (speed_t)B9600);
}

void unknown_opcodes(int)
{
  packet_put_char(3); // VERASE
  packet_put_char(0x7f);
  packet_put_char(20); // unknown, one byte
  packet_put_char(99);
  packet_put_char(150); // unknown, four bytes
  packet_put_int(0x01020304);
  packet_put_char(53); // ECHO off
  packet_put_char(0);
  packet_put_char(200); // ends the list
  packet_put_char(4);   // never read as VKILL...
  packet_put_char(21);
  packet_put_char(0);
}

TEST_F(TtyModes, UnknownOpcodesAreSkippedAndTheRestDropped)
{
  testlog_reset();
  struct termios before;
  ASSERT_EQ(tcgetattr(slave[1], &before), 0);
  // ECHO is switched on beforehand, so finding it off later proves that opcode 53 was applied.
  before.c_lflag |= ECHO;
  ASSERT_EQ(tcsetattr(slave[1], TCSANOW, &before), 0);
  round_trip(unknown_opcodes, -1);
  tty_parse_modes(slave[1]);
  struct termios got;
  ASSERT_EQ(tcgetattr(slave[1], &got), 0);
  EXPECT_EQ(got.c_cc[VERASE], 0x7f);
  EXPECT_EQ(got.c_lflag & ECHO, 0u);
  EXPECT_EQ(got.c_cc[VKILL], before.c_cc[VKILL]);
  EXPECT_EQ(testlog_count("Ignoring unsupported tty mode opcode 20 (0x14)"), 1);
  EXPECT_EQ(testlog_count("Ignoring unsupported tty mode opcode 150 (0x96)"), 1);
  EXPECT_EQ(testlog_count("log: parse_tty_modes: unknown opcode 200"), 1);
  // Nothing is left behind to end the session at the next packet.
  EXPECT_EQ(packet_get_len(), 0u);
  packet_start(SSH_CMSG_EXEC_SHELL);
  packet_send();
  EXPECT_EQ(packet_read(), SSH_CMSG_EXEC_SHELL);
}

// Two bytes follow the list's own end byte; the parser has to swallow these as well.
void modes_then_trailing_bytes(int fd)
{
  tty_make_modes(fd);
  packet_put_char(7);
  packet_put_char(8);
}

TEST_F(TtyModes, NoTerminalLeavesNothingBehind)
{
  int devnull = open("/dev/null", O_RDWR);
  ASSERT_GE(devnull, 0);
  testlog_reset();
  round_trip(tty_make_modes, devnull); // not a terminal: the end byte only
  EXPECT_EQ(testlog_count("log: tcgetattr: "), 1);
  EXPECT_EQ(packet_get_len(), 1u);
  // No parser runs on this packet, so its one byte is taken here before the next packet is read.
  packet_get_all();

  round_trip(modes_then_trailing_bytes, slave[0]);
  // Even when the modes cannot be applied, the tail of the packet must be consumed.
  tty_parse_modes(devnull);
  EXPECT_EQ(packet_get_len(), 0u);
  round_trip(modes_then_trailing_bytes, slave[0]);
  tty_parse_modes(slave[1]);
  EXPECT_EQ(packet_get_len(), 0u);
  close(devnull);
}

} // namespace
