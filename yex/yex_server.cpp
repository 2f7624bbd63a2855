// Servers and their addresses: the two hash tables, address ranks, marking
// servers up and down with the down-time statistics, the periodic probes
// (and setting the clock from a file server), and dismantling servers.
#include "yex_vcache.h"

#include "yex_random.h"
#include "yex_uuid.h"

// Keeps the records of servers and of their addresses, and follows which of them answer. Lookups
// go through one hash of servers and one of addresses; each address points to the server that owns
// it, and making or renewing a server can move addresses from one record to another. Periodic
// probes feed their results into the up and down marking, which also keeps the down-time
// statistics and may adopt a server as the source of the clock. A record that loses an address is
// only flagged, and a later sweep, run with no table lock held, flushes it. Where both tables are
// locked, yex_xserver is taken before yex_xsrvAddr.
struct Lock yex_xserver, yex_xsrvAddr;
struct server *yex_servers[NSERVERS];
// Chained through next_bkt. The next_sa link is separate and strings together the addresses of one
// server, so an address can leave its server and still be found here.
struct srvAddr *yex_srvAddrs[NSERVERS];
// The server whose answers may set the clock. It is null until takeTime adopts one, and again
// after that server goes down or is freed.
struct server *yex_setTimeHost;
// The address total also sizes the snapshot that yex_CheckServers takes, so it has to grow with
// every address put in the hash.
int32_t yex_totalServers, yex_totalSrvAddrs;
int32_t yex_setTime;
int32_t PROBE_INTERVAL = 180;

// Internal flag: the server lost an address to another server record; the
// next probe round flushes it (and frees it once it has no address left).
#define SRVR_NEEDSFLUSH 2

namespace {

// Upper bounds in seconds, each included in its bucket: 600 falls in bucket 0, 601 in bucket 1,
// and anything above 28800 in bucket 6. Six bounds therefore need seven counters.
const int32_t downtimeBounds[6] = {600, 1800, 3600, 7200, 14400, 28800};

// Wider than the test in srvClass, which takes cell number 1 alone and ignores CPrimary.
int isPrimaryCell(const struct Cell *tc)
{
    return tc && (tc->cellNum == 1 || (tc->states & CPrimary));
}

// The port is in network byte order, as sa_portal is, so the two compare directly. Without a
// server or a cell the default port stands in.
uint16_t vlPortOf(const struct server *ts)
{
    return ts && ts->cell ? ts->cell->vlport : htons(YEX_VLPORT);
}

// The class selects a block of counters. An address without a server falls in one of the "other"
// classes, so the class must be taken while the address is still linked.
int srvClass(const struct srvAddr *sa)
{
    const struct server *ts = sa->server;
    int vl = sa->sa_portal == vlPortOf(ts);
    int primary = ts && ts->cell && ts->cell->cellNum == 1;
    if (primary)
        return vl ? YEX_SRVCLASS_VL_PRIMARY : YEX_SRVCLASS_FS_PRIMARY;
    return vl ? YEX_SRVCLASS_VL_OTHER : YEX_SRVCLASS_FS_OTHER;
}

// Callers hold yex_xsrvAddr.
struct srvAddr *findSrvAddr(uint32_t ip, uint16_t port)
{
    // The bucket depends on the IP address alone, so entries for different ports of one host share
    // a chain and the port has to be compared too.
    for (struct srvAddr *sa = yex_srvAddrs[SHash(ip)]; sa; sa = sa->next_bkt) {
        if (sa->sa_ip == ip && sa->sa_portal == port)
            return sa;
    }
    return nullptr;
}

// Callers hold yex_xserver (and yex_xsrvAddr for the address form).
struct server *findServer(uint32_t aserver, uint16_t aport, const struct yexUUID *uuidp)
{
    // Without a UUID the server is reached through its address. With one, aserver is ignored and
    // only multihomed records match; the port is checked against the first address, and a record
    // that has no addresses matches whatever the port.
    if (uuidp == nullptr) {
        struct srvAddr *sa = findSrvAddr(aserver, aport);
        return sa ? sa->server : nullptr;
    }
    for (struct server *ts = yex_servers[SHash_UUID(uuidp)]; ts; ts = ts->next) {
        if ((ts->flags & SRVR_MULTIHOMED) && yex_uuid_equal(&ts->sr_uuid, uuidp) &&
            (ts->addr == nullptr || ts->addr->sa_portal == aport))
            return ts;
    }
    return nullptr;
}

// The caller passes the hash because it depends on the kind of record: the UUID for a multihomed
// server, the first address for others. A UUID lookup searches only the UUID's bucket, so a record
// filed elsewhere would not be found.
void hashServer(struct server *ts, uint32_t hash)
{
    ts->next = yex_servers[hash];
    yex_servers[hash] = ts;
}

// Takes an address off its server's list (it stays in the address hash);
// the server is flushed later. Callers hold both tables for writing.
void unlinkSrvAddr(struct srvAddr *sap)
{
    struct server *ts = sap->server;
    if (ts) {
        for (struct srvAddr **sp = &ts->addr; *sp; sp = &(*sp)->next_sa) {
            if (*sp == sap) {
                *sp = sap->next_sa;
                break;
            }
        }
        // Set even if other addresses remain. The flush then drops what refers to the server but
        // keeps the record, which is freed only when its list is empty.
        ts->flags |= SRVR_NEEDSFLUSH;
    }
    sap->next_sa = nullptr;
    sap->server = nullptr;
}

// The address must be off any other list, since next_sa is overwritten. It goes to the front
// whatever its rank, so the list needs sorting afterwards.
void linkSrvAddr(struct server *ts, struct srvAddr *sap)
{
    sap->next_sa = ts->addr;
    ts->addr = sap;
    sap->server = ts;
}

// Gives a zeroed record that is counted but not yet in the hash; the caller files it and holds
// yex_xserver for writing. Running out of memory panics, so the result needs no null check.
struct server *newServerRecord(const char *what)
{
    auto *ts = static_cast<struct server *>(yex_osi_Alloc(sizeof(struct server)));
    if (ts == nullptr)
        osi_Panic("%s", what);
    memset(ts, 0, sizeof *ts);
    yex_totalServers++;
    return ts;
}

// Compares IP addresses only; ports play no part.
int inList(uint32_t ip, const uint32_t *addrs, int n)
{
    for (int i = 0; i < n; i++) {
        if (addrs[i] == ip)
            return 1;
    }
    return 0;
}

int flushing; // one sweep at a time: only the sweep frees servers

// Flushes every server that lost addresses to another record. Run where
// no module lock is held.
void flushDroppedServers(void)
{
    if (flushing)
        return;
    flushing = 1;
    // Each round starts again from the first bucket, because the lock is given up for the flush
    // and the record found may be freed by it. Clearing the flag before the flush is what lets the
    // loop end.
    for (;;) {
        struct server *found = nullptr;
        ObtainWriteLock(&yex_xserver, 230);
        for (int i = 0; i < NSERVERS && !found; i++) {
            for (struct server *ts = yex_servers[i]; ts; ts = ts->next) {
                if (ts->flags & SRVR_NEEDSFLUSH) {
                    ts->flags &= ~SRVR_NEEDSFLUSH;
                    found = ts;
                    break;
                }
            }
        }
        // yex_FlushServer takes yex_xserver itself, so it has to be released first.
        ReleaseWriteLock(&yex_xserver);
        if (found == nullptr)
            break;
        yex_FlushServer(found);
    }
    flushing = 0;
}

} // namespace

