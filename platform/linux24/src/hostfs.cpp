// "hostfs": a file system whose inodes and files are the real files of a
// host directory (inode numbers are the host's). It is the root of the
// layer's name space, so cache partitions and their files are real files.
// It keeps no pages: reads and writes go to the host file at once, and the
// task gives up the emulated CPU while the host does the I/O. Names are
// checked against the host directory each time they are found in the
// dentry cache, since tests change the directory behind its back.
#include "vfs_private.h"

#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utime.h>

namespace {
// Host descriptors of regular files kept open after their last release,
// so that a file opened and closed over and over (a cache file written a
// page at a time) costs no path lookup each time.
struct kept_fd {
    // A descriptor is matched to a file by this number alone, so one inode can fill several slots
    // after overlapping opens.
    unsigned long ino = 0;
    int fd = -1;
    // Value of kept_clock when the descriptor was put here. It grows by one for each descriptor
    // kept, so the smallest value marks the slot to give up first.
    unsigned long used = 0; // the oldest goes first
};
// Upper bound on idle descriptors for one superblock. Files that are open now are not counted,
// since take_kept empties the slot it takes from.
const int KEPT_FDS = 16;

struct hostfs_sb {
    std::string root;                          // host directory
    // Every host path is built from here. An inode number has one path even if the file has
    // several names, and the name found last replaces the one before.
    std::map<unsigned long, std::string> paths; // inode number -> path below root ("" is the root)
    kept_fd kept[KEPT_FDS];                    // under hostfs_mtx
    unsigned long kept_clock = 0;
};

// Guards paths, kept and kept_clock of each superblock, and the root settings and booted below. It
// is not recursive, so code that holds it must not call rel_path_of, remember, take_kept, keep_fd
// or forget_kept. Being allocated and never deleted, it can still be locked while static objects
// are destroyed at exit.
std::mutex &hostfs_mtx = *new std::mutex;
std::string pending_root;
unsigned long pending_bs;
bool booted;
// A positive errno that makes each write fail, or 0 for normal writes.
int fail_writes_errno;

hostfs_sb *HSB(struct super_block *sb) { return static_cast<hostfs_sb *>(sb->u.generic_sbp); }

std::string host_path(struct super_block *sb, const std::string &rel)
{
    // With root "/" the name "a" gives "/a" and not "//a"; with root "/data" it gives "/data/a".
    // An empty rel gives the root itself, with no slash added.
    const std::string &root = HSB(sb)->root;
    if (rel.empty())
        return root;
    return root == "/" ? "/" + rel : root + "/" + rel;
}

bool rel_path_of(struct inode *inode, std::string *out)
{
    // The path is copied out under the lock, because hostfs_rename rewrites these strings in
    // place.
    std::lock_guard<std::mutex> lk(hostfs_mtx);
    auto &m = HSB(inode->i_sb)->paths;
    auto it = m.find(inode->i_ino);
    if (it == m.end())
        return false;
    *out = it->second;
    return true;
}

std::string inode_host_path(struct inode *inode)
{
    std::string rel;
    rel_path_of(inode, &rel);
    return host_path(inode->i_sb, rel);
}

extern struct inode_operations hostfs_file_iops, hostfs_dir_iops, hostfs_link_iops;
extern struct file_operations hostfs_file_fops, hostfs_dir_fops;
extern struct dentry_operations hostfs_dops;
void forget_kept(struct super_block *sb, unsigned long ino);

std::string child_rel(struct inode *dir, struct dentry *dentry)
{
    // For a directory known as "a/b" and the name "c" this gives "a/b/c"; directly below the root
    // it is just "c", so stored paths do not start with a slash. The name is taken by its length
    // and needs no terminator.
    std::string drel;
    rel_path_of(dir, &drel);
    std::string name(reinterpret_cast<const char *>(dentry->d_name.name), dentry->d_name.len);
    return drel.empty() ? name : drel + "/" + name;
}

// The host path of a dentry below hostfs's root, found through its parents.
std::string dentry_host_path(struct dentry *dentry)
{
    if (IS_ROOT(dentry) || dentry->d_parent->d_inode == nullptr)
        return inode_host_path(dentry->d_inode);
    // The path goes by the dentry's own name and not by its inode number. If "a" and "b" are links
    // to one inode, paths knows just one of them, and a check of "a" through the inode could end
    // up looking at "b".
    return host_path(dentry->d_sb, child_rel(dentry->d_parent->d_inode, dentry));
}

// Copies the host's attributes into the inode and picks the operation tables by file type. What is
// neither a directory nor a symbolic link gets the file tables. The superblock's block size must
// be set before the first call.
void fill_inode(struct inode *inode, const struct stat &st)
{
    inode->i_mode = (umode_t)st.st_mode;
    inode->i_nlink = (nlink24_t)st.st_nlink;
    inode->i_uid = st.st_uid;
    inode->i_gid = st.st_gid;
    inode->i_size = st.st_size;
    inode->i_atime = st.st_atime;
    inode->i_mtime = st.st_mtime;
    inode->i_ctime = st.st_ctime;
    inode->i_blocks = (unsigned long)st.st_blocks;
    // The block size chosen at mount is reported here, not the host's st_blksize.
    inode->i_blksize = inode->i_sb->s_blocksize;
    if (S_ISDIR(st.st_mode)) {
        inode->i_op = &hostfs_dir_iops;
        inode->i_fop = &hostfs_dir_fops;
    } else if (S_ISLNK(st.st_mode)) {
        inode->i_op = &hostfs_link_iops;
        inode->i_fop = nullptr;
    } else {
        inode->i_op = &hostfs_file_iops;
        inode->i_fop = &hostfs_file_fops;
    }
}

void refresh(struct inode *inode)
{
    struct stat st;
    // lstat makes a symbolic link report itself and not its target. If it fails, the inode keeps
    // the attributes it had.
    if (lstat(inode_host_path(inode).c_str(), &st) == 0)
        fill_inode(inode, st);
}

void remember(struct super_block *sb, unsigned long ino, const std::string &rel)
{
    std::lock_guard<std::mutex> lk(hostfs_mtx);
    HSB(sb)->paths[ino] = rel;
}

// An inode number not seen yet: look through the directories seen so far.
bool find_by_scan(struct super_block *sb, unsigned long ino, std::string *out)
{
    std::map<unsigned long, std::string> dirs;
    {
        std::lock_guard<std::mutex> lk(hostfs_mtx);
        // A copy is searched, so the lock is not held during directory reads and the call to
        // remember below can take it. That call may also insert into the live map, which does not
        // disturb this loop.
        dirs = HSB(sb)->paths;
    }
    for (auto &kv : dirs) {
        std::string dir = host_path(sb, kv.second);
        DIR *d = opendir(dir.c_str());
        // The map holds plain files too; opendir fails on them and they are passed over.
        if (d == nullptr)
            continue;
        while (struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                continue;
            std::string rel = kv.second.empty() ? e->d_name : kv.second + "/" + e->d_name;
            // Only direct entries of known directories are compared. With "" and "a" known, "x"
            // and "a/x" can be found, but "b/x" cannot until "b" itself is in the map.
            if ((unsigned long)e->d_ino == ino) {
                closedir(d);
                remember(sb, ino, rel);
                *out = rel;
                return true;
            }
        }
        closedir(d);
    }
    return false;
}

void hostfs_read_inode(struct inode *inode)
{
    std::string rel;
    struct stat st;
    // A path remembered earlier may by now lead to another host file, so the number is compared
    // again after lstat. On a mismatch the inode is marked bad and does not take the attributes of
    // a different file.
    if ((rel_path_of(inode, &rel) || find_by_scan(inode->i_sb, inode->i_ino, &rel)) &&
        lstat(host_path(inode->i_sb, rel).c_str(), &st) == 0 && (unsigned long)st.st_ino == inode->i_ino) {
        fill_inode(inode, st);
        return;
    }
    make_bad_inode(inode);
}

// The inode of a host file just found at rel (one reference).
struct inode *inode_for(struct super_block *sb, const std::string &rel, const struct stat &st)
{
    // The path is stored before the inode is handed out, since later operations on the inode find
    // the host file through it.
    remember(sb, (unsigned long)st.st_ino, rel);
    bool fresh;
    struct inode *inode = lx::iget_locked_lx(sb, (unsigned long)st.st_ino, &fresh);
    // An inode already in the cache is filled again, so finding a name also brings old attributes
    // up to date. A fresh one has to be filled before it is unlocked, or a task waiting for it
    // would see it empty.
    fill_inode(inode, st);
    if (fresh)
        lx::unlock_new_inode_lx(inode);
    return inode;
}

int host_lstat(const std::string &path, struct stat *st)
{
    lx::Blocking b;
    // errno is read while b still exists, because code that runs as b ends could overwrite it.
    return lstat(path.c_str(), st) == 0 ? 0 : -errno;
}

struct dentry *hostfs_lookup(struct inode *dir, struct dentry *dentry)
{
    std::string rel = child_rel(dir, dentry);
    struct stat st;
    // Set before the result is known, so a dentry for a missing name is checked again later as
    // well.
    dentry->d_op = &hostfs_dops;
    int e = host_lstat(host_path(dir->i_sb, rel), &st);
    if (e) {
        // A missing name is not an error here: it becomes a dentry without an inode, which create
        // or mkdir can fill afterwards. Other failures, such as EACCES, go back as an error
        // pointer and nothing is added to the cache.
        if (e != -ENOENT && e != -ENOTDIR)
            return static_cast<struct dentry *>(ERR_PTR(e));
        d_add(dentry, nullptr);
        return nullptr;
    }
    d_add(dentry, inode_for(dir->i_sb, rel, st));
    return nullptr;
}

// Still the same host file (or still nothing)?
int hostfs_d_revalidate(struct dentry *dentry, int)
{
    if (IS_ROOT(dentry) || dentry->d_parent->d_inode == nullptr)
        return 1;
    struct stat st;
    int e = host_lstat(dentry_host_path(dentry), &st);
    // A negative dentry stays valid as long as lstat fails. Once a file appears at the name, 0 is
    // returned and the name is looked up anew.
    if (dentry->d_inode == nullptr)
        return e != 0;
    // If the name led to inode 40 and the host now has inode 57 there, the dentry is stale. The
    // same number counts as the same file, and its attributes are then refreshed.
    if (e || (unsigned long)st.st_ino != dentry->d_inode->i_ino)
        return 0;
    fill_inode(dentry->d_inode, st);
    return 1;
}

// A new host file at the dentry's name: the dentry gets its inode.
int instantiate(struct inode *dir, struct dentry *dentry)
{
    // Called after the host call has succeeded. It finds the new file by name, because the host
    // calls that make it do not return its inode number.
    std::string rel = child_rel(dir, dentry);
    struct stat st;
    int e = host_lstat(host_path(dir->i_sb, rel), &st);
    if (e)
        return e;
    // The new entry changed the directory's times on the host, and a new subdirectory can change
    // its link count.
    refresh(dir);
    d_instantiate(dentry, inode_for(dir->i_sb, rel, st));
    return 0;
}

int hostfs_create(struct inode *dir, struct dentry *dentry, int mode)
{
    std::string p = host_path(dir->i_sb, child_rel(dir, dentry));
    int fd;
    {
        lx::Blocking b;
        // O_EXCL makes a file that is already there fail with EEXIST instead of being taken over.
        // The mask drops the type bits, so 0100644 becomes 0644, and the host's umask still
        // applies. The descriptor is closed at once, as hostfs_open makes its own.
        fd = open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode & 07777);
        if (fd >= 0)
            close(fd);
    }
    return fd < 0 ? -errno : instantiate(dir, dentry);
}

