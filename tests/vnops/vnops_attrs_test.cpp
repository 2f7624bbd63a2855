/* Access by mode and the attributes against the test cell over loopback:
 * the server's rights for the caller (and for anyone, for a caller without
 * tokens) crossed with the owner's mode bits and the mode asked for; the
 * attributes the VFS sees; changes of mode and length reaching the server. */
#include "tests/vnops/vnchange.h"

#include <sstream>

#include <linux24/harness.h>

#include "tests/cell/cell_ctl.h"

namespace {

const int R = 1, W = 2, I = 4, L = 8, D = 0x10, A = 0x40;

class Attrs : public ChangeTest {
  protected:
    void SetUp() override
    {
        ChangeTest::SetUp();
        tu = giveToken(kUser, 1, (uint32_t)time(nullptr) + 36000, osi_Time() + 36000);
        yex_PutUser(tu, WRITE_LOCK);
        me = credOf(kUser);
        dirFid = makeFile("d", true);
        fileFid = makeFile("d/f");
    }
    /* the cell's rights, mode and owner, then the promises they broke are
     * gone (the next use fetches the status again) */
    void set(const std::string &path, int anyone, int user, uint16_t mode = 0, int64_t owner = -1)
    {
        cellDo("rights " + vol() + " " + path + " " + std::to_string(anyone) + " " + std::to_string(kUser) +
               "=" + std::to_string(user));
        if (mode)
            cellDo("chmod " + vol() + " " + path + " " + std::to_string(mode));
        if (owner >= 0)
            cellDo("chown " + vol() + " " + path + " " + std::to_string(owner));
        cellDo("wait");
    }
    /* the file's entry, its directory recorded as its parent */
    struct VCache *file()
    {
        struct VCache *f = get(fileFid);
        f->parentVnode = dirFid.Fid.Vnode;
        f->parentUnique = dirFid.Fid.Unique;
        return f;
    }
    std::string cellSum(const std::string &path) { return cell->cmd("sum " + vol() + " " + path); }
    static std::string sumOf(const std::string &data)
    {
        char hex[17];
        snprintf(hex, sizeof hex, "%016llx", (unsigned long long)cell_Sum(data));
        return "ok " + std::to_string(data.size()) + " " + hex;
    }
    static const int32_t kUser = 501;
    struct User *tu = nullptr;
    struct CellFid dirFid, fileFid;
};

TEST_F(Attrs, AFilesAccessFromItsDirectorysRightsAndTheOwnersModeBits)
{
    struct Cred *marker = credOf(kUser, YEX_MARKER_GID), *nobody = credOf(kUser, 65534);
    struct Row {
        const char *what;
        int dirRights, fileRights;
        uint16_t mode;
        int64_t owner;
        int amode;
        struct Cred *who;
        int expect;
    } rows[] = {
        {"read right, owner may read", R | L, 0, 0644, 0, YEX_VREAD, nullptr, 0},
        {"no write right", R | L, 0, 0644, 0, YEX_VWRITE, nullptr, EACCES},
        {"write right, owner bits r--", R | W | L, 0, 0444, 0, YEX_VWRITE, nullptr, EACCES},
        {"write right, owner bits r--, read", R | W | L, 0, 0444, 0, YEX_VREAD, nullptr, 0},
        {"read and write right, owner bits rw-", R | W | L, 0, 0600, 0, YEX_VREAD | YEX_VWRITE, nullptr, 0},
        {"owner bits --x refuse read", R | L, 0, 0100, 0, YEX_VREAD, nullptr, EACCES},
        {"execute by the owner's bit alone", 0, 0, 0100, 0, YEX_VEXEC, nullptr, 0},
        {"no execute bit", R | W | I | L | D | A, 0, 0644, 0, YEX_VEXEC, nullptr, EACCES},
        {"insert alone", I | L, 0, 0600, 0, YEX_VREAD, nullptr, EACCES},
        {"administer of the directory does not count", I | L | A, 0, 0600, 0, YEX_VREAD, nullptr, EACCES},
        {"marker credential, marker owner", R | W | L, 0, 0444, (int64_t)YEX_MARKER_OWNER, YEX_VWRITE, marker, 0},
        {"marker credential, other owner", R | W | L, 0, 0444, 0, YEX_VWRITE, marker, EACCES},
        {"marker owner, ordinary group", R | W | L, 0, 0444, (int64_t)YEX_MARKER_OWNER, YEX_VWRITE, nobody, EACCES},
        {"marker owner, no write right at all", R | L, 0, 0444, (int64_t)YEX_MARKER_OWNER, YEX_VWRITE, marker,
         EACCES},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        set("d", 0, r.dirRights);
        set("d/f", 0, r.fileRights, r.mode, r.owner);
        struct VCache *f = file();
        EXPECT_EQ(r.expect, yex_access(f, r.amode, r.who ? r.who : me));
        yex_PutVCache(f);
    }

    // the file's administer right (its owner's, at the server) counts where
    // it is asked for: with insert on the directory it gives read and write
    const int all = PRSFS_READ | PRSFS_WRITE | PRSFS_INSERT | PRSFS_ADMINISTER;
    set("d", 0, I | L);
    set("d/f", 0, A, 0600, kUser);
    struct Req q = request(kUser);
    struct VCache *f = file();
    EXPECT_EQ(1, yex_AccessOK(f, all, &q, CHECK_MODE_BITS));
    // asked for read alone, the administer right is not asked for
    EXPECT_EQ(0, yex_AccessOK(f, PRSFS_READ, &q, CHECK_MODE_BITS));
    set("d/f", 0, 0, 0600, kUser);
    yex_PutVCache(f);
    f = file();
    EXPECT_EQ(0, yex_AccessOK(f, all, &q, CHECK_MODE_BITS));
    yex_PutVCache(f);

    // the owner's execute bit lets read through where the caller asks for it
    set("d", 0, R | L);
    set("d/f", 0, 0, 0100, 0);
    f = file();
    EXPECT_EQ(0, yex_AccessOK(f, PRSFS_READ, &q, CHECK_MODE_BITS));
    EXPECT_EQ(1, yex_AccessOK(f, PRSFS_READ, &q, CHECK_MODE_BITS | CMB_ALLOW_EXEC_AS_READ));
    // in a foreign cell the file's own rights decide and the mode bits do not
    set("d/f", 0, R | W, 0444, 0);
    yex_PutVCache(f);
    f = file();
    f->states |= YEX_VFOREIGN;
    EXPECT_EQ(0, yex_access(f, YEX_VWRITE | YEX_VREAD, me));
    set("d/f", 0, R, 0644, 0);
    EXPECT_EQ(EACCES, yex_access(f, YEX_VWRITE, me));
    f->states &= ~YEX_VFOREIGN;
    yex_PutVCache(f);
}

TEST_F(Attrs, ADirectorysAccessFromItsRights)
{
    struct Row {
        int rights;
        int amode;
        int expect;
    } rows[] = {
        {L, YEX_VEXEC, 0},       {R, YEX_VEXEC, EACCES}, {I | L, YEX_VWRITE, 0}, {D | L, YEX_VWRITE, 0},
        {R | W | L, YEX_VWRITE, EACCES},                 {L, YEX_VREAD, 0},      {R, YEX_VREAD, EACCES},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.rights) + " " + std::to_string(r.amode));
        set("d", 0, r.rights, 0700, 0);   // the mode bits never count for directories
        struct VCache *d = get(dirFid);
        EXPECT_EQ(r.expect, yex_access(d, r.amode, me));
        yex_PutVCache(d);
    }
}

