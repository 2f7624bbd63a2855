// Tasks bound to threads, the emulated CPU, the kernel lock, wait queues,
// schedule, signals, semaphores, the clock and kernel timers.
//
// Locking: each wait queue (and so each semaphore) is guarded by its own
// head's spin lock; a task's state, as its wakers change it, by the CPU's
// lock in the uniprocessor build (where waking a task also queues it for
// the CPU) and by the task's own mutex in the multiprocessor build; the
// timers by a lock of their own. A queue's lock is taken before a task's,
// never the other way round.
#include "lx_private.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace lx {
struct task_struct *g_irq_task;

// The host thread behind a task while it waits, for the CPU's hand-over.
struct HostThread {
    pid_t tid = 0;
    int pinned = -1; // the host CPU it is held to, -1 when it may run anywhere
};

namespace {
pid_t next_pid = 2;
std::mutex &pid_mtx = *new std::mutex;
thread_local struct task_struct *tl_current;
thread_local HostThread tl_thread;

#ifndef YEX_MP
HostThread *this_thread()
{
    if (tl_thread.tid == 0)
        tl_thread.tid = gettid();
    return &tl_thread;
}

// ---- The host CPUs ----
// The uniprocessor build runs one task at a time. Each hand-over of the
// emulated CPU moves the next task to the host CPU the last one ran on, as
// it gives the CPU up to wait: one host CPU switches from one thread to the
// other, instead of waking an idle one (which costs ten times as much). A
// thread that blocks on the host is let go anywhere again, so that the
// instance follows the host's choice of a free CPU. LINUX24_AFFINE=0 turns
// this off.
bool affine_on;
cpu_set_t all_cpus;

void affine_boot()
{
    const char *e = getenv("LINUX24_AFFINE");
    if (e && *e == '0')
        return;
    CPU_ZERO(&all_cpus);
    affine_on = sched_getaffinity(0, sizeof all_cpus, &all_cpus) == 0 && CPU_COUNT(&all_cpus) > 1;
}

void hold_to_this_cpu(HostThread *h)
{
    if (!affine_on || h == nullptr || h->tid == 0)
        return;
    int cpu = sched_getcpu();
    if (cpu < 0 || cpu == h->pinned || !CPU_ISSET(cpu, &all_cpus))
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(h->tid, sizeof one, &one) == 0)
        h->pinned = cpu;
}

void let_go_anywhere()
{
    HostThread *h = &tl_thread;
    if (h->pinned < 0)
        return;
    if (sched_setaffinity(0, sizeof all_cpus, &all_cpus) == 0)
        h->pinned = -1;
}

#endif

// ---- lx_wait_sleeping ----
std::atomic<int> sleep_watchers{0};
std::mutex &sleep_mtx = *new std::mutex;
std::condition_variable &sleep_cv = *new std::condition_variable;

void set_sleeping(struct task_struct *t, bool asleep)
{
    t->lx->sleeping.store(asleep);
    if (asleep && sleep_watchers.load() > 0) {
        std::lock_guard<std::mutex> lk(sleep_mtx);
        sleep_cv.notify_all();
    }
}

// ---- Wait-queue locks: the head's own spin lock ----
struct QueueLock {
    volatile unsigned int *w;
    bool held = false;
    explicit QueueLock(wait_queue_head_t *q) : w(&q->lock.lock) { lock(); }
    void lock()
    {
        for (int spins = 0; __atomic_exchange_n(w, 1u, __ATOMIC_ACQUIRE); spins++) {
            if (spins > 100)
                sched_yield();
            else
                __builtin_ia32_pause();
        }
        held = true;
    }
    void unlock()
    {
        held = false;
        __atomic_store_n(w, 0u, __ATOMIC_RELEASE);
    }
    ~QueueLock()
    {
        if (held)
            unlock();
    }
    QueueLock(const QueueLock &) = delete;
    QueueLock &operator=(const QueueLock &) = delete;
};

void init_head_if_zero(wait_queue_head_t *q)
{
    if (q->task_list.next == nullptr)
        INIT_LIST_HEAD(&q->task_list);
}

