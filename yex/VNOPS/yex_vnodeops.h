// The vnode operations that change or report a file rather than read it:
// access checks by mode, attributes and truncation, and the name space
// (create, mkdir, rmdir, link, remove, rename, symlink, readlink), each one
// file-server call followed by an edit of the cached directory when it is
// known to be current; and the whole-file advisory locks.
//
// Lock order: a directory's lock before the lock of a file in it; two
// directories in order of vnode number, lower first; then yex_xvcache, an
// entry's lock, yex_xcbhash. A directory's write lock is held across its
// namespace call; no other module lock is held across a remote call.
#pragma once
#include "yex_vnops.h"
// the dynamic root's own remove and symlink
#include "yex/yex_dynroot.h"

struct DCache;

// ---- The attribute record exchanged with the VFS binding ----
struct yex_vtime {
    uint32_t tv_sec;
    uint32_t tv_usec;
};
struct vattr {
    uint32_t va_type;       // the mode's file-type bits
    uint32_t va_size;       // 0xffffffff: no size given (create)
    uint32_t va_blocks;     // 512-byte units
    uint32_t va_blocksize;
    uint32_t va_mask;       // ATTR_MODE, ATTR_UID, ATTR_GID, ATTR_SIZE, ATTR_ATIME, ATTR_MTIME, ATTR_CTIME
    uint16_t va_mode;
    uint32_t va_uid;
    uint32_t va_gid;
    uint32_t va_fsid;
    uint16_t va_rdev;
    uint32_t va_nodeid;
    uint16_t va_nlink;
    struct yex_vtime va_atime;
    struct yex_vtime va_mtime;   // tv_usec 0xffffffff: now
    struct yex_vtime va_ctime;
};
#define YEX_VA_NOSIZE 0xffffffffu

// File types a create refuses.
#define YEX_IFCHR 0x2000
#define YEX_IFBLK 0x6000
#define YEX_IFSOCK 0xC000

// Access modes of yex_access and yex_create (the kernel's owner mode bits).
#define YEX_VREAD 0x100
#define YEX_VWRITE 0x80
#define YEX_VEXEC 0x40

// A credential whose real group id is the marker group id comes from an
// exporter that acts for remote users (none is registered in this system):
// it may write files owned by the marker owner id without mode checks, a
// create with mode 0 gives it mode 0666, and the files it removes keep
// their cached data. No process can hold this group id (setgid(-1) changes
// nothing), so no local account gets these behaviours.
#define YEX_MARKER_GID 0xffffffffu
#define YEX_MARKER_OWNER 0xfffffffeu
static inline int yex_IsMarkerCred(const struct Cred *acred)
{
    return acred && acred->cr_rgid == YEX_MARKER_GID;
}

// ---- Access and attributes ----
// 0, EROFS for write access in a read-only volume, or EACCES.
int yex_access(struct VCache *avc, int32_t amode, struct Cred *acred);
// 0 with the vattr filled; EIO while shutting down.
int yex_getattr(struct VCache *avc, struct vattr *attrs, struct Cred *acred);
// Fills the vattr from the cached status and refreshes the inode: 0.
int yex_CopyOutAttrs(struct VCache *avc, struct vattr *attrs);
void yex_VAttrToAS(struct VCache *avc, struct vattr *av, struct YEXStoreStatus *as);
int yex_setattr(struct VCache *avc, struct vattr *attrs, struct Cred *acred);
// The VFS binding's copy of the attributes into the inode.
void vattr2inode(struct VCache *avc, struct vattr *attrs);

// ---- The name space ----
// aexcl 1: not exclusive (an existing name gives the existing file after
// the access checks of amode); anything else: EEXIST.
int yex_create(struct VCache *adp, const char *aname, struct vattr *attrs, int aexcl, int32_t amode,
               struct VCache **avcp, struct Cred *acred);
int yex_mkdir(struct VCache *adp, const char *aname, struct vattr *attrs, struct VCache **avcp, struct Cred *acred);
int yex_rmdir(struct VCache *adp, const char *aname, struct Cred *acred);
int yex_link(struct VCache *avc, struct VCache *adp, const char *aname, struct Cred *acred);
int yex_remove(struct VCache *adp, const char *aname, struct Cred *acred);
// Called with adp write-locked; releases the chunk (may be NULL), the file
// (may be NULL) and the directory's lock.
int yexremove(struct VCache *adp, struct DCache *tdc, struct VCache *tvc, const char *aname, struct Cred *acred,
              struct Req *treqp);
// A new hidden name for a file unlinked while open, in a small buffer.
char *newname(void);
int yex_remunlink(struct VCache *avc, int doit);
int yexrename(struct VCache *aodp, const char *aname1, struct VCache *andp, const char *aname2, struct Cred *acred);
int yex_rename(struct VCache *aodp, const char *aname1, struct VCache *andp, const char *aname2,
               struct Cred *acred);
int yex_symlink(struct VCache *adp, const char *aname, struct vattr *attrs, const char *atargetName,
                struct Cred *acred);
int yex_readlink(struct VCache *avc, struct uio *auio, struct Cred *acred);
// Hidden names begin with this.
#define YEX_UNLINKED_PREFIX ".__yex"
// The longest link text a link object may hold (its reading refuses more).
#define YEX_MAXLINKTEXT 1024

