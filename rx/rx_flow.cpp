/* Flow control and retransmission: the receiver's in-order queue and its
 * acknowledgements, the sender's transmit queue with round-trip
 * estimates, retransmission with backoff, slow start, congestion
 * avoidance and fast recovery, the path's MTU and packets per datagram,
 * and the grouping of packets into jumbograms. */
#include "rx/rx.h"
#include "rx/rx_kcommon.h"
#include "rx/rx_kernel.h"

#include <string.h>

// While a packet's backoff is at most this it is doubled plus one on each resend, then it grows by
// 1 up to 255: 1, 3, 7, 15, 31, 32, 33. Each unit adds 256 ms to the wait, so the first three
// resends wait 256, 768 and 1792 ms longer than the peer's timeout.
#define RX_MAXBACKOFF 30
/* transmit lists up to this many packets live on the stack */
#define RX_XMIT_ONSTACK 32
// Used in rxi_ReceiveAckPacket for a peer whose acknowledgement ends before the size words of the
// trailer.
#define RX_OLD_MAX_PACKET_SIZE (RX_HEADER_SIZE + RX_FIRSTBUFFERSIZE)
/* The smallest packet a peer is believed to take, whatever its
 * acknowledgement says: a word below it (0, say) would leave a call's
 * packets no room for data. */
#define RX_MIN_PACKET_SIZE (576 - RX_IPUDP_SIZE)
// An IP header of 20 bytes and a UDP header of 8; the minimum above is therefore 576 - 28 = 548
// bytes.
#define RX_IPUDP_SIZE 28

/* a big-endian word at a data offset of the packet (0 beyond its end) */
static uint32_t rxi_PacketWord(RxPacket *p, uint32_t offset)
{
    unsigned char b[4] = {0, 0, 0, 0};

    rx_SlowReadPacket(p, offset, 4, (char *)b);
    return rx_get32(b);
}

// Keeps the earlier of two deadlines. With an acknowledgement due at 10.3 s, a request for 10.2 s
// replaces it and one for 10.5 s changes nothing, so a steady stream of packets can't push the
// acknowledgement back for ever. When no event record can be had, delayedAckEvent is NULL and a
// later packet may post again.
void rxi_PostDelayedAck(RxCall *call, struct clock *delay)
{
    struct clock when;

    clock_GetTime(&when);
    clock_Add(&when, delay);
    if (call->delayedAckEvent == NULL || clock_Gt(&call->delayedAckEvent->eventTime, &when)) {
        RX_CANCEL_EVENT(call->delayedAckEvent);
        call->delayedAckEvent = rxevent_Post(&when, rxi_SendDelayedAck, call, NULL);
    }
}

// Sleeps until no transmitter is using the queue. The wish to be woken is set again before each
// sleep because rxi_WakeTqWaiters clears it, and the busy flag is tested again after it because
// another round may have begun.
void rxi_WaitTransmitQueue(RxCall *call)
{
    while (call->flags & RX_CALL_TQ_BUSY) {
        call->flags |= RX_CALL_TQ_WAIT;
        RX_CALL_WAIT(call, cv_tq, &call->tq);
    }
}

// As rxi_WaitTransmitQueue, and then carries out a clear that was put off: rxi_ClearTransmitQueue
// leaves RX_CALL_TQ_CLEARME behind when it finds the queue busy. The queue is idle here, so the
// unforced call frees the packets.
void rxi_WaitTransmitQueueIdle(RxCall *call)
{
    rxi_WaitTransmitQueue(call);
    if (call->flags & RX_CALL_TQ_CLEARME) {
        rxi_ClearTransmitQueue(call, 0);
        queue_Init(&call->tq);
    }
}

void rxi_StartIfReady(RxCall *call)
{
    // During recovery, or while someone waits to begin it, sending is driven by acknowledgements
    // and the resend event, which call rxi_Start directly.
    if (!(call->flags & (RX_CALL_FAST_RECOVER | RX_CALL_FAST_RECOVER_WAIT)))
        rxi_Start(NULL, call, 0);
}

/* ---- receiving data ------------------------------------------------------------- */

int TooLow(RxPacket *ap, RxCall *acall)
{
    int rc = 0;

    // Two reasons to refuse. A waiting call whose receive queue was reclaimed must start over, so
    // it takes packet 1 only. When the pool is low, a packet is taken only if a reader is asleep
    // for it and it lies close to rnext: with rnext 10 and an initial window of 16, up to 25.
    MUTEX_ENTER(&rx_stats_mutex);
    if ((ap->header.seq != 1 && (acall->flags & RX_CALL_CLEARED) &&
         acall->state == RXCALL_WAITING) ||
        (rx_nFreePackets < rxi_dataQuota + 2 &&
         !(ap->header.seq < acall->rnext + (uint32_t)rx_initSendWindow &&
           (acall->flags & RX_CALL_READER_WAIT))))
        rc = 1;
    MUTEX_EXIT(&rx_stats_mutex);
    return rc;
}

/* marks the call receive done when the queue runs without a gap from the
 * next to read to a packet with the last-packet flag */
static void rxi_CheckReceiveDone(RxCall *call)
{
    struct rx_queue *q;
    // Example: with rnext 5 and packets 5, 6 and 8 queued, 8 being the last, the walk stops at 8
    // because it expects 7. The call is done only when 7 arrives, which is why rxi_Queued runs
    // this for every packet queued.
    uint32_t expect = call->rnext;

    if (!(call->flags & RX_CALL_HAVE_LAST))
        return;
    for (q = queue_First(&call->rq); !queue_IsEnd(&call->rq, q); q = q->next) {
        RxPacket *tp = (RxPacket *)q;
        if (tp->header.seq != expect)
            break;
        if (tp->header.flags & RXF_LAST_PACKET) {
            call->flags |= RX_CALL_RECEIVE_DONE;
            break;
        }
        expect++;
    }
}

/* what a packet just put on the receive queue changes */
static void rxi_Queued(RxCall *call, uint32_t flags, int *ackNeeded, int *haveLast)
{
    // Counts the packets queued since the last acknowledgement; rxi_SendAck sets it back to 0 and
    // rxi_ReceiveDataPacket compares it with rxi_SoftAckRate.
    call->nSoftAcks++;
    if (flags & RXF_REQUEST_ACK)
        *ackNeeded = 1;
    if (flags & RXF_LAST_PACKET) {
        call->flags |= RX_CALL_HAVE_LAST;
        *haveLast = 1;
    }
    rxi_CheckReceiveDone(call);
}

/* A packet the call already has, or one beyond its window: answered at
 * once with an acknowledgement (in the packet itself), which replaces any
 * acknowledgement wanted so far. */
static RxPacket *rxi_AnswerAtOnce(RxCall *call, RxPacket *cur, int reason, int istack,
                                  int *ackNeeded)
{
    if (reason == RXACK_DUPLICATE)
        rx_MutexIncrement(rx_stats.dupPacketsRead, rx_stats_mutex);
    RX_CANCEL_EVENT(call->delayedAckEvent);
    *ackNeeded = 0;
    // Set before the call, as rxi_SendAck copies rprev into the acknowledgement. The header fields
    // are passed by value because the packet they come from is overwritten.
    call->rprev = cur->header.seq;
    return rxi_SendAck(call, cur, (int)cur->header.seq, (int)cur->header.serial,
                       (int)cur->header.flags, reason, istack);
}

/* A packet handled but not queued: one is kept to go back to the listener,
 * any other goes back to the pool (a jumbogram split into several). */
static void rxi_KeepSpare(RxPacket **spare, RxPacket *p)
{
    if (p == NULL)
        return;
    if (*spare == NULL)
        *spare = p;
    else
        rxi_FreePacket(p);
}

