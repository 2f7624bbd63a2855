/* Control operations on files, volumes and the cache against a test cell
 * over loopback: a file's fid and cell, ACLs set and read back, access
 * rights and the extended status, store-behind, flushes of a file and of a
 * volume's data (the next read fetches again), giving a callback back,
 * mount points read, flushed and removed, volume status and quota (and
 * what a server's over-long texts become), a volume's servers, the cache
 * size, the residency operations.  The target files are status entries
 * taken from the status cache and the vnode layer's lookup: paths name
 * files once the file system is mounted by the VFS binding. */
#include "tests/yex/piotest.h"

#include <arpa/inet.h>

#include <set>
#include <sstream>

#include <linux24/harness.h>

#include "tests/cell/cell_ctl.h"

namespace {

// Calls the control operations by number through pioctl(), as an ordinary user or as the
// superuser, and checks the returned code, the answer bytes and what the cached entries hold
// afterwards. Output bytes that an operation leaves alone still read 0xab, so a check for that
// byte right behind an answer pins its length. Where the question is whether a server was asked, a
// test takes calls() first and compares it after the step. Changes on the cell's side go through
// cellDo(), and a status is usually made valid before an operation depends on it. Entries that a
// test obtains for itself are given back with yex_PutVCache at its end.
const uid_t kUser = 1001, kRoot = 0;

/* fields of the answers */
std::string answerOf(const std::string &out)
{
    // Cuts the untouched filler off the end: an output of 'o', 'k', NUL and then 0xab bytes gives
    // three bytes, NUL included. An answer whose own last byte is 0xab would lose that byte too,
    // so the values compared through here must end in something else.
    size_t end = out.find_last_not_of('\xab');
    // An output of nothing but filler counts as an empty answer.
    return end == std::string::npos ? "" : out.substr(0, end + 1);
}

// A volume status answer taken apart. size is the offset just past the third text's NUL, so
// out[size] is the first byte the operation should not have written.
struct VolStatus {
    VolumeStatus vs;
    std::string name, offMsg, motd;
    size_t size; /* the bytes the answer took */
};

// Copies the fixed record, then walks the three texts packed behind it. The copy has no length
// check, so call this after an operation that succeeded and wrote a whole record.
VolStatus volStatusOf(const std::string &out)
{
    VolStatus r;
    memcpy(&r.vs, out.data(), sizeof r.vs);
    size_t at = sizeof r.vs;
    // The order is that of the wire: the texts carry no tags, and only their position tells them
    // apart.
    std::string *texts[3] = {&r.name, &r.offMsg, &r.motd};
    for (std::string *t : texts) {
        // With the record taking 36 bytes, "root.cell" starts at 36, its NUL is found at 45 and
        // the next text starts at 46. An empty text has its NUL at once and moves the position on
        // by one.
        size_t nul = out.find('\0', at);
        *t = out.substr(at, nul - at);
        at = nul + 1;
    }
    r.size = at;
    return r;
}

// Builds the input of operation 5 in the layout volStatusOf() reads. A quota of -1 leaves that
// limit as it is, and an empty text still contributes its NUL, so the texts after it keep their
// place.
std::string volStatusIn(int32_t minQuota, int32_t maxQuota, const std::string &name, const std::string &off,
                        const std::string &motd)
{
    VolumeStatus vs;
    // The fields not set here go out as zeros rather than stack contents, so the bytes sent are
    // the same on each run and can be compared with the answer.
    memset(&vs, 0, sizeof vs);
    vs.MinQuota = minQuota;
    vs.MaxQuota = maxQuota;
    return std::string(reinterpret_cast<const char *>(&vs), sizeof vs) + str0(name) + str0(off) + str0(motd);
}

/* the volume's record is marked to be looked up again (a lookup of the
 * volume no longer finds it as it is) */
bool volumeRechecked(uint32_t volid)
{
    // A volume that is not in the table as one of cell 1 gives false as well, so true shows both
    // that it is known and that it is marked.
    bool marked = false;
    // Held over the whole walk, so that no chain changes under it.
    ObtainReadLock(&yex_xvolume);
    for (struct Volume *chain : yex_volumes)
        for (struct Volume *tv = chain; tv; tv = tv->next)
            if (tv->volume == volid && tv->cell == 1)
                marked = (tv->states & VRecheck) != 0;
    ReleaseReadLock(&yex_xvolume);
    return marked;
}

// Adds set-up helpers that end in a known state: file() returns an entry whose status was just
// verified, and rights() returns after the cell has finished with the promises it broke.
class PioctlFiles : public PioFileTest {
  protected:
    /* a file of the root directory with these bytes, held with valid
     * status, looked up (so its directory is known as its parent) */
    struct VCache *file(const std::string &name, const std::string &data = "")
    {
        // Fields of the command are separated by spaces, so a file without data needs the
        // placeholder "-" where the encoded bytes would stand.
        std::string ok = cell->cmd("mkfile " + vol() + " " + name + " " + (data.empty() ? "-" : cell_HexOf(data)));
        EXPECT_EQ("ok", ok.substr(0, 2)) << name;
        // Comes before the lookup so that promises broken by the new file are dealt with first and
        // cannot undo the status verified below.
        cellDo("wait");
        struct VCache *f = lookup(root, name);
        EXPECT_EQ(0, yex_VerifyVCache(f, &req));
        return f;
    }
    /* the cell's rights on a file for anyone, the promises they broke gone */
    void rights(const std::string &path, const std::string &anyone)
    {
        cellDo("rights " + vol() + " " + path + " " + anyone);
        // Without this wait the next operation could still be answered from the rights cached
        // before the change.
        cellDo("wait");
    }
    /* the file's bytes read through the chunks, the status made valid first */
    std::string read(struct VCache *tvc, int32_t len = 64)
    {
        EXPECT_EQ(0, yex_VerifyVCache(tvc, &req));
        std::string s;
        // Reads from offset 0 and takes what there is: "first bytes" gives 11 bytes under the
        // default limit of 64.
        EXPECT_TRUE(dctest_Read(tvc, &req, 0, len, &s));
        return s;
    }
};

TEST_F(PioctlFiles, TheFidAndTheCellOfAFile)
{
    struct VCache *f = file("f");
    std::string out;
    ASSERT_EQ(0, pioctl(kUser, 22, "", &out, f));
    // The 16 bytes are four words: the cell, then volume, vnode and uniquifier. Comparing the
    // stripped answer also shows that nothing was written behind them.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&f->fid), 16), answerOf(out));
    ASSERT_EQ(0, pioctl(kUser, 30, "", &out, f));
    // Nine characters and the NUL make the ten bytes compared.
    EXPECT_EQ(str0("test.cell"), out.substr(0, 10));
    // These operations act on the file passed with the call, so each must refuse a call that names
    // none. The input is 16 zero bytes.
    for (int i : {22, 1, 2, 4, 5, 6, 14, 20, 25, 28, 29, 37, 41, 52, 66, 67})
        EXPECT_EQ(EINVAL, pioctl(kUser, i, std::string(16, '\0'))) << "'V' " << i << " without a file";
    yex_PutVCache(f);
}

TEST_F(PioctlFiles, AclSetThenGet)
{
    struct VCache *d = mkdir(root, "d");
    std::string out;
    // The directory is new and has no ACL text yet. The NUL at byte 0 and the filler at byte 1
    // together show an answer of exactly one byte.
    ASSERT_EQ(0, pioctl(kUser, 2, "", &out, d));
    EXPECT_EQ(std::string(1, '\0'), answerOf(out).substr(0, 1)) << "an empty ACL answers one byte";
    EXPECT_EQ((char)0xab, out[1]);

    const std::string acl = "1\n0\nsystem:anyuser 9\n";
    // Sent without a NUL, yet read back with one: the 21 characters come back as 22 bytes, which
    // leaves the filler at index 22.
    ASSERT_EQ(0, pioctl(kUser, 1, acl, nullptr, d));
    ASSERT_EQ(0, pioctl(kUser, 2, "", &out, d));
    EXPECT_EQ(str0(acl), out.substr(0, acl.size() + 1)) << "stored with its NUL";
    EXPECT_EQ((char)0xab, out[acl.size() + 1]);
    EXPECT_FALSE(d->states & YEX_VSTATD) << "its status is fetched again";

    // 999 characters and their NUL fill 1000 bytes, the largest text accepted. With 1000
    // characters there is no room for the NUL, and the input is refused.
    std::string longest(999, 'a');
    ASSERT_EQ(0, pioctl(kUser, 1, longest, nullptr, d));
    ASSERT_EQ(0, pioctl(kUser, 2, "", &out, d));
    EXPECT_EQ(str0(longest), out.substr(0, 1000));
    EXPECT_EQ(EINVAL, pioctl(kUser, 1, std::string(1000, 'a'), nullptr, d));

    // a refused store still drops what the client believed
    ASSERT_EQ(0, yex_VerifyVCache(d, &req));
    // The stores above had already cleared this bit. It has to be set again here, or the check
    // after the refused store would pass whatever that store did.
    ASSERT_TRUE(d->states & YEX_VSTATD);
    // The cell is made to fail with 13, which is EACCES on Linux, and the caller gets that same
    // code.
    cellDo("fault 134 13 1");
    EXPECT_EQ(EACCES, pioctl(kUser, 1, acl, nullptr, d));
    EXPECT_FALSE(d->states & YEX_VSTATD);
    // The promise goes together with the status bit; a promise left behind could make the old
    // status look current.
    EXPECT_EQ(nullptr, d->callback);

    // A foreign cell's entry: the input's size picks the kind of ACL in
    // the vnode's two top bits, which a vnode of its own may not use.
    ASSERT_EQ(0, yex_VerifyVCache(d, &req));
    // Set by hand so that an entry of the test's own cell takes the foreign path. It is cleared
    // again below, before the entry is put back.
    d->states |= YEX_VFOREIGN;
    // The return code is left unchecked, because the point is the fid that reached the cell, which
    // lastacl reports. Two bytes of input put 2 in the top two bits: 2 << 30 is 0x80000000.
    pioctl(kUser, 2, "xx", &out, d);
    EXPECT_EQ("ok " + vol() + " " + std::to_string(d->fid.Fid.Vnode | 0x80000000u) + " " +
                  std::to_string(d->fid.Fid.Unique),
              cell->cmd("lastacl"));
    d->states &= ~YEX_VFOREIGN;
    // This vnode already has bit 30 set, so it cannot carry a kind of ACL there without becoming
    // ambiguous, and the operation answers ERANGE.
    struct CellFid odd = {1, {CMTEST_ROOTVOL, 0x40000001u, 1}};
    // yex_NewVCache is called with yex_xvcache held for writing. The entry is made directly
    // because the test needs nothing but its fid.
    ObtainWriteLock(&yex_xvcache, 1);
    struct VCache *tvc = yex_NewVCache(&odd, nullptr);
    ReleaseWriteLock(&yex_xvcache);
    tvc->states |= YEX_VFOREIGN;
    EXPECT_EQ(ERANGE, pioctl(kUser, 2, "", &out, tvc));
    yex_PutVCache(tvc);
    yex_PutVCache(d);
}

TEST_F(PioctlFiles, AccessRightsAndTheExtendedStatus)
{
    struct VCache *f = file("f", "abc");
    std::string out;
    // The input is a mask of wanted rights, and success means that all of them are held.
    EXPECT_EQ(0, pioctl(kUser, 20, le32(PRSFS_READ | PRSFS_WRITE), nullptr, f));
    ASSERT_EQ(0, pioctl(kUser, 41, "", &out, f));
    // The answer is 30 words, so bytes 0 to 119 are written and byte 120 still holds the filler.
    EXPECT_EQ((char)0xab, out[120]) << "120 bytes";
    uint32_t w[30];
    memcpy(w, out.data(), sizeof w);
    EXPECT_EQ(1u, w[0]);
    EXPECT_EQ(f->fid.Fid.Volume, w[1]);
    EXPECT_EQ(f->fid.Fid.Vnode, w[2]);
    EXPECT_EQ(f->fid.Fid.Unique, w[3]);
    EXPECT_EQ(0u, w[4]);
    EXPECT_EQ(f->m.DataVersion.low, w[5]);
    EXPECT_EQ(0u, w[7] & 0xffff0000u) << "the lock's padding is zero";
    EXPECT_EQ(cell->host, w[22]) << "the callback's server, by its address";
    // The word is taken as a signed time and has to lie in the future, since the promise was
    // obtained a moment ago.
    EXPECT_GT((int32_t)w[23], osi_Time());
    // This word and the last one are compared with the live entry, so nothing that changes the
    // entry may come between the call and these checks.
    EXPECT_EQ(f->anyAccess, w[26]);
    EXPECT_EQ(f->states, w[29]);

    // A file's rights are its directory's: the cell takes them away, the
    // directory's status is fetched again and the rights with it.
    rights("/", "0");
    EXPECT_EQ(EACCES, pioctl(kUser, 20, le32(PRSFS_READ), nullptr, f));
    EXPECT_EQ(EACCES, pioctl(kUser, 41, "", &out, f)) << "reading the state needs the read right";
    rights("/", "1");
    EXPECT_EQ(0, pioctl(kUser, 20, le32(PRSFS_READ), nullptr, f));
    // Reading alone was just allowed. Asking for both is refused because one missing right is
    // enough.
    EXPECT_EQ(EACCES, pioctl(kUser, 20, le32(PRSFS_READ | PRSFS_WRITE), nullptr, f));
    yex_PutVCache(f);
}

// The rows below build on each other: each expects the sizes that the rows before it left, so
// moving or removing one changes what the later ones must expect.
TEST_F(PioctlFiles, StoreBehindSizesAndWhoMaySetThem)
{
    struct VCache *f = file("f");
    rights("f", "3"); // read and write, no administer
    ASSERT_EQ(0, yex_VerifyVCache(f, &req));
    // Two words, the file's own size first and the default second; -1 in either leaves that one
    // alone.
    auto in = [](int32_t file, int32_t def) { return le32((uint32_t)file) + le32((uint32_t)def); };
    std::string out;
    // Rights given in a row stay in force for the rows after it: 127 is set in the fourth and
    // still holds in the last two. A size of -1 on the file means that none has been set for it
    // yet.
    struct {
        const char *what;
        uid_t uid;
        int32_t file, def;
        const char *rights; /* the file's rights first, when given */
        int code;
        int32_t wantFile, wantDef;
    } cases[] = {
        {"an ordinary user may not set the default", kUser, -1, 4096, nullptr, EPERM, -1, 0},
        {"the superuser may", kRoot, -1, 4096, nullptr, 0, -1, 4096},
        {"a file's size needs write and administer", kUser, 65536, -1, nullptr, EACCES, -1, 4096},
        {"with them anyone may", kUser, 65536, -1, "127", 0, 65536, 4096},
        {"the file's size changes even when the default is refused", kUser, 100, 5, nullptr, EPERM, 100, 4096},
        {"-1 and -1 change nothing", kUser, -1, -1, nullptr, 0, 100, 4096},
    };
    for (auto &c : cases) {
        if (c.rights) {
            rights("f", c.rights);
            // The change of rights broke the promise on the file, so its status is made valid
            // again before the operation looks at it.
            ASSERT_EQ(0, yex_VerifyVCache(f, &req));
        }
        // The fifth row sends 100 for the file and 5 for the default as an ordinary user: the call
        // returns EPERM, yet the file's size becomes 100 and the default stays 4096.
        EXPECT_EQ(c.code, pioctl(c.uid, 47, in(c.file, c.def), &out, f)) << c.what;
        EXPECT_EQ(c.wantFile, f->storeBehind) << c.what;
        EXPECT_EQ(c.wantDef, yex_defaultAsynchrony) << c.what;
        if (c.code == 0) {
            // The answer gives both sizes as they stand after the call. It is compared for
            // successful rows alone.
            EXPECT_EQ(in(c.wantFile, c.wantDef), answerOf(out).substr(0, 8)) << c.what;
        }
    }
    // The default can be read without a file, and it still has the superuser's 4096.
    ASSERT_EQ(0, pioctl(kUser, 47, in(-1, -1), &out));
    EXPECT_EQ(in(0, 4096), out.substr(0, 8)) << "without a file: 0 for its size";
    yex_PutVCache(f);
}

TEST_F(PioctlFiles, AFlushedFileIsFetchedAgain)
{
    struct VCache *f = file("f", "first bytes");
    EXPECT_EQ("first bytes", read(f));
    // Counted after the first read, so that the second one must leave the data count unchanged.
    int64_t data = calls(VN_FETCHDATA), status = calls(VN_FETCHSTATUS);
    EXPECT_EQ("first bytes", read(f));
    EXPECT_EQ(data, calls(VN_FETCHDATA)) << "cached";

    ASSERT_EQ(0, pioctl(kUser, 6, "", nullptr, f));
    EXPECT_FALSE(f->states & YEX_VSTATD);
    // Both halves of the cached state must go: the status bit and chunk 0. With either left, one
    // of the two counts below would not rise.
    EXPECT_EQ(nullptr, dctest_Chunk(f, 0));
    EXPECT_EQ("first bytes", read(f));
    // Exactly one more of each call: the status is fetched for the verification in read(), the
    // data for the chunk that is gone.
    EXPECT_EQ(data + 1, calls(VN_FETCHDATA));
    EXPECT_EQ(status + 1, calls(VN_FETCHSTATUS));
    yex_PutVCache(f);
}

TEST_F(PioctlFiles, AVolumesDataIsFetchedAgainButNotItsLocalChanges)
{
    // One file stays as the server has it and the other is changed locally below, so a single
    // flush shows both outcomes.
    struct VCache *a = file("a", "aaaa"), *b = file("b", "bbbb");
    EXPECT_EQ("aaaa", read(a));
    EXPECT_EQ("bbbb", read(b));
    ASSERT_EQ(0, dctest_Write(b, &req, 0, "BB"));
    int64_t data = calls(VN_FETCHDATA);

    // While this flag is 0 the operation answers EIO. It is set back at once because the flush
    // that follows needs it.
    yex_resourcesReady = 0;
    EXPECT_EQ(EIO, pioctl(kUser, 37, "", nullptr, root));
    yex_resourcesReady = 1;
    // The root directory merely picks the volume; the files a and b in it are affected as well.
    ASSERT_EQ(0, pioctl(kUser, 37, "", nullptr, root));
    EXPECT_FALSE(a->states & YEX_VSTATD);
    EXPECT_FALSE(root->states & YEX_VSTATD);
    EXPECT_EQ(nullptr, dctest_Chunk(a, 0));
    ASSERT_NE(nullptr, dctest_Chunk(b, 0)) << "a chunk holding local changes stays";
    EXPECT_TRUE(volumeRechecked(CMTEST_ROOTVOL)) << "the volume is looked up again";

    EXPECT_EQ("aaaa", read(a));
    // Taken before b is read, so the single new fetch belongs to a.
    EXPECT_EQ(data + 1, calls(VN_FETCHDATA));
    // "BB" written at offset 0 over "bbbb" gives "BBbb". Had the chunk been dropped, the server's
    // old bytes would show here.
    EXPECT_EQ("BBbb", read(b).substr(0, 4)) << "the local change is still there";
    yex_PutVCache(a);
    yex_PutVCache(b);
}

TEST_F(PioctlFiles, GivingACallbackBack)
{
    struct VCache *f = file("f");
    // The call to the server is expected just when there is a promise to return, so the test first
    // makes sure of one.
    ASSERT_NE(nullptr, f->callback);
    int64_t before = calls(147);
    ASSERT_EQ(0, pioctl(kUser, 25, "", nullptr, f));
    // Call 147 is the one that returns the promise. Its count rises by one here and must stay
    // there through both later cases.
    EXPECT_EQ(before + 1, calls(147));
    EXPECT_EQ(nullptr, f->callback);
    EXPECT_FALSE(f->states & YEX_VSTATD);
    ASSERT_EQ(0, pioctl(kUser, 25, "", nullptr, f)) << "no callback: nothing to give";
    EXPECT_EQ(before + 1, calls(147));

    // The volume numbered one above the root volume is the read-only one, as the next line makes
    // sure.
    struct VCache *ro = get({1, {CMTEST_ROOTVOL + 1, 1, 1}});
    ASSERT_TRUE(ro->states & YEX_VRO);
    ASSERT_EQ(0, pioctl(kUser, 25, "", nullptr, ro)) << "read-only: answered at once";
    EXPECT_EQ(before + 1, calls(147));
    // Unlike the file above, a read-only entry keeps its valid status.
    EXPECT_TRUE(ro->states & YEX_VSTATD);
    yex_PutVCache(ro);
    yex_PutVCache(f);
}

TEST_F(PioctlFiles, MountPointsReadFlushedAndRemoved)
{
    // Both mount texts end in a dot, which the answers below no longer have.
    cellDo("mount " + vol() + " mnt #root.cell.");
    // The entry's name is what "sys.@sys" becomes once the system name is filled in, so the later
    // calls can reach it by that name.
    cellDo("mount " + vol() + " sys.i386_linux24 %root.cell.");
    cellDo("symlink " + vol() + " plain target");
    struct VCache *f = file("f");
    // The new entries changed the directory, so its status is made valid before names are looked
    // up in it.
    ASSERT_EQ(0, yex_VerifyVCache(root, &req));
    std::string out;
    ASSERT_EQ(0, pioctl(kUser, 29, str0("mnt"), &out, root));
    EXPECT_EQ(str0("#root.cell"), answerOf(out)) << "a mount point's text is kept without its final dot";
    ASSERT_EQ(0, pioctl(kUser, 29, str0("sys.@sys"), &out, root)) << "the system name expanded";
    EXPECT_EQ(str0("%root.cell"), answerOf(out));
    // Each row runs all three operations on one name. Every removal in the table is expected to
    // fail, so the directory is the same after the loop. A plain link can be flushed, but reading
    // and removing demand a mount point.
    struct {
        const char *name;
        struct VCache *dir;
        int read, flush, remove; /* 'V' 29, 52, 28 */
    } refused[] = {
        {"plain", root, EINVAL, 0, EINVAL}, // an ordinary link is still a link to flush
        {"f", root, EINVAL, EINVAL, EINVAL},
        {"nothing", root, ENOENT, ENOENT, ENOENT},
        {"mnt", f, ENOTDIR, ENOTDIR, ENOTDIR},
    };
    for (auto &c : refused) {
        EXPECT_EQ(c.read, pioctl(kUser, 29, str0(c.name), &out, c.dir)) << c.name;
        EXPECT_EQ(c.flush, pioctl(kUser, 52, str0(c.name), &out, c.dir)) << c.name;
        EXPECT_EQ(c.remove, pioctl(kUser, 28, str0(c.name), &out, c.dir)) << c.name;
    }

    // Flushed, the mount point's text is read from the server again.
    int64_t data = calls(VN_FETCHDATA);
    ASSERT_EQ(0, pioctl(kUser, 29, str0("mnt"), &out, root));
    EXPECT_EQ(data, calls(VN_FETCHDATA)) << "the text is cached";
    // Flushing drops the cached text, which is why the same read that cost no fetch two lines up
    // now costs one.
    ASSERT_EQ(0, pioctl(kUser, 52, str0("mnt"), nullptr, root));
    ASSERT_EQ(0, pioctl(kUser, 29, str0("mnt"), &out, root));
    EXPECT_EQ(str0("#root.cell"), answerOf(out));
    EXPECT_EQ(data + 1, calls(VN_FETCHDATA));

    int64_t removes = calls(VN_REMOVEFILE);
    ASSERT_EQ(0, pioctl(kUser, 28, str0("sys.@sys"), nullptr, root));
    EXPECT_EQ(removes + 1, calls(VN_REMOVEFILE));
    // Asks the cell itself, so it shows that the expanded name went out to the server and not the
    // "@sys" form.
    EXPECT_EQ(0u, cellNames("/").count("sys.i386_linux24")) << "the name found is the one removed";
    EXPECT_EQ(1u, cellNames("/").count("mnt"));
    ASSERT_EQ(0, pioctl(kUser, 28, str0("mnt"), nullptr, root));
    EXPECT_EQ(0u, cellNames("/").count("mnt"));
    expectCurrentCopy(root, "/");
    // The client must also have lost the name: a stale copy of the directory would still find it.
    EXPECT_EQ(ENOENT, pioctl(kUser, 29, str0("mnt"), &out, root));
    yex_PutVCache(f);
}

TEST_F(PioctlFiles, VolumeStatusAndQuota)
{
    std::string out;
    ASSERT_EQ(0, pioctl(kUser, 4, "", &out, root));
    VolStatus st = volStatusOf(out);
    EXPECT_EQ((int32_t)CMTEST_ROOTVOL, st.vs.Vid);
    // The limit the volume starts with. The steps below change it to 7000 and then rely on that
    // value.
    EXPECT_EQ(5000, st.vs.MaxQuota);
    EXPECT_EQ("root.cell", st.name);
    EXPECT_EQ((char)0xab, out[st.size]) << "the texts packed, each with its NUL";

    // The maximum alone changes; the texts go with it.
    std::string in = volStatusIn(-1, 7000, "", "down at six", "hello");
    ASSERT_EQ(0, pioctl(kUser, 5, in, &out, root));
    // Operation 5 gives its input back unchanged; the -1 for the minimum is returned as sent, not
    // replaced by the current limit.
    EXPECT_EQ(in, answerOf(out));
    ASSERT_EQ(0, pioctl(kUser, 4, "", &out, root));
    st = volStatusOf(out);
    EXPECT_EQ(0, st.vs.MinQuota);
    EXPECT_EQ(7000, st.vs.MaxQuota);
    EXPECT_EQ("down at six", st.offMsg);
    EXPECT_EQ("hello", st.motd);
    // The reverse case: the minimum changes, and -1 keeps the maximum at 7000 from the step
    // before.
    ASSERT_EQ(0, pioctl(kUser, 5, volStatusIn(100, -1, "", "", ""), &out, root));
    ASSERT_EQ(0, pioctl(kUser, 4, "", &out, root));
    EXPECT_EQ(100, volStatusOf(out).vs.MinQuota);
    EXPECT_EQ(7000, volStatusOf(out).vs.MaxQuota);

    // A text must fit its field with its NUL: 32 for the name and 256 for each message. So 32 and
    // 256 characters are one too many, while 31 and 255 are accepted below.
    EXPECT_EQ(E2BIG, pioctl(kUser, 5, volStatusIn(-1, -1, std::string(32, 'n'), "", ""), &out, root));
    EXPECT_EQ(E2BIG, pioctl(kUser, 5, volStatusIn(-1, -1, "", std::string(256, 'o'), ""), &out, root));
    EXPECT_EQ(E2BIG, pioctl(kUser, 5, volStatusIn(-1, -1, "", "", std::string(256, 'm')), &out, root));
    ASSERT_EQ(0, pioctl(kUser, 5, volStatusIn(-1, -1, std::string(31, 'n'), std::string(255, 'o'), ""), &out,
                        root));
    // A 40-character name would be E2BIG on a writable volume, so EROFS here shows which check
    // comes first.
    struct VCache *ro = get({1, {CMTEST_ROOTVOL + 1, 1, 1}});
    EXPECT_EQ(EROFS, pioctl(kUser, 5, volStatusIn(-1, -1, std::string(40, 'n'), "", ""), &out, ro))
        << "read-only before any check of the input";
    yex_PutVCache(ro);

    // A server's texts longer than their fields reach the caller cut to
    // them, and terminated.
    cellDo("voltexts " + vol() + " " + cell_HexOf(std::string(200, 'N')) + " " +
           cell_HexOf(std::string(1000, 'O')) + " " + cell_HexOf(std::string(1000, 'M')));
    ASSERT_EQ(0, pioctl(kUser, 4, "", &out, root));
    st = volStatusOf(out);
    EXPECT_EQ(std::string(31, 'N'), st.name);
    EXPECT_EQ(std::string(255, 'O'), st.offMsg);
    EXPECT_EQ(std::string(255, 'M'), st.motd);
    // 36 bytes of record and three texts filling their fields make 580, the largest answer
    // possible with these field sizes.
    EXPECT_EQ(36u + 32 + 256 + 256, st.size);
    EXPECT_EQ((char)0xab, out[st.size]);
}

TEST_F(PioctlFiles, TheServersOfAVolume)
{
    std::string out;
    ASSERT_EQ(0, pioctl(kUser, 14, "", &out, root));
    EXPECT_EQ(le32(cell->host) + le32(0), answerOf(out).substr(0, 8)) << "one server, then the end";
    EXPECT_EQ((char)0xab, out[8]);

    // A read-only volume at 13 sites: all of them, without an end word.
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &cell->host, dotted, sizeof dotted);
    std::string sites = dotted;
    for (int i = 1; i < 13; i++)
        sites += " 127.0.9." + std::to_string(i);
    cellDo("volume other.vol 536870950 536870951");
    cellDo("sites 536870951 " + sites);
    // (an entry of the volume without its status: nothing asks the sites)
    struct CellFid rofid = {1, {536870951u, 1, 1}};
    ObtainWriteLock(&yex_xvcache, 1);
    struct VCache *ro = yex_NewVCache(&rofid, nullptr);
    ReleaseWriteLock(&yex_xvcache);
    ASSERT_EQ(0, pioctl(kUser, 14, "", &out, ro));
    // 13 addresses of 4 bytes end at byte 52. An end word would have put zeros there.
    EXPECT_EQ((char)0xab, out[52]);
    // Compared as sets, because the order of the sites is not what this test is about. A repeated
    // address would leave got one short and fail the comparison.
    std::set<uint32_t> got, want = {cell->host};
    for (int i = 0; i < 13; i++)
        got.insert(le32at(out, 4 * (size_t)i));
    for (int i = 1; i < 13; i++)
        want.insert(cmtest_Addr(("127.0.9." + std::to_string(i)).c_str()));
    EXPECT_EQ(want, got);
    yex_PutVCache(ro);
}

