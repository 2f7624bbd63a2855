/* The ticket class on real packets of the pool: connection ids and epoch,
 * sealing and checking at each level, the header checksum, the answer to
 * both forms of challenge, tickets of every size, the statistics. */
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "rx/rx.h"
#include "rx/rx_kcommon.h"
#include "rxkad/rx_null.h"
#include "rxkad/rxkad.h"
#include "tests/rxsec/rxsectest.h"

namespace {

// Seals packets with a client object of the ticket class and opens them again with the same
// session key, and feeds the object challenges whose responses are decrypted and compared field by
// field. The fixture builds object, connection and call in that order and keeps them for TearDown,
// while packets go back to the pool by the tests' own hand. The receiving end is a separate Peer
// with its own counters and checksum state, derived from the connection once that has its ids.
// Many tests release their objects early to compare the allocation count with the one taken at
// setup. A last test covers the null class.
const uint8_t kSession[8] = {0x3b, 0x5d, 0x11, 0x92, 0xe4, 0x07, 0xa8, 0xc6};

class RxkadTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        rxi_InitLocks();
        shutdown_rxpacket();
        // The pool is emptied and refilled before the count is taken, so its 40 packets are not
        // part of what a test must give back.
        rxi_MorePackets(40);
        base = rxtest_AllocCount();
    }
    void TearDown() override
    {
        // Objects go first, because release() walks the connections to destroy their security
        // data. An object that the test already released is NULL in the list and is skipped.
        for (RxSecurityObject *o : objects)
            release(o);
        for (RxConnection *c : conns)
            delete c;
        for (RxCall *c : calls)
            delete c;
        shutdown_rxpacket();
    }

    // The 7 given here comes back in the responses, where the challenge tests look for it. The
    // default ticket is two bytes long.
    RxSecurityObject *object(int level, const std::vector<char> &ticket = {'t', 'k'})
    {
        RxSecurityObject *o = rxkad_NewClientSecurityObject(level, kSession, 7,
                                                            (int32_t)ticket.size(),
                                                            ticket.data());
        objects.push_back(o);
        return o;
    }
    /* destroys the object's connections and drops the caller's reference */
    void release(RxSecurityObject *&o)
    {
        if (o == NULL)
            return;
        for (RxConnection *c : conns) {
            if (c->securityObject == o && c->securityData != NULL) {
                EXPECT_EQ(0, rxkad_DestroyConnection(o, c));
            }
        }
        rxkad_Close(o);
        for (RxSecurityObject *&x : objects)
            if (x == o)
                x = NULL;
    }
    RxConnection *conn(RxSecurityObject *obj)
    {
        RxConnection *c = new RxConnection();
        c->securityIndex = RXKAD_SECURITY_INDEX;
        c->securityObject = obj;
        conns.push_back(c);
        EXPECT_EQ(0, rxkad_NewConnection(obj, c));
        return c;
    }
    RxCall *call(RxConnection *c, int channel, uint32_t callNumber)
    {
        RxCall *k = new RxCall();
        k->conn = c;
        k->channel = (uint8_t)channel;
        c->callNumber[channel] = callNumber;
        // Points into the connection's array, so a later change of the number there is seen by the
        // call, and the connection has to outlive the call's use.
        k->callNumber = &c->callNumber[channel];
        calls.push_back(k);
        return k;
    }
    /* a data packet as the writer leaves it: data after the security
     * header, slots cut to header + data */
    RxPacket *packet(RxCall *k, const std::vector<uint8_t> &data, uint32_t seq)
    {
        RxConnection *c = k->conn;
        RxPacket *p = rxi_AllocPacket(RX_PACKET_CLASS_SEND);
        EXPECT_NE(nullptr, p);
        uint32_t total = (uint32_t)data.size() + c->securityHeaderSize;
        if (total > RX_FIRSTBUFFERSIZE) {
            // The result counts bytes that could not be had, so anything above 0 means the pool
            // ran short.
            EXPECT_EQ(0, rxi_AllocDataBuf(p, (int)(total - RX_FIRSTBUFFERSIZE),
                                          RX_PACKET_CLASS_SEND_CBUF) > 0);
        }
        uint32_t left = total;
        // The data area begins at slot 1. Each slot takes what is left up to its capacity, and
        // slots past the end of the data get length 0.
        for (uint32_t i = 1; i < p->niovecs; i++) {
            uint32_t cap = i == 1 ? RX_FIRSTBUFFERSIZE : RX_CBUFFERSIZE;
            p->wirevec[i].iov_len = left < cap ? left : cap;
            left -= p->wirevec[i].iov_len;
        }
        rx_SlowWritePacket(p, c->securityHeaderSize, (int)data.size(), (const char *)data.data());
        // Counts the data alone; rxkad_PreparePacket adds the security header and the padding.
        p->length = (uint16_t)data.size();
        p->header.epoch = c->epoch;
        // The channel fits into the low two bits because connection ids are multiples of 4.
        p->header.cid = c->cid | k->channel;
        p->header.callNumber = *k->callNumber;
        p->header.seq = seq;
        p->header.securityIndex = c->securityIndex;
        return p;
    }
    // The length is that of the plain data only after the packet was opened, so call this once
    // receive() has returned 0.
    std::vector<uint8_t> dataOf(RxPacket *p, uint32_t hdr)
    {
        std::vector<uint8_t> v(p->length);
        rx_SlowReadPacket(p, hdr, p->length, (char *)v.data());
        return v;
    }
    /* the other end of the connection: same key, counters of its own */
    struct Peer {
        RxkadConnData cd;
        fc_KeySchedule s;
    };
    // The mask in xorv depends on the connection as well as the key, so the connection must have
    // been through rxkad_NewConnection first.
    void peerOf(RxConnection *c, Peer *peer)
    {
        memset(peer, 0, sizeof *peer);
        fc_keysched(kSession, peer->s);
        rxkad_DeriveXORInfo(c, peer->s, kSession, peer->cd.xorv);
    }
    // Opens the packet directly rather than through rxkad_CheckPacket, which would use the
    // sender's own connection data instead of the peer's.
    int receive(int level, RxCall *k, RxPacket *p, Peer *peer)
    {
        return rxkad_UnsealPacket(k, p, level, peer->s, kSession, &peer->cd);
    }

    int64_t base;
    std::vector<RxSecurityObject *> objects;
    std::vector<RxConnection *> conns;
    std::vector<RxCall *> calls;
};

