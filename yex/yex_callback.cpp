// Both ends of the callback promise on the client: the procedures of the
// callback service that file servers (and monitoring tools) call, and the
// expiry queue that files every status entry holding a promise under the
// 128-second period in which the promise ends, so that the housekeeping
// thread drops expired promises without scanning the whole status cache.
#include "yex_callback.h"

#include <stddef.h>

#include "fsint/rxstub.h"
#include "yex_dcache.h"
#include "yex_random.h"
#include "yex_uuid.h"

// Guards the expiry queue: its heads, base and basetime, and the links in each entry. The code
// here that needs the status cache's yex_xvcache as well takes that one first. yex_QueueCallback
// and yex_DequeueCallback take no lock themselves, so their callers hold this one for writing.
struct Lock yex_xcbhash;
int32_t yex_allCBs, yex_oddCBs, yex_evenCBs, yex_connectBacks;
// The entry most recently passed to yex_DequeueCallback. No reference is held for it, so the
// record may since have been reused.
struct VCache *debugvc;

namespace {
// The expiry queue: slot base is the current period, which began at
// basetime; each slot a circular list of entries through their queue
// links, newest at the head.
struct yex_q cbHashT[YEX_CBQ_SLOTS];
// Indexes cbHashT and wraps by masking with YEX_CBQ_SLOTS - 1, which requires the slot count to be
// a power of two.
uint32_t base;
int32_t basetime;
int queueReady;

// The queue is set up by the resource set-up; code that runs without it
// (the caches' own tests) gets it set up at first use.
void ensureQueue(void)
{
    if (!queueReady)
        yex_InitCBQueue(0);
}

// Steps back from the links embedded in an entry to the entry itself. It must not be given a slot
// head, which is not part of any entry.
struct VCache *cbqToV(struct yex_q *q)
{
    return reinterpret_cast<struct VCache *>(reinterpret_cast<char *>(q) - offsetof(struct VCache, cbq));
}

void qLinkHead(struct yex_q *head, struct yex_q *e)
{
    e->next = head->next;
    e->prev = head;
    // The old first element must be reached through head->next before the next line overwrites it.
    // On an empty list head->next is the head itself, so this sets the tail.
    head->next->prev = e;
    head->next = e;
}

void qUnlink(struct yex_q *e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
    // Null links mark an entry as not queued. The callers test for that before they unlink, since
    // unlinking twice would go through a null pointer.
    e->next = e->prev = nullptr;
}

// The slot of an entry whose promise ends t seconds after basetime.
uint32_t slotOf(int32_t expires)
{
    // The caller makes sure that expires is not before basetime; a negative difference would
    // become a huge unsigned number. With base 3 and a promise ending 300 seconds after basetime,
    // 300 / 128 is 2 and the slot is 5.
    uint32_t t = (uint32_t)(expires - basetime);
    return (base + t / 128) & (YEX_CBQ_SLOTS - 1);
}

// Name lookups cached under a directory rest on its promise, so they go when the promise does.
// Other kinds of entry have none to drop.
void purgeIfDir(struct VCache *tvc)
{
    if (yex_IsDirVC(tvc))
        osi_dnlc_purgedp(tvc);
}

// A broken promise: the entry's status is no longer trusted.
void dropPromise(struct VCache *tvc)
{
    tvc->quick.stamp = 0;
    tvc->dchint = nullptr;
    tvc->callback = nullptr;
    // Taken for one entry at a time, so callers must not hold yex_xcbhash already. The queue links
    // and the state bits change together under it.
    ObtainWriteLock(&yex_xcbhash, 449);
    yex_DequeueCallback(tvc);
    tvc->states &= ~(YEX_VSTATD | YEX_VUNIQAUTH | YEX_VBULKPENDING);
    ReleaseWriteLock(&yex_xcbhash);
}

// Odd vnode numbers are counted apart from even ones; ClearCallBack likewise treats an odd number
// as a directory.
void countBreak(uint32_t vnode)
{
    yex_allCBs++;
    if (vnode & 1)
        yex_oddCBs++;
    else
        yex_evenCBs++;
}

// A number that tells entries and servers apart in the debugging replies
// without showing where the module's records lie in memory.
int32_t identOf(const void *p)
{
    // Made at first use and then kept, so the same record has the same number in successive
    // replies, and an entry's callback number can be compared between entries. The | 1 keeps the
    // key from being zero, which would mean not yet made.
    static uint32_t key;
    if (p == nullptr)
        return 0;
    while (key == 0)
        key = yex_random() | 1;
    return (int32_t)((uint32_t)yex_data_pointer_to_int32(p) ^ key);
}

void lockDesc(struct YEXDBLockDesc *d, const struct Lock *l)
{
    d->waitStates = (char)l->wait_states;
    d->exclLocked = (char)l->excl_locked;
    d->readersReading = l->readers_reading;
    d->numWaiting = l->num_waiting;
    // Set so that no leftover memory goes out in the reply.
    d->spare = 0;
    d->pid_last_reader = l->last_reader;
    d->pid_writer = l->pid_writer;
    d->src_indicator = l->src_indicator;
}

// The empty name of a reply that has no cell to name.
char *emptyName(void)
{
    return yexi_strdup("");
}

struct LockEntry {
    const char *name;
    struct Lock *lock;
};

// A monitoring tool asks by position, so the order is part of the interface: a new lock goes at
// the end, with YEX_NLOCKTABLE raised to match. A count larger than the list would leave entries
// with null pointers that SRXYEXCB_GetLock would follow.
const struct LockEntry lockTable[YEX_NLOCKTABLE] = {
    {"yex_xvcache", &yex_xvcache}, {"yex_xdcache", &yex_xdcache},   {"yex_xserver", &yex_xserver},
    {"yex_xvcb", &yex_xvcb},       {"yex_xbrs", &yex_xbrs},         {"yex_xcell", &yex_xcell},
    {"yex_xconn", &yex_xconn},     {"yex_xuser", &yex_xuser},       {"yex_xvolume", &yex_xvolume},
    {"puttofile", &yex_puttofileLock}, {"yex_ftf", &yex_ftf},       {"yex_xcbhash", &yex_xcbhash},
    {"yex_xaxs", &yex_xaxs},       {"yex_xinterface", &yex_xinterface},
};

// The service's entry and exit: the module's global lock (multiprocessor
// build), the call counter, the clock for the timing record.
struct CBProc {
    struct timeval start;
    // Declared first in each procedure, so that the global lock is held before anything shared is
    // touched and is released by the destructor on every return path.
    CBProc(int counter)
    {
        YEX_GLOCK();
        yex_cmstats[counter]++;
        yex_RPCTimingBegin(&start);
    }
    ~CBProc() { YEX_GUNLOCK(); }
    // The code argument is evaluated before the call, so work done inside it, as in
    // SRXYEXCB_InitCallBackState, falls within the measured time. A procedure that returns without
    // calling this is counted but leaves no timing record.
    int32_t timed(int record, int32_t code)
    {
        yex_RPCTimingEnd(yex_CBRPCTiming(record), &start, code);
        return code;
    }
};

// The restart notice: every promise of the calling server goes.
int32_t initCallBackState(RxCall *call)
{
    uint32_t host = call->conn->peer->host;
    uint16_t port = call->conn->peer->port;
    // The caller is known by the address and port of its connection; ts is null when no server
    // record matches.
    struct server *ts = yex_FindServer(host, port, nullptr, 0);
    // A restart affects files and directories alike, so all three counters go up by one, and
    // yex_allCBs is then no longer the sum of the other two.
    yex_allCBs++;
    yex_oddCBs++;
    yex_evenCBs++;
    if (ts) {
        // Keeps the hash chains still during the walk, while yex_xcbhash is taken and released for
        // each matching entry.
        ObtainReadLock(&yex_xvcache);
        for (int i = 0; i < VCSIZE; i++) {
            for (struct VCache *tvc = yex_vhashT[i]; tvc; tvc = tvc->hnext) {
                if (tvc->callback != ts)
                    continue;
                ObtainWriteLock(&yex_xcbhash, 451);
                yex_DequeueCallback(tvc);
                tvc->callback = nullptr;
                tvc->states &= ~(YEX_VSTATD | YEX_VUNIQAUTH | YEX_VBULKPENDING);
                ReleaseWriteLock(&yex_xcbhash);
            }
        }
        ReleaseReadLock(&yex_xvcache);
    }
    // Volume records naming the server (an unknown caller: with an empty
    // slot) are looked up again.
    struct Volume *reset[NVOLS * 4];
    int nreset;
    // Volumes are gathered in batches of at most NVOLS * 4 and reset after yex_xvolume is
    // released. A full batch may have left some behind, so the walk is repeated. This relies on a
    // reset volume no longer qualifying, or the same batch would be gathered again.
    do {
        nreset = 0;
        ObtainWriteLock(&yex_xvolume, 452);
        for (int j = 0; j < NVOLS && nreset < (int)(sizeof reset / sizeof reset[0]); j++) {
            for (struct Volume *tv = yex_volumes[j]; tv && nreset < (int)(sizeof reset / sizeof reset[0]);
                 tv = tv->next) {
                if (tv->states & VRecheck)
                    continue;
                for (int k = 0; k < YEX_MAXHOSTS; k++) {
                    if (tv->serverHost[k] == ts) {
                        // The reference keeps the record in place between the release of
                        // yex_xvolume and the reset below; yex_PutVolume gives it back.
                        tv->refCount++;
                        reset[nreset++] = tv;
                        break;
                    }
                }
            }
        }
        ReleaseWriteLock(&yex_xvolume);
        for (int i = 0; i < nreset; i++) {
            yex_ResetVolumeInfo(reset[i]);
            yex_PutVolume(reset[i], READ_LOCK);
        }
    } while (nreset == (int)(sizeof reset / sizeof reset[0]));
    // The whole name cache is emptied in one go, so the walk above need not purge directory by
    // directory.
    osi_dnlc_purge();
    return 0;
}
} // namespace