// Takes one datagram, splitting a jumbogram into its packets. Each packet is either put on the
// receive queue, which then owns it, or handed back through rxi_KeepSpare. The acknowledgement for
// the whole datagram is decided once, after the loop. Returns a packet the listener can use again,
// or NULL when none was left over.
RxPacket *rxi_ReceiveDataPacket(RxCall *call, RxPacket *np, int istack, osi_socket socket,
                                uint32_t host, uint16_t port)
{
    RxPacket *cur, *next, *spare = NULL;
    uint32_t seq = 0, serial = 0, flags = 0;
    int ackNeeded = 0, newPackets = 0, haveLast = 0, isFirst = 1;

    rx_MutexIncrement(rx_stats.dataPacketsRead, rx_stats_mutex);

    /* no packets to spare: drop it, the sender sends it again */
    if (!call->error && (rx_nFreePackets - 1 < rx_packetQuota[RX_PACKET_CLASS_RECV_CBUF] ||
                         TooLow(np, call))) {
        // The packet is not queued and goes straight back to the caller. Asking for more packets
        // and posting an acknowledgement lets the sender learn later which packets are still
        // wanted.
        MUTEX_ENTER(&rx_freePktQ_lock);
        rxi_NeedMorePackets = 1;
        MUTEX_EXIT(&rx_freePktQ_lock);
        rx_MutexIncrement(rx_stats.noPacketOnRead, rx_stats_mutex);
        call->rprev = np->header.serial;
        if (rxi_doreclaim)
            rxi_ClearReceiveQueue(call);
        rxi_PostDelayedAck(call, &rx_softAckDelay);
        return np;
    }

    for (cur = np; cur != NULL; cur = next, isFirst = 0) {
        // Copied out first: the packet may be turned into an acknowledgement or freed below, and
        // the values of the last packet handled are used after the loop.
        seq = cur->header.seq;
        serial = cur->header.serial;
        flags = cur->header.flags;

        // Tested for each packet, since the acknowledgement sent for an earlier one can end the
        // call through rxi_CallError.
        if (call->error) {
            /* the rest of the datagram goes with this packet's buffers */
            rxi_KeepSpare(&spare, rxi_SendCallAbort(call, cur, istack, 0));
            return spare;
        }
        // The split must come before the packet is queued or answered, as the rest of the datagram
        // is reached only through it.
        next = (flags & RXF_JUMBO) ? rxi_SplitJumboPacket(cur, host, port, isFirst) : NULL;
        if (cur->header.spare != 0) {
            MUTEX_ENTER(&call->conn->conn_data_lock);
            call->conn->flags |= RX_CONN_USING_PACKET_CKSUM;
            MUTEX_EXIT(&call->conn->conn_data_lock);
        }

        // The queue is sorted and holds nothing below rnext, so only its first entry can be a
        // duplicate of this packet, and putting it in front keeps the order.
        if (seq == call->rnext) {
            if (queue_IsNotEmpty(&call->rq) &&
                ((RxPacket *)queue_First(&call->rq))->header.seq == seq) {
                rxi_KeepSpare(&spare,
                              rxi_AnswerAtOnce(call, cur, RXACK_DUPLICATE, istack, &ackNeeded));
                continue;
            }
            queue_Prepend(&call->rq, &cur->queueItemHeader);
            rxi_Queued(call, flags, &ackNeeded, &haveLast);
            newPackets = 1;
            if (call->arrivalProc != NULL) {
                // Cleared before it is called, so that it runs once and a procedure that installs
                // a new one does not have it wiped out on return.
                void (*proc)(RxCall *, void *, int32_t) = call->arrivalProc;
                call->arrivalProc = NULL;
                (*proc)(call, call->arrivalProcHandle, call->arrivalProcArg);
            }
            call->rprev = seq;
            if (isFirst)
                TryAttach(call, socket);
            continue;
        }

        // Below rnext the data has already been taken off the queue. The answer tells the sender,
        // whose acknowledgement may have been lost, that it can let the packet go.
        if (seq < call->rnext) {
            rxi_KeepSpare(&spare, rxi_AnswerAtOnce(call, cur, RXACK_DUPLICATE, istack, &ackNeeded));
            continue;
        }

        // With rnext 10 and a window of 32, packets 10 to 41 are taken and 42 is refused.
        // rxi_SendAck relies on this: a queued packet outside the window would end the call there.
        if (seq >= call->rnext + call->rwind) {
            rxi_KeepSpare(&spare,
                          rxi_AnswerAtOnce(call, cur, RXACK_EXCEEDS_WINDOW, istack, &ackNeeded));
            continue;
        }

        /* inside the window, out of order */
        {
            struct rx_queue *q;
            // Starts one below rnext so that a missing rnext counts as a gap. With rnext 5 and 5,
            // 6 queued, packet 7 follows on and asks for nothing. With 6, 7 queued, packet 8 sets
            // gap because 5 is missing. With 5, 8 queued, packet 6 stops at 8, not at the end. The
            // last two are acknowledged at once, so the sender hears of the loss early.
            uint32_t prev = call->rnext - 1;
            int dup = 0, gap = 0;

            for (q = queue_First(&call->rq); !queue_IsEnd(&call->rq, q); q = q->next) {
                RxPacket *tp = (RxPacket *)q;
                if (tp->header.seq == seq) {
                    dup = 1;
                    break;
                }
                if (seq < tp->header.seq)
                    break;
                if (tp->header.seq != prev + 1)
                    gap = 1;
                prev = tp->header.seq;
            }
            if (dup) {
                rxi_KeepSpare(&spare,
                              rxi_AnswerAtOnce(call, cur, RXACK_DUPLICATE, istack, &ackNeeded));
                continue;
            }
            if (seq != prev + 1)
                gap = 1;
            /* not right after the last one queued */
            if (!queue_IsEnd(&call->rq, q) || gap)
                ackNeeded = 1;
            // Here q is the first packet with a higher number, or the queue's head when there is
            // none; inserting before the head appends. Either way the queue stays in ascending
            // order.
            queue_InsertBefore(q, &cur->queueItemHeader);
            rxi_Queued(call, flags, &ackNeeded, &haveLast);
            newPackets = 1;
            call->rprev = seq;
        }
    }

    if (newPackets) {
        if (call->flags & RX_CALL_IOVEC_WAIT) {
            // The sleeping reader's buffers are filled from here. A non-zero result drops the
            // acknowledgement wanted so far, and the call may have failed meanwhile, so the error
            // is looked at before going on.
            if (rxi_FillReadVec(call, seq, serial, flags)) {
                ackNeeded = 0;
                if (call->error)
                    return spare;
            }
        }
        // A reader without a vector is woken for new data at once. One with a vector is woken only
        // when it has all its bytes, has run out of buffers, or the data is complete; otherwise it
        // would wake just to sleep again.
        if ((call->flags & RX_CALL_READER_WAIT) &&
            (!(call->flags & RX_CALL_IOVEC_WAIT) || call->iovNBytes == 0 ||
             call->iovNext >= call->iovMax || (call->flags & RX_CALL_RECEIVE_DONE))) {
            call->flags &= ~RX_CALL_READER_WAIT;
            RX_CALL_WAKE(call, cv_rq, &call->rq);
        }
    }

    // From most to least urgent: a wanted acknowledgement goes now; so does one for more than
    // rxi_SoftAckRate packets (with a rate of 2, the third); fewer wait for the timer. In the last
    // case nothing is left to acknowledge and the timer goes. Whatever is sent is built in the
    // spare packet if there is one.
    if (ackNeeded) {
        RX_CANCEL_EVENT(call->delayedAckEvent);
        spare = rxi_SendAck(call, spare, (int)seq, (int)serial, (int)flags, RXACK_REQUESTED,
                            istack);
    } else if (call->nSoftAcks > (uint16_t)rxi_SoftAckRate) {
        RX_CANCEL_EVENT(call->delayedAckEvent);
        spare = rxi_SendAck(call, spare, (int)seq, (int)serial, (int)flags, RXACK_IDLE, istack);
    } else if (call->nSoftAcks) {
        // The datagram held the last packet of a server's reply, so a delay of its own applies
        // instead of the usual one.
        if (haveLast && !(flags & RXF_CLIENT_INITIATED))
            rxi_PostDelayedAck(call, &rx_lastAckDelay);
        else
            rxi_PostDelayedAck(call, &rx_softAckDelay);
    } else if (call->flags & RX_CALL_RECEIVE_DONE) {
        RX_CANCEL_EVENT(call->delayedAckEvent);
    }
    return spare;
}

