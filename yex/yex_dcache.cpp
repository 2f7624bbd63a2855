// The data cache's slots and records: set-up, the slot records of the
// cache info file, the hash tables by file and by chunk, the free and
// discard lists, block accounting, replacement of the least recently used
// chunks, reclaiming of in-memory records, the truncation thread, the
// write-through of changed slot records and the start-up check of every
// chunk file; and the two tables of cache operations.
#include "yex_dcache.h"
#include "yex_dcache_int.h"
#include "yex_vcache.h"

#include "dir/dir.h"
#include "rx/rx_kernel.h"

// Manages a fixed set of chunk slots, each backed by one cache file and described by a record that
// may be in memory or in the cache info file. A slot in use is chained by file and chunk and by
// file alone; yex_FlushDCache or yex_GetDownD unhooks it and puts it on the free list, or on the
// discard list if its file still holds data. The truncation thread keeps usage down and empties
// discarded files. yex_xdcache guards the tables, lists, counters and hold counts. yex_dcacheInit
// must come first, then for a disk cache yex_InitCacheInfo, then yex_InitCacheFile for each file
// in slot order.
int32_t yex_LogChunk = YEX_DEFAULT_LOGCHUNK;
int32_t yex_FirstCSize = 1 << YEX_DEFAULT_LOGCHUNK;
int32_t yex_OtherCSize = 1 << YEX_DEFAULT_LOGCHUNK;

struct Lock yex_xdcache;
// The in-memory record of each slot, or null when the record is only in the cache info file.
struct DCache **yex_indexTable;
// The stamp of each slot's last use, taken from yex_indexCounter. It is kept apart from the
// records so that replacement can compare slots whose records are not in memory.
uint64_t *yex_indexTimes;
uint8_t *yex_indexFlags;
// A copy of the Unique of each slot's file. Chain walks compare it first and so avoid reading
// records that cannot match.
uint32_t *yex_indexUnique;
// The links of the two kinds of chain, by slot number and ended by -1. yex_dvnextTbl also links
// the free and discard lists, so a slot must leave its file chain before it enters either list.
int32_t *yex_dvnextTbl, *yex_dcnextTbl;
int32_t *yex_dchashTbl, *yex_dvhashTbl;
int32_t yex_dhashsize = 1024;
uint64_t yex_indexCounter;
int32_t yex_freeDCList = -1, yex_discardDCList = -1;
int32_t yex_freeDCCount, yex_discardDCCount;
// yex_blocksUsed still includes the discarded chunks until their files are emptied, so the live
// data is yex_blocksUsed minus yex_blocksDiscarded.
int32_t yex_blocksUsed, yex_blocksDiscarded, yex_cacheBlocks;
int32_t yex_cacheFiles, yex_dcentries;
struct DCache *yex_freeDSList, *yex_Initial_freeDSList;
// The front is the record used last and the back the first to be reclaimed. A head that points to
// itself is an empty list.
struct yex_q yex_DLRU = {&yex_DLRU, &yex_DLRU};
struct yex_cacheOps *yex_cacheType = &yex_UfsCacheOps;
int32_t yex_CacheTooFull, yex_TruncateDaemonRunning, yex_WaitForCacheDrain;
int32_t yex_min_cache;
int32_t dcacheDisabled;
int32_t yex_initedCacheFiles, yex_cacheFilesWithData;
struct osi_file *yex_cacheInodep;
int32_t yex_cinfoModTime;
struct yex_CTDStats CTD_stats;
int32_t yex_TruncateDaemonWake;

