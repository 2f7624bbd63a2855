// The file write through the cache, for the disk and the memory back end:
// bytes go into the chunks, which are marked modified and go to the file
// server only on close, fsync, when too many chunks are dirty, or when an
// exclusive lock goes; with close (and its report of a failed store), the
// store at last reference and fsync.
#include "yex_vnops.h"

namespace {

#define STATCNT(f) (yex_cmstats[YEX_CS_##f]++)
#define PERF(w) (yex_stats_cmperf.words[w])

int cacheNearlyFull(void)
{
    return (int64_t)yex_blocksUsed > (int64_t)yex_cacheBlocks * 98 / 100;
}

int drainNeeded(void)
{
    return (int64_t)yex_blocksUsed - yex_blocksDiscarded > (int64_t)yex_cacheBlocks * 98 / 100;
}

int dvSame(const struct DCache *tdc, const struct VCache *avc)
{
    return tdc->f.dvHigh == avc->m.DataVersion.high && tdc->f.dvLow == avc->m.DataVersion.low;
}

// More chunks hold data not yet stored than the dirty-chunk limit allows.
int overDirtyLimit(void)
{
    int32_t limit = PERF(YEX_PERF_NOMINAL_ENTRIES);
    if (limit < 1)
        limit = 1;
    return PERF(YEX_PERF_MODIFIED_CHUNKS) > limit;
}

// Over the limit, a write about to dirty one more chunk (the chunk at pos
// is not cached or holds no unstored data) stores the file first: at most
// one store per chunk, not per page, when other files' changes keep the
// count up.
int storeBeforeNewChunk(struct VCache *avc, uint32_t pos)
{
    if (!overDirtyLimit())
        return 0;
    struct DCache *tdc = yex_FindDCache(avc, (int32_t)pos);
    if (tdc == nullptr)
        return 1;
    int dirty = (yex_indexFlags[tdc->index] & IFDataMod) != 0;
    yex_PutDCache(tdc);
    return !dirty;
}

// A chunk whose write failed no longer belongs to the file: emptied, its
// modified mark and slot given up.
void discardChunk(struct DCache *tdc, void *tfile, int mem)
{
    if (mem)
        yex_MemCacheTruncate(tfile, 0);
    else
        osi_UFSTruncate(static_cast<struct osi_file *>(tfile), 0);
    ObtainWriteLock(&yex_xdcache, 557);
    tdc->f.fid.Fid.Unique = 0;
    yex_indexUnique[tdc->index] = 0;
    tdc->dflags |= DFEntryMod;
    yex_AdjustSize(tdc, 0);
    yex_ClearDataMod(tdc->index);
    ReleaseWriteLock(&yex_xdcache);
    yex_WriteDCache(tdc, 1);
}

int yexi_Write(struct VCache *avc, struct uio *auio, int aio, struct Cred *acred, int noLock, int mem)
{
    if (avc->savedError)
        return avc->savedError;
    struct Req treq;
    int code = yex_InitReq(&treq, acred);
    if (code)
        return code;
    uint32_t startDate = (uint32_t)osi_Time();
    if (!noLock) {
        yex_MaybeWakeupTruncateDaemon();
        ObtainWriteLock(&avc->lock, mem ? 126 : 556);
    }
    if (aio & YEX_FAPPEND)
        auio->uio_offset = avc->m.Length;
    yex_icl_Event4(yex_iclSetp, CM_TRACE_WRITE, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, ICL_TYPE_INT32, ICL_TYPE_INT32),
                   (long)avc, (long)auio->uio_offset, (long)auio->uio_resid, (long)avc->m.Length);
    avc->m.Date = startDate;
    if (avc->writers <= 0)
        printk("WARNING: yex_ufswr vp=%x, exOrW=%d\n", (unsigned)(uintptr_t)avc, avc->writers);
    avc->states |= YEX_VDIRTY;

