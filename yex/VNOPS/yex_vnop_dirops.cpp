// Directories made and removed, and what every namespace operation shares:
// the decision whether the cached copy of a directory may take the change
// the server just made (else it is dropped and fetched again), the edits
// themselves, and the checks of a name.
#include "yex_vnodeops.h"

#include "dir/dir.h"

// Each operation checks the name, verifies the parent's status and refuses a read-only volume
// before it takes the first chunk of the directory and the parent's write lock. It then repeats
// the server call for as long as yex_Analyze asks. On success yex_LocalHero judges the cached
// chunk; only when it returns 1 do yexi_DirAdd or yexi_DirDel edit it. A negative result instead
// drops the parent's callback. The parent's write lock is held from before the call until the edit
// is done, so version, status and chunk change together.
#define STATCNT(f) (yex_cmstats[YEX_CS_##f]++)

namespace {

int dvSame(const struct DCache *tdc, const struct VCache *avc)
{
    return tdc->f.dvHigh == avc->m.DataVersion.high && tdc->f.dvLow == avc->m.DataVersion.low;
}

// The chunk's byte count follows the pages an edit added.
void followLength(struct DCache *tdc)
{
    // Only growth is recorded: with chunkBytes 2048, an edit that leaves the directory 4096 bytes
    // long raises it to 4096, while an equal or smaller length changes nothing and skips the lock.
    int32_t len = yex_dir_Length(&tdc->f.inode);
    if (len > tdc->f.chunkBytes) {
        ObtainWriteLock(&yex_xdcache, 620);
        yex_AdjustSize(tdc, len);
        ReleaseWriteLock(&yex_xdcache);
    }
}

} // namespace

int yexi_CheckName(const char *aname)
{
    // The null test must come first, as the later ones read the string. An empty name and one
    // holding a slash both give EINVAL, while a name of exactly DIR_MAXNAME bytes still passes the
    // length test below.
    if (aname == nullptr || aname[0] == 0 || strchr(aname, '/'))
        return EINVAL;
    if (strlen(aname) > DIR_MAXNAME)
        return ENAMETOOLONG;
    return 0;
}

// Makes a chunk unusable without freeing it: the uniquifier is zeroed in the entry and in the
// index table under yex_xdcache, so the two agree, then the entry is written out and its directory
// buffers are dropped. The caller's reference remains and must still be put.
void yexi_DiscardDirChunk(struct DCache *tdc)
{
    ObtainWriteLock(&yex_xdcache, 621);
    tdc->f.fid.Fid.Unique = 0;
    // A negative index has no slot in the table, so writing there would fall outside it.
    if (tdc->index >= 0)
        yex_indexUnique[tdc->index] = 0;
    tdc->dflags |= DFEntryMod;
    ReleaseWriteLock(&yex_xdcache);
    yex_WriteDCache(tdc, 1);
    DZap(&tdc->f.inode);
}

// Called after the server has made the entry, so a failed local edit is not reported as an error:
// the chunk is discarded and the operation still succeeds. The chunk must already have been
// accepted by yex_LocalHero.
void yexi_DirAdd(struct DCache *tdc, const char *aname, const struct YEXFid *fid)
{
    if (yex_dir_Create(&tdc->f.inode, aname, fid))
        yexi_DiscardDirChunk(tdc);
    else
        followLength(tdc);
}

void yexi_DirDel(struct DCache *tdc, const char *aname)
{
    if (yex_dir_Delete(&tdc->f.inode, aname))
        yexi_DiscardDirChunk(tdc);
}

// For a call that ended with a negative code, where it may be unknown whether the server made the
// change. With YEX_VSTATD cleared the cached status no longer counts as valid, and yex_LocalHero
// would refuse the chunk too. The caller holds the entry's write lock; site only labels the lock
// taken here.
void yexi_DropCallback(struct VCache *avc, int site)
{
    ObtainWriteLock(&yex_xcbhash, site);
    yex_DequeueCallback(avc);
    avc->states &= ~(YEX_VSTATD | YEX_VUNIQAUTH);
    avc->callback = nullptr;
    ReleaseWriteLock(&yex_xcbhash);
    osi_dnlc_purgedp(avc);
}

