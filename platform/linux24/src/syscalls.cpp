// The system-call table and the layer's own system calls, and the
// user-side entries that reach them through the table.
#include "vfs_private.h"

// The slots are untyped, so each caller casts back to the handler's signature. A handler put here
// must take the arguments the matching lx_sys_ entry passes, and replacing a slot changes what
// those entries reach.
void *sys_call_table[NR_syscalls];

// Fills every slot without a handler; syscall137 also compares against its address to see whether
// a slot is taken.
extern "C" long sys_ni_syscall(void) { return -ENOSYS; }

extern "C" long sys_kill(int pid, int sig)
{
    if (sig < 0 || sig > LX_NSIG)
        return -EINVAL;
    // Only single processes can be addressed; zero and negative ids are answered as if nobody were
    // found.
    if (pid <= 0)
        return -ESRCH;
    struct task_struct *me = get_current();
    // The task found must not exit before the signal is posted.
    read_lock(&tasklist_lock);
    // Permission needs an effective uid of 0, or the caller's effective or real uid equal to the
    // target's real uid. Signal 0 goes through the same checks but posts nothing, so it tells
    // whether the process exists and may be signalled.
    struct task_struct *p = find_task_by_pid(pid);
    long r;
    if (p == nullptr)
        r = -ESRCH;
    else if (!(me->euid == 0 || me->euid == p->uid || me->uid == p->uid))
        r = -EPERM;
    else
        r = sig == 0 ? 0 : send_sig(sig, p, 0);
    read_unlock(&tasklist_lock);
    return r;
}

// Moves the layer's clock only; the host clock is never touched.
extern "C" long sys_settimeofday(struct timeval *tv, struct timezone *)
{
    if (!capable(25))
        return -EPERM;
    // Without a time there is nothing to set, and the call succeeds; the time zone argument is
    // ignored.
    if (tv == nullptr)
        return 0;
    struct timeval k;
    if (copy_from_user(&k, tv, sizeof k))
        return -EFAULT;
    // Microseconds must lie in 0 to 999999; larger values are refused, not carried into the
    // seconds.
    if (k.tv_usec < 0 || k.tv_usec >= 1000000)
        return -EINVAL;
    do_settimeofday(&k);
    return 0;
}

namespace {
// Shared tail of both setgroups calls. The callers have already limited n to 0 through NGROUPS,
// the size of the arrays they pass.
long set_groups(int n, const gid_t *k)
{
    struct task_struct *t = get_current();
    for (int i = 0; i < n; i++)
        t->groups[i] = k[i];
    t->ngroups = n;
    return 0;
}
} // namespace

extern "C" long sys_setgroups(int n, gid_t *list)
{
    if (!capable(6))
        return -EPERM;
    // The cast also catches negative counts: -1 becomes the largest unsigned value and fails the
    // same test.
    if ((unsigned)n > NGROUPS)
        return -EINVAL;
    gid_t k[NGROUPS];
    // With n of 0 the list is not read, so it may be null, and the call clears the supplementary
    // groups.
    if (n && copy_from_user(k, list, sizeof(gid_t) * (unsigned)n))
        return -EFAULT;
    return set_groups(n, k);
}

extern "C" long sys_setgroups16(int n, old_gid_t *list)
{
    if (!capable(6))
        return -EPERM;
    if ((unsigned)n > NGROUPS)
        return -EINVAL;
    // The user array has narrower elements than gid_t, so it is copied in its own type first and
    // widened entry by entry below.
    old_gid_t s[NGROUPS];
    if (n && copy_from_user(s, list, sizeof(old_gid_t) * (unsigned)n))
        return -EFAULT;
    gid_t k[NGROUPS];
    for (int i = 0; i < n; i++)
        k[i] = s[i];
    return set_groups(n, k);
}

extern "C" long sys_getgroups(int n, gid_t *list)
{
    struct task_struct *t = get_current();
    if (n < 0)
        return -EINVAL;
    // A size of 0 asks only for the number of groups and leaves the list untouched.
    if (n == 0)
        return t->ngroups;
    // A list that is too short is refused, not cut off: with 5 groups and n of 3 the result is
    // EINVAL. A longer one is fine, and only the groups present are written.
    if (n < t->ngroups)
        return -EINVAL;
    if (copy_to_user(list, t->groups, sizeof(gid_t) * (unsigned)t->ngroups))
        return -EFAULT;
    return t->ngroups;
}

