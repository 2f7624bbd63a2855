/* The RPC statistics collections.  A block is made whole the first time an
 * interface reports in a collection and freed whole when the collection is
 * switched off (or, for peer blocks, when its peer goes); each entry
 * counter always equals the sum of its blocks' function counts. */
#include "rxstat/rx_rpcstats.h"

#include <string.h>

#include "rx/rx_kernel.h"

int32_t rx_enable_stats;
int32_t rxi_monitor_processStats;
int32_t rxi_monitor_peerStats;
struct rx_queue processStats = {&processStats, &processStats};
struct rx_queue peerStats = {&peerStats, &peerStats};
uint32_t rxi_rpc_process_stat_cnt;
uint32_t rxi_rpc_peer_stat_cnt;
int (*rxi_rxstat_userok)(RxCall *call);
#ifdef YEX_MP
RxMutex rx_rpc_stats;
static int rx_rpc_stats_ready;
#endif

/* Blocks are allocated and freed under rx_rpc_stats, and the allocator
 * gives the module's global lock up meanwhile; a caller holding the global
 * lock would then wait for rx_rpc_stats while the holder waits for the
 * global lock.  The global lock is given up before rx_rpc_stats is taken
 * and taken back after it is released; rxi_StatsLock answers whether it
 * was held. */
