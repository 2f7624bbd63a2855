// Volumes: records of which servers hold a volume and its read-write,
// read-only and backup ids, filled from the cell's VL servers in any of
// the three entry forms, kept in a bounded pool whose evicted records go
// to the volume info file, and re-checked periodically.
#include "yex_vcache.h"

// Covers the yex_volumes chains, the free list and the volume info state. Where a record's own
// lock is held as well, this one is taken first, as in yex_ResetVolumes and yex_CheckVolumeNames;
// yex_SetupVolume releases it before taking the record's lock.
struct Lock yex_xvolume;
// Chains are picked by VHash of the volume id alone, so volumes of different cells with the same
// id share a chain and every search has to compare the cell too.
struct Volume *yex_volumes[NVOLS];
struct Volume *yex_freeVolList;
// Start of the single block made by yex_InitVolumePool. It stays put while yex_freeVolList moves
// on, so inPool can recognise pool records and shutdown_volume can free the block whole.
struct Volume *yex_Initial_freeVolList;
// Next unused record index in the volume info file. It starts at 1 because index 0 marks the end
// of a chain.
int32_t yex_volCounter = 1;
// Heads of the on-disk chains: each slot holds the index of the newest file record hashed there by
// FVHash, or 0 when there is none. The rest of a chain runs through the next field of the records
// in the file.
int32_t fvTable[NFENTRIES];
struct FVolume staticFVolume;
// Index of the file record that staticFVolume now holds, or -1 for none. It lets callers skip a
// read, so it has to change whenever the buffer is filled with another record.
int32_t yex_FVIndex = -1;
uint32_t volumeInode;
int32_t yex_volumeCount;

namespace {

void freeName(struct Volume *tv)
{
    yexi_strfree(tv->name);
    // Clearing the pointer matters as much as the free: name searches skip records without a name,
    // and yex_SetupVolume stores a new name only where this is null.
    tv->name = nullptr;
}

int inPool(const struct Volume *tv)
{
    // Tells records inside the initial block from those allocated singly by yex_MemGetVolSlot. The
    // former must not be freed one by one.
    return yex_Initial_freeVolList && tv >= yex_Initial_freeVolList &&
           tv < yex_Initial_freeVolList + yex_volumeCount;
}

// The volume info file at record index (52 bytes each, host order).
void readFVolume(int32_t index, const char *what)
{
    struct osi_file *tfile = osi_UFSOpen(volumeInode);
    // The offset is the index times the record size, so index 3 starts at byte 156. The buffer is
    // overwritten here, so any changes in it must already have been written.
    int code = yex_osi_Read(tfile, (int)(sizeof(struct FVolume) * index), &staticFVolume, sizeof staticFVolume);
    osi_UFSClose(tfile);
    if (code != (int)sizeof staticFVolume)
        osi_Panic("%s", what);
    // Reached only after a full-length read, as a short one panics above; the index therefore
    // never names a partly filled buffer.
    yex_FVIndex = index;
}

void writeFVolume(int32_t index)
{
    struct osi_file *tfile = osi_UFSOpen(volumeInode);
    int code = yex_osi_Write(tfile, (int32_t)(sizeof(struct FVolume) * index), &staticFVolume, sizeof staticFVolume);
    osi_UFSClose(tfile);
    if (code != (int)sizeof staticFVolume)
        osi_Panic("write volumeinfo");
    yex_FVIndex = index;
}

// The cache type's slot operation (the data cache's operations table
// takes this choice over).
struct Volume *getVolSlot(void)
{
    YEX_STATCNT(GetVolSlot);
    // The memory variant allocates a new record when the free list is empty, while the other
    // evicts an idle one and saves it to the info file.
    return cacheDiskType == YEX_FCACHE_TYPE_MEM ? yex_MemGetVolSlot() : yex_UFSGetVolSlot();
}

// Which copy of the entry a record is: the site flag that serves it.
int32_t servingMask(struct Volume *av, const uint32_t *ids, int32_t flags)
{
    // With ids 100, 101 and 102 all flagged as existing, a record for 101 becomes read-only and is
    // served by VLSITE_RO sites. A record for 102 becomes read-only and backup but uses the
    // VLSITE_RW sites, since a backup lives beside its read-write volume.
    if ((flags & VLENTRY_RW_EXISTS) && ids[0] == av->volume)
        return VLSITE_RW;
    if ((flags & VLENTRY_RO_EXISTS) && ids[1] == av->volume) {
        av->states |= VRO;
        return VLSITE_RO;
    }
    if ((flags & VLENTRY_BK_EXISTS) && ids[2] == av->volume) {
        av->states |= VRO | VBackup;
        return VLSITE_RW;
    }
    // A zero mask matches no site flag, so installSites then leaves the record without servers.
    return 0;
}

void setIds(struct Volume *av, const uint32_t *ids, int32_t flags)
{
    // An id counts only if its flag says that copy exists; otherwise 0 is stored, which callers
    // such as yex_NewVolumeByName read as "no such copy".
    av->rwVol = (flags & VLENTRY_RW_EXISTS) ? ids[0] : 0;
    av->roVol = (flags & VLENTRY_RO_EXISTS) ? ids[1] : 0;
    av->backVol = (flags & VLENTRY_BK_EXISTS) ? ids[2] : 0;
    if (flags & VLENTRY_FOREIGN)
        av->states |= VForeign;
}

int32_t siteCount(int32_t n, int32_t max)
{
    // The count comes from the server's reply and is used as a loop bound over fixed arrays, so it
    // is clamped: with max 8, -1 gives 0 and 20 gives 8.
    return n < 0 ? 0 : n > max ? max : n;
}

// A site given by its address (first octet most significant).
struct server *siteByAddr(int32_t addr, int acell, uint16_t fsport)
{
    uint32_t temp = htonl((uint32_t)addr);
    return yex_GetServer(&temp, 1, acell, fsport, WRITE_LOCK, nullptr, 0);
}

void finishInstall(struct Volume *av, int j, struct Cell *tcell)
{
    // Only servers without a cell are given one; a server already tied to a cell keeps it. The
    // sort comes last, after the slots have been filled.
    for (int i = 0; i < j; i++) {
        if (av->serverHost[i]->cell == nullptr)
            av->serverHost[i]->cell = tcell;
    }
    yex_SortServers(av->serverHost, YEX_MAXHOSTS);
}

// Takes a server out of a volume's slots (every slot naming it: the
// record may be about to be freed), closing the gaps.
void dropServer(struct Volume *tv, struct server *srvp)
{
    int j = 0;
    // Slots are packed from the front, so the first null ends the list. Dropping A from A, B, A, C
    // leaves B, C and nulls, with each status moved along with its server. A null srvp drops the
    // first slot instead.
    for (int i = 0; i < YEX_MAXHOSTS; i++) {
        if (tv->serverHost[i] == nullptr)
            break;
        if (srvp ? tv->serverHost[i] == srvp : i == 0)
            continue;
        tv->serverHost[j] = tv->serverHost[i];
        tv->status[j] = tv->status[i];
        j++;
    }
    for (; j < YEX_MAXHOSTS; j++)
        tv->serverHost[j] = nullptr;
}

} // namespace

