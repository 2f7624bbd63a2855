/* Connections and the decision after every call: the errno mapping, the
 * decision table over made-up records, the choice of a volume's server,
 * and, against test cells over loopback, the security class of each
 * connection and the loops that end in busy, offline or refused. */
#include "tests/yex/cmtest.h"

#include <arpa/inet.h>

#include <atomic>
#include <thread>

#include "rxkad/rx_null.h"
#include "rxkad/rxkad.h"
#include "tests/kernel/ktest.h"

namespace {

// The number under which the cells count and fail status fetches; the "fault 132" commands below
// spell out the same value.
const int kFetchStatus = 132;

// Adds a volume whose servers exist only as records, so the choice of a server and the decision
// after a call can be tested without any of them answering. The tests against real cells leave it
// alone and use primaryServer instead.
class ConnTest : public CMTest {
  protected:
    /* the primary cell on a VL server that is never called, and volume 7
     * on made-up file servers (one slot each) */
    struct Volume *madeUpVolume(int nsites, int32_t siteFlags = VLSITE_RW)
    {
        // The cell's hosts are given in network order, while the volume's site addresses below are
        // in host order.
        uint32_t vl[YEX_MAXCELLHOSTS] = {cmtest_Addr("10.7.0.1")};
        EXPECT_EQ(0, yex_NewCell("test.cell", vl, CPrimary, nullptr, 0, 0, 0, nullptr));
        struct nvldbentry *ve = new nvldbentry();
        strcpy(ve->name, "seven");
        ve->nSites = nsites;
        for (int i = 0; i < nsites; i++) {
            ve->siteAddr[i] = (int32_t)(0x0a070010u + (uint32_t)i);   /* 10.7.0.16 ... */
            ve->siteFlags[i] = siteFlags;
        }
        ve->volumeId[0] = 7;
        ve->flags = VLENTRY_RW_EXISTS;
        // The volume comes back held, and the caller must yex_PutVolume it. The entry is no longer
        // needed once the record is set up.
        struct Volume *tv = yex_SetupVolume(0, "seven", ve, yex_GetCell(1, 0), 1, YEX_VLENTRY_N, nullptr);
        delete ve;
        // ranks in slot order, so that the choice is plain to see
        for (int i = 0; i < YEX_MAXHOSTS && tv->serverHost[i]; i++)
            tv->serverHost[i]->addr->sa_iprank = (uint16_t)(100 + i);
        // A lower rank is preferred: slot 0 has 100, slot 1 has 101 and so on, so with equal
        // states the lowest slot is chosen.
        yex_SortServers(tv->serverHost, YEX_MAXHOSTS);
        return tv;
    }
    struct srvAddr *slotAddr(struct Volume *tv, int i) { return tv->serverHost[i]->addr; }
    struct CellFid fid7 = {1, {7, 1, 1}};
};

// Checks which mark wins once a request is finalized. A network error gives ETIMEDOUT even with
// code 0, while code 0 without one stays 0 despite access and volume marks. Volume mark 1 gives
// ENODEV and 2 gives EWOULDBLOCK; with no marks, 102 becomes ENOENT and 27 passes through.
TEST_F(ConnTest, CheckCodeTable)
{
    struct {
        int32_t code;
        bool finalized;
        int8_t access, volume, network;
        int expect;
    } cases[] = {
        {42, false, 1, 1, 1, 42},   // not finalized: as it is
        {0, true, 0, 0, 1, ETIMEDOUT},
        {-1, true, 0, 0, 1, ETIMEDOUT},
        {0, true, 1, 1, 0, 0},
        {13, true, 1, 0, 0, EACCES},
        {106, true, 0, 1, 0, ENODEV},
        {110, true, 0, 2, 0, EWOULDBLOCK},
        {102, true, 0, 0, 0, ENOENT},
        {27, true, 0, 0, 0, 27},
    };
    for (auto &c : cases) {
        struct Req r = request();
        r.initd = c.finalized;
        r.accessError = c.access;
        r.volumeError = c.volume;
        r.networkError = c.network;
        EXPECT_EQ(c.expect, yex_CheckCode(c.code, &r, 7)) << c.code;
    }
    // Without a request there are no marks to look at, so the code comes back as it is.
    EXPECT_EQ(5, yex_CheckCode(5, nullptr, 7));

    // a copy of the marks finalizes the target; a busy volume is copied as missing
    struct Req from = request(), to = request();
    // The source is not finalized yet, so this first copy must leave the target untouched; the
    // second one, after yex_FinalizeReq, carries the marks over.
    yex_CopyError(&from, &to);
    EXPECT_EQ(0, to.initd);
    yex_FinalizeReq(&from);
    from.volumeError = YEX_VOLBUSY;
    from.permWriteError = 1;
    yex_CopyError(&from, &to);
    EXPECT_EQ(1, to.initd);
    EXPECT_EQ(YEX_NOVOL, to.volumeError);
    EXPECT_EQ(1, to.permWriteError);
    EXPECT_EQ(0, to.networkError);
}

// Feeds one result code per case to yex_Analyze over a fresh connection to slot 0 and checks all
// that it leaves behind. Code 110 with a fid marks the slot busy and retries without waiting;
// without a fid there is no slot to mark, so it waits 15000 ms on the spot. Codes 5400, -8, -1 and
// -455 mark the server down, count one server error and retry after 1000 ms.
TEST_F(ConnTest, DecisionTable)
{
    struct Volume *tv = madeUpVolume(2);
    // The reference can go at once: the record stays in the table, and each case finds it again
    // with yex_FindVolume.
    yex_PutVolume(tv, 0);
    struct {
        int32_t code;
        bool withFid;
        // Selects the error counters and also changes the outcome: codes 13 and 42 set
        // permWriteError with op 3 but not with op 2.
        int op;
        int retry;
        int32_t busy;
        int8_t access, volume, network, permWrite;
        int32_t slot0;
        bool down;
        int64_t waited;
        // A format for the expected log line; %s, where present, takes the server's address, and
        // formats without it ignore the extra argument.
        const char *said;
    } cases[] = {
        {110, true, 2, 1, 1, 0, 0, 0, 0, YEX_SITE_RDWRBUSY, false, 0, nullptr},
        {110, false, 2, 1, 1, 0, 0, 0, 0, 0, false, 15000, "yex: Waiting for busy volume 0 in cell test.cell\n"},
        {-100, true, 2, 1, 1, 0, 0, 0, 0, YEX_SITE_RDWRBUSY, false, 0, nullptr},
        {1235, true, 2, 0, 0, 1, 0, 0, 0, 0, false, 0,
         "yex: Tokens for user of YEX id -1 for cell test.cell have expired\n"},
        {19270402, true, 2, 0, 0, 1, 0, 0, 0, 0, false, 0,
         "yex: Tokens for user of YEX id -1 for cell test.cell are discarded (rxkad error=19270402)\n"},
        {13, true, 3, 0, 0, 1, 0, 0, 1, 0, false, 0, nullptr},
        {13, true, 2, 0, 0, 1, 0, 0, 0, 0, false, 0, nullptr},
        {5400, true, 2, 1, 0, 0, 0, 0, 0, 0, true, 1000, nullptr},
        {363524, true, 2, 0, 0, 0, 1, 0, 0, 0, false, 0, nullptr},
        {42, true, 3, 0, 0, 0, 0, 0, 1, 0, false, 0, nullptr},
        {42, true, 2, 0, 0, 0, 0, 0, 0, 0, false, 0, nullptr},
        {-8, true, 2, 1, 0, 0, 0, 0, 0, 0, true, 1000, nullptr},
        {-1, true, 2, 1, 0, 0, 0, 0, 0, 0, true, 1000, "yex: Lost contact with file server %s in cell test.cell\n"},
        {-455, true, 2, 1, 0, 0, 0, 0, 0, 0, true, 1000, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.code);
        tv = yex_FindVolume(&fid7, 0);
        // Takes a reference for this round, given back at its end.
        ASSERT_NE(nullptr, tv);
        for (int i = 0; i < YEX_MAXHOSTS; i++)
            tv->status[i] = 0;
        struct srvAddr *sa = slotAddr(tv, 0);
        // Earlier cases may have left the server down, so it is marked up again under both locks,
        // yex_xserver taken before yex_xsrvAddr.
        ObtainWriteLock(&yex_xserver, 1);
        ObtainWriteLock(&yex_xsrvAddr, 1);
        yex_MarkServerUpOrDown(sa, 0);
        ReleaseWriteLock(&yex_xsrvAddr);
        ReleaseWriteLock(&yex_xserver);
        struct Req r = request();
        struct Conn *tc = yex_Conn(&fid7, &r, 0);
        ASSERT_NE(nullptr, tc);
        // The table's slot0 and down columns describe slot 0, so a connection to another server
        // would make the checks below meaningless.
        ASSERT_EQ(sa, tc->srvr);
        // Counts this caller's own reference, which yex_Analyze must drop whether it asks for a
        // retry or not.
        int16_t held = tc->refCount;
        int32_t before = yex_RPCErrors(c.op)[YEX_STATS_ERR_SERVER];
        waitedMs = 0;
        cmtest_ClearLog();
        EXPECT_EQ(c.retry, yex_Analyze(tc, c.code, c.withFid ? &fid7 : nullptr, &r, c.op, 0, nullptr));
        EXPECT_EQ(held - 1, tc->refCount) << "the connection always goes back";
        EXPECT_EQ(c.busy, r.busyCount);
        EXPECT_EQ(c.access, r.accessError);
        EXPECT_EQ(c.volume, r.volumeError);
        EXPECT_EQ(c.network, r.networkError);
        EXPECT_EQ(c.permWrite, r.permWriteError);
        EXPECT_EQ(c.slot0, tv->status[0]);
        EXPECT_EQ(c.down, (sa->sa_flags & SRVADDR_ISDOWN) != 0);
        EXPECT_EQ(c.waited, waitedMs);
        if (c.down) {
            EXPECT_EQ(before + 1, yex_RPCErrors(c.op)[YEX_STATS_ERR_SERVER]) << "counted once";
        }
        if (c.said) {
            char dotted[INET_ADDRSTRLEN], said[160];
            inet_ntop(AF_INET, &sa->sa_ip, dotted, sizeof dotted);
            snprintf(said, sizeof said, c.said, dotted);
            EXPECT_TRUE(cmtest_Logged(said)) << said;
        }
        yex_PutVolume(tv, 0);
        // a refusal of an unauthenticated connection is final; the user's
        // tokens are set aside either way
        tc->user->states &= ~UTokensBad;
    }
}

// Covers the decision when yex_Conn found no server. With a busy count of 1 the loop waits 15000
// ms, frees the busy slot and retries; at 101 it gives up with YEX_VOLBUSY and no wait. A
// hard-mount interval of 30 gives a wait of 30000 ms only in the case with hm_retry_RO set, no fid
// and no O_YEXINTERNAL flag.
TEST_F(ConnTest, DecisionWithoutAConnection)
{
    struct Volume *tv = madeUpVolume(2);
    struct {
        int32_t busyBefore;
        int8_t volumeBefore;
        int32_t hm, hmRO, flags;
        bool withFid;
        int retry;
        int8_t volume, network;
        int64_t waited;
        int32_t slot0After;
        const char *said;
    } cases[] = {
        // a busy slot is freed for the next try, an offline one stays
        {1, 0, 0, 0, 0, true, 1, 0, 0, 15000, 0, "yex: Waiting for busy volume 7 (seven) in cell test.cell\n"},
        {101, 0, 0, 0, 0, true, 0, YEX_VOLBUSY, 0, 0, 0, nullptr},
        {1, 0, 0, 0, 0, false, 0, 0, 0, 15000, 8, "yex: Waiting for busy volume 0\n"},
        {0, 0, 0, 0, 0, true, 0, 0, 1, 0, 8, nullptr},
        {0, 1, 0, 0, 0, true, 0, 1, 0, 0, 8, nullptr},
        {0, 0, 30, 0, 0, true, 0, 0, 1, 0, 8, nullptr},       // read-write volume, RO waiting only
        {0, 0, 30, 1, 0, false, 1, 0, 0, 30000, 8, "yex: hard-mount waiting for a vlserver to return to service\n"},
        {0, 0, 30, 1, O_YEXINTERNAL, false, 0, 0, 1, 0, 8, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.busyBefore);
        // Both slots are set again for each case, since a case may free slot 0. An expected
        // slot0After of 8 means that this busy mark was left alone.
        tv->status[0] = YEX_SITE_RDWRBUSY;
        tv->status[1] = YEX_SITE_OFFLINE;
        hm_retry_int = c.hm;
        hm_retry_RO = c.hmRO;
        struct Req r = request();
        // Finalized first and filled in afterwards, so that yex_Analyze sees exactly the marks of
        // the case.
        yex_FinalizeReq(&r);
        r.busyCount = c.busyBefore;
        r.volumeError = c.volumeBefore;
        r.flags = c.flags;
        waitedMs = 0;
        cmtest_ClearLog();
        // No connection and code -1 are what fetchStatus passes when yex_Conn returns null. The
        // cell is handed over only when there is no fid to tell it.
        EXPECT_EQ(c.retry, yex_Analyze(nullptr, -1, c.withFid ? &fid7 : nullptr, &r, 2, 0,
                                       c.withFid ? nullptr : yex_GetCell(1, 0)));
        EXPECT_EQ(c.volume, r.volumeError);
        EXPECT_EQ(c.network, r.networkError);
        EXPECT_EQ(c.waited, waitedMs);
        EXPECT_EQ(c.slot0After, tv->status[0]);
        EXPECT_EQ(YEX_SITE_OFFLINE, tv->status[1]);
        if (c.said) {
            EXPECT_TRUE(cmtest_Logged(c.said));
        }
    }
    yex_PutVolume(tv, 0);
}

// Checks that yex_Conn takes the slot with the lowest state among servers that are up, the first
// one on a tie: {2, 3, 2, 4} gives slot 0. In {3, 8, 9, 2} slot 3 wins, yet the 8 still shows in
// busyCount and the 9 in volumeError. With {7, 9, 5, 5} and the last two servers down, nothing is
// left to choose.
TEST_F(ConnTest, ServerChoice)
{
    struct Volume *tv = madeUpVolume(4);
    struct {
        int32_t states[4];
        bool down[4];
        int chosen;         /* slot, -1 none */
        int32_t busy;
        int8_t volume;
    } cases[] = {
        {{0, 0, 0, 0}, {false, false, false, false}, 0, 0, 0},
        {{1, 0, 0, 0}, {false, false, false, false}, 1, 0, 0},
        {{0, 0, 2, 0}, {true, false, false, false}, 1, 0, 0},
        {{2, 3, 2, 4}, {false, false, false, false}, 0, 0, 0},
        {{3, 8, 9, 2}, {false, false, false, false}, 3, 1, 1},   // marks even with a choice
        {{9, 9, 9, 9}, {false, false, false, false}, -1, 0, 1},
        {{7, 9, 5, 5}, {false, false, true, true}, -1, 1, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.chosen);
        ObtainWriteLock(&yex_xserver, 1);
        ObtainWriteLock(&yex_xsrvAddr, 1);
        for (int i = 0; i < 4; i++) {
            tv->status[i] = c.states[i];
            yex_MarkServerUpOrDown(slotAddr(tv, i), c.down[i] ? SRVR_ISDOWN : 0);
        }
        ReleaseWriteLock(&yex_xsrvAddr);
        ReleaseWriteLock(&yex_xserver);
        struct Req r = request();
        struct Conn *tc = yex_Conn(&fid7, &r, 0);
        // When no slot can be used there is no connection, and so nothing to put back; the marks
        // below are checked either way.
        if (c.chosen < 0) {
            EXPECT_EQ(nullptr, tc);
        } else {
            ASSERT_NE(nullptr, tc);
            EXPECT_EQ(slotAddr(tv, c.chosen), tc->srvr);
            yex_PutConn(tc, 0);
        }
        EXPECT_EQ(c.busy, r.busyCount);
        EXPECT_EQ(c.volume, r.volumeError);
    }
    yex_PutVolume(tv, 0);

    // a volume none of whose sites may be used has no server
    struct nvldbentry *ve = new nvldbentry();
    strcpy(ve->name, "none");
    ve->nSites = 2;
    ve->siteAddr[0] = 0x0a070020;
    ve->siteAddr[1] = 0x0a070021;
    // Both sites exist but carry the flag that forbids their use, so the record is made with an
    // empty server list.
    ve->siteFlags[0] = ve->siteFlags[1] = VLSITE_RW | VLSITE_DONTUSE;
    ve->volumeId[0] = 8;
    ve->flags = VLENTRY_RW_EXISTS;
    struct Volume *none = yex_SetupVolume(0, "none", ve, yex_GetCell(1, 0), 1, YEX_VLENTRY_N, nullptr);
    delete ve;
    EXPECT_EQ(nullptr, none->serverHost[0]);
    struct CellFid fid8 = {1, {8, 1, 1}};
    struct Req r = request();
    // VNOSERVERS is a counter that yex_Conn raises by one here, so its value is read beforehand.
    int32_t before = VNOSERVERS;
    EXPECT_EQ(nullptr, yex_Conn(&fid8, &r, 0));
    EXPECT_EQ(before + 1, VNOSERVERS);
    yex_PutVolume(none, 0);
}

// Follows forceConnectFS from being set to being cleared. ForceNewConnections sets it only while
// the client has more than one interface, and yex_Conn clears it only when the caller is the sole
// holder, because others may still be using the Rx connection behind the record.
TEST_F(ConnTest, NewConnectionsOnlyOnAClientWithSeveralInterfaces)
{
    struct Volume *tv = madeUpVolume(1);
    struct Req r = request(), r2 = request(1002);
    struct Conn *a = yex_Conn(&fid7, &r, 0), *b = yex_Conn(&fid7, &r2, 0);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b) << "one connection per user";
    RxConnection *ida = a->id;
    ForceNewConnections(a->srvr);
    EXPECT_EQ(0, a->forceConnectFS + b->forceConnectFS);
    yex_cb_interface.numberOfInterfaces = 2;
    ForceNewConnections(a->srvr);
    EXPECT_EQ(1, a->forceConnectFS);
    EXPECT_EQ(1, b->forceConnectFS);
    // remade by the next caller that holds it alone
    struct Req r3 = request();
    struct Conn *again = yex_Conn(&fid7, &r3, 0);
    EXPECT_EQ(a, again);
    EXPECT_EQ(ida, a->id) << "still held by its first caller";
    // Two puts, because the same record was handed out twice, as a and as again. With no holder
    // left, the next yex_Conn may remake the connection.
    yex_PutConn(a, 0);
    yex_PutConn(a, 0);
    again = yex_Conn(&fid7, &r3, 0);
    EXPECT_EQ(0, again->forceConnectFS);
    yex_PutConn(again, 0);
    yex_PutConn(b, 0);

