/* Debug and version packets: monitoring tools ask any endpoint, without a
 * connection, for its statistics, one of its connections or peers, its
 * counters, or the module's version text. */
#include "rx/rx.h"
#include "rx/rx_kcommon.h"
#include "rx/rx_kernel.h"

#include <string.h>

#ifndef YEX_RX_RELEASE
// Stands in only when the build defines no release of its own; the same goes for the date below.
#define YEX_RX_RELEASE "1.0"
#endif
#ifndef YEX_RX_BUILD_DATE
#define YEX_RX_BUILD_DATE "1970-01-01"
#endif

// The first four characters are a marker that the version answer skips, so the text sent starts
// with the space before the name.
const char yex_rx_version[] = "@(#) Dravlen " YEX_RX_RELEASE " built  " YEX_RX_BUILD_DATE " ";
#define RX_VERSION_SIZE 65
// The four skipped characters are taken off but the terminator still counts, so at most 64
// characters plus a zero fit. With the default strings the array is 36 bytes, and 32 is within 65.
static_assert(sizeof yex_rx_version - 4 <= RX_VERSION_SIZE, "version text fits its answer");

#define RX_DEBUG_STATS_SIZE 56
#define RX_DEBUG_CONN_SIZE 176
#define RX_DEBUG_RXSTATS_SIZE (71 * 4)
#define RX_DEBUG_PEER_SIZE 132
// Must name the largest record, since it sizes the one buffer they all share: 284 bytes here,
// against 56, 176 and 132.
#define RX_DEBUG_MAX_SIZE RX_DEBUG_RXSTATS_SIZE

/* A big-endian record written byte by byte. */
struct rx_debugBuf {
    unsigned char b[RX_DEBUG_MAX_SIZE];
    // Bytes written so far, which is also the offset of the next write and finally the length of
    // the answer. It has to be zeroed before the first put.
    uint32_t n;
};

// Keeps only the low eight bits, which the wider writers rely on. There is no bounds check, so
// each record has to stay within RX_DEBUG_MAX_SIZE by its layout.
static void put8(rx_debugBuf *d, uint32_t v)
{
    d->b[d->n++] = (unsigned char)v;
}

static void put16(rx_debugBuf *d, uint32_t v)
{
    put8(d, v >> 8);
    put8(d, v);
}

// The high half goes first: 0x01020304 becomes the bytes 01 02 03 04, with the excess high bits
// dropped in put8.
static void put32(rx_debugBuf *d, uint32_t v)
{
    put16(d, v >> 16);
    put16(d, v);
}

/* a word already in network order, as it lies in memory */
static void putRaw(rx_debugBuf *d, const void *p, uint32_t len)
{
    memcpy(d->b + d->n, p, len);
    d->n += len;
}

static void putZeros(rx_debugBuf *d, uint32_t len)
{
    memset(d->b + d->n, 0, len);
    d->n += len;
}

// A connection counts when some call is waiting, active, sending or receiving, or when the
// connection itself has a caller waiting for a call or is marked for destruction. Call slots may
// be empty.
int rxi_IsConnInteresting(RxConnection *aconn)
{
    int i;

    for (i = 0; i < RX_MAXCALLS; i++) {
        RxCall *tcall = aconn->call[i];
        if (tcall == NULL)
            continue;
        if (tcall->state == RXCALL_WAITING || tcall->state == RXCALL_ACTIVE)
            return 1;
        if (tcall->mode == RXMODE_SENDING || tcall->mode == RXMODE_RECEIVING)
            return 1;
    }
    return (aconn->flags & (RX_CONN_MAKECALL_WAITING | RX_CONN_DESTROY_ME)) != 0;
}

