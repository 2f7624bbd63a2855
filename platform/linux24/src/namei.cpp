// Name lookup: path walk (the dentry cache with d_revalidate, the file
// system's lookup under the directory's semaphore, symbolic links, mount
// points and ".." across mount roots), and the name-space operations with
// their system calls (mkdir, rmdir, unlink, symlink, link, rename,
// readlink, stat, chmod, chown, utime, truncate, statfs).
#include "vfs_private.h"

#include <cstdlib>

using namespace lx;

namespace {
// Links followed by the walk of the calling task: nested now, and in all
// since the walk began.
thread_local int link_count, total_link_count;

// The hash covers exactly len bytes, so name and len must both be set before the call. A file
// system with its own d_hash may replace the result later.
void hash_name(struct qstr *q) { q->hash = full_name_hash(q->name, q->len); }

// A cached dentry still valid after d_revalidate, or NULL (a dentry the file
// system disowns is dropped unless it is a directory in use).
struct dentry *cached_lookup(struct dentry *parent, struct qstr *name, int flags)
{
    struct dentry *dentry = d_lookup(parent, name);
    if (dentry && dentry->d_op && dentry->d_op->d_revalidate) {
        // d_revalidate returning 0 means stale, and d_invalidate returning 0 means it could be
        // dropped. Both must hold for the dentry to be given up: a stale one that d_invalidate
        // refuses to drop is still returned to the caller.
        if (!dentry->d_op->d_revalidate(dentry, flags) && !d_invalidate(dentry)) {
            dput(dentry);
            dentry = nullptr;
        }
    }
    return dentry;
}

// The file system's lookup, under the directory's semaphore and the kernel
// lock; a dentry that appeared while the semaphore was awaited is checked
// again instead.
struct dentry *real_lookup(struct dentry *parent, struct qstr *name, int flags)
{
    struct inode *dir = parent->d_inode;
    // Holding the semaphore from the second d_lookup to the end of the file system's lookup makes
    // them one step. Without it two tasks missing the same name could each add a dentry for it.
    down(&dir->i_sem);
    struct dentry *result = d_lookup(parent, name);
    if (result == nullptr) {
        struct dentry *dentry = d_alloc(parent, name);
        // Stays the answer when d_alloc gives nothing.
        result = static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
        if (dentry) {
            lock_kernel();
            result = dir->i_op->lookup(dir, dentry);
            unlock_kernel();
            // A NULL from lookup means it used the dentry it was given. Anything else, another
            // dentry or an ERR_PTR, takes its place, and the reference from d_alloc is dropped.
            if (result)
                dput(dentry);
            else
                result = dentry;
        }
        up(&dir->i_sem);
        return result;
    }
    up(&dir->i_sem);
    // Reached when another task filled in the name while this one waited. The check runs after the
    // semaphore is released, and a dentry that proves stale and is dropped ends in -ENOENT,
    // without another lookup.
    if (result->d_op && result->d_op->d_revalidate) {
        if (!result->d_op->d_revalidate(result, flags) && !d_invalidate(result)) {
            dput(result);
            result = static_cast<struct dentry *>(ERR_PTR(-ENOENT));
        }
    }
    return result;
}

// Moves nd from the directory holding the link to the link's target. On failure nd has already
// been released, so the caller must return without releasing it again; the caller's reference on
// dentry is left alone either way.
int do_follow_link(struct dentry *dentry, struct nameidata *nd)
{
    // Eight links may be nested and forty followed in one walk. A link to itself enters with
    // link_count 0, 1, 2 and so on up to 7, and the ninth entry, at 8, gets -ELOOP.
    if (link_count >= 8 || total_link_count >= 40) {
        path_release(nd);
        return -ELOOP;
    }
    lx::cond_yield(); // a long chain of links lets others run, as 2.4 does
    link_count++;
    total_link_count++;
    update_atime(dentry->d_inode);
    int err = dentry->d_inode->i_op->follow_link(dentry, nd);
    // The nesting ends here but total_link_count keeps its value, so a path made of many links
    // side by side is bounded too. path_walk sets it back to 0.
    link_count--;
    return err;
}

// ".." stays at the root of the name space, and leaves a mount's root for
// the directory it is mounted on.
void follow_dotdot(struct nameidata *nd)
{
    // Each turn either steps to a parent and stops, or climbs from a mount's root to its mount
    // point and tries again. With a file system mounted on /mnt/a, ".." from its root first goes
    // to the covered "a", then to "mnt".
    for (;;) {
        if (nd->dentry == root_mnt->mnt_root && nd->mnt == root_mnt)
            break;
        if (nd->dentry != nd->mnt->mnt_root) {
            // The parent is referenced before the child is dropped: the child's dput may free it,
            // and d_parent with it.
            struct dentry *parent = dget(nd->dentry->d_parent);
            dput(nd->dentry);
            nd->dentry = parent;
            break;
        }
        struct vfsmount *parent = nd->mnt->mnt_parent;
        // A mount that is its own parent is the topmost one, so there is nowhere to climb.
        if (parent == nd->mnt)
            break;
        // Both the parent mount and the mount point are reached through nd->mnt, so their
        // references are taken before that mount's own is given up.
        mntget(parent);
        struct dentry *point = dget(nd->mnt->mnt_mountpoint);
        dput(nd->dentry);
        nd->dentry = point;
        mntput(nd->mnt);
        nd->mnt = parent;
    }
    // The directory arrived at may itself have something mounted on it. The walk must go on from
    // what covers it, as it would coming down by name.
    follow_mounts(&nd->mnt, &nd->dentry);
}

// A name component's own lookup (cache, then file system).
struct dentry *do_lookup(struct nameidata *nd, struct qstr *name, int flags)
{
    // Tested before the cache is asked, so a name that is too long never reaches the file system's
    // lookup.
    if (name->len > NAME_MAX)
        return static_cast<struct dentry *>(ERR_PTR(-ENAMETOOLONG));
    struct dentry *dentry = cached_lookup(nd->dentry, name, flags);
    // NULL covers both a name that was not cached and a stale dentry that was dropped. real_lookup
    // takes the directory's i_sem, so the caller must not hold it; lookup_hash is for callers that
    // do.
    if (dentry == nullptr)
        dentry = real_lookup(nd->dentry, name, flags);
    return dentry;
}
} // namespace

// ---- Path walk ----

extern "C" char *getname(const char *filename)
{
    // Copies a user path into a buffer that the caller owns and gives back with putname. Failures
    // come back as an ERR_PTR with the buffer already freed.
    char *buf = static_cast<char *>(malloc(PATH_MAX));
    long len = strncpy_from_user(buf, filename, PATH_MAX);
    if (len < 0) {
        free(buf);
        return static_cast<char *>(ERR_PTR(len));
    }
    // A length of PATH_MAX means no terminator was found within the buffer. The longest name
    // accepted therefore has PATH_MAX - 1 characters.
    if (len >= PATH_MAX) {
        free(buf);
        return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
    }
    // An empty name has to be refused here: link_path_walk treats a path without components like
    // "/" and would succeed on the root.
    if (len == 0) {
        free(buf);
        return static_cast<char *>(ERR_PTR(-ENOENT));
    }
    return buf;
}

extern "C" void putname(const char *name) { free(const_cast<char *>(name)); }

