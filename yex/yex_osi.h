// The cache manager's primitives: the Lock, the BozonLock, the memory entry
// points yex_osi_Alloc/yex_osi_Free with their counts, the scratch-buffer
// pools, the statistics blocks and small helpers.
#pragma once
#include "LINUX/osi.h"
#include "yex_cred.h"

// ---- Lock ----
struct Lock {
    uint8_t wait_states;    // 1 a reader, 2 a writer or upgrader, 4 a shared taker sleeps
    uint8_t excl_locked;    // 0, WRITE_LOCK (2) or SHARED_LOCK (4)
    int16_t readers_reading;
    int16_t num_waiting;
    int32_t time_waiting_sec;
    int32_t time_waiting_usec;
    int32_t last_reader;    // pid of the most recent reader
    int32_t pid_writer;     // pid of the write or shared holder
    int32_t src_indicator;  // site of the last write or shared acquisition
};
typedef struct Lock yex_lock_t;

#define READ_LOCK 1
#define WRITE_LOCK 2
#define SHARED_LOCK 4
#define BOOSTED_LOCK 6 // shared to write

void Lock_Init(struct Lock *lock);
void Yex_Lock_Obtain(struct Lock *lock, int how);
void Yex_Lock_ReleaseR(struct Lock *lock);
void Yex_Lock_ReleaseW(struct Lock *lock);
void ObtainLock(struct Lock *lock, int how, unsigned int src);
void ReleaseLock(struct Lock *lock, int how);
void yex_osi_SleepR(char *addr, struct Lock *alock);
void yex_osi_SleepW(char *addr, struct Lock *alock);
void yex_osi_SleepS(char *addr, struct Lock *alock);
int yex_lock_pid(void);

#define ObtainReadLock(lock)                                   \
    do {                                                       \
        if (!((lock)->excl_locked & WRITE_LOCK))               \
            (lock)->readers_reading++;                         \
        else                                                   \
            Yex_Lock_Obtain(lock, READ_LOCK);                  \
        (lock)->last_reader = yex_lock_pid();                  \
    } while (0)

#define ObtainWriteLock(lock, src)                                \
    do {                                                          \
        if (!(lock)->excl_locked && !(lock)->readers_reading)     \
            (lock)->excl_locked = WRITE_LOCK;                     \
        else                                                      \
            Yex_Lock_Obtain(lock, WRITE_LOCK);                    \
        (lock)->pid_writer = yex_lock_pid();                      \
        (lock)->src_indicator = (src);                            \
    } while (0)

#define ObtainSharedLock(lock, src)                \
    do {                                           \
        if (!(lock)->excl_locked)                  \
            (lock)->excl_locked = SHARED_LOCK;     \
        else                                       \
            Yex_Lock_Obtain(lock, SHARED_LOCK);    \
        (lock)->pid_writer = yex_lock_pid();       \
        (lock)->src_indicator = (src);             \
    } while (0)

#define UpgradeSToWLock(lock, src)                 \
    do {                                           \
        if (!(lock)->readers_reading)              \
            (lock)->excl_locked = WRITE_LOCK;      \
        else                                       \
            Yex_Lock_Obtain(lock, BOOSTED_LOCK);   \
        (lock)->pid_writer = yex_lock_pid();       \
        (lock)->src_indicator = (src);             \
    } while (0)

#define ConvertWToSLock(lock)                      \
    do {                                           \
        (lock)->excl_locked = SHARED_LOCK;         \
        if ((lock)->wait_states)                   \
            Yex_Lock_ReleaseR(lock);               \
    } while (0)

#define ReleaseReadLock(lock)                                              \
    do {                                                                   \
        if (!--(lock)->readers_reading && (lock)->wait_states)             \
            Yex_Lock_ReleaseW(lock);                                       \
        if ((lock)->last_reader == yex_lock_pid())                         \
            (lock)->last_reader = 0;                                       \
    } while (0)

#define ReleaseWriteLock(lock)                     \
    do {                                           \
        (lock)->excl_locked &= ~WRITE_LOCK;        \
        (lock)->pid_writer = 0;                    \
        if ((lock)->wait_states)                   \
            Yex_Lock_ReleaseR(lock);               \
    } while (0)

#define ReleaseSharedLock(lock)                            \
    do {                                                   \
        (lock)->excl_locked &= ~(SHARED_LOCK | WRITE_LOCK); \
        (lock)->pid_writer = 0;                            \
        if ((lock)->wait_states)                           \
            Yex_Lock_ReleaseR(lock);                       \
    } while (0)

