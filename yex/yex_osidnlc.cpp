// The name lookup cache: which status entry a name in a directory led to,
// so that a repeated lookup finds it without searching the directory's
// pages. A fixed table of entries in hash chains, reclaimed by a cursor
// over the chains when the free list is empty; no allocation after start.
#include "yex_vcache.h"

struct NameCacheEntry nameCache[NCSIZE];
struct NameCacheEntry *nameHash[NHSIZE];
struct NameCacheEntry *ncfreelist;
uint32_t nameptr;
struct Lock yex_xdnlc;
int32_t yex_usednlc = 1;
uint32_t dnlcstats[10];

namespace {

#define ChainOf(h) ((h) & (NHSIZE - 1))

inline void count(int which)
{
    dnlcstats[which]++;
}

// Entries in use are on exactly one circular chain (prev non-NULL).
void InsertEntry(struct NameCacheEntry *tnc)
{
    uint32_t i = ChainOf(tnc->hash);
    struct NameCacheEntry *head = nameHash[i];
    if (head == nullptr) {
        tnc->next = tnc->prev = tnc;
    } else {
        tnc->next = head;
        tnc->prev = head->prev;
        head->prev->next = tnc;
        head->prev = tnc;
    }
    nameHash[i] = tnc;
}

void RemoveEntry(struct NameCacheEntry *blah)
{
    if (blah->prev == nullptr)
        osi_Panic("bogus free list");
    uint32_t i = ChainOf(blah->hash);
    if (blah->next == blah) {
        nameHash[i] = nullptr;
    } else {
        if (nameHash[i] == blah)
            nameHash[i] = blah->next;
        blah->prev->next = blah->next;
        blah->next->prev = blah->prev;
    }
    blah->prev = nullptr;
    blah->hash = 0;
}

void FreeEntry(struct NameCacheEntry *tnc)
{
    tnc->next = ncfreelist;
    ncfreelist = tnc;
}

// The free list first; then the oldest entry of the first non-empty chain
// at or after the cursor (the cursor stays on the chain it finds, so
// repeated reclaims drain one chain before moving on).
struct NameCacheEntry *GetMeAnEntry(void)
{
    if (ncfreelist) {
        struct NameCacheEntry *tnc = ncfreelist;
        ncfreelist = tnc->next;
        return tnc;
    }
    for (int j = 0; j < NHSIZE + 2; j++) {
        if (nameptr >= NHSIZE)
            nameptr = 0;
        if (nameHash[nameptr])
            break;
        nameptr++;
    }
    if (nameptr >= NHSIZE)
        nameptr = 0;
    struct NameCacheEntry *tnc = nameHash[nameptr];
    if (tnc == nullptr)
        osi_Panic("null tnc in GetMeAnEntry");
    if (tnc->prev == tnc) {
        nameHash[nameptr] = nullptr;
    } else {
        tnc = tnc->prev;
        tnc->prev->next = tnc->next;
        tnc->next->prev = tnc->prev;
    }
    return tnc;
}

// Empties table and chains and rebuilds the free list from the last entry
// down to the first (the caller holds yex_xdnlc for writing).
void ResetCache(void)
{
    memset(nameCache, 0, sizeof nameCache);
    memset(nameHash, 0, sizeof nameHash);
    ncfreelist = nullptr;
    for (int i = 0; i < NCSIZE; i++)
        FreeEntry(&nameCache[i]);
}

// The first entry of the chain with this directory and name (and, when
// hashToo, this stored hash). *cycle when the chain ran past the table.
struct NameCacheEntry *FindEntry(struct VCache *adp, const char *aname, uint32_t key, int hashToo, int *cycle)
{
    *cycle = 0;
    struct NameCacheEntry *head = nameHash[ChainOf(key)];
    if (head == nullptr)
        return nullptr;
    int walked = 0;
    for (struct NameCacheEntry *tnc = head;;) {
        if (tnc->dirp == adp && (!hashToo || tnc->hash == key) && strcmp(tnc->name, aname) == 0)
            return tnc;
        if (tnc->next == head)
            return nullptr;
        if (walked++ > NCSIZE) {
            *cycle = 1;
            return nullptr;
        }
        tnc = tnc->next;
    }
}

} // namespace

// Each byte counts as a signed 8-bit value; 32-bit arithmetic wraps.
uint32_t yex_dnlc_hash(const char *name, size_t *lenp)
{
    uint32_t h = 0;
    size_t n = 0;
    for (; name[n]; n++)
        h = h * 173u + (uint32_t)(int32_t)(int8_t)name[n];
    *lenp = n;
    return h;
}

namespace {
// The name's hash and length when the cache is in use and the name short
// enough to be cached; 0 when the operation returns at once.
int cacheable(const char *aname, uint32_t *key, size_t *len)
{
    if (!yex_usednlc)
        return 0;
    *key = yex_dnlc_hash(aname, len);
    return *len < YEX_NCNAMESIZE;
}
} // namespace

int osi_dnlc_init(void)
{
    Lock_Init(&yex_xdnlc);
    memset(dnlcstats, 0, sizeof dnlcstats);
    ObtainWriteLock(&yex_xdnlc, 223);
    ResetCache();
    nameptr = 0;
    ReleaseWriteLock(&yex_xdnlc);
    return 0;
}

