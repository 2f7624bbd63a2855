// File-system registration, inodes (the inode cache, references, dirty
// inodes and their write-back) and attribute changes, and permissions.
#include "vfs_private.h"

#include <cstdlib>
#include <map>
#include <utility>

namespace lx {
// Holds the list of file systems and carries an inode from lookup to free. iget finds an inode in
// inode_hash or allocates one for read_inode to fill; marking a cached inode dirty queues it on
// its super block's s_dirty list, which sync_inodes_sb drains through sync_one; the last iput
// unhashes, clears and frees it. vfs_mtx guards the lists and i_state and is not held across
// file-system callbacks, which may re-enter functions that lock it. Attribute changes enter at
// notify_change and access checks at permission, where a file system's own operation replaces the
// generic one.
std::mutex &vfs_mtx = *new std::mutex; // registration, the inode cache, inode lists and states
struct vfsmount *root_mnt;
} // namespace lx

using namespace lx;

namespace {
struct file_system_type *file_systems;
// Keyed by super block and inode number, so equal numbers on two mounts stay apart. Allocated with
// new and never deleted, so no static destructor takes the map away from a thread still running at
// exit.
std::map<std::pair<struct super_block *, unsigned long>, struct inode *> &inode_hash =
    *new std::map<std::pair<struct super_block *, unsigned long>, struct inode *>;
LIST_HEAD(inode_hashed); // i_hash of every inode in inode_hash
LIST_HEAD(inode_in_use); // i_list of the layer's own inodes that are not dirty
unsigned long last_ino = 0x10000000;

// Bad inodes are recognised by the address of this table, not by its contents, so no other inode
// may be given it.
struct inode_operations bad_inode_ops = {};
struct file_operations bad_file_ops = {};

// A null next means the list head was never initialised, as in zeroed memory; that counts as not
// being on a list.
bool on_list(const struct list_head *l) { return l->next != nullptr && !list_empty(l); }
void list_del_safe(struct list_head *l)
{
    // Unlinking a head with null pointers would crash, so such a head is only initialised. Either
    // way the entry ends up pointing at itself, ready for list_add or another removal.
    if (l->next != nullptr && !list_empty(l))
        list_del_init(l);
    else
        INIT_LIST_HEAD(l);
}
} // namespace

// ---- Registration ----

extern "C" int register_filesystem(struct file_system_type *fs)
{
    std::lock_guard<std::mutex> lk(vfs_mtx);
    // Names must be unique. The check also stops one structure being registered twice, which would
    // make its next pointer refer to itself and turn the list into a loop.
    for (struct file_system_type *p = file_systems; p; p = p->next) {
        if (strcmp(p->name, fs->name) == 0)
            return -EBUSY;
    }
    fs->next = file_systems;
    file_systems = fs;
    return 0;
}

extern "C" int unregister_filesystem(struct file_system_type *fs)
{
    std::lock_guard<std::mutex> lk(vfs_mtx);
    // pp points at the link that leads to the current entry, so removing the first entry needs no
    // special case. The match is by address, not by name.
    for (struct file_system_type **pp = &file_systems; *pp; pp = &(*pp)->next) {
        if (*pp == fs) {
            *pp = fs->next;
            fs->next = nullptr;
            return 0;
        }
    }
    return -EINVAL;
}

extern "C" struct file_system_type *get_fs_type(const char *name)
{
    std::lock_guard<std::mutex> lk(vfs_mtx);
    for (struct file_system_type *p = file_systems; p; p = p->next) {
        if (strcmp(p->name, name) == 0)
            return p;
    }
    return nullptr;
}

// ---- Inodes ----