// Every walk starts at the root of the name space (tasks have no working
// directory here: a relative name is taken from the root too).
extern "C" int path_init(const char *, unsigned int flags, struct nameidata *nd)
{
    // Both must run before root_mnt is read below.
    boot_once();
    vfs_boot();
    nd->mnt = mntget(root_mnt);
    nd->dentry = dget(root_mnt->mnt_root);
    nd->flags = flags;
    // link_path_walk changes this type only under LOOKUP_PARENT, so other walks leave it as set
    // here unless a followed link alters it.
    nd->last_type = LAST_ROOT;
    nd->last.name = nullptr;
    nd->last.len = 0;
    nd->last.hash = 0;
    // Nonzero tells path_lookup to go on with the walk.
    return 1;
}

// Gives up the two references a successful walk leaves in nd. The dentry goes first, while its
// mount is still held, and the cleared pointers keep a released nd from looking usable.
extern "C" void path_release(struct nameidata *nd)
{
    dput(nd->dentry);
    nd->dentry = nullptr;
    mntput(nd->mnt);
    nd->mnt = nullptr;
}

// Starts from the directory nd holds and takes one component per turn: check search permission,
// split and hash the name, look it up, step into it. On 0 nd holds references to the result, on an
// error they are already released. For "/a//b/" the turns are "a" and then "b", which counts as
// last and must be a directory.
extern "C" int link_path_walk(const char *name, struct nameidata *nd)
{
    unsigned int lookup_flags = nd->flags;
    int err = 0;
    while (*name == '/')
        name++;
    if (*name == 0) {
        // A path with no component, such as "/", has no last name to hand back. The type tells the
        // callers: sys_rmdir answers -EBUSY for it, lookup_create -EEXIST.
        if (lookup_flags & LOOKUP_PARENT)
            nd->last_type = LAST_ROOT;
        goto return_reval;
    }
    // Inside a link the walk only follows (the caller checks the rest).
    if (link_count)
        lookup_flags = LOOKUP_FOLLOW;
    for (;;) {
        struct inode *inode = nd->dentry->d_inode;
        // Search permission is needed on each directory before a name in it is used, "." and ".."
        // included.
        err = permission(inode, MAY_EXEC);
        if (err)
            break;
        struct qstr this_;
        this_.name = reinterpret_cast<const unsigned char *>(name);
        while (*name && *name != '/')
            name++;
        // The name is not terminated at its length: for "usr/lib" it points at the whole text with
        // len 3. Whatever uses it must go by len.
        this_.len = (unsigned)(reinterpret_cast<const unsigned char *>(name) - this_.name);
        hash_name(&this_);
        // A component is last when nothing but slashes follows it. "a///b" splits like "a/b",
        // while "a/" sets both last and slashes, so the trailing slash can still demand a
        // directory.
        bool last = *name == 0, slashes = false;
        if (!last) {
            while (*name == '/')
                name++;
            if (*name == 0) {
                last = slashes = true;
            }
        }
        if (!last) {
            // A directory on the way.
            if (this_.name[0] == '.' && this_.len <= 2 && (this_.len == 1 || this_.name[1] == '.')) {
                // A single "." moves nowhere, so only the two-character case acts. The next turn
                // checks permission on wherever nd then stands.
                if (this_.len == 2)
                    follow_dotdot(nd);
                continue;
            }
            if (nd->dentry->d_op && nd->dentry->d_op->d_hash) {
                // The file system may replace the hash made above, so this must come before the
                // lookup that uses it. Only a negative value is an error.
                err = nd->dentry->d_op->d_hash(nd->dentry, &this_);
                if (err < 0)
                    break;
            }
            // LOOKUP_CONTINUE reaches d_revalidate and tells the file system that more components
            // follow. The last component is looked up with 0.
            struct dentry *dentry = do_lookup(nd, &this_, LOOKUP_CONTINUE);
            if (IS_ERR(dentry)) {
                err = (int)PTR_ERR(dentry);
                break;
            }
            // The step is worked out on a separately referenced mount, so that nd stays on the
            // containing directory until it is known that the component is not a link.
            struct vfsmount *mnt = mntget(nd->mnt);
            follow_mounts(&mnt, &dentry);
            inode = dentry->d_inode;
            // A negative dentry is a missing name. An inode without operations cannot be a
            // directory, so going through it is -ENOTDIR. The two local references are dropped
            // here and nd's after the loop.
            if (inode == nullptr || inode->i_op == nullptr) {
                err = inode == nullptr ? -ENOENT : -ENOTDIR;
                dput(dentry);
                mntput(mnt);
                break;
            }
            if (inode->i_op->follow_link) {
                mntput(mnt); // a link is followed from the directory holding it
                err = do_follow_link(dentry, nd);
                // This is the reference to the link itself from do_lookup. nd already holds its
                // own references to the target.
                dput(dentry);
                if (err)
                    return err; // nd already released
                inode = nd->dentry->d_inode;
                err = -ENOENT;
                // The walk inside the link runs with LOOKUP_FOLLOW alone, so a missing last name
                // in the link's text comes back as success with a negative dentry. It is caught
                // here, because more components follow.
                if (inode == nullptr)
                    break;
                err = -ENOTDIR;
                if (inode->i_op == nullptr)
                    break;
            } else {
                // nd's old references go and the ones just taken move into it, so neither mnt nor
                // dentry is put afterwards.
                dput(nd->dentry);
                mntput(nd->mnt);
                nd->mnt = mnt;
                nd->dentry = dentry;
            }
            err = -ENOTDIR;
            // Whether reached directly or by a link, a component with more path after it must be
            // able to look names up. In "file/x" the walk stops here with -ENOTDIR.
            if (!inode->i_op->lookup)
                break;
            continue;
        }
        // The last component.
        if (slashes)
            lookup_flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
        // The last name is not looked up: nd stays on its directory for a caller that will create
        // or remove the name. nd->last points into the caller's path, which must outlive its use,
        // and its hash has not been through d_hash, which lookup_hash does later.
        if (lookup_flags & LOOKUP_PARENT) {
            nd->last = this_;
            nd->last_type = LAST_NORM;
            if (this_.name[0] == '.' && this_.len == 1)
                nd->last_type = LAST_DOT;
            else if (this_.name[0] == '.' && this_.len == 2 && this_.name[1] == '.')
                nd->last_type = LAST_DOTDOT;
            else if (this_.len > NAME_MAX) {
                err = -ENAMETOOLONG;
                break;
            }
            return 0;
        }
        if (this_.name[0] == '.' && this_.len <= 2 && (this_.len == 1 || this_.name[1] == '.')) {
            if (this_.len == 2)
                follow_dotdot(nd);
            goto return_reval;
        }
        if (nd->dentry->d_op && nd->dentry->d_op->d_hash) {
            err = nd->dentry->d_op->d_hash(nd->dentry, &this_);
            if (err < 0)
                break;
        }
        // Flags of 0 tell d_revalidate that this is the end of the path.
        struct dentry *dentry = do_lookup(nd, &this_, 0);
        if (IS_ERR(dentry)) {
            err = (int)PTR_ERR(dentry);
            break;
        }
        struct vfsmount *mnt = mntget(nd->mnt);
        follow_mounts(&mnt, &dentry);
        inode = dentry->d_inode;
        // Without LOOKUP_FOLLOW the link itself is the result. A trailing slash has switched the
        // flag on above, so "link/" reaches the directory behind the link even for a caller that
        // does not follow links.
        if ((lookup_flags & LOOKUP_FOLLOW) && inode && inode->i_op && inode->i_op->follow_link) {
            mntput(mnt);
            err = do_follow_link(dentry, nd);
            dput(dentry);
            if (err)
                return err;
            inode = nd->dentry->d_inode;
        } else {
            dput(nd->dentry);
            mntput(nd->mnt);
            nd->mnt = mnt;
            nd->dentry = dentry;
        }
        // A missing last name counts as success with a negative dentry unless the caller asked for
        // something that exists. A walk inside a link asks for neither flag, so the outer walk
        // repeats this test with its own flags.
        if (inode == nullptr) {
            err = -ENOENT;
            if (lookup_flags & (LOOKUP_POSITIVE | LOOKUP_DIRECTORY))
                break;
            return 0;
        }
        if (lookup_flags & LOOKUP_DIRECTORY) {
            err = -ENOTDIR;
            // Having a lookup operation is what makes an inode a directory here; the mode is not
            // consulted.
            if (!inode->i_op || !inode->i_op->lookup)
                break;
        }
        return 0;
    }
    // The breaks above come here with err set. As nd is released, callers must not call
    // path_release after a failed walk.
    path_release(nd);
    return err;

return_reval:
    // "." and ".." bypass d_lookup: ask the file system whether the
    // directory they name still stands.
    {
        struct dentry *dentry = nd->dentry;
        // Here there is no name with which to look the directory up afresh, so a stale one ends
        // the walk with -ESTALE.
        if (dentry && dentry->d_op && dentry->d_op->d_revalidate && !dentry->d_op->d_revalidate(dentry, 0)) {
            d_invalidate(dentry);
            path_release(nd);
            return -ESTALE;
        }
    }
    return 0;
}

