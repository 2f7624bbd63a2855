// The VFS of the stand-in kernel: super blocks, inodes, dentries, files,
// pages and address spaces with the 2.4 operation tables (slots in 2.4.18
// order), file-system registration, mounts, the dentry and inode caches,
// path walk, the name-space operations, files and their POSIX locks, and
// the "hostfs" type over a host directory (the root of the layer's name
// space; set with lx_set_root in linux24/harness.h). The page cache and
// memory mappings are in linux24/mm.h.
#pragma once
#include <linux24/sched.h>
#include <linux24/module.h>
#include <linux24/uaccess.h>
#include <linux24/stat.h>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

struct inode;
struct dentry;
struct file;
struct super_block;
struct vfsmount;
struct page;
struct address_space;
struct vm_area_struct;
struct nameidata;
struct iattr;
struct kstatfs;
struct file_lock;
struct poll_table_struct;
struct kiobuf;
struct seq_file;

typedef unsigned short nlink24_t;
typedef int (*filldir_t)(void *, const char *, int, loff_t, ino_t, unsigned);
typedef void *fl_owner_t;

// i386 file-mode bits, open flags and the rest are the host's numbers
// (glibc's S_IF*, O_*, DT_*, MS_*, F_*); these are the kernel's own.
#define FMODE_READ 1
#define FMODE_WRITE 2
#define MAY_EXEC 1
#define MAY_WRITE 2
#define MAY_READ 4
#define MS_NOATIME_LX 0x400 /* stored in i_flags by the cache-file code */

#define LOOKUP_FOLLOW 0x0001
#define LOOKUP_DIRECTORY 0x0002
#define LOOKUP_CONTINUE 0x0004
#define LOOKUP_POSITIVE 0x0008
#define LOOKUP_PARENT 0x0010
#define LOOKUP_NOALT 0x0020

// What the last component of a LOOKUP_PARENT walk is (nameidata.last_type).
#define LAST_NORM 0
#define LAST_ROOT 1
#define LAST_DOT 2
#define LAST_DOTDOT 3
#define LAST_BIND 4

// Inode flags (i_flags).
#define S_SYNC 1
#define S_NOATIME 2
#define S_APPEND 8
#define S_IMMUTABLE 16
#define S_DEAD 32 /* a directory that was removed */
#define IS_DEADDIR(inode) ((inode)->i_flags & S_DEAD)

// File locks (fcntl's F_GETLK 5, F_SETLK 6, F_SETLKW 7 and F_RDLCK 0,
// F_WRLCK 1, F_UNLCK 2 are the host's numbers, the same on i386).
#define FL_POSIX 1
#define FL_FLOCK 2
#define FL_SLEEP 128
#define OFFSET_MAX 0x7fffffffffffffffLL
#ifndef FIBMAP
#define FIBMAP 1
#endif
#ifndef FIGETBSZ
#define FIGETBSZ 2
#endif
static_assert(F_GETLK == 5 && F_SETLK == 6 && F_SETLKW == 7, "the i386 lock commands");

#define ATTR_MODE 1
#define ATTR_UID 2
#define ATTR_GID 4
#define ATTR_SIZE 8
#define ATTR_ATIME 16
#define ATTR_MTIME 32
#define ATTR_CTIME 64
#define ATTR_ATIME_SET 128
#define ATTR_MTIME_SET 256
#define ATTR_FORCE 512
#define ATTR_ATTR_FLAG 1024

#define FS_REQUIRES_DEV 1
#define FS_NO_DCACHE 2
#define FS_NO_PRELIM 4
#define FS_SINGLE 8
#define FS_NOMOUNT 16
#define FS_LITTER 32
#define FS_ODD_RENAME 32768

// Pages.
#define PG_locked 0
#define PG_error 1
#define PG_referenced 2
#define PG_uptodate 3
#define PG_dirty 4

struct qstr {
    const unsigned char *name;
    unsigned int len;
    unsigned int hash;
};

#define DNAME_INLINE_LEN 16
struct dentry {
    atomic_t d_count;
    unsigned int d_flags;
    struct inode *d_inode;
    struct dentry *d_parent;
    struct list_head d_hash;
    struct list_head d_lru;
    struct list_head d_child;
    struct list_head d_subdirs;
    struct list_head d_alias;
    int d_mounted;
    struct qstr d_name;
    unsigned long d_time;
    struct dentry_operations *d_op;
    struct super_block *d_sb;
    unsigned long d_vfs_flags;
    void *d_fsdata;
    unsigned char d_iname[DNAME_INLINE_LEN];
};
// A dentry is in the dentry cache (found by d_lookup) while d_hash is on a
// hash chain; d_drop takes it off.
#define IS_ROOT(d) ((d) == (d)->d_parent)