int hostfs_mkdir(struct inode *dir, struct dentry *dentry, int mode)
{
    std::string p = host_path(dir->i_sb, child_rel(dir, dentry));
    int r;
    {
        lx::Blocking b;
        r = mkdir(p.c_str(), (mode_t)(mode & 07777)) == 0 ? 0 : -errno;
    }
    return r ? r : instantiate(dir, dentry);
}

int hostfs_symlink(struct inode *dir, struct dentry *dentry, const char *target)
{
    std::string p = host_path(dir->i_sb, child_rel(dir, dentry));
    int r;
    {
        lx::Blocking b;
        r = symlink(target, p.c_str()) == 0 ? 0 : -errno;
    }
    return r ? r : instantiate(dir, dentry);
}

int hostfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
    // The source is named through its dentry, so the link is made from the name the caller gave
    // even if the inode has others.
    std::string from = dentry_host_path(old_dentry);
    std::string p = host_path(dir->i_sb, child_rel(dir, dentry));
    int r;
    {
        lx::Blocking b;
        r = link(from.c_str(), p.c_str()) == 0 ? 0 : -errno;
    }
    if (r == 0)
        refresh(old_dentry->d_inode);
    return r ? r : instantiate(dir, dentry);
}

int host_remove(struct inode *dir, struct dentry *dentry, bool isdir)
{
    std::string p = host_path(dir->i_sb, child_rel(dir, dentry));
    int r;
    {
        lx::Blocking b;
        r = (isdir ? rmdir(p.c_str()) : unlink(p.c_str())) == 0 ? 0 : -errno;
    }
    if (r == 0) {
        refresh(dir);
        if (dentry->d_inode) {
            // An idle descriptor would keep the deleted file's blocks in use on the host. If the
            // file has other names, the next open just has to look up the path again.
            forget_kept(dir->i_sb, dentry->d_inode->i_ino);
            refresh(dentry->d_inode);
        }
    }
    return r;
}