// Added for the chunk fetch: a read holder that needs the write lock gives
// up its read hold first (the shared-to-write upgrade would wait for its own
// read hold); the caller re-tests what it read. And the non-waiting forms:
// 0 when the lock was taken, EWOULDBLOCK (11) when it is held.
#define UpgradeRToWLock(lock, src)                 \
    do {                                           \
        ReleaseReadLock(lock);                     \
        ObtainWriteLock(lock, src);                \
    } while (0)
static inline int NBObtainWriteLock(struct Lock *lock, int32_t src)
{
    if (lock->excl_locked || lock->readers_reading)
        return EWOULDBLOCK;
    lock->excl_locked = WRITE_LOCK;
    lock->pid_writer = yex_lock_pid();
    lock->src_indicator = src;
    return 0;
}
static inline int NBObtainSharedLock(struct Lock *lock, int32_t src)
{
    if (lock->excl_locked)
        return EWOULDBLOCK;
    lock->excl_locked = SHARED_LOCK;
    lock->pid_writer = yex_lock_pid();
    lock->src_indicator = src;
    return 0;
}
static inline int NBObtainReadLock(struct Lock *lock)
{
    if (lock->excl_locked & WRITE_LOCK)
        return EWOULDBLOCK;
    lock->readers_reading++;
    lock->last_reader = yex_lock_pid();
    return 0;
}

#define LockWaiters(lock) ((int)(lock)->num_waiting)
#define CheckLock(lock) ((lock)->excl_locked ? (int)(lock)->excl_locked : (int)(lock)->readers_reading)
#define WriteLocked(lock) ((lock)->excl_locked & WRITE_LOCK)

// ---- BozonLock: recursive, owned by one process ----
struct BozonLock {
    int16_t count; // nesting depth, 0 = free
    uint8_t flags; // BOZONF_WAITING: someone waits
    int32_t proc;  // pid of the owner
};
#define BOZONF_WAITING 1
void yex_BozonInit(struct BozonLock *alock);
void yex_BozonLock(struct BozonLock *alock);
void yex_BozonUnlock(struct BozonLock *alock);
int yex_CheckBozonLock(struct BozonLock *alock);
int yex_CheckBozonLockBlocking(struct BozonLock *alock);

// ---- Memory entry points ----
void *yex_osi_Alloc(size_t size);
void yex_osi_Free(void *block, size_t size);
extern char yex_memZero; // the address of every allocation of size 0

// ---- Scratch-buffer pools ----
#define YEX_LRALLOCSIZ 4096
#define YEX_SMALLOCSIZ 256
void *osi_AllocLargeSpace(size_t size);
void osi_FreeLargeSpace(void *buf);
void *osi_AllocSmallSpace(size_t size);
void osi_FreeSmallSpace(void *buf);
void osi_AllocMoreSSpace(int32_t preallocs);
void shutdown_osinet(void);
extern int32_t yex_preallocs;
extern struct Lock osi_flplock, osi_fsplock;

// ---- Statistics ----
#define YEX_CM_NUMFUNCS 554
#define YEX_PERF_WORDS 159
#define YEX_FULLPERF_WORDS 759
struct yex_stats_CMPerf {
    int32_t words[YEX_PERF_WORDS];
};
// Word indices of the performance block that the primitives here keep.
enum {
    YEX_PERF_OUTSTANDING_ALLOCS = 0,
    YEX_PERF_OUTSTANDING_BYTES = 1,
    YEX_PERF_LARGE_IN_USE = 2,
    YEX_PERF_LARGE_ALLOCATED = 3,
    YEX_PERF_SMALL_IN_USE = 4,
    YEX_PERF_SMALL_ALLOCATED = 5,
};
extern int32_t yex_cmstats[YEX_CM_NUMFUNCS];
extern struct yex_stats_CMPerf yex_stats_cmperf;
extern int32_t yex_stats_cmfullperf[YEX_FULLPERF_WORDS];
void yex_InitStats(void);
void yex_GetCMStat(char **ptr, unsigned *size);
void yex_AddToMean(void);

