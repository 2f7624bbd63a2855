// The client's bodies of the logging interface: every message goes to
// standard error, ended by CR LF so that it shows right on a terminal in
// raw mode; there is no log file.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "log.h"
#include "xmalloc.h"

// Both flags stay 0 until log_init, so before that call debug() shows nothing while the other
// messages do appear.
static int log_debug = 0;
static int log_quiet = 0;
static char local_hostname[257];

// One entry in a singly linked list, newest first, of calls for fatal() to make; proc and context
// together identify it for removal.
struct fatal_cleanup {
  fatal_cleanup *next;
  void (*proc)(void *);
  void *context;
};
static fatal_cleanup *fatal_cleanups = NULL;
static int fatal_called = 0;

void log_init(const char *, int, int debug, int quiet, SyslogFacility)
{
  log_debug = debug;
  log_quiet = quiet;
  if (gethostname(local_hostname, sizeof(local_hostname)) < 0)
    fatal("gethostname: %.100s", strerror(errno));
  // gethostname may leave a truncated name without a terminator, so one is put in.
  local_hostname[sizeof(local_hostname) - 1] = 0;
}

static void emit(const char *prefix, const char *fmt, va_list ap)
{
  char buf[1024];
  vsnprintf(buf, sizeof(buf), fmt, ap);
  if (prefix)
    fprintf(stderr, "%s: %s\r\n", prefix, buf);
  else
    fprintf(stderr, "%s\r\n", buf);
  fflush(stderr);
}

// Formats and shows a message unless quiet (and, for debug, unless not
// verbose).
#define LOG_UNLESS_QUIET(prefix, wanted)                                       \
  do {                                                                         \
    if (log_quiet || !(wanted))                                                \
      return;                                                                  \
    va_list ap;                                                                \
    va_start(ap, fmt);                                                         \
    emit(prefix, fmt, ap);                                                     \
    va_end(ap);                                                                \
  } while (0)

// LOG_UNLESS_QUIET returns from the function it stands in and uses the parameter fmt by name, so
// it fits only void functions with a variadic fmt.
void log_msg(const char *fmt, ...)
{
  LOG_UNLESS_QUIET(NULL, 1);
}

void log_severity(SyslogSeverity, const char *fmt, ...)
{
  LOG_UNLESS_QUIET(NULL, 1);
}

void error(const char *fmt, ...)
{
  LOG_UNLESS_QUIET(NULL, 1);
}

void debug(const char *fmt, ...)
{
  LOG_UNLESS_QUIET(local_hostname, log_debug);
}

static void do_fatal_cleanups(void)
{
  // The flag is set before the list is walked, so a cleanup that itself ends in fatal() does not
  // start the walk again.
  if (fatal_called)
    return;
  fatal_called = 1;
  for (fatal_cleanup *cu = fatal_cleanups; cu; cu = cu->next)
    cu->proc(cu->context);
}

// The text is formatted before the cleanups run, so they cannot alter what the arguments refer to,
// and it is printed after them. log_quiet is not consulted: a fatal message shows even in quiet
// mode.
[[noreturn]] static void fatal_va(const char *fmt, va_list ap)
{
  char buf[1024];
  vsnprintf(buf, sizeof(buf), fmt, ap);
  do_fatal_cleanups();
  fprintf(stderr, "%s\n", buf);
  exit(255);
}

void fatal(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  fatal_va(fmt, ap);
}

void fatal_severity(SyslogSeverity, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  fatal_va(fmt, ap);
}

void fatal_add_cleanup(void (*proc)(void *), void *context)
{
  fatal_cleanup *cu = (fatal_cleanup *)xmalloc(sizeof(*cu));
  cu->proc = proc;
  cu->context = context;
  cu->next = fatal_cleanups;
  fatal_cleanups = cu;
}

// Unlinks the newest entry that matches in both values; cup points at the link itself, so the head
// of the list needs no special case. Removing what is not registered is fatal, so each removal
// needs an earlier add.
void fatal_remove_cleanup(void (*proc)(void *), void *context)
{
  for (fatal_cleanup **cup = &fatal_cleanups; *cup; cup = &(*cup)->next) {
    fatal_cleanup *cu = *cup;
    if (cu->proc == proc && cu->context == context) {
      *cup = cu->next;
      xfree(cu);
      return;
    }
  }
  fatal("fatal_remove_cleanup: no such cleanup function: 0x%lx 0x%lx\n", (unsigned long)proc,
        (unsigned long)context);
}

// Frees the entries without calling them.
void fatal_clear_cleanups(void)
{
  while (fatal_cleanups) {
    fatal_cleanup *cu = fatal_cleanups;
    fatal_cleanups = cu->next;
    xfree(cu);
  }
}
