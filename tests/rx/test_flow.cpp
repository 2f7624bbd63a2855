/* Flow control, retransmission and the call streams, with the test
 * playing the server itself over a plain socket: the acknowledgements the
 * layer sends, the ones it is sent, timeouts and windows. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <linux24/harness.h>

#include "rx/rx.h"
#include "rx/rx_kcommon.h"
#include "rx/rx_kernel.h"
#include "rx/xdr.h"
#include "tests/rx/rxtest.h"
#include "tests/rx/rxtest_raw.h"
#include "tests/rx/rxtest_rx.h"

namespace {

// Drives one client connection against a far end that is only a socket held by the test. Datagrams
// are built from the live call's own epoch, connection id, channel and call number, then sent to
// the port of rx_socket; whatever the layer sends back is searched for in rxraw_Sent. Reads and
// writes that block run on a helper thread while the test body answers for the server, polls the
// call's state with until, and joins the helper inside an RxOutside scope. Several tests overwrite
// windows or estimates in the call or peer first, so that the expected figures follow from known
// starting values.
class RxFlowTest : public ::testing::Test {
  protected:
    // The record of sent datagrams is emptied before Rx starts, since tests search it from index 0
    // and one counts every abort in it.
    void SetUp() override
    {
        rxtest_Enter();
        rxtest_ClearSent();
        ASSERT_EQ(0, rxtest_StartRx(0, 0));
        conn = rx_NewConnection(rxtest_FarHost(), rxtest_FarPort(), 7, rxtest_NullSecurity(), 0);
        // A dead time of 1000 s outlasts the clock jumps made here; the backoff test alone may
        // move time by 120 s while the far end stays silent.
        rx_SetConnDeadTime(conn, 1000);
    }
    void TearDown() override
    {
        rxtest_StopRx();
        rxtest_Leave();
    }

    /* a packet of the far end (the server) on the call */
    RxBytes reply(RxCall *call, uint32_t seq, uint8_t type, uint8_t flags, const RxBytes &data)
    {
        // The flags come from the caller and leave out RXF_CLIENT_INITIATED, so the packet passes
        // as the server's. The call number is read when the packet is built, so a reply must be
        // made while the call it is meant for is still current.
        RxRawHeader h;
        h.epoch = conn->epoch;
        h.cid = conn->cid | call->channel;
        h.callNumber = *call->callNumber;
        h.seq = seq;
        // Every packet built gets a new serial, the first being 1001. Sending the same bytes twice
        // repeats the serial too, as a datagram duplicated by the network would; calling reply
        // again for the same seq looks like a retransmission.
        h.serial = ++serial;
        h.type = type;
        h.flags = flags;
        h.serviceId = 7;
        return rxraw_Encode(h, data);
    }
    void send(const RxBytes &d) { rxtest_SendRaw(rxtest_SocketPort(rx_socket), d); }
    /* an acknowledgement from the far end with the full trailer */
    void ack(RxCall *call, uint32_t first, const std::vector<uint8_t> &acks,
             std::vector<uint32_t> trailer = {1444, 1444, 32, 1})
    {
        // Packets below first count as received; acks[i] then speaks for packet first + i, 1 for
        // received and 0 for missing. With first = 1 and {0, 1}, packet 1 is missing and 2 has
        // arrived. The third trailer word is the window offered, the fourth the packets taken per
        // datagram.
        send(reply(call, 0, RXPT_ACK, 0, rxraw_AckData(first, 0, 0, RXACK_REQUESTED, acks, trailer)));
    }
    /* waits until the call's state satisfies cond (looked at in the kernel) */
    bool until(const std::function<bool()> &cond, int ms = 3000) { return rxtest_WaitFor(cond, ms); }
    /* waits until the listener is asleep: after the datagram whose answer
     * the test saw, in its read of the next one */
    bool listenerWaits()
    {
        RxOutside out;
        return lx_wait_sleeping(rxtest_ListenerTask(), 60000) != 0;
    }

    RxConnection *conn = nullptr;
    uint32_t serial = 1000;
};

/* a change to a call's state, as the layer makes them: under its lock */
#define LOCKED(call, stmt)            \
    do {                              \
        MUTEX_ENTER(&(call)->lock);   \
        stmt;                         \
        MUTEX_EXIT(&(call)->lock);    \
    } while (0)

