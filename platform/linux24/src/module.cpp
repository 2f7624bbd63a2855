// The module loader: the module is a shared object whose own init_module
// and cleanup_module are called (glibc exports functions of those names
// that make the host's real module calls: those must never be reached).
#include "lx_private.h"

#include <dlfcn.h>
#include <link.h>

struct module __this_module = {sizeof(struct module), nullptr, "yex", 0, ATOMIC_INIT(0), 0};

namespace {
std::mutex mod_mtx;
void *mod_handle;
int (*mod_init)(void);
void (*mod_cleanup)(void);

// The symbol must be defined in the object itself, not found in one of its
// dependencies (libc).
void *own_symbol(void *handle, const char *name)
{
    void *sym = dlsym(handle, name);
    if (sym == nullptr)
        return nullptr;
    struct link_map *lm = nullptr;
    Dl_info info;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || dladdr(sym, &info) == 0 || lm == nullptr)
        return nullptr;
    if (info.dli_fname == nullptr || strcmp(info.dli_fname, lm->l_name) != 0)
        return nullptr;
    return sym;
}

// Runs fn as a root task (insmod and rmmod are run by the superuser).
template <class F> auto as_root(F fn)
{
    struct task_struct *t = lx_task_new("insmod", 0, 0, nullptr, 0, nullptr);
    struct task_struct *prev = lx_bind(t);
    lx_enter();
    auto r = fn();
    lx_leave();
    lx_bind(prev);
    lx_task_exit(t);
    return r;
}
} // namespace

extern "C" int lx_insmod(const char *path)
{
    lx::boot_once();
    std::lock_guard<std::mutex> lk(mod_mtx);
    if (mod_handle != nullptr)
        return -EEXIST;
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        printk("insmod: %s\n", dlerror());
        return -ENOENT;
    }
    auto init = reinterpret_cast<int (*)(void)>(own_symbol(h, "init_module"));
    auto cleanup = reinterpret_cast<void (*)(void)>(own_symbol(h, "cleanup_module"));
    if (init == nullptr || cleanup == nullptr) {
        printk("insmod: %s has no init_module/cleanup_module of its own\n", path);
        dlclose(h);
        return -ENOEXEC;
    }
    atomic_set(&__this_module.uc_usecount, 0);
    int r = as_root([init] { return init(); });
    if (r != 0) {
        dlclose(h);
        return r;
    }
    mod_handle = h;
    mod_init = init;
    mod_cleanup = cleanup;
    return 0;
}

extern "C" int lx_rmmod(void)
{
    std::lock_guard<std::mutex> lk(mod_mtx);
    if (mod_handle == nullptr)
        return -ENOENT;
    if (atomic_read(&__this_module.uc_usecount) > 0)
        return -EBUSY;
    as_root([] {
        mod_cleanup();
        return 0;
    });
    dlclose(mod_handle);
    mod_handle = nullptr;
    mod_init = nullptr;
    mod_cleanup = nullptr;
    return 0;
}

extern "C" int lx_module_loaded(void)
{
    std::lock_guard<std::mutex> lk(mod_mtx);
    return mod_handle != nullptr;
}
