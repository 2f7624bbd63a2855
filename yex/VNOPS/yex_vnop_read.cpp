// The file read through the cache, for the disk and the memory back end:
// chunk by chunk from the chunk files (or memory blocks), asking a
// background worker to fetch a stale chunk and waiting only for the bytes
// needed, zeros for the holes, and having the next chunk prefetched; the
// fast path through the quick-read hint and the fetch of a whole file.
#include "yex_vnops.h"

namespace {

#define STATCNT(f) (yex_cmstats[YEX_CS_##f]++)

const char zeros[64] = {0};

// A chunk is current only when both halves of its data version equal those of the status entry.
int dvSame(const struct DCache *tdc, const struct VCache *avc)
{
    return tdc->f.dvHigh == avc->m.DataVersion.high && tdc->f.dvLow == avc->m.DataVersion.low;
}

// Copies len bytes of the chunk at offset into a trimmed copy of the
// caller's uio: the bytes copied, the I/O error in *codep.
int32_t chunkToUio(struct DCache *tdc, int32_t offset, int32_t len, struct uio *auio, int mem, int *codep)
{
    // The transfer runs on a private copy, because its offset is relative to the chunk and its
    // length is cut to len. The caller's uio moves only afterwards, by what was really copied.
    struct uio tuio;
    struct iovec tvec[YEX_MAXIOVCNT];
    *codep = yexio_copy(auio, &tuio, tvec);
    if (*codep)
        return 0;
    yexio_trim(&tuio, len);
    tuio.uio_offset = (uint32_t)offset;
    if (mem)
        *codep = yex_MemReadUIO(tdc->f.inode, &tuio);
    else {
        struct osi_file *tfile = osi_UFSOpen((uint32_t)tdc->f.inode);
        *codep = osi_file_uio_rdwr(tfile, &tuio, UIO_READ);
        osi_UFSClose(tfile);
    }
    if (*codep < 0)
        *codep = -*codep;
    // With len 4096 and 1096 left in the copy, 3000 bytes were moved, and the caller's uio
    // advances by 3000 even if an error is returned too.
    int32_t copied = len - tuio.uio_resid;
    yexio_skip(auio, copied);
    return copied;
}

int chunkBase(struct DCache *tdc)
{
    return yex_ChunkToBase(tdc->f.chunk);
}

// Each turn of the loop finds the chunk for filePos, works out how many bytes it can give there,
// and copies them or zeros. With noLock the entry is neither verified nor locked and only a chunk
// already cached is used; otherwise the read lock is held, except around sleeps and the fetch done
// here.
int yexi_Read(struct VCache *avc, struct uio *auio, struct Cred *acred, int noLock, int mem)
{
    if (avc && avc->savedError)
        return EIO;
    struct Req treq;
    int code = yex_InitReq(&treq, acred);
    if (code)
        return code;
    if (!noLock) {
        if (avc == nullptr)
            osi_Panic("null avc in yex_UFSRead");
        code = yex_VerifyVCache(avc, &treq);
        if (code)
            return yex_CheckCode(code, &treq, 11);
        ObtainReadLock(&avc->lock);
    }
    yex_icl_Event4(yex_iclSetp, CM_TRACE_READ, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, ICL_TYPE_INT32, ICL_TYPE_INT32),
                   (long)avc, (long)auio->uio_offset, (long)auio->uio_resid, (long)avc->m.Length);

