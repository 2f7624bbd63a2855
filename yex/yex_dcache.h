// The data cache: file data in chunks, each in a cache slot (a chunk file
// of the cache partition named by its inode number, or a memory block),
// the slot records of the cache info file, the in-memory chunk records
// with their hash tables by file and by chunk, the free and discard
// lists, replacement and truncation, the fetch of a chunk from its file
// server and the store of changed chunks back, and the table of cache
// operations through which all cache I/O goes (disk or memory back end).
#pragma once
#include "yex_cm.h"

struct VCache;
struct uio;

// ---- Chunk arithmetic ----
extern int32_t yex_LogChunk;    // log2 of the chunk size (default 16)
extern int32_t yex_FirstCSize;  // size of chunk 0
extern int32_t yex_OtherCSize;  // size of the other chunks
#define YEX_DEFAULT_LOGCHUNK 16
#define YEX_MIN_LOGCHUNK 10     // a chunk is at least one 1 KB block
#define YEX_MAX_LOGCHUNK 30

// Chunk of a byte position.
static inline int32_t yex_Chunk(int32_t pos)
{
    return pos < yex_FirstCSize ? 0 : ((pos - yex_FirstCSize) >> yex_LogChunk) + 1;
}
// First byte of a chunk.
static inline int32_t yex_ChunkToBase(int32_t chunk)
{
    return chunk == 0 ? 0 : ((chunk - 1) << yex_LogChunk) + yex_FirstCSize;
}
// First byte of the chunk holding a position.
static inline int32_t yex_ChunkBase(int32_t pos)
{
    return pos < yex_FirstCSize ? 0 : ((pos - yex_FirstCSize) & ~(yex_OtherCSize - 1)) + yex_FirstCSize;
}
// Offset of a position within its chunk.
static inline int32_t yex_ChunkOffset(int32_t pos)
{
    return pos < yex_FirstCSize ? pos : (pos - yex_FirstCSize) & (yex_OtherCSize - 1);
}
static inline int32_t yex_ChunkSize(int32_t chunk)
{
    return chunk == 0 ? yex_FirstCSize : yex_OtherCSize;
}
// The 1 KB blocks a chunk of this many bytes is charged.
static inline int32_t yex_BlockCharge(int32_t bytes)
{
    if (bytes <= 0)
        return 0;
    int64_t b = ((int64_t)bytes + yex_fsfragsize) & ~(int64_t)yex_fsfragsize;
    return (int32_t)(b >> 10);
}

// ---- The cache info file ----
#define YEX_CACHEINFO_MAGIC 0x7635abafu
#define YEX_CACHEINFO_VERSION 2
struct CacheInfoHeader {
    uint32_t magic;
    uint32_t version;
    int32_t firstCSize;
    int32_t otherCSize;
};
static_assert(sizeof(struct CacheInfoHeader) == 16, "CacheInfoHeader is 16 bytes");

// A slot's record, at 16 + 44 x slot of the cache info file (host order).
struct DSlot {
    struct CellFid fid;   // volume 0: the slot holds nothing
    uint32_t modTime;     // seconds, when last written with a time stamp
    uint32_t dvHigh;      // data version of the file the chunk belongs to
    uint32_t dvLow;
    int32_t chunk;        // chunk number (-1 none)
    int32_t inode;        // the chunk file's inode number, or the slot number (memory cache)
    int32_t chunkBytes;   // bytes held
    uint8_t states;       // DWriting
    uint8_t pad[3];
};
static_assert(sizeof(struct DSlot) == 44, "DSlot is 44 bytes");
#define DSLOT_OFFSET(slot) (16 + 44 * (int32_t)(slot))
// states: contents being changed (a fetch under way, or written while the
// file had writers); not trusted at start-up
#define DWriting 8

// ---- Chunk records in memory ----
struct DCache {
    struct yex_q lruq;    // in yex_DLRU, most recently used first
    struct Lock lock;     // the chunk's data and the fields below
    int16_t refCount;
    int32_t index;        // slot number; -1 while the record is free
    uint16_t dflags;
    int32_t validPos;     // fetched data is valid up to here; readers sleep on it
    struct DSlot f;
    uint32_t stamp;       // of the last quick-read hint taken from it
};
// dflags
#define DFNextStarted 1   // the read path started the prefetch of the next chunk
#define DFEntryMod 2      // slot record changed: write it to the cache info file
#define DFFetching 4
#define DFWaiting 8       // a reader waits for fetched data
#define DFFetchReq 0x10   // a background fetch of this chunk is queued