int hostfs_unlink(struct inode *dir, struct dentry *dentry) { return host_remove(dir, dentry, false); }
int hostfs_rmdir(struct inode *dir, struct dentry *dentry) { return host_remove(dir, dentry, true); }

int hostfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry)
{
    std::string from_rel = child_rel(old_dir, old_dentry), to_rel = child_rel(new_dir, new_dentry);
    int r;
    {
        lx::Blocking b;
        r = rename(host_path(old_dir->i_sb, from_rel).c_str(), host_path(new_dir->i_sb, to_rel).c_str()) == 0 ? 0 : -errno;
    }
    if (r)
        return r;
    // When both names are links to one inode, nothing was replaced and its descriptors remain
    // good.
    if (new_dentry->d_inode && new_dentry->d_inode != old_dentry->d_inode)
        forget_kept(new_dir->i_sb, new_dentry->d_inode->i_ino); // replaced
    // What was known by the old name (and below it) is known by the new.
    std::lock_guard<std::mutex> lk(hostfs_mtx);
    for (auto &kv : HSB(old_dir->i_sb)->paths) {
        std::string &rel = kv.second;
        if (rel == from_rel)
            rel = to_rel;
        else if (rel.compare(0, from_rel.size() + 1, from_rel + "/") == 0)
            rel = to_rel + rel.substr(from_rel.size());
    }
    return 0;
}

