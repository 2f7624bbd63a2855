// The layer seen from outside the kernel: what test programs, yexhost and
// the other module-side programs use to become processes, call into the
// kernel, load the module and drive the clock, memory and network faults.
// This header defines no "current" macro and is safe next to any standard
// header.
#pragma once
#include <linux24/types.h>
#include <linux24/stat.h>

struct task_struct;
struct timezone;

extern "C" {

// ---- Instance ----
// The layer starts itself on first use: it reads LINUX24_HOST_ADDR (dotted
// 127.x.y.z) for its host address, else derives one from the process id,
// makes the init task (pid 1) and starts the timer thread.
void lx_boot(void);
// This instance's host address, network order.
uint32_t lx_host_addr(void);
// Test hook: take the init task (pid 1) out of the task list, or put it back.
void lx_set_init_visible(int visible);

// ---- Tasks ("processes") ----
// A new task with the given ids and supplementary groups (ngroups <= 32);
// parent NULL means the init task. The ids set uid/euid/suid/fsuid (and the
// same for gid). The new task is in the task list with a fresh pid and
// address limit USER_DS. Freed by lx_task_exit.
struct task_struct *lx_task_new(const char *comm, uid_t uid, gid_t gid, const gid_t *groups, int ngroups,
                                struct task_struct *parent);
// fork-like copy: ids, groups, address limit; the parent link is the source.
struct task_struct *lx_task_fork(struct task_struct *parent);
// Removes the task from the task list and frees it (it must not be bound
// to a thread any more).
void lx_task_exit(struct task_struct *t);
// Binds the calling thread to a task; returns the previous binding. A
// thread that calls into the kernel unbound is bound to a fresh root task.
struct task_struct *lx_bind(struct task_struct *t);
struct task_struct *lx_current(void);
pid_t lx_task_pid(const struct task_struct *t);
// Enter / leave kernel code: in the uniprocessor build this takes / gives
// up the emulated CPU (nesting is counted); in the multiprocessor build it
// does nothing. syscall137 and the other user-side entries do it themselves.
void lx_enter(void);
void lx_leave(void);
// 1 when the calling thread holds the emulated CPU (uniprocessor build);
// always 0 in the multiprocessor build.
int lx_inside(void);
// Test hook: waits (up to ms of host time) until the task is asleep in the
// scheduler or a socket receive (not running, not waiting for the CPU; a
// task counts as awake from the moment it is woken). 1 when it is, else 0.
int lx_wait_sleeping(struct task_struct *t, int ms);

// ---- System calls, from user space, as the calling thread's task ----
// Each enters the kernel and calls through sys_call_table, so installed
// wrappers are really reached; the result is the kernel's (-errno).
long syscall137(long code, long p1, long p2, long p3, long p4);
long lx_sys_kill(int pid, int sig);
long lx_sys_settimeofday(struct timeval *tv, struct timezone *tz);
long lx_sys_setgroups16(int n, old_gid_t *list);
long lx_sys_getgroups16(int n, old_gid_t *list);
long lx_sys_setgroups32(int n, gid_t *list);
long lx_sys_getgroups32(int n, gid_t *list);

// ---- The module loader ----
// Loads the shared object and calls its own init_module as a root task;
// returns init_module's result, -ENOENT when the object cannot be loaded,
// -ENOEXEC when it has no init_module of its own. A failed init unloads it.
int lx_insmod(const char *path);
// -EBUSY while the use count is above 0; else calls cleanup_module and
// unloads the object: 0. -ENOENT when nothing is loaded.
int lx_rmmod(void);
int lx_module_loaded(void);

// ---- Clock ----
// Moves jiffies and the wall clock forward; every timer and timed wait that
// falls due has fired when this returns (it must be called outside kernel
// code, or it gives up the CPU while it waits).
void lx_clock_advance_ms(unsigned long ms);
// Test hook: held (1), the clock no longer follows the host clock, so that
// only lx_clock_advance_ms moves it; released (0), it follows the host clock
// again from where it stands.
void lx_clock_hold(int hold);

// ---- Kernel log ----
// Copies the log into buf (NUL-terminated, truncated to size); returns the
// full length.
size_t lx_log_read(char *buf, size_t size);
// 1 when the log holds the text since the last lx_log_clear.
int lx_log_contains(const char *text);
void lx_log_clear(void);

// ---- Memory ----
struct lx_mem_stats {
    long kmalloc_live, kmalloc_bytes, kmalloc_calls, kfree_calls;
    long vmalloc_live, vmalloc_bytes, vmalloc_calls, vfree_calls;
};
void lx_mem_stats(struct lx_mem_stats *s);
// Fault injection: the next n kmalloc (vmalloc) calls fail; -1 clears.
void lx_fail_kmalloc(int n);
void lx_fail_vmalloc(int n);

// ---- Network fault switch ----
// Applied to every datagram a kernel socket sends. Percentages are of
// datagrams, drawn from a generator seeded by seed; every_nth_drop drops
// each n-th datagram (deterministic); delay_ms holds each datagram that
// long; reorder holds one datagram back until the next has gone.
// filter, when set, decides for each datagram: 0 pass, 1 drop, 2 duplicate.
struct lx_net_faults {
    int drop_percent;
    int dup_percent;
    int every_nth_drop;
    int delay_ms;
    int reorder;
    unsigned seed;
    int (*filter)(const void *data, int len, const struct sockaddr_in *to, void *arg);
    void *filter_arg;
};
void lx_net_set_faults(const struct lx_net_faults *f); // NULL clears
struct lx_net_stats {
    long sent, dropped, duplicated, delayed, received;
};
void lx_net_stats(struct lx_net_stats *s);

// ---- The name space ----
// The root of the layer's name space is a "hostfs" mount of a host
// directory: the setting LINUX24_ROOT, else "/". lx_set_root, called before
// the first path walk, sets it (and the block size the file system reports,
// 0 for the host's).
int lx_set_root(const char *hostdir, unsigned long blocksize);
// Test hook: every hostfs file write fails with this errno (0: none), e.g.
// ENOSPC for a full cache partition.
void lx_hostfs_fail_writes(int err);

// ---- File calls, from user space, as the calling thread's task ----
// Each enters the kernel and calls through sys_call_table at its i386 slot
// (linux24/syscalls.h); the result is the kernel's: the value, or -errno
// (an interrupted call gives -EINTR). Paths are walked from the root of the
// name space (tasks have no working directory). Records are those of
// linux24/stat.h. Flags, modes and commands are the host's numbers (O_*,
// S_I*, F_*, PROT_*, MAP_*, MS_*, MNT_*), which are the i386 kernel's.
long lx_sys_open(const char *path, int flags, int mode);
long lx_sys_close(int fd);
long lx_sys_dup(int fd);
long lx_sys_read(int fd, void *buf, size_t count);
long lx_sys_write(int fd, const void *buf, size_t count);
long lx_sys_pread(int fd, void *buf, size_t count, long long pos);
long lx_sys_pwrite(int fd, const void *buf, size_t count, long long pos);
long lx_sys_lseek(int fd, long offset, int whence);
long lx_sys_llseek(int fd, long long offset, long long *result, int whence);
long lx_sys_stat(const char *path, struct lx_stat *st);
long lx_sys_lstat(const char *path, struct lx_stat *st);
long lx_sys_fstat(int fd, struct lx_stat *st);
// Records of struct linux_dirent (getdents) or linux_dirent64 (with the
// type); 0 at the end of the directory, -EINVAL when not even one record
// fits in count bytes. A listing that stops for want of room goes on, at
// the next call, with the first entry not delivered.
long lx_sys_getdents(int fd, void *buf, unsigned count);
long lx_sys_getdents64(int fd, void *buf, unsigned count);
long lx_sys_mkdir(const char *path, int mode);
long lx_sys_rmdir(const char *path);
long lx_sys_unlink(const char *path);
long lx_sys_rename(const char *from, const char *to);
long lx_sys_link(const char *from, const char *to);
long lx_sys_symlink(const char *target, const char *path);
long lx_sys_readlink(const char *path, char *buf, int size);
long lx_sys_truncate(const char *path, long length);
long lx_sys_ftruncate(int fd, long length);
long lx_sys_chmod(const char *path, unsigned mode);
long lx_sys_fchmod(int fd, unsigned mode);
long lx_sys_chown(const char *path, uid_t uid, gid_t gid);
long lx_sys_utime(const char *path, struct lx_utimbuf *times);
long lx_sys_fsync(int fd);
long lx_sys_fdatasync(int fd);
// F_DUPFD, F_GETFD, F_SETFD, F_GETFL, F_SETFL, and the locks F_GETLK,
// F_SETLK, F_SETLKW with a struct lx_flock * as arg.
long lx_sys_fcntl(int fd, int cmd, long arg);
long lx_sys_ioctl(int fd, unsigned cmd, long arg);
// Superuser only. data is the type's own (up to a page is copied in).
long lx_sys_mount(const char *dev, const char *dir, const char *type, unsigned long flags, const void *data);
// Superuser only; -EBUSY while the mount is in use, unless flags has
// MNT_DETACH (its super block then goes with its last user).
long lx_sys_umount(const char *dir, int flags);
long lx_sys_statfs(const char *path, struct kstatfs *buf);
long lx_sys_fstatfs(int fd, struct kstatfs *buf);
long lx_sys_umask(int mask); // the old mask; tasks start with 022
long lx_sys_sync(void);

// ---- Memory mappings ----
// lx_sys_mmap maps a file (or anonymous memory with MAP_ANONYMOUS) at an
// address the layer chooses (MAP_FIXED is refused); it returns the address,
// or -errno as an unsigned value above -4096UL. The mapping lives in the
// task's emulated address space: its addresses are reserved in the host
// process but not readable there (a user copy from them faults); a program
// touches them through lx_mm_read and lx_mm_write, which fault pages in as
// the processor would and return 0, or the signal the program would get
// (SIGSEGV outside a mapping or against its protection, SIGBUS beyond the
// end of the file or when the page cannot be read).
unsigned long lx_sys_mmap(void *addr, size_t len, int prot, int flags, int fd, long long offset);
long lx_sys_munmap(void *addr, size_t len);
long lx_sys_msync(void *addr, size_t len, int flags);
int lx_mm_read(const void *addr, void *buf, unsigned long n);
int lx_mm_write(void *addr, const void *buf, unsigned long n);

// Ends the calling task's files and memory as exit does: every mapping is
// unmapped (its dirty pages marked, its close called) and every descriptor
// closed (flush, locks dropped, release at the last reference). Call it
// from the task's thread before lx_task_exit.
void lx_proc_exit(void);

// ---- VFS test hooks ----
// Memory pressure: every unused dentry is pruned (the file systems' d_iput
// and iput run), dirty pages nobody maps are written through writepage,
// and clean pages nobody uses are freed.
void lx_memory_pressure(void);
// Pages allocated (in the page cache, or private to a mapping).
long lx_page_count(void);

} // extern "C"
