/* Helpers of the status cache's tests: a CMTest whose client serves the
 * callback interface (the smallest receiver: breaks go to ClearCallBack, as
 * the callback service will pass them), a stand-in for the mounted super
 * block, the status-entry pool and the name cache made, and files of the
 * test cell's root volume by name. */
#ifndef YEX_TESTS_YEX_VCTEST_H
#define YEX_TESTS_YEX_VCTEST_H

#include <arpa/inet.h>

#include "tests/yex/cmtest.h"
#include "yex/yex_vcache.h"

#define VCTEST_FETCHSTATUS 132
#define VCTEST_STORESTATUS 135
#define VCTEST_GIVEUPCALLBACKS 147
#define VCTEST_EXTENDLOCK 157
#define VCTEST_LOOKUP 161

struct VCTest : CMTest {
    VCTest()
    {
        rxThreads = 1;
        rxPort = htons(7001);
    }
    void SetUp() override;
    void TearDown() override;

    /* the primary cell on one started cell, the pool of poolSize entries */
    void startCellAndPool(int poolSize, const std::vector<std::string> &args = {});
    /* a file (or directory) of the root volume made by the cell, the
     * directory's broken promise delivered: its fid */
    struct CellFid makeFile(const std::string &name, bool dir = false);
    struct CellFid rootFid() const { return {1, {CMTEST_ROOTVOL, 1, 1}}; }
    /* a cell command that must answer "ok" */
    void cellDo(const std::string &cmd);
    /* breaks every promise on the path and waits until they arrived */
    void breakFile(const std::string &path);
    /* moves the stand-in clock (outside the kernel) */
    void advanceSeconds(int s);

    /* a held entry with valid status, or a test failure */
    struct VCache *get(const struct CellFid &fid, int32_t *cached = nullptr);
    /* a new entry of cell 1 (held once), as the status cache makes them */
    struct VCache *newEntry(uint32_t volume, uint32_t vnode, uint32_t unique);
    /* the entry of a fid, without a reference (NULL when none) */
    struct VCache *peek(const struct CellFid &fid);

    TestCell *cell = nullptr;
    struct Req req;
    struct super_block sb;
};

/* the entry of a VLRU link */
inline struct VCache *vctest_QTOV(struct yex_q *q)
{
    return reinterpret_cast<struct VCache *>(reinterpret_cast<char *>(q) - offsetof(struct VCache, vlruq));
}
/* entries on VLRU, checking the links both ways */
int vctest_LRUCount(void);
/* entries on the hash chains */
int vctest_HashCount(void);

#endif