TEST_F(PioctlFiles, VolumeNamesAreCheckedAgain)
{
    yex_resourcesReady = 0;
    EXPECT_EQ(EIO, pioctl(kUser, 11, ""));
    yex_resourcesReady = 1;
    // Works without a file, and leaves the root volume's record marked for a new lookup.
    ASSERT_EQ(0, pioctl(kUser, 11, ""));
    EXPECT_TRUE(volumeRechecked(CMTEST_ROOTVOL));
}

TEST_F(PioctlFiles, TheCacheSize)
{
    // the truncation thread sets the least size when it starts
    ASSERT_TRUE(rxtest_WaitFor([] { return yex_min_cache != 0; }, 60000));
    std::string out;
    ASSERT_EQ(0, pioctl(kUser, 40, "", &out));
    // The first two words are the size and the blocks in use. The other 14 are zero, which makes
    // 64 bytes in all.
    EXPECT_EQ((uint32_t)yex_cacheBlocks, le32at(out, 0));
    EXPECT_EQ((uint32_t)yex_blocksUsed, le32at(out, 4));
    EXPECT_EQ(std::string(56, '\0'), out.substr(8, 56));
    EXPECT_EQ((char)0xab, out[64]);

    // Kept for the step with 0 below, which has to bring this very value back.
    int32_t configured = yex_cacheBlocks;
    EXPECT_EQ(EACCES, pioctl(kUser, 24, le32(100000)));
    EXPECT_EQ(configured, yex_cacheBlocks);
    ASSERT_EQ(0, pioctl(kRoot, 24, le32(100000)));
    EXPECT_EQ(100000, yex_cacheBlocks);
    // A request under the minimum is raised to it rather than refused. This is the step that needs
    // yex_min_cache to be set, hence the wait at the top.
    ASSERT_EQ(0, pioctl(kRoot, 24, le32(1)));
    EXPECT_EQ(yex_min_cache, yex_cacheBlocks) << "never below ten chunks";
    ASSERT_EQ(0, pioctl(kRoot, 24, le32(0)));
    EXPECT_EQ(configured, yex_cacheBlocks) << "0: the size the cache started with";
    // Read as a signed number this is negative, which is refused.
    EXPECT_EQ(EINVAL, pioctl(kRoot, 24, le32(0x80000000u)));
    // Switched for one call and put back right after it, so that whatever runs next finds a disk
    // cache.
    cacheDiskType = YEX_FCACHE_TYPE_MEM;
    EXPECT_EQ(EROFS, pioctl(kRoot, 24, le32(100000))) << "a memory cache keeps its size";
    cacheDiskType = YEX_FCACHE_TYPE_UFS;
    EXPECT_EQ(configured, yex_cacheBlocks);
}

