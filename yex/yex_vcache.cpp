// The status cache: the pool of VCache entries, their hash table and LRU
// list, recycling, the status fetch, lookup and store over Rx with the
// merge of what comes back, the callback returns queued for the servers,
// the sweep of open files and the drop of cached pages when a file's data
// version moves.
#include "yex_vcache.h"

// Chains hang from hnext and are picked by VCHash of the fid. An entry is on its chain from
// yex_NewVCache until yex_FlushVCache, and its fid must not change in between: the flush hashes
// the fid again to find the chain and panics when the entry is not on it.
struct VCache *yex_vhashT[VCSIZE];
// A circular list linked to itself when empty. The front holds the entries used last, so the
// recycling walks in yex_NewVCache start at VLRU.prev, the oldest end.
struct yex_q VLRU = {&VLRU, &VLRU};
// Released entries chained through nextfree. yex_NewVCache takes from here first and starts a
// recycling walk only when the list is empty.
struct VCache *freeVCList;
struct VCache *Initial_freeVCList;
// yex_xvcache guards the hash chains, VLRU and the free list; yex_xvcb guards the callback returns
// queued on the servers and the pool of CBR records. A flush queues its return with yex_xvcache
// already held, so yex_xvcb is the inner one of the two.
struct Lock yex_xvcache, yex_xvcb;
// Moves on whenever an entry is made, flushed or brought to the front of VLRU, so a changed value
// tells that the table or the list order is no longer what it was.
int32_t vcachegen;
uint32_t yex_stampValue;
int32_t yex_bulkStatsLost, yex_allZaps, yex_oddZaps, yex_evenZaps, yex_duplicate_nfs_fids;
int32_t yex_norefpanic, yex_paniconwarn;
struct CBR *yex_cbrSpace;

namespace {

#define PERF(w) (yex_stats_cmperf.words[w])
// Steps back from the embedded link to the entry that holds it. It must not be applied to the head
// VLRU, which lies in no entry; the walks therefore test for &VLRU first.
#define QTOV(q) (reinterpret_cast<struct VCache *>(reinterpret_cast<char *>(q) - offsetof(struct VCache, vlruq)))
#define STATCNT(f) (yex_cmstats[YEX_CS_##f]++)

// Stays 0 when no pool was asked for or its allocation failed, whereas yex_cacheStats keeps the
// wanted size in the second case.
int32_t poolSize;   // entries of the pool block (Initial_freeVCList)

// Callback-return records come in blocks, chained through their header.
struct CBRBlock {
    struct CBRBlock *next;
    struct CBR recs[YEX_NCBRS];
};
// Records go back to yex_cbrSpace one by one, but their blocks are freed only in shutdown_vcache.
struct CBRBlock *cbrBlocks;
int32_t cbrBlockCount;
int cbrFlushWanted;   // the pool of records ran dry: send what waits once no lock is held

// A broken list invariant: a panic, or (with yex_norefpanic set) a line on
// the kernel log and one more count. 1 when the caller should stop walking.
int refpanic(const char *msg)
{
    // The switch is also the counter: set to 1 beforehand, it reads 3 after two broken links. Left
    // at 0, the first broken link panics and the function does not go on.
    if (!yex_norefpanic)
        osi_Panic(msg);
    printk("yex: %s\n", msg);
    yex_norefpanic++;
    return 1;
}

// The entry must be linked, since both neighbours are written through. The links are nulled
// afterwards, and yex_FlushVCache takes a null link as the sign of an entry that is not on VLRU.
inline void qRemove(struct yex_q *e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->next = e->prev = nullptr;
}

inline void qAddFront(struct yex_q *head, struct yex_q *e)
{
    e->next = head->next;
    e->prev = head;
    head->next->prev = e;
    head->next = e;
}

// An exact match, uniquifier included. yex_FindVCache has a looser rule for a zero uniquifier, so
// the two are not interchangeable.
inline int sameFid(const struct CellFid *a, const struct CellFid *b)
{
    return a->Cell == b->Cell && a->Fid.Volume == b->Fid.Volume && a->Fid.Vnode == b->Fid.Vnode &&
           a->Fid.Unique == b->Fid.Unique;
}

// Tells an entry of the pool block from one allocated singly. At shutdown the first kind must go
// with the block and only the second kind may be freed by itself. Without a pool the answer is 0
// for each entry.
inline int inPool(const struct VCache *tvc)
{
    return Initial_freeVCList && tvc >= Initial_freeVCList && tvc < Initial_freeVCList + poolSize;
}

// Moves an entry to the front of VLRU (yex_xvcache written), checking the
// links before and after with the caller's messages.
void moveToFront(struct VCache *tvc, const char *const msgs[3])
{
    // Checked before the removal because qRemove writes through both neighbours, and a broken link
    // would spread the damage.
    if (tvc->vlruq.prev->next != &tvc->vlruq || tvc->vlruq.next->prev != &tvc->vlruq)
        refpanic(msgs[0]);
    qRemove(&tvc->vlruq);
    if (VLRU.next->prev != &VLRU)
        refpanic(msgs[1]);
    qAddFront(&VLRU, &tvc->vlruq);
    if (tvc->vlruq.next->prev != &tvc->vlruq)
        refpanic(msgs[2]);
    vcachegen++;
}

// Promise times: a server's expiry of t seconds from the call's start
// (computed without signed overflow: the time comes from outside).
inline int32_t expiryAfter(int32_t start, uint32_t t)
{
    // The sum is formed unsigned, so a huge t wraps instead of overflowing. A start of 1000 and a
    // t of 3600 give 4600.
    return (int32_t)((uint32_t)start + t);
}

// The promise goes (caller holds yex_xcbhash): off the queue, no valid
// status, no authoritative uniquifier; names under a directory or a
// foreign entry are forgotten.
void dropPromise(struct VCache *tvc, int clearServer)
{
    // With clearServer 0 the server stays recorded, so a later yex_FlushVCache can still queue a
    // return to it. With 1 the entry no longer names a server, and its flush queues nothing.
    if (clearServer)
        tvc->callback = nullptr;
    yex_DequeueCallback(tvc);
    tvc->states &= ~(YEX_VSTATD | YEX_VUNIQAUTH);
    if (yex_IsDirVC(tvc) || (tvc->states & YEX_VFOREIGN))
        osi_dnlc_purgedp(tvc);
}

// The entry's set-up from its volume (caller holds the entry's lock).
void applyVolume(struct VCache *tvc, struct Volume *tvp, const struct CellFid *afid, int newvcache)
{
    // Without a volume record the entry keeps the flags it has. The flags here are only added, not
    // cleared, so a read-only mark set once lasts until the entry is recycled.
    if (tvp == nullptr)
        return;
    if (tvp->states & VForeign) {
        if (newvcache)
            tvc->states |= YEX_VFOREIGN;
        // Catches volume roots whose vnode and uniquifier are not both 1; yex_NewVCache has
        // already marked the roots numbered 1 and 1.
        if (newvcache && tvp->rootVnode == afid->Fid.Vnode && tvp->rootUnique == afid->Fid.Unique)
            tvc->mountKind = YEX_MT_VOLROOT;
    }
    // The read-only mark has to be set before the status is taken over: the callers use YEX_VRO to
    // decide whether status without a server promise may still be valid for a while.
    if (tvp->states & VRO)
        tvc->states |= YEX_VRO;
    if (tvp->states & VBackup)
        tvc->states |= YEX_VBACKUP;
    // The buffer is allocated once and then overwritten on later calls; freeHeld gives it back. If
    // no memory is left, mountTarget stays null and the entry goes on without it.
    if (tvc->mountKind == YEX_MT_VOLROOT && tvp->dotdot.Fid.Volume) {
        if (tvc->mountTarget == nullptr)
            tvc->mountTarget = static_cast<struct CellFid *>(osi_AllocSmallSpace(sizeof(struct CellFid)));
        if (tvc->mountTarget)
            *tvc->mountTarget = tvp->dotdot;
    }
}

// The rights of the request's user (found at the head, else further on,
// else a new record at the head).
void setUserRights(struct VCache *avc, int32_t uid, uint32_t rights)
{
    struct Axs *ac = yex_FindAxs(&avc->Access, uid);
    if (ac == nullptr) {
        ac = axs_Alloc();
        // Without memory the rights are simply not recorded, and the caller is not told.
        if (ac == nullptr)
            return;
        ac->uid = uid;
        ac->next = avc->Access;
        avc->Access = ac;
    }
    // Rights found for this user are replaced as a whole, not merged, so a 0 from yex_FetchStatus
    // withdraws what was recorded before.
    ac->axess = rights;
}

uint16_t typeBits(uint32_t fileType)
{
    switch (fileType) {
    case YEX_FILE:
        return YEX_IFREG;
    case YEX_DIRECTORY:
        return YEX_IFDIR;
    case YEX_SYMLINK:
        return YEX_IFLNK;
    }
    // An unknown type gives 0, which yex_ProcessFS takes as a sign to keep the type the inode
    // already has.
    return 0;
}

void timedBegin(struct timeval *tv)
{
    yex_RPCTimingBegin(tv);
}

void timedEnd(int index, const struct timeval *tv, int32_t code)
{
    yex_RPCTimingEnd(yex_FSRPCTiming(index), tv, code);
}

// The bound of the recycling walks: VLRU holds at most the pool and the
// entries made beyond it, so twice that many steps mean a cycle.
int32_t walkLimit(void)
{
    // With a pool of 300 and 20 entries made beyond it, the limit is 640 steps. The extra entries
    // stay counted after a flush, since they go to the free list and are freed only at shutdown.
    return 2 * (yex_cacheStats + PERF(YEX_PERF_VC_XALLOCS));
}

// What an entry holds apart from itself, each freed as what it is: the
// mount target's buffer, the link text by its size, kept credentials, the
// rights.
void freeHeld(struct VCache *avc)
{
    // Each pointer is nulled once its object is released, so a second call on the same entry frees
    // nothing twice.
    if (avc->mountTarget)
        osi_FreeSmallSpace(avc->mountTarget);
    avc->mountTarget = nullptr;
    yex_FreeLinkData(avc);
    if (avc->removeCred)
        crfree(avc->removeCred);
    avc->removeCred = nullptr;
    if (avc->storeCred)
        crfree(avc->storeCred);
    avc->storeCred = nullptr;
    yex_FreeAllAxs(&avc->Access);
}

// The entry found, or a new one for the fid when none was (the caller
// holds yex_xvcache shared; it is released here, and then the callback
// returns a full pool of records left waiting are sent). NULL without memory.
struct VCache *madeIfMissing(struct VCache *tvc, struct CellFid *afid, int32_t site, int32_t *newvcache)
{
    if (tvc == nullptr) {
        // Making an entry changes the hash chain, VLRU and perhaps the free list, and it may flush
        // other entries, so the shared lock is not enough.
        UpgradeSToWLock(&yex_xvcache, site);
        tvc = yex_NewVCache(afid, nullptr);
        *newvcache = 1;
    }
    ReleaseSharedLock(&yex_xvcache);
    // Recycling inside yex_NewVCache may have queued returns and run the record pool dry.
    // yex_FlushVCBs calls servers, so it has to wait until yex_xvcache is free.
    yex_FlushVCBsIfWanted();
    return tvc;
}

// The checks of each step of a recycling walk: 1 when the walk must stop.
int badLRUStep(struct yex_q *tq, int32_t step, const char *cycleMsg)
{
    // A flushed entry has left VLRU, so meeting one here means the two lists are mixed up.
    // refpanic returns 1 whenever it returns at all, so a failed check ends the walk.
    if ((QTOV(tq)->states & YEX_VFLUSHED) && refpanic("CVFlushed on VLRU"))
        return 1;
    if (step > walkLimit() && refpanic(cycleMsg))
        return 1;
    if (tq->prev->next != tq && refpanic("VLRU inconsistent"))
        return 1;
    return 0;
}

// First recycling pass, on one entry: the kernel drops the inode's unused
// dentries, and with them the inode references they hold. 1 when no alias
// is left in use (or there was none).
int dropUnusedAliases(struct VCache *tvc)
{
    struct inode *ip = &tvc->v;
    {
        // The global lock is let go around the kernel call and taken back when the block ends,
        // before the alias list is looked at.
        osi_GlockDropped g;
        d_prune_aliases(ip);
    }
    return list_empty(&ip->i_dentry);
}

// The inode's last reference went: the entry is inactivated under its lock.
void vcacheInactive(struct inode *ip, struct Cred *cr)
{
    struct VCache *avc = YEX_ITOV(ip);
    // yex_InactiveVCache changes the entry's flags and may discard its cached data, so it needs
    // this lock. It follows that nobody may give back what could be the last reference while
    // holding the entry's lock.
    ObtainWriteLock(&avc->lock, 540);
    yex_InactiveVCache(avc, cr);
    ReleaseWriteLock(&avc->lock);
}

// At unload, every entry's cached pages go.
void vcacheFreePages(void)
{
    for (int i = 0; i < VCSIZE; i++) {
        for (struct VCache *tvc = yex_vhashT[i]; tvc; tvc = tvc->hnext) {
            // Entries without cached pages are passed over. Pages still counted after the
            // truncation are only reported, and the walk goes on.
            if (tvc->v.i_data.nrpages == 0)
                continue;
            truncate_inode_pages(&tvc->v.i_data, 0);
            if (tvc->v.i_data.nrpages)
                printk("Failed to invalidate all pages on inode 0x%x\n", (unsigned)yex_data_pointer_to_int32(tvc));
        }
    }
}

} // namespace

