/* Client stubs of the file-server interface.  Each names its arguments in
 * order as two lists (sent after the opcode, decoded from the reply) and
 * runs the shared call pattern. */
#include "fsint/yexint.h"

#include "rxstat/rx_rpcstats.h"

// Turns each file-server operation into a remote call on an Rx connection: a stub pairs its
// arguments with their XDR routines, hands the lists to rxstub_ClientCall with an opcode and an
// index, and returns that call's result. Operations with the same argument shape share a static
// helper that takes the opcode and index as parameters. FetchData and StoreData are split into a
// Start and an End half that work on a call the caller already holds. The index a stub passes is
// its operation's position in this table, so a name that moves must take its stub's index with it.
const char *RXYEX_function_names[RXYEX_NFUNCS] = {
    "RXYEX_FetchData",      "RXYEX_FetchACL",        "RXYEX_FetchStatus",
    "RXYEX_StoreData",      "RXYEX_StoreACL",        "RXYEX_StoreStatus",
    "RXYEX_RemoveFile",     "RXYEX_CreateFile",      "RXYEX_Rename",
    "RXYEX_Symlink",        "RXYEX_Link",            "RXYEX_MakeDir",
    "RXYEX_RemoveDir",      "RXYEX_OldSetLock",      "RXYEX_OldExtendLock",
    "RXYEX_OldReleaseLock", "RXYEX_GetStatistics",   "RXYEX_GiveUpCallBacks",
    "RXYEX_GetVolumeInfo",  "RXYEX_GetVolumeStatus", "RXYEX_SetVolumeStatus",
    "RXYEX_GetRootVolume",  "RXYEX_CheckToken",      "RXYEX_GetTime",
    "RXYEX_NGetVolumeInfo", "RXYEX_BulkStatus",      "RXYEX_SetLock",
    "RXYEX_ExtendLock",     "RXYEX_ReleaseLock",     "RXYEX_XStatsVersion",
    "RXYEX_GetXStats",      "RXYEX_Lookup",          "RXYEX_FlushCPS",
    "RXYEX_HVDSymlink",     "RXYEX_ResidencyCmd",    "RXYEX_InlineBulkStatus",
};

// Passed by address with every call made here, so one constant object describes the interface for
// all the stubs. The indexes that go with it run from 0 (FetchData) to 35 (InlineBulkStatus),
// matching the 36 names in the table above.
static const rxstub_iface rxyex_iface = {RX_STATS_IF_FILESERVER, RXYEX_NFUNCS};

// Expects a variable called conn in the calling function, and in and out must be real arrays
// there, not pointers, because RXSTUB_N takes their length. The opcode goes on the wire and the
// index picks the statistics slot; in the numeric calls below the opcode is 130 plus the index up
// to 163 and 33, but ResidencyCmd (220, 34) breaks that pattern, so neither can be worked out from
// the other.
#define FS_CALL(opcode, index, in, out) \
    rxstub_ClientCall(conn, opcode, in, RXSTUB_N(in), out, RXSTUB_N(out), &rxyex_iface, index)
// For operations without arguments: C++ has no zero-length arrays, so the empty list is written as
// NULL with a count of 0.
#define FS_CALL_NOIN(opcode, index, out) \
    rxstub_ClientCall(conn, opcode, NULL, 0, out, RXSTUB_N(out), &rxyex_iface, index)
// For operations whose reply carries no values; the returned code is then all the caller learns.
#define FS_CALL_NOOUT(opcode, index, in) \
    rxstub_ClientCall(conn, opcode, in, RXSTUB_N(in), NULL, 0, &rxyex_iface, index)

/* the stubs send what they are given and change none of it */
template <typename T> static inline T *W(const T *p)
{
    // Drops const so that a string can sit in a char * variable, whose address the XDR string
    // routines need. Use it only for strings in an input list: a routine that decoded into one
    // would write to memory the caller declared constant.
    return const_cast<T *>(p);
}

