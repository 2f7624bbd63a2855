// The chunk fetch: finds or makes the chunk record caching a part of a
// file, decides by data version whether it is current, and fetches it from
// the file server over a streamed call when it is not; the disk back end's
// reader of the fetch stream, the quick-read hint and the transfer
// statistics.
#include "yex_dcache.h"
#include "yex_dcache_int.h"
#include "yex_vcache.h"

#include "dir/dir.h"

// Callers enter through yex_GetDCache, which tries the file's hint, then the hash chain, then
// takes a slot from the free or discard list. It compares data versions under the file's lock and,
// on a mismatch, streams the chunk in through the back end's FetchProc, which moves validPos
// forward so that sleeping readers can follow. The server's status is then merged into the file's
// entry and its version put on the chunk, which makes the two match. yex_xdcache guards the slot
// tables, lists and charges and is taken for short steps only, while the file's lock is held
// across the fetch. A record comes back with a reference that the caller gives up with
// yex_PutDCache.
int32_t yex_stats_XferSumBytes[2];

namespace {

#define PERF(w) (yex_stats_cmperf.words[w])
#define STATCNT(f) (yex_cmstats[YEX_CS_##f]++)

int dvSame(const struct DCache *tdc, const struct VCache *avc)
{
    return tdc->f.dvHigh == avc->m.DataVersion.high && tdc->f.dvLow == avc->m.DataVersion.low;
}

// DFEntryMod goes with the change, so that the new version also reaches the slot's record in the
// cache info file.
void setDV(struct DCache *tdc, uint32_t high, uint32_t low)
{
    tdc->f.dvHigh = high;
    tdc->f.dvLow = low;
    tdc->dflags |= DFEntryMod;
}

void stampAccess(struct DCache *tdc)
{
    yex_indexTimes[tdc->index] = yex_indexCounter++;
}

// The chunk's file is emptied and its charge dropped.
void emptyChunk(struct DCache *tdc, void *file)
{
    // A caller that has the chunk file open passes it in and keeps it open; with null it is opened
    // and closed here. yex_xdcache is taken below, so the caller must not hold it.
    void *f = file ? file : yex_CFileOpen(tdc->f.inode);
    yex_CFileTruncate(f, 0);
    if (!file)
        yex_CFileClose(f);
    ObtainWriteLock(&yex_xdcache, 600);
    yex_AdjustSize(tdc, 0);
    ReleaseWriteLock(&yex_xdcache);
}

// The entry loses its promise: off the callback queue, status no longer
// trusted.
void dropCallback(struct VCache *avc, int site)
{
    ObtainWriteLock(&yex_xcbhash, site);
    yex_DequeueCallback(avc);
    avc->states &= ~(YEX_VSTATD | YEX_VUNIQAUTH);
    avc->callback = nullptr;
    ReleaseWriteLock(&yex_xcbhash);
    if (yex_IsDirVC(avc))
        osi_dnlc_purgedp(avc);
}

// The bytes of the chunk holding abyte that a fetch asks for.
int32_t wantedBytes(struct VCache *avc, struct DCache *tdc, int32_t base, int isDir)
{
    if (isDir) {
        // The charge is raised before the data comes, so that the space counts as used during the
        // fetch. After the transfer yex_GetDCache sets it to the bytes that really arrived.
        if ((int32_t)avc->m.Length > tdc->f.chunkBytes) {
            ObtainWriteLock(&yex_xdcache, 601);
            yex_AdjustSize(tdc, (int32_t)avc->m.Length);
            ReleaseWriteLock(&yex_xdcache);
        }
        return YEX_DIR_WANTED;
    }
    int32_t size = yex_ChunkSize(yex_Chunk(base));
    // The fetch stops at the end of the file or at a pending local truncation, whichever is lower.
    // With 64 KB chunks, a length of 100000 and base 65536, 34464 bytes are asked for; if truncPos
    // is 50000 the difference is negative and becomes 0.
    int64_t good = avc->m.Length;
    if (avc->truncPos < good)
        good = avc->truncPos;
    if ((int64_t)base + size > good)
        size = (int32_t)(good - base);
    if (size < 0)
        size = 0;
    if (size > tdc->f.chunkBytes) {
        ObtainWriteLock(&yex_xdcache, 602);
        yex_AdjustSize(tdc, size);
        ReleaseWriteLock(&yex_xdcache);
    }
    return size;
}

// The dynamic root's directory is its image in memory: 0 when every byte
// was written, else -1.
int fetchDynroot(struct VCache *avc, struct DCache *tdc, void *file, int32_t base, int32_t size,
                 struct YEXFetchStatus *st)
{
    (void)avc;
    char *image = nullptr;
    int32_t len = 0;
    // The image stays held until yex_PutDynroot, so every path after this must reach that call; a
    // failed write therefore only sets the code and goes on.
    yex_GetDynroot(&image, &len, st);
    int32_t n = len - base;
    if (n > size)
        n = size;
    if (n < 0)
        n = 0;
    int code = 0;
    if (n > 0 && yex_CFileWrite(file, 0, image + base, n) != n)
        code = -1;
    yex_PutDynroot();
    tdc->validPos = base + n;
    yex_CFileTruncate(file, n);
    return code;
}

} // namespace

