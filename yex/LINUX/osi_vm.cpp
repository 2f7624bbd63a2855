// The binding's side of the status cache: an entry's inode refreshed from
// its status (with the operation tables of its kind), the module's own
// inode list, and the entry's pages in the kernel's page cache dropped or
// written back.
#include "yex_vfs.h"

struct VCache *yex_globalVp;

// Until the file system is mounted, entries carry an empty table; the
// mount points these at the binding's own (so that the status cache links
// without the binding).
namespace {
struct inode_operations yex_unmounted_iops;
}
struct inode_operations *yex_ops = &yex_unmounted_iops;
// The binding's tables by kind (yex_iops.cpp); programs built without the
// binding (the daemons' tests) get empty ones that no inode carries.
__attribute__((weak)) struct inode_operations yex_file_iops, yex_dir_iops, yex_symlink_iops;
int (*yex_linux_fill_inode)(struct inode *ip);

int yex_IsOwnInode(struct inode *ip)
{
    const struct inode_operations *op = ip->i_op;
    return op == &yex_unmounted_iops || op == &yex_file_iops || op == &yex_dir_iops || op == &yex_symlink_iops;
}

// Inodes the module keeps off the kernel's lists (the kernel's write-back
// never handles them). An entry leaves it before it is recycled.
struct list_head yex_inodeList = LIST_HEAD_INIT(yex_inodeList);

void vcache2inode(struct VCache *avc)
{
    struct vattr va;
    memset(&va, 0, sizeof va);
    yex_CopyOutAttrs(avc, &va); // refreshes the inode through vattr2inode
}

void vattr2inode(struct VCache *avc, struct vattr *attrs)
{
    struct inode *ip = YEX_VTOI(avc);
    ip->i_ino = attrs->va_nodeid;
    ip->i_nlink = attrs->va_nlink;
    ip->i_blocks = attrs->va_blocks;
    ip->i_blksize = attrs->va_blocksize;
    ip->i_rdev = attrs->va_rdev;
    // the type bits are the entry's own; the status gives the rest
    ip->i_mode = (umode_t)((ip->i_mode & YEX_IFMT) | (attrs->va_mode & ~YEX_IFMT));
    ip->i_uid = attrs->va_uid;
    ip->i_gid = attrs->va_gid;
    ip->i_size = (loff_t)attrs->va_size; // high word 0
    ip->i_atime = (time_t)attrs->va_atime.tv_sec;
    ip->i_mtime = (time_t)attrs->va_mtime.tv_sec;
    ip->i_ctime = (time_t)attrs->va_ctime.tv_sec;
    // a kind learned from a status (bulk status, a fetch) brings its tables
    if (yex_linux_fill_inode)
        (*yex_linux_fill_inode)(ip);
    if (list_empty(&ip->i_list))
        list_add(&ip->i_list, &yex_inodeList);
}

int osi_VM_FlushVCache(struct VCache *avc, int *)
{
    struct inode *ip = YEX_VTOI(avc);
    if (atomic_read(&ip->i_count) != 0 || avc->opens != 0)
        return EBUSY;
    {
        osi_GlockDropped g;
        truncate_inode_pages(&ip->i_data, 0);
    }
    // the record is about to be reused: it leaves every list it is on
    list_del_init(&ip->i_list);
    return 0;
}

void osi_VM_TryToSmush(struct VCache *avc, struct Cred *, int)
{
    osi_GlockDropped g;
    invalidate_inode_pages(YEX_VTOI(avc));
}

// Called with the entry write-locked: the dirty pages of mappings reach
// the cache, the lock given up meanwhile (their writes take it).
void osi_VM_StoreAllSegments(struct VCache *avc)
{
    struct address_space *mapping = &YEX_VTOI(avc)->i_data;
    if (mapping->nrpages == 0)
        return;
    ReleaseWriteLock(&avc->lock);
    {
        osi_GlockDropped g;
        filemap_fdatasync(mapping);
        filemap_fdatawait(mapping);
    }
    ObtainWriteLock(&avc->lock, 121);
}

void osi_VM_FlushPages(struct VCache *avc, struct Cred *)
{
    osi_GlockDropped g;
    truncate_inode_pages(&YEX_VTOI(avc)->i_data, 0);
}

void osi_VM_Truncate(struct VCache *avc, int alength, struct Cred *)
{
    osi_GlockDropped g;
    truncate_inode_pages(&YEX_VTOI(avc)->i_data, alength < 0 ? 0 : alength);
}
