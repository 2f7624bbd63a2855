/* Open, read, write, close and fsync against the test cell over loopback,
 * for the disk and the memory cache: reads across chunk boundaries and
 * holes, writes in the middle, past the end and after a truncation stored
 * byte-exact by close, fsync, two openers, stores that fail and are made
 * good later, the remembered write error, the dirty-chunk limit, and
 * lookups and reads in several tasks beside a writer. */
#include "tests/vnops/vntest.h"

#include <atomic>
#include <thread>

#include <linux24/harness.h>

#include "tests/cell/cell_ctl.h"

namespace {

const std::string kRoot = std::to_string(CMTEST_ROOTVOL);
const int32_t kChunk = 4096;   // the tests' chunk size (log 12)

class FileIO : public VnTest, public ::testing::WithParamInterface<DCBackend> {
  protected:
    void start(int files = 200) { startClient({}, 400, files, 12, GetParam()); }
    /* the cell's file of len pattern bytes: its entry, held */
    struct VCache *file(const std::string &name, size_t len, uint32_t seed, std::string *data)
    {
        made("fill " + kRoot + " " + name + " " + std::to_string(len) + " " + std::to_string(seed));
        cellDo("wait");
        *data = cell_Pattern(len, seed);
        return walk(name);
    }
    int open(struct VCache *avc, int flags)
    {
        struct VCache *v = avc;
        return yex_open(&v, flags, cred);
    }
    std::string readAll(struct VCache *avc)
    {
        std::string got;
        EXPECT_EQ(0, readAt(avc, 0, (int32_t)avc->m.Length + 100, &got));
        return got;
    }
};

std::string backendName(const ::testing::TestParamInfo<DCBackend> &i)
{
    return i.param == DC_DISK ? "Disk" : "Memory";
}

TEST_P(FileIO, ReadsAcrossChunkBoundariesAndStopAtTheEnd)
{
    start();
    std::string data;
    const int32_t len = 10 * kChunk + 1234;
    struct VCache *avc = file("big", (size_t)len, 7, &data);
    ASSERT_NE(nullptr, avc);
    ASSERT_EQ(0, open(avc, 0));
    int64_t before = fetches();
    struct {
        int32_t pos, n;
    } cases[] = {
        {0, 10}, {kChunk - 3, 7}, {3 * kChunk - 1, 2 * kChunk + 2}, {5 * kChunk, kChunk},
        {len - 5, 100}, {len, 10}, {len + 100, 10}, {0, len},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.pos) + "+" + std::to_string(c.n));
        std::string got;
        ASSERT_EQ(0, readAt(avc, (uint32_t)c.pos, c.n, &got));
        EXPECT_EQ(c.pos < len ? data.substr((size_t)c.pos, (size_t)c.n) : std::string(), got);
    }
    EXPECT_EQ(before + 11, fetches()) << "each chunk fetched once";
    EXPECT_EQ(0, yex_close(avc, 0, cred));
    yex_PutVCache(avc);
}

// Writes into the middle, past the end (a hole that reads as zeros) and
// after a truncation; close stores it and the cell's copy is byte-exact.
TEST_P(FileIO, WritesAreStoredByCloseByteExact)
{
    start();
    std::string model;
    struct VCache *avc = file("w", 3 * kChunk + 100, 11, &model);
    ASSERT_NE(nullptr, avc);
    ASSERT_EQ(0, open(avc, YEX_FRDWR));
    auto put = [&](uint32_t pos, const std::string &s) {
        ASSERT_EQ(0, writeAt(avc, pos, s));
        if (model.size() < pos + s.size())
            model.resize(pos + s.size(), 0);
        model.replace(pos, s.size(), s);
    };
    put(kChunk - 4, "straddles-a-boundary");
    put(6 * kChunk + 50, "past-the-end");
    std::string got;
    ASSERT_EQ(0, readAt(avc, 4 * kChunk, 100, &got));
    EXPECT_EQ(std::string(100, 0), got) << "the hole reads as zeros";
    EXPECT_EQ(model, readAll(avc));
    EXPECT_EQ(0, stores()) << "writes never talk to the server";

    // as the attribute change after an open with truncation cuts it
    {
        struct Req treq;
        ASSERT_EQ(0, yex_InitReq(&treq, cred));
        ObtainWriteLock(&avc->lock, 901);
        EXPECT_EQ(0, yex_TruncateAllSegments(avc, 2 * kChunk + 10, &treq, cred));
        ReleaseWriteLock(&avc->lock);
        model.resize(2 * kChunk + 10);
    }
    put(2 * kChunk + 500, "after-the-cut");
    EXPECT_EQ(model, readAll(avc));

    EXPECT_EQ(0, yex_close(avc, YEX_FRDWR, cred));
    EXPECT_EQ(sumOf(model), cellSum("w"));
    EXPECT_EQ(0u, avc->pageFlushDV.high | avc->pageFlushDV.low) << "the next read drops old pages";
    EXPECT_EQ(0, avc->opens);
    EXPECT_EQ(0, avc->writers);
    EXPECT_EQ(model, readAll(avc));

    // appends go at the end whatever the offset says
    ASSERT_EQ(0, open(avc, YEX_FWRITE | YEX_FAPPEND));
    ASSERT_EQ(0, writeAt(avc, 0, "tail", YEX_FWRITE | YEX_FAPPEND));
    EXPECT_EQ(0, yex_close(avc, YEX_FWRITE | YEX_FAPPEND, cred));
    EXPECT_EQ(sumOf(model + "tail"), cellSum("w"));
    yex_PutVCache(avc);
}

