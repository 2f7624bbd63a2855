/* Incoming packets, services and server threads, with the test playing
 * the client itself over a plain socket: new connections and calls, the
 * call-number rules, connection-level packets, refused input, services,
 * challenges and the reaper. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include <linux24/harness.h>

#include "rx/rx.h"
#include "rx/rx_kcommon.h"
#include "rx/rx_kernel.h"
#include "tests/rx/rxtest.h"
#include "tests/rx/rxtest_raw.h"
#include "tests/rx/rxtest_rx.h"

namespace {

RxBytes words(std::initializer_list<uint32_t> ws)
{
    RxBytes b;
    for (uint32_t w : ws)
        rxraw_Put32(&b, w);
    return b;
}

class RxServerTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        rxtest_Enter();
        rxtest_ClearSent();
        ASSERT_EQ(0, rxtest_StartRx(htons(7001), 1));
    }
    void TearDown() override
    {
        rxtest_StopRx();
        rxtest_Leave();
    }
    /* a packet of the far client */
    RxBytes request(uint32_t cid, uint32_t call, uint32_t seq, uint8_t type, uint8_t flags,
                    const RxBytes &data, uint8_t secIndex = 0, uint32_t epoch = 0x80001234)
    {
        RxRawHeader h;
        h.epoch = epoch;
        h.cid = cid;
        h.callNumber = call;
        h.seq = seq;
        h.serial = ++serial;
        h.type = type;
        h.flags = flags | RXF_CLIENT_INITIATED;
        h.securityIndex = secIndex;
        h.serviceId = RXTEST_SERVICE;
        return rxraw_Encode(h, data);
    }
    void send(const RxBytes &d) { rxtest_SendRaw(htons(7001), d); }
    RxConnection *findConn(uint32_t cid)
    {
        for (uint32_t i = 0; i < rx_hashTableSize; i++)
            for (RxConnection *c = rx_connHashTable[i]; c != NULL; c = c->next)
                if (c->cid == cid && c->type == RXCONN_SERVER)
                    return c;
        return NULL;
    }
    uint32_t serial = 0;
};

TEST_F(RxServerTest, APacketFromANewClientMakesAConnectionAndACall)
{
    EXPECT_EQ(0, rx_stats.nServerConns);
    /* a whole one-packet request whose procedure writes nothing */
    send(request(0x100, 1, 1, RXPT_DATA, RXF_LAST_PACKET, words({RXTEST_ABORT, 0})));
    int i = rxraw_WaitFor([](const RxRaw &r) { return r.h.type == RXPT_DATA; }, 3000);
    ASSERT_GE(i, 0);
    RxRaw reply = rxraw_Sent()[(size_t)i];
    EXPECT_EQ(1, rx_stats.nServerConns);
    EXPECT_EQ(0x100u, reply.h.cid);
    EXPECT_EQ(1u, reply.h.callNumber);
    EXPECT_EQ(1u, reply.h.seq);
    /* the empty reply that ending without a write sends */
    EXPECT_EQ(RXF_LAST_PACKET, reply.h.flags & (RXF_LAST_PACKET | RXF_CLIENT_INITIATED));
    EXPECT_EQ(0u, reply.data.size());
    EXPECT_TRUE(rxtest_WaitFor([] { return rxi_nCalls == 1; }, 2000));
    RxConnection *conn = findConn(0x100);
    ASSERT_NE(nullptr, conn);
    EXPECT_EQ(0x80001234u, conn->epoch);
    EXPECT_EQ(rxtest_FarPort(), conn->peer->port);
}

