// The global lock, signal masking of the daemons, setting the clock.
#include "osi.h"

#include <cstdio>

DECLARE_MUTEX(yex_global_lock);
int yex_global_owner;
struct task_struct *rxk_ListenerTask;
// Kept by module load (the module's entry) and read here.
uint32_t yex_linux_page_offset;
int yex_shuttingdown;
long (*sys_settimeofdayp)(struct timeval *tv, struct timezone *tz);
long (*sys_killp)(int pid, int sig);

void yex_glock(void)
{
    struct task_struct *t = get_current();
    if (yex_global_owner == t->pid)
        osi_Panic("yex_global_lock already held by pid %d", yex_global_owner);
    down(&yex_global_lock);
    if (yex_global_owner)
        osi_Panic("yex_global_lock already held by pid %d", yex_global_owner);
    yex_global_owner = t->pid;
}

void yex_gunlock(void)
{
    if (yex_global_owner != get_current()->pid)
        osi_Panic("yex global lock not held");
    yex_global_owner = 0;
    up(&yex_global_lock);
}

// osi_Panic and osi_AssertFailK belong to the Rx kernel endpoint; these
// weak definitions stand until it is linked in, and behave the same.
__attribute__((weak)) void osi_Panic(const char *fmt, ...)
{
    char buf[1024];
    if (fmt == nullptr) {
        snprintf(buf, sizeof buf, "Unknown YEX panic");
    } else {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
    }
    printk("%s", buf);
    panic("%s", buf);
}

__attribute__((weak)) void osi_AssertFailK(const char *expr, const char *file, int line)
{
    osi_Panic("assertion failed: %s, file: %s, line: %d\n", expr, file, line);
}

void osi_linux_mask(void)
{
    struct task_struct *t = get_current();
    spin_lock_irq(&t->sigmask_lock);
    sigfillset(&t->blocked);
    t->sigpending = 0;
    spin_unlock_irq(&t->sigmask_lock);
}

void osi_linux_rxkreg(void) { rxk_ListenerTask = get_current(); }

void osi_linux_unmask(void)
{
    struct task_struct *t = rxk_ListenerTask;
    if (t == nullptr)
        return;
    spin_lock_irq(&t->sigmask_lock);
    sigemptyset(&t->blocked);
    recalc_sigpending(t);
    spin_unlock_irq(&t->sigmask_lock);
}

void yex_osi_SetTime(struct timeval *tvp)
{
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    if (sys_settimeofdayp)
        sys_settimeofdayp(tvp, nullptr);
    set_fs(old);
}
