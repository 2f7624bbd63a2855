// Symbolic links and mount points made (a text beginning with '#' or '%'
// is a mount point), and link texts read back.
#include "yex_vnodeops.h"

// Creation sends the text to the server, edits the parent's chunk by the same rules as the other
// directory operations, then builds the new file's entry straight from the reply, link text
// included, so no further fetch is needed. Reading verifies the entry, has the cache type's
// HandleLink supply linkData under the entry's write lock, and copies it out. Both use linkData,
// so the text stored at creation must equal what a later reading would give.
#define STATCNT(f) (yex_cmstats[YEX_CS_##f]++)

int yex_symlink(struct VCache *adp, const char *aname, struct vattr *, const char *atargetName,
                struct Cred *acred)
{
    STATCNT(symlink);
    yex_icl_Event3(yex_iclSetp, CM_TRACE_SYMLINK, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_STRING, ICL_TYPE_STRING, 0),
                   (long)adp, (long)aname, (long)atargetName);
    // The dynamic root is handled apart, before any request is set up; its handler receives the
    // name and text without the checks made below.
    if (yex_IsDynroot(adp))
        return yex_DynrootVOPSymlink(adp, acred, aname, atargetName);
    struct Req treq;
    int code = yex_InitReq(&treq, acred);
    if (code)
        return code;
    code = yexi_CheckName(aname);
    if (code)
        return code;
    // a text its reading would refuse is not made
    if (atargetName == nullptr)
        return EINVAL;
    size_t tlen = strlen(atargetName);
    if (tlen > YEX_MAXLINKTEXT)
        return ENAMETOOLONG;
    code = yex_VerifyVCache(adp, &treq);
    if (code)
        return yex_CheckCode(code, &treq, 30);
    if (adp->states & YEX_VRO)
        return EROFS;

    struct YEXStoreStatus InStatus;
    memset(&InStatus, 0, sizeof InStatus);
    InStatus.Mask = YEX_SETMODTIME | YEX_SETMODE;
    InStatus.ClientModTime = (uint32_t)osi_Time();
    // One more than the length to be kept in linkData. For "abc" it is 4 and 3 bytes are kept; for
    // the mount point text "#a." it is 3 and 2 bytes are kept. The floor of 2 keeps a lone "#"
    // from ending up empty.
    uint32_t alen;
    if (atargetName[0] == '#' || atargetName[0] == '%') {
        InStatus.UnixModeBits = 0644;   // a mount point
        alen = tlen < 2 ? 2 : (uint32_t)tlen;
    } else {
        InStatus.UnixModeBits = 0755;
        alen = (uint32_t)tlen + 1;
    }

    int32_t offset, len;
    struct DCache *tdc = yex_GetDCache(adp, 0, &treq, &offset, &len, YEX_GDC_SETLOCKS);
    // The volume may be null. When found, it is needed until the callback is queued near the end,
    // so each exit from here on must put it back.
    struct Volume *volp = yex_FindVolume(&adp->fid, READ_LOCK);
    ObtainWriteLock(&adp->lock, 156);
    // Read once under the lock, so the kind of call made and the later treatment of the callback
    // agree.
    int foreign = adp->states & YEX_VFOREIGN;
    struct CellFid newFid;
    struct YEXFetchStatus OutFidStatus, OutDirStatus;
    struct YEXCallBack CallBack;
    struct YEXVolSync tsync;
    memset(&newFid, 0, sizeof newFid);
    memset(&CallBack, 0, sizeof CallBack);
    struct server *hostp = nullptr;
    int32_t startTime = 0;
    struct Conn *tc;
    do {
        tc = yex_Conn(&adp->fid, &treq, SHARED_LOCK);
        if (tc) {
            // Server and start time are set anew on each try, so they describe the call whose
            // reply is used. The time is taken before the call, which makes the computed expiry
            // early rather than late.
            hostp = tc->srvr->server;
            startTime = osi_Time();
            struct timeval tv;
            yex_RPCTimingBegin(&tv);
            {
                osi_GlockDropped g;
                if (foreign)
                    code = RXYEX_HVDSymlink(tc->id, &adp->fid.Fid, aname, atargetName, &InStatus, &newFid.Fid,
                                            &OutFidStatus, &OutDirStatus, &CallBack, &tsync);
                else
                    code = RXYEX_Symlink(tc->id, &adp->fid.Fid, aname, atargetName, &InStatus, &newFid.Fid,
                                         &OutFidStatus, &OutDirStatus, &tsync);
            }
            yex_RPCTimingEnd(yex_FSRPCTiming(YEX_STATS_FS_RPCIDX_SYMLINK), &tv, code);
        } else
            code = -1;
    } while (yex_Analyze(tc, code, &adp->fid, &treq, YEX_STATS_FS_RPCIDX_SYMLINK, SHARED_LOCK, nullptr));

    if (code) {
        if (code < 0)
            yexi_DropCallback(adp, 499);
        ReleaseWriteLock(&adp->lock);
        if (tdc)
            yex_PutDCache(tdc);
        if (volp)
            yex_PutVolume(volp, READ_LOCK);
        return yex_CheckCode(code, &treq, 31);
    }
    if (yex_LocalHero(adp, tdc, &OutDirStatus, 1))
        yexi_DirAdd(tdc, aname, &newFid.Fid);
    if (tdc)
        yex_PutDCache(tdc);
    newFid.Cell = adp->fid.Cell;
    newFid.Fid.Volume = adp->fid.Fid.Volume;
    vcache2inode(adp);
    ReleaseWriteLock(&adp->lock);

    // No module lock was held across the call; an entry someone made for
    // the new fid meanwhile is taken rather than doubled.
    ObtainWriteLock(&yex_xvcache, 40);
    // The write lock spans both the search and the creation, so no second entry for this fid can
    // slip in between them.
    int32_t retry;
    struct VCache *tvc = yex_FindVCache(&newFid, &retry, 0);
    if (tvc == nullptr)
        tvc = yex_NewVCache(&newFid, hostp);
    if (tvc == nullptr)
        code = ENOENT;
    else {
        ObtainWriteLock(&tvc->lock, 157);
        ObtainWriteLock(&yex_xcbhash, 500);
        tvc->callback = hostp;
        tvc->states |= YEX_VSTATD;
        tvc->states &= ~YEX_VBULKPENDING;
        // Only the foreign call returns a callback with a lifetime: a start of 1000 and an
        // ExpirationTime of 3600 give an expiry of 4600. Otherwise the expiry is the largest
        // 32-bit time, and no timed entry is queued.
        if (foreign) {
            tvc->states |= YEX_VFOREIGN;
            tvc->cbExpires = (int32_t)((uint32_t)startTime + CallBack.ExpirationTime);
            yex_QueueCallback(tvc, CallBack.ExpirationTime / 128, volp);
        } else
            tvc->cbExpires = 0x7fffffff;
        ReleaseWriteLock(&yex_xcbhash);
        tvc->parentVnode = adp->fid.Fid.Vnode;
        tvc->parentUnique = adp->fid.Fid.Unique;
        yex_ProcessFS(tvc, &OutFidStatus, &treq);
        // a mount point's text loses its final '.', as its reading does
        if (tvc->linkData == nullptr)
            code = yex_SetLinkData(tvc, atargetName, alen - 1 < tlen ? alen - 1 : (uint32_t)tlen);
        ReleaseWriteLock(&tvc->lock);
    }
    ReleaseWriteLock(&yex_xvcache);
    if (tvc)
        yex_PutVCache(tvc);
    if (volp)
        yex_PutVolume(volp, READ_LOCK);
    return yex_CheckCode(code, &treq, 31);
}