// ---- The queue ----

void yex_QueueCallback(struct VCache *avc, uint32_t atime, struct Volume *avp)
{
    YEX_STATCNT(QueueCallback);
    ensureQueue();
    // The volume keeps the latest end of any promise queued with it, which yex_CheckCallbacks
    // later lends to read-only entries. The test for a positive time comes first because a
    // negative one would compare as a huge unsigned number.
    if (avp && avc->cbExpires > 0 && (uint32_t)avc->cbExpires > avp->expireTime)
        avp->expireTime = (uint32_t)avc->cbExpires;
    // Filed under its latest promise: an entry left in a later slot would
    // be trusted past the end of a shorter promise.
    if (avc->cbq.next)
        qUnlink(&avc->cbq);
    // atime counts slots, not seconds: a promise ending 300 seconds from now is passed as 300 /
    // 128 = 2 and goes two slots past the base.
    qLinkHead(&cbHashT[(base + atime) & (YEX_CBQ_SLOTS - 1)], &avc->cbq);
}

void yex_DequeueCallback(struct VCache *avc)
{
    YEX_STATCNT(DequeueCallback);
    debugvc = avc;
    // Makes the call harmless for an entry that is not queued. Both links are set and cleared
    // together, so testing either one is enough.
    if (avc->cbq.prev)
        qUnlink(&avc->cbq);
}

