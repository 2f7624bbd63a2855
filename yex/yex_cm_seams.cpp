// What the status cache, the callback service, the name cache and the
// dynamic root supply, as far as it can be done before their code lands;
// each goes when its owner's code comes.
#include "yex_cm.h"

// The status cache's locks (yex_xvcache over its tables, yex_xvcb over the
// callback returns queued on each server).
struct Lock yex_xvcache, yex_xvcb;

// The status cache completes this: it puts a callback return back on its
// free list. None is queued before it exists.
void yex_FreeCBR(struct CBR *)
{
}

// The callback service completes this: every status entry with a promise
// from the server loses it.
void yex_FlushServerCBs(struct server *)
{
}

// The dynamic root completes this (its switch and its fid 1.1.1.1).
int32_t yex_dynrootEnable;
int yex_IsDynrootFid(struct CellFid *fidp)
{
    return yex_dynrootEnable && fidp->Cell == 1 && fidp->Fid.Volume == 1 && fidp->Fid.Vnode == 1 &&
           fidp->Fid.Unique == 1;
}

// The name cache completes this: every entry goes.
void osi_dnlc_purge(void)
{
}