static inline int rxi_StatsLock(void)
{
    int held = RX_GLOBAL_DROP();
#ifdef YEX_MP
    /* made ready by its first user; a second user meanwhile waits */
    if (__atomic_load_n(&rx_rpc_stats_ready, __ATOMIC_ACQUIRE) != 2) {
        int expect = 0;
        if (__atomic_compare_exchange_n(&rx_rpc_stats_ready, &expect, 1, false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            MUTEX_INIT(&rx_rpc_stats, "rx_rpc_stats");
            __atomic_store_n(&rx_rpc_stats_ready, 2, __ATOMIC_RELEASE);
        }
        while (__atomic_load_n(&rx_rpc_stats_ready, __ATOMIC_ACQUIRE) != 2)
            ;
    }
#endif
    MUTEX_ENTER(&rx_rpc_stats);
    return held;
}

static inline void rxi_StatsUnlock(int held)
{
    MUTEX_EXIT(&rx_rpc_stats);
    RX_GLOBAL_TAKE(held);
}

static size_t rxi_BlockSize(uint32_t nfuncs)
{
    return offsetof(struct rx_interface_stat, stats) +
           (size_t)nfuncs * sizeof(struct rx_function_entry_v1);
}

static struct rx_interface_stat *rxi_BlockOfPeerLink(struct rx_queue *q)
{
    return (struct rx_interface_stat *)(void *)((char *)q -
                                                offsetof(struct rx_interface_stat, all_peers));
}

static void rxi_ClearEntry(struct rx_function_entry_v1 *e, uint32_t mask)
{
    if (mask & RX_STATS_CLEAR_INVOCATIONS)
        e->invocations[0] = e->invocations[1] = 0;
    if (mask & RX_STATS_CLEAR_BYTES_SENT)
        e->bytes_sent[0] = e->bytes_sent[1] = 0;
    if (mask & RX_STATS_CLEAR_BYTES_RCVD)
        e->bytes_rcvd[0] = e->bytes_rcvd[1] = 0;
    if (mask & RX_STATS_CLEAR_QUEUE_TIME_SUM)
        clock_Zero(&e->queue_time_sum);
    if (mask & RX_STATS_CLEAR_QUEUE_TIME_SQUARE)
        clock_Zero(&e->queue_time_sum_sqr);
    if (mask & RX_STATS_CLEAR_QUEUE_TIME_MIN)
        e->queue_time_min.sec = e->queue_time_min.usec = RX_STATS_TIME_MIN_START;
    if (mask & RX_STATS_CLEAR_QUEUE_TIME_MAX)
        clock_Zero(&e->queue_time_max);
    if (mask & RX_STATS_CLEAR_EXEC_TIME_SUM)
        clock_Zero(&e->execution_time_sum);
    if (mask & RX_STATS_CLEAR_EXEC_TIME_SQUARE)
        clock_Zero(&e->execution_time_sum_sqr);
    if (mask & RX_STATS_CLEAR_EXEC_TIME_MIN)
        e->execution_time_min.sec = e->execution_time_min.usec = RX_STATS_TIME_MIN_START;
    if (mask & RX_STATS_CLEAR_EXEC_TIME_MAX)
        clock_Zero(&e->execution_time_max);
}

/* the block of this interface and direction in a list, newest first */
static struct rx_interface_stat *rxi_FindBlock(struct rx_queue *list, uint32_t rxInterface,
                                               int remoteIsServer)
{
    struct rx_queue *q;

    for (q = queue_First(list); !queue_IsEnd(list, q); q = q->next) {
        struct rx_interface_stat *b = (struct rx_interface_stat *)q;
        if (b->stats[0].interfaceId == rxInterface &&
            b->stats[0].remote_is_server == (uint32_t)remoteIsServer)
            return b;
    }
    return NULL;
}

static void rxi_AddTime(struct clock *sum, struct clock *sqr, struct clock *mn, struct clock *mx,
                        const struct clock *t)
{
    uint32_t s = t->sec, u = t->usec;
    uint32_t m = u / 1000, r = u % 1000;

    sum->usec += u;
    if (sum->usec > 999999) {
        sum->usec -= 1000000;
        sum->sec++;
    }
    sum->sec += s;

    if (s > 0) {
        uint64_t two_su = 2ull * s * u;
        sqr->sec += (uint32_t)((uint64_t)s * s + two_su / 1000000);
        sqr->usec += (uint32_t)(two_su % 1000000);
    }
    sqr->usec += m * m + (2 * m * r) / 1000 + (r > 707 ? 1 : 0);
    /* one report adds up to about two seconds' worth of microseconds:
     * carry until the word is back in range */
    while (sqr->usec > 1000000) {
        sqr->usec -= 1000000;
        sqr->sec++;
    }

    if (s < mn->sec || (s == mn->sec && u < mn->usec)) {
        mn->sec = s;
        mn->usec = u;
    }
    if (s > mx->sec || (s == mx->sec && u > mx->usec)) {
        mx->sec = s;
        mx->usec = u;
    }
}

static void rxi_AddToEntry(struct rx_function_entry_v1 *e, const struct clock *queueTime,
                           const struct clock *execTime, const uint32_t *bytesSent,
                           const uint32_t *bytesRcvd)
{
    uint32_t lo;

    rx_AddTo64(e->invocations, 1);
    lo = e->bytes_sent[1] + bytesSent[1];
    e->bytes_sent[0] += bytesSent[0] + (lo < e->bytes_sent[1] ? 1 : 0);
    e->bytes_sent[1] = lo;
    lo = e->bytes_rcvd[1] + bytesRcvd[1];
    e->bytes_rcvd[0] += bytesRcvd[0] + (lo < e->bytes_rcvd[1] ? 1 : 0);
    e->bytes_rcvd[1] = lo;
    rxi_AddTime(&e->queue_time_sum, &e->queue_time_sum_sqr, &e->queue_time_min,
                &e->queue_time_max, queueTime);
    rxi_AddTime(&e->execution_time_sum, &e->execution_time_sum_sqr, &e->execution_time_min,
                &e->execution_time_max, execTime);
}

/* Adds a call to one collection: the process list (peer NULL) or a
 * peer's list. */
static void rxi_AddRPCStat(struct rx_queue *list, uint32_t rxInterface, uint32_t currentFunc,
                           uint32_t totalFunc, const struct clock *queueTime,
                           const struct clock *execTime, const uint32_t *bytesSent,
                           const uint32_t *bytesRcvd, int remoteIsServer, uint32_t remoteHost,
                           uint32_t remotePort, int addToPeerList, uint32_t *counter)
{
    struct rx_interface_stat *b, *spare = NULL;
    uint32_t i;

    b = rxi_FindBlock(list, rxInterface, remoteIsServer);
    if (b == NULL) {
        struct rx_interface_stat *nb = (struct rx_interface_stat *)yex_osi_Alloc(
            rxi_BlockSize(totalFunc));
        if (nb == NULL)
            return;
        /* the allocation may have slept and let another report make it;
         * the spare goes back only once the entry is counted, since giving
         * memory back may sleep too and the block found could go meanwhile */
        b = rxi_FindBlock(list, rxInterface, remoteIsServer);
        if (b != NULL) {
            spare = nb;
        } else {
            b = nb;
            memset(b, 0, rxi_BlockSize(totalFunc));
            *counter += totalFunc;
            for (i = 0; i < totalFunc; i++) {
                struct rx_function_entry_v1 *e = &b->stats[i];
                e->remote_peer = remoteHost;
                e->remote_port = remotePort;
                e->remote_is_server = (uint32_t)remoteIsServer;
                e->interfaceId = rxInterface;
                e->func_total = totalFunc;
                e->func_index = i;
                rxi_ClearEntry(e, 0xffffffffu);
            }
            queue_Prepend(list, &b->queue_header);
            if (addToPeerList)
                queue_Prepend(&peerStats, &b->all_peers);
        }
    }
    if (currentFunc < b->stats[0].func_total)
        rxi_AddToEntry(&b->stats[currentFunc], queueTime, execTime, bytesSent, bytesRcvd);
    if (spare != NULL)
        yex_osi_Free(spare, rxi_BlockSize(totalFunc));
}

static void rxi_PeerStatsInit(RxPeer *peer)
{
    /* a peer record starts zeroed: its list is empty until made so */
    if (peer->rpcStats.next == NULL)
        queue_Init(&peer->rpcStats);
}

void rx_IncrementTimeAndCount(RxPeer *peer, uint32_t rxInterface, uint32_t currentFunc,
                              uint32_t totalFunc, const struct clock *queueTime,
                              const struct clock *execTime, const uint32_t *bytesSent,
                              const uint32_t *bytesRcvd, int remoteIsServer)
{
    if (totalFunc == 0)
        return;
    int held = rxi_StatsLock();
    if (rxi_monitor_peerStats && peer != NULL) {
        MUTEX_ENTER(&peer->peer_lock);
        rxi_PeerStatsInit(peer);
        rxi_AddRPCStat(&peer->rpcStats, rxInterface, currentFunc, totalFunc, queueTime,
                       execTime, bytesSent, bytesRcvd, remoteIsServer, peer->host, peer->port,
                       1, &rxi_rpc_peer_stat_cnt);
        MUTEX_EXIT(&peer->peer_lock);
    }
    if (rxi_monitor_processStats) {
        rxi_AddRPCStat(&processStats, rxInterface, currentFunc, totalFunc, queueTime, execTime,
                       bytesSent, bytesRcvd, remoteIsServer, 0xffffffffu, 0xffffffffu, 0,
                       &rxi_rpc_process_stat_cnt);
    }
    rxi_StatsUnlock(held);
}

void rx_enableProcessRPCStats(void)
{
    int held = rxi_StatsLock();
    rx_enable_stats = 1;
    rxi_monitor_processStats = 1;
    rxi_StatsUnlock(held);
}

/* the reaper's hook: it holds rx_peerHashTable_lock; nothing here takes
 * that lock while holding rx_rpc_stats, so the order cannot cross */
static void rxi_FreePeerRPCStats(RxPeer *peer)
{
    int held = rxi_StatsLock();
    rxi_FreePeerRPCStatsNoLock(peer);
    rxi_StatsUnlock(held);
}

void rx_enablePeerRPCStats(void)
{
    rxi_FreePeerStatsHook = rxi_FreePeerRPCStats;
    int held = rxi_StatsLock();
    rx_enable_stats = 1;
    rxi_monitor_peerStats = 1;
    rxi_StatsUnlock(held);
}

void rx_disableProcessRPCStats(void)
{
    int held = rxi_StatsLock();
    rxi_monitor_processStats = 0;
    if (!rxi_monitor_peerStats)
        rx_enable_stats = 0;
    while (queue_IsNotEmpty(&processStats)) {
        struct rx_interface_stat *b = (struct rx_interface_stat *)queue_First(&processStats);
        uint32_t n = b->stats[0].func_total;
        queue_Remove(&b->queue_header);
        rxi_rpc_process_stat_cnt -= n;
        yex_osi_Free(b, rxi_BlockSize(n));
    }
    rxi_StatsUnlock(held);
}

static void rxi_FreePeerBlock(struct rx_interface_stat *b)
{
    uint32_t n = b->stats[0].func_total;

    queue_Remove(&b->queue_header);
    queue_Remove(&b->all_peers);
    rxi_rpc_peer_stat_cnt -= n;
    yex_osi_Free(b, rxi_BlockSize(n));
}

void rxi_FreePeerRPCStatsNoLock(RxPeer *peer)
{
    if (peer->rpcStats.next == NULL)
        return;
    while (queue_IsNotEmpty(&peer->rpcStats))
        rxi_FreePeerBlock((struct rx_interface_stat *)queue_First(&peer->rpcStats));
}

/* Every peer block is on peerStats as well as on its peer's list, so the
 * walk of peerStats reaches the blocks of every peer in the table; all
 * changes to both lists happen under rx_rpc_stats. */
void rx_disablePeerRPCStats(void)
{
    int held = rxi_StatsLock();
    rxi_monitor_peerStats = 0;
    if (!rxi_monitor_processStats)
        rx_enable_stats = 0;
    while (queue_IsNotEmpty(&peerStats))
        rxi_FreePeerBlock(rxi_BlockOfPeerLink(queue_First(&peerStats)));
    rxi_StatsUnlock(held);
}

void rx_clearProcessRPCStats(uint32_t clearFlag)
{
    struct rx_queue *q;
    uint32_t i;

    int held = rxi_StatsLock();
    for (q = queue_First(&processStats); !queue_IsEnd(&processStats, q); q = q->next) {
        struct rx_interface_stat *b = (struct rx_interface_stat *)q;
        for (i = 0; i < b->stats[0].func_total; i++)
            rxi_ClearEntry(&b->stats[i], clearFlag);
    }
    rxi_StatsUnlock(held);
}

void rx_clearPeerRPCStats(uint32_t clearFlag)
{
    struct rx_queue *q;
    uint32_t i;

    int held = rxi_StatsLock();
    for (q = queue_First(&peerStats); !queue_IsEnd(&peerStats, q); q = q->next) {
        struct rx_interface_stat *b = rxi_BlockOfPeerLink(q);
        for (i = 0; i < b->stats[0].func_total; i++)
            rxi_ClearEntry(&b->stats[i], clearFlag);
    }
    rxi_StatsUnlock(held);
}

int rx_queryProcessRPCStats(void)
{
    int r;
    int held = rxi_StatsLock();
    r = rxi_monitor_processStats ? 1 : 0;
    rxi_StatsUnlock(held);
    return r;
}

int rx_queryPeerRPCStats(void)
{
    int r;
    int held = rxi_StatsLock();
    r = rxi_monitor_peerStats ? 1 : 0;
    rxi_StatsUnlock(held);
    return r;
}

void rx_MarshallProcessRPCStats(uint32_t, int count, const struct rx_function_entry_v1 *stats,
                                uint32_t **ptrP)
{
    uint32_t *ptr = *ptrP;
    int i;

    for (i = 0; i < count; i++) {
        memcpy(ptr, &stats[i], sizeof stats[i]);
        ptr += sizeof stats[i] / 4;
    }
    *ptrP = ptr;
}

static int rxi_Retrieve(int peers, uint32_t callerVersion, uint32_t *myVersion,
                        uint32_t *clock_sec, uint32_t *clock_usec, uint32_t *bytes,
                        uint32_t *statCount, uint32_t **stats)
{
    struct rx_queue *list = peers ? &peerStats : &processStats;
    struct rx_queue *q;
    struct clock now;
    uint32_t count, *buf, *ptr;
    int rc = 0;

    *myVersion = RX_STATS_RETRIEVAL_VERSION;
    *bytes = 0;
    *statCount = 0;
    *stats = NULL;
    *clock_sec = *clock_usec = 0;

    int held = rxi_StatsLock();
    for (;;) {
        if (!(peers ? rxi_monitor_peerStats : rxi_monitor_processStats))
            goto done;
        clock_GetTime(&now);
        *clock_sec = now.sec;
        *clock_usec = now.usec;
        if (callerVersion == 0)
            goto done;
        count = peers ? rxi_rpc_peer_stat_cnt : rxi_rpc_process_stat_cnt;
        if (count == 0)
            goto done;
        buf = (uint32_t *)yex_osi_Alloc((size_t)count * RX_STATS_ENTRY_BYTES);
        if (buf == NULL) {
            rc = 12;
            goto done;
        }
        /* Without real locks the allocation may give the processor to a
         * report that adds a block, or to a switch-off that frees them:
         * the copy must fit the buffer and fill it, so count again. */
        if ((peers ? rxi_monitor_peerStats : rxi_monitor_processStats) &&
            count == (peers ? rxi_rpc_peer_stat_cnt : rxi_rpc_process_stat_cnt))
            break;
        yex_osi_Free(buf, (size_t)count * RX_STATS_ENTRY_BYTES);
        *clock_sec = *clock_usec = 0;
    }
    ptr = buf;
    for (q = queue_First(list); !queue_IsEnd(list, q); q = q->next) {
        struct rx_interface_stat *b = peers ? rxi_BlockOfPeerLink(q)
                                            : (struct rx_interface_stat *)q;
        rx_MarshallProcessRPCStats(callerVersion, (int)b->stats[0].func_total, b->stats, &ptr);
    }
    *statCount = count;
    *bytes = count * RX_STATS_ENTRY_BYTES;
    *stats = buf;
done:
    rxi_StatsUnlock(held);
    return rc;
}

int rx_RetrieveProcessRPCStats(uint32_t callerVersion, uint32_t *myVersion,
                               uint32_t *clock_sec, uint32_t *clock_usec, uint32_t *bytes,
                               uint32_t *statCount, uint32_t **stats)
{
    return rxi_Retrieve(0, callerVersion, myVersion, clock_sec, clock_usec, bytes, statCount,
                        stats);
}

int rx_RetrievePeerRPCStats(uint32_t callerVersion, uint32_t *myVersion, uint32_t *clock_sec,
                            uint32_t *clock_usec, uint32_t *bytes, uint32_t *statCount,
                            uint32_t **stats)
{
    return rxi_Retrieve(1, callerVersion, myVersion, clock_sec, clock_usec, bytes, statCount,
                        stats);
}

void rx_SetRxStatUserOk(int (*proc)(RxCall *call))
{
    rxi_rxstat_userok = proc;
}

int rx_RxStatUserOk(RxCall *call)
{
    if (rxi_rxstat_userok == NULL)
        return 0;
    return (*rxi_rxstat_userok)(call);
}

void rxi_CallStatTimes(RxCall *call, struct clock *queueTime, struct clock *execTime)
{
    struct clock now;

    clock_GetTime(&now);
    *queueTime = call->startTime;
    if (clock_Lt(&call->startTime, &call->queueTime))
        clock_Zero(queueTime);
    else
        clock_Sub(queueTime, &call->queueTime);
    *execTime = now;
    if (clock_Lt(&now, &call->startTime))
        clock_Zero(execTime);
    else
        clock_Sub(execTime, &call->startTime);
}