extern "C" void inode_init_once(struct inode *inode)
{
    // Wipes the whole inode, so this must come before any field is set, and must not be run on an
    // inode that is linked into a list or in use.
    memset(inode, 0, sizeof *inode);
    INIT_LIST_HEAD(&inode->i_hash);
    INIT_LIST_HEAD(&inode->i_list);
    INIT_LIST_HEAD(&inode->i_dentry);
    INIT_LIST_HEAD(&inode->i_dirty_buffers);
    INIT_LIST_HEAD(&inode->i_dirty_data_buffers);
    sema_init(&inode->i_sem, 1);
    sema_init(&inode->i_zombie, 1);
    init_waitqueue_head(&inode->i_wait);
    inode->i_mapping = &inode->i_data;
    inode->i_data.host = inode;
    INIT_LIST_HEAD(&inode->i_data.clean_pages);
    INIT_LIST_HEAD(&inode->i_data.dirty_pages);
    INIT_LIST_HEAD(&inode->i_data.locked_pages);
    spin_lock_init(&inode->i_data.i_shared_lock);
}

void lx::inode_init_lx(struct inode *inode, struct super_block *sb)
{
    inode_init_once(inode);
    atomic_set(&inode->i_count, 1);
    inode->i_sb = sb;
    inode->i_dev = sb ? sb->s_dev : 0;
    // Without a super block the block size is a page: 12 bits stand for 1 << 12 = 4096 bytes.
    inode->i_blkbits = sb ? sb->s_blocksize_bits : 12;
    inode->i_blksize = sb ? sb->s_blocksize : PAGE_SIZE;
    inode->i_nlink = 1;
}

namespace {
struct inode *alloc_inode(struct super_block *sb)
{
    auto *inode = static_cast<struct inode *>(malloc(sizeof(struct inode)));
    inode_init_lx(inode, sb);
    // Marks the memory as coming from malloc here. iput frees only inodes with this mark and
    // panics on the last reference to one without it.
    inode->i_state |= I_LX_OWNED;
    return inode;
}

void hash_locked(struct inode *inode)
{
    // The caller holds vfs_mtx. An existing entry with the same key is replaced in the map. The
    // inode is unlinked before it is added because it may be hashed already, and adding a linked
    // entry again would corrupt the list.
    inode_hash[{inode->i_sb, inode->i_ino}] = inode;
    list_del_safe(&inode->i_hash);
    list_add(&inode->i_hash, &inode_hashed);
}

void unhash_locked(struct inode *inode)
{
    auto it = inode_hash.find({inode->i_sb, inode->i_ino});
    // The key may by now belong to another inode hashed later under the same number; that one's
    // entry must stay.
    if (it != inode_hash.end() && it->second == inode)
        inode_hash.erase(it);
    list_del_safe(&inode->i_hash);
}

std::condition_variable &new_inode_cv = *new std::condition_variable;
} // namespace

extern "C" struct inode *new_inode(struct super_block *sb)
{
    struct inode *inode = alloc_inode(sb);
    std::lock_guard<std::mutex> lk(vfs_mtx);
    // Numbers count up from the start value, the first being 0x10000001. The inode is not hashed:
    // iget cannot find it and busy_inodes does not count it until insert_inode_hash is called.
    inode->i_ino = ++last_ino;
    list_add(&inode->i_list, &inode_in_use);
    return inode;
}

extern "C" void insert_inode_hash(struct inode *inode)
{
    std::lock_guard<std::mutex> lk(vfs_mtx);
    hash_locked(inode);
}

extern "C" void remove_inode_hash(struct inode *inode)
{
    std::lock_guard<std::mutex> lk(vfs_mtx);
    unhash_locked(inode);
}

