/* Mutexes and condition variables of the multiprocessor build. */
#include "rx/LINUX/rx_kmutex.h"

#ifdef YEX_MP

#include "rx/rx_kcommon.h"
#include "rx/rx_kernel.h"

struct rx_cvWaiter {
    struct rx_cvWaiter *next;
    struct semaphore wake;
};

void rxi_MutexInit(RxMutex *m)
{
    sema_init(&m->sem, 1);
    m->owner = 0;
}

void rxi_MutexEnter(RxMutex *m)
{
    down(&m->sem);
    /* the pointer's low 32 bits: the text is the kernel's "%x" */
    if (m->owner != 0)
        osi_Panic("mutex_enter: 0x%x held by %d", (unsigned)(uintptr_t)m, m->owner);
    m->owner = osi_CurrentPid();
}

void rxi_MutexExit(RxMutex *m)
{
    if (m->owner != osi_CurrentPid())
        osi_Panic("mutex_exit: 0x%x held by %d", (unsigned)(uintptr_t)m, m->owner);
    m->owner = 0;
    up(&m->sem);
}

void osirx_AssertMine(RxMutex *m, const char *text)
{
    if (m->owner != osi_CurrentPid())
        osi_Panic("Lock not held: %s", text);
}

void rxi_CondInit(RxCondVar *cv)
{
    sema_init(&cv->qlock, 1);
    cv->head = cv->tail = NULL;
}

void rxi_CondWait(RxCondVar *cv, RxMutex *m)
{
    struct rx_cvWaiter w;
    int held;

    sema_init(&w.wake, 0);
    w.next = NULL;
    down(&cv->qlock);
    if (cv->tail != NULL)
        cv->tail->next = &w;
    else
        cv->head = &w;
    cv->tail = &w;
    up(&cv->qlock);

    held = RX_GLOBAL_DROP();
    rxi_MutexExit(m);
    down(&w.wake);
    RX_GLOBAL_TAKE(held);
    rxi_MutexEnter(m);
}

/* wakes the first waiter; 0 when there was none */
static int rxi_CondWakeOne(RxCondVar *cv)
{
    struct rx_cvWaiter *w;

    down(&cv->qlock);
    w = cv->head;
    if (w != NULL) {
        cv->head = w->next;
        if (cv->head == NULL)
            cv->tail = NULL;
    }
    up(&cv->qlock);
    if (w == NULL)
        return 0;
    up(&w->wake);
    return 1;
}

void rxi_CondSignal(RxCondVar *cv)
{
    rxi_CondWakeOne(cv);
}

void rxi_CondBroadcast(RxCondVar *cv)
{
    while (rxi_CondWakeOne(cv))
        ;
}

#endif