/* ---- sending acknowledgements ------------------------------------------------------- */

RxPacket *rxi_SendAck(RxCall *call, RxPacket *optionalPacket, int seq, int serial, int pflags,
                      int reason, int istack)
{
    // Builds the acknowledgement in optionalPacket, which stays the caller's and is returned, or
    // in a packet allocated and freed here. If there is no packet or not enough room, nothing is
    // sent. The queue is read as it stands, so the call's lock must be held, as rxi_SendDelayedAck
    // does.
    RxConnection *conn = call->conn;
    RxPeer *peer = conn->peer;
    RxPacket *p = optionalPacket;
    struct rx_iovec saved[RX_MAXIOVECS];
    uint32_t savedN, keep, need, maxAcks;
    unsigned char *ap;
    struct rx_queue *q;
    int nAcks = 0, length;

    (void)pflags;
    // The full window is offered once the call has moved beyond its first packet; until then rwind
    // keeps the value it had.
    if (call->rnext > 1)
        call->rwind = (uint32_t)rx_maxReceiveWindow;
    call->nHardAcks = 0;
    call->nSoftAcks = 0;
    if (call->rnext > call->lastAcked)
        call->lastAcked = call->rnext;

    if (p != NULL) {
        // A received packet's length says how much data came in; what matters now is how much its
        // buffers can hold.
        p->length = (uint16_t)rxi_PacketCapacity(p);
    } else {
        p = rxi_AllocPacket(RX_PACKET_CLASS_SPECIAL);
        if (p == NULL)
            return optionalPacket;
    }
    // One byte for each packet of the window, plus the fixed part, the pad and four trailer words.
    // The second test below makes sure that the first buffer alone holds everything written
    // directly through ap; the trailer goes through rx_packetwrite.
    need = call->rwind + RX_ACKHEADERSIZE + RX_ACKPADSIZE + 4 * 4;
    if (need > p->length) {
        if (rxi_AllocDataBuf(p, (int)(need - p->length), RX_PACKET_CLASS_SPECIAL) > 0 ||
            call->rwind + RX_ACKHEADERSIZE + RX_ACKPADSIZE + 2 * 4 > p->wirevec[1].iov_len) {
            if (optionalPacket == NULL)
                rxi_FreePacket(p);
            return optionalPacket;
        }
    }

    /* the fixed part, the acknowledgement bytes, then the trailer: all in
     * the first buffer (checked above) */
    ap = (unsigned char *)p->wirevec[1].iov_base;
    // Offsets 4, 8, 12, 16 and 17 hold the first packet wanted, the previous packet, the serial,
    // the reason and the count; rxi_ReceiveAckPacket reads them at the same places. The first four
    // bytes stay 0.
    memset(ap, 0, RX_ACKHEADERSIZE);
    rx_put32(ap + 4, call->rnext);
    rx_put32(ap + 8, call->rprev);
    rx_put32(ap + 12, (uint32_t)serial);
    ap[16] = (unsigned char)reason;
    maxAcks = (uint32_t)(rx_maxReceiveWindow < RX_MAXACKS ? rx_maxReceiveWindow : RX_MAXACKS);
    if (call->rwind < maxAcks)
        maxAcks = call->rwind;
    for (q = queue_First(&call->rq); !queue_IsEnd(&call->rq, q); q = q->next) {
        RxPacket *rqp = (RxPacket *)q;
        // Example: with rnext 5 and packets 6 and 8 queued, the offsets are 1 and 3 and the bytes
        // become NACK, ACK, NACK, ACK, a count of 4. The subtraction is unsigned, so a number
        // below rnext turns into a huge offset and is caught by the same test as one beyond the
        // window.
        uint32_t offset = rqp->header.seq - call->rnext;
        if (offset >= call->rwind || offset >= maxAcks) {
            if (optionalPacket == NULL)
                rxi_FreePacket(p);
            rxi_CallError(call, RXERR_CALL_DEAD);
            return optionalPacket;
        }
        while ((uint32_t)nAcks < offset)
            ap[RX_ACKHEADERSIZE + nAcks++] = RX_ACK_TYPE_NACK;
        ap[RX_ACKHEADERSIZE + nAcks++] = RX_ACK_TYPE_ACK;
    }
    ap[17] = (unsigned char)nAcks;
    memset(ap + RX_ACKHEADERSIZE + nAcks, 0, RX_ACKPADSIZE);
    length = RX_ACKHEADERSIZE + nAcks + RX_ACKPADSIZE;
    {
        // The order of these words is what the receiving side expects: largest packet taken,
        // interface MTU, window, packets per datagram.
        unsigned char trailer[16];
        rx_put32(trailer, (uint32_t)rxi_AdjustMaxMTU(peer->ifMTU, rx_maxReceiveSize));
        rx_put32(trailer + 4, peer->ifMTU);
        rx_put32(trailer + 8, call->rwind);
        rx_put32(trailer + 12, (uint32_t)rxi_nDgramPackets);
        rx_packetwrite(p, (uint32_t)length, 16, (const char *)trailer);
        length += 16;
    }
    p->length = (uint16_t)length;

    p->header.serviceId = conn->serviceId;
    p->header.cid = conn->cid | call->channel;
    p->header.callNumber = *call->callNumber;
    p->header.seq = (uint32_t)seq;
    p->header.securityIndex = conn->securityIndex;
    p->header.epoch = conn->epoch;
    p->header.type = RX_PACKET_TYPE_ACK;
    p->header.flags = RXF_JUMBO;  /* on an acknowledgement: slow start understood */
    if (reason == RXACK_PING)
        p->header.flags |= RXF_REQUEST_ACK;
    if (conn->type == RXCONN_CLIENT)
        p->header.flags |= RXF_CLIENT_INITIATED;
    p->header.spare = 0;

    // rxi_CutSlots trims the buffer vector to the bytes sent. The full vector is put back
    // afterwards, so that the packet returns to its owner or the pool with all its buffers.
    savedN = p->niovecs;
    memcpy(saved, p->wirevec, sizeof saved);
    keep = rxi_CutSlots(p, (uint32_t)length);
    if (keep != 0)
        p->niovecs = keep;
    rxi_Send(call, p, istack);
    p->niovecs = savedN;
    memcpy(p->wirevec, saved, sizeof saved);
    rx_MutexIncrement(rx_stats.ackPacketsSent, rx_stats_mutex);

    if (optionalPacket == NULL) {
        rxi_FreePacket(p);
        return NULL;
    }
    return optionalPacket;
}

void rxi_SendDelayedAck(struct rxevent *event, void *arg, void *)
{
    RxCall *call = (RxCall *)arg;

    MUTEX_ENTER(&call->lock);
    // The event may have been cancelled or replaced while this thread waited for the lock; then
    // another one is responsible and nothing is sent. The serial is 0 because no single packet
    // caused this acknowledgement, so the peer takes no round-trip sample from it.
    if (call->delayedAckEvent == event) {
        call->delayedAckEvent = NULL;
        rxi_SendAck(call, NULL, 0, 0, 0, RXACK_DELAY, 0);
    }
    MUTEX_EXIT(&call->lock);
}

void rxi_AckAll(struct rxevent *event, RxCall *call, char *)
{
    // A non-NULL event means this runs as the call's delayed acknowledgement, whose record is now
    // used up and must not be cancelled later.
    if (event != NULL)
        call->delayedAckEvent = NULL;
    rxi_SendSpecial(call, call->conn, NULL, RX_PACKET_TYPE_ACKALL, NULL, 0, 0);
}

/* ---- round-trip time ------------------------------------------------------------- */

