/* Helpers shared by the Rx tests, on the stand-in kernel: being a task
 * inside the kernel, the clock, the module's allocation counts and
 * allocation failures. */
#ifndef YEX_TESTS_RXTEST_H
#define YEX_TESTS_RXTEST_H

#ifndef LINUX24_NO_CURRENT
#define LINUX24_NO_CURRENT 1
#endif
#include <stdint.h>

#include <functional>
#include <mutex>
#include <thread>

#include "rx/rx_clock.h"

/* Enter the kernel as the calling thread's task (the emulated CPU of the
 * uniprocessor build; the module's global lock too in the multiprocessor
 * one, as a caller of the cache manager holds it), and leave it. */
void rxtest_Enter(bool glock = true);
/* answers whether the global lock was held */
bool rxtest_Leave(void);
struct RxInKernel {
    RxInKernel() { rxtest_Enter(); }
    ~RxInKernel() { rxtest_Leave(); }
};
/* Outside the kernel for a while (waiting on the host for other threads);
 * back in as before (a thread that was outside stays outside). */
bool rxtest_Inside(void);
struct RxOutside {
    bool in, held;
    RxOutside() : in(rxtest_Inside()) { held = rxtest_Leave(); }
    ~RxOutside()
    {
        if (in || held)
            rxtest_Enter(held);
    }
};
/* A host mutex for threads that may be inside the kernel: a holder can
 * give up the emulated CPU (an allocation may wait), so nobody may wait
 * for the mutex while holding the CPU, or the two wait for each other. */
struct RxHostLock {
    std::mutex &m;
    explicit RxHostLock(std::mutex &mutex) : m(mutex)
    {
        if (!m.try_lock()) {
            RxOutside out;
            m.lock();
        }
    }
    ~RxHostLock() { m.unlock(); }
    RxHostLock(const RxHostLock &) = delete;
    RxHostLock &operator=(const RxHostLock &) = delete;
};
/* sleeps on the host, outside the kernel */
void rxtest_Sleep(int ms);
/* waits outside the kernel until cond holds (checked inside); false after
 * ms of host time, but never sooner than a minute: the limit only turns an
 * event that never comes into a failure, and a loaded machine can take
 * seconds to run the thread it waits for */
bool rxtest_WaitFor(const std::function<bool()> &cond, int ms);

/* A thread as a task of its own inside the kernel; with glock (multiprocessor
 * build) it holds the module's global lock as the daemons entering the
 * module do.  The task is stored in *task when given. */
struct task_struct;
std::thread rxtest_Thread(std::function<void()> fn, bool glock = true,
                          struct task_struct **task = nullptr);

/* A task of its own that, in the uniprocessor build, waits for the
 * processor the calling task holds: it runs fn at the caller's next
 * blocking point (an allocation, say), as another thread of the kernel
 * would.  (In the multiprocessor build it simply runs alongside.)  The
 * caller joins it from outside the kernel. */
std::thread rxtest_QueuedTask(std::function<void()> fn);

/* the kernel clock */
struct clock rxtest_Now(void);
/* moves the kernel clock forward to at least t */
void rxtest_AdvanceTo(struct clock t);
void rxtest_AdvanceMs(unsigned long ms);

/* outstanding blocks and bytes of the module's allocator */
int64_t rxtest_AllocCount(void);
int64_t rxtest_AllocBytes(void);
/* Makes the module's next n allocations fail (0: none fail any more).  The
 * allocator's fall-back waits between tries, so the clock is kept moving
 * while failures are set. */
void rxtest_FailAllocs(int n);

#endif
