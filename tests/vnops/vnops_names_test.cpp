/* The name space through the vnode operations against the test cell over
 * loopback: create, mkdir, rmdir, link, remove, rename and symlink each make
 * one call, after which the cached directory either is edited in place and
 * is then the cell's copy byte for byte, or is dropped and fetched again;
 * bad names and refused operations change nothing at the server. */
#include "tests/vnops/vnchange.h"

#include <linux24/harness.h>

#include "dir/dir.h"
#include "tests/cell/cell_ctl.h"

namespace {

class Names : public ChangeTest {
  protected:
    struct vattr fileAttrs(uint16_t mode = 0644)
    {
        struct vattr va;
        memset(&va, 0, sizeof va);
        va.va_type = YEX_IFREG;
        va.va_mode = mode;
        va.va_size = YEX_VA_NOSIZE;
        return va;
    }
    /* the link text read back through readlink */
    std::string readlink(struct VCache *avc, int *code = nullptr)
    {
        char buf[2048] = {};
        struct uio u;
        struct iovec iov;
        setup_uio(&u, &iov, buf, 0, sizeof buf, UIO_READ, YEX_UIOSYS);
        int c = yex_readlink(avc, &u, me);
        if (code)
            *code = c;
        else
            EXPECT_EQ(0, c);
        return std::string(buf, sizeof buf - (size_t)u.uio_resid);
    }
    /* the cell's answer to "stat": vnode unique dataversion length */
    std::string stat(const std::string &path) { return cell->cmd("stat " + vol() + " " + path); }
    /* the whole file through the chunks */
    std::string readAll(struct VCache *avc)
    {
        struct Req r = request();
        std::string out;
        EXPECT_TRUE(dctest_Read(avc, &r, 0, (int32_t)avc->m.Length, &out));
        return out;
    }
};

TEST_F(Names, EveryChangeIsEditedIntoTheCurrentCachedDirectory)
{
    int64_t fetches = calls(VN_FETCHDATA);
    ASSERT_EQ(ENOENT, lookupCode(root, "nothing"));
    EXPECT_EQ(fetches + 1, calls(VN_FETCHDATA));
    expectCurrentCopy(root, "/");

    struct VCache *f = create(root, "alpha");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(YEX_IFREG, vType(f));
    EXPECT_TRUE(f->states & YEX_VSTATD);
    expectCurrentCopy(root, "/");

    struct VCache *d = mkdir(root, "dir1");
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(YEX_IFDIR, vType(d));
    EXPECT_EQ(3, root->m.LinkCount);
    expectCurrentCopy(root, "/");
    ASSERT_EQ(ENOENT, lookupCode(d, "nothing"));
    fetches = calls(VN_FETCHDATA);

    ASSERT_EQ(0, yex_link(f, root, "beta", me));
    expectCurrentCopy(root, "/");
    struct VCache *b = lookup(root, "beta");
    ASSERT_EQ(f, b);
    EXPECT_EQ(2, b->m.LinkCount);   // fetched again: the link count moved
    yex_PutVCache(b);

    struct vattr va = fileAttrs();
    ASSERT_EQ(0, yex_symlink(root, "sym", &va, "alpha", me));
    expectCurrentCopy(root, "/");
    ASSERT_EQ(0, yex_rename(root, "sym", root, "sym2", me));
    expectCurrentCopy(root, "/");
    ASSERT_EQ(0, yex_rename(root, "beta", d, "gamma", me));
    expectCurrentCopy(root, "/");
    expectCurrentCopy(d, "dir1");
    ASSERT_EQ(0, yex_remove(root, "sym2", me));
    expectCurrentCopy(root, "/");
    ASSERT_EQ(0, yex_remove(d, "gamma", me));
    expectCurrentCopy(d, "dir1");
    ASSERT_EQ(0, yex_rmdir(root, "dir1", me));
    expectCurrentCopy(root, "/");
    EXPECT_EQ(2, root->m.LinkCount);
    // many names: the directory grows past its first page as edits add them
    for (int i = 0; i < 60; i++) {
        struct VCache *t = create(root, "a-longer-name-that-takes-several-blobs-" + std::to_string(i));
        ASSERT_NE(nullptr, t);
        yex_PutVCache(t);
    }
    ASSERT_GT(cellDir("/").size(), (size_t)DIR_PAGESIZE);
    expectCurrentCopy(root, "/");
    EXPECT_EQ(fetches, calls(VN_FETCHDATA));   // no copy was fetched again

    // a rename into a directory whose copy is not cached: the old
    // directory's copy goes too
    struct VCache *e = mkdir(root, "e");
    ASSERT_NE(nullptr, e);
    ASSERT_EQ(0, yex_rename(root, "alpha", e, "alpha", me));
    EXPECT_EQ("", cachedDir(root));
    EXPECT_EQ("", cachedDir(e));
    ASSERT_EQ(ENOENT, lookupCode(root, "nothing"));
    ASSERT_EQ(ENOENT, lookupCode(e, "nothing"));
    ASSERT_EQ(0, yex_rename(e, "alpha", root, "alpha", me));
    expectCurrentCopy(root, "/");
    expectCurrentCopy(e, "e");
    yex_PutVCache(e);

    std::map<std::string, YEXFid> names = cellNames("/");
    EXPECT_TRUE(names.count("alpha"));
    EXPECT_FALSE(names.count("beta") || names.count("sym") || names.count("sym2") || names.count("dir1"));
    yex_PutVCache(d);
    yex_PutVCache(f);
}

TEST_F(Names, ADirectoryChangedBehindTheClientsBackIsFetchedAgainNotEdited)
{
    ASSERT_EQ(ENOENT, lookupCode(root, "nothing"));
    int64_t fetches = calls(VN_FETCHDATA);

    // another client's change broke the promise: the copy is fetched again
    // before the call, and then edited
    cellDo("mkfile " + vol() + " behind");
    cellDo("wait");
    struct VCache *f = create(root, "mine");
    ASSERT_NE(nullptr, f);
    yex_PutVCache(f);
    EXPECT_EQ(fetches + 1, calls(VN_FETCHDATA));
    expectCurrentCopy(root, "/");
    EXPECT_TRUE(cellNames("/").count("behind"));

    // the promise broke during the call: the copy is dropped, and the next
    // lookup fetches it
    for (std::string op : {"create", "mkdir", "symlink", "link", "rename", "remove", "rmdir"}) {
        SCOPED_TRACE(op);
        int opcode = op == "create"    ? VN_CREATEFILE
                     : op == "mkdir"   ? VN_MAKEDIR
                     : op == "symlink" ? VN_SYMLINK
                     : op == "link"    ? VN_LINK
                     : op == "rename"  ? VN_RENAME
                     : op == "remove"  ? VN_REMOVEFILE
                                       : VN_REMOVEDIR;
        ASSERT_EQ(0, lookupCode(root, "mine"));
        ASSERT_FALSE(cachedDir(root).empty());
        cellDo("breakon " + std::to_string(opcode) + " " + vol() + " /");
        struct vattr va = fileAttrs();
        struct VCache *t = nullptr;
        int code;
        if (op == "create")
            code = yex_create(root, "c1", &va, 0, 0, &t, me);
        else if (op == "mkdir")
            code = yex_mkdir(root, "d1", &va, &t, me);
        else if (op == "symlink")
            code = yex_symlink(root, "s1", &va, "mine", me);
        else if (op == "link") {
            struct VCache *m = lookup(root, "mine");
            code = yex_link(m, root, "l1", me);
            yex_PutVCache(m);
        } else if (op == "rename")
            code = yex_rename(root, "l1", root, "l2", me);
        else if (op == "remove")
            code = yex_remove(root, "l2", me);
        else
            code = yex_rmdir(root, "d1", me);
        ASSERT_EQ(0, code);
        if (t)
            yex_PutVCache(t);
        EXPECT_EQ("", cachedDir(root));
        int64_t before = calls(VN_FETCHDATA);
        ASSERT_EQ(ENOENT, lookupCode(root, "not-there"));
        EXPECT_EQ(before + 1, calls(VN_FETCHDATA));
        expectCurrentCopy(root, "/");
    }
}

TEST_F(Names, AChangeWhoseBreakIsStillOnItsWayIsNotEditedIn)
{
    // Another client's change was answered before this client's, but its
    // break has not arrived: the server's new version of the directory is
    // more than one change past the cached copy, which is dropped (edited,
    // it would be trusted at that version without the other's name).
    struct VCache *d = mkdir(root, "d");
    ASSERT_NE(nullptr, d);
    yex_PutVCache(create(root, "f"));
    yex_PutVCache(create(d, "g"));
    int n = 0;
    for (std::string op : {"create", "mkdir", "remove", "rename", "rename2"}) {
        SCOPED_TRACE(op);
        std::string behind = "behind" + std::to_string(n++);
        ASSERT_EQ(ENOENT, lookupCode(root, "not-there"));
        ASSERT_EQ(ENOENT, lookupCode(d, "not-there"));
        expectCurrentCopy(root, "/");
        cellDo("holdbreaks 1");
        cellDo("mkfile " + vol() + " " + behind);
        struct vattr va = fileAttrs();
        struct VCache *t = nullptr;
        int code;
        if (op == "create")
            code = yex_create(root, "c", &va, 0, 0, &t, me);
        else if (op == "mkdir")
            code = yex_mkdir(root, "m", &va, &t, me);
        else if (op == "remove")
            code = yex_remove(root, "c", me);
        else if (op == "rename")
            code = yex_rename(root, "f", root, "f2", me);
        else   // out of d into the changed directory
            code = yex_rename(d, "g", root, "g", me);
        ASSERT_EQ(0, code);
        if (t)
            yex_PutVCache(t);
        EXPECT_EQ("", cachedDir(root));
        if (op == "rename2") {
            EXPECT_EQ("", cachedDir(d));   // both copies or neither
        }
        cellDo("holdbreaks 0");
        cellDo("wait");
        EXPECT_EQ(0, lookupCode(root, behind));
        expectCurrentCopy(root, "/");
        if (op == "rename2") {
            ASSERT_EQ(ENOENT, lookupCode(d, "g"));
            expectCurrentCopy(d, "d");
        }
    }
    yex_PutVCache(d);
}

TEST_F(Names, BadNamesAreRefusedBeforeAnyCall)
{
    struct VCache *f = create(root, "file");
    ASSERT_NE(nullptr, f);
    std::string longest(DIR_MAXNAME, 'n'), tooLong(DIR_MAXNAME + 1, 'n');
    struct {
        std::string name;
        int code;
    } cases[] = {{"", EINVAL}, {"a/b", EINVAL}, {"/", EINVAL}, {tooLong, ENAMETOOLONG}};
    const int ops[] = {VN_CREATEFILE, VN_MAKEDIR, VN_REMOVEDIR, VN_REMOVEFILE, VN_LINK, VN_RENAME, VN_SYMLINK};
    std::map<int, int64_t> before;
    for (int op : ops)
        before[op] = calls(op);
    std::string listing = cellDir("/");
    for (auto &c : cases) {
        SCOPED_TRACE("name of " + std::to_string(c.name.size()) + " bytes: " + c.name.substr(0, 8));
        struct vattr va = fileAttrs();
        struct VCache *t = nullptr;
        const char *n = c.name.c_str();
        EXPECT_EQ(c.code, yex_create(root, n, &va, 1, 0, &t, me));
        EXPECT_EQ(nullptr, t);
        EXPECT_EQ(c.code, yex_mkdir(root, n, &va, &t, me));
        EXPECT_EQ(c.code, yex_rmdir(root, n, me));
        EXPECT_EQ(c.code, yex_remove(root, n, me));
        EXPECT_EQ(c.code, yex_link(f, root, n, me));
        EXPECT_EQ(c.code, yex_rename(root, "file", root, n, me));
        EXPECT_EQ(c.code, yex_rename(root, n, root, "other", me));
        EXPECT_EQ(c.code, yex_symlink(root, n, &va, "file", me));
    }
    for (int op : ops)
        EXPECT_EQ(before[op], calls(op)) << op;
    EXPECT_EQ(listing, cellDir("/"));

    // the longest name the format takes is made; a link text longer than
    // its reading takes is refused
    struct VCache *t = create(root, longest);
    ASSERT_NE(nullptr, t);
    yex_PutVCache(t);
    expectCurrentCopy(root, "/");
    struct vattr va = fileAttrs();
    EXPECT_EQ(ENAMETOOLONG, yex_symlink(root, "far", &va, std::string(YEX_MAXLINKTEXT + 1, 'x').c_str(), me));
    EXPECT_EQ(0, yex_symlink(root, "far", &va, std::string(YEX_MAXLINKTEXT, 'x').c_str(), me));
    struct VCache *l = lookup(root, "far");
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(std::string(YEX_MAXLINKTEXT, 'x'), readlink(l));
    yex_PutVCache(l);
    yex_PutVCache(f);
}

TEST_F(Names, CreateOfAnExistingNameAndWhatCreateRefuses)
{
    struct VCache *f = create(root, "file");
    ASSERT_NE(nullptr, f);
    struct VCache *d = mkdir(root, "dir");
    ASSERT_NE(nullptr, d);
    int64_t creates = calls(VN_CREATEFILE);

    struct vattr va = fileAttrs();
    struct VCache *t = nullptr;
    EXPECT_EQ(EEXIST, yex_create(root, "file", &va, 0, 0, &t, me));
    EXPECT_EQ(nullptr, t);
    // not exclusive: the existing file, after the checks the mode asks for
    ASSERT_EQ(0, yex_create(root, "file", &va, 1, YEX_VREAD | YEX_VWRITE, &t, me));
    EXPECT_EQ(f, t);
    EXPECT_EQ(f->fid.Fid.Vnode, va.va_nodeid);
    yex_PutVCache(t);
    // with a size: the status change is sent (empty), the size left to the kernel
    int64_t stores = calls(VN_STORESTATUS);
    va = fileAttrs();
    va.va_size = 0;
    ASSERT_EQ(0, yex_create(root, "file", &va, 1, 0, &t, me));
    EXPECT_EQ(f, t);
    EXPECT_EQ(stores + 1, calls(VN_STORESTATUS));
    EXPECT_FALSE(t->states & YEX_VCREATING);
    yex_PutVCache(t);
    va = fileAttrs();
    va.va_size = 0;
    EXPECT_EQ(EISDIR, yex_create(root, "dir", &va, 1, 0, &t, me));
    // write refused by the owner's mode bits
    cellDo("chmod " + vol() + " file 0444");
    cellDo("wait");
    va = fileAttrs();
    EXPECT_EQ(EACCES, yex_create(root, "file", &va, 1, YEX_VWRITE, &t, me));
    EXPECT_EQ(nullptr, t);
    EXPECT_EQ(0, yex_create(root, "file", &va, 1, YEX_VREAD, &t, me));
    yex_PutVCache(t);

    // names for "@sys" and devices are not made
    EXPECT_EQ(EINVAL, yex_create(root, "arch@sys", &va, 1, 0, &t, me));
    EXPECT_EQ(EINVAL, yex_mkdir(root, "@sys", &va, &t, me));
    for (uint32_t type : {YEX_IFBLK, YEX_IFCHR, YEX_IFSOCK}) {
        va = fileAttrs();
        va.va_type = type;
        EXPECT_EQ(EINVAL, yex_create(root, "dev", &va, 1, 0, &t, me)) << type;
    }
    EXPECT_EQ(creates, calls(VN_CREATEFILE));

    // the mode asked for is the file's; the vattr comes back filled
    va = fileAttrs(0600);
    ASSERT_EQ(0, yex_create(root, "private", &va, 0, 0, &t, me));
    EXPECT_EQ(0600, t->m.Mode & 07777);
    EXPECT_EQ(0600, va.va_mode & 07777);
    EXPECT_EQ(YEX_IFREG, va.va_type);
    EXPECT_EQ(root->fid.Fid.Vnode, t->parentVnode);
    yex_PutVCache(t);
    yex_PutVCache(d);
    yex_PutVCache(f);
}

TEST_F(Names, ABreakDuringACreateLeavesTheNewStatusUntrusted)
{
    struct CellFid other = makeFile("other");
    struct VCache *o = get(other);   // a promise the cell will break
    ASSERT_NE(nullptr, o);
    yex_PutVCache(o);
    struct VCache *f = create(root, "calm");
    ASSERT_NE(nullptr, f);
    EXPECT_TRUE(f->states & YEX_VSTATD);
    yex_PutVCache(f);

    cellDo("breakon " + std::to_string(VN_CREATEFILE) + " " + vol() + " other");
    f = create(root, "racer");
    ASSERT_NE(nullptr, f);
    EXPECT_FALSE(f->states & YEX_VSTATD);
    int64_t fetches = calls(VN_FETCHSTATUS);
    struct Req r = request();
    EXPECT_EQ(0, yex_VerifyVCache(f, &r));
    EXPECT_EQ(fetches + 1, calls(VN_FETCHSTATUS));
    yex_PutVCache(f);
}

TEST_F(Names, ReadOnlyVolumesAndOtherVolumes)
{
    cellDo("volume other 600000000 600000001");
    struct VCache *ro = get({1, {536870913u, 1, 1}});
    struct VCache *other = get({1, {600000000u, 1, 1}});
    ASSERT_TRUE(ro && other);
    ASSERT_TRUE(ro->states & YEX_VRO);
    struct VCache *f = create(root, "f");
    struct VCache *d = mkdir(root, "d");
    ASSERT_TRUE(f && d);

    struct vattr va = fileAttrs();
    struct VCache *t = nullptr;
    EXPECT_EQ(EROFS, yex_create(ro, "x", &va, 1, 0, &t, me));
    EXPECT_EQ(EROFS, yex_mkdir(ro, "x", &va, &t, me));
    EXPECT_EQ(EROFS, yex_rmdir(ro, "d", me));
    EXPECT_EQ(EROFS, yex_remove(ro, "f", me));
    EXPECT_EQ(EROFS, yex_symlink(ro, "x", &va, "f", me));
    EXPECT_EQ(EXDEV, yex_link(f, ro, "x", me));
    EXPECT_EQ(EXDEV, yex_link(f, other, "x", me));
    EXPECT_EQ(EXDEV, yex_rename(root, "f", other, "f", me));
    EXPECT_EQ(EROFS, yex_access(ro, YEX_VWRITE, me));
    va.va_mask = ATTR_MODE;
    EXPECT_EQ(EROFS, yex_setattr(ro, &va, me));
    EXPECT_TRUE(cellNames("/").count("f"));
    yex_PutVCache(d);
    yex_PutVCache(f);
    yex_PutVCache(other);
    yex_PutVCache(ro);
}

TEST_F(Names, RmdirAndRename)
{
    struct VCache *a = mkdir(root, "a");
    struct VCache *b = mkdir(root, "b");
    ASSERT_TRUE(a && b);
    ASSERT_LT(a->fid.Fid.Vnode, b->fid.Fid.Vnode);
    struct VCache *f = create(a, "f");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(ENOENT, lookupCode(a, "none"));
    ASSERT_EQ(ENOENT, lookupCode(b, "none"));

    EXPECT_EQ(39, yex_rmdir(root, "a", me));    // not empty: the server says so
    EXPECT_TRUE(cellNames("/").count("a"));
    expectCurrentCopy(root, "/");

    // the same name: nothing to do, no call
    int64_t renames = calls(VN_RENAME);
    EXPECT_EQ(0, yex_rename(a, "f", a, "f", me));
    EXPECT_EQ(renames, calls(VN_RENAME));
    EXPECT_EQ(ENOENT, yex_rename(a, "absent", a, "g", me));
    EXPECT_EQ(renames, calls(VN_RENAME));

    // between two directories, both cached copies edited
    ASSERT_EQ(0, yex_rename(a, "f", b, "g", me));
    expectCurrentCopy(a, "a");
    expectCurrentCopy(b, "b");
    EXPECT_EQ(b->fid.Fid.Vnode, f->parentVnode);
    struct VCache *g = lookup(b, "g");
    EXPECT_EQ(f, g);
    yex_PutVCache(g);

    // onto an existing file: it loses its link and its cached data
    struct VCache *h = create(b, "h");
    ASSERT_NE(nullptr, h);
    struct Req r = request();
    ASSERT_EQ(0, dctest_Write(h, &r, 0, "replaced data"));
    ASSERT_EQ(0, dctest_Store(h, &r, 0));
    ASSERT_NE(nullptr, dctest_Chunk(h, 0));
    ASSERT_EQ(0, yex_rename(b, "g", b, "h", me));
    expectCurrentCopy(b, "b");
    EXPECT_EQ(0, h->m.LinkCount);
    EXPECT_EQ(nullptr, dctest_Chunk(h, 0));
    EXPECT_FALSE(cellNames("b").count("g"));
    EXPECT_EQ(f->fid.Fid.Vnode, cellNames("b")["h"].Vnode);
    yex_PutVCache(h);

    // a directory moved to another parent: its ".." changed, so its cached
    // copy goes
    struct VCache *c = mkdir(a, "c");
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(ENOENT, lookupCode(c, "none"));
    struct VCache *dotdot = lookup(c, "..");
    EXPECT_EQ(a, dotdot);
    yex_PutVCache(dotdot);
    ASSERT_EQ(0, yex_rename(a, "c", b, "c", me));
    EXPECT_EQ("", cachedDir(c));
    dotdot = lookup(c, "..");
    EXPECT_EQ(b, dotdot);
    yex_PutVCache(dotdot);
    expectCurrentCopy(c, "b/c");
    expectCurrentCopy(a, "a");
    expectCurrentCopy(b, "b");

    // into its own subtree: refused, nothing moves
    EXPECT_EQ(EINVAL, yex_rename(root, "b", c, "b", me));
    EXPECT_TRUE(cellNames("/").count("b"));
    EXPECT_TRUE(cellNames("b").count("c"));
    EXPECT_EQ(EINVAL, yex_rename(root, "b", b, "b2", me));
    expectCurrentCopy(root, "/");

    // an empty directory goes
    ASSERT_EQ(0, yex_rmdir(b, "c", me));
    EXPECT_FALSE(cellNames("b").count("c"));
    expectCurrentCopy(b, "b");
    EXPECT_EQ(ENOENT, lookupCode(b, "c"));
    yex_PutVCache(c);
    yex_PutVCache(f);
    yex_PutVCache(b);
    yex_PutVCache(a);
}

TEST_F(Names, SymbolicLinksAndMountPoints)
{
    struct vattr va = fileAttrs();
    ASSERT_EQ(0, yex_symlink(root, "rel", &va, "../some/where", me));
    ASSERT_EQ(0, yex_symlink(root, "mnt", &va, "#root.cell.", me));
    ASSERT_EQ(0, yex_symlink(root, "rwmnt", &va, "%root.cell.", me));
    ASSERT_EQ(0, yex_symlink(root, "hash", &va, "#", me));
    expectCurrentCopy(root, "/");

    // the new entries are known without a status call
    struct CellFid fid = {1, {CMTEST_ROOTVOL, cellNames("/")["rel"].Vnode, cellNames("/")["rel"].Unique}};
    struct VCache *rel = peek(fid);
    ASSERT_NE(nullptr, rel);
    EXPECT_TRUE(rel->states & YEX_VSTATD);
    EXPECT_EQ(0755, rel->m.Mode & 07777);
    EXPECT_STREQ("../some/where", rel->linkData);
    EXPECT_EQ(YEX_MT_NONE, rel->mountKind);
    fid.Fid.Vnode = cellNames("/")["mnt"].Vnode;
    fid.Fid.Unique = cellNames("/")["mnt"].Unique;
    struct VCache *mnt = peek(fid);
    ASSERT_NE(nullptr, mnt);
    EXPECT_EQ(0644, mnt->m.Mode & 07777);
    EXPECT_STREQ("#root.cell", mnt->linkData);   // the final '.' is not kept
    EXPECT_EQ(YEX_MT_MOUNTPOINT, mnt->mountKind);
    EXPECT_EQ("ok " + cell_HexOf("#root.cell."), cell->cmd("read " + vol() + " mnt"));

    // readlink, also of texts read from the server afresh
    struct VCache *avc;
    ASSERT_EQ(0, yex_lookup(root, "rel", &avc, me));
    EXPECT_EQ("../some/where", readlink(avc));
    yex_FreeLinkData(avc);
    EXPECT_EQ("../some/where", readlink(avc));
    yex_PutVCache(avc);
    cellDo("symlink " + vol() + " other #x.");
    cellDo("chmod " + vol() + " other 0644");
    cellDo("wait");
    struct CellFid ofid = {1, {CMTEST_ROOTVOL, cellNames("/")["other"].Vnode, cellNames("/")["other"].Unique}};
    struct VCache *ovc = get(ofid);
    ASSERT_NE(nullptr, ovc);
    EXPECT_EQ("#x", readlink(ovc));
    yex_PutVCache(ovc);
    struct VCache *h = peek({1, {CMTEST_ROOTVOL, cellNames("/")["hash"].Vnode, cellNames("/")["hash"].Unique}});
    ASSERT_NE(nullptr, h);
    EXPECT_EQ("#", readlink(h));

    // the mount point is crossed into the volume's root
    struct VCache *into = lookup(root, "rwmnt");
    ASSERT_NE(nullptr, into);
    EXPECT_EQ(1u, into->fid.Fid.Vnode);
    EXPECT_EQ(CMTEST_ROOTVOL, into->fid.Fid.Volume);
    yex_PutVCache(into);

    // readlink of anything else
    struct VCache *f = create(root, "plain");
    int code;
    readlink(f, &code);
    EXPECT_EQ(EINVAL, code);
    readlink(root, &code);
    EXPECT_EQ(EINVAL, code);
    yex_PutVCache(f);
}

}  // namespace
