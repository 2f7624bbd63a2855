// Locks, memory entry points, scratch-buffer pools, statistics and small
// helpers of the cache manager.
#include "yex_osi.h"

#include "yex_cred.h"
#include "yex_trace.h"

// Multiprocessor build: the counts are also kept by Rx threads that run
// without the global lock, so they are atomic there.
#ifdef YEX_MP
#define STAT_ADD(word, n) __atomic_add_fetch(&(word), (n), __ATOMIC_RELAXED)
#else
#define STAT_ADD(word, n) ((word) += (n))
#endif
// Expands to the array element itself, not to its value, because STAT_ADD has to modify it and, in
// the atomic form, take its address.
#define PERF(w) (yex_stats_cmperf.words[w])

// ---- Locks ----

int yex_lock_pid(void) { return get_current()->pid; }

// An all-zero lock is free, with no readers and no waiters. This also clears the accumulated
// waiting times, and it would forget a current holder, so it belongs only where nobody uses the
// lock.
void Lock_Init(struct Lock *lock) { memset(lock, 0, sizeof *lock); }

// The waiting path of a lock request. It sleeps before it first tests the lock, so it is meant for
// a caller that has already found the lock busy; on a free lock there may be no release coming to
// wake it.
void Yex_Lock_Obtain(struct Lock *lock, int how)
{
    YEX_ASSERT_GLOCK();
    yex_cmstats[YEX_CS_LockObtain]++;
    struct timeval start, end;
    do_gettimeofday(&start);
    lock->num_waiting++;
    for (;;) {
        bool wait;
        char *addr;
        // The wait bit is set again on every pass, since the release that woke this thread cleared
        // it. Readers sleep on one address and all exclusive kinds on another, so a release can
        // wake either group separately.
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
            // Only a write lock keeps readers out; a shared lock coexists with them.
            wait = lock->excl_locked & WRITE_LOCK;
            break;
        case WRITE_LOCK:
            wait = lock->excl_locked || lock->readers_reading;
            break;
        case SHARED_LOCK:
            wait = lock->excl_locked;
            break;
        // The upgrading caller already holds the shared lock, so excl_locked is set by itself.
        // Testing that field would make it wait for its own release; only the remaining readers
        // matter.
        default: // BOOSTED_LOCK
            wait = lock->readers_reading;
            break;
        }
        if (!wait)
            break;
    }
    // No sleep occurs between the successful test and the update of the holder fields below, so
    // under the global lock no other thread can take the lock in between.
    lock->num_waiting--;
    switch (how) {
    case READ_LOCK:
        lock->readers_reading++;
        break;
    case WRITE_LOCK:
    case BOOSTED_LOCK:
        // For an upgrade this replaces the caller's own SHARED_LOCK value.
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
    // Borrows a second when the microseconds would go negative. From 10.900000 to 12.100000, usec
    // becomes 1100000 and sec 11, which gives 1 second and 200000 microseconds.
    if (usec < start.tv_usec) {
        usec += 1000000;
        sec--;
    }
    lock->time_waiting_sec += sec - (int32_t)start.tv_sec;
    lock->time_waiting_usec += usec - (int32_t)start.tv_usec;
    // One carry is enough, because each wait adds less than a million microseconds.
    if (lock->time_waiting_usec > 1000000) {
        lock->time_waiting_usec -= 1000000;
        lock->time_waiting_sec++;
    }
    if (yex_trclock && yex_iclSetp && (yex_iclSetp->states & ICL_SETF_ACTIVE))
        yex_icl_Event2(yex_iclSetp, CM_TRACE_LOCKOBTAIN, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, 0, 0),
                       (long)lock, how);
}

// Wakes waiting readers first, and writers or shared waiters only if there are none. It doesn't
// change who holds the lock, so the holder fields must be updated before the call.
void Yex_Lock_ReleaseR(struct Lock *lock)
{
    if (lock->wait_states & READ_LOCK) {
        lock->wait_states &= ~READ_LOCK;
        yex_osi_Wakeup(&lock->readers_reading);
    } else {
        // Both bits go together because write and shared waiters sleep on the same address; those
        // who still can't have the lock set their bit again in Yex_Lock_Obtain.
        lock->wait_states &= ~(WRITE_LOCK | SHARED_LOCK);
        yex_osi_Wakeup(&lock->excl_locked);
    }
}

// The mirror image of Yex_Lock_ReleaseR: exclusive waiters come first, then readers. The group
// passed over keeps its wait bit, so a later release still finds it.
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

// Picks the lock operation at run time. The src number goes only to the exclusive kinds, and
// BOOSTED_LOCK requires that the caller already hold the shared lock.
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

