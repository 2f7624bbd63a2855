/* The Rx records: connections, calls, peers and services, with the
 * layer's constants and result codes.  The packet and endpoint code uses
 * these fields; the functions that make and run connections and calls
 * live with the connection code. */
#ifndef YEX_RX_H
#define YEX_RX_H

#include <stdint.h>

#include "rx/rx_clock.h"
#include "rx/rx_event.h"
#include "rx/rx_packet.h"
#include "rx/rx_queue.h"
#include "rx/rx_security.h"
#include "rx/rx_stats.h"
#include "rx/LINUX/rx_kmutex.h"

#define RX_MAXCALLS 4
#define RX_CIDSHIFT 2
#define RX_CIDMASK (~(uint32_t)(RX_MAXCALLS - 1))
#define RX_CHANNELMASK ((uint32_t)(RX_MAXCALLS - 1))
#define RX_MAX_SERVICES 20

/* Result codes */
#define RXERR_CALL_DEAD (-1)
#define RXERR_CALL_TIMEOUT (-3)
#define RXERR_PROTOCOL (-5)
#define RXERR_NO_SOCKET (-7)
#define RXERR_QUIESCENT (-100)
#define RX_CALL_DEAD RXERR_CALL_DEAD
#define RX_CALL_TIMEOUT RXERR_CALL_TIMEOUT
#define RX_PROTOCOL_ERROR RXERR_PROTOCOL
#define RX_ADDRINUSE RXERR_NO_SOCKET

/* Connection types and flags */
#define RXCONN_CLIENT 0
#define RXCONN_SERVER 1
#define RX_CLIENT_CONNECTION RXCONN_CLIENT
#define RX_SERVER_CONNECTION RXCONN_SERVER
#define RX_CONN_MAKECALL_WAITING 1
#define RX_CONN_DESTROY_ME 2
#define RX_CONN_USING_PACKET_CKSUM 4
#define RX_CONN_BUSY 0x20

/* Call states and modes */
#define RXCALL_WAITING 1
#define RXCALL_ACTIVE 2
#define RXCALL_DONE 3
#define RXCALL_HOLD 4
#define RX_STATE_PRECALL RXCALL_WAITING
#define RX_STATE_ACTIVE RXCALL_ACTIVE
#define RX_STATE_DALLY RXCALL_DONE
#define RX_STATE_HOLD RXCALL_HOLD
#define RXMODE_SENDING 1
#define RXMODE_RECEIVING 2
#define RXMODE_ERROR 3
#define RXMODE_EOF 4

/* Call flags */
#define RX_CALL_READER_WAIT 0x1
#define RX_CALL_WAIT_WINDOW_ALLOC 0x2
#define RX_CALL_WAIT_WINDOW_SEND 0x4
#define RX_CALL_WAIT_PACKETS 0x8
#define RX_CALL_WAIT_PROC 0x10
#define RX_CALL_RECEIVE_DONE 0x20
#define RX_CALL_CLEARED 0x40
#define RX_CALL_TQ_BUSY 0x80
#define RX_CALL_TQ_CLEARME 0x100
#define RX_CALL_TQ_SOME_ACKED 0x200
#define RX_CALL_TQ_WAIT 0x400
#define RX_CALL_FAST_RECOVER 0x800
#define RX_CALL_FAST_RECOVER_WAIT 0x1000
#define RX_CALL_SLOW_START_OK 0x2000
#define RX_CALL_IOVEC_WAIT 0x4000
#define RX_CALL_HAVE_LAST 0x8000
#define RX_CALL_NEED_START 0x10000

struct RxCall;
struct RxPeer;
struct RxService;

