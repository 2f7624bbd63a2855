// Super blocks and mounts: sys_mount (the type's read_super with the
// super block locked, under the kernel lock, as 2.4 reaches it), the mount
// tree that path walks cross, and sys_umount (refused while the mount is in
// use, unless detached; the super block goes with its last user: the
// dentry cache is shrunk, dirty inodes are written, then put_super).
#include "vfs_private.h"

#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

using namespace lx;

namespace {
// The heap object is never deleted, so the lock stays usable while static destructors run. Lock
// order in graft_tree is mount_sem, then the directory's i_zombie, then this one. It does not
// nest, so lookup_mnt must not be called with it held.
std::mutex &mount_mtx = *new std::mutex; // the mount tree and hash, d_mounted
// The key is the mount covered and the dentry covered within it, so one spot holds at most one
// mount. A second mount on the same spot lands on the root of the first, because do_add_mount
// follows mounts before grafting.
std::map<std::pair<struct vfsmount *, struct dentry *>, struct vfsmount *> &mount_hash =
    *new std::map<std::pair<struct vfsmount *, struct dentry *>, struct vfsmount *>;
DECLARE_MUTEX(mount_sem); // one mount or unmount at a time

std::mutex &super_mtx = *new std::mutex; // the super block list, s_count, unnamed devices
LIST_HEAD(super_blocks);
// The index is the minor number. Slot 0 is never handed out, since 0 means no number was free,
// which leaves 255 usable ones.
unsigned char unnamed_dev_in_use[256];
// The device number each super block was given (a file system may set
// s_dev to another, or clear it in put_super).
std::map<struct super_block *, kdev_t> &unnamed_of = *new std::map<struct super_block *, kdev_t>;

// The caller holds super_mtx, otherwise two super blocks could claim the same slot. The lowest
// free number wins.
kdev_t get_unnamed_dev()
{
    for (int i = 1; i < 256; i++) {
        if (!unnamed_dev_in_use[i]) {
            unnamed_dev_in_use[i] = 1;
            return (kdev_t)i; // major 0
        }
    }
    return 0;
}

// super_mtx held.
void put_unnamed_dev_locked(struct super_block *sb)
{
    // The map is asked rather than sb->s_dev, which may no longer be the number handed out. A
    // super block that got no number has no entry and nothing is released.
    auto it = unnamed_of.find(sb);
    if (it == unnamed_of.end())
        return;
    unnamed_dev_in_use[it->second & 0xff] = 0;
    unnamed_of.erase(it);
}

// Reads up to a page of a user string or record, as far as it is readable
// (a mount option may end just before an unmapped page); NULL stays NULL.
long copy_mount_options(const void *data, char **page)
{
    *page = nullptr;
    if (data == nullptr)
        return 0;
    char *p = static_cast<char *>(calloc(1, PAGE_SIZE));
    unsigned long addr = (unsigned long)data;
    // Bytes left in the page where the data starts. With 4096-byte pages, an address ending in
    // 0xF00 gives 4096 - 3840 = 256, and the other 3840 bytes come from the next page. A
    // page-aligned address gives the full 4096 and no second copy.
    unsigned long first = PAGE_SIZE - (addr & (PAGE_SIZE - 1));
    // Nothing of the record can be read if its own first page faults, so only this failure is an
    // error.
    if (copy_from_user(p, data, first) != 0) {
        free(p);
        return -EFAULT;
    }
    // A fault in the following page just ends the data. The tail is zeroed again because the
    // failed copy may have written part of it.
    if (first < PAGE_SIZE && copy_from_user(p + first, static_cast<const char *>(data) + first, PAGE_SIZE - first) != 0)
        memset(p + first, 0, PAGE_SIZE - first);
    *page = p;
    return 0;
}

// Returns a mount that is not yet in the tree, with one reference that belongs to the caller.
struct vfsmount *alloc_vfsmnt(const char *name)
{
    auto *mnt = static_cast<struct vfsmount *>(calloc(1, sizeof(struct vfsmount)));
    atomic_set(&mnt->mnt_count, 1);
    INIT_LIST_HEAD(&mnt->mnt_hash);
    INIT_LIST_HEAD(&mnt->mnt_mounts);
    INIT_LIST_HEAD(&mnt->mnt_child);
    INIT_LIST_HEAD(&mnt->mnt_list);
    if (name)
        mnt->mnt_devname = strdup(name);
    // Being its own parent marks a mount as unattached; check_mnt relies on this and umount_tree
    // restores it.
    mnt->mnt_parent = mnt;
    return mnt;
}

// s_count keeps the memory alive, while s_active keeps the file system mounted. The count changes
// under super_mtx because sync_supers raises it there, and the memory is freed after the lock is
// released.
void put_super_ref(struct super_block *sb)
{
    {
        std::lock_guard<std::mutex> lk(super_mtx);
        if (--sb->s_count > 0)
            return;
    }
    free_super(sb);
}

// The super block's last mount went: its dentries go (d_iput reaches the
// file system), dirty inodes are written back, then put_super.
void kill_super(struct super_block *sb)
{
    if (!atomic_dec_and_test(&sb->s_active))
        return;
    down(&sb->s_umount);
    struct dentry *root = sb->s_root;
    // The reference in s_root is moved to the local variable and dropped below, after the dentries
    // beneath the root are shrunk, since children pin their parent.
    sb->s_root = nullptr;
    if (root) {
        shrink_dcache_parent(root);
        dput(root);
    }
    shrink_dcache_sb(sb);
    sync_inodes_sb(sb);
    lock_super(sb);
    lock_kernel();
    // From here on sync_supers passes over this super block. Its write_super call also runs under
    // the s_lock held here, so the two cannot overlap.
    sb->s_flags &= ~MS_ACTIVE;
    struct super_operations *sop = sb->s_op;
    if (sop && sop->write_super && sb->s_dirt)
        sop->write_super(sb);
    if (sop && sop->put_super)
        sop->put_super(sb);
    // Counted after put_super, so inodes the file system itself held and released there are not
    // reported.
    int busy = busy_inodes(sb);
    if (busy)
        printk(KERN_ERR "VFS: %d busy inodes after unmount of %s\n", busy, sb->s_type ? sb->s_type->name : "?");
    unlock_kernel();
    unlock_super(sb);
    up(&sb->s_umount);
    struct file_system_type *type = sb->s_type;
    {
        // The scope ends before put_super_ref, which takes super_mtx again and would deadlock.
        std::lock_guard<std::mutex> lk(super_mtx);
        list_del_init(&sb->s_list);
        put_unnamed_dev_locked(sb);
    }
    // Pairs with the use count taken in do_kern_mount before read_super.
    if (type)
        __MOD_DEC_USE_COUNT(type->owner);
    // An inode still cached points at the super block: keep it then.
    if (!busy)
        put_super_ref(sb);
}

void mntput_final(struct vfsmount *mnt)
{
    // Saved first because mnt is freed before the super block is released. The mount's own root
    // reference must go before kill_super, or the root dentry would still be in use while the file
    // system shuts down.
    struct super_block *sb = mnt->mnt_sb;
    dput(mnt->mnt_root);
    free(mnt->mnt_devname);
    free(mnt);
    if (sb)
        kill_super(sb);
}

// Is mnt in the mount tree?
bool check_mnt(struct vfsmount *mnt)
{
    std::lock_guard<std::mutex> lk(mount_mtx);
    if (mnt == root_mnt)
        return true;
    // The count test comes before the subscript, which would otherwise insert an empty entry for a
    // missing key.
    return mnt->mnt_parent != mnt && mount_hash.count({mnt->mnt_parent, mnt->mnt_mountpoint}) &&
           mount_hash[{mnt->mnt_parent, mnt->mnt_mountpoint}] == mnt;
}

// Takes mnt and everything mounted below it out of the tree; their
// references go after the lock is given up.
void umount_tree(struct vfsmount *mnt)
{
    // Collected under mount_mtx and released after it, since dropping the last reference runs file
    // system code through kill_super.
    std::vector<struct vfsmount *> gone;
    {
        std::lock_guard<std::mutex> lk(mount_mtx);
        gone.push_back(mnt);
        // The vector grows while it is walked, giving parents before children: if A carries B and
        // C, and B carries D, the order is A, B, C, D.
        for (size_t i = 0; i < gone.size(); i++) {
            struct list_head *pos;
            list_for_each(pos, &gone[i]->mnt_mounts) gone.push_back(list_entry(pos, struct vfsmount, mnt_child));
        }
        for (struct vfsmount *m : gone) {
            // The key is built from the parent and mountpoint, so both must stay untouched until
            // the second loop.
            mount_hash.erase({m->mnt_parent, m->mnt_mountpoint});
            list_del_init(&m->mnt_child);
            list_del_init(&m->mnt_list);
            __atomic_sub_fetch(&m->mnt_mountpoint->d_mounted, 1, __ATOMIC_SEQ_CST);
        }
    }
    // Backwards, so D, C, B, A in the example above: each child gives up its hold on its parent
    // before the parent's own tree reference goes.
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
        struct vfsmount *m = *it;
        struct vfsmount *parent = m->mnt_parent;
        struct dentry *point = m->mnt_mountpoint;
        // A detached mount that is still in use survives this loop; pointing it at itself keeps it
        // from referring to a parent it no longer holds.
        m->mnt_parent = m;
        m->mnt_mountpoint = m->mnt_root;
        dput(point);
        mntput(parent);
        mntput(m); // the tree's reference
    }
}