// ---- Transfer statistics ----

struct yex_xferData *yex_XferStats(int which)
{
    return reinterpret_cast<struct yex_xferData *>(&yex_stats_cmfullperf[YEX_XFER_WORD + which * YEX_XFER_WORDS]);
}

void yex_XferTimingEnd(int which, const struct timeval *start, int32_t bytes, int success)
{
    struct yex_xferData *x = yex_XferStats(which);
    // A failed transfer counts as an attempt only; its time and bytes stay out of the sums,
    // extremes and size classes.
    x->numXfers++;
    if (!success)
        return;
    x->numSuccesses++;
    struct timeval end;
    do_gettimeofday(&end);
    int64_t es = (int64_t)end.tv_sec - start->tv_sec, eu = (int64_t)end.tv_usec - start->tv_usec;
    // Borrows a second: from 10.9 s to 12.1 s gives 2 s and -800000 us, which becomes 1 s and
    // 200000 us. A clock set back during the transfer counts as zero time.
    if (eu < 0) {
        eu += 1000000;
        es--;
    }
    if (es < 0)
        es = eu = 0;
    x->sumTime_sec += (int32_t)es;
    x->sumTime_usec += (int32_t)eu;
    while (x->sumTime_usec >= 1000000) {
        x->sumTime_usec -= 1000000;
        x->sumTime_sec++;
    }
    // The square of es + eu/1000000 without floating point: t holds the mixed term and the
    // microsecond square in units of 10^-12 s². For 1.5 s, t is 1.25 x 10^12, which adds 1 s to
    // es² = 1 and leaves 250000 us, so 2.25 in all.
    uint64_t t = 2 * (uint64_t)es * (uint64_t)eu * 1000000u + (uint64_t)eu * (uint64_t)eu;
    x->sqrTime_sec += (int32_t)(es * es + (int64_t)(t / 1000000000000ull));
    x->sqrTime_usec += (int32_t)((t % 1000000000000ull) / 1000000u);
    while (x->sqrTime_usec >= 1000000) {
        x->sqrTime_usec -= 1000000;
        x->sqrTime_sec++;
    }
    // The minimum only ever falls here, so a new record has to start with a high one.
    if (es < x->minTime_sec || (es == x->minTime_sec && eu < x->minTime_usec)) {
        x->minTime_sec = (int32_t)es;
        x->minTime_usec = (int32_t)eu;
    }
    if (es > x->maxTime_sec || (es == x->maxTime_sec && eu > x->maxTime_usec)) {
        x->maxTime_sec = (int32_t)es;
        x->maxTime_usec = (int32_t)eu;
    }
    // sumBytes counts whole kilobytes, and the bytes left over wait here for the next transfer.
    // Two transfers of 1500 bytes add 1 KB each and leave 476, then 952 bytes.
    int32_t *rem = &yex_stats_XferSumBytes[which];
    *rem += bytes;
    x->sumBytes += *rem >> 10;
    *rem &= 0x3ff;
    if (bytes < x->minBytes)
        x->minBytes = bytes;
    if (bytes > x->maxBytes)
        x->maxBytes = bytes;
    static const int32_t limits[8] = {128, 1024, 8192, 16384, 32768, 131072, 524288, 1048576};
    int b = 0;
    // The limits are inclusive: 1024 bytes go to class 1 and 1025 to class 2; above 1048576 the
    // loop ends at 8, the last class.
    while (b < 8 && bytes > limits[b])
        b++;
    x->count[b]++;
}

