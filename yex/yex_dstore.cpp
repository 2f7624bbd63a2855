// The chunk store: the changed chunks of a file go back to its file server
// in runs of adjacent chunks, one streamed store call a run; a new length
// alone goes as a data-less store. Also the disk back end's writer of the
// store stream, the warning of a failed store, and the two ways a file's
// cached chunks change without a store: invalidation and truncation.
#include "yex_dcache.h"
#include "yex_dcache_int.h"
#include "yex_vcache.h"

#include "dir/dir.h"

// Sends a file's dirty cached chunks to its server, then decides which cached chunks still count
// as current. yex_StoreAllSegments gathers chunks a window at a time and hands runs to storeRun,
// which streams them through the back end's StoreProc; a length change still unsent goes through
// yex_StoreMini. The vnode's truncPos and YEX_VEXTENDED carry such a change from
// yex_TruncateAllSegments to the next store. Full store and truncation both start with avc->lock
// write-held and return with it write-held, though they give up exclusive hold in between; walks
// of the chunk hash chains run under yex_xdcache.
int32_t yex_defaultAsynchrony;
// Nonzero makes yex_StoreAllSegments judge interference by the callback counter instead of by
// comparing data versions, as it does for foreign files.
int32_t yex_dvhack;
// Counts empty table entries met inside a run by storeRun; runs are built from filled entries, so
// it should stay at zero.
int32_t storeallmissing;

