// The test client's bodies of the SSH logging interface: lines are kept
// for the tests, and every fatal error is thrown as Disconnected.
#include <cstdarg>
#include <cstdio>
#include <sys/types.h>

#include "client.h"
#include "log.h"

uid_t original_real_uid = 0;

// The packet layer's reader does not free a disconnect reason before it
// ends the process; here that end is an exception.
extern "C" const char *__lsan_default_suppressions()
{
  return "leak:packet_read_poll\n";
}

namespace kt {

std::vector<std::string> &client_log()
{
  static std::vector<std::string> lines;
  return lines;
}

bool client_log_has(const std::string &text)
{
  for (auto &l : client_log())
    if (l.find(text) != std::string::npos)
      return true;
  return false;
}

} // namespace kt

static std::string format(const char *fmt, va_list ap)
{
  char buf[2048];
  vsnprintf(buf, sizeof(buf), fmt, ap);
  return buf;
}

static void keep(const char *prefix, const char *fmt, va_list ap)
{
  kt::client_log().push_back(prefix + format(fmt, ap));
}

void log_init(const char *, int, int, int, SyslogFacility)
{
}

void log_msg(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  keep("log: ", fmt, ap);
  va_end(ap);
}

void log_severity(SyslogSeverity, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  keep("log: ", fmt, ap);
  va_end(ap);
}

void error(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  keep("error: ", fmt, ap);
  va_end(ap);
}

void debug(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  keep("debug: ", fmt, ap);
  va_end(ap);
}

void fatal(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  std::string text = format(fmt, ap);
  va_end(ap);
  throw kt::Disconnected(text);
}

void fatal_severity(SyslogSeverity, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  std::string text = format(fmt, ap);
  va_end(ap);
  throw kt::Disconnected(text);
}

void fatal_add_cleanup(void (*)(void *), void *)
{
}

void fatal_remove_cleanup(void (*)(void *), void *)
{
}

void fatal_clear_cleanups(void)
{
}
