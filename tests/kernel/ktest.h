// Helpers of the module-side tests.
#pragma once
#define LINUX24_NO_CURRENT 1
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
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

// Keeps moving the clock forward on a thread of its own, so that code that
// pauses between retries runs on (for death tests, whose process ends).
inline void pump_clock()
{
    std::thread([] {
        for (;;) {
            lx_clock_advance_ms(1000);
            usleep(1000);
        }
    }).detach();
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
// whole test program (call before any path walk). Its name carries the pid
// of the test program; a death test's child (which ends without cleaning
// up) uses its parent's, so the parent removes them all at the end.
inline std::string root_prefix()
{
    bool child = !GTEST_FLAG_GET(internal_run_death_test).empty();
    return "yex-kernel-" + std::to_string(child ? getppid() : getpid()) + "-";
}

inline std::string make_root()
{
    std::string tmpl = "/tmp/" + root_prefix() + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    char *d = mkdtemp(buf.data());
    if (d == nullptr || lx_set_root(d, 1024) != 0)
        return "";
    return d;
}

struct RootEnv : testing::Environment {
    std::string dir;
    void SetUp() override { dir = make_root(); }
    void TearDown() override
    {
        if (!GTEST_FLAG_GET(internal_run_death_test).empty())
            return;
        std::error_code ec;
        std::string prefix = root_prefix();
        for (auto &e : std::filesystem::directory_iterator("/tmp", ec)) {
            if (e.path().filename().string().rfind(prefix, 0) == 0)
                std::filesystem::remove_all(e.path(), ec);
        }
    }
};

} // namespace ktest
