/* Packets: the pool, continuation buffers, data at an offset, the wire
 * header, jumbograms, the MTU arithmetic and the last steps of sending. */
#include "rx/rx.h"
#include "rx/rx_kcommon.h"
#include "rx/rx_kernel.h"

#include <string.h>

/* Reserves per class: an allocation succeeds only while more packets are
 * free than the class's reserve. */
int32_t rx_packetQuota[RX_N_PACKET_CLASSES] = {1, 10, 0, 1, 10};

struct rx_queue rx_freePacketQueue = {&rx_freePacketQueue, &rx_freePacketQueue};
int rx_nFreePackets;
int rxi_NeedMorePackets;
int rx_waitingForPackets;
int rx_nPackets;
int rx_extraPackets = 32;
RxPacket *rx_mallocedP;
int rxi_nBadIovecs;
int rxi_nSendFrags = 4;
/* No default is given anywhere for the receive fragments; 4 matches the
 * send side (both leave rx_maxReceiveSize at 5800 for a 1500 MTU). */
int rxi_nRecvFrags = 4;
/* The size of an orphaned fragment; a setting the control operations
 * may change, which nothing here reads yet. */
int rxi_OrphanFragSize = 512;

#ifdef YEX_MP
RxMutex rx_freePktQ_lock;
RxCondVar rx_waitingForPackets_cv;
#endif

/* every block of packets made, so the unload can give them back */
struct rx_packetBlock {
    struct rx_packetBlock *next;
    RxPacket *packets;
    uint32_t size;
};
static struct rx_packetBlock *rx_packetBlocks;

static void rx_wire_put16(char *b, uint16_t v)
{
    unsigned char *u = (unsigned char *)b;
    u[0] = (unsigned char)(v >> 8);
    u[1] = (unsigned char)v;
}

static uint16_t rx_wire_get16(const char *b)
{
    const unsigned char *u = (const unsigned char *)b;
    return (uint16_t)(((unsigned)u[0] << 8) | u[1]);
}

static void rxi_ResetSlots(RxPacket *p)
{
    p->wirevec[0].iov_base = p->wirehead;
    p->wirevec[0].iov_len = RX_HEADER_SIZE;
    p->wirevec[1].iov_base = p->localdata;
    p->wirevec[1].iov_len = RX_FIRSTBUFFERSIZE;
    p->niovecs = 2;
}

/* ---- the pool ---------------------------------------------------------- */

void rxi_MorePacketsNoLock(int apackets)
{
    struct rx_packetBlock *blk;
    RxPacket *p;
    uint32_t size;
    int i;

    if (apackets <= 0)
        return;
    size = (uint32_t)apackets * sizeof(RxPacket);
    p = (RxPacket *)yex_osi_Alloc(size);
    blk = (struct rx_packetBlock *)yex_osi_Alloc(sizeof *blk);
    if (p == NULL || blk == NULL) {
        /* The pool stays as it was; the next rx_CheckPackets tries again. */
        if (p != NULL)
            yex_osi_Free(p, size);
        if (blk != NULL)
            yex_osi_Free(blk, sizeof *blk);
        rxi_NeedMorePackets = 1;
        return;
    }
    memset(p, 0, size);
    blk->packets = p;
    blk->size = size;
    blk->next = rx_packetBlocks;
    rx_packetBlocks = blk;
    rx_mallocedP = p;
    for (i = 0; i < apackets; i++, p++) {
        rxi_ResetSlots(p);
        p->flags |= RXPF_FREE;
        queue_Append(&rx_freePacketQueue, &p->queueItemHeader);
    }
    rx_nFreePackets += apackets;
    rxi_NeedMorePackets = 0;
    rxi_PacketsUnWait();
}

void rxi_MorePackets(int apackets)
{
    MUTEX_ENTER(&rx_freePktQ_lock);
    rxi_MorePacketsNoLock(apackets);
    MUTEX_EXIT(&rx_freePktQ_lock);
}

void rx_CheckPackets(void)
{
    if (rxi_NeedMorePackets)
        rxi_MorePackets(rx_initSendWindow);
}

