/* The dynamic root: its image in the directory format, the made-up status
 * and link texts of its entries, the superuser's links, and the root of a
 * cache manager started with it, whose cell lookups go to the daemon. */
#include "tests/yex/cmstart.h"

#include "dir/dir.h"
#include "yex/yex_daemon.h"
#include "yex/yex_dynroot.h"

namespace {

// One entry of an image, found through its name's hash chain: its entry
// number (page x 64 + blob) and vnode, or -1.
struct Found {
    int32_t entry = -1;
    uint32_t vnode = 0;
};

// Follows the hash chain as a directory reader would, so a name counts as found only if the hash
// table and the next links are right, not merely because its bytes are in the image. The guard
// ends a chain that loops, and a link beyond the image ends the search as not found.
Found lookup(const char *image, int32_t len, const std::string &name)
{
    Found f;
    auto *dh = reinterpret_cast<const struct DirHeader *>(image);
    int guard = 0;
    for (uint32_t e = dir_get16(dh->hashTable[yex_dir_Hash(name.c_str())]); e != 0 && guard < 4096; guard++) {
        // The whole page of the entry must lie inside the image: entry 65 is on page 1, so len has
        // to be at least 2 x 2048 = 4096.
        if ((int32_t)((e / DIR_EPP + 1) * DIR_PAGESIZE) > len)
            break;
        // A blob is 32 bytes, so entry 13 starts at byte 416 of page 0, and entry 65 at byte 32 of
        // page 1.
        auto *ep = reinterpret_cast<const struct DirEntry *>(image + (e / DIR_EPP) * DIR_PAGESIZE + (e % DIR_EPP) * DIR_BLOBSIZE);
        if (name == reinterpret_cast<const char *>(ep) + offsetof(struct DirEntry, name)) {
            f.entry = (int32_t)e;
            f.vnode = dir_get32(ep->vnode);
            return f;
        }
        e = dir_get16(ep->next);
    }
    return f;
}

struct Image {
    std::string bytes;
    struct YEXFetchStatus st;
};

// Copies the image between yex_GetDynroot and yex_PutDynroot, so the result stays valid and
// comparable after the root is rebuilt.
Image image()
{
    Image im;
    char *p;
    int32_t len;
    yex_GetDynroot(&p, &len, &im.st);
    im.bytes.assign(p, (size_t)len);
    yex_PutDynroot();
    return im;
}

Found find(const Image &im, const std::string &name)
{
    return lookup(im.bytes.data(), (int32_t)im.bytes.size(), name);
}

// Returns void because ASSERT_EQ needs it; a failed assertion leaves only this helper and the
// calling test goes on.
void newCell(const char *name)
{
    uint32_t hosts[YEX_MAXCELLHOSTS] = {htonl(0x7f000009u)};
    ASSERT_EQ(0, yex_NewCell(name, hosts, 0, nullptr, 0, 0, 0, nullptr));
}

struct Cred rootCred(uint32_t uid = 0)
{
    struct Cred c;
    memset(&c, 0, sizeof c);
    c.cr_ref = 1;
    c.cr_uid = uid;
    return c;
}

// A status entry standing for one of the root's names (its inode unused).
struct VCache *entryFor(uint32_t vnode)
{
    // Zeroed memory gives the entry no link text and no state bits; cell 1, volume 1 and unique 1
    // are the ids that the root's own names carry.
    auto *v = static_cast<struct VCache *>(calloc(1, sizeof(struct VCache)));
    v->fid.Cell = 1;
    v->fid.Fid.Volume = 1;
    v->fid.Fid.Vnode = vnode;
    v->fid.Fid.Unique = 1;
    return v;
}

void dropEntry(struct VCache *v)
{
    // The link text is a separate allocation owned by the entry, so it has to go before the entry
    // does.
    yex_FreeLinkData(v);
    free(v);
}

std::string linkText(struct VCache *v)
{
    return v->linkData ? std::string(v->linkData) : std::string("(none)");
}

}  // namespace

