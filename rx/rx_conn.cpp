/* Connections, peers and calls: the layer's start, client connections and
 * their end, the four channels of a connection and the calls on them,
 * call and connection errors with their aborts, keep-alive and dead time,
 * the reaper and the challenge timer. */
#include "rx/rx.h"
#include "rx/rx_kcommon.h"
#include "rx/rx_kernel.h"

#include <string.h>

/* the packet pool holds the extra packets plus the largest thread quota
 * and two more */
#define RX_MAX_QUOTA 15
// With the two-second spacing this gives up after about 100 seconds: the first challenge goes at
// once with the count at 50, the fiftieth about 98 seconds later with the count at 1, and the run
// that finds 0 sends nothing more.
#define RX_CHALLENGE_MAXTRIES 50
#define RX_CHALLENGE_TIMEOUT 2
#define RX_REAP_TIME 15

// Called from the reaper just before an idle peer's lock and memory go, with rx_peerHashTable_lock
// held. NULL means there is nothing to call.
void (*rxi_FreePeerStatsHook)(RxPeer *peer);

#ifdef YEX_MP
/* Destroyed connections wait a reaper pass before their memory goes, so
 * that an event function or dispatcher that found one just before still
 * reads valid memory (it then finds its handle cleared). */
static RxConnection *rx_connCleanup_older;
#endif

/* ---- start and memory ------------------------------------------------------ */

int rx_Init(uint16_t port)
{
    struct clock now;

    // Zero means the layer is already up, so a second start changes nothing and its port is
    // ignored. The status becomes 0 only at the very end, so a start that got no socket can be
    // tried again.
    if (rxinit_status == 0)
        return 0;
    rxi_InitLocks();
    rx_socket = rxi_GetUDPSocket(port);
    if (rx_socket == NULL)
        return RXERR_NO_SOCKET;
    rxi_nCalls = 0;
    rx_connDeadTime = 12;
    memset(&rx_stats, 0, sizeof rx_stats);
    // A running minimum has to start above any real sample; the zero left by the memset would
    // never be undercut.
    rx_stats.minRtt_sec = 9999999;
    // rxi_Alloc hands out zeroed memory, so the buckets of both tables begin as empty chains, and
    // it panics rather than return NULL, so there is nothing to check here.
    rx_connHashTable = (RxConnection **)rxi_Alloc(rx_hashTableSize * sizeof(RxConnection *));
    rx_peerHashTable = (RxPeer **)rxi_Alloc(rx_hashTableSize * sizeof(RxPeer *));
    rxi_MorePackets(rx_extraPackets + RX_MAX_QUOTA + 2);
    rx_port = port;
    clock_GetTime(&now);
    // The top bit is forced on: a clock of 0x65000000 seconds gives the epoch 0xE5000000.
    rx_epoch = now.sec | 0x80000000u;
    // The low RX_CIDSHIFT bits are left clear, and rx_NewConnection steps by 1 << RX_CIDSHIFT, so
    // they stay clear in the ids it hands out.
    rx_nextCid = (now.sec ^ now.usec) << RX_CIDSHIFT;
    rxi_dataQuota += rx_extraQuota;
    rx_lastAckDelay.sec = 0;
    rx_lastAckDelay.usec = 400000;
    rx_hardAckDelay.sec = 0;
    rx_hardAckDelay.usec = 100000;
    rx_softAckDelay.sec = 0;
    rx_softAckDelay.usec = 100000;
    rxevent_Init(20, NULL);
    queue_Init(&rx_idleServerQueue);
    queue_Init(&rx_incomingCallQueue);
    queue_Init(&rx_freeCallQueue);
    rxinit_status = 0;
    return 0;
}

// Affects connections made from now on. rx_NewConnection copies the epoch into each record, so
// existing connections keep the one they started with.
void rx_SetEpoch(uint32_t epoch)
{
    rx_epoch = epoch;
}

// Returns zeroed memory, or NULL when there is none; a failed request leaves the counts alone.
// Callers rely on the zeros: rx_NewConnection and rxi_NewCall set few of their fields explicitly.
void *rxi_TryAlloc(size_t size)
{
    void *p = yex_osi_Alloc(size);

    if (p == NULL)
        return NULL;
    memset(p, 0, size);
    MUTEX_ENTER(&rx_stats_mutex);
    rxi_Alloccnt++;
    rxi_Allocsize += (int32_t)size;
    MUTEX_EXIT(&rx_stats_mutex);
    return p;
}

// For callers that cannot go on without the memory: it panics instead of returning NULL.
void *rxi_Alloc(size_t size)
{
    void *p = rxi_TryAlloc(size);

    if (p == NULL)
        osi_Panic("rxi_Alloc error");
    return p;
}

// The size must be the one the block was allocated with, since it is taken off rxi_Allocsize and
// passed on to the system's free.
void rxi_Free(void *block, size_t size)
{
    MUTEX_ENTER(&rx_stats_mutex);
    rxi_Alloccnt--;
    rxi_Allocsize -= (int32_t)size;
    MUTEX_EXIT(&rx_stats_mutex);
    yex_osi_Free(block, size);
}

/* ---- connections ---------------------------------------------------------- */

static uint32_t rxi_ConnBucket(uint32_t cid)
{
    // The shift drops the bits that are the same in each of our own ids, so connections made one
    // after another fall into successive buckets. The mask fits only a table whose size is a power
    // of two, with rx_hashTableMask one less.
    return (cid >> RX_CIDSHIFT) & rx_hashTableMask;
}

