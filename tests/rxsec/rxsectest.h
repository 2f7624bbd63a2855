/* Helpers of the rxsec tests.  Every test of these binaries runs inside
 * the stand-in kernel (as the main thread's task, with the module's global
 * lock in the multiprocessor build); a test that waits on the host steps
 * outside with RxOutside (tests/rx/rxtest.h). */
#ifndef YEX_TESTS_RXSEC_RXSECTEST_H
#define YEX_TESTS_RXSEC_RXSECTEST_H

#include <stdint.h>

#include "tests/rx/rxtest.h"

/* Freezes the clock the generator and UUID creation read at this value. */
void rxsectest_SetClock(uint32_t sec, uint32_t usec);

#endif