// Reads a name as a decimal volume id. Empty names and names with any other character, such as
// "12a", give 0, which yex_SetupVolume takes to mean "not a number". Larger values wrap at 32
// bits.
uint32_t yex_vtoi(const char *aname)
{
    uint32_t temp = 0;
    if (*aname == 0)
        return 0;
    for (const char *p = aname; *p; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        temp = temp * 10 + (uint32_t)(*p - '0');
    }
    return temp;
}

// The two arrays run in parallel: entry i of each describes one volume, and both must match. With
// nvols 0 the arrays are not touched, so they may then be null.
int inVolList(struct CellFid *fid, int32_t nvols, const uint32_t *vID, const int32_t *cID)
{
    for (int32_t i = 0; i < nvols; i++) {
        if (fid->Fid.Volume == vID[i] && fid->Cell == cID[i])
            return 1;
    }
    return 0;
}

// Gives back a reference taken by the find and setup routines. At zero the record stays in its
// chain, but yex_UFSGetVolSlot may then reuse it.
void yex_PutVolume(struct Volume *tv, int32_t)
{
    if (tv)
        tv->refCount--;
}

// ---- the pool and the volume info file ----

void yex_InitVolumePool(int32_t nvolumes)
{
    // The request is held between 50 and 3000 records: 10 becomes 50 and 5000 becomes 3000.
    if (nvolumes < 50)
        nvolumes = 50;
    if (nvolumes > 3000)
        nvolumes = 3000;
    auto *tv = static_cast<struct Volume *>(yex_osi_Alloc((size_t)nvolumes * sizeof(struct Volume)));
    if (tv == nullptr)
        osi_Panic("yex_InitVolumePool: no memory");
    memset(tv, 0, (size_t)nvolumes * sizeof(struct Volume));
    // Threads the whole block onto the free list in address order; the last record ends it.
    for (int32_t i = 0; i < nvolumes - 1; i++)
        tv[i].next = &tv[i + 1];
    tv[nvolumes - 1].next = nullptr;
    yex_freeVolList = yex_Initial_freeVolList = tv;
    yex_volumeCount = nvolumes;
}

int yex_InitVolumeInfo(char *afile)
{
    struct dentry *dp;
    if (osi_lookupname(afile, YEX_UIOSYS, 0, nullptr, &dp) != 0)
        return ENOENT;
    // Only the inode number is kept. Each later access opens the file by that number, so the
    // dentry can be released at once.
    volumeInode = (uint32_t)dp->d_inode->i_ino;
    dput(dp);
    // the file is rebuilt at every start
    struct osi_file *tfile = osi_UFSOpen(volumeInode);
    osi_UFSTruncate(tfile, 0);
    osi_UFSClose(tfile);
    // These resets go with the truncation: an old chain head or cached index would point at a
    // record no longer in the file.
    memset(fvTable, 0, sizeof fvTable);
    yex_FVIndex = -1;
    yex_volCounter = 1;
    return 0;
}