struct dentry_operations {
    int (*d_revalidate)(struct dentry *, int);
    int (*d_hash)(struct dentry *, struct qstr *);
    int (*d_compare)(struct dentry *, struct qstr *, struct qstr *);
    int (*d_delete)(struct dentry *);
    void (*d_release)(struct dentry *);
    void (*d_iput)(struct dentry *, struct inode *);
};

struct address_space_operations {
    int (*writepage)(struct page *);
    int (*readpage)(struct file *, struct page *);
    int (*sync_page)(struct page *);
    int (*prepare_write)(struct file *, struct page *, unsigned, unsigned);
    int (*commit_write)(struct file *, struct page *, unsigned, unsigned);
    int (*bmap)(struct address_space *, long);
    int (*flushpage)(struct page *, unsigned long);
    int (*releasepage)(struct page *, int);
    int (*direct_IO)(int, struct inode *, struct kiobuf *, unsigned long, int);
};

struct address_space {
    struct list_head clean_pages;
    struct list_head dirty_pages;
    struct list_head locked_pages;
    unsigned long nrpages;
    struct address_space_operations *a_ops;
    struct inode *host;
    struct vm_area_struct *i_mmap;
    struct vm_area_struct *i_mmap_shared;
    spinlock_t i_shared_lock;
    int gfp_mask;
};

struct page {
    struct list_head list;
    struct address_space *mapping;
    unsigned long index;
    struct page *next_hash;
    atomic_t count;
    unsigned long flags;
    struct list_head lru;
    wait_queue_head_t wait;
    struct page **pprev_hash;
    void *buffers;
    void *virtual_; // the page's 4096 bytes ("virtual" in the kernel)
    void *zone;
};

struct inode_operations {
    int (*create)(struct inode *, struct dentry *, int);
    struct dentry *(*lookup)(struct inode *, struct dentry *);
    int (*link)(struct dentry *, struct inode *, struct dentry *);
    int (*unlink)(struct inode *, struct dentry *);
    int (*symlink)(struct inode *, struct dentry *, const char *);
    int (*mkdir)(struct inode *, struct dentry *, int);
    int (*rmdir)(struct inode *, struct dentry *);
    int (*mknod)(struct inode *, struct dentry *, int, int);
    int (*rename)(struct inode *, struct dentry *, struct inode *, struct dentry *);
    int (*readlink)(struct dentry *, char *, int);
    int (*follow_link)(struct dentry *, struct nameidata *);
    void (*truncate)(struct inode *);
    int (*permission)(struct inode *, int);
    int (*revalidate)(struct dentry *);
    int (*setattr)(struct dentry *, struct iattr *);
    int (*getattr)(struct dentry *, struct iattr *);
};

struct file_operations {
    struct module *owner;
    loff_t (*llseek)(struct file *, loff_t, int);
    ssize_t (*read)(struct file *, char *, size_t, loff_t *);
    ssize_t (*write)(struct file *, const char *, size_t, loff_t *);
    int (*readdir)(struct file *, void *, filldir_t);
    unsigned int (*poll)(struct file *, struct poll_table_struct *);
    int (*ioctl)(struct inode *, struct file *, unsigned int, unsigned long);
    int (*mmap)(struct file *, struct vm_area_struct *);
    int (*open)(struct inode *, struct file *);
    int (*flush)(struct file *);
    int (*release)(struct inode *, struct file *);
    int (*fsync)(struct file *, struct dentry *, int);
    int (*fasync)(int, struct file *, int);
    int (*lock)(struct file *, int, struct file_lock *);
    ssize_t (*readv)(struct file *, const struct iovec *, unsigned long, loff_t *);
    ssize_t (*writev)(struct file *, const struct iovec *, unsigned long, loff_t *);
    ssize_t (*sendpage)(struct file *, struct page *, int, size_t, loff_t *, int);
    unsigned long (*get_unmapped_area)(struct file *, unsigned long, unsigned long, unsigned long, unsigned long);
};

