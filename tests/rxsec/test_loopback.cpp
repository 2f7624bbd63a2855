/* The stubs against the test cell over real UDP on loopback: every
 * file-server and VL operation the stubs call, data in many packets, the
 * ticket class at each level, the callback service answering the cell and a
 * test client, the statistics service reporting the calls just made. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <linux24/harness.h>

#include "fsint/vlint.h"
#include "fsint/yexcbint.h"
#include "fsint/yexint.h"
#include "rx/rx_kernel.h"
#include "rxkad/rx_null.h"
#include "rxkad/rxkad.h"
#include "tests/cell/cell.h"
#include "tests/cell/cell_rxkad.h"
#include "tests/cell/cell_client.h"
#include "tests/cell/cellproc.h"
#include "tests/rxsec/rxsec_client.h"
#include "tests/rx/rxtest_rx.h"
#include "tests/rxsec/rxsectest.h"
#include "yex/yex_uuid.h"

/* ---- the callback procedures of this client: they record what came ---- */

namespace {
// The callback procedures below and the tests that read their results share these three variables,
// so each access takes this lock. No test clears them, so the counts run from the start of the
// process.
std::mutex seenLock;
std::vector<YEXFid> broken;
int probes, inits;
}  // namespace

// Copies the fids one by one into broken under the lock, so a test can read them after the call's
// own argument array is gone. The YEXCBs argument is ignored.
int32_t SRXYEXCB_CallBack(RxCall *, YEXCBFids *fids, YEXCBs *)
{
    std::lock_guard<std::mutex> g(seenLock);
    for (uint32_t i = 0; i < fids->YEXCBFids_len; i++)
        broken.push_back(fids->YEXCBFids_val[i]);
    return 0;
}
int32_t SRXYEXCB_InitCallBackState(RxCall *)
{
    std::lock_guard<std::mutex> g(seenLock);
    inits++;
    return 0;
}
int32_t SRXYEXCB_Probe(RxCall *)
{
    std::lock_guard<std::mutex> g(seenLock);
    probes++;
    return 0;
}
int32_t SRXYEXCB_GetLock(RxCall *, int32_t index, YEXDBLock *lock)
{
    // Valid indexes run from 0 to 13. The callback service test asks for 13 and gets the name
    // "lock13", then asks for 14 and gets 1 back as the call's result.
    if (index < 0 || index > 13)
        return 1;
    snprintf(lock->name, sizeof lock->name, "lock%d", index);
    return 0;
}
int32_t SRXYEXCB_GetCE(RxCall *, int32_t index, YEXDBCacheEntry *ce)
{
    // Entry 0 is the one entry this cache pretends to hold. Index 1 returns 1 without touching
    // *ce.
    if (index > 0)
        return 1;
    ce->netFid = YEXFid{536870912, 1, 1};
    ce->Length = 2048;
    return 0;
}
int32_t SRXYEXCB_XStatsVersion(RxCall *, int32_t *v)
{
    *v = 2;
    return 0;
}
int32_t SRXYEXCB_GetXStats(RxCall *, int32_t, int32_t, int32_t *, int32_t *, YEXCB_CollData *)
{
    return 1;
}
int32_t SRXYEXCB_InitCallBackState2(RxCall *, interfaceAddr *)
{
    // Answers as though the operation were not implemented, unlike the newer form below, which is
    // counted.
    return RXSTUB_BAD_OPCODE;
}
// Hands out the global interface record that SetUp fills with this client's address and a fresh
// uuid, so a caller can compare the reply with yex_cb_interface directly.
int32_t SRXYEXCB_WhoAreYou(RxCall *, interfaceAddr *a)
{
    *a = yex_cb_interface;
    return 0;
}
int32_t SRXYEXCB_InitCallBackState3(RxCall *call, yexUUID *)
{
    // Both forms add to the same inits counter. The lock is taken inside the called procedure and
    // must not be taken here as well, because std::mutex is not recursive.
    return SRXYEXCB_InitCallBackState(call);
}
int32_t SRXYEXCB_ProbeUuid(RxCall *, yexUUID *u)
{
    // yex_uuid_equal gives nonzero for a match while the call result needs 0 for success, hence
    // the inversion. The nil uuid therefore yields 1.
    return yex_uuid_equal(u, &yex_cb_interface.uuid) ? 0 : 1;
}
int32_t SRXYEXCB_GetServerPrefs(RxCall *, int32_t, int32_t *, int32_t *)
{
    return 1;
}
int32_t SRXYEXCB_GetCellServDB(RxCall *, int32_t, char **, int32_t *)
{
    return 1;
}
// The buffer of 10 bytes holds the nine characters of "test.cell" and the terminator exactly; a
// longer name needs a larger allocation.
int32_t SRXYEXCB_GetLocalCell(RxCall *, char **name)
{
    *name = (char *)yex_osi_Alloc(10);
    strcpy(*name, "test.cell");
    return 0;
}
// Reports version 1 with a count of 0 and leaves the cacheConfig argument as it came.
int32_t SRXYEXCB_GetCacheConfig(RxCall *, uint32_t, uint32_t *sv, uint32_t *count, cacheConfig *)
{
    *sv = 1;
    *count = 0;
    return 0;
}

