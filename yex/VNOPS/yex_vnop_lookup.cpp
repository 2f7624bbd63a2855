// Lookup: a name in a directory to a held status entry. "." and ".." are
// answered here, then the name cache, then the directory's cached pages with
// the "@sys" names; mount points are crossed into the mounted volume's root;
// the dynamic root learns cell names on demand; and while the directory is
// open, the statuses of the entries that follow the one found are fetched in
// one bulk call.
#include "yex_vnops.h"

#include "dir/dir.h"

// Turns one name in a directory into a held status entry, with yex_lookup driving the other
// routines. Each pass verifies the directory, searches its first chunk under its read lock, and
// starts again if the directory changed meanwhile. A fid found there may first go through
// yex_DoBulkStat, which fills neighbouring entries, before its own status is fetched. An entry
// that is a mount point goes through EvalMountPoint, whose write-locked volume yields the root to
// return. The passes share the request, the "@sys" state and the cached entries, whose state bits
// say what may be trusted.
int32_t YEXDOBULK = 1;
uint32_t bulkStatCounter;
uint32_t yex_bulkStatsDone;

namespace {

// Pastes the argument onto YEX_CS_, so STATCNT(lookup) raises yex_cmstats[YEX_CS_lookup]; each
// name used needs such an index.
#define STATCNT(f) (yex_cmstats[YEX_CS_##f]++)

int dvSame(const struct DCache *tdc, const struct VCache *avc)
{
    // Both halves must match: the low half alone could agree across a wrap of the 64-bit version.
    return tdc->f.dvHigh == avc->m.DataVersion.high && tdc->f.dvLow == avc->m.DataVersion.low;
}

void vhold(struct VCache *avc)
{
    atomic_inc(&avc->v.i_count);
}

int holders(struct VCache *avc)
{
    return atomic_read(&avc->v.i_count);
}

// Steps back from the embedded vlruq link to the entry around it. It must not be given the list
// head VLRU, which lies in no entry.
struct VCache *lruEntry(struct yex_q *q)
{
    return reinterpret_cast<struct VCache *>(reinterpret_cast<char *>(q) - offsetof(struct VCache, vlruq));
}

// A broken list: a panic, or a message and a count when panics are off.
int lruBroken(const char *what)
{
    // The count doubles as the switch: at 0 the first broken link panics, and once it is nonzero
    // each further one only adds to it.
    if (!yex_norefpanic)
        osi_Panic("%s", what);
    printk("%s\n", what);
    yex_norefpanic++;
    return 1;
}

// The directory's status is no longer trusted, nor the names cached in it.
void dropCallback(struct VCache *avc, int site)
{
    // The callback leaves its queue and YEX_VSTATD goes under one hold of yex_xcbhash, so no
    // holder of that lock sees one without the other. The names are purged after the lock is
    // released.
    ObtainWriteLock(&yex_xcbhash, site);
    yex_DequeueCallback(avc);
    avc->states &= ~YEX_VSTATD;
    ReleaseWriteLock(&yex_xcbhash);
    osi_dnlc_purgedp(avc);
}

// Waits while the directory's chunk is being fetched (caller holds the
// directory's read lock, given up while it sleeps). 0 when the chunk is now
// current for a directory with valid status, 1 when the caller must start
// over.
int waitForDirChunk(struct VCache *adp, struct DCache *tdc)
{
    // All three conditions are tested again after each sleep, because the directory's lock was
    // given up and its status or version may have changed. The read lock is held again on return,
    // whatever the result, so the caller must release it.
    while ((adp->states & YEX_VSTATD) && (tdc->dflags & DFFetching) && dvSame(tdc, adp)) {
        // Set before the lock is released, so that the fetching side can see that someone sleeps
        // on validPos.
        tdc->dflags |= DFWaiting;
        ReleaseReadLock(&adp->lock);
        yex_osi_Sleep(&tdc->validPos);
        ObtainReadLock(&adp->lock);
    }
    return !(adp->states & YEX_VSTATD) || !dvSame(tdc, adp);
}

void freeAtSys(struct AtSysState *state)
{
    // Only an expanded name owns its buffer; otherwise name points at the caller's string and must
    // not be freed. Clearing both fields makes a second call harmless, which the restarts in
    // yex_lookup rely on.
    if (state->allocated) {
        osi_FreeLargeSpace(state->name);
        state->allocated = 0;
    }
    state->name = nullptr;
}

int isName(const char *a, const char *b)
{
    return strcmp(a, b) == 0;
}

} // namespace

// ---- Small helpers ----

char *yex_index(const char *a, int c)
{
    STATCNT(index);
    // The loop ends at the terminator before comparing it, so a search for character 0 gives null,
    // unlike strchr.
    for (; *a; a++) {
        if (*a == (char)c)
            return const_cast<char *>(a);
    }
    return nullptr;
}

// The caller must provide room after s1 for all of s2 and its terminator, as no length is checked.
// The start of s1 is returned, not the new end.
char *yex_strcat(char *s1, const char *s2)
{
    STATCNT(strcat);
    char *os1 = s1;
    while (*s1)
        s1++;
    while ((*s1++ = *s2++) != 0)
        ;
    return os1;
}

