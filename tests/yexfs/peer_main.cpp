/* A second client of the test cell for the two-client tests: its own
 * stand-in kernel (its own address), the cache manager started by the
 * stand-in cache daemon and "yex" mounted, driven over its standard input
 * by the test:
 *   write PATH HEX -> ok | err N      (a program writes and closes the file)
 *   read PATH      -> ok HEX | err N
 *   quit
 * It says "READY ADDR 0 0" once mounted. Arguments: the cell's address
 * (hexadecimal, network order) and a fresh host directory for its name
 * space. */
#define LINUX24_NO_CURRENT 1
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <linux24/harness.h>

#include "tests/yexfs/fsprog.h"
#include "tests/cell/cell_ctl.h"
#include "yex/yex_daemon.h"
#include "yex/yex_syscall.h"

namespace {

struct task_struct *self;

std::string unhex(const std::string &h)
{
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += (char)strtol(h.substr(i, 2).c_str(), nullptr, 16);
    return s;
}

std::string answer(const std::string &line, struct task_struct *prog)
{
    size_t sp = line.find(' ');
    std::string verb = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (verb == "write") {
        size_t sp2 = rest.find(' ');
        std::string path = rest.substr(0, sp2);
        std::string data = sp2 == std::string::npos || rest.substr(sp2 + 1) == "-" ? "" : unhex(rest.substr(sp2 + 1));
        long r = fsprog_As(prog, [&]() -> long {
            long fd = lx_sys_open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
            if (fd < 0)
                return fd;
            long w = lx_sys_write((int)fd, data.data(), data.size());
            long c = lx_sys_close((int)fd);
            return w < 0 ? w : c;
        });
        return r == 0 ? "ok" : "err " + std::to_string(r);
    }
    if (verb == "read") {
        std::string out;
        long r = fsprog_As(prog, [&]() -> long {
            long fd = lx_sys_open(rest.c_str(), O_RDONLY, 0);
            if (fd < 0)
                return fd;
            char buf[65536];
            long n;
            while ((n = lx_sys_read((int)fd, buf, sizeof buf)) > 0)
                out.append(buf, (size_t)n);
            lx_sys_close((int)fd);
            return n;
        });
        return r == 0 ? "ok " + (out.empty() ? std::string("-") : cell_HexOf(out)) : "err " + std::to_string(r);
    }
    return "err unknown";
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: yexfs_peer CELLADDR ROOTDIR\n");
        return 2;
    }
    uint32_t cellHost = (uint32_t)strtoul(argv[1], nullptr, 16);
    std::string rootDir = argv[2];
    lx_boot();
    if (lx_set_root(rootDir.c_str(), 1024) != 0)
        return 1;
    self = lx_task_new("peer", 0, 0, nullptr, 0, nullptr);
    if (fsprog_As(self, [] { return (long)init_module(); }) != 0)
        return 1;
    YexdConfig cfg = fsprog_Config(rootDir, cellHost);
    Yexd *yexd = new Yexd(cfg);
    std::string err;
    if (yexd->start(&err) != 0) {
        fprintf(stderr, "yexfs_peer: %s\n", err.c_str());
        return 1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (__atomic_load_n(&yex_initState, __ATOMIC_SEQ_CST) < YEX_INIT_ROOT) {
        if (std::chrono::steady_clock::now() > deadline)
            return 1;
        std::this_thread::yield();
    }
    std::filesystem::create_directory(rootDir + "/yex");
    fsprog_As(self, [] { return lx_sys_chmod("/", 0755); });
    if (fsprog_As(self, [] { return lx_sys_mount("yex", "/yex", "yex", 0, nullptr); }) != 0)
        return 1;
    struct task_struct *prog = lx_task_new("prog", 1000, 100, nullptr, 0, nullptr);
    printf("READY %x 0 0\n", lx_host_addr());
    fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit")
            break;
        std::string a = answer(line, prog);
        printf("%s\n", a.c_str());
        fflush(stdout);
    }
    // the process ends with its kernel: nothing is left to clean up
    _exit(0);
}