TEST_F(RxServerTest, CallNumbersOnAChannel)
{
    send(request(0x200, 2, 1, RXPT_DATA, RXF_LAST_PACKET, words({RXTEST_SLEEP, 1500})));
    ASSERT_TRUE(rxtest_WaitFor([&] {
        RxConnection *c = findConn(0x200);
        return c != NULL && c->call[0] != NULL && c->call[0]->state == RXCALL_ACTIVE;
    }, 3000));
    RxCall *old = findConn(0x200)->call[0];
    /* an older call number: spurious */
    int spurious = rx_stats.spuriousPacketsRead;
    send(request(0x200, 1, 1, RXPT_DATA, RXF_LAST_PACKET, words({RXTEST_ABORT, 0})));
    EXPECT_TRUE(rxtest_WaitFor([&] { return rx_stats.spuriousPacketsRead == spurious + 1; }, 3000));
    /* a newer one while the old call still runs: that call is dead and the
     * client is told to wait, for the call number after the current one */
    size_t before = rxraw_Sent().size();
    send(request(0x200, 3, 1, RXPT_DATA, RXF_LAST_PACKET, words({RXTEST_ABORT, 0})));
    int i = rxraw_WaitFor([](const RxRaw &r) { return r.h.type == RXPT_BUSY; }, 3000, before);
    ASSERT_GE(i, 0);
    EXPECT_EQ(3u, rxraw_Sent()[(size_t)i].h.callNumber);
    EXPECT_EQ(RXERR_CALL_DEAD, old->error);
}

TEST_F(RxServerTest, RefusedInputCreatesNothing)
{
    /* a security index the service has no object for (beyond its table) */
    send(request(0x300, 1, 1, RXPT_DATA, RXF_LAST_PACKET, words({RXTEST_ABORT, 0}), 5));
    /* a client packet for a connection of ours we never made */
    RxBytes notOurs = request(0x304, 1, 1, RXPT_DATA, 0, words({1}));
    notOurs[21] &= (unsigned char)~RXF_CLIENT_INITIATED;
    send(notOurs);
    /* too short to be anything */
    send(RxBytes(20, 0xff));
    /* another service id */
    RxBytes otherService = request(0x308, 1, 1, RXPT_DATA, RXF_LAST_PACKET, words({1}));
    otherService[27] = 99;
    send(otherService);
    rxtest_Sleep(300);
    EXPECT_EQ(0, rx_stats.nServerConns);
    EXPECT_EQ(0, rx_stats.nClientConns);
    EXPECT_TRUE(rxraw_Sent().empty());
}

TEST_F(RxServerTest, ConnectionLevelPackets)
{
    /* types 9 to 11 on call 0 are ignored */
    send(request(0x400, 1, 1, RXPT_DATA, RXF_LAST_PACKET, words({RXTEST_ABORT, 0})));
    ASSERT_GE(rxraw_WaitFor([](const RxRaw &r) { return r.h.type == RXPT_DATA; }, 3000), 0);
    size_t before = rxraw_Sent().size();
    for (uint8_t t : {9, 10, 11})
        send(request(0x400, 0, 0, t, 0, RxBytes()));
    /* a short abort is ignored rather than read past its end */
    send(request(0x400, 0, 0, RXPT_ABORT, 0, RxBytes{1, 2}));
    rxtest_Sleep(200);
    EXPECT_EQ(0, findConn(0x400)->error);
    /* any other type on call 0: a protocol error, with an abort */
    send(request(0x400, 0, 0, 12, 0, RxBytes()));
    int i = rxraw_WaitFor([](const RxRaw &r) { return r.h.type == RXPT_ABORT; }, 3000, before);
    ASSERT_GE(i, 0);
    RxRaw a = rxraw_Sent()[(size_t)i];
    EXPECT_EQ(0u, a.h.callNumber);
    EXPECT_EQ((uint32_t)RXERR_PROTOCOL, rxraw_Get32(a.data, 0));
    EXPECT_EQ(RXERR_PROTOCOL, findConn(0x400)->error);
    /* a connection in error answers with its abort */
    before = rxraw_Sent().size();
    send(request(0x400, 2, 1, RXPT_DATA, RXF_LAST_PACKET, words({RXTEST_ABORT, 0})));
    EXPECT_GE(rxraw_WaitFor([](const RxRaw &r) { return r.h.type == RXPT_ABORT; }, 3000, before), 0);

    /* an abort on call 0 gives the connection its code */
    send(request(0x404, 1, 1, RXPT_DATA, RXF_LAST_PACKET, words({RXTEST_ABORT, 0})));
    ASSERT_TRUE(rxtest_WaitFor([&] { return findConn(0x404) != NULL; }, 3000));
    send(request(0x404, 0, 0, RXPT_ABORT, 0, words({77})));
    EXPECT_TRUE(rxtest_WaitFor([&] { return findConn(0x404)->error == 77; }, 3000));
}

