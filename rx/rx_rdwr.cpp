/* The byte streams of a call: reading the packets received in order,
 * filling data packets for the transmitter, the zero-copy pairs, and the
 * XDR stream over a call. */
#include "rx/rx.h"
#include "rx/rx_kcommon.h"
#include "rx/rx_kernel.h"
#include "rx/xdr.h"

#include <string.h>

// Moves the data of a call between the caller's memory and its packets, either by copying or by
// lending out pointers into packet buffers. Reading takes packets off rq in sequence order and
// sends or schedules acknowledgements; writing fills a current packet and appends full ones to tq.
// One position (curvec, curpos, curlen) serves both directions, with nLeft or nFree as the
// packet's remaining count. Packets behind lent pointers wait on iovq, which the other read and
// write calls empty first, so rx_WritevAlloc must be followed directly by rx_WritevProc.
// rxi_FlushWrite ends the sending side, and the XDR stream runs on the copying calls.
void rxi_FreeIovq(RxCall *call)
{
    struct rx_queue *q, *nq;

    for (q = queue_First(&call->iovq); !queue_IsEnd(&call->iovq, q); q = nq) {
        // The successor is fetched before queue_Remove, which sets both links of the element to
        // null.
        nq = q->next;
        queue_Remove(q);
        rxi_FreePacket((RxPacket *)q);
    }
    queue_Init(&call->iovq);
}

/* data bytes a packet of the call may carry */
static int rxi_MaxUserDataSize(RxCall *call)
{
    // Computed as a signed int because the overheads can exceed the MTU; rxi_GrowSendPacket then
    // sees a value not above the packet's length and adds nothing.
    return (int)call->MTU - RX_HEADER_SIZE - call->conn->securityHeaderSize -
           call->conn->securityMaxTrailerSize;
}

/* the writer's or reader's position at the start of a packet's data */
static void rxi_PositionAtStart(RxCall *call, RxPacket *p)
{
    // Data begins in wirevec[1], behind the security header. That entry must be at least as long
    // as the header, since curlen is unsigned and would wrap.
    call->curvec = 1;
    call->curpos = p->wirevec[1].iov_base + call->conn->securityHeaderSize;
    call->curlen = (uint16_t)(p->wirevec[1].iov_len - call->conn->securityHeaderSize);
}

// Sleeps until some other thread clears the flag. A wakeup alone is not enough: the loop tests the
// flag again and goes back to sleep while it is still set. startWait is nonzero only during the
// wait.
static void rxi_WaitForReader(RxCall *call, int flag)
{
    call->flags |= flag;
    call->startWait = rx_Seconds();
    while (call->flags & flag)
        RX_CALL_WAIT(call, cv_rq, &call->rq);
    call->startWait = 0;
}

/* Takes the next packet in order off the receive queue and lets the
 * security class check it: 1 when one was taken, 0 when none is there, -1
 * when the class refused it (the connection is then in error and the
 * packet gone). */
static int rxi_TakeNextPacket(RxCall *call, RxPacket **pp)
{
    RxConnection *conn = call->conn;
    RxPacket *rp;
    int error;

    if (queue_IsEmpty(&call->rq))
        return 0;
    rp = (RxPacket *)queue_First(&call->rq);
    // Only the head of the queue is looked at, so a gap stops the reader: with rnext 5 and a head
    // of seq 7, nothing is taken until packet 5 stands in front.
    if (rp->header.seq != call->rnext)
        return 0;
    queue_Remove(&rp->queueItemHeader);
    error = RXS_CheckPacket(conn->securityObject, call, rp);
    if (error) {
        /* a packet that fails the class's check fails the connection:
         * someone may be trying to take it over */
        MUTEX_EXIT(&call->lock);
        // The call lock is not held during the connection-level work, so the call may have changed
        // by the time -1 is returned. Both callers leave at once on that result. The packet freed
        // is the one rxi_SendConnectionAbort gives back.
        rxi_ConnectionError(conn, error);
        rp = rxi_SendConnectionAbort(conn, rp, 0, 0);
        rxi_FreePacket(rp);
        MUTEX_ENTER(&call->lock);
        return -1;
    }
    // Sequence, byte and acknowledgement counts advance only for a packet that passed the check.
    // The length is read after the check too, so a length altered by the security class is the one
    // that counts.
    call->rnext++;
    call->currentPacket = rp;
    rxi_PositionAtStart(call, rp);
    call->nLeft = rp->length;
    rx_AddTo64(call->bytesRcvd, rp->length);
    call->nHardAcks++;
    *pp = rp;
    return 1;
}

