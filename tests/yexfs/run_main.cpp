/* The file system's main job, as a user would see it: the test cell is
 * started, the module loaded into the stand-in kernel and started by the
 * stand-in cache daemon, "yex" mounted on /yex, and a program writes,
 * lists, reads back, renames and removes files there, saying what it did;
 * then the file system is unmounted and the module unloaded, with its
 * memory all given back. Argument: the module (libyex.so). */
#define LINUX24_NO_CURRENT 1
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <linux24/harness.h>

#include "tests/yexfs/fsprog.h"
#include "tests/cell/cell_ctl.h"
#include "tests/cell/cellproc.h"

namespace {

// The task every file operation of the demo runs as; main creates it only after the mount, so the
// helpers below must not be called earlier.
struct task_struct *prog;

// Takes a negative errno, as the lx_sys calls return it, and flips the sign for strerror; the 1 it
// returns is main's exit status.
int failed(const char *what, long code)
{
    fprintf(stderr, "yexfs_run: %s: %s\n", what, strerror((int)-code));
    return 1;
}

// Returns 0 or a negative errno. The close runs even after a failed write, and its own result
// counts when the write succeeded, because storing to the cell can fail as late as the close.
long writeFile(const char *path, const std::string &data)
{
    return fsprog_As(prog, [&]() -> long {
        long fd = lx_sys_open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
        if (fd < 0)
            return fd;
        long w = lx_sys_write((int)fd, data.data(), data.size());
        long c = lx_sys_close((int)fd);
        return w < 0 ? w : c;
    });
}

// Returns 0 once the end of the file is reached, or the negative errno of the open or of the read
// that ended the loop. After a failed open, out keeps its old content.
long readFile(const char *path, std::string *out)
{
    return fsprog_As(prog, [&]() -> long {
        long fd = lx_sys_open(path, O_RDONLY, 0);
        if (fd < 0)
            return fd;
        char buf[65536];
        long n;
        out->clear();
        while ((n = lx_sys_read((int)fd, buf, sizeof buf)) > 0)
            out->append(buf, (size_t)n);
        lx_sys_close((int)fd);
        return n;
    });
}

void listDir(const char *path)
{
    fsprog_As(prog, [&]() -> long {
        long fd = lx_sys_open(path, O_RDONLY | O_DIRECTORY, 0);
        if (fd < 0)
            return fd;
        char buf[4096];
        long n;
        printf("  %s:", path);
        while ((n = lx_sys_getdents64((int)fd, buf, sizeof buf)) > 0) {
            // One call fills the buffer with several records of varying length, so d_reclen, not
            // the size of the struct, leads to the next one.
            for (long at = 0; at < n;) {
                auto *d = reinterpret_cast<struct linux_dirent64 *>(buf + at);
                printf(" %s", d->d_name);
                at += d->d_reclen;
            }
        }
        printf("\n");
        return lx_sys_close((int)fd);
    });
}

}  // namespace

