// The page buffers: a fixed pool of 2048-byte pages of directory cache
// files, found by (identity, page) through 128 hash chains and replaced
// least recently used first.
#include "dir.h"

#include <string.h>

struct DirBuffer *Buffers;
char *BufferData;
int nbuffers;
int32_t timecounter;
struct Lock yex_bufferLock;
int dinit_flag;

namespace {

struct DirBuffer *phTable[DIR_NHASH];

inline void countPerf(int w)
{
    yex_stats_cmperf.words[w] = (int32_t)((uint32_t)yex_stats_cmperf.words[w] + 1);
}

inline int pHash(int32_t ident, int32_t page)
{
    return (int)((ident & 0x7c) | (page & 3));
}

// The stamp counter runs on past the largest value into the negative ones,
// where the next choice of a victim starts it again.
inline int32_t nextStamp(void)
{
    int32_t t = timecounter;
    timecounter = (int32_t)((uint32_t)timecounter + 1);
    return t;
}

// Moves a buffer to the chain of its (new) identity and page.
void FixupBucket(struct DirBuffer *ap)
{
    struct DirBuffer **lp = &phTable[ap->hashIndex];
    for (struct DirBuffer *tp = *lp; tp; tp = tp->hashNext) {
        if (tp == ap) {
            *lp = tp->hashNext;
            break;
        }
        lp = &tp->hashNext;
    }
    int i = pHash(ap->ident, ap->page);
    ap->hashIndex = (uint8_t)i;
    ap->hashNext = phTable[i];
    phTable[i] = ap;
}

// Writes a dirty page back; 0 when all of it reached the file. A buffer
// that lost its identity (dropped while a holder still marked it dirty)
// has nowhere to go.
int WriteBack(struct DirBuffer *tb)
{
    if (tb->ident == -1) {
        tb->dirty = 0;
        return 0;
    }
    void *f = yex_dirFileOps->open(tb->ident);
    if (f == nullptr)
        return -1;
    int code = yex_dirFileOps->write(f, tb->page * DIR_PAGESIZE, tb->data, DIR_PAGESIZE);
    yex_dirFileOps->close(f);
    if (code != DIR_PAGESIZE)
        return -1;
    tb->dirty = 0;
    countPerf(YEX_PERF_DIR_WRITES);
    return 0;
}

// Picks the buffer for (ident, page), caller holding yex_bufferLock for
// writing: the unheld one used longest ago. A dirty page whose write-back
// fails stays in its buffer (it is never dropped) and another is chosen.
struct DirBuffer *yex_newslot(int32_t ident, int32_t page, struct DirBuffer *lp)
{
    for (int tries = 0;; tries++) {
        if (lp && lp->lockers != 0)
            lp = nullptr;
        if (timecounter < 0) {
            timecounter = 1;
            for (int i = 0; i < nbuffers; i++)
                Buffers[i].accesstime = 0;
            for (int i = 0; lp == nullptr && i < nbuffers; i++)
                if (Buffers[i].lockers == 0)
                    lp = &Buffers[i];
        } else {
            for (int i = 0; i < nbuffers; i++) {
                struct DirBuffer *tp = &Buffers[i];
                if (tp->lockers == 0 && (lp == nullptr || tp->accesstime < lp->accesstime))
                    lp = tp;
            }
        }
        if (lp == nullptr || tries == nbuffers) {
            yex_warn("all buffers locked");
            return nullptr;
        }
        if (lp->dirty && WriteBack(lp) != 0) {
            lp->accesstime = nextStamp();
            lp = nullptr;
            continue;
        }
        lp->ident = ident;
        lp->page = page;
        lp->accesstime = nextStamp();
        FixupBucket(lp);
        return lp;
    }
}

// The buffer for (ident, page), caller holding yex_bufferLock for writing:
// locked (site) and held, the pool lock given up; NULL when none is free.
struct DirBuffer *TakeSlot(int32_t ident, int32_t page, struct DirBuffer *hint, int site)
{
    struct DirBuffer *tb = yex_newslot(ident, page, hint);
    if (tb == nullptr) {
        ReleaseWriteLock(&yex_bufferLock);
        return nullptr;
    }
    ObtainWriteLock(&tb->lock, site);
    ReleaseWriteLock(&yex_bufferLock);
    tb->lockers++;
    return tb;
}

struct DirBuffer *BufferOf(const void *p)
{
    uintptr_t a = (uintptr_t)p, base = (uintptr_t)BufferData;
    if (BufferData == nullptr || a < base || a >= base + (uintptr_t)nbuffers * DIR_PAGESIZE)
        return nullptr;
    return &Buffers[(a - base) / DIR_PAGESIZE];
}

} // namespace

