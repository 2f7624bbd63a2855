/* Volumes: the id a name selects, lookups through every form of the VL
 * interface against test cells, read-only and backup records, a volume
 * that moves, servers named by UUID, the volume info file across
 * evictions, and the periodic checks. */
#include "tests/yex/cmtest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "tests/kernel/ktest.h"

namespace {

ktest::RootEnv *root_env = static_cast<ktest::RootEnv *>(testing::AddGlobalTestEnvironment(new ktest::RootEnv));

const int kFetchStatus = 132, kGetEntryU = VLGETENTRYBYNAMEU, kGetEntryN = VLGETENTRYBYNAMEN,
          kGetEntryO = VLGETENTRYBYNAME;

class VolumeTest : public CMTest {
  protected:
    /* the primary cell on a VL server that is never called */
    void madeUpCell()
    {
        uint32_t vl[YEX_MAXCELLHOSTS] = {cmtest_Addr("10.6.0.1")};
        ASSERT_EQ(0, yex_NewCell("test.cell", vl, CPrimary, nullptr, 0, 0, 0, nullptr));
    }
    /* a record set up from a made-up first-form entry without sites */
    struct Volume *setup(const char *name, uint32_t rw, uint32_t ro, uint32_t bk, int32_t volid = 0)
    {
        struct vldbentry ve = {};
        strncpy(ve.name, name, sizeof ve.name - 1);
        ve.volumeId[0] = rw;
        ve.volumeId[1] = ro;
        ve.volumeId[2] = bk;
        ve.flags = (rw ? VLENTRY_RW_EXISTS : 0) | (ro ? VLENTRY_RO_EXISTS : 0) | (bk ? VLENTRY_BK_EXISTS : 0);
        return yex_SetupVolume(volid, name, &ve, yex_GetCell(1, 0), 1, YEX_VLENTRY_O, nullptr);
    }
    struct server *vlServer(TestCell *c) { return yex_FindServer(c->host, htons(YEX_VLPORT), nullptr, 0); }
};

TEST_F(VolumeTest, TheIdANameSelects)
{
    madeUpCell();
    struct {
        const char *name;
        uint32_t id;
        uint8_t states;
    } cases[] = {
        {"x.readonly", 11, VRO},          // ten characters: the read-only id
        {"a.backup", 12, VRO | VBackup},  // eight: the backup id
        {".backup", 10, 0},               // seven: the read-write id
        {".readonly", 10, 0},
        {"plain", 10, 0},
        {"4242", 4242, 0},                // digits: the number itself, whatever the entry
    };
    for (auto &c : cases) {
        struct Volume *tv = setup(c.name, 10, 11, 12);
        ASSERT_NE(nullptr, tv) << c.name;
        EXPECT_EQ(c.id, tv->volume) << c.name;
        EXPECT_EQ(c.states, tv->states & (VRO | VBackup)) << c.name;
        EXPECT_EQ(10u, tv->rwVol);
        EXPECT_EQ(11u, tv->roVol);
        EXPECT_EQ(12u, tv->backVol);
        yex_PutVolume(tv, 0);
    }
    struct {
        const char *s;
        uint32_t v;
    } numbers[] = {{"", 0}, {"0", 0}, {"007", 7}, {"12a", 0}, {"-3", 0}, {"4294967295", 4294967295u}};
    for (auto &n : numbers)
        EXPECT_EQ(n.v, yex_vtoi(n.s)) << n.s;
    uint32_t ids[2] = {10, 12};
    int32_t cellsOf[2] = {1, 1};
    struct CellFid f = {1, {12, 1, 1}};
    EXPECT_EQ(1, inVolList(&f, 2, ids, cellsOf));
    f.Cell = 2;
    EXPECT_EQ(0, inVolList(&f, 2, ids, cellsOf));
}

TEST_F(VolumeTest, SitesBeyondTheFormAreNotRead)
{
    madeUpCell();
    // a first-form entry that claims more sites than it holds; one site
    // listed twice, and one not to be used
    struct vldbentry ve = {};
    strcpy(ve.name, "many");
    ve.nSites = 1000;
    for (int i = 0; i < VL_OLDMAXSITES; i++) {
        ve.siteAddr[i] = (int32_t)(0x0a060010u + (uint32_t)(i == 1 ? 0 : i));
        ve.siteFlags[i] = VLSITE_RW;
    }
    ve.siteFlags[7] |= VLSITE_DONTUSE;
    ve.volumeId[0] = 20;
    ve.flags = VLENTRY_RW_EXISTS;
    struct Volume *tv = yex_SetupVolume(0, "many", &ve, yex_GetCell(1, 0), 1, YEX_VLENTRY_O, nullptr);
    int n = 0;
    while (n < YEX_MAXHOSTS && tv->serverHost[n])
        n++;
    EXPECT_EQ(7, n);
    EXPECT_EQ(nullptr, yex_FindServer(htonl(0x0a060017u), htons(YEX_FSPORT), nullptr, 0));

    // a server listed twice leaves no trace when it is reset away
    struct server *twice = yex_FindServer(htonl(0x0a060010u), htons(YEX_FSPORT), nullptr, 0);
    ASSERT_NE(nullptr, twice);
    yex_ResetVolumes(twice);
    for (int i = 0; i < YEX_MAXHOSTS; i++)
        EXPECT_NE(twice, tv->serverHost[i]) << i;
    EXPECT_NE(nullptr, tv->serverHost[4]) << "the others close up";
    EXPECT_TRUE(tv->states & VRecheck);
    EXPECT_EQ(nullptr, tv->name);
    struct CellFid f = {1, {20, 1, 1}};
    EXPECT_EQ(nullptr, yex_FindVolume(&f, 0)) << "a record to recheck is passed over";
    yex_PutVolume(tv, 0);
}

TEST_F(VolumeTest, LookupsByNameAndIdAndTheirCopies)
{
    TestCell *c = startCell();
    ASSERT_NE(nullptr, c);
    makePrimaryCell({c});
    struct Req r = request();
    struct Volume *rw = yex_GetVolumeByName("root.cell", 1, 1, &r, 0);
    ASSERT_NE(nullptr, rw);
    EXPECT_EQ(CMTEST_ROOTVOL, rw->volume);
    EXPECT_STREQ("root.cell", rw->name);
    EXPECT_EQ(CMTEST_ROOTVOL + 1, rw->roVol);
    EXPECT_EQ(CMTEST_ROOTVOL + 2, rw->backVol);
    EXPECT_EQ(0, rw->states & (VRO | VBackup));
    ASSERT_NE(nullptr, rw->serverHost[0]);
    EXPECT_EQ(c->host, rw->serverHost[0]->addr->sa_ip);
    EXPECT_TRUE(vlServer(c)->flags & SVLSRV_UUID) << "the third form was answered";
    EXPECT_TRUE(yex_GetCell(1, 0)->states & CHasVolRef);
    // found again without asking
    int64_t asked = calls(c, kGetEntryU);
    EXPECT_EQ(rw, yex_GetVolumeByName("root.cell", 1, 1, &r, 0));
    EXPECT_EQ(asked, calls(c, kGetEntryU));

    struct CellFid rofid = {1, {CMTEST_ROOTVOL + 1, 1, 1}}, bkfid = {1, {CMTEST_ROOTVOL + 2, 1, 1}};
    struct Volume *ro = yex_GetVolume(&rofid, &r, 0), *bk = yex_GetVolume(&bkfid, &r, 0);
    ASSERT_TRUE(ro && bk);
    EXPECT_EQ(VRO, ro->states & (VRO | VBackup));
    EXPECT_EQ(VRO | VBackup, bk->states & (VRO | VBackup));
    EXPECT_EQ(rw->serverHost[0], bk->serverHost[0]);
    for (struct Volume *tv : {rw, rw, ro, bk})
        yex_PutVolume(tv, 0);

    // a name the VL server does not know: no record, the caller's request marked
    struct Req r2 = request();
    EXPECT_EQ(nullptr, yex_GetVolumeByName("no.such.volume", 1, 1, &r2, 0));
    EXPECT_EQ(ENODEV, yex_CheckCode(-1, &r2, 1));
    // too long a name, or an unknown cell, asks nobody
    asked = calls(c, kGetEntryU);
    std::string longName(66, 'v');
    EXPECT_EQ(nullptr, yex_GetVolumeByName(longName.c_str(), 1, 1, &r2, 0));
    EXPECT_EQ(nullptr, yex_GetVolumeByName("root.cell", 99, 1, &r2, 0));
    EXPECT_EQ(asked, calls(c, kGetEntryU));

    // good flag 2 sets up the read-only copy from the same entry
    struct Req r3 = request();
    ObtainWriteLock(&yex_xvolume, 1);
    for (int i = 0; i < NVOLS; i++) {
        for (struct Volume *tv = yex_volumes[i]; tv; tv = tv->next)
            tv->states |= VRecheck;
    }
    ReleaseWriteLock(&yex_xvolume);
    asked = calls(c, kGetEntryU);
    struct Volume *both = yex_NewVolumeByName("root.cell", 1, 2, &r3, 0);
    ASSERT_NE(nullptr, both);
    EXPECT_EQ(asked + 1, calls(c, kGetEntryU));
    struct Volume *copy = yex_FindVolume(&rofid, 0);
    EXPECT_NE(nullptr, copy);
    yex_PutVolume(copy, 0);
    yex_PutVolume(both, 0);
}

TEST_F(VolumeTest, OlderFormsOfTheVLInterface)
{
    struct {
        const char *faults[2];
        uint8_t flag;
        int uses;      /* the opcode later lookups use */
    } cases[] = {
        {{"fault 527 -455 -1", nullptr}, SYES_LHOSTS, kGetEntryN},
        {{"fault 527 -455 -1", "fault 519 -455 -1"}, SNO_LHOSTS, kGetEntryO},
    };
    int32_t cellno = 2;
    for (auto &k : cases) {
        TestCell *c = startCell();
        ASSERT_NE(nullptr, c);
        for (const char *f : k.faults) {
            if (f) {
                ASSERT_EQ("ok", c->cmd(f));
            }
        }
        std::string name = "old" + std::to_string(cellno) + ".cell";
        uint32_t hosts[YEX_MAXCELLHOSTS] = {c->host};
        ASSERT_EQ(0, yex_NewCell(name.c_str(), hosts, 0, nullptr, 0, 0, 0, nullptr));
        struct Cell *tc = yex_GetCellByName2(name.c_str(), 0, 0);
        struct Req r = request();
        struct Volume *tv = yex_GetVolumeByName("root.cell", tc->cellNum, 1, &r, 0);
        ASSERT_NE(nullptr, tv) << name;
        EXPECT_EQ(CMTEST_ROOTVOL, tv->volume);
        EXPECT_EQ(c->host, tv->serverHost[0]->addr->sa_ip);
        EXPECT_EQ(k.flag, vlServer(c)->flags & (SNO_LHOSTS | SYES_LHOSTS | SVLSRV_UUID));
        yex_PutVolume(tv, 0);
        // later lookups go straight to the form it answers
        int64_t u = calls(c, kGetEntryU), used = calls(c, k.uses);
        struct Volume *b = yex_GetVolumeByName("root.cell.backup", tc->cellNum, 1, &r, 0);
        ASSERT_NE(nullptr, b);
        EXPECT_EQ(u, calls(c, kGetEntryU));
        EXPECT_EQ(used + 1, calls(c, k.uses));
        yex_PutVolume(b, 0);
        cellno++;
    }
}

TEST_F(VolumeTest, AVolumeThatMovesIsFollowed)
{
    TestCell *a, *b;
    ASSERT_NE(nullptr, primaryServer(&a));
    b = startCell();
    ASSERT_NE(nullptr, b);
    struct CellFid root = {1, {CMTEST_ROOTVOL, 1, 1}};
    char bdot[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &b->host, bdot, sizeof bdot);
    // the cell moves the volume to b: a answers 103 for it, its VL names b
    ASSERT_EQ("ok", a->cmd("move " + std::to_string(CMTEST_ROOTVOL) + " " + bdot));
    int64_t atA = calls(a, kFetchStatus), atB = calls(b, kFetchStatus);
    struct Req r = request();
    EXPECT_EQ(0, fetchStatus(&root, &r));
    EXPECT_EQ(atA + 1, calls(a, kFetchStatus));
    EXPECT_EQ(atB + 1, calls(b, kFetchStatus));
    struct Volume *tv = yex_FindVolume(&root, 0);
    ASSERT_NE(nullptr, tv);
    EXPECT_EQ(b->host, tv->serverHost[0]->addr->sa_ip);
    EXPECT_EQ(nullptr, tv->serverHost[1]);
    EXPECT_EQ(YEX_SITE_NOTBUSY, tv->status[0]);
    yex_PutVolume(tv, 0);
    // and stays there
    struct Req r2 = request();
    EXPECT_EQ(0, fetchStatus(&root, &r2));
    EXPECT_EQ(atA + 1, calls(a, kFetchStatus));
    EXPECT_EQ(atB + 2, calls(b, kFetchStatus));
}

TEST_F(VolumeTest, ServersNamedByUUIDAreLearnedWithBoundedAddresses)
{
    TestCell *c = startCell();
    ASSERT_NE(nullptr, c);
    makePrimaryCell({c});
    ASSERT_EQ("ok", c->cmd("uuid 1"));
    ASSERT_EQ("ok", c->cmd("uuidaddrs 40"));
    struct CellFid root = {1, {CMTEST_ROOTVOL, 1, 1}};
    struct Req r = request();
    EXPECT_EQ(0, fetchStatus(&root, &r));
    EXPECT_EQ(1, calls(c, VLGETADDRSU));
    struct Volume *tv = yex_FindVolume(&root, 0);
    ASSERT_NE(nullptr, tv);
    struct server *ts = tv->serverHost[0];
    ASSERT_NE(nullptr, ts);
    EXPECT_TRUE(ts->flags & SRVR_MULTIHOMED);
    int n = 0;
    bool own = false;
    for (struct srvAddr *sa = ts->addr; sa; sa = sa->next_sa) {
        n++;
        own |= sa->sa_ip == c->host;
        EXPECT_TRUE(sa->sa_flags & SRVADDR_MH);
    }
    EXPECT_EQ(YEX_MAXADDRSPERSERVER, n);
    EXPECT_TRUE(own);
    EXPECT_EQ(c->host, ts->addr->sa_ip) << "the address on the client's network ranks first";
    yex_PutVolume(tv, 0);

    // known now: the next setup does not ask for its addresses again
    struct CellFid ro = {1, {CMTEST_ROOTVOL + 1, 1, 1}};
    struct Req r2 = request();
    EXPECT_EQ(0, fetchStatus(&ro, &r2));
    EXPECT_EQ(1, calls(c, VLGETADDRSU));

    // a server the VL server lists no address for: the volume has no site
    ASSERT_EQ("ok", c->cmd("uuidaddrs 0"));
    ts->sr_addr_uniquifier = 99;   // as if it had changed its addresses
    struct CellFid bk = {1, {CMTEST_ROOTVOL + 2, 1, 1}};
    struct Req r3 = request();
    EXPECT_EQ(ENODEV, fetchStatus(&bk, &r3));
}

TEST_F(VolumeTest, TheVolumeInfoFileKeepsEvictedRecords)
{
    ktest::HeldClock held;
    std::string dir = root_env->dir;
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir + "/cacheinfo") << "x";
    std::ofstream(dir + "/volumeinfo") << "old contents";
    ASSERT_EQ(0, osi_InitCacheInfo(const_cast<char *>("/cacheinfo")));
    cacheDiskType = YEX_FCACHE_TYPE_UFS;
    ASSERT_EQ(0, yex_InitVolumeInfo(const_cast<char *>("/volumeinfo")));
    EXPECT_EQ(0, (int)std::ifstream(dir + "/volumeinfo", std::ios::ate).tellg()) << "emptied at start";
    madeUpCell();

