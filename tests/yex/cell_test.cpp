/* Cells and servers: making and finding cells, the cell-lookup helper,
 * address ranks, marking servers up and down, probes and the clock,
 * against test cells over loopback where servers are involved. */
#include "tests/yex/cmtest.h"

#include <arpa/inet.h>

#include <atomic>
#include <thread>

#include <linux24/harness.h>
#include <linux24/syscalls.h>

#include "tests/kernel/ktest.h"
#include "yex/yex_uuid.h"

namespace {

uint32_t A(const char *d)
{
    return cmtest_Addr(d);
}

struct server *vlServer(const char *dotted)
{
    return yex_FindServer(A(dotted), htons(YEX_VLPORT), nullptr, 0);
}

/* the primary cell on one VL server, and a server known by UUID at two
 * addresses (file-server port) */
struct server *multihomed(const char *vl, uint32_t two[2], struct yexUUID *u)
{
    uint32_t hosts[YEX_MAXCELLHOSTS] = {A(vl)};
    EXPECT_EQ(0, yex_NewCell("test.cell", hosts, CPrimary, nullptr, 0, 0, 0, nullptr));
    yex_uuid_create(u);
    return yex_GetServer(two, 2, 1, htons(7000), 0, u, 1);
}

/* Plays the cache daemon's cell-lookup helper on a task of its own: each
 * pass brings the answer to the last request and takes the next. */
struct Helper {
    std::thread th;
    std::atomic<int> asked{0};
    std::string lastName;
    std::string canonical;           /* "" answers with an empty name */
    std::vector<int32_t> answer;     /* count, ttl, hosts */
    int bufLen = 64;
    int result = 0;
    /* a helper that dies in user space after taking one request */
    bool dieAfterRequest = false;