// Makes a client connection with one reference, which the caller gives back through
// rx_DestroyConnection. The result is never NULL: when the security class refuses the connection,
// it is returned with its error set, and calls made on it fail at once.
RxConnection *rx_NewConnection(uint32_t host, uint16_t port, uint16_t serviceId,
                               RxSecurityObject *securityObject, int securityIndex)
{
    RxConnection *conn;
    uint32_t bucket;
    int32_t error;
    int gheld = RX_GLOBAL_DROP();

    conn = (RxConnection *)rxi_Alloc(sizeof *conn);
    MUTEX_INIT(&conn->conn_call_lock, "conn call lock");
    MUTEX_INIT(&conn->conn_data_lock, "conn data lock");
    CV_INIT(&conn->conn_call_cv, "conn call cv");
    conn->type = RXCONN_CLIENT;
    conn->peer = rxi_FindPeer(host, port, NULL, 1);
    conn->serviceId = serviceId;
    conn->securityObject = securityObject;
    conn->securityIndex = (uint8_t)securityIndex;
    conn->securityData = NULL;
    conn->ackRate = 1;
    rx_SetConnDeadTime(conn, rx_connDeadTime);

    MUTEX_ENTER(&rx_connHashTable_lock);
    // The step and the copy are made under the table lock so that two creators cannot draw the
    // same id. The lock is then released, because the security class may sleep, and taken again
    // for the insertion.
    rx_nextCid += 1u << RX_CIDSHIFT;
    conn->cid = rx_nextCid;
    conn->epoch = rx_epoch;
    MUTEX_EXIT(&rx_connHashTable_lock);

    /* the class may set its data and sizes (and may sleep for memory) */
    error = RXS_NewConnection(securityObject, conn);
    if (error)
        rxi_SecurityRefused(conn, error);

    // The connection enters its chain last, so whoever finds it there under the lock sees a peer,
    // an id and security data that are already set.
    MUTEX_ENTER(&rx_connHashTable_lock);
    bucket = rxi_ConnBucket(conn->cid);
    conn->refCount = 1;
    conn->next = rx_connHashTable[bucket];
    rx_connHashTable[bucket] = conn;
    MUTEX_EXIT(&rx_connHashTable_lock);
    rx_MutexIncrement(rx_stats.nClientConns, rx_stats_mutex);
    RX_GLOBAL_TAKE(gheld);
    return conn;
}

// Keeps the dead time between 6 and 65535 seconds and pings at a sixth of it. The default 12 gives
// a ping every 2 seconds; the lower limit of 6 gives 1, so the interval never becomes 0; 2000
// would give 333 and is cut to 255.
void rx_SetConnDeadTime(RxConnection *conn, int seconds)
{
    if (seconds < 6)
        seconds = 6;
    if (seconds > 0xffff)
        seconds = 0xffff;
    conn->secondsUntilDead = (uint16_t)seconds;
    /* a byte: dead times above 1535 s would wrap */
    conn->secondsUntilPing = (uint8_t)(seconds / 6 > 255 ? 255 : seconds / 6);
}

/* Frees a connection that has left its hash chain: the service's and the
 * security class's hooks, the peer's reference, the counts, the record.
 * The caller holds rx_connHashTable_lock. */
static void rxi_CleanupConnection(RxConnection *conn)
{
    RxPeer *peer = conn->peer;

    // The service's hook runs before the security class lets go of the connection, so it still
    // sees the record as it was in use.
    if (conn->type == RXCONN_SERVER && conn->service != NULL &&
        conn->service->destroyConnProc != NULL)
        (*conn->service->destroyConnProc)(conn);
    RXS_DestroyConnection(conn->securityObject, conn);

    MUTEX_ENTER(&rx_peerHashTable_lock);
    // A count below 2 means this is the peer's last reference, so the idle time starts now; the
    // reaper frees the peer once rx_idlePeerTime has passed. A count already below 1 is noted and
    // lifted to 1, so that the decrement ends at 0 and not below.
    if (peer->refCount < 2) {
        peer->idleWhen = rx_Seconds();
        if (peer->refCount < 1) {
            peer->refCount = 1;
            rx_MutexIncrement(rxi_lowPeerRefCount, rx_stats_mutex);
        }
    }
    peer->refCount--;
    MUTEX_EXIT(&rx_peerHashTable_lock);

    if (conn->type == RXCONN_SERVER)
        rx_MutexAdd(rx_stats.nServerConns, -1, rx_stats_mutex);
    else
        rx_MutexAdd(rx_stats.nClientConns, -1, rx_stats_mutex);

#ifdef YEX_MP
    // The record has left its hash chain, so its next field is free to link the cleanup list.
    // rxi_ReapConnections frees it from there.
    conn->next = rx_connCleanup_list;
    rx_connCleanup_list = conn;
#else
    rxi_Free(conn, sizeof *conn);
#endif
}

/* rx_DestroyConnection with rx_connHashTable_lock held. */
static void rxi_DestroyConnectionNoLock(RxConnection *conn)
{
    RxConnection **cp;
    int i, havecalls = 0;

    MUTEX_ENTER(&conn->conn_data_lock);
    if (conn->refCount > 0) {
        conn->refCount--;
    } else {
        rx_MutexIncrement(rxi_lowConnRefCount, rx_stats_mutex);
    }
    if (conn->refCount > 0 || (conn->flags & RX_CONN_BUSY)) {
        /* The last reference went while a client call is ending: the
         * call's end destroys it (else nothing ever would). */
        if (conn->refCount == 0)
            conn->flags |= RX_CONN_DESTROY_ME;
        MUTEX_EXIT(&conn->conn_data_lock);
        return;
    }
    // A caller of rx_NewCall is still asleep on this connection, so the record must stay. The mark
    // leaves the destroying to a later rxi_FreeCall that finds the waiting flag gone.
    if (conn->type == RXCONN_CLIENT && (conn->flags & RX_CONN_MAKECALL_WAITING)) {
        conn->flags |= RX_CONN_DESTROY_ME;
        MUTEX_EXIT(&conn->conn_data_lock);
        return;
    }
    MUTEX_EXIT(&conn->conn_data_lock);

    for (i = 0; i < RX_MAXCALLS; i++) {
        RxCall *call = conn->call[i];
        if (call == NULL)
            continue;
        havecalls = 1;
        if (conn->type != RXCONN_CLIENT)
            continue;
        MUTEX_ENTER(&call->lock);
        if (call->delayedAckEvent != NULL) {
            /* no later call will acknowledge the reply: the last
             * acknowledgement goes now */
            RX_CANCEL_EVENT(call->delayedAckEvent);
            // A call still in progress gets an ordinary acknowledgement; for one that has
            // finished, the whole reply is acknowledged at once.
            if (call->state == RXCALL_WAITING || call->state == RXCALL_ACTIVE)
                rxi_SendAck(call, NULL, 0, 0, 0, RXACK_DELAY, 0);
            else
                rxi_AckAll(NULL, call, NULL);
        }
        MUTEX_EXIT(&call->lock);
    }
    // A connection with a call record on a channel is only marked. rxi_FreeCall sees the mark,
    // lends a reference and comes back here. With two finished calls, freeing the first brings the
    // count from 0 to 1 and back to 0 and marks the connection again; freeing the second finds no
    // calls, and the connection goes.
    if (havecalls) {
        MUTEX_ENTER(&conn->conn_data_lock);
        conn->flags |= RX_CONN_DESTROY_ME;
        MUTEX_EXIT(&conn->conn_data_lock);
        return;
    }

    // The timer's argument is this connection, so it may not outlive it. The abort it was holding
    // back is sent now, forced past the limit.
    if (conn->delayedAbortEvent != NULL) {
        RX_CANCEL_EVENT(conn->delayedAbortEvent);
        rxi_SendConnectionAbort(conn, NULL, 0, 1);
    }

    for (cp = &rx_connHashTable[rxi_ConnBucket(conn->cid)]; *cp != NULL; cp = &(*cp)->next) {
        if (*cp == conn) {
            *cp = conn->next;
            break;
        }
    }
    // The remembered last connection must not point at a record that is about to go.
    if (rxLastConn == conn)
        rxLastConn = NULL;
    MUTEX_ENTER(&conn->conn_data_lock);
    // The challenge timer also carries the connection as its argument and must be off before the
    // record is given up.
    RX_CANCEL_EVENT(conn->challengeEvent);
    MUTEX_EXIT(&conn->conn_data_lock);
    rxi_CleanupConnection(conn);
}

