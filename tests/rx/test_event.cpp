/* The event queue: order of running, cancelling, the time to the next
 * event, and the recycling of records. */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rx/rx_event.h"
#include "tests/rx/rxtest.h"

namespace {

/* Times of a test are whole seconds and microseconds after a base a few
 * seconds ahead of the kernel clock (which the test moves forward). */
struct clock base;

std::vector<std::string> ran;

void record(struct rxevent *, void *arg, void *)
{
    ran.push_back((const char *)arg);
}

struct clock at(uint32_t sec, uint32_t usec)
{
    struct clock c = base;
    struct clock d = {sec, usec};
    clock_Add(&c, &d);
    return c;
}

/* moves the clock to the time at(sec, usec) (the host clock runs on, so it
 * may be a little later) */
void clockTo(uint32_t sec, uint32_t usec)
{
    rxtest_AdvanceTo(at(sec, usec));
}

/* microseconds of a clock difference */
int64_t usecs(const struct clock &c)
{
    return (int64_t)c.sec * 1000000 + c.usec;
}

class RxEventTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        rxtest_Enter();
        base = rxtest_Now();
        base.sec += 2;          /* at(0, 0) is 2 s ahead, a whole second */
        base.usec = 0;
        shutdown_rxevent();
        rxevent_Init(20, NULL);
        ran.clear();
    }
    void TearDown() override
    {
        shutdown_rxevent();
        rxtest_Leave();
    }

    struct clock pass()
    {
        struct clock next = {0, 0};
        rxevent_RaiseEvents(&next);
        return next;
    }
};

TEST_F(RxEventTest, RunInTimeOrderAndEqualTimesInPostingOrder)
{
    clockTo(0, 0);
    struct clock t;
    t = at(2, 500);
    rxevent_Post(&t, record, (void *)"c", NULL);
    t = at(1, 900000);
    rxevent_Post(&t, record, (void *)"b1", NULL);
    t = at(1, 900000);
    rxevent_Post(&t, record, (void *)"b2", NULL);
    t = at(1, 100);
    rxevent_Post(&t, record, (void *)"a", NULL);
    t = at(4, 0);
    rxevent_Post(&t, record, (void *)"d", NULL);
    t = at(1, 900000);
    rxevent_Post(&t, record, (void *)"b3", NULL);
    EXPECT_EQ(6, rxevent_nPosted);

    pass();
    EXPECT_TRUE(ran.empty());
    clockTo(2, 500);
    struct clock next = pass();
    EXPECT_EQ((std::vector<std::string>{"a", "b1", "b2", "b3", "c"}), ran);
    EXPECT_LE(usecs(next), 1999500);          /* d at 4 */
    EXPECT_GT(usecs(next), 1999500 - 200000);
    EXPECT_EQ(1, rxevent_nPosted);

    /* a time already past runs on the next pass */
    t = base;
    t.sec -= 50;
    rxevent_Post(&t, record, (void *)"late", NULL);
    clockTo(3, 0);
    pass();
    EXPECT_EQ("late", ran.back());
    clockTo(4, 0);
    struct clock none = {7, 7};
    EXPECT_EQ(0, rxevent_RaiseEvents(&none));
    EXPECT_EQ("d", ran.back());
    EXPECT_EQ(0, rxevent_raiseScheduled);
}

TEST_F(RxEventTest, OnePassReportsTheTimeToTheNextEvent)
{
    clockTo(0, 950000);
    struct clock t = at(0, 900000);
    rxevent_Post(&t, record, (void *)"first", NULL);
    t = at(1, 100000);
    rxevent_Post(&t, record, (void *)"second", NULL);
    struct clock next = {0, 0};
    EXPECT_EQ(1, rxevent_RaiseEvents(&next));
    EXPECT_EQ((std::vector<std::string>{"first"}), ran);
    EXPECT_LE(usecs(next), 150000);
    EXPECT_GT(usecs(next), 150000 - 100000);
    EXPECT_EQ(1, rxevent_raiseScheduled);
    EXPECT_EQ(at(1, 0).sec, rxevent_nextRaiseEvents.sec);
}

TEST_F(RxEventTest, CancelledEventsNeverRun)
{
    clockTo(0, 0);
    EXPECT_NO_FATAL_FAILURE(rxevent_Cancel_1(NULL));
    struct clock t = at(5, 0);
    struct rxevent *only = rxevent_Post(&t, record, (void *)"only", NULL);
    t = at(3, 0);
    struct rxevent *x = rxevent_Post(&t, record, (void *)"x", NULL);
    t = at(3, 1);
    rxevent_Post(&t, record, (void *)"y", NULL);
    rxevent_Cancel_1(x);
    rxevent_Cancel_1(only);
    EXPECT_EQ(1, rxevent_nPosted);

    /* the emptied epoch of second 5 stays until a pass meets it */
    EXPECT_EQ(2, queue_Count(&rxepoch_queue));
    int epochsFree = rxepoch_nFree;
    clockTo(6, 0);
    EXPECT_EQ(0, rxevent_RaiseEvents(&t));
    EXPECT_EQ((std::vector<std::string>{"y"}), ran);
    EXPECT_EQ(0, queue_Count(&rxepoch_queue));
    EXPECT_EQ(epochsFree + 2, rxepoch_nFree);
}

