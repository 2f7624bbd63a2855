// Shared between the VFS and the file systems of the layer.
#pragma once
#include "lx_private.h"

namespace lx {
extern std::mutex &vfs_mtx;
extern struct vfsmount *root_mnt;
void vfs_boot();
void inode_init_lx(struct inode *inode, struct super_block *sb);
// The inode of (sb, ino) from the inode cache with one more reference, or a
// fresh one entered there (*fresh set; the caller fills it).
struct inode *iget_locked_lx(struct super_block *sb, unsigned long ino, bool *fresh);
} // namespace lx
