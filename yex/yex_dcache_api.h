// What start-up, the daemons and shutdown take from the data cache, until
// the data cache's own header lands (this file then only includes it).
#pragma once
#include "yex_cm.h"

struct VCache;
struct DCache;

void yex_dcacheInit(int afiles, int ablocks, int aDentries, int achunk, int aflags);
int yex_InitCacheFile(char *afile, int32_t ainode);
int yex_InitCacheInfo(char *afile);
void yex_CacheTruncateDaemon(void);
void yex_MaybeWakeupTruncateDaemon(void);
void yex_WriteThroughDSlots(void);
// The address the truncation thread sleeps on (its wake-up).
extern int32_t yex_TruncateDaemonWake;
// The cache info file, open for the life of the cache.
extern struct osi_file *yex_cacheInodep;
// Chunk files offered at start-up that held data.
extern int32_t yex_cacheFilesWithData;
extern int32_t yex_cacheFiles, yex_cacheBlocks, yex_FirstCSize;
// The nominal number of chunks in the performance block.
#define YEX_PERF_NOMINAL_ENTRIES 28
extern int32_t yex_OtherCSize;
// The cache info file's modification time when it was opened.
extern int32_t yex_cinfoModTime;
// flags of yex_dcacheInit
#define YEX_CACHE_MEMORY 1
