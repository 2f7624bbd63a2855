// What the data cache calls that later work supplies: the VFS binding's
// page-cache work. Each definition here is weak and stands in, doing what
// can be done today, until its owner's code comes; then it goes.
#include "yex_dcache.h"
#include "yex_vcache.h"

#define YEX_SEAM __attribute__((weak))

// The VFS binding completes these: the file's clean pages dropped, its
// dirty pages written into the cache. No page of the file system is
// written through the page cache yet.
YEX_SEAM void osi_VM_TryToSmush(struct VCache *, struct Cred *, int)
{
}
YEX_SEAM void osi_VM_StoreAllSegments(struct VCache *)
{
}