RxBytes bytes(size_t n, unsigned char c)
{
    return RxBytes(n, c);
}

// Packet 3 is left out, so packet 4 exposes a gap. The answer is looked for by type and reason,
// not by position, because other datagrams may have gone out before it.
TEST_F(RxFlowTest, AcknowledgementBytesAndImmediateAnswers)
{
    RxCall *call = rx_NewCall(conn);
    send(reply(call, 1, RXPT_DATA, 0, bytes(100, 1)));
    send(reply(call, 2, RXPT_DATA, 0, bytes(100, 2)));
    send(reply(call, 4, RXPT_DATA, 0, bytes(100, 4)));
    /* a gap: acknowledged at once, packets 1, 2 and 4 received */
    int i = rxraw_WaitFor([](const RxRaw &r) {
        return r.h.type == RXPT_ACK && r.data.size() > 16 && r.data[16] == RXACK_REQUESTED;
    }, 3000);
    ASSERT_GE(i, 0);
    RxRaw a = rxraw_Sent()[(size_t)i];
    // 18 bytes up to the acknowledgement bytes, 4 of those, 3 bytes after them, and four trailer
    // words of 4 bytes: 18 + 4 + 3 + 16 = 41. The trailer therefore starts at 25, and its words
    // lie at 25, 29, 33 and 37.
    ASSERT_EQ(41u, a.data.size());
    EXPECT_EQ(1u, rxraw_Get32(a.data, 4));         /* first packet */
    EXPECT_EQ(4u, rxraw_Get32(a.data, 8));         /* previous packet */
    // The count of acknowledgement bytes; they cover packets 1 to 4, so the third one, for packet
    // 3, is 0.
    EXPECT_EQ(4, a.data[17]);
    EXPECT_EQ((RxBytes{1, 1, 0, 1}), RxBytes(a.data.begin() + 18, a.data.begin() + 22));
    EXPECT_EQ((uint32_t)rxi_AdjustMaxMTU(conn->peer->ifMTU, rx_maxReceiveSize),
              rxraw_Get32(a.data, 25));
    EXPECT_EQ(conn->peer->ifMTU, rxraw_Get32(a.data, 29));
    EXPECT_EQ(16u, rxraw_Get32(a.data, 33));       /* the window before anything was read */
    EXPECT_EQ((uint32_t)rxi_nDgramPackets, rxraw_Get32(a.data, 37));
    EXPECT_EQ(RXF_JUMBO | RXF_CLIENT_INITIATED, a.h.flags);
    // An acknowledgement carries the seq of the packet that caused it; the searches below use this
    // to tie an answer to its packet.
    EXPECT_EQ(4u, a.h.seq);

    /* a duplicate, and a packet beyond the window, are answered at once */
    size_t before = rxraw_Sent().size();
    send(reply(call, 2, RXPT_DATA, 0, bytes(100, 2)));
    EXPECT_GE(rxraw_WaitFor([](const RxRaw &r) {
        return r.h.type == RXPT_ACK && r.data[16] == RXACK_DUPLICATE && r.h.seq == 2;
    }, 3000, before), 0);
    // Nothing has been read, so the window of 16 still covers packets 1 to 16, and 17 is the first
    // one outside it.
    send(reply(call, 1 + 16, RXPT_DATA, 0, bytes(100, 3)));
    EXPECT_GE(rxraw_WaitFor([](const RxRaw &r) {
        return r.h.type == RXPT_ACK && r.data[16] == RXACK_EXCEEDS_WINDOW && r.h.seq == 17;
    }, 3000, before), 0);
    EXPECT_GE(rx_stats.dupPacketsRead, 1);
    EXPECT_EQ(-1, rx_EndCall(call, -1));
}

/* A jumbogram that comes twice: the second copy's packets are answered as
 * duplicates and go back to the pool, the one split off it too. */
