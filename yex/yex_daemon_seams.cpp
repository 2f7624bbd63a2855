// What start-up and the daemons take from the data cache, as far as it can
// be done before its code lands. Every definition here is weak:
// the owner's own definition takes its place, and then it goes.
#include "yex_callback.h"
#include "yex_daemon.h"
#include "yex_dcache_api.h"

#define YEX_SEAM __attribute__((weak))

// ---- The data cache ----
YEX_SEAM struct Lock yex_xdcache;
YEX_SEAM int32_t yex_TruncateDaemonWake;
YEX_SEAM struct osi_file *yex_cacheInodep;
YEX_SEAM int32_t yex_cacheFilesWithData;
YEX_SEAM int32_t yex_cacheFiles, yex_cacheBlocks;
YEX_SEAM int32_t yex_FirstCSize = 65536, yex_OtherCSize = 65536;
YEX_SEAM int32_t yex_cinfoModTime;

YEX_SEAM void yex_dcacheInit(int afiles, int ablocks, int, int achunk, int aflags)
{
    cacheDiskType = (aflags & YEX_CACHE_MEMORY) ? YEX_FCACHE_TYPE_MEM : YEX_FCACHE_TYPE_UFS;
    if (achunk > 0 && achunk <= 30)
        yex_FirstCSize = yex_OtherCSize = 1 << achunk;
    yex_cacheFiles = afiles;
    yex_cacheBlocks = ablocks;
    yex_ComputeCacheParms();
}
YEX_SEAM int yex_InitCacheInfo(char *afile)
{
    return osi_InitCacheInfo(afile);
}
YEX_SEAM int yex_InitCacheFile(char *, int32_t)
{
    return 0;
}
YEX_SEAM void yex_MaybeWakeupTruncateDaemon(void)
{
}
YEX_SEAM void yex_WriteThroughDSlots(void)
{
}
// Nothing to truncate: the thread only answers its shutdown stage.
YEX_SEAM void yex_CacheTruncateDaemon(void)
{
    while (yex_termState != YEX_TERM_CTRUNC)
        yex_osi_Sleep(&yex_TruncateDaemonWake);
    yex_SetTermState(YEX_TERM_YEXDB);
}

// ---- The background work on chunks ----
YEX_SEAM void BPrefetch(struct BRequest *)
{
}
YEX_SEAM void BPath(struct BRequest *ab)
{
    yex_osi_Free(reinterpret_cast<void *>(ab->size_parm[0]), YEX_BPATH_BUFSIZE);
}
