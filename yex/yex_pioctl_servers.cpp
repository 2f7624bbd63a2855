// Control operations on servers and on the Rx layer: probes and the list
// of servers down, server ranks (read and set, with the re-sorting of the
// server lists that depend on them), the client addresses advertised to
// servers, Rx window and packet settings, RPC statistics and the
// encryption switch.
#include "yex_pioctl.h"

#include "rx/rx_packet.h"
#include "rxstat/rx_rpcstats.h"
#include "yex_random.h"

namespace {

// One server rank (8 bytes): address (network order), rank, two spare
// bytes (0 out, ignored in).
struct RankEntry {
    uint32_t host;
    uint16_t rank;
    uint16_t spare;
};
static_assert(sizeof(struct RankEntry) == 8, "a rank entry is 8 bytes");

// The new form of the probe request.
#define YEX_PROBE_MAGIC 0x12345678u
#define YEX_PROBE_NAMELEN 128
#define YEX_PROBE_HAVENAME 132
#define YEX_PROBE_INTERVAL 136
#define YEX_PROBE_FLAGS 140
#define YEX_PROBE_LISTONLY 1 // list the servers down, probe nothing
#define YEX_PROBE_CELL1 2    // no cell named: the primary cell
// The longest interval between probes of servers down: the daemon adds it
// to the clock.
#define YEX_PROBE_MAXINTERVAL (24 * 3600)

// An answer of server ranks stops once it is this long: the next entry
// would not fit what a caller can be given.
#define YEX_SPREFS_FULL 1342

// An address of a server: a file server's when its port is its cell's
// file-server port or 7000 (without a cell: 7000). Callers hold
// yex_xserver.
int isFileServerAddr(const struct srvAddr *sa)
{
    const struct server *ts = sa->server;
    if (sa->sa_portal == htons(YEX_FSPORT))
        return 1;
    return ts && ts->cell && sa->sa_portal == ts->cell->fsport;
}

int kindMatches(const struct srvAddr *sa, int vlflag)
{
    return isFileServerAddr(sa) ? !vlflag : vlflag;
}

// A rank and its jitter, held below the top (a wrap would make it best).
uint16_t jittered(uint16_t rank)
{
    uint32_t r = (uint32_t)rank + (uint32_t)yex_randomMod15();
    return (uint16_t)(r > 0xffff ? 0xffff : r);
}

// A volume's sites re-sorted by rank (as yex_SortServers does), each
// site's state moving with its server.
void sortSites(struct Volume *tv)
{
    for (int i = 0; i < YEX_MAXHOSTS; i++) {
        if (tv->serverHost[i] == nullptr)
            break;
        int low = i;
        uint32_t lowrank = tv->serverHost[i]->addr ? tv->serverHost[i]->addr->sa_iprank : 0x10000;
        for (int j = i + 1; j < YEX_MAXHOSTS; j++) {
            if (tv->serverHost[j] == nullptr || tv->serverHost[j]->addr == nullptr)
                break;
            if (tv->serverHost[j]->addr->sa_iprank < lowrank) {
                lowrank = tv->serverHost[j]->addr->sa_iprank;
                low = j;
            }
        }
        if (low != i) {
            struct server *ts = tv->serverHost[i];
            int32_t st = tv->status[i];
            tv->serverHost[i] = tv->serverHost[low];
            tv->status[i] = tv->status[low];
            tv->serverHost[low] = ts;
            tv->status[low] = st;
        }
    }
}

int cellListed(int32_t cell, const int32_t *cells, int n)
{
    for (int i = 0; i < n; i++) {
        if (cells[i] == cell)
            return 1;
    }
    return 0;
}

} // namespace