// ---- The emulated CPU and the tasks' states ----
#ifndef YEX_MP
// The CPU: its owner and the tasks that are runnable and wait for it, in
// the order they became so. No owner means nobody waits.
std::mutex &cpu_mtx = *new std::mutex;
struct task_struct *cpu_owner;
struct task_struct *runq_head, *runq_tail;

std::unique_lock<std::mutex> task_lock(struct task_struct *) { return std::unique_lock<std::mutex>(cpu_mtx); }

void runq_push(struct task_struct *t)
{
    t->lx->queued = true;
    t->lx->run_next = nullptr;
    if (runq_tail)
        runq_tail->lx->run_next = t;
    else
        runq_head = t;
    runq_tail = t;
}

struct task_struct *runq_pop()
{
    struct task_struct *t = runq_head;
    if (t) {
        runq_head = t->lx->run_next;
        if (runq_head == nullptr)
            runq_tail = nullptr;
        t->lx->queued = false;
        t->lx->run_next = nullptr;
    }
    return t;
}

// The CPU goes to t; affine when the giver is about to wait.
void cpu_give(struct task_struct *t, bool affine)
{
    cpu_owner = t;
    if (affine)
        hold_to_this_cpu(t->lx->thr);
    t->lx->cv.notify_one();
}

// Under cpu_mtx: gives the CPU up (to the first task waiting for it), and
// answers the depth to take it back with (0 when t did not hold it).
int cpu_release_all(struct task_struct *t, bool affine)
{
    if (cpu_owner != t)
        return 0;
    int d = t->lx->cpu_depth;
    t->lx->cpu_depth = 0;
    struct task_struct *next = runq_pop();
    if (next)
        cpu_give(next, affine);
    else
        cpu_owner = nullptr;
    return d;
}

void cpu_acquire(std::unique_lock<std::mutex> &lk, struct task_struct *t)
{
    if (cpu_owner == t) {
        t->lx->cpu_depth++;
        return;
    }
    if (cpu_owner == nullptr) {
        cpu_owner = t;
    } else {
        t->lx->thr = this_thread();
        runq_push(t);
        while (cpu_owner != t)
            t->lx->cv.wait(lk);
    }
    t->lx->cpu_depth = 1;
}

void cpu_reacquire(std::unique_lock<std::mutex> &lk, struct task_struct *t, int depth)
{
    if (depth <= 0)
        return;
    cpu_acquire(lk, t);
    t->lx->cpu_depth = depth;
}

// Lets the tasks waiting for the CPU run before t goes on.
void cpu_yield(std::unique_lock<std::mutex> &lk, struct task_struct *t)
{
    if (cpu_owner == t && runq_head != nullptr) {
        int d = cpu_release_all(t, true);
        cpu_reacquire(lk, t, d);
    }
}

// Under the task's lock: t is made runnable when its state is one of mode.
// A task parked in the scheduler that held the CPU is queued for it (or
// given it, when nobody holds it): its thread wakes only when it can run.
int wake_task_locked(struct task_struct *t, unsigned int mode)
{
    if (!((unsigned long)t->state & mode))
        return 0;
    t->state = TASK_RUNNING;
    // Woken is no longer asleep, even before its thread runs again, so
    // that lx_wait_sleeping waits for the task's next sleep.
    t->lx->sleeping.store(false);
    if (t->lx->in_sched) {
        if (!t->lx->want_cpu)
            t->lx->cv.notify_one();
        else if (cpu_owner == nullptr)
            cpu_give(t, false);
        else if (cpu_owner != t && !t->lx->queued)
            runq_push(t);
    }
    return 1;
}

void bkl_release(struct task_struct *) {}
void bkl_acquire(struct task_struct *) {}