/* an event that re-posts itself and cancels another while it runs */
struct rxevent *victim;
int rounds;

void repost(struct rxevent *ev, void *, void *)
{
    rounds++;
    if (victim != NULL) {
        rxevent_Cancel_1(victim);
        victim = NULL;
    }
    rxevent_Cancel_1(ev); /* its own handle, while running: no effect */
    if (rounds < 3) {
        struct clock t = ev->eventTime;
        t.sec += 1;
        rxevent_Post(&t, repost, NULL, NULL);
    }
}

TEST_F(RxEventTest, EventFunctionMayPostAndCancel)
{
    clockTo(0, 0);
    rounds = 0;
    struct clock t = at(1, 0);
    rxevent_Post(&t, repost, NULL, NULL);
    t = at(1, 500000);
    victim = rxevent_Post(&t, record, (void *)"victim", NULL);
    int nFree = rxevent_nFree;
    clockTo(10, 0);
    EXPECT_EQ(0, rxevent_RaiseEvents(&t));
    EXPECT_EQ(3, rounds);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(0, rxevent_nPosted);
    EXPECT_EQ(nFree + 2, rxevent_nFree);
}

TEST_F(RxEventTest, RecordsAreRecycledInBlocks)
{
    clockTo(0, 0);
    int64_t count0 = rxtest_AllocCount();
    std::vector<struct rxevent *> evs;
    for (int i = 0; i < 20; i++) {
        struct clock t = at(1, (uint32_t)i);
        evs.push_back(rxevent_Post(&t, record, (void *)"e", NULL));
    }
    EXPECT_EQ(0, rxevent_nFree);
    int64_t afterFirst = rxtest_AllocCount();
    struct clock t = at(1, 99);
    evs.push_back(rxevent_Post(&t, record, (void *)"e", NULL));
    EXPECT_EQ(19, rxevent_nFree);
    EXPECT_EQ(afterFirst + 2, rxtest_AllocCount()); /* one block and its list entry */
    for (auto *e : evs)
        rxevent_Cancel_1(e);

    int64_t steady = rxtest_AllocCount();
    for (int i = 0; i < 1000; i++) {
        struct clock u = at((uint32_t)(i % 7), 0);
        rxevent_Cancel_1(rxevent_Post(&u, record, (void *)"e", NULL));
    }
    EXPECT_EQ(steady, rxtest_AllocCount());
    EXPECT_GT(rxtest_AllocCount(), count0);
}

TEST_F(RxEventTest, PostFailsCleanlyWithoutMemory)
{
    clockTo(0, 0);
    struct clock t = at(1, 0);
    rxtest_FailAllocs(1);
    EXPECT_EQ(nullptr, rxevent_Post(&t, record, (void *)"e", NULL));
    rxtest_FailAllocs(0);
    EXPECT_EQ(0, rxevent_nPosted);
    EXPECT_EQ(0, queue_Count(&rxepoch_queue));
    EXPECT_NE(nullptr, rxevent_Post(&t, record, (void *)"e", NULL));
    clockTo(2, 0);
    EXPECT_EQ(0, rxevent_RaiseEvents(&t));
    EXPECT_EQ(1u, ran.size());
}

/* A post that must allocate may give up the processor; another task that
 * then empties and frees the earliest epoch must not leave the post
 * inserting next to a freed epoch (or taking a record another post took). */
TEST_F(RxEventTest, APostThatAllocatesSurvivesAnotherTaskChangingTheQueue)
{
    clockTo(0, 0);
    struct clock t = at(1, 0);
    struct rxevent *earliest = rxevent_Post(&t, record, (void *)"1", NULL);
    static const char *names[] = {"3", "4", "5", "6", "7", "8", "9", "10", "11"};
    for (uint32_t s = 3; s <= 11; s++) {
        t = at(s, 0);
        rxevent_Post(&t, record, (void *)names[s - 3], NULL);
    }
    /* every epoch record is in use and 10 events are posted */
    ASSERT_EQ(0, rxepoch_nFree);

    /* a second task waiting for the processor: it cancels the earliest
     * event and runs a pass, which frees that epoch */
    std::atomic<int> done{0};
    std::thread other = rxtest_QueuedTask([&] {
        rxevent_Cancel_1(earliest);
        struct clock next;
        rxevent_RaiseEvents(&next);
        done = 1;
    });

    /* second 2 lies between the freed epoch and the next: a new epoch */
    t = at(2, 0);
    ASSERT_NE(nullptr, rxevent_Post(&t, record, (void *)"2", NULL));
#ifndef YEX_MP
    EXPECT_EQ(1, done.load()); /* it ran while the post allocated */
#endif
    {
        RxOutside out;
        other.join();
    }
    clockTo(12, 0);
    EXPECT_EQ(0, rxevent_RaiseEvents(&t));
    std::vector<std::string> want = {"2", "3", "4", "5", "6", "7", "8", "9", "10", "11"};
    EXPECT_EQ(want, ran);
    EXPECT_EQ(0, rxevent_nPosted);
}

} // namespace
