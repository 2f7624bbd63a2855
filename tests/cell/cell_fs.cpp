/* The test cell's file server: the server side of every file-server
 * operation over the in-memory volumes. */
#include <string.h>

#include <string>

#include "rx/rx_kernel.h"
#include "rxstat/rx_rpcstats.h"
#include "tests/cell/cell.h"
#include "tests/cell/cell_rx.h"
#include "tests/cell/cell_rxkad.h"
#include "tests/rx/rxtest.h"
#include "yex/yex_uuid.h"

namespace {

// The index each procedure hands to FS_SERVE counts within this interface. It equals the
// procedure's place in cell_fs_procs for 0 to 33, and the two procedures picked outside that table
// use 34 and 35.
const rxstub_iface fs_iface = {RX_STATS_IF_FILESERVER, RXYEX_NFUNCS};
const uint32_t kAnonymous = 32766;

/* The procedure runs under the cell's lock; decoding and encoding happen
 * outside it, since they may wait for the network. */
#define FS_SERVE(index, in, nin, out, nout, body)                                        \
    rxstub_Serve(call, z, in, nin, out, nout, &fs_iface, index, [&]() -> int32_t {      \
        RxHostLock g(cell.lock);                                         \
        return body;                                                                      \
    })

// The user the connection is authenticated as. A negative answer from cell_rxkad_ConnUser means
// there is none, and kAnonymous stands in. cell_Admit records it as the caller and cell_CreateOp
// makes it the owner of new files.
uint32_t owner(RxCall *call)
{
    int32_t u = cell_rxkad_ConnUser(call->conn);
    return u >= 0 ? (uint32_t)u : kAnonymous;
}

// Looks up a fid that has to be a directory. *dir is also set when the answer is CELL_ENOTDIR, so
// callers must go by the code and not by the pointer. On success the code is the one cell_File
// left, which has to be 0.
int32_t dirOf(const YEXFid *fid, CellFile **dir)
{
    int32_t code;
    *dir = cell_File(fid, &code);
    if (*dir != nullptr && (*dir)->type != YEX_DIRECTORY)
        return CELL_ENOTDIR;
    return code;
}

/* after a change by client c: the others' promises go */
void changed(const YEXFid *fid, const CellClient &c)
{
    cell_Break(fid, &c);
}

// The volume id comes from the fid the client sent and only the vnode and uniquifier from f, so
// the answer names the volume by the same id the client used.
YEXFid fidOf(const YEXFid *dir, const CellFile *f)
{
    return YEXFid{dir->Volume, f->vnode, f->unique};
}

}  // namespace

// A client is known by its peer's host and port alone, so several connections from one address and
// port share their promises and count as one client.
CellClient cell_CallClient(RxCall *call)
{
    RxPeer *p = call->conn->peer;
    return CellClient{p->host, p->port};
}

// Runs for each call with a known opcode, before its arguments are decoded: it counts the call,
// applies the fault and the breaks a test has set for this opcode, and notes new clients. A
// nonzero result ends the call without running its procedure. The cell's lock is held for the
// bookkeeping only, not for the waits at the end.
int32_t cell_Admit(RxCall *call, int32_t op)
{
    int32_t code, delay;
    bool waitBreaks = false;
    {
        RxHostLock g(cell.lock);
        // Counted before the fault check, so a call that a fault refuses is counted too.
        cell.calls[op]++;
        cell_caller = owner(call);
        int32_t level = cell_rxkad_ConnLevel(call->conn);
        // Slot 0 takes every level outside 0 to 2; levels 0, 1 and 2 go to slots 1, 2 and 3.
        cell.bySecurity[level >= 0 && level <= 2 ? level + 1 : 0]++;
        code = cell_CheckFault(op, &delay);
        // An entry serves a single call: the first one for this opcode is used and erased, and a
        // second one for the same opcode waits for the next call. The loop has to stop after the
        // erase, since the iterator is no longer valid.
        for (auto it = cell.breakOn.begin(); it != cell.breakOn.end(); ++it) {
            if (it->first == op) {
                cell_Break(&it->second, nullptr);
                cell.breakOn.erase(it);
                waitBreaks = true;
                break;
            }
        }
        // The client is entered as known at its first call, so the restart notice is queued once
        // for it and not again with each later call.
        CellClient c = cell_CallClient(call);
        if (!cell.known.count(c)) {
            cell.known.insert(c);
            if (cell.restarted)
                cell.breakQueue.push_back({c, {}});     /* an empty list: the restart notice */
        }
    }
    // The wait comes after the block above has let go of the cell's lock and before the procedure
    // runs, so this call's own answer is made only after the wait for the breaks is over.
    if (waitBreaks) {
        RxOutside out;
        cell_WaitBreaks();
    }
    if (delay > 0)
        rxtest_Sleep(delay);        /* host time, outside the kernel */
    // The fault's code is returned after the delay, so a fault with both makes the client wait and
    // then fail.
    return code;
}

/* ---- data ---- */