// ---- The pool ----

void yex_vcacheInit(int astatSize)
{
    Lock_Init(&yex_xvcache);
    Lock_Init(&yex_xvcb);
    VLRU.next = VLRU.prev = &VLRU;
    memset(yex_vhashT, 0, sizeof yex_vhashT);
    // The inode code reaches this cache through these two hooks: one for an inode whose last
    // reference went, one for dropping all pages at unload.
    osi_linux_vcache_inactive = vcacheInactive;
    osi_linux_vcache_free_pages = vcacheFreePages;
    freeVCList = nullptr;
    Initial_freeVCList = nullptr;
    poolSize = 0;
    // Kept even if the pool cannot be allocated. The walk limit and the bound in yex_FlushVCBs
    // both count with this size, not with poolSize.
    yex_cacheStats = astatSize > 0 ? astatSize : 0;
    if (astatSize <= 0)
        return;
    auto *tvp = static_cast<struct VCache *>(yex_osi_Alloc((size_t)astatSize * sizeof(struct VCache)));
    if (tvp == nullptr) {
        printk("yex: no memory for %d status entries; making them one by one\n", astatSize);
        return;
    }
    memset(static_cast<void *>(tvp), 0, (size_t)astatSize * sizeof(struct VCache));
    // Chains the block in order: three entries give 0 to 1 to 2 to null. YEX_VFLUSHED marks them
    // as not in use until yex_NewVCache zeroes them.
    for (int i = 0; i < astatSize; i++) {
        tvp[i].nextfree = i + 1 < astatSize ? &tvp[i + 1] : nullptr;
        tvp[i].states = YEX_VFLUSHED;
    }
    freeVCList = Initial_freeVCList = tvp;
    poolSize = astatSize;
}

void shutdown_vcache(void)
{
    // every entry in use: its cached pages, buffers, texts, credentials and
    // rights (the pages go now: their inodes' memory goes below)
    for (int i = 0; i < VCSIZE; i++) {
        for (struct VCache *tvc = yex_vhashT[i]; tvc; tvc = tvc->hnext) {
            if (tvc->v.i_data.nrpages) {
                osi_GlockDropped g;
                truncate_inode_pages(&tvc->v.i_data, 0);
            }
            freeHeld(tvc);
        }
    }
    // entries made beyond the pool, in use or free
    for (int i = 0; i < VCSIZE; i++) {
        struct VCache *next;
        for (struct VCache *tvc = yex_vhashT[i]; tvc; tvc = next) {
            next = tvc->hnext;
            if (!inPool(tvc))
                yex_osi_Free(tvc, sizeof(struct VCache));
        }
        yex_vhashT[i] = nullptr;
    }
    struct VCache *next;
    // Entries on the free list need no freeHeld: yex_FlushVCache released what they held before
    // putting them here.
    for (struct VCache *tvc = freeVCList; tvc; tvc = next) {
        next = tvc->nextfree;
        if (!inPool(tvc))
            yex_osi_Free(tvc, sizeof(struct VCache));
    }
    // Freed after both walks, since inPool compares against this address and poolSize, and pool
    // entries were still being read for their links.
    if (Initial_freeVCList)
        yex_osi_Free(Initial_freeVCList, (size_t)poolSize * sizeof(struct VCache));
    Initial_freeVCList = freeVCList = nullptr;
    poolSize = 0;
    while (cbrBlocks) {
        struct CBRBlock *nb = cbrBlocks->next;
        yex_osi_Free(cbrBlocks, sizeof(struct CBRBlock));
        cbrBlocks = nb;
    }
    cbrBlockCount = 0;
    cbrFlushWanted = 0;
    yex_cbrSpace = nullptr;
    // The queued records lay inside the blocks just freed, so each server's queue must be emptied
    // or it would point into released memory.
    for (int i = 0; i < NSERVERS; i++) {
        for (struct server *ts = yex_servers[i]; ts; ts = ts->next)
            ts->cbrs = nullptr;
    }
    VLRU.next = VLRU.prev = &VLRU;
    PERF(YEX_PERF_VC_XALLOCS) = 0;
    PERF(YEX_PERF_CBR_BLOCKS) = 0;
    Lock_Init(&yex_xvcache);
    Lock_Init(&yex_xvcb);
}

// The caller holds yex_xvcache written. The new entry is returned hashed, at the front of VLRU and
// with one reference for the caller, but unlocked and without valid status. Null means that
// nothing was free or recyclable and no memory was left. Callers then take the entry's lock and
// fetch the status.
struct VCache *yex_NewVCache(struct CellFid *afid, struct server *serverp)
{
    YEX_ASSERT_GLOCK();
    STATCNT(NewVCache);
    struct VCache *tvc;
    struct yex_q *tq, *uq;
    int32_t i;

