// Allocation that ends the program instead of failing.
#ifndef KERWIN_XMALLOC_H
#define KERWIN_XMALLOC_H

#include <cstddef>

void *xmalloc(size_t size);
void *xrealloc(void *ptr, size_t new_size);
void xfree(void *ptr);
char *xstrdup(const char *str);

// Overwrites n bytes at ptr with zeros (the compiler may not drop it).
void wipe(void *ptr, size_t n);
// Wipes n bytes, then frees the block.  Every release of memory that may
// have held key material goes through here.
void xfree_wipe(void *ptr, size_t n);
// Test hook: called by xfree_wipe after wiping and before freeing.
extern void (*xfree_wipe_hook)(const void *ptr, size_t n);

#endif