/* ---- reading ------------------------------------------------------------------- */

int rxi_ReadProc(RxCall *call, char *buf, int nbytes)
{
    RxPacket *cp = call->currentPacket;
    int requestCount = nbytes, t, got;

    rxi_FreeIovq(call);
    while (nbytes > 0) {
        if (call->nLeft == 0) {
            for (;;) {
                // Tested on every turn, so an error raised during a wait or a flush is noticed
                // before another packet is taken.
                if (call->error || call->mode == RXMODE_ERROR)
                    return 0;
                if (call->mode == RXMODE_SENDING) {
                    // A reader that was still writing first sends what it has. The flush always
                    // leaves the sending mode, so the next turn does not come back here.
                    rxi_FlushWrite(call);
                    continue;
                }
                got = rxi_TakeNextPacket(call, &cp);
                if (got < 0)
                    return 0;
                if (got > 0) {
                    if (!(call->flags & RX_CALL_RECEIVE_DONE)) {
                        // rxi_TakeNextPacket has just counted this packet in nHardAcks. Above
                        // rxi_HardAckRate the acknowledgement goes out now and replaces the
                        // delayed one; otherwise a delayed one is posted. Once the last data has
                        // been received, neither is done here.
                        if (call->nHardAcks > (uint16_t)rxi_HardAckRate) {
                            RX_CANCEL_EVENT(call->delayedAckEvent);
                            rxi_SendAck(call, NULL, 0, 0, 0, RXACK_DELAY, 0);
                        } else {
                            rxi_PostDelayedAck(call, &rx_hardAckDelay);
                        }
                    }
                    break;
                }
                /* the whole reply is in and read: end of data */
                if (call->flags & RX_CALL_RECEIVE_DONE)
                    return requestCount - nbytes;
                rxi_WaitForReader(call, RX_CALL_READER_WAIT);
            }
        }
        /* an empty packet is read at once and freed */
        while (cp != NULL) {
            // The copy is bounded by the buffer, the request and the packet. Asking for 10 bytes
            // with curlen 6 and nLeft 20 copies 6, steps to the next buffer, copies 4 and leaves
            // nLeft at 10.
            t = call->curlen < nbytes ? call->curlen : nbytes;
            if (t > call->nLeft)
                t = call->nLeft;
            memcpy(buf, call->curpos, (size_t)t);
            buf += t;
            nbytes -= t;
            call->curpos += t;
            call->curlen = (uint16_t)(call->curlen - t);
            call->nLeft = (uint16_t)(call->nLeft - t);
            if (call->nLeft == 0) {
                rxi_FreePacket(cp);
                cp = call->currentPacket = NULL;
            } else if (call->curlen == 0) {
                // The buffers ran out although nLeft still counts bytes. The packet is finished
                // anyway and nLeft cleared, so that the outer loop fetches the next packet.
                if (++call->curvec >= cp->niovecs) {
                    rxi_FreePacket(cp);
                    cp = call->currentPacket = NULL;
                    call->nLeft = 0;
                } else {
                    call->curpos = cp->wirevec[call->curvec].iov_base;
                    call->curlen = (uint16_t)cp->wirevec[call->curvec].iov_len;
                }
            }
            if (nbytes == 0)
                break;
        }
    }
    return requestCount;
}

