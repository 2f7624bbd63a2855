/* Lookup against test cells over loopback: several directory levels, "."
 * and "..", the name cache, "@sys" over the system names, mount points of
 * every form into other volumes and another cell, and bulk status while a
 * directory is listed by an open file. */
#include "tests/vnops/vntest.h"

#include <set>

namespace {

const uint32_t kRW = CMTEST_ROOTVOL, kRO = CMTEST_ROOTVOL + 1, kBK = CMTEST_ROOTVOL + 2;
const std::string kRoot = std::to_string(CMTEST_ROOTVOL);

class Lookup : public VnTest {};

struct CellFid fidOf(struct VCache *avc)
{
    return avc->fid;
}

bool sameFid(const struct CellFid &a, const struct CellFid &b)
{
    return a.Cell == b.Cell && a.Fid.Volume == b.Fid.Volume && a.Fid.Vnode == b.Fid.Vnode &&
           a.Fid.Unique == b.Fid.Unique;
}

TEST_F(Lookup, LevelsDotDotDotAndMissingNames)
{
    startClient();
    uint32_t a = made("mkdir " + kRoot + " a");
    uint32_t b = made("mkdir " + kRoot + " a/b");
    uint32_t f = made("mkfile " + kRoot + " a/b/f 6869");

    struct VCache *fvc = walk("a/b/f");
    ASSERT_NE(nullptr, fvc);
    EXPECT_EQ(f, fvc->fid.Fid.Vnode);
    EXPECT_EQ(b, fvc->parentVnode) << "the directory it was found in";
    std::string got;
    EXPECT_EQ(0, readAt(fvc, 0, 10, &got));
    EXPECT_EQ("hi", got);

    struct VCache *bvc = walk("a/b");
    ASSERT_NE(nullptr, bvc);
    int before = atomic_read(&bvc->v.i_count);
    struct VCache *dot = nullptr;
    ASSERT_EQ(0, lookup(bvc, ".", &dot));
    EXPECT_EQ(bvc, dot);
    EXPECT_EQ(before + 1, atomic_read(&bvc->v.i_count));
    yex_PutVCache(dot);
    struct VCache *up = nullptr;
    ASSERT_EQ(0, lookup(bvc, "..", &up));
    EXPECT_EQ(a, up->fid.Fid.Vnode);
    yex_PutVCache(up);

    // found once, the name comes from the name cache
    struct VCache *again = osi_dnlc_lookup(bvc, "f", 0);
    EXPECT_EQ(fvc, again);
    if (again)
        yex_PutVCache(again);
    int64_t searches = fetches() + statusFetches();
    struct VCache *f2 = nullptr;
    ASSERT_EQ(0, lookup(bvc, "f", &f2));
    EXPECT_EQ(fvc, f2);
    EXPECT_EQ(searches, fetches() + statusFetches());
    yex_PutVCache(f2);

    struct VCache *none = nullptr;
    EXPECT_EQ(ENOENT, lookup(bvc, "nope", &none));
    EXPECT_EQ(nullptr, osi_dnlc_lookup(bvc, "nope", 0)) << "nothing cached as found";
    EXPECT_EQ(ENOENT, lookup(bvc, "nope", &none));

    // a name made elsewhere shows once the directory's promise is broken
    made("mkfile " + kRoot + " a/b/late");
    cellDo("wait");
    struct VCache *late = nullptr;
    ASSERT_EQ(0, lookup(bvc, "late", &late));
    yex_PutVCache(late);
    yex_PutVCache(bvc);
    yex_PutVCache(fvc);
}

TEST_F(Lookup, AtSysTriesEachSystemNameInTurn)
{
    startClient();
    setSysnames({"amd_x", "ia_y"});
    struct {
        std::vector<std::string> names;
        const char *lookup;
        const char *found;  // NULL: ENOENT
    } cases[] = {
        {{"ia_y", "@sys"}, "@sys", "ia_y"},
        {{"amd_x", "ia_y"}, "@sys", "amd_x"},
        {{"@sys"}, "@sys", nullptr},
        {{"p@sys", "pamd_x", "pia_y"}, "p@sys", "p@sys"},
        {{"pamd_x", "pia_y"}, "p@sys", "pamd_x"},
        {{"pia_y"}, "p@sys", "pia_y"},
        {{"p", "pia_q"}, "p@sys", nullptr},
    };
    int n = 0;
    for (auto &c : cases) {
        std::string dir = "s" + std::to_string(n++);
        SCOPED_TRACE(dir + " " + c.lookup);
        made("mkdir " + kRoot + " " + dir);
        std::map<std::string, uint32_t> vnodes;
        for (auto &name : c.names)
            vnodes[name] = made("mkfile " + kRoot + " " + dir + "/" + name);
        cellDo("wait");
        struct VCache *dvc = walk(dir);
        ASSERT_NE(nullptr, dvc);
        struct VCache *tvc = nullptr;
        int code = lookup(dvc, c.lookup, &tvc);
        if (c.found) {
            ASSERT_EQ(0, code);
            EXPECT_EQ(vnodes[c.found], tvc->fid.Fid.Vnode);
            yex_PutVCache(tvc);
        } else {
            EXPECT_EQ(ENOENT, code);
        }
        yex_PutVCache(dvc);
    }
}

class MountPoint : public VnTest {
  protected:
    TestCell *other = nullptr;
    void SetUp() override
    {
        VnTest::SetUp();
        startClient({"--volume", "data:1000:1001:1002", "--volume", "only.readonly:1010:1011", "--volume",
                     "rwonly:1020"});
        other = startCell({"--volume", "data:2000:2001"});
        ASSERT_NE(nullptr, other);
        uint32_t hosts[YEX_MAXCELLHOSTS] = {other->host};
        ASSERT_EQ(0, yex_NewCell("other.cell", hosts, 0, nullptr, 0, 0, 0, nullptr));
    }
    void mount(const std::string &name, const std::string &text)
    {
        made("mount " + kRoot + " " + name + " " + text);
    }
};

TEST_F(MountPoint, TheTextNamesTheVolumeAndInstance)
{
    mount("m_rw", "#data.");
    mount("m_pct", "%data.");
    mount("m_ro", "#data.readonly.");
    mount("m_bk", "#data.backup.");
    mount("m_only", "#only.");
    mount("m_rwonly", "#rwonly.");
    mount("m_cell", "#other.cell:data.");
    mount("m_cellpct", "%other.cell:data.");
    mount("m_nocell", "#no.such.cell:data.");
    mount("m_novol", "#missing.");
    mount("m_empty", "#.");
    mount("m_bare", "#");
    mount("m_nocellvol", "#other.cell:.");
    mount("m_longname", "#" + std::string(200, 'v') + ".");
    mount("m_huge", "#" + std::string(1100, 'v') + ".");
    struct {
        uint32_t container;
        const char *name;
        int code;
        int32_t cell;
        uint32_t volume;
    } cases[] = {
        {kRW, "m_rw", 0, 1, 1000},
        {kRO, "m_rw", 0, 1, 1001},
        {kBK, "m_rw", 0, 1, 1001},
        {kRW, "m_pct", 0, 1, 1000},
        {kRO, "m_pct", 0, 1, 1000},
        {kRW, "m_ro", 0, 1, 1001},
        {kRW, "m_bk", 0, 1, 1002},
        {kBK, "m_bk", ELOOP, 0, 0},
        {kRW, "m_only", ENODEV, 0, 0},
        {kRO, "m_only", 0, 1, 1011},
        {kRO, "m_rwonly", 0, 1, 1020},
        {kRW, "m_cell", 0, 2, 2001},
        {kRW, "m_cellpct", 0, 2, 2000},
        {kRW, "m_nocell", ENODEV, 0, 0},
        {kRW, "m_novol", ENODEV, 0, 0},
        {kRW, "m_empty", ENODEV, 0, 0},
        {kRW, "m_bare", ENODEV, 0, 0},
        {kRW, "m_nocellvol", ENODEV, 0, 0},
        {kRW, "m_longname", ENODEV, 0, 0},
        {kRW, "m_huge", EFAULT, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.container));
        struct VCache *root = volumeRoot(c.container);
        ASSERT_NE(nullptr, root);
        struct VCache *tvc = nullptr;
        int code = lookup(root, c.name, &tvc);
        EXPECT_EQ(c.code, code);
        if (code == 0) {
            EXPECT_EQ(c.cell == 1 ? 1 : yex_GetCellByName("other.cell", READ_LOCK)->cellNum, tvc->fid.Cell);
            EXPECT_EQ(c.volume, tvc->fid.Fid.Volume);
            EXPECT_EQ(1u, tvc->fid.Fid.Vnode);
            EXPECT_EQ(YEX_MT_VOLROOT, tvc->mountKind);
            yex_PutVCache(tvc);
        }
        yex_PutVCache(root);
    }
}

