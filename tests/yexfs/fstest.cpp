/*
 * Runs a whole client for each test: a test cell, the cache manager and a mounted /yex, then a
 * task with uid 1000 that works through the file calls. The write, read, list and stat helpers run
 * as that task, while the cell helpers ask the cell directly, so a test can compare what the
 * program sees with what was stored. The task, the mount flag and the daemon pointer are shared
 * state: teardown acts on what they still hold, so a test may exit the program or unmount by
 * itself first.
 */
#include "tests/yexfs/fstest.h"

#include <fcntl.h>

#include <filesystem>
#include <sstream>

#include "yex/yex_daemon.h"

void FsTest::SetUp()
{
    CMStart::SetUp();
    // the root volume read-write only, as programs write in it
    cell = new TestCell;
    ASSERT_TRUE(cell->start({"--volume", "root.cell:536870912"}));
    cells.push_back(cell);
    YexdConfig cfg = config();
    cfg.blocks = 100000;
    cfg.files = 1000;
    cfg.dcache = 300;
    // The hook runs after the defaults are set and before the daemon starts, so a derived test can
    // override any of these figures.
    configure(cfg);
    start(cfg);
    // The mount has to wait for this state, since a mount before start-up fails with -EINVAL.
    ASSERT_TRUE(waitUntil([] { return cmstart_Read(&yex_initState) >= YEX_INIT_ROOT; }));
    // the programs are ordinary users: the way to the mount is open to them
    std::filesystem::create_directory(hostRoot + "/yex");
    ktest::as_task(root, [] { lx_sys_chmod("/", 0755); });
    ASSERT_EQ(0, mountAs(0));
    mounted = true;
    user = lx_task_new("prog", 1000, 100, nullptr, 0, nullptr);
}

void FsTest::TearDown()
{
    // The program goes before the unmount because a file it left open would make the unmount fail
    // with -EBUSY.
    if (user) {
        ktest::as_task(user, [] { lx_proc_exit(); });
        lx_task_exit(user);
        user = nullptr;
    }
    if (mounted) {
        EXPECT_EQ(0, umountAs(0));
    }
    mounted = false;
    stopAfterUnmount();
    CMStart::TearDown();
}

void FsTest::stopAfterUnmount()
{
    // the unmount shut the cache manager down: the daemon's call returns at
    // once, with no clock to move (and its process goes as it returns)
    if (yexd && cmstart_Read(&yex_termState) == YEX_TERM_DONE) {
        EXPECT_EQ(0, yexd->stop());
        delete yexd;
        // Cleared so that a second call does nothing, as when a test calls this itself and
        // teardown calls it again.
        yexd = nullptr;
    }
}

long FsTest::mountAs(uid_t uid)
{
    struct task_struct *t = lx_task_new("mount", uid, 0, nullptr, 0, nullptr);
    // no clock moved here: the mount's calls to the cell run in real time
    long r;
    ktest::as_task(t, [&r] { r = lx_sys_mount("yex", "/yex", "yex", 0, nullptr); });
    lx_task_exit(t);
    return r;
}

long FsTest::umountAs(uid_t uid, int flags)
{
    struct task_struct *t = lx_task_new("umount", uid, 0, nullptr, 0, nullptr);
    long r = pumping(t, [t, flags] {
        long code;
        ktest::as_task(t, [&code, flags] { code = lx_sys_umount("/yex", flags); });
        return code;
    });
    lx_task_exit(t);
    // A refused unmount, such as -EPERM for uid 1000, keeps the flag set, and teardown then
    // unmounts as uid 0.
    if (r == 0)
        mounted = false;
    return r;
}

long FsTest::writeFile(const std::string &path, const std::string &data, int flags)
{
    return prog([&]() -> long {
        long fd = lx_sys_open(path.c_str(), flags, 0644);
        if (fd < 0)
            return fd;
        size_t done = 0;
        while (done < data.size()) {
            // Pieces of at most 1 MiB, so 20 MiB takes at least 20 writes; a short write just
            // continues from the new offset.
            size_t n = std::min<size_t>(data.size() - done, 1 << 20);
            long w = lx_sys_write((int)fd, data.data() + done, n);
            if (w <= 0) {
                lx_sys_close((int)fd);
                // A write that returns 0 becomes -EIO, since retrying it could loop forever.
                return w < 0 ? w : -EIO;
            }
            done += (size_t)w;
        }
        // The result of the close is passed on, so an error reported only there still fails the
        // caller. Empty data skips the loop and leaves just the open and close.
        return lx_sys_close((int)fd);
    });
}

std::string FsTest::readFile(const std::string &path, long *err)
{
    return prog([&] {
        std::string out;
        long fd = lx_sys_open(path.c_str(), O_RDONLY, 0);
        if (err)
            *err = fd < 0 ? fd : 0;
        if (fd < 0)
            return out;
        std::vector<char> buf(1 << 20);
        for (;;) {
            long n = lx_sys_read((int)fd, buf.data(), buf.size());
            // An error partway sets *err, but the bytes read before it are still returned.
            if (n < 0 && err)
                *err = n;
            if (n <= 0)
                break;
            out.append(buf.data(), (size_t)n);
        }
        lx_sys_close((int)fd);
        return out;
    });
}

std::vector<std::string> FsTest::list(const std::string &path, unsigned bufsize)
{
    return prog([&] {
        std::vector<std::string> names;
        long fd = lx_sys_open(path.c_str(), O_RDONLY | O_DIRECTORY, 0);
        EXPECT_LE(0, fd) << path;
        if (fd < 0)
            return names;
        std::vector<char> buf(bufsize);
        for (;;) {
            long n = lx_sys_getdents64((int)fd, buf.data(), bufsize);
            EXPECT_LE(0, n);
            if (n <= 0)
                break;
            for (long at = 0; at < n;) {
                auto *d = reinterpret_cast<struct linux_dirent64 *>(buf.data() + at);
                names.push_back(d->d_name);
                // Records vary in length, so each one's own d_reclen leads to the next.
                at += d->d_reclen;
            }
        }
        lx_sys_close((int)fd);
        return names;
    });
}

struct lx_stat FsTest::statOf(const std::string &path, long *err)
{
    return prog([&] {
        struct lx_stat st;
        memset(&st, 0, sizeof st);
        long r = lx_sys_stat(path.c_str(), &st);
        if (err)
            *err = r;
        return st;
    });
}

std::string FsTest::cellSum(const std::string &path)
{
    return cell->cmd("sum " + std::to_string(CMSTART_ROOTVOL) + " " + path);
}

std::string FsTest::sumOf(const std::string &data)
{
    // Sixteen hex digits and the terminating zero. For "hello" the result is "ok 5 " and the
    // digits, the form in which the cell answers its sum command.
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", (unsigned long long)cell_Sum(data));
    return "ok " + std::to_string(data.size()) + " " + hex;
}

std::string FsTest::cellNames(const std::string &path)
{
    return cell->cmd("stat " + std::to_string(CMSTART_ROOTVOL) + " " + path);
}