// There is no BOOSTED_LOCK case: after an upgrade the lock is a write lock and must be released as
// WRITE_LOCK. Passing BOOSTED_LOCK panics.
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

// Gives up the lock and sleeps, but doesn't take the lock back. The caller must obtain it again
// and retest its condition; the write and shared forms below behave the same way.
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

// A block is counted when it was obtained (the accounting would drift on
// failures otherwise).
void *yex_osi_Alloc(size_t size)
{
    // Gives zero-length requests a non-null result, so callers can treat null purely as failure.
    // The address is shared and must not be used as storage; yex_osi_Free recognises it.
    if (size == 0)
        return &yex_memZero;
    void *p = osi_linux_alloc((unsigned int)size);
    if (p) {
        STAT_ADD(PERF(YEX_PERF_OUTSTANDING_ALLOCS), 1);
        STAT_ADD(PERF(YEX_PERF_OUTSTANDING_BYTES), (int32_t)size);
    }
    return p;
}

// The size must equal the one given to yex_osi_Alloc. The underlying free doesn't receive it, but
// the outstanding byte count would be off for good if the two differed.
void yex_osi_Free(void *block, size_t size)
{
    if (block == &yex_memZero || block == nullptr)
        return;
    STAT_ADD(PERF(YEX_PERF_OUTSTANDING_ALLOCS), -1);
    STAT_ADD(PERF(YEX_PERF_OUTSTANDING_BYTES), -(int32_t)size);
    osi_linux_free(block);
}

// ---- BozonLock ----

void yex_BozonInit(struct BozonLock *alock) { memset(alock, 0, sizeof *alock); }

// A lock its owner may take repeatedly, with ownership kept by process id. Two calls by the same
// process leave count at 2, and two unlocks are needed before another process gets in.
void yex_BozonLock(struct BozonLock *alock)
{
    yex_cmstats[YEX_CS_BozonLock]++;
    int32_t me = yex_lock_pid();
    for (;;) {
        // count decides whether the lock is free. proc isn't cleared on unlock, so it means
        // something only while count is nonzero.
        if (alock->count == 0) {
            alock->count = 1;
            alock->proc = me;
            return;
        }
        if (alock->proc == me) {
            alock->count++;
            return;
        }
        // Set on each pass, because the unlock that wakes the sleepers clears it; without it the
        // next unlock would wake nobody.
        alock->flags |= BOZONF_WAITING;
        yex_osi_Sleep(alock);
    }
}

void yex_BozonUnlock(struct BozonLock *alock)
{
    if (alock->count <= 0)
        osi_Panic("BozoUnlock");
    // Only the outermost unlock wakes waiters. The flag is cleared before the wakeup so that a
    // waiter that loses the race can set it again.
    if (--alock->count == 0 && (alock->flags & BOZONF_WAITING)) {
        alock->flags &= ~BOZONF_WAITING;
        yex_osi_Wakeup(alock);
    }
}

int yex_CheckBozonLock(struct BozonLock *alock)
{
    return alock->count || (alock->flags & BOZONF_WAITING) ? 1 : 0;
}

// Tells whether yex_BozonLock would make the caller wait. A process that already holds the lock
// gets 0, since its own call would merely raise count.
int yex_CheckBozonLockBlocking(struct BozonLock *alock)
{
    if ((alock->count || (alock->flags & BOZONF_WAITING)) && alock->proc != yex_lock_pid())
        return 1;
    return 0;
}

// ---- Scratch-buffer pools ----
// Both pools work alike: a LIFO list through the first word of each free
// buffer, under its Lock; buffers are never given back while the module
// runs. Multiprocessor build: Rx threads use the small pool without the
// global lock, so the lists are also guarded by a spin lock there.

namespace {
struct osi_packet {
    struct osi_packet *next;
};
// in_use and allocated are indexes for PERF, not counters themselves. The two site numbers are
// only passed along to ObtainWriteLock.
struct yex_pool {
    struct osi_packet *head;
    struct Lock *lock;
    size_t size;
    int in_use, allocated; // words of the performance block
    int alloc_site, free_site;
    spinlock_t spin;
};
} // namespace
struct Lock osi_flplock, osi_fsplock;
int32_t yex_preallocs = 512;

