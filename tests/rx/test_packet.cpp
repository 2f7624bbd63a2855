/* Packets: the wire header against hand-made bytes, the pool's reserves
 * and counts, continuation buffers, jumbograms built and split, and the
 * MTU arithmetic. */
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "rx/rx.h"
#include "rx/rx_kcommon.h"
#include "rx/LINUX/rx_kheaders.h"
#include "tests/rx/rxtest.h"
#include "tests/rx/rxtest_net.h"

namespace {

typedef RxBytes Bytes;

// Pool, counters and socket are globals shared by the tests, so the exact counts asserted below
// hold only because each test starts from an emptied pool and zeroed statistics.
class RxPacketTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        rxtest_Enter();
        rxi_InitLocks();
        // The old pool goes before the statistics are cleared, so a pool left by an earlier test
        // can't add to the numbers seen here.
        shutdown_rxpacket();
        memset(&rx_stats, 0, sizeof rx_stats);
        rxtest_ClearSent();
        rx_socket = rxi_GetUDPSocket(0);
        ASSERT_NE(nullptr, rx_socket);
    }
    void TearDown() override
    {
        shutdown_rxpacket();
        sock_release(rx_socket);
        rx_socket = NULL;
        rxtest_Leave();
    }
};

/* the header of a datagram written from the wire table, field by field */
Bytes wireHeader(uint32_t epoch, uint32_t cid, uint32_t call, uint32_t seq, uint32_t serial,
                 uint8_t type, uint8_t flags, uint8_t status, uint8_t secIndex, uint16_t cksum,
                 uint16_t service)
{
    Bytes b;
    // Most significant byte first: 0x01020304 becomes 01 02 03 04. The five words fill bytes 0 to
    // 19, which puts the type at 20, the flags at 21 and the service id at 26 and 27, 28 bytes in
    // all.
    for (uint32_t w : {epoch, cid, call, seq, serial})
        for (int s = 24; s >= 0; s -= 8)
            b.push_back((unsigned char)(w >> s));
    b.push_back(type);
    b.push_back(flags);
    b.push_back(status);
    b.push_back(secIndex);
    b.push_back((unsigned char)(cksum >> 8));
    b.push_back((unsigned char)cksum);
    b.push_back((unsigned char)(service >> 8));
    b.push_back((unsigned char)service);
    return b;
}

TEST_F(RxPacketTest, HeaderEncodesAndDecodesInWireOrder)
{
    rxi_MorePackets(4);
    RxPacket *p = rxi_AllocPacket(RX_PACKET_CLASS_SPECIAL);
    ASSERT_NE(nullptr, p);
    p->header.epoch = 0x80a1b2c3;
    p->header.cid = 0x00001236;
    p->header.callNumber = 7;
    p->header.seq = 0x01020304;
    p->header.serial = 0xfffffffe;
    p->header.type = RXPT_DATA;
    p->header.flags = RXF_CLIENT_INITIATED | RXF_LAST_PACKET;
    p->header.userStatus = 0x55;
    p->header.securityIndex = 2;
    p->header.spare = 0xbeef;
    p->header.serviceId = 0x0102;
    // The filler makes any header byte that encoding fails to write show up in the comparison.
    memset(p->wirehead, 0xee, RX_HEADER_SIZE);
    rxi_EncodePacketHeader(p);
    // Type 1 and flags 5 are written as plain numbers, so a changed RXPT_DATA or flag constant
    // fails here instead of changing both sides alike.
    Bytes want = wireHeader(0x80a1b2c3, 0x1236, 7, 0x01020304, 0xfffffffe, 1, 5, 0x55, 2,
                            0xbeef, 0x0102);
    EXPECT_EQ(want, Bytes(p->wirehead, p->wirehead + RX_HEADER_SIZE));

    // These values differ from the ones encoded above, so a checked field that decoding skipped
    // would still hold its old value and fail.
    Bytes in = wireHeader(1, 0x40, 2, 3, 4, RXPT_ACK, RXF_JUMBO | RXF_REQUEST_ACK, 9, 0, 0x1234, 7000);
    memcpy(p->wirehead, in.data(), RX_HEADER_SIZE);
    rxi_DecodePacketHeader(p);
    EXPECT_EQ(1u, p->header.epoch);
    EXPECT_EQ(0x40u, p->header.cid);
    EXPECT_EQ(2u, p->header.callNumber);
    EXPECT_EQ(3u, p->header.seq);
    EXPECT_EQ(4u, p->header.serial);
    EXPECT_EQ(RXPT_ACK, p->header.type);
    EXPECT_EQ(RXF_JUMBO | RXF_REQUEST_ACK, p->header.flags);
    EXPECT_EQ(9, p->header.userStatus);
    EXPECT_EQ(0x1234, p->header.spare);
    EXPECT_EQ(7000, p->header.serviceId);
    rxi_FreePacket(p);
}

