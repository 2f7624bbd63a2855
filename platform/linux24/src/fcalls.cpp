// System calls on file descriptors: open, close, dup, read, write, pread,
// pwrite, lseek, fstat, ftruncate, fchmod, fsync, getdents, fcntl, ioctl,
// fstatfs, umask and sync, each as 2.4 runs it (which operations it
// reaches, in which order, under which locks).
#include "vfs_private.h"

#include <cstdlib>
#include <sys/ioctl.h>

using namespace lx;

namespace {
// Shared between do_getdents and fill_record: the file system's readdir hands it back untouched as
// cb for each entry. current_dir is the user address for the next record and count the bytes still
// free from there.
struct getdents_callback {
    char *current_dir;
    char *previous; // the last record written, whose d_off the next fills in
    int count;
    // The result when no record was stored; do_getdents replaces it with the byte count as soon as
    // previous is set.
    int error;
    bool wide; // getdents64 records
};

// The filldir callback that vfs_readdir passes to the file system: lays out one entry as a
// kernel-side record, copies it to the user buffer and advances buf. Returns 0 to go on; a
// negative value asks readdir to stop. buf advances only after a complete copy, so a failure
// leaves the earlier records and previous as they were.
int fill_record(void *cb, const char *name, int namlen, loff_t offset, ino_t ino, unsigned int d_type)
{
    auto *buf = static_cast<getdents_callback *>(cb);
    int head = buf->wide ? LX_DIRENT64_NAME_OFFSET : LX_DIRENT_NAME_OFFSET;
    int align = buf->wide ? 8 : 4;
    // Header, name and NUL, rounded up so that the next record starts aligned. With a 19-byte
    // head, 8-byte alignment and a 3-byte name: (19 + 3 + 1 + 7) & ~7 = 24.
    int reclen = (head + namlen + 1 + align - 1) & ~(align - 1);
    buf->error = -EINVAL; // kept only when not even one record fits
    if (namlen < 0 || reclen > buf->count)
        return -EINVAL;
    if (buf->previous) {
        // The previous record's d_off is where the listing goes on after it.
        bool bad = buf->wide ? put_user((s64)offset, &reinterpret_cast<struct linux_dirent64 *>(buf->previous)->d_off)
                             : put_user((unsigned long)offset, &reinterpret_cast<struct linux_dirent *>(buf->previous)->d_off);
        if (bad) {
            buf->error = -EFAULT;
            return -EFAULT;
        }
    }
    // The local buffer holds any name up to NAME_MAX with its NUL and at most 7 bytes of padding;
    // only a longer name needs the heap.
    char rec[LX_DIRENT64_NAME_OFFSET + NAME_MAX + 16];
    char *big = nullptr, *r = rec;
    if (reclen > (int)sizeof rec)
        r = big = static_cast<char *>(malloc((size_t)reclen));
    // Zeroing supplies the name's NUL, since the memcpy below copies namlen bytes without one, and
    // keeps stale memory in the padding from reaching the user.
    memset(r, 0, (size_t)reclen);
    if (buf->wide) {
        auto *d = reinterpret_cast<struct linux_dirent64 *>(r);
        d->d_ino = ino;
        // Not known yet: the offset of this entry's successor arrives with the next call, or from
        // f_pos in do_getdents if this turns out to be the last record.
        d->d_off = 0;
        d->d_reclen = (unsigned short)reclen;
        d->d_type = (unsigned char)d_type;
    } else {
        auto *d = reinterpret_cast<struct linux_dirent *>(r);
        d->d_ino = ino;
        d->d_off = 0;
        d->d_reclen = (unsigned short)reclen;
    }
    memcpy(r + head, name, (size_t)namlen);
    bool bad = copy_to_user(buf->current_dir, r, (unsigned long)reclen) != 0;
    free(big);
    if (bad) {
        buf->error = -EFAULT;
        return -EFAULT;
    }
    buf->previous = buf->current_dir;
    buf->current_dir += reclen;
    buf->count -= reclen;
    return 0;
}

long do_getdents(unsigned int fd, void *dirent, unsigned int count, bool wide)
{
    struct file *file = fget(fd);
    if (file == nullptr)
        return -EBADF;
    getdents_callback buf = {static_cast<char *>(dirent), nullptr, (int)count, 0, wide};
    long error = vfs_readdir(file, fill_record, &buf);
    // A negative result from vfs_readdir is returned as it is, without looking at the records
    // stored so far.
    if (error >= 0) {
        error = buf.error;
        if (buf.previous) {
            // Records were delivered: they stand, whatever stopped the listing.
            bool bad = wide ? put_user((s64)file->f_pos, &reinterpret_cast<struct linux_dirent64 *>(buf.previous)->d_off)
                            : put_user((unsigned long)file->f_pos, &reinterpret_cast<struct linux_dirent *>(buf.previous)->d_off);
            // Bytes used, not records: a count of 512 with 464 left over returns 48.
            error = bad ? -EFAULT : (long)count - buf.count;
        }
    }
    fput(file);
    return error;
}

// Common to read and pread. pos is either the file's own f_pos or the caller's private copy, and
// the file operation advances whichever it gets. The mode test comes first, so a write-only
// descriptor gives -EBADF even where the file has no read operation.
ssize_t do_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
    if (!(file->f_mode & FMODE_READ))
        return -EBADF;
    if (file->f_op == nullptr || file->f_op->read == nullptr)
        return -EINVAL;
    return file->f_op->read(file, buf, count, pos);
}