void rx_DestroyConnection(RxConnection *conn)
{
    int gheld = RX_GLOBAL_DROP();

    MUTEX_ENTER(&rx_connHashTable_lock);
    rxi_DestroyConnectionNoLock(conn);
    MUTEX_EXIT(&rx_connHashTable_lock);
    RX_GLOBAL_TAKE(gheld);
}

/* ---- calls ------------------------------------------------------------------- */

/* A call record for the channel, locked: from the free-call queue (passing
 * over records whose transmit queue is still being sent) or new.  NULL
 * when the channel was taken while a new record was being allocated. */
RxCall *rxi_NewCall(RxConnection *conn, int channel)
{
    RxCall *call = NULL;
    struct rx_queue *q;

    MUTEX_ENTER(&rx_freeCallQueue_lock);
    for (q = queue_First(&rx_freeCallQueue); !queue_IsEnd(&rx_freeCallQueue, q);
         q = q->next) {
#ifndef YEX_MP
        /* (the multiprocessor build waits for such a queue once it holds
         * the record's lock: the flags are the lock's) */
        if (((RxCall *)q)->flags & RX_CALL_TQ_BUSY)
            continue;
#endif
        call = (RxCall *)q;
        queue_Remove(q);
        rx_stats.nFreeCallStructs--;
        break;
    }
    MUTEX_EXIT(&rx_freeCallQueue_lock);

    // A recycled record keeps its lock, condition variables and queue heads from its first use;
    // only a new one needs them set up. Either way the record is locked from here on.
    if (call != NULL) {
        MUTEX_ENTER(&call->lock);
#ifdef YEX_MP
        /* the transmitter of its last call may still be sending */
        rxi_WaitTransmitQueueIdle(call);
#endif
    } else {
        call = (RxCall *)rxi_TryAlloc(sizeof *call);
        if (call == NULL)
            return NULL;
        MUTEX_INIT(&call->lock, "call lock");
        CV_INIT(&call->cv_twind, "call twind");
        CV_INIT(&call->cv_rq, "call rq");
        CV_INIT(&call->cv_tq, "call tq");
        queue_Init(&call->tq);
        queue_Init(&call->rq);
        queue_Init(&call->iovq);
        rx_MutexIncrement(rx_stats.nCallStructs, rx_stats_mutex);
        MUTEX_ENTER(&call->lock);
    }
    if (conn->call[channel] != NULL) {
        /* the allocation slept and another caller took the channel */
        MUTEX_EXIT(&call->lock);
        // The unused record goes to the free queue, not back to the allocator, so the next call
        // can take it. rx_NewCall tells this NULL from a lack of memory by looking at the channel
        // again.
        MUTEX_ENTER(&rx_freeCallQueue_lock);
        queue_Append(&rx_freeCallQueue, &call->queue_item_header);
        rx_stats.nFreeCallStructs++;
        MUTEX_EXIT(&rx_freeCallQueue_lock);
        return NULL;
    }
    conn->call[channel] = call;
    call->conn = conn;
    call->channel = (uint8_t)channel;
    // The number lives in the connection, not in the call record, so the channel's count goes on
    // when the record is freed and another takes its place.
    call->callNumber = &conn->callNumber[channel];
    /* a channel never used starts at 1; a freed call already advanced its
     * channel's number, which the next call keeps */
    if (conn->type == RXCONN_CLIENT && *call->callNumber == 0)
        *call->callNumber = 1;
    call->state = 0;
    call->mode = 0;
    call->currentPacket = NULL;
    call->nLeft = call->nFree = call->curlen = call->curvec = 0;
    // The reset reaches the peer through call->conn, so it must follow the assignments above. The
    // 1 marks a new call: windows left in the record by an earlier call, perhaps to another peer,
    // are not taken over into this peer.
    rxi_ResetCall(call, 1);
    return call;
}

static void rxi_WakeChannelWaiters(RxConnection *conn)
{
#ifdef YEX_MP
    CV_BROADCAST(&conn->conn_call_cv);
#else
    yex_osi_Wakeup(conn);
#endif
}

static void rxi_WaitForChannel(RxConnection *conn)
{
#ifdef YEX_MP
    CV_WAIT(&conn->conn_call_cv, &conn->conn_call_lock);
#else
    yex_osi_Sleep(conn);
#endif
}

