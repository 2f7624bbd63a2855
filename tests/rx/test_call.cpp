/* Calls end to end between two Rx instances over real UDP on loopback:
 * this test process (the client) and rx_testpeer (the test service). */
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include <linux24/harness.h>

#include "rx/rx.h"
#include "rx/rx_kcommon.h"
#include "rx/rx_kernel.h"
#include "rx/xdr.h"
#include "tests/rx/rxtest.h"
#include "tests/rx/rxtest_peer.h"
#include "tests/rx/rxtest_raw.h"
#include "tests/rx/rxtest_rx.h"

namespace {
typedef std::vector<unsigned char> Bytes;

Bytes pattern(size_t n, uint32_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = rxtest_Pattern((uint32_t)i, seed);
    return b;
}

class RxCallTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        rxtest_Enter();
        ASSERT_EQ(0, rxtest_StartRx(0, 0));
        peer = rxtest_StartPeer({"serve", "4"});
        ASSERT_GT(peer.pid, 0);
        conn = rx_NewConnection(peer.host, peer.port, RXTEST_SERVICE, rxtest_NullSecurity(), 0);
    }
    void TearDown() override
    {
        rxtest_StopPeer(&peer);
        rxtest_StopRx();
        rxtest_Leave();
    }
    RxTestPeer peer;
    RxConnection *conn = nullptr;
};

TEST_F(RxCallTest, ArgumentsAndResultsBothWays)
{
    Bytes in = pattern(100, 1), out;
    EXPECT_EQ(0, rxtest_Echo(conn, in, &out));
    EXPECT_EQ(in, out);
    uint32_t sum = 0;
    EXPECT_EQ(0, rxtest_Sink(conn, 1000, 7, &sum));
    EXPECT_EQ(rxtest_PatternChecksum(1000, 7), sum);
    EXPECT_EQ(0, rxtest_Source(conn, 1000, 9, &sum));
    EXPECT_EQ(rxtest_PatternChecksum(1000, 9), sum);
}

TEST_F(RxCallTest, StreamsOfManyPackets)
{
    uint32_t sum = 0;
    EXPECT_EQ(0, rxtest_Sink(conn, 4 << 20, 3, &sum));
    EXPECT_EQ(rxtest_PatternChecksum(4 << 20, 3), sum);
    EXPECT_EQ(0, rxtest_Source(conn, 4 << 20, 4, &sum));
    EXPECT_EQ(rxtest_PatternChecksum(4 << 20, 4), sum);
    Bytes in = pattern(2 << 20, 5), out;
    EXPECT_EQ(0, rxtest_Echo(conn, in, &out));
    EXPECT_TRUE(in == out);
}

TEST_F(RxCallTest, EveryPacketAndBufferEdge)
{
    /* sizes around a buffer (1416), a packet's data (1412 in jumbograms)
     * and beyond; written in pieces of various sizes, read in others */
    const size_t sizes[] = {0, 1, 3, 4, 1411, 1412, 1413, 1416, 1417, 2 * 1412 + 1, 65536,
                            1 << 20};
    const int chunks[] = {1, 4, 7, 4096};
    uint32_t seed = 10;
    for (size_t n : sizes) {
        for (int chunk : chunks) {
            if (chunk < 64 && n > 65536)
                continue;
            Bytes in = pattern(n, seed++), out;
            ASSERT_EQ(0, rxtest_Echo(conn, in, &out, chunk)) << n << " bytes by " << chunk;
            ASSERT_TRUE(in == out) << n << " bytes by " << chunk;
        }
    }
}

/* both instances drop, duplicate and reorder 10% of their datagrams */
void lossy(RxConnection *conn, int on)
{
    int p = on ? 10 : 0;
    EXPECT_EQ(0, rxtest_Op(conn, RXTEST_FAULTS, {p, p, p, 4321}));
    rxtest_SetLossy(p, p, p, 1234);
}

TEST_F(RxCallTest, LossDuplicationAndReorderingLoseNothing)
{
    /* both sides know the round trip first (else every loss waits the
     * first timeout of 3 s) */
    uint32_t sum = 0;
    Bytes warm = pattern(20000, 20), back;
    EXPECT_EQ(0, rxtest_Echo(conn, warm, &back));
    lossy(conn, 1);
    /* (recovery waits for the event thread, twice a second: a few dozen
     * packets each way are enough) */
    const uint32_t n = 64 << 10;
    Bytes in = pattern(n, 21), out;
    EXPECT_EQ(0, rxtest_Echo(conn, in, &out));
    EXPECT_TRUE(in == out);
    EXPECT_EQ(0, rxtest_Sink(conn, n, 22, &sum));
    EXPECT_EQ(rxtest_PatternChecksum(n, 22), sum);
    EXPECT_EQ(0, rxtest_Source(conn, n, 23, &sum));
    EXPECT_EQ(rxtest_PatternChecksum(n, 23), sum);
    struct lx_net_stats st;
    lx_net_stats(&st);
    EXPECT_GT(st.dropped, 0);
    EXPECT_GT(st.duplicated, 0);
    EXPECT_GT(rx_stats.dataPacketsReSent, 0);
    lossy(conn, 0);
}