void shutdown_volume(void)
{
    for (int i = 0; i < NVOLS; i++) {
        struct Volume *tv = yex_volumes[i];
        while (tv) {
            // The link is saved first because the record may be freed before the loop moves on.
            struct Volume *next = tv->next;
            freeName(tv);
            if (!inPool(tv))
                yex_osi_Free(tv, sizeof(struct Volume));
            tv = next;
        }
        yex_volumes[i] = nullptr;
    }
    for (struct Volume *tv = yex_freeVolList; tv;) {
        struct Volume *next = tv->next;
        if (!inPool(tv))
            yex_osi_Free(tv, sizeof(struct Volume));
        tv = next;
    }
    // Pool records were skipped in both loops above, so the block goes in one piece, and only
    // after nothing walks its records any more.
    if (yex_Initial_freeVolList)
        yex_osi_Free(yex_Initial_freeVolList, (size_t)yex_volumeCount * sizeof(struct Volume));
    yex_Initial_freeVolList = yex_freeVolList = nullptr;
    yex_volumeCount = 0;
    memset(fvTable, 0, sizeof fvTable);
    yex_FVIndex = -1;
    yex_volCounter = 1;
    Lock_Init(&yex_xvolume);
}

// Takes a free record or allocates another, so a memory cache can outgrow the initial pool.
// Nothing is evicted and no volume info is written.
struct Volume *yex_MemGetVolSlot(void)
{
    if (yex_freeVolList) {
        struct Volume *tv = yex_freeVolList;
        yex_freeVolList = tv->next;
        return tv;
    }
    auto *tv = static_cast<struct Volume *>(yex_osi_Alloc(sizeof(struct Volume)));
    if (tv == nullptr)
        osi_Panic("yex_MemGetVolSlot: no memory");
    memset(tv, 0, sizeof *tv);
    return tv;
}

// Takes a free record, or else evicts the unreferenced record with the oldest accessTime. The
// caller must hold yex_xvolume for writing, because the victim is unlinked from its chain here.
struct Volume *yex_UFSGetVolSlot(void)
{
    if (yex_freeVolList) {
        struct Volume *tv = yex_freeVolList;
        yex_freeVolList = tv->next;
        return tv;
    }
    struct Volume *bestVp = nullptr, **bestLp = nullptr;
    int32_t bestTime = 0x7fffffff;
    for (int i = 0; i < NVOLS; i++) {
        // Walks the links rather than the records, so that bestLp is the very pointer to rewrite
        // when the victim is unlinked, whether that is the chain head or a next field.
        for (struct Volume **lv = &yex_volumes[i]; *lv; lv = &(*lv)->next) {
            struct Volume *tv = *lv;
            if (tv->refCount == 0 && tv->accessTime < bestTime) {
                bestTime = tv->accessTime;
                bestLp = lv;
                bestVp = tv;
            }
        }
    }
    // Every record is referenced, so there is none to reuse, and the disk variant does not
    // allocate more.
    if (bestVp == nullptr)
        osi_Panic("getvolslot none");
    struct Volume *tv = bestVp;
    *bestLp = tv->next;
    freeName(tv);
    // A negative vtix means the volume has no file record yet. It gets the next index and is put
    // at the head of its chain: if indexes 1 and then 2 fall in one slot, the head is 2, record 2
    // links to 1, and record 1 links to 0, the end.
    if (tv->vtix < 0) {
        tv->vtix = yex_volCounter++;
        int32_t j = FVHash(tv->cell, tv->volume);
        staticFVolume.next = fvTable[j];
        fvTable[j] = tv->vtix;
    } else if (yex_FVIndex != tv->vtix) {
        // The record's next link exists only in the file. Reading it back before the other fields
        // are replaced keeps the rest of the chain attached when the record is rewritten.
        readFVolume(tv->vtix, "read volumeinfo");
    }
    staticFVolume.cell = tv->cell;
    staticFVolume.volume = tv->volume;
    staticFVolume.mtpoint = tv->mtpoint;
    staticFVolume.dotdot = tv->dotdot;
    staticFVolume.rootVnode = tv->rootVnode;
    staticFVolume.rootUnique = tv->rootUnique;
    // (the one record kept in memory is the one written, at its index)
    writeFVolume(tv->vtix);
    return tv;
}

// ---- finding volumes ----

struct Volume *yex_FindVolume(struct CellFid *afid, int32_t)
{
    YEX_STATCNT(FindVolume);
    if (afid == nullptr)
        return nullptr;
    ObtainWriteLock(&yex_xvolume, 106);
    struct Volume *tv;
    for (tv = yex_volumes[VHash(afid->Fid.Volume)]; tv; tv = tv->next) {
        // Records marked VRecheck are passed over as if absent. The caller then asks the VL
        // servers, and yex_SetupVolume finds the same record again, refreshes it and clears the
        // mark.
        if (tv->volume == afid->Fid.Volume && tv->cell == afid->Cell && !(tv->states & VRecheck)) {
            // The reference is taken before the lock is released, so the record cannot be evicted
            // between the search and its use by the caller.
            tv->refCount++;
            break;
        }
    }
    ReleaseWriteLock(&yex_xvolume);
    return tv;
}

// Tries the cached records first, then builds dynroot volumes locally, and asks the VL servers for
// the rest. A returned record carries a reference that the caller must give back with
// yex_PutVolume.
struct Volume *yex_GetVolume(struct CellFid *afid, struct Req *areq, int32_t locktype)
{
    YEX_STATCNT(GetVolume);
    struct Volume *tv = yex_FindVolume(afid, locktype);
    if (tv || afid == nullptr)
        return tv;
    if (yex_IsDynrootFid(afid))
        return yex_NewDynrootVolume(afid);
    char tbuf[16];
    // The pointer passed is one past the end of the buffer, as the digits are laid down backwards.
    // A 32-bit id needs at most 10 digits and a terminator, which fits in 16 bytes.
    char *bp = yex_cv2string(&tbuf[sizeof tbuf], afid->Fid.Volume);
    return yex_NewVolumeByName(bp, afid->Cell, 0, areq, locktype);
}