void rxi_ComputeRoundTripTime(RxPacket *, struct clock *sentp, RxPeer *peer)
{
    struct clock thisRtt, sample;
    int32_t rtt_ms, delta;

    clock_GetTime(&thisRtt);
    if (clock_Lt(&thisRtt, sentp))
        return;     /* sent in the future: no sample */
    clock_Sub(&thisRtt, sentp);
    sample = thisRtt;

    MUTEX_ENTER(&rx_stats_mutex);
    {
        struct clock minRtt = {(uint32_t)rx_stats.minRtt_sec, (uint32_t)rx_stats.minRtt_usec};
        struct clock maxRtt = {(uint32_t)rx_stats.maxRtt_sec, (uint32_t)rx_stats.maxRtt_usec};
        struct clock total = {(uint32_t)rx_stats.totalRtt_sec, (uint32_t)rx_stats.totalRtt_usec};
        if (clock_Lt(&sample, &minRtt)) {
            rx_stats.minRtt_sec = (int32_t)sample.sec;
            rx_stats.minRtt_usec = (int32_t)sample.usec;
        }
        if (clock_Gt(&sample, &maxRtt)) {
            // Only a new maximum needs this test: the maximum is raised here to less than 61 s at
            // most, so a longer sample always exceeds it. Leaving now also keeps the sample out of
            // the total and the peer's timeout.
            if (sample.sec > 60) {
                MUTEX_EXIT(&rx_stats_mutex);
                return;     /* a wild sample: dropped */
            }
            rx_stats.maxRtt_sec = (int32_t)sample.sec;
            rx_stats.maxRtt_usec = (int32_t)sample.usec;
        }
        clock_Add(&total, &sample);
        rx_stats.totalRtt_sec = (int32_t)total.sec;
        rx_stats.totalRtt_usec = (int32_t)total.usec;
        rx_stats.nRttSamples++;
    }
    MUTEX_EXIT(&rx_stats_mutex);

    rtt_ms = (int32_t)(sample.sec * 1000 + sample.usec / 1000);
    MUTEX_ENTER(&peer->peer_lock);
    // rtt holds eight times the smoothed time and rtt_dev four times the mean deviation, so the
    // shifts give gains of 1/8 and 1/4. Example: rtt 808 (101 ms), rtt_dev 202 and a sample of 141
    // ms give a delta of 40, rtt 848 (106 ms), and rtt_dev 202 + 40 - 50 = 192.
    if (peer->rtt) {
        delta = rtt_ms - (peer->rtt >> 3);
        peer->rtt += delta;
        if (delta < 0)
            delta = -delta;
        delta -= peer->rtt_dev >> 2;
        peer->rtt_dev += delta;
    } else {
        // The first sample. The extra 8 keeps rtt from being 0, which means no sample yet, even
        // when the sample is 0 ms. 100 ms gives rtt 808 and rtt_dev 202.
        peer->rtt = rtt_ms * 8 + 8;
        peer->rtt_dev = peer->rtt >> 2;
    }
    {
        // Smoothed time plus four deviations plus 350 ms, so the timeout is never below 350 ms.
        // With rtt 848 and rtt_dev 192 it is 106 + 192 + 350 = 648 ms.
        uint32_t ms = (uint32_t)((peer->rtt >> 3) + peer->rtt_dev + 350);
        peer->timeout.sec = ms / 1000;
        peer->timeout.usec = (ms % 1000) * 1000;
    }
    MUTEX_EXIT(&peer->peer_lock);
}

/* ---- receiving acknowledgements -------------------------------------------------------- */

/* the round-trip rule: a sample when the acknowledgement was caused by
 * the packet's last send or its first */
static void rxi_AckSample(RxPacket *tp, uint32_t serial, int reason, RxPeer *peer)
{
    // A delayed acknowledgement has waited at the receiver, and that wait would be counted as
    // travel time. Matching the serial matters for resent packets: an acknowledgement of the first
    // send must not be timed from the second.
    if (serial == 0 || reason == RXACK_DELAY)
        return;
    if (tp->header.serial == serial)
        rxi_ComputeRoundTripTime(tp, &tp->timeSent, peer);
    else if (tp->firstSerial == serial)
        rxi_ComputeRoundTripTime(tp, &tp->firstSent, peer);
}