namespace {

// The same number as the first id in the --volume argument of SetUp, and 0x20000000 in hex, which
// the wire check for the opcode relies on.
const uint32_t kRoot = 536870912;
const uint8_t kServerKey[8] = {0x91, 0x13, 0x5e, 0x77, 0x20, 0xab, 0x4c, 0xf1};
// The session key placed in every ticket that rxkadConn makes. The client side gets its key
// separately, so a test can make the two disagree.
const uint8_t kSession[8] = {0x52, 0x61, 0x7e, 0x01, 0x9c, 0x33, 0xd4, 0x08};

// Gives each test its own client Rx instance, its own cell process and one unauthenticated
// connection each to the file server and the VL server. Files made by one test are therefore not
// seen by the next.
class LoopbackTest : public ::testing::Test {
  protected:
    // The order matters: the client must run before its host is asked for, the interface record is
    // complete before the cell can call back, and the cell's host and ports are read only after it
    // has started. A failed ASSERT here makes gtest skip the test body, though TearDown still
    // runs.
    void SetUp() override
    {
        ASSERT_EQ(0, rxsec_StartClient(2));
        yex_cb_interface.addr_in[0] = (int32_t)rxsec_ClientHost();
        yex_uuid_create(&yex_cb_interface.uuid);
        // Declares one volume by name and two ids. The VL test looks it up by the second id
        // written as text and must get "root.cell" back.
        ASSERT_TRUE(cell.start({"--volume", "root.cell:536870912:536870913"}));
        fs = rx_NewConnection(cell.host, cell.fsPort, RXYEX_SERVICE_ID,
                              rxnull_NewClientSecurityObject(), 0);
        vl = rx_NewConnection(cell.host, cell.vlPort, VL_SERVICE_ID,
                              rxnull_NewClientSecurityObject(), 0);
    }
    // The cell goes first, while this client's Rx is still running, and only then is Rx stopped.
    void TearDown() override
    {
        cell.stop();
        rxtest_StopRx();
    }
    // The ticket always carries kSession, whereas the security object gets the session argument.
    // Equal keys give a working connection; a different one gives the mismatch that
    // AWrongKeyOrAnOldTicketIsRefused needs.
    RxConnection *rxkadConn(int level, const uint8_t *session, uint32_t expires = 0)
    {
        char ticket[64];
        cell_MakeTicket(kServerKey, kSession, 1001, expires, 1, ticket, sizeof ticket);
        RxSecurityObject *obj = rxkad_NewClientSecurityObject(level, session, 1, sizeof ticket,
                                                             ticket);
        RxConnection *c = rx_NewConnection(cell.host, cell.fsPort, RXYEX_SERVICE_ID, obj,
                                           RXKAD_SECURITY_INDEX);
        // Gives up this function's own reference; the connection goes on using the object.
        rxs_Release(obj);
        return c;
    }
    // A failure is reported with EXPECT because gtest's ASSERT macros cannot be used in a function
    // that returns a value. The caller then goes on with whatever data arrived.
    std::string fetch(RxConnection *c, const YEXFid *fid)
    {
        std::string data;
        EXPECT_EQ(0, cell_FetchData(c, fid, &data));
        return data;
    }
    // Returns the code instead of checking it, since one test expects the store to fail with
    // RXKAD_E_STATE.
    int32_t store(RxConnection *c, const YEXFid *fid, const std::string &data)
    {
        return cell_StoreData(c, fid, data);
    }
    TestCell cell;
    RxConnection *fs, *vl;
    YEXFid root{kRoot, 1, 1};
    // Output records shared by the calls of a test. Each call may overwrite them, so a value must
    // be checked before the next call that takes the same record.
    YEXFetchStatus st, dst;
    YEXCallBack cb;
    YEXVolSync vs;
};

// The factor 131 is odd, so the first term repeats only every 256 bytes, and the second term
// shifts the sequence by one every 509 bytes. Byte 0 is 0 and byte 512 is 1, so blocks delivered
// in the wrong place do not compare equal.
std::string pattern(size_t n)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 131 + i / 509);
    return s;
}