// Walks just the base slot, from the tail where the oldest entries are, because the other slots
// hold promises that end in later periods. An entry that has run out is dropped, extended from its
// volume, or kept while its servers are down; one with a later end is moved to its proper slot.
int yex_CheckCallbacks(int32_t secs)
{
    YEX_STATCNT(CheckCallbacks);
    ensureQueue();
    ObtainWriteLock(&yex_xcbhash, 85);
    // Promises ending within the next secs seconds count as expired already, so none runs out
    // unnoticed before the next check.
    int32_t limit = osi_Time() + secs;
    // An upper bound on how many entries can exist, with some slack. A walk that exceeds it must
    // be going round in a damaged list.
    int32_t most = yex_cacheStats + yex_stats_cmperf.words[YEX_PERF_VC_XALLOCS] + 10;
    int32_t visits = 0;
    struct yex_q *head = &cbHashT[base];
    for (struct yex_q *q = head->prev, *qprev; q != head; q = qprev) {
        // Read before the entry is handled, since it may be unlinked or moved to another slot
        // below.
        qprev = q->prev;
        if (++visits > most)
            break;
        struct VCache *tvc = cbqToV(q);
        if (tvc->cbExpires < limit) {
            // A read-only entry may be covered by a later promise on its volume. Without a volume
            // record it is treated like any other expired entry.
            struct Volume *tvp = (tvc->states & YEX_VRO) ? yex_FindVolume(&tvc->fid, READ_LOCK) : nullptr;
            if (tvp) {
                if ((int32_t)tvp->expireTime > limit) {
                    // With basetime 1000, limit 1010, an entry ending at 1005 and a volume time of
                    // 1500, the entry now ends at 1500. The code below then moves it 500 / 128 = 3
                    // slots on.
                    tvc->cbExpires = (int32_t)tvp->expireTime;
                } else {
                    int anyUp = 0;
                    for (int i = 0; i < YEX_MAXHOSTS && tvp->serverHost[i]; i++) {
                        if (!(tvp->serverHost[i]->flags & SRVR_ISDOWN))
                            anyUp = 1;
                    }
                    // While every server of the volume is down the promise
                    // is kept: nobody could answer for the file anyway.
                    if (anyUp) {
                        yex_DequeueCallback(tvc);
                        tvc->states &= ~(YEX_VSTATD | YEX_VMTRESOLVED | YEX_VUNIQAUTH);
                        purgeIfDir(tvc);
                        tvc->quick.stamp = 0;
                        tvc->dchint = nullptr;
                        yex_ResetVolumeInfo(tvp);
                    }
                }
                // Balances yex_FindVolume on each path through this branch, including the one
                // where the promise is kept.
                yex_PutVolume(tvp, READ_LOCK);
            } else {
                yex_DequeueCallback(tvc);
                tvc->states &= ~(YEX_VSTATD | YEX_VMTRESOLVED | YEX_VUNIQAUTH);
                purgeIfDir(tvc);
            }
        }
        // Entries ending within the base period stay where they are. The test also gives slotOf
        // the non-negative difference it needs.
        if (tvc->cbExpires >= basetime + 128) {
            uint32_t slot = slotOf(tvc->cbExpires);
            // A promise ending 128 * 128 = 16384 seconds after basetime wraps round to the base
            // slot. Linking it at the head of the list being walked would make the walk meet it
            // again.
            if (slot != base) {
                if (tvc->cbq.next)
                    qUnlink(&tvc->cbq);
                qLinkHead(&cbHashT[slot], &tvc->cbq);
            }
        }
    }
    if (visits > most) {
        // Too many entries in one slot: the queue is damaged.
        yex_stats_cmperf.words[YEX_PERF_CBQ_OVERRUNS]++;
        if (yex_paniconwarn)
            osi_Panic("CheckCallbacks");
        yex_warn("YEX Internal Error (minor): please contact YEX Product Support.\n");
        // Released first because yex_FlushCBs takes the same lock itself. The flush rebuilds the
        // queue without following the damaged links.
        ReleaseWriteLock(&yex_xcbhash);
        yex_FlushCBs();
        return 0;
    }
    ReleaseWriteLock(&yex_xcbhash);
    return 0;
}

