// The stand-in kernel itself: tasks, the emulated CPU, waits, the clock and
// timers, semaphores, signals, user copies, the system-call table, sockets,
// the log, panics and the loader.
#include <atomic>
#include <chrono>
#include <climits>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include "ktest.h"

namespace {

using namespace std::chrono_literals;
using ktest::run_task;
using ktest::BadPage;

// A fork copies ids and groups from its parent, while a new task takes them from the arguments.
// When the parent exits first, the child's parent pointer has to move to init, or it would point
// at a dead task.
TEST(KernelTasks, NewTaskHasIdsGroupsParentAndPid)
{
    gid_t g[3] = {10, 20, 30};
    struct task_struct *parent = lx_task_new("p", 500, 600, g, 3, nullptr);
    struct task_struct *child = lx_task_fork(parent);
    EXPECT_EQ(parent->uid, 500u);
    EXPECT_EQ(parent->fsgid, 600u);
    EXPECT_EQ(child->ngroups, 3);
    EXPECT_EQ(child->groups[2], 30u);
    EXPECT_EQ(child->p_pptr, parent);
    EXPECT_NE(child->pid, parent->pid);
    EXPECT_EQ(find_task_by_pid(child->pid), child);
    EXPECT_TRUE(segment_eq(child->addr_limit, USER_DS));
    lx_task_exit(parent);
    EXPECT_EQ(child->p_pptr->pid, 1); // handed to init
    lx_task_exit(child);
}

TEST(KernelTasks, KillFindsTasksWhileOthersComeAndGo)
{
    std::atomic<bool> stop{false};
    // Starts at 1, a task that exists, so the first kill has a valid target before the churn
    // thread has published one.
    std::atomic<pid_t> last{1};
    std::thread churn([&] {
        for (int i = 0; i < 3000; i++) {
            struct task_struct *t = lx_task_new("brief", 0, 0, nullptr, 0, nullptr);
            last = t->pid;
            lx_task_exit(t);
        }
        stop = true;
    });
    long bad = 0;
    while (!stop) {
        // Signal 0 delivers nothing and just asks whether the task exists. The task may be gone
        // already, so both 0 and -ESRCH are correct; the test is that the search copes with a list
        // that is changing.
        long r = lx_sys_kill(last, 0);
        if (r != 0 && r != -ESRCH)
            bad++;
    }
    churn.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(lx_sys_kill(1, 0), 0);
}

TEST(KernelTasks, InitTaskCanBeHidden)
{
    ASSERT_NE(find_task_by_pid(1), nullptr);
    // The flag affects the whole process and is set back below. A load of the yex module fails
    // while init is hidden.
    lx_set_init_visible(0);
    EXPECT_EQ(find_task_by_pid(1), nullptr);
    lx_set_init_visible(1);
    EXPECT_NE(find_task_by_pid(1), nullptr);
}

TEST(KernelWait, WakeUpEndsASleepOnTheQueue)
{
    static DECLARE_WAIT_QUEUE_HEAD(q);
    struct task_struct *t = lx_task_new("sleeper", 0, 0, nullptr, 0, nullptr);
    std::atomic<bool> done{false};
    std::thread th = run_task(t, [&] {
        interruptible_sleep_on(&q);
        done = true;
    });
    // Without this wait the wake-up could come before the sleep and be lost, and the join would
    // hang.
    ASSERT_TRUE(lx_wait_sleeping(t, 5000));
    EXPECT_FALSE(done);
    wake_up(&q);
    EXPECT_EQ(lx_wait_sleeping(t, 0), 0); // awake from the wake-up on
    th.join();
    EXPECT_TRUE(done);
    lx_task_exit(t);
}

TEST(KernelWait, SignalInterruptsAnInterruptibleSleep)
{
    wait_queue_head_t q;
    init_waitqueue_head(&q);
    struct task_struct *t = lx_task_new("sleeper", 0, 0, nullptr, 0, nullptr);
    std::thread th = run_task(t, [&] { interruptible_sleep_on(&q); });
    ASSERT_TRUE(lx_wait_sleeping(t, 5000));
    EXPECT_EQ(lx_sys_kill(t->pid, 9), 0);
    th.join();
    // The signal ends the sleep but is not used up by it; it stays pending on the task.
    EXPECT_TRUE(signal_pending(t));
    lx_task_exit(t);
}

TEST(KernelClock, AdvancingTheClockEndsTimedWaitsAndFiresTimers)
{
    struct task_struct *t = lx_task_new("waiter", 0, 0, nullptr, 0, nullptr);
    std::atomic<long> left{-1};
    auto start = std::chrono::steady_clock::now();
    unsigned long j0 = jiffies;
    long s0 = CURRENT_TIME;
    std::thread th = run_task(t, [&] {
        // The state has to be set before schedule_timeout; a task still marked as running would
        // come back at once instead of sleeping.
        t->state = TASK_INTERRUPTIBLE;
        left = schedule_timeout(3600 * HZ);
    });
    ASSERT_TRUE(lx_wait_sleeping(t, 5000));
    // Static because the timer functions are plain function pointers and cannot capture a local.
    static std::atomic<int> fired;
    fired = 0;
    struct timer_list tm, never;
    init_timer(&tm);
    tm.expires = jiffies + 1800 * HZ;
    tm.function = [](unsigned long d) { fired += (int)d; };
    tm.data = 1;
    add_timer(&tm);
    init_timer(&never);
    never.expires = jiffies + 1000 * HZ;
    // Adds 100 rather than 1, so a deleted timer that fired anyway could not be mistaken for the
    // right one.
    never.function = [](unsigned long) { fired += 100; };
    add_timer(&never);
    // The result 1 says that the timer was still pending when it was deleted.
    EXPECT_EQ(del_timer(&never), 1);
    // One advance of an hour passes the timer at 1800 seconds and ends the wait of 3600, which
    // started earlier. The test itself takes seconds, as checked against the host's clock below.
    lx_clock_advance_ms(3600 * 1000);
    th.join();
    EXPECT_EQ(left, 0);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer_pending(&tm));
    EXPECT_GE(jiffies - j0, 3600UL * HZ);
    EXPECT_GE(CURRENT_TIME - s0, 3600);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    lx_task_exit(t);
}

