/*
 * Carries terminal settings between a tty and the packet stream as a list of opcodes, each
 * followed by its argument and closed by TTY_OP_END. tty_make_modes reads the terminal and writes
 * both speeds, then each entry of tty_modes; tty_parse_modes reads such a list, edits a copy of
 * the current settings and applies it in one step. Both work from the same two tables, so a new
 * table entry takes effect in both directions.
 */
#include "ttymodes.h"

#include <cerrno>
#include <cstring>
#include <termios.h>

#include "log.h"
#include "packet.h"

enum ModeKind { MODE_CC, MODE_IFLAG, MODE_LFLAG, MODE_OFLAG, MODE_CFLAG };

struct TtyMode {
  int opcode;
  ModeKind kind;
  tcflag_t value; // c_cc index, or the flag bits
};

// In the order they are written.
static const TtyMode tty_modes[] = {
  {1, MODE_CC, VINTR},     {2, MODE_CC, VQUIT},      {3, MODE_CC, VERASE},
  {4, MODE_CC, VKILL},     {5, MODE_CC, VEOF},       {6, MODE_CC, VEOL},
  {7, MODE_CC, VEOL2},     {8, MODE_CC, VSTART},     {9, MODE_CC, VSTOP},
  {10, MODE_CC, VSUSP},    {12, MODE_CC, VREPRINT},  {13, MODE_CC, VWERASE},
  {14, MODE_CC, VLNEXT},   {18, MODE_CC, VDISCARD},
  {30, MODE_IFLAG, IGNPAR}, {31, MODE_IFLAG, PARMRK}, {32, MODE_IFLAG, INPCK},
  {33, MODE_IFLAG, ISTRIP}, {34, MODE_IFLAG, INLCR},  {35, MODE_IFLAG, IGNCR},
  {36, MODE_IFLAG, ICRNL},  {37, MODE_IFLAG, IUCLC},  {38, MODE_IFLAG, IXON},
  {39, MODE_IFLAG, IXANY},  {40, MODE_IFLAG, IXOFF},  {41, MODE_IFLAG, IMAXBEL},
  {50, MODE_LFLAG, ISIG},   {51, MODE_LFLAG, ICANON}, {52, MODE_LFLAG, XCASE},
  {53, MODE_LFLAG, ECHO},   {54, MODE_LFLAG, ECHOE},  {55, MODE_LFLAG, ECHOK},
  {56, MODE_LFLAG, ECHONL}, {57, MODE_LFLAG, NOFLSH}, {58, MODE_LFLAG, TOSTOP},
  {59, MODE_LFLAG, IEXTEN}, {60, MODE_LFLAG, ECHOCTL}, {61, MODE_LFLAG, ECHOKE},
  {62, MODE_LFLAG, PENDIN},
  {70, MODE_OFLAG, OPOST},  {71, MODE_OFLAG, OLCUC},  {72, MODE_OFLAG, ONLCR},
  {73, MODE_OFLAG, OCRNL},  {74, MODE_OFLAG, ONOCR},  {75, MODE_OFLAG, ONLRET},
  {90, MODE_CFLAG, CS7},    {91, MODE_CFLAG, CS8},    {92, MODE_CFLAG, PARENB},
  {93, MODE_CFLAG, PARODD},
};