int yex_ENameOK(const char *aname)
{
    STATCNT(ENameOK);
    size_t tlen = strlen(aname);
    // The length test keeps tlen - 4 from going below zero. "bin.@sys" has 8 characters, its tail
    // from offset 4 matches and the result is 0; "@sys" itself gives 0 too.
    if (tlen >= 4 && strcmp(aname + tlen - 4, "@sys") == 0)
        return 0;
    return 1;
}

// ---- "@sys" ----

int yex_getsysname(struct Req *, struct VCache *, char *bufp)
{
    // No exporter is ever registered here: the list's first name.
    const char *first = yex_sysnamecount > 0 ? yex_sysnamelist[0] : nullptr;
    // With an empty list the buffer becomes an empty string and 255 is returned, the index that
    // Next_AtSys takes as the end of the list.
    if (first == nullptr) {
        bufp[0] = 0;
        return 255;
    }
    // strncpy leaves no terminator when the name fills the space, so the last byte is set by hand.
    // Callers must offer YEX_SYSNAMELEN bytes at bufp.
    strncpy(bufp, first, YEX_SYSNAMELEN - 1);
    bufp[YEX_SYSNAMELEN - 1] = 0;
    return 0;
}

// Prepares the first name to try. Only the whole name "@sys" is replaced at once; a name such as
// "bin.@sys" is first tried literally, and offset -1 with no allocation tells Next_AtSys that its
// expansion is still to come.
void Check_AtSys(struct VCache *avc, const char *aname, struct AtSysState *state, struct Req *areq)
{
    if (aname[0] == '@' && isName(aname, "@sys")) {
        state->name = static_cast<char *>(osi_AllocLargeSpace(YEX_LRALLOCSIZ));
        state->offset = 0;
        state->allocated = 1;
        state->index = (uint8_t)yex_getsysname(areq, avc, state->name);
    } else {
        state->name = const_cast<char *>(aname);
        state->offset = -1;
        state->allocated = 0;
        state->index = 0;
    }
}

// Puts the next candidate into state->name and returns 1, or returns 0 when none is left. It is
// meant to be called after the current candidate was not found, since it overwrites that name in
// place.
int Next_AtSys(struct VCache *avc, struct Req *areq, struct AtSysState *state)
{
    if (state->index == 255)
        return 0;
    if (state->offset == -1 && !state->allocated) {
        size_t tlen = strlen(state->name);
        // "P@sys": P followed by the first system name, when it fits
        if (tlen <= 4 || strcmp(state->name + tlen - 4, "@sys") != 0 ||
            tlen - 4 + YEX_SYSNAMELEN > YEX_LRALLOCSIZ)
            return 0;
        // For "bin.@sys" tlen is 8, so "bin." is copied, offset becomes 4 and the system name is
        // written from there. Later calls rewrite only the part from offset 4 on.
        char *tname = static_cast<char *>(osi_AllocLargeSpace(YEX_LRALLOCSIZ));
        memcpy(tname, state->name, tlen - 4);
        state->offset = (int16_t)(tlen - 4);
        state->index = (uint8_t)yex_getsysname(areq, avc, tname + state->offset);
        state->name = tname;
        state->allocated = 1;
        return 1;
    }
    // The index moves on by one, within both the configured count and the array size, and a null
    // slot ends the list early. Setting 255 afterwards makes further calls return 0 at once.
    int next = state->index + 1;
    if (next < yex_sysnamecount && next < YEX_MAXSYSNAMES && yex_sysnamelist[next]) {
        state->index = (uint8_t)next;
        char *to = state->name + state->offset;
        strncpy(to, yex_sysnamelist[next], YEX_SYSNAMELEN - 1);
        to[YEX_SYSNAMELEN - 1] = 0;
        return 1;
    }
    state->index = 255;
    return 0;
}

// ---- Mount points ----