// Lists the host directory; an entry's offset is its index in the listing.
int hostfs_readdir(struct file *file, void *dirent, filldir_t filldir)
{
    struct entry {
        std::string name;
        unsigned long ino;
        unsigned type;
    };
    std::vector<entry> entries;
    {
        lx::Blocking b;
        // The directory is read anew, in full, at every call. The entries are collected first so
        // that filldir runs after the host I/O is over, with the emulated CPU held again.
        DIR *d = opendir(inode_host_path(file->f_dentry->d_inode).c_str());
        if (d == nullptr)
            return -errno;
        while (struct dirent *e = readdir(d))
            entries.push_back({e->d_name, (unsigned long)e->d_ino, e->d_type});
        closedir(d);
    }
    for (size_t i = (size_t)file->f_pos; i < entries.size(); i++) {
        const entry &e = entries[i];
        // A nonzero result means the entry was not taken. f_pos then still points at it: if the
        // entry at index 3 is refused, f_pos stays 3 and the next call begins there.
        if (filldir(dirent, e.name.c_str(), (int)e.name.size(), (loff_t)i, e.ino, e.type))
            break;
        file->f_pos = (loff_t)i + 1;
    }
    return 0;
}

int hostfs_statfs(struct super_block *sb, struct kstatfs *buf)
{
    struct statvfs vs;
    {
        lx::Blocking b;
        if (statvfs(HSB(sb)->root.c_str(), &vs) != 0)
            return -errno;
    }
    // The host counts in units of f_frsize, while the result has to be in units of s_blocksize.
    // 1000 host blocks of 4096 bytes become 4000 blocks of 1024. The product is formed before the
    // division, so a fragment smaller than the block size is not rounded to zero.
    unsigned long long scale = vs.f_frsize && sb->s_blocksize ? (unsigned long long)vs.f_frsize : 1;
    buf->f_type = 0x686f7374; // "host"
    buf->f_bsize = (long)sb->s_blocksize;
    buf->f_blocks = (long)(vs.f_blocks * scale / sb->s_blocksize);
    buf->f_bfree = (long)(vs.f_bfree * scale / sb->s_blocksize);
    buf->f_bavail = (long)(vs.f_bavail * scale / sb->s_blocksize);
    buf->f_files = (long)vs.f_files;
    buf->f_ffree = (long)vs.f_ffree;
    buf->f_namelen = (long)vs.f_namemax;
    return 0;
}

int hostfs_revalidate(struct dentry *dentry)
{
    // A dentry without an inode has nothing to refresh and also gives 0.
    if (dentry->d_inode)
        refresh(dentry->d_inode);
    return 0;
}

void hostfs_truncate(struct inode *inode)
{
    // The caller has already put the new length in i_size; here the host file is made to match it.
    if (truncate(inode_host_path(inode).c_str(), inode->i_size) == 0)
        refresh(inode);
}