extern "C" long sys_getgroups16(int n, old_gid_t *list)
{
    struct task_struct *t = get_current();
    if (n < 0)
        return -EINVAL;
    if (n == 0)
        return t->ngroups;
    if (n < t->ngroups)
        return -EINVAL;
    old_gid_t s[NGROUPS];
    // Narrowing keeps the low 16 bits, so group 70000 is reported as 70000 - 65536 = 4464.
    for (int i = 0; i < t->ngroups; i++)
        s[i] = (old_gid_t)t->groups[i];
    if (copy_to_user(list, s, sizeof(old_gid_t) * (unsigned)t->ngroups))
        return -EFAULT;
    return t->ngroups;
}

// Must run before any entry goes through the table, and running it again would overwrite handlers
// installed since.
void lx::syscalls_boot()
{
    // Done first so that numbers not listed below answer ENOSYS instead of calling through a null
    // pointer. The __NR_yex slot stays this way until something else fills it.
    for (auto &slot : sys_call_table)
        slot = (void *)sys_ni_syscall;
    sys_call_table[__NR_kill] = (void *)sys_kill;
    sys_call_table[__NR_settimeofday] = (void *)sys_settimeofday;
    // The plain numbers carry the 16-bit group calls and the numbers ending in 32 the wide ones,
    // so these four must not be swapped: the element size of the user's list differs.
    sys_call_table[__NR_getgroups] = (void *)sys_getgroups16;
    sys_call_table[__NR_setgroups] = (void *)sys_setgroups16;
    sys_call_table[__NR_getgroups32] = (void *)sys_getgroups;
    sys_call_table[__NR_setgroups32] = (void *)sys_setgroups;

    sys_call_table[__NR_read] = (void *)sys_read;
    sys_call_table[__NR_write] = (void *)sys_write;
    sys_call_table[__NR_open] = (void *)sys_open;
    sys_call_table[__NR_close] = (void *)sys_close;
    sys_call_table[__NR_link] = (void *)sys_link;
    sys_call_table[__NR_unlink] = (void *)sys_unlink;
    sys_call_table[__NR_chmod] = (void *)sys_chmod;
    sys_call_table[__NR_lseek] = (void *)sys_lseek;
    sys_call_table[__NR_mount] = (void *)sys_mount;
    // The old number takes only a path and goes to sys_oldumount, which passes flags of 0;
    // __NR_umount2 takes the flags as well.
    sys_call_table[__NR_umount] = (void *)sys_oldumount;
    sys_call_table[__NR_utime] = (void *)sys_utime;
    sys_call_table[__NR_sync] = (void *)sys_sync;
    sys_call_table[__NR_rename] = (void *)sys_rename;
    sys_call_table[__NR_mkdir] = (void *)sys_mkdir;
    sys_call_table[__NR_rmdir] = (void *)sys_rmdir;
    sys_call_table[__NR_dup] = (void *)sys_dup;
    sys_call_table[__NR_umount2] = (void *)sys_umount;
    sys_call_table[__NR_ioctl] = (void *)sys_ioctl;
    sys_call_table[__NR_fcntl] = (void *)sys_fcntl;
    sys_call_table[__NR_umask] = (void *)sys_umask;
    sys_call_table[__NR_symlink] = (void *)sys_symlink;
    sys_call_table[__NR_readlink] = (void *)sys_readlink;
    sys_call_table[__NR_munmap] = (void *)sys_munmap;
    sys_call_table[__NR_truncate] = (void *)sys_truncate;
    sys_call_table[__NR_ftruncate] = (void *)sys_ftruncate;
    sys_call_table[__NR_fchmod] = (void *)sys_fchmod;
    sys_call_table[__NR_statfs] = (void *)sys_statfs;
    sys_call_table[__NR_fstatfs] = (void *)sys_fstatfs;
    sys_call_table[__NR_stat] = (void *)sys_stat;
    sys_call_table[__NR_lstat] = (void *)sys_lstat;
    sys_call_table[__NR_fstat] = (void *)sys_fstat;
    sys_call_table[__NR_fsync] = (void *)sys_fsync;
    sys_call_table[__NR__llseek] = (void *)sys_llseek;
    sys_call_table[__NR_getdents] = (void *)sys_getdents;
    sys_call_table[__NR_msync] = (void *)sys_msync;
    sys_call_table[__NR_fdatasync] = (void *)sys_fdatasync;
    sys_call_table[__NR_pread] = (void *)sys_pread;
    sys_call_table[__NR_pwrite] = (void *)sys_pwrite;
    // This number takes its offset in pages, not bytes; lx_sys_mmap does the conversion.
    sys_call_table[__NR_mmap2] = (void *)sys_mmap2;
    sys_call_table[__NR_chown32] = (void *)sys_chown;
    sys_call_table[__NR_getdents64] = (void *)sys_getdents64;
}

