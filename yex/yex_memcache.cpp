// The memory back end of the data cache: one block of kernel memory per
// cache slot (the slot number is its identity), with the open, read,
// write, truncate and close operations of the cache operations table,
// their vectored and uio forms, and the fetch and store stream procedures.
#include "yex_dcache.h"
#include "yex_dcache_int.h"

// Current default block size; yex_InitMemCache may replace it, and shutdown_memcache puts it back.
// An entry's real capacity is its own dataSize, since a block can have grown past this value.
int32_t memCacheBlkSize = 8192;
// Number of valid slots. It goes back to 0 whenever memCache is released, so the range check in
// yex_MemCacheOpen then refuses all slot numbers.
int32_t memMaxBlkNumber;
struct MemCacheEntry *memCache;

namespace {

#define MEM_DEFAULT_BLKSIZE 8192

// A block grows only to the size a write needs; the caller holds the
// entry's write lock. 0, or ENOMEM (the old block is kept).
int growBlock(struct MemCacheEntry *mceP, int32_t end)
{
    // Callers rely on size <= dataSize, and a block large enough is left alone. With dataSize
    // 8192, a write ending at 8000 returns here, while one ending at 9000 gets a block of exactly
    // 9000 bytes.
    if (mceP->dataSize >= end)
        return 0;
    char *n = static_cast<char *>(yex_osi_Alloc((size_t)end));
    if (n == nullptr)
        return ENOMEM;
    {
        // Only the used bytes are carried over. The rest of the new block is uninitialised until
        // zeroGap or the write itself fills it.
        osi_GlockDropped g;
        memcpy(n, mceP->data, (size_t)mceP->size);
    }
    // The old block is freed with its own dataSize, so this must come before dataSize is
    // overwritten; yex_osi_Free takes the size off the byte count.
    yex_osi_Free(mceP->data, (size_t)mceP->dataSize);
    mceP->data = n;
    mceP->dataSize = end;
    return 0;
}

// Where a write of size bytes at offset ends; -1 when it cannot be held
// (a negative offset or size, or past 2 GB).
int32_t writeEnd(int32_t offset, int32_t size)
{
    // The sum is formed in 64 bits because a 32-bit one could overflow before the comparison.
    // Offset 2147483000 with size 1000 gives 2147484000, which is above INT32_MAX and yields -1.
    if (offset < 0 || size < 0 || (int64_t)offset + size > INT32_MAX)
        return -1;
    return offset + size;
}

// Zeroes the gap a write beyond the used bytes leaves.
void zeroGap(struct MemCacheEntry *mceP, int32_t offset)
{
    // Bytes past size may be left from before a truncation or never set, so they have to be
    // cleared before size moves over them. With size 100 and offset 150, bytes 100 to 149 are
    // zeroed.
    if (mceP->size < offset) {
        osi_GlockDropped g;
        memset(mceP->data + mceP->size, 0, (size_t)(offset - mceP->size));
    }
}

// Bytes a read at offset may copy: min(size, used - offset), never below 0.
int32_t readable(struct MemCacheEntry *mceP, int32_t offset, int32_t size)
{
    // The offset is tested first, so the subtraction below is always positive. With 100 bytes
    // used, a read of 20 at offset 90 gets 10, and one at offset 100 gets 0.
    if (offset < 0 || size <= 0 || offset >= mceP->size)
        return 0;
    int32_t n = mceP->size - offset;
    return n < size ? n : size;
}

} // namespace

// Sets up the slot table and gives each slot a zeroed block of memCacheBlkSize bytes. It either
// completes or undoes everything and returns ENOMEM. A blkSize of 0 keeps the current block size.
int yex_InitMemCache(int64_t bytes, int32_t blkSize, int flags)
{
    (void)flags;
    if (blkSize)
        memCacheBlkSize = blkSize;
    // The division rounds down: 1000000 bytes at 8192 per block make 122 slots, and the remaining
    // 576 bytes go unused.
    memMaxBlkNumber = (int32_t)(bytes / memCacheBlkSize);
    memCache = static_cast<struct MemCacheEntry *>(
        yex_osi_Alloc((size_t)memMaxBlkNumber * sizeof(struct MemCacheEntry)));
    // A count of 0 does not end up here: yex_osi_Alloc answers a zero size with a non-null
    // address, which yex_osi_Free later ignores.
    if (memCache == nullptr) {
        memMaxBlkNumber = 0;
        yex_warn("yexd:  memCache allocation failure at %d KB.\n", 0);
        return ENOMEM;
    }
    memset(memCache, 0, (size_t)memMaxBlkNumber * sizeof(struct MemCacheEntry));
    for (int32_t i = 0; i < memMaxBlkNumber; i++) {
        memCache[i].size = 0;
        memCache[i].dataSize = memCacheBlkSize;
        Lock_Init(&memCache[i].afs_memLock);
        memCache[i].data = static_cast<char *>(yex_osi_Alloc((size_t)memCacheBlkSize));
        if (memCache[i].data == nullptr) {
            yex_warn("yexd:  memCache allocation failure at %d KB.\n",
                     (int)((int64_t)i * memCacheBlkSize / 1024));
            // Only slots below i own a block at this point; slot i failed and the later ones are
            // still null from the memset.
            for (int32_t j = 0; j < i; j++)
                yex_osi_Free(memCache[j].data, (size_t)memCache[j].dataSize);
            yex_osi_Free(memCache, (size_t)memMaxBlkNumber * sizeof(struct MemCacheEntry));
            memCache = nullptr;
            memMaxBlkNumber = 0;
            return ENOMEM;
        }
        memset(memCache[i].data, 0, (size_t)memCacheBlkSize);
    }
    return 0;
}