int32_t noop(RxCall *)
{
    return 0;
}

TEST_F(RxServerTest, InstallingServices)
{
    static RxSecurityObject *objs[1] = {rxtest_NullSecurity()};
    lx_log_clear();
    EXPECT_EQ(nullptr, rx_NewService(0, 0, "zero", objs, 1, noop));
    EXPECT_TRUE(lx_log_contains("rx_NewService:  service id for service zero is not non-zero.\n"));
    RxService *first = rx_NewService(0, 30, "first", objs, 1, noop);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(rx_socket, first->socket);
    EXPECT_EQ(1, first->maxProcs);
    EXPECT_EQ(60, first->idleDeadTime);
    EXPECT_EQ(first, rx_NewService(0, 30, "again", objs, 1, noop));
    EXPECT_TRUE(lx_log_contains("rx_NewService: tried to install service again with service id 30, "
                                "which is already in use for service first\n"));
    /* the test service and "first" are installed: 18 more fill the table */
    for (uint16_t id = 31; id < 31 + 18; id++)
        ASSERT_NE(nullptr, rx_NewService(0, id, "more", objs, 1, noop)) << id;
    EXPECT_EQ(nullptr, rx_NewService(0, 99, "too many", objs, 1, noop));
    EXPECT_TRUE(lx_log_contains("rx_NewService: cannot support > 20 services\n"));
    EXPECT_EQ(first, rxi_FindService(rx_socket, 30));
    EXPECT_EQ(nullptr, rxi_FindService(rx_socket, 99));
}

TEST_F(RxServerTest, AChallengeNeedsACallAndAClassThatAnswers)
{
    RxConnection *conn =
        rx_NewConnection(rxtest_FarHost(), rxtest_FarPort(), 7, rxtest_NullSecurity(), 0);
    RxRawHeader h;
    h.epoch = conn->epoch;
    h.cid = conn->cid;
    h.type = RXPT_CHALLENGE;
    h.serviceId = 7;
    RxBytes challenge = rxraw_Encode(h, RxBytes(16, 7));
    send(challenge);
    rxtest_Sleep(200);
    EXPECT_TRUE(rxraw_Sent().empty());
    /* with a call: the null class has no answer, and the challenge does
     * not go back as it came */
    RxCall *call = rx_NewCall(conn);
    send(challenge);
    rxtest_Sleep(200);
    for (const auto &r : rxraw_Sent())
        EXPECT_NE(RXPT_RESPONSE, r.h.type);
    EXPECT_EQ(0, conn->error);
    rx_EndCall(call, -1);
    rx_DestroyConnection(conn);
}

/* A class that refuses at one of its operations, as the ticket class does
 * when its connection data could not be had. */
const int32_t kRefused = 19270400;
int refuseConnection(RxSecurityObject *, RxConnection *)
{
    return kRefused;
}
int refusePacket(RxSecurityObject *, RxCall *, RxPacket *)
{
    return kRefused;
}