    void start()
    {
        th = rxtest_Thread([this] {
            std::vector<char> buf((size_t)bufLen, 0);
            int32_t msg[YEXDB_ANSWER_WORDS] = {};
            for (;;) {
                int r = yex_YexdbHandler(buf.data(), bufLen, msg);
                if (r != 0) {
                    result = r;
                    return;
                }
                lastName.assign(buf.data(), strnlen(buf.data(), (size_t)bufLen));
                lastName += buf[(size_t)bufLen - 1] == 0 ? "" : "<unterminated>";
                asked++;
                if (dieAfterRequest)
                    return;
                memset(buf.data(), 0, (size_t)bufLen);
                memcpy(buf.data(), canonical.data(), std::min(canonical.size(), (size_t)bufLen));
                memset(msg, 0, sizeof msg);
                for (size_t i = 0; i < answer.size() && i < YEXDB_ANSWER_WORDS; i++)
                    msg[i] = answer[i];
            }
        });
    }
    void join()
    {
        RxOutside out;
        th.join();
    }
    /* the shutdown's stop: the helper is released with -2 and moves the
     * stage on (Rx is stopped first, so that its event thread does not
     * take that stage for its own) */
    void shutdown()
    {
        rxtest_StopRx();
        yex_termState = 218;
        yex_StopYexdb();
        join();
        EXPECT_EQ(-2, result);
        EXPECT_EQ(YEX_TERM_RXEVENT, yex_termState);
        yex_termState = 0;
    }
};

class CellTest : public CMTest {};

TEST_F(CellTest, NewCellTable)
{
    uint32_t one[YEX_MAXCELLHOSTS] = {A("10.9.0.1")};
    uint32_t none[YEX_MAXCELLHOSTS] = {};
    struct {
        const char *name;
        const uint32_t *hosts;
        int flags;
        const char *linked, *alias;
        int code;
    } cases[] = {
        {"empty.cell", none, 0, nullptr, nullptr, EINVAL},
        {"link.cell", one, CLinkedCell, nullptr, nullptr, EINVAL},
        {"link.cell", one, CLinkedCell, "nowhere.cell", nullptr, ENOENT},
        {"alias.cell", none, CAlias, nullptr, nullptr, EINVAL},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.code, yex_NewCell(c.name, c.hosts, c.flags, c.linked, 0, 0, 0, c.alias)) << c.name;
    // no failed call left a cell behind
    for (auto &c : cases)
        EXPECT_EQ(nullptr, yex_GetCellByName2(c.name, 0, 0)) << c.name;

    ASSERT_EQ(0, yex_NewCell("Prim.Cell", one, CPrimary, nullptr, 0, 0, 0, nullptr));
    ASSERT_EQ(0, yex_NewCell("other.cell", one, CNoSUID, nullptr, 0, 0, 0, nullptr));
    ASSERT_EQ(0, yex_NewCell("ports.cell", one, 0, nullptr, 7100, 7103, 0, nullptr));
    struct Cell *p = yex_GetCell(1, 0), *o = yex_GetCellByName2("OTHER.cell", 0, 0);
    ASSERT_TRUE(p && o);
    EXPECT_EQ(p, yex_rootcell);
    EXPECT_EQ(256, o->cellNum);
    EXPECT_EQ(257, yex_GetCellByName2("ports.cell", 0, 0)->cellNum);
    EXPECT_EQ(0, p->cellIndex);
    EXPECT_EQ(1, o->cellIndex);
    // the same address on the cell's own VL port is a server of its own
    EXPECT_NE(vlServer("10.9.0.1"), yex_FindServer(A("10.9.0.1"), htons(7103), nullptr, 0));
    struct Cell *pc = yex_GetCellByName2("ports.cell", 0, 0);
    EXPECT_EQ(htons(7100), pc->fsport);
    EXPECT_EQ(htons(7103), pc->vlport);
    EXPECT_EQ(htons(7003), o->vlport);
    EXPECT_EQ(htons(7000), p->fsport);
    EXPECT_EQ(CNoSUID, o->states);

    // A name that differs only in case updates the cell; an update does
    // not give no-setuid.
    uint32_t two[YEX_MAXCELLHOSTS] = {A("10.9.0.2")};
    ASSERT_EQ(0, yex_NewCell("OTHER.CELL", two, CNoSUID, nullptr, 0, 0, 0, nullptr));
    ASSERT_EQ(0, yex_NewCell("prim.cell", two, CPrimary | CNoSUID, nullptr, 0, 0, 0, nullptr));
    EXPECT_EQ(o, yex_GetCellByName2("other.cell", 0, 0));
    EXPECT_EQ(CNoSUID, o->states);
    EXPECT_EQ(CPrimary, p->states);
    EXPECT_EQ(A("10.9.0.2"), o->cellHosts[0]->addr->sa_ip);
    EXPECT_EQ(nullptr, o->cellHosts[1]);
    // ... and the VL server it no longer lists is dropped from probing
    EXPECT_TRUE(vlServer("10.9.0.1")->flags & SRVR_ISGONE);
    EXPECT_FALSE(vlServer("10.9.0.2")->flags & SRVR_ISGONE);

    // a helper-learned update of a configured cell changes nothing
    uint32_t three[YEX_MAXCELLHOSTS] = {A("10.9.0.3")};
    EXPECT_EQ(0, yex_NewCell("other.cell", three, 0, nullptr, 0, 0, osi_Time() + 100, nullptr));
    EXPECT_EQ(A("10.9.0.2"), o->cellHosts[0]->addr->sa_ip);
    EXPECT_EQ(0, o->timeout);

    // eight addresses kept sorted by rank; a ninth is not read
    uint32_t nine[9];
    for (int i = 0; i < 9; i++)
        nine[i] = htonl(0x0a0a0001u + (uint32_t)i);
    ASSERT_EQ(0, yex_NewCell("eight.cell", nine, 0, nullptr, 0, 0, 0, nullptr));
    struct Cell *e = yex_GetCellByName2("eight.cell", 0, 0);
    for (int i = 0; i < YEX_MAXCELLHOSTS; i++) {
        ASSERT_NE(nullptr, e->cellHosts[i]);
        EXPECT_EQ(e, e->cellHosts[i]->cell);
        uint16_t rank = e->cellHosts[i]->addr->sa_iprank;
        EXPECT_TRUE(rank >= 10000 && rank <= 10126) << rank;
        if (i > 0) {
            EXPECT_LE(e->cellHosts[i - 1]->addr->sa_iprank, rank);
        }
    }
    EXPECT_EQ(nullptr, yex_FindServer(nine[8], htons(YEX_VLPORT), nullptr, 0));
}

TEST_F(CellTest, LinkedPairsAndAliases)
{
    uint32_t h[YEX_MAXCELLHOSTS] = {A("10.9.1.1")};
    ASSERT_EQ(0, yex_NewCell("a.cell", h, 0, nullptr, 0, 0, 0, nullptr));
    ASSERT_EQ(0, yex_NewCell("b.cell", h, 0, nullptr, 0, 0, 0, nullptr));
    ASSERT_EQ(0, yex_NewCell("c.cell", h, CLinkedCell, "a.cell", 0, 0, 0, nullptr));
    struct Cell *a = yex_GetCellByName2("a.cell", 0, 0), *b = yex_GetCellByName2("b.cell", 0, 0),
                *c = yex_GetCellByName2("c.cell", 0, 0);
    EXPECT_EQ(a, c->lcellp);
    EXPECT_EQ(c, a->lcellp);
    EXPECT_TRUE((a->states & CLinkedCell) && (c->states & CLinkedCell));
    // linking c to b lets a go, and b to c, both ways
    ASSERT_EQ(0, yex_NewCell("c.cell", h, CLinkedCell, "b.cell", 0, 0, 0, nullptr));
    EXPECT_EQ(b, c->lcellp);
    EXPECT_EQ(c, b->lcellp);
    EXPECT_EQ(nullptr, a->lcellp);
    EXPECT_EQ(0, a->states & CLinkedCell);

    // an alias resolves to its cell; an alias of an alias to the alias
    ASSERT_EQ(0, yex_NewCell("short", nullptr, CAlias, nullptr, 0, 0, 0, "a.cell"));
    ASSERT_EQ(0, yex_NewCell("shorter", nullptr, CAlias, nullptr, 0, 0, 0, "short"));
    ASSERT_EQ(0, yex_NewCell("dangling", nullptr, CAlias, nullptr, 0, 0, 0, "gone.cell"));
    EXPECT_EQ(a, yex_GetCellByName("SHORT", 0));
    struct Cell *mid = yex_GetCellByName2("shorter", 0, 0);
    ASSERT_NE(nullptr, mid);
    EXPECT_STREQ("short", mid->cellName);
    EXPECT_EQ(nullptr, yex_GetCellByName("dangling", 0));
    EXPECT_EQ(c, yex_GetCellByIndex(c->cellIndex, 0, 1));
    EXPECT_EQ(nullptr, yex_GetCell(1, 0));

    // the most recently found cell leads the list
    yex_GetCellByName2("b.cell", 0, 0);
    EXPECT_EQ(b, reinterpret_cast<struct Cell *>(CellLRU.next));
}

TEST_F(CellTest, CaseInsensitiveCompare)
{
    struct {
        const char *a, *b;
        int sign;
    } cases[] = {
        {"Cell.ORG", "cell.org", 0}, {"abc", "abd", -1}, {"abd", "ABC", 1}, {"ab", "abc", -1},
        {"abc", "ab", 1},            {"", "", 0},        {"[", "a", -1},    {"Z", "a", 1},
    };
    for (auto &c : cases) {
        int r = yex_strcasecmp(c.a, c.b);
        EXPECT_EQ(c.sign, (r > 0) - (r < 0)) << c.a << " " << c.b;
    }
    EXPECT_EQ('c' - 'b', yex_strcasecmp("aC", "aB"));
    EXPECT_EQ('c', yex_strcasecmp("abc", "ab"));
}

TEST_F(CellTest, RanksFollowTheTable)
{
    // two interfaces: a class A address in a /16 and a class C one
    ObtainWriteLock(&yex_xinterface, 1);
    yex_cb_interface.numberOfInterfaces = 2;
    yex_cb_interface.addr_in[0] = (int32_t)A("10.1.2.3");
    yex_cb_interface.subnetmask[0] = (int32_t)A("255.255.0.0");
    yex_cb_interface.addr_in[1] = (int32_t)A("192.168.7.9");
    yex_cb_interface.subnetmask[1] = (int32_t)A("255.255.255.128");
    ReleaseWriteLock(&yex_xinterface);
    struct {
        const char *addr;
        uint16_t port;
        int low;
    } cases[] = {
        {"10.1.2.3", 7000, 5000},      // own interface
        {"192.168.7.9", 7000, 5000},
        {"10.1.200.4", 7000, 20000},   // same subnet
        {"192.168.7.100", 7000, 20000},
        {"10.77.0.1", 7000, 30000},    // same classful network only
        {"192.168.7.200", 7000, 30000},
        {"172.16.0.1", 7000, 40000},   // elsewhere
        {"10.1.2.4", 7003, 10000},     // another port: a VL server
    };
    for (int round = 0; round < 4; round++) {
        for (auto &c : cases) {
            uint32_t ip = A(c.addr);
            struct server *ts = yex_GetServer(&ip, 1, 0, htons(c.port), 0, nullptr, 0);
            int rank = ts->addr->sa_iprank;
            int span = c.port == 7000 ? 14 : 126;
            EXPECT_TRUE(rank >= c.low && rank <= c.low + span) << c.addr << " " << rank;
        }
    }
    // a rank once set stays when the server is found again
    uint32_t ip = A("172.16.0.1");
    struct server *ts = yex_GetServer(&ip, 1, 0, htons(7000), 0, nullptr, 0);
    ts->addr->sa_iprank = 77;
    EXPECT_EQ(ts, yex_GetServer(&ip, 1, 0, htons(7000), 0, nullptr, 0));
    EXPECT_EQ(77, ts->addr->sa_iprank);
    EXPECT_EQ((int32_t)(sizeof cases / sizeof cases[0]), yex_totalServers);
}

TEST_F(CellTest, UpAndDownWithStatistics)
{
    struct yexUUID u;
    uint32_t two[2] = {A("10.9.2.10"), A("10.9.2.11")};
    struct server *ts = multihomed("10.9.2.1", two, &u);
    ASSERT_TRUE(ts->flags & SRVR_MULTIHOMED);
    yex_ActivateServer(ts->addr);
    int32_t *st = yex_ServerStats(YEX_SRVCLASS_FS_PRIMARY);
    EXPECT_EQ(1, st[YEX_SS_RECORDS]);
    EXPECT_EQ(1, st[YEX_SS_UP]);
    EXPECT_EQ(1, st[YEX_SS_NEVER_DOWN]);
    yex_setTimeHost = ts;

    struct srvAddr *first = ts->addr, *second = ts->addr->next_sa;
    cmtest_ClearLog();
    yex_MarkServerUpOrDown(first, SRVR_ISDOWN);
    EXPECT_FALSE(ts->flags & SRVR_ISDOWN);
    EXPECT_EQ(ts, yex_setTimeHost);
    yex_ServerDown(second);
    EXPECT_TRUE(ts->flags & SRVR_ISDOWN);
    EXPECT_EQ(nullptr, yex_setTimeHost);
    EXPECT_EQ(1, st[YEX_SS_DOWN]);
    EXPECT_EQ(0, st[YEX_SS_UP]);
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &second->sa_ip, dotted, sizeof dotted);
    EXPECT_TRUE(cmtest_Logged(std::string("yex: Lost contact with file server ") + dotted +
                              " in cell test.cell (all multi-homed ip addresses down for the server)\n"));
    // already down: said once
    cmtest_ClearLog();
    yex_ServerDown(second);
    EXPECT_FALSE(cmtest_Logged("Lost contact"));

