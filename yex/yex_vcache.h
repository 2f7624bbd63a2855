// The status cache: one VCache for every file, directory or symbolic link
// the client knows (its identity, its status as the server last reported
// it, the callback promise under which that status holds, the rights seen,
// and what the vnode layer, the data cache and the VFS binding hang on it),
// the callback returns queued for the servers, and the name lookup cache
// from (directory, name) to the entry the name leads to.
//
// Every VCache begins with its kernel inode: an inode of the file system is
// a VCache, and the binding converts between the two by address.
#pragma once
#include <stddef.h>

#include <type_traits>

#include "yex_cm.h"

struct DCache;       // a chunk entry of the data cache
struct SimpleLocks;  // an advisory lock held on a file

// A 64-bit counter kept as two words, high word first (data versions).
struct yex_hyper {
    uint32_t high;
    uint32_t low;
};
static_assert(sizeof(struct yex_hyper) == 8, "two words");
static inline int yex_hsame(const struct yex_hyper *a, const struct yex_hyper *b)
{
    return a->high == b->high && a->low == b->low;
}
// <0, 0, >0 as a is below, equal to or above b (unsigned, high word first).
static inline int yex_hcmp(const struct yex_hyper *a, const struct yex_hyper *b)
{
    if (a->high != b->high)
        return a->high < b->high ? -1 : 1;
    if (a->low != b->low)
        return a->low < b->low ? -1 : 1;
    return 0;
}
static inline int yex_hiszero(const struct yex_hyper *a)
{
    return a->high == 0 && a->low == 0;
}

// The quick-read hint: the chunk last found current for the file.
struct yex_quickHint {
    struct DCache *dc;
    uint32_t stamp;
    int32_t minLoc;   // the chunk's first byte
    int32_t len;      // its byte count
};

struct VCache {
    struct inode v;                  // reference count, type bits, attributes as the VFS sees them
    struct yex_q vlruq;              // place in VLRU (next towards the tail), most recent at the front
    struct VCache *nextfree;         // link in freeVCList while free
    struct VCache *hnext;            // chain of yex_vhashT
    struct CellFid fid;
    struct {
        uint32_t Length;
        struct yex_hyper DataVersion;
        uint32_t Date;               // client modification time
        uint32_t Owner;
        uint32_t Group;
        uint16_t Mode;               // permission bits with the inode's type bits
        uint16_t LinkCount;
    } m;
    struct Lock lock;                // the status and the fields below
    uint32_t parentVnode;            // the directory the entry was last found in
    uint32_t parentUnique;
    struct CellFid *mountTarget;     // in a small buffer: a mount point's target root, a root's ".."
    char *linkData;                  // a link's or mount point's text (linkDataSize bytes)
    struct yex_hyper textFlushDV;    // executable text flushed up to this version
    struct yex_hyper pageFlushDV;    // data version at the last drop of cached pages
    int32_t truncPos;                // lowest length cut to since the last store; 0x7fffffff none
    struct server *callback;         // who gave the promise, or NULL
    int32_t cbExpires;               // when the promise ends (seconds)
    struct yex_q cbq;                // place in the callback expiry queue
    struct Axs *Access;              // rights of each user seen, most recent first
    uint32_t anyAccess;              // rights of any user
    int32_t lastLooker;              // user whose lookup rights were last checked here
    struct SimpleLocks *lockList;
    int16_t opens;
    int16_t writers;
    int16_t flockCount;              // advisory lock holders
    uint8_t mountKind;               // YEX_MT_*
    uint32_t states;                 // YEX_V* bits
    struct yex_quickHint quick;
    struct DCache *dchint;           // the chunk entry last used
    int16_t flushCount;              // the binding's flush and release
    int16_t mapCount;                // live memory mappings
    int32_t savedError;              // a store error to report at close
    int32_t rootStamp;               // kept by the attribute operation for volume roots
    struct Cred *removeCred;         // for a deferred removal
    int32_t storeBehind;             // bytes a close may leave unsent; -1 the default
    // The credential a writable shared mapping keeps for the final store
    // (with YEX_VMAPWRITE) has a field of its own, so that link texts and
    // credentials are never taken for each other.
    struct Cred *storeCred;
    uint32_t linkDataSize;           // bytes allocated for linkData (text and NUL)
};
static_assert(offsetof(struct VCache, v) == 0, "a VCache begins with its inode");
static_assert(std::is_standard_layout<struct VCache>::value, "converted by address");
#define YEX_ITOV(ip) (reinterpret_cast<struct VCache *>(ip))
#define YEX_VTOI(avc) (&(avc)->v)

