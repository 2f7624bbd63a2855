// The dentry cache: dentries hashed by (parent, name), the list of unused
// ones (pruned under memory pressure), aliases of inodes, moves and drops.
// One lock guards it all; a dentry's count goes to 0 and back only under
// it, so an unused dentry is never freed while d_lookup hands it out.
#include "vfs_private.h"

#include <cstdlib>

namespace {
std::mutex &dcache_mtx = *new std::mutex;

const unsigned d_hash_size = 16384;
struct list_head *dentry_hashtable; // d_hash_size chains
LIST_HEAD(dentry_unused);           // unused hashed dentries, oldest first
int nr_unused;

struct list_head *d_hash_chain(struct dentry *parent, unsigned int hash)
{
    if (dentry_hashtable == nullptr) {
        dentry_hashtable = static_cast<struct list_head *>(malloc(sizeof(struct list_head) * d_hash_size));
        for (unsigned i = 0; i < d_hash_size; i++)
            INIT_LIST_HEAD(&dentry_hashtable[i]);
    }
    unsigned long h = (unsigned long)parent / 64 + hash * 31;
    return &dentry_hashtable[(h ^ (h >> 14)) % d_hash_size];
}

bool unhashed_locked(struct dentry *d) { return d->d_hash.next == nullptr || list_empty(&d->d_hash); }

void unhash_locked(struct dentry *d)
{
    if (!unhashed_locked(d))
        list_del_init(&d->d_hash);
}

void set_name(struct dentry *d, const unsigned char *name, unsigned int len)
{
    unsigned char *str = d->d_iname;
    if (len >= DNAME_INLINE_LEN)
        str = static_cast<unsigned char *>(malloc(len + 1));
    memcpy(str, name, len);
    str[len] = 0;
    d->d_name.name = str;
    d->d_name.len = len;
}

void free_name(struct dentry *d)
{
    if (d->d_name.name != d->d_iname)
        free(const_cast<unsigned char *>(d->d_name.name));
}

void d_free(struct dentry *d)
{
    if (d->d_op && d->d_op->d_release)
        d->d_op->d_release(d);
    free_name(d);
    free(d);
}

// Detaches the dentry's inode, giving up the lock: through d_iput when the
// file system has one (its inodes may live in its own memory), else iput.
void dentry_iput(struct dentry *dentry, std::unique_lock<std::mutex> &lk)
{
    struct inode *inode = dentry->d_inode;
    if (inode == nullptr) {
        lk.unlock();
        return;
    }
    dentry->d_inode = nullptr;
    list_del_init(&dentry->d_alias);
    lk.unlock();
    if (dentry->d_op && dentry->d_op->d_iput)
        dentry->d_op->d_iput(dentry, inode);
    else
        iput(inode);
}

// A count taken from 0, under the lock: the dentry leaves the unused list.
void dget_locked(struct dentry *d)
{
    if (atomic_read(&d->d_count) == 0 && d->d_lru.next != nullptr && !list_empty(&d->d_lru)) {
        list_del_init(&d->d_lru);
        nr_unused--;
    }
    atomic_inc(&d->d_count);
}

// Frees an unused dentry taken off the unused list (lock held, given up);
// returns its parent, whose reference the caller drops.
struct dentry *kill_locked(struct dentry *d, std::unique_lock<std::mutex> &lk)
{
    unhash_locked(d);
    if (d->d_child.next != nullptr && !list_empty(&d->d_child))
        list_del_init(&d->d_child);
    struct dentry *parent = d->d_parent;
    dentry_iput(d, lk);
    d_free(d);
    return parent == d ? nullptr : parent;
}
} // namespace

extern "C" unsigned int full_name_hash(const unsigned char *name, unsigned int len)
{
    unsigned int h = 2166136261u;
    for (unsigned int i = 0; i < len; i++)
        h = (h ^ name[i]) * 16777619u;
    return h;
}

namespace {
// A name's hash: the caller's when the directory hashes names its own way,
// else the name's own (so a caller that left it 0 still finds the entry).
unsigned int name_hash(struct dentry *parent, const struct qstr *name)
{
    if (parent && parent->d_op && parent->d_op->d_hash)
        return name->hash;
    return full_name_hash(name->name, name->len);
}
} // namespace

extern "C" struct dentry *d_alloc(struct dentry *parent, const struct qstr *name)
{
    auto *d = static_cast<struct dentry *>(calloc(1, sizeof(struct dentry)));
    if (d == nullptr)
        return nullptr;
    set_name(d, name->name, name->len);
    d->d_name.hash = name_hash(parent, name);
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
    if (d == nullptr)
        return nullptr;
    d->d_sb = root->i_sb;
    d_instantiate(d, root);
    return d;
}