// ---- Stream helpers of both back ends ----

int yexi_dcForeign(struct VCache *avc)
{
    return (avc->states & YEX_VFOREIGN) != 0;
}

int yexi_dcReadLength(struct RxCall *acall, int foreign, int32_t *length, int *moreData, int *code)
{
    uint32_t word;
    if (rx_ReadProc(acall, reinterpret_cast<char *>(&word), 4) != 4) {
        *code = acall->error ? acall->error : -1;
        return 1;
    }
    word = ntohl(word);
    *moreData = 0;
    // For a foreign file 0x80001000 means 4096 bytes with another block to follow. Otherwise the
    // top bit stays in the word, the length comes out negative, and the fetch reader refuses it.
    if (foreign) {
        *moreData = (word & 0x80000000u) != 0;
        word &= 0x7fffffffu;
    }
    *length = (int32_t)word;
    return 0;
}

void yexi_dcWakeReaders(struct DCache *adc)
{
    if (adc->dflags & DFWaiting) {
        // Cleared before the wake-up, so a reader that still needs more data must set the flag
        // again before it sleeps.
        adc->dflags &= ~DFWaiting;
        yex_osi_Wakeup(&adc->validPos);
    }
}

// ---- The disk back end's reader ----

// The stream is read in 4096-byte pieces and written to the chunk's file
// a run of them at a time (one write of the cache file system per 64 KB,
// not per piece); readers are woken as each run lands. Without memory for
// the run, the pooled 4096-byte buffer serves piece by piece.
int yex_UFSCacheFetchProc(struct RxCall *acall, void *afile, int32_t abase, struct DCache *adc, struct VCache *avc,
                          int32_t *abytesToXferP, int32_t *abytesXferredP, int32_t lengthFound)
{
    STATCNT(CacheFetchProc);
    auto *tfile = static_cast<struct osi_file *>(afile);
    int foreign = yexi_dcForeign(avc);
    int32_t offset = 0;
    *abytesToXferP = 0;
    *abytesXferredP = 0;
    const int32_t kRun = 16 * YEX_LRALLOCSIZ;
    int32_t room = kRun;
    char *buf = static_cast<char *>(yex_osi_Alloc(kRun));
    // Remembers which allocator the buffer came from, because the two need different release calls
    // at the end.
    int large = buf == nullptr;
    if (large) {
        buf = static_cast<char *>(osi_AllocLargeSpace(YEX_LRALLOCSIZ));
        room = YEX_LRALLOCSIZ;
    }
    int code = 0, moreData;
    do {
        int32_t length;
        if (yexi_dcReadLength(acall, foreign, &length, &moreData, &code) != 0)
            break;
        *abytesToXferP += length;
        yex_icl_Event3(yex_iclSetp, CM_TRACE_FETCHPROC, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, ICL_TYPE_INT32, 0),
                       (long)avc, (long)length, (long)lengthFound);
        // The offset runs on over all blocks of the stream, so the bound holds for their sum: with
        // 65536 allowed, blocks of 40000 and 30000 are refused at the second. The 64-bit sum keeps
        // a huge length from wrapping past the test.
        if (length < 0 || (int64_t)offset + length > lengthFound) {
            code = YEX_DC_BADLENGTH;
            break;
        }
        while (length > 0) {
            int32_t have = 0;
            while (have < room && length - have > 0) {
                int32_t tlen = length - have < YEX_LRALLOCSIZ ? length - have : YEX_LRALLOCSIZ;
                if (tlen > room - have)
                    tlen = room - have;
                int32_t got = rx_ReadProc(acall, buf + have, tlen);
                *abytesXferredP += got > 0 ? got : 0;
                // This leaves only the inner loop: the whole pieces already in the buffer are
                // still written below and the valid position moves over them, then the error ends
                // the transfer. The bytes of the short piece count as transferred but are not
                // written.
                if (got != tlen) {
                    code = -34;
                    break;
                }
                have += got;
            }
            // the whole pieces before a short one are written, as they came
            if (have > 0 && yex_osi_Write(tfile, offset, buf, have) != have) {
                code = EIO;
                break;
            }
            offset += have;
            length -= have;
            // A position in the file, not in the chunk, and moved only after the write, so a woken
            // reader finds the bytes in the chunk file.
            adc->validPos = abase + offset;
            yexi_dcWakeReaders(adc);
            if (code)
                break;
        }
    } while (code == 0 && moreData);
    if (large)
        osi_FreeLargeSpace(buf);
    else
        yex_osi_Free(buf, kRun);
    return code;
}

