/* The kernel interfaces the endpoint's socket code uses: the socket
 * calls, the address limit, the current task, semaphores and the clock. */
#ifndef YEX_RX_KHEADERS_H
#define YEX_RX_KHEADERS_H

/* Rx sources include the C++ library's headers too, which the kernel's
 * "current" macro would break: the layer writes get_current(). */
#ifndef LINUX24_NO_CURRENT
#define LINUX24_NO_CURRENT 1
#endif
#include <linux24/linux24.h>

#include <stdint.h>

/* Discards the calling task's pending signals. */
void rxk_FlushSignals(void);
/* Sends the stop signal (9) to the listener through the kernel's kill
 * entry kept at load. */
void rxk_KillListener(int32_t pid);

#endif