// Handles one acknowledgement in steps: frees what lies below its first packet, marks the rest
// from the acknowledgement bytes, takes the path's limits from the trailer, adjusts the congestion
// window, then sends what has become possible. The call's lock is held, but may be released while
// waiting for the transmitter. np is returned on every path.
RxPacket *rxi_ReceiveAckPacket(RxCall *call, RxPacket *np, int istack)
{
    RxConnection *conn = call->conn;
    RxPeer *peer = conn->peer;
    struct rx_queue *q, *nq, acked;
    unsigned char acks[RX_MAXACKS];
    struct clock timeout;
    uint32_t first, serial, contig, nAcks, length, trailer;
    int reason, newAckCount = 0, nNacked = 0, missing = 0;

    rx_MutexIncrement(rx_stats.ackPacketsRead, rx_stats_mutex);
    // Only the first buffer is read directly, so the count the peer states is cut to the bytes
    // that are really there. Packets beyond the cut count as not acknowledged.
    contig = np->length < np->wirevec[1].iov_len ? np->length : np->wirevec[1].iov_len;
    if (contig < RX_ACKHEADERSIZE)
        return np;
    {
        const unsigned char *ap = (const unsigned char *)np->wirevec[1].iov_base;
        first = rx_get32(ap + 4);
        serial = rx_get32(ap + 12);
        reason = ap[16];
        nAcks = ap[17];
        if (nAcks > contig - RX_ACKHEADERSIZE)
            nAcks = contig - RX_ACKHEADERSIZE;
        memcpy(acks, ap + RX_ACKHEADERSIZE, nAcks);
        /* the trailer's offsets count from the acknowledgement bytes the
         * peer said it sent */
        trailer = RX_ACKHEADERSIZE + ap[17] + RX_ACKPADSIZE;
    }
    length = np->length;
    if (first < call->tfirst)
        return np;  /* stale */

    if (np->header.flags & RXF_JUMBO)
        call->flags |= RX_CALL_SLOW_START_OK;
    if (conn->type == RXCONN_SERVER) {
        MUTEX_ENTER(&conn->conn_data_lock);
        // The peer has seen this serial, so a count that is behind is moved past it: with 10 here
        // and 25 acknowledged it becomes 26.
        if (conn->serial < serial)
            conn->serial = serial + 1;
        MUTEX_EXIT(&conn->conn_data_lock);
    }
    MUTEX_ENTER(&peer->peer_lock);
    peer->outPacketSkew = 0;
    MUTEX_EXIT(&peer->peer_lock);

    /* the packets below the first one not received */
    queue_Init(&acked);
    for (q = queue_First(&call->tq); !queue_IsEnd(&call->tq, q); q = nq) {
        RxPacket *tp = (RxPacket *)q;
        // Fetched first, because the packet may be moved to the other queue below.
        nq = q->next;
        if (tp->header.seq >= first)
            break;
        call->tfirst = tp->header.seq + 1;
        rxi_AckSample(tp, serial, reason, peer);
        // A packet already marked by an earlier acknowledgement was counted then; counting it
        // twice would open the congestion window too fast.
        if (!(tp->flags & RXPF_ACKED))
            newAckCount++;
        if (call->flags & RX_CALL_TQ_BUSY) {
#ifdef YEX_MP
            /* the transmitter sends from the queue: it frees them */
            tp->flags |= RXPF_ACKED;
            call->flags |= RX_CALL_TQ_SOME_ACKED;
#else
            break;
#endif
        } else {
            queue_Remove(q);
            queue_Append(&acked, q);
        }
    }
    rxi_FreePackets(&acked);

    /* the others: acknowledged below first (left by a busy queue), by an
     * acknowledgement byte, or not */
    MUTEX_ENTER(&peer->peer_lock);
    timeout = peer->timeout;
    MUTEX_EXIT(&peer->peer_lock);
    call->nSoftAcked = 0;
    for (q = queue_First(&call->tq); !queue_IsEnd(&call->tq, q); q = q->next) {
        RxPacket *tp = (RxPacket *)q;
        rxi_AckSample(tp, serial, reason, peer);
        if (tp->header.seq < first) {
            /* left by the busy queue: acknowledged, and freed by the
             * transmitter after its round */
            call->tfirst = tp->header.seq + 1;
            call->flags |= RX_CALL_TQ_SOME_ACKED;
            if (!(tp->flags & RXPF_ACKED)) {
                tp->flags |= RXPF_ACKED;
                newAckCount++;
            }
        } else {
            // Example: with first 5 and the bytes NACK, ACK, packet 5 is missing and 6, received
            // beyond it, adds to nNacked. Acknowledged packets before any gap add to nSoftAcked
            // instead, which widens the send limit in rxi_Start.
            uint32_t offset = tp->header.seq - first;
            if (offset < nAcks && acks[offset] == RX_ACK_TYPE_ACK) {
                if (!(tp->flags & RXPF_ACKED)) {
                    tp->flags |= RXPF_ACKED;
                    newAckCount++;
                }
                if (missing)
                    nNacked++;
                else
                    call->nSoftAcked++;
            } else {
                // An acknowledgement byte can be taken back: the receiver may have dropped its
                // queue to reclaim packets, as rxi_ClearReceiveQueue does. The packet then has to
                // be sent again.
                tp->flags &= (uint8_t)~RXPF_ACKED;
                missing = 1;
            }
        }
        // Packets in flight get their deadline again from their last send and the timeout just
        // computed, plus 256 ms for each unit of backoff. A zero retryTime means due at once and
        // is left alone.
        if (!(tp->flags & RXPF_ACKED) && !clock_IsZero(&tp->retryTime)) {
            tp->retryTime = tp->timeSent;
            clock_Add(&tp->retryTime, &timeout);
            clock_Addmsec(&tp->retryTime, (uint32_t)tp->backoff << 8);
        }
    }

    // Room in the window again: wakes a writer that waits to number another packet. With tfirst 10
    // and a window of 8, that is so while tnext is below 18.
    if (call->tnext < call->tfirst + call->twind) {
        call->flags &= ~RX_CALL_WAIT_WINDOW_SEND;
        if (call->flags & RX_CALL_WAIT_WINDOW_ALLOC) {
            call->flags &= ~RX_CALL_WAIT_WINDOW_ALLOC;
            RX_CALL_WAKE(call, cv_twind, &call->twind);
        }
    }

    MUTEX_ENTER(&peer->peer_lock);
    /* what the path takes, from the trailer */
    if (length >= trailer + 2 * 4) {
        // The lower limit for both sizes: the interface's MTU if that is below 548, otherwise 548.
        uint32_t floorMTU = peer->ifMTU < RX_MIN_PACKET_SIZE ? peer->ifMTU : RX_MIN_PACKET_SIZE;
        uint32_t tSize = rxi_PacketWord(np, trailer + 4);
        int maxMTU;

        if (tSize > peer->ifMTU)
            tSize = peer->ifMTU;
        if (tSize < floorMTU)
            tSize = floorMTU;
        peer->natMTU = (uint16_t)rxi_AdjustIfMTU((int)tSize);
        tSize = rxi_PacketWord(np, trailer);
        if (tSize > (uint32_t)rx_MyMaxSendSize)
            tSize = (uint32_t)rx_MyMaxSendSize;
        if (tSize < floorMTU)
            tSize = floorMTU;
        maxMTU = rxi_AdjustMaxMTU(peer->natMTU, (int)tSize);
        if (maxMTU < (int)floorMTU)
            maxMTU = (int)floorMTU;
        // Sizes in use are only brought down here; growing is left to the step at the end of the
        // congestion control. The raised congestSeq marks the peer's values as changed.
        if (peer->maxMTU != maxMTU) {
            peer->maxMTU = (uint16_t)maxMTU;
            if (peer->MTU > maxMTU)
                peer->MTU = (uint16_t)maxMTU;
            if (call->MTU > maxMTU)
                call->MTU = (uint16_t)maxMTU;
            peer->congestSeq++;
        }

        if (length == trailer + 3 * 4 || length >= trailer + 4 * 4) {
            /* a window of 0 would stall the writer for ever, one beyond
             * 16 bits would wrap */
            uint32_t wind = rxi_PacketWord(np, trailer + 8);
            if (wind < 1)
                wind = 1;
            if (wind > 0xffff)
                wind = 0xffff;
            // A smaller window is taken from either form of trailer and pulls ssthresh down with
            // it; a larger one only from a peer that sends all four words.
            if (wind < call->twind) {
                call->twind = (uint16_t)wind;
                if (call->ssthresh > wind)
                    call->ssthresh = (uint16_t)wind;
            } else if (wind > call->twind && length >= trailer + 4 * 4) {
                call->twind = (uint16_t)wind;
            }
        }
        if (length == trailer + 3 * 4) {
            if (peer->maxDgramPackets > 1)
                peer->maxDgramPackets = 1;
        } else if (length >= trailer + 4 * 4) {
            // The smallest of what the peer takes, what this side allows and what the interface
            // allows. Above 1 the packet size becomes that of a jumbogram's parts, as
            // rxi_SendXmitList joins only packets of exactly that length.
            uint32_t dg = rxi_PacketWord(np, trailer + 12);
            if (dg > (uint32_t)rxi_nDgramPackets)
                dg = (uint32_t)rxi_nDgramPackets;
            if (dg > peer->ifDgramPackets)
                dg = peer->ifDgramPackets;
            if (dg > 1) {
                peer->maxDgramPackets = (uint16_t)dg;
                call->MTU = RX_HEADER_SIZE + RX_JUMBOBUFFERSIZE;
            } else {
                peer->maxDgramPackets = 1;
                call->MTU = peer->natMTU;
            }
        } else if (peer->maxDgramPackets > 1) {
            peer->maxDgramPackets = 1;
        }
    } else if (peer->maxDgramPackets > 1 || peer->maxMTU != RX_OLD_MAX_PACKET_SIZE) {
        /* an older peer */
        peer->maxMTU = RX_OLD_MAX_PACKET_SIZE;
        peer->natMTU = RX_OLD_MAX_PACKET_SIZE;
        peer->MTU = RX_OLD_MAX_PACKET_SIZE;
        peer->maxDgramPackets = 1;
        peer->nDgramPackets = 1;
        peer->congestSeq++;
        call->MTU = RX_OLD_MAX_PACKET_SIZE;
    }

    /* congestion control */
    if (nNacked) {
        // nNacks counts acknowledgements in a row that show a loss. Passed-over packets are turned
        // into datagrams, rounded up (5 packets at 2 a datagram make 3), and nNacks is raised to
        // at least that, so one acknowledgement showing a large gap can reach the threshold by
        // itself.
        call->nNacks++;
        call->nAcks = 0;
        nNacked = (nNacked + call->nDgramPackets - 1) / (call->nDgramPackets ? call->nDgramPackets : 1);
        if (call->nNacks < nNacked)
            call->nNacks = (uint16_t)nNacked;
    } else {
        if (newAckCount)
            call->nAcks++;
        call->nNacks = 0;
    }

    // While the gap lasts, each acknowledgement means that something left the network, so the
    // window grows by one. Once the gap is gone the window falls back to the value set aside when
    // recovery began.
    if (call->flags & RX_CALL_FAST_RECOVER) {
        if (nNacked) {
            call->cwind = (uint16_t)(call->cwind + 1 < rx_maxSendWindow ? call->cwind + 1
                                                                        : rx_maxSendWindow);
        } else {
            call->flags &= ~RX_CALL_FAST_RECOVER;
            call->cwind = call->nextCwind;
            call->nextCwind = 0;
            call->nAcks = 0;
        }
        call->nCwindAcks = 0;
    } else if (nNacked && call->nNacks >= (uint16_t)rx_nackThreshold) {
        int win, acked;
        if (call->flags & RX_CALL_FAST_RECOVER_WAIT) {
            MUTEX_EXIT(&peer->peer_lock);
            return np;  /* someone is about to start recovery */
        }
        // This flag makes the transmitter break off its round, so the wait is short. The peer's
        // lock is given up before sleeping and taken again afterwards; the windows are read only
        // then, as they may have changed.
        call->flags |= RX_CALL_FAST_RECOVER_WAIT;
        MUTEX_EXIT(&peer->peer_lock);
        rxi_WaitTransmitQueue(call);
        MUTEX_ENTER(&peer->peer_lock);
        call->flags &= ~RX_CALL_FAST_RECOVER_WAIT;
        call->flags |= RX_CALL_FAST_RECOVER;
        // Example: cwind 20 and twind 16 give win 16 and ssthresh 8. cwind becomes 8 plus the
        // threshold, for the packets already known to have arrived, and 8 is set aside for the end
        // of recovery.
        win = call->cwind < call->twind ? call->cwind : call->twind;
        call->ssthresh = (uint16_t)(win / 2 > 2 ? win / 2 : 2);
        call->cwind = (uint16_t)(call->ssthresh + rx_nackThreshold < rx_maxSendWindow
                                     ? call->ssthresh + rx_nackThreshold
                                     : rx_maxSendWindow);
        call->nDgramPackets = (uint16_t)(call->nDgramPackets / 2 > 1 ? call->nDgramPackets / 2 : 1);
        call->nextCwind = call->ssthresh;
        call->nAcks = 0;
        call->nNacks = 0;
        peer->MTU = call->MTU;
        peer->cwind = call->nextCwind;
        peer->nDgramPackets = call->nDgramPackets;
        peer->congestSeq++;
        call->congestSeq = peer->congestSeq;
        /* what was passed over by the acknowledged goes again at once */
        for (acked = 0, q = queue_Last(&call->tq); !queue_IsEnd(&call->tq, q); q = q->prev) {
            // Walks from the end, so only packets with an acknowledged one after them become due.
            // With 5, 6 (acknowledged) and 7 queued, 5 goes again and 7, perhaps still on its way,
            // keeps its time. The int acked here hides the queue of that name.
            RxPacket *tp = (RxPacket *)q;
            if (acked) {
                if (!(tp->flags & RXPF_ACKED))
                    clock_Zero(&tp->retryTime);
            } else if (tp->flags & RXPF_ACKED) {
                acked = 1;
            }
        }
    } else {
        // Slow start adds one for each newly acknowledged packet, up to ssthresh: from 4 with
        // ssthresh 8, three make 7 and three more make 8. After that a whole window must be
        // acknowledged for each step, so 8 more make 9.
        if (call->cwind < call->ssthresh) {
            uint32_t w = (uint32_t)call->cwind + (uint32_t)newAckCount;
            call->cwind = (uint16_t)(w < call->ssthresh ? w : call->ssthresh);
            call->nCwindAcks = 0;
        } else {
            call->nCwindAcks = (uint16_t)(call->nCwindAcks + newAckCount);
            if (call->nCwindAcks >= call->cwind) {
                call->nCwindAcks = 0;
                if (call->cwind + 1 <= rx_maxSendWindow)
                    call->cwind++;
            }
        }
        // Enough acknowledgements without a loss: tries one more packet per datagram, or, when the
        // peer takes single packets only, a larger packet up to the peer's maximum.
        if ((int)call->nAcks > rx_nDgramThreshold) {
            if (peer->maxDgramPackets > 1) {
                if (call->nDgramPackets < peer->maxDgramPackets)
                    call->nDgramPackets++;
                call->MTU = RX_HEADER_SIZE + RX_JUMBOBUFFERSIZE;
            } else if (call->MTU < peer->maxMTU) {
                uint32_t m = (uint32_t)call->MTU + peer->natMTU;
                call->MTU = (uint16_t)(m < peer->maxMTU ? m : peer->maxMTU);
            }
            call->nAcks = 0;
        }
    }
    MUTEX_EXIT(&peer->peer_lock);

    // A held call is finished once everything it sent has arrived, whether read by the peer or
    // not: tfirst 9, nSoftAcked 2 and tnext 11 are enough.
    if (call->state == RXCALL_HOLD && call->tfirst + call->nSoftAcked >= call->tnext) {
        call->state = RXCALL_DONE;
        rxi_ClearTransmitQueue(call, 0);
    } else if (queue_IsNotEmpty(&call->tq)) {
        rxi_Start(NULL, call, istack);
    }
    return np;
}