// The heart of schedule(): gives up the CPU and waits until the task is
// made runnable (or, when it sleeps interruptibly, until a signal is
// pending) and, if it held the CPU, until it has it again.
void do_schedule(struct task_struct *t)
{
    std::unique_lock<std::mutex> lk(cpu_mtx);
    if (t->state == TASK_RUNNING) {
        cpu_yield(lk, t);
        return;
    }
    if (t->state == TASK_INTERRUPTIBLE && t->sigpending) {
        t->state = TASK_RUNNING;
        return;
    }
    int depth = cpu_release_all(t, true);
    t->lx->want_cpu = depth > 0;
    t->lx->thr = this_thread();
    t->lx->in_sched = true;
    set_sleeping(t, true);
    while (!(t->state == TASK_RUNNING && (!t->lx->want_cpu || cpu_owner == t))) {
        if (t->state == TASK_INTERRUPTIBLE && t->sigpending) {
            wake_task_locked(t, TASK_INTERRUPTIBLE);
            continue;
        }
        t->lx->cv.wait(lk);
    }
    t->lx->in_sched = false;
    t->lx->sleeping.store(false);
    if (depth > 0)
        t->lx->cpu_depth = depth;
}

#else
std::unique_lock<std::mutex> task_lock(struct task_struct *t) { return std::unique_lock<std::mutex>(t->lx->m); }

int wake_task_locked(struct task_struct *t, unsigned int mode)
{
    if (!((unsigned long)t->state & mode))
        return 0;
    t->state = TASK_RUNNING;
    t->lx->sleeping.store(false);
    if (t->lx->in_sched)
        t->lx->cv.notify_one();
    return 1;
}

// The kernel lock: recursive through the task's lock depth, dropped across
// schedule() as in 2.4.
std::mutex &bkl_mtx = *new std::mutex;
std::condition_variable &bkl_cv = *new std::condition_variable;
struct task_struct *bkl_owner;

bool holds_bkl(struct task_struct *t)
{
    if (t->lock_depth < 0)
        return false;
    std::lock_guard<std::mutex> lk(bkl_mtx);
    return bkl_owner == t;
}

void bkl_release(struct task_struct *t)
{
    std::lock_guard<std::mutex> lk(bkl_mtx);
    if (bkl_owner == t) {
        bkl_owner = nullptr;
        bkl_cv.notify_one();
    }
}

void bkl_acquire(struct task_struct *t)
{
    std::unique_lock<std::mutex> lk(bkl_mtx);
    while (bkl_owner != nullptr && bkl_owner != t)
        bkl_cv.wait(lk);
    bkl_owner = t;
}

void do_schedule(struct task_struct *t)
{
    if (t->state == TASK_RUNNING)
        return;
    bool bkl = holds_bkl(t);
    if (bkl)
        bkl_release(t);
    {
        std::unique_lock<std::mutex> lk(t->lx->m);
        if (!(t->state == TASK_RUNNING || (t->state == TASK_INTERRUPTIBLE && t->sigpending))) {
            t->lx->in_sched = true;
            set_sleeping(t, true);
            while (!(t->state == TASK_RUNNING || (t->state == TASK_INTERRUPTIBLE && t->sigpending)))
                t->lx->cv.wait(lk);
            t->lx->in_sched = false;
            t->lx->sleeping.store(false);
        }
        t->state = TASK_RUNNING;
    }
    if (bkl)
        bkl_acquire(t);
}
#endif

int wake_task(struct task_struct *t, unsigned int mode)
{
    auto lk = task_lock(t);
    return wake_task_locked(t, mode);
}

// ---- The clock ----
// The host's elapsed time, less the stretches in which a test held the
// clock still, plus what tests moved it forward by.
using steady = std::chrono::steady_clock;
steady::time_point mono0;
unsigned long jiffies_start;
std::atomic<unsigned long long> advanced_ms{0}; // summed, so that odd milliseconds make ticks too
std::atomic<long long> wall_offset_us{0};
// What lx_clock_hold changes, read without a lock on every look at the
// clock: a writer makes seq odd while it changes the words.
std::mutex &clock_mtx = *new std::mutex;
std::atomic<unsigned> clock_seq{0};
std::atomic<long long> held_at_us{-1}; // host time since boot when the clock was held, -1 while it runs
std::atomic<long long> held_wall_us{0}; // and the host's wall clock then
std::atomic<long long> skipped_us{0};   // host time of the holds that ended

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