// fsync stores without close; two openers see each other's writes through
// the cache before anything is stored.
TEST_P(FileIO, FsyncAndTwoOpeners)
{
    start();
    std::string model;
    struct VCache *a = file("two", 2 * kChunk, 3, &model);
    ASSERT_NE(nullptr, a);
    struct VCache *b = walk("two");
    ASSERT_EQ(a, b);
    ASSERT_EQ(0, open(a, YEX_FRDWR));
    ASSERT_EQ(0, open(b, 0));
    ASSERT_EQ(0, writeAt(a, 100, "from-a"));
    std::string got;
    ASSERT_EQ(0, readAt(b, 100, 6, &got));
    EXPECT_EQ("from-a", got);
    EXPECT_EQ(0, stores());
    model.replace(100, 6, "from-a");

    EXPECT_EQ(0, yex_fsync(a, cred));
    EXPECT_EQ(1, stores());
    EXPECT_EQ(sumOf(model), cellSum("two"));
    EXPECT_EQ(0, yex_close(b, 0, cred));
    EXPECT_EQ(0, yex_close(a, YEX_FRDWR, cred));
    EXPECT_EQ(1, stores()) << "nothing left to store";
    yex_PutVCache(b);
    yex_PutVCache(a);
}

// A close whose store the cell refuses says so on the log and to the
// caller; a refusal is final, so the local change is given up and the file
// reads as the cell has it (a file the cell no longer has closes quietly).
TEST_P(FileIO, ARefusedStoreIsReported)
{
    start();
    struct {
        int32_t fault;
        const char *text;  // NULL: nothing logged
        int code;
    } cases[] = {
        {28, "yex: failed to store file (partition full)", ENOSPC},
        {122, "yex: failed to store file (over quota)", EDQUOT},
        {5, "yex: failed to store file (5)", EIO},
        {102, nullptr, 0},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.fault);
        std::string name = "f" + std::to_string(n++), data;
        struct VCache *avc = file(name, kChunk + 10, (uint32_t)n, &data);
        ASSERT_NE(nullptr, avc);
        ASSERT_EQ(0, open(avc, YEX_FRDWR));
        ASSERT_EQ(0, writeAt(avc, 5, "changed"));
        cellDo("storefail 1 " + std::to_string(c.fault));
        cmtest_ClearLog();
        EXPECT_EQ(c.code, yex_close(avc, YEX_FRDWR, cred));
        if (c.text)
            EXPECT_TRUE(cmtest_Logged(c.text));
        else
            EXPECT_FALSE(cmtest_Logged("failed to store"));
        EXPECT_EQ(sumOf(data), cellSum(name));
        EXPECT_EQ(0, avc->opens);
        EXPECT_EQ(0, avc->writers);
        struct Req treq;
        ASSERT_EQ(0, yex_InitReq(&treq, cred));
        ASSERT_EQ(0, yex_VerifyVCache(avc, &treq));
        EXPECT_EQ(data, readAll(avc));
        yex_PutVCache(avc);
    }
}

