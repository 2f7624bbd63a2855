/* The client stubs of the file-server and volume-location interfaces, each
 * decoding a server's reply taken from the input (over the memory call layer
 * of the stub tests): the first byte picks the stub, the rest is the reply.
 * Whatever the reply, a stub gives the caller only what it asked for, and
 * the caller's free passes give back everything the decode allocated. */
#include <stdint.h>
#include <string.h>

#include <functional>

#include "fsint/vlint.h"
#include "fsint/yexint.h"
#include "tests/fuzz/fuzz.h"
#include "tests/rx/rxtest.h"
#include "tests/rxsec/fakecall.h"
#include "yex/yex_uuid.h"

namespace {

// Runs one client stub per input against a fake connection whose server answers every request with
// the input's remaining bytes. The entry point picks a lambda from a table; the lambda calls its
// stub with the fixed arguments below and lets it decode into a shared, zeroed Outs. Where a
// successful decode can leave allocated memory in an output, the lambda hands that output to
// freeRec. The allocation count must then be back where it stood before the stub ran.
YEXFid fid1 = {0x20000001, 1, 1};
YEXFid two[2] = {{1, 2, 3}, {4, 5, 6}};
YEXCBFids fids = {2, two};

// Runs the type's own XDR routine in free mode, so it walks the record and releases what decoding
// allocated. The stream has no buffer because freeing neither reads nor writes encoded bytes.
template <typename T> void freeRec(int (*fn)(XdrStream *, T *), T *rec)
{
    XdrMem m;
    xdrmem_create(&m, NULL, 0, XDR_FREE);
    FUZZ_CHECK(fn(&m.xdrs, rec));
}

// Output space for whichever stub runs. Members are shared between lambdas, which works because
// one stub runs per input and the whole struct is zeroed first.
struct Outs {
    YEXFetchStatus st, st2;
    YEXCallBack cb;
    YEXVolSync vs;
    YEXFid nf;
    YEXStoreStatus ss;
    YEXOpaque acl;
    YEXCBs cbs;
    YEXBulkStats bs;
    TarnStatistics ts;
    VolumeInfo vi;
    YEXVolumeInfo yvi;
    YEXFetchVolumeStatus fvs;
    YEXStoreVolumeStatus svs;
    YEX_CollData cd;
    ResidencyCmdInputs rin;
    ResidencyCmdOutputs rout;
    vldbentry ve;
    nvldbentry nve;
    uvldbentry uve;
    ListAddrByAttributes q;
    bulkaddrs addrs;
    yexUUID uuid;
    // Each has one byte more than a round size, for the NUL: namebuf holds a name of up to 256
    // characters.
    char namebuf[257], motd[1025], off[1025];
    uint32_t u1, u2;
    int32_t i1, i2;
};

/* a stub called as the cache manager calls it, then its outputs freed */
typedef std::function<void(RxConnection *, Outs &)> Stub;

// The position in this table is what an input's first byte selects, so inserting or reordering
// entries changes which stub a stored input reaches. Outputs are freed only when the stub returns
// 0; a stub that fails must have released its partial decode itself, or the allocation check
// trips.
const Stub stubs[] = {
    [](RxConnection *c, Outs &o) {
        if (RXYEX_FetchACL(c, &fid1, &o.acl, &o.st, &o.vs) == 0)
            freeRec(xdr_YEXOpaque, &o.acl);
    },
    [](RxConnection *c, Outs &o) { RXYEX_FetchStatus(c, &fid1, &o.st, &o.cb, &o.vs); },
    [](RxConnection *c, Outs &o) { RXYEX_StoreACL(c, &fid1, &o.acl, &o.st, &o.vs); },
    [](RxConnection *c, Outs &o) { RXYEX_StoreStatus(c, &fid1, &o.ss, &o.st, &o.vs); },
    [](RxConnection *c, Outs &o) { RXYEX_RemoveFile(c, &fid1, "f", &o.st, &o.vs); },
    [](RxConnection *c, Outs &o) { RXYEX_CreateFile(c, &fid1, "f", &o.ss, &o.nf, &o.st, &o.st2, &o.cb, &o.vs); },
    [](RxConnection *c, Outs &o) { RXYEX_Rename(c, &fid1, "a", &fid1, "b", &o.st, &o.st2, &o.vs); },
    [](RxConnection *c, Outs &o) { RXYEX_Symlink(c, &fid1, "l", "t", &o.ss, &o.nf, &o.st, &o.st2, &o.vs); },
    [](RxConnection *c, Outs &o) { RXYEX_Link(c, &fid1, "h", &fid1, &o.st, &o.st2, &o.vs); },
    [](RxConnection *c, Outs &o) { RXYEX_MakeDir(c, &fid1, "d", &o.ss, &o.nf, &o.st, &o.st2, &o.cb, &o.vs); },
    [](RxConnection *c, Outs &o) { RXYEX_RemoveDir(c, &fid1, "d", &o.st, &o.vs); },
    [](RxConnection *c, Outs &o) { RXYEX_OldSetLock(c, &fid1, 1, &o.vs); },
    [](RxConnection *c, Outs &o) { RXYEX_GetStatistics(c, &o.ts); },
    [](RxConnection *c, Outs &o) { RXYEX_GiveUpCallBacks(c, &fids, &o.cbs); },
    [](RxConnection *c, Outs &o) { RXYEX_GetVolumeInfo(c, "v", &o.vi); },
    [](RxConnection *c, Outs &o) {
        /* into the caller's buffers */
        char *n = o.namebuf, *off = o.off, *m = o.motd;
        RXYEX_GetVolumeStatus(c, 5, &o.fvs, &n, &off, &m);
        // The stub gets the addresses of these pointers, so it could replace them; they must still
        // point at the caller's buffers, whether or not the call succeeded.
        FUZZ_CHECK(n == o.namebuf && off == o.off && m == o.motd);
    },
    [](RxConnection *c, Outs &o) {
        /* texts the decode allocates */
        char *n = NULL, *off = NULL, *m = NULL;
        // Same stub as above, but null pointers make the decode allocate each text, which the
        // caller then owns.
        if (RXYEX_GetVolumeStatus(c, 5, &o.fvs, &n, &off, &m) == 0) {
            freeRec(xdr_rxstub_name, &n);
            freeRec(xdr_rxstub_text, &off);
            freeRec(xdr_rxstub_text, &m);
        }
    },
    [](RxConnection *c, Outs &o) {
        char *n = o.namebuf;
        RXYEX_GetRootVolume(c, &n);
        // Holds after a failed call too, since the zeroed buffer reads as an empty string.
        FUZZ_CHECK(n == o.namebuf && strlen(o.namebuf) <= 256);
    },
    [](RxConnection *c, Outs &o) { RXYEX_GetTime(c, &o.u1, &o.u2); },
    [](RxConnection *c, Outs &o) { RXYEX_NGetVolumeInfo(c, "v", &o.yvi); },
    [](RxConnection *c, Outs &o) {
        // Both value pointers are null from the zeroing, so here the arrays are allocated by the
        // decode and need freeing.
        if (RXYEX_BulkStatus(c, &fids, &o.bs, &o.cbs, &o.vs) == 0) {
            freeRec(xdr_YEXBulkStats, &o.bs);
            freeRec(xdr_YEXCBs, &o.cbs);
        }
    },
    [](RxConnection *c, Outs &o) {
        /* into the caller's arrays, sized for the two fids asked */
        YEXFetchStatus stats[2];
        YEXCallBack cbs[2];
        // A value pointer that is already set makes the decode fill that array. These are stack
        // arrays, so they must not go to freeRec.
        o.bs = {0, stats};
        o.cbs = {0, cbs};
        if (RXYEX_InlineBulkStatus(c, &fids, &o.bs, &o.cbs, &o.vs) == 0) {
            FUZZ_CHECK(o.bs.YEXBulkStats_val == stats && o.bs.YEXBulkStats_len <= 2);
            FUZZ_CHECK(o.cbs.YEXCBs_val == cbs && o.cbs.YEXCBs_len <= 2);
        }
    },
    [](RxConnection *c, Outs &o) { RXYEX_SetLock(c, &fid1, 0, &o.vs); },
    [](RxConnection *c, Outs &o) { RXYEX_XStatsVersion(c, &o.i1); },
    [](RxConnection *c, Outs &o) {
        if (RXYEX_GetXStats(c, 1, 2, &o.i1, &o.i2, &o.cd) == 0)
            freeRec(xdr_YEX_CollData, &o.cd);
    },
    [](RxConnection *c, Outs &o) { RXYEX_Lookup(c, &fid1, "x", &o.nf, &o.st, &o.st2, &o.cb, &o.vs); },
    [](RxConnection *c, Outs &o) {
        TarnIds ids = {0, NULL};
        IPAddrs ips = {0, NULL};
        RXYEX_FlushCPS(c, &ids, &ips, 0, &o.i1, &o.i2);
    },
    [](RxConnection *c, Outs &o) { RXYEX_HVDSymlink(c, &fid1, "l", "t", &o.ss, &o.nf, &o.st, &o.st2, &o.cb, &o.vs); },
    [](RxConnection *c, Outs &o) { RXYEX_ResidencyCmd(c, &fid1, &o.rin, &o.rout); },
    [](RxConnection *c, Outs &o) {
        /* the split fetch as the chunk fetch makes it: the length, at most
         * that many bytes, then the results */
        RxCall *call = rx_NewCall(c);
        int32_t code = StartRXYEX_FetchData(call, &fid1, 0, 100);
        uint8_t lenb[4];
        if (code == 0 && rx_Read(call, (char *)lenb, 4) == 4) {
            // The length is big-endian: bytes 0, 0, 1, 44 give 300, which the loop reads as 256
            // and then 44.
            uint32_t len = ((uint32_t)lenb[0] << 24) | ((uint32_t)lenb[1] << 16) | ((uint32_t)lenb[2] << 8) | lenb[3];
            char buf[256];
            while (len > 0) {
                // len comes from the reply and may exceed what an int holds, so it is compared
                // unsigned and cast only when below the buffer size.
                int n = rx_Read(call, buf, len < sizeof buf ? (int)len : (int)sizeof buf);
                // Ends the loop when the reply is shorter than its stated length.
                if (n <= 0)
                    break;
                len -= (uint32_t)n;
            }
            // The results follow the file data in the stream, so they can be decoded only after
            // the loop.
            code = EndRXYEX_FetchData(call, &o.st, &o.cb, &o.vs);
        }
        // Reached on every path, including a failed start or a short length, so the call opened
        // above is always ended.
        rx_EndCall(call, code);
    },
    [](RxConnection *c, Outs &o) { VL_GetEntryByNameO(c, "root.cell", &o.ve); },
    [](RxConnection *c, Outs &o) { VL_GetEntryByNameN(c, "root.cell", &o.nve); },
    [](RxConnection *c, Outs &o) { VL_GetEntryByNameU(c, "root.cell", &o.uve); },
    [](RxConnection *c, Outs &o) {
        o.q.Mask = VLADDR_UUID;
        if (VL_GetAddrsU(c, &o.q, &o.uuid, &o.i1, &o.i2, &o.addrs) == 0)
            freeRec(xdr_bulkaddrs, &o.addrs);
    },
    [](RxConnection *c, Outs &) { VL_ProbeServer(c); },
};
const size_t nstubs = sizeof stubs / sizeof stubs[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool entered = (rxtest_Enter(), true);
    (void)entered;
    if (size < 1)
        return 0;
    Bytes reply(data + 1, data + size);
    fake_Reset();
    RxConnection *conn = fake_Connection();
    // The request is ignored. reply is captured by reference, so it must outlive the stub's call.
    fake_SetServer([&reply](const Bytes &, Bytes &out) {
        out = reply;
        return 0;
    });
    // Taken after the fake connection is set up and compared before the final reset, so the
    // connection's own allocations don't count as a difference.
    int64_t base = rxtest_AllocCount();
    static Outs outs;
    // The struct is static and keeps the last input's values, among them pointers to freed memory
    // or to a finished lambda's stack arrays. Without the clearing a decode could write through
    // them.
    memset(&outs, 0, sizeof outs);
    // The modulo keeps any byte in range: with 35 stubs, 37 picks index 2, the StoreACL call.
    stubs[data[0] % nstubs](conn, outs);
    FUZZ_CHECK(rxtest_AllocCount() == base);
    fake_Reset();
    return 0;
}