    if (freeVCList == nullptr) {
        // First pass: the kernel lets go of the inodes its unused dentries hold.
        int anumber = 5;
        i = 0;
        // Goes from the oldest entry towards the front until five entries have lost their aliases.
        // This pass frees nothing itself; it brings reference counts down so that the second pass
        // finds entries with a count of 0.
        for (tq = VLRU.prev; tq != &VLRU && anumber > 0; tq = uq) {
            tvc = QTOV(tq);
            if (badLRUStep(tq, i++, "Exceeded pool of YEX vnodes(VLRU cycle?)"))
                break;
            uq = tq->prev;
            // Entries with a count of 0 have no reference to lose here, and open ones could not be
            // recycled anyway. The global root entry is left alone.
            if (tvc != yex_globalVp && atomic_read(&tvc->v.i_count) > 0 && tvc->opens == 0) {
                if (dropUnusedAliases(tvc))
                    anumber--;
            }
            // An entry linked to itself would keep the walk on the same spot.
            if (uq == tq)
                break;
        }
    }
    if (freeVCList == nullptr) {
        // Second pass: entries nobody holds, opens or is about to remove.
        int anumber = 5;
        i = 0;
        // Releases up to five entries at once, so the next few calls find the free list filled and
        // need no walk.
        for (tq = VLRU.prev; tq != &VLRU && anumber > 0; tq = uq) {
            tvc = QTOV(tq);
            if (badLRUStep(tq, i++, "Increase -stat parameter of yexd(VLRU cycle?)"))
                break;
            uq = tq->prev;
            // An entry marked YEX_VDEFERREMOVE has no references either, but its removal is still
            // owed by yex_FlushActiveVcaches; recycling it would lose that work.
            if (atomic_read(&tvc->v.i_count) == 0 && tvc->opens == 0 && !(tvc->states & YEX_VDEFERREMOVE)) {
                int slept = 0;
                if (yex_FlushVCache(tvc, &slept) == 0)
                    anumber--;
                // After a sleep the neighbour saved in uq may have moved or been flushed, so the
                // walk starts over at the oldest end with a fresh step count.
                if (slept) {
                    uq = VLRU.prev;
                    i = 0;
                    continue;
                }
            }
            if (uq == tq)
                break;
        }
    }
    if (freeVCList) {
        tvc = freeVCList;
        freeVCList = tvc->nextfree;
    } else {
        // nothing could be released: the pool grows by one
        tvc = static_cast<struct VCache *>(yex_osi_Alloc(sizeof(struct VCache)));
        if (tvc == nullptr)
            return nullptr;
        // Raises walkLimit along with the number of entries, so a longer list is not mistaken for
        // a cycle.
        PERF(YEX_PERF_VC_XALLOCS)++;
    }
    if (yex_globalVFS == nullptr)
        osi_Panic("yex globalvfs");

    // Clears YEX_VFLUSHED, nextfree and the old links in one go. All that the previous use held
    // must have been released by then, since its pointers are lost here.
    memset(static_cast<void *>(tvc), 0, sizeof *tvc);
    Lock_Init(&tvc->lock);
    tvc->fid = *afid;
    tvc->callback = serverp;
    tvc->truncPos = 0x7fffffff;
    tvc->storeBehind = -1;
    // Vnode 1 with uniquifier 1 is taken for a volume root at once; other roots are recognised
    // later by comparison with the volume record.
    tvc->mountKind = (afid->Fid.Vnode == 1 && afid->Fid.Unique == 1) ? YEX_MT_VOLROOT : YEX_MT_NONE;
    struct inode *ip = &tvc->v;
    inode_init_once(ip);   // empty lists, semaphores, its own page mapping
    // This is the caller's reference, given back through yex_PutVCache.
    atomic_set(&ip->i_count, 1);
    ip->i_mode = YEX_IFREG;
    ip->i_op = yex_ops;
    ip->i_sb = yex_globalVFS;
    ip->i_dev = yex_globalVFS->s_dev;
    ip->i_blkbits = yex_globalVFS->s_blocksize_bits;
    // Volume 5 and vnode 3 give 5 * 65536 + 3 = 327683. Only 31 bits are kept, so different files
    // can share a number: volumes 1 and 32769 give the same result for equal vnodes. The fid, not
    // this number, identifies the file.
    ip->i_ino = ((afid->Fid.Volume << 16) + afid->Fid.Vnode) & 0x7fffffff;
    osi_dnlc_purgedp(tvc);

    i = VCHash(afid);
    tvc->hnext = yex_vhashT[i];
    yex_vhashT[i] = tvc;
    if (VLRU.next->prev != &VLRU)
        refpanic("NewVCache VLRU inconsistent");
    if (VLRU.prev->next != &VLRU)
        refpanic("NewVCache VLRU inconsistent2");
    qAddFront(&VLRU, &tvc->vlruq);
    if (tvc->vlruq.next->prev != &tvc->vlruq)
        refpanic("NewVCache VLRU inconsistent3");
    if (tvc->vlruq.prev->next != &tvc->vlruq)
        refpanic("NewVCache VLRU inconsistent4");
    vcachegen++;
    yex_icl_Event2(yex_iclSetp, CM_TRACE_NEWVCACHE, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_FID, 0, 0),
                   (long)yex_data_pointer_to_int32(tvc), (long)afid);
    return tvc;
}

// The caller holds yex_xvcache written and has checked that the entry is unreferenced and not
// open. On 0 the entry is on the free list; on an error it is not moved there. A nonzero slept
// tells the caller that list positions saved earlier are stale, whatever the return value.
int yex_FlushVCache(struct VCache *avc, int *slept)
{
    YEX_ASSERT_GLOCK();
    STATCNT(FlushVCache);
    *slept = 0;
    yex_icl_Event2(yex_iclSetp, CM_TRACE_FLUSHVCACHE, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, 0, 0),
                   (long)yex_data_pointer_to_int32(avc), (long)avc->states);
    int code = osi_VM_FlushVCache(avc, slept);
    if (code)
        return code;
    // Looked at after the page flush, not before: that call may sleep, and the entry may have been
    // flushed by someone else meanwhile.
    if (avc->states & YEX_VFLUSHED)
        return EBUSY;
    // An entry in use is on VLRU and not on the free list. Anything else would make qRemove write
    // through null or leave one entry on two lists.
    if (avc->nextfree || avc->vlruq.prev == nullptr || avc->vlruq.next == nullptr) {
        refpanic("LRU vs. Free inconsistency");
        return EBUSY;
    }
    qRemove(&avc->vlruq);
    avc->states |= YEX_VFLUSHED;
    if (avc->states & YEX_VBULKFETCHED)
        yex_bulkStatsLost++;
    struct VCache **uvc;
    for (uvc = &yex_vhashT[VCHash(&avc->fid)]; *uvc; uvc = &(*uvc)->hnext) {
        if (*uvc == avc)
            break;
    }
    // The entry must be on the chain its fid hashes to. If it is not, the table is corrupt or the
    // fid was changed, and going on would write through a null link.
    if (*uvc == nullptr)
        osi_Panic("flushvcache");
    *uvc = avc->hnext;
    avc->hnext = nullptr;
    vcachegen++;
    freeHeld(avc);
    // The return needs the entry's server and fid, so it is queued before the entry can be reused.
    // Read-only entries and entries without a server queue none.
    if (avc->callback && !(avc->states & YEX_VRO))
        yex_QueueVCB(avc);
    ObtainWriteLock(&yex_xcbhash, 460);
    yex_DequeueCallback(avc);
    avc->states &= ~(YEX_VSTATD | YEX_VUNIQAUTH);
    ReleaseWriteLock(&yex_xcbhash);
    // For a directory or foreign entry the names looked up under it go; for other entries the
    // names that lead to it go. Either way the name cache must not hand out an entry that is about
    // to stand for another file.
    if (yex_IsDirVC(avc) || (avc->states & YEX_VFOREIGN))
        osi_dnlc_purgedp(avc);
    else
        osi_dnlc_purgevp(avc);
    yex_allZaps++;
    // Split by the lowest bit of the vnode: vnode 3 counts as odd, vnode 4 as even.
    if (avc->fid.Fid.Vnode & 1)
        yex_oddZaps++;
    else
        yex_evenZaps++;
    // A recycled entry is zeroed: it leaves the kernel's lists first.
    remove_inode_hash(&avc->v);
    list_del_init(&avc->v.i_list);
    // Put at the head, so the entry released last is reused first.
    avc->nextfree = freeVCList;
    freeVCList = avc;
    avc->states |= YEX_VFLUSHED;
    return 0;
}

// The caller holds yex_xvcache: reading is enough without YEX_FIND_MOVE, but with it the lock must
// be held shared, because it is upgraded here. An entry found is returned with one more reference,
// even if its status is not valid, so callers must test YEX_VSTATD and later put the entry.
struct VCache *yex_FindVCache(struct CellFid *afid, int32_t *retry, int32_t flag)
{
    YEX_ASSERT_GLOCK();
    STATCNT(FindVCache);
    static const char *const msgs[3] = {"FindVC VLRU inconsistent1", "FindVC VLRU inconsistent2",
                                        "FindVC VLRU inconsistent3"};
    if (retry)
        *retry = 0;
    struct VCache *tvc;
    // Only one chain is walked even if the uniquifier is given as 0, so this relies on VCHash
    // leaving the uniquifier out.
    for (tvc = yex_vhashT[VCHash(afid)]; tvc; tvc = tvc->hnext) {
        // A uniquifier of 0 stands for an unknown one and matches only an entry whose own is
        // vouched for by YEX_VUNIQAUTH. Asked for vnode 3 and uniquifier 0, an entry with vnode 3
        // and uniquifier 42 matches with that flag set and is passed over without it.
        if (tvc->fid.Fid.Vnode == afid->Fid.Vnode && tvc->fid.Fid.Volume == afid->Fid.Volume &&
            tvc->fid.Cell == afid->Cell &&
            (tvc->fid.Fid.Unique == afid->Fid.Unique ||
             (afid->Fid.Unique == 0 && (tvc->states & YEX_VUNIQAUTH))))
            break;
    }
    if (tvc) {
        // Taken while yex_xvcache is still held. Recycling needs that lock written and a count of
        // 0, so the entry cannot be taken away once the caller lets the lock go.
        atomic_inc(&tvc->v.i_count);
        if (flag & YEX_FIND_MOVE) {
            UpgradeSToWLock(&yex_xvcache, 26);
            moveToFront(tvc, msgs);
            // Back to the shared mode the caller came with, so its own release still fits.
            ConvertWToSLock(&yex_xvcache);
        }
    }
    if (flag & YEX_FIND_COUNT) {
        PERF(tvc ? YEX_PERF_VC_HITS : YEX_PERF_VC_MISSES)++;
        PERF(afid->Cell == 1 ? YEX_PERF_VC_LOCAL : YEX_PERF_VC_REMOTE)++;
    }
    if (tvc && (tvc->states & YEX_VSTATD))
        vcache2inode(tvc);
    return tvc;
}