extern "C" int path_walk(const char *name, struct nameidata *nd)
{
    // The total is reset here and not in link_path_walk, which is entered again for each link's
    // text and would otherwise never reach the limit.
    total_link_count = 0;
    return link_path_walk(name, nd);
}

// The walk for a path already in kernel memory. On 0 the caller owns nd's references and must call
// path_release; on an error there is nothing left to release. With LOOKUP_PARENT the name must
// stay allocated while nd->last is in use.
int lx::path_lookup(const char *name, unsigned int flags, struct nameidata *nd)
{
    int err = 0;
    if (path_init(name, flags, nd))
        err = path_walk(name, nd);
    return err;
}

// The walk goes on with the link's text from the directory holding the
// link (nd's), or from the root for an absolute link. Reached from a
// file's creation (no link being followed), a normal last name is copied,
// since the text it points into goes away: the caller frees nd->last.name.
extern "C" int vfs_follow_link(struct nameidata *nd, const char *link)
{
    // The link's text could not be had. nd is released as after a failed walk, which is what
    // do_follow_link and open_namei expect.
    if (IS_ERR(link)) {
        path_release(nd);
        return (int)PTR_ERR(link);
    }
    // A link "/usr/x" gives up the current directory and starts again at the root with the same
    // flags, while "../x" goes on from where nd stands.
    if (*link == '/') {
        unsigned int flags = nd->flags;
        path_release(nd);
        path_init(link, flags, nd);
    }
    int res = link_path_walk(link, nd);
    // Nothing is copied for a nested link, an error or a last part such as "..". The copy is for
    // open_namei, which calls follow_link outside a walk.
    if (link_count || res || nd->last_type != LAST_NORM)
        return res;
    char *name = static_cast<char *>(malloc(PATH_MAX));
    // The copy runs to the end of the text and not just for last.len bytes. For a link to "new/"
    // the byte at last.len is thus still the slash that open_namei tests for.
    memcpy(name, nd->last.name, strnlen(reinterpret_cast<const char *>(nd->last.name), PATH_MAX - 1));
    name[strnlen(reinterpret_cast<const char *>(nd->last.name), PATH_MAX - 1)] = 0;
    nd->last.name = reinterpret_cast<const unsigned char *>(name);
    return 0;
}

// Returns the number of bytes copied, without a terminator, and cuts a longer text silently:
// "abcdef" with buflen 4 stores "abcd" and returns 4.
extern "C" int vfs_readlink(struct dentry *, char *buffer, int buflen, const char *link)
{
    if (IS_ERR(link))
        return (int)PTR_ERR(link);
    int len = (int)strlen(link);
    if (len > buflen)
        len = buflen;
    if (copy_to_user(buffer, link, (unsigned long)len))
        len = -EFAULT;
    return len;
}

// The copied name is freed before returning, so nd->last would dangle after a LOOKUP_PARENT walk.
// Callers that need the last name, such as sys_mkdir, hold the copy themselves and call
// path_lookup.
extern "C" int __user_walk(const char *name, unsigned int flags, struct nameidata *nd)
{
    char *tmp = getname(name);
    if (IS_ERR(tmp))
        return (int)PTR_ERR(tmp);
    int err = path_lookup(tmp, flags, nd);
    putname(tmp);
    return err;
}

// A name in a directory whose semaphore the caller holds.
extern "C" struct dentry *lookup_hash(struct qstr *name, struct dentry *base)
{
    // Does for one name what a step of the walk does: permission, d_hash, cache, then file system.
    // It cannot go through real_lookup, which would wait for the i_sem the caller already holds. A
    // name that does not exist gives a negative dentry and not an error.
    struct inode *inode = base->d_inode;
    int err = permission(inode, MAY_EXEC);
    if (err)
        return static_cast<struct dentry *>(ERR_PTR(err));
    if (name->len > NAME_MAX)
        return static_cast<struct dentry *>(ERR_PTR(-ENAMETOOLONG));
    if (base->d_op && base->d_op->d_hash) {
        // Works on the caller's qstr, so nd->last may come back with a different hash.
        err = base->d_op->d_hash(base, name);
        if (err < 0)
            return static_cast<struct dentry *>(ERR_PTR(err));
    }
    struct dentry *dentry = cached_lookup(base, name, 0);
    if (dentry == nullptr) {
        struct dentry *fresh = d_alloc(base, name);
        if (fresh == nullptr)
            return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
        if (inode->i_op == nullptr || inode->i_op->lookup == nullptr) {
            dput(fresh);
            return static_cast<struct dentry *>(ERR_PTR(-ENOTDIR));
        }
        lock_kernel();
        dentry = inode->i_op->lookup(inode, fresh);
        unlock_kernel();
        // As in real_lookup, NULL means the new dentry was used, and any other result replaces it.
        if (dentry == nullptr)
            dentry = fresh;
        else
            dput(fresh);
    }
    return dentry;
}

// Takes len bytes, which need not be terminated. A slash is refused with -EACCES because the text
// must be a single component. The caller holds base's i_sem, as for lookup_hash.
extern "C" struct dentry *lookup_one_len(const char *name, struct dentry *base, int len)
{
    struct qstr q = {reinterpret_cast<const unsigned char *>(name), (unsigned)len, 0};
    for (int i = 0; i < len; i++) {
        if (name[i] == '/')
            return static_cast<struct dentry *>(ERR_PTR(-EACCES));
    }
    hash_name(&q);
    return lookup_hash(&q, base);
}