TEST_F(Attrs, AUserWithoutTokensHasTheRightsOfAnyone)
{
    set("d", R | L, R | W | I | L | D);
    set("d/f", R, R | W, 0644, 0);
    struct Cred *anon = credOf(777);
    struct VCache *f = file();
    EXPECT_EQ(0, yex_access(f, YEX_VREAD, anon));
    EXPECT_EQ(EACCES, yex_access(f, YEX_VWRITE, anon));
    EXPECT_EQ(0, yex_access(f, YEX_VREAD | YEX_VWRITE, me));
    struct VCache *d = get(dirFid);
    EXPECT_EQ(EACCES, yex_access(d, YEX_VWRITE, anon));
    EXPECT_EQ(0, yex_access(d, YEX_VWRITE, me));
    yex_PutVCache(d);
    yex_PutVCache(f);
    // the cell saw the one unauthenticated, the other with its ticket
    std::vector<int64_t> sec = cmtest_Security(cell);
    EXPECT_GT(sec[0], 0);
    EXPECT_GT(sec[1] + sec[2] + sec[3], 0);
}

TEST_F(Attrs, TheAttributesTheVFSSees)
{
    // a file's node id, blocks and the times with the version's low bits
    cellDo("write " + vol() + " d/f " + cell_HexOf(std::string(1025, 'z')));
    cellDo("wait");
    struct VCache *f = file();
    struct vattr va;
    memset(&va, 0, sizeof va);
    ASSERT_EQ(0, yex_getattr(f, &va, me));
    EXPECT_EQ(YEX_IFREG, va.va_type);
    EXPECT_EQ(1025u, va.va_size);
    EXPECT_EQ(4u, va.va_blocks);
    EXPECT_EQ(4096u, va.va_blocksize);
    EXPECT_EQ(((CMTEST_ROOTVOL << 16) + fileFid.Fid.Vnode) & 0x7fffffffu, va.va_nodeid);
    EXPECT_EQ(1u, va.va_fsid);
    EXPECT_EQ(f->m.Date, va.va_mtime.tv_sec);
    EXPECT_EQ(f->m.DataVersion.low & 0x7ffff, va.va_mtime.tv_usec);
    EXPECT_EQ(va.va_mtime.tv_usec, va.va_atime.tv_usec);
    EXPECT_EQ(va.va_size, f->v.i_size);
    uint32_t usec = va.va_mtime.tv_usec;
    // changed within the same second: the time still moves
    cellDo("write " + vol() + " d/f " + cell_HexOf("short"));
    cellDo("wait");
    ASSERT_EQ(0, yex_getattr(f, &va, me));
    EXPECT_EQ(5u, va.va_size);
    EXPECT_EQ(2u, va.va_blocks);
    EXPECT_NE(usec, va.va_mtime.tv_usec);
    // blocks of the lengths at the edges
    struct {
        uint32_t length, blocks;
    } sizes[] = {{0, 0}, {1, 2}, {1024, 2}, {1025, 4}, {0xffffff00u, 0x800000u}, {0xffffffffu, 0x800000u}};
    uint32_t keep = f->m.Length;
    for (auto &s : sizes) {
        f->m.Length = s.length;
        yex_CopyOutAttrs(f, &va);
        EXPECT_EQ(s.blocks, va.va_blocks) << s.length;
    }
    f->m.Length = keep;

    // a cell that forbids setuid programs shows none
    cellDo("chmod " + vol() + " d/f 06755");
    cellDo("wait");
    ASSERT_EQ(0, yex_getattr(f, &va, me));
    EXPECT_EQ(06755, va.va_mode & 07777);
    struct Cell *tc = yex_GetCell(1, READ_LOCK);
    tc->states |= CNoSUID;
    ASSERT_EQ(0, yex_getattr(f, &va, me));
    EXPECT_EQ(0755, va.va_mode & 07777);
    tc->states &= ~CNoSUID;
    yex_PutVCache(f);

    // a volume root is known by the mount point it was entered through
    ASSERT_EQ(0, yex_getattr(root, &va, me));
    EXPECT_EQ(2u, va.va_nodeid);
    yex_rootFid = rootFid();
    ASSERT_EQ(0, yex_getattr(root, &va, me));
    EXPECT_EQ(0u, va.va_nodeid);
    struct vattr la;
    memset(&la, 0, sizeof la);
    ASSERT_EQ(0, yex_symlink(root, "mnt", &la, "%root.cell.", me));
    struct VCache *m = lookup(root, "mnt");
    ASSERT_EQ(root, m);
    yex_PutVCache(m);
    std::istringstream st(cell->cmd("stat " + vol() + " mnt"));
    std::string ok;
    uint32_t mv = 0, mu = 0;
    st >> ok >> mv >> mu;
    ASSERT_EQ(0, yex_getattr(root, &va, me));
    EXPECT_EQ(((mv << 16) + mu) & 0x7fffffffu, va.va_nodeid);
}