int EvalMountPoint(struct VCache *avc, struct VCache *advc, struct Volume **avolpp, struct Req *areq)
{
    // Resolves a mount point to its volume. The caller must hold avc write-locked, as the link
    // text is changed in place and mountTarget is filled. On success *avolpp is a write-locked
    // volume which the caller must put back; on each failure it stays null.
    STATCNT(EvalMountPoint);
    *avolpp = nullptr;
    int code = (*yex_cacheType->HandleLink)(avc, areq);
    if (code)
        return code;
    yex_icl_Event2(yex_iclSetp, CM_TRACE_EVALMOUNT, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_STRING, 0, 0),
                   (long)avc, (long)avc->linkData);

    // type character, [cell ':'] volume name (the final '.' is gone)
    char *text = avc->linkData;
    if (text == nullptr || text[0] == 0)
        return ENODEV;
    char type = text[0];
    struct Cell *tcell;
    char *volnamep;
    // "#cell1:proj" gives type '#', cell "cell1" and volume "proj". Without a colon, as in
    // "#proj", the volume is sought in the cell of the mount point itself.
    char *cpos = yex_index(text + 1, ':');
    if (cpos) {
        // the text is the entry's own, held write-locked: the cell name is
        // cut off in place for the lookup
        *cpos = 0;
        tcell = yex_GetCellByName(text + 1, READ_LOCK);
        *cpos = ':';
        volnamep = cpos + 1;
    } else {
        tcell = yex_GetCell(avc->fid.Cell, READ_LOCK);
        volnamep = text + 1;
    }
    if (tcell == nullptr)
        return ENODEV;
    size_t tlen = strlen(volnamep);
    // no volume can be named by nothing or by more than the VL servers keep
    if (tlen == 0 || tlen >= YEX_MAXVOLNAME)
        return ENODEV;

    struct Cell *lcell = tcell->lcellp;
    // A linked cell counts as the same cell, so crossing between the two does not by itself ask
    // for a read-only volume.
    int samecell = tcell->cellNum == avc->fid.Cell || (lcell && lcell->cellNum == avc->fid.Cell);
    // The strict length tests require something before the suffix: "proj.readonly" has 13
    // characters and its tail from offset 4 matches, while a bare ".readonly" is not taken as a
    // suffix.
    int named = (tlen > 9 && strcmp(volnamep + tlen - 9, ".readonly") == 0) ||
                (tlen > 7 && strcmp(volnamep + tlen - 7, ".backup") == 0);
    // A value of 2 asks for the read-only volume where there is one. It needs type '#', no
    // explicit suffix, and a mount point that leads to another cell or itself lies in a read-only
    // volume.
    int roname = type == '#' && !named && (!samecell || (avc->states & YEX_VRO)) ? 2 : 1;

    struct Volume *tvp = yex_GetVolumeByName(volnamep, tcell->cellNum, roname, areq, WRITE_LOCK);
    if (!tvp && lcell && areq->volumeError)
        tvp = yex_GetVolumeByName(volnamep, lcell->cellNum, roname, areq, WRITE_LOCK);
    if (!tvp && roname == 2) {
        char buf[YEX_MAXVOLNAME + 16];
        static_assert(sizeof buf <= 128, "the name with its suffix fits the buffer");
        memcpy(buf, volnamep, tlen);
        // The 10 bytes are the nine characters of the suffix and its terminator, so buf is a
        // complete string. This try covers a volume whose plain name was not found but whose
        // read-only name is.
        memcpy(buf + tlen, ".readonly", 10);
        tvp = yex_GetVolumeByName(buf, tcell->cellNum, 1, areq, WRITE_LOCK);
        if (!tvp && lcell && areq->volumeError)
            tvp = yex_GetVolumeByName(buf, lcell->cellNum, 1, areq, WRITE_LOCK);
    }
    if (!tvp)
        return ENODEV;

    // a backup volume never leads into another backup volume
    if ((avc->states & YEX_VBACKUP) && (tvp->states & VBackup)) {
        yex_PutVolume(tvp, WRITE_LOCK);
        return ELOOP;
    }
    if (roname == 2 && tvp->roVol) {
        // The fid is built before the first volume is put back, because tvp must not be read after
        // that. The volume finally returned is the read-only one, locked like the first.
        struct CellFid tfid;
        memset(&tfid, 0, sizeof tfid);
        tfid.Cell = tvp->cell;
        tfid.Fid.Volume = tvp->roVol;
        yex_PutVolume(tvp, WRITE_LOCK);
        tvp = yex_GetVolume(&tfid, areq, WRITE_LOCK);
        if (!tvp)
            return ENODEV;
    }

    if (avc->mountTarget == nullptr)
        avc->mountTarget = static_cast<struct CellFid *>(osi_AllocSmallSpace(sizeof(struct CellFid)));
    // On a mount point mountTarget names the root of the target volume, addressed as vnode 1,
    // unique 1. On a volume root the same field holds the fid that ".." leads to.
    avc->mountTarget->Cell = tvp->cell;
    avc->mountTarget->Fid.Volume = tvp->volume;
    avc->mountTarget->Fid.Vnode = 1;
    avc->mountTarget->Fid.Unique = 1;
    avc->states |= YEX_VMTRESOLVED;
    // Each evaluation overwrites these two, so a volume mounted in several places remembers the
    // mount point evaluated last. yex_lookup copies dotdot into the root's entry while it still
    // holds the volume's write lock.
    tvp->mtpoint = avc->fid;
    tvp->dotdot = advc->fid;
    *avolpp = tvp;
    return 0;
}

// ---- Bulk status ----

int BlobScan(int32_t *afile, int32_t ablob)
{
    // Finds the first blob at or after ablob whose bit is set in its page's bitmap, going from
    // page to page. 0 can mean "none" because blob 0 lies in the header that the scan steps over.
    // A page that cannot be read ends the scan the same way.
    STATCNT(BlobScan);
    while (ablob >= 0 && ablob < DIR_MAXPAGES * DIR_EPP) {
        auto *tpe = static_cast<struct DirPageHeader *>(DRead(afile, ablob / DIR_EPP));
        if (tpe == nullptr)
            return 0;
        // The mask needs DIR_EPP to be a power of two. Were it 64, blob 130 would give page 2,
        // pageBlob 128 and i 2, tested as bit 2 of bitmap byte 0.
        int32_t pageBlob = ablob & ~(DIR_EPP - 1);
        int32_t i = ablob - pageBlob;
        if (pageBlob == 0 && i < DIR_HEADERBLOBS)
            i = DIR_HEADERBLOBS;
        else if (i == 0)
            i = 1;
        for (; i < DIR_EPP; i++) {
            // Despite the field's name, a set bit marks a blob in use here and stops the scan.
            if (tpe->freebitmap[i >> 3] & (1 << (i & 7)))
                break;
        }
        DRelease(tpe, 0);
        if (i < DIR_EPP)
            return pageBlob + i;
        ablob = pageBlob + DIR_EPP;
    }
    return 0;
}