void DInit(int abuffers)
{
    if (dinit_flag)
        return;
    dinit_flag = 1;
    Lock_Init(&yex_bufferLock);
    Buffers = static_cast<struct DirBuffer *>(yex_osi_Alloc(abuffers * sizeof(struct DirBuffer)));
    BufferData = static_cast<char *>(yex_osi_Alloc(abuffers * DIR_PAGESIZE));
    timecounter = 1;
    for (int i = 0; i < DIR_NHASH; i++)
        phTable[i] = nullptr;
    for (int i = 0; i < abuffers; i++) {
        struct DirBuffer *tb = &Buffers[i];
        memset(tb, 0, sizeof *tb);
        Lock_Init(&tb->lock);
        tb->ident = -1;
        tb->data = &BufferData[i * DIR_PAGESIZE];
    }
    nbuffers = abuffers;
    yex_stats_cmperf.words[YEX_PERF_DIR_BUFFERS] = abuffers;
}

void *DRead(int32_t *ident, int32_t page)
{
    int32_t id = *ident;
    ObtainWriteLock(&yex_bufferLock, 256);
    for (;;) {
        int i = pHash(id, page);
        struct DirBuffer *tb = phTable[i], *last = nullptr;
        int depth = 0;
        for (; tb; last = tb, tb = tb->hashNext, depth++) {
            if (tb->ident == id && tb->page == page)
                break;
        }
        if (tb) {
            if (depth > 0) {
                last->hashNext = tb->hashNext;
                tb->hashNext = phTable[i];
                phTable[i] = tb;
            }
            ObtainWriteLock(&tb->lock, depth == 0 ? 257 : depth == 1 ? 258 : 259);
            // The lock may have been waited for: the reader that held it
            // can have given the buffer up meanwhile, or it was dropped.
            if (tb->ident != id || tb->page != page) {
                ReleaseWriteLock(&tb->lock);
                continue;
            }
            ReleaseWriteLock(&yex_bufferLock);
            tb->lockers++;
            tb->accesstime = nextStamp();
            countPerf(YEX_PERF_DIR_HITS);
            ReleaseWriteLock(&tb->lock);
            return tb->data;
        }

        countPerf(YEX_PERF_DIR_MISSES);
        tb = TakeSlot(id, page, last, 260);
        if (tb == nullptr)
            return nullptr;
        void *f = yex_dirFileOps->open(id);
        int code = -1;
        if (f) {
            code = yex_dirFileOps->read(f, page * DIR_PAGESIZE, tb->data, DIR_PAGESIZE);
            yex_dirFileOps->close(f);
        }
        // past the end of the file, or a short read
        if (code != DIR_PAGESIZE) {
            tb->lockers--;
            tb->ident = -1;
            ReleaseWriteLock(&tb->lock);
            return nullptr;
        }
        ReleaseWriteLock(&tb->lock);
        return tb->data;
    }
}

