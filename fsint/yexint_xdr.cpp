/* XDR routines of the file-server interface's records: each moves its
 * fields in order and stops at the first that fails. */
#include "fsint/yexint.h"

#include "yex/yex_uuid.h"

// Converts the interface's records between memory and an XDR stream; the stream's mode sets the
// direction, so one routine serves encoding and decoding. Larger records are composed from the
// routines of smaller ones, down to single values and runs of words, and a nonzero return means
// success. The order of calls is the wire format, so it may only change together with the peer.
// Where a run starts at a named field and continues over its neighbours, the field order and the
// absence of padding in the structure matter too.
#define XDR_SCALAR(name, type, prim) \
    int xdr_##name(XdrStream *xdrs, type *p) { return prim(xdrs, p); }

// The pointer is passed on without a cast, so a type whose base differs from its primitive's fails
// to compile.
XDR_SCALAR(VolumeId, VolumeId, xdr_u_int)
XDR_SCALAR(VolId, VolId, xdr_u_int)
XDR_SCALAR(VnodeId, VnodeId, xdr_u_int)
XDR_SCALAR(Unique, Unique, xdr_u_int)
XDR_SCALAR(UserId, UserId, xdr_u_int)
XDR_SCALAR(FileVersion, FileVersion, xdr_u_int)
XDR_SCALAR(ErrorCode, ErrorCode, xdr_int)
XDR_SCALAR(Rights, Rights, xdr_int)
XDR_SCALAR(TarnDataType, TarnDataType, xdr_int)
XDR_SCALAR(TarnVolumeType, TarnVolumeType, xdr_int)
XDR_SCALAR(TarnLockType, TarnLockType, xdr_int)
XDR_SCALAR(TarnOfflineType, TarnOfflineType, xdr_int)

int xdr_DiskName(XdrStream *xdrs, struct DiskName *p)
{
    // Fixed-length bytes with no count on the wire; sizeof works only because name is an array in
    // the structure.
    return xdr_opaque(xdrs, p->name, sizeof p->name);
}

int xdr_BD(XdrStream *xdrs, struct BD *p)
{
    return xdr_int(xdrs, &p->host) && xdr_int(xdrs, &p->portal) && xdr_int(xdrs, &p->session);
}

int xdr_YEXFid(XdrStream *xdrs, struct YEXFid *p)
{
    return xdr_u_int(xdrs, &p->Volume) && xdr_u_int(xdrs, &p->Vnode) &&
           xdr_u_int(xdrs, &p->Unique);
}

int xdr_TarnFid(XdrStream *xdrs, TarnFid *p)
{
    return xdr_YEXFid(xdrs, p);
}

int xdr_YEXCallBack(XdrStream *xdrs, struct YEXCallBack *p)
{
    return xdr_u_int(xdrs, &p->CallBackVersion) && xdr_u_int(xdrs, &p->ExpirationTime) &&
           xdr_u_int(xdrs, &p->CallBackType);
}

int xdr_YEXVolSync(XdrStream *xdrs, struct YEXVolSync *p)
{
    // Six words, 24 bytes, always sent in full.
    return rxstub_words(xdrs, p->spare, 6);
}

int xdr_YEXFetchStatus(XdrStream *xdrs, struct YEXFetchStatus *p)
{
    // Treats the structure as 21 consecutive 32-bit words from StatusVersion on, 84 bytes. A field
    // added, removed or widened within that run shifts all that follow it.
    return rxstub_words(xdrs, &p->StatusVersion, 21);
}

int xdr_YEXOldFetchStatus(XdrStream *xdrs, struct YEXOldFetchStatus *p)
{
    return rxstub_words(xdrs, p->word, 16);
}

int xdr_YEXStoreStatus(XdrStream *xdrs, struct YEXStoreStatus *p)
{
    // Mask and the five words after it, taken as one run.
    return rxstub_words(xdrs, &p->Mask, 6);
}

int xdr_YEXOpaque(XdrStream *xdrs, struct YEXOpaque *p)
{
    // The length goes first, then the bytes padded to a multiple of 4: 5 bytes take 4 + 8 = 12. A
    // length above YEXOPAQUEMAX fails.
    return xdr_bytes(xdrs, &p->YEXOpaque_val, &p->YEXOpaque_len, YEXOPAQUEMAX);
}