ssize_t do_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    if (file->f_op == nullptr || file->f_op->write == nullptr)
        return -EINVAL;
    return file->f_op->write(file, buf, count, pos);
}

// Uses the file system's own llseek where there is one. Callers have already limited origin to 0,
// 1 or 2, which default_llseek relies on, as it doesn't reject other values.
loff_t llseek(struct file *file, loff_t offset, int origin)
{
    if (file->f_op && file->f_op->llseek)
        return file->f_op->llseek(file, offset, origin);
    return default_llseek(file, offset, origin);
}

// Writes the file out in three steps under i_sem: start the dirty pages, let the file system's
// fsync run, then wait for the pages. The steps after a failure still run, and the first error is
// the one returned. datasync is passed through to the file system.
long do_fsync(unsigned int fd, int datasync)
{
    struct file *file = fget(fd);
    if (file == nullptr)
        return -EBADF;
    // Stays the result when the file has no fsync operation.
    long ret = -EINVAL;
    if (file->f_op && file->f_op->fsync) {
        struct dentry *dentry = file->f_dentry;
        struct inode *inode = dentry->d_inode;
        down(&inode->i_sem);
        ret = filemap_fdatasync(inode->i_mapping);
        int err = file->f_op->fsync(file, dentry, datasync);
        if (err && !ret)
            ret = err;
        err = filemap_fdatawait(inode->i_mapping);
        if (err && !ret)
            ret = err;
        up(&inode->i_sem);
    }
    fput(file);
    return ret;
}

// Puts file in the lowest free slot from start on, finding and filling it under one hold of the
// lock so that two threads can't pick the same number. It takes no reference: on success the
// caller's reference belongs to the table, on failure the caller must drop it.
long dupfd(struct file *file, unsigned int start)
{
    struct files_lx *files = task_files(get_current());
    std::lock_guard<std::mutex> lk(files->lock);
    for (unsigned fd = start; fd < (unsigned)files_lx::max_fds; fd++) {
        if (!files->used[fd]) {
            files->used[fd] = true;
            files->cloexec[fd] = false;
            files->fd[fd] = file;
            return fd;
        }
    }
    return -EMFILE;
}
} // namespace