// An address that has lost its server is printed with an empty cell name and no flags.
void print_internet_address(const char *preamble, struct srvAddr *sa, const char *postamble, int flag)
{
    struct server *ts = sa->server;
    const char *cellname = ts && ts->cell ? ts->cell->cellName : "";
    yex_print_server_address(preamble, sa->sa_ip, cellname, ts ? ts->flags : 0, postamble, flag);
}

// Points into the live statistics, so callers update the counters in place. The class runs from 0
// to 3, the range that yex_CountServers walks.
int32_t *yex_ServerStats(int srvclass)
{
    return &yex_stats_cmperf.words[YEX_PERF_SRVSTATS + srvclass * YEX_SS_WORDS];
}

// ---- finding and making servers ----

struct server *yex_FindServer(uint32_t aserver, uint16_t aport, const struct yexUUID *uuidp, int32_t)
{
    // The locks cover only the search. The record is returned with neither a lock nor a reference
    // held on it.
    YEX_STATCNT(FindServer);
    ObtainReadLock(&yex_xserver);
    ObtainReadLock(&yex_xsrvAddr);
    struct server *ts = findServer(aserver, aport, uuidp);
    ReleaseReadLock(&yex_xsrvAddr);
    ReleaseReadLock(&yex_xserver);
    return ts;
}