static void rxi_CountAllocFailure(int pclass)
{
    int32_t *counter;

    switch (pclass) {
    case RX_PACKET_CLASS_RECEIVE:
        counter = &rx_stats.receivePktAllocFailures;
        break;
    case RX_PACKET_CLASS_SEND:
        counter = &rx_stats.sendPktAllocFailures;
        break;
    case RX_PACKET_CLASS_SPECIAL:
        counter = &rx_stats.specialPktAllocFailures;
        break;
    case RX_PACKET_CLASS_RECV_CBUF:
        counter = &rx_stats.receiveCbufPktAllocFailures;
        break;
    default:
        counter = &rx_stats.sendCbufPktAllocFailures;
        break;
    }
    rx_MutexIncrement(*counter, rx_stats_mutex);
}

RxPacket *rxi_AllocPacketNoLock(int pclass)
{
    RxPacket *p;

    if (pclass < 0 || pclass >= RX_N_PACKET_CLASSES)
        return NULL;
    if (rx_nFreePackets - 1 < rx_packetQuota[pclass]) {
        rxi_NeedMorePackets = 1;
        rxi_CountAllocFailure(pclass);
        return NULL;
    }
    rx_MutexIncrement(rx_stats.packetRequests, rx_stats_mutex);
    if (queue_IsEmpty(&rx_freePacketQueue))
        osi_Panic("rxi_AllocPacket error");
    rx_nFreePackets--;
    p = (RxPacket *)queue_First(&rx_freePacketQueue);
    if (!(p->flags & RXPF_FREE))
        osi_Panic("rxi_AllocPacket: packet not free\n");
    queue_Remove(&p->queueItemHeader);
    rxi_ResetSlots(p);
    p->length = RX_FIRSTBUFFERSIZE;
    p->flags = 0;
    p->header.flags = 0;
    return p;
}

RxPacket *rxi_AllocPacket(int pclass)
{
    RxPacket *p;

    MUTEX_ENTER(&rx_freePktQ_lock);
    p = rxi_AllocPacketNoLock(pclass);
    MUTEX_EXIT(&rx_freePktQ_lock);
    return p;
}

/* Back on the tail of the free queue; the caller holds the queue lock and
 * wakes the waiters. */
static void rxi_FreeOnePacket(RxPacket *p)
{
    if (p->flags & RXPF_FREE)
        osi_Panic("rxi_FreePacketNoLock: packet already free\n");
    rx_nFreePackets++;
    p->flags |= RXPF_FREE;
    p->niovecs = 2;
    queue_Append(&rx_freePacketQueue, &p->queueItemHeader);
}

void rxi_FreePacketNoLock(RxPacket *p)
{
    rxi_FreeDataBufsNoLock(p, 1);
    rxi_FreeOnePacket(p);
}

/* Under the pool's lock: whether the senders waiting for packets are to
 * be woken (the wait is then over for them). In the multiprocessor build
 * the caller wakes them once it has let go of the lock, which each of them
 * takes first when it wakes. */
static int rxi_PacketsUnWaitDue(void)
{
    if (!rx_waitingForPackets || rx_nFreePackets - 1 < rx_packetQuota[RX_PACKET_CLASS_SEND])
        return 0;
#ifdef YEX_MP
    rx_waitingForPackets = 0;
    return 1;
#else
    rxi_PacketsWakeAll();
    return 0;
#endif
}

static void rxi_PacketsWakeAfter(int due)
{
#ifdef YEX_MP
    if (due)
        CV_BROADCAST(&rx_waitingForPackets_cv);
#else
    (void)due;
#endif
}

void rxi_FreePacket(RxPacket *p)
{
    int due;

    MUTEX_ENTER(&rx_freePktQ_lock);
    rxi_FreePacketNoLock(p);
    due = rxi_PacketsUnWaitDue();
    MUTEX_EXIT(&rx_freePktQ_lock);
    rxi_PacketsWakeAfter(due);
}

/* Every packet of a queue (which is left empty) back to the pool, under
 * one taking of the pool's lock, and the waiters woken once. */