// A cell that does not answer at all: the close ends when the calls time
// out and reports network problems; the data stays dirty and goes with the
// next close once the cell is back. Nothing written is lost.
TEST_P(FileIO, AStoreToACellThatIsDown)
{
    start();
    std::string model;
    struct VCache *avc = file("down", 100, 9, &model);
    ASSERT_NE(nullptr, avc);
    ASSERT_EQ(0, open(avc, YEX_FRDWR));
    ASSERT_EQ(0, writeAt(avc, 0, "offline"));
    model.replace(0, 7, "offline");
    cellDo("silent 1");
    cmtest_ClearLog();
    int code = vntest_Pumped([&] { return yex_close(avc, YEX_FRDWR, cred); });
    EXPECT_EQ(ETIMEDOUT, code);
    EXPECT_TRUE(cmtest_Logged("yex: failed to store file (network problems)"));
    cellDo("silent 0");
    yex_CheckServers(1, nullptr);
    ASSERT_EQ(0, open(avc, YEX_FRDWR));
    EXPECT_EQ(0, yex_close(avc, YEX_FRDWR, cred));
    EXPECT_EQ(sumOf(model), cellSum("down"));
    yex_PutVCache(avc);
}

// fsync reports a store that fails.
TEST_P(FileIO, FsyncReportsAFailedStore)
{
    start();
    std::string data;
    struct VCache *avc = file("fs", 100, 5, &data);
    ASSERT_NE(nullptr, avc);
    ASSERT_EQ(0, open(avc, YEX_FRDWR));
    ASSERT_EQ(0, writeAt(avc, 10, "sync"));
    cellDo("storefail 1 28");
    EXPECT_EQ(ENOSPC, yex_fsync(avc, cred));
    EXPECT_EQ(sumOf(data), cellSum("fs"));
    ASSERT_EQ(0, writeAt(avc, 20, "again"));
    EXPECT_EQ(0, yex_fsync(avc, cred));
    data.replace(20, 5, "again");
    EXPECT_EQ(sumOf(data), cellSum("fs"));
    EXPECT_EQ(0, yex_close(avc, YEX_FRDWR, cred));
    yex_PutVCache(avc);
}

// With more chunks dirty than the limit, the write that passes it is
// followed by a store of the file.
TEST_P(FileIO, TheDirtyChunkLimitStoresAfterAWrite)
{
    start(9);
    int32_t limit = yex_stats_cmperf.words[YEX_PERF_NOMINAL_ENTRIES];
    ASSERT_EQ(6, limit);
    std::string model;
    struct VCache *avc = file("many", 0, 1, &model);
    ASSERT_NE(nullptr, avc);
    ASSERT_EQ(0, open(avc, YEX_FRDWR));
    for (int i = 0; i <= limit; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(0, stores());
        std::string chunk((size_t)kChunk, (char)('a' + i));
        ASSERT_EQ(0, writeAt(avc, (uint32_t)(i * kChunk), chunk));
        model += chunk;
    }
    EXPECT_EQ(1, stores());
    EXPECT_EQ(sumOf(model), cellSum("many"));
    EXPECT_EQ(0, yex_close(avc, YEX_FRDWR, cred));
    yex_PutVCache(avc);
}

// Directories are not opened for writing, nor without the lookup right.
TEST_P(FileIO, OpeningDirectories)
{
    start();
    made("mkdir " + kRoot + " d");
    cellDo("wait");
    struct VCache *dir = walk("d");
    ASSERT_NE(nullptr, dir);
    for (int flags : {YEX_FWRITE, YEX_FRDWR, YEX_FTRUNC, YEX_FAPPEND})
        EXPECT_EQ(EISDIR, open(dir, flags)) << flags;
    EXPECT_EQ(0, dir->opens);
    EXPECT_EQ(0, open(dir, 0));
    EXPECT_EQ(1, dir->opens);
    dir->anyAccess = PRSFS_READ;
    yex_FreeAllAxs(&dir->Access);
    {
        struct Axs *ax = axs_Alloc();
        ax->uid = (int32_t)cred->cr_ruid;
        ax->axess = PRSFS_READ;
        ax->next = nullptr;
        dir->Access = ax;
    }
    EXPECT_EQ(EACCES, open(dir, 0));
    EXPECT_EQ(0, yex_close(dir, 0, cred));
    EXPECT_EQ(0, dir->opens);
    yex_PutVCache(dir);
}