// Takes tvc's write lock itself, so the caller must not hold it. A count going from 2 to 1 is only
// recorded; from 1 to 0 it also lets yex_TryToSmush run, provided the file is not active and the
// credential is not the marker one.
void yexi_LinkGone(struct VCache *tvc, struct Cred *acred, int site)
{
    ObtainWriteLock(&tvc->lock, site);
    // The guard keeps a count already at zero from wrapping round to a large number.
    if (tvc->m.LinkCount > 0)
        tvc->m.LinkCount--;
    tvc->states &= ~YEX_VUNIQAUTH;
    vcache2inode(tvc);
    if (tvc->m.LinkCount == 0 && !osi_Active(tvc) && !yex_IsMarkerCred(acred))
        yex_TryToSmush(tvc, acred, 0);
    ReleaseWriteLock(&tvc->lock);
}

// Returns 1 when the chunk may take the edit, and has then already stamped it with the new
// version, so the caller must make the edit before it releases the entry's write lock. Otherwise
// old contents would pass as current. On 0 any chunk given has been discarded and must not be
// edited.
int yex_LocalHero(struct VCache *avc, struct DCache *adc, struct YEXFetchStatus *astat, int aincr)
{
    STATCNT(LocalHero);
    // The server's version must be the copy's plus this change alone: one
    // further on holds another client's change whose break has not come
    // yet, and an edited copy would be trusted at that version without it.
    uint64_t was = ((uint64_t)avc->m.DataVersion.high << 32) | avc->m.DataVersion.low;
    // Joining the halves lets the sum carry: low 0xffffffff plus 1 becomes high 1, low 0. With was
    // 7 and aincr 1, a reply of 8 keeps the chunk and a reply of 9 discards it.
    uint64_t now = ((uint64_t)astat->DataVersionHigh << 32) | astat->DataVersion;
    // Must be worked out before the status is overwritten below, because dvSame compares the chunk
    // with the version held before the change.
    int current = adc && dvSame(adc, avc) && avc->callback && (avc->states & YEX_VSTATD) &&
                  avc->cbExpires >= osi_Time() && now == was + (uint64_t)aincr;
    if (avc->states & YEX_VSTATD) {
        avc->m.Length = astat->Length;
        avc->m.DataVersion.high = astat->DataVersionHigh;
        avc->m.DataVersion.low = astat->DataVersion;
        avc->m.Date = astat->ClientModTime;
    }
    yex_icl_Event3(yex_iclSetp, CM_TRACE_LOCALHERO, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, ICL_TYPE_INT32, 0),
                   (long)avc, (long)current, (long)astat->DataVersion);
    if (current) {
        adc->dflags |= DFEntryMod;
        adc->f.dvHigh = avc->m.DataVersion.high;
        adc->f.dvLow = avc->m.DataVersion.low;
        return 1;
    }
    if (adc)
        yexi_DiscardDirChunk(adc);
    if (avc->states & YEX_VSTATD)
        osi_dnlc_purgedp(avc);
    return 0;
}