TEST_F(RxFlowTest, ADuplicatedJumbogramGivesAllItsPacketsBack)
{
    RxCall *call = rx_NewCall(conn);
    LOCKED(call, rxi_FlushWrite(call)); /* the request, which the reply acknowledges */
    RxBytes data(RX_JUMBOBUFFERSIZE + RX_JUMBOHEADERSIZE + 100);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (unsigned char)(i * 7);
    /* the header of the second packet: its flags, a zero, its spare word */
    data[RX_JUMBOBUFFERSIZE] = RXF_LAST_PACKET;
    // Only the outer header marks the datagram as a jumbogram. The inner flags make the second
    // packet the last of the reply, which is what later lets the read end.
    data[RX_JUMBOBUFFERSIZE + 1] = data[RX_JUMBOBUFFERSIZE + 2] = data[RX_JUMBOBUFFERSIZE + 3] = 0;
    RxBytes jumbogram = reply(call, 1, RXPT_DATA, RXF_JUMBO, data);
    send(jumbogram);
    // One datagram must become two queued packets, and the request must have left the transmit
    // queue; otherwise its packet could return to the pool later and blur the count taken next.
    ASSERT_TRUE(until([&] { return queue_Count(&call->rq) == 2 && queue_IsEmpty(&call->tq); }));
    /* counted once the listener holds the packet for the next datagram:
     * it takes it after it has queued the last one */
    ASSERT_TRUE(listenerWaits());
    int freeBefore = rx_nFreePackets;
    send(jumbogram);
    // Waiting for the answer to seq 2 shows that the copy was split again and its second part
    // handled, not just the packet that carried the datagram.
    ASSERT_GE(rxraw_WaitFor([](const RxRaw &r) {
        return r.h.type == RXPT_ACK && r.data.size() > 16 && r.data[16] == RXACK_DUPLICATE &&
               r.h.seq == 2;
    }, 3000), 0);
    ASSERT_TRUE(listenerWaits());
    /* (the pool may only have grown meanwhile) */
    EXPECT_TRUE(until([&] { return rx_nFreePackets >= freeBefore; }));
    EXPECT_EQ(2, queue_Count(&call->rq));

    // One byte more than the reply holds: a result short of the buffer size shows that the read
    // stopped at the end of the data and not because the buffer was full.
    std::vector<char> got(RX_JUMBOBUFFERSIZE + 100 + 1);
    EXPECT_EQ(RX_JUMBOBUFFERSIZE + 100, rx_Read(call, got.data(), (int)got.size()));
    EXPECT_EQ(0, memcmp(got.data(), data.data(), RX_JUMBOBUFFERSIZE));
    // The inner header lies between the two parts in the datagram but must not reach the reader,
    // so the comparison steps over it.
    EXPECT_EQ(0, memcmp(got.data() + RX_JUMBOBUFFERSIZE,
                        data.data() + RX_JUMBOBUFFERSIZE + RX_JUMBOHEADERSIZE, 100));
    EXPECT_EQ(0, rx_EndCall(call, 0));
}

TEST_F(RxFlowTest, RoundTripEstimates)
{
    RxPeer *peer = conn->peer;
    // A send time set back by 100 ms stands for a packet answered just now, so no real delay is
    // needed.
    struct clock sent = rxtest_Now();
    struct clock d = {0, 100000};
    clock_Sub(&sent, &d);
    peer->rtt = peer->rtt_dev = 0;
    rxi_ComputeRoundTripTime(NULL, &sent, peer);
    // rtt is kept in eighths of a millisecond: 808 / 8 = 101 ms. The timeout expected is that plus
    // rtt_dev plus 350: 101 + 202 + 350 = 653 ms.
    EXPECT_EQ(808, peer->rtt);
    EXPECT_EQ(202, peer->rtt_dev);
    EXPECT_EQ(0u, peer->timeout.sec);
    EXPECT_EQ(653000u, peer->timeout.usec);
    /* a second sample of 200 ms */
    sent = rxtest_Now();
    d.usec = 200000;
    clock_Sub(&sent, &d);
    rxi_ComputeRoundTripTime(NULL, &sent, peer);
    // The new sample is 1600 eighths, 792 above the estimate, and the estimate moves by an eighth
    // of that: 808 + 99 = 907. The timeout follows as 113 + 251 + 350 = 714 ms.
    EXPECT_EQ(907, peer->rtt);
    EXPECT_EQ(251, peer->rtt_dev);
    EXPECT_EQ(714000u, peer->timeout.usec);
    /* a send time in the future gives none */
    int samples = rx_stats.nRttSamples;
    sent = rxtest_Now();
    sent.sec += 5;
    rxi_ComputeRoundTripTime(NULL, &sent, peer);
    EXPECT_EQ(907, peer->rtt);
    // The sample counter must stand still as well, which shows that the sample was dropped and not
    // merely averaged in without effect.
    EXPECT_EQ(samples, rx_stats.nRttSamples);
}

