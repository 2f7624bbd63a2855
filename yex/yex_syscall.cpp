// Module load and unload, and system call 137 with its dispatch.
#include "yex_syscall.h"

#include "yex_cred.h"
#include "yex_osi.h"
#include "yex_trace.h"
#include <linux24/fs.h>

namespace {
// Hooks the module into the running kernel by replacing entries of sys_call_table and sends its
// own system call on to the handlers. init_module saves each entry it replaces, and cleanup_module
// puts the saved pointers back, so a hook added to one needs its counterpart in the other.
// yex_syscall picks the handler by operation code, takes the global lock around the pioctl, PAG
// and trace handlers, and turns their error codes into negative returns.
void *yex_ni_syscall; // slot 137's occupant before us

// Reads the four-word user block; an unreadable block is all zeros.
void read_user_block(long addr, int32_t w[4])
{
    // copy_from_user returns the number of bytes it could not copy, so a partly read block is
    // zeroed as well and no handler sees a mix.
    if (copy_from_user(w, reinterpret_cast<void *>(addr), 4 * sizeof(int32_t)) != 0)
        memset(w, 0, 4 * sizeof(int32_t));
}
} // namespace

// Returns the address limit of process 1, found by walking the task list under tasklist_lock, or 0
// if the walk does not meet that process.
uint32_t get_page_offset(void)
{
    uint32_t off = 0;
    read_lock(&tasklist_lock);
    struct task_struct *start = get_current();
    struct task_struct *p = start;
    // The task list is circular: stop when the walk comes back.
    do {
        if (p->pid == 1) {
            off = p->addr_limit.seg;
            break;
        }
        p = p->next_task;
    } while (p != nullptr && p != start);
    read_unlock(&tasklist_lock);
    return off;
}

// Both error returns come before the first write to sys_call_table, so a refused load has no hook
// to undo.
extern "C" int init_module(void)
{
    yex_linux_page_offset = get_page_offset();
    if (yex_linux_page_offset == 0) {
        printk("yex: Unable to obtain PAGE_OFFSET. Exiting..");
        return -EIO;
    }
    sys_settimeofdayp = reinterpret_cast<long (*)(struct timeval *, struct timezone *)>(sys_call_table[__NR_settimeofday]);
    sys_killp = reinterpret_cast<long (*)(int, int)>(sys_call_table[__NR_kill]);
    // Saving yex_syscall as the earlier occupant would make cleanup_module restore a pointer into
    // the module itself.
    if (sys_call_table[__NR_yex] == reinterpret_cast<void *>(yex_syscall)) {
        printk("YEX syscall entry point already in use!\n");
        return -EBUSY;
    }
    yex_ni_syscall = sys_call_table[__NR_yex];
    sys_call_table[__NR_yex] = reinterpret_cast<void *>(yex_syscall);
    osi_Init();
    register_filesystem(&yex_file_system);
    // The old pointer must be read before the slot is overwritten, or the replacement would be
    // saved as the original.
    sys_setgroupsp = reinterpret_cast<long (*)(int, old_gid_t *)>(sys_call_table[__NR_setgroups]);
    sys_call_table[__NR_setgroups] = reinterpret_cast<void *>(yex_xsetgroups);
    sys_setgroups32p = reinterpret_cast<long (*)(int, gid_t *)>(sys_call_table[__NR_setgroups32]);
    sys_call_table[__NR_setgroups32] = reinterpret_cast<void *>(yex_xsetgroups32);
    return 0;
}

extern "C" void cleanup_module(void)
{
    // The table entries go back first, so new calls stop entering the module before its memory is
    // released below.
    sys_call_table[__NR_setgroups] = reinterpret_cast<void *>(sys_setgroupsp);
    sys_call_table[__NR_yex] = yex_ni_syscall;
    sys_call_table[__NR_setgroups32] = reinterpret_cast<void *>(sys_setgroups32p);
    unregister_filesystem(&yex_file_system);
    osi_linux_free_inode_pages();
    osi_linux_free_yex_memory();
}

long yex_syscall(long syscall, long parm1, long parm2, long parm3, long parm4)
{
    long code;
    int32_t w[4];
#ifdef YEX_MP
    lock_kernel();
#endif
    switch (syscall) {
    case YEXCALL_PIOCTL:
        YEX_GLOCK();
        // A handler result of EINVAL (22) reaches the caller as -22.
        code = -yex_syscall_pioctl(reinterpret_cast<char *>(parm1), (unsigned)parm2, reinterpret_cast<char *>(parm3),
                                   (int)parm4);
        YEX_GUNLOCK();
        break;
    case YEXCALL_SETPAG:
        YEX_GLOCK();
        code = -yex_setpag();
        YEX_GUNLOCK();
        break;
    case YEXCALL_IOPEN:
    case YEXCALL_IDEC:
    case YEXCALL_IINC:
        code = 0;
        break;
    case YEXCALL_ICREATE:
        read_user_block(parm3, w); // accepted and ignored
        code = 0;
        break;
    case YEXCALL_CALL:
        read_user_block(parm4, w);
        // This result is passed on without negation, and the global lock is not taken here.
        code = yex_syscall_call(parm1, parm2, parm3, w[0], w[1], w[2]);
        break;
    case YEXCALL_ICL: {
        read_user_block(parm4, w);
        long retval = 0;
        YEX_GLOCK();
        code = Yexcall_icl((int32_t)parm1, parm2, parm3, w[0], w[1], &retval);
        YEX_GUNLOCK();
        // retval reaches the caller only when the handler reported no error.
        code = code ? -code : retval;
        break;
    }
    default:
        code = -EINVAL;
        break;
    }
#ifdef YEX_MP
    unlock_kernel();
#endif
    return code;
}