// Locks the call around a read and serves small reads straight from the current packet. The result
// of RX_GLOBAL_DROP is kept and given back to RX_GLOBAL_TAKE only after the call lock is released.
int rx_ReadProc(RxCall *call, char *buf, int nbytes)
{
    int bytes, gheld = RX_GLOBAL_DROP();

    MUTEX_ENTER(&call->lock);
    if (queue_IsNotEmpty(&call->iovq))
        rxi_FreeIovq(call);
    // Both comparisons are strict, so this path never uses up a buffer or a packet. Stepping to
    // the next buffer and freeing a finished packet are left to rxi_ReadProc.
    if (!call->error && nbytes < call->curlen && nbytes < call->nLeft) {
        memcpy(buf, call->curpos, (size_t)nbytes);
        call->curpos += nbytes;
        call->curlen = (uint16_t)(call->curlen - nbytes);
        call->nLeft = (uint16_t)(call->nLeft - nbytes);
        bytes = nbytes;
    } else {
        bytes = rxi_ReadProc(call, buf, nbytes);
    }
    MUTEX_EXIT(&call->lock);
    RX_GLOBAL_TAKE(gheld);
    return bytes;
}

/* "more than 4 left in buffer and packet": the fast path of rx_ReadProc */
int rx_ReadProc32(RxCall *call, int32_t *value)
{
    return rx_ReadProc(call, (char *)value, 4);
}

// Hands out pointers to received data in the vector that rx_ReadvProc stored in the call, until
// the bytes, the entries or the in-order packets run out. seq, serial and flags are only passed on
// to the acknowledgement. Returns 1 when an acknowledgement was sent here or a packet was refused,
// otherwise 0.
int rxi_FillReadVec(RxCall *call, uint32_t seq, uint32_t serial, uint32_t flags)
{
    RxPacket *cp = call->currentPacket;
    struct rx_iovec *iov;
    int didConsume = 0, got, t;

    while (!call->error && call->iovNBytes > 0 && call->iovNext < call->iovMax) {
        if (call->nLeft == 0) {
            got = rxi_TakeNextPacket(call, &cp);
            if (got < 0)
                return 1;
            if (got == 0)
                break;
            didConsume = 1;
            if (call->nLeft == 0) {
                /* nothing in it to hand out */
                queue_Append(&call->iovq, &cp->queueItemHeader);
                cp = call->currentPacket = NULL;
            }
            // Back to the loop condition: an empty packet leaves nLeft at 0 and the next one is
            // tried, while a packet with data is handed out on the following turn.
            continue;
        }
        t = call->curlen < call->iovNBytes ? call->curlen : call->iovNBytes;
        if (t > call->nLeft)
            t = call->nLeft;
        iov = &call->iov[call->iovNext++];
        iov->iov_base = call->curpos;
        iov->iov_len = (uint32_t)t;
        call->curpos += t;
        call->curlen = (uint16_t)(call->curlen - t);
        call->nLeft = (uint16_t)(call->nLeft - t);
        call->iovNBytes -= t;
        if (call->nLeft == 0) {
            // The packet is kept on iovq instead of being freed, because the entries just filled
            // point into its buffers. It lives until the next rxi_FreeIovq.
            queue_Append(&call->iovq, &cp->queueItemHeader);
            cp = call->currentPacket = NULL;
        } else if (call->curlen == 0) {
            if (++call->curvec >= cp->niovecs) {
                queue_Append(&call->iovq, &cp->queueItemHeader);
                cp = call->currentPacket = NULL;
                call->nLeft = 0;
            } else {
                call->curpos = cp->wirevec[call->curvec].iov_base;
                call->curlen = (uint16_t)cp->wirevec[call->curvec].iov_len;
            }
        }
    }
    if (didConsume && !(call->flags & RX_CALL_RECEIVE_DONE)) {
        if (call->nHardAcks > (uint16_t)rxi_HardAckRate) {
            RX_CANCEL_EVENT(call->delayedAckEvent);
            rxi_SendAck(call, NULL, (int)seq, (int)serial, (int)flags, RXACK_DELAY, 0);
            return 1;
        }
        rxi_PostDelayedAck(call, &rx_hardAckDelay);
    }
    return 0;
}

