/* The callback service of a started cache manager, called by the test cell
 * over loopback: the queries of monitoring tools, broken promises, restart
 * notices; and the expiry queue on the stand-in clock. */
#include "tests/yex/cmstart.h"

#include <arpa/inet.h>

#include <sstream>

#include "yex/yex_callback.h"
#include "yex/yex_daemon.h"

namespace {

std::vector<std::string> words(const std::string &s)
{
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string t; in >> t;)
        w.push_back(t);
    return w;
}

std::string dotted(uint32_t a)
{
    char b[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, b, sizeof b);
    return b;
}

struct CBTest : CMStart {
    TestCell *cell = nullptr;
    std::string me;   // this client's address, dotted

    void startUp(bool held = false)
    {
        cell = startCell();
        ASSERT_NE(nullptr, cell);
        YexdConfig cfg = config();
        cfg.memCache = true;
        if (held)
            lx_clock_hold(1);
        start(cfg);
        ASSERT_TRUE(waitUntil([] { return cmstart_Read(&yex_initState) >= YEX_INIT_NOROOT; }));
        me = dotted(lx_host_addr());
        fakeMount();
        RxInKernel k;
        rxi_GetcbiInfo();   // the start-up's change of interfaces seen
    }
    void TearDown() override
    {
        lx_clock_hold(0);
        CMStart::TearDown();
    }
    std::string cb(const std::string &q) { return cell->cmd("cb " + me + " " + q); }
    // a file of the read-write root volume, made in the cell
    struct CellFid file(const std::string &name)
    {
        std::vector<std::string> w = words(cell->cmd("mkfile " + std::to_string(CMSTART_ROOTVOL) + " " + name));
        EXPECT_EQ(3u, w.size());
        return {1, {CMSTART_ROOTVOL, (uint32_t)std::stoul(w[1]), (uint32_t)std::stoul(w[2])}};
    }
    // the entry with valid status (fetched when needed); not held
    struct VCache *get(struct CellFid fid)
    {
        RxInKernel k;
        struct VCache *tvc = entry(fid);
        EXPECT_NE(nullptr, tvc);
        if (tvc)
            yex_PutVCache(tvc);
        return tvc;
    }
    bool valid(struct VCache *tvc)
    {
        RxInKernel k;
        return (tvc->states & YEX_VSTATD) != 0;
    }
    int64_t fetches() { return std::stoll(words(cell->cmd("calls 132"))[1]); }
};

}  // namespace

TEST_F(CBTest, MonitoringQueriesGetTheRecordsOfTheClient)
{
    startUp();
    struct CellFid fid = file("watched");
    struct VCache *tvc = get(fid);

    EXPECT_EQ("ok 0", cb("probe"));
    std::vector<std::string> w = words(cb("whoareyou"));
    ASSERT_EQ(7u, w.size());
    EXPECT_EQ("1", w[2]);
    char uuid[33];
    for (int i = 0; i < 16; i++)
        snprintf(uuid + 2 * i, 3, "%02x", reinterpret_cast<const unsigned char *>(&yex_cb_interface.uuid)[i]);
    EXPECT_EQ(uuid, w[3]);
    EXPECT_EQ(std::to_string(ntohl(lx_host_addr())), w[4]);
    EXPECT_EQ(std::to_string(0xffffffffu), w[5]);
    EXPECT_EQ("1500", w[6]);
    EXPECT_EQ("ok 0", cb(std::string("probeuuid ") + uuid));
    EXPECT_EQ("ok 1", cb("probeuuid 00112233445566778899aabbccddeeff"));
    EXPECT_EQ("ok -455 0 00000000000000000000000000000000", cb("initstate2"));

    EXPECT_EQ("yex_xvcache", words(cb("getlock 0"))[2]);
    EXPECT_EQ("yex_xinterface", words(cb("getlock 13"))[2]);
    EXPECT_EQ("ok 1", cb("getlock 14").substr(0, 4));
    EXPECT_EQ("ok 1", cb("getlock -1").substr(0, 4));

    // the cache entries in hash order; the one of the file
    bool seen = false;
    for (int i = 0;; i++) {
        w = words(cb("getce " + std::to_string(i)));
        ASSERT_GE(w.size(), 2u);
        if (w[1] == "1")
            break;
        ASSERT_EQ(0, std::stoi(w[1]));
        if (std::stoul(w[5]) != fid.Fid.Vnode || std::stoul(w[4]) != fid.Fid.Volume)
            continue;
        seen = true;
        RxInKernel k;
        EXPECT_NE("0", w[2]);                                  // an identity, not an address
        EXPECT_NE(std::to_string(yex_data_pointer_to_int32(tvc)), w[2]);
        EXPECT_EQ("1", w[3]);
        EXPECT_EQ(std::to_string(fid.Fid.Unique), w[6]);
        EXPECT_EQ(std::to_string(tvc->m.Length), w[7]);
        EXPECT_EQ(std::to_string(tvc->m.DataVersion.low), w[8]);
        EXPECT_NE("0", w[16]);                                 // a callback server
        EXPECT_EQ(std::to_string(tvc->cbExpires), w[17]);
        EXPECT_EQ(std::to_string(tvc->states & 0xff), w[22]);
    }
    EXPECT_TRUE(seen);

    EXPECT_EQ("ok 0 2", cb("xstatsversion"));
    for (auto coll : {std::make_pair(0, YEX_CM_NUMFUNCS), std::make_pair(1, YEX_PERF_WORDS),
                      std::make_pair(2, YEX_FULLPERF_WORDS)}) {
        w = words(cb("xstats " + std::to_string(coll.first)));
        ASSERT_EQ(5u + coll.second, w.size()) << coll.first;
        EXPECT_EQ("0", w[1]);
        EXPECT_EQ("2", w[2]);
        if (coll.first == 2) {
            // the performance block after the full block's first word
            RxInKernel k;
            for (int i = 1; i <= YEX_PERF_WORDS; i++)
                EXPECT_EQ(std::to_string(yex_stats_cmfullperf[i]), w[5 + i]) << i;
        }
    }
    w = words(cb("xstats 3"));
    EXPECT_EQ("1", w[1]);
    EXPECT_EQ("0", w[4]);

    w = words(cb("serverprefs 0"));
    EXPECT_EQ("0", w[1]);
    EXPECT_NE("-1", w[2]);
    EXPECT_EQ("ok 0 -1 -1", cb("serverprefs 1000"));

    w = words(cb("cellservdb 0"));
    ASSERT_EQ(11u, w.size());
    EXPECT_EQ("[test.cell]", w[2]);
    EXPECT_EQ(std::to_string(ntohl(cell->host)), w[3]);
    EXPECT_EQ("0", w[4]);
    EXPECT_EQ("ok 1 []", cb("cellservdb 5").substr(0, 7));
    EXPECT_EQ("ok 0 [test.cell]", cb("localcell"));

    EXPECT_EQ("ok 0 1 36 9 20 300 100 50 65536 65536 2000 0 1", cb("cacheconfig"));
}

