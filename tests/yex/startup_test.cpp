/* Start-up and shutdown through system call 137 code 28: the levels the
 * calls raise, the mount-time check, the edge cases of the sub-codes, the
 * shutdown stages and the processes lent to the module. */
#include "tests/yex/cmstart.h"

#include <arpa/inet.h>

#include "yex/yex_daemon.h"
#include "yex/yex_dynroot.h"

namespace {

int32_t state()
{
    return cmstart_Read(&yex_initState);
}

int32_t stage()
{
    return cmstart_Read(&yex_termState);
}

struct CacheParams params(void)
{
    struct CacheParams p;
    memset(&p, 0, sizeof p);
    p.cacheScaches = 100;
    p.cacheFiles = 10;
    p.cacheBlocks = 1000;
    p.cacheDcaches = 10;
    p.cacheVolumes = 50;
    p.memCacheFlag = YEX_CACHEPARAMS_MEMCACHE;
    return p;
}

// Positions of the texts in the log, in order; -1 for the first one missing.
int inOrder(const std::string &log, const std::vector<std::string> &texts)
{
    size_t at = 0;
    for (size_t i = 0; i < texts.size(); i++) {
        size_t p = log.find(texts[i], at);
        if (p == std::string::npos)
            return (int)i;
        at = p + texts[i].size();
    }
    return -1;
}

}  // namespace

TEST_F(CMStart, EachCallRaisesTheLevelItOwnsAndTheMountWaitsForTheFirstCycle)
{
    TestCell *c = startCell();
    ASSERT_NE(nullptr, c);
    ktest::HeldClock held;
    EXPECT_EQ(0, state());
    EXPECT_EQ(ENXIO, checkInit());

    // Started out of order, the calls wait for each other.
    CMLent *bkg = lend(CALLOP_BACKGROUND_DAEMON);
    CMLent *cbs = lend(CALLOP_CALLBACK_SERVER);
    EXPECT_TRUE(lx_wait_sleeping(bkg->task, 10000));
    EXPECT_TRUE(lx_wait_sleeping(cbs->task, 10000));
    EXPECT_EQ(0, state());

    lend(CALLOP_RX_LISTENER);
    lend(CALLOP_DAEMON);
    // The listener makes it 1, the daemon 2, the waiting background daemon 100.
    ASSERT_TRUE(waitUntil([] { return state() == YEX_INIT_BKG; }));
    EXPECT_EQ(ENXIO, checkInit());

    struct CacheParams p = params();
    EXPECT_EQ(0, cmstart_Call28(root, CALLOP_CACHE_INIT, (long)&p));
    char vol[64] = "root.cell";
    EXPECT_EQ(0, cmstart_Call28(root, CALLOP_ROOT_VOLUME, (long)vol));
    uint32_t hosts[8] = {c->host};
    EXPECT_EQ(0, cmstart_Call28(root, CALLOP_ADD_CELL, (long)hosts, (long)"test.cell", 9, CPrimary));
    uint32_t addr = lx_host_addr();
    EXPECT_EQ(0, cmstart_Call28(root, CALLOP_ADVISE_ADDRESSES, 1, (long)&addr));
    lend(CALLOP_TRUNCATE_DAEMON);
    lend(CALLOP_RXEVENT_DAEMON);

    // The first cycle must reach the cell, which is silent for now: a mount
    // made after go waits for that cycle.
    EXPECT_EQ("ok", c->cmd("silent 1"));
    EXPECT_EQ(0, cmstart_Call28(root, CALLOP_GO, 0));
    EXPECT_GE(state(), YEX_INIT_GO);
    struct task_struct *mounter = lx_task_new("mount", 0, 0, nullptr, 0, nullptr);
    int mountCode = -1;
    std::thread m([&] {
        ktest::as_task(mounter, [&] {
            YEX_GLOCK();
            mountCode = yex_CheckInit();
            YEX_GUNLOCK();
        });
    });
    EXPECT_TRUE(lx_wait_sleeping(mounter, 10000));
    EXPECT_EQ(YEX_INIT_GO, state());
    EXPECT_EQ(-1, mountCode);
    EXPECT_EQ("ok", c->cmd("silent 0"));
    // the VL call is sent again as the clock moves
    for (int i = 0; i < 40 && state() < YEX_INIT_NOROOT; i++)
        advance(1, 1);
    m.join();
    lx_task_exit(mounter);
    EXPECT_EQ(YEX_INIT_ROOT, state());
    EXPECT_EQ(0, mountCode);
    EXPECT_EQ(0, checkInit());
    EXPECT_EQ(CMSTART_ROOTVOL + 1, yex_rootFid.Fid.Volume);   // the read-only clone
    EXPECT_NE(std::string::npos, log().find("found 0 non-empty cache files (0%).\n"));
    // No probe daemon was lent: the periodic daemon says so.
    EXPECT_NE(std::string::npos, log().find("Please install yexd with check server daemon.\n"));

    EXPECT_EQ(0, shutdown());
    EXPECT_EQ(YEX_TERM_DONE, stage());
}

