// Create: a new file made by the server, or an existing one opened in its
// place when the caller does not ask for exclusivity.
#include "yex_vnodeops.h"

#include "dir/dir.h"

// Makes a file on the server and enters it in the cache, or hands back the existing file of that
// name. yex_create loops until it holds the directory's write lock with a valid status and a
// matching chunk, then searches the chunk. A name found there goes through existingEntry and
// openExisting; otherwise the server is called under that lock, the cached directory is edited and
// a cache entry is set up. Most outcomes meet at the label done, which releases the volume and
// either passes the entry's reference to the caller or drops it.
#define STATCNT(f) (yex_cmstats[YEX_CS_##f]++)

namespace {

// Both halves of the version must agree. The directory's lock has to be held, or the answer can be
// stale at once.
int dvSame(const struct DCache *tdc, const struct VCache *avc)
{
    return tdc->f.dvHigh == avc->m.DataVersion.high && tdc->f.dvLow == avc->m.DataVersion.low;
}

// The existing entry a name of the directory leads to, held, or NULL.
struct VCache *existingEntry(struct VCache *adp, struct CellFid *tfid, const char *aname, struct Req *areq)
{
    int32_t cached;
    struct VCache *tvc = nullptr;
    // The directory search gave just vnode and unique; cell and volume are those of the directory.
    tfid->Cell = adp->fid.Cell;
    tfid->Fid.Volume = adp->fid.Fid.Volume;
    // A unique of 0 does not identify a file, so the name is looked up first. If that yields
    // nothing, the identifier is tried as it stands.
    if (tfid->Fid.Unique == 0)
        tvc = yex_LookupVCache(tfid, areq, &cached, adp, aname);
    if (tvc == nullptr)
        tvc = yex_GetVCache(tfid, areq, &cached);
    return tvc;
}

// The existing file in place of a new one: the access the caller asks for,
// then an empty status change when a size was given.
int openExisting(struct VCache *adp, struct VCache *tvc, struct vattr *attrs, int32_t amode, struct Req *areq,
                 struct Cred *acred)
{
    if ((amode & YEX_VREAD) && !yex_AccessOK(tvc, PRSFS_READ, areq, CHECK_MODE_BITS))
        return EACCES;
    if ((amode & YEX_VWRITE) || attrs->va_size != YEX_VA_NOSIZE) {
        // yex_AccessOK judges a file by the rights on its parent directory, so the parent is
        // recorded before the question is asked.
        tvc->parentVnode = adp->fid.Fid.Vnode;
        tvc->parentUnique = adp->fid.Fid.Unique;
        if (!yex_AccessOK(tvc, PRSFS_WRITE, areq, CHECK_MODE_BITS))
            return EACCES;
    }
    if (attrs->va_size == YEX_VA_NOSIZE)
        return 0;
    // Reached when a size was given: anything but a regular file is refused, symbolic links
    // included.
    if (vType(tvc) != YEX_IFREG)
        return EISDIR;
    // only the size is given and no attribute is marked: the store status
    // change that follows is empty (the kernel cuts the length itself)
    uint32_t len = attrs->va_size;
    // Clears va_mask as well, so yex_setattr skips both its ATTR_SIZE branches and neither cuts
    // nor stores data. The size is saved first because the whole record is wiped.
    memset(attrs, 0, sizeof *attrs);
    attrs->va_size = len;
    ObtainWriteLock(&tvc->lock, 136);
    // While this bit is set, a yex_setattr that cuts the file with no writers leaves the store for
    // later. The lock is released before the call because yex_setattr takes it itself.
    tvc->states |= YEX_VCREATING;
    ReleaseWriteLock(&tvc->lock);
    int code = yex_setattr(tvc, attrs, acred);
    ObtainWriteLock(&tvc->lock, 137);
    tvc->states &= ~YEX_VCREATING;
    ReleaseWriteLock(&tvc->lock);
    return code;
}

} // namespace