std::vector<uint8_t> bytes(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    // The step of 13 is odd, so the values repeat only after 256 bytes and misplaced blocks show
    // up.
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(seed + i * 13);
    return v;
}

TEST_F(RxkadTest, ConnectionsShareTheEpochAndTakeIdsFourApart)
{
    RxSecurityObject *obj = object(rxkad_auth);
    // Making an object does not set the epoch; the first connection does.
    ASSERT_FALSE(rxkad_EpochWasSet());
    RxConnection *a = conn(obj), *b = conn(obj);
    EXPECT_TRUE(rxkad_EpochWasSet());
    EXPECT_EQ(a->epoch, b->epoch);
    EXPECT_EQ(a->epoch, rx_epoch);
    // Of the top two bits the upper is set and the lower clear.
    EXPECT_EQ(0x80000000u, a->epoch & 0xc0000000u);
    EXPECT_EQ(0u, a->cid & 3);
    EXPECT_EQ(a->cid + 4, b->cid);
    // One reference for the creator and one for each of the two connections.
    EXPECT_EQ(3, obj->refCount);
    EXPECT_EQ(4, a->securityHeaderSize);
    EXPECT_EQ(4, a->securityMaxTrailerSize);

    RxSecurityObject *crypt = object(rxkad_crypt), *clear = object(rxkad_clear);
    RxConnection *c = conn(crypt), *d = conn(clear);
    EXPECT_EQ(b->cid + 4, c->cid);
    EXPECT_EQ(8, c->securityHeaderSize);
    EXPECT_EQ(8, c->securityMaxTrailerSize);
    EXPECT_EQ(0, d->securityHeaderSize);
    EXPECT_EQ(0, d->securityMaxTrailerSize);

    /* a connection that already has data is refused */
    EXPECT_EQ(RXKAD_E_STATE, rxkad_NewConnection(obj, a));

    for (RxConnection *x : {a, b})
        EXPECT_EQ(0, rxkad_DestroyConnection(obj, x));
    // The cleared pointer is what lets release() skip these connections later.
    EXPECT_EQ(nullptr, a->securityData);
    EXPECT_EQ(1, obj->refCount);
    release(obj);
    release(crypt);
    release(clear);
    EXPECT_EQ(base, rxtest_AllocCount());
}