int hostfs_setattr(struct dentry *dentry, struct iattr *attr)
{
    struct inode *inode = dentry->d_inode;
    // Permission is decided by the layer's own rules before anything on the host is touched.
    int e = inode_change_ok(inode, attr);
    if (e)
        return e;
    std::string p = inode_host_path(inode);
    {
        lx::Blocking b;
        // The size is changed before the mode, so a new mode without write permission cannot make
        // this truncate fail.
        if ((attr->ia_valid & ATTR_SIZE) && truncate(p.c_str(), attr->ia_size) != 0)
            return -errno;
        if ((attr->ia_valid & ATTR_MODE) && chmod(p.c_str(), attr->ia_mode & 07777) != 0)
            return -errno;
        if ((attr->ia_valid & (ATTR_UID | ATTR_GID)) &&
            lchown(p.c_str(), (attr->ia_valid & ATTR_UID) ? attr->ia_uid : (uid_t)-1,
                   (attr->ia_valid & ATTR_GID) ? attr->ia_gid : (gid_t)-1) != 0)
            return -errno;
        if (attr->ia_valid & (ATTR_ATIME_SET | ATTR_MTIME_SET)) {
            struct utimbuf u = {attr->ia_atime, attr->ia_mtime};
            if (utime(p.c_str(), &u) != 0)
                return -errno;
        }
    }
    e = inode_setattr(inode, attr);
    // Reads back what the host really stored, which may differ from what was asked for.
    refresh(inode);
    return e;
}

int hostfs_readlink(struct dentry *dentry, char *buf, int len)
{
    char tmp[PATH_MAX];
    ssize_t n = readlink(inode_host_path(dentry->d_inode).c_str(), tmp, sizeof tmp);
    if (n < 0)
        return -errno;
    // A target longer than the buffer is cut to len, and no terminating zero is added.
    if (n > len)
        n = len;
    if (copy_to_user(buf, tmp, (unsigned long)n))
        return -EFAULT;
    return (int)n;
}

int hostfs_follow_link(struct dentry *dentry, struct nameidata *nd)
{
    char tmp[PATH_MAX];
    // One byte is held back for the zero added below, since readlink does not terminate the
    // string.
    ssize_t n = readlink(inode_host_path(dentry->d_inode).c_str(), tmp, sizeof tmp - 1);
    if (n < 0) {
        path_release(nd);
        return -errno;
    }
    tmp[n] = 0;
    return vfs_follow_link(nd, tmp);
}

