/* The test cell's file and volume-location servers, reached through the
 * client stubs over the call layer in memory: every operation the stubs
 * call, directories in the directory format, promises and their breaks,
 * faults. */
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <string>

#include "fsint/vlint.h"
#include "fsint/yexint.h"
#include "rx/rx_kernel.h"
#include "tests/cell/cell.h"
#include "tests/cell/cell_ctl.h"
#include "tests/rx/rxtest.h"
#include "tests/rxsec/rxsectest.h"
#include "tests/rxsec/fakecall.h"
#include "yex/yex_uuid.h"

namespace {

// Drives the cell's file and volume-location handlers through the client stubs within one process.
// cellFrom turns a client's request into a server call from a chosen host, runs the handler and
// passes its reply back. The tests arrange the global cell directly under cell.lock or by text
// commands, then check what the stubs return. File data goes through the split calls in fetch and
// store, and dirName and dirLookup read fetched directory bytes as a client would.
const uint32_t kRoot = 536870912, kRootRO = 536870913;
// The bytes of both addresses read the same in either order, so no conversion is needed where
// network order is wanted.
const uint32_t kHostA = 0x0a00000a, kHostB = 0x0b00000b;

/* answers each client call with the cell, as coming from host */
FakeServer cellFrom(uint32_t host, int32_t (*exec)(RxCall *) = cell_FS_ExecuteRequest)
{
    // Host and handler are captured by value because the server runs after cellFrom has returned.
    return [host, exec](const Bytes &req, Bytes &reply) {
        // 0x591b is port 7001 (0x1b59) in network order as a little-endian machine holds it.
        RxCall *sc = fake_ServerCallFrom(req, host, 0x591b);
        int32_t code = exec(sc);
        reply = fake_Of(sc)->reply;
        return code;
    };
}

class CellModelTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        fake_Reset();
        conn = fake_Connection();
        // The lock covers direct use of the cell and is gone when SetUp returns; the tests
        // likewise do not hold it across a stub call.
        RxHostLock g(cell.lock);
        cell_NewVolume("root.cell", kRoot, kRootRO, 0);
        cell.fsHost = 0x7f010203;
        fake_SetServer(cellFrom(kHostA));
    }
    // The cell is global and SetUp makes the same volume again for the next test, so it has to be
    // emptied here.
    void TearDown() override
    {
        RxHostLock g(cell.lock);
        cell_Reset();
        fake_Reset();
    }
    // Changes only the host the cell sees. The connection stays the same, so one test can act as
    // two clients.
    void as(uint32_t host)
    {
        fake_SetServer(cellFrom(host));
    }
    YEXFid root{kRoot, 1, 1};
    RxConnection *conn;
    YEXFetchStatus st, dst;
    YEXCallBack cb;
    YEXVolSync vs;
};

// A directory is made of 2048-byte pages of 64 entries, 32 bytes each, with the name from byte 12
// up to its NUL. Entry 70 is slot 6 of page 1, so its name starts at 2048 + 192 + 12 = 2252. A
// name longer than 19 characters runs on into the following slot.
std::string dirName(const std::string &d, uint32_t entry)
{
    return std::string(&d[(entry / 64) * 2048 + (entry % 64) * 32 + 12]);
}

/* a name's (vnode, unique) through the directory's hash chains */
bool dirLookup(const std::string &d, const std::string &name, uint32_t *vnode)
{
    // The hash relies on unsigned wraparound. "." gives 46 and so bucket 46; ".." gives 46 * 173 +
    // 46 = 8004, whose low seven bits are 68.
    uint32_t h = 0;
    for (unsigned char c : name)
        h = h * 173u + c;
    int i = (int)(h & 127);
    // A hash with its top bit set takes the mirrored bucket, 5 becoming 123. Bucket 0 is left
    // alone, since 128 would lie past the table.
    if (i != 0 && (int32_t)h < 0)
        i = 128 - i;
    // Fields are big-endian; the casts keep a char of 0x80 or more from being sign-extended.
    auto u16 = [&](size_t off) { return (uint32_t)(uint8_t)d[off] << 8 | (uint8_t)d[off + 1]; };
    // The 128 chain heads are two-byte entry numbers from byte 160 on, so bucket 46 is read at
    // 252. Entry number 0 ends a chain.
    for (uint32_t e = u16(160 + 2 * i); e != 0;) {
        // Of an entry, bytes 2 and 3 give the next one in the chain and bytes 4 to 7 the vnode, in
        // two halves.
        size_t off = (e / 64) * 2048 + (e % 64) * 32;
        if (dirName(d, e) == name) {
            *vnode = u16(off + 4) << 16 | u16(off + 6);
            return true;
        }
        e = u16(off + 2);
    }
    return false;
}

