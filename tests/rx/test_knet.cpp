/* The kernel endpoint over real UDP on loopback: sending from buffer
 * lists, reading datagrams into packets, the listener with its receive
 * hook and its stop, the event thread, and two endpoints talking. */
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "rx/LINUX/rx_kheaders.h"
#include "rx/rx.h"
#include "rx/rx_kcommon.h"
#include "rx/rx_kernel.h"
#include "tests/kernel/ktest.h"
#include "tests/rx/rxtest.h"
#include "tests/rx/rxtest_net.h"
#include "tests/rx/rxtest_peer.h"

namespace {

// Drives the endpoint's send, read, listener and event code through a UDP socket that the fixture
// opens anew for each test. Raw datagrams go to that socket's port, and what the endpoint sends is
// captured or echoed by a peer process. In the listener tests the arrival hook copies each packet
// into a shared list, which the test thread polls under a lock. Shutdown runs through
// yex_termState: the event thread answers YEX_TERM_RXEVENT with YEX_TERM_RXLISTENER, and stopping
// the listener leads from there to YEX_TERM_DONE, so a test sets the state before it expects a
// thread to end.
typedef RxBytes Bytes;

// Builds the 28 wire bytes by hand, without the code under test. The five words go in big-endian
// order, so 0x104 becomes 00 00 01 04 in bytes 4 to 7, and seq lands in bytes 12 to 15.
Bytes header(uint32_t seq, uint32_t serial, uint8_t type, uint8_t flags)
{
    Bytes b(RX_HEADER_SIZE, 0);
    uint32_t w[5] = {0x80000001, 0x104, 1, seq, serial};
    for (int i = 0; i < 5; i++)
        for (int k = 0; k < 4; k++)
            b[i * 4 + k] = (unsigned char)(w[i] >> (24 - 8 * k));
    b[20] = type;
    b[21] = flags;
    b[27] = 1; /* service 1 */
    return b;
}

// The data repeats every 251 bytes, which does not divide the 1416 bytes of a packet buffer. The
// second buffer therefore starts at value 161, not 0, and swapped or repeated buffers show up in a
// comparison.
Bytes datagram(size_t dataLen, uint32_t seq = 1, uint8_t type = RXPT_DATA, uint8_t flags = 0)
{
    Bytes d = header(seq, 7, type, flags);
    for (size_t i = 0; i < dataLen; i++)
        d.push_back((unsigned char)(i % 251));
    return d;
}

class RxKnetTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        rxtest_Enter();
        rxi_InitLocks();
        shutdown_rxpacket();
        memset(&rx_stats, 0, sizeof rx_stats);
        rx_maxJumboRecvSize = RX_MAX_PACKET_SIZE;
        rxtest_ClearSent();
        rx_socket = rxi_GetUDPSocket(0);
        ASSERT_NE(nullptr, rx_socket);
        // The socket was opened with port 0, so the number to send to has to be asked of the
        // socket itself.
        port = rxtest_SocketPort(rx_socket);
        rxi_MorePackets(40);
        yex_termState = 0;
    }
    void TearDown() override
    {
        // The pointer is already null after a test that stopped the listener, and then there is
        // nothing left to release.
        if (rx_socket != NULL)
            sock_release(rx_socket);
        rx_socket = NULL;
        // Takes recordArrival out again, so that a later test does not inherit the hook.
        rxk_PacketArrivalProc = rxi_ReceivePacket;
        rxtest_Leave();
    }
    uint16_t port = 0;
};