// Moves the base on to the next slot when its period is nearly over, and returns the number of
// steps taken. The loop catches up when the last call was several periods ago.
int yex_BumpBase(void)
{
    YEX_STATCNT(BumpBase);
    ensureQueue();
    ObtainWriteLock(&yex_xcbhash, 87);
    int32_t now = osi_Time();
    int steps = 0;
    // The move comes 20 seconds before the 128-second period ends: with basetime 1000 the base
    // stays at 1107 and moves at 1108.
    while (basetime + 108 <= now) {
        struct yex_q *from = &cbHashT[base];
        uint32_t next = (base + 1) & (YEX_CBQ_SLOTS - 1);
        struct yex_q *to = &cbHashT[next];
        // Entries still in the old slot, such as those kept while their servers are down, are
        // carried into the new base slot so that yex_CheckCallbacks goes on visiting them. The old
        // slot must be empty, as it now stands for the period furthest ahead.
        if (from->next != from) {
            // the older entries go after the newer, at the tail
            struct yex_q *first = from->next, *last = from->prev;
            to->prev->next = first;
            first->prev = to->prev;
            last->next = to;
            to->prev = last;
            // The old head must point to itself again, or it would still lead into a list that now
            // belongs to the next slot.
            from->next = from->prev = from;
        }
        base = next;
        basetime += 127;
        steps++;
    }
    ReleaseWriteLock(&yex_xcbhash);
    return steps;
}

// Empties each slot and starts the first period now. Entries still linked would keep pointers into
// the old lists, so their links have to be cleared beforehand, as yex_FlushCBs does. doLockInit
// must be zero when the caller holds yex_xcbhash.
void yex_InitCBQueue(int doLockInit)
{
    for (int i = 0; i < YEX_CBQ_SLOTS; i++)
        cbHashT[i].next = cbHashT[i].prev = &cbHashT[i];
    base = 0;
    basetime = osi_Time();
    queueReady = 1;
    if (doLockInit)
        Lock_Init(&yex_xcbhash);
}

void yex_FlushCBs(void)
{
    YEX_STATCNT(FlushCBs);
    ObtainWriteLock(&yex_xcbhash, 86);
    for (int i = 0; i < VCSIZE; i++) {
        for (struct VCache *tvc = yex_vhashT[i]; tvc; tvc = tvc->hnext) {
            tvc->callback = nullptr;
            tvc->quick.stamp = 0;
            tvc->dchint = nullptr;
            tvc->states &= ~YEX_VSTATD;
            // The links are cleared outright instead of being unlinked, because this also runs
            // when the queue is damaged and its neighbours cannot be followed. yex_InitCBQueue
            // then remakes the heads.
            tvc->cbq.next = tvc->cbq.prev = nullptr;
            purgeIfDir(tvc);
        }
    }
    yex_InitCBQueue(0);
    ReleaseWriteLock(&yex_xcbhash);
}

