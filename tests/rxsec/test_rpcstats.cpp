/* RPC statistics: the time arithmetic, blocks per interface and direction,
 * the two collections and their switches, clearing by mask, retrieving. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "rx/rx_kernel.h"
#include "rxstat/rx_rpcstats.h"
#include "tests/rxsec/rxsectest.h"

namespace {

// Feeds made-up call times and byte counts into the RPC statistics and checks what the blocks, the
// entry counters and the retrieved buffers then hold. Tests push calls in through report() and
// look straight at the newest block through firstProcessBlock(), or fetch a flat copy of the whole
// collection. The collections and rx_enable_stats are global, so a test switches on what it needs,
// and the fixture switches both collections off afterwards and compares the allocation count with
// its start. A retrieved buffer belongs to the test and has to be freed before that comparison.
const uint32_t zero64[2] = {0, 0};

// The clocks come by value so that a test can write them as brace literals, queue time first and
// execution time second. Byte counts are two words with the high word first, and only the low word
// can be given here.
void report(RxPeer *peer, uint32_t iface, uint32_t func, uint32_t nfuncs, struct clock q,
            struct clock e,
            int remoteIsServer = 1, uint32_t sentLo = 0, uint32_t rcvdLo = 0)
{
    uint32_t sent[2] = {0, sentLo}, rcvd[2] = {0, rcvdLo};
    rx_IncrementTimeAndCount(peer, iface, func, nfuncs, &q, &e, sent, rcvd, remoteIsServer);
}

// The cast relies on the queue link standing at the very start of a block. Most callers use the
// result unchecked, so a report must have succeeded before them.
rx_interface_stat *firstProcessBlock()
{
    return queue_IsEmpty(&processStats) ? nullptr
                                        : (rx_interface_stat *)queue_First(&processStats);
}

class RpcStatsTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        memset(&peer, 0, sizeof peer);
        peer.host = htonl(0x7f000002);
        peer.port = htons(7000);
        MUTEX_INIT(&peer.peer_lock, "peer");
        // Taken last, so that nothing the setup allocates is held against the test.
        base = rxtest_AllocCount();
    }
    void TearDown() override
    {
        // Blocks live as long as their collection is on, so both go off before the count is
        // compared; the other way round they would look like leaks.
        rx_disableProcessRPCStats();
        rx_disablePeerRPCStats();
        EXPECT_EQ(base, rxtest_AllocCount());
    }
    RxPeer peer;
    int64_t base;
};

TEST_F(RpcStatsTest, SumOfSquaresTable)
{
    rx_enableProcessRPCStats();
    struct {
        uint32_t s, u;
    } cases[] = {{1, 500000}, {0, 999}, {0, 707}, {0, 708}, {3, 999999}, {60000, 999999},
                 {0, 0}, {2, 1}};
    for (auto &t : cases) {
        SCOPED_TRACE(testing::Message() << t.s << "." << t.u);
        // Clearing zeroes the sums but keeps the block, so each case starts from nothing. In the
        // first round there is no block yet, and clearing an empty collection must work too.
        rx_clearProcessRPCStats(0xffffffff);
        report(NULL, 7, 2, 36, {t.s, t.u}, {0, 0});
        const rx_function_entry_v1 &e = firstProcessBlock()->stats[2];
        /* the same sum by the long way: total microseconds squared */
        uint64_t m = t.u / 1000, r = t.u % 1000;
        // With u = 1000m + r, the square in millionths is m*m + 2mr/1000 + r*r/1000000. The last
        // term is below one and is rounded: 707 squared is 499849 and gives 0, 708 squared is
        // 501264 and gives 1.
        uint64_t usec = m * m + (2 * m * r) / 1000 + (r > 707 ? 1 : 0);
        // The products need 64 bits: for 60000.999999 the cross term is 119999880000, which gives
        // 119999 seconds and 880000 over. With the 999998 from the fraction one more second
        // carries, so the entry holds 3600120000 and 879998, still within 32 bits.
        uint64_t sec = (uint64_t)t.s * t.s + (2ull * t.s * t.u) / 1000000;
        if (t.s > 0)
            usec += (2ull * t.s * t.u) % 1000000;
        // Exactly 1000000 is not carried, which is why the next test accepts that value as well.
        while (usec > 1000000) {
            usec -= 1000000;
            sec++;
        }
        EXPECT_EQ((uint32_t)sec, e.queue_time_sum_sqr.sec);
        EXPECT_EQ((uint32_t)usec, e.queue_time_sum_sqr.usec);
    }
    // Fixed answers beside the formula, in case formula and code share a mistake: 1.5 squared is
    // 2.25.
    rx_clearProcessRPCStats(0xffffffff);
    report(NULL, 7, 2, 36, {1, 500000}, {0, 0});
    EXPECT_EQ(2u, firstProcessBlock()->stats[2].queue_time_sum_sqr.sec);
    EXPECT_EQ(250000u, firstProcessBlock()->stats[2].queue_time_sum_sqr.usec);
    rx_clearProcessRPCStats(0xffffffff);
    report(NULL, 7, 2, 36, {0, 999}, {0, 0});
    EXPECT_EQ(1u, firstProcessBlock()->stats[2].queue_time_sum_sqr.usec);
    rx_clearProcessRPCStats(0xffffffff);
    report(NULL, 7, 2, 36, {0, 707}, {0, 0});
    EXPECT_EQ(0u, firstProcessBlock()->stats[2].queue_time_sum_sqr.usec);
}