    // 40 minutes later both come back: one incident of that length
    lx_clock_advance_ms(2400 * 1000);
    yex_MarkServerUpOrDown(first, 0);
    EXPECT_FALSE(ts->flags & SRVR_ISDOWN);
    EXPECT_EQ(0, st[YEX_SS_DOWN_INCIDENTS]) << "the period ends when every address is up";
    yex_MarkServerUpOrDown(second, 0);
    EXPECT_EQ(1, ts->numDowntimeIncidents);
    EXPECT_GE(ts->sumOfDowntimes, 2400);
    EXPECT_EQ(1, st[YEX_SS_DOWN_INCIDENTS]);
    EXPECT_EQ(0, st[YEX_SS_NEVER_DOWN]);
    EXPECT_EQ(1, st[YEX_SS_UP]);
    EXPECT_EQ(0, st[YEX_SS_DOWN]);
    EXPECT_EQ(1, st[YEX_SS_DOWNTIME_BUCKETS + 2]) << "between 1800 and 3600 seconds";
    // one address going down and up again is no incident
    yex_MarkServerUpOrDown(first, SRVR_ISDOWN);
    yex_MarkServerUpOrDown(first, 0);
    EXPECT_EQ(1, ts->numDowntimeIncidents);

    yex_CountServers();
    EXPECT_GE(st[YEX_SS_UPTIME_MAX], 2400);
    EXPECT_EQ(1, st[YEX_SS_DOWNCOUNT_BUCKETS + 1]);
    EXPECT_GE(yex_stats_cmperf.words[YEX_PERF_SRV_CHAIN], 1);
}