// The steps build on each other: the file, directory, symlink and hard link made first are what
// the later status, rename and remove calls work on.
TEST_F(LoopbackTest, FileServerOperations)
{
    ASSERT_EQ(0, RXYEX_FetchStatus(fs, &root, &st, &cb, &vs));
    EXPECT_EQ((uint32_t)YEX_DIRECTORY, st.FileType);

    YEXStoreStatus ss = {YEX_SETMODE, 0, 0, 0, 0640, 0};
    YEXFid f, d, l, found;
    ASSERT_EQ(0, RXYEX_CreateFile(fs, &root, "data", &ss, &f, &st, &dst, &cb, &vs));
    ASSERT_EQ(0, RXYEX_MakeDir(fs, &root, "dir", &ss, &d, &st, &dst, &cb, &vs));
    ASSERT_EQ(0, RXYEX_Symlink(fs, &d, "link", "../data", &ss, &l, &st, &dst, &vs));
    ASSERT_EQ(0, RXYEX_Link(fs, &d, "hard", &f, &st, &dst, &vs));
    // The hard link must resolve to the vnode of the original file, and that file must now count
    // two names.
    ASSERT_EQ(0, RXYEX_Lookup(fs, &d, "hard", &found, &st, &dst, &cb, &vs));
    EXPECT_EQ(f.Vnode, found.Vnode);
    EXPECT_EQ(2u, st.LinkCount);

    std::string big = pattern(4 << 20);     /* some three thousand packets */
    ASSERT_EQ(0, store(fs, &f, big));
    EXPECT_EQ(big, fetch(fs, &f));
    // Fetching a symlink's data yields its target text.
    EXPECT_EQ("../data", fetch(fs, &l));
    std::string dir = fetch(fs, &root);
    EXPECT_EQ(2048u, dir.size());

    YEXFid fids[3] = {f, d, l};
    YEXCBFids bf = {3, fids};
    // A zero length with a NULL pointer leaves the allocation to the decoder, so the test owns
    // both arrays afterwards and frees them with their full size of three entries.
    YEXBulkStats bs = {0, NULL};
    YEXCBs bcb = {0, NULL};
    ASSERT_EQ(0, RXYEX_BulkStatus(fs, &bf, &bs, &bcb, &vs));
    ASSERT_EQ(3u, bs.YEXBulkStats_len);
    EXPECT_EQ(big.size(), bs.YEXBulkStats_val[0].Length);
    EXPECT_EQ((uint32_t)YEX_SYMLINK, bs.YEXBulkStats_val[2].FileType);
    yex_osi_Free(bs.YEXBulkStats_val, 3 * sizeof(YEXFetchStatus));
    yex_osi_Free(bcb.YEXCBs_val, 3 * sizeof(YEXCallBack));

    // Moves the second name out of the directory, so that "link" is the only entry left in it. The
    // ENOTEMPTY check and the removal that follows depend on that.
    ASSERT_EQ(0, RXYEX_Rename(fs, &d, "hard", &root, "again", &st, &dst, &vs));
    ASSERT_EQ(0, RXYEX_StoreStatus(fs, &f, &ss, &st, &vs));
    ASSERT_EQ(0, RXYEX_SetLock(fs, &f, 0, &vs));
    ASSERT_EQ(0, RXYEX_ReleaseLock(fs, &f, &vs));
    uint32_t sec, usec;
    ASSERT_EQ(0, RXYEX_GetTime(fs, &sec, &usec));
    // Client and cell read the clock at different moments, so a few seconds of difference are
    // allowed.
    EXPECT_NEAR(rxtest_Now().sec, sec, 5);
    YEXCBFids give = {1, &f};
    YEXCBs none = {0, NULL};
    EXPECT_EQ(0, RXYEX_GiveUpCallBacks(fs, &give, &none));
    // Refused while "link" is still inside; the same call succeeds two lines on, once that entry
    // is gone. The old fid must then answer CELL_VNOVNODE.
    EXPECT_EQ(CELL_ENOTEMPTY, RXYEX_RemoveDir(fs, &root, "dir", &st, &vs));
    EXPECT_EQ(0, RXYEX_RemoveFile(fs, &d, "link", &st, &vs));
    EXPECT_EQ(0, RXYEX_RemoveDir(fs, &root, "dir", &st, &vs));
    EXPECT_EQ(CELL_VNOVNODE, RXYEX_FetchStatus(fs, &d, &st, &cb, &vs));
    char *name = NULL;
    ASSERT_EQ(0, RXYEX_GetRootVolume(fs, &name));
    EXPECT_STREQ("root.cell", name);
    // The size passed to the free counts the terminator, which strlen leaves out.
    yex_osi_Free(name, strlen(name) + 1);
}