// VCache states.
#define YEX_VSTATD 0x1              // status valid under a promise (or read-only with a local expiry)
#define YEX_VBACKUP 0x2             // of a backup volume
#define YEX_VRO 0x4                 // of a read-only volume
#define YEX_VMTRESOLVED 0x8         // mount point target resolved
#define YEX_VMAPWRITE 0x10          // a writable shared mapping keeps a reference and storeCred
#define YEX_VDIRTY 0x20             // data written locally and not stored
#define YEX_VWAITSTORE 0x40         // a close waits for the whole store
#define YEX_VMAPPED 0x80            // mapped into a process
#define YEX_VTYPEKNOWN 0x400        // status was once fetched
#define YEX_VUNIQAUTH 0x1000        // answers a find whose uniquifier is 0
#define YEX_VFOREIGN 0x2000         // rights come from the server per call
#define YEX_VUNLINKED 0x10000       // unlinked while open
#define YEX_VBULKFETCHED 0x20000    // made by bulk status
#define YEX_VDEFERREMOVE 0x40000    // removal waits until the status-cache locks are free
#define YEX_VFLUSHED 0x80000        // on the free list
#define YEX_VRESERVED 0x100000      // never set
#define YEX_VCREATING 0x400000      // created locally, status not yet returned
#define YEX_VREPLACING 0x2000000    // chunk replacement under the caller's lock of the entry
#define YEX_VBULKPENDING 0x4000000  // bulk status under way
#define YEX_VEXTENDED 0x8000000     // length extended locally without data

// Mount kinds.
#define YEX_MT_NONE 0
#define YEX_MT_MOUNTPOINT 1   // a symbolic link whose mode has no execute bit
#define YEX_MT_VOLROOT 2

// Inode type bits the entries take.
#define YEX_IFREG 0x8000
#define YEX_IFDIR 0x4000
#define YEX_IFLNK 0xA000
#define YEX_IFMT 0xF000

#define VCSIZE 1024
#define VCHash(fid) (((fid)->Fid.Volume + (fid)->Fid.Vnode) & (VCSIZE - 1))
// Directories have odd vnode numbers.
#define vType(avc) ((avc)->v.i_mode & YEX_IFMT)
#define yex_IsDirVC(avc) (((avc)->fid.Fid.Vnode & 1) || vType(avc) == YEX_IFDIR)

// Slot offsets of the callback expiry queue.
#define YEX_CBQ_SLOTS 128
#define YEX_CBQ_ROSLOT 28       // the hour of a read-only entry without a promise
#define YEX_RO_EXPIRY 3600

// ---- Global state ----
extern struct VCache *yex_vhashT[VCSIZE];
extern struct yex_q VLRU;
extern struct VCache *freeVCList;
extern struct VCache *Initial_freeVCList;
extern struct Lock yex_xvcache, yex_xvcb;
extern int32_t vcachegen;
extern uint32_t yex_stampValue;
extern int32_t yex_bulkStatsLost, yex_allZaps, yex_oddZaps, yex_evenZaps, yex_duplicate_nfs_fids;
extern int32_t yex_norefpanic, yex_paniconwarn;
extern struct CBR *yex_cbrSpace;
// The status-entry count of the cache daemon (the pool's size).
extern int32_t yex_cacheStats;
// The mounted file system's root entry.
extern struct VCache *yex_globalVp;

// Words of the performance block kept here.
enum {
    YEX_PERF_VC_HITS = 19,          // finds that counted
    YEX_PERF_VC_MISSES = 20,
    YEX_PERF_VC_LOCAL = 21,         // of the primary cell
    YEX_PERF_VC_REMOTE = 22,
    YEX_PERF_VC_XALLOCS = 23,       // entries allocated beyond the pool
    YEX_PERF_CBR_BLOCKS = 24,       // blocks of callback-return records
    YEX_PERF_CBR_FORCED = 25,       // flushes forced by a full pool of them
};

// Call counters of the functions here in yex_cmstats.
enum {
    YEX_CS_NewVCache = 150,
    YEX_CS_FlushVCache,
    YEX_CS_FindVCache,
    YEX_CS_GetVCache,
    YEX_CS_LookupVCache,
    YEX_CS_GetRootVCache,
    YEX_CS_FetchStatus,
    YEX_CS_RemoteLookup,
    YEX_CS_ProcessFS,
    YEX_CS_SimpleVStat,
    YEX_CS_WriteVCache,
    YEX_CS_VerifyVCache2,
    YEX_CS_PutVCache,
    YEX_CS_InactiveVCache,
    YEX_CS_FlushActiveVcaches,
    YEX_CS_NFSFindVCache,
    YEX_CS_QueueVCB,
    YEX_CS_RemoveVCB,
    YEX_CS_FlushVCBs,
    YEX_CS_AllocCBR,
    YEX_CS_FlushPages,
    YEX_CS_dnlc_enter = 180,
    YEX_CS_dnlc_lookup,
    YEX_CS_dnlc_remove,
    YEX_CS_dnlc_purge,
};