    int32_t totalLength = auio->uio_resid;
    uint32_t filePos = auio->uio_offset;
    int error = 0;
    while (totalLength > 0) {
        struct DCache *tdc = nullptr;
        int32_t offset = 0, len = 0;
        // Too many chunks hold data not yet stored: this file's go to the
        // server now, so that they can make room. (Without this a single
        // large write could fill the cache with chunks that cannot be freed
        // and then wait for room for ever.) Not for a mapped file: its page
        // write-back writes through here, inside a store that waits for it.
        if (!noLock && !(avc->states & YEX_VMAPPED) && storeBeforeNewChunk(avc, filePos)) {
            code = yex_DoPartialWrite(avc, &treq);
            if (code) {
                error = code;
                break;
            }
        }
        if (noLock) {
            tdc = yex_FindDCache(avc, (int32_t)filePos);
            if (tdc)
                offset = (int32_t)filePos - yex_ChunkToBase(tdc->f.chunk);
        } else if (cacheNearlyFull()) {
            // reuse a current chunk, else wait for the cache to drain
            tdc = yex_FindDCache(avc, (int32_t)filePos);
            if (tdc && (!dvSame(tdc, avc) || (tdc->dflags & DFFetching))) {
                yex_PutDCache(tdc);
                tdc = nullptr;
            }
            if (tdc)
                offset = (int32_t)filePos - yex_ChunkToBase(tdc->f.chunk);
            else {
                yex_MaybeWakeupTruncateDaemon();
                while (cacheNearlyFull()) {
                    ReleaseWriteLock(&avc->lock);
                    if (drainNeeded()) {
                        yex_WaitForCacheDrain = 1;
                        yex_osi_Sleep(&yex_WaitForCacheDrain);
                    }
                    yex_MaybeFreeDiscardedDCache();
                    yex_MaybeWakeupTruncateDaemon();
                    ObtainWriteLock(&avc->lock, mem ? 506 : 509);
                }
                avc->states |= YEX_VDIRTY;
                tdc = yex_GetDCache(avc, (int32_t)filePos, &treq, &offset, &len, YEX_GDC_DVCHECK);
            }
        } else
            tdc = yex_GetDCache(avc, (int32_t)filePos, &treq, &offset, &len, YEX_GDC_DVCHECK);
        if (tdc == nullptr) {
            error = EIO;
            break;
        }
        ObtainWriteLock(&yex_xdcache, 558);
        yex_MarkDataMod(tdc);
        ReleaseWriteLock(&yex_xdcache);
        if (!(tdc->f.states & DWriting)) {
            tdc->f.states |= DWriting;
            tdc->dflags |= DFEntryMod;
        }
        int32_t max = yex_ChunkSize(tdc->f.chunk) - offset;
        len = totalLength < max ? totalLength : max;

        struct uio tuio;
        struct iovec tvec[YEX_MAXIOVCNT];
        code = yexio_copy(auio, &tuio, tvec);
        if (code) {
            yex_PutDCache(tdc);
            error = code;
            break;
        }
        yexio_trim(&tuio, len);
        tuio.uio_offset = (uint32_t)offset;
        void *tfile;
        if (mem) {
            tfile = yex_MemCacheOpen(tdc->f.inode);
            code = yex_MemWriteUIO(tdc->f.inode, &tuio);
        } else {
            tfile = osi_UFSOpen((uint32_t)tdc->f.inode);
            code = osi_file_uio_rdwr(static_cast<struct osi_file *>(tfile), &tuio, UIO_WRITE);
        }
        if (code < 0)
            code = -code;
        int32_t written = len - tuio.uio_resid;
        // a write the file took only in part is as good as a failed one
        if (code == 0 && written < len)
            code = EIO;
        if (code) {
            discardChunk(tdc, tfile, mem);
            yex_PutDCache(tdc);
            if (mem)
                yex_MemCacheClose(tfile);
            else
                osi_UFSClose(static_cast<struct osi_file *>(tfile));
            error = code;
            break;
        }
        yexio_skip(auio, written);
        if (offset + written > tdc->f.chunkBytes) {
            ObtainWriteLock(&yex_xdcache, 559);
            yex_AdjustSize(tdc, offset + written);
            ReleaseWriteLock(&yex_xdcache);
        }
        filePos += (uint32_t)written;
        totalLength -= written;
        if (filePos > avc->m.Length)
            avc->m.Length = filePos;
        if (mem)
            yex_MemCacheClose(tfile);
        else
            osi_UFSClose(static_cast<struct osi_file *>(tfile));
        yex_PutDCache(tdc);
    }
    code = yex_CheckCode(error, &treq, 7);
    if (code && !avc->savedError)
        avc->savedError = code;
    if (!noLock)
        ReleaseWriteLock(&avc->lock);
    return code;
}

} // namespace

int yex_UFSWrite(struct VCache *avc, struct uio *auio, int aio, struct Cred *acred, int noLock)
{
    STATCNT(UFSWrite);
    return yexi_Write(avc, auio, aio, acred, noLock, 0);
}

int yex_MemWrite(struct VCache *avc, struct uio *auio, int aio, struct Cred *acred, int noLock)
{
    STATCNT(MemWrite);
    return yexi_Write(avc, auio, aio, acred, noLock, 1);
}

int yex_DoPartialWrite(struct VCache *avc, struct Req *areq)
{
    if (!overDirtyLimit())
        return 0;
    yex_icl_Event2(yex_iclSetp, CM_TRACE_PARTIALWRITE, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, 0, 0),
                   (long)avc, (long)avc->m.Length);
    return yex_StoreAllSegments(avc, areq, 0);
}