// Covers the calls that the main sequence leaves out, largely to show that arguments and results
// pass through the stubs intact.
TEST_F(LoopbackTest, TheOtherFileServerStubs)
{
    YEXStoreStatus ss = {};
    YEXFid f, l;
    ASSERT_EQ(0, RXYEX_CreateFile(fs, &root, "f", &ss, &f, &st, &dst, &cb, &vs));
    const char acltext[] = "system:anyuser rl";
    // The length leaves out the terminator, so 17 bytes are sent. The reply is compared by its own
    // length for the same reason.
    YEXOpaque acl = {sizeof acltext - 1, (char *)acltext};
    ASSERT_EQ(0, RXYEX_StoreACL(fs, &f, &acl, &st, &vs));
    // Here the caller supplies the buffer. It has room for the largest opaque, and got starts with
    // length 0 and is given its real length by the call.
    char aclbuf[YEXOPAQUEMAX + 1] = {};
    YEXOpaque got = {0, aclbuf};
    ASSERT_EQ(0, RXYEX_FetchACL(fs, &f, &got, &st, &vs));
    EXPECT_EQ(std::string(acltext), std::string(got.YEXOpaque_val, got.YEXOpaque_len));

    ASSERT_EQ(0, RXYEX_HVDSymlink(fs, &root, "l", "f", &ss, &l, &st, &dst, &cb, &vs));
    EXPECT_EQ((uint32_t)CELL_CALLBACK_SECONDS, cb.ExpirationTime);
    EXPECT_EQ(0, RXYEX_OldSetLock(fs, &f, 0, &vs));
    EXPECT_EQ(0, RXYEX_OldExtendLock(fs, &f, &vs));
    EXPECT_EQ(0, RXYEX_OldReleaseLock(fs, &f, &vs));
    EXPECT_EQ(0, RXYEX_SetLock(fs, &f, 1, &vs));
    EXPECT_EQ(0, RXYEX_ExtendLock(fs, &f, &vs));
    EXPECT_EQ(0, RXYEX_ReleaseLock(fs, &f, &vs));

    TarnStatistics *ts = new TarnStatistics();
    EXPECT_EQ(0, RXYEX_GetStatistics(fs, ts));
    delete ts;
    VolumeInfo vi;
    EXPECT_EQ(0, RXYEX_GetVolumeInfo(fs, "root.cell", &vi));
    EXPECT_EQ(kRoot, vi.Vid);
    YEXVolumeInfo yvi;
    EXPECT_EQ(CELL_VNOVOL, RXYEX_NGetVolumeInfo(fs, "nosuch", &yvi));
    YEXFetchVolumeStatus fvs;
    char name[YEXNAMEMAX + 1], off[YEXPATHMAX + 1], motd[YEXPATHMAX + 1];
    // The stub takes pointers to the string pointers. Since these already point at arrays, the
    // text lands in name, off and motd and there is nothing to free; each array has one byte more
    // than the longest string.
    char *np = name, *op = off, *mp = motd;
    ASSERT_EQ(0, RXYEX_GetVolumeStatus(fs, (int32_t)kRoot, &fvs, &np, &op, &mp));
    EXPECT_STREQ("root.cell", name);
    YEXStoreVolumeStatus svs = {0, 0, 0};
    EXPECT_EQ(0, RXYEX_SetVolumeStatus(fs, (int32_t)kRoot, &svs, "root.cell", "", ""));
    YEXOpaque token = {0, NULL};
    EXPECT_EQ(0, RXYEX_CheckToken(fs, 1, &token));
    int32_t version, sv, t, s2, s3;
    EXPECT_EQ(0, RXYEX_XStatsVersion(fs, &version));
    YEX_CollData cd = {0, NULL};
    EXPECT_EQ(0, RXYEX_GetXStats(fs, 1, 0, &sv, &t, &cd));
    EXPECT_EQ(1u, cd.YEX_CollData_len);
    // The count was just checked to be 1, so the array is a single word of four bytes.
    yex_osi_Free(cd.YEX_CollData_val, 4);
    TarnIds ids = {0, NULL};
    IPAddrs ips = {0, NULL};
    EXPECT_EQ(0, RXYEX_FlushCPS(fs, &ids, &ips, 0, &s2, &s3));
    ResidencyCmdInputs *rin = new ResidencyCmdInputs();
    ResidencyCmdOutputs *rout = new ResidencyCmdOutputs();
    // The cell returns the command number as the result code, which shows that the input record
    // arrived and the output record came back.
    rin->command = 7;
    EXPECT_EQ(0, RXYEX_ResidencyCmd(fs, &f, rin, rout));
    EXPECT_EQ(7, rout->code);
    delete rin;
    delete rout;

    // The first fid exists and vnode 200 does not. The inline call succeeds as a whole and puts
    // the error into the second entry, while the plain bulk call fails outright on the same list.
    YEXFid two[2] = {f, {kRoot, 200, 1}};
    YEXCBFids fids = {2, two};
    YEXFetchStatus stats[2];
    YEXCallBack cbs[2];
    // The value pointers are set to local arrays, so the results are written there; compare the
    // bulk call in FileServerOperations, which passes NULL.
    YEXBulkStats bs = {0, stats};
    YEXCBs bcb = {0, cbs};
    ASSERT_EQ(0, RXYEX_InlineBulkStatus(fs, &fids, &bs, &bcb, &vs));
    EXPECT_EQ(2u, bs.YEXBulkStats_len);
    EXPECT_EQ((uint32_t)CELL_VNOVNODE, stats[1].StatusVersion);   /* an error per entry */
    EXPECT_EQ(CELL_VNOVNODE, RXYEX_BulkStatus(fs, &fids, &bs, &bcb, &vs));
}