static int32_t SFS_FetchData(RxCall *call, XdrStream *z)
{
    // The procedure body fills bytes, n, st and cb under the lock; the encoders in out then send
    // them after the lock is released. The data encoder stands first in out because the bytes
    // precede the status on the wire.
    YEXFid fid = {};
    int32_t pos = 0, len = 0, n = 0;
    YEXFetchStatus st = {};
    YEXCallBack cb = {};
    YEXVolSync vs = {};
    std::string bytes;
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, &fid), RXSTUB_ARG(xdr_int, &pos),
                             RXSTUB_ARG(xdr_int, &len)};
    // Set by the body and read later by the data encoder. A cut of -1 means the data is not cut
    // short, since 0 is a real cut that sends no bytes at all.
    bool lie = false, blocks = false;   /* the faults this call answers with */
    int32_t announced = 0, cut = -1;
    /* the data goes first: its length, then the bytes (in two blocks, the
     * first length word with its top bit set, as for a foreign file) */
    auto data = [&](XdrStream *x) -> int {
        if (blocks) {
            // With n = 5 this sends the word 0x80000002, two bytes, the word 3 and three bytes.
            // With n = 1 the first block is empty, and the test on half skips its write. This
            // branch returns before the lie and cut faults are looked at, so it wins over both.
            int32_t half = n / 2, rest = n - n / 2;
            uint32_t w1 = 0x80000000u | (uint32_t)half;
            if (!xdr_u_int(x, &w1) || (half && rx_WriteProc(call, &bytes[0], half) != half) || !xdr_int(x, &rest))
                return 0;
            return rest == 0 || rx_WriteProc(call, &bytes[(size_t)half], rest) == rest;
        }
        // Only the announced length is false; the number of bytes sent still follows n and cut.
        int32_t word = lie ? announced : n;
        if (!xdr_int(x, &word))
            return 0;
        // The length word has already promised n bytes. With n = 100 and cut = 40 the client is
        // told 100 and gets 40. A cut of n or more changes nothing.
        int32_t send = cut >= 0 && cut < n ? cut : n;
        for (int32_t off = 0; off < send;) {
            // Writes go out in pieces of at most 64 KB: 70000 bytes become 65536 and then 4464.
            int chunk = send - off < 65536 ? send - off : 65536;
            if (rx_WriteProc(call, &bytes[(size_t)off], chunk) != chunk)
                return 0;
            off += chunk;
        }
        // A cut transfer ends as an encoding failure, so the call does not finish as if all its
        // data had been sent.
        return cut >= 0 && cut < n ? 0 : 1;
    };
    // An rxstub_arg holds a plain function and a pointer, and a lambda with captures cannot become
    // a plain function. This carries its address instead, and dataProc, which captures nothing,
    // calls through it. Both data and d must live until FS_SERVE returns.
    struct Data {
        decltype(data) *f;
    } d = {&data};
    auto dataProc = [](XdrStream *x, void *p) -> int {
        // For any operation but encoding there is nothing to do, as the bytes belong to a
        // std::string and not to the stream.
        return x->x_op == XDR_ENCODE ? (*((Data *)p)->f)(x) : 1;
    };
    const rxstub_arg out[] = {{dataProc, &d, NULL}, RXSTUB_ARG(xdr_YEXFetchStatus, &st),
                              RXSTUB_ARG(xdr_YEXCallBack, &cb), RXSTUB_ARG(xdr_YEXVolSync, &vs)};
    // The parentheses around the lambda are needed: without them the preprocessor would take the
    // commas in its body as separators between the macro's arguments. The bodies below are wrapped
    // the same way.
    return FS_SERVE(0, in, 3, out, 4, ([&]() -> int32_t {
                        int32_t code;
                        CellFile *f = cell_File(&fid, &code);
                        if (f == nullptr)
                            return code;
                        // Must come before the casts to size_t below, where a length of -1 would
                        // become huge and fetch the whole rest of the file.
                        if (pos < 0 || len < 0)
                            return CELL_EINVAL;
                        // Recorded only for a request that names an existing file and a valid
                        // range.
                        cell.lastFetchPos = pos;
                        cell.lastFetchLen = len;
                        // Each of these counters is used up by one per fetch, whether of a file or
                        // a directory. Several can be set for the same fetch; the data encoder
                        // decides which one shows.
                        if (cell.fetchCutCount > 0) {
                            cell.fetchCutCount--;
                            cut = cell.fetchCutBytes;
                        }
                        if (cell.fetchBlocksCount > 0) {
                            cell.fetchBlocksCount--;
                            blocks = true;
                        }
                        if (cell.fetchLieCount > 0) {
                            cell.fetchLieCount--;
                            lie = true;
                            announced = cell.fetchLieLength;
                        }
                        /* a file's bytes are taken from it in place (a copy
                         * of a large file for every chunk would be the
                         * cell's time, not the client's) */
                        const std::string dirBytes = f->type == YEX_DIRECTORY ? cell_DirBytes(f) : std::string();
                        const std::string &all = f->type == YEX_DIRECTORY ? dirBytes : f->data;
                        // The slice is copied because it is sent after the lock is released, when
                        // the file may already have changed. substr stops at the end of the data:
                        // 10 bytes read from 8 for 100 give 2. A position at or past the end
                        // leaves bytes empty, and past it substr would throw.
                        if ((size_t)pos < all.size())
                            bytes = all.substr((size_t)pos, (size_t)len);
                        n = (int32_t)bytes.size();
                        cell_FillStatus(f, &st);
                        cell_Promise(&fid, cell_CallClient(call), &cb);
                        return 0;
                    })());
}

// Decodes its arguments itself and not through FS_SERVE, because the file's bytes follow them on
// the call and must be read before the body runs. All waiting for the network is over by the time
// the lock is taken, and a failure while reading leaves the file as it was.
static int32_t SFS_StoreData(RxCall *call, XdrStream *z)
{
    YEXFid fid = {};
    YEXStoreStatus ss = {};
    uint32_t pos = 0, len = 0, filelen = 0;
    YEXFetchStatus st = {};
    YEXVolSync vs = {};
    std::string bytes;
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, &fid), RXSTUB_ARG(xdr_YEXStoreStatus, &ss),
                             RXSTUB_ARG(xdr_u_int, &pos), RXSTUB_ARG(xdr_u_int, &len),
                             RXSTUB_ARG(xdr_u_int, &filelen)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXFetchStatus, &st), RXSTUB_ARG(xdr_YEXVolSync, &vs)};
    z->x_op = XDR_DECODE;
    if (!rxstub_Run(z, in, 5))
        return RXSTUB_SERVER_DECODE;
    /* the data follows the arguments on the call */
    /* files up to 512 MB (the file system benchmark stores 256 MB) */
    if (len > (512u << 20) || pos > (512u << 20) || filelen > (512u << 20))
        return CELL_EFBIG;
    // The full buffer is allocated from the client's length, which is why the limit above has to
    // come first.
    bytes.resize(len);
    for (uint32_t off = 0; off < len;) {
        int chunk = len - off < 65536 ? (int)(len - off) : 65536;
        if (rx_ReadProc(call, &bytes[off], chunk) != chunk)
            return RXSTUB_SERVER_DECODE;
        off += (uint32_t)chunk;
    }
    // No input arguments are passed here, since they were decoded above; only the body and the
    // encoding of the results are left.
    return FS_SERVE(3, NULL, 0, out, 2, ([&]() -> int32_t {
                        int32_t code;
                        CellFile *f = cell_File(&fid, &code);
                        if (f == nullptr)
                            return code;
                        if (f->type == YEX_DIRECTORY)
                            return CELL_EISDIR;
                        // The data has already been read from the call, so the client sees its
                        // store refused after sending everything, and the file is left unchanged.
                        if (cell.storeFailCount > 0) {
                            cell.storeFailCount--;
                            return cell.storeFailCode;
                        }
                        cell.lastStorePos = pos;
                        cell.lastStoreLen = len;
                        cell.lastStoreFileLen = filelen;
                        // The file first takes the length the client gave, which cuts it or pads
                        // it with zeros. A 100-byte file stored with pos 0, len 10 and filelen 50
                        // ends with 50 bytes, the first 10 of them new.
                        f->data.resize(filelen);
                        // Data reaching past filelen still fits: filelen 10, pos 20 and len 5 give
                        // 25 bytes, with zeros from 10 to 20. The 512 MB limits keep the sum at 1
                        // GB or less, so it cannot wrap.
                        if (pos + len > f->data.size())
                            f->data.resize(pos + len);
                        // Both resizes above guarantee that pos + len lies within the data, so
                        // replace neither throws for pos nor changes the size.
                        f->data.replace(pos, len, bytes);
                        cell_ApplyStore(f, &ss);
                        cell_Touch(f);
                        changed(&fid, cell_CallClient(call));
                        // Filled last, so the reply shows the file as it is after the store.
                        cell_FillStatus(f, &st);
                        return 0;
                    })());
}