TEST(RxMtu, Arithmetic)
{
    // Results from 1444 up are 1444 (28 of header and one 1416-byte buffer) plus whole steps of
    // 1416: 5000 gives 1444 + 2 x 1416 = 4276, and 8588 gives 1444 + 5 x 1416 = 8524.
    EXPECT_EQ(1444, rxi_AdjustIfMTU(1500));
    EXPECT_EQ(4276, rxi_AdjustIfMTU(5000));
    EXPECT_EQ(1444, rxi_AdjustIfMTU(1444));
    // A size below one full packet is kept as it is, not rounded down.
    EXPECT_EQ(576, rxi_AdjustIfMTU(576));
    EXPECT_EQ(8524, rxi_AdjustIfMTU(8588));
    EXPECT_EQ(4, rxi_AdjustDgramPackets(4, 1444));
    EXPECT_EQ(1, rxi_AdjustDgramPackets(4, 1431)); /* 1431 + 8 < 1440 */
    EXPECT_EQ(11, rxi_AdjustDgramPackets(4, 8524));
    // 2856 is exactly two full parts: 28 of header, 1412 of data, a 4-byte jumbo header and 1412
    // more.
    EXPECT_EQ(2, rxi_AdjustDgramPackets(1, 2856));
    // 5692 is 1444 + 3 x 1416; a fourth step would need 7108.
    EXPECT_EQ(5692, rxi_AdjustMaxMTU(1444, 5800)); /* min(4 x 1444, 5800) = 5776, rounded */
    EXPECT_EQ(1444, rxi_AdjustMaxMTU(1444, 1444));
}

TEST_F(RxPacketTest, ReservesDecideEachClass)
{
    // Eleven is one more than the ten packets a send must leave free, so the first send succeeds
    // and the second is refused.
    rxi_MorePackets(11);
    EXPECT_EQ(11, rx_nFreePackets);
    RxPacket *a = rxi_AllocPacket(RX_PACKET_CLASS_SEND);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(10, rx_nFreePackets);
    EXPECT_EQ(nullptr, rxi_AllocPacket(RX_PACKET_CLASS_SEND));
    EXPECT_EQ(1, rx_stats.sendPktAllocFailures);
    // The refused request leaves this flag set; rx_CheckPackets acts on it further down.
    EXPECT_EQ(1, rxi_NeedMorePackets);
    EXPECT_EQ(nullptr, rxi_AllocPacket(RX_PACKET_CLASS_SEND_CBUF));
    EXPECT_EQ(1, rx_stats.sendCbufPktAllocFailures);
    EXPECT_EQ(nullptr, rxi_AllocPacket(7)); /* no such class: nothing counted */
    // Only granted requests are counted here: one so far, against three refusals.
    EXPECT_EQ(1, rx_stats.packetRequests);

    /* the special class takes the very last one */
    std::vector<RxPacket *> held;
    // Receives may go on below the send reserve, from ten free packets down to one, and are
    // refused at the last.
    while (rx_nFreePackets > 1) {
        RxPacket *p = rxi_AllocPacket(RX_PACKET_CLASS_RECEIVE);
        ASSERT_NE(nullptr, p);
        held.push_back(p);
    }
    EXPECT_EQ(nullptr, rxi_AllocPacket(RX_PACKET_CLASS_RECEIVE));
    EXPECT_EQ(1, rx_stats.receivePktAllocFailures);
    EXPECT_EQ(nullptr, rxi_AllocPacket(RX_PACKET_CLASS_RECV_CBUF));
    EXPECT_EQ(1, rx_stats.receiveCbufPktAllocFailures);
    RxPacket *s = rxi_AllocPacket(RX_PACKET_CLASS_SPECIAL);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(0, rx_nFreePackets);
    EXPECT_EQ(nullptr, rxi_AllocPacket(RX_PACKET_CLASS_SPECIAL));
    EXPECT_EQ(1, rx_stats.specialPktAllocFailures);
    /* a fresh packet: two slots of full size, flags clear */
    EXPECT_EQ(2u, s->niovecs);
    // The length covers data room only: the wire header in slot 0 is not part of it.
    EXPECT_EQ(RX_FIRSTBUFFERSIZE, s->length);
    EXPECT_EQ(0, s->flags);

    /* the periodic check grows the pool after a failure, and only then */
    rx_CheckPackets();
    // The pool was at 0, so all eight are new. Growing also clears the flag, which is why the
    // second check adds nothing.
    EXPECT_EQ(8, rx_nFreePackets);
    EXPECT_EQ(0, rxi_NeedMorePackets);
    rx_CheckPackets();
    EXPECT_EQ(8, rx_nFreePackets);

    rxi_FreePacket(a);
    rxi_FreePacket(s);
    for (RxPacket *p : held)
        rxi_FreePacket(p);
    // The first 11 and the 8 added later. The counter and the queue are compared separately
    // because a fault in either alone would go unnoticed by the other.
    EXPECT_EQ(19, rx_nFreePackets);
    EXPECT_EQ(19, queue_Count(&rx_freePacketQueue));
}

