/* Kernel clock values as the Rx layer keeps them: seconds and
 * microseconds, both u32. */
#ifndef YEX_RX_CLOCK_H
#define YEX_RX_CLOCK_H

#include <stdint.h>

struct clock {
    uint32_t sec;
    uint32_t usec;
};

void clock_GetTime(struct clock *cv);   /* reads the kernel clock */

static inline int clock_Lt(const struct clock *a, const struct clock *b)
{
    return a->sec < b->sec || (a->sec == b->sec && a->usec < b->usec);
}

static inline int clock_Le(const struct clock *a, const struct clock *b)
{
    return a->sec < b->sec || (a->sec == b->sec && a->usec <= b->usec);
}

static inline int clock_Gt(const struct clock *a, const struct clock *b)
{
    return clock_Lt(b, a);
}

static inline int clock_Eq(const struct clock *a, const struct clock *b)
{
    return a->sec == b->sec && a->usec == b->usec;
}

static inline void clock_Zero(struct clock *c)
{
    c->sec = c->usec = 0;
}

static inline int clock_IsZero(const struct clock *c)
{
    return c->sec == 0 && c->usec == 0;
}

/* c += d */
static inline void clock_Add(struct clock *c, const struct clock *d)
{
    c->sec += d->sec;
    c->usec += d->usec;
    if (c->usec >= 1000000) {
        c->usec -= 1000000;
        c->sec++;
    }
}

/* c -= d, borrowing a second when the microseconds go negative */
static inline void clock_Sub(struct clock *c, const struct clock *d)
{
    c->sec -= d->sec;
    if (c->usec < d->usec) {
        c->usec = c->usec + 1000000 - d->usec;
        c->sec--;
    } else {
        c->usec -= d->usec;
    }
}

/* c += ms milliseconds */
static inline void clock_Addmsec(struct clock *c, uint32_t ms)
{
    struct clock d;
    d.sec = ms / 1000;
    d.usec = (ms % 1000) * 1000;
    clock_Add(c, &d);
}

#endif
