// System call 137 for the machine's processes. The file-system module runs
// inside the stand-in kernel of a host program (yexhost -s), which serves
// the call over a local socket; this library is the caller's side of it,
// with the same entry as tasks inside the stand-in have.
//
// A process keeps its PAG when it changes its groups: the library's
// setgroups and initgroups stand in front of the C library's, as the
// module's wrappers of those calls do.
//
// Setting: YEX_SYSCALL_SOCKET, the host's socket (default
// "/run/yex/syscall137"; a set-uid program ignores the setting).
#ifndef YEXCALL_H
#define YEXCALL_H

#include <cstdint>
#include <sys/types.h>

#define YEXCALL_SOCKET_DEFAULT "/run/yex/syscall137"
#define YEXCALL_SOCKET_ENV "YEX_SYSCALL_SOCKET"

// The control-operation block that code 20's p3 points to. Its pointers are
// the caller's own width: on i386 this is the module's 12-byte record.
struct yexcall_ioctl {
  char *in;
  char *out;
  int16_t in_size;   // 0 or less moves nothing
  int16_t out_size;
};

extern "C" {
// System call 137 as the kernel answers it: a value, or -errno. The codes
// served are 20 (control operation: path or 0, command word, block, follow
// flag), 21 (new PAG) and 28 with the sub-codes 20 and 42 open to every
// user (p3 is where the i32 result goes). A PAG the call gives the caller
// is put into the process's groups. -ENOSYS when no host answers.
long syscall137(long code, long p1, long p2, long p3, long p4);

// The PAG carried by two of the groups, found by value (the kernel keeps
// groups sorted); 1 and *pag set when there is one, else 0. i0 and i1 (may
// be NULL) get the places of its first and second group.
int yexcall_pag_of_groups(const gid_t *groups, int n, uint32_t *pag, int *i0, int *i1);
// The PAG of groups g0 and g1 in that order, as the module reads groups 0
// and 1; 0 when they carry none.
uint32_t yexcall_pag_of_pair(gid_t g0, gid_t g1);
// The two group ids of a PAG.
void yexcall_groups_of_pag(uint32_t pag, gid_t *g0, gid_t *g1);

// Starts a host program serving socket_path with the module at module_path
// and returns once it serves (its pid), or -1. The host's output goes to
// the caller's standard error. For tests and scripts.
pid_t yexcall_start_host(const char *program, const char *module_path, const char *socket_path);
// The same with more of the host's options (NULL-terminated; NULL for none),
// e.g. {"-f", config, "-M", mount point, NULL}.
pid_t yexcall_start_host_with(const char *program, const char *module_path, const char *socket_path,
                              const char *const *more);
// Stops it (SIGTERM) and returns its exit status as waitpid gives it.
int yexcall_stop_host(pid_t pid);
}

#endif
