/* What the file system's stand-alone programs (the second client of the
 * two-client tests, the main job) share: calls as a task, and the stand-in
 * cache daemon's configuration for one test cell. */
#ifndef YEX_TESTS_YEXFS_FSPROG_H
#define YEX_TESTS_YEXFS_FSPROG_H

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <linux24/harness.h>

#include "platform/yexd/yexd.h"

/* fn as task t, inside the kernel */
template <class F> long fsprog_As(struct task_struct *t, F fn)
{
    struct task_struct *prev = lx_bind(t);
    lx_enter();
    long r = fn();
    lx_leave();
    lx_bind(prev);
    return r;
}

/* fn, with the stand-in's clock moved on whenever task t waits in the module
 * (the shutdown waits for threads whose sleeps end by the clock) */
inline long fsprog_Pumped(struct task_struct *t, const std::function<long()> &fn)
{
    std::atomic<bool> done{false};
    long r = 0;
    std::thread th([&] {
        r = fn();
        done = true;
    });
    while (!done) {
        if (lx_wait_sleeping(t, 50) && !done)
            lx_clock_advance_ms(500);
    }
    th.join();
    return r;
}

/* the cache below the name space's root, "root.cell" of the cell "test.cell"
 * whose servers are at cellHost (network order) */
inline YexdConfig fsprog_Config(const std::string &rootDir, uint32_t cellHost)
{
    YexdConfig cfg;
    cfg.cacheDir = "/cache";
    cfg.hostRoot = rootDir;
    cfg.rootVolume = "root.cell";
    cfg.blocks = 20000;
    cfg.files = 200;
    YexdCell c;
    c.name = "test.cell";
    c.hosts = {cellHost};
    cfg.cells.push_back(c);
    return cfg;
}

#endif