TEST_F(RxServerTest, AClientConnectionItsClassRefusedSendsNoData)
{
    struct Case {
        const char *name;
        bool atConnection;
    } cases[] = {{"new connection", true}, {"prepare packet", false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        rxtest_ClearSent();
        RxSecurityOps ops = {};
        if (k.atConnection)
            ops.op_NewConnection = refuseConnection;
        else
            ops.op_PreparePacket = refusePacket;
        RxSecurityObject obj = {&ops, NULL, 1};
        RxConnection *conn = rx_NewConnection(rxtest_FarHost(), rxtest_FarPort(), 7, &obj, 0);
        EXPECT_EQ(k.atConnection ? kRefused : 0, conn->error);
        /* more than one packet's worth, and the last packet too */
        std::vector<char> data(3000, 's');
        RxCall *call = rx_NewCall(conn);
        EXPECT_EQ(0, rx_Write(call, data.data(), (int)data.size()));
        EXPECT_EQ(kRefused, rx_EndCall(call, 0));
        /* a second call fails the same way */
        call = rx_NewCall(conn);
        rx_Write(call, data.data(), 10);
        EXPECT_EQ(kRefused, rx_EndCall(call, 0));
        rxtest_Sleep(200);
        for (const auto &r : rxraw_Sent()) {
            EXPECT_NE(RXPT_DATA, r.h.type);
            if (r.h.type == RXPT_ABORT) {
                EXPECT_EQ((uint32_t)kRefused, rxraw_Get32(r.data, 0));
            }
        }
        /* a connection refused from the start never sent anything */
        if (k.atConnection) {
            EXPECT_TRUE(rxraw_Sent().empty());
        }
        rx_DestroyConnection(conn);
    }
}

std::atomic<int> refusedServiceRuns;
int32_t countRun(RxCall *)
{
    refusedServiceRuns++;
    return 0;
}

TEST_F(RxServerTest, AServerConnectionItsClassRefusedServesNoCalls)
{
    static RxSecurityOps ops = {};
    ops.op_NewConnection = refuseConnection;
    static RxSecurityObject obj = {&ops, NULL, 1};
    static RxSecurityObject *objs[1] = {&obj};
    ASSERT_NE(nullptr, rx_NewService(0, 31, "refusing", objs, 1, countRun));
    auto call = [&](uint32_t number) {
        RxBytes req = request(0x400, number, 1, RXPT_DATA, RXF_LAST_PACKET,
                              words({RXTEST_ABORT, 0}));
        req[26] = 0;    /* service id 31, big-endian */
        req[27] = 31;
        send(req);
    };
    call(1);
    int i = rxraw_WaitFor([](const RxRaw &r) { return r.h.type == RXPT_ABORT; }, 3000);
    ASSERT_GE(i, 0);
    EXPECT_EQ((uint32_t)kRefused, rxraw_Get32(rxraw_Sent()[(size_t)i].data, 0));
    call(2);
    rxtest_Sleep(200);
    EXPECT_EQ(0, refusedServiceRuns.load());
    for (const auto &r : rxraw_Sent())
        EXPECT_NE(RXPT_DATA, r.h.type);
    RxConnection *conn = findConn(0x400);
    ASSERT_NE(nullptr, conn);
    EXPECT_EQ(kRefused, conn->error);
}

TEST_F(RxServerTest, TheReaperFreesIdleConnectionsAndPeers)
{
    send(request(0x600, 1, 1, RXPT_DATA, RXF_LAST_PACKET, words({RXTEST_ABORT, 0})));
    ASSERT_GE(rxraw_WaitFor([](const RxRaw &r) { return r.h.type == RXPT_DATA; }, 3000), 0);
    ASSERT_EQ(1, rx_stats.nServerConns);
    int peers = rx_stats.nPeerStructs;
    /* the finished call goes after its dead time, the idle connection
     * after 700 s, its peer 60 s after that */
    for (int s = 0; s < 800 && rx_stats.nServerConns != 0; s += 15) {
        rxtest_AdvanceMs(15000);
        rxtest_Sleep(5);
    }
    EXPECT_EQ(0, rx_stats.nServerConns);
    EXPECT_EQ(peers, rx_stats.nPeerStructs);
    for (int s = 0; s < 120 && rx_stats.nPeerStructs == peers; s += 15) {
        rxtest_AdvanceMs(15000);
        rxtest_Sleep(5);
    }
    EXPECT_EQ(peers - 1, rx_stats.nPeerStructs);
}

/* The dispatcher alone, called as the listener calls it, in a layer with
 * no threads: the test's allocation failures then hit the dispatcher's. */
class RxDispatchTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        rxtest_Enter();
        ASSERT_EQ(0, rx_Init(htons(7001)));
        objs[0] = rxtest_NullSecurity();
        ASSERT_NE(nullptr, rx_NewService(0, RXTEST_SERVICE, "rxtest", objs, 1, noop));
    }
    void TearDown() override { rxtest_Leave(); }
    /* a client's first packet of a call on a new connection */
    RxPacket *packet(uint32_t cid)
    {
        RxPacket *p = rxi_AllocPacket(RX_PACKET_CLASS_RECEIVE);
        p->header.epoch = 0x80005678;
        p->header.cid = cid;
        p->header.callNumber = 1;
        p->header.seq = 1;
        p->header.serial = 1;
        p->header.type = RXPT_DATA;
        p->header.flags = RXF_CLIENT_INITIATED | RXF_LAST_PACKET;
        p->header.serviceId = RXTEST_SERVICE;
        p->length = 8;
        rxi_EncodePacketHeader(p);
        return p;
    }
    /* A server connection with no call (made by a packet for the whole
     * connection), idle long enough for the reaper; NULL if none was made. */
    RxConnection *idleConnection(uint32_t cid)
    {
        RxPacket *p = packet(cid);
        p->header.callNumber = 0;
        p->header.type = 9;
        EXPECT_EQ(p, rxi_ReceivePacket(p, rx_socket, rxtest_FarHost(), rxtest_FarPort()));
        rxi_FreePacket(p);
        RxConnection *conn = rxLastConn;
        if (conn == NULL || conn->cid != cid)
            return NULL;
        conn->lastSendTime = rx_Seconds() - 1000;
        return conn;
    }
    RxSecurityObject *objs[1];
};