    int32_t totalLength = auio->uio_resid;
    uint32_t filePos = auio->uio_offset;
    int trybusy = 1;
    int error = 0;
    struct DCache *tdc = nullptr;
    // The length is looked at again on each turn, since the lock may have been dropped meanwhile.
    // A read that starts at or past the end copies nothing and returns success.
    while (totalLength > 0 && filePos < avc->m.Length) {
        // The previous turn's chunk is released here and the last one after the loop, so a break
        // must leave tdc either held or null.
        if (tdc) {
            yex_PutDCache(tdc);
            tdc = nullptr;
        }
        int32_t offset = 0, len = 0;
        if (noLock) {
            tdc = yex_FindDCache(avc, (int32_t)filePos);
            if (tdc) {
                offset = (int32_t)filePos - chunkBase(tdc);
                len = tdc->f.chunkBytes - offset;
            }
        } else {
            int32_t junk1, junk2;
            // This asks for the chunk without fetching its data, so that the fetch can be left to
            // a worker and the bytes used as they arrive.
            tdc = yex_GetDCache(avc, (int32_t)filePos, &treq, &junk1, &junk2, YEX_GDC_NOFETCH);
            if (tdc && !(tdc->dflags & DFFetching) && !dvSame(tdc, avc)) {
                // a stale chunk: a worker fetches it while this reader waits
                // for the bytes it needs
                if (trybusy && !yex_BBusy() && !(tdc->dflags & DFFetchReq)) {
                    tdc->dflags |= DFFetchReq;
                    // The reader keeps its own reference to tdc here, unlike yex_PrefetchChunk,
                    // whose request hands the reference to the worker.
                    struct BRequest *bp = yex_BQueue(BOP_FETCH, avc, 1, 0, acred, filePos, (uintptr_t)tdc, 0, 0);
                    if (bp == nullptr) {
                        tdc->dflags &= ~DFFetchReq;
                        // The queue took no request, so this read stops asking for workers and
                        // fetches stale chunks itself further down.
                        trybusy = 0;
                    }
                }
                while (tdc->dflags & DFFetchReq) {
                    // The entry's lock is let go for the sleep so that others can use the entry
                    // meanwhile. The flag is tested again after each wake-up, as a wake-up alone
                    // does not prove that the request was taken up.
                    ReleaseReadLock(&avc->lock);
                    yex_osi_Sleep(&tdc->validPos);
                    ObtainReadLock(&avc->lock);
                }
            }
            if (tdc) {
                // validPos is a position in the file, not in the chunk. With filePos 70000 and
                // validPos 73728 the wait is over and 3728 bytes can be copied, though the rest of
                // the chunk is still on its way.
                while ((tdc->dflags & DFFetching) && (int32_t)filePos >= tdc->validPos) {
                    tdc->dflags |= DFWaiting;
                    ReleaseReadLock(&avc->lock);
                    yex_osi_Sleep(&tdc->validPos);
                    ObtainReadLock(&avc->lock);
                }
                offset = (int32_t)filePos - chunkBase(tdc);
                if (tdc->dflags & DFFetching)
                    len = tdc->validPos - (int32_t)filePos;
                else if (dvSame(tdc, avc))
                    len = tdc->f.chunkBytes - offset;
                else {
                    // nobody fetches it: fetch it here
                    yex_PutDCache(tdc);
                    ReleaseReadLock(&avc->lock);
                    // YEX_GDC_SETLOCKS goes with a call made without the entry's lock, hence the
                    // release before it. The call sets offset and len anew for the chunk it
                    // returns.
                    tdc = yex_GetDCache(avc, (int32_t)filePos, &treq, &offset, &len, YEX_GDC_SETLOCKS);
                    ObtainReadLock(&avc->lock);
                }
            }
        }
        // With noLock this also covers a chunk that is simply not in the cache: the read fails
        // rather than fetch it.
        if (tdc == nullptr) {
            error = EIO;
            break;
        }
        // a sequential reader finds the next chunk fetched, or on its way,
        // when it gets there
        if (!noLock && !(tdc->dflags & DFNextStarted))
            yex_PrefetchChunk(avc, tdc, acred, &treq);
        if (len > totalLength)
            len = totalLength;
        int32_t copied;
        if (len > 0) {
            copied = chunkToUio(tdc, offset, len, auio, mem, &error);
            if (error)
                break;
        } else {
            // a hole: the chunk is shorter than the file
            len = yex_ChunkSize(tdc->f.chunk) - offset;
            if (len > totalLength)
                len = totalLength;
            if ((int64_t)len > (int64_t)avc->m.Length - filePos)
                len = (int32_t)(avc->m.Length - filePos);
            if (len > (int32_t)sizeof zeros)
                len = (int32_t)sizeof zeros;
            copied = 0;
            if (len > 0) {
                // The global lock is dropped while the caller's memory is written, since that may
                // fault and sleep. The braces end the drop before the loop goes on.
                osi_GlockDropped g;
                int32_t before = auio->uio_resid;
                error = uiomove(const_cast<char *>(zeros), len, UIO_READ, auio);
                if (error < 0)
                    error = -error;
                copied = before - auio->uio_resid;
            }
            if (error)
                break;
        }
        filePos += (uint32_t)copied;
        totalLength -= copied;
        // A turn that moved nothing would repeat for ever with the same position, so the read ends
        // short instead.
        if (copied == 0)
            break;
    }
    if (tdc)
        yex_PutDCache(tdc);
    if (!noLock)
        ReleaseReadLock(&avc->lock);
    return yex_CheckCode(error, &treq, 13);
}

} // namespace

int yex_UFSRead(struct VCache *avc, struct uio *auio, struct Cred *acred, int32_t, void **, int noLock)
{
    STATCNT(UFSRead);
    return yexi_Read(avc, auio, acred, noLock, 0);
}

int yex_MemRead(struct VCache *avc, struct uio *auio, struct Cred *acred, int32_t, void **, int noLock)
{
    STATCNT(MemRead);
    return yexi_Read(avc, auio, acred, noLock, 1);
}

