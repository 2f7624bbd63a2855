/* Incoming packets and their dispatch: the lookup of connections and
 * peers, the services on the module's port, the server threads and how a
 * call waits for one, and the security exchange on a connection. */
#include "rx/rx.h"
#include "rx/rx_kcommon.h"
#include "rx/rx_kernel.h"

#include <string.h>

/* ---- services ------------------------------------------------------------------- */

RxService *rx_NewService(uint16_t port, uint16_t serviceId, const char *serviceName,
                         RxSecurityObject **securityObjects, int nSecurityObjects,
                         int32_t (*serviceProc)(RxCall *call))
{
    // Stays NULL until the layer's own port or an installed service on the same port supplies a
    // socket. A new one is opened only when the scan reaches a free slot with none found.
    osi_socket socket = NULL;
    RxService *tservice;
    int i;

    if (serviceId == 0) {
        printk("rx_NewService:  service id for service %s is not non-zero.\n", serviceName);
        return NULL;
    }
    if (port == 0) {
        if (rx_port == 0) {
            printk("rx_NewService: A non-zero port must be specified on this call if a non-zero "
                   "port was not provided at Rx initialization (service %s).\n",
                   serviceName);
            return NULL;
        }
        port = rx_port;
    }
    /* the layer's own port shares the layer's socket */
    if (port == rx_port)
        socket = rx_socket;
    // Allocated before the table is searched, so each path below that does not install it has to
    // free it again.
    tservice = (RxService *)rxi_Alloc(sizeof *tservice);
    // One pass finds a duplicate, a socket to share and the free slot. It stops at the first empty
    // slot, as do rxi_FindService and rx_StartServer, so the table must stay packed from the
    // front: an entry behind a gap would not be seen.
    for (i = 0; i < RX_MAX_SERVICES; i++) {
        RxService *service = rx_services[i];
        if (service != NULL) {
            if (service->servicePort == port) {
                if (service->serviceId == serviceId) {
                    printk("rx_NewService: tried to install service %s with service id %d, which "
                           "is already in use for service %s\n",
                           serviceName, serviceId, service->serviceName);
                    rxi_Free(tservice, sizeof *tservice);
                    // A duplicate gives back the service already installed, not NULL. The name,
                    // security objects and procedure of this call are then ignored.
                    return service;
                }
                socket = service->socket;
            }
            continue;
        }
        if (socket == NULL) {
            socket = rxi_GetUDPSocket(port);
            if (socket == NULL) {
                rxi_Free(tservice, sizeof *tservice);
                return NULL;
            }
        }
        tservice->socket = socket;
        tservice->servicePort = port;
        tservice->serviceId = serviceId;
        tservice->serviceName = serviceName;
        tservice->nSecurityObjects = (uint16_t)nSecurityObjects;
        tservice->securityObjects = securityObjects;
        // With these defaults QuotaOK lets one call of the service run at a time, and only while a
        // thread is free beyond those reserved for other services' minimums.
        tservice->minProcs = 0;
        tservice->maxProcs = 1;
        tservice->idleDeadTime = 60;
        tservice->connDeadTime = (uint16_t)rx_connDeadTime;
        tservice->executeRequestProc = serviceProc;
        // The entry is stored last, once its fields are set, because readers of the table take no
        // lock that this function holds.
        rx_services[i] = tservice;
        return tservice;
    }
    rxi_Free(tservice, sizeof *tservice);
    printk("rx_NewService: cannot support > %d services\n", RX_MAX_SERVICES);
    return NULL;
}

RxService *rxi_FindService(osi_socket socket, uint16_t serviceId)
{
    int i;

    for (i = 0; i < RX_MAX_SERVICES; i++) {
        RxService *service = rx_services[i];
        if (service == NULL)
            break;
        // The socket is compared too, since rx_NewService allows the same id on two different
        // ports.
        if (service->serviceId == serviceId && service->socket == socket)
            return service;
    }
    return NULL;
}

void rx_StartServer(int donateMe)
{
    static int reaping;
    int i;

    MUTEX_ENTER(&rx_serverPool_lock);
    for (i = 0; i < RX_MAX_SERVICES; i++) {
        RxService *service = rx_services[i];
        if (service == NULL)
            break;
        // With no call running yet, the whole minimum of each service is still owed. Two services
        // with minProcs 2 and 3 raise both counters by 5. Services and minimums have to be set up
        // before this point to be counted.
        rxi_minDeficit += service->minProcs;
        rxi_totalMin += service->minProcs;
    }
    MUTEX_EXIT(&rx_serverPool_lock);
    // The reaper is started on the first call only; further calls leave it as it is.
    if (!reaping) {
        reaping = 1;
        rxi_ReapConnections(NULL, NULL, NULL);
    }
    if (donateMe)
        rx_ServerProc();
}

/* ---- server threads ------------------------------------------------------------------ */

int QuotaOK(RxService *aservice)
{
    // Both callers hold rx_serverPool_lock, which guards these counters. Below its minimum a
    // service is admitted without looking at the free threads, because rxi_minDeficit has already
    // kept one back for it.
    if (aservice->nRequestsRunning < aservice->minProcs)
        return 1;
    // Above the minimum, a call may only use a thread that no service is owed. With minProcs 2,
    // maxProcs 5, 3 running and a deficit of 3, it is admitted when 4 threads are available but
    // not when 3 are.
    return aservice->nRequestsRunning < aservice->maxProcs && rxi_availProcs > rxi_minDeficit;
}