// First half of a fetch. No parameter carries the file's bytes, so they have to move on the call
// itself, after this returns and before EndRXYEX_FetchData is run on the same call.
int32_t StartRXYEX_FetchData(RxCall *call, const struct YEXFid *fid, int32_t pos, int32_t len)
{
    // The entries hold addresses of this function's own parameters, so the list is good only until
    // it returns. Position and length are signed here, while StartRXYEX_StoreData uses unsigned
    // ones; each XDR routine has to match its parameter's type.
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, fid), RXSTUB_ARG(xdr_int, &pos),
                             RXSTUB_ARG(xdr_int, &len)};
    // No interface or index is given at this point; the End half supplies both.
    return rxstub_ClientStart(call, RXYEX_FETCHDATA, in, RXSTUB_N(in));
}

// Second half of a fetch: decodes the values that follow the file data in the reply. The data must
// have been read from the call first, since the stream is sequential and leftover bytes would be
// decoded as the status.
int32_t EndRXYEX_FetchData(RxCall *call, struct YEXFetchStatus *status,
                           struct YEXCallBack *callback, struct YEXVolSync *volsync)
{
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXFetchStatus, status),
                              RXSTUB_ARG(xdr_YEXCallBack, callback),
                              RXSTUB_ARG(xdr_YEXVolSync, volsync)};
    // 0 is the place of RXYEX_FetchData in the name table.
    return rxstub_ClientEnd(call, out, RXSTUB_N(out), &rxyex_iface, 0);
}

// First half of a store, to be followed by the caller writing the data on the same call and then
// by EndRXYEX_StoreData. It sends filelen as well as the position and length of this piece:
// storing 100 bytes at position 500 of a 2000-byte file passes 500, 100 and 2000.
int32_t StartRXYEX_StoreData(RxCall *call, const struct YEXFid *fid,
                             const struct YEXStoreStatus *instatus, uint32_t pos, uint32_t len,
                             uint32_t filelen)
{
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, fid), RXSTUB_ARG(xdr_YEXStoreStatus, instatus),
                             RXSTUB_ARG(xdr_u_int, &pos), RXSTUB_ARG(xdr_u_int, &len),
                             RXSTUB_ARG(xdr_u_int, &filelen)};
    return rxstub_ClientStart(call, RXYEX_STOREDATA, in, RXSTUB_N(in));
}

// Second half of a store. The reply has a status and volume sync but no callback, unlike that of a
// fetch, so the list is one entry shorter.
int32_t EndRXYEX_StoreData(RxCall *call, struct YEXFetchStatus *status,
                           struct YEXVolSync *volsync)
{
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXFetchStatus, status),
                              RXSTUB_ARG(xdr_YEXVolSync, volsync)};
    // 3 is the place of RXYEX_StoreData in the name table.
    return rxstub_ClientEnd(call, out, RXSTUB_N(out), &rxyex_iface, 3);
}

int32_t RXYEX_FetchACL(RxConnection *conn, const struct YEXFid *fid, struct YEXOpaque *acl,
                       struct YEXFetchStatus *status, struct YEXVolSync *volsync)
{
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, fid)};
    // The ACL is a counted byte string reached through a pointer, so its entry also names the
    // address of that pointer. The fixed-size records after it have no pointer of their own and
    // use the plain form.
    const rxstub_arg out[] = {RXSTUB_OUTP(xdr_YEXOpaque, acl, &acl->YEXOpaque_val),
                              RXSTUB_ARG(xdr_YEXFetchStatus, status),
                              RXSTUB_ARG(xdr_YEXVolSync, volsync)};
    return FS_CALL(131, 1, in, out);
}

int32_t RXYEX_FetchStatus(RxConnection *conn, const struct YEXFid *fid,
                          struct YEXFetchStatus *status, struct YEXCallBack *callback,
                          struct YEXVolSync *volsync)
{
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, fid)};
    // The three results are the same, in the same order, as those EndRXYEX_FetchData decodes, so a
    // caller can treat both replies alike.
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXFetchStatus, status),
                              RXSTUB_ARG(xdr_YEXCallBack, callback),
                              RXSTUB_ARG(xdr_YEXVolSync, volsync)};
    return FS_CALL(132, 2, in, out);
}