extern "C" void d_instantiate(struct dentry *entry, struct inode *inode)
{
    std::lock_guard<std::mutex> lk(dcache_mtx);
    if (inode) {
        if (inode->i_dentry.next == nullptr)
            INIT_LIST_HEAD(&inode->i_dentry);
        list_add(&entry->d_alias, &inode->i_dentry);
    }
    entry->d_inode = inode;
}

extern "C" void d_rehash(struct dentry *entry)
{
    std::lock_guard<std::mutex> lk(dcache_mtx);
    unhash_locked(entry);
    list_add(&entry->d_hash, d_hash_chain(entry->d_parent, entry->d_name.hash));
}

extern "C" void d_add(struct dentry *entry, struct inode *inode)
{
    d_instantiate(entry, inode);
    d_rehash(entry);
}

extern "C" void d_drop(struct dentry *dentry)
{
    std::lock_guard<std::mutex> lk(dcache_mtx);
    unhash_locked(dentry);
}

extern "C" int d_unhashed(struct dentry *dentry)
{
    std::lock_guard<std::mutex> lk(dcache_mtx);
    return unhashed_locked(dentry);
}

extern "C" int d_mountpoint(struct dentry *dentry) { return __atomic_load_n(&dentry->d_mounted, __ATOMIC_SEQ_CST) > 0; }

extern "C" void d_delete(struct dentry *dentry)
{
    // The last user makes the dentry negative; others unhash it and the
    // last dput frees it.
    std::unique_lock<std::mutex> lk(dcache_mtx);
    if (atomic_read(&dentry->d_count) == 1) {
        dentry_iput(dentry, lk);
        return;
    }
    unhash_locked(dentry);
}

extern "C" struct dentry *d_lookup(struct dentry *parent, struct qstr *name)
{
    unsigned int hash = name_hash(parent, name);
    std::lock_guard<std::mutex> lk(dcache_mtx);
    struct list_head *head = d_hash_chain(parent, hash), *pos;
    list_for_each(pos, head)
    {
        struct dentry *d = list_entry(pos, struct dentry, d_hash);
        if (d->d_name.hash != hash || d->d_parent != parent)
            continue;
        if (parent->d_op && parent->d_op->d_compare) {
            if (parent->d_op->d_compare(parent, &d->d_name, name))
                continue;
        } else if (d->d_name.len != name->len || memcmp(d->d_name.name, name->name, name->len) != 0) {
            continue;
        }
        dget_locked(d);
        return d;
    }
    return nullptr;
}