// Serves a read straight from the chunk remembered in avc->quick, without verifying the status or
// searching for the chunk. It works only if the whole request lies inside that chunk and the file;
// anything else goes to the back end's ordinary read.
int yex_UFSReadFast(struct VCache *avc, struct uio *auio, struct Cred *acred, int32_t albn, void **abpp,
                    int noLock)
{
    ObtainReadLock(&avc->lock);
    ObtainReadLock(&yex_xdcache);
    struct DCache *tdc = avc->quick.dc;
    int32_t offset = (int32_t)auio->uio_offset;
    // The slot may have been reused since the hint was made, so its index, free flag and stamp are
    // checked first. Then the range: with minLoc 65536 and len 65536, a read of 4096 at 70000 ends
    // at 74096, below 131072, and is copied from 4464 within the chunk.
    if ((avc->states & YEX_VSTATD) && tdc && tdc->index >= 0 && !(yex_indexFlags[tdc->index] & IFFree) &&
        tdc->stamp == avc->quick.stamp && !(tdc->dflags & DFFetching) && offset >= avc->quick.minLoc &&
        (int64_t)offset + auio->uio_resid <= (int64_t)avc->quick.minLoc + avc->quick.len &&
        (int64_t)offset + auio->uio_resid <= (int64_t)avc->m.Length) {
        // The reference is taken while yex_xdcache is still held; released earlier, the slot could
        // be given to another chunk before the copy.
        tdc->refCount++;
        yex_indexTimes[tdc->index] = yex_indexCounter++;
        ReleaseReadLock(&yex_xdcache);
        int code;
        int32_t len = auio->uio_resid;
        chunkToUio(tdc, offset - avc->quick.minLoc, len, auio, cacheDiskType == YEX_FCACHE_TYPE_MEM, &code);
        ReleaseReadLock(&avc->lock);
        yex_PutDCache(tdc);
        return code;
    }
    ReleaseReadLock(&yex_xdcache);
    // Both locks must go before the ordinary read, which takes the entry's lock itself.
    ReleaseReadLock(&avc->lock);
    return (*yex_cacheType->vread)(avc, auio, acred, albn, abpp, noLock);
}

void yex_PrefetchChunk(struct VCache *avc, struct DCache *adc, struct Cred *acred, struct Req *areq)
{
    // This is the start of the chunk after adc. With a first chunk of 65536 and yex_LogChunk 16,
    // chunk 2 gives 65536 + 131072 = 196608, where chunk 3 begins.
    int32_t offset = adc->f.chunk == -1 ? 0 : yex_FirstCSize + (adc->f.chunk << yex_LogChunk);
    // Returning before DFNextStarted is set lets a later read of the same chunk try again once a
    // worker is free.
    if ((uint32_t)offset >= avc->m.Length || yex_BBusy())
        return;
    adc->dflags |= DFNextStarted;
    int32_t junk1, junk2;
    struct DCache *tdc = yex_GetDCache(avc, offset, areq, &junk1, &junk2, YEX_GDC_NOFETCH);
    if (tdc == nullptr)
        return;
    // nothing to do for a chunk that is current, being fetched or asked for
    if ((tdc->dflags & (DFFetchReq | DFFetching)) || dvSame(tdc, avc)) {
        yex_PutDCache(tdc);
        return;
    }
    tdc->dflags |= DFFetchReq;
    // the worker releases the chunk when it is done
    if (yex_BQueue(BOP_FETCH, avc, 1, 0, acred, (uintptr_t)offset, (uintptr_t)tdc, 1, 0) == nullptr) {
        tdc->dflags &= ~(DFFetchReq | DFNextStarted);
        // No worker took the request, so the reference it would have released is released here.
        yex_PutDCache(tdc);
    }
}

// Walks the file from its start and has each chunk fetched, holding none of them afterwards. It
// reports no error: a chunk that cannot be had ends the walk, and the caller goes on with what is
// cached. yex_remove calls it with the entry write-locked.
void FetchWholeEnchilada(struct VCache *avc, struct Req *areq)
{
    if (!(avc->states & YEX_VSTATD))
        return;
    int32_t pos = 0;
    // The walk covers at most 1024 chunks, whatever length the status gives.
    for (int i = 0; i < 1024 && (uint32_t)pos < avc->m.Length; i++) {
        int32_t offset, len;
        struct DCache *tdc = yex_GetDCache(avc, pos, areq, &offset, &len, 0);
        if (tdc == nullptr)
            return;
        // The next position comes from the chunk actually returned, which also allows for a first
        // chunk of another size.
        pos = yex_ChunkToBase(tdc->f.chunk + 1);
        yex_PutDCache(tdc);
    }
}