TEST_F(CellTest, ReshapedServersAreDismantled)
{
    struct yexUUID u;
    uint32_t ab[2] = {A("10.9.3.10"), A("10.9.3.11")};
    struct server *ts = multihomed("10.9.3.1", ab, &u);
    EXPECT_EQ(ts, yex_FindServer(0, htons(7000), &u, 0));
    // the server now lists one address: the other moves to a record of its own
    struct server *again = yex_GetServer(ab, 1, 1, htons(7000), 0, &u, 2);
    EXPECT_EQ(ts, again);
    EXPECT_EQ(nullptr, ts->addr->next_sa);
    struct server *orphan = yex_FindServer(ab[1], htons(7000), nullptr, 0);
    ASSERT_NE(nullptr, orphan);
    EXPECT_NE(ts, orphan);
    EXPECT_TRUE(orphan->addr->sa_flags & SRVADDR_NOUSE);
    EXPECT_FALSE(orphan->addr->sa_flags & SRVADDR_MH);

    // A volume on the multihomed server, whose last address is then taken
    // by a plain server: the next probe round dismantles the empty record
    // and the volume forgets it.
    struct uvldbentry *ue = new uvldbentry();
    strcpy(ue->name, "v");
    ue->nSites = 1;
    ue->siteUuid[0] = u;
    ue->siteUnique[0] = 2;
    ue->siteFlags[0] = VLSITE_RW | VLSITE_UUID;
    ue->volumeId[0] = 7;
    ue->flags = VLENTRY_RW_EXISTS;
    struct Req req = request();
    struct Volume *tv = yex_SetupVolume(0, "v", ue, yex_GetCell(1, 0), 1, YEX_VLENTRY_U, &req);
    delete ue;
    ASSERT_NE(nullptr, tv);
    EXPECT_EQ(ts, tv->serverHost[0]) << "the server known by UUID, without asking";
    yex_setTimeHost = ts;
    int32_t before = yex_totalServers;
    struct server *plain = yex_GetServer(ab, 1, 1, htons(7000), 0, nullptr, 0);
    EXPECT_NE(ts, plain);
    EXPECT_EQ(nullptr, ts->addr);
    EXPECT_EQ(before + 1, yex_totalServers) << "nothing is freed inside the lookup";
    yex_CheckServers(1, nullptr);
    EXPECT_EQ(before, yex_totalServers);
    EXPECT_EQ(nullptr, yex_FindServer(0, htons(7000), &u, 0));
    EXPECT_EQ(nullptr, tv->serverHost[0]);
    EXPECT_TRUE(tv->states & VRecheck);
    EXPECT_EQ(nullptr, yex_setTimeHost);
    yex_PutVolume(tv, 0);
}