namespace {

#define PERF(w) (yex_stats_cmperf.words[w])
#define STATCNT(f) (yex_cmstats[YEX_CS_##f]++)
// The largest int32_t, so that "no cut pending" loses in the minimum taken by fileLength and in
// the comparisons that lower truncPos.
#define NO_TRUNC 0x7fffffff

// Adds one to a version kept as two 32-bit halves. A low half of 0xffffffff wraps to 0 and carries
// into the high half.
void hyperIncr(struct yex_hyper *h)
{
    if (++h->low == 0)
        h->high++;
}

// The length to announce to the server: the smaller of the current length and the lowest pending
// cut. A file cut to 4000 and then grown to 9000 gives 4000; with no cut pending it gives 9000.
// The comparison is made in 64 bits because Length is unsigned and truncPos signed.
int32_t fileLength(struct VCache *avc)
{
    return (int64_t)avc->m.Length < (int64_t)avc->truncPos ? (int32_t)avc->m.Length : avc->truncPos;
}

// True when the chunk's version is equal to or later than dv, comparing both halves together.
int dvAtLeast(const struct DCache *tdc, const struct yex_hyper *dv)
{
    struct yex_hyper c = {tdc->f.dvHigh, tdc->f.dvLow};
    return yex_hcmp(&c, dv) >= 0;
}

// Sends zeros on the call: 0, or -33 when the call takes fewer.
int sendZeros(struct RxCall *tcall, int32_t n)
{
    char *zeros = static_cast<char *>(osi_AllocLargeSpace(YEX_LRALLOCSIZ));
    memset(zeros, 0, YEX_LRALLOCSIZ);
    int code = 0;
    while (n > 0 && code == 0) {
        int32_t t = n < YEX_LRALLOCSIZ ? n : YEX_LRALLOCSIZ;
        // A short write ends the loop through code, yet the buffer is still freed below.
        if (rx_WriteProc(tcall, zeros, t) != t)
            code = -33;
        n -= t;
    }
    osi_FreeLargeSpace(zeros);
    return code;
}

// The wake flag of the final run's chunk: the close may go once the bytes
// of the run still to be sent fit its store-behind allowance.
int wantsWake(struct VCache *avc, int32_t unsent)
{
    // A storeBehind of -1 means the file has no allowance of its own and the global default
    // applies, here as a strict bound; a value set on the file is inclusive.
    if (avc->storeBehind == -1)
        return unsent < yex_defaultAsynchrony;
    return unsent <= avc->storeBehind;
}

// One run of chunks dcList[from..to] (present and adjacent) in one store
// call: the call's result.
int32_t storeRun(struct VCache *avc, struct Req *areq, int sync, struct DCache **dcList, int from, int to,
                 int32_t runBytes, int final, int moreData, int32_t *maxStoredLength)
{
    // Only the first chunk's offset is sent. The server places the rest by position in the stream,
    // which is why short chunks inside the run must be padded.
    int32_t base = yex_ChunkToBase(dcList[from]->f.chunk);
    int32_t code;
    struct Conn *tc;
    do {
        tc = yex_Conn(&avc->fid, areq, SHARED_LOCK);
        if (tc == nullptr) {
            code = -1;
            // In a do-while, continue jumps to the condition, so yex_Analyze sees the null
            // connection with code -1 and decides whether to try again.
            continue;
        }
        struct YEXStoreStatus InStatus;
        memset(&InStatus, 0, sizeof InStatus);
        InStatus.Mask = (sync & YEX_SYNC) ? 0x401 : YEX_SETMODTIME;
        InStatus.ClientModTime = avc->m.Date;
        // Must be read before truncPos is cleared below, or the pending cut would be missing from
        // this call.
        int32_t filelen = fileLength(avc);
        struct timeval rpcStart;
        yex_RPCTimingBegin(&rpcStart);
        struct RxCall *tcall;
        {
            osi_GlockDropped g;
            tcall = rx_NewCall(tc->id);
            code = StartRXYEX_StoreData(tcall, &avc->fid.Fid, &InStatus, (uint32_t)base, (uint32_t)runBytes,
                                        (uint32_t)filelen);
        }
        // The cut went out with the call's length argument. Once cleared, it no longer makes
        // yex_StoreAllSegments follow up with a data-less store.
        if (code == 0)
            avc->truncPos = NO_TRUNC;
        int32_t sentOfRun = 0;
        for (int m = from; m <= to && code == 0; m++) {
            struct DCache *tdc = dcList[m];
            if (tdc == nullptr) {
                yex_warn("yex: missing dcache!\n");
                storeallmissing++;
                continue;
            }
            // The unsent count still includes this chunk. With 150000 bytes in the run, 65536
            // already sent and an allowance of 100000, 84464 remain and the flag is set; at the
            // first chunk it was not.
            int wake = final && wantsWake(avc, runBytes - sentOfRun);
            void *file = yex_CFileOpen(tdc->f.inode);
            int32_t toSend = 0, sent = 0;
            struct timeval xferStart;
            do_gettimeofday(&xferStart);
            code = (*yex_cacheType->StoreProc)(tcall, file, tdc->f.chunkBytes, avc, wake ? &wake : nullptr, &toSend,
                                               &sent);
            yex_XferTimingEnd(YEX_XFER_STORE, &xferStart, sent, code == 0);
            yex_CFileClose(file);
            sentOfRun += tdc->f.chunkBytes;
            // Fills the gap up to the next chunk's start. With yex_OtherCSize 65536, a 60000-byte
            // chunk followed by another is padded with 5536 zeros. The last chunk gets none. The
            // sum must match the padding counted into runBytes by yex_StoreAllSegments, since that
            // length was promised when the call started.
            if (code == 0 && m < to && tdc->f.chunkBytes < yex_OtherCSize) {
                code = sendZeros(tcall, yex_OtherCSize - tdc->f.chunkBytes);
                sentOfRun += yex_OtherCSize - tdc->f.chunkBytes;
            }
        }
        struct YEXFetchStatus OutStatus;
        struct YEXVolSync vs;
        if (code == 0) {
            osi_GlockDropped g;
            code = EndRXYEX_StoreData(tcall, &OutStatus, &vs);
        }
        yex_RPCTimingEnd(yex_FSRPCTiming(YEX_STATS_FS_RPCIDX_STOREDATA), &rpcStart, code);
        if (code == 0) {
            // The vnode's status is changed only under the write lock; the stream itself ran under
            // the shared lock. The lock goes back to shared because the caller may send further
            // runs.
            UpgradeSToWLock(&avc->lock, 28);
            yex_ProcessFS(avc, &OutStatus, areq);
            // Recorded only in the last round. If that round sends no run the value stays 0, and
            // an extended file then gets its length through yex_StoreMini.
            if (!moreData)
                *maxStoredLength = (int32_t)OutStatus.Length;
            ConvertWToSLock(&avc->lock);
        }
        int32_t code1;
        {
            osi_GlockDropped g;
            // The call is ended on failure too, once per attempt, since a retry opens a new one.
            code1 = rx_EndCall(tcall, code);
        }
        // A stream or reply the server cut short by its abort fails with the
        // server's own answer (a refusal is not taken for a network failure).
        if (code == 0 || (code < 0 && code1 != 0))
            code = code1;
    } while (yex_Analyze(tc, code, &avc->fid, areq, YEX_STATS_FS_RPCIDX_STOREDATA, SHARED_LOCK, nullptr));
    return code;
}

} // namespace