/* Connections are made and destroyed by many threads at once (the layer
 * calls the class without a lock of its own): each still gets an id of its
 * own under the one epoch, and the object's count of holders stays true. */
TEST_F(RxkadTest, ConnectionsMadeAtOnceGetIdsOfTheirOwn)
{
    RxSecurityObject *obj = object(rxkad_clear);
    const int nthreads = 8, per = 200;
    // Sized in advance, so the vector never moves and each thread works on 200 elements of its
    // own. These connections are not in the fixture's list, so the test has to destroy them before
    // it releases the object.
    std::vector<RxConnection> cs(nthreads * per);
    auto each = [&](std::function<void(RxConnection &)> fn) {
        std::vector<std::thread> ts;
        for (int t = 0; t < nthreads; t++)
            ts.push_back(rxtest_Thread(
                [&, t] {
                    for (int i = 0; i < per; i++)
                        fn(cs[t * per + i]);
                },
                false));
        // The threads are joined with the global lock given up, as one of them might need it to
        // finish.
        RxOutside out;
        for (auto &t : ts)
            t.join();
    };
    each([&](RxConnection &c) {
        c.securityIndex = RXKAD_SECURITY_INDEX;
        c.securityObject = obj;
        EXPECT_EQ(0, rxkad_NewConnection(obj, &c));
    });
    std::set<uint32_t> cids;
    for (RxConnection &c : cs) {
        EXPECT_EQ(rxkad_Epoch, c.epoch);
        cids.insert(c.cid);
    }
    // A set drops duplicates, so equal sizes mean that all 1600 ids differ.
    EXPECT_EQ(cs.size(), cids.size());
    // 1 + 1600; an increment lost between two threads would leave less.
    EXPECT_EQ(1 + nthreads * per, obj->refCount);
    each([&](RxConnection &c) { EXPECT_EQ(0, rxkad_DestroyConnection(obj, &c)); });
    EXPECT_EQ(1, obj->refCount);
    release(obj);
    EXPECT_EQ(base, rxtest_AllocCount());
}

TEST_F(RxkadTest, AConnectionThatGotNoDataTakesAndDropsNoReference)
{
    RxSecurityObject *obj = object(rxkad_crypt);
    RxConnection c{};
    c.securityIndex = RXKAD_SECURITY_INDEX;
    c.securityObject = obj;
    rxtest_FailAllocs(1);
    // The failed allocation must leave the count alone, as no data records that this connection
    // holds a reference.
    EXPECT_EQ(RXKAD_E_STATE, rxkad_NewConnection(obj, &c));
    rxtest_FailAllocs(0);
    EXPECT_EQ(nullptr, c.securityData);
    EXPECT_EQ(1, obj->refCount);
    /* the layer destroys it as any other */
    EXPECT_EQ(0, rxkad_DestroyConnection(obj, &c));
    EXPECT_EQ(1, obj->refCount);
    release(obj);
    EXPECT_EQ(base, rxtest_AllocCount());
}

