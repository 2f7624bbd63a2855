// What the status cache and the name cache supply, as far as it can be
// done before their code lands; each goes when its owner's code comes.
#include "yex_cm.h"

// The status cache's locks (yex_xvcache over its tables, yex_xvcb over the
// callback returns queued on each server).
struct Lock yex_xvcache, yex_xvcb;

// The status cache completes this: it puts a callback return back on its
// free list. None is queued before it exists.
void yex_FreeCBR(struct CBR *)
{
}

// The name cache completes this: every entry goes.
int osi_dnlc_purge(void)
{
    return 0;
}