TEST_F(RxKnetTest, SendFromOneTwoOrManyBuffers)
{
    char a[10], b[20], c[30], d[5];
    memset(a, 'a', sizeof a);
    memset(b, 'b', sizeof b);
    memset(c, 'c', sizeof c);
    memset(d, 'd', sizeof d);
    struct rx_iovec one[1] = {{a, 10}};
    struct rx_iovec two[2] = {{b, 20}, {c, 30}};   /* not back to back */
    struct rx_iovec four[4] = {{a, 10}, {b, 20}, {c, 30}, {d, 5}};
    EXPECT_EQ(0, osi_NetSend(rx_socket, rxtest_FarHost(), rxtest_FarPort(), one, 1, 10, 0));
    EXPECT_EQ(0, osi_NetSend(rx_socket, rxtest_FarHost(), rxtest_FarPort(), two, 2, 50, 0));
    EXPECT_EQ(0, osi_NetSend(rx_socket, rxtest_FarHost(), rxtest_FarPort(), four, 4, 65, 0));
    /* a packet's header area and data buffer go as one range */
    RxPacket *p = rxi_AllocPacket(RX_PACKET_CLASS_SPECIAL);
    memset(p->wirehead, 'h', RX_HEADER_SIZE);
    memset(p->localdata, 'x', 100);
    // 128 is the 28 header bytes plus the 100 data bytes filled in above.
    EXPECT_EQ(0, osi_NetSend(rx_socket, rxtest_FarHost(), rxtest_FarPort(), p->wirevec, 2, 128, 0));
    rxi_FreePacket(p);

    const auto &got = rxtest_WaitSent(4, 60000);
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ(Bytes(10, 'a'), got[0]);
    Bytes want2(20, 'b');
    want2.insert(want2.end(), 30, 'c');
    EXPECT_EQ(want2, got[1]);
    Bytes want4(10, 'a');
    want4.insert(want4.end(), 20, 'b');
    want4.insert(want4.end(), 30, 'c');
    want4.insert(want4.end(), 5, 'd');
    EXPECT_EQ(want4, got[2]);
    Bytes want5(28, 'h');
    want5.insert(want5.end(), 100, 'x');
    EXPECT_EQ(want5, got[3]);

    /* the kernel refusing the datagram is reported */
    rxtest_FailSends(rx_socket, ENOBUFS);
    // The error is set as a positive number and comes back negated. The setting is cleared right
    // after, or later sends on this socket would fail too.
    EXPECT_EQ(-ENOBUFS, osi_NetSend(rx_socket, rxtest_FarHost(), rxtest_FarPort(), one, 1, 10, 0));
    rxtest_FailSends(rx_socket, 0);

    struct rx_iovec many[18];
    for (auto &v : many)
        v = {a, 1};
    EXPECT_DEATH(osi_NetSend(rx_socket, rxtest_FarHost(), rxtest_FarPort(), many, 18, 18, 0),
                 "Too many \\(18\\) iovecs passed to osi_NetSend");
}

