/* The cache manager's pseudo-random generator. */
#ifndef YEX_YEX_RANDOM_H
#define YEX_YEX_RANDOM_H

#include <stdint.h>

#include "rx/rx_clock.h"

uint32_t yex_random(void);
uint32_t yex_randomMod15(void);     /* 0..14 */
uint32_t yex_randomMod127(void);    /* 0..126 */

/* The kernel clock as the generator and UUID creation read it; tests may
 * set a clock of their own. */
extern void (*yex_clockHook)(struct clock *now);
void yex_GetClock(struct clock *now);

#endif