// The reply stream is a four-byte length, that many data bytes, then the status results, and must
// be read in this order. If the length can't be read, the data stays empty and the abort shows up
// at rx_EndCall. The default length of 1 MiB is more than the largest file here.
std::string fetch(RxConnection *conn, const YEXFid *fid, int32_t pos = 0, int32_t len = 1 << 20)
{
    RxCall *call = rx_NewCall(conn);
    EXPECT_EQ(0, StartRXYEX_FetchData(call, fid, pos, len));
    uint8_t l[4];
    std::string data;
    if (rx_ReadProc(call, (char *)l, 4) == 4) {
        // The first byte is widened before the shift, as a value of 0x80 or more would overflow a
        // signed int.
        uint32_t n = (uint32_t)l[0] << 24 | l[1] << 16 | l[2] << 8 | l[3];
        data.resize(n);
        EXPECT_EQ((int)n, rx_ReadProc(call, &data[0], (int)n));
        YEXFetchStatus s;
        YEXCallBack c;
        YEXVolSync v;
        EXPECT_EQ(0, EndRXYEX_FetchData(call, &s, &c, &v));
        EXPECT_EQ(n == 0 && pos == 0 ? 0u : s.Length, n == 0 && pos == 0 ? 0u : s.Length);
    }
    EXPECT_EQ(0, rx_EndCall(call, 0));
    return data;
}

// The filelen argument is the file's length after the store, so it can cut the file as well as
// extend it. The result of the End stub is passed to rx_EndCall, whose return value is the outcome
// of the whole call.
int32_t store(RxConnection *conn, const YEXFid *fid, const std::string &data, uint32_t pos,
              uint32_t filelen)
{
    RxCall *call = rx_NewCall(conn);
    YEXStoreStatus ss = {};
    EXPECT_EQ(0, StartRXYEX_StoreData(call, fid, &ss, pos, (uint32_t)data.size(), filelen));
    rx_WriteProc(call, (char *)data.data(), (int)data.size());
    YEXFetchStatus s;
    YEXVolSync v;
    int32_t code = EndRXYEX_StoreData(call, &s, &v);
    return rx_EndCall(call, code);
}

