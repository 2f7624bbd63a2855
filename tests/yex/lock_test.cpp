// The cache manager's primitives: Lock semantics under contention, the
// BozonLock, memory counts, scratch pools, statistics and helpers.
#include "../kernel/ktest.h"

#include <algorithm>
#include <mutex>
#include <vector>
#include "yex_osi.h"

using namespace ktest;

namespace {

// A blocking step of the module: gives the global lock (multiprocessor) or
// the CPU (uniprocessor) to others for a moment.
void blocking_step()
{
    // The caller must hold the global lock, and holds it again on return. Anything it guards may
    // have changed in between.
    YEX_GUNLOCK();
    yield();
    std::this_thread::yield();
    YEX_GLOCK();
}

// Runs fn on a task of its own, holding the global lock as module code does.
struct ModuleThread {
    struct task_struct *t;
    std::thread th;
    template <class F> explicit ModuleThread(F fn)
    {
        // The task has to exist before the thread that runs on it starts. The thread may start at
        // once, so whatever fn refers to must outlive this object.
        t = lx_task_new("cm", 0, 0, nullptr, 0, nullptr);
        th = run_task(t, [fn] {
            YEX_GLOCK();
            fn();
            YEX_GUNLOCK();
        });
    }
    void join() { th.join(); }
    ~ModuleThread()
    {
        // A thread already joined through join() is left alone, since joining twice is an error.
        // The task may end only after its thread has.
        if (th.joinable())
            th.join();
        lx_task_exit(t);
    }
};

template <class F> void locked(F fn)
{
    // Runs fn on the test's own thread. The global lock is dropped on return, but a Lock obtained
    // in fn stays held, which is how the tests hold one across several steps.
    lx_enter();
    YEX_GLOCK();
    fn();
    YEX_GUNLOCK();
    lx_leave();
}

void obtain(struct Lock *l, int how)
{
    // The numbers given with write and shared locks only say which call took the lock; they do not
    // affect who may get it.
    switch (how) {
    case READ_LOCK:
        ObtainReadLock(l);
        break;
    case WRITE_LOCK:
        ObtainWriteLock(l, 1);
        break;
    case SHARED_LOCK:
        ObtainSharedLock(l, 2);
        break;
    }
}

TEST(YexLock, CompatibilityOfModes)
{
    // Read goes with read and shared in both orders, shared excludes another shared, and write
    // excludes everything.
    struct Case {
        int held, want;
        bool blocks;
    } cases[] = {
        {READ_LOCK, READ_LOCK, false},   {READ_LOCK, SHARED_LOCK, false},  {READ_LOCK, WRITE_LOCK, true},
        {SHARED_LOCK, READ_LOCK, false}, {SHARED_LOCK, SHARED_LOCK, true}, {SHARED_LOCK, WRITE_LOCK, true},
        {WRITE_LOCK, READ_LOCK, true},   {WRITE_LOCK, SHARED_LOCK, true},  {WRITE_LOCK, WRITE_LOCK, true},
    };
    for (const Case &c : cases) {
        struct Lock l;
        Lock_Init(&l);
        locked([&] { obtain(&l, c.held); });
        std::atomic<bool> got{false};
        ModuleThread m([&] {
            obtain(&l, c.want);
            got = true;
            ReleaseLock(&l, c.want);
        });
        if (c.blocks) {
            // Waits until the thread is really asleep in the lock. Without this, got could be
            // false just because the thread had not started yet.
            ASSERT_TRUE(lx_wait_sleeping(m.t, 5000));
            EXPECT_FALSE(got) << c.held << " " << c.want;
            locked([&] { ReleaseLock(&l, c.held); });
            m.join();
        } else {
            // Joined before the held lock is released, which proves that both were held at the
            // same time. A wrong wait would hang here.
            m.join();
            locked([&] { ReleaseLock(&l, c.held); });
        }
        EXPECT_TRUE(got) << c.held << " " << c.want;
        EXPECT_EQ(l.excl_locked, 0);
        EXPECT_EQ(l.readers_reading, 0);
    }
}

TEST(YexLock, UpgradeWaitsForReadersAndKeepsWritersOut)
{
    struct Lock l;
    Lock_Init(&l);
    std::vector<char> order;
    // Both locks stay held after this block: the shared one is upgraded by another thread, and the
    // read one is what the upgrade has to wait for.
    locked([&] {
        ObtainSharedLock(&l, 3);
        ObtainReadLock(&l); // a reader beside the shared holder
    });
    ModuleThread up([&] {
        // The shared holder is this thread's stand-in: it upgrades.
        UpgradeSToWLock(&l, 4);
        order.push_back('u');
        ReleaseWriteLock(&l);
    });
    // The upgrade must be waiting before the writer is started, or the order checked at the end
    // would be left to chance.
    ASSERT_TRUE(lx_wait_sleeping(up.t, 5000));
    ModuleThread writer([&] {
        ObtainWriteLock(&l, 5);
        order.push_back('w');
        ReleaseWriteLock(&l);
    });
    ASSERT_TRUE(lx_wait_sleeping(writer.t, 5000));
    EXPECT_TRUE(order.empty());
    // With the last reader gone the upgrade can go on. The writer stays out because the shared
    // lock was never let go, so 'u' comes before 'w' even if both are woken.
    locked([&] { ReleaseReadLock(&l); });
    up.join();
    writer.join();
    EXPECT_EQ(order, (std::vector<char>{'u', 'w'}));
}

TEST(YexLock, AfterAWriteReleaseReadersGoFirst)
{
    struct Lock l;
    Lock_Init(&l);
    std::vector<char> order;
    locked([&] { ObtainWriteLock(&l, 6); });
    // The writer asks first and the reader second, so the order 'r', 'w' at the end cannot come
    // from first come, first served.
    ModuleThread w([&] {
        ObtainWriteLock(&l, 7);
        order.push_back('w');
        ReleaseWriteLock(&l);
    });
    ASSERT_TRUE(lx_wait_sleeping(w.t, 5000));
    ModuleThread r([&] {
        ObtainReadLock(&l);
        order.push_back('r');
        // Gives up the global lock while still holding the read lock, so a writer let in too early
        // would get its chance to run.
        blocking_step();
        ReleaseReadLock(&l);
    });
    ASSERT_TRUE(lx_wait_sleeping(r.t, 5000));
    // Both kinds of waiter have left their bit, so the release below has a choice to make.
    EXPECT_EQ(l.wait_states, READ_LOCK | WRITE_LOCK);
    locked([&] { ReleaseWriteLock(&l); });
    r.join();
    w.join();
    EXPECT_EQ(order, (std::vector<char>{'r', 'w'}));
}

TEST(YexLock, TheLastReaderWakesWritersBeforeReaders)
{
    // The wake-up choice of each release, with both kinds waiting.
    struct Lock l;
    Lock_Init(&l);
    // The bits are set by hand with nobody asleep. A release clears the bits of the kind it wakes,
    // so what is left shows the choice.
    l.wait_states = READ_LOCK | WRITE_LOCK | SHARED_LOCK;
    // The last letter names the kind woken first: ReleaseW clears the write and shared bits and
    // leaves the readers', and ReleaseR below does the opposite.
    locked([&] { Yex_Lock_ReleaseW(&l); });
    EXPECT_EQ(l.wait_states, READ_LOCK);
    l.wait_states = READ_LOCK | WRITE_LOCK;
    locked([&] { Yex_Lock_ReleaseR(&l); });
    EXPECT_EQ(l.wait_states, WRITE_LOCK);
    // And with real sleepers: a writer and a reader wait behind a writer;
    // readers get in, a reader that comes while they hold it too, and the
    // writer only after the last of them.
    Lock_Init(&l);
    std::vector<char> order;
    std::mutex om;
    auto note = [&](char c) {
        std::lock_guard<std::mutex> g(om);
        order.push_back(c);
    };
    locked([&] { ObtainWriteLock(&l, 8); });
    ModuleThread w([&] {
        ObtainWriteLock(&l, 9);
        note('w');
        ReleaseWriteLock(&l);
    });
    ASSERT_TRUE(lx_wait_sleeping(w.t, 5000));
    ModuleThread r([&] {
        ObtainReadLock(&l);
        note('r');
        // Twenty steps with the read lock held give the writer many openings; its 'w' must still
        // come after the reader has let go.
        for (int i = 0; i < 20; i++)
            blocking_step();
        ReleaseReadLock(&l);
    });
    ASSERT_TRUE(lx_wait_sleeping(r.t, 5000));
    locked([&] { ReleaseWriteLock(&l); });
    r.join();
    w.join();
    EXPECT_EQ(order, (std::vector<char>{'r', 'w'}));
}

TEST(YexLock, ReadersShareWritersExcludeUnderContention)
{
    struct Lock l;
    Lock_Init(&l);
    // Plain ints are enough, as the threads touch them with the global lock held. It is dropped
    // only inside blocking_step() or while waiting for the Lock.
    int readers = 0, writers = 0, violations = 0;
    long value = 0;
    std::vector<std::unique_ptr<ModuleThread>> threads;
    for (int k = 0; k < 6; k++) {
        // Threads 0 and 3 write and the other four read.
        bool writer = k % 3 == 0;
        threads.push_back(std::make_unique<ModuleThread>([&, writer] {
            for (int i = 0; i < 200; i++) {
                if (writer) {
                    ObtainWriteLock(&l, 10);
                    writers++;
                    if (writers != 1 || readers != 0)
                        violations++;
                    // The value is read before the blocking step and written after it, so a second
                    // writer let in meanwhile would lose an increment and the total would fall
                    // short of 400.
                    long v = value;
                    blocking_step();
                    value = v + 1;
                    writers--;
                    ReleaseWriteLock(&l);
                } else {
                    ObtainReadLock(&l);
                    readers++;
                    if (writers != 0)
                        violations++;
                    long v = value;
                    blocking_step();
                    // A reader must see the same value on both sides of its step, even if a writer
                    // came and went between the two counter checks.
                    if (value != v)
                        violations++;
                    readers--;
                    ReleaseReadLock(&l);
                }
                // A pause with the Lock free, so that the threads really alternate and one does
                // not run through its 200 rounds alone.
                blocking_step();
            }
        }));
    }
    for (auto &t : threads)
        t->join();
    EXPECT_EQ(violations, 0);
    EXPECT_EQ(value, 2 * 200);
    EXPECT_EQ(l.excl_locked, 0);
    EXPECT_EQ(l.readers_reading, 0);
    EXPECT_EQ(l.num_waiting, 0);
}

TEST(YexLock, WaitTimeAddsUpWithACarry)
{
    struct Lock l;
    Lock_Init(&l);
    // Two waits of 600 ms add up to 1200000 microseconds, which must be kept as 1 second and
    // 200000.
    for (int round = 0; round < 2; round++) {
        locked([&] { ObtainWriteLock(&l, 11); });
        ModuleThread m([&] {
            ObtainWriteLock(&l, 12);
            ReleaseWriteLock(&l);
        });
        // The clock may be moved only once the thread sleeps; otherwise the 600 ms would not fall
        // within its wait.
        ASSERT_TRUE(lx_wait_sleeping(m.t, 5000));
        lx_clock_advance_ms(600);
        locked([&] { ReleaseWriteLock(&l); });
        m.join();
    }
    EXPECT_EQ(l.time_waiting_sec, 1);
    EXPECT_GE(l.time_waiting_usec, 200000);
    // The upper bound leaves 200 ms for time that passes besides the steps made here.
    EXPECT_LT(l.time_waiting_usec, 400000);
}

TEST(YexLock, NonWaitingFormsAndTheReadToWriteUpgrade)
{
    struct Lock l;
    Lock_Init(&l);
    locked([&] {
        EXPECT_EQ(NBObtainReadLock(&l), 0);
        // The read lock taken above keeps a writer out but not a shared holder. The refusal is the
        // positive EWOULDBLOCK and not a negative code.
        EXPECT_EQ(NBObtainWriteLock(&l, 13), EWOULDBLOCK);
        EXPECT_EQ(NBObtainSharedLock(&l, 14), 0);
        // The shared lock has to go before the upgrade, which would otherwise wait for it with
        // nobody left to release it.
        ReleaseSharedLock(&l);
        UpgradeRToWLock(&l, 15);
        EXPECT_EQ(l.excl_locked, WRITE_LOCK);
        // The upgrade gives up the read count as it takes the write lock, so one
        // ReleaseWriteLock(), or a conversion as below, is all that is owed.
        EXPECT_EQ(l.readers_reading, 0);
        EXPECT_EQ(l.src_indicator, 15);
        EXPECT_EQ(NBObtainReadLock(&l), EWOULDBLOCK);
        // Goes down to shared without letting the lock go in between: readers can enter again,
        // while other writers are still kept out.
        ConvertWToSLock(&l);
        EXPECT_EQ(NBObtainReadLock(&l), 0);
        ReleaseReadLock(&l);
        ReleaseSharedLock(&l);
    });
    EXPECT_EQ(CheckLock(&l), 0);
}

TEST(YexBozon, NestsForItsOwnerAndMakesOthersWait)
{
    struct BozonLock b;
    yex_BozonInit(&b);
    locked([&] {
        yex_BozonLock(&b);
        yex_BozonLock(&b);
        EXPECT_EQ(b.count, 2);
        // The plain check says whether the lock is held at all; the blocking one says whether the
        // caller would have to wait, so it gives 0 to the owner and 1 to the other thread below.
        EXPECT_EQ(yex_CheckBozonLock(&b), 1);
        EXPECT_EQ(yex_CheckBozonLockBlocking(&b), 0);
    });
    std::atomic<bool> got{false};
    ModuleThread other([&] {
        EXPECT_EQ(yex_CheckBozonLockBlocking(&b), 1);
        yex_BozonLock(&b);
        got = true;
        yex_BozonUnlock(&b);
    });
    ASSERT_TRUE(lx_wait_sleeping(other.t, 5000));
    // Takes the count from 2 to 1. The lock is free for others only after as many unlocks as
    // locks.
    locked([&] { yex_BozonUnlock(&b); });
    EXPECT_FALSE(got);
    locked([&] { yex_BozonUnlock(&b); });
    other.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(yex_CheckBozonLock(&b), 0);
}

TEST(YexPrimitivesDeathTest, Panics)
{
    // One byte over the limits of 256 and 4096. The statement dies in a child process, so the
    // locks it took there do not stay held in this one.
    EXPECT_DEATH(locked([] { osi_AllocSmallSpace(257); }), "osi_AllocSmallS: size=257");
    EXPECT_DEATH(locked([] { osi_AllocLargeSpace(4097); }), "osi_AllocLargeSpace: size=4097");
    struct BozonLock b;
    yex_BozonInit(&b);
    // Unlocking a lock that nobody holds is fatal. The expected text is spelled as the message
    // prints it.
    EXPECT_DEATH(yex_BozonUnlock(&b), "BozoUnlock");
    EXPECT_DEATH(yex_badop(), "yex bad vnode op");
}

// ---- Memory and pools ----

int32_t perf(int w) { return yex_stats_cmperf.words[w]; }

TEST(YexMemory, CountsRiseAndFallWithAllocAndFree)
{
    // Counts are compared with their values at the start, because other code in the same process
    // allocates too.
    int32_t n = perf(YEX_PERF_OUTSTANDING_ALLOCS), bytes = perf(YEX_PERF_OUTSTANDING_BYTES);
    void *a = yex_osi_Alloc(100);
    void *b = yex_osi_Alloc(200000);
    EXPECT_EQ(perf(YEX_PERF_OUTSTANDING_ALLOCS), n + 2);
    EXPECT_EQ(perf(YEX_PERF_OUTSTANDING_BYTES), bytes + 200100);
    // The caller passes the size again, and the byte count falls by that number, so it must match
    // the size given to yex_osi_Alloc().
    yex_osi_Free(a, 100);
    EXPECT_EQ(perf(YEX_PERF_OUTSTANDING_BYTES), bytes + 200000);
    yex_osi_Free(b, 200000);
    EXPECT_EQ(perf(YEX_PERF_OUTSTANDING_ALLOCS), n);
    EXPECT_EQ(perf(YEX_PERF_OUTSTANDING_BYTES), bytes);
    // Size 0: always the same address, nothing counted, freeing ignored.
    EXPECT_EQ(yex_osi_Alloc(0), &yex_memZero);
    EXPECT_EQ(yex_osi_Alloc(0), &yex_memZero);
    yex_osi_Free(&yex_memZero, 0);
    EXPECT_EQ(perf(YEX_PERF_OUTSTANDING_ALLOCS), n);
    // A failed allocation counts nothing.
    osi_linux_free(osi_linux_alloc(8));
    lx_fail_kmalloc(1);
    lx_fail_vmalloc(10);
    std::atomic<bool> done{false};
    struct task_struct *t = lx_task_new("alloc", 0, 0, nullptr, 0, nullptr);
    // Starts out as a non-null value, so a null at the end must come from the failed allocation.
    void *c = &c;
    std::thread th = run_task(t, [&] {
        c = yex_osi_Alloc(64);
        done = true;
    });
    // The allocation sleeps between its attempts, on a clock that this thread has to move. It adds
    // a second whenever the task sleeps, until the task gives up.
    while (!done)
        if (lx_wait_sleeping(t, 20))
            lx_clock_advance_ms(1000);
    th.join();
    lx_task_exit(t);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(perf(YEX_PERF_OUTSTANDING_ALLOCS), n);
}

TEST(YexMemory, PoolBuffersAreReused)
{
    locked([] {
        int32_t allocated = perf(YEX_PERF_SMALL_ALLOCATED), in_use = perf(YEX_PERF_SMALL_IN_USE);
        // Empty the list first, so that the next buffer is a fresh one.
        std::vector<void *> held;
        int32_t before = perf(YEX_PERF_SMALL_ALLOCATED);
        // Takes buffers until the allocated count rises. That happens when the list is empty, so
        // the last buffer taken is a new one.
        do {
            before = perf(YEX_PERF_SMALL_ALLOCATED);
            held.push_back(osi_AllocSmallSpace(256));
        } while (perf(YEX_PERF_SMALL_ALLOCATED) == before);
        void *fresh = held.back();
        EXPECT_EQ(perf(YEX_PERF_SMALL_IN_USE), in_use + (int32_t)held.size());
        osi_FreeSmallSpace(fresh);
        // A request for 10 bytes gets the same kind of buffer as one for 256. The buffer is
        // already in held, so it is not added again and will be freed once.
        EXPECT_EQ(osi_AllocSmallSpace(10), fresh); // last freed, first reused
        int32_t now = perf(YEX_PERF_SMALL_ALLOCATED);
        // Puts four new buffers on the list: the allocated count rises by 4 and the count in use
        // stays as it was.
        osi_AllocMoreSSpace(4);
        EXPECT_EQ(perf(YEX_PERF_SMALL_ALLOCATED), now + 4);
        EXPECT_EQ(perf(YEX_PERF_SMALL_IN_USE), in_use + (int32_t)held.size());
        for (int i = 0; i < 4; i++)
            held.push_back(osi_AllocSmallSpace(256));
        EXPECT_EQ(perf(YEX_PERF_SMALL_ALLOCATED), now + 4); // from the list
        for (void *p : held)
            osi_FreeSmallSpace(p);
        EXPECT_EQ(perf(YEX_PERF_SMALL_IN_USE), in_use);
        // Freed buffers go back to the list and not to the system, so the allocated count does not
        // fall.
        EXPECT_GE(perf(YEX_PERF_SMALL_ALLOCATED), allocated);

        void *big = osi_AllocLargeSpace(4096);
        osi_FreeLargeSpace(big);
        int32_t large = perf(YEX_PERF_LARGE_ALLOCATED);
        EXPECT_EQ(osi_AllocLargeSpace(100), big);
        EXPECT_EQ(perf(YEX_PERF_LARGE_ALLOCATED), large);
        osi_FreeLargeSpace(big);

        yex_preallocs = 7;
        shutdown_osinet();
        EXPECT_EQ(yex_preallocs, 512);
    });
}

// ---- Statistics and helpers ----

TEST(YexStats, InitPresetsAndRpcTiming)
{
    yex_InitStats();
    EXPECT_EQ(yex_stats_cmperf.words[39], 16);
    // The minimum starts at a huge value so that the first measured time replaces it.
    EXPECT_EQ(yex_FSRPCTiming(0)->minTime_sec, 999999);
    EXPECT_EQ(yex_FSRPCTiming(28)->minTime_sec, 999999);
    EXPECT_EQ(yex_CBRPCTiming(6)->minTime_sec, 999999);
    // Looks up the presets by word number, so a shift in the layout shows here even if the field
    // names still match.
    EXPECT_EQ(yex_stats_cmfullperf[624 + 2], 999999);
    EXPECT_EQ(yex_stats_cmfullperf[624 + 22 + 9], 999999999);
    // Index 28 is the last file server entry; one past it gives null and not a stray address.
    EXPECT_EQ(yex_FSRPCTiming(29), nullptr);
    char *p;
    unsigned size;
    yex_GetCMStat(&p, &size);
    EXPECT_EQ(size, 2216u);
    struct yex_RPCTiming *r = yex_FSRPCTiming(YEX_STATS_FS_RPCIDX_FETCHSTATUS);
    struct timeval start;
    yex_RPCTimingBegin(&start);
    lx_clock_advance_ms(1500);
    yex_RPCTimingEnd(r, &start, 0);
    yex_RPCTimingBegin(&start);
    yex_RPCTimingEnd(r, &start, 5); // a failure counts only the call
    EXPECT_EQ(r->numOps, 2);
    EXPECT_EQ(r->numSuccesses, 1);
    // The one success took 1.5 s, kept as 1 second and 500000 microseconds. Its square, 2.25, is
    // kept the same way as 2 and 250000.
    EXPECT_EQ(r->sumTime_sec, 1);
    EXPECT_GE(r->sumTime_usec, 500000);
    EXPECT_EQ(r->sqrTime_sec, 2); // 1.5 s squared is 2.25
    EXPECT_GE(r->sqrTime_usec, 250000);
    EXPECT_EQ(r->minTime_sec, 1);
    EXPECT_EQ(r->maxTime_sec, 1);
    int32_t calls = yex_cmstats[YEX_CS_AddToMean];
    yex_AddToMean();
    EXPECT_EQ(yex_cmstats[YEX_CS_AddToMean], calls + 1);
}

TEST(YexHelpers, NumbersPrivilegeWarningsAndStubs)
{
    struct {
        uint32_t v;
        const char *text;
    } nums[] = {{0, "0"}, {9, "9"}, {10, "10"}, {4294967295u, "4294967295"}};
    for (auto &n : nums) {
        char buf[16];
        // The function is given the end of the buffer and fills it backwards, so the text starts
        // at the returned pointer and not at buf. The longest number needs ten digits and a NUL.
        EXPECT_STREQ(yex_cv2string(buf + sizeof buf, n.v), n.text);
    }
    struct task_struct *root = lx_task_new("r", 0, 0, nullptr, 0, nullptr);
    struct task_struct *user = lx_task_new("u", 5, 5, nullptr, 0, nullptr);
    as_task(root, [&] { EXPECT_EQ(yex_osi_suser(nullptr), 1); });
    // A successful check also marks the task as having used its privilege; a refused one must not.
    EXPECT_TRUE(root->flags & PF_SUPERPRIV);
    as_task(user, [&] { EXPECT_EQ(yex_osi_suser(nullptr), 0); });
    // With this bit set, uid 0 alone no longer gives privilege. The task's flags are cleared next,
    // so that the mark left by the first check is not taken for a new one.
    securebits = 1; // no root
    root->flags = 0;
    as_task(root, [&] { EXPECT_EQ(yex_osi_suser(nullptr), 0); });
    EXPECT_FALSE(root->flags & PF_SUPERPRIV);
    // This is global state; left at 1, it would make later superuser checks in this process fail.
    securebits = 0;
    lx_task_exit(root);
    lx_task_exit(user);
    EXPECT_EQ(yex_noop(), EINVAL);
    int x;
    EXPECT_EQ(yex_data_pointer_to_int32(&x), (int32_t)(uintptr_t)&x);

    lx_log_clear();
    // Despite its name, a set flag lets its kind of message through: the console warning appears
    // and the user one does not.
    yex_showflags = GAGCONSOLE;
    yex_warn("console\n");
    yex_warnuser("user\n");
    EXPECT_TRUE(lx_log_contains("console\n"));
    EXPECT_FALSE(lx_log_contains("user\n"));
    yex_showflags = GAGUSER | GAGCONSOLE;
    lx_log_clear();
    // The address is in network byte order: 0x0a010203 is printed as 10.1.2.3.
    uint32_t addr = htonl(0x0a010203);
    yex_print_server_address("yex: file server ", addr, "example.org", SRVR_MULTIHOMED | SRVR_ALLDOWN, " down", 1);
    char log[512];
    lx_log_read(log, sizeof log);
    const char *line = "yex: file server 10.1.2.3 in cell example.org down (all multi-homed ip addresses down for the server)\n";
    std::string all(log);
    // With both flags set the message goes out once as a console warning and once as a user
    // warning, so the line is there twice.
    EXPECT_EQ(all, std::string(line) + line); // through both warnings
    lx_log_clear();
    yex_print_server_address("x ", addr, "c", 0, "", 2);
    EXPECT_TRUE(lx_log_contains("x 10.1.2.3 in cell c\n"));
    // Several addresses without the all-down flag give the other ending, which says that the
    // remaining interfaces may still be down.
    yex_print_server_address("x ", addr, "c", SRVR_MULTIHOMED, "", 2);
    EXPECT_TRUE(lx_log_contains(" (multi-homed address; other same-host interfaces may still be down)\n"));
}

TEST(YexHelpers, OsiInitRunsOnce)
{
    osi_Init();
    EXPECT_EQ(yex_osicred_initialized, 1);
    EXPECT_EQ(yex_osi_cred.cr_ref, 1);
    // A value that osi_Init() would not set by itself: a second real initialization would put the
    // count back to 1.
    yex_osi_cred.cr_ref = 5;
    osi_Init();
    EXPECT_EQ(yex_osi_cred.cr_ref, 5);
}
} // namespace
