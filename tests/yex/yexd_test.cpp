/* The stand-in cache daemon as a program: its configuration, and a whole
 * run that loads the module, starts the cache manager against a test cell,
 * shuts it down and unloads it. */
#define LINUX24_NO_CURRENT 1
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/yexd/yexd.h"
#include "tests/cell/cellproc.h"

namespace {

// Runs cmd through the shell and returns its output, with stderr merged in so that error messages
// can be searched too. *status gets the exit code, or -1 when the program did not start or was
// ended by a signal.
std::string runProgram(const std::string &cmd, int *status)
{
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    // Reading up to end of file before pclose keeps the program from blocking on a full pipe while
    // its end is awaited.
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // A status of -1 does not count as a normal exit in WIFEXITED, so a failed popen also reports
    // -1.
    int st = p ? pclose(p) : -1;
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

}  // namespace

TEST(Yexd, TheConfigurationTakesItsSettingsAndRefusesBadLines)
{
    YexdConfig cfg;
    std::string err;
    ASSERT_TRUE(yexd_ParseConfig("# a comment\n"
                                 "cachedir /c/d\nmemcache yes\nblocks 500\nfiles 7\nchunk 12\n"
                                 "daemons 3\nprobe no\ndynroot on\nrootvolume root.x\n"
                                 "cell one.cell 127.0.0.2 127.0.0.3   # two servers\n"
                                 "cell two.cell 127.0.0.4 linked one.cell\n"
                                 "lookup-cell far.cell 127.0.0.5 ttl 60\n"
                                 "alias o one.cell\naddress 127.0.0.9\n",
                                 &cfg, &err))
        << err;
    EXPECT_EQ("/c/d", cfg.cacheDir);
    EXPECT_TRUE(cfg.memCache);
    EXPECT_EQ(500, cfg.blocks);
    EXPECT_EQ(7, cfg.files);
    EXPECT_EQ(12, cfg.chunk);
    EXPECT_EQ(3, cfg.daemons);
    EXPECT_FALSE(cfg.probe);
    EXPECT_TRUE(cfg.dynroot);
    EXPECT_EQ("root.x", cfg.rootVolume);
    // Both kinds of cell line go into one list in the order of the text, so index 2 is the
    // lookup-cell.
    ASSERT_EQ(3u, cfg.cells.size());
    EXPECT_EQ(2u, cfg.cells[0].hosts.size());
    EXPECT_EQ("one.cell", cfg.cells[1].linked);
    EXPECT_TRUE(cfg.cells[2].lookupOnly);
    EXPECT_EQ(60, cfg.cells[2].ttl);
    ASSERT_EQ(1u, cfg.aliases.size());
    EXPECT_EQ(1u, cfg.addresses.size());

    // From the chunk line to the unknown keyword, each text starts with an acceptable cell line,
    // so that the lack of a primary cell cannot be what refuses it.
    const std::string bad[] = {
        "cell x.cell\n",                       // no server
        "cell x.cell 127.0.0.300\n",           // not an address
        "cell x.cell 1.1.1.1 1.1.1.2 1.1.1.3 1.1.1.4 1.1.1.5 1.1.1.6 1.1.1.7 1.1.1.8 1.1.1.9\n",
        "cell x.cell 1.1.1.1\nchunk 9\n",      // too small a chunk
        "cell x.cell 1.1.1.1\nblocks -4\n",
        "cell x.cell 1.1.1.1\ncachedir relative\n",
        "cell x.cell 1.1.1.1\nrootvolume " + std::string(70, 'v') + "\n",
        "cell x.cell 1.1.1.1\nmemcache perhaps\n",
        "cell x.cell 1.1.1.1\nfrobnicate 1\n",
        "lookup-cell only.cell 1.1.1.1\n",     // no primary cell
        "",
    };
    for (const std::string &t : bad) {
        YexdConfig c;
        // Cleared each round, so a message found below comes from this text and not from the one
        // before.
        err.clear();
        EXPECT_FALSE(yexd_ParseConfig(t, &c, &err)) << t;
        EXPECT_FALSE(err.empty()) << t;
    }
}

TEST(Yexd, ARunStartsTheCacheManagerAndGivesEverythingBack)
{
    TestCell cell;
    ASSERT_TRUE(cell.start({"--volume", "root.cell:536870912:536870913:536870914"}));
    char tmpl[] = "/tmp/yexd-run-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string dir = tmpl;
    char addr[32];
    snprintf(addr, sizeof addr, "%u.%u.%u.%u", cell.host & 0xff, (cell.host >> 8) & 0xff, (cell.host >> 16) & 0xff,
             cell.host >> 24);
    {
        // The inner block closes the stream, which puts the settings on disk before the program
        // reads them.
        std::ofstream f(dir + "/yexd.conf");
        f << "cachedir /cache\nfiles 5\nrootvolume root.cell\ncell test.cell " << addr << "\n";
    }
    int status;
    std::string out = runProgram(std::string(YEXD_PATH) + " -m " + YEX_MODULE_PATH + " -f " + dir +
                                     "/yexd.conf -r " + dir + " --once -v",
                                 &status);
    // The checks from here on are EXPECTs, so a failed one still reaches the cell's stop and the
    // removal of the directory.
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("root volume found")) << out;
    EXPECT_NE(std::string::npos, out.find("0 of 9 lent processes still in the module")) << out;
    EXPECT_NE(std::string::npos, out.find("RxListener... ")) << out;
    EXPECT_NE(std::string::npos, out.find("all of its memory was given back")) << out;
    // The configured /cache is found below the directory given with -r.
    EXPECT_TRUE(std::filesystem::exists(dir + "/cache/V4"));

    out = runProgram(std::string(YEXD_PATH) + " -f " + dir + "/missing.conf", &status);
    EXPECT_EQ(2, status);
    EXPECT_NE(std::string::npos, out.find("cannot read")) << out;
    cell.stop();
    std::filesystem::remove_all(dir);
}
