/*
 * Prepares a client with one test cell for the status cache and offers three ways to an entry: the
 * ordinary lookup (get), direct creation (newEntry) and an unlocked walk of the hash chains
 * (peek). SetUp comes first, then startCellAndPool, which stores the cell that makeFile, cellDo
 * and breakFile send their commands to. Lookups through get share the request made in SetUp.
 */
#include "tests/yex/vctest.h"

#include <sstream>

#include <linux24/harness.h>

#include "fsint/yexcbint.h"
#include "rxkad/rx_null.h"
#include "yex/yex_callback.h"

namespace {
RxSecurityObject *cbObjects[1];
}  // namespace

void VCTest::SetUp()
{
    CMTest::SetUp();
    cbObjects[0] = rxnull_NewServerSecurityObject();
    ASSERT_NE(nullptr, rx_NewService(0, RXYEXCB_SERVICE_ID, "yex", cbObjects, 1, RXYEXCB_ExecuteRequest));
    memset(&sb, 0, sizeof sb);
    sb.s_dev = 0x2c;
    sb.s_blocksize = 1024;
    sb.s_blocksize_bits = 10;
    sb.s_magic = 0x1234;
    yex_globalVFS = &sb;
    yex_InitCBQueue(1);
    osi_dnlc_init();
    req = request();
}

void VCTest::TearDown()
{
    shutdown_vcache();
    // sb is a member of the fixture, so the global must not outlast it.
    yex_globalVFS = nullptr;
    CMTest::TearDown();
}

void VCTest::startCellAndPool(int poolSize, const std::vector<std::string> &args)
{
    cell = startCell(args);
    ASSERT_NE(nullptr, cell);
    makePrimaryCell({cell});
    yex_vcacheInit(poolSize);
}

struct CellFid VCTest::makeFile(const std::string &name, bool dir)
{
    std::istringstream in(cell->cmd(std::string(dir ? "mkdir " : "mkfile ") + std::to_string(CMTEST_ROOTVOL) +
                                    " " + name));
    std::string ok;
    // Zero to begin with, because a failed parse does not stop the helper: the fid then goes back
    // with zeros in it.
    uint32_t vnode = 0, unique = 0;
    in >> ok >> vnode >> unique;
    EXPECT_EQ("ok", ok) << name;
    /* The directory's promise breaks: once it has arrived, it cannot land
     * in the middle of what the test does next. */
    cellDo("wait");
    return {1, {CMTEST_ROOTVOL, vnode, unique}};
}

void VCTest::cellDo(const std::string &cmd)
{
    std::string a = cell->cmd(cmd);
    // Only a match at position 0 counts: "ok 12 7" gives 0, while "not ok" gives npos.
    EXPECT_EQ(0u, a.rfind("ok", 0)) << cmd << ": " << a;
}

void VCTest::breakFile(const std::string &path)
{
    cellDo("break " + std::to_string(CMTEST_ROOTVOL) + " " + path);
    cellDo("wait");
}

void VCTest::advanceSeconds(int s)
{
    RxOutside out;
    // The cast comes before the product, so a large s is not multiplied as an int.
    lx_clock_advance_ms((unsigned long)s * 1000);
}

struct VCache *VCTest::get(const struct CellFid &fid, int32_t *cached)
{
    struct CellFid f = fid;
    int32_t c = -1;
    struct VCache *tvc = yex_GetVCache(&f, &req, &c);
    EXPECT_NE(nullptr, tvc);
    if (tvc) {
        EXPECT_TRUE(tvc->states & YEX_VSTATD);
    }
    if (cached)
        *cached = c;
    return tvc;
}

struct VCache *VCTest::newEntry(uint32_t volume, uint32_t vnode, uint32_t unique)
{
    struct CellFid fid = {1, {volume, vnode, unique}};
    ObtainWriteLock(&yex_xvcache, 1);
    struct VCache *tvc = yex_NewVCache(&fid, nullptr);
    ReleaseWriteLock(&yex_xvcache);
    EXPECT_NE(nullptr, tvc);
    return tvc;
}

struct VCache *VCTest::peek(const struct CellFid &fid)
{
    // Different fids can share a chain, so all four parts are compared.
    for (struct VCache *tvc = yex_vhashT[VCHash(&fid)]; tvc; tvc = tvc->hnext) {
        if (tvc->fid.Cell == fid.Cell && tvc->fid.Fid.Volume == fid.Fid.Volume &&
            tvc->fid.Fid.Vnode == fid.Fid.Vnode && tvc->fid.Fid.Unique == fid.Fid.Unique)
            return tvc;
    }
    return nullptr;
}

int vctest_LRUCount(void)
{
    int n = 0;
    for (struct yex_q *q = VLRU.next; q != &VLRU; q = q->next) {
        EXPECT_EQ(q, q->next->prev);
        // The limit ends the walk if broken links form a ring that misses the head; the count is
        // then 100001.
        if (++n > 100000)
            break;
    }
    return n;
}

int vctest_HashCount(void)
{
    int n = 0;
    for (int i = 0; i < VCSIZE; i++) {
        for (struct VCache *tvc = yex_vhashT[i]; tvc; tvc = tvc->hnext)
            n++;
    }
    return n;
}
