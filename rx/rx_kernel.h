/* Everything the Rx layer takes from the kernel and from the rest of the
 * module, in one place. */
#ifndef YEX_RX_KERNEL_H
#define YEX_RX_KERNEL_H

#include <stddef.h>
#include <stdint.h>

#include "rx/LINUX/rx_kheaders.h"
/* module memory with its counts, sleep and wake-up by address, millisecond
 * waits, the global lock, osi_Panic */
#include "yex/yex_osi.h"

/* process id of the calling thread's task */
int32_t osi_CurrentPid(void);

/* Shutdown stage of the module (the start-up and shutdown code owns the
 * word; the Rx threads answer their stages). */
extern int32_t yex_termState;
#define YEX_TERM_RXSERVER 210       /* the server threads are asked to end */
#define YEX_TERM_RXSERVER_DONE 211  /* a server thread has ended */
#define YEX_TERM_RXEVENT 214        /* the event thread is asked to end */
#define YEX_TERM_RXLISTENER 217     /* the listener is asked to end */
#define YEX_TERM_DONE 215           /* every thread has gone */

/* The multiprocessor build gives up the module's global lock, when the
 * caller holds it, around a datagram send and around the listener's and
 * event thread's work.  DROP answers whether it was held; TAKE takes it
 * back when it was. */
#ifdef YEX_MP
int rxi_GlobalDrop(void);
int rxi_GlobalDropChecked(void);
void rxi_GlobalTake(int held);
#define RX_GLOBAL_DROP() rxi_GlobalDrop()
#define RX_GLOBAL_DROP_CHECKED() rxi_GlobalDropChecked()
#define RX_GLOBAL_TAKE(held) rxi_GlobalTake(held)
#else
#define RX_GLOBAL_DROP() 0
#define RX_GLOBAL_DROP_CHECKED() 0
#define RX_GLOBAL_TAKE(held) ((void)(held))
#endif
#define RX_GLOBAL_UNLOCK_AROUND(stmt) \
    do {                              \
        int rx_gheld_ = RX_GLOBAL_DROP(); \
        stmt;                         \
        RX_GLOBAL_TAKE(rx_gheld_);    \
    } while (0)

#endif