TEST_F(RxKnetTest, ReadPacketDropsShortAndOversizeDatagrams)
{
    uint32_t host = 0;
    uint16_t fromPort = 0;
    RxPacket *p = rxi_AllocPacket(RX_PACKET_CLASS_RECEIVE);

    // 27 bytes is one short of a header, so the datagram is refused, counted, and its sender noted
    // in host byte order.
    rxtest_SendRaw(port, Bytes(27, 1));
    EXPECT_EQ(-1, rxk_ReadPacket(rx_socket, p, &host, &fromPort));
    EXPECT_EQ(1, rx_stats.bogusPacketOnRead);
    EXPECT_EQ((int32_t)ntohl(rxtest_FarHost()), rx_stats.bogusHost);

    // A read trims the packet's buffers to the datagram it got, so they are restored before p is
    // used for the next one.
    rxi_RestoreDataBufs(p);
    rxtest_SendRaw(port, datagram(0, 3, RXPT_ACK));
    ASSERT_EQ(0, rxk_ReadPacket(rx_socket, p, &host, &fromPort));
    EXPECT_EQ(0, p->length);
    EXPECT_EQ(RXPT_ACK, p->header.type);
    EXPECT_EQ(3u, p->header.seq);
    EXPECT_EQ(rxtest_FarHost(), host);
    EXPECT_EQ(rxtest_FarPort(), fromPort);
    EXPECT_EQ(2u, p->niovecs);
    // The counters are indexed by packet type less one.
    EXPECT_EQ(1, rx_stats.packetsRead[RXPT_ACK - 1]);

    /* one byte above the largest datagram: dropped, and the pool grows */
    int freeBefore = rx_nFreePackets;
    rxi_RestoreDataBufs(p);
    rxtest_SendRaw(port, datagram(RX_MAX_PACKET_SIZE + 1 - RX_HEADER_SIZE));
    EXPECT_EQ(-1, rxk_ReadPacket(rx_socket, p, &host, &fromPort));
    EXPECT_EQ(2, rx_stats.bogusPacketOnRead);
    // Hands back the buffers that p took for the read. Otherwise they would be missing from the
    // free count and hide the 8 packets by which the pool grew.
    rxi_FreeDataBufsNoLock(p, 1);
    EXPECT_EQ(freeBefore + 8, rx_nFreePackets);

    /* exactly the largest datagram is read whole, its buffers trimmed to it */
    rxi_RestoreDataBufs(p);
    Bytes big = datagram(RX_MAX_PACKET_SIZE - RX_HEADER_SIZE, 9, RXPT_DATA, RXF_LAST_PACKET);
    rxtest_SendRaw(port, big);
    ASSERT_EQ(0, rxk_ReadPacket(rx_socket, p, &host, &fromPort));
    EXPECT_EQ(RX_MAX_PACKET_SIZE - RX_HEADER_SIZE, p->length);
    EXPECT_EQ(RXF_LAST_PACKET, p->header.flags);
    // One entry for the header plus the data length divided by 1416, rounded up. For 3000 data
    // bytes this would be 4415 / 1416 = 3, so 4 entries.
    EXPECT_EQ(1 + (RX_MAX_PACKET_SIZE - RX_HEADER_SIZE + 1415) / 1416, (int)p->niovecs);
    Bytes data(p->length);
    ASSERT_EQ(p->length, rx_SlowReadPacket(p, 0, p->length, (char *)data.data()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), big.begin() + RX_HEADER_SIZE));
    rxi_FreePacket(p);
}

/* what the listener handed over */
std::mutex seenLock;
// Appended to by the listener thread under seenLock. Tests clear it before they start a listener,
// and index it without the lock only once the datagrams they sent have been waited for.
std::vector<Bytes> seen;
std::atomic<int> holdInHook{0};

// Joins header and data into one byte string, which can be compared directly with the datagram as
// it was sent.
RxPacket *recordArrival(RxPacket *p, osi_socket, uint32_t, uint16_t)
{
    Bytes d(p->wirehead, p->wirehead + RX_HEADER_SIZE);
    Bytes data(p->length);
    rx_SlowReadPacket(p, 0, p->length, (char *)data.data());
    d.insert(d.end(), data.begin(), data.end());
    {
        std::lock_guard<std::mutex> g(seenLock);
        seen.push_back(d);
    }
    // The wait comes after the entry is stored and the lock dropped. A test can thus see the
    // arrival through waitSeen and know that the listener is still held in here.
    while (holdInHook)
        rxtest_Sleep(5);
    return p;
}

bool waitSeen(size_t n)
{
    return rxtest_WaitFor([n] {
        std::lock_guard<std::mutex> g(seenLock);
        return seen.size() >= n;
    }, 3000);
}