namespace {

#define PERF(w) (yex_stats_cmperf.words[w])
#define STATCNT(f) (yex_cmstats[YEX_CS_##f]++)
#define MAXATONCE 16 // victims of one replacement round

int32_t freeDSCount;      // records on yex_freeDSList
int32_t lastDSlotError;   // time of the last slot record that could not be read
// Needed at shutdown to tell the records inside the pool's single allocation from those allocated
// one by one.
int32_t poolRecords;      // records of the pool (yex_Initial_freeDSList)

// ---- The LRU of records ----
void QInit(struct yex_q *q)
{
    q->next = q->prev = q;
}
void QRemove(struct yex_q *e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->next = e->prev = nullptr;
}
void QAddFront(struct yex_q *head, struct yex_q *e)
{
    e->next = head->next;
    e->prev = head;
    head->next->prev = e;
    head->next = e;
}
struct DCache *QToDC(struct yex_q *q)
{
    return reinterpret_cast<struct DCache *>(q);
}
static_assert(offsetof(struct DCache, lruq) == 0, "the LRU links begin the record");

// yex_xdcache must be held for writing.
void needWriteLock(const char *what)
{
    if (!(yex_xdcache.excl_locked & WRITE_LOCK))
        osi_Panic(what);
}

// Used minus discarded blocks at most 95% of the cache: a writer waiting for
// room may go.
void maybeWakeDrainWaiter(int32_t used)
{
    // The flag is cleared with the wakeup, so one request for room gets one wakeup. With 1000
    // blocks the waiter goes at 950 and still waits at 951.
    if (yex_WaitForCacheDrain && (int64_t)used <= (int64_t)yex_cacheBlocks * 95 / 100) {
        yex_WaitForCacheDrain = 0;
        yex_osi_Wakeup(&yex_WaitForCacheDrain);
    }
}

// Unlinks slot from the chain whose head is *head and whose links are next.
int unlinkChain(int32_t *head, int32_t *next, int32_t slot)
{
    // p points at the link that leads to the slot, so the head and a middle link are handled
    // alike. Taking 2 out of 5, 2, 7 sets next[5] to 7 and next[2] to -1. The answer 0 means the
    // slot was not on the chain.
    for (int32_t *p = head; *p != -1; p = &next[*p]) {
        if (*p == slot) {
            *p = next[slot];
            next[slot] = -1;
            return 1;
        }
    }
    return 0;
}

// Makes the record describe no chunk: a zero volume, chunk -1 and the highest data version. The
// changed mark gets it written by a later pass.
void setEmptySlot(struct DCache *tdc)
{
    memset(&tdc->f.fid, 0, sizeof tdc->f.fid);
    tdc->f.chunk = -1;
    tdc->f.dvHigh = tdc->f.dvLow = 0xffffffffu;
    tdc->f.chunkBytes = 0;
    tdc->f.states = 0;
    tdc->dflags |= DFEntryMod;
}

// A record for a slot that is not in memory: the scratch one given, a free
// record, one reclaimed from the LRU, or a new one.
struct DCache *newRecord(struct DCache *tmpdc)
{
    struct DCache *tdc;
    // A scratch record belongs to the caller and goes neither on the LRU nor, in finishRecord,
    // into yex_indexTable. Later calls therefore do not find it.
    if (tmpdc) {
        tdc = tmpdc;
        tdc->f.states = 0;
        tdc->stamp = 0;
        return tdc;
    }
    // Only the disk cache can reclaim records, because it can read them back from the cache info
    // file. If every record is held or cannot be written, the list stays empty and a new record is
    // allocated below.
    if (yex_freeDSList == nullptr && cacheDiskType == YEX_FCACHE_TYPE_UFS)
        yex_GetDownDSlot(4);
    if (yex_freeDSList) {
        tdc = yex_freeDSList;
        yex_freeDSList = reinterpret_cast<struct DCache *>(tdc->lruq.next);
        freeDSCount--;
    } else {
        tdc = static_cast<struct DCache *>(yex_osi_Alloc(sizeof(struct DCache)));
        if (tdc == nullptr)
            osi_Panic("getdslot: no memory for a chunk record");
        PERF(YEX_PERF_DCACHE_EXTRA)++;
        PERF(YEX_PERF_DCACHE_RECORDS)++;
    }
    memset(tdc, 0, sizeof *tdc);
    Lock_Init(&tdc->lock);
    if (yex_DLRU.next->prev != &yex_DLRU || yex_DLRU.prev->next != &yex_DLRU)
        osi_Panic("lruq 3");
    QAddFront(&yex_DLRU, &tdc->lruq);
    tdc->dflags = 0;
    return tdc;
}

// The slot's record, once read: held, in the tables unless a scratch one.
struct DCache *finishRecord(struct DCache *tdc, int32_t aslot, struct DCache *tmpdc)
{
    // The record comes back with one hold, which the caller must drop.
    tdc->refCount = 1;
    tdc->index = aslot;
    tdc->validPos = 0;
    if (!tmpdc)
        yex_indexTable[aslot] = tdc;
    return tdc;
}

// Returns the slot's record with one more hold and moves it to the front of the LRU, or returns
// null when it is not in memory. A record found here is the shared one even if the caller of the
// slot function supplied a scratch record.
struct DCache *inMemory(int32_t aslot, const char *nolock)
{
    if (!(yex_xdcache.excl_locked & WRITE_LOCK))
        osi_Panic(nolock);
    if (aslot < 0 || aslot >= yex_cacheFiles)
        osi_Panic("getdslot slot");
    STATCNT(GetDSlot);
    struct DCache *tdc = yex_indexTable[aslot];
    if (tdc) {
        QRemove(&tdc->lruq);
        QAddFront(&yex_DLRU, &tdc->lruq);
        tdc->refCount++;
    }
    return tdc;
}

// ---- The cache info file ----
int writeHeader(void)
{
    struct CacheInfoHeader h = {YEX_CACHEINFO_MAGIC, YEX_CACHEINFO_VERSION, yex_FirstCSize, yex_OtherCSize};
    if (yex_cacheInodep == nullptr)
        return EIO;
    return yex_osi_Write(yex_cacheInodep, 0, &h, sizeof h) == (int)sizeof h ? 0 : EIO;
}

// ---- Replacement ----
struct Victims {
    int32_t slot[MAXATONCE];
    uint64_t time[MAXATONCE];
    int n, maxi;
    // The one to give up first: the newest stamp, and of equal stamps the
    // later slot (equal stamps keep the earlier slot).
    void recomputeMax()
    {
        maxi = 0;
        for (int i = 1; i < n; i++)
            if (time[i] > time[maxi] || (time[i] == time[maxi] && slot[i] > slot[maxi]))
                maxi = i;
    }
    void sortOldestFirst()
    {
        // An insertion sort, which is enough for 16 entries. Equal stamps are ordered by slot
        // number, so the order is fully determined.
        for (int i = 1; i < n; i++) {
            for (int j = i; j > 0 && (time[j] < time[j - 1] || (time[j] == time[j - 1] && slot[j] < slot[j - 1])); j--) {
                int32_t ts = slot[j];
                slot[j] = slot[j - 1];
                slot[j - 1] = ts;
                uint64_t tt = time[j];
                time[j] = time[j - 1];
                time[j - 1] = tt;
            }
        }
    }
    void offer(int32_t s, uint64_t t)
    {
        if (n < MAXATONCE) {
            slot[n] = s;
            time[n] = t;
            n++;
            recomputeMax();
        } else if (t < time[maxi]) {
            // When the set is full a slot gets in only if it is strictly older than the newest
            // member. With stamps up to 90 in the set, 70 replaces the 90, while another 90 is
            // refused.
            slot[maxi] = s;
            time[maxi] = t;
            recomputeMax();
        }
    }
};

// ---- The cache operations of the disk back end ----
void *ufsOpen(int32_t ainode)
{
    return osi_UFSOpen((uint32_t)ainode);
}
int ufsTruncate(void *fp, int32_t alen)
{
    return osi_UFSTruncate(static_cast<struct osi_file *>(fp), alen);
}
int ufsRead(void *fp, int32_t offset, void *buf, int32_t len)
{
    return yex_osi_Read(static_cast<struct osi_file *>(fp), offset, buf, len);
}
int ufsWrite(void *fp, int32_t offset, const void *buf, int32_t len)
{
    return yex_osi_Write(static_cast<struct osi_file *>(fp), offset, buf, len);
}
int ufsClose(void *fp)
{
    return osi_UFSClose(static_cast<struct osi_file *>(fp));
}

// ---- The directory buffers' file operations, through the chosen back end ----
void *dirOpen(int32_t ident)
{
    return yex_CFileOpen(ident);
}
int dirRead(void *file, int32_t offset, void *buf, int32_t len)
{
    return yex_CFileRead(file, offset, buf, len);
}
int dirWrite(void *file, int32_t offset, const void *buf, int32_t len)
{
    int code = yex_CFileWrite(file, offset, buf, len);
    // The directory code gets -1 for any failure, whatever negative value the back end returned.
    return code < 0 ? -1 : code;
}
int dirClose(void *file)
{
    return yex_CFileClose(file);
}
const struct yex_dirFileOps dcacheDirOps = {dirOpen, dirRead, dirWrite, dirClose};

} // namespace

// ---- Set-up and shutdown ----

