/* The small kernel-side services the endpoint needs beyond the kernel's own
 * calls: the current pid, signals of the listener, the global lock. */
#include "rx/LINUX/rx_kheaders.h"

#include "rx/rx_kcommon.h"
#include "rx/rx_kernel.h"

int32_t osi_CurrentPid(void)
{
    return get_current()->pid;
}

void rxk_FlushSignals(void)
{
    struct task_struct *t = get_current();

    spin_lock_irq(&t->sigmask_lock);
    flush_signals(t);
    recalc_sigpending(t);
    spin_unlock_irq(&t->sigmask_lock);
}

void rxk_KillListener(int32_t pid)
{
    long (*killp)(int, int) = sys_killp;

    /* the entry kept at load; before the module's load code has run (the
     * unit tests), the table's own */
    if (killp == NULL)
        killp = (long (*)(int, int))sys_call_table[__NR_kill];
    killp(pid, 9);
}

#ifdef YEX_MP
int rxi_GlobalDrop(void)
{
    if (!ISYEX_GLOCK())
        return 0;
    YEX_GUNLOCK();
    return 1;
}

int rxi_GlobalDropChecked(void)
{
    YEX_ASSERT_GLOCK();
    YEX_GUNLOCK();
    return 1;
}

void rxi_GlobalTake(int held)
{
    if (held)
        YEX_GLOCK();
}
#endif
