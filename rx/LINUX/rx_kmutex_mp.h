/* Mutexes and condition variables of the multiprocessor build. */
#ifndef YEX_RX_KMUTEX_MP_H
#define YEX_RX_KMUTEX_MP_H

#include <stdint.h>

#include "rx/LINUX/rx_kheaders.h"

/* A kernel semaphore with the owner's process id; mutexes do not nest. */
struct RxMutex {
    struct semaphore sem;
    int32_t owner;
};

struct rx_cvWaiter;

/* Waiters queue themselves (each with a mark of its own) before they give
 * up the mutex, so a wake-up between the two is never lost. */
struct RxCondVar {
    struct semaphore qlock;
    struct rx_cvWaiter *head;
    struct rx_cvWaiter *tail;
};

void rxi_MutexInit(RxMutex *m);
void rxi_MutexEnter(RxMutex *m);
void rxi_MutexExit(RxMutex *m);
void rxi_CondInit(RxCondVar *cv);
void rxi_CondWait(RxCondVar *cv, RxMutex *m);
void rxi_CondSignal(RxCondVar *cv);
void rxi_CondBroadcast(RxCondVar *cv);
void osirx_AssertMine(RxMutex *m, const char *text);

#endif