int32_t RXYEX_StoreACL(RxConnection *conn, const struct YEXFid *fid,
                       const struct YEXOpaque *acl, struct YEXFetchStatus *status,
                       struct YEXVolSync *volsync)
{
    // The ACL is only read here, so the plain form is enough, unlike in RXYEX_FetchACL where it is
    // a result. Its routine bounds the length by YEXOPAQUEMAX.
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, fid), RXSTUB_ARG(xdr_YEXOpaque, acl)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXFetchStatus, status),
                              RXSTUB_ARG(xdr_YEXVolSync, volsync)};
    return FS_CALL(134, 4, in, out);
}

int32_t RXYEX_StoreStatus(RxConnection *conn, const struct YEXFid *fid,
                          const struct YEXStoreStatus *instatus, struct YEXFetchStatus *status,
                          struct YEXVolSync *volsync)
{
    // The attributes to set travel as one record whose first field is a mask; the same record type
    // is also sent by the store, create and symlink calls.
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, fid),
                             RXSTUB_ARG(xdr_YEXStoreStatus, instatus)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXFetchStatus, status),
                              RXSTUB_ARG(xdr_YEXVolSync, volsync)};
    return FS_CALL(135, 5, in, out);
}

/* RemoveFile and RemoveDir, CreateFile and MakeDir share their arguments. */
static int32_t rxyex_RemoveCall(RxConnection *conn, int32_t opcode, uint32_t index,
                                const struct YEXFid *dirfid, const char *name,
                                struct YEXFetchStatus *dirstatus, struct YEXVolSync *volsync)
{
    // The string routine takes the address of a char pointer, which is why the name is first put
    // in a local variable and &n is listed.
    char *n = W(name);
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, dirfid), RXSTUB_ARG(xdr_rxstub_name, &n)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXFetchStatus, dirstatus),
                              RXSTUB_ARG(xdr_YEXVolSync, volsync)};
    return FS_CALL(opcode, index, in, out);
}

// Shared body of CreateFile and MakeDir; the two differ on the wire only in their opcode.
static int32_t rxyex_CreateCall(RxConnection *conn, int32_t opcode, uint32_t index,
                                const struct YEXFid *dirfid, const char *name,
                                const struct YEXStoreStatus *instatus, struct YEXFid *newfid,
                                struct YEXFetchStatus *newstatus,
                                struct YEXFetchStatus *dirstatus, struct YEXCallBack *callback,
                                struct YEXVolSync *volsync)
{
    char *n = W(name);
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, dirfid), RXSTUB_ARG(xdr_rxstub_name, &n),
                             RXSTUB_ARG(xdr_YEXStoreStatus, instatus)};
    // The new object's status comes before the directory's. Both have the same type, so exchanging
    // them would still compile and would silently give the caller each status under the other's
    // name.
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXFid, newfid),
                              RXSTUB_ARG(xdr_YEXFetchStatus, newstatus),
                              RXSTUB_ARG(xdr_YEXFetchStatus, dirstatus),
                              RXSTUB_ARG(xdr_YEXCallBack, callback),
                              RXSTUB_ARG(xdr_YEXVolSync, volsync)};
    return FS_CALL(opcode, index, in, out);
}

int32_t RXYEX_RemoveFile(RxConnection *conn, const struct YEXFid *dirfid, const char *name,
                         struct YEXFetchStatus *dirstatus, struct YEXVolSync *volsync)
{
    // Opcode and index must be changed as a pair: 136 selects the operation on the server, and 6
    // is where RXYEX_RemoveFile stands in the name table.
    return rxyex_RemoveCall(conn, 136, 6, dirfid, name, dirstatus, volsync);
}

int32_t RXYEX_CreateFile(RxConnection *conn, const struct YEXFid *dirfid, const char *name,
                         const struct YEXStoreStatus *instatus, struct YEXFid *newfid,
                         struct YEXFetchStatus *newstatus, struct YEXFetchStatus *dirstatus,
                         struct YEXCallBack *callback, struct YEXVolSync *volsync)
{
    return rxyex_CreateCall(conn, 137, 7, dirfid, name, instatus, newfid, newstatus, dirstatus,
                            callback, volsync);
}