// Returns the inode with a reference the caller must drop with iput. When *fresh is true the
// caller must fill the inode and then call unlock_new_inode_lx, or later getters of the same
// number sleep forever.
struct inode *lx::iget_locked_lx(struct super_block *sb, unsigned long ino, bool *fresh)
{
    std::unique_lock<std::mutex> lk(vfs_mtx);
    auto it = inode_hash.find({sb, ino});
    if (it != inode_hash.end()) {
        struct inode *inode = it->second;
        // The reference is taken before the mutex is released, so the inode cannot be freed while
        // this thread waits for it to be filled.
        atomic_inc(&inode->i_count);
        bool being_filled = inode->i_state & I_LOCK;
        lk.unlock();
        if (being_filled) {
            // A new inode is filled by its first getter; the others sleep
            // until it is (giving up the CPU, which the filler may need).
            lx::Blocking b;
            std::unique_lock<std::mutex> w(vfs_mtx);
            new_inode_cv.wait(w, [inode] { return !(inode->i_state & I_LOCK); });
        }
        *fresh = false;
        return inode;
    }
    struct inode *inode = alloc_inode(sb);
    inode->i_ino = ino;
    // I_LOCK is set before the inode is hashed and both happen under the one lock hold, so no
    // other getter can find it unfilled without seeing the flag.
    inode->i_state |= I_LOCK;
    hash_locked(inode);
    list_add(&inode->i_list, &inode_in_use);
    *fresh = true;
    return inode;
}

void lx::unlock_new_inode_lx(struct inode *inode)
{
    std::lock_guard<std::mutex> lk(vfs_mtx);
    inode->i_state &= ~I_LOCK;
    // One condition variable serves all new inodes, so everyone is woken and each waiter checks
    // the flag of its own inode.
    new_inode_cv.notify_all();
}

extern "C" struct inode *iget(struct super_block *sb, unsigned long ino)
{
    bool fresh;
    struct inode *inode = iget_locked_lx(sb, ino, &fresh);
    if (fresh) {
        // Runs without vfs_mtx, which is not recursive: read_inode may itself call functions here
        // that take it. A file system without read_inode gets the inode as alloc_inode left it.
        if (sb->s_op && sb->s_op->read_inode)
            sb->s_op->read_inode(inode);
        unlock_new_inode_lx(inode);
    }
    return inode;
}

extern "C" struct inode *igrab(struct inode *inode)
{
    std::lock_guard<std::mutex> lk(vfs_mtx);
    // iput drops the last reference and sets I_FREEING under this same mutex, so an inode on its
    // way out is refused here rather than revived.
    if (inode->i_state & (I_FREEING | I_CLEAR))
        return nullptr;
    atomic_inc(&inode->i_count);
    return inode;
}

extern "C" void clear_inode(struct inode *inode)
{
    // Cached pages go first, while the file system's private part of the inode still exists; its
    // clear_inode may release that.
    if (inode->i_data.nrpages)
        truncate_inode_pages(&inode->i_data, 0);
    if (inode->i_sb && inode->i_sb->s_op && inode->i_sb->s_op->clear_inode)
        inode->i_sb->s_op->clear_inode(inode);
    // Drops the other state bits, dirty ones included, but keeps the ownership mark. I_CLEAR makes
    // igrab go on refusing the inode.
    inode->i_state = (inode->i_state & I_LX_OWNED) | I_CLEAR;
}

extern "C" void iput(struct inode *inode)
{
    if (inode == nullptr)
        return;
    struct super_operations *op = inode->i_sb ? inode->i_sb->s_op : nullptr;
    // Called on each iput, not just the last, and before the count drops, so the inode is still
    // referenced during the call.
    if (op && op->put_inode)
        op->put_inode(inode);
    {
        // The last reference goes and the inode leaves the cache in one
        // step, so that iget never hands out an inode being freed.
        std::lock_guard<std::mutex> lk(vfs_mtx);
        if (!atomic_dec_and_test(&inode->i_count))
            return;
        if (!(inode->i_state & I_LX_OWNED)) {
            // 2.4 would free it here: the memory is the file system's own
            // (the cache manager's status entries begin with their inode).
            panic("VFS: iput: last reference to inode %lu, which its file system allocated itself",
                  inode->i_ino);
        }
        unhash_locked(inode);
        list_del_safe(&inode->i_list);
        inode->i_state |= I_FREEING;
    }
    if (inode->i_data.nrpages)
        truncate_inode_pages(&inode->i_data, 0);
    // An inode with no links left goes to delete_inode, which then has the job of calling
    // clear_inode itself, as that is not done here. With links left, or no delete_inode, the inode
    // is only cleared from memory.
    if (inode->i_nlink == 0 && op && op->delete_inode)
        op->delete_inode(inode);
    else
        clear_inode(inode);
    free(inode);
}