// Builds a new super block for every call and returns a mount holding one reference, or an
// ERR_PTR. The mount is not attached; graft_tree does that.
struct vfsmount *do_kern_mount(const char *type, int flags, const char *name, void *data)
{
    struct file_system_type *fs = get_fs_type(type);
    if (fs == nullptr)
        return static_cast<struct vfsmount *>(ERR_PTR(-ENODEV));
    if (fs->fs_flags & FS_REQUIRES_DEV)
        return static_cast<struct vfsmount *>(ERR_PTR(-ENOTBLK)); // no block devices here
    // Taken before read_super so the module is counted as used while its code runs; the failure
    // path gives it back.
    __MOD_INC_USE_COUNT(fs->owner);
    struct super_block *sb = alloc_super(fs);
    sb->s_flags = (unsigned long)flags;
    lock_super(sb);
    struct super_block *got = fs->read_super(sb, data, (flags & MS_VERBOSE) ? 1 : 0);
    if (got != nullptr && sb->s_root == nullptr) {
        // Mounted without a root: nothing could reach it; undo it.
        printk(KERN_ERR "VFS: %s mounted without a root dentry\n", fs->name);
        if (sb->s_op && sb->s_op->put_super)
            sb->s_op->put_super(sb);
        got = nullptr;
    }
    unlock_super(sb);
    if (got == nullptr) {
        {
            std::lock_guard<std::mutex> lk(super_mtx);
            // The number goes before the memory, because the map is keyed by address and a later
            // super block at the same address would meet a stale entry.
            put_unnamed_dev_locked(sb);
        }
        free_super(sb);
        __MOD_DEC_USE_COUNT(fs->owner);
        return static_cast<struct vfsmount *>(ERR_PTR(-EINVAL));
    }
    sb->s_flags |= MS_ACTIVE;
    {
        std::lock_guard<std::mutex> lk(super_mtx);
        // Listed only after read_super succeeded, so sync_supers never sees a half-built super
        // block.
        list_add_tail(&sb->s_list, &super_blocks);
    }
    struct vfsmount *mnt = alloc_vfsmnt(name);
    mnt->mnt_sb = sb;
    // The mount gets its own reference on the root, apart from the one in s_root. The mountpoint
    // set next is an uncounted placeholder that graft_tree replaces with a counted one.
    mnt->mnt_root = dget(sb->s_root);
    mnt->mnt_mountpoint = sb->s_root;
    return mnt;
}