// Sends two directory and name pairs, source first. For a rename within one directory the caller
// still passes both fids and still gets two status records back.
int32_t RXYEX_Rename(RxConnection *conn, const struct YEXFid *olddir, const char *oldname,
                     const struct YEXFid *newdir, const char *newname,
                     struct YEXFetchStatus *olddirstatus, struct YEXFetchStatus *newdirstatus,
                     struct YEXVolSync *volsync)
{
    // Each name needs a variable of its own, since the list keeps their addresses and both must
    // hold their values when it is encoded.
    char *on = W(oldname), *nn = W(newname);
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, olddir), RXSTUB_ARG(xdr_rxstub_name, &on),
                             RXSTUB_ARG(xdr_YEXFid, newdir), RXSTUB_ARG(xdr_rxstub_name, &nn)};
    // The old directory's status is decoded before the new one's, the same order as the pairs in
    // the request.
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXFetchStatus, olddirstatus),
                              RXSTUB_ARG(xdr_YEXFetchStatus, newdirstatus),
                              RXSTUB_ARG(xdr_YEXVolSync, volsync)};
    return FS_CALL(138, 8, in, out);
}

/* Symlink and HVDSymlink: the second also returns a callback. */
static int32_t rxyex_SymlinkCall(RxConnection *conn, int32_t opcode, uint32_t index,
                                 const struct YEXFid *dirfid, const char *name,
                                 const char *linkcontents, const struct YEXStoreStatus *instatus,
                                 struct YEXFid *newfid, struct YEXFetchStatus *newstatus,
                                 struct YEXFetchStatus *dirstatus, struct YEXCallBack *callback,
                                 struct YEXVolSync *volsync)
{
    char *n = W(name), *l = W(linkcontents);
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, dirfid), RXSTUB_ARG(xdr_rxstub_name, &n),
                             RXSTUB_ARG(xdr_rxstub_text, &l),
                             RXSTUB_ARG(xdr_YEXStoreStatus, instatus)};
    // The fourth entry depends on the operation. With a callback the reply is fid, two statuses,
    // callback, sync; without one the sync moves up into the fourth place and the fifth entry goes
    // unused. The casts give both arms of the conditional the same type.
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXFid, newfid),
                              RXSTUB_ARG(xdr_YEXFetchStatus, newstatus),
                              RXSTUB_ARG(xdr_YEXFetchStatus, dirstatus),
                              callback != NULL ? (rxstub_arg)RXSTUB_ARG(xdr_YEXCallBack, callback)
                                               : (rxstub_arg)RXSTUB_ARG(xdr_YEXVolSync, volsync),
                              RXSTUB_ARG(xdr_YEXVolSync, volsync)};
    // Written out in place of FS_CALL because RXSTUB_N(out) would be 5 in both cases. Without a
    // callback just 4 values are listed for decoding; a fifth would ask the reply for a second
    // volume sync it does not hold.
    return rxstub_ClientCall(conn, opcode, in, RXSTUB_N(in), out,
                             callback != NULL ? 5 : 4, &rxyex_iface, index);
}

int32_t RXYEX_Symlink(RxConnection *conn, const struct YEXFid *dirfid, const char *name,
                      const char *linkcontents, const struct YEXStoreStatus *instatus,
                      struct YEXFid *newfid, struct YEXFetchStatus *newstatus,
                      struct YEXFetchStatus *dirstatus, struct YEXVolSync *volsync)
{
    // The NULL callback selects the four-value reply in rxyex_SymlinkCall.
    return rxyex_SymlinkCall(conn, 139, 9, dirfid, name, linkcontents, instatus, newfid,
                             newstatus, dirstatus, NULL, volsync);
}

