/* The file-server interface: its wire records, their XDR routines and the
 * client stubs (service 1 on the file server's port). */
#ifndef YEX_FSINT_YEXINT_H
#define YEX_FSINT_YEXINT_H

#include <stdint.h>

#include "fsint/rxstub.h"
#include "rx/rx_kcommon.h"
#include "rx/xdr.h"

/* Gives client code the file server's protocol as C structs, an XDR routine for each, and a stub
   for each remote function. Ordinary functions take an RxConnection and complete in one step, with
   const parameters for what is sent and plain pointers for what comes back. Fetching and storing
   file data instead use a Start and an End half on one RxCall, since the file's bytes pass between
   them. The callback interface reuses the records, so a change here reaches both directions.
   Several sizes are asserted at compile time to catch padding or a changed field. */
#define RXYEX_SERVICE_ID 1
#define YEX_FILESERVER_PORT 7000

/* scalar types, one unit each */
typedef uint32_t VolumeId;
/* These are aliases and not distinct types, so the compiler will not notice a vnode number passed
   where a volume id belongs. */
typedef uint32_t VolId;
typedef uint32_t VnodeId;
typedef uint32_t Unique;
typedef uint32_t UserId;
typedef uint32_t FileVersion;
/* From here on the aliases are signed, so they are moved and compared differently from the ids
   above. */
typedef int32_t ErrorCode;
typedef int32_t Rights;
typedef int32_t TarnDataType;
typedef int32_t TarnVolumeType;
typedef int32_t TarnLockType;
typedef int32_t TarnOfflineType;

/* maxima of counted records */
#define YEXCBMAX 50
#define YEXOPAQUEMAX 1024
/* Also the limit for the cell names that callback replies carry. An XDR string limit counts
   characters without the terminator. */
#define YEXNAMEMAX 256
#define YEXPATHMAX 1024
#define YEXIDMAX 10
#define YEX_COLLDATA_MAX 1024
#define YEXCB_COLLDATA_MAX 2048

/* A fixed field of 32 chars; its length is known to both sides and no count is kept with it. */
struct DiskName {
    char name[32];
};

struct BD {
    int32_t host;
    int32_t portal;
    int32_t session;
};

/* A file is identified by all three words together, so a comparison that leaves one out can take
   two files for the same one. */
struct YEXFid {
    uint32_t Volume;
    /* The root's 1 is odd and so fits the directory rule; 4 would be something other than a
       directory. */
    uint32_t Vnode;                     /* 1 the root; odd: a directory */
    uint32_t Unique;
};
/* Three words with no padding. Code that treats the struct as consecutive words depends on this. */
static_assert(sizeof(struct YEXFid) == 12, "YEXFid");
typedef struct YEXFid TarnFid;

/* Meaningful only together with the time of the call that returned it, because the expiry is
   relative. */
struct YEXCallBack {
    uint32_t CallBackVersion;
    /* To keep it, add it to the call's time: 300 from a call made at second 1000 ends at 1300.
       Test for 0 first, or a missing value would look like one that expires at once. */
    uint32_t ExpirationTime;            /* seconds from the call; 0 none given */
    uint32_t CallBackType;
};
static_assert(sizeof(struct YEXCallBack) == 12, "YEXCallBack");

struct YEXVolSync {
    uint32_t spare[6];
};
/* Six spare words still take up 24 bytes in the record. */
static_assert(sizeof(struct YEXVolSync) == 24, "YEXVolSync");

/* file types */
#define YEX_FILE 1
#define YEX_DIRECTORY 2
#define YEX_SYMLINK 3

/* The numbers beside the fields are word positions. Fields must not be moved or dropped, spares
   included, since a peer finds each one by its position alone. */