// Returns a started client call, sleeping until one of the RX_MAXCALLS channels is usable. An
// empty channel gets a record from rxi_NewCall, and a finished call's record is reused in place.
// The call may come back already failed, so the caller learns of a bad connection from the call's
// error and not from NULL.
RxCall *rx_NewCall(RxConnection *conn)
{
    RxCall *call = NULL;
    struct clock queueTime;
    int i, gheld = RX_GLOBAL_DROP();

    // Taken before any sleep, while startTime is taken once a channel is found; the difference is
    // the time spent waiting for the channel.
    clock_GetTime(&queueTime);
    MUTEX_ENTER(&conn->conn_call_lock);
    /* others queued for a channel first: behind them once */
    if (conn->makeCallWaiters)
        rxi_WaitForChannel(conn);

    for (;;) {
        for (i = 0; i < RX_MAXCALLS; i++) {
            call = conn->call[i];
            if (call != NULL) {
                MUTEX_ENTER(&call->lock);
                // The wait for the call's lock may have been long enough for the record to leave
                // this channel, so the slot is compared again before the state is believed.
                if (call == conn->call[i] && call->state == RXCALL_DONE) {
                    rxi_ResetCall(call, 0);
                    (*call->callNumber)++;
                    goto havecall;
                }
                MUTEX_EXIT(&call->lock);
            } else {
                call = rxi_NewCall(conn, i);
                if (call != NULL)
                    goto havecall;
                /* no memory, unless the allocation slept and another
                 * caller took the channel */
                if (conn->call[i] == NULL)
                    osi_Panic("rxi_Alloc error");
            }
        }
        // conn_call_lock is held from the scan to the sleep, so in the multiprocessor build a call
        // cannot end in between unseen. The flag asks rx_EndCall for a wakeup and is cleared by
        // it; the separate count keeps later callers behind those still waiting.
        MUTEX_ENTER(&conn->conn_data_lock);
        conn->flags |= RX_CONN_MAKECALL_WAITING;
        conn->makeCallWaiters++;
        MUTEX_EXIT(&conn->conn_data_lock);
        rxi_WaitForChannel(conn);
        MUTEX_ENTER(&conn->conn_data_lock);
        conn->makeCallWaiters--;
        MUTEX_EXIT(&conn->conn_data_lock);
    }
havecall:
    // Callers that stood back for earlier waiters, and others still asleep, look at the channels
    // again, since more than one may have come free.
    rxi_WakeChannelWaiters(conn);

    call->state = RXCALL_ACTIVE;
    call->mode = RXMODE_SENDING;
    call->queueTime = queueTime;
    clock_GetTime(&call->startTime);
    call->bytesSent[0] = call->bytesSent[1] = 0;
    call->bytesRcvd[0] = call->bytesRcvd[1] = 0;
    // Sets the send and receive times to now. Without this a reused record would carry the times
    // of its previous call, and rxi_CheckCall could take it for dead.
    rxi_KeepAliveOn(call);
    /* a call on a connection that failed fails at once */
    if (conn->error)
        rxi_CallError(call, conn->error);
    // The connection's call lock goes before the wait, so that an old transmission on this one
    // record does not hold up callers looking for other channels.
    MUTEX_EXIT(&conn->conn_call_lock);
    rxi_WaitTransmitQueueIdle(call);
    MUTEX_EXIT(&call->lock);
    RX_GLOBAL_TAKE(gheld);
    return call;
}

// Ends the call on either side and returns its error in local numbering, 0 for success. A nonzero
// rc fails a call that has no error yet and sends an abort. The record stays on its channel as
// DONE or HOLD, to be reused by rx_NewCall or freed by rxi_FreeCall.
int32_t rx_EndCall(RxCall *call, int32_t rc)
{
    RxConnection *conn = call->conn;
    int32_t error;
    int gheld = RX_GLOBAL_DROP();

    MUTEX_ENTER(&call->lock);
    // A call that ends well restarts the abort count. rxi_ResetCall keeps the count when a record
    // is reused, so without this, scattered failures would add up towards the limit.
    if (rc == 0 && call->error == 0) {
        call->abortCode = 0;
        call->abortCount = 0;
    }
    call->arrivalProc = NULL;
    if (rc != 0 && call->error == 0) {
        // The order matters: rxi_SendCallAbort sends the code found in call->error and does
        // nothing while that is 0.
        rxi_CallError(call, rc);
        rxi_SendCallAbort(call, NULL, 0, 0);
    }
    if (conn->type == RXCONN_SERVER) {
        if (call->mode == RXMODE_RECEIVING)
            rxi_WriteProc(call, NULL, 0);   /* turns it to sending */
        if (call->mode == RXMODE_SENDING)
            rxi_FlushWrite(call);
        // Tests whether sent packets still lack an acknowledgement. With tfirst 3, nSoftAcked 1
        // and tnext 6, packets 3 to 5 are out and one is soft-acknowledged: 4 < 6, so the call is
        // held with its queue. With tfirst and tnext both 6 it is done, and its queue and timers
        // can go.
        if (call->tfirst + call->nSoftAcked < call->tnext) {
            call->state = RXCALL_HOLD;
        } else {
            call->state = RXCALL_DONE;
            rxi_ClearTransmitQueue(call, 0);
            RX_CANCEL_EVENT(call->resendEvent);
            RX_CANCEL_EVENT(call->keepAliveEvent);
        }
    } else {
        char dummy;
        // The client has not yet seen a reply packet: it is still sending, or rnext is at its
        // starting value of 1. One byte is read and thrown away, so that the end of the call goes
        // through the reply, and an error met there is returned below.
        if (call->mode == RXMODE_SENDING ||
            (call->mode == RXMODE_RECEIVING && call->rnext == 1))
            rxi_ReadProc(call, &dummy, 1);
        /* the connection's call lock comes before the call's: a caller of
         * rx_NewCall looking at the channels must see the call done, or
         * be asleep already, when it is woken */
        MUTEX_EXIT(&call->lock);
        MUTEX_ENTER(&conn->conn_call_lock);
        MUTEX_ENTER(&call->lock);
        MUTEX_ENTER(&conn->conn_data_lock);
        // From here until the packets are given back the call looks done to others. The flag makes
        // a destroy in that time mark the connection instead of taking it apart.
        conn->flags |= RX_CONN_BUSY;
        if (conn->flags & RX_CONN_MAKECALL_WAITING) {
            conn->flags &= (uint8_t)~RX_CONN_MAKECALL_WAITING;
            MUTEX_EXIT(&conn->conn_data_lock);
            rxi_WakeChannelWaiters(conn);
        } else {
            MUTEX_EXIT(&conn->conn_data_lock);
        }
        call->state = RXCALL_DONE;
        MUTEX_EXIT(&conn->conn_call_lock);
    }

    // The packet being read or filled belongs to the call and to no queue, so the queue clearing
    // elsewhere does not reach it. The position fields go with it.
    if (call->currentPacket != NULL) {
        rxi_FreePacket(call->currentPacket);
        call->currentPacket = NULL;
    }
    call->nLeft = call->nFree = call->curlen = 0;
    call->curpos = NULL;
    rxi_FreeIovq(call);
    if (conn->type == RXCONN_CLIENT) {
        MUTEX_ENTER(&conn->conn_data_lock);
        conn->flags &= (uint8_t)~RX_CONN_BUSY;
        MUTEX_EXIT(&conn->conn_data_lock);
    }
    // Copied while the lock is held: once it is released, another caller may reuse the finished
    // record, and the reset clears its error.
    error = call->error;
    MUTEX_EXIT(&call->lock);
    RX_GLOBAL_TAKE(gheld);
    return ntoh_syserr_conv(error);
}