// ".." of a volume root entered by a mount point is the directory that
// holds it; the name cache never answers for a volume root, so the mount
// point is evaluated on every lookup.
TEST_F(MountPoint, DotDotOfTheMountedRootLeadsBack)
{
    made("mkdir " + kRoot + " sub");
    mount("sub/m", "%data.");
    made("mkfile 1000 inside 6f6b", nullptr);
    struct VCache *sub = walk("sub");
    ASSERT_NE(nullptr, sub);
    struct VCache *droot = walk("m", sub);
    ASSERT_NE(nullptr, droot);
    EXPECT_EQ(1000u, droot->fid.Fid.Volume);
    struct VCache *inside = walk("inside", droot);
    ASSERT_NE(nullptr, inside);
    std::string got;
    EXPECT_EQ(0, readAt(inside, 0, 2, &got));
    EXPECT_EQ("ok", got);

    struct VCache *up = nullptr;
    ASSERT_EQ(0, lookup(droot, "..", &up));
    EXPECT_TRUE(sameFid(fidOf(sub), fidOf(up)));
    yex_PutVCache(up);
    struct VCache *dot = nullptr;
    ASSERT_EQ(0, lookup(droot, ".", &dot));
    EXPECT_EQ(droot, dot);
    yex_PutVCache(dot);

    // the mount point changed at the server: the next lookup follows it
    cellDo("rm " + kRoot + " sub/m");
    mount("sub/m", "%rwonly.");
    cellDo("wait");
    struct VCache *moved = nullptr;
    ASSERT_EQ(0, lookup(sub, "m", &moved));
    EXPECT_EQ(1020u, moved->fid.Fid.Volume);
    yex_PutVCache(moved);
    yex_PutVCache(inside);
    yex_PutVCache(droot);
    yex_PutVCache(sub);
}