void rxi_FreePackets(struct rx_queue *q)
{
    struct rx_queue *e, *ne;
    int due;

    if (queue_IsEmpty(q))
        return;
    MUTEX_ENTER(&rx_freePktQ_lock);
    for (e = queue_First(q); !queue_IsEnd(q, e); e = ne) {
        ne = e->next;
        rxi_FreePacketNoLock((RxPacket *)e);
    }
    queue_Init(q);
    due = rxi_PacketsUnWaitDue();
    MUTEX_EXIT(&rx_freePktQ_lock);
    rxi_PacketsWakeAfter(due);
}

void rxi_PacketsUnWait(void)
{
    rxi_PacketsWakeAfter(rxi_PacketsUnWaitDue());
}

void rxi_PacketsWakeAll(void)
{
    rx_waitingForPackets = 0;
#ifdef YEX_MP
    CV_BROADCAST(&rx_waitingForPackets_cv);
#else
    yex_osi_Wakeup(&rx_waitingForPackets);
#endif
}

/* ---- continuation buffers ------------------------------------------------ */

int rxi_FreeDataBufsNoLock(RxPacket *p, int first)
{
    uint32_t i;

    if (first != 1)
        osi_Panic("FreeDataBufs 1: first must be 1");
    if (p->wirevec[1].iov_base != p->localdata)
        osi_Panic("FreeDataBufs 2: vec 1 must be localdata");
    for (i = 2; i < p->niovecs; i++) {
        if (p->wirevec[i].iov_base == NULL)
            osi_Panic("FreeDataBufs 3: vecs 2-niovecs must not be NULL");
        rxi_FreeOnePacket(RX_CBUF_TO_PACKET(p->wirevec[i].iov_base));
        p->wirevec[i].iov_base = NULL;
        p->wirevec[i].iov_len = 0;
    }
    p->niovecs = 2;
    return 0;
}

int rxi_AllocDataBuf(RxPacket *p, int nb, int pclass)
{
    MUTEX_ENTER(&rx_freePktQ_lock);
    while (nb > 0 && p->niovecs < RX_MAXWVECS) {
        RxPacket *cb = rxi_AllocPacketNoLock(pclass);
        if (cb == NULL)
            break;
        p->wirevec[p->niovecs].iov_base = cb->localdata;
        p->wirevec[p->niovecs].iov_len = RX_CBUFFERSIZE;
        p->niovecs++;
        nb -= RX_CBUFFERSIZE;
        p->length += RX_CBUFFERSIZE;
    }
    MUTEX_EXIT(&rx_freePktQ_lock);
    return nb;
}

/* Gives the continuation buffers of slots keep and up back to the pool. */
static void rxi_FreeSlotsFrom(RxPacket *p, uint32_t keep, const char *missing)
{
    uint32_t i;
    int due;

    MUTEX_ENTER(&rx_freePktQ_lock);
    for (i = keep; i < p->niovecs; i++) {
        if (p->wirevec[i].iov_base == NULL)
            osi_Panic("%s", missing);
        rxi_FreeOnePacket(RX_CBUF_TO_PACKET(p->wirevec[i].iov_base));
        p->wirevec[i].iov_base = NULL;
        p->wirevec[i].iov_len = 0;
    }
    p->niovecs = keep;
    due = rxi_PacketsUnWaitDue();
    MUTEX_EXIT(&rx_freePktQ_lock);
    rxi_PacketsWakeAfter(due);
}

int rxi_TrimDataBufs(RxPacket *p, int first)
{
    uint32_t i, keep;
    int32_t length;

    if (first != 1)
        osi_Panic("TrimDataBufs 1: first must be 1");
    length = p->length;
    /* the slots that hold the data */
    for (i = 1; i < p->niovecs; i++) {
        if (p->wirevec[i].iov_base == NULL)
            osi_Panic("TrimDataBufs 3: vecs 1-niovecs must not be NULL");
        length -= (int32_t)p->wirevec[i].iov_len;
        if (length <= 0)
            break;
    }
    keep = (i < p->niovecs ? i : p->niovecs - 1) + 1;
    if (keep >= p->niovecs)
        return 0;

    rxi_FreeSlotsFrom(p, keep, "TrimDataBufs 4: vecs 2-niovecs must not be NULL");
    return 0;
}

