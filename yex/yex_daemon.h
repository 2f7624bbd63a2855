// The cache manager's threads and its life: the start-up and shutdown
// control call (system call 137 code 28) through which the cache daemon
// configures the module and lends it the processes that become its
// threads, the periodic housekeeping and server-probe threads, the
// background request table with its workers, the root-volume check, the
// one-time start-up of the cache, and the activity messages.
#pragma once
#include "yex_cm.h"

struct VCache;
struct DCache;

// ---- Start-up levels and shutdown stages ----
// yex_initState: 0 loaded; 1 Rx started; 2 the periodic daemon entered;
// 100 a background worker entered; 101 go; 200 the first daemon cycle found
// no root volume; 300 the root volume is known. Waiters sleep on its address.
extern int32_t yex_initState;
#define YEX_INIT_RX 1
#define YEX_INIT_DAEMON 2
#define YEX_INIT_BKG 100
#define YEX_INIT_GO 101
#define YEX_INIT_NOROOT 200
#define YEX_INIT_ROOT 300
// yex_termState (rx/rx_kernel.h): 0 running, then the stages below in the
// order 210, 211, (216), 212, 213, 218, 214, 217, 215.
#define YEX_TERM_CBSERVER 210      // (= YEX_TERM_RXSERVER) the callback server asked to stop
#define YEX_TERM_DAEMON 211        // the periodic daemon asked
#define YEX_TERM_CHECKSERVER 216   // the server-probe daemon asked
#define YEX_TERM_BKG 212           // the background workers asked
#define YEX_TERM_CTRUNC 213        // the truncation daemon asked
#define YEX_TERM_YEXDB 218         // the cell-lookup helper asked
// 214 the Rx event thread, 217 the listener, 215 all gone (rx_kernel.h)

// The writers of the two words wake their addresses.
static inline void yex_SetInitState(int32_t level)
{
    yex_initState = level;
    yex_osi_Wakeup(&yex_initState);
}
static inline void yex_SetTermState(int32_t stage)
{
    yex_termState = stage;
    yex_osi_Wakeup(&yex_termState);
}

// Where the threads stand, for the shutdown (a stage whose thread never
// started is passed by the shutdown itself).
extern int32_t yex_RX_Running;        // 0 not started, 1 starting, 2 the listener about to run
extern int32_t yex_CBServerRunning;   // the callback server's thread entered its body
extern int32_t yex_DaemonRunning;     // the periodic daemon
extern int32_t yex_CheckServerDaemonStarted;
extern int32_t yex_TruncDaemonStarted;
extern int32_t yex_RxEventRunning;
extern int32_t yex_ListenerRunning;

// ---- The control call ----
#define CALLOP_CALLBACK_SERVER 0
#define CALLOP_DAEMON 1
#define CALLOP_BACKGROUND_DAEMON 2
#define CALLOP_TRUNCATE_DAEMON 3
#define CALLOP_CHECK_SERVER_DAEMON 4
#define CALLOP_ADD_CELL 5
#define CALLOP_CACHE_INIT 6
#define CALLOP_CACHE_INFO 7
#define CALLOP_VOLUME_INFO 8
#define CALLOP_CACHE_FILE 9
#define CALLOP_CACHE_FILE_INODE 10
#define CALLOP_LOG_FILE 11
#define CALLOP_ROOT_VOLUME 12
#define CALLOP_ADVISE_ADDRESSES 17
#define CALLOP_SYNCHRONOUS_CLOSES 18
#define CALLOP_RXEVENT_DAEMON 19
#define CALLOP_GET_MTU 20
#define CALLOP_ADD_CELL2 29
#define CALLOP_YEXDB_HANDLER 30
#define CALLOP_SET_DYNROOT 31
#define CALLOP_ADD_CELL_ALIAS 32
#define CALLOP_GET_MASK 42
#define CALLOP_RX_LISTENER 48
#define CALLOP_GO 100
#define CALLOP_SHUTDOWN 201

// The input of CALLOP_CACHE_INIT (host order).
struct CacheParams {
    int32_t cacheScaches;   // status-cache entries
    int32_t cacheFiles;     // chunk files
    int32_t cacheBlocks;    // cache size in 1 KB blocks
    int32_t cacheDcaches;   // data-cache records kept in memory
    int32_t cacheVolumes;   // volume records
    int32_t chunkSize;      // log2 of the chunk size, 0 the default
    int32_t setTimeFlag;
    int32_t memCacheFlag;   // bit 0: memory cache
    int32_t inodes;         // inode hints: kept, not used
    int32_t users;          // accepted, not used
};
static_assert(sizeof(struct CacheParams) == 40, "CacheParams is ten words");
#define YEX_CACHEPARAMS_MEMCACHE 1

// Flags of CALLOP_ADD_CELL2
#define YEX_ADDCELL2_LINKED 4

// The exchange buffer of CALLOP_YEXDB_HANDLER comes back with this first
// byte when the module shuts down (the helper stops calling).
#define YEXDB_SHUTDOWN_BYTE 1

extern char yex_SynchronousCloses; // 'S' once asked for
extern char yex_rootVolumeName[64]; // empty: "root.yex"
#define YEX_ROOTVOL_DEFAULT "root.yex"

int yex_InitSetup(int preallocs);
// The start-up check of a mount: 0, ENXIO before go, ETIMEDOUT when the
// periodic daemon found no root volume; between go and the daemon's first
// cycle it waits for that cycle.
int yex_CheckInit(void);
void yex_shutdown(void);