// Ends the promises of one server under a single hold of yex_xcbhash. It leaves the rest of the
// queue as it is, so each entry is unlinked properly here, unlike in yex_FlushCBs.
void yex_FlushServerCBs(struct server *srvp)
{
    YEX_STATCNT(FlushServerCBs);
    ObtainWriteLock(&yex_xcbhash, 88);
    for (int i = 0; i < VCSIZE; i++) {
        for (struct VCache *tvc = yex_vhashT[i]; tvc; tvc = tvc->hnext) {
            if (tvc->callback != srvp)
                continue;
            tvc->callback = nullptr;
            tvc->quick.stamp = 0;
            tvc->dchint = nullptr;
            tvc->states &= ~YEX_VSTATD;
            yex_DequeueCallback(tvc);
            purgeIfDir(tvc);
        }
    }
    ReleaseWriteLock(&yex_xcbhash);
}

void shutdown_CB(void)
{
    yex_allCBs = yex_oddCBs = yex_evenCBs = 0;
    yex_allZaps = yex_oddZaps = yex_evenZaps = 0;
    yex_connectBacks = 0;
}

// ---- Breaking promises ----

int ClearCallBack(struct RxConnection *, struct YEXFid *a_fid)
{
    YEX_STATCNT(ClearCallBack);
    if (a_fid->Volume == 0)
        return 0;
    // A read hold of the status cache's tables keeps the chains still
    // while the walk gives the processor up (a lock wait, a purge).
    ObtainReadLock(&yex_xvcache);
    if (a_fid->Vnode != 0) {
        countBreak(a_fid->Vnode);
        struct CellFid key;
        // The server's message carries no cell, so the lookup counts on VCHash giving the same
        // chain whatever the cell. The comparison leaves the cell out too, and the walk goes on
        // after a match because entries of several cells may share the three numbers.
        key.Cell = 0;
        key.Fid = *a_fid;
        for (struct VCache *tvc = yex_vhashT[VCHash(&key)]; tvc; tvc = tvc->hnext) {
            if (tvc->fid.Fid.Volume != a_fid->Volume || tvc->fid.Fid.Vnode != a_fid->Vnode ||
                tvc->fid.Fid.Unique != a_fid->Unique)
                continue;
            dropPromise(tvc);
            if ((a_fid->Vnode & 1) || vType(tvc) == YEX_IFDIR)
                osi_dnlc_purgedp(tvc);
        }
        ReleaseReadLock(&yex_xvcache);
        return 0;
    }
    // The whole volume.
    int32_t cell = 0;
    int haveCell = 0;
    for (int i = 0; i < VCSIZE; i++) {
        for (struct VCache *tvc = yex_vhashT[i]; tvc; tvc = tvc->hnext) {
            if (tvc->fid.Fid.Volume != a_fid->Volume) {
                // A mount point in another volume that leads to this one must be resolved afresh,
                // although its own promise still holds.
                if ((tvc->states & YEX_VMTRESOLVED) && tvc->mountTarget &&
                    tvc->mountTarget->Fid.Volume == a_fid->Volume) {
                    tvc->states &= ~YEX_VMTRESOLVED;
                    if (!haveCell) {
                        // The first mount point or entry found supplies the cell, which the
                        // message lacks and the volume lookup below needs.
                        cell = tvc->mountTarget->Cell;
                        haveCell = 1;
                    }
                }
                continue;
            }
            if (!haveCell) {
                cell = tvc->fid.Cell;
                haveCell = 1;
            }
            dropPromise(tvc);
            purgeIfDir(tvc);
            countBreak(tvc->fid.Fid.Vnode);
        }
    }
    ReleaseReadLock(&yex_xvcache);
    if (haveCell) {
        struct CellFid vfid;
        vfid.Cell = cell;
        vfid.Fid.Volume = a_fid->Volume;
        vfid.Fid.Vnode = vfid.Fid.Unique = 0;
        struct Volume *tv = yex_FindVolume(&vfid, READ_LOCK);
        if (tv) {
            yex_ResetVolumeInfo(tv);
            yex_PutVolume(tv, READ_LOCK);
        }
    }
    return 0;
}

// ---- The service's thread ----

void yex_RXCallBackServer(void)
{
    // (the resource set-up makes the service before the listener's level
    // lets this thread in)
    while (yex_cbService == nullptr)
        yex_osi_Sleep(&yex_cbService);
    // The thread stays in here serving calls, so the running flag is cleared once this returns.
    rx_ServerProc();
    yex_CBServerRunning = 0;
}