int graft_tree(struct vfsmount *mnt, struct nameidata *nd)
{
    struct inode *dir = nd->dentry->d_inode;
    // Directory goes on directory and non-directory on non-directory; a mix is refused.
    if (S_ISDIR(dir->i_mode) != S_ISDIR(mnt->mnt_root->d_inode->i_mode))
        return -ENOTDIR;
    int err = -ENOENT;
    // Holds off removal of the directory between the dead check and the attachment.
    down(&dir->i_zombie);
    // A root dentry is accepted even when unhashed; for others, being unhashed means the name is
    // gone.
    if (!IS_DEADDIR(dir) && (IS_ROOT(nd->dentry) || !d_unhashed(nd->dentry))) {
        // This reference on the parent is what makes a mount with submounts count as busy in
        // do_umount.
        mnt->mnt_parent = mntget(nd->mnt);
        mnt->mnt_mountpoint = dget(nd->dentry);
        mntget(mnt); // the tree's reference
        std::lock_guard<std::mutex> lk(mount_mtx);
        __atomic_add_fetch(&nd->dentry->d_mounted, 1, __ATOMIC_SEQ_CST);
        mount_hash[{nd->mnt, nd->dentry}] = mnt;
        list_add_tail(&mnt->mnt_child, &nd->mnt->mnt_mounts);
        list_add_tail(&mnt->mnt_list, &root_mnt->mnt_list);
        err = 0;
    }
    up(&dir->i_zombie);
    return err;
}