// Expects avc->lock write-held. It is downgraded to shared for the network calls and upgraded
// again before the final bookkeeping. newDV predicts the file's version by adding one for each
// successful store call; comparing it with the version actually reached shows whether another
// client wrote in between.
int yex_StoreAllSegments(struct VCache *avc, struct Req *areq, int sync)
{
    STATCNT(StoreAllSegments);
    struct yex_hyper origDV = avc->m.DataVersion, newDV = origDV;
    int foreign = (avc->states & YEX_VFOREIGN) != 0;
    // Slot c holds chunk first + c, so neighbouring slots mean adjacent chunks and an empty slot
    // ends a run.
    auto **dcList = static_cast<struct DCache **>(osi_AllocLargeSpace(YEX_LRALLOCSIZ));
    static_assert(NCHUNKSATONCE * sizeof(struct DCache *) <= YEX_LRALLOCSIZ, "the chunk table fits a large buffer");
    yex_icl_Event3(yex_iclSetp, CM_TRACE_STOREALL, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, ICL_TYPE_INT32, 0),
                   (long)avc, (long)avc->m.Length, (long)sync);
    // Comes before the chunk scan, so that chunks it makes dirty are gathered as well.
    if (cacheDiskType == YEX_FCACHE_TYPE_UFS)
        osi_VM_StoreAllSegments(avc);
    ConvertWToSLock(&avc->lock);
    // Taken before the first store, to be compared with the counter at the end.
    int32_t origCBs = yex_allCBs;
    int32_t first = 0;
    // Bytes that can still be dirty. The scan stops early once the gathered chunks account for the
    // whole length; a file of length 0 is not scanned at all.
    int32_t remaining = (int32_t)avc->m.Length;
    int32_t maxStoredLength = 0;
    int32_t code = 0;
    int moreData;
    do {
        moreData = 0;
        memset(dcList, 0, NCHUNKSATONCE * sizeof(struct DCache *));
        int high = 0, count = 0;
        ObtainWriteLock(&yex_xdcache, 284);
        for (int32_t i = yexi_dcNoSlots() ? -1 : yex_dvhashTbl[DVHash(&avc->fid)]; i != -1 && remaining > 0;
             i = yex_dvnextTbl[i]) {
            // The in-memory tables filter out clean chunks and most other files before a slot is
            // fetched. Unique alone does not identify the file, so the full identifier is compared
            // below.
            if (!(yex_indexFlags[i] & IFDataMod) || yex_indexUnique[i] != avc->fid.Fid.Unique)
                continue;
            if (count == NCHUNKSATONCE) {
                // the table is full: whatever is left goes in the next round
                moreData = 1;
                break;
            }
            struct DCache *tdc = yex_GetDSlot(i, nullptr);
            // A chunk cut to nothing has no bytes to send (its mark goes with
            // the store's success below).
            if (yex_FidEqual(&tdc->f.fid, &avc->fid) && tdc->f.chunk >= first && tdc->f.chunkBytes > 0) {
                int32_t c = tdc->f.chunk - first;
                if (c < NCHUNKSATONCE) {
                    // Two dirty slots for one chunk number would leave no way to tell which data
                    // is right.
                    if (dcList[c])
                        osi_Panic("dclist slot already in use!");
                    dcList[c] = tdc;
                    if (c > high)
                        high = c;
                    count++;
                    remaining -= tdc->f.chunkBytes;
                    // The reference stays with the table entry after yex_xdcache is released,
                    // until the clean-up after the run drops it.
                    continue;
                }
                // The chunk lies beyond this window and waits until first has advanced. A sparse
                // file may thus pass through rounds that send nothing.
                moreData = 1;
            }
            tdc->refCount--;
        }
        ReleaseWriteLock(&yex_xdcache);

        // Runs of adjacent chunks, each in one call.
        for (int j = 0; j <= high && count > 0;) {
            if (dcList[j] == nullptr) {
                j++;
                continue;
            }
            int k = j;
            int32_t runBytes = 0;
            // Extends the run while the next slot is filled and adds up its stream length. With
            // yex_OtherCSize 65536, chunks of 60000 and 1000 bytes give 60000 + 5536 + 1000 =
            // 66536.
            for (;;) {
                runBytes += dcList[k]->f.chunkBytes;
                if (k == high || dcList[k + 1] == nullptr)
                    break;
                if (dcList[k]->f.chunkBytes < yex_OtherCSize)
                    runBytes += yex_OtherCSize - dcList[k]->f.chunkBytes;
                k++;
            }
            // Only the last run of the last round may release a waiting close early; before that,
            // more data is still to come.
            int final = !moreData && k == high;
            // After a failure the remaining runs are not sent, but they still pass through the
            // loop so that their references are dropped. Their chunks stay marked dirty.
            if (code == 0)
                code = storeRun(avc, areq, sync, dcList, j, k, runBytes, final, moreData, &maxStoredLength);
            ObtainWriteLock(&yex_xdcache, 288);
            for (int m = j; m <= k; m++) {
                struct DCache *tdc = dcList[m];
                if (tdc == nullptr)
                    continue;
                if (code == 0) {
                    yex_ClearDataMod(tdc->index);
                    yex_indexFlags[tdc->index] &= ~IFDirtyPages;
                    if (sync & YEX_VMSYNC_INVAL)
                        yex_indexFlags[tdc->index] &= ~IFAnyPages;
                    // Unstored data must never be taken for the server's
                    // after a restart: the mark goes only with a good store.
                    tdc->f.states &= ~DWriting;
                }
                tdc->dflags |= DFEntryMod;
                tdc->refCount--;
                dcList[m] = nullptr;
            }
            ReleaseWriteLock(&yex_xdcache);
            if (code == 0)
                hyperIncr(&newDV);
            yex_icl_Event3(yex_iclSetp, CM_TRACE_STOREALLDONE,
                           ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, ICL_TYPE_INT32, 0), (long)avc, (long)j,
                           (long)code);
            j = k + 1;
        }
        first += NCHUNKSATONCE;
    } while (code == 0 && moreData);

    UpgradeSToWLock(&avc->lock, 29);
    // Needed when no run carried the length: a file cut without dirty chunks still has truncPos
    // set, and one grown to 10000 without new data has maxStoredLength 0.
    if (code == 0 && (avc->truncPos != NO_TRUNC ||
                      ((avc->states & YEX_VEXTENDED) && (int32_t)avc->m.Length > maxStoredLength))) {
        code = yex_StoreMini(avc, areq);
        if (code == 0)
            hyperIncr(&newDV);
    }
    avc->states &= ~YEX_VEXTENDED;

    // True if no one else changed the file meanwhile. Starting at version 7, three runs and one
    // data-less store predict 11; reaching 12 means a foreign write. Where versions are not relied
    // on, an unchanged callback counter serves as the evidence.
    int alone = ((!yex_dvhack && !foreign) && yex_hsame(&avc->m.DataVersion, &newDV)) ||
                ((yex_dvhack || foreign) && yex_allCBs == origCBs);
    if (code == 0) {
        // Chunks of this client's own store take the new version; if anyone
        // else changed the file meanwhile they keep theirs and are fetched again.
        ObtainWriteLock(&yex_xdcache, 285);
        for (int32_t i = yexi_dcNoSlots() ? -1 : yex_dvhashTbl[DVHash(&avc->fid)]; i != -1; i = yex_dvnextTbl[i]) {
            if (yex_indexUnique[i] != avc->fid.Fid.Unique)
                continue;
            struct DCache *tdc = yex_GetDSlot(i, nullptr);
            // Chunks cut to zero bytes were skipped by the scan, so their dirty mark is cleared
            // here.
            if (yex_FidEqual(&tdc->f.fid, &avc->fid) && tdc->f.chunkBytes == 0)
                yex_ClearDataMod(i);
            // A version with both halves all ones is never raised, nor is one older than the
            // file's version at the start: that chunk was already out of date, and this store did
            // not make it current.
            if (yex_FidEqual(&tdc->f.fid, &avc->fid) && !(tdc->f.dvHigh == 0xffffffffu && tdc->f.dvLow == 0xffffffffu) &&
                dvAtLeast(tdc, &origDV) && alone) {
                tdc->f.dvHigh = avc->m.DataVersion.high;
                tdc->f.dvLow = avc->m.DataVersion.low;
                tdc->dflags |= DFEntryMod;
            }
            tdc->refCount--;
        }
        ReleaseWriteLock(&yex_xdcache);
    } else if (areq->permWriteError) {
        // A server's refusal is final: the changes go. Changes a server
        // never got (down, unreachable, restarting) stay for a later store,
        // also those of a writable mapping.
        yex_InvalidateAllSegments(avc, 1);
    }
    // The pages count as flushed at the new version only if they were so at the old one and no
    // other writer came between.
    if (code == 0 && yex_hcmp(&avc->pageFlushDV, &origDV) >= 0 && alone) {
        avc->pageFlushDV = newDV;
        avc->states &= ~YEX_VDIRTY;
    }
    osi_FreeLargeSpace(dcList);
    // A failure that is not final is reported as 0 unless the caller passed YEX_ASYNC_REPORT. A
    // caller that must know whether the data reached the server has to set that flag.
    if (code && !(sync & YEX_ASYNC_REPORT) && !areq->permWriteError)
        return 0;
    return code;
}

