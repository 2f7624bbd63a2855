/* The cache manager's pseudo-random generator: a linear congruential
 * sequence seeded once from the local address and the clock.  Callers
 * need spread, not secrecy. */
#include "yex/yex_random.h"

#include "rx/rx_clock.h"
#include "rx/rx_kcommon.h"

void (*yex_clockHook)(struct clock *now);

void yex_GetClock(struct clock *now)
{
    if (yex_clockHook != NULL)
        (*yex_clockHook)(now);
    else
        clock_GetTime(now);
}

static uint32_t yex_randState;
static int yex_randSeeded;

static inline uint32_t yex_randStep(uint32_t s)
{
    return s * 3141592621u + 1;
}

uint32_t yex_random(void)
{
    if (!yex_randSeeded) {
        struct clock now;
        int i;

        yex_GetClock(&now);
        yex_randState = (rxi_getaddr() & 0xff) + (now.usec & ~0xfu) + (now.sec & 0xff);
        for (i = 0; i < 30; i++)
            yex_randState = yex_randStep(yex_randState);
        yex_randSeeded = 1;
    }
    yex_randState = yex_randStep(yex_randState);
    return yex_randState;
}

uint32_t yex_randomMod15(void)
{
    return ((yex_random() >> 4) * 15u) >> 28;
}

uint32_t yex_randomMod127(void)
{
    return ((yex_random() >> 7) * 127u) >> 25;
}