// The comparison goes by the signed difference, not by size. 0 comes after 0xffffffff because the
// 32-bit difference is 1, and 0x80000010 - 0x7ffffff0 = 0x20 is positive across the sign change.
TEST(KernelClock, TimeComparisonsHoldAcrossBothWraps)
{
    struct Case {
        unsigned long a, b;
        bool after; // a is after b
    } cases[] = {{1, 0, true}, {0, 1, false}, {0, 0xffffffffUL, true}, {0xffffffffUL, 0, false},
                 {0x80000000UL, 0x7fffffffUL, true}, {0x7fffffffUL, 0x80000000UL, false},
                 {0x80000010UL, 0x7ffffff0UL, true}, {5, 5, false}};
    for (const Case &c : cases) {
        EXPECT_EQ((bool)time_after(c.a, c.b), c.after) << std::hex << c.a << " " << c.b;
        EXPECT_EQ((bool)time_before(c.b, c.a), c.after) << std::hex << c.a << " " << c.b;
        EXPECT_EQ((bool)time_after_eq(c.a, c.b), c.after || c.a == c.b) << std::hex << c.a << " " << c.b;
        // Before-or-equal is the exact opposite of after, so the equal pair counts as true here.
        EXPECT_EQ((bool)time_before_eq(c.a, c.b), !c.after) << std::hex << c.a << " " << c.b;
    }
}

TEST(KernelClock, AHeldClockMovesOnlyWhenAdvanced)
{
    unsigned long j0, j1;
    struct timeval w0, w1;
    {
        ktest::HeldClock held;
        j0 = jiffies;
        do_gettimeofday(&w0);
        std::this_thread::sleep_for(30ms); // host time passes, the clock does not
        EXPECT_EQ(jiffies, j0);
        do_gettimeofday(&w1);
        EXPECT_EQ(w1.tv_sec, w0.tv_sec);
        EXPECT_EQ(w1.tv_usec, w0.tv_usec);
        for (int i = 0; i < 4; i++)
            lx_clock_advance_ms(5); // odd milliseconds make ticks too
        // Four steps of 5 ms make 20 ms, or two ticks of 10 ms: the half tick left by one step is
        // carried to the next, not dropped.
        EXPECT_EQ(jiffies, j0 + 2);
        do_gettimeofday(&w1);
        EXPECT_EQ((w1.tv_sec - w0.tv_sec) * 1000000 + (w1.tv_usec - w0.tv_usec), 20000);
        j1 = jiffies;
    }
    // Released, it follows the host clock again from where it stood.
    EXPECT_GE(jiffies, j1);
    std::this_thread::sleep_for(30ms);
    // 30 ms of host time are at least three ticks once the clock runs again.
    EXPECT_GE(jiffies, j1 + 3);
}