struct server *yexi_GetServer(const uint32_t *aserverp, int32_t nservers, struct Cell *tcell, uint16_t aport,
                              const struct yexUUID *uuidp, int32_t addr_uniquifier)
{
    // Returns the matching record if it is still current, and otherwise creates or renews one and
    // gives it exactly the listed addresses. By address there must be one address; by UUID there
    // may be several.
    YEX_STATCNT(GetServer);
    struct server *oldts = nullptr, *newts, *orphts = nullptr, *ts;
    int newserver = 0;

    // Shared first, so that the common case of a known server need not shut out readers, while the
    // result of the search still holds after the upgrade to a write lock.
    ObtainSharedLock(&yex_xserver, 13);
    if (uuidp == nullptr) {
        if (nservers != 1)
            osi_Panic("yex_GetServer: incorect count of servers");
        ObtainReadLock(&yex_xsrvAddr);
        ts = findServer(aserverp[0], aport, nullptr);
        ReleaseReadLock(&yex_xsrvAddr);
        // A multihomed record does not satisfy a request by plain address. A new record is then
        // made below, and the address moves over to it.
        if (ts && !(ts->flags & SRVR_MULTIHOMED)) {
            ReleaseSharedLock(&yex_xserver);
            return ts;
        }
    } else {
        if (nservers <= 0)
            osi_Panic("yex_GetServer: incorrect count of servers");
        // The UUID form does not read the address hash, so yex_xsrvAddr is not needed here.
        ts = findServer(0, aport, uuidp);
        // An equal uniquifier means that the address list has not changed since it was recorded. A
        // record that has lost all its addresses is rebuilt even so.
        if (ts && ts->sr_addr_uniquifier == addr_uniquifier && ts->addr) {
            ReleaseSharedLock(&yex_xserver);
            return ts;
        }
        oldts = ts;
    }

    UpgradeSToWLock(&yex_xserver, 36);
    ObtainWriteLock(&yex_xsrvAddr, 116);
    if (oldts) {
        newts = oldts;
    } else {
        newts = newServerRecord("malloc of server struct");
        hashServer(newts, uuidp ? SHash_UUID(uuidp) : SHash(aserverp[0]));
        newserver = 1;
    }
    if (uuidp) {
        newts->sr_uuid = *uuidp;
        newts->sr_addr_uniquifier = addr_uniquifier;
        newts->flags |= SRVR_MULTIHOMED;
    }
    // Without a cell in the request, a known record keeps the cell it has.
    if (tcell)
        newts->cell = tcell;
    uint16_t fsport = tcell ? tcell->fsport : htons(YEX_FSPORT);

    for (int i = 0; i < nservers; i++) {
        struct srvAddr *sa = findSrvAddr(aserverp[i], aport);
        // This also picks up an address left in the hash without any server; unlinkSrvAddr accepts
        // that case.
        if (sa && sa->server != newts) {
            unlinkSrvAddr(sa);
            linkSrvAddr(newts, sa);
        } else if (sa == nullptr) {
            sa = static_cast<struct srvAddr *>(yex_osi_Alloc(sizeof(struct srvAddr)));
            if (sa == nullptr)
                osi_Panic("malloc of srvAddr struct");
            memset(sa, 0, sizeof *sa);
            sa->sa_ip = aserverp[i];
            sa->sa_portal = aport;
            uint32_t h = SHash(aserverp[i]);
            sa->next_bkt = yex_srvAddrs[h];
            yex_srvAddrs[h] = sa;
            yex_totalSrvAddrs++;
            linkSrvAddr(newts, sa);
        }
        // Keeps the states in step: a server marked down must not gain an address that looks up.
        if (newts->flags & SRVR_ISDOWN)
            sa->sa_flags |= SRVADDR_ISDOWN;
        if (uuidp)
            sa->sa_flags |= SRVADDR_MH;
        else
            sa->sa_flags &= ~SRVADDR_MH;
        sa->sa_flags &= ~SRVADDR_NOUSE; // a current address again
        // Rank 0 means not ranked yet, so a rank already set survives a renewal. File server
        // addresses are ranked by nearness; others get 10000 to 10126 at random, which spreads
        // clients over equal servers.
        if (sa->sa_iprank == 0) {
            if (aport == fsport)
                yex_SetServerPrefs(sa);
            else
                sa->sa_iprank = (uint16_t)(10000 + yex_randomMod127());
        }
    }
    // Linking put new addresses at the front, so the order by rank is restored before readers see
    // the list.
    yex_SortOneServer(newts);

    if (oldts) {
        // Addresses the server no longer lists move to one record of their
        // own, so that connections on them stay valid.
        struct srvAddr **sp = &oldts->addr;
        // The link sp moves on only past an address that stays. After a removal it already leads
        // to the next one.
        while (*sp) {
            struct srvAddr *sa = *sp;
            if (inList(sa->sa_ip, aserverp, nservers)) {
                sp = &sa->next_sa;
                continue;
            }
            *sp = sa->next_sa;
            // All dropped addresses share this one record. It is filed under the first of them and
            // is not multihomed, so requests by plain address can return it.
            if (orphts == nullptr) {
                orphts = newServerRecord("malloc of lo server struct");
                hashServer(orphts, SHash(sa->sa_ip));
                orphts->cell = oldts->cell;
            }
            linkSrvAddr(orphts, sa);
            sa->sa_flags |= SRVADDR_NOUSE;
            sa->sa_flags &= ~SRVADDR_MH;
        }
    }

    // Only a record made here is counted; a renewed one was counted when it was created.
    if (newserver) {
        int cls = aport == (tcell ? tcell->vlport : htons(YEX_VLPORT))
                      ? (tcell && tcell->cellNum == 1 ? YEX_SRVCLASS_VL_PRIMARY : YEX_SRVCLASS_VL_OTHER)
                      : (tcell && tcell->cellNum == 1 ? YEX_SRVCLASS_FS_PRIMARY : YEX_SRVCLASS_FS_OTHER);
        yex_ServerStats(cls)[YEX_SS_RECORDS]++;
    }
    if (orphts)
        yex_ServerStats(srvClass(orphts->addr))[YEX_SS_RECORDS]++;
    ReleaseWriteLock(&yex_xsrvAddr);
    ReleaseWriteLock(&yex_xserver);
    return newts;
}

