// Locks, memory entry points, scratch-buffer pools, statistics and small
// helpers of the cache manager.
#include "yex_osi.h"

#include "yex_cred.h"

// ---- Locks ----

int yex_lock_pid(void) { return get_current()->pid; }

void Lock_Init(struct Lock *lock) { memset(lock, 0, sizeof *lock); }

void Yex_Lock_Obtain(struct Lock *lock, int how)
{
    YEX_ASSERT_GLOCK();
    struct timeval start, end;
    do_gettimeofday(&start);
    lock->num_waiting++;
    for (;;) {
        bool wait;
        char *addr;
        switch (how) {
        case READ_LOCK:
            lock->wait_states |= READ_LOCK;
            addr = reinterpret_cast<char *>(&lock->readers_reading);
            break;
        case WRITE_LOCK:
        case BOOSTED_LOCK:
            lock->wait_states |= WRITE_LOCK;
            addr = reinterpret_cast<char *>(&lock->excl_locked);
            break;
        case SHARED_LOCK:
            lock->wait_states |= SHARED_LOCK;
            addr = reinterpret_cast<char *>(&lock->excl_locked);
            break;
        default:
            osi_Panic("yex locktype");
        }
        yex_osi_Sleep(addr);
        switch (how) {
        case READ_LOCK:
            wait = lock->excl_locked & WRITE_LOCK;
            break;
        case WRITE_LOCK:
            wait = lock->excl_locked || lock->readers_reading;
            break;
        case SHARED_LOCK:
            wait = lock->excl_locked;
            break;
        default: // BOOSTED_LOCK
            wait = lock->readers_reading;
            break;
        }
        if (!wait)
            break;
    }
    lock->num_waiting--;
    switch (how) {
    case READ_LOCK:
        lock->readers_reading++;
        break;
    case WRITE_LOCK:
    case BOOSTED_LOCK:
        lock->excl_locked = WRITE_LOCK;
        break;
    case SHARED_LOCK:
        lock->excl_locked = SHARED_LOCK;
        break;
    default:
        osi_Panic("yex locktype");
    }
    do_gettimeofday(&end);
    int32_t usec = (int32_t)end.tv_usec, sec = (int32_t)end.tv_sec;
    if (usec < start.tv_usec) {
        usec += 1000000;
        sec--;
    }
    lock->time_waiting_sec += sec - (int32_t)start.tv_sec;
    lock->time_waiting_usec += usec - (int32_t)start.tv_usec;
    if (lock->time_waiting_usec > 1000000) {
        lock->time_waiting_usec -= 1000000;
        lock->time_waiting_sec++;
    }
}

void Yex_Lock_ReleaseR(struct Lock *lock)
{
    if (lock->wait_states & READ_LOCK) {
        lock->wait_states &= ~READ_LOCK;
        yex_osi_Wakeup(&lock->readers_reading);
    } else {
        lock->wait_states &= ~(WRITE_LOCK | SHARED_LOCK);
        yex_osi_Wakeup(&lock->excl_locked);
    }
}

void Yex_Lock_ReleaseW(struct Lock *lock)
{
    if (lock->wait_states & (WRITE_LOCK | SHARED_LOCK)) {
        lock->wait_states &= ~(WRITE_LOCK | SHARED_LOCK);
        yex_osi_Wakeup(&lock->excl_locked);
    } else {
        lock->wait_states &= ~READ_LOCK;
        yex_osi_Wakeup(&lock->readers_reading);
    }
}

void ObtainLock(struct Lock *lock, int how, unsigned int src)
{
    switch (how) {
    case READ_LOCK:
        ObtainReadLock(lock);
        break;
    case WRITE_LOCK:
        ObtainWriteLock(lock, (int32_t)src);
        break;
    case SHARED_LOCK:
        ObtainSharedLock(lock, (int32_t)src);
        break;
    case BOOSTED_LOCK:
        UpgradeSToWLock(lock, (int32_t)src);
        break;
    default:
        osi_Panic("yex locktype");
    }
}

void ReleaseLock(struct Lock *lock, int how)
{
    switch (how) {
    case READ_LOCK:
        ReleaseReadLock(lock);
        break;
    case WRITE_LOCK:
        ReleaseWriteLock(lock);
        break;
    case SHARED_LOCK:
        ReleaseSharedLock(lock);
        break;
    default:
        osi_Panic("yex locktype");
    }
}

