// What the vnode layer supplies, for the cache manager's libraries linked
// without it (weak: the vnode layer's definitions take their place).
#include "yex_vcache.h"

// The removal of a file unlinked while open; no file is removed before the
// vnode layer exists, so no entry is marked for it.
__attribute__((weak)) int yex_remunlink(struct VCache *avc, int)
{
    avc->states &= ~(YEX_VUNLINKED | YEX_VDEFERREMOVE);
    return 0;
}
