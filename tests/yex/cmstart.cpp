/*
 * Runs the cache manager module inside a test process: SetUp boots the simulated kernel and loads
 * the module as a root task, and TearDown takes everything down again. A test can have its calls
 * into the module served by a Yexd daemon object, or by threads it lends itself through
 * syscall137. Calls that may sleep on kernel time run on a worker thread while the test thread
 * moves the clock, so a test must let tasks settle before it jumps time forward.
 */
#include "tests/yex/cmstart.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include "yex/yex_daemon.h"
#include "yex/yex_syscall.h"
#include "yex/yex_vcache.h"

long cmstart_Call28(struct task_struct *t, long sub, long a2, long a3, long w0, long w1, long w2)
{
    // The three arguments are cut to 32 bits and the fourth word is zero. The block lives on this
    // stack, so it is valid only until the call returns.
    int32_t block[4] = {(int32_t)w0, (int32_t)w1, (int32_t)w2, 0};
    // The calling thread takes on t for the call and gets its former task back afterwards.
    struct task_struct *prev = lx_bind(t);
    long r = syscall137(28, sub, a2, a3, reinterpret_cast<long>(block));
    lx_bind(prev);
    return r;
}

void CMStart::SetUp()
{
    lx_boot();
    hostRoot = ktest::make_root();
    ASSERT_FALSE(hostRoot.empty());
    // Taken before the module loads, so that unloadAndCheckMemory can compare against a state
    // without it.
    lx_mem_stats(&base);
    root = lx_task_new("test", 0, 0, nullptr, 0, nullptr);
    int r = -1;
    ktest::as_task(root, [&r] { r = init_module(); });
    ASSERT_EQ(0, r);
    loaded = true;
    lx_log_clear();
}

void CMStart::fakeMount()
{
    memset(&sb, 0, sizeof sb);
    sb.s_dev = 0x2c;
    sb.s_blocksize = 1024;
    // Must agree with s_blocksize: 1 << 10 is 1024.
    sb.s_blocksize_bits = 10;
    sb.s_magic = 0x1234;
    yex_globalVFS = &sb;
}

void CMStart::fakeUnmount()
{
    yex_globalVFS = nullptr;
}

void CMStart::TearDown()
{
    fakeUnmount();
    // Lent threads run module code, so they are ended before cleanup_module. The daemon likewise
    // stops while its cells are still running.
    if (!manual.empty())
        shutdown();
    if (yexd) {
        stop();
        delete yexd;
        yexd = nullptr;
    }
    for (TestCell *c : cells) {
        c->stop();
        delete c;
    }
    cells.clear();
    // False if loading failed or unloadAndCheckMemory already ran, so cleanup is not done twice.
    if (loaded)
        ktest::as_task(root, [] { cleanup_module(); });
    loaded = false;
    lx_task_exit(root);
    std::error_code ec;
    std::filesystem::remove_all(hostRoot, ec);
}

TestCell *CMStart::startCell(const std::vector<std::string> &args)
{
    TestCell *c = new TestCell;
    std::vector<std::string> a = {"--volume", "root.cell:536870912:536870913:536870914"};
    a.insert(a.end(), args.begin(), args.end());
    if (!c->start(a)) {
        delete c;
        ADD_FAILURE() << "the test cell did not start";
        return nullptr;
    }
    cells.push_back(c);
    return c;
}

YexdConfig CMStart::config()
{
    YexdConfig cfg;
    cfg.cacheDir = "/cache";
    cfg.hostRoot = hostRoot;
    cfg.rootVolume = "root.cell";
    cfg.files = 20;
    cfg.blocks = 2000;
    // Only the first cell started is configured, so startCell has to come before config.
    if (!cells.empty()) {
        YexdCell c;
        c.name = "test.cell";
        c.hosts = {cells[0]->host};
        cfg.cells.push_back(c);
    }
    return cfg;
}