void yex_dcacheInit(int afiles, int ablocks, int aDentries, int achunk, int aflags)
{
    STATCNT(dcacheInit);
    Lock_Init(&yex_xdcache);
    yex_freeDCList = yex_discardDCList = -1;
    yex_freeDCCount = yex_discardDCCount = 0;
    yex_blocksDiscarded = 0;
    yex_CacheTooFull = yex_WaitForCacheDrain = 0;
    yex_initedCacheFiles = yex_cacheFilesWithData = 0;
    dcacheDisabled = 0;
    // Zero keeps the chunk size already set. Otherwise the value is a power of two, so 16 gives
    // chunks of 65536 bytes.
    if (achunk) {
        // A chunk is at least one block and at most 1 GB; anything else is
        // taken as the 8 KB size.
        if (achunk > YEX_MAX_LOGCHUNK || achunk < YEX_MIN_LOGCHUNK)
            achunk = 13;
        yex_LogChunk = achunk;
        yex_FirstCSize = yex_OtherCSize = 1 << achunk;
    }
    if (aDentries <= 0)
        aDentries = 200;
    if (afiles < 0)
        afiles = 0;
    if (aflags & YEX_CACHE_MEMORY) {
        cacheDiskType = YEX_FCACHE_TYPE_MEM;
        yex_cacheType = &yex_MemCacheOps;
        // Records of a memory cache cannot be reclaimed, since there is no cache info file to read
        // them back from. There can therefore be no more slots than records.
        if (afiles > aDentries)
            afiles = aDentries;
        if (yex_InitMemCache((int64_t)afiles * yex_OtherCSize, yex_OtherCSize, aflags) != 0) {
            printk("yexd: memory cache too large for available memory.\n");
            printk("yexd: YEX files cannot be accessed.\n\n");
            dcacheDisabled = 1;
            afiles = ablocks = 0;
        } else {
            printk("Memory cache: Allocating %d dcache entries...", aDentries);
            // The block count follows from the slots and replaces the one asked for: 200 slots of
            // 8 KB give 1600 blocks.
            ablocks = (int)((int64_t)afiles * (yex_OtherCSize / 1024));
        }
    } else {
        cacheDiskType = YEX_FCACHE_TYPE_UFS;
        yex_cacheType = &yex_UfsCacheOps;
    }
    yex_dhashsize = aDentries > 512 ? 2048 : 1024;
    yex_cacheFiles = afiles;
    yex_dcentries = aDentries;

    size_t n = (size_t)afiles;
    yex_indexTable = static_cast<struct DCache **>(yex_osi_Alloc(n * sizeof(struct DCache *)));
    yex_indexTimes = static_cast<uint64_t *>(yex_osi_Alloc(n * sizeof(uint64_t)));
    yex_indexFlags = static_cast<uint8_t *>(yex_osi_Alloc(n));
    yex_indexUnique = static_cast<uint32_t *>(yex_osi_Alloc(n * sizeof(uint32_t)));
    yex_dvnextTbl = static_cast<int32_t *>(yex_osi_Alloc(n * sizeof(int32_t)));
    yex_dcnextTbl = static_cast<int32_t *>(yex_osi_Alloc(n * sizeof(int32_t)));
    yex_dchashTbl = static_cast<int32_t *>(yex_osi_Alloc((size_t)yex_dhashsize * sizeof(int32_t)));
    yex_dvhashTbl = static_cast<int32_t *>(yex_osi_Alloc((size_t)yex_dhashsize * sizeof(int32_t)));
    if (!yex_indexTable || !yex_indexTimes || !yex_indexFlags || !yex_indexUnique || !yex_dvnextTbl ||
        !yex_dcnextTbl || !yex_dchashTbl || !yex_dvhashTbl)
        osi_Panic("yex_dcacheInit: no memory for the slot tables");
    memset(yex_indexTable, 0, n * sizeof(struct DCache *));
    memset(yex_indexTimes, 0, n * sizeof(uint64_t));
    memset(yex_indexFlags, 0, n);
    memset(yex_indexUnique, 0, n * sizeof(uint32_t));
    // Filling with 0xff bytes makes each link and chain head -1, the end mark.
    memset(yex_dvnextTbl, 0xff, n * sizeof(int32_t));
    memset(yex_dcnextTbl, 0xff, n * sizeof(int32_t));
    memset(yex_dchashTbl, 0xff, (size_t)yex_dhashsize * sizeof(int32_t));
    memset(yex_dvhashTbl, 0xff, (size_t)yex_dhashsize * sizeof(int32_t));

    yex_Initial_freeDSList = static_cast<struct DCache *>(yex_osi_Alloc((size_t)aDentries * sizeof(struct DCache)));
    if (yex_Initial_freeDSList == nullptr)
        osi_Panic("yex_dcacheInit: no memory for the chunk records");
    memset(yex_Initial_freeDSList, 0, (size_t)aDentries * sizeof(struct DCache));
    yex_freeDSList = nullptr;
    // Built from the last record to the first, so that the list hands out record 0 first. The
    // lruq.next field serves as the link while a record is free.
    for (int i = aDentries - 1; i >= 0; i--) {
        struct DCache *tdc = &yex_Initial_freeDSList[i];
        tdc->index = -1;
        Lock_Init(&tdc->lock);
        tdc->lruq.next = reinterpret_cast<struct yex_q *>(yex_freeDSList);
        yex_freeDSList = tdc;
    }
    freeDSCount = poolRecords = aDentries;
    PERF(YEX_PERF_DCACHE_RECORDS) = aDentries;
    PERF(YEX_PERF_CACHE_FILES) = afiles;
    yex_cacheBlocks = ablocks;
    PERF(YEX_PERF_CACHE_BLOCKS) = ablocks;
    // Must follow the lines that set yex_cacheFiles, yex_cacheBlocks and the chunk sizes, as the
    // estimate is worked out from them.
    yex_ComputeCacheParms();
    yex_blocksUsed = 0;
    PERF(YEX_PERF_BLOCKS_USED) = 0;
    QInit(&yex_DLRU);
    yex_dirFileOps = &dcacheDirOps;
}

void shutdown_dcache(void)
{
    // Records beyond the pool were allocated one by one.
    auto extra = [](struct DCache *tdc) {
        return tdc < yex_Initial_freeDSList || tdc >= yex_Initial_freeDSList + poolRecords;
    };
    // The next pointer is read before the record is freed, because the link lies inside the
    // record.
    for (struct yex_q *q = yex_DLRU.next; q && q != &yex_DLRU;) {
        struct yex_q *next = q->next;
        if (extra(QToDC(q)))
            yex_osi_Free(QToDC(q), sizeof(struct DCache));
        q = next;
    }
    for (struct DCache *tdc = yex_freeDSList; tdc;) {
        struct DCache *next = reinterpret_cast<struct DCache *>(tdc->lruq.next);
        if (extra(tdc))
            yex_osi_Free(tdc, sizeof(struct DCache));
        tdc = next;
    }
    // The frees need the sizes used at set-up, so yex_cacheFiles, yex_dhashsize and poolRecords
    // must keep their values until the tables and the pool are gone.
    size_t n = (size_t)yex_cacheFiles;
    if (yex_indexTable) {
        yex_osi_Free(yex_indexTable, n * sizeof(struct DCache *));
        yex_osi_Free(yex_indexTimes, n * sizeof(uint64_t));
        yex_osi_Free(yex_indexFlags, n);
        yex_osi_Free(yex_indexUnique, n * sizeof(uint32_t));
        yex_osi_Free(yex_dvnextTbl, n * sizeof(int32_t));
        yex_osi_Free(yex_dcnextTbl, n * sizeof(int32_t));
        yex_osi_Free(yex_dchashTbl, (size_t)yex_dhashsize * sizeof(int32_t));
        yex_osi_Free(yex_dvhashTbl, (size_t)yex_dhashsize * sizeof(int32_t));
    }
    // The pool goes after both walks, because the lists run through records inside it.
    if (yex_Initial_freeDSList)
        yex_osi_Free(yex_Initial_freeDSList, (size_t)poolRecords * sizeof(struct DCache));
    yex_indexTable = nullptr;
    yex_indexTimes = nullptr;
    yex_indexFlags = nullptr;
    yex_indexUnique = nullptr;
    yex_dvnextTbl = yex_dcnextTbl = yex_dchashTbl = yex_dvhashTbl = nullptr;
    yex_Initial_freeDSList = yex_freeDSList = nullptr;
    freeDSCount = poolRecords = 0;
    yex_freeDCList = yex_discardDCList = -1;
    yex_freeDCCount = yex_discardDCCount = 0;
    yex_blocksUsed = yex_blocksDiscarded = yex_cacheBlocks = 0;
    yex_cacheFiles = yex_dcentries = 0;
    yex_initedCacheFiles = yex_cacheFilesWithData = 0;
    yex_indexCounter = 0;
    yex_CacheTooFull = yex_WaitForCacheDrain = 0;
    QInit(&yex_DLRU);
    Lock_Init(&yex_xdcache);
    // The directory buffers return to their former file operations, as those set at start-up
    // depend on the data cache.
    yex_dirFileOps = &yex_dirUFSFileOps;
}