/* ---- the transmitter ---------------------------------------------------------------- */

static void rxi_WakeTqWaiters(RxCall *call)
{
    // Called after RX_CALL_TQ_BUSY is cleared; in the other order a woken thread could find the
    // queue still busy and sleep again.
    if (call->flags & RX_CALL_TQ_WAIT) {
        call->flags &= ~RX_CALL_TQ_WAIT;
        RX_CALL_WAKE(call, cv_tq, &call->tq);
    }
}

// Sends one group, of at least one packet, as one datagram; moreFlag says that another follows.
// The call's lock is released during the send, so the caller must look at the call's error and
// recovery flags again afterwards.
static void rxi_SendList(RxCall *call, RxPacket **list, int len, int istack, int moreFlag,
                         struct clock *now, struct clock *retryTime, int resending)
{
    RxConnection *conn = call->conn;
    RxPeer *peer = conn->peer;
    int i, requestAck = 0, lastPacket = 0;

    MUTEX_ENTER(&peer->peer_lock);
    peer->nSent += len;
    if (resending)
        peer->reSends += len;
    MUTEX_EXIT(&peer->peer_lock);
    rx_MutexAdd(rx_stats.dataPacketsSent, len, rx_stats_mutex);

    if (list[len - 1]->header.flags & RXF_LAST_PACKET)
        lastPacket = 1;
    for (i = 0; i < len; i++) {
        RxPacket *p = list[i];
        p->retryTime = *retryTime;
        // A non-zero serial means the packet has been sent before, so this is a resend and waits
        // longer than the last one.
        if (p->header.serial) {
            if (p->backoff <= RX_MAXBACKOFF)
                p->backoff = (uint8_t)((p->backoff << 1) + 1);
            else if (p->backoff < 0xff)
                p->backoff++;
            clock_Addmsec(&p->retryTime, (uint32_t)p->backoff << 8);
        }
        /* a server's reply: wait a little longer for the last
         * acknowledgement */
        if (lastPacket && !(p->header.flags & RXF_CLIENT_INITIATED))
            clock_Addmsec(&p->retryTime, 400);
        if (p->header.serial) {
            requestAck = 1;
            rx_MutexIncrement(rx_stats.dataPacketsReSent, rx_stats_mutex);
        } else {
            p->firstSent = *now;
            // With a window this small the receiver might not see enough packets to answer soon,
            // and the sender would stand still until its timer ran out. A peer not known to
            // understand slow start is asked at every odd packet.
            if (!lastPacket && (call->cwind <= (uint16_t)(conn->ackRate + 1) ||
                                (!(call->flags & RX_CALL_SLOW_START_OK) && (p->header.seq & 1))))
                requestAck = 1;
        }
        if (i < len - 1 || moreFlag)
            p->header.flags |= RXF_MORE_PACKETS;
        p->timeSent = *now;
    }
    if (requestAck)
        list[len - 1]->header.flags |= RXF_REQUEST_ACK;
    RX_CANCEL_EVENT(call->delayedAckEvent);

    /* the queue is marked being sent: the call's lock can go meanwhile */
    MUTEX_EXIT(&call->lock);
    if (len > 1)
        rxi_SendPacketList(conn, list, len, istack);
    else
        rxi_SendPacket(conn, list[0], istack);
    MUTEX_ENTER(&call->lock);
    conn->lastSendTime = call->lastSendTime = rx_Seconds();
}

