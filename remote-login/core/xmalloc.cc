/*
 * Wraps malloc, realloc and free so that callers get a usable block or the program ends through
 * fatal, and adds a release that zeroes the block first.
 */
#include "xmalloc.h"

#include <cstdlib>
#include <cstring>

#include "log.h"

void (*xfree_wipe_hook)(const void *ptr, size_t n);

void *xmalloc(size_t size)
{
  // A zero size becomes one byte, because malloc(0) may return null, which would look like
  // exhaustion here.
  void *ptr = malloc(size ? size : 1);
  if (ptr == NULL)
    fatal("xmalloc: out of memory (allocating %d bytes)", (int)size);
  return ptr;
}

void *xrealloc(void *ptr, size_t new_size)
{
  if (ptr == NULL)
    fatal("xrealloc: NULL pointer given as argument");
  void *new_ptr = realloc(ptr, new_size ? new_size : 1);
  if (new_ptr == NULL)
    fatal("xrealloc: out of memory (new_size %d bytes)", (int)new_size);
  return new_ptr;
}

void xfree(void *ptr)
{
  if (ptr == NULL)
    fatal("xfree: NULL pointer given as argument");
  free(ptr);
}

char *xstrdup(const char *str)
{
  size_t len = strlen(str) + 1;
  char *cp = (char *)xmalloc(len);
  memcpy(cp, str, len);
  return cp;
}

void wipe(void *ptr, size_t n)
{
  if (ptr != NULL && n > 0)
    explicit_bzero(ptr, n);
}

void xfree_wipe(void *ptr, size_t n)
{
  wipe(ptr, n);
  if (xfree_wipe_hook)
    xfree_wipe_hook(ptr, n);
  xfree(ptr);
}