// Lays the settings out as nine words whose positions are the reply format. outconfig needs room
// for YEX_CACHECONFIG_WORDS, and a setting added here has to raise that constant. The caller's
// version does not change the layout.
int yex_MarshallCacheConfig(uint32_t, struct yex_cacheConfig *config, uint32_t *outconfig)
{
    outconfig[0] = (uint32_t)config->chunkFiles;
    outconfig[1] = (uint32_t)config->statusEntries;
    outconfig[2] = (uint32_t)config->dataEntries;
    outconfig[3] = (uint32_t)config->volumeEntries;
    outconfig[4] = (uint32_t)config->firstChunkSize;
    outconfig[5] = (uint32_t)config->otherChunkSize;
    outconfig[6] = (uint32_t)config->cacheBlocks;
    outconfig[7] = (config->flags & YEX_CONFIG_SETTIME) ? 1 : 0;
    outconfig[8] = (config->flags & YEX_CONFIG_MEMCACHE) ? 1 : 0;
    return 0;
}

// ---- The procedures ----

int32_t SRXYEXCB_CallBack(RxCall *call, struct YEXCBFids *fids, struct YEXCBs *)
{
    CBProc p(YEX_CS_SRXYEXCB_CallBack);
    // The length comes from the caller, so it is capped at YEXCBMAX, and a missing array gives no
    // passes at all.
    for (uint32_t i = 0; fids->YEXCBFids_val && i < fids->YEXCBFids_len && i < YEXCBMAX; i++)
        ClearCallBack(call->conn, &fids->YEXCBFids_val[i]);
    return p.timed(YEX_CBTIME_CALLBACK, 0);
}

int32_t SRXYEXCB_InitCallBackState(RxCall *call)
{
    CBProc p(YEX_CS_SRXYEXCB_InitCallBackState);
    return p.timed(YEX_CBTIME_INITSTATE, initCallBackState(call));
}

// The UUID is not used: the server is found by its connection's address, as in the older call.
int32_t SRXYEXCB_InitCallBackState3(RxCall *call, struct yexUUID *)
{
    CBProc p(YEX_CS_SRXYEXCB_InitCallBackState3);
    return p.timed(YEX_CBTIME_INITSTATE, initCallBackState(call));
}

int32_t SRXYEXCB_InitCallBackState2(RxCall *, struct interfaceAddr *)
{
    CBProc p(YEX_CS_SRXYEXCB_InitCallBackState2);
    // Counted, then answered as an operation the service does not have; no promise is dropped.
    return RXSTUB_BAD_OPCODE;
}

int32_t SRXYEXCB_Probe(RxCall *)
{
    CBProc p(YEX_CS_SRXYEXCB_Probe);
    return p.timed(YEX_CBTIME_PROBE, 0);
}

int32_t SRXYEXCB_ProbeUuid(RxCall *, struct yexUUID *uuid)
{
    CBProc p(YEX_CS_SRXYEXCB_ProbeUuid);
    // A different UUID tells the server that the client it knew is not the one answering at this
    // address.
    if (!yex_uuid_equal(uuid, &yex_cb_interface.uuid))
        return 1;
    return p.timed(YEX_CBTIME_PROBE, 0);
}

int32_t SRXYEXCB_GetLock(RxCall *, int32_t index, struct YEXDBLock *lock)
{
    CBProc p(YEX_CS_SRXYEXCB_GetLock);
    if (index < 0 || index >= YEX_NLOCKTABLE)
        return p.timed(YEX_CBTIME_GETLOCK, 1);
    memset(lock->name, 0, sizeof lock->name);
    // The field was zeroed first, so a shorter name ends in zeros; one that fills the field goes
    // out without a terminator.
    memcpy(lock->name, lockTable[index].name, strnlen(lockTable[index].name, sizeof lock->name));
    lockDesc(&lock->lock, lockTable[index].lock);
    return p.timed(YEX_CBTIME_GETLOCK, 0);
}