static const struct {
  speed_t speed;
  unsigned int baud;
} baud_table[] = {
  {B0, 0},         {B50, 50},       {B75, 75},       {B110, 110},
  {B134, 134},     {B150, 150},     {B200, 200},     {B300, 300},
  {B600, 600},     {B1200, 1200},   {B1800, 1800},   {B2400, 2400},
  {B4800, 4800},   {B9600, 9600},   {B19200, 19200}, {B38400, 38400},
  {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
};

// Speeds travel as plain baud numbers because speed_t constants differ between systems. A speed
// missing from baud_table is sent as 9600.
static unsigned int speed_to_baud(speed_t speed)
{
  for (const auto &b : baud_table)
    if (b.speed == speed)
      return b.baud;
  return 9600;
}

// Reverse of speed_to_baud: a rate that is not in the table, such as 12345, becomes B9600.
static speed_t baud_to_speed(unsigned int baud)
{
  for (const auto &b : baud_table)
    if (b.baud == baud)
      return b.speed;
  return B9600;
}

// Callers deal with MODE_CC first, since the default branch would hand back c_cflag for it too.
static tcflag_t *mode_flags(struct termios *tio, ModeKind kind)
{
  switch (kind) {
  case MODE_IFLAG:
    return &tio->c_iflag;
  case MODE_LFLAG:
    return &tio->c_lflag;
  case MODE_OFLAG:
    return &tio->c_oflag;
  default:
    return &tio->c_cflag;
  }
}

void tty_make_modes(int fd)
{
  struct termios tio;
  // Without a terminal to read, a bare TTY_OP_END is still sent, so the receiver finds a complete,
  // empty list.
  if (tcgetattr(fd, &tio) < 0) {
    packet_put_char(TTY_OP_END);
    log_msg("tcgetattr: %.100s", strerror(errno));
    return;
  }
  packet_put_char(TTY_OP_OSPEED);
  packet_put_int(speed_to_baud(cfgetospeed(&tio)));
  packet_put_char(TTY_OP_ISPEED);
  packet_put_int(speed_to_baud(cfgetispeed(&tio)));
  for (const auto &m : tty_modes) {
    packet_put_char(m.opcode);
    if (m.kind == MODE_CC)
      packet_put_char(tio.c_cc[m.value]);
    else
      // Any bit of the mask counts, so a 7-bit terminal sends CS7 and CS8.
      packet_put_char((*mode_flags(&tio, m.kind) & m.value) != 0);
  }
  packet_put_char(TTY_OP_END);
}

// The modes are the last items of their packet: whatever is left when the
// list ends early (or cannot be applied) is dropped, or the packet layer
// would take it for junk and end the session at the next packet.
void tty_parse_modes(int fd)
{
  // Starts from the terminal's current settings, so modes the list does not mention keep their
  // value.
  struct termios tio;
  if (tcgetattr(fd, &tio) < 0) {
    packet_get_all();
    return;
  }
  for (;;) {
    int opcode = packet_get_char();
    if (opcode == TTY_OP_END)
      break;
    if (opcode == TTY_OP_ISPEED || opcode == TTY_OP_OSPEED) {
      unsigned int baud = packet_get_int();
      speed_t speed = baud_to_speed(baud);
      if (opcode == TTY_OP_ISPEED) {
        if (cfsetispeed(&tio, speed) < 0)
          error("cfsetispeed failed for %d", (int)baud);
      } else if (cfsetospeed(&tio, speed) < 0) {
        error("cfsetospeed failed for %d", (int)baud);
      }
      continue;
    }
    // Stays NULL for an opcode outside the table, which then falls through to the skipping code
    // below.
    const TtyMode *mode = NULL;
    for (const auto &m : tty_modes)
      if (m.opcode == opcode)
        mode = &m;
    if (mode != NULL) {
      int value = packet_get_char();
      if (mode->kind == MODE_CC) {
        tio.c_cc[mode->value] = (cc_t)value;
      } else {
        // CS8 stands for the whole character-size mask.
        tcflag_t bits = mode->opcode == 91 ? CSIZE : mode->value;
        tcflag_t *flags = mode_flags(&tio, mode->kind);
        if (value)
          *flags |= bits;
        else
          *flags &= ~bits;
      }
      continue;
    }
    debug("Ignoring unsupported tty mode opcode %d (0x%x)", opcode, opcode);
    // The argument of an unsupported opcode must still be consumed, or its bytes would be read as
    // the next opcode. Its size follows from the range: opcode 11 skips one byte, 130 skips an
    // int. For 160 the size is unknown, so parsing stops there, and the modes gathered so far are
    // still applied.
    if (opcode >= 1 && opcode <= 127) {
      packet_get_char();
    } else if (opcode >= 128 && opcode <= 159) {
      packet_get_int();
    } else {
      log_msg("parse_tty_modes: unknown opcode %d", opcode);
      break;
    }
  }
  packet_get_all();
  if (tcsetattr(fd, TCSANOW, &tio) < 0)
    log_msg("Setting tty modes failed: %.100s", strerror(errno));
}
