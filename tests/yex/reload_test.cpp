/* The loadable module loaded, started whole against a test cell, shut down
 * and unloaded, then loaded and started again in the same process: the
 * second load starts from a fresh module and the unload gives back every
 * block both times.  (The module is not linked into this program: it is
 * loaded as the kernel loads it.) */
#define LINUX24_NO_CURRENT 1
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <linux24/harness.h>

#include "platform/yexd/yexd.h"
#include "tests/cell/cellproc.h"

namespace {

/* a word of the loaded module, read from outside it */
int32_t moduleWord(const char *name)
{
    void *h = dlopen(YEX_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr)
        return -1;
    auto *w = static_cast<int32_t *>(dlsym(h, name));
    int32_t v = w ? __atomic_load_n(w, __ATOMIC_SEQ_CST) : -1;
    dlclose(h);
    return v;
}

/* waits for the module's threads (never less than a minute of host time:
 * the limit only turns a start that never ends into a failure) */
bool waitForState(int32_t state)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (moduleWord("yex_initState") < state) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

std::string kernelLog()
{
    std::string buf(1 << 20, '\0');
    lx_log_read(&buf[0], buf.size());
    return buf.c_str();
}

}  // namespace

TEST(Reload, TheModuleStartsAgainAfterAnUnloadAndGivesEverythingBackEachTime)
{
    TestCell cell;
    ASSERT_TRUE(cell.start({"--volume", "root.cell:536870912:536870913:536870914"}));
    char tmpl[] = "/tmp/yex-reload-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string root = tmpl;
    lx_boot();
    ASSERT_EQ(0, lx_set_root(root.c_str(), 0));

    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        YexdConfig cfg;
        cfg.cacheDir = "/cache";
        cfg.hostRoot = root;
        cfg.rootVolume = "root.cell";
        cfg.files = 20;
        cfg.blocks = 2000;
        cfg.memCache = round == 1;
        YexdCell c;
        c.name = "test.cell";
        c.hosts = {cell.host};
        cfg.cells.push_back(c);

        struct lx_mem_stats base, end;
        lx_mem_stats(&base);
        lx_log_clear();
        ASSERT_EQ(0, lx_insmod(YEX_MODULE_PATH));
        /* a fresh module: nothing is left of the last load's start */
        EXPECT_EQ(0, moduleWord("yex_initState"));
        {
            Yexd d(cfg);
            std::string err;
            ASSERT_EQ(0, d.start(&err)) << err << kernelLog();
            EXPECT_TRUE(waitForState(300)) << kernelLog();
            EXPECT_EQ(0, d.stop()) << kernelLog();
            EXPECT_EQ(0, d.running());
        }
        EXPECT_EQ(0, lx_rmmod());
        lx_mem_stats(&end);
        EXPECT_EQ(base.kmalloc_live, end.kmalloc_live);
        EXPECT_EQ(base.vmalloc_live, end.vmalloc_live);
    }
    cell.stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
