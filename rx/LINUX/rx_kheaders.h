/* The kernel interfaces the endpoint's socket code uses: the socket
 * calls, the address limit, the current task and the clock. */
#ifndef YEX_RX_KHEADERS_H
#define YEX_RX_KHEADERS_H

/* Until the stand-in kernel is in the tree the tests supply a small
 * stand-in of these calls over the host's sockets. */
#include "tests/rx/kshim_linux.h"

/* Discards the calling task's pending signals. */
void rxk_FlushSignals(void);
/* Sends the stop signal (9) to the listener through the kernel's kill
 * entry kept at load. */
void rxk_KillListener(int32_t pid);

#endif