int do_add_mount(struct nameidata *nd, const char *type, int flags, const char *name, void *data)
{
    // The type comes from a raw user page, so a terminator must be found within it before it is
    // used as a string.
    if (type == nullptr || memchr(type, 0, PAGE_SIZE) == nullptr)
        return -EINVAL;
    if (!capable(21)) // CAP_SYS_ADMIN
        return -EPERM;
    struct vfsmount *mnt = do_kern_mount(type, flags, name, data);
    if (IS_ERR(mnt))
        return (int)PTR_ERR(mnt);
    down(&mount_sem);
    // The file system was read without mount_sem, so the spot is looked at again now that the tree
    // cannot change.
    follow_mounts(&nd->mnt, &nd->dentry); // something was mounted here meanwhile
    int err = -EBUSY;
    if (!(nd->mnt->mnt_sb == mnt->mnt_sb && nd->mnt->mnt_root == nd->dentry))
        err = graft_tree(mnt, nd);
    up(&mount_sem);
    // Drops the reference from do_kern_mount. After a successful graft the count goes from 2 to 1,
    // the tree's; after a failure it reaches 0 and the new super block is torn down.
    mntput(mnt);
    return err;
}

int do_umount(struct vfsmount *mnt, int flags)
{
    struct super_block *sb = mnt->mnt_sb;
    // Runs before the busy check, so a forced unmount that then fails with EBUSY has already
    // called umount_begin.
    if ((flags & MNT_FORCE) && sb->s_op && sb->s_op->umount_begin) {
        lock_kernel();
        sb->s_op->umount_begin(sb);
        unlock_kernel();
    }
    if (mnt == root_mnt)
        return -EBUSY; // the root stays (2.4 would remount it read-only)
    down(&mount_sem);
    int err = -EBUSY;
    // In use is anything beyond the tree's reference and the caller's.
    if (atomic_read(&mnt->mnt_count) == 2 || (flags & MNT_DETACH)) {
        // The caller still holds a reference, so the super block goes at the earliest in
        // path_release in sys_umount. With MNT_DETACH it may live on until its last user lets go.
        umount_tree(mnt);
        err = 0;
    }
    up(&mount_sem);
    return err;
}
} // namespace

struct super_block *lx::alloc_super(struct file_system_type *type)
{
    auto *sb = static_cast<struct super_block *>(calloc(1, sizeof(struct super_block)));
    INIT_LIST_HEAD(&sb->s_list);
    INIT_LIST_HEAD(&sb->s_dirty);
    INIT_LIST_HEAD(&sb->s_locked_inodes);
    INIT_LIST_HEAD(&sb->s_files);
    INIT_LIST_HEAD(&sb->s_instances);
    sema_init(&sb->s_lock, 1);
    sema_init(&sb->s_umount, 1);
    sema_init(&sb->s_vfs_rename_sem, 1);
    sema_init(&sb->s_nfsd_free_path_sem, 1);
    sb->s_type = type;
    // This one reference stands for the mounted super block and is dropped at the end of
    // kill_super.
    sb->s_count = 1;
    atomic_set(&sb->s_active, 1);
    // Defaults that read_super may replace. Size and bits must agree: 1 << 10 is 1024.
    sb->s_blocksize = 1024;
    sb->s_blocksize_bits = 10;
    sb->s_maxbytes = 0x7fffffffULL;
    std::lock_guard<std::mutex> lk(super_mtx);
    sb->s_dev = get_unnamed_dev();
    // With no number free, s_dev stays 0 and nothing is recorded.
    if (sb->s_dev)
        unnamed_of[sb] = sb->s_dev;
    return sb;
}

// Frees the memory only; the device number and list entry must already be gone.
void lx::free_super(struct super_block *sb) { free(sb); }

extern "C" void lock_super(struct super_block *sb) { down(&sb->s_lock); }
extern "C" void unlock_super(struct super_block *sb) { up(&sb->s_lock); }

extern "C" struct vfsmount *mntget(struct vfsmount *mnt)
{
    if (mnt)
        atomic_inc(&mnt->mnt_count);
    return mnt;
}

extern "C" void mntput(struct vfsmount *mnt)
{
    if (mnt && atomic_dec_and_test(&mnt->mnt_count))
        mntput_final(mnt);
}