TEST_F(CBTest, BrokenPromisesAreFetchedAgainAndBreaksOfNothingChangeNothing)
{
    startUp();
    struct CellFid a = file("a"), b = file("b");
    struct VCache *va = get(a), *vb = get(b);
    int64_t f = fetches();
    get(a);
    EXPECT_EQ(f, fetches());

    // Breaks of nothing: a uniquifier that differs, volume 0.
    int32_t all = yex_allCBs;
    EXPECT_EQ("ok 0", cb("callback " + std::to_string(a.Fid.Volume) + " " + std::to_string(a.Fid.Vnode) + " " +
                         std::to_string(a.Fid.Unique + 1) + " 0 " + std::to_string(a.Fid.Vnode) + " " +
                         std::to_string(a.Fid.Unique)));
    EXPECT_TRUE(valid(va));
    EXPECT_TRUE(valid(vb));
    EXPECT_EQ(all + 1, yex_allCBs);   // the first fid counts, volume 0 does not

    // Another client writes a: the cell breaks the promise, the next use fetches.
    EXPECT_EQ("ok", cell->cmd("write " + std::to_string(CMSTART_ROOTVOL) + " a 68656c6c6f"));
    EXPECT_EQ(0u, cell->cmd("wait").rfind("ok", 0));
    EXPECT_FALSE(valid(va));
    EXPECT_TRUE(valid(vb));
    get(a);
    EXPECT_EQ(f + 1, fetches());
    EXPECT_EQ(5u, va->m.Length);

    // A whole-volume break: every entry of the volume, and the mount point
    // of another volume that leads into it loses its resolved target.
    struct CellFid root = yex_rootFid;   // the read-only clone
    struct VCache *vr = get(root);
    {
        RxInKernel k;
        vb->mountTarget = static_cast<struct CellFid *>(osi_AllocSmallSpace(sizeof(struct CellFid)));
        *vb->mountTarget = root;
        vb->states |= YEX_VMTRESOLVED;
    }
    all = yex_allCBs;
    EXPECT_EQ("ok 0", cb("callback " + std::to_string(root.Fid.Volume) + " 0 0"));
    EXPECT_FALSE(valid(vr));
    EXPECT_FALSE(vb->states & YEX_VMTRESOLVED);
    EXPECT_TRUE(valid(vb));
    EXPECT_GE(yex_allCBs, all + 1);
    {
        RxInKernel k;
        EXPECT_EQ(nullptr, yex_FindVolume(&root, READ_LOCK));   // looked up again next time
    }
}