/* ---- status ---- */

static int32_t SFS_FetchACL(RxCall *call, XdrStream *z)
{
    YEXFid fid = {};
    YEXOpaque acl = {0, NULL};
    YEXFetchStatus st = {};
    YEXVolSync vs = {};
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, &fid)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXOpaque, &acl), RXSTUB_ARG(xdr_YEXFetchStatus, &st),
                              RXSTUB_ARG(xdr_YEXVolSync, &vs)};
    return FS_SERVE(1, in, 1, out, 3, ([&]() -> int32_t {
                        int32_t code;
                        // Noted before the lookup, so a fetch for a fid that does not exist is
                        // recorded as well.
                        cell.lastAclFid = fid;
                        CellFile *f = cell_File(&fid, &code);
                        if (f == nullptr)
                            return code;
                        acl.YEXOpaque_len = (uint32_t)f->acl.size();
                        // The extra byte keeps the request above zero for an empty list. It is not
                        // counted in the length and not sent.
                        acl.YEXOpaque_val = (char *)yex_osi_Alloc(f->acl.size() + 1);
                        memcpy(acl.YEXOpaque_val, f->acl.data(), f->acl.size());
                        cell_FillStatus(f, &st);
                        return 0;
                    })());
}

// The same status and promise as SFS_FetchData gives, without the bytes. SFS_FetchACL also returns
// the status but makes no promise.
static int32_t SFS_FetchStatus(RxCall *call, XdrStream *z)
{
    YEXFid fid = {};
    YEXFetchStatus st = {};
    YEXCallBack cb = {};
    YEXVolSync vs = {};
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, &fid)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXFetchStatus, &st), RXSTUB_ARG(xdr_YEXCallBack, &cb),
                              RXSTUB_ARG(xdr_YEXVolSync, &vs)};
    return FS_SERVE(2, in, 1, out, 3, ([&]() -> int32_t {
                        int32_t code;
                        CellFile *f = cell_File(&fid, &code);
                        if (f == nullptr)
                            return code;
                        cell_FillStatus(f, &st);
                        cell_Promise(&fid, cell_CallClient(call), &cb);
                        return 0;
                    })());
}

// Replaces the whole access list with the client's bytes, which are kept as they came and not
// parsed. The other clients lose their promises on the file, as with a change of its status.
static int32_t SFS_StoreACL(RxCall *call, XdrStream *z)
{
    YEXFid fid = {};
    YEXOpaque acl = {0, NULL};
    YEXFetchStatus st = {};
    YEXVolSync vs = {};
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, &fid), RXSTUB_ARG(xdr_YEXOpaque, &acl)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXFetchStatus, &st), RXSTUB_ARG(xdr_YEXVolSync, &vs)};
    return FS_SERVE(4, in, 2, out, 2, ([&]() -> int32_t {
                        int32_t code;
                        CellFile *f = cell_File(&fid, &code);
                        if (f == nullptr)
                            return code;
                        // A std::string must not be built from a null pointer, so an empty list
                        // goes in as "" with length 0. The length decides and not a terminator, so
                        // zero bytes inside the list are kept.
                        f->acl.assign(acl.YEXOpaque_val ? acl.YEXOpaque_val : "",
                                      acl.YEXOpaque_len);
                        changed(&fid, cell_CallClient(call));
                        cell_FillStatus(f, &st);
                        return 0;
                    })());
}

// Changes attributes only. Unlike SFS_StoreData it does not call cell_Touch, which the procedures
// here use when a file's bytes or a directory's entries change.
static int32_t SFS_StoreStatus(RxCall *call, XdrStream *z)
{
    YEXFid fid = {};
    YEXStoreStatus ss = {};
    YEXFetchStatus st = {};
    YEXVolSync vs = {};
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, &fid), RXSTUB_ARG(xdr_YEXStoreStatus, &ss)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXFetchStatus, &st), RXSTUB_ARG(xdr_YEXVolSync, &vs)};
    return FS_SERVE(5, in, 2, out, 2, ([&]() -> int32_t {
                        int32_t code;
                        CellFile *f = cell_File(&fid, &code);
                        if (f == nullptr)
                            return code;
                        cell_ApplyStore(f, &ss);
                        changed(&fid, cell_CallClient(call));
                        cell_FillStatus(f, &st);
                        return 0;
                    })());
}

/* ---- the name space ---- */

static int32_t cell_RemoveOp(RxCall *call, XdrStream *z, uint32_t index, int wantDir)
{
    // Shared by RemoveFile and RemoveDir, which differ in their index and in wantDir, the kind of
    // entry cell_Remove is asked to remove. The reply carries the directory's status after the
    // removal, and the promises broken here are those on the directory.
    YEXFid dirfid = {};
    char *name = NULL;
    YEXFetchStatus st = {};
    YEXVolSync vs = {};
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, &dirfid), RXSTUB_ARG(xdr_rxstub_name, &name)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXFetchStatus, &st), RXSTUB_ARG(xdr_YEXVolSync, &vs)};
    return FS_SERVE(index, in, 2, out, 2, ([&]() -> int32_t {
                        CellFile *dir;
                        int32_t code = dirOf(&dirfid, &dir);
                        if (code != 0)
                            return code;
                        code = cell_Remove(cell_Volume(dirfid.Volume), dir, name, wantDir);
                        if (code != 0)
                            return code;
                        changed(&dirfid, cell_CallClient(call));
                        cell_FillStatus(dir, &st);
                        return 0;
                    })());
}

static int32_t SFS_RemoveFile(RxCall *call, XdrStream *z)
{
    return cell_RemoveOp(call, z, 6, 0);
}

static int32_t SFS_RemoveDir(RxCall *call, XdrStream *z)
{
    return cell_RemoveOp(call, z, 12, 1);
}