// Re-sorts the lists that depend on the ranks of these cells' servers:
// the cells' VL servers, or the sites of their volumes.
void ReSortCells(int count, int32_t *cells, int vlflag)
{
    if (vlflag) {
        ObtainWriteLock(&yex_xcell, 1200);
        for (int i = 0; i < count; i++) {
            struct Cell *tcell = yex_GetCellNoLock(cells[i], WRITE_LOCK);
            if (tcell)
                yex_SortServers(tcell->cellHosts, YEX_MAXCELLHOSTS);
        }
        ReleaseWriteLock(&yex_xcell);
        return;
    }
    ObtainReadLock(&yex_xvolume);
    for (int i = 0; i < NVOLS; i++) {
        for (struct Volume *tv = yex_volumes[i]; tv; tv = tv->next) {
            if (!cellListed(tv->cell, cells, count))
                continue;
            ObtainWriteLock(&tv->lock, 1201);
            sortSites(tv);
            ReleaseWriteLock(&tv->lock);
        }
    }
    ReleaseReadLock(&yex_xvolume);
}

void yex_setsprefs(const char *entries, int count, int vlflag)
{
    int32_t touched[32];
    int ntouched = 0;
    for (int i = 0; i < count; i++) {
        struct RankEntry e;
        memcpy(&e, entries + 8 * i, sizeof e);
        struct srvAddr *found = nullptr;
        ObtainWriteLock(&yex_xserver, 1202);
        ObtainWriteLock(&yex_xsrvAddr, 1203);
        for (struct srvAddr *sa = yex_srvAddrs[SHash(e.host)]; sa; sa = sa->next_bkt) {
            if (sa->sa_ip == e.host && kindMatches(sa, vlflag)) {
                found = sa;
                break;
            }
        }
        int32_t cell = -1;
        if (found) {
            found->sa_iprank = jittered(e.rank);
            if (found->server) {
                yex_SortOneServer(found->server);
                if (found->server->cell)
                    cell = found->server->cell->cellNum;
            }
        }
        ReleaseWriteLock(&yex_xsrvAddr);
        ReleaseWriteLock(&yex_xserver);
        if (found) {
            if (cell != -1 && !cellListed(cell, touched, ntouched)) {
                touched[ntouched++] = cell;
                if (ntouched == 32) {
                    ReSortCells(ntouched, touched, vlflag);
                    ntouched = 0;
                }
            }
            continue;
        }
        // A server of this one address and no cell, ranked as asked.
        uint16_t port = htons(vlflag ? YEX_VLPORT : YEX_FSPORT);
        struct server *ts = yex_GetServer(&e.host, 1, 0, port, WRITE_LOCK, nullptr, 0);
        ObtainWriteLock(&yex_xserver, 1204);
        ObtainWriteLock(&yex_xsrvAddr, 1205);
        for (struct srvAddr *sa = ts->addr; sa; sa = sa->next_sa) {
            if (sa->sa_ip == e.host && sa->sa_portal == port)
                sa->sa_iprank = jittered(e.rank);
        }
        yex_SortOneServer(ts);
        ReleaseWriteLock(&yex_xsrvAddr);
        ReleaseWriteLock(&yex_xserver);
    }
    ReSortCells(ntouched, touched, vlflag);
}

// ---- servers ----