static void rxi_DebugStats(rx_debugBuf *d)
{
    struct rx_queue *q;
    int idle = 0;

    // The idle servers are counted first and this lock is released before the statistics lock is
    // taken, so the two are not held together here.
    MUTEX_ENTER(&rx_serverPool_lock);
    for (q = queue_First(&rx_idleServerQueue); !queue_IsEnd(&rx_idleServerQueue, q); q = q->next)
        idle++;
    MUTEX_EXIT(&rx_serverPool_lock);
    MUTEX_ENTER(&rx_stats_mutex);
    put32(d, (uint32_t)rx_nFreePackets);
    put32(d, (uint32_t)rx_packetReclaims);
    put32(d, (uint32_t)rxi_nCalls);
    put8(d, rx_waitingForPackets ? 1 : 0);
    put8(d, 64);
    put8(d, RX_DEBUGI_VERSION);
    put8(d, 0);
    put32(d, (uint32_t)rx_nWaiting);
    put32(d, (uint32_t)idle);
    MUTEX_EXIT(&rx_stats_mutex);
    // Pads the 24 bytes written above to RX_DEBUG_STATS_SIZE.
    putZeros(d, 32);
}

static void rxi_DebugConn(rx_debugBuf *d, RxConnection *tc)
{
    struct rx_securityObjectStats sstats;
    int i;

    // Host and port are already in network order, so they are copied as they lie; put32 or put16
    // would swap them on a little-endian machine.
    putRaw(d, &tc->peer->host, 4);
    put32(d, tc->cid);
    put32(d, tc->serial);
    for (i = 0; i < RX_MAXCALLS; i++)
        put32(d, tc->callNumber[i]);
    put32(d, (uint32_t)tc->error);
    putRaw(d, &tc->peer->port, 2);
    put8(d, tc->flags);
    put8(d, tc->type);
    put8(d, tc->securityIndex);
    putZeros(d, 3);
    for (i = 0; i < RX_MAXCALLS; i++) {
        RxCall *tcall = tc->call[i];
        if (tcall == NULL) {
            // An empty slot still takes its four bytes, so the calls after it and all later fields
            // keep their offsets.
            putZeros(d, 4);
            continue;
        }
        put8(d, tcall->state);
        put8(d, tcall->mode);
        put8(d, tcall->flags & 0xff);
        // Bit 1 means the receive queue holds something, bit 2 the transmit queue; 3 means both.
        put8(d, (queue_IsNotEmpty(&tcall->rq) ? 1 : 0) | (queue_IsNotEmpty(&tcall->tq) ? 2 : 0));
    }
    // Cleared first because a security object without GetStats leaves it untouched, and the record
    // then reports zeros.
    memset(&sstats, 0, sizeof sstats);
    if (RXS_HAS(tc->securityObject, GetStats))
        RXS_GetStats(tc->securityObject, tc, &sstats);
    put8(d, sstats.type);
    put8(d, sstats.level);
    putZeros(d, 10);
    put32(d, sstats.flags);
    put32(d, sstats.expires);
    put32(d, sstats.packetsReceived);
    put32(d, sstats.packetsSent);
    put32(d, sstats.bytesReceived);
    put32(d, sstats.bytesSent);
    putZeros(d, 4 * 2 + 8 * 4);
    put32(d, tc->epoch);
    put32(d, tc->peer->natMTU);
    // Brings the record to RX_DEBUG_CONN_SIZE, the same length the not-found answer has.
    putZeros(d, 36);
}

// Writes exactly RX_DEBUG_PEER_SIZE bytes: 92 of fields and 40 of zeros. The caller holds the
// peer's lock, so the values belong together.
static void rxi_DebugPeer(rx_debugBuf *d, RxPeer *tp)
{
    putRaw(d, &tp->host, 4);
    putRaw(d, &tp->port, 2);
    put16(d, tp->ifMTU);
    put32(d, tp->idleWhen);
    put16(d, (uint16_t)tp->refCount);
    put8(d, tp->burstSize);
    put8(d, tp->burst);
    put32(d, tp->burstWait.sec);
    put32(d, tp->burstWait.usec);
    put32(d, (uint32_t)tp->rtt);
    put32(d, (uint32_t)tp->rtt_dev);
    put32(d, tp->timeout.sec);
    put32(d, tp->timeout.usec);
    put32(d, (uint32_t)tp->nSent);
    put32(d, (uint32_t)tp->reSends);
    put32(d, tp->inPacketSkew);
    put32(d, tp->outPacketSkew);
    put32(d, (uint32_t)tp->rateFlag);
    put16(d, tp->natMTU);
    put16(d, tp->maxMTU);
    put16(d, tp->maxDgramPackets);
    put16(d, tp->ifDgramPackets);
    put16(d, tp->MTU);
    put16(d, tp->cwind);
    put16(d, tp->nDgramPackets);
    put16(d, tp->congestSeq);
    put32(d, tp->bytesSent[0]);
    put32(d, tp->bytesSent[1]);
    put32(d, tp->bytesReceived[0]);
    put32(d, tp->bytesReceived[1]);
    putZeros(d, 40);
}

