/* The endpoint's machine-independent half: the module's fatal stops, the
 * table of local interfaces and the path parameters of new peers, the
 * reading of one datagram into a packet, and the listener and event
 * thread bodies. */
#include "rx/rx_kcommon.h"
#include "rx/rx_kernel.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

/* ---- fatal errors ----------------------------------------------------------- */

void osi_Panic(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;

    if (fmt == NULL) {
        snprintf(buf, sizeof buf, "Unknown YEX panic");
    } else {
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
    }
    printk("%s", buf);
    panic("%s", buf);
}

int osi_utoa(char *buf, uint32_t len, uint32_t value)
{
    char digits[10];
    uint32_t n = 0, i;

    if (len < 2)
        return -1;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (n + 1 > len)
        return -2;
    for (i = 0; i < n; i++)
        buf[i] = digits[n - 1 - i];
    buf[n] = 0;
    return 0;
}

/* appends part while the text, the part and the terminator fit */
static void osi_AssertAppend(char *buf, size_t size, const char *part)
{
    size_t have = strlen(buf), add = strlen(part);

    if (have + add + 1 <= size)
        memcpy(buf + have, part, add + 1);
}

void osi_AssertFailK(const char *expr, const char *file, int line)
{
    char buf[1008];
    char linebuf[16];

    buf[0] = 0;
    osi_AssertAppend(buf, sizeof buf, "assertion failed: ");
    osi_AssertAppend(buf, sizeof buf, expr);
    osi_AssertAppend(buf, sizeof buf, ", file: ");
    osi_AssertAppend(buf, sizeof buf, file);
    osi_AssertAppend(buf, sizeof buf, ", line: ");
    if (osi_utoa(linebuf, sizeof linebuf, (uint32_t)line) != 0)
        osi_Panic("osi_AssertFailK: error in osi_utoa()\n");
    osi_AssertAppend(buf, sizeof buf, linebuf);
    osi_AssertAppend(buf, sizeof buf, "\n");
    osi_Panic("%s", buf);
}

/* ---- local interfaces ----------------------------------------------------------- */

struct interfaceAddr yex_cb_interface;
uint32_t myNetAddrs[ADDRSPERSITE];
int myNetMTUs[ADDRSPERSITE];
int numMyNetAddrs;
int rx_maxReceiveSize = 5800;
int rx_maxReceiveSizeUser = (int)0xffffffff;
int rx_maxJumboRecvSize = RX_MAX_PACKET_SIZE;
int rx_MyMaxSendSize = 8588;
int rxi_nDgramPackets = 6;
uint32_t rxi_tempAddr;

/* Interface changes a peer lookup took up since the cache manager last
 * asked: they are still reported to it, so that it learns of every
 * change even when a new peer refreshed the copy first. */
static int rxi_cbiChangesPending;

#define RX_IPUDP_ALLOWANCE 56
#define RX_LOOPBACK_ADDR 0x7f000001u

static int rxi_cbiCount(void)
{
    int n = yex_cb_interface.numberOfInterfaces;

    if (n < 0)
        return 0;
    return n > YEX_MAX_INTERFACE_ADDR ? YEX_MAX_INTERFACE_ADDR : n;
}

/* Reads the advised interfaces into Rx's copy; returns how many of its
 * addresses changed. */
static int rxi_RefreshcbiInfo(void)
{
    uint32_t addrs[ADDRSPERSITE];
    int mtus[ADDRSPERSITE];
    int i, n, different = 0;

    memset(addrs, 0, sizeof addrs);
    memset(mtus, 0, sizeof mtus);
    n = rxi_cbiCount();
    for (i = 0; i < n; i++) {
        uint32_t addr = rx_ntohl(yex_cb_interface.addr_in[i]);
        int rxmtu = (int)rx_ntohl(yex_cb_interface.mtu[i]) - RX_IPUDP_ALLOWANCE;
        int ifmtu = rxi_AdjustIfMTU(rxmtu);
        int maxmtu = rxi_AdjustMaxMTU(ifmtu, (ifmtu + 8) * rxi_nRecvFrags - 8);

        if (addr != RX_LOOPBACK_ADDR && maxmtu > rx_maxReceiveSize) {
            rx_maxReceiveSize = maxmtu < RX_MAX_PACKET_SIZE ? maxmtu : RX_MAX_PACKET_SIZE;
            if ((uint32_t)rx_maxReceiveSize > (uint32_t)rx_maxReceiveSizeUser)
                rx_maxReceiveSize = rx_maxReceiveSizeUser;
        }
        /* Rx keeps 16; advice of more addresses still drives the sizes. */
        if (i < ADDRSPERSITE) {
            addrs[i] = addr;
            mtus[i] = rxmtu;
        }
    }
    rx_maxJumboRecvSize = rxi_nDgramPackets * RX_CBUFFERSIZE + 24;
    if (rx_maxJumboRecvSize < rx_maxReceiveSize)
        rx_maxJumboRecvSize = rx_maxReceiveSize;

    for (i = 0; i < ADDRSPERSITE; i++) {
        if (addrs[i] != myNetAddrs[i])
            different++;
    }
    if (different) {
        memcpy(myNetAddrs, addrs, sizeof myNetAddrs);
        memcpy(myNetMTUs, mtus, sizeof myNetMTUs);
    }
    return different;
}