TEST_F(RxFlowTest, RetransmissionBacksOffAndATimeoutHalvesTheWindow)
{
    RxCall *call = rx_NewCall(conn);
    char b[10] = {0};
    ASSERT_EQ(10, rx_Write(call, b, 10));
    // A known congestion window makes the halving checkable: 10 becomes a threshold of 5.
    LOCKED(call, call->cwind = 10; call->twind = 32);
    std::thread reader = rxtest_Thread([&] {
        char c;
        rx_Read(call, &c, 1);   /* flushes the request and waits */
    });
    ASSERT_TRUE(until([&] { return queue_IsNotEmpty(&call->tq) && ((RxPacket *)queue_First(&call->tq))->header.serial != 0; }));
    // The pointer stays good through the loop because the far end acknowledges nothing, so the
    // packet remains at the head of the transmit queue.
    RxPacket *p = (RxPacket *)queue_First(&call->tq);
    std::vector<int> backoffs;
    uint32_t lastSerial = p->header.serial;
    for (int s = 0; s < 120 && backoffs.size() < 7; s++) {
        rxtest_AdvanceMs(1000);
        rxtest_Sleep(10);
        // Each transmission gives the packet a new serial, so a changed serial is the sign of a
        // resend, and the backoff is noted once for each.
        if (p->header.serial != lastSerial) {
            lastSerial = p->header.serial;
            backoffs.push_back(p->backoff);
            if (backoffs.size() == 1) {
                /* the first timeout: slow start from one packet */
                EXPECT_EQ(5, call->ssthresh);
                EXPECT_EQ(1, call->cwind);
                EXPECT_EQ(RX_HEADER_SIZE + RX_FIRSTBUFFERSIZE, call->MTU);
            }
        }
    }
    // The backoff goes from b to 2b + 1 up to 31 (0, 1, 3, 7, 15, 31) and after that grows by one
    // each time.
    EXPECT_EQ((std::vector<int>{1, 3, 7, 15, 31, 32, 33}), backoffs);
    EXPECT_GE(rx_stats.dataPacketsReSent, 7);
    /* the far end ends it */
    RxBytes code;
    rxraw_Put32(&code, 9);
    send(reply(call, 0, RXPT_ABORT, 0, code));
    {
        RxOutside out;
        reader.join();
    }
    // The caller ends the call with 0 but gets the 9 that the far end's abort left in it.
    EXPECT_EQ(9, rx_EndCall(call, 0));
}

TEST_F(RxFlowTest, ThreeGapReportsEnterFastRecovery)
{
    RxCall *call = rx_NewCall(conn);
    // Twenty packets fit the transmit window of 32, so the write returns without blocking, while
    // the congestion window lets only 16 of them out.
    LOCKED(call, call->cwind = 16; call->twind = 32);
    std::vector<char> data(20 * 1416, 'x');
    ASSERT_EQ((int)data.size(), rx_Write(call, data.data(), (int)data.size()));
    ASSERT_TRUE(until([&] { return rxraw_Sent().size() >= 16; }));
    // Each report repeats that packet 1 is missing and adds one more received after it. Two of
    // them must not start recovery; the third does.
    ack(call, 1, {0, 1});
    ack(call, 1, {0, 1, 1});
    ASSERT_TRUE(until([&] { return call->nNacks == 2; }));
    EXPECT_EQ(0u, call->flags & RX_CALL_FAST_RECOVER);
    // Set again so the figures below do not depend on what the first two reports did to the
    // window: 16 / 2 = 8 for the threshold, and 8 + 3 = 11 for the window.
    LOCKED(call, call->cwind = 16);
    size_t before = rxraw_Sent().size();
    ack(call, 1, {0, 1, 1, 1});
    ASSERT_TRUE(until([&] { return (call->flags & RX_CALL_FAST_RECOVER) != 0; }));
    EXPECT_EQ(8, call->ssthresh);
    EXPECT_EQ(11, call->cwind);
    /* the packet passed over goes again at once */
    EXPECT_GE(rxraw_WaitFor([](const RxRaw &r) {
        // Packet 1 was already sent once, so the search starts at the count taken before the third
        // report.
        return r.h.type == RXPT_DATA && r.h.seq == 1;
    }, 3000, before), 0);
    EXPECT_EQ(-1, rx_EndCall(call, -1));
}