    // volume 1000 has its mount point known; 50 more push every record out
    struct Volume *tv = setup("1000", 1000, 0, 0);
    tv->mtpoint = {1, {500, 7, 8}};
    tv->dotdot = {1, {500, 3, 4}};
    tv->rootVnode = 1;
    tv->rootUnique = 9;
    yex_PutVolume(tv, 0);
    for (uint32_t v = 1001; v <= 1050; v++) {
        lx_clock_advance_ms(1000);
        yex_PutVolume(setup(std::to_string(v).c_str(), v, 0, 0), 0);
    }
    EXPECT_EQ(1, yex_FVIndex) << "the record written is the one kept in memory";
    // the first record of the file is volume 1000's, in host order
    {
        std::ifstream in(dir + "/volumeinfo", std::ios::binary);
        struct FVolume fv;
        in.seekg(sizeof(struct FVolume) * 1);
        in.read(reinterpret_cast<char *>(&fv), sizeof fv);
        ASSERT_TRUE(in.good());
        EXPECT_EQ(1, fv.cell);
        EXPECT_EQ(1000u, fv.volume);
        EXPECT_EQ(7u, fv.mtpoint.Fid.Vnode);
        EXPECT_EQ(3u, fv.dotdot.Fid.Vnode);
        EXPECT_EQ(9u, fv.rootUnique);
    }
    // evict the rest so the kept record is another one, then set 1000 up
    // again: its fids come back from the file
    for (uint32_t v = 1051; v <= 1100; v++) {
        lx_clock_advance_ms(1000);
        yex_PutVolume(setup(std::to_string(v).c_str(), v, 0, 0), 0);
    }
    EXPECT_NE(1, yex_FVIndex);
    tv = setup("1000", 1000, 0, 0);
    EXPECT_EQ(1, tv->vtix);
    EXPECT_EQ(500u, tv->mtpoint.Fid.Volume);
    EXPECT_EQ(8u, tv->mtpoint.Fid.Unique);
    EXPECT_EQ(4u, tv->dotdot.Fid.Unique);
    EXPECT_EQ(1u, tv->rootVnode);
    yex_PutVolume(tv, 0);
    EXPECT_EQ(53 * (int)sizeof(struct FVolume), (int)std::ifstream(dir + "/volumeinfo", std::ios::ate).tellg())
        << "one record for each volume ever evicted, from index 1";

