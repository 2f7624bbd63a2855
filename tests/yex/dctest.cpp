/*
 * Runs a data cache for tests, over chunk files below a settable host directory or over memory,
 * and moves file data through its chunks. The root has to be set before a disk cache starts,
 * because the start creates files at host paths built from it. Starting sizes the cache, registers
 * the info file and the slots, then may start the truncation thread; stopping ends that thread
 * before the cache is flushed and shut down. Reads leave locking to yex_GetDCache, while writes
 * and stores hold the entry's write lock for the whole call.
 */
#include "tests/yex/dctest.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <linux24/harness.h>

#include "dir/dir.h"
#include "rx/rx_kernel.h"
#include "tests/rx/rxtest.h"

namespace {

std::string root;
std::thread truncator;
// True from the thread's start until it has been joined, so dctest_StopCache joins only a thread
// that exists; joining an empty std::thread throws.
bool running;

// The path as the cache is given it, so slot 7 is "/cache/D7"; dctest_HostPath puts the root in
// front to reach the same file from the host.
std::string rel(int slot)
{
    return "/cache/D" + std::to_string(slot);
}

} // namespace

void dctest_SetRoot(const std::string &hostRoot)
{
    root = hostRoot;
}

std::string dctest_HostPath(const std::string &r)
{
    return root + r;
}

std::string dctest_ChunkFile(int slot)
{
    return dctest_HostPath(rel(slot));
}

int dctest_StartCache(const DCacheSetup &s)
{
    int logchunk = s.logchunk == 0 ? YEX_DEFAULT_LOGCHUNK : s.logchunk;
    // The corrected value only works out the block count below; yex_dcacheInit is given s.logchunk
    // as the caller set it.
    if (logchunk < YEX_MIN_LOGCHUNK || logchunk > YEX_MAX_LOGCHUNK)
        logchunk = 13;
    // With 100 files and logchunk 13, each chunk is 8192 bytes or 8 blocks, which makes 800
    // blocks. The product is taken in 64 bits and narrowed afterwards.
    int blocks = s.blocks ? s.blocks : (int)((int64_t)s.files * ((1 << logchunk) / 1024));
    int entries = s.entries ? s.entries : s.files;
    int flags = s.backend == DC_MEMORY ? YEX_CACHE_MEMORY : 0;
    if (s.backend == DC_DISK) {
        std::error_code ec;
        std::filesystem::create_directories(dctest_HostPath("/cache"), ec);
        // Opening an ofstream empties an existing file, so only missing files are made and a
        // restart over the same root keeps the earlier contents.
        if (!std::filesystem::exists(dctest_HostPath("/cache/CacheItems")))
            std::ofstream(dctest_HostPath("/cache/CacheItems"));
        for (int i = 0; i < s.files; i++) {
            if (!std::filesystem::exists(dctest_ChunkFile(i)))
                std::ofstream(dctest_ChunkFile(i));
        }
    }
    yex_dcacheInit(s.files, blocks, entries, s.logchunk, flags);
    if (s.backend == DC_DISK) {
        std::string info = "/cache/CacheItems";
        int code = yex_InitCacheInfo(&info[0]);
        if (code)
            return code;
    }
    for (int i = 0; i < s.files; i++) {
        std::string path = rel(i);
        // Disk slots are registered by path, in slot order; memory slots have no path and pass
        // their number instead.
        int code = s.backend == DC_DISK ? yex_InitCacheFile(&path[0], 0) : yex_InitCacheFile(nullptr, i);
        if (code)
            return code;
    }
    DInit(50);
    if (s.truncation)
        dctest_StartTruncation();
    return 0;
}

void dctest_StartTruncation(void)
{
    running = true;
    truncator = rxtest_Thread([] { yex_CacheTruncateDaemon(); });
}

bool dctest_TruncationIdle(void)
{
    // A sleeping daemon alone is not enough: a full cache, a waiter for the drain or discarded
    // blocks not yet freed would all mean more work to come.
    return rxtest_WaitFor(
        [] {
            return !yex_TruncateDaemonRunning && !yex_CacheTooFull && !yex_WaitForCacheDrain &&
                   yex_blocksDiscarded == 0;
        },
        60000);
}

bool dctest_Running(void)
{
    return yex_indexTable != nullptr;
}

