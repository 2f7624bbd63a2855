/* The timed event queue of the Rx layer.  Events are grouped by whole
 * second (epochs); records are recycled through free lists. */
#ifndef YEX_RX_EVENT_H
#define YEX_RX_EVENT_H

#include <stdint.h>

#include "rx/rx_clock.h"
#include "rx/rx_queue.h"

struct rxevent;
typedef void (*rxevent_func)(struct rxevent *ev, void *arg, void *arg1);

/* one posted event; the handle callers keep to cancel it */
struct rxevent {
    struct rx_queue junk;       /* place in its epoch, or in the free list */
    struct clock eventTime;
    rxevent_func func;          /* NULL while the record is free */
    void *arg;
    void *arg1;
};
static_assert(sizeof(void *) != 4 || sizeof(struct rxevent) == 28,
              "event record is 28 bytes on i386");

/* all the events of one second */
struct rxepoch {
    struct rx_queue junk;
    uint32_t epochSec;
    struct rx_queue events;
};

extern struct rx_queue rxepoch_queue;
extern struct rx_queue rxevent_free, rxepoch_free;
extern int rxevent_nFree, rxepoch_nFree;
extern int rxevent_nPosted;
extern int rxevent_allocUnit, rxepoch_allocUnit;
extern int rxevent_initialized;
extern struct clock rxevent_nextRaiseEvents;
extern int rxevent_raiseScheduled;
extern void (*rxevent_ScheduledEarlierEvent)(void);
extern int rxevent_nBlocks;     /* blocks of records allocated so far */

void rxevent_Init(int nEvents, void (*scheduler)(void));
/* NULL when no record could be had: nothing was posted */
struct rxevent *rxevent_Post(struct clock *when, rxevent_func func, void *arg,
                             void *arg1);
void rxevent_Cancel_1(struct rxevent *ev);
int rxevent_RaiseEvents(struct clock *next);
struct rxepoch *rxepoch_Allocate(struct clock *when);
/* gives every block back and forgets the queue (module unload) */
void shutdown_rxevent(void);

#endif