// Turns a slot number into the entry pointer that the other operations take as their file
// argument. Nothing is allocated or counted per open, which is why yex_MemCacheClose has nothing
// to undo.
void *yex_MemCacheOpen(int32_t blkno)
{
    if (blkno < 0 || blkno >= memMaxBlkNumber)
        osi_Panic("yex_MemCacheOpen: invalid block #");
    return &memCache[blkno];
}

int yex_MemCacheClose(void *)
{
    return 0;
}

// Returns the number of bytes copied, which is short at the end of the used data and 0 beyond it;
// there is no error result.
int yex_MemReadBlk(void *file, int32_t offset, void *dest, int32_t size)
{
    auto *mceP = static_cast<struct MemCacheEntry *>(file);
    ObtainReadLock(&mceP->afs_memLock);
    int32_t n = readable(mceP, offset, size);
    if (n > 0) {
        YEX_ASSERT_GLOCK();
        osi_GlockDropped g;
        memcpy(dest, mceP->data + offset, (size_t)n);
    }
    ReleaseReadLock(&mceP->afs_memLock);
    return n;
}

// Scatters one contiguous range over the iovecs in order. The result is below size when the used
// bytes or the iovecs run out first, so a caller needing the full amount must compare, as
// yex_MemCacheStoreProc does.
int yex_MemReadvBlk(struct MemCacheEntry *mceP, int32_t offset, struct rx_iovec *iov, int nio, int32_t size)
{
    ObtainReadLock(&mceP->afs_memLock);
    int32_t n = readable(mceP, offset, size), done = 0;
    YEX_ASSERT_GLOCK();
    {
        osi_GlockDropped g;
        for (int i = 0; i < nio && done < n; i++) {
            // Each step takes the smaller of the iovec's length and what is left. For n = 1500 and
            // iovecs of 1000 bytes, the copies are 1000 and 500.
            int32_t t = (int32_t)iov[i].iov_len < n - done ? (int32_t)iov[i].iov_len : n - done;
            memcpy(iov[i].iov_base, mceP->data + offset + done, (size_t)t);
            done += t;
        }
    }
    ReleaseReadLock(&mceP->afs_memLock);
    return done;
}

// Takes a slot number instead of an entry pointer, and returns uiomove's code rather than a count;
// the caller learns the amount from uio_resid. A read past the used bytes returns 0 and leaves the
// uio untouched.
int yex_MemReadUIO(int32_t blkno, struct uio *uioP)
{
    struct MemCacheEntry *mceP = static_cast<struct MemCacheEntry *>(yex_MemCacheOpen(blkno));
    ObtainReadLock(&mceP->afs_memLock);
    int code = 0;
    int32_t n = readable(mceP, (int32_t)uioP->uio_offset, uioP->uio_resid);
    if (n > 0) {
        YEX_ASSERT_GLOCK();
        osi_GlockDropped g;
        code = uiomove(mceP->data + uioP->uio_offset, n, UIO_READ, uioP);
    }
    ReleaseReadLock(&mceP->afs_memLock);
    return code;
}

// Returns size, or a negative errno so that a failure can't be taken for a byte count. The steps
// depend on their order: grow the block, zero the gap, copy, and only then raise size.
int yex_MemWriteBlk(void *file, int32_t offset, const void *src, int32_t size)
{
    auto *mceP = static_cast<struct MemCacheEntry *>(file);
    int32_t end = writeEnd(offset, size);
    if (end < 0)
        return -EINVAL;
    ObtainWriteLock(&mceP->afs_memLock, 560);
    if (growBlock(mceP, end) != 0) {
        ReleaseWriteLock(&mceP->afs_memLock);
        yex_warn("yex: yex_MemWriteBlk mem alloc failure (%d bytes)\n", (int)end);
        return -ENOMEM;
    }
    zeroGap(mceP, offset);
    {
        YEX_ASSERT_GLOCK();
        osi_GlockDropped g;
        memcpy(mceP->data + offset, src, (size_t)size);
    }
    // size only goes up here; overwriting the middle of the data must not cut off what follows it.
    if (mceP->size < end)
        mceP->size = end;
    ReleaseWriteLock(&mceP->afs_memLock);
    return size;
}

