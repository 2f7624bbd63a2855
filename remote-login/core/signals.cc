/*
 * Makes signals 1 to 63, apart from two ranges left at their default, print their number and end
 * the process with status 255.
 */
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "util.h"

// Runs inside a signal handler: only async-signal-safe calls.
static void signal_handler(int sig)
{
  char msg[40] = "\nReceived signal ";
  size_t len = strlen(msg);
  char digits[12];
  int n = 0;
  unsigned int v = (unsigned int)sig;
  // Digits come out lowest first: 15 is stored as 5, 1 and copied backwards below.
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n > 0)
    msg[len++] = digits[--n];
  msg[len++] = '.';
  msg[len++] = '\n';
  ssize_t r = write(2, msg, len);
  (void)r;
  _exit(255);
}

void signals_prevent_core(void)
{
  for (int sig = 1; sig <= 63; sig++) {
    if ((sig >= 17 && sig <= 23) || (sig >= 28 && sig <= 30))
      signal(sig, SIG_DFL);
    else
      signal(sig, signal_handler);
  }
}

void signals_reset(void)
{
  for (int sig = 1; sig <= 63; sig++)
    signal(sig, SIG_DFL);
}