// The timing record of one RPC kind (10 words) and the file-server records.
struct yex_RPCTiming {
    int32_t numOps;
    int32_t numSuccesses;
    int32_t sumTime_sec, sumTime_usec;
    int32_t sqrTime_sec, sqrTime_usec;
    int32_t minTime_sec, minTime_usec;
    int32_t maxTime_sec, maxTime_usec;
};
static_assert(sizeof(struct yex_RPCTiming) == 40, "10 words");
#define YEX_FS_RPC_WORD 160 // 29 records of the file-server RPCs
#define YEX_FS_RPC_COUNT 29
#define YEX_XFER_WORD 624   // fetch, then store transfer record (22 words each)
#define YEX_XFER_WORDS 22
#define YEX_CB_RPC_WORD 668 // 7 records of the callback procedures
#define YEX_CB_RPC_COUNT 7
enum {
    YEX_STATS_FS_RPCIDX_FETCHDATA = 0,
    YEX_STATS_FS_RPCIDX_FETCHACL = 1,
    YEX_STATS_FS_RPCIDX_FETCHSTATUS = 2,
    YEX_STATS_FS_RPCIDX_STOREDATA = 3,
    YEX_STATS_FS_RPCIDX_STOREACL = 4,
    YEX_STATS_FS_RPCIDX_STORESTATUS = 5,
    YEX_STATS_FS_RPCIDX_REMOVEFILE = 6,
    YEX_STATS_FS_RPCIDX_CREATEFILE = 7,
    YEX_STATS_FS_RPCIDX_RENAME = 8,
    YEX_STATS_FS_RPCIDX_SYMLINK = 9,
    YEX_STATS_FS_RPCIDX_LINK = 10,
    YEX_STATS_FS_RPCIDX_MAKEDIR = 11,
    YEX_STATS_FS_RPCIDX_REMOVEDIR = 12,
    YEX_STATS_FS_RPCIDX_SETLOCK = 13,
    YEX_STATS_FS_RPCIDX_EXTENDLOCK = 14,
    YEX_STATS_FS_RPCIDX_RELEASELOCK = 15,
    YEX_STATS_FS_RPCIDX_GIVEUPCALLBACKS = 17,
    YEX_STATS_FS_RPCIDX_GETVOLUMESTATUS = 19,
    YEX_STATS_FS_RPCIDX_SETVOLUMESTATUS = 20,
    YEX_STATS_FS_RPCIDX_GETTIME = 23,
    YEX_STATS_FS_RPCIDX_BULKSTATUS = 25,
    YEX_STATS_FS_RPCIDX_LOOKUP = 28,
};
struct yex_RPCTiming *yex_FSRPCTiming(int index);
struct yex_RPCTiming *yex_CBRPCTiming(int index);
// Around one RPC: note the clock before, then record the call and, on
// success (code 0), its elapsed time.
void yex_RPCTimingBegin(struct timeval *start);
void yex_RPCTimingEnd(struct yex_RPCTiming *rec, const struct timeval *start, int32_t code);

// Call counters of the functions here in yex_cmstats.
enum {
    YEX_CS_LockObtain = 0,
    YEX_CS_AddToMean = 1,
    YEX_CS_BozonLock = 2,
    YEX_CS_CheckLocks = 3,
};

// ---- Helpers ----
extern int32_t yex_showflags; // bit 1 user warnings, bit 2 others; default 3
#define GAGUSER 1
#define GAGCONSOLE 2
void yex_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void yex_warnuser(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The warning about one server address (print_internet_address), on the
// parts of the server record it needs: the address in network order, the
// cell's name and the server's flags (0x40 multi-homed, 0x20 all down);
// kind 1 the address went down, 2 it came back.
#define SRVR_ALLDOWN 0x20
#define SRVR_MULTIHOMED 0x40
void yex_print_server_address(const char *prefix, uint32_t addr, const char *cellname, int32_t server_flags,
                              const char *suffix, int kind);
// The diagnostic walk over the locked records of the cache manager (with
// those records, in yex_cm.cpp).
void yex_CheckLocks(void);
char *yex_cv2string(char *ttp, uint32_t aval);
struct Cred;
int yex_osi_suser(struct Cred *credp);
void osi_Init(void);
extern struct Lock yex_ftf; // file transfers
void shutdown_osi(void);
int yex_noop(void);
[[noreturn]] void yex_badop(void);
int32_t yex_data_pointer_to_int32(const void *p);
void yex_osi_Invisible(void);
void yex_osi_MaskSignals(void);
void yex_osi_UnmaskRxkSignals(void);
void yex_osi_RxkRegister(void);
extern struct Cred yex_osi_cred;
extern int yex_osicred_initialized;