/* a thread gives back its service slot; rx_serverPool_lock held */
static void rxi_ReturnToServerPool(RxService *service)
{
    service->nRequestsRunning--;
    // Tested after the decrement: with minProcs 2, going from 2 to 1 running owes the service a
    // thread again, while going from 3 to 2 does not.
    if (service->nRequestsRunning < service->minProcs)
        rxi_minDeficit++;
    rxi_availProcs++;
}

/* a thread takes a slot of the call's service; rx_serverPool_lock held */
static void rxi_TakeServerSlot(RxService *service)
{
    service->nRequestsRunning++;
    // The mirror of rxi_ReturnToServerPool, tested after the increment, hence <=. With minProcs 2,
    // going from 1 to 2 pays off one owed thread and going from 2 to 3 pays off none. The two
    // tests must match or the deficit drifts.
    if (service->nRequestsRunning <= service->minProcs)
        rxi_minDeficit--;
    rxi_availProcs--;
}

// The wake-up carries no message. The sleeper in rx_GetCall looks again at its newcall field and
// at yex_termState, so an extra wake-up does no harm.
static void rxi_WakeServerEntry(struct rx_serverQueueEntry *sq)
{
#ifdef YEX_MP
    CV_BROADCAST(&sq->cv);
#else
    yex_osi_Wakeup(sq);
#endif
}

/* wakes sleepers on the shutdown word, which the global lock guards */
static void rxi_WakeupTermState(void)
{
#ifdef YEX_MP
    // Callers may come with or without the global lock: it is taken only when not already held,
    // and left as it was found.
    int held = ISYEX_GLOCK();
    if (!held)
        YEX_GLOCK();
    yex_osi_Wakeup(&yex_termState);
    if (!held)
        YEX_GUNLOCK();
#else
    yex_osi_Wakeup(&yex_termState);
#endif
}

// Turns the calling thread into a server thread and returns only when the server loop ends. The
// global lock is given up for all that time and taken again afterwards if it was held.
void rx_ServerProc(void)
{
    int threadID, gheld = RX_GLOBAL_DROP();

    rxi_MorePackets(rx_maxReceiveWindow + 2);
    MUTEX_ENTER(&rx_serverPool_lock);
    rxi_dataQuota += rx_initSendWindow;
    // The id is the count before the increment, so a thread that starts while no other is
    // available gets 0. Id 0 makes rx_GetCall serve strictly in queue order.
    threadID = rxi_availProcs++;
    MUTEX_EXIT(&rx_serverPool_lock);
    rxi_ServerProc(threadID, NULL, NULL);
    RX_GLOBAL_TAKE(gheld);
}

// The service of the call just finished is passed back into rx_GetCall, which gives up its slot
// there. A thread therefore keeps its slot through rx_EndCall until it asks for more work; on the
// first pass there is none to return.
void rxi_ServerProc(int threadID, RxCall *, osi_socket *socketp)
{
    RxService *tservice = NULL;
    RxCall *call;
    int32_t code;

    for (;;) {
        call = rx_GetCall(threadID, tservice, socketp);
        if (yex_termState == YEX_TERM_RXSERVER) {
            /* a call taken at the stop is ended, not left behind */
            if (call != NULL)
                rx_EndCall(call, RXERR_QUIESCENT);
            break;
        }
        if (call == NULL)
            continue;
        // Taken from the call before it runs, because the service is still needed after
        // rx_EndCall, when the call is no longer used here.
        tservice = call->conn->service;
        if (tservice->beforeProc != NULL)
            (*tservice->beforeProc)(call);
        code = (*tservice->executeRequestProc)(call);
        if (tservice->afterProc != NULL)
            (*tservice->afterProc)(call, code);
        rx_EndCall(call, code);
        rx_MutexIncrement(rxi_nCalls, rx_stats_mutex);
    }
    // The new state is stored before the wake-up, so that a sleeper that looks at the word again
    // finds it changed.
    yex_termState = YEX_TERM_RXSERVER_DONE;
    rxi_WakeupTermState();
}