void yex_osi_SleepR(char *addr, struct Lock *alock)
{
    ReleaseReadLock(alock);
    yex_osi_Sleep(addr);
}

void yex_osi_SleepW(char *addr, struct Lock *alock)
{
    ReleaseWriteLock(alock);
    yex_osi_Sleep(addr);
}

void yex_osi_SleepS(char *addr, struct Lock *alock)
{
    ReleaseSharedLock(alock);
    yex_osi_Sleep(addr);
}

// ---- Memory ----

char yex_memZero;
int32_t yex_cmstats[YEX_CM_NUMFUNCS];
struct yex_stats_CMPerf yex_stats_cmperf;
int32_t yex_stats_cmfullperf[YEX_FULLPERF_WORDS];

void *yex_osi_Alloc(size_t size)
{
    if (size == 0)
        return &yex_memZero;
    yex_stats_cmperf.words[YEX_PERF_OUTSTANDING_ALLOCS]++;
    yex_stats_cmperf.words[YEX_PERF_OUTSTANDING_BYTES] += (int32_t)size;
    return osi_linux_alloc((unsigned int)size);
}

void yex_osi_Free(void *block, size_t size)
{
    if (block == &yex_memZero)
        return;
    yex_stats_cmperf.words[YEX_PERF_OUTSTANDING_ALLOCS]--;
    yex_stats_cmperf.words[YEX_PERF_OUTSTANDING_BYTES] -= (int32_t)size;
    osi_linux_free(block);
}

// ---- Scratch-buffer pools ----

namespace {
struct osi_packet {
    struct osi_packet *next;
};
struct osi_packet *freePacketList, *freeSmallList;
} // namespace
struct Lock osi_flplock, osi_fsplock;
int32_t yex_preallocs = 512;

void *osi_AllocLargeSpace(size_t size)
{
    YEX_ASSERT_GLOCK();
    if (size > YEX_LRALLOCSIZ)
        osi_Panic("osi_AllocLargeSpace: size=%d\n", (int)size);
    yex_stats_cmperf.words[YEX_PERF_LARGE_IN_USE]++;
    if (!freePacketList) {
        yex_stats_cmperf.words[YEX_PERF_LARGE_ALLOCATED]++;
        return yex_osi_Alloc(YEX_LRALLOCSIZ);
    }
    ObtainWriteLock(&osi_flplock, 324);
    struct osi_packet *tp = freePacketList;
    if (tp)
        freePacketList = tp->next;
    ReleaseWriteLock(&osi_flplock);
    if (tp == nullptr) {
        yex_stats_cmperf.words[YEX_PERF_LARGE_ALLOCATED]++;
        return yex_osi_Alloc(YEX_LRALLOCSIZ);
    }
    return tp;
}

void osi_FreeLargeSpace(void *buf)
{
    yex_stats_cmperf.words[YEX_PERF_LARGE_IN_USE]--;
    ObtainWriteLock(&osi_flplock, 322);
    auto *p = static_cast<struct osi_packet *>(buf);
    p->next = freePacketList;
    freePacketList = p;
    ReleaseWriteLock(&osi_flplock);
}

void *osi_AllocSmallSpace(size_t size)
{
    if (size > YEX_SMALLOCSIZ)
        osi_Panic("osi_AllocSmallS: size=%d\n", (int)size);
    yex_stats_cmperf.words[YEX_PERF_SMALL_IN_USE]++;
    if (!freeSmallList) {
        yex_stats_cmperf.words[YEX_PERF_SMALL_ALLOCATED]++;
        return yex_osi_Alloc(YEX_SMALLOCSIZ);
    }
    ObtainWriteLock(&osi_fsplock, 327);
    struct osi_packet *tp = freeSmallList;
    if (tp)
        freeSmallList = tp->next;
    ReleaseWriteLock(&osi_fsplock);
    if (tp == nullptr) {
        yex_stats_cmperf.words[YEX_PERF_SMALL_ALLOCATED]++;
        return yex_osi_Alloc(YEX_SMALLOCSIZ);
    }
    return tp;
}

void osi_FreeSmallSpace(void *buf)
{
    yex_stats_cmperf.words[YEX_PERF_SMALL_IN_USE]--;
    ObtainWriteLock(&osi_fsplock, 323);
    auto *p = static_cast<struct osi_packet *>(buf);
    p->next = freeSmallList;
    freeSmallList = p;
    ReleaseWriteLock(&osi_fsplock);
}