// ---- Getting entries with valid status ----

struct VCache *yex_GetVCache(struct CellFid *afid, struct Req *areq, int32_t *cached)
{
    YEX_ASSERT_GLOCK();
    STATCNT(GetVCache);
    int32_t retry, newvcache = 0;
    struct YEXFetchStatus status;
    *cached = 0;

    ObtainSharedLock(&yex_xvcache, 5);
    struct VCache *tvc = yex_FindVCache(afid, &retry, YEX_FIND_COUNT | YEX_FIND_MOVE);
    if (tvc && (tvc->states & YEX_VSTATD)) {
        ReleaseSharedLock(&yex_xvcache);
        *cached = 1;
        return tvc;
    }
    tvc = madeIfMissing(tvc, afid, 21, &newvcache);
    if (tvc == nullptr)
        return nullptr;

    ObtainWriteLock(&tvc->lock, 54);
    // Another thread may have fetched the status while this one waited for the lock, and then no
    // call is needed. cached stays 0 in this case.
    if (tvc->states & YEX_VSTATD) {
        vcache2inode(tvc);
        ReleaseWriteLock(&tvc->lock);
        return tvc;
    }
    // The old promise is forgotten before the fetch, so that only what the fetch brings can make
    // the entry valid. yex_xcbhash is taken inside the entry's lock, and this order holds for the
    // other functions here too.
    ObtainWriteLock(&yex_xcbhash, 464);
    tvc->states &= ~YEX_VUNIQAUTH;
    tvc->callback = nullptr;
    yex_DequeueCallback(tvc);
    ReleaseWriteLock(&yex_xcbhash);
    yex_FreeAllAxs(&tvc->Access);
    // The volume comes before the fetch because applyVolume sets YEX_VRO, which yex_FetchStatus
    // reads when the reply carries no promise.
    struct Volume *tvp = yex_GetVolume(afid, areq, READ_LOCK);
    applyVolume(tvc, tvp, afid, newvcache);
    if (tvp)
        yex_PutVolume(tvp, READ_LOCK);
    // A return still queued for this fid from an earlier flush would, if sent after the fetch,
    // give up the promise the fetch is about to obtain.
    yex_RemoveVCB(afid);

    int code;
    // When this call supplies the status itself, no server is asked and no expiry is queued; the
    // entry is marked valid directly.
    if (yex_DynrootNewVnode(tvc, &status)) {
        yex_ProcessFS(tvc, &status, areq);
        tvc->states |= YEX_VSTATD | YEX_VUNIQAUTH;
        code = 0;
    } else {
        code = yex_FetchStatus(tvc, afid, areq, &status);
    }
    ReleaseWriteLock(&tvc->lock);
    // The entry's lock is already released here, as it must be before a put that may drop the last
    // reference. The entry stays hashed without valid status, and a later call tries again.
    if (code) {
        yex_PutVCache(tvc);
        return nullptr;
    }
    return tvc;
}

// Looks up aname in the directory adp at the server unless the entry for afid is already valid.
// afid is only what the caller believes; the entry returned is the one for the fid the server
// answers with, which may be a different one.
struct VCache *yex_LookupVCache(struct CellFid *afid, struct Req *areq, int32_t *cached, struct VCache *adp,
                                const char *aname)
{
    YEX_ASSERT_GLOCK();
    STATCNT(LookupVCache);
    int32_t retry, newvcache = 0;
    *cached = 0;

    ObtainReadLock(&yex_xvcache);
    struct VCache *tvc = yex_FindVCache(afid, &retry, YEX_FIND_COUNT);
    if (tvc && (tvc->states & YEX_VSTATD)) {
        ReleaseReadLock(&yex_xvcache);
        *cached = 1;
        return tvc;
    }
    ReleaseReadLock(&yex_xvcache);
    if (tvc) {
        // The server is about to say which file the name stands for, so this uniquifier must no
        // longer satisfy a search with uniquifier 0.
        tvc->states &= ~YEX_VUNIQAUTH;
        yex_PutVCache(tvc);
    }

    // Remembered before the call: if yex_allCBs differs afterwards, some promise was broken
    // meanwhile, and the reply's promise cannot be relied on.
    int32_t origCBs = yex_allCBs;
    // Taken before the call, so the expiry errs on the early side. A call sent at 1000 and
    // answered at 1010 with 3600 seconds expires at 4600, not 4610.
    int32_t startTime = osi_Time();
    struct CellFid nfid;
    struct YEXFetchStatus OutStatus;
    struct YEXCallBack CallBack;
    struct server *serverp = nullptr;
    struct YEXVolSync tsync;
    // Zeroed so that an expiry time the reply does not fill in reads as no promise.
    memset(&OutStatus, 0, sizeof OutStatus);
    memset(&CallBack, 0, sizeof CallBack);
    int code = yex_RemoteLookup(&adp->fid, areq, aname, &nfid, &OutStatus, &CallBack, &serverp, &tsync);

    if (code) {
        // No fid came back: what the caller knew as this name loses its
        // status, and nothing new is made for it.
        ObtainReadLock(&yex_xvcache);
        tvc = yex_FindVCache(afid, &retry, 0);
        ReleaseReadLock(&yex_xvcache);
        if (tvc) {
            ObtainWriteLock(&tvc->lock, 55);
            ObtainWriteLock(&yex_xcbhash, 465);
            dropPromise(tvc, 0);
            ReleaseWriteLock(&yex_xcbhash);
            ReleaseWriteLock(&tvc->lock);
            yex_PutVCache(tvc);
        }
        return nullptr;
    }

    ObtainSharedLock(&yex_xvcache, 6);
    tvc = madeIfMissing(yex_FindVCache(&nfid, &retry, YEX_FIND_MOVE), &nfid, 22, &newvcache);
    if (tvc == nullptr)
        return nullptr;

    ObtainWriteLock(&tvc->lock, 55);
    yex_FreeAllAxs(&tvc->Access);
    struct Volume *tvp = yex_GetVolume(&nfid, areq, READ_LOCK);
    applyVolume(tvc, tvp, &nfid, newvcache);

    ObtainWriteLock(&yex_xcbhash, 466);
    if (origCBs == yex_allCBs && CallBack.ExpirationTime) {
        tvc->callback = serverp;
        tvc->cbExpires = expiryAfter(startTime, CallBack.ExpirationTime);
        tvc->states |= YEX_VSTATD | YEX_VUNIQAUTH;
        tvc->states &= ~YEX_VBULKPENDING;
        // The queue slot is the lifetime in units of 128 seconds: 3600 seconds give slot 28.
        yex_QueueCallback(tvc, CallBack.ExpirationTime / 128, tvp);
    } else if (origCBs == yex_allCBs && (tvc->states & YEX_VRO)) {
        // Read-only data stays usable for a fixed time even without a server promise. The term
        // runs from now, and the entry goes to the slot kept for such entries.
        tvc->cbExpires = osi_Time() + YEX_RO_EXPIRY;
        tvc->states |= YEX_VSTATD | YEX_VUNIQAUTH;
        tvc->states &= ~YEX_VBULKPENDING;
        yex_QueueCallback(tvc, YEX_CBQ_ROSLOT, tvp);
    } else {
        // a promise broken anywhere during the call may have been this one
        dropPromise(tvc, 1);
    }
    ReleaseWriteLock(&yex_xcbhash);
    if (tvp)
        yex_PutVolume(tvp, READ_LOCK);
    // The status is merged even when no promise could be recorded. In that case YEX_VSTATD is off,
    // so the next lookup asks the server again.
    yex_ProcessFS(tvc, &OutStatus, areq);
    ReleaseWriteLock(&tvc->lock);
    return tvc;
}

// Finds a volume's root by the fid stored in tvolp, or by asking the server. afid is rewritten to
// the root's vnode and uniquifier. The entry comes back with a reference.
struct VCache *yex_GetRootVCache(struct CellFid *afid, struct Req *areq, int32_t *cached, struct Volume *tvolp)
{
    YEX_ASSERT_GLOCK();
    STATCNT(GetRootVCache);
    static const char *const msgs[3] = {"GRVC VLRU inconsistent0", "GRVC VLRU inconsistent1",
                                        "GRVC VLRU inconsistent2"};
    int getNewFid = 0, newvcache = 0, code = 0;
    int32_t origCBs = 0, startTime = 0;
    struct CellFid nfid;
    struct YEXFetchStatus OutStatus;
    struct YEXCallBack CallBack;
    struct server *serverp = nullptr;
    struct YEXVolSync tsync;
    struct VCache *tvc;
    *cached = 0;
    memset(&OutStatus, 0, sizeof OutStatus);
    memset(&CallBack, 0, sizeof CallBack);