TEST_F(CMStart, TheImageListsEachCellTwiceAndMovesItsVersionOnlyOnChange)
{
    // With the clock held, the time read below equals the version's high half, and the later
    // advance is exactly 5 seconds.
    ktest::HeldClock held;
    RxInKernel k;
    newCell("alpha");
    int32_t now = osi_Time();
    Image im = image();
    ASSERT_EQ((size_t)DIR_PAGESIZE, im.bytes.size());
    EXPECT_EQ(Found().entry, find(im, "nothing").entry);
    // The directory header fills blobs 0 to 12, so the first entry lands at 13; alpha and .alpha
    // follow at 15 and 16.
    EXPECT_EQ(13, find(im, ".").entry);
    EXPECT_EQ(14, find(im, "..").entry);
    EXPECT_EQ(1u, find(im, "..").vnode);
    // The top byte 1 marks a cell, and the rest is its index times 4, plus 2 for the dotted form.
    // Index 0 gives 0 and 2 here, and the alias at index 1 gives 4 and 6 below.
    EXPECT_EQ(0x01000000u, find(im, "alpha").vnode);
    EXPECT_EQ(0x01000002u, find(im, ".alpha").vnode);
    auto *dh = reinterpret_cast<const struct DirHeader *>(im.bytes.data());
    EXPECT_EQ(DIR_TAG, dir_get16(dh->header.tag));
    EXPECT_EQ(0xFF, dh->header.freebitmap[0]);
    // Blobs 8 to 12 of the header give 0x1F and entries 13 to 15 give 0xE0; entry 16 is bit 0 of
    // the next byte.
    EXPECT_EQ(0x1F | 0xE0, dh->header.freebitmap[1]);   // header blobs and the four entries
    EXPECT_EQ(0x01, dh->header.freebitmap[2]);
    // 64 blobs less the 13 of the header leave 51, and four one-blob entries leave 47. A page that
    // does not exist yet counts as 64 free.
    EXPECT_EQ(51 - 4, dh->alloMap[0]);
    EXPECT_EQ(64, dh->alloMap[1]);
    EXPECT_EQ(2u, im.st.FileType);
    // Two links for the directory itself and two for each cell that is not an alias.
    EXPECT_EQ(4u, im.st.LinkCount);
    EXPECT_EQ(2048u, im.st.Length);
    EXPECT_EQ(0755u, im.st.UnixModeBits);
    EXPECT_EQ(2u, im.st.DataVersion);
    EXPECT_EQ((uint32_t)now, im.st.DataVersionHigh);

    // rebuilt without a change: the same version
    {
        RxOutside out;
        lx_clock_advance_ms(5000);
    }
    yex_RefreshDynroot();
    EXPECT_EQ(2u, image().st.DataVersion);
    // The high half still shows the first build's time although 5 seconds have passed, so a
    // rebuild with equal contents leaves both halves alone.
    EXPECT_EQ((uint32_t)now, image().st.DataVersionHigh);

    // an alias is listed as links; it adds nothing to the link count
    uint32_t none[YEX_MAXCELLHOSTS] = {};
    // An alias has no hosts of its own; it names the cell it stands for in the last argument.
    ASSERT_EQ(0, yex_NewCell("al", none, CAlias, nullptr, 0, 0, 0, "alpha"));
    yex_RefreshDynroot();
    im = image();
    EXPECT_EQ(0x01000004u, find(im, "al").vnode);
    EXPECT_EQ(0x01000006u, find(im, ".al").vnode);
    EXPECT_EQ(4u, im.st.LinkCount);
    // A real change adds one to the low half and puts the time of the change in the high half.
    EXPECT_EQ(3u, im.st.DataVersion);
    EXPECT_EQ((uint32_t)now + 5, im.st.DataVersionHigh);
}