TEST_F(RpcStatsTest, SquaresStayInRangeOverManyLongCalls)
{
    /* each call adds nearly two seconds' worth of microseconds */
    rx_enableProcessRPCStats();
    // Each call adds 3 seconds and 999996 microseconds. Without a carry the microseconds would
    // pass 32 bits, as 5000 times nearly a million is about 5000000000.
    for (int i = 0; i < 5000; i++)
        report(NULL, 7, 0, 36, {1, 999999}, {1, 999999});
    const rx_function_entry_v1 &e = firstProcessBlock()->stats[0];
    EXPECT_LE(e.queue_time_sum_sqr.usec, 1000000u);
    EXPECT_LE(e.execution_time_sum_sqr.usec, 1000000u);
    /* (2 - 1e-6)^2 = 3.999996000001 s per call */
    EXPECT_NEAR(5000 * 3.999996, e.queue_time_sum_sqr.sec + e.queue_time_sum_sqr.usec / 1e6, 1);
}

TEST_F(RpcStatsTest, SumsMinimaAndMaxima)
{
    rx_enableProcessRPCStats();
    report(NULL, 15, 1, 28, {0, 700000}, {2, 5}, 1, 100, 40);
    // Chosen so that the sums carry: 0.7 + 0.4 is 1.1, and 2.000005 + 1.999999 is 4.000004. This
    // execution time has fewer seconds but more microseconds than the first, so the minimum comes
    // out right only if seconds are compared before microseconds.
    report(NULL, 15, 1, 28, {0, 400000}, {1, 999999}, 1, 0xffffffff, 1);
    const rx_function_entry_v1 &e = firstProcessBlock()->stats[1];
    EXPECT_EQ(0u, e.invocations[0]);
    EXPECT_EQ(2u, e.invocations[1]);
    EXPECT_EQ(1u, e.bytes_sent[0]);     /* 100 + 0xffffffff carries */
    EXPECT_EQ(99u, e.bytes_sent[1]);
    EXPECT_EQ(41u, e.bytes_rcvd[1]);
    EXPECT_EQ(1u, e.queue_time_sum.sec);
    EXPECT_EQ(100000u, e.queue_time_sum.usec);
    EXPECT_EQ(400000u, e.queue_time_min.usec);
    EXPECT_EQ(700000u, e.queue_time_max.usec);
    EXPECT_EQ(4u, e.execution_time_sum.sec);
    EXPECT_EQ(4u, e.execution_time_sum.usec);
    EXPECT_EQ(1u, e.execution_time_min.sec);
    EXPECT_EQ(2u, e.execution_time_max.sec);
    // A process entry adds up calls to whatever peer, so address and port hold all ones instead of
    // one peer's values.
    EXPECT_EQ(0xffffffffu, e.remote_peer);
    EXPECT_EQ(0xffffffffu, e.remote_port);
}