YEX_PIOCTL_HANDLER(PCheckServers)
{
    (void)avc, (void)afun, (void)areq;
    YEX_STATCNT(PCheckServers);
    if (!yex_resourcesReady)
        return EIO;
    uint32_t flags;
    int haveName;
    const char *name = ain + 4;
    if (pioctl_GetU32(ain) == YEX_PROBE_MAGIC) {
        int32_t interval = (int32_t)pioctl_GetU32(ain + YEX_PROBE_INTERVAL);
        if (interval >= 0) {
            if (interval > 0) {
                if (!yex_osi_suser(*acred))
                    return EACCES;
                if (interval > YEX_PROBE_MAXINTERVAL)
                    return EINVAL;
            }
            pioctl_PutU32(aout, (uint32_t)PROBE_INTERVAL);
            *aoutSize = 4;
            if (interval > 0)
                PROBE_INTERVAL = interval;
            return 0;
        }
        haveName = pioctl_GetU32(ain + YEX_PROBE_HAVENAME) != 0;
        flags = pioctl_GetU32(ain + YEX_PROBE_FLAGS) & 0xff;
        if (haveName && memchr(name, 0, YEX_PROBE_NAMELEN) == nullptr)
            return EINVAL;
    } else {
        flags = pioctl_GetU32(ain);
        haveName = ainSize > 4;
    }

    struct Cell *cellp = nullptr;
    if (haveName) {
        cellp = yex_GetCellByName(name, READ_LOCK);
        if (cellp == nullptr)
            return ENOENT;
    } else if (flags & YEX_PROBE_CELL1) {
        cellp = yex_GetCell(1, READ_LOCK); // none: every cell
    }
    if (!(flags & YEX_PROBE_LISTONLY)) {
        yex_CheckServers(1, cellp);
        yex_CheckServers(0, cellp);
    }

    // The file servers down (a VL server is told by its cell's VL port).
    int code = 0;
    ObtainReadLock(&yex_xserver);
    for (int i = 0; i < NSERVERS && code == 0; i++) {
        for (struct server *ts = yex_servers[i]; ts; ts = ts->next) {
            if (cellp && ts->cell != cellp)
                continue;
            if (!(ts->flags & SRVR_ISDOWN) || ts->addr == nullptr)
                continue;
            uint16_t vlport = ts->cell ? ts->cell->vlport : htons(YEX_VLPORT);
            if (ts->addr->sa_portal == vlport)
                continue;
            // a list longer than a caller can be given is refused whole
            if (*aoutSize + 4 > PIOCTL_MAX_SIZE) {
                code = E2BIG;
                break;
            }
            memcpy(aout + *aoutSize, &ts->addr->sa_ip, 4);
            *aoutSize += 4;
        }
    }
    ReleaseReadLock(&yex_xserver);
    return code;
}

YEX_PIOCTL_HANDLER(PGetSPrefs)
{
    (void)avc, (void)afun, (void)areq, (void)acred;
    YEX_STATCNT(PGetSPrefs);
    if (!yex_resourcesReady)
        return EIO;
    if (ainSize < 4)
        return ENOENT;
    uint16_t start = pioctl_GetU16(ain);
    int vlflag = ainSize > 4 ? (pioctl_GetU16(ain + 4) & 1) : 0;
    uint16_t next = start, count = 0;
    *aoutSize = 4;
    int full = 0;
    ObtainReadLock(&yex_xserver);
    ObtainReadLock(&yex_xsrvAddr);
    uint32_t n = 0;
    for (int i = 0; i < NSERVERS && !full; i++) {
        for (struct srvAddr *sa = yex_srvAddrs[i]; sa && !full; sa = sa->next_bkt, n++) {
            if (n < start)
                continue;
            next++;
            if (!kindMatches(sa, vlflag))
                continue;
            struct RankEntry e = {sa->sa_ip, sa->sa_iprank, 0};
            memcpy(aout + *aoutSize, &e, sizeof e);
            count++;
            *aoutSize += 8;
            if (*aoutSize > YEX_SPREFS_FULL)
                full = 1; // the next index tells where to go on
        }
    }
    ReleaseReadLock(&yex_xsrvAddr);
    ReleaseReadLock(&yex_xserver);
    if (!full)
        next = 0;
    pioctl_PutU16(aout, next);
    pioctl_PutU16(aout + 2, count);
    return 0;
}

YEX_PIOCTL_HANDLER(PSetSPrefs)
{
    (void)avc, (void)afun, (void)areq, (void)aout, (void)aoutSize;
    YEX_STATCNT(PSetSPrefs);
    if (!yex_resourcesReady)
        return EIO;
    if (!yex_osi_suser(*acred))
        return EACCES;
    if (ainSize <= 11)
        return EINVAL;
    int vlflag = pioctl_GetU16(ain) & 1;
    int count = pioctl_GetU16(ain + 2);
    // (the entries alone against in_size: the last may read zeros)
    if (ainSize < 8 * count)
        return EINVAL;
    yex_setsprefs(ain + 4, count, vlflag);
    return 0;
}

