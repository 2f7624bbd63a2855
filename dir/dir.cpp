// Operations on a cached directory's pages: the name hash, lookups along a
// hash chain, adding and deleting entries, a new directory, its length and
// its listing. Pages come from file servers, so nothing in them is taken on
// trust: a chain is walked at most as many steps as the directory has
// blobs, every entry number is checked against the directory's pages, and
// every name must end, within DIR_MAXNAME bytes, inside its page.
#include "dir.h"

#include <stddef.h>
#include <string.h>

namespace {

inline char *EntryName(struct DirEntry *ep)
{
    return reinterpret_cast<char *>(ep) + offsetof(struct DirEntry, name);
}

inline int BitSet(const struct DirPageHeader *ph, int blob)
{
    return ph->freebitmap[blob >> 3] & (1 << (blob & 7));
}

// The pages of a directory by its header: the page count, or for an older
// directory (count 0) the pages its allocation map marks as made; a map
// marking all of its pages says nothing of those past it.
int DirPages(const struct DirHeader *dhp)
{
    int n = dir_get16(dhp->header.pgcount);
    if (n != 0)
        return n > DIR_MAXPAGES ? DIR_MAXPAGES : n;
    for (int i = 0; i < DIR_MAPPAGES; i++)
        if (dhp->alloMap[i] != DIR_ABSENT)
            n++;
    return n == DIR_MAPPAGES ? DIR_MAXPAGES : n;
}

// 1 when an entry number can name an entry of a directory of that many
// pages: not a page header, not the directory header.
int EntryInRange(int32_t e, int pages)
{
    int page = e / DIR_EPP, blob = e % DIR_EPP;
    return e > 0 && page < pages && blob != 0 && (page != 0 || blob >= DIR_HEADERBLOBS);
}

// One step along a chain: the held entry e, or NULL (released nothing)
// when e is out of range, unreadable or unsound, or the walk has gone on
// longer than the directory has blobs (a chain that loops).
struct DirEntry *ChainEntry(int32_t *ident, int32_t e, int pages, int *steps)
{
    if (++*steps > pages * DIR_EPP || !EntryInRange(e, pages))
        return nullptr;
    auto *ep = static_cast<struct DirEntry *>(yex_dir_GetBlob(ident, e));
    if (ep && yex_dir_EntryNameLength(ep, e) < 0) {
        DRelease(ep, 0);
        return nullptr;
    }
    return ep;
}

// The entry of name, held, with the field that points at it (its hash-table
// slot or the previous entry's next field), held too: 0; ENOENT when the
// name is absent; EIO when page 0 or the chain cannot be read soundly.
int FindItem(int32_t *ident, const char *name, struct DirEntry **entp, uint16_t **prevp)
{
    auto *dhp = static_cast<struct DirHeader *>(DRead(ident, 0));
    if (dhp == nullptr)
        return EIO;
    int pages = DirPages(dhp), steps = 0;
    uint16_t *prev = &dhp->hashTable[yex_dir_Hash(name)];
    void *prevbuf = dhp;
    for (int32_t e = dir_get16(*prev); e != 0;) {
        struct DirEntry *ep = ChainEntry(ident, e, pages, &steps);
        if (ep == nullptr) {
            DRelease(prevbuf, 0);
            return EIO;
        }
        if (strcmp(EntryName(ep), name) == 0) {
            *entp = ep;
            *prevp = prev;
            return 0;
        }
        DRelease(prevbuf, 0);
        prev = &ep->next;
        prevbuf = ep;
        e = dir_get16(ep->next);
    }
    DRelease(prevbuf, 0);
    return ENOENT;
}

// Makes page p of a directory: a cleared page with its header.
int AddPage(int32_t *ident, int32_t p)
{
    auto *pp = static_cast<struct DirPage *>(DNew(ident, p));
    if (pp == nullptr)
        return -1;
    memset(pp, 0, DIR_PAGESIZE);
    pp->header.tag = dir_put16(DIR_TAG);
    pp->header.freecount = DIR_EPP - 1;
    pp->header.freebitmap[0] = 1;
    DRelease(pp, 1);
    return 0;
}

// Takes the first run of n free blobs, first fit, page by page, making
// pages as needed: its entry number, or -1 when none can be had.
int32_t FindBlobs(int32_t *ident, int n)
{
    auto *dhp = static_cast<struct DirHeader *>(DRead(ident, 0));
    if (dhp == nullptr)
        return -1;
    for (int32_t p = 0; p < DIR_MAXPAGES; p++) {
        if (p < DIR_MAPPAGES && dhp->alloMap[p] < n)
            continue;
        int made = 0;
        if (p >= DIR_MAPPAGES) {
            int count = dir_get16(dhp->header.pgcount);
            if (count == 0) {
                count = DIR_MAPPAGES;
                dhp->header.pgcount = dir_put16(DIR_MAPPAGES);
            }
            if (p >= count) {
                if (AddPage(ident, p) != 0)
                    break;
                made = 1;
            }
        } else if (p > 0 && dhp->alloMap[p] == DIR_ABSENT) {
            if (AddPage(ident, p) != 0)
                break;
            dhp->alloMap[p] = DIR_EPP - 1;
            made = 1;
        }
        if (made)
            dhp->header.pgcount = dir_put16((uint32_t)p + 1);
        auto *pp = static_cast<struct DirPage *>(DRead(ident, p));
        if (pp == nullptr)
            break;
        int full = 1;
        for (int i = 0; i < 8 && full; i++)
            full = pp->header.freebitmap[i] == 0xff;
        if (full) {
            DRelease(pp, 0);
            continue;
        }
        // never inside the page header or the directory header
        for (int b = p == 0 ? DIR_HEADERBLOBS : 1; b + n <= DIR_EPP; b++) {
            int k = 0;
            while (k < n && !BitSet(&pp->header, b + k))
                k++;
            if (k < n) {
                b += k;
                continue;
            }
            if (p < DIR_MAPPAGES)
                dhp->alloMap[p] = (uint8_t)(dhp->alloMap[p] - n);
            DRelease(dhp, 1);
            for (k = 0; k < n; k++)
                pp->header.freebitmap[(b + k) >> 3] |= (uint8_t)(1 << ((b + k) & 7));
            DRelease(pp, 1);
            return p * DIR_EPP + b;
        }
        DRelease(pp, 0);
    }
    DRelease(dhp, 1);
    return -1;
}

void FreeBlobs(int32_t *ident, int32_t first, int n)
{
    int32_t p = first / DIR_EPP;
    auto *dhp = static_cast<struct DirHeader *>(DRead(ident, 0));
    if (dhp == nullptr)
        return;
    if (p < DIR_MAPPAGES)
        dhp->alloMap[p] = (uint8_t)(dhp->alloMap[p] + n);
    DRelease(dhp, 1);
    auto *pp = static_cast<struct DirPage *>(DRead(ident, p));
    if (pp == nullptr)
        return;
    for (int b = first - p * DIR_EPP, k = 0; k < n; k++)
        pp->header.freebitmap[(b + k) >> 3] &= (uint8_t)~(1 << ((b + k) & 7));
    DRelease(pp, 1);
}

} // namespace