TEST_F(PioctlFiles, TheResidencyOperations)
{
    struct VCache *f = file("f", "resident");
    // 300 characters are more than the 256 bytes of the answer's text field, so the cut can be
    // seen further down.
    cellDo("symlink " + vol() + " link " + std::string(300, 'L'));
    cellDo("wait");
    struct VCache *link = lookup(root, "link");
    std::string out;
    int64_t data = calls(VN_FETCHDATA), status = calls(VN_FETCHSTATUS);
    ASSERT_EQ(0, pioctl(kUser, 66, "", &out, f));
    // Four zero bytes are the whole answer; the filler follows at byte 4.
    EXPECT_EQ(le32(0), answerOf(out).substr(0, 4)) << "the length word of an empty fetch";
    EXPECT_EQ((char)0xab, out[4]);
    EXPECT_EQ(data + 1, calls(VN_FETCHDATA));
    EXPECT_EQ(status + 1, calls(VN_FETCHSTATUS)) << "the status is taken again";
    // A fid given as input takes the place of the file passed. This one names a vnode that the
    // volume does not have, so the call fails although f itself exists.
    struct YEXFid none = {CMTEST_ROOTVOL, 1000, 7};
    EXPECT_EQ(ENOENT, pioctl(kUser, 66, std::string(reinterpret_cast<const char *>(&none), 12), &out, f));

    struct ResidencyCmdInputs rin;
    memset(&rin, 0, sizeof rin);
    std::string in(reinterpret_cast<const char *>(&rin), sizeof rin);
    // The record is complete, but the size stated with it is 1095, and the stated size is what
    // counts.
    EXPECT_EQ(EINVAL, pioctlSized(kUser, 67, in, 1095, &out, f));
    EXPECT_EQ(EINVAL, pioctl(kUser, 67, in, &out));
    ASSERT_EQ(0, pioctl(kUser, 67, in, &out, link)) << "command 0: the status and a link's text";
    struct ResidencyCmdOutputs rout;
    memcpy(&rout, out.data(), sizeof rout);
    EXPECT_EQ(0, rout.code);
    EXPECT_EQ((char)0xab, out[sizeof rout]);
    // The length is passed explicitly because the field has no NUL to stop at.
    EXPECT_EQ(std::string(256, 'L'), std::string(rout.text, 256)) << "the field filled, without a NUL";
    // The entry passed is still the link, but the fid in the record names f. The length of 8 in
    // the answer is that of "resident", which shows which of the two was used.
    rin.command = 5;
    rin.fid = f->fid.Fid;
    in.assign(reinterpret_cast<const char *>(&rin), sizeof rin);
    ASSERT_EQ(0, pioctl(kUser, 67, in, &out, link)) << "the fid given names the file";
    memcpy(&rout, out.data(), sizeof rout);
    EXPECT_EQ(5, rout.code) << "the server's answer";
    EXPECT_EQ(8u, rout.status.Length);
    yex_PutVCache(link);
    yex_PutVCache(f);
}