// A kept descriptor of the inode's file (taken out of the keeper), if it is
// still that file and still has a name; else -1.
int take_kept(struct inode *inode)
{
    int fd = -1;
    {
        std::lock_guard<std::mutex> lk(hostfs_mtx);
        for (kept_fd &k : HSB(inode->i_sb)->kept) {
            if (k.fd >= 0 && k.ino == inode->i_ino) {
                fd = k.fd;
                // Emptying the slot gives this opener sole use of the descriptor. Otherwise
                // keep_fd could close it to make room while it was being read or written.
                k.fd = -1;
                break;
            }
        }
    }
    struct stat st;
    // The file may have been deleted behind the layer's back. A descriptor with no links left
    // would send writes to a file nobody can find by name, so it is closed and hostfs_open goes by
    // path.
    if (fd >= 0 && (fstat(fd, &st) != 0 || (unsigned long)st.st_ino != inode->i_ino || st.st_nlink == 0)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// LINUX24_KEEP_FDS=0 closes every descriptor at its release (to compare).
bool keeping()
{
    // The environment is read once, at the first call; later changes have no effect. A value that
    // starts with 0 turns keeping off, and an unset or empty one leaves it on.
    static const bool on = [] {
        const char *e = getenv("LINUX24_KEEP_FDS");
        return !(e && *e == '0');
    }();
    return on;
}

// Keeps a read-write descriptor of a regular file; closes what it cannot keep.
void keep_fd(struct inode *inode, int fd)
{
    // Holds whatever must be closed at the end: fd itself if it is not kept, the descriptor pushed
    // out of a full table, or -1 if a free slot took it.
    int drop = fd;
    // a descriptor opened read-only (the file was not writable) is not kept
    int fl = fcntl(fd, F_GETFL);
    // hostfs_open hands out a kept descriptor without looking at its mode, so one that cannot
    // write would break a later writer.
    bool writable = fl >= 0 && (fl & O_ACCMODE) == O_RDWR;
    {
        std::lock_guard<std::mutex> lk(hostfs_mtx);
        hostfs_sb *h = HSB(inode->i_sb);
        if (writable && S_ISREG(inode->i_mode) && keeping()) {
            kept_fd *slot = &h->kept[0];
            for (kept_fd &k : h->kept) {
                // The first free slot ends the search. In a full table the smallest used wins: of
                // 5, 9 and 3, the slot with 3 is given up.
                if (k.fd < 0) {
                    slot = &k;
                    break;
                }
                if (k.used < slot->used)
                    slot = &k;
            }
            drop = slot->fd;
            slot->fd = fd;
            slot->ino = inode->i_ino;
            slot->used = ++h->kept_clock;
        }
    }
    if (drop >= 0)
        close(drop);
}

// The file went from the host directory: its kept descriptors go too.
void forget_kept(struct super_block *sb, unsigned long ino)
{
    // The search does not stop at the first match, because the same file may have been kept more
    // than once.
    std::vector<int> drop;
    {
        std::lock_guard<std::mutex> lk(hostfs_mtx);
        for (kept_fd &k : HSB(sb)->kept) {
            if (k.fd >= 0 && k.ino == ino) {
                drop.push_back(k.fd);
                k.fd = -1;
            }
        }
    }
    for (int fd : drop)
        close(fd);
}

int hostfs_open(struct inode *inode, struct file *file)
{
    if (S_ISREG(inode->i_mode)) {
        // A hit saves the path lookup. The descriptor's own offset does not matter, since reads
        // and writes pass their position explicitly.
        int fd = take_kept(inode);
        if (fd >= 0) {
            file->private_data = reinterpret_cast<void *>((intptr_t)fd);
            return 0;
        }
    }
    std::string p = inode_host_path(inode);
    // Read-write is tried whatever mode the opener asked for, so the descriptor can serve any
    // later open. Directories and files that may not be written fall back to read-only.
    int fd = open(p.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && (errno == EISDIR || errno == EACCES || errno == EROFS))
        fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    file->private_data = reinterpret_cast<void *>((intptr_t)fd);
    return 0;
}

int hostfs_release(struct inode *inode, struct file *file)
{
    // The descriptor belongs to keep_fd from here on, which stores or closes it. Directory
    // descriptors come this way too and are closed.
    keep_fd(inode, (int)(intptr_t)file->private_data);
    return 0;
}

ssize_t hostfs_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    int fd = (int)(intptr_t)file->private_data;
    // Data passes through this buffer so that the copy to the user can catch faults. A read of
    // 150000 bytes goes as 65536, 65536 and 18928.
    char tmp[65536];
    size_t done = 0;
    while (done < count) {
        size_t chunk = count - done < sizeof tmp ? count - done : sizeof tmp;
        ssize_t n;
        {
            lx::Blocking b; // a wait on I/O
            n = pread(fd, tmp, chunk, *ppos);
            if (n < 0)
                n = -errno;
        }
        if (n < 0)
            return done ? (ssize_t)done : n;
        // Zero means end of file. A short read that is not zero just goes round again.
        if (n == 0)
            break;
        // The position moves only after the copy has worked, so data that did not reach the user
        // is not skipped.
        if (copy_to_user(buf + done, tmp, (unsigned long)n))
            return done ? (ssize_t)done : -EFAULT;
        done += (size_t)n;
        *ppos += n;
    }
    return (ssize_t)done;
}

ssize_t hostfs_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    int fd = (int)(intptr_t)file->private_data;
    struct inode *inode = file->f_dentry->d_inode;
    char tmp[65536];
    size_t done = 0;
    // Checked before any data is copied or written, so a forced failure leaves the host file and
    // the position unchanged.
    if (fail_writes_errno)
        return -fail_writes_errno;
    while (done < count) {
        size_t chunk = count - done < sizeof tmp ? count - done : sizeof tmp;
        if (copy_from_user(tmp, buf + done, (unsigned long)chunk))
            return done ? (ssize_t)done : -EFAULT;
        ssize_t n;
        {
            lx::Blocking b;
            n = pwrite(fd, tmp, chunk, *ppos);
            if (n < 0)
                n = -errno;
        }
        if (n < 0)
            return done ? (ssize_t)done : n;
        done += (size_t)n;
        *ppos += n;
        // A short write ends the loop and its count is returned; the caller decides whether to go
        // on.
        if ((size_t)n < chunk)
            break;
    }
    struct stat st;
    // The size and times come through the descriptor, which needs no path and still works if the
    // file has been renamed.
    if (fstat(fd, &st) == 0)
        fill_inode(inode, st);
    return (ssize_t)done;
}