TEST_F(LoopbackTest, VolumeLocationLookups)
{
    EXPECT_EQ(0, VL_ProbeServer(vl));
    vldbentry e;
    ASSERT_EQ(0, VL_GetEntryByNameO(vl, "root.cell", &e));
    EXPECT_EQ(kRoot, e.volumeId[0]);
    // cell.host is in network byte order, while addresses decoded from the records are in host
    // order, hence the ntohl.
    EXPECT_EQ(ntohl(cell.host), (uint32_t)e.siteAddr[0]);
    nvldbentry ne;
    // The name field may carry a volume id as decimal text; this is the second id given to the
    // cell at its start.
    ASSERT_EQ(0, VL_GetEntryByNameN(vl, "536870913", &ne));
    EXPECT_STREQ("root.cell", ne.name);
    EXPECT_EQ(VL_NOENT, VL_GetEntryByNameN(vl, "nosuch", &ne));

    // From here the cell describes its file server by uuid. The entry's site then carries the
    // VLSITE_UUID flag, and its uuid is the key for the address query below.
    ASSERT_EQ("ok", cell.cmd("uuid 1"));
    uvldbentry *ue = new uvldbentry();
    ASSERT_EQ(0, VL_GetEntryByNameU(vl, "root.cell", ue));
    EXPECT_TRUE(ue->siteFlags[0] & VLSITE_UUID);
    ListAddrByAttributes q;
    memset(&q, 0, sizeof q);
    // Selects the uuid as the attribute to search by; the rest of the query stays zero.
    q.Mask = VLADDR_UUID;
    q.uuid = ue->siteUuid[0];
    yexUUID u;
    int32_t uniq, n;
    bulkaddrs addrs = {0, NULL};
    ASSERT_EQ(0, VL_GetAddrsU(vl, &q, &u, &uniq, &n, &addrs));
    ASSERT_EQ(1, n);
    EXPECT_EQ(ntohl(cell.host), addrs.bulkaddrs_val[0]);
    yex_osi_Free(addrs.bulkaddrs_val, 4);
    delete ue;
}

TEST_F(LoopbackTest, BusyAnswersDelaysAndRestart)
{
    // Makes the next two FetchStatus calls answer CELL_VBUSY; the third must succeed again, which
    // shows that the fault is used up.
    ASSERT_EQ("ok", cell.cmd("fault 132 110 2"));
    EXPECT_EQ(CELL_VBUSY, RXYEX_FetchStatus(fs, &root, &st, &cb, &vs));
    EXPECT_EQ(CELL_VBUSY, RXYEX_FetchStatus(fs, &root, &st, &cb, &vs));
    EXPECT_EQ(0, RXYEX_FetchStatus(fs, &root, &st, &cb, &vs));
    ASSERT_EQ("ok", cell.cmd("fault 153 0 1 300"));
    uint32_t sec, usec;
    EXPECT_EQ(0, RXYEX_GetTime(fs, &sec, &usec));
    /* the window is wide enough for the first call even on a loaded
     * machine; then the calls go on until it has passed */
    ASSERT_EQ("ok", cell.cmd("restart 1000"));
    EXPECT_EQ(CELL_VRESTARTING, RXYEX_FetchStatus(fs, &root, &st, &cb, &vs));
    EXPECT_TRUE(rxtest_WaitFor(
        [&] { return RXYEX_FetchStatus(fs, &root, &st, &cb, &vs) == 0; }, 10000));
    // Only the start of the reply is compared: find gives 0 when the text begins with "ok 1 0".
    // Waiting first lets the cell's callback arrive before inits is read.
    ASSERT_EQ(0u, cell.cmd("wait").find("ok 1 0"));
    std::lock_guard<std::mutex> g(seenLock);
    // The restart must have made the cell reset this client's callback state exactly once, however
    // many calls were tried meanwhile.
    EXPECT_EQ(1, inits);
}

