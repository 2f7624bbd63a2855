/* yexfs_bench: the mounted file system's rates beside their references,
 * measured in one run (not a test: run it by hand).
 *   yexfs_bench [megabytes [PART...]]       default 256, every part
 * PART: cold, warm, write, meta; nocold: all but cold.
 * A program of the stand-in kernel reads a file of that size from the test
 * cell through the mount cold (every chunk fetched over Rx on loopback) and
 * again warm (from the cache), then writes and closes a file of that size;
 * the same reads and writes are made on a plain host directory through the
 * host's own system calls, and the cold read is set beside one Rx call
 * streaming the same bytes from rx_testpeer. Metadata: 2000 files created,
 * stat'ed, listed and removed in a directory of the mount and in the host
 * directory. Each figure is printed with its ratio to its reference. */
#define LINUX24_NO_CURRENT 1
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <linux24/harness.h>

#include "rx/rx.h"
#include "rx/xdr.h"
#include "tests/cell/cell_ctl.h"
#include "tests/cell/cellproc.h"
#include "tests/rx/rxtest_peer.h"
#include "tests/rx/rxtest_rx.h"
#include "tests/yexfs/fsprog.h"
#include "yex/yex_daemon.h"
#include "yex/yex_syscall.h"

namespace {

const int kFiles = 2000;

// Wall-clock time with microsecond resolution; only differences between two calls are used.
double seconds(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (double)tv.tv_sec + tv.tv_usec / 1e6;
}

// The task that makes the timed calls on the mount. main creates it after mounting, and the yex
// functions below need it set.
struct task_struct *prog;

// Asks the peer for n bytes in one call and returns the seconds taken, ending the call included,
// or -1 if the call failed or the byte count differs. The count is an int32_t, so 2047 MB
// (2146435072 bytes) is the largest whole size it can carry.
double rxStream(RxConnection *conn, int32_t n)
{
    double t0 = seconds();
    RxCall *call = rx_NewCall(conn);
    XdrStream x;
    int32_t op = RXTEST_ZEROS, got = 0;
    std::vector<char> buf(65536);
    int r;
    xdrrx_create(&x, call, XDR_ENCODE);
    int ok = xdr_int(&x, &op) && xdr_int(&x, &n);
    // A result of 0 or less ends the loop; whether that was the end of the data or an error is
    // told by rx_EndCall and the byte count.
    while (ok && (r = rx_Read(call, buf.data(), (int)buf.size())) > 0)
        got += r;
    int32_t code = rx_EndCall(call, 0);
    double t = seconds() - t0;
    return code == 0 && got == n ? t : -1;
}

/* a whole file read through the mount in 1 MB calls */
double yexRead(const char *path, size_t n)
{
    std::vector<char> buf(1 << 20);
    double t0 = seconds();
    // The lambda gives the byte total or a negative error, so one comparison with n catches a
    // failed open, a failed read and a short file.
    long got = fsprog_As(prog, [&]() -> long {
        long fd = lx_sys_open(path, O_RDONLY, 0);
        if (fd < 0)
            return fd;
        long total = 0, r;
        while ((r = lx_sys_read((int)fd, buf.data(), buf.size())) > 0)
            total += r;
        lx_sys_close((int)fd);
        // r is 0 at end of file and negative after an error, which then replaces the partial
        // total.
        return r < 0 ? r : total;
    });
    return got == (long)n ? seconds() - t0 : -1;
}

// Seconds the last yexWrite spent from closeStart on; main subtracts it from the whole time to
// show the writes apart from the store.
double closeTime;
double closeStart; // when the last write returned: the rest is the close's store

// Returns the seconds for open, writes and close together, or -1. closeStart is set only once
// every write has succeeded, so closeTime means something only after a positive result, which main
// checks before printing it.
double yexWrite(const char *path, const std::string &data)
{
    double t0 = seconds();
    long r = fsprog_As(prog, [&]() -> long {
        long fd = lx_sys_open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
        if (fd < 0)
            return fd;
        for (size_t at = 0; at < data.size(); at += 1 << 20) {
            size_t len = std::min<size_t>(1 << 20, data.size() - at);
            long w = lx_sys_write((int)fd, data.data() + at, len);
            // A short write is not resumed: it ends the run as -EIO, since a figure for fewer
            // bytes would mislead.
            if (w != (long)len) {
                fprintf(stderr, "yexfs_bench: write at %zu: %ld\n", at, w);
                lx_sys_close((int)fd);
                return w < 0 ? w : -EIO;
            }
        }
        // Taken inside the task, just before the close, so that the close's store falls wholly
        // into closeTime.
        closeStart = seconds();
        return lx_sys_close((int)fd);
    });
    if (r != 0)
        fprintf(stderr, "yexfs_bench: writing %s: %ld\n", path, r);
    closeTime = seconds() - closeStart;
    return r == 0 ? seconds() - t0 : -1;
}

// Host counterpart of yexRead, with the same 1 MB buffer so that both sides make calls of the same
// size.
double hostRead(const std::string &path, size_t n)
{
    std::vector<char> buf(1 << 20);
    double t0 = seconds();
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return -1;
    size_t total = 0;
    for (ssize_t r; (r = read(fd, buf.data(), buf.size())) > 0;)
        total += (size_t)r;
    close(fd);
    return total == n ? seconds() - t0 : -1;
}

// Host counterpart of yexWrite. There is no fsync, so the time covers handing the data to the
// host's kernel and not its arrival on the disk.
double hostWrite(const std::string &path, const std::string &data)
{
    double t0 = seconds();
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0)
        return -1;
    for (size_t at = 0; at < data.size(); at += 1 << 20) {
        size_t len = std::min<size_t>(1 << 20, data.size() - at);
        if (write(fd, data.data() + at, len) != (ssize_t)len)
            return -1;
    }
    return close(fd) == 0 ? seconds() - t0 : -1;
}