// The reference is taken under mount_mtx, so umount_tree cannot drop the mount between the lookup
// and the caller's use. The caller must mntput it.
struct vfsmount *lx::lookup_mnt(struct vfsmount *mnt, struct dentry *dentry)
{
    std::lock_guard<std::mutex> lk(mount_mtx);
    auto it = mount_hash.find({mnt, dentry});
    if (it == mount_hash.end())
        return nullptr;
    return mntget(it->second);
}

// Swaps the caller's references on the mount and dentry for ones on the mounted file system and
// its root. On false both are left as they were.
bool lx::follow_down(struct vfsmount **mnt, struct dentry **dentry)
{
    struct vfsmount *mounted = lookup_mnt(*mnt, *dentry);
    if (mounted == nullptr)
        return false;
    struct dentry *root = dget(mounted->mnt_root);
    dput(*dentry);
    mntput(*mnt);
    *mnt = mounted;
    *dentry = root;
    return true;
}

// Loops because mounts can be stacked. d_mountpoint counts per dentry while the lookup is per
// mount and dentry, so follow_down can still find nothing, which ends the walk.
void lx::follow_mounts(struct vfsmount **mnt, struct dentry **dentry)
{
    while (d_mountpoint(*dentry) && follow_down(mnt, dentry)) {
    }
}

void lx::sync_supers()
{
    std::vector<struct super_block *> sbs;
    {
        std::lock_guard<std::mutex> lk(super_mtx);
        struct list_head *pos;
        list_for_each(pos, &super_blocks)
        {
            struct super_block *sb = list_entry(pos, struct super_block, s_list);
            // Pins each super block so the list lock can be dropped while inodes are written;
            // put_super_ref below undoes it.
            sb->s_count++;
            sbs.push_back(sb);
        }
    }
    for (struct super_block *sb : sbs) {
        if (sb->s_flags & MS_ACTIVE) {
            sync_inodes_sb(sb);
            lock_super(sb);
            if (sb->s_dirt && sb->s_op && sb->s_op->write_super)
                sb->s_op->write_super(sb);
            unlock_super(sb);
        }
        put_super_ref(sb);
    }
}

// ---- System calls ----

extern "C" long sys_mount(char *dev_name, char *dir_name, char *type, unsigned long flags, void *data)
{
    char *type_page, *dev_page, *data_page;
    // A null type passes here as a null page and is refused with EINVAL in do_add_mount.
    long r = copy_mount_options(type, &type_page);
    if (r < 0)
        return r;
    char *dir = getname(dir_name);
    if (IS_ERR(dir)) {
        free(type_page);
        return PTR_ERR(dir);
    }
    r = copy_mount_options(dev_name, &dev_page);
    if (r == 0) {
        r = copy_mount_options(data, &data_page);
        if (r == 0) {
            // Gives the file system a terminated option string even if the user filled the whole
            // page.
            if (data_page)
                data_page[PAGE_SIZE - 1] = 0;
            // For example, 0xC0ED0001 becomes 1. Without the magic the high bits are kept.
            if ((flags & 0xffff0000UL) == 0xC0ED0000UL) // the old magic in the high half
                flags &= 0xffff;
            lock_kernel();
            struct nameidata nd;
            if (flags & (MS_REMOUNT | MS_BIND | MS_MOVE)) {
                r = -EINVAL; // not offered
            } else {
                r = path_lookup(dir, LOOKUP_FOLLOW | LOOKUP_POSITIVE, &nd);
                if (r == 0) {
                    r = do_add_mount(&nd, type_page, (int)flags, dev_page, data_page);
                    path_release(&nd);
                }
            }
            unlock_kernel();
            free(data_page);
        }
        free(dev_page);
    }
    putname(dir);
    free(type_page);
    return r;
}

extern "C" long sys_umount(char *name, int flags)
{
    char *kname = getname(name);
    if (IS_ERR(kname))
        return PTR_ERR(kname);
    struct nameidata nd;
    long r = path_lookup(kname, LOOKUP_POSITIVE | LOOKUP_FOLLOW, &nd);
    putname(kname);
    if (r)
        return r;
    r = -EINVAL;
    // The path must lead to the root of a mount still in the tree; a plain directory, or a mount
    // already detached, gives EINVAL.
    if (nd.dentry == nd.mnt->mnt_root && check_mnt(nd.mnt)) {
        r = -EPERM;
        if (capable(21)) // CAP_SYS_ADMIN
            r = do_umount(nd.mnt, flags);
    }
    // Releases the lookup's references in every case, including after a successful unmount, where
    // it may be the last one on the mount.
    path_release(&nd);
    return r;
}

extern "C" long sys_oldumount(char *name) { return sys_umount(name, 0); }