int yex_mkdir(struct VCache *adp, const char *aname, struct vattr *attrs, struct VCache **avcp, struct Cred *acred)
{
    STATCNT(mkdir);
    *avcp = nullptr;
    struct Req treq;
    int code = yex_InitReq(&treq, acred);
    if (code)
        return code;
    yex_icl_Event2(yex_iclSetp, CM_TRACE_MKDIR, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_STRING, 0, 0), (long)adp,
                   (long)aname);
    code = yexi_CheckName(aname);
    // yex_rmdir does not make this second test, so a name refused here can still be removed.
    if (code == 0 && !yex_ENameOK(aname))
        code = EINVAL;
    if (code)
        return code;
    code = yex_VerifyVCache(adp, &treq);
    if (code)
        return yex_CheckCode(code, &treq, 26);
    if (adp->states & YEX_VRO)
        return EROFS;

    struct YEXStoreStatus InStatus;
    memset(&InStatus, 0, sizeof InStatus);
    InStatus.Mask = YEX_SETMODTIME | YEX_SETMODE | YEX_SETGROUP;
    InStatus.ClientModTime = (uint32_t)osi_Time();
    // Only the permission, set-id and sticky bits go to the server; a mode of 040755 is sent as
    // 0755.
    InStatus.UnixModeBits = attrs->va_mode & 07777;
    InStatus.Group = acred->cr_gid;

    int32_t offset, len;
    // The chunk may be null, and it is fetched before the parent's lock is taken, so its version
    // can be out of date by the time of the call. yex_LocalHero checks both under the lock.
    struct DCache *tdc = yex_GetDCache(adp, 0, &treq, &offset, &len, YEX_GDC_SETLOCKS);
    ObtainWriteLock(&adp->lock, 153);
    struct CellFid newFid;
    struct YEXFetchStatus OutFidStatus, OutDirStatus;
    struct YEXCallBack CallBack;
    struct YEXVolSync tsync;
    memset(&newFid, 0, sizeof newFid);
    memset(&CallBack, 0, sizeof CallBack);
    struct Conn *tc;
    do {
        tc = yex_Conn(&adp->fid, &treq, SHARED_LOCK);
        if (tc) {
            struct timeval tv;
            yex_RPCTimingBegin(&tv);
            {
                // The inner block ends the drop of the global lock as soon as the call returns, so
                // the timing and yex_Analyze run with it held again. The parent's own lock stays
                // held throughout.
                osi_GlockDropped g;
                code = RXYEX_MakeDir(tc->id, &adp->fid.Fid, aname, &InStatus, &newFid.Fid, &OutFidStatus,
                                     &OutDirStatus, &CallBack, &tsync);
            }
            yex_RPCTimingEnd(yex_FSRPCTiming(YEX_STATS_FS_RPCIDX_MAKEDIR), &tv, code);
        } else
            code = -1;
    } while (yex_Analyze(tc, code, &adp->fid, &treq, YEX_STATS_FS_RPCIDX_MAKEDIR, SHARED_LOCK, nullptr));

    if (code) {
        if (code < 0)
            yexi_DropCallback(adp, 490);
        ReleaseWriteLock(&adp->lock);
        if (tdc)
            yex_PutDCache(tdc);
        return yex_CheckCode(code, &treq, 26);
    }
    if (yex_LocalHero(adp, tdc, &OutDirStatus, 1))
        yexi_DirAdd(tdc, aname, &newFid.Fid);
    if (tdc)
        yex_PutDCache(tdc);
    // A new subdirectory changes its parent's link count, and yex_LocalHero does not copy that
    // field, so it is taken from the reply here, whether or not the chunk was kept.
    adp->m.LinkCount = (uint16_t)OutDirStatus.LinkCount;
    vcache2inode(adp);
    ReleaseWriteLock(&adp->lock);

    // Cell and volume are filled in from the parent, since a new directory lives in its parent's
    // volume. The lookup that follows needs the complete fid.
    newFid.Cell = adp->fid.Cell;
    newFid.Fid.Volume = adp->fid.Fid.Volume;
    int32_t cached;
    struct VCache *tvc = yex_GetVCache(&newFid, &treq, &cached);
    if (tvc == nullptr)
        code = ENOENT;
    else {
        tvc->parentVnode = adp->fid.Fid.Vnode;
        tvc->parentUnique = adp->fid.Fid.Unique;
    }
    *avcp = tvc;
    return yex_CheckCode(code, &treq, 26);
}