    // Runs at most twice. The first round uses the root known to the volume record and is enough
    // only if that entry is cached with valid status; otherwise the second round asks the server.
    // The loop is left with yex_xvcache held shared.
    for (;;) {
        if (!tvolp->rootVnode || getNewFid) {
            struct CellFid tfid = *afid;
            // Vnode 0 together with the null name asks for the volume's root, not for a file in a
            // directory.
            tfid.Fid.Vnode = 0;
            origCBs = yex_allCBs;
            startTime = osi_Time();
            code = yex_RemoteLookup(&tfid, areq, nullptr, &nfid, &OutStatus, &CallBack, &serverp, &tsync);
            if (code)
                return nullptr;
            afid->Fid.Vnode = nfid.Fid.Vnode;
            afid->Fid.Unique = nfid.Fid.Unique;
            // Stored in the volume record so that later calls can take the first round without a
            // server call.
            ObtainWriteLock(&tvolp->lock, 56);
            tvolp->rootVnode = afid->Fid.Vnode;
            tvolp->rootUnique = afid->Fid.Unique;
            ReleaseWriteLock(&tvolp->lock);
            getNewFid = 1;
        } else {
            afid->Fid.Vnode = tvolp->rootVnode;
            afid->Fid.Unique = tvolp->rootUnique;
        }
        ObtainSharedLock(&yex_xvcache, 7);
        for (tvc = yex_vhashT[VCHash(afid)]; tvc; tvc = tvc->hnext) {
            if (sameFid(&tvc->fid, afid))
                break;
        }
        if (getNewFid || (tvc && (tvc->states & YEX_VSTATD)))
            break;
        // Let go before the next round, since that round waits for a server.
        ReleaseSharedLock(&yex_xvcache);
        getNewFid = 1;
    }
    if (tvc) {
        PERF(YEX_PERF_VC_HITS)++;
        atomic_inc(&tvc->v.i_count);
        UpgradeSToWLock(&yex_xvcache, 24);
        moveToFront(tvc, msgs);
        if (tvc->vlruq.prev->next != &tvc->vlruq)
            refpanic("GRVC VLRU inconsistent3");
    } else {
        UpgradeSToWLock(&yex_xvcache, 23);
        tvc = yex_NewVCache(afid, nullptr);
        PERF(YEX_PERF_VC_MISSES)++;
        newvcache = 1;
        if (tvc == nullptr) {
            ReleaseWriteLock(&yex_xvcache);
            return nullptr;
        }
    }
    ReleaseWriteLock(&yex_xvcache);
    yex_FlushVCBsIfWanted();

    // Tested again after the lock changes above, during which the status may have been lost. With
    // valid status the entry is returned as it is.
    if (tvc->states & YEX_VSTATD) {
        *cached = 1;
        return tvc;
    }
    ObtainWriteLock(&tvc->lock, 57);
    ObtainWriteLock(&yex_xcbhash, 467);
    tvc->states &= ~YEX_VUNIQAUTH;
    tvc->callback = nullptr;
    ReleaseWriteLock(&yex_xcbhash);
    yex_FreeAllAxs(&tvc->Access);
    // Unlike applyVolume, this marks each newly made root entry foreign without looking at the
    // volume's flags.
    if (newvcache)
        tvc->states |= YEX_VFOREIGN;
    if (tvolp->states & VRO)
        tvc->states |= YEX_VRO;
    if (tvolp->states & VBackup)
        tvc->states |= YEX_VBACKUP;
    if (newvcache && tvolp->rootVnode == afid->Fid.Vnode && tvolp->rootUnique == afid->Fid.Unique)
        tvc->mountKind = YEX_MT_VOLROOT;
    if (tvc->mountKind == YEX_MT_VOLROOT && tvolp->dotdot.Fid.Volume) {
        if (tvc->mountTarget == nullptr)
            tvc->mountTarget = static_cast<struct CellFid *>(osi_AllocSmallSpace(sizeof(struct CellFid)));
        if (tvc->mountTarget)
            *tvc->mountTarget = tvolp->dotdot;
    }
    yex_RemoveVCB(afid);
    // Reached without a new fid only if the entry was valid when the loop ended and lost its
    // status since. The root is then looked up by its own fid, and the break counter and start
    // time are taken anew for this call.
    if (!getNewFid) {
        origCBs = yex_allCBs;
        startTime = osi_Time();
        code = yex_RemoteLookup(afid, areq, nullptr, &nfid, &OutStatus, &CallBack, &serverp, &tsync);
    }
    // Only the lookup just above can have failed here, because a failure inside the loop has
    // already returned.
    if (code) {
        ObtainWriteLock(&yex_xcbhash, 467);
        dropPromise(tvc, 0);
        ReleaseWriteLock(&yex_xcbhash);
        ReleaseWriteLock(&tvc->lock);
        yex_PutVCache(tvc);
        return nullptr;
    }
    ObtainWriteLock(&yex_xcbhash, 468);
    // If no promise was broken meanwhile, the reply is accepted. With neither an expiry time nor
    // YEX_VRO, the entry is returned without YEX_VSTATD, and the next call goes to the server
    // again.
    if (origCBs == yex_allCBs) {
        tvc->states |= YEX_VTYPEKNOWN;
        tvc->callback = serverp;
        if (CallBack.ExpirationTime) {
            tvc->cbExpires = expiryAfter(startTime, CallBack.ExpirationTime);
            tvc->states |= YEX_VSTATD;
            tvc->states &= ~YEX_VBULKPENDING;
            yex_QueueCallback(tvc, CallBack.ExpirationTime / 128, tvolp);
        } else if (tvc->states & YEX_VRO) {
            tvc->cbExpires = osi_Time() + YEX_RO_EXPIRY;
            tvc->states |= YEX_VSTATD;
            tvc->states &= ~YEX_VBULKPENDING;
            yex_QueueCallback(tvc, YEX_CBQ_ROSLOT, tvolp);
        }
    } else {
        dropPromise(tvc, 1);
    }
    ReleaseWriteLock(&yex_xcbhash);
    yex_ProcessFS(tvc, &OutStatus, areq);
    ReleaseWriteLock(&tvc->lock);
    return tvc;
}

// ---- Status over Rx ----

int yex_FetchStatus(struct VCache *avc, struct CellFid *afid, struct Req *areq, struct YEXFetchStatus *Outsp)
{
    YEX_ASSERT_GLOCK();
    STATCNT(FetchStatus);
    struct YEXCallBack CallBack;
    struct YEXVolSync tsync;
    struct Conn *tc;
    int32_t code, startTime = 0;
    memset(&CallBack, 0, sizeof CallBack);
    // yex_Analyze decides from the result whether to try again, perhaps over another connection.
    // No connection counts as code -1. The start time is set on each try, so the expiry is counted
    // from the try that was answered.
    do {
        tc = yex_Conn(afid, areq, SHARED_LOCK);
        avc->quick.stamp = 0;
        avc->dchint = nullptr;
        if (tc) {
            // Set before the call goes out, so that a break arriving during it can be noticed
            // afterwards by this field having been cleared.
            avc->callback = tc->srvr->server;
            startTime = osi_Time();
            struct timeval tv;
            timedBegin(&tv);
            {
                osi_GlockDropped g;
                code = RXYEX_FetchStatus(tc->id, &afid->Fid, Outsp, &CallBack, &tsync);
            }
            timedEnd(YEX_STATS_FS_RPCIDX_FETCHSTATUS, &tv, code);
        } else {
            code = -1;
        }
    } while (yex_Analyze(tc, code, afid, areq, YEX_STATS_FS_RPCIDX_FETCHSTATUS, SHARED_LOCK, nullptr));

    if (code == 0) {
        yex_ProcessFS(avc, Outsp, areq);
        struct Volume *tvp = yex_GetVolume(afid, areq, READ_LOCK);
        ObtainWriteLock(&yex_xcbhash, 469);
        avc->states |= YEX_VTYPEKNOWN;
        // A null server here means the field was cleared while the call was out, so the promise in
        // the reply is not recorded. Read-only entries still get their fixed term.
        if (avc->callback && CallBack.ExpirationTime) {
            avc->cbExpires = expiryAfter(startTime, CallBack.ExpirationTime);
            avc->states |= YEX_VSTATD;
            avc->states &= ~YEX_VBULKPENDING;
            yex_QueueCallback(avc, CallBack.ExpirationTime / 128, tvp);
        } else if (avc->states & YEX_VRO) {
            avc->cbExpires = startTime + YEX_RO_EXPIRY;
            avc->states |= YEX_VSTATD;
            avc->states &= ~YEX_VBULKPENDING;
            yex_QueueCallback(avc, YEX_CBQ_ROSLOT, tvp);
        } else {
            dropPromise(avc, 1);
        }
        ReleaseWriteLock(&yex_xcbhash);
        if (tvp)
            yex_PutVolume(tvp, READ_LOCK);
    } else if (code == EPERM || code == EACCES) {
        // The refusal itself is remembered: this user's rights become 0.
        setUserRights(avc, areq->uid, 0);
    }
    return code;
}

