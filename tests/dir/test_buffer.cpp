/* The page buffers over real cache files (the stand-in's hostfs, through
 * the OS layer): reads, hits and misses, replacement of the least recently
 * used page, write-back, flush and zap, a pool with every buffer held, the
 * stamp counter's wrap, a failed write-back, shutdown; and several tasks
 * at once. */
#include "tests/dir/dirtest.h"

#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <linux24/harness.h>

#include "tests/cell/cell.h"
#include "tests/kernel/ktest.h"

namespace {

ktest::RootEnv *const root_env =
    static_cast<ktest::RootEnv *>(::testing::AddGlobalTestEnvironment(new ktest::RootEnv));

std::string hostPath(const std::string &rel)
{
    return root_env->dir + rel;
}

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 7 + seed * 31 + i / 2048);
    return s;
}

std::string readHost(const std::string &rel)
{
    std::ifstream in(hostPath(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int32_t perf(int w)
{
    return yex_stats_cmperf.words[w];
}

/* A pool over the cache files of a cache directory on the hostfs. */
class HostPool : public DirPool {
  protected:
    explicit HostPool(int n = 3) : DirPool(n, &yex_dirUFSFileOps) {}
    void SetUp() override
    {
        std::filesystem::create_directories(hostPath("/cache"));
        std::ofstream(hostPath("/cache/CacheItems")) << "";
        char info[] = "/cache/CacheItems";
        ASSERT_EQ(0, osi_InitCacheInfo(info));
        yex_InitStats();
        DirPool::SetUp();
    }
    /* a cache file with these contents: its identity (inode number) */
    int32_t cacheFile(const std::string &name, const std::string &data)
    {
        std::ofstream(hostPath("/cache/" + name), std::ios::binary) << data;
        struct stat st;
        EXPECT_EQ(0, stat(hostPath("/cache/" + name).c_str(), &st));
        EXPECT_LT(st.st_ino, 0x7fffffffu);
        return (int32_t)st.st_ino;
    }
    std::string page(void *p) { return std::string(static_cast<char *>(p), DIR_PAGESIZE); }
};

class DirBuffers : public HostPool {};

TEST_F(DirBuffers, ReadsWhatTheFileHolds)
{
    std::string data = pattern(2 * DIR_PAGESIZE + 1000, 1);
    int32_t f = cacheFile("V1", data);
    EXPECT_EQ(3, perf(YEX_PERF_DIR_BUFFERS));
    void *p0 = DRead(&f, 0), *p1 = DRead(&f, 1);
    ASSERT_TRUE(p0 && p1);
    EXPECT_EQ(data.substr(0, DIR_PAGESIZE), page(p0));
    EXPECT_EQ(data.substr(DIR_PAGESIZE, DIR_PAGESIZE), page(p1));
    EXPECT_EQ(1 * DIR_PAGESIZE + 5, DVOffset(static_cast<char *>(p1) + 5));
    EXPECT_EQ(100, DVOffset(static_cast<char *>(p0) + 100));
    EXPECT_EQ(-1, DVOffset(&f));
    /* a page short of its end, and one past the end */
    EXPECT_EQ(nullptr, DRead(&f, 2));
    EXPECT_EQ(nullptr, DRead(&f, 3));
    EXPECT_EQ(4, perf(YEX_PERF_DIR_MISSES));
    EXPECT_EQ(p0, DRead(&f, 0));
    EXPECT_EQ(1, perf(YEX_PERF_DIR_HITS));
    DRelease(p0, 0);
    DRelease(p0, 0);
    DRelease(p1, 0);
    DRelease(nullptr, 1);
}

TEST_F(DirBuffers, TheLeastRecentlyUsedPageGoesAndDirtyPagesAreWrittenFirst)
{
    std::string data = pattern(5 * DIR_PAGESIZE, 2);
    int32_t f = cacheFile("V2", data);
    for (int p : {0, 1, 2})
        DRelease(DRead(&f, p), 0);
    char *p1 = static_cast<char *>(DRead(&f, 1));
    p1[7] = 'X';
    DRelease(p1, 1);
    DRelease(DRead(&f, 0), 0); /* page 1 is now the least recently used */
    DRelease(DRead(&f, 2), 0);
    int32_t misses = perf(YEX_PERF_DIR_MISSES);
    ASSERT_EQ(data, readHost("/cache/V2"));
    DRelease(DRead(&f, 3), 0); /* takes page 1's buffer: written back first */
    EXPECT_EQ(1, perf(YEX_PERF_DIR_WRITES));
    std::string now = readHost("/cache/V2");
    EXPECT_EQ('X', now[DIR_PAGESIZE + 7]);
    data[DIR_PAGESIZE + 7] = 'X';
    EXPECT_EQ(data, now);
    /* pages 0 and 2 stayed, page 1 is read again */
    DRelease(DRead(&f, 0), 0);
    DRelease(DRead(&f, 2), 0);
    EXPECT_EQ(misses + 1, perf(YEX_PERF_DIR_MISSES));
    char *again = static_cast<char *>(DRead(&f, 1));
    EXPECT_EQ(misses + 2, perf(YEX_PERF_DIR_MISSES));
    EXPECT_EQ('X', again[7]);
    DRelease(again, 0);
}

TEST_F(DirBuffers, FlushWritesDirtyPagesAndZapForgetsThem)
{
    std::string data = pattern(2 * DIR_PAGESIZE, 3);
    int32_t f = cacheFile("V3", data), g = cacheFile("V4", data);
    char *p = static_cast<char *>(DRead(&f, 1));
    p[0] = 'F';
    DRelease(p, 1);
    DFlush();
    EXPECT_EQ('F', readHost("/cache/V3")[DIR_PAGESIZE]);
    EXPECT_EQ(1, perf(YEX_PERF_DIR_WRITES));
    DFlush(); /* nothing is dirty any more */
    EXPECT_EQ(1, perf(YEX_PERF_DIR_WRITES));

    /* a zapped page is dropped unwritten, and only that file's */
    char *z = static_cast<char *>(DRead(&g, 0));
    z[0] = 'Z';
    DRelease(z, 1);
    char *k = static_cast<char *>(DRead(&f, 0));
    k[0] = 'K';
    DRelease(k, 1);
    DZap(&g);
    DFlush();
    EXPECT_EQ(data, readHost("/cache/V4"));
    EXPECT_EQ('K', readHost("/cache/V3")[0]);
    z = static_cast<char *>(DRead(&g, 0));
    EXPECT_EQ(data[0], z[0]);
    DRelease(z, 0);
}

class DirFullPool : public HostPool {
  protected:
    DirFullPool() : HostPool(50) {}
};

TEST_F(DirFullPool, WithEveryBufferHeldAReadFails)
{
    int32_t f = cacheFile("V5", pattern(51 * DIR_PAGESIZE, 4));
    std::vector<void *> held;
    for (int p = 0; p < 50; p++) {
        held.push_back(DRead(&f, p));
        ASSERT_NE(nullptr, held.back()) << p;
    }
    lx_log_clear();
    EXPECT_EQ(nullptr, DRead(&f, 50));
    EXPECT_TRUE(lx_log_contains("all buffers locked"));
    EXPECT_EQ(nullptr, DNew(&f, 50));
    DRelease(held[17], 0);
    void *p = DRead(&f, 50);
    EXPECT_EQ(pattern(51 * DIR_PAGESIZE, 4).substr(50 * DIR_PAGESIZE), page(p));
    DRelease(p, 0);
    for (int i = 0; i < 50; i++)
        if (i != 17)
            DRelease(held[i], 0);
}

TEST_F(DirBuffers, StampsStartAgainWhenTheCounterWraps)
{
    std::string data = pattern(6 * DIR_PAGESIZE, 5);
    int32_t f = cacheFile("V6", data);
    timecounter = INT32_MAX - 1;
    for (int p = 0; p < 6; p++)
        DRelease(DRead(&f, p), 0);
    EXPECT_GT(timecounter, 0);
    EXPECT_LT(timecounter, 10);
    /* replacement goes on by the new stamps: pages 3-5 are in, the oldest
     * of them goes next */
    int32_t misses = perf(YEX_PERF_DIR_MISSES);
    for (int p : {4, 5, 3})
        DRelease(DRead(&f, p), 0);
    EXPECT_EQ(misses, perf(YEX_PERF_DIR_MISSES));
    DRelease(DRead(&f, 0), 0); /* takes page 4's buffer */
    DRelease(DRead(&f, 5), 0);
    DRelease(DRead(&f, 3), 0);
    EXPECT_EQ(misses + 1, perf(YEX_PERF_DIR_MISSES));
    for (int p = 0; p < 6; p++) {
        void *q = DRead(&f, p);
        EXPECT_EQ(data.substr((size_t)p * DIR_PAGESIZE, DIR_PAGESIZE), page(q));
        DRelease(q, 0);
    }
}

/* A dirty page whose write-back fails (the cache partition is full) is
 * never dropped: another buffer is taken, and the page reaches the file
 * once writes succeed again. */
TEST_F(DirBuffers, AFailedWriteBackKeepsThePage)
{
    std::string data = pattern(4 * DIR_PAGESIZE, 6);
    int32_t f = cacheFile("V7", data);
    char *p0 = static_cast<char *>(DRead(&f, 0));
    p0[1] = 'W';
    DRelease(p0, 1);
    DRelease(DRead(&f, 1), 0);
    DRelease(DRead(&f, 2), 0);
    lx_hostfs_fail_writes(ENOSPC);
    void *p3 = DRead(&f, 3); /* page 0 is the oldest, but cannot be written */
    ASSERT_NE(nullptr, p3);
    DRelease(p3, 0);
    DFlush();
    EXPECT_EQ(data, readHost("/cache/V7"));
    lx_hostfs_fail_writes(0);
    p0 = static_cast<char *>(DRead(&f, 0));
    EXPECT_EQ('W', p0[1]);
    DRelease(p0, 0);
    DFlush();
    EXPECT_EQ('W', readHost("/cache/V7")[1]);
}

TEST_F(DirBuffers, ShutdownWritesBackAndGivesTheMemoryBack)
{
    int32_t f = cacheFile("V8", pattern(DIR_PAGESIZE, 7));
    char *p = static_cast<char *>(DRead(&f, 0));
    p[3] = 'S';
    DRelease(p, 1);
    shutdown_bufferpackage();
    EXPECT_EQ('S', readHost("/cache/V8")[3]);
    int64_t blocks = rxtest_AllocCount();
    DInit(4);
    EXPECT_EQ(4, nbuffers);
    EXPECT_EQ(blocks + 2, rxtest_AllocCount());
    DInit(9); /* once only */
    EXPECT_EQ(4, nbuffers);
    shutdown_bufferpackage();
    EXPECT_EQ(blocks, rxtest_AllocCount());
    DInit(3);
}

/* ---- several tasks at once ---- */

/* Cache files in memory whose reads wait until the test lets them go; the
 * next read can be made to fail. */
struct HeldFiles {
    static std::string data;
    static int held, failNext, reads;
};
std::string HeldFiles::data;
int HeldFiles::held, HeldFiles::failNext, HeldFiles::reads;

void *heldOpen(int32_t)
{
    return &HeldFiles::data;
}
int heldRead(void *, int32_t offset, void *buf, int32_t len)
{
    HeldFiles::reads++;
    while (HeldFiles::held)
        yex_osi_Sleep(&HeldFiles::held);
    if (HeldFiles::failNext) {
        HeldFiles::failNext--;
        return -1;
    }
    memcpy(buf, HeldFiles::data.data() + offset, (size_t)len);
    return len;
}
int heldWrite(void *, int32_t, const void *, int32_t)
{
    return -1;
}
int heldClose(void *)
{
    return 0;
}
const struct yex_dirFileOps heldOps = {heldOpen, heldRead, heldWrite, heldClose};

class DirTasks : public DirPool {
  protected:
    DirTasks() : DirPool(4, &heldOps) {}
};

/* A reader that found the page being read waits for the first reader; when
 * that read fails, it reads the page itself rather than take the failed
 * buffer. */
TEST_F(DirTasks, AWaitingReaderNeverTakesAFailedRead)
{
    HeldFiles::data = pattern(DIR_PAGESIZE, 8);
    HeldFiles::held = 1;
    HeldFiles::failNext = 1;
    HeldFiles::reads = 0;
    int32_t f = 5;
    std::atomic<void *> first{&f}, second{&f};
    struct task_struct *a = lx_task_new("dirA", 0, 0, nullptr, 0, nullptr);
    struct task_struct *b = lx_task_new("dirB", 0, 0, nullptr, 0, nullptr);
    auto reader = [&f](std::atomic<void *> *out) {
        return [&f, out] {
            YEX_GLOCK();
            *out = DRead(&f, 0);
            if (*out) {
                EXPECT_EQ(HeldFiles::data, std::string(static_cast<char *>(out->load()), DIR_PAGESIZE));
            }
            DRelease(*out, 0);
            YEX_GUNLOCK();
        };
    };
    std::thread ta, tb;
    {
        RxOutside out;
        ta = ktest::run_task(a, reader(&first));
        ASSERT_TRUE(lx_wait_sleeping(a, 10000)); /* in its read */
        tb = ktest::run_task(b, reader(&second));
        ASSERT_TRUE(lx_wait_sleeping(b, 10000)); /* on the page's buffer */
    }
    HeldFiles::held = 0;
    yex_osi_Wakeup(&HeldFiles::held);
    {
        RxOutside out;
        ta.join();
        tb.join();
    }
    lx_task_exit(a);
    lx_task_exit(b);
    EXPECT_EQ(nullptr, first.load());
    EXPECT_NE(nullptr, second.load());
    EXPECT_EQ(2, HeldFiles::reads);
}

class DirBusy : public HostPool {
  protected:
    /* more buffers than the tasks can hold at once (two each) */
    DirBusy() : HostPool(12) {}
};

/* Tasks looking names up in directories of their own and one editing its
 * directory, at once, through a pool too small for all of them: every
 * answer is right and the edited directory stays sound. */
TEST_F(DirBusy, TasksAtOnceOverASmallPool)
{
    const int kReaders = 4, kNames = 300;
    std::vector<int32_t> dirs;
    for (int d = 0; d < kReaders; d++) {
        CellFile cf;
        cf.type = YEX_DIRECTORY;
        cf.vnode = cf.unique = cf.parentVnode = cf.parentUnique = 1;
        for (int i = 0; i < kNames; i++)
            cf.entries["d" + std::to_string(d) + "-" + dirtest_Name(1 + i % 60, i)] =
                YEXFid{1, (uint32_t)(2 * i + 2), (uint32_t)(d * 1000 + i)};
        dirs.push_back(cacheFile("D" + std::to_string(d), cell_DirBytes(&cf)));
    }
    int32_t edited = cacheFile("E", "");
    YEXFid root = {1, 1, 1};
    ASSERT_EQ(0, yex_dir_MakeDir(&edited, &root, &root));

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    std::vector<struct task_struct *> tasks;
    for (int d = 0; d <= kReaders; d++) {
        struct task_struct *t = lx_task_new("dir", 0, 0, nullptr, 0, nullptr);
        tasks.push_back(t);
        int32_t *ident = d < kReaders ? &dirs[d] : &edited;
        threads.push_back(ktest::run_task(t, [d, ident, &wrong] {
            YEX_GLOCK();
            for (int round = 0; round < 3; round++) {
                for (int i = 0; i < kNames; i++) {
                    std::string n = "d" + std::to_string(d) + "-" + dirtest_Name(1 + i % 60, i);
                    YEXFid fid = {1, 0, 0};
                    if (d == kReaders) { /* the editor */
                        YEXFid made = {1, (uint32_t)(2 * i + 2), (uint32_t)i};
                        int code = round == 1 ? yex_dir_Delete(ident, n.c_str())
                                              : yex_dir_Create(ident, n.c_str(), &made);
                        wrong += code != 0;
                    } else if (yex_dir_Lookup(ident, n.c_str(), &fid) != 0 ||
                               fid.Unique != (uint32_t)(d * 1000 + i)) {
                        wrong++;
                    }
                }
            }
            YEX_GUNLOCK();
        }));
    }
    {
        RxOutside out;
        for (auto &th : threads)
            th.join();
    }
    for (auto *t : tasks)
        lx_task_exit(t);
    EXPECT_EQ(0, wrong.load());
    std::map<std::string, YEXFid> listed;
    ASSERT_EQ(0, dirtest_List(&edited, &listed));
    EXPECT_EQ((size_t)kNames + 2, listed.size());
}

}  // namespace
