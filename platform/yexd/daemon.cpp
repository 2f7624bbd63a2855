// The stand-in cache daemon's start-up, cell-lookup helper and shutdown.
// Every call that becomes a thread of the module runs on a task of its own
// (a process lent to the module) and returns only at shutdown.
#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <fstream>

#include <linux24/harness.h>

#include "yexd.h"

namespace {
// System call 137 code 28 and its sub-codes.
const long CODE_CALL = 28;
enum {
    SUB_CALLBACK_SERVER = 0,
    SUB_DAEMON = 1,
    SUB_BACKGROUND_DAEMON = 2,
    SUB_TRUNCATE_DAEMON = 3,
    SUB_CHECK_SERVER_DAEMON = 4,
    SUB_ADD_CELL = 5,
    SUB_CACHE_INIT = 6,
    SUB_CACHE_INFO = 7,
    SUB_VOLUME_INFO = 8,
    SUB_CACHE_FILE = 9,
    SUB_CACHE_FILE_INODE = 10,
    SUB_ROOT_VOLUME = 12,
    SUB_ADVISE_ADDRESSES = 17,
    SUB_SYNCHRONOUS_CLOSES = 18,
    SUB_RXEVENT_DAEMON = 19,
    SUB_ADD_CELL2 = 29,
    SUB_YEXDB_HANDLER = 30,
    SUB_SET_DYNROOT = 31,
    SUB_ADD_CELL_ALIAS = 32,
    SUB_RX_LISTENER = 48,
    SUB_GO = 100,
    SUB_SHUTDOWN = 201,
};
const int CELL_PRIMARY = 1;
const int ADDCELL2_LINKED = 4;

// The cache parameters as the module reads them (ten words).
struct CacheParams {
    int32_t scaches, files, blocks, dcaches, volumes, chunk, settime, memcache, inodes, users;
};
static_assert(sizeof(CacheParams) == 40, "ten words");

// The cell-lookup exchange: a name buffer and the answer block (hosts
// count, time to live, 8 hosts).
const size_t HELPER_NAME = 256;
const size_t HELPER_ANSWER_WORDS = 10;
const char HELPER_SHUTDOWN = 1;

long code28(long sub, long a2, long a3, long w0, long w1, long w2)
{
    int32_t block[4] = {(int32_t)w0, (int32_t)w1, (int32_t)w2, 0};
    return syscall137(CODE_CALL, sub, a2, a3, reinterpret_cast<long>(block));
}

// A name in a buffer of n bytes, zero-filled after it.
std::string padded(const std::string &s, size_t n)
{
    std::string b = s.substr(0, n - 1);
    b.resize(n, '\0');
    return b;
}
} // namespace

Yexd::~Yexd()
{
    if (self_ && !stopped_)
        stop();
    if (self_)
        lx_task_exit(self_);
    for (YexdLent *l : lent_) {
        // (only a module that refused to stop keeps its processes)
        if (l->thread.joinable())
            l->thread.detach();
        else
            delete l;
    }
}

long Yexd::call(long sub, long a2, long a3, long w0, long w1, long w2)
{
    struct task_struct *prev = lx_bind(self_);
    long r = code28(sub, a2, a3, w0, w1, w2);
    lx_bind(prev);
    return r;
}

void Yexd::lend(const std::string &what, long sub, long a2, long a3, long w0)
{
    auto *l = new YexdLent;
    l->what = what;
    l->sub = sub;
    l->task = lx_task_new("yexd", 0, 0, nullptr, 0, nullptr);
    lent_.push_back(l);
    l->thread = std::thread([this, l, sub, a2, a3, w0] {
        lx_bind(l->task);
        if (sub == SUB_YEXDB_HANDLER)
            helper();
        else
            l->result = code28(sub, a2, a3, w0, 0, 0);
        lx_bind(nullptr);
        l->done = true;
    });
}

