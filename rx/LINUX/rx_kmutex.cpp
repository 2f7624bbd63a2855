/* Mutexes and condition variables of the multiprocessor build. */
#include "rx/LINUX/rx_kmutex.h"

#ifdef YEX_MP

#include "rx/rx_kcommon.h"
#include "rx/rx_kernel.h"

/* microseconds a waiter looks for its signal before it sleeps */
static const int rxi_condSpinUs = 20;
static const int rxi_condSpinMaxRounds = 64 * 64;

/* A waiter parks its own task; the one who wakes it marks it woken first,
 * so a wake-up between the queuing and the sleep is never lost, and marks
 * it done once the wake-up is over: the waiter leaves only then, so that
 * the wake-up never reaches it in a later sleep. */
struct rx_cvWaiter {
    struct rx_cvWaiter *next;
    struct task_struct *task;
    int woken;  /* 0 waiting, 1 woken, 2 done with */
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

/* The wait for the signal: a short look first, since the signal often
 * comes from a thread running on another processor within microseconds,
 * and sleeping and being woken costs more than that; then a sleep. */
static void rxi_CondPark(struct rx_cvWaiter *w)
{
    int i;

    if (rxi_condSpinUs > 0) {
        struct timeval t0, t;
        do_gettimeofday(&t0);
        for (i = 1; !__atomic_load_n(&w->woken, __ATOMIC_ACQUIRE); i++) {
            __builtin_ia32_pause();
            if ((i & 63) == 0) {
                do_gettimeofday(&t);
                if ((t.tv_sec - t0.tv_sec) * 1000000 + (t.tv_usec - t0.tv_usec) >= rxi_condSpinUs)
                    break;
                // (bounded by count too: a clock held still by a test would
                // keep a spinner that holds the kernel lock going for ever)
                if (i >= rxi_condSpinMaxRounds)
                    break;
            }
        }
    }
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (__atomic_load_n(&w->woken, __ATOMIC_SEQ_CST))
            break;
        schedule();
    }
    set_current_state(TASK_RUNNING);
    while (__atomic_load_n(&w->woken, __ATOMIC_ACQUIRE) != 2)
        __builtin_ia32_pause();
}

void rxi_CondWait(RxCondVar *cv, RxMutex *m)
{
    struct rx_cvWaiter w;
    int held;

    w.next = NULL;
    w.task = get_current();
    w.woken = 0;
    down(&cv->qlock);
    if (cv->tail != NULL)
        cv->tail->next = &w;
    else
        cv->head = &w;
    cv->tail = &w;
    up(&cv->qlock);

    held = RX_GLOBAL_DROP();
    rxi_MutexExit(m);
    rxi_CondPark(&w);
    RX_GLOBAL_TAKE(held);
    rxi_MutexEnter(m);
}

/* wakes the first waiter; 0 when there was none */
static int rxi_CondWakeOne(RxCondVar *cv)
{
    struct rx_cvWaiter *w;
    struct task_struct *task;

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
    task = w->task;
    __atomic_store_n(&w->woken, 1, __ATOMIC_SEQ_CST);
    wake_up_process(task);
    __atomic_store_n(&w->woken, 2, __ATOMIC_RELEASE);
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