// Zero-copy read: fills up to maxio entries with pointers into the packets, for nbytes in all. The
// pointers hold only until the next read or write on the call. Fewer bytes come back when the data
// ends or the entries run out, and 0 with *nio 0 on an error.
int rx_ReadvProc(RxCall *call, struct rx_iovec *iov, int *nio, int maxio, int nbytes)
{
    int bytes, gheld = RX_GLOBAL_DROP();

    MUTEX_ENTER(&call->lock);
    rxi_FreeIovq(call);
    if (call->mode == RXMODE_SENDING)
        rxi_FlushWrite(call);
    *nio = 0;
    if (call->error) {
        MUTEX_EXIT(&call->lock);
        RX_GLOBAL_TAKE(gheld);
        return 0;
    }
    call->iovNBytes = nbytes;
    call->iovMax = maxio;
    call->iovNext = 0;
    call->iov = iov;
    // While this flag is set, iov and its counters describe a request in progress. The wait loop
    // below never fills entries itself, so any further progress comes from rxi_FillReadVec being
    // run while this thread sleeps.
    call->flags |= RX_CALL_IOVEC_WAIT;
    rxi_FillReadVec(call, 0, 0, 0);
    while (!call->error && call->iovNBytes > 0 && call->iovNext < call->iovMax &&
           !(call->flags & RX_CALL_RECEIVE_DONE))
        rxi_WaitForReader(call, RX_CALL_READER_WAIT);
    call->flags &= ~RX_CALL_IOVEC_WAIT;
    call->iov = NULL;
    if (call->error) {
        // Entries may already have been filled, but their packets go back and *nio stays 0, so the
        // caller must not use them.
        rxi_FreeIovq(call);
        bytes = 0;
    } else {
        *nio = call->iovNext;
        bytes = nbytes - call->iovNBytes;
    }
    MUTEX_EXIT(&call->lock);
    RX_GLOBAL_TAKE(gheld);
    return bytes;
}

/* ---- writing ------------------------------------------------------------------------ */

/* the current packet, full, goes to the transmit queue (not the last) */
static void rxi_QueueFullPacket(RxCall *call, RxPacket *cp)
{
    rxi_WaitTransmitQueue(call);
    rx_AddTo64(call->bytesSent, cp->length);
    // The 0 says that this is not the last packet. When preparation fails the packet never reaches
    // tq and is freed here, so the caller must drop its pointer in either case.
    if (rxi_PrepareSendPacket(call, cp, 0) != 0) {
        rxi_FreePacket(cp);
        return;
    }
    queue_Append(&call->tq, &cp->queueItemHeader);
}

/* the writer waits while the window is full; 0 when the call failed */
static int rxi_WaitForWindow(RxCall *call)
{
    // Waits once tnext - tfirst reaches twind. With tfirst 1 and twind 2, tnext 2 passes (3 > 3 is
    // false) and tnext 3 waits (4 > 3).
    while (!call->error && call->tnext + 1 > call->tfirst + call->twind) {
        call->startWait = rx_Seconds();
        call->flags |= RX_CALL_WAIT_WINDOW_ALLOC;
        RX_CALL_WAIT(call, cv_twind, &call->twind);
        call->startWait = 0;
    }
    return call->error == 0;
}

/* more send-continuation buffers for a packet that holds less than wanted
 * and less than the call's packets may; returns the bytes added */
static int rxi_GrowSendPacket(RxCall *call, RxPacket *cp, int wanted)
{
    int len = cp->length, mud = rxi_MaxUserDataSize(call);

    if (mud <= len)
        return 0;
    // Asks for no more than the room left: with 1000 bytes held, a limit of 1400 and 1000 wanted,
    // 400 are requested. The allocation may bring more, so the length is cut back to the limit and
    // the true gain is returned.
    rxi_AllocDataBuf(cp, wanted < mud - len ? wanted : mud - len, RX_PACKET_CLASS_SEND_CBUF);
    if ((int)cp->length > mud)
        cp->length = (uint16_t)mud;
    return (int)cp->length - len;
}

/* A server call that is still receiving turns to sending; 0 when the call
 * cannot write. */
static int rxi_TurnToSending(RxCall *call)
{
    if (call->mode == RXMODE_SENDING)
        return 1;
    // Only a server call may turn round, and only from receiving. The unread rest of its current
    // packet is discarded, and nFree 0 makes the next write start a new packet.
    if (call->conn->type == RXCONN_SERVER && call->mode == RXMODE_RECEIVING) {
        call->mode = RXMODE_SENDING;
        if (call->currentPacket != NULL) {
            rxi_FreePacket(call->currentPacket);
            call->currentPacket = NULL;
            call->nLeft = 0;
            call->nFree = 0;
        }
        return 1;
    }
    return 0;
}