TEST_F(RpcStatsTest, BlocksPerInterfaceAndDirection)
{
    EXPECT_EQ(0, rx_enable_stats);
    report(NULL, 7, 2, 36, {0, 1}, {0, 1});
    EXPECT_TRUE(queue_IsEmpty(&processStats));      /* off: nothing */

    rx_enableProcessRPCStats();
    EXPECT_EQ(1, rx_enable_stats);
    report(NULL, 7, 2, 36, {0, 1}, {0, 1});
    // The first call to one function makes entries for the whole interface, so the counter rises
    // by 36 and not by 1.
    EXPECT_EQ(36u, rxi_rpc_process_stat_cnt);
    EXPECT_EQ(1, queue_Count(&processStats));
    rx_interface_stat *fs = firstProcessBlock();
    for (uint32_t i = 0; i < 36; i++) {
        EXPECT_EQ(i == 2 ? 1u : 0u, fs->stats[i].invocations[1]);
        EXPECT_EQ(i, fs->stats[i].func_index);
        EXPECT_EQ(36u, fs->stats[i].func_total);
        // An untouched minimum starts high so that the first real time replaces it; starting from
        // 0 it could never be lowered.
        EXPECT_EQ(i == 2 ? 0 : RX_STATS_TIME_MIN_START, fs->stats[i].execution_time_min.sec);
    }
    report(NULL, 6, 4, 15, {0, 1}, {0, 1}, 0);      /* a callback served */
    report(NULL, 7, 4, 36, {0, 1}, {0, 1}, 0);      /* same interface, other direction */
    EXPECT_EQ(36u + 15 + 36, rxi_rpc_process_stat_cnt);
    EXPECT_EQ(3, queue_Count(&processStats));
    // The served call on interface 7 went to a block of its own, so this one still counts a single
    // call.
    EXPECT_EQ(1u, fs->stats[2].invocations[1]);

    uint32_t version, sec, usec, bytes, count, *buf;
    ASSERT_EQ(0, rx_RetrieveProcessRPCStats(1, &version, &sec, &usec, &bytes, &count, &buf));
    EXPECT_EQ(87u, count);
    // An entry is 28 words of 4 bytes, so word w of entry i is buf[28 * i + w]. Word 2 is the
    // direction, word 3 the interface and word 7 the low half of the invocations. The three blocks
    // start at entries 0, 36 and 51.
    EXPECT_EQ(87u * 112, bytes);
    EXPECT_NEAR(rxtest_Now().sec, sec, 2);
    /* newest block first: the file server served by us, then the callback
     * interface, then the file server we called */
    EXPECT_EQ(7u, buf[3]);
    EXPECT_EQ(0u, buf[2]);
    EXPECT_EQ(6u, buf[36 * 28 + 3]);
    EXPECT_EQ(7u, buf[(36 + 15) * 28 + 3]);
    EXPECT_EQ(1u, buf[(36 + 15) * 28 + 2]);
    EXPECT_EQ(1u, buf[(36 + 15 + 2) * 28 + 7]);     /* function 2's invocations */
    yex_osi_Free(buf, bytes);

    // This frees the blocks, so fs must not be used from here on.
    rx_disableProcessRPCStats();
    EXPECT_EQ(0u, rxi_rpc_process_stat_cnt);
    EXPECT_EQ(0, rx_enable_stats);
}

TEST_F(RpcStatsTest, ClearByMask)
{
    rx_enableProcessRPCStats();
    report(NULL, 7, 0, 36, {1, 2}, {3, 4}, 1, 5, 6);
    // The reference stays valid through the whole test because clearing never frees the block.
    const rx_function_entry_v1 &e = firstProcessBlock()->stats[0];
    rx_function_entry_v1 before = e;
    rx_clearProcessRPCStats(0);
    EXPECT_EQ(0, memcmp(&before, &e, sizeof e));

    // Bit n of the mask owns the two words from 6 + 2n: 0x20 is bit 5 and owns words 16 and 17.
    // The minima go back to their high start value in both words, the others to 0.
    struct {
        uint32_t mask;
        int word;
        uint32_t value;
    } cases[] = {{0x1, 6, 0},         {0x2, 8, 0},           {0x4, 10, 0},
                 {0x8, 12, 0},        {0x10, 14, 0},         {0x20, 16, RX_STATS_TIME_MIN_START},
                 {0x40, 18, 0},       {0x80, 20, 0},         {0x100, 22, 0},
                 {0x200, 24, RX_STATS_TIME_MIN_START}, {0x400, 26, 0}};
    for (auto &t : cases) {
        SCOPED_TRACE(t.mask);
        rx_clearProcessRPCStats(0xffffffff);
        report(NULL, 7, 0, 36, {1, 2}, {3, 4}, 1, 5, 6);
        const uint32_t *w = (const uint32_t *)&e;
        // A copy, since w looks into the live entry that the next line changes.
        std::vector<uint32_t> was(w, w + 28);
        rx_clearProcessRPCStats(t.mask);
        for (int i = 0; i < 28; i++) {
            if (i == t.word || i == t.word + 1) {
                EXPECT_EQ(t.value, w[i]) << i;
            } else {
                EXPECT_EQ(was[i], w[i]) << i;
            }
        }
    }
}

