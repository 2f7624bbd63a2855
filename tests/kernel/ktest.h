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

// A process: a task with the given ids and groups (gid 100), or one forked
// from another, run on the calling thread.
enum class Fork { of };
struct Proc {
    struct task_struct *t;
    explicit Proc(uid_t uid, std::vector<gid_t> g = {}, struct task_struct *parent = nullptr)
        : t(lx_task_new("proc", uid, 100, g.data(), (int)g.size(), parent))
    {
    }
    Proc(Fork, struct task_struct *parent) : t(lx_task_fork(parent)) {}
    Proc(const Proc &) = delete;
    Proc &operator=(const Proc &) = delete;
    ~Proc() { lx_task_exit(t); }
    template <class F> auto run(F fn)
    {
        struct task_struct *prev = lx_bind(t);
        auto r = fn();
        lx_bind(prev);
        return r;
    }
    // system call 137 code 21: a new PAG
    long setpag()
    {
        return run([] { return syscall137(21, 0, 0, 0, 0); });
    }
};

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

// Holds the layer's clock still for a scope: only lx_clock_advance_ms moves
// it, so that what a test measures in clock time is what it advanced.
struct HeldClock {
    HeldClock() { lx_clock_hold(1); }
    ~HeldClock() { lx_clock_hold(0); }
};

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