struct Volume *yex_GetVolumeByName(const char *aname, int32_t acell, int agood, struct Req *areq,
                                   int32_t locktype)
{
    YEX_STATCNT(GetVolumeByName);
    ObtainWriteLock(&yex_xvolume, 112);
    // Chains are hashed by id, so a search by name has to visit all of them. Only records set up
    // with a nonzero agood carry a name and can match.
    for (int i = 0; i < NVOLS; i++) {
        for (struct Volume *tv = yex_volumes[i]; tv; tv = tv->next) {
            if (tv->name && strcmp(tv->name, aname) == 0 && tv->cell == acell && !(tv->states & VRecheck)) {
                tv->refCount++;
                ReleaseWriteLock(&yex_xvolume);
                return tv;
            }
        }
    }
    ReleaseWriteLock(&yex_xvolume);
    return yex_NewVolumeByName(aname, acell, agood, areq, locktype);
}

// ---- asking the VL servers ----

namespace {

int32_t vlCall(RxConnection *rxconn, const char *aname, void *ve, int type)
{
    // The global lock is dropped for the length of the network call and taken again when g goes
    // out of scope. Anything it protects may have changed by then.
    osi_GlockDropped g;
    if (type == YEX_VLENTRY_O)
        return VL_GetEntryByNameO(rxconn, aname, static_cast<struct vldbentry *>(ve));
    if (type == YEX_VLENTRY_N)
        return VL_GetEntryByNameN(rxconn, aname, static_cast<struct nvldbentry *>(ve));
    return VL_GetEntryByNameU(rxconn, aname, static_cast<struct uvldbentry *>(ve));
}

// What a server answers is noted on its record, read again after the call.
void learnForm(struct Conn *tconn, uint8_t flag)
{
    // Flags are added, not replaced, and the server pointer is fetched afresh rather than carried
    // across the call.
    struct server *ts = tconn->srvr->server;
    if (ts)
        ts->flags |= flag;
}

} // namespace

int32_t yexi_VLGetEntry(struct Conn *tconn, const char *aname, void *ve, int *type)
{
    // Picks the entry form from what the server is known to support. An unknown server is tried
    // with the newest form, U, then N, then O, stepping down only on RXSTUB_BAD_OPCODE. The form
    // used last is left in *type, which the caller needs to read ve correctly.
    uint8_t flags = tconn->srvr->server ? tconn->srvr->server->flags : 0;
    if (flags & SNO_LHOSTS) {
        *type = YEX_VLENTRY_O;
        return vlCall(tconn->id, aname, ve, *type);
    }
    if (flags & SYES_LHOSTS) {
        *type = YEX_VLENTRY_N;
        return vlCall(tconn->id, aname, ve, *type);
    }
    *type = YEX_VLENTRY_U;
    int32_t code = vlCall(tconn->id, aname, ve, *type);
    // This server is already known to answer the U form, so its result is final, errors included.
    if (flags & SVLSRV_UUID)
        return code;
    if (code == RXSTUB_BAD_OPCODE) {
        *type = YEX_VLENTRY_N;
        code = vlCall(tconn->id, aname, ve, *type);
        if (code == RXSTUB_BAD_OPCODE) {
            *type = YEX_VLENTRY_O;
            // Noted before the O call is made: refusing both newer forms is enough to settle it,
            // whatever the lookup itself returns.
            learnForm(tconn, SNO_LHOSTS);
            code = vlCall(tconn->id, aname, ve, *type);
        } else if (code == 0) {
            learnForm(tconn, SYES_LHOSTS);
        }
    } else if (code == 0) {
        learnForm(tconn, SVLSRV_UUID);
    }
    return code;
}

int32_t yexi_VLLookup(struct Cell *tcell, const char *aname, void *ve, int *type, struct Req *treq, int32_t pause)
{
    int32_t code;
    struct Conn *tconn;
    // yex_Analyze decides whether to go round again. Each round picks a connection anew and may
    // reach another server, so the entry and *type belong to the last attempt. Without a
    // connection the code is -1.
    do {
        if (pause)
            yex_CMWait(pause);
        tconn = yex_ConnByMHosts(tcell->cellHosts, tcell->vlport, tcell->cellNum, treq, SHARED_LOCK);
        code = tconn ? yexi_VLGetEntry(tconn, aname, ve, type) : -1;
    } while (yex_Analyze(tconn, code, nullptr, treq, -1, SHARED_LOCK, tcell));
    return code;
}

