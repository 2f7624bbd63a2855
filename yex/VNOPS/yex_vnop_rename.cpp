// Rename within one directory or between two of the same volume. Two
// directories are locked in vnode order, lower first, so two renames in
// opposite directions never wait for each other in a circle.
#include "yex_vnodeops.h"

#include "dir/dir.h"

#define STATCNT(f) (yex_cmstats[YEX_CS_##f]++)

namespace {

int dvSame(const struct DCache *tdc, const struct VCache *avc)
{
    return tdc->f.dvHigh == avc->m.DataVersion.high && tdc->f.dvLow == avc->m.DataVersion.low;
}

// With oneDir the two pointers stand for the same directory, locked once, and a second release
// would unbalance the lock.
void unlockDirs(struct VCache *aodp, struct VCache *andp, int oneDir)
{
    ReleaseWriteLock(&aodp->lock);
    if (!oneDir)
        ReleaseWriteLock(&andp->lock);
}

// The entry of a name that was in adp, held, or NULL.
struct VCache *entryOf(struct VCache *adp, struct CellFid *afid, const char *aname, struct Req *areq)
{
    int32_t cached;
    struct VCache *tvc = nullptr;
    // The name passed must be the one the file has now, in the directory it is in now; a Unique of
    // 0 cannot be used to find the entry directly.
    if (afid->Fid.Unique == 0)
        tvc = yex_LookupVCache(afid, areq, &cached, adp, aname);
    if (tvc == nullptr)
        tvc = yex_GetVCache(afid, areq, &cached);
    return tvc;
}

} // namespace