// ---- User-side entries ----

namespace {
// Brackets a call from the user side: the constructor enters the layer and the destructor leaves
// it on every return path, including early ones. The handler's result is computed before the
// destructor runs.
struct InKernel {
    InKernel()
    {
        // Called on every entry and placed before lx_enter, so whichever user call comes first
        // finds the layer booted.
        lx::boot_once();
        lx_enter();
    }
    ~InKernel() { lx_leave(); }
};
} // namespace

// Reaches whatever handler sits in the __NR_yex slot with five long arguments.
extern "C" long syscall137(long code, long p1, long p2, long p3, long p4)
{
    InKernel k;
    void *slot = sys_call_table[__NR_yex];
    // An empty slot is answered here, without calling the no-argument stub through a five-argument
    // type.
    if (slot == (void *)sys_ni_syscall)
        return -ENOSYS;
    return reinterpret_cast<lx_syscall5_t>(slot)(code, p1, p2, p3, p4);
}

// This and the other entries up to fcall return the handler's result as it is, without the mapping
// of restart codes.
extern "C" long lx_sys_kill(int pid, int sig)
{
    InKernel k;
    return reinterpret_cast<long (*)(int, int)>(sys_call_table[__NR_kill])(pid, sig);
}

extern "C" long lx_sys_settimeofday(struct timeval *tv, struct timezone *tz)
{
    InKernel k;
    return reinterpret_cast<long (*)(struct timeval *, struct timezone *)>(sys_call_table[__NR_settimeofday])(tv, tz);
}

// The slot is __NR_setgroups, without a suffix, because that number holds the 16-bit version.
extern "C" long lx_sys_setgroups16(int n, old_gid_t *list)
{
    InKernel k;
    return reinterpret_cast<long (*)(int, old_gid_t *)>(sys_call_table[__NR_setgroups])(n, list);
}

extern "C" long lx_sys_getgroups16(int n, old_gid_t *list)
{
    InKernel k;
    return reinterpret_cast<long (*)(int, old_gid_t *)>(sys_call_table[__NR_getgroups])(n, list);
}

extern "C" long lx_sys_setgroups32(int n, gid_t *list)
{
    InKernel k;
    return reinterpret_cast<long (*)(int, gid_t *)>(sys_call_table[__NR_setgroups32])(n, list);
}

extern "C" long lx_sys_getgroups32(int n, gid_t *list)
{
    InKernel k;
    return reinterpret_cast<long (*)(int, gid_t *)>(sys_call_table[__NR_getgroups32])(n, list);
}

// ---- User-side file calls ----
// A program sees what a 2.4 system call returns to user space: a restart
// code (the call was interrupted by a signal) comes back as EINTR.

namespace {
// R and the parameter types P are spelled out by the caller, while A is deduced from the
// arguments. P must match the handler in the table exactly, since the cast is unchecked; the
// arguments are then converted to P at the call, so both lists must have the same length.
template <class R, class... P, class... A> R fcall(int nr, A... args)
{
    InKernel k;
    R r = reinterpret_cast<R (*)(P...)>(sys_call_table[nr])(args...);
    // The cast to long lets the test work for unsigned results too, as in lx_sys_mmap. A read that
    // a signal interrupts with ERESTARTSYS thus returns -EINTR; other results pass unchanged.
    if ((long)r == -ERESTARTSYS || (long)r == -513 || (long)r == -514)
        r = (R)-EINTR;
    return r;
}
} // namespace

