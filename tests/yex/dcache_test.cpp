/* File data through the data cache against the test cell over loopback,
 * for the disk cache (real chunk files on the stand-in's hostfs) and the
 * memory cache alike: chunks fetched on demand and served from the cache,
 * dirty chunks stored in runs, a cache smaller than the file, restart on
 * the same chunk files, fetches and stores that fail, a full cache
 * partition, replies that lie about their length, and several readers and
 * a writer at once. */
#include "tests/yex/vctest.h"

#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <linux24/harness.h>

#include "tests/cell/cell_ctl.h"
#include "tests/kernel/ktest.h"
#include "tests/yex/dctest.h"

namespace {

ktest::RootEnv *const root_env =
    static_cast<ktest::RootEnv *>(::testing::AddGlobalTestEnvironment(new ktest::RootEnv));

const uint32_t kVol = CMTEST_ROOTVOL;

ino_t hostIno(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

/* a file's times set through the kernel's name space */
void setTimes(const std::string &rel, time_t t)
{
    std::string p = rel;
    struct dentry *dp;
    ASSERT_EQ(0, osi_lookupname(&p[0], YEX_UIOSYS, 1, nullptr, &dp)) << rel;
    struct iattr a;
    memset(&a, 0, sizeof a);
    a.ia_valid = ATTR_ATIME | ATTR_MTIME | ATTR_ATIME_SET | ATTR_MTIME_SET;
    a.ia_atime = a.ia_mtime = t;
    EXPECT_EQ(0, notify_change(dp, &a)) << rel;
    dput(dp);
}

off_t hostSize(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class DataCache : public VCTest, public ::testing::WithParamInterface<DCBackend> {
  protected:
    void SetUp() override
    {
        VCTest::SetUp();
        dctest_SetRoot(root_env->dir);
        startCellAndPool(200);
    }
    void TearDown() override
    {
        lx_net_set_faults(nullptr);
        lx_hostfs_fail_writes(0);
        if (dctest_Running())
            dctest_StopCache();
        VCTest::TearDown();
    }
    DCacheSetup setup(int files, int logchunk = 0)
    {
        DCacheSetup s;
        s.backend = GetParam();
        s.files = files;
        s.logchunk = logchunk;
        return s;
    }
    /* the cell's file (made or changed by "another client") holding the
     * pattern: its entry, held */
    struct VCache *file(const std::string &path, size_t len, uint32_t seed)
    {
        std::istringstream a(cell->cmd("fill " + std::to_string(kVol) + " " + path + " " + std::to_string(len) +
                                       " " + std::to_string(seed)));
        std::string ok;
        uint32_t vnode = 0, unique = 0;
        a >> ok >> vnode >> unique;
        EXPECT_EQ("ok", ok);
        cellDo("wait");
        return get({1, {kVol, vnode, unique}});
    }
    /* the status is fetched again at the next use, as after a broken promise */
    void verify(struct VCache *avc)
    {
        struct Req r = request();
        EXPECT_EQ(0, yex_VerifyVCache(avc, &r));
    }
    std::string read(struct VCache *avc, int32_t pos, int32_t len, bool *ok = nullptr)
    {
        struct Req r = request();
        std::string out;
        bool good = dctest_Read(avc, &r, pos, len, &out);
        if (ok)
            *ok = good;
        else
            EXPECT_TRUE(good);
        return out;
    }
    std::string cellSum(const std::string &path) { return cell->cmd("sum " + std::to_string(kVol) + " " + path); }
    static std::string sumOf(const std::string &data)
    {
        char hex[17];
        snprintf(hex, sizeof hex, "%016llx", (unsigned long long)cell_Sum(data));
        return "ok " + std::to_string(data.size()) + " " + hex;
    }
    int64_t fetches() { return calls(cell, RXYEX_FETCHDATA); }
    int64_t stores() { return calls(cell, RXYEX_STOREDATA); }
    /* the servers a failed call marked down come back */
    void serversBack() { yex_CheckServers(1, nullptr); }
};

std::string backendName(const ::testing::TestParamInfo<DCBackend> &i)
{
    return i.param == DC_DISK ? "Disk" : "Memory";
}

/* ---- fetch on demand ---- */

class DataCacheFetch : public DataCache {};

TEST_P(DataCacheFetch, ChunksAreFetchedOnDemandAndThenServedFromTheCache)
{
    for (int logchunk : {0, 12}) {
        SCOPED_TRACE(logchunk);
        ASSERT_EQ(0, dctest_StartCache(setup(120, logchunk)));
        int32_t csize = yex_OtherCSize;
        const int nchunks = 8;
        int32_t len = (nchunks - 1) * csize + 1234;
        std::string name = "f" + std::to_string(logchunk);
        struct VCache *avc = file(name, (size_t)len, 1);
        ASSERT_NE(nullptr, avc);
        int64_t f0 = fetches();
        EXPECT_EQ(sumOf(cell_Pattern((size_t)len, 1)), sumOf(read(avc, 0, len)));
        EXPECT_EQ(f0 + nchunks, fetches());
        EXPECT_EQ(csize, yex_ChunkSize(0));
        /* again: every chunk from the cache */
        EXPECT_EQ(sumOf(cell_Pattern((size_t)len, 1)), sumOf(read(avc, 0, len)));
        EXPECT_EQ(f0 + nchunks, fetches());
        /* the offset of a position within its chunk */
        int32_t off, avail;
        struct Req r = request();
        int32_t inner = 4464 % csize; /* 70000 with the default size */
        struct DCache *tdc = yex_GetDCache(avc, csize + inner, &r, &off, &avail, YEX_GDC_SETLOCKS);
        ASSERT_NE(nullptr, tdc);
        EXPECT_EQ(1, tdc->f.chunk);
        EXPECT_EQ(inner, off);
        EXPECT_EQ(csize - inner, avail);
        yex_PutDCache(tdc);
        /* a chunk past the end is current and empty without a call */
        tdc = yex_GetDCache(avc, len + 3 * csize, &r, &off, &avail, YEX_GDC_SETLOCKS);
        ASSERT_NE(nullptr, tdc);
        EXPECT_GE(0, avail);
        EXPECT_EQ(0, tdc->f.chunkBytes);
        yex_PutDCache(tdc);
        EXPECT_EQ(f0 + nchunks, fetches());
        /* a broken promise with the data unchanged fetches no data */
        breakFile(name);
        EXPECT_FALSE(avc->states & YEX_VSTATD);
        verify(avc);
        EXPECT_EQ(sumOf(cell_Pattern((size_t)len, 1)), sumOf(read(avc, 0, len)));
        EXPECT_EQ(f0 + nchunks, fetches());
        /* a new data version: only the chunks read again are fetched */
        file(name, (size_t)len, 2);
        verify(avc);
        std::string two = cell_Pattern((size_t)len, 2);
        EXPECT_EQ(two.substr((size_t)(2 * csize), 10), read(avc, 2 * csize, 10));
        EXPECT_EQ(f0 + nchunks + 1, fetches());
        EXPECT_EQ(sumOf(two), sumOf(read(avc, 0, len)));
        EXPECT_EQ(f0 + 2 * nchunks, fetches());
        dctest_StopCache();
    }
}

TEST_P(DataCacheFetch, ADirectoryIsOneChunk)
{
    ASSERT_EQ(0, dctest_StartCache(setup(20, 10)));
    ASSERT_EQ(0, cell->cmd("mkdir " + std::to_string(kVol) + " d").rfind("ok", 0));
    for (int i = 0; i < 120; i++)
        ASSERT_EQ(0, cell->cmd("mkfile " + std::to_string(kVol) + " d/name-of-entry-" + std::to_string(i))
                         .rfind("ok", 0));
    std::istringstream a(cell->cmd("stat " + std::to_string(kVol) + " d"));
    std::string ok;
    uint32_t vnode, unique, dv, len;
    a >> ok >> vnode >> unique >> dv >> len;
    ASSERT_GT(len, (uint32_t)yex_OtherCSize * 2);
    struct VCache *dir = get({1, {kVol, vnode, unique}});
    ASSERT_NE(nullptr, dir);
    ASSERT_EQ(YEX_IFDIR, vType(dir));
    int64_t f0 = fetches();
    std::string got = read(dir, 0, (int32_t)len);
    EXPECT_EQ(f0 + 1, fetches());
    EXPECT_EQ("ok 0 999999999", cell->cmd("lastfetch"));
    std::string hex = cell->cmd("read " + std::to_string(kVol) + " d");
    EXPECT_EQ("ok " + cell_HexOf(got), hex);
    /* any position of a directory is in its one chunk */
    int32_t off, avail;
    struct Req r = request();
    struct DCache *tdc = yex_GetDCache(dir, 3000, &r, &off, &avail, YEX_GDC_SETLOCKS);
    ASSERT_NE(nullptr, tdc);
    EXPECT_EQ(0, tdc->f.chunk);
    EXPECT_EQ(3000, off);
    EXPECT_EQ((int32_t)len - 3000, avail);
    yex_PutDCache(tdc);
    EXPECT_EQ(f0 + 1, fetches());
    dctest_StopCache();
}

/* ---- stores ---- */

class DataCacheStore : public DataCache {};

TEST_P(DataCacheStore, DirtyChunksGoBackInRuns)
{
    ASSERT_EQ(0, dctest_StartCache(setup(60, 12)));
    const int32_t c = 4096, len = 6 * c + 100;
    struct VCache *avc = file("w", (size_t)len, 3);
    ASSERT_NE(nullptr, avc);
    std::string want = cell_Pattern((size_t)len, 3);
    EXPECT_EQ(sumOf(want), sumOf(read(avc, 0, len)));
    int64_t s0 = stores(), f0 = fetches();
    struct Req r = request();
    for (int chunk : {0, 1, 2, 5}) {
        std::string bytes = "chunk " + std::to_string(chunk) + " written";
        ASSERT_EQ(0, dctest_Write(avc, &r, chunk * c + 17, bytes));
        want.replace((size_t)(chunk * c + 17), bytes.size(), bytes);
    }
    EXPECT_EQ(4, yex_stats_cmperf.words[YEX_PERF_MODIFIED_CHUNKS]);
    EXPECT_EQ(0, dctest_Store(avc, &r, 0));
    EXPECT_EQ(s0 + 2, stores());
    EXPECT_EQ(sumOf(want), cellSum("w"));
    EXPECT_EQ(0, yex_stats_cmperf.words[YEX_PERF_MODIFIED_CHUNKS]);
    /* this client alone changed the file: its chunks are current */
    EXPECT_EQ(sumOf(want), sumOf(read(avc, 0, len)));
    EXPECT_EQ(f0, fetches());

    /* a new length alone goes as a store without data */
    ObtainWriteLock(&avc->lock, 2);
    EXPECT_EQ(0, yex_TruncateAllSegments(avc, 10000, &r, nullptr));
    ReleaseWriteLock(&avc->lock);
    EXPECT_EQ(0, dctest_Store(avc, &r, 0));
    EXPECT_EQ(s0 + 3, stores());
    EXPECT_EQ("ok 10000 0 10000", cell->cmd("laststore"));
    EXPECT_EQ(sumOf(want.substr(0, 10000)), cellSum("w"));
    EXPECT_EQ(sumOf(want.substr(0, 10000)), sumOf(read(avc, 0, 10000)));
    /* and so does a length extended without data */
    ObtainWriteLock(&avc->lock, 3);
    EXPECT_EQ(0, yex_TruncateAllSegments(avc, 30000, &r, nullptr));
    ReleaseWriteLock(&avc->lock);
    EXPECT_EQ(0, dctest_Store(avc, &r, 0));
    EXPECT_EQ(s0 + 4, stores());
    EXPECT_EQ(sumOf(want.substr(0, 10000) + std::string(20000, '\0')), cellSum("w"));
    dctest_StopCache();
}

TEST_P(DataCacheStore, SixtyFiveDirtyChunksTakeTwoRounds)
{
    ASSERT_EQ(0, dctest_StartCache(setup(100, 10)));
    struct VCache *avc = file("many", 0, 0);
    ASSERT_NE(nullptr, avc);
    std::string data = cell_Pattern(65 * 1024, 4);
    struct Req r = request();
    ASSERT_EQ(0, dctest_Write(avc, &r, 0, data));
    int64_t s0 = stores();
    EXPECT_EQ(0, dctest_Store(avc, &r, 0));
    EXPECT_EQ(s0 + 2, stores());
    EXPECT_EQ(sumOf(data), cellSum("many"));
    EXPECT_EQ("ok 65536 1024 66560", cell->cmd("laststore"));
    dctest_StopCache();
}

TEST_P(DataCacheStore, AFailedStoreKeepsTheDataDirty)
{
    ASSERT_EQ(0, dctest_StartCache(setup(40, 12)));
    struct VCache *avc = file("s", 3 * 4096, 5);
    ASSERT_NE(nullptr, avc);
    std::string want = cell_Pattern(3 * 4096, 5);
    struct Req r = request();
    ASSERT_EQ(0, dctest_Write(avc, &r, 5000, "local"));
    want.replace(5000, 5, "local");
    /* the network fails: without flag 4 the caller hears nothing, the chunk
     * stays dirty; with it the error comes back */
    ASSERT_EQ("ok", cell->cmd("fault 133 -1 -1"));
    EXPECT_EQ(0, dctest_Store(avc, &r, 0));
    EXPECT_EQ(1, yex_stats_cmperf.words[YEX_PERF_MODIFIED_CHUNKS]);
    serversBack();
    struct Req r2 = request();
    EXPECT_NE(0, dctest_Store(avc, &r2, YEX_ASYNC_REPORT));
    EXPECT_EQ(1, yex_stats_cmperf.words[YEX_PERF_MODIFIED_CHUNKS]);
    EXPECT_EQ(sumOf(cell_Pattern(3 * 4096, 5)), cellSum("s"));
    /* stored again once the server answers */
    ASSERT_EQ("ok", cell->cmd("nofaults"));
    serversBack();
    struct Req r3 = request();
    EXPECT_EQ(0, dctest_Store(avc, &r3, 0));
    EXPECT_EQ(0, yex_stats_cmperf.words[YEX_PERF_MODIFIED_CHUNKS]);
    EXPECT_EQ(sumOf(want), cellSum("s"));

    /* a permanent refusal throws the local change away and is reported */
    struct Req r4 = request();
    ASSERT_EQ(0, dctest_Write(avc, &r4, 100, "refused"));
    ASSERT_EQ("ok", cell->cmd("fault 133 13 1"));
    EXPECT_EQ(EACCES, dctest_Store(avc, &r4, 0));
    EXPECT_EQ(0, yex_stats_cmperf.words[YEX_PERF_MODIFIED_CHUNKS]);
    EXPECT_EQ(nullptr, dctest_Chunk(avc, 0));
    EXPECT_EQ(sumOf(want), cellSum("s"));
    struct Req r5 = request();
    EXPECT_EQ(0, yex_VerifyVCache(avc, &r5));
    EXPECT_EQ(sumOf(want), sumOf(read(avc, 0, 3 * 4096)));
    dctest_StopCache();
}

/* ---- size ---- */

class DataCacheSize : public DataCache {};

TEST_P(DataCacheSize, AFileLargerThanTheCache)
{
    /* 24 chunks of 4 KB; the file has 60 */
    ASSERT_EQ(0, dctest_StartCache(setup(24, 12)));
    struct VCache *dirty = file("dirty", 2 * 4096, 6);
    struct VCache *other = file("other", 4096, 7);
    struct VCache *big = file("big", 60 * 4096, 8);
    ASSERT_TRUE(dirty && other && big);
    struct Req r = request();
    std::string d = cell_Pattern(2 * 4096, 6);
    ASSERT_EQ(0, dctest_Write(dirty, &r, 0, "not yet stored"));
    d.replace(0, 14, "not yet stored");
    ASSERT_EQ(0, dctest_Write(dirty, &r, 4096 + 10, "neither"));
    d.replace(4096 + 10, 7, "neither");
    int32_t off, avail;
    struct DCache *inUse = yex_GetDCache(other, 0, &r, &off, &avail, YEX_GDC_SETLOCKS);
    ASSERT_NE(nullptr, inUse);
    EXPECT_EQ(sumOf(cell_Pattern(60 * 4096, 8)), sumOf(read(big, 0, 60 * 4096)));
    /* as the periodic daemon pokes the truncation thread */
    yex_MaybeWakeupTruncateDaemon();
    ASSERT_TRUE(dctest_TruncationIdle());
    EXPECT_LE((int64_t)(yex_blocksUsed - yex_blocksDiscarded) * 100, (int64_t)yex_cacheBlocks * 95);
    EXPECT_GE(yex_freeDCCount - yex_discardDCCount, yex_cacheFiles / 20);
    /* the dirty and the held chunks stayed */
    EXPECT_EQ(2, yex_stats_cmperf.words[YEX_PERF_MODIFIED_CHUNKS]);
    EXPECT_EQ(inUse, dctest_Chunk(other, 0));
    EXPECT_EQ(sumOf(cell_Pattern(4096, 7)), sumOf(read(other, 0, 4096)));
    yex_PutDCache(inUse);
    int64_t f0 = fetches();
    EXPECT_EQ(sumOf(d), sumOf(read(dirty, 0, 2 * 4096)));
    EXPECT_EQ(f0, fetches());
    EXPECT_EQ(0, dctest_Store(dirty, &r, 0));
    EXPECT_EQ(sumOf(d), cellSum("dirty"));
    dctest_StopCache();
}

/* ---- faults ---- */

class DataCacheFaults : public DataCache {};

TEST_P(DataCacheFaults, AFetchThatFailsHalfWayLeavesNothingValid)
{
    ASSERT_EQ(0, dctest_StartCache(setup(40)));
    const int32_t len = 200000;
    struct VCache *avc = file("half", (size_t)len, 9);
    ASSERT_NE(nullptr, avc);
    ASSERT_EQ("ok", cell->cmd("fetchcut 1 30000"));
    bool ok = true;
    read(avc, 65536, 100, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(nullptr, dctest_Chunk(avc, 1));
    /* fetched whole at the next use */
    serversBack();
    struct Req r = request();
    EXPECT_EQ(0, yex_VerifyVCache(avc, &r));
    int64_t f0 = fetches();
    EXPECT_EQ(sumOf(cell_Pattern((size_t)len, 9)), sumOf(read(avc, 0, len)));
    EXPECT_EQ(f0 + 4, fetches());
    /* with datagrams lost on the way the chunks still arrive whole */
    file("half", (size_t)len, 10);
    verify(avc);
    struct lx_net_faults loss = {};
    loss.every_nth_drop = 7;
    lx_net_set_faults(&loss);
    EXPECT_EQ(sumOf(cell_Pattern((size_t)len, 10)), sumOf(read(avc, 0, len)));
    lx_net_set_faults(nullptr);
    dctest_StopCache();
}

TEST_P(DataCacheFaults, ReplyLengthsBeyondTheChunkAreRefused)
{
    ASSERT_EQ(0, dctest_StartCache(setup(40, 12)));
    struct VCache *avc = file("lies", 3 * 4096, 11);
    ASSERT_NE(nullptr, avc);
    for (int32_t lie : {4097, 100000000, -5, -2147483647}) {
        SCOPED_TRACE(lie);
        ASSERT_EQ("ok", cell->cmd("fetchlie 1 " + std::to_string(lie)));
        bool ok = true;
        read(avc, 4096, 10, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(nullptr, dctest_Chunk(avc, 1));
        for (int slot = 0; slot < yex_cacheFiles; slot++) {
            if (GetParam() == DC_DISK) {
                EXPECT_LE(hostSize(dctest_ChunkFile(slot)), 4096) << slot;
            } else {
                EXPECT_LE(memCache[slot].size, 4096) << slot;
            }
        }
        serversBack();
        struct Req r = request();
        EXPECT_EQ(0, yex_VerifyVCache(avc, &r));
    }
    EXPECT_EQ(sumOf(cell_Pattern(3 * 4096, 11)), sumOf(read(avc, 0, 3 * 4096)));
    dctest_StopCache();
}

TEST_P(DataCacheFaults, AForeignFilesDataMayComeInBlocks)
{
    ASSERT_EQ(0, dctest_StartCache(setup(40, 12)));
    struct VCache *avc = file("blocks", 3 * 4096 + 10, 18);
    ASSERT_NE(nullptr, avc);
    /* to a file of this cell a first length with its top bit set is a lie */
    ASSERT_EQ("ok", cell->cmd("fetchblocks 1"));
    bool ok = true;
    read(avc, 0, 10, &ok);
    EXPECT_FALSE(ok);
    serversBack();
    verify(avc);
    /* a foreign cell's file is received whole from both blocks */
    avc->states |= YEX_VFOREIGN;
    ASSERT_EQ("ok", cell->cmd("fetchblocks 4"));
    EXPECT_EQ(sumOf(cell_Pattern(3 * 4096 + 10, 18)), sumOf(read(avc, 0, 3 * 4096 + 10)));
    dctest_StopCache();
}

/* ---- several at once ---- */

class DataCacheConcurrency : public DataCache {};

TEST_P(DataCacheConcurrency, ReadersOfOneAndOfOtherFilesAndAWriterAtOnce)
{
    ASSERT_EQ(0, dctest_StartCache(setup(200, 14)));
    const int32_t len = 20 * 16384 + 77;
    struct VCache *shared = file("shared", (size_t)len, 12);
    std::vector<struct VCache *> own;
    for (int i = 0; i < 3; i++)
        own.push_back(file("own" + std::to_string(i), (size_t)len, 13 + (uint32_t)i));
    struct VCache *w = file("written", (size_t)len, 20);
    ASSERT_TRUE(shared && w);
    int64_t f0 = fetches();
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++) {
        ts.push_back(rxtest_Thread([&, i] {
            struct Req r = request(2000 + i);
            std::string out;
            for (int round = 0; round < 3; round++) {
                if (!dctest_Read(shared, &r, 0, len, &out) || out != cell_Pattern((size_t)len, 12))
                    bad++;
            }
        }));
    }
    for (int i = 0; i < 3; i++) {
        ts.push_back(rxtest_Thread([&, i] {
            struct Req r = request(3000 + i);
            std::string out;
            if (!dctest_Read(own[(size_t)i], &r, 0, len, &out) || out != cell_Pattern((size_t)len, 13 + (uint32_t)i))
                bad++;
        }));
    }
    std::string written = cell_Pattern((size_t)len, 20);
    ts.push_back(rxtest_Thread([&] {
        struct Req r = request(4000);
        for (int k = 0; k < 10; k++) {
            std::string b = "write " + std::to_string(k);
            if (dctest_Write(w, &r, k * 30000 + 5, b) != 0)
                bad++;
            written.replace((size_t)(k * 30000 + 5), b.size(), b);
            if (k % 3 == 2 && dctest_Store(w, &r, 0) != 0)
                bad++;
        }
        if (dctest_Store(w, &r, 0) != 0)
            bad++;
    }));
    {
        RxOutside out;
        for (auto &t : ts)
            t.join();
    }
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(sumOf(written), cellSum("written"));
    /* the shared file's chunks were each fetched once, whoever asked first */
    int64_t sharedAndOwn = 21 * 4;
    EXPECT_LE(fetches() - f0, sharedAndOwn + 21);
    for (int slot = 0; slot < yex_cacheFiles; slot++) {
        struct DCache *tdc = yex_indexTable[slot];
        if (tdc) {
            EXPECT_EQ(0, tdc->refCount) << slot;
        }
    }
    dctest_StopCache();
}

TEST_P(DataCacheConcurrency, APromiseBreaksWhileAFetchWaitsForItsData)
{
    ASSERT_EQ(0, dctest_StartCache(setup(40, 12)));
    struct VCache *promised = file("promised", 100, 21);
    struct VCache *avc = file("fetched", 3 * 4096, 22);
    ASSERT_TRUE(promised && avc);
    ASSERT_TRUE(promised->states & YEX_VSTATD);
    /* the cell breaks the other file's promise after the fetch's request
     * came and waits for the client's answer before it sends any data: the
     * client answers while its fetch waits on the stream */
    cellDo("breakon " + std::to_string(RXYEX_FETCHDATA) + " " + std::to_string(kVol) + " promised");
    EXPECT_EQ(sumOf(cell_Pattern(3 * 4096, 22)), sumOf(read(avc, 0, 3 * 4096)));
    EXPECT_FALSE(promised->states & YEX_VSTATD);
    std::istringstream b(cell->cmd("breaks"));
    std::string ok;
    int64_t sent = 0, failed = -1;
    b >> ok >> sent >> failed;
    EXPECT_EQ("ok", ok);
    EXPECT_EQ(0, failed);
    dctest_StopCache();
}

/* ---- the disk cache only ---- */

class DataCacheDisk : public DataCache {};

TEST_P(DataCacheDisk, ARestartUsesTheValidChunksItFinds)
{
    ASSERT_EQ(0, dctest_StartCache(setup(30)));
    const int32_t len = 5 * 65536 + 300;
    struct VCache *avc = file("kept", (size_t)len, 14);
    ASSERT_NE(nullptr, avc);
    EXPECT_EQ(sumOf(cell_Pattern((size_t)len, 14)), sumOf(read(avc, 0, len)));
    int spoilt = dctest_Chunk(avc, 3)->index;
    dctest_StopCache();
    /* one chunk file no longer agrees with its record; the others were
     * written well before the cache info file's last change (changed through
     * the kernel, as a machine that ran on after its last write would have) */
    struct osi_file *f = osi_UFSOpen((uint32_t)hostIno(dctest_ChunkFile(spoilt)));
    ASSERT_EQ(5, yex_osi_Write(f, (int32_t)f->size, "extra", 5));
    osi_UFSClose(f);
    time_t now = (time_t)osi_Time();
    for (int i = 0; i < 30; i++)
        setTimes("/cache/D" + std::to_string(i), now - 300);
    setTimes("/cache/CacheItems", now + 300);
    int64_t f0 = fetches();
    ASSERT_EQ(0, dctest_StartCache(setup(30)));
    EXPECT_EQ(5, yex_cacheFilesWithData);
    EXPECT_EQ(0, hostSize(dctest_ChunkFile(spoilt)));
    EXPECT_EQ(nullptr, dctest_Chunk(avc, 3));
    EXPECT_EQ(sumOf(cell_Pattern((size_t)len, 14)), sumOf(read(avc, 0, len)));
    EXPECT_EQ(f0 + 1, fetches());
    dctest_StopCache();
}

TEST_P(DataCacheDisk, AFullCachePartitionLosesNothing)
{
    ASSERT_EQ(0, dctest_StartCache(setup(30)));
    struct VCache *cached = file("cached", 100000, 15);
    struct VCache *dirty = file("dirty", 100000, 16);
    struct VCache *fresh = file("fresh", 100000, 17);
    ASSERT_TRUE(cached && dirty && fresh);
    EXPECT_EQ(sumOf(cell_Pattern(100000, 15)), sumOf(read(cached, 0, 100000)));
    struct Req r = request();
    std::string d = cell_Pattern(100000, 16);
    ASSERT_EQ(0, dctest_Write(dirty, &r, 70000, "before the partition filled"));
    d.replace(70000, 27, "before the partition filled");
    cmtest_ClearLog();
    lx_hostfs_fail_writes(ENOSPC);
    /* the writer is refused; nothing it wrote before is lost */
    EXPECT_EQ(-1, dctest_Write(dirty, &r, 10, "refused"));
    EXPECT_TRUE(cmtest_Logged("Cache partition is FULL"));
    /* a fetch cannot be kept: no partial chunk is taken for valid */
    bool ok = true;
    read(fresh, 0, 10, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(nullptr, dctest_Chunk(fresh, 0));
    serversBack();
    /* what the cache holds is still read, and the dirty chunk still stored */
    EXPECT_EQ(sumOf(cell_Pattern(100000, 15)), sumOf(read(cached, 0, 100000)));
    EXPECT_EQ(0, dctest_Store(dirty, &r, 0));
    EXPECT_EQ(sumOf(d), cellSum("dirty"));
    lx_hostfs_fail_writes(0);
    struct Req r2 = request();
    EXPECT_EQ(0, yex_VerifyVCache(fresh, &r2));
    EXPECT_EQ(sumOf(cell_Pattern(100000, 17)), sumOf(read(fresh, 0, 100000)));
    dctest_StopCache();
}

INSTANTIATE_TEST_SUITE_P(Backends, DataCacheFetch, ::testing::Values(DC_DISK, DC_MEMORY), backendName);
INSTANTIATE_TEST_SUITE_P(Backends, DataCacheStore, ::testing::Values(DC_DISK, DC_MEMORY), backendName);
INSTANTIATE_TEST_SUITE_P(Backends, DataCacheSize, ::testing::Values(DC_DISK, DC_MEMORY), backendName);
INSTANTIATE_TEST_SUITE_P(Backends, DataCacheFaults, ::testing::Values(DC_DISK, DC_MEMORY), backendName);
INSTANTIATE_TEST_SUITE_P(Backends, DataCacheConcurrency, ::testing::Values(DC_DISK, DC_MEMORY), backendName);
INSTANTIATE_TEST_SUITE_P(Disk, DataCacheDisk, ::testing::Values(DC_DISK), backendName);

} // namespace