TEST_F(Attrs, ChangesOfModeAndLengthReachTheServer)
{
    set("d", 0, R | W | I | L | D | A);
    set("d/f", 0, R | W | I | L | D | A, 0644, kUser);
    cellDo("write " + vol() + " d/f " + cell_HexOf("0123456789"));
    cellDo("wait");
    struct VCache *f = file();
    struct Req r = request(kUser);
    std::string data;
    ASSERT_TRUE(dctest_Read(f, &r, 0, 10, &data));

    // the length is cut and stored at once: nobody writes the file
    struct vattr va;
    memset(&va, 0, sizeof va);
    va.va_mask = ATTR_SIZE;
    va.va_size = 4;
    ASSERT_EQ(0, yex_setattr(f, &va, me));
    EXPECT_EQ(sumOf("0123"), cellSum("d/f"));
    EXPECT_FALSE(f->states & YEX_VDIRTY);
    EXPECT_EQ(4u, f->m.Length);

    // a writer keeps the cut until its close stores it
    ASSERT_EQ(0, yex_open(&f, YEX_FWRITE, me));
    va.va_size = 2;
    ASSERT_EQ(0, yex_setattr(f, &va, me));
    EXPECT_EQ(sumOf("0123"), cellSum("d/f"));
    EXPECT_TRUE(f->states & YEX_VDIRTY);
    ASSERT_EQ(0, yex_close(f, YEX_FWRITE, me));
    EXPECT_EQ(sumOf("01"), cellSum("d/f"));

    // mode, owner and modification time go in one status change
    int64_t stores = calls(VN_STORESTATUS);
    memset(&va, 0, sizeof va);
    va.va_mask = ATTR_MODE | ATTR_MTIME;
    va.va_mode = YEX_IFREG | 0600;
    va.va_mtime.tv_sec = 1000000;
    ASSERT_EQ(0, yex_setattr(f, &va, me));
    EXPECT_EQ(stores + 1, calls(VN_STORESTATUS));
    EXPECT_EQ(0600, f->m.Mode & 07777);
    EXPECT_EQ(1000000u, f->m.Date);

    // without the write right the length is not cut, and nothing is asked
    set("d", 0, R | L);
    yex_PutVCache(f);
    f = file();
    stores = calls(VN_STORESTATUS);
    memset(&va, 0, sizeof va);
    va.va_mask = ATTR_SIZE;
    va.va_size = 0;
    EXPECT_EQ(EACCES, yex_setattr(f, &va, me));
    EXPECT_EQ(stores, calls(VN_STORESTATUS));
    EXPECT_EQ(sumOf("01"), cellSum("d/f"));

    // a failed store leaves the status untrusted
    set("d", 0, R | W | L);
    cellDo("fault " + std::to_string(VN_STORESTATUS) + " 13 1");
    memset(&va, 0, sizeof va);
    va.va_mask = ATTR_MODE;
    va.va_mode = 0644;
    EXPECT_EQ(EACCES, yex_setattr(f, &va, me));
    EXPECT_FALSE(f->states & YEX_VSTATD);
    yex_PutVCache(f);
}

}  // namespace