TEST(KernelClock, SettimeofdayMovesOnlyTheLayersClock)
{
    struct timeval host0;
    gettimeofday(&host0, nullptr);
    struct timeval tv = {host0.tv_sec + 100000, 0};
    // The calling task may set the time here; the unprivileged user bound below gets -EPERM for
    // the same call.
    EXPECT_EQ(lx_sys_settimeofday(&tv, nullptr), 0);
    EXPECT_GE(CURRENT_TIME, host0.tv_sec + 100000);
    struct timeval host1;
    gettimeofday(&host1, nullptr);
    EXPECT_LT(host1.tv_sec - host0.tv_sec, 100);
    struct task_struct *u = lx_task_new("user", 1000, 1000, nullptr, 0, nullptr);
    // lx_bind returns the task bound before, which has to be bound again before u exits.
    struct task_struct *prev = lx_bind(u);
    EXPECT_EQ(lx_sys_settimeofday(&tv, nullptr), -EPERM);
    lx_bind(prev);
    lx_task_exit(u);
    // Puts the layer's clock back to the host's time for the tests that follow.
    struct timeval back = {host1.tv_sec, host1.tv_usec};
    EXPECT_EQ(lx_sys_settimeofday(&back, nullptr), 0);
}

TEST(KernelSem, SemaphoreExcludesAndWakesTheWaiter)
{
    static DECLARE_MUTEX(sem);
    down(&sem);
    struct task_struct *t = lx_task_new("downer", 0, 0, nullptr, 0, nullptr);
    std::atomic<bool> got{false};
    std::thread th = run_task(t, [&] {
        down(&sem);
        got = true;
        up(&sem);
    });
    ASSERT_TRUE(lx_wait_sleeping(t, 5000));
    EXPECT_FALSE(got);
    // The result is the reverse of a usual success flag: 1 means not taken, 0 means taken.
    EXPECT_EQ(down_trylock(&sem), 1);
    up(&sem);
    th.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(down_trylock(&sem), 0);
    // Gives back the unit that the successful try took; the semaphore is static and would stay
    // locked.
    up(&sem);
    lx_task_exit(t);
}


TEST(KernelSem, ManyTasksShareAMutexAndACountingSemaphore)
{
    // Every down gets a unit, none more than there are, none is lost:
    // the threads all finish and the counts come back whole.
    for (int units : {1, 2}) {
        struct semaphore sem;
        sema_init(&sem, units);
        // inside counts the tasks between down and up at this moment, and worst keeps the highest
        // value seen.
        std::atomic<int> inside{0}, worst{0};
        std::vector<struct task_struct *> tasks;
        std::vector<std::thread> threads;
        for (int i = 0; i < 6; i++) {
            tasks.push_back(lx_task_new("sharer", 0, 0, nullptr, 0, nullptr));
            threads.push_back(run_task(tasks.back(), [&] {
                for (int n = 0; n < 3000; n++) {
                    down(&sem);
                    int now = inside.fetch_add(1) + 1;
                    // Raises worst to now unless it is already as high. A failed exchange reloads
                    // seen with the current value, so a higher number from another thread is not
                    // overwritten.
                    for (int seen = worst.load(); now > seen && !worst.compare_exchange_weak(seen, now);)
                        ;
                    inside.fetch_sub(1);
                    up(&sem);
                }
            }));
        }
        for (auto &th : threads)
            th.join();
        EXPECT_LE(worst.load(), units);
        // Takes all the units back one by one; one more try must then fail. A lost unit shows in
        // the first check, an extra one in the second.
        for (int u = 0; u < units; u++)
            EXPECT_EQ(down_trylock(&sem), 0) << units;
        EXPECT_EQ(down_trylock(&sem), 1) << units;
        for (auto *t : tasks)
            lx_task_exit(t);
    }
}

