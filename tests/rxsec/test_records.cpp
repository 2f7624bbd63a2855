/* The interfaces' records on the wire: sizes, byte-exact encodings of the
 * records whose layout matters most, round trips of all of them, and the
 * counted records' limits. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "fsint/vlint.h"
#include "fsint/yexint.h"
#include "rxstat/rxstat.h"
#include "tests/rxsec/rxsectest.h"
#include "yex/yex_uuid.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Returns just the bytes written, copied out of the static buffer so that the next call cannot
// change them. With ok given, the result is handed to the caller and a refusal is no test failure;
// without it the encoding must succeed.
template <typename T> Bytes encode(int (*fn)(XdrStream *, T *), T *rec, bool *ok = nullptr)
{
    static char buf[8192];
    XdrMem m;
    xdrmem_create(&m, buf, sizeof buf, XDR_ENCODE);
    int r = fn(&m.xdrs, rec);
    if (ok)
        *ok = r;
    else
        EXPECT_EQ(1, r);
    return Bytes(buf, buf + xdrmem_getpos(&m.xdrs));
}

// The stream ends exactly where b ends, so a record cut short runs out of input and gives 0. The
// cast drops const only to suit xdrmem_create.
template <typename T> int decode(int (*fn)(XdrStream *, T *), T *rec, const Bytes &b)
{
    XdrMem m;
    xdrmem_create(&m, (char *)b.data(), (uint32_t)b.size(), XDR_DECODE);
    return fn(&m.xdrs, rec);
}

// Since 37 is odd, the values repeat only after 256 bytes, so neighbouring fields differ and a
// swapped or skipped one shows. It overwrites every byte of the record, so it suits only types
// without pointers.
template <typename T> void fillPattern(T *rec, uint8_t seed)
{
    uint8_t *b = (uint8_t *)rec;
    for (size_t i = 0; i < sizeof *rec; i++)
        b[i] = (uint8_t)(seed + i * 37);
}

/* size on the wire, and encode(decode(bytes)) gives the bytes back; a cut
 * short stream fails the decode at every unit */
template <typename T> void roundTrip(int (*fn)(XdrStream *, T *), uint32_t units, T *rec)
{
    Bytes b = encode(fn, rec);
    ASSERT_EQ(units * 4, b.size());
    T *back = new T();
    ASSERT_EQ(1, decode(fn, back, b));
    // Compares the encodings and not the structures, whose padding bytes never travel and need not
    // match.
    EXPECT_EQ(b, encode(fn, back));
    // Small records are cut at each unit and larger ones at intervals: 3 units give a step of 1,
    // 108 units a step of 7.
    for (uint32_t n = 0; n < units; n += 1 + units / 16) {
        Bytes cut(b.begin(), b.begin() + n * 4);
        EXPECT_EQ(0, decode(fn, back, cut)) << n;
    }
    delete back;
}

// Reads one unit as a big-endian number, the byte order of XDR, whatever the order of the host.
uint32_t word(const Bytes &b, size_t unit)
{
    return ((uint32_t)b[unit * 4] << 24) | ((uint32_t)b[unit * 4 + 1] << 16) |
           ((uint32_t)b[unit * 4 + 2] << 8) | b[unit * 4 + 3];
}

