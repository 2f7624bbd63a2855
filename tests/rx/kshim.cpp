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

/* ---- clock, sleep, sockets: enough for the packet and event code ---- */
#include <vector>

static struct clock shim_clock = {1000, 0};
void rxtest_SetClock(uint32_t sec, uint32_t usec) { shim_clock.sec = sec; shim_clock.usec = usec; }
void clock_GetTime(struct clock *cv) { *cv = shim_clock; }

void yex_osi_Sleep(void *) {}
int yex_osi_Wakeup(void *) { return 0; }
int yex_osi_Wait(int32_t, void *, int) { return 0; }
int32_t osi_CurrentPid(void) { return 1; }

#include "rx/rx_kcommon.h"
#include "tests/rx/rxtest_net.h"
static std::vector<std::vector<unsigned char>> rxtest_sent;
static int rxtest_sendResult;
const std::vector<std::vector<unsigned char>> &rxtest_Sent(void) { return rxtest_sent; }
void rxtest_ClearSent(void) { rxtest_sent.clear(); }
void rxtest_SetSendResult(int code) { rxtest_sendResult = code; }
int osi_NetSend(osi_socket, uint32_t, uint16_t, struct rx_iovec *dvec, int nvecs,
                int32_t asize, int)
{
    std::vector<unsigned char> d;
    for (int i = 0; i < nvecs && (int32_t)d.size() < asize; i++) {
        uint32_t n = dvec[i].iov_len;
        if ((int32_t)(d.size() + n) > asize)
            n = (uint32_t)(asize - (int32_t)d.size());
        d.insert(d.end(), dvec[i].iov_base, dvec[i].iov_base + n);
    }
    rxtest_sent.push_back(d);
    return rxtest_sendResult;
}
int osi_NetReceive(osi_socket, uint32_t *, uint16_t *, struct rx_iovec *, int, int *)
{
    return -1;
}
int32_t rxk_ListenerPid, rxk_lastSocketError, rxk_nSocketErrors;