TEST_F(LoopbackTest, TheCellBreaksPromisesThroughTheCallbackService)
{
    YEXStoreStatus ss = {};
    YEXFid f;
    ASSERT_EQ(0, RXYEX_CreateFile(fs, &root, "watched", &ss, &f, &st, &dst, &cb, &vs));
    // The fetch is what this client does as a reader of the file; the write that follows is made
    // by the cell itself, so the promise has to be broken by a callback.
    ASSERT_EQ(0, RXYEX_FetchStatus(fs, &f, &st, &cb, &vs));
    ASSERT_EQ("ok", cell.cmd("write 536870912 watched 6869"));
    ASSERT_EQ("ok 1 0", cell.cmd("wait"));
    // Taken only after the wait has returned. SRXYEXCB_CallBack needs the same lock, so holding it
    // during the wait would block the callback being waited for.
    std::lock_guard<std::mutex> g(seenLock);
    ASSERT_EQ(1u, broken.size());
    EXPECT_EQ(f.Vnode, broken[0].Vnode);
    EXPECT_EQ(f.Unique, broken[0].Unique);
}

TEST_F(LoopbackTest, TheCallbackServiceAnswersATestClient)
{
    // The connection leads back to this same process: the client calls its own callback service
    // over loopback, and the SRXYEXCB procedures above supply the answers.
    RxConnection *me = rx_NewConnection(rxsec_ClientHost(), rxsec_ClientPort(), RXYEXCB_SERVICE_ID,
                                        rxnull_NewClientSecurityObject(), 0);
    EXPECT_EQ(0, CELLCB_Probe(me));
    YEXDBLock lock;
    EXPECT_EQ(0, CELLCB_GetLock(me, 13, &lock));
    EXPECT_STREQ("lock13", lock.name);
    EXPECT_EQ(1, CELLCB_GetLock(me, 14, &lock));
    YEXDBCacheEntry ce;
    EXPECT_EQ(0, CELLCB_GetCE(me, 0, &ce));
    EXPECT_EQ(2048, ce.Length);
    EXPECT_EQ(1, CELLCB_GetCE(me, 1, &ce));
    YEXFid fid = {kRoot, 1, 1};
    YEXCBFids fids = {1, &fid};
    YEXCBs cbs = {0, NULL};
    EXPECT_EQ(0, CELLCB_CallBack(me, &fids, &cbs));
    interfaceAddr ia;
    EXPECT_EQ(0, CELLCB_WhoAreYou(me, &ia));
    EXPECT_EQ(1, yex_uuid_equal(&ia.uuid, &yex_cb_interface.uuid));
    EXPECT_EQ(0, CELLCB_ProbeUuid(me, &yex_cb_interface.uuid));
    EXPECT_EQ(1, CELLCB_ProbeUuid(me, &yex_uuid_g_nil_uuid));
    char *name = NULL;
    EXPECT_EQ(0, CELLCB_GetLocalCell(me, &name));
    EXPECT_STREQ("test.cell", name);
    yex_osi_Free(name, strlen(name) + 1);
    // Taken after the last call, because the probe and callback procedures lock it themselves
    // while serving this client.
    std::lock_guard<std::mutex> g(seenLock);
    EXPECT_EQ(1, probes);
    EXPECT_EQ(1u, broken.size());
    rx_DestroyConnection(me);
}