// Makes a further name for an existing file, so the target's fid is an input and no new fid is
// returned. The first status is the linked file's, the second that of the directory.
int32_t RXYEX_Link(RxConnection *conn, const struct YEXFid *dirfid, const char *name,
                   const struct YEXFid *existing, struct YEXFetchStatus *newstatus,
                   struct YEXFetchStatus *dirstatus, struct YEXVolSync *volsync)
{
    char *n = W(name);
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, dirfid), RXSTUB_ARG(xdr_rxstub_name, &n),
                             RXSTUB_ARG(xdr_YEXFid, existing)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXFetchStatus, newstatus),
                              RXSTUB_ARG(xdr_YEXFetchStatus, dirstatus),
                              RXSTUB_ARG(xdr_YEXVolSync, volsync)};
    return FS_CALL(140, 10, in, out);
}

int32_t RXYEX_MakeDir(RxConnection *conn, const struct YEXFid *dirfid, const char *name,
                      const struct YEXStoreStatus *instatus, struct YEXFid *newfid,
                      struct YEXFetchStatus *newstatus, struct YEXFetchStatus *dirstatus,
                      struct YEXCallBack *callback, struct YEXVolSync *volsync)
{
    // Same shape as CreateFile, so the helper is reused with opcode 141 and index 11.
    return rxyex_CreateCall(conn, 141, 11, dirfid, name, instatus, newfid, newstatus, dirstatus,
                            callback, volsync);
}

int32_t RXYEX_RemoveDir(RxConnection *conn, const struct YEXFid *dirfid, const char *name,
                        struct YEXFetchStatus *dirstatus, struct YEXVolSync *volsync)
{
    return rxyex_RemoveCall(conn, 142, 12, dirfid, name, dirstatus, volsync);
}

// In this older lock call the volume sync is an argument sent to the server; in RXYEX_SetLock it
// is a result. The const on the parameter marks the difference, and the reply has no values at
// all.
int32_t RXYEX_OldSetLock(RxConnection *conn, const struct YEXFid *fid, TarnLockType type,
                         const struct YEXVolSync *volsync)
{
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, fid), RXSTUB_ARG(xdr_TarnLockType, &type),
                             RXSTUB_ARG(xdr_YEXVolSync, volsync)};
    return FS_CALL_NOOUT(143, 13, in);
}

// Shared body of OldExtendLock and OldReleaseLock, which send a fid and a volume sync and get
// nothing but a return code back.
static int32_t rxyex_FidSyncCall(RxConnection *conn, int32_t opcode, uint32_t index,
                                 const struct YEXFid *fid, const struct YEXVolSync *volsync)
{
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, fid), RXSTUB_ARG(xdr_YEXVolSync, volsync)};
    return FS_CALL_NOOUT(opcode, index, in);
}

int32_t RXYEX_OldExtendLock(RxConnection *conn, const struct YEXFid *fid,
                            const struct YEXVolSync *volsync)
{
    return rxyex_FidSyncCall(conn, 144, 14, fid, volsync);
}

int32_t RXYEX_OldReleaseLock(RxConnection *conn, const struct YEXFid *fid,
                             const struct YEXVolSync *volsync)
{
    return rxyex_FidSyncCall(conn, 145, 15, fid, volsync);
}

// Asks with no arguments; the one record that comes back has a fixed size, so the caller supplies
// the whole structure.
int32_t RXYEX_GetStatistics(RxConnection *conn, struct TarnStatistics *stats)
{
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_TarnStatistics, stats)};
    return FS_CALL_NOIN(146, 16, out);
}

int32_t RXYEX_GiveUpCallBacks(RxConnection *conn, const struct YEXCBFids *fids,
                              const struct YEXCBs *callbacks)
{
    // Two separately counted arrays, fids first. Each carries its own length, and nothing here
    // checks that the two lengths agree, so the caller has to keep them paired.
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXCBFids, fids), RXSTUB_ARG(xdr_YEXCBs, callbacks)};
    return FS_CALL_NOOUT(147, 17, in);
}