TEST_F(RxKnetTest, ListenerHandsEveryDatagramOverAndStops)
{
    seen.clear();
    rxk_PacketArrivalProc = recordArrival;
    std::thread listener = rxtest_Thread(rxk_Listener);
    int freeBefore = rx_nFreePackets;

    rxtest_SendRaw(port, datagram(100, 1));
    rxtest_SendRaw(port, Bytes(5, 0));          /* dropped, not handed over */
    // 3000 bytes need three buffers (1416 + 1416 + 168), so this also checks that data spread over
    // buffers arrives in order.
    rxtest_SendRaw(port, datagram(3000, 2));
    ASSERT_TRUE(waitSeen(2));
    EXPECT_EQ(datagram(100, 1), seen[0]);
    EXPECT_EQ(datagram(3000, 2), seen[1]);
    EXPECT_EQ(1, rx_stats.bogusPacketOnRead);
    EXPECT_NE(0, rxk_ListenerPid);

    /* the stop arrives while the listener is busy, not in its receive */
    holdInHook = 1;
    rxtest_SendRaw(port, datagram(10, 3));
    ASSERT_TRUE(waitSeen(3));
    yex_termState = YEX_TERM_RXLISTENER;
    // The stop is called from a thread of its own, so this one stays free to clear holdInHook even
    // if the call waits for the listener. The short sleep lets the stop begin while the hook is
    // still holding.
    std::thread stopper = rxtest_Thread(osi_StopListener);
    rxtest_Sleep(50);
    holdInHook = 0;
    {
        RxOutside out;
        stopper.join();
        listener.join();
    }
    EXPECT_EQ(YEX_TERM_DONE, yex_termState);
    EXPECT_EQ(0, rxk_ListenerPid);
    EXPECT_EQ(nullptr, rx_socket);
    EXPECT_EQ(freeBefore, rx_nFreePackets);
}

std::atomic<int> eventRuns{0};
void countEvent(struct rxevent *, void *, void *)
{
    eventRuns++;
}

TEST_F(RxKnetTest, EventThreadRunsDueEventsAndAnswersTheStop)
{
    shutdown_rxevent();
    rxevent_Init(20, NULL);
    struct clock when = rxtest_Now();
    // 100 seconds ahead, so the event cannot come due during the real 700 ms sleep. Only moving
    // the clock makes it run.
    when.sec += 100;
    rxevent_Post(&when, countEvent, NULL, NULL);
    std::thread daemon = rxtest_Thread(yex_rxevent_daemon);
    rxtest_Sleep(700);
    EXPECT_EQ(0, eventRuns);
    rxtest_AdvanceTo(when);
    EXPECT_TRUE(rxtest_WaitFor([] { return eventRuns != 0; }, 3000));
    EXPECT_EQ(1, eventRuns);
    yex_termState = YEX_TERM_RXEVENT;
    {
        RxOutside out;
        daemon.join();
    }
    EXPECT_EQ(YEX_TERM_RXLISTENER, yex_termState);
    shutdown_rxevent();
}

TEST_F(RxKnetTest, AnEventPostedAheadOfTheThreadsSleepRunsWhenDue)
{
    ktest::HeldClock held;
    shutdown_rxevent();
    rxevent_Init(20, NULL);
    // The counter is shared with the test above, which leaves it at 1.
    eventRuns = 0;
    struct task_struct *t = nullptr;
    std::thread daemon = rxtest_Thread(yex_rxevent_daemon, true, &t);
    {
        // nothing to run: the thread sleeps its whole period
        RxOutside out;
        // The event must be posted after the thread has gone to sleep, since the case tested is a
        // new event due earlier than the wake-up already set.
        ASSERT_TRUE(lx_wait_sleeping(t, 60000));
    }
    struct clock when = rxtest_Now();
    clock_Addmsec(&when, 20);
    rxevent_Post(&when, countEvent, NULL, NULL);
    // The event is due at 20 ms, so a step of 30 puts it 10 ms past due, well short of the 600 ms
    // step used below to end the thread's sleep.
    rxtest_AdvanceMs(30);
    EXPECT_TRUE(rxtest_WaitFor([] { return eventRuns != 0; }, 3000));
    // Set before the clock moves on, so that the thread finds the stop when the step wakes it.
    yex_termState = YEX_TERM_RXEVENT;
    rxtest_AdvanceMs(600);
    {
        RxOutside out;
        daemon.join();
    }
    EXPECT_EQ(1, eventRuns);
    EXPECT_EQ(YEX_TERM_RXLISTENER, yex_termState);
    shutdown_rxevent();
}