namespace {

// The LRU move of a bulk-fetched entry behind the chosen position (caller
// holds yex_xvcache for writing): 0 when the list was sound.
int lruMoveBehind(struct VCache *tvcp, struct VCache *lruvcp)
{
    struct yex_q *q = &tvcp->vlruq, *at = &lruvcp->vlruq;
    if (q == at)
        return 0;
    if (!q->next || !q->prev || q->next->prev != q || q->prev->next != q)
        return lruBroken("Bulkstat VLRU inconsistent2");
    if (!at->next || at->next->prev != at)
        return lruBroken("Bulkstat VLRU inconsistent3");
    // The entry is unlinked before at->next is read, so the move also works when it already stands
    // right behind the chosen position.
    q->prev->next = q->next;
    q->next->prev = q->prev;
    q->next = at->next;
    q->prev = at;
    at->next->prev = q;
    at->next = q;
    if (q->next->prev != q || q->prev->next != q)
        return lruBroken("Bulkstat VLRU inconsistent4");
    vcachegen++;
    return 0;
}

// The entry at position yex_cacheStats / 2 from the most recent end, held.
struct VCache *lruPosition(void)
{
    ObtainReadLock(&yex_xvcache);
    if (VLRU.next == &VLRU || VLRU.next == nullptr) {
        ReleaseReadLock(&yex_xvcache);
        return nullptr;
    }
    struct yex_q *q = VLRU.next;
    // With yex_cacheStats at 80 the walk takes 40 steps, fewer on a short list. Entries fetched on
    // speculation are put behind that point, so they do not push the recently used ones towards
    // the old end.
    int32_t want = yex_cacheStats / 2;
    for (int32_t i = 0; i < want && q->next != &VLRU; i++) {
        if (q->next == nullptr || q->next->prev != q) {
            lruBroken("BulkStat VLRU inconsistent");
            break;
        }
        q = q->next;
    }
    struct VCache *lruvcp = lruEntry(q);
    // Held before the list lock is released, so the entry stays while the caller moves others
    // behind it. The caller gives the hold back with yex_PutVCache.
    vhold(lruvcp);
    ReleaseReadLock(&yex_xvcache);
    return lruvcp;
}

// Looks only in the cache and fetches nothing; null means the fid is not cached. A result must be
// given back with yex_PutVCache.
struct VCache *findHeld(struct CellFid *afid)
{
    int32_t retry;
    ObtainReadLock(&yex_xvcache);
    struct VCache *tvcp = yex_FindVCache(afid, &retry, 0);
    ReleaseReadLock(&yex_xvcache);
    return tvcp;
}

// While YEX_VBULKPENDING is set, m.Length holds the number of the request that marked the entry,
// not a file length. The comparison keeps one request from installing or clearing what another has
// marked.
int pendingFor(struct VCache *tvcp, uint32_t seq)
{
    return (tvcp->states & YEX_VBULKPENDING) && tvcp->m.Length == seq;
}

} // namespace

