// The OS layer: atom lists and linear hashing, the allocation tracker,
// sleep and wake-up, millisecond waits, uio, cache files and path lookup.
#include "ktest.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include "yex_atomlist.h"
#include "yex_lhash.h"
#include "osi.h"
#include "yex_osi.h"

using namespace ktest;

namespace {
// Registered during static initialisation, before the tests run. The framework owns the object
// from here on; the pointer stays for host(), which needs its directory.
RootEnv *root_env = static_cast<RootEnv *>(testing::AddGlobalTestEnvironment(new RootEnv));

// Bytes handed out less bytes given back, by the sizes the callers state. Zero after a destroy
// therefore shows two things: nothing leaked, and each block was freed with the size it was
// allocated with.
long live_bytes;
void *count_alloc(size_t n)
{
    live_bytes += (long)n;
    return malloc(n);
}
void count_free(void *p, size_t n)
{
    live_bytes -= (long)n;
    free(p);
}

// The expected counts fit atoms rounded up to 4 bytes and one 4-byte link in each block. Atom 5
// becomes 8, and (16 - 4) / 8 = 1; (4096 - 4) / 12 = 341; (15 - 4) / 12 = 0, so that creation
// fails.
TEST(KernelAtomList, GeometryOfBlocks)
{
    struct Case {
        size_t atom, block;
        long per_block; // -1: creation fails
    } cases[] = {{1, 8, 1}, {4, 16, 3}, {5, 16, 1}, {12, 16, 1}, {12, 15, -1}, {4, 7, -1}, {12, 4096, 341}, {4, 4096, 1023}};
    for (const Case &c : cases) {
        yex_atomlist *al = yex_atomlist_create(c.atom, c.block, count_alloc, count_free);
        if (c.per_block < 0) {
            EXPECT_EQ(al, nullptr) << c.atom << "/" << c.block;
            continue;
        }
        ASSERT_NE(al, nullptr) << c.atom << "/" << c.block;
        EXPECT_EQ((long)al->atoms_per_block, c.per_block) << c.atom << "/" << c.block;
        // Atoms of one block come in address order; a second block follows.
        std::vector<char *> got;
        // Takes one atom more than a block holds, so the list has to allocate a second block. The
        // address check below stops before that atom, as two blocks need not be neighbours.
        for (long i = 0; i < c.per_block + 1; i++)
            got.push_back(static_cast<char *>(yex_atomlist_get(al)));
        for (long i = 1; i < c.per_block; i++)
            EXPECT_EQ(got[i] - got[i - 1], (long)al->atom_size);
        // The atom put back last is the one handed out next.
        yex_atomlist_put(al, got[0]);
        EXPECT_EQ(yex_atomlist_get(al), got[0]);
        // Atoms are still out at this point; destroying the list gives back whole blocks all the
        // same, so no atom may be used afterwards.
        yex_atomlist_destroy(al);
        EXPECT_EQ(live_bytes, 0);
    }
}

int eq_ptr(void *a, void *b) { return a == b; }

// Filled by record() in the order the table is walked, which within a bucket is chain order. It is
// shared by the tests, so clear it before each walk.
std::vector<std::pair<size_t, void *>> walk;
void record(size_t bucket, uint32_t, void *data) { walk.push_back({bucket, data}); }

// The limit is five records per bucket: 80 records still fit 16 buckets, since 16 * 5 = 80. Record
// 81 passes it and splits one bucket, giving 17 rather than a doubled table.
TEST(KernelLhash, SplitsOneBucketPerInsertionPastFivePerBucket)
{
    yex_lhash *lh = yex_lhash_create(eq_ptr, count_alloc, count_free);
    for (uintptr_t i = 1; i <= 80; i++)
        ASSERT_EQ(yex_lhash_enter(lh, (uint32_t)i, reinterpret_cast<void *>(i)), 0);
    yex_lhash_stats st;
    yex_lhash_stat(lh, &st);
    EXPECT_EQ(st.buckets, 16);
    yex_lhash_enter(lh, 81, reinterpret_cast<void *>(81));
    yex_lhash_stat(lh, &st);
    EXPECT_EQ(st.buckets, 17);
    EXPECT_EQ(st.records, 81);
    // A null result pointer is refused with -1 instead of being written through.
    EXPECT_EQ(yex_lhash_stat(lh, nullptr), -1);
    yex_lhash_destroy(lh);
    EXPECT_EQ(live_bytes, 0);
}

TEST(KernelLhash, SearchMovesToTheFrontRosearchDoesNot)
{
    yex_lhash *lh = yex_lhash_create(eq_ptr, count_alloc, count_free);
    // Keys 0, 16 and 32 share bucket 0; the newest is at its head.
    for (uintptr_t k : {0u, 16u, 32u})
        yex_lhash_enter(lh, (uint32_t)k, reinterpret_cast<void *>(k + 100));
    // Walks the whole table but keeps bucket 0, so the result is the order of that one chain from
    // its head.
    auto bucket0 = [&] {
        walk.clear();
        yex_lhash_iter(lh, record);
        std::vector<uintptr_t> v;
        for (auto &e : walk)
            if (e.first == 0)
                v.push_back(reinterpret_cast<uintptr_t>(e.second));
        return v;
    };
    EXPECT_EQ(bucket0(), (std::vector<uintptr_t>{132, 116, 100}));
    EXPECT_EQ(yex_lhash_rosearch(lh, 0, reinterpret_cast<void *>(100)), reinterpret_cast<void *>(100));
    EXPECT_EQ(bucket0(), (std::vector<uintptr_t>{132, 116, 100}));
    EXPECT_EQ(yex_lhash_search(lh, 0, reinterpret_cast<void *>(100)), reinterpret_cast<void *>(100));
    // The record found moves to the head and the others keep their order: 132, 116, 100 becomes
    // 100, 132, 116. The read-only search above left the chain alone.
    EXPECT_EQ(bucket0(), (std::vector<uintptr_t>{100, 132, 116}));
    EXPECT_EQ(yex_lhash_search(lh, 0, reinterpret_cast<void *>(999)), nullptr);
    yex_lhash_stats st;
    yex_lhash_stat(lh, &st);
    EXPECT_EQ(st.search_calls, 2);
    // Finding 100 at the end of the chain took three comparisons, and the miss for 999 passed all
    // three records again. The read-only search adds nothing to either counter.
    EXPECT_EQ(st.search_tests, 3 + 3);
    yex_lhash_destroy(lh);
}

TEST(KernelLhash, AgreesWithAModelUnderRandomOperations)
{
    yex_lhash *lh = yex_lhash_create(eq_ptr, count_alloc, count_free);
    std::multimap<uint32_t, uintptr_t> model;
    // A fixed seed, so a failing run can be repeated step for step.
    std::mt19937 rng(7);
    uintptr_t next = 1;
    for (int step = 0; step < 20000; step++) {
        uint32_t key = rng() % 3000;
        int op = (int)(rng() % 3);
        // An empty model forces an insertion, since search and removal below need a record to
        // pick.
        if (op == 0 || model.empty()) {
            ASSERT_EQ(yex_lhash_enter(lh, key, reinterpret_cast<void *>(next)), 0);
            // Each record gets a new data value, so a pair of key and data names one record even
            // when keys repeat. That is why a search right after a removal must find nothing.
            model.insert({key, next++});
        } else {
            // Picks an existing record at or above the random key and wraps to the first one past
            // the end, so the searches and removals are aimed at records that are there.
            auto it = model.lower_bound(key);
            if (it == model.end())
                it = model.begin();
            void *data = reinterpret_cast<void *>(it->second);
            if (op == 1) {
                ASSERT_EQ(yex_lhash_search(lh, it->first, data), data);
            } else {
                ASSERT_EQ(yex_lhash_remove(lh, it->first, data), data);
                ASSERT_EQ(yex_lhash_rosearch(lh, it->first, data), nullptr);
                model.erase(it);
            }
        }
    }
    walk.clear();
    yex_lhash_iter(lh, record);
    EXPECT_EQ(walk.size(), model.size());
    yex_lhash_stats st;
    yex_lhash_stat(lh, &st);
    EXPECT_EQ((size_t)st.records, model.size());
    // The load limit of five per bucket, with room for five records more.
    EXPECT_LE(st.records, 5 * st.buckets + 5);
    yex_lhash_destroy(lh);
    EXPECT_EQ(live_bytes, 0);
}

// ---- The allocation tracker ----

struct MemDelta {
    // The counts when the object was made. kmalloc() and vmalloc() take a new reading at each call
    // and return the change since then, so one object can be asked both before and after a free.
    struct lx_mem_stats a;
    MemDelta() { lx_mem_stats(&a); }
    long kmalloc() const
    {
        struct lx_mem_stats b;
        lx_mem_stats(&b);
        return b.kmalloc_live - a.kmalloc_live;
    }
    long vmalloc() const
    {
        struct lx_mem_stats b;
        lx_mem_stats(&b);
        return b.vmalloc_live - a.vmalloc_live;
    }
};

TEST(KernelAlloc, SizeDecidesKmallocOrVmallocAndBlocksAreZeroed)
{
    osi_linux_free(osi_linux_alloc(8)); // the tracker's own storage exists
    // The switch lies between 131055 and 131056 bytes; the latter is 16 bytes short of 128 KiB
    // (131072). Testing both neighbours pins the limit exactly.
    struct Case {
        unsigned size;
        bool vmalloc;
    } cases[] = {{100, false}, {131055, false}, {131056, true}, {200000, true}};
    for (const Case &c : cases) {
        MemDelta d;
        int before = osi_linux_alloced_blocks();
        auto *p = static_cast<unsigned char *>(osi_linux_alloc(c.size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(d.kmalloc(), c.vmalloc ? 0 : 1) << c.size;
        EXPECT_EQ(d.vmalloc(), c.vmalloc ? 1 : 0) << c.size;
        EXPECT_EQ(osi_linux_alloced_blocks(), before + 1);
        EXPECT_TRUE(std::all_of(p, p + c.size, [](unsigned char b) { return b == 0; }));
        osi_linux_free(p);
        EXPECT_EQ(d.kmalloc(), 0);
        EXPECT_EQ(d.vmalloc(), 0);
        EXPECT_EQ(osi_linux_alloced_blocks(), before);
    }
}

TEST(KernelAlloc, KmallocFailureFallsBackToVmalloc)
{
    osi_linux_free(osi_linux_alloc(8)); // the tracker's own storage exists
    MemDelta d;
    // A 64-byte request would normally use kmalloc. The single injected failure must meet the
    // block itself, which is why the tracker's own storage was set up first.
    lx_fail_kmalloc(1);
    void *p = osi_linux_alloc(64);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(d.vmalloc(), 1);
    osi_linux_free(p);
    EXPECT_EQ(d.vmalloc(), 0);
}

TEST(KernelAlloc, TenVmallocFailuresGiveNullAfterSleepingBetweenThem)
{
    osi_linux_free(osi_linux_alloc(8));
    lx_log_clear();
    lx_fail_vmalloc(10);
    struct task_struct *t = lx_task_new("alloc", 0, 0, nullptr, 0, nullptr);
    // Starts non-null, so the null checked at the end is known to come from the allocator.
    void *p = reinterpret_cast<void *>(1);
    std::atomic<bool> done{false};
    std::thread th = run_task(t, [&] {
        p = osi_linux_alloc(200000);
        done = true;
    });
    // Nine pauses of 100 ticks, each ended by moving the clock.
    int advances = 0;
    // The clock moves when the task is seen asleep, 1000 ms at a time, which is the 100 ticks of
    // one pause. Ten failed tries have nine pauses between them, hence at least nine advances.
    while (!done) {
        if (lx_wait_sleeping(t, 20)) {
            lx_clock_advance_ms(1000);
            advances++;
        }
    }
    th.join();
    EXPECT_GE(advances, 9);
    EXPECT_EQ(p, nullptr);
    EXPECT_TRUE(lx_log_contains("yex_osi_Alloc: Can't vmalloc 200000 bytes.\n"));
    lx_task_exit(t);
}

TEST(KernelAlloc, ABlockBeyondTheVmallocAreaFailsWithoutWaiting)
{
    // (a count of 0x3ffffffc words in a decoded array asks for this much)
    osi_linux_free(osi_linux_alloc(8));
    HeldClock held; // a pause would never end
    // Two readings of the counters show how often vmalloc was tried: one call for each of the two
    // requests, in contrast to the ten tries of an ordinary failure.
    struct lx_mem_stats a, b;
    lx_mem_stats(&a);
    EXPECT_EQ(osi_linux_alloc(0xfffffff0u), nullptr);
    EXPECT_EQ(osi_linux_alloc(VMALLOC_RESERVE + 1), nullptr);
    lx_mem_stats(&b);
    EXPECT_EQ(b.vmalloc_calls - a.vmalloc_calls, 2);
    EXPECT_EQ(b.vmalloc_live, a.vmalloc_live);
}

TEST(KernelAlloc, FreeingAnUntrackedBlockOnlyPrints)
{
    void *keep = osi_linux_alloc(16);
    int before = osi_linux_alloced_blocks();
    lx_log_clear();
    MemDelta d;
    // An address on the stack, which the tracker has not handed out. The free has to leave the
    // block count and the kernel's counts as they were.
    int local;
    osi_linux_free(&local);
    EXPECT_TRUE(lx_log_contains("osi_linux_free: failed to remove chunk from hashtable\n"));
    EXPECT_EQ(osi_linux_alloced_blocks(), before);
    EXPECT_EQ(d.kmalloc(), 0);
    lx_log_clear();
    // The check of the tracked blocks prints nothing, so the refused free did not disturb the
    // records.
    osi_linux_verify_alloced_memory();
    EXPECT_FALSE(lx_log_contains("osi_linux_verify_alloced_memory"));
    osi_linux_free(keep);
}

TEST(KernelAlloc, FreeingEverythingLeavesNoKernelBlock)
{
    struct lx_mem_stats base;
    // Also gives back the tracker's own storage, so the base is taken without it and can be
    // compared with the state after the second call.
    osi_linux_free_yex_memory();
    lx_mem_stats(&base);
    // The results are dropped on purpose: the tracker alone knows these blocks. Every seventh
    // request, 1286 of the 9000, is large enough for vmalloc, so both kinds of block have to be
    // released.
    for (unsigned i = 0; i < 9000; i++) // passes the statistics refresh at 8192
        osi_linux_alloc(i % 7 == 0 ? 150000 : 32);
    EXPECT_EQ(osi_linux_alloced_blocks(), 9000);
    osi_linux_free_yex_memory();
    struct lx_mem_stats after;
    lx_mem_stats(&after);
    EXPECT_EQ(after.kmalloc_live, base.kmalloc_live);
    EXPECT_EQ(after.vmalloc_live, base.vmalloc_live);
    EXPECT_EQ(osi_linux_alloced_blocks(), 0);
    void *p = osi_linux_alloc(10); // the tracker comes back on first use
    EXPECT_NE(p, nullptr);
    osi_linux_free(p);
}

// ---- Sleep and wake-up ----

TEST(KernelSleep, FirstSleepIsSpuriousSecondWaitsForItsAddress)
{
    // Two addresses 512 bytes apart share a chain.
    static char area[1024];
    char *a = &area[0], *b = &area[512];
    struct task_struct *t = lx_task_new("sleeper", 0, 0, nullptr, 0, nullptr);
    std::atomic<int> phase{0};
    // The task sleeps with the global lock taken, and the main thread takes the same lock below to
    // wake it. The sleep therefore has to let go of the lock while it waits and hold it again on
    // return.
    std::thread th = run_task(t, [&] {
        YEX_GLOCK();
        yex_osi_Sleep(a); // no record on the chain yet: returns at once
        phase = 1;
        yex_osi_Sleep(a);
        phase = 2;
        YEX_GUNLOCK();
    });
    // Waiting until the task is asleep, not just started, closes the race: a wake-up sent before
    // the sleep would be lost.
    ASSERT_TRUE(lx_wait_sleeping(t, 5000));
    EXPECT_EQ(phase, 1);
    int seq_b = yex_osi_EventSeq(b);
    // The main thread acts as kernel code here. lx_enter comes before the lock and lx_leave after
    // its release, the same nesting as in the other tests.
    lx_enter();
    YEX_GLOCK();
    yex_osi_Wakeup(b); // another address of the chain
    YEX_GUNLOCK();
    lx_leave();
    EXPECT_EQ(yex_osi_EventSeq(b), seq_b); // no record of b, nothing bumped
    EXPECT_EQ(phase, 1);
    lx_enter();
    YEX_GLOCK();
    // The result 1 reports that there was a sleeper on this address; the wake-up of b before it
    // left the task asleep.
    EXPECT_EQ(yex_osi_Wakeup(a), 1);
    YEX_GUNLOCK();
    lx_leave();
    th.join();
    EXPECT_EQ(phase, 2);
    lx_task_exit(t);
}

TEST(KernelSleep, AWakeUpWithoutSleeperIsLost)
{
    static char ev;
    lx_enter();
    YEX_GLOCK();
    yex_osi_Sleep(&ev); // leaves an idle record on the chain
    yex_osi_Wakeup(&ev); // binds the record to &ev, with no sleeper
    YEX_GUNLOCK();
    lx_leave();
    // Read before the second sleeper exists. The number counts wake-ups that found a sleeper, so
    // it is still 0 here and goes up by one at the end.
    int seq = yex_osi_EventSeq(&ev);
    EXPECT_EQ(seq, 0); // not bumped
    struct task_struct *t = lx_task_new("late", 0, 0, nullptr, 0, nullptr);
    std::atomic<bool> done{false};
    std::thread th = run_task(t, [&] {
        YEX_GLOCK();
        yex_osi_Sleep(&ev);
        YEX_GUNLOCK();
        done = true;
    });
    // The task goes to sleep although the address was already signalled: a wake-up is not stored
    // for later sleepers, so callers must test their own condition under the lock.
    ASSERT_TRUE(lx_wait_sleeping(t, 5000));
    EXPECT_FALSE(done);
    lx_enter();
    YEX_GLOCK();
    yex_osi_Wakeup(&ev);
    YEX_GUNLOCK();
    lx_leave();
    th.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(yex_osi_EventSeq(&ev), seq + 1);
    lx_task_exit(t);
}

TEST(KernelWait, EndsAfterTheClockMovesAndCancelGivesEintr)
{
    struct task_struct *t = lx_task_new("waiter", 0, 0, nullptr, 0, nullptr);
    // Names the waiting task while a wait is under way, which is how a cancel finds it. After a
    // cancelled wait the field is null again.
    struct yex_osi_WaitHandle h = {nullptr};
    std::atomic<int> r{-1};
    std::thread th = run_task(t, [&] {
        YEX_GLOCK();
        r = yex_osi_Wait(1500, &h, 0);
        YEX_GUNLOCK();
    });
    ASSERT_TRUE(lx_wait_sleeping(t, 5000));
    EXPECT_EQ(h.proc, t);
    // One step of 2000 ms already exceeds the 1500 ms asked for. The loop allows for a wait that
    // sleeps in more than one stretch, and the short pause gives the task time to finish.
    for (int i = 0; i < 5 && r == -1; i++) {
        lx_clock_advance_ms(2000);
        lx_wait_sleeping(t, 50);
    }
    th.join();
    EXPECT_EQ(r, 0);

    r = -1;
    std::thread th2 = run_task(t, [&] {
        YEX_GLOCK();
        // A minute is far longer than the test takes, so the cancel is what ends this wait. The
        // result is EINTR as a positive number, against 0 for a wait that ran out.
        r = yex_osi_Wait(60000, &h, 1);
        YEX_GUNLOCK();
    });
    ASSERT_TRUE(lx_wait_sleeping(t, 5000));
    lx_enter();
    YEX_GLOCK();
    yex_osi_CancelWait(&h);
    YEX_GUNLOCK();
    lx_leave();
    th2.join();
    EXPECT_EQ(r, EINTR);
    EXPECT_EQ(h.proc, nullptr);
    lx_task_exit(t);
}

// ---- uio ----

TEST(KernelUio, MoveTrimAndSkipAcrossSegments)
{
    char a[4] = {}, b[0 + 1] = {}, c[6] = {};
    // The empty middle segment has to be stepped over without ending the copy.
    struct iovec iov[3] = {{a, 4}, {b, 0}, {c, 6}};
    struct uio u = {iov, 3, 100, YEX_UIOSYS, 10, UIO_READ};
    char src[] = "0123456789";
    // Seven bytes fill the four of a, pass b and put three in c. That leaves 10 - 7 = 3 bytes,
    // offset 100 + 7 = 107, and c as the one segment still in use.
    EXPECT_EQ(uiomove(src, 7, UIO_READ, &u), 0);
    EXPECT_EQ(memcmp(a, "0123", 4), 0);
    EXPECT_EQ(memcmp(c, "456", 3), 0);
    EXPECT_EQ(u.uio_resid, 3);
    EXPECT_EQ(u.uio_offset, 107u);
    EXPECT_EQ(u.uio_iovcnt, 1);

    char d[8] = "abcdefg", e[8] = "hijklmn";
    struct iovec v2[2] = {{d, 7}, {e, 7}};
    struct uio w = {v2, 2, 0, YEX_UIOSYS, 14, UIO_WRITE};
    // Cuts the request from 14 to 9 bytes: the first segment keeps its 7 and the second shrinks to
    // 2. The caller's own segment array is changed by this.
    yexio_trim(&w, 9);
    EXPECT_EQ(w.uio_resid, 9);
    EXPECT_EQ(w.uio_iovcnt, 2);
    EXPECT_EQ(v2[1].iov_len, 2u);
    // Skips the 7 bytes of d and one of e, leaving a single byte, the "i".
    yexio_skip(&w, 8);
    EXPECT_EQ(w.uio_offset, 8u);
    EXPECT_EQ(w.uio_resid, 1);
    EXPECT_EQ(w.uio_iovcnt, 1);
    char out[4] = {};
    // Asks for four bytes with one left. Running short is no error: the result is 0 and the rest
    // of out keeps its zeros.
    EXPECT_EQ(uiomove(out, 4, UIO_WRITE, &w), 0);
    EXPECT_STREQ(out, "i");

    // One segment more than store can hold. The count has to be checked before anything is copied,
    // or the copy would run past the array.
    struct iovec many[17];
    struct uio big = {many, 17, 0, YEX_UIOSYS, 0, UIO_READ}, copy;
    struct iovec store[16];
    EXPECT_EQ(yexio_copy(&big, &copy, store), EINVAL);
    big.uio_iovcnt = 2;
    EXPECT_EQ(yexio_copy(&big, &copy, store), 0);
    // The copy walks its own segments in store, so moving data through it leaves the original's
    // array alone.
    EXPECT_EQ(copy.uio_iov, store);
}

TEST(KernelUio, BadSegmentOrDirectionIsRefused)
{
    char buf[4], dst[4];
    struct iovec iov = {dst, 4};
    // The 2 is neither of the two segment kinds. Note the sign: uiomove gives a negative -22 here,
    // while yexio_copy gives a positive EINVAL.
    struct uio u = {&iov, 1, 0, 2, 4, UIO_READ};
    lx_log_clear();
    EXPECT_EQ(uiomove(buf, 4, UIO_READ, &u), -22);
    EXPECT_TRUE(lx_log_contains("uiomove: Bad seg = 2\n"));
    // Makes the segment valid again, so the next refusal is due to the direction alone.
    u.uio_seg = YEX_UIOSYS;
    EXPECT_EQ(uiomove(buf, 4, 5, &u), -22);
    EXPECT_TRUE(lx_log_contains("uiomove: Bad rw = 5\n"));
}

TEST(KernelUio, UserSegmentFaultsDoNotCrash)
{
    BadPage bp;
    char buf[8] = "abcdefg";
    struct iovec iov = {bp.bad(), 8};
    struct uio u = {&iov, 1, 0, YEX_UIOUSER, 8, UIO_WRITE};
    // The fault is not reported to the caller: the move returns 0, and the zeros in the buffer are
    // the only trace of it.
    EXPECT_EQ(uiomove(buf, 8, UIO_WRITE, &u), 0);
    EXPECT_EQ(std::string(buf, 8), std::string(8, '\0')); // unreadable user memory reads as zeros
}

// ---- Cache files and lookup ----

std::string host(const std::string &rel) { return root_env->dir + rel; }

// Makes the parent directories, writes the text and returns the host's inode number, by which the
// cache tests open the file. The stream is a temporary that closes at the end of its statement, so
// stat sees the finished file.
unsigned long write_host_file(const std::string &rel, const std::string &text)
{
    std::filesystem::create_directories(std::filesystem::path(host(rel)).parent_path());
    std::ofstream(host(rel)) << text;
    struct stat st;
    stat(host(rel).c_str(), &st);
    return (unsigned long)st.st_ino;
}

TEST(KernelCache, InitCacheInfoFindsTheFileSystemAndItsBlockSize)
{
    unsigned long ino = write_host_file("/cache1/CacheItems", "x");
    char path[] = "/cache1/CacheItems";
    EXPECT_EQ(osi_InitCacheInfo(path), 0);
    EXPECT_EQ(cacheInode, ino);
    ASSERT_NE(yex_cacheSBp, nullptr);
    // One less than 1024: the value stored is the size minus one, not the size.
    EXPECT_EQ(yex_fsfragsize, 1023);
    char missing[] = "/cache1/nothing";
    // The error is a positive errno value, as with the lookups further down.
    EXPECT_EQ(osi_InitCacheInfo(missing), ENOENT);
}

TEST(KernelCache, ReadWriteStatTruncateThroughTheCacheFileSystem)
{
    write_host_file("/cache2/CacheItems", "");
    unsigned long ino = write_host_file("/cache2/V1", "hello world");
    char path[] = "/cache2/CacheItems";
    ASSERT_EQ(osi_InitCacheInfo(path), 0);
    struct osi_file *f = osi_UFSOpen((uint32_t)ino);
    EXPECT_EQ(f->size, 11u);
    char buf[32] = {};
    // Reads from offset 6 of 11 bytes: 20 are asked for, 5 are there. The count is returned and
    // the file's offset ends at 11.
    EXPECT_EQ(yex_osi_Read(f, 6, buf, 20), 5);
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(f->offset, 11u);
    // An offset of -1 continues at the file's current offset, 11 after the read, so the two bytes
    // extend the file to 13.
    EXPECT_EQ(yex_osi_Write(f, -1, "!!", 2), 2);
    int32_t st[4];
    EXPECT_EQ(yex_osi_Stat(f, st), 0);
    EXPECT_EQ(st[0], 13);
    EXPECT_EQ(osi_UFSTruncate(f, 20), 0); // not longer: nothing happens
    EXPECT_EQ(std::filesystem::file_size(host("/cache2/V1")), 13u);
    EXPECT_EQ(osi_UFSTruncate(f, 5), 0);
    EXPECT_EQ(std::filesystem::file_size(host("/cache2/V1")), 5u);
    yex_osi_Stat(f, st);
    EXPECT_EQ(st[0], 5);

    // A uio read past the end stops with the residual left.
    char a[3], b[10];
    struct iovec iov[2] = {{a, 3}, {b, 10}};
    // The file is now "hello". From offset 1 there are 4 bytes: three go to a and one to b, so 13
    // - 4 = 9 remain and the offset stops at 5.
    struct uio u = {iov, 2, 1, YEX_UIOSYS, 13, UIO_READ};
    EXPECT_EQ(osi_file_uio_rdwr(f, &u, UIO_READ), 0);
    EXPECT_EQ(u.uio_resid, 9);
    EXPECT_EQ(u.uio_offset, 5u);
    EXPECT_EQ(std::string(a, 3) + std::string(b, 1), "ello");
    EXPECT_EQ(osi_UFSClose(f), 0);
}

int hook_calls, hook_code;
// Receives the outcome of a write through the file's proc field: -1 for a failure, or the number
// of bytes written.
int hook(struct osi_file *, int32_t code)
{
    hook_calls++;
    hook_code = code;
    return 0;
}

TEST(KernelCache, FullPartitionWarnsAndTheHookSeesTheFailure)
{
    write_host_file("/cache3/CacheItems", "");
    unsigned long ino = write_host_file("/cache3/V2", "");
    char path[] = "/cache3/CacheItems";
    ASSERT_EQ(osi_InitCacheInfo(path), 0);
    struct osi_file *f = osi_UFSOpen((uint32_t)ino);
    f->proc = hook;
    lx_log_clear();
    // The injected error stays until it is set back to 0. The writer sees plain -1, not ENOSPC;
    // the log line is what tells that the partition is full.
    lx_hostfs_fail_writes(ENOSPC);
    EXPECT_EQ(yex_osi_Write(f, 0, "data", 4), -1);
    lx_hostfs_fail_writes(0);
    EXPECT_TRUE(lx_log_contains("*** Cache partition is FULL - Decrease cachesize!!! ***"));
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(hook_code, -1);
    EXPECT_EQ(yex_osi_Write(f, 0, "data", 4), 4);
    EXPECT_EQ(hook_code, 4);
    osi_UFSClose(f);
}

TEST(KernelCache, InodesAreSharedWhileTasksGetAndPutThem)
{
    write_host_file("/cache6/CacheItems", "");
    unsigned long ino = write_host_file("/cache6/V6", "six");
    char path[] = "/cache6/CacheItems", file[] = "/cache6/V6";
    ASSERT_EQ(osi_InitCacheInfo(path), 0);
    // By number and by name at once: every getter sees the inode whole,
    // and none gets one that is being freed.
    std::atomic<int> bad{0};
    std::vector<struct task_struct *> tasks;
    std::vector<std::thread> threads;
    // Tasks 0 and 1 get the inode by number and task 2 by name, so both ways in meet on the same
    // inode while others drop it.
    for (int k = 0; k < 3; k++) {
        struct task_struct *t = lx_task_new("getter", 0, 0, nullptr, 0, nullptr);
        tasks.push_back(t);
        threads.push_back(run_task(t, [&, k] {
            for (int i = 0; i < 500; i++) {
                struct dentry *dp = nullptr;
                struct inode *ip;
                if (k == 2) {
                    if (osi_lookupname(file, YEX_UIOSYS, 1, nullptr, &dp) != 0) {
                        bad++;
                        continue;
                    }
                    ip = dp->d_inode;
                } else {
                    ip = iget(yex_cacheSBp, ino);
                }
                if (ip->i_ino != ino || ip->i_fop == nullptr || ip->i_size != 3)
                    bad++;
                // Each getter gives back what it got: the name lookup returned a dentry, which
                // holds the inode for it, while iget returned a reference to the inode itself.
                if (dp)
                    dput(dp);
                else
                    iput(ip);
            }
        }));
    }
    for (auto &th : threads)
        th.join();
    for (auto *t : tasks)
        lx_task_exit(t);
    EXPECT_EQ(bad, 0);
}

TEST(KernelLookup, KernelAndUserPathsWithLinks)
{
    write_host_file("/look/dir/file", "z");
    std::filesystem::create_symlink("dir/file", host("/look/link"));
    struct dentry *dp = nullptr;
    char p1[] = "/look/dir/file";
    ASSERT_EQ(osi_lookupname(p1, YEX_UIOSYS, 1, nullptr, &dp), 0);
    EXPECT_TRUE(S_ISREG(dp->d_inode->i_mode));
    dput(dp);
    char p2[] = "/look/link";
    // The same link with a user-space path. The third argument asks to follow a final link, so a
    // regular file comes back; with 0, as below, it is the link itself.
    ASSERT_EQ(osi_lookupname(p2, YEX_UIOUSER, 1, nullptr, &dp), 0);
    EXPECT_TRUE(S_ISREG(dp->d_inode->i_mode));
    dput(dp);
    ASSERT_EQ(osi_lookupname(p2, YEX_UIOSYS, 0, nullptr, &dp), 0);
    EXPECT_TRUE(S_ISLNK(dp->d_inode->i_mode));
    dput(dp);
    char p3[] = "/look/dir/none";
    EXPECT_EQ(osi_lookupname(p3, YEX_UIOSYS, 1, nullptr, &dp), ENOENT);
    char p4[] = "/look/none/file";
    EXPECT_EQ(osi_lookupname(p4, YEX_UIOSYS, 1, nullptr, &dp), ENOENT);
    char p5[] = "/look/dir/file/x";
    // A regular file in the middle of a path gives ENOTDIR, not ENOENT, although the last name
    // does not exist either.
    EXPECT_EQ(osi_lookupname(p5, YEX_UIOSYS, 1, nullptr, &dp), ENOTDIR);
    BadPage bp;
    EXPECT_EQ(osi_lookupname(static_cast<char *>(bp.bad()), YEX_UIOUSER, 1, nullptr, &dp), EFAULT);
    std::filesystem::create_symlink("loop", host("/look/loop"));
    char look[] = "/look", p6[] = "/look/loop";
    ASSERT_EQ(osi_lookupname(p6, YEX_UIOSYS, 0, nullptr, &dp), 0); // the link's own entry is cached
    dput(dp);
    ASSERT_EQ(osi_lookupname(look, YEX_UIOSYS, 1, nullptr, &dp), 0);
    // Read while one reference is held. The two lookups below fail after walking through this
    // directory, so a reference they forgot to drop would show up in the next comparison.
    int refs = atomic_read(&dp->d_count);
    EXPECT_EQ(osi_lookupname(p6, YEX_UIOSYS, 1, nullptr, &dp), ELOOP);
    EXPECT_EQ(osi_lookupname(p3, YEX_UIOSYS, 1, nullptr, &dp), ENOENT);
    ASSERT_EQ(osi_lookupname(look, YEX_UIOSYS, 1, nullptr, &dp), 0);
    EXPECT_EQ(atomic_read(&dp->d_count), refs + 1); // the failed walks let go of the directory
    // Two puts for the two successful lookups of the directory, which both returned the same
    // entry.
    dput(dp);
    dput(dp);
}

TEST(KernelLookup, ShrinkingTheCacheDropsEveryUnusedEntryBelow)
{
    write_host_file("/shrink/B/b1", "");
    write_host_file("/shrink/A/a1", "");
    write_host_file("/shrink/A/a2", "");
    // Returns the entry with a reference that the caller must put. An unused entry stays in the
    // cache after that put, which is what the shrink works on.
    auto lookup = [](const char *path) {
        struct dentry *dp = nullptr;
        EXPECT_EQ(osi_lookupname(const_cast<char *>(path), YEX_UIOSYS, 1, nullptr, &dp), 0) << path;
        return dp;
    };
    // Asks the cache without reading the disk, and drops the reference at once so that the
    // question does not keep the entry in use. The pointer is only compared afterwards.
    auto cached = [](struct dentry *dir, const char *name) {
        struct qstr q = {reinterpret_cast<const unsigned char *>(name), (unsigned)strlen(name), 0};
        struct dentry *d = d_lookup(dir, &q);
        dput(d);
        return d != nullptr;
    };
    dput(lookup("/shrink/B/b1"));
    dput(lookup("/shrink/A/a1"));
    struct dentry *top = lookup("/shrink"), *a = lookup("/shrink/A"), *a2 = lookup("/shrink/A/a2");
    // The entries in use (the last looked up, first in the list) do not
    // stop the others from going.
    shrink_dcache_parent(top);
    // B can go because its unused child b1 goes too. a2 is held by this test, and it keeps its
    // parent A in the cache with it.
    EXPECT_FALSE(cached(top, "B"));
    EXPECT_FALSE(cached(a, "a1"));
    EXPECT_TRUE(cached(a, "a2"));
    EXPECT_TRUE(cached(top, "A"));
    dput(a2);
    dput(a);
    // With both references dropped, a2 can go and then A, which it was holding.
    shrink_dcache_parent(top);
    EXPECT_FALSE(cached(top, "A"));
    dput(top);
}

// ---- Panics ----

TEST(KernelOsiDeathTest, CacheFilePanics)
{
    write_host_file("/cache4/CacheItems", "");
    char path[] = "/cache4/CacheItems";
    // A death test runs its statement in a child process, so the cache state set in there does not
    // reach later tests. 0x7ffffff0 is the 2147483632 in the message.
    EXPECT_DEATH(
        {
            osi_InitCacheInfo(path);
            osi_UFSOpen(0x7ffffff0);
        },
        "Can't get inode 2147483632");
    EXPECT_DEATH(
        {
            cacheDiskType = YEX_FCACHE_TYPE_MEM;
            osi_UFSOpen(1);
        },
        "UFSOpen called for non-UFS cache");
    EXPECT_DEATH(yex_osi_Write(nullptr, 0, "x", 1), "yex_osi_Write called with null param");
    EXPECT_DEATH(yex_osi_Read(nullptr, 0, path, 1), "osi_Read called with null param");
}

TEST(KernelOsi, NullReadWhileShuttingDownFails)
{
    char buf[4];
    // The same null file that panics in normal running gives -1 during shutdown. The flag is
    // global, so it is cleared again for the tests that follow.
    yex_shuttingdown = 1;
    EXPECT_EQ(yex_osi_Read(nullptr, 0, buf, 4), -1);
    yex_shuttingdown = 0;
}

TEST(KernelOsiDeathTest, OpenFailureAndBadInodeCountsPanic)
{
    write_host_file("/cache5/CacheItems", "");
    // A socket file cannot be opened: its inode is found, its open fails.
    std::string sock = host("/cache5/sock");
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
    // Binding is what creates the socket's file; its inode number is read afterwards.
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
    struct stat st;
    stat(sock.c_str(), &st);
    char path[] = "/cache5/CacheItems";
    ASSERT_EQ(osi_InitCacheInfo(path), 0);
    EXPECT_DEATH(osi_UFSOpen((uint32_t)st.st_ino), "Can't open inode [0-9]+");
    close(fd);
    // A bare inode, since the count is checked first. Both 0 and 0x10000 (65536) lie outside the
    // accepted range.
    struct inode ino;
    memset(&ino, 0, sizeof ino);
    atomic_set(&ino.i_count, 0);
    EXPECT_DEATH(osi_iput(&ino), "IPUT Bad refCount 0 on inode 0x[0-9a-f]+");
    atomic_set(&ino.i_count, 0x10000);
    EXPECT_DEATH(osi_iput(&ino), "IPUT Bad refCount 65536 on inode");
    // Both allocators fail far more often than the allocator tries. Its pauses between tries need
    // a moving clock, or the child would sleep instead of reaching the panic.
    EXPECT_DEATH(
        {
            lx_fail_kmalloc(1000000);
            lx_fail_vmalloc(1000000);
            pump_clock();
            osi_UFSOpen(1);
        },
        "osi_UFSOpen: Failed to allocate [0-9]+ bytes for osi_file.");
}

TEST(KernelOsi, InodeReferencesOfTheMountedFileSystemAndOthers)
{
    unsigned long hino = write_host_file("/refs/file", "r");
    struct dentry *dp;
    char p[] = "/refs/file";
    ASSERT_EQ(osi_lookupname(p, YEX_UIOSYS, 1, nullptr, &dp), 0);
    struct inode *hi = dp->d_inode;
    EXPECT_EQ(hi->i_ino, hino);
    // Counted before the extra reference, so igrab followed by osi_iput must bring it back to the
    // same number.
    int count = atomic_read(&hi->i_count);
    igrab(hi);
    osi_iput(hi); // another file system's inode: the kernel's iput
    EXPECT_EQ(atomic_read(&hi->i_count), count);
    dput(dp);
    // An inode of the mounted file system is cleared at its last reference.
    struct super_block sb;
    memset(&sb, 0, sizeof sb);
    struct inode own;
    memset(&own, 0, sizeof own);
    own.i_sb = &sb;
    own.i_nlink = 1;
    atomic_set(&own.i_count, 2);
    // osi_iput tells its own inodes by comparing their superblock with this pointer. It is reset
    // at the end because sb lives on this test's stack.
    yex_globalVFS = &sb;
    osi_iput(&own);
    EXPECT_EQ(atomic_read(&own.i_count), 1);
    EXPECT_EQ(own.i_nlink, 1);
    // The first put, from 2 to 1, left the link count alone; this one reaches 0 and clears it.
    osi_iput(&own);
    EXPECT_EQ(atomic_read(&own.i_count), 0);
    EXPECT_EQ(own.i_nlink, 0);
    yex_globalVFS = nullptr;
}

TEST(KernelOsi, DaemonSignalsAreMaskedUntilTheListenerIsUnmasked)
{
    struct task_struct *t = lx_task_new("listener", 0, 0, nullptr, 0, nullptr);
    wait_queue_head_t q;
    init_waitqueue_head(&q);
    std::atomic<int> phase{0};
    std::thread th = run_task(t, [&] {
        osi_linux_mask();
        // Records the calling task as rxk_ListenerTask, the task that osi_linux_unmask later works
        // on from another thread.
        osi_linux_rxkreg();
        phase = 1;
        interruptible_sleep_on(&q); // signal 9 cannot end this one
        phase = 2;
        interruptible_sleep_on(&q); // but this one, after the unmask
        phase = 3;
    });
    ASSERT_TRUE(lx_wait_sleeping(t, 5000));
    EXPECT_EQ(rxk_ListenerTask, t);
    // The kill succeeds, yet nothing is pending because the signal is blocked. It is kept and
    // becomes pending at the unmask.
    EXPECT_EQ(lx_sys_kill(t->pid, 9), 0);
    EXPECT_FALSE(signal_pending(t));
    EXPECT_EQ(phase, 1);
    // The first sleep has to be ended by an ordinary wake-up, since the masked signal could not do
    // it.
    wake_up(&q);
    ASSERT_TRUE(lx_wait_sleeping(t, 5000)); // the second sleep
    EXPECT_EQ(phase, 2);
    osi_linux_unmask();
    EXPECT_TRUE(signal_pending(t));
    send_sig(9, t, 1); // wakes the sleeper now that it may see it
    th.join();
    EXPECT_EQ(phase, 3);
    rxk_ListenerTask = nullptr;
    lx_task_exit(t);
}

TEST(KernelOsi, SetTimeMovesTheKernelClock)
{
    struct task_struct *root = lx_task_new("probe", 0, 0, nullptr, 0, nullptr);
    long before = CURRENT_TIME;
    // No module is loaded in this test, so the pointer that a load would fill in is taken from the
    // table by hand.
    sys_settimeofdayp = reinterpret_cast<long (*)(struct timeval *, struct timezone *)>(sys_call_table[__NR_settimeofday]);
    as_task(root, [&] {
        struct timeval tv = {before + 5000, 0};
        yex_osi_SetTime(&tv);
        EXPECT_TRUE(segment_eq(get_fs(), USER_DS)); // the limit is back
    });
    EXPECT_GE(CURRENT_TIME, before + 5000);
    // Puts the clock back, so the tests after this one do not run 5000 seconds ahead.
    as_task(root, [&] {
        struct timeval tv = {before, 0};
        yex_osi_SetTime(&tv);
    });
    EXPECT_LT(CURRENT_TIME, before + 100);
    lx_task_exit(root);
}

#ifdef YEX_MP
// The lock is not recursive and knows its holder: a second lock by the same task and an unlock
// without the lock both panic. Sleeping needs the lock as well, since the sleep releases it.
TEST(KernelGlockDeathTest, WrongOwnerPanics)
{
    EXPECT_DEATH(
        {
            YEX_GLOCK();
            YEX_GLOCK();
        },
        "yex_global_lock already held by pid [0-9]+");
    EXPECT_DEATH(YEX_GUNLOCK(), "yex global lock not held");
    static char ev;
    EXPECT_DEATH(yex_osi_Sleep(&ev), "yex global lock not held");
}
#endif
} // namespace