int rxs_Release(RxSecurityObject *obj)
{
    return RXS_Close(obj);
}

/* ---- errors and aborts --------------------------------------------------------- */

void rxi_CallError(RxCall *call, int32_t error)
{
    // The first error stays: a call that holds 5 and is now given 7 keeps 5. It is saved before
    // rxi_ResetCall, which clears the field, and stored again afterwards. The caller holds the
    // call's lock.
    if (call->error)
        error = call->error;
    rxi_ResetCall(call, 0);
    call->error = error;
    call->mode = RXMODE_ERROR;
}

void rxi_ConnectionError(RxConnection *conn, int32_t error)
{
    int i;

    if (error == 0)
        return;
    MUTEX_ENTER(&conn->conn_data_lock);
    RX_CANCEL_EVENT(conn->challengeEvent);
    MUTEX_EXIT(&conn->conn_data_lock);
    // The calls present now are failed one by one; those made later are caught in rx_NewCall
    // through conn->error. A zero error is no error and changes nothing.
    for (i = 0; i < RX_MAXCALLS; i++) {
        RxCall *call = conn->call[i];
        if (call != NULL) {
            MUTEX_ENTER(&call->lock);
            rxi_CallError(call, error);
            MUTEX_EXIT(&call->lock);
        }
    }
    conn->error = error;
    rx_MutexIncrement(rx_stats.fatalErrors, rx_stats_mutex);
}

void rxi_SecurityRefused(RxConnection *conn, int32_t error)
{
    /* No call on it may send what the class never got to protect.  The
     * class holds nothing for the connection (nor a reference on its
     * object, which the object's holder may free), so it is not called
     * again. */
    rxi_ConnectionError(conn, error);
    conn->securityObject = NULL;
}

RxPacket *rxi_SendCallAbort(RxCall *call, RxPacket *packet, int istack, int force)
{
    int32_t error;
    struct clock when;

    if (!call->error)
        return packet;
    // The count applies to one error code; a different code starts again from 0.
    if (call->abortCode != call->error) {
        call->abortCode = call->error;
        call->abortCount = 0;
    }
    // Limits a server's repeated aborts. With a threshold of 3, the first three go at once with
    // the count at 0, 1 and 2; the fourth waits rxi_callAbortDelay milliseconds, and requests made
    // while it waits add nothing. Clients and forced aborts are not held back, and a threshold of
    // 0 turns the limit off.
    if (force || rxi_callAbortThreshhold == 0 || call->abortCount < rxi_callAbortThreshhold ||
        call->conn->type != RXCONN_SERVER) {
        RX_CANCEL_EVENT(call->delayedAbortEvent);
        error = (int32_t)rx_htonl((uint32_t)call->error);
        call->abortCount++;
        packet = rxi_SendSpecial(call, call->conn, packet, RX_PACKET_TYPE_ABORT, (char *)&error,
                                 sizeof error, istack);
    } else if (call->delayedAbortEvent == NULL) {
        clock_GetTime(&when);
        clock_Addmsec(&when, (uint32_t)rxi_callAbortDelay);
        call->delayedAbortEvent = rxevent_Post(&when, rxi_SendDelayedCallAbort, call, NULL);
    }
    return packet;
}

RxPacket *rxi_SendConnectionAbort(RxConnection *conn, RxPacket *packet, int istack, int force)
{
    int32_t error;
    struct clock when;
    int send = 0;

    if (!conn->error)
        return packet;
    // The same limit as for calls, but for client connections too. The decision is made under the
    // data lock and the packet sent after its release, so the lock is not held across the send.
    MUTEX_ENTER(&conn->conn_data_lock);
    if (force || rxi_connAbortThreshhold == 0 || conn->abortCount < rxi_connAbortThreshhold) {
        RX_CANCEL_EVENT(conn->delayedAbortEvent);
        conn->abortCount++;
        send = 1;
    } else if (conn->delayedAbortEvent == NULL) {
        clock_GetTime(&when);
        clock_Addmsec(&when, (uint32_t)rxi_connAbortDelay);
        conn->delayedAbortEvent = rxevent_Post(&when, rxi_SendDelayedConnAbort, conn, NULL);
    }
    MUTEX_EXIT(&conn->conn_data_lock);
    if (send) {
        error = (int32_t)rx_htonl((uint32_t)conn->error);
        packet = rxi_SendSpecial(NULL, conn, packet, RX_PACKET_TYPE_ABORT, (char *)&error,
                                 sizeof error, istack);
    }
    return packet;
}

void rxi_SendDelayedCallAbort(struct rxevent *event, void *arg, void *)
{
    RxCall *call = (RxCall *)arg;
    int32_t error;

    MUTEX_ENTER(&call->lock);
    // The handle no longer matches when the event was cancelled or replaced while it was starting
    // to run; the abort has then been dealt with elsewhere.
    if (call->delayedAbortEvent == event) {
        call->delayedAbortEvent = NULL;
        error = (int32_t)rx_htonl((uint32_t)call->error);
        call->abortCount++;
        rxi_SendSpecial(call, call->conn, NULL, RX_PACKET_TYPE_ABORT, (char *)&error,
                        sizeof error, 0);
    }
    MUTEX_EXIT(&call->lock);
}

void rxi_SendDelayedConnAbort(struct rxevent *event, void *arg, void *)
{
    RxConnection *conn = (RxConnection *)arg;
    int32_t error;
    int send = 0;

    MUTEX_ENTER(&conn->conn_data_lock);
    if (conn->delayedAbortEvent == event) {
        conn->delayedAbortEvent = NULL;
        conn->abortCount++;
        send = 1;
    }
    MUTEX_EXIT(&conn->conn_data_lock);
    if (send) {
        error = (int32_t)rx_htonl((uint32_t)conn->error);
        rxi_SendSpecial(NULL, conn, NULL, RX_PACKET_TYPE_ABORT, (char *)&error, sizeof error, 0);
    }
}

