/*
 * Replaces a leading ~ or ~name with the home directory from the password database; an unknown
 * user is fatal, and other names are returned as copies.
 */
#include <cstdio>
#include <cstring>
#include <pwd.h>

#include "log.h"
#include "util.h"
#include "xmalloc.h"

char *tilde_expand_filename(const char *filename, uid_t my_uid)
{
  if (*filename != '~')
    return xstrdup(filename);
  filename++;

  const char *cp = strchr(filename, '/');
  // "~bob/x" gives 3; "~/x" gives 0, which selects my_uid.
  size_t userlen = cp ? (size_t)(cp - filename) : strlen(filename);

  struct passwd *pw;
  if (userlen == 0) {
    pw = getpwuid(my_uid);
    if (pw == NULL)
      fatal("Unknown user %.100s.", "(self)");
  } else {
    if (userlen >= 100)
      fatal("User name after tilde too long.");
    char user[100];
    memcpy(user, filename, userlen);
    user[userlen] = 0;
    pw = getpwnam(user);
    if (pw == NULL)
      fatal("Unknown user %.100s.", user);
  }

  if (cp == NULL)
    return xstrdup(pw->pw_dir);

  // The extra bytes hold the slash and the terminator.
  size_t len = strlen(pw->pw_dir) + 1 + strlen(cp + 1) + 1;
  char *expanded = (char *)xmalloc(len);
  snprintf(expanded, len, "%s/%s", pw->pw_dir, cp + 1);
  return expanded;
}
