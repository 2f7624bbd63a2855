/* The multiprocessor build's mutexes and condition variables. */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rx/rx.h"
#include "rx/rx_kernel.h"

#ifdef YEX_MP
namespace {

// Puts the mutexes and condition variables under contention from real threads, then checks in
// death tests that releasing or claiming a mutex not held stops the program with its text.
TEST(RxKmutex, MutexExcludesAndConditionWakes)
{
    RxMutex m;
    RxCondVar cv;
    MUTEX_INIT(&m, "m");
    CV_INIT(&cv, "cv");
    int counter = 0, ready = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < 5000; i++) {
                MUTEX_ENTER(&m);
                counter++;
                MUTEX_EXIT(&m);
            }
            MUTEX_ENTER(&m);
            while (!ready)
                CV_WAIT(&cv, &m);
            counter += 1000000;
            MUTEX_EXIT(&m);
        });
    for (;;) {
        MUTEX_ENTER(&m);
        int c = counter;
        MUTEX_EXIT(&m);
        // Four threads times 5000 give 20000, and the count rests there because no thread gets
        // past its wait while ready is 0. A lost increment would keep this loop from ending.
        if (c == 20000)
            break;
        std::this_thread::yield();
    }
    MUTEX_ENTER(&m);
    // Changed under m, so a thread cannot find ready still 0 and then miss the broadcast before it
    // waits.
    ready = 1;
    CV_BROADCAST(&cv);
    MUTEX_EXIT(&m);
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(4020000, counter);
}

TEST(RxKmutexDeathTest, MisuseStops)
{
    RxMutex m;
    MUTEX_INIT(&m, "m");
    EXPECT_DEATH(MUTEX_EXIT(&m), "mutex_exit: 0x[0-9a-f]+ held by 0");
    EXPECT_DEATH(osirx_AssertMine(&m, "call lock"), "Lock not held: call lock");
    MUTEX_ENTER(&m);
    osirx_AssertMine(&m, "call lock");
    MUTEX_EXIT(&m);
}

} // namespace
#endif