int yex_dir_NameBlobs(const char *name)
{
    return 1 + ((int)strlen(name) + 16) / DIR_BLOBSIZE;
}

int yex_dir_Hash(const char *name)
{
    uint32_t h = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
        h = h * 173 + *p;
    int i = (int)(h & (DIR_NHASH - 1));
    if (i != 0 && (int32_t)h < 0)
        i = DIR_NHASH - i;
    return i;
}

int yex_dir_EntryNameLength(const struct DirEntry *ep, int32_t blobno)
{
    int blob = blobno % DIR_EPP;
    int room = (DIR_EPP - blob) * DIR_BLOBSIZE - (int)offsetof(struct DirEntry, name);
    if (room > DIR_MAXNAME + 1)
        room = DIR_MAXNAME + 1;
    const char *name = reinterpret_cast<const char *>(ep) + offsetof(struct DirEntry, name);
    const void *end = memchr(name, 0, (size_t)room);
    if (end == nullptr)
        return -1;
    int len = (int)(static_cast<const char *>(end) - name);
    if (blob + 1 + (len + 16) / DIR_BLOBSIZE > DIR_EPP)
        return -1;
    return len;
}

void *yex_dir_GetBlob(int32_t *ident, int32_t blobno)
{
    if (blobno < 0 || blobno >= DIR_MAXPAGES * DIR_EPP)
        return nullptr;
    char *p = static_cast<char *>(DRead(ident, blobno / DIR_EPP));
    if (p == nullptr)
        return nullptr;
    return p + (blobno % DIR_EPP) * DIR_BLOBSIZE;
}

int yex_dir_LookupOffset(int32_t *ident, const char *name, struct YEXFid *fid, int32_t *offset)
{
    struct DirEntry *ep;
    uint16_t *prev;
    int code = FindItem(ident, name, &ep, &prev);
    if (code)
        return code;
    DRelease(prev, 0);
    fid->Vnode = dir_get32(ep->vnode);
    fid->Unique = dir_get32(ep->unique);
    if (offset)
        *offset = DVOffset(ep);
    DRelease(ep, 0);
    return 0;
}

int yex_dir_Lookup(int32_t *ident, const char *name, struct YEXFid *fid)
{
    return yex_dir_LookupOffset(ident, name, fid, nullptr);
}

