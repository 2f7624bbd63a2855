// Open files: each task's table of descriptors, the file records with their
// references, opening (dentry_open calls the file system's open) and the
// last close (flush on every close, release with the last reference).
#include "vfs_private.h"

#include <cstdlib>

using namespace lx;

namespace {
// Allocated and never deleted, so it still works when lx_proc_exit runs late in the life of the
// process. Guards the creation and removal of a task's table, not its contents.
std::mutex &files_create_mtx = *new std::mutex;
} // namespace

// Creates the table on a task's first use, so it doesn't return nullptr to its callers.
struct files_lx *lx::task_files(struct task_struct *t)
{
    std::lock_guard<std::mutex> lk(files_create_mtx);
    if (t->files == nullptr)
        t->files = new files_lx;
    return static_cast<struct files_lx *>(t->files);
}

// Unlike task_files, creates nothing: a task without a table gets the default 022.
int lx::task_umask()
{
    auto *files = static_cast<struct files_lx *>(get_current()->files);
    return files ? files->umask : 022;
}

// The table's address is the owner of POSIX locks; sys_close and exit_files hand the same pointer
// to filp_close.
extern "C" fl_owner_t lx_files_owner(void) { return task_files(get_current()); }

// Reserves the lowest free number by setting used while fd[] stays nullptr. The caller must follow
// with fd_install or put_unused_fd.
int lx::get_unused_fd()
{
    struct files_lx *files = task_files(get_current());
    std::lock_guard<std::mutex> lk(files->lock);
    for (int fd = 0; fd < files_lx::max_fds; fd++) {
        if (!files->used[fd]) {
            files->used[fd] = true;
            files->cloexec[fd] = false;
            return fd;
        }
    }
    return -EMFILE;
}

void lx::put_unused_fd(int fd)
{
    struct files_lx *files = task_files(get_current());
    std::lock_guard<std::mutex> lk(files->lock);
    files->used[fd] = false;
}

// Hands the caller's reference to the table; from here on other threads can find the file.
void lx::fd_install(int fd, struct file *f)
{
    struct files_lx *files = task_files(get_current());
    std::lock_guard<std::mutex> lk(files->lock);
    files->fd[fd] = f;
}

// Looks up and counts under one hold of the lock; otherwise a close in another thread could free
// the record in between. The caller owes an fput.
extern "C" struct file *fget(unsigned int fd)
{
    struct files_lx *files = task_files(get_current());
    std::lock_guard<std::mutex> lk(files->lock);
    if (fd >= (unsigned)files_lx::max_fds)
        return nullptr;
    struct file *f = files->fd[fd];
    if (f)
        atomic_inc(&f->f_count);
    return f;
}

extern "C" struct file *get_file(struct file *file)
{
    atomic_inc(&file->f_count);
    return file;
}

// The last reference releases the file in order: the file system's release while the record is
// whole, then the operations and the write access, then the memory. dentry and mnt are saved
// beforehand because they are dropped after the record is freed, and dropping the dentry may take
// the inode with it.
extern "C" void fput(struct file *file)
{
    if (!atomic_dec_and_test(&file->f_count))
        return;
    struct dentry *dentry = file->f_dentry;
    struct vfsmount *mnt = file->f_vfsmnt;
    struct inode *inode = dentry->d_inode;
    if (file->f_op && file->f_op->release)
        file->f_op->release(inode, file);
    fops_put(file->f_op);
    if (file->f_mode & FMODE_WRITE)
        put_write_access(inode);
    file->f_dentry = nullptr;
    file->f_vfsmnt = nullptr;
    free(file);
    dput(dentry);
    mntput(mnt);
}

