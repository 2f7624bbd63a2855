// The layer's own clock: jiffies (HZ 100) and the wall clock. Both follow
// the host clock; a test moves them forward with lx_clock_advance_ms
// (linux24/harness.h), whereupon every timer and timed wait that falls
// due fires at once. Setting the time (slot 79) moves only this clock.
#pragma once
#include <linux24/types.h>

#undef HZ
#define HZ 100
#define MAX_SCHEDULE_TIMEOUT 0x7fffffffL

extern "C" {
unsigned long lx_jiffies(void);
struct timeval lx_xtime(void);
void do_gettimeofday(struct timeval *tv);
void do_settimeofday(struct timeval *tv);
}

// jiffies and xtime are variables in the kernel; here they are read from
// the clock on each use, so module code keeps writing "jiffies" and
// "xtime.tv_sec".
#define jiffies (lx_jiffies())
#define xtime (lx_xtime())
#define CURRENT_TIME (lx_xtime().tv_sec)

#define time_after(a, b) ((long)(b) - (long)(a) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)(a) - (long)(b) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