// A cell number of 0 means no cell: the default ports then apply, and an existing record keeps its
// cell.
struct server *yex_GetServer(const uint32_t *aserverp, int32_t nservers, int32_t acell, uint16_t aport, int32_t,
                             const struct yexUUID *uuidp, int32_t addr_uniquifier)
{
    // The cell is found before the server table is taken (yex_xcell comes
    // first).
    struct Cell *tcell = acell ? yex_GetCell(acell, 0) : nullptr;
    return yexi_GetServer(aserverp, nservers, tcell, aport, uuidp, addr_uniquifier);
}

// ---- ranks ----

void yexi_SetServerIPRank(struct srvAddr *sa, uint32_t addr, uint32_t subnetmask)
{
    // Everything is compared in host byte order, so that the masks and shifts work on the leading
    // bits. An own address with first byte 172, for example, starts with bits 10 and gets the mask
    // 0xffff0000.
    uint32_t myAddr = ntohl(addr), subnet = ntohl(subnetmask), serverAddr = ntohl(sa->sa_ip);
    // the classful network: A, B or C by the leading bits
    uint32_t netMask = (myAddr >> 31) == 0 ? 0xff000000u : (myAddr >> 30) == 2 ? 0xffff0000u
                     : (myAddr >> 29) == 6 ? 0xffffff00u : 0;
    // On a different network this interface says nothing about nearness, and the rank stays as it
    // was.
    if ((serverAddr & netMask) != (myAddr & netMask))
        return;
    // Lower is better: 30000 for the same network, 20000 for the same subnet, 5000 for this very
    // host.
    uint16_t candidate = 30000;
    if ((serverAddr & subnet) == (myAddr & subnet)) {
        candidate = 20000;
        if (serverAddr == myAddr)
            candidate = 5000;
    }
    // The rank is only ever lowered, so with several interfaces the nearest one decides, whatever
    // their order.
    if (candidate < sa->sa_iprank)
        sa->sa_iprank = candidate;
}

void yex_SetServerPrefs(struct srvAddr *sa)
{
    YEX_STATCNT(SetServerPrefs);
    // The rank of a server on none of our networks. It must be set before the loop, which can only
    // lower it.
    sa->sa_iprank = 40000;
    // yexi_GetServer calls here with both server tables locked, so the interface lock comes after
    // them in the order.
    ObtainReadLock(&yex_xinterface);
    int n = yex_cb_interface.numberOfInterfaces;
    if (n > YEX_MAX_INTERFACE_ADDR)
        n = YEX_MAX_INTERFACE_ADDR;
    for (int i = 0; i < n; i++)
        yexi_SetServerIPRank(sa, (uint32_t)yex_cb_interface.addr_in[i], (uint32_t)yex_cb_interface.subnetmask[i]);
    ReleaseReadLock(&yex_xinterface);
    // Adds 0 to 14 so that clients do not all choose the same one of several equally near servers.
    // The steps between ranks are far larger, so a server on the subnet (20000 to 20014) stays
    // ahead of one on the network.
    sa->sa_iprank = (uint16_t)(sa->sa_iprank + yex_randomMod15());
}

void yex_SortOneServer(struct server *asp)
{
    // Moves the lowest remaining rank to the tail of a new list until the old one is empty: 30003,
    // 20007, 20001 becomes 20001, 20007, 30003. Equal ranks keep their order. The server's list is
    // incomplete meanwhile, so readers must be kept out.
    struct srvAddr *sorted = nullptr, **tail = &sorted;
    while (asp->addr) {
        struct srvAddr **lowp = &asp->addr;
        for (struct srvAddr **sp = &asp->addr; *sp; sp = &(*sp)->next_sa) {
            if ((*sp)->sa_iprank < (*lowp)->sa_iprank)
                lowp = sp;
        }
        struct srvAddr *low = *lowp;
        *lowp = low->next_sa;
        low->next_sa = nullptr;
        *tail = low;
        tail = &low->next_sa;
    }
    asp->addr = sorted;
}

void yex_SortServers(struct server *aservers[], int count)
{
    YEX_STATCNT(SortServers);
    // Sorts in place by the rank of each server's first address, which is its best once
    // yex_SortOneServer has run. A null entry ends the array early.
    for (int i = 0; i < count; i++) {
        if (aservers[i] == nullptr)
            break;
        int low = i;
        // One more than a 16-bit rank can hold, so a server without addresses gives way to one
        // that has some.
        uint32_t lowrank = aservers[i]->addr ? aservers[i]->addr->sa_iprank : 0x10000;
        for (int j = i + 1; j < count; j++) {
            if (aservers[j] == nullptr || aservers[j]->addr == nullptr)
                break;
            if (aservers[j]->addr->sa_iprank < lowrank) {
                lowrank = aservers[j]->addr->sa_iprank;
                low = j;
            }
        }
        if (low != i) {
            struct server *ts = aservers[i];
            aservers[i] = aservers[low];
            aservers[low] = ts;
        }
    }
}

