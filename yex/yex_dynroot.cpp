// The dynamic root: the root directory made up in memory from the cell list
// and the superuser's links, in the directory format, with made-up status
// records and link texts for everything in it. Its fid is 1.1.1.1; the
// entries are in volume 1 of cell 1 with vnode numbers kind << 24 | index.
#include <stdio.h>

#include "yex_dynroot.h"

#include "dir/dir.h"

// Builds the root directory as an in-memory page image and answers status, link, create and remove
// requests for it. yex_RefreshDynroot sizes and fills a new image from the cell list and the
// yex_dynSymlinkBase list, then swaps it in under yex_dynrootDirLock; yex_GetDynroot lends it out
// under that lock until yex_PutDynroot. Making or removing a link changes the list under
// yex_dynSymlinkLock, drops that lock and rebuilds. yex_DynrootNewVnode decodes the vnode numbers
// placed in the entries, so both must keep the same layout.
int32_t yex_dynrootEnable;
char *yex_dynrootDir;
int32_t yex_dynrootDirLen, yex_dynrootDirLinkcnt, yex_dynrootCellCount;
int32_t yex_dynrootVersion = 1, yex_dynrootVersionHigh = 1;
struct Lock yex_dynrootDirLock, yex_dynSymlinkLock;
struct DynSymlink *yex_dynSymlinkBase;
int32_t yex_dynSymlinkIndex;

namespace {
// A name that would not fit one page (more blobs than a page holds after
// its header blob) is left out of the image, in both passes alike.
int fitsPage(const char *name)
{
    return yex_dir_NameBlobs(name) <= DIR_EPP - 1;
}

// Moves the page and blob position over one entry as yex_dynroot_addDirEnt does, without writing.
// An entry may not span pages, so one that does not fit opens a new page, where blob 0 is the page
// header and entries start at blob 1.
void countEntry(int32_t *page, int32_t *blob, const char *name)
{
    int b = yex_dir_NameBlobs(name);
    if (*blob + b > DIR_EPP) {
        (*page)++;
        *blob = 1;
    }
    *blob += b;
}

// The cell of a dense index that the image lists, with its name and "."
// before it (a fresh allocation, freed with yexi_strfree); NULL when the
// index has no cell or the names cannot be listed.
struct Cell *listedCell(int32_t index, char **dotName)
{
    struct Cell *c = yex_GetCellByIndex(index, READ_LOCK, 0);
    if (c == nullptr)
        return nullptr;
    size_t len = strlen(c->cellName);
    char *t = static_cast<char *>(yex_osi_Alloc(len + 2));
    if (t == nullptr)
        return nullptr;
    t[0] = '.';
    memcpy(t + 1, c->cellName, len + 1);
    if (!fitsPage(t)) {
        yexi_strfree(t);
        return nullptr;
    }
    *dotName = t;
    return c;
}

void freeLink(struct DynSymlink *ts)
{
    yexi_strfree(ts->name);
    yexi_strfree(ts->target);
    yex_osi_Free(ts, sizeof *ts);
}

void rootStatus(struct YEXFetchStatus *status)
{
    memset(status, 0, sizeof *status);
    status->FileType = 2;
    status->LinkCount = (uint32_t)yex_dynrootDirLinkcnt;
    status->Length = (uint32_t)yex_dynrootDirLen;
    status->DataVersion = (uint32_t)yex_dynrootVersion;
    status->DataVersionHigh = (uint32_t)yex_dynrootVersionHigh;
    status->CallerAccess = 9;
    status->AnonymousAccess = 9;
    status->UnixModeBits = 0755;
    status->ParentVnode = 1;
    status->ParentUnique = 1;
}

// The link text of a cell's entry into buf (of size bytes): its length.
int32_t cellLinkText(struct Cell *c, int rw, char *buf, size_t size, uint16_t *mode)
{
    // An alias is a link to the real cell name, with a leading '.' in the read-write form. A cell
    // is a mount point, #name:root.cell or, for read-write, %name:root.cell. The two differ in
    // mode as well, 0755 against 0644.
    if (c->states & CAlias) {
        *mode = 0755;
        if (c->realName == nullptr) {
            yex_warn("dynroot: alias %s missing real cell name\n", c->cellName);
            return snprintf(buf, size, "unknown");
        }
        return snprintf(buf, size, "%s%s", rw ? "." : "", c->realName);
    }
    *mode = 0644;
    return snprintf(buf, size, "%c%s:root.cell", rw ? '%' : '#', c->cellName);
}
} // namespace

