// Sleep and wake-up on an address, and millisecond waits.
#include "osi.h"

#include "../yex_osi.h"

namespace {
// Lets threads sleep on an arbitrary address and be woken through it. The address hashes to a
// chain of event records, each with a wait queue and a sequence number; yex_osi_Sleep notes the
// number and sleeps until a wake-up changes it. The global lock protects the records, and a
// sleeper joins the queue before giving that lock up, so no wake-up is lost in between. Records
// are not freed but taken over by another event once their count is zero. Millisecond waits share
// the single event waitV.
struct yex_event_t {
    yex_event_t *next;
    void *event;
    int refcount; // sleepers plus callers looking at it
    int seq;      // bumped by each effective wake-up
    wait_queue_head_t cond;
};
static_assert(sizeof(yex_event_t) <= YEX_SMALLOCSIZ, "event records come from the small-buffer pool");

#define HASHSIZE 128
// Address 0xc0001234 shifts to 0x3000048d and lands in slot 13; addresses 512 bytes apart share a
// slot.
#define EVHASH(event) ((((uintptr_t)(event)) >> 2) & (HASHSIZE - 1))
yex_event_t *yex_evhasht[HASHSIZE];
int dummyV; // the address of an idle record
char waitV; // the event of every millisecond wait

yex_event_t *yex_getevent(void *event)
{
    yex_event_t *newp = nullptr;
    for (yex_event_t *evp = yex_evhasht[EVHASH(event)]; evp; evp = evp->next) {
        if (evp->event == event) {
            evp->refcount++;
            return evp;
        }
        // An idle record is only remembered, since an exact match may follow further down the
        // chain. Its sequence number survives the takeover, which is harmless because sleepers
        // only look for a change.
        if (evp->refcount == 0)
            newp = evp;
    }
    if (newp) {
        newp->event = event;
        newp->refcount = 1;
    }
    return newp;
}

void yex_addevent(void *event)
{
    auto *newp = static_cast<yex_event_t *>(osi_AllocSmallSpace(sizeof(yex_event_t)));
    memset(newp, 0, sizeof *newp);
    yex_event_t **hp = &yex_evhasht[EVHASH(event)];
    newp->next = *hp;
    *hp = newp;
    // The new record starts idle, so the next yex_getevent on this chain can claim it;
    // osi_TimedSleep relies on this when it asks a second time.
    newp->event = &dummyV;
    newp->refcount = 0;
    newp->seq = 0;
    init_waitqueue_head(&newp->cond);
}

void relevent(yex_event_t *evp) { evp->refcount--; }

// Sleeps once on the record's queue with every signal blocked.
void sleep_masked(yex_event_t *evp)
{
    struct task_struct *t = get_current();
    DECLARE_WAITQUEUE(wait, t);
    spin_lock_irq(&t->sigmask_lock);
    ksigset_t saved = t->blocked;
    // With a signal pending, an interruptible sleep would end at once and the loop in
    // yex_osi_Sleep would spin.
    sigfillset(&t->blocked);
    recalc_sigpending(t);
    spin_unlock_irq(&t->sigmask_lock);
    add_wait_queue(&evp->cond, &wait);
    t->state = TASK_INTERRUPTIBLE;
    YEX_GUNLOCK();
    schedule();
    YEX_GLOCK();
    remove_wait_queue(&evp->cond, &wait);
    spin_lock_irq(&t->sigmask_lock);
    t->blocked = saved;
    recalc_sigpending(t);
    spin_unlock_irq(&t->sigmask_lock);
}

#ifndef YEX_MP
void YexWaitHack(unsigned long)
{
    yex_osi_Wakeup(&waitV);
}
#endif
} // namespace

void yex_osi_Sleep(void *event)
{
    YEX_ASSERT_GLOCK();
    yex_event_t *evp = yex_getevent(event);
    if (evp == nullptr) {
        // A spurious wake-up: every caller re-checks its condition.
        yex_addevent(event);
        return;
    }
    int seq = evp->seq;
    while (seq == evp->seq)
        sleep_masked(evp);
    relevent(evp);
}

int yex_osi_Wakeup(void *event)
{
    int ret = 0;
    yex_event_t *evp = yex_getevent(event);
    if (evp == nullptr)
        return 0;
    // The count includes the reference just taken here, so 1 means nobody sleeps. With three
    // sleepers it is 4, and 3 is returned.
    if (evp->refcount > 1) {
        evp->seq++;
        wake_up(&evp->cond);
        ret = evp->refcount - 1;
    }
    relevent(evp);
    return ret;
}

int yex_osi_EventSeq(void *event)
{
    for (yex_event_t *evp = yex_evhasht[EVHASH(event)]; evp; evp = evp->next) {
        if (evp->event == event)
            return evp->seq;
    }
    return -1;
}

int osi_TimedSleep(char *event, int32_t ams, int aintok)
{
    yex_event_t *evp = yex_getevent(event);
    if (evp == nullptr) {
        yex_addevent(event);
        evp = yex_getevent(event);
    }
    struct task_struct *t = get_current();
    DECLARE_WAITQUEUE(wait, t);
    add_wait_queue(&evp->cond, &wait);
    t->state = TASK_INTERRUPTIBLE;
    YEX_GUNLOCK();
    // Time is counted in ticks of 10 ms, so 250 becomes 25. Signals are not blocked here, so
    // either a signal or a wake-up can leave time over, which gives EINTR if aintok is set.
    long left = schedule_timeout(ams / 10);
    YEX_GLOCK();
    remove_wait_queue(&evp->cond, &wait);
    relevent(evp);
    return (left > 0 && aintok) ? EINTR : 0;
}

int yex_osi_Wait(int32_t ams, struct yex_osi_WaitHandle *ahandle, int aintok)
{
    // The deadline has whole-second resolution: 2500 ms adds 2, and 500 ms adds 0, leaving the end
    // to the first pass of the loop.
    int32_t endTime = osi_Time() + ams / 1000;
    if (ahandle)
        ahandle->proc = get_current();
    int code = 0;
    do {
        YEX_ASSERT_GLOCK();
#ifdef YEX_MP
        code = osi_TimedSleep(&waitV, ams, 1);
        if (code && aintok)
            break;
        code = 0;
#else
        (void)aintok;
        auto *timer = static_cast<struct timer_list *>(osi_AllocSmallSpace(sizeof(struct timer_list)));
        init_timer(timer);
        timer->expires = jiffies + ams / 10 + 1;
        timer->data = reinterpret_cast<unsigned long>(get_current());
        timer->function = YexWaitHack;
        add_timer(timer);
        // May return early, as other waits and cancels wake the same event; the loop therefore
        // checks the handle and the clock again.
        yex_osi_Sleep(&waitV);
        del_timer(timer);
        osi_FreeSmallSpace(timer);
#endif
        // A NULL handle is never "cleared".
        if (ahandle && ahandle->proc == nullptr)
            return EINTR;
    } while (osi_Time() < endTime);
    return code;
}

void yex_osi_CancelWait(struct yex_osi_WaitHandle *achandle)
{
    if (achandle->proc == nullptr)
        return;
    // Cleared before the wake-up, because a null proc is how the woken waiter tells a cancel from
    // a timeout.
    achandle->proc = nullptr;
    yex_osi_Wakeup(&waitV);
}