    // the walk over held and locked records names them
    struct User *held = yex_GetUser(1001, 1, 0);
    struct Conn *h = yex_Conn(&fid7, &r3, 0);
    yex_ServerDown(slotAddr(tv, 0));
    cmtest_ClearLog();
    yex_CheckLocks();
    EXPECT_TRUE(cmtest_Logged("Looking for locked data structures.\n"));
    EXPECT_TRUE(cmtest_Logged(" is held\n"));
    EXPECT_TRUE(cmtest_Logged("is marked down\n"));
    EXPECT_TRUE(cmtest_Logged("Done.\n"));
    yex_PutConn(h, 0);
    yex_PutUser(held, 0);
    yex_PutVolume(tv, 0);
}

// ---- against test cells ----

TEST_F(ConnTest, TicketClassWithTokensNullClassWithout)
{
    TestCell *c;
    ASSERT_NE(nullptr, primaryServer(&c));
    struct CellFid root = {1, {CMTEST_ROOTVOL, 1, 1}};
    std::vector<int64_t> before = cmtest_Security(c);
    struct Req r = request();
    ASSERT_EQ(0, fetchStatus(&root, &r));
    std::vector<int64_t> after = cmtest_Security(c);
    EXPECT_EQ(before[0] + 1, after[0]) << "no token: unauthenticated";

    // new tokens remake the user's connections under the ticket class, clear
    struct User *tu = giveToken(1001, 1, (uint32_t)time(nullptr) + 3600, osi_Time() + 3600);
    struct Req r2 = request();
    struct YEXFetchStatus st;
    ASSERT_EQ(0, fetchStatus(&root, &r2, &st));
    std::vector<int64_t> l0 = cmtest_Security(c);
    EXPECT_EQ(after[1] + 1, l0[1]);
    // Gets the connection that the last fetch used, to check the client's side of what the cell
    // counted.
    struct Conn *tc = yex_Conn(&root, &r2, 0);
    EXPECT_EQ(RXKAD_SECURITY_INDEX, tc->id->securityIndex);
    yex_PutConn(tc, 0);

    // with encryption asked for, the next tokens give level 2
    cryptall = 1;
    // The old reference is given back before tu is overwritten by the new one.
    yex_PutUser(tu, 0);
    tu = giveToken(1001, 1, (uint32_t)time(nullptr) + 3600, osi_Time() + 3600);
    struct Req r3 = request();
    ASSERT_EQ(0, fetchStatus(&root, &r3));
    EXPECT_EQ(l0[3] + 1, cmtest_Security(c)[3]);
    // The setting is module-wide, so it is put back before other connections are made.
    cryptall = 0;
    yex_PutUser(tu, 0);

    // another user of the same process still goes unauthenticated
    struct Req r4 = request(2002);
    ASSERT_EQ(0, fetchStatus(&root, &r4));
    // l0 can still serve as the base: the encrypted call since then raised only index 3, so index
    // 0 goes up by this one call.
    EXPECT_EQ(l0[0] + 1, cmtest_Security(c)[0]);
}