struct Volume *yex_NewVolumeByName(const char *aname, int32_t acell, int agood, struct Req *areq,
                                   int32_t)
{
    YEX_STATCNT(NewVolumeByName);
    struct Req treq, ownreq;
    // Rejects overlong names before any request is set up or buffer allocated.
    if (strlen(aname) > YEX_MAXVOLNAME)
        return nullptr;
    struct Cell *tcell = yex_GetCell(acell, READ_LOCK);
    if (tcell == nullptr)
        return nullptr;
    if (areq == nullptr) {
        if (yex_InitReq(&ownreq, &yex_osi_cred))
            return nullptr;
        // A caller without a request gets a local one, so the code below can report errors to areq
        // without testing for null.
        ownreq.flags |= O_YEXINTERNAL;
        areq = &ownreq;
    }
    // VL lookups are made under the kernel's identity
    if (yex_InitReq(&treq, &yex_osi_cred))
        return nullptr;
    char *tbuffer = static_cast<char *>(osi_AllocLargeSpace(YEX_LRALLOCSIZ));
    // The entry lives 1024 bytes into the large buffer, which every path from here on must free.
    void *ve = tbuffer + 1024;
    int type;
    int32_t code = yexi_VLLookup(tcell, aname, ve, &type, &treq, 0);

    if (code) {
        // A cell never reached yet keeps every VL server worth trying.
        if (treq.networkError && !(tcell->states & CHasVolRef)) {
            // yex_xserver is taken before yex_xsrvAddr and released after it; keep this order when
            // changing the loop.
            ObtainWriteLock(&yex_xserver, 249);
            ObtainWriteLock(&yex_xsrvAddr, 250);
            for (int i = 0; i < YEX_MAXCELLHOSTS && tcell->cellHosts[i]; i++) {
                for (struct srvAddr *sa = tcell->cellHosts[i]->addr; sa; sa = sa->next_sa)
                    yex_MarkServerUpOrDown(sa, 0);
            }
            ReleaseWriteLock(&yex_xsrvAddr);
            ReleaseWriteLock(&yex_xserver);
        }
        // The lookup ran on treq, so its errors have to be carried over for the caller to see
        // them.
        yex_CopyError(&treq, areq);
        osi_FreeLargeSpace(tbuffer);
        return nullptr;
    }
    // Marks the first successful lookup in this cell, so the cell is counted as contacted only
    // once.
    if (!(tcell->states & CHasVolRef)) {
        tcell->states |= CHasVolRef;
        yex_stats_cmperf.words[YEX_PERF_CELLS_CONTACTED]++;
    }
    struct Volume *tv = yex_SetupVolume(0, aname, ve, tcell, agood, type, areq);
    // With agood 2 the read-only copy gets a record from the same entry, without a second lookup.
    // Its nonzero id means the null name is never read. The reference is given back at once,
    // leaving the record cached but evictable.
    if (agood == 2 && tv && tv->roVol) {
        struct Volume *tv2 = yex_SetupVolume(tv->roVol, nullptr, ve, tcell, 0, type, areq);
        yex_PutVolume(tv2, WRITE_LOCK);
    }
    osi_FreeLargeSpace(tbuffer);
    return tv;
}

// Makes sure each usable UUID site in the entry has a server record with current addresses. It
// makes network calls, so yex_SetupVolume runs it before taking the record's lock;
// InstallUVolumeEntry then only looks the servers up.
void yexi_LearnUUIDServers(struct uvldbentry *ve, struct Cell *tcell, struct Req *areq)
{
    struct Req treq;
    if (yex_InitReq(&treq, &yex_osi_cred))
        return;
    int32_t n = siteCount(ve->nSites, VL_NMAXSITES);
    for (int32_t i = 0; i < n; i++) {
        if (!(ve->siteFlags[i] & VLSITE_UUID) || (ve->siteFlags[i] & VLSITE_DONTUSE))
            continue;
        struct server *ts = yex_FindServer(0, tcell->fsport, &ve->siteUuid[i], 0);
        // The uniquifier changes with the server's address list, so a known UUID with a different
        // value is fetched again.
        if (ts && ts->sr_addr_uniquifier == ve->siteUnique[i] && ts->addr)
            continue;
        struct ListAddrByAttributes attrs;
        memset(&attrs, 0, sizeof attrs);
        attrs.Mask = VLADDR_UUID;
        attrs.uuid = ve->siteUuid[i];
        struct yexUUID uuid;
        int32_t unique = 0, nentries = 0, code;
        struct bulkaddrs addrs = {0, nullptr};
        struct Conn *tconn;
        do {
            tconn = yex_ConnByMHosts(tcell->cellHosts, tcell->vlport, tcell->cellNum, &treq, SHARED_LOCK);
            if (tconn) {
                // A retry would overwrite the list from the previous attempt, so that list is
                // freed first.
                if (addrs.bulkaddrs_val)
                    yex_osi_Free(addrs.bulkaddrs_val, addrs.bulkaddrs_len * sizeof(uint32_t));
                addrs.bulkaddrs_len = 0;
                addrs.bulkaddrs_val = nullptr;
                osi_GlockDropped g;
                code = VL_GetAddrsU(tconn->id, &attrs, &uuid, &unique, &nentries, &addrs);
                // Success without addresses is turned into an error so that it is not taken for a
                // usable answer.
                if (code == 0 && nentries <= 0)
                    code = VL_NOENT;
            } else {
                code = -1;
            }
        } while (yex_Analyze(tconn, code, nullptr, &treq, -1, SHARED_LOCK, tcell));
        if (code == 0) {
            // a host lists a bounded number of addresses
            int32_t na = nentries;
            // Takes the smallest of the count reported, the length actually received and the
            // per-server limit: a count of 5 with 3 addresses received gives 3.
            if (na > (int32_t)addrs.bulkaddrs_len)
                na = (int32_t)addrs.bulkaddrs_len;
            if (na > YEX_MAXADDRSPERSERVER)
                na = YEX_MAXADDRSPERSERVER;
            // Addresses arrive in host order, while yex_GetServer is given network order, as in
            // siteByAddr.
            for (int32_t k = 0; k < na; k++)
                addrs.bulkaddrs_val[k] = htonl(addrs.bulkaddrs_val[k]);
            if (na > 0)
                yex_GetServer(addrs.bulkaddrs_val, na, tcell->cellNum, tcell->fsport, WRITE_LOCK,
                              &ve->siteUuid[i], ve->siteUnique[i]);
            else
                code = VL_NOENT;
        }
        // Freed by the received length, not by the clamped na, because the size has to match the
        // allocation.
        if (addrs.bulkaddrs_val)
            yex_osi_Free(addrs.bulkaddrs_val, addrs.bulkaddrs_len * sizeof(uint32_t));
        // One site that cannot be resolved ends the whole pass; later sites are not tried, and the
        // caller's request is marked YEX_NOVOL.
        if (code) {
            yex_CopyError(&treq, areq);
            if (areq) {
                yex_FinalizeReq(areq);
                areq->volumeError = YEX_NOVOL;
            }
            return;
        }
    }
}