// 1 when the cached directory (its first chunk adc, may be NULL) may take
// the change the server just made, whose new directory status is astat and
// which moved the directory's version by aincr (1); else the chunk is
// discarded and 0.
int yex_LocalHero(struct VCache *avc, struct DCache *adc, struct YEXFetchStatus *astat, int aincr);

// ---- Shared by the namespace operations ----
// EINVAL for an empty name or one holding '/', ENAMETOOLONG past the
// directory format's limit, else 0.
int yexi_CheckName(const char *aname);
// The directory's chunk no longer holds its contents: the next use fetches
// it again.
void yexi_DiscardDirChunk(struct DCache *tdc);
// An edit of the cached directory (name added with fid, or removed) with
// the chunk discarded when it fails; the chunk's byte count follows the
// directory's pages.
void yexi_DirAdd(struct DCache *tdc, const char *aname, const struct YEXFid *fid);
void yexi_DirDel(struct DCache *tdc, const char *aname);
// The entry's promise goes: status not valid, a directory's names purged.
void yexi_DropCallback(struct VCache *avc, int site);
// A file lost a name: its link count lowered; the last name of a file
// nobody uses drops its cached data (kept for a marker credential).
void yexi_LinkGone(struct VCache *tvc, struct Cred *acred, int site);


// The root of the whole tree (start-up finds it) and the promises broken by
// servers, of odd and of even vnode numbers (the callback service counts
// them), declared here: their headers' background request record is not
// the vnode layer's yet.
extern struct CellFid yex_rootFid;
extern int32_t yex_oddCBs, yex_evenCBs;

// ---- Advisory locks ----
// The lock request record (the binding builds it from the kernel's lock).
struct yex_flock {
    int16_t l_type;     // F_RDLCK 0, F_WRLCK 1, F_UNLCK 2
    int16_t l_whence;
    int64_t l_start;
    int64_t l_len;      // 0: to the end of the file
    uint32_t l_pid;
};
// One local holder of a file's lock, in a small buffer.
struct SimpleLocks {
    struct SimpleLocks *next;
    uint32_t type;      // 1 exclusive, 0 shared
    uint32_t boff, eoff;
    uint32_t pid;
};
// Operation bits of HandleFlock.
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
// (LOCK_UN 8 is in yex_vnops.h)
extern uint32_t lastWarnTime;
extern int32_t clid;
// Rounds of the one-second wait of blocking locks (tests watch it).
extern int32_t yex_flockWaits;

// acmd F_GETLK (the record rewritten), F_SETLK or F_SETLKW.
int yex_lockctl(struct VCache *avc, struct yex_flock *af, int acmd, struct Cred *acred);
int HandleGetLock(struct VCache *avc, struct yex_flock *af, struct Req *areq, int clid);
int32_t GetFlockCount(struct VCache *avc, struct Req *areq);
void DoLockWarning(void);
void lockIdSet(struct yex_flock *flock, struct SimpleLocks *slp, int clid);
int lockIdcmp2(struct yex_flock *flock1, struct VCache *vp, struct SimpleLocks *alp, int onlymine, int clid);
// For the VFS binding: the kernel's lock as the request record (its end is
// inclusive: a lock of one byte at 0 is a byte range, not the whole file),
// and the answer of a get copied back.
void yex_FlockFromKernel(const struct file_lock *fl, struct yex_flock *af);
void yex_FlockToKernel(const struct yex_flock *af, struct file_lock *fl);

// ---- Counters and trace points ----
enum {
    YEX_CS_access = 300,
    YEX_CS_getattr,
    YEX_CS_setattr,
    YEX_CS_create,
    YEX_CS_mkdir,
    YEX_CS_rmdir,
    YEX_CS_link,
    YEX_CS_remove,
    YEX_CS_remunlink,
    YEX_CS_rename,
    YEX_CS_symlink,
    YEX_CS_readlink,
    YEX_CS_lockctl,
    YEX_CS_CopyOutAttrs,
    YEX_CS_VAttrToAS,
    YEX_CS_LocalHero,
};
#define CM_TRACE_ACCESS (CM_TRACE_VNOPS_BASE + 32)
#define CM_TRACE_GETATTR (CM_TRACE_VNOPS_BASE + 33)
#define CM_TRACE_SETATTR (CM_TRACE_VNOPS_BASE + 34)
#define CM_TRACE_CREATE (CM_TRACE_VNOPS_BASE + 35)
#define CM_TRACE_MKDIR (CM_TRACE_VNOPS_BASE + 36)
#define CM_TRACE_RMDIR (CM_TRACE_VNOPS_BASE + 37)
#define CM_TRACE_LINK (CM_TRACE_VNOPS_BASE + 38)
#define CM_TRACE_REMOVE (CM_TRACE_VNOPS_BASE + 39)
#define CM_TRACE_REMUNLINK (CM_TRACE_VNOPS_BASE + 40)
#define CM_TRACE_RENAME (CM_TRACE_VNOPS_BASE + 41)
#define CM_TRACE_SYMLINK (CM_TRACE_VNOPS_BASE + 42)
#define CM_TRACE_READLINK (CM_TRACE_VNOPS_BASE + 43)
#define CM_TRACE_LOCKCTL (CM_TRACE_VNOPS_BASE + 44)
#define CM_TRACE_LOCALHERO (CM_TRACE_VNOPS_BASE + 45)