// Takes over the references to dentry and mnt (given back on failure).
extern "C" struct file *dentry_open(struct dentry *dentry, struct vfsmount *mnt, int flags)
{
    struct inode *inode = dentry->d_inode;
    auto *f = static_cast<struct file *>(calloc(1, sizeof(struct file)));
    int error = -ENFILE;
    if (f == nullptr)
        goto fail;
    atomic_set(&f->f_count, 1);
    INIT_LIST_HEAD(&f->f_list);
    f->f_flags = (unsigned)flags;
    // Turns the open mode into FMODE bits: O_RDONLY 0 becomes 1, O_WRONLY 1 becomes 2, O_RDWR 2
    // becomes 3, and 3 becomes 0, neither read nor write.
    f->f_mode = (unsigned)(flags + 1) & O_ACCMODE;
    f->f_uid = get_current()->fsuid;
    f->f_gid = get_current()->fsgid;
    if (f->f_mode & FMODE_WRITE) {
        error = get_write_access(inode);
        if (error)
            goto fail_file;
    }
    f->f_dentry = dentry;
    f->f_vfsmnt = mnt;
    f->f_pos = 0;
    f->f_op = fops_get(inode->i_fop);
    if (f->f_op && f->f_op->open) {
        error = f->f_op->open(inode, f);
        if (error) {
            fops_put(f->f_op);
            if (f->f_mode & FMODE_WRITE)
                put_write_access(inode);
            goto fail_file;
        }
    }
    // These matter just during the open; cleared after it, they don't show up in F_GETFL, yet the
    // open operation above still saw them.
    f->f_flags &= ~(unsigned)(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
    return f;
fail_file:
    free(f);
fail:
    dput(dentry);
    mntput(mnt);
    return static_cast<struct file *>(ERR_PTR(error));
}

extern "C" struct file *filp_open(const char *filename, int flags, int mode)
{
    // The walk wants FMODE bits (read 1, write 2); truncation needs write.
    int namei_flags = flags;
    // Adds one, so 0, 1 and 2 become 1, 2 and 3; mode 3 stays 3, as (3 + 1) & 3 is 0. dentry_open
    // gets the unconverted flags and does its own conversion.
    if ((namei_flags + 1) & O_ACCMODE)
        namei_flags++;
    if (namei_flags & O_TRUNC)
        namei_flags |= 2;
    struct nameidata nd;
    int error = open_namei(filename, namei_flags, mode, &nd);
    if (error)
        return static_cast<struct file *>(ERR_PTR(error));
    return dentry_open(nd.dentry, nd.mnt, flags);
}

// Runs for each descriptor closed, even if others still hold the record. Locks go before fput,
// which may free filp. The result is that of flush.
extern "C" int filp_close(struct file *filp, fl_owner_t id)
{
    if (atomic_read(&filp->f_count) == 0) {
        printk(KERN_ERR "VFS: close of a file whose count is 0\n");
        return 0;
    }
    int retval = 0;
    if (filp->f_op && filp->f_op->flush) {
        lock_kernel();
        retval = filp->f_op->flush(filp);
        unlock_kernel();
    }
    locks_remove_posix(filp, id);
    fput(filp);
    return retval;
}

extern "C" loff_t default_llseek(struct file *file, loff_t offset, int origin)
{
    lock_kernel();
    // An origin other than SEEK_END and SEEK_CUR is taken as SEEK_SET. A negative result leaves
    // the position unchanged.
    if (origin == SEEK_END)
        offset += file->f_dentry->d_inode->i_size;
    else if (origin == SEEK_CUR)
        offset += file->f_pos;
    loff_t r = -EINVAL;
    if (offset >= 0) {
        if (offset != file->f_pos) {
            file->f_pos = offset;
            file->f_reada = 0;
            file->f_version++;
        }
        r = offset;
    }
    unlock_kernel();
    return r;
}

// Empties the slots one by one under the lock and closes each file outside it. The table is
// deleted last, because its address still names the lock owner in each filp_close.
void lx::exit_files(struct task_struct *t)
{
    auto *files = static_cast<struct files_lx *>(t->files);
    if (files == nullptr)
        return;
    for (int fd = 0; fd < files_lx::max_fds; fd++) {
        struct file *f;
        {
            std::lock_guard<std::mutex> lk(files->lock);
            f = files->fd[fd];
            files->fd[fd] = nullptr;
            files->used[fd] = false;
        }
        if (f)
            filp_close(f, files);
    }
    {
        std::lock_guard<std::mutex> lk(files_create_mtx);
        t->files = nullptr;
    }
    delete files;
}

extern "C" void lx_proc_exit(void)
{
    lx::boot_once();
    lx_enter();
    struct task_struct *t = get_current();
    exit_mm(t);
    exit_files(t);
    lx_leave();
}