// The dentry to create under nd's directory (whose semaphore is then held
// until the caller ups it), or an ERR_PTR with the semaphore held too.
struct dentry *lx::lookup_create(struct nameidata *nd, int is_dir)
{
    down(&nd->dentry->d_inode->i_sem);
    // "/", "." and ".." already exist, so creating them is -EEXIST.
    if (nd->last_type != LAST_NORM)
        return static_cast<struct dentry *>(ERR_PTR(-EEXIST));
    struct dentry *dentry = lookup_hash(&nd->last, nd->dentry);
    if (IS_ERR(dentry))
        return dentry;
    // A nonzero byte after the name is a trailing slash, which suits only a directory. Making a
    // symbolic link "new/" gives -ENOENT, while mkdir of "new/" passes. If the name exists, its
    // dentry is returned and may_create answers -EEXIST.
    if (!is_dir && nd->last.name[nd->last.len] && dentry->d_inode == nullptr) {
        dput(dentry);
        return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
    }
    return dentry;
}

// Takes the lower address first, so two tasks locking the same pair in opposite order, as two
// crossing renames would, cannot each hold one and wait for the other. One semaphore given twice
// is taken once, since a second down would never return.
void lx::double_down(struct semaphore *a, struct semaphore *b)
{
    if (a == b) {
        down(a);
        return;
    }
    if (a > b)
        std::swap(a, b);
    down(a);
    down(b);
}

// The order of release does not matter, but the test for equality must match double_down or a
// shared semaphore would be raised twice.
void lx::double_up(struct semaphore *a, struct semaphore *b)
{
    up(a);
    if (a != b)
        up(b);
}

// ---- The name-space operations ----

namespace {
// vfs_create, vfs_mkdir, vfs_symlink and vfs_link call this with dir's i_zombie held. vfs_rmdir
// marks a directory dead under that same semaphore, so dir cannot die between this test and the
// operation. An existing name is reported before a lack of permission.
int may_create(struct inode *dir, struct dentry *child)
{
    if (child->d_inode)
        return -EEXIST;
    if (IS_DEADDIR(dir))
        return -ENOENT;
    return permission(dir, MAY_WRITE | MAY_EXEC);
}

// The sticky bit: only the owner of the file or the directory (or root)
// removes it.
bool check_sticky(struct inode *dir, struct inode *inode)
{
    // True means the removal is refused.
    struct task_struct *t = get_current();
    if (!(dir->i_mode & S_ISVTX))
        return false;
    if (inode->i_uid == t->fsuid || dir->i_uid == t->fsuid)
        return false;
    return !capable(3);
}

// Decides whether victim's name may leave dir: 0 or the first failing test's error. isdir says
// which kind the caller expects, and a mismatch gives -ENOTDIR or -EISDIR.
int may_delete(struct inode *dir, struct dentry *victim, bool isdir)
{
    // The dentry may be negative, or may no longer belong to this directory. Either way the name
    // is not there.
    if (victim->d_inode == nullptr || victim->d_parent->d_inode != dir)
        return -ENOENT;
    int err = permission(dir, MAY_WRITE | MAY_EXEC);
    if (err)
        return err;
    // An append-only directory takes new names but loses none, and an append-only or immutable
    // file keeps the names it has.
    if ((dir->i_flags & S_APPEND) || check_sticky(dir, victim->d_inode) ||
        (victim->d_inode->i_flags & (S_APPEND | S_IMMUTABLE)))
        return -EPERM;
    if (isdir) {
        if (!S_ISDIR(victim->d_inode->i_mode))
            return -ENOTDIR;
        if (IS_ROOT(victim))
            return -EBUSY;
    } else if (S_ISDIR(victim->d_inode->i_mode)) {
        return -EISDIR;
    }
    if (IS_DEADDIR(dir))
        return -ENOENT;
    return 0;
}

// Drops the dentry from the cache before its directory goes, when only the
// caller (and this) use it.
void d_unhash(struct dentry *dentry)
{
    dget(dentry);
    // Two references are expected, the caller's and the one just taken. Cached children hold
    // further ones, so unused children are shrunk away first. If the count is still above 2
    // someone else uses the directory and it stays hashed.
    if (atomic_read(&dentry->d_count) > 2)
        shrink_dcache_parent(dentry);
    if (atomic_read(&dentry->d_count) == 2)
        d_drop(dentry);
    dput(dentry);
}

// Climbs the parents from dentry, which counts as its own subdirectory. For /a/b/c and ancestor /a
// the steps are c, b, a and the answer is true. vfs_rename holds s_vfs_rename_sem meanwhile, so
// another directory rename through it cannot change the chain.
bool is_subdir(struct dentry *dentry, struct dentry *ancestor)
{
    for (struct dentry *d = dentry;; d = d->d_parent) {
        if (d == ancestor)
            return true;
        if (IS_ROOT(d))
            return false;
    }
}
} // namespace

extern "C" int vfs_create(struct inode *dir, struct dentry *dentry, int mode)
{
    down(&dir->i_zombie);
    int err = may_create(dir, dentry);
    if (!err) {
        // The answer for a directory that has no create operation; the other operations below use
        // -EPERM for this.
        err = -EACCES;
        if (dir->i_op && dir->i_op->create) {
            // Only the permission bits of the caller's mode survive, and the type is forced to a
            // regular file.
            mode = (mode & 07777) | S_IFREG;
            lock_kernel();
            err = dir->i_op->create(dir, dentry, mode);
            unlock_kernel();
        }
    }
    up(&dir->i_zombie);
    return err;
}

extern "C" int vfs_mkdir(struct inode *dir, struct dentry *dentry, int mode)
{
    down(&dir->i_zombie);
    int err = may_create(dir, dentry);
    if (!err) {
        err = -EPERM;
        if (dir->i_op && dir->i_op->mkdir) {
            lock_kernel();
            // Set-user-ID and set-group-ID bits are dropped while the sticky bit is kept: 04755
            // becomes 0755, 01777 stays.
            err = dir->i_op->mkdir(dir, dentry, mode & (0777 | S_ISVTX));
            unlock_kernel();
        }
    }
    up(&dir->i_zombie);
    return err;
}

extern "C" int vfs_rmdir(struct inode *dir, struct dentry *dentry)
{
    int err = may_delete(dir, dentry, true);
    if (err)
        return err;
    if (!dir->i_op || !dir->i_op->rmdir)
        return -EPERM;
    struct inode *victim = dentry->d_inode;
    // The victim's own i_zombie keeps others from creating names in it while it is removed.
    double_down(&dir->i_zombie, &victim->i_zombie);
    // Taken out of the cache before the file system is called, so that cached lookups stop finding
    // a directory that is going away.
    d_unhash(dentry);
    if (IS_DEADDIR(dir))
        err = -ENOENT;
    else if (d_mountpoint(dentry))
        err = -EBUSY;
    else {
        lock_kernel();
        err = dir->i_op->rmdir(dir, dentry);
        unlock_kernel();
        if (!err)
            victim->i_flags |= S_DEAD;
    }
    double_up(&dir->i_zombie, &victim->i_zombie);
    // Left until after double_up, which still needs the victim's inode.
    if (!err)
        d_delete(dentry);
    else if (d_unhashed(dentry) && dentry->d_inode)
        d_rehash(dentry); // still there: back in the cache
    return err;
}

