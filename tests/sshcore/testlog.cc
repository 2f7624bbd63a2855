/*
 * Provides the logging calls that the tested code links against and keeps the messages for tests
 * to search. The ordinary calls check the quiet flag and go through emit, which stores a line and
 * prints it. The fatal calls take another path: they run the registered cleanups, print to
 * standard error only and exit with 255, so a test sees them from outside the process.
 */
#include "testlog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

// The program global the agent-socket checks read; tests set it.
uid_t original_real_uid = 0;

static int log_debug_flag = 1;
static int log_quiet_flag = 0;

// One registered cleanup. New ones go to the front of the list, so the latest runs first.
struct Cleanup {
  Cleanup *next;
  void (*proc)(void *);
  void *context;
};
static Cleanup *fatal_cleanups;
static int fatal_called;

// Built on first use, so messages logged during static initialization find it ready.
std::vector<std::string> &testlog_lines(void)
{
  static std::vector<std::string> lines;
  return lines;
}

void testlog_reset(void)
{
  testlog_lines().clear();
}

int testlog_count(const std::string &text)
{
  int n = 0;
  for (const auto &l : testlog_lines())
    if (l.find(text) != std::string::npos)
      n++;
  return n;
}

static void emit(const char *prefix, const char *fmt, va_list ap)
{
  // Longer messages are cut to 1023 characters.
  char buf[1024];
  vsnprintf(buf, sizeof(buf), fmt, ap);
  testlog_lines().push_back(std::string(prefix) + buf);
  fprintf(stderr, "%s%s\n", prefix, buf);
}

void log_init(const char *, int, int debug, int quiet, SyslogFacility)
{
  log_debug_flag = debug;
  log_quiet_flag = quiet;
}

void log_msg(const char *fmt, ...)
{
  if (log_quiet_flag)
    return;
  va_list ap;
  va_start(ap, fmt);
  emit("log: ", fmt, ap);
  va_end(ap);
}

void log_severity(SyslogSeverity, const char *fmt, ...)
{
  if (log_quiet_flag)
    return;
  va_list ap;
  va_start(ap, fmt);
  emit("log: ", fmt, ap);
  va_end(ap);
}

void error(const char *fmt, ...)
{
  if (log_quiet_flag)
    return;
  va_list ap;
  va_start(ap, fmt);
  emit("error: ", fmt, ap);
  va_end(ap);
}

void debug(const char *fmt, ...)
{
  if (log_quiet_flag || !log_debug_flag)
    return;
  va_list ap;
  va_start(ap, fmt);
  emit("debug: ", fmt, ap);
  va_end(ap);
}

static void do_fatal_cleanups(void)
{
  // A cleanup may itself call fatal; the flag keeps that second call from running the list again.
  if (fatal_called)
    return;
  fatal_called = 1;
  for (Cleanup *cu = fatal_cleanups; cu; cu = cu->next)
    cu->proc(cu->context);
}

[[noreturn]] static void fatal_va(const char *fmt, va_list ap)
{
  char buf[1024];
  // The text is formed before the cleanups run, as they may release what the arguments point to.
  vsnprintf(buf, sizeof(buf), fmt, ap);
  do_fatal_cleanups();
  fprintf(stderr, "fatal: %s\n", buf);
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
  Cleanup *cu = (Cleanup *)malloc(sizeof(Cleanup));
  cu->proc = proc;
  cu->context = context;
  cu->next = fatal_cleanups;
  fatal_cleanups = cu;
}

void fatal_remove_cleanup(void (*proc)(void *), void *context)
{
  // Walks the links themselves, so removing the first entry needs no special case. Only the latest
  // matching registration goes, and it is freed without being run.
  for (Cleanup **cup = &fatal_cleanups; *cup; cup = &(*cup)->next) {
    Cleanup *cu = *cup;
    if (cu->proc == proc && cu->context == context) {
      *cup = cu->next;
      free(cu);
      return;
    }
  }
  fatal("fatal_remove_cleanup: no such cleanup function: 0x%lx 0x%lx\n",
        (unsigned long)proc, (unsigned long)context);
}

void fatal_clear_cleanups(void)
{
  while (fatal_cleanups) {
    Cleanup *cu = fatal_cleanups;
    fatal_cleanups = cu->next;
    free(cu);
  }
}
