/* Timed events.  Epochs are kept latest first, and the events of an epoch
 * latest first, so the earliest event is the last event of the last
 * epoch; events of equal time run in the order they were posted. */
#include "rx/rx_event.h"
#include "rx/rx_kernel.h"
#include "rx/LINUX/rx_kmutex.h"

#include <string.h>

struct rx_queue rxepoch_queue;
struct rx_queue rxevent_free, rxepoch_free;
int rxevent_nFree, rxepoch_nFree;
int rxevent_nPosted;
int rxevent_allocUnit = 10;
int rxepoch_allocUnit = 10;
int rxevent_initialized;
struct clock rxevent_nextRaiseEvents;
int rxevent_raiseScheduled;
void (*rxevent_ScheduledEarlierEvent)(void);
int rxevent_nBlocks;

#ifdef YEX_MP
RxMutex rxevent_lock;
#endif

/* every block allocated for records, so the unload can give them back */
struct xfreelist {
    struct xfreelist *next;
    void *mem;
    uint32_t size;
};
static struct xfreelist *xfreemallocs;

/* Last clock reading; refreshed only when an event looks not yet due. */
static struct clock rxevent_now;

static int rxevent_addBlock(void *mem, uint32_t size)
{
    struct xfreelist *x = (struct xfreelist *)yex_osi_Alloc(sizeof *x);

    if (x == NULL)
        return 0;
    x->mem = mem;
    x->size = size;
    x->next = xfreemallocs;
    xfreemallocs = x;
    rxevent_nBlocks++;
    return 1;
}

/* A block of records onto a free list; 0 when memory cannot be had. */
static int rxevent_grow(struct rx_queue *freeq, int *nfree, int unit, uint32_t recsize)
{
    uint32_t size = (uint32_t)unit * recsize;
    char *mem = (char *)yex_osi_Alloc(size);
    int i;

    if (mem == NULL)
        return 0;
    if (!rxevent_addBlock(mem, size)) {
        yex_osi_Free(mem, size);
        return 0;
    }
    memset(mem, 0, size);
    for (i = 0; i < unit; i++)
        queue_Append(freeq, (struct rx_queue *)(mem + (uint32_t)i * recsize));
    *nfree += unit;
    return 1;
}

void rxevent_Init(int nEvents, void (*scheduler)(void))
{
    if (rxevent_initialized)
        return;
#ifdef YEX_MP
    MUTEX_INIT(&rxevent_lock, "rxevent_lock");
#endif
    clock_Zero(&rxevent_now);
    if (nEvents)
        rxevent_allocUnit = nEvents;
    queue_Init(&rxevent_free);
    queue_Init(&rxepoch_free);
    queue_Init(&rxepoch_queue);
    rxevent_nFree = rxevent_nPosted = 0;
    rxepoch_nFree = 0;
    rxevent_ScheduledEarlierEvent = scheduler;
    rxevent_initialized = 1;
    clock_Zero(&rxevent_nextRaiseEvents);
    rxevent_raiseScheduled = 0;
}

struct rxepoch *rxepoch_Allocate(struct clock *when)
{
    struct rxepoch *ep;

    if (queue_IsEmpty(&rxepoch_free) &&
        !rxevent_grow(&rxepoch_free, &rxepoch_nFree, rxepoch_allocUnit,
                      sizeof(struct rxepoch)))
        return NULL;
    ep = (struct rxepoch *)queue_First(&rxepoch_free);
    queue_Remove(&ep->junk);
    rxepoch_nFree--;
    ep->epochSec = when->sec;
    queue_Init(&ep->events);
    return ep;
}

static void rxepoch_Release(struct rxepoch *ep)
{
    queue_Remove(&ep->junk);
    queue_Append(&rxepoch_free, &ep->junk);
    rxepoch_nFree++;
}

static void rxevent_Release(struct rxevent *ev)
{
    ev->func = NULL;
    queue_Append(&rxevent_free, &ev->junk);
    rxevent_nFree++;
}

