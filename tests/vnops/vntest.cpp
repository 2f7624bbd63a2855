/*
 * Starts a client against a test cell for each test and runs the vnode operations on it with one
 * credential. startClient must come first, since it sets the cell, the caches and the credential
 * that the other members use; TearDown undoes only what was reached. Reads, writes and lookups
 * pass through to the vnio helpers, while made and vntest_Bulks parse the cell's text replies.
 * vntest_Pumped stands apart and runs a function on a second thread while the calling one drives
 * the clock.
 */
#include "tests/vnops/vntest.h"

#include <atomic>
#include <sstream>
#include <thread>

#include <linux24/harness.h>

#include "tests/cell/cell_ctl.h"
#include "tests/kernel/ktest.h"

namespace {

ktest::RootEnv *const root_env =
    static_cast<ktest::RootEnv *>(::testing::AddGlobalTestEnvironment(new ktest::RootEnv));

char sysnameBufs[YEX_MAXSYSNAMES][YEX_SYSNAMELEN];

}  // namespace

void VnTest::startClient(const std::vector<std::string> &cellArgs, int statEntries, int files, int logchunk,
                         DCBackend backend)
{
    startCellAndPool(statEntries, cellArgs);
    yex_cacheStats = statEntries;
    dctest_SetRoot(root_env->dir);
    DCacheSetup s;
    s.backend = backend;
    s.files = files;
    s.logchunk = logchunk;
    ASSERT_EQ(0, dctest_StartCache(s));
    // A failed assertion above returns early, so this stays false and TearDown does not stop a
    // cache that never started.
    cacheUp = true;
    cred = crref();
    setSysnames({"i386_linux24"});
}

void VnTest::TearDown()
{
    if (cacheUp)
        dctest_StopCache();
    if (cred)
        crfree(cred);
    VCTest::TearDown();
}

void VnTest::setSysnames(const std::vector<std::string> &names)
{
    // Every slot is pointed at its buffer and emptied first, so a shorter list leaves no name from
    // an earlier call.
    for (int i = 0; i < YEX_MAXSYSNAMES; i++) {
        yex_sysnamelist[i] = sysnameBufs[i];
        sysnameBufs[i][0] = 0;
    }
    for (size_t i = 0; i < names.size() && i < YEX_MAXSYSNAMES; i++)
        snprintf(sysnameBufs[i], YEX_SYSNAMELEN, "%s", names[i].c_str());
    yex_sysnamecount = (int32_t)names.size();
}

struct VCache *VnTest::volumeRoot(uint32_t volume)
{
    return get({1, {volume, 1, 1}});
}

int VnTest::lookup(struct VCache *dir, const std::string &name, struct VCache **out)
{
    return vnio_Lookup(dir, name, out, cred);
}

struct VCache *VnTest::walk(const std::string &path, struct VCache *dir)
{
    struct VCache *at = dir ? dir : volumeRoot();
    // volumeRoot gives a held entry but dir is the caller's, so a reference is added and vnio_Walk
    // gets a held start either way.
    if (dir)
        atomic_inc(&dir->v.i_count);
    return vnio_Walk(at, path, cred);
}

uint32_t VnTest::made(const std::string &cmd, TestCell *c, uint32_t *unique)
{
    std::istringstream in((c ? c : cell)->cmd(cmd));
    std::string ok;
    // "ok 7 12" gives vnode 7 and unique 12.
    uint32_t vnode = 0, u = 0;
    in >> ok >> vnode >> u;
    if (unique)
        *unique = u;
    EXPECT_EQ("ok", ok) << cmd;
    return vnode;
}

std::string VnTest::cellSum(const std::string &path)
{
    return cell->cmd("sum " + std::to_string(CMTEST_ROOTVOL) + " " + path);
}

std::string VnTest::sumOf(const std::string &data)
{
    return vnio_SumOf(data);
}

int VnTest::readAt(struct VCache *avc, uint32_t pos, int32_t len, std::string *out)
{
    return vnio_ReadAt(avc, pos, len, out, cred);
}

int VnTest::writeAt(struct VCache *avc, uint32_t pos, const std::string &data, int flags)
{
    return vnio_WriteAt(avc, pos, data, flags, cred);
}

std::vector<std::pair<uint32_t, uint32_t>> vntest_Bulks(TestCell *c)
{
    std::istringstream in(c->cmd("bulks"));
    std::string ok, item;
    size_t n = 0;
    in >> ok >> n;
    std::vector<std::pair<uint32_t, uint32_t>> v;
    while (in >> item) {
        size_t colon = item.find(':');
        // "40:3" becomes the pair (40, 3).
        v.push_back({(uint32_t)std::stoul(item.substr(0, colon)), (uint32_t)std::stoul(item.substr(colon + 1))});
    }
    EXPECT_EQ(n, v.size());
    return v;
}

int vntest_Pumped(const std::function<int()> &fn)
{
    struct task_struct *t = lx_task_new("pumped", 0, 0, nullptr, 0, nullptr);
    std::atomic<bool> done{false};
    int r = 0;
    std::thread th([&] {
        lx_bind(t);
        lx_enter();
#ifdef YEX_MP
        YEX_GLOCK();
#endif
        r = fn();
#ifdef YEX_MP
        // fn may come back without the global lock, so it is released only if still held.
        if (ISYEX_GLOCK())
            YEX_GUNLOCK();
#endif
        lx_leave();
        lx_bind(nullptr);
        done = true;
    });
    {
        RxOutside out;
        while (!done) {
            // done is tested again after the wait, so a task that has just finished does not move
            // the clock another 500 ms.
            if (lx_wait_sleeping(t, 50) && !done)
                lx_clock_advance_ms(500);
        }
        th.join();
    }
    // The thread is bound to t until it ends, so the task goes only after the join.
    lx_task_exit(t);
    return r;
}