// ---- installing an entry (the caller holds the record's lock) ----

namespace {

// Every form alike: the sites that serve this copy, each resolved to a
// server by site(i) (NULL ends the installation there).
template <class Entry, class Site>
void installSites(struct Volume *av, Entry *ve, int32_t maxSites, struct Cell *tcell, Site site)
{
    YEX_STATCNT(InstallVolumeEntry);
    // The mask depends on av->volume, so the id must be set in the record before an entry is
    // installed.
    int32_t mask = servingMask(av, ve->volumeId, ve->flags);
    setIds(av, ve->volumeId, ve->flags);
    memset(av->serverHost, 0, sizeof av->serverHost);
    int j = 0;
    // At most maxSites servers are stored, so the limit passed in must not exceed the YEX_MAXHOSTS
    // slots of serverHost.
    int32_t n = siteCount(ve->nSites, maxSites);
    for (int32_t i = 0; i < n; i++) {
        if (!(ve->siteFlags[i] & mask) || (ve->siteFlags[i] & VLSITE_DONTUSE))
            continue;
        struct server *ts = site(i);
        // Stops rather than skips, so servers stored so far remain and the later sites are left
        // out.
        if (ts == nullptr)
            break;
        av->serverHost[j++] = ts;
    }
    finishInstall(av, j, tcell);
}

uint16_t fsPortOf(const struct Cell *tcell)
{
    return tcell ? tcell->fsport : htons(YEX_FSPORT);
}

} // namespace

void InstallVolumeEntry(struct Volume *av, struct vldbentry *ve, int acell)
{
    struct Cell *tcell = yex_GetCell(acell, 0);
    installSites(av, ve, VL_OLDMAXSITES, tcell,
                 [&](int32_t i) { return siteByAddr(ve->siteAddr[i], acell, fsPortOf(tcell)); });
}

void InstallNVolumeEntry(struct Volume *av, struct nvldbentry *ve, int acell)
{
    struct Cell *tcell = yex_GetCell(acell, 0);
    installSites(av, ve, VL_NMAXSITES, tcell,
                 [&](int32_t i) { return siteByAddr(ve->siteAddr[i], acell, fsPortOf(tcell)); });
}

void InstallUVolumeEntry(struct Volume *av, struct uvldbentry *ve, int acell, struct Cell *tcell,
                         struct Req *areq)
{
    uint16_t fsport = fsPortOf(tcell);
    installSites(av, ve, VL_NMAXSITES, tcell, [&](int32_t i) -> struct server * {
        // Sites without the UUID flag carry a plain address in the time_low field of the UUID
        // slot.
        if (!(ve->siteFlags[i] & VLSITE_UUID))
            return siteByAddr((int32_t)ve->siteUuid[i].time_low, acell, fsport);
        // learned by yexi_LearnUUIDServers, which makes no call here
        struct server *ts = yex_FindServer(0, fsport, &ve->siteUuid[i], 0);
        // Applies the same test as yexi_LearnUUIDServers, so a site that passed there is found
        // here. A miss marks the request and ends the installation.
        if (ts && ts->sr_addr_uniquifier == ve->siteUnique[i] && ts->addr)
            return ts;
        if (areq) {
            yex_FinalizeReq(areq);
            areq->volumeError = YEX_NOVOL;
        }
        return nullptr;
    });
}

void yexi_InstallEntry(struct Volume *tv, void *ve, int type, struct Cell *tcell, struct Req *areq)
{
    if (type == YEX_VLENTRY_U)
        InstallUVolumeEntry(tv, static_cast<struct uvldbentry *>(ve), tcell->cellNum, tcell, areq);
    else if (type == YEX_VLENTRY_N)
        InstallNVolumeEntry(tv, static_cast<struct nvldbentry *>(ve), tcell->cellNum);
    else
        InstallVolumeEntry(tv, static_cast<struct vldbentry *>(ve), tcell->cellNum);
}

// ---- setting up a record ----