TEST_F(RxkadTest, SealedPacketsRoundTripAtEveryLevel)
{
    // Level auth puts 4 bytes before the data and sends at least one 8-byte cipher block: 3 + 4 =
    // 7 becomes 8, 100 + 4 stays 104. Level crypt puts 8 bytes before it and rounds up to whole
    // blocks: 3 + 8 = 11 becomes 16, 4001 + 8 = 4009 becomes 4016. Level clear adds nothing.
    struct Case {
        int level;
        size_t len;
        uint32_t wire;      /* length the sender leaves, security header included */
    } cases[] = {
        {rxkad_clear, 0, 0},    {rxkad_clear, 100, 100},   {rxkad_auth, 0, 8},
        {rxkad_auth, 3, 8},     {rxkad_auth, 4, 8},        {rxkad_auth, 100, 104},
        {rxkad_auth, 1400, 1404}, {rxkad_crypt, 0, 8},     {rxkad_crypt, 3, 16},
        {rxkad_crypt, 100, 112}, {rxkad_crypt, 1400, 1408}, {rxkad_crypt, 3000, 3008},
        {rxkad_crypt, 4001, 4016},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(testing::Message() << "level " << t.level << " len " << t.len);
        RxSecurityObject *obj = object(t.level);
        RxConnection *c = conn(obj);
        RxCall *k = call(c, 2, 17);
        std::vector<uint8_t> data = bytes(t.len, (uint8_t)t.len);
        RxPacket *p = packet(k, data, 5);
        ASSERT_EQ(0, rxkad_PreparePacket(obj, k, p));
        EXPECT_EQ(t.wire, p->length);
        // A zero in this field means that no checksum was sent, so a sender must never leave one.
        EXPECT_NE(0, p->header.spare);
        if (t.level == rxkad_crypt && t.len >= 16) {
            /* nothing of the data is readable as sent */
            std::vector<uint8_t> wire(t.len);
            rx_SlowReadPacket(p, 8, (int)t.len, (char *)wire.data());
            EXPECT_NE(data, wire);
            // Looks for 8 plain bytes at any place in the sealed data; the length guard above
            // makes sure that bytes 4 to 11 exist.
            EXPECT_EQ(nullptr, memmem(wire.data(), wire.size(), data.data() + 4, 8));
        }
        Peer peer;
        peerOf(c, &peer);
        ASSERT_EQ(0, receive(t.level, k, p, &peer));
        // Comparing whole vectors checks the length too, so padding left on the end would fail
        // here.
        EXPECT_EQ(data, dataOf(p, c->securityHeaderSize));
        EXPECT_EQ(1u, peer.cd.packetsReceived);
        // Received bytes are counted as they came, with header and padding: 3 bytes at level crypt
        // count as 16.
        EXPECT_EQ(t.wire, peer.cd.bytesReceived);
        rxi_FreePacket(p);
        release(obj);
    }
    EXPECT_EQ(base, rxtest_AllocCount());
}

TEST_F(RxkadTest, LevelOneSealsOnlyTheFirstBlock)
{
    RxSecurityObject *obj = object(rxkad_auth);
    RxConnection *c = conn(obj);
    RxCall *k = call(c, 0, 3);
    std::vector<uint8_t> data = bytes(40, 1);
    RxPacket *p = packet(k, data, 1);
    ASSERT_EQ(0, rxkad_PreparePacket(obj, k, p));
    std::vector<uint8_t> wire(40);
    rx_SlowReadPacket(p, 4, 40, (char *)wire.data());
    // The sealed block is 8 bytes, of which the security header takes 4, so just the first 4 data
    // bytes change and the other 36 travel as they are.
    EXPECT_NE(0, memcmp(wire.data(), data.data(), 4));
    EXPECT_EQ(0, memcmp(wire.data() + 4, data.data() + 4, 36));
    rxi_FreePacket(p);
}

TEST_F(RxkadTest, ReceiverRejectsAnotherCallOrSequence)
{
    for (int level : {rxkad_auth, rxkad_crypt}) {
        for (int withSum : {1, 0}) {
            SCOPED_TRACE(testing::Message() << "level " << level << " checksum " << withSum);
            RxSecurityObject *obj = object(level);
            RxConnection *c = conn(obj);
            RxCall *k = call(c, 1, 40);
            RxPacket *p = packet(k, bytes(100, 9), 6);
            ASSERT_EQ(0, rxkad_PreparePacket(obj, k, p));
            // Changed after sealing, so the packet no longer matches its checksum. The sealed word
            // holds call number XOR sequence: 40 ^ 6 = 46 went in, while 40 ^ 7 = 47 is now
            // expected.
            p->header.seq = 7;
            if (!withSum)
                p->header.spare = 0;    /* checksums not in use: the sealed word catches it */
            // A fresh peer has seen no checksum yet, so it lets the zero pass and the refusal has
            // to come from the sealed word.
            Peer peer;
            peerOf(c, &peer);
            EXPECT_EQ(RXKAD_E_SEALED, receive(level, k, p, &peer));
            rxi_FreePacket(p);
        }
    }
}