// Returns a call marked active and unlocked, with a slot of its service taken, or NULL when the
// layer stops. Work comes in two ways: the thread picks a call from the queue itself, or it goes
// idle and rxi_AttachServerProc hands one over.
RxCall *rx_GetCall(int tno, RxService *cur_service, osi_socket *)
{
    struct rx_serverQueueEntry *sq;
    struct rx_queue *q;
    RxCall *call = NULL;
    RxService *service = NULL;

    // Queue entries are recycled through a free list, so the condition variable is set up only
    // once, when an entry is first allocated.
    MUTEX_ENTER(&freeSQEList_lock);
    if (queue_IsNotEmpty(&rx_FreeSQEList)) {
        sq = (struct rx_serverQueueEntry *)queue_First(&rx_FreeSQEList);
        queue_Remove(&sq->queueItemHeader);
        MUTEX_EXIT(&freeSQEList_lock);
    } else {
        MUTEX_EXIT(&freeSQEList_lock);
        sq = (struct rx_serverQueueEntry *)rxi_Alloc(sizeof *sq);
        CV_INIT(&sq->cv, "server queue entry");
    }
    sq->tno = tno;
    sq->socketp = NULL;

    MUTEX_ENTER(&rx_serverPool_lock);
    // The old slot is returned under the same hold of the lock as the search, so a waiting call of
    // the same service can pass QuotaOK right away, even with maxProcs 1.
    if (cur_service != NULL)
        rxi_ReturnToServerPool(cur_service);
    // Goes round again only when a call taken from the queue turns out to have failed or been
    // reset before it could be locked.
    for (;;) {
        RxCall *choice2 = NULL;

        call = NULL;
        for (q = queue_First(&rx_incomingCallQueue); !queue_IsEnd(&rx_incomingCallQueue, q);
             q = q->next) {
            // The cast needs the queue header to be the first member of RxCall.
            RxCall *tcall = (RxCall *)q;
            if (!QuotaOK(tcall->conn->service))
                continue;
            if (tno == 0) {
                /* first come, first served */
                call = choice2 != NULL ? choice2 : tcall;
                break;
            }
            // Threads other than id 0 prefer a call whose first packet has arrived, and with
            // meltdown_1pkt set only one whose whole request is that packet. A call with nothing
            // received is passed over.
            if (queue_IsNotEmpty(&tcall->rq)) {
                RxPacket *rp = (RxPacket *)queue_First(&tcall->rq);
                if (rp->header.seq == 1 &&
                    (!meltdown_1pkt || (rp->header.flags & RXF_LAST_PACKET))) {
                    call = tcall;
                    break;
                }
                // Second choice: the first call that has more than rxi_HardAckRate packets behind
                // it and lost no data. With a rate of 4, an rprev of 5 qualifies and 4 does not.
                // It is used only if the scan ends without a better one.
                if (rxi_2dchoice && choice2 == NULL && !(tcall->flags & RX_CALL_CLEARED) &&
                    tcall->rprev > (uint32_t)rxi_HardAckRate)
                    choice2 = tcall;
                else
                    rxi_md2cnt++;
            }
        }
        if (call == NULL)
            call = choice2;
        if (call == NULL) {
            /* no call for us: wait, newest first among the idle, until one
             * is handed over or the layer stops */
            sq->newcall = NULL;
            // Idle threads go in at the front and rxi_AttachServerProc takes from the back, so the
            // thread idle longest gets the next call.
            queue_Prepend(&rx_idleServerQueue, &sq->queueItemHeader);
            for (;;) {
                /* (looked at before each sleep too: the stop's wake-up
                 * may have come before this thread was idle) */
                if (sq->newcall == NULL && yex_termState == YEX_TERM_RXSERVER) {
                    // No call was handed over, so the entry is still linked among the idle. The
                    // same header links it into the free list, so it has to come off here first.
                    queue_Remove(&sq->queueItemHeader);
                    MUTEX_EXIT(&rx_serverPool_lock);
                    MUTEX_ENTER(&freeSQEList_lock);
                    queue_Append(&rx_FreeSQEList, &sq->queueItemHeader);
                    MUTEX_EXIT(&freeSQEList_lock);
                    return NULL;
                }
                // A call that was handed over wins over a stop; rxi_ServerProc then ends it. The
                // other thread has already unlinked this entry and taken the service slot, so
                // neither is done again here.
                if (sq->newcall != NULL)
                    break;
#ifdef YEX_MP
                CV_WAIT(&sq->cv, &rx_serverPool_lock);
#else
                yex_osi_Sleep(sq);
#endif
            }
            call = sq->newcall;
            // The pool lock is let go before the call's lock is taken. The order elsewhere is call
            // lock first, then pool lock, as below and in rxi_AttachServerProc; taking them the
            // other way round could deadlock.
            MUTEX_EXIT(&rx_serverPool_lock);
            MUTEX_ENTER(&call->lock);
            break;
        }

        /* the call leaves the queue now; a thread that hands calls over
         * sees it unlinked and leaves it alone */
        queue_Remove(&call->queue_item_header);
        service = call->conn->service;
        // The slot is taken before the pool lock is dropped, so that other threads' QuotaOK
        // already counts this call.
        rxi_TakeServerSlot(service);
        rx_nWaiting--;
        MUTEX_EXIT(&rx_serverPool_lock);
        MUTEX_ENTER(&call->lock);
        if (call->state != RXCALL_WAITING || call->error) {
            /* it failed or was reset meanwhile */
            call->flags &= ~RX_CALL_WAIT_PROC;
            MUTEX_EXIT(&call->lock);
            // The search restarts with the pool lock held, as the top of the loop expects, and
            // with the unused slot given back.
            MUTEX_ENTER(&rx_serverPool_lock);
            rxi_ReturnToServerPool(service);
            continue;
        }
        /* Reset for the client's next call while it was off the queue and
         * unlocked, it may have been queued again: it must not stay there
         * while it runs (a later queuing would link it twice). */
        MUTEX_ENTER(&rx_serverPool_lock);
        // A non-NULL next means the call is linked in the queue; rxi_AttachServerProc relies on
        // the same convention.
        if (call->queue_item_header.next != NULL) {
            queue_Remove(&call->queue_item_header);
            rx_nWaiting--;
        }
        MUTEX_EXIT(&rx_serverPool_lock);
        // An acknowledgement is sent if the request has a visible hole at either end: nothing
        // queued, packet 1 missing, or the last queued packet not the latest received, for example
        // packets 1 and 2 queued while rprev is 4.
        if (queue_IsEmpty(&call->rq) ||
            ((RxPacket *)queue_First(&call->rq))->header.seq != 1 ||
            ((RxPacket *)queue_Last(&call->rq))->header.seq != call->rprev)
            rxi_SendAck(call, NULL, 0, 0, 0, RXACK_DELAY, 0);   /* restarts the flow */
        // Cleared only now: while the flag is set and the call is unlinked, rxi_AttachServerProc
        // takes it as being claimed by a thread and leaves it alone.
        call->flags &= ~RX_CALL_WAIT_PROC;
        break;
    }

    MUTEX_ENTER(&freeSQEList_lock);
    queue_Append(&rx_FreeSQEList, &sq->queueItemHeader);
    MUTEX_EXIT(&freeSQEList_lock);

    clock_GetTime(&call->startTime);
    // Needed for a call taken from the queue; one that was handed over already has this state and
    // mode.
    call->state = RXCALL_ACTIVE;
    call->mode = RXMODE_RECEIVING;
    MUTEX_EXIT(&call->lock);
    return call;
}