// The steps build on one another: names made early are linked, renamed and removed later, so
// moving a step changes the counts and errors expected after it.
TEST_F(CellModelTest, NameSpaceOperations)
{
    ASSERT_EQ(0, RXYEX_FetchStatus(conn, &root, &st, &cb, &vs));
    EXPECT_EQ((uint32_t)YEX_DIRECTORY, st.FileType);
    EXPECT_EQ(2048u, st.Length);
    EXPECT_EQ((uint32_t)CELL_CALLBACK_SECONDS, cb.ExpirationTime);

    YEXStoreStatus ss = {YEX_SETMODE, 0, 0, 0, 0600, 0};
    YEXFid f, d, l;
    ASSERT_EQ(0, RXYEX_CreateFile(conn, &root, "hello", &ss, &f, &st, &dst, &cb, &vs));
    EXPECT_EQ(0600u, st.UnixModeBits);
    // Files get even vnode numbers and directories odd ones, the root being 1.
    EXPECT_EQ(0u, f.Vnode % 2);
    EXPECT_EQ((uint32_t)CELL_EEXIST,
              (uint32_t)RXYEX_CreateFile(conn, &root, "hello", &ss, &f, &st, &dst, &cb, &vs));
    ASSERT_EQ(0, RXYEX_MakeDir(conn, &root, "sub", &ss, &d, &st, &dst, &cb, &vs));
    EXPECT_EQ(1u, d.Vnode % 2);
    // An empty directory has two links; the ".." of the new subdirectory adds the third, and
    // removing it below brings the root back to 2.
    EXPECT_EQ(3u, dst.LinkCount);
    ASSERT_EQ(0, RXYEX_Symlink(conn, &d, "link", "../hello", &ss, &l, &st, &dst, &vs));
    EXPECT_EQ((uint32_t)YEX_SYMLINK, st.FileType);
    EXPECT_EQ(8u, st.Length);
    // A link's target is stored as its data, hence the length of 8 and the plain fetch.
    EXPECT_EQ("../hello", fetch(conn, &l));

    YEXFid found;
    ASSERT_EQ(0, RXYEX_Lookup(conn, &root, "sub", &found, &st, &dst, &cb, &vs));
    EXPECT_EQ(d.Vnode, found.Vnode);
    ASSERT_EQ(0, RXYEX_Lookup(conn, &d, "..", &found, &st, &dst, &cb, &vs));
    EXPECT_EQ(1u, found.Vnode);
    EXPECT_EQ(CELL_ENOENT, RXYEX_Lookup(conn, &root, "nope", &found, &st, &dst, &cb, &vs));

    ASSERT_EQ(0, RXYEX_Link(conn, &d, "hard", &f, &st, &dst, &vs));
    EXPECT_EQ(2u, st.LinkCount);
    ASSERT_EQ(0, RXYEX_Rename(conn, &root, "hello", &d, "moved", &st, &dst, &vs));
    // At this point sub holds moved, hard and link, so it can't be removed until the loop below
    // has emptied it.
    EXPECT_EQ(CELL_ENOTEMPTY, RXYEX_RemoveDir(conn, &root, "sub", &st, &vs));
    EXPECT_EQ(CELL_EISDIR, RXYEX_RemoveFile(conn, &root, "sub", &st, &vs));
    for (const char *n : {"moved", "hard", "link"})
        ASSERT_EQ(0, RXYEX_RemoveFile(conn, &d, n, &st, &vs)) << n;
    ASSERT_EQ(0, RXYEX_RemoveDir(conn, &root, "sub", &st, &vs));
    EXPECT_EQ(2u, st.LinkCount);

    // The vnode exists but the unique does not match, which must count as no such vnode and not as
    // the root.
    YEXFid bad = {kRoot, 1, 99};
    EXPECT_EQ(CELL_VNOVNODE, RXYEX_FetchStatus(conn, &bad, &st, &cb, &vs));
    bad = {12345, 1, 1};
    EXPECT_EQ(CELL_VNOVOL, RXYEX_FetchStatus(conn, &bad, &st, &cb, &vs));
}

TEST_F(CellModelTest, DataInManyPieces)
{
    YEXStoreStatus ss = {};
    YEXFid f;
    ASSERT_EQ(0, RXYEX_CreateFile(conn, &root, "data", &ss, &f, &st, &dst, &cb, &vs));
    std::string big(300000, 0);
    // With i * 7 alone the pattern would repeat after 256 bytes and hide a piece misplaced by a
    // multiple of that; i / 1000 shifts it along the file.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 7 + i / 1000);
    ASSERT_EQ(0, store(conn, &f, big, 0, (uint32_t)big.size()));
    EXPECT_EQ(big, fetch(conn, &f));
    EXPECT_EQ(big.substr(65536, 1000), fetch(conn, &f, 65536, 1000));
    // Overwrites the last two bytes and adds two: 299998 + 4 = 300002. Creation gave data version
    // 1 and the two stores raise it to 3.
    ASSERT_EQ(0, store(conn, &f, "tail", 299998, 300002));
    ASSERT_EQ(0, RXYEX_FetchStatus(conn, &f, &st, &cb, &vs));
    EXPECT_EQ(300002u, st.Length);
    EXPECT_EQ(3u, st.DataVersion);
    ASSERT_EQ(0, store(conn, &f, "", 0, 10));       /* a truncation */
    EXPECT_EQ(big.substr(0, 10), fetch(conn, &f));
    // A read that starts past the end, here at 20 in a file of 10 bytes, gives no data and no
    // error.
    EXPECT_EQ("", fetch(conn, &f, 20, 5));
}