/* the index-th connection in hash order (type 2: only interesting ones) */
static void rxi_DebugFindConn(rx_debugBuf *d, uint32_t index, int interestingOnly)
{
    uint32_t i;

    // Each request walks again from the first bucket, so a connection added or removed between two
    // requests can shift the later indexes. The lock is held until the record is written, as the
    // walk and the copy both use the live connection.
    MUTEX_ENTER(&rx_connHashTable_lock);
    for (i = 0; i < rx_hashTableSize; i++) {
        RxConnection *tc;
        for (tc = rx_connHashTable[i]; tc != NULL; tc = tc->next) {
            if (interestingOnly && !rxi_IsConnInteresting(tc))
                continue;
            // Only connections that pass the filter use up the index: with index 2, two matches
            // are passed over and the third is reported.
            if (index > 0) {
                index--;
                continue;
            }
            rxi_DebugConn(d, tc);
            MUTEX_EXIT(&rx_connHashTable_lock);
            return;
        }
    }
    MUTEX_EXIT(&rx_connHashTable_lock);
    /* none: all zeros but the connection id */
    putZeros(d, RX_DEBUG_CONN_SIZE);
    // The id lies at offset 4, after the host. All ones there tells a tool counting up from index
    // 0 that it has passed the last connection. The fixed offset relies on the record starting at
    // the front of the buffer.
    memset(d->b + 4, 0xff, 4);
}

static void rxi_DebugFindPeer(rx_debugBuf *d, uint32_t index)
{
    uint32_t i;

    MUTEX_ENTER(&rx_peerHashTable_lock);
    for (i = 0; i < rx_hashTableSize; i++) {
        RxPeer *tp;
        for (tp = rx_peerHashTable[i]; tp != NULL; tp = tp->next) {
            if (index > 0) {
                index--;
                continue;
            }
            // Lock order is the table first, then the peer; both are held while the record is
            // copied.
            MUTEX_ENTER(&tp->peer_lock);
            rxi_DebugPeer(d, tp);
            MUTEX_EXIT(&tp->peer_lock);
            MUTEX_EXIT(&rx_peerHashTable_lock);
            return;
        }
    }
    MUTEX_EXIT(&rx_peerHashTable_lock);
    putZeros(d, RX_DEBUG_PEER_SIZE);
    // Here the host, the first field, is the end mark: 255.255.255.255.
    memset(d->b, 0xff, 4);
}

/* the answer goes out in the request's packet, as the request's header
 * without the client-initiated flag */
static RxPacket *rxi_DebugAnswer(RxPacket *ap, osi_socket asocket, uint32_t ahost,
                                 uint16_t aport, int istack, const void *data, uint32_t len)
{
    uint16_t savedLength = ap->length;

    // The request may have come in a packet smaller than its answer, so buffers are added for the
    // shortfall only.
    if (rxi_PacketCapacity(ap) < len &&
        rxi_AllocDataBuf(ap, (int)(len - rxi_PacketCapacity(ap)), RX_PACKET_CLASS_SEND_CBUF) > 0)
        return ap;  /* no buffers: unanswered */
    // Has to be cleared before the header is encoded, or the answer would go out looking like a
    // request and the receiving endpoint could answer it in turn.
    ap->header.flags &= (uint8_t)~RXF_CLIENT_INITIATED;
    rxi_EncodePacketHeader(ap);
    rx_packetwrite(ap, 0, (int)len, (const char *)data);
    // rxi_SendDebugPacket takes the number of data bytes from this field; the request's own length
    // is put back after the send.
    ap->length = (uint16_t)len;
    rxi_SendDebugPacket(ap, asocket, ahost, aport, istack);
    ap->length = savedLength;
    return ap;
}

