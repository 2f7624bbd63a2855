#include "tests/yex/cmtest.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <linux24/harness.h>

#include "tests/cell/cell_rxkad.h"
#include "tests/rx/rxtest_net.h"
#include "tests/rx/rxtest_rx.h"

namespace {

/* the cells' default ticket key (yexcell's fixed test key) */
const uint8_t kCellKey[8] = {0x91, 0x13, 0x5e, 0x77, 0x20, 0xab, 0x4c, 0xf1};

CMTest *current_test;

// Stands in for the retry loop's sleep: a wait of 15000 ms adds 1 to waits and 15000 to waitedMs,
// moves the clock by as much and returns at once, so tests can check exact waiting times.
int movingWait(int32_t ms)
{
    if (current_test) {
        current_test->waits++;
        current_test->waitedMs += ms;
    }
    RxOutside out;
    lx_clock_advance_ms((unsigned long)ms);
    return 0;
}

}  // namespace

uint32_t cmtest_Addr(const char *dotted)
{
    struct in_addr in;
    inet_pton(AF_INET, dotted, &in);
    return in.s_addr;
}

bool cmtest_Logged(const std::string &text)
{
    return lx_log_contains(text.c_str()) != 0;
}

void cmtest_ClearLog(void)
{
    lx_log_clear();
}

void cmtest_RunWhileMovingClock(const std::function<void()> &fn)
{
    std::atomic<bool> done{false};
    std::thread t = rxtest_Thread([&] {
        fn();
        done = true;
    });
    RxOutside out;
    for (int i = 0; i < 20000 && !done; i++) {
        lx_clock_advance_ms(500);
        usleep(1000);
    }
    t.join();
    EXPECT_TRUE(done);
}

void CMTest::SetUp()
{
    current_test = this;
    rxtest_Enter();
    osi_Init();
    yex_InitStats();
    yex_InitVolumePool(50);
    ASSERT_EQ(0, rxtest_StartRx(rxPort, rxThreads));
    // The client's address is known only once Rx has its socket, so the interface table is filled
    // after the start.
    clientHost = rxtest_SocketHost(rx_socket);
    ObtainWriteLock(&yex_xinterface, 1);
    yex_cb_interface.numberOfInterfaces = 1;
    yex_cb_interface.addr_in[0] = (int32_t)clientHost;
    yex_cb_interface.subnetmask[0] = (int32_t)htonl(0xffffff00u);
    yex_cb_interface.mtu[0] = (int32_t)htonl(1500);
    ReleaseWriteLock(&yex_xinterface);
    yex_cmWaitHook = movingWait;
    lx_log_clear();
}

void CMTest::TearDown()
{
    // The cells stop while Rx still runs, and the hook is cleared before the pointer it reads.
    for (TestCell *c : cells) {
        c->stop();
        delete c;
    }
    cells.clear();
    rxtest_StopRx();
    yex_cmWaitHook = nullptr;
    current_test = nullptr;
    rxtest_Leave();
}

TestCell *CMTest::startCell(const std::vector<std::string> &args)
{
    TestCell *c = new TestCell;
    std::vector<std::string> a = {"--volume", "root.cell:536870912:536870913:536870914"};
    a.insert(a.end(), args.begin(), args.end());
    if (!c->start(a)) {
        delete c;
        ADD_FAILURE() << "the test cell did not start";
        return nullptr;
    }
    // From here the fixture owns the cell and TearDown deletes it; a cell that did not start never
    // gets into the list.
    cells.push_back(c);
    return c;
}

void CMTest::makePrimaryCell(const std::vector<TestCell *> &vls)
{
    uint32_t hosts[YEX_MAXCELLHOSTS] = {};
    for (size_t i = 0; i < vls.size() && i < YEX_MAXCELLHOSTS; i++)
        hosts[i] = vls[i]->host;
    ASSERT_EQ(0, yex_NewCell("test.cell", hosts, CPrimary, nullptr, 0, 0, 0, nullptr));
}

struct server *CMTest::primaryServer(TestCell **cp)
{
    TestCell *c = startCell();
    *cp = c;
    if (c == nullptr)
        return nullptr;
    makePrimaryCell({c});
    struct CellFid root = {1, {CMTEST_ROOTVOL, 1, 1}};
    struct Req req = request();
    // The fetch comes before the lookup because using the volume is what gives the module a record
    // of its file server.
    EXPECT_EQ(0, fetchStatus(&root, &req));
    struct server *fs = yex_FindServer(c->host, htons(YEX_FSPORT), nullptr, 0);
    EXPECT_NE(nullptr, fs);
    return fs;
}

struct Req CMTest::request(int32_t uid)
{
    struct Req r;
    memset(&r, 0, sizeof r);
    r.uid = uid;
    return r;
}

std::string CMTest::ticket(uint32_t uid, const uint8_t session[8], uint32_t expires)
{
    char t[64];
    cell_MakeTicket(kCellKey, session, uid, expires, 1, t, sizeof t);
    return std::string(t, sizeof t);
}

// The two expiry times are separate: expires goes into the ticket the cell reads, end into the
// client's own record. The user comes back held, so the caller must yex_PutUser it.
struct User *CMTest::giveToken(int32_t uid, int32_t cell, uint32_t expires, int32_t end)
{
    static const uint8_t session[8] = {0x52, 0x61, 0x7e, 0x01, 0x9c, 0x33, 0xd4, 0x08};
    struct User *tu = yex_GetUser(uid, cell, WRITE_LOCK);
    struct ClearToken ct;
    memset(&ct, 0, sizeof ct);
    ct.AuthHandle = 1;
    memcpy(ct.HandShakeKey, session, 8);
    ct.TarnId = uid;
    ct.BeginTimestamp = osi_Time() - 10;
    ct.EndTimestamp = end;
    std::string t = ticket((uint32_t)uid, session, expires);
    EXPECT_EQ(0, yex_SetUserToken(tu, &ct, t.data(), (int32_t)t.size(), 0));
    return tu;
}

int CMTest::fetchStatus(struct CellFid *fid, struct Req *req, struct YEXFetchStatus *stp)
{
    struct YEXFetchStatus st;
    struct YEXCallBack cb;
    struct YEXVolSync vs;
    int32_t code;
    struct Conn *tc;
    do {
        tc = yex_Conn(fid, req, SHARED_LOCK);
        if (tc) {
            // The global lock is given up only for the call itself; the scope ends before
            // yex_Analyze, which also gives the connection back.
            osi_GlockDropped g;
            code = RXYEX_FetchStatus(tc->id, &fid->Fid, &st, &cb, &vs);
        } else {
            code = -1;
        }
    } while (yex_Analyze(tc, code, fid, req, YEX_STATS_FS_RPCIDX_FETCHSTATUS, SHARED_LOCK, nullptr));
    if (stp)
        *stp = st;
    return yex_CheckCode(code, req, 1);
}

int64_t CMTest::calls(TestCell *c, int op)
{
    // A reply "ok 12" gives 12; any other reply gives -1.
    std::string a = c->cmd("calls " + std::to_string(op));
    return a.rfind("ok ", 0) == 0 ? std::stoll(a.substr(3)) : -1;
}

std::vector<int64_t> cmtest_Security(TestCell *c)
{
    std::istringstream in(c->cmd("security"));
    std::string ok;
    std::vector<int64_t> v(4, -1);
    in >> ok >> v[0] >> v[1] >> v[2] >> v[3];
    return v;
}
