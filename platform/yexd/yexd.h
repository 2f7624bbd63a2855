// The stand-in cache daemon: it configures the cache manager through system
// call 137 code 28 and lends it processes (tasks of the stand-in kernel)
// that become the module's threads, in the order the module's start-up
// expects; it answers the module's cell lookups from its own configuration
// and shuts the module down. It is outside the system: a user-space
// program that only makes system calls.
#pragma once
#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

struct task_struct;

struct YexdCell {
    std::string name;
    std::vector<uint32_t> hosts;   // VL servers, network order (at most 8)
    std::string linked;            // a linked cell's name, or empty
    bool lookupOnly = false;       // only the cell-lookup helper knows it
    int32_t ttl = 0;               // the helper's time to live (0: no expiry)
};

struct YexdConfig {
    std::string cacheDir = "/var/cache/yex";  // in the kernel's name space
    bool memCache = false;
    int32_t blocks = 10000;      // cache size in 1 KB blocks
    int32_t files = 100;         // chunk files
    int32_t stat = 300;          // status-cache entries
    int32_t dcache = 100;        // data-cache records in memory
    int32_t volumes = 50;
    int32_t chunk = 0;           // log2 of the chunk size, 0 the default
    int32_t daemons = 2;         // background workers
    bool probe = true;           // a server-probe daemon
    bool setTime = false;
    bool dynroot = false;
    bool syncCloses = false;
    std::string rootVolume;      // empty: the module's default
    std::vector<YexdCell> cells; // the first one is the primary cell
    std::vector<std::pair<std::string, std::string>> aliases; // alias, cell it stands for
    std::vector<uint32_t> addresses;  // advertised interfaces, network order; empty: the instance's address
    // Where the kernel's name space lies on this machine (for making the
    // cache files): the directory its root is a mount of.
    std::string hostRoot = "/";
};

// Reads a configuration text, one setting a line ('#' starts a comment):
//   cachedir PATH | memcache yes|no | blocks N | files N | stat N |
//   dcache N | volumes N | chunk N | daemons N | probe yes|no |
//   settime yes|no | dynroot yes|no | syncclose yes|no | rootvolume NAME |
//   cell NAME ADDR... [linked NAME] | lookup-cell NAME ADDR... [ttl N] |
//   alias NAME CELL | address ADDR
// false, with the line and what is wrong in *err, on a bad line.
bool yexd_ParseConfig(const std::string &text, YexdConfig *cfg, std::string *err);
bool yexd_ReadConfig(const std::string &path, YexdConfig *cfg, std::string *err);

// How far the module's start-up got (its yex_initState), read from the
// module loaded from path in this process; -1 when it is not loaded.
int32_t yexd_InitState(const std::string &module);

struct YexdLent {
    std::string what;
    long sub = 0;
    struct task_struct *task = nullptr;
    std::thread thread;
    std::atomic<bool> done{false};
    long result = 0;
};

class Yexd {
public:
    explicit Yexd(const YexdConfig &cfg) : cfg_(cfg) {}
    ~Yexd();
    // Makes the cache files, lends the processes and configures the
    // module, ending with the go call: 0, or the error of the step that
    // failed (named in *err). A failed start leaves what was lent running
    // until stop().
    int start(std::string *err);
    // The shutdown call (201): its result (0, or EACCES while the file
    // system is mounted). On success every lent process has returned.
    long stop();
    // Lent processes that have not returned yet.
    int running() const;
    // Lookups the helper answered, and of those the ones it knew.
    int lookups() const { return lookups_; }
    int answered() const { return answered_; }
    const std::vector<YexdLent *> &lent() const { return lent_; }
    // The daemon's own process (it makes the calls that return).
    struct task_struct *task() const { return self_; }

private:
    long call(long sub, long a2 = 0, long a3 = 0, long w0 = 0, long w1 = 0, long w2 = 0);
    void lend(const std::string &what, long sub, long a2 = 0, long a3 = 0, long w0 = 0);
    void helper();
    bool makeCacheFiles(std::string *err);
    void joinReturned();

    YexdConfig cfg_;
    struct task_struct *self_ = nullptr;
    std::vector<YexdLent *> lent_;
    std::atomic<int> lookups_{0}, answered_{0};
    bool stopped_ = false;
};