TEST_F(CMStart, WithoutTheRootVolumeAMountFailsWithETIMEDOUT)
{
    ASSERT_NE(nullptr, startCell());
    YexdConfig cfg = config();
    cfg.rootVolume = "no.such.volume";
    cfg.memCache = true;
    start(cfg);
    ASSERT_TRUE(waitUntil([] { return state() >= YEX_INIT_NOROOT; }));
    EXPECT_EQ(YEX_INIT_NOROOT, state());
    EXPECT_EQ(ETIMEDOUT, checkInit());
    EXPECT_EQ(0u, yex_rootFid.Fid.Volume);
}

TEST_F(CMStart, SubCodesCheckWhoCallsAndWhatTheyAreGiven)
{
    ASSERT_NE(nullptr, startCell());
    YexdConfig cfg = config();
    cfg.memCache = true;
    start(cfg);
    struct task_struct *user = lx_task_new("user", 1000, 100, nullptr, 0, nullptr);

    // Ordinary users: only 20 and 42.
    int32_t word = 77;
    EXPECT_EQ(0, cmstart_Call28(user, CALLOP_GET_MTU, 0, (long)&word));
    EXPECT_EQ(0, word);
    EXPECT_EQ(0, cmstart_Call28(user, CALLOP_GET_MTU, 0, 16));   // unwritable: skipped
    for (long sub : {0L, 1L, 6L, 12L, 17L, 30L, 31L, 48L, 100L, 201L, 16L, 99L})
        EXPECT_EQ(-EPERM, cmstart_Call28(user, sub)) << sub;

    // 17: at most 32 addresses; no masks and MTUs mean all ones and 1500.
    uint32_t addrs[40];
    for (int i = 0; i < 40; i++)
        addrs[i] = htonl(0x0a000001u + (uint32_t)i);
    struct yexUUID before = yex_cb_interface.uuid;
    EXPECT_EQ(0, cmstart_Call28(root, CALLOP_ADVISE_ADDRESSES, 40, (long)addrs, 0, 0));
    EXPECT_EQ(32, yex_cb_interface.numberOfInterfaces);
    EXPECT_EQ((int32_t)addrs[31], yex_cb_interface.addr_in[31]);
    EXPECT_EQ((int32_t)0xffffffffu, yex_cb_interface.subnetmask[0]);
    EXPECT_EQ((int32_t)htonl(1500), yex_cb_interface.mtu[31]);
    EXPECT_NE(0, memcmp(&before, &yex_cb_interface.uuid, sizeof before));
    uint32_t masks[2] = {htonl(0xffff0000u), htonl(0xffffff00u)};
    EXPECT_EQ(0, cmstart_Call28(root, CALLOP_ADVISE_ADDRESSES, 2, (long)addrs, (long)masks, 0));
    EXPECT_EQ(2, yex_cb_interface.numberOfInterfaces);
    EXPECT_EQ((int32_t)masks[1], yex_cb_interface.subnetmask[1]);
    EXPECT_EQ(0, cmstart_Call28(root, CALLOP_ADVISE_ADDRESSES, -5, (long)addrs, 0, 0));
    EXPECT_EQ(0, yex_cb_interface.numberOfInterfaces);
    EXPECT_EQ(0, cmstart_Call28(root, CALLOP_ADVISE_ADDRESSES, 2, (long)addrs, (long)masks, 0));

    // 42: the mask of an advertised address, EPERM for one of no network
    // an interface is on.
    word = 0;
    EXPECT_EQ(0, cmstart_Call28(user, CALLOP_GET_MASK, (long)addrs[1], (long)&word));
    EXPECT_EQ((int32_t)masks[1], word);
    EXPECT_EQ(-EPERM, cmstart_Call28(user, CALLOP_GET_MASK, (long)htonl(0xc0a80101u), (long)&word));

    // 12: a null name keeps the old one; a name without its NUL is cut.
    char name[64];
    memset(name, 'v', sizeof name);
    EXPECT_EQ(0, cmstart_Call28(root, CALLOP_ROOT_VOLUME, 0));
    EXPECT_STREQ("root.cell", yex_rootVolumeName);
    EXPECT_EQ(0, cmstart_Call28(root, CALLOP_ROOT_VOLUME, (long)name));
    EXPECT_EQ(63u, strlen(yex_rootVolumeName));

    // 5: the name's length is checked before it is read.
    uint32_t hosts[8] = {htonl(0x7f000001u)};
    EXPECT_EQ(EFAULT, cmstart_Call28(root, CALLOP_ADD_CELL, (long)hosts, (long)"x.cell", 101, 0));
    EXPECT_EQ(EFAULT, cmstart_Call28(root, CALLOP_ADD_CELL, (long)hosts, (long)"x.cell", -1, 0));
    EXPECT_EQ(0, cmstart_Call28(root, CALLOP_ADD_CELL, (long)hosts, (long)"five.cellXXXX", 9, 0));
    {
        RxInKernel k;
        EXPECT_NE(nullptr, yex_GetCellByName2("five.cell", READ_LOCK, 0));
    }

    // 30: the exchange buffer must hold the shutdown byte.
    char ebuf[8] = {};
    int32_t answer[10] = {};
    EXPECT_EQ(EINVAL, cmstart_Call28(root, CALLOP_YEXDB_HANDLER, (long)ebuf, (long)answer, sizeof answer));

    // 8 with the memory cache: it keeps no volume file.
    char path[256] = "/cache/VolumeItems";
    EXPECT_EQ(EINVAL, cmstart_Call28(root, CALLOP_VOLUME_INFO, (long)path));

    // Sub-codes that do not exist hand back 22 as the call's value.
    for (long sub : {16L, 13L, 22L, 99L, 202L, 1000L, -1L})
        EXPECT_EQ(EINVAL, cmstart_Call28(root, sub)) << sub;

    // The once-only calls given again do nothing.
    struct CacheParams p = params();
    p.cacheScaches = 5;
    int32_t stats = cm_initParams.statusEntries;
    for (long sub : {0L, 1L, 6L, 48L, 100L})
        EXPECT_EQ(0, cmstart_Call28(root, sub, (long)&p)) << sub;
    EXPECT_EQ(stats, cm_initParams.statusEntries);
    EXPECT_EQ(0, yexd->running() - (int)yexd->lent().size());

    // 31 switches the dynamic root.
    EXPECT_EQ(0, cmstart_Call28(root, CALLOP_SET_DYNROOT, 1));
    EXPECT_EQ(1, yex_GetDynrootEnable());
    EXPECT_EQ(0, cmstart_Call28(root, CALLOP_SET_DYNROOT, 0));
    lx_task_exit(user);
}