// ---- the cell-lookup helper ----

TEST_F(CellTest, HelperTeachesUnknownCells)
{
    uint32_t hosts[YEX_MAXCELLHOSTS];
    int32_t timeout;
    char *real = nullptr;
    // no helper: the answer is at once
    EXPECT_EQ(ENOENT, yex_GetCellHostsFromDns("x.cell", hosts, &timeout, &real));
    EXPECT_EQ(nullptr, yex_GetCellByName("x.cell", 0));

    Helper h;
    h.canonical = "real.example";
    h.answer = {2, 100, (int32_t)A("10.9.4.1"), (int32_t)A("10.9.4.2")};
    h.start();
    ASSERT_TRUE(rxtest_WaitFor([] { return yex_YexdbPresent() != 0; }, 10000));
    int32_t asked = osi_Time();
    struct Cell *tc = yex_GetCellByName("nick.example", 0);
    ASSERT_NE(nullptr, tc);
    EXPECT_STREQ("real.example", tc->cellName);
    EXPECT_EQ("nick.example", h.lastName);
    EXPECT_NE(nullptr, tc->cellHosts[1]);
    EXPECT_EQ(nullptr, tc->cellHosts[2]);
    EXPECT_TRUE(tc->states & CNoSUID);
    EXPECT_GE(tc->timeout, asked + 100);
    struct Cell *alias = yex_GetCellByName2("nick.example", 0, 0);
    EXPECT_EQ(tc, alias) << "the asked name is an alias of the real one";

    // More hosts than a cell holds, and a name longer than the helper's
    // buffer: eight hosts are taken, the helper gets a terminated name.
    h.answer = {100, 0};
    for (int i = 0; i < 100; i++)
        h.answer.push_back((int32_t)htonl(0x0a0a0a01u + (uint32_t)i));
    h.canonical = "";
    tc = yex_GetCellByName("many.example", 0);
    ASSERT_NE(nullptr, tc);
    EXPECT_STREQ("many.example", tc->cellName) << "no name from the helper: the asked one";
    EXPECT_NE(nullptr, tc->cellHosts[7]);
    EXPECT_EQ(0, tc->timeout);

    // the learned cell expires: its next lookup asks the helper again
    int before = h.asked;
    struct Cell *real_cell = yex_GetCellByName2("real.example", 0, 0);
    h.canonical = "real.example";
    h.answer = {1, 100, (int32_t)A("10.9.4.9")};
    lx_clock_advance_ms(101 * 1000);
    EXPECT_EQ(real_cell, yex_GetCellByName("real.example", 0));
    EXPECT_EQ(before + 1, h.asked);
    EXPECT_EQ(A("10.9.4.9"), real_cell->cellHosts[0]->addr->sa_ip);

    // shutdown: after it no lookup waits for a helper
    h.shutdown();
    EXPECT_EQ(ENOENT, yex_GetCellHostsFromDns("y.cell", hosts, &timeout, &real));
    EXPECT_EQ(-2, yex_YexdbHandler(nullptr, 0, nullptr));
}