struct Volume *yex_SetupVolume(int32_t volid, const char *aname, void *ve, struct Cell *tcell, int agood,
                               int32_t type, struct Req *areq)
{
    YEX_STATCNT(SetupVolume);
    // The three forms place volumeId differently, so the type must be the one yexi_VLGetEntry
    // reported for this buffer.
    const uint32_t *ids = type == YEX_VLENTRY_O   ? static_cast<struct vldbentry *>(ve)->volumeId
                          : type == YEX_VLENTRY_N ? static_cast<struct nvldbentry *>(ve)->volumeId
                                                  : static_cast<struct uvldbentry *>(ve)->volumeId;
    if (!volid) {
        size_t len = strlen(aname);
        int which = 0;
        // The suffix chooses among the entry's ids: "proj.backup" takes ids[2], "proj.readonly"
        // ids[1], and other names ids[0]. The length tests require at least one character before
        // the suffix.
        if (len > 7 && strcmp(aname + len - 7, ".backup") == 0)
            which = 2;
        else if (len > 9 && strcmp(aname + len - 9, ".readonly") == 0)
            which = 1;
        // A numeric name wins over the suffix choice: "536870918" is used directly as the id.
        volid = (int32_t)yex_vtoi(aname);
        if (!volid)
            volid = (int32_t)ids[which];
    }

    ObtainWriteLock(&yex_xvolume, 108);
    struct Volume *tv;
    uint32_t vol = (uint32_t)volid;
    int i = VHash(vol);
    for (tv = yex_volumes[i]; tv; tv = tv->next) {
        if (tv->volume == vol && tv->cell == tcell->cellNum)
            break;
    }
    if (tv == nullptr) {
        // May evict a record from this very chain, so the chain head must be read afterwards, as
        // is done below.
        tv = getVolSlot();
        memset(tv, 0, sizeof *tv);
        tv->cell = tcell->cellNum;
        Lock_Init(&tv->lock);
        tv->next = yex_volumes[i];
        yex_volumes[i] = tv;
        tv->volume = vol;
        // No file record is assumed until the search below finds one. If that stays so, the first
        // eviction assigns an index.
        tv->vtix = -1;
        // Follows the on-disk chain to recover the mount point and root details saved at an
        // earlier eviction. The step reads staticFVolume.next, so record j must be in the buffer
        // by the end of each round.
        for (int32_t j = fvTable[FVHash(tv->cell, vol)]; j != 0; j = staticFVolume.next) {
            if (yex_FVIndex != j)
                readFVolume(j, "read volumeinfo2");
            if (staticFVolume.cell == tv->cell && staticFVolume.volume == vol) {
                tv->vtix = j;
                tv->mtpoint = staticFVolume.mtpoint;
                tv->dotdot = staticFVolume.dotdot;
                tv->rootVnode = staticFVolume.rootVnode;
                tv->rootUnique = staticFVolume.rootUnique;
                break;
            }
        }
    }
    tv->states &= ~VRecheck;
    // Taken under yex_xvolume so that the record cannot be evicted once the lock is released,
    // while servers are being learned. The caller gets this reference.
    tv->refCount++;
    tv->accessTime = osi_Time();
    ReleaseWriteLock(&yex_xvolume);

    if (type == YEX_VLENTRY_U)
        yexi_LearnUUIDServers(static_cast<struct uvldbentry *>(ve), tcell, areq);
    ObtainWriteLock(&tv->lock, 111);
    yexi_InstallEntry(tv, ve, type, tcell, areq);
    // An existing name is kept. After a reset the name is null, so the next setup with a nonzero
    // agood stores it again.
    if (agood && tv->name == nullptr && aname)
        tv->name = yexi_strdup(aname);
    for (int j = 0; j < YEX_MAXHOSTS; j++)
        tv->status[j] = YEX_SITE_NOTBUSY;
    ReleaseWriteLock(&tv->lock);
    return tv;
}

// Builds a local entry in the O form and installs it like a server's answer. It lists no sites, so
// the record has no servers, and it offers only a read-only id, so servingMask marks the record
// VRO.
struct Volume *yex_NewDynrootVolume(struct CellFid *dynrootFid)
{
    struct Cell *tcell = yex_GetCell(dynrootFid->Cell, READ_LOCK);
    if (tcell == nullptr)
        return nullptr;
    tcell->states |= CHasVolRef;
    struct vldbentry tve;
    memset(&tve, 0, sizeof tve);
    strcpy(tve.name, "local-dynroot");
    tve.volumeId[1] = dynrootFid->Fid.Volume;
    tve.flags = VLENTRY_RO_EXISTS;
    char tbuf[16];
    // The id is passed as a decimal name, which yex_SetupVolume turns back into the same id.
    char *bp = yex_cv2string(&tbuf[sizeof tbuf], dynrootFid->Fid.Volume);
    return yex_SetupVolume(0, bp, &tve, tcell, 0, YEX_VLENTRY_O, nullptr);
}

// ---- resetting and checking ----

void yex_ResetVolumeInfo(struct Volume *tv)
{
    YEX_STATCNT(ResetVolumeInfo);
    ObtainWriteLock(&tv->lock, 117);
    tv->states |= VRecheck;
    for (int i = 0; i < YEX_MAXHOSTS; i++)
        tv->status[i] = YEX_SITE_NOTBUSY;
    freeName(tv);
    ReleaseWriteLock(&tv->lock);
}