int yex_rmdir(struct VCache *adp, const char *aname, struct Cred *acred)
{
    STATCNT(rmdir);
    struct Req treq;
    int code = yex_InitReq(&treq, acred);
    if (code)
        return code;
    yex_icl_Event2(yex_iclSetp, CM_TRACE_RMDIR, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_STRING, 0, 0), (long)adp,
                   (long)aname);
    code = yexi_CheckName(aname);
    if (code)
        return code;
    code = yex_VerifyVCache(adp, &treq);
    if (code)
        return yex_CheckCode(code, &treq, 27);
    if (adp->states & YEX_VRO)
        return EROFS;

    int32_t offset, len;
    struct DCache *tdc = yex_GetDCache(adp, 0, &treq, &offset, &len, YEX_GDC_SETLOCKS);
    ObtainWriteLock(&adp->lock, 154);
    struct VCache *tvc = nullptr;
    // The victim's fid has to be read from the chunk before the call, as yexi_DirDel erases the
    // name afterwards. If nothing is found tvc stays null and the removal goes on without it.
    if ((adp->states & YEX_VFOREIGN) && tdc) {
        struct CellFid unlinkFid;
        memset(&unlinkFid, 0, sizeof unlinkFid);
        if (yex_dir_Lookup(&tdc->f.inode, aname, &unlinkFid.Fid) == 0) {
            unlinkFid.Cell = adp->fid.Cell;
            unlinkFid.Fid.Volume = adp->fid.Fid.Volume;
            // An entry with no uniquifier does not identify a file fully, so it is resolved by
            // name through the parent. A complete fid is only looked for among the entries already
            // cached.
            if (unlinkFid.Fid.Unique == 0) {
                int32_t cached;
                tvc = yex_LookupVCache(&unlinkFid, &treq, &cached, adp, aname);
            } else {
                int32_t retry;
                ObtainReadLock(&yex_xvcache);
                tvc = yex_FindVCache(&unlinkFid, &retry, 0);
                ReleaseReadLock(&yex_xvcache);
            }
        }
    }

    struct YEXFetchStatus OutDirStatus;
    struct YEXVolSync tsync;
    struct Conn *tc;
    do {
        tc = yex_Conn(&adp->fid, &treq, SHARED_LOCK);
        if (tc) {
            struct timeval tv;
            yex_RPCTimingBegin(&tv);
            {
                osi_GlockDropped g;
                code = RXYEX_RemoveDir(tc->id, &adp->fid.Fid, aname, &OutDirStatus, &tsync);
            }
            yex_RPCTimingEnd(yex_FSRPCTiming(YEX_STATS_FS_RPCIDX_REMOVEDIR), &tv, code);
        } else
            code = -1;
    } while (yex_Analyze(tc, code, &adp->fid, &treq, YEX_STATS_FS_RPCIDX_REMOVEDIR, SHARED_LOCK, nullptr));

    if (code) {
        if (tdc)
            yex_PutDCache(tdc);
        if (code < 0)
            yexi_DropCallback(adp, 491);
        ReleaseWriteLock(&adp->lock);
        if (tvc)
            yex_PutVCache(tvc);
        return yex_CheckCode(code, &treq, 27);
    }
    adp->m.LinkCount = (uint16_t)OutDirStatus.LinkCount;
    if (yex_LocalHero(adp, tdc, &OutDirStatus, 1))
        yexi_DirDel(tdc, aname);
    if (tdc)
        yex_PutDCache(tdc);
    if (tvc) {
        osi_dnlc_purgedp(tvc);
        ObtainWriteLock(&tvc->lock, 155);
        // The removed directory's entry may still be in use elsewhere, so it is not destroyed: its
        // flag is cleared under its own lock and the reference from the lookup is given back.
        tvc->states &= ~YEX_VUNIQAUTH;
        ReleaseWriteLock(&tvc->lock);
        yex_PutVCache(tvc);
    } else
        osi_dnlc_remove(adp, aname, nullptr);
    vcache2inode(adp);
    ReleaseWriteLock(&adp->lock);
    return yex_CheckCode(0, &treq, 27);
}
