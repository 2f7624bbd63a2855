/* Namespace operations from several threads at once against the test cell
 * over loopback (in the multiprocessor build truly at once, under the
 * module's global lock): renames between two directories in both
 * directions, directories moved into each other's places, and creates and
 * removes in one directory, never wait for each other for ever, and leave
 * every cached copy the cell's. */
#include "tests/vnops/vnchange.h"

#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <linux24/harness.h>

namespace {

const int kFiles = 6, kRounds = 8;

class Concurrent : public ChangeTest {
  protected:
    /* every thread ends within the time, or the test ends here: a thread
     * that waits for ever cannot be joined */
    void finish(std::vector<std::thread> &threads, std::atomic<int> &done)
    {
        int n = (int)threads.size();
        if (!rxtest_WaitFor([&] { return done.load() == n; }, 120000)) {
            ADD_FAILURE() << "threads still waiting: " << n - done.load();
            // _exit neither flushes stdio nor runs destructors, so the failure is flushed by hand;
            // destroying a thread that is still joinable would call std::terminate.
            fflush(nullptr);
            _exit(1);
        }
        // A thread counts itself done before it has ended, so the join waits outside the kernel
        // and leaves the thread free to finish.
        RxOutside out;
        for (std::thread &t : threads)
            t.join();
    }
};

TEST_F(Concurrent, RenamesBetweenTwoDirectoriesInBothDirections)
{
    struct VCache *a = mkdir(root, "a"), *b = mkdir(root, "b");
    ASSERT_TRUE(a && b);
    for (int i = 0; i < kFiles; i++) {
        yex_PutVCache(create(a, "a" + std::to_string(i)));
        yex_PutVCache(create(b, "b" + std::to_string(i)));
    }
    // Looking up an absent name has to search the directory, so both start with a cached copy for
    // the renames to change.
    ASSERT_EQ(ENOENT, lookupCode(a, "none"));
    ASSERT_EQ(ENOENT, lookupCode(b, "none"));

    // Threads only count their failures: a refused rename does not end the loop, and done is
    // reached in either case. The test thread checks the count after the join.
    std::atomic<int> failures{0}, done{0};
    std::vector<std::thread> threads;
    // from, to and prefix are captured by value because they end when mover returns, while the
    // thread runs on. The counters and me are captured by reference and outlive it, as finish
    // joins before the test goes on.
    auto mover = [&](struct VCache *from, struct VCache *to, const std::string &prefix) {
        return rxtest_Thread([&, from, to, prefix] {
            for (int r = 0; r < kRounds; r++) {
                for (int i = 0; i < kFiles; i++) {
                    std::string n = prefix + std::to_string(i);
                    if (yex_rename(from, n.c_str(), to, n.c_str(), me) != 0)
                        failures++;
                }
                // Moving the files back makes every round start from the same layout, and leaves
                // the a files in a and the b files in b for the checks at the end.
                for (int i = 0; i < kFiles; i++) {
                    std::string n = prefix + std::to_string(i);
                    if (yex_rename(to, n.c_str(), from, n.c_str(), me) != 0)
                        failures++;
                }
            }
            done++;
        });
    };
    // The two movers name the directories in opposite order, so locks taken simply in argument
    // order could leave each holding what the other wants.
    threads.push_back(mover(a, b, "a"));
    threads.push_back(mover(b, a, "b"));
    // directories moved into each other's parents at the same time
    struct VCache *x = mkdir(a, "x"), *y = mkdir(b, "y");
    ASSERT_TRUE(x && y);
    threads.push_back(rxtest_Thread([&] {
        for (int r = 0; r < kRounds; r++) {
            // If the move out fails, the move back is not tried, and the round counts as one
            // failure.
            if (yex_rename(a, "x", b, "x", me) || yex_rename(b, "x", a, "x", me))
                failures++;
        }
        done++;
    }));
    threads.push_back(rxtest_Thread([&] {
        for (int r = 0; r < kRounds; r++) {
            if (yex_rename(b, "y", a, "y", me) || yex_rename(a, "y", b, "y", me))
                failures++;
        }
        done++;
    }));
    finish(threads, done);
    EXPECT_EQ(0, failures.load());

    std::map<std::string, YEXFid> inA = cellNames("a"), inB = cellNames("b");
    for (int i = 0; i < kFiles; i++) {
        EXPECT_TRUE(inA.count("a" + std::to_string(i)));
        EXPECT_TRUE(inB.count("b" + std::to_string(i)));
    }
    EXPECT_TRUE(inA.count("x"));
    EXPECT_TRUE(inB.count("y"));
    // Six files, one directory, "." and ".." make 9; a larger count would mean a name left behind
    // by a move.
    EXPECT_EQ((size_t)kFiles + 3, inA.size());
    EXPECT_EQ((size_t)kFiles + 3, inB.size());
    // every copy still cached is the cell's
    for (auto &d : {std::make_pair(a, std::string("a")), std::make_pair(b, std::string("b"))}) {
        // A copy may have been dropped on the way, which is no failure, but one that is still
        // cached is compared before the next lookup can replace it.
        if (!cachedDir(d.first).empty())
            expectCurrentCopy(d.first, d.second);
        // This lookup brings a copy in if there was none, so the second comparison needs no
        // condition.
        EXPECT_EQ(ENOENT, lookupCode(d.first, "none"));
        expectCurrentCopy(d.first, d.second);
    }
    for (struct VCache *v : {x, y, b, a})
        yex_PutVCache(v);
}

TEST_F(Concurrent, CreatesAndRemovesInOneDirectory)
{
    struct VCache *d = mkdir(root, "d");
    ASSERT_NE(nullptr, d);
    ASSERT_EQ(ENOENT, lookupCode(d, "none"));
    std::atomic<int> failures{0}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // t is captured by value, since the loop changes it while earlier threads are running.
        threads.push_back(rxtest_Thread([&, t] {
            for (int r = 0; r < kRounds; r++) {
                for (int i = 0; i < kFiles; i++) {
                    // The thread's number is in the name (t2-5 is thread 2, file 5), so no two
                    // threads touch the same name and any failure counts.
                    std::string n = "t" + std::to_string(t) + "-" + std::to_string(i);
                    struct vattr va;
                    memset(&va, 0, sizeof va);
                    va.va_type = YEX_IFREG;
                    va.va_mode = 0644;
                    va.va_size = YEX_VA_NOSIZE;
                    struct VCache *f = nullptr;
                    if (yex_create(d, n.c_str(), &va, 0, 0, &f, me))
                        failures++;
                    if (f)
                        yex_PutVCache(f);
                    // Even rounds remove each file right after its create, so a thread has at most
                    // one entry at a time. Odd rounds make all six first and then remove them, so
                    // four threads can have 24 entries there at once.
                    if (r % 2 == 0 && yex_remove(d, n.c_str(), me))
                        failures++;
                }
                if (r % 2 == 1) {
                    for (int i = 0; i < kFiles; i++) {
                        std::string n = "t" + std::to_string(t) + "-" + std::to_string(i);
                        if (yex_remove(d, n.c_str(), me))
                            failures++;
                    }
                }
            }
            done++;
        }));
    }
    finish(threads, done);
    EXPECT_EQ(0, failures.load());
    // Each round removes what it created, so only "." and ".." are left.
    EXPECT_EQ(2u, cellNames("d").size());
    EXPECT_EQ(ENOENT, lookupCode(d, "none"));
    expectCurrentCopy(d, "d");
    yex_PutVCache(d);
}

}  // namespace
