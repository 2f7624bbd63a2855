// Inside the caller's library: the C library's own setgroups, which the
// PAG-keeping one below stands in front of.
#ifndef YEXCALL_PRIVATE_H
#define YEXCALL_PRIVATE_H

#include <cstddef>
#include <sys/types.h>
#include <vector>

int yexcall_real_setgroups(size_t n, const gid_t *groups);
// The process's groups now.
std::vector<gid_t> yexcall_own_groups();

#endif