void rxi_RestoreDataBufs(RxPacket *p)
{
    uint32_t i;

    p->wirevec[0].iov_base = p->wirehead;
    p->wirevec[0].iov_len = RX_HEADER_SIZE;
    p->wirevec[1].iov_base = p->localdata;
    p->wirevec[1].iov_len = RX_FIRSTBUFFERSIZE;
    for (i = 2; i < p->niovecs; i++) {
        if (p->wirevec[i].iov_base == NULL) {
            rxi_nBadIovecs++;
            p->niovecs = i;
            break;
        }
        p->wirevec[i].iov_len = RX_CBUFFERSIZE;
    }
    p->length = (uint16_t)((p->niovecs - 1) * RX_CBUFFERSIZE);
}

int rxi_RoundUpPacket(RxPacket *p, uint32_t nb)
{
    struct rx_iovec *last = &p->wirevec[p->niovecs - 1];

    if (last->iov_len + nb > RX_CBUFFERSIZE)
        return 0;
    last->iov_len += nb;
    return 1;
}

void shutdown_rxpacket(void)
{
    struct rx_packetBlock *b, *nb;

    for (b = rx_packetBlocks; b != NULL; b = nb) {
        nb = b->next;
        yex_osi_Free(b->packets, b->size);
        yex_osi_Free(b, sizeof *b);
    }
    rx_packetBlocks = NULL;
    rx_mallocedP = NULL;
    queue_Init(&rx_freePacketQueue);
    rx_nFreePackets = 0;
    rx_nPackets = 0;
    rxi_NeedMorePackets = 0;
    rx_waitingForPackets = 0;
}

/* ---- data at an offset ------------------------------------------------------ */

/* Copies between the packet's buffers from a data offset on, buffer
 * after buffer, and a flat area; returns the bytes copied. */
static int rxi_CopyPacket(RxPacket *p, uint32_t offset, int resid, char *flat, int toPacket)
{
    uint32_t i, l = 0;
    int copied = 0;

    for (i = 1; i < p->niovecs && resid > 0; i++) {
        uint32_t len = p->wirevec[i].iov_len;
        if (offset < l + len) {
            uint32_t skip = offset > l ? offset - l : 0;
            uint32_t n = len - skip;
            if (n > (uint32_t)resid)
                n = (uint32_t)resid;
            if (toPacket)
                memcpy(p->wirevec[i].iov_base + skip, flat, n);
            else
                memcpy(flat, p->wirevec[i].iov_base + skip, n);
            flat += n;
            resid -= (int)n;
            copied += (int)n;
            offset += n;
        }
        l += len;
    }
    return copied;
}

int rx_SlowReadPacket(RxPacket *p, uint32_t offset, int resid, char *out)
{
    return rxi_CopyPacket(p, offset, resid, out, 0);
}

int rx_SlowWritePacket(RxPacket *p, int offset, int resid, const char *in)
{
    uint32_t off, cap;

    if (offset < 0 || resid < 0)
        return 0;
    off = (uint32_t)offset;
    cap = rxi_PacketCapacity(p);
    if (off + (uint32_t)resid > cap)
        rxi_AllocDataBuf(p, (int)(off + (uint32_t)resid - cap), RX_PACKET_CLASS_SEND_CBUF);
    return rxi_CopyPacket(p, off, resid, (char *)in, 1);
}

/* A word may straddle two buffers: it is read byte by byte across them;
 * bytes beyond the last buffer read as zero. */
uint32_t rx_SlowGetInt32(RxPacket *p, uint32_t offset)
{
    uint32_t w = 0;

    rx_SlowReadPacket(p, offset, 4, (char *)&w);
    return w;
}

int rx_SlowPutInt32(RxPacket *p, uint32_t offset, uint32_t word)
{
    rxi_CopyPacket(p, offset, 4, (char *)&word, 1);
    return 0;
}

/* ---- the wire header ------------------------------------------------------- */

