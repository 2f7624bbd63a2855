// yexd: the stand-in cache daemon. It loads the module into the stand-in
// kernel, starts the cache manager from its configuration, and runs until
// SIGTERM or SIGINT (or, with --once, until the start-up has finished),
// then shuts the cache manager down, unloads the module and checks that
// every block of the module's memory was given back.
//
//   yexd -f CONFIG [-m MODULE] [-r ROOTDIR] [--once] [-v]
//
// ROOTDIR is the machine's directory that the kernel's name space is a
// mount of (the cache directory of the configuration lies below it);
// without it the setting LINUX24_ROOT, else "/".
#include <libgen.h>
#include <linux/limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <linux24/harness.h>

#include "yexd.h"

namespace {
int usage(void)
{
    fprintf(stderr, "usage: yexd -f CONFIG [-m MODULE] [-r ROOTDIR] [--once] [-v]\n");
    return 2;
}

std::string defaultModule(void)
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "libyex.so";
    self[n] = 0;
    return std::string(dirname(dirname(self))) + "/lib/libyex.so";
}

void printLog(void)
{
    std::vector<char> buf(1 << 20);
    lx_log_read(buf.data(), buf.size());
    printf("---- kernel log ----\n%s%s--------------------\n", buf.data(),
           buf[0] && buf[strlen(buf.data()) - 1] != '\n' ? "\n" : "");
}

} // namespace

int main(int argc, char **argv)
{
    std::string config, module = defaultModule(), root;
    bool once = false, verbose = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--once") {
            once = true;
        } else if (a == "-v") {
            verbose = true;
        } else if ((a == "-f" || a == "-m" || a == "-r") && i + 1 < argc) {
            (a == "-f" ? config : a == "-m" ? module : root) = argv[++i];
        } else {
            return usage();
        }
    }
    if (config.empty())
        return usage();
    YexdConfig cfg;
    std::string err;
    if (!yexd_ReadConfig(config, &cfg, &err)) {
        fprintf(stderr, "yexd: %s\n", err.c_str());
        return 2;
    }

    // Only the main thread takes the stop signals.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    lx_boot();
    if (!root.empty()) {
        if (lx_set_root(root.c_str(), 0) != 0) {
            fprintf(stderr, "yexd: cannot use %s as the kernel's root\n", root.c_str());
            return 1;
        }
        cfg.hostRoot = root;
    } else {
        cfg.hostRoot = getenv("LINUX24_ROOT") ? getenv("LINUX24_ROOT") : "/";
    }
    struct lx_mem_stats base;
    lx_mem_stats(&base);
    int r = lx_insmod(module.c_str());
    if (r != 0) {
        fprintf(stderr, "yexd: cannot load %s: error %d\n", module.c_str(), -r);
        printLog();
        return 1;
    }
    int status = 0;
    {
        Yexd d(cfg);
        if (d.start(&err) != 0) {
            fprintf(stderr, "yexd: start-up: %s\n", err.c_str());
            status = 1;
        } else {
            printf("yexd: cache manager started (%zu processes lent)\n", d.lent().size());
            // The periodic daemon's first cycle ends the start-up.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            int32_t st;
            while ((st = yexd_InitState(module)) >= 0 && st < 200 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (st == 300)
                printf("yexd: root volume found\n");
            else if (st == 200)
                printf("yexd: no root volume found: mounts would fail\n");
            else
                printf("yexd: the first housekeeping cycle has not ended\n");
            fflush(stdout);
            if (!once) {
                int sig;
                sigwait(&stops, &sig);
            }
        }
        long s = d.stop();
        if (s != 0) {
            fprintf(stderr, "yexd: shutdown refused: error %ld\n", s);
            if (verbose)
                printLog();
            return 1;
        }
        printf("yexd: cache manager shut down; %d of %zu lent processes still in the module\n", d.running(),
               d.lent().size());
        if (d.running() != 0)
            status = 1;
        if (d.lookups())
            printf("yexd: %d cell lookups, %d answered\n", d.lookups(), d.answered());
    }
    if (verbose)
        printLog();
    r = lx_rmmod();
    if (r != 0) {
        fprintf(stderr, "yexd: cannot unload the module: error %d\n", -r);
        return 1;
    }
    struct lx_mem_stats end;
    lx_mem_stats(&end);
    long left = (end.kmalloc_live - base.kmalloc_live) + (end.vmalloc_live - base.vmalloc_live);
    if (left != 0) {
        fprintf(stderr, "yexd: %ld blocks of the module's memory were not given back\n", left);
        return 1;
    }
    printf("yexd: module unloaded; all of its memory was given back\n");
    return status;
}
