// Tasks bound to threads, the emulated CPU, the kernel lock, wait queues,
// schedule, signals, semaphores, the clock and kernel timers.
#include "lx_private.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>
#include <sys/eventfd.h>
#include <unistd.h>

namespace lx {
// Never destroyed: the timer thread waits on them until the process ends.
std::mutex &g_mtx = *new std::mutex;
std::condition_variable &g_sleep_cv = *new std::condition_variable;
struct task_struct *g_irq_task;

namespace {
#ifndef YEX_MP
struct task_struct *cpu_owner;
std::deque<struct task_struct *> cpu_queue;
#else
struct task_struct *bkl_owner;
std::condition_variable &bkl_cv = *new std::condition_variable;
#endif
pid_t next_pid = 2;
thread_local struct task_struct *tl_current;

// Clock: the host's elapsed time, less the stretches in which a test held
// the clock still, plus what tests moved it forward by.
using steady = std::chrono::steady_clock;
steady::time_point mono0;
unsigned long jiffies_start;
std::atomic<unsigned long long> advanced_ms{0}; // summed, so that odd milliseconds make ticks too
std::atomic<long long> wall_offset_us{0};
std::mutex &clock_mtx = *new std::mutex;
long long held_at_us = -1; // host time since boot when the clock was held, -1 while it runs
long long held_wall_us;    // and the host's wall clock then
long long skipped_us;      // host time of the holds that ended

long long host_elapsed_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - mono0).count();
}

long long host_wall_us()
{
    struct timeval host;
    gettimeofday(&host, nullptr);
    return (long long)host.tv_sec * 1000000 + host.tv_usec;
}

// The host time since boot that the clock has followed.
long long followed_us()
{
    long long real = host_elapsed_us();
    std::lock_guard<std::mutex> lk(clock_mtx);
    return (held_at_us >= 0 ? held_at_us : real) - skipped_us;
}

// The host's wall clock as the layer has followed it.
long long followed_wall_us()
{
    long long real = host_wall_us();
    std::lock_guard<std::mutex> lk(clock_mtx);
    return (held_at_us >= 0 ? held_wall_us : real) - skipped_us;
}

// Timers: one list sorted by expiry, run by the timer thread.
LIST_HEAD(timer_head);
std::condition_variable &timer_cv = *new std::condition_variable;
std::condition_variable &timer_done_cv = *new std::condition_variable;
struct timer_list *running_timer;
std::thread::id timer_thread_id;
unsigned long adv_req, adv_done;

void bkl_acquire_locked(std::unique_lock<std::mutex> &lk, struct task_struct *t)
{
#ifdef YEX_MP
    while (bkl_owner != nullptr && bkl_owner != t)
        bkl_cv.wait(lk);
    bkl_owner = t;
#else
    (void)lk;
    (void)t;
#endif
}

void bkl_release_locked(struct task_struct *t)
{
#ifdef YEX_MP
    if (bkl_owner == t) {
        bkl_owner = nullptr;
        bkl_cv.notify_all();
    }
#else
    (void)t;
#endif
}

bool holds_bkl(struct task_struct *t)
{
#ifdef YEX_MP
    return t->lock_depth >= 0 && bkl_owner == t;
#else
    (void)t;
    return false;
#endif
}

int wake_task_locked(struct task_struct *t, unsigned int mode)
{
    if ((unsigned long)t->state & mode) {
        t->state = TASK_RUNNING;
        // Woken is no longer asleep, even before its thread runs again, so
        // that lx_wait_sleeping waits for the task's next sleep.
        t->lx->sleeping = false;
        t->lx->cv.notify_all();
        return 1;
    }
    return 0;
}

void init_head_if_zero(wait_queue_head_t *q)
{
    if (q->task_list.next == nullptr)
        INIT_LIST_HEAD(&q->task_list);
}

