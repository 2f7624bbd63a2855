// Tasks, wait queues, scheduling, signals, semaphores and the kernel lock.
//
// A task is a record bound to a host thread; the thread's task is
// get_current() (the macro "current" below). Uniprocessor build: a thread
// runs kernel code only while it holds the emulated CPU, which it gives up
// only where the kernel could block (schedule, sleeping on a wait queue or
// a semaphore, a socket receive, a user-memory copy) and takes back on
// waking. Multiprocessor build (YEX_MP): there is no CPU lock; the kernel
// lock is real and recursive, and is dropped across schedule() as in 2.4.
#pragma once
#include <linux24/types.h>
#include <linux24/spinlock.h>
#include <linux24/time.h>
#include <linux24/timer.h>

#undef NGROUPS
#define NGROUPS 32

#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_ZOMBIE 4
#define TASK_STOPPED 8

#define PF_SUPERPRIV 0x00000100
#define PF_KTHREAD_LX 0x00010000 /* a task made by the layer itself */

// Signals: the i386 kernel's 64-signal set, distinct from glibc's sigset_t
// so that both can be used in one translation unit.
#define LX_NSIG 64 // the kernel's _NSIG (glibc has its own)
#define _NSIG_BPW 32
#define _NSIG_WORDS (LX_NSIG / _NSIG_BPW)
typedef struct { unsigned long sig[_NSIG_WORDS]; } ksigset_t;
struct sigpending {
    ksigset_t signal;
};

static inline void sigfillset(ksigset_t *s) { s->sig[0] = s->sig[1] = ~0UL; }
static inline void sigemptyset(ksigset_t *s) { s->sig[0] = s->sig[1] = 0; }
static inline void sigaddset(ksigset_t *s, int sig) { sig--; s->sig[sig / _NSIG_BPW] |= 1UL << (sig % _NSIG_BPW); }
static inline void sigdelset(ksigset_t *s, int sig) { sig--; s->sig[sig / _NSIG_BPW] &= ~(1UL << (sig % _NSIG_BPW)); }
static inline int sigismember(const ksigset_t *s, int sig) { sig--; return (s->sig[sig / _NSIG_BPW] >> (sig % _NSIG_BPW)) & 1; }

struct lx_task_private;

struct task_struct {
    volatile long state;
    unsigned long flags;
    int sigpending;
    mm_segment_t addr_limit;
    int lock_depth;               // kernel lock nesting, -1 when not held
    pid_t pid;
    pid_t pgrp;
    struct task_struct *next_task, *prev_task;
    struct task_struct *p_opptr, *p_pptr; // original parent, parent
    uid_t uid, euid, suid, fsuid;
    gid_t gid, egid, sgid, fsgid;
    int ngroups;
    gid_t groups[NGROUPS];
    kernel_cap_t cap_effective, cap_inheritable, cap_permitted;
    char comm[16];
    spinlock_t sigmask_lock;
    ksigset_t blocked;
    struct sigpending pending;
    int exit_code;
    void *files;                  // open-file table (the VFS, later)
    void *journal_info;
    struct lx_task_private *lx;   // the layer's own bookkeeping
};

extern "C" {
struct task_struct *get_current(void);
extern struct task_struct init_task; // pid 0, head of the task list
extern rwlock_t tasklist_lock;
extern unsigned long securebits;
struct task_struct *find_task_by_pid(pid_t pid);
}

#define next_task(p) ((p)->next_task)
#define for_each_task(p) for (p = &init_task; (p = next_task(p)) != &init_task;)

#define SECURE_NOROOT 0
#define issecure(x) ((securebits >> (x)) & 1)

#define MM_SEG(x) ((mm_segment_t){(x)})
#define KERNEL_DS MM_SEG(0xFFFFFFFFUL)
#define USER_DS MM_SEG(PAGE_OFFSET)
#define get_ds() KERNEL_DS
#define segment_eq(a, b) ((a).seg == (b).seg)

extern "C" {
int suser(void);
int fsuser(void);
int capable(int cap);
}