// Gathers the iovecs into one contiguous range. Like yex_MemWriteBlk it reports errors as negative
// values, but its count can be less than size if the iovecs hold less.
int yex_MemWritevBlk(struct MemCacheEntry *mceP, int32_t offset, struct rx_iovec *iov, int nio, int32_t size)
{
    int32_t end = writeEnd(offset, size);
    if (end < 0)
        return -EINVAL;
    ObtainWriteLock(&mceP->afs_memLock, 561);
    if (growBlock(mceP, end) != 0) {
        ReleaseWriteLock(&mceP->afs_memLock);
        yex_warn("yex: yex_MemWriteBlk mem alloc failure (%d bytes)\n", (int)end);
        return -ENOMEM;
    }
    zeroGap(mceP, offset);
    int32_t done = 0;
    {
        YEX_ASSERT_GLOCK();
        osi_GlockDropped g;
        for (int i = 0; i < nio && done < size; i++) {
            int32_t t = (int32_t)iov[i].iov_len < size - done ? (int32_t)iov[i].iov_len : size - done;
            memcpy(mceP->data + offset + done, iov[i].iov_base, (size_t)t);
            done += t;
        }
    }
    // Uses done, not end, so that bytes the iovecs didn't supply are not counted as data.
    if (mceP->size < offset + done)
        mceP->size = offset + done;
    ReleaseWriteLock(&mceP->afs_memLock);
    return done;
}

// Unlike the two writers above, this returns a positive errno or uiomove's code, because no byte
// count shares the return value.
int yex_MemWriteUIO(int32_t blkno, struct uio *uioP)
{
    struct MemCacheEntry *mceP = static_cast<struct MemCacheEntry *>(yex_MemCacheOpen(blkno));
    // Kept in a local because uiomove advances the uio, and the starting offset is still needed
    // afterwards.
    int32_t offset = (int32_t)uioP->uio_offset;
    int32_t end = writeEnd(offset, uioP->uio_resid);
    if (end < 0)
        return EINVAL;
    ObtainWriteLock(&mceP->afs_memLock, 312);
    if (growBlock(mceP, end) != 0) {
        ReleaseWriteLock(&mceP->afs_memLock);
        yex_warn("yex: yex_MemWriteBlk mem alloc failure (%d bytes)\n", (int)end);
        return ENOMEM;
    }
    zeroGap(mceP, offset);
    int code;
    int32_t before = uioP->uio_resid;
    {
        YEX_ASSERT_GLOCK();
        osi_GlockDropped g;
        code = uiomove(mceP->data + offset, uioP->uio_resid, UIO_WRITE, uioP);
    }
    // Counts what was really moved, even if uiomove failed part way. At offset 4096 with 1000
    // bytes asked for and 300 left over, reached is 4796.
    int32_t reached = offset + (before - uioP->uio_resid);
    if (mceP->size < reached)
        mceP->size = reached;
    ReleaseWriteLock(&mceP->afs_memLock);
    return code;
}

// Only shortens: a size at or above the used bytes changes nothing. The cut-off bytes stay in the
// block, and zeroGap clears them if a later write skips over them.
int yex_MemCacheTruncate(void *file, int32_t size)
{
    auto *mceP = static_cast<struct MemCacheEntry *>(file);
    if (size < 0)
        size = 0;
    ObtainWriteLock(&mceP->afs_memLock, 313);
    // A block grown past the block size goes back to it when emptied; without
    // memory for the fresh block the grown one stays.
    if (size == 0 && mceP->dataSize > memCacheBlkSize) {
        char *n = static_cast<char *>(yex_osi_Alloc((size_t)memCacheBlkSize));
        if (n != nullptr) {
            yex_osi_Free(mceP->data, (size_t)mceP->dataSize);
            mceP->data = n;
            mceP->dataSize = memCacheBlkSize;
        }
    }
    if (size < mceP->size)
        mceP->size = size;
    ReleaseWriteLock(&mceP->afs_memLock);
    return 0;
}

