// What the namespace operations take from work still to come: the VFS
// binding's copy of attributes into the inode. The definition is weak and
// stands in until the binding's code comes; then it goes.
#include "yex_vnodeops.h"

#define YEX_SEAM __attribute__((weak))

// The inode takes what the attributes say of it.
YEX_SEAM void vattr2inode(struct VCache *avc, struct vattr *attrs)
{
    struct inode *ip = &avc->v;
    ip->i_ino = attrs->va_nodeid;
    ip->i_nlink = attrs->va_nlink;
    ip->i_mode = (umode_t)((ip->i_mode & YEX_IFMT) | (attrs->va_mode & ~YEX_IFMT));
    ip->i_uid = attrs->va_uid;
    ip->i_gid = attrs->va_gid;
    ip->i_size = attrs->va_size;
    ip->i_blksize = attrs->va_blocksize;
    ip->i_blocks = attrs->va_blocks;
    ip->i_atime = (time_t)attrs->va_atime.tv_sec;
    ip->i_mtime = (time_t)attrs->va_mtime.tv_sec;
    ip->i_ctime = (time_t)attrs->va_ctime.tv_sec;
}