struct RxConnection {
    RxConnection *next;                 /* in its bucket of rx_connHashTable */
    RxPeer *peer;
    uint32_t epoch;
    uint32_t cid;                       /* multiple of 4 */
    int32_t error;
    RxCall *call[RX_MAXCALLS];
    uint32_t callNumber[RX_MAXCALLS];
    uint32_t serial;                    /* last serial sent */
    uint32_t lastSerial;                /* serial of the last packet received */
    uint32_t maxSerial;                 /* highest serial received */
    rxevent *challengeEvent;
    rxevent *delayedAbortEvent;
    int32_t abortCount;
    RxService *service;                 /* server connections only */
    uint16_t serviceId;
    uint16_t refCount;
    uint8_t flags;
    uint8_t type;                       /* RXCONN_CLIENT or RXCONN_SERVER */
    uint8_t secondsUntilPing;
    uint8_t securityIndex;
    RxSecurityObject *securityObject;
    void *securityData;
    uint16_t securityHeaderSize;
    uint16_t securityMaxTrailerSize;
    uint32_t lastSendTime;              /* seconds */
    uint16_t secondsUntilDead;
    uint16_t idleDeadTime;
    uint8_t ackRate;
    uint8_t makeCallWaiters;
    uint32_t nSpecific;
    void **specific;
#ifdef YEX_MP
    RxMutex conn_call_lock;
    RxCondVar conn_call_cv;
    RxMutex conn_data_lock;
#endif
};

struct RxCall {
    struct rx_queue queue_item_header;  /* incoming-call or free-call queue */
    struct rx_queue tq;                 /* sent and not yet acknowledged */
    struct rx_queue rq;                 /* received, in sequence order */
    struct rx_queue iovq;               /* lent to a zero-copy reader or writer */
    uint16_t nLeft;
    uint16_t curvec;
    uint16_t curlen;
    uint16_t nFree;
    RxPacket *currentPacket;
    char *curpos;
    uint8_t channel;
    uint8_t state;
    uint8_t mode;
    RxConnection *conn;
    uint32_t *callNumber;               /* into conn->callNumber */
    uint32_t flags;
    uint8_t localStatus;
    uint8_t remoteStatus;
    int32_t error;
    uint32_t rnext;                     /* next sequence the reader expects */
    uint32_t rprev;                     /* last data packet handled */
    uint32_t rwind;                     /* receive window */
    uint32_t tfirst;                    /* first unacknowledged */
    uint32_t tnext;                     /* next to send */
    uint16_t twind;
    uint16_t cwind;
    uint16_t nSoftAcked;
    uint16_t nextCwind;
    uint16_t nCwindAcks;
    uint16_t ssthresh;
    uint16_t nDgramPackets;
    uint16_t nAcks;
    uint16_t nNacks;
    uint16_t nSoftAcks;
    uint16_t nHardAcks;
    uint16_t congestSeq;
    rxevent *resendEvent;
    rxevent *keepAliveEvent;
    rxevent *delayedAckEvent;
    rxevent *delayedAbortEvent;
    int32_t abortCode;
    int32_t abortCount;
    uint32_t lastSendTime;
    uint32_t lastReceiveTime;
    void (*arrivalProc)(RxCall *call, void *handle, int32_t arg);
    void *arrivalProcHandle;
    int32_t arrivalProcArg;
    uint32_t lastAcked;
    uint32_t startWait;
    uint16_t MTU;
    int32_t iovNBytes;
    int32_t iovMax;
    int32_t iovNext;
    struct rx_iovec *iov;
    struct clock queueTime;
    struct clock startTime;
    uint32_t bytesSent[2];              /* high word, low word */
    uint32_t bytesRcvd[2];
#ifdef YEX_MP
    RxMutex lock;
    RxCondVar cv_twind;
    RxCondVar cv_rq;
    RxCondVar cv_tq;
#endif
};

