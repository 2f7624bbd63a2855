// kerwind's bodies of the logging interface: syslog, and standard error
// as well in debugging mode; the cleanups that fatal runs.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "kerwind.h"
#include "log.h"
#include "xmalloc.h"

// Read by the core's agent-socket checks; the server never changes it.
uid_t original_real_uid = 0;

static int log_debug = 0;
static int log_quiet = 0;
static int log_on_stderr = 0;

struct fatal_cleanup {
  fatal_cleanup *next;
  void (*proc)(void *);
  void *context;
};
static fatal_cleanup *fatal_cleanups = NULL;
static int fatal_called = 0;
// Cleared in forked processes that take no part in the session: they must
// not remove the session's ticket or X authority file.
static int owns_session_files = 1;

void log_init(const char *av0, int on_stderr, int debug, int quiet, SyslogFacility facility)
{
  int log_facility;
  switch (facility) {
  case SYSLOG_FACILITY_DAEMON:
    log_facility = LOG_DAEMON;
    break;
  case SYSLOG_FACILITY_USER:
    log_facility = LOG_USER;
    break;
  case SYSLOG_FACILITY_AUTH:
    log_facility = LOG_AUTH;
    break;
  case SYSLOG_FACILITY_LOCAL0:
    log_facility = LOG_LOCAL0;
    break;
  case SYSLOG_FACILITY_LOCAL1:
    log_facility = LOG_LOCAL1;
    break;
  case SYSLOG_FACILITY_LOCAL2:
    log_facility = LOG_LOCAL2;
    break;
  case SYSLOG_FACILITY_LOCAL3:
    log_facility = LOG_LOCAL3;
    break;
  case SYSLOG_FACILITY_LOCAL4:
    log_facility = LOG_LOCAL4;
    break;
  case SYSLOG_FACILITY_LOCAL5:
    log_facility = LOG_LOCAL5;
    break;
  case SYSLOG_FACILITY_LOCAL6:
    log_facility = LOG_LOCAL6;
    break;
  case SYSLOG_FACILITY_LOCAL7:
    log_facility = LOG_LOCAL7;
    break;
  default:
    fprintf(stderr, "Unrecognized internal syslog facility code %d\n", (int)facility);
    exit(1);
  }
  log_debug = debug;
  log_quiet = quiet;
  log_on_stderr = on_stderr;
  closelog();
  openlog(av0, LOG_PID, log_facility);
}

int syslog_severity(SyslogSeverity severity)
{
  switch (severity) {
  case SYSLOG_SEVERITY_DEBUG:
    return LOG_DEBUG;
  case SYSLOG_SEVERITY_INFO:
    return LOG_INFO;
  case SYSLOG_SEVERITY_NOTICE:
    return LOG_NOTICE;
  case SYSLOG_SEVERITY_WARNING:
    return LOG_WARNING;
  case SYSLOG_SEVERITY_ERR:
    return LOG_ERR;
  case SYSLOG_SEVERITY_CRIT:
  default:
    return LOG_CRIT;
  }
}

static void emit(int priority, const char *prefix, const char *fmt, va_list ap)
{
  char buf[1024];
  vsnprintf(buf, sizeof(buf), fmt, ap);
  if (log_on_stderr)
    fprintf(stderr, "%s: %s\n", prefix, buf);
  syslog(priority, "%s: %.500s", prefix, buf);
}

void log_msg(const char *fmt, ...)
{
  if (log_quiet)
    return;
  va_list ap;
  va_start(ap, fmt);
  emit(LOG_INFO, "log", fmt, ap);
  va_end(ap);
}

void log_severity(SyslogSeverity severity, const char *fmt, ...)
{
  if (log_quiet)
    return;
  va_list ap;
  va_start(ap, fmt);
  emit(syslog_severity(severity), "log", fmt, ap);
  va_end(ap);
}

void debug(const char *fmt, ...)
{
  if (!log_debug || log_quiet)
    return;
  va_list ap;
  va_start(ap, fmt);
  emit(LOG_DEBUG, "debug", fmt, ap);
  va_end(ap);
}

void error(const char *fmt, ...)
{
  if (log_quiet)
    return;
  va_list ap;
  va_start(ap, fmt);
  emit(LOG_ERR, "error", fmt, ap);
  va_end(ap);
}

// Runs the cleanups once per process, newest first; a fatal raised by one
// of them finds the list already run and ends the process at once.
static void do_fatal_cleanups(void)
{
  if (fatal_called)
    return;
  fatal_called = 1;
  for (fatal_cleanup *cu = fatal_cleanups; cu; cu = cu->next) {
    debug("Calling cleanup 0x%lx(0x%lx)", (unsigned long)cu->proc, (unsigned long)cu->context);
    cu->proc(cu->context);
  }
  if (!owns_session_files)
    return;
  if (ticket) {
    if (strcmp(ticket, "none") == 0)
      ticket = NULL;
    else
      unlink(ticket);
  }
  if (xauthfile)
    unlink(xauthfile);
}

// Quiet mode logs nothing, but the cleanups still run: they give back the
// terminal, the login record and the session's files.
// Once the grace timer has fired, whatever failure the lost connection
// caused is reported as the time-out.
[[noreturn]] static void fatal_va(int priority, const char *fmt, va_list ap)
{
  if (!log_quiet) {
    char buf[1024];
    if (kerwind_grace_expired()) {
      priority = LOG_INFO;
      snprintf(buf, sizeof(buf), "Timeout before authentication.");
    } else {
      vsnprintf(buf, sizeof(buf), fmt, ap);
    }
    if (log_on_stderr)
      fprintf(stderr, "fatal: %s\n", buf);
    syslog(priority, "fatal: %.500s", buf);
  }
  do_fatal_cleanups();
  exit(1);
}

void fatal(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  fatal_va(LOG_ERR, fmt, ap);
}

void fatal_severity(SyslogSeverity severity, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  fatal_va(syslog_severity(severity), fmt, ap);
}

void fatal_add_cleanup(void (*proc)(void *), void *context)
{
  fatal_cleanup *cu = (fatal_cleanup *)xmalloc(sizeof(*cu));
  cu->proc = proc;
  cu->context = context;
  cu->next = fatal_cleanups;
  fatal_cleanups = cu;
}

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

void fatal_clear_cleanups(void)
{
  while (fatal_cleanups) {
    fatal_cleanup *cu = fatal_cleanups;
    fatal_cleanups = cu->next;
    xfree(cu);
  }
  owns_session_files = 0;
}