/* the four metadata steps over kFiles files: seconds of each, -1 failed */
struct Meta {
    double create, stat, list, remove;
};

Meta yexMeta(const std::string &dir)
{
    Meta m;
    fsprog_As(prog, [&] { return lx_sys_mkdir(dir.c_str(), 0755); });
    auto name = [&](int i) { return dir + "/f" + std::to_string(i); };
    // The clock starts after the mkdir, so making the directory is not counted. Each create is
    // timed as an open and a close.
    double t0 = seconds();
    for (int i = 0; i < kFiles; i++) {
        std::string p = name(i);
        long fd = fsprog_As(prog, [&] { return lx_sys_open(p.c_str(), O_CREAT | O_WRONLY, 0644); });
        if (fd < 0)
            return Meta{-1, -1, -1, -1};
        fsprog_As(prog, [&] { return lx_sys_close((int)fd); });
    }
    m.create = seconds() - t0;
    t0 = seconds();
    for (int i = 0; i < kFiles; i++) {
        std::string p = name(i);
        struct lx_stat st;
        if (fsprog_As(prog, [&] { return lx_sys_stat(p.c_str(), &st); }) != 0)
            m.stat = -1;
    }
    m.stat = seconds() - t0;
    t0 = seconds();
    long names = fsprog_As(prog, [&]() -> long {
        long fd = lx_sys_open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
        std::vector<char> buf(32768);
        long count = 0, n;
        while ((n = lx_sys_getdents64((int)fd, buf.data(), (unsigned)buf.size())) > 0) {
            // Entries vary in length, so each one's d_reclen leads to the next, until the n bytes
            // of this batch are used up.
            for (long at = 0; at < n; count++)
                at += reinterpret_cast<struct linux_dirent64 *>(buf.data() + at)->d_reclen;
        }
        lx_sys_close((int)fd);
        return count;
    });
    // The listing also holds "." and "..", so 2000 files must give 2002 names; any other count
    // marks the step as failed.
    m.list = names == kFiles + 2 ? seconds() - t0 : -1;
    t0 = seconds();
    for (int i = 0; i < kFiles; i++) {
        std::string p = name(i);
        // A failed removal keeps the three times already measured and marks only this step.
        if (fsprog_As(prog, [&] { return lx_sys_unlink(p.c_str()); }) != 0)
            return Meta{m.create, m.stat, m.list, -1};
    }
    m.remove = seconds() - t0;
    return m;
}