void dctest_StopCache(void)
{
    // The status entries' hints name records that go now.
    for (int i = 0; i < VCSIZE; i++) {
        for (struct VCache *tvc = yex_vhashT[i]; tvc; tvc = tvc->hnext) {
            tvc->dchint = nullptr;
            tvc->quick.dc = nullptr;
        }
    }
    if (running) {
        yex_termState = 213;
        // The wakeup is repeated each round, since one sent while the thread is not asleep would
        // be lost and a single long wait could hang.
        while (yex_termState != 218) {
            yex_osi_Wakeup(&yex_TruncateDaemonWake);
            rxtest_WaitFor([] { return yex_termState == 218; }, 100);
        }
        {
            RxOutside out;
            truncator.join();
        }
        yex_termState = 0;
        running = false;
    }
    // Changed records have to be written while the cache info file is still open, so this comes
    // before the close below.
    DFlush();
    yex_WriteThroughDSlots();
    shutdown_bufferpackage();
    if (yex_cacheInodep) {
        osi_UFSClose(yex_cacheInodep);
        yex_cacheInodep = nullptr;
    }
    // Noted before shutdown_dcache, so the choice below does not depend on what the shutdown
    // leaves in cacheDiskType.
    int mem = cacheDiskType == YEX_FCACHE_TYPE_MEM;
    shutdown_dcache();
    if (mem)
        shutdown_memcache();
}

bool dctest_Read(struct VCache *avc, struct Req *areq, int32_t pos, int32_t len, std::string *out)
{
    out->clear();
    char *buf = static_cast<char *>(osi_AllocLargeSpace(YEX_LRALLOCSIZ));
    bool ok = true;
    while (len > 0 && ok) {
        int32_t off, avail;
        struct DCache *tdc = yex_GetDCache(avc, pos, areq, &off, &avail, YEX_GDC_SETLOCKS);
        if (tdc == nullptr) {
            ok = false;
            break;
        }
        // Nothing available means the end of the file: the loop ends with ok still true, so the
        // caller may get fewer than len bytes and has to check the size of out.
        if (avail <= 0) {
            yex_PutDCache(tdc);
            break;
        }
        int32_t n = avail < len ? avail : len;
        void *file = yex_CFileOpen(tdc->f.inode);
        for (int32_t done = 0; done < n && ok;) {
            int32_t t = n - done < YEX_LRALLOCSIZ ? n - done : YEX_LRALLOCSIZ;
            int32_t got = yex_CFileRead(file, off + done, buf, t);
            // A short read counts as a failure because avail promised these bytes; out keeps what
            // was read before it.
            if (got != t)
                ok = false;
            else
                out->append(buf, (size_t)t);
            done += t;
        }
        yex_CFileClose(file);
        yex_PutDCache(tdc);
        pos += n;
        len -= n;
    }
    osi_FreeLargeSpace(buf);
    return ok;
}

int dctest_Write(struct VCache *avc, struct Req *areq, int32_t pos, const std::string &data)
{
    ObtainWriteLock(&avc->lock, 900);
    avc->states |= YEX_VDIRTY;
    int code = 0;
    for (size_t done = 0; done < data.size() && code == 0;) {
        int32_t off, avail;
        int32_t at = pos + (int32_t)done;
        struct DCache *tdc = yex_GetDCache(avc, at, areq, &off, &avail, 0);
        if (tdc == nullptr) {
            code = -1;
            break;
        }
        // A write is split at chunk ends: with 8192-byte chunks, 500 bytes at offset 8000 go as
        // 192 bytes here and 308 at offset 0 of the next chunk.
        int32_t room = yex_ChunkSize(tdc->f.chunk) - off;
        int32_t n = (int32_t)(data.size() - done) < room ? (int32_t)(data.size() - done) : room;
        void *file = yex_CFileOpen(tdc->f.inode);
        if (yex_CFileWrite(file, off, data.data() + done, n) != n)
            code = -1;
        yex_CFileClose(file);
        if (code == 0) {
            // The record changes only after all n bytes were written. Both sizes only grow, so
            // overwriting the middle of a file leaves chunkBytes and Length as they were.
            ObtainWriteLock(&yex_xdcache, 901);
            if (off + n > tdc->f.chunkBytes)
                yex_AdjustSize(tdc, off + n);
            yex_MarkDataMod(tdc);
            ReleaseWriteLock(&yex_xdcache);
            if ((uint32_t)(at + n) > avc->m.Length)
                avc->m.Length = (uint32_t)(at + n);
        }
        yex_PutDCache(tdc);
        done += (size_t)n;
    }
    ReleaseWriteLock(&avc->lock);
    return code;
}

int dctest_Store(struct VCache *avc, struct Req *areq, int flags)
{
    ObtainWriteLock(&avc->lock, 902);
    int code = yex_StoreAllSegments(avc, areq, flags);
    ReleaseWriteLock(&avc->lock);
    return code;
}

struct DCache *dctest_Chunk(struct VCache *avc, int32_t chunk)
{
    struct DCache *tdc = yex_FindDCache(avc, yex_ChunkToBase(chunk));
    // The reference is given back before returning, so the pointer is good for a look at the
    // record only while nothing can recycle it.
    if (tdc)
        yex_PutDCache(tdc);
    return tdc;
}