// Splits the list into groups. All but the last packet of a group have exactly RX_JUMBOBUFFERSIZE
// bytes, since any other length closes the group. With a limit of 3, five such new packets make a
// group of 3 and an open one of 2, which goes out now only if the tests at the end say that
// nothing will fill it.
static void rxi_SendXmitList(RxCall *call, RxPacket **list, int len, int istack,
                             struct clock *now, struct clock *retryTime, int resending)
{
    RxPeer *peer = call->conn->peer;
    RxPacket **listP = &list[0], **lastP = NULL;
    int i, cnt = 0, lastCnt = 0, morePackets = 0;

#define RX_SENDLIST_STOP() (call->error || (call->flags & RX_CALL_FAST_RECOVER_WAIT))
    /* The group before the one just closed goes out, followed by more;
     * the closed one waits as the last group; the next starts at next.
     * False when sending must stop. */
    auto closeGroup = [&](RxPacket **next) {
        // Sending runs one group behind the splitting, because only once a further group is closed
        // is it known that more follows the one before.
        if (lastCnt > 0) {
            rxi_SendList(call, lastP, lastCnt, istack, 1, now, retryTime, resending);
            if (RX_SENDLIST_STOP())
                return false;
        }
        lastP = listP;
        lastCnt = cnt;
        listP = next;
        cnt = 0;
        return true;
    };
    for (i = 0; i < len; i++) {
        RxPacket *p = list[i];
        /* sent before, acknowledged or too large: starts a group of its own */
        if (cnt > 0 && (p->header.serial || (p->flags & RXPF_ACKED) ||
                        p->length > RX_JUMBOBUFFERSIZE)) {
            if (!closeGroup(&list[i]))
                return;
        }
        if (!(p->flags & RXPF_ACKED)) {
            cnt++;
            if (cnt >= (int)peer->maxDgramPackets || cnt >= (int)call->nDgramPackets ||
                cnt >= (int)call->cwind || p->header.serial || p->length != RX_JUMBOBUFFERSIZE) {
                if (!closeGroup(&list[i + 1]))
                    return;
            }
        } else {
            // The test above has closed any open group before an acknowledged packet, so cnt is 0
            // here.
            if (cnt != 0)
                osi_Panic("rxi_SendList error");
            listP = &list[i + 1];
        }
    }

    // Nothing more will join the open group, or waiting for it would hold up recovery or a writer
    // short of packets, so it goes now. Its first packet is tested again because it may have been
    // acknowledged while the lock was released.
    if ((list[len - 1]->header.flags & RXF_LAST_PACKET) || call->mode == RXMODE_RECEIVING ||
        call->mode == RXMODE_EOF || (call->flags & (RX_CALL_FAST_RECOVER | RX_CALL_WAIT_PACKETS))) {
        if (cnt > 0 && !(listP[0]->flags & RXPF_ACKED))
            morePackets = 1;
        if (lastCnt > 0) {
            rxi_SendList(call, lastP, lastCnt, istack, morePackets, now, retryTime, resending);
            if (RX_SENDLIST_STOP())
                return;
        }
        if (morePackets)
            rxi_SendList(call, listP, cnt, istack, 0, now, retryTime, resending);
    } else if (lastCnt > 0) {
        /* the open group waits for a later round, to fill up */
        rxi_SendList(call, lastP, lastCnt, istack, 0, now, retryTime, resending);
    }
#undef RX_SENDLIST_STOP
}

void rxi_StartUnlocked(struct rxevent *event, void *arg, void *arg1)
{
    RxCall *call = (RxCall *)arg;

    // The event's entry to rxi_Start, which expects the call's lock to be held; arg1 carries
    // istack as a pointer-sized integer.
    MUTEX_ENTER(&call->lock);
    rxi_Start(event, call, (int)(intptr_t)arg1);
    MUTEX_EXIT(&call->lock);
}