TEST_F(CMStart, AnEntryThatDoesNotFitGoesToBlobOneOfANewPage)
{
    RxInKernel k;
    char name[16];
    // The header, "." and ".." leave 49 free blobs on page 0, and 25 cells need 50, so exactly the
    // last dotted name has to move to a second page.
    for (int i = 0; i < 25; i++) {
        snprintf(name, sizeof name, "c%02d.some.cell", i);   // 13 characters: one blob each form
        newCell(name);
    }
    Image im = image();
    EXPECT_EQ(2u * DIR_PAGESIZE, im.bytes.size());
    EXPECT_EQ(13 + 2 + 47, find(im, ".c23.some.cell").entry);   // blob 62
    EXPECT_EQ(63, find(im, "c24.some.cell").entry);
    // Blob 0 of every later page holds that page's header, so the first entry there is 64 + 1 =
    // 65; this also explains the 62 free blobs and the bitmap 0x03 below.
    EXPECT_EQ(DIR_EPP + 1, find(im, ".c24.some.cell").entry);   // page 1, blob 1
    auto *dh = reinterpret_cast<const struct DirHeader *>(im.bytes.data());
    EXPECT_EQ(0, dh->alloMap[0]);
    EXPECT_EQ(62, dh->alloMap[1]);
    auto *p1 = reinterpret_cast<const struct DirPageHeader *>(im.bytes.data() + DIR_PAGESIZE);
    EXPECT_EQ(DIR_TAG, dir_get16(p1->tag));
    EXPECT_EQ(0x03, p1->freebitmap[0]);
    // 2 + 2 x 25 cells.
    EXPECT_EQ(52u, im.st.LinkCount);
}

TEST_F(CMStart, TheSuperusersLinksAreMadeAndRemovedByCaseBlindNames)
{
    RxInKernel k;
    newCell("alpha");
    struct VCache *rootvc = entryFor(1);
    struct Cred su = rootCred(), user = rootCred(1000);
    EXPECT_EQ(EPERM, yex_DynrootVOPSymlink(rootvc, &user, "lnk", "/somewhere"));
    EXPECT_EQ(0, yex_DynrootVOPSymlink(rootvc, &su, "lnk", "/somewhere"));
    EXPECT_EQ(0x02000000u, find(image(), "lnk").vnode);
    // Names are compared without regard to case, against existing links and against cells alike.
    EXPECT_EQ(EEXIST, yex_DynrootVOPSymlink(rootvc, &su, "LNK", "/elsewhere"));
    EXPECT_EQ(EEXIST, yex_DynrootVOPSymlink(rootvc, &su, "ALPHA", "/elsewhere"));
    // Each refused removal has to leave the image the same byte for byte, version aside, so it is
    // kept for comparison.
    std::string before = image().bytes;
    EXPECT_EQ(EPERM, yex_DynrootVOPRemove(rootvc, &user, "lnk"));
    // A cell's name exists but is not a link that can be removed, hence EROFS, while an unknown
    // name gives ENOENT.
    EXPECT_EQ(EROFS, yex_DynrootVOPRemove(rootvc, &su, "alpha"));
    EXPECT_EQ(ENOENT, yex_DynrootVOPRemove(rootvc, &su, "nothing"));
    EXPECT_EQ(before, image().bytes);
    EXPECT_EQ(0, yex_DynrootVOPRemove(rootvc, &su, "LnK"));
    EXPECT_EQ(-1, find(image(), "lnk").entry);
    EXPECT_EQ(0, yex_DynrootVOPSymlink(rootvc, &su, "two", "/t"));
    EXPECT_EQ(0x02000002u, find(image(), "two").vnode);   // the removal used up index 1
    free(rootvc);
}

