/* Users and the access cache: records per (PAG or uid, cell), the primary
 * mark, token expiry, the collection of idle records and their
 * connections, and the access-cache entries with their blocks. */
#include "tests/yex/cmtest.h"

#include <arpa/inet.h>

#include <algorithm>

#include "rxkad/rx_null.h"
#include "tests/kernel/ktest.h"

namespace {

class UserTest : public CMTest {
  protected:
    /* a connection of the user to a made-up file server (no call is made) */
    struct Conn *connOf(struct User *tu, const char *dotted)
    {
        uint32_t ip = cmtest_Addr(dotted);
        struct server *ts = yex_GetServer(&ip, 1, 0, htons(YEX_FSPORT), 0, nullptr, 0);
        return yex_ConnBySA(ts->addr, htons(YEX_FSPORT), 1, tu, 0, 1, 0);
    }
    int records(int32_t uid)
    {
        int n = 0;
        for (struct User *tu = yex_users[UHash(uid)]; tu; tu = tu->next)
            n += tu->uid == uid;
        return n;
    }
};

int holds, releases;
void hold(struct Exporter *) { holds++; }
void rele(struct Exporter *) { releases++; }

TEST_F(UserTest, RecordsPerUidAndCell)
{
    const int32_t u = 0x41000007;
    struct User *any = yex_GetUser(u, -1, 0);
    EXPECT_EQ(-1, any->cell);
    EXPECT_EQ(-1, any->vid);
    EXPECT_EQ(1, any->refCount);
    // an unbound record is bound by the first lookup with a cell
    EXPECT_EQ(any, yex_GetUser(u, 5, 0));
    EXPECT_EQ(5, any->cell);
    EXPECT_EQ(2, any->refCount);
    struct User *seven = yex_GetUser(u, 7, 0);
    EXPECT_NE(any, seven);
    EXPECT_EQ(7, seven->cell);
    EXPECT_EQ(2, records(u));
    // -1 finds the first record of the chain, whatever its cell
    EXPECT_EQ(seven, yex_FindUser(u, -1, 0));
    EXPECT_EQ(any, yex_FindUser(u, 5, 0));
    EXPECT_EQ(nullptr, yex_FindUser(u, 9, 0));
    EXPECT_EQ(nullptr, yex_FindUser(u + 16, -1, 0)) << "same chain, another uid";
    EXPECT_EQ(2, yex_stats_cmperf.words[YEX_PERF_PAG_CREATED]);

    // a record made beside one with an exporter shares it, held once more
    struct ExporterOps ops = {nullptr, hold, rele};
    struct Exporter exp = {};
    exp.exp_op = &ops;
    seven->exporter = &exp;
    struct User *nine = yex_GetUser(u, 9, 0);
    EXPECT_EQ(&exp, nine->exporter);
    EXPECT_EQ(1, holds);
    for (struct User *tu : {any, any, any, seven, seven, nine})
        yex_PutUser(tu, 0);
    yex_GCUserData(1);
    EXPECT_EQ(0, records(u));
    EXPECT_EQ(2, releases);
}

TEST_F(UserTest, PrimaryMark)
{
    const int32_t u = 1234;
    struct User *a = yex_GetUser(u, 1, 0), *b = yex_GetUser(u, 2, 0);
    yex_SetPrimary(a, 0);
    EXPECT_TRUE(a->states & UPrimary) << "no other primary: this one is";
    yex_SetPrimary(b, 0);
    EXPECT_TRUE(b->states & UPrimary) << "a primary without tokens does not count";
    EXPECT_FALSE(a->states & UPrimary);
    b->states |= UHasTokens;
    yex_SetPrimary(a, 0);
    EXPECT_FALSE(a->states & UPrimary) << "a primary with tokens keeps the mark";
    EXPECT_TRUE(b->states & UPrimary);
    yex_SetPrimary(a, 1);
    EXPECT_TRUE(a->states & UPrimary);
    EXPECT_FALSE(b->states & UPrimary);
}

TEST_F(UserTest, CollectionOfIdleRecords)
{
    ktest::HeldClock held;
    int32_t now = osi_Time();
    struct {
        int32_t uid;
        bool tokens;
        int32_t age;    /* seconds since the token ended, or since it was set */
        bool held, heldConn;
        bool freedUnforced, freedForced;
    } cases[] = {
        {101, true, 7199, false, false, false, false},
        {102, true, 7201, false, false, true, true},
        {103, true, 99999, true, false, false, false},
        {104, false, 10, false, false, false, true},
        {106, false, 7201, false, false, true, true},
        {107, true, 7201, false, true, false, false},
    };
    for (auto &c : cases) {
        struct User *tu = yex_GetUser(c.uid, 1, 0);
        if (c.tokens) {
            tu->states |= UHasTokens;
            tu->vid = c.uid;
            tu->ct.EndTimestamp = now - c.age;
        } else {
            tu->tokenTime = now - c.age;
        }
        struct Conn *tc = connOf(tu, "10.8.0.1");
        ASSERT_NE(nullptr, tc);
        if (!c.heldConn)
            yex_PutConn(tc, 0);
        if (!c.held)
            yex_PutUser(tu, 0);
    }
    yex_GCUserData(0);
    for (auto &c : cases)
        EXPECT_EQ(c.freedUnforced ? 0 : 1, records(c.uid)) << c.uid;
    yex_GCUserData(1);
    for (auto &c : cases)
        EXPECT_EQ(c.freedForced ? 0 : 1, records(c.uid)) << c.uid;

    // the connections of freed users went with them; a held one stays
    struct server *ts = yex_FindServer(cmtest_Addr("10.8.0.1"), htons(YEX_FSPORT), nullptr, 0);
    std::vector<int32_t> users;
    for (struct Conn *tc = ts->addr->conns; tc; tc = tc->next)
        users.push_back(tc->user->uid);
    std::sort(users.begin(), users.end());
    EXPECT_EQ((std::vector<int32_t>{101, 103, 107}), users);

    // once nothing is held, forced collection takes every record without
    // tokens, and their connections
    for (struct Conn *tc = ts->addr->conns; tc; tc = tc->next) {
        if (tc->refCount)
            yex_PutConn(tc, 0);
        tc->user->states &= ~UHasTokens;
        while (tc->user->refCount > 0)
            yex_PutUser(tc->user, 0);
    }
    yex_GCUserData(1);
    for (auto &c : cases)
        EXPECT_EQ(0, records(c.uid));
    EXPECT_EQ(nullptr, ts->addr->conns);
}

TEST_F(UserTest, ExpiredTokensTurnBad)
{
    ktest::HeldClock held;
    int32_t now = osi_Time();
    struct User *fresh = yex_GetUser(201, 1, 0), *old = yex_GetUser(202, 1, 0), *none = yex_GetUser(203, 1, 0);
    fresh->vid = 201;
    fresh->ct.EndTimestamp = now + 10;
    old->vid = 202;
    old->ct.EndTimestamp = now - 1;
    none->ct.EndTimestamp = now - 1;    /* no server-side id: nothing to expire */
    for (struct User *tu : {fresh, old, none})
        tu->states |= UHasTokens;
    yex_CheckTokenCache();
    EXPECT_FALSE(fresh->states & UTokensBad);
    EXPECT_EQ(UHasTokens | UTokensBad, old->states & (UHasTokens | UTokensBad | UNeedsReset));
    EXPECT_FALSE(none->states & UTokensBad);
    lx_clock_advance_ms(11000);
    yex_CheckTokenCache();
    EXPECT_TRUE(fresh->states & UTokensBad);

    // the next connection made for the user carries no token
    struct User *tu = old;
    uint32_t ip = cmtest_Addr("10.8.1.1");
    struct server *ts = yex_GetServer(&ip, 1, 0, htons(YEX_FSPORT), 0, nullptr, 0);
    struct Conn *tc = yex_ConnBySA(ts->addr, htons(YEX_FSPORT), 1, tu, 0, 1, 0);
    ASSERT_NE(nullptr, tc);
    EXPECT_EQ(RX_NULL_SECURITY_INDEX, tc->id->securityIndex);
    EXPECT_EQ(-1, tu->vid);
    yex_PutConn(tc, 0);

    // statistics of the records with server-side ids
    fresh->states &= ~UTokensBad;
    yex_ComputePAGStats();
    EXPECT_EQ(1, yex_stats_cmperf.words[YEX_PERF_PAG_UIDS]);
    EXPECT_EQ(1, yex_stats_cmperf.words[YEX_PERF_PAG_TOKENS]);
}

TEST_F(UserTest, AccessCache)
{
    rxtest_StopRx(); // nothing else allocates meanwhile
    int64_t baseline = rxtest_AllocCount();
    struct Axs *head = nullptr;
    for (int32_t uid = 1; uid <= 5; uid++) {
        struct Axs *a = axs_Alloc();
        EXPECT_EQ(-2, a->uid);
        EXPECT_EQ(0u, a->axess);
        a->uid = uid;
        a->axess = (uint32_t)uid * 10;
        a->next = head;
        head = a;
    }
    // 5 4 3 2 1: finding 3 moves it to the front, the others keep their order
    struct Axs *three = yex_FindAxs(&head, 3);
    ASSERT_NE(nullptr, three);
    EXPECT_EQ(30u, three->axess);
    std::vector<int32_t> order;
    for (struct Axs *a = head; a; a = a->next)
        order.push_back(a->uid);
    EXPECT_EQ((std::vector<int32_t>{3, 5, 4, 2, 1}), order);
    EXPECT_EQ(three, yex_FindAxs(&head, 3));
    EXPECT_EQ(nullptr, yex_FindAxs(&head, 9));

    // removal anywhere in the list, and of what is not on it
    yex_RemoveAxs(&head, head->next->next);
    yex_RemoveAxs(&head, nullptr);
    order.clear();
    for (struct Axs *a = head; a; a = a->next)
        order.push_back(a->uid);
    EXPECT_EQ((std::vector<int32_t>{3, 5, 2, 1}), order);
    yex_FreeAllAxs(&head);
    EXPECT_EQ(nullptr, head);

    // a block holds 83 entries: the 84th starts a second one
    std::vector<struct Axs *> taken;
    for (int i = 0; i < NAXSs; i++)
        taken.push_back(axs_Alloc());
    EXPECT_EQ(1, yex_xaxscnt);
    taken.push_back(axs_Alloc());
    EXPECT_EQ(2, yex_xaxscnt);
    shutdown_xscache();
    EXPECT_EQ(0, yex_xaxscnt);
    EXPECT_EQ(baseline, rxtest_AllocCount());
}

}  // namespace