// Hands out no work. An idle thread leaves rx_GetCall only if yex_termState already says so, so
// for a stop that word must be set before this is called.
void rx_WakeupServerProcs(void)
{
    struct rx_queue *q;

    MUTEX_ENTER(&rx_freePktQ_lock);
    if (rx_waitingForPackets)
        rxi_PacketsWakeAll();
    MUTEX_EXIT(&rx_freePktQ_lock);
    MUTEX_ENTER(&freeSQEList_lock);
    for (q = queue_First(&rx_FreeSQEList); !queue_IsEnd(&rx_FreeSQEList, q); q = q->next)
        rxi_WakeServerEntry((struct rx_serverQueueEntry *)q);
    MUTEX_EXIT(&freeSQEList_lock);
    // The lock keeps the idle queue steady during the walk. It also means that a thread has either
    // not yet looked at the stop or is already waiting, so the wake-up is not lost between the
    // two.
    MUTEX_ENTER(&rx_serverPool_lock);
    for (q = queue_First(&rx_idleServerQueue); !queue_IsEnd(&rx_idleServerQueue, q); q = q->next)
        rxi_WakeServerEntry((struct rx_serverQueueEntry *)q);
    MUTEX_EXIT(&rx_serverPool_lock);
}

// Keeps a call from a thread until its client has proved itself. After a challenge the call stays
// in the waiting state, and rxi_ReceiveResponsePacket attaches it once the answer is accepted. A
// security class without CheckAuthentication is attached at once.
void TryAttach(RxCall *acall, osi_socket socket)
{
    RxConnection *conn = acall->conn;

    if (conn->type != RXCONN_SERVER || acall->state != RXCALL_WAITING)
        return;
    if (RXS_HAS(conn->securityObject, CheckAuthentication) &&
        RXS_CheckAuthentication(conn->securityObject, conn) != 0)
        rxi_ChallengeOn(conn);
    else
        rxi_AttachServerProc(acall, socket);
}

void rxi_AttachServerProc(RxCall *call, osi_socket)
{
    RxService *service = call->conn->service;
    struct rx_serverQueueEntry *sq;

    // The quota test, the choice of a thread and the slot are settled under one hold of this lock,
    // so two calls cannot claim the same thread or the last slot.
    MUTEX_ENTER(&rx_serverPool_lock);
    if (call->state == RXCALL_ACTIVE ||
        ((call->flags & RX_CALL_WAIT_PROC) && call->queue_item_header.next == NULL)) {
        /* attached already, or being taken off the queue by a thread */
        MUTEX_EXIT(&rx_serverPool_lock);
        return;
    }
    if (!QuotaOK(service) || queue_IsEmpty(&rx_idleServerQueue)) {
        // A call already waiting keeps its place in the queue. Linking it a second time would
        // damage the list and count it twice in rx_nWaiting.
        if (!(call->flags & RX_CALL_WAIT_PROC)) {
            call->flags |= RX_CALL_WAIT_PROC;
            rx_nWaiting++;
            queue_Append(&rx_incomingCallQueue, &call->queue_item_header);
        }
    } else {
        sq = (struct rx_serverQueueEntry *)queue_Last(&rx_idleServerQueue);
        // Once off the idle queue the entry cannot be given a second call before its thread wakes.
        queue_Remove(&sq->queueItemHeader);
        sq->newcall = call;
        if (call->flags & RX_CALL_WAIT_PROC) {
            call->flags &= ~RX_CALL_WAIT_PROC;
            queue_Remove(&call->queue_item_header);
            rx_nWaiting--;
        }
        // Set here rather than left to the woken thread, so that another attach of the same call
        // before then returns at the test above.
        call->state = RXCALL_ACTIVE;
        call->mode = RXMODE_RECEIVING;
        if (call->flags & RX_CALL_CLEARED) {
            /* its data was dropped for want of packets: restart the flow */
            call->flags &= ~RX_CALL_CLEARED;
            rxi_SendAck(call, NULL, 0, 0, 0, RXACK_IDLE, 0);
        }
        // The slot is taken on behalf of the sleeping thread, which does not take one itself when
        // it finds newcall set.
        rxi_TakeServerSlot(service);
        rxi_WakeServerEntry(sq);
    }
    MUTEX_EXIT(&rx_serverPool_lock);
}

/* ---- peers and connections --------------------------------------------------------- */

static uint32_t rxi_PeerBucket(uint32_t host, uint16_t port)
{
    // Works as a remainder only if the table size is a power of two. With a mask of 255, host
    // 0x0A000005 and port 0x1B59 give 0x0A001B5C, hence bucket 0x5C.
    return (host ^ port) & rx_hashTableMask;
}

/* rxi_FindPeer; mayFail: the peer is for a packet from the network, so a
 * missing block of memory gives NULL instead of a stop */
