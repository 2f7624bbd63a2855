// The vnode operations beneath the Linux binding: lookup (with ".", "..",
// the name cache, the "@sys" names, mount points and bulk status), open,
// the file read and write of both cache back ends, close, fsync and the
// store at last reference; with them the access checks and the link-text
// reading they need.
//
// Each operation that takes a Cred builds its Req from it, records a trace
// event and passes its result through yex_CheckCode with a site of its own.
// Lock order: a directory's lock before the lock of a file in it.
#pragma once
#include "yex/yex_daemon.h"
#include "yex/yex_dcache.h"
#include "yex/yex_dynroot.h"
#include "yex/yex_vcache.h"

// The expansion of one lookup's name (on the caller's stack).
struct AtSysState {
    char *name;         // the name to try now: the caller's, or a 4096-byte buffer
    int16_t offset;     // where the system name starts in the buffer; -1 not expanded
    uint8_t index;      // the list entry in the buffer; 255 no further names
    uint8_t allocated;  // name is a buffer of this state (osi_FreeLargeSpace)
};

// ---- Bulk status ----
extern int32_t YEXDOBULK;
extern uint32_t bulkStatCounter;
extern uint32_t yex_bulkStatsDone;
#define YEX_BULKMAX 30          // statuses one bulk call asks for at most

// ---- Lookup ----
// 0 with *avcp held, or an error with *avcp NULL.
int yex_lookup(struct VCache *adp, const char *aname, struct VCache **avcp, struct Cred *acred);
// The mount point avc (write-locked by the caller) in directory advc: 0 with
// *avolpp the held target volume (release with yex_PutVolume), or ENODEV,
// ELOOP or the link-text error.
int EvalMountPoint(struct VCache *avc, struct VCache *advc, struct Volume **avolpp, struct Req *areq);
void Check_AtSys(struct VCache *avc, const char *aname, struct AtSysState *state, struct Req *areq);
// 1 when the state holds another name to try.
int Next_AtSys(struct VCache *avc, struct Req *areq, struct AtSysState *state);
// The first system name into bufp (YEX_SYSNAMELEN bytes): 0, or 255 when no
// further names are to be tried.
int yex_getsysname(struct Req *areq, struct VCache *adp, char *bufp);
// 0 for a name of at least 4 characters ending in "@sys" (refused by create).
int yex_ENameOK(const char *aname);
// Fetches in one call the statuses of up to YEX_BULKMAX entries of the
// directory, from the entry at byte offset dirCookie on. Always 0.
int yex_DoBulkStat(struct VCache *adp, int32_t dirCookie, struct Req *areqp);
// The first blob in use at or after ablob of the directory whose chunk file
// identity afile names, or 0 at the directory's end.
int BlobScan(int32_t *afile, int32_t ablob);
char *yex_index(const char *a, int c);
char *yex_strcat(char *s1, const char *s2);

// ---- Open, read, write, close, fsync ----
// The kernel's open flags (i386).
#define YEX_FWRITE 1
#define YEX_FRDWR 2
#define YEX_FTRUNC 0x200
#define YEX_FAPPEND 0x400
#define YEX_FMAYWRITE (YEX_FWRITE | YEX_FRDWR | YEX_FTRUNC | YEX_FAPPEND)

int yex_open(struct VCache **avcp, int32_t aflags, struct Cred *acred);
// After each write, with the entry write-locked: stores the file when too
// many chunks are dirty. 0 or the store's error.
int yex_DoPartialWrite(struct VCache *avc, struct Req *areq);
int yex_close(struct VCache *avc, int32_t aflags, struct Cred *acred);
int yex_fsync(struct VCache *avc, struct Cred *acred);
void yex_PrefetchChunk(struct VCache *avc, struct DCache *adc, struct Cred *acred, struct Req *areq);
int yex_UFSReadFast(struct VCache *avc, struct uio *auio, struct Cred *acred, int32_t albn, void **abpp,
                    int noLock);
// Fetches every chunk of the file, the caller holding its write lock.
void FetchWholeEnchilada(struct VCache *avc, struct Req *areq);

// ---- Access ----
#define PRSFS_READ 1
#define PRSFS_WRITE 2
#define PRSFS_INSERT 4
#define PRSFS_LOOKUP 8
#define PRSFS_DELETE 0x10
#define PRSFS_LOCK 0x20
#define PRSFS_ADMINISTER 0x40
#define CHECK_MODE_BITS 1
#define CMB_ALLOW_EXEC_AS_READ 2
// The wanted rights the caller holds.
int32_t yex_GetAccessBits(struct VCache *avc, int32_t arights, struct Req *areq);
// 1 when every wanted right is held.
int yex_AccessOK(struct VCache *avc, int32_t arights, struct Req *areq, int32_t check_mode_bits);

// ---- The advisory locks (yex_vnop_flock.cpp) ----
#define LOCK_UN 8
int HandleFlock(struct VCache *avc, int acom, struct Req *areq, int clid, int onlymine);

// ---- Counters and trace points ----
enum {
    YEX_CS_lookup = 320,
    YEX_CS_EvalMountPoint,
    YEX_CS_ENameOK,
    YEX_CS_BlobScan,
    YEX_CS_index,
    YEX_CS_strcat,
    YEX_CS_open,
    YEX_CS_UFSRead,
    YEX_CS_MemRead,
    YEX_CS_UFSWrite,
    YEX_CS_MemWrite,
    YEX_CS_close,
    YEX_CS_fsync,
    YEX_CS_StoreOnLastReference,
    YEX_CS_DoBulkStat,
};
#define CM_TRACE_VNOPS_BASE (CM_TRACE_BASE + 400)
#define CM_TRACE_LOOKUP (CM_TRACE_VNOPS_BASE + 0)
#define CM_TRACE_LOOKUP2 (CM_TRACE_VNOPS_BASE + 1)
#define CM_TRACE_BULKSTAT (CM_TRACE_VNOPS_BASE + 2)
#define CM_TRACE_OPEN (CM_TRACE_VNOPS_BASE + 3)
#define CM_TRACE_OPENDONE (CM_TRACE_VNOPS_BASE + 4)
#define CM_TRACE_READ (CM_TRACE_VNOPS_BASE + 5)
#define CM_TRACE_WRITE (CM_TRACE_VNOPS_BASE + 6)
#define CM_TRACE_PARTIALWRITE (CM_TRACE_VNOPS_BASE + 7)
#define CM_TRACE_CLOSE (CM_TRACE_VNOPS_BASE + 8)
#define CM_TRACE_FSYNC (CM_TRACE_VNOPS_BASE + 9)
#define CM_TRACE_STOREONLAST (CM_TRACE_VNOPS_BASE + 10)
#define CM_TRACE_EVALMOUNT (CM_TRACE_VNOPS_BASE + 11)