// Only the call: nothing is merged into an entry here. nfid is written on success alone, while
// serverp names the server of the last connection tried, even on failure. A null name is sent as
// an empty string.
int yex_RemoteLookup(struct CellFid *afid, struct Req *areq, const char *name, struct CellFid *nfid,
                     struct YEXFetchStatus *OutStatusp, struct YEXCallBack *CallBackp, struct server **serverp,
                     struct YEXVolSync *tsyncp)
{
    YEX_ASSERT_GLOCK();
    STATCNT(RemoteLookup);
    struct YEXFetchStatus OutDirStatus;
    struct YEXFid outfid = {0, 0, 0};
    struct Conn *tc;
    int32_t code;
    do {
        tc = yex_Conn(afid, areq, SHARED_LOCK);
        if (tc) {
            if (serverp)
                *serverp = tc->srvr->server;
            struct timeval tv;
            timedBegin(&tv);
            {
                osi_GlockDropped g;
                code = RXYEX_Lookup(tc->id, &afid->Fid, name ? name : "", &outfid, OutStatusp, &OutDirStatus,
                                    CallBackp, tsyncp);
            }
            timedEnd(YEX_STATS_FS_RPCIDX_LOOKUP, &tv, code);
        } else {
            code = -1;
        }
    } while (yex_Analyze(tc, code, afid, areq, YEX_STATS_FS_RPCIDX_LOOKUP, SHARED_LOCK, nullptr));
    if (code == 0) {
        // The fid in the reply carries no cell, so the directory's cell is taken over.
        nfid->Cell = afid->Cell;
        nfid->Fid = outfid;
    }
    return code;
}

// ---- Merging status ----

void yex_ProcessFS(struct VCache *avc, struct YEXFetchStatus *astat, struct Req *areq)
{
    STATCNT(ProcessFS);
    // a file being written keeps its local length and date
    if (avc->writers == 0 && !(avc->states & YEX_VDIRTY)) {
        yex_icl_Event3(yex_iclSetp, CM_TRACE_PROCESSFS,
                       ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, ICL_TYPE_INT32, 0),
                       (long)yex_data_pointer_to_int32(avc), (long)avc->m.Length, (long)astat->Length);
        avc->m.Length = astat->Length;
        avc->m.Date = astat->ClientModTime;
    }
    avc->m.DataVersion.high = astat->DataVersionHigh;
    avc->m.DataVersion.low = astat->DataVersion;
    avc->m.Owner = astat->Owner;
    avc->m.Group = astat->Group;
    avc->m.LinkCount = (uint16_t)astat->LinkCount;
    // Only the permission bits are taken: 0100644 gives 0644. The type bits are added below from
    // FileType, and only when that is a known type.
    avc->m.Mode = (uint16_t)(astat->UnixModeBits & 07777);
    uint16_t type = typeBits(astat->FileType);
    if (type) {
        avc->v.i_mode = (avc->v.i_mode & ~YEX_IFMT) | type;
        avc->m.Mode |= type;
        // A symbolic link without any execute bit is a mount point: mode 0644 marks one, while
        // 0755 is an ordinary link.
        if (type == YEX_IFLNK && !(avc->m.Mode & 0111))
            avc->mountKind = YEX_MT_MOUNTPOINT;
    }
    avc->anyAccess = astat->AnonymousAccess;
    if (areq)
        setUserRights(avc, areq->uid, astat->CallerAccess);
    vcache2inode(avc);
}

// The merge after a status store. It leaves the data version and link count alone and takes the
// type from the entry, not from the reply. Rights are updated for foreign entries only.
void yex_SimpleVStat(struct VCache *avc, struct YEXFetchStatus *astat, struct Req *areq)
{
    STATCNT(SimpleVStat);
    if (avc->writers == 0 && !(avc->states & YEX_VDIRTY)) {
        avc->m.Length = astat->Length;
        avc->m.Date = astat->ClientModTime;
    }
    avc->m.Owner = astat->Owner;
    avc->m.Group = astat->Group;
    uint16_t type = (uint16_t)vType(avc);
    avc->m.Mode = (uint16_t)((astat->UnixModeBits & 07777) | type);
    if (type == YEX_IFLNK && !(avc->m.Mode & 0111))
        avc->mountKind = YEX_MT_MOUNTPOINT;
    if (avc->states & YEX_VFOREIGN) {
        avc->anyAccess = astat->AnonymousAccess;
        if (areq)
            setUserRights(avc, areq->uid, astat->CallerAccess);
    }
    vcache2inode(avc);
}

// Entered and left with the entry's lock shared. The call runs under the shared lock, which is
// upgraded only for the merge.
int yex_WriteVCache(struct VCache *avc, struct YEXStoreStatus *astatus, struct Req *areq)
{
    YEX_ASSERT_GLOCK();
    STATCNT(WriteVCache);
    struct YEXFetchStatus OutStatus;
    struct YEXVolSync tsync;
    struct Conn *tc;
    int32_t code;
    memset(&OutStatus, 0, sizeof OutStatus);
    do {
        tc = yex_Conn(&avc->fid, areq, SHARED_LOCK);
        if (tc) {
            struct timeval tv;
            timedBegin(&tv);
            {
                osi_GlockDropped g;
                code = RXYEX_StoreStatus(tc->id, &avc->fid.Fid, astatus, &OutStatus, &tsync);
            }
            timedEnd(YEX_STATS_FS_RPCIDX_STORESTATUS, &tv, code);
        } else {
            code = -1;
        }
    } while (yex_Analyze(tc, code, &avc->fid, areq, YEX_STATS_FS_RPCIDX_STORESTATUS, SHARED_LOCK, nullptr));
    UpgradeSToWLock(&avc->lock, 20);
    // After a failure the cached status is no longer taken as valid, so the next use fetches it
    // again. The server stays recorded.
    if (code) {
        ObtainWriteLock(&yex_xcbhash, 462);
        dropPromise(avc, 0);
        ReleaseWriteLock(&yex_xcbhash);
    } else {
        yex_SimpleVStat(avc, &OutStatus, areq);
        // Taken in any case, because yex_SimpleVStat skips the date while the file is being
        // written.
        avc->m.Date = OutStatus.ClientModTime;
        vcache2inode(avc);
    }
    ConvertWToSLock(&avc->lock);
    return code;
}

// Makes the status of an entry valid again. The caller must hold a reference of its own, since the
// entry is used after its lock is released. Any failure of the fetch is reported as ENOENT.
int yex_VerifyVCache2(struct VCache *avc, struct Req *areq)
{
    YEX_ASSERT_GLOCK();
    STATCNT(VerifyVCache2);
    ObtainWriteLock(&avc->lock, 53);
    if (avc->states & YEX_VSTATD) {
        ReleaseWriteLock(&avc->lock);
        return 0;
    }
    ObtainWriteLock(&yex_xcbhash, 461);
    avc->states &= ~(YEX_VSTATD | YEX_VUNIQAUTH);
    avc->callback = nullptr;
    yex_DequeueCallback(avc);
    ReleaseWriteLock(&yex_xcbhash);
    // yex_GetVCache takes this same lock, so holding on to it would block the thread on itself.
    ReleaseWriteLock(&avc->lock);
    if (yex_IsDirVC(avc) || (avc->states & YEX_VFOREIGN))
        osi_dnlc_purgedp(avc);
    else
        osi_dnlc_purgevp(avc);
    int32_t cached;
    struct VCache *tvc = yex_GetVCache(&avc->fid, areq, &cached);
    if (tvc == nullptr)
        return ENOENT;
    // The fetch found the same entry through its fid and added a reference, which is given back
    // here.
    yex_PutVCache(tvc);
    return 0;
}

void yex_PutVCache(struct VCache *avc)
{
    YEX_ASSERT_GLOCK();
    STATCNT(PutVCache);
    // If this drops the last reference, the inactive hook runs with yex_xvcache held and takes the
    // entry's lock. Callers must therefore have released that lock.
    ObtainReadLock(&yex_xvcache);
    osi_iput(&avc->v);
    ReleaseReadLock(&yex_xvcache);
}

void yex_InactiveVCache(struct VCache *avc, struct Cred *)
{
    STATCNT(InactiveVCache);
    yex_icl_Event2(yex_iclSetp, CM_TRACE_INACTIVE, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, 0, 0),
                   (long)yex_data_pointer_to_int32(avc), (long)avc->states);
    if (avc->states & YEX_VDIRTY)
        yex_InvalidateAllSegments(avc, 1);
    avc->states &= ~(YEX_VDIRTY | YEX_VMAPPED);
    if (avc->states & YEX_VUNLINKED) {
        // With either lock taken the removal cannot be done from here. That is the case whenever
        // the last reference goes through yex_PutVCache, which holds yex_xvcache. The mark keeps
        // the entry from being recycled until the sweep.
        if (CheckLock(&yex_xvcache) || CheckLock(&yex_xdcache))
            avc->states |= YEX_VDEFERREMOVE;   // the sweep finishes it
        else
            yex_remunlink(avc, 1);
    }
}