// Sends only a length. Unlike storeRun it does not upgrade avc->lock before updating the status,
// so the caller must already hold it for writing.
int yex_StoreMini(struct VCache *avc, struct Req *areq)
{
    STATCNT(StoreMini);
    yex_icl_Event3(yex_iclSetp, CM_TRACE_STOREMINI, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, ICL_TYPE_INT32, 0),
                   (long)avc, (long)avc->m.Length, (long)avc->truncPos);
    // Computed before truncPos is cleared, since the cut is part of the result.
    int32_t filelen = fileLength(avc);
    int32_t savedTrunc = avc->truncPos;
    uint32_t savedExtended = avc->states & YEX_VEXTENDED;
    avc->truncPos = NO_TRUNC;
    avc->states &= ~YEX_VEXTENDED;
    int32_t code;
    struct Conn *tc;
    struct YEXFetchStatus OutStatus;
    do {
        tc = yex_Conn(&avc->fid, areq, SHARED_LOCK);
        if (tc == nullptr) {
            code = -1;
            continue;
        }
        struct YEXStoreStatus InStatus;
        memset(&InStatus, 0, sizeof InStatus);
        InStatus.Mask = YEX_SETMODTIME;
        InStatus.ClientModTime = avc->m.Date;
        struct YEXVolSync vs;
        struct timeval rpcStart;
        yex_RPCTimingBegin(&rpcStart);
        {
            osi_GlockDropped g;
            struct RxCall *tcall = rx_NewCall(tc->id);
            // Zero bytes at position Length. For a file cut to 4000 and then grown to 9000 the
            // call carries position 9000 and file length 4000, so both the cut and the growth are
            // conveyed.
            code = StartRXYEX_StoreData(tcall, &avc->fid.Fid, &InStatus, avc->m.Length, 0, (uint32_t)filelen);
            if (code == 0)
                code = EndRXYEX_StoreData(tcall, &OutStatus, &vs);
            int32_t code1 = rx_EndCall(tcall, code);
            if (code == 0 || (code < 0 && code1 != 0))
                code = code1;
        }
        yex_RPCTimingEnd(yex_FSRPCTiming(YEX_STATS_FS_RPCIDX_STOREDATA), &rpcStart, code);
    } while (yex_Analyze(tc, code, &avc->fid, areq, YEX_STATS_FS_RPCIDX_STOREDATA, SHARED_LOCK, nullptr));
    if (code == 0) {
        yex_ProcessFS(avc, &OutStatus, areq);
    } else if (areq->permWriteError) {
        yex_InvalidateAllSegments(avc, 1);
    } else {
        // A failure that may pass keeps the new length to be sent again.
        if (savedTrunc < avc->truncPos)
            avc->truncPos = savedTrunc;
        avc->states |= savedExtended;
    }
    return code;
}

