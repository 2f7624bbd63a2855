// yexhost: runs the module in the stand-in kernel. It loads libyex.so, lets
// a process get a PAG (system call 137 code 21) and change its groups
// (setgroups, which the module wraps to keep the PAG), shows that a child
// inherits it, and unloads the module, checking that every block of the
// module's memory was given back.
//
// With -s SOCKET it holds the module loaded instead and serves system call
// 137 to the machine's other processes on that local socket until it is
// stopped (SIGTERM or SIGINT); -r FD names a descriptor to which it writes
// "READY" once it serves. Before it serves it starts the module:
// - with -f CONFIG, wholly, by the stand-in cache daemon from that
//   configuration, and with -M DIR mounts "yex" on DIR once the start-up's
//   first cycle has ended; at the stop it unmounts, which shuts the cache
//   manager down;
// - else as far as the control operations without a file need: the
//   module's resources, and CELL (-c, else the setting YEXHOST_CELL, else
//   "test.cell") as the primary cell, its VL server this instance's own
//   address.
// The kernel's name space is a mount of the machine's directory ROOTDIR
// (-R, else the setting LINUX24_ROOT, else "/"); the paths callers name are
// the machine's, so a mount point is a directory callers see too.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <thread>
#include <string>
#include <vector>
#include <arpa/inet.h>
#include <libgen.h>
#include <linux/limits.h>
#include <unistd.h>

#define LINUX24_NO_CURRENT 1
#include <linux24/harness.h>
#include <linux24/linux24.h>

#include "service.h"
#include "yexd.h"

namespace {
int failures;

void check(bool ok, const char *what)
{
    printf("  %-58s %s\n", what, ok ? "ok" : "FAILED");
    if (!ok)
        failures++;
}

std::string groups_text(const struct task_struct *t)
{
    std::string s;
    for (int i = 0; i < t->ngroups; i++) {
        char b[16];
        snprintf(b, sizeof b, "%s0x%x", i ? " " : "", (unsigned)t->groups[i]);
        s += b;
    }
    return s.empty() ? "(none)" : s;
}

// The PAG carried in groups 0 and 1, or 0 when there is none.
uint32_t pag_of(const struct task_struct *t)
{
    if (t->ngroups < 2)
        return 0;
    uint32_t h = t->groups[0] - 0x3f00, l = t->groups[1] - 0x3f00;
    if (h > 0xbfff || l > 0xbfff)
        return 0;
    uint32_t pag = ((3 * (h >> 14) + (l >> 14)) << 28) | ((h & 0x3fff) << 14) | (l & 0x3fff);
    return (pag >> 24) == 0x41 ? pag : 0;
}

std::string default_module()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "libyex.so";
    self[n] = 0;
    return std::string(dirname(dirname(self))) + "/lib/libyex.so";
}

// Loads the module: true, or false with the kernel log's account of it.
bool load(const std::string &module)
{
    int r = lx_insmod(module.c_str());
    if (r == 0)
        return true;
    char log[4096];
    lx_log_read(log, sizeof log);
    fprintf(stderr, "yexhost: cannot load %s: error %d\n%s", module.c_str(), -r, log);
    return false;
}

// A call as a root process of its own, inside the kernel.
template <class F> long as_root(const char *comm, F fn)
{
    struct task_struct *t = lx_task_new(comm, 0, 0, nullptr, 0, nullptr);
    struct task_struct *prev = lx_bind(t);
    lx_enter();
    long r = fn();
    lx_leave();
    lx_bind(prev);
    lx_task_exit(t);
    return r;
}

// The module's stand-in start-up, run as the superuser inside the kernel.
bool start(const std::string &module, const char *cell)
{
    void *h = dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto fn = h ? reinterpret_cast<int (*)(const char *, uint32_t)>(dlsym(h, "yex_StandInStart")) : nullptr;
    int r = fn ? (int)as_root("yexd", [fn, cell] { return (long)fn(cell, lx_host_addr()); }) : -1;
    if (h)
        dlclose(h);
    if (r != 0)
        fprintf(stderr, "yexhost: cannot start the module with cell %s: %s\n", cell,
                fn ? strerror(r) : "no start-up entry");
    return r == 0;
}