// Wait queues.
#define WQ_FLAG_EXCLUSIVE 0x01
struct __wait_queue {
    unsigned int flags;
    struct task_struct *task;
    struct list_head task_list;
};
typedef struct __wait_queue wait_queue_t;
struct __wait_queue_head {
    spinlock_t lock;
    struct list_head task_list;
};
typedef struct __wait_queue_head wait_queue_head_t;

#define __WAITQUEUE_INITIALIZER(name, tsk) { 0, tsk, { nullptr, nullptr } }
#define DECLARE_WAITQUEUE(name, tsk) wait_queue_t name = __WAITQUEUE_INITIALIZER(name, tsk)
#define __WAIT_QUEUE_HEAD_INITIALIZER(name) { SPIN_LOCK_UNLOCKED, { &(name).task_list, &(name).task_list } }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

extern "C" {
// A zero-filled head (from zeroed memory) counts as initialised and empty.
void init_waitqueue_head(wait_queue_head_t *q);
void init_waitqueue_entry(wait_queue_t *q, struct task_struct *p);
void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait);
void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
int waitqueue_active(wait_queue_head_t *q);

void schedule(void);
signed long schedule_timeout(signed long timeout);
void yield(void);
void interruptible_sleep_on(wait_queue_head_t *q);
long interruptible_sleep_on_timeout(wait_queue_head_t *q, long timeout);
void sleep_on(wait_queue_head_t *q);
long sleep_on_timeout(wait_queue_head_t *q, long timeout);
void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr);
int wake_up_process(struct task_struct *p);

// Signals.
void recalc_sigpending(struct task_struct *t);
int send_sig(int sig, struct task_struct *p, int priv);
int kill_proc(pid_t pid, int sig, int priv);
void flush_signals(struct task_struct *t);

// The big kernel lock.
void lock_kernel(void);
void unlock_kernel(void);
}

#define wake_up(x) __wake_up((x), TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, 1)
#define wake_up_all(x) __wake_up((x), TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, 0)
#define wake_up_interruptible(x) __wake_up((x), TASK_INTERRUPTIBLE, 1)
#define wake_up_interruptible_all(x) __wake_up((x), TASK_INTERRUPTIBLE, 0)
// As in 2.4, set_current_state orders the new state before what follows
// (the test of the condition the task is about to sleep on), so that a
// waker on another CPU that changes the condition and then looks at the
// state cannot miss the sleeper; __set_current_state does not.
#define set_current_state(s) \
    do { \
        get_current()->state = (s); \
        __atomic_thread_fence(__ATOMIC_SEQ_CST); \
    } while (0)
#define __set_current_state(s) (get_current()->state = (s))

static inline int signal_pending(struct task_struct *p) { return p->sigpending != 0; }

// Semaphores.
struct semaphore {
    atomic_t count;
    int sleepers;
    wait_queue_head_t wait;
};
#define __SEMAPHORE_INITIALIZER(name, n) { ATOMIC_INIT(n), 0, __WAIT_QUEUE_HEAD_INITIALIZER((name).wait) }
#define __DECLARE_SEMAPHORE_GENERIC(name, count) struct semaphore name = __SEMAPHORE_INITIALIZER(name, count)
#define DECLARE_MUTEX(name) __DECLARE_SEMAPHORE_GENERIC(name, 1)
#define DECLARE_MUTEX_LOCKED(name) __DECLARE_SEMAPHORE_GENERIC(name, 0)
extern "C" {
void sema_init(struct semaphore *sem, int val);
void down(struct semaphore *sem);
int down_interruptible(struct semaphore *sem);
int down_trylock(struct semaphore *sem);
void up(struct semaphore *sem);
}
static inline void init_MUTEX(struct semaphore *sem) { sema_init(sem, 1); }
static inline void init_MUTEX_LOCKED(struct semaphore *sem) { sema_init(sem, 0); }

// "current" is a macro in the kernel; a macro of that name breaks the C++
// standard headers (std::reverse_iterator has a member called current), so
// code that includes standard headers after this one, or uses the word
// itself, defines LINUX24_NO_CURRENT and calls get_current().
#ifndef LINUX24_NO_CURRENT
#define current get_current()
#endif
