// What the vnode operations call that later work supplies: the background
// workers, the dynamic root's rebuild and the activity messages. Each
// definition is weak and stands in until its owner's code comes; then it
// goes.
#include "yex_vnops.h"

#define YEX_SEAM __attribute__((weak))

// No worker is ever free: reads fetch in line and close stores in line.
YEX_SEAM int yex_BBusy(void)
{
    return 1;
}
YEX_SEAM struct BRequest *yex_BQueue(int, struct VCache *, int, int, struct Cred *, uintptr_t, uintptr_t, uintptr_t,
                                     uintptr_t)
{
    return nullptr;
}
YEX_SEAM void yex_BRelease(struct BRequest *)
{
}

// The system names; the start-up's resource set-up makes them.
YEX_SEAM char *yex_sysnamelist[YEX_MAXSYSNAMES];
YEX_SEAM int32_t yex_sysnamecount;

// The dynamic root is never enabled before it comes.
YEX_SEAM void yex_RefreshDynroot(void)
{
}

// The names of the activity messages.
YEX_SEAM void yex_AddMarinerName(const char *, struct VCache *)
{
}