struct YEXFetchStatus {
    uint32_t StatusVersion;             /* 0 */
    /* Holds one of the YEX_FILE, YEX_DIRECTORY or YEX_SYMLINK values above. */
    uint32_t FileType;                  /* 1 */
    uint32_t LinkCount;                 /* 2 */
    uint32_t Length;                    /* 3 */
    /* The full version is DataVersionHigh * 2^32 + DataVersion: high 1 and low 5 make 4294967301.
       Comparing the low words alone misses a change in the high one. */
    uint32_t DataVersion;               /* 4: low word */
    uint32_t Creator;                   /* 5 */
    uint32_t Owner;                     /* 6 */
    uint32_t CallerAccess;              /* 7 */
    uint32_t AnonymousAccess;           /* 8 */
    uint32_t UnixModeBits;              /* 9 */
    uint32_t ParentVnode;               /* 10 */
    uint32_t ParentUnique;              /* 11 */
    uint32_t spare12;                   /* 12 */
    uint32_t ClientModTime;             /* 13 */
    uint32_t ServerModTime;             /* 14 */
    uint32_t Group;                     /* 15 */
    uint32_t spare16;                   /* 16 */
    /* Thirteen words away from its low half, so the two must be joined by arithmetic after
       widening and cannot be read as one 64-bit field. */
    uint32_t DataVersionHigh;           /* 17 */
    uint32_t LockCount;                 /* 18 */
    uint32_t spare19;                   /* 19 */
    uint32_t spare20;                   /* 20 */
};
/* 21 words, 84 bytes. A field added without adjusting this stops the build. */
static_assert(sizeof(struct YEXFetchStatus) == 21 * 4, "YEXFetchStatus");

/* Only 16 words, 64 bytes, so it cannot stand in for the 21-word status in a reply. */
struct YEXOldFetchStatus {
    uint32_t word[16];
};

/* mask bits of YEXStoreStatus */
#define YEX_SETMODTIME 1
/* The values are single bits and can be combined: 1 | 8 = 9 selects the modification time and the
   mode in one store. */
#define YEX_SETOWNER 2
#define YEX_SETGROUP 4
#define YEX_SETMODE 8

/* Mask says which of the following fields count. The others travel too, so clearing the whole
   record before setting a few fields avoids sending leftovers. */
struct YEXStoreStatus {
    uint32_t Mask;
    uint32_t ClientModTime;
    uint32_t Owner;
    uint32_t Group;
    uint32_t UnixModeBits;
    uint32_t spare5;
};
/* its routine moves it as six consecutive words */
static_assert(sizeof(struct YEXStoreStatus) == 24, "YEXStoreStatus");

/* The length is the only end mark. The bytes may include zeros and need not end with one, so
   string functions do not fit this record. */
struct YEXOpaque {
    uint32_t YEXOpaque_len;
    char *YEXOpaque_val;
};

/* The length counts fids, not bytes; the same holds for the other counted arrays below. */
struct YEXCBFids {
    uint32_t YEXCBFids_len;
    struct YEXFid *YEXCBFids_val;
};
/* Has its own count, apart from that of the fids it is passed with, so code that walks both arrays
   together must check both lengths. */
struct YEXCBs {
    uint32_t YEXCBs_len;
    struct YEXCallBack *YEXCBs_val;
};
struct YEXBulkStats {
    uint32_t YEXBulkStats_len;
    struct YEXFetchStatus *YEXBulkStats_val;
};
/* Holds signed words, while cacheConfig below holds unsigned ones. The element type has to match
   the XDR routine used for the array. */
struct TarnIds {
    uint32_t TarnIds_len;
    int32_t *TarnIds_val;
};
struct IPAddrs {
    uint32_t IPAddrs_len;
    int32_t *IPAddrs_val;
};
struct YEX_CollData {
    uint32_t YEX_CollData_len;
    int32_t *YEX_CollData_val;
};
/* Laid out like YEX_CollData but a separate type, so the compiler keeps the callback and
   file-server versions apart. */
