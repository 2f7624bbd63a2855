#include <cstring>

#include "util.h"
#include "xmalloc.h"

// Greedy matching that goes back only to the last '*': a later star can
// take up whatever an earlier one would have, so no other choice needs to be
// tried again, and the work is bounded by the name's length times the
// pattern's. A run of two or more stars needs a character of s where it
// starts: 'a**' does not match 'a', and '**' not the empty string.
int match_pattern(const char *s, const char *pattern)
{
  const char *star = NULL; // the pattern after the last run of stars
  const char *resume = NULL; // where that run's match ends for now
  for (;;) {
    if (*pattern == '*') {
      int run = 0;
      while (*pattern == '*') {
        pattern++;
        run++;
      }
      if (!*pattern)
        return run == 1 || *s;
      if (run > 1 && !*s)
        return 0; // going back only moves further along s
      star = pattern;
      resume = s;
      continue;
    }
    if (*pattern && *s && (*pattern == '?' || *pattern == *s)) {
      s++;
      pattern++;
      continue;
    }
    if (!*pattern && !*s)
      return 1;
    if (star == NULL || !*resume)
      return 0;
    s = ++resume; // the last run of stars takes one character more
    pattern = star;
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
