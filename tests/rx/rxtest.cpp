#include "tests/rx/rxtest.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include <linux24/harness.h>

#include "rx/rx_kernel.h"

void rxtest_Enter(bool glock)
{
    lx_enter();
#ifdef YEX_MP
    if (glock && !ISYEX_GLOCK())
        YEX_GLOCK();
#else
    (void)glock;
#endif
}

// Returns whether the global lock was held, so the caller can pass that to rxtest_Enter and get
// the same state back. The uniprocessor build returns false.
bool rxtest_Leave(void)
{
    bool held = false;
#ifdef YEX_MP
    if (ISYEX_GLOCK()) {
        held = true;
        YEX_GUNLOCK();
    }
#endif
    lx_leave();
    return held;
}

bool rxtest_Inside(void)
{
#ifdef YEX_MP
    return lx_inside() != 0 || ISYEX_GLOCK();
#else
    return lx_inside() != 0;
#endif
}

void rxtest_Sleep(int ms)
{
    RxOutside out;
    usleep((useconds_t)ms * 1000);
}

bool rxtest_WaitFor(const std::function<bool()> &cond, int ms)
{
    // Limits below a minute are raised to one: 500 becomes 60000, while 90000 stays.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 60000 ? 60000 : ms);
    for (;;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        rxtest_Sleep(2);
    }
}

std::thread rxtest_Thread(std::function<void()> fn, bool glock, struct task_struct **task)
{
    // The task is made in the calling thread, so *task is set before fn can run.
    struct task_struct *t = lx_task_new("rxtest", 0, 0, NULL, 0, NULL);
    if (task != nullptr)
        *task = t;
    return std::thread([t, fn, glock] {
        lx_bind(t);
        lx_enter();
#ifdef YEX_MP
        if (glock)
            YEX_GLOCK();
#else
        (void)glock;
#endif
        fn();
#ifdef YEX_MP
        // Asks for the lock's real state and not glock, since fn may have taken or dropped it.
        if (ISYEX_GLOCK())
            YEX_GUNLOCK();
#endif
        lx_leave();
        lx_bind(NULL);
        lx_task_exit(t);
    });
}

// Returns once the new thread should be queued for the processor. The flag is captured by
// reference, which is sound because this function doesn't return before the thread has set it.
std::thread rxtest_QueuedTask(std::function<void()> fn)
{
    struct task_struct *t = lx_task_new("rxtest", 0, 0, NULL, 0, NULL);
    std::atomic<int> entering{0};
    std::thread th([t, fn, &entering] {
        lx_bind(t);
        entering = 1;
        lx_enter();
        fn();
        lx_leave();
        lx_bind(NULL);
        lx_task_exit(t);
    });
    while (!entering)
        usleep(1000);
    /* (from its flag to the processor's queue takes it a moment) */
    usleep(20000);
    return th;
}

struct clock rxtest_Now(void)
{
    struct clock c;
    clock_GetTime(&c);
    return c;
}

void rxtest_AdvanceMs(unsigned long ms)
{
    RxOutside out;
    lx_clock_advance_ms(ms);
}

// A time that isn't later than now changes nothing. Microseconds round up so the clock never stops
// short: a gap of 2 s and 1500 us advances 2002 ms.
void rxtest_AdvanceTo(struct clock t)
{
    struct clock now = rxtest_Now();
    if (!clock_Lt(&now, &t))
        return;
    struct clock d = t;
    clock_Sub(&d, &now);
    rxtest_AdvanceMs((unsigned long)d.sec * 1000 + (d.usec + 999) / 1000);
}

int64_t rxtest_AllocCount(void)
{
    return osi_linux_alloced_blocks();
}

int64_t rxtest_AllocBytes(void)
{
    return yex_stats_cmperf.words[YEX_PERF_OUTSTANDING_BYTES];
}

static std::atomic<int> pumping;
static std::thread pump;

// While failures are on, a pump thread advances the kernel's clock by 1 s about every 500 us, so
// that time passes for code that waits between attempts. Zero or less turns failures off and joins
// the pump. The exchanges on pumping keep repeated calls from starting or joining it twice.
void rxtest_FailAllocs(int n)
{
    if (n > 0) {
        lx_fail_kmalloc(n);
        lx_fail_vmalloc(10 * n);
        if (!pumping.exchange(1)) {
            pump = std::thread([] {
                while (pumping) {
                    lx_clock_advance_ms(1000);
                    usleep(500);
                }
            });
        }
    } else {
        lx_fail_kmalloc(-1);
        lx_fail_vmalloc(-1);
        if (pumping.exchange(0)) {
            RxOutside out;
            pump.join();
        }
    }
}