struct YEXCB_CollData {
    uint32_t YEXCB_CollData_len;
    int32_t *YEXCB_CollData_val;
};
struct cacheConfig {
    uint32_t cacheConfig_len;
    uint32_t *cacheConfig_val;
};

/* the state of one lock: chars and shorts packed before the words */
struct YEXDBLockDesc {
    char waitStates;
    char exclLocked;
    /* Two chars put this short at offset 2, and the three shorts end at offset 8, where the words
       begin without a gap. */
    int16_t readersReading;
    int16_t numWaiting;
    int16_t spare;
    int32_t pid_last_reader;
    int32_t pid_writer;
    int32_t src_indicator;
};
/* 2 x 1 + 3 x 2 + 3 x 4 = 20 bytes. Reordering the small fields could add padding and fail here. */
static_assert(sizeof(struct YEXDBLockDesc) == 20, "YEXDBLockDesc");

/* The 16 name bytes have no count, so a reader should not rely on a terminator being among them. */
struct YEXDBLock {
    char name[16];
    struct YEXDBLockDesc lock;
};

/* Fields of three widths share this record: words first, then three shorts and two chars that
   together fill the last eight bytes. */
struct YEXDBCacheEntry {
    int32_t addr;
    int32_t cell;
    struct YEXFid netFid;
    int32_t Length;
    int32_t DataVersion;
    struct YEXDBLockDesc lock;
    int32_t callback;
    int32_t cbExpires;
    int16_t refCount;
    int16_t opens;
    int16_t writers;
    char mvstat;
    char states;
};
/* 56 bytes up to cbExpires, then 6 of shorts and 2 of chars, make 64 with no padding. */
static_assert(sizeof(struct YEXDBCacheEntry) == 64, "YEXDBCacheEntry");

#define YEX_MAXSERVERS 8
/* An array type turns into a plain pointer when used as a parameter. sizeof gives 32 on a variable
   of this type but only a pointer's size inside a function that receives one. */
typedef int32_t serverList[YEX_MAXSERVERS];

struct YEXFetchVolumeStatus {
    int32_t Vid;
    int32_t ParentId;
    /* The four chars fill exactly one word, so Type starts at offset 12 without padding. */
    char Online;
    char InService;
    char Blessed;
    char NeedsSalvage;
    int32_t Type;
    int32_t MinQuota;
    int32_t MaxQuota;
    int32_t BlocksInUse;
    int32_t PartBlocksAvail;
    int32_t PartMaxBlocks;
};
/* Two words, four chars and six words: 8 + 4 + 24 = 36. */
static_assert(sizeof(struct YEXFetchVolumeStatus) == 36, "YEXFetchVolumeStatus");
/* A second name for the same struct, so either XDR routine's argument accepts both. */
typedef struct YEXFetchVolumeStatus VolumeStatus;

/* As with YEXStoreStatus, a mask leads and the values follow, but it has only the two quotas and
   no spare. */
struct YEXStoreVolumeStatus {
    int32_t Mask;
    int32_t MinQuota;
    int32_t MaxQuota;
};
static_assert(sizeof(struct YEXStoreVolumeStatus) == 12, "YEXStoreVolumeStatus");

/* Starts with the same fields as VolumeInfo and adds eight 16-bit ports: 64 + 16 = 80 bytes in
   memory. The two belong to different calls and are not interchangeable as output buffers. */
struct YEXVolumeInfo {
    uint32_t Vid;
    int32_t Type;
    uint32_t Info[14];
    uint16_t Ports[8];
};

struct VolumeInfo {
    uint32_t Vid;
    int32_t Type;
    uint32_t Info[14];
};

/* 40 bytes in memory, of which 32 are the fixed name. */
struct TarnDisk {
    int32_t BlocksAvailable;
    int32_t TotalBlocks;
    struct DiskName Name;
};

/* Signed and unsigned runs alternate, and the split must be kept because each run has its own kind
   of word. The runs add up to 45 words, followed by ten disks of 40 bytes: 180 + 400 = 580 bytes
   in memory. */
