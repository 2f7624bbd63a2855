// Helpers of the module-side tests.
#pragma once
#define LINUX24_NO_CURRENT 1
#include <filesystem>
#include <string>
#include <thread>
#include <sys/mman.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <linux24/harness.h>
#include <linux24/linux24.h>

namespace ktest {

// Runs fn on a new thread bound to task t, inside the kernel.
template <class F> std::thread run_task(struct task_struct *t, F fn)
{
    return std::thread([t, fn] {
        lx_bind(t);
        lx_enter();
        fn();
        lx_leave();
        lx_bind(nullptr);
    });
}

// Runs fn as task t on the calling thread.
template <class F> void as_task(struct task_struct *t, F fn)
{
    struct task_struct *prev = lx_bind(t);
    lx_enter();
    fn();
    lx_leave();
    lx_bind(prev);
}

// A page that cannot be read or written, after a good one.
struct BadPage {
    char *p;
    BadPage()
    {
        p = static_cast<char *>(mmap(nullptr, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(p + PAGE_SIZE, PAGE_SIZE, PROT_NONE);
    }
    ~BadPage() { munmap(p, 2 * PAGE_SIZE); }
    void *bad() const { return p + PAGE_SIZE; }
};

// A fresh host directory made the root of the layer's name space for the
// whole test program (call before any path walk).
inline std::string make_root()
{
    char tmpl[] = "/tmp/yex-kernel-XXXXXX";
    char *d = mkdtemp(tmpl);
    if (d == nullptr || lx_set_root(d, 1024) != 0)
        return "";
    return d;
}

struct RootEnv : testing::Environment {
    std::string dir;
    void SetUp() override { dir = make_root(); }
    void TearDown() override
    {
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
};

} // namespace ktest
