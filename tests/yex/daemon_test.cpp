/* The daemons of a started cache manager: the background request table and
 * its workers, the server probes, the root-volume check, the housekeeping's
 * freeing of users, and the activity datagrams. */
#include "tests/yex/cmstart.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <sstream>

#include "fsint/vlint.h"
#include "yex/yex_daemon.h"
#include "yex/yex_dcache.h"
#include "yex/VNOPS/yex_vnops.h"
#include "yex/yex_vcache.h"

namespace {

int32_t state()
{
    return cmstart_Read(&yex_initState);
}

int64_t vlNameLookups(TestCell *c)
{
    int64_t n = 0;
    for (int op : {VLGETENTRYBYNAME, VLGETENTRYBYNAMEN, VLGETENTRYBYNAMEU}) {
        std::string a = c->cmd("calls " + std::to_string(op));
        n += a.rfind("ok ", 0) == 0 ? std::stoll(a.substr(3)) : 0;
    }
    return n;
}

bool addrDown(uint32_t host, uint16_t port)
{
    RxInKernel k;
    for (int i = 0; i < NSERVERS; i++) {
        for (struct srvAddr *sa = yex_srvAddrs[i]; sa; sa = sa->next_bkt) {
            if (sa->sa_ip == host && sa->sa_portal == port)
                return (sa->sa_flags & SRVADDR_ISDOWN) != 0;
        }
    }
    ADD_FAILURE() << "no such address";
    return false;
}

// A call of this client to the host is under way.
bool callsTo(uint32_t host)
{
    RxInKernel k;
    for (int i = 0; i < NSERVERS; i++) {
        for (struct srvAddr *sa = yex_srvAddrs[i]; sa; sa = sa->next_bkt) {
            if (sa->sa_ip != host)
                continue;
            for (struct Conn *tc = sa->conns; tc; tc = tc->next) {
                for (int j = 0; tc->id && j < RX_MAXCALLS; j++) {
                    RxCall *call = tc->id->call[j];
                    if (call && call->state == RXCALL_ACTIVE)
                        return true;
                }
            }
        }
    }
    return false;
}

}  // namespace

TEST_F(CMStart, TheRequestTableHasFifteenEntriesAndWaitsForAFreeOne)
{
    // No worker runs: the requests stay queued.
    struct BRequest *held[NBRS];
    {
        RxInKernel k;
        for (int i = 0; i < NBRS; i++) {
            held[i] = yex_BQueue(BOP_FETCH, nullptr, 1, 1, nullptr, (uintptr_t)i, 0, 0, 0);
            ASSERT_NE(nullptr, held[i]);
            EXPECT_EQ(2, held[i]->refCount);   // the queue's and the owner's
        }
        EXPECT_EQ(nullptr, yex_BQueue(BOP_FETCH, nullptr, 1, 0, nullptr, 99, 0, 0, 0));
        EXPECT_EQ(1, yex_BBusy());
    }
    struct task_struct *t = lx_task_new("waiter", 0, 0, nullptr, 0, nullptr);
    struct BRequest *got = nullptr;
    std::thread w([&] { ktest::as_task(t, [&] {
        YEX_GLOCK();
        got = yex_BQueue(BOP_STORE, nullptr, 0, 0, nullptr, 7, 0, 0, 0);
        YEX_GUNLOCK();
    }); });
    EXPECT_TRUE(lx_wait_sleeping(t, 10000));
    EXPECT_EQ(nullptr, got);
    {
        RxInKernel k;
        yex_BRelease(held[3]);          // the owner's reference: still queued
        yex_BRelease(held[3]);          // the queue's: free
    }
    w.join();
    lx_task_exit(t);
    EXPECT_EQ(held[3], got);
    EXPECT_EQ(BOP_STORE, got->opcode);
    EXPECT_EQ(7u, got->size_parm[0]);
}