void osi_AllocMoreSSpace(int32_t preallocs)
{
    char *p = static_cast<char *>(yex_osi_Alloc((size_t)preallocs * YEX_SMALLOCSIZ));
    if (p == nullptr)
        return;
    ObtainWriteLock(&osi_fsplock, 325);
    for (int32_t i = 0; i < preallocs; i++) {
        auto *tp = reinterpret_cast<struct osi_packet *>(p + (size_t)i * YEX_SMALLOCSIZ);
        tp->next = freeSmallList;
        freeSmallList = tp;
    }
    ReleaseWriteLock(&osi_fsplock);
    yex_stats_cmperf.words[YEX_PERF_SMALL_ALLOCATED] += preallocs;
}

// Cold shutdown only (the caller decides).
void shutdown_osinet(void)
{
    // A block of osi_AllocMoreSSpace pieces cannot be freed piece by piece;
    // the tracker frees whatever remains at unload.
    while (freePacketList) {
        struct osi_packet *tp = freePacketList;
        freePacketList = tp->next;
        yex_osi_Free(tp, YEX_LRALLOCSIZ);
    }
    while (freeSmallList) {
        struct osi_packet *tp = freeSmallList;
        freeSmallList = tp->next;
        yex_osi_Free(tp, YEX_SMALLOCSIZ);
    }
    yex_preallocs = 512;
    Lock_Init(&osi_flplock);
    Lock_Init(&osi_fsplock);
}

// ---- Statistics ----

void yex_InitStats(void)
{
    memset(yex_cmstats, 0, sizeof yex_cmstats);
    memset(&yex_stats_cmperf, 0, sizeof yex_stats_cmperf);
    memset(yex_stats_cmfullperf, 0, sizeof yex_stats_cmfullperf);
    yex_stats_cmperf.words[39] = 16;
    for (int i = 0; i < 29; i++)
        yex_stats_cmfullperf[160 + i * 10 + 6] = 999999; // minimum seconds
    for (int i = 0; i < 2; i++) {
        yex_stats_cmfullperf[624 + i * 22 + 2] = 999999;    // minimum time seconds
        yex_stats_cmfullperf[624 + i * 22 + 9] = 999999999; // minimum bytes
    }
    for (int i = 0; i < 7; i++)
        yex_stats_cmfullperf[668 + i * 10 + 6] = 999999;
}

void yex_GetCMStat(char **ptr, unsigned *size)
{
    *ptr = reinterpret_cast<char *>(yex_cmstats);
    *size = sizeof yex_cmstats;
}

// ---- Helpers ----

int32_t yex_showflags = GAGUSER | GAGCONSOLE;

void yex_warn(const char *fmt, ...)
{
    if (yex_showflags & GAGCONSOLE) {
        va_list ap;
        va_start(ap, fmt);
        vprintk(fmt, ap);
        va_end(ap);
    }
}

void yex_warnuser(const char *fmt, ...)
{
    if (yex_showflags & GAGUSER) {
        va_list ap;
        va_start(ap, fmt);
        vprintk(fmt, ap);
        va_end(ap);
    }
}

char *yex_cv2string(char *ttp, uint32_t aval)
{
    char *tp = ttp;
    *(--tp) = 0;
    int any = 0;
    while (aval != 0) {
        *(--tp) = (char)('0' + aval % 10);
        aval /= 10;
        any = 1;
    }
    if (!any)
        *(--tp) = '0';
    return tp;
}

int yex_osi_suser(struct Cred *)
{
    return suser();
}

struct Cred yex_osi_cred;
int yex_osicred_initialized;

void osi_Init(void)
{
    static int once = 0;
    if (once++ > 0)
        return;
    memset(&yex_osi_cred, 0, sizeof yex_osi_cred);
    yex_osi_cred.cr_ref = 1;
    yex_osicred_initialized = 1;
}

void shutdown_osi(void)
{
}

int yex_noop(void) { return EINVAL; }
void yex_badop(void) { osi_Panic("yex bad vnode op"); }
int32_t yex_data_pointer_to_int32(const void *p) { return (int32_t)(uintptr_t)p; }
void yex_osi_Invisible(void) { osi_linux_mask(); }
void yex_osi_MaskSignals(void) { osi_linux_mask(); }
void yex_osi_UnmaskRxkSignals(void) { osi_linux_unmask(); }
void yex_osi_RxkRegister(void) { osi_linux_rxkreg(); }