// The heart of schedule(): under the scheduler lock, gives up the CPU and
// the kernel lock and waits until the task is made runnable (or, when it
// sleeps interruptibly, until a signal is pending).
void do_schedule(std::unique_lock<std::mutex> &lk, struct task_struct *t)
{
    if (t->state == TASK_RUNNING) {
#ifndef YEX_MP
        if (cpu_owner == t && !cpu_queue.empty()) {
            int d = cpu_release_all(lk, t);
            cpu_reacquire(lk, t, d);
        }
#endif
        return;
    }
    if (t->state == TASK_INTERRUPTIBLE && t->sigpending) {
        t->state = TASK_RUNNING;
        return;
    }
    int depth = cpu_release_all(lk, t);
    bool bkl = holds_bkl(t);
    if (bkl)
        bkl_release_locked(t);
    t->lx->sleeping = true;
    g_sleep_cv.notify_all();
    while (!(t->state == TASK_RUNNING || (t->state == TASK_INTERRUPTIBLE && t->sigpending)))
        t->lx->cv.wait(lk);
    t->lx->sleeping = false;
    t->state = TASK_RUNNING;
    cpu_reacquire(lk, t, depth);
    if (bkl)
        bkl_acquire_locked(lk, t);
}

struct task_struct *alloc_task(const char *comm)
{
    auto *t = static_cast<struct task_struct *>(calloc(1, sizeof(struct task_struct)));
    t->lx = new lx_task_private;
    t->state = TASK_RUNNING;
    t->lock_depth = -1;
    t->addr_limit = USER_DS;
    snprintf(t->comm, sizeof t->comm, "%s", comm ? comm : "task");
    return t;
}

// Changes to the task list: module code walks it holding the CPU
// (uniprocessor) or the tasklist lock (multiprocessor). proxy is a task
// not running anywhere else, on whose behalf the CPU is taken when the
// calling thread does not hold it already.
template <class F> void tasklist_change(struct task_struct *proxy, F f)
{
#ifndef YEX_MP
    std::unique_lock<std::mutex> lk(g_mtx);
    bool mine = tl_current != nullptr && cpu_owner == tl_current;
    if (!mine)
        cpu_acquire(lk, proxy);
    f();
    if (!mine)
        cpu_release_all(lk, proxy);
#else
    (void)proxy;
    write_lock(&tasklist_lock);
    f();
    write_unlock(&tasklist_lock);
#endif
}

void link_task(struct task_struct *t)
{
    t->next_task = &init_task;
    t->prev_task = init_task.prev_task;
    init_task.prev_task->next_task = t;
    init_task.prev_task = t;
}

void unlink_task(struct task_struct *t)
{
    if (t->next_task) {
        t->prev_task->next_task = t->next_task;
        t->next_task->prev_task = t->prev_task;
        t->next_task = t->prev_task = nullptr;
    }
}

void free_task(struct task_struct *t)
{
    if (t->lx->doorbell >= 0)
        close(t->lx->doorbell);
    delete t->lx;
    free(t);
}

// A thread that enters the kernel without a task gets a root task of its
// own, given back when the thread ends.
struct AutoTask {
    struct task_struct *t = nullptr;
    ~AutoTask()
    {
        if (t) {
            if (tl_current == t)
                tl_current = nullptr;
            lx_task_exit(t);
        }
    }
};
thread_local AutoTask tl_auto;

struct task_struct *init1; // pid 1

void timer_thread_main();
} // namespace

void cpu_acquire(std::unique_lock<std::mutex> &lk, struct task_struct *t)
{
#ifndef YEX_MP
    if (cpu_owner == t) {
        t->lx->cpu_depth++;
        return;
    }
    if (cpu_owner == nullptr && cpu_queue.empty()) {
        cpu_owner = t;
    } else {
        cpu_queue.push_back(t);
        while (cpu_owner != t)
            t->lx->cv.wait(lk);
    }
    t->lx->cpu_depth = 1;
#else
    (void)lk;
    (void)t;
#endif
}

int cpu_release_all(std::unique_lock<std::mutex> &lk, struct task_struct *t)
{
    (void)lk;
#ifndef YEX_MP
    if (cpu_owner != t)
        return 0;
    int d = t->lx->cpu_depth;
    t->lx->cpu_depth = 0;
    if (cpu_queue.empty()) {
        cpu_owner = nullptr;
    } else {
        cpu_owner = cpu_queue.front();
        cpu_queue.pop_front();
        cpu_owner->lx->cv.notify_all();
    }
    return d;
#else
    (void)t;
    return 0;
#endif
}