int rxi_GetcbiInfo(void)
{
    int different = rxi_RefreshcbiInfo() + rxi_cbiChangesPending;

    rxi_cbiChangesPending = 0;
    return different;
}

int rxi_Findcbi(uint32_t addr)
{
    uint32_t myAddr, thisAddr, netMask, subnetMask;
    int j, n, match = -1, cmatch = -1;

    rxi_cbiChangesPending += rxi_RefreshcbiInfo();
    myAddr = rx_ntohl(addr);
    if ((myAddr & 0x80000000u) == 0)
        netMask = 0xff000000u;
    else if ((myAddr & 0xc0000000u) == 0x80000000u)
        netMask = 0xffff0000u;
    else if ((myAddr & 0xe0000000u) == 0xc0000000u)
        netMask = 0xffffff00u;
    else
        netMask = 0;

    n = rxi_cbiCount();
    for (j = 0; j < n; j++) {
        thisAddr = rx_ntohl(yex_cb_interface.addr_in[j]);
        if ((myAddr & netMask) != (thisAddr & netMask))
            continue;
        if (thisAddr == myAddr)
            return j;
        subnetMask = rx_ntohl(yex_cb_interface.subnetmask[j]);
        if ((myAddr & subnetMask) == (thisAddr & subnetMask)) {
            if (match == -1)
                match = j;
        } else if (cmatch == -1) {
            cmatch = j;
        }
    }
    return match != -1 ? match : cmatch;
}

void rxi_InitPeerParams(RxPeer *pp)
{
    int i, mtu;

    i = rxi_Findcbi(pp->host);
    if (i == -1) {
        pp->timeout.sec = 3;
        pp->ifMTU = RX_HEADER_SIZE + RX_FIRSTBUFFERSIZE;
    } else {
        pp->timeout.sec = 2;
        pp->ifMTU = (uint16_t)(rx_MyMaxSendSize < RX_MAX_PACKET_SIZE ? rx_MyMaxSendSize
                                                                     : RX_MAX_PACKET_SIZE);
        mtu = (int)rx_ntohl(yex_cb_interface.mtu[i]);
        if (mtu > RX_IPUDP_ALLOWANCE + RX_HEADER_SIZE) {
            mtu -= RX_IPUDP_ALLOWANCE;
            if (mtu < pp->ifMTU)
                pp->ifMTU = (uint16_t)mtu;
        }
    }
    pp->timeout.usec = 0;
    pp->ifMTU = (uint16_t)rxi_AdjustIfMTU(pp->ifMTU);
    pp->maxMTU = RX_HEADER_SIZE + RX_FIRSTBUFFERSIZE;
    pp->natMTU = pp->ifMTU < pp->maxMTU ? pp->ifMTU : pp->maxMTU;
    {
        int dg = rxi_AdjustDgramPackets(4, pp->ifMTU);
        pp->ifDgramPackets = (uint16_t)(rxi_nDgramPackets < dg ? rxi_nDgramPackets : dg);
    }
    pp->maxDgramPackets = 1;
    pp->MTU = pp->natMTU < pp->maxMTU ? pp->natMTU : pp->maxMTU;
    pp->cwind = 1;
    pp->nDgramPackets = 1;
    pp->congestSeq = 0;
}

void rxi_setaddr(uint32_t x)
{
    rxi_tempAddr = x;
}

uint32_t rxi_getaddr(void)
{
    return rxi_tempAddr;
}

/* ---- reading a datagram ----------------------------------------------------------- */