TEST(KernelSem, AnInterruptedWaiterLeavesTheOthersToBeWoken)
{
    struct semaphore sem;
    // Starts with no units, so both tasks have to wait.
    sema_init(&sem, 0);
    struct task_struct *a = lx_task_new("interrupted", 0, 0, nullptr, 0, nullptr);
    struct task_struct *b = lx_task_new("patient", 0, 0, nullptr, 0, nullptr);
    std::atomic<int> ra{1}, rb{1};
    std::thread ta = run_task(a, [&] { ra = down_interruptible(&sem); });
    ASSERT_TRUE(lx_wait_sleeping(a, 5000));
    // Started after a is known to sleep, so a is ahead of b among the waiters when it is
    // interrupted.
    std::thread tb = run_task(b, [&] { rb = down_interruptible(&sem); });
    ASSERT_TRUE(lx_wait_sleeping(b, 5000));
    send_sig(9, a, 1);
    ta.join();
    EXPECT_EQ(ra, -EINTR);
    // One unit, and b must get it: a has left, and a wake-up spent on it would leave b asleep with
    // a unit free.
    up(&sem);
    tb.join();
    EXPECT_EQ(rb, 0);
    EXPECT_EQ(down_trylock(&sem), 1);
    lx_task_exit(a);
    lx_task_exit(b);
}
#ifndef YEX_MP
TEST(KernelCpu, OnlyOneTaskRunsKernelCodeUntilItBlocks)
{
    std::atomic<int> inside{0}, overlap{0};
    // The body enters and leaves the emulated CPU itself in each round, so the threads below just
    // bind their task and do not use run_task.
    auto body = [&] {
        for (int i = 0; i < 50; i++) {
            lx_enter();
            // fetch_add returns the value before the addition; anything but 0 means that the other
            // task was inside too.
            if (inside.fetch_add(1) != 0)
                overlap++;
            std::this_thread::sleep_for(100us); // a host pause is no kernel blocking point
            inside.fetch_sub(1);
            lx_leave();
        }
    };
    struct task_struct *a = lx_task_new("a", 0, 0, nullptr, 0, nullptr);
    struct task_struct *b = lx_task_new("b", 0, 0, nullptr, 0, nullptr);
    std::thread ta([&] { lx_bind(a); body(); lx_bind(nullptr); });
    std::thread tb([&] { lx_bind(b); body(); lx_bind(nullptr); });
    ta.join();
    tb.join();
    EXPECT_EQ(overlap, 0);
    lx_task_exit(a);
    lx_task_exit(b);
}
#endif

TEST(KernelUser, CopiesDetectFaultsAndTheAddressLimit)
{
    BadPage bp;
    char *edge = bp.p + PAGE_SIZE - 4; // 4 good bytes, then the bad page
    memcpy(edge, "abcd", 4);
    char buf[8];
    memset(buf, 'x', sizeof buf);
    // The result is the number of bytes not copied: 8 asked, 4 readable, so 4. The tail of the
    // kernel buffer is zeroed, so no old contents remain in it.
    EXPECT_EQ(copy_from_user(buf, edge, 8), 4u);
    EXPECT_EQ(memcmp(buf, "abcd\0\0\0\0", 8), 0);
    EXPECT_EQ(copy_from_user(buf, bp.p + PAGE_SIZE, 4), 4u);
    EXPECT_EQ(copy_to_user(bp.p + PAGE_SIZE, buf, 4), 4u);
    EXPECT_EQ(copy_to_user(edge, "wxyz12", 6), 2u);
    EXPECT_EQ(memcmp(edge, "wxyz", 4), 0);
    EXPECT_EQ(strncpy_from_user(buf, "hello", 8), 5);
    EXPECT_STREQ(buf, "hello");
    // The earlier copy left "wxyz" here. The four letters end at the bad page without a
    // terminator, so the string copy runs into it and gives -EFAULT rather than a length.
    memcpy(edge, "abcd", 4);
    EXPECT_EQ(strncpy_from_user(buf, edge, 8), -EFAULT);
    int v = 0, src = 42;
    EXPECT_EQ(get_user(v, &src), 0);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(put_user(7, (int *)(bp.p + PAGE_SIZE)), -EFAULT);
    // Beyond the task's address limit.
    struct task_struct *t = get_current();
    mm_segment_t old = t->addr_limit;
    // Sets the limit at the variable's own address, so the variable lies just beyond it. The
    // memory is readable; it is the limit check that refuses all the bytes.
    t->addr_limit = MM_SEG((unsigned long)&src);
    EXPECT_EQ(copy_from_user(&v, &src, sizeof v), sizeof v);
    EXPECT_EQ(verify_area(VERIFY_READ, &src, sizeof src), -EFAULT);
    // The widest limit, under which the same pointer is accepted. The old limit must be restored,
    // since the task is the one this thread goes on using.
    t->addr_limit = KERNEL_DS;
    EXPECT_EQ(copy_from_user(&v, &src, sizeof v), 0u);
    t->addr_limit = old;
}