namespace {
struct yex_pool large_pool = {nullptr, &osi_flplock, YEX_LRALLOCSIZ, YEX_PERF_LARGE_IN_USE, YEX_PERF_LARGE_ALLOCATED, 324, 322, SPIN_LOCK_UNLOCKED};
struct yex_pool small_pool = {nullptr, &osi_fsplock, YEX_SMALLOCSIZ, YEX_PERF_SMALL_IN_USE, YEX_PERF_SMALL_ALLOCATED, 327, 323, SPIN_LOCK_UNLOCKED};

// Called when the free list is empty. pool_alloc has already counted the buffer as in use, so a
// failed allocation has to take that back.
void *fresh_buffer(struct yex_pool *pool)
{
    void *p = yex_osi_Alloc(pool->size);
    if (p)
        STAT_ADD(PERF(pool->allocated), 1);
    else
        STAT_ADD(PERF(pool->in_use), -1);
    return p;
}

// Reuses the most recently freed buffer if there is one, and may return null otherwise. A reused
// buffer isn't cleared: it holds its old contents, with the list link in the first word.
void *pool_alloc(struct yex_pool *pool)
{
    STAT_ADD(PERF(pool->in_use), 1);
    spin_lock(&pool->spin);
    ObtainWriteLock(pool->lock, pool->alloc_site);
    struct osi_packet *tp = pool->head;
    if (tp)
        pool->head = tp->next;
    ReleaseWriteLock(pool->lock);
    spin_unlock(&pool->spin);
    // Both locks are released by now, so the allocator is never called under the spin lock.
    return tp ? tp : fresh_buffer(pool);
}

// The first word of the buffer is overwritten with the link, so the caller must be done with the
// contents. The buffer has to come from this same pool, since the other one hands out a different
// size.
void pool_free(struct yex_pool *pool, void *buf)
{
    STAT_ADD(PERF(pool->in_use), -1);
    spin_lock(&pool->spin);
    ObtainWriteLock(pool->lock, pool->free_site);
    auto *p = static_cast<struct osi_packet *>(buf);
    p->next = pool->head;
    pool->head = p;
    ReleaseWriteLock(pool->lock);
    spin_unlock(&pool->spin);
}

// Frees the listed buffers that are blocks of their own. The pieces of an
// osi_AllocMoreSSpace block are not: the whole list is read before anything
// is freed (a block's later pieces may still be on it), and a block goes
// back when its first piece is listed, else with the rest of the module's
// memory at unload.
void pool_shutdown(struct yex_pool *pool)
{
    struct osi_packet *doomed = nullptr;
    while (pool->head) {
        struct osi_packet *tp = pool->head;
        pool->head = tp->next;
        if (osi_linux_is_alloced(tp)) {
            // The link word is used again to chain the buffers to be freed, so shutdown needs no
            // memory of its own. Buffers still in use are on neither list and are not touched.
            tp->next = doomed;
            doomed = tp;
        }
    }
    while (doomed) {
        struct osi_packet *tp = doomed;
        doomed = tp->next;
        yex_osi_Free(tp, pool->size);
    }
    Lock_Init(pool->lock);
}
} // namespace

// size is only checked against the limit; the caller always gets a whole YEX_LRALLOCSIZ buffer.
// Callers need the global lock here, while osi_AllocSmallSpace makes no such check because Rx
// threads use it without that lock.
void *osi_AllocLargeSpace(size_t size)
{
    YEX_ASSERT_GLOCK();
    if (size > YEX_LRALLOCSIZ)
        osi_Panic("osi_AllocLargeSpace: size=%d\n", (int)size);
    return pool_alloc(&large_pool);
}

void osi_FreeLargeSpace(void *buf) { pool_free(&large_pool, buf); }

void *osi_AllocSmallSpace(size_t size)
{
    if (size > YEX_SMALLOCSIZ)
        osi_Panic("osi_AllocSmallS: size=%d\n", (int)size);
    return pool_alloc(&small_pool);
}

void osi_FreeSmallSpace(void *buf) { pool_free(&small_pool, buf); }

// Stocks the small pool from one large block. If the allocation fails it returns quietly, as
// pool_alloc can still get buffers one at a time.
void osi_AllocMoreSSpace(int32_t preallocs)
{
    if (preallocs <= 0)
        return;
    char *p = static_cast<char *>(yex_osi_Alloc((size_t)preallocs * YEX_SMALLOCSIZ));
    if (p == nullptr)
        return;
    spin_lock(&small_pool.spin);
    ObtainWriteLock(&osi_fsplock, 325);
    for (int32_t i = 0; i < preallocs; i++) {
        // Each piece goes to the front of the list, so the last one is handed out first. The cast
        // widens i before the multiplication, which keeps the offset from overflowing 32 bits.
        auto *tp = reinterpret_cast<struct osi_packet *>(p + (size_t)i * YEX_SMALLOCSIZ);
        tp->next = small_pool.head;
        small_pool.head = tp;
    }
    ReleaseWriteLock(&osi_fsplock);
    spin_unlock(&small_pool.spin);
    STAT_ADD(PERF(YEX_PERF_SMALL_ALLOCATED), preallocs);
}