class Bulk : public VnTest {};

// Listing a directory that an open file reads: the statuses come in bulk
// calls of at most 30, each starting at the name looked up; the second
// listing asks the server nothing.
TEST_F(Bulk, AListingFetchesStatusesInBatches)
{
    startClient({}, 400);
    made("mkdir " + kRoot + " big");
    std::vector<std::string> names;
    std::map<uint32_t, std::string> byVnode;
    for (int i = 0; i < 100; i++) {
        char n[8];
        snprintf(n, sizeof n, "f%03d", i);
        names.push_back(n);
        byVnode[made("mkfile " + kRoot + " big/" + n)] = n;
    }
    struct VCache *dir = walk("big");
    ASSERT_NE(nullptr, dir);
    ASSERT_EQ(0, yex_open(&dir, 0, cred));
    vntest_Bulks(cell);
    int64_t fs = statusFetches();
    std::set<std::string> seen;
    for (auto &n : names) {
        struct VCache *tvc = nullptr;
        ASSERT_EQ(0, lookup(dir, n, &tvc));
        EXPECT_EQ(n, byVnode[tvc->fid.Fid.Vnode]);
        yex_PutVCache(tvc);
    }
    EXPECT_EQ(fs, statusFetches()) << "no status fetched alone";
    auto bulks = vntest_Bulks(cell);
    uint32_t total = 0;
    for (auto &b : bulks) {
        EXPECT_LE(b.second, 30u);
        EXPECT_TRUE(byVnode.count(b.first)) << "a batch starts at a name looked up";
        seen.insert(byVnode[b.first]);
        total += b.second;
    }
    EXPECT_EQ(100u, total);
    EXPECT_LE(bulks.size(), 4u);
    EXPECT_EQ(bulks.size(), seen.size());

    int64_t data = fetches();
    for (auto &n : names) {
        struct VCache *tvc = nullptr;
        ASSERT_EQ(0, lookup(dir, n, &tvc));
        yex_PutVCache(tvc);
    }
    EXPECT_TRUE(vntest_Bulks(cell).empty());
    EXPECT_EQ(fs, statusFetches());
    EXPECT_EQ(data, fetches());
    EXPECT_EQ(0, yex_close(dir, 0, cred));
    yex_PutVCache(dir);
}