struct TarnStatistics {
    uint32_t a[5];
    int32_t b;
    uint32_t c[4];
    int32_t d;
    uint32_t e[3];
    int32_t f;
    uint32_t g[6];
    int32_t h[24];
    struct TarnDisk Disks[10];
};

/* Both residency records use these sizes, so changing one alters the request and the reply
   together. */
#define RESIDENCY_ARGS 200
#define RESIDENCY_TEXT 256
/* More than a kilobyte in memory: 4 + 12 + 24 + 800 + 256 = 1096 bytes. That matters when it is
   placed on a small stack. */
struct ResidencyCmdInputs {
    int32_t command;
    struct YEXFid fid;
    /* The value 5 is stored as {0, 5} and 2^32 as {1, 0}. The low half has to be converted to
       unsigned before joining, or a set top bit would spread into the high half. */
    int32_t values[3][2];               /* 64-bit each, high word first */
    uint32_t args[RESIDENCY_ARGS];
    char text[RESIDENCY_TEXT];
};
/* Mirrors the input record from values onward, with a code and a full status in place of the
   command and fid; 1168 bytes in memory. */
struct ResidencyCmdOutputs {
    int32_t code;
    struct YEXFetchStatus status;
    int32_t values[3][2];
    uint32_t args[RESIDENCY_ARGS];
    char text[RESIDENCY_TEXT];
};

/* ---- XDR routines ---- */
int xdr_VolumeId(XdrStream *xdrs, VolumeId *p);
/* The routines here share the XDR shape: the stream's x_op selects encode, decode or free, and the
   result is nonzero on success. One routine therefore serves both ends of a call. */
int xdr_VolId(XdrStream *xdrs, VolId *p);
int xdr_VnodeId(XdrStream *xdrs, VnodeId *p);
int xdr_Unique(XdrStream *xdrs, Unique *p);
int xdr_UserId(XdrStream *xdrs, UserId *p);
int xdr_FileVersion(XdrStream *xdrs, FileVersion *p);
int xdr_ErrorCode(XdrStream *xdrs, ErrorCode *p);
int xdr_Rights(XdrStream *xdrs, Rights *p);
int xdr_TarnDataType(XdrStream *xdrs, TarnDataType *p);
int xdr_TarnVolumeType(XdrStream *xdrs, TarnVolumeType *p);
int xdr_TarnLockType(XdrStream *xdrs, TarnLockType *p);
int xdr_TarnOfflineType(XdrStream *xdrs, TarnOfflineType *p);
int xdr_DiskName(XdrStream *xdrs, struct DiskName *p);
int xdr_BD(XdrStream *xdrs, struct BD *p);
int xdr_YEXFid(XdrStream *xdrs, struct YEXFid *p);
int xdr_TarnFid(XdrStream *xdrs, TarnFid *p);
int xdr_YEXCallBack(XdrStream *xdrs, struct YEXCallBack *p);
int xdr_YEXVolSync(XdrStream *xdrs, struct YEXVolSync *p);
int xdr_YEXFetchStatus(XdrStream *xdrs, struct YEXFetchStatus *p);
int xdr_YEXOldFetchStatus(XdrStream *xdrs, struct YEXOldFetchStatus *p);
int xdr_YEXStoreStatus(XdrStream *xdrs, struct YEXStoreStatus *p);
int xdr_YEXOpaque(XdrStream *xdrs, struct YEXOpaque *p);
int xdr_YEXCBFids(XdrStream *xdrs, struct YEXCBFids *p);
int xdr_YEXCBs(XdrStream *xdrs, struct YEXCBs *p);
int xdr_YEXBulkStats(XdrStream *xdrs, struct YEXBulkStats *p);
int xdr_TarnIds(XdrStream *xdrs, struct TarnIds *p);
int xdr_IPAddrs(XdrStream *xdrs, struct IPAddrs *p);
int xdr_YEX_CollData(XdrStream *xdrs, struct YEX_CollData *p);
int xdr_YEXCB_CollData(XdrStream *xdrs, struct YEXCB_CollData *p);
int xdr_cacheConfig(XdrStream *xdrs, struct cacheConfig *p);
int xdr_YEXDBLockDesc(XdrStream *xdrs, struct YEXDBLockDesc *p);
int xdr_YEXDBLock(XdrStream *xdrs, struct YEXDBLock *p);
int xdr_YEXDBCacheEntry(XdrStream *xdrs, struct YEXDBCacheEntry *p);
int xdr_interfaceAddr(XdrStream *xdrs, struct interfaceAddr *p);
/* Takes a bare pointer because of the array type, so the caller must supply room for all
   YEX_MAXSERVERS entries. */