// At a cold shutdown (the caller decides; a warm one does nothing).
void shutdown_osinet(void)
{
    pool_shutdown(&large_pool);
    pool_shutdown(&small_pool);
    yex_preallocs = 512;
}

// ---- Statistics ----

void yex_InitStats(void)
{
    memset(yex_cmstats, 0, sizeof yex_cmstats);
    memset(&yex_stats_cmperf, 0, sizeof yex_stats_cmperf);
    memset(yex_stats_cmfullperf, 0, sizeof yex_stats_cmfullperf);
    yex_stats_cmperf.words[39] = 16;
    // Minimums start very high so that the first real sample is smaller and replaces them in
    // yex_RPCTimingEnd; maximums can start at the zero left by memset. For i = 1 the word set is
    // 160 + 10 + 6 = 176.
    for (int i = 0; i < 29; i++)
        yex_stats_cmfullperf[160 + i * 10 + 6] = 999999; // minimum seconds
    for (int i = 0; i < 2; i++) {
        yex_stats_cmfullperf[624 + i * 22 + 2] = 999999;    // minimum time seconds
        yex_stats_cmfullperf[624 + i * 22 + 9] = 999999999; // minimum bytes
    }
    for (int i = 0; i < 7; i++)
        yex_stats_cmfullperf[668 + i * 10 + 6] = 999999;
}

// Hands out the live array, not a copy, so the numbers can change while the caller reads them. The
// size is in bytes.
void yex_GetCMStat(char **ptr, unsigned *size)
{
    *ptr = reinterpret_cast<char *>(yex_cmstats);
    *size = sizeof yex_cmstats;
}

void yex_AddToMean(void) { yex_cmstats[YEX_CS_AddToMean]++; }

// Returns a view into the statistics array, so updates through the pointer change the statistics
// directly. Records are 10 words apart: index 2 starts 20 words after YEX_FS_RPC_WORD. An index
// out of range gives null.
struct yex_RPCTiming *yex_FSRPCTiming(int index)
{
    if (index < 0 || index >= YEX_FS_RPC_COUNT)
        return nullptr;
    return reinterpret_cast<struct yex_RPCTiming *>(&yex_stats_cmfullperf[YEX_FS_RPC_WORD + index * 10]);
}

struct yex_RPCTiming *yex_CBRPCTiming(int index)
{
    if (index < 0 || index >= YEX_CB_RPC_COUNT)
        return nullptr;
    return reinterpret_cast<struct yex_RPCTiming *>(&yex_stats_cmfullperf[YEX_CB_RPC_WORD + index * 10]);
}

// The start time lives with the caller, so overlapping calls of the same kind don't disturb each
// other.
void yex_RPCTimingBegin(struct timeval *start) { do_gettimeofday(start); }

namespace {
// Expects add_usec below a million, so a single carry is sufficient.
void add_time(int32_t *sec, int32_t *usec, int64_t add_sec, int64_t add_usec)
{
    *sec += (int32_t)add_sec;
    *usec += (int32_t)add_usec;
    if (*usec > 1000000) {
        *usec -= 1000000;
        (*sec)++;
    }
}

// Compares seconds first and looks at microseconds only when the seconds are equal.
bool time_less(int32_t s1, int32_t u1, int32_t s2, int32_t u2) { return s1 < s2 || (s1 == s2 && u1 < u2); }
} // namespace

// Every call raises numOps, but only a successful one, with code 0, enters the sums, minimum and
// maximum. Averages must therefore be taken over numSuccesses.
void yex_RPCTimingEnd(struct yex_RPCTiming *rec, const struct timeval *start, int32_t code)
{
    struct timeval end;
    do_gettimeofday(&end);
    rec->numOps++;
    if (code != 0)
        return;
    rec->numSuccesses++;
    int64_t es = (int64_t)end.tv_sec - start->tv_sec, eu = (int64_t)end.tv_usec - start->tv_usec;
    if (eu < 0) {
        eu += 1000000;
        es--;
    }
    add_time(&rec->sumTime_sec, &rec->sumTime_usec, es, eu);
    // (es + eu/1e6)^2 seconds, kept as seconds and microseconds apart.
    uint64_t t = 2 * (uint64_t)es * (uint64_t)eu * 1000000u + (uint64_t)eu * (uint64_t)eu;
    // t holds the cross term and the squared microseconds in units of 1e-12. For 1.5 seconds, es
    // is 1 and eu 500000, so t is 1250000000000; that adds 1 + 1 = 2 seconds and 250000
    // microseconds, which is 2.25.
    add_time(&rec->sqrTime_sec, &rec->sqrTime_usec, es * es + (int64_t)(t / 1000000000000ull),
             (int64_t)((t % 1000000000000ull) / 1000000u));
    if (time_less((int32_t)es, (int32_t)eu, rec->minTime_sec, rec->minTime_usec)) {
        rec->minTime_sec = (int32_t)es;
        rec->minTime_usec = (int32_t)eu;
    }
    if (time_less(rec->maxTime_sec, rec->maxTime_usec, (int32_t)es, (int32_t)eu)) {
        rec->maxTime_sec = (int32_t)es;
        rec->maxTime_usec = (int32_t)eu;
    }
}

