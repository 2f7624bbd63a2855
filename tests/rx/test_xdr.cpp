/* XDR primitives over a memory stream: exact wire bytes, round trips, the
 * limits, partial failures and the accounting of what a decode allocates. */
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "rx/xdr.h"
#include "tests/rx/rxtest.h"

namespace {

// Checks the XDR filters against fixed memory buffers, comparing wire bytes, decoded values,
// stream positions and outstanding allocations. Enc gives an encoding stream over a prefilled
// buffer, Dec a decoding stream over its own wire bytes, and freeStream a stream whose operation
// releases what a decode allocated. Tests that watch memory read the allocator's count and byte
// total first and compare later readings with that baseline, so a decode has to be followed by its
// free pass before the totals match again. The wire bytes of one encode often feed the decodes
// after it.
typedef std::vector<unsigned char> Bytes;

// The stream points into buf of the same object, so an Enc must stay where it was built: a copy's
// stream would still write to the original's buffer. A size passed in may not exceed 512.
struct Enc {
    char buf[512];
    XdrMem m;
    // The 0x5a fill makes padding that was skipped instead of written show up as 0x5a where a test
    // expects 0.
    explicit Enc(uint32_t size = sizeof(buf)) { memset(buf, 0x5a, sizeof buf); xdrmem_create(&m, buf, size, XDR_ENCODE); }
    XdrStream *x() { return &m.xdrs; }
    // The stream position doubles as the encoded length, so the unused tail of buf is left out of
    // comparisons.
    Bytes bytes() { return Bytes(buf, buf + xdrmem_getpos(&m.xdrs)); }
};

struct Dec {
    Bytes data;
    XdrMem m;
    // The stream is made in the body, after data has taken over the bytes, because it keeps a
    // pointer into that vector's storage.
    explicit Dec(Bytes d) : data(std::move(d)) { xdrmem_create(&m, (char *)data.data(), (uint32_t)data.size(), XDR_DECODE); }
    XdrStream *x() { return &m.xdrs; }
    uint32_t pos() { return xdrmem_getpos(&m.xdrs); }
};

XdrStream *freeStream()
{
    // One static stream serves every caller and is set up afresh each time. It has no buffer and
    // size 0, so a free pass has to work from the value alone.
    static XdrMem m;
    xdrmem_create(&m, NULL, 0, XDR_FREE);
    return &m.xdrs;
}

Bytes be(std::initializer_list<uint32_t> words)
{
    // Builds the expected bytes by shifts, independent of the host's byte order: 0x01020304 gives
    // 1, 2, 3, 4.
    Bytes b;
    for (uint32_t w : words) {
        b.push_back((unsigned char)(w >> 24));
        b.push_back((unsigned char)(w >> 16));
        b.push_back((unsigned char)(w >> 8));
        b.push_back((unsigned char)w);
    }
    return b;
}

// Each scalar fills whole 4-byte units. Signed narrow types are sign-extended, so (char)0xaa goes
// out as 0xffffffaa, while unsigned char 0xff goes out as 0x000000ff. A bool is reduced to 0 or 1,
// and a 64-bit value is two words sent in array order.
TEST(RxXdr, ScalarsEncodeToExactUnits)
{
    struct Case {
        const char *name;
        int (*enc)(XdrStream *);
        Bytes wire;
    } cases[] = {
        {"int -2", [](XdrStream *x) { int32_t v = -2; return xdr_int(x, &v); }, be({0xfffffffe})},
        {"u_long max", [](XdrStream *x) { uint32_t v = 0xffffffff; return xdr_u_long(x, &v); }, be({0xffffffff})},
        {"enum 7", [](XdrStream *x) { int32_t v = 7; return xdr_enum(x, &v); }, be({7})},
        {"char -1", [](XdrStream *x) { char v = (char)-1; return xdr_char(x, &v); }, be({0xffffffff})},
        {"char 0xaa", [](XdrStream *x) { char v = (char)0xaa; return xdr_char(x, &v); }, be({0xffffffaa})},
        {"u_char 0xff", [](XdrStream *x) { unsigned char v = 0xff; return xdr_u_char(x, &v); }, be({0xff})},
        {"short -2", [](XdrStream *x) { int16_t v = -2; return xdr_short(x, &v); }, be({0xfffffffe})},
        {"u_short 0xfffe", [](XdrStream *x) { uint16_t v = 0xfffe; return xdr_u_short(x, &v); }, be({0xfffe})},
        {"bool 5", [](XdrStream *x) { int32_t v = 5; return xdr_bool(x, &v); }, be({1})},
        {"int64", [](XdrStream *x) { int32_t v[2] = {1, -1}; return xdr_int64(x, v); }, be({1, 0xffffffff})},
        {"uint64", [](XdrStream *x) { uint32_t v[2] = {0x01020304, 5}; return xdr_uint64(x, v); }, be({0x01020304, 5})},
    };
    for (auto &c : cases) {
        // A new stream per case, so that bytes() holds the output of that case alone.
        Enc e;
        EXPECT_EQ(1, c.enc(e.x())) << c.name;
        EXPECT_EQ(c.wire, e.bytes()) << c.name;
    }
}

TEST(RxXdr, ScalarsDecodeKeepTheLowBits)
{
    {
        Dec d(be({0xffffffaa}));
        char c = 0;
        ASSERT_EQ(1, xdr_char(d.x(), &c));
        EXPECT_EQ((char)0xaa, c);
    }
    {
        Dec d(be({0x123456ff}));
        unsigned char c = 0;
        ASSERT_EQ(1, xdr_u_char(d.x(), &c));
        EXPECT_EQ(0xff, c);
    }
    {
        // Only the low 16 bits count: 0x7ffffffe is cut to 0xfffe, which is -2 as int16_t. The
        // upper half is not checked for being a sign extension.
        Dec d(be({0x7ffffffe}));
        int16_t s = 0;
        ASSERT_EQ(1, xdr_short(d.x(), &s));
        EXPECT_EQ(-2, s);
    }
    {
        Dec d(be({7, 0}));
        // b2 starts at 9 so that the 0 expected below proves the decode stored it.
        int32_t b = 0, b2 = 9;
        ASSERT_EQ(1, xdr_bool(d.x(), &b));
        ASSERT_EQ(1, xdr_bool(d.x(), &b2));
        EXPECT_EQ(1, b);
        EXPECT_EQ(0, b2);
    }
    {
        Dec d(be({0x80000000, 0x00000001}));
        uint32_t h[2] = {0, 0};
        ASSERT_EQ(1, xdr_uint64(d.x(), h));
        EXPECT_EQ(0x80000000u, h[0]);
        EXPECT_EQ(1u, h[1]);
    }
}

TEST(RxXdr, ShortStreamFailsAndLeavesTheValue)
{
    // Three bytes are one short of a unit, so the read must fail without storing a partial value.
    Dec d(Bytes{0, 0, 1});
    int32_t v = 42;
    EXPECT_EQ(0, xdr_int(d.x(), &v));
    EXPECT_EQ(42, v);

    /* a 64-bit value whose second word is missing keeps its first word */
    Dec d2(be({3}));
    int32_t h[2] = {0, 9};
    EXPECT_EQ(0, xdr_int64(d2.x(), h));
    EXPECT_EQ(3, h[0]);
    EXPECT_EQ(9, h[1]);

    // Seven bytes have room for one unit and three spare bytes. The first word is written, the
    // second fails, and the position stays at 4 with no rollback.
    Enc e(7);
    int32_t w[2] = {1, 2};
    EXPECT_EQ(0, xdr_int64(e.x(), w));
    EXPECT_EQ(4u, xdrmem_getpos(e.x()));
}

TEST(RxXdr, UnknownOperationFailsEverywhereButVoid)
{
    char buf[64] = {0};
    XdrMem m;
    // Operation 3 is none of encode, decode and free, so a filter that treats an unknown value as
    // one of those would return 1 here.
    xdrmem_create(&m, buf, sizeof buf, 3);
    XdrStream *x = &m.xdrs;
    int32_t i = 0;
    uint32_t u = 0;
    char c = 0;
    char *p = buf, *np = NULL;
    uint32_t n = 1;
    int32_t disc = 0;
    // The discriminant 0 matches an arm whose procedure succeeds under any operation, so the
    // union's failure below has to come from the discriminant itself.
    xdr_discrim arms[] = {{0, (xdrproc_t)xdr_void}, {0, NULL}};

    EXPECT_EQ(1, xdr_void(x, NULL));
    EXPECT_EQ(0, xdr_int(x, &i));
    EXPECT_EQ(0, xdr_u_int(x, &u));
    EXPECT_EQ(0, xdr_char(x, &c));
    EXPECT_EQ(0, xdr_bool(x, &i));
    EXPECT_EQ(0, xdr_opaque(x, buf, 4));
    EXPECT_EQ(0, xdr_bytes(x, &p, &n, 10));
    EXPECT_EQ(0, xdr_string(x, &p, 10));
    EXPECT_EQ(0, xdr_array(x, &np, &n, 10, 4, (xdrproc_t)xdr_int));
    EXPECT_EQ(0, xdr_vector(x, buf, 1, 4, (xdrproc_t)xdr_int));
    EXPECT_EQ(0, xdr_union(x, &disc, buf, arms, NULL));
    // None of the refused calls may have moved the stream.
    EXPECT_EQ(0u, xdrmem_getpos(x));
}

TEST(RxXdr, OpaquePadsToFourWithZeros)
{
    Enc e;
    char five[5] = {'a', 'b', 'c', 'd', 'e'};
    ASSERT_EQ(1, xdr_opaque(e.x(), five, 5));
    EXPECT_EQ((Bytes{'a', 'b', 'c', 'd', 'e', 0, 0, 0}), e.bytes());

    /* nothing at all for 0 bytes, even on a stream with no room */
    Enc none(0);
    EXPECT_EQ(1, xdr_opaque(none.x(), five, 0));
    EXPECT_EQ(0u, xdrmem_getpos(none.x()));

    // The three padding bytes are 9 on purpose: a decode skips them without requiring zeros,
    // ending at 5 + 3 = 8.
    Dec d(Bytes{'x', 'y', 'z', 'w', 'v', 9, 9, 9, 1, 2, 3, 4});
    char out[5];
    ASSERT_EQ(1, xdr_opaque(d.x(), out, 5));
    EXPECT_EQ(0, memcmp(out, "xyzwv", 5));
    EXPECT_EQ(8u, d.pos());

    /* the padding itself missing */
    Dec d2(Bytes{'x', 'y', 'z', 'w', 'v', 0});
    // One of the three padding bytes is present. The call fails although all five data bytes were
    // there, so out must not be relied on after a failure.
    EXPECT_EQ(0, xdr_opaque(d2.x(), out, 5));
}

TEST(RxXdr, BytesRoundTripWithLimitAndAllocation)
{
    int64_t c0 = rxtest_AllocCount(), b0 = rxtest_AllocBytes();
    Enc e;
    char data[6] = {1, 2, 3, 4, 5, 6};
    char *p = data;
    uint32_t len = 6;
    // The maximum is inclusive: 6 bytes pass a limit of 6, and the same data fails below with 5.
    ASSERT_EQ(1, xdr_bytes(e.x(), &p, &len, 6));
    EXPECT_EQ((Bytes{0, 0, 0, 6, 1, 2, 3, 4, 5, 6, 0, 0}), e.bytes());
    // The temporary Enc lives until the end of the full expression, long enough for the stream
    // pointer it hands out.
    EXPECT_EQ(0, xdr_bytes(Enc().x(), &p, &len, 5));

    Dec d(e.bytes());
    // A NULL pointer asks the decode to allocate the block; the caller then owes a free pass.
    char *q = NULL;
    uint32_t qlen = 0;
    ASSERT_EQ(1, xdr_bytes(d.x(), &q, &qlen, 100));
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(6u, qlen);
    EXPECT_EQ(0, memcmp(q, data, 6));
    EXPECT_EQ(c0 + 1, rxtest_AllocCount());
    // The block is exactly the 6 data bytes; the two padding bytes on the wire are not stored.
    EXPECT_EQ(b0 + 6, rxtest_AllocBytes());
    ASSERT_EQ(1, xdr_bytes(freeStream(), &q, &qlen, 0)); /* free ignores the maximum */
    EXPECT_EQ(nullptr, q);
    EXPECT_EQ(c0, rxtest_AllocCount());
    EXPECT_EQ(b0, rxtest_AllocBytes());

    /* a length above the maximum fails before any byte moves */
    Dec big(be({101}));
    q = NULL;
    EXPECT_EQ(0, xdr_bytes(big.x(), &q, &qlen, 100));
    EXPECT_EQ(nullptr, q);
    EXPECT_EQ(c0, rxtest_AllocCount());
}

TEST(RxXdr, StringLimitsEmptyAndTerminator)
{
    int64_t c0 = rxtest_AllocCount(), b0 = rxtest_AllocBytes();
    char text[] = "abcde";
    char *p = text;

    Enc e;
    ASSERT_EQ(1, xdr_string(e.x(), &p, 5));
    EXPECT_EQ((Bytes{0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}), e.bytes());
    EXPECT_EQ(0, xdr_string(Enc().x(), &p, 4));

    Dec d(e.bytes());
    char *q = NULL;
    ASSERT_EQ(1, xdr_string(d.x(), &q, 5));
    EXPECT_STREQ("abcde", q);
    // Five characters and the terminator make 6 bytes; the length on the wire stays 5.
    EXPECT_EQ(b0 + 6, rxtest_AllocBytes());
    ASSERT_EQ(1, xdr_string(freeStream(), &q, 5));
    EXPECT_EQ(nullptr, q);
    EXPECT_EQ(1, xdr_string(freeStream(), &q, 5)); /* NULL: nothing to free */

    Dec d4(e.bytes());
    q = NULL;
    EXPECT_EQ(0, xdr_string(d4.x(), &q, 4));
    EXPECT_EQ(nullptr, q);

    /* the empty string is a single zero unit; decoded into NULL it is one
     * byte holding NUL */
    char empty[] = "";
    p = empty;
    Enc ee;
    ASSERT_EQ(1, xdr_string(ee.x(), &p, 10));
    EXPECT_EQ(be({0}), ee.bytes());
    Dec de(ee.bytes());
    q = NULL;
    ASSERT_EQ(1, xdr_string(de.x(), &q, 10));
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(0, q[0]);
    // Even an empty string takes a block, so it needs its free pass like a longer one.
    EXPECT_EQ(b0 + 1, rxtest_AllocBytes());
    ASSERT_EQ(1, xdr_string(freeStream(), &q, 10));

    /* into the caller's buffer of maximum + 1 bytes */
    char own[6];
    // Filled with 'z' so that the string comparison passes only if the decode wrote its own
    // terminator at own[5].
    memset(own, 'z', sizeof own);
    // A pointer that is not NULL makes the decode write there and allocate nothing. It points at
    // the stack here, so q must not go through a free pass.
    q = own;
    Dec d5(e.bytes());
    ASSERT_EQ(1, xdr_string(d5.x(), &q, 5));
    EXPECT_STREQ("abcde", own);

    char wrap[] = "w";
    p = wrap;
    EXPECT_EQ(1, xdr_wrapstring(Enc().x(), &p));
    EXPECT_EQ(c0, rxtest_AllocCount());
    EXPECT_EQ(b0, rxtest_AllocBytes());
}

TEST(RxXdr, StringFromPeerThatCannotBeFreedByItsLengthIsRefused)
{
    int64_t c0 = rxtest_AllocCount(), b0 = rxtest_AllocBytes();
    char *q = NULL;

    /* a NUL inside the text */
    Dec d(Bytes{0, 0, 0, 3, 'a', 0, 'b', 0});
    // The decode would need 3 + 1 = 4 bytes, but the text ends at its first NUL. A free that
    // measured the text would give back 2 bytes, leaving the accounting 2 off.
    EXPECT_EQ(0, xdr_string(d.x(), &q, 10));
    EXPECT_EQ(nullptr, q);
    /* the text cut short */
    Dec d2(Bytes{0, 0, 0, 8, 'a', 'b'});
    // Eight characters are announced and two arrive. Any block taken for the text has to be given
    // back by the failing call, since q stays NULL and a later free pass could not find it.
    EXPECT_EQ(0, xdr_string(d2.x(), &q, 10));
    EXPECT_EQ(nullptr, q);
    /* a length whose terminator would not fit */
    Dec d3(be({0xffffffff}));
    // Adding 1 for the terminator wraps 0xffffffff to 0 in 32 bits. The limit passed is just as
    // large, so the limit cannot be what refuses it.
    EXPECT_EQ(0, xdr_string(d3.x(), &q, 0xffffffff));
    EXPECT_EQ(nullptr, q);
    EXPECT_EQ(c0, rxtest_AllocCount());
    EXPECT_EQ(b0, rxtest_AllocBytes());

    /* an allocation that fails makes the decode fail */
    Dec d4(Bytes{0, 0, 0, 1, 'a', 0, 0, 0});
    rxtest_FailAllocs(1);
    EXPECT_EQ(0, xdr_string(d4.x(), &q, 10));
    // Turned off again at once, or later allocations in the same process would be affected.
    rxtest_FailAllocs(0);
    EXPECT_EQ(nullptr, q);
}

/* a string of an array decoded below, with a limit of 4 */
int shortString(XdrStream *x, char **sp, uint32_t)
{
    // The array's third argument is ignored in favour of 4, which is less than the 5 characters of
    // "abcde". A free pass that applied limits would fail on that element.
    return xdr_string(x, sp, 4);
}

TEST(RxXdr, AFreePassFreesWhatIsThereWhateverItsLimit)
{
    /* each decoded with room to spare, then freed with a smaller limit, as
     * a block that came from elsewhere or an answer too long to send is */
    int64_t c0 = rxtest_AllocCount(), b0 = rxtest_AllocBytes();
    // Serves as a string and as counted bytes alike: length 9, nine characters without a NUL, then
    // three padding bytes.
    Bytes text = {0, 0, 0, 9, 'l', 'o', 'n', 'g', 'e', 'r', 'o', 'n', 'e', 0, 0, 0};
    Bytes arr = be({3, 1, 2, 3});
    // Two strings: length 5 with "abcde" over two words, then length 1 with "f".
    Bytes strings = be({2, 5, 0x61626364, 0x65000000, 1, 0x66000000});
    struct Case {
        const char *name;
        Bytes wire;
        std::function<int(XdrStream *, char **, uint32_t *, uint32_t)> run;
    } cases[] = {
        {"string", text,
         [](XdrStream *x, char **p, uint32_t *, uint32_t max) { return xdr_string(x, p, max); }},
        {"bytes", text,
         [](XdrStream *x, char **p, uint32_t *n, uint32_t max) { return xdr_bytes(x, p, n, max); }},
        {"array", arr,
         [](XdrStream *x, char **p, uint32_t *n, uint32_t max) {
             return xdr_array(x, p, n, max, 4, (xdrproc_t)xdr_int);
         }},
        {"array of strings", strings,
         [](XdrStream *x, char **p, uint32_t *n, uint32_t max) {
             /* its strings decoded without a limit, freed with one of 4 */
             return xdr_array(x, p, n, max, sizeof(char *),
                              x->x_op == XDR_FREE ? (xdrproc_t)shortString
                                                  : (xdrproc_t)xdr_wrapstring);
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        char *p = NULL;
        uint32_t n = 0;
        Dec d(k.wire);
        ASSERT_EQ(1, k.run(d.x(), &p, &n, 100));
        ASSERT_NE(nullptr, p);
        EXPECT_GT(rxtest_AllocCount(), c0);
        // The maximum 1 is below every length and count decoded here (9, 9, 3 and 2), so applying
        // it would fail the call and leave the block allocated.
        EXPECT_EQ(1, k.run(freeStream(), &p, &n, 1));
        EXPECT_EQ(nullptr, p);
        EXPECT_EQ(c0, rxtest_AllocCount());
        EXPECT_EQ(b0, rxtest_AllocBytes());
    }
}

/* an element procedure that fails on its third call */
int failThird(XdrStream *x, int32_t *v, uint32_t)
{
    // The count outlasts a decode, so a call with a NULL value must reset it before each use.
    static int calls;
    if (v == NULL) {
        calls = 0;
        return 1;
    }
    // Fails before touching the stream or the element, leaving the third slot as the array code
    // prepared it.
    if (++calls == 3)
        return 0;
    return xdr_int(x, v);
}

TEST(RxXdr, ArraysCountZeroPartialFailureAndFree)
{
    int64_t c0 = rxtest_AllocCount(), b0 = rxtest_AllocBytes();
    char *arr = NULL;
    uint32_t n = 0;

    Dec d0(be({0}));
    // A count of 0 succeeds without allocating, so NULL is a valid decoded array and the free pass
    // after it must accept it.
    ASSERT_EQ(1, xdr_array(d0.x(), &arr, &n, 10, 4, (xdrproc_t)xdr_int));
    EXPECT_EQ(nullptr, arr);
    ASSERT_EQ(1, xdr_array(freeStream(), &arr, &n, 10, 4, (xdrproc_t)xdr_int));
    EXPECT_EQ(c0, rxtest_AllocCount());

    int32_t vals[3] = {7, -1, 300};
    char *vp = (char *)vals;
    n = 3;
    Enc e;
    ASSERT_EQ(1, xdr_arrayN(e.x(), &vp, &n, 3, 4, (xdrproc_t)xdr_int));
    EXPECT_EQ(be({3, 7, 0xffffffff, 300}), e.bytes());
    EXPECT_EQ(0, xdr_array(Enc().x(), &vp, &n, 2, 4, (xdrproc_t)xdr_int));

    /* the third element fails: two are filled, the array stays allocated
     * until the free pass */
    failThird(NULL, NULL, 0);
    Dec d(be({4, 10, 20, 30, 40}));
    arr = NULL;
    EXPECT_EQ(0, xdr_array(d.x(), &arr, &n, 10, 4, (xdrproc_t)failThird));
    ASSERT_NE(nullptr, arr);
    EXPECT_EQ(4u, n);
    EXPECT_EQ(10, ((int32_t *)arr)[0]);
    EXPECT_EQ(20, ((int32_t *)arr)[1]);
    // The untouched slot reads 0, so the block is cleared before its elements are decoded. With
    // pointer elements this lets the free pass tell a slot that was never filled.
    EXPECT_EQ(0, ((int32_t *)arr)[2]);
    // All 4 x 4 = 16 bytes are taken up front, not as elements arrive.
    EXPECT_EQ(b0 + 16, rxtest_AllocBytes());
    // The pointer and n have to stay together after the failure, because the free pass takes both
    // to release all four slots.
    ASSERT_EQ(1, xdr_array(freeStream(), &arr, &n, 10, 4, (xdrproc_t)xdr_int));
    EXPECT_EQ(nullptr, arr);
    EXPECT_EQ(c0, rxtest_AllocCount());
    EXPECT_EQ(b0, rxtest_AllocBytes());
}

TEST(RxXdr, ArrayCountsWhoseByteSizeOverflowsAreRefused)
{
    int64_t c0 = rxtest_AllocCount();
    // Products in 32 bits: 0x40000001 x 4 is 0x100000004, which wraps to 4, so a block for one
    // element would be filled with over a billion. 0xffffffff x 2 wraps to 0xfffffffe.
    struct {
        uint32_t count, elsize;
    } cases[] = {
        {0x40000000, 4},   /* wraps to exactly 0 */
        {0x40000001, 4},   /* wraps to 4 */
        {0x02000000, 128}, /* wraps to 0 */
        {0xffffffff, 2},
        {1, 0},            /* elements without size */
    };
    for (auto &c : cases) {
        // Real words follow the count, so a decode that got past the size check would have data to
        // store instead of failing for want of input.
        Dec d(be({c.count, 1, 2, 3, 4}));
        char *arr = NULL;
        uint32_t n = 0;
        EXPECT_EQ(0, xdr_array(d.x(), &arr, &n, 0xffffffff, c.elsize, (xdrproc_t)xdr_int))
            << c.count << " x " << c.elsize;
        EXPECT_EQ(nullptr, arr);
        // Only the count was consumed, which shows the refusal came before any element.
        EXPECT_EQ(4u, d.pos());
        /* the record's free pass then has nothing to free, and succeeds */
        EXPECT_EQ(1, xdr_array(freeStream(), &arr, &n, 0xffffffff, c.elsize, (xdrproc_t)xdr_int))
            << c.count << " x " << c.elsize;
    }
    EXPECT_EQ(c0, rxtest_AllocCount());
}

TEST(RxXdr, VectorHasNoCountOnTheWire)
{
    uint16_t v[3] = {1, 2, 0xffff};
    Enc e;
    // Memory advances by the element size 2 while the wire advances by 4, as each u_short fills a
    // unit. The count must be known to both sides.
    ASSERT_EQ(1, xdr_vector(e.x(), (char *)v, 3, 2, (xdrproc_t)xdr_u_short));
    EXPECT_EQ(be({1, 2, 0xffff}), e.bytes());

    uint16_t out[3] = {0, 0, 0};
    // Two units for three elements: the first two are stored before the third read fails.
    Dec d(be({5, 6}));
    EXPECT_EQ(0, xdr_vector(d.x(), (char *)out, 3, 2, (xdrproc_t)xdr_u_short));
    EXPECT_EQ(5, out[0]);
    EXPECT_EQ(6, out[1]);
}

TEST(RxXdr, UnionPicksItsArmOrDefaultOrFails)
{
    // The entry with a NULL procedure ends the list, so its 0 is not an arm's value.
    xdr_discrim arms[] = {{1, (xdrproc_t)xdr_int}, {2, (xdrproc_t)xdr_u_short}, {0, NULL}};
    int32_t disc, body = 0;

    Dec d(be({2, 0x1234ffff}));
    ASSERT_EQ(1, xdr_union(d.x(), &disc, (char *)&body, arms, NULL));
    EXPECT_EQ(2, disc);
    uint16_t arm;
    // The u_short arm writes just the first two bytes of body. Copying those out gives 0xffff on
    // either byte order, which reading body as an int would not.
    memcpy(&arm, &body, 2);
    EXPECT_EQ(0xffff, arm);

    // 9 matches neither arm, so the default procedure decodes the 77.
    Dec d2(be({9, 77}));
    body = 0;
    ASSERT_EQ(1, xdr_union(d2.x(), &disc, (char *)&body, arms, (xdrproc_t)xdr_int));
    EXPECT_EQ(77, body);

    /* no match and no default: fails after the discriminant was read */
    Dec d3(be({9, 77}));
    EXPECT_EQ(0, xdr_union(d3.x(), &disc, (char *)&body, arms, NULL));
    EXPECT_EQ(9, disc);
    EXPECT_EQ(4u, d3.pos());

    Enc e;
    disc = 1;
    body = -3;
    ASSERT_EQ(1, xdr_union(e.x(), &disc, (char *)&body, arms, NULL));
    EXPECT_EQ(be({1, 0xfffffffd}), e.bytes());
}

/* A record of the shape the generated routines produce: a name, opaque
 * bytes and a counted array of strings. */
struct Rec {
    char *name;
    char *blob;
    uint32_t blobLen;
    char *names;     /* array of char* */
    uint32_t nNames;
};

int xdr_Rec(XdrStream *x, Rec *r)
{
    // The chain stops at the first failure and leaves later fields as they were. A record must
    // therefore be zeroed before a decode, or the free pass would take stale pointers for
    // allocated blocks.
    return xdr_string(x, &r->name, 64) && xdr_bytes(x, &r->blob, &r->blobLen, 64) &&
           xdr_array(x, &r->names, &r->nNames, 8, sizeof(char *), (xdrproc_t)xdr_wrapstring);
}

TEST(RxXdr, DecodeThenFreePassBalancesTheAllocator)
{
    int64_t c0 = rxtest_AllocCount(), b0 = rxtest_AllocBytes();
    // The empty name is in the middle so that its one-byte block is counted among longer
    // neighbours.
    char n1[] = "first", n2[] = "", n3[] = "third one";
    char *names[3] = {n1, n2, n3};
    char blob[3] = {9, 8, 7};
    char nm[] = "record";
    Rec in = {nm, blob, 3, (char *)names, 3};

    Enc e;
    ASSERT_EQ(1, xdr_Rec(e.x(), &in));
    Bytes wire = e.bytes();

    Rec out = {};
    Dec d(wire);
    ASSERT_EQ(1, xdr_Rec(d.x(), &out));
    EXPECT_STREQ("record", out.name);
    ASSERT_EQ(3u, out.nNames);
    EXPECT_STREQ("third one", ((char **)out.names)[2]);
    EXPECT_GT(rxtest_AllocCount(), c0);
    ASSERT_EQ(1, xdr_Rec(freeStream(), &out));
    EXPECT_EQ(c0, rxtest_AllocCount());
    EXPECT_EQ(b0, rxtest_AllocBytes());

    /* cut short in the middle of the array: the free pass releases what the
     * decode took */
    for (size_t cut = 4; cut < wire.size(); cut += 4) {
        Rec part = {};
        Dec dc(Bytes(wire.begin(), wire.begin() + (long)cut));
        EXPECT_EQ(0, xdr_Rec(dc.x(), &part));
        // Runs on whatever the failed decode left; the allocator totals below are what judge it.
        xdr_Rec(freeStream(), &part);
        EXPECT_EQ(c0, rxtest_AllocCount()) << "cut at " << cut;
        EXPECT_EQ(b0, rxtest_AllocBytes()) << "cut at " << cut;
    }
}

} // namespace
