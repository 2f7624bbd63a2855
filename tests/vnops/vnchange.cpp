/*
 * Gives tests of directory changes a running client, a credential and helpers that look up and
 * create names through it. The central check compares the directory pages in the client's cache
 * with the bytes the cell returns for the same path. VNProc runs a function on a thread bound to a
 * task of its own, so that a test can go on meanwhile and ask whether that task is sleeping.
 */
#include "tests/vnops/vnchange.h"

#include <sstream>

#include <linux24/harness.h>

#include "dir/dir.h"
#include "tests/cell/cell_ctl.h"
#include "tests/cell/cell_dir.h"
#include "tests/kernel/ktest.h"

namespace {

// Two digits make one byte, so "2e2e" becomes ".."; an odd last digit is dropped.
std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((char)strtol(h.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

}  // namespace

void ChangeTest::SetUp()
{
    VnTest::SetUp();
    startClient({}, 400, 200, 0);
    cellDo("layout 1");
    cellDo("lockrefuse 11");
    root = get(rootFid());
    me = credOf(1001);
}

void ChangeTest::TearDown()
{
    // The reference taken in SetUp goes back before the base class takes its part down.
    if (root)
        yex_PutVCache(root);
    lx_net_set_faults(nullptr);
    VnTest::TearDown();
}

struct Cred *ChangeTest::credOf(uint32_t uid, uint32_t gid)
{
    struct Cred *cr = crget();
    cr->cr_uid = cr->cr_ruid = uid;
    cr->cr_gid = cr->cr_rgid = gid;
    cr->cr_ngroups = 0;
    for (uint32_t &g : cr->cr_groups)
        g = NOPAG;
    return cr;
}

// The entry that comes back is the caller's to release with yex_PutVCache; lookupCode does that
// itself and keeps only the code.
struct VCache *ChangeTest::lookup(struct VCache *dir, const std::string &name)
{
    struct VCache *tvc = nullptr;
    EXPECT_EQ(0, yex_lookup(dir, name.c_str(), &tvc, me)) << name;
    return tvc;
}

int ChangeTest::lookupCode(struct VCache *dir, const std::string &name)
{
    struct VCache *tvc = nullptr;
    int code = yex_lookup(dir, name.c_str(), &tvc, me);
    if (tvc)
        yex_PutVCache(tvc);
    return code;
}

struct VCache *ChangeTest::create(struct VCache *dir, const std::string &name, uint16_t mode)
{
    struct vattr va;
    memset(&va, 0, sizeof va);
    va.va_type = YEX_IFREG;
    va.va_mode = mode;
    va.va_size = YEX_VA_NOSIZE;
    struct VCache *tvc = nullptr;
    EXPECT_EQ(0, yex_create(dir, name.c_str(), &va, 0, 0, &tvc, me)) << name;
    return tvc;
}

struct VCache *ChangeTest::mkdir(struct VCache *dir, const std::string &name)
{
    struct vattr va;
    memset(&va, 0, sizeof va);
    va.va_type = YEX_IFDIR;
    va.va_mode = 0755;
    struct VCache *tvc = nullptr;
    EXPECT_EQ(0, yex_mkdir(dir, name.c_str(), &va, &tvc, me)) << name;
    return tvc;
}

// Returns an empty string when no chunk is cached or when its data version or Unique differs from
// the directory's. A page that cannot be read cuts the result short, which then fails the
// comparison.
std::string ChangeTest::cachedDir(struct VCache *dir)
{
    struct DCache *tdc = yex_FindDCache(dir, 0);
    if (tdc == nullptr)
        return "";
    std::string bytes;
    if (tdc->f.dvHigh == dir->m.DataVersion.high && tdc->f.dvLow == dir->m.DataVersion.low &&
        tdc->f.fid.Fid.Unique == dir->fid.Fid.Unique) {
        int pages = yex_dir_Length(&tdc->f.inode) / DIR_PAGESIZE;
        for (int p = 0; p < pages; p++) {
            void *pg = DRead(&tdc->f.inode, p);
            if (pg == nullptr)
                break;
            bytes.append(static_cast<char *>(pg), DIR_PAGESIZE);
            DRelease(pg, 0);
        }
    }
    yex_PutDCache(tdc);
    return bytes;
}

std::string ChangeTest::cellDir(const std::string &path)
{
    std::string a = cell->cmd("read " + vol() + " " + path);
    EXPECT_EQ(0u, a.rfind("ok ", 0)) << a;
    // The answer is "ok " and then hex digits, so "ok 2e" gives one byte.
    return a.size() > 3 ? unhex(a.substr(3)) : "";
}

std::map<std::string, YEXFid> ChangeTest::cellNames(const std::string &path)
{
    std::map<std::string, YEXFid> names;
    std::string why;
    EXPECT_EQ(0, cell_DirRead(cellDir(path), &names, &why)) << why;
    return names;
}

void ChangeTest::expectCurrentCopy(struct VCache *dir, const std::string &path)
{
    std::string cached = cachedDir(dir), served = cellDir(path);
    // Checked separately because two empty strings would count as equal below.
    EXPECT_FALSE(cached.empty()) << path << ": no current copy is cached";
    EXPECT_TRUE(cached == served) << path << ": the cached copy (" << cached.size()
                                  << " bytes) is not the cell's (" << served.size() << " bytes)";
}

VNProc::VNProc()
{
    task = lx_task_new("proc", 0, 0, nullptr, 0, nullptr);
}

VNProc::~VNProc()
{
    // The thread is bound to task, so it must have ended before the task goes away.
    Join();
    lx_task_exit(task);
}

void VNProc::Start(std::function<void()> fn)
{
    // The thread uses this object's task, so the object must outlive it. Binding, entering and
    // locking are undone in reverse order.
    th = std::thread([this, fn] {
        lx_bind(task);
        lx_enter();
#ifdef YEX_MP
        YEX_GLOCK();
#endif
        fn();
#ifdef YEX_MP
        YEX_GUNLOCK();
#endif
        lx_leave();
        lx_bind(nullptr);
    });
}

void VNProc::Join()
{
    // Makes a second call harmless, such as the destructor's after Run.
    if (!th.joinable())
        return;
    RxOutside out;
    th.join();
}

void VNProc::Run(std::function<void()> fn)
{
    Start(fn);
    Join();
}

bool VNProc::Sleeping(int ms)
{
    RxOutside out;
    return lx_wait_sleeping(task, ms) == 1;
}

pid_t VNProc::pid() const
{
    return lx_task_pid(task);
}

int vntest_LogCount(const std::string &text)
{
    // A megabyte is too much for a small stack; being static, the buffer is shared by all callers,
    // which must not overlap.
    static char buf[1 << 20];
    lx_log_read(buf, sizeof buf);
    std::string log(buf);
    int count = 0;
    // The search moves on by one character, so overlapping matches count: "aa" is found twice in
    // "aaa".
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        count++;
    return count;
}