/* CreateFile, MakeDir, Symlink and HVDSymlink */
static int32_t cell_CreateOp(RxCall *call, XdrStream *z, uint32_t index, uint32_t type,
                             int withText, int withCallback)
{
    // The four procedures share one body but not one argument list: withText says whether a link
    // text comes in, withCallback whether a promise goes back. The argument arrays are built for
    // the longest form and then shortened.
    YEXFid dirfid = {}, newfid = {};
    char *name = NULL, *text = NULL;
    YEXStoreStatus ss = {};
    YEXFetchStatus nst = {}, dst = {};
    YEXCallBack cb = {};
    YEXVolSync vs = {};
    rxstub_arg in[4] = {RXSTUB_ARG(xdr_YEXFid, &dirfid), RXSTUB_ARG(xdr_rxstub_name, &name),
                        RXSTUB_ARG(xdr_rxstub_text, &text), RXSTUB_ARG(xdr_YEXStoreStatus, &ss)};
    // Without a text the store status moves up to the third slot, and FS_SERVE is told of 3
    // arguments: directory, name, status.
    if (!withText)
        in[2] = in[3];
    rxstub_arg out[5] = {RXSTUB_ARG(xdr_YEXFid, &newfid), RXSTUB_ARG(xdr_YEXFetchStatus, &nst),
                         RXSTUB_ARG(xdr_YEXFetchStatus, &dst), RXSTUB_ARG(xdr_YEXCallBack, &cb),
                         RXSTUB_ARG(xdr_YEXVolSync, &vs)};
    // The same for the results: the volume sync takes the promise's slot, and 4 results are sent.
    if (!withCallback)
        out[3] = out[4];
    return FS_SERVE(index, in, withText ? 4 : 3, out, withCallback ? 5 : 4, ([&]() -> int32_t {
                        CellFile *dir, *f;
                        int32_t code = dirOf(&dirfid, &dir);
                        if (code != 0)
                            return code;
                        // The client's mode counts only if its mask bit is set, and then only the
                        // permission bits: 0100644 gives 0644. The file type comes from the opcode
                        // and never from the mode.
                        uint32_t mode = (ss.Mask & YEX_SETMODE) ? ss.UnixModeBits & 07777
                                        : type == YEX_DIRECTORY ? 0755
                                        : type == YEX_SYMLINK   ? 0755
                                                                : 0644;
                        code = cell_Create(cell_Volume(dirfid.Volume), dir, name, type, mode,
                                           text ? text : "", &f);
                        if (code != 0)
                            return code;
                        // Set before cell_ApplyStore, so that what the client's store status
                        // carries is applied over this default.
                        f->owner = owner(call);
                        cell_ApplyStore(f, &ss);
                        newfid = fidOf(&dirfid, f);
                        changed(&dirfid, cell_CallClient(call));
                        cell_FillStatus(f, &nst);
                        cell_FillStatus(dir, &dst);
                        cell_Promise(&newfid, cell_CallClient(call), &cb);
                        return 0;
                    })());
}

static int32_t SFS_CreateFile(RxCall *call, XdrStream *z)
{
    return cell_CreateOp(call, z, 7, YEX_FILE, 0, 1);
}

static int32_t SFS_MakeDir(RxCall *call, XdrStream *z)
{
    return cell_CreateOp(call, z, 11, YEX_DIRECTORY, 0, 1);
}

static int32_t SFS_Symlink(RxCall *call, XdrStream *z)
{
    return cell_CreateOp(call, z, 9, YEX_SYMLINK, 1, 0);
}

// Does the same as SFS_Symlink, but its reply also carries the promise on the new link, five
// results instead of four.
static int32_t SFS_HVDSymlink(RxCall *call, XdrStream *z)
{
    return cell_CreateOp(call, z, 33, YEX_SYMLINK, 1, 1);
}

// Moves an entry within one volume. All the checks, and the removal of a file already at the new
// name, come before the entry is moved, so a refusal leaves the old name in place.
static int32_t SFS_Rename(RxCall *call, XdrStream *z)
{
    YEXFid od = {}, nd = {};
    char *on = NULL, *nn = NULL;
    YEXFetchStatus ost = {}, nst = {};
    YEXVolSync vs = {};
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, &od), RXSTUB_ARG(xdr_rxstub_name, &on),
                             RXSTUB_ARG(xdr_YEXFid, &nd), RXSTUB_ARG(xdr_rxstub_name, &nn)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXFetchStatus, &ost),
                              RXSTUB_ARG(xdr_YEXFetchStatus, &nst), RXSTUB_ARG(xdr_YEXVolSync, &vs)};
    return FS_SERVE(8, in, 4, out, 3, ([&]() -> int32_t {
                        CellFile *odir, *ndir;
                        int32_t code = dirOf(&od, &odir);
                        if (code == 0)
                            code = dirOf(&nd, &ndir);
                        if (code != 0)
                            return code;
                        // Compares the volumes found and not the ids, because one volume can be
                        // reached under more than one id.
                        if (cell_Volume(od.Volume) != cell_Volume(nd.Volume))
                            return 18;  /* EXDEV */
                        CellVolume *v = cell_Volume(od.Volume);
                        auto e = odir->entries.find(on);
                        if (e == odir->entries.end())
                            return CELL_ENOENT;
                        // Copied, since the entry that e points to is erased below while the fid
                        // is still needed to enter the new name and to break promises.
                        YEXFid moved = e->second;
                        // The index operator would add an empty file for an unknown vnode, so this
                        // relies on each directory entry naming a file the volume holds.
                        CellFile &f = v->files[moved.Vnode];
                        if (strcmp(nn, ".") == 0 || strcmp(nn, "..") == 0 || !*nn || strchr(nn, '/'))
                            return CELL_EINVAL;
                        /* a directory never moves below itself */
                        if (f.type == YEX_DIRECTORY) {
                            // Walks from the target directory up through the parents to vnode 1,
                            // the volume's root. Moving directory 5 into directory 9, whose parent
                            // is 5, visits 9 and then 5 and is refused; moving it into itself is
                            // refused at the first step. A parent that is not found ends the walk.
                            for (CellFile *up = ndir; up; ) {
                                if (up->vnode == f.vnode)
                                    return CELL_EINVAL;
                                if (up->vnode == 1)
                                    break;
                                auto pit = v->files.find(up->parentVnode);
                                up = pit == v->files.end() ? nullptr : &pit->second;
                            }
                        }
                        auto t = ndir->entries.find(nn);
                        // If the new name already stands for the moved file, as when a name is
                        // changed to itself, nothing is removed; otherwise the rename would delete
                        // the very file it is moving.
                        if (t != ndir->entries.end() && t->second.Vnode != moved.Vnode) {
                            /* the whole rename is one change of each directory */
                            uint64_t ndv = ndir->dataVersion;
                            // The moved file's type is passed as wantDir, so the entry being
                            // replaced is asked to be of the same kind. Nothing after this step
                            // can refuse the rename.
                            code = cell_Remove(v, ndir, nn, f.type == YEX_DIRECTORY);
                            if (code != 0)
                                return code;
                            ndir->dataVersion = ndv;
                        }
                        // Forgetting must come before entering: when both names and directories
                        // are the same, the other order would erase the entry just made.
                        cell_DirForget(odir, on);
                        cell_DirEnter(ndir, nn, moved);
                        // A directory counts as a link to its parent through its "..", so that
                        // link moves with it. Within one directory the count stays as it is.
                        if (f.type == YEX_DIRECTORY && odir != ndir) {
                            odir->linkCount--;
                            ndir->linkCount++;
                        }
                        f.parentVnode = ndir->vnode;
                        f.parentUnique = ndir->unique;
                        cell_Touch(odir);
                        // A rename inside one directory must count as one change to it, not two.
                        if (ndir != odir)
                            cell_Touch(ndir);
                        changed(&od, cell_CallClient(call));
                        changed(&nd, cell_CallClient(call));
                        // The moved file's parent has changed, so promises on it go as well as
                        // those on the two directories.
                        changed(&moved, cell_CallClient(call));
                        cell_FillStatus(odir, &ost);
                        cell_FillStatus(ndir, &nst);
                        return 0;
                    })());
}