// yex_indexFlags
#define IFEverUsed 1      // the slot's record was in memory or holds data
#define IFFree 2          // on the free list
#define IFDataMod 4       // holds data not yet stored on the server
#define IFFlag 8          // passed over by the current replacement round
#define IFDirtyPages 0x10 // reserved
#define IFAnyPages 0x20   // reserved
#define IFDiscarded 0x40  // on the discard list

// The fid and data version of a chunk as they belong to a status entry.
static inline int yex_FidEqual(const struct CellFid *a, const struct CellFid *b)
{
    return a->Cell == b->Cell && a->Fid.Volume == b->Fid.Volume && a->Fid.Vnode == b->Fid.Vnode &&
           a->Fid.Unique == b->Fid.Unique;
}

// ---- Cache operations ----
struct yex_cacheOps {
    void *(*open)(int32_t ainode);
    int (*truncate)(void *fp, int32_t alen);
    int (*fread)(void *fp, int32_t offset, void *buf, int32_t len);        // bytes or -1
    int (*fwrite)(void *fp, int32_t offset, const void *buf, int32_t len); // bytes or -1
    int (*close)(void *fp);
    // file read and write through the cache (the vnode layer's)
    int (*vread)(struct VCache *avc, struct uio *auio, struct Cred *acred, int32_t albn, void **abpp, int noLock);
    int (*vwrite)(struct VCache *avc, struct uio *auio, int aio, struct Cred *acred, int noLock);
    // fills a chunk from a fetch-data stream
    int (*FetchProc)(struct RxCall *acall, void *fp, int32_t abase, struct DCache *adc, struct VCache *avc,
                     int32_t *abytesToXferP, int32_t *abytesXferredP, int32_t lengthFound);
    // sends a chunk on a store-data stream
    int (*StoreProc)(struct RxCall *acall, void *fp, int32_t alen, struct VCache *avc, int *shouldWake,
                     int32_t *abytesToXferP, int32_t *abytesXferredP);
    struct DCache *(*GetDSlot)(int32_t aslot, struct DCache *tmpdc);
    struct Volume *(*GetVolSlot)(void);
    int (*HandleLink)(struct VCache *avc, struct Req *areq);
};
extern struct yex_cacheOps yex_UfsCacheOps, yex_MemCacheOps;
extern struct yex_cacheOps *yex_cacheType;

#define yex_CFileOpen(ino) (*yex_cacheType->open)(ino)
#define yex_CFileTruncate(fp, len) (*yex_cacheType->truncate)(fp, len)
#define yex_CFileRead(fp, off, buf, n) (*yex_cacheType->fread)(fp, off, buf, n)
#define yex_CFileWrite(fp, off, buf, n) (*yex_cacheType->fwrite)(fp, off, buf, n)
#define yex_CFileClose(fp) (*yex_cacheType->close)(fp)
#define yex_GetDSlot(slot, tmp) (*yex_cacheType->GetDSlot)(slot, tmp)

// ---- State ----
extern struct Lock yex_xdcache;
extern struct DCache **yex_indexTable;
extern uint64_t *yex_indexTimes;
extern uint8_t *yex_indexFlags;
extern uint32_t *yex_indexUnique;
extern int32_t *yex_dvnextTbl, *yex_dcnextTbl;
extern int32_t *yex_dchashTbl, *yex_dvhashTbl;
extern int32_t yex_dhashsize;
extern uint64_t yex_indexCounter;
extern int32_t yex_freeDCList, yex_discardDCList;
extern int32_t yex_freeDCCount, yex_discardDCCount;
extern int32_t yex_blocksUsed, yex_blocksDiscarded, yex_cacheBlocks;
extern int32_t yex_cacheFiles, yex_dcentries;
extern struct DCache *yex_freeDSList, *yex_Initial_freeDSList;
extern struct yex_q yex_DLRU;
extern int32_t yex_CacheTooFull, yex_TruncateDaemonRunning, yex_WaitForCacheDrain;
extern int32_t yex_min_cache;
extern int32_t dcacheDisabled;
// Slots offered at start-up (every slot below is a checked chunk file), and
// of those the ones that held data.
extern int32_t yex_initedCacheFiles, yex_cacheFilesWithData;
// The cache info file, open for the life of the cache, and its
// modification time when it was opened.
extern struct osi_file *yex_cacheInodep;
extern int32_t yex_cinfoModTime;