// Depends on the naming rule that record X has fields X_val and X_len. The wire form is a count
// and then the elements; a count above max fails. Two fids in YEXCBFids take 4 + 2 * 12 = 28
// bytes.
#define XDR_COUNTED(name, elem, elproc, max)                                                \
    int xdr_##name(XdrStream *xdrs, struct name *p)                                        \
    {                                                                                      \
        return xdr_arrayN(xdrs, (char **)&p->name##_val, &p->name##_len, max, sizeof(elem), \
                          RXSTUB_ELEM(elproc));                                            \
    }

XDR_COUNTED(YEXCBFids, struct YEXFid, xdr_YEXFid, YEXCBMAX)
XDR_COUNTED(YEXCBs, struct YEXCallBack, xdr_YEXCallBack, YEXCBMAX)
XDR_COUNTED(YEXBulkStats, struct YEXFetchStatus, xdr_YEXFetchStatus, YEXCBMAX)
XDR_COUNTED(TarnIds, int32_t, xdr_int, YEXIDMAX)
XDR_COUNTED(IPAddrs, int32_t, xdr_int, YEXIDMAX)
XDR_COUNTED(YEX_CollData, int32_t, xdr_int, YEX_COLLDATA_MAX)
XDR_COUNTED(YEXCB_CollData, int32_t, xdr_int, YEXCB_COLLDATA_MAX)
XDR_COUNTED(cacheConfig, uint32_t, xdr_u_int, XDR_NOLIMIT)

int xdr_YEXDBLockDesc(XdrStream *xdrs, struct YEXDBLockDesc *p)
{
    // XDR gives a char or short a full 4-byte unit, so these eight fields take 32 bytes on the
    // wire and cannot be moved as a block.
    return xdr_char(xdrs, &p->waitStates) && xdr_char(xdrs, &p->exclLocked) &&
           xdr_short(xdrs, &p->readersReading) && xdr_short(xdrs, &p->numWaiting) &&
           xdr_short(xdrs, &p->spare) && xdr_int(xdrs, &p->pid_last_reader) &&
           xdr_int(xdrs, &p->pid_writer) && xdr_int(xdrs, &p->src_indicator);
}

int xdr_YEXDBLock(XdrStream *xdrs, struct YEXDBLock *p)
{
    return rxstub_chars(xdrs, p->name, sizeof p->name) && xdr_YEXDBLockDesc(xdrs, &p->lock);
}

int xdr_YEXDBCacheEntry(XdrStream *xdrs, struct YEXDBCacheEntry *p)
{
    // The wire order puts the lock between DataVersion and callback; 22 units in all, 88 bytes.
    return xdr_int(xdrs, &p->addr) && xdr_int(xdrs, &p->cell) &&
           xdr_YEXFid(xdrs, &p->netFid) && xdr_int(xdrs, &p->Length) &&
           xdr_int(xdrs, &p->DataVersion) && xdr_YEXDBLockDesc(xdrs, &p->lock) &&
           xdr_int(xdrs, &p->callback) && xdr_int(xdrs, &p->cbExpires) &&
           xdr_short(xdrs, &p->refCount) && xdr_short(xdrs, &p->opens) &&
           xdr_short(xdrs, &p->writers) && xdr_char(xdrs, &p->mvstat) &&
           xdr_char(xdrs, &p->states);
}

int xdr_interfaceAddr(XdrStream *xdrs, struct interfaceAddr *p)
{
    // The three arrays are moved at full size whatever numberOfInterfaces says, so entries beyond
    // the count travel too.
    return xdr_int(xdrs, &p->numberOfInterfaces) && xdr_yexUUID(xdrs, &p->uuid) &&
           rxstub_iwords(xdrs, p->addr_in, YEX_MAX_INTERFACE_ADDR) &&
           rxstub_iwords(xdrs, p->subnetmask, YEX_MAX_INTERFACE_ADDR) &&
           rxstub_iwords(xdrs, p->mtu, YEX_MAX_INTERFACE_ADDR);
}

// Gets a bare pointer, so the caller must provide room for YEX_MAXSERVERS entries.
int xdr_serverList(XdrStream *xdrs, int32_t *p)
{
    return rxstub_iwords(xdrs, p, YEX_MAXSERVERS);
}