// Adds a second name for an existing file. Directories are refused, which leaves each directory
// with the one parent that the walk in SFS_Rename and the ".." of SFS_Lookup rely on.
static int32_t SFS_Link(RxCall *call, XdrStream *z)
{
    YEXFid dirfid = {}, existing = {};
    char *name = NULL;
    YEXFetchStatus fst = {}, dst = {};
    YEXVolSync vs = {};
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, &dirfid), RXSTUB_ARG(xdr_rxstub_name, &name),
                             RXSTUB_ARG(xdr_YEXFid, &existing)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXFetchStatus, &fst),
                              RXSTUB_ARG(xdr_YEXFetchStatus, &dst), RXSTUB_ARG(xdr_YEXVolSync, &vs)};
    return FS_SERVE(10, in, 3, out, 3, ([&]() -> int32_t {
                        CellFile *dir, *f;
                        int32_t code = dirOf(&dirfid, &dir);
                        if (code != 0)
                            return code;
                        f = cell_File(&existing, &code);
                        if (f == nullptr)
                            return code;
                        if (f->type == YEX_DIRECTORY)
                            return CELL_EISDIR;
                        if (dir->entries.count(name))
                            return CELL_EEXIST;
                        cell_DirEnter(dir, name, existing);
                        f->linkCount++;
                        cell_Touch(dir);
                        changed(&dirfid, cell_CallClient(call));
                        // The file itself changes too, since its link count is part of its status,
                        // so promises on it are broken along with those on the directory.
                        changed(&existing, cell_CallClient(call));
                        cell_FillStatus(f, &fst);
                        cell_FillStatus(dir, &dst);
                        return 0;
                    })());
}

// Finds a name in a directory and returns the fid and status of what it found, the directory's
// status and a promise. The promise covers only the file found, not the directory.
static int32_t SFS_Lookup(RxCall *call, XdrStream *z)
{
    YEXFid dirfid = {}, found = {};
    char *name = NULL;
    YEXFetchStatus fst = {}, dst = {};
    YEXCallBack cb = {};
    YEXVolSync vs = {};
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, &dirfid), RXSTUB_ARG(xdr_rxstub_name, &name)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXFid, &found), RXSTUB_ARG(xdr_YEXFetchStatus, &fst),
                              RXSTUB_ARG(xdr_YEXFetchStatus, &dst), RXSTUB_ARG(xdr_YEXCallBack, &cb),
                              RXSTUB_ARG(xdr_YEXVolSync, &vs)};
    return FS_SERVE(31, in, 2, out, 5, ([&]() -> int32_t {
                        CellFile *dir;
                        std::string n = name;
                        // Vnode 0 with an empty name asks for the volume's root. The fid is
                        // rewritten to vnode 1 with the root's own uniquifier, and the root is
                        // then both the directory and the file found.
                        bool rootLookup = dirfid.Vnode == 0 && n.empty();
                        if (rootLookup) {
                            /* the root of the volume, as a file server answers it */
                            CellVolume *v = cell_Volume(dirfid.Volume);
                            // The count test keeps the index operator from adding a root that is
                            // not there. If volume or root is missing the uniquifier is 0, and
                            // dirOf reports the failure.
                            YEXFid root = {dirfid.Volume, 1, v && v->files.count(1) ? v->files[1].unique : 0};
                            dirfid = root;
                        }
                        int32_t code = dirOf(&dirfid, &dir);
                        if (code != 0)
                            return code;
                        CellFile *f = nullptr;
                        if (n == "." || rootLookup) {
                            f = dir;
                        } else if (n == "..") {
                            // The parent comes from the directory's own fields and not from its
                            // entries, which is why SFS_Rename has to keep both fields up to date.
                            YEXFid p = {dirfid.Volume, dir->parentVnode, dir->parentUnique};
                            f = cell_File(&p, &code);
                        } else {
                            auto e = dir->entries.find(n);
                            if (e == dir->entries.end())
                                return CELL_ENOENT;
                            f = cell_File(&e->second, &code);
                        }
                        // Whatever code cell_File gave for a missing file, the client is told that
                        // the name does not exist.
                        if (f == nullptr)
                            return CELL_ENOENT;
                        found = fidOf(&dirfid, f);
                        cell_FillStatus(f, &fst);
                        cell_FillStatus(dir, &dst);
                        cell_Promise(&found, cell_CallClient(call), &cb);
                        return 0;
                    })());
}

/* ---- callbacks and bulk status ---- */

static int32_t SFS_GiveUpCallBacks(RxCall *call, XdrStream *z)
{
    // Drops this client's promises on the given fids and leaves those of other clients alone. The
    // promises sent along are decoded because they are part of the call, but they are not used.
    YEXCBFids fids = {0, NULL};
    YEXCBs cbs = {0, NULL};
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXCBFids, &fids), RXSTUB_ARG(xdr_YEXCBs, &cbs)};
    return FS_SERVE(17, in, 2, NULL, 0, ([&]() -> int32_t {
                        // One element per call, holding the number of fids in it, with 0 for an
                        // empty list.
                        cell.giveUps.push_back(fids.YEXCBFids_len);
                        for (uint32_t i = 0; i < fids.YEXCBFids_len; i++)
                            cell_Forget(&fids.YEXCBFids_val[i], cell_CallClient(call));
                        return 0;
                    })());
}