// Shows that a refused ticket costs the user the token but not the call: the token is set aside,
// vid becomes -1 and the retry goes out unauthenticated. Only a new token brings the ticket class
// back.
TEST_F(ConnTest, ExpiredOrRejectedTicketsFallBackUntilNewTokens)
{
    TestCell *c;
    ASSERT_NE(nullptr, primaryServer(&c));
    struct CellFid root = {1, {CMTEST_ROOTVOL, 1, 1}};
    // the cell finds the ticket expired; our record does not know yet
    struct User *tu = giveToken(1001, 1, (uint32_t)time(nullptr) - 60, osi_Time() + 3600);
    cmtest_ClearLog();
    struct Req r = request();
    EXPECT_EQ(0, fetchStatus(&root, &r));
    EXPECT_TRUE(cmtest_Logged("yex: Tokens for user of YEX id 1001 for cell test.cell have expired\n"));
    EXPECT_EQ(-1, tu->vid);
    EXPECT_TRUE(tu->states & UTokensBad);
    // Taken after the refused call, so the counts below cover only the calls that follow.
    std::vector<int64_t> s = cmtest_Security(c);
    // further calls stay unauthenticated until new tokens come
    struct Req r2 = request();
    EXPECT_EQ(0, fetchStatus(&root, &r2));
    EXPECT_EQ(s[0] + 1, cmtest_Security(c)[0]);
    yex_PutUser(tu, 0);
    tu = giveToken(1001, 1, (uint32_t)time(nullptr) + 3600, osi_Time() + 3600);
    struct Req r3 = request();
    EXPECT_EQ(0, fetchStatus(&root, &r3));
    EXPECT_EQ(s[1] + 1, cmtest_Security(c)[1]);
    EXPECT_EQ(1001, tu->vid);
    yex_PutUser(tu, 0);

    // A server that refuses every call with a ticket-class error: one try
    // with the token, one without, then the caller is refused.
    ASSERT_EQ("ok", c->cmd("fault 132 19270407 -1"));
    int64_t calls0 = calls(c, kFetchStatus);
    struct Req r4 = request();
    EXPECT_EQ(EACCES, fetchStatus(&root, &r4));
    // Two calls: the first under the new token, the second unauthenticated. The second refusal is
    // final and becomes EACCES.
    EXPECT_EQ(calls0 + 2, calls(c, kFetchStatus));
}