TEST_F(RxDispatchTest, NoMemoryForTheRecordsOfAPacketDropsIt)
{
    uint32_t host = rxtest_FarHost();
    uint16_t port = rxtest_FarPort();
    /* no memory for the new connection: dropped, nothing kept */
    RxPacket *p = packet(0x700);
    int64_t blocks = rxtest_AllocCount();
    rxtest_FailAllocs(1);
    EXPECT_EQ(p, rxi_ReceivePacket(p, rx_socket, host, port));
    rxtest_FailAllocs(0);
    EXPECT_EQ(0, rx_stats.nServerConns);
    EXPECT_EQ(blocks, rxtest_AllocCount());
    /* with memory the same packet makes the connection and a waiting call,
     * whose receive queue keeps it */
    EXPECT_EQ(nullptr, rxi_ReceivePacket(p, rx_socket, host, port));
    EXPECT_EQ(1, rx_stats.nServerConns);
    EXPECT_EQ(1, rx_nWaiting);
    /* a new call on another channel: no memory for its record */
    RxPacket *q = packet(0x701);
    rxtest_FailAllocs(1);
    EXPECT_EQ(q, rxi_ReceivePacket(q, rx_socket, host, port));
    rxtest_FailAllocs(0);
    RxConnection *conn = rxLastConn;
    ASSERT_NE(nullptr, conn);
    EXPECT_EQ(0x700u, conn->cid);
    EXPECT_EQ(nullptr, conn->call[1]);
    EXPECT_EQ(nullptr, rxi_ReceivePacket(q, rx_socket, host, port));
    EXPECT_NE(nullptr, conn->call[1]);
    EXPECT_EQ(2, rx_nWaiting);
}

/* A connection its owner destroys while a packet for it is being handled
 * (the dispatcher holding a reference) is still destroyed in the end. */