TEST_F(CMStart, AClosesStoreRunsOnAWorkerWhoseResultTheCloserGets)
{
    ASSERT_NE(nullptr, startCell());
    YexdConfig cfg = config();
    cfg.memCache = true;
    start(cfg);
    ASSERT_TRUE(waitUntil([] { return state() >= YEX_INIT_NOROOT; }));
    settle();
    fakeMount();
    int32_t runs = yex_cmstats[YEX_CS_BRelease];
    int code = -1;
    {
        RxInKernel k;
        struct VCache *tvc = entry(yex_rootFid);
        ASSERT_NE(nullptr, tvc);
        EXPECT_EQ(0, yex_BBusy());
        // the close of a file opened for writing
        tvc->opens++;
        tvc->writers++;
        struct Cred *cr = crref();
        code = yex_close(tvc, YEX_FMAYWRITE, cr);
        crfree(cr);
        EXPECT_EQ(0, tvc->opens);
        EXPECT_EQ(0, tvc->writers);
        yex_PutVCache(tvc);
    }
    EXPECT_EQ(0, code);
    // the worker's release and the closer's
    EXPECT_EQ(runs + 2, yex_cmstats[YEX_CS_BRelease]);
}

TEST_F(CMStart, AStoreBehindReleaseLetsTheCloserGoBeforeTheWorkerEnds)
{
    ASSERT_NE(nullptr, startCell());
    start(config());
    ASSERT_TRUE(waitUntil([] { return state() >= YEX_INIT_NOROOT; }));
    settle();
    fakeMount();
    struct VCache *tvc = nullptr;
    {
        RxInKernel k;
        tvc = entry(yex_rootFid);
        ASSERT_NE(nullptr, tvc);
        tvc->opens++;
        tvc->writers++;
        ObtainWriteLock(&tvc->lock, 900); // the worker's store waits for it
    }
    int32_t runs = yex_cmstats[YEX_CS_BRelease];
    struct task_struct *t = lx_task_new("closer", 0, 0, nullptr, 0, nullptr);
    std::atomic<int> code{-1};
    std::thread w([&] { ktest::as_task(t, [&] {
        YEX_GLOCK();
        struct Cred *cr = crref();
        code = yex_close(tvc, YEX_FMAYWRITE, cr);
        crfree(cr);
        YEX_GUNLOCK();
    }); });
    // The closer waits for its request's result, the worker for the entry.
    EXPECT_TRUE(lx_wait_sleeping(t, 10000));
    settle();
    EXPECT_EQ(-1, code.load());
    {
        RxInKernel k;
        yex_BStoreWakeup(tvc);
    }
    // The closer lets its request go while the worker still waits (the
    // rest of the close then waits for the entry too).
    ASSERT_TRUE(waitUntil([&] { return cmstart_Read(&yex_cmstats[YEX_CS_BRelease]) >= runs + 1; }));
    EXPECT_TRUE(lx_wait_sleeping(t, 10000));
    settle();
    EXPECT_EQ(runs + 1, cmstart_Read(&yex_cmstats[YEX_CS_BRelease]));
    {
        RxInKernel k;
        ReleaseWriteLock(&tvc->lock);
    }
    w.join();
    lx_task_exit(t);
    EXPECT_EQ(0, code.load());
    ASSERT_TRUE(waitUntil([&] { return cmstart_Read(&yex_cmstats[YEX_CS_BRelease]) >= runs + 2; }));
    settle();
    {
        RxInKernel k;
        for (int i = 0; i < NBRS; i++)
            EXPECT_EQ(0, yex_brs[i].refCount);
        EXPECT_EQ(0, tvc->writers);
        yex_PutVCache(tvc);
    }
}