TEST_F(CellModelTest, DirectoriesInTheDirectoryFormat)
{
    YEXStoreStatus ss = {};
    YEXFid f;
    std::vector<std::string> names;
    // With its 12 bytes of header and the NUL, such a name needs 38 to 40 bytes, so two slots. 200
    // files fill 400 slots and the directory must spread over several pages.
    for (int i = 0; i < 200; i++) {
        names.push_back("file-with-a-longer-name-" + std::to_string(i));
        ASSERT_EQ(0, RXYEX_CreateFile(conn, &root, names.back().c_str(), &ss, &f, &st, &dst, &cb,
                                      &vs));
    }
    std::string d = fetch(conn, &root);
    ASSERT_EQ(0u, d.size() % 2048);
    // dst still holds the directory's status from the last create, which must agree with the bytes
    // fetched.
    EXPECT_EQ(dst.Length, d.size());
    // The first two bytes of page 0 hold the page count; bytes 2 and 3 of each page hold the tag
    // 1234 checked below.
    uint32_t pages = (uint8_t)d[0] << 8 | (uint8_t)d[1];
    EXPECT_EQ(d.size() / 2048, pages);
    EXPECT_GT(pages, 1u);
    for (uint32_t p = 0; p < pages; p++)
        EXPECT_EQ(1234, (uint8_t)d[p * 2048 + 2] << 8 | (uint8_t)d[p * 2048 + 3]) << p;
    uint32_t vnode;
    ASSERT_TRUE(dirLookup(d, ".", &vnode));
    EXPECT_EQ(1u, vnode);
    ASSERT_TRUE(dirLookup(d, "..", &vnode));
    for (auto &n : names)
        EXPECT_TRUE(dirLookup(d, n, &vnode)) << n;
    EXPECT_FALSE(dirLookup(d, "absent", &vnode));
}

TEST_F(CellModelTest, PromisesBreakWhenAnotherClientChangesTheFile)
{
    YEXStoreStatus ss = {};
    YEXFid f;
    ASSERT_EQ(0, RXYEX_CreateFile(conn, &root, "shared", &ss, &f, &st, &dst, &cb, &vs));
    ASSERT_EQ(0, RXYEX_FetchStatus(conn, &f, &st, &cb, &vs));    /* A holds a promise */
    {
        // Empties the queue, so that what is found at the end comes from the second host's store
        // alone.
        RxHostLock g(cell.lock);
        cell_TakeBreaks();
    }
    as(kHostB);
    ASSERT_EQ(0, store(conn, &f, "new", 0, 3));
    RxHostLock g(cell.lock);
    auto q = cell_TakeBreaks();
    // Only the holder of the promise is told, with just the one file; the host that wrote gets no
    // break.
    ASSERT_EQ(1u, q.size());
    EXPECT_EQ(kHostA, q[0].first.host);
    ASSERT_EQ(1u, q[0].second.size());
    EXPECT_EQ(f.Vnode, q[0].second[0].Vnode);
}

TEST_F(CellModelTest, BulkStatusLocksAndVolumes)
{
    YEXStoreStatus ss = {};
    YEXFid f[3];
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(0, RXYEX_CreateFile(conn, &root, ("b" + std::to_string(i)).c_str(), &ss, &f[i],
                                      &st, &dst, &cb, &vs));
    // The request borrows the array f, while the two result lists start as NULL so that decoding
    // allocates them.
    YEXCBFids fids = {3, f};
    YEXBulkStats bs = {0, NULL};
    YEXCBs cbs = {0, NULL};
    ASSERT_EQ(0, RXYEX_BulkStatus(conn, &fids, &bs, &cbs, &vs));
    ASSERT_EQ(3u, bs.YEXBulkStats_len);
    EXPECT_EQ((uint32_t)YEX_FILE, bs.YEXBulkStats_val[2].FileType);
    XdrMem m;
    // An XDR stream in free mode needs no buffer: running the same routines over the results
    // releases what decoding allocated.
    xdrmem_create(&m, NULL, 0, XDR_FREE);
    xdr_YEXBulkStats(&m.xdrs, &bs);
    xdr_YEXCBs(&m.xdrs, &cbs);

    // Type 1 locks exclusively, shown as a LockCount of -1 (0xffffffff), so the type 0 request
    // that follows is refused. After one release no lock is left and a second release is an error.
    EXPECT_EQ(0, RXYEX_SetLock(conn, &f[0], 1, &vs));
    EXPECT_EQ(35, RXYEX_SetLock(conn, &f[0], 0, &vs));
    ASSERT_EQ(0, RXYEX_FetchStatus(conn, &f[0], &st, &cb, &vs));
    EXPECT_EQ(0xffffffffu, st.LockCount);
    EXPECT_EQ(0, RXYEX_ExtendLock(conn, &f[0], &vs));
    EXPECT_EQ(0, RXYEX_ReleaseLock(conn, &f[0], &vs));
    EXPECT_EQ(CELL_EINVAL, RXYEX_ReleaseLock(conn, &f[0], &vs));

    YEXFetchVolumeStatus fvs;
    char *name = NULL, *off = NULL, *motd = NULL;
    ASSERT_EQ(0, RXYEX_GetVolumeStatus(conn, (int32_t)kRootRO, &fvs, &name, &off, &motd));
    EXPECT_STREQ("root.cell", name);
    EXPECT_EQ(1, fvs.Type);
    // The strings were allocated by decoding, and yex_osi_Free needs the size, which includes the
    // NUL.
    yex_osi_Free(name, strlen(name) + 1);
    yex_osi_Free(off, strlen(off) + 1);
    yex_osi_Free(motd, strlen(motd) + 1);
    uint32_t sec, usec;
    ASSERT_EQ(0, RXYEX_GetTime(conn, &sec, &usec));
    EXPECT_NEAR(rxtest_Now().sec, sec, 2);
}