int yex_IsDynrootFid(struct CellFid *fidp)
{
    return yex_dynrootEnable && fidp->Cell == 1 && fidp->Fid.Volume == 1 && fidp->Fid.Vnode == 1 &&
           fidp->Fid.Unique == 1;
}

int yex_IsDynroot(struct VCache *avc)
{
    return yex_IsDynrootFid(&avc->fid);
}

struct CellFid *yex_GetDynrootFid(struct CellFid *fidp)
{
    fidp->Cell = 1;
    fidp->Fid.Volume = 1;
    fidp->Fid.Vnode = 1;
    fidp->Fid.Unique = 1;
    return fidp;
}

int yex_SetDynrootEnable(int enable)
{
    yex_dynrootEnable = enable;
    return 0;
}

int yex_GetDynrootEnable(void)
{
    return yex_dynrootEnable;
}

// Writes one entry and moves the position past it. The image must be zeroed and already sized with
// countEntry, since nothing is checked against its length here.
void yex_dynroot_addDirEnt(char *image, int32_t *curPage, int32_t *curChunk, const char *name, uint32_t vnode)
{
    int b = yex_dir_NameBlobs(name);
    int32_t page = *curPage, blob = *curChunk;
    if (blob + b > DIR_EPP) {
        page++;
        auto *ph = reinterpret_cast<struct DirPageHeader *>(image + page * DIR_PAGESIZE);
        memset(ph, 0, sizeof *ph);
        ph->tag = dir_put16(DIR_TAG);
        ph->freebitmap[0] = 1;
        if (page < DIR_MAPPAGES)
            reinterpret_cast<struct DirHeader *>(image)->alloMap[page] = DIR_EPP - 1;
        blob = 1;
    }
    auto *dh = reinterpret_cast<struct DirHeader *>(image);
    auto *ph = reinterpret_cast<struct DirPageHeader *>(image + page * DIR_PAGESIZE);
    auto *ep = reinterpret_cast<struct DirEntry *>(image + page * DIR_PAGESIZE + blob * DIR_BLOBSIZE);
    ep->flag = 1;
    ep->reserved = 0;
    ep->vnode = dir_put32(vnode);
    ep->unique = dir_put32(1);
    strcpy(reinterpret_cast<char *>(ep) + offsetof(struct DirEntry, name), name);
    for (int i = blob; i < blob + b; i++)
        ph->freebitmap[i >> 3] |= (uint8_t)(1 << (i & 7));
    int chain = yex_dir_Hash(name);
    // The new entry goes to the head of its hash chain. The old head is copied as it stands
    // because it is already in directory byte order; the new one is the entry's blob number
    // counted over the whole image.
    ep->next = dh->hashTable[chain];
    dh->hashTable[chain] = dir_put16((uint32_t)(page * DIR_EPP + blob));
    if (page < DIR_MAPPAGES)
        dh->alloMap[page] = (uint8_t)(dh->alloMap[page] - b);
    *curPage = page;
    *curChunk = blob + b;
}