/* rewrites the sealed word of a level-1 packet */
void resealWord(RxPacket *p, uint32_t word)
{
    fc_KeySchedule s;
    fc_keysched(kSession, s);
    uint8_t b[8];
    rx_SlowReadPacket(p, 0, 8, (char *)b);
    fc_ecb_encrypt(b, b, s, FC_DECRYPT);
    rxkad_put32(b, word);
    fc_ecb_encrypt(b, b, s, FC_ENCRYPT);
    rx_SlowWritePacket(p, 0, 8, (const char *)b);
}

TEST_F(RxkadTest, SealedLengthMustFitThePacket)
{
    RxSecurityObject *obj = object(rxkad_auth);
    RxConnection *c = conn(obj);
    RxCall *k = call(c, 0, 2);
    // The packet is 24 bytes with a header of 4, so a claim of up to 20 can be met. A smaller
    // claim such as 16 is fine, as padding may follow the data.
    struct {
        uint32_t claimed;
        int code;
    } cases[] = {{20, 0}, {16, 0}, {21, RXKAD_E_LENGTH},
                 /* within the packet's 24 bytes, but not after the 4-byte header */
                 {24, RXKAD_E_LENGTH}, {0xffff, RXKAD_E_LENGTH}};
    for (auto &t : cases) {
        SCOPED_TRACE(t.claimed);
        RxPacket *p = packet(k, bytes(20, 3), 9);     /* 24 bytes with the header */
        ASSERT_EQ(0, rxkad_PreparePacket(obj, k, p));
        p->header.spare = 0;
        // The upper half keeps the right value for call 2 and sequence 9, 2 ^ 9 = 11, so that only
        // the length can be at fault.
        resealWord(p, ((2 ^ 9) << 16) | t.claimed);
        Peer peer;
        peerOf(c, &peer);
        EXPECT_EQ(t.code, receive(rxkad_auth, k, p, &peer));
        rxi_FreePacket(p);
    }
}

TEST_F(RxkadTest, HeaderChecksumRules)
{
    RxSecurityObject *obj = object(rxkad_clear);
    RxConnection *c = conn(obj);
    RxCall *k = call(c, 3, 11);
    // One peer takes all the packets below in turn, because what it accepts depends on what it has
    // seen before.
    Peer peer;
    peerOf(c, &peer);

    /* until a non-zero checksum arrives none is checked */
    RxPacket *p = packet(k, bytes(10, 1), 1);
    EXPECT_EQ(0, receive(rxkad_clear, k, p, &peer));
    EXPECT_EQ(0, peer.cd.cksumSeen);
    rxi_FreePacket(p);

    p = packet(k, bytes(10, 1), 2);
    rxkad_PreparePacket(obj, k, p);
    EXPECT_EQ(0, receive(rxkad_clear, k, p, &peer));
    EXPECT_EQ(1, peer.cd.cksumSeen);
    rxi_FreePacket(p);

    p = packet(k, bytes(10, 1), 3);
    rxkad_PreparePacket(obj, k, p);
    p->header.spare ^= 0x100;
    EXPECT_EQ(RXKAD_E_SEALED, receive(rxkad_clear, k, p, &peer));
    // Once one checksum has been seen, leaving it out counts as a wrong one. The same packet can
    // be tried again because level clear does not alter the data.
    p->header.spare = 0;
    EXPECT_EQ(RXKAD_E_SEALED, receive(rxkad_clear, k, p, &peer));
    rxi_FreePacket(p);
}