int32_t RXYEX_GetVolumeInfo(RxConnection *conn, const char *volname, struct VolumeInfo *info)
{
    char *n = W(volname);
    // A volume is looked up by a string here, whereas the volume status calls take a numeric id.
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_rxstub_name, &n)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_VolumeInfo, info)};
    return FS_CALL(148, 18, in, out);
}

int32_t RXYEX_GetVolumeStatus(RxConnection *conn, int32_t volid,
                              struct YEXFetchVolumeStatus *status, char **name,
                              char **offlinemsg, char **motd)
{
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_int, &volid)};
    // The three strings are results, so the caller passes addresses of its char pointers and the
    // decode stores through them. Their order, name then offline message then message of the day,
    // is the one RXYEX_SetVolumeStatus sends.
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXFetchVolumeStatus, status),
                              RXSTUB_OUTP(xdr_rxstub_name, name, name),
                              RXSTUB_OUTP(xdr_rxstub_text, offlinemsg, offlinemsg),
                              RXSTUB_OUTP(xdr_rxstub_text, motd, motd)};
    return FS_CALL(149, 19, in, out);
}

int32_t RXYEX_SetVolumeStatus(RxConnection *conn, int32_t volid,
                              const struct YEXStoreVolumeStatus *status, const char *name,
                              const char *offlinemsg, const char *motd)
{
    // Three strings need three variables, as each entry keeps the address of its own pointer until
    // the request is encoded.
    char *n = W(name), *o = W(offlinemsg), *m = W(motd);
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_int, &volid),
                             RXSTUB_ARG(xdr_YEXStoreVolumeStatus, status),
                             RXSTUB_ARG(xdr_rxstub_name, &n), RXSTUB_ARG(xdr_rxstub_text, &o),
                             RXSTUB_ARG(xdr_rxstub_text, &m)};
    return FS_CALL_NOOUT(150, 20, in);
}

int32_t RXYEX_GetRootVolume(RxConnection *conn, char **volname)
{
    // volname appears twice because it is both the object the string routine works on and the
    // address of the pointer it fills.
    const rxstub_arg out[] = {RXSTUB_OUTP(xdr_rxstub_name, volname, volname)};
    return FS_CALL_NOIN(151, 21, out);
}

int32_t RXYEX_CheckToken(RxConnection *conn, int32_t viceid, const struct YEXOpaque *token)
{
    // The token is an opaque counted byte string with the same bound as an ACL; this code passes
    // it on without looking inside.
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_int, &viceid), RXSTUB_ARG(xdr_YEXOpaque, token)};
    return FS_CALL_NOOUT(152, 22, in);
}

int32_t RXYEX_GetTime(RxConnection *conn, uint32_t *seconds, uint32_t *useconds)
{
    // Seconds come first and microseconds second; both are uint32_t, so the compiler would not
    // notice an exchange.
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_u_int, seconds), RXSTUB_ARG(xdr_u_int, useconds)};
    return FS_CALL_NOIN(153, 23, out);
}

// Takes the same argument as RXYEX_GetVolumeInfo but decodes the YEXVolumeInfo record, which adds
// a list of ports to the type and info words.
int32_t RXYEX_NGetVolumeInfo(RxConnection *conn, const char *volname,
                             struct YEXVolumeInfo *info)
{
    char *n = W(volname);
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_rxstub_name, &n)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXVolumeInfo, info)};
    return FS_CALL(154, 24, in, out);
}

/* The reply of a bulk status holds one status and one callback per fid
 * asked about: a longer answer is refused by the decode, so the caller's
 * arrays (sized for its request) are never overrun. */
struct rxyex_bulkreply {
    // Belongs to the caller; the bulk routines below fill in its pointer and length fields.
    struct YEXBulkStats *stats;
    // Also the caller's, filled from the second array of the reply.
    struct YEXCBs *callbacks;
    // Largest count accepted for either array. It is set for each request, which the general
    // xdr_YEXBulkStats and xdr_YEXCBs cannot do, as they bound the count only by YEXCBMAX.
    uint32_t max;
};

