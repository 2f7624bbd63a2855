// The system-call table and the layer's own system calls, and the
// user-side entries that reach them through the table.
#include "lx_private.h"

void *sys_call_table[NR_syscalls];

extern "C" long sys_ni_syscall(void) { return -ENOSYS; }

extern "C" long sys_kill(int pid, int sig)
{
    if (sig < 0 || sig > LX_NSIG)
        return -EINVAL;
    struct task_struct *p = find_task_by_pid(pid);
    if (p == nullptr || pid <= 0)
        return -ESRCH;
    struct task_struct *me = get_current();
    if (!(me->euid == 0 || me->euid == p->uid || me->uid == p->uid))
        return -EPERM;
    return sig == 0 ? 0 : send_sig(sig, p, 0);
}

// Moves the layer's clock only; the host clock is never touched.
extern "C" long sys_settimeofday(struct timeval *tv, struct timezone *)
{
    if (!capable(25))
        return -EPERM;
    if (tv == nullptr)
        return 0;
    struct timeval k;
    if (copy_from_user(&k, tv, sizeof k))
        return -EFAULT;
    if (k.tv_usec < 0 || k.tv_usec >= 1000000)
        return -EINVAL;
    do_settimeofday(&k);
    return 0;
}

namespace {
long set_groups(int n, const gid_t *k)
{
    struct task_struct *t = get_current();
    for (int i = 0; i < n; i++)
        t->groups[i] = k[i];
    t->ngroups = n;
    return 0;
}
} // namespace

extern "C" long sys_setgroups(int n, gid_t *list)
{
    if (!capable(6))
        return -EPERM;
    if ((unsigned)n > NGROUPS)
        return -EINVAL;
    gid_t k[NGROUPS];
    if (n && copy_from_user(k, list, sizeof(gid_t) * (unsigned)n))
        return -EFAULT;
    return set_groups(n, k);
}

extern "C" long sys_setgroups16(int n, old_gid_t *list)
{
    if (!capable(6))
        return -EPERM;
    if ((unsigned)n > NGROUPS)
        return -EINVAL;
    old_gid_t s[NGROUPS];
    if (n && copy_from_user(s, list, sizeof(old_gid_t) * (unsigned)n))
        return -EFAULT;
    gid_t k[NGROUPS];
    for (int i = 0; i < n; i++)
        k[i] = s[i];
    return set_groups(n, k);
}

extern "C" long sys_getgroups(int n, gid_t *list)
{
    struct task_struct *t = get_current();
    if (n < 0)
        return -EINVAL;
    if (n == 0)
        return t->ngroups;
    if (n < t->ngroups)
        return -EINVAL;
    if (copy_to_user(list, t->groups, sizeof(gid_t) * (unsigned)t->ngroups))
        return -EFAULT;
    return t->ngroups;
}

extern "C" long sys_getgroups16(int n, old_gid_t *list)
{
    struct task_struct *t = get_current();
    if (n < 0)
        return -EINVAL;
    if (n == 0)
        return t->ngroups;
    if (n < t->ngroups)
        return -EINVAL;
    old_gid_t s[NGROUPS];
    for (int i = 0; i < t->ngroups; i++)
        s[i] = (old_gid_t)t->groups[i];
    if (copy_to_user(list, s, sizeof(old_gid_t) * (unsigned)t->ngroups))
        return -EFAULT;
    return t->ngroups;
}

void lx::syscalls_boot()
{
    for (auto &slot : sys_call_table)
        slot = (void *)sys_ni_syscall;
    sys_call_table[__NR_kill] = (void *)sys_kill;
    sys_call_table[__NR_settimeofday] = (void *)sys_settimeofday;
    sys_call_table[__NR_getgroups] = (void *)sys_getgroups16;
    sys_call_table[__NR_setgroups] = (void *)sys_setgroups16;
    sys_call_table[__NR_getgroups32] = (void *)sys_getgroups;
    sys_call_table[__NR_setgroups32] = (void *)sys_setgroups;
}

// ---- User-side entries ----

namespace {
struct InKernel {
    InKernel()
    {
        lx::boot_once();
        lx_enter();
    }
    ~InKernel() { lx_leave(); }
};
} // namespace

extern "C" long syscall137(long code, long p1, long p2, long p3, long p4)
{
    InKernel k;
    void *slot = sys_call_table[__NR_yex];
    if (slot == (void *)sys_ni_syscall)
        return -ENOSYS;
    return reinterpret_cast<lx_syscall5_t>(slot)(code, p1, p2, p3, p4);
}

extern "C" long lx_sys_kill(int pid, int sig)
{
    InKernel k;
    return reinterpret_cast<long (*)(int, int)>(sys_call_table[__NR_kill])(pid, sig);
}

extern "C" long lx_sys_settimeofday(struct timeval *tv, struct timezone *tz)
{
    InKernel k;
    return reinterpret_cast<long (*)(struct timeval *, struct timezone *)>(sys_call_table[__NR_settimeofday])(tv, tz);
}

extern "C" long lx_sys_setgroups16(int n, old_gid_t *list)
{
    InKernel k;
    return reinterpret_cast<long (*)(int, old_gid_t *)>(sys_call_table[__NR_setgroups])(n, list);
}

extern "C" long lx_sys_getgroups16(int n, old_gid_t *list)
{
    InKernel k;
    return reinterpret_cast<long (*)(int, old_gid_t *)>(sys_call_table[__NR_getgroups])(n, list);
}

extern "C" long lx_sys_setgroups32(int n, gid_t *list)
{
    InKernel k;
    return reinterpret_cast<long (*)(int, gid_t *)>(sys_call_table[__NR_setgroups32])(n, list);
}

extern "C" long lx_sys_getgroups32(int n, gid_t *list)
{
    InKernel k;
    return reinterpret_cast<long (*)(int, gid_t *)>(sys_call_table[__NR_getgroups32])(n, list);
}