void rxi_EncodePacketHeader(RxPacket *p)
{
    char *b = p->wirehead;

    memset(b, 0, RX_HEADER_SIZE);
    rx_put32(b + 0, p->header.epoch);
    rx_put32(b + 4, p->header.cid);
    rx_put32(b + 8, p->header.callNumber);
    rx_put32(b + 12, p->header.seq);
    rx_put32(b + 16, p->header.serial);
    b[20] = (char)p->header.type;
    b[21] = (char)p->header.flags;
    b[22] = (char)p->header.userStatus;
    b[23] = (char)p->header.securityIndex;
    rx_wire_put16(b + 24, p->header.spare);
    rx_wire_put16(b + 26, p->header.serviceId);
}

void rxi_DecodePacketHeader(RxPacket *p)
{
    const char *b = p->wirehead;

    p->header.epoch = rx_get32(b + 0);
    p->header.cid = rx_get32(b + 4);
    p->header.callNumber = rx_get32(b + 8);
    p->header.seq = rx_get32(b + 12);
    p->header.serial = rx_get32(b + 16);
    p->header.type = (uint8_t)b[20];
    p->header.flags = (uint8_t)b[21];
    p->header.userStatus = (uint8_t)b[22];
    p->header.securityIndex = (uint8_t)b[23];
    p->header.spare = rx_wire_get16(b + 24);
    p->header.serviceId = rx_wire_get16(b + 26);
}

/* ---- sending ------------------------------------------------------------- */

RxPacket *rxi_AllocSendPacket(RxCall *call, int want)
{
    RxConnection *conn = call->conn;
    RxPacket *p;
    int delta, mtuData;

    if (call->error)
        return NULL;
    for (;;) {
        MUTEX_ENTER(&rx_freePktQ_lock);
        p = rxi_AllocPacketNoLock(RX_PACKET_CLASS_SEND);
        if (p != NULL) {
            MUTEX_EXIT(&rx_freePktQ_lock);
            break;
        }
        if (!(call->flags & RX_CALL_WAIT_PACKETS)) {
            /* Packets the transmitter holds back to fill a datagram go
             * now: their acknowledgements free what the writer waits for
             * (when every call waits so, nothing else would). */
            call->flags |= RX_CALL_WAIT_PACKETS;
            MUTEX_EXIT(&rx_freePktQ_lock);
            if (queue_IsNotEmpty(&call->tq))
                rxi_StartIfReady(call);
        } else {
            rx_waitingForPackets = 1;
#ifdef YEX_MP
            /* wait with the queue's lock, so a free cannot slip in between */
            MUTEX_EXIT(&call->lock);
            CV_WAIT(&rx_waitingForPackets_cv, &rx_freePktQ_lock);
            MUTEX_EXIT(&rx_freePktQ_lock);
            MUTEX_ENTER(&call->lock);
#else
            yex_osi_Sleep(&rx_waitingForPackets);
#endif
        }
        if (call->error) {
            call->flags &= ~RX_CALL_WAIT_PACKETS;
            return NULL;
        }
    }
    call->flags &= ~RX_CALL_WAIT_PACKETS;

    delta = conn->securityHeaderSize + conn->securityMaxTrailerSize;
    mtuData = (int)call->MTU - RX_HEADER_SIZE;
    want += delta;
    if (want > mtuData)
        want = mtuData;
    if (want > p->length)
        rxi_AllocDataBuf(p, want - p->length, RX_PACKET_CLASS_SEND_CBUF);
    if ((int)p->length > mtuData)
        p->length = (uint16_t)(mtuData > 0 ? mtuData : 0);
    if ((int)p->length <= delta) {
        rxi_FreePacket(p);
        return NULL;
    }
    p->length = (uint16_t)(p->length - delta);
    return p;
}

/* Cuts the slots to len data bytes: the slot that ends the data gets the
 * remainder; returns how many slots hold data, or 0 when the buffers hold
 * less than len. */
uint32_t rxi_CutSlots(RxPacket *p, uint32_t len)
{
    uint32_t i;

    for (i = 1; i < p->niovecs; i++) {
        if (len <= p->wirevec[i].iov_len) {
            p->wirevec[i].iov_len = len;
            return i + 1;
        }
        len -= p->wirevec[i].iov_len;
    }
    return 0;
}