// ---- up and down ----

void yex_MarkServerUpOrDown(struct srvAddr *sa, int a_isDown)
{
    // A server goes down with its last address and counts as up again with the first that returns,
    // but the down period runs until all are back. With two addresses lost at 100 and 160 and back
    // at 300 and 400, the flag is set from 160 to 300 and the period lasts 240 seconds.
    YEX_STATCNT(MarkServerUpOrDown);
    struct server *sv = sa->server;
    int32_t now = osi_Time();

    if (a_isDown & SRVR_ISDOWN) {
        if (sa->sa_flags & SRVADDR_ISDOWN)
            return;
        sa->sa_flags |= SRVADDR_ISDOWN;
        if (sv == nullptr)
            return;
        for (struct srvAddr *a = sv->addr; a; a = a->next_sa) {
            if (!(a->sa_flags & SRVADDR_ISDOWN))
                return;
        }
        sv->flags |= SRVR_ISDOWN;
        // Frees the role, so that takeTime can adopt another server.
        if (yex_setTimeHost == sv)
            yex_setTimeHost = nullptr;
        // A start time other than 0 means that a period is still running, for instance when only
        // some addresses had come back. It then goes on and is not counted twice.
        if (sv->lastDowntimeStart == 0) {
            // 0 is reserved for "no period", so a clock reading of 0 is stored as 1.
            sv->lastDowntimeStart = now ? now : 1;
            if (sv->flags & SRVR_ACTIVATED) {
                int32_t *st = yex_ServerStats(srvClass(sa));
                st[YEX_SS_DOWN]++;
                st[YEX_SS_UP]--;
            }
        }
        return;
    }

    if (!(sa->sa_flags & SRVADDR_ISDOWN))
        return;
    sa->sa_flags &= ~SRVADDR_ISDOWN;
    if (sv == nullptr)
        return;
    sv->flags &= ~SRVR_ISDOWN;
    for (struct srvAddr *a = sv->addr; a; a = a->next_sa) {
        if (a->sa_flags & SRVADDR_ISDOWN)
            return;
    }
    // Every address is up: the down period, when one was running, ends.
    if (sv->lastDowntimeStart == 0)
        return;
    int32_t len = now - sv->lastDowntimeStart;
    // The clock can be set back during the outage, by takeTime among others, and a negative length
    // would spoil the sums.
    if (len < 0)
        len = 0;
    sv->lastDowntimeStart = 0;
    sv->numDowntimeIncidents++;
    sv->sumOfDowntimes += len;
    if (!(sv->flags & SRVR_ACTIVATED))
        return;
    int32_t *st = yex_ServerStats(srvClass(sa));
    st[YEX_SS_UP]++;
    st[YEX_SS_DOWN]--;
    st[YEX_SS_DOWN_INCIDENTS]++;
    if (sv->numDowntimeIncidents == 1)
        st[YEX_SS_NEVER_DOWN]--;
    st[YEX_SS_DOWNTIME_SUM] += len;
    // The first incident of a class sets the minimum outright; compared with the initial 0, no
    // length would ever be smaller.
    if (st[YEX_SS_DOWN_INCIDENTS] == 1 || len < st[YEX_SS_DOWNTIME_MIN])
        st[YEX_SS_DOWNTIME_MIN] = len;
    if (len > st[YEX_SS_DOWNTIME_MAX])
        st[YEX_SS_DOWNTIME_MAX] = len;
    // Finds the first bound that is not exceeded: 2000 passes 600 and 1800 but not 3600, so it
    // lands in bucket 2.
    int b = 0;
    while (b < 6 && len > downtimeBounds[b])
        b++;
    st[YEX_SS_DOWNTIME_BUCKETS + b]++;
}

void yex_ServerDown(struct srvAddr *sa)
{
    YEX_STATCNT(ServerDown);
    struct server *aserver = sa->server;
    // Stops early for a loss already known, so the message is not repeated at each failed call.
    if (aserver == nullptr || (aserver->flags & SRVR_ISDOWN) || (sa->sa_flags & SRVADDR_ISDOWN))
        return;
    yex_MarkServerUpOrDown(sa, SRVR_ISDOWN);
    if (sa->sa_portal == vlPortOf(aserver))
        print_internet_address("yex: Lost contact with volume location server ", sa, "", 1);
    else
        print_internet_address("yex: Lost contact with file server ", sa, "", 1);
}

void yex_ActivateServer(struct srvAddr *sap)
{
    YEX_STATCNT(ActivateServer);
    struct server *aserver = sap->server;
    // A server enters the up and down counts once, at its first activation; yex_MarkServerUpOrDown
    // leaves the class counters alone until then.
    if (aserver == nullptr || (aserver->flags & SRVR_ACTIVATED))
        return;
    aserver->flags |= SRVR_ACTIVATED;
    aserver->activationTime = osi_Time();
    int32_t *st = yex_ServerStats(srvClass(sap));
    if (aserver->flags & SRVR_ISDOWN) {
        st[YEX_SS_DOWN]++;
    } else {
        st[YEX_SS_UP]++;
        st[YEX_SS_NEVER_DOWN]++;
    }
}

