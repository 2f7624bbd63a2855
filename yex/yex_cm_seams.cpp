// What the callback service, the dynamic root, the vnode layer and the
// daemons' start-up supply, as far as it can be done before their code
// lands; each goes when its owner's code comes.
#include "yex_vcache.h"

// ---- The callback service completes these ----

struct Lock yex_xcbhash;
int32_t yex_allCBs, yex_oddCBs, yex_evenCBs;

namespace {
// The expiry queue: 128 slots of 128 seconds, each a circular list of
// entries through their queue links.
struct yex_q cbHashT[YEX_CBQ_SLOTS];
uint32_t cbBase;

struct VCache *cbqToV(struct yex_q *q)
{
    return reinterpret_cast<struct VCache *>(reinterpret_cast<char *>(q) - offsetof(struct VCache, cbq));
}

// Every promise of an entry goes: its status is no longer trusted (the
// caller holds yex_xcbhash).
void dropAll(struct VCache *tvc)
{
    tvc->quick.stamp = 0;
    tvc->dchint = nullptr;
    tvc->callback = nullptr;
    yex_DequeueCallback(tvc);
    tvc->states &= ~(YEX_VSTATD | YEX_VUNIQAUTH | YEX_VBULKPENDING);
    if (yex_IsDirVC(tvc))
        osi_dnlc_purgedp(tvc);
}
} // namespace

void yex_QueueCallback(struct VCache *avc, uint32_t atime, struct Volume *avp)
{
    if (avp && (uint32_t)avc->cbExpires > avp->expireTime)
        avp->expireTime = (uint32_t)avc->cbExpires;
    if (avc->cbq.next)
        return;
    struct yex_q *head = &cbHashT[(cbBase + atime) % YEX_CBQ_SLOTS];
    if (head->next == nullptr)
        head->next = head->prev = head;
    avc->cbq.next = head->next;
    avc->cbq.prev = head;
    head->next->prev = &avc->cbq;
    head->next = &avc->cbq;
}

void yex_DequeueCallback(struct VCache *avc)
{
    if (avc->cbq.prev) {
        avc->cbq.prev->next = avc->cbq.next;
        avc->cbq.next->prev = avc->cbq.prev;
    }
    avc->cbq.next = avc->cbq.prev = nullptr;
}

// One broken promise (a fid of the server's break); vnode 0 breaks the
// whole volume. Nothing here waits, so the chains hold still.
int ClearCallBack(struct RxConnection *, struct YEXFid *afid)
{
    if (afid->Volume == 0)
        return 0;
    YEX_ASSERT_GLOCK();
    ObtainWriteLock(&yex_xcbhash, 450);
    if (afid->Vnode) {
        yex_allCBs++;
        if (afid->Vnode & 1)
            yex_oddCBs++;
        else
            yex_evenCBs++;
        int32_t i = (afid->Volume + afid->Vnode) & (VCSIZE - 1);
        for (struct VCache *tvc = yex_vhashT[i]; tvc; tvc = tvc->hnext) {
            if (tvc->fid.Fid.Volume == afid->Volume && tvc->fid.Fid.Vnode == afid->Vnode &&
                tvc->fid.Fid.Unique == afid->Unique)
                dropAll(tvc);
        }
    } else {
        for (int i = 0; i < VCSIZE; i++) {
            for (struct VCache *tvc = yex_vhashT[i]; tvc; tvc = tvc->hnext) {
                if (tvc->fid.Fid.Volume == afid->Volume) {
                    yex_allCBs++;
                    dropAll(tvc);
                }
            }
        }
    }
    ReleaseWriteLock(&yex_xcbhash);
    return 0;
}

// Promises ending within secs go.
int yex_CheckCallbacks(int32_t secs)
{
    int32_t limit = osi_Time() + secs;
    ObtainWriteLock(&yex_xcbhash, 85);
    for (int s = 0; s < YEX_CBQ_SLOTS; s++) {
        struct yex_q *head = &cbHashT[s];
        if (head->next == nullptr)
            continue;
        struct yex_q *next;
        for (struct yex_q *q = head->next; q != head; q = next) {
            next = q->next;
            struct VCache *tvc = cbqToV(q);
            if (tvc->cbExpires < limit) {
                yex_DequeueCallback(tvc);
                tvc->states &= ~(YEX_VSTATD | YEX_VMTRESOLVED | YEX_VUNIQAUTH);
                if (yex_IsDirVC(tvc))
                    osi_dnlc_purgedp(tvc);
            }
        }
    }
    ReleaseWriteLock(&yex_xcbhash);
    return 0;
}

// Every status entry with a promise from the server loses it.
void yex_FlushServerCBs(struct server *srvp)
{
    ObtainWriteLock(&yex_xcbhash, 451);
    for (int i = 0; i < VCSIZE; i++) {
        for (struct VCache *tvc = yex_vhashT[i]; tvc; tvc = tvc->hnext) {
            if (tvc->callback == srvp)
                dropAll(tvc);
        }
    }
    ReleaseWriteLock(&yex_xcbhash);
}

// ---- The daemons' start-up sets this: the status-entry count ----
int32_t yex_cacheStats;

// ---- The dynamic root completes these (its switch and its fid 1.1.1.1) ----
int32_t yex_dynrootEnable;
int yex_IsDynrootFid(struct CellFid *fidp)
{
    return yex_dynrootEnable && fidp->Cell == 1 && fidp->Fid.Volume == 1 && fidp->Fid.Vnode == 1 &&
           fidp->Fid.Unique == 1;
}

// It makes the status of its own entries; none exists before it does.
int yex_DynrootNewVnode(struct VCache *, struct YEXFetchStatus *)
{
    return 0;
}

// ---- The vnode layer completes these (weak: its definitions take their
// place wherever it is linked) ----

// The removal of a file unlinked while open; no file is removed before the
// vnode layer exists, so no entry is marked for it.
__attribute__((weak)) int yex_remunlink(struct VCache *avc, int)
{
    avc->states &= ~(YEX_VUNLINKED | YEX_VDEFERREMOVE);
    return 0;
}