// Replaces the image even when nothing has changed, but raises the version only when the cell
// count plus the link counter has moved. If the image cannot be allocated, the old one stays in
// use. The caller must hold neither yex_dynSymlinkLock nor yex_dynrootDirLock, as both are taken
// here.
void yex_RefreshDynroot(void)
{
    YEX_STATCNT(RefreshDynroot);
    // Read once, so that a cell added between the passes is not placed without having been
    // counted.
    int32_t n = yex_cellindex;
    int32_t page = 0, blob = DIR_HEADERBLOBS;

    // Sizing pass: exactly the entries the building pass places.
    countEntry(&page, &blob, ".");
    countEntry(&page, &blob, "..");
    for (int32_t i = 0; i < n; i++) {
        char *dn;
        struct Cell *c = listedCell(i, &dn);
        if (c == nullptr)
            continue;
        countEntry(&page, &blob, c->cellName);
        countEntry(&page, &blob, dn);
        yexi_strfree(dn);
    }
    // Held through the building pass, so that the links counted are the links placed.
    ObtainReadLock(&yex_dynSymlinkLock);
    for (struct DynSymlink *ts = yex_dynSymlinkBase; ts; ts = ts->next) {
        if (fitsPage(ts->name))
            countEntry(&page, &blob, ts->name);
    }

    int32_t len = (page + 1) * DIR_PAGESIZE;
    char *image = static_cast<char *>(yex_osi_Alloc((size_t)len));
    if (image == nullptr) {
        ReleaseReadLock(&yex_dynSymlinkLock);
        return;
    }
    memset(image, 0, (size_t)len);
    auto *dh = reinterpret_cast<struct DirHeader *>(image);
    dh->header.tag = dir_put16(DIR_TAG);
    dh->header.freebitmap[0] = 0xFF;
    dh->header.freebitmap[1] = 0x1F;
    dh->alloMap[0] = DIR_EPP - DIR_HEADERBLOBS;
    for (int i = 1; i < DIR_MAPPAGES; i++)
        dh->alloMap[i] = DIR_ABSENT;

    // Two for the root itself and two more for each cell that is not an alias, one per mount
    // point.
    int32_t linkCount = 2;
    page = 0;
    blob = DIR_HEADERBLOBS;
    yex_dynroot_addDirEnt(image, &page, &blob, ".", 1);
    yex_dynroot_addDirEnt(image, &page, &blob, "..", 1);
    for (int32_t i = 0; i < n; i++) {
        char *dn;
        struct Cell *c = listedCell(i, &dn);
        if (c == nullptr)
            continue;
        // Cell 3, for instance, gets vnode 0x0100000C under its plain name and 0x0100000E under
        // the dotted one; index bit 1 marks the read-write form.
        yex_dynroot_addDirEnt(image, &page, &blob, c->cellName,
                              YEX_DYNROOT_VNODE(YEX_DYNROOT_VNODE_CELL, i * 4));
        yex_dynroot_addDirEnt(image, &page, &blob, dn, YEX_DYNROOT_VNODE(YEX_DYNROOT_VNODE_CELL, i * 4 + 2));
        yexi_strfree(dn);
        if (!(c->states & CAlias))
            linkCount += 2;
    }
    for (struct DynSymlink *ts = yex_dynSymlinkBase; ts; ts = ts->next) {
        if (fitsPage(ts->name))
            yex_dynroot_addDirEnt(image, &page, &blob, ts->name,
                                  YEX_DYNROOT_VNODE(YEX_DYNROOT_VNODE_SYMLINK, ts->index));
    }
    int32_t changeCount = n + yex_dynSymlinkIndex;
    ReleaseReadLock(&yex_dynSymlinkLock);

    int changed = 0;
    ObtainWriteLock(&yex_dynrootDirLock, 549);
    // Readers keep this lock for as long as they use the image, so nobody holds the old one once
    // the write lock is granted.
    if (yex_dynrootDir)
        yex_osi_Free(yex_dynrootDir, (size_t)yex_dynrootDirLen);
    yex_dynrootDir = image;
    yex_dynrootDirLen = len;
    yex_dynrootDirLinkcnt = linkCount;
    if (changeCount != yex_dynrootCellCount) {
        yex_dynrootCellCount = changeCount;
        yex_dynrootVersion++;
        // The high word never goes back, even when the clock does: the
        // version must keep growing for the cached pages to be dropped.
        int32_t now = osi_Time();
        if (now > yex_dynrootVersionHigh)
            yex_dynrootVersionHigh = now;
        changed = 1;
    }
    ReleaseWriteLock(&yex_dynrootDirLock);

    // Clearing the status flags and purging the cached names of the root's vcache keeps later
    // lookups from being answered out of the old image.
    if (changed) {
        struct CellFid fid;
        struct VCache *tvc;
        int32_t retry;
        yex_GetDynrootFid(&fid);
        ObtainReadLock(&yex_xvcache);
        do {
            tvc = yex_FindVCache(&fid, &retry, 0);
        } while (retry);
        if (tvc) {
            tvc->states &= ~(YEX_VSTATD | YEX_VUNIQAUTH);
            osi_dnlc_purgedp(tvc);
        }
        ReleaseReadLock(&yex_xvcache);
        if (tvc)
            yex_PutVCache(tvc);
    }
}

