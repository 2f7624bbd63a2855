// The binding's side of the status cache: an entry's inode refreshed from
// its status, and its pages in the kernel's page cache dropped. The
// smallest form the stand-in kernel supports today; the VFS binding
// completes it (the volume-root inode numbers, the setuid rule of the
// cell, the module's inode list, the operation tables by file type).
#include "../yex_vcache.h"

struct VCache *yex_globalVp;

// The inodes' operation tables, by file type; the binding fills them. An
// inode with one of them is an entry of this file system.
struct inode_operations yex_file_iops, yex_dir_iops, yex_symlink_iops;
struct inode_operations *yex_ops = &yex_file_iops;

void vcache2inode(struct VCache *avc)
{
    struct inode *ip = &avc->v;
    ip->i_ino = ((avc->fid.Fid.Volume << 16) + avc->fid.Fid.Vnode) & 0x7fffffff;
    ip->i_nlink = avc->m.LinkCount;
    ip->i_mode = (umode_t)((ip->i_mode & YEX_IFMT) | (avc->m.Mode & ~YEX_IFMT));
    ip->i_uid = avc->m.Owner;
    ip->i_gid = avc->m.Group;
    ip->i_size = avc->m.Length;
    ip->i_blksize = 4096;
    ip->i_blocks = avc->m.Length ? ((avc->m.Length + 1023) >> 10) * 2 : 0;
    ip->i_atime = ip->i_mtime = ip->i_ctime = (time_t)avc->m.Date;
}

int osi_VM_FlushVCache(struct VCache *avc, int *)
{
    if (atomic_read(&avc->v.i_count) != 0 || avc->opens != 0)
        return EBUSY;
    osi_GlockDropped g;
    truncate_inode_pages(&avc->v.i_data, 0);
    return 0;
}

void osi_VM_FlushPages(struct VCache *avc, struct Cred *)
{
    osi_GlockDropped g;
    truncate_inode_pages(&avc->v.i_data, 0);
}

void osi_VM_Truncate(struct VCache *avc, int alength, struct Cred *)
{
    osi_GlockDropped g;
    truncate_inode_pages(&avc->v.i_data, alength < 0 ? 0 : alength);
}
