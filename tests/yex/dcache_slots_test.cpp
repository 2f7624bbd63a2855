/* The data cache's slots without a file server: chunk arithmetic and block
 * charges, replacement, the start-up check of chunk files and the cache
 * info file, the write-through of slot records, the truncation thread, the
 * memory back end's blocks and the warnings of a failed store. Real chunk
 * files on the stand-in's hostfs for the disk back end. */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <linux24/harness.h>

#include "rx/rx_kernel.h"
#include "tests/kernel/ktest.h"
#include "tests/rx/rxtest.h"
#include "tests/yex/dctest.h"

namespace {

// Registered during static initialisation, before the tests run. GoogleTest owns the environment
// and deletes it; the pointer is kept so that SetUp can read its directory.
ktest::RootEnv *const root_env =
    static_cast<ktest::RootEnv *>(::testing::AddGlobalTestEnvironment(new ktest::RootEnv));

// A file that cannot be opened reads as an empty string, so compare sizes or contents where the
// difference matters.
std::string readHost(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeHost(const std::string &path, const std::string &data)
{
    // The temporary stream is closed at the end of the statement, so the data is on disk before a
    // following setMtime or stat. Truncating in place also keeps the inode of a file that already
    // exists, and a cache that has it open sees the new bytes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

void setMtime(const std::string &path, time_t t)
{
    struct utimbuf u = {t, t};
    utime(path.c_str(), &u);
}

off_t hostSize(const std::string &path)
{
    struct stat st;
    // -1 keeps a missing file apart from an empty one, which gives 0; the tests for emptied chunk
    // files rely on that.
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

ino_t hostIno(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

/* a status entry of a file nobody serves (no status fetch is made) */
struct VCache *fakeFile(uint32_t vnode, uint32_t length)
{
    // The fake files share cell 1 and volume 7 and differ in vnode and unique (vnode 2 gets unique
    // 102), so a comparison of vnodes is enough to tell them apart.
    struct CellFid fid = {1, {7, vnode, vnode + 100}};
    // The new entry is made under the write lock on the status entries' table.
    ObtainWriteLock(&yex_xvcache, 1);
    struct VCache *avc = yex_NewVCache(&fid, nullptr);
    ReleaseWriteLock(&yex_xvcache);
    avc->m.Length = length;
    avc->m.DataVersion.low = 3;
    return avc;
}

class DCacheSlots : public ::testing::Test {
  protected:
    struct super_block sb;
    void SetUp() override
    {
        // TearDown undoes this call, so it comes first and the rest of the set-up runs inside it.
        // The log is cleared last, so that a test's log checks see nothing from the set-up.
        rxtest_Enter();
        osi_Init();
        yex_InitStats();
        dctest_SetRoot(root_env->dir);
        memset(&sb, 0, sizeof sb);
        // The global points into the fixture, so it is good only for the life of this one test;
        // each SetUp points it at its own zeroed block.
        yex_globalVFS = &sb;
        osi_dnlc_init();
        yex_vcacheInit(100);
        lx_log_clear();
    }
    void TearDown() override { rxtest_Leave(); }

    /* every slot holds a chunk of 4096 bytes of one of these files (slot i:
     * file i % nfiles), with equal access stamps */
    std::vector<struct VCache *> fill(int nfiles)
    {
        std::vector<struct VCache *> f;
        // A length of 16 MB keeps the chunks asked for below inside the file: 40 slots over 4
        // files need chunks 0 to 9 of each.
        for (int i = 0; i < nfiles; i++)
            f.push_back(fakeFile(2 * (uint32_t)i + 2, 1 << 24));
        // The next chunk number of each file. There is room for 64 files, so nfiles must not
        // exceed that.
        int per[64] = {};
        for (int s = 0; s < yex_cacheFiles; s++) {
            int32_t off, len;
            struct VCache *avc = f[(size_t)(s % nfiles)];
            // With YEX_GDC_NOFETCH the slot is set up without asking a server, which is why a null
            // request will do.
            struct DCache *tdc =
                yex_GetDCache(avc, yex_ChunkToBase(per[s % nfiles]++), nullptr, &off, &len, YEX_GDC_NOFETCH);
            EXPECT_NE(nullptr, tdc);
            ObtainWriteLock(&yex_xdcache, 2);
            // The size is recorded and charged without writing data: at 4096 bytes each chunk
            // costs four blocks. Tests that look at the chunk files have to write the bytes
            // themselves.
            yex_AdjustSize(tdc, 4096);
            ReleaseWriteLock(&yex_xdcache);
            // The reference has to go, since a held chunk cannot be replaced.
            yex_PutDCache(tdc);
        }
        // The stamps are levelled after the last chunk has been made, so that no slot looks newer
        // merely because it was filled later.
        for (int s = 0; s < yex_cacheFiles; s++)
            yex_indexTimes[s] = 1000;
        return f;
    }
};

TEST_F(DCacheSlots, ChunkArithmeticAndBlockCharges)
{
    // No cache has been started here, so the rows rest on the 64 KB chunk size in force without
    // one: 70000 is 65536 + 4464, hence chunk 1 at offset 4464.
    struct {
        int32_t pos, chunk, base, offset;
    } rows[] = {{0, 0, 0, 0}, {65535, 0, 0, 65535}, {65536, 1, 65536, 0}, {70000, 1, 65536, 4464},
                {131072, 2, 131072, 0}, {131071, 1, 65536, 65535}};
    for (auto &r : rows) {
        EXPECT_EQ(r.chunk, yex_Chunk(r.pos)) << r.pos;
        EXPECT_EQ(r.base, yex_ChunkBase(r.pos)) << r.pos;
        EXPECT_EQ(r.base, yex_ChunkToBase(r.chunk)) << r.pos;
        EXPECT_EQ(r.offset, yex_ChunkOffset(r.pos)) << r.pos;
    }
    // The mask is the fragment size less one, and the charge is in 1 KB blocks after rounding up
    // to a fragment. One byte with mask 4095 takes 4096 bytes, or 4 blocks; 1025 bytes with mask
    // 1023 take 2048, or 2.
    struct {
        int32_t mask, bytes, blocks;
    } charges[] = {{1023, 1, 1}, {4095, 1, 4}, {1023, 0, 0}, {1023, 1024, 1}, {1023, 1025, 2}, {4095, 65536, 64}};
    int32_t saved = yex_fsfragsize;
    for (auto &c : charges) {
        yex_fsfragsize = c.mask;
        EXPECT_EQ(c.blocks, yex_BlockCharge(c.bytes)) << c.mask << " " << c.bytes;
    }
    // The fragment mask is a global, so it is put back before the caches below are started.
    yex_fsfragsize = saved;
    /* log2 sizes outside 10..30 are taken as 8 KB chunks */
    for (int logchunk : {31, 9, -1, 13}) {
        DCacheSetup s;
        s.backend = DC_MEMORY;
        s.files = 4;
        s.logchunk = logchunk;
        ASSERT_EQ(0, dctest_StartCache(s));
        EXPECT_EQ(13, yex_LogChunk) << logchunk;
        EXPECT_EQ(8192, yex_FirstCSize);
        EXPECT_EQ(8192, yex_OtherCSize);
        EXPECT_EQ(4 * 8, yex_cacheBlocks);
        dctest_StopCache();
    }
}

TEST_F(DCacheSlots, ReplacementTakesTheOldestAndSparesDirtyAndOpenFiles)
{
    DCacheSetup s;
    s.backend = DC_MEMORY;
    s.files = 40;
    s.logchunk = 12;
    // Without the thread nothing frees slots behind the test's back, and the counts below follow
    // from its own calls alone.
    s.truncation = false;
    ASSERT_EQ(0, dctest_StartCache(s));
    std::vector<struct VCache *> f = fill(4);
    EXPECT_EQ(0, yex_freeDCCount);
    int32_t used = yex_blocksUsed;
    EXPECT_EQ(40 * 4, used);

    /* equal stamps: the sixteen lowest slots go; chunks with bytes are discarded */
    ObtainWriteLock(&yex_xdcache, 3);
    yex_GetDownD(16, nullptr);
    ReleaseWriteLock(&yex_xdcache);
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(i < 16, (yex_indexFlags[i] & IFDiscarded) != 0) << i;
    // Discarding only marks a chunk: its blocks stay in yex_blocksUsed until it is freed. Here 160
    // remain used, 64 of them discarded, and the loop below brings the figure down to 24 x 4 = 96.
    EXPECT_EQ(16, yex_discardDCCount);
    EXPECT_EQ(16 * 4, yex_blocksDiscarded);
    EXPECT_EQ(used, yex_blocksUsed);
    while (yex_blocksDiscarded)
        yex_FreeDiscardedDCache();
    EXPECT_EQ(16, yex_freeDCCount);
    EXPECT_EQ(24 * 4, yex_blocksUsed);

    /* slots 16-39 hold chunks of files 0-3; a dirty slot is never taken, an
     * open file's chunks only once nothing else can go */
    auto fileOf = [&](int slot) {
        for (size_t k = 0; k < f.size(); k++)
            if (yex_indexTable[slot]->f.fid.Fid.Vnode == f[k]->fid.Fid.Vnode)
                return (int)k;
        return -1;
    };
    std::vector<int> others, ofOpen;
    for (int i = 16; i < 40; i++)
        (fileOf(i) == 1 ? ofOpen : others).push_back(i);
    // The lowest slot that is not file 1's. With slot i holding file i % 4 this is slot 16, and
    // the next two in the list are 18 and 19, as 17 belongs to file 1. Those two must go below,
    // although the dirty slot is just as old and comes before them.
    int dirty = others[0];
    others.erase(others.begin());
    yex_MarkDataMod(yex_indexTable[dirty]);
    // Setting the count is enough to make the file look open. Its stamps of 10 against 1000 would
    // put its chunks first by age, so their survival shows that being open outweighs age.
    f[1]->opens = 1;
    for (int i = 16; i < 40; i++)
        yex_indexTimes[i] = fileOf(i) == 1 ? 10 : 1000; /* the open file's chunks are the oldest */
    ObtainWriteLock(&yex_xdcache, 4);
    yex_GetDownD(16 + 2, nullptr); /* 16 are free already: two more */
    ReleaseWriteLock(&yex_xdcache);
    EXPECT_TRUE(yex_indexFlags[dirty] & IFDataMod);
    EXPECT_FALSE(yex_indexFlags[dirty] & (IFFree | IFDiscarded));
    auto gone = [](const std::vector<int> &slots) {
        std::vector<int> g;
        for (int i : slots)
            if (yex_indexFlags[i] & (IFFree | IFDiscarded))
                g.push_back(i);
        return g;
    };
    EXPECT_EQ((std::vector<int>{others[0], others[1]}), gone(others));
    EXPECT_TRUE(gone(ofOpen).empty());

    /* only the open file's chunks and the dirty one are left to take */
    for (int i : others) {
        if (!(yex_indexFlags[i] & (IFFree | IFDiscarded))) {
            // The slots not yet taken are flushed by hand under the lock. yex_GetDSlot returns the
            // slot with a reference, which is dropped directly while the lock is still held.
            ObtainWriteLock(&yex_xdcache, 5);
            struct DCache *tdc = yex_GetDSlot(i, nullptr);
            yex_FlushDCache(tdc);
            tdc->refCount--;
            ReleaseWriteLock(&yex_xdcache);
        }
    }
    // Emptying the discarded list first makes the free count alone the starting point. Seven slots
    // are then left in use, the dirty one and six of file 1, and two more than the free ones are
    // asked for.
    while (yex_blocksDiscarded)
        yex_FreeDiscardedDCache();
    int before = yex_freeDCCount;
    ObtainWriteLock(&yex_xdcache, 6);
    yex_GetDownD(before + 2, nullptr);
    ReleaseWriteLock(&yex_xdcache);
    EXPECT_EQ(before + 2, yex_freeDCCount + yex_discardDCCount);
    EXPECT_EQ((std::vector<int>{ofOpen[0], ofOpen[1]}), gone(ofOpen));
    EXPECT_TRUE(yex_indexFlags[dirty] & IFDataMod);
    /* a held chunk is never taken */
    int32_t off, len;
    // Chunk 7 of file 1 sits in slot 1 + 4 x 7 = 29, which the step before left alone as it took
    // 17 and 21. All 40 slots are then asked for, which cannot be met: the held and the dirty slot
    // have to stay.
    struct DCache *held = yex_GetDCache(f[1], yex_ChunkToBase(7), nullptr, &off, &len, YEX_GDC_NOFETCH);
    ASSERT_NE(nullptr, held);
    ObtainWriteLock(&yex_xdcache, 7);
    yex_GetDownD(40, nullptr);
    ReleaseWriteLock(&yex_xdcache);
    EXPECT_FALSE(yex_indexFlags[held->index] & (IFFree | IFDiscarded));
    EXPECT_TRUE(yex_indexFlags[dirty] & IFDataMod);
    EXPECT_FALSE(yex_indexFlags[dirty] & (IFFree | IFDiscarded));
    yex_PutDCache(held);
    dctest_StopCache();
}

/* A cache info file of this cache's chunk size with records for the slots,
 * and chunk files of the given sizes. */
struct Slot {
    int32_t bytes;       /* of the record */
    int32_t fileBytes;   /* of the chunk file */
    uint8_t states;
    uint32_t volume;
    int inodeOff;        /* the record names another inode */
    int recordAge;       /* record time: now - this */
    int fileAge;         /* file modification time: now - this */
};

TEST_F(DCacheSlots, StartUpCheckOfEveryChunkFile)
{
    const time_t now = (time_t)osi_Time();
    struct {
        const char *what;
        Slot s;
        // Ages count back from the time given to the cache info file. A sound row has its file
        // changed 600 seconds ago and its record written 500 seconds ago, both well before that
        // time and in that order. The rows with an age of 100 come too near it, and 600 against
        // 500 puts the record before the file's change.
        bool kept;
    } rows[] = {
        {"sound", {3000, 3000, 0, 5, 0, 500, 600}, true},
        {"empty and sound", {0, 0, 0, 5, 0, 500, 600}, true},
        {"being changed", {3000, 3000, DWriting, 5, 0, 500, 600}, false},
        {"holds nothing", {3000, 3000, 0, 0, 0, 500, 600}, false},
        {"size differs", {3000, 2999, 0, 5, 0, 500, 600}, false},
        {"file changed near the last write", {3000, 3000, 0, 5, 0, 500, 100}, false},
        {"record written near the last write", {3000, 3000, 0, 5, 0, 100, 600}, false},
        {"record older than the file", {3000, 3000, 0, 5, 0, 600, 500}, false},
        {"another file's record", {3000, 3000, 0, 5, 1, 500, 600}, false},
        {"more bytes than a chunk holds", {3000000, 3000000, 0, 5, 0, 500, 600}, false},
    };
    const int n = (int)(sizeof rows / sizeof rows[0]);
    std::filesystem::create_directories(dctest_HostPath("/cache"));
    std::string info;
    // The chunk sizes have to agree with those of the cache started below, or the records would be
    // dropped as a whole and no row would be judged by itself.
    struct CacheInfoHeader h = {YEX_CACHEINFO_MAGIC, YEX_CACHEINFO_VERSION, 65536, 65536};
    info.append(reinterpret_cast<char *>(&h), sizeof h);
    for (int i = 0; i < n; i++) {
        // The chunk file has to exist before its inode is put in the record, and its time is set
        // after the write, which would otherwise leave the current time on it.
        writeHost(dctest_ChunkFile(i), std::string((size_t)rows[i].s.fileBytes, 'x'));
        struct DSlot d;
        memset(&d, 0, sizeof d);
        d.fid = {1, {rows[i].s.volume, 2, 9}};
        // Apart from the row with volume 0, the records name one file and differ in chunk number,
        // so a single status entry finds row i at chunk i.
        d.chunk = i;
        d.dvLow = 4;
        d.inode = (int32_t)hostIno(dctest_ChunkFile(i)) + rows[i].s.inodeOff;
        d.chunkBytes = rows[i].s.bytes;
        d.states = rows[i].s.states;
        d.modTime = (uint32_t)(now - rows[i].s.recordAge);
        info.append(reinterpret_cast<char *>(&d), sizeof d);
        setMtime(dctest_ChunkFile(i), now - rows[i].s.fileAge);
    }
    writeHost(dctest_HostPath("/cache/CacheItems"), info);
    setMtime(dctest_HostPath("/cache/CacheItems"), now);
    DCacheSetup s;
    s.files = n;
    ASSERT_EQ(0, dctest_StartCache(s));
    struct CellFid fid = {1, {5, 2, 9}};
    ObtainWriteLock(&yex_xvcache, 8);
    struct VCache *avc = yex_NewVCache(&fid, nullptr);
    ReleaseWriteLock(&yex_xvcache);
    int32_t blocks = 0;
    for (int i = 0; i < n; i++) {
        // The slot's flag and the lookup by file and offset have to agree: a refused slot is free
        // and cannot be found, and its chunk file has been cut to nothing.
        bool free = yex_indexFlags[i] & IFFree;
        EXPECT_EQ(!rows[i].kept, free) << rows[i].what;
        struct DCache *tdc = yex_FindDCache(avc, yex_ChunkToBase(i));
        EXPECT_EQ(rows[i].kept, tdc != nullptr) << rows[i].what;
        if (tdc)
            yex_PutDCache(tdc);
        if (!rows[i].kept) {
            EXPECT_EQ(0, hostSize(dctest_ChunkFile(i))) << rows[i].what;
        } else {
            blocks += yex_BlockCharge(rows[i].s.fileBytes);
        }
    }
    EXPECT_EQ(blocks, yex_blocksUsed);
    // Two rows are kept but the empty one holds no data, so it does not count.
    EXPECT_EQ(1, yex_cacheFilesWithData);
    /* more files than slots */
    std::string extra = "/cache/D0";
    EXPECT_EQ(EINVAL, yex_InitCacheFile(&extra[0], 0));
    /* a path that does not exist */
    dctest_StopCache();
    yex_dcacheInit(2, 128, 2, 0, 0);
    std::string cinfo = "/cache/CacheItems", missing = "/cache/absent";
    ASSERT_EQ(0, yex_InitCacheInfo(&cinfo[0]));
    EXPECT_EQ(ENOENT, yex_InitCacheFile(&missing[0], 0));
    // This cache was set up by hand and not through dctest_StartCache, so the info file is closed
    // and its pointer cleared here before the shutdown.
    osi_UFSClose(yex_cacheInodep);
    yex_cacheInodep = nullptr;
    shutdown_dcache();
}

TEST_F(DCacheSlots, TheCacheInfoFileIsCheckedBeforeItIsTrusted)
{
    std::filesystem::create_directories(dctest_HostPath("/cache"));
    struct CacheInfoHeader good = {YEX_CACHEINFO_MAGIC, YEX_CACHEINFO_VERSION, 65536, 65536};
    auto header = [](const CacheInfoHeader &h) { return std::string(reinterpret_cast<const char *>(&h), sizeof h); };
    struct DSlot rec;
    memset(&rec, 0, sizeof rec);
    rec.fid = {1, {5, 2, 9}};
    rec.chunkBytes = 0;
    std::string r(reinterpret_cast<char *>(&rec), sizeof rec);
    // Each bad header differs from the good one in a single field, so each check is tried alone.
    CacheInfoHeader magic = good, version = good, size = good;
    magic.magic = 0x12345678;
    version.version = 3;
    size.otherCSize = 8192;
    struct {
        const char *what;
        std::string contents;
        // A header takes 16 bytes and a record 44. A file that is refused is cut down to a fresh
        // header; one with a good header keeps its length, even with a partial record at the end.
        off_t size;   /* after the start */
    } rows[] = {
        {"sound, two records", header(good) + r + r, 16 + 88},
        {"wrong magic", header(magic) + r + r, 16},
        {"wrong version", header(version) + r, 16},
        {"another chunk size", header(size) + r, 16},
        {"shorter than its header", header(good).substr(0, 10), 16},
        {"empty", "", 16},
        {"a record cut short", header(good) + r + r.substr(0, 20), 16 + 44 + 20},
    };
    for (auto &row : rows) {
        writeHost(dctest_HostPath("/cache/CacheItems"), row.contents);
        yex_dcacheInit(2, 128, 2, 0, 0);
        std::string cinfo = "/cache/CacheItems";
        ASSERT_EQ(0, yex_InitCacheInfo(&cinfo[0])) << row.what;
        EXPECT_EQ(row.size, hostSize(dctest_HostPath("/cache/CacheItems"))) << row.what;
        EXPECT_EQ(header(good), readHost(dctest_HostPath("/cache/CacheItems")).substr(0, 16)) << row.what;
        /* the records read: slot 1 of a cut record reads as an empty one */
        ObtainWriteLock(&yex_xdcache, 9);
        for (int slot = 0; slot < 2; slot++) {
            struct DCache *tdc = yex_GetDSlot(slot, nullptr);
            // The record counts if the file reaches its end and the header was accepted, which
            // shows as an unchanged length. In the cut file of 80 bytes, slot 0 ends at 60 and is
            // read, while slot 1 would end at 104 and reads as empty, with chunk -1.
            bool whole = (off_t)row.contents.size() >= DSLOT_OFFSET(slot + 1) && row.size == (off_t)row.contents.size();
            EXPECT_EQ(whole ? 5u : 0u, tdc->f.fid.Fid.Volume) << row.what << " slot " << slot;
            if (!whole) {
                EXPECT_EQ(-1, tdc->f.chunk) << row.what;
            }
            tdc->refCount--;
        }
        ReleaseWriteLock(&yex_xdcache);
        osi_UFSClose(yex_cacheInodep);
        yex_cacheInodep = nullptr;
        shutdown_dcache();
    }
}

TEST_F(DCacheSlots, WriteThroughWritesOnlyChangedRecords)
{
    DCacheSetup s;
    s.files = 6;
    ASSERT_EQ(0, dctest_StartCache(s));
    struct VCache *avc = fakeFile(2, 1 << 20);
    std::string before = readHost(dctest_HostPath("/cache/CacheItems"));
    ASSERT_EQ((size_t)16 + 6 * 44, before.size());
    /* nothing changed: only the header is written (here it had been spoilt) */
    std::string spoilt = before;
    // One byte is spoilt in the header and one in slot 3's record, at 16 + 3 x 44 = 148. The
    // header must come back right, while the damage in the record must stay, which proves that the
    // unchanged record was not written.
    spoilt[0] ^= 0x55;
    spoilt[16 + 44 * 3] ^= 0x55;
    writeHost(dctest_HostPath("/cache/CacheItems"), spoilt);
    yex_WriteThroughDSlots();
    std::string now = readHost(dctest_HostPath("/cache/CacheItems"));
    EXPECT_EQ(before.substr(0, 16), now.substr(0, 16));
    EXPECT_EQ(spoilt.substr(16), now.substr(16));
    writeHost(dctest_HostPath("/cache/CacheItems"), before);
    /* two chunks made: their records are written, at 16 + 44 x slot */
    int32_t off, len;
    struct DCache *a = yex_GetDCache(avc, 0, nullptr, &off, &len, YEX_GDC_NOFETCH);
    struct DCache *b = yex_GetDCache(avc, yex_ChunkToBase(3), nullptr, &off, &len, YEX_GDC_NOFETCH);
    ASSERT_TRUE(a && b);
    yex_WriteThroughDSlots();
    now = readHost(dctest_HostPath("/cache/CacheItems"));
    for (struct DCache *d : {a, b}) {
        struct DSlot on;
        memcpy(&on, now.data() + DSLOT_OFFSET(d->index), sizeof on);
        // The record on disk is the byte image of the one in memory. Its DFEntryMod flag is
        // cleared once written, so a later pass has no reason to write it again.
        EXPECT_EQ(0, memcmp(&on, &d->f, sizeof on)) << d->index;
        EXPECT_EQ(2u, on.fid.Fid.Vnode);
        EXPECT_EQ(d->f.chunk, on.chunk);
        EXPECT_FALSE(d->dflags & DFEntryMod);
    }
    for (int slot = 0; slot < 6; slot++) {
        if (slot == a->index || slot == b->index)
            continue;
        EXPECT_EQ(before.substr((size_t)DSLOT_OFFSET(slot), 44), now.substr((size_t)DSLOT_OFFSET(slot), 44)) << slot;
    }
    yex_PutDCache(a);
    yex_PutDCache(b);
    dctest_StopCache();
}

TEST_F(DCacheSlots, TheTruncationThreadKeepsTheCacheWithinItsThresholds)
{
    DCacheSetup s;
    s.files = 40;
    s.logchunk = 12;
    s.truncation = false;
    ASSERT_EQ(0, dctest_StartCache(s));
    fill(4);
    std::string bytes(4096, 'c');
    for (int i = 0; i < 40; i++) {
        /* the chunk files hold what their records say */
        void *file = yex_CFileOpen(yex_indexTable[i]->f.inode);
        ASSERT_EQ(4096, yex_CFileWrite(file, 0, bytes.data(), 4096));
        yex_CFileClose(file);
    }
    EXPECT_EQ(40 * 4, yex_blocksUsed);
    // The thread does not run yet, so this call only leaves the too-full mark, and the thread
    // finds its work waiting when it starts.
    yex_MaybeWakeupTruncateDaemon();
    EXPECT_TRUE(yex_CacheTooFull);
    dctest_StartTruncation();
    // The figures are read only once the thread is idle, since they move while it works.
    ASSERT_TRUE(dctest_TruncationIdle());
    EXPECT_LE((int64_t)(yex_blocksUsed - yex_blocksDiscarded) * 100, (int64_t)yex_cacheBlocks * 85);
    // With 40 slots these limits are 2 and 4 free slots.
    EXPECT_GE(yex_freeDCCount - yex_discardDCCount, yex_cacheFiles / 20);
    EXPECT_GE(yex_freeDCCount, yex_cacheFiles / 10);
    EXPECT_EQ(0, yex_blocksDiscarded);
    int emptied = 0;
    for (int i = 0; i < 40; i++) {
        if (yex_indexFlags[i] & IFFree) {
            EXPECT_EQ(0, hostSize(dctest_ChunkFile(i))) << i;
            emptied++;
        } else {
            EXPECT_EQ(4096, hostSize(dctest_ChunkFile(i))) << i;
        }
    }
    EXPECT_EQ(yex_freeDCCount, emptied);
    EXPECT_EQ(yex_blocksUsed, (40 - emptied) * 4);
    EXPECT_GT(CTD_stats.CTD_nSleeps, 0);
    dctest_StopCache();
}

TEST_F(DCacheSlots, MemoryBlocks)
{
    ASSERT_EQ(0, yex_InitMemCache(4 * 8192, 8192, 0));
    ASSERT_EQ(4, memMaxBlkNumber);
    auto *e = static_cast<struct MemCacheEntry *>(yex_MemCacheOpen(0));
    char buf[30000];
    /* a read at or past the used size gives nothing */
    EXPECT_EQ(0, yex_MemReadBlk(e, 0, buf, 10));
    /* 10 bytes at 100 of an empty block: bytes 0-99 are zeros */
    memset(buf, 0x5a, sizeof buf);
    // The size becomes offset plus length, 100 + 10 = 110, and the gap is zeroed. The read buffer
    // is filled with ones first, so the zeros found must come from the block.
    EXPECT_EQ(10, yex_MemWriteBlk(e, 100, "0123456789", 10));
    EXPECT_EQ(110, e->size);
    EXPECT_EQ(8192, e->dataSize);
    char got[200];
    memset(got, 1, sizeof got);
    EXPECT_EQ(110, yex_MemReadBlk(e, 0, got, 200));
    EXPECT_EQ(std::string(100, '\0'), std::string(got, 100));
    EXPECT_EQ("0123456789", std::string(got + 100, 10));
    EXPECT_EQ(0, yex_MemReadBlk(e, 110, got, 10));
    EXPECT_EQ(0, yex_MemReadBlk(e, -5, got, 10));
    EXPECT_EQ(10, yex_MemReadBlk(e, 100, got, 50));
    /* a write to 20000 grows the block to exactly that */
    EXPECT_EQ(19000, yex_MemWriteBlk(e, 1000, buf, 19000));
    EXPECT_EQ(20000, e->dataSize);
    EXPECT_EQ(20000, e->size);
    EXPECT_EQ(110, yex_MemReadBlk(e, 0, got, 110));
    EXPECT_EQ("0123456789", std::string(got + 100, 10));
    /* negative offsets and sizes, and ends past 2 GB, are refused */
    EXPECT_GT(0, yex_MemWriteBlk(e, -1, buf, 10));
    // 0x7ffffff0 + 100 does not fit in 32 signed bits, so the end must be checked before it is
    // used as a size.
    EXPECT_GT(0, yex_MemWriteBlk(e, 0x7ffffff0, buf, 100));
    EXPECT_EQ(20000, e->size);
    /* a block that cannot grow is kept as it was */
    lx_log_clear();
    rxtest_FailAllocs(1);
    // The end at 30010 lies past the 20000 bytes held and needs a new buffer. The failure has to
    // leave the old buffer, size and contents in place.
    EXPECT_EQ(-ENOMEM, yex_MemWriteBlk(e, 30000, buf, 10));
    rxtest_FailAllocs(0);
    EXPECT_TRUE(lx_log_contains("yex: yex_MemWriteBlk mem alloc failure (30010 bytes)\n"));
    EXPECT_EQ(20000, e->size);
    EXPECT_EQ(20000, e->dataSize);
    EXPECT_EQ(110, yex_MemReadBlk(e, 0, got, 110));
    EXPECT_EQ("0123456789", std::string(got + 100, 10));
    /* truncation to 5000 keeps the block; to 0 gives the grown one back */
    EXPECT_EQ(0, yex_MemCacheTruncate(e, 5000));
    EXPECT_EQ(5000, e->size);
    EXPECT_EQ(20000, e->dataSize);
    // Truncation never lengthens: 9000 is above the current size of 5000, so nothing changes.
    EXPECT_EQ(0, yex_MemCacheTruncate(e, 9000));
    EXPECT_EQ(5000, e->size);
    EXPECT_EQ(0, yex_MemCacheTruncate(e, 0));
    EXPECT_EQ(0, e->size);
    EXPECT_EQ(8192, e->dataSize);
    /* the vectored and uio forms */
    char a[3] = {'a', 'b', 'c'}, b[4] = {'d', 'e', 'f', 'g'};
    struct rx_iovec iov[2] = {{a, 3}, {b, 4}};
    // Seven bytes from offset 2 end at 9. The read of 14 bytes then stops at those 9, four in the
    // first buffer and five in the second.
    EXPECT_EQ(7, yex_MemWritevBlk(e, 2, iov, 2, 7));
    EXPECT_EQ(9, e->size);
    char r1[4], r2[10];
    struct rx_iovec riov[2] = {{r1, 4}, {r2, 10}};
    EXPECT_EQ(9, yex_MemReadvBlk(e, 0, riov, 2, 14));
    EXPECT_EQ(std::string("\0\0ab", 4), std::string(r1, 4));
    EXPECT_EQ("cdefg", std::string(r2, 5));
    struct uio u;
    struct iovec uv;
    setup_uio(&u, &uv, "XYZ", 20, 3, UIO_WRITE, YEX_UIOSYS);
    EXPECT_EQ(0, yex_MemWriteUIO(0, &u));
    EXPECT_EQ(23, e->size);
    char out[40];
    memset(out, 1, sizeof out);
    setup_uio(&u, &uv, out, 18, 40, UIO_READ, YEX_UIOSYS);
    EXPECT_EQ(0, yex_MemReadUIO(0, &u));
    // Reading from 18 in a block of 23 bytes moves 5 and leaves 35 of the 40. Starting at 100,
    // past the end, is no error: it returns 0 with the count untouched.
    EXPECT_EQ(40 - 5, u.uio_resid);
    EXPECT_EQ(std::string("\0\0XYZ", 5), std::string(out, 5));
    setup_uio(&u, &uv, out, 100, 40, UIO_READ, YEX_UIOSYS);
    EXPECT_EQ(0, yex_MemReadUIO(0, &u));
    EXPECT_EQ(40, u.uio_resid);
    // The type is switched to memory just for the shutdown of the memory blocks and then put back,
    // as it is a global that other tests share.
    cacheDiskType = YEX_FCACHE_TYPE_MEM;
    shutdown_memcache();
    cacheDiskType = YEX_FCACHE_TYPE_UFS;
    EXPECT_EQ(0, memMaxBlkNumber);
    EXPECT_EQ(8192, memCacheBlkSize);
}

TEST_F(DCacheSlots, AMemoryCacheWithoutMemoryIsDisabled)
{
    struct VCache *avc = fakeFile(2, 100);
    // Counted after the status entry is made, so that the comparison at the end covers only the
    // failed start and the shutdown: neither may leave an allocation behind.
    int64_t before = rxtest_AllocCount();
    /* blocks beyond the kernel allocator's size come from vmalloc, which fails */
    rxtest_FailAllocs(1);
    lx_fail_kmalloc(-1);
    yex_dcacheInit(3, 0, 3, 18, YEX_CACHE_MEMORY);
    rxtest_FailAllocs(0);
    EXPECT_TRUE(lx_log_contains("memCache allocation failure at 0 KB"));
    EXPECT_TRUE(lx_log_contains("yexd: memory cache too large for available memory.\n"));
    EXPECT_TRUE(dcacheDisabled);
    EXPECT_EQ(0, yex_cacheFiles);
    EXPECT_EQ(0, yex_cacheBlocks);
    EXPECT_EQ(nullptr, memCache);
    int32_t off, len;
    // A disabled cache hands out no chunk, so callers have to cope with a null result.
    EXPECT_EQ(nullptr, yex_GetDCache(avc, 0, nullptr, &off, &len, YEX_GDC_SETLOCKS));
    shutdown_dcache();
    shutdown_memcache();
    EXPECT_EQ(before, rxtest_AllocCount());
}

TEST_F(DCacheSlots, FailedStoreWarnings)
{
    struct {
        int32_t code;
        const char *text;
    } rows[] = {{-1, "yex: failed to store file in volume 7 (network problems)\n"},
                {28, "yex: failed to store file in volume 7 (partition full)\n"},
                {122, "yex: failed to store file in volume 7 (over quota)\n"},
                {5, "yex: failed to store file in volume 7 (error 5)\n"}};
    for (auto &r : rows) {
        // Cleared before each call, so that a message from the previous one cannot satisfy or
        // spoil the check. A last argument of 0 keeps the warning out of this log.
        lx_log_clear();
        yex_StoreWarn(r.code, 7, 1);
        EXPECT_TRUE(lx_log_contains(r.text)) << r.code;
        lx_log_clear();
        yex_StoreWarn(r.code, 7, 0);
        EXPECT_FALSE(lx_log_contains("failed to store")) << r.code;
    }
}

} // namespace
