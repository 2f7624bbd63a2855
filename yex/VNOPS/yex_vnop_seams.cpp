// What the vnode operations call that later work supplies: the advisory
// locks. The definition is weak and stands in until its owner's code
// comes; then it goes.
#include "yex_vnops.h"

#define YEX_SEAM __attribute__((weak))

// No advisory lock is ever held before they come.
YEX_SEAM int HandleFlock(struct VCache *, int, struct Req *, int, int)
{
    return 0;
}