static RxPeer *rxi_FindPeerFrom(uint32_t host, uint16_t port, RxPeer *origPeer, int create,
                                int mayFail)
{
    uint32_t bucket = rxi_PeerBucket(host, port);
    RxPeer *pp, *np = NULL;

    // At most two rounds: the first searches and, if a peer has to be made, prepares one outside
    // the lock; the second searches again with it ready. Each break leaves the loop with the lock
    // held.
    for (;;) {
        MUTEX_ENTER(&rx_peerHashTable_lock);
        for (pp = rx_peerHashTable[bucket]; pp != NULL; pp = pp->next) {
            if (pp->host == host && pp->port == port)
                break;
        }
        if (pp != NULL || !create || np != NULL)
            break;
        MUTEX_EXIT(&rx_peerHashTable_lock);
        /* made outside the lock (it may sleep); another may have made
         * the same peer meanwhile: looked for again */
        np = (RxPeer *)(mayFail ? rxi_TryAlloc(sizeof *np) : rxi_Alloc(sizeof *np));
        // Returns with the lock free and origPeer's reference untouched, so the caller can go on
        // using the old peer.
        if (np == NULL)
            return NULL;
        np->host = host;
        np->port = port;
        queue_Init(&np->congestionQueue);
        queue_Init(&np->rpcStats);
        MUTEX_INIT(&np->peer_lock, "peer lock");
        rxi_InitPeerParams(np);
    }
    if (pp == NULL && np != NULL) {
        np->next = rx_peerHashTable[bucket];
        rx_peerHashTable[bucket] = np;
        pp = np;
        np = NULL;
        rx_MutexIncrement(rx_stats.nPeerStructs, rx_stats_mutex);
    }
    // Only a creating lookup counts a reference. With create 0 the caller gets a bare pointer and
    // has nothing to give back.
    if (pp != NULL && create)
        pp->refCount++;
    // Given up under the same lock and after the new reference is counted, so replacing a peer by
    // itself leaves its count unchanged.
    if (origPeer != NULL)
        origPeer->refCount--;
    MUTEX_EXIT(&rx_peerHashTable_lock);
    // Another thread made the same peer first, so the spare one is thrown away, outside the lock.
    if (np != NULL) {
        MUTEX_DESTROY(&np->peer_lock);
        rxi_Free(np, sizeof *np);
    }
    return pp;
}

RxPeer *rxi_FindPeer(uint32_t host, uint16_t port, RxPeer *origPeer, int create)
{
    return rxi_FindPeerFrom(host, port, origPeer, create, 0);
}

static void rxi_HoldConn(RxConnection *conn)
{
    MUTEX_ENTER(&conn->conn_data_lock);
    conn->refCount++;
    MUTEX_EXIT(&conn->conn_data_lock);
}

// Gives the connection a packet belongs to, with a reference the caller must drop, or NULL if the
// packet is to be ignored. An unknown server connection is created on the spot; an unknown client
// connection is not, since those start on our side.
RxConnection *rxi_FindConnection(osi_socket socket, uint32_t host, uint16_t port,
                                 uint16_t serviceId, uint32_t cid, uint32_t epoch, int type,
                                 unsigned int securityIndex)
{
    RxConnection *conn;
    RxService *service;
    RxPeer *peer;
    int32_t code;
    // The channel bits are shifted out, so all channels of a connection share a bucket. With a
    // shift of 2, ids 0x1234 and 0x1235 both give 0x48D before the mask.
    uint32_t bucket = (cid >> RX_CIDSHIFT) & rx_hashTableMask;

    MUTEX_ENTER(&rx_connHashTable_lock);
    conn = rxLastConn;
    // The connection used last is tried before the chain, with the same three tests. A hit still
    // goes through the address and security checks below.
    if (conn == NULL || conn->type != type || conn->cid != (cid & RX_CIDMASK) ||
        conn->epoch != epoch) {
        for (conn = rx_connHashTable[bucket]; conn != NULL; conn = conn->next) {
            if (conn->type == type && conn->cid == (cid & RX_CIDMASK) && conn->epoch == epoch)
                break;
        }
    }
    if (conn != NULL) {
        // A wrong index is refused instead of making a second connection with the same id and
        // epoch.
        if (conn->securityIndex != securityIndex) {
            MUTEX_EXIT(&rx_connHashTable_lock);
            return NULL;
        }
        if (!(epoch & 0x80000000u)) {
            /* without the top bit the client's port must match, and a
             * server connection's host too */
            if (conn->peer->port != port ||
                (type == RXCONN_SERVER && conn->peer->host != host)) {
                MUTEX_EXIT(&rx_connHashTable_lock);
                return NULL;
            }
        }
        if (type == RXCONN_CLIENT && (conn->peer->host != host || conn->peer->port != port)) {
            /* Our own connection answers only from the host and port we
             * call: anyone who learnt its id and epoch could otherwise
             * feed it or take it over. */
            MUTEX_EXIT(&rx_connHashTable_lock);
            return NULL;
        }
        /* The reference comes before a move, which may sleep for the new
         * peer's memory: the reaper then leaves the connection alone. */
        rxi_HoldConn(conn);
        // Only a server connection whose epoch has the top bit set gets here with a different
        // address; the checks above have turned away the others. The lookup moves the reference
        // from the old peer to the new one.
        if (conn->peer->host != host || conn->peer->port != port) {
            /* a client that moved (another of its addresses) */
            peer = rxi_FindPeerFrom(host, port, conn->peer, 1, 1);
            if (peer != NULL)
                conn->peer = peer;      /* (without memory the old one stays) */
        }
    } else {
        if (type == RXCONN_CLIENT) {
            MUTEX_EXIT(&rx_connHashTable_lock);
            return NULL;
        }
        service = rxi_FindService(socket, serviceId);
        // The index comes from the packet, so it is checked against the service's count before it
        // is used on the array.
        if (service == NULL || securityIndex >= service->nSecurityObjects ||
            service->securityObjects[securityIndex] == NULL) {
            MUTEX_EXIT(&rx_connHashTable_lock);
            return NULL;
        }
        // Each failure from here on undoes what was obtained so far, and the packet is simply
        // ignored. The reference count is not set before rxi_HoldConn raises it, so the block has
        // to come zeroed.
        conn = (RxConnection *)rxi_TryAlloc(sizeof *conn);
        if (conn == NULL) {
            MUTEX_EXIT(&rx_connHashTable_lock);
            return NULL;
        }
        peer = rxi_FindPeerFrom(host, port, NULL, 1, 1);
        if (peer == NULL) {
            rxi_Free(conn, sizeof *conn);
            MUTEX_EXIT(&rx_connHashTable_lock);
            return NULL;
        }
        MUTEX_INIT(&conn->conn_call_lock, "conn call lock");
        MUTEX_INIT(&conn->conn_data_lock, "conn data lock");
        CV_INIT(&conn->conn_call_cv, "conn call cv");
        conn->peer = peer;
        conn->type = RXCONN_SERVER;
        conn->lastSendTime = rx_Seconds();
        conn->epoch = epoch;
        conn->cid = cid & RX_CIDMASK;
        conn->ackRate = 1;
        conn->service = service;
        conn->serviceId = serviceId;
        conn->securityIndex = (uint8_t)securityIndex;
        conn->securityObject = service->securityObjects[securityIndex];
        conn->nSpecific = 0;
        conn->specific = NULL;
        rx_SetConnDeadTime(conn, service->connDeadTime);
        /* refused by the class: every packet is answered with an abort */
        code = RXS_NewConnection(conn->securityObject, conn);
        // A refused connection still goes into the table, so later packets find it instead of
        // building another each time.
        if (code)
            rxi_SecurityRefused(conn, code);
        // Runs with rx_connHashTable_lock held and before the connection is in the table, so the
        // procedure must not look up connections itself.
        if (service->newConnProc != NULL)
            (*service->newConnProc)(conn);
        // Linked only when complete, because a lookup uses the peer and the security index at
        // once.
        conn->next = rx_connHashTable[bucket];
        rx_connHashTable[bucket] = conn;
        rx_MutexIncrement(rx_stats.nServerConns, rx_stats_mutex);
        rxi_HoldConn(conn);
    }
    rxLastConn = conn;
    MUTEX_EXIT(&rx_connHashTable_lock);
    return conn;
}