// Copies nbytes into send packets, queueing each full one when more data arrives. Returns the full
// count, or 0 on failure even if earlier packets of the same write are already queued. The call
// lock must be held.
int rxi_WriteProc(RxCall *call, char *buf, int nbytes)
{
    RxPacket *cp = call->currentPacket;
    int requestCount = nbytes, t;

    rxi_FreeIovq(call);
    if (!rxi_TurnToSending(call))
        return 0;
    // Read again because rxi_TurnToSending may have freed the packet that was current.
    cp = call->currentPacket;
    /* at least once: a write of 0 bytes makes a packet */
    do {
        // A full packet is queued only when another write needs room, not at the moment it fills.
        // The final packet therefore stays current for rxi_FlushWrite, which must send it marked
        // as the last.
        if (call->nFree == 0) {
            if (!call->error && cp != NULL) {
                rxi_QueueFullPacket(call, cp);
                cp = call->currentPacket = NULL;
                rxi_StartIfReady(call);
            }
            if (!rxi_WaitForWindow(call)) {
                if (cp != NULL) {
                    rxi_FreePacket(cp);
                    call->currentPacket = NULL;
                }
                return 0;
            }
            cp = rxi_AllocSendPacket(call, nbytes);
            if (cp != NULL) {
                call->currentPacket = cp;
                call->nFree = cp->length;
                rxi_PositionAtStart(call, cp);
            }
            // The error is tested before a null packet is taken to mean that there is no room, so
            // a call that failed in the meantime is not given a second error.
            if (call->error) {
                if (cp != NULL) {
                    rxi_FreePacket(cp);
                    call->currentPacket = NULL;
                }
                return 0;
            }
            if (cp == NULL) {
                /* the call's packets have no room beyond the security
                 * class's sizes: nothing can ever be sent on it */
                rxi_CallError(call, RXERR_PROTOCOL);
                return 0;
            }
        }
        if ((int)call->nFree < nbytes)
            call->nFree = (uint16_t)(call->nFree + rxi_GrowSendPacket(call, cp, nbytes - call->nFree));
        while (nbytes > 0 && call->nFree > 0) {
            // curlen may be 0 here, since the fast path of rx_WriteProc can fill a buffer exactly.
            // Then t is 0, nothing is copied and the step below moves to the next buffer.
            t = call->curlen < nbytes ? call->curlen : nbytes;
            if (t > call->nFree)
                t = call->nFree;
            memcpy(call->curpos, buf, (size_t)t);
            buf += t;
            nbytes -= t;
            call->curpos += t;
            call->curlen = (uint16_t)(call->curlen - t);
            call->nFree = (uint16_t)(call->nFree - t);
            if (call->curlen == 0) {
                if (++call->curvec >= cp->niovecs) {
                    // No buffer is left, whatever nFree still counted, so the packet is treated as
                    // full.
                    call->nFree = 0;
                } else {
                    call->curpos = cp->wirevec[call->curvec].iov_base;
                    call->curlen = (uint16_t)cp->wirevec[call->curvec].iov_len;
                }
            }
        }
    } while (nbytes > 0);
    return requestCount;
}

int rx_WriteProc(RxCall *call, char *buf, int nbytes)
{
    int bytes, gheld = RX_GLOBAL_DROP();

    MUTEX_ENTER(&call->lock);
    if (queue_IsNotEmpty(&call->iovq))
        rxi_FreeIovq(call);
    // Unlike the read side, equality is allowed: an exactly filled buffer or packet needs no
    // immediate action, because rxi_WriteProc deals with curlen 0 and nFree 0 on the next write.
    if (!call->error && nbytes <= call->curlen && nbytes <= call->nFree) {
        memcpy(call->curpos, buf, (size_t)nbytes);
        call->curpos += nbytes;
        call->curlen = (uint16_t)(call->curlen - nbytes);
        call->nFree = (uint16_t)(call->nFree - nbytes);
        bytes = nbytes;
    } else {
        bytes = rxi_WriteProc(call, buf, nbytes);
    }
    MUTEX_EXIT(&call->lock);
    RX_GLOBAL_TAKE(gheld);
    return bytes;
}

