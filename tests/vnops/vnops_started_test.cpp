/* The vnode operations in a cache manager started whole by the stand-in
 * cache daemon, against test cells over loopback: a writer's close stores
 * through a background worker, or in line when no worker is free; a reader
 * of chunks changed at the server has a worker fetch them while it waits;
 * lookups in the dynamic root learn the cells the daemon's helper knows
 * and cross into their root volumes. */
#include "tests/yex/cmstart.h"

#include <atomic>
#include <thread>

#include "tests/cell/cell_ctl.h"
#include "tests/vnops/vnio.h"
#include "yex/yex_daemon.h"
#include "yex/yex_dynroot.h"

namespace {

const std::string kVol = std::to_string(CMSTART_ROOTVOL);
const int32_t kChunk = 4096;   // log 12
const int kFetchData = 130, kStoreData = 133;

struct Started : CMStart {
    TestCell *c = nullptr;
    struct Cred *cred = nullptr;

    /* the cache manager with daemons background workers and 4 KB chunks,
     * test.cell (the first started cell) its primary cell, and a mounted
     * file system; the test then runs inside the kernel */
    void begin(int daemons, bool dynroot = false, const std::vector<YexdCell> &more = {})
    {
        if (cells.empty())
            c = startCell();
        else
            c = cells[0];
        ASSERT_NE(nullptr, c);
        YexdConfig cfg = config();
        cfg.chunk = 12;
        cfg.daemons = daemons;
        cfg.dynroot = dynroot;
        cfg.cells.insert(cfg.cells.end(), more.begin(), more.end());
        start(cfg);
        ASSERT_TRUE(waitUntil([] { return cmstart_Read(&yex_initState) >= YEX_INIT_NOROOT; }));
        ASSERT_EQ(YEX_INIT_ROOT, cmstart_Read(&yex_initState));
        fakeMount();
        // every lent process has come to its first wait: the workers are idle
        settle();
        rxtest_Enter();
        cred = crref();
    }
    void TearDown() override
    {
        if (cred) {
            crfree(cred);
            rxtest_Leave();
        }
        CMStart::TearDown();
    }

    std::string cmd(TestCell *t, const std::string &line)
    {
        RxOutside out;
        return t->cmd(line);
    }
    int64_t calls(int op)
    {
        std::string a = cmd(c, "calls " + std::to_string(op));
        return a.rfind("ok ", 0) == 0 ? std::stoll(a.substr(3)) : -1;
    }
    std::string sum(const std::string &path) { return cmd(c, "sum " + kVol + " " + path); }
    /* the cell's file of len pattern bytes (made, or changed by another
     * client with its promises broken): its entry, held */
    struct VCache *file(const std::string &name, size_t len, uint32_t seed, std::string *data)
    {
        EXPECT_EQ(0u, cmd(c, "fill " + kVol + " " + name + " " + std::to_string(len) + " " + std::to_string(seed))
                          .rfind("ok", 0));
        cmd(c, "wait");
        *data = cell_Pattern(len, seed);
        return vnio_Walk(entry({1, {CMSTART_ROOTVOL, 1, 1}}), name, cred);
    }
    std::string readAll(struct VCache *avc)
    {
        std::string got;
        EXPECT_EQ(0, vnio_ReadAt(avc, 0, (int32_t)avc->m.Length + 10, &got, cred));
        return got;
    }
    uint32_t queued() { return yex_cmstats[YEX_CS_BQueue]; }
    void idle()
    {
        RxOutside out;
        settle();
    }
};

struct WorkerStore : Started, ::testing::WithParamInterface<bool> {};

// The store of a writer's close: one store-data call either way, on the
// worker when it is free, by the closing task when it is busy (here with
// another file's store, waiting for that file's lock).
TEST_P(WorkerStore, AWritersCloseStoresOnce)
{
    const bool busy = GetParam();
    begin(1);
    std::string data, other;
    struct VCache *avc = file("w", 2 * kChunk + 5, 3, &data);
    ASSERT_NE(nullptr, avc);
    struct VCache *bvc = busy ? file("busy", 10, 4, &other) : nullptr;
    struct VCache *v = avc;
    ASSERT_EQ(0, yex_open(&v, YEX_FRDWR, cred));
    ASSERT_EQ(0, vnio_WriteAt(avc, kChunk - 2, "across", YEX_FRDWR, cred));
    data.replace(kChunk - 2, 6, "across");
    if (busy) {
        ASSERT_NE(nullptr, bvc);
        v = bvc;
        ASSERT_EQ(0, yex_open(&v, YEX_FRDWR, cred));
        ObtainWriteLock(&bvc->lock, 902);
        ASSERT_NE(nullptr, yex_BQueue(BOP_STORE, bvc, 1, 0, cred, 0, 0, 0, 0));
    }
    idle();
    EXPECT_EQ(busy ? 1 : 0, yex_BBusy());
    int64_t stores = calls(kStoreData);
    uint32_t before = queued();
    EXPECT_EQ(0, yex_close(avc, YEX_FRDWR, cred));
    EXPECT_EQ(stores + 1, calls(kStoreData));
    EXPECT_EQ(before + (busy ? 0 : 1), queued());
    EXPECT_EQ(vnio_SumOf(data), sum("w"));
    EXPECT_EQ(0, avc->opens);
    EXPECT_EQ(0, avc->writers);
    EXPECT_FALSE(avc->states & YEX_VDIRTY);
    yex_PutVCache(avc);
    if (busy) {
        ReleaseWriteLock(&bvc->lock);
        idle();
        EXPECT_EQ(0, bvc->opens) << "the worker's store ended the other file's open";
        EXPECT_EQ(0, bvc->writers);
        yex_PutVCache(bvc);
    }
}

INSTANTIATE_TEST_SUITE_P(Worker, WorkerStore, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "Busy" : "Free";
                         });

