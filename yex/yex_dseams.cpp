// What the data cache calls that later work supplies: the daemons and the
// cache start-up, the VFS binding's page-cache work, the vnode layer's file
// read and write, the dynamic root and the activity notices. Each
// definition here is weak and stands in, doing what can be done today,
// until its owner's code comes; then it goes.
#include "yex_dcache.h"
#include "yex_vcache.h"

#define YEX_SEAM __attribute__((weak))

// The cache start-up completes this: the nominal number of chunks the cache
// holds (the smaller of two thirds of the cache in chunks and two thirds of
// the chunk files, at least 1).
YEX_SEAM void yex_ComputeCacheParms(void)
{
    int64_t chunks = yex_cacheBlocks >= 2097152 ? (int64_t)yex_cacheBlocks / (yex_FirstCSize / 1024)
                                                 : (int64_t)yex_cacheBlocks * 1024 / yex_FirstCSize;
    int64_t n = chunks * 2 / 3;
    if ((int64_t)yex_cacheFiles * 2 / 3 < n)
        n = (int64_t)yex_cacheFiles * 2 / 3;
    if (n < 1)
        n = 1;
    yex_stats_cmperf.words[YEX_PERF_NOMINAL_ENTRIES] = (int32_t)n;
}

// The VFS binding completes these: the file's clean pages dropped, its
// dirty pages written into the cache. No page of the file system is
// written through the page cache yet.
YEX_SEAM void osi_VM_TryToSmush(struct VCache *, struct Cred *, int)
{
}
YEX_SEAM void osi_VM_StoreAllSegments(struct VCache *)
{
}

// The background workers complete these. Until they exist, the store after
// a file's last close runs in line, in the caller's process, and no close
// waits on a background request, so there is nothing to release early.
YEX_SEAM int yex_BackgroundStore(struct VCache *avc, struct Req *areq, int sync)
{
    return yex_StoreAllSegments(avc, areq, sync);
}
YEX_SEAM void yex_BStoreWakeup(struct VCache *)
{
}

// The dynamic root completes these: its directory image is given to the
// chunk fetch like fetched data.
YEX_SEAM int yex_IsDynroot(struct VCache *avc)
{
    return yex_IsDynrootFid(&avc->fid);
}
YEX_SEAM void yex_GetDynroot(char **image, int32_t *len, struct YEXFetchStatus *status)
{
    if (image)
        *image = nullptr;
    if (len)
        *len = 0;
    if (status)
        memset(status, 0, sizeof *status);
}
YEX_SEAM void yex_PutDynroot(void)
{
}

// The activity notices complete these (switched on by a control operation).
YEX_SEAM int32_t yex_mariner;
YEX_SEAM void yex_MarinerLog(const char *, struct VCache *)
{
}