extern "C" int vfs_unlink(struct inode *dir, struct dentry *dentry)
{
    down(&dir->i_zombie);
    // Checked under i_zombie, unlike in vfs_rmdir, since no semaphore of the victim is needed for
    // a file.
    int err = may_delete(dir, dentry, false);
    if (!err) {
        err = -EPERM;
        if (dir->i_op && dir->i_op->unlink) {
            if (d_mountpoint(dentry)) {
                err = -EBUSY;
            } else {
                lock_kernel();
                err = dir->i_op->unlink(dir, dentry);
                unlock_kernel();
                if (!err)
                    d_delete(dentry);
            }
        }
    }
    up(&dir->i_zombie);
    return err;
}

// oldname is passed on as plain text and is not looked up, so a link to a missing target can be
// made.
extern "C" int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname)
{
    down(&dir->i_zombie);
    int err = may_create(dir, dentry);
    if (!err) {
        err = -EPERM;
        if (dir->i_op && dir->i_op->symlink) {
            lock_kernel();
            err = dir->i_op->symlink(dir, dentry, oldname);
            unlock_kernel();
        }
    }
    up(&dir->i_zombie);
    return err;
}

extern "C" int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry)
{
    down(&dir->i_zombie);
    struct inode *inode = old_dentry->d_inode;
    int err = -ENOENT;
    if (inode) {
        err = may_create(dir, new_dentry);
        // Each test runs only while err is still 0, so the first failure is the one reported. A
        // second name must be on the same device as the inode.
        if (!err && dir->i_dev != inode->i_dev)
            err = -EXDEV;
        if (!err && (inode->i_flags & (S_APPEND | S_IMMUTABLE)))
            err = -EPERM;
        if (!err && (!dir->i_op || !dir->i_op->link))
            err = -EPERM;
        if (!err) {
            lock_kernel();
            err = dir->i_op->link(old_dentry, dir, new_dentry);
            unlock_kernel();
        }
    }
    up(&dir->i_zombie);
    return err;
}

// Both directories' i_sem and the kernel lock are held by the caller.
extern "C" int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                          struct dentry *new_dentry)
{
    // Both names already lead to one inode, as two hard links do. This is success with nothing
    // done, and both names remain.
    if (old_dentry->d_inode == new_dentry->d_inode)
        return 0;
    bool isdir = S_ISDIR(old_dentry->d_inode->i_mode);
    int err = may_delete(old_dir, old_dentry, isdir);
    if (err)
        return err;
    if (new_dir->i_dev != old_dir->i_dev)
        return -EXDEV;
    // An existing target will be replaced, so it must be removable and of the same kind: a
    // directory onto a file gives -ENOTDIR, a file onto a directory -EISDIR.
    err = new_dentry->d_inode ? may_delete(new_dir, new_dentry, isdir) : may_create(new_dir, new_dentry);
    if (err)
        return err;
    if (!old_dir->i_op || !old_dir->i_op->rename)
        return -EPERM;
    // With FS_ODD_RENAME set, d_move is not called here and moving the dentries is left to the
    // file system's rename.
    bool move_dentry = !(old_dir->i_sb->s_type && (old_dir->i_sb->s_type->fs_flags & FS_ODD_RENAME));
    if (!isdir) {
        double_down(&old_dir->i_zombie, &new_dir->i_zombie);
        if (d_mountpoint(old_dentry) || d_mountpoint(new_dentry))
            err = -EBUSY;
        else
            err = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry);
        double_up(&old_dir->i_zombie, &new_dir->i_zombie);
        if (!err && move_dentry)
            d_move(old_dentry, new_dentry);
        return err;
    }
    // A directory that changes parent has its ".." rewritten.
    if (new_dir != old_dir) {
        // Write permission on the two parents was checked above; this is the additional check on
        // the directory being moved.
        err = permission(old_dentry->d_inode, MAY_WRITE);
        if (err)
            return err;
    }
    // Allows one directory rename at a time on the file system. It must be held before is_subdir
    // runs, or another rename could change the tree between the test and the move.
    down(&old_dir->i_sb->s_vfs_rename_sem);
    err = -EINVAL;
    // A directory must not move below itself. For /a to /a/b/c the climb from c passes b and meets
    // a, so the result is -EINVAL; otherwise the subtree would be cut off from the root.
    if (!is_subdir(new_dentry, old_dentry) && old_dentry != new_dentry->d_parent) {
        struct inode *target = new_dentry->d_inode;
        double_down(&old_dir->i_zombie, &new_dir->i_zombie);
        if (target) {
            // Taken after both parents' semaphores. It keeps new entries out of the directory
            // being replaced until that directory is marked dead below.
            down(&target->i_zombie);
            d_unhash(new_dentry);
        }
        if (IS_DEADDIR(old_dir) || IS_DEADDIR(new_dir))
            err = -ENOENT;
        else if (d_mountpoint(old_dentry) || d_mountpoint(new_dentry))
            err = -EBUSY;
        else
            err = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry);
        if (target) {
            if (!err)
                target->i_flags |= S_DEAD;
            up(&target->i_zombie);
            // Puts a target that d_unhash removed back in the cache as long as it still has an
            // inode. This runs before d_move.
            if (d_unhashed(new_dentry) && new_dentry->d_inode)
                d_rehash(new_dentry);
        }
        double_up(&old_dir->i_zombie, &new_dir->i_zombie);
        if (!err && move_dentry)
            d_move(old_dentry, new_dentry);
    }
    up(&old_dir->i_sb->s_vfs_rename_sem);
    return err;
}

extern "C" int vfs_statfs(struct super_block *sb, struct kstatfs *buf)
{
    if (!sb->s_op || !sb->s_op->statfs)
        return -ENOSYS;
    // Fields the file system does not fill in read as 0. sys_statfs copies the whole structure to
    // the user, so stale stack bytes would otherwise go with it.
    memset(buf, 0, sizeof *buf);
    lock_kernel();
    int r = sb->s_op->statfs(sb, buf);
    unlock_kernel();
    return r;
}

// Takes the inode's i_sem itself, so callers must not hold it. open_namei and sys_truncate wrap
// the call in get_write_access and put_write_access.
extern "C" int do_truncate(struct dentry *dentry, loff_t length)
{
    if (length < 0)
        return -EINVAL;
    struct inode *inode = dentry->d_inode;
    struct iattr a;
    memset(&a, 0, sizeof a);
    down(&inode->i_sem);
    a.ia_size = length;
    a.ia_valid = ATTR_SIZE | ATTR_CTIME;
    int err = notify_change(dentry, &a);
    up(&inode->i_sem);
    return err;
}

