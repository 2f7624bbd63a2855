// The layer seen from outside the kernel: what test programs, yexhost and
// the other module-side programs use to become processes, call into the
// kernel, load the module and drive the clock, memory and network faults.
// This header defines no "current" macro and is safe next to any standard
// header.
#pragma once
#include <linux24/types.h>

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

} // extern "C"