// Drives the busy loop to its limit. Each busy answer takes out the volume's only slot, so the
// next yex_Conn finds no server and yex_Analyze waits and frees the slot for another try.
TEST_F(ConnTest, BusyVolumeGivesUpAfterAHundredAnswers)
{
    TestCell *c;
    ASSERT_NE(nullptr, primaryServer(&c));
    struct CellFid root = {1, {CMTEST_ROOTVOL, 1, 1}};
    ASSERT_EQ("ok", c->cmd("fault 132 110 -1"));
    int64_t calls0 = calls(c, kFetchStatus);
    struct Req r = request();
    EXPECT_EQ(EWOULDBLOCK, fetchStatus(&root, &r));
    EXPECT_EQ(calls0 + 101, calls(c, kFetchStatus));
    EXPECT_EQ(100 * 15000, waitedMs);
    // a few busy answers are waited out
    ASSERT_EQ("ok", c->cmd("nofaults"));
    // Only three answers are busy here, well below the limit, so the fourth call succeeds.
    ASSERT_EQ("ok", c->cmd("fault 132 110 3"));
    struct Req r2 = request();
    EXPECT_EQ(0, fetchStatus(&root, &r2));
}

// Uses the read-only volume, the root volume's number plus one, on two cells to show how offline
// answers push a slot back and finally take it out.
TEST_F(ConnTest, AReplicaThatIsOfflineIsAvoided)
{
    TestCell *a, *b;
    ASSERT_NE(nullptr, primaryServer(&a));
    b = startCell();
    ASSERT_NE(nullptr, b);
    char bdot[INET_ADDRSTRLEN], adot[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a->host, adot, sizeof adot);
    inet_ntop(AF_INET, &b->host, bdot, sizeof bdot);
    // Must come before the volume is looked up below, so that the record is made with both sites.
    ASSERT_EQ("ok", a->cmd(std::string("sites ") + std::to_string(CMTEST_ROOTVOL) + " " + adot + " " + bdot));
    struct CellFid ro = {1, {CMTEST_ROOTVOL + 1, 1, 1}};
    struct Req r = request();
    struct Volume *tv = yex_GetVolume(&ro, &r, 0);
    ASSERT_NE(nullptr, tv);
    ASSERT_NE(nullptr, tv->serverHost[1]);
    EXPECT_TRUE(tv->states & VRO);
    // The ranks are not set by this test, so it looks up which cell got slot 0 instead of assuming
    // an order.
    TestCell *first = tv->serverHost[0]->addr->sa_ip == a->host ? a : b;
    TestCell *second = first == a ? b : a;

    // the preferred site says offline: its slot moves up, the other answers
    int64_t first0 = calls(first, kFetchStatus), second0 = calls(second, kFetchStatus);
    ASSERT_EQ("ok", first->cmd("fault 132 106 -1"));
    struct Req r2 = request();
    EXPECT_EQ(0, fetchStatus(&ro, &r2));
    // The state went from 0 to 1, so slot 1, still at 0, is now preferred and gave the second
    // answer.
    EXPECT_EQ(1, tv->status[0]);
    EXPECT_EQ(first0 + 1, calls(first, kFetchStatus));
    EXPECT_EQ(second0 + 1, calls(second, kFetchStatus));

    // both say offline: seven answers each take a slot out, then the
    // volume is missing
    ASSERT_EQ("ok", second->cmd("fault 132 106 -1"));
    struct Req r3 = request();
    EXPECT_EQ(ENODEV, fetchStatus(&ro, &r3));
    EXPECT_EQ(YEX_SITE_OFFLINE, tv->status[0]);
    EXPECT_EQ(YEX_SITE_OFFLINE, tv->status[1]);
    // Slot 0 had one offline answer behind it and takes six more, which makes seven.
    EXPECT_EQ(first0 + 7, calls(first, kFetchStatus));
    // Slot 1 had answered once without an error, so its seven offline answers bring it to eight
    // calls. The fetch thus made 13 calls before it ended in ENODEV.
    EXPECT_EQ(second0 + 8, calls(second, kFetchStatus));
    yex_PutVolume(tv, 0);
}