// The truncation thread's time asleep and awake.
struct yex_CTDStats {
    struct timeval CTD_beforeSleep, CTD_afterSleep;
    struct timeval CTD_sleepTime, CTD_runTime;
    int32_t CTD_nSleeps;
};
extern struct yex_CTDStats CTD_stats;

#define DC_HASHVOL(fid) ((fid)->Fid.Volume + (fid)->Fid.Vnode)
#define DCHash(fid, chunk) ((int32_t)((DC_HASHVOL(fid) + (uint32_t)(chunk)) & (uint32_t)(yex_dhashsize - 1)))
#define DVHash(fid) ((int32_t)(DC_HASHVOL(fid) & (uint32_t)(yex_dhashsize - 1)))

// ---- Data cache ----
// flags of yex_dcacheInit
#define YEX_CACHE_MEMORY 1
void yex_dcacheInit(int afiles, int ablocks, int aDentries, int achunk, int aflags);
void shutdown_dcache(void);
struct DCache *yex_UFSGetDSlot(int32_t aslot, struct DCache *tmpdc);
struct DCache *yex_MemGetDSlot(int32_t aslot, struct DCache *tmpdc);
struct DCache *yex_FindDCache(struct VCache *avc, int32_t abyte);
void yex_PutDCache(struct DCache *adc);
void yex_FlushDCache(struct DCache *adc);
void yex_HashOutDCache(struct DCache *adc);
void yex_FreeDCache(struct DCache *adc);
void yex_DiscardDCache(struct DCache *adc);
void yex_FreeDiscardedDCache(void);
void yex_MaybeFreeDiscardedDCache(void);
void yex_GetDownD(int anumber, int *aneedSpace);
void yex_GetDownDSlot(int anumber);
void yex_TryToSmush(struct VCache *avc, struct Cred *acred, int sync);
void yex_AdjustSize(struct DCache *adc, int32_t anewSize);
void yex_MaybeWakeupTruncateDaemon(void);
void yex_CacheTruncateDaemon(void);
int yex_WriteDCache(struct DCache *adc, int atime);
void yex_WriteThroughDSlots(void);
int yex_InitCacheFile(char *afile, int32_t ainode);
int yex_InitCacheInfo(char *afile);
// A chunk written locally holds data not yet stored (IFDataMod); the
// performance block counts such slots. Caller holds yex_xdcache.
void yex_MarkDataMod(struct DCache *adc);
void yex_ClearDataMod(int32_t slot);
// The address the truncation thread sleeps on (its wake-up).
extern int32_t yex_TruncateDaemonWake;

// ---- Chunk fetch ----
struct DCache *yex_GetDCache(struct VCache *avc, int32_t abyte, struct Req *areq, int32_t *aoffset,
                             int32_t *alen, int aflags);
int yex_UFSCacheFetchProc(struct RxCall *acall, void *afile, int32_t abase, struct DCache *adc, struct VCache *avc,
                          int32_t *abytesToXferP, int32_t *abytesXferredP, int32_t lengthFound);
void updateV2DC(int lockVc, struct VCache *v, struct DCache *d, int src);
// Transfer statistics: one record for fetches, one for stores.
struct yex_xferData {
    int32_t numXfers, numSuccesses;
    int32_t sumTime_sec, sumTime_usec;
    int32_t sqrTime_sec, sqrTime_usec;
    int32_t minTime_sec, minTime_usec;
    int32_t maxTime_sec, maxTime_usec;
    int32_t sumBytes;  // kilobytes
    int32_t minBytes, maxBytes;
    int32_t count[9];  // up to 128, 1024, 8192, 16384, 32768, 131072, 524288, 1048576 bytes, larger
};
static_assert(sizeof(struct yex_xferData) == 88, "22 words");
#define YEX_XFER_FETCH 0
#define YEX_XFER_STORE 1
struct yex_xferData *yex_XferStats(int which);
extern int32_t yex_stats_XferSumBytes[2];
// One transfer of n bytes that took from start to now, successful or not.
void yex_XferTimingEnd(int which, const struct timeval *start, int32_t bytes, int success);
// flags of yex_GetDCache
#define YEX_GDC_SETLOCKS 1
#define YEX_GDC_NOFETCH 2
#define YEX_GDC_DVCHECK 4
// A directory is one chunk: its fetch asks for this many bytes.
#define YEX_DIR_WANTED 999999999