TEST_F(CMStart, EveryEntryOfTheRootHasItsMadeUpStatusAndLinkText)
{
    ktest::HeldClock held;
    RxInKernel k;
    newCell("alpha");
    uint32_t none[YEX_MAXCELLHOSTS] = {};
    ASSERT_EQ(0, yex_NewCell("al", none, CAlias, nullptr, 0, 0, 0, "alpha"));
    struct VCache *rootvc = entryFor(1);
    struct Cred su = rootCred();
    ASSERT_EQ(0, yex_DynrootVOPSymlink(rootvc, &su, "lnk", "/the/target"));
    struct YEXFetchStatus st;

    // disabled: nothing is made up
    struct VCache *v = entryFor(0x01000000);
    EXPECT_EQ(0, yex_DynrootNewVnode(rootvc, &st));
    EXPECT_EQ(0, yex_DynrootNewVnode(v, &st));
    yex_SetDynrootEnable(1);
    EXPECT_EQ(1, yex_DynrootNewVnode(rootvc, &st));
    EXPECT_EQ(2u, st.FileType);

    // A cell's name reads as a mount point text, with '%' in place of '#' for the dotted form, and
    // has mode 0644. Aliases and the superuser's links are ordinary links with mode 0755, an alias
    // leading to the matching form of the real cell's name.
    struct Case {
        uint32_t vnode;
        int made;
        std::string text;
        uint32_t mode;
    } cases[] = {
        {0x01000000, 1, "#alpha:root.cell", 0644},
        {0x01000002, 1, "%alpha:root.cell", 0644},
        {0x01000004, 1, "alpha", 0755},
        {0x01000006, 1, ".alpha", 0755},
        {0x02000000, 1, "/the/target", 0755},
        {0x02000009, 0, "(none)", 0},        // a link that is not there
        {0x0100001c, 0, "(none)", 0},        // dense index 7: no cell
        {0x03000000, 0, "(none)", 0},        // no such kind
    };
    for (const Case &c : cases) {
        struct VCache *e = entryFor(c.vnode);
        // Filled with a pattern so that a field left unset fails its check; zeroed memory would
        // hide a missing Owner.
        memset(&st, 0xee, sizeof st);
        EXPECT_EQ(c.made, yex_DynrootNewVnode(e, &st)) << std::hex << c.vnode;
        EXPECT_EQ(c.text, linkText(e)) << std::hex << c.vnode;
        if (c.made) {
            EXPECT_EQ(3u, st.FileType);
            EXPECT_EQ(1u, st.LinkCount);
            // A link's length is that of its text without the final null: "#alpha:root.cell" gives
            // 16.
            EXPECT_EQ(c.text.size(), st.Length);
            EXPECT_EQ(c.mode, st.UnixModeBits);
            EXPECT_EQ(9u, st.CallerAccess);
            EXPECT_EQ(9u, st.AnonymousAccess);
            EXPECT_EQ(1u, st.ParentVnode);
            EXPECT_EQ(0u, st.Owner);
        }
        dropEntry(e);
    }
    // 0x0100001c has 0x1c = 28 in its low part, and 28 / 4 is cell index 7; the 3 in the next
    // message is the top byte of 0x03000000.
    EXPECT_TRUE(lx_log_contains("dynroot vnode inconsistency, can't find cell 7\n"));
    EXPECT_TRUE(lx_log_contains("dynroot vnode inconsistency, unknown VNTYPE 3\n"));
    // another volume's entries are not the root's
    v->fid.Fid.Volume = 7;
    EXPECT_EQ(0, yex_DynrootNewVnode(v, &st));
    dropEntry(v);
    free(rootvc);
}