// Kernel buffers go to the host in one vectored call; a user's go piece by
// piece through the copies that catch faults.
ssize_t hostfs_rdwrv(struct file *file, const struct iovec *iov, unsigned long n, loff_t *ppos, bool wr)
{
    // The host rejects more than IOV_MAX segments in one call, so longer vectors take the loop
    // even when they hold kernel buffers.
    if (!segment_eq(get_fs(), KERNEL_DS) || n > IOV_MAX) {
        ssize_t done = 0;
        for (unsigned long i = 0; i < n; i++) {
            ssize_t r = wr ? hostfs_write(file, static_cast<const char *>(iov[i].iov_base), iov[i].iov_len, ppos)
                           : hostfs_read(file, static_cast<char *>(iov[i].iov_base), iov[i].iov_len, ppos);
            if (r < 0)
                return done ? done : r;
            done += r;
            // Going on after a short segment would leave a gap in the caller's buffers. With two
            // segments of 4096 and 5000 bytes left in the file, the reads give 4096 and 904, and
            // the result is 5000.
            if ((size_t)r < iov[i].iov_len)
                break;
        }
        return done;
    }
    // The vectored path does not go through hostfs_write, so the forced failure is checked here as
    // well.
    if (wr && fail_writes_errno)
        return -fail_writes_errno;
    int fd = (int)(intptr_t)file->private_data;
    ssize_t r;
    {
        lx::Blocking b;
        r = wr ? pwritev(fd, iov, (int)n, *ppos) : preadv(fd, iov, (int)n, *ppos);
        if (r < 0)
            r = -errno;
    }
    if (r > 0)
        *ppos += r;
    // For the same reason the inode's size and times have to be brought up to date here.
    if (wr) {
        struct stat st;
        if (fstat(fd, &st) == 0)
            fill_inode(file->f_dentry->d_inode, st);
    }
    return r;
}

ssize_t hostfs_readv(struct file *file, const struct iovec *iov, unsigned long n, loff_t *ppos)
{
    return hostfs_rdwrv(file, iov, n, ppos, false);
}

ssize_t hostfs_writev(struct file *file, const struct iovec *iov, unsigned long n, loff_t *ppos)
{
    return hostfs_rdwrv(file, iov, n, ppos, true);
}

loff_t hostfs_llseek(struct file *file, loff_t off, int whence)
{
    // An unknown whence gets base 0 here and is refused by the next test.
    loff_t base = whence == SEEK_CUR ? file->f_pos : whence == SEEK_END ? file->f_dentry->d_inode->i_size : 0;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
        return -EINVAL;
    // With a size of 100, SEEK_END and -30 gives 70, while -130 is refused. Positions past the end
    // are allowed. For a directory the position is an index into hostfs_readdir's listing.
    if (base + off < 0)
        return -EINVAL;
    file->f_pos = base + off;
    return file->f_pos;
}

int hostfs_fsync(struct file *file, struct dentry *, int datasync)
{
    int fd = (int)(intptr_t)file->private_data;
    return (datasync ? fdatasync(fd) : fsync(fd)) == 0 ? 0 : -errno;
}

// These tables are filled by position, so each entry must stand at the place of its member in the
// structure's declaration. A change to the structure means recounting the nullptr entries.
struct inode_operations hostfs_file_iops = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    hostfs_truncate, nullptr, hostfs_revalidate, hostfs_setattr, nullptr};
struct inode_operations hostfs_dir_iops = {
    hostfs_create, hostfs_lookup, hostfs_link, hostfs_unlink, hostfs_symlink, hostfs_mkdir, hostfs_rmdir, nullptr,
    hostfs_rename, nullptr, nullptr, nullptr, nullptr, hostfs_revalidate, hostfs_setattr, nullptr};
struct dentry_operations hostfs_dops = {hostfs_d_revalidate, nullptr, nullptr, nullptr, nullptr, nullptr};
struct inode_operations hostfs_link_iops = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, hostfs_readlink,
    hostfs_follow_link, nullptr, nullptr, hostfs_revalidate, nullptr, nullptr};
struct file_operations hostfs_file_fops = {
    nullptr, hostfs_llseek, hostfs_read, hostfs_write, nullptr, nullptr, nullptr, nullptr, hostfs_open, nullptr,
    hostfs_release, hostfs_fsync, nullptr, nullptr, hostfs_readv, hostfs_writev, nullptr, nullptr};