TEST_F(RxDispatchTest, AClientConnectionDestroyedDuringAPacketIsStillFreed)
{
    RxConnection *conn =
        rx_NewConnection(rxtest_FarHost(), rxtest_FarPort(), 7, rxtest_NullSecurity(), 0);
    RxCall *call = rx_NewCall(conn);
    /* the reply's first packet, from the server */
    RxPacket *p = rxi_AllocPacket(RX_PACKET_CLASS_RECEIVE);
    p->header.epoch = conn->epoch;
    p->header.cid = conn->cid | call->channel;
    p->header.callNumber = *call->callNumber;
    p->header.seq = 1;
    p->header.serial = 1;
    p->header.type = RXPT_DATA;
    p->header.flags = RXF_LAST_PACKET;
    p->header.serviceId = 7;
    p->length = 4;
    /* with no event record free the packet's delayed acknowledgement
     * allocates, which gives up the processor to the owner's destroy (the
     * call's keep-alive, which the reply cancels, would free one) */
    RX_CANCEL_EVENT(call->keepAliveEvent);
    std::vector<struct rxevent *> fillers;
    struct clock later = rxtest_Now();
    later.sec += 3600;
    while (rxevent_nFree > 0)
        fillers.push_back(rxevent_Post(&later, [](struct rxevent *, void *, void *) {}, NULL, NULL));
    std::thread owner = rxtest_QueuedTask([conn] { rx_DestroyConnection(conn); });
    RxPacket *back = rxi_ReceivePacket(p, rx_socket, rxtest_FarHost(), rxtest_FarPort());
    {
        RxOutside out;
        owner.join();
    }
    if (back != NULL)
        rxi_FreePacket(back);
    for (auto *e : fillers)
        rxevent_Cancel_1(e);
    char b[4];
    EXPECT_EQ(4, rx_Read(call, b, 4));
    EXPECT_EQ(0, rx_EndCall(call, 0));
    /* the ended call goes after its dead time, and the connection with it */
    rxtest_AdvanceMs(60000);
    rxi_ReapConnections(NULL, NULL, NULL);
    EXPECT_EQ(0, rx_stats.nClientConns);
}

#ifndef YEX_MP
/* A client seen at another address gets a new peer, whose record may have
 * to be made: the allocation may give up the processor, and the reaper
 * running meanwhile must not take the connection away.  (With real locks
 * the hash table's lock keeps the reaper out.) */
TEST_F(RxDispatchTest, AClientThatMovesKeepsItsConnectionWhileItsPeerIsMade)
{
    uint32_t host = rxtest_FarHost();
    uint16_t port = rxtest_FarPort();
    RxConnection *conn = idleConnection(0x800);
    ASSERT_NE(nullptr, conn);
    ASSERT_EQ(0, conn->refCount);

    std::thread reaper = rxtest_QueuedTask([] { rxi_ReapConnections(NULL, NULL, NULL); });
    uint16_t moved = htons((uint16_t)(ntohs(port) + 1));
    RxConnection *found = rxi_FindConnection(rx_socket, host, moved, RXTEST_SERVICE, 0x800,
                                             0x80005678, RXCONN_SERVER, 0);
    {
        RxOutside out;
        reaper.join();
    }
    ASSERT_EQ(conn, found);
    EXPECT_EQ(1, rx_stats.nServerConns);
    EXPECT_EQ(moved, conn->peer->port);
    EXPECT_EQ(1, conn->refCount);
}

/* a service's destroy hook that gives up the processor for a moment */
void sleepingHook(RxConnection *)
{
    get_current()->state = TASK_INTERRUPTIBLE;
    schedule_timeout(5);
}

/* The reaper destroys idle connections as it walks their chain; while a
 * destroy gives up the processor another task may destroy the next one. */
TEST_F(RxDispatchTest, TheReaperWalksOnSafelyAfterADestroyThatSlept)
{
    uint32_t host = rxtest_FarHost();
    uint16_t port = rxtest_FarPort();
    /* a client connection in the bucket of 0x900 (ids 1024 apart share one),
     * then the server connection, which goes before it in the chain */
    rx_nextCid = 0x900 + 1024 - (1u << RX_CIDSHIFT);
    RxConnection *client = rx_NewConnection(host, port, 7, rxtest_NullSecurity(), 0);
    ASSERT_EQ(0x900u + 1024, client->cid);
    RxConnection *server = idleConnection(0x900);
    ASSERT_NE(nullptr, server);
    ASSERT_EQ(client, server->next);

    RxService *service = rxi_FindService(rx_socket, RXTEST_SERVICE);
    service->destroyConnProc = sleepingHook;
    std::thread other = rxtest_QueuedTask([client] { rx_DestroyConnection(client); });
    rxi_ReapConnections(NULL, NULL, NULL);
    {
        RxOutside out;
        other.join();
    }
    service->destroyConnProc = NULL;
    EXPECT_EQ(0, rx_stats.nServerConns);
    EXPECT_EQ(0, rx_stats.nClientConns);
    EXPECT_EQ(nullptr, rx_connHashTable[(0x900 >> RX_CIDSHIFT) & rx_hashTableMask]);
}
#endif

} // namespace