void cpu_reacquire(std::unique_lock<std::mutex> &lk, struct task_struct *t, int depth)
{
    if (depth <= 0)
        return;
    cpu_acquire(lk, t);
#ifndef YEX_MP
    t->lx->cpu_depth = depth;
#endif
}

Blocking::Blocking()
{
    t = get_current();
    std::unique_lock<std::mutex> lk(g_mtx);
    depth = cpu_release_all(lk, t);
    bkl = holds_bkl(t);
    if (bkl)
        bkl_release_locked(t);
    t->lx->sleeping = true;
    g_sleep_cv.notify_all();
}

Blocking::~Blocking()
{
    std::unique_lock<std::mutex> lk(g_mtx);
    t->lx->sleeping = false;
    cpu_reacquire(lk, t, depth);
    if (bkl)
        bkl_acquire_locked(lk, t);
}

void cond_yield()
{
#ifndef YEX_MP
    struct task_struct *t = get_current();
    std::unique_lock<std::mutex> lk(g_mtx);
    if (cpu_owner == t && !cpu_queue.empty()) {
        int d = cpu_release_all(lk, t);
        cpu_reacquire(lk, t, d);
    }
#endif
}

int doorbell_fd(struct task_struct *t)
{
    std::lock_guard<std::mutex> lk(g_mtx);
    if (t->lx->doorbell < 0)
        t->lx->doorbell = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return t->lx->doorbell;
}

void sched_boot()
{
    mono0 = steady::now();
    const char *js = getenv("LINUX24_JIFFIES_START");
    jiffies_start = js ? strtoul(js, nullptr, 0) : 0;
    init_task.next_task = init_task.prev_task = &init_task;
    init_task.lx = new lx_task_private;
    init_task.lock_depth = -1;
    init_task.addr_limit = KERNEL_DS;
    snprintf(init_task.comm, sizeof init_task.comm, "swapper");
    init1 = alloc_task("init");
    init1->pid = 1;
    init1->p_pptr = init1->p_opptr = &init_task;
    init1->addr_limit = USER_DS;
    link_task(init1);
    g_irq_task = alloc_task("timer");
    g_irq_task->pid = 0;
    g_irq_task->addr_limit = KERNEL_DS;
    std::thread th(timer_thread_main);
    timer_thread_id = th.get_id();
    th.detach();
}

namespace {
void timer_thread_main()
{
    tl_current = g_irq_task;
    std::unique_lock<std::mutex> lk(g_mtx);
    for (;;) {
        unsigned long gen = adv_req;
        unsigned long now = lx_jiffies();
        struct timer_list *first =
            list_empty(&timer_head) ? nullptr : list_entry(timer_head.next, struct timer_list, list);
        if (first == nullptr || !time_after_eq(now, first->expires)) {
            adv_done = gen;
            timer_done_cv.notify_all();
            if (first == nullptr) {
                timer_cv.wait(lk);
            } else {
                long ticks = (long)(first->expires - now);
                auto dur = std::chrono::milliseconds(ticks > 100 ? 1000 : ticks * (1000 / HZ));
                timer_cv.wait_for(lk, dur);
            }
            continue;
        }
        cpu_acquire(lk, g_irq_task);
        while (!list_empty(&timer_head)) {
            struct timer_list *t = list_entry(timer_head.next, struct timer_list, list);
            if (!time_after_eq(lx_jiffies(), t->expires))
                break;
            list_del(&t->list);
            t->list.next = t->list.prev = nullptr;
            running_timer = t;
            void (*fn)(unsigned long) = t->function;
            unsigned long data = t->data;
            lk.unlock();
            fn(data);
            lk.lock();
            running_timer = nullptr;
            timer_done_cv.notify_all();
        }
        cpu_release_all(lk, g_irq_task);
    }
}

void process_timeout(unsigned long data)
{
    wake_up_process(reinterpret_cast<struct task_struct *>(data));
}

void add_timer_locked(struct timer_list *timer)
{
    struct list_head *pos;
    list_for_each(pos, &timer_head)
    {
        struct timer_list *t = list_entry(pos, struct timer_list, list);
        if (time_before(timer->expires, t->expires))
            break;
    }
    __list_add(&timer->list, pos->prev, pos);
    timer_cv.notify_all();
}

int del_timer_locked(struct timer_list *timer)
{
    if (timer->list.next == nullptr)
        return 0;
    list_del(&timer->list);
    timer->list.next = timer->list.prev = nullptr;
    return 1;
}
} // namespace
} // namespace lx

