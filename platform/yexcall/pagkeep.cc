// A process keeps its PAG when it changes its groups, as it does under the
// module, whose setgroups wrappers put the PAG back in front of a new list
// that has none. The module cannot wrap this machine's own calls, so the
// programs that link this library get setgroups and initgroups that do the
// same. The C library's initgroups sets the groups without going through
// setgroups, so it is replaced whole.
#include <cerrno>
#include <climits>
#include <dlfcn.h>
#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "yexcall.h"
#include "yexcall_private.h"

std::vector<gid_t> yexcall_own_groups()
{
    int n = getgroups(0, nullptr);
    std::vector<gid_t> g(n > 0 ? (size_t)n : 0);
    if (n > 0) {
        n = getgroups(n, g.data());
        g.resize(n > 0 ? (size_t)n : 0);
    }
    return g;
}

int yexcall_real_setgroups(size_t n, const gid_t *groups)
{
    using fn = int (*)(size_t, const gid_t *);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "setgroups"));
    if (real)
        return real(n, groups);
    return (int)syscall(SYS_setgroups, n, groups); // this thread only
}

extern "C" int setgroups(size_t n, const gid_t *groups) noexcept
{
    std::vector<gid_t> cur = yexcall_own_groups();
    uint32_t pag;
    int i0, i1;
    if (!yexcall_pag_of_groups(cur.data(), (int)cur.size(), &pag, &i0, &i1) ||
        (n > 0 && groups && yexcall_pag_of_groups(groups, (int)n, &pag, nullptr, nullptr)))
        return yexcall_real_setgroups(n, groups);
    std::vector<gid_t> with;
    with.push_back(cur[(size_t)i0]);
    with.push_back(cur[(size_t)i1]);
    if (groups)
        with.insert(with.end(), groups, groups + n);
    if (yexcall_real_setgroups(with.size(), with.data()) == 0)
        return 0;
    int e = errno;
    // No room for the PAG: the new groups without it, and the error.
    if (e == EINVAL && yexcall_real_setgroups(n, groups) == 0)
        e = EINVAL;
    errno = e;
    return -1;
}

extern "C" int initgroups(const char *user, gid_t group)
{
    long max = sysconf(_SC_NGROUPS_MAX);
    int n = 32;
    std::vector<gid_t> g((size_t)n);
    while (getgrouplist(user, group, g.data(), &n) < 0) {
        if (n <= (int)g.size())
            n = (int)g.size() * 2;
        g.resize((size_t)n);
    }
    if (max > 0 && n > max)
        n = (int)max;
    return setgroups((size_t)n, g.data());
}