TEST_F(RxFlowTest, PathNegotiationByTrailerLength)
{
    RxPeer *peer = conn->peer;
    const struct {
        std::vector<uint32_t> trailer;
        // A value of -1 means that the case does not check this field.
        int maxDgram, callMTU, maxMTU;
    } cases[] = {
        /* a current peer taking 4 packets per datagram: jumbograms */
        {{8588, 8588, 32, 4}, 4, RX_HEADER_SIZE + RX_JUMBOBUFFERSIZE, -1},
        /* no packets-per-datagram word: one packet each */
        {{8588, 8588, 32}, 1, -1, -1},
        /* an old peer without the trailer */
        {{}, 1, 1444, 1444},
    };
    for (auto &c : cases) {
        RxCall *call = rx_NewCall(conn);
        MUTEX_ENTER(&peer->peer_lock);
        // 2 is a marker that no case expects as its result, so any other value shows that the
        // acknowledgement has been processed. It is set anew for each case because all of them
        // share one peer.
        peer->maxDgramPackets = 2;
        peer->ifDgramPackets = 4;
        MUTEX_EXIT(&peer->peer_lock);
        ack(call, 1, {}, c.trailer);
        ASSERT_TRUE(until([&] { return peer->maxDgramPackets != 2; })) << c.trailer.size();
        EXPECT_EQ(c.maxDgram, peer->maxDgramPackets) << c.trailer.size();
        if (c.callMTU > 0) {
            EXPECT_EQ(c.callMTU, call->MTU) << c.trailer.size();
        }
        if (c.maxMTU > 0) {
            EXPECT_EQ(c.maxMTU, peer->maxMTU) << c.trailer.size();
        }
        EXPECT_EQ(-1, rx_EndCall(call, -1));
    }
}

TEST_F(RxFlowTest, AZeroMtuOrWindowDoesNotStopTheWriter)
{
    RxCall *call = rx_NewCall(conn);
    ack(call, 1, {}, {0, 0, 0, 0});
    // The window starts at rx_initSendWindow, so a change from it tells that the trailer has been
    // taken in. An offered window of 0 must end up as 1, or the writer could never send.
    ASSERT_TRUE(until([&] { return call->twind != (uint16_t)rx_initSendWindow; }));
    EXPECT_EQ(1, call->twind);
    EXPECT_GT(call->MTU, RX_HEADER_SIZE + 500);
    EXPECT_EQ(0, call->error);
    /* the writer still makes packets with data, one window at a time */
    std::vector<char> data(3000, 'y');
    std::atomic<int> wrote{0};
    std::thread writer = rxtest_Thread([&] {
        wrote = rx_Write(call, data.data(), (int)data.size());
    });
    EXPECT_GE(rxraw_WaitFor([](const RxRaw &r) {
        return r.h.type == RXPT_DATA && r.h.seq == 1 && r.data.size() > 100;
    }, 3000), 0);
    /* the far end acknowledges what arrives, with the same trailer */
    EXPECT_TRUE(until([&] {
        uint32_t high = 0;
        for (const auto &r : rxraw_Sent())
            if (r.h.type == RXPT_DATA && r.h.seq > high)
                high = r.h.seq;
        // Acknowledges everything up to the highest data packet seen, on every poll, because with
        // a window of one the writer needs a new acknowledgement before each further packet.
        ack(call, high + 1, {}, {0, 0, 0, 0});
        rxtest_Sleep(5);
        return wrote != 0;
    }, 5000));
    {
        RxOutside out;
        writer.join();
    }
    EXPECT_EQ(3000, wrote.load());
    EXPECT_EQ(-1, rx_EndCall(call, -1));
}