YEX_PIOCTL_HANDLER(PSetSPrefs33)
{
    (void)avc, (void)afun, (void)areq, (void)aout, (void)aoutSize;
    YEX_STATCNT(PSetSPrefs33);
    if (!yex_resourcesReady)
        return EIO;
    if (!yex_osi_suser(*acred))
        return EACCES;
    yex_setsprefs(ain, ainSize > 0 ? ainSize / 8 : 0, 0);
    return 0;
}

YEX_PIOCTL_HANDLER(PGetCPrefs)
{
    (void)avc, (void)afun, (void)areq, (void)acred;
    YEX_STATCNT(PGetCPrefs);
    if (!yex_resourcesReady)
        return EIO;
    if (ainSize < 6)
        return EINVAL;
    uint32_t start = pioctl_GetU16(ain), wanted = pioctl_GetU16(ain + 2);
    uint32_t count = 0;
    ObtainReadLock(&yex_xinterface);
    uint32_t have = yex_cb_interface.numberOfInterfaces < 0 ? 0 : (uint32_t)yex_cb_interface.numberOfInterfaces;
    if (have > YEX_MAX_INTERFACE_ADDR)
        have = YEX_MAX_INTERFACE_ADDR;
    while (start + count < have && count < wanted) {
        struct RankEntry e = {(uint32_t)yex_cb_interface.addr_in[start + count], 0, 0};
        memcpy(aout + 4 + 8 * count, &e, sizeof e);
        count++;
    }
    int atEnd = start + count >= have;
    ReleaseReadLock(&yex_xinterface);
    pioctl_PutU16(aout, (uint16_t)(atEnd ? 0 : start + count));
    pioctl_PutU16(aout + 2, (uint16_t)count);
    *aoutSize = (int32_t)(4 + 8 * count);
    return 0;
}

// The addresses the client advertises decide where servers send their
// callback breaks: setting them is the superuser's.
YEX_PIOCTL_HANDLER(PSetCPrefs)
{
    (void)avc, (void)afun, (void)areq, (void)aout, (void)aoutSize;
    YEX_STATCNT(PSetCPrefs);
    if (!yex_resourcesReady)
        return EIO;
    if (!yex_osi_suser(*acred))
        return EACCES;
    if (ainSize < 12)
        return EINVAL;
    int count = pioctl_GetU16(ain + 2);
    if (count > YEX_MAX_INTERFACE_ADDR)
        return ENOMEM;
    if (ainSize < 4 + 8 * count)
        return EINVAL; // fewer entries than it counts
    ObtainWriteLock(&yex_xinterface, 1206);
    yex_cb_interface.numberOfInterfaces = count;
    for (int i = 0; i < count; i++)
        yex_cb_interface.addr_in[i] = (int32_t)pioctl_GetU32(ain + 4 + 8 * i);
    ReleaseWriteLock(&yex_xinterface);
    return 0;
}

// ---- Rx ----

namespace {

// The settings of the Rx layer one call may change, in the order of its
// input words, each with the values Rx works with.
struct RxSetting {
    int *value;
    int32_t lo, hi;
};
#define YEX_RX_MINPACKET (RX_HEADER_SIZE + RX_FIRSTBUFFERSIZE)
#define YEX_RX_MAXFRAGS 16

} // namespace