INSTANTIATE_TEST_SUITE_P(Backends, FileIO, ::testing::Values(DC_DISK, DC_MEMORY), backendName);

// A chunk file that cannot be written: the write fails, reads of the file
// fail until close, fsync and close report the error once, and the file is
// clean again afterwards.
TEST_F(VnTest, AChunkWriteErrorIsRememberedUntilClose)
{
    startClient();
    made("fill " + kRoot + " e 5000 2");
    cellDo("wait");
    std::string model = cell_Pattern(5000, 2);
    struct VCache *avc = walk("e");
    ASSERT_NE(nullptr, avc);
    struct VCache *v = avc;
    ASSERT_EQ(0, yex_open(&v, YEX_FRDWR, cred));
    std::string got;
    ASSERT_EQ(0, readAt(avc, 0, 10, &got));
    lx_hostfs_fail_writes(ENOSPC);
    EXPECT_EQ(ENOSPC, writeAt(avc, 4000, std::string(2000, 'x')));
    lx_hostfs_fail_writes(0);
    EXPECT_EQ(EIO, readAt(avc, 0, 10, &got));
    EXPECT_EQ(ENOSPC, writeAt(avc, 0, "y"));
    EXPECT_EQ(ENOSPC, yex_fsync(avc, cred));
    cmtest_ClearLog();
    EXPECT_EQ(ENOSPC, yex_close(avc, YEX_FRDWR, cred));
    EXPECT_TRUE(cmtest_Logged("yex: failed to store file (partition full)"));
    EXPECT_EQ(model.substr(0, 4096), (readAt(avc, 0, 4096, &got), got));
    ASSERT_EQ(0, yex_open(&v, YEX_FRDWR, cred));
    EXPECT_EQ(0, yex_close(avc, YEX_FRDWR, cred));
    EXPECT_EQ(sumOf(model), cellSum("e"));
    yex_PutVCache(avc);
}

// Tasks looking names up and reading files of one directory while another
// writes, closes and writes again a file of the same directory.
TEST_F(VnTest, LookupsAndReadsBesideAWriter)
{
    startClient();
    made("mkdir " + kRoot + " shared");
    const int kFiles = 24;
    for (int i = 0; i < kFiles; i++)
        made("fill " + kRoot + " shared/r" + std::to_string(i) + " " + std::to_string(3 * kChunk + i) + " " +
             std::to_string(i));
    made("fill " + kRoot + " shared/w 10 99");
    cellDo("wait");
    struct VCache *dir = walk("shared");
    ASSERT_NE(nullptr, dir);
    struct VCache *dv = dir;
    ASSERT_EQ(0, yex_open(&dv, 0, cred));

    std::atomic<int> failures{0};
    std::string last;
    auto reader = [&](int seed) {
        for (int round = 0; round < 3; round++) {
            for (int k = 0; k < kFiles; k++) {
                int i = (k * 7 + seed + round) % kFiles;
                struct VCache *tvc = nullptr;
                std::string name = "r" + std::to_string(i);
                if (yex_lookup(dir, name.c_str(), &tvc, cred) != 0 || tvc == nullptr) {
                    failures++;
                    continue;
                }
                std::string got;
                std::string want = cell_Pattern((size_t)(3 * kChunk + i), (uint32_t)i);
                if (readAt(tvc, (uint32_t)(k * 100), 2 * kChunk, &got) != 0 ||
                    got != want.substr((size_t)(k * 100), (size_t)(2 * kChunk)))
                    failures++;
                yex_PutVCache(tvc);
            }
        }
    };
    auto writer = [&] {
        for (int round = 0; round < 6; round++) {
            std::string data((size_t)(kChunk + round * 300), (char)('A' + round));
            if (vnio_Rewrite(dir, "w", data, cred) != 0)
                failures++;
            last = data;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++)
        threads.push_back(rxtest_Thread([&, t] { reader(t); }));
    threads.push_back(rxtest_Thread(writer));
    {
        RxOutside out;
        for (auto &t : threads)
            t.join();
    }
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(sumOf(last), cellSum("shared/w"));
    EXPECT_EQ(0, yex_close(dir, 0, cred));
    yex_PutVCache(dir);
}

}  // namespace