using namespace lx;

struct task_struct init_task;
rwlock_t tasklist_lock = RW_LOCK_UNLOCKED;
unsigned long securebits;

extern "C" struct task_struct *get_current(void)
{
    if (tl_current == nullptr) {
        boot_once();
        tl_auto.t = lx_task_new("user", 0, 0, nullptr, 0, nullptr);
        tl_current = tl_auto.t;
    }
    return tl_current;
}

extern "C" struct task_struct *find_task_by_pid(pid_t pid)
{
    boot_once();
    struct task_struct *p;
    for_each_task(p)
    {
        if (p->pid == pid)
            return p;
    }
    return nullptr;
}

extern "C" int suser(void)
{
    struct task_struct *t = get_current();
    if (!issecure(SECURE_NOROOT) && t->euid == 0) {
        t->flags |= PF_SUPERPRIV;
        return 1;
    }
    return 0;
}

extern "C" int fsuser(void)
{
    struct task_struct *t = get_current();
    if (!issecure(SECURE_NOROOT) && t->fsuid == 0) {
        t->flags |= PF_SUPERPRIV;
        return 1;
    }
    return 0;
}

extern "C" int capable(int) { return suser(); }

// ---- Tasks ----

extern "C" struct task_struct *lx_task_new(const char *comm, uid_t uid, gid_t gid, const gid_t *groups,
                                           int ngroups, struct task_struct *parent)
{
    boot_once();
    struct task_struct *t = alloc_task(comm);
    t->uid = t->euid = t->suid = t->fsuid = uid;
    t->gid = t->egid = t->sgid = t->fsgid = gid;
    if (ngroups < 0)
        ngroups = 0;
    if (ngroups > NGROUPS)
        ngroups = NGROUPS;
    t->ngroups = ngroups;
    for (int i = 0; i < ngroups; i++)
        t->groups[i] = groups[i];
    t->cap_effective = t->cap_permitted = uid == 0 ? ~0UL : 0;
    t->p_pptr = t->p_opptr = parent ? parent : init1;
    {
        std::lock_guard<std::mutex> lk(g_mtx);
        t->pid = next_pid++;
    }
    tasklist_change(t, [t] { link_task(t); });
    return t;
}

extern "C" struct task_struct *lx_task_fork(struct task_struct *parent)
{
    struct task_struct *t = lx_task_new(parent->comm, parent->uid, parent->gid, parent->groups, parent->ngroups, parent);
    t->euid = parent->euid;
    t->suid = parent->suid;
    t->fsuid = parent->fsuid;
    t->egid = parent->egid;
    t->sgid = parent->sgid;
    t->fsgid = parent->fsgid;
    t->cap_effective = parent->cap_effective;
    t->addr_limit = parent->addr_limit;
    return t;
}

extern "C" void lx_task_exit(struct task_struct *t)
{
    if (t == nullptr)
        return;
    tasklist_change(t, [t] {
        // Children are handed to init, as exit does.
        struct task_struct *p;
        for_each_task(p)
        {
            if (p->p_pptr == t)
                p->p_pptr = init1;
            if (p->p_opptr == t)
                p->p_opptr = init1;
        }
        unlink_task(t);
    });
    if (tl_current == t)
        tl_current = nullptr;
    free_task(t);
}

extern "C" struct task_struct *lx_bind(struct task_struct *t)
{
    boot_once();
    struct task_struct *prev = tl_current;
    tl_current = t;
    return prev;
}

extern "C" struct task_struct *lx_current(void) { return get_current(); }
extern "C" pid_t lx_task_pid(const struct task_struct *t) { return t->pid; }

extern "C" void lx_enter(void)
{
    struct task_struct *t = get_current();
    std::unique_lock<std::mutex> lk(g_mtx);
    cpu_acquire(lk, t);
}

extern "C" void lx_leave(void)
{
#ifndef YEX_MP
    struct task_struct *t = get_current();
    std::unique_lock<std::mutex> lk(g_mtx);
    if (cpu_owner != t)
        return;
    if (--t->lx->cpu_depth == 0) {
        t->lx->cpu_depth = 1;
        cpu_release_all(lk, t);
    }
#endif
}

