// What the data cache supplies to the status cache, as far as it can be
// done before its code lands. The data cache replaces this file.
#include "yex_vcache.h"

// The data cache's tables.
struct Lock yex_xdcache;

// A file's local changes are thrown away. The status part is done here;
// the chunk part (every chunk of the file loses its modified mark and its
// owner, its buffered directory pages go) is the data cache's.
int yex_InvalidateAllSegments(struct VCache *avc, int)
{
    avc->truncPos = 0x7fffffff;
    avc->states &= ~YEX_VEXTENDED;
    ObtainWriteLock(&yex_xcbhash, 459);
    yex_DequeueCallback(avc);
    avc->states &= ~(YEX_VSTATD | YEX_VDIRTY);
    ReleaseWriteLock(&yex_xcbhash);
    if (yex_IsDirVC(avc))
        osi_dnlc_purgedp(avc);
    return 0;
}

// A failed store, on the kernel log (bit 1 of where) or to the user (bit 2).
void yex_StoreWarn(int32_t acode, uint32_t avolume, int32_t aflags)
{
    char why[32];
    if (acode < 0)
        strcpy(why, "network problems");
    else if (acode == 28)
        strcpy(why, "partition full");
    else if (acode == 122)
        strcpy(why, "over quota");
    else
        why[0] = 0;
    if (aflags & 1) {
        if (why[0])
            yex_warn("yex: failed to store file in volume %d (%s)\n", (int)avolume, why);
        else
            yex_warn("yex: failed to store file in volume %d (error %d)\n", (int)avolume, acode);
    }
    if (aflags & 2) {
        if (why[0])
            yex_warnuser("yex: failed to store file in volume %d (%s)\n", (int)avolume, why);
        else
            yex_warnuser("yex: failed to store file in volume %d (error %d)\n", (int)avolume, acode);
    }
}