int lx::busy_inodes(struct super_block *sb)
{
    std::lock_guard<std::mutex> lk(vfs_mtx);
    int n = 0;
    // Walks the whole cache, whatever super block is asked about. Inodes that were never hashed
    // are not counted.
    for (auto &kv : inode_hash) {
        if (kv.first.first == sb)
            n++;
    }
    return n;
}

extern "C" int is_bad_inode(struct inode *inode) { return inode->i_op == &bad_inode_ops; }

extern "C" void make_bad_inode(struct inode *inode)
{
    inode->i_mode = S_IFREG;
    inode->i_op = &bad_inode_ops;
    inode->i_fop = &bad_file_ops;
}

// The inode goes on its super block's dirty list only while it is in the
// inode cache (a file system's own inodes are not, unless it put them
// there with insert_inode_hash), as in 2.4.
extern "C" void __mark_inode_dirty(struct inode *inode, int flags)
{
    struct super_block *sb = inode->i_sb;
    if (sb == nullptr)
        return;
    // The callback runs before the early return below, so the file system hears of each such call
    // even when the inode is already dirty.
    if ((flags & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) && sb->s_op && sb->s_op->dirty_inode)
        sb->s_op->dirty_inode(inode);
    std::lock_guard<std::mutex> lk(vfs_mtx);
    // Returns only if all the requested bits are set: an inode with just I_DIRTY_PAGES still goes
    // on when I_DIRTY_SYNC is asked for.
    if (((int)inode->i_state & flags) == flags)
        return;
    inode->i_state |= (unsigned long)flags;
    // While I_LOCK is set the inode is not moved, only its bits are recorded; at the end of a
    // write-back sync_one sees them and queues the inode again.
    if (!(inode->i_state & I_LOCK) && on_list(&inode->i_hash)) {
        list_del_safe(&inode->i_list);
        list_add(&inode->i_list, &sb->s_dirty);
    }
}

extern "C" void mark_inode_dirty(struct inode *inode)
{
    __mark_inode_dirty(inode, I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES);
}

extern "C" void mark_inode_dirty_sync(struct inode *inode) { __mark_inode_dirty(inode, I_DIRTY_SYNC); }

namespace {
// Writes one dirty inode back (its pages, then the inode through
// write_inode); the caller took it off the dirty list and holds a
// reference.
void sync_one(struct inode *inode, unsigned long dirty, int sync)
{
    // Page writes are started first and waited for last, so that the inode can be written while
    // they are under way. The wait happens whatever sync says; sync is only passed to write_inode.
    filemap_fdatasync(inode->i_mapping);
    struct super_block *sb = inode->i_sb;
    if ((dirty & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) && sb && sb->s_op && sb->s_op->write_inode)
        sb->s_op->write_inode(inode, sync);
    filemap_fdatawait(inode->i_mapping);
    std::lock_guard<std::mutex> lk(vfs_mtx);
    inode->i_state &= ~I_LOCK;
    // write_inode may have moved the inode to a list of the file system's:
    // it stays there.
    bool on_locked = false;
    struct list_head *pos;
    // Membership is found by walking the list, since the links of an entry do not tell which list
    // it is on.
    list_for_each(pos, &sb->s_locked_inodes)
    {
        if (pos == &inode->i_list) {
            on_locked = true;
            break;
        }
    }
    if (on_locked) {
        list_del_init(&inode->i_list);
        // Bits set here were set during the write, because the caller cleared the old ones before
        // it began; the inode is queued for another round. A clean inode not owned by this layer
        // is left on no list.
        if (inode->i_state & (I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES))
            list_add(&inode->i_list, &sb->s_dirty);
        else if (inode->i_state & I_LX_OWNED)
            list_add(&inode->i_list, &inode_in_use);
    }
    wake_up(&inode->i_wait);
}
} // namespace