struct super_operations {
    void (*read_inode)(struct inode *);
    void (*read_inode2)(struct inode *, void *);
    void (*dirty_inode)(struct inode *);
    void (*write_inode)(struct inode *, int);
    void (*put_inode)(struct inode *);
    void (*delete_inode)(struct inode *);
    void (*put_super)(struct super_block *);
    void (*write_super)(struct super_block *);
    void (*write_super_lockfs)(struct super_block *);
    void (*unlockfs)(struct super_block *);
    int (*statfs)(struct super_block *, struct kstatfs *);
    int (*remount_fs)(struct super_block *, int *, char *);
    void (*clear_inode)(struct inode *);
    void (*umount_begin)(struct super_block *);
    struct dentry *(*fh_to_dentry)(struct super_block *sb, __u32 *fh, int len, int fhtype, int parent);
    int (*dentry_to_fh)(struct dentry *, __u32 *fh, int *lenp, int need_parent);
    int (*show_options)(struct seq_file *, struct vfsmount *);
};

struct inode {
    struct list_head i_hash;
    struct list_head i_list;
    struct list_head i_dentry;
    struct list_head i_dirty_buffers;
    struct list_head i_dirty_data_buffers;
    unsigned long i_ino;
    atomic_t i_count;
    kdev_t i_dev;
    umode_t i_mode;
    nlink24_t i_nlink;
    uid_t i_uid;
    gid_t i_gid;
    kdev_t i_rdev;
    loff_t i_size;
    time_t i_atime;
    time_t i_mtime;
    time_t i_ctime;
    unsigned int i_blkbits;
    unsigned long i_blksize;
    unsigned long i_blocks;
    unsigned long i_version;
    struct semaphore i_sem;
    struct semaphore i_zombie;
    struct inode_operations *i_op;
    struct file_operations *i_fop;
    struct super_block *i_sb;
    wait_queue_head_t i_wait;
    struct file_lock *i_flock;
    struct address_space *i_mapping;
    struct address_space i_data;
    unsigned long i_state;
    unsigned int i_flags;
    unsigned char i_sock;
    atomic_t i_writecount;
    unsigned int i_attr_flags;
    __u32 i_generation;
    union {
        void *generic_ip;
    } u;
};
// i_state bits
#define I_DIRTY_SYNC 1
#define I_DIRTY_DATASYNC 2
#define I_DIRTY_PAGES 4
#define I_LOCK 8
#define I_FREEING 16
#define I_CLEAR 32
#define I_LX_OWNED 0x10000 /* allocated (and freed) by the layer, not by a file system */

struct file_lock {
    struct file_lock *fl_next; // the inode's i_flock list
    struct list_head fl_link;
    struct list_head fl_block;
    fl_owner_t fl_owner;       // the task's open-file table
    unsigned int fl_pid;
    wait_queue_head_t fl_wait;
    struct file *fl_file;
    unsigned char fl_flags;
    unsigned char fl_type;
    loff_t fl_start;
    loff_t fl_end;             // inclusive; OFFSET_MAX: to the end of the file
    void (*fl_notify)(struct file_lock *);
    void (*fl_insert)(struct file_lock *);
    void (*fl_remove)(struct file_lock *);
    void *fl_fasync;
    unsigned long fl_break_time;
    union {
        void *generic;
    } fl_u;
};

struct fown_struct {
    int pid;
    uid_t uid, euid;
    int signum;
};

struct file {
    struct list_head f_list;
    struct dentry *f_dentry;
    struct vfsmount *f_vfsmnt;
    struct file_operations *f_op;
    atomic_t f_count;
    unsigned int f_flags;
    unsigned int f_mode;
    loff_t f_pos;
    unsigned long f_reada, f_ramax, f_raend, f_ralen, f_rawin;
    struct fown_struct f_owner;
    unsigned int f_uid, f_gid;
    int f_error;
    unsigned long f_version;
    void *private_data;
};

struct file_system_type {
    const char *name;
    int fs_flags;
    struct super_block *(*read_super)(struct super_block *, void *, int);
    struct module *owner;
    struct vfsmount *kern_mnt;
    struct file_system_type *next;
};

struct super_block {
    struct list_head s_list;
    kdev_t s_dev;
    unsigned long s_blocksize;
    unsigned char s_blocksize_bits;
    unsigned char s_dirt;
    unsigned long long s_maxbytes;
    struct file_system_type *s_type;
    struct super_operations *s_op;
    void *dq_op;
    unsigned long s_flags;
    unsigned long s_magic;
    struct dentry *s_root;
    struct semaphore s_umount;
    struct semaphore s_lock;
    int s_count;
    atomic_t s_active;
    struct list_head s_dirty;
    struct list_head s_locked_inodes;
    struct list_head s_files;
    void *s_bdev;
    struct list_head s_instances;
    union {
        void *generic_sbp;
    } u;
    struct semaphore s_vfs_rename_sem;
    struct semaphore s_nfsd_free_path_sem;
};

