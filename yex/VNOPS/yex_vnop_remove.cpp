// Remove: a name taken from its directory. A file still open elsewhere is
// moved to a hidden name in the same directory instead, fetched whole so
// that it stays readable, and removed when its last user goes.
#include "yex_vnodeops.h"

#include "dir/dir.h"
#include "yex/yex_random.h"

#define STATCNT(f) (yex_cmstats[YEX_CS_##f]++)

namespace {

int dvSame(const struct DCache *tdc, const struct VCache *avc)
{
    return tdc->f.dvHigh == avc->m.DataVersion.high && tdc->f.dvLow == avc->m.DataVersion.low;
}

// The hidden name is kept in the mount-target slot (a small buffer either
// way), which a regular file never uses otherwise.
char *unlinkedName(struct VCache *avc)
{
    return reinterpret_cast<char *>(avc->mountTarget);
}
void setUnlinkedName(struct VCache *avc, char *aname)
{
    // Only the pointer is stored, so the entry now owns the name. It must come from
    // osi_AllocSmallSpace, because it is later given back with osi_FreeSmallSpace.
    avc->mountTarget = reinterpret_cast<struct CellFid *>(aname);
}

// Whether the directory already holds the name: the cached copy answers
// when it is current, else the server. A doubtful answer counts as taken.
int nameTaken(struct VCache *adp, struct DCache *tdc, const char *aname, struct Req *areq)
{
    struct YEXFid fid;
    // The local answer needs a chunk that matches a valid status; a stale copy could miss a name
    // that another client has made.
    if (tdc && (adp->states & YEX_VSTATD) && dvSame(tdc, adp))
        return yex_dir_Lookup(&tdc->f.inode, aname, &fid) != ENOENT;
    struct CellFid nfid;
    struct YEXFetchStatus st;
    struct YEXCallBack cb;
    struct YEXVolSync sync;
    int code = yex_RemoteLookup(&adp->fid, areq, aname, &nfid, &st, &cb, nullptr, &sync);
    // Only a clear "not there" frees the name: ENOENT gives 0, while a hit (0) or a network
    // failure (-1) gives 1, and the caller tries another name.
    return !(code == ENOENT || code == YEX_VNOVNODE);
}

} // namespace

// Builds the prefix followed by up to four hex digits, lowest first: 0x1A2F becomes "F2A1", and 0
// leaves the bare prefix. Names can repeat, so yex_remove checks each with nameTaken. The caller
// owns the buffer.
char *newname(void)
{
    static const char digits[] = "0123456789ABCDEF";
    uint32_t rand = yex_random() & 0xffff;
    char *tp = static_cast<char *>(osi_AllocSmallSpace(YEX_SMALLOCSIZ));
    strcpy(tp, YEX_UNLINKED_PREFIX);
    char *gp = tp + strlen(tp);
    while (rand) {
        *gp++ = digits[rand & 0xf];
        rand >>= 4;
    }
    *gp = 0;
    return tp;
}

// Removes the name at the server, then in the cached directory. The caller comes with adp
// write-locked and with references to tdc and tvc, either of which may be null. On success and
// failure alike this releases the lock and both references, so the caller must not touch them
// afterwards; the reference to adp stays the caller's.
int yexremove(struct VCache *adp, struct DCache *tdc, struct VCache *tvc, const char *aname, struct Cred *acred,
              struct Req *treqp)
{
    struct YEXFetchStatus OutDirStatus;
    struct YEXVolSync tsync;
    struct Conn *tc;
    int code;
    do {
        tc = yex_Conn(&adp->fid, treqp, SHARED_LOCK);
        if (tc) {
            struct timeval tv;
            yex_RPCTimingBegin(&tv);
            {
                // The global lock is dropped for the call to the server, so that others can run
                // while it waits.
                osi_GlockDropped g;
                code = RXYEX_RemoveFile(tc->id, &adp->fid.Fid, aname, &OutDirStatus, &tsync);
            }
            yex_RPCTimingEnd(yex_FSRPCTiming(YEX_STATS_FS_RPCIDX_REMOVEFILE), &tv, code);
        } else
            code = -1;
    } while (yex_Analyze(tc, code, &adp->fid, treqp, YEX_STATS_FS_RPCIDX_REMOVEFILE, SHARED_LOCK, nullptr));