extern "C" long lx_sys_open(const char *path, int flags, int mode)
{
    return fcall<long, const char *, int, int>(__NR_open, path, flags, mode);
}
// The handlers take descriptors as unsigned, so -1 arrives as a very large number.
extern "C" long lx_sys_close(int fd) { return fcall<long, unsigned>(__NR_close, (unsigned)fd); }
extern "C" long lx_sys_dup(int fd) { return fcall<long, unsigned>(__NR_dup, (unsigned)fd); }
extern "C" long lx_sys_read(int fd, void *buf, size_t count)
{
    return fcall<long, unsigned, char *, size_t>(__NR_read, (unsigned)fd, static_cast<char *>(buf), count);
}
extern "C" long lx_sys_write(int fd, const void *buf, size_t count)
{
    return fcall<long, unsigned, const char *, size_t>(__NR_write, (unsigned)fd, static_cast<const char *>(buf), count);
}
extern "C" long lx_sys_pread(int fd, void *buf, size_t count, long long pos)
{
    // The position travels as one 64-bit argument, not split into halves as for llseek.
    return fcall<long, unsigned, char *, size_t, long long>(__NR_pread, (unsigned)fd, static_cast<char *>(buf), count, pos);
}
extern "C" long lx_sys_pwrite(int fd, const void *buf, size_t count, long long pos)
{
    return fcall<long, unsigned, const char *, size_t, long long>(__NR_pwrite, (unsigned)fd,
                                                                  static_cast<const char *>(buf), count, pos);
}
extern "C" long lx_sys_lseek(int fd, long offset, int whence)
{
    return fcall<long, unsigned, long, unsigned>(__NR_lseek, (unsigned)fd, offset, (unsigned)whence);
}
extern "C" long lx_sys_llseek(int fd, long long offset, long long *result, int whence)
{
    // The offset is passed as two halves, high first. It is made unsigned before the shift so no
    // sign bits are dragged in: 0x100000002 gives a high half of 1 and, where long is 32 bits, a
    // low half of 2. The new position comes back through result, not as the return value.
    return fcall<long, unsigned, unsigned long, unsigned long, long long *, unsigned>(
        __NR__llseek, (unsigned)fd, (unsigned long)((unsigned long long)offset >> 32), (unsigned long)offset, result,
        (unsigned)whence);
}
extern "C" long lx_sys_stat(const char *path, struct lx_stat *st)
{
    return fcall<long, const char *, struct lx_stat *>(__NR_stat, path, st);
}
extern "C" long lx_sys_lstat(const char *path, struct lx_stat *st)
{
    return fcall<long, const char *, struct lx_stat *>(__NR_lstat, path, st);
}
extern "C" long lx_sys_fstat(int fd, struct lx_stat *st)
{
    return fcall<long, unsigned, struct lx_stat *>(__NR_fstat, (unsigned)fd, st);
}
extern "C" long lx_sys_getdents(int fd, void *buf, unsigned count)
{
    return fcall<long, unsigned, void *, unsigned>(__NR_getdents, (unsigned)fd, buf, count);
}
extern "C" long lx_sys_getdents64(int fd, void *buf, unsigned count)
{
    return fcall<long, unsigned, void *, unsigned>(__NR_getdents64, (unsigned)fd, buf, count);
}
extern "C" long lx_sys_mkdir(const char *path, int mode) { return fcall<long, const char *, int>(__NR_mkdir, path, mode); }
extern "C" long lx_sys_rmdir(const char *path) { return fcall<long, const char *>(__NR_rmdir, path); }
extern "C" long lx_sys_unlink(const char *path) { return fcall<long, const char *>(__NR_unlink, path); }
extern "C" long lx_sys_rename(const char *from, const char *to)
{
    return fcall<long, const char *, const char *>(__NR_rename, from, to);
}
extern "C" long lx_sys_link(const char *from, const char *to)
{
    return fcall<long, const char *, const char *>(__NR_link, from, to);
}
extern "C" long lx_sys_symlink(const char *target, const char *path)
{
    return fcall<long, const char *, const char *>(__NR_symlink, target, path);
}
extern "C" long lx_sys_readlink(const char *path, char *buf, int size)
{
    return fcall<long, const char *, char *, int>(__NR_readlink, path, buf, size);
}
extern "C" long lx_sys_truncate(const char *path, long length)
{
    return fcall<long, const char *, long>(__NR_truncate, path, length);
}
extern "C" long lx_sys_ftruncate(int fd, long length)
{
    return fcall<long, unsigned, long>(__NR_ftruncate, (unsigned)fd, length);
}
extern "C" long lx_sys_chmod(const char *path, unsigned mode)
{
    return fcall<long, const char *, unsigned>(__NR_chmod, path, mode);
}
extern "C" long lx_sys_fchmod(int fd, unsigned mode) { return fcall<long, unsigned, unsigned>(__NR_fchmod, (unsigned)fd, mode); }
extern "C" long lx_sys_chown(const char *path, uid_t uid, gid_t gid)
{
    return fcall<long, const char *, uid_t, gid_t>(__NR_chown32, path, uid, gid);
}
extern "C" long lx_sys_utime(const char *path, struct lx_utimbuf *times)
{
    return fcall<long, const char *, struct lx_utimbuf *>(__NR_utime, path, times);
}
extern "C" long lx_sys_fsync(int fd) { return fcall<long, unsigned>(__NR_fsync, (unsigned)fd); }
extern "C" long lx_sys_fdatasync(int fd) { return fcall<long, unsigned>(__NR_fdatasync, (unsigned)fd); }
extern "C" long lx_sys_fcntl(int fd, int cmd, long arg)
{
    // The argument may be a number or a pointer depending on the command, so it goes through as a
    // full unsigned long.
    return fcall<long, unsigned, unsigned, unsigned long>(__NR_fcntl, (unsigned)fd, (unsigned)cmd, (unsigned long)arg);
}
extern "C" long lx_sys_ioctl(int fd, unsigned cmd, long arg)
{
    return fcall<long, unsigned, unsigned, unsigned long>(__NR_ioctl, (unsigned)fd, cmd, (unsigned long)arg);
}
extern "C" long lx_sys_mount(const char *dev, const char *dir, const char *type, unsigned long flags, const void *data)
{
    // sys_mount is declared with non-const pointers, so the qualifiers are cast away to match the
    // type in the table.
    return fcall<long, char *, char *, char *, unsigned long, void *>(__NR_mount, const_cast<char *>(dev),
                                                                     const_cast<char *>(dir), const_cast<char *>(type),
                                                                     flags, const_cast<void *>(data));
}
extern "C" long lx_sys_umount(const char *dir, int flags)
{
    // Uses __NR_umount2 because the handler behind __NR_umount has no flags argument.
    return fcall<long, char *, int>(__NR_umount2, const_cast<char *>(dir), flags);
}
extern "C" long lx_sys_statfs(const char *path, struct kstatfs *buf)
{
    return fcall<long, const char *, struct kstatfs *>(__NR_statfs, path, buf);
}
extern "C" long lx_sys_fstatfs(int fd, struct kstatfs *buf)
{
    return fcall<long, unsigned, struct kstatfs *>(__NR_fstatfs, (unsigned)fd, buf);
}
extern "C" long lx_sys_umask(int mask) { return fcall<long, int>(__NR_umask, mask); }
// With no parameter types given, P is empty and the handler is called without arguments.
extern "C" long lx_sys_sync(void) { return fcall<long>(__NR_sync); }
extern "C" unsigned long lx_sys_mmap(void *addr, size_t len, int prot, int flags, int fd, long long offset)
{
    // An offset inside a page cannot be expressed in pages, so it is refused before the layer is
    // entered. With 4096-byte pages, 8192 is passed on as page 2, while 5000 gives EINVAL.
    if (offset & (long long)(PAGE_SIZE - 1))
        return (unsigned long)-EINVAL;
    // Errors come back as a negative code cast to unsigned long, so callers must look for the top
    // of the address range, not for a null result. An fd of -1 is passed as all ones.
    return fcall<unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long>(
        __NR_mmap2, (unsigned long)addr, (unsigned long)len, (unsigned long)prot, (unsigned long)flags, (unsigned long)fd,
        (unsigned long)(offset >> PAGE_SHIFT));
}
extern "C" long lx_sys_munmap(void *addr, size_t len)
{
    return fcall<long, unsigned long, size_t>(__NR_munmap, (unsigned long)addr, len);
}
extern "C" long lx_sys_msync(void *addr, size_t len, int flags)
{
    return fcall<long, unsigned long, size_t, int>(__NR_msync, (unsigned long)addr, len, flags);
}

// ---- Test hooks of the VFS ----

extern "C" void lx_memory_pressure(void)
{
    // Pages first, then the caches of names (as 2.4 shrinks them).
    InKernel k;
    // The limit only has to exceed the number of pages that can exist. The passes are ordered:
    // this one writes dirty pages back, pruning the dentries can then let go of inodes, and the
    // last pass takes the pages that have become clean.
    lx::reclaim_pages(1L << 30, true);
    prune_dcache(1 << 30);
    lx::reclaim_pages(1L << 30, false); // what the write-back left clean
}

// Reads the counter without entering the layer, so it neither boots it nor waits for a running
// call.
extern "C" long lx_page_count(void) { return lx::pages_live(); }
