// Loadable modules: use counts and the module record. The layer's loader
// (lx_insmod, linux24/harness.h) loads the module as a shared object and
// calls that object's own init_module and cleanup_module.
#pragma once
#include <linux24/types.h>

struct module {
    unsigned long size_of_struct;
    struct module *next;
    const char *name;
    unsigned long size;
    atomic_t uc_usecount;
    unsigned long flags;
};

extern "C" {
// The record of the loaded module (one module at a time: the cache manager).
extern struct module __this_module;
}
#define THIS_MODULE (&__this_module)
#define MOD_INC_USE_COUNT atomic_inc(&__this_module.uc_usecount)
#define MOD_DEC_USE_COUNT atomic_dec(&__this_module.uc_usecount)
#define MOD_IN_USE (atomic_read(&__this_module.uc_usecount) != 0)
#define __MOD_INC_USE_COUNT(mod) do { if (mod) atomic_inc(&(mod)->uc_usecount); } while (0)
#define __MOD_DEC_USE_COUNT(mod) do { if (mod) atomic_dec(&(mod)->uc_usecount); } while (0)
#define EXPORT_NO_SYMBOLS
#define MODULE_LICENSE(x)
#define MODULE_AUTHOR(x)
#define MODULE_DESCRIPTION(x)