TEST_F(RpcStatsTest, RetrieveWithVersionZeroOrCollectionOff)
{
    // The results start out as junk and the buffer as a non-null pointer, so a call that forgets
    // to set one is noticed.
    uint32_t version = 9, sec = 9, usec = 9, bytes = 9, count = 9, *buf = (uint32_t *)&peer;
    EXPECT_EQ(0, rx_RetrieveProcessRPCStats(1, &version, &sec, &usec, &bytes, &count, &buf));
    EXPECT_EQ(1u, version);
    EXPECT_EQ(0u, sec);
    EXPECT_EQ(0u, usec);
    EXPECT_EQ(0u, count);
    EXPECT_EQ(nullptr, buf);

    rx_enableProcessRPCStats();
    report(NULL, 7, 0, 36, {0, 0}, {0, 0});
    // Asking with version 0 yields the version spoken and the start time but no entries, even
    // though the collection has some.
    EXPECT_EQ(0, rx_RetrieveProcessRPCStats(0, &version, &sec, &usec, &bytes, &count, &buf));
    EXPECT_EQ(1u, version);
    EXPECT_NEAR(rxtest_Now().sec, sec, 2);
    EXPECT_EQ(0u, count);
    EXPECT_EQ(0u, bytes);
    EXPECT_EQ(nullptr, buf);

    rxtest_FailAllocs(1);
    // When the buffer can't be had, count and pointer are still reset, so a caller who ignores the
    // code finds nothing to walk or free.
    EXPECT_EQ(12, rx_RetrieveProcessRPCStats(1, &version, &sec, &usec, &bytes, &count, &buf));
    rxtest_FailAllocs(0);
    EXPECT_EQ(0u, count);
    EXPECT_EQ(nullptr, buf);
}

/* The retrieve's buffer allocation may let another thread change the
 * collection; what comes back must still be whole entries of it. */
TEST_F(RpcStatsTest, RetrieveWhileTheCollectionChangesDuringItsAllocation)
{
    rx_enableProcessRPCStats();
    report(NULL, 7, 2, 36, {0, 0}, {0, 0});
    struct semaphore go;
    sema_init(&go, 0);
    std::atomic<bool> ready{false};
    std::thread t = rxtest_Thread(
        [&] {
            ready = true;
            down(&go);
            rx_disableProcessRPCStats();
            rx_enableProcessRPCStats();
            // The collection grows from 36 entries to 28 + 15 = 43, so a buffer sized before the
            // change would be too small for it.
            report(NULL, 15, 1, 28, {0, 0}, {0, 0});
            report(NULL, 6, 4, 15, {0, 0}, {0, 0});
        },
        false);
    ASSERT_TRUE(rxtest_WaitFor([&] { return ready.load(); }, 5000));
    up(&go);
    /* still holding the processor: the woken thread queues for it, and
     * the retrieve's allocation hands it over */
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint32_t version, sec, usec, bytes, count, *buf = NULL;
    EXPECT_EQ(0, rx_RetrieveProcessRPCStats(1, &version, &sec, &usec, &bytes, &count, &buf));
    {
        // The other thread may still need the processor held here, and joining without giving it
        // up could wait for ever.
        RxOutside out;
        t.join();
    }
    ASSERT_EQ(count * RX_STATS_ENTRY_BYTES, bytes);
    std::vector<uint32_t> words(buf, buf + bytes / 4);
    if (buf != NULL)
        yex_osi_Free(buf, bytes);
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t *e = words.data() + 28 * i;
        SCOPED_TRACE(i);
        ASSERT_TRUE(e[3] == 7 || e[3] == 15 || e[3] == 6);
        // Either collection, or a part of the new one, may come back, so the count is left open.
        // An entry mixed from two states would show here, for example interface 15 with a total of
        // 36.
        EXPECT_EQ(e[3] == 7 ? 36u : e[3] == 15 ? 28u : 15u, e[4]);
        EXPECT_LT(e[5], e[4]);
        EXPECT_EQ(0xffffffffu, e[0]);
    }
}

/* Callers holding the module's global lock switch and report at once;
 * allocating and freeing blocks gives that lock up for a while, and must
 * not leave one caller waiting for the statistics lock and the other for
 * the global one. */
TEST_F(RpcStatsTest, HoldersOfTheGlobalLockSwitchAndReportAtOnce)
{
    std::atomic<int> done{0};
    // Both threads switch the collection on, but only the reporter switches it off, so blocks are
    // made and freed over and over while the other thread clears.
    auto run = [&](bool reporter) {
        return rxtest_Thread([&, reporter] {
            for (int i = 0; i < 200; i++) {
                rx_enableProcessRPCStats();
                if (reporter) {
                    for (uint32_t iface : {6u, 7u, 9u, 15u})
                        report(NULL, iface, 0, 11, {0, 0}, {0, 1});
                    rx_disableProcessRPCStats();
                } else {
                    rx_clearProcessRPCStats(0xffffffffu);
                }
            }
            done++;
        });
    };
    std::thread a = run(true), b = run(false);
    RxOutside out;          /* a deadlock holds the global lock: wait outside */
    for (int ms = 0; done.load() != 2 && ms < 30000; ms += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done.load() != 2) {
        ADD_FAILURE() << "the two callers wait for each other";
        fflush(stdout);
        // Joining the stuck threads would hang, so the process ends at once; _exit does not flush
        // stdio, hence the fflush before it.
        _exit(1);
    }
    a.join();
    b.join();
}