void CMStart::start(const YexdConfig &cfg)
{
    yexd = new Yexd(cfg);
    std::string err;
    ASSERT_EQ(0, yexd->start(&err)) << err;
}

long CMStart::pumping(struct task_struct *t, const std::function<long()> &fn)
{
    std::atomic<bool> done{false};
    long r = 0;
    std::thread th([&] {
        r = fn();
        done = true;
    });
    while (!done) {
        // Time moves 500 ms only when t is found asleep and fn is still unfinished. With a null t
        // the clock stays put and the loop just spins until fn returns.
        if (t && lx_wait_sleeping(t, 50) && !done)
            lx_clock_advance_ms(500);
    }
    th.join();
    return r;
}

long CMStart::stop()
{
    // Fetched before the worker starts, as yexd->stop() then runs on the other thread.
    struct task_struct *self = yexd->task();
    return pumping(self, [this] { return yexd->stop(); });
}

CMLent *CMStart::lend(long sub, long a2, long a3, long w0, long w1)
{
    auto *l = new CMLent;
    l->task = lx_task_new("lent", 0, 0, nullptr, 0, nullptr);
    l->th = std::thread([l, sub, a2, a3, w0, w1] {
        l->result = cmstart_Call28(l->task, sub, a2, a3, w0, w1);
        l->done = true;
    });
    manual.push_back(l);
    return l;
}

long CMStart::shutdown()
{
    long r = pumping(root, [this] { return cmstart_Call28(root, CALLOP_SHUTDOWN); });
    // On failure the lent threads stay in manual, unjoined: a join could wait forever on a call
    // that was not released.
    if (r != 0)
        return r;
    for (CMLent *l : manual) {
        l->th.join();
        lx_task_exit(l->task);
        delete l;
    }
    manual.clear();
    return r;
}

int CMStart::checkInit()
{
    int code = -1;
    ktest::as_task(root, [&code] {
        YEX_GLOCK();
        code = yex_CheckInit();
        YEX_GUNLOCK();
    });
    return code;
}

void CMStart::settle()
{
    if (yexd) {
        for (YexdLent *l : yexd->lent()) {
            // Waits until each lent call has either finished or gone to sleep; entries without a
            // task are passed over.
            while (!l->done && l->task && !lx_wait_sleeping(l->task, 1000))
                ;
        }
    }
    for (CMLent *l : manual) {
        while (!l->done && !lx_wait_sleeping(l->task, 1000))
            ;
    }
}

void CMStart::advance(int seconds, int step)
{
    while (seconds > 0) {
        // The last step is cut to what remains: 25 seconds in steps of 10 go as 10, 10 and 5, with
        // sleepers settled before each jump so that none misses its wakeup.
        int s = seconds < step ? seconds : step;
        settle();
        lx_clock_advance_ms((unsigned long)s * 1000);
        seconds -= s;
    }
    settle();
}

bool CMStart::waitUntil(const std::function<bool()> &cond)
{
    // bounded only so that a broken module fails the test instead of hanging it
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

struct Req CMStart::request(int32_t uid)
{
    struct Req req;
    memset(&req, 0, sizeof req);
    req.uid = uid;
    return req;
}

struct VCache *CMStart::entry(struct CellFid fid)
{
    struct Req req = request();
    int32_t cached;
    return yex_GetVCache(&fid, &req, &cached);
}

std::string CMStart::log()
{
    std::vector<char> buf(1 << 20);
    lx_log_read(buf.data(), buf.size());
    // The copy ends at the first zero byte, which the zero-filled buffer supplies after a shorter
    // log.
    return std::string(buf.data());
}

void CMStart::unloadAndCheckMemory()
{
    ASSERT_TRUE(loaded);
    ktest::as_task(root, [] { cleanup_module(); });
    loaded = false;
    struct lx_mem_stats end;
    lx_mem_stats(&end);
    EXPECT_EQ(base.kmalloc_live, end.kmalloc_live);
    EXPECT_EQ(base.vmalloc_live, end.vmalloc_live);
}