/* runs fn on a task of its own; the clock moves a second at a time until
 * it has returned or limit seconds have passed; the seconds it took */
template <class F> int whileClockMoves(F fn, int limit)
{
    std::atomic<int> done{0};
    std::thread t = rxtest_Thread([&] {
        fn();
        done = 1;
    });
    int secs = 0;
    while (!done && secs < limit) {
        rxtest_AdvanceMs(1000);
        secs++;
        rxtest_Sleep(20);
    }
    RxOutside out;
    t.join();
    return secs;
}

TEST_F(RxCallTest, APeerThatStopsAnsweringEndsTheCallAsDead)
{
    rx_SetConnDeadTime(conn, 6);
    std::atomic<int> started{0};
    int32_t code = 0;
    std::thread t = rxtest_Thread([&] {
        started = 1;
        code = rxtest_Op(conn, RXTEST_SLEEP, {60000});
    });
    rxtest_WaitFor([&] { return started != 0; }, 2000);
    rxtest_Sleep(200);
    kill(peer.pid, SIGSTOP);
    struct clock start = rxtest_Now();
    for (int i = 0; i < 40 && code == 0; i++) {
        rxtest_AdvanceMs(1000);
        rxtest_Sleep(20);
    }
    {
        RxOutside out;
        t.join();
    }
    struct clock end = rxtest_Now();
    kill(peer.pid, SIGCONT);
    EXPECT_EQ(RXERR_CALL_DEAD, code);
    EXPECT_GE(end.sec - start.sec, 6u);
}

TEST_F(RxCallTest, AnIdleCallTimesOut)
{
    conn->idleDeadTime = 10;
    int32_t code = 0;
    int secs = whileClockMoves([&] { code = rxtest_Op(conn, RXTEST_SLEEP, {60000}); }, 40);
    EXPECT_EQ(RXERR_CALL_TIMEOUT, code);
    EXPECT_GE(secs, 10);
}

TEST_F(RxCallTest, TheServersAbortCodeReachesTheClient)
{
    const struct {
        int32_t sent, seen;
    } cases[] = {{5, 5}, {108, 28}, {109, 122}, {-450, -450}, {28, 28}};
    for (auto &c : cases)
        EXPECT_EQ(c.seen, rxtest_Op(conn, RXTEST_ABORT, {c.sent})) << c.sent;
    /* an error the call already has is not replaced by a later code */
    RxCall *call = rx_NewCall(conn);
    XdrStream x;
    int32_t op = RXTEST_ABORT, arg = 77, dummy;
    xdrrx_create(&x, call, XDR_ENCODE);
    ASSERT_TRUE(xdr_int(&x, &op) && xdr_int(&x, &arg));
    x.x_op = XDR_DECODE;
    EXPECT_FALSE(xdr_int(&x, &dummy));
    EXPECT_EQ(77, rx_EndCall(call, 5));
}

TEST_F(RxCallTest, ManyCallsOnManyConnectionsAtOnce)
{
    const int nconns = 4, perConn = 6, calls = 4;
    std::vector<RxConnection *> conns;
    for (int i = 0; i < nconns; i++)
        conns.push_back(
            rx_NewConnection(peer.host, peer.port, RXTEST_SERVICE, rxtest_NullSecurity(), 0));
    std::atomic<int> good{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < nconns; c++)
        for (int k = 0; k < perConn; k++)
            ts.push_back(rxtest_Thread([&, c, k] {
                for (int i = 0; i < calls; i++) {
                    Bytes in = pattern((size_t)(1 + (c * 7919 + k * 104729 + i * 15485863) % 30000),
                                       (uint32_t)(c * 100 + k * 10 + i)),
                          out;
                    int32_t code = rxtest_Echo(conns[c], in, &out);
                    if (code == 0 && in == out)
                        good++;
                    else
                        fprintf(stderr, "conn %d thread %d call %d: %d (%zu bytes)\n", c, k, i,
                                code, in.size());
                }
            }));
    {
        RxOutside out;
        for (auto &t : ts)
            t.join();
    }
    EXPECT_EQ(nconns * perConn * calls, good.load());
    for (auto *c : conns)
        rx_DestroyConnection(c);
}