/* ---- keep-alive and dead time ---------------------------------------------------- */

void rxi_KeepAliveOn(RxCall *call)
{
    uint32_t now = rx_Seconds();

    call->lastSendTime = call->lastReceiveTime = now;
    rxi_ScheduleKeepAliveEvent(call);
}

void rxi_ScheduleKeepAliveEvent(RxCall *call)
{
    struct clock when;

    // At most one keep-alive event per call: the one already posted will post its successor.
    if (call->keepAliveEvent != NULL)
        return;
    clock_GetTime(&when);
    when.sec += call->conn->secondsUntilPing;
    call->keepAliveEvent = rxevent_Post(&when, rxi_KeepAliveEvent, call, NULL);
}

void rxi_KeepAliveEvent(struct rxevent *event, void *arg, void *)
{
    RxCall *call = (RxCall *)arg;
    RxConnection *conn;

    MUTEX_ENTER(&call->lock);
    if (call->keepAliveEvent != event) {
        /* cancelled while it was being run */
        MUTEX_EXIT(&call->lock);
        return;
    }
    // Cleared before the check, because the check may reset the call and cancel its events, and
    // because rxi_ScheduleKeepAliveEvent posts only when the handle is empty.
    call->keepAliveEvent = NULL;
    if (rxi_CheckCall(call) != 0 || call->state == RXCALL_DONE) {
        MUTEX_EXIT(&call->lock);
        return;
    }
    conn = call->conn;
    // A ping is needed only when nothing was sent for longer than the interval. With an interval
    // of 2, a call that last sent at second 100 pings from second 103 on.
    if (rx_Seconds() > call->lastSendTime + conn->secondsUntilPing)
        rxi_SendAck(call, NULL, 0, 0, 0, RXACK_PING, 0);
    rxi_ScheduleKeepAliveEvent(call);
    MUTEX_EXIT(&call->lock);
}

// Returns 0 for a call in good order, -1 for one that failed or passed a time limit but keeps its
// record, and -2 when the record was freed. The call is locked on entry and on return, even after
// -2. haveCTLock tells whether the caller holds rx_connHashTable_lock, which destroying the
// connection needs.
int rxi_CheckCall(RxCall *call, int haveCTLock)
{
    RxConnection *conn = call->conn;
    RxService *service = conn->service;
    uint32_t now = rx_Seconds();
    uint32_t deadTime;

    // Works in 1/1024 seconds and rounds up. A dead time of 12 with rtt 800 and rtt_dev 50 gives
    // 12288 + 100 + 100 + 1023 = 13511, which shifts down to 13 seconds; with both at 0 it stays
    // 12.
    deadTime = (((uint32_t)conn->secondsUntilDead << 10) + ((uint32_t)conn->peer->rtt >> 3) +
                ((uint32_t)conn->peer->rtt_dev << 1) + 1023) >> 10;
    if (now > call->lastReceiveTime + deadTime) {
        // An active call has a user who must see the error, so its record stays. In other states
        // the record is taken off the channel.
        if (call->state == RXCALL_ACTIVE) {
            rxi_CallError(call, RXERR_CALL_DEAD);
            return -1;
        }
        rxi_FreeCall(call, haveCTLock);
        return -2;
    }
    if (conn->type == RXCONN_SERVER && call->startWait && service != NULL &&
        service->idleDeadTime && call->startWait + service->idleDeadTime < now &&
        call->state == RXCALL_ACTIVE) {
        rxi_CallError(call, RXERR_CALL_TIMEOUT);
        return -1;
    }
    // This limit counts from the start of the call, and 0 turns it off. A call that is not active
    // gets no error, but the -1 still ends its keep-alive.
    if (conn->idleDeadTime && call->startTime.sec + conn->idleDeadTime < now) {
        if (call->state == RXCALL_ACTIVE)
            rxi_CallError(call, RXERR_CALL_TIMEOUT);
        return -1;
    }
    return 0;
}

void rxi_FreeCall(RxCall *call, int haveCTLock)
{
    RxConnection *conn = call->conn;
    int destroy;

    // The number is advanced here because the record will not be there for rx_NewCall to do it;
    // rxi_NewCall then takes the channel's number as it finds it.
    if (call->state == RXCALL_DONE || call->state == RXCALL_HOLD)
        (*call->callNumber)++;
    rxi_ResetCall(call, 0);
    call->state = 0;
    conn->call[call->channel] = NULL;

    MUTEX_ENTER(&conn->conn_data_lock);
    destroy = (conn->flags & RX_CONN_DESTROY_ME) && !(conn->flags & RX_CONN_MAKECALL_WAITING);
    // The destroy below drops one reference, and this connection's last one is already gone, so
    // one is lent to it.
    if (destroy)
        conn->refCount++;
    MUTEX_EXIT(&conn->conn_data_lock);

    MUTEX_ENTER(&rx_freeCallQueue_lock);
    queue_Append(&rx_freeCallQueue, &call->queue_item_header);
    rx_stats.nFreeCallStructs++;
    MUTEX_EXIT(&rx_freeCallQueue_lock);

    if (destroy) {
        // The table lock comes before a call's lock, as in the reaper, so the call's is released
        // for the destroy. The record is already on the free queue and may belong to another
        // connection when it is locked again: after this, callers may only unlock it.
        MUTEX_EXIT(&call->lock);
        if (haveCTLock)
            rxi_DestroyConnectionNoLock(conn);
        else
            rx_DestroyConnection(conn);
        MUTEX_ENTER(&call->lock);
    }
}

