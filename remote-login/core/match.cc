#include <cstring>

#include "util.h"
#include "xmalloc.h"

int match_pattern(const char *s, const char *pattern)
{
  for (;;) {
    if (!*pattern)
      return !*s;

    if (*pattern == '*') {
      pattern++;
      if (!*pattern)
        return 1;
      if (*pattern != '?' && *pattern != '*') {
        // Only positions where the next literal occurs can start a match.
        for (; *s; s++)
          if (*s == *pattern && match_pattern(s + 1, pattern + 1))
            return 1;
        return 0;
      }
      for (; *s; s++)
        if (match_pattern(s, pattern))
          return 1;
      return 0;
    }

    if (!*s)
      return 0;
    if (*pattern != '?' && *pattern != *s)
      return 0;
    s++;
    pattern++;
  }
}

int match_host(const char *host, const char *ipaddr, const char *pattern)
{
  if (ipaddr != NULL && strspn(pattern, "0123456789.*?") == strlen(pattern))
    return match_pattern(ipaddr, pattern);
  return match_pattern(host, pattern);
}

int match_user(const char *user, const char *host, const char *ipaddr,
               const char *pattern)
{
  const char *at = strchr(pattern, '@');
  if (at == NULL)
    return match_pattern(user, pattern);

  size_t len = (size_t)(at - pattern);
  char *user_pattern = (char *)xmalloc(len + 1);
  memcpy(user_pattern, pattern, len);
  user_pattern[len] = 0;
  int ok = match_pattern(user, user_pattern) &&
           match_host(host, ipaddr, at + 1);
  xfree(user_pattern);
  return ok;
}