// Works in four steps: lock both directories with a current copy of the old one, rename at the
// server, repeat the change in the cached copies, then, with the directories unlocked, adjust the
// entries of the replaced and the moved file. The caller must hold neither directory's lock.
// yex_remove also comes here to hide an open file.
int yexrename(struct VCache *aodp, const char *aname1, struct VCache *andp, const char *aname2, struct Cred *acred)
{
    STATCNT(rename);
    yex_icl_Event4(yex_iclSetp, CM_TRACE_RENAME,
                   ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_STRING, ICL_TYPE_POINTER, ICL_TYPE_STRING), (long)aodp,
                   (long)aname1, (long)andp, (long)aname2);
    struct Req treq;
    int code = yex_InitReq(&treq, acred);
    if (code)
        return code;
    code = yexi_CheckName(aname1);
    if (code == 0)
        code = yexi_CheckName(aname2);
    if (code)
        return code;

    int oneDir = 0, replacedKnown = 0;
    struct CellFid fileFid, unlinkFid;
    memset(&fileFid, 0, sizeof fileFid);
    memset(&unlinkFid, 0, sizeof unlinkFid);
    struct YEXFetchStatus OutOldDirStatus, OutNewDirStatus;
    for (;;) {
        replacedKnown = 0;
        code = yex_VerifyVCache(aodp, &treq);
        if (code == 0)
            code = yex_VerifyVCache(andp, &treq);
        if (code)
            return yex_CheckCode(code, &treq, 25);
        // The server call names files within one volume only; EXDEV is the usual sign for the
        // caller to copy instead.
        if (aodp->fid.Cell != andp->fid.Cell || aodp->fid.Fid.Volume != andp->fid.Fid.Volume)
            return EXDEV;
        // Cell and volume are known to be equal by now, so the vnode number alone tells whether it
        // is one directory.
        if (aodp->fid.Fid.Vnode == andp->fid.Fid.Vnode) {
            if (strcmp(aname1, aname2) == 0)
                return 0;
            ObtainWriteLock(&andp->lock, 147);
            oneDir = 1;
        } else {
            if ((aodp->states | andp->states) & YEX_VRO)
                return EROFS;
            // Moving from vnode 9 to vnode 5 locks 5 and then 9; a move from 5 to 9 running at the
            // same time also begins with 5, so one simply waits for the other.
            if (andp->fid.Fid.Vnode < aodp->fid.Fid.Vnode) {
                ObtainWriteLock(&andp->lock, 148);
                ObtainWriteLock(&aodp->lock, 149);
            } else {
                ObtainWriteLock(&aodp->lock, 150);
                ObtainWriteLock(&andp->lock, 557);
            }
        }
        // Both names are dropped from the name cache before the server is asked, so that no lookup
        // finds the old meaning there after the change. If the rename fails they are merely looked
        // up again.
        osi_dnlc_remove(aodp, aname1, nullptr);
        osi_dnlc_remove(andp, aname2, nullptr);

        int32_t offset, len;
        struct DCache *tdc1 = yex_GetDCache(aodp, 0, &treq, &offset, &len, 0);
        if (tdc1 == nullptr) {
            unlockDirs(aodp, andp, oneDir);
            return yex_CheckCode(ENOENT, &treq, 25);
        }
        // The copy does not match the status, so a lookup in it could mislead. Both locks are
        // released and the whole round starts again with the verification.
        if (!(aodp->states & YEX_VSTATD) || !dvSame(tdc1, aodp)) {
            unlockDirs(aodp, andp, oneDir);
            yex_PutDCache(tdc1);
            continue;
        }
        code = yex_dir_Lookup(&tdc1->f.inode, aname1, &fileFid.Fid);
        if (code == 0) {
            // the name this rename replaces, when its directory's copy is
            // current: it loses a link whether or not the copy is edited
            struct DCache *tdc2 = oneDir ? tdc1 : yex_FindDCache(andp, 0);
            // Two names of the same file do not count as a replacement, hence the comparison with
            // fileFid. If the target directory's copy is missing or stale, replacedKnown stays 0
            // and no link is taken off locally.
            if (tdc2 && (andp->states & YEX_VSTATD) && dvSame(tdc2, andp) &&
                yex_dir_Lookup(&tdc2->f.inode, aname2, &unlinkFid.Fid) == 0 &&
                (unlinkFid.Fid.Vnode != fileFid.Fid.Vnode || unlinkFid.Fid.Unique != fileFid.Fid.Unique))
                replacedKnown = 1;
            // In the one-directory case tdc2 is tdc1 without a reference of its own, so it must
            // not be released twice.
            if (tdc2 && tdc2 != tdc1)
                yex_PutDCache(tdc2);
        }
        yex_PutDCache(tdc1);
        // An old name that the current copy lacks ends the rename without a call to the server.
        if (code) {
            unlockDirs(aodp, andp, oneDir);
            return yex_CheckCode(code, &treq, 25);
        }
        break;
    }

    struct YEXVolSync tsync;
    struct Conn *tc;
    do {
        tc = yex_Conn(&aodp->fid, &treq, SHARED_LOCK);
        if (tc) {
            struct timeval tv;
            yex_RPCTimingBegin(&tv);
            {
                osi_GlockDropped g;
                code = RXYEX_Rename(tc->id, &aodp->fid.Fid, aname1, &andp->fid.Fid, aname2, &OutOldDirStatus,
                                    &OutNewDirStatus, &tsync);
            }
            yex_RPCTimingEnd(yex_FSRPCTiming(YEX_STATS_FS_RPCIDX_RENAME), &tv, code);
        } else
            code = -1;
    } while (yex_Analyze(tc, code, &aodp->fid, &treq, YEX_STATS_FS_RPCIDX_RENAME, SHARED_LOCK, nullptr));

    if (code == 0) {
        struct DCache *tdc1 = yex_FindDCache(aodp, 0);
        struct DCache *tdc2 = oneDir ? tdc1 : yex_FindDCache(andp, 0);
        // The two copies are judged separately, but the edit is made in both or in neither. A copy
        // that was accepted while the other was not would count as current and still show the old
        // names, so it is discarded.
        int doLocally = yex_LocalHero(aodp, tdc1, &OutOldDirStatus, 1);
        if (!oneDir) {
            int newOk = yex_LocalHero(andp, tdc2, &OutNewDirStatus, 1);
            if (doLocally && !newOk)
                yexi_DiscardDirChunk(tdc1);
            else if (!doLocally && newOk)
                yexi_DiscardDirChunk(tdc2);
            doLocally = doLocally && newOk;
        }
        if (doLocally) {
            struct YEXFid moved, replaced;
            // The file's identity is read before its entry is deleted, since the new entry is
            // created from it. The target name is then deleted first if it exists, so that it does
            // not appear twice.
            int bad = yex_dir_Lookup(&tdc1->f.inode, aname1, &moved) || yex_dir_Delete(&tdc1->f.inode, aname1);
            if (!bad && yex_dir_Lookup(&tdc2->f.inode, aname2, &replaced) == 0)
                bad = yex_dir_Delete(&tdc2->f.inode, aname2);
            if (!bad)
                bad = yex_dir_Create(&tdc2->f.inode, aname2, &moved);
            // A step failed part way, so the copies may hold half a rename. Both are discarded and
            // will be fetched again.
            if (bad) {
                yexi_DiscardDirChunk(tdc1);
                if (tdc2 != tdc1)
                    yexi_DiscardDirChunk(tdc2);
            } else {
                // The new entry may have lengthened the directory: if chunkBytes is 2048 and the
                // length is now 4096, the slot's size is raised to 4096. It is never lowered here.
                int32_t dlen = yex_dir_Length(&tdc2->f.inode);
                if (dlen > tdc2->f.chunkBytes) {
                    ObtainWriteLock(&yex_xdcache, 622);
                    yex_AdjustSize(tdc2, dlen);
                    ReleaseWriteLock(&yex_xdcache);
                }
            }
        }
        if (tdc1)
            yex_PutDCache(tdc1);
        if (tdc2 && tdc2 != tdc1)
            yex_PutDCache(tdc2);
        // Moving a subdirectory changes the link counts of both parents, so the server's numbers
        // are taken over whether or not the copies could be edited.
        aodp->m.LinkCount = (uint16_t)OutOldDirStatus.LinkCount;
        vcache2inode(aodp);
        if (!oneDir) {
            andp->m.LinkCount = (uint16_t)OutNewDirStatus.LinkCount;
            vcache2inode(andp);
        }
    } else if (code < 0) {
        // Without a definite answer the rename may or may not have happened, so neither
        // directory's cached status is kept as valid.
        yexi_DropCallback(aodp, 498);
        if (!oneDir)
            yexi_DropCallback(andp, 498);
    }
    unlockDirs(aodp, andp, oneDir);
    if (code)
        return yex_CheckCode(code, &treq, 25);

    if (replacedKnown) {
        // The entry as it is cached: its name now leads to the moved file,
        // and a status fetched now would already count the lost link (or
        // fail, for a file that is gone).
        unlinkFid.Cell = andp->fid.Cell;
        unlinkFid.Fid.Volume = andp->fid.Fid.Volume;
        int32_t retry;
        ObtainReadLock(&yex_xvcache);
        struct VCache *tvc = yex_FindVCache(&unlinkFid, &retry, 0);
        ReleaseReadLock(&yex_xvcache);
        if (tvc) {
            yexi_LinkGone(tvc, acred, 151);
            yex_PutVCache(tvc);
        }
    }

    // The directory lookup filled in only the Fid part of fileFid; cell and volume are those of
    // the directory.
    fileFid.Cell = aodp->fid.Cell;
    fileFid.Fid.Volume = aodp->fid.Fid.Volume;
    // Within one directory the file's parent does not change, so there is nothing to update.
    if (!oneDir) {
        struct VCache *tvc = entryOf(andp, &fileFid, aname2, &treq);
        if (tvc) {
            ObtainWriteLock(&tvc->lock, 152);
            // The entry keeps its parent's vnode and unique numbers, which must now name the new
            // directory.
            tvc->parentVnode = andp->fid.Fid.Vnode;
            tvc->parentUnique = andp->fid.Fid.Unique;
            if (vType(tvc) == YEX_IFDIR) {
                // its ".." now names another directory
                struct DCache *tdc = yex_FindDCache(tvc, 0);
                if (tdc) {
                    yexi_DiscardDirChunk(tdc);
                    yex_PutDCache(tdc);
                }
                osi_dnlc_remove(tvc, "..", nullptr);
            }
            ReleaseWriteLock(&tvc->lock);
            yex_PutVCache(tvc);
        }
    }
    return 0;
}

int yex_rename(struct VCache *aodp, const char *aname1, struct VCache *andp, const char *aname2,
               struct Cred *acred)
{
    return yexrename(aodp, aname1, andp, aname2, acred);
}