// Sends whatever the windows and retry times allow. One thread at a time does this, marked by
// RX_CALL_TQ_BUSY; another that comes meanwhile leaves RX_CALL_NEED_START and the loop runs again
// for it. A non-NULL event means the resend timer ran out, which starts recovery first.
void rxi_Start(struct rxevent *event, RxCall *call, int istack)
{
    RxPeer *peer = call->conn->peer;
    struct clock now, retryTime;
    struct rx_queue *q, *nq;
    RxPacket *xmitOnStack[RX_XMIT_ONSTACK];
    RxPacket **xmitList;
    int nXmitPackets, maxXmitPackets, resending = 0;
    uint32_t xmitSize;

    if (event != NULL) {
        if (call->resendEvent != event)
            return;     /* cancelled while it was being run */
        call->resendEvent = NULL;
        resending = 1;
        if (queue_IsNotEmpty(&call->tq)) {
            int win;
            if (call->flags & RX_CALL_FAST_RECOVER_WAIT)
                return;
            // As in rxi_ReceiveAckPacket: stops a round in progress and waits for it to end, so
            // the windows and retry times are not changed beneath it.
            call->flags |= RX_CALL_FAST_RECOVER_WAIT;
            rxi_WaitTransmitQueue(call);
            call->flags &= ~RX_CALL_FAST_RECOVER_WAIT;
            call->flags |= RX_CALL_FAST_RECOVER;
            MUTEX_ENTER(&peer->peer_lock);
            if (peer->maxDgramPackets > 1)
                call->MTU = RX_HEADER_SIZE + RX_JUMBOBUFFERSIZE;
            else
                call->MTU = peer->natMTU < peer->maxMTU ? peer->natMTU : peer->maxMTU;
            // A timeout is taken as heavier loss than a gap: cwind 12 and twind 16 give ssthresh
            // 6, but the window restarts at 1. nextCwind is 1 as well, so slow start climbs from
            // there to 6 after recovery.
            win = call->cwind < call->twind ? call->cwind : call->twind;
            call->ssthresh = (uint16_t)(win / 2 > 2 ? win / 2 : 2);
            call->nDgramPackets = 1;
            call->cwind = 1;
            call->nextCwind = 1;
            call->nAcks = 0;
            call->nNacks = 0;
            peer->MTU = call->MTU;
            peer->cwind = call->cwind;
            peer->nDgramPackets = 1;
            peer->congestSeq++;
            call->congestSeq = peer->congestSeq;
            MUTEX_EXIT(&peer->peer_lock);
            for (q = queue_First(&call->tq); !queue_IsEnd(&call->tq, q); q = q->next) {
                RxPacket *p = (RxPacket *)q;
                if (!(p->flags & RXPF_ACKED))
                    clock_Zero(&p->retryTime);
            }
        }
    }
    // Looked at after the wait above, during which the call may have failed or its queue been
    // emptied.
    if (call->error)
        return;
    if (queue_IsEmpty(&call->tq)) {
        RX_CANCEL_EVENT(call->resendEvent);
        return;
    }

    clock_GetTime(&now);
    retryTime = now;
    MUTEX_ENTER(&peer->peer_lock);
    clock_Add(&retryTime, &peer->timeout);
    MUTEX_EXIT(&peer->peer_lock);
    if (call->flags & RX_CALL_TQ_BUSY) {
        call->flags |= RX_CALL_NEED_START;
        return;
    }
    call->flags |= RX_CALL_TQ_BUSY;
    do {
        // Cleared before the queue is read, so that a request made while the lock is released
        // during sending brings another round.
        call->flags &= ~RX_CALL_NEED_START;
        nXmitPackets = 0;
        maxXmitPackets = call->twind < call->cwind ? call->twind : call->cwind;
        if (maxXmitPackets < 1)
            maxXmitPackets = 1;
        xmitSize = 0;
        if (maxXmitPackets <= RX_XMIT_ONSTACK) {
            /* the usual windows: no allocation (which may sleep, and costs
             * the allocator's lock) on every round */
            xmitList = xmitOnStack;
            maxXmitPackets = RX_XMIT_ONSTACK;
        } else {
            for (;;) {
                xmitSize = (uint32_t)maxXmitPackets * sizeof(RxPacket *);
                xmitList = (RxPacket **)rxi_TryAlloc(xmitSize);
                if (xmitList == NULL)
                    osi_Panic("rxi_Start, failed to allocate xmit list");
                /* the allocation may sleep, and an acknowledgement meanwhile
                 * open the windows */
                if (maxXmitPackets >= (call->twind < call->cwind ? call->twind : call->cwind))
                    break;
                // Freed with the size it was allocated with. Outside this loop a non-zero xmitSize
                // is what tells an allocated list from the one on the stack.
                rxi_Free(xmitList, xmitSize);
                maxXmitPackets = call->twind < call->cwind ? call->twind : call->cwind;
            }
        }
        for (q = queue_First(&call->tq); !queue_IsEnd(&call->tq, q); q = nq) {
            RxPacket *p = (RxPacket *)q;
            uint32_t limit;
            nq = q->next;
            // Someone waits to begin recovery and will change the windows, so no more is
            // collected; during recovery itself a round takes a single packet.
            if (call->flags & RX_CALL_FAST_RECOVER_WAIT)
                break;
            if ((call->flags & RX_CALL_FAST_RECOVER) && nXmitPackets > 0)
                break;
            if ((p->flags & RXPF_FREE) ||
                (!queue_IsEnd(&call->tq, nq) && (((RxPacket *)nq)->flags & RXPF_FREE)))
                osi_Panic("rxi_Start: xmit queue clobbered");
            if (p->flags & RXPF_ACKED) {
                rx_MutexIncrement(rx_stats.ignorePacketDally, rx_stats_mutex);
                continue;
            }
            // These flags belong to one send and are decided afresh each time; left over from the
            // last send they would ask for needless acknowledgements.
            p->header.flags &= (uint8_t)~(RXF_REQUEST_ACK | RXF_MORE_PACKETS | RXF_JUMBO);
            // Packets acknowledged but still queued no longer burden the path, so they are added
            // to the congestion window: cwind 4, nSoftAcked 2 and twind 16 give 6, and with tfirst
            // 10 packets 10 to 15 may go. The two are skipped above, so the list stays within its
            // size.
            limit = call->twind < (uint32_t)call->cwind + call->nSoftAcked
                        ? call->twind
                        : (uint32_t)call->cwind + call->nSoftAcked;
            if (p->header.seq >= call->tfirst + limit) {
                call->flags |= RX_CALL_WAIT_WINDOW_SEND;
                break;
            }
            // Still waiting for its acknowledgement. A zero retryTime, set for an immediate
            // resend, always passes.
            if (clock_Lt(&now, &p->retryTime))
                continue;
            if (nXmitPackets == maxXmitPackets)
                osi_Panic("rxi_Start: xmit list overflowed");
            xmitList[nXmitPackets++] = p;
        }
        if (nXmitPackets > 0)
            rxi_SendXmitList(call, xmitList, nXmitPackets, istack, &now, &retryTime, resending);
        if (xmitSize != 0)
            rxi_Free(xmitList, xmitSize);

        // The thread asleep in rxi_WaitTransmitQueue takes over: it sets up recovery and starts
        // sending again itself, so no resend is posted here.
        if (call->flags & RX_CALL_FAST_RECOVER_WAIT) {
            call->flags &= ~RX_CALL_TQ_BUSY;
            rxi_WakeTqWaiters(call);
            return;
        }
        if (call->error) {
            /* the call failed while the queue was being sent: what the
             * error's reset could not clear goes now */
            call->flags &= ~RX_CALL_TQ_BUSY;
            rxi_WakeTqWaiters(call);
            rxi_CallError(call, call->error);
            return;
        }
        // Frees what was acknowledged while the round was using the queue. Packets at or above
        // tfirst stay even when marked, since the receiver can still take that acknowledgement
        // back. An emptied queue asks for the full clear below.
        if (call->flags & RX_CALL_TQ_SOME_ACKED) {
            struct rx_queue acked;
            int missing = 0;
            call->flags &= ~RX_CALL_TQ_SOME_ACKED;
            queue_Init(&acked);
            for (q = queue_First(&call->tq); !queue_IsEnd(&call->tq, q); q = nq) {
                RxPacket *p = (RxPacket *)q;
                nq = q->next;
                if (p->header.seq < call->tfirst && (p->flags & RXPF_ACKED)) {
                    queue_Remove(q);
                    queue_Append(&acked, q);
                } else {
                    missing = 1;
                }
            }
            rxi_FreePackets(&acked);
            if (!missing)
                call->flags |= RX_CALL_TQ_CLEARME;
        }
        if (call->flags & RX_CALL_TQ_CLEARME) {
            // Forced, as the busy flag is this thread's own. The continue goes to the loop's
            // condition, so another round follows only if one was asked for.
            rxi_ClearTransmitQueue(call, 1);
            continue;
        }
        /* the next resend: the first packet inside the window that went
         * out and is not acknowledged */
        RX_CANCEL_EVENT(call->resendEvent);
        for (q = queue_First(&call->tq); !queue_IsEnd(&call->tq, q); q = q->next) {
            RxPacket *p = (RxPacket *)q;
            if (p->header.seq >= call->tfirst + call->twind)
                break;
            // A zero time has no deadline to wait for. When another round is about to run, that
            // round posts the event instead.
            if (!(p->flags & RXPF_ACKED) && !clock_IsZero(&p->retryTime)) {
                if (!(call->flags & RX_CALL_NEED_START))
                    call->resendEvent = rxevent_Post(&p->retryTime, rxi_StartUnlocked, call,
                                                     (void *)(intptr_t)istack);
                break;
            }
        }
    } while (call->flags & RX_CALL_NEED_START);
    call->flags &= ~RX_CALL_TQ_BUSY;
    rxi_WakeTqWaiters(call);
}

/* ---- clearing the queues ---------------------------------------------------------------- */

void rxi_ClearTransmitQueue(RxCall *call, int force)
{
    // force is for the transmitter itself, which holds the busy flag. Anyone else finding the
    // queue busy only marks the packets, because the transmitter still points at them while the
    // call's lock is released.
    struct rx_queue *q;

    if (!force && (call->flags & RX_CALL_TQ_BUSY)) {
        /* the transmitter is sending from the queue: it frees them */
        for (q = queue_First(&call->tq); !queue_IsEnd(&call->tq, q); q = q->next)
            ((RxPacket *)q)->flags |= RXPF_ACKED;
        call->flags |= RX_CALL_TQ_CLEARME | RX_CALL_TQ_SOME_ACKED;
    } else {
        rxi_FreePackets(&call->tq);
        call->flags &= ~RX_CALL_TQ_CLEARME;
    }
    RX_CANCEL_EVENT(call->resendEvent);
    RX_CANCEL_EVENT(call->keepAliveEvent);
    // Everything sent counts as acknowledged, so the window is fully open again; that is why a
    // writer waiting for it is woken below.
    call->tfirst = call->tnext;
    call->nSoftAcked = 0;
    // Without packets no acknowledgement would end the recovery, so it ends here with the window
    // set aside for it.
    if (call->flags & RX_CALL_FAST_RECOVER) {
        call->flags &= ~RX_CALL_FAST_RECOVER;
        call->cwind = call->nextCwind;
        call->nextCwind = 0;
    }
    if (call->flags & RX_CALL_WAIT_WINDOW_ALLOC) {
        call->flags &= ~RX_CALL_WAIT_WINDOW_ALLOC;
        RX_CALL_WAKE(call, cv_twind, &call->twind);
    }
}

void rxi_ClearReceiveQueue(RxCall *call)
{
    // Counted first, as the queue is empty after the next step.
    int count = queue_Count(&call->rq);

    rxi_FreePackets(&call->rq);
    if (count) {
        rx_MutexAdd(rx_packetReclaims, count, rx_stats_mutex);
        // Both flags rested on packets that are now gone. They are set again when the sender, told
        // by later acknowledgements that these are missing, sends them once more.
        call->flags &= ~(RX_CALL_RECEIVE_DONE | RX_CALL_HAVE_LAST);
    }
    // Makes TooLow refuse everything but packet 1 while the call waits.
    if (call->state == RXCALL_WAITING)
        call->flags |= RX_CALL_CLEARED;
}