// Reads the reply as a series of pieces, each led by its length, and appends them to the slot from
// offset 0. Returns 0 or the first error; what was stored before an error stays in the block.
int yex_MemCacheFetchProc(struct RxCall *acall, void *file, int32_t abase, struct DCache *adc, struct VCache *avc,
                          int32_t *abytesToXferP, int32_t *abytesXferredP, int32_t lengthFound)
{
    auto *mceP = static_cast<struct MemCacheEntry *>(file);
    int foreign = yexi_dcForeign(avc);
    int32_t offset = 0;
    *abytesToXferP = 0;
    *abytesXferredP = 0;
    auto *tiov = static_cast<struct rx_iovec *>(osi_AllocSmallSpace(YEX_SMALLOCSIZ));
    static_assert(16 * sizeof(struct rx_iovec) <= YEX_SMALLOCSIZ, "16 iovecs in a small buffer");
    int code = 0;
    int moreData;
    do {
        int32_t length;
        if (yexi_dcReadLength(acall, foreign, &length, &moreData, &code) != 0)
            break;
        *abytesToXferP += length;
        // The pieces together may not exceed lengthFound. With lengthFound 10000 and 8192 bytes
        // stored, a piece of 4096 would reach 12288 and is refused before any of it is read.
        if (length < 0 || (int64_t)offset + length > lengthFound) {
            code = YEX_DC_BADLENGTH;
            break;
        }
        while (length > 0) {
            int nio = 0;
            int32_t want = length < YEX_LRALLOCSIZ ? length : YEX_LRALLOCSIZ;
            int32_t got = rx_ReadvProc(acall, tiov, &nio, 16, want);
            if (got <= 0) {
                // This break leaves only the inner loop; the nonzero code is what ends the outer
                // one.
                code = -34;
                break;
            }
            *abytesXferredP += got;
            int32_t put = yex_MemWritevBlk(mceP, offset, tiov, nio, got);
            if (put != got) {
                code = EIO;
                break;
            }
            offset += got;
            length -= got;
            // validPos moves only after the bytes are in the block, and readers are woken after
            // that, so a woken reader finds the data its position promises.
            adc->validPos = abase + offset;
            yexi_dcWakeReaders(adc);
        }
    } while (code == 0 && moreData);
    osi_FreeSmallSpace(tiov);
    return code;
}

// Sends alen bytes from the start of the slot, reading them straight into the buffers
// rx_WritevAlloc supplies, so no staging buffer is needed. The 16-iovec limit is the one asserted
// in yex_MemCacheFetchProc.
int yex_MemCacheStoreProc(struct RxCall *acall, void *file, int32_t alen, struct VCache *avc, int *shouldWake,
                          int32_t *abytesToXferP, int32_t *abytesXferredP)
{
    auto *mceP = static_cast<struct MemCacheEntry *>(file);
    int32_t offset = 0;
    *abytesToXferP = alen;
    *abytesXferredP = 0;
    auto *tiov = static_cast<struct rx_iovec *>(osi_AllocSmallSpace(YEX_SMALLOCSIZ));
    int code = 0;
    while (alen > 0) {
        int nio = 0;
        int32_t want = alen < YEX_LRALLOCSIZ ? alen : YEX_LRALLOCSIZ;
        int32_t room = rx_WritevAlloc(acall, tiov, &nio, 16, want);
        if (room <= 0) {
            code = -33;
            break;
        }
        // Every byte offered must come from the chunk: stale packet contents
        // must never go to the server.
        if (yex_MemReadvBlk(mceP, offset, tiov, nio, room) != room) {
            code = EIO;
            break;
        }
        int32_t sent = rx_WritevProc(acall, tiov, nio, room);
        *abytesXferredP += sent > 0 ? sent : 0;
        // A partial send still counts in the transferred total but ends the store.
        if (sent != room) {
            code = -33;
            break;
        }
        yexi_dcMaybeWake(acall, avc, shouldWake);
        alen -= room;
        offset += room;
    }
    osi_FreeSmallSpace(tiov);
    return code;
}

// Does nothing unless the memory back end is in use.
void shutdown_memcache(void)
{
    if (cacheDiskType != YEX_FCACHE_TYPE_MEM)
        return;
    memCacheBlkSize = MEM_DEFAULT_BLKSIZE;
    for (int32_t i = 0; i < memMaxBlkNumber; i++) {
        Lock_Init(&memCache[i].afs_memLock);
        // dataSize gives the right size for grown blocks as well; memCacheBlkSize has already been
        // reset above and need not match.
        yex_osi_Free(memCache[i].data, (size_t)memCache[i].dataSize);
    }
    if (memCache)
        yex_osi_Free(memCache, (size_t)memMaxBlkNumber * sizeof(struct MemCacheEntry));
    memCache = nullptr;
    memMaxBlkNumber = 0;
}