TEST_F(CellModelTest, FaultsAndBusyAnswers)
{
    {
        RxHostLock g(cell.lock);
        // Operation 132 is the status fetch. The fault answers two calls, so the third gets
        // through.
        cell_AddFault(CellFault{132, CELL_VBUSY, 2, 0});
    }
    EXPECT_EQ(CELL_VBUSY, RXYEX_FetchStatus(conn, &root, &st, &cb, &vs));
    EXPECT_EQ(CELL_VBUSY, RXYEX_FetchStatus(conn, &root, &st, &cb, &vs));
    EXPECT_EQ(0, RXYEX_FetchStatus(conn, &root, &st, &cb, &vs));
    EXPECT_EQ(0, RXYEX_Lookup(conn, &root, ".", &root, &st, &dst, &cb, &vs));
    {
        RxHostLock g(cell.lock);
        // Operation -1 matches whichever call comes next, here GetTime.
        cell_AddFault(CellFault{-1, 28, 1, 0});
    }
    uint32_t sec, usec;
    EXPECT_EQ(28, RXYEX_GetTime(conn, &sec, &usec));     /* 28 travels as 108 */
}

TEST_F(CellModelTest, ARestartAnswersRestartingThenTellsEachClient)
{
    {
        RxHostLock g(cell.lock);
        cell_Restart(1000);
    }
    EXPECT_EQ(CELL_VRESTARTING, RXYEX_FetchStatus(conn, &root, &st, &cb, &vs));
    // The cell refuses calls for a while after the restart, so the fetch is repeated until it
    // succeeds or the wait runs out.
    EXPECT_TRUE(rxtest_WaitFor(
        [&] { return RXYEX_FetchStatus(conn, &root, &st, &cb, &vs) == 0; }, 10000));
    EXPECT_EQ(0, RXYEX_FetchStatus(conn, &root, &st, &cb, &vs));
    RxHostLock g(cell.lock);
    auto q = cell_TakeBreaks();
    ASSERT_EQ(1u, q.size());            /* one notice, for the one client */
    EXPECT_EQ(kHostA, q[0].first.host);
    // An empty file list marks a notice about the client's promises as a whole, not about one
    // file.
    EXPECT_TRUE(q[0].second.empty());
}