static int32_t cell_BulkOp(RxCall *call, XdrStream *z, uint32_t index, int inlineErrors)
{
    // Status and promise for many fids in one call, the answers in the order of the fids.
    // inlineErrors decides what a bad fid does: fail the whole call, or fill only its own place.
    YEXCBFids fids = {0, NULL};
    YEXBulkStats stats = {0, NULL};
    YEXCBs cbs = {0, NULL};
    YEXVolSync vs = {};
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXCBFids, &fids)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXBulkStats, &stats), RXSTUB_ARG(xdr_YEXCBs, &cbs),
                              RXSTUB_ARG(xdr_YEXVolSync, &vs)};
    return FS_SERVE(index, in, 1, out, 3, ([&]() -> int32_t {
                        uint32_t n = fids.YEXCBFids_len;
                        // An empty request succeeds with empty lists. It has to leave here, as the
                        // next line reads the first fid.
                        if (n == 0)
                            return 0;
                        cell.bulkCalls.push_back({fids.YEXCBFids_val[0].Vnode, n});
                        uint32_t asked = n;
                        // Makes the reply longer than the request: 3 fids with an extra of 2 give
                        // 5 answers, and the last two repeat the third fid's.
                        if (cell.bulkExtraCount > 0) {
                            cell.bulkExtraCount--;
                            n += (uint32_t)cell.bulkExtra;
                        }
                        stats.YEXBulkStats_val =
                            (YEXFetchStatus *)yex_osi_Alloc(n * sizeof(YEXFetchStatus));
                        cbs.YEXCBs_val = (YEXCallBack *)yex_osi_Alloc(n * sizeof(YEXCallBack));
                        // Cleared because a bad fid in the inline form fills in only one field,
                        // and the rest of its status and its promise would otherwise be sent as
                        // stray memory.
                        memset(stats.YEXBulkStats_val, 0, n * sizeof(YEXFetchStatus));
                        memset(cbs.YEXCBs_val, 0, n * sizeof(YEXCallBack));
                        stats.YEXBulkStats_len = cbs.YEXCBs_len = n;
                        for (uint32_t i = 0; i < n; i++) {
                            int32_t code;
                            /* the extra answers repeat the last fid's */
                            CellFile *f = cell_File(&fids.YEXCBFids_val[i < asked ? i : asked - 1], &code);
                            if (f == nullptr) {
                                if (!inlineErrors)
                                    return code;
                                // The error code travels in StatusVersion, with the other fields
                                // zero. The place is kept, so answer i still belongs to fid i.
                                stats.YEXBulkStats_val[i].StatusVersion = (uint32_t)code;
                                continue;
                            }
                            cell_FillStatus(f, &stats.YEXBulkStats_val[i]);
                            cell_Promise(&fids.YEXCBFids_val[i < asked ? i : asked - 1], cell_CallClient(call),
                                         &cbs.YEXCBs_val[i]);
                        }
                        return 0;
                    })());
}

static int32_t SFS_BulkStatus(RxCall *call, XdrStream *z)
{
    return cell_BulkOp(call, z, 25, 0);
}

static int32_t SFS_InlineBulkStatus(RxCall *call, XdrStream *z)
{
    return cell_BulkOp(call, z, 35, 1);
}

/* ---- locks ---- */

static int32_t cell_LockOp(RxCall *call, XdrStream *z, uint32_t index, int what, int withType,
                           int withSync, int syncIn)
{
    // One body for setting (what 0), extending (1) and releasing (2) a lock. Extending only checks
    // that the file exists. The older opcodes send a volume sync and get nothing back; the newer
    // ones send none and get one back.
    YEXFid fid = {};
    int32_t type = 0;
    YEXVolSync vs = {};
    rxstub_arg in[3] = {RXSTUB_ARG(xdr_YEXFid, &fid), RXSTUB_ARG(xdr_int, &type),
                        RXSTUB_ARG(xdr_YEXVolSync, &vs)};
    // Packs the arguments in use to the front. The type must be placed before the sync: without a
    // type the sync lands in slot 1, over the type's own entry.
    int nin = 1;
    if (withType)
        in[nin++] = in[1];
    if (syncIn)
        in[nin++] = in[2];
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXVolSync, &vs)};
    return FS_SERVE(index, in, nin, out, withSync ? 1 : 0, ([&]() -> int32_t {
                        int32_t code;
                        CellFile *f = cell_File(&fid, &code);
                        if (f == nullptr)
                            return code;
                        if (what == 0) {            /* set: 0 read, 1 write */
                            // lockCount is -1 for a writer, 0 when free, and otherwise the number
                            // of readers. With 2 readers another read lock makes it 3, while a
                            // write lock is refused; with a writer both are refused.
                            if (f->lockCount < 0 || (type == 1 && f->lockCount > 0))
                                return cell.lockRefusal;   /* would block */
                            f->lockCount = type == 1 ? -1 : f->lockCount + 1;
                        } else if (what == 2) {     /* release */
                            // Releasing a lock that nobody holds is an error. Holders are not
                            // recorded, so beyond this only the count is checked.
                            if (f->lockCount == 0)
                                return CELL_EINVAL;
                            f->lockCount = f->lockCount < 0 ? 0 : f->lockCount - 1;
                        }
                        return 0;
                    })());
}

// Of the three older calls only this one sends a lock type. Extending and releasing work on
// whatever lock is there.
static int32_t SFS_OldSetLock(RxCall *call, XdrStream *z)
{
    return cell_LockOp(call, z, 13, 0, 1, 0, 1);
}
static int32_t SFS_OldExtendLock(RxCall *call, XdrStream *z)
{
    return cell_LockOp(call, z, 14, 1, 0, 0, 1);
}
static int32_t SFS_OldReleaseLock(RxCall *call, XdrStream *z)
{
    return cell_LockOp(call, z, 15, 2, 0, 0, 1);
}
// Same locks and same counter as the older calls, so a lock set with one form can be released with
// the other.
static int32_t SFS_SetLock(RxCall *call, XdrStream *z)
{
    return cell_LockOp(call, z, 26, 0, 1, 1, 0);
}
static int32_t SFS_ExtendLock(RxCall *call, XdrStream *z)
{
    return cell_LockOp(call, z, 27, 1, 0, 1, 0);
}
static int32_t SFS_ReleaseLock(RxCall *call, XdrStream *z)
{
    return cell_LockOp(call, z, 28, 2, 0, 1, 0);
}

/* ---- volumes and the rest ---- */