// Decodes the status array under the request's own limit: after asking about 3 fids, a count of 3
// or less passes and a count of 4 makes the routine fail, and the call with it.
static int xdr_rxyex_bulkstats(XdrStream *xdrs, struct rxyex_bulkreply *r)
{
    return xdr_arrayN(xdrs, (char **)&r->stats->YEXBulkStats_val, &r->stats->YEXBulkStats_len,
                      r->max, sizeof(struct YEXFetchStatus), RXSTUB_ELEM(xdr_YEXFetchStatus));
}

// Applies the same limit to the callbacks. The two counts are decoded independently, so a reply
// may hold fewer of one than of the other.
static int xdr_rxyex_bulkcbs(XdrStream *xdrs, struct rxyex_bulkreply *r)
{
    return xdr_arrayN(xdrs, (char **)&r->callbacks->YEXCBs_val, &r->callbacks->YEXCBs_len,
                      r->max, sizeof(struct YEXCallBack), RXSTUB_ELEM(xdr_YEXCallBack));
}

// Shared body of BulkStatus and InlineBulkStatus. r lives on this stack frame and the output list
// points at it, so the whole call has to finish before the function returns.
static int32_t rxyex_BulkCall(RxConnection *conn, int32_t opcode, uint32_t index,
                              const struct YEXCBFids *fids, struct YEXBulkStats *stats,
                              struct YEXCBs *callbacks, struct YEXVolSync *volsync)
{
    // The limit is the smaller of the request's length and YEXCBMAX. An empty request gives 0, so
    // then only empty arrays are accepted.
    struct rxyex_bulkreply r = {stats, callbacks,
                                fids->YEXCBFids_len < YEXCBMAX ? fids->YEXCBFids_len : YEXCBMAX};
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXCBFids, fids)};
    // Each entry passes r to the routine but names the caller's own array pointer as the one being
    // filled, because r merely refers to it.
    const rxstub_arg out[] = {RXSTUB_OUTP(xdr_rxyex_bulkstats, &r, &stats->YEXBulkStats_val),
                              RXSTUB_OUTP(xdr_rxyex_bulkcbs, &r, &callbacks->YEXCBs_val),
                              RXSTUB_ARG(xdr_YEXVolSync, volsync)};
    return FS_CALL(opcode, index, in, out);
}

int32_t RXYEX_BulkStatus(RxConnection *conn, const struct YEXCBFids *fids,
                         struct YEXBulkStats *stats, struct YEXCBs *callbacks,
                         struct YEXVolSync *volsync)
{
    return rxyex_BulkCall(conn, 155, 25, fids, stats, callbacks, volsync);
}

int32_t RXYEX_InlineBulkStatus(RxConnection *conn, const struct YEXCBFids *fids,
                               struct YEXBulkStats *stats, struct YEXCBs *callbacks,
                               struct YEXVolSync *volsync)
{
    // Index 35 follows ResidencyCmd, the last of the numbered calls, in the name table.
    return rxyex_BulkCall(conn, RXYEX_INLINEBULKSTATUS, 35, fids, stats, callbacks, volsync);
}

int32_t RXYEX_SetLock(RxConnection *conn, const struct YEXFid *fid, TarnLockType type,
                      struct YEXVolSync *volsync)
{
    // The lock type is a by-value parameter, so its address is listed just like that of an
    // integer.
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, fid), RXSTUB_ARG(xdr_TarnLockType, &type)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXVolSync, volsync)};
    return FS_CALL(156, 26, in, out);
}

// Shared body of ExtendLock and ReleaseLock. The volume sync is returned here, where
// rxyex_FidSyncCall sends it, so the two helpers cannot be merged.
static int32_t rxyex_LockCall(RxConnection *conn, int32_t opcode, uint32_t index,
                              const struct YEXFid *fid, struct YEXVolSync *volsync)
{
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, fid)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXVolSync, volsync)};
    return FS_CALL(opcode, index, in, out);
}

int32_t RXYEX_ExtendLock(RxConnection *conn, const struct YEXFid *fid,
                         struct YEXVolSync *volsync)
{
    return rxyex_LockCall(conn, 157, 27, fid, volsync);
}

