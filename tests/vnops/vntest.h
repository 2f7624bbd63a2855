/* Helpers of the vnode operations' tests: a client with the status cache,
 * the name cache and the data cache (disk or memory back end) started as
 * the cache daemon's start-up makes them, against test cells over
 * loopback; the operations called as the Linux binding calls them, with the
 * test task's credential. */
#ifndef YEX_TESTS_VNOPS_VNTEST_H
#define YEX_TESTS_VNOPS_VNTEST_H

#include <functional>
#include <string>
#include <vector>

#include "tests/yex/dctest.h"
#include "tests/yex/vctest.h"
#include "tests/vnops/vnio.h"
#include "yex/VNOPS/yex_vnops.h"

#define VNTEST_FETCHDATA 130
#define VNTEST_STOREDATA 133
#define VNTEST_BULKSTATUS 155

struct VnTest : VCTest {
    void TearDown() override;

    /* the primary cell on a started cell (with extra arguments), a status
     * cache of statEntries and a data cache of files chunk slots */
    void startClient(const std::vector<std::string> &cellArgs = {}, int statEntries = 400, int files = 200,
                     int logchunk = 12, DCBackend backend = DC_DISK);
    /* the system names "@sys" stands for */
    void setSysnames(const std::vector<std::string> &names);

    /* the held root of a volume of the primary cell */
    struct VCache *volumeRoot(uint32_t volume = CMTEST_ROOTVOL);
    /* yex_lookup as the test task: the code, *out held on success */
    int lookup(struct VCache *dir, const std::string &name, struct VCache **out);
    /* each name of a path from dir (NULL: the root volume's root); a held
     * entry, or a test failure */
    struct VCache *walk(const std::string &path, struct VCache *dir = nullptr);

    /* a cell command answering "ok VNODE UNIQUE ...": the vnode */
    uint32_t made(const std::string &cmd, TestCell *c = nullptr, uint32_t *unique = nullptr);
    /* the cell's "sum" of a path of the root volume, and the one data would have */
    std::string cellSum(const std::string &path);
    static std::string sumOf(const std::string &data);

    /* read and write through the cache's vnode operations at pos */
    int readAt(struct VCache *avc, uint32_t pos, int32_t len, std::string *out);
    /* as the binding writes: the write, then the partial-write check with
     * the entry write-locked */
    int writeAt(struct VCache *avc, uint32_t pos, const std::string &data, int flags = YEX_FRDWR);

    int64_t fetches() { return calls(cell, VNTEST_FETCHDATA); }
    int64_t stores() { return calls(cell, VNTEST_STOREDATA); }
    int64_t statusFetches() { return calls(cell, VCTEST_FETCHSTATUS); }

    struct Cred *cred = nullptr;
    bool cacheUp = false;
};

/* fn as a task of its own inside the kernel, the stand-in clock moved on
 * whenever that task sleeps (its calls to a server that does not answer
 * then time out); called from inside the kernel */
int vntest_Pumped(const std::function<int()> &fn);

/* "ok N FIRST:COUNT ..." of the cell's bulks command */
std::vector<std::pair<uint32_t, uint32_t>> vntest_Bulks(TestCell *c);

#endif