TEST_F(RxCallTest, AFifthCallWaitsForAChannel)
{
    RxCall *calls[4];
    XdrStream x;
    int32_t op = RXTEST_ECHO, n = 4;
    for (auto &c : calls) {
        c = rx_NewCall(conn);
        xdrrx_create(&x, c, XDR_ENCODE);
        ASSERT_TRUE(xdr_int(&x, &op) && xdr_int(&x, &n));
    }
    std::atomic<int> fifth{0};
    std::thread t = rxtest_Thread([&] {
        Bytes in = pattern(10, 1), out;
        fifth = rxtest_Echo(conn, in, &out) == 0 && in == out ? 1 : -1;
    });
    EXPECT_TRUE(rxtest_WaitFor([&] { return (conn->flags & RX_CONN_MAKECALL_WAITING) != 0; }, 60000));
    EXPECT_EQ(0, fifth.load());
    char four[4] = {1, 2, 3, 4}, back[4];
    EXPECT_EQ(4, rx_Write(calls[2], four, 4));
    x.x_op = XDR_DECODE;
    xdrrx_create(&x, calls[2], XDR_DECODE);
    EXPECT_TRUE(xdr_int(&x, &n));
    EXPECT_EQ(4, rx_Read(calls[2], back, 4));
    EXPECT_EQ(0, rx_EndCall(calls[2], 0));
    EXPECT_TRUE(rxtest_WaitFor([&] { return fifth != 0; }, 5000));
    EXPECT_EQ(1, fifth.load());
    {
        RxOutside out;
        t.join();
    }
    for (int i : {0, 1, 3})
        EXPECT_EQ(-1, rx_EndCall(calls[i], -1));
}

/* a debug (or version) request to the peer's port; its answer's data, or
 * nothing after ms (an answer is waited for long; silence only briefly,
 * by the callers that expect none) */
bool askPeer(const RxTestPeer &peer, uint8_t type, uint8_t flags, const RxBytes &data,
             RxRaw *answer, int ms = 60000)
{
    RxRawHeader h;
    h.type = type;
    h.flags = flags;
    rxtest_ClearSent();
    rxtest_SendRawTo(peer.host, peer.port, rxraw_Encode(h, data));
    const auto &got = rxtest_WaitSent(1, ms);
    return !got.empty() && rxraw_Decode(got[0], answer);
}

RxBytes debugRequest(uint32_t type, uint32_t index)
{
    RxBytes b;
    rxraw_Put32(&b, type);
    rxraw_Put32(&b, index);
    return b;
}