// ---- probes ----

void CheckVLServer(struct srvAddr *sa, struct Req *areq)
{
    struct server *aserver = sa->server;
    if (aserver == nullptr || aserver->cell == nullptr)
        return;
    // Only a server with some sign of being down is probed, and one flagged SRVR_ISGONE is left
    // alone.
    if (!((aserver->flags & SRVR_ISDOWN) || (sa->sa_flags & SRVADDR_ISDOWN)) || (aserver->flags & SRVR_ISGONE))
        return;
    struct Cell *tcell = aserver->cell;
    struct Conn *tc = yex_ConnByHost(aserver, tcell->vlport, tcell->cellNum, areq, 1, SHARED_LOCK);
    if (tc == nullptr)
        return;
    int32_t code;
    {
        // The global lock is given up while the call waits on the network. The dead time is cut to
        // 3 seconds so that a silent server does not hold up the round, then put back to 50 for
        // later users of the connection.
        osi_GlockDropped g;
        rx_SetConnDeadTime(tc->id, 3);
        code = VL_ProbeServer(tc->id);
        rx_SetConnDeadTime(tc->id, 50);
    }
    // Codes from -470 to -450 count as an answer, like 0. The connection is chosen by server, so
    // it may lead to another of its addresses; only the address really reached may be marked up.
    if ((code == 0 || (code <= -450 && code >= -470)) && tc->srvr == sa) {
        ObtainWriteLock(&yex_xserver, 244);
        ObtainWriteLock(&yex_xsrvAddr, 245);
        yex_MarkServerUpOrDown(sa, 0);
        ReleaseWriteLock(&yex_xsrvAddr);
        ReleaseWriteLock(&yex_xserver);
        print_internet_address("yex: volume location server ", sa, " is back up", 2);
    }
    yex_PutConn(tc, SHARED_LOCK);
}

namespace {

// head, a number in decimal, tail
void textOf(char *buf, size_t size, const char *head, uint32_t n, const char *tail)
{
    // The digits are built backwards from the end of num, and d points to the first of them.
    char num[16];
    const char *d = yex_cv2string(&num[sizeof num], n);
    size_t off = 0;
    const char *parts[3] = {head, d, tail};
    for (const char *part : parts) {
        size_t l = strlen(part);
        // Cuts the text so that the NUL still fits: with size 96 and 90 bytes written, a part of
        // 10 is cut to 5 and the NUL goes to index 95.
        if (off + l >= size)
            l = size - 1 - off;
        memcpy(buf + off, part, l);
        off += l;
    }
    buf[off] = 0;
}

// The clock from a probe's answer. Only an answer that the ticket class
// vouches for may move it: anyone can forge an unauthenticated one.
void takeTime(struct srvAddr *sa, struct server *ts, struct Conn *tc, const struct timeval *start,
              const struct timeval *end, uint32_t sec, uint32_t usec)
{
    // The answer is used only if the call began and ended within the same second, which bounds the
    // error that the network delay adds.
    if (!yex_setTime || start->tv_sec != end->tv_sec)
        return;
    // Once a time host is chosen, only its answers count. Without one, a server of a primary cell
    // may take the role.
    if (!(ts == yex_setTimeHost || (yex_setTimeHost == nullptr && isPrimaryCell(ts->cell))))
        return;
    if (tc->id == nullptr || tc->id->securityIndex == 0)
        return;
    // Positive when the local clock is ahead. A difference of one second either way is left alone.
    int32_t delta = (int32_t)end->tv_sec - (int32_t)sec;
    if (delta < -1 || delta > 1) {
        char msg[96];
        // A fast clock goes back by at most 10 seconds per answer: with a delta of 25 it is set 10
        // seconds back, and 15 remain for later probes. A slow clock is set ahead in one step.
        if (delta > 10) {
            sec = (uint32_t)(end->tv_sec - 10);
            textOf(msg, sizeof msg, "yex: setting clock back 10 seconds (of ", (uint32_t)(delta - 10), ", via ");
        } else if (delta > 0) {
            textOf(msg, sizeof msg, "yex: setting clock back ", (uint32_t)delta, " seconds (via ");
        } else {
            textOf(msg, sizeof msg, "yex: setting clock ahead ", (uint32_t)-delta, " seconds (via ");
        }
        struct timeval tv;
        tv.tv_sec = (time_t)sec;
        tv.tv_usec = (suseconds_t)usec;
        yex_osi_SetTime(&tv);
        yex_icl_Event2(yex_iclSetp, CM_TRACE_SETTIME, ICL_CM_TYPE(ICL_TYPE_INT32, ICL_TYPE_INT32, 0, 0),
                       (long)delta, (long)sec);
        print_internet_address(msg, sa, delta > 10 ? "); clock is still fast." : ").", 0);
    }
    // Adopted even if the clock needed no change, so that later rounds keep following the same
    // server.
    yex_setTimeHost = ts;
}

} // namespace