// Opening by name (filp_open): a plain walk, or for O_CREAT the directory
// and a create on a negative dentry (following a link to a name that does
// not exist yet), then the checks on what was found, and O_TRUNC.
int lx::open_namei(const char *pathname, int flag, int mode, struct nameidata *nd)
{
    int acc_mode = flag & 3; // FMODE bits: the caller turned the access mode into them
    int err;
    struct dentry *dentry;
    if (!(flag & O_CREAT)) {
        unsigned int lf = LOOKUP_FOLLOW;
        // Without LOOKUP_FOLLOW the walk stops on the link itself, which the S_ISLNK test further
        // down turns into -ELOOP.
        if (flag & O_NOFOLLOW)
            lf = 0;
        if (flag & O_DIRECTORY)
            lf |= LOOKUP_DIRECTORY;
        err = path_lookup(pathname, lf, nd);
        if (err)
            return err;
        dentry = nd->dentry;
    } else {
        err = path_lookup(pathname, LOOKUP_PARENT, nd);
        if (err)
            return err;
        // Creating makes regular files, so "/", "..", or a name with a trailing slash is refused.
        if (nd->last_type != LAST_NORM || nd->last.name[nd->last.len]) {
            path_release(nd);
            return -EISDIR;
        }
        struct dentry *dir = nd->dentry;
        const unsigned char *copied_last = nullptr; // a name copied by vfs_follow_link
        int links = 0;
        down(&dir->d_inode->i_sem);
        // The directory's semaphore is held from here to vfs_create, so the name cannot be made by
        // someone else in between.
        dentry = lookup_hash(&nd->last, dir);
        for (;;) {
            // The copied name has served its one lookup by now, whether that failed or not, so
            // this is the place to free it before any of the exits below.
            if (copied_last) {
                putname(reinterpret_cast<const char *>(copied_last));
                copied_last = nullptr;
            }
            if (IS_ERR(dentry)) {
                up(&dir->d_inode->i_sem);
                path_release(nd);
                return (int)PTR_ERR(dentry);
            }
            if (dentry->d_inode == nullptr) {
                // Nothing there: create it, with neither a permission check
                // on the new file nor a truncation.
                int m = mode & ~task_umask() & 07777;
                err = vfs_create(dir->d_inode, dentry, m);
                up(&dir->d_inode->i_sem);
                // The dentry takes the directory's place in nd before err is tested, so the
                // path_release on failure drops it too. The semaphore is raised first, while the
                // directory is still referenced.
                dput(nd->dentry);
                nd->dentry = dentry;
                if (err) {
                    path_release(nd);
                    return err;
                }
                // No access is asked for below, so a file created with mode 0444 can still be
                // opened for writing by the call that made it.
                acc_mode = 0;
                flag &= ~O_TRUNC;
                break;
            }
            up(&dir->d_inode->i_sem);
            // An existing name is refused before links are looked at, so even a link to a missing
            // file gives -EEXIST.
            if (flag & O_EXCL) {
                dput(dentry);
                path_release(nd);
                return -EEXIST;
            }
            if (d_mountpoint(dentry)) {
                if (flag & O_NOFOLLOW) {
                    dput(dentry);
                    path_release(nd);
                    return -ELOOP;
                }
                struct vfsmount *mnt = mntget(nd->mnt);
                follow_mounts(&mnt, &dentry);
                mntput(nd->mnt);
                nd->mnt = mnt;
            }
            if (dentry->d_inode == nullptr) {
                dput(dentry);
                path_release(nd);
                return -ENOENT;
            }
            if (dentry->d_inode->i_op && dentry->d_inode->i_op->follow_link) {
                // A link: follow it by hand so that its last name comes back
                // as directory and name, to be created when it is missing.
                if ((flag & O_NOFOLLOW) || links++ == 32) {
                    // links is 0 at the first link and 32 at the thirty-third, so thirty-two are
                    // followed. link_count cannot bound this loop, which does not go through
                    // do_follow_link.
                    dput(dentry);
                    path_release(nd);
                    return -ELOOP;
                }
                update_atime(dentry->d_inode);
                // nd still has LOOKUP_PARENT in its flags, so the link's text is walked up to its
                // last name. On an error nd has already been released.
                err = dentry->d_inode->i_op->follow_link(dentry, nd);
                dput(dentry);
                if (err)
                    return err;
                // The link led straight to an object and not to a directory and a name, so nd's
                // dentry is the result and there is nothing to look up.
                if (nd->last_type == LAST_BIND) {
                    dentry = nd->dentry;
                    break;
                }
                if (nd->last_type != LAST_NORM) {
                    path_release(nd);
                    return -EISDIR;
                }
                copied_last = nd->last.name;
                // The link's text ends in a slash. The copy has to be freed here because the top
                // of the loop is not reached again.
                if (nd->last.name[nd->last.len]) {
                    putname(reinterpret_cast<const char *>(copied_last));
                    path_release(nd);
                    return -EISDIR;
                }
                nd->last.hash = full_name_hash(nd->last.name, nd->last.len);
                // dir must follow nd: the next turn creates in it and raises its semaphore.
                dir = nd->dentry;
                down(&dir->d_inode->i_sem);
                dentry = lookup_hash(&nd->last, dir);
                continue;
            }
            // From here nd holds the file in place of its directory, and one path_release drops
            // everything.
            dput(nd->dentry);
            nd->dentry = dentry;
            // With O_CREAT an existing directory is refused even for reading; without it the test
            // below refuses writing alone.
            if (S_ISDIR(dentry->d_inode->i_mode)) {
                path_release(nd);
                return -EISDIR;
            }
            break;
        }
        dentry = nd->dentry;
    }
    struct inode *inode = dentry->d_inode;
    err = -ENOENT;
    if (inode == nullptr)
        goto fail;
    err = -ELOOP;
    if (S_ISLNK(inode->i_mode))
        goto fail;
    err = -EISDIR;
    if (S_ISDIR(inode->i_mode) && (flag & FMODE_WRITE))
        goto fail;
    // Turns the FMODE bits into the MAY bits that permission expects. A file just created arrives
    // with 0 and asks for nothing.
    err = permission(inode, acc_mode == 0 ? 0 : ((acc_mode & FMODE_READ) ? MAY_READ : 0) | ((acc_mode & FMODE_WRITE) ? MAY_WRITE : 0));
    if (err)
        goto fail;
    // Writes to pipes, sockets and devices do not change the file system's own data. O_TRUNC is
    // therefore ignored for them, and a read-only mount does not prevent opening them for writing.
    if (S_ISFIFO(inode->i_mode) || S_ISSOCK(inode->i_mode) || S_ISBLK(inode->i_mode) || S_ISCHR(inode->i_mode)) {
        flag &= ~O_TRUNC;
    } else if ((flag & FMODE_WRITE) && inode->i_sb && (inode->i_sb->s_flags & MS_RDONLY)) {
        err = -EROFS;
        goto fail;
    }
    err = -EPERM;
    // An append-only file can be written only with O_APPEND and cannot be cut short.
    if ((inode->i_flags & S_APPEND) && (((flag & FMODE_WRITE) && !(flag & O_APPEND)) || (flag & O_TRUNC)))
        goto fail;
    if (flag & O_TRUNC) {
        // Held just for the truncation and given back whether that works or not.
        err = get_write_access(inode);
        if (err)
            goto fail;
        err = do_truncate(dentry, 0);
        put_write_access(inode);
        if (err)
            goto fail;
    }
    // nd keeps its references, which now belong to the caller.
    return 0;
fail:
    path_release(nd);
    return err;
}

// ---- System calls by name ----