TEST_F(CMStart, ShutdownIsRefusedWhileMountedThenStopsEveryThreadInOrder)
{
    ASSERT_NE(nullptr, startCell());
    start(config());
    ASSERT_TRUE(waitUntil([] { return state() >= YEX_INIT_NOROOT; }));
    size_t lent = yexd->lent().size();
    EXPECT_EQ(9u, lent);   // listener, callback server, daemon, probe, 2 workers, truncation, event, helper

    static struct super_block sb;
    yex_globalVFS = &sb;
    lx_log_clear();
    EXPECT_EQ(EACCES, cmstart_Call28(root, CALLOP_SHUTDOWN));
    EXPECT_NE(std::string::npos, log().find("YEX isn't unmounted yet! Call aborted\n"));
    EXPECT_EQ(0, stage());
    EXPECT_EQ((int)lent, yexd->running());
    // the threads still work: the housekeeping runs on
    advance(40);
    EXPECT_EQ((int)lent, yexd->running());
    yex_globalVFS = nullptr;

    lx_log_clear();
    EXPECT_EQ(0, stop());
    EXPECT_EQ(0, yexd->running());
    for (const YexdLent *l : yexd->lent())
        EXPECT_EQ(0, l->result) << l->what;
    EXPECT_EQ(YEX_TERM_DONE, stage());
    std::string words = log();
    EXPECT_EQ(-1, inOrder(words, {"WARM ", "shutting down of: CB... ", "yex... ", "BkG... ", "CTrunc... ",
                                  "YEXDB... ", "RxEvent... ", "RxListener... ", "\n"}))
        << words;

    // A second shutdown does nothing.
    lx_log_clear();
    EXPECT_EQ(0, cmstart_Call28(root, CALLOP_SHUTDOWN));
    EXPECT_EQ("", log());
    delete yexd;
    yexd = nullptr;
    unloadAndCheckMemory();
}

TEST_F(CMStart, AShutdownBeforeTheStartUpEndedPassesTheThreadsThatNeverRan)
{
    // The listener and a few calls waiting for levels that never come.
    lend(CALLOP_RX_LISTENER);
    ASSERT_TRUE(waitUntil([] { return state() == YEX_INIT_RX; }));
    CMLent *cbs = lend(CALLOP_CALLBACK_SERVER);
    CMLent *trunc = lend(CALLOP_TRUNCATE_DAEMON);
    CMLent *go = lend(CALLOP_GO);
    EXPECT_TRUE(lx_wait_sleeping(trunc->task, 10000));
    EXPECT_TRUE(lx_wait_sleeping(go->task, 10000));
    EXPECT_EQ(0, shutdown());
    EXPECT_EQ(YEX_TERM_DONE, stage());
    (void)cbs;
    unloadAndCheckMemory();
}

TEST_F(CMStart, AShutdownRightAfterTheLoadEndsAtOnce)
{
    EXPECT_EQ(0, shutdown());
    EXPECT_EQ(YEX_TERM_DONE, stage());
    // start-up calls after it give up at once
    EXPECT_EQ(ESHUTDOWN, cmstart_Call28(root, CALLOP_DAEMON));
}