// Six pages, the fourth and sixth unreadable: a copy goes through up to
// the first page it cannot touch, however long it is, in either direction
// and on several threads at once.
TEST(KernelUser, ACopyStopsAtTheFirstPageItCannotTouch)
{
    const size_t P = PAGE_SIZE;
    char *m = static_cast<char *>(mmap(nullptr, 6 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(m, MAP_FAILED);
    // The period of 23 does not divide the page size, so data taken from the wrong page would not
    // match.
    for (size_t i = 0; i < 6 * P; i++)
        m[i] = (char)('a' + i % 23);
    ASSERT_EQ(mprotect(m + 3 * P, P, PROT_NONE), 0);
    ASSERT_EQ(mprotect(m + 5 * P, P, PROT_NONE), 0);
    // not_copied counts everything from the first unreadable byte to the end of the request. From
    // 100 with length 4 * P, the good part ends at 3 * P, so 3 * P - 100 bytes are copied and P +
    // 100 are not.
    struct Case {
        size_t at, len, not_copied;
    } cases[] = {
        {100, 3 * P - 100, 0},          // all good
        {100, 4 * P, P + 100},          // runs into the bad page
        {3 * P, 10, 10},                // starts on it
        {0, 6 * P, 3 * P},              // a good page beyond does not count
        {3 * P - 1, 2, 1},              // one byte before it
        {4 * P + 8, 2 * P - 8, P},      // from the good page between
    };
    std::vector<char> src(6 * P), dst(6 * P);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (char)('A' + i % 19);
    auto run = [&](std::vector<char> &kbuf, std::atomic<int> &bad) {
        for (const Case &c : cases) {
            // Filled with a mark first, so zeros found after the copied part were written by the
            // copy.
            std::fill(kbuf.begin(), kbuf.end(), '#');
            if (copy_from_user(kbuf.data(), m + c.at, c.len) != c.not_copied)
                bad++;
            size_t done = c.len - c.not_copied;
            if (memcmp(kbuf.data(), m + c.at, done) != 0)
                bad++;
            for (size_t i = done; i < c.len; i++) {
                if (kbuf[i] != 0) { // the rest is zero-filled
                    bad++;
                    break;
                }
            }
        }
    };
    // copy_to_user, one thread (the pages change)
    for (const Case &c : cases) {
        std::vector<char> before(m, m + 3 * P);
        EXPECT_EQ(copy_to_user(m + c.at, src.data(), c.len), c.not_copied) << c.at << " " << c.len;
        size_t done = c.len - c.not_copied;
        EXPECT_EQ(memcmp(m + c.at, src.data(), done), 0) << c.at;
        if (c.at + done < 3 * P) {
            EXPECT_EQ(memcmp(m + c.at + done, before.data() + c.at + done, 3 * P - c.at - done), 0) << c.at;
        }
    }
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    // One buffer for each thread. The user pages are shared, but they are just read from here on.
    std::vector<std::vector<char>> bufs(4, std::vector<char>(6 * P));
    std::vector<struct task_struct *> tasks;
    for (int t = 0; t < 4; t++)
        tasks.push_back(lx_task_new("copier", 0, 0, nullptr, 0, nullptr));
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            // Each thread runs as its own task, because the address limit a copy is checked
            // against belongs to the task.
            lx_bind(tasks[t]);
            lx_enter();
            for (int r = 0; r < 20; r++)
                run(bufs[t], bad);
            lx_leave();
            lx_bind(nullptr);
        });
    for (auto &th : threads)
        th.join();
    for (struct task_struct *t : tasks)
        lx_task_exit(t);
    EXPECT_EQ(bad, 0);
    munmap(m, 6 * P);
}

// A fault on the kernel's side of a copy is a fault in the kernel, not the
// user's EFAULT.
TEST(KernelUserDeathTest, AFaultOnTheKernelSideIsNotCaught)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer builds copy through process_vm, which cannot tell the sides apart";
#endif
    // The bad page is the kernel's destination here and the user's source is good, the reverse of
    // the tests above.
    BadPage bp;
    char good[16] = "abcdefghijklmno";
    EXPECT_DEATH(copy_from_user(bp.bad(), good, sizeof good), "");
}