// Fetches statuses for directory entries from dirCookie on, in three steps: mark cached entries as
// pending and collect their fids, ask the server once, then install the answers still wanted. It
// returns 0 even when nothing was fetched, so callers must look at the entries' state. The caller
// must not hold the directory's lock, which is taken here.
int yex_DoBulkStat(struct VCache *adp, int32_t dirCookie, struct Req *areqp)
{
    STATCNT(DoBulkStat);
    // A cache of 80 entries allows 10 per call, so one request cannot take over a small cache;
    // below 8 entries nothing is fetched at all.
    int32_t nentries = yex_cacheStats / 8;
    if (nentries > YEX_BULKMAX)
        nentries = YEX_BULKMAX;
    if (nentries <= 0)
        return 0;
    auto *statsp = static_cast<struct YEXFetchStatus *>(osi_AllocLargeSpace(YEX_LRALLOCSIZ));
    auto *fidsp = static_cast<struct YEXFid *>(osi_AllocLargeSpace(YEX_LRALLOCSIZ));
    // The callbacks share the buffer of the fids, starting behind room for YEX_BULKMAX of them, so
    // freeing fidsp releases both.
    auto *cbsp = reinterpret_cast<struct YEXCallBack *>(fidsp + YEX_BULKMAX);
    static_assert(YEX_BULKMAX * sizeof(struct YEXFetchStatus) <= YEX_LRALLOCSIZ, "statuses fit a buffer");
    static_assert(YEX_BULKMAX * (sizeof(struct YEXFid) + sizeof(struct YEXCallBack)) <= YEX_LRALLOCSIZ,
                  "fids and callbacks fit a buffer");
    int32_t fidIndex = 0;
    uint32_t seq = 0;
    struct Volume *tvp = nullptr;
    struct VCache *lruvcp = nullptr;
    struct server *hostp = nullptr;
    int32_t startTime = 0;
    uint32_t returned = 0;
    uint8_t volStates = 0;
    struct CellFid dotdot;
    memset(&dotdot, 0, sizeof dotdot);

    for (;;) {
        if (yex_VerifyVCache(adp, areqp))
            goto done;
        int32_t junk1, junk2;
        struct DCache *dcp = yex_GetDCache(adp, 0, areqp, &junk1, &junk2, YEX_GDC_SETLOCKS);
        if (dcp == nullptr)
            goto done;
        ObtainReadLock(&adp->lock);
        if (waitForDirChunk(adp, dcp)) {
            ReleaseReadLock(&adp->lock);
            yex_PutDCache(dcp);
            continue;
        }
        // Taken only once the directory chunk is known to be current, so a restart neither uses up
        // a number nor leaves marks under an old one.
        seq = bulkStatCounter++;
        yex_icl_Event2(yex_iclSetp, CM_TRACE_BULKSTAT, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, 0, 0),
                       (long)adp, (long)seq);

        // The cookie is a byte offset and blobs are 32 bytes long, so cookie 640 starts the scan
        // at blob 20.
        int32_t blob = dirCookie >> 5;
        while (fidIndex < nentries) {
            int32_t at = BlobScan(&dcp->f.inode, blob);
            if (at == 0)
                break;
            auto *ep = static_cast<struct DirEntry *>(yex_dir_GetBlob(&dcp->f.inode, at));
            if (ep == nullptr)
                break;
            if (yex_dir_EntryNameLength(ep, at) < 0) {
                DRelease(ep, 0);
                break;
            }
            struct CellFid tfid;
            tfid.Cell = adp->fid.Cell;
            tfid.Fid.Volume = adp->fid.Fid.Volume;
            tfid.Fid.Vnode = dir_get32(ep->vnode);
            tfid.Fid.Unique = dir_get32(ep->unique);
            if (tfid.Fid.Vnode != 0) {
                int32_t retry;
                // Held for writing across find, create and mark, so no other thread can add the
                // same fid in between or mark it as well.
                ObtainWriteLock(&yex_xvcache, 130);
                struct VCache *tvcp = yex_FindVCache(&tfid, &retry, 0);
                if (tvcp == nullptr) {
                    tvcp = yex_NewVCache(&tfid, nullptr);
                    if (tvcp) {
                        ObtainWriteLock(&tvcp->lock, 505);
                        yex_RemoveVCB(&tfid);
                        ReleaseWriteLock(&tvcp->lock);
                    }
                }
                // Entries with valid status need no fetch, and those already pending belong to
                // another request. Files with writers or unsaved changes are left out because the
                // server's status would overwrite newer local values, and the mark itself would
                // destroy m.Length.
                if (tvcp && !(tvcp->states & (YEX_VSTATD | YEX_VBULKPENDING)) && tvcp->writers <= 0 &&
                    !(tvcp->states & YEX_VDIRTY)) {
                    fidsp[fidIndex++] = tfid.Fid;
                    tvcp->states |= YEX_VBULKPENDING;
                    tvcp->m.Length = seq;
                }
                ReleaseWriteLock(&yex_xvcache);
                if (tvcp)
                    yex_PutVCache(tvcp);
            }
            // Steps over all the blobs of a long name, so that the next scan starts at an entry
            // and not within the rest of this name.
            blob = at + yex_dir_NameBlobs(ep->name);
            DRelease(ep, 0);
        }
        ReleaseReadLock(&adp->lock);
        yex_PutDCache(dcp);
        break;
    }
    if (fidIndex == 0)
        goto done;

    {
        struct YEXCBFids fidParm = {(uint32_t)fidIndex, fidsp};
        struct YEXBulkStats statParm = {(uint32_t)fidIndex, statsp};
        struct YEXCBs cbParm = {(uint32_t)fidIndex, cbsp};
        struct YEXVolSync volSync;
        struct Conn *tcp;
        int32_t code;
        do {
            tcp = yex_Conn(&adp->fid, areqp, SHARED_LOCK);
            if (tcp) {
                hostp = tcp->srvr->server;
                // The time is taken before the call, so an expiry counted from it errs on the
                // early side: start 1000 and 7200 seconds give 8200, even if the answer arrives at
                // 1005.
                startTime = osi_Time();
                struct timeval tv;
                yex_RPCTimingBegin(&tv);
                {
                    osi_GlockDropped g;
                    code = RXYEX_BulkStatus(tcp->id, &fidParm, &statParm, &cbParm, &volSync);
                }
                yex_RPCTimingEnd(yex_FSRPCTiming(YEX_STATS_FS_RPCIDX_BULKSTATUS), &tv, code);
            } else
                code = -1;
        } while (yex_Analyze(tcp, code, &adp->fid, areqp, YEX_STATS_FS_RPCIDX_BULKSTATUS, SHARED_LOCK, nullptr));
        if (code)
            goto done;
        // the stub refuses more answers than were asked for; fewer are taken as they come
        returned = statParm.YEXBulkStats_len < cbParm.YEXCBs_len ? statParm.YEXBulkStats_len : cbParm.YEXCBs_len;
        if (returned > (uint32_t)fidIndex)
            returned = (uint32_t)fidIndex;
    }

    // A missing volume is not fatal: volStates stays 0 and dotdot stays zeroed, so the statuses
    // are installed without volume flags or a new "..".
    tvp = yex_GetVolume(&adp->fid, areqp, READ_LOCK);
    if (tvp) {
        volStates = tvp->states;
        if (tvp->dotdot.Fid.Volume != 0)
            dotdot = tvp->dotdot;
    }

    lruvcp = lruPosition();
    if (lruvcp == nullptr) {
        yex_warnuser("yex_DoBulkStat: VLRU empty!");
        goto done;
    }

    for (uint32_t i = 0; i < returned; i++) {
        struct YEXFetchStatus *st = &statsp[i];
        // a zeroed answer is no status
        if (st->FileType < YEX_FILE || st->FileType > YEX_SYMLINK)
            continue;
        struct CellFid afid;
        afid.Cell = adp->fid.Cell;
        afid.Fid = fidsp[i];
        struct VCache *tvcp = findHeld(&afid);
        if (tvcp == nullptr)
            continue;
        ObtainWriteLock(&tvcp->lock, 131);
        // The entry may have changed since it was marked, as no lock on it was held during the
        // call. An answer that is no longer wanted is dropped.
        if (!pendingFor(tvcp, seq)) {
            ReleaseWriteLock(&tvcp->lock);
            yex_PutVCache(tvcp);
            continue;
        }
        if (tvcp->mountKind == YEX_MT_VOLROOT && dotdot.Fid.Volume != 0) {
            if (tvcp->mountTarget == nullptr)
                tvcp->mountTarget = static_cast<struct CellFid *>(osi_AllocSmallSpace(sizeof(struct CellFid)));
            *tvcp->mountTarget = dotdot;
        }
        ObtainWriteLock(&yex_xvcache, 132);
        lruMoveBehind(tvcp, lruvcp);
        ReleaseWriteLock(&yex_xvcache);

        ObtainWriteLock(&yex_xcbhash, 494);
        // Tested again because taking the two global locks may have meant waiting. Status and
        // callback state are then set under yex_xcbhash together.
        if (pendingFor(tvcp, seq)) {
            yex_ProcessFS(tvcp, st, areqp);
            tvcp->states |= YEX_VBULKFETCHED;
            tvcp->states &= ~YEX_VBULKPENDING;
            yex_bulkStatsDone++;
            tvcp->states &= ~(YEX_VRO | YEX_VBACKUP | YEX_VFOREIGN);
            if (volStates & VRO)
                tvcp->states |= YEX_VRO;
            if (volStates & VBackup)
                tvcp->states |= YEX_VBACKUP;
            if (volStates & VForeign)
                tvcp->states |= YEX_VFOREIGN;
            uint32_t expiry = cbsp[i].ExpirationTime;
            // An expiry above 0 is the server's promise and is queued by its length, 7200 / 128
            // being slot 56. Without one, a read-only volume gets the fixed YEX_RO_EXPIRY, and
            // other entries lose YEX_VSTATD, so they must be fetched again before use.
            if (expiry != 0) {
                tvcp->cbExpires = startTime + (int32_t)expiry;
                tvcp->callback = hostp;
                tvcp->states |= YEX_VSTATD;
                yex_QueueCallback(tvcp, expiry / 128, tvp);
            } else if (tvcp->states & YEX_VRO) {
                tvcp->cbExpires = startTime + YEX_RO_EXPIRY;
                tvcp->callback = hostp;
                tvcp->states |= YEX_VSTATD;
                yex_QueueCallback(tvcp, YEX_CBQ_ROSLOT, tvp);
            } else {
                tvcp->callback = nullptr;
                yex_DequeueCallback(tvcp);
                tvcp->states &= ~(YEX_VSTATD | YEX_VUNIQAUTH);
                if ((tvcp->states & YEX_VFOREIGN) || yex_IsDirVC(tvcp))
                    osi_dnlc_purgedp(tvcp);
            }
        }
        ReleaseWriteLock(&yex_xcbhash);
        ReleaseWriteLock(&tvcp->lock);
        yex_PutVCache(tvcp);
    }

