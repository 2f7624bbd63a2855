// Control operations on volumes (status and quota at the server, the
// servers of a file's volume, dropping a volume's cached data, re-checking
// volume names), on the cache (its size, and its use), and the path
// prefetch that the dispatch runs before any lookup.
#include "yex_pioctl.h"

#include "yex_daemon.h"
#include "yex_dcache.h"

namespace {

// The texts of a volume's status: its name, the offline message and the
// message of the day, each at most this long with its NUL.
#define YEX_VOLNAMELEN 32
#define YEX_VOLMSGLEN 256

// Appends a text cut to its field (NUL included) to the output.
void putText(char *aout, int32_t *aoutSize, const char *s, size_t field)
{
    size_t n = s ? strnlen(s, field - 1) : 0;
    if (n)
        memcpy(aout + *aoutSize, s, n);
    aout[*aoutSize + (int32_t)n] = 0;
    *aoutSize += (int32_t)n + 1;
}

// Takes one entry's cached state of a volume (its status, pages, chunks
// without local changes, a directory's names).
void flushVolumeEntry(struct VCache *tvc, struct Cred *acred)
{
    ObtainWriteLock(&tvc->lock, 1230);
    ObtainWriteLock(&yex_xcbhash, 1231);
    yex_DequeueCallback(tvc);
    tvc->states &= ~(YEX_VSTATD | YEX_VDIRTY);
    ReleaseWriteLock(&yex_xcbhash);
    if (yex_IsDirVC(tvc))
        osi_dnlc_purgedp(tvc);
    yex_TryToSmush(tvc, acred, 1);
    ReleaseWriteLock(&tvc->lock);
}

} // namespace

// ---- volumes ----

YEX_PIOCTL_HANDLER(PGetVolumeStatus)
{
    (void)afun, (void)ain, (void)ainSize, (void)acred;
    YEX_STATCNT(PGetVolumeStatus);
    if (avc == nullptr)
        return EINVAL;
    VolumeStatus vs;
    char *name = nullptr, *offMsg = nullptr, *motd = nullptr;
    // The texts are the decoder's own (up to 256, 1024 and 1024
    // characters), cut below to the fields the caller knows.
    int32_t code = yexi_FSCall(&avc->fid, areq, YEX_STATS_FS_RPCIDX_GETVOLUMESTATUS, 1, [&](struct Conn *tc) {
        yexi_strfree(name);
        yexi_strfree(offMsg);
        yexi_strfree(motd);
        name = offMsg = motd = nullptr;
        return RXYEX_GetVolumeStatus(tc->id, (int32_t)avc->fid.Fid.Volume, &vs, &name, &offMsg, &motd);
    });
    if (code == 0) {
        memcpy(aout, &vs, sizeof vs);
        *aoutSize = sizeof vs;
        putText(aout, aoutSize, name, YEX_VOLNAMELEN);
        putText(aout, aoutSize, offMsg, YEX_VOLMSGLEN);
        putText(aout, aoutSize, motd, YEX_VOLMSGLEN);
    }
    yexi_strfree(name);
    yexi_strfree(offMsg);
    yexi_strfree(motd);
    return code;
}

