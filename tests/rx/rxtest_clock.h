/* Sets the clock the Rx layer reads. */
#ifndef YEX_TESTS_RXTEST_CLOCK_H
#define YEX_TESTS_RXTEST_CLOCK_H

#include <stdint.h>

void rxtest_SetClock(uint32_t sec, uint32_t usec);

#endif