struct RxPeer {
    RxPeer *next;                       /* in its bucket of rx_peerHashTable */
    uint32_t host;                      /* network order */
    uint16_t port;                      /* network order */
    uint16_t ifMTU;
    uint32_t idleWhen;                  /* seconds; set when unreferenced */
    int16_t refCount;
    uint8_t burstSize;
    uint8_t burst;
    struct clock burstWait;
    struct rx_queue congestionQueue;    /* kept empty */
    int32_t rtt;                        /* ms x 8 */
    int32_t rtt_dev;                    /* ms x 4 */
    struct clock timeout;               /* retransmission timeout */
    int32_t nSent;
    int32_t reSends;
    uint32_t inPacketSkew;
    uint32_t outPacketSkew;
    int32_t rateFlag;
    uint16_t natMTU;
    uint16_t maxMTU;
    uint16_t maxDgramPackets;           /* the peer accepts */
    uint16_t ifDgramPackets;            /* the local interface allows */
    uint16_t MTU;
    uint16_t cwind;
    uint16_t nDgramPackets;
    uint16_t congestSeq;
    uint32_t bytesSent[2];              /* high word, low word */
    uint32_t bytesReceived[2];
    struct rx_queue rpcStats;
#ifdef YEX_MP
    RxMutex peer_lock;
#endif
};

struct RxService {
    uint16_t serviceId;
    uint16_t servicePort;               /* network order */
    const char *serviceName;
    osi_socket socket;
    uint16_t nRequestsRunning;
    uint16_t nSecurityObjects;
    RxSecurityObject **securityObjects;
    int32_t (*executeRequestProc)(RxCall *call);
    void (*destroyConnProc)(RxConnection *conn);
    void (*newConnProc)(RxConnection *conn);
    void (*beforeProc)(RxCall *call);
    void (*afterProc)(RxCall *call, int32_t code);
    uint16_t maxProcs;
    uint16_t minProcs;
    uint16_t connDeadTime;
    uint16_t idleDeadTime;
};

/* 64-bit byte counts kept as a high and a low word */
static inline void rx_AddTo64(uint32_t *hl, uint32_t n)
{
    uint32_t lo = hl[1] + n;
    if (lo < hl[1])
        hl[0]++;
    hl[1] = lo;
}

/* ---- the layer's settings and state ---------------------------------- */

extern osi_socket rx_socket;
extern uint16_t rx_port;
extern uint32_t rx_epoch;
extern uint32_t rx_nextCid;
extern uint32_t rx_hashTableSize;
extern uint32_t rx_hashTableMask;
extern RxConnection **rx_connHashTable;
extern RxPeer **rx_peerHashTable;
extern int rx_connDeadTime;
extern int rx_idleConnectionTime;
extern int rx_idlePeerTime;
extern int rx_BusyThreshold;
extern int rx_BusyError;
extern int rxi_connAbortThreshhold;
extern int rxi_connAbortDelay;
extern int rxi_callAbortThreshhold;
extern int rxi_callAbortDelay;
extern RxConnection *rxLastConn;
extern RxConnection *rx_connCleanup_list;
extern struct rx_queue rx_freeCallQueue;
extern int rxi_lowConnRefCount;
extern int rxi_lowPeerRefCount;
extern int32_t rxi_Alloccnt;
extern int32_t rxi_Allocsize;
extern int rxinit_status;

/* flow control */
extern int rx_initReceiveWindow;
extern int rx_maxReceiveWindow;
extern int rx_initSendWindow;
extern int rx_maxSendWindow;
extern int rx_nackThreshold;
extern int rx_nDgramThreshold;
extern int rxi_SoftAckRate;
extern int rxi_HardAckRate;
extern struct clock rx_softAckDelay;
extern struct clock rx_hardAckDelay;
extern struct clock rx_lastAckDelay;
extern int rxi_doreclaim;
extern int rx_packetReclaims;
extern int rx_extraQuota;
extern int rxi_dataQuota;