TEST_F(CellTest, HelperNamesAreTerminatedAndLookupsTakeTurns)
{
    Helper h;
    h.bufLen = 16;
    h.canonical = "t.example";
    h.answer = {1, 0, (int32_t)A("10.9.5.1")};
    h.start();
    ASSERT_TRUE(rxtest_WaitFor([] { return yex_YexdbPresent() != 0; }, 10000));
    EXPECT_NE(nullptr, yex_GetCellByName("a-very-long-cell-name.example", 0));
    EXPECT_EQ("a-very-long-cel", h.lastName);

    // several lookups at once: one request at a time, each answered
    std::atomic<int> found{0};
    std::vector<std::thread> askers;
    for (int i = 0; i < 4; i++)
        askers.push_back(rxtest_Thread([&found, i] {
            std::string name = "c" + std::to_string(i) + ".example";
            struct Cell *tc = yex_GetCellByName(name.c_str(), 0);
            if (tc && tc == yex_GetCellByName2("t.example", 0, 0))
                found++;
        }));
    {
        RxOutside out;
        for (auto &t : askers)
            t.join();
    }
    EXPECT_EQ(4, found);
    EXPECT_EQ(5, h.asked);
    h.shutdown();
}

TEST_F(CellTest, DeadHelperNeverHangsALookup)
{
    ktest::HeldClock held;
    Helper h;
    h.dieAfterRequest = true;
    h.start();
    ASSERT_TRUE(rxtest_WaitFor([] { return yex_YexdbPresent() != 0; }, 10000));
    struct Cell *tc = reinterpret_cast<struct Cell *>(1);
    cmtest_RunWhileMovingClock([&tc] { tc = yex_GetCellByName("lost.example", 0); });
    EXPECT_EQ(nullptr, tc);
    h.join();
    EXPECT_EQ(1, h.asked);
    EXPECT_TRUE(cmtest_Logged("cell-lookup helper did not answer"));
    // taken for gone: the next lookup does not wait at all
    int32_t before = osi_Time();
    EXPECT_EQ(nullptr, yex_GetCellByName("lost2.example", 0));
    EXPECT_EQ(before, osi_Time());
}