    // with the memory cache a full pool grows instead
    shutdown_volume();
    yex_InitVolumePool(50);
    cacheDiskType = YEX_FCACHE_TYPE_MEM;
    for (uint32_t v = 2000; v <= 2060; v++)
        yex_PutVolume(setup(std::to_string(v).c_str(), v, 0, 0), 0);
    struct CellFid f = {1, {2000, 1, 1}};
    tv = yex_FindVolume(&f, 0);
    EXPECT_NE(nullptr, tv);
    yex_PutVolume(tv, 0);
    shutdown_volume();
    cacheDiskType = YEX_FCACHE_TYPE_UFS;
}

TEST_F(VolumeTest, AFullPoolOfHeldRecordsStops)
{
    madeUpCell();
    for (uint32_t v = 1; v <= 50; v++)
        setup(std::to_string(v).c_str(), v, 0, 0);
    EXPECT_DEATH(setup("51", 51, 0, 0), "getvolslot none");
}

TEST_F(VolumeTest, PeriodicChecksAndTheDynamicRoot)
{
    ktest::HeldClock held;
    madeUpCell();
    struct Volume *rw = setup("10", 10, 11, 0), *ro = setup("11", 10, 11, 0, 11);
    ASSERT_TRUE(ro->states & VRO);
    ro->expireTime = (uint32_t)osi_Time() + 60;
    rw->status[0] = ro->status[0] = YEX_SITE_RDWRBUSY;
    struct CellFid rwf = {1, {10, 1, 1}}, rof = {1, {11, 1, 1}};
    yex_CheckVolumeNames(YEX_VOLCHECK_EXPIRED | YEX_VOLCHECK_BUSY);
    EXPECT_FALSE(ro->states & VRecheck) << "its callbacks last another minute";
    EXPECT_EQ(YEX_SITE_NOTBUSY, rw->status[0]);
    lx_clock_advance_ms(55000);
    yex_CheckVolumeNames(YEX_VOLCHECK_EXPIRED);
    EXPECT_TRUE(ro->states & VRecheck);
    EXPECT_EQ(nullptr, yex_FindVolume(&rof, 0));
    EXPECT_FALSE(rw->states & VRecheck);
    yex_CheckVolumeNames(YEX_VOLCHECK_EXPIRED | YEX_VOLCHECK_FORCE);
    EXPECT_EQ(nullptr, yex_FindVolume(&rwf, 0));
    yex_PutVolume(rw, 0);
    yex_PutVolume(ro, 0);

    // the dynamic root's volume is made up: read-only, without servers
    yex_dynrootEnable = 1;
    struct CellFid dyn = {1, {1, 1, 1}};
    struct Req r = request();
    struct Volume *tv = yex_GetVolume(&dyn, &r, 0);
    ASSERT_NE(nullptr, tv);
    EXPECT_EQ(1u, tv->volume);
    EXPECT_TRUE(tv->states & VRO);
    EXPECT_EQ(1u, tv->roVol);
    EXPECT_EQ(nullptr, tv->serverHost[0]);
    yex_PutVolume(tv, 0);
    yex_dynrootEnable = 0;
}

}  // namespace
