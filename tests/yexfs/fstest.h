/* The file system end to end: the test cell, the cache manager started by
 * the stand-in cache daemon, "yex" mounted on /yex, and programs (tasks of
 * the stand-in kernel) that use it only through the file calls. Each test
 * is a process of its own. */
#ifndef YEX_TESTS_YEXFS_FSTEST_H
#define YEX_TESTS_YEXFS_FSTEST_H

#include "tests/yex/cmstart.h"

#include <string>

#include "tests/cell/cell_ctl.h"

struct FsTest : CMStart {
    void SetUp() override;
    void TearDown() override;

    /* the daemon's configuration the test starts with (hook) */
    virtual void configure(YexdConfig &) {}

    /* mount and unmount of /yex as a process of the given uid (the unmount's
     * shutdown with the clock moved while it waits) */
    long mountAs(uid_t uid);
    long umountAs(uid_t uid, int flags = 0);
    /* the daemon's stop once an unmount shut the cache manager down */
    void stopAfterUnmount();

    /* fn as the program (uid 1000); the program's files end with the test */
    template <class F> auto prog(F fn)
    {
        struct task_struct *prev = lx_bind(user);
        auto r = fn();
        lx_bind(prev);
        return r;
    }

    /* whole files and directories of the program */
    long writeFile(const std::string &path, const std::string &data, int flags = O_CREAT | O_TRUNC | O_WRONLY);
    /* the file's bytes, or "" with *err the failed call's result */
    std::string readFile(const std::string &path, long *err = nullptr);
    /* the names of a directory, in the order getdents gave them, each
     * listing call given bufsize bytes */
    std::vector<std::string> list(const std::string &path, unsigned bufsize = 4096);
    struct lx_stat statOf(const std::string &path, long *err = nullptr);

    /* the test cell's view ("PATH" below the root volume's root) */
    std::string cellSum(const std::string &path);
    static std::string sumOf(const std::string &data);
    std::string cellNames(const std::string &path);

    TestCell *cell = nullptr;
    struct task_struct *user = nullptr;
    bool mounted = false;
};

#endif