void Yexd::helper()
{
    char name[HELPER_NAME];
    int32_t answer[HELPER_ANSWER_WORDS];
    memset(name, 0, sizeof name);
    memset(answer, 0, sizeof answer);
    long lens = (long)((sizeof name << 16) | sizeof answer);
    for (;;) {
        long r = code28(SUB_YEXDB_HANDLER, reinterpret_cast<long>(name), reinterpret_cast<long>(answer), lens, 0, 0);
        if (r != 0 || name[0] == HELPER_SHUTDOWN)
            return;
        std::string asked(name, strnlen(name, sizeof name));
        lookups_++;
        memset(name, 0, sizeof name);
        memset(answer, 0, sizeof answer);
        for (const YexdCell &c : cfg_.cells) {
            if (strcasecmp(c.name.c_str(), asked.c_str()) != 0)
                continue;
            answered_++;
            answer[0] = (int32_t)c.hosts.size();
            answer[1] = c.ttl;
            for (size_t i = 0; i < c.hosts.size() && i < 8; i++)
                answer[2 + i] = (int32_t)c.hosts[i];
            memcpy(name, c.name.c_str(), c.name.size() < sizeof name - 1 ? c.name.size() : sizeof name - 1);
            break;
        }
    }
}

bool Yexd::makeCacheFiles(std::string *err)
{
    std::string dir = cfg_.hostRoot;
    if (!dir.empty() && dir.back() == '/')
        dir.pop_back();
    dir += cfg_.cacheDir;
    // every component of the directory
    for (size_t i = 1; i <= dir.size(); i++) {
        if (i == dir.size() || dir[i] == '/') {
            std::string part = dir.substr(0, i);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                *err = "cannot make " + part + ": " + strerror(errno);
                return false;
            }
        }
    }
    std::vector<std::string> names = {"CacheItems", "VolumeItems"};
    for (int32_t i = 0; i < cfg_.files; i++)
        names.push_back("V" + std::to_string(i));
    for (const std::string &n : names) {
        // Existing files are kept: the module checks them at start-up.
        std::ofstream f(dir + "/" + n, std::ios::app);
        if (!f) {
            *err = "cannot make " + dir + "/" + n;
            return false;
        }
    }
    return true;
}