TEST_F(RxFlowTest, AnOutOfRangeMtuOrWindowIsHeldToWhatThePathTakes)
{
    RxCall *call = rx_NewCall(conn);
    RxPeer *peer = conn->peer;
    // All bits set is the largest value each word can hold. The checks are upper bounds taken from
    // the interface and this side's own limits, not exact figures.
    ack(call, 1, {}, {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu});
    ASSERT_TRUE(until([&] { return call->twind != (uint16_t)rx_initSendWindow; }));
    EXPECT_LE(peer->natMTU, peer->ifMTU);
    EXPECT_LE(peer->maxMTU, (uint16_t)rx_MyMaxSendSize);
    EXPECT_LE(call->MTU, peer->maxMTU > RX_HEADER_SIZE + RX_JUMBOBUFFERSIZE
                             ? peer->maxMTU : RX_HEADER_SIZE + RX_JUMBOBUFFERSIZE);
    EXPECT_LE(peer->maxDgramPackets, (uint16_t)rxi_nDgramPackets);
    EXPECT_LE(peer->maxDgramPackets, peer->ifDgramPackets);
    EXPECT_EQ(0, call->error);
    /* what goes out still fits the interface */
    std::vector<char> data(20000, 'z');
    std::atomic<int> wrote{0};
    std::thread writer = rxtest_Thread([&] {
        wrote = rx_Write(call, data.data(), (int)data.size());
    });
    EXPECT_GE(rxraw_WaitFor([](const RxRaw &r) { return r.h.type == RXPT_DATA; }, 3000), 0);
    {
        RxOutside out;
        writer.join();
    }
    // 20000 bytes need about 15 packets, more than the initial window of 8, and no further
    // acknowledgement comes; the write can only finish because the window was raised.
    EXPECT_EQ(20000, wrote.load());
    for (const auto &r : rxraw_Sent())
        EXPECT_LE(r.data.size() + RX_HEADER_SIZE, (size_t)peer->ifMTU);
    EXPECT_EQ(-1, rx_EndCall(call, -1));
}

TEST_F(RxFlowTest, ANinthPacketWaitsForTheWindow)
{
    RxCall *call = rx_NewCall(conn);
    EXPECT_EQ(8, call->twind);
    // Eight full buffers and one byte more, so a ninth packet is needed just for that byte.
    std::vector<char> data(8 * 1416 + 1, 'z');
    std::atomic<int> wrote{0};
    std::thread writer = rxtest_Thread([&] {
        wrote = rx_Write(call, data.data(), (int)data.size());
    });
    EXPECT_TRUE(until([&] { return (call->flags & RX_CALL_WAIT_WINDOW_ALLOC) != 0; }));
    EXPECT_EQ(0, wrote.load());
    EXPECT_EQ(9u, call->tnext);
    // Acknowledges packets 1 to 4. With a window of 8 counted from packet 5, number 9 now fits and
    // the writer wakes.
    ack(call, 5, {}, {1444, 1444, 8, 1});
    EXPECT_TRUE(until([&] { return wrote != 0; }));
    {
        RxOutside out;
        writer.join();
    }
    EXPECT_EQ((int)data.size(), wrote.load());
    EXPECT_EQ(-1, rx_EndCall(call, -1));
}