/* services and server threads */
extern RxService *rx_services[RX_MAX_SERVICES + 1];
extern struct rx_queue rx_FreeSQEList;
extern struct rx_queue rx_idleServerQueue;
extern struct rx_queue rx_incomingCallQueue;
extern int rx_nWaiting;
extern int rxi_availProcs;
extern int rxi_minDeficit;
extern int rxi_totalMin;
extern int rxi_nCalls;
extern int meltdown_1pkt;
extern int rxi_2dchoice;
extern int rxi_md2cnt;

/* One idle server thread: the call handed to it. */
struct rx_serverQueueEntry {
    struct rx_queue queueItemHeader;
    RxCall *newcall;
    int32_t tno;
    osi_socket *socketp;        /* always NULL here */
#ifdef YEX_MP
    RxCondVar cv;
#endif
};

/* Acknowledgement reasons */
#define RXACK_REQUESTED 1
#define RXACK_DUPLICATE 2
#define RXACK_OUT_OF_SEQUENCE 3
#define RXACK_EXCEEDS_WINDOW 4
#define RXACK_NOSPACE 5
#define RXACK_PING 6
#define RXACK_PING_RESPONSE 7
#define RXACK_DELAY 8
#define RXACK_IDLE 9
#define RX_ACK_TYPE_NACK 0
#define RX_ACK_TYPE_ACK 1
#define RX_MAXACKS 255
/* the acknowledgement's fixed part before its bytes, and the 3 bytes of
 * padding after them */
#define RX_ACKHEADERSIZE 18
#define RX_ACKPADSIZE 3

/* ---- connections, peers and calls --------------------------------------- */

int rx_Init(uint16_t port);
void rx_SetEpoch(uint32_t epoch);
void *rxi_Alloc(size_t size);
/* the same, but NULL when memory cannot be had (records made for packets
 * from the network: the packet is dropped instead) */
void *rxi_TryAlloc(size_t size);
void rxi_Free(void *block, size_t size);
/* Frees a peer's RPC statistics blocks when the reaper frees the peer; set
 * by the statistics code. */
extern void (*rxi_FreePeerStatsHook)(RxPeer *peer);
RxConnection *rx_NewConnection(uint32_t host, uint16_t port, uint16_t serviceId,
                               RxSecurityObject *securityObject, int securityIndex);
void rx_SetConnDeadTime(RxConnection *conn, int seconds);
void rx_DestroyConnection(RxConnection *conn);
RxCall *rx_NewCall(RxConnection *conn);
int32_t rx_EndCall(RxCall *call, int32_t rc);
int rxs_Release(RxSecurityObject *obj);

void rxi_CallError(RxCall *call, int32_t error);
void rxi_ConnectionError(RxConnection *conn, int32_t error);
/* a connection its security class refused: it carries the class's error */
void rxi_SecurityRefused(RxConnection *conn, int32_t error);
RxPacket *rxi_SendCallAbort(RxCall *call, RxPacket *packet, int istack, int force);
RxPacket *rxi_SendConnectionAbort(RxConnection *conn, RxPacket *packet, int istack, int force);
void rxi_SendDelayedCallAbort(struct rxevent *event, void *call, void *dummy);
void rxi_SendDelayedConnAbort(struct rxevent *event, void *conn, void *dummy);

void rxi_KeepAliveOn(RxCall *call);
void rxi_ScheduleKeepAliveEvent(RxCall *call);
void rxi_KeepAliveEvent(struct rxevent *event, void *call, void *dummy);
/* 0 alive, -1 error set, -2 call freed; haveCTLock: the caller (the
 * reaper) holds rx_connHashTable_lock */
int rxi_CheckCall(RxCall *call, int haveCTLock = 0);
void rxi_FreeCall(RxCall *call, int haveCTLock = 0);
void rxi_ResetCall(RxCall *call, int newcall);
RxCall *rxi_NewCall(RxConnection *conn, int channel);