// Copies alen bytes of the cache file to the call, one buffer at a time, and reports the bytes the
// call accepted even when it fails part way.
int yex_UFSCacheStoreProc(struct RxCall *acall, void *afile, int32_t alen, struct VCache *avc, int *shouldWake,
                          int32_t *abytesToXferP, int32_t *abytesXferredP)
{
    STATCNT(CacheStoreProc);
    auto *tfile = static_cast<struct osi_file *>(afile);
    *abytesToXferP = alen;
    *abytesXferredP = 0;
    yex_icl_Event2(yex_iclSetp, CM_TRACE_STOREPROC, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, 0, 0), (long)avc,
                   (long)alen);
    char *buf = static_cast<char *>(osi_AllocLargeSpace(YEX_LRALLOCSIZ));
    int32_t offset = 0;
    int code = 0;
    while (alen > 0) {
        int32_t tlen = alen < YEX_LRALLOCSIZ ? alen : YEX_LRALLOCSIZ;
        int32_t got = yex_osi_Read(tfile, offset, buf, tlen);
        // A short read is fine and the loop goes on from the new offset. Reading nothing means the
        // cache file holds less than the chunk claims. EIO is positive, so storeRun keeps it
        // rather than taking the call's own result.
        if (got <= 0) {
            code = EIO;
            break;
        }
        int32_t sent = rx_WriteProc(acall, buf, got);
        *abytesXferredP += sent > 0 ? sent : 0;
        // The negative code lets storeRun replace it with the result of rx_EndCall, which may
        // carry the server's real answer.
        if (sent != got) {
            code = -33;
            break;
        }
        yexi_dcMaybeWake(acall, avc, shouldWake);
        offset += got;
        alen -= got;
    }
    osi_FreeLargeSpace(buf);
    return code;
}