// ---- The quick-read hint ----

void updateV2DC(int lockVc, struct VCache *v, struct DCache *d, int src)
{
    // A hint is only a shortcut, so when the lock is busy it is skipped rather than waited for.
    // With lockVc 0 the caller must already hold the entry's lock.
    if (lockVc && NBObtainWriteLock(&v->lock, src) != 0)
        return;
    if (dvSame(d, v) && v->callback) {
        // Entry and chunk record get the same new stamp. The next hint taken from this record
        // gives it another stamp, so an older hint can be told by the difference.
        v->quick.stamp = d->stamp = ++yex_stampValue;
        v->quick.dc = d;
        v->quick.minLoc = yex_ChunkToBase(d->f.chunk);
        v->quick.len = d->f.chunkBytes;
        v->dchint = d;
    }
    if (lockVc)
        ReleaseWriteLock(&v->lock);
}

// ---- The chunk fetch ----

struct DCache *yex_GetDCache(struct VCache *avc, int32_t abyte, struct Req *areq, int32_t *aoffset,
                             int32_t *alen, int aflags)
{
    // Null comes back when the cache is off or not started, when no slot could be had, or when the
    // fetch failed. Without YEX_GDC_SETLOCKS the caller must hold the file's lock for writing if a
    // fetch is allowed, and it holds it again on return.
    STATCNT(GetDCache);
    if (dcacheDisabled || yexi_dcNoSlots())
        return nullptr;
    int setLocks = aflags & YEX_GDC_SETLOCKS;
    if ((aflags & YEX_GDC_DVCHECK) && !yex_hiszero(&avc->m.DataVersion))
        aflags &= ~YEX_GDC_DVCHECK;
    int isDir = vType(avc) == YEX_IFDIR;
    int32_t chunk = isDir ? 0 : yex_Chunk(abyte);
    int downDCount = 0;
    struct DCache *tdc;

RetryGetDCache:
    // The hint: the chunk entry last used for this file.
    tdc = nullptr;
    ObtainReadLock(&yex_xdcache);
    if (struct DCache *h = avc->dchint) {
        // The hint may be stale, its record freed or reused for another chunk or file, so its
        // identity and list flags are checked before a reference is taken.
        if (h->index != -1 && h->f.chunk == chunk && yex_FidEqual(&h->f.fid, &avc->fid) &&
            !(yex_indexFlags[h->index] & (IFFree | IFDiscarded))) {
            tdc = h;
            tdc->refCount++;
        }
    }
    ReleaseReadLock(&yex_xdcache);
    // A hinted chunk that is out of date or being fetched keeps its reference, skips the hash
    // lookup and goes through the version checks further down.
    if (tdc && dvSame(tdc, avc) && !(tdc->dflags & DFFetching)) {
        PERF(YEX_PERF_DC_HITS)++;
        ObtainWriteLock(&yex_xdcache, 559);
        tdc->lruq.prev->next = tdc->lruq.next;
        tdc->lruq.next->prev = tdc->lruq.prev;
        tdc->lruq.next = yex_DLRU.next;
        tdc->lruq.prev = &yex_DLRU;
        yex_DLRU.next->prev = &tdc->lruq;
        yex_DLRU.next = &tdc->lruq;
        ReleaseWriteLock(&yex_xdcache);
        goto done;
    }

    if (!tdc) {
    RetryLookup:
        yex_MaybeWakeupTruncateDaemon();
        // Held for writing even for a lookup, because a hit reorders the chain and a miss takes a
        // slot and links it in.
        ObtainWriteLock(&yex_xdcache, 280);
        int32_t us = DCHash(&avc->fid, chunk);
        for (int32_t i = yex_dchashTbl[us], prev = -1; i != -1; prev = i, i = yex_dcnextTbl[i]) {
            // The in-memory table of uniquifiers weeds out most other files without loading their
            // slot records.
            if (yex_indexUnique[i] != avc->fid.Fid.Unique)
                continue;
            tdc = yex_GetDSlot(i, nullptr);
            if (tdc->f.chunk == chunk && yex_FidEqual(&tdc->f.fid, &avc->fid)) {
                // A hit moves to the front of its chain: with A, B, C and a hit on C, B takes over
                // C's successor and C then points to A.
                if (prev != -1) {
                    yex_dcnextTbl[prev] = yex_dcnextTbl[i];
                    yex_dcnextTbl[i] = yex_dchashTbl[us];
                    yex_dchashTbl[us] = i;
                }
                break;
            }
            tdc->refCount--;
            tdc = nullptr;
        }
        if (!tdc) {
            if (yex_freeDCList == -1 && yex_discardDCList == -1) {
                if (!setLocks)
                    avc->states |= YEX_VREPLACING;
                yex_GetDownD(5, nullptr);
                if (!setLocks)
                    avc->states &= ~YEX_VREPLACING;
                // The replacement gives the lock up on its way: another
                // process may have made this chunk meanwhile.
                if (yex_freeDCList != -1 || yex_discardDCList != -1) {
                    ReleaseWriteLock(&yex_xdcache);
                    goto RetryLookup;
                }
                PERF(YEX_PERF_DC_REPLACE_WAITS)++;
                ReleaseWriteLock(&yex_xdcache);
                // Every slot is in use or holds unstored data: after five
                // minutes of waiting the request fails rather than the system.
                if (++downDCount > 300) {
                    yex_warn("yex: no cache slot can be freed for a chunk of volume %u\n", avc->fid.Fid.Volume);
                    return nullptr;
                }
                yex_osi_Wait(1000, nullptr, 0);
                goto RetryLookup;
            }
            PERF(YEX_PERF_DC_MISSES)++;
            int32_t i;
            // Slots on the free list are preferred when the caller wants no data, discarded ones
            // when a fetch will overwrite them. If the discard list is empty, the free list cannot
            // be, as the test above has shown.
            if (((aflags & YEX_GDC_NOFETCH) && yex_freeDCList != -1) || yex_discardDCList == -1) {
                i = yex_freeDCList;
                yex_indexFlags[i] &= ~IFFree;
                tdc = yex_GetDSlot(i, nullptr);
                // While a slot is on the free or discard list, dvnextTbl links that list; the
                // successor must be read before the slot joins the by-file chain below, which uses
                // the same table.
                yex_freeDCList = yex_dvnextTbl[i];
                yex_freeDCCount--;
            } else {
                i = yex_discardDCList;
                yex_indexFlags[i] &= ~IFDiscarded;
                tdc = yex_GetDSlot(i, nullptr);
                yex_discardDCList = yex_dvnextTbl[i];
                yex_discardDCCount--;
                yex_blocksDiscarded -= yex_BlockCharge(tdc->f.chunkBytes);
                // No fetch will replace the old contents here, so they are cut off now.
                // yex_AdjustSize is called directly because yex_xdcache is already held, which
                // emptyChunk would take again.
                if (aflags & YEX_GDC_NOFETCH) {
                    void *f = yex_CFileOpen(tdc->f.inode);
                    yex_CFileTruncate(f, 0);
                    yex_CFileClose(f);
                    yex_AdjustSize(tdc, 0);
                }
            }
            yex_indexFlags[i] &= ~(IFDirtyPages | IFAnyPages);
            tdc->f.fid = avc->fid;
            yex_indexUnique[i] = avc->fid.Fid.Unique;
            // A version of all ones marks the new chunk as not current, so the checks below send
            // it to the fetch.
            tdc->f.dvHigh = tdc->f.dvLow = 0xffffffffu;
            tdc->f.chunk = chunk;
            if (tdc->lruq.prev == nullptr || tdc->lruq.next == nullptr)
                osi_Panic("lruq 1");
            yex_dcnextTbl[i] = yex_dchashTbl[us];
            yex_dchashTbl[us] = i;
            int32_t v = DVHash(&avc->fid);
            yex_dvnextTbl[i] = yex_dvhashTbl[v];
            yex_dvhashTbl[v] = i;
            tdc->dflags = DFEntryMod;
            tdc->f.states = 0;
            yex_MaybeWakeupTruncateDaemon();
        }
        ReleaseWriteLock(&yex_xdcache);
    }

    // A chunk wholly past the end of the file is current and empty.
    {
        if (setLocks)
            ObtainReadLock(&avc->lock);
        int writeHeld = 0;
        auto beyond = [&]() {
            int32_t base = yex_ChunkToBase(chunk);
            // With all chunks 64 KB and a length of 131072, chunk 2 starts at 131072 and is beyond
            // the end, while chunk 1 is not. Chunk 0 counts only for an empty file.
            return (chunk == 0 ? avc->m.Length == 0 : (uint32_t)base >= avc->m.Length) && !dvSame(tdc, avc);
        };
        if (beyond()) {
            if (setLocks) {
                UpgradeRToWLock(&avc->lock, 64);
                writeHeld = 1;
            }
            // Tested again because the file may have changed while this process waited for the
            // write lock.
            if (beyond()) {
                emptyChunk(tdc, nullptr);
                // With the file's own version the empty chunk passes as current, and no call to
                // the server is made for it.
                setDV(tdc, avc->m.DataVersion.high, avc->m.DataVersion.low);
            }
        }
        if (setLocks) {
            if (writeHeld)
                ReleaseWriteLock(&avc->lock);
            else
                ReleaseReadLock(&avc->lock);
        }
    }

    // The chunk may be out of date here, and aoffset and alen are not set; the caller must compare
    // versions itself before it uses the data.
    if (aflags & YEX_GDC_NOFETCH) {
        stampAccess(tdc);
        updateV2DC(setLocks, avc, tdc, 567);
        return tdc;
    }

    if (setLocks)
        ObtainReadLock(&avc->lock);
    else if (!WriteLocked(&avc->lock))
        osi_AssertFailK("setLocks || WriteLocked(&avc->lock)", "yex_dcache", 1745);

    if (dvSame(tdc, avc)) {
        if (setLocks)
            ReleaseReadLock(&avc->lock);
        PERF(YEX_PERF_DC_HITS)++;
        updateV2DC(setLocks, avc, tdc, 332);
        goto done;
    }
    if (setLocks)
        UpgradeRToWLock(&avc->lock, 65);
    if (dvSame(tdc, avc)) {
        // another process fetched it while this one waited for the lock
        updateV2DC(0, avc, tdc, 569);
        if (setLocks)
            ReleaseWriteLock(&avc->lock);
        PERF(YEX_PERF_DC_HITS)++;
        goto done;
    }

    // Room for the data: a writer of the cache waits for the truncation
    // thread when it is nearly full.
    if (setLocks && (int64_t)yex_blocksUsed > (int64_t)yex_cacheBlocks * 98 / 100) {
        yex_MaybeWakeupTruncateDaemon();
        // The reference goes back before the sleep, so the slot may be reused meanwhile; hence the
        // restart from the hint.
        yex_PutDCache(tdc);
        ReleaseWriteLock(&avc->lock);
        // Discarded blocks are left out: with 99000 used and 5000 of them discarded there is no
        // sleep, only the call that may free them.
        while ((int64_t)(yex_blocksUsed - yex_blocksDiscarded) > (int64_t)yex_cacheBlocks * 98 / 100) {
            yex_WaitForCacheDrain = 1;
            yex_MaybeWakeupTruncateDaemon();
            yex_osi_Sleep(&yex_WaitForCacheDrain);
        }
        yex_MaybeFreeDiscardedDCache();
        goto RetryGetDCache;
    }

    {
        int32_t base = isDir ? 0 : yex_ChunkBase(abyte);
        int32_t size = wantedBytes(avc, tdc, base, isDir);
        // A directory asks for far more than it can hold, so the reply is bounded by the largest
        // directory instead of the size asked for.
        int32_t bound = isDir ? yexi_dcDirMax() : size;
        if (yex_mariner && chunk == 0)
            yex_MarinerLog("fetch$Fetching", avc);
        // Done for every file type, as the slot may have held a directory before and pages
        // buffered under this inode number would show its old contents.
        DZap(&tdc->f.inode);
        void *file = yex_CFileOpen(tdc->f.inode);
        yex_RemoveVCB(&avc->fid);
        tdc->f.states |= DWriting;
        // new contents: the next chunk's prefetch is theirs to start
        tdc->dflags = (uint16_t)((tdc->dflags & ~DFNextStarted) | DFFetching);
        tdc->validPos = base;
        if (tdc->dflags & DFFetchReq) {
            tdc->dflags &= ~DFFetchReq;
            yex_osi_Wakeup(&tdc->validPos);
        }
        PERF(YEX_PERF_FETCHES)++;
        PERF((avc->states & YEX_VRO) ? YEX_PERF_FETCHES_RO : YEX_PERF_FETCHES_RW)++;
        yex_icl_Event4(yex_iclSetp, CM_TRACE_FETCH64,
                       ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, ICL_TYPE_INT32, ICL_TYPE_INT32), (long)avc,
                       (long)base, (long)size, (long)avc->m.Length);

        struct YEXFetchStatus tsmall;
        memset(&tsmall, 0, sizeof tsmall);
        int32_t code;
        if (yex_IsDynroot(avc)) {
            code = fetchDynroot(avc, tdc, file, base, size, &tsmall);
        } else {
            struct YEXCallBack cb;
            struct YEXVolSync vs;
            struct Conn *tc;
            int attempts = 0;
            do {
                tc = yex_Conn(&avc->fid, areq, SHARED_LOCK);
                if (tc) {
                    attempts++;
                    if (avc->states & YEX_VRO)
                        yex_stats_cmfullperf[YEX_FULL_RO_FETCH_ATTEMPTS]++;
                    avc->callback = tc->srvr->server;
                    // Each attempt starts the chunk over, so readers must not count on bytes of an
                    // earlier one.
                    tdc->validPos = base;
                    // A shared lock lets readers of the file in while the data arrives but keeps
                    // other writers and fetches out. It is raised to a write lock again before the
                    // status entry is changed.
                    ConvertWToSLock(&avc->lock);
                    struct timeval rpcStart, xferStart;
                    yex_RPCTimingBegin(&rpcStart);
                    struct RxCall *tcall;
                    {
                        osi_GlockDropped g;
                        tcall = rx_NewCall(tc->id);
                        code = StartRXYEX_FetchData(tcall, &avc->fid.Fid, base, size);
                    }
                    int32_t toXfer = 0, xferred = 0;
                    if (code == 0) {
                        do_gettimeofday(&xferStart);
                        code = (*yex_cacheType->FetchProc)(tcall, file, base, tdc, avc, &toXfer, &xferred, bound);
                        yex_XferTimingEnd(YEX_XFER_FETCH, &xferStart, xferred, code == 0);
                    }
                    if (code == 0) {
                        osi_GlockDropped g;
                        // The reply's status follows the data on the stream, so it can be read
                        // only after FetchProc has taken all of it.
                        code = EndRXYEX_FetchData(tcall, &tsmall, &cb, &vs);
                    }
                    yex_RPCTimingEnd(yex_FSRPCTiming(YEX_STATS_FS_RPCIDX_FETCHDATA), &rpcStart, code);
                    int32_t code1;
                    {
                        osi_GlockDropped g;
                        // Made after a failure too, since a call that was begun must be ended.
                        code1 = rx_EndCall(tcall, code);
                    }
                    // A stream or reply cut short by the server's abort fails
                    // with the server's own answer.
                    if (code == 0 || (code < 0 && code1 != 0))
                        code = code1;
                    UpgradeSToWLock(&avc->lock, 27);
                } else {
                    code = -1;
                }
                if (code == 0) {
                    int32_t n = tdc->validPos - base;
                    // Cuts off what a longer former content left behind: a slot that held 65536
                    // bytes and receives 10000 must end at 10000.
                    yex_CFileTruncate(file, n > 0 ? n : 0);
                } else {
                    dropCallback(avc, 453);
                }
            } while (yex_Analyze(tc, code, &avc->fid, areq, YEX_STATS_FS_RPCIDX_FETCHDATA, SHARED_LOCK, nullptr));
            if (avc->states & YEX_VRO) {
                if (code == 0 && attempts == 1)
                    yex_stats_cmfullperf[YEX_FULL_RO_FETCH_FIRSTTRY]++;
                if (attempts > yex_stats_cmfullperf[YEX_FULL_RO_FETCH_MAXTRIES])
                    yex_stats_cmfullperf[YEX_FULL_RO_FETCH_MAXTRIES] = attempts;
            }
        }

        // Done on success and failure alike, so that no reader sleeps on for data that will not
        // come.
        tdc->dflags &= ~DFFetching;
        yexi_dcWakeReaders(tdc);
        // With writers on the file the mark stays, as the chunk may go on changing.
        if (!avc->writers)
            tdc->f.states &= ~DWriting;
        if (code) {
            // Nothing of a failed fetch is trusted: the chunk is emptied and
            // no longer belongs to the file.
            emptyChunk(tdc, file);
            yex_CFileClose(file);
            ObtainWriteLock(&yex_xdcache, 603);
            // With uniquifier 0 the lookup's first test passes this slot by, so its emptied
            // contents are not found for the file.
            tdc->f.fid.Fid.Unique = 0;
            yex_indexUnique[tdc->index] = 0;
            tdc->dflags |= DFEntryMod;
            ReleaseWriteLock(&yex_xdcache);
            if (isDir)
                DZap(&tdc->f.inode);
            yex_PutDCache(tdc);
            dropCallback(avc, 454);
            if (setLocks)
                ReleaseWriteLock(&avc->lock);
            return nullptr;
        }
        yex_CFileClose(file);
        ObtainWriteLock(&yex_xdcache, 604);
        yex_AdjustSize(tdc, tdc->validPos - base);
        yex_indexFlags[tdc->index] |= IFEverUsed;
        ReleaseWriteLock(&yex_xdcache);
        yex_ProcessFS(avc, &tsmall, areq);
        // The version comes from the same reply as the data and is set while the write lock is
        // still held, so nobody sees the new contents under the old version.
        setDV(tdc, tsmall.DataVersionHigh, tsmall.DataVersion);
        if (setLocks)
            ReleaseWriteLock(&avc->lock);
        updateV2DC(setLocks, avc, tdc, 332);
    }

done:
    PERF(avc->fid.Cell == 1 ? YEX_PERF_DC_LOCALACCESS : YEX_PERF_DC_OTHERACCESS)++;
    stampAccess(tdc);
    // With 64 KB chunks, position 70000 lies at offset 4464 of chunk 1; if that holds 34464 bytes,
    // alen is 30000. At or past the bytes held, alen is zero or negative. A directory is one
    // chunk, so its offset is the position itself.
    if (isDir)
        *aoffset = abyte;
    else
        *aoffset = yex_ChunkOffset(abyte);
    *alen = tdc->f.chunkBytes - *aoffset;
    return tdc;
}
