/* The directory format and the operations on it, over cache files in
 * memory: the hash and blob counts, pages pinned against golden bytes and
 * against the test cell's own writer and reader, many names in and out,
 * a directory that fills its pages, and pages from a server that are not a
 * sound directory. */
#include "tests/dir/dirtest.h"

#include <string.h>

#include <algorithm>
#include <random>
#include <set>

#include <linux24/harness.h>

#include "tests/cell/cell.h"
#include "tests/cell/cell_dir.h"

namespace {

const YEXFid kRoot = {7, 1, 1};
int32_t ident = 1;

/* the cell's pages for a directory of these names (with its "." and "..") */
std::string cellBytes(const YEXFid &me, const YEXFid &parent, const std::map<std::string, YEXFid> &names)
{
    CellFile f;
    f.type = YEX_DIRECTORY;
    f.vnode = me.Vnode;
    f.unique = me.Unique;
    f.parentVnode = parent.Vnode;
    f.parentUnique = parent.Unique;
    f.entries = names;
    return cell_DirBytes(&f);
}

/* the same directory made by the client, names added in the cell's order */
void clientMake(const YEXFid &me, const YEXFid &parent, const std::map<std::string, YEXFid> &names)
{
    ASSERT_EQ(0, yex_dir_MakeDir(&ident, &me, &parent));
    for (auto &n : names)
        ASSERT_EQ(0, yex_dir_Create(&ident, n.first.c_str(), &n.second)) << n.first;
}

/* Fills every buffer of the pool with pages of 0xA5 bytes, so that a page
 * the client makes shows whatever it did not clear. */
void soilPool(int n)
{
    int32_t junk = 99;
    MemFiles::files[junk] = std::string((size_t)n * DIR_PAGESIZE, '\xa5');
    for (int p = 0; p < n; p++)
        DRelease(DRead(&junk, p), 0);
}

std::map<std::string, YEXFid> withDots(std::map<std::string, YEXFid> names, const YEXFid &me,
                                       const YEXFid &parent)
{
    names["."] = YEXFid{0, me.Vnode, me.Unique};
    names[".."] = YEXFid{0, parent.Vnode, parent.Unique};
    for (auto &n : names)
        n.second.Volume = 0;
    return names;
}

/* where two directories' bytes first differ, -1 when they do not */
long firstDiff(const std::string &a, const std::string &b)
{
    if (a == b)
        return -1;
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        i++;
    return (long)i;
}

void expectSameNames(const std::map<std::string, YEXFid> &want, const std::map<std::string, YEXFid> &got)
{
    ASSERT_EQ(want.size(), got.size());
    for (auto &w : want) {
        auto g = got.find(w.first);
        ASSERT_NE(g, got.end()) << w.first;
        EXPECT_EQ(w.second.Vnode, g->second.Vnode) << w.first;
        EXPECT_EQ(w.second.Unique, g->second.Unique) << w.first;
    }
}

/* The cell keeps a directory's pages between calls: after every change
 * they are what a fresh build of the directory gives, in either layout. */
TEST(DirCellPages, TheKeptPagesFollowEveryChange)
{
    CellFile d;
    d.type = YEX_DIRECTORY;
    d.vnode = d.unique = d.parentVnode = d.parentUnique = 1;
    std::map<std::string, YEXFid> names;
    for (int i = 0; i < 240; i++) {
        std::string n = "n" + std::to_string(i * 7 % 240) + std::string((size_t)(i % 40), 'x');
        YEXFid fid = {0, (uint32_t)(2 * i + 3), (uint32_t)i + 1};
        // as the cell's own changes make them: the name and its history
        d.entries[n] = fid;
        d.dirOps.push_back(CellDirOp{true, n, fid.Vnode, fid.Unique});
        names[n] = fid;
        if (i % 3 == 0) {
            d.entries.erase(names.begin()->first);
            d.dirOps.push_back(CellDirOp{false, names.begin()->first, 0, 0});
            names.erase(names.begin());
        }
        if (i % 50 == 0)
            d.parentVnode = (uint32_t)i + 5;
        for (bool layout : {false, true}) {
            cell_dirKeepLayout = layout;
            CellFile fresh = d;
            fresh.dirCache = CellFile::DirCache();
            const std::string &kept = cell_DirBytes(&d);
            ASSERT_EQ(cell_DirBytes(&fresh), kept) << "after change " << i << ", layout " << layout;
            std::map<std::string, YEXFid> got;
            ASSERT_EQ(0, cell_DirRead(kept, &got));
            ASSERT_EQ(names.size() + 2, got.size());
            EXPECT_EQ(d.parentVnode, got[".."].Vnode);
            for (auto &e : names)
                EXPECT_EQ(e.second.Vnode, got[e.first].Vnode) << e.first;
        }
    }
    cell_dirKeepLayout = false;
}

TEST(DirName, HashAndBlobCounts)
{
    struct {
        const char *name;
        int chain;
    } hashes[] = {{"", 0}, {".", 46}, {"..", 68}, {"a", 97}, {"cz", 97},
                  {"abcdefghijklmnop", 40}, {"baafw", 123} /* hash 0x8e629d85: negative, low bits 5 */};
    for (auto &h : hashes)
        EXPECT_EQ(h.chain, yex_dir_Hash(h.name)) << h.name;
    struct {
        size_t len;
        int blobs;
    } counts[] = {{1, 1}, {3, 1}, {15, 1}, {16, 2}, {19, 2}, {47, 2}, {48, 3}, {256, 9}};
    for (auto &c : counts)
        EXPECT_EQ(c.blobs, yex_dir_NameBlobs(std::string(c.len, 'x').c_str())) << c.len;
}

class DirFormat : public DirPool {};

TEST_F(DirFormat, GoldenPageFromClientAndCell)
{
    /* page 0 after ".", "..", "a", a 16-character name and "cz" (on the
     * chain of "a"), every byte not listed zero */
    struct {
        size_t at;
        std::vector<uint8_t> b;
    } golden[] = {
        {0, {0x00, 0x01, 0x04, 0xd2, 0x33, 0xff, 0xff, 0x07}},  /* 1 page, 1234, 51 free, blobs 0-18 */
        {32, {0x2d}},                                            /* 45 blobs free in page 0 */
        {240, {0x00, 0x10}},                                     /* chain 40: entry 16 */
        {252, {0x00, 0x0d}},                                     /* chain 46: "." */
        {296, {0x00, 0x0e}},                                     /* chain 68: ".." */
        {354, {0x00, 0x12}},                                     /* chain 97: "cz", then "a" */
        {416, {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, '.'}},
        {448, {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, '.', '.'}},
        {480, {1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 5, 'a'}},
        {512, {1, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 6, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k',
               'l', 'm', 'n', 'o', 'p'}},
        {576, {1, 0, 0, 0x0f, 0, 0, 0, 3, 0, 0, 0, 7, 'c', 'z'}},
    };
    std::string want(DIR_PAGESIZE, '\0');
    memset(&want[33], 64, 127); /* pages 1-127 not made */
    for (auto &g : golden)
        memcpy(&want[g.at], g.b.data(), g.b.size());

    std::map<std::string, YEXFid> names = {
        {"a", {7, 2, 5}}, {"abcdefghijklmnop", {7, 4, 6}}, {"cz", {7, 3, 7}}};
    soilPool(n_);
    clientMake(kRoot, kRoot, names);
    EXPECT_EQ(-1, firstDiff(want, bytes(ident)));
    EXPECT_EQ(-1, firstDiff(want, cellBytes(kRoot, kRoot, names)));
    EXPECT_EQ(DIR_PAGESIZE, yex_dir_Length(&ident));

    /* "." and ".." are the first free blobs of page 0 */
    YEXFid f;
    int32_t off;
    ASSERT_EQ(0, yex_dir_LookupOffset(&ident, ".", &f, &off));
    EXPECT_EQ(13 * DIR_BLOBSIZE, off);
    ASSERT_EQ(0, yex_dir_LookupOffset(&ident, "..", &f, &off));
    EXPECT_EQ(14 * DIR_BLOBSIZE, off);
}

/* Many names over many pages (colliding ones, the longest, names of many
 * blobs), made by both sides: the same bytes, and each side reads the
 * other's pages. */
TEST_F(DirFormat, ClientAndCellAgreeOnManyPages)
{
    std::map<std::string, YEXFid> names;
    uint32_t vn = 2;
    auto add = [&](const std::string &n) { names[n] = YEXFid{7, vn += 2, vn * 3 + 1}; };
    for (auto &c : dirtest_Colliding("a", 40))
        add(c);
    add(std::string(DIR_MAXNAME, 'L'));
    for (unsigned i = 0; i < 1200; i++)
        add(dirtest_Name(1 + i % 200, i));     /* 1 to 7 blobs each */
    for (unsigned i = 0; i < 600; i++)
        add(dirtest_Name(DIR_MAXNAME - i % 3, 5000 + i)); /* 9 blobs: past 128 pages */
    const YEXFid me = {7, 9, 4}, parent = {7, 3, 2};

    soilPool(n_);
    clientMake(me, parent, names);
    std::string client = bytes(ident), cell = cellBytes(me, parent, names);
    ASSERT_GT(client.size(), (size_t)130 * DIR_PAGESIZE);
    EXPECT_EQ(cell.size(), client.size());
    EXPECT_EQ(-1, firstDiff(cell, client));
    EXPECT_EQ((int)client.size(), yex_dir_Length(&ident));

    /* the cell reads the client's pages */
    std::map<std::string, YEXFid> read;
    std::string why;
    ASSERT_EQ(0, cell_DirRead(client, &read, &why)) << why;
    expectSameNames(withDots(names, me, parent), read);

    /* the client reads the cell's pages: every name, and each once */
    int32_t fromCell = 2;
    MemFiles::files[fromCell] = cell;
    for (auto &n : names) {
        YEXFid f = {7, 0, 0};
        ASSERT_EQ(0, yex_dir_Lookup(&fromCell, n.first.c_str(), &f)) << n.first;
        EXPECT_EQ(n.second.Vnode, f.Vnode);
        EXPECT_EQ(n.second.Unique, f.Unique);
        EXPECT_EQ(7u, f.Volume);
    }
    std::map<std::string, YEXFid> listed;
    ASSERT_EQ(0, dirtest_List(&fromCell, &listed));
    expectSameNames(withDots(names, me, parent), listed);
    EXPECT_EQ(1, yex_dir_IsEmpty(&fromCell));
}

/* Creates, deletes and lookups in random order against a model; the pages
 * stay a sound directory throughout (the cell's strict reader says so). */
TEST_F(DirFormat, CreateDeleteLookupKeepTheDirectorySound)
{
    ASSERT_EQ(0, yex_dir_MakeDir(&ident, &kRoot, &kRoot));
    std::map<std::string, YEXFid> model;
    std::vector<std::string> pool;
    for (auto &c : dirtest_Colliding("zz", 30))
        pool.push_back(c);
    for (unsigned i = 0; i < 400; i++)
        pool.push_back(dirtest_Name(1 + (i * 37) % DIR_MAXNAME, i));
    std::mt19937 rng(42);
    for (int round = 0; round < 6; round++) {
        for (int op = 0; op < 600; op++) {
            const std::string &n = pool[rng() % pool.size()];
            YEXFid f = {7, (uint32_t)rng() | 1, (uint32_t)rng()};
            switch (rng() % 3) {
            case 0:
                EXPECT_EQ(model.count(n) ? EEXIST : 0, yex_dir_Create(&ident, n.c_str(), &f));
                model.emplace(n, f);
                break;
            case 1:
                EXPECT_EQ(model.count(n) ? 0 : ENOENT, yex_dir_Delete(&ident, n.c_str()));
                model.erase(n);
                break;
            default: {
                YEXFid got;
                int code = yex_dir_Lookup(&ident, n.c_str(), &got);
                ASSERT_EQ(model.count(n) ? 0 : ENOENT, code) << n;
                if (code == 0) {
                    EXPECT_EQ(model[n].Vnode, got.Vnode);
                    EXPECT_EQ(model[n].Unique, got.Unique);
                }
            }
            }
        }
        std::map<std::string, YEXFid> read;
        std::string why;
        ASSERT_EQ(0, cell_DirRead(bytes(ident), &read, &why)) << why;
        expectSameNames(withDots(model, kRoot, kRoot), read);
        EXPECT_EQ(model.empty() ? 0 : 1, yex_dir_IsEmpty(&ident));
    }
}

TEST_F(DirFormat, DeletingUnlinksFromTheChainAndFreesTheBlobs)
{
    ASSERT_EQ(0, yex_dir_MakeDir(&ident, &kRoot, &kRoot));
    YEXFid f = {7, 2, 2};
    /* "a" at 15, "cz" at 16, "fs" at 17, all on chain 97: fs -> cz -> a */
    for (const char *n : {"a", "cz", "fs"})
        ASSERT_EQ(0, yex_dir_Create(&ident, n, &f));
    auto head = [&] {
        auto *dh = static_cast<DirHeader *>(DRead(&ident, 0));
        int h = dir_get16(dh->hashTable[97]);
        DRelease(dh, 0);
        return h;
    };
    auto next = [&](int e) {
        auto *ep = static_cast<DirEntry *>(yex_dir_GetBlob(&ident, e));
        int n = dir_get16(ep->next);
        DRelease(ep, 0);
        return n;
    };
    EXPECT_EQ(17, head());
    /* the head: the table takes its successor */
    ASSERT_EQ(0, yex_dir_Delete(&ident, "fs"));
    EXPECT_EQ(16, head());
    /* a later entry: its predecessor is linked past it */
    ASSERT_EQ(0, yex_dir_Create(&ident, "fs", &f));
    EXPECT_EQ(17, head());
    ASSERT_EQ(0, yex_dir_Delete(&ident, "cz"));
    EXPECT_EQ(15, next(17));
    EXPECT_EQ(ENOENT, yex_dir_Delete(&ident, "cz"));
    /* the freed blob is the first fit again */
    ASSERT_EQ(0, yex_dir_Create(&ident, "q", &f));
    int32_t off;
    ASSERT_EQ(0, yex_dir_LookupOffset(&ident, "q", &f, &off));
    EXPECT_EQ(16 * DIR_BLOBSIZE, off);
}

TEST_F(DirFormat, RefusedCreatesChangeNothing)
{
    ASSERT_EQ(0, yex_dir_MakeDir(&ident, &kRoot, &kRoot));
    YEXFid f = {7, 2, 2}, other = {7, 4, 4};
    ASSERT_EQ(0, yex_dir_Create(&ident, "x", &f));
    std::string before = bytes(ident);
    EXPECT_EQ(EEXIST, yex_dir_Create(&ident, "x", &other));
    EXPECT_EQ(EINVAL, yex_dir_Create(&ident, "", &other));
    /* a name longer than any server takes is refused before a page is made */
    EXPECT_EQ(EINVAL, yex_dir_Create(&ident, std::string(DIR_MAXNAME + 1, 'n').c_str(), &other));
    EXPECT_EQ(EINVAL, yex_dir_Create(&ident, std::string(3000, 'n').c_str(), &other));
    EXPECT_EQ(-1, firstDiff(before, bytes(ident)));
    ASSERT_EQ(0, yex_dir_Lookup(&ident, "x", &other));
    EXPECT_EQ(2u, other.Vnode);
}

/* The longest names (9 blobs, 7 to a page) until no page is left: every
 * name was taken, the directory has 1023 pages, and a deleted name's room
 * is found again. */
TEST_F(DirFormat, ADirectoryThatFillsItsPages)
{
    DirPool::TearDown();
    n_ = DIR_MAXPAGES + 8; /* every page stays in the pool: this is about the format */
    DirPool::SetUp();
    ASSERT_EQ(0, yex_dir_MakeDir(&ident, &kRoot, &kRoot));
    std::vector<std::string> names;
    for (unsigned i = 0;; i++) {
        std::string n = dirtest_Name(DIR_MAXNAME, i);
        YEXFid f = {7, 2 * i + 2, i};
        int code = yex_dir_Create(&ident, n.c_str(), &f);
        if (code == EFBIG)
            break;
        ASSERT_EQ(0, code) << i;
        names.push_back(n);
    }
    EXPECT_EQ((size_t)(5 + (DIR_MAXPAGES - 1) * 7), names.size());
    EXPECT_EQ(DIR_MAXPAGES * DIR_PAGESIZE, yex_dir_Length(&ident));
    /* a short name still finds room on page 0 (6 blobs left there) */
    YEXFid f = {7, 4, 4};
    EXPECT_EQ(0, yex_dir_Create(&ident, "s", &f));
    std::string full = bytes(ident);
    EXPECT_EQ((size_t)DIR_MAXPAGES * DIR_PAGESIZE, full.size());
    std::map<std::string, YEXFid> read;
    std::string why;
    ASSERT_EQ(0, cell_DirRead(full, &read, &why)) << why;
    EXPECT_EQ(names.size() + 3, read.size());

    EXPECT_EQ(EFBIG, yex_dir_Create(&ident, dirtest_Name(DIR_MAXNAME, 1u << 20).c_str(), &f));
    ASSERT_EQ(0, yex_dir_Delete(&ident, names[3000].c_str()));
    EXPECT_EQ(0, yex_dir_Create(&ident, dirtest_Name(DIR_MAXNAME, 1u << 20).c_str(), &f));
    EXPECT_EQ(full.size(), bytes(ident).size());
}

TEST_F(DirFormat, LengthOfAnOlderDirectoryCountsItsMap)
{
    std::string d(3 * DIR_PAGESIZE, '\0');
    d[3] = (char)0xd2;
    d[2] = 0x04;
    d[32] = 40;
    d[33] = 63;
    d[34] = 0;
    memset(&d[35], 64, 125);
    MemFiles::files[ident] = d;
    EXPECT_EQ(3 * DIR_PAGESIZE, yex_dir_Length(&ident));
    int32_t none = 5;
    EXPECT_EQ(0, yex_dir_Length(&none));
}

/* ---- pages from a server that are not a sound directory ---- */

struct Corruption {
    const char *what;
    /* edits the pages of a sound directory */
    void (*edit)(std::string &d);
    /* a name to look for on the harmed chain: "fs" (on chain 97) if none */
    const char *probe;
};

/* a name that a runaway name of z's starts like, and its chain */
const std::string kZs(25, 'z');

size_t entryAt(int e)
{
    return (size_t)e * DIR_BLOBSIZE;
}

void put16(std::string &d, size_t at, uint32_t v)
{
    d[at] = (char)(v >> 8);
    d[at + 1] = (char)v;
}

/* The directory before the edits: ".", "..", "A" (15) on a chain of its
 * own, "a" (16) and "cz" (17) on chain 97 (cz -> a): one page. */
std::string soundDirectory()
{
    return cellBytes(kRoot, kRoot, {{"A", {7, 6, 6}}, {"a", {7, 2, 2}}, {"cz", {7, 4, 4}}});
}

const size_t kChain97 = 160 + 2 * 97;

const Corruption corruptions[] = {
    {"a chain that loops", [](std::string &d) { put16(d, entryAt(16) + 2, 17); }, nullptr},
    {"a chain that loops on itself", [](std::string &d) { put16(d, entryAt(16) + 2, 16); }, nullptr},
    {"an entry in the directory header", [](std::string &d) { put16(d, entryAt(16) + 2, 5); }, nullptr},
    {"an entry on a page header", [](std::string &d) { put16(d, kChain97, 64); }, nullptr},
    {"an entry past the directory's pages", [](std::string &d) { put16(d, kChain97, 3 * 64 + 2); }, nullptr},
    {"an entry past the largest directory", [](std::string &d) { put16(d, kChain97, 65535); }, nullptr},
    {"a name that runs past its page", [](std::string &d) {
         /* an entry in the last blob, its name without an end */
         memcpy(&d[entryAt(63)], &d[entryAt(17)], 12);
         memset(&d[entryAt(63) + 12], 'z', 20);
         put16(d, 160 + 2 * (size_t)yex_dir_Hash(kZs.c_str()), 63);
         put16(d, kChain97, 63);
     },
     kZs.c_str()},
    {"an entry whose blobs pass its page", [](std::string &d) {
         /* a 19-character name ends inside blob 63 but takes two blobs */
         memcpy(&d[entryAt(63)], &d[entryAt(17)], 12);
         memset(&d[entryAt(63) + 12], 'z', 19);
         d[entryAt(63) + 31] = 0;
         put16(d, kChain97, 63);
     },
     nullptr},
    {"an over-long name", [](std::string &d) {
         memset(&d[entryAt(17) + 12], 'z', DIR_MAXNAME + 40);
         d[entryAt(17) + 12 + DIR_MAXNAME + 40] = 0;
     },
     nullptr},
};

int countCalls(void *arg, const char *, int32_t, int32_t)
{
    ++*static_cast<int *>(arg);
    return 0;
}

class DirCorrupt : public DirPool {
  protected:
    /* One buffer: page 0 is the last page of the pool, so any read past it
     * leaves the pool's memory (the sanitizer builds stop there). */
    DirCorrupt() : DirPool(1) {}
};

TEST_F(DirCorrupt, AnErrorForThatDirectoryNeverAHang)
{
    for (auto &c : corruptions) {
        SCOPED_TRACE(c.what);
        std::string d = soundDirectory();
        c.edit(d);
        DZap(&ident);
        MemFiles::files[ident] = d;
        YEXFid f = {7, 0, 0}, g = {7, 8, 8};
        /* a name of the harmed chain */
        EXPECT_EQ(EIO, yex_dir_Lookup(&ident, c.probe ? c.probe : "fs", &f));
        EXPECT_EQ(EIO, yex_dir_Create(&ident, "fs", &g));
        EXPECT_EQ(EIO, yex_dir_Delete(&ident, "fs"));
        /* the whole directory (what was listed before the fault showed is
         * not looked at) */
        std::map<std::string, YEXFid> listed;
        int calls = 0;
        EXPECT_EQ(EIO, yex_dir_EnumerateDir(&ident, countCalls, &calls));
        EXPECT_LE(calls, DIR_EPP);
        EXPECT_EQ(1, yex_dir_IsEmpty(&ident));
        /* a sound chain still answers */
        EXPECT_EQ(0, yex_dir_Lookup(&ident, "A", &f));
        EXPECT_EQ(6u, f.Vnode);
        /* nothing was written */
        EXPECT_EQ(-1, firstDiff(d, bytes(ident)));
        /* and the cell's reader finds the same fault */
        EXPECT_EQ(CELL_EINVAL, cell_DirRead(d, &listed));
    }
}

TEST_F(DirCorrupt, NoPageZero)
{
    YEXFid f;
    MemFiles::files[ident] = "";
    EXPECT_EQ(EIO, yex_dir_Lookup(&ident, "a", &f));
    EXPECT_EQ(EIO, yex_dir_Create(&ident, "a", &f));
    EXPECT_EQ(EIO, yex_dir_Delete(&ident, "a"));
    EXPECT_EQ(0, yex_dir_IsEmpty(&ident));
    std::map<std::string, YEXFid> listed;
    EXPECT_EQ(EIO, dirtest_List(&ident, &listed));
    EXPECT_EQ(0, yex_dir_Length(&ident));
}

}  // namespace