TEST_F(RxCallTest, DebugAndVersionAnswersFromTheModulesPort)
{
    Bytes in = pattern(5000, 3), out;
    ASSERT_EQ(0, rxtest_Echo(conn, in, &out));
    EXPECT_EQ(htons(7001), peer.port);
    RxRaw a;

    ASSERT_TRUE(askPeer(peer, RXPT_DEBUG, RXF_CLIENT_INITIATED, debugRequest(1, 0), &a));
    EXPECT_EQ(0, a.h.flags & RXF_CLIENT_INITIATED);
    ASSERT_EQ(56u, a.data.size());
    EXPECT_EQ(64, a.data[13]);
    EXPECT_EQ('Q', a.data[14]);
    EXPECT_GT(rxraw_Get32(a.data, 0), 0u);          /* free packets */
    EXPECT_EQ(RxBytes(32, 0), RxBytes(a.data.begin() + 24, a.data.end()));

    /* connections in hash order: ours is the only one */
    ASSERT_TRUE(askPeer(peer, RXPT_DEBUG, RXF_CLIENT_INITIATED, debugRequest(3, 0), &a));
    ASSERT_EQ(176u, a.data.size());
    EXPECT_EQ(conn->cid, rxraw_Get32(a.data, 4));
    EXPECT_EQ(conn->epoch, rxraw_Get32(a.data, 132));
    EXPECT_EQ(lx_host_addr(), *(uint32_t *)(void *)a.data.data());
    EXPECT_EQ(1, a.data[35]);                       /* a server connection */
    ASSERT_TRUE(askPeer(peer, RXPT_DEBUG, RXF_CLIENT_INITIATED, debugRequest(3, 2), &a));
    EXPECT_EQ(0xffffffffu, rxraw_Get32(a.data, 4));
    /* its calls are all done: nothing of interest */
    ASSERT_TRUE(askPeer(peer, RXPT_DEBUG, RXF_CLIENT_INITIATED, debugRequest(2, 0), &a));
    EXPECT_EQ(0xffffffffu, rxraw_Get32(a.data, 4));

    /* a datagram too short for a header: its sender is slot 6, its address
     * in network order, as a monitoring tool reads it */
    rxtest_SendRawTo(peer.host, peer.port, RxBytes(10, 0));
    ASSERT_TRUE(askPeer(peer, RXPT_DEBUG, RXF_CLIENT_INITIATED, debugRequest(4, 0), &a));
    ASSERT_EQ(284u, a.data.size());
    EXPECT_GT(rxraw_Get32(a.data, 24 * 4), 0u);     /* data packets read */
    EXPECT_EQ(1u, rxraw_Get32(a.data, 5 * 4));
    EXPECT_EQ(RxBytes({127, 0, 0, 1}), RxBytes(a.data.begin() + 6 * 4, a.data.begin() + 7 * 4));

    ASSERT_TRUE(askPeer(peer, RXPT_DEBUG, RXF_CLIENT_INITIATED, debugRequest(5, 0), &a));
    ASSERT_EQ(132u, a.data.size());
    EXPECT_EQ(lx_host_addr(), *(uint32_t *)(void *)a.data.data());
    ASSERT_TRUE(askPeer(peer, RXPT_DEBUG, RXF_CLIENT_INITIATED, debugRequest(5, 3), &a));
    EXPECT_EQ(0xffffffffu, rxraw_Get32(a.data, 0));
    /* indexes are unsigned: the top bit names a far entry, not the first */
    for (uint32_t index : {0x80000000u, 0xffffffffu}) {
        ASSERT_TRUE(askPeer(peer, RXPT_DEBUG, RXF_CLIENT_INITIATED, debugRequest(5, index), &a));
        EXPECT_EQ(0xffffffffu, rxraw_Get32(a.data, 0)) << index;
        ASSERT_TRUE(askPeer(peer, RXPT_DEBUG, RXF_CLIENT_INITIATED, debugRequest(3, index), &a));
        EXPECT_EQ(0xffffffffu, rxraw_Get32(a.data, 4)) << index;
    }

    ASSERT_TRUE(askPeer(peer, RXPT_DEBUG, RXF_CLIENT_INITIATED, debugRequest(6, 0), &a));
    EXPECT_EQ(debugRequest((uint32_t)-8, (uint32_t)-8), a.data);

    ASSERT_TRUE(askPeer(peer, RXPT_VERSION, RXF_CLIENT_INITIATED, RxBytes(), &a));
    ASSERT_EQ(65u, a.data.size());
    std::string text((const char *)a.data.data());
    EXPECT_EQ(0, text.rfind(" Dravlen ", 0)) << text;
    EXPECT_NE(std::string::npos, text.find(" built  ")) << text;
    EXPECT_EQ(' ', text.back());
    EXPECT_EQ(RxBytes(65 - text.size(), 0), RxBytes(a.data.begin() + (long)text.size(), a.data.end()));

    /* answers and short requests get none */
    EXPECT_FALSE(askPeer(peer, RXPT_DEBUG, 0, debugRequest(1, 0), &a, 300));
    EXPECT_FALSE(askPeer(peer, RXPT_VERSION, 0, RxBytes(), &a, 300));
    EXPECT_FALSE(askPeer(peer, RXPT_DEBUG, RXF_CLIENT_INITIATED, RxBytes(4, 0), &a, 300));
}

TEST_F(RxCallTest, ADebugRequestSeesAnActiveCall)
{
    /* An echo call whose request has come only in part: the peer's server
     * thread runs it, waiting for the rest, until the test sends that. */
    const int32_t n = 3000;
    Bytes in = pattern((size_t)n, 4), out((size_t)n);
    RxCall *call = rx_NewCall(conn);
    XdrStream x;
    int32_t op = RXTEST_ECHO, len = n;
    xdrrx_create(&x, call, XDR_ENCODE);
    ASSERT_TRUE(xdr_int(&x, &op) && xdr_int(&x, &len));
    ASSERT_EQ(2000, rx_Write(call, (char *)in.data(), 2000));   /* a full packet goes */
    RxRaw a;
    EXPECT_TRUE(rxtest_WaitFor([&] {
        return askPeer(peer, RXPT_DEBUG, RXF_CLIENT_INITIATED, debugRequest(2, 0), &a) &&
               a.data.size() > 40 && a.data[40] == RXCALL_ACTIVE;   /* channel 0's call */
    }, 60000));
    EXPECT_EQ(conn->cid, rxraw_Get32(a.data, 4));
    ASSERT_EQ(n - 2000, rx_Write(call, (char *)in.data() + 2000, n - 2000));
    x.x_op = XDR_DECODE;
    xdrrx_create(&x, call, XDR_DECODE);
    EXPECT_TRUE(xdr_int(&x, &len));
    EXPECT_EQ(n, len);
    EXPECT_EQ(n, rx_Read(call, (char *)out.data(), n));
    EXPECT_EQ(in, out);
    EXPECT_EQ(0, rx_EndCall(call, 0));
}

} // namespace
