// The cache manager's primitives: the Lock, the BozonLock, the memory entry
// points yex_osi_Alloc/yex_osi_Free with their counts, the scratch-buffer
// pools, the statistics blocks and small helpers.
#pragma once
#include "LINUX/osi.h"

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

#define LockWaiters(lock) ((int)(lock)->num_waiting)
#define CheckLock(lock) ((lock)->excl_locked ? (int)(lock)->excl_locked : (int)(lock)->readers_reading)
#define WriteLocked(lock) ((lock)->excl_locked & WRITE_LOCK)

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
// Word indices of the performance block that this Part owns.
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

// ---- Helpers ----
extern int32_t yex_showflags; // bit 1 user warnings, bit 2 others; default 3
#define GAGUSER 1
#define GAGCONSOLE 2
void yex_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void yex_warnuser(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
char *yex_cv2string(char *ttp, uint32_t aval);
struct Cred;
int yex_osi_suser(struct Cred *credp);
void osi_Init(void);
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