YEX_PIOCTL_HANDLER(PSetVolumeStatus)
{
    (void)afun, (void)ainSize, (void)acred;
    YEX_STATCNT(PSetVolumeStatus);
    if (avc == nullptr)
        return EINVAL;
    struct Volume *tv = yex_GetVolume(&avc->fid, areq, READ_LOCK);
    if (tv == nullptr)
        return ENODEV;
    int readOnly = (tv->states & (VRO | VBackup)) != 0;
    yex_PutVolume(tv, READ_LOCK);
    if (readOnly)
        return EROFS;

    VolumeStatus vs;
    memcpy(&vs, ain, sizeof vs);
    const char *end = ain + YEX_LRALLOCSIZ;
    const char *name = ain + sizeof vs;
    size_t nameLen = strnlen(name, (size_t)(end - name));
    const char *offMsg = name + nameLen + 1;
    size_t offLen = offMsg < end ? strnlen(offMsg, (size_t)(end - offMsg)) : 0;
    const char *motd = offMsg + offLen + 1;
    size_t motdLen = motd < end ? strnlen(motd, (size_t)(end - motd)) : 0;
    if (nameLen >= YEX_VOLNAMELEN || offLen >= YEX_VOLMSGLEN || motdLen >= YEX_VOLMSGLEN || motd >= end)
        return E2BIG;

    struct YEXStoreVolumeStatus svs;
    memset(&svs, 0, sizeof svs);
    if (vs.MinQuota != -1) {
        svs.Mask |= 1;
        svs.MinQuota = vs.MinQuota;
    }
    if (vs.MaxQuota != -1) {
        svs.Mask |= 2;
        svs.MaxQuota = vs.MaxQuota;
    }
    int32_t code = yexi_FSCall(&avc->fid, areq, YEX_STATS_FS_RPCIDX_SETVOLUMESTATUS, 1, [&](struct Conn *tc) {
        return RXYEX_SetVolumeStatus(tc->id, (int32_t)avc->fid.Fid.Volume, &svs, name, offMsg, motd);
    });
    if (code)
        return code;
    memcpy(aout, &vs, sizeof vs);
    *aoutSize = sizeof vs;
    putText(aout, aoutSize, name, YEX_VOLNAMELEN);
    putText(aout, aoutSize, offMsg, YEX_VOLMSGLEN);
    putText(aout, aoutSize, motd, YEX_VOLMSGLEN);
    return 0;
}

YEX_PIOCTL_HANDLER(PFindVolume)
{
    (void)afun, (void)ain, (void)ainSize, (void)acred;
    YEX_STATCNT(PFindVolume);
    if (avc == nullptr)
        return EINVAL;
    struct Volume *tv = yex_GetVolume(&avc->fid, areq, READ_LOCK);
    if (tv == nullptr)
        return ENODEV;
    int i;
    ObtainReadLock(&yex_xserver);
    for (i = 0; i < YEX_MAXHOSTS && tv->serverHost[i]; i++) {
        struct server *ts = tv->serverHost[i];
        pioctl_PutU32(aout + 4 * i, ts->addr ? ts->addr->sa_ip : 0);
    }
    ReleaseReadLock(&yex_xserver);
    if (i < YEX_MAXHOSTS)
        pioctl_PutU32(aout + 4 * i++, 0); // the end of a shorter list
    *aoutSize = 4 * i;
    yex_PutVolume(tv, READ_LOCK);
    return 0;
}

YEX_PIOCTL_HANDLER(PCheckVolNames)
{
    (void)avc, (void)afun, (void)areq, (void)ain, (void)aout, (void)ainSize, (void)aoutSize, (void)acred;
    YEX_STATCNT(PCheckVolNames);
    if (!yex_resourcesReady)
        return EIO;
    (void)yex_CheckRootVolume();
    yex_CheckVolumeNames(YEX_VOLCHECK_EXPIRED | YEX_VOLCHECK_BUSY | YEX_VOLCHECK_MTPTS | YEX_VOLCHECK_FORCE);
    return 0;
}