void lx::sync_inodes_sb(struct super_block *sb)
{
    // Takes one inode a time and looks at the list afresh, since the mutex is dropped during each
    // write. It ends when the list is empty, so inodes dirtied meanwhile are written too.
    for (;;) {
        struct inode *inode;
        unsigned long dirty;
        {
            std::lock_guard<std::mutex> lk(vfs_mtx);
            if (sb->s_dirty.next == nullptr || list_empty(&sb->s_dirty))
                return;
            // Inodes are added at the head, so the tail is the one that has been waiting longest.
            inode = list_entry(sb->s_dirty.prev, struct inode, i_list);
            list_del_init(&inode->i_list);
            list_add(&inode->i_list, &sb->s_locked_inodes);
            dirty = inode->i_state & (I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES);
            // The dirty bits are cleared before the write, not after: a change made during it sets
            // them anew and is not lost.
            inode->i_state = (inode->i_state & ~(unsigned long)(I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES)) | I_LOCK;
            // Keeps the inode alive through the write, which runs without the mutex; the iput
            // below may turn out to be the last.
            atomic_inc(&inode->i_count);
        }
        sync_one(inode, dirty, 1);
        iput(inode);
    }
}

extern "C" void write_inode_now(struct inode *inode, int sync)
{
    struct super_block *sb = inode->i_sb;
    unsigned long dirty;
    {
        std::lock_guard<std::mutex> lk(vfs_mtx);
        dirty = inode->i_state & (I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES);
        if (dirty == 0 || sb == nullptr)
            return;
        // An inode outside the cache stays on whatever list it is on; sync_one then does not find
        // it among the locked ones and leaves its links alone.
        if (on_list(&inode->i_hash)) {
            list_del_safe(&inode->i_list);
            list_add(&inode->i_list, &sb->s_locked_inodes);
        }
        inode->i_state = (inode->i_state & ~(unsigned long)(I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES)) | I_LOCK;
        atomic_inc(&inode->i_count);
    }
    sync_one(inode, dirty, sync);
    iput(inode);
}

extern "C" void update_atime(struct inode *inode)
{
    time_t now = CURRENT_TIME;
    // An unchanged time is not written again, so repeated reads within the same clock second dirty
    // the inode once.
    if (inode->i_atime == now || (inode->i_flags & (S_NOATIME | MS_NOATIME)))
        return;
    if (inode->i_sb && (inode->i_sb->s_flags & (MS_NOATIME | MS_RDONLY)))
        return;
    if (S_ISDIR(inode->i_mode) && inode->i_sb && (inode->i_sb->s_flags & MS_NODIRATIME))
        return;
    inode->i_atime = now;
    mark_inode_dirty_sync(inode);
}

// ---- Attributes ----

extern "C" int in_group_p(gid_t grp)
{
    struct task_struct *t = get_current();
    if (t->fsgid == grp)
        return 1;
    for (int i = 0; i < t->ngroups; i++) {
        if (t->groups[i] == grp)
            return 1;
    }
    return 0;
}

extern "C" int inode_change_ok(struct inode *inode, struct iattr *attr)
{
    struct task_struct *t = get_current();
    unsigned int v = attr->ia_valid;
    if (v & ATTR_FORCE)
        return 0;
    // An owner may only "change" the uid to the present one: with fsuid and i_uid 1000, ia_uid
    // 1000 passes, while 1001 needs the capability.
    if ((v & ATTR_UID) && (t->fsuid != inode->i_uid || attr->ia_uid != inode->i_uid) && !capable(0))
        return -EPERM;
    if ((v & ATTR_GID) && t->fsuid != inode->i_uid && !capable(0))
        return -EPERM;
    if ((v & ATTR_MODE) && t->fsuid != inode->i_uid && !capable(3))
        return -EPERM;
    if ((v & (ATTR_MTIME_SET | ATTR_ATIME_SET)) && t->fsuid != inode->i_uid && !capable(3))
        return -EPERM;
    return 0;
}

