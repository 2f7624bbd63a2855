// POSIX record locks as fcntl sets them: a file system's lock operation
// is asked first (and may refuse), then the lock goes on the inode's own
// list (i_flock), where other owners' locks conflict; F_SETLKW sleeps until
// the conflict is gone or a signal comes. A close drops the closer's locks.
#include "vfs_private.h"

#include <cstdlib>
#include <vector>

using namespace lx;

namespace {
// Allocated once and never deleted, so it stays usable even while static objects are being
// destroyed at exit.
std::mutex &flock_mtx = *new std::mutex; // every inode's i_flock list
// One queue serves all inodes. A woken waiter may find its own conflict still there, so it must
// test again.
DECLARE_WAIT_QUEUE_HEAD(flock_wait);    // waiters for any lock to go

// Both ends are inclusive: 0-9 and 10-19 do not overlap, since 10 <= 9 fails, while 0-10 and 10-19
// do.
bool overlap(const struct file_lock *a, const struct file_lock *b)
{
    return a->fl_start <= b->fl_end && b->fl_start <= a->fl_end;
}

// An owner never conflicts with itself, which is what lets it change a read lock into a write
// lock. Between different owners, two read locks coexist; a write lock on either side conflicts.
bool conflicts(const struct file_lock *caller, const struct file_lock *sys)
{
    if (!(sys->fl_flags & FL_POSIX) || caller->fl_owner == sys->fl_owner)
        return false;
    if (!overlap(caller, sys))
        return false;
    return caller->fl_type == F_WRLCK || sys->fl_type == F_WRLCK;
}

// The result points into the live list, so it may be used only while flock_mtx is held.
struct file_lock *first_conflict_locked(struct inode *inode, const struct file_lock *fl)
{
    for (struct file_lock *l = inode->i_flock; l; l = l->fl_next) {
        if (conflicts(fl, l))
            return l;
    }
    return nullptr;
}

// The copy belongs to no list until the caller links it, and it is released with free().
struct file_lock *copy_lock(const struct file_lock *fl)
{
    auto *n = static_cast<struct file_lock *>(malloc(sizeof(struct file_lock)));
    *n = *fl;
    n->fl_next = nullptr;
    return n;
}

// Replaces the owner's locks over [start, end] by the caller's (none for an
// unlock): overlapped locks are cut, one spanning the range is split.
void apply_locked(struct inode *inode, const struct file_lock *caller, std::vector<struct file_lock *> &freed)
{
    struct file_lock **pp = &inode->i_flock;
    while (*pp) {
        struct file_lock *l = *pp;
        if (!(l->fl_flags & FL_POSIX) || l->fl_owner != caller->fl_owner || !overlap(l, caller)) {
            pp = &l->fl_next;
            continue;
        }
        // The range lies strictly inside the old lock, so both ends survive. Unlocking 40-59 out
        // of 0-99 leaves 0-39 in l and 60-99 in the new tail.
        if (l->fl_start < caller->fl_start && l->fl_end > caller->fl_end) {
            struct file_lock *tail = copy_lock(l);
            tail->fl_start = caller->fl_end + 1;
            l->fl_end = caller->fl_start - 1;
            tail->fl_next = l->fl_next;
            l->fl_next = tail;
            // The tail starts behind the range and needs no second look.
            pp = &tail->fl_next;
        } else if (l->fl_start < caller->fl_start) {
            l->fl_end = caller->fl_start - 1;
            pp = &l->fl_next;
        } else if (l->fl_end > caller->fl_end) {
            l->fl_start = caller->fl_end + 1;
            pp = &l->fl_next;
        } else {
            *pp = l->fl_next;
            // Wholly covered. It is only unlinked here; the caller frees what is collected in
            // freed.
            freed.push_back(l);
        }
    }
    // The caller's struct is copied, never linked, so fcntl_setlk can keep it on its stack. Since
    // the old overlaps are already cut away, the owner's locks never overlap each other.
    if (caller->fl_type != F_UNLCK) {
        struct file_lock *n = copy_lock(caller);
        n->fl_next = inode->i_flock;
        inode->i_flock = n;
    }
}

// Turns the user's whence, start and length into an absolute inclusive range. Returns 0 or a
// negative errno; fl may be partly filled on failure.
int flock_to_posix_lock(struct file *filp, struct file_lock *fl, const struct lx_flock *l)
{
    locks_init_lock(fl);
    loff_t start;
    switch (l->l_whence) {
    case SEEK_SET:
        start = 0;
        break;
    case SEEK_CUR:
        start = filp->f_pos;
        break;
    case SEEK_END:
        start = filp->f_dentry->d_inode->i_size;
        break;
    default:
        return -EINVAL;
    }
    start += l->l_start;
    loff_t end = start + l->l_len - 1;
    // With start at 100, a length of 10 gives 100-109, and a length of -10 gives 90-99.
    if (l->l_len < 0) { // the bytes before start
        end = start - 1;
        start += l->l_len;
    }
    if (start < 0)
        return -EINVAL;
    if (l->l_len > 0 && end < 0)
        return -EOVERFLOW;
    fl->fl_start = start;
    // Length 0 means up to the largest offset, so bytes appended later are covered too.
    fl->fl_end = l->l_len == 0 ? OFFSET_MAX : end;
    // The owner decides conflicts; the pid is kept only so that fcntl_getlk can report it.
    fl->fl_owner = lx_files_owner();
    fl->fl_pid = (unsigned)get_current()->pid;
    fl->fl_file = filp;
    fl->fl_flags = FL_POSIX;
    switch (l->l_type) {
    case F_RDLCK:
    case F_WRLCK:
    case F_UNLCK:
        fl->fl_type = (unsigned char)l->l_type;
        return 0;
    default:
        return -EINVAL;
    }
}
} // namespace