int32_t RXYEX_ReleaseLock(RxConnection *conn, const struct YEXFid *fid,
                          struct YEXVolSync *volsync)
{
    return rxyex_LockCall(conn, 158, 28, fid, volsync);
}

// Asks for the version number alone; it needs no arguments.
int32_t RXYEX_XStatsVersion(RxConnection *conn, int32_t *version)
{
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_int, version)};
    return FS_CALL_NOIN(159, 29, out);
}

int32_t RXYEX_GetXStats(RxConnection *conn, int32_t clientVersion, int32_t collectionNumber,
                        int32_t *serverVersion, int32_t *timep, struct YEX_CollData *data)
{
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_int, &clientVersion),
                             RXSTUB_ARG(xdr_int, &collectionNumber)};
    // The server's version and time are decoded before the data, which is a counted array of
    // 32-bit words limited by YEX_COLLDATA_MAX. The caller needs the version and the count to
    // interpret the words.
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_int, serverVersion), RXSTUB_ARG(xdr_int, timep),
                              RXSTUB_OUTP(xdr_YEX_CollData, data, &data->YEX_CollData_val)};
    return FS_CALL(160, 30, in, out);
}

int32_t RXYEX_Lookup(RxConnection *conn, const struct YEXFid *dirfid, const char *name,
                     struct YEXFid *outfid, struct YEXFetchStatus *outstatus,
                     struct YEXFetchStatus *dirstatus, struct YEXCallBack *callback,
                     struct YEXVolSync *volsync)
{
    char *n = W(name);
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, dirfid), RXSTUB_ARG(xdr_rxstub_name, &n)};
    // Same reply shape as the create calls: fid, the object's status, the directory's status,
    // callback, sync. Here the fid is that of the entry found under the name.
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXFid, outfid),
                              RXSTUB_ARG(xdr_YEXFetchStatus, outstatus),
                              RXSTUB_ARG(xdr_YEXFetchStatus, dirstatus),
                              RXSTUB_ARG(xdr_YEXCallBack, callback),
                              RXSTUB_ARG(xdr_YEXVolSync, volsync)};
    return FS_CALL(161, 31, in, out);
}

int32_t RXYEX_FlushCPS(RxConnection *conn, const struct TarnIds *ids, const struct IPAddrs *addrs,
                       int32_t spare1, int32_t *spare2, int32_t *spare3)
{
    // Both lists are counted arrays, each limited to YEXIDMAX entries by its XDR routine. The
    // spare values still take their places in the request and reply, so they cannot be dropped
    // without changing the wire format.
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_TarnIds, ids), RXSTUB_ARG(xdr_IPAddrs, addrs),
                             RXSTUB_ARG(xdr_int, &spare1)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_int, spare2), RXSTUB_ARG(xdr_int, spare3)};
    return FS_CALL(162, 32, in, out);
}

int32_t RXYEX_HVDSymlink(RxConnection *conn, const struct YEXFid *dirfid, const char *name,
                         const char *linkcontents, const struct YEXStoreStatus *instatus,
                         struct YEXFid *newfid, struct YEXFetchStatus *newstatus,
                         struct YEXFetchStatus *dirstatus, struct YEXCallBack *callback,
                         struct YEXVolSync *volsync)
{
    // The callback must not be NULL: rxyex_SymlinkCall would then take the four-value form and
    // decode the callback's place in the reply as the volume sync.
    return rxyex_SymlinkCall(conn, 163, 33, dirfid, name, linkcontents, instatus, newfid,
                             newstatus, dirstatus, callback, volsync);
}

int32_t RXYEX_ResidencyCmd(RxConnection *conn, const struct YEXFid *fid,
                           const struct ResidencyCmdInputs *inputs,
                           struct ResidencyCmdOutputs *outputs)
{
    // The fid is sent as a separate argument although the input record has a fid field of its own;
    // both go on the wire.
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXFid, fid),
                             RXSTUB_ARG(xdr_ResidencyCmdInputs, inputs)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_ResidencyCmdOutputs, outputs)};
    return FS_CALL(220, 34, in, out);
}