/* ---- the dispatcher ----------------------------------------------------------------- */

/* The dispatcher's reference goes.  When it was the last one of a client
 * connection, its owner let go of it while the packet was being handled
 * (and its destroy, seeing this reference, did nothing): the destroy is
 * finished here, or nothing would ever free the connection. */
static void rxi_ReleaseDispatchRef(RxConnection *conn)
{
    int last;

    // For a client connection with a count of 1 the reference is left in place for
    // rx_DestroyConnection to drop. The destroy is called after the unlock. A server connection
    // may go down to 0 here and stays in the table.
    MUTEX_ENTER(&conn->conn_data_lock);
    last = conn->type == RXCONN_CLIENT && conn->refCount == 1;
    if (!last)
        conn->refCount--;
    MUTEX_EXIT(&conn->conn_data_lock);
    if (last)
        rx_DestroyConnection(conn);
}

/* the call on a channel, locked (NULL when there is none); a call freed
 * while its lock was being taken is looked for again */
static RxCall *rxi_LockChannelCall(RxConnection *conn, int channel)
{
    RxCall *call;

    for (;;) {
        call = conn->call[channel];
        if (call == NULL)
            return NULL;
        // The slot is read without the call's lock, and waiting for that lock takes time. Only if
        // the slot still holds the same call afterwards is the lock known to be the right one.
        MUTEX_ENTER(&call->lock);
        if (call == conn->call[channel])
            return call;
        MUTEX_EXIT(&call->lock);
    }
}

/* the 32-bit code at the start of an abort's data; 0 when it is too short
 * to hold one (a short abort is ignored rather than read past its end) */
static int rxi_AbortCode(RxPacket *np, int32_t *code)
{
    // When 0 is returned *code is not set, so callers test the result first. Three bytes are too
    // few, four are just enough.
    if (np->length < 4)
        return 0;
    *code = (int32_t)rx_ntohl(rx_GetInt32(np, 0));
    return 1;
}