done:
    if (lruvcp)
        yex_PutVCache(lruvcp);
    // what this request marked and did not install is free again
    for (int32_t i = 0; i < fidIndex; i++) {
        struct CellFid afid;
        afid.Cell = adp->fid.Cell;
        afid.Fid = fidsp[i];
        struct VCache *tvcp = findHeld(&afid);
        if (tvcp == nullptr)
            continue;
        ObtainWriteLock(&tvcp->lock, 129);
        // Installed entries have already lost the mark and pass untouched. A mark left behind
        // after a failed call or a short answer would make later bulk requests skip the entry.
        if (pendingFor(tvcp, seq))
            tvcp->states &= ~YEX_VBULKPENDING;
        ReleaseWriteLock(&tvcp->lock);
        yex_PutVCache(tvcp);
    }
    if (tvp)
        yex_PutVolume(tvp, READ_LOCK);
    osi_FreeLargeSpace(statsp);
    osi_FreeLargeSpace(fidsp);
    return 0;
}

// ---- Lookup ----

int yex_lookup(struct VCache *adp, const char *aname, struct VCache **avcp, struct Cred *acred)
{
    // On success *avcp carries a hold that the caller must release; on failure it is null. The
    // restarts are bounded for the dynamic root and for read-only directories, which get one each,
    // while a directory that keeps changing is searched again each time.
    STATCNT(lookup);
    *avcp = nullptr;
    struct Req treq;
    int code = yex_InitReq(&treq, acred);
    if (code)
        return code;
    yex_icl_Event2(yex_iclSetp, CM_TRACE_LOOKUP, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_STRING, 0, 0), (long)adp,
                   (long)aname);

    struct AtSysState sysState;
    sysState.name = nullptr;
    sysState.allocated = 0;
    struct VCache *tvc = nullptr;
    struct Volume *tvolp = nullptr;
    struct CellFid tfid;
    struct yex_hyper versionNo = {0, 0};
    int hit = 0;              // from ".", ".." or the name cache: not entered again
    int pass = 0;             // the refresh of a read-only directory, once
    int dynrootRetry = 1;
    int32_t dirCookie = 0;
    int32_t cached;
    int noReadRight;