void rxi_ReapConnections(struct rxevent *event, void *dummy1, void *dummy2);
void rxi_ChallengeOn(RxConnection *conn);
void rxi_ChallengeEvent(struct rxevent *event, void *conn, void *tries);
int rxi_HasActiveCalls(RxConnection *conn);
void rxi_GetCallNumberVector(RxConnection *conn, int32_t *callNumbers);
int32_t hton_syserr_conv(int32_t code);
int32_t ntoh_syserr_conv(int32_t code);

/* ---- flow control and retransmission -------------------------------------- */

RxPacket *rxi_ReceiveDataPacket(RxCall *call, RxPacket *np, int istack, osi_socket socket,
                                uint32_t host, uint16_t port);
RxPacket *rxi_ReceiveAckPacket(RxCall *call, RxPacket *np, int istack);
RxPacket *rxi_SendAck(RxCall *call, RxPacket *optionalPacket, int seq, int serial,
                      int pflags, int reason, int istack);
void rxi_SendDelayedAck(struct rxevent *event, void *call, void *dummy);
void rxi_AckAll(struct rxevent *event, RxCall *call, char *dummy);
void rxi_Start(struct rxevent *event, RxCall *call, int istack);
/* the resend event: rxi_Start under the call's lock */
void rxi_StartUnlocked(struct rxevent *event, void *call, void *istack);
void rxi_ComputeRoundTripTime(RxPacket *p, struct clock *sentp, RxPeer *peer);
void rxi_ClearTransmitQueue(RxCall *call, int force);
void rxi_ClearReceiveQueue(RxCall *call);
int TooLow(RxPacket *ap, RxCall *acall);
/* a delayed acknowledgement at now + delay unless one is due no later */
void rxi_PostDelayedAck(RxCall *call, struct clock *delay);
/* waits while the transmitter sends from the call's queue; ...Idle then
 * also clears a queue marked for clearing */
void rxi_WaitTransmitQueue(RxCall *call);
void rxi_WaitTransmitQueueIdle(RxCall *call);
/* the transmitter runs unless the call is in or about to enter fast
 * recovery */
void rxi_StartIfReady(RxCall *call);

/* ---- call streams ----------------------------------------------------------- */

int rx_ReadProc(RxCall *call, char *buf, int nbytes);
int rx_ReadProc32(RxCall *call, int32_t *value);
int rxi_ReadProc(RxCall *call, char *buf, int nbytes);
int rx_ReadvProc(RxCall *call, struct rx_iovec *iov, int *nio, int maxio, int nbytes);
int rxi_FillReadVec(RxCall *call, uint32_t seq, uint32_t serial, uint32_t flags);
int rx_WriteProc(RxCall *call, char *buf, int nbytes);
int rx_WriteProc32(RxCall *call, int32_t *value);
int rxi_WriteProc(RxCall *call, char *buf, int nbytes);
void rxi_FlushWrite(RxCall *call);
int rx_WritevAlloc(RxCall *call, struct rx_iovec *iov, int *nio, int maxio, int nbytes);
int rx_WritevProc(RxCall *call, struct rx_iovec *iov, int nio, int nbytes);
/* the packets lent to a zero-copy reader or writer go back */
void rxi_FreeIovq(RxCall *call);

/* the names the stubs and the cache manager use */
static inline int rx_Read(RxCall *call, char *buf, int nbytes)
{
    return rx_ReadProc(call, buf, nbytes);
}
static inline int rx_Write(RxCall *call, char *buf, int nbytes)
{
    return rx_WriteProc(call, buf, nbytes);
}
static inline int rx_Read32(RxCall *call, int32_t *value)
{
    return rx_ReadProc32(call, value);
}
static inline int rx_Write32(RxCall *call, int32_t *value)
{
    return rx_WriteProc32(call, value);
}

struct XdrStream;
void xdrrx_create(struct XdrStream *xdrs, RxCall *call, int32_t op);

/* ---- incoming packets, services and server threads ------------------------- */