// The host time that the clock has followed: since boot (elapsed) or the
// wall clock.
long long followed(bool wall)
{
    long long real = wall ? host_wall_us() : host_elapsed_us();
    for (;;) {
        unsigned s0 = clock_seq.load(std::memory_order_acquire);
        if (s0 & 1)
            continue;
        long long held = held_at_us.load(std::memory_order_relaxed);
        long long hw = held_wall_us.load(std::memory_order_relaxed);
        long long skipped = skipped_us.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (clock_seq.load(std::memory_order_relaxed) != s0)
            continue;
        return (held >= 0 ? (wall ? hw : held) : real) - skipped;
    }
}

long long followed_us() { return followed(false); }
long long followed_wall_us() { return followed(true); }

// ---- Timers: one list sorted by expiry, run by the timer thread ----
std::mutex &timer_mtx = *new std::mutex;
LIST_HEAD(timer_head);
std::condition_variable &timer_cv = *new std::condition_variable;
std::condition_variable &timer_done_cv = *new std::condition_variable;
struct timer_list *running_timer;
std::thread::id timer_thread_id;
unsigned long adv_req, adv_done;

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
    std::unique_lock<std::mutex> lk(cpu_mtx);
    bool mine = tl_current != nullptr && cpu_owner == tl_current;
    if (!mine)
        cpu_acquire(lk, proxy);
    f();
    if (!mine)
        cpu_release_all(proxy, false);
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

Blocking::Blocking()
{
    t = get_current();
#ifndef YEX_MP
    {
        std::unique_lock<std::mutex> lk(cpu_mtx);
        depth = cpu_release_all(t, true);
    }
    bkl = false;
    let_go_anywhere();
#else
    depth = 0;
    bkl = holds_bkl(t);
    if (bkl)
        bkl_release(t);
#endif
    set_sleeping(t, true);
}

Blocking::~Blocking()
{
    t->lx->sleeping.store(false);
#ifndef YEX_MP
    std::unique_lock<std::mutex> lk(cpu_mtx);
    cpu_reacquire(lk, t, depth);
#else
    if (bkl)
        bkl_acquire(t);
#endif
}

void cond_yield()
{
#ifndef YEX_MP
    struct task_struct *t = get_current();
    std::unique_lock<std::mutex> lk(cpu_mtx);
    cpu_yield(lk, t);
#endif
}

int doorbell_fd(struct task_struct *t)
{
    auto lk = task_lock(t);
    if (t->lx->doorbell < 0)
        t->lx->doorbell = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return t->lx->doorbell;
}

void sched_boot()
{
    mono0 = steady::now();
    const char *js = getenv("LINUX24_JIFFIES_START");
    jiffies_start = js ? strtoul(js, nullptr, 0) : 0;
#ifndef YEX_MP
    affine_boot();
#endif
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
    std::unique_lock<std::mutex> lk(timer_mtx);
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
        lk.unlock();
#ifndef YEX_MP
        {
            std::unique_lock<std::mutex> c(cpu_mtx);
            cpu_acquire(c, g_irq_task);
        }
#endif
        lk.lock();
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
#ifndef YEX_MP
        lk.unlock();
        {
            std::unique_lock<std::mutex> c(cpu_mtx);
            cpu_release_all(g_irq_task, false);
        }
        let_go_anywhere();
        lk.lock();
#endif
    }
}

void process_timeout(unsigned long data)
{
    wake_task(reinterpret_cast<struct task_struct *>(data), TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE);
}

// Under timer_mtx.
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

// A timed sleep's timer: armed before the sleep, gone (and not running)
// after it.
struct SleepTimer {
    struct timer_list tm;
    unsigned long expire;
    SleepTimer(struct task_struct *t, long timeout)
    {
        init_timer(&tm);
        expire = lx_jiffies() + (unsigned long)timeout;
        tm.expires = expire;
        tm.data = reinterpret_cast<unsigned long>(t);
        tm.function = process_timeout;
        std::lock_guard<std::mutex> lk(timer_mtx);
        add_timer_locked(&tm);
    }
    long left()
    {
        std::unique_lock<std::mutex> lk(timer_mtx);
        del_timer_locked(&tm);
        while (running_timer == &tm)
            timer_done_cv.wait(lk);
        long l = (long)(expire - lx_jiffies());
        return l < 0 ? 0 : l;
    }
};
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
        std::lock_guard<std::mutex> lk(pid_mtx);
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
#ifndef YEX_MP
    struct task_struct *t = get_current();
    std::unique_lock<std::mutex> lk(cpu_mtx);
    cpu_acquire(lk, t);