YEX_PIOCTL_HANDLER(PFlushVolumeData)
{
    (void)afun, (void)areq, (void)ain, (void)aout, (void)ainSize, (void)aoutSize;
    YEX_STATCNT(PFlushVolumeData);
    if (avc == nullptr)
        return EINVAL;
    if (!yex_resourcesReady)
        return EIO;
    uint32_t volume = avc->fid.Fid.Volume;
    int32_t cell = avc->fid.Cell;

    // The status entries of the volume: each held while its own lock is
    // taken, the chains' lock given up meanwhile.
    ObtainReadLock(&yex_xvcache);
    for (int i = 0; i < VCSIZE; i++) {
        for (struct VCache *tvc = yex_vhashT[i], *next; tvc; tvc = next) {
            if (tvc->fid.Fid.Volume != volume || tvc->fid.Cell != cell) {
                next = tvc->hnext;
                continue;
            }
            atomic_inc(&tvc->v.i_count);
            ReleaseReadLock(&yex_xvcache);
            flushVolumeEntry(tvc, *acred);
            ObtainReadLock(&yex_xvcache);
            next = tvc->hnext; // still in its chain: it was held
            osi_iput(&tvc->v);
        }
    }
    ReleaseReadLock(&yex_xvcache);

    // Its chunks that nobody uses and that hold no local changes.
    ObtainWriteLock(&yex_xdcache, 1232);
    for (int32_t i = 0; yex_indexFlags && i < yex_cacheFiles; i++) {
        if (!(yex_indexFlags[i] & IFEverUsed))
            continue;
        struct DCache *tdc = yex_GetDSlot(i, nullptr);
        if (tdc->refCount <= 1 && tdc->f.fid.Fid.Volume == volume && tdc->f.fid.Cell == cell &&
            !(yex_indexFlags[i] & IFDataMod))
            yex_FlushDCache(tdc);
        tdc->refCount--;
    }
    ReleaseWriteLock(&yex_xdcache);

    // The volume is looked up again on its next use.
    ObtainReadLock(&yex_xvolume);
    for (int i = 0; i < NVOLS; i++) {
        for (struct Volume *tv = yex_volumes[i]; tv; tv = tv->next) {
            if (tv->volume == volume && tv->cell == cell)
                yex_ResetVolumeInfo(tv);
        }
    }
    ReleaseReadLock(&yex_xvolume);

    osi_dnlc_purge();
    return 0;
}

// ---- the cache ----

YEX_PIOCTL_HANDLER(PSetCacheSize)
{
    (void)avc, (void)afun, (void)areq, (void)aout, (void)ainSize, (void)aoutSize;
    YEX_STATCNT(PSetCacheSize);
    if (!yex_osi_suser(*acred))
        return EACCES;
    if (cacheDiskType == YEX_FCACHE_TYPE_MEM)
        return EROFS;
    uint32_t blocks = pioctl_GetU32(ain);
    if (blocks > 0x7fffffffu)
        return EINVAL;
    int32_t newValue = blocks ? (int32_t)blocks : yex_stats_cmperf.words[YEX_PERF_CACHE_BLOCKS];
    if (newValue < yex_min_cache)
        newValue = yex_min_cache;
    yex_cacheBlocks = newValue;
    yex_stats_cmperf.words[YEX_PERF_CACHE_CURRENT] = newValue;
    yex_ComputeCacheParms();
    yex_MaybeWakeupTruncateDaemon();
    for (int waits = 0; waits < 100 && yex_blocksUsed > yex_cacheBlocks; waits++) {
        yex_osi_Wait(1000, nullptr, 0);
        yex_MaybeWakeupTruncateDaemon();
    }
    return 0;
}

YEX_PIOCTL_HANDLER(PGetCacheSize)
{
    (void)avc, (void)afun, (void)areq, (void)ain, (void)ainSize, (void)acred;
    YEX_STATCNT(PGetCacheSize);
    memset(aout, 0, 64);
    pioctl_PutU32(aout, (uint32_t)yex_cacheBlocks);
    pioctl_PutU32(aout + 4, (uint32_t)yex_blocksUsed);
    *aoutSize = 64;
    return 0;
}

// ---- the path prefetch ----

int Prefetch(char *apath, struct yex_ioctl *adata, int afollow, struct Cred *acred)
{
    (void)adata, (void)afollow;
    YEX_STATCNT(Prefetch);
    if (apath == nullptr)
        return EINVAL;
    char *tp = static_cast<char *>(yex_osi_Alloc(YEX_BPATH_BUFSIZE));
    if (tp == nullptr)
        return ENOMEM;
    memset(tp, 0, YEX_BPATH_BUFSIZE);
    {
        osi_GlockDropped g;
        if (access_ok(VERIFY_READ, apath, YEX_BPATH_BUFSIZE))
            (void)copy_from_user(tp, apath, YEX_BPATH_BUFSIZE); // what cannot be read stays 0
    }
    tp[YEX_BPATH_BUFSIZE - 1] = 0;
    if (yex_BBusy()) {
        yex_osi_Free(tp, YEX_BPATH_BUFSIZE);
        return EWOULDBLOCK;
    }
    // the worker looks the path up, fetches its first chunk and frees tp
    yex_BQueue(BOP_PATH, nullptr, 0, 0, acred, (uintptr_t)tp, 0, 0, 0);
    return 0;
}