redo:
    // A restart may come with an expanded name still allocated, so it is freed here before
    // Check_AtSys fills the state again.
    freeAtSys(&sysState);
    tvc = nullptr;
    hit = 0;
    code = yex_VerifyVCache(adp, &treq);
    if (code)
        goto done;

    // ".." of a volume root: the directory holding the mount point crossed
    if (adp->mountKind == YEX_MT_VOLROOT && isName(aname, "..")) {
        if (adp->mountTarget == nullptr || adp->mountTarget->Fid.Volume == 0) {
            code = ENODEV;
            goto done;
        }
        // This comes before the rights checks and the page search, because the ".." stored in the
        // volume's own root cannot name a directory in another volume.
        tvc = yex_GetVCache(adp->mountTarget, &treq, &cached);
        hit = 1;
        code = tvc ? 0 : ENOENT;
        if (tvc && holders(tvc) == 0)
            osi_Panic("TT1");
        goto done;
    }

    // Remembers the last user who passed the check, so repeated lookups by the same user skip it.
    // A refusal is not remembered.
    if (adp->lastLooker != treq.uid) {
        if (!yex_AccessOK(adp, PRSFS_LOOKUP, &treq, CHECK_MODE_BITS)) {
            code = EACCES;
            goto done;
        }
        adp->lastLooker = treq.uid;
    }
    noReadRight = !yex_AccessOK(adp, PRSFS_READ, &treq, CHECK_MODE_BITS);

    if (isName(aname, ".")) {
        ObtainReadLock(&yex_xvcache);
        // The result gets a hold of its own, so the caller can release it like any other entry
        // although it is the directory itself.
        vhold(adp);
        ReleaseReadLock(&yex_xvcache);
        tvc = adp;
        hit = 1;
        code = 0;
        if (holders(tvc) == 0)
            osi_Panic("TT2");
        goto done;
    }

    Check_AtSys(adp, aname, &sysState, &treq);
    tvc = osi_dnlc_lookup(adp, sysState.name, WRITE_LOCK);
    if (tvc) {
        // Without the read right a cached name still leads to directories and symbolic links, but
        // not to plain files.
        if (noReadRight && vType(tvc) != YEX_IFDIR && vType(tvc) != YEX_IFLNK) {
            yex_PutVCache(tvc);
            tvc = nullptr;
            code = EACCES;
            goto done;
        }
        if (tvc->mountKind == YEX_MT_VOLROOT) {
            // the mount point is evaluated again on the way
            yex_PutVCache(tvc);
            tvc = nullptr;
        } else {
            hit = 1;
            code = 0;
            goto done;
        }
    }

    {
        int32_t junk1, junk2;
        struct DCache *tdc = yex_GetDCache(adp, 0, &treq, &junk1, &junk2, YEX_GDC_SETLOCKS);
        if (tdc == nullptr) {
            code = EIO;
            goto done;
        }
        ObtainReadLock(&adp->lock);
        if (waitForDirChunk(adp, tdc)) {
            ReleaseReadLock(&adp->lock);
            yex_PutDCache(tdc);
            goto redo;
        }
        // The version is noted under the same read lock as the search. The lock is gone by the
        // time the name is entered in the cache, so the directory's version at that point might
        // not match what was searched.
        versionNo.high = tdc->f.dvHigh;
        versionNo.low = tdc->f.dvLow;
        memset(&tfid, 0, sizeof tfid);
        code = yex_dir_LookupOffset(&tdc->f.inode, sysState.name, &tfid.Fid, &dirCookie);
        while (code == ENOENT && Next_AtSys(adp, &treq, &sysState))
            code = yex_dir_LookupOffset(&tdc->f.inode, sysState.name, &tfid.Fid, &dirCookie);
        yex_PutDCache(tdc);

        if (code == ENOENT && dynrootRetry && yex_IsDynroot(adp)) {
            // The lock is released before the cell lookup and the refresh of this same directory.
            // A leading dot is skipped, so ".cell1" asks for cell "cell1".
            ReleaseReadLock(&adp->lock);
            dynrootRetry = 0;
            const char *cn = aname[0] == '.' ? aname + 1 : aname;
            if (yex_GetCellByName(cn, READ_LOCK)) {
                yex_RefreshDynroot();
                goto redo;
            }
        } else
            ReleaseReadLock(&adp->lock);
    }

    tfid.Cell = adp->fid.Cell;
    tfid.Fid.Volume = adp->fid.Fid.Volume;
    yex_icl_Event4(yex_iclSetp, CM_TRACE_LOOKUP2,
                   ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_STRING, ICL_TYPE_FID, ICL_TYPE_INT32), (long)adp,
                   (long)sysState.name, (long)&tfid, (long)code);
    if (code) {
        if (code != ENOENT)
            printk("LOOKUP dirLookupOff -> %d\n", code);
        goto done;
    }

    if (YEXDOBULK && adp->opens > 0 && !(adp->states & YEX_VFOREIGN) && !yex_IsDynroot(adp)) {
        // A target that already has valid status makes the bulk call needless. After the call an
        // entry still without status is put back, and yex_GetVCache below then fetches it alone
        // and reports the result.
        tvc = findHeld(&tfid);
        if (tvc == nullptr || !(tvc->states & YEX_VSTATD))
            yex_DoBulkStat(adp, dirCookie, &treq);
        if (tvc && !(tvc->states & YEX_VSTATD)) {
            yex_PutVCache(tvc);
            tvc = nullptr;
        }
    }
    if (tvc == nullptr) {
        // A zero unique in a foreign volume means the directory page does not identify the file
        // fully, so the server is asked by name. If that fails, the fid is still tried.
        if (tfid.Fid.Unique == 0 && (adp->states & YEX_VFOREIGN))
            tvc = yex_LookupVCache(&tfid, &treq, &cached, adp, sysState.name);
        if (tvc == nullptr)
            tvc = yex_GetVCache(&tfid, &treq, &cached);
    }

    if (tvc) {
        if (adp->states & YEX_VFOREIGN)
            tvc->states |= YEX_VFOREIGN;
        tvc->parentVnode = adp->fid.Fid.Vnode;
        tvc->parentUnique = adp->fid.Fid.Unique;
        // The entry has now been asked for by name, so it no longer counts as one fetched only in
        // bulk.
        tvc->states &= ~YEX_VBULKFETCHED;
        if (tvc->mountKind == YEX_MT_MOUNTPOINT) {
            ObtainWriteLock(&tvc->lock, 133);
            code = EvalMountPoint(tvc, adp, &tvolp, &treq);
            ReleaseWriteLock(&tvc->lock);
            if (code) {
                yex_PutVCache(tvc);
                tvc = nullptr;
                if (tvolp) {
                    yex_PutVolume(tvolp, WRITE_LOCK);
                    tvolp = nullptr;
                }
                goto done;
            }
            // Copied while the mount point is still held, since its mountTarget must not be read
            // after yex_PutVCache. The volume stays write-locked until its dotdot has been stored
            // in the root.
            struct CellFid root = *tvc->mountTarget;
            struct VCache *uvc;
            if (tvolp->states & VForeign)
                uvc = yex_GetRootVCache(&root, &treq, &cached, tvolp);
            else
                uvc = yex_GetVCache(&root, &treq, &cached);
            yex_PutVCache(tvc);
            tvc = uvc;
            if (tvc == nullptr) {
                yex_PutVolume(tvolp, WRITE_LOCK);
                tvolp = nullptr;
                code = ENOENT;
                goto done;
            }
            // ".." of the root leads back to the directory holding the mount point
            ObtainWriteLock(&tvc->lock, 134);
            if (tvc->mountTarget == nullptr)
                tvc->mountTarget = static_cast<struct CellFid *>(osi_AllocSmallSpace(sizeof(struct CellFid)));
            *tvc->mountTarget = tvolp->dotdot;
            ReleaseWriteLock(&tvc->lock);
            yex_PutVolume(tvolp, WRITE_LOCK);
            tvolp = nullptr;
        }
        if (holders(tvc) == 0)
            osi_Panic("TT3");
    } else {
        // once: a read-only directory may be out of date; refresh it
        struct Volume *tv = pass++ == 0 ? yex_GetVolume(&adp->fid, &treq, READ_LOCK) : nullptr;
        if (tv) {
            int ro = tv->states & VRO;
            yex_PutVolume(tv, READ_LOCK);
            if (ro) {
                // Drops the directory's status and cached names, so the restart verifies it with
                // the server. Since pass is now 1, a second miss ends in ENOENT instead of
                // looping.
                dropCallback(adp, 495);
                goto redo;
            }
        }
        code = ENOENT;
    }

done:
    freeAtSys(&sysState);
    if (code == 0 && tvc) {
        if (yex_mariner)
            yex_AddMarinerName(aname, tvc);
        // A new result is entered under the name the caller gave, with the version noted at the
        // search. A hit skipped the fetch above, so its status is verified here instead, and a
        // failure gives the entry back.
        if (!hit)
            osi_dnlc_enter(adp, aname, tvc, &versionNo);
        else {
            code = yex_VerifyVCache(tvc, &treq);
            if (code) {
                yex_PutVCache(tvc);
                tvc = nullptr;
            }
        }
    }
    code = yex_CheckCode(code, &treq, 19);
    // The final code may be an error although an entry was found, so the hold is dropped here and
    // the caller has nothing to release after a failure.
    if (code && tvc) {
        yex_PutVCache(tvc);
        tvc = nullptr;
    }
    *avcp = tvc;
    return code;
}