// Wakes the waiting close once bit 0 of the call's remote status is set. Clearing the caller's
// flag keeps later buffers of the same chunk from waking it again; a null pointer means no wake is
// wanted.
void yexi_dcMaybeWake(struct RxCall *acall, struct VCache *avc, int *shouldWake)
{
    if (shouldWake && *shouldWake && (acall->remoteStatus & 1)) {
        *shouldWake = 0;
        yex_wakeup(avc);
    }
}

void yex_wakeup(struct VCache *avc)
{
    // A close that waits for the whole store is not let go early.
    if (avc->states & YEX_VWAITSTORE)
        return;
    yex_BStoreWakeup(avc);
}

// Bit 1 of aflags sends the message through yex_warn and bit 2 through yex_warnuser; 3 does both.
// Negative codes, such as the -33 of a short write, read as network problems.
void yex_StoreWarn(int32_t acode, uint32_t avolume, int32_t aflags)
{
    const char *why = nullptr;
    if (acode < 0)
        why = "network problems";
    else if (acode == 28)
        why = "partition full";
    else if (acode == 122)
        why = "over quota";
    if (why) {
        if (aflags & 1)
            yex_warn("yex: failed to store file in volume %d (%s)\n", (int)avolume, why);
        if (aflags & 2)
            yex_warnuser("yex: failed to store file in volume %d (%s)\n", (int)avolume, why);
    } else {
        if (aflags & 1)
            yex_warn("yex: failed to store file in volume %d (error %d)\n", (int)avolume, (int)acode);
        if (aflags & 2)
            yex_warnuser("yex: failed to store file in volume %d (error %d)\n", (int)avolume, (int)acode);
    }
}

