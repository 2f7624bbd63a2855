/* UUIDs (hash, equality, creation under a set clock, the wire form) and
 * the cache manager's pseudo-random generator. */
#include <gtest/gtest.h>

#include "tests/rxsec/rxsectest.h"

#include <arpa/inet.h>
#include <string.h>

#include "rx/rx_kcommon.h"
#include "yex/yex_random.h"
#include "yex/yex_uuid.h"

namespace {

yexUUID fromBytes(const uint8_t b[16])
{
    // Copied as raw memory, so the bytes land in the fields in the host's own order; the expected
    // hashes are over those bytes in sequence.
    yexUUID u;
    memcpy(&u, b, 16);
    return u;
}

TEST(Uuid, HashOfKnownValues)
{
    struct {
        uint8_t fill;   /* 0xff: the bytes 0..15 */
        // When set, the bytes are 0 to 15 and fill is not used. Unequal bytes make the hash depend
        // on their order, which the uniform fills cannot show.
        bool ramp;
        uint16_t hash;
    } cases[] = {{0x00, false, 0}, {0x01, false, 0x7877}, {0xff, false, 0x8788},
                 {0x00, true, 0x3255}};
    for (auto &c : cases) {
        uint8_t b[16];
        for (int i = 0; i < 16; i++)
            b[i] = c.ramp ? (uint8_t)i : c.fill;
        yexUUID u = fromBytes(b);
        EXPECT_EQ(c.hash, yex_uuid_hash(&u)) << (int)c.fill << c.ramp;
    }
    EXPECT_EQ(0, yex_uuid_hash(&yex_uuid_g_nil_uuid));
}

TEST(Uuid, EqualComparesEveryByte)
{
    uint8_t b[16];
    for (int i = 0; i < 16; i++)
        b[i] = (uint8_t)(i * 3);
    yexUUID a = fromBytes(b), c = fromBytes(b);
    EXPECT_EQ(1, yex_uuid_equal(&a, &c));
    // A single bit in the last byte: a comparison that stops early would still call the two equal.
    c.node[5] ^= 1;
    EXPECT_EQ(0, yex_uuid_equal(&a, &c));
}

void setFirstAddress(uint32_t hostOrder)
{
    // Stored in network order, so that 0x0a010203 lies in memory as 10, 1, 2, 3, the order in
    // which the node field is expected to start.
    yex_cb_interface.addr_in[0] = (int32_t)htonl(hostOrder);
}

TEST(Uuid, CreatedFieldsCarryVersionVariantAndNode)
{
    // The seconds are split over two fields: the low half 0x5678 is time_mid, and the low 12 bits
    // of the high half, 0x234, join version 1 as 0x1234. The microseconds, times ten, go into
    // time_low.
    setFirstAddress(0x0a010203);
    rxsectest_SetClock(0x12345678, 654321);
    yexUUID u;
    EXPECT_EQ(0, yex_uuid_create(&u));
    /* the seeding read the same clock: this is the second UUID of the reading */
    EXPECT_EQ(654321u * 10 + 1, u.time_low);
    EXPECT_EQ(0x5678, u.time_mid);
    EXPECT_EQ(0x1000 | 0x234, u.time_hi_and_version);
    // The top two bits must be 10, the variant; the remaining six are the high part of the 14-bit
    // clock sequence.
    EXPECT_EQ(0x80, u.clock_seq_hi_and_reserved & 0xc0);
    const uint8_t node[6] = {10, 1, 2, 3, 0xaa, 0x77};
    EXPECT_EQ(0, memcmp(node, u.node, 6));
    EXPECT_EQ((uint8_t)(clock_seq & 0xff), u.clock_seq_low);
    EXPECT_EQ((uint8_t)(((clock_seq >> 8) & 0x3f) | 0x80), u.clock_seq_hi_and_reserved);
}

TEST(Uuid, SameReadingCountsUpAndALaterOneResets)
{
    rxsectest_SetClock(5000, 100);
    yexUUID a, b, c, d;
    yex_uuid_create(&a);        /* the first call reads the same clock as its seed */
    yex_uuid_create(&b);
    // Within one reading the adjustment alone tells UUIDs apart, so time_low rises by one while
    // the other fields stay equal.
    EXPECT_EQ(a.time_low + 1, b.time_low);
    EXPECT_EQ(a.time_mid, b.time_mid);
    EXPECT_EQ(a.time_hi_and_version, b.time_hi_and_version);
    EXPECT_EQ(a.clock_seq_hi_and_reserved, b.clock_seq_hi_and_reserved);
    EXPECT_EQ(a.clock_seq_low, b.clock_seq_low);
    EXPECT_EQ(0, memcmp(a.node, b.node, 6));
    yex_uuid_create(&c);
    EXPECT_EQ(b.time_low + 1, c.time_low);

    rxsectest_SetClock(5000, 101);
    yex_uuid_create(&d);
    // A later reading starts the adjustment again: 101 microseconds times ten, plus 0, is 1010.
    EXPECT_EQ(0, uuid_time_adjust);
    EXPECT_EQ(1010u, d.time_low);
}

TEST(Uuid, ClockGoingBackRaisesTheSequence)
{
    rxsectest_SetClock(9000, 0);
    yexUUID u;
    yex_uuid_create(&u);
    // Set by hand after the first creation, which has recorded 9000 as the last time seen; the
    // sequence is then known when the clock steps back.
    clock_seq = 0x1234;
    rxsectest_SetClock(8999, 0);
    yex_uuid_create(&u);
    EXPECT_EQ(0x1235, clock_seq);
    // 0x1235 splits into 0x12, with the variant bit added, and 0x35.
    EXPECT_EQ(0x80 | 0x12, u.clock_seq_hi_and_reserved);
    EXPECT_EQ(0x35, u.clock_seq_low);

    // The largest 14-bit value. Going up wraps it, and the sequence continues at 1, not 0.
    clock_seq = 0x3fff;
    rxsectest_SetClock(8998, 0);
    yex_uuid_create(&u);
    EXPECT_EQ(1, clock_seq);
}

/* a clock that stands still for a number of readings, then moves on */
int readingsLeft;
void slowClock(struct clock *now)
{
    now->sec = 7000;
    // The counter goes on falling after the clock has moved, so a negative value shows that the
    // later time was read.
    now->usec = readingsLeft-- > 0 ? 5 : 6;
}

TEST(Uuid, ThirtyTwoThousandInOneReadingWaitForTheClock)
{
    // Enough readings of 5 for 32767 UUIDs and a few over, so that the last creation finds the
    // clock standing still before it moves.
    readingsLeft = 2 + 0x7fff + 3;
    yex_clockHook = slowClock;
    yexUUID u, prev;
    yex_uuid_create(&u);        /* the seeding read and the first UUID: adjust 1 */
    for (int i = 2; i <= 0x7fff; i++) {
        prev = u;
        yex_uuid_create(&u);
        ASSERT_EQ(prev.time_low + 1, u.time_low) << i;
    }
    EXPECT_EQ(0x7fff, uuid_time_adjust);
    // Five microseconds give 50, and the adjustment has reached its top, 0x7fff, without leaving a
    // gap.
    EXPECT_EQ(50u + 0x7fff, u.time_low);
    /* every count of the reading is used: creation waits for the clock */
    yex_uuid_create(&u);
    EXPECT_EQ(0, uuid_time_adjust);
    EXPECT_EQ(60u, u.time_low);
    EXPECT_LT(readingsLeft, 0);
    // The hook is global; other tests would go on reading this clock.
    yex_clockHook = NULL;
}

TEST(Uuid, WireFormIsElevenUnitsWithSignExtendedBytes)
{
    yexUUID u;
    u.time_low = 0x01020304;
    u.time_mid = 0xabcd;
    u.time_hi_and_version = 0x1fff;
    u.clock_seq_hi_and_reserved = 0x85;
    u.clock_seq_low = 0x07;
    const uint8_t node[6] = {0x7f, 0, 0, 1, 0xaa, 0x77};
    memcpy(u.node, node, 6);
    char buf[64];
    XdrMem m;
    xdrmem_create(&m, buf, sizeof buf, XDR_ENCODE);
    ASSERT_EQ(1, xdr_yexUUID(&m.xdrs, &u));
    ASSERT_EQ(44u, xdrmem_getpos(&m.xdrs));
    // The byte fields are sign-extended to a word, so 0x85 goes out as ff ff ff 85 while 0x07
    // stays 7. The 16-bit fields are not: 0xabcd keeps two zero bytes in front.
    const uint8_t want[44] = {1,    2,    3,    4,    0,    0,    0xab, 0xcd, 0,    0,    0x1f,
                              0xff, 0xff, 0xff, 0xff, 0x85, 0,    0,    0,    7,    0,    0,
                              0,    0x7f, 0,    0,    0,    0,    0,    0,    0,    0,    0,
                              0,    0,    1,    0xff, 0xff, 0xff, 0xaa, 0,    0,    0,    0x77};
    EXPECT_EQ(0, memcmp(want, buf, 44));

    yexUUID back;
    // Filled with a pattern so that a field the decode missed would spoil the comparison.
    memset(&back, 0x55, sizeof back);
    xdrmem_create(&m, buf, 44, XDR_DECODE);
    ASSERT_EQ(1, xdr_yexUUID(&m.xdrs, &back));
    EXPECT_EQ(1, yex_uuid_equal(&u, &back));

    /* every cut short fails */
    for (uint32_t n = 0; n < 44; n += 4) {
        xdrmem_create(&m, buf, n, XDR_DECODE);
        EXPECT_EQ(0, xdr_yexUUID(&m.xdrs, &back)) << n;
    }
}

TEST(Random, SeededFromAddressAndClockThenSteppedThirtyTimes)
{
    rxi_setaddr(0x7f0000c3);
    rxsectest_SetClock(0x1234, 0x56789);
    // The low byte of the address, the microseconds without their low four bits, and the low byte
    // of the seconds: 0xc3 + 0x56780 + 0x34 = 0x56877.
    uint32_t s = 0xc3 + (0x56789 & ~0xfu) + 0x34;
    // Thirty steps are thrown away, so the first number returned is the 31st. The products wrap
    // modulo 2^32, as unsigned arithmetic does.
    for (int i = 0; i < 30; i++)
        s = s * 3141592621u + 1;
    s = s * 3141592621u + 1;
    EXPECT_EQ(s, yex_random());
    s = s * 3141592621u + 1;
    EXPECT_EQ(s, yex_random());
}

TEST(Random, ModuloHelpersStayInRange)
{
    bool seen15[15] = {}, seen127[127] = {};
    // 20000 draws give each of the 127 values about 157 chances, so a value not seen means it
    // cannot come out and not bad luck.
    for (int i = 0; i < 20000; i++) {
        uint32_t a = yex_randomMod15(), b = yex_randomMod127();
        // Asserted, not merely expected, because the values index the arrays below.
        ASSERT_LT(a, 15u);
        ASSERT_LT(b, 127u);
        seen15[a] = true;
        seen127[b] = true;
    }
    for (bool s : seen15)
        EXPECT_TRUE(s);
    for (bool s : seen127)
        EXPECT_TRUE(s);
}

}  // namespace
