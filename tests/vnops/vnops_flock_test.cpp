/* Whole-file advisory locks against the test cell over loopback: the one
 * server lock per file and the local holders sharing it, refused changes
 * that keep what the caller held, stores before an exclusive lock goes,
 * blocking locks polled once a second on the stand-in clock (granted, or
 * interrupted), close, byte ranges, and what a get reports. */
#include "tests/vnops/vnchange.h"

#include <signal.h>

#include <linux24/harness.h>

#include "tests/cell/cell_ctl.h"
#include "tests/kernel/ktest.h"

namespace {

class Locks : public ChangeTest {
  protected:
    void SetUp() override
    {
        ChangeTest::SetUp();
        f = create(root, "locked");
        ASSERT_NE(nullptr, f);
    }
    void TearDown() override
    {
        if (f)
            yex_PutVCache(f);
        ChangeTest::TearDown();
    }
    int lock(int cmd, int type, int64_t start = 0, int64_t len = 0)
    {
        struct yex_flock fl = {(int16_t)type, 0, start, len, 0};
        return yex_lockctl(f, &fl, cmd, me);
    }
    /* what a get of a lock of this type reports: type, and the holder */
    std::pair<int, uint32_t> get(int type)
    {
        struct yex_flock fl = {(int16_t)type, 0, 0, 0, 12345};
        EXPECT_EQ(0, yex_lockctl(f, &fl, F_GETLK, me));
        return {fl.l_type, fl.l_type == F_UNLCK ? 0 : fl.l_pid};
    }
    /* the process holds a record of the file's list */
    bool holds(pid_t pid)
    {
        for (struct SimpleLocks *s = f->lockList; s; s = s->next)
            if (s->pid == (uint32_t)pid)
                return true;
        return false;
    }
    std::string serverState() { return cell->cmd("lockstate " + vol() + " locked"); }
    void other(const std::string &what) { cellDo("lock " + vol() + " locked " + what); }
    /* the clock moves past one round of a blocking lock's wait */
    void tick()
    {
        RxOutside out;
        lx_clock_advance_ms(1100);
    }
    /* a blocking lock has begun its n-th wait and sleeps in it */
    void waitsFor(VNProc &p, int n)
    {
        EXPECT_TRUE(rxtest_WaitFor([n] { return yex_flockWaits >= n; }, 20000));
        EXPECT_EQ(n, yex_flockWaits);
        EXPECT_TRUE(p.Sleeping());
    }
    pid_t mine() { return lx_task_pid(lx_current()); }
    struct VCache *f = nullptr;
};

TEST_F(Locks, TwoProcessesShareOneServerLock)
{
    VNProc b;
    int64_t sets = calls(VN_SETLOCK), releases = calls(VN_RELEASELOCK);
    ASSERT_EQ(0, lock(F_SETLK, F_RDLCK));
    int code = -1;
    b.Run([&] { code = lock(F_SETLK, F_RDLCK); });
    ASSERT_EQ(0, code);
    EXPECT_EQ(sets + 1, calls(VN_SETLOCK));
    EXPECT_EQ(2, f->flockCount);
    EXPECT_EQ("ok 1", serverState());
    EXPECT_TRUE(holds(mine()) && holds(b.pid()));

    // a second shared lock of a sharer adds nothing
    ASSERT_EQ(0, lock(F_SETLK, F_RDLCK));
    EXPECT_EQ(2, f->flockCount);

    ASSERT_EQ(0, lock(F_SETLK, F_UNLCK));
    EXPECT_EQ(1, f->flockCount);
    EXPECT_FALSE(holds(mine()));
    EXPECT_EQ(releases, calls(VN_RELEASELOCK));
    // an unlock of nothing held is nothing
    ASSERT_EQ(0, lock(F_SETLK, F_UNLCK));
    EXPECT_EQ(releases, calls(VN_RELEASELOCK));
    b.Run([&] { code = lock(F_SETLK, F_UNLCK); });
    ASSERT_EQ(0, code);
    EXPECT_EQ(0, f->flockCount);
    EXPECT_EQ(nullptr, f->lockList);
    EXPECT_EQ(releases + 1, calls(VN_RELEASELOCK));
    EXPECT_EQ("ok 0", serverState());
}

TEST_F(Locks, ARefusedLockOrChangeOfKindLeavesWhatWasHeld)
{
    VNProc b;
    int code = -1;
    ASSERT_EQ(0, lock(F_SETLK, F_RDLCK));
    b.Run([&] { code = lock(F_SETLK, F_WRLCK); });
    EXPECT_EQ(EWOULDBLOCK, code);
    EXPECT_FALSE(holds(b.pid()));
    EXPECT_EQ(1, f->flockCount);

    // exclusive asked by a sharer while another shares: refused, and the
    // shared lock stays
    b.Run([&] { code = lock(F_SETLK, F_RDLCK); });
    ASSERT_EQ(0, code);
    EXPECT_EQ(EWOULDBLOCK, lock(F_SETLK, F_WRLCK));
    EXPECT_TRUE(holds(mine()));
    EXPECT_EQ(2, f->flockCount);
    EXPECT_EQ("ok 1", serverState());
    b.Run([&] { code = lock(F_SETLK, F_UNLCK); });

    // alone, the change is made; the exclusive holder asking again keeps one record
    ASSERT_EQ(0, lock(F_SETLK, F_WRLCK));
    EXPECT_EQ(-1, f->flockCount);
    EXPECT_EQ("ok -1", serverState());
    ASSERT_EQ(0, lock(F_SETLK, F_WRLCK));
    EXPECT_EQ(-1, f->flockCount);
    ASSERT_NE(nullptr, f->lockList);
    EXPECT_EQ(nullptr, f->lockList->next);
    b.Run([&] { code = lock(F_SETLK, F_RDLCK); });
    EXPECT_EQ(EWOULDBLOCK, code);

    // back to shared: what the exclusive holder wrote is stored first
    struct Req r = request();
    ASSERT_EQ(0, dctest_Write(f, &r, 0, "written under the lock"));
    int64_t stores = calls(VN_STOREDATA);
    ASSERT_EQ(0, lock(F_SETLK, F_RDLCK));
    EXPECT_EQ(stores + 1, calls(VN_STOREDATA));
    EXPECT_EQ("ok 1", serverState());
    EXPECT_EQ(1, f->flockCount);

    // another client shares too: the server refuses our exclusive lock, and
    // the shared one is ours again
    other("0");
    EXPECT_EQ("ok 2", serverState());
    EXPECT_EQ(EWOULDBLOCK, lock(F_SETLK, F_WRLCK));
    EXPECT_TRUE(holds(mine()));
    EXPECT_EQ(1, f->flockCount);
    EXPECT_EQ("ok 2", serverState());
    other("2");
    ASSERT_EQ(0, lock(F_SETLK, F_UNLCK));
    EXPECT_EQ("ok 0", serverState());
}

TEST_F(Locks, AnExclusiveLockGoesAfterItsDataIsStored)
{
    ASSERT_EQ(0, lock(F_SETLKW, F_WRLCK));
    struct Req r = request();
    ASSERT_EQ(0, dctest_Write(f, &r, 0, "the new contents"));
    ASSERT_EQ(0, lock(F_SETLK, F_UNLCK));
    EXPECT_EQ("ok 0", serverState());
    std::string sum = cell->cmd("sum " + vol() + " locked");
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", (unsigned long long)cell_Sum("the new contents"));
    EXPECT_EQ("ok 16 " + std::string(hex), sum);
}

TEST_F(Locks, CloseReleasesOnlyTheClosersLocks)
{
    VNProc b;
    int code = -1;
    ASSERT_EQ(0, yex_open(&f, 0, me));
    ASSERT_EQ(0, lock(F_SETLK, F_RDLCK));
    b.Run([&] {
        code = yex_open(&f, 0, me);
        if (code == 0)
            code = lock(F_SETLK, F_RDLCK);
    });
    ASSERT_EQ(0, code);
    ASSERT_EQ(0, yex_close(f, 0, me));
    EXPECT_FALSE(holds(mine()));
    EXPECT_TRUE(holds(b.pid()));
    EXPECT_EQ("ok 1", serverState());
    b.Run([&] { code = yex_close(f, 0, me); });
    ASSERT_EQ(0, code);
    EXPECT_EQ(0, f->flockCount);
    EXPECT_EQ("ok 0", serverState());
}

TEST_F(Locks, ABlockingLockIsAskedForOnceASecondUntilGranted)
{
    ktest::HeldClock held;
    VNProc b;
    int code = -1;
    ASSERT_EQ(0, lock(F_SETLK, F_WRLCK));
    b.Start([&] { code = lock(F_SETLKW, F_RDLCK); });
    waitsFor(b, 1);
    tick();
    waitsFor(b, 2);
    EXPECT_FALSE(holds(b.pid()));
    ASSERT_EQ(0, lock(F_SETLK, F_UNLCK));
    tick();
    b.Join();
    ASSERT_EQ(0, code);
    EXPECT_EQ(2, yex_flockWaits);
    EXPECT_TRUE(holds(b.pid()));
    EXPECT_EQ("ok 1", serverState());

    // refused by the server (another client writes): each round asks it again
    b.Run([&] { code = lock(F_SETLK, F_UNLCK); });
    other("1");
    int64_t sets = calls(VN_SETLOCK);
    b.Start([&] { code = lock(F_SETLKW, F_RDLCK); });
    waitsFor(b, 3);
    EXPECT_EQ(sets + 1, calls(VN_SETLOCK));
    tick();
    waitsFor(b, 4);
    EXPECT_EQ(sets + 2, calls(VN_SETLOCK));
    other("2");
    tick();
    b.Join();
    ASSERT_EQ(0, code);
    EXPECT_EQ(sets + 3, calls(VN_SETLOCK));
    EXPECT_EQ("ok 1", serverState());
}

TEST_F(Locks, AnInterruptedBlockingLockHoldsNothing)
{
    ktest::HeldClock held;
    VNProc b;
    int code = -1;
    ASSERT_EQ(0, lock(F_SETLK, F_WRLCK));
    b.Start([&] { code = lock(F_SETLKW, F_WRLCK); });
    waitsFor(b, 1);
    {
        RxOutside out;
        EXPECT_EQ(0, lx_sys_kill(b.pid(), SIGUSR1));
    }
    tick();
    b.Join();
    EXPECT_EQ(EINTR, code);
    EXPECT_FALSE(holds(b.pid()));
    EXPECT_EQ(-1, f->flockCount);
    EXPECT_TRUE(holds(mine()));
    EXPECT_EQ("ok -1", serverState());
}

TEST_F(Locks, ByteRangesAreAcceptedAndIgnoredWithAWarning)
{
    ktest::HeldClock held;
    const char *warning = "byte-range lock/unlock ignored";
    int64_t sets = calls(VN_SETLOCK);
    EXPECT_EQ(0, lock(F_SETLK, F_WRLCK, 1, 0));
    EXPECT_EQ(0, lock(F_SETLK, F_RDLCK, 0, 10));
    EXPECT_EQ(0, f->flockCount);
    EXPECT_EQ(sets, calls(VN_SETLOCK));
    EXPECT_EQ(1, vntest_LogCount(warning));
    tick();
    EXPECT_EQ(0, lock(F_SETLK, F_UNLCK, 5, 5));
    EXPECT_EQ(1, vntest_LogCount(warning));
    {
        RxOutside out;
        lx_clock_advance_ms(120 * 1000);
    }
    EXPECT_EQ(0, lock(F_SETLK, F_UNLCK, 5, 5));
    EXPECT_EQ(2, vntest_LogCount(warning));

    // the kernel's lock: a byte at 0 is a range; to the largest offset the whole file
    struct file_lock kl;
    memset(&kl, 0, sizeof kl);
    kl.fl_type = F_WRLCK;
    kl.fl_start = 0;
    kl.fl_end = 0;
    struct yex_flock fl;
    yex_FlockFromKernel(&kl, &fl);
    EXPECT_EQ(1, fl.l_len);
    EXPECT_EQ(0, yex_lockctl(f, &fl, F_SETLK, me));
    EXPECT_EQ(0, f->flockCount);
    kl.fl_end = OFFSET_MAX;
    yex_FlockFromKernel(&kl, &fl);
    EXPECT_EQ(0, fl.l_len);
    EXPECT_EQ(0, yex_lockctl(f, &fl, F_SETLK, me));
    EXPECT_EQ(-1, f->flockCount);
    EXPECT_EQ(0, lock(F_SETLK, F_UNLCK, 0, OFFSET_MAX));
    EXPECT_EQ(0, f->flockCount);

    // what is neither a type nor a command of a lock
    EXPECT_EQ(EINVAL, lock(F_SETLK, 7));
    EXPECT_EQ(EINVAL, lock(8, F_RDLCK));
    EXPECT_EQ(0, f->flockCount);
}

TEST_F(Locks, WhatAGetReports)
{
    VNProc b;
    int code = -1;
    const uint32_t none = 0;
    auto is = [](int type, uint32_t pid) { return std::make_pair(type, pid); };
    EXPECT_EQ(is(F_UNLCK, none), get(F_WRLCK));
    // another client shares: a read conflicts with nothing, a write with it
    other("0");
    EXPECT_EQ(is(F_UNLCK, none), get(F_RDLCK));
    EXPECT_EQ(is(F_RDLCK, none), get(F_WRLCK));
    other("2");
    other("1");
    EXPECT_EQ(is(F_WRLCK, none), get(F_RDLCK));
    other("2");

    // the local holder is named
    b.Run([&] { code = lock(F_SETLK, F_WRLCK); });
    ASSERT_EQ(0, code);
    EXPECT_EQ(is(F_WRLCK, (uint32_t)b.pid()), get(F_RDLCK));
    std::pair<int, uint32_t> bSees;
    b.Run([&] { bSees = get(F_WRLCK); });
    EXPECT_EQ(is(F_UNLCK, none), bSees);
    b.Run([&] { code = lock(F_SETLK, F_UNLCK); });

    ASSERT_EQ(0, lock(F_SETLK, F_RDLCK));
    b.Run([&] { bSees = get(F_WRLCK); });
    EXPECT_EQ(is(F_RDLCK, (uint32_t)mine()), bSees);
    b.Run([&] { code = lock(F_SETLK, F_RDLCK); });
    EXPECT_EQ(is(F_RDLCK, (uint32_t)b.pid()), get(F_WRLCK));
    EXPECT_EQ(is(F_UNLCK, none), get(F_RDLCK));
    b.Run([&] { code = lock(F_SETLK, F_UNLCK); });

    // the only local sharer asks the server whether another client shares
    EXPECT_EQ(is(F_UNLCK, none), get(F_WRLCK));
    other("0");
    EXPECT_EQ(is(F_RDLCK, none), get(F_WRLCK));
    other("2");
    ASSERT_EQ(0, lock(F_SETLK, F_UNLCK));
    // a get of an unlock reports nothing and asks nothing
    struct yex_flock fl = {F_UNLCK, 0, 0, 0, 0};
    EXPECT_EQ(0, yex_lockctl(f, &fl, F_GETLK, me));
    EXPECT_EQ(F_UNLCK, fl.l_type);
}

}  // namespace