TEST_F(RxPacketTest, FreeingAFreePacketStops)
{
    rxi_MorePackets(2);
    RxPacket *p = rxi_AllocPacket(RX_PACKET_CLASS_SPECIAL);
    rxi_FreePacket(p);
    // The death test runs the second free in a child process, so the pool of this process stays
    // intact for TearDown.
    EXPECT_DEATH(rxi_FreePacket(p), "rxi_FreePacketNoLock: packet already free");
}

TEST_F(RxPacketTest, GrowthFailureLeavesThePoolAsItWas)
{
    rxi_MorePackets(3);
    // The next allocation fails, so rxi_MorePackets has no memory to carve packets from; it must
    // leave both the count and the queue alone.
    rxtest_FailAllocs(1);
    rxi_MorePackets(8);
    rxtest_FailAllocs(0);
    EXPECT_EQ(3, rx_nFreePackets);
    EXPECT_EQ(3, queue_Count(&rx_freePacketQueue));
    // The failed growth stays on record, so a later rx_CheckPackets can try again.
    EXPECT_EQ(1, rxi_NeedMorePackets);
}

TEST_F(RxPacketTest, ContinuationBuffersCarryDataAcrossBuffers)
{
    rxi_MorePackets(20);
    RxPacket *p = rxi_AllocPacket(RX_PACKET_CLASS_SPECIAL);
    std::vector<char> in(3000), out(3000, 0);
    // The pattern repeats every 256 bytes and 1416 is not a multiple of 256, so data placed one
    // buffer too early or too late doesn't match.
    for (size_t i = 0; i < in.size(); i++)
        in[i] = (char)(i * 7 + 1);

    // The fresh packet has room for only 1416 bytes, so the write itself has to add two
    // continuation buffers: 1416 + 1416 + 168 = 3000. With the header slot that makes four slots.
    EXPECT_EQ(3000, rx_SlowWritePacket(p, 0, 3000, in.data()));
    ASSERT_EQ(4u, p->niovecs);
    EXPECT_EQ(0, memcmp(p->localdata, in.data(), 1416));
    EXPECT_EQ(0, memcmp(p->wirevec[2].iov_base, in.data() + 1416, 1416));
    EXPECT_EQ(0, memcmp(p->wirevec[3].iov_base, in.data() + 2832, 168));
    // The length grows by whole buffers, to 4248, and not to the 3000 bytes written; a sender has
    // to set the real length itself.
    EXPECT_EQ(3 * 1416, p->length);
    // Continuation buffers come out of the same pool as packets: one packet and two buffers are
    // gone from the 20.
    EXPECT_EQ(17, rx_nFreePackets);

    EXPECT_EQ(3000, rx_SlowReadPacket(p, 0, 3000, out.data()));
    EXPECT_EQ(in, out);
    /* a word across the first buffer's end */
    uint32_t w = rx_SlowGetInt32(p, 1414), want;
    // Bytes 1414 and 1415 end the first buffer and the next two start the second. The word is
    // compared as it lies in memory, with no change of byte order.
    memcpy(&want, in.data() + 1414, 4);
    EXPECT_EQ(want, w);
    rx_SlowPutInt32(p, 1414, 0x11223344);
    EXPECT_EQ(0x11223344u, rx_GetInt32(p, 1414));
    /* beyond the last buffer reads as 0 and writes nothing */
    EXPECT_EQ(0u, rx_SlowGetInt32(p, 3 * 1416));
    // Only 100 of the 4248 bytes lie past this offset, so the read returns a short count, not an
    // error.
    EXPECT_EQ(100, rx_SlowReadPacket(p, 3 * 1416 - 100, 500, out.data()));

    rxi_FreePacket(p);
    EXPECT_EQ(20, rx_nFreePackets);
}