int Yexd::start(std::string *err)
{
    self_ = lx_task_new("yexd", 0, 0, nullptr, 0, nullptr);
    if (!cfg_.memCache && !makeCacheFiles(err))
        return ENOENT;

    // The threads the module waits for first, in the order it starts them.
    lend("Rx listener", SUB_RX_LISTENER);
    lend("callback server", SUB_CALLBACK_SERVER);
    lend("cache manager daemon", SUB_DAEMON);

    long r;
    auto failed = [&](const std::string &step) {
        *err = step + " failed: error " + std::to_string(r < 0 ? -r : r);
        return (int)(r < 0 ? -r : r);
    };
    CacheParams p = {cfg_.stat, cfg_.files,   cfg_.blocks,          cfg_.dcache, cfg_.volumes,
                     cfg_.chunk, cfg_.setTime, cfg_.memCache ? 1 : 0, 0,           0};
    if ((r = call(SUB_CACHE_INIT, reinterpret_cast<long>(&p))) != 0)
        return failed("cache parameters");
    if (!cfg_.memCache) {
        std::string dir = cfg_.cacheDir + "/";
        std::string path = padded(dir + "CacheItems", 256);
        if ((r = call(SUB_CACHE_INFO, reinterpret_cast<long>(path.data()))) != 0)
            return failed("cache info file");
        path = padded(dir + "VolumeItems", 256);
        if ((r = call(SUB_VOLUME_INFO, reinterpret_cast<long>(path.data()))) != 0)
            return failed("volume info file");
        for (int32_t i = 0; i < cfg_.files; i++) {
            path = padded(dir + "V" + std::to_string(i), 256);
            if ((r = call(SUB_CACHE_FILE, reinterpret_cast<long>(path.data()))) != 0)
                return failed("cache file " + std::to_string(i));
        }
    } else {
        // every slot of the memory cache offered by its number (the module
        // makes as many slots as files and records allow, 200 records by
        // default)
        int32_t slots = cfg_.dcache > 0 ? cfg_.dcache : 200;
        if (cfg_.files < slots)
            slots = cfg_.files;
        for (int32_t i = 0; i < slots; i++) {
            if ((r = call(SUB_CACHE_FILE_INODE, i)) != 0)
                return failed("cache slot " + std::to_string(i));
        }
    }
    if (!cfg_.rootVolume.empty()) {
        std::string name = padded(cfg_.rootVolume, 64);
        call(SUB_ROOT_VOLUME, reinterpret_cast<long>(name.data()));
    }
    bool primary = true;
    for (const YexdCell &c : cfg_.cells) {
        if (c.lookupOnly)
            continue;
        uint32_t hosts[8] = {};
        for (size_t i = 0; i < c.hosts.size() && i < 8; i++)
            hosts[i] = c.hosts[i];
        int flags = primary ? CELL_PRIMARY : 0;
        primary = false;
        if (c.linked.empty() && c.name.size() <= 100) {
            call(SUB_ADD_CELL, reinterpret_cast<long>(hosts), reinterpret_cast<long>(c.name.c_str()),
                 (long)c.name.size(), flags);
        } else {
            std::string name = padded(c.name, 256), linked = padded(c.linked, 256);
            if (!c.linked.empty())
                flags |= ADDCELL2_LINKED;
            call(SUB_ADD_CELL2, reinterpret_cast<long>(hosts), reinterpret_cast<long>(name.data()), flags,
                 reinterpret_cast<long>(linked.data()));
        }
    }
    for (const auto &a : cfg_.aliases) {
        std::string alias = padded(a.first, 256), real = padded(a.second, 256);
        call(SUB_ADD_CELL_ALIAS, reinterpret_cast<long>(alias.data()), reinterpret_cast<long>(real.data()));
    }
    std::vector<uint32_t> addrs = cfg_.addresses;
    if (addrs.empty())
        addrs.push_back(lx_host_addr());
    call(SUB_ADVISE_ADDRESSES, (long)addrs.size(), reinterpret_cast<long>(addrs.data()), 0, 0);
    if (cfg_.syncCloses)
        call(SUB_SYNCHRONOUS_CLOSES);
    if (cfg_.dynroot)
        call(SUB_SET_DYNROOT, 1);

    if (cfg_.probe)
        lend("server probe daemon", SUB_CHECK_SERVER_DAEMON);
    for (int32_t i = 0; i < cfg_.daemons; i++)
        lend("background daemon", SUB_BACKGROUND_DAEMON);
    lend("cache truncation daemon", SUB_TRUNCATE_DAEMON);
    lend("Rx event daemon", SUB_RXEVENT_DAEMON);
    lend("cell lookup helper", SUB_YEXDB_HANDLER);
    // Every lent process is in the module (waiting for its level, or at
    // work) before go, so that the threads go's level lets run are there
    // when it comes: the housekeeping looks for the server-probe daemon.
    for (YexdLent *l : lent_) {
        while (!l->done && !lx_wait_sleeping(l->task, 1000))
            ;
    }
    if ((r = call(SUB_GO, cfg_.setTime)) != 0)
        return failed("go");
    return 0;
}

long Yexd::stop()
{
    if (self_ == nullptr || stopped_)
        return 0;
    long r = call(SUB_SHUTDOWN);
    if (r != 0)
        return r;
    joinReturned();
    // The daemon's own process stays until the daemon goes: whoever
    // watched it during the call may still look at it.
    stopped_ = true;
    return 0;
}

void Yexd::joinReturned()
{
    for (YexdLent *l : lent_) {
        if (l->thread.joinable())
            l->thread.join();
        lx_task_exit(l->task);
        l->task = nullptr;
    }
}

int Yexd::running() const
{
    int n = 0;
    for (const YexdLent *l : lent_)
        n += !l->done;
    return n;
}

int32_t yexd_InitState(const std::string &module)
{
    // the module lives in this process: its word, read as other tasks write it
    void *h = dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr)
        return -1;
    auto *w = static_cast<int32_t *>(dlsym(h, "yex_initState"));
    int32_t v = w ? __atomic_load_n(w, __ATOMIC_SEQ_CST) : -1;
    dlclose(h);
    return v;
}
