// The layer's own bookkeeping, shared by its sources.
#pragma once
#define LINUX24_NO_CURRENT 1
#include <condition_variable>
#include <mutex>
#include <linux24/linux24.h>
#include <linux24/harness.h>

struct lx_task_private {
    std::condition_variable cv; // wake-ups and CPU hand-over of this task
    int cpu_depth = 0;          // nesting of lx_enter while holding the CPU
    bool sleeping = false;      // blocked in the scheduler or a socket receive
    int doorbell = -1;          // eventfd rung by send_sig (interrupts receives)
    bool bound = false;
};

namespace lx {
extern std::mutex &g_mtx; // the scheduler lock: task states, wait queues, timers
extern std::condition_variable &g_sleep_cv;
extern struct task_struct *g_irq_task;

void boot_once();
void sched_boot();
void syscalls_boot();
void net_boot();

// Emulated CPU (uniprocessor build; no-ops in the multiprocessor build).
void cpu_acquire(std::unique_lock<std::mutex> &lk, struct task_struct *t);
int cpu_release_all(std::unique_lock<std::mutex> &lk, struct task_struct *t);
void cpu_reacquire(std::unique_lock<std::mutex> &lk, struct task_struct *t, int depth);
// Gives up the CPU and the kernel lock around a blocking host call, and
// takes them back after it.
struct Blocking {
    struct task_struct *t;
    int depth;
    bool bkl;
    Blocking();
    ~Blocking();
};
// Lets a waiting task run at a point where the kernel could block.
void cond_yield();
int doorbell_fd(struct task_struct *t);
void log_append(const char *text, size_t n);
} // namespace lx