// Walks the whole table, renews file locks if doflocks is set, and finishes stores and removals
// left over. yex_xvcache is released for each piece of work and retaken before the walk goes on.
void yex_FlushActiveVcaches(int32_t doflocks)
{
    YEX_ASSERT_GLOCK();
    STATCNT(FlushActiveVcaches);
    ObtainReadLock(&yex_xvcache);
    for (int i = 0; i < VCSIZE; i++) {
        for (struct VCache *tvc = yex_vhashT[i]; tvc; tvc = tvc->hnext) {
            if (doflocks && tvc->flockCount != 0) {
                // the server would let the locks go: they are renewed
                struct Req treq;
                struct YEXVolSync tsync;
                struct Conn *tc;
                int32_t code;
                // The reference keeps the entry hashed while yex_xvcache is released, so its hnext
                // is still good when the walk resumes.
                atomic_inc(&tvc->v.i_count);
                ReleaseReadLock(&yex_xvcache);
                ObtainWriteLock(&tvc->lock, 51);
                memset(&treq, 0, sizeof treq);
                yex_InitReq(&treq, &yex_osi_cred);
                treq.flags |= O_YEXINTERNAL;
                do {
                    tc = yex_Conn(&tvc->fid, &treq, SHARED_LOCK);
                    if (tc) {
                        struct timeval tv;
                        timedBegin(&tv);
                        {
                            osi_GlockDropped g;
                            code = RXYEX_ExtendLock(tc->id, &tvc->fid.Fid, &tsync);
                        }
                        timedEnd(YEX_STATS_FS_RPCIDX_EXTENDLOCK, &tv, code);
                    } else {
                        code = -1;
                    }
                } while (yex_Analyze(tc, code, &tvc->fid, &treq, YEX_STATS_FS_RPCIDX_EXTENDLOCK, SHARED_LOCK,
                                     nullptr));
                ReleaseWriteLock(&tvc->lock);
                // Retaken before the reference is dropped. The other way round, the entry could be
                // recycled before hnext is read.
                ObtainReadLock(&yex_xvcache);
                osi_iput(&tvc->v);
            }
            if (tvc->states & (YEX_VMAPWRITE | YEX_VDEFERREMOVE)) {
                atomic_inc(&tvc->v.i_count);
                ReleaseReadLock(&yex_xvcache);
                ObtainWriteLock(&tvc->lock, 52);
                struct Req treq;
                memset(&treq, 0, sizeof treq);
                if ((tvc->states & YEX_VMAPWRITE) &&
                    yex_InitReq(&treq, tvc->storeCred ? tvc->storeCred : &yex_osi_cred) != 0) {
                    // shutting down: no store is made, and the entry keeps
                    // what it holds until the status cache goes
                    ReleaseWriteLock(&tvc->lock);
                } else if (tvc->states & YEX_VMAPWRITE) {
                    // the last store of a file written through a shared mapping
                    tvc->states &= ~YEX_VMAPWRITE;
                    // The credentials move to a local so that the entry no longer owns them; they
                    // are freed at the end, after the store and yex_KeepForLaterStore have used
                    // them.
                    struct Cred *cred = tvc->storeCred;
                    tvc->storeCred = nullptr;
                    yex_icl_Event2(yex_iclSetp, CM_TRACE_FLUSHACTIVE,
                                   ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, 0, 0),
                                   (long)yex_data_pointer_to_int32(tvc), (long)tvc->states);
                    int code = yex_StoreOnLastReference(tvc, &treq);
                    // still not stored (the server down): the next sweep tries again
                    yex_KeepForLaterStore(tvc, code, &treq, cred);
                    ReleaseWriteLock(&tvc->lock);
                    tvc->textFlushDV.high = tvc->textFlushDV.low = 0;
                    if (code && code != YEX_VNOVNODE)
                        yex_StoreWarn(code, tvc->fid.Fid.Volume, 1);
                    // Done after the entry's lock is released. The walk's own reference from above
                    // still keeps the entry alive until the end of this block.
                    yex_PutVCache(tvc);   // the mapping's own reference
                    if (cred)
                        crfree(cred);
                } else {
                    // Here yex_InactiveVCache had put the removal off. Neither yex_xvcache nor the
                    // entry's lock is held by this thread now, so it can be carried out.
                    ReleaseWriteLock(&tvc->lock);
                    yex_remunlink(tvc, 0);
                }
                ObtainReadLock(&yex_xvcache);
                osi_iput(&tvc->v);
            }
        }
    }
    ReleaseReadLock(&yex_xvcache);
}

// Searches by a shortened fid: 16 bits of vnode and 24 of uniquifier, already cut in afid. Vnode
// 65539 in an entry matches 3. Returns 1 with a referenced entry, 0 for none, and 2 when two
// entries match; avcp is null in the last two cases.
int yex_NFSFindVCache(struct VCache **avcp, struct CellFid *afid)
{
    YEX_ASSERT_GLOCK();
    STATCNT(NFSFindVCache);
    static const char *const msgs[3] = {"NFSFindVC VLRU inconsistent1", "NFSFindVC VLRU inconsistent2",
                                        "NFSFindVC VLRU inconsistent3"};
    struct VCache *found = nullptr;
    *avcp = nullptr;
    ObtainSharedLock(&yex_xvcache, 331);
    // a vnode cut to 16 bits stays on the same chain (65536 is a multiple of 1024)
    for (struct VCache *tvc = yex_vhashT[VCHash(afid)]; tvc; tvc = tvc->hnext) {
        if (tvc->fid.Cell == afid->Cell && tvc->fid.Fid.Volume == afid->Fid.Volume &&
            (tvc->fid.Fid.Vnode & 0xffff) == afid->Fid.Vnode && (tvc->fid.Fid.Unique & 0xffffff) == afid->Fid.Unique) {
            // Two matches cannot be told apart by the short fid, so neither is handed out and no
            // reference is taken.
            if (found) {
                yex_duplicate_nfs_fids++;
                ReleaseSharedLock(&yex_xvcache);
                return 2;
            }
            found = tvc;
        }
    }
    PERF(found ? YEX_PERF_VC_HITS : YEX_PERF_VC_MISSES)++;
    PERF(afid->Cell == 1 ? YEX_PERF_VC_LOCAL : YEX_PERF_VC_REMOTE)++;
    if (found == nullptr) {
        ReleaseSharedLock(&yex_xvcache);
        return 0;
    }
    atomic_inc(&found->v.i_count);
    UpgradeSToWLock(&yex_xvcache, 568);
    moveToFront(found, msgs);
    ReleaseWriteLock(&yex_xvcache);
    *avcp = found;
    return 1;
}

// ---- Callback returns ----

int yex_QueueVCB(struct VCache *avc)
{
    STATCNT(QueueVCB);
    ObtainWriteLock(&yex_xvcb, 274);
    struct server *tsp = avc->callback;
    struct CBR *tcbp = tsp ? yex_AllocCBR() : nullptr;
    if (tcbp) {
        tcbp->fid = avc->fid.Fid;
        tcbp->next = tsp->cbrs;
        tsp->cbrs = tcbp;
    }
    ReleaseWriteLock(&yex_xvcb);
    return 0;
}

// The caller holds yex_xvcb written. Null comes back only if a new block was needed and could not
// be allocated.
struct CBR *yex_AllocCBR(void)
{
    STATCNT(AllocCBR);
    while (yex_cbrSpace == nullptr) {
        // The first two blocks come without further ado. From the third on, a flush is asked for,
        // and yex_FlushVCBsIfWanted carries it out later.
        if (cbrBlockCount >= 2) {
            // Sending the waiting returns here would call servers under the
            // caller's locks (the status cache's among them): they are sent
            // once those are released, and a further block bridges the gap.
            PERF(YEX_PERF_CBR_FORCED)++;
            cbrFlushWanted = 1;
        }
        auto *blk = static_cast<struct CBRBlock *>(yex_osi_Alloc(sizeof(struct CBRBlock)));
        if (blk == nullptr)
            return nullptr;   // the return is given up: the promise lapses at the server
        blk->next = cbrBlocks;
        cbrBlocks = blk;
        cbrBlockCount++;
        PERF(YEX_PERF_CBR_BLOCKS)++;
        for (int i = 0; i < YEX_NCBRS; i++) {
            blk->recs[i].next = yex_cbrSpace;
            yex_cbrSpace = &blk->recs[i];
        }
    }
    struct CBR *tsp = yex_cbrSpace;
    yex_cbrSpace = tsp->next;
    tsp->next = nullptr;
    return tsp;
}

// The caller holds yex_xvcb written. The record must already be off its server's queue, because
// its next link is overwritten.
void yex_FreeCBR(struct CBR *asp)
{
    asp->next = yex_cbrSpace;
    yex_cbrSpace = asp;
}

// Takes back a queued return before the fid gets a new promise. It looks at all servers of the
// cell, since the fid alone does not tell which one holds the record, and stops at the first
// match. Finding none is no error.
int yex_RemoveVCB(struct CellFid *afid)
{
    STATCNT(RemoveVCB);
    ObtainWriteLock(&yex_xvcb, 275);
    ObtainReadLock(&yex_xserver);
    for (int i = 0; i < NSERVERS; i++) {
        for (struct server *tsp = yex_servers[i]; tsp; tsp = tsp->next) {
            if (tsp->cell == nullptr || tsp->cell->cellNum != afid->Cell)
                continue;
            // Walking by the address of the link lets the first record and later ones be unlinked
            // in the same way.
            for (struct CBR **cbrp = &tsp->cbrs; *cbrp; cbrp = &(*cbrp)->next) {
                struct CBR *cbr = *cbrp;
                if (cbr->fid.Volume == afid->Fid.Volume && cbr->fid.Unique == afid->Fid.Unique &&
                    cbr->fid.Vnode == afid->Fid.Vnode) {
                    *cbrp = cbr->next;
                    yex_FreeCBR(cbr);
                    goto done;
                }
            }
        }
    }
done:
    ReleaseReadLock(&yex_xserver);
    ReleaseWriteLock(&yex_xvcb);
    return 0;
}