// A batch never exceeds an eighth of the status cache; a directory nobody
// has open is never fetched in bulk; a reply with more statuses than fids
// asked about is refused and installs nothing.
TEST_F(Bulk, BatchSizeClosedDirectoriesAndOverlongReplies)
{
    startClient({}, 80);
    made("mkdir " + kRoot + " d");
    std::vector<struct CellFid> fids;
    for (int i = 0; i < 30; i++) {
        uint32_t u;
        uint32_t v = made("mkfile " + kRoot + " d/g" + std::to_string(100 + i), nullptr, &u);
        fids.push_back({1, {kRW, v, u}});
    }
    struct VCache *dir = walk("d");
    ASSERT_NE(nullptr, dir);
    struct VCache *tvc = nullptr;
    ASSERT_EQ(0, lookup(dir, "g100", &tvc));
    yex_PutVCache(tvc);
    EXPECT_TRUE(vntest_Bulks(cell).empty()) << "not open: no bulk status";

    ASSERT_EQ(0, yex_open(&dir, 0, cred));
    cellDo("bulkextra 1 3");
    tvc = nullptr;
    yex_lookup(dir, "g101", &tvc, cred);
    if (tvc)
        yex_PutVCache(tvc);
    ASSERT_EQ(1u, vntest_Bulks(cell).size());
    for (size_t i = 2; i < fids.size(); i++) {
        struct VCache *e = peek(fids[i]);
        if (e) {
            EXPECT_FALSE(e->states & (YEX_VSTATD | YEX_VBULKPENDING)) << "from the refused reply";
        }
    }
    yex_CheckServers(1, nullptr);
    ASSERT_EQ(0, lookup(dir, "g102", &tvc));
    yex_PutVCache(tvc);
    for (auto &b : vntest_Bulks(cell))
        EXPECT_LE(b.second, 10u) << "an eighth of 80 entries";
    EXPECT_EQ(0, yex_close(dir, 0, cred));
    yex_PutVCache(dir);
}

// A promise broken while the bulk call is on its way: the file it names
// keeps nothing of the reply (its pending mark went with the break), the
// others are installed, and the next lookup of that file fetches its status
// alone.
TEST_F(Bulk, ABreakDuringTheCallInstallsNothingForItsFile)
{
    startClient({}, 400);
    made("mkdir " + kRoot + " e");
    std::vector<struct CellFid> fids;
    for (int i = 0; i < 5; i++) {
        uint32_t u;
        uint32_t v = made("mkfile " + kRoot + " e/h" + std::to_string(i), nullptr, &u);
        fids.push_back({1, {kRW, v, u}});
    }
    cellDo("wait");
    struct VCache *dir = walk("e");
    ASSERT_NE(nullptr, dir);
    // the cell promised h3's status; here the status has lapsed (as by an
    // expiry while the cell still holds the promise)
    struct VCache *h3 = walk("h3", dir);
    ASSERT_NE(nullptr, h3);
    h3->states &= ~YEX_VSTATD;
    ASSERT_EQ(0, yex_open(&dir, 0, cred));
    cellDo("breakon " + std::to_string(VNTEST_BULKSTATUS) + " " + kRoot + " e/h3");
    vntest_Bulks(cell);
    struct VCache *tvc = nullptr;
    ASSERT_EQ(0, lookup(dir, "h0", &tvc));
    yex_PutVCache(tvc);
    auto bulks = vntest_Bulks(cell);
    ASSERT_EQ(1u, bulks.size());
    EXPECT_EQ(fids[0].Fid.Vnode, bulks[0].first);
    EXPECT_EQ(5u, bulks[0].second) << "h3 was asked about";
    EXPECT_FALSE(h3->states & (YEX_VSTATD | YEX_VBULKPENDING)) << "nothing installed for the broken promise";
    for (int i : {1, 2, 4}) {
        struct VCache *e = peek(fids[i]);
        ASSERT_NE(nullptr, e) << i;
        EXPECT_TRUE(e->states & YEX_VSTATD) << i;
    }
    int64_t fs = statusFetches();
    ASSERT_EQ(0, lookup(dir, "h3", &tvc));
    EXPECT_EQ(h3, tvc);
    EXPECT_EQ(fs + 1, statusFetches());
    yex_PutVCache(tvc);
    yex_PutVCache(h3);
    EXPECT_EQ(0, yex_close(dir, 0, cred));
    yex_PutVCache(dir);
}

}  // namespace