TEST(KernelSyscalls, GroupsThroughTheTable)
{
    struct task_struct *t = lx_task_new("root", 0, 0, nullptr, 0, nullptr);
    struct task_struct *prev = lx_bind(t);
    old_gid_t g16[2] = {7, 8};
    // The groups are stored at full width whichever call set them, so the 32-bit getter returns
    // what the 16-bit setter was given.
    EXPECT_EQ(lx_sys_setgroups16(2, g16), 0);
    gid_t g32[33] = {};
    EXPECT_EQ(lx_sys_getgroups32(32, g32), 2);
    EXPECT_EQ(g32[1], 8u);
    // The limit is 32 groups, so 33 are refused.
    EXPECT_EQ(lx_sys_setgroups32(33, g32), -EINVAL);
    BadPage bp;
    EXPECT_EQ(lx_sys_setgroups32(1, (gid_t *)(bp.p + PAGE_SIZE)), -EFAULT);
    // Neither refused call changed the list: a new one must be read in completely before it
    // replaces the old.
    EXPECT_EQ(t->ngroups, 2);
    EXPECT_EQ(syscall137(21, 0, 0, 0, 0), -ENOSYS); // nothing in slot 137
    // The privilege check looks at the effective uid; the task's uid is still 0.
    t->euid = 5;
    EXPECT_EQ(lx_sys_setgroups32(0, g32), -EPERM);
    lx_bind(prev);
    lx_task_exit(t);
}

TEST(KernelMem, KmallocLimitCountsAndInjectedFailures)
{
    struct lx_mem_stats a, b;
    lx_mem_stats(&a);
    void *k = kmalloc(100, GFP_KERNEL);
    void *v = vmalloc(200000);
    EXPECT_EQ(kmalloc(LX_KMALLOC_MAX + 1, GFP_KERNEL), nullptr);
    // Beyond the vmalloc area, and sizes the block's own head would wrap.
    EXPECT_EQ(vmalloc(VMALLOC_RESERVE + 1), nullptr);
    EXPECT_EQ(vmalloc(0xfffffff0u), nullptr);
    EXPECT_EQ(vmalloc(0xffffffffu), nullptr);
    lx_mem_stats(&b);
    // Only the two blocks that were handed out count as live; the refused requests leave the
    // counters alone.
    EXPECT_EQ(b.kmalloc_live - a.kmalloc_live, 1);
    EXPECT_EQ(b.vmalloc_live - a.vmalloc_live, 1);
    // The bytes are counted as asked for, without rounding up to pages.
    EXPECT_EQ(b.vmalloc_bytes - a.vmalloc_bytes, 200000);
    kfree(k);
    vfree(v);
    // Meant for one call: the next kmalloc fails and the one after it works again.
    lx_fail_kmalloc(1);
    EXPECT_EQ(kmalloc(8, GFP_KERNEL), nullptr);
    void *ok = kmalloc(8, GFP_KERNEL);
    EXPECT_NE(ok, nullptr);
    kfree(ok);
    lx_mem_stats(&b);
    EXPECT_EQ(b.kmalloc_live, a.kmalloc_live);
    EXPECT_EQ(b.vmalloc_live, a.vmalloc_live);
}

TEST(KernelLog, PrintkGoesToTheLogWithoutItsLevel)
{
    // Emptied first, so the whole log can be compared with the one line below, which has lost its
    // level prefix.
    lx_log_clear();
    printk(KERN_WARNING "yex: hello %d\n", 42);
    EXPECT_TRUE(lx_log_contains("yex: hello 42\n"));
    char buf[64];
    lx_log_read(buf, sizeof buf);
    EXPECT_STREQ(buf, "yex: hello 42\n");
}

TEST(KernelLogDeathTest, PanicEndsTheProcessWithItsText)
{
    EXPECT_DEATH(panic("IPUT Bad refCount %d on inode 0x%x\n", 0, 0x10), "IPUT Bad refCount 0 on inode 0x10");
}

// ---- Sockets ----