void yex_ResetVolumes(struct server *srvp)
{
    // A read lock is enough because the chains do not change here; each record's contents change
    // under its own lock.
    ObtainReadLock(&yex_xvolume);
    for (int j = 0; j < NVOLS; j++) {
        for (struct Volume *vp = yex_volumes[j]; vp; vp = vp->next) {
            // A null srvp selects every volume; otherwise the slots are scanned up to the first
            // null or match.
            int holds = srvp == nullptr;
            for (int k = 0; k < YEX_MAXHOSTS && vp->serverHost[k] && !holds; k++)
                holds = vp->serverHost[k] == srvp;
            if (!holds)
                continue;
            ObtainWriteLock(&vp->lock, 118);
            dropServer(vp, srvp);
            vp->states |= VRecheck;
            for (int i = 0; i < YEX_MAXHOSTS; i++)
                vp->status[i] = YEX_SITE_NOTBUSY;
            freeName(vp);
            ReleaseWriteLock(&vp->lock);
        }
    }
    ReleaseReadLock(&yex_xvolume);
}

void yex_CheckVolumeNames(int flags)
{
    YEX_STATCNT(CheckVolumeNames);
    uint32_t now = (uint32_t)osi_Time();
    uint32_t *volumeID = nullptr;
    int32_t *cellID = nullptr;
    int32_t vsize = 0, nvols = 0;

    ObtainReadLock(&yex_xvolume);
    // The counting and the filling below happen under one hold of yex_xvolume, so vsize is room
    // enough for every noted volume.
    if (flags & YEX_VOLCHECK_EXPIRED) {
        for (int i = 0; i < NVOLS; i++) {
            for (struct Volume *tv = yex_volumes[i]; tv; tv = tv->next)
                vsize++;
        }
        volumeID = static_cast<uint32_t *>(yex_osi_Alloc((size_t)vsize * sizeof(uint32_t)));
        cellID = static_cast<int32_t *>(yex_osi_Alloc((size_t)vsize * sizeof(int32_t)));
    }
    for (int i = 0; i < NVOLS; i++) {
        for (struct Volume *tv = yex_volumes[i]; tv; tv = tv->next) {
            // Read-only volumes are reset up to 10 seconds early: with now at 1000, an expiry of
            // 1005 qualifies and 1010 does not. YEX_VOLCHECK_FORCE widens this to all volumes, but
            // only together with YEX_VOLCHECK_EXPIRED; on its own it just clears the busy marks.
            if ((flags & YEX_VOLCHECK_EXPIRED) &&
                (((tv->states & VRO) && tv->expireTime < now + 10) || (flags & YEX_VOLCHECK_FORCE))) {
                yex_ResetVolumeInfo(tv);
                if (volumeID && cellID && nvols < vsize) {
                    volumeID[nvols] = tv->volume;
                    cellID[nvols] = tv->cell;
                    nvols++;
                }
            } else if (flags & (YEX_VOLCHECK_BUSY | YEX_VOLCHECK_FORCE)) {
                ObtainWriteLock(&tv->lock, 119);
                for (int j = 0; j < YEX_MAXHOSTS; j++)
                    tv->status[j] = YEX_SITE_NOTBUSY;
                ReleaseWriteLock(&tv->lock);
            }
        }
    }
    // The noted ids are copies, so the volume lock can go before the vcache lock is taken.
    ReleaseReadLock(&yex_xvolume);

    if (nvols || (flags & (YEX_VOLCHECK_MTPTS | YEX_VOLCHECK_FORCE))) {
        // mount points of the noted volumes (or all) lose their resolved
        // targets; read-only entries of noted volumes lose their promises
        ObtainReadLock(&yex_xvcache);
        for (int i = 0; i < VCSIZE; i++) {
            for (struct VCache *tvc = yex_vhashT[i]; tvc; tvc = tvc->hnext) {
                if ((flags & (YEX_VOLCHECK_MTPTS | YEX_VOLCHECK_FORCE)) ||
                    (tvc->mountKind == YEX_MT_MOUNTPOINT && tvc->mountTarget &&
                     inVolList(tvc->mountTarget, nvols, volumeID, cellID)))
                    tvc->states &= ~YEX_VMTRESOLVED;
                if ((tvc->states & YEX_VRO) &&
                    ((flags & YEX_VOLCHECK_FORCE) || inVolList(&tvc->fid, nvols, volumeID, cellID))) {
                    // The extra reference keeps the entry from being freed while yex_xvcache is
                    // released. That lock is dropped before yex_xcbhash is taken, so the two are
                    // not held together here.
                    atomic_inc(&tvc->v.i_count);
                    ReleaseReadLock(&yex_xvcache);
                    ObtainWriteLock(&yex_xcbhash, 485);
                    yex_DequeueCallback(tvc);
                    tvc->states &= ~YEX_VSTATD;
                    ReleaseWriteLock(&yex_xcbhash);
                    if (yex_IsDirVC(tvc))
                        osi_dnlc_purgedp(tvc);
                    ObtainReadLock(&yex_xvcache);
                    osi_iput(&tvc->v);
                }
            }
        }
        ReleaseReadLock(&yex_xvcache);
        // The name cache is emptied in full whenever this pass runs, even if only one volume was
        // noted.
        osi_dnlc_purge();
    }
    if (volumeID)
        yex_osi_Free(volumeID, (size_t)vsize * sizeof(uint32_t));
    if (cellID)
        yex_osi_Free(cellID, (size_t)vsize * sizeof(int32_t));
}