int yex_StoreOnLastReference(struct VCache *avc, struct Req *treq)
{
    STATCNT(StoreOnLastReference);
    yex_icl_Event2(yex_iclSetp, CM_TRACE_STOREONLAST, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, 0, 0),
                   (long)avc, (long)avc->m.Length);
    if (avc->states & YEX_VMAPWRITE) {
        // the writable mapping's extra open, writer, reference and credential
        avc->states &= ~YEX_VMAPWRITE;
        avc->opens--;
        avc->writers--;
        struct Cred *cred = avc->storeCred;
        avc->storeCred = nullptr;
        {
            osi_GlockDropped g;
            osi_iput(YEX_VTOI(avc));
        }
        if (cred)
            crfree(cred);
    }
    // a cache without slots holds nothing to store
    int code = yex_cacheFiles > 0 ? yex_StoreAllSegments(avc, treq, YEX_ASYNC_REPORT) : 0;
    avc->opens--;
    avc->writers--;
    return code;
}

void yex_KeepForLaterStore(struct VCache *avc, int32_t acode, struct Req *treq, struct Cred *acred)
{
    // Stored, refused for good (the changes went with the refusal), or the
    // file is gone: nothing is left to store. Someone else's writable
    // mapping or write keeps the entry for its store already.
    if (acode == 0 || treq->permWriteError || acode == YEX_VNOVNODE || acode == ENOENT ||
        (avc->states & YEX_VMAPWRITE))
        return;
    avc->states |= YEX_VMAPWRITE;
    avc->opens++;
    avc->writers++;
    atomic_inc(&avc->v.i_count);
    if (acred)
        acred->cr_ref++;
    avc->storeCred = acred;
}

int yex_close(struct VCache *avc, int32_t aflags, struct Cred *acred)
{
    STATCNT(close);
    struct Req treq;
    int code = yex_InitReq(&treq, acred);
    if (code)
        return code;
    yex_icl_Event2(yex_iclSetp, CM_TRACE_CLOSE, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, 0, 0), (long)avc,
                   (long)aflags);
    if (avc->flockCount)
        HandleFlock(avc, LOCK_UN, &treq, 0, 1);
    if (aflags & YEX_FMAYWRITE) {
        struct BRequest *tb = yex_BBusy() ? nullptr : yex_BQueue(BOP_STORE, avc, 0, 1, acred, acred->cr_uid, 0, 0, 0);
        if (tb == nullptr) {
            // every worker is busy: the store runs here
            ObtainWriteLock(&avc->lock, 124);
            code = yex_StoreOnLastReference(avc, &treq);
            yex_KeepForLaterStore(avc, code, &treq, acred);
            ReleaseWriteLock(&avc->lock);
        } else {
            while (!(tb->flags & BUVALID)) {
                tb->flags |= BUWAIT;
                yex_osi_Sleep(tb);
            }
            code = tb->code;
            yex_BRelease(tb);
        }
        // the file is gone at the server: nothing is left to store
        if (code == YEX_VNOVNODE || code == ENOENT)
            code = 0;
        ObtainWriteLock(&avc->lock, 406);
        if (avc->savedError) {
            code = avc->savedError;
            avc->savedError = 0;
        }
        ReleaseWriteLock(&avc->lock);
        if (code < 0)
            yex_warnuser("yex: failed to store file (network problems)\n");
        else if (code == ENOSPC)
            yex_warnuser("yex: failed to store file (partition full)\n");
        else if (code == EDQUOT)
            yex_warnuser("yex: failed to store file (over quota)\n");
        else if (code)
            yex_warnuser("yex: failed to store file (%d)\n", code);
        avc->pageFlushDV.high = avc->pageFlushDV.low = 0;
    } else {
        ObtainWriteLock(&avc->lock, 411);
        if (avc->savedError) {
            code = avc->savedError;
            avc->savedError = 0;
        }
        avc->opens--;
        ReleaseWriteLock(&avc->lock);
    }
    return yex_CheckCode(code, &treq, 5);
}

int yex_fsync(struct VCache *avc, struct Cred *acred)
{
    STATCNT(fsync);
    if (avc->savedError)
        return avc->savedError;
    struct Req treq;
    int code = yex_InitReq(&treq, acred);
    if (code)
        return code;
    yex_icl_Event1(yex_iclSetp, CM_TRACE_FSYNC, ICL_CM_TYPE(ICL_TYPE_POINTER, 0, 0, 0), (long)avc);
    ObtainSharedLock(&avc->lock, 18);
    code = 0;
    if (avc->writers > 0) {
        UpgradeSToWLock(&avc->lock, 41);
        // a store that failed is reported: the caller asked for the data
        // to be safe at the server
        code = yex_StoreAllSegments(avc, &treq, YEX_SYNC | YEX_ASYNC_REPORT);
        ConvertWToSLock(&avc->lock);
    }
    code = yex_CheckCode(code, &treq, 33);
    ReleaseSharedLock(&avc->lock);
    return code;
}