YEX_PIOCTL_HANDLER(PTwiddleRx)
{
    (void)avc, (void)afun, (void)areq, (void)aout, (void)ainSize, (void)aoutSize;
    YEX_STATCNT(PTwiddleRx);
    if (!yex_osi_suser(*acred))
        return EACCES;
    const struct RxSetting settings[9] = {
        {&rx_initReceiveWindow, 1, RX_MAXACKS},
        {&rx_maxReceiveWindow, 1, RX_MAXACKS},
        {&rx_initSendWindow, 1, RX_MAXACKS},
        {&rx_maxSendWindow, 1, RX_MAXACKS},
        {&rxi_nSendFrags, 1, YEX_RX_MAXFRAGS},
        {&rxi_nRecvFrags, 1, YEX_RX_MAXFRAGS},
        {&rxi_OrphanFragSize, 1, RX_MAX_PACKET_SIZE},
        {&rx_maxReceiveSize, YEX_RX_MINPACKET, RX_MAX_PACKET_SIZE},
        {&rx_MyMaxSendSize, YEX_RX_MINPACKET, RX_MAX_PACKET_SIZE},
    };
    // Every word is checked before any setting changes; a window may
    // not start above its largest size.
    int32_t now[9];
    for (int i = 0; i < 9; i++) {
        int32_t v = (int32_t)pioctl_GetU32(ain + 4 * i);
        if (v != 0 && (v < settings[i].lo || v > settings[i].hi))
            return EINVAL;
        now[i] = v ? v : *settings[i].value;
    }
    if (now[0] > now[1] || now[2] > now[3])
        return EINVAL;
    for (int i = 0; i < 9; i++)
        *settings[i].value = now[i];
    rx_maxReceiveSizeUser = now[7];
    return 0;
}

namespace {

// Bits of the statistics switch.
#define YEX_RXSTAT_ON 1
#define YEX_RXSTAT_OFF 2
#define YEX_RXSTAT_CLEAR 4

int rxStatSwitch(const char *ain, int32_t ainSize, struct Cred *acred, void (*on)(void), void (*off)(void),
                 void (*clear)(uint32_t))
{
    if (!yex_osi_suser(acred))
        return EACCES;
    if (ainSize != 4)
        return EINVAL;
    uint32_t flags = pioctl_GetU32(ain);
    if (flags < 1 || flags > 7)
        return EINVAL;
    if (flags & YEX_RXSTAT_ON)
        on();
    if (flags & YEX_RXSTAT_OFF)
        off();
    if (flags & YEX_RXSTAT_CLEAR)
        clear(0xffffffffu);
    return 0;
}

} // namespace

YEX_PIOCTL_HANDLER(PRxStatProc)
{
    (void)avc, (void)afun, (void)areq, (void)aout, (void)aoutSize;
    YEX_STATCNT(PRxStatProc);
    return rxStatSwitch(ain, ainSize, *acred, rx_enableProcessRPCStats, rx_disableProcessRPCStats,
                        rx_clearProcessRPCStats);
}

YEX_PIOCTL_HANDLER(PRxStatPeer)
{
    (void)avc, (void)afun, (void)areq, (void)aout, (void)aoutSize;
    YEX_STATCNT(PRxStatPeer);
    return rxStatSwitch(ain, ainSize, *acred, rx_enablePeerRPCStats, rx_disablePeerRPCStats,
                        rx_clearPeerRPCStats);
}

YEX_PIOCTL_HANDLER(PGetRxkcrypt)
{
    (void)avc, (void)afun, (void)areq, (void)ain, (void)ainSize, (void)acred;
    YEX_STATCNT(PGetRxkcrypt);
    pioctl_PutU32(aout, (uint32_t)cryptall);
    *aoutSize = 4;
    return 0;
}

YEX_PIOCTL_HANDLER(PSetRxkcrypt)
{
    (void)avc, (void)afun, (void)areq, (void)aout, (void)aoutSize;
    YEX_STATCNT(PSetRxkcrypt);
    if (!yex_osi_suser(*acred))
        return EPERM;
    if (ainSize != 4)
        return EINVAL;
    uint32_t v = pioctl_GetU32(ain);
    if (v > 1)
        return EINVAL;
    cryptall = (int32_t)v;
    return 0;
}