extern "C" int lx_inside(void)
{
#ifndef YEX_MP
    struct task_struct *t = get_current();
    std::lock_guard<std::mutex> lk(g_mtx);
    return cpu_owner == t ? 1 : 0;
#else
    return 0;
#endif
}

extern "C" int lx_wait_sleeping(struct task_struct *t, int ms)
{
    std::unique_lock<std::mutex> lk(g_mtx);
    return g_sleep_cv.wait_for(lk, std::chrono::milliseconds(ms), [t] { return t->lx->sleeping; }) ? 1 : 0;
}

// ---- Wait queues and scheduling ----

extern "C" void init_waitqueue_head(wait_queue_head_t *q)
{
    q->lock = SPIN_LOCK_UNLOCKED;
    INIT_LIST_HEAD(&q->task_list);
}

extern "C" void init_waitqueue_entry(wait_queue_t *q, struct task_struct *p)
{
    q->flags = 0;
    q->task = p;
    q->task_list.next = q->task_list.prev = nullptr;
}

extern "C" void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
    std::lock_guard<std::mutex> lk(g_mtx);
    init_head_if_zero(q);
    wait->flags &= ~WQ_FLAG_EXCLUSIVE;
    list_add(&wait->task_list, &q->task_list);
}

extern "C" void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait)
{
    std::lock_guard<std::mutex> lk(g_mtx);
    init_head_if_zero(q);
    wait->flags |= WQ_FLAG_EXCLUSIVE;
    list_add_tail(&wait->task_list, &q->task_list);
}

extern "C" void remove_wait_queue(wait_queue_head_t *, wait_queue_t *wait)
{
    std::lock_guard<std::mutex> lk(g_mtx);
    if (wait->task_list.next != nullptr) {
        list_del(&wait->task_list);
        wait->task_list.next = wait->task_list.prev = nullptr;
    }
}

extern "C" int waitqueue_active(wait_queue_head_t *q)
{
    std::lock_guard<std::mutex> lk(g_mtx);
    return q->task_list.next != nullptr && !list_empty(&q->task_list);
}

namespace {
void wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr)
{
    init_head_if_zero(q);
    struct list_head *pos;
    list_for_each(pos, &q->task_list)
    {
        wait_queue_t *w = list_entry(pos, wait_queue_t, task_list);
        if (wake_task_locked(w->task, mode) && (w->flags & WQ_FLAG_EXCLUSIVE) && --nr == 0)
            break;
    }
}

void sleep_on_common(wait_queue_head_t *q, long state, long *timeout)
{
    struct task_struct *t = get_current();
    wait_queue_t w;
    init_waitqueue_entry(&w, t);
    struct timer_list tm;
    unsigned long expire = 0;
    std::unique_lock<std::mutex> lk(g_mtx);
    init_head_if_zero(q);
    t->state = state;
    list_add(&w.task_list, &q->task_list);
    if (timeout) {
        init_timer(&tm);
        expire = lx_jiffies() + (unsigned long)*timeout;
        tm.expires = expire;
        tm.data = reinterpret_cast<unsigned long>(t);
        tm.function = process_timeout;
        add_timer_locked(&tm);
    }
    do_schedule(lk, t);
    list_del(&w.task_list);
    if (timeout) {
        del_timer_locked(&tm);
        while (running_timer == &tm)
            timer_done_cv.wait(lk);
        long left = (long)(expire - lx_jiffies());
        *timeout = left < 0 ? 0 : left;
    }
}
} // namespace

extern "C" void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr)
{
    std::lock_guard<std::mutex> lk(g_mtx);
    wake_up_locked(q, mode, nr);
}

extern "C" int wake_up_process(struct task_struct *p)
{
    std::lock_guard<std::mutex> lk(g_mtx);
    return wake_task_locked(p, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE);
}

extern "C" void schedule(void)
{
    struct task_struct *t = get_current();
    std::unique_lock<std::mutex> lk(g_mtx);
    do_schedule(lk, t);
}

extern "C" void yield(void)
{
    get_current()->state = TASK_RUNNING;
    schedule();
}