/* "at least 4 free in buffer and packet": the fast path of rx_WriteProc */
int rx_WriteProc32(RxCall *call, int32_t *value)
{
    return rx_WriteProc(call, (char *)value, 4);
}

// Ends the sending side of the call by queueing its last packet. Does nothing unless the call is
// sending, so repeated calls are harmless. A client goes on to receive the reply; a server call
// reaches end of file.
void rxi_FlushWrite(RxCall *call)
{
    RxPacket *cp;

    rxi_FreeIovq(call);
    if (call->mode != RXMODE_SENDING)
        return;
    call->mode = call->conn->type == RXCONN_CLIENT ? RXMODE_RECEIVING : RXMODE_EOF;
    rxi_WaitTransmitQueue(call);
    cp = call->currentPacket;
    if (cp != NULL) {
        // The length so far was the room in the packet, not the bytes written: 1400 with nFree 400
        // becomes 1000.
        cp->length = (uint16_t)(cp->length - call->nFree);
        call->currentPacket = NULL;
        call->nFree = 0;
    } else {
        // Without a current packet there is still a last packet to send, so an empty one is made
        // to carry that mark.
        cp = rxi_AllocSendPacket(call, 0);
        if (cp == NULL)
            return;
        cp->length = 0;
        call->nFree = 0;
    }
    // With curlen and nFree both 0, the fast path of rx_WriteProc cannot write into the packet
    // that was handed over.
    call->curlen = 0;
    rx_AddTo64(call->bytesSent, cp->length);
    if (rxi_PrepareSendPacket(call, cp, 1) != 0) {
        rxi_FreePacket(cp);
        return;
    }
    queue_Append(&call->tq, &cp->queueItemHeader);
    rxi_StartIfReady(call);
}

// Lends out send buffers for the caller to fill, starting with the free rest of the current packet
// and going on with new ones. Returns the bytes provided, which is less than nbytes when entries
// or packets run out. Nothing is sent until rx_WritevProc gets the same vector.
int rx_WritevAlloc(RxCall *call, struct rx_iovec *iov, int *nio, int maxio, int nbytes)
{
    RxPacket *cp;
    int requestCount = nbytes, nextio = 0, tnFree, tcurvec, tcurlen, t;
    char *tcurpos;
    int gheld = RX_GLOBAL_DROP();

    MUTEX_ENTER(&call->lock);
    rxi_FreeIovq(call);
    *nio = 0;
    if (!rxi_TurnToSending(call)) {
        MUTEX_EXIT(&call->lock);
        RX_GLOBAL_TAKE(gheld);
        return 0;
    }
    cp = call->currentPacket;
    // The walk uses local copies because the call's own position must stay where it is:
    // rx_WritevProc starts from there and retraces the same steps.
    tnFree = cp != NULL ? call->nFree : 0;
    tcurvec = call->curvec;
    tcurpos = call->curpos;
    tcurlen = call->curlen;
    while (nbytes > 0 && nextio < maxio) {
        if (tnFree == 0) {
            cp = rxi_AllocSendPacket(call, nbytes);
            if (cp == NULL)
                break;
            // Kept in the order handed out, which is the order in which rx_WritevProc takes them
            // back.
            queue_Append(&call->iovq, &cp->queueItemHeader);
            tnFree = cp->length;
            tcurvec = 1;
            tcurpos = cp->wirevec[1].iov_base + call->conn->securityHeaderSize;
            tcurlen = (int)cp->wirevec[1].iov_len - call->conn->securityHeaderSize;
        }
        if (tnFree < nbytes) {
            int grown = rxi_GrowSendPacket(call, cp, nbytes - tnFree);
            tnFree += grown;
            // Growth of the current packet must also show in the call's nFree, or rx_WritevProc
            // would find less room than was lent. New packets need no such step, since their nFree
            // is later taken from their length.
            if (cp == call->currentPacket)
                call->nFree = (uint16_t)(call->nFree + grown);
        }
        t = tcurlen < nbytes ? tcurlen : nbytes;
        if (t > tnFree)
            t = tnFree;
        // If the current buffer was already full, this entry has length 0. It still uses up an
        // entry and must be passed back with the others.
        iov[nextio].iov_base = tcurpos;
        iov[nextio].iov_len = (uint32_t)t;
        nextio++;
        nbytes -= t;
        tcurpos += t;
        tcurlen -= t;
        tnFree -= t;
        if (tcurlen == 0) {
            if (++tcurvec >= (int)cp->niovecs) {
                tnFree = 0;
            } else {
                tcurpos = cp->wirevec[tcurvec].iov_base;
                tcurlen = (int)cp->wirevec[tcurvec].iov_len;
            }
        }
    }
    *nio = nextio;
    MUTEX_EXIT(&call->lock);
    RX_GLOBAL_TAKE(gheld);
    return requestCount - nbytes;
}