// A file changed at the server after it was read: each stale chunk is
// fetched once, by a worker, while the reader waits for its bytes.
TEST_F(Started, StaleChunksAreFetchedByAWorker)
{
    begin(2);
    const size_t len = 3 * kChunk + 100;
    std::string data;
    struct VCache *avc = file("r", len, 1, &data);
    ASSERT_NE(nullptr, avc);
    struct VCache *v = avc;
    ASSERT_EQ(0, yex_open(&v, 0, cred));
    EXPECT_EQ(data, readAll(avc));

    struct VCache *again = file("r", len, 2, &data);
    ASSERT_EQ(avc, again);
    yex_PutVCache(again);
    idle();
    int64_t fetches = calls(kFetchData);
    uint32_t before = queued();
    EXPECT_EQ(data, readAll(avc));
    EXPECT_EQ(fetches + 4, calls(kFetchData)) << "each chunk fetched once";
    EXPECT_LT(before, queued()) << "a worker fetched";
    EXPECT_EQ(0, yex_close(avc, 0, cred));
    yex_PutVCache(avc);
}

// The dynamic root lists the daemon's cells; a name it lacks that the
// helper can resolve (also with the leading '.') is learnt and crossed into
// that cell's root volume, whose ".." leads back; a name nobody knows is
// missing after one question to the helper.
TEST_F(Started, TheDynamicRootLearnsCellsByLookup)
{
    TestCell *home = startCell();
    TestCell *far = startCell();
    ASSERT_NE(nullptr, home);
    ASSERT_NE(nullptr, far);
    YexdCell fc;
    fc.name = "far.cell";
    fc.hosts = {far->host};
    fc.lookupOnly = true;
    begin(2, true, {fc});
    struct VCache *root = entry(yex_rootFid);
    ASSERT_NE(nullptr, root);
    ASSERT_TRUE(yex_IsDynroot(root));

    struct {
        const char *name;
        int learnt;   // questions to the helper so far
    } cases[] = {{"test.cell", 0}, {"far.cell", 1}, {".far.cell", 1}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.name);
        struct VCache *mroot = nullptr;
        ASSERT_EQ(0, vnio_Lookup(root, k.name, &mroot, cred));
        EXPECT_EQ(k.learnt, yexd->lookups());
        std::string cellName = k.name[0] == '.' ? k.name + 1 : k.name;
        struct Cell *tc = yex_GetCellByName(cellName.c_str(), READ_LOCK);
        ASSERT_NE(nullptr, tc);
        EXPECT_EQ(tc->cellNum, mroot->fid.Cell);
        EXPECT_EQ(1u, mroot->fid.Fid.Vnode);
        EXPECT_EQ(YEX_IFDIR, vType(mroot));
        struct VCache *up = nullptr;
        ASSERT_EQ(0, vnio_Lookup(mroot, "..", &up, cred));
        EXPECT_EQ(root, up);
        yex_PutVCache(up);
        yex_PutVCache(mroot);
    }
    struct VCache *none = nullptr;
    EXPECT_EQ(ENOENT, vnio_Lookup(root, "nowhere.cell", &none, cred));
    EXPECT_EQ(2, yexd->lookups()) << "one question, no second rebuild";
    yex_PutVCache(root);
}

