// The layer's own bookkeeping, shared by its sources.
#pragma once
#define LINUX24_NO_CURRENT 1
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <linux24/linux24.h>
#include <linux24/harness.h>

namespace lx {
struct HostThread;
}

struct lx_task_private {
    // Multiprocessor build: guards the task's state against its wakers and
    // its parking (in the uniprocessor build the CPU's lock does).
    std::mutex m;
    std::condition_variable cv; // wake-ups and CPU hand-over of this task
    int cpu_depth = 0;          // nesting of lx_enter while holding the CPU
    std::atomic<bool> sleeping{false}; // blocked in the scheduler or a host call
    int doorbell = -1;          // eventfd rung by send_sig (interrupts receives)
    bool bound = false;
    bool in_sched = false;      // parked in the scheduler until woken
    bool want_cpu = false;      // ... and then given the CPU (it held it)
    bool queued = false;        // on the CPU's run queue
    struct task_struct *run_next = nullptr;
    lx::HostThread *thr = nullptr; // the thread parked for the task
};

namespace lx {
extern struct task_struct *g_irq_task;

void boot_once();
void sched_boot();
void syscalls_boot();
void net_boot();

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
// copy_to_user of the n pieces, one after the other, to the user's bytes
// at to: what was not copied (past a fault), as copy_to_user answers.
unsigned long copy_to_user_vec(void *to, const struct iovec *from, int n);
int doorbell_fd(struct task_struct *t);
void log_append(const char *text, size_t n);
} // namespace lx