// Runs the file system's readdir under i_sem, then i_zombie, then the kernel lock, released in the
// reverse order. The filler therefore runs with all three held.
extern "C" int vfs_readdir(struct file *file, filldir_t filler, void *buf)
{
    struct inode *inode = file->f_dentry->d_inode;
    if (file->f_op == nullptr || file->f_op->readdir == nullptr)
        return -ENOTDIR;
    down(&inode->i_sem);
    down(&inode->i_zombie);
    int res = -ENOENT;
    // Tested under the locks, because the directory may have been removed while this task waited
    // for them; a dead one gives -ENOENT.
    if (!IS_DEADDIR(inode)) {
        lock_kernel();
        res = file->f_op->readdir(file, buf, filler);
        unlock_kernel();
    }
    up(&inode->i_zombie);
    up(&inode->i_sem);
    return res;
}

// Reserves a descriptor before opening, so a full table fails before the file is created or
// truncated. The file goes into the table last: until fd_install, fget on the reserved number
// finds nothing.
extern "C" long sys_open(const char *filename, int flags, int mode)
{
    char *tmp = getname(filename);
    if (IS_ERR(tmp))
        return PTR_ERR(tmp);
    long fd = get_unused_fd();
    if (fd >= 0) {
        struct file *f = filp_open(tmp, flags, mode);
        if (IS_ERR(f)) {
            // The open failed, so the number must go back, or the slot would stay taken with no
            // file in it.
            put_unused_fd((int)fd);
            fd = PTR_ERR(f);
        } else {
            fd_install((int)fd, f);
        }
    }
    putname(tmp);
    return fd;
}

// Empties the slot under the lock, then closes the file after letting go of it, since flush may
// sleep. Of two threads closing one number, the second finds nullptr and gets -EBADF. A number
// reserved by an open still in progress gives -EBADF as well and stays reserved.
extern "C" long sys_close(unsigned int fd)
{
    struct files_lx *files = task_files(get_current());
    struct file *filp;
    {
        std::lock_guard<std::mutex> lk(files->lock);
        if (fd >= (unsigned)files_lx::max_fds || files->fd[fd] == nullptr)
            return -EBADF;
        filp = files->fd[fd];
        files->fd[fd] = nullptr;
        files->used[fd] = false;
        files->cloexec[fd] = false;
    }
    return filp_close(filp, files);
}

// The reference from fget becomes the new descriptor's, hence no fput on success. Both numbers
// name one file record, so they share position and flags, while close-on-exec starts cleared for
// the new one.
extern "C" long sys_dup(unsigned int fildes)
{
    struct file *file = fget(fildes);
    if (file == nullptr)
        return -EBADF;
    long fd = dupfd(file, 0);
    if (fd < 0)
        fput(file);
    return fd;
}

// Passes the address of f_pos, so the read moves the position shared by all descriptors of this
// file record. The fget reference keeps the record alive if another thread closes fd meanwhile.
extern "C" long sys_read(unsigned int fd, char *buf, size_t count)
{
    struct file *file = fget(fd);
    if (file == nullptr)
        return -EBADF;
    ssize_t r = do_read(file, buf, count, &file->f_pos);
    fput(file);
    return r;
}

extern "C" long sys_write(unsigned int fd, const char *buf, size_t count)
{
    struct file *file = fget(fd);
    if (file == nullptr)
        return -EBADF;
    ssize_t r = do_write(file, buf, count, &file->f_pos);
    fput(file);
    return r;
}

// Passes the address of its own parameter pos, so f_pos doesn't move. A negative position is
// refused before the descriptor is looked up.
extern "C" long sys_pread(unsigned int fd, char *buf, size_t count, loff_t pos)
{
    if (pos < 0)
        return -EINVAL;
    struct file *file = fget(fd);
    if (file == nullptr)
        return -EBADF;
    ssize_t r = do_read(file, buf, count, &pos);
    fput(file);
    return r;
}

// Like sys_pread, leaves f_pos alone. With O_APPEND set, generic_file_write still replaces the
// given position with the end of the file.
extern "C" long sys_pwrite(unsigned int fd, const char *buf, size_t count, loff_t pos)
{
    if (pos < 0)
        return -EINVAL;
    struct file *file = fget(fd);
    if (file == nullptr)
        return -EBADF;
    ssize_t r = do_write(file, buf, count, &pos);
    fput(file);
    return r;
}