extern "C" long sys_mkdir(const char *pathname, int mode)
{
    char *tmp = getname(pathname);
    if (IS_ERR(tmp))
        return PTR_ERR(tmp);
    struct nameidata nd;
    long err = path_lookup(tmp, LOOKUP_PARENT, &nd);
    if (err == 0) {
        struct dentry *dentry = lookup_create(&nd, 1);
        // Holds a real error only when dentry is an ERR_PTR; otherwise the next step overwrites
        // it. The other system calls here use the same pattern.
        err = PTR_ERR(dentry);
        if (!IS_ERR(dentry)) {
            err = vfs_mkdir(nd.dentry->d_inode, dentry, mode & ~task_umask());
            dput(dentry);
        }
        // Raised on failure as well, because lookup_create returns with the semaphore held in both
        // cases. It must come before path_release, which gives up the directory.
        up(&nd.dentry->d_inode->i_sem);
        path_release(&nd);
    }
    putname(tmp);
    return err;
}

extern "C" long sys_rmdir(const char *pathname)
{
    char *tmp = getname(pathname);
    if (IS_ERR(tmp))
        return PTR_ERR(tmp);
    struct nameidata nd;
    long err = path_lookup(tmp, LOOKUP_PARENT, &nd);
    if (err == 0) {
        // Names that cannot be removed are sorted out before any semaphore is taken: "a/.." is
        // -ENOTEMPTY, "a/." is -EINVAL and "/" is -EBUSY.
        switch (nd.last_type) {
        case LAST_DOTDOT:
            err = -ENOTEMPTY;
            break;
        case LAST_DOT:
            err = -EINVAL;
            break;
        case LAST_ROOT:
            err = -EBUSY;
            break;
        default: {
            down(&nd.dentry->d_inode->i_sem);
            struct dentry *dentry = lookup_hash(&nd.last, nd.dentry);
            err = PTR_ERR(dentry);
            if (!IS_ERR(dentry)) {
                err = vfs_rmdir(nd.dentry->d_inode, dentry);
                dput(dentry);
            }
            up(&nd.dentry->d_inode->i_sem);
        }
        }
        path_release(&nd);
    }
    putname(tmp);
    return err;
}

extern "C" long sys_unlink(const char *pathname)
{
    char *tmp = getname(pathname);
    if (IS_ERR(tmp))
        return PTR_ERR(tmp);
    struct nameidata nd;
    long err = path_lookup(tmp, LOOKUP_PARENT, &nd);
    if (err == 0) {
        // The answer for "/", "." and "..", which all name directories.
        err = -EISDIR;
        if (nd.last_type == LAST_NORM) {
            down(&nd.dentry->d_inode->i_sem);
            struct dentry *dentry = lookup_hash(&nd.last, nd.dentry);
            err = PTR_ERR(dentry);
            if (!IS_ERR(dentry)) {
                if (nd.last.name[nd.last.len]) // "name/": not a file to unlink
                    err = dentry->d_inode == nullptr ? -ENOENT : S_ISDIR(dentry->d_inode->i_mode) ? -EISDIR : -ENOTDIR;
                else
                    err = vfs_unlink(nd.dentry->d_inode, dentry);
                dput(dentry);
            }
            up(&nd.dentry->d_inode->i_sem);
        }
        path_release(&nd);
    }
    putname(tmp);
    return err;
}

extern "C" long sys_symlink(const char *oldname, const char *newname)
{
    // The link's text is copied like a path, so an empty or overlong one is refused, but it is
    // never walked.
    char *from = getname(oldname);
    if (IS_ERR(from))
        return PTR_ERR(from);
    char *to = getname(newname);
    long err = PTR_ERR(to);
    if (!IS_ERR(to)) {
        struct nameidata nd;
        err = path_lookup(to, LOOKUP_PARENT, &nd);
        if (err == 0) {
            struct dentry *dentry = lookup_create(&nd, 0);
            err = PTR_ERR(dentry);
            if (!IS_ERR(dentry)) {
                err = vfs_symlink(nd.dentry->d_inode, dentry, from);
                dput(dentry);
            }
            up(&nd.dentry->d_inode->i_sem);
            path_release(&nd);
        }
        putname(to);
    }
    putname(from);
    return err;
}

extern "C" long sys_link(const char *oldname, const char *newname)
{
    char *to = getname(newname);
    if (IS_ERR(to))
        return PTR_ERR(to);
    struct nameidata old_nd, nd;
    // Without LOOKUP_FOLLOW, a source that is a symbolic link gets the new name itself, not its
    // target. LOOKUP_POSITIVE makes a missing source fail here.
    long err = __user_walk(oldname, LOOKUP_POSITIVE, &old_nd);
    if (err == 0) {
        err = path_lookup(to, LOOKUP_PARENT, &nd);
        if (err == 0) {
            err = -EXDEV;
            // Mounts are compared and not devices, so linking between two mounts is refused before
            // vfs_link compares the devices.
            if (old_nd.mnt == nd.mnt) {
                struct dentry *dentry = lookup_create(&nd, 0);
                err = PTR_ERR(dentry);
                if (!IS_ERR(dentry)) {
                    err = vfs_link(old_nd.dentry, nd.dentry->d_inode, dentry);
                    dput(dentry);
                }
                up(&nd.dentry->d_inode->i_sem);
            }
            path_release(&nd);
        }
        path_release(&old_nd);
    }
    putname(to);
    return err;
}

extern "C" long sys_rename(const char *oldname, const char *newname)
{
    char *from = getname(oldname);
    if (IS_ERR(from))
        return PTR_ERR(from);
    char *to = getname(newname);
    if (IS_ERR(to)) {
        putname(from);
        return PTR_ERR(to);
    }
    struct nameidata oldnd, newnd;
    long err = path_lookup(from, LOOKUP_PARENT, &oldnd);
    if (err == 0) {
        err = path_lookup(to, LOOKUP_PARENT, &newnd);
        if (err == 0) {
            err = -EXDEV;
            if (oldnd.mnt == newnd.mnt) {
                err = -EBUSY;
                // "/", "." and ".." can be neither moved nor replaced, which gives -EBUSY.
                if (oldnd.last_type == LAST_NORM && newnd.last_type == LAST_NORM) {
                    struct dentry *old_dir = oldnd.dentry, *new_dir = newnd.dentry;
                    // Both directories stay locked over the two lookups and the rename, so neither
                    // name can change in between. When both names are in one directory the
                    // semaphore is taken once.
                    double_down(&new_dir->d_inode->i_sem, &old_dir->d_inode->i_sem);
                    struct dentry *old_dentry = lookup_hash(&oldnd.last, old_dir);
                    err = PTR_ERR(old_dentry);
                    if (!IS_ERR(old_dentry)) {
                        err = -ENOENT;
                        if (old_dentry->d_inode) {
                            err = 0;
                            // Only a directory may be named with a trailing slash.
                            if (!S_ISDIR(old_dentry->d_inode->i_mode) &&
                                (oldnd.last.name[oldnd.last.len] || newnd.last.name[newnd.last.len]))
                                err = -ENOTDIR;
                            if (err == 0) {
                                struct dentry *new_dentry = lookup_hash(&newnd.last, new_dir);
                                err = PTR_ERR(new_dentry);
                                if (!IS_ERR(new_dentry)) {
                                    // vfs_rename calls the file system without taking the kernel
                                    // lock itself, unlike the other operations.
                                    lock_kernel();
                                    err = vfs_rename(old_dir->d_inode, old_dentry, new_dir->d_inode, new_dentry);
                                    unlock_kernel();
                                    dput(new_dentry);
                                }
                            }
                        }
                        dput(old_dentry);
                    }
                    double_up(&new_dir->d_inode->i_sem, &old_dir->d_inode->i_sem);
                }
            }
            path_release(&newnd);
        }
        path_release(&oldnd);
    }
    putname(to);
    putname(from);
    return err;
}