struct vfsmount {
    struct list_head mnt_hash;
    struct vfsmount *mnt_parent;
    struct dentry *mnt_mountpoint;
    struct dentry *mnt_root;
    struct super_block *mnt_sb;
    struct list_head mnt_mounts;
    struct list_head mnt_child;
    atomic_t mnt_count;
    int mnt_flags;
    char *mnt_devname;
    struct list_head mnt_list;
};

struct nameidata {
    struct dentry *dentry;
    struct vfsmount *mnt;
    struct qstr last;
    unsigned int flags;
    int last_type;
};

struct iattr {
    unsigned int ia_valid;
    umode_t ia_mode;
    uid_t ia_uid;
    gid_t ia_gid;
    loff_t ia_size;
    time_t ia_atime;
    time_t ia_mtime;
    time_t ia_ctime;
    unsigned int ia_attr_flags;
};

struct vm_operations_struct {
    void (*open)(struct vm_area_struct *area);
    void (*close)(struct vm_area_struct *area);
    struct page *(*nopage)(struct vm_area_struct *area, unsigned long address, int unused);
};

struct vm_area_struct {
    void *vm_mm;
    unsigned long vm_start;
    unsigned long vm_end;
    struct vm_area_struct *vm_next;
    pgprot_t vm_page_prot;
    unsigned long vm_flags;
    // the mapping's list of areas (i_mmap or i_mmap_shared)
    struct vm_area_struct *vm_next_share;
    struct vm_area_struct **vm_pprev_share;
    struct vm_operations_struct *vm_ops;
    unsigned long vm_pgoff;
    struct file *vm_file;
    unsigned long vm_raend;
    void *vm_private_data;
};
#define VM_READ 0x01
#define VM_WRITE 0x02
#define VM_EXEC 0x04
#define VM_SHARED 0x08
#define VM_MAYREAD 0x10
#define VM_MAYWRITE 0x20
#define VM_MAYEXEC 0x40
#define VM_MAYSHARE 0x80