/* fails a zero-copy write: the packets set aside and the current one go */
static int rxi_WritevFail(RxCall *call, struct rx_queue *tmpq)
{
    struct rx_queue *q, *nq;

    for (q = queue_First(tmpq); !queue_IsEnd(tmpq, q); q = nq) {
        nq = q->next;
        queue_Remove(q);
        rxi_FreePacket((RxPacket *)q);
    }
    if (call->currentPacket != NULL) {
        rxi_FreePacket(call->currentPacket);
        call->currentPacket = NULL;
    }
    // No packet is current any more, so no room may be left on record. The 0 returned at the end
    // serves the caller as its byte count.
    call->nFree = 0;
    rxi_CallError(call, RXERR_PROTOCOL);
    rxi_FreeIovq(call);
    return 0;
}

// Sends the buffers lent by rx_WritevAlloc after the caller has filled them. It walks the packets
// again from the call's position, checks each entry against it, and queues full packets only if
// all entries pass. The packet reached last stays current, for later writes or the flush.
int rx_WritevProc(RxCall *call, struct rx_iovec *iov, int nio, int nbytes)
{
    RxPacket *cp;
    struct rx_queue tmpq, *q, *nq;
    int requestCount = nbytes, nextio = 0, bytes;
    int gheld = RX_GLOBAL_DROP();

    MUTEX_ENTER(&call->lock);
    // A call in the wrong mode is put in error, and the error branch below then does the clean-up.
    if (call->mode != RXMODE_SENDING)
        rxi_CallError(call, RXERR_PROTOCOL);
    rxi_WaitTransmitQueue(call);
    if (call->error) {
        rxi_FreeIovq(call);
        if (call->currentPacket != NULL) {
            rxi_FreePacket(call->currentPacket);
            call->currentPacket = NULL;
        }
        call->nFree = 0;
        MUTEX_EXIT(&call->lock);
        RX_GLOBAL_TAKE(gheld);
        return 0;
    }
    cp = call->currentPacket;
    if (cp == NULL)
        call->nFree = 0;
    // Full packets are set aside here first, so that a bad entry further on fails the write before
    // any of them reaches tq.
    queue_Init(&tmpq);
    while (nbytes > 0 && nextio < nio) {
        if (call->nFree == 0) {
            if (cp != NULL) {
                rx_AddTo64(call->bytesSent, cp->length);
                if (rxi_PrepareSendPacket(call, cp, 0) != 0) {
                    rxi_FreePacket(cp);
                    // Cleared because rxi_WritevFail frees whatever packet is still current, and
                    // this one has just been freed.
                    call->currentPacket = NULL;
                    bytes = rxi_WritevFail(call, &tmpq);
                    goto out;
                }
                queue_Append(&tmpq, &cp->queueItemHeader);
                cp = call->currentPacket = NULL;
            }
            /* the next packet handed out becomes current */
            if (queue_IsEmpty(&call->iovq)) {
                bytes = rxi_WritevFail(call, &tmpq);
                goto out;
            }
            cp = (RxPacket *)queue_First(&call->iovq);
            queue_Remove(&cp->queueItemHeader);
            call->currentPacket = cp;
            call->nFree = cp->length;
            rxi_PositionAtStart(call, cp);
        }
        // Each entry must start exactly at the current position and fit the buffer and the packet.
        // If the first of two 500-byte entries is shortened to 300, the position stands at 300,
        // the second entry no longer matches and the call fails. Only the final entry may be
        // shortened.
        if (iov[nextio].iov_base != call->curpos || iov[nextio].iov_len > call->curlen ||
            iov[nextio].iov_len > call->nFree) {
            bytes = rxi_WritevFail(call, &tmpq);
            goto out;
        }
        nbytes -= (int)iov[nextio].iov_len;
        call->curpos += iov[nextio].iov_len;
        call->curlen = (uint16_t)(call->curlen - iov[nextio].iov_len);
        call->nFree = (uint16_t)(call->nFree - iov[nextio].iov_len);
        nextio++;
        if (call->curlen == 0) {
            if (++call->curvec >= cp->niovecs) {
                call->nFree = 0;
            } else {
                call->curpos = cp->wirevec[call->curvec].iov_base;
                call->curlen = (uint16_t)cp->wirevec[call->curvec].iov_len;
            }
        }
    }
    for (q = queue_First(&tmpq); !queue_IsEnd(&tmpq, q); q = nq) {
        nq = q->next;
        queue_Remove(q);
        // Taking from the front and appending at the end keeps the packets in the order they were
        // filled.
        queue_Append(&call->tq, q);
    }
    rxi_StartIfReady(call);
    // The wait comes after queueing, so packets are already on their way when the writer is held
    // back. If the call fails during the wait, 0 is returned although they were queued.
    if (!rxi_WaitForWindow(call)) {
        if (call->currentPacket != NULL) {
            rxi_FreePacket(call->currentPacket);
            call->currentPacket = NULL;
        }
        bytes = 0;
    } else {
        bytes = requestCount - nbytes;
    }
out:
    MUTEX_EXIT(&call->lock);
    RX_GLOBAL_TAKE(gheld);
    return bytes;
}