extern "C" long sys_readlink(const char *path, char *buf, int bufsiz)
{
    if (bufsiz <= 0)
        return -EINVAL;
    struct nameidata nd;
    long err = user_path_walk_link(path, &nd);
    if (err == 0) {
        struct inode *inode = nd.dentry->d_inode;
        err = -EINVAL;
        // Whatever has no readlink operation, such as a regular file, keeps the -EINVAL set above.
        if (inode->i_op && inode->i_op->readlink) {
            err = inode->i_op->revalidate ? inode->i_op->revalidate(nd.dentry) : 0;
            if (err == 0) {
                update_atime(inode);
                err = inode->i_op->readlink(nd.dentry, buf, bufsiz);
            }
        }
        path_release(&nd);
    }
    return err;
}

long lx::stat_dentry(struct dentry *dentry, struct lx_stat *statbuf)
{
    struct inode *inode = dentry->d_inode;
    // Gives the file system the chance to bring the inode up to date before its fields are read;
    // its error ends the call.
    if (inode->i_op && inode->i_op->revalidate) {
        int err = inode->i_op->revalidate(dentry);
        if (err)
            return err;
    }
    struct lx_stat st;
    // The whole structure is copied out, so padding and unset fields must be zero.
    memset(&st, 0, sizeof st);
    st.st_dev = inode->i_dev;
    // The inode number, the times and the block count are cut to 32 bits: an inode number of
    // 0x100000002 would be reported as 2.
    st.st_ino = (u32)inode->i_ino;
    st.st_mode = inode->i_mode;
    st.st_nlink = inode->i_nlink;
    st.st_uid = inode->i_uid;
    st.st_gid = inode->i_gid;
    st.st_rdev = inode->i_rdev;
    st.st_size = inode->i_size;
    st.st_atime_s = (u32)inode->i_atime;
    st.st_mtime_s = (u32)inode->i_mtime;
    st.st_ctime_s = (u32)inode->i_ctime;
    // An inode that gives no block size reports the page size.
    st.st_blksize = inode->i_blksize ? (u32)inode->i_blksize : (u32)PAGE_SIZE;
    st.st_blocks = (u32)inode->i_blocks;
    return copy_to_user(statbuf, &st, sizeof st) ? -EFAULT : 0;
}

long lx::setattr_dentry(struct dentry *dentry, struct iattr *a)
{
    struct inode *inode = dentry->d_inode;
    if (inode->i_sb && (inode->i_sb->s_flags & MS_RDONLY))
        return -EROFS;
    if (inode->i_flags & (S_IMMUTABLE | S_APPEND))
        return -EPERM;
    if (a->ia_valid & ATTR_MODE)
        a->ia_mode = (umode_t)((a->ia_mode & 07777) | (inode->i_mode & ~07777));
    return notify_change(dentry, a);
}

namespace {
long stat_path(const char *filename, struct lx_stat *statbuf, bool follow)
{
    struct nameidata nd;
    long err = follow ? user_path_walk(filename, &nd) : user_path_walk_link(filename, &nd);
    if (err == 0) {
        err = stat_dentry(nd.dentry, statbuf);
        path_release(&nd);
    }
    return err;
}

long setattr_path(const char *filename, struct iattr *a)
{
    struct nameidata nd;
    long err = user_path_walk(filename, &nd);
    if (err)
        return err;
    err = setattr_dentry(nd.dentry, a);
    path_release(&nd);
    return err;
}
} // namespace

extern "C" long sys_stat(const char *filename, struct lx_stat *statbuf) { return stat_path(filename, statbuf, true); }
extern "C" long sys_lstat(const char *filename, struct lx_stat *statbuf) { return stat_path(filename, statbuf, false); }

extern "C" long sys_chmod(const char *filename, unsigned int mode)
{
    struct iattr a;
    memset(&a, 0, sizeof a);
    a.ia_mode = (umode_t)mode;
    a.ia_valid = ATTR_MODE | ATTR_CTIME;
    return setattr_path(filename, &a);
}

extern "C" long sys_chown(const char *filename, uid_t user, gid_t group)
{
    struct iattr a;
    memset(&a, 0, sizeof a);
    a.ia_valid = ATTR_CTIME;
    // An id of -1 means leave it alone, so chown with user -1 and group 100 changes just the
    // group.
    if (user != (uid_t)-1) {
        a.ia_valid |= ATTR_UID;
        a.ia_uid = user;
    }
    if (group != (gid_t)-1) {
        a.ia_valid |= ATTR_GID;
        a.ia_gid = group;
    }
    return setattr_path(filename, &a);
}

extern "C" long sys_utime(const char *filename, struct lx_utimbuf *times)
{
    struct iattr a;
    memset(&a, 0, sizeof a);
    a.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
    if (times) {
        struct lx_utimbuf t;
        // Copied before the walk, so a bad pointer can return without anything to release.
        if (copy_from_user(&t, times, sizeof t))
            return -EFAULT;
        a.ia_atime = t.actime;
        a.ia_mtime = t.modtime;
        // The SET bits ask for the given times; without them the file gets the current time.
        a.ia_valid |= ATTR_ATIME_SET | ATTR_MTIME_SET;
    }
    struct nameidata nd;
    long err = user_path_walk(filename, &nd);
    if (err)
        return err;
    // Setting them to now is for the owner or whoever may write the file.
    if (times == nullptr && get_current()->fsuid != nd.dentry->d_inode->i_uid)
        err = permission(nd.dentry->d_inode, MAY_WRITE);
    if (err == 0)
        err = setattr_dentry(nd.dentry, &a);
    path_release(&nd);
    return err;
}

extern "C" long sys_truncate(const char *path, long length)
{
    struct nameidata nd;
    long err = user_path_walk(path, &nd);
    if (err)
        return err;
    struct inode *inode = nd.dentry->d_inode;
    // Directories and special files are turned away before permission is asked, so the kind of
    // file decides the error first.
    if (S_ISDIR(inode->i_mode))
        err = -EISDIR;
    else if (!S_ISREG(inode->i_mode))
        err = -EINVAL;
    else if ((err = permission(inode, MAY_WRITE)) == 0) {
        if (inode->i_sb && (inode->i_sb->s_flags & MS_RDONLY))
            err = -EROFS;
        else if (inode->i_flags & (S_IMMUTABLE | S_APPEND))
            err = -EPERM;
        else if ((err = get_write_access(inode)) == 0) {
            // A negative length passes the tests above and is refused in do_truncate, after which
            // the write access is still given back.
            err = do_truncate(nd.dentry, length);
            put_write_access(inode);
        }
    }
    path_release(&nd);
    return err;
}

extern "C" long sys_statfs(const char *path, struct kstatfs *buf)
{
    struct nameidata nd;
    long err = user_path_walk(path, &nd);
    if (err == 0) {
        struct kstatfs tmp;
        err = vfs_statfs(nd.dentry->d_inode->i_sb, &tmp);
        if (err == 0 && copy_to_user(buf, &tmp, sizeof tmp))
            err = -EFAULT;
        path_release(&nd);
    }
    return err;
}