int xdr_serverList(XdrStream *xdrs, int32_t *p);
int xdr_YEXFetchVolumeStatus(XdrStream *xdrs, struct YEXFetchVolumeStatus *p);
int xdr_VolumeStatus(XdrStream *xdrs, VolumeStatus *p);
int xdr_YEXStoreVolumeStatus(XdrStream *xdrs, struct YEXStoreVolumeStatus *p);
int xdr_YEXVolumeInfo(XdrStream *xdrs, struct YEXVolumeInfo *p);
int xdr_VolumeInfo(XdrStream *xdrs, struct VolumeInfo *p);
int xdr_TarnDisk(XdrStream *xdrs, struct TarnDisk *p);
int xdr_TarnStatistics(XdrStream *xdrs, struct TarnStatistics *p);
int xdr_ResidencyCmdInputs(XdrStream *xdrs, struct ResidencyCmdInputs *p);
int xdr_ResidencyCmdOutputs(XdrStream *xdrs, struct ResidencyCmdOutputs *p);

/* ---- the client stubs ---- */
#define RXYEX_NFUNCS 36
/* The fixed length ties the name table to RXYEX_NFUNCS; the two have to grow together. */
extern const char *RXYEX_function_names[RXYEX_NFUNCS];

/* opcodes */
#define RXYEX_FETCHDATA 130
#define RXYEX_STOREDATA 133
/* Lies far from the opcodes in the 130s, so a table indexed by opcode minus a base would not suit
   it. */
#define RXYEX_INLINEBULKSTATUS 65536

/* Begins a fetch on a call the caller has already made. The file data is then read from that same
   call before the End half is used. pos and len are signed here, so neither can go beyond
   2147483647. */
int32_t StartRXYEX_FetchData(RxCall *call, const struct YEXFid *fid, int32_t pos, int32_t len);
/* Collects the results that follow the file data in the reply, so the data has to be consumed
   first or these records would be decoded from the wrong bytes. */
int32_t EndRXYEX_FetchData(RxCall *call, struct YEXFetchStatus *status,
                           struct YEXCallBack *callback, struct YEXVolSync *volsync);
/* Sends the arguments, after which the caller writes the data to the call. Unlike in the fetch,
   the offsets and lengths are unsigned. */
int32_t StartRXYEX_StoreData(RxCall *call, const struct YEXFid *fid,
                             const struct YEXStoreStatus *instatus, uint32_t pos, uint32_t len,
                             uint32_t filelen);
/* Returns no callback, unlike the fetch's End half. */
int32_t EndRXYEX_StoreData(RxCall *call, struct YEXFetchStatus *status,
                           struct YEXVolSync *volsync);

/* acl is filled in here and is const in RXYEX_StoreACL, so the same record type serves both
   directions. */
int32_t RXYEX_FetchACL(RxConnection *conn, const struct YEXFid *fid, struct YEXOpaque *acl,
                       struct YEXFetchStatus *status, struct YEXVolSync *volsync);
