// Shared between the VFS and the file systems of the layer.
//
// Locks: host mutexes here guard short steps only (lists, tables, counts)
// and are never held across anything that may sleep or call a file
// system (which may sleep); sleeping waits use the kernel's semaphores and
// wait queues, so that a task gives up the emulated CPU while it waits.
#pragma once
#include "lx_private.h"

#include <linux24/mm.h>

namespace lx {
extern std::mutex &vfs_mtx;
extern struct vfsmount *root_mnt;
void vfs_boot();
void inode_init_lx(struct inode *inode, struct super_block *sb);
// The inode of (sb, ino) from the inode cache with one more reference, or a
// fresh one entered there (*fresh set): the caller fills it, then calls
// unlock_new_inode_lx, for which other getters of the inode wait.
struct inode *iget_locked_lx(struct super_block *sb, unsigned long ino, bool *fresh);
void unlock_new_inode_lx(struct inode *inode);
// Inodes of sb still in the inode cache (busy at unmount).
int busy_inodes(struct super_block *sb);
void sync_inodes_sb(struct super_block *sb);

int dcache_unused_count();

// Mounts.
struct super_block *alloc_super(struct file_system_type *type);
void free_super(struct super_block *sb);
// The mount on (mnt, dentry) with a reference, or NULL.
struct vfsmount *lookup_mnt(struct vfsmount *mnt, struct dentry *dentry);
// Crosses into what is mounted on *dentry (references moved along); false
// when nothing is.
bool follow_down(struct vfsmount **mnt, struct dentry **dentry);
void follow_mounts(struct vfsmount **mnt, struct dentry **dentry);
void sync_supers();

// Path walk for the layer's own calls.
int path_lookup(const char *name, unsigned int flags, struct nameidata *nd);
struct dentry *lookup_create(struct nameidata *nd, int is_dir);
int open_namei(const char *pathname, int flag, int mode, struct nameidata *nd);
void double_down(struct semaphore *a, struct semaphore *b);
long stat_dentry(struct dentry *dentry, struct lx_stat *statbuf);
// chmod and the like on a found name: read-only and immutable checks, the
// mode's type bits kept, then notify_change.
long setattr_dentry(struct dentry *dentry, struct iattr *a);
void double_up(struct semaphore *a, struct semaphore *b);

// A task's open files, its address space and its file-creation mask, made
// on first use and hung on task_struct.files.
struct mm_lx;
struct files_lx {
    static const int max_fds = 1024;
    std::mutex lock;
    struct file *fd[max_fds] = {};
    bool used[max_fds] = {}; // taken, or reserved by get_unused_fd
    bool cloexec[max_fds] = {};
    int umask = 022;
    struct mm_lx *mm = nullptr;
};
struct files_lx *task_files(struct task_struct *t);
int task_umask(); // the calling task's (022 until it sets one)
int get_unused_fd();
void put_unused_fd(int fd);
void fd_install(int fd, struct file *f);
void exit_files(struct task_struct *t);

// Address spaces.
struct mm_lx *task_mm(struct task_struct *t);
void exit_mm(struct task_struct *t);
// Takes the mapping's pages at or beyond pgoff out of every address space
// that maps them (truncation), a dirty one marked dirty first.
void zap_mapping(struct address_space *mapping, unsigned long pgoff);
void vma_unlink_share(struct vm_area_struct *vma);
void vma_link_share(struct vm_area_struct *vma);

// The page cache.
long pages_live();
long reclaim_pages(long want, bool write_dirty);

// POSIX locks of a closing file.
int fcntl_getlk(unsigned int fd, struct lx_flock *l);
int fcntl_setlk(unsigned int fd, unsigned int cmd, struct lx_flock *l);
} // namespace lx