TEST_F(RxPacketTest, TrimRestoreAndRoundUp)
{
    rxi_MorePackets(20);
    RxPacket *p = rxi_AllocPacket(RX_PACKET_CLASS_RECEIVE);
    // The 4000 bytes come on top of the first buffer, so three buffers of 1416 are added: five
    // slots in use and four packets out of the pool. A result of 0 or less means nothing is still
    // lacking.
    EXPECT_LE(rxi_AllocDataBuf(p, 4000, RX_PACKET_CLASS_RECV_CBUF), 0);
    ASSERT_EQ(5u, p->niovecs);
    EXPECT_EQ(16, rx_nFreePackets);

    p->length = 1417;  /* just into the second buffer */
    // 1417 bytes need the first buffer and one more, so two of the three added buffers go back to
    // the pool.
    rxi_TrimDataBufs(p, 1);
    EXPECT_EQ(3u, p->niovecs);
    EXPECT_EQ(18, rx_nFreePackets);

    // Restoring must put back the full size of a slot that was shortened, and set the length to
    // match the slots.
    p->wirevec[2].iov_len = 7;
    rxi_RestoreDataBufs(p);
    EXPECT_EQ(RX_CBUFFERSIZE, p->wirevec[2].iov_len);
    EXPECT_EQ(2 * 1416, p->length);

    /* a lost buffer cuts the slots there and is counted */
    char *lost = p->wirevec[2].iov_base;
    // The pointer is kept in lost because once its slot is cut, freeing p no longer returns that
    // buffer; it is freed by hand below, or the final count would be 19.
    p->wirevec[2].iov_base = NULL;
    rxi_RestoreDataBufs(p);
    EXPECT_EQ(2u, p->niovecs);
    EXPECT_EQ(1, rxi_nBadIovecs);
    rxi_FreePacket(RX_CBUF_TO_PACKET(lost));

    p->wirevec[1].iov_len = 1410;
    // Rounding up works on the last slot, now slot 1. 1410 + 6 fills its 1416 bytes exactly and
    // succeeds; after that even one more byte is refused.
    EXPECT_EQ(1, rxi_RoundUpPacket(p, 6));
    EXPECT_EQ(1416u, p->wirevec[1].iov_len);
    EXPECT_EQ(0, rxi_RoundUpPacket(p, 1));
    rxi_FreePacket(p);
    EXPECT_EQ(20, rx_nFreePackets);

    RxPacket *q = rxi_AllocPacket(RX_PACKET_CLASS_SPECIAL);
    EXPECT_DEATH(rxi_TrimDataBufs(q, 2), "TrimDataBufs 1: first must be 1");
    // Slot 1 has to point at the packet's own localdata; freeing checks this before it lets go of
    // the buffers.
    q->wirevec[1].iov_base = q->wirehead;
    EXPECT_DEATH(rxi_FreePacket(q), "FreeDataBufs 2: vec 1 must be localdata");
}

/* A datagram as the kernel would leave it in a receive packet. */
RxPacket *receivedPacket(const Bytes &dgram)
{
    RxPacket *p = rxi_AllocPacket(RX_PACKET_CLASS_RECEIVE);
    // This asks for room for the whole datagram beyond the first buffer, more than is needed; the
    // trim below returns the rest.
    rxi_AllocDataBuf(p, (int)dgram.size(), RX_PACKET_CLASS_RECV_CBUF);
    size_t off = 0;
    for (uint32_t i = 0; i < p->niovecs && off < dgram.size(); i++) {
        size_t n = std::min<size_t>(p->wirevec[i].iov_len, dgram.size() - off);
        memcpy(p->wirevec[i].iov_base, dgram.data() + off, n);
        off += n;
    }
    // The length leaves out the header, so dgram must hold at least 28 bytes or the unsigned
    // difference wraps. It has to be set before the trim, which goes by it.
    p->length = (uint16_t)(dgram.size() - RX_HEADER_SIZE);
    rxi_DecodePacketHeader(p);
    rxi_TrimDataBufs(p, 1);
    return p;
}

// Builds one header and then the parts, with a 4-byte jumbo header between neighbours. Lengths of
// 1412, 1412 and 100 give 28 + 1412 + 4 + 1412 + 4 + 100 = 2960 bytes. Byte k of part i is i * 50
// + k, so data that ends up in the wrong part is noticed.
Bytes jumbogram(const std::vector<int> &lengths, uint32_t seq, uint32_t serial)
{
    Bytes d = wireHeader(0x80000001, 0x100, 3, seq, serial, RXPT_DATA,
                         RXF_CLIENT_INITIATED | (lengths.size() > 1 ? RXF_JUMBO : 0), 0, 0, 0x0a0b, 1);
    for (size_t i = 0; i < lengths.size(); i++) {
        for (int k = 0; k < lengths[i]; k++)
            d.push_back((unsigned char)(i * 50 + k));
        if (i + 1 < lengths.size()) {
            // The jumbo header after part i describes part i + 1, so it carries the last-packet
            // flag when that part ends the list.
            bool last = i + 2 == lengths.size();
            d.push_back((unsigned char)(RXF_CLIENT_INITIATED | (last ? RXF_LAST_PACKET : RXF_JUMBO)));
            d.push_back(0);
            // These two bytes are the following packet's checksum: 0x1020 for the second packet,
            // 0x1121 for the third.
            d.push_back((unsigned char)(0x10 + i));
            d.push_back((unsigned char)(0x20 + i));
        }
    }
    return d;
}