extern "C" void locks_init_lock(struct file_lock *fl)
{
    memset(fl, 0, sizeof *fl);
    INIT_LIST_HEAD(&fl->fl_link);
    INIT_LIST_HEAD(&fl->fl_block);
    init_waitqueue_head(&fl->fl_wait);
    fl->fl_end = OFFSET_MAX;
}

extern "C" struct file_lock *posix_test_lock(struct file *filp, struct file_lock *fl)
{
    std::lock_guard<std::mutex> lk(flock_mtx);
    return first_conflict_locked(filp->f_dentry->d_inode, fl);
}

extern "C" int posix_lock_file(struct file *filp, struct file_lock *caller, unsigned int wait)
{
    struct inode *inode = filp->f_dentry->d_inode;
    struct task_struct *tsk = get_current();
    for (;;) {
        std::vector<struct file_lock *> freed;
        {
            std::lock_guard<std::mutex> lk(flock_mtx);
            // An unlock cannot conflict and so never waits. Test and change share one hold of the
            // mutex, otherwise another owner could insert a conflicting lock between them.
            if (caller->fl_type == F_UNLCK || first_conflict_locked(inode, caller) == nullptr) {
                apply_locked(inode, caller, freed);
                for (struct file_lock *l : freed)
                    free(l);
                break;
            }
        }
        if (!wait)
            return -EAGAIN;
        DECLARE_WAITQUEUE(w, tsk);
        add_wait_queue(&flock_wait, &w);
        // The task is queued and marked sleeping before the second test. A lock released after
        // that test then finds it on the queue and makes it runnable, so schedule() does not miss
        // the wake-up.
        set_current_state(TASK_INTERRUPTIBLE);
        bool still;
        {
            std::lock_guard<std::mutex> lk(flock_mtx);
            still = first_conflict_locked(inode, caller) != nullptr;
        }
        if (still && !signal_pending(tsk))
            schedule();
        set_current_state(TASK_RUNNING);
        remove_wait_queue(&flock_wait, &w);
        // A signal ends the wait without the lock, even if the conflict has just gone.
        if (signal_pending(tsk))
            return -ERESTARTSYS;
    }
    // Unlocking, shrinking or turning a write lock into a read lock can each free a waiter, so
    // every successful change wakes them all.
    wake_up_all(&flock_wait);
    return 0;
}