struct Sock {
    struct socket *s = nullptr;
    // Port 0 lets the system choose a free one, and name() reads it back. The address is left zero
    // in the request; the socket still ends up on the instance's own address.
    explicit Sock(unsigned short port)
    {
        EXPECT_EQ(sock_create(PF_INET, SOCK_DGRAM, IPPROTO_UDP, &s), 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        EXPECT_EQ(s->ops->bind(s, (struct sockaddr *)&a, sizeof a), 0);
    }
    ~Sock() { sock_release(s); }
    struct sockaddr_in name()
    {
        struct sockaddr_in a = {};
        int len = sizeof a;
        s->ops->getname(s, (struct sockaddr *)&a, &len, 0);
        return a;
    }
    // Returns the number of bytes sent or a negative error. The casts are needed because the
    // message structures have no const members.
    int send(const struct sockaddr_in &to, const char *text)
    {
        struct iovec iov = {const_cast<char *>(text), strlen(text)};
        struct msghdr m = {};
        m.msg_name = const_cast<struct sockaddr_in *>(&to);
        m.msg_namelen = sizeof to;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        return sock_sendmsg(s, &m, (int)iov.iov_len);
    }
    // Blocks until a datagram comes unless flags has MSG_DONTWAIT. The sender's address is written
    // to from, and the result is a length or a negative error.
    int recv(char *buf, int size, int flags, struct sockaddr_in *from)
    {
        struct iovec iov = {buf, (size_t)size};
        struct msghdr m = {};
        m.msg_name = from;
        m.msg_namelen = sizeof *from;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        return sock_recvmsg(s, &m, size, flags);
    }
};

TEST(KernelNet, DatagramsOnTheInstanceAddress)
{
    Sock a(0), b(0);
    struct sockaddr_in an = a.name(), bn = b.name();
    EXPECT_EQ(an.sin_addr.s_addr, lx_host_addr());
    EXPECT_EQ(a.send(bn, "ping"), 4);
    char buf[16] = {};
    struct sockaddr_in from = {};
    EXPECT_EQ(b.recv(buf, sizeof buf, 0, &from), 4);
    EXPECT_STREQ(buf, "ping");
    EXPECT_EQ(from.sin_port, an.sin_port);
    // With nothing queued, the non-blocking receive returns at once, which also shows that the
    // datagram above came just once.
    EXPECT_EQ(b.recv(buf, sizeof buf, MSG_DONTWAIT, &from), -EAGAIN);
}

TEST(KernelNet, ASignalEndsABlockedReceive)
{
    Sock a(0);
    struct task_struct *t = lx_task_new("listener", 0, 0, nullptr, 0, nullptr);
    std::atomic<int> r{0};
    std::thread th = run_task(t, [&] {
        char buf[8];
        struct sockaddr_in from;
        r = a.recv(buf, sizeof buf, 0, &from);
    });
    ASSERT_TRUE(lx_wait_sleeping(t, 5000));
    send_sig(9, t, 1);
    th.join();
    // The kernel's internal code for an interrupted call, not -EINTR.
    EXPECT_EQ(r, -ERESTARTSYS);
    lx_task_exit(t);
}

TEST(KernelNet, FaultSwitchDropsAndDuplicates)
{
    Sock a(0), b(0);
    struct sockaddr_in bn = b.name();
    struct lx_net_faults f = {};
    // Drops the second and fourth of the four datagrams, so "1" and "3" arrive.
    f.every_nth_drop = 2;
    lx_net_set_faults(&f);
    for (const char *m : {"1", "2", "3", "4"})
        a.send(bn, m);
    f = {};
    // The filter's result is the number of copies wanted here: 2 for a datagram starting with d.
    // The structure was cleared just before, so the dropping has ended.
    f.filter = [](const void *data, int, const struct sockaddr_in *, void *) { return *(const char *)data == 'd' ? 2 : 0; };
    lx_net_set_faults(&f);
    a.send(bn, "d");
    lx_net_set_faults(nullptr);
    std::string got;
    char buf[8];
    struct sockaddr_in from;
    for (int i = 0; i < 4; i++) {
        int n = b.recv(buf, sizeof buf, 0, &from);
        ASSERT_GT(n, 0);
        got.append(buf, (size_t)n);
    }
    // Two datagrams left of the first four, then both copies of the last one. The empty receive
    // after it shows that there is nothing more.
    EXPECT_EQ(got, "13dd");
    EXPECT_EQ(b.recv(buf, sizeof buf, MSG_DONTWAIT, &from), -EAGAIN);
}

TEST(KernelNet, FaultSwitchDelaysAndReorders)
{
    Sock a(0), b(0);
    struct sockaddr_in bn = b.name();
    struct lx_net_faults f = {};
    // Holds "1" back until "2" has been sent, so they arrive as "21".
    f.reorder = 1;
    lx_net_set_faults(&f);
    a.send(bn, "1");
    a.send(bn, "2");
    f = {};
    f.delay_ms = 200;
    lx_net_set_faults(&f);
    auto sent = std::chrono::steady_clock::now();
    a.send(bn, "3");
    char buf[8];
    struct sockaddr_in from;
    std::string got;
    for (int i = 0; i < 2; i++) {
        int n = b.recv(buf, sizeof buf, 0, &from);
        ASSERT_GT(n, 0);
        got.append(buf, (size_t)n);
    }
    EXPECT_EQ(got, "21");
    // "3" is held back for 200 ms of host time, whenever this runs.
    int early = b.recv(buf, sizeof buf, MSG_DONTWAIT, &from);
    // The time is taken after the receive. If less than 200 ms have passed by then, the datagram
    // cannot have been due; on a slow machine it may already have been read, and then nothing is
    // claimed.
    if (std::chrono::steady_clock::now() - sent < 200ms) {
        EXPECT_EQ(early, -EAGAIN);
    }
    // Receives again only if the first try found nothing. Otherwise buf holds the "3" already and
    // a second receive would block for good.
    if (early == -EAGAIN) {
        ASSERT_EQ(b.recv(buf, sizeof buf, 0, &from), 1);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 200ms);
    EXPECT_EQ(buf[0], '3');
    lx_net_set_faults(nullptr);
    struct lx_net_stats st;
    lx_net_stats(&st);
    EXPECT_GE(st.delayed, 1);
}

// Run in a child process by the next test, with LINUX24_HOST_ADDR set.
TEST(KernelNetChild, UsesTheAddressOfItsSetting)
{
    // In an ordinary run of the whole program the setting is absent, and the test skips itself. It
    // counts when the next test starts the program again.
    const char *setting = getenv("LINUX24_HOST_ADDR");
    if (setting == nullptr || strcmp(setting, "127.5.6.7") != 0)
        GTEST_SKIP() << "run by KernelNet.EachInstanceHasItsOwnAddress";
    EXPECT_EQ(lx_host_addr(), htonl(0x7f050607));
    Sock a(0);
    EXPECT_EQ(a.name().sin_addr.s_addr, htonl(0x7f050607));
}

TEST(KernelNet, EachInstanceHasItsOwnAddress)
{
    char self[PATH_MAX];
    // readlink does not end the string, so one byte is kept free and the zero is added by hand.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    // Everything the child needs is made before the fork (threads run).
    std::vector<char *> env;
    // Leaves out a setting inherited from outside, so the child sees one value for the name. The
    // 18 is the length of the name with its equals sign.
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "LINUX24_HOST_ADDR=", 18) != 0)
            env.push_back(*e);
    char setting[] = "LINUX24_HOST_ADDR=127.5.6.7";
    env.push_back(setting);
    env.push_back(nullptr);
    char filter[] = "--gtest_filter=KernelNetChild.*";
    char *argv[] = {self, filter, nullptr};
    pid_t pid = fork();
    // Between fork and execve the child does nothing else: another thread may have held a lock,
    // such as the allocator's, at the fork. Status 127 makes a failed start fail the check below.
    if (pid == 0) {
        execve(self, argv, env.data());
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(lx_host_addr(), htonl(0x7f050607));
    EXPECT_EQ(ntohl(lx_host_addr()) >> 24, 127u);
}