TEST_F(CMStart, PrefetchesRunOnAWorkerAndReleaseTheReaderWaitingForThem)
{
    TestCell *c = startCell();
    ASSERT_NE(nullptr, c);
    std::istringstream a(c->cmd("fill " + std::to_string(CMSTART_ROOTVOL) + " big 100000 7"));
    std::string ok;
    uint32_t vnode = 0, unique = 0;
    a >> ok >> vnode >> unique;
    ASSERT_EQ("ok", ok);
    start(config());
    ASSERT_TRUE(waitUntil([] { return state() >= YEX_INIT_NOROOT; }));
    settle();
    fakeMount();
    struct DCache *asked = nullptr;
    struct VCache *tvc = nullptr;
    int32_t runs = yex_cmstats[YEX_CS_BRelease];
    {
        RxInKernel k;
        struct Req req = request();
        struct CellFid fid = yex_rootFid;
        fid.Fid.Vnode = vnode;
        fid.Fid.Unique = unique;
        tvc = entry(fid);
        ASSERT_NE(nullptr, tvc);
        // The reader holds chunk 0 and asks for the next one in the
        // background; a path outside this file system is walked and let go.
        int32_t off, len;
        asked = yex_GetDCache(tvc, 0, &req, &off, &len, YEX_GDC_SETLOCKS);
        ASSERT_NE(nullptr, asked);
        asked->dflags |= DFFetchReq;
        struct Cred *cr = crref();
        ASSERT_NE(nullptr, yex_BQueue(BOP_FETCH, tvc, 1, 0, cr, (uintptr_t)yex_ChunkToBase(1), (uintptr_t)asked, 1, 0));
        char *path = static_cast<char *>(yex_osi_Alloc(YEX_BPATH_BUFSIZE));
        strcpy(path, "/");
        ASSERT_NE(nullptr, yex_BQueue(BOP_PATH, nullptr, 1, 0, cr, (uintptr_t)path, 0, 0, 0));
        crfree(cr);
    }
    ASSERT_TRUE(waitUntil([&] { return cmstart_Read(&yex_cmstats[YEX_CS_BRelease]) >= runs + 2; }));
    settle();
    {
        RxInKernel k;
        EXPECT_EQ(0, asked->dflags & DFFetchReq);
        struct DCache *next = yex_FindDCache(tvc, yex_ChunkToBase(1));
        ASSERT_NE(nullptr, next);
        EXPECT_EQ(100000 - yex_ChunkToBase(1), next->f.chunkBytes);
        yex_PutDCache(next);
        yex_PutVCache(tvc);
    }
    EXPECT_EQ(0u, c->cmd("lastfetch").rfind("ok " + std::to_string(yex_ChunkToBase(1)) + " ", 0));
}

TEST_F(CMStart, TheProbesMarkAFailingServerDownAndUpAgain)
{
    TestCell *c = startCell();
    ASSERT_NE(nullptr, c);
    YexdConfig cfg = config();
    cfg.memCache = true;
    ktest::HeldClock held;
    start(cfg);
    ASSERT_TRUE(waitUntil([] { return state() >= YEX_INIT_NOROOT; }));
    // A promise from the file server (in a read-write volume): the probes
    // of servers that are up ask only those that gave one. (The change of
    // interfaces that the start-up advised is taken note of first: the
    // housekeeping would drop every promise for it.)
    fakeMount();
    {
        RxInKernel k;
        rxi_GetcbiInfo();
        struct VCache *tvc = entry({1, {CMSTART_ROOTVOL, 1, 1}});
        ASSERT_NE(nullptr, tvc);
        yex_PutVCache(tvc);
    }
    uint16_t fs = htons(7000);
    EXPECT_FALSE(addrDown(c->host, fs));

    // The file server stops answering the probes' clock queries (it fails
    // them at once, so that no answer is ever on its way while the clock
    // moves).
    EXPECT_EQ("ok", c->cmd("fault 153 -1 -1"));
    for (int i = 0; i < 200 && !addrDown(c->host, fs); i++) {
        ASSERT_TRUE(waitUntil([&] { return !callsTo(c->host); }));
        advance(10);
    }
    EXPECT_TRUE(addrDown(c->host, fs));
    EXPECT_NE(std::string::npos, log().find("Lost contact with file server ")) << log();

    EXPECT_EQ("ok", c->cmd("nofaults"));
    for (int i = 0; i < 100 && addrDown(c->host, fs); i++) {
        ASSERT_TRUE(waitUntil([&] { return !callsTo(c->host); }));
        advance(10);
    }
    EXPECT_FALSE(addrDown(c->host, fs));
    EXPECT_NE(std::string::npos, log().find("is back up")) << log();
    fakeUnmount();
}

