/* Layer-wide globals shared by the packet, endpoint, connection, flow
 * control and server code, with their defaults. */
#include "rx/rx.h"

// Gives the layer's shared state its storage and start-up values, and sets up its locks in one
// routine. The values are static initialisers, so they hold before any code runs; the locks are
// ready only once rxi_InitLocks has run.
struct rx_statistics rx_stats;
osi_socket rx_socket;
uint16_t rx_port;
uint32_t rx_epoch;
uint32_t rx_nextCid;
uint32_t rx_hashTableSize = 256;
// Size minus one: with 256 buckets, hash & 255 gives 0 to 255. Change both together and keep the
// size a power of two.
uint32_t rx_hashTableMask = 255;
RxConnection **rx_connHashTable;
RxPeer **rx_peerHashTable;
int rx_connDeadTime = 12;
int rx_idleConnectionTime = 700;
int rx_idlePeerTime = 60;
int rx_BusyThreshold = -1;
int rx_BusyError = -1;
int rxi_connAbortThreshhold = 0;
int rxi_connAbortDelay = 3000;
int rxi_callAbortThreshhold = 0;
int rxi_callAbortDelay = 3000;
RxConnection *rxLastConn;
RxConnection *rx_connCleanup_list;
// An empty circular queue is a head linked to itself; zeroed links would not form one.
struct rx_queue rx_freeCallQueue = {&rx_freeCallQueue, &rx_freeCallQueue};
int rxi_lowConnRefCount;
int rxi_lowPeerRefCount;
int32_t rxi_Alloccnt;
int32_t rxi_Allocsize;
int rxinit_status = 1;

/* flow control */
int rx_initReceiveWindow = 16;
int rx_maxReceiveWindow = 32;
// rxk_ReadPacket also passes this to rxi_MorePackets after an oversized datagram.
int rx_initSendWindow = 8;
int rx_maxSendWindow = 32;
int rx_nackThreshold = 3;
int rx_nDgramThreshold = 4;
int rxi_SoftAckRate = 1;
int rxi_HardAckRate = 2;
// Seconds, then microseconds: {0, 100000} is 0.1 s.
struct clock rx_softAckDelay = {0, 100000};
struct clock rx_hardAckDelay = {0, 100000};
struct clock rx_lastAckDelay = {0, 400000};
int rxi_doreclaim = 1;
int rx_packetReclaims;
int rx_extraQuota = 0;
int rxi_dataQuota = 15;

/* services and server threads */
RxService *rx_services[RX_MAX_SERVICES + 1];
struct rx_queue rx_FreeSQEList = {&rx_FreeSQEList, &rx_FreeSQEList};
struct rx_queue rx_idleServerQueue = {&rx_idleServerQueue, &rx_idleServerQueue};
struct rx_queue rx_incomingCallQueue = {&rx_incomingCallQueue, &rx_incomingCallQueue};
int rx_nWaiting;
int rxi_availProcs;
int rxi_minDeficit;
int rxi_totalMin;
int rxi_nCalls;
int meltdown_1pkt = 1;
int rxi_2dchoice = 1;
int rxi_md2cnt;

#ifdef YEX_MP
// rxk_ReadPacket hands this to rx_MutexIncrement along with the rx_stats counters.
RxMutex rx_stats_mutex;
RxMutex rx_connHashTable_lock;
RxMutex rx_peerHashTable_lock;
RxMutex rx_freeCallQueue_lock;
RxMutex rx_serverPool_lock;
RxCondVar rx_serverPool_cv;
RxMutex freeSQEList_lock;
#endif

/* The layer's global locks; the Rx start calls this before anything else
 * of the layer runs. */
void rxi_InitLocks(void)
{
    // Starts at zero, and no lock guards it, so the first call must finish before other threads
    // depend on the locks.
    static int done;

    // A repeated call must not initialise again a lock that may be held.
    if (done)
        return;
    done = 1;
    MUTEX_INIT(&rx_stats_mutex, "rx_stats_mutex");
    // This lock and the condition variable after it are defined elsewhere but share this one-time
    // set-up.
    MUTEX_INIT(&rx_freePktQ_lock, "rx_freePktQ_lock");
    CV_INIT(&rx_waitingForPackets_cv, "rx_waitingForPackets_cv");
    MUTEX_INIT(&rx_connHashTable_lock, "rx_connHashTable_lock");
    MUTEX_INIT(&rx_peerHashTable_lock, "rx_peerHashTable_lock");
    MUTEX_INIT(&rx_freeCallQueue_lock, "rx_freeCallQueue_lock");
    MUTEX_INIT(&rx_serverPool_lock, "rx_serverPool_lock");
    CV_INIT(&rx_serverPool_cv, "rx_serverPool_cv");
    MUTEX_INIT(&freeSQEList_lock, "freeSQEList_lock");
}