// ---- Slot records ----

struct DCache *yex_UFSGetDSlot(int32_t aslot, struct DCache *tmpdc)
{
    struct DCache *tdc = inMemory(aslot, "getdslot nolock");
    if (tdc)
        return tdc;
    tdc = newRecord(tmpdc);
    int code = -1;
    if (yex_cacheInodep)
        code = yex_osi_Read(yex_cacheInodep, DSLOT_OFFSET(aslot), &tdc->f, sizeof(struct DSlot));
    if (code != (int)sizeof(struct DSlot)) {
        // A record the file does not hold (short, or unreadable): an empty slot.
        setEmptySlot(tdc);
        tdc->f.inode = 0;
        tdc->f.modTime = 0;
        lastDSlotError = osi_Time();
        yex_indexUnique[aslot] = tdc->f.fid.Fid.Unique;
    }
    return finishRecord(tdc, aslot, tmpdc);
}

// There is no file to read a missing record from, so a miss always yields an empty slot. The slot
// number itself serves as the identifier of the memory chunk.
struct DCache *yex_MemGetDSlot(int32_t aslot, struct DCache *tmpdc)
{
    struct DCache *tdc = inMemory(aslot, "getdslot nolock");
    if (tdc)
        return tdc;
    tdc = newRecord(tmpdc);
    setEmptySlot(tdc);
    tdc->f.modTime = 0;
    tdc->f.inode = aslot;
    yex_indexUnique[aslot] = 0;
    return finishRecord(tdc, aslot, tmpdc);
}

// Returns the chunk that holds abyte with a hold for the caller to drop through yex_PutDCache, or
// null when it is not cached. Nothing is fetched here. A directory is kept whole in chunk 0, so
// its position is ignored.
struct DCache *yex_FindDCache(struct VCache *avc, int32_t abyte)
{
    STATCNT(FindDCache);
    int32_t chunk = vType(avc) == YEX_IFDIR ? 0 : yex_Chunk(abyte);
    struct DCache *tdc = nullptr;
    if (yexi_dcNoSlots())
        return nullptr;
    ObtainWriteLock(&yex_xdcache, 278);
    for (int32_t i = yex_dchashTbl[DCHash(&avc->fid, chunk)]; i != -1; i = yex_dcnextTbl[i]) {
        if (yex_indexUnique[i] != avc->fid.Fid.Unique)
            continue;
        tdc = yex_GetDSlot(i, nullptr);
        if (tdc->f.chunk == chunk && yex_FidEqual(&tdc->f.fid, &avc->fid))
            break;
        // The record was brought in with a hold, which must go again when it proves to be another
        // chunk that merely shares the chain.
        tdc->refCount--;
        tdc = nullptr;
    }
    // The next counter value makes this slot the most recently used, so yex_GetDownD considers it
    // last.
    if (tdc)
        yex_indexTimes[tdc->index] = yex_indexCounter++;
    ReleaseWriteLock(&yex_xdcache);
    return tdc;
}

// Takes yex_xdcache itself. The functions here that already hold the lock lower refCount directly
// instead.
void yex_PutDCache(struct DCache *adc)
{
    STATCNT(PutDCache);
    ObtainWriteLock(&yex_xdcache, 276);
    if (adc->refCount <= 0)
        osi_Panic("putdcache");
    adc->refCount--;
    ReleaseWriteLock(&yex_xdcache);
}

void yex_MarkDataMod(struct DCache *adc)
{
    // The count changes only when the flag does, so marking a chunk twice counts it once.
    // yex_GetDownD and yex_TryToSmush pass over marked slots, since their data is not to be thrown
    // away.
    if (!(yex_indexFlags[adc->index] & IFDataMod)) {
        yex_indexFlags[adc->index] |= IFDataMod;
        PERF(YEX_PERF_MODIFIED_CHUNKS)++;
    }
}

void yex_ClearDataMod(int32_t slot)
{
    if (yex_indexFlags[slot] & IFDataMod) {
        yex_indexFlags[slot] &= ~IFDataMod;
        PERF(YEX_PERF_MODIFIED_CHUNKS)--;
    }
}

// ---- Removal ----

void yex_HashOutDCache(struct DCache *adc)
{
    DZap(&adc->f.inode);
    if (adc->f.fid.Fid.Volume) {
        int32_t slot = adc->index;
        if (!unlinkChain(&yex_dchashTbl[DCHash(&adc->f.fid, adc->f.chunk)], yex_dcnextTbl, slot))
            osi_Panic("dcache hc");
        if (!unlinkChain(&yex_dvhashTbl[DVHash(&adc->f.fid)], yex_dvnextTbl, slot))
            osi_Panic("dcache hv");
    }
    // Cleared only after the unlinking, because both hash values are computed from the file
    // identifier. A zero volume also makes the next start-up treat the slot as empty.
    adc->f.fid.Fid.Volume = 0;
    adc->dflags |= DFEntryMod;
}

// Puts the slot at the head of the free list. It must be off its chains already, since the link it
// used there is overwritten.
void yex_FreeDCache(struct DCache *adc)
{
    int32_t slot = adc->index;
    yex_dvnextTbl[slot] = yex_freeDCList;
    yex_freeDCList = slot;
    yex_freeDCCount++;
    yex_indexFlags[slot] |= IFFree;
    adc->dflags |= DFEntryMod;
    maybeWakeDrainWaiter(yex_blocksUsed - yex_blocksDiscarded);
}

