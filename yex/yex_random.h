/* The cache manager's pseudo-random generator. */
#ifndef YEX_YEX_RANDOM_H
#define YEX_YEX_RANDOM_H

#include <stdint.h>

uint32_t yex_random(void);
uint32_t yex_randomMod15(void);     /* 0..14 */
uint32_t yex_randomMod127(void);    /* 0..126 */

#endif
