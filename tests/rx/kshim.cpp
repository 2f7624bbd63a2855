/* Temporary stand-ins for the module allocator and kernel services, so the
 * pure parts of the wire level can be tested before the stand-in kernel
 * is in the tree. */
#include "tests/rx/rxtest.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <mutex>

#include "rx/rx_clock.h"
#include "rx/rx_kernel.h"

static std::mutex shim_lock;
static int64_t shim_count, shim_bytes;
static int shim_fail;
static char shim_zero;

void *yex_osi_Alloc(size_t size)
{
    std::lock_guard<std::mutex> g(shim_lock);
    if (size == 0)
        return &shim_zero;
    if (shim_fail > 0) {
        shim_fail--;
        return NULL;
    }
    shim_count++;
    shim_bytes += (int64_t)size;
    return calloc(1, size);
}

void yex_osi_Free(void *p, size_t size)
{
    std::lock_guard<std::mutex> g(shim_lock);
    if (p == &shim_zero)
        return;
    shim_count--;
    shim_bytes -= (int64_t)size;
    free(p);
}

int64_t rxtest_AllocCount(void) { return shim_count; }
int64_t rxtest_AllocBytes(void) { return shim_bytes; }
void rxtest_FailAllocs(int n) { shim_fail = n; }

int printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(stderr, fmt, ap);
    va_end(ap);
    return n;
}

void panic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "Kernel panic: ");
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    abort();
}

