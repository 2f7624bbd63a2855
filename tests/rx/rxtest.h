/* Helpers shared by the Rx tests. */
#ifndef YEX_TESTS_RXTEST_H
#define YEX_TESTS_RXTEST_H

#include <stdint.h>

/* outstanding blocks and bytes of the module's allocator */
int64_t rxtest_AllocCount(void);
int64_t rxtest_AllocBytes(void);
/* makes the next n allocations fail */
void rxtest_FailAllocs(int n);

#endif