// Checks that a successful probe wakes a caller waiting for a down server long before its interval
// of 3600 seconds is over. The waiter runs on a task of its own, while this task does the probing.
TEST_F(ConnTest, AHardMountWaiterIsWokenWhenAProbeFindsItsServerBackUp)
{
    TestCell *c;
    struct server *fs = primaryServer(&c);
    ASSERT_NE(nullptr, fs);
    hm_retry_int = 3600;
    hm_retry_RW = 1;
    hm_retry_RO = 1;
    // a real wait on the stand-in clock, which nobody moves: only the
    // wake-up ends it
    yex_cmWaitHook = nullptr;
    // With the only file server marked down, yex_Conn finds none and the fetch has to enter the
    // hard-mount wait.
    yex_ServerDown(fs->addr);

    std::atomic<bool> done{false};
    int code = -1;
    std::thread t = rxtest_Thread([&] {
        struct CellFid root = {1, {CMTEST_ROOTVOL, 1, 1}};
        struct Req r = request();
        code = fetchStatus(&root, &r);
        done = true;
    });
    // The probe must not start before the waiter is counted as waiting, or its wake-up could come
    // too early to be what ends the wait.
    EXPECT_TRUE(rxtest_WaitFor([] { return yex_hmWaiters == 1; }, 60000));
    EXPECT_TRUE(cmtest_Logged("yex: hard-mount waiting for volume 536870912\n"));
    yex_CheckServers(1, nullptr);
    EXPECT_TRUE(rxtest_WaitFor([&] { return done.load(); }, 60000)) << "the waiter slept on";
    // Reached only when the wake-up failed: the clock moves on by the whole interval so that the
    // wait ends and the join below can return.
    if (!done) {
        RxOutside out;
        lx_clock_advance_ms(3600 * 1000);
    }
    {
        // This task steps out of the kernel to join, since the other one may need the global lock
        // to finish. code is read only after the join.
        RxOutside out;
        t.join();
    }
    EXPECT_EQ(0, code);
    EXPECT_EQ(0, yex_hmWaiters);
    EXPECT_FALSE(fs->addr->sa_flags & SRVADDR_ISDOWN);
}

}  // namespace