int yex_create(struct VCache *adp, const char *aname, struct vattr *attrs, int aexcl, int32_t amode,
               struct VCache **avcp, struct Cred *acred)
{
    STATCNT(create);
    *avcp = nullptr;
    struct Req treq;
    int code = yex_InitReq(&treq, acred);
    if (code)
        return code;
    yex_icl_Event4(yex_iclSetp, CM_TRACE_CREATE,
                   ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_STRING, ICL_TYPE_INT32, ICL_TYPE_INT32), (long)adp,
                   (long)aname, (long)aexcl, (long)attrs->va_mode);
    code = yexi_CheckName(aname);
    if (code)
        return code;
    if (!yex_ENameOK(aname))
        return EINVAL;
    switch (attrs->va_type) {
    case YEX_IFBLK:
    case YEX_IFCHR:
    case YEX_IFSOCK:
        return EINVAL;
    }

    // Declared ahead of the first goto, since C++ does not let a jump to done pass over
    // initialised variables in the same scope.
    struct VCache *tvc = nullptr;
    struct Volume *volp = nullptr;
    struct DCache *tdc;
    struct CellFid newFid;
    memset(&newFid, 0, sizeof newFid);
    // The directory can change between the verification and the lock, so both conditions are
    // tested again under the lock. With the chunk at version 7 and the directory at 8, everything
    // is released and the round starts over. The loop is left with adp write-locked.
    for (;;) {
        code = yex_VerifyVCache(adp, &treq);
        if (code)
            goto done;
        if (adp->states & YEX_VRO) {
            code = EROFS;
            goto done;
        }
        int32_t offset, len;
        tdc = yex_GetDCache(adp, 0, &treq, &offset, &len, YEX_GDC_SETLOCKS);
        ObtainWriteLock(&adp->lock, 135);
        // Having no chunk is accepted: the local search is then skipped and the server decides
        // whether the name exists.
        if ((adp->states & YEX_VSTATD) && (tdc == nullptr || dvSame(tdc, adp)))
            break;
        ReleaseWriteLock(&adp->lock);
        if (tdc)
            yex_PutDCache(tdc);
    }

    if (tdc && yex_dir_Lookup(&tdc->f.inode, aname, &newFid.Fid) == 0) {
        // The lock must go before openExisting: its access checks may fetch the status of this
        // same directory, for which yex_GetAccessBits takes the directory's write lock.
        ReleaseWriteLock(&adp->lock);
        yex_PutDCache(tdc);
        if (aexcl != 1) {
            code = EEXIST;
            goto done;
        }
        tvc = existingEntry(adp, &newFid, aname, &treq);
        if (tvc == nullptr) {
            code = ENOENT;
            goto done;
        }
        code = openExisting(adp, tvc, attrs, amode, &treq, acred);
        if (code) {
            yex_PutVCache(tvc);
            // Without this the code at done would drop the same reference a second time.
            tvc = nullptr;
        }
        goto done;
    }

    {
        // a break during the call leaves the new entry's status untrusted
        int foreign = adp->states & YEX_VFOREIGN;
        // Taken before the call. A promise broken before the new entry exists finds no entry to
        // mark, and only a changed counter shows it.
        int32_t origCBs = foreign ? yex_allCBs : yex_evenCBs;
        int32_t origZaps = foreign ? yex_allZaps : yex_evenZaps;
        struct YEXStoreStatus InStatus;
        memset(&InStatus, 0, sizeof InStatus);
        InStatus.Mask = YEX_SETMODTIME | YEX_SETMODE | YEX_SETGROUP;
        InStatus.ClientModTime = (uint32_t)osi_Time();
        InStatus.Group = acred->cr_gid;
        if (yex_IsMarkerCred(acred) && (attrs->va_mode & 07777) == 0)
            attrs->va_mode = (uint16_t)((attrs->va_mode & ~07777) | 0666);
        InStatus.UnixModeBits = attrs->va_mode & 07777;

        struct YEXFetchStatus OutFidStatus, OutDirStatus;
        struct YEXCallBack CallBack;
        struct YEXVolSync tsync;
        memset(&CallBack, 0, sizeof CallBack);
        struct server *hostp = nullptr;
        int32_t startTime = 0;
        struct Conn *tc;
        // Repeated for as long as yex_Analyze asks for another try. Each round gets its connection
        // anew, so hostp and startTime belong to the last call made.
        do {
            tc = yex_Conn(&adp->fid, &treq, SHARED_LOCK);
            if (tc) {
                hostp = tc->srvr->server;
                // Read before the call, so the promise is counted from the sending and expires
                // here no later than on the server.
                startTime = osi_Time();
                struct timeval tv;
                yex_RPCTimingBegin(&tv);
                {
                    // The global lock is given up for the call, but adp->lock stays held: the
                    // directory cannot be edited between the search above and the edit below.
                    osi_GlockDropped g;
                    code = RXYEX_CreateFile(tc->id, &adp->fid.Fid, aname, &InStatus, &newFid.Fid, &OutFidStatus,
                                            &OutDirStatus, &CallBack, &tsync);
                }
                yex_RPCTimingEnd(yex_FSRPCTiming(YEX_STATS_FS_RPCIDX_CREATEFILE), &tv, code);
            } else
                code = -1;
        } while (yex_Analyze(tc, code, &adp->fid, &treq, YEX_STATS_FS_RPCIDX_CREATEFILE, SHARED_LOCK, nullptr));

        if (code == EEXIST && aexcl == 1) {
            // made meanwhile by someone else: that file is the answer
            ReleaseWriteLock(&adp->lock);
            if (tdc)
                yex_PutDCache(tdc);
            // Returns directly: no volume or entry is held yet, and yex_lookup fills avcp itself.
            return yex_lookup(adp, aname, avcp, acred);
        }
        if (code) {
            // A negative code means that the call got no proper answer, so the file may have been
            // made all the same. The directory's status is dropped and asked for again; a positive
            // code is the server's refusal and leaves it valid.
            if (code < 0)
                yexi_DropCallback(adp, 488);
            ReleaseWriteLock(&adp->lock);
            if (tdc)
                yex_PutDCache(tdc);
            goto done;
        }
        // The name is added only if the chunk was current up to this one change; otherwise
        // yex_LocalHero has discarded the chunk.
        if (yex_LocalHero(adp, tdc, &OutDirStatus, 1))
            yexi_DirAdd(tdc, aname, &newFid.Fid);
        if (tdc)
            yex_PutDCache(tdc);
        vcache2inode(adp);
        ReleaseWriteLock(&adp->lock);

        newFid.Cell = adp->fid.Cell;
        newFid.Fid.Volume = adp->fid.Fid.Volume;
        volp = yex_FindVolume(&newFid, READ_LOCK);
        // Held over both the search and the creation, so that two callers cannot make two entries
        // for one file.
        ObtainWriteLock(&yex_xvcache, 138);
        int32_t retry;
        tvc = yex_FindVCache(&newFid, &retry, 0);
        // An entry that is already there is used as it is; the status from this reply is not
        // written over it.
        if (tvc == nullptr) {
            tvc = yex_NewVCache(&newFid, hostp);
            if (tvc == nullptr)
                code = ENOENT;
            else {
                ObtainWriteLock(&tvc->lock, 139);
                ObtainWriteLock(&yex_xcbhash, 489);
                if (foreign)
                    tvc->states |= YEX_VFOREIGN;
                int32_t nowCBs = foreign ? yex_allCBs : yex_evenCBs;
                int32_t nowZaps = foreign ? yex_allZaps : yex_evenZaps;
                if (nowCBs == origCBs && nowZaps == origZaps) {
                    tvc->states |= YEX_VSTATD;
                    tvc->states &= ~YEX_VBULKPENDING;
                    // With a start at 1000 and a lifetime of 3600 seconds the promise ends at
                    // 4600. The queue gets the lifetime in units of 128 seconds, here 28.
                    tvc->cbExpires = (int32_t)((uint32_t)startTime + CallBack.ExpirationTime);
                    yex_QueueCallback(tvc, CallBack.ExpirationTime / 128, volp);
                } else {
                    // The entry is kept but not trusted: with the valid bit off, its next use
                    // verifies the status.
                    tvc->states &= ~(YEX_VSTATD | YEX_VUNIQAUTH);
                    tvc->callback = nullptr;
                    yex_DequeueCallback(tvc);
                    if (yex_IsDirVC(tvc))
                        osi_dnlc_purgedp(tvc);
                }
                ReleaseWriteLock(&yex_xcbhash);
                // Later access checks on the file take their rights from this directory.
                tvc->parentVnode = adp->fid.Fid.Vnode;
                tvc->parentUnique = adp->fid.Fid.Unique;
                // Done in both cases, because yex_CopyOutAttrs below reports from the entry even
                // when its status is not trusted.
                yex_ProcessFS(tvc, &OutFidStatus, &treq);
                ReleaseWriteLock(&tvc->lock);
            }
        }
        ReleaseWriteLock(&yex_xvcache);
    }

done:
    if (volp)
        yex_PutVolume(volp, READ_LOCK);
    code = yex_CheckCode(code, &treq, 20);
    // On success the reference passes to the caller, who must release it, and attrs is overwritten
    // with the file's actual attributes.
    if (code == 0 && tvc) {
        if (yex_mariner)
            yex_AddMarinerName(aname, tvc);
        yex_CopyOutAttrs(tvc, attrs);
        *avcp = tvc;
    } else if (tvc) {
        yex_PutVCache(tvc);
    }
    return code;
}