extern "C" {
// Registration. get_fs_type only finds the type (it takes no use count on
// its module, unlike 2.4's: a mount holds one instead).
int register_filesystem(struct file_system_type *fs);
int unregister_filesystem(struct file_system_type *fs);
struct file_system_type *get_fs_type(const char *name);

// Mounts. A mount of a type holds the type's module while its super block
// lives; umount refuses while anything uses the mount (EBUSY) unless
// MNT_DETACH, and the super block goes (put_super) with the last user.
struct vfsmount *mntget(struct vfsmount *mnt);
void mntput(struct vfsmount *mnt);
void lock_super(struct super_block *sb);
void unlock_super(struct super_block *sb);

// Dentries.
struct dentry *d_alloc(struct dentry *parent, const struct qstr *name);
struct dentry *d_alloc_root(struct inode *root);
void d_instantiate(struct dentry *entry, struct inode *inode);
void d_add(struct dentry *entry, struct inode *inode);
void d_rehash(struct dentry *entry);
void d_drop(struct dentry *dentry);
void d_delete(struct dentry *dentry);
void d_move(struct dentry *dentry, struct dentry *target);
int d_invalidate(struct dentry *dentry);
int d_unhashed(struct dentry *dentry);
struct dentry *d_lookup(struct dentry *parent, struct qstr *name);
struct dentry *dget(struct dentry *dentry);
void dput(struct dentry *dentry);
void shrink_dcache_parent(struct dentry *parent);
void shrink_dcache_sb(struct super_block *sb);
void prune_dcache(int count);
void d_prune_aliases(struct inode *inode);
int d_mountpoint(struct dentry *dentry);
unsigned int full_name_hash(const unsigned char *name, unsigned int len);

// Inodes. A file system whose inodes live in its own memory starts each
// with inode_init_once (lists, semaphores, the inode's own page mapping);
// the layer never frees such an inode, and drops it from its lists at the
// last iput.
struct inode *iget(struct super_block *sb, unsigned long ino);
struct inode *new_inode(struct super_block *sb);
void inode_init_once(struct inode *inode);
void insert_inode_hash(struct inode *inode);
void remove_inode_hash(struct inode *inode);
void iput(struct inode *inode);
struct inode *igrab(struct inode *inode);
void clear_inode(struct inode *inode);
int is_bad_inode(struct inode *inode);
void make_bad_inode(struct inode *inode);
void __mark_inode_dirty(struct inode *inode, int flags);
void mark_inode_dirty(struct inode *inode);
void mark_inode_dirty_sync(struct inode *inode);
void write_inode_now(struct inode *inode, int sync);
void update_atime(struct inode *inode);
int inode_change_ok(struct inode *inode, struct iattr *attr);
int inode_setattr(struct inode *inode, struct iattr *attr);
int notify_change(struct dentry *dentry, struct iattr *attr);
int vmtruncate(struct inode *inode, loff_t offset);
void truncate_inode_pages(struct address_space *mapping, loff_t lstart);
void invalidate_inode_pages(struct inode *inode);
int permission(struct inode *inode, int mask);
int vfs_permission(struct inode *inode, int mask);
int get_write_access(struct inode *inode);
void put_write_access(struct inode *inode);
int in_group_p(gid_t grp);

// Path walk.
int path_init(const char *name, unsigned int flags, struct nameidata *nd);
int path_walk(const char *name, struct nameidata *nd);
int link_path_walk(const char *name, struct nameidata *nd);
void path_release(struct nameidata *nd);
int __user_walk(const char *name, unsigned int flags, struct nameidata *nd);
int vfs_follow_link(struct nameidata *nd, const char *link);
int vfs_readlink(struct dentry *dentry, char *buffer, int buflen, const char *link);
struct dentry *lookup_hash(struct qstr *name, struct dentry *base);
struct dentry *lookup_one_len(const char *name, struct dentry *base, int len);
// A copy of a user path (PATH_MAX bytes at most with its NUL), or an
// ERR_PTR: -EFAULT, -ENOENT (empty), -ENAMETOOLONG.
char *getname(const char *filename);
void putname(const char *name);

// The name-space operations, with the 2.4 checks (may_create and
// may_delete through permission) and locks; the callers hold the
// directories' i_sem as sys_mkdir and the others do.
int vfs_create(struct inode *dir, struct dentry *dentry, int mode);
int vfs_mkdir(struct inode *dir, struct dentry *dentry, int mode);
int vfs_rmdir(struct inode *dir, struct dentry *dentry);
int vfs_unlink(struct inode *dir, struct dentry *dentry);
int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname);
int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry);
int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry);
int vfs_readdir(struct file *file, filldir_t filler, void *buf);
int vfs_statfs(struct super_block *sb, struct kstatfs *buf);

// Files. fget takes a reference on the calling task's file fd (NULL when
// none); fput gives one back and at the last calls release, dput, mntput.
struct file *fget(unsigned int fd);
void fput(struct file *file);
struct file *get_file(struct file *file);
struct file *filp_open(const char *filename, int flags, int mode);
struct file *dentry_open(struct dentry *dentry, struct vfsmount *mnt, int flags);
int filp_close(struct file *filp, fl_owner_t id);
loff_t default_llseek(struct file *file, loff_t offset, int origin);
int do_truncate(struct dentry *dentry, loff_t length);

// POSIX locks: the layer's own lists (i_flock), consulted after a file
// system's lock operation agreed.
struct file_lock *posix_test_lock(struct file *filp, struct file_lock *fl);
int posix_lock_file(struct file *filp, struct file_lock *caller, unsigned int wait);
void locks_remove_posix(struct file *filp, fl_owner_t owner);
void locks_init_lock(struct file_lock *fl);

// The calling task's open-file table (the owner of its POSIX locks).
fl_owner_t lx_files_owner(void);
}

static inline int user_path_walk(const char *name, struct nameidata *nd)
{
    return __user_walk(name, LOOKUP_FOLLOW | LOOKUP_POSITIVE, nd);
}
static inline int user_path_walk_link(const char *name, struct nameidata *nd)
{
    return __user_walk(name, LOOKUP_POSITIVE, nd);
}
static inline struct file_operations *fops_get(struct file_operations *fops)
{
    if (fops)
        __MOD_INC_USE_COUNT(fops->owner);
    return fops;
}
static inline void fops_put(struct file_operations *fops)
{
    if (fops)
        __MOD_DEC_USE_COUNT(fops->owner);
}
#define S_ISLNK_LX(m) (((m) & 0170000) == 0120000)