static int32_t SFS_GetVolumeStatus(RxCall *call, XdrStream *z)
{
    int32_t volid = 0;
    YEXFetchVolumeStatus fvs = {};
    char *name = NULL, *off = NULL, *motd = NULL;
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_int, &volid)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXFetchVolumeStatus, &fvs),
                              RXSTUB_ARG(xdr_rxstub_name, &name), RXSTUB_ARG(xdr_rxstub_text, &off),
                              RXSTUB_ARG(xdr_rxstub_text, &motd)};
    // Copies a string with its terminator into memory for the reply. The copy is needed because
    // the reply is encoded after the lock is released, when the volume's own strings may change.
    auto dup = [](const std::string &s) {
        char *p = (char *)yex_osi_Alloc(s.size() + 1);
        memcpy(p, s.c_str(), s.size() + 1);
        return p;
    };
    return FS_SERVE(19, in, 1, out, 4, ([&]() -> int32_t {
                        CellVolume *v = cell_Volume((uint32_t)volid);
                        if (v == nullptr)
                            return CELL_VNOVOL;
                        fvs.Vid = volid;
                        fvs.ParentId = (int32_t)v->rwId;
                        fvs.Online = v->offline ? 0 : 1;
                        fvs.InService = 1;
                        fvs.Blessed = 1;
                        // One volume answers under several ids, and the type depends on the one
                        // asked for. With rwId 10 and roId 11, asking for 10 gives 0, asking for
                        // 11 gives 1 and any other id of the volume gives 2.
                        fvs.Type = (uint32_t)volid == v->rwId ? 0 : (uint32_t)volid == v->roId ? 1 : 2;
                        fvs.MinQuota = v->minQuota;
                        fvs.MaxQuota = v->maxQuota;
                        // The number of files stands in for blocks; their sizes do not matter
                        // here.
                        fvs.BlocksInUse = (int32_t)v->files.size();
                        fvs.PartBlocksAvail = 100000;
                        fvs.PartMaxBlocks = 200000;
                        // Once SFS_SetVolumeStatus has run, the three texts are the stored ones.
                        // Before that the name is the volume's own, and the offline text follows
                        // the offline flag.
                        name = dup(v->statusTexts ? v->statusName : v->name);
                        off = dup(v->statusTexts ? v->offlineMsg : v->offline ? "offline for the test" : "");
                        motd = dup(v->statusTexts ? v->motd : "");
                        return 0;
                    })());
}

// Stores quotas and texts for SFS_GetVolumeStatus to return. The volume's real name, by which it
// is looked up, does not change.
static int32_t SFS_SetVolumeStatus(RxCall *call, XdrStream *z)
{
    int32_t volid = 0;
    YEXStoreVolumeStatus svs = {};
    char *name = NULL, *off = NULL, *motd = NULL;
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_int, &volid), RXSTUB_ARG(xdr_YEXStoreVolumeStatus, &svs),
                             RXSTUB_ARG(xdr_rxstub_name, &name), RXSTUB_ARG(xdr_rxstub_text, &off),
                             RXSTUB_ARG(xdr_rxstub_text, &motd)};
    return FS_SERVE(20, in, 5, NULL, 0, ([&]() -> int32_t {
                        CellVolume *v = cell_Volume((uint32_t)volid);
                        if (v == nullptr)
                            return CELL_VNOVOL;
                        // Each quota has its own mask bit, so a mask of 2 changes the maximum and
                        // leaves the minimum alone.
                        if (svs.Mask & 1)
                            v->minQuota = svs.MinQuota;
                        if (svs.Mask & 2)
                            v->maxQuota = svs.MaxQuota;
                        // The first call switches to stored texts and starts the stored name from
                        // the volume's own, so a request with an empty name goes on showing that
                        // one.
                        if (!v->statusTexts) {
                            v->statusTexts = true;
                            v->statusName = v->name;
                        }
                        if (name && *name)
                            v->statusName = name;
                        // Unlike the name, these two are replaced even by an empty text, which is
                        // how a client clears them.
                        v->offlineMsg = off ? off : "";
                        v->motd = motd ? motd : "";
                        return 0;
                    })());
}

static int32_t SFS_GetRootVolume(RxCall *call, XdrStream *z)
{
    char *name = NULL;
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_rxstub_name, &name)};
    return FS_SERVE(21, NULL, 0, out, 1, ([&]() -> int32_t {
                        const char *root = "root.cell";
                        // Allocated and not pointed at the literal, since the other procedures
                        // also hand their reply strings over in memory from yex_osi_Alloc.
                        name = (char *)yex_osi_Alloc(strlen(root) + 1);
                        strcpy(name, root);
                        return 0;
                    })());
}

static int32_t SFS_GetTime(RxCall *call, XdrStream *z)
{
    uint32_t sec = 0, usec = 0;
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_u_int, &sec), RXSTUB_ARG(xdr_u_int, &usec)};
    return FS_SERVE(23, NULL, 0, out, 2, ([&]() -> int32_t {
                        struct clock c;
                        clock_GetTime(&c);
                        // A fixedTime of 0 means the real clock. A set one replaces only the
                        // seconds; the microseconds go on running.
                        sec = cell.fixedTime ? cell.fixedTime : c.sec;
                        usec = c.usec;
                        return 0;
                    })());
}

// Finds a volume by name for both opcodes. Only the two fields set below are filled, both with the
// read-write id; the rest stay zero.
static int32_t cell_VolumeInfoOp(RxCall *call, XdrStream *z, uint32_t index, int newer)
{
    char *name = NULL;
    YEXVolumeInfo info = {};
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_rxstub_name, &name)};
    // The older form encodes the same memory as a VolumeInfo, so the fields set below must lie at
    // the same place in both structures.
    const rxstub_arg out[] = {newer ? (rxstub_arg)RXSTUB_ARG(xdr_YEXVolumeInfo, &info)
                                    : (rxstub_arg)RXSTUB_ARG(xdr_VolumeInfo, (VolumeInfo *)&info)};
    return FS_SERVE(index, in, 1, out, 1, ([&]() -> int32_t {
                        auto it = cell.byName.find(name);
                        if (it == cell.byName.end())
                            return CELL_VNOVOL;
                        info.Vid = it->second->rwId;
                        info.Info[5] = it->second->rwId;
                        return 0;
                    })());
}

static int32_t SFS_GetVolumeInfo(RxCall *call, XdrStream *z)
{
    return cell_VolumeInfoOp(call, z, 18, 0);
}

static int32_t SFS_NGetVolumeInfo(RxCall *call, XdrStream *z)
{
    return cell_VolumeInfoOp(call, z, 24, 1);
}

static int32_t SFS_GetStatistics(RxCall *call, XdrStream *z)
{
    TarnStatistics ts = {};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_TarnStatistics, &ts)};
    return FS_SERVE(16, NULL, 0, out, 1, ([&]() -> int32_t {
                        // The number of elements in the container, not the sum of the calls
                        // counted in them.
                        ts.a[0] = (uint32_t)cell.calls.size();
                        return 0;
                    })());
}

