// Hard links: one more name for an existing file, in a directory of the
// same volume.
#include "yex_vnodeops.h"

// Adds the name at the server under the directory's write lock, then brings two cached entries
// into line. The directory's chunk is edited if yex_LocalHero accepts it, and the linked file gets
// its new count and loses its valid status. The directory's lock is released before the file's is
// taken, so the two are not held together here.
#define STATCNT(f) (yex_cmstats[YEX_CS_##f]++)

int yex_link(struct VCache *avc, struct VCache *adp, const char *aname, struct Cred *acred)
{
    STATCNT(link);
    struct Req treq;
    int code = yex_InitReq(&treq, acred);
    if (code)
        return code;
    yex_icl_Event3(yex_iclSetp, CM_TRACE_LINK, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_POINTER, ICL_TYPE_STRING, 0),
                   (long)adp, (long)avc, (long)aname);
    code = yexi_CheckName(aname);
    if (code)
        return code;
    // A directory entry carries no volume of its own, so a link cannot lead out of its volume. The
    // cell is compared as well, because volume numbers identify a volume only within one cell.
    if (avc->fid.Cell != adp->fid.Cell || avc->fid.Fid.Volume != adp->fid.Fid.Volume)
        return EXDEV;
    code = yex_VerifyVCache(adp, &treq);
    if (code)
        return yex_CheckCode(code, &treq, 22);
    if (adp->states & YEX_VRO)
        return EROFS;

    int32_t offset, len;
    struct DCache *tdc = yex_GetDCache(adp, 0, &treq, &offset, &len, YEX_GDC_SETLOCKS);
    ObtainWriteLock(&adp->lock, 145);
    struct YEXFetchStatus OutFidStatus, OutDirStatus;
    struct YEXVolSync tsync;
    struct Conn *tc;
    do {
        tc = yex_Conn(&adp->fid, &treq, SHARED_LOCK);
        if (tc) {
            struct timeval tv;
            yex_RPCTimingBegin(&tv);
            {
                osi_GlockDropped g;
                code = RXYEX_Link(tc->id, &adp->fid.Fid, aname, &avc->fid.Fid, &OutFidStatus, &OutDirStatus, &tsync);
            }
            yex_RPCTimingEnd(yex_FSRPCTiming(YEX_STATS_FS_RPCIDX_LINK), &tv, code);
        } else
            code = -1;
    } while (yex_Analyze(tc, code, &adp->fid, &treq, YEX_STATS_FS_RPCIDX_LINK, SHARED_LOCK, nullptr));

    if (code) {
        if (tdc)
            yex_PutDCache(tdc);
        // On a negative code the link may or may not exist at the server, so the directory's
        // cached status is given up. A positive code leaves it as it was.
        if (code < 0)
            yexi_DropCallback(adp, 492);
        ReleaseWriteLock(&adp->lock);
        return yex_CheckCode(code, &treq, 22);
    }
    if (yex_LocalHero(adp, tdc, &OutDirStatus, 1))
        yexi_DirAdd(tdc, aname, &avc->fid.Fid);
    if (tdc)
        yex_PutDCache(tdc);
    vcache2inode(adp);
    ReleaseWriteLock(&adp->lock);

    // the file's link count changed: its status is fetched again, and
    // until then it has the count the server gave (a remove that follows
    // lowers that, not the old one)
    ObtainWriteLock(&avc->lock, 146);
    avc->m.LinkCount = (uint16_t)OutFidStatus.LinkCount;
    vcache2inode(avc);
    ObtainWriteLock(&yex_xcbhash, 493);
    yex_DequeueCallback(avc);
    // Clearing the flag makes the next verification fetch the status again. It is done under
    // yex_xcbhash together with the dequeue, so callback state and flag change as one.
    avc->states &= ~YEX_VSTATD;
    ReleaseWriteLock(&yex_xcbhash);
    if (yex_IsDirVC(avc))
        osi_dnlc_purgedp(avc);
    ReleaseWriteLock(&avc->lock);
    return yex_CheckCode(0, &treq, 22);
}