RxService *rx_NewService(uint16_t port, uint16_t serviceId, const char *serviceName,
                         RxSecurityObject **securityObjects, int nSecurityObjects,
                         int32_t (*serviceProc)(RxCall *call));
void rx_StartServer(int donateMe);
void rx_ServerProc(void);
void rxi_ServerProc(int threadID, RxCall *newcall, osi_socket *socketp);
RxCall *rx_GetCall(int tno, RxService *cur_service, osi_socket *socketp);
int QuotaOK(RxService *aservice);
void rx_WakeupServerProcs(void);
RxService *rxi_FindService(osi_socket socket, uint16_t serviceId);
RxPeer *rxi_FindPeer(uint32_t host, uint16_t port, RxPeer *origPeer, int create);
RxConnection *rxi_FindConnection(osi_socket socket, uint32_t host, uint16_t port,
                                 uint16_t serviceId, uint32_t cid, uint32_t epoch, int type,
                                 unsigned int securityIndex);
void TryAttach(RxCall *acall, osi_socket socket);
void rxi_AttachServerProc(RxCall *call, osi_socket socket);
RxPacket *rxi_ReceiveChallengePacket(RxConnection *conn, RxPacket *np, int istack);
RxPacket *rxi_ReceiveResponsePacket(RxConnection *conn, RxPacket *np, int istack);

/* ---- debug and version packets --------------------------------------------- */

#define RX_DEBUGI_VERSION 'Q'
#define RX_DEBUGI_GETSTATS 1
#define RX_DEBUGI_GETCONN 2
#define RX_DEBUGI_GETALLCONN 3
#define RX_DEBUGI_RXSTATS 4
#define RX_DEBUGI_GETPEER 5
#define RX_DEBUGI_BADTYPE (-8)
RxPacket *rxi_ReceiveDebugPacket(RxPacket *ap, osi_socket asocket, uint32_t ahost,
                                 uint16_t aport, int istack);
RxPacket *rxi_ReceiveVersionPacket(RxPacket *ap, osi_socket asocket, uint32_t ahost,
                                   uint16_t aport, int istack);
void rxi_SendDebugPacket(RxPacket *apacket, osi_socket asocket, uint32_t ahost,
                         uint16_t aport, int istack);
int rxi_IsConnInteresting(RxConnection *aconn);
/* the module's version text as stored ("@(#) Dravlen ...") */
extern const char yex_rx_version[];

void rxi_InitLocks(void);

#ifdef YEX_MP
extern RxMutex rx_stats_mutex;
extern RxMutex rx_freePktQ_lock;
extern RxCondVar rx_waitingForPackets_cv;
extern RxMutex rx_connHashTable_lock;
extern RxMutex rx_peerHashTable_lock;
extern RxMutex rx_freeCallQueue_lock;
extern RxMutex rx_serverPool_lock;
extern RxCondVar rx_serverPool_cv;
extern RxMutex freeSQEList_lock;
#endif

/* cancels a pending event and forgets its handle */
#define RX_CANCEL_EVENT(ev)             \
    do {                                \
        if ((ev) != NULL) {             \
            rxevent_Cancel_1(ev);       \
            (ev) = NULL;                \
        }                               \
    } while (0)

/* the clock's whole seconds */
static inline uint32_t rx_Seconds(void)
{
    struct clock now;
    clock_GetTime(&now);
    return now.sec;
}

/* Waits and wake-ups of a call: the call's condition variables in the
 * multiprocessor build, sleep on an address of the call otherwise. */
#ifdef YEX_MP
#define RX_CALL_WAIT(call, cvname, addr) CV_WAIT(&(call)->cvname, &(call)->lock)
#define RX_CALL_WAKE(call, cvname, addr) CV_BROADCAST(&(call)->cvname)
#else
#define RX_CALL_WAIT(call, cvname, addr) yex_osi_Sleep(addr)
#define RX_CALL_WAKE(call, cvname, addr) yex_osi_Wakeup(addr)
#endif

#endif