TEST_F(PioctlFiles, APrefetchWhileEveryWorkerIsBusyQueuesNothing)
{
    std::string path = "/yex/f";
    // The starting values match none of the expectations at the end, so a step that did not run
    // would be noticed.
    int code = 0, none = 0, refs = -1;
    {
        RxOutside out;
        struct task_struct *t = lx_task_new("tool", kUser, 100, nullptr, 0, nullptr);
        // The calling task is swapped for one of the ordinary user and put back before the block
        // ends; the checks follow outside it.
        struct task_struct *prev = lx_bind(t);
        rxtest_Enter(true);
        struct Cred *cr = crref();
        // The count is taken before the call and compared before crfree(), while the test's own
        // reference still keeps the credential alive.
        int before = cr->cr_ref;
        code = Prefetch(&path[0], nullptr, 0, cr);
        refs = cr->cr_ref - before; // a queued request holds the credential
        none = Prefetch(nullptr, nullptr, 0, cr);
        crfree(cr);
        rxtest_Leave();
        lx_bind(prev);
        lx_task_exit(t);
    }
    EXPECT_EQ(EWOULDBLOCK, code) << "no worker runs here";
    EXPECT_EQ(0, refs) << "nothing was queued";
    EXPECT_EQ(EINVAL, none);
}

} // namespace