// Here filp only leads to the inode: all of the owner's locks on it go, whichever descriptor set
// them.
extern "C" void locks_remove_posix(struct file *filp, fl_owner_t owner)
{
    struct inode *inode = filp->f_dentry->d_inode;
    std::vector<struct file_lock *> gone;
    {
        std::lock_guard<std::mutex> lk(flock_mtx);
        struct file_lock **pp = &inode->i_flock;
        while (*pp) {
            struct file_lock *l = *pp;
            if ((l->fl_flags & FL_POSIX) && l->fl_owner == owner) {
                *pp = l->fl_next;
                gone.push_back(l);
            } else {
                pp = &l->fl_next;
            }
        }
    }
    for (struct file_lock *l : gone)
        free(l);
    if (!gone.empty())
        wake_up_all(&flock_wait);
}

int lx::fcntl_getlk(unsigned int fd, struct lx_flock *l)
{
    struct lx_flock flock;
    if (copy_from_user(&flock, l, sizeof flock))
        return -EFAULT;
    // The query names the lock one would like to set, so F_UNLCK makes no sense here.
    if (flock.l_type != F_RDLCK && flock.l_type != F_WRLCK)
        return -EINVAL;
    struct file *filp = fget(fd);
    if (filp == nullptr)
        return -EBADF;
    struct file_lock fl;
    int error = flock_to_posix_lock(filp, &fl, &flock);
    if (error == 0) {
        struct file_lock found;
        bool conflict;
        if (filp->f_op && filp->f_op->lock) {
            error = filp->f_op->lock(filp, F_GETLK, &fl);
            // The file system answers in fl itself: F_UNLCK means the range is free, another type
            // describes the conflicting lock.
            conflict = fl.fl_type != F_UNLCK;
            found = fl;
        } else {
            std::lock_guard<std::mutex> lk(flock_mtx);
            struct file_lock *c = first_conflict_locked(filp->f_dentry->d_inode, &fl);
            conflict = c != nullptr;
            // Copied under the mutex, because its owner may free the lock as soon as the mutex is
            // released.
            if (c)
                found = *c;
        }
        if (error >= 0) {
            error = 0;
            // Without a conflict only the type changes; the other fields go back as the user gave
            // them.
            flock.l_type = F_UNLCK;
            if (conflict) {
                flock.l_pid = (int)found.fl_pid;
                flock.l_start = (long)found.fl_start;
                // Reverses flock_to_posix_lock: 100-149 becomes length 50, and an end of
                // OFFSET_MAX becomes 0.
                flock.l_len = found.fl_end == OFFSET_MAX ? 0 : (long)(found.fl_end - found.fl_start + 1);
                flock.l_whence = SEEK_SET;
                flock.l_type = found.fl_type;
            }
            if (copy_to_user(l, &flock, sizeof flock))
                error = -EFAULT;
        }
    }
    fput(filp);
    return error;
}

int lx::fcntl_setlk(unsigned int fd, unsigned int cmd, struct lx_flock *l)
{
    struct lx_flock flock;
    if (copy_from_user(&flock, l, sizeof flock))
        return -EFAULT;
    struct file *filp = fget(fd);
    if (filp == nullptr)
        return -EBADF;
    struct file_lock fl;
    int error = flock_to_posix_lock(filp, &fl, &flock);
    if (error == 0) {
        // A read lock needs a file open for reading, a write lock one open for writing. An unlock
        // needs neither.
        if (fl.fl_type == F_RDLCK && !(filp->f_mode & FMODE_READ))
            error = -EBADF;
        if (fl.fl_type == F_WRLCK && !(filp->f_mode & FMODE_WRITE))
            error = -EBADF;
    }
    if (error == 0 && filp->f_op && filp->f_op->lock) {
        // cmd is passed on so that the file system can tell a waiting request from one that must
        // not wait. A negative answer leaves the inode's list untouched.
        error = filp->f_op->lock(filp, (int)cmd, &fl);
        if (error > 0)
            error = 0;
    }
    if (error == 0)
        error = posix_lock_file(filp, &fl, cmd == F_SETLKW);
    fput(filp);
    return error;
}
