// The system-call table with the i386 slot numbers the module touches.
// Each slot holds a function of its 2.4 prototype (as void *, as in the
// kernel); a caller casts to that prototype:
//   37  long sys_kill(int pid, int sig)
//   79  long sys_settimeofday(struct timeval *tv, struct timezone *tz)
//   80  long sys_getgroups16(int n, old_gid_t *list)
//   81  long sys_setgroups16(int n, old_gid_t *list)
//   137 free: sys_ni_syscall (-ENOSYS) until a module installs an entry;
//       the module's entry is long (*)(long code, long p1, long p2, long p3, long p4)
//   205 long sys_getgroups(int n, gid_t *list)
//   206 long sys_setgroups(int n, gid_t *list)
// The slots hold the layer's own implementations: nothing here issues the
// host's system calls (on this host 137 is another call).
#pragma once
#include <linux24/types.h>

#define __NR_kill 37
#define __NR_settimeofday 79
#define __NR_getgroups 80
#define __NR_setgroups 81
#define __NR_yex 137
#define __NR_getgroups32 205
#define __NR_setgroups32 206
#define NR_syscalls 256

extern "C" {
extern void *sys_call_table[NR_syscalls];
long sys_ni_syscall(void);
long sys_kill(int pid, int sig);
long sys_settimeofday(struct timeval *tv, struct timezone *tz);
long sys_getgroups16(int n, old_gid_t *list);
long sys_setgroups16(int n, old_gid_t *list);
long sys_getgroups(int n, gid_t *list);
long sys_setgroups(int n, gid_t *list);
}
typedef long (*lx_syscall5_t)(long, long, long, long, long);