int32_t RXYEX_FetchStatus(RxConnection *conn, const struct YEXFid *fid,
                          struct YEXFetchStatus *status, struct YEXCallBack *callback,
                          struct YEXVolSync *volsync);
int32_t RXYEX_StoreACL(RxConnection *conn, const struct YEXFid *fid,
                       const struct YEXOpaque *acl, struct YEXFetchStatus *status,
                       struct YEXVolSync *volsync);
int32_t RXYEX_StoreStatus(RxConnection *conn, const struct YEXFid *fid,
                          const struct YEXStoreStatus *instatus, struct YEXFetchStatus *status,
                          struct YEXVolSync *volsync);
int32_t RXYEX_RemoveFile(RxConnection *conn, const struct YEXFid *dirfid, const char *name,
                         struct YEXFetchStatus *dirstatus, struct YEXVolSync *volsync);
/* Returns the new file's fid, status and callback along with the directory's new status, so no
   separate lookup is needed afterwards. */
int32_t RXYEX_CreateFile(RxConnection *conn, const struct YEXFid *dirfid, const char *name,
                         const struct YEXStoreStatus *instatus, struct YEXFid *newfid,
                         struct YEXFetchStatus *newstatus, struct YEXFetchStatus *dirstatus,
                         struct YEXCallBack *callback, struct YEXVolSync *volsync);
/* Both directories change, so each has its own status; swapping the two output pointers would
   compile without complaint. */
int32_t RXYEX_Rename(RxConnection *conn, const struct YEXFid *olddir, const char *oldname,
                     const struct YEXFid *newdir, const char *newname,
                     struct YEXFetchStatus *olddirstatus, struct YEXFetchStatus *newdirstatus,
                     struct YEXVolSync *volsync);
int32_t RXYEX_Symlink(RxConnection *conn, const struct YEXFid *dirfid, const char *name,
                      const char *linkcontents, const struct YEXStoreStatus *instatus,
                      struct YEXFid *newfid, struct YEXFetchStatus *newstatus,
                      struct YEXFetchStatus *dirstatus, struct YEXVolSync *volsync);
/* No fid comes back, since the caller already has that of the existing file. */
int32_t RXYEX_Link(RxConnection *conn, const struct YEXFid *dirfid, const char *name,
                   const struct YEXFid *existing, struct YEXFetchStatus *newstatus,
                   struct YEXFetchStatus *dirstatus, struct YEXVolSync *volsync);
int32_t RXYEX_MakeDir(RxConnection *conn, const struct YEXFid *dirfid, const char *name,
                      const struct YEXStoreStatus *instatus, struct YEXFid *newfid,
                      struct YEXFetchStatus *newstatus, struct YEXFetchStatus *dirstatus,
                      struct YEXCallBack *callback, struct YEXVolSync *volsync);
int32_t RXYEX_RemoveDir(RxConnection *conn, const struct YEXFid *dirfid, const char *name,
                        struct YEXFetchStatus *dirstatus, struct YEXVolSync *volsync);
/* In the three Old lock calls volsync is const and so an input; in RXYEX_SetLock and its
   companions it is an output. */
int32_t RXYEX_OldSetLock(RxConnection *conn, const struct YEXFid *fid, TarnLockType type,
                         const struct YEXVolSync *volsync);
int32_t RXYEX_OldExtendLock(RxConnection *conn, const struct YEXFid *fid,
                            const struct YEXVolSync *volsync);
int32_t RXYEX_OldReleaseLock(RxConnection *conn, const struct YEXFid *fid,
                             const struct YEXVolSync *volsync);
int32_t RXYEX_GetStatistics(RxConnection *conn, struct TarnStatistics *stats);
int32_t RXYEX_GiveUpCallBacks(RxConnection *conn, const struct YEXCBFids *fids,
                              const struct YEXCBs *callbacks);
int32_t RXYEX_GetVolumeInfo(RxConnection *conn, const char *volname, struct VolumeInfo *info);
/* Each char ** receives a string pointer. Under the usual XDR rule a pointer that starts as NULL
   is allocated during decoding, so set all three to NULL first and free them afterwards. */