extern "C" long sys_lseek(unsigned int fd, long offset, unsigned int origin)
{
    struct file *file = fget(fd);
    if (file == nullptr)
        return -EBADF;
    long r = -EINVAL;
    if (origin <= 2) {
        loff_t res = llseek(file, offset, (int)origin);
        r = (long)res;
        // Where long has 32 bits, a position of 0x80000000 doesn't survive the conversion and
        // gives -EOVERFLOW, though the file position has already moved.
        if (res != (loff_t)r)
            r = -EOVERFLOW;
    }
    fput(file);
    return r;
}

extern "C" long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, loff_t *result,
                           unsigned int origin)
{
    struct file *file = fget(fd);
    if (file == nullptr)
        return -EBADF;
    long r = -EINVAL;
    if (origin <= 2) {
        // Joins the two halves: high 1 and low 0x10 make 0x100000010.
        loff_t offset = (loff_t)(((unsigned long long)offset_high << 32) | offset_low);
        loff_t res = llseek(file, offset, (int)origin);
        r = (long)res;
        // The new position goes to the caller through result and the call itself returns 0; a
        // failed store gives -EFAULT with the position already changed.
        if (res >= 0)
            r = put_user(res, result) ? -EFAULT : 0;
    }
    fput(file);
    return r;
}

extern "C" long sys_fstat(unsigned int fd, struct lx_stat *statbuf)
{
    struct file *file = fget(fd);
    if (file == nullptr)
        return -EBADF;
    long r = stat_dentry(file->f_dentry, statbuf);
    fput(file);
    return r;
}

extern "C" long sys_ftruncate(unsigned int fd, long length)
{
    if (length < 0)
        return -EINVAL;
    struct file *file = fget(fd);
    if (file == nullptr)
        return -EBADF;
    struct inode *inode = file->f_dentry->d_inode;
    long r = -EINVAL;
    // A descriptor not open for writing gives -EINVAL here, not -EBADF, and so does anything but a
    // regular file.
    if (!S_ISREG(inode->i_mode) || !(file->f_mode & FMODE_WRITE))
        r = -EINVAL;
    else if (inode->i_flags & S_APPEND)
        r = -EPERM;
    else
        r = do_truncate(file->f_dentry, length);
    fput(file);
    return r;
}

extern "C" long sys_fchmod(unsigned int fd, unsigned int mode)
{
    struct file *file = fget(fd);
    if (file == nullptr)
        return -EBADF;
    struct iattr a;
    memset(&a, 0, sizeof a);
    a.ia_mode = (umode_t)mode;
    a.ia_valid = ATTR_MODE | ATTR_CTIME;
    long r = setattr_dentry(file->f_dentry, &a);
    fput(file);
    return r;
}

extern "C" long sys_fsync(unsigned int fd) { return do_fsync(fd, 0); }
extern "C" long sys_fdatasync(unsigned int fd) { return do_fsync(fd, 1); }

extern "C" long sys_getdents(unsigned int fd, void *dirent, unsigned int count)
{
    return do_getdents(fd, dirent, count, false);
}

extern "C" long sys_getdents64(unsigned int fd, void *dirent, unsigned int count)
{
    return do_getdents(fd, dirent, count, true);
}