// Takes the arguments off the stream and answers 0 whatever they hold. The body is the bare
// expression 0, which FS_SERVE turns into the return value.
static int32_t SFS_CheckToken(RxCall *call, XdrStream *z)
{
    int32_t id = 0;
    YEXOpaque token = {0, NULL};
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_int, &id), RXSTUB_ARG(xdr_YEXOpaque, &token)};
    return FS_SERVE(22, in, 2, NULL, 0, 0);
}

static int32_t SFS_XStatsVersion(RxCall *call, XdrStream *z)
{
    int32_t version = 0;
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_int, &version)};
    // The comma expression sets the result and then yields 0 as the code; its parentheses make it
    // one macro argument.
    return FS_SERVE(29, NULL, 0, out, 1, (version = 1, 0));
}

static int32_t SFS_GetXStats(RxCall *call, XdrStream *z)
{
    int32_t cv = 0, coll = 0, sv = 0, t = 0;
    YEX_CollData data = {0, NULL};
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_int, &cv), RXSTUB_ARG(xdr_int, &coll)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_int, &sv), RXSTUB_ARG(xdr_int, &t),
                              RXSTUB_ARG(xdr_YEX_CollData, &data)};
    return FS_SERVE(30, in, 2, out, 3, ([&]() -> int32_t {
                        sv = 1;
                        struct clock c;
                        clock_GetTime(&c);
                        t = (int32_t)c.sec;
                        // Only collection 0 exists. The version and time are set before this test,
                        // so they are filled in for a refused collection too.
                        if (coll != 0)
                            return 1;
                        data.YEX_CollData_len = 1;
                        // Room for the one 32-bit number that the length above announces.
                        data.YEX_CollData_val = (int32_t *)yex_osi_Alloc(4);
                        data.YEX_CollData_val[0] = (int32_t)cell.calls.size();
                        return 0;
                    })());
}

// Decodes its lists and answers success with two zeros; nothing in the cell changes.
static int32_t SFS_FlushCPS(RxCall *call, XdrStream *z)
{
    TarnIds ids = {0, NULL};
    IPAddrs addrs = {0, NULL};
    int32_t s1 = 0, s2 = 0, s3 = 0;
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_TarnIds, &ids), RXSTUB_ARG(xdr_IPAddrs, &addrs),
                             RXSTUB_ARG(xdr_int, &s1)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_int, &s2), RXSTUB_ARG(xdr_int, &s3)};
    return FS_SERVE(32, in, 3, out, 2, 0);
}

static int32_t SFS_ResidencyCmd(RxCall *call, XdrStream *z)
{
    YEXFid fid = {};
    ResidencyCmdInputs *rin = new ResidencyCmdInputs();
    ResidencyCmdOutputs *rout = new ResidencyCmdOutputs();
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, &fid), RXSTUB_ARG(xdr_ResidencyCmdInputs, rin)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_ResidencyCmdOutputs, rout)};
    // The result is kept and not returned at once, because rin and rout must outlive both the body
    // and the encoding inside FS_SERVE and be deleted afterwards.
    int32_t code = FS_SERVE(34, in, 2, out, 1, ([&]() -> int32_t {
                                int32_t c;
                                CellFile *f = cell_File(&fid, &c);
                                if (f == nullptr)
                                    return c;
                                cell_FillStatus(f, &rout->status);
                                // Echoes the command back as the result code, next to the file's
                                // status.
                                rout->code = rin->command;
                                return 0;
                            })());
    delete rin;
    delete rout;
    return code;
}

// The position is the opcode less 130, so the order is part of the protocol: swapping two entries
// would send calls to the wrong procedure, and the assertion below checks only their number. A new
// entry also needs its FS_SERVE index to match its place.
static const rxstub_serverproc cell_fs_procs[] = {
    SFS_FetchData,     SFS_FetchACL,        SFS_FetchStatus,     SFS_StoreData,
    SFS_StoreACL,      SFS_StoreStatus,     SFS_RemoveFile,      SFS_CreateFile,
    SFS_Rename,        SFS_Symlink,         SFS_Link,            SFS_MakeDir,
    SFS_RemoveDir,     SFS_OldSetLock,      SFS_OldExtendLock,   SFS_OldReleaseLock,
    SFS_GetStatistics, SFS_GiveUpCallBacks, SFS_GetVolumeInfo,   SFS_GetVolumeStatus,
    SFS_SetVolumeStatus, SFS_GetRootVolume, SFS_CheckToken,      SFS_GetTime,
    SFS_NGetVolumeInfo, SFS_BulkStatus,     SFS_SetLock,         SFS_ExtendLock,
    SFS_ReleaseLock,   SFS_XStatsVersion,   SFS_GetXStats,       SFS_Lookup,
    SFS_FlushCPS,      SFS_HVDSymlink,
};
static_assert(sizeof cell_fs_procs / sizeof cell_fs_procs[0] == 34, "opcodes 130 to 163");

// Opcode 130 gives entry 0, SFS_FetchData, and 163 gives entry 33, SFS_HVDSymlink. Two opcodes
// outside that run are picked one by one, and any other gives NULL, which cell_Dispatch answers as
// a bad opcode.
static rxstub_serverproc cell_FS_Pick(int32_t op)
{
    if (op >= 130 && op <= 163)
        return cell_fs_procs[op - 130];
    if (op == 220)
        return SFS_ResidencyCmd;
    if (op == RXYEX_INLINEBULKSTATUS)
        return SFS_InlineBulkStatus;
    return NULL;
}

// Serves one call: reads the opcode, picks the procedure, admits the call and runs it on the same
// stream, which by then stands at the arguments. The table of procedures comes in through pick, so
// the steps do not depend on the service.
int32_t cell_Dispatch(RxCall *call, rxstub_serverproc (*pick)(int32_t op))
{
    XdrStream z;
    int32_t op, code;
    rxstub_serverproc proc;

    xdrrx_create(&z, call, XDR_DECODE);
    if (!xdr_int(&z, &op))
        return RXSTUB_OPCODE_DECODE;
    proc = (*pick)(op);
    if (proc == NULL)
        return RXSTUB_BAD_OPCODE;
    // Admission follows the pick, so an unknown opcode is neither counted nor given a fault. It
    // comes before the arguments are read, so a refused call leaves them undecoded.
    code = cell_Admit(call, op);
    if (code != 0)
        return code;
    // Only a procedure's own result goes through hton_syserr_conv; a fault's code is returned
    // above exactly as the test set it.
    return hton_syserr_conv((*proc)(call, &z));
}

int32_t cell_FS_ExecuteRequest(RxCall *call)
{
    return cell_Dispatch(call, cell_FS_Pick);
}