struct options {
    std::string module, kroot = "/";
    const char *socket_path = nullptr;
    int ready_fd = -1;
    const char *cell = nullptr;
    const char *config = nullptr; // the cache daemon's configuration
    const char *mount = nullptr;  // where "yex" is mounted
};

// The whole start-up by the stand-in cache daemon, then the mount when one
// is asked for: the daemon, or nullptr with the reason on stderr.
Yexd *start_cache_manager(const options &o)
{
    YexdConfig cfg;
    std::string err;
    if (!yexd_ReadConfig(o.config, &cfg, &err)) {
        fprintf(stderr, "yexhost: %s\n", err.c_str());
        return nullptr;
    }
    cfg.hostRoot = o.kroot;
    Yexd *d = new Yexd(cfg);
    if (d->start(&err) != 0) {
        fprintf(stderr, "yexhost: start-up: %s\n", err.c_str());
        d->stop();
        delete d;
        return nullptr;
    }
    // The mount waits for the first housekeeping cycle.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int32_t st;
    while ((st = yexd_InitState(o.module)) >= 0 && st < 200 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (o.mount != nullptr) {
        const char *where = o.mount;
        long r = st >= 200 ? as_root("mount", [where] { return lx_sys_mount("yex", where, "yex", 0, nullptr); })
                           : -ETIMEDOUT;
        if (r != 0) {
            fprintf(stderr, "yexhost: cannot mount yex on %s: %s\n", where, strerror((int)-r));
            d->stop();
            delete d;
            return nullptr;
        }
    }
    return d;
}

// Unmounts (which shuts the cache manager down) and ends the daemon.
bool stop_cache_manager(const options &o, Yexd *d)
{
    bool ok = true;
    if (o.mount != nullptr) {
        const char *where = o.mount;
        long r = as_root("umount", [where] { return lx_sys_umount(where, 0); });
        if (r != 0) {
            fprintf(stderr, "yexhost: cannot unmount %s: %s\n", where, strerror((int)-r));
            ok = false;
        }
    }
    long s = d->stop();
    if (s != 0 || d->running() != 0) {
        fprintf(stderr, "yexhost: the cache manager's shutdown: error %ld, %d processes left\n", s, d->running());
        ok = false;
    }
    delete d;
    return ok;
}

int serve(const options &o)
{
    if (o.kroot != "/" && lx_set_root(o.kroot.c_str(), 0) != 0) {
        fprintf(stderr, "yexhost: cannot use %s as the kernel's root\n", o.kroot.c_str());
        return 1;
    }
    lx_boot();
    if (!load(o.module))
        return 1;
    Yexd *d = nullptr;
    if (o.config != nullptr) {
        d = start_cache_manager(o);
        if (d == nullptr) {
            lx_rmmod();
            return 1;
        }
    } else if (!start(o.module, o.cell)) {
        lx_rmmod();
        return 1;
    }
    int served = hostsvc_serve(o.socket_path, o.ready_fd, o.kroot.c_str());
    bool stopped = d == nullptr || stop_cache_manager(o, d);
    int r = lx_rmmod();
    if (r != 0)
        fprintf(stderr, "yexhost: cannot unload the module: error %d\n", -r);
    return served == 0 && stopped && r == 0 ? 0 : 1;
}

int usage()
{
    fprintf(stderr, "usage: yexhost [-m path-of-libyex.so] [-s socket [-r ready-fd] [-R rootdir]\n"
                    "                [-c cell | -f yexd-config [-M mount-point]]]\n");
    return 2;
}
} // namespace