// Returns with yex_dynrootDirLock read-locked, even when all arguments are null; the image pointer
// stays valid until yex_PutDynroot, which must follow every call. The first use builds the image,
// and the read lock is dropped around that because yex_RefreshDynroot takes the same lock for
// writing.
void yex_GetDynroot(char **image, int32_t *len, struct YEXFetchStatus *status)
{
    ObtainReadLock(&yex_dynrootDirLock);
    if (yex_dynrootDir == nullptr) {
        ReleaseReadLock(&yex_dynrootDirLock);
        yex_RefreshDynroot();
        ObtainReadLock(&yex_dynrootDirLock);
    }
    if (image)
        *image = yex_dynrootDir;
    if (len)
        *len = yex_dynrootDirLen;
    if (status)
        rootStatus(status);
}

void yex_PutDynroot(void)
{
    ReleaseReadLock(&yex_dynrootDirLock);
}

// Returns 1 when avc is the root or one of its entries and its status, and for an entry its link
// text, has been filled in. The status may have been overwritten even when 0 is returned.
int yex_DynrootNewVnode(struct VCache *avc, struct YEXFetchStatus *status)
{
    YEX_STATCNT(DynrootNewVnode);
    if (!yex_dynrootEnable)
        return 0;
    if (yex_IsDynroot(avc)) {
        yex_GetDynroot(nullptr, nullptr, status);
        yex_PutDynroot();
        return 1;
    }
    if (avc->fid.Cell != 1 || avc->fid.Fid.Volume != 1)
        return 0;
    memset(status, 0, sizeof *status);
    status->FileType = 3;
    status->LinkCount = 1;
    status->DataVersion = 1;
    status->CallerAccess = 9;
    status->AnonymousAccess = 9;
    status->ParentVnode = 1;
    status->ParentUnique = 1;
    uint32_t kind = avc->fid.Fid.Vnode >> 24;
    int32_t index = (int32_t)(avc->fid.Fid.Vnode & 0xFFFFFF);

    if (kind == YEX_DYNROOT_VNODE_SYMLINK) {
        int found = 0;
        // The target is handed over under the list lock, as a remove could otherwise free it
        // meanwhile.
        ObtainReadLock(&yex_dynSymlinkLock);
        for (struct DynSymlink *ts = yex_dynSymlinkBase; ts; ts = ts->next) {
            if (ts->index != index)
                continue;
            uint32_t tlen = (uint32_t)strlen(ts->target);
            found = yex_SetLinkData(avc, ts->target, tlen) == 0;
            status->Length = tlen;
            status->UnixModeBits = 0755;
            break;
        }
        ReleaseReadLock(&yex_dynSymlinkLock);
        return found;
    }
    if (kind != YEX_DYNROOT_VNODE_CELL) {
        yex_warn("dynroot vnode inconsistency, unknown VNTYPE %d\n", (int)kind);
        return 0;
    }
    // Undoes the numbering of yex_RefreshDynroot: index 14 has bit 1 set, so it is the read-write
    // form of cell 14 >> 2 = 3.
    int rw = index & 2;
    struct Cell *c = yex_GetCellByIndex(index >> 2, READ_LOCK, 1);
    if (c == nullptr) {
        yex_warn("dynroot vnode inconsistency, can't find cell %d\n", index >> 2);
        return 0;
    }
    // The 16 spare bytes cover the most that is added to a name, '%' with ":root.cell" and the NUL
    // (12 bytes), and also the word "unknown", so the text is not cut and tlen is its true length.
    size_t size = strlen(c->cellName) + (c->realName ? strlen(c->realName) : 0) + 16;
    char *text = static_cast<char *>(yex_osi_Alloc(size));
    if (text == nullptr)
        return 0;
    uint16_t mode;
    int32_t tlen = cellLinkText(c, rw, text, size, &mode);
    int ok = yex_SetLinkData(avc, text, (uint32_t)tlen) == 0;
    yex_osi_Free(text, size);
    status->Length = (uint32_t)tlen;
    status->UnixModeBits = mode;
    return ok;
}