// Sets aside a slot whose file still holds data. The chunk is only charged as discarded here; its
// blocks leave yex_blocksUsed when yex_FreeDiscardedDCache has emptied the file.
void yex_DiscardDCache(struct DCache *adc)
{
    int32_t slot = adc->index;
    yex_blocksDiscarded += yex_BlockCharge(adc->f.chunkBytes);
    yex_dvnextTbl[slot] = yex_discardDCList;
    yex_discardDCList = slot;
    yex_discardDCCount++;
    adc->dflags |= DFEntryMod;
    adc->f.fid.Fid.Volume = 0;
    yex_indexFlags[slot] |= IFDiscarded;
    maybeWakeDrainWaiter(yex_blocksUsed - yex_blocksDiscarded);
}

// Drops a chunk whatever its state, so the caller must hold yex_xdcache and have made sure that
// nobody uses or has modified it. Emptying a file is slow and is left to the truncation thread; a
// chunk without bytes is free at once.
void yex_FlushDCache(struct DCache *adc)
{
    STATCNT(FlushDCache);
    PERF(YEX_PERF_DC_FLUSHES)++;
    yex_HashOutDCache(adc);
    if (adc->f.chunkBytes) {
        yex_DiscardDCache(adc);
        yex_MaybeWakeupTruncateDaemon();
    } else {
        yex_FreeDCache(adc);
    }
    maybeWakeDrainWaiter(yex_blocksUsed);
}

// Moves one slot from the discard list to the free list, emptying its file on the way. It does
// nothing when the list is empty.
void yex_FreeDiscardedDCache(void)
{
    ObtainWriteLock(&yex_xdcache, 510);
    if (!yex_blocksDiscarded || yex_discardDCList == -1) {
        ReleaseWriteLock(&yex_xdcache);
        return;
    }
    int32_t slot = yex_discardDCList;
    struct DCache *tdc = yex_GetDSlot(slot, nullptr);
    // While the lock is given up below, the slot is on no list, but IFDiscarded keeps yex_GetDownD
    // away from it and the hold keeps its record in memory.
    yex_discardDCList = yex_dvnextTbl[slot];
    yex_dvnextTbl[slot] = -1;
    yex_discardDCCount--;
    yex_blocksDiscarded -= yex_BlockCharge(tdc->f.chunkBytes);
    ReleaseWriteLock(&yex_xdcache);
    // The file is emptied outside the lock: writers rarely wait for it.
    void *tfile = yex_CFileOpen(tdc->f.inode);
    yex_CFileTruncate(tfile, 0);
    yex_CFileClose(tfile);
    ObtainWriteLock(&yex_xdcache, 511);
    // The old size must still be in the record here, because the blocks to subtract from
    // yex_blocksUsed are worked out from it.
    yex_AdjustSize(tdc, 0);
    yex_indexFlags[slot] &= ~IFDiscarded;
    yex_FreeDCache(tdc);
    tdc->refCount--;
    ReleaseWriteLock(&yex_xdcache);
}

void yex_MaybeFreeDiscardedDCache(void)
{
    // Helps the truncation thread only when usage is above 98%. With 10000 blocks it empties files
    // while more than 9800 are in use and something is left to empty.
    while (yex_blocksDiscarded && yex_discardDCList != -1 &&
           (int64_t)yex_blocksUsed > (int64_t)yex_cacheBlocks * 98 / 100)
        yex_FreeDiscardedDCache();
}

// ---- Accounting ----

void yex_AdjustSize(struct DCache *adc, int32_t anewSize)
{
    STATCNT(AdjustSize);
    int32_t oldCharge = yex_BlockCharge(adc->f.chunkBytes);
    int32_t newCharge = yex_BlockCharge(anewSize);
    adc->f.chunkBytes = anewSize;
    adc->dflags |= DFEntryMod;
    if (newCharge > oldCharge)
        yex_MaybeWakeupTruncateDaemon();
    yex_blocksUsed += newCharge - oldCharge;
    PERF(YEX_PERF_BLOCKS_USED) = yex_blocksUsed;
}

void yex_MaybeWakeupTruncateDaemon(void)
{
    // The too-full mark stays set until the truncation thread clears it, so the wakeup is not
    // repeated for each chunk. Without it, more than 16 discarded blocks are enough to wake a
    // sleeping thread.
    if (!yex_CacheTooFull &&
        ((int64_t)(yex_blocksUsed - yex_blocksDiscarded) > (int64_t)yex_cacheBlocks * 95 / 100 ||
         yex_freeDCCount - yex_discardDCCount < yex_cacheFiles / 20)) {
        yex_CacheTooFull = 1;
        if (!yex_TruncateDaemonRunning)
            yex_osi_Wakeup(&yex_TruncateDaemonWake);
    } else if (!yex_TruncateDaemonRunning && yex_blocksDiscarded > 16) {
        yex_osi_Wakeup(&yex_TruncateDaemonWake);
    }
}

// ---- Replacement ----

void yex_GetDownD(int anumber, int *aneedSpace)
{
    STATCNT(GetDownD);
    if (!(yex_xdcache.excl_locked & WRITE_LOCK))
        osi_Panic("getdownd nolock");
    // Without a wish for space, slots already free count towards the number: asking for 3 with 1
    // free drops 2. With such a wish the number is taken as it stands.
    if (aneedSpace == nullptr || *aneedSpace <= 0) {
        anumber -= yex_freeDCCount;
        if (anumber <= 0)
            return;
    }
    if (anumber > MAXATONCE)
        anumber = MAXATONCE;
    // IFFlag marks slots that were tried and kept during this call, so the marks of an earlier
    // call must go first.
    for (int32_t i = 0; i < yex_cacheFiles; i++)
        yex_indexFlags[i] &= ~IFFlag;
    int phase = 0;
    while (anumber > 0 || (aneedSpace && *aneedSpace > 0)) {
        Victims v;
        v.n = v.maxi = 0;
        // Only slots the start-up checked hold a chunk file.
        for (int32_t i = 0; i < yex_initedCacheFiles; i++) {
            if (yex_indexFlags[i] & (IFFree | IFDataMod | IFDiscarded | IFFlag))
                continue;
            struct DCache *tdc = yex_indexTable[i];
            if (tdc && tdc->refCount)
                continue;
            v.offer(i, yex_indexTimes[i]);
        }
        if (v.n == 0) {
            // Finding no candidate in the first phase leads to a second one with the marks
            // cleared, in which chunks of active files may go too. Finding none there ends the
            // call with less than was asked.
            if (phase == 1)
                break;
            phase = 1;
            for (int32_t i = 0; i < yex_cacheFiles; i++)
                yex_indexFlags[i] &= ~IFFlag;
            continue;
        }
        v.sortOldestFirst();
        struct DCache *vdc[MAXATONCE];
        // All victims are held before any is judged, so none can be reclaimed by yex_GetDownDSlot
        // while the lock is released for another.
        for (int j = 0; j < v.n; j++)
            vdc[j] = yex_GetDSlot(v.slot[j], nullptr);
        int progress = 0;
        for (int j = 0; j < v.n; j++) {
            // a round takes no more than is wanted
            if (anumber <= 0 && (aneedSpace == nullptr || *aneedSpace <= 0))
                break;
            struct DCache *tdc = vdc[j];
            int32_t slot = tdc->index;
            // One hold is this function's own; any further one means the chunk is in use.
            int keep = tdc->refCount != 1 || yexi_dcKeepVictim(tdc, phase);
            yex_icl_Event3(yex_iclSetp, CM_TRACE_GETDOWND, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, ICL_TYPE_INT32, 0),
                           (long)tdc, (long)slot, (long)keep);
            if (keep) {
                yex_indexFlags[slot] |= IFFlag;
                continue;
            }
            PERF(YEX_PERF_DC_EVICTIONS)++;
            yex_HashOutDCache(tdc);
            if (tdc->f.chunkBytes) {
                // The space counts as gained although the file is still full, because the limits
                // are judged without the discarded blocks.
                if (aneedSpace)
                    *aneedSpace -= yex_BlockCharge(tdc->f.chunkBytes);
                yex_DiscardDCache(tdc);
            } else {
                yex_FreeDCache(tdc);
            }
            anumber--;
            progress = 1;
        }
        // Covers the victims not reached after an early break as well, since every one of them was
        // held above.
        for (int j = 0; j < v.n; j++)
            vdc[j]->refCount--;
        if (phase == 0 && !progress) {
            phase = 1;
            for (int32_t i = 0; i < yex_cacheFiles; i++)
                yex_indexFlags[i] &= ~IFFlag;
        }
    }
}

