// Asking the user: a passphrase or password read from the terminal with
// echo off (or from the prompt program when there is no terminal but a
// display), and the yes/no confirmation of the known-hosts check.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "client.h"
#include "log.h"
#include "userfile.h"
#include "xmalloc.h"

// The terminal's modes while echo is off, for the interrupt handler.
static int saved_tty_fd = -1;
static struct termios saved_tty_modes;
static struct sigaction saved_sigint;

static void intr_handler(int sig)
{
  if (saved_tty_fd >= 0)
    tcsetattr(saved_tty_fd, TCSANOW, &saved_tty_modes);
  sigaction(SIGINT, &saved_sigint, NULL);
  kill(getpid(), sig);
}

static void put_stderr(const char *text)
{
  size_t len = strlen(text);
  while (len > 0) {
    ssize_t n = write(2, text, len);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    text += n;
    len -= (size_t)n;
  }
}

void make_printable_prompt(char *out, const char *prompt, int quote, unsigned int max)
{
  unsigned int len = 0;
  for (const unsigned char *cp = (const unsigned char *)prompt; *cp; cp++) {
    char piece[5];
    unsigned int n = 0;
    unsigned char c = *cp;
    if (quote && c == '\'') {
      memcpy(piece, "'\\''", 4);
      n = 4;
    } else if (c < 128 && (isprint(c) || isspace(c))) {
      piece[n++] = (char)c;
    } else if (c < 32 || c == 127) {
      piece[n++] = '^';
      piece[n++] = c == 127 ? '?' : (char)(c + 64);
    } else if (c > 128) {
      piece[n++] = (char)c;
    }
    // A piece that does not fit ends the text: a quote is never cut in two.
    if (len + n > max)
      break;
    memcpy(out + len, piece, n);
    len += n;
  }
  out[len] = 0;
}

// Reads one line from fd, one byte at a time so that nothing beyond the
// line is taken from the terminal; at most size - 1 bytes, the newline
// dropped.  -1 at end of file before any byte.
static int read_line(int fd, char *buf, unsigned int size)
{
  unsigned int len = 0;
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      if (len == 0) {
        buf[0] = 0;
        return -1;
      }
      break;
    }
    if (c == '\n')
      break;
    if (len + 1 < size)
      buf[len++] = c;
  }
  buf[len] = 0;
  return (int)len;
}

static char *read_passphrase_from_program(uid_t uid, const char *prompt)
{
  put_stderr("Executing kerwin-askpass to query the password...\n");
  // The command line cuts the quoted prompt at 400 characters; the
  // conversion stops there too, at a whole piece.
  char quoted[512];
  make_printable_prompt(quoted, prompt, 1, 400);
  char command[512];
  snprintf(command, sizeof(command), "kerwin-askpass '%.400s'", quoted);
  UserFile *uf = userfile_popen(uid, command, "r");
  if (uf == NULL) {
    fprintf(stderr, "Could not query passphrase: '%.200s' failed.\n", command);
    exit(1);
  }
  char line[1024];
  if (userfile_gets(line, sizeof(line), uf) == NULL) {
    userfile_pclose(uf);
    fprintf(stderr, "No passphrase supplied.  Exiting.\n");
    exit(1);
  }
  userfile_pclose(uf);
  line[strcspn(line, "\n")] = 0;
  char *result = xstrdup(line);
  wipe(line, sizeof(line));
  return result;
}

char *read_passphrase(uid_t uid, const char *prompt, int from_stdin)
{
  int fd = 0;
  if (!from_stdin) {
    fd = open("/dev/tty", O_RDWR | O_NOCTTY);
    if (fd < 0) {
      if (getenv("DISPLAY"))
        return read_passphrase_from_program(uid, prompt);
      put_stderr("You have no controlling tty and no DISPLAY.  Cannot read passphrase.\n");
      exit(1);
    }
  }

  char shown[512];
  make_printable_prompt(shown, prompt, 0, 508);
  put_stderr(shown);

  int have_modes = tcgetattr(fd, &saved_tty_modes) == 0;
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = intr_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &saved_sigint);
  if (have_modes) {
    saved_tty_fd = fd;
    struct termios quiet = saved_tty_modes;
    quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHOE | ECHOK | ECHONL);
    tcsetattr(fd, TCSANOW, &quiet);
  }

  char line[1024];
  int len = read_line(fd, line, sizeof(line));

  if (have_modes)
    tcsetattr(fd, TCSANOW, &saved_tty_modes);
  saved_tty_fd = -1;
  sigaction(SIGINT, &saved_sigint, NULL);
  put_stderr("\n");
  if (!from_stdin)
    close(fd);
  if (len < 0)
    exit(1);
  char *result = xstrdup(line);
  wipe(line, sizeof(line));
  return result;
}

void read_confirmation(const char *prompt)
{
  int fd = 0;
  if (!isatty(0)) {
    fd = open("/dev/tty", O_RDWR | O_NOCTTY);
    if (fd < 0) {
      put_stderr("You have no controlling tty.  Cannot read confirmation.\n");
      exit(1);
    }
  }
  for (;;) {
    put_stderr(prompt);
    char line[1024];
    if (read_line(fd, line, sizeof(line)) < 0) {
      put_stderr("\nAborted by user\n");
      exit(1);
    }
    char *cp = line;
    while (isspace((unsigned char)*cp))
      cp++;
    size_t len = strlen(cp);
    while (len > 0 && isspace((unsigned char)cp[len - 1]))
      cp[--len] = 0;
    if (strcmp(cp, "no") == 0)
      exit(1);
    if (strcmp(cp, "yes") == 0)
      break;
  }
  if (fd != 0)
    close(fd);
}