#else
    get_current();
#endif
}

extern "C" void lx_leave(void)
{
#ifndef YEX_MP
    struct task_struct *t = get_current();
    bool left = false;
    {
        std::unique_lock<std::mutex> lk(cpu_mtx);
        if (cpu_owner != t)
            return;
        if (--t->lx->cpu_depth == 0) {
            t->lx->cpu_depth = 1;
            cpu_release_all(t, false);
            left = true;
        }
    }
    // The thread goes on outside the kernel: not on the CPU it was given.
    if (left)
        let_go_anywhere();
#endif
}

extern "C" int lx_inside(void)
{
#ifndef YEX_MP
    struct task_struct *t = get_current();
    std::lock_guard<std::mutex> lk(cpu_mtx);
    return cpu_owner == t ? 1 : 0;
#else
    return 0;
#endif
}

extern "C" int lx_wait_sleeping(struct task_struct *t, int ms)
{
    sleep_watchers.fetch_add(1);
    bool r;
    {
        std::unique_lock<std::mutex> lk(sleep_mtx);
        r = sleep_cv.wait_for(lk, std::chrono::milliseconds(ms), [t] { return t->lx->sleeping.load(); });
    }
    sleep_watchers.fetch_sub(1);
    return r ? 1 : 0;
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
    QueueLock ql(q);
    init_head_if_zero(q);
    wait->flags &= ~WQ_FLAG_EXCLUSIVE;
    list_add(&wait->task_list, &q->task_list);
}

extern "C" void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait)
{
    QueueLock ql(q);
    init_head_if_zero(q);
    wait->flags |= WQ_FLAG_EXCLUSIVE;
    list_add_tail(&wait->task_list, &q->task_list);
}

extern "C" void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
    QueueLock ql(q);
    if (wait->task_list.next != nullptr) {
        list_del(&wait->task_list);
        wait->task_list.next = wait->task_list.prev = nullptr;
    }
}

extern "C" int waitqueue_active(wait_queue_head_t *q)
{
    QueueLock ql(q);
    return q->task_list.next != nullptr && !list_empty(&q->task_list);
}

namespace {
// Under the queue's lock.
void wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr)
{
    init_head_if_zero(q);
    if (list_empty(&q->task_list))
        return;
#ifndef YEX_MP
    std::unique_lock<std::mutex> lk(cpu_mtx);
#endif
    struct list_head *pos;
    list_for_each(pos, &q->task_list)
    {
        wait_queue_t *w = list_entry(pos, wait_queue_t, task_list);
#ifndef YEX_MP
        int woke = wake_task_locked(w->task, mode);
#else
        int woke = wake_task(w->task, mode);
#endif
        if (woke && (w->flags & WQ_FLAG_EXCLUSIVE) && --nr == 0)
            break;
    }
}

void sleep_on_common(wait_queue_head_t *q, long state, long *timeout)
{
    struct task_struct *t = get_current();
    wait_queue_t w;
    init_waitqueue_entry(&w, t);
    {
        QueueLock ql(q);
        init_head_if_zero(q);
        t->state = state;
        list_add(&w.task_list, &q->task_list);
    }
    if (timeout) {
        SleepTimer tm(t, *timeout);
        do_schedule(t);
        *timeout = tm.left();
    } else {
        do_schedule(t);
    }
    QueueLock ql(q);
    list_del(&w.task_list);
}
} // namespace

extern "C" void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr)
{
    QueueLock ql(q);
    wake_up_locked(q, mode, nr);
}

extern "C" int wake_up_process(struct task_struct *p) { return wake_task(p, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE); }

