/* Helpers of the tests of the vnode operations that change files: the
 * client of the vnode tests with a disk cache, against one test cell whose
 * directories keep the layout their changes gave them (so a cached
 * directory edited in place can be compared with the cell's copy byte for
 * byte), credentials, other "processes" (tasks of their own on threads of
 * their own), and views of the cached and the served directories. */
#ifndef YEX_TESTS_VNOPS_VNCHANGE_H
#define YEX_TESTS_VNOPS_VNCHANGE_H

#include <functional>
#include <map>
#include <string>
#include <thread>

#include "tests/vnops/vntest.h"
#include "yex/VNOPS/yex_vnodeops.h"

/* the file server's opcodes the tests count */
enum {
    VN_FETCHDATA = 130,
    VN_FETCHSTATUS = 132,
    VN_STOREDATA = 133,
    VN_STORESTATUS = 135,
    VN_REMOVEFILE = 136,
    VN_CREATEFILE = 137,
    VN_RENAME = 138,
    VN_SYMLINK = 139,
    VN_LINK = 140,
    VN_MAKEDIR = 141,
    VN_REMOVEDIR = 142,
    VN_SETLOCK = 156,
    VN_RELEASELOCK = 158,
};

struct ChangeTest : VnTest {
    void SetUp() override;
    void TearDown() override;

    std::string vol() const { return std::to_string(CMTEST_ROOTVOL); }
    /* a credential of uid (real and file-system ids), groups none */
    struct Cred *credOf(uint32_t uid, uint32_t gid = 100);
    /* the entry of name in dir, held (a test failure when absent) */
    struct VCache *lookup(struct VCache *dir, const std::string &name);
    /* the errno of looking the name up (the entry released) */
    int lookupCode(struct VCache *dir, const std::string &name);
    /* made through the operations: a file or directory of dir, held */
    struct VCache *create(struct VCache *dir, const std::string &name, uint16_t mode = 0644);
    struct VCache *mkdir(struct VCache *dir, const std::string &name);
    /* the cached directory's pages, "" when no chunk of its version is cached */
    std::string cachedDir(struct VCache *dir);
    /* the directory as the cell serves it now (PATH "/" for the root) */
    std::string cellDir(const std::string &path);
    /* the names of a cell directory, "." and ".." among them */
    std::map<std::string, YEXFid> cellNames(const std::string &path);
    /* the cached directory is the cell's copy, byte for byte */
    void expectCurrentCopy(struct VCache *dir, const std::string &path);
    int64_t calls(int op) { return VCTest::calls(cell, op); }

    struct VCache *root = nullptr;
    struct Cred *me = nullptr;          /* uid 1001 */
};

/* Another process: a task of its own. Run runs fn on a thread bound to it
 * inside the kernel (with the global lock in the multiprocessor build) and
 * waits for it outside; Start leaves it running (Join waits outside). */
struct VNProc {
    VNProc();
    ~VNProc();
    void Run(std::function<void()> fn);
    void Start(std::function<void()> fn);
    void Join();
    /* asleep in the kernel (in a wait), or false after ms */
    bool Sleeping(int ms = 10000);
    pid_t pid() const;
    struct task_struct *task;
    std::thread th;
};

/* the kernel log since the last clear holds the text this many times */
int vntest_LogCount(const std::string &text);

#endif