struct VCache *osi_dnlc_lookup(struct VCache *adp, const char *aname, int)
{
    size_t len;
    uint32_t key;
    if (!cacheable(aname, &key, &len))
        return nullptr;
    YEX_ASSERT_GLOCK();
    yex_cmstats[YEX_CS_dnlc_lookup]++;
    count(YEX_DNLC_LOOKUPS);
    ObtainReadLock(&yex_xvcache);
    ObtainReadLock(&yex_xdnlc);
    int cycle;
    struct NameCacheEntry *tnc = FindEntry(adp, aname, key, 0, &cycle);
    struct VCache *tvc = tnc ? tnc->vp : nullptr;
    ReleaseReadLock(&yex_xdnlc);
    if (cycle) {
        ReleaseReadLock(&yex_xvcache);
        yex_warn("DNLC cycle");
        count(YEX_DNLC_CYCLES);
        osi_dnlc_purge();
        return nullptr;
    }
    if (tvc == nullptr) {
        ReleaseReadLock(&yex_xvcache);
        count(YEX_DNLC_MISSES);
        return nullptr;
    }
    // the reference is taken while the status cache cannot recycle it
    atomic_inc(&tvc->v.i_count);
    ReleaseReadLock(&yex_xvcache);
    return tvc;
}

int osi_dnlc_enter(struct VCache *adp, const char *aname, struct VCache *avc, const struct yex_hyper *avno)
{
    size_t len;
    uint32_t key;
    if (!cacheable(aname, &key, &len))
        return 0;
    YEX_ASSERT_GLOCK();
    yex_cmstats[YEX_CS_dnlc_enter]++;
    count(YEX_DNLC_ENTERS);
    // A corrupt chain is cured by emptying the cache; a cache that cannot
    // be emptied at once (its lock is busy) is not entered into.
    for (int tries = 0; tries < 3; tries++) {
        ObtainWriteLock(&yex_xdnlc, 222);
        // a directory that changed since the caller searched it is not trusted
        if (!(adp->states & YEX_VSTATD) || !yex_hsame(&adp->m.DataVersion, avno)) {
            ReleaseWriteLock(&yex_xdnlc);
            return 0;
        }
        int cycle;
        struct NameCacheEntry *tnc = FindEntry(adp, aname, key, 0, &cycle);
        if (cycle) {
            ReleaseWriteLock(&yex_xdnlc);
            yex_warn("DNLC cycle");
            count(YEX_DNLC_CYCLES);
            osi_dnlc_purge();
            continue;
        }
        if (tnc) {
            tnc->vp = avc;
        } else {
            tnc = GetMeAnEntry();
            tnc->dirp = adp;
            tnc->vp = avc;
            tnc->hash = key;
            memcpy(tnc->name, aname, len + 1);
            InsertEntry(tnc);
        }
        ReleaseWriteLock(&yex_xdnlc);
        return 0;
    }
    return 0;
}

int osi_dnlc_remove(struct VCache *adp, const char *aname, void *)
{
    size_t len;
    uint32_t key;
    if (!cacheable(aname, &key, &len))
        return 0;
    YEX_ASSERT_GLOCK();
    yex_cmstats[YEX_CS_dnlc_remove]++;
    count(YEX_DNLC_REMOVES);
    ObtainReadLock(&yex_xdnlc);
    int cycle;
    struct NameCacheEntry *tnc = FindEntry(adp, aname, key, 1, &cycle);
    if (tnc)
        tnc->dirp = nullptr;   // dead from now on
    ReleaseReadLock(&yex_xdnlc);
    // The unlinking never waits: a busy lock leaves the dead entry in its
    // chain until reclaim reuses it.
    if (tnc && NBObtainWriteLock(&yex_xdnlc, 1) == 0) {
        if (tnc->prev) {
            RemoveEntry(tnc);
            FreeEntry(tnc);
        }
        ReleaseWriteLock(&yex_xdnlc);
    }
    return 0;
}

namespace {
int purgeBy(struct VCache *avc, int dirToo, int32_t site)
{
    int writelocked = NBObtainWriteLock(&yex_xdnlc, site) == 0;
    for (int i = 0; i < NCSIZE; i++) {
        struct NameCacheEntry *tnc = &nameCache[i];
        if (tnc->vp == avc || (dirToo && tnc->dirp == avc)) {
            tnc->dirp = tnc->vp = nullptr;
            if (writelocked && tnc->prev) {
                RemoveEntry(tnc);
                FreeEntry(tnc);
            }
        }
    }
    if (writelocked)
        ReleaseWriteLock(&yex_xdnlc);
    return 0;
}
} // namespace

int osi_dnlc_purgedp(struct VCache *adp)
{
    if (!yex_usednlc || adp == nullptr)
        return 0;
    yex_cmstats[YEX_CS_dnlc_purge]++;
    count(YEX_DNLC_PURGEDS);
    return purgeBy(adp, 1, 2);
}

int osi_dnlc_purgevp(struct VCache *avc)
{
    if (!yex_usednlc || avc == nullptr)
        return 0;
    yex_cmstats[YEX_CS_dnlc_purge]++;
    count(YEX_DNLC_PURGEVS);
    return purgeBy(avc, 0, 3);
}

int osi_dnlc_purge(void)
{
    if (!yex_usednlc)
        return 0;
    yex_cmstats[YEX_CS_dnlc_purge]++;
    count(YEX_DNLC_PURGES);
    if (NBObtainWriteLock(&yex_xdnlc, 4) != 0) {
        for (int i = 0; i < NCSIZE; i++)
            nameCache[i].dirp = nameCache[i].vp = nullptr;
        return 0;
    }
    ResetCache();
    ReleaseWriteLock(&yex_xdnlc);
    return 0;
}

int osi_dnlc_purgevol(void *)
{
    if (!yex_usednlc)
        return 0;
    count(YEX_DNLC_PURGEVOLS);
    return osi_dnlc_purge();
}

int osi_dnlc_shutdown(void)
{
    return 0;
}