namespace {

// 1 when the server record is still in the table (caller holds yex_xserver).
int serverKnown(struct server *tsp)
{
    for (int i = 0; i < NSERVERS; i++) {
        for (struct server *ts = yex_servers[i]; ts; ts = ts->next) {
            if (ts == tsp)
                return 1;
        }
    }
    return 0;
}

// A held connection to a server of the table (checked under its lock, so
// that a record freed meanwhile is never used), or NULL.
struct Conn *connToServer(struct server *tsp, uint16_t port, int32_t cellnum, struct Req *treq, int *gone)
{
    // The user record is held only while a connection is looked for and is put back on the way
    // out, also when the server is gone.
    struct User *tu = yex_GetUser(treq->uid, cellnum, SHARED_LOCK);
    struct Conn *tc = nullptr;
    ObtainReadLock(&yex_xserver);
    *gone = !serverKnown(tsp);
    if (!*gone) {
        // The first round goes over all addresses with the sixth argument 0; only if that yields
        // no connection does the second round repeat them with 1.
        for (struct srvAddr *sa = tsp->addr; sa && !tc; sa = sa->next_sa)
            tc = yex_ConnBySA(sa, port, cellnum, tu, 0, 0, SHARED_LOCK);
        for (struct srvAddr *sa = tsp->addr; sa && !tc; sa = sa->next_sa)
            tc = yex_ConnBySA(sa, port, cellnum, tu, 0, 1, SHARED_LOCK);
    }
    ReleaseReadLock(&yex_xserver);
    yex_PutUser(tu, SHARED_LOCK);
    return tc;
}

} // namespace

// With lockit set, yex_xvcb is taken and released here; with 0 the caller must hold it written.
// Either way it is let go during the server calls, so the queues may change. The caller must not
// hold yex_xserver, and the result is 0 in each case.
int yex_FlushVCBs(int lockit)
{
    YEX_ASSERT_GLOCK();
    STATCNT(FlushVCBs);
    struct Req treq;
    // If no request can be set up, the returns stay queued.
    if (yex_InitReq(&treq, &yex_osi_cred))
        return 0;
    treq.flags |= O_YEXINTERNAL;
    int32_t handled = 0, worstChain = 0;
    struct YEXFid tfids[YEX_MAXCBRSCALL];
    struct YEXCallBack callBacks[1] = {{1, 0, 1}};
    if (lockit)
        ObtainWriteLock(&yex_xvcb, 273);
    for (;;) {
        // a server with returns waiting, and up to 16 of them taken off
        struct server *tsp = nullptr;
        ObtainReadLock(&yex_xserver);
        for (int i = 0; i < NSERVERS && !tsp; i++) {
            int32_t safety = 0;
            for (struct server *ts = yex_servers[i]; ts; ts = ts->next) {
                // Ends the walk of a chain that is longer than the number of servers allows, as a
                // cycle would be. With 4 servers it stops at the 15th step.
                if (++safety > yex_totalServers + 10)
                    break;
                if (ts->cbrs) {
                    tsp = ts;
                    break;
                }
            }
            if (safety > worstChain)
                worstChain = safety;
        }
        if (tsp == nullptr) {
            ReleaseReadLock(&yex_xserver);
            break;
        }
        uint32_t n = 0;
        // The fids are copied out and the records freed before the call, so a return is not queued
        // again if the call fails. With a limit of 16, 40 waiting returns go out as 16, 16 and 8.
        while (tsp->cbrs && n < YEX_MAXCBRSCALL) {
            struct CBR *cbr = tsp->cbrs;
            tsp->cbrs = cbr->next;
            tfids[n++] = cbr->fid;
            yex_FreeCBR(cbr);
        }
        handled += (int32_t)n;
        struct Cell *cellp = tsp->cell;
        // The port is kept in network byte order, hence htons for the default. A server without a
        // cell counts as belonging to cell 1.
        uint16_t port = cellp ? cellp->fsport : htons(YEX_FSPORT);
        int32_t cellnum = cellp ? cellp->cellNum : 1;
        ReleaseReadLock(&yex_xserver);
        ReleaseWriteLock(&yex_xvcb);

        // no module lock is held across the calls
        struct YEXCBFids fidArray = {n, tfids};
        struct YEXCBs cbArray = {1, callBacks};
        struct Conn *tc;
        int32_t code;
        int gone = 0;
        for (int tries = 0;;) {
            // The server record is looked up anew on each try, because it may have been freed
            // while no lock was held. If it is gone, its batch is dropped.
            tc = connToServer(tsp, port, cellnum, &treq, &gone);
            if (gone)
                break;
            if (tc) {
                struct timeval tv;
                timedBegin(&tv);
                {
                    osi_GlockDropped g;
                    code = RXYEX_GiveUpCallBacks(tc->id, &fidArray, &cbArray);
                }
                timedEnd(YEX_STATS_FS_RPCIDX_GIVEUPCALLBACKS, &tv, code);
            } else {
                code = -1;
            }
            // At most 26 tries for one batch, so a server that keeps asking for retries cannot
            // hold up the rest for good.
            if (!yex_Analyze(tc, code, nullptr, &treq, YEX_STATS_FS_RPCIDX_GIVEUPCALLBACKS, SHARED_LOCK, cellp) ||
                ++tries >= 26)
                break;
        }
        ObtainWriteLock(&yex_xvcb, 273);
        // Stops a run that has handled more returns than there are status entries configured; what
        // is still queued waits for the next run.
        if (handled > yex_cacheStats) {
            yex_warn("possible internal error yex_flushVCBs (%d)\n", handled);
            break;
        }
    }
    // A chain slightly too long is only reported, unless yex_paniconwarn is set. With 4 servers
    // the warning comes from 7 steps on.
    if (worstChain > yex_totalServers + 2) {
        yex_warn("YEX internal error (yex_flushVCBs) (%d > %d), continuing...\n", worstChain, yex_totalServers + 2);
        if (yex_paniconwarn)
            osi_Panic("yex_flushVCBS safety1");
    }
    if (lockit)
        ReleaseWriteLock(&yex_xvcb);
    return 0;
}

void yex_FlushVCBsIfWanted(void)
{
    if (cbrFlushWanted) {
        // Cleared before the flush, so a request raised while it runs is kept for the next call.
        cbrFlushWanted = 0;
        yex_FlushVCBs(1);
    }
}

// ---- Pages and activity ----

int osi_Active(struct VCache *avc)
{
    return avc->opens > 0 || (avc->states & YEX_VMAPPED) ? 1 : 0;
}

// Called without the entry's lock, which it takes itself. pageFlushDV is the data version the
// cached pages belong to; if it equals the current version there is nothing to do.
void osi_FlushPages(struct VCache *avc, struct Cred *credp)
{
    YEX_ASSERT_GLOCK();
    STATCNT(FlushPages);
    // Any change of the data version drops the pages, a move backwards (a
    // volume restored) as much as one forwards.
    ObtainReadLock(&avc->lock);
    // Pages of a file that is being written and is dirty hold local changes, so they are kept
    // whatever the version says.
    if (yex_hsame(&avc->m.DataVersion, &avc->pageFlushDV) || (avc->writers && (avc->states & YEX_VDIRTY))) {
        ReleaseReadLock(&avc->lock);
        return;
    }
    ReleaseReadLock(&avc->lock);
    ObtainWriteLock(&avc->lock, 10);
    // Tested again because the read lock was given up before the write lock was taken, and another
    // thread may have done the flush in between.
    if (yex_hsame(&avc->m.DataVersion, &avc->pageFlushDV) || (avc->writers && (avc->states & YEX_VDIRTY))) {
        ReleaseWriteLock(&avc->lock);
        return;
    }
    if (yex_hiszero(&avc->pageFlushDV)) {
        // the pages were never dropped: they were read at this version
        avc->pageFlushDV = avc->m.DataVersion;
        ReleaseWriteLock(&avc->lock);
        return;
    }
    // Saved before the lock is released for the flush. If the version is 7 now and a store makes
    // it 8 meanwhile, 7 is recorded, and the next call sees the difference and flushes again.
    struct yex_hyper origDV = avc->m.DataVersion;
    yex_icl_Event3(yex_iclSetp, CM_TRACE_FLUSHPAGES, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, ICL_TYPE_INT32, 0),
                   (long)yex_data_pointer_to_int32(avc), (long)origDV.low, (long)avc->pageFlushDV.low);
    ReleaseWriteLock(&avc->lock);
    osi_VM_FlushPages(avc, credp);
    ObtainWriteLock(&avc->lock, 88);
    // the version the pages were dropped for, not one a store set meanwhile
    avc->pageFlushDV = origDV;
    ReleaseWriteLock(&avc->lock);
}

void osi_ReleaseVM(struct VCache *avc, struct Cred *acred)
{
    // The caller holds the entry's lock written and gets it back so, but it is free during the
    // truncation. Anything read from the entry before this call must be read again.
    ReleaseWriteLock(&avc->lock);
    osi_VM_Truncate(avc, 0, acred);
    ObtainWriteLock(&avc->lock, 80);
}

// ---- For the control operations ----

int32_t yexi_VCacheCell(struct VCache *avc)
{
    return avc->fid.Cell;
}

void yexi_VCacheSyncStores(struct VCache *avc)
{
    // The two fields change together under the entry's lock.
    ObtainWriteLock(&avc->lock, 541);
    avc->states |= YEX_VWAITSTORE;
    avc->storeBehind = 0;
    ReleaseWriteLock(&avc->lock);
}

// ---- Link texts ----

int yex_SetLinkData(struct VCache *avc, const char *text, uint32_t len)
{
    yex_FreeLinkData(avc);
    char *p = static_cast<char *>(yex_osi_Alloc((size_t)len + 1));
    if (p == nullptr)
        return ENOMEM;
    memcpy(p, text, len);
    p[len] = 0;
    avc->linkData = p;
    // Counts the terminator too, because yex_FreeLinkData passes this as the size of the
    // allocation.
    avc->linkDataSize = len + 1;
    return 0;
}

void yex_FreeLinkData(struct VCache *avc)
{
    // Does nothing for an entry without a text, and resetting pointer and size makes a repeated
    // call harmless.
    if (avc->linkData)
        yex_osi_Free(avc->linkData, avc->linkDataSize);
    avc->linkData = nullptr;
    avc->linkDataSize = 0;
}