// ---- Loader ----

TEST(KernelLoader, CallsTheModulesOwnEntryPoints)
{
    lx_log_clear();
    EXPECT_EQ(lx_insmod(TEST_MODULE_PATH), 0);
    EXPECT_TRUE(lx_log_contains("testmod: init as uid 0\n"));
    // One module can be loaded at a time as far as this path goes: the second load is refused and
    // leaves the first in place.
    EXPECT_EQ(lx_insmod(TEST_MODULE_PATH), -EEXIST);
    MOD_INC_USE_COUNT;
    EXPECT_EQ(lx_rmmod(), -EBUSY);
    MOD_DEC_USE_COUNT;
    EXPECT_EQ(lx_rmmod(), 0);
    EXPECT_TRUE(lx_log_contains("testmod: cleanup\n"));
    // With the module gone, a further unload has nothing to work on and reports -ENOENT, not the
    // -EBUSY of a module in use.
    EXPECT_EQ(lx_rmmod(), -ENOENT);
}

TEST(KernelLoader, RefusesAnObjectWithoutItsOwnInitModule)
{
    // glibc's init_module must never be the one found.
    EXPECT_EQ(lx_insmod(TEST_NOINIT_PATH), -ENOEXEC);
    EXPECT_EQ(lx_insmod("/nonexistent/libnothing.so"), -ENOENT);
    EXPECT_FALSE(lx_module_loaded());
}

} // namespace