TEST_F(LoopbackTest, TheStatisticsServiceReportsTheCallsJustMade)
{
    // Both kinds of statistics are switched on before the counted calls, so that exactly five
    // FetchStatus calls and one GetTime are expected.
    rx_enableProcessRPCStats();
    rx_enablePeerRPCStats();
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(0, RXYEX_FetchStatus(fs, &root, &st, &cb, &vs));
    uint32_t sec, usec;
    ASSERT_EQ(0, RXYEX_GetTime(fs, &sec, &usec));

    RxConnection *me = rx_NewConnection(rxsec_ClientHost(), rxsec_ClientPort(), RXSTATS_SERVICE_ID,
                                        rxnull_NewClientSecurityObject(), 0);
    uint32_t version, count;
    rpcStats stats = {0, NULL};
    ASSERT_EQ(0, RXSTATS_RetrieveProcessRPCStats(me, 1, &version, &sec, &usec, &count, &stats));
    EXPECT_EQ(1u, version);
    bool found = false;
    // The reply is one flat array of words, 28 to a record, so record e starts at word e * 28.
    for (uint32_t e = 0; e < count; e++) {
        const uint32_t *w = stats.rpcStats_val + e * 28;
        if (w[3] != RX_STATS_IF_FILESERVER || w[2] != 1)
            continue;
        if (w[5] == 2) {
            found = true;
            EXPECT_EQ(5u, w[7]);                /* invocations */
            // A fid is three words, so one request is 4 + 12 = 16 bytes and five make 80.
            EXPECT_EQ(5u * (4 + 12), w[9]);     /* bytes sent: opcode and fid */
            // The status is 21 words, the callback 3 and the volsync 6. That makes 30 words or 120
            // bytes a reply, and 600 for the five.
            EXPECT_EQ(5u * 30 * 4, w[11]);      /* bytes received: status, callback, volsync */
            EXPECT_LE(w[24], w[26]);            /* minimum <= maximum seconds */
        }
        if (w[5] == 23) {
            EXPECT_EQ(1u, w[7]);
        }
    }
    EXPECT_TRUE(found);
    // rpcStats_len counts words and not records, hence the factor 4.
    yex_osi_Free(stats.rpcStats_val, stats.rpcStats_len * 4);

    // The freed pointer must be cleared before the record is used for a second reply.
    stats = {0, NULL};
    ASSERT_EQ(0, RXSTATS_RetrievePeerRPCStats(me, 1, &version, &sec, &usec, &count, &stats));
    found = false;
    for (uint32_t e = 0; e < count; e++) {
        const uint32_t *w = stats.rpcStats_val + e * 28;
        if (w[3] == RX_STATS_IF_FILESERVER && w[5] == 2) {
            found = true;
            // The peer's address and port are kept in network byte order, just as the cell
            // structure holds them, so no conversion is needed.
            EXPECT_EQ(cell.host, w[0]);
            EXPECT_EQ((uint32_t)cell.fsPort, w[1]);
            EXPECT_EQ(5u, w[7]);
        }
    }
    EXPECT_TRUE(found);
    yex_osi_Free(stats.rpcStats_val, stats.rpcStats_len * 4);
    /* a remote request to change them is refused */
    EXPECT_EQ(1, RXSTATS_EnableProcessRPCStats(me));
    rx_DestroyConnection(me);
}

/* what this instance sends, as the wire carries it */
std::mutex wireLock;
// Packets are appended one after another, headers included, so a search covers everything sent
// since the last clear.
std::string wire;

// Installed as the network filter. Returning 0 lets the packet go on, so the store under
// observation still completes.
int capture(const void *data, int len, const struct sockaddr_in *, void *)
{
    std::lock_guard<std::mutex> g(wireLock);
    wire.append((const char *)data, (size_t)len);
    return 0;
}

TEST_F(LoopbackTest, TheTicketClassAtEachLevel)
{
    const std::string secret = "a secret the wire must not show, twice over: " +
                               std::string(200, 'S');
    for (int level : {rxkad_clear, rxkad_auth, rxkad_crypt}) {
        SCOPED_TRACE(level);
        RxConnection *c = rxkadConn(level, kSession);
        YEXStoreStatus ss = {};
        YEXFid f;
        // The three rounds run against one cell, so each needs a file name of its own.
        std::string name = "file" + std::to_string(level);
        ASSERT_EQ(0, RXYEX_CreateFile(c, &root, name.c_str(), &ss, &f, &st, &dst, &cb, &vs));
        {
            // The block ends the lock before the store begins: capture takes wireLock for each
            // packet, and holding it here would stall the sending.
            std::lock_guard<std::mutex> g(wireLock);
            wire.clear();
        }
        struct lx_net_faults faults = {};
        faults.filter = capture;
        lx_net_set_faults(&faults);
        ASSERT_EQ(0, store(c, &f, secret));
        // The filter is removed before the fetch, so wire holds what was sent during the store
        // alone.
        lx_net_set_faults(NULL);
        EXPECT_EQ(secret, fetch(c, &f));
        std::lock_guard<std::mutex> g(wireLock);
        bool visible = wire.find(secret.substr(0, 40)) != std::string::npos;
        // Clear and authenticated levels leave the data readable; only encryption hides it.
        // Testing both directions also proves that the capture works, since an empty capture would
        // fail at the first two levels.
        EXPECT_EQ(level != rxkad_crypt, visible);
        if (level == rxkad_auth) {
            /* the sealed first block: the opcode does not travel in clear */
            std::string op = {0, 0, 0, (char)RXYEX_STOREDATA};
            // The first byte of the volume id 0x20000000, followed by its zeros. The opcode word
            // and this word would stand side by side at the start of an unsealed request.
            std::string fidWords = {0x20, 0, 0, 0};
            EXPECT_EQ(std::string::npos, wire.find(op + fidWords));
        }
        rx_DestroyConnection(c);
    }
}

