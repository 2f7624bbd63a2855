/* A cell restart while a file is open and dirty: what was written before
 * it reaches the cell after it, however long the restart takes, and a
 * cell that stops answering for a while loses nothing either. */
#include "tests/yexfs/fstest.h"

#include <fcntl.h>

#include "yex/yex_pioctl.h"

namespace {

struct RestartTest;
RestartTest *current;

struct RestartTest : FsTest {
    void SetUp() override
    {
        FsTest::SetUp();
        current = this;
        // the retry loop's waits (15 s for a busy or restarting server) move
        // the clock by what they wait
        yex_cmWaitHook = movingWait;
    }
    void TearDown() override
    {
        yex_cmWaitHook = nullptr;
        current = nullptr;
        FsTest::TearDown();
    }

    static int movingWait(int32_t ms)
    {
        RxOutside out;
        lx_clock_advance_ms((unsigned long)ms);
        if (current) {
            current->waitedMs += ms;
            if (current->releaseAfterMs && current->waitedMs >= current->releaseAfterMs) {
                current->releaseAfterMs = 0;
                current->released = current->cell->cmd("restart release") == "ok";
            }
        }
        return 0;
    }

    /* fn as the program while the clock is moved whenever it waits (calls
     * to a cell that does not answer end by the clock) */
    long progPumped(const std::function<long()> &fn)
    {
        return pumping(user, [&] { return prog(fn); });
    }

    /* a program has the servers probed ("checkservers"): the addresses of
     * the file servers it found down */
    std::vector<uint32_t> probeServers()
    {
        std::vector<uint32_t> down;
        long r = prog([&] {
            int32_t flags = 0;
            uint32_t out[64] = {0};
            struct yex_ioctl b = {(uint32_t)(uintptr_t)&flags, (uint32_t)(uintptr_t)out, 4, sizeof out};
            long code = syscall137(20, 0, YEX_VIOCTL(10), (long)&b, 0);
            for (int i = 0; code == 0 && i < 64 && out[i]; i++)
                down.push_back(out[i]);
            return code;
        });
        EXPECT_EQ(0, r);
        return down;
    }

    long openWrite(const std::string &path, const std::string &data)
    {
        long fd = prog([&] { return lx_sys_open(path.c_str(), O_CREAT | O_RDWR, 0644); });
        EXPECT_LE(0, fd);
        EXPECT_EQ((long)data.size(), prog([&] { return lx_sys_write((int)fd, data.data(), data.size()); }));
        return fd;
    }

    std::string first = cell_Pattern(100000, 11), second = cell_Pattern(50000, 12);
    unsigned long waitedMs = 0, releaseAfterMs = 0;
    bool released = false;
};

} // namespace

TEST_F(RestartTest, DataWrittenBeforeACellRestartReachesTheCellAfterIt)
{
    long fd = openWrite("/yex/r", first);
    ASSERT_LE(0, fd);
    EXPECT_EQ("ok", cell->cmd("restart 1"));
    ASSERT_EQ((long)second.size(), prog([&] { return lx_sys_write((int)fd, second.data(), second.size()); }));
    EXPECT_EQ(0, prog([&] { return lx_sys_close((int)fd); }));
    EXPECT_EQ(sumOf(first + second), cellSum("r"));
    EXPECT_TRUE(readFile("/yex/r") == first + second);
}

// A restart that lasts twenty minutes of the clock, with the servers probed
// during it: a restarting server is not down, and the close waits for it
// and then stores.
TEST_F(RestartTest, ACloseDuringALongRestartStoresOnceTheCellIsBack)
{
    long fd = openWrite("/yex/r", first);
    ASSERT_LE(0, fd);
    EXPECT_EQ("ok", cell->cmd("restart hold"));
    ASSERT_EQ((long)second.size(), prog([&] { return lx_sys_write((int)fd, second.data(), second.size()); }));
    EXPECT_TRUE(probeServers().empty());
    releaseAfterMs = 20 * 60 * 1000;
    long closed = prog([&] { return lx_sys_close((int)fd); });
    EXPECT_TRUE(released) << "the close returned during the restart";
    EXPECT_EQ(0, closed) << log();
    EXPECT_EQ(sumOf(first + second), cellSum("r"));
    EXPECT_TRUE(readFile("/yex/r") == first + second);
}

// A cell that stops answering: the close (or an fsync) reports the failure,
// and the data stays to reach the cell once it answers again: through the
// next close of a writer, an fsync, or the daemon's sweep alone.
TEST_F(RestartTest, DataAFailedStoreLeftReachesTheCellLater)
{
    enum Op { kClose, kFsync, kSweep };
    const struct {
        Op fails, later;
    } cases[] = {{kClose, kClose}, {kClose, kFsync}, {kClose, kSweep}, {kFsync, kClose}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(n);
        std::string name = "d" + std::to_string(n++), path = "/yex/" + name;
        long fd = openWrite(path, first);
        ASSERT_LE(0, fd);
        EXPECT_EQ("ok", cell->cmd("silent 1"));
        ASSERT_EQ((long)second.size(), prog([&] { return lx_sys_write((int)fd, second.data(), second.size()); }));
        if (c.fails == kClose) {
            EXPECT_EQ(-ETIMEDOUT, progPumped([&] { return lx_sys_close((int)fd); }));
        } else {
            EXPECT_EQ(-ETIMEDOUT, progPumped([&] { return lx_sys_fsync((int)fd); }));
        }
        EXPECT_EQ(sumOf(""), cellSum(name));
        EXPECT_EQ("ok", cell->cmd("silent 0"));
        // the probe finds the server back (no clock moved from here: the
        // calls to the cell run in real time)
        EXPECT_TRUE(probeServers().empty());
        if (c.fails == kFsync) {
            EXPECT_EQ(0, prog([&] { return lx_sys_close((int)fd); }));
        } else if (c.later == kClose) {
            EXPECT_EQ(0, prog([&] {
                long f = lx_sys_open(path.c_str(), O_WRONLY, 0);
                return f < 0 ? f : lx_sys_close((int)f);
            }));
        } else if (c.later == kFsync) {
            EXPECT_EQ(0, prog([&] {
                long f = lx_sys_open(path.c_str(), O_WRONLY, 0);
                if (f < 0)
                    return f;
                long r = lx_sys_fsync((int)f);
                long r2 = lx_sys_close((int)f);
                return r ? r : r2;
            }));
        } else {
            // the clock moved at once past the daemon's next sweep, whose
            // store then runs without the clock moving under it
            lx_clock_advance_ms(121 * 1000);
            EXPECT_TRUE(waitUntil([&] { return cellSum(name) == sumOf(first + second); }));
        }
        EXPECT_EQ(sumOf(first + second), cellSum(name));
        EXPECT_TRUE(readFile(path) == first + second);
    }
}

// The superuser's unmount while a file's changes wait for a cell that does
// not answer: the kept entry goes with the rest, every block is given back.
TEST_F(RestartTest, AnUnmountWhileChangesWaitForTheCellGivesEverythingBack)
{
    long fd = openWrite("/yex/p", first);
    ASSERT_LE(0, fd);
    EXPECT_EQ("ok", cell->cmd("silent 1"));
    EXPECT_EQ(-ETIMEDOUT, progPumped([&] { return lx_sys_close((int)fd); }));
    ktest::as_task(user, [] { lx_proc_exit(); });
    lx_task_exit(user);
    user = nullptr;
    EXPECT_EQ(0, umountAs(0));
    stopAfterUnmount();
    EXPECT_FALSE(lx_log_contains("busy inodes"));
    unloadAndCheckMemory();
}