int yex_dir_Create(int32_t *ident, const char *name, const struct YEXFid *fid)
{
    size_t len = strlen(name);
    // an empty name, or one no file server takes (and no page could hold)
    if (len == 0 || len > DIR_MAXNAME)
        return EINVAL;
    struct DirEntry *ep;
    uint16_t *prev;
    int code = FindItem(ident, name, &ep, &prev);
    if (code == 0) {
        DRelease(ep, 0);
        DRelease(prev, 0);
        return EEXIST;
    }
    if (code != ENOENT)
        return code;
    int32_t first = FindBlobs(ident, yex_dir_NameBlobs(name));
    if (first < 0)
        return EFBIG;
    ep = static_cast<struct DirEntry *>(yex_dir_GetBlob(ident, first));
    if (ep == nullptr)
        return EIO;
    ep->flag = 1;
    ep->vnode = dir_put32(fid->Vnode);
    ep->unique = dir_put32(fid->Unique);
    memcpy(EntryName(ep), name, len + 1);
    auto *dhp = static_cast<struct DirHeader *>(DRead(ident, 0));
    if (dhp == nullptr) {
        DRelease(ep, 1);
        return EIO;
    }
    uint16_t *slot = &dhp->hashTable[yex_dir_Hash(name)];
    ep->next = *slot;
    *slot = dir_put16((uint32_t)first);
    DRelease(dhp, 1);
    DRelease(ep, 1);
    return 0;
}

int yex_dir_Delete(int32_t *ident, const char *name)
{
    struct DirEntry *ep;
    uint16_t *prev;
    int code = FindItem(ident, name, &ep, &prev);
    if (code)
        return code;
    *prev = ep->next;
    DRelease(prev, 1);
    int32_t offset = DVOffset(ep);
    int n = yex_dir_NameBlobs(EntryName(ep));
    DRelease(ep, 0);
    FreeBlobs(ident, offset / DIR_BLOBSIZE, n);
    return 0;
}

int yex_dir_MakeDir(int32_t *ident, const struct YEXFid *me, const struct YEXFid *parent)
{
    auto *dhp = static_cast<struct DirHeader *>(DNew(ident, 0));
    if (dhp == nullptr)
        return EIO;
    memset(dhp, 0, DIR_PAGESIZE);
    dhp->header.pgcount = dir_put16(1);
    dhp->header.tag = dir_put16(DIR_TAG);
    dhp->header.freecount = DIR_EPP - DIR_HEADERBLOBS;
    dhp->header.freebitmap[0] = 0xff;
    dhp->header.freebitmap[1] = 0x1f;
    dhp->alloMap[0] = DIR_EPP - DIR_HEADERBLOBS;
    for (int i = 1; i < DIR_MAPPAGES; i++)
        dhp->alloMap[i] = DIR_ABSENT;
    DRelease(dhp, 1);
    int code = yex_dir_Create(ident, ".", me);
    if (code == 0)
        code = yex_dir_Create(ident, "..", parent);
    return code;
}

int yex_dir_Length(int32_t *ident)
{
    auto *dhp = static_cast<struct DirHeader *>(DRead(ident, 0));
    if (dhp == nullptr)
        return 0;
    int pages = dir_get16(dhp->header.pgcount);
    if (pages == 0) {
        for (int i = 0; i < DIR_MAPPAGES; i++)
            if (dhp->alloMap[i] != DIR_ABSENT)
                pages++;
    }
    DRelease(dhp, 0);
    return pages * DIR_PAGESIZE;
}

int yex_dir_EnumerateDir(int32_t *ident, yex_dirEnumProc proc, void *arg)
{
    auto *dhp = static_cast<struct DirHeader *>(DRead(ident, 0));
    if (dhp == nullptr)
        return EIO;
    int pages = DirPages(dhp), steps = 0, code = 0;
    for (int i = 0; i < DIR_NHASH && code == 0; i++) {
        for (int32_t e = dir_get16(dhp->hashTable[i]); e != 0;) {
            struct DirEntry *ep = ChainEntry(ident, e, pages, &steps);
            if (ep == nullptr) {
                code = EIO;
                break;
            }
            (*proc)(arg, EntryName(ep), (int32_t)dir_get32(ep->vnode), (int32_t)dir_get32(ep->unique));
            e = dir_get16(ep->next);
            DRelease(ep, 0);
        }
    }
    DRelease(dhp, 0);
    return code;
}

int yex_dir_IsEmpty(int32_t *ident)
{
    auto *dhp = static_cast<struct DirHeader *>(DRead(ident, 0));
    if (dhp == nullptr)
        return 0;
    int pages = DirPages(dhp), steps = 0, found = 0;
    for (int i = 0; i < DIR_NHASH && !found; i++) {
        for (int32_t e = dir_get16(dhp->hashTable[i]); e != 0;) {
            struct DirEntry *ep = ChainEntry(ident, e, pages, &steps);
            if (ep == nullptr) {
                found = 1; // what cannot be walked is never called empty
                break;
            }
            const char *n = EntryName(ep);
            if (strcmp(n, ".") != 0 && strcmp(n, "..") != 0)
                found = 1;
            e = dir_get16(ep->next);
            DRelease(ep, 0);
            if (found)
                break;
        }
    }
    DRelease(dhp, 0);
    return found;
}