// Sizes are given in units of four bytes. The seed comes from the line number, so records get
// different patterns. The fix runs after the filling and can adjust the record through r before it
// is encoded.
#define ROUND_TRIP_WITH(type, units, fix) \
    do {                                  \
        SCOPED_TRACE(#type);              \
        type *r = new type();             \
        fillPattern(r, __LINE__);         \
        fix;                              \
        roundTrip(xdr_##type, units, r);  \
        delete r;                         \
    } while (0)
#define ROUND_TRIP(type, units) ROUND_TRIP_WITH(type, units, (void)0)
/* a decoded volume name is always terminated */
#define ROUND_TRIP_NAMED(type, units) ROUND_TRIP_WITH(type, units, r->name[VL_MAXNAMELEN - 1] = 0)

TEST(Records, FixedRecordSizesAndRoundTrips)
{
    ROUND_TRIP(YEXFid, 3);
    ROUND_TRIP(YEXCallBack, 3);
    ROUND_TRIP(YEXVolSync, 6);
    ROUND_TRIP(YEXFetchStatus, 21);
    ROUND_TRIP(YEXOldFetchStatus, 16);
    ROUND_TRIP(YEXStoreStatus, 6);
    ROUND_TRIP(BD, 3);
    ROUND_TRIP(DiskName, 8);
    ROUND_TRIP(YEXDBLockDesc, 8);
    ROUND_TRIP(YEXDBLock, 24);
    ROUND_TRIP(YEXDBCacheEntry, 22);
    ROUND_TRIP(interfaceAddr, 108);
    ROUND_TRIP(YEXFetchVolumeStatus, 12);
    ROUND_TRIP(YEXStoreVolumeStatus, 3);
    ROUND_TRIP(YEXVolumeInfo, 24);
    ROUND_TRIP(VolumeInfo, 16);
    ROUND_TRIP(TarnDisk, 10);
    // The sum follows the groups of fields in the record and comes to 145 units, or 580 bytes.
    ROUND_TRIP(TarnStatistics, 5 + 1 + 4 + 1 + 3 + 1 + 6 + 24 + 100);
    ROUND_TRIP(ResidencyCmdInputs, 1 + 3 + 6 + 200 + 256);
    ROUND_TRIP(ResidencyCmdOutputs, 1 + 21 + 6 + 200 + 256);
    ROUND_TRIP_NAMED(vldbentry, 96);
    ROUND_TRIP_NAMED(nvldbentry, 119);
    ROUND_TRIP_NAMED(uvldbentry, 262);
    ROUND_TRIP(ListAddrByAttributes, 15);
    ROUND_TRIP_NAMED(VldbUpdateEntry, 120);
    ROUND_TRIP(VldbListByAttributes, 6);
    ROUND_TRIP(vital_vlheader, 10);
    ROUND_TRIP(vldstats, 106);
    ROUND_TRIP(VLCallBack, 4);
    // serverList is an array type and is passed without an address. The negative last entry checks
    // that the sign survives: -8 travels as 0xfffffff8.
    serverList sl = {1, 2, 3, 4, 5, 6, 7, -8};
    Bytes b = encode(xdr_serverList, sl);
    ASSERT_EQ(32u, b.size());
    EXPECT_EQ(0xfffffff8u, word(b, 7));
}

TEST(Records, FetchStatusWordsInOrder)
{
    YEXFetchStatus st;
    uint32_t *w = (uint32_t *)&st;
    // Gives each word its own index as the top byte, so word 5 is 0x05010101 and a misplaced word
    // can be identified from its value.
    for (int i = 0; i < 21; i++)
        w[i] = 0x01000000u * (uint32_t)i + 0x10101u;
    Bytes b = encode(xdr_YEXFetchStatus, &st);
    for (int i = 0; i < 21; i++)
        EXPECT_EQ(w[i], word(b, i)) << i;
    // The loop only ties wire order to memory order; these three checks tie named fields to their
    // positions as well.
    EXPECT_EQ(st.FileType, word(b, 1));
    EXPECT_EQ(st.DataVersionHigh, word(b, 17));
    EXPECT_EQ(st.LockCount, word(b, 18));
}

TEST(Records, LockDescriptionAndCacheEntryBytes)
{
    YEXDBLockDesc d = {(char)0x81, 1, -2, 3, 0, 100, -1, 0x7777};
    Bytes b = encode(xdr_YEXDBLockDesc, &d);
    // Narrow signed fields are widened with their sign to a full word: the char 0x81 becomes
    // 0xffffff81 and -2 becomes 0xfffffffe. Decoding must narrow them back to the same values.
    const uint32_t want[8] = {0xffffff81, 1, 0xfffffffe, 3, 0, 100, 0xffffffff, 0x7777};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(want[i], word(b, i)) << i;
    YEXDBLockDesc back;
    ASSERT_EQ(1, decode(xdr_YEXDBLockDesc, &back, b));
    EXPECT_EQ((char)0x81, back.waitStates);
    EXPECT_EQ(-2, back.readersReading);

    YEXDBCacheEntry ce;
    memset(&ce, 0, sizeof ce);
    ce.addr = 0x11;
    ce.netFid = {0x20, 0x21, 0x22};
    ce.lock = d;
    ce.refCount = -1;
    ce.mvstat = 2;
    ce.states = (char)0xf0;
    b = encode(xdr_YEXDBCacheEntry, &ce);
    ASSERT_EQ(88u, b.size());
    EXPECT_EQ(0x11u, word(b, 0));
    // The fid takes words 2 to 4, so word 3 is its second member. The lock starts at word 7 with
    // the sign-extended 0x81.
    EXPECT_EQ(0x21u, word(b, 3));
    EXPECT_EQ(0xffffff81u, word(b, 7));
    EXPECT_EQ(0xffffffffu, word(b, 17));
    EXPECT_EQ(2u, word(b, 20));
    EXPECT_EQ(0xfffffff0u, word(b, 21));
}

TEST(Records, InterfaceRecordCarriesTheUuidSignExtended)
{
    interfaceAddr ia;
    memset(&ia, 0, sizeof ia);
    ia.numberOfInterfaces = 2;
    ia.uuid.node[4] = 0xaa;
    ia.uuid.node[5] = 0x77;
    ia.addr_in[0] = 0x0100007f;
    ia.mtu[31] = 1500;
    Bytes b = encode(xdr_interfaceAddr, &ia);
    ASSERT_EQ(432u, b.size());
    EXPECT_EQ(2u, word(b, 0));
    // Word 0 is the count and the uuid takes words 1 to 11, its last two node bytes being words 10
    // and 11. 0xaa has its top bit set and is sign-extended, while 0x77 is not changed.
    EXPECT_EQ(0xffffffaau, word(b, 10));
    EXPECT_EQ(0x77u, word(b, 11));
    EXPECT_EQ(0x0100007fu, word(b, 12));
    // Three arrays of 32 words follow the first 12 words, so the last mtu is word 12 + 95 = 107.
    EXPECT_EQ(1500u, word(b, 107));
}

TEST(Records, EntryNamesAreTerminatedWhateverTheServerSent)
{
    vldbentry e;
    // Fills the name with no terminator at all. The decoder must write one into the last of the 65
    // places, which leaves a length of 64.
    memset(&e, 'v', sizeof e);
    Bytes b = encode(xdr_vldbentry, &e);
    vldbentry back;
    ASSERT_EQ(1, decode(xdr_vldbentry, &back, b));
    EXPECT_EQ(64u, strlen(back.name));
    /* a site count of 9 decodes: it is only a number */
    e.nSites = 9;
    b = encode(xdr_vldbentry, &e);
    ASSERT_EQ(1, decode(xdr_vldbentry, &back, b));
    EXPECT_EQ(9, back.nSites);
}

TEST(Records, UuidSitesOfTheThirdEntryForm)
{
    uvldbentry e;
    memset(&e, 0, sizeof e);
    strcpy(e.name, "root.cell");
    e.nSites = 2;
    e.siteUuid[0].time_low = 0x0a000001;            /* a plain address */
    e.siteFlags[0] = VLSITE_RW;
    e.siteUuid[1].node[4] = 0xaa;
    e.siteFlags[1] = VLSITE_RO | VLSITE_UUID;
    Bytes b = encode(xdr_uvldbentry, &e);
    ASSERT_EQ(1048u, b.size());
    EXPECT_EQ((uint32_t)'r', word(b, 0));
    // Each character of the name takes a whole word, so the 65 of them fill words 0 to 64 and the
    // site count comes next.
    EXPECT_EQ(2u, word(b, 65));
    EXPECT_EQ(0x0a000001u, word(b, 66));
    // The uuids start at word 66 with 11 words each. The second site's uuid starts at 77, and
    // node[4] is 9 words into it.
    EXPECT_EQ(0xffffffaau, word(b, 66 + 11 + 9));
    // Thirteen uuids take 143 words and 26 more words come before the flags; the final 1 picks the
    // second site, giving word 236.
    EXPECT_EQ((uint32_t)(VLSITE_RO | VLSITE_UUID), word(b, 66 + 143 + 26 + 1));
}

TEST(Records, CountedRecordLimits)
{
    // One entry more than the limit of 50, so that the refused count of 51 still points at real
    // memory.
    std::vector<YEXFid> fids(51);
    for (uint32_t count : {0u, 1u, 50u, 51u}) {
        SCOPED_TRACE(count);
        YEXCBFids a = {count, fids.data()};
        bool ok;
        Bytes b = encode(xdr_YEXCBFids, &a, &ok);
        EXPECT_EQ(count <= 50, ok);
        /* a count the sender wrote anyway */
        Bytes forged = {0, 0, 0, (uint8_t)count};
        // The body has its full length for the forged count, 616 bytes for 51 fids. A refusal
        // therefore comes from the limit and not from a stream that ends early.
        forged.resize(4 + count * 12);
        YEXCBFids d = {0, NULL};
        EXPECT_EQ(count <= 50 ? 1 : 0, decode(xdr_YEXCBFids, &d, forged));
        XdrMem m;
        // A free pass must leave the pointer NULL after a successful decode and after a refused
        // one alike.
        xdrmem_create(&m, NULL, 0, XDR_FREE);
        xdr_YEXCBFids(&m.xdrs, &d);
        EXPECT_EQ(nullptr, d.YEXCBFids_val);
    }

    std::vector<char> bytes(1025, 'q');
    for (uint32_t n : {1024u, 1025u}) {
        YEXOpaque o = {n, bytes.data()};
        bool ok;
        encode(xdr_YEXOpaque, &o, &ok);
        EXPECT_EQ(n <= 1024, ok) << n;
    }

    struct {
        int (*fn)(XdrStream *, char **);
        size_t max;
    } strings[] = {{xdr_rxstub_name, 256}, {xdr_rxstub_text, 1024}, {xdr_vlname, 65}};
    for (auto &s : strings) {
        // Exactly the maximum must pass and one character more must be refused.
        for (size_t n : {s.max, s.max + 1}) {
            std::string text(n, 'n');
            char *p = &text[0];
            bool ok;
            encode(s.fn, &p, &ok);
            EXPECT_EQ(n <= s.max, ok) << s.max << " " << n;
        }
        char *none = NULL;
        bool ok;
        encode(s.fn, &none, &ok);
        // A NULL string is refused by the encoder and is not sent as an empty one.
        EXPECT_FALSE(ok);
    }
}

TEST(Records, AddressListCountsNeverMakeLargeAllocations)
{
    int64_t base = rxtest_AllocCount();
    // The list starts just over the limit. The larger counts test the size computation: 0x10000000
    // addresses would need 1 GiB, and 0x40000000 times 4 wraps to 0 in 32 bits. The stream itself
    // carries only a single address.
    for (uint32_t count : {(uint32_t)VL_MAXADDRS + 1, 0x10000000u, 0x40000000u, 0xffffffffu}) {
        Bytes b = {(uint8_t)(count >> 24), (uint8_t)(count >> 16), (uint8_t)(count >> 8),
                   (uint8_t)count, 0, 0, 0, 1};
        bulkaddrs a = {0, NULL};
        EXPECT_EQ(0, decode(xdr_bulkaddrs, &a, b)) << count;
        EXPECT_EQ(nullptr, a.bulkaddrs_val);
        // An unchanged allocation count shows that the count was refused before any memory was
        // requested, not that memory was obtained and released.
        EXPECT_EQ(base, rxtest_AllocCount());
    }
    /* zero addresses leave the pointer NULL */
    bulkaddrs a = {0, NULL};
    EXPECT_EQ(1, decode(xdr_bulkaddrs, &a, Bytes{0, 0, 0, 0}));
    EXPECT_EQ(nullptr, a.bulkaddrs_val);
}

TEST(Records, StatisticsArray)
{
    uint32_t words[3] = {1, 2, 0xffffffff};
    // The length counts words. With the leading count, three words make 16 bytes on the wire.
    rpcStats s = {3, words};
    Bytes b = encode(xdr_rpcStats, &s);
    ASSERT_EQ(16u, b.size());
    EXPECT_EQ(3u, word(b, 0));
    EXPECT_EQ(0xffffffffu, word(b, 3));
}

}  // namespace