extern "C" void schedule(void) { do_schedule(get_current()); }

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
    SleepTimer tm(t, timeout);
    do_schedule(t);
    return tm.left();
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
        auto lk = task_lock(p);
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
    if (++t->lock_depth == 0)
        bkl_acquire(t);
}

extern "C" void unlock_kernel(void)
{
    struct task_struct *t = get_current();
    if (--t->lock_depth < 0)
        bkl_release(t);
}

// ---- Semaphores ----
// The count is taken and given with atomic operations while nobody waits.
// A task that finds it used up marks it -1 ("used up, and there may be
// sleepers") under the queue's lock and sleeps; an up() that finds the mark
// takes the queue's lock, makes one unit free and wakes the first sleeper,
// which takes the unit (or, when another task was quicker, marks the count
// again and sleeps on). The taker puts the mark back while others still
// sleep. An up() without sleepers touches the semaphore last with its one
// atomic operation, and one with sleepers under the queue's lock, which the
// woken sleeper takes before it returns: a semaphore may go away as soon
// as down() has returned. (sleepers is not used.)

extern "C" void sema_init(struct semaphore *sem, int val)
{
    atomic_set(&sem->count, val);
    sem->sleepers = 0;
    init_waitqueue_head(&sem->wait);
}

namespace {
bool sem_try(struct semaphore *sem)
{
    int c = __atomic_load_n(&sem->count.counter, __ATOMIC_RELAXED);
    while (c > 0) {
        if (__atomic_compare_exchange_n(&sem->count.counter, &c, c - 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

#ifdef YEX_MP
// A holder on another CPU is usually about to give the semaphore up: a
// short wait for that costs less than sleeping and being woken.
int sem_spin_us = getenv("LINUX24_SPIN_US") ? atoi(getenv("LINUX24_SPIN_US")) : 30;

bool sem_spin(struct semaphore *sem)
{
    if (sem_spin_us <= 0)
        return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(sem_spin_us);
    for (int i = 0;; i++) {
        if (__atomic_load_n(&sem->count.counter, __ATOMIC_RELAXED) > 0 && sem_try(sem))
            return true;
        __builtin_ia32_pause();
        if ((i & 63) == 63 && std::chrono::steady_clock::now() > until)
            return false;
    }
}
#endif

// Under the queue's lock: the first sleeper of the queue, woken.
void sem_wake_first(struct semaphore *sem)
{
    wake_up_locked(&sem->wait, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, 1);
}

// Under the queue's lock, after w left the queue: the mark back while
// others sleep, or a free unit handed on.
void sem_after(struct semaphore *sem)
{
    if (list_empty(&sem->wait.task_list))
        return;
    int c = __atomic_load_n(&sem->count.counter, __ATOMIC_RELAXED);
    for (;;) {
        if (c > 0) {
            sem_wake_first(sem);
            return;
        }
        if (c < 0 || __atomic_compare_exchange_n(&sem->count.counter, &c, -1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
            return;
    }
}

int down_common(struct semaphore *sem, long state)
{
    if (sem_try(sem))
        return 0;
    struct task_struct *t = get_current();
#ifdef YEX_MP
    if (!(state == TASK_INTERRUPTIBLE && t->sigpending) && sem_spin(sem))
        return 0;
#endif
    wait_queue_t w;
    init_waitqueue_entry(&w, t);
    w.flags = WQ_FLAG_EXCLUSIVE;
    QueueLock ql(&sem->wait);
    init_head_if_zero(&sem->wait);
    int r = 0;
    for (;;) {
        int c = __atomic_load_n(&sem->count.counter, __ATOMIC_RELAXED);
        if (c > 0) {
            if (__atomic_compare_exchange_n(&sem->count.counter, &c, c - 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
                break;
            continue;
        }
        if (c == 0 && !__atomic_compare_exchange_n(&sem->count.counter, &c, -1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
            continue;
        if (state == TASK_INTERRUPTIBLE && t->sigpending) {
            r = -EINTR;
            break;
        }
        if (w.task_list.next == nullptr)
            list_add_tail(&w.task_list, &sem->wait.task_list);
        t->state = state;
        ql.unlock();
        do_schedule(t);
        ql.lock();
    }
    if (w.task_list.next != nullptr) {
        list_del(&w.task_list);
        w.task_list.next = w.task_list.prev = nullptr;
    }
    if (r != 0 && list_empty(&sem->wait.task_list)) {
        int c = -1;
        __atomic_compare_exchange_n(&sem->count.counter, &c, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
    }
    sem_after(sem);
    return r;
}
} // namespace

extern "C" void down(struct semaphore *sem) { down_common(sem, TASK_UNINTERRUPTIBLE); }
extern "C" int down_interruptible(struct semaphore *sem) { return down_common(sem, TASK_INTERRUPTIBLE); }

extern "C" int down_trylock(struct semaphore *sem) { return sem_try(sem) ? 0 : 1; }

extern "C" void up(struct semaphore *sem)
{
    int c = __atomic_load_n(&sem->count.counter, __ATOMIC_RELAXED);
    while (c >= 0) {
        if (__atomic_compare_exchange_n(&sem->count.counter, &c, c + 1, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
            return;
    }
    // Marked: sleepers may wait. Under the queue's lock only ups can come
    // in meanwhile (another marked one before this one, an unmarked one
    // after), so the unit is added to what they left.
    QueueLock ql(&sem->wait);
    init_head_if_zero(&sem->wait);
    c = __atomic_load_n(&sem->count.counter, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&sem->count.counter, &c, c < 0 ? 1 : c + 1, false, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED))
        ;
    sem_wake_first(sem);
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
    advanced_ms.fetch_add(ms);
    wall_offset_us.fetch_add((long long)ms * 1000);
#ifndef YEX_MP
    int depth;
    {
        std::unique_lock<std::mutex> lk(cpu_mtx);
        depth = cpu_release_all(t, false);
    }
#else
    (void)t;
#endif
    {
        std::unique_lock<std::mutex> lk(timer_mtx);
        unsigned long mine = ++adv_req;
        timer_cv.notify_all();
        timer_done_cv.wait(lk, [mine] { return (long)(adv_done - mine) >= 0; });
    }
#ifndef YEX_MP
    std::unique_lock<std::mutex> lk(cpu_mtx);
    cpu_reacquire(lk, t, depth);
#endif
}

extern "C" void lx_clock_hold(int hold)
{
    boot_once();
    long long real = host_elapsed_us(), wall = host_wall_us();
    std::lock_guard<std::mutex> lk(clock_mtx);
    long long held = held_at_us.load();
    if ((hold != 0) == (held >= 0))
        return;
    clock_seq.fetch_add(1, std::memory_order_acq_rel);
    if (hold) {
        held_wall_us.store(wall, std::memory_order_relaxed);
        held_at_us.store(real, std::memory_order_relaxed);
    } else {
        skipped_us.store(skipped_us.load() + real - held, std::memory_order_relaxed);
        held_at_us.store(-1, std::memory_order_relaxed);
    }
    clock_seq.fetch_add(1, std::memory_order_release);
}

// ---- Timers ----

extern "C" void init_timer(struct timer_list *timer)
{
    timer->list.next = timer->list.prev = nullptr;
}

extern "C" void add_timer(struct timer_list *timer)
{
    std::lock_guard<std::mutex> lk(timer_mtx);
    if (timer->list.next != nullptr)
        panic("add_timer: timer %p already pending", (void *)timer);
    add_timer_locked(timer);
}

extern "C" int del_timer(struct timer_list *timer)
{
    std::lock_guard<std::mutex> lk(timer_mtx);
    return del_timer_locked(timer);
}

extern "C" int del_timer_sync(struct timer_list *timer)
{
    std::unique_lock<std::mutex> lk(timer_mtx);
    int r = del_timer_locked(timer);
    if (std::this_thread::get_id() != timer_thread_id) {
        while (running_timer == timer)
            timer_done_cv.wait(lk);
    }
    return r;
}

extern "C" int mod_timer(struct timer_list *timer, unsigned long expires)
{
    std::lock_guard<std::mutex> lk(timer_mtx);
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