struct rxevent *rxevent_Post(struct clock *when, rxevent_func func, void *arg,
                             void *arg1)
{
    struct rxepoch *ep = NULL;
    struct rx_queue *q;
    struct rxevent *ev;
    int isEarliest;

    MUTEX_ENTER(&rxevent_lock);

    /* Both records are at hand before the queue is walked: a failed post
     * then leaves the queue as it was, and the walk allocates nothing.  An
     * allocation may give up the processor (the uniprocessor build has no
     * lock here), and another task may meanwhile take a free record or
     * free the epoch the walk stopped at; so both are looked at again
     * after every allocation. */
    for (;;) {
        if (queue_IsEmpty(&rxevent_free)) {
            if (!rxevent_grow(&rxevent_free, &rxevent_nFree, rxevent_allocUnit,
                              sizeof(struct rxevent))) {
                MUTEX_EXIT(&rxevent_lock);
                return NULL;
            }
            continue;
        }
        if (queue_IsEmpty(&rxepoch_free)) {
            if (!rxevent_grow(&rxepoch_free, &rxepoch_nFree, rxepoch_allocUnit,
                              sizeof(struct rxepoch))) {
                MUTEX_EXIT(&rxevent_lock);
                return NULL;
            }
            continue;
        }
        break;
    }

    for (q = queue_First(&rxepoch_queue); !queue_IsEnd(&rxepoch_queue, q); q = q->next) {
        struct rxepoch *e = (struct rxepoch *)q;
        if (e->epochSec == when->sec) {
            ep = e;
            break;
        }
        if (e->epochSec < when->sec) {
            ep = rxepoch_Allocate(when);
            if (ep == NULL) {
                MUTEX_EXIT(&rxevent_lock);
                return NULL;
            }
            queue_InsertBefore(&e->junk, &ep->junk);
            break;
        }
    }
    if (ep == NULL) {
        /* every epoch is later: the new one is the earliest */
        ep = rxepoch_Allocate(when);
        if (ep == NULL) {
            MUTEX_EXIT(&rxevent_lock);
            return NULL;
        }
        queue_Append(&rxepoch_queue, &ep->junk);
    }

    ev = (struct rxevent *)queue_First(&rxevent_free);
    queue_Remove(&ev->junk);
    rxevent_nFree--;
    ev->eventTime = *when;
    ev->func = func;
    ev->arg = arg;
    ev->arg1 = arg1;
    rxevent_nPosted++;

    /* Before the first event that is not later than this one: an event of
     * equal time thus runs after those posted before it. */
    for (q = queue_First(&ep->events); !queue_IsEnd(&ep->events, q); q = q->next) {
        if (((struct rxevent *)q)->eventTime.usec <= when->usec)
            break;
    }
    queue_InsertBefore(q, &ev->junk);

    isEarliest = (queue_Last(&rxepoch_queue) == &ep->junk);
    if (isEarliest && rxevent_ScheduledEarlierEvent &&
        (!rxevent_raiseScheduled || clock_Lt(when, &rxevent_nextRaiseEvents))) {
        MUTEX_EXIT(&rxevent_lock);
        (*rxevent_ScheduledEarlierEvent)();
        return ev;
    }
    MUTEX_EXIT(&rxevent_lock);
    return ev;
}

void rxevent_Cancel_1(struct rxevent *ev)
{
    if (ev == NULL)
        return;
    MUTEX_ENTER(&rxevent_lock);
    /* A record that is running (off every queue) or already free is left
     * alone: a late cancel must not put it on the free list twice. */
    if (ev->func != NULL && ev->junk.next != NULL) {
        queue_Remove(&ev->junk);
        rxevent_nPosted--;
        rxevent_Release(ev);
    }
    MUTEX_EXIT(&rxevent_lock);
}

int rxevent_RaiseEvents(struct clock *next)
{
    struct rxepoch *ep;
    struct rxevent *ev;

    MUTEX_ENTER(&rxevent_lock);
    while (queue_IsNotEmpty(&rxepoch_queue)) {
        ep = (struct rxepoch *)queue_Last(&rxepoch_queue);
        if (queue_IsEmpty(&ep->events)) {
            rxepoch_Release(ep);
            continue;
        }
        ev = (struct rxevent *)queue_Last(&ep->events);
        if (clock_Lt(&rxevent_now, &ev->eventTime)) {
            clock_GetTime(&rxevent_now);
            if (clock_Lt(&rxevent_now, &ev->eventTime)) {
                rxevent_nextRaiseEvents = ev->eventTime;
                rxevent_raiseScheduled = 1;
                *next = ev->eventTime;
                clock_Sub(next, &rxevent_now);
                MUTEX_EXIT(&rxevent_lock);
                return 1;
            }
        }
        queue_Remove(&ev->junk);
        rxevent_nPosted--;
        MUTEX_EXIT(&rxevent_lock);
        (*ev->func)(ev, ev->arg, ev->arg1);
        MUTEX_ENTER(&rxevent_lock);
        rxevent_Release(ev);
        /* the function may have posted or cancelled: start again from the
         * earliest end */
    }
    rxevent_raiseScheduled = 0;
    MUTEX_EXIT(&rxevent_lock);
    return 0;
}

void shutdown_rxevent(void)
{
    struct xfreelist *x, *nx;

    for (x = xfreemallocs; x != NULL; x = nx) {
        nx = x->next;
        yex_osi_Free(x->mem, x->size);
        yex_osi_Free(x, sizeof *x);
    }
    xfreemallocs = NULL;
    rxevent_nBlocks = 0;
    rxevent_initialized = 0;
    queue_Init(&rxevent_free);
    queue_Init(&rxepoch_free);
    queue_Init(&rxepoch_queue);
    rxevent_nFree = rxepoch_nFree = rxevent_nPosted = 0;
#ifdef YEX_MP
    MUTEX_DESTROY(&rxevent_lock);
#endif
}