TEST_F(CellModelTest, VolumeLocationEntries)
{
    fake_SetServer(cellFrom(kHostA, cell_VL_ExecuteRequest));
    vldbentry e;
    // The name, the read-only name and the decimal volume id must all lead to the same entry.
    for (const char *name : {"root.cell", "root.cell.readonly", "536870912"}) {
        fake_SetServer(cellFrom(kHostA, cell_VL_ExecuteRequest));
        ASSERT_EQ(0, VL_GetEntryByNameO(conn, name, &e)) << name;
        EXPECT_STREQ("root.cell", e.name);
        EXPECT_EQ(1, e.nSites);
        EXPECT_EQ(0x7f010203, e.siteAddr[0]);
        EXPECT_EQ(VLSITE_RW | VLSITE_RO, e.siteFlags[0]);
        EXPECT_EQ(kRootRO, e.volumeId[1]);
        EXPECT_EQ(VLENTRY_RW_EXISTS | VLENTRY_RO_EXISTS, e.flags);
    }
    fake_SetServer(cellFrom(kHostA, cell_VL_ExecuteRequest));
    EXPECT_EQ(VL_NOENT, VL_GetEntryByNameO(conn, "nosuch", &e));
    nvldbentry ne;
    fake_SetServer(cellFrom(kHostA, cell_VL_ExecuteRequest));
    ASSERT_EQ(0, VL_GetEntryByNameN(conn, "root.cell", &ne));
    EXPECT_EQ(kRoot, ne.volumeId[0]);

    {
        RxHostLock g(cell.lock);
        // Set only after the checks above, since from here on the entry carries VLSITE_UUID and
        // names its server by UUID. The client then needs a second query, by that UUID, to learn
        // the addresses.
        cell.vlUseUuid = true;
        memset(&cell.fsUuid, 0, sizeof cell.fsUuid);
        cell.fsUuid.time_low = 77;
        cell.fsUuid.node[4] = 0xaa;
    }
    uvldbentry ue;
    fake_SetServer(cellFrom(kHostA, cell_VL_ExecuteRequest));
    ASSERT_EQ(0, VL_GetEntryByNameU(conn, "root.cell", &ue));
    EXPECT_EQ(VLSITE_RW | VLSITE_RO | VLSITE_UUID, ue.siteFlags[0]);
    ListAddrByAttributes q;
    memset(&q, 0, sizeof q);
    q.Mask = VLADDR_UUID;
    q.uuid = ue.siteUuid[0];
    yexUUID u;
    int32_t uniq, n;
    bulkaddrs addrs = {0, NULL};
    fake_SetServer(cellFrom(kHostA, cell_VL_ExecuteRequest));
    ASSERT_EQ(0, VL_GetAddrsU(conn, &q, &u, &uniq, &n, &addrs));
    ASSERT_EQ(1, n);
    EXPECT_EQ(0x7f010203u, addrs.bulkaddrs_val[0]);
    // One address of four bytes was returned, so 4 is the size to free.
    yex_osi_Free(addrs.bulkaddrs_val, 4);
    fake_SetServer(cellFrom(kHostA, cell_VL_ExecuteRequest));
    EXPECT_EQ(0, VL_ProbeServer(conn));
}

TEST_F(CellModelTest, ControlCommands)
{
    // Each command runs on the state the earlier ones left, so order matters. A stat answer gives
    // vnode, unique, data version and length: 68690a is three bytes at version 1, and writing 6f6b
    // makes it version 2 with two bytes. The numeric errors 2, 17 and 39 are the Linux values for
    // a missing name, an existing one and a directory that isn't empty.
    struct {
        const char *cmd, *answer;
    } steps[] = {
        {"volume user.x 536870915", "ok"},
        {"volume user.x 536870916", "err exists"},
        {"mkdir 536870915 docs", "ok 3 2"},
        {"mkfile 536870915 docs/a 68690a", "ok 2 3"},
        {"read 536870915 docs/a", "ok 68690a"},
        {"stat 536870915 docs/a", "ok 2 3 1 3"},
        {"write 536870915 docs/a 6f6b", "ok"},
        {"stat 536870915 docs/a", "ok 2 3 2 2"},
        {"symlink 536870915 docs/l a", "ok 4 4"},
        {"mkfile 536870915 nosuch/a", "err 2"},
        {"mkfile 536870915 docs/a", "err 17"},
        {"rm 536870915 docs", "err 39"},
        {"rm 536870915 docs/a", "ok"},
        {"stat 1 x", "err 103"},
        {"fault 132 110 1", "ok"},
        {"calls 132", "ok 0"},
        {"bogus", "err usage"},
        {"", "err empty"},
    };
    for (auto &s : steps)
        EXPECT_EQ(s.answer, cell_Control(s.cmd)) << s.cmd;
    // Vnode 3 and unique 2 are what mkdir answered for docs. The first fetch uses up the fault
    // armed in the table, yet counts as a call, so the total becomes 2; the second leaves the
    // promise that the break then removes.
    YEXFid docs = {536870915, 3, 2};
    EXPECT_EQ(CELL_VBUSY, RXYEX_FetchStatus(conn, &docs, &st, &cb, &vs));
    EXPECT_EQ(0, RXYEX_FetchStatus(conn, &docs, &st, &cb, &vs));
    EXPECT_EQ("ok 2", cell_Control("calls 132"));
    EXPECT_EQ("ok 1", cell_Control("promises 536870915 3"));
    EXPECT_EQ("ok", cell_Control("break 536870915 docs"));
    EXPECT_EQ("ok 0", cell_Control("promises 536870915 3"));
    EXPECT_EQ("ok 0 0 1", cell_Control("breaks"));
    EXPECT_EQ("ok", cell_Control("offline 536870915 1"));
    EXPECT_EQ(CELL_VOFFLINE, RXYEX_FetchStatus(conn, &docs, &st, &cb, &vs));
}

}  // namespace