// Open and release are shared with files, but listing does not use the descriptor: hostfs_readdir
// opens the directory by its path.
struct file_operations hostfs_dir_fops = {
    nullptr, hostfs_llseek, generic_read_dir, nullptr, hostfs_readdir, nullptr, nullptr, nullptr, hostfs_open, nullptr,
    hostfs_release, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

void hostfs_put_super(struct super_block *sb)
{
    // hostfs_sb has no destructor that closes descriptors, so they are closed before it is
    // deleted.
    for (kept_fd &k : HSB(sb)->kept) {
        if (k.fd >= 0)
            close(k.fd);
    }
    delete HSB(sb);
    sb->u.generic_sbp = nullptr;
}

struct super_operations hostfs_sops = {hostfs_read_inode, nullptr, nullptr, nullptr, nullptr, nullptr, hostfs_put_super,
                                       nullptr, nullptr, nullptr, hostfs_statfs, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr};

// data: the host directory; the block size comes from pending_bs.
struct super_block *hostfs_read_super(struct super_block *sb, void *data, int)
{
    const char *dir = static_cast<const char *>(data);
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
        return nullptr;
    auto *h = new hostfs_sb;
    h->root = dir;
    // "/data//" becomes "/data", while "/" is left alone by the size test. host_path relies on
    // there being no slash at the end.
    while (h->root.size() > 1 && h->root.back() == '/')
        h->root.pop_back();
    // Written directly and not through remember, because vfs_boot calls this with hostfs_mtx held.
    // It is also the starting point of find_by_scan.
    h->paths[(unsigned long)st.st_ino] = "";
    sb->u.generic_sbp = h;
    unsigned long bs = pending_bs;
    // Zero means no size was asked for: the host's own is used, or 4096 if the host does not tell.
    if (bs == 0) {
        struct statvfs vs;
        bs = statvfs(dir, &vs) == 0 ? vs.f_bsize : 4096;
    }
    sb->s_blocksize = bs;
    sb->s_blocksize_bits = 0;
    // Finds the smallest power of two that is not below bs: 4096 gives 12, and 3000 gives 12 too.
    while ((1UL << sb->s_blocksize_bits) < bs)
        sb->s_blocksize_bits++;
    sb->s_dev = (kdev_t)st.st_dev;
    sb->s_op = &hostfs_sops;
    sb->s_maxbytes = 0x7fffffffffffffffULL;
    bool fresh;
    struct inode *root = lx::iget_locked_lx(sb, (unsigned long)st.st_ino, &fresh);
    fill_inode(root, st);
    lx::unlock_new_inode_lx(root);
    sb->s_root = d_alloc_root(root);
    return sb;
}

struct file_system_type hostfs_type = {"hostfs", 0, hostfs_read_super, nullptr, nullptr, nullptr};
} // namespace

void lx::vfs_boot()
{
    // Held through the whole boot, so a second caller waits and then finds the root ready.
    // hostfs_read_super must therefore not take this lock.
    std::lock_guard<std::mutex> lk(hostfs_mtx);
    if (booted)
        return;
    booted = true;
    register_filesystem(&hostfs_type);
    std::string root = pending_root;
    // A directory given to lx_set_root comes first, then a non-empty LINUX24_ROOT, then "/".
    if (root.empty()) {
        const char *env = getenv("LINUX24_ROOT");
        root = env && *env ? env : "/";
    }
    struct super_block *sb = lx::alloc_super(&hostfs_type);
    if (hostfs_read_super(sb, const_cast<char *>(root.c_str()), 0) == nullptr)
        panic("linux24: cannot mount the host directory %s as the root", root.c_str());
    sb->s_flags |= MS_ACTIVE;
    auto *mnt = static_cast<struct vfsmount *>(calloc(1, sizeof(struct vfsmount)));
    INIT_LIST_HEAD(&mnt->mnt_hash);
    INIT_LIST_HEAD(&mnt->mnt_mounts);
    INIT_LIST_HEAD(&mnt->mnt_child);
    INIT_LIST_HEAD(&mnt->mnt_list);
    // A mount that is its own parent marks the top of the tree, so a walk upwards stops here. Its
    // mount point is its own root for the same reason.
    mnt->mnt_parent = mnt;
    // The mount takes its own reference, separate from the one the superblock holds through
    // s_root.
    mnt->mnt_root = dget(sb->s_root);
    mnt->mnt_mountpoint = mnt->mnt_root;
    mnt->mnt_sb = sb;
    atomic_set(&mnt->mnt_count, 1);
    root_mnt = mnt;
}

extern "C" int lx_set_root(const char *hostdir, unsigned long blocksize)
{
    std::lock_guard<std::mutex> lk(hostfs_mtx);
    // After boot the root cannot change. Repeating the same string is accepted, but the comparison
    // is by text: "/data/" after "/data" gives -EBUSY, as does any call with a non-empty path when
    // boot took its root from elsewhere.
    if (booted)
        return pending_root == hostdir ? 0 : -EBUSY;
    struct stat st;
    if (stat(hostdir, &st) != 0 || !S_ISDIR(st.st_mode))
        return -ENOTDIR;
    // Only noted here; vfs_boot uses both values when it mounts the root, so this has to be called
    // before then.
    pending_root = hostdir;
    pending_bs = blocksize;
    return 0;
}

// Takes a positive errno, which the write functions negate: ENOSPC makes them return -ENOSPC. It
// stays in force until a call with 0, for all files, and does not affect reads or truncation.
extern "C" void lx_hostfs_fail_writes(int err) { fail_writes_errno = err; }