// ---- servers over loopback ----

TEST_F(CellTest, FindsItsVLServersAndFailsOver)
{
    TestCell *c1 = startCell(), *c2 = startCell();
    ASSERT_TRUE(c1 && c2);
    makePrimaryCell({c1, c2});
    struct Cell *tc = yex_GetCell(1, 0);
    ASSERT_NE(nullptr, tc->cellHosts[1]);
    struct Req req = request();
    struct Volume *tv = yex_GetVolumeByName("root.cell", 1, 1, &req, 0);
    ASSERT_NE(nullptr, tv);
    yex_PutVolume(tv, 0);

    // the VL server tried first fails every lookup: the other one answers
    TestCell *first = tc->cellHosts[0]->addr->sa_ip == c1->host ? c1 : c2;
    ASSERT_EQ("ok", first->cmd("fault -1 -1 -1"));
    cmtest_ClearLog();
    tv = yex_GetVolumeByName("root.cell.readonly", 1, 1, &req, 0);
    ASSERT_NE(nullptr, tv);
    EXPECT_EQ(CMTEST_ROOTVOL + 1, tv->volume);
    yex_PutVolume(tv, 0);
    EXPECT_TRUE(tc->cellHosts[0]->flags & SRVR_ISDOWN);
    EXPECT_TRUE(cmtest_Logged("yex: Lost contact with volume location server "));

    // the probe finds it back once it answers again
    yex_CheckServers(1, nullptr);
    EXPECT_TRUE(tc->cellHosts[0]->flags & SRVR_ISDOWN);
    ASSERT_EQ("ok", first->cmd("nofaults"));
    yex_CheckServers(1, tc);
    EXPECT_FALSE(tc->cellHosts[0]->flags & SRVR_ISDOWN);
    EXPECT_TRUE(cmtest_Logged("yex: volume location server "));
    EXPECT_TRUE(cmtest_Logged(" in cell test.cell is back up\n"));
}