// Takes the same steps in the same order as yexMeta, so that ops can set them side by side.
Meta hostMeta(const std::string &dir)
{
    Meta m;
    mkdir(dir.c_str(), 0755);
    auto name = [&](int i) { return dir + "/f" + std::to_string(i); };
    double t0 = seconds();
    for (int i = 0; i < kFiles; i++) {
        int fd = open(name(i).c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0)
            return Meta{-1, -1, -1, -1};
        close(fd);
    }
    m.create = seconds() - t0;
    t0 = seconds();
    for (int i = 0; i < kFiles; i++) {
        struct stat st;
        stat(name(i).c_str(), &st);
    }
    m.stat = seconds() - t0;
    t0 = seconds();
    DIR *d = opendir(dir.c_str());
    int count = 0;
    while (readdir(d))
        count++;
    closedir(d);
    // readdir returns "." and ".." as well, hence the same 2 extra names as on the mount.
    m.list = count == kFiles + 2 ? seconds() - t0 : -1;
    t0 = seconds();
    for (int i = 0; i < kFiles; i++)
        unlink(name(i).c_str());
    m.remove = seconds() - t0;
    return m;
}

// Prints one transfer line. t is in seconds and ref in MB/s; a ref of 0 marks the row as a
// reference itself. For example, 256 MB in 2 s is 128 MB/s, and against a ref of 512 that prints
// 25%.
void rate(const char *what, double mb, double t, double ref)
{
    if (t < 0)
        printf("%-48s failed\n", what);
    else if (ref > 0)
        printf("%-48s %8.1f MB/s   %5.0f%% of the reference\n", what, mb / t, 100.0 * (mb / t) / ref);
    else
        printf("%-48s %8.1f MB/s   (reference)\n", what, mb / t);
}

// Prints both rates and their ratio. Rates are inverse to times, so the ratio is tref / t: 4 s on
// the mount against 1 s on the host is 500 /s against 2000 /s, or 25%.
void ops(const char *what, double t, double tref)
{
    if (t < 0 || tref < 0)
        printf("%-34s failed\n", what);
    else
        printf("%-34s %8.0f /s on yex  %8.0f /s on the host directory  %5.1f%%\n", what, kFiles / t, kFiles / tref,
               100.0 * tref / t);
}

} // namespace