// The index counts entries in hash-chain order, so it can name another entry once the cache
// changes. An index past the end, or a negative one, gives 1, which tells a tool that steps
// through the entries to stop.
int32_t SRXYEXCB_GetCE(RxCall *, int32_t index, struct YEXDBCacheEntry *ce)
{
    CBProc p(YEX_CS_SRXYEXCB_GetCE);
    struct VCache *found = nullptr;
    ObtainReadLock(&yex_xvcache);
    int32_t n = 0;
    for (int i = 0; i < VCSIZE && !found; i++) {
        for (struct VCache *tvc = yex_vhashT[i]; tvc; tvc = tvc->hnext) {
            if (n++ == index) {
                found = tvc;
                break;
            }
        }
    }
    if (found == nullptr) {
        ReleaseReadLock(&yex_xvcache);
        return p.timed(YEX_CBTIME_GETCE, 1);
    }
    ce->addr = identOf(found);
    ce->cell = found->fid.Cell;
    ce->netFid = found->fid.Fid;
    ce->Length = (int32_t)found->m.Length;
    ce->DataVersion = (int32_t)found->m.DataVersion.low;
    lockDesc(&ce->lock, &found->lock);
    ce->callback = identOf(found->callback);
    ce->cbExpires = found->cbExpires;
    ce->refCount = (int16_t)atomic_read(&found->v.i_count);
    ce->opens = found->opens;
    ce->writers = found->writers;
    ce->mvstat = (char)found->mountKind;
    ce->states = (char)(found->states & 0xff);
    // Held until the reply is filled, since found is used without a reference of its own.
    ReleaseReadLock(&yex_xvcache);
    return p.timed(YEX_CBTIME_GETCE, 0);
}

int32_t SRXYEXCB_XStatsVersion(RxCall *, int32_t *version)
{
    CBProc p(YEX_CS_SRXYEXCB_XStatsVersion);
    *version = 2;
    return p.timed(YEX_CBTIME_XSTATSVERSION, 0);
}

int32_t SRXYEXCB_GetXStats(RxCall *, int32_t, int32_t collectionNumber, int32_t *srvVersion, int32_t *timep,
                           struct YEXCB_CollData *data)
{
    CBProc p(YEX_CS_SRXYEXCB_GetXStats);
    *srvVersion = 2;
    *timep = osi_Time();
    const int32_t *src;
    uint32_t n;
    switch (collectionNumber) {
    case 0:
        src = yex_cmstats;
        n = YEX_CM_NUMFUNCS;
        break;
    case 1:
        yex_stats_cmperf.words[YEX_PERF_PERF_CALLS]++;
        // Brings the server figures up to date before the words are copied.
        yex_CountServers();
        src = yex_stats_cmperf.words;
        n = YEX_PERF_WORDS;
        break;
    case 2:
        yex_stats_cmperf.words[YEX_PERF_PERF_CALLS]++;
        yex_CountServers();
        // Word 0 counts the calls for this collection, and the performance words follow from word
        // 1.
        memcpy(&yex_stats_cmfullperf[1], yex_stats_cmperf.words, sizeof yex_stats_cmperf.words);
        yex_stats_cmfullperf[0]++;
        src = yex_stats_cmfullperf;
        n = YEX_FULLPERF_WORDS;
        break;
    default:
        data->YEXCB_CollData_len = 0;
        data->YEXCB_CollData_val = nullptr;
        return p.timed(YEX_CBTIME_GETXSTATS, 1);
    }
    // The reply gets its own copy, because the counters go on changing after the procedure
    // returns. It is handed over in data and not freed here.
    int32_t *arr = static_cast<int32_t *>(yex_osi_Alloc(n * sizeof(int32_t)));
    if (arr == nullptr)
        return p.timed(YEX_CBTIME_GETXSTATS, ENOMEM);
    memcpy(arr, src, n * sizeof(int32_t));
    data->YEXCB_CollData_len = n;
    data->YEXCB_CollData_val = arr;
    return p.timed(YEX_CBTIME_GETXSTATS, 0);
}

int32_t SRXYEXCB_WhoAreYou(RxCall *, struct interfaceAddr *addr)
{
    CBProc p(YEX_CS_SRXYEXCB_WhoAreYou);
    ObtainReadLock(&yex_xinterface);
    int32_t n = yex_cb_interface.numberOfInterfaces;
    // The count is held between 0 and the size of the reply's arrays before it bounds the loop.
    if (n < 0)
        n = 0;
    if (n > YEX_MAX_INTERFACE_ADDR)
        n = YEX_MAX_INTERFACE_ADDR;
    addr->numberOfInterfaces = n;
    addr->uuid = yex_cb_interface.uuid;
    for (int i = 0; i < n; i++) {
        // The addresses are kept in network byte order, while the reply's integers are filled in
        // host order.
        addr->addr_in[i] = (int32_t)ntohl((uint32_t)yex_cb_interface.addr_in[i]);
        addr->subnetmask[i] = (int32_t)ntohl((uint32_t)yex_cb_interface.subnetmask[i]);
        addr->mtu[i] = (int32_t)ntohl((uint32_t)yex_cb_interface.mtu[i]);
    }
    ReleaseReadLock(&yex_xinterface);
    return 0;
}