// Moves the records of unused slots to the free list until anumber are there, starting from the
// back of the LRU. The chunks stay cached; only their records leave memory, so a changed record is
// written out first.
void yex_GetDownDSlot(int anumber)
{
    STATCNT(GetDownDSlot);
    if (cacheDiskType == YEX_FCACHE_TYPE_MEM)
        osi_Panic("diskless getdowndslot");
    needWriteLock("getdowndslot nolock");
    anumber -= freeDSCount;
    struct yex_q *q = yex_DLRU.prev;
    while (anumber > 0 && q != &yex_DLRU) {
        // Taken before the record is unlinked, because its LRU link is then reused for the free
        // list.
        struct yex_q *prev = q->prev;
        struct DCache *tdc = QToDC(q);
        if (tdc->refCount == 0) {
            if (tdc->index == -1)
                osi_Panic("getdowndslot");
            int keep = 0;
            if (tdc->dflags & DFEntryMod) {
                tdc->dflags &= ~DFEntryMod;
                // A record that could not be written stays in memory: dropping
                // it would leave a stale record in the cache info file.
                if (yex_WriteDCache(tdc, 1) != 0) {
                    tdc->dflags |= DFEntryMod;
                    keep = 1;
                }
            }
            if (!keep) {
                QRemove(&tdc->lruq);
                yex_indexTable[tdc->index] = nullptr;
                tdc->stamp = 0;
                yex_indexFlags[tdc->index] &= ~IFEverUsed;
                tdc->index = -1;
                tdc->lruq.next = reinterpret_cast<struct yex_q *>(yex_freeDSList);
                yex_freeDSList = tdc;
                freeDSCount++;
                anumber--;
            }
        }
        q = prev;
    }
}

// Tells whether a victim must stay. Modified chunks and those held by others stay in both phases,
// and chunks of active files only in phase 0. The caller's own hold on tdc keeps the record valid
// while yex_xdcache is released.
int yexi_dcKeepVictim(struct DCache *tdc, int phase)
{
    // yex_xdcache is released before yex_xvcache is taken, so this path never waits for the second
    // lock while holding the first.
    ReleaseWriteLock(&yex_xdcache);
    int32_t retry;
    ObtainReadLock(&yex_xvcache);
    struct VCache *tvc = yex_FindVCache(&tdc->f.fid, &retry, 0);
    ReleaseReadLock(&yex_xvcache);
    ObtainWriteLock(&yex_xdcache, 527);
    int keep = tdc->refCount > 1 || (yex_indexFlags[tdc->index] & IFDataMod) ||
               (tvc && phase == 0 && osi_Active(tvc));
    if (tvc) {
        // The status entry's hold goes with yex_xdcache given up: its
        // release may reach the data cache.
        ReleaseWriteLock(&yex_xdcache);
        yex_PutVCache(tvc);
        ObtainWriteLock(&yex_xdcache, 528);
        // The chunk may have been taken or modified while the lock was away, so the two conditions
        // that protect data are tested again.
        if ((yex_indexFlags[tdc->index] & IFDataMod) || tdc->refCount > 1)
            keep = 1;
    }
    return keep;
}

// Drops the cached chunks of a file that are neither modified nor in use; others are left as they
// are.
void yex_TryToSmush(struct VCache *avc, struct Cred *acred, int sync)
{
    STATCNT(TryToSmush);
    yex_icl_Event1(yex_iclSetp, CM_TRACE_TRYTOSMUSH, ICL_CM_TYPE(ICL_TYPE_POINTER, 0, 0, 0), (long)avc);
    osi_VM_TryToSmush(avc, acred, sync);
    if (yexi_dcNoSlots()) {
        yex_allCBs++;
        return;
    }
    ObtainWriteLock(&yex_xdcache, 277);
    for (int32_t i = yex_dvhashTbl[DVHash(&avc->fid)], next; i != -1; i = next) {
        // Read before the flush, which puts the slot on the free or discard list and overwrites
        // this very link.
        next = yex_dvnextTbl[i];
        if (yex_indexUnique[i] != avc->fid.Fid.Unique)
            continue;
        struct DCache *tdc = yex_GetDSlot(i, nullptr);
        // The count of 1 is the hold just taken by yex_GetDSlot, so nobody else uses the chunk.
        if (yex_FidEqual(&tdc->f.fid, &avc->fid) && !(yex_indexFlags[i] & IFDataMod) && tdc->refCount == 1)
            yex_FlushDCache(tdc);
        tdc->refCount--;
    }
    yex_allCBs++;
    ReleaseWriteLock(&yex_xdcache);
}

// ---- The truncation thread ----

namespace {
void addTime(struct timeval *sum, const struct timeval *from, const struct timeval *to)
{
    int32_t sec = (int32_t)(to->tv_sec - from->tv_sec), usec = (int32_t)(to->tv_usec - from->tv_usec);
    // A negative microsecond part borrows a second: from 10.9 to 12.1 gives 2 s and -800000 us,
    // which becomes 1 s and 200000 us. If the clock went backwards nothing is added.
    if (usec < 0) {
        usec += 1000000;
        sec--;
    }
    if (sec < 0)
        return;
    sum->tv_sec += sec;
    sum->tv_usec += usec;
    if (sum->tv_usec >= 1000000) {
        sum->tv_usec -= 1000000;
        sum->tv_sec++;
    }
}

#define YEX_TERM_CTRUNC 213
#define YEX_TERM_YEXDB 218
int shuttingDown(void)
{
    return yex_termState == YEX_TERM_CTRUNC;
}
} // namespace

