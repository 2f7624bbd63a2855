// File-system registration, the dentry and inode caches, attribute
// changes and path walk.
#include "lx_private.h"
#include "vfs_private.h"

#include <cstdlib>
#include <map>
#include <utility>

namespace lx {
std::mutex &vfs_mtx = *new std::mutex; // the registration list and the inode cache
struct vfsmount *root_mnt;
} // namespace lx

using namespace lx;

namespace {
struct file_system_type *file_systems;
std::map<std::pair<struct super_block *, unsigned long>, struct inode *> &inode_hash =
    *new std::map<std::pair<struct super_block *, unsigned long>, struct inode *>;

struct inode_operations bad_inode_ops = {};
struct file_operations bad_file_ops = {};
} // namespace

// ---- Registration ----

extern "C" int register_filesystem(struct file_system_type *fs)
{
    std::lock_guard<std::mutex> lk(vfs_mtx);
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

// ---- Dentries ----
// Dentries are the layer's own records. Module code runs under the CPU
// (uniprocessor) or the kernel lock where 2.4 holds it; the cache itself
// is guarded by the dcache lock below in both builds.

namespace {
std::mutex &dcache_mtx = *new std::mutex;

void free_dentry(struct dentry *d)
{
    if (d->d_op && d->d_op->d_release)
        d->d_op->d_release(d);
    if (d->d_name.name != d->d_iname)
        free(const_cast<unsigned char *>(d->d_name.name));
    free(d);
}
} // namespace

extern "C" struct dentry *d_alloc(struct dentry *parent, const struct qstr *name)
{
    auto *d = static_cast<struct dentry *>(calloc(1, sizeof(struct dentry)));
    unsigned char *str = d->d_iname;
    if (name->len >= DNAME_INLINE_LEN)
        str = static_cast<unsigned char *>(malloc(name->len + 1));
    memcpy(str, name->name, name->len);
    str[name->len] = 0;
    d->d_name.name = str;
    d->d_name.len = name->len;
    d->d_name.hash = name->hash;
    atomic_set(&d->d_count, 1);
    INIT_LIST_HEAD(&d->d_hash);
    INIT_LIST_HEAD(&d->d_lru);
    INIT_LIST_HEAD(&d->d_subdirs);
    INIT_LIST_HEAD(&d->d_alias);
    INIT_LIST_HEAD(&d->d_child);
    if (parent) {
        d->d_parent = dget(parent);
        d->d_sb = parent->d_sb;
        std::lock_guard<std::mutex> lk(dcache_mtx);
        list_add(&d->d_child, &parent->d_subdirs);
    } else {
        d->d_parent = d;
    }
    return d;
}

extern "C" struct dentry *d_alloc_root(struct inode *root)
{
    if (root == nullptr)
        return nullptr;
    static const unsigned char slash[] = "/";
    struct qstr name = {slash, 1, 0};
    struct dentry *d = d_alloc(nullptr, &name);
    d->d_sb = root->i_sb;
    d_instantiate(d, root);
    return d;
}

extern "C" void d_instantiate(struct dentry *entry, struct inode *inode)
{
    if (inode)
        list_add(&entry->d_alias, &inode->i_dentry);
    entry->d_inode = inode;
}

extern "C" void d_rehash(struct dentry *entry) { entry->d_flags |= DCACHE_LX_HASHED; }

extern "C" void d_add(struct dentry *entry, struct inode *inode)
{
    d_instantiate(entry, inode);
    d_rehash(entry);
}

extern "C" void d_drop(struct dentry *dentry) { dentry->d_flags &= ~DCACHE_LX_HASHED; }

namespace {
// Detaches the dentry's inode: through d_iput when the file system has one
// (its inodes may live in its own pools), else iput.
void dentry_iput(struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    list_del_init(&dentry->d_alias);
    dentry->d_inode = nullptr;
    if (dentry->d_op && dentry->d_op->d_iput)
        dentry->d_op->d_iput(dentry, inode);
    else
        iput(inode);
}
} // namespace

extern "C" void d_delete(struct dentry *dentry)
{
    // 2.4: the last user makes the dentry negative, others unhash it.
    if (atomic_read(&dentry->d_count) == 1 && dentry->d_inode) {
        dentry_iput(dentry);
        return;
    }
    d_drop(dentry);
}

extern "C" struct dentry *d_lookup(struct dentry *parent, struct qstr *name)
{
    std::lock_guard<std::mutex> lk(dcache_mtx);
    struct list_head *pos;
    list_for_each(pos, &parent->d_subdirs)
    {
        struct dentry *d = list_entry(pos, struct dentry, d_child);
        if (!(d->d_flags & DCACHE_LX_HASHED) || d->d_name.len != name->len)
            continue;
        bool same = d->d_op && d->d_op->d_compare ? d->d_op->d_compare(parent, &d->d_name, name) == 0
                                                  : memcmp(d->d_name.name, name->name, name->len) == 0;
        if (same) {
            atomic_inc(&d->d_count);
            return d;
        }
    }
    return nullptr;
}

extern "C" struct dentry *dget(struct dentry *dentry)
{
    if (dentry)
        atomic_inc(&dentry->d_count);
    return dentry;
}

extern "C" void dput(struct dentry *dentry)
{
    while (dentry) {
        if (!atomic_dec_and_test(&dentry->d_count))
            return;
        if (dentry->d_op && dentry->d_op->d_delete && dentry->d_op->d_delete(dentry))
            d_drop(dentry);
        // A hashed dentry stays in the cache, unused, until it is dropped.
        if (dentry->d_flags & DCACHE_LX_HASHED)
            return;
        struct dentry *parent = dentry->d_parent;
        {
            std::lock_guard<std::mutex> lk(dcache_mtx);
            if (!list_empty(&dentry->d_child))
                list_del_init(&dentry->d_child);
        }
        if (dentry->d_inode)
            dentry_iput(dentry);
        free_dentry(dentry);
        dentry = parent == dentry ? nullptr : parent;
    }
}

// Drops every unused dentry below parent (deepest first).
extern "C" void shrink_dcache_parent(struct dentry *parent)
{
    for (;;) {
        struct dentry *victim = nullptr;
        {
            std::lock_guard<std::mutex> lk(dcache_mtx);
            struct list_head *pos;
            list_for_each(pos, &parent->d_subdirs)
            {
                struct dentry *d = list_entry(pos, struct dentry, d_child);
                if (atomic_read(&d->d_count) == 0 && list_empty(&d->d_subdirs)) {
                    victim = d;
                    break;
                }
            }
            if (victim == nullptr) {
                // Descend into an unused subtree.
                list_for_each(pos, &parent->d_subdirs)
                {
                    struct dentry *d = list_entry(pos, struct dentry, d_child);
                    if (!list_empty(&d->d_subdirs)) {
                        victim = d;
                        break;
                    }
                }
                if (victim == nullptr)
                    return;
                atomic_inc(&victim->d_count);
            }
        }
        if (atomic_read(&victim->d_count) == 0) {
            d_drop(victim);
            atomic_inc(&victim->d_count);
            dput(victim);
        } else {
            size_t before = 0;
            shrink_dcache_parent(victim);
            struct list_head *pos;
            list_for_each(pos, &victim->d_subdirs) before++;
            atomic_dec(&victim->d_count);
            if (before != 0)
                return; // something below is in use
        }
    }
}

// ---- Inodes ----

namespace {
struct inode *alloc_inode(struct super_block *sb)
{
    auto *inode = static_cast<struct inode *>(calloc(1, sizeof(struct inode)));
    inode_init_lx(inode, sb);
    inode->i_state |= I_LX_OWNED;
    return inode;
}
} // namespace

void lx::inode_init_lx(struct inode *inode, struct super_block *sb)
{
    INIT_LIST_HEAD(&inode->i_hash);
    INIT_LIST_HEAD(&inode->i_list);
    INIT_LIST_HEAD(&inode->i_dentry);
    INIT_LIST_HEAD(&inode->i_dirty_buffers);
    INIT_LIST_HEAD(&inode->i_dirty_data_buffers);
    atomic_set(&inode->i_count, 1);
    sema_init(&inode->i_sem, 1);
    sema_init(&inode->i_zombie, 1);
    init_waitqueue_head(&inode->i_wait);
    inode->i_sb = sb;
    inode->i_dev = sb ? sb->s_dev : 0;
    inode->i_blkbits = sb ? sb->s_blocksize_bits : 12;
    inode->i_mapping = &inode->i_data;
    inode->i_data.host = inode;
    INIT_LIST_HEAD(&inode->i_data.clean_pages);
    INIT_LIST_HEAD(&inode->i_data.dirty_pages);
    INIT_LIST_HEAD(&inode->i_data.locked_pages);
}

struct inode *lx::iget_locked_lx(struct super_block *sb, unsigned long ino, bool *fresh)
{
    std::lock_guard<std::mutex> lk(vfs_mtx);
    auto it = inode_hash.find({sb, ino});
    if (it != inode_hash.end()) {
        atomic_inc(&it->second->i_count);
        *fresh = false;
        return it->second;
    }
    struct inode *inode = alloc_inode(sb);
    inode->i_ino = ino;
    inode_hash[{sb, ino}] = inode;
    *fresh = true;
    return inode;
}

extern "C" struct inode *iget(struct super_block *sb, unsigned long ino)
{
    bool fresh;
    struct inode *inode = iget_locked_lx(sb, ino, &fresh);
    if (fresh && sb->s_op && sb->s_op->read_inode)
        sb->s_op->read_inode(inode);
    return inode;
}

extern "C" struct inode *igrab(struct inode *inode)
{
    if (inode->i_state & (I_FREEING | I_CLEAR))
        return nullptr;
    atomic_inc(&inode->i_count);
    return inode;
}

extern "C" void clear_inode(struct inode *inode)
{
    truncate_inode_pages(&inode->i_data, 0);
    if (inode->i_sb && inode->i_sb->s_op && inode->i_sb->s_op->clear_inode)
        inode->i_sb->s_op->clear_inode(inode);
    inode->i_state = (inode->i_state & I_LX_OWNED) | I_CLEAR;
}

extern "C" void iput(struct inode *inode)
{
    if (inode == nullptr)
        return;
    struct super_operations *op = inode->i_sb ? inode->i_sb->s_op : nullptr;
    if (op && op->put_inode)
        op->put_inode(inode);
    if (!atomic_dec_and_test(&inode->i_count))
        return;
    {
        std::lock_guard<std::mutex> lk(vfs_mtx);
        auto it = inode_hash.find({inode->i_sb, inode->i_ino});
        if (it != inode_hash.end() && it->second == inode)
            inode_hash.erase(it);
    }
    inode->i_state |= I_FREEING;
    if (inode->i_nlink == 0 && op && op->delete_inode)
        op->delete_inode(inode);
    else
        clear_inode(inode);
    // Inodes of a file system's own pools (the cache manager's status
    // entries begin with their inode) are never freed here.
    if (inode->i_state & I_LX_OWNED)
        free(inode);
}

extern "C" int is_bad_inode(struct inode *inode) { return inode->i_op == &bad_inode_ops; }

extern "C" void make_bad_inode(struct inode *inode)
{
    inode->i_mode = S_IFREG;
    inode->i_op = &bad_inode_ops;
    inode->i_fop = &bad_file_ops;
}

extern "C" void mark_inode_dirty(struct inode *inode)
{
    inode->i_state |= I_DIRTY_SYNC;
    if (inode->i_sb && inode->i_sb->s_op && inode->i_sb->s_op->dirty_inode)
        inode->i_sb->s_op->dirty_inode(inode);
}

extern "C" int inode_change_ok(struct inode *inode, struct iattr *attr)
{
    struct task_struct *t = get_current();
    unsigned int v = attr->ia_valid;
    if (v & ATTR_FORCE)
        return 0;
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

extern "C" int vmtruncate(struct inode *inode, loff_t offset)
{
    inode->i_size = offset;
    truncate_inode_pages(inode->i_mapping, offset);
    if (inode->i_op && inode->i_op->truncate)
        inode->i_op->truncate(inode);
    return 0;
}

extern "C" int inode_setattr(struct inode *inode, struct iattr *attr)
{
    unsigned int v = attr->ia_valid;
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
    if (!(attr->ia_valid & ATTR_ATIME_SET))
        attr->ia_atime = now;
    if (!(attr->ia_valid & ATTR_MTIME_SET))
        attr->ia_mtime = now;
    lock_kernel();
    int e;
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

// The page cache comes with the VFS binding; until then no inode holds
// pages and there is nothing to drop.
extern "C" void truncate_inode_pages(struct address_space *, loff_t) {}
extern "C" void invalidate_inode_pages(struct inode *) {}

extern "C" int vfs_permission(struct inode *inode, int mask)
{
    struct task_struct *t = get_current();
    unsigned mode = inode->i_mode;
    if (t->fsuid == 0) {
        if (!(mask & MAY_EXEC) || (mode & 0111) || S_ISDIR(mode))
            return 0;
        return -EACCES;
    }
    if (t->fsuid == inode->i_uid)
        mode >>= 6;
    else {
        bool in_group = t->fsgid == inode->i_gid;
        for (int i = 0; i < t->ngroups && !in_group; i++)
            in_group = t->groups[i] == inode->i_gid;
        if (in_group)
            mode >>= 3;
    }
    return ((mode & (unsigned)mask & 7) == ((unsigned)mask & 7)) ? 0 : -EACCES;
}

extern "C" int permission(struct inode *inode, int mask)
{
    if (inode->i_op && inode->i_op->permission)
        return inode->i_op->permission(inode, mask);
    return vfs_permission(inode, mask);
}

// ---- Path walk ----

extern "C" char *getname(const char *filename)
{
    char *buf = static_cast<char *>(malloc(PATH_MAX));
    long len = strncpy_from_user(buf, filename, PATH_MAX);
    if (len < 0) {
        free(buf);
        return static_cast<char *>(ERR_PTR(len));
    }
    if (len >= PATH_MAX) {
        free(buf);
        return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
    }
    if (len == 0) {
        free(buf);
        return static_cast<char *>(ERR_PTR(-ENOENT));
    }
    return buf;
}

extern "C" void putname(const char *name) { free(const_cast<char *>(name)); }

extern "C" int path_init(const char *, unsigned int flags, struct nameidata *nd)
{
    boot_once();
    vfs_boot();
    nd->mnt = root_mnt;
    atomic_inc(&root_mnt->mnt_count);
    nd->dentry = dget(root_mnt->mnt_root);
    nd->flags = flags;
    nd->last_type = 0;
    nd->last.name = nullptr;
    nd->last.len = 0;
    return 1;
}

extern "C" void path_release(struct nameidata *nd)
{
    dput(nd->dentry);
    nd->dentry = nullptr;
    if (nd->mnt)
        atomic_dec(&nd->mnt->mnt_count);
    nd->mnt = nullptr;
}

namespace {
thread_local int link_count, total_link_count;

// One component in a directory: the dentry cache, then the file system's
// lookup under the directory's semaphore.
struct dentry *lookup_one(struct dentry *dir, struct qstr *name)
{
    struct inode *di = dir->d_inode;
    struct dentry *d = d_lookup(dir, name);
    if (d) {
        if (d->d_op && d->d_op->d_revalidate && !d->d_op->d_revalidate(d, 0)) {
            d_drop(d);
            dput(d);
            d = nullptr;
        } else {
            return d;
        }
    }
    down(&di->i_sem);
    d = d_lookup(dir, name);
    if (d == nullptr) {
        d = d_alloc(dir, name);
        struct dentry *r = di->i_op && di->i_op->lookup ? di->i_op->lookup(di, d) : static_cast<struct dentry *>(ERR_PTR(-ENOTDIR));
        if (r) {
            dput(d);
            d = r;
        }
    }
    up(&di->i_sem);
    return d;
}

int do_follow_link(struct dentry *d, struct nameidata *nd)
{
    if (link_count >= 8 || total_link_count >= 40)
        return -ELOOP;
    link_count++;
    total_link_count++;
    int e = d->d_inode->i_op->follow_link(d, nd);
    link_count--;
    return e;
}
} // namespace

extern "C" int link_path_walk(const char *name, struct nameidata *nd)
{
    unsigned int lookup_flags = nd->flags;
    while (*name == '/')
        name++;
    if (*name == 0)
        return 0;
    for (;;) {
        struct inode *dir = nd->dentry->d_inode;
        if (dir == nullptr || !S_ISDIR(dir->i_mode)) {
            path_release(nd);
            return -ENOTDIR;
        }
        int e = permission(dir, MAY_EXEC);
        if (e) {
            path_release(nd);
            return e;
        }
        const char *end = name;
        while (*end && *end != '/')
            end++;
        struct qstr this_ = {reinterpret_cast<const unsigned char *>(name), (unsigned)(end - name), 0};
        const char *rest = end;
        while (*rest == '/')
            rest++;
        bool last = *rest == 0;
        bool trailing_slash = *end == '/';
        if (last && (lookup_flags & LOOKUP_PARENT)) {
            nd->last = this_;
            return 0;
        }
        if (this_.len == 1 && name[0] == '.') {
            // nothing
        } else if (this_.len == 2 && name[0] == '.' && name[1] == '.') {
            if (nd->dentry != root_mnt->mnt_root) {
                struct dentry *parent = dget(nd->dentry->d_parent);
                dput(nd->dentry);
                nd->dentry = parent;
            }
        } else {
            if (this_.len > 255) {
                path_release(nd);
                return -ENAMETOOLONG;
            }
            struct dentry *d = lookup_one(nd->dentry, &this_);
            if (IS_ERR(d)) {
                path_release(nd);
                return (int)PTR_ERR(d);
            }
            bool follow = !last || (lookup_flags & LOOKUP_FOLLOW) || trailing_slash;
            if (d->d_inode && d->d_inode->i_op && d->d_inode->i_op->follow_link && follow) {
                e = do_follow_link(d, nd); // continues from nd's directory
                dput(d);
                if (e)
                    return e; // nd already released
            } else {
                dput(nd->dentry);
                nd->dentry = d;
            }
            if (nd->dentry->d_inode == nullptr) {
                if (!last || (lookup_flags & LOOKUP_POSITIVE) || trailing_slash) {
                    path_release(nd);
                    return -ENOENT;
                }
            }
        }
        if (last) {
            if ((lookup_flags & LOOKUP_DIRECTORY) || trailing_slash) {
                struct inode *i = nd->dentry->d_inode;
                if (i && !S_ISDIR(i->i_mode)) {
                    path_release(nd);
                    return -ENOTDIR;
                }
            }
            return 0;
        }
        name = rest;
    }
}

extern "C" int path_walk(const char *name, struct nameidata *nd)
{
    link_count = 0;
    total_link_count = 0;
    return link_path_walk(name, nd);
}

// The walk continues with the link's text from the directory that holds
// the link (nd's current dentry), or from the root for an absolute link.
extern "C" int vfs_follow_link(struct nameidata *nd, const char *link)
{
    if (*link == '/') {
        path_release(nd);
        path_init(link, nd->flags, nd);
    }
    unsigned int saved = nd->flags;
    nd->flags = LOOKUP_FOLLOW | (saved & LOOKUP_POSITIVE);
    int e = link_path_walk(link, nd);
    if (e == 0)
        nd->flags = saved;
    return e;
}

extern "C" int __user_walk(const char *name, unsigned int flags, struct nameidata *nd)
{
    char *tmp = getname(name);
    if (IS_ERR(tmp))
        return (int)PTR_ERR(tmp);
    int err = 0;
    if (path_init(tmp, flags, nd))
        err = path_walk(tmp, nd);
    putname(tmp);
    return err;
}