TEST_F(CellTest, AServerThatStopsAnsweringIsMarkedDownAndBackUp)
{
    TestCell *c;
    struct server *fs = primaryServer(&c);
    ASSERT_NE(nullptr, fs);
    struct CellFid root = {1, {CMTEST_ROOTVOL, 1, 1}};

    // the cell goes silent: the call dies, the server is marked down once
    ASSERT_EQ("ok", c->cmd("silent 1"));
    cmtest_ClearLog();
    int code = -1;
    struct Req req2 = request();
    cmtest_RunWhileMovingClock([&] { code = fetchStatus(&root, &req2); });
    EXPECT_EQ(ETIMEDOUT, code);
    EXPECT_TRUE(fs->flags & SRVR_ISDOWN);
    EXPECT_TRUE(cmtest_Logged("yex: Lost contact with file server "));

    // a probe while it is still silent leaves it down and says nothing new
    cmtest_ClearLog();
    cmtest_RunWhileMovingClock([] { yex_CheckServers(1, nullptr); });
    EXPECT_TRUE(fs->flags & SRVR_ISDOWN);
    EXPECT_FALSE(cmtest_Logged("Lost contact"));

    // it comes back: the probe marks it up and calls work again
    ASSERT_EQ("ok", c->cmd("silent 0"));
    lx_clock_advance_ms(PROBE_INTERVAL * 1000);
    yex_CheckServers(1, nullptr);
    EXPECT_FALSE(fs->flags & SRVR_ISDOWN);
    EXPECT_TRUE(cmtest_Logged("yex: file server "));
    EXPECT_TRUE(cmtest_Logged(" in cell test.cell is back up\n"));
    struct Req req3 = request();
    EXPECT_EQ(0, fetchStatus(&root, &req3));

    // a restarting server is waited out
    ASSERT_EQ("ok", c->cmd("restart 300"));
    struct Req req4 = request();
    EXPECT_EQ(0, fetchStatus(&root, &req4));
    EXPECT_GT(waits, 0);
    EXPECT_FALSE(fs->flags & SRVR_ISDOWN);
}

TEST_F(CellTest, OnlyAnAuthenticatedAnswerSetsTheClock)
{
    TestCell *c;
    struct server *fs = primaryServer(&c);
    ASSERT_NE(nullptr, fs);
    sys_settimeofdayp = reinterpret_cast<long (*)(struct timeval *, struct timezone *)>(
        sys_call_table[__NR_settimeofday]);
    yex_setTime = 1;

    // (forward from now: a clock put back behind the ends of pending waits
    // would hold them)
    ktest::HeldClock held;
    const uint32_t T = (uint32_t)osi_Time() + 100;
    auto probeWith = [&](int32_t serverOffset) {
        struct timeval tv = {(time_t)T, 0};
        lx_sys_settimeofday(&tv, nullptr);
        ASSERT_EQ("ok", c->cmd("clock " + std::to_string((int64_t)T + serverOffset)));
        ObtainWriteLock(&yex_xserver, 1);
        ObtainWriteLock(&yex_xsrvAddr, 1);
        yex_MarkServerUpOrDown(fs->addr, SRVR_ISDOWN);
        ReleaseWriteLock(&yex_xsrvAddr);
        ReleaseWriteLock(&yex_xserver);
        cmtest_ClearLog();
        yex_CheckServers(1, nullptr);
        EXPECT_FALSE(fs->flags & SRVR_ISDOWN);
    };

    // the kernel's identity has no token: the answer comes unauthenticated
    probeWith(-35);
    EXPECT_EQ((int32_t)T, osi_Time());
    EXPECT_FALSE(cmtest_Logged("setting clock"));
    EXPECT_EQ(nullptr, yex_setTimeHost);

    // with a token the answer is vouched for
    struct User *root0 = giveToken(0, 1, (uint32_t)time(nullptr) + 3600, (int32_t)T + 3600);
    yex_PutUser(root0, 0);
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &c->host, dotted, sizeof dotted);
    probeWith(-35);
    EXPECT_EQ((int32_t)T - 10, osi_Time()) << "a fast clock goes back at most 10 seconds";
    EXPECT_TRUE(cmtest_Logged(std::string("yex: setting clock back 10 seconds (of 25, via ") + dotted +
                              " in cell test.cell); clock is still fast.\n"));
    EXPECT_EQ(fs, yex_setTimeHost);
    probeWith(-5);
    EXPECT_EQ((int32_t)T - 5, osi_Time());
    EXPECT_TRUE(cmtest_Logged("yex: setting clock back 5 seconds (via "));
    probeWith(7);
    EXPECT_EQ((int32_t)T + 7, osi_Time());
    EXPECT_TRUE(cmtest_Logged("yex: setting clock ahead 7 seconds (via "));
    probeWith(1);
    EXPECT_EQ((int32_t)T, osi_Time()) << "a second apart is close enough";
    EXPECT_GE(cmtest_Security(c)[1], 4);
}

}  // namespace