TEST_F(CMStart, TheRootVolumeIsTriedAgainAsReadOnlyUnlessItIsAlready)
{
    TestCell *c = startCell({"--volume", "alt.readonly:700:701"});
    ASSERT_NE(nullptr, c);
    YexdConfig cfg = config();
    cfg.memCache = true;
    cfg.rootVolume = "alt";
    start(cfg);
    ASSERT_TRUE(waitUntil([] { return state() >= YEX_INIT_NOROOT; }));
    EXPECT_EQ(YEX_INIT_ROOT, state());
    EXPECT_EQ(701u, yex_rootFid.Fid.Volume);
    settle();

    // A missing name is looked up twice, one that already ends in
    // ".readonly" once.
    RxInKernel k;
    strcpy(yex_rootVolumeName, "nothere");
    int64_t before = vlNameLookups(c);
    EXPECT_EQ(0, yex_CheckRootVolume());   // the root found before stays
    int64_t plain = vlNameLookups(c) - before;
    strcpy(yex_rootVolumeName, "nothere.readonly");
    before = vlNameLookups(c);
    yex_CheckRootVolume();
    int64_t ro = vlNameLookups(c) - before;
    EXPECT_GT(ro, 0);
    EXPECT_EQ(2 * ro, plain);
}

TEST_F(CMStart, UsersAreFreedTwoHoursAfterTheirTokensExpired)
{
    ASSERT_NE(nullptr, startCell());
    YexdConfig cfg = config();
    cfg.memCache = true;
    ktest::HeldClock held;
    start(cfg);
    ASSERT_TRUE(waitUntil([] { return state() >= YEX_INIT_NOROOT; }));
    {
        RxInKernel k;
        struct User *tu = yex_GetUser(4242, 1, WRITE_LOCK);
        struct ClearToken ct;
        memset(&ct, 0, sizeof ct);
        ct.AuthHandle = 1;
        ct.BeginTimestamp = osi_Time();
        ct.EndTimestamp = osi_Time() + 60;
        ASSERT_EQ(0, yex_SetUserToken(tu, &ct, "ticket..", 8, 0));
        yex_PutUser(tu, WRITE_LOCK);
    }
    auto present = [] {
        RxInKernel k;
        struct User *tu = yex_FindUser(4242, 1, READ_LOCK);
        if (tu)
            yex_PutUser(tu, READ_LOCK);
        return tu != nullptr;
    };
    advance(3600, 60);
    EXPECT_TRUE(present());
    advance(3600 + 1200, 60);
    EXPECT_FALSE(present());
}

TEST_F(CMStart, ActivityDatagramsNameTheFileFetched)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(YEX_MARINER_PORT);
    sin.sin_addr.s_addr = lx_host_addr();
    ASSERT_EQ(0, bind(s, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin));
    struct timeval tv = {30, 0};   // only so that a lost datagram fails the test
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    lend(CALLOP_RX_LISTENER);
    ASSERT_TRUE(waitUntil([] { return cmstart_Read(&yex_initState) == YEX_INIT_RX; }));
    static struct VCache named, unnamed;
    {
        RxInKernel k;
        yex_mariner = 1;
        yex_marinerHost = lx_host_addr();
        yex_AddMarinerName("a-name-of-thirty-characters-xy", &named);
        yex_MarinerLog("fetch$Fetching", &named);
        yex_MarinerLog("fetch$Fetching", &unnamed);
    }
    char buf[300];
    struct sockaddr_in from;
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(&from), &fl);
    EXPECT_EQ("fetch$Fetching a-name-of-thirty-ch\n", std::string(buf, n > 0 ? (size_t)n : 0));
    EXPECT_EQ(htons(7001), from.sin_port);
    n = recv(s, buf, sizeof buf, 0);
    EXPECT_EQ("fetch$Fetching a file\n", std::string(buf, n > 0 ? (size_t)n : 0));
    close(s);
}