TEST_F(RxPacketTest, JumbogramSplitsIntoItsPackets)
{
    rxi_MorePackets(30);
    Bytes d = jumbogram({1412, 1412, 100}, 5, 40);
    ASSERT_EQ(2960u, d.size());
    RxPacket *p = receivedPacket(d);
    RxPacket *parts[3] = {p, NULL, NULL};
    // Each split cuts one part off the front and returns the remainder as a new packet. The last
    // argument is 1 for the packet as received and 0 for one that a split returned. A part of 1412
    // and its jumbo header fill a buffer of 1416, so the next part starts at a buffer's beginning.
    parts[1] = rxi_SplitJumboPacket(parts[0], 0, 0, 1);
    ASSERT_NE(nullptr, parts[1]);
    parts[2] = rxi_SplitJumboPacket(parts[1], 0, 0, 0);
    ASSERT_NE(nullptr, parts[2]);
    // The third part has no jumbo flag, so there is nothing more to split.
    EXPECT_EQ(nullptr, rxi_SplitJumboPacket(parts[2], 0, 0, 0));

    const int lens[3] = {1412, 1412, 100};
    for (int i = 0; i < 3; i++) {
        RxPacket *q = parts[i];
        // Only the first part has a full header on the wire; sequence and serial numbers of the
        // others are counted up from it, one per part.
        EXPECT_EQ(5u + i, q->header.seq);
        EXPECT_EQ(40u + i, q->header.serial);
        EXPECT_EQ(3u, q->header.callNumber);
        EXPECT_EQ(lens[i], q->length);
        std::vector<char> out(lens[i]);
        ASSERT_EQ(lens[i], rx_SlowReadPacket(q, 0, lens[i], out.data()));
        for (int k = 0; k < lens[i]; k++)
            ASSERT_EQ((char)(i * 50 + k), out[k]) << "packet " << i << " byte " << k;
    }
    EXPECT_EQ(0x0a0b, parts[0]->header.spare);
    EXPECT_EQ(RXF_CLIENT_INITIATED | RXF_JUMBO, parts[1]->header.flags);
    EXPECT_EQ(0x1020, parts[1]->header.spare);
    EXPECT_EQ(RXF_CLIENT_INITIATED | RXF_LAST_PACKET, parts[2]->header.flags);
    EXPECT_EQ(0x1121, parts[2]->header.spare);
    for (RxPacket *q : parts)
        rxi_FreePacket(q);
    EXPECT_EQ(30, rx_nFreePackets);
}

TEST_F(RxPacketTest, ALastPacketLongerThanAJumboPartKeepsEveryByte)
{
    /* another sender's last packet may fill its buffer, or run on */
    rxi_MorePackets(30);
    // The sizes are one byte over a jumbo part, a full buffer, one byte into the next buffer, and
    // a run over several buffers.
    for (int last : {1413, 1416, 1417, 3000}) {
        Bytes d = jumbogram({1412, last}, 1, 1);
        RxPacket *p = receivedPacket(d);
        RxPacket *n = rxi_SplitJumboPacket(p, 0, 0, 1);
        ASSERT_NE(nullptr, n) << last;
        ASSERT_EQ(last, n->length);
        std::vector<char> out(last);
        ASSERT_EQ(last, rx_SlowReadPacket(n, 0, last, out.data())) << last;
        for (int k = 0; k < last; k++)
            ASSERT_EQ((char)(50 + k), out[k]) << last << " byte " << k;
        rxi_FreePacket(n);
        rxi_FreePacket(p);
    }
    EXPECT_EQ(30, rx_nFreePackets);
}

TEST_F(RxPacketTest, OrdinaryLargePacketIsNotSplit)
{
    rxi_MorePackets(30);
    Bytes d = jumbogram({4000}, 1, 1);
    RxPacket *p = receivedPacket(d);
    // The header slot and three buffers, 1416 + 1416 + 1168. Size alone must not cause a split:
    // without the jumbo flag the packet stays whole.
    ASSERT_EQ(4u, p->niovecs);
    EXPECT_EQ(nullptr, rxi_SplitJumboPacket(p, 0, 0, 1));
    EXPECT_EQ(4000, p->length);
    EXPECT_EQ(4u, p->niovecs);
    rxi_FreePacket(p);

    /* a jumbo flag on a packet too short to hold another is left alone */
    Bytes bad = jumbogram({1000}, 1, 1);
    // Byte 21 is the flags byte, after five words and the type.
    bad[21] |= RXF_JUMBO;
    RxPacket *q = receivedPacket(bad);
    EXPECT_EQ(nullptr, rxi_SplitJumboPacket(q, 0, 0, 1));
    EXPECT_EQ(1000, q->length);
    rxi_FreePacket(q);
    EXPECT_EQ(30, rx_nFreePackets);
}

TEST_F(RxPacketTest, EmptyLastPacketOfAJumbogramIsKept)
{
    rxi_MorePackets(30);
    // The data ends right behind the jumbo header. The empty packet still matters, because it
    // alone carries the last-packet flag.
    Bytes d = jumbogram({1412, 0}, 9, 2);
    RxPacket *p = receivedPacket(d);
    RxPacket *n = rxi_SplitJumboPacket(p, 0, 0, 1);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(0, n->length);
    EXPECT_EQ(10u, n->header.seq);
    EXPECT_EQ(RXF_CLIENT_INITIATED | RXF_LAST_PACKET, n->header.flags);
    EXPECT_EQ(1412, p->length);
    rxi_FreePacket(n);
    rxi_FreePacket(p);
    EXPECT_EQ(30, rx_nFreePackets);
}