/* ---- XDR over a call --------------------------------------------------------------- */

static int xdrrx_getint32(XdrStream *axdrs, int32_t *lp)
{
    // The stream's private word is the call itself, stored by xdrrx_create. A short read makes the
    // decode fail and leaves *lp untouched.
    RxCall *call = (RxCall *)axdrs->x_private;
    int32_t l;

    if (rx_ReadProc32(call, &l) != 4)
        return 0;
    *lp = (int32_t)rx_ntohl((uint32_t)l);
    return 1;
}

static int xdrrx_putint32(XdrStream *axdrs, int32_t *lp)
{
    RxCall *call = (RxCall *)axdrs->x_private;
    // Converted to network order in a local copy, so the caller's value is not changed.
    int32_t l = (int32_t)rx_htonl((uint32_t)*lp);

    return rx_WriteProc32(call, &l) == 4;
}

static int xdrrx_getbytes(XdrStream *axdrs, char *addr, uint32_t len)
{
    RxCall *call = (RxCall *)axdrs->x_private;

    // The read calls count in a signed int, so a larger length is refused before the cast could
    // make it negative.
    if (len > 0x7fffffffu)
        return 0;
    return rx_ReadProc(call, addr, (int)len) == (int)len;
}

static int xdrrx_putbytes(XdrStream *axdrs, char *addr, uint32_t len)
{
    RxCall *call = (RxCall *)axdrs->x_private;

    // The same limit applies to writing; a length of 0x7fffffff is the largest accepted.
    if (len > 0x7fffffffu)
        return 0;
    return rx_WriteProc(call, addr, (int)len) == (int)len;
}

static int32_t *xdrrx_inline(XdrStream *, uint32_t)
{
    return NULL;    /* the stream lends no buffer */
}

// The null slots are operations this stream does not offer, so they must not be called through the
// table.
static XdrStreamOps xdrrx_ops = {
    xdrrx_getint32, xdrrx_putint32, xdrrx_getbytes, xdrrx_putbytes, NULL, NULL, xdrrx_inline, NULL,
};

// Binds the stream to the call for the direction given by op. No reference is taken and nothing is
// allocated, so the call must outlive the stream. Encoded data may remain in the current packet
// until the call is flushed.
void xdrrx_create(XdrStream *xdrs, RxCall *call, int32_t op)
{
    xdrs->x_op = op;
    xdrs->x_ops = &xdrrx_ops;
    xdrs->x_private = (uintptr_t)call;
}