extern "C" signed long schedule_timeout(signed long timeout)
{
    struct task_struct *t = get_current();
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    if (timeout < 0) {
        t->state = TASK_RUNNING;
        return 0;
    }
    struct timer_list tm;
    init_timer(&tm);
    unsigned long expire = lx_jiffies() + (unsigned long)timeout;
    tm.expires = expire;
    tm.data = reinterpret_cast<unsigned long>(t);
    tm.function = process_timeout;
    std::unique_lock<std::mutex> lk(g_mtx);
    add_timer_locked(&tm);
    do_schedule(lk, t);
    del_timer_locked(&tm);
    while (running_timer == &tm)
        timer_done_cv.wait(lk);
    long left = (long)(expire - lx_jiffies());
    return left < 0 ? 0 : left;
}

extern "C" void interruptible_sleep_on(wait_queue_head_t *q) { sleep_on_common(q, TASK_INTERRUPTIBLE, nullptr); }
extern "C" void sleep_on(wait_queue_head_t *q) { sleep_on_common(q, TASK_UNINTERRUPTIBLE, nullptr); }
extern "C" long interruptible_sleep_on_timeout(wait_queue_head_t *q, long timeout)
{
    sleep_on_common(q, TASK_INTERRUPTIBLE, &timeout);
    return timeout;
}
extern "C" long sleep_on_timeout(wait_queue_head_t *q, long timeout)
{
    sleep_on_common(q, TASK_UNINTERRUPTIBLE, &timeout);
    return timeout;
}

// ---- Signals ----

extern "C" void recalc_sigpending(struct task_struct *t)
{
    t->sigpending = ((t->pending.signal.sig[0] & ~t->blocked.sig[0]) | (t->pending.signal.sig[1] & ~t->blocked.sig[1])) != 0;
}

extern "C" int send_sig(int sig, struct task_struct *p, int)
{
    if (sig < 1 || sig > LX_NSIG)
        return -EINVAL;
    int bell = -1;
    {
        std::lock_guard<std::mutex> lk(g_mtx);
        sigaddset(&p->pending.signal, sig);
        recalc_sigpending(p);
        if (p->sigpending) {
            wake_task_locked(p, TASK_INTERRUPTIBLE);
            bell = p->lx->doorbell;
        }
    }
    if (bell >= 0) {
        uint64_t one = 1;
        ssize_t r = write(bell, &one, sizeof one);
        (void)r;
    }
    return 0;
}

extern "C" int kill_proc(pid_t pid, int sig, int priv)
{
    read_lock(&tasklist_lock); // the task found must not exit meanwhile
    struct task_struct *p = find_task_by_pid(pid);
    int r = p == nullptr ? -ESRCH : sig == 0 ? 0 : send_sig(sig, p, priv);
    read_unlock(&tasklist_lock);
    return r;
}

extern "C" void flush_signals(struct task_struct *t)
{
    sigemptyset(&t->pending.signal);
    t->sigpending = 0;
}

// ---- The kernel lock ----

extern "C" void lock_kernel(void)
{
    struct task_struct *t = get_current();
    if (++t->lock_depth == 0) {
        std::unique_lock<std::mutex> lk(g_mtx);
        bkl_acquire_locked(lk, t);
    }
}

extern "C" void unlock_kernel(void)
{
    struct task_struct *t = get_current();
    if (--t->lock_depth < 0) {
        std::unique_lock<std::mutex> lk(g_mtx);
        bkl_release_locked(t);
    }
}

// ---- Semaphores ----

extern "C" void sema_init(struct semaphore *sem, int val)
{
    atomic_set(&sem->count, val);
    sem->sleepers = 0;
    init_waitqueue_head(&sem->wait);
}

namespace {
int down_common(struct semaphore *sem, long state)
{
    struct task_struct *t = get_current();
    std::unique_lock<std::mutex> lk(g_mtx);
    init_head_if_zero(&sem->wait);
    while (atomic_read(&sem->count) <= 0) {
        if (state == TASK_INTERRUPTIBLE && t->sigpending)
            return -EINTR;
        wait_queue_t w;
        init_waitqueue_entry(&w, t);
        w.flags = WQ_FLAG_EXCLUSIVE;
        list_add_tail(&w.task_list, &sem->wait.task_list);
        sem->sleepers++;
        t->state = state;
        do_schedule(lk, t);
        sem->sleepers--;
        list_del(&w.task_list);
    }
    atomic_dec(&sem->count);
    return 0;
}
} // namespace