    osi_dnlc_remove(adp, aname, tvc);
    if (code) {
        if (tdc)
            yex_PutDCache(tdc);
        if (tvc)
            yex_PutVCache(tvc);
        // A negative code leaves it unknown whether the server did the removal, so the directory's
        // callback is dropped and its cached status no longer relied on.
        if (code < 0)
            yexi_DropCallback(adp, 497);
        ReleaseWriteLock(&adp->lock);
        return yex_CheckCode(code, treqp, 21);
    }
    // The cached directory is edited only if yex_LocalHero accepts it against the status the
    // server returned.
    if (yex_LocalHero(adp, tdc, &OutDirStatus, 1))
        yexi_DirDel(tdc, aname);
    if (tdc)
        yex_PutDCache(tdc);
    vcache2inode(adp);
    ReleaseWriteLock(&adp->lock);
    if (tvc) {
        // The file's own entry is brought up to date only after the directory's lock is gone, so
        // the two are not held together here.
        yexi_LinkGone(tvc, acred, 141);
        yex_PutVCache(tvc);
    }
    return 0;
}

// Settles which file the name leads to, then either hides it through yexrename, if it is still
// open, or hands lock and references to yexremove.
int yex_remove(struct VCache *adp, const char *aname, struct Cred *acred)
{
    STATCNT(remove);
    yex_icl_Event2(yex_iclSetp, CM_TRACE_REMOVE, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_STRING, 0, 0), (long)adp,
                   (long)aname);
    if (yex_IsDynroot(adp))
        return yex_DynrootVOPRemove(adp, acred, aname);
    struct Req treq;
    int code = yex_InitReq(&treq, acred);
    if (code)
        return code;
    code = yexi_CheckName(aname);
    if (code)
        return code;

    struct DCache *tdc;
    // The chunk is fetched before the directory is locked, so its version may be outdated by the
    // time the lock is held. The loop repeats until both agree under the lock. A null chunk is let
    // through: the removal can still be done at the server, only without local knowledge of the
    // name.
    for (;;) {
        code = yex_VerifyVCache(adp, &treq);
        if (code)
            return yex_CheckCode(code, &treq, 23);
        if (adp->states & YEX_VRO)
            return EROFS;
        int32_t offset, len;
        tdc = yex_GetDCache(adp, 0, &treq, &offset, &len, YEX_GDC_SETLOCKS);
        ObtainWriteLock(&adp->lock, 142);
        if ((adp->states & YEX_VSTATD) && (tdc == nullptr || dvSame(tdc, adp)))
            break;
        ReleaseWriteLock(&adp->lock);
        if (tdc)
            yex_PutDCache(tdc);
    }

    struct VCache *tvc = osi_dnlc_lookup(adp, aname, WRITE_LOCK);
    if (tvc == nullptr && tdc) {
        struct CellFid unlinkFid;
        memset(&unlinkFid, 0, sizeof unlinkFid);
        if (yex_dir_Lookup(&tdc->f.inode, aname, &unlinkFid.Fid) == 0) {
            unlinkFid.Cell = adp->fid.Cell;
            unlinkFid.Fid.Volume = adp->fid.Fid.Volume;
            // An entry without a unique number does not identify the file fully, so it is looked
            // up by name. Otherwise the cached entries are enough: a file with no entry here
            // cannot be open here.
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

    if (tvc && osi_Active(tvc)) {
        // the data is kept here before the server lets it go
        ReleaseWriteLock(&adp->lock);
        ObtainWriteLock(&tvc->lock, 143);
        FetchWholeEnchilada(tvc, &treq);
        ReleaseWriteLock(&tvc->lock);
        ObtainWriteLock(&adp->lock, 144);
    }

    osi_dnlc_remove(adp, aname, tvc);

    // One reference is this call's own, so more than one means another user. A file already hidden
    // is not hidden again; removing a further name of it goes the ordinary way.
    if (tvc && atomic_read(&tvc->v.i_count) > 1 && tvc->opens > 0 && !(tvc->states & YEX_VUNLINKED)) {
        // A hidden name that is not there yet: the server's rename would
        // replace (and so destroy) a file that has it.
        char *unlname = nullptr;
        for (int tries = 0; tries < 16 && unlname == nullptr; tries++) {
            unlname = newname();
            if (nameTaken(adp, tdc, unlname, &treq)) {
                osi_FreeSmallSpace(unlname);
                unlname = nullptr;
            }
        }
        // yexrename locks the directory itself and would wait for this very thread if the lock
        // were kept.
        ReleaseWriteLock(&adp->lock);
        if (unlname == nullptr)
            code = EBUSY;
        else
            code = yexrename(adp, aname, adp, unlname, acred);
        if (code == 0) {
            ObtainWriteLock(&tvc->lock, 140);
            if (unlinkedName(tvc))
                osi_FreeSmallSpace(unlinkedName(tvc));
            setUnlinkedName(tvc, unlname);
            // the hidden name is removed from this directory, whichever
            // other names the file has
            tvc->parentVnode = adp->fid.Fid.Vnode;
            tvc->parentUnique = adp->fid.Fid.Unique;
            // The new reference is counted before the old credential is freed: if both are the
            // same, its count cannot fall to zero in between.
            acred->cr_ref++;
            if (tvc->removeCred)
                crfree(tvc->removeCred);
            tvc->removeCred = acred;
            tvc->states |= YEX_VUNLINKED;
            ReleaseWriteLock(&tvc->lock);
        } else if (unlname)
            osi_FreeSmallSpace(unlname);
        if (tdc)
            yex_PutDCache(tdc);
        yex_PutVCache(tvc);
        return code;
    }
    return yexremove(adp, tdc, tvc, aname, acred, &treq);
}

// Finishes what yex_remove put off, by removing the hidden name. With doit 0 it acts only on
// entries marked YEX_VDEFERREMOVE, those an earlier call found locked.
int yex_remunlink(struct VCache *avc, int doit)
{
    STATCNT(remunlink);
    if (NBObtainWriteLock(&avc->lock, 423)) {
        // busy (the caller may be the holder): the daemon's sweep finishes
        // it, rather than nobody
        if (avc->states & YEX_VUNLINKED)
            avc->states |= YEX_VDEFERREMOVE;
        return 0;
    }
    if (!(avc->states & YEX_VUNLINKED) || !unlinkedName(avc)) {
        avc->states &= ~YEX_VDEFERREMOVE;
        ReleaseWriteLock(&avc->lock);
        return 0;
    }
    if (!doit && !(avc->states & YEX_VDEFERREMOVE)) {
        ReleaseWriteLock(&avc->lock);
        return 0;
    }
    struct Req treq;
    struct Cred *cred = avc->removeCred;
    int code = yex_InitReq(&treq, cred ? cred : &yex_osi_cred);
    // The hidden name and the flags are still in place here, so a later call can try again.
    if (code) {
        ReleaseWriteLock(&avc->lock);
        return code;
    }
    // Name, credential and flags are taken from the entry under its lock, so a second call finds
    // nothing to do. From here on this call owns the name and the credential and frees both at the
    // end.
    char *unlname = unlinkedName(avc);
    setUnlinkedName(avc, nullptr);
    avc->removeCred = nullptr;
    // This reference is the one yexremove gives back; if the directory cannot be had, it is given
    // back below instead.
    atomic_inc(&avc->v.i_count);
    avc->states &= ~(YEX_VUNLINKED | YEX_VDEFERREMOVE);
    ReleaseWriteLock(&avc->lock);
    yex_icl_Event2(yex_iclSetp, CM_TRACE_REMUNLINK, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_STRING, 0, 0),
                   (long)avc, (long)unlname);

    struct CellFid dirFid;
    dirFid.Cell = avc->fid.Cell;
    dirFid.Fid.Volume = avc->fid.Fid.Volume;
    // yex_remove recorded this directory when it hid the file.
    dirFid.Fid.Vnode = avc->parentVnode;
    dirFid.Fid.Unique = avc->parentUnique;
    int32_t cached;
    struct VCache *adp = yex_GetVCache(&dirFid, &treq, &cached);
    if (adp) {
        struct DCache *tdc = yex_FindDCache(adp, 0);
        ObtainWriteLock(&adp->lock, 159);
        code = yexremove(adp, tdc, avc, unlname, cred ? cred : &yex_osi_cred, &treq);
        // yexremove has already released the directory's lock, the chunk and the file, which
        // leaves only this reference.
        yex_PutVCache(adp);
    } else
        yex_PutVCache(avc);
    osi_FreeSmallSpace(unlname);
    if (cred)
        crfree(cred);
    return code;
}