/* The far endpoint of the two-instance test is rx_testpeer in its echo
 * mode: its own process and kernel instance, which answers every data
 * packet with the same packet turned round (the client-initiated flag
 * cleared, the sequence raised by 1000). */
TEST_F(RxKnetTest, TwoEndpointsExchangeDatagrams)
{
    RxTestPeer far = rxtest_StartPeer({"echo"});
    ASSERT_GT(far.pid, 0);
    EXPECT_NE(rxtest_SocketHost(rx_socket), far.host); /* two instances */

    seen.clear();
    rxk_PacketArrivalProc = recordArrival;
    std::thread listener = rxtest_Thread(rxk_Listener);

    /* a client connection to the far endpoint sends two data packets, one
     * of them over several buffers */
    RxPeer peer;
    RxConnection conn;
    RxCall call;
    memset(&peer, 0, sizeof peer);
    memset(&conn, 0, sizeof conn);
    memset(&call, 0, sizeof call);
    peer.host = far.host;
    peer.port = far.port;
    conn.peer = &peer;
    conn.epoch = 0x80000099;
    conn.cid = 0x200;
    conn.serviceId = 1;
    conn.callNumber[0] = 1;
    call.conn = &conn;
    call.callNumber = &conn.callNumber[0];
    // The first packet gets sequence 1 and the second 2, which is why the echoes are expected with
    // 1001 and 1002.
    call.tnext = 1;
    // Large enough for the second packet to travel as one datagram: 4248 data bytes and 28 of
    // header make 4276.
    call.MTU = 5000;
    queue_Init(&call.tq);
    queue_Init(&call.rq);
    queue_Init(&call.iovq);
#ifdef YEX_MP
    MUTEX_INIT(&conn.conn_data_lock, "conn data");
    MUTEX_INIT(&peer.peer_lock, "peer");
    MUTEX_INIT(&call.lock, "call");
#endif
    for (int i = 0; i < 2; i++) {
        // The length is rounded up to whole buffers: a request for 10 yields 1416 and one for 4000
        // yields 3 * 1416 = 4248. The fill below goes by p->length, not by the request.
        RxPacket *p = rxi_AllocSendPacket(&call, i == 0 ? 10 : 4000);
        ASSERT_NE(nullptr, p);
        std::vector<char> data(p->length);
        for (size_t k = 0; k < data.size(); k++)
            data[k] = (char)(k + i);
        rx_SlowWritePacket(p, 0, (int)data.size(), data.data());
        rxi_PrepareSendPacket(&call, p, i == 1);
        rxi_SendPacket(&conn, p, 0);
        rxi_FreePacket(p);
    }
    ASSERT_TRUE(waitSeen(2));
    for (int i = 0; i < 2; i++) {
        const Bytes &d = seen[i];
        ASSERT_GE(d.size(), (size_t)RX_HEADER_SIZE);
        EXPECT_EQ(0, d[21] & RXF_CLIENT_INITIATED);
        EXPECT_EQ(1001u + i, ((uint32_t)d[12] << 24 | (uint32_t)d[13] << 16 | (uint32_t)d[14] << 8 | d[15]));
        EXPECT_EQ(i == 0 ? 1416u : 4248u, d.size() - RX_HEADER_SIZE);
        EXPECT_EQ((unsigned char)(5 + i), d[RX_HEADER_SIZE + 5]);
    }
    EXPECT_EQ(2u, conn.serial);
    // Only data is counted: 1416 + 4248 = 5664, without the two 28-byte headers.
    EXPECT_EQ(1416u + 4248u, peer.bytesSent[1]);

    rxtest_StopPeer(&far);
    yex_termState = YEX_TERM_RXLISTENER;
    osi_StopListener();
    {
        RxOutside out;
        listener.join();
    }
    EXPECT_EQ(YEX_TERM_DONE, yex_termState);
}

} // namespace