int32_t RXYEX_GetVolumeStatus(RxConnection *conn, int32_t volid,
                              struct YEXFetchVolumeStatus *status, char **name,
                              char **offlinemsg, char **motd);
/* The strings are inputs here and go in as plain const pointers. */
int32_t RXYEX_SetVolumeStatus(RxConnection *conn, int32_t volid,
                              const struct YEXStoreVolumeStatus *status, const char *name,
                              const char *offlinemsg, const char *motd);
int32_t RXYEX_GetRootVolume(RxConnection *conn, char **volname);
int32_t RXYEX_CheckToken(RxConnection *conn, int32_t viceid, const struct YEXOpaque *token);
int32_t RXYEX_GetTime(RxConnection *conn, uint32_t *seconds, uint32_t *useconds);
int32_t RXYEX_NGetVolumeInfo(RxConnection *conn, const char *volname,
                             struct YEXVolumeInfo *info);
/* The two result arrays have their own counts, so check each against the number of fids asked for
   before indexing by fid. */
int32_t RXYEX_BulkStatus(RxConnection *conn, const struct YEXCBFids *fids,
                         struct YEXBulkStats *stats, struct YEXCBs *callbacks,
                         struct YEXVolSync *volsync);
int32_t RXYEX_SetLock(RxConnection *conn, const struct YEXFid *fid, TarnLockType type,
                      struct YEXVolSync *volsync);
int32_t RXYEX_ExtendLock(RxConnection *conn, const struct YEXFid *fid,
                         struct YEXVolSync *volsync);
int32_t RXYEX_ReleaseLock(RxConnection *conn, const struct YEXFid *fid,
                          struct YEXVolSync *volsync);
int32_t RXYEX_XStatsVersion(RxConnection *conn, int32_t *version);
int32_t RXYEX_GetXStats(RxConnection *conn, int32_t clientVersion, int32_t collectionNumber,
                        int32_t *serverVersion, int32_t *timep, struct YEX_CollData *data);
/* Two statuses of the same type come back, first the found object's and then the directory's; the
   order of the pointers is all that separates them. */
int32_t RXYEX_Lookup(RxConnection *conn, const struct YEXFid *dirfid, const char *name,
                     struct YEXFid *outfid, struct YEXFetchStatus *outstatus,
                     struct YEXFetchStatus *dirstatus, struct YEXCallBack *callback,
                     struct YEXVolSync *volsync);
/* spare1 is sent by value, while spare2 and spare3 are filled from the reply and so need somewhere
   to point. */
int32_t RXYEX_FlushCPS(RxConnection *conn, const struct TarnIds *ids, const struct IPAddrs *addrs,
                       int32_t spare1, int32_t *spare2, int32_t *spare3);
/* Has the parameters of RXYEX_Symlink plus a callback before volsync. */
int32_t RXYEX_HVDSymlink(RxConnection *conn, const struct YEXFid *dirfid, const char *name,
                         const char *linkcontents, const struct YEXStoreStatus *instatus,
                         struct YEXFid *newfid, struct YEXFetchStatus *newstatus,
                         struct YEXFetchStatus *dirstatus, struct YEXCallBack *callback,
                         struct YEXVolSync *volsync);
int32_t RXYEX_ResidencyCmd(RxConnection *conn, const struct YEXFid *fid,
                           const struct ResidencyCmdInputs *inputs,
                           struct ResidencyCmdOutputs *outputs);
/* Has exactly the signature of RXYEX_BulkStatus, so a caller can switch between the two without
   rebuilding its arguments. */
int32_t RXYEX_InlineBulkStatus(RxConnection *conn, const struct YEXCBFids *fids,
                               struct YEXBulkStats *stats, struct YEXCBs *callbacks,
                               struct YEXVolSync *volsync);

#endif