// Alternates between choosing victims under the lock and emptying their files outside it, and
// sleeps when there is neither a shortage nor a waiting writer. It leaves at its shutdown stage
// and then announces the next one.
void yex_CacheTruncateDaemon(void)
{
    STATCNT(CacheTruncateDaemon);
    int32_t target = yex_cacheFiles / 10;
    yex_min_cache = 10 * yex_BlockCharge(yex_FirstCSize > 0 ? yex_FirstCSize : yex_OtherCSize);
    do_gettimeofday(&CTD_stats.CTD_afterSleep);
    yex_TruncateDaemonRunning = 1;
    while (!shuttingDown()) {
        ObtainWriteLock(&yex_xdcache, 266);
        if (yex_CacheTooFull) {
            // At most ten rounds are made before the lock is released, so other users of the cache
            // are not shut out for long.
            for (int round = 0; round < 10 && !shuttingDown(); round++) {
                int slotsNeeded = target - yex_freeDCCount - yex_discardDCCount;
                // Cleaning aims at 85% while the mark is set above 95%, so the thread does not
                // start again after a few new blocks. With 10000 blocks, 9700 used and 100
                // discarded, 9600 - 8500 = 1100 blocks are to go.
                int space = (int)((int64_t)yex_blocksUsed - yex_blocksDiscarded -
                                  (int64_t)yex_cacheBlocks * 85 / 100);
                if (space < 1 && slotsNeeded < 1)
                    break;
                yex_GetDownD(slotsNeeded, &space);
            }
            if ((int64_t)(yex_blocksUsed - yex_blocksDiscarded) <= (int64_t)yex_cacheBlocks * 95 / 100 &&
                yex_freeDCCount - yex_discardDCCount >= yex_cacheFiles / 20)
                yex_CacheTooFull = 0;
        }
        ReleaseWriteLock(&yex_xdcache);
        // Still too full with nothing to empty usually means that the chunks are in use, so a
        // pause of 100 ms comes before the next try.
        if (yex_CacheTooFull && !shuttingDown() && (!yex_blocksDiscarded || yex_WaitForCacheDrain))
            yex_osi_Wait(100, nullptr, 0);
        // Each call takes the lock only briefly. The loop stops for a waiting writer, so that its
        // case is looked at below without first emptying the whole list.
        while (yex_blocksDiscarded && !yex_WaitForCacheDrain && !shuttingDown())
            yex_FreeDiscardedDCache();
        if (shuttingDown())
            break;
        // A writer that waits for room makes the cache too full again when it
        // is over the mark, and is let go when it no longer is: nothing else
        // would wake it.
        if (yex_WaitForCacheDrain)
            yex_MaybeWakeupTruncateDaemon();
        maybeWakeDrainWaiter(yex_blocksUsed - yex_blocksDiscarded);
        if (!yex_WaitForCacheDrain && !yex_CacheTooFull) {
            do_gettimeofday(&CTD_stats.CTD_beforeSleep);
            addTime(&CTD_stats.CTD_runTime, &CTD_stats.CTD_afterSleep, &CTD_stats.CTD_beforeSleep);
            // yex_MaybeWakeupTruncateDaemon sends its wakeup only while this is 0, so it has to be
            // cleared before the sleep and set again after it.
            yex_TruncateDaemonRunning = 0;
            yex_osi_Sleep(&yex_TruncateDaemonWake);
            yex_TruncateDaemonRunning = 1;
            do_gettimeofday(&CTD_stats.CTD_afterSleep);
            addTime(&CTD_stats.CTD_sleepTime, &CTD_stats.CTD_beforeSleep, &CTD_stats.CTD_afterSleep);
            CTD_stats.CTD_nSleeps++;
        } else if (!yex_CacheTooFull) {
            // A writer still waits although the cache is not marked too full, so the thread looks
            // again after 100 ms instead of sleeping until someone wakes it.
            yex_osi_Wait(100, nullptr, 0);
        }
    }
    yex_TruncateDaemonRunning = 0;
    yex_termState = YEX_TERM_YEXDB;
    yex_osi_Wakeup(&yex_termState);
}

// ---- Writing slot records ----

int yex_WriteDCache(struct DCache *adc, int atime)
{
    STATCNT(WriteDCache);
    if (cacheDiskType == YEX_FCACHE_TYPE_MEM)
        return 0;
    if (atime)
        adc->f.modTime = (uint32_t)osi_Time();
    if (yex_cacheInodep == nullptr)
        return EIO;
    int code = yex_osi_Write(yex_cacheInodep, DSLOT_OFFSET(adc->index), &adc->f, sizeof(struct DSlot));
    return code == (int)sizeof(struct DSlot) ? 0 : EIO;
}

void yex_WriteThroughDSlots(void)
{
    STATCNT(WriteThroughDSlots);
    ObtainWriteLock(&yex_xdcache, 283);
    int touched = 0;
    for (int32_t i = 0; i < yex_cacheFiles; i++) {
        struct DCache *tdc = yex_indexTable[i];
        if (tdc && (tdc->dflags & DFEntryMod)) {
            // Cleared before the write and set again on failure.
            tdc->dflags &= ~DFEntryMod;
            touched = 1;
            // kept marked when the write fails, for the next pass
            if (yex_WriteDCache(tdc, 1) != 0)
                tdc->dflags |= DFEntryMod;
        }
    }
    // When no record was written the header is, which keeps the info file's modification time
    // moving. yex_InitCacheFile keeps a chunk only if that time is at least 120 seconds later than
    // the chunk file's, so an idle cache would otherwise lose its recent chunks at the next start.
    if (!touched && cacheDiskType == YEX_FCACHE_TYPE_UFS)
        writeHeader();
    ReleaseWriteLock(&yex_xdcache);
}

// ---- The cache info file and the start-up check of every chunk file ----

int yex_InitCacheInfo(char *afile)
{
    if (cacheDiskType != YEX_FCACHE_TYPE_UFS)
        osi_Panic("yex_InitCacheInfo --- called for non-ufs cache!");
    int code = osi_InitCacheInfo(afile);
    if (code)
        return code;
    if (yex_cacheInodep) {
        osi_UFSClose(yex_cacheInodep);
        yex_cacheInodep = nullptr;
    }
    struct osi_file *tfile = osi_UFSOpen(cacheInode);
    int32_t st[4];
    yex_osi_Stat(tfile, st);
    // Taken before writeHeader can run, as that write would change the time against which
    // yex_InitCacheFile judges the chunk files.
    yex_cinfoModTime = st[2];
    struct CacheInfoHeader h;
    memset(&h, 0, sizeof h);
    int got = yex_osi_Read(tfile, 0, &h, sizeof h);
    yex_cacheInodep = tfile;
    if (got != (int)sizeof h || h.magic != YEX_CACHEINFO_MAGIC || h.version != YEX_CACHEINFO_VERSION ||
        h.firstCSize != yex_FirstCSize || h.otherCSize != yex_OtherCSize) {
        // Not a cache info file of this cache: every slot record is lost.
        writeHeader();
        osi_UFSTruncate(tfile, sizeof h);
    }
    return 0;
}