int rxi_PrepareSendPacket(RxCall *call, RxPacket *p, int last)
{
    RxConnection *conn = call->conn;
    uint32_t keep;
    int32_t error;

    p->flags &= ~RXPF_ACKED;
    p->header.cid = conn->cid | call->channel;
    p->header.serviceId = conn->serviceId;
    p->header.securityIndex = conn->securityIndex;
    p->header.callNumber = *call->callNumber;
    p->header.seq = call->tnext++;
    p->header.epoch = conn->epoch;
    p->header.type = RX_PACKET_TYPE_DATA;
    p->header.flags = 0;
    p->header.spare = 0;
    if (conn->type == RXCONN_CLIENT)
        p->header.flags |= RXF_CLIENT_INITIATED;
    if (last)
        p->header.flags |= RXF_LAST_PACKET;
    clock_Zero(&p->retryTime);
    clock_Zero(&p->firstSent);
    p->backoff = 0;
    p->header.serial = 0;
    p->firstSerial = 0;

    keep = rxi_CutSlots(p, (uint32_t)p->length + conn->securityHeaderSize);
    if (keep == 0)
        osi_Panic("PrepareSendPacket 1\n");
    if (keep < p->niovecs)
        rxi_FreeSlotsFrom(p, keep, "PrepareSendPacket 1\n");
    /* A packet the class could not protect must never leave: the call
     * ends with the class's error and the peer is told. */
    error = RXS_PreparePacket(conn->securityObject, call, p);
    if (error) {
        rxi_CallError(call, error);
        rxi_SendCallAbort(call, NULL, 0, 0);
    }
    return error;
}

static osi_socket rxi_ConnSocket(RxConnection *conn)
{
    if (conn->type == RXCONN_SERVER && conn->service != NULL)
        return conn->service->socket;
    return rx_socket;
}

static void rxi_CountSent(int type)
{
    if (type >= 1 && type <= RX_N_PACKET_TYPES)
        rx_MutexIncrement(rx_stats.packetsSent[type - 1], rx_stats_mutex);
}

/* A send the kernel refused goes out again soon: 10 ms plus 256 ms for
 * every earlier retransmission. */
static void rxi_RetrySoon(RxPacket *p)
{
    p->retryTime = p->timeSent;
    clock_Addmsec(&p->retryTime, 10 + 256u * p->backoff);
}

void rxi_SendPacket(RxConnection *conn, RxPacket *p, int istack)
{
    RxPeer *peer = conn->peer;
    int code;

    MUTEX_ENTER(&conn->conn_data_lock);
    p->header.serial = ++conn->serial;
    MUTEX_EXIT(&conn->conn_data_lock);
    if (p->firstSerial == 0)
        p->firstSerial = p->header.serial;
    rxi_EncodePacketHeader(p);

    RX_GLOBAL_UNLOCK_AROUND(code = osi_NetSend(rxi_ConnSocket(conn), peer->host, peer->port,
                                               p->wirevec,
                                               p->niovecs, p->length + RX_HEADER_SIZE,
                                               istack));
    if (code != 0) {
        rx_MutexIncrement(rx_stats.netSendFailures, rx_stats_mutex);
        rxi_RetrySoon(p);
    }
    rxi_CountSent(p->header.type);
    MUTEX_ENTER(&peer->peer_lock);
    rx_AddTo64(peer->bytesSent, p->length);
    MUTEX_EXIT(&peer->peer_lock);
}