int yex_readlink(struct VCache *avc, struct uio *auio, struct Cred *acred)
{
    STATCNT(readlink);
    struct Req treq;
    int code = yex_InitReq(&treq, acred);
    if (code)
        return code;
    yex_icl_Event1(yex_iclSetp, CM_TRACE_READLINK, ICL_CM_TYPE(ICL_TYPE_POINTER, 0, 0, 0), (long)avc);
    code = yex_VerifyVCache(avc, &treq);
    if (code)
        return yex_CheckCode(code, &treq, 32);
    // The type is known only once the status is verified, so this test cannot move above that
    // call.
    if (vType(avc) != YEX_IFLNK)
        return EINVAL;
    ObtainWriteLock(&avc->lock, 158);
    code = (*yex_cacheType->HandleLink)(avc, &treq);
    if (code == 0) {
        if (avc->linkData) {
            // Copying to the caller's memory may fault and sleep, so the global lock is dropped
            // for it. The entry's write lock stays held, which keeps linkData in place. The
            // terminating zero is not copied.
            osi_GlockDropped g;
            uiomove(avc->linkData, (int)strlen(avc->linkData), UIO_READ, auio);
        } else
            code = EIO;
    }
    ReleaseWriteLock(&avc->lock);
    return yex_CheckCode(code, &treq, 32);
}
