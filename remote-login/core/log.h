// The logging interface that the SSH core calls.  Each SSH program
// (kerwind, kerwin) defines the bodies; the core only declares them.
#ifndef KERWIN_LOG_H
#define KERWIN_LOG_H

#define KERWIN_PRINTF(f, a) __attribute__((format(printf, f, a)))

enum SyslogFacility {
  SYSLOG_FACILITY_DAEMON = 0,
  SYSLOG_FACILITY_USER = 1,
  SYSLOG_FACILITY_AUTH = 2,
  SYSLOG_FACILITY_LOCAL0 = 3,
  SYSLOG_FACILITY_LOCAL1 = 4,
  SYSLOG_FACILITY_LOCAL2 = 5,
  SYSLOG_FACILITY_LOCAL3 = 6,
  SYSLOG_FACILITY_LOCAL4 = 7,
  SYSLOG_FACILITY_LOCAL5 = 8,
  SYSLOG_FACILITY_LOCAL6 = 9,
  SYSLOG_FACILITY_LOCAL7 = 10
};

enum SyslogSeverity {
  SYSLOG_SEVERITY_DEBUG = 0,
  SYSLOG_SEVERITY_INFO = 1,
  SYSLOG_SEVERITY_NOTICE = 2,
  SYSLOG_SEVERITY_WARNING = 3,
  SYSLOG_SEVERITY_ERR = 4,
  SYSLOG_SEVERITY_CRIT = 5
};

void log_init(const char *av0, int on_stderr, int debug, int quiet,
              SyslogFacility facility);
void log_msg(const char *fmt, ...) KERWIN_PRINTF(1, 2);
void log_severity(SyslogSeverity severity, const char *fmt, ...)
    KERWIN_PRINTF(2, 3);
void error(const char *fmt, ...) KERWIN_PRINTF(1, 2);
void debug(const char *fmt, ...) KERWIN_PRINTF(1, 2);
[[noreturn]] void fatal(const char *fmt, ...) KERWIN_PRINTF(1, 2);
[[noreturn]] void fatal_severity(SyslogSeverity severity, const char *fmt, ...)
    KERWIN_PRINTF(2, 3);

// Cleanups that fatal runs once per process, newest first.
void fatal_add_cleanup(void (*proc)(void *context), void *context);
void fatal_remove_cleanup(void (*proc)(void *context), void *context);
// Forgets every registered cleanup without running it.  A forked child
// that will not take part in the parent's session (the user-file helper,
// a command's child) calls it, so that its own fatal cannot shut down
// the parent's connection or release the parent's terminal.
void fatal_clear_cleanups(void);

#endif