// Holds its own reference to the file throughout, dropped at the single exit below. Because fget
// succeeded, fd is below max_fds and can index cloexec directly.
extern "C" long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
    struct file *filp = fget(fd);
    if (filp == nullptr)
        return -EBADF;
    long err = -EINVAL;
    struct files_lx *files = task_files(get_current());
    switch (cmd) {
    case F_DUPFD:
        err = -EINVAL;
        // A start outside the table is -EINVAL; a valid start with no free slot from there on is
        // -EMFILE, from dupfd.
        if (arg < (unsigned long)files_lx::max_fds) {
            // get_file adds a second reference for the new descriptor, since the one from fget is
            // dropped at the end; if dupfd fails, both have to go.
            err = dupfd(get_file(filp), (unsigned)arg);
            if (err < 0)
                fput(filp);
        }
        break;
    case F_GETFD: {
        std::lock_guard<std::mutex> lk(files->lock);
        err = files->cloexec[fd] ? 1 : 0;
        break;
    }
    case F_SETFD: {
        std::lock_guard<std::mutex> lk(files->lock);
        files->cloexec[fd] = arg & 1;
        err = 0;
        break;
    }
    case F_GETFL:
        err = filp->f_flags;
        break;
    case F_SETFL: {
        const unsigned settable = O_APPEND | O_NONBLOCK | O_NDELAY | O_DIRECT | FASYNC;
        lock_kernel();
        // Replaces just the settable bits, so the access mode and the rest survive: O_RDWR |
        // O_APPEND with an argument of O_NONBLOCK becomes O_RDWR | O_NONBLOCK.
        filp->f_flags = (filp->f_flags & ~settable) | ((unsigned)arg & settable);
        unlock_kernel();
        err = 0;
        break;
    }
    case F_GETLK:
        err = fcntl_getlk(fd, reinterpret_cast<struct lx_flock *>(arg));
        break;
    case F_SETLK:
    case F_SETLKW:
        err = fcntl_setlk(fd, cmd, reinterpret_cast<struct lx_flock *>(arg));
        break;
    default:
        err = -EINVAL;
    }
    fput(filp);
    return err;
}

// Handles the requests on the descriptor or its flags here and passes the rest to the file's ioctl
// operation, all under the kernel lock. files->lock nests inside the kernel lock here.
extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
    struct file *filp = fget(fd);
    if (filp == nullptr)
        return -EBADF;
    struct inode *inode = filp->f_dentry->d_inode;
    struct files_lx *files = task_files(get_current());
    long error = 0;
    lock_kernel();
    switch (cmd) {
    case FIOCLEX:
    case FIONCLEX: {
        std::lock_guard<std::mutex> lk(files->lock);
        files->cloexec[fd] = cmd == FIOCLEX;
        break;
    }
    case FIONBIO: {
        int on;
        if (get_user(on, reinterpret_cast<int *>(arg))) {
            error = -EFAULT;
            break;
        }
        if (on)
            filp->f_flags |= O_NONBLOCK;
        else
            filp->f_flags &= ~(unsigned)O_NONBLOCK;
        break;
    }
    default:
        // Remains the answer when neither the regular-file requests nor an ioctl operation takes
        // the command.
        error = -ENOTTY;
        if (S_ISREG(inode->i_mode) && cmd == FIGETBSZ) {
            error = put_user((int)(inode->i_sb ? inode->i_sb->s_blocksize : PAGE_SIZE), reinterpret_cast<int *>(arg));
        } else if (S_ISREG(inode->i_mode) && cmd == FIONREAD) {
            // Bytes from the position to the end: size 1000 at position 400 stores 600. For other
            // kinds of file the request goes to their own ioctl.
            error = put_user((int)(inode->i_size - filp->f_pos), reinterpret_cast<int *>(arg));
        } else if (filp->f_op && filp->f_op->ioctl) {
            error = filp->f_op->ioctl(inode, filp, cmd, arg);
        }
    }
    unlock_kernel();
    fput(filp);
    return error;
}

extern "C" long sys_fstatfs(unsigned int fd, struct kstatfs *buf)
{
    struct file *file = fget(fd);
    if (file == nullptr)
        return -EBADF;
    struct kstatfs tmp;
    long err = vfs_statfs(file->f_dentry->d_inode->i_sb, &tmp);
    // The answer is gathered in tmp first, so the user's buffer isn't touched when vfs_statfs
    // fails.
    if (err == 0 && copy_to_user(buf, &tmp, sizeof tmp))
        err = -EFAULT;
    fput(file);
    return err;
}

extern "C" long sys_umask(int mask)
{
    struct files_lx *files = task_files(get_current());
    int old = files->umask;
    // Keeps the nine permission bits: 01022 is stored as 022. The old mask is returned, and the
    // call has no failure.
    files->umask = mask & 0777;
    return old;
}

extern "C" long sys_sync(void)
{
    sync_supers();
    return 0;
}