// Takes the next slot in order for the given file and decides whether its old contents can be
// kept. It returns EINVAL once every slot has its file, and a failed path lookup leaves the slot
// for the next call.
int yex_InitCacheFile(char *afile, int32_t ainode)
{
    STATCNT(InitCacheFile);
    int32_t index = yex_initedCacheFiles;
    if (index >= yex_cacheFiles)
        return EINVAL;
    int32_t ino = ainode;
    if (cacheDiskType == YEX_FCACHE_TYPE_UFS && afile) {
        struct dentry *dp;
        int code = osi_lookupname(afile, YEX_UIOSYS, 1, nullptr, &dp);
        if (code)
            return code;
        ino = (int32_t)dp->d_inode->i_ino;
        dput(dp);
    }
    ObtainWriteLock(&yex_xdcache, 282);
    struct DCache *tdc = yex_GetDSlot(index, nullptr);
    int32_t st[4] = {0, 0, 0, 0};
    void *tfile;
    if (cacheDiskType == YEX_FCACHE_TYPE_UFS) {
        tfile = yex_CFileOpen(ino);
        if (yex_osi_Stat(static_cast<struct osi_file *>(tfile), st) != 0)
            osi_Panic("initcachefile stat");
    } else {
        ino = index;
        tfile = yex_CFileOpen(ino);
    }
    int32_t fsize = st[0], fmtime = st[2], fatime = st[3];
    struct DSlot *f = &tdc->f;
    // DWriting still set means that a write had not finished when the record was saved. A memory
    // slot has a zero volume and so always counts as empty.
    int empty = (f->states & DWriting) || f->fid.Fid.Volume == 0;
    if (cacheDiskType == YEX_FCACHE_TYPE_UFS && !empty) {
        // A record that names another file, a chunk out of range or a byte
        // count no chunk holds is not trusted either.
        int32_t most = yex_ChunkSize(f->chunk);
        // A directory lies whole in chunk 0 and may be larger than a chunk, so the larger of the
        // two limits applies.
        if (yexi_dcDirMax() > most)
            most = yexi_dcDirMax();
        // The info file must be at least 120 seconds newer than both the chunk file and the
        // record, and the record no older than the file. With an info time of 10000, a file of
        // 9000 and a record of 9100 are kept; a file of 9950 is emptied, being only 50 seconds
        // older.
        empty = fsize != f->chunkBytes || f->inode != ino || f->chunk < 0 || f->chunkBytes < 0 ||
                f->chunkBytes > most || yex_cinfoModTime - fmtime < 120 ||
                yex_cinfoModTime - (int32_t)f->modTime < 120 || (int32_t)f->modTime < fmtime;
    }
    if (!empty) {
        // Two records naming one chunk: only the first is kept.
        for (int32_t s = yex_dchashTbl[DCHash(&f->fid, f->chunk)]; s != -1; s = yex_dcnextTbl[s]) {
            struct DCache *odc = yex_indexTable[s];
            if (odc && odc->f.chunk == f->chunk && yex_FidEqual(&odc->f.fid, &f->fid)) {
                empty = 1;
                break;
            }
        }
    }
    f->inode = ino;
    if (empty) {
        memset(&f->fid, 0, sizeof f->fid);
        f->chunk = -1;
        f->chunkBytes = 0;
        // A disk file that is already empty is left alone, which saves a truncation for each
        // unused file.
        if (fsize != 0 || cacheDiskType == YEX_FCACHE_TYPE_MEM)
            yex_CFileTruncate(tfile, 0);
        yex_dvnextTbl[index] = yex_freeDCList;
        yex_freeDCList = index;
        yex_freeDCCount++;
        yex_indexFlags[index] |= IFFree;
        yex_indexUnique[index] = 0;
    } else {
        int32_t c = DCHash(&f->fid, f->chunk);
        yex_dcnextTbl[index] = yex_dchashTbl[c];
        yex_dchashTbl[c] = index;
        int32_t v = DVHash(&f->fid);
        yex_dvnextTbl[index] = yex_dvhashTbl[v];
        yex_dvhashTbl[v] = index;
        // Zeroed first so that yex_AdjustSize charges the whole file to yex_blocksUsed, not just a
        // difference from the size in the record.
        f->chunkBytes = 0;
        yex_AdjustSize(tdc, fsize);
        if (fsize > 0) {
            yex_indexFlags[index] |= IFEverUsed;
            yex_cacheFilesWithData++;
        }
        // The file's access time serves as the first stamp, so the order of use survives a
        // restart. The counter is raised to the highest such time, which makes stamps given later
        // count as newer.
        yex_indexTimes[index] = (uint64_t)(uint32_t)fatime;
        if ((uint32_t)yex_indexCounter < (uint32_t)fatime)
            yex_indexCounter = (uint64_t)(uint32_t)fatime;
        yex_indexUnique[index] = f->fid.Fid.Unique;
    }
    yex_CFileClose(tfile);
    f->states &= ~DWriting;
    tdc->dflags &= ~DFEntryMod;
    // Written without a new time stamp, so the record keeps the modification time that the next
    // start-up compares.
    yex_WriteDCache(tdc, 0);
    tdc->refCount--;
    // Advanced only now that the slot is complete, since yex_GetDownD looks for victims below this
    // count.
    yex_initedCacheFiles++;
    ReleaseWriteLock(&yex_xdcache);
    return 0;
}

int32_t yexi_dcDirMax(void)
{
    return DIR_MAXPAGES * DIR_PAGESIZE;
}

// ---- The cache operations tables ----

struct yex_cacheOps yex_UfsCacheOps = {
    ufsOpen,  ufsTruncate,           ufsRead,               ufsWrite,         ufsClose,          yex_UFSRead,
    yex_UFSWrite, yex_UFSCacheFetchProc, yex_UFSCacheStoreProc, yex_UFSGetDSlot, yex_UFSGetVolSlot, yex_UFSHandleLink,
};

// The entries are matched by position, so both tables must follow the member order of struct
// yex_cacheOps.
struct yex_cacheOps yex_MemCacheOps = {
    yex_MemCacheOpen, yex_MemCacheTruncate,   yex_MemReadBlk,        yex_MemWriteBlk,  yex_MemCacheClose,
    yex_MemRead,      yex_MemWrite,           yex_MemCacheFetchProc, yex_MemCacheStoreProc, yex_MemGetDSlot,
    yex_MemGetVolSlot, yex_MemHandleLink,
};