extern "C" int inode_setattr(struct inode *inode, struct iattr *attr)
{
    unsigned int v = attr->ia_valid;
    // The size goes first because it is the only step that can fail; on an error the other
    // attributes are still untouched.
    if (v & ATTR_SIZE) {
        int e = vmtruncate(inode, attr->ia_size);
        if (e)
            return e;
    }
    if (v & ATTR_UID)
        inode->i_uid = attr->ia_uid;
    if (v & ATTR_GID)
        inode->i_gid = attr->ia_gid;
    if (v & ATTR_ATIME)
        inode->i_atime = attr->ia_atime;
    if (v & ATTR_MTIME)
        inode->i_mtime = attr->ia_mtime;
    if (v & ATTR_CTIME)
        inode->i_ctime = attr->ia_ctime;
    if (v & ATTR_MODE)
        inode->i_mode = attr->ia_mode;
    mark_inode_dirty(inode);
    return 0;
}

extern "C" int notify_change(struct dentry *dentry, struct iattr *attr)
{
    struct inode *inode = dentry->d_inode;
    time_t now = CURRENT_TIME;
    attr->ia_ctime = now;
    // Filling in the time does not by itself change the inode: inode_setattr copies it only when
    // ATTR_ATIME is set. An explicit time from the caller is kept.
    if (!(attr->ia_valid & ATTR_ATIME_SET))
        attr->ia_atime = now;
    if (!(attr->ia_valid & ATTR_MTIME_SET))
        attr->ia_mtime = now;
    lock_kernel();
    int e;
    // A file system's setattr replaces both the check and the update, so it must call
    // inode_change_ok and inode_setattr itself if it wants them.
    if (inode->i_op && inode->i_op->setattr) {
        e = inode->i_op->setattr(dentry, attr);
    } else {
        e = inode_change_ok(inode, attr);
        if (!e)
            e = inode_setattr(inode, attr);
    }
    unlock_kernel();
    return e;
}

extern "C" int vfs_permission(struct inode *inode, int mask)
{
    struct task_struct *t = get_current();
    unsigned mode = inode->i_mode;
    // Writing to a device node, pipe or socket does not alter the file system, so a read-only
    // mount does not forbid it.
    if ((mask & MAY_WRITE) && inode->i_sb && (inode->i_sb->s_flags & MS_RDONLY) &&
        (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
        return -EROFS;
    if ((mask & MAY_WRITE) && (inode->i_flags & S_IMMUTABLE))
        return -EACCES;
    if (t->fsuid == 0) {
        // Root passes read and write checks whatever the mode, but executing a non-directory needs
        // at least one x bit: 0644 with MAY_EXEC gives -EACCES.
        if (!(mask & MAY_EXEC) || (mode & 0111) || S_ISDIR(mode))
            return 0;
        return -EACCES;
    }
    // The first class that matches decides alone. With mode 0640 the owner gets 6, a group member
    // 4 and others 0; with mode 0070 the owner is refused even if in the group.
    if (t->fsuid == inode->i_uid)
        mode >>= 6;
    else if (in_group_p(inode->i_gid))
        mode >>= 3;
    return ((mode & (unsigned)mask & 7) == ((unsigned)mask & 7)) ? 0 : -EACCES;
}

extern "C" int permission(struct inode *inode, int mask)
{
    if (inode->i_op && inode->i_op->permission) {
        lock_kernel();
        int e = inode->i_op->permission(inode, mask);
        unlock_kernel();
        return e;
    }
    return vfs_permission(inode, mask);
}

extern "C" int get_write_access(struct inode *inode)
{
    int c = atomic_read(&inode->i_writecount);
    for (;;) {
        // A negative count means writing is denied. Otherwise it is raised by compare-and-swap,
        // which reloads c on failure, so the sign is tested again before each new try.
        if (c < 0)
            return -ETXTBSY;
        if (__atomic_compare_exchange_n(&inode->i_writecount.counter, &c, c + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return 0;
    }
}

// Must be called once for each get_write_access that returned 0; an extra call could take the
// count below zero and make later writers fail with -ETXTBSY.
extern "C" void put_write_access(struct inode *inode) { atomic_dec(&inode->i_writecount); }