// ---- Helpers ----

int32_t yex_showflags = GAGUSER | GAGCONSOLE;

// Prints only while GAGCONSOLE is set in yex_showflags. yex_warnuser differs only in testing
// GAGUSER; both print through vprintk.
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

void yex_print_server_address(const char *prefix, uint32_t addr, const char *cellname, int32_t server_flags,
                              const char *suffix, int kind)
{
    // The address is taken byte by byte as it lies in memory, so one in network order prints its
    // parts in the usual order on any machine.
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&addr);
    const char *tail = "\n";
    // The longer endings apply only to multihomed servers with kind 1 or 2; other cases end in a
    // plain newline. SRVR_ALLDOWN makes a difference for kind 1 only.
    if (server_flags & SRVR_MULTIHOMED) {
        if (kind == 1)
            tail = (server_flags & SRVR_ALLDOWN) ? " (all multi-homed ip addresses down for the server)\n"
                                                 : " (multi-homed address; other same-host interfaces maybe up)\n";
        else if (kind == 2)
            tail = " (multi-homed address; other same-host interfaces may still be down)\n";
    }
    yex_warn("%s%d.%d.%d.%d in cell %s%s%s", prefix, b[0], b[1], b[2], b[3], cellname, suffix, tail);
    yex_warnuser("%s%d.%d.%d.%d in cell %s%s%s", prefix, b[0], b[1], b[2], b[3], cellname, suffix, tail);
}

// ttp must point just past the end of the buffer, because the text is built backwards from there.
// The largest value has 10 digits, so 11 bytes with the terminator are needed. The result points
// to the first digit, not to the start of the buffer.
char *yex_cv2string(char *ttp, uint32_t aval)
{
    char *tp = ttp;
    *(--tp) = 0;
    int any = 0;
    while (aval != 0) {
        *(--tp) = (char)('0' + aval % 10);
        // The last digit comes off first: 305 stores 5, then 0, then 3, which reads correctly from
        // the returned pointer.
        aval /= 10;
        any = 1;
    }
    // The loop stores nothing for a value of 0, so its single digit is added here.
    if (!any)
        *(--tp) = '0';
    return tp;
}

// The credential argument is ignored; the answer is about the current process.
int yex_osi_suser(struct Cred *)
{
    return suser();
}

struct Cred yex_osi_cred;
int yex_osicred_initialized;

void osi_Init(void)
{
    static int once = 0;
    // Later calls return at once, so a credential already in use isn't wiped and its reference
    // count isn't set back to 1.
    if (once++ > 0)
        return;
    memset(&yex_osi_cred, 0, sizeof yex_osi_cred);
    yex_osi_cred.cr_ref = 1;
    yex_osicred_initialized = 1;
}

// The file-transfer lock (initialised at cache start, again at a cold
// shutdown).
struct Lock yex_ftf;

void shutdown_osi(void)
{
    Lock_Init(&yex_ftf);
}

// Fails with EINVAL in spite of its name, so an operation mapped to it reports an error instead of
// seeming to succeed.
int yex_noop(void) { return EINVAL; }
void yex_badop(void) { osi_Panic("yex bad vnode op"); }
// Keeps only the low 32 bits. With 64-bit pointers two different addresses can give the same
// value, and the pointer can't be recovered from it.
int32_t yex_data_pointer_to_int32(const void *p) { return (int32_t)(uintptr_t)p; }
void yex_osi_Invisible(void) { osi_linux_mask(); }
void yex_osi_MaskSignals(void) { osi_linux_mask(); }
void yex_osi_UnmaskRxkSignals(void) { osi_linux_unmask(); }
void yex_osi_RxkRegister(void) { osi_linux_rxkreg(); }