// Trace points.
#define CM_TRACE_NEWVCACHE (CM_TRACE_BASE + 100)
#define CM_TRACE_FLUSHVCACHE (CM_TRACE_BASE + 101)
#define CM_TRACE_PROCESSFS (CM_TRACE_BASE + 102)
#define CM_TRACE_FLUSHPAGES (CM_TRACE_BASE + 103)
#define CM_TRACE_FLUSHACTIVE (CM_TRACE_BASE + 104)
#define CM_TRACE_INACTIVE (CM_TRACE_BASE + 105)

// ---- Entries ----
// The pool of astatSize entries, all free; the locks; VLRU empty.
void yex_vcacheInit(int astatSize);
void shutdown_vcache(void);
// A new entry held once (caller holds yex_xvcache for writing).
struct VCache *yex_NewVCache(struct CellFid *afid, struct server *serverp);
// 0 on the free list; 16 already flushed; else the binding's refusal.
// *slept is always 0.
int yex_FlushVCache(struct VCache *avc, int *slept);
// The held entry, or NULL (caller holds yex_xvcache). flag 1 counts the
// hit or miss, flag 2 moves it to the front of VLRU (upgrading the
// caller's shared hold for the move).
#define YEX_FIND_COUNT 1
#define YEX_FIND_MOVE 2
struct VCache *yex_FindVCache(struct CellFid *afid, int32_t *retry, int32_t flag);
// Held entries with valid status, or NULL; *cached 1 when no RPC was made.
struct VCache *yex_GetVCache(struct CellFid *afid, struct Req *areq, int32_t *cached);
struct VCache *yex_LookupVCache(struct CellFid *afid, struct Req *areq, int32_t *cached, struct VCache *adp,
                                const char *aname);
struct VCache *yex_GetRootVCache(struct CellFid *afid, struct Req *areq, int32_t *cached,
                                 struct Volume *tvolp);
// RPC result codes (0 ok).
int yex_FetchStatus(struct VCache *avc, struct CellFid *afid, struct Req *areq, struct YEXFetchStatus *Outsp);
int yex_RemoteLookup(struct CellFid *afid, struct Req *areq, const char *name, struct CellFid *nfid,
                     struct YEXFetchStatus *OutStatusp, struct YEXCallBack *CallBackp, struct server **serverp,
                     struct YEXVolSync *tsyncp);
// Merges a fetched status (caller holds the entry's write lock).
void yex_ProcessFS(struct VCache *avc, struct YEXFetchStatus *astat, struct Req *areq);
// Merges the status a change of this client returned.
void yex_SimpleVStat(struct VCache *avc, struct YEXFetchStatus *astat, struct Req *areq);
// Stores status (caller holds the entry's lock shared).
int yex_WriteVCache(struct VCache *avc, struct YEXStoreStatus *astatus, struct Req *areq);
// 0, or 2 (ENOENT) when the status cannot be had.
int yex_VerifyVCache2(struct VCache *avc, struct Req *areq);
#define yex_VerifyVCache(avc, areq) \
    (((avc)->states & YEX_VSTATD) ? (vcache2inode(avc), 0) : yex_VerifyVCache2((avc), (areq)))
void yex_PutVCache(struct VCache *avc);
// The inode's last reference went (caller holds the entry's write lock).
void yex_InactiveVCache(struct VCache *avc, struct Cred *acred);
void yex_FlushActiveVcaches(int32_t doflocks);
// 0, 1 (*avcp held) or 2 (ambiguous, nothing held).
int yex_NFSFindVCache(struct VCache **avcp, struct CellFid *afid);

// Callback returns: at most this many fids a give-up call.
#define YEX_MAXCBRSCALL 16
#define YEX_NCBRS 300    // records a block
int yex_QueueVCB(struct VCache *avc);
int yex_RemoveVCB(struct CellFid *afid);
// Sends every queued return (lockit 1: takes yex_xvcb; 0: the caller holds
// it). No status-cache or server lock is held across the calls.
int yex_FlushVCBs(int lockit);
// A free record (caller holds yex_xvcb), NULL when none can be had.
struct CBR *yex_AllocCBR(void);
// Sends the returns a full pool of records left waiting (no module lock
// may be held by the caller).
void yex_FlushVCBsIfWanted(void);

int osi_Active(struct VCache *avc);
// Drops the file's cached pages when its data version moved (either way).
void osi_FlushPages(struct VCache *avc, struct Cred *credp);
// With the entry write-locked: drops the pages beyond length 0, with the
// lock released meanwhile.
void osi_ReleaseVM(struct VCache *avc, struct Cred *acred);