/* the ticket class's new-connection operation with no memory for its data */
int newConnectionWithoutMemory(RxSecurityObject *obj, RxConnection *conn)
{
    rxtest_FailAllocs(1);
    int code = rxkad_NewConnection(obj, conn);
    rxtest_FailAllocs(0);
    return code;
}

TEST_F(LoopbackTest, AnEncryptedConnectionWithoutItsDataSendsNothingInTheClear)
{
    const std::string secret = "what must only travel encrypted " + std::string(100, 'E');
    YEXStoreStatus ss = {};
    YEXFid f;
    // Made over the unauthenticated connection, because the connection under test is not able to
    // complete a call.
    ASSERT_EQ(0, RXYEX_CreateFile(fs, &root, "sealed", &ss, &f, &st, &dst, &cb, &vs));

    char ticket[64];
    cell_MakeTicket(kServerKey, kSession, 1001, 0, 1, ticket, sizeof ticket);
    RxSecurityObject *obj =
        rxkad_NewClientSecurityObject(rxkad_crypt, kSession, 1, sizeof ticket, ticket);
    // A copy of the operation table is changed and given to this one object, so other rxkad
    // objects keep the real operation.
    RxSecurityOps ops = *obj->ops;
    ops.op_NewConnection = newConnectionWithoutMemory;
    obj->ops = &ops;
    RxConnection *c = rx_NewConnection(cell.host, cell.fsPort, RXYEX_SERVICE_ID, obj,
                                       RXKAD_SECURITY_INDEX);
    rxs_Release(obj);
    // Confirms that the allocation really failed; without this the checks below would not test the
    // intended state.
    ASSERT_EQ(nullptr, c->securityData);
    {
        std::lock_guard<std::mutex> g(wireLock);
        wire.clear();
    }
    struct lx_net_faults faults = {};
    faults.filter = capture;
    lx_net_set_faults(&faults);
    // Both a call that sends bulk data and a plain one must fail with the state error, since there
    // is no key data to encrypt with.
    EXPECT_EQ(RXKAD_E_STATE, store(c, &f, secret));
    EXPECT_EQ(RXKAD_E_STATE, RXYEX_FetchStatus(c, &root, &st, &cb, &vs));
    lx_net_set_faults(NULL);
    {
        std::lock_guard<std::mutex> g(wireLock);
        EXPECT_EQ(std::string::npos, wire.find(secret.substr(0, 20)));
    }
    /* and nothing reached the file */
    EXPECT_EQ("", fetch(fs, &f));
    rx_DestroyConnection(c);
}

TEST_F(LoopbackTest, AWrongKeyOrAnOldTicketIsRefused)
{
    uint8_t wrong[8];
    memcpy(wrong, kSession, 8);
    // Changes one bit, turning 0x01 into 0x41. The ticket still holds the unchanged key, so the
    // cell cannot open what the client sealed, at any of the three levels.
    wrong[3] ^= 0x40;
    for (int level : {rxkad_clear, rxkad_auth, rxkad_crypt}) {
        RxConnection *c = rxkadConn(level, wrong);
        EXPECT_EQ(RXKAD_E_SEALED, RXYEX_FetchStatus(c, &root, &st, &cb, &vs)) << level;
        rx_DestroyConnection(c);
    }
    // The session key is the right one here and only the ticket's end time, given in seconds and
    // long past, is bad. That separates the expiry error from the sealing error.
    RxConnection *old = rxkadConn(rxkad_crypt, kSession, 1000000000);
    EXPECT_EQ(RXKAD_E_EXPIRED, RXYEX_FetchStatus(old, &root, &st, &cb, &vs));
    rx_DestroyConnection(old);
}

}  // namespace