extern "C" struct dentry *dget(struct dentry *dentry)
{
    if (dentry == nullptr)
        return nullptr;
    int c = atomic_read(&dentry->d_count);
    while (c > 0) {
        if (__atomic_compare_exchange_n(&dentry->d_count.counter, &c, c + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return dentry;
    }
    std::lock_guard<std::mutex> lk(dcache_mtx);
    dget_locked(dentry);
    return dentry;
}

extern "C" void dput(struct dentry *dentry)
{
    while (dentry) {
        // Not the last reference: no lock needed.
        int c = atomic_read(&dentry->d_count);
        while (c > 1) {
            if (__atomic_compare_exchange_n(&dentry->d_count.counter, &c, c - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
                return;
        }
        std::unique_lock<std::mutex> lk(dcache_mtx);
        if (c <= 0 || !atomic_dec_and_test(&dentry->d_count))
            return;
        if (dentry->d_op && dentry->d_op->d_delete && dentry->d_op->d_delete(dentry))
            unhash_locked(dentry);
        // A hashed dentry stays in the cache, unused, until it is pruned.
        if (!unhashed_locked(dentry)) {
            if (dentry->d_lru.next == nullptr)
                INIT_LIST_HEAD(&dentry->d_lru);
            if (list_empty(&dentry->d_lru)) {
                list_add_tail(&dentry->d_lru, &dentry_unused);
                nr_unused++;
            }
            return;
        }
        dentry = kill_locked(dentry, lk);
    }
}

extern "C" int d_invalidate(struct dentry *dentry)
{
    {
        std::lock_guard<std::mutex> lk(dcache_mtx);
        if (unhashed_locked(dentry))
            return 0;
    }
    if (!list_empty(&dentry->d_subdirs))
        shrink_dcache_parent(dentry);
    std::lock_guard<std::mutex> lk(dcache_mtx);
    // A directory in use stays: someone could fill it again below.
    if (atomic_read(&dentry->d_count) > 1 && dentry->d_inode && S_ISDIR(dentry->d_inode->i_mode))
        return -EBUSY;
    unhash_locked(dentry);
    return 0;
}

// dentry takes target's name and parent and target's place in the cache;
// target gets dentry's old name and parent, unhashed (its last dput frees
// it).
extern "C" void d_move(struct dentry *dentry, struct dentry *target)
{
    if (dentry->d_inode == nullptr)
        printk(KERN_WARNING "VFS: moving negative dcache entry\n");
    std::lock_guard<std::mutex> lk(dcache_mtx);
    unhash_locked(dentry);
    unhash_locked(target);
    list_del_init(&dentry->d_child);
    list_del_init(&target->d_child);
    struct qstr oldname = dentry->d_name, newname = target->d_name;
    unsigned char a[DNAME_INLINE_LEN], b[DNAME_INLINE_LEN];
    unsigned char *oldbuf = nullptr, *newbuf = nullptr;
    // Copy both names out of the records before rewriting them.
    const unsigned char *oldstr = oldname.name, *newstr = newname.name;
    if (oldstr == dentry->d_iname) {
        memcpy(a, oldstr, oldname.len + 1);
        oldstr = a;
    } else {
        oldbuf = const_cast<unsigned char *>(oldstr);
    }
    if (newstr == target->d_iname) {
        memcpy(b, newstr, newname.len + 1);
        newstr = b;
    } else {
        newbuf = const_cast<unsigned char *>(newstr);
    }
    set_name(dentry, newstr, newname.len);
    dentry->d_name.hash = newname.hash;
    set_name(target, oldstr, oldname.len);
    target->d_name.hash = oldname.hash;
    free(oldbuf);
    free(newbuf);
    struct dentry *p = dentry->d_parent; // each keeps the reference it holds
    dentry->d_parent = target->d_parent;
    target->d_parent = p;
    list_add(&dentry->d_hash, d_hash_chain(dentry->d_parent, dentry->d_name.hash));
    list_add(&target->d_child, &target->d_parent->d_subdirs);
    list_add(&dentry->d_child, &dentry->d_parent->d_subdirs);
}

// Drops every unused dentry of the inode (a file system that wants its
// inode back makes the kernel let go of it this way).
extern "C" void d_prune_aliases(struct inode *inode)
{
    for (;;) {
        struct dentry *victim = nullptr;
        {
            std::lock_guard<std::mutex> lk(dcache_mtx);
            if (inode->i_dentry.next == nullptr)
                return;
            struct list_head *pos;
            list_for_each(pos, &inode->i_dentry)
            {
                struct dentry *d = list_entry(pos, struct dentry, d_alias);
                if (atomic_read(&d->d_count) == 0) {
                    dget_locked(d);
                    unhash_locked(d);
                    victim = d;
                    break;
                }
            }
        }
        if (victim == nullptr)
            return;
        dput(victim);
    }
}

namespace {
// The first unused dentry below parent without children of its own, taken
// with a reference (lock held).
struct dentry *unused_leaf_below(struct dentry *parent)
{
    struct list_head *pos;
    list_for_each(pos, &parent->d_subdirs)
    {
        struct dentry *d = list_entry(pos, struct dentry, d_child);
        if (list_empty(&d->d_subdirs)) {
            if (atomic_read(&d->d_count) == 0) {
                dget_locked(d);
                return d;
            }
        } else if (struct dentry *below = unused_leaf_below(d)) {
            return below;
        }
    }
    return nullptr;
}
} // namespace

// Drops every unused dentry below parent, deepest first: a directory's
// entry becomes unused when its last child goes (children hold their
// parent), and goes next.
extern "C" void shrink_dcache_parent(struct dentry *parent)
{
    for (;;) {
        struct dentry *victim;
        {
            std::lock_guard<std::mutex> lk(dcache_mtx);
            victim = unused_leaf_below(parent);
            if (victim == nullptr)
                return;
            unhash_locked(victim);
        }
        dput(victim);
    }
}

namespace {
// Frees up to count unused dentries (of sb only, when given), oldest first.
int prune(int count, struct super_block *sb)
{
    int freed = 0;
    while (count-- > 0) {
        std::unique_lock<std::mutex> lk(dcache_mtx);
        struct dentry *d = nullptr;
        struct list_head *pos;
        list_for_each(pos, &dentry_unused)
        {
            struct dentry *c = list_entry(pos, struct dentry, d_lru);
            if (sb == nullptr || c->d_sb == sb) {
                d = c;
                break;
            }
        }
        if (d == nullptr)
            break;
        list_del_init(&d->d_lru);
        nr_unused--;
        struct dentry *parent = kill_locked(d, lk);
        freed++;
        dput(parent);
    }
    return freed;
}
} // namespace

extern "C" void prune_dcache(int count) { prune(count, nullptr); }

extern "C" void shrink_dcache_sb(struct super_block *sb)
{
    while (prune(1 << 30, sb) > 0) {
    }
}

int lx::dcache_unused_count()
{
    std::lock_guard<std::mutex> lk(dcache_mtx);
    return nr_unused;
}