// Exits with 2 for wrong usage, 1 for a failed step or for memory left over, and 0 only when both
// block counts are back at their starting values.
int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: yexfs_run path-of-libyex.so\n");
        return 2;
    }
    // Line buffering keeps the progress lines in order with the messages on stderr when the output
    // goes to a pipe or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    TestCell cell;
    if (!cell.start({"--volume", "root.cell:536870912"}))
        return failed("starting the test cell", -EIO);
    // The address is in network byte order on a little-endian machine, so the lowest byte is the
    // first part: 0x0100007f prints as 127.0.0.1.
    printf("test cell: file server and volume-location server on %u.%u.%u.%u\n", cell.host & 255,
           (cell.host >> 8) & 255, (cell.host >> 16) & 255, cell.host >> 24);

    // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char tmpl[] = "/tmp/yexfs-run-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return failed("making the name space", -errno);
    std::string rootDir = tmpl;
    lx_boot();
    lx_set_root(rootDir.c_str(), 1024);
    struct lx_mem_stats before, after;
    // The baseline is taken before the module loads, so that blocks allocated during its
    // initialisation count too.
    lx_mem_stats(&before);
    int r = lx_insmod(argv[1]);
    if (r != 0)
        return failed("loading the module", r);
    printf("module %s loaded into the stand-in kernel\n", argv[1]);

    YexdConfig cfg = fsprog_Config(rootDir, cell.host);
    Yexd *yexd = new Yexd(cfg);
    std::string err;
    if (yexd->start(&err) != 0) {
        fprintf(stderr, "yexfs_run: %s\n", err.c_str());
        return 1;
    }
    printf("cache manager started by the cache daemon (%d processes lent)\n", yexd->running());

    struct task_struct *admin = lx_task_new("mount", 0, 0, nullptr, 0, nullptr);
    std::filesystem::create_directory(rootDir + "/yex");
    // mkdtemp makes the directory with mode 0700; without this the program, which runs as uid
    // 1000, could not pass through the root to /yex.
    fsprog_As(admin, [] { return lx_sys_chmod("/", 0755); });
    long code = -ETIMEDOUT;
    // Any error is retried, up to 600 times with 100 ms between tries, about a minute in all; the
    // last error is the one reported.
    for (int i = 0; i < 600; i++) {
        // the mount waits for the first cycle of the cache manager
        code = fsprog_As(admin, [] { return lx_sys_mount("yex", "/yex", "yex", 0, nullptr); });
        if (code == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (code != 0)
        return failed("mounting yex on /yex", code);
    printf("mounted yex on /yex\n");

    prog = lx_task_new("prog", 1000, 100, nullptr, 0, nullptr);
    // With 200000 bytes, reading back takes at least four calls with the 65536-byte buffer of
    // readFile.
    std::string big = cell_Pattern(200000, 1), small = "hello, world\n", back;
    if ((code = fsprog_As(prog, [] { return lx_sys_mkdir("/yex/demo", 0755); })) != 0)
        return failed("mkdir /yex/demo", code);
    printf("program (uid 1000): mkdir /yex/demo\n");
    if ((code = writeFile("/yex/demo/hello", small)) != 0 || (code = writeFile("/yex/demo/big", big)) != 0)
        return failed("writing files", code);
    printf("program: wrote /yex/demo/hello (%zu bytes) and /yex/demo/big (%zu bytes)\n", small.size(), big.size());
    // Asks the cell itself, not the mount, so the line shows what reached the server; it is
    // printed and not checked.
    printf("  the cell has demo/big: %s\n", cell.cmd("sum 536870912 demo/big").c_str());
    listDir("/yex/demo");
    // Content that differs leaves code at 0, which would print as success, so -EIO stands in for
    // it.
    if ((code = readFile("/yex/demo/big", &back)) != 0 || back != big)
        return failed("reading /yex/demo/big back", code ? code : -EIO);
    printf("program: read /yex/demo/big back, %zu bytes, the same\n", back.size());
    if ((code = fsprog_As(prog, [] { return lx_sys_rename("/yex/demo/hello", "/yex/demo/greeting"); })) != 0)
        return failed("rename", code);
    if ((code = readFile("/yex/demo/greeting", &back)) != 0 || back != small)
        return failed("reading /yex/demo/greeting", code ? code : -EIO);
    printf("program: renamed hello to greeting, which reads \"%s\"\n", back.substr(0, back.size() - 1).c_str());
    listDir("/yex/demo");
    // The files go first, since rmdir refuses a directory that still has entries.
    for (const char *p : {"/yex/demo/greeting", "/yex/demo/big"}) {
        if ((code = fsprog_As(prog, [p] { return lx_sys_unlink(p); })) != 0)
            return failed("unlink", code);
    }
    if ((code = fsprog_As(prog, [] { return lx_sys_rmdir("/yex/demo"); })) != 0)
        return failed("rmdir", code);
    printf("program: removed the files and the directory\n");
    listDir("/yex");
    // The program ends before the unmount, so that nothing it holds can keep the file system busy.
    fsprog_As(prog, [] {
        lx_proc_exit();
        return 0L;
    });
    lx_task_exit(prog);

    code = fsprog_Pumped(admin, [admin] { return fsprog_As(admin, [] { return lx_sys_umount("/yex", 0); }); });
    if (code != 0)
        return failed("unmounting /yex", code);
    printf("unmounted /yex: the cache manager shut down\n");
    // The order matters from here: the daemon is stopped after the unmount and before the module,
    // whose code its processes run, is unloaded.
    fsprog_Pumped(yexd->task(), [yexd] { return yexd->stop(); });
    delete yexd;
    lx_task_exit(admin);
    if ((r = lx_rmmod()) != 0)
        return failed("unloading the module", r);
    lx_mem_stats(&after);
    printf("module unloaded: %ld kmalloc and %ld vmalloc blocks left of what it took\n",
           after.kmalloc_live - before.kmalloc_live, after.vmalloc_live - before.vmalloc_live);
    cell.stop();
    std::error_code ec;
    // The overload with an error code does not throw, so a directory that can't be removed leaves
    // the exit status alone.
    std::filesystem::remove_all(rootDir, ec);
    return after.kmalloc_live == before.kmalloc_live && after.vmalloc_live == before.vmalloc_live ? 0 : 1;
}
