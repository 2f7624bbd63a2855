// What the vnode layer supplies, as far as it can be done before its code
// lands; each goes when its owner's code comes.
#include "yex_vcache.h"

// The removal of a file unlinked while open; no file is removed before the
// vnode layer exists, so no entry is marked for it.
__attribute__((weak)) int yex_remunlink(struct VCache *avc, int)
{
    avc->states &= ~(YEX_VUNLINKED | YEX_VDEFERREMOVE);
    return 0;
}