int rxk_ReadPacket(osi_socket so, RxPacket *p, uint32_t *host, uint16_t *port)
{
    struct rx_iovec vec[RX_MAXIOVECS];
    uint32_t fromHost = 0, want, have, left, i, n;
    uint16_t fromPort = 0;
    int nbytes = 0, code;

    /* buffers for the largest datagram the layer reads */
    want = (uint32_t)rx_maxJumboRecvSize - RX_HEADER_SIZE;
    have = rxi_PacketCapacity(p);
    if (want > have)
        rxi_AllocDataBuf(p, (int)(want - have), RX_PACKET_CLASS_RECV_CBUF);

    /* Offer exactly the limit plus 4 bytes: every buffer is followed by the
     * 4-byte slack of its packet, so the last one may be offered 4 more. */
    vec[0] = p->wirevec[0];
    left = want;
    for (i = 1, n = 1; i < p->niovecs && left > 0; i++, n++) {
        vec[n] = p->wirevec[i];
        if (vec[n].iov_len > left)
            vec[n].iov_len = left;
        left -= vec[n].iov_len;
    }
    vec[n - 1].iov_len += RX_JUMBOHEADERSIZE;
    have = want - left;
    nbytes = (int)(have + RX_HEADER_SIZE + RX_JUMBOHEADERSIZE);

    code = osi_NetReceive(so, &fromHost, &fromPort, vec, (int)n, &nbytes);
    if (code != 0)
        return code;

    if (nbytes > (int)(have + RX_HEADER_SIZE)) {
        /* too large: the sender may need more than we hold */
        rx_MutexIncrement(rx_stats.bogusPacketOnRead, rx_stats_mutex);
        rx_stats.bogusHost = (int32_t)rx_ntohl(fromHost);
        rxi_MorePackets(rx_initSendWindow);
        return -1;
    }
    if (nbytes < RX_HEADER_SIZE) {
        rx_MutexIncrement(rx_stats.bogusPacketOnRead, rx_stats_mutex);
        rx_stats.bogusHost = (int32_t)rx_ntohl(fromHost);
        return -1;
    }

    p->length = (uint16_t)(nbytes - RX_HEADER_SIZE);
    rxi_DecodePacketHeader(p);
    *host = fromHost;
    *port = fromPort;
    if (p->header.type > 0 && p->header.type < RX_N_PACKET_TYPES)
        rx_MutexIncrement(rx_stats.packetsRead[p->header.type - 1], rx_stats_mutex);
    rxi_TrimDataBufs(p, 1);
    return 0;
}

/* ---- the two threads ---------------------------------------------------------- */

rxk_receiveProc rxk_PacketArrivalProc = rxi_ReceivePacket;

void rxk_Listener(void)
{
    RxPacket *rxp = NULL;
    uint32_t host;
    uint16_t port;
    int held;

    rxk_ListenerPid = osi_CurrentPid();
    held = RX_GLOBAL_DROP();
    while (yex_termState != YEX_TERM_RXLISTENER) {
        if (rxp != NULL) {
            rxi_RestoreDataBufs(rxp);
        } else {
            rxp = rxi_AllocPacket(RX_PACKET_CLASS_RECEIVE);
            if (rxp == NULL)
                osi_Panic("rxk_Listener: No more Rx buffers!\n");
        }
        if (rxk_ReadPacket(rx_socket, rxp, &host, &port) == 0)
            rxp = (*rxk_PacketArrivalProc)(rxp, rx_socket, host, port);
    }
    if (rxp != NULL)
        rxi_FreePacket(rxp);
    RX_GLOBAL_TAKE(held);
    yex_termState = YEX_TERM_DONE;
    yex_osi_Wakeup(&yex_termState);
    rxk_ListenerPid = 0;
    yex_osi_Wakeup(&rxk_ListenerPid);
}

/* The event thread sleeps here between passes: at most 500 ms, less when
 * the next event is due sooner, and it is woken when an event is posted
 * ahead of the one it sleeps for (a call waiting for a delayed ack would
 * otherwise wait for the rest of the period). */
static wait_queue_head_t rxevent_wq;
static volatile int rxevent_kicked;

static void rxk_EventPostedEarlier(void)
{
    __atomic_store_n(&rxevent_kicked, 1, __ATOMIC_SEQ_CST);
    wake_up(&rxevent_wq);
}

static void rxk_EventSleep(int more, const struct clock *next)
{
    long ms = 500;
    if (more && next->sec < 1)
        ms = next->usec / 1000 + 1;
    struct task_struct *t = get_current();
    DECLARE_WAITQUEUE(wait, t);
    add_wait_queue(&rxevent_wq, &wait);
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (!__atomic_exchange_n(&rxevent_kicked, 0, __ATOMIC_SEQ_CST))
        schedule_timeout(ms * HZ / 1000 + 1);
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&rxevent_wq, &wait);
    __atomic_store_n(&rxevent_kicked, 0, __ATOMIC_SEQ_CST);
}

void yex_rxevent_daemon(void)
{
    struct clock temp;
    int held;

    for (;;) {
        /* on every pass: the queue's set-up may come after this thread's */
        rxevent_ScheduledEarlierEvent = rxk_EventPostedEarlier;
        held = RX_GLOBAL_DROP_CHECKED();
        __atomic_store_n(&rxevent_kicked, 0, __ATOMIC_SEQ_CST);
        int more = rxevent_RaiseEvents(&temp);
        rxk_EventSleep(more, &temp);
        RX_GLOBAL_TAKE(held);
        if (yex_termState == YEX_TERM_RXEVENT)
            break;
    }
    rxevent_ScheduledEarlierEvent = NULL;
    yex_termState = YEX_TERM_RXLISTENER;
    yex_osi_Wakeup(&yex_termState);
}