// Version and debug packets need no connection. The rest go first to a connection, then by call
// number either to the connection itself (0) or to the call on a channel. Handlers may keep the
// packet or return another, so the caller must go on with the returned pointer, not its own.
RxPacket *rxi_ReceivePacket(RxPacket *np, osi_socket socket, uint32_t host, uint16_t port)
{
    RxConnection *conn;
    RxCall *call;
    RxPacket *tnp;
    uint32_t currentCallNumber;
    int channel, type;
    int32_t skew, code;

    if (np->header.type == RX_PACKET_TYPE_VERSION)
        return rxi_ReceiveVersionPacket(np, socket, host, port, 1);
    if (np->header.type == RX_PACKET_TYPE_DEBUG)
        return rxi_ReceiveDebugPacket(np, socket, host, port, 1);

    // The flag tells who opened the connection: a packet from the side that did so belongs to a
    // server connection here.
    type = (np->header.flags & RXF_CLIENT_INITIATED) ? RXCONN_SERVER : RXCONN_CLIENT;
    conn = rxi_FindConnection(socket, host, port, np->header.serviceId, np->header.cid,
                              np->header.epoch, type, np->header.securityIndex);
    if (conn == NULL)
        return np;

    MUTEX_ENTER(&conn->conn_data_lock);
    if (conn->maxSerial < np->header.serial)
        conn->maxSerial = np->header.serial;
    MUTEX_EXIT(&conn->conn_data_lock);

    if (conn->error) {
        /* no answer to an abort: no loops */
        if (np->header.type != RX_PACKET_TYPE_ABORT)
            np = rxi_SendConnectionAbort(conn, np, 1, 0);
        rxi_ReleaseDispatchRef(conn);
        return np;
    }

    if (np->header.callNumber == 0) {
        switch (np->header.type) {
        case RX_PACKET_TYPE_ABORT:
            if (rxi_AbortCode(np, &code))
                rxi_ConnectionError(conn, code);
            break;
        case RX_PACKET_TYPE_CHALLENGE:
            np = rxi_ReceiveChallengePacket(conn, np, 1);
            break;
        case RX_PACKET_TYPE_RESPONSE:
            np = rxi_ReceiveResponsePacket(conn, np, 1);
            break;
        // These types are let pass without a reply, whereas other unexpected ones put the whole
        // connection in error.
        case 9:
        case 10:
        case 11:
            break;
        default:
            rxi_ConnectionError(conn, RXERR_PROTOCOL);
            np = rxi_SendConnectionAbort(conn, np, 1, 0);
            break;
        }
        rxi_ReleaseDispatchRef(conn);
        return np;
    }

    // The low bits of the id choose the channel. With a mask of 3, id 0x1237 is channel 3 of
    // connection 0x1234.
    channel = (int)(np->header.cid & RX_CHANNELMASK);
    call = rxi_LockChannelCall(conn, channel);
    currentCallNumber = conn->callNumber[channel];

    if (type == RXCONN_SERVER) {
        // A number below the channel's current one is a late packet of a finished call. Starting a
        // call for it would run an old request again.
        if (np->header.callNumber < currentCallNumber) {
            rx_MutexIncrement(rx_stats.spuriousPacketsRead, rx_stats_mutex);
            goto drop;
        }
        if (call == NULL) {
            // The new call has to come back locked, as rxi_LockChannelCall returns one, because
            // each path below unlocks it.
            call = rxi_NewCall(conn, channel);
            if (call == NULL) {
                /* no memory: the client sends it again */
                rxi_ReleaseDispatchRef(conn);
                return np;
            }
            *call->callNumber = np->header.callNumber;
            call->state = RXCALL_WAITING;
            clock_GetTime(&call->queueTime);
            call->bytesSent[0] = call->bytesSent[1] = 0;
            call->bytesRcvd[0] = call->bytesRcvd[1] = 0;
            rxi_KeepAliveOn(call);
        } else if (np->header.callNumber != currentCallNumber) {
            /* a new call on a channel already used */
            while (call->state == RXCALL_ACTIVE && (call->flags & RX_CALL_TQ_BUSY)) {
                // The old call's transmit queue is in use, so it cannot be torn down yet. The flag
                // asks for a wake-up, and the state is tested again afterwards because the wait
                // lets go of the lock.
                call->flags |= RX_CALL_TQ_WAIT;
                RX_CALL_WAIT(call, cv_tq, &call->tq);
            }
            if (call->state == RXCALL_ACTIVE) {
                /* the client gave up on the old call: it ends, and the new
                 * one is told to wait */
                rxi_CallError(call, RXERR_CALL_DEAD);
                tnp = rxi_SendSpecial(call, conn, np, RX_PACKET_TYPE_BUSY, NULL, 0, 1);
                MUTEX_EXIT(&call->lock);
                rxi_ReleaseDispatchRef(conn);
                return tnp;
            }
            // The same structure is reused for the channel's next call, so everything of the old
            // one has to be cleared before the new number is stored.
            rxi_ResetCall(call, 0);
            *call->callNumber = np->header.callNumber;
            call->state = RXCALL_WAITING;
            clock_GetTime(&call->queueTime);
            call->bytesSent[0] = call->bytesSent[1] = 0;
            call->bytesRcvd[0] = call->bytesRcvd[1] = 0;
            // With a threshold of 10, the new call is refused when 11 are waiting but not when 10
            // are. A threshold of 0 turns the limit off.
            if (rx_BusyThreshold > 0 && rx_nWaiting > rx_BusyThreshold) {
                rxi_CallError(call, rx_BusyError);
                tnp = rxi_SendCallAbort(call, np, 1, 0);
                MUTEX_EXIT(&call->lock);
                rxi_ReleaseDispatchRef(conn);
                return tnp;
            }
            rxi_KeepAliveOn(call);
        }
    } else {
        if (call != NULL && call->state == RXCALL_DONE &&
            np->header.type == RX_PACKET_TYPE_ACK) {
            rx_MutexIncrement(rx_stats.ignoreAckedPacket, rx_stats_mutex);
            goto drop;
        }
        // On the client side the number must match exactly, since only we start calls: a higher
        // one is as wrong as a lower one.
        if (call == NULL || np->header.callNumber != currentCallNumber) {
            rx_MutexIncrement(rx_stats.spuriousPacketsRead, rx_stats_mutex);
            goto drop;
        }
        if (np->header.securityIndex != conn->securityIndex)
            goto drop;
        if (np->header.type == RX_PACKET_TYPE_DATA) {
            /* the reply acknowledges the whole request */
            if (call->flags & RX_CALL_TQ_BUSY)
                goto drop;
            // Not done while the transmitter is using the queue. The packet is dropped instead,
            // and as it was not acknowledged the server sends it again.
            rxi_ClearTransmitQueue(call, 0);
        } else if (np->header.type == RX_PACKET_TYPE_ACK) {
            // The word at offset 4 is the first packet the other side still wants, hence the
            // minimum of 8 bytes. If tfirst is 9, an acknowledgement saying 7 is older than one
            // already handled and is dropped; 9 passes.
            if (np->length < 8 || rx_ntohl(rx_GetInt32(np, 4)) < call->tfirst) {
                rx_MutexIncrement(rx_stats.spuriousPacketsRead, rx_stats_mutex);
                goto drop;
            }
        }
    }

    call->remoteStatus = np->header.userStatus;
    MUTEX_ENTER(&conn->conn_data_lock);
    // Positive when a packet arrives behind a later one: serial 9 after 12 gives 3, while 13 after
    // 12 gives -1. The signed difference also survives wrapping: 0 after 0xFFFFFFFF gives -1.
    skew = (int32_t)(conn->lastSerial - np->header.serial);
    conn->lastSerial = np->header.serial;
    MUTEX_EXIT(&conn->conn_data_lock);
    if (skew > 0) {
        MUTEX_ENTER(&conn->peer->peer_lock);
        // The peer keeps the largest skew seen, so a smaller one changes nothing.
        if ((uint32_t)skew > conn->peer->inPacketSkew)
            conn->peer->inPacketSkew = (uint32_t)skew;
        MUTEX_EXIT(&conn->peer->peer_lock);
    }

    switch (np->header.type) {
    case RX_PACKET_TYPE_DATA:
        np = rxi_ReceiveDataPacket(call, np, 1, socket, host, port);
        break;
    case RX_PACKET_TYPE_ACK:
        // Answered before the packet is processed, while its header is still at hand. A failed
        // call answers with its abort, so the other side learns of the error instead of being told
        // that all is well.
        if (np->header.flags & RXF_REQUEST_ACK) {
            if (call->error)
                rxi_SendCallAbort(call, NULL, 1, 0);
            else
                rxi_SendAck(call, NULL, (int)np->header.seq, (int)np->header.serial,
                            np->header.flags, RXACK_PING_RESPONSE, 1);
        }
        np = rxi_ReceiveAckPacket(call, np, 1);
        break;
    // Nothing to do but note the time below, which counts the busy server as alive.
    case RX_PACKET_TYPE_BUSY:
        break;
    case RX_PACKET_TYPE_ABORT:
        if (rxi_AbortCode(np, &code))
            rxi_CallError(call, code);
        break;
    case RX_PACKET_TYPE_ACKALL:
        if (!(call->flags & RX_CALL_TQ_BUSY))
            rxi_ClearTransmitQueue(call, 0);
        break;
    // An unknown type ends this call only; the connection and its other channels go on.
    default:
        rxi_CallError(call, RXERR_PROTOCOL);
        np = rxi_SendCallAbort(call, np, 1, 0);
        break;
    }
    // Only accepted packets get here. Those that went to drop do not count as a sign of life.
    call->lastReceiveTime = rx_Seconds();
    MUTEX_EXIT(&call->lock);
    rxi_ReleaseDispatchRef(conn);
    return np;

drop:
    // Some jumps come here without a call, but each of them holds the connection's reference.
    if (call != NULL)
        MUTEX_EXIT(&call->lock);
    rxi_ReleaseDispatchRef(conn);
    return np;
}