// An index past the end still returns 0; the caller sees the end of the list by the -1 in both
// results.
int32_t SRXYEXCB_GetServerPrefs(RxCall *, int32_t index, int32_t *addr, int32_t *rank)
{
    CBProc p(YEX_CS_SRXYEXCB_GetServerPrefs);
    *addr = -1;
    *rank = -1;
    ObtainReadLock(&yex_xserver);
    int32_t n = 0;
    for (int i = 0; i < NSERVERS; i++) {
        for (struct srvAddr *sa = yex_srvAddrs[i]; sa; sa = sa->next_bkt) {
            if (n++ == index) {
                *addr = (int32_t)ntohl(sa->sa_ip);
                *rank = sa->sa_iprank;
                ReleaseReadLock(&yex_xserver);
                return 0;
            }
        }
    }
    ReleaseReadLock(&yex_xserver);
    return 0;
}

int32_t SRXYEXCB_GetCellServDB(RxCall *, int32_t index, char **cellname, int32_t *cellHosts)
{
    CBProc p(YEX_CS_SRXYEXCB_GetCellServDB);
    // Unused places stay zero, which marks the end of the host list. The caller's array must have
    // room for a whole serverList.
    memset(cellHosts, 0, sizeof(serverList));
    ObtainReadLock(&yex_xcell);
    struct Cell *found = nullptr;
    int32_t n = 0;
    // The index counts places in CellLRU, which cell lookups reorder, so the same index may name
    // another cell in a later call.
    for (struct yex_q *q = CellLRU.next; q != &CellLRU; q = q->next) {
        if (n++ == index) {
            // The cast works because the queue links are the first member of struct Cell, which
            // yex_cell.cpp asserts.
            found = reinterpret_cast<struct Cell *>(q);
            break;
        }
    }
    if (found == nullptr) {
        // No cell to name: an empty name and the answer of the other
        // indexed queries past their end.
        ReleaseReadLock(&yex_xcell);
        *cellname = emptyName();
        return *cellname ? 1 : ENOMEM;
    }
    *cellname = yexi_strdup(found->cellName);
    if (*cellname == nullptr) {
        ReleaseReadLock(&yex_xcell);
        return ENOMEM;
    }
    // Stops at the first empty place and stays within both the reply's array and the cell's own.
    for (int i = 0; i < YEX_MAXSERVERS && i < YEX_MAXCELLHOSTS && found->cellHosts[i]; i++) {
        struct srvAddr *sa = found->cellHosts[i]->addr;
        cellHosts[i] = sa ? (int32_t)ntohl(sa->sa_ip) : 0;
    }
    ReleaseReadLock(&yex_xcell);
    return 0;
}

int32_t SRXYEXCB_GetLocalCell(RxCall *, char **cellname)
{
    CBProc p(YEX_CS_SRXYEXCB_GetLocalCell);
    ObtainReadLock(&yex_xcell);
    struct Cell *found = nullptr, *numbered = nullptr;
    for (struct yex_q *q = CellLRU.next; q != &CellLRU; q = q->next) {
        struct Cell *tc = reinterpret_cast<struct Cell *>(q);
        if (tc->states & CPrimary) {
            found = tc;
            break;
        }
        // Remembered as a fallback if no cell carries CPrimary. yex_NewCell gives number 1 to a
        // cell created as primary and numbers the others from 256.
        if (tc->cellNum == 1)
            numbered = tc;
    }
    if (found == nullptr)
        found = numbered;
    if (found == nullptr) {
        ReleaseReadLock(&yex_xcell);
        *cellname = emptyName();
        return *cellname ? 1 : ENOMEM;
    }
    *cellname = yexi_strdup(found->cellName);
    ReleaseReadLock(&yex_xcell);
    return *cellname ? 0 : ENOMEM;
}

int32_t SRXYEXCB_GetCacheConfig(RxCall *, uint32_t callerVersion, uint32_t *serverVersion, uint32_t *configCount,
                                struct cacheConfig *config)
{
    CBProc p(YEX_CS_SRXYEXCB_GetCacheConfig);
    // Two sizes describe this block: configCount gives it in bytes, 9 * 4 = 36, and
    // cacheConfig_len in words, 9.
    uint32_t *words = static_cast<uint32_t *>(yex_osi_Alloc(YEX_CACHECONFIG_WORDS * sizeof(uint32_t)));
    if (words == nullptr)
        return ENOMEM;
    yex_MarshallCacheConfig(callerVersion, &cm_initParams, words);
    *serverVersion = 1;
    *configCount = YEX_CACHECONFIG_WORDS * sizeof(uint32_t);
    config->cacheConfig_len = YEX_CACHECONFIG_WORDS;
    config->cacheConfig_val = words;
    return 0;
}