// Works for uid 0 only, and only on links: a cell's name gives EROFS and an unknown name ENOENT.
int yex_DynrootVOPRemove(struct VCache *, struct Cred *acred, const char *aname)
{
    YEX_STATCNT(DynrootVOPRemove);
    if (acred->cr_uid != 0)
        return EPERM;
    int found = 0;
    ObtainWriteLock(&yex_dynSymlinkLock, 97);
    for (struct DynSymlink **tpp = &yex_dynSymlinkBase; *tpp; tpp = &(*tpp)->next) {
        struct DynSymlink *ts = *tpp;
        if (yex_strcasecmp(ts->name, aname) != 0)
            continue;
        *tpp = ts->next;
        freeLink(ts);
        // Counts as a change, or the rebuilt image would keep its old version.
        yex_dynSymlinkIndex++;
        found = 1;
        break;
    }
    ReleaseWriteLock(&yex_dynSymlinkLock);
    if (found) {
        yex_RefreshDynroot();
        return 0;
    }
    return yex_GetCellByName2(aname, READ_LOCK, 0) ? EROFS : ENOENT;
}

int yex_DynrootVOPSymlink(struct VCache *, struct Cred *acred, const char *aname, const char *atargetName)
{
    YEX_STATCNT(DynrootVOPSymlink);
    if (acred->cr_uid != 0)
        return EPERM;
    if (yex_GetCellByName2(aname, READ_LOCK, 0))
        return EEXIST;
    // A name the image could not hold is refused rather than left out.
    if (!fitsPage(aname))
        return ENAMETOOLONG;
    ObtainWriteLock(&yex_dynSymlinkLock, 91);
    for (struct DynSymlink *ts = yex_dynSymlinkBase; ts; ts = ts->next) {
        if (yex_strcasecmp(ts->name, aname) == 0) {
            ReleaseWriteLock(&yex_dynSymlinkLock);
            return EEXIST;
        }
    }
    auto *ts = static_cast<struct DynSymlink *>(yex_osi_Alloc(sizeof(struct DynSymlink)));
    char *name = ts ? yexi_strdup(aname) : nullptr;
    char *target = name ? yexi_strdup(atargetName) : nullptr;
    if (target == nullptr) {
        yexi_strfree(name);
        if (ts)
            yex_osi_Free(ts, sizeof *ts);
        ReleaseWriteLock(&yex_dynSymlinkLock);
        return ENOMEM;
    }
    // Numbers are not reused after a remove: with the counter at 0, making a link takes 0,
    // removing it moves the counter to 2, and the next link takes 2.
    ts->index = yex_dynSymlinkIndex++;
    ts->next = yex_dynSymlinkBase;
    ts->name = name;
    ts->target = target;
    yex_dynSymlinkBase = ts;
    ReleaseWriteLock(&yex_dynSymlinkLock);
    // Comes after the release above because it takes yex_dynSymlinkLock for reading.
    yex_RefreshDynroot();
    return 0;
}