/* ---- the security exchange ------------------------------------------------------------ */

RxPacket *rxi_ReceiveChallengePacket(RxConnection *conn, RxPacket *np, int istack)
{
    int error;

    // Challenges are answered only by the client side, and only while a call is in progress that
    // needs the answer.
    if (conn->type == RXCONN_SERVER || !rxi_HasActiveCalls(conn))
        return np;
    /* a class that cannot answer would send the challenge back as it came */
    if (!RXS_HAS(conn->securityObject, GetResponse))
        return np;
    // The packet brings the challenge in and carries the response out: the class replaces the
    // contents in place, so no separate data is passed to rxi_SendSpecial below.
    error = RXS_GetResponse(conn->securityObject, conn, np);
    if (error) {
        rxi_ConnectionError(conn, error);
        return rxi_SendConnectionAbort(conn, np, istack, 0);
    }
    return rxi_SendSpecial(NULL, conn, np, RX_PACKET_TYPE_RESPONSE, NULL, -1, istack);
}

RxPacket *rxi_ReceiveResponsePacket(RxConnection *conn, RxPacket *np, int istack)
{
    int error, i;

    if (conn->type == RXCONN_CLIENT)
        return np;
    // A repeated response to an authenticated connection is ignored, so it can neither put the
    // connection in error nor attach its calls again.
    if (!RXS_HAS(conn->securityObject, CheckAuthentication) ||
        RXS_CheckAuthentication(conn->securityObject, conn) == 0)
        return np;
    error = RXS_CheckResponse(conn->securityObject, conn, np);
    if (error) {
        rxi_ConnectionError(conn, error);
        return rxi_SendConnectionAbort(conn, np, istack, 0);
    }
    // Calls that TryAttach held back are now given to threads or queued. Each is locked first, as
    // rxi_AttachServerProc expects, and those no longer waiting are left alone.
    for (i = 0; i < RX_MAXCALLS; i++) {
        RxCall *call = rxi_LockChannelCall(conn, i);
        if (call == NULL)
            continue;
        if (call->state == RXCALL_WAITING)
            rxi_AttachServerProc(call, NULL);
        MUTEX_EXIT(&call->lock);
    }
    return np;
}