TEST_F(CMStart, ADynamicRootServesItsCellsAndLearnsOnesTheDaemonKnows)
{
    TestCell *c = startCell();
    ASSERT_NE(nullptr, c);
    YexdConfig cfg = config();
    cfg.memCache = true;
    cfg.dynroot = true;
    cfg.aliases.push_back({"tc", "test.cell"});
    YexdCell far;
    far.name = "far.cell";
    far.hosts = {htonl(0x7f000063u)};
    // Kept out of the cells known from the start, so the name can only come from a lookup; that is
    // why the first image lacks it.
    far.lookupOnly = true;
    far.ttl = 600;
    cfg.cells.push_back(far);
    start(cfg);
    // Waits for at least YEX_INIT_NOROOT, so a start that ends without a root also stops the wait,
    // and the next check tells the two apart.
    ASSERT_TRUE(waitUntil([] { return cmstart_Read(&yex_initState) >= YEX_INIT_NOROOT; }));
    EXPECT_EQ(YEX_INIT_ROOT, cmstart_Read(&yex_initState));
    EXPECT_EQ(1u, yex_rootFid.Fid.Volume);
    EXPECT_EQ(0, checkInit());

    fakeMount();
    RxInKernel k;
    Image im = image();
    EXPECT_NE(-1, find(im, "test.cell").entry);
    EXPECT_NE(-1, find(im, ".test.cell").entry);
    EXPECT_NE(-1, find(im, "tc").entry);
    EXPECT_EQ(-1, find(im, "far.cell").entry);

    // The root and its entries come without a call to any server.
    int64_t fetches;
    {
        RxOutside out;
        // Skips the reply's three-character prefix and keeps the count; the same count after both
        // entries were fetched proves the server was not asked.
        fetches = std::stoll(c->cmd("calls 132").substr(3));
    }
    struct VCache *rootvc = entry(yex_rootFid);
    ASSERT_NE(nullptr, rootvc);
    EXPECT_EQ(YEX_IFDIR, vType(rootvc));
    // The entry's id is built from the vnode number that the image lists for the name, as a lookup
    // in the root would do.
    struct VCache *tcvc = entry({1, {1, find(im, "test.cell").vnode, 1}});
    ASSERT_NE(nullptr, tcvc);
    EXPECT_EQ("#test.cell:root.cell", linkText(tcvc));
    EXPECT_EQ(YEX_MT_MOUNTPOINT, tcvc->mountKind);
    yex_PutVCache(tcvc);
    {
        RxOutside out;
        EXPECT_EQ(fetches, std::stoll(c->cmd("calls 132").substr(3)));
    }

    // A name the root lacks that the daemon's helper knows: a new cell, and
    // the root lists it once rebuilt.
    struct Cell *fc = yex_GetCellByName("far.cell", READ_LOCK);
    ASSERT_NE(nullptr, fc);
    EXPECT_EQ(1, yexd->lookups());
    EXPECT_EQ(1, yexd->answered());
    yex_RefreshDynroot();
    im = image();
    EXPECT_NE(-1, find(im, "far.cell").entry);
    EXPECT_NE(-1, find(im, ".far.cell").entry);
    EXPECT_FALSE(rootvc->states & YEX_VSTATD);   // the root's status is made again with the new version
    yex_PutVCache(rootvc);
    // An unknown name still costs a lookup, so the lookups go to 2 while the answered ones stay at
    // 1.
    EXPECT_EQ(nullptr, yex_GetCellByName("nowhere.cell", READ_LOCK));
    EXPECT_EQ(2, yexd->lookups());
    EXPECT_EQ(1, yexd->answered());
    {
        // The mount was made before k entered the kernel side, so the unmount likewise runs
        // outside it.
        RxOutside out;
        fakeUnmount();
    }
}

TEST_F(CMStart, TheImageReadsAsADirectory)
{
    RxInKernel k;
    newCell("alpha");
    newCell("a.cell.with.a.rather.long.name.that.takes.blobs");
    Image im = image();
    {
        RxOutside out;
        // Stored below hostRoot so that the cache's own file layer can open it as "/root-image"
        // and the directory code reads it like any cached directory.
        FILE *f = fopen((hostRoot + "/root-image").c_str(), "w");
        ASSERT_NE(nullptr, f);
        fwrite(im.bytes.data(), 1, im.bytes.size(), f);
        fclose(f);
    }
    char path[] = "/root-image";
    ASSERT_EQ(0, osi_InitCacheInfo(path));
    // osi_InitCacheInfo leaves the opened file's inode number in cacheInode, and the directory
    // calls below find the file by it.
    int32_t ident = (int32_t)cacheInode;
    DInit(10);
    struct YEXFid fid;
    EXPECT_EQ(0, yex_dir_Lookup(&ident, ".alpha", &fid));
    EXPECT_EQ(0x01000002u, fid.Vnode);
    EXPECT_EQ(1u, fid.Unique);
    // The dotted name has 48 characters and spans more than one 32-byte blob, which tests that its
    // continuation blobs are laid out as the reader expects.
    EXPECT_EQ(0, yex_dir_Lookup(&ident, ".a.cell.with.a.rather.long.name.that.takes.blobs", &fid));
    EXPECT_EQ(0x01000006u, fid.Vnode);
    EXPECT_EQ(ENOENT, yex_dir_Lookup(&ident, "beta", &fid));
    std::vector<std::string> names;
    yex_dir_EnumerateDir(&ident, [](void *arg, const char *name, int32_t, int32_t) {
        static_cast<std::vector<std::string> *>(arg)->push_back(name);
        return 0;
    }, &names);
    // "." and ".." plus two forms for each of the two cells.
    EXPECT_EQ(6u, names.size());
    // Against its name, a result of 1 means the directory is not empty: it holds four names
    // besides "." and "..".
    EXPECT_EQ(1, yex_dir_IsEmpty(&ident));
}