void yex_CheckServers(int adown, struct Cell *acellp)
{
    YEX_STATCNT(CheckServers);
    struct Req treq;
    // Comes first, while no table lock is held, because flushing takes those locks itself.
    flushDroppedServers();
    if (yex_InitReq(&treq, &yex_osi_cred))
        return;

    // Copies the address pointers under the locks and probes after releasing them, since the
    // probes block. An address that loses its server stays in the hash and is not freed here, so
    // the copied pointers remain usable.
    ObtainReadLock(&yex_xserver);
    ObtainReadLock(&yex_xsrvAddr);
    int32_t n = yex_totalSrvAddrs, j = 0;
    auto **addrs = static_cast<struct srvAddr **>(yex_osi_Alloc((size_t)n * sizeof(struct srvAddr *)));
    if (n > 0 && addrs == nullptr) {
        ReleaseReadLock(&yex_xsrvAddr);
        ReleaseReadLock(&yex_xserver);
        return;
    }
    for (int i = 0; i < NSERVERS; i++) {
        for (struct srvAddr *sa = yex_srvAddrs[i]; sa && j < n; sa = sa->next_bkt)
            addrs[j++] = sa;
    }
    ReleaseReadLock(&yex_xsrvAddr);
    ReleaseReadLock(&yex_xserver);

    for (int i = 0; i < j; i++) {
        struct srvAddr *sa = addrs[i];
        struct server *ts = sa->server;
        // The address may have been taken off its server since the copy was made, or earlier.
        if (ts == nullptr)
            continue;
        if (acellp && acellp != ts->cell)
            continue;
        if ((adown && !(sa->sa_flags & SRVADDR_ISDOWN)) || (!adown && (sa->sa_flags & SRVADDR_ISDOWN)))
            continue;
        // A VL server is told by its cell's VL port.
        if (sa->sa_portal == vlPortOf(ts)) {
            CheckVLServer(sa, &treq);
            continue;
        }
        if (ts->cell == nullptr)
            continue;
        struct Cell *tcell = ts->cell;
        struct User *tu = yex_GetUser(treq.uid, tcell->cellNum, SHARED_LOCK);
        struct Conn *tc = yex_ConnBySA(sa, tcell->fsport, tcell->cellNum, tu, 1, 1, SHARED_LOCK);
        yex_PutUser(tu, SHARED_LOCK);
        if (tc == nullptr)
            continue;
        ts = sa->server; // re-read after every blocking step
        int setdead = 0;
        // An address believed up is worth a call only if its server still owes us callbacks or
        // sets our clock. One marked down is always tried, with the short dead time.
        if (!(sa->sa_flags & SRVADDR_ISDOWN)) {
            if (ts == nullptr || (!HaveCallBacksFrom(ts) && ts != yex_setTimeHost)) {
                yex_PutConn(tc, SHARED_LOCK);
                continue;
            }
        } else {
            setdead = 1;
        }
        struct timeval start, end;
        uint32_t sec = 0, usec = 0;
        int32_t code;
        yex_RPCTimingBegin(&start);
        {
            osi_GlockDropped g;
            if (setdead)
                rx_SetConnDeadTime(tc->id, 3);
            code = RXYEX_GetTime(tc->id, &sec, &usec);
            if (setdead)
                rx_SetConnDeadTime(tc->id, 50);
        }
        do_gettimeofday(&end);
        yex_RPCTimingEnd(yex_FSRPCTiming(YEX_STATS_FS_RPCIDX_GETTIME), &start, code);
        ts = sa->server;
        if (code == 0 && ts)
            takeTime(sa, ts, tc, &start, &end, sec, usec);
        // A positive error code still proves that the server answered; only negative codes are
        // treated as a failure to reach it.
        if (code >= 0 && (sa->sa_flags & SRVADDR_ISDOWN) && tc->srvr == sa) {
            print_internet_address("yex: file server ", sa, " is back up", 2);
            ObtainWriteLock(&yex_xserver, 244);
            ObtainWriteLock(&yex_xsrvAddr, 245);
            yex_MarkServerUpOrDown(sa, 0);
            ReleaseWriteLock(&yex_xsrvAddr);
            ReleaseWriteLock(&yex_xserver);
            if (yex_hmWaiters)
                yex_osi_Wakeup(&yex_hmWaiters);
        } else if (code < 0) {
            yex_ServerDown(sa);
            ForceNewConnections(sa);
        }
        yex_PutConn(tc, SHARED_LOCK);
    }
    yex_osi_Free(addrs, (size_t)n * sizeof(struct srvAddr *));
}

// 1 when some status entry holds an unexpired promise from the server
// outside read-only volumes.
int HaveCallBacksFrom(struct server *aserver)
{
    int32_t now = osi_Time();
    for (int i = 0; i < VCSIZE; i++) {
        for (struct VCache *tvc = yex_vhashT[i]; tvc; tvc = tvc->hnext) {
            // A promise that expires in the current second still counts as held.
            if (tvc->callback == aserver && tvc->cbExpires >= now && !(tvc->states & YEX_VRO))
                return 1;
        }
    }
    return 0;
}