/* a client connection and peer, as the connection code would make them */
struct ConnFixture {
    RxPeer peer;
    RxConnection conn;
    RxCall call;
    // The three records point at each other, so a copied fixture would still point into the
    // original.
    ConnFixture()
    {
        memset(&peer, 0, sizeof peer);
        memset(&conn, 0, sizeof conn);
        memset(&call, 0, sizeof call);
        peer.host = rxtest_FarHost();
        peer.port = rxtest_FarPort();
        conn.peer = &peer;
        conn.epoch = 0x80000005;
        conn.cid = 0x40;
        conn.serviceId = 1;
        conn.type = RXCONN_CLIENT;
        // This is the last serial used, so the first packet sent gets 101.
        conn.serial = 100;
        conn.callNumber[2] = 11;
        conn.call[2] = &call;
        call.conn = &conn;
        call.channel = 2;
        // The call refers to the connection's own entry for channel 2, so both see the same call
        // number, 11.
        call.callNumber = &conn.callNumber[2];
        call.tnext = 1;
        call.MTU = RX_HEADER_SIZE + RX_FIRSTBUFFERSIZE;
        call.localStatus = 0x33;
        queue_Init(&call.tq);
        queue_Init(&call.rq);
        queue_Init(&call.iovq);
#ifdef YEX_MP
        MUTEX_INIT(&conn.conn_data_lock, "conn data");
        MUTEX_INIT(&peer.peer_lock, "peer");
        MUTEX_INIT(&call.lock, "call");
#endif
    }
};

TEST_F(RxPacketTest, PacketListGoesOutAsOneJumbogram)
{
    rxi_MorePackets(30);
    ConnFixture f;
    RxPacket *list[3];
    const int lens[3] = {1412, 1412, 100};
    for (int i = 0; i < 3; i++) {
        list[i] = rxi_AllocPacket(RX_PACKET_CLASS_SEND);
        for (int k = 0; k < lens[i]; k++)
            list[i]->localdata[k] = (char)(i * 50 + k);
        // The length has to be set before the packet is prepared, since preparing trims the
        // buffers to it.
        list[i]->length = (uint16_t)lens[i];
        rxi_PrepareSendPacket(&f.call, list[i], i == 2);
    }
    list[1]->header.spare = 0x1020;
    list[2]->header.spare = 0x1121;
    rxi_SendPacketList(&f.conn, list, 3, 0);

    ASSERT_EQ(1u, rxtest_Sent().size());
    const Bytes &d = rxtest_Sent()[0];
    ASSERT_EQ(2960u, d.size());
    // The cid is 0x40 with channel 2 in its low bits, and sequence number 1 comes from the call's
    // tnext.
    EXPECT_EQ(wireHeader(0x80000005, 0x42, 11, 1, 101, RXPT_DATA,
                         RXF_CLIENT_INITIATED | RXF_JUMBO, 0, 0, 0, 1),
              Bytes(d.begin(), d.begin() + 28));
    /* the jumbo headers: flags, 0, checksum of the packet that follows */
    EXPECT_EQ((Bytes{RXF_CLIENT_INITIATED | RXF_JUMBO, 0, 0x10, 0x20}),
              Bytes(d.begin() + 28 + 1412, d.begin() + 28 + 1416));
    EXPECT_EQ((Bytes{RXF_CLIENT_INITIATED | RXF_LAST_PACKET, 0, 0x11, 0x21}),
              Bytes(d.begin() + 28 + 1416 + 1412, d.begin() + 28 + 2832));
    // Each packet uses up a serial, though they leave as one datagram: 100 becomes 103.
    EXPECT_EQ(103u, f.conn.serial);
    EXPECT_EQ(4u, f.call.tnext);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(101u + i, list[i]->firstSerial);
    // The send statistic counts the datagram once, while the peer's byte count is the data alone:
    // 1412 + 1412 + 100 = 2924, with no headers.
    EXPECT_EQ(1, rx_stats.packetsSent[RXPT_DATA - 1]);
    EXPECT_EQ(2924u, f.peer.bytesSent[1]);

    /* and the datagram splits back into the same packets */
    RxPacket *r = receivedPacket(d);
    RxPacket *r2 = rxi_SplitJumboPacket(r, 0, 0, 1);
    ASSERT_NE(nullptr, r2);
    RxPacket *r3 = rxi_SplitJumboPacket(r2, 0, 0, 0);
    ASSERT_NE(nullptr, r3);
    EXPECT_EQ(3u, r3->header.seq);
    EXPECT_EQ(103u, r3->header.serial);
    EXPECT_EQ(100, r3->length);
    EXPECT_EQ(0, memcmp(r3->wirevec[1].iov_base, list[2]->localdata, 100));

    for (RxPacket *q : {list[0], list[1], list[2], r, r2, r3})
        rxi_FreePacket(q);

    RxPacket *bad[2] = {rxi_AllocPacket(RX_PACKET_CLASS_SEND), rxi_AllocPacket(RX_PACKET_CLASS_SEND)};
    // Every packet but the last has to be exactly 1412 long, or the receiver would look for the
    // jumbo header in the wrong place.
    bad[0]->length = 1000;
    EXPECT_DEATH(rxi_SendPacketList(&f.conn, bad, 2, 0), "rxi_SendPacketList, length != jumbo size");
}