TEST_F(RxkadTest, AChecksumOfZeroIsSentAsOne)
{
    RxSecurityObject *obj = object(rxkad_clear);
    RxConnection *c = conn(obj);
    RxkadConnData *cd = (RxkadConnData *)c->securityData;
    fc_KeySchedule s;
    fc_keysched(kSession, s);
    // Lives on the stack, as the checksum needs only header fields.
    RxPacket p;
    memset(&p, 0, sizeof p);
    p.header.callNumber = 1;
    p.header.cid = c->cid;
    /* find a sequence whose checksum computes to 0 */
    uint32_t seq;
    // Repeats the computation for channel 0, where the second word is simply the sequence: mask,
    // encrypt, take the top 16 bits. About one sequence in 65536 gives 0, so four million tries
    // practically always find one.
    for (seq = 0; seq < 4000000; seq++) {
        uint8_t b[8];
        rxkad_put32(b, 1);
        rxkad_put32(b + 4, seq);
        for (int i = 0; i < 8; i++)
            b[i] ^= cd->xorv[i];
        fc_ecb_encrypt(b, b, s, FC_ENCRYPT);
        if ((rxkad_get32(b + 4) >> 16) == 0)
            break;
    }
    ASSERT_LT(seq, 4000000u);
    p.header.seq = seq;
    // Zero would tell the receiver that there is no checksum, so 1 goes out in its place.
    EXPECT_EQ(1, ComputeSum(&p, s, cd->xorv));
}

/* a challenge packet: the words given, big-endian */
RxPacket *challenge(std::initializer_list<uint32_t> words, uint32_t length)
{
    RxPacket *p = rxi_AllocPacket(RX_PACKET_CLASS_RECEIVE);
    uint32_t off = 0;
    for (uint32_t w : words) {
        uint8_t b[4];
        rxkad_put32(b, w);
        rx_SlowWritePacket(p, (int)off, 4, (const char *)b);
        off += 4;
    }
    p->length = (uint16_t)length;
    return p;
}

std::vector<uint8_t> packetBytes(RxPacket *p)
{
    std::vector<uint8_t> v(p->length);
    rx_SlowReadPacket(p, 0, p->length, (char *)v.data());
    return v;
}

TEST_F(RxkadTest, NewerChallengeGetsTheFullResponse)
{
    for (size_t tlen : {(size_t)0, (size_t)40, (size_t)344, (size_t)1000, (size_t)3000}) {
        SCOPED_TRACE(tlen);
        std::vector<char> ticket(tlen);
        for (size_t i = 0; i < tlen; i++)
            ticket[i] = (char)(i * 7 + 1);
        RxSecurityObject *obj = object(rxkad_crypt, ticket);
        RxConnection *c = conn(obj);
        c->cid |= 0;
        c->callNumber[0] = 5;
        c->callNumber[2] = 9;
        // Channel 2 has a finished call with number 9, so the response must offer 10. Channel 0
        // has a number but no call, so its 5 goes out unchanged.
        RxCall *done = call(c, 2, 9);
        done->state = RXCALL_DONE;
        c->call[2] = done;

        // Asks for at least level auth, which an object at level crypt satisfies. The number
        // 0x01020304 must come back raised by one, which proves knowledge of the key as it travels
        // sealed.
        RxPacket *p = challenge({2, 0x01020304, rxkad_auth, 0}, 16);
        ASSERT_EQ(0, rxkad_GetResponse(obj, c, p));
        ASSERT_EQ(56 + tlen, p->length);
        std::vector<uint8_t> r = packetBytes(p);
        fc_KeySchedule s;
        fc_keysched(kSession, s);
        uint8_t iv[8];
        memcpy(iv, kSession, 8);
        // Bytes 8 to 47 are sealed, chained from the session key as the starting vector. The two
        // words before them and the two after, with the ticket, are in the clear.
        fc_cbc_encrypt(r.data() + 8, r.data() + 8, 40, s, iv, FC_DECRYPT);
        EXPECT_EQ(2u, rxkad_get32(&r[0]));
        EXPECT_EQ(0u, rxkad_get32(&r[4]));
        EXPECT_EQ(c->epoch, rxkad_get32(&r[8]));
        EXPECT_EQ(c->cid, rxkad_get32(&r[12]));
        EXPECT_EQ(2u, rxkad_get32(&r[20]));
        EXPECT_EQ(5u, rxkad_get32(&r[24]));
        EXPECT_EQ(0u, rxkad_get32(&r[28]));
        EXPECT_EQ(10u, rxkad_get32(&r[32]));     /* a done call: the next number */
        EXPECT_EQ(0u, rxkad_get32(&r[36]));
        EXPECT_EQ(0x01020305u, rxkad_get32(&r[40]));
        EXPECT_EQ((uint32_t)rxkad_crypt, rxkad_get32(&r[44]));
        EXPECT_EQ(7u, rxkad_get32(&r[48]));
        EXPECT_EQ(tlen, rxkad_get32(&r[52]));
        uint32_t sum = rxkad_get32(&r[16]);
        // The checksum covers the 56 fixed bytes in their opened form, with its own field counted
        // as 0, so it is checked on a copy made after decrypting.
        std::vector<uint8_t> z(r.begin(), r.begin() + 56);
        rxkad_put32(&z[16], 0);
        EXPECT_EQ(rxkad_ResponseCksum(z.data(), 56), sum);
        // An empty vector may hand out a null pointer, which memcmp must not be given.
        if (tlen != 0) {
            EXPECT_EQ(0, memcmp(r.data() + 56, ticket.data(), tlen));
        }
        rxi_FreePacket(p);
        release(obj);
    }
    EXPECT_EQ(base, rxtest_AllocCount());
}