TEST_F(CBTest, ARestartNoticeDropsThePromisesOfThatServerOnly)
{
    startUp();
    struct CellFid a = file("a");
    struct VCache *va = get(a);
    TestCell *other = startCell();
    ASSERT_NE(nullptr, other);

    // from a host that is no server of ours: no promise goes
    int32_t all = yex_allCBs;
    EXPECT_EQ("ok 0", other->cmd("cb " + me + " initstate"));
    EXPECT_TRUE(valid(va));
    EXPECT_EQ(all + 1, yex_allCBs);
    // from the file server that gave it
    EXPECT_EQ("ok 0", cb("initstate3"));
    EXPECT_FALSE(valid(va));
    EXPECT_EQ(nullptr, va->callback);
    int64_t f = fetches();
    get(a);
    EXPECT_EQ(f + 1, fetches());
}

TEST_F(CBTest, PromisesExpireOnTime)
{
    startUp(true);
    EXPECT_EQ("ok", cell->cmd("promise 200"));
    struct CellFid a = file("short");
    struct VCache *va = get(a);
    EXPECT_TRUE(valid(va));
    advance(150);
    EXPECT_TRUE(valid(va));
    advance(100);
    EXPECT_FALSE(valid(va));
}

// Without the housekeeping (no go), the test makes the expiry passes.
TEST_F(CMStart, AReadOnlyPromisePastItsEndWaitsForAServerOfItsVolume)
{
    TestCell *c = startCell();
    ASSERT_NE(nullptr, c);
    ktest::HeldClock held;
    lend(CALLOP_RX_LISTENER);
    lend(CALLOP_CALLBACK_SERVER);
    lend(CALLOP_DAEMON);
    ASSERT_TRUE(waitUntil([] { return cmstart_Read(&yex_initState) == YEX_INIT_DAEMON; }));
    lend(CALLOP_RXEVENT_DAEMON);
    struct CacheParams p;
    memset(&p, 0, sizeof p);
    p.cacheScaches = 100;
    p.cacheFiles = 10;
    p.cacheBlocks = 1000;
    p.memCacheFlag = YEX_CACHEPARAMS_MEMCACHE;
    ASSERT_EQ(0, cmstart_Call28(root, CALLOP_CACHE_INIT, (long)&p));
    uint32_t hosts[8] = {c->host};
    ASSERT_EQ(0, cmstart_Call28(root, CALLOP_ADD_CELL, (long)hosts, (long)"test.cell", 9, CPrimary));
    EXPECT_EQ("ok", c->cmd("promise 200"));
    fakeMount();

    struct CellFid ro = {1, {CMSTART_ROOTVOL + 1, 1, 1}};
    struct VCache *vr;
    struct srvAddr *sa;
    {
        RxInKernel k;
        vr = entry(ro);
        ASSERT_NE(nullptr, vr);
        yex_PutVCache(vr);
        ASSERT_TRUE(vr->states & YEX_VRO);
        ASSERT_NE(nullptr, vr->callback);
        sa = vr->callback->addr;
        ObtainWriteLock(&yex_xserver, 1);
        ObtainWriteLock(&yex_xsrvAddr, 1);
        yex_MarkServerUpOrDown(sa, SRVR_ISDOWN);
        ReleaseWriteLock(&yex_xsrvAddr);
        ReleaseWriteLock(&yex_xserver);
    }
    auto pass = [this](int seconds) {
        settle();
        lx_clock_advance_ms((unsigned long)seconds * 1000);
        settle();
        RxInKernel k;
        yex_BumpBase();
        yex_CheckCallbacks(20);
    };
    pass(300);
    EXPECT_TRUE(vr->states & YEX_VSTATD);   // nobody could answer for it
    {
        RxInKernel k;
        ObtainWriteLock(&yex_xserver, 1);
        ObtainWriteLock(&yex_xsrvAddr, 1);
        yex_MarkServerUpOrDown(sa, 0);
        ReleaseWriteLock(&yex_xsrvAddr);
        ReleaseWriteLock(&yex_xserver);
    }
    pass(1);
    EXPECT_FALSE(vr->states & YEX_VSTATD);
    {
        RxInKernel k;
        EXPECT_EQ(nullptr, yex_FindVolume(&ro, READ_LOCK));   // its volume is looked up again
    }
    fakeUnmount();
}

TEST_F(CMStart, TheQueuePeriodAdvancesBy127SecondsAStep)
{
    ktest::HeldClock held;
    lend(CALLOP_RX_LISTENER);   // the resources, the queue with them
    ASSERT_TRUE(waitUntil([] { return cmstart_Read(&yex_initState) == YEX_INIT_RX; }));
    RxInKernel k;
    EXPECT_EQ(0, yex_BumpBase());
    {
        RxOutside out;
        lx_clock_advance_ms(400 * 1000);
    }
    EXPECT_EQ(3, yex_BumpBase());   // basetime + 381; the next step is due at +489
    EXPECT_EQ(0, yex_BumpBase());
    {
        RxOutside out;
        lx_clock_advance_ms(90 * 1000);
    }
    EXPECT_EQ(1, yex_BumpBase());
}