extern "C" void down(struct semaphore *sem) { down_common(sem, TASK_UNINTERRUPTIBLE); }
extern "C" int down_interruptible(struct semaphore *sem) { return down_common(sem, TASK_INTERRUPTIBLE); }

extern "C" int down_trylock(struct semaphore *sem)
{
    std::lock_guard<std::mutex> lk(g_mtx);
    if (atomic_read(&sem->count) <= 0)
        return 1;
    atomic_dec(&sem->count);
    return 0;
}

extern "C" void up(struct semaphore *sem)
{
    std::lock_guard<std::mutex> lk(g_mtx);
    atomic_inc(&sem->count);
    wake_up_locked(&sem->wait, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, 1);
}

// ---- Clock ----

extern "C" unsigned long lx_jiffies(void)
{
    unsigned long long ms = (unsigned long long)followed_us() / 1000 + advanced_ms.load();
    return jiffies_start + (unsigned long)(ms / (1000 / HZ));
}

extern "C" void do_gettimeofday(struct timeval *tv)
{
    long long us = followed_wall_us() + wall_offset_us.load();
    tv->tv_sec = (time_t)(us / 1000000);
    tv->tv_usec = (suseconds_t)(us % 1000000);
}

extern "C" struct timeval lx_xtime(void)
{
    struct timeval tv;
    do_gettimeofday(&tv);
    return tv;
}

extern "C" void do_settimeofday(struct timeval *tv)
{
    long long want = (long long)tv->tv_sec * 1000000 + tv->tv_usec;
    wall_offset_us.store(want - followed_wall_us());
}

extern "C" void lx_clock_advance_ms(unsigned long ms)
{
    boot_once();
    struct task_struct *t = get_current();
    std::unique_lock<std::mutex> lk(g_mtx);
    advanced_ms.fetch_add(ms);
    wall_offset_us.fetch_add((long long)ms * 1000);
    unsigned long mine = ++adv_req;
    int depth = cpu_release_all(lk, t);
    timer_cv.notify_all();
    timer_done_cv.wait(lk, [mine] { return (long)(adv_done - mine) >= 0; });
    cpu_reacquire(lk, t, depth);
}

extern "C" void lx_clock_hold(int hold)
{
    boot_once();
    long long real = host_elapsed_us(), wall = host_wall_us();
    std::lock_guard<std::mutex> lk(clock_mtx);
    if (hold && held_at_us < 0) {
        held_at_us = real;
        held_wall_us = wall;
    } else if (!hold && held_at_us >= 0) {
        skipped_us += real - held_at_us;
        held_at_us = -1;
    }
}

// ---- Timers ----

extern "C" void init_timer(struct timer_list *timer)
{
    timer->list.next = timer->list.prev = nullptr;
}

extern "C" void add_timer(struct timer_list *timer)
{
    std::lock_guard<std::mutex> lk(g_mtx);
    if (timer->list.next != nullptr)
        panic("add_timer: timer %p already pending", (void *)timer);
    add_timer_locked(timer);
}

extern "C" int del_timer(struct timer_list *timer)
{
    std::lock_guard<std::mutex> lk(g_mtx);
    return del_timer_locked(timer);
}

extern "C" int del_timer_sync(struct timer_list *timer)
{
    std::unique_lock<std::mutex> lk(g_mtx);
    int r = del_timer_locked(timer);
    if (std::this_thread::get_id() != timer_thread_id) {
        while (running_timer == timer)
            timer_done_cv.wait(lk);
    }
    return r;
}

extern "C" int mod_timer(struct timer_list *timer, unsigned long expires)
{
    std::lock_guard<std::mutex> lk(g_mtx);
    int r = del_timer_locked(timer);
    timer->expires = expires;
    add_timer_locked(timer);
    return r;
}

extern "C" int timer_pending(const struct timer_list *timer) { return timer->list.next != nullptr; }

extern "C" void lx_set_init_visible(int visible)
{
    boot_once();
    tasklist_change(init1, [visible] {
        if (visible && init1->next_task == nullptr)
            link_task(init1);
        else if (!visible)
            unlink_task(init1);
    });
}