// ---- Chunk store ----
#define NCHUNKSATONCE 64
extern int32_t yex_defaultAsynchrony;
extern int32_t yex_dvhack;
extern int32_t storeallmissing;
// flags of yex_StoreAllSegments
#define YEX_SYNC 1
#define YEX_VMSYNC_INVAL 2
#define YEX_ASYNC_REPORT 4
int yex_StoreAllSegments(struct VCache *avc, struct Req *areq, int sync);
int yex_StoreMini(struct VCache *avc, struct Req *areq);
int yex_UFSCacheStoreProc(struct RxCall *acall, void *afile, int32_t alen, struct VCache *avc, int *shouldWake,
                          int32_t *abytesToXferP, int32_t *abytesXferredP);
void yex_wakeup(struct VCache *avc);
void yex_StoreWarn(int32_t acode, uint32_t avolume, int32_t aflags);
int yex_InvalidateAllSegments(struct VCache *avc, int lockit);
int yex_TruncateAllSegments(struct VCache *avc, int32_t alen, struct Req *areq, struct Cred *acred);

// ---- Memory back end ----
struct MemCacheEntry {
    int32_t size;       // bytes of valid data
    int32_t dataSize;   // bytes of the block
    struct Lock afs_memLock;
    char *data;
};
extern int32_t memCacheBlkSize, memMaxBlkNumber;
extern struct MemCacheEntry *memCache;
int yex_InitMemCache(int64_t bytes, int32_t blkSize, int flags);
void *yex_MemCacheOpen(int32_t blkno);
int yex_MemCacheClose(void *file);
int yex_MemReadBlk(void *mceP, int32_t offset, void *dest, int32_t size);
int yex_MemReadvBlk(struct MemCacheEntry *mceP, int32_t offset, struct rx_iovec *iov, int nio, int32_t size);
int yex_MemReadUIO(int32_t blkno, struct uio *uioP);
int yex_MemWriteBlk(void *mceP, int32_t offset, const void *src, int32_t size);
int yex_MemWritevBlk(struct MemCacheEntry *mceP, int32_t offset, struct rx_iovec *iov, int nio, int32_t size);
int yex_MemWriteUIO(int32_t blkno, struct uio *uioP);
int yex_MemCacheTruncate(void *mceP, int32_t size);
int yex_MemCacheFetchProc(struct RxCall *acall, void *mceP, int32_t abase, struct DCache *adc, struct VCache *avc,
                          int32_t *abytesToXferP, int32_t *abytesXferredP, int32_t lengthFound);
int yex_MemCacheStoreProc(struct RxCall *acall, void *mceP, int32_t alen, struct VCache *avc, int *shouldWake,
                          int32_t *abytesToXferP, int32_t *abytesXferredP);
void shutdown_memcache(void);

// ---- Performance block words of the data cache ----
enum {
    YEX_PERF_CACHE_BLOCKS = 26,      // the cache's size in 1 KB blocks
    YEX_PERF_BLOCKS_USED = 27,
    YEX_PERF_NOMINAL_ENTRIES = 28,   // the cache start-up's nominal chunk count
    YEX_PERF_CACHE_FILES = 29,
    YEX_PERF_DCACHE_RECORDS = 30,    // in-memory records, the pool and beyond
    YEX_PERF_DCACHE_EXTRA = 31,      // allocated beyond the pool
    YEX_PERF_MODIFIED_CHUNKS = 32,   // slots with IFDataMod
    YEX_PERF_DC_EVICTIONS = 33,
    YEX_PERF_DC_FLUSHES = 34,
    YEX_PERF_DC_HITS = 35,
    YEX_PERF_DC_MISSES = 36,
    YEX_PERF_FETCHES = 37,
    YEX_PERF_FETCHES_RO = 38,
    YEX_PERF_FETCHES_RW = 40,        // (word 39 is preset by the statistics' start)
    YEX_PERF_DC_LOCALACCESS = 41,
    YEX_PERF_DC_OTHERACCESS = 42,
    YEX_PERF_DC_REPLACE_WAITS = 43,  // rounds of the chunk fetch without a free slot
};
// Words of the full block: read-only fetches.
enum {
    YEX_FULL_RO_FETCH_ATTEMPTS = 738,
    YEX_FULL_RO_FETCH_FIRSTTRY = 739,
    YEX_FULL_RO_FETCH_MAXTRIES = 740,
};