void rxi_ResetCall(RxCall *call, int newcall)
{
    RxPeer *peer = call->conn->peer;
    uint32_t flags;

    if (call->arrivalProc != NULL) {
        void (*proc)(RxCall *, void *, int32_t) = call->arrivalProc;
        // Cleared before it is called, so the procedure runs once even if it leads back here.
        call->arrivalProc = NULL;
        (*proc)(call, call->arrivalProcHandle, call->arrivalProcArg);
    }
    // The held-back abort must go now, because the error it reports is cleared further down.
    if (call->delayedAbortEvent != NULL) {
        RX_CANCEL_EVENT(call->delayedAbortEvent);
        rxi_SendCallAbort(call, NULL, 0, 1);
    }

    MUTEX_ENTER(&peer->peer_lock);
    // An equal congestSeq shows that the peer's congestion state did not change during the call,
    // so the larger values the call reached are worth keeping for later calls. A new call has
    // nothing of its own to offer.
    if (!newcall && call->congestSeq == peer->congestSeq) {
        /* no congestion since the call began: the peer keeps its best */
        if (call->cwind > peer->cwind)
            peer->cwind = call->cwind;
        if (call->MTU > peer->MTU)
            peer->MTU = call->MTU;
        if (call->nDgramPackets > peer->nDgramPackets)
            peer->nDgramPackets = call->nDgramPackets;
    }
    call->MTU = peer->maxDgramPackets > 1 ? RX_HEADER_SIZE + RX_JUMBOBUFFERSIZE : peer->MTU;
    // The call starts with the smaller of the two peer values, but at least one packet, or it
    // could never send: 6 and 4 give 4, 0 and 4 give 1.
    call->cwind = peer->cwind < peer->nDgramPackets ? peer->cwind : peer->nDgramPackets;
    if (call->cwind == 0)
        call->cwind = 1;
    call->ssthresh = (uint16_t)rx_maxSendWindow;
    call->nDgramPackets = peer->nDgramPackets;
    call->congestSeq = peer->congestSeq;
    MUTEX_EXIT(&peer->peer_lock);
    if (newcall) {
        call->abortCode = 0;
        call->abortCount = 0;
    }

    // The old flags are kept aside because the field is overwritten here, while the wakeups at the
    // end still need to know who was waiting.
    flags = call->flags;
    rxi_ClearReceiveQueue(call);
    if (flags & RX_CALL_TQ_BUSY) {
        // A transmitter is walking the queue, so its packets cannot be freed under it. The flag
        // asks for the clearing to be done later, and the wait bit is kept so that those waiting
        // for the queue are not forgotten.
        call->flags = RX_CALL_TQ_CLEARME | RX_CALL_TQ_BUSY | (flags & RX_CALL_TQ_WAIT);
    } else {
        rxi_ClearTransmitQueue(call, 0);
        queue_Init(&call->tq);
        call->flags = 0;
    }
    call->rwind = (uint32_t)rx_initReceiveWindow;
    call->twind = (uint16_t)rx_initSendWindow;
    call->nSoftAcked = 0;
    call->nextCwind = 0;
    call->nAcks = 0;
    call->nNacks = 0;
    call->nCwindAcks = 0;
    call->nSoftAcks = 0;
    call->nHardAcks = 0;
    // Packet numbers start at 1, so rnext equal to 1 means that nothing has arrived; rx_EndCall
    // relies on this.
    call->tfirst = call->rnext = call->tnext = 1;
    call->rprev = 0;
    call->lastAcked = 0;
    call->localStatus = call->remoteStatus = 0;
    call->error = 0;
    call->startWait = 0;

    if (flags & (RX_CALL_READER_WAIT | RX_CALL_IOVEC_WAIT))
        RX_CALL_WAKE(call, cv_rq, &call->rq);
    if (flags & RX_CALL_WAIT_PACKETS) {
        MUTEX_ENTER(&rx_freePktQ_lock);
        rxi_PacketsUnWait();
        MUTEX_EXIT(&rx_freePktQ_lock);
    }
    if (flags & RX_CALL_WAIT_WINDOW_ALLOC)
        RX_CALL_WAKE(call, cv_twind, &call->twind);
    if (flags & RX_CALL_WAIT_PROC) {
        MUTEX_ENTER(&rx_serverPool_lock);
        // A call waiting for a server thread is still on a queue through its header. A NULL link
        // means it was already taken off, and then the count of waiting calls must not drop a
        // second time.
        if (call->queue_item_header.next != NULL) {
            queue_Remove(&call->queue_item_header);
            rx_nWaiting--;
        }
        MUTEX_EXIT(&rx_serverPool_lock);
    }
    RX_CANCEL_EVENT(call->keepAliveEvent);
    RX_CANCEL_EVENT(call->delayedAckEvent);
}

/* ---- reaper and challenge -------------------------------------------------------- */

void rxi_ReapConnections(struct rxevent *, void *, void *)
{
    struct clock when;
    uint32_t now = rx_Seconds();
    uint32_t i;

    MUTEX_ENTER(&rx_connHashTable_lock);
#ifdef YEX_MP
    /* records destroyed a pass ago are surely no longer looked at */
    while (rx_connCleanup_older != NULL) {
        RxConnection *c = rx_connCleanup_older;
        rx_connCleanup_older = c->next;
        rxi_Free(c, sizeof *c);
    }
    // A record destroyed just after one pass moves to this list at the next and is freed at the
    // one after, so it lives on for 15 to 30 seconds or so.
    rx_connCleanup_older = rx_connCleanup_list;
    rx_connCleanup_list = NULL;
#endif
    for (i = 0; i < rx_hashTableSize; i++) {
        RxConnection *conn, *next;
    rereap:
        for (conn = rx_connHashTable[i]; conn != NULL; conn = next) {
            int j, havecalls = 0;
            next = conn->next;
            for (j = 0; j < RX_MAXCALLS; j++) {
                RxCall *call = conn->call[j];
                if (call == NULL)
                    continue;
                MUTEX_ENTER(&call->lock);
                if (rxi_CheckCall(call, 1) == -2) {
                    /* the call, and maybe its connection, went: the
                     * chain may have changed */
                    MUTEX_EXIT(&call->lock);
                    // The walk of this bucket starts over, as the saved next may be gone. It comes
                    // to an end because each restart follows the removal of a call or a
                    // connection.
                    goto rereap;
                }
                MUTEX_EXIT(&call->lock);
            }
            if (conn->type != RXCONN_SERVER)
                continue;
            for (j = 0; j < RX_MAXCALLS; j++) {
                if (conn->call[j] != NULL)
                    havecalls = 1;
            }
            MUTEX_ENTER(&conn->conn_data_lock);
            // Client connections stay until their owner destroys them. A server connection has no
            // such owner, so it goes here once it has no calls, no references and has sent nothing
            // for rx_idleConnectionTime seconds.
            if (!havecalls && conn->refCount == 0 &&
                conn->lastSendTime + (uint32_t)rx_idleConnectionTime < now) {
                conn->refCount++;   /* the destroy drops it */
                MUTEX_EXIT(&conn->conn_data_lock);
                rxi_DestroyConnectionNoLock(conn);
                /* The destroy may give up the processor (hooks, frees), and
                 * another task may meanwhile have destroyed the next
                 * connection of the chain: the chain is walked again. */
                goto rereap;
            } else {
                MUTEX_EXIT(&conn->conn_data_lock);
            }
        }
    }
    MUTEX_EXIT(&rx_connHashTable_lock);

    MUTEX_ENTER(&rx_peerHashTable_lock);
    for (i = 0; i < rx_hashTableSize; i++) {
        RxPeer **pp = &rx_peerHashTable[i];
        while (*pp != NULL) {
            RxPeer *peer = *pp;
            // A peer released in the first half of this pass was stamped no earlier than now, so
            // it waits for a later pass.
            if (peer->refCount == 0 && peer->idleWhen + (uint32_t)rx_idlePeerTime < now) {
                *pp = peer->next;
                if (rxi_FreePeerStatsHook != NULL)
                    (*rxi_FreePeerStatsHook)(peer);
                MUTEX_DESTROY(&peer->peer_lock);
                rxi_Free(peer, sizeof *peer);
                rx_MutexAdd(rx_stats.nPeerStructs, -1, rx_stats_mutex);
            } else {
                // The link moves on only past a peer that stays; after a removal it already leads
                // to the next one.
                pp = &peer->next;
            }
        }
    }
    MUTEX_EXIT(&rx_peerHashTable_lock);

    MUTEX_ENTER(&rx_freePktQ_lock);
    // Gives callers waiting for packets another chance at each pass, even if no other wakeup
    // reached them.
    rxi_PacketsUnWait();
    MUTEX_EXIT(&rx_freePktQ_lock);

    clock_GetTime(&when);
    when.sec += RX_REAP_TIME;
    rxevent_Post(&when, rxi_ReapConnections, NULL, NULL);
}