TEST_F(RxFlowTest, TheFirstReadSendsTheLastRequestPacket)
{
    RxCall *call = rx_NewCall(conn);
    char req[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(10, rx_Write(call, req, 10));
    char got[8] = {0};
    // -2 marks a read that has not returned yet; 0 would not do, as it is a valid result at the
    // end of the data.
    std::atomic<int> n{-2};
    std::thread reader = rxtest_Thread([&] { n = rx_Read(call, got, 8); });
    int i = rxraw_WaitFor([](const RxRaw &r) { return r.h.type == RXPT_DATA; }, 3000);
    ASSERT_GE(i, 0);
    RxRaw d = rxraw_Sent()[(size_t)i];
    EXPECT_EQ(RXF_CLIENT_INITIATED | RXF_LAST_PACKET, d.h.flags & (RXF_CLIENT_INITIATED | RXF_LAST_PACKET));
    EXPECT_EQ(RxBytes(req, req + 10), d.data);
    /* a reply of 4 bytes: read whole, then end of data */
    send(reply(call, 1, RXPT_DATA, RXF_LAST_PACKET, RxBytes{9, 8, 7, 6}));
    EXPECT_TRUE(until([&] { return n != -2; }));
    {
        RxOutside out;
        reader.join();
    }
    EXPECT_EQ(4, n.load());
    EXPECT_EQ(RxBytes({9, 8, 7, 6}), RxBytes(got, got + 4));
    EXPECT_EQ(0, rx_Read(call, got, 1));
    EXPECT_EQ(0, rx_EndCall(call, 0));
}

TEST_F(RxFlowTest, EndCallWithACodeSendsOneAbort)
{
    RxCall *call = rx_NewCall(conn);
    EXPECT_EQ(5, rx_EndCall(call, 5));
    // Leaves time for a second abort to show up; without the pause the count of one would prove
    // little.
    rxtest_Sleep(300);
    int aborts = 0;
    for (const auto &r : rxraw_Sent()) {
        if (r.h.type == RXPT_ABORT) {
            aborts++;
            EXPECT_EQ(5u, rxraw_Get32(r.data, 0));
        }
    }
    EXPECT_EQ(1, aborts);
}

TEST_F(RxFlowTest, ZeroCopyWriteAndRead)
{
    RxCall *call = rx_NewCall(conn);
    // 3000 bytes take three packets, and a window of 8 lets them all go without an acknowledgement
    // from the far end.
    LOCKED(call, call->cwind = 8);
    struct rx_iovec iov[16];
    int nio = 0;
    int got = rx_WritevAlloc(call, iov, &nio, 16, 3000);
    ASSERT_EQ(3000, got);
    // One buffer holds 1416 bytes at most, so 3000 cannot fit in a single slot.
    ASSERT_GE(nio, 2);
    for (int i = 0, k = 0; i < nio; i++)
        for (uint32_t j = 0; j < iov[i].iov_len; j++)
            iov[i].iov_base[j] = (char)(k++ % 251);
    EXPECT_EQ(3000, rx_WritevProc(call, iov, nio, 3000));
    char c;
    std::atomic<int> n{-2};
    std::thread reader = rxtest_Thread([&] {
        struct rx_iovec rv[8];
        int rn = 0;
        // n is set before the bytes are compared and may still turn to -3, so the value that
        // counts is the one checked after the join.
        n = rx_ReadvProc(call, rv, &rn, 8, 5000);
        /* the slots point into the packets received */
        for (int i = 0, k = 0; i < rn; i++)
            for (uint32_t j = 0; j < rv[i].iov_len; j++, k++)
                if (rv[i].iov_base[j] != (char)(k % 7))
                    n = -3;
    });
    /* what went out is the data written into the packets' buffers */
    RxBytes sent;
    // The list is rebuilt on every poll, or the packets already seen would be added again.
    ASSERT_TRUE(until([&] {
        sent.clear();
        for (const auto &r : rxraw_Sent())
            if (r.h.type == RXPT_DATA)
                sent.insert(sent.end(), r.data.begin(), r.data.end());
        return sent.size() >= 3000;
    }));
    for (size_t k = 0; k < 3000; k++)
        ASSERT_EQ((unsigned char)(k % 251), sent[k]) << k;
    /* a reply of three packets, read without copying */
    for (uint32_t s = 1; s <= 3; s++) {
        // The pattern runs on across packets, since the reader counts k over all its slots: the
        // second packet starts at 1000 % 7 = 6.
        RxBytes d(1000);
        for (size_t k = 0; k < d.size(); k++)
            d[k] = (unsigned char)(((s - 1) * 1000 + k) % 7);
        send(reply(call, s, RXPT_DATA, s == 3 ? RXF_LAST_PACKET : 0, d));
    }
    EXPECT_TRUE(until([&] { return n != -2; }));
    {
        RxOutside out;
        reader.join();
    }
    EXPECT_EQ(3000, n.load());
    EXPECT_FALSE(queue_IsEmpty(&call->iovq));
    /* the next read gives the lent packets back */
    int freeBefore = rx_nFreePackets;
    EXPECT_EQ(0, rx_Read(call, &c, 1));
    EXPECT_TRUE(queue_IsEmpty(&call->iovq));
    EXPECT_GE(rx_nFreePackets, freeBefore + 3);
    EXPECT_EQ(0, rx_EndCall(call, 0));
}

TEST_F(RxFlowTest, AZeroCopySlotElsewhereFailsTheCall)
{
    RxCall *call = rx_NewCall(conn);
    struct rx_iovec iov[4];
    int nio = 0;
    ASSERT_EQ(100, rx_WritevAlloc(call, iov, &nio, 4, 100));
    // Moved by one byte, the slot no longer matches the buffer lent by rx_WritevAlloc. The write
    // must take nothing and leave the error in the call, where rx_EndCall picks it up.
    iov[0].iov_base += 1;
    EXPECT_EQ(0, rx_WritevProc(call, iov, nio, 100));
    EXPECT_EQ(RXERR_PROTOCOL, call->error);
    EXPECT_EQ(RXERR_PROTOCOL, rx_EndCall(call, 0));
}

TEST_F(RxFlowTest, AnotherHostCannotTakeOverAClientConnection)
{
    RxCall *call = rx_NewCall(conn);
    RxPeer *peer = conn->peer;
    /* the same connection id, epoch and call number from another port */
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the system picks a free one, different from the far end's.
    ASSERT_EQ(0, bind(other, (struct sockaddr *)&a, sizeof a));
    RxBytes code;
    rxraw_Put32(&code, 666);
    RxBytes abort = reply(call, 0, RXPT_ABORT, 0, code);
    RxBytes connAbort = abort;
    // Bytes 8 to 11 of the header hold the call number. With 0 there the abort addresses the whole
    // connection, so both the call's and the connection's error are checked.
    connAbort[8] = connAbort[9] = connAbort[10] = connAbort[11] = 0;     /* call 0 */
    a.sin_addr.s_addr = lx_host_addr();
    a.sin_port = rxtest_SocketPort(rx_socket);
    for (const RxBytes *d : {&abort, &connAbort})
        sendto(other, d->data(), d->size(), 0, (struct sockaddr *)&a, sizeof a);
    rxtest_Sleep(200);
    close(other);
    EXPECT_EQ(0, call->error);
    EXPECT_EQ(0, conn->error);
    EXPECT_EQ(peer, conn->peer);
    EXPECT_EQ(rxtest_FarPort(), conn->peer->port);
    /* the real server's abort still counts */
    send(abort);
    // The very same bytes now take effect, which shows that the earlier copies were ignored for
    // where they came from and not for their contents.
    EXPECT_TRUE(until([&] { return call->error != 0; }));
    EXPECT_EQ(666, rx_EndCall(call, 0));
}

TEST_F(RxFlowTest, DeadTimeFromTheRoundTrip)
{
    const struct {
        int set, dead, ping;
    } cases[] = {{0, 6, 1}, {12, 12, 2}, {50, 50, 8}, {3000, 3000, 255}};
    for (auto &c : cases) {
        rx_SetConnDeadTime(conn, c.set);
        EXPECT_EQ(c.dead, conn->secondsUntilDead) << c.set;
        EXPECT_EQ(c.ping, conn->secondsUntilPing) << c.set;
    }
    /* (12 x 1024 + 800 / 8 + 80 x 2 + 1023) / 1024 = 13 seconds */
    rx_SetConnDeadTime(conn, 12);
    RxCall *call = rx_NewCall(conn);
    conn->peer->rtt = 800;
    conn->peer->rtt_dev = 80;
    uint32_t now = rxtest_Now().sec;
    int alive, dead;
    // The receive time is set and checked under one hold of the lock, so no arriving packet can
    // change it in between. 13 s of silence equals the limit and still passes; 15 s is past it.
    LOCKED(call, call->lastReceiveTime = now - 13; alive = rxi_CheckCall(call));
    LOCKED(call, call->lastReceiveTime = now - 15; dead = rxi_CheckCall(call));
    EXPECT_EQ(0, alive);
    EXPECT_EQ(-1, dead);
    EXPECT_EQ(RXERR_CALL_DEAD, call->error);
    EXPECT_EQ(RXERR_CALL_DEAD, rx_EndCall(call, 0));
}

} // namespace