// Call counters of the functions here in yex_cmstats.
enum {
    YEX_CS_dcacheInit = 90,
    YEX_CS_GetDSlot,
    YEX_CS_FindDCache,
    YEX_CS_PutDCache,
    YEX_CS_FlushDCache,
    YEX_CS_GetDownD,
    YEX_CS_GetDownDSlot,
    YEX_CS_TryToSmush,
    YEX_CS_AdjustSize,
    YEX_CS_WriteDCache,
    YEX_CS_WriteThroughDSlots,
    YEX_CS_InitCacheFile,
    YEX_CS_GetDCache,
    YEX_CS_CacheFetchProc,
    YEX_CS_StoreAllSegments,
    YEX_CS_StoreMini,
    YEX_CS_CacheStoreProc,
    YEX_CS_InvalidateAllSegments,
    YEX_CS_TruncateAllSegments,
    YEX_CS_CacheTruncateDaemon,
};

// Trace points of the data cache.
#define CM_TRACE_DCACHE_BASE (CM_TRACE_BASE + 200)
#define CM_TRACE_GETDOWND (CM_TRACE_DCACHE_BASE + 0)
#define CM_TRACE_TRYTOSMUSH (CM_TRACE_DCACHE_BASE + 1)
#define CM_TRACE_FETCH64 (CM_TRACE_DCACHE_BASE + 2)
#define CM_TRACE_GETDCACHE (CM_TRACE_DCACHE_BASE + 3)
#define CM_TRACE_STOREALL (CM_TRACE_DCACHE_BASE + 4)
#define CM_TRACE_STOREALLDONE (CM_TRACE_DCACHE_BASE + 5)
#define CM_TRACE_STOREMINI (CM_TRACE_DCACHE_BASE + 6)
#define CM_TRACE_STOREPROC (CM_TRACE_DCACHE_BASE + 7)
#define CM_TRACE_INVALL (CM_TRACE_DCACHE_BASE + 8)
#define CM_TRACE_TRUNCALL (CM_TRACE_DCACHE_BASE + 9)
#define CM_TRACE_FETCHPROC (CM_TRACE_DCACHE_BASE + 10)

// ---- What later work supplies (yex_dseams.cpp) ----
// The file read and write through the cache, and a link's text, of the
// vnode layer.
int yex_UFSRead(struct VCache *avc, struct uio *auio, struct Cred *acred, int32_t albn, void **abpp, int noLock);
int yex_MemRead(struct VCache *avc, struct uio *auio, struct Cred *acred, int32_t albn, void **abpp, int noLock);
int yex_UFSWrite(struct VCache *avc, struct uio *auio, int aio, struct Cred *acred, int noLock);
int yex_MemWrite(struct VCache *avc, struct uio *auio, int aio, struct Cred *acred, int noLock);
int yex_UFSHandleLink(struct VCache *avc, struct Req *areq);
int yex_MemHandleLink(struct VCache *avc, struct Req *areq);
// The cache start-up's nominal number of chunks.
void yex_ComputeCacheParms(void);
// The VFS binding's page-cache work on a file.
void osi_VM_TryToSmush(struct VCache *avc, struct Cred *acred, int sync);
void osi_VM_StoreAllSegments(struct VCache *avc);
// The release of a close waiting for its background store.
void yex_BStoreWakeup(struct VCache *avc);
// The dynamic root's directory image, held for reading between the get and
// the put.
int yex_IsDynroot(struct VCache *avc);
void yex_GetDynroot(char **image, int32_t *len, struct YEXFetchStatus *status);
void yex_PutDynroot(void);
// Activity notices of fetches.
extern int32_t yex_mariner;
void yex_MarinerLog(const char *astring, struct VCache *avc);