// Drops the file's cached chunks, including changes not yet stored, along with any pending length
// change. Pass lockit as 0 only when yex_xdcache is already write-held; otherwise the function
// takes it itself.
int yex_InvalidateAllSegments(struct VCache *avc, int lockit)
{
    STATCNT(InvalidateAllSegments);
    yex_icl_Event2(yex_iclSetp, CM_TRACE_INVALL, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, 0, 0), (long)avc,
                   (long)avc->m.Length);
    avc->truncPos = NO_TRUNC;
    avc->states &= ~YEX_VEXTENDED;
    // The callback and the flag that vouches for the cached status go under one hold of the lock.
    ObtainWriteLock(&yex_xcbhash, 459);
    yex_DequeueCallback(avc);
    avc->states &= ~(YEX_VSTATD | YEX_VDIRTY);
    ReleaseWriteLock(&yex_xcbhash);
    int isDir = yex_IsDirVC(avc);
    if (isDir)
        osi_dnlc_purgedp(avc);
    if (yexi_dcNoSlots())
        return 0;
    if (lockit)
        ObtainWriteLock(&yex_xdcache, 286);
    for (int32_t i = yex_dvhashTbl[DVHash(&avc->fid)]; i != -1; i = yex_dvnextTbl[i]) {
        if (yex_indexUnique[i] != avc->fid.Fid.Unique)
            continue;
        struct DCache *tdc = yex_GetDSlot(i, nullptr);
        if (yex_FidEqual(&tdc->f.fid, &avc->fid)) {
            yex_ClearDataMod(i);
            yex_indexFlags[i] &= ~IFAnyPages;
            // A zero Unique in both the slot and the index table keeps the chunk from matching
            // this file again. The slot is not unlinked from its hash chain, so the walk can go on
            // through yex_dvnextTbl.
            tdc->f.fid.Fid.Unique = 0;
            yex_indexUnique[i] = 0;
            tdc->dflags |= DFEntryMod;
            // Directory pages are also buffered by the directory package and must be dropped there
            // too.
            if (isDir)
                DZap(&tdc->f.inode);
        }
        tdc->refCount--;
    }
    if (lockit)
        ReleaseWriteLock(&yex_xdcache);
    return 0;
}

// Sets a new length in the cache only; the server learns of it at the next store. Expects
// avc->lock write-held, but releases it for a while when the file shrinks, so the caller must not
// rely on vnode fields read earlier.
int yex_TruncateAllSegments(struct VCache *avc, int32_t alen, struct Req *areq, struct Cred *acred)
{
    STATCNT(TruncateAllSegments);
    (void)areq;
    avc->m.Date = (uint32_t)osi_Time();
    if (alen < 0)
        alen = 0;
    yex_icl_Event3(yex_iclSetp, CM_TRACE_TRUNCALL, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, ICL_TYPE_INT32, 0),
                   (long)avc, (long)avc->m.Length, (long)alen);
    // Growing touches no chunk. An unchanged length takes this path too and also marks the file
    // extended.
    if ((uint32_t)alen >= avc->m.Length) {
        avc->m.Length = (uint32_t)alen;
        avc->states |= YEX_VEXTENDED;
        return 0;
    }
    ReleaseWriteLock(&avc->lock);
    osi_VM_Truncate(avc, alen, acred);
    ObtainWriteLock(&avc->lock, 79);
    avc->m.Length = (uint32_t)alen;
    // Only the lowest cut is kept: cutting to 4000, growing to 9000 and cutting to 6000 leaves
    // 4000, because the server's old bytes past 4000 are gone from the file.
    if (alen < avc->truncPos)
        avc->truncPos = alen;
    if (yexi_dcNoSlots())
        return 0;
    ObtainWriteLock(&yex_xdcache, 287);
    for (int32_t i = yex_dvhashTbl[DVHash(&avc->fid)]; i != -1; i = yex_dvnextTbl[i]) {
        if (yex_indexUnique[i] != avc->fid.Fid.Unique)
            continue;
        struct DCache *tdc = yex_GetDSlot(i, nullptr);
        if (yex_FidEqual(&tdc->f.fid, &avc->fid)) {
            // With 65536-byte chunks and a new length of 100000, chunk 1 keeps 34464 bytes and
            // chunk 2 comes out at -31072, raised to 0. Chunk 0 gets 100000, more than it holds,
            // and is left alone.
            int32_t newSize = alen - yex_ChunkToBase(tdc->f.chunk);
            if (newSize < 0)
                newSize = 0;
            if (tdc->f.chunkBytes > newSize) {
                void *file = yex_CFileOpen(tdc->f.inode);
                yex_CFileTruncate(file, newSize);
                yex_CFileClose(file);
                // Follows the cut of the cache file, so that the recorded size matches it. A chunk
                // reduced to 0 stays in its slot and is passed over by the next store's scan.
                yex_AdjustSize(tdc, newSize);
            }
        }
        tdc->refCount--;
    }
    ReleaseWriteLock(&yex_xdcache);
    return 0;
}