void rxi_ChallengeOn(RxConnection *conn)
{
    // A pending event means a challenge is already under way. Otherwise the class makes its
    // challenge once here, and the first run is a direct call with no event, which skips the
    // handle test.
    if (conn->challengeEvent != NULL)
        return;
    RXS_CreateChallenge(conn->securityObject, conn);
    rxi_ChallengeEvent(NULL, conn, (void *)(intptr_t)RX_CHALLENGE_MAXTRIES);
}

void rxi_ChallengeEvent(struct rxevent *event, void *arg, void *arg1)
{
    RxConnection *conn = (RxConnection *)arg;
    int tries = (int)(intptr_t)arg1;
    RxSecurityObject *obj = conn->securityObject;
    struct clock when;
    RxPacket *packet;
    int i;

    MUTEX_ENTER(&conn->conn_data_lock);
    if (event != NULL && conn->challengeEvent != event) {
        MUTEX_EXIT(&conn->conn_data_lock);
        return;
    }
    conn->challengeEvent = NULL;
    MUTEX_EXIT(&conn->conn_data_lock);
    // The timer stops by itself, without a new event, when the class has no such check or reports
    // with 0 that the client has answered.
    if (!RXS_HAS(obj, CheckAuthentication) || RXS_CheckAuthentication(obj, conn) == 0)
        return;
    if (tries <= 0) {
        /* the client never answered: its waiting calls are dead */
        for (i = 0; i < RX_MAXCALLS; i++) {
            RxCall *call = conn->call[i];
            if (call == NULL)
                continue;
            MUTEX_ENTER(&call->lock);
            if (call->state == RXCALL_WAITING) {
                rxi_CallError(call, RXERR_CALL_DEAD);
                rxi_SendCallAbort(call, NULL, 0, 0);
            }
            MUTEX_EXIT(&call->lock);
        }
        // No event is posted, so the handle stays empty and a later rxi_ChallengeOn can start a
        // new round of tries.
        return;
    }
    packet = rxi_AllocPacket(RX_PACKET_CLASS_SPECIAL);
    // Without a packet this round sends nothing, but it still counts as a try and the next one is
    // posted.
    if (packet != NULL) {
        RXS_GetChallenge(obj, conn, packet);
        rxi_SendSpecial(NULL, conn, packet, RX_PACKET_TYPE_CHALLENGE, NULL, -1, 0);
        // The packet still belongs to this function after the send.
        rxi_FreePacket(packet);
    }
    clock_GetTime(&when);
    when.sec += RX_CHALLENGE_TIMEOUT;
    MUTEX_ENTER(&conn->conn_data_lock);
    // The remaining tries travel in the event's argument, so the connection needs no counter of
    // its own.
    conn->challengeEvent =
        rxevent_Post(&when, rxi_ChallengeEvent, conn, (void *)(intptr_t)(tries - 1));
    MUTEX_EXIT(&conn->conn_data_lock);
}

/* ---- helpers ---------------------------------------------------------------------- */

int rxi_HasActiveCalls(RxConnection *conn)
{
    int i;

    for (i = 0; i < RX_MAXCALLS; i++) {
        RxCall *call = conn->call[i];
        // Calls that are finished or held for acknowledgements do not count, though their records
        // still occupy channels.
        if (call != NULL && (call->state == RXCALL_WAITING || call->state == RXCALL_ACTIVE))
            return 1;
    }
    return 0;
}

void rxi_GetCallNumberVector(RxConnection *conn, int32_t *callNumbers)
{
    int i;

    for (i = 0; i < RX_MAXCALLS; i++) {
        RxCall *call = conn->call[i];
        callNumbers[i] = (int32_t)conn->callNumber[i];
        // A finished call's number is used up but not yet advanced, which happens when the channel
        // is reused. Channel number 7 with its call done is therefore reported as 8, the number
        // the next call will have.
        if (call != NULL && call->state == RXCALL_DONE)
            callNumbers[i]++;
    }
}

// Turns two local error codes into their wire numbers, 28 into 108 and 122 into 109; other codes
// pass unchanged.
int32_t hton_syserr_conv(int32_t code)
{
    if (code == 28)
        return 108;
    if (code == 122)
        return 109;
    return code;
}

// The reverse for codes that came from the wire: 108 becomes 28 and 109 becomes 122. rx_EndCall
// passes its result through here.
int32_t ntoh_syserr_conv(int32_t code)
{
    if (code == 108)
        return 28;
    if (code == 109)
        return 122;
    return code;
}