void rxi_SendPacketList(RxConnection *conn, RxPacket **list, int len, int istack)
{
    RxPeer *peer = conn->peer;
    struct rx_iovec wirevec[RX_MAXIOVECS + 1];
    uint32_t serial, length = RX_HEADER_SIZE, bytes = 0;
    int i, code;

    if (len + 1 > RX_MAXIOVECS)
        osi_Panic("rxi_SendPacketList, len > RX_MAXIOVECS\n");

    MUTEX_ENTER(&conn->conn_data_lock);
    serial = conn->serial;
    conn->serial += (uint32_t)len;
    MUTEX_EXIT(&conn->conn_data_lock);

    wirevec[0].iov_base = list[0]->wirehead;
    wirevec[0].iov_len = RX_HEADER_SIZE;
    for (i = 0; i < len; i++) {
        RxPacket *p = list[i];
        if (p->niovecs > 2)
            osi_Panic("rxi_SendPacketList, niovecs > 2\n");
        p->header.serial = ++serial;
        if (p->firstSerial == 0)
            p->firstSerial = p->header.serial;
        if (i < len - 1) {
            if (p->length != RX_JUMBOBUFFERSIZE)
                osi_Panic("rxi_SendPacketList, length != jumbo size\n");
            p->header.flags |= RXF_JUMBO;
            wirevec[i + 1].iov_len = RX_JUMBOBUFFERSIZE + RX_JUMBOHEADERSIZE;
        } else {
            wirevec[i + 1].iov_len = p->length;
        }
        wirevec[i + 1].iov_base = p->localdata;
        length += wirevec[i + 1].iov_len;
        bytes += p->length;
    }
    /* Each jumbo header, in the 4 bytes after a packet's data, describes
     * the next packet (whose flags are final only now). */
    for (i = 0; i < len - 1; i++) {
        char *jp = list[i]->localdata + RX_JUMBOBUFFERSIZE;
        jp[0] = (char)list[i + 1]->header.flags;
        jp[1] = 0;
        rx_wire_put16(jp + 2, list[i + 1]->header.spare);
    }
    rxi_EncodePacketHeader(list[0]);

    RX_GLOBAL_UNLOCK_AROUND(code = osi_NetSend(rxi_ConnSocket(conn), peer->host, peer->port,
                                               wirevec,
                                               (uint32_t)len + 1, length, istack));
    if (code != 0) {
        rx_MutexIncrement(rx_stats.netSendFailures, rx_stats_mutex);
        for (i = 0; i < len; i++)
            rxi_RetrySoon(list[i]);
    }
    rxi_CountSent(list[len - 1]->header.type);
    MUTEX_ENTER(&peer->peer_lock);
    rx_AddTo64(peer->bytesSent, bytes);
    MUTEX_EXIT(&peer->peer_lock);
}

RxPacket *rxi_SendSpecial(RxCall *call, RxConnection *conn, RxPacket *optionalPacket,
                          int type, char *data, int nbytes, int istack)
{
    RxPacket *p = optionalPacket;
    struct rx_iovec saved[RX_MAXIOVECS];
    uint32_t savedN, keep;

    if (p == NULL) {
        p = rxi_AllocPacket(RX_PACKET_CLASS_SPECIAL);
        /* A control packet that cannot be had is lost like one the network
         * dropped (counted as a special-class failure); the peer's
         * retransmission or dead time covers it. */
        if (p == NULL)
            return NULL;
    }
    if (nbytes != -1)
        p->length = (uint16_t)nbytes;
    else
        nbytes = p->length;
    p->header.serviceId = conn->serviceId;
    p->header.securityIndex = conn->securityIndex;
    p->header.cid = conn->cid | (call != NULL ? call->channel : 0);
    p->header.callNumber = call != NULL ? *call->callNumber : 0;
    if (call != NULL && type == RX_PACKET_TYPE_BUSY)
        p->header.callNumber++;
    p->header.epoch = conn->epoch;
    p->header.seq = 0;
    p->header.type = (uint8_t)type;
    p->header.flags = 0;
    p->header.userStatus = 0;   /* a call's send sets its own */
    if (conn->type == RXCONN_CLIENT)
        p->header.flags |= RXF_CLIENT_INITIATED;
    if (data != NULL)
        rx_packetwrite(p, 0, nbytes, data);

    savedN = p->niovecs;
    memcpy(saved, p->wirevec, sizeof saved);
    keep = rxi_CutSlots(p, (uint32_t)nbytes);
    if (keep != 0)
        p->niovecs = keep;
    if (call != NULL)
        rxi_Send(call, p, istack);
    else
        rxi_SendPacket(conn, p, istack);
    p->niovecs = savedN;
    memcpy(p->wirevec, saved, sizeof saved);

    if (optionalPacket == NULL) {
        rxi_FreePacket(p);
        return NULL;
    }
    return optionalPacket;
}