// Tasks looking up and reading the files of one directory beside a writer
// whose closes store through the workers; then the files change at the
// server and the readers, again together, see the new data, the stale
// chunks fetched by the workers.
TEST_F(Started, ReadersAndAWriterWithTheWorkers)
{
    begin(3);
    const int kFiles = 12;
    auto len = [](int i) { return (size_t)(2 * kChunk + 37 * i); };
    std::vector<std::string> want(kFiles);
    struct VCache *root = entry({1, {CMSTART_ROOTVOL, 1, 1}});
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(0u, cmd(c, "mkdir " + kVol + " d").rfind("ok", 0));
    for (int i = 0; i < kFiles; i++) {
        cmd(c, "fill " + kVol + " d/r" + std::to_string(i) + " " + std::to_string(len(i)) + " " + std::to_string(i));
        want[i] = cell_Pattern(len(i), (uint32_t)i);
    }
    cmd(c, "fill " + kVol + " d/w 1 1");
    cmd(c, "wait");
    atomic_inc(&root->v.i_count);
    struct VCache *dir = vnio_Walk(root, "d", cred);
    ASSERT_NE(nullptr, dir);
    struct VCache *dv = dir;
    ASSERT_EQ(0, yex_open(&dv, 0, cred));

    std::atomic<int> failures{0};
    std::string last;
    auto reader = [&](int seed) {
        for (int k = 0; k < 2 * kFiles; k++) {
            int i = (k * 5 + seed) % kFiles;
            struct VCache *tvc = nullptr;
            std::string got;
            if (yex_lookup(dir, ("r" + std::to_string(i)).c_str(), &tvc, cred) != 0) {
                failures++;
                continue;
            }
            if (vnio_ReadAt(tvc, (uint32_t)(kChunk - 7 * k), kChunk + 11, &got, cred) != 0 ||
                got != want[i].substr((size_t)(kChunk - 7 * k), (size_t)(kChunk + 11)))
                failures++;
            yex_PutVCache(tvc);
        }
    };
    auto writer = [&] {
        for (int round = 0; round < 4; round++) {
            std::string data((size_t)(kChunk + 500 * round), (char)('a' + round));
            if (vnio_Rewrite(dir, "w", data, cred) != 0)
                failures++;
            last = data;
        }
    };
    auto together = [&](bool withWriter) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; t++)
            threads.push_back(rxtest_Thread([&, t] { reader(t); }));
        if (withWriter)
            threads.push_back(rxtest_Thread(writer));
        RxOutside out;
        for (auto &t : threads)
            t.join();
    };

    uint32_t before = queued();
    together(true);
    EXPECT_EQ(0, failures.load());
    EXPECT_LT(before, queued()) << "the workers took part";
    EXPECT_EQ(vnio_SumOf(last), sum("d/w"));

    for (int i = 0; i < kFiles; i++) {
        cmd(c, "fill " + kVol + " d/r" + std::to_string(i) + " " + std::to_string(len(i)) + " " +
                   std::to_string(100 + i));
        want[i] = cell_Pattern(len(i), (uint32_t)(100 + i));
    }
    cmd(c, "wait");
    idle();
    before = queued();
    together(false);
    EXPECT_EQ(0, failures.load());
    EXPECT_LT(before, queued()) << "workers fetched stale chunks";
    EXPECT_EQ(0, yex_close(dir, 0, cred));
    yex_PutVCache(dir);
    yex_PutVCache(root);
}

}  // namespace
