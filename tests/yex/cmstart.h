/* The whole cache manager started by the stand-in cache daemon, in the test
 * process: the module is linked in and loaded as the kernel would
 * (init_module), a test cell plays the file server and VL server, and the
 * daemon's lent processes are tasks of the stand-in kernel. Each test is a
 * process of its own (the module's state is module-wide). */
#ifndef YEX_TESTS_YEX_CMSTART_H
#define YEX_TESTS_YEX_CMSTART_H

#include "tests/kernel/ktest.h"

#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "platform/yexd/yexd.h"
#include "tests/cell/cellproc.h"
#include "tests/rx/rxtest.h"
#include "yex/yex_cm.h"

#define CMSTART_ROOTVOL 536870912u

/* a process lent to the module by the test itself */
struct CMLent {
    struct task_struct *task = nullptr;
    std::thread th;
    std::atomic<bool> done{false};
    long result = 0;
};

struct CMStart : ::testing::Test {
    void SetUp() override;
    void TearDown() override;

    /* starts a cell process with "root.cell" (and args) */
    TestCell *startCell(const std::vector<std::string> &args = {});
    /* a daemon configuration: cache below the test's root, the root volume
     * "root.cell", the first started cell as the primary cell */
    YexdConfig config();
    /* starts the cache manager through the stand-in daemon */
    void start(const YexdConfig &cfg);
    /* the shutdown call while the clock is moved whenever the daemon's
     * process waits (the Rx event thread's waits end by the clock) */
    long stop();
    /* a code-28 call that becomes a thread, from a root process of its own */
    CMLent *lend(long sub, long a2 = 0, long a3 = 0, long w0 = 0, long w1 = 0);
    /* fn (which waits in the module) while the clock is moved whenever the
     * task waits */
    long pumping(struct task_struct *t, const std::function<long()> &fn);
    /* the shutdown call as root (clock pumped); every process the test lent
     * is then joined */
    long shutdown();
    /* the mount-time check, as a process of the module */
    int checkInit();
    /* waits until every lent process that is still in the module sleeps */
    void settle();
    /* moves the clock forward in steps of step seconds, the module settled
     * before each */
    void advance(int seconds, int step = 10);
    /* waits until cond holds (checked from outside the kernel) */
    bool waitUntil(const std::function<bool()> &cond);
    /* a super block standing for the mounted file system (status entries
     * need one), and its removal (a shutdown is refused while mounted) */
    void fakeMount();
    void fakeUnmount();
    /* a user's request */
    static struct Req request(int32_t uid = 1001);
    /* the status entry of fid with valid status (fetched when it must be),
     * held; NULL when it cannot be had (called inside the kernel) */
    static struct VCache *entry(struct CellFid fid);
    /* the kernel log since the last clear */
    std::string log();
    /* the module's memory is all given back after its unload */
    void unloadAndCheckMemory();

    std::vector<CMLent *> manual;
    std::string hostRoot;
    std::vector<TestCell *> cells;
    Yexd *yexd = nullptr;
    struct task_struct *root = nullptr;
    struct lx_mem_stats base;
    bool loaded = false;
    struct super_block sb;
};

/* reads a word of the module written by other tasks */
inline int32_t cmstart_Read(const int32_t *w)
{
    return __atomic_load_n(w, __ATOMIC_SEQ_CST);
}

/* one code-28 call as the given task, the user block holding w0..w2 */
long cmstart_Call28(struct task_struct *t, long sub, long a2 = 0, long a3 = 0, long w0 = 0, long w1 = 0,
                    long w2 = 0);

#endif