// ---- dismantling ----

void yex_RemoveSrvAddr(struct srvAddr *sap)
{
    ObtainWriteLock(&yex_xserver, 246);
    ObtainWriteLock(&yex_xsrvAddr, 247);
    unlinkSrvAddr(sap);
    ReleaseWriteLock(&yex_xsrvAddr);
    ReleaseWriteLock(&yex_xserver);
    // Must follow both releases, since the sweep locks yex_xserver again. It frees the server if
    // this was its last address.
    flushDroppedServers();
}

void yex_FlushServer(struct server *srvp)
{
    YEX_STATCNT(FlushServer);
    // What refers to the server is cleared first, and the record is unlinked and freed only if it
    // has no addresses. The caller must hold neither yex_xvcb nor yex_xserver.
    yex_ResetVolumes(srvp);
    yex_FlushServerCBs(srvp);
    ObtainWriteLock(&yex_xvcb, 300);
    struct CBR *cbr = srvp->cbrs;
    srvp->cbrs = nullptr;
    while (cbr) {
        struct CBR *next = cbr->next;
        yex_FreeCBR(cbr);
        cbr = next;
    }
    ReleaseWriteLock(&yex_xvcb);
    if (srvp->addr)
        return;
    yex_RemoveCellEntry(srvp);
    ObtainWriteLock(&yex_xserver, 248);
    // Tested again because yex_xserver was not held since the first test, and yexi_GetServer may
    // have renewed the record in between.
    if (srvp->addr) {
        // it was given addresses again meanwhile
        ReleaseWriteLock(&yex_xserver);
        return;
    }
    struct server **sp;
    // Every bucket is searched, because a record may be filed under its first address, which it no
    // longer has.
    for (int i = 0; i < NSERVERS; i++) {
        for (sp = &yex_servers[i]; *sp; sp = &(*sp)->next) {
            if (*sp == srvp) {
                *sp = srvp->next;
                goto unlinked;
            }
        }
    }
unlinked:
    // Cleared before the free, or takeTime would go on comparing against a dead pointer.
    if (yex_setTimeHost == srvp)
        yex_setTimeHost = nullptr;
    yex_totalServers--;
    ReleaseWriteLock(&yex_xserver);
    yex_osi_Free(srvp, sizeof(struct server));
}

// ---- statistics ----

void yex_CountServers(void)
{
    YEX_STATCNT(CountServers);
    int32_t now = osi_Time();
    for (int c = 0; c < 4; c++) {
        int32_t *st = yex_ServerStats(c);
        // These figures are worked out afresh from the records at each call; the incident and
        // down-time counters kept by yex_MarkServerUpOrDown are left as they are.
        st[YEX_SS_UPTIME_SUM] = st[YEX_SS_UPTIME_MIN] = st[YEX_SS_UPTIME_MAX] = 0;
        for (int b = 0; b < 6; b++)
            st[YEX_SS_DOWNCOUNT_BUCKETS + b] = 0;
    }
    int seen[4] = {0, 0, 0, 0};
    int32_t longest = 0;
    ObtainReadLock(&yex_xserver);
    for (int i = 0; i < NSERVERS; i++) {
        int32_t chain = 0;
        for (struct server *ts = yex_servers[i]; ts; ts = ts->next) {
            // Counted before the test below, so servers never activated still add to the chain
            // length.
            chain++;
            if (!(ts->flags & SRVR_ACTIVATED) || ts->cell == nullptr || ts->addr == nullptr)
                continue;
            int c = srvClass(ts->addr);
            int32_t *st = yex_ServerStats(c);
            // Time since activation; periods of down time are not subtracted.
            int32_t up = now - ts->activationTime;
            st[YEX_SS_UPTIME_SUM] += up;
            // The first server of a class sets the minimum, which would otherwise stay at the 0
            // written above.
            if (!seen[c]++ || up < st[YEX_SS_UPTIME_MIN])
                st[YEX_SS_UPTIME_MIN] = up;
            if (up > st[YEX_SS_UPTIME_MAX])
                st[YEX_SS_UPTIME_MAX] = up;
            int32_t k = ts->numDowntimeIncidents;
            // Buckets by number of incidents: none, 1, 2 to 5, 6 to 10, 11 to 50, and more. A
            // server with 7 incidents goes to bucket 3.
            int b = k == 0 ? 0 : k == 1 ? 1 : k <= 5 ? 2 : k <= 10 ? 3 : k <= 50 ? 4 : 5;
            st[YEX_SS_DOWNCOUNT_BUCKETS + b]++;
        }
        if (chain > longest)
            longest = chain;
    }
    ReleaseReadLock(&yex_xserver);
    yex_stats_cmperf.words[YEX_PERF_SRV_CHAIN] = longest;
    if (longest > yex_stats_cmperf.words[YEX_PERF_SRV_CHAIN_HWM])
        yex_stats_cmperf.words[YEX_PERF_SRV_CHAIN_HWM] = longest;
}