int main(int argc, char **argv)
{
    options o;
    o.module = default_module();
    o.cell = getenv("YEXHOST_CELL");
    if (o.cell == nullptr || *o.cell == 0)
        o.cell = "test.cell";
    const char *env_root = getenv("LINUX24_ROOT");
    if (env_root && *env_root)
        o.kroot = env_root;
    int opt;
    while ((opt = getopt(argc, argv, "m:s:r:c:f:M:R:h")) != -1) {
        if (opt == 'm')
            o.module = optarg;
        else if (opt == 's')
            o.socket_path = optarg;
        else if (opt == 'r')
            o.ready_fd = atoi(optarg);
        else if (opt == 'c')
            o.cell = optarg;
        else if (opt == 'f')
            o.config = optarg;
        else if (opt == 'M')
            o.mount = optarg;
        else if (opt == 'R')
            o.kroot = optarg;
        else
            return usage();
    }
    if (optind != argc || ((o.ready_fd >= 0 || o.config) && o.socket_path == nullptr) ||
        (o.mount && o.config == nullptr))
        return usage();
    if (o.socket_path)
        return serve(o);
    std::string module = o.module;

    lx_boot();
    struct in_addr a = {lx_host_addr()};
    printf("stand-in Linux 2.4 kernel up, host address %s\n", inet_ntoa(a));
    struct lx_mem_stats before;
    lx_mem_stats(&before);

    if (!load(module))
        return 1;
    printf("loaded %s\n", module.c_str());
    check(get_fs_type("yex") != nullptr, "file-system type \"yex\" registered");

    // A login process: root, as the program that sets up a session is.
    gid_t g[2] = {100, 200};
    struct task_struct *login = lx_task_new("login", 0, 0, g, 2, nullptr);
    struct task_struct *prev = lx_bind(login);
    printf("process %d groups: %s\n", login->pid, groups_text(login).c_str());

    long code = syscall137(21, 0, 0, 0, 0);
    uint32_t pag = pag_of(login);
    printf("system call 137 code 21 -> %ld; PAG 0x%08x; groups: %s\n", code, pag, groups_text(login).c_str());
    check(code == 0 && pag != 0, "the process has a PAG");

    gid_t newgroups[3] = {10, 20, 30};
    code = lx_sys_setgroups32(3, newgroups);
    printf("setgroups32(10 20 30) -> %ld; groups: %s\n", code, groups_text(login).c_str());
    check(code == 0 && pag_of(login) == pag && login->ngroups == 5, "setgroups32 kept the PAG in front of the new groups");

    old_gid_t g16[1] = {40};
    code = lx_sys_setgroups16(1, g16);
    printf("setgroups(40) -> %ld; groups: %s\n", code, groups_text(login).c_str());
    check(code == 0 && pag_of(login) == pag && login->ngroups == 3, "setgroups (16-bit) kept the PAG");

    struct task_struct *child = lx_task_fork(login);
    check(pag_of(child) == pag, "a child of the process inherits the PAG");
    lx_task_exit(child);

    code = syscall137(21, 0, 0, 0, 0);
    uint32_t second = pag_of(login);
    printf("code 21 again -> %ld; PAG 0x%08x; groups: %s\n", code, second, groups_text(login).c_str());
    check(code == 0 && second != 0 && second != pag && login->ngroups == 3, "a second PAG replaces the first");
    lx_bind(prev);
    lx_task_exit(login);

    int r = lx_rmmod();
    struct lx_mem_stats after;
    lx_mem_stats(&after);
    printf("unloaded (%d); kernel blocks held: %ld kmalloc, %ld vmalloc\n", r, after.kmalloc_live - before.kmalloc_live,
           after.vmalloc_live - before.vmalloc_live);
    check(r == 0 && after.kmalloc_live == before.kmalloc_live && after.vmalloc_live == before.vmalloc_live,
          "the module gave back all of its memory");
    check(syscall137(21, 0, 0, 0, 0) == -ENOSYS, "slot 137 is free again");
    printf(failures ? "yexhost: %d checks FAILED\n" : "yexhost: all checks passed\n", failures);
    return failures ? 1 : 0;
}