// ---- The cache configuration block ----
// Reported by the callback service's configuration query and by a control
// operation (16 words).
struct yex_cacheConfig {
    int32_t version;       // 1
    int32_t chunkFiles;
    int32_t statusEntries;
    int32_t dataEntries;
    int32_t volumeEntries;
    int32_t firstChunkSize;
    int32_t otherChunkSize;
    int32_t cacheBlocks;   // 1 KB blocks
    uint8_t flags;         // YEX_CONFIG_*
    uint8_t pad[3];
    int32_t spare[7];
};
static_assert(sizeof(struct yex_cacheConfig) == 64, "16 words");
#define YEX_CONFIG_SETTIME 1
#define YEX_CONFIG_MEMCACHE 2
extern struct yex_cacheConfig cm_initParams;

// System names for "@sys" in paths: 16 buffers of 128 bytes, made at
// resource set-up with "i386_linux24".
#define YEX_MAXSYSNAMES 16
#define YEX_SYSNAMELEN 128
#define YEX_SYSNAME_DEFAULT "i386_linux24"
extern char *yex_sysnamelist[YEX_MAXSYSNAMES];
extern int32_t yex_sysnamecount;
extern char *yex_sysname; // the first of the list (the lookup's)

// The resource set-up has run (the locks, the callback queue, the
// services): many control operations answer EIO before.
extern int32_t yex_resourcesReady;
int yex_ResourceInit(void);
// Its part that needs no Rx: the locks, the callback queue, the system
// names (what the control operations need).
int yex_ResourceSetup(void);
// The callback service on the Rx socket, made by the resource set-up (the
// callback server's thread waits for it).
extern struct RxService *yex_cbService;

// ---- Cache start-up ----
int yex_CacheInit(int32_t astatSize, int32_t afiles, int32_t ablocks, int32_t aDentries, int32_t aVolumes,
                  int32_t achunk, int32_t aflags, int32_t ninodes, int32_t nusers);
void yex_ComputeCacheParms(void);
extern int32_t yex_ninodes;     // inode hints the daemon gave
extern struct Lock yex_puttofileLock;

// Words of the performance block kept here.
enum {
    YEX_PERF_START_TIME = 44,    // when the cache was started (seconds)
    YEX_PERF_CM_VERSION = 45,    // 1502
    YEX_PERF_CBQ_OVERRUNS = 46,  // expiry passes taken for a damaged queue
    YEX_PERF_PERF_CALLS = 47,    // statistics queries of this block
};
#define YEX_CM_STATS_VERSION 1502

// ---- Threads ----
void yex_Daemon(void);
void yex_CheckServerDaemon(void);
void yex_BackgroundDaemon(void);
extern struct yex_osi_WaitHandle YEX_WaitHandler, YEX_CSWaitHandler;
// The housekeeping cycle's length in milliseconds.
#define YEX_DAEMON_CYCLE_MS 18285

// ---- Background requests ----
#define NBRS 15
struct BRequest {
    struct VCache *vc;       // held while queued
    struct Cred *cred;       // held
    // Parameters (pointer-sized: a prefetch names its chunk entry, a path
    // request its buffer).
    uintptr_t size_parm[4];
    int32_t code;            // the result (an errno)
    int16_t refCount;        // 0: free
    uint8_t opcode;
    uint8_t flags;
};
#define BOP_FETCH 1          // parm 1 position, 2 the chunk entry asked, 3 release it afterwards
#define BOP_STORE 2
#define BOP_PATH 3           // parm 1 a path buffer (freed by the worker), 2 position
#define YEX_BPATH_BUFSIZE 1024
#define BSTARTED 1
#define BUVALID 2            // the result is valid
#define BUWAIT 4             // someone waits for the result
extern struct BRequest yex_brs[NBRS];
extern struct Lock yex_xbrs;
extern int32_t yex_nbrs, yex_brsDaemons, yex_brsWaiters;
struct BRequest *yex_BQueue(int aopcode, struct VCache *avc, int dontWait, int ownerHold, struct Cred *acred,
                            uintptr_t asparm0, uintptr_t asparm1, uintptr_t asparm2, uintptr_t asparm3);
void yex_BRelease(struct BRequest *ab);
int yex_BBusy(void);
// The store-behind release of the close waiting for avc's store.
void yex_BStoreWakeup(struct VCache *avc);
// The three kinds of work (a worker runs them without yex_xbrs).
void BPrefetch(struct BRequest *ab);
void BStore(struct BRequest *ab);
void BPath(struct BRequest *ab);

// ---- The root volume ----
extern struct CellFid yex_rootFid;
int yex_CheckRootVolume(void);

// ---- Activity messages ----
#define YEX_MARINER_PORT 2106
#define NMAR 10
#define YEX_MARINER_NAMELEN 20
extern int32_t yex_mariner;      // notices on
extern uint32_t yex_marinerHost; // network order
void yex_AddMarinerName(const char *aname, struct VCache *avc);
const char *yex_GetMariner(struct VCache *avc);
void yex_MarinerLog(const char *astring, struct VCache *avc);

// Call counters of the functions here in yex_cmstats.
enum {
    YEX_CS_BQueue = 240,
    YEX_CS_BRelease,
    YEX_CS_BBusy,
    YEX_CS_BackgroundDaemon,
    YEX_CS_Daemon,
    YEX_CS_CheckServerDaemon,
    YEX_CS_CheckRootVolume,
    YEX_CS_CacheInit,
    YEX_CS_ResourceInit,
    YEX_CS_MarinerLog,
    YEX_CS_AddMarinerName,
    YEX_CS_GetMariner,
    YEX_CS_syscall_call,
    YEX_CS_InitSetup,
    YEX_CS_CheckInit,
    YEX_CS_shutdown,
};

// Trace points.
#define CM_TRACE_BKG (CM_TRACE_BASE + 300)
#define CM_TRACE_PROBE (CM_TRACE_BASE + 301)
#define CM_TRACE_DAEMON (CM_TRACE_BASE + 302)