TEST_F(RpcStatsTest, NoMemoryForABlockMissesTheCall)
{
    rx_enableProcessRPCStats();
    rxtest_FailAllocs(1);
    // The call is lost without leaving half a block: the counter stays 0, and the next report
    // builds the block from scratch.
    report(NULL, 7, 0, 36, {0, 0}, {0, 0});
    rxtest_FailAllocs(0);
    EXPECT_TRUE(queue_IsEmpty(&processStats));
    EXPECT_EQ(0u, rxi_rpc_process_stat_cnt);
    report(NULL, 7, 0, 36, {0, 0}, {0, 0});
    EXPECT_EQ(36u, rxi_rpc_process_stat_cnt);
}

TEST_F(RpcStatsTest, PeerCollection)
{
    RxPeer other;
    memset(&other, 0, sizeof other);
    other.host = htonl(0x0a000001);
    other.port = htons(7003);
    MUTEX_INIT(&other.peer_lock, "peer");

    rx_enablePeerRPCStats();
    rx_enableProcessRPCStats();
    // One report with a peer feeds both collections, so each ends up with 36 + 28 = 64 entries.
    report(&peer, 7, 2, 36, {0, 1}, {0, 1});
    report(&other, 15, 1, 28, {0, 1}, {0, 1});
    EXPECT_EQ(64u, rxi_rpc_peer_stat_cnt);
    EXPECT_EQ(64u, rxi_rpc_process_stat_cnt);

    uint32_t version, sec, usec, bytes, count, *buf;
    ASSERT_EQ(0, rx_RetrievePeerRPCStats(1, &version, &sec, &usec, &bytes, &count, &buf));
    ASSERT_EQ(64u, count);
    /* words 0 and 1 hold the peer's address and port as the peer keeps them */
    EXPECT_EQ(other.host, buf[0]);
    EXPECT_EQ((uint32_t)other.port, buf[1]);
    EXPECT_EQ(15u, buf[3]);
    // The 28 entries of the other peer come first, so this peer's first entry is number 28, at
    // word 28 * 28.
    EXPECT_EQ(peer.host, buf[28 * 28 + 0]);
    yex_osi_Free(buf, bytes);

    /* switching the process collection off keeps the switch on for the peers */
    rx_disableProcessRPCStats();
    // One switch serves both collections and goes off only with the last of them.
    EXPECT_EQ(1, rx_enable_stats);
    EXPECT_EQ(1, rx_queryPeerRPCStats());
    EXPECT_EQ(0, rx_queryProcessRPCStats());

    rx_clearPeerRPCStats(RX_STATS_CLEAR_INVOCATIONS);
    EXPECT_EQ(0u, ((rx_interface_stat *)queue_First(&peer.rpcStats))->stats[2].invocations[1]);

    /* a peer freed by the reaper takes its blocks with it */
    rxi_FreePeerRPCStatsNoLock(&other);
    EXPECT_EQ(36u, rxi_rpc_peer_stat_cnt);
    EXPECT_TRUE(queue_IsEmpty(&other.rpcStats));

    rx_disablePeerRPCStats();
    EXPECT_EQ(0, rx_enable_stats);
    EXPECT_EQ(0u, rxi_rpc_peer_stat_cnt);
    EXPECT_TRUE(queue_IsEmpty(&peer.rpcStats));
    EXPECT_TRUE(queue_IsEmpty(&peerStats));
    ASSERT_EQ(0, rx_RetrievePeerRPCStats(1, &version, &sec, &usec, &bytes, &count, &buf));
    EXPECT_EQ(0u, count);
}

TEST_F(RpcStatsTest, PermissionHook)
{
    EXPECT_EQ(0, rx_RxStatUserOk(NULL));
    rx_SetRxStatUserOk([](RxCall *) { return 1; });
    EXPECT_EQ(1, rx_RxStatUserOk(NULL));
    // The hook is global and would otherwise outlive this test.
    rx_SetRxStatUserOk(NULL);
}

}  // namespace