void *DNew(int32_t *ident, int32_t page)
{
    int32_t id = *ident;
    ObtainWriteLock(&yex_bufferLock, 264);
    // A page made anew replaces whatever the pool still held of it.
    for (struct DirBuffer *tb = phTable[pHash(id, page)]; tb; tb = tb->hashNext) {
        if (tb->ident == id && tb->page == page) {
            tb->ident = -1;
            tb->dirty = 0;
        }
    }
    struct DirBuffer *tb = TakeSlot(id, page, nullptr, 265);
    if (tb == nullptr)
        return nullptr;
    ReleaseWriteLock(&tb->lock);
    return tb->data;
}

void DRelease(void *loc, int flag)
{
    if (loc == nullptr)
        return;
    struct DirBuffer *tb = BufferOf(loc);
    if (tb == nullptr)
        return;
    ObtainWriteLock(&tb->lock, 261);
    tb->lockers--;
    if (flag)
        tb->dirty = 1;
    ReleaseWriteLock(&tb->lock);
}

int32_t DVOffset(void *ap)
{
    struct DirBuffer *tb = BufferOf(ap);
    if (tb == nullptr)
        return -1;
    return tb->page * DIR_PAGESIZE + (int32_t)((static_cast<char *>(ap) - BufferData) % DIR_PAGESIZE);
}

void DFlush(void)
{
    ObtainReadLock(&yex_bufferLock);
    for (int i = 0; i < nbuffers; i++) {
        struct DirBuffer *tb = &Buffers[i];
        if (!tb->dirty)
            continue;
        ObtainWriteLock(&tb->lock, 263);
        tb->lockers++;
        ReleaseReadLock(&yex_bufferLock);
        // a failed write leaves the page dirty for the next flush
        if (tb->dirty)
            WriteBack(tb);
        tb->lockers--;
        ReleaseWriteLock(&tb->lock);
        ObtainReadLock(&yex_bufferLock);
    }
    ReleaseReadLock(&yex_bufferLock);
}

void DZap(int32_t *ident)
{
    int32_t id = *ident;
    ObtainReadLock(&yex_bufferLock);
    for (int k = 0; k < 4; k++) {
        for (struct DirBuffer *tb = phTable[(id & 0x7c) | k]; tb; tb = tb->hashNext) {
            if (tb->ident != id)
                continue;
            ObtainWriteLock(&tb->lock, 262);
            tb->ident = -1;
            tb->dirty = 0;
            ReleaseWriteLock(&tb->lock);
        }
    }
    ReleaseReadLock(&yex_bufferLock);
}

// Every shutdown here is a cold one: the pool goes, and DInit may make it
// again.
void shutdown_bufferpackage(void)
{
    if (!dinit_flag)
        return;
    DFlush();
    yex_osi_Free(Buffers, nbuffers * sizeof(struct DirBuffer));
    yex_osi_Free(BufferData, nbuffers * DIR_PAGESIZE);
    Buffers = nullptr;
    BufferData = nullptr;
    nbuffers = 0;
    timecounter = 1;
    for (int i = 0; i < DIR_NHASH; i++)
        phTable[i] = nullptr;
    Lock_Init(&yex_bufferLock);
    dinit_flag = 0;
}

// ---- The disk cache's files, through the OS layer ----

namespace {
void *ufsOpen(int32_t ident)
{
    return osi_UFSOpen((uint32_t)ident);
}
int ufsRead(void *file, int32_t offset, void *buf, int32_t len)
{
    return yex_osi_Read(static_cast<struct osi_file *>(file), offset, buf, len);
}
int ufsWrite(void *file, int32_t offset, const void *buf, int32_t len)
{
    return yex_osi_Write(static_cast<struct osi_file *>(file), offset, buf, len);
}
int ufsClose(void *file)
{
    return osi_UFSClose(static_cast<struct osi_file *>(file));
}
} // namespace

const struct yex_dirFileOps yex_dirUFSFileOps = {ufsOpen, ufsRead, ufsWrite, ufsClose};
const struct yex_dirFileOps *yex_dirFileOps = &yex_dirUFSFileOps;