void rxi_Send(RxCall *call, RxPacket *p, int istack)
{
    RxConnection *conn = call->conn;
    struct clock now;

    p->header.userStatus = call->localStatus;
    RXS_SendPacket(conn->securityObject, call, p);
    if (call->delayedAckEvent != NULL) {
        rxevent_Cancel_1(call->delayedAckEvent);
        call->delayedAckEvent = NULL;
    }
    rxi_SendPacket(conn, p, istack);
    clock_GetTime(&now);
    call->lastSendTime = now.sec;
    conn->lastSendTime = now.sec;
}

/* ---- jumbograms received ------------------------------------------------------ */

RxPacket *rxi_SplitJumboPacket(RxPacket *p, uint32_t, uint16_t, int)
{
    RxPacket *np;
    const char *jp;
    uint32_t i;

    /* Only a packet that says another follows in its datagram is cut: an
     * ordinary data packet may well hold more than one buffer. */
    if (!(p->header.flags & RXF_JUMBO))
        return NULL;
    if (p->length < RX_JUMBOBUFFERSIZE + RX_JUMBOHEADERSIZE)
        return NULL;

    if (p->niovecs > 2) {
        np = RX_CBUF_TO_PACKET(p->wirevec[2].iov_base);
        np->wirevec[0].iov_base = np->wirehead;
        np->wirevec[0].iov_len = RX_HEADER_SIZE;
        /* the whole buffer: the last packet of a datagram may fill it */
        np->wirevec[1].iov_base = p->wirevec[2].iov_base;
        np->wirevec[1].iov_len = RX_CBUFFERSIZE;
        for (i = 3; i < p->niovecs; i++)
            np->wirevec[i - 1] = p->wirevec[i];
        np->niovecs = p->niovecs - 1;
    } else {
        /* The last packet of the datagram is empty: the receive kept no
         * buffer for it, so it gets a packet of its own. */
        np = rxi_AllocPacket(RX_PACKET_CLASS_RECV_CBUF);
        if (np == NULL)
            return NULL;
    }
    np->length = (uint16_t)(p->length - RX_FIRSTBUFFERSIZE);
    np->header = p->header;
    np->header.seq = p->header.seq + 1;
    np->header.serial = p->header.serial + 1;
    jp = p->wirevec[1].iov_base + RX_JUMBOBUFFERSIZE;
    np->header.flags = (uint8_t)jp[0];
    np->header.spare = rx_wire_get16(jp + 2);
    np->flags = 0;

    p->niovecs = 2;
    p->wirevec[1].iov_len = RX_JUMBOBUFFERSIZE;
    p->length = RX_JUMBOBUFFERSIZE;
    return np;
}

/* ---- MTU arithmetic ---------------------------------------------------------- */

int rxi_AdjustIfMTU(int mtu)
{
    int adjMTU, frags;

    adjMTU = RX_HEADER_SIZE + RX_FIRSTBUFFERSIZE;
    if (mtu <= adjMTU)
        return mtu;
    frags = (mtu - adjMTU) / RX_CBUFFERSIZE;
    return adjMTU + frags * RX_CBUFFERSIZE;
}

int rxi_AdjustMaxMTU(int mtu, int peerMaxMTU)
{
    int maxMTU = mtu * rxi_nSendFrags;

    if (maxMTU > peerMaxMTU)
        maxMTU = peerMaxMTU;
    return rxi_AdjustIfMTU(maxMTU);
}

int rxi_AdjustDgramPackets(int frags, int mtu)
{
    int maxMTU;

    if (mtu + 8 < RX_HEADER_SIZE + RX_JUMBOBUFFERSIZE)
        return 1;
    maxMTU = frags * (mtu + 8) - 8;
    if (maxMTU > RX_MAX_PACKET_SIZE)
        maxMTU = RX_MAX_PACKET_SIZE;
    maxMTU -= RX_HEADER_SIZE + 2 * RX_JUMBOBUFFERSIZE + RX_JUMBOHEADERSIZE;
    if (maxMTU < 0)
        return 1;
    return 2 + maxMTU / (RX_JUMBOBUFFERSIZE + RX_JUMBOHEADERSIZE);
}
