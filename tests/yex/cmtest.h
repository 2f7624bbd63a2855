/* Helpers of the cache manager's tests.  Every test runs inside the
 * stand-in kernel as the main thread's task (holding the module's global
 * lock in the multiprocessor build, as a caller of the cache manager
 * does), as a client instance with Rx on an address of its own.  The
 * waits of the retry loop move the stand-in clock instead of sleeping. */
#ifndef YEX_TESTS_YEX_CMTEST_H
#define YEX_TESTS_YEX_CMTEST_H

#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/cell/cellproc.h"
#include "tests/rx/rxtest.h"
#include "tests/rx/rxtest_rx.h"
#include "yex/yex_cm.h"

#define CMTEST_ROOTVOL 536870912u

/* addresses in network order from dotted text */
uint32_t cmtest_Addr(const char *dotted);
/* the kernel log since the last clear holds the text */
bool cmtest_Logged(const std::string &text);
void cmtest_ClearLog(void);
/* runs fn on a task of its own while moving the clock, until it is done
 * (for calls to a server that does not answer: only the clock ends them) */
void cmtest_RunWhileMovingClock(const std::function<void()> &fn);

struct CMTest : ::testing::Test {
    void SetUp() override;
    void TearDown() override;

    /* starts a cell process with the root volume (and args); fails the test if it cannot */
    TestCell *startCell(const std::vector<std::string> &args = {});
    /* the primary cell "test.cell" (number 1) on the VL servers of the started cells */
    void makePrimaryCell(const std::vector<TestCell *> &vls);
    /* a cell process as the primary cell's VL and file server, the root
     * volume's status fetched once: the file server's record */
    struct server *primaryServer(TestCell **cp);
    /* a request as uid */
    struct Req request(int32_t uid = 1001);
    /* a ticket of the cells' key for uid, with this session key and expiry */
    std::string ticket(uint32_t uid, const uint8_t session[8], uint32_t expires);
    /* gives (uid, cell) a token the cells accept */
    struct User *giveToken(int32_t uid, int32_t cell, uint32_t expires, int32_t end);
    /* one status fetch of a fid through the retry loop: the errno */
    int fetchStatus(struct CellFid *fid, struct Req *req, struct YEXFetchStatus *st = nullptr);
    /* the calls of a kind the cell counted */
    int64_t calls(TestCell *c, int op);

    std::vector<TestCell *> cells;
    int rxThreads = 0;          /* server threads of the client's Rx (set before SetUp) */
    uint16_t rxPort = 0;        /* its port, network order (0: any) */
    uint32_t clientHost = 0;    /* network order */
    int waits = 0;              /* waits of the retry loop */
    int64_t waitedMs = 0;
};

/* the cell's "security" counters: unauthenticated, ticket class levels 0..2 */
std::vector<int64_t> cmtest_Security(TestCell *c);

#endif