TEST_F(RxkadTest, ResponseChecksumUsesTheProtocolsStartAndMultiplier)
{
    const uint8_t b[3] = {1, 2, 3};
    uint32_t h = 1000003u;
    for (uint8_t x : b)
        h = h * 0x10204081u + x;
    EXPECT_EQ(h, rxkad_ResponseCksum(b, 3));
    EXPECT_EQ(1000003u, rxkad_ResponseCksum(b, 0));
}

TEST_F(RxkadTest, OlderChallengeGetsTheShortResponse)
{
    RxSecurityObject *obj = object(rxkad_auth, {'a', 'b', 'c'});
    RxConnection *c = conn(obj);
    /* 8 bytes: the older form, whatever the buffer holds beyond them */
    RxPacket *p = challenge({0x55, rxkad_clear, 0xdeadbeef, 0xdeadbeef}, 8);
    ASSERT_EQ(0, rxkad_GetResponse(obj, c, p));
    // 16 fixed bytes and the ticket's 3. Only the first 8, the raised number and the level, are
    // sealed as one block; the rest can be read directly.
    ASSERT_EQ(16u + 3, p->length);
    std::vector<uint8_t> r = packetBytes(p);
    fc_KeySchedule s;
    fc_keysched(kSession, s);
    fc_ecb_encrypt(r.data(), r.data(), s, FC_DECRYPT);
    EXPECT_EQ(0x56u, rxkad_get32(&r[0]));
    EXPECT_EQ((uint32_t)rxkad_auth, rxkad_get32(&r[4]));
    EXPECT_EQ(7u, rxkad_get32(&r[8]));
    EXPECT_EQ(3u, rxkad_get32(&r[12]));
    EXPECT_EQ(0, memcmp(&r[16], "abc", 3));
    rxi_FreePacket(p);
}

TEST_F(RxkadTest, ChallengeRefusals)
{
    RxSecurityObject *clear = object(rxkad_clear);
    RxConnection *c = conn(clear);
    c->call[0] = NULL;
    struct {
        std::initializer_list<uint32_t> words;
        uint32_t length;
        int code;
    } cases[] = {
        {{2, 1, 0}, 12, RXKAD_E_PACKET_SHORT},  /* more than 8 bytes: the newer form, short */
        {{1}, 4, RXKAD_E_PACKET_SHORT},
        {{2, 1, rxkad_crypt, 0}, 16, RXKAD_E_LEVEL},
        {{1, rxkad_auth}, 8, RXKAD_E_LEVEL},
        {{2, 1, 0xffffffffu, 0}, 16, RXKAD_E_LEVEL},
    };
    for (auto &t : cases) {
        RxPacket *p = challenge(t.words, t.length);
        EXPECT_EQ(t.code, rxkad_GetResponse(clear, c, p)) << t.length;
        rxi_FreePacket(p);
    }
    // Set after the table, so that the refusals above cannot come from it. The channel has no
    // call, and the number alone is enough for the refusal.
    c->callNumber[1] = 0x80000000u;     /* a negative call number */
    RxPacket *p = challenge({2, 1, 0, 0}, 16);
    EXPECT_EQ(RXKAD_E_STATE, rxkad_GetResponse(clear, c, p));
    rxi_FreePacket(p);
}