// For the control operations: the cell of an entry's file; an entry whose
// closes wait for the whole store (store-behind size 0).
int32_t yexi_VCacheCell(struct VCache *avc);
void yexi_VCacheSyncStores(struct VCache *avc);

// A link text of len bytes (NUL added), its size recorded; ENOMEM without
// memory. The old text goes first.
int yex_SetLinkData(struct VCache *avc, const char *text, uint32_t len);
void yex_FreeLinkData(struct VCache *avc);

// ---- What the VFS binding supplies (yex/LINUX/) ----
// Refreshes the inode from the cached status.
void vcache2inode(struct VCache *avc);
// EBUSY while the inode is referenced or the file open, else drops all its pages.
int osi_VM_FlushVCache(struct VCache *avc, int *slept);
void osi_VM_FlushPages(struct VCache *avc, struct Cred *credp);
void osi_VM_Truncate(struct VCache *avc, int alength, struct Cred *acred);
// The inodes' operation tables (files, directories, links), and the one
// a new entry starts with.
extern struct inode_operations yex_file_iops, yex_dir_iops, yex_symlink_iops;
extern struct inode_operations *yex_ops;

// ---- What the data cache, the callback service and the vnode layer supply ----
extern struct Lock yex_xdcache;
int yex_InvalidateAllSegments(struct VCache *avc, int lockit);
void yex_StoreWarn(int32_t acode, uint32_t avolume, int32_t aflags);
extern struct Lock yex_xcbhash;
extern int32_t yex_allCBs;
void yex_QueueCallback(struct VCache *avc, uint32_t atime, struct Volume *avp);
void yex_DequeueCallback(struct VCache *avc);
// One promise broken by a server (vnode 0: the whole volume).
int ClearCallBack(struct RxConnection *a_conn, struct YEXFid *a_fid);
// Promises that end within secs go (the main daemon passes 20).
int yex_CheckCallbacks(int32_t secs);
int yex_StoreOnLastReference(struct VCache *avc, struct Req *treq);
// After a store at last reference that failed with acode: changes the
// server never got (it was down or unreachable) stay with the entry for a
// later store, as a writable mapping's do (state 0x10, with an open, a
// writer, a reference and acred, if any, kept). The entry is write-locked.
void yex_KeepForLaterStore(struct VCache *avc, int32_t acode, struct Req *treq, struct Cred *acred);
int yex_remunlink(struct VCache *avc, int doit);
int yex_DynrootNewVnode(struct VCache *avc, struct YEXFetchStatus *status);

// ---- The name lookup cache ----
#define NCSIZE 300       // entries
#define NHSIZE 256       // chains
#define YEX_NCNAMESIZE 36  // a name and its NUL; longer names are never cached
struct NameCacheEntry {
    uint32_t hash;                  // of the whole name; its low 8 bits pick the chain
    struct NameCacheEntry *next;    // in the circular chain, or on the free list
    struct NameCacheEntry *prev;    // NULL: in no chain
    struct VCache *dirp;            // NULL: dead, never matches again
    struct VCache *vp;
    char name[YEX_NCNAMESIZE];
};
static_assert(sizeof(struct NameCacheEntry) == 56, "56 bytes");
extern struct NameCacheEntry nameCache[NCSIZE];
extern struct NameCacheEntry *nameHash[NHSIZE];
extern struct NameCacheEntry *ncfreelist;
extern uint32_t nameptr;
extern struct Lock yex_xdnlc;
extern int32_t yex_usednlc;
// enters, lookups, misses, removes, purges by entry, by target, volume
// purges, whole purges, cycles; the tenth stays 0
extern uint32_t dnlcstats[10];
enum {
    YEX_DNLC_ENTERS,
    YEX_DNLC_LOOKUPS,
    YEX_DNLC_MISSES,
    YEX_DNLC_REMOVES,
    YEX_DNLC_PURGEDS,
    YEX_DNLC_PURGEVS,
    YEX_DNLC_PURGEVOLS,
    YEX_DNLC_PURGES,
    YEX_DNLC_CYCLES,
};
uint32_t yex_dnlc_hash(const char *name, size_t *lenp);
int osi_dnlc_init(void);
int osi_dnlc_enter(struct VCache *adp, const char *aname, struct VCache *avc, const struct yex_hyper *avno);
struct VCache *osi_dnlc_lookup(struct VCache *adp, const char *aname, int locktype);
int osi_dnlc_remove(struct VCache *adp, const char *aname, void *avc);
int osi_dnlc_purgedp(struct VCache *adp);
int osi_dnlc_purgevp(struct VCache *avc);
int osi_dnlc_purgevol(void *fidp);
int osi_dnlc_shutdown(void);