TEST_F(RxPacketTest, PrepareSendTrimsAndStampsTheHeader)
{
    rxi_MorePackets(30);
    ConnFixture f;
    // The security header takes room before the data, so 1500 bytes need 1508: a full first buffer
    // and 92 in the second. The other two buffers are returned.
    f.conn.securityHeaderSize = 8;
    RxPacket *p = rxi_AllocPacket(RX_PACKET_CLASS_SEND);
    rxi_AllocDataBuf(p, 4000, RX_PACKET_CLASS_SEND_CBUF);
    ASSERT_EQ(5u, p->niovecs);
    int freeBefore = rx_nFreePackets;
    p->length = 1500;
    // Flags and first serial are set to leftovers of an earlier use, to see them cleared.
    p->flags = RXPF_ACKED;
    p->firstSerial = 9;
    f.call.tnext = 7;
    rxi_PrepareSendPacket(&f.call, p, 1);
    EXPECT_EQ(3u, p->niovecs);
    EXPECT_EQ(1508u - 1416u, p->wirevec[2].iov_len);
    EXPECT_EQ(freeBefore + 2, rx_nFreePackets);
    EXPECT_EQ(0, p->flags);
    EXPECT_EQ(0u, p->firstSerial);
    EXPECT_EQ(7u, p->header.seq);
    EXPECT_EQ(8u, f.call.tnext);
    EXPECT_EQ(0x42u, p->header.cid);
    EXPECT_EQ(11u, p->header.callNumber);
    EXPECT_EQ(RXF_CLIENT_INITIATED | RXF_LAST_PACKET, p->header.flags);

    // The packet was cut to 1508 bytes above and can no longer hold 3000; preparing it stops
    // instead of sending data that isn't there.
    p->length = 3000;
    EXPECT_DEATH(rxi_PrepareSendPacket(&f.call, p, 0), "PrepareSendPacket 1");
    rxi_FreePacket(p);
}

TEST_F(RxPacketTest, SendPacketCountsAndRetriesSoonAfterAFailedSend)
{
    rxi_MorePackets(30);
    ConnFixture f;
    RxPacket *p = rxi_AllocPacket(RX_PACKET_CLASS_SEND);
    p->length = 10;
    rxi_PrepareSendPacket(&f.call, p, 0);
    p->timeSent.sec = 50;
    // Chosen so that adding the delay carries from microseconds into seconds.
    p->timeSent.usec = 990000;
    p->backoff = 2;
    rxtest_FailSends(rx_socket, EAGAIN);
    rxi_SendPacket(&f.conn, p, 0);
    rxtest_FailSends(rx_socket, 0);
    EXPECT_EQ(1, rx_stats.netSendFailures);
    EXPECT_EQ(51u, p->retryTime.sec);
    EXPECT_EQ(512000u, p->retryTime.usec);  /* 50.99 + 0.522 s */
    // The refused attempt still used up serial 101, so the second one goes out as 102.
    EXPECT_EQ(101u, p->firstSerial);
    rxi_SendPacket(&f.conn, p, 0);
    EXPECT_EQ(101u, p->firstSerial);        /* the first serial stays */
    EXPECT_EQ(102u, p->header.serial);
    ASSERT_EQ(1u, rxtest_Sent().size()); /* the refused send never left */
    EXPECT_EQ(38u, rxtest_Sent()[0].size());
    // Both attempts are counted, though only one datagram left.
    EXPECT_EQ(2, rx_stats.packetsSent[RXPT_DATA - 1]);
    rxi_FreePacket(p);
}