int main(int argc, char **argv)
{
    int mb = argc > 1 ? atoi(argv[1]) : 256;
    bool cold = true, warm = true, write = true, meta = true;
    // Recognized only as the first PART; it leaves the other three parts on.
    if (argc > 2 && std::string(argv[2]) == "nocold") {
        cold = false;
    } else if (argc > 2) {
        // Naming parts turns everything off first, and each word then turns its own part on. An
        // unknown word selects nothing.
        cold = warm = write = meta = false;
        for (int i = 2; i < argc; i++) {
            std::string a = argv[i];
            cold |= a == "cold";
            warm |= a == "warm";
            write |= a == "write";
            meta |= a == "meta";
        }
    }
    size_t n = (size_t)mb << 20;
    // Line buffering shows each figure as soon as it is printed, even into a pipe or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The kernel's page cache holds both files, as the host's holds its
    // file for the reference read (the stand-in's default is 256 MB).
    if (getenv("LINUX24_PAGE_LIMIT") == nullptr)
        setenv("LINUX24_PAGE_LIMIT", std::to_string((n >> 12) * 2 + 16384).c_str(), 1);
    char tmpl[] = "/tmp/yexfs-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    std::string rootDir = tmpl;
    lx_boot();
    lx_set_root(rootDir.c_str(), 1024);
    TestCell cell;
    if (!cell.start({"--volume", "root.cell:536870912"})) {
        fprintf(stderr, "yexfs_bench: the test cell did not start\n");
        return 1;
    }
    RxTestPeer peer = rxtest_StartPeer({"serve", "2"});
    if (peer.pid <= 0) {
        fprintf(stderr, "yexfs_bench: rx_testpeer did not start\n");
        return 1;
    }
    struct task_struct *root = lx_task_new("bench", 0, 0, nullptr, 0, nullptr);
    if (fsprog_As(root, [] { return (long)init_module(); }) != 0)
        return 1;
    YexdConfig cfg = fsprog_Config(rootDir, cell.host);
    // room for the cold file, the written one and a third to spare
    cfg.files = (int32_t)((n >> 16) * 3 + 64);
    // Counted in units of 1 KB: 256 MB gives 262144 * 3 + 8192 = 794624.
    cfg.blocks = (int32_t)((n >> 10) * 3 + 8192);
    cfg.dcache = 1000;
    if (getenv("BENCH_CHUNK")) cfg.chunk = atoi(getenv("BENCH_CHUNK"));
    cfg.stat = 3000;
    Yexd *yexd = new Yexd(cfg);
    std::string err;
    if (yexd->start(&err) != 0) {
        fprintf(stderr, "yexfs_bench: %s\n", err.c_str());
        return 1;
    }
    // Other threads advance the state, hence the atomic load. The mount waits until the start has
    // reached the root volume.
    while (__atomic_load_n(&yex_initState, __ATOMIC_SEQ_CST) < YEX_INIT_ROOT)
        std::this_thread::yield();
    std::filesystem::create_directory(rootDir + "/yex");
    // mkdtemp makes the directory with mode 0700; prog, which does not run as root, must be able
    // to pass through it to /yex.
    fsprog_As(root, [] { return lx_sys_chmod("/", 0755); });
    if (fsprog_As(root, [] { return lx_sys_mount("yex", "/yex", "yex", 0, nullptr); }) != 0) {
        fprintf(stderr, "yexfs_bench: the mount failed\n");
        return 1;
    }
    prog = lx_task_new("prog", 1000, 100, nullptr, 0, nullptr);
#ifdef YEX_MP
    printf("multiprocessor build, %d MB\n", mb);
#else
    printf("uniprocessor build, %d MB\n", mb);
#endif

    // the references
    double trx = -1;
    fsprog_As(root, [&] {
        RxConnection *conn = rx_NewConnection(peer.host, peer.port, RXTEST_SERVICE, rxtest_NullSecurity(), 0);
        // An untimed first megabyte, so that setting up the connection does not count against the
        // reference.
        rxStream(conn, 1 << 20);
        trx = rxStream(conn, (int32_t)n);
        rx_DestroyConnection(conn);
        return 0L;
    });
    std::string hostDir = rootDir + "-host";
    std::filesystem::create_directory(hostDir);
    std::string data = cell_Pattern(n, 5);
    double thw = hostWrite(hostDir + "/written", data);
    hostWrite(hostDir + "/plain", data);
    // The first read's time is dropped; the second one is the reference for a file the host
    // already has in memory.
    hostRead(hostDir + "/plain", n);
    double thr = hostRead(hostDir + "/plain", n);

    // the mount
    double twrite = -1, tcold = -1, twarm = -1;
    // A warm read without a cold one needs a file too, so this write also happens when its own
    // figure was not asked for.
    if (write || (warm && !cold))
        twrite = yexWrite("/yex/written", data);
    if (cold) {
        // The cell makes this file itself, so none of its data has passed through the client
        // before the timed read.
        cell.cmd("fill 536870912 cold " + std::to_string(n) + " 3");
        tcold = yexRead("/yex/cold", n);
    }
    if (warm) {
        // the file just read, or else the one just written, is in the cache
        const char *path = cold ? "/yex/cold" : "/yex/written";
        // An untimed pass, so that the timed one is a repeated read here as well.
        if (!cold)
            yexRead(path, n);
        twarm = yexRead(path, n);
    }

    printf("-- sequential transfers --\n");
    rate("one Rx call, rx_testpeer to this process", mb, trx, 0);
    rate("read of a host file (host system calls)", mb, thr, 0);
    rate("write and close of a host file", mb, thw, 0);
    if (cold)
        rate("cold read through the mount / one Rx call", mb, tcold, mb / trx);
    if (warm)
        rate("warm read through the mount / host read", mb, twarm, mb / thr);
    if (write) {
        rate("write and close through the mount / host", mb, twrite, mb / thw);
        if (twrite > 0)
            printf("  of which the writes %.2f s, the close (the store) %.2f s\n", twrite - closeTime, closeTime);
    }

    if (meta) {
        printf("-- metadata, %d files --\n", kFiles);
        Meta y = yexMeta("/yex/meta");
        Meta h = hostMeta(hostDir + "/meta");
        ops("create", y.create, h.create);
        ops("stat", y.stat, h.stat);
        ops("list the directory (per entry)", y.list, h.list);
        ops("remove", y.remove, h.remove);
    }

    // Teardown runs from the user inward: the task ends, the mount goes, the daemon stops, and
    // only then the servers, so that the cell can still answer while the client shuts down.
    fsprog_As(prog, [] {
        lx_proc_exit();
        return 0L;
    });
    fsprog_Pumped(root, [root] { return fsprog_As(root, [] { return lx_sys_umount("/yex", 0); }); });
    yexd->stop();
    delete yexd;
    rxtest_StopPeer(&peer);
    cell.stop();
    std::error_code ec;
    // The error_code form does not throw, so a leftover file cannot abort the program after its
    // figures are out.
    std::filesystem::remove_all(rootDir, ec);
    std::filesystem::remove_all(hostDir, ec);
    return 0;
}