TEST_F(RxkadTest, TicketsBeyondWhatAResponseCarriesAreRefusedNotOverrun)
{
    /* the longest ticket fits the older response exactly; the newer one is
     * 40 bytes longer and no longer fits */
    std::vector<char> big(RXKAD_MAX_TICKET + 500, 'x');
    RxSecurityObject *obj = object(rxkad_clear, big);
    RxConnection *c = conn(obj);
    RxPacket *p = challenge({2, 1, 0, 0}, 16);
    EXPECT_EQ(RXKAD_E_PACKET_SHORT, rxkad_GetResponse(obj, c, p));
    rxi_FreePacket(p);
    p = challenge({1, 0}, 8);
    ASSERT_EQ(0, rxkad_GetResponse(obj, c, p));
    // 16 fixed bytes and the longest ticket fill the limit exactly; with 56 fixed bytes it would
    // be passed by 40.
    EXPECT_EQ(RXKAD_MAX_RESPONSE, p->length);
    std::vector<uint8_t> r = packetBytes(p);
    EXPECT_EQ((uint32_t)RXKAD_MAX_TICKET, rxkad_get32(&r[12]));
    rxi_FreePacket(p);
}

TEST_F(RxkadTest, StatisticsOfAConnection)
{
    RxSecurityObject *obj = object(rxkad_auth);
    RxConnection *c = conn(obj);
    rx_securityObjectStats st;
    memset(&st, 0, sizeof st);
    RxConnection bare{};
    // A connection without security data still gets the type and level of the object, with flags
    // that differ from those of a live connection.
    rxkad_GetStats(obj, &bare, &st);
    EXPECT_EQ(3, st.type);
    EXPECT_EQ(rxkad_auth, st.level);
    EXPECT_EQ(1u, st.flags);

    RxCall *k = call(c, 0, 1);
    RxPacket *p = packet(k, bytes(30, 2), 1);
    rxkad_PreparePacket(obj, k, p);
    // Both directions share key and mask, so the connection can open what it sealed itself, and
    // one connection's data collects both counts.
    ASSERT_EQ(0, rxkad_CheckPacket(obj, k, p));     /* its own packet, back again */
    rxi_FreePacket(p);
    memset(&st, 0, sizeof st);
    rxkad_GetStats(obj, c, &st);
    EXPECT_EQ(8u, st.flags);
    EXPECT_EQ(1u, st.packetsSent);
    EXPECT_EQ(1u, st.packetsReceived);
    EXPECT_EQ(30u, st.bytesSent);
    // 30 bytes of data and the 4-byte header: sent bytes are counted before the header is added,
    // received bytes with it.
    EXPECT_EQ(34u, st.bytesReceived);
}

TEST(RxNull, OneSharedObjectWithNoOperations)
{
    EXPECT_EQ(&null_object, rxnull_NewClientSecurityObject());
    EXPECT_EQ(&null_object, rxnull_NewServerSecurityObject());
    // The table is read as an array of pointers, which works as long as it has nothing but pointer
    // members. With each slot null, a caller has to test a slot before calling through it.
    void *const *slots = (void *const *)&null_ops;
    for (size_t i = 0; i < sizeof null_ops / sizeof(void *); i++)
        EXPECT_EQ(nullptr, slots[i]);
    EXPECT_EQ(15u, sizeof null_ops / sizeof(void *));
}

}  // namespace