TEST_F(RxPacketTest, SpecialPacketsCarryTheCallOrTheConnection)
{
    rxi_MorePackets(30);
    ConnFixture f;
    int freeBefore = rx_nFreePackets;

    /* a busy packet names the call number after the channel's current one */
    EXPECT_EQ(nullptr, rxi_SendSpecial(&f.call, &f.conn, NULL, RXPT_BUSY, NULL, 0, 0));
    int32_t code = 0x01020304;
    // With no call given, the packet speaks for the whole connection: the cid has no channel bits
    // and the call number is 0.
    EXPECT_EQ(nullptr, rxi_SendSpecial(NULL, &f.conn, NULL, RXPT_ABORT, (char *)&code, 4, 0));
    ASSERT_EQ(2u, rxtest_Sent().size());
    EXPECT_EQ(wireHeader(0x80000005, 0x42, 12, 0, 101, RXPT_BUSY, RXF_CLIENT_INITIATED, 0x33, 0, 0, 1),
              rxtest_Sent()[0]);
    Bytes abort = wireHeader(0x80000005, 0x40, 0, 0, 102, RXPT_ABORT, RXF_CLIENT_INITIATED, 0, 0, 0, 1);
    // The data goes out just as it lies in memory; any change to network order is up to the
    // caller.
    abort.insert(abort.end(), (unsigned char *)&code, (unsigned char *)&code + 4);
    EXPECT_EQ(abort, rxtest_Sent()[1]);
    EXPECT_EQ(freeBefore, rx_nFreePackets);

    /* a given packet is cut for the send and given back whole */
    RxPacket *p = rxi_AllocPacket(RX_PACKET_CLASS_SPECIAL);
    rxi_AllocDataBuf(p, 100, RX_PACKET_CLASS_SEND_CBUF);
    // With a packet given, the same one comes back and stays the caller's to free; with NULL, as
    // above, the packet used is returned to the pool.
    EXPECT_EQ(p, rxi_SendSpecial(NULL, &f.conn, p, RXPT_ACK, NULL, 20, 0));
    EXPECT_EQ(48u, rxtest_Sent()[2].size());
    EXPECT_EQ(3u, p->niovecs);
    EXPECT_EQ(RX_FIRSTBUFFERSIZE, p->wirevec[1].iov_len);
    rxi_FreePacket(p);

    /* no packet to be had: the control packet is dropped, nothing stops */
    while (rx_nFreePackets > 0)
        rxi_AllocPacket(RX_PACKET_CLASS_SPECIAL);
    EXPECT_EQ(nullptr, rxi_SendSpecial(NULL, &f.conn, NULL, RXPT_ABORT, (char *)&code, 4, 0));
    EXPECT_EQ(3u, rxtest_Sent().size());
}

TEST_F(RxPacketTest, SendPacketsAreSizedForTheCall)
{
    rxi_MorePackets(40);
    ConnFixture f;
    f.conn.securityHeaderSize = 4;
    f.conn.securityMaxTrailerSize = 4;

    f.call.MTU = 1444;
    RxPacket *p = rxi_AllocSendPacket(&f.call, 5000);
    ASSERT_NE(nullptr, p);
    // The MTU leaves 1444 - 28 = 1416 bytes, and the security header and trailer take 8 of them,
    // however much was asked for.
    EXPECT_EQ(1416 - 8, p->length);
    rxi_FreePacket(p);

    f.call.MTU = 1444 + 2 * 1416;
    p = rxi_AllocSendPacket(&f.call, 2000);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(3u, p->niovecs);
    // 2000 + 8 bytes need two buffers, and the length offers all they can hold, not just the 2000
    // asked for.
    EXPECT_EQ(2 * 1416 - 8, p->length);
    rxi_FreePacket(p);

    // 36 - 28 - 8 leaves 0 bytes, so no packet is given.
    f.call.MTU = 36; /* no room beyond the security sizes */
    EXPECT_EQ(nullptr, rxi_AllocSendPacket(&f.call, 100));
    f.call.error = RXERR_CALL_DEAD;
    EXPECT_EQ(nullptr, rxi_AllocSendPacket(&f.call, 100));
    EXPECT_EQ(40, rx_nFreePackets);
}

TEST_F(RxPacketTest, SenderWaitsForPacketsUntilOneIsFreed)
{
    // With one packet held, ten are left, which is the reserve a send may not touch; the sender
    // has to wait.
    rxi_MorePackets(11);
    ConnFixture f;
    RxPacket *held = rxi_AllocPacket(RX_PACKET_CLASS_SEND);
    ASSERT_NE(nullptr, held);
    // The sender's thread writes this while the test reads it, hence the atomic.
    std::atomic<RxPacket *> got{nullptr};
    std::thread sender = rxtest_Thread([&] {
        MUTEX_ENTER(&f.call.lock);
        got = rxi_AllocSendPacket(&f.call, 100);
        MUTEX_EXIT(&f.call.lock);
    });
    rxtest_WaitFor([] { return rx_waitingForPackets != 0; }, 1000);
    EXPECT_EQ(1, rx_waitingForPackets);
    EXPECT_EQ(nullptr, got.load());
    // This brings the pool from ten to eleven free packets, enough for the waiting sender to go
    // on.
    rxi_FreePacket(held);
    {
        RxOutside out;
        // The join blocks this thread until the sender is done, so it is made inside the RxOutside
        // scope.
        sender.join();
    }
    ASSERT_NE(nullptr, got.load());
    EXPECT_EQ(0, rx_waitingForPackets);
    // The call's own waiting flag has to be cleared along with the global one.
    EXPECT_EQ(0u, f.call.flags & RX_CALL_WAIT_PACKETS);
    rxi_FreePacket(got.load());
}

} // namespace
