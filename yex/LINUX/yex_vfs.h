// The binding of the cache manager to the kernel's virtual file system:
// every operation table and the few helpers the binding's files share.
//
// yex_vfsops.cpp  the file-system type, mount, unmount, the super block
// yex_iops.cpp    inode operations (the name space, permission, setattr)
// yex_dentry.cpp  dentry revalidation and release
// yex_fops.cpp    file operations (open, flush, release, read, write,
//                 mmap and area close, fsync, lock, readdir)
// yex_aops.cpp    page operations and the symbolic-link page
// osi_vm.cpp      the inode refreshed from the status, page dropping
//
// Each entry point takes the caller's credential, calls the vnode
// operation beneath and returns its errno negated. In the multiprocessor
// build every entry point holds the global lock, which is given up around
// the kernel's generic page-cache code (it calls back into the page
// operations, which take it themselves).
#pragma once
#include "../yex_vcache.h"
#include "../VNOPS/yex_vnodeops.h"

#include <linux24/mm.h>

extern struct file_system_type yex_file_system;
extern struct super_operations yex_sops;
extern struct file_operations yex_dir_fops, yex_file_fops;
extern struct dentry_operations yex_dentry_operations;
extern struct inode_operations yex_file_iops, yex_dir_iops, yex_symlink_iops;
extern struct address_space_operations yex_file_aops, yex_symlink_aops;
extern struct dentry_operations *yex_dops;

// The super block's constants.
#define YEX_SUPER_MAGIC 0x1234
#define YEX_BLOCKSIZE 1024
#define YEX_BLOCKSIZE_BITS 10
#define YEX_STATFS_COUNT 9000000

struct super_block *yex_read_super(struct super_block *sb, void *data, int silent);
int yex_root(struct super_block *sb);
// Set by the mount: the refresh of an inode gives it its kind's tables.
extern int (*yex_linux_fill_inode)(struct inode *ip);
// The module's own inode list (osi_vm.cpp).
extern struct list_head yex_inodeList;
// 1 once a mount succeeded since the module was loaded.
extern int yex_mountedOnce;

// The operation tables of the inode's kind (its mode's type bits): 0, or
// -1 for a type the file system does not serve (no tables given).
int yex_fill_inode(struct inode *ip);

// Dentry of a VCache found for a name: stamped, given the dentry table,
// instantiated and hashed.
void yex_linux_instantiate(struct dentry *dp, struct VCache *vcp);

// Page writes, shared by writepage and commit_write: bytes written or
// -errno.
int yex_linux_writepage_sync(struct VCache *avc, struct page *pp, unsigned long offset, unsigned int count);
int yex_linux_ireadlink(struct inode *ip, char *target, int maxlen, int seg);

// The global lock held for the scope of an entry point (multiprocessor
// build); nothing in the uniprocessor build.
struct yex_EntryLock {
    int took;
    yex_EntryLock() : took(0)
    {
#ifdef YEX_MP
        if (!ISYEX_GLOCK()) {
            YEX_GLOCK();
            took = 1;
        }
#endif
    }
    ~yex_EntryLock()
    {
        if (took)
            YEX_GUNLOCK();
    }
    yex_EntryLock(const yex_EntryLock &) = delete;
    yex_EntryLock &operator=(const yex_EntryLock &) = delete;
};

// Trace points of the binding.
#define CM_TRACE_VFS_BASE (CM_TRACE_BASE + 700)
#define CM_TRACE_GMAP (CM_TRACE_VFS_BASE + 0)
#define CM_TRACE_GMAPDONE (CM_TRACE_VFS_BASE + 1)
#define CM_TRACE_READOP (CM_TRACE_VFS_BASE + 2)
#define CM_TRACE_READOPDONE (CM_TRACE_VFS_BASE + 3)
#define CM_TRACE_WRITEOP (CM_TRACE_VFS_BASE + 4)
#define CM_TRACE_WRITEOPDONE (CM_TRACE_VFS_BASE + 5)
#define CM_TRACE_VMCLOSE (CM_TRACE_VFS_BASE + 6)
#define CM_TRACE_READPAGE (CM_TRACE_VFS_BASE + 7)
#define CM_TRACE_UPDATEPAGE (CM_TRACE_VFS_BASE + 8)
#define CM_TRACE_MOUNTROOT (CM_TRACE_VFS_BASE + 9)
#define CM_TRACE_BADPARENT (CM_TRACE_VFS_BASE + 10)