int xdr_YEXFetchVolumeStatus(XdrStream *xdrs, struct YEXFetchVolumeStatus *p)
{
    // The four flags are moved singly because each widens to 4 bytes; Type and the five integers
    // after it then go as one run.
    return xdr_int(xdrs, &p->Vid) && xdr_int(xdrs, &p->ParentId) &&
           xdr_char(xdrs, &p->Online) && xdr_char(xdrs, &p->InService) &&
           xdr_char(xdrs, &p->Blessed) && xdr_char(xdrs, &p->NeedsSalvage) &&
           rxstub_iwords(xdrs, &p->Type, 6);
}

int xdr_VolumeStatus(XdrStream *xdrs, VolumeStatus *p)
{
    return xdr_YEXFetchVolumeStatus(xdrs, p);
}

int xdr_YEXStoreVolumeStatus(XdrStream *xdrs, struct YEXStoreVolumeStatus *p)
{
    return rxstub_iwords(xdrs, &p->Mask, 3);
}

int xdr_VolumeInfo(XdrStream *xdrs, struct VolumeInfo *p)
{
    return xdr_u_int(xdrs, &p->Vid) && xdr_int(xdrs, &p->Type) && rxstub_words(xdrs, p->Info, 14);
}

int xdr_YEXVolumeInfo(XdrStream *xdrs, struct YEXVolumeInfo *p)
{
    // The first 16 words match xdr_VolumeInfo. The 8 ports follow without a count, each short
    // widened to 4 bytes, for 64 + 32 = 96 bytes.
    return xdr_u_int(xdrs, &p->Vid) && xdr_int(xdrs, &p->Type) &&
           rxstub_words(xdrs, p->Info, 14) &&
           xdr_vector(xdrs, (char *)p->Ports, 8, sizeof p->Ports[0], RXSTUB_ELEM(xdr_u_short));
}

int xdr_TarnDisk(XdrStream *xdrs, struct TarnDisk *p)
{
    return xdr_int(xdrs, &p->BlocksAvailable) && xdr_int(xdrs, &p->TotalBlocks) &&
           xdr_DiskName(xdrs, &p->Name);
}

int xdr_TarnStatistics(XdrStream *xdrs, struct TarnStatistics *p)
{
    // The split into runs follows the signedness of the fields. They add up to 45 words, 180
    // bytes, and then exactly 10 disk records follow, used or not.
    return rxstub_words(xdrs, p->a, 5) && xdr_int(xdrs, &p->b) && rxstub_words(xdrs, p->c, 4) &&
           xdr_int(xdrs, &p->d) && rxstub_words(xdrs, p->e, 3) && xdr_int(xdrs, &p->f) &&
           rxstub_words(xdrs, p->g, 6) && rxstub_iwords(xdrs, p->h, 24) &&
           xdr_vector(xdrs, (char *)p->Disks, 10, sizeof p->Disks[0], RXSTUB_ELEM(xdr_TarnDisk));
}

// Common end of both residency records. Each row of values is a pair of 32-bit halves moved as one
// 64-bit number, so values must have at least three rows.
static int xdr_residency_tail(XdrStream *xdrs, int32_t (*values)[2], uint32_t *args, char *text)
{
    return xdr_int64(xdrs, values[0]) && xdr_int64(xdrs, values[1]) &&
           xdr_int64(xdrs, values[2]) && rxstub_words(xdrs, args, RESIDENCY_ARGS) &&
           rxstub_chars(xdrs, text, RESIDENCY_TEXT);
}

int xdr_ResidencyCmdInputs(XdrStream *xdrs, struct ResidencyCmdInputs *p)
{
    return xdr_int(xdrs, &p->command) && xdr_YEXFid(xdrs, &p->fid) &&
           xdr_residency_tail(xdrs, p->values, p->args, p->text);
}

int xdr_ResidencyCmdOutputs(XdrStream *xdrs, struct ResidencyCmdOutputs *p)
{
    // Differs from the inputs only in its head: a code and a full fetch status in place of the
    // command and fid.
    return xdr_int(xdrs, &p->code) && xdr_YEXFetchStatus(xdrs, &p->status) &&
           xdr_residency_tail(xdrs, p->values, p->args, p->text);
}