RxPacket *rxi_ReceiveDebugPacket(RxPacket *ap, osi_socket asocket, uint32_t ahost,
                                 uint16_t aport, int istack)
{
    rx_debugBuf d;
    int32_t type;
    uint32_t index;

    /* only requests are answered (no loops); a request too short to name
     * what it asks for is dropped, not answered from stale buffer bytes */
    if (!(ap->header.flags & RXF_CLIENT_INITIATED) || ap->length < 8)
        return ap;
    {
        // Two big-endian words: what is asked for, then an index. They are copied out before the
        // answer overwrites the same packet. The casts to unsigned keep a first byte of 0x80 or
        // more from shifting into the sign bit.
        unsigned char req[8];
        rx_packetread(ap, 0, 8, (char *)req);
        type = (int32_t)(((uint32_t)req[0] << 24) | ((uint32_t)req[1] << 16) |
                         ((uint32_t)req[2] << 8) | req[3]);
        index = ((uint32_t)req[4] << 24) | ((uint32_t)req[5] << 16) | ((uint32_t)req[6] << 8) | req[7];
    }
    d.n = 0;
    switch (type) {
    case RX_DEBUGI_GETSTATS:
        rxi_DebugStats(&d);
        break;
    case RX_DEBUGI_GETCONN:
    case RX_DEBUGI_GETALLCONN:
        rxi_DebugFindConn(&d, index, type == RX_DEBUGI_GETCONN);
        break;
    case RX_DEBUGI_RXSTATS: {
        // The counters are sent as 71 consecutive words in the order they lie in rx_stats, so
        // changing that structure's layout changes the answer. They fill the buffer exactly.
        const int32_t *w = (const int32_t *)(const void *)&rx_stats;
        int i;
        MUTEX_ENTER(&rx_stats_mutex);
        for (i = 0; i < 71; i++)
            put32(&d, (uint32_t)w[i]);
        MUTEX_EXIT(&rx_stats_mutex);
        break;
    }
    case RX_DEBUGI_GETPEER:
        rxi_DebugFindPeer(&d, index);
        break;
    default:
        // An unknown type is still answered, with eight bytes, so the tool can tell it from a lost
        // packet.
        put32(&d, (uint32_t)RX_DEBUGI_BADTYPE);
        put32(&d, (uint32_t)RX_DEBUGI_BADTYPE);
        break;
    }
    return rxi_DebugAnswer(ap, asocket, ahost, aport, istack, d.b, d.n);
}

// Unlike the debug request, this one needs no body, so its length is not checked.
RxPacket *rxi_ReceiveVersionPacket(RxPacket *ap, osi_socket asocket, uint32_t ahost,
                                   uint16_t aport, int istack)
{
    char buf[RX_VERSION_SIZE];

    if (!(ap->header.flags & RXF_CLIENT_INITIATED))
        return ap;
    memset(buf, 0, sizeof buf);
    // Leaves out the marker and the terminator; the zeros set above end the text and pad it. With
    // the default strings 31 characters are copied and 34 zeros follow.
    memcpy(buf, yex_rx_version + 4, sizeof yex_rx_version - 5);
    return rxi_DebugAnswer(ap, asocket, ahost, aport, istack, buf, sizeof buf);
}

void rxi_SendDebugPacket(RxPacket *apacket, osi_socket asocket, uint32_t ahost, uint16_t aport,
                         int istack)
{
    // Trimming the vector to the answer's length alters the packet, so the vector and its count
    // are saved and put back after the send, and the packet keeps its full buffers for reuse.
    struct rx_iovec saved[RX_MAXIOVECS];
    uint32_t savedN = apacket->niovecs, keep;

    memcpy(saved, apacket->wirevec, sizeof saved);
    keep = rxi_CutSlots(apacket, apacket->length);
    if (keep != 0)
        apacket->niovecs = keep;
    // The packet's length counts data only, so the header size is added for the send.
    RX_GLOBAL_UNLOCK_AROUND(osi_NetSend(asocket, ahost, aport, apacket->wirevec,
                                        (int)apacket->niovecs,
                                        apacket->length + RX_HEADER_SIZE, istack));
    apacket->niovecs = savedN;
    memcpy(apacket->wirevec, saved, sizeof saved);
}
