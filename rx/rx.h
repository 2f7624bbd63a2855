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

extern osi_socket rx_socket;
extern uint16_t rx_port;
extern int rx_initSendWindow;
extern int rx_maxSendWindow;
extern int rx_maxReceiveWindow;

void rxi_InitLocks(void);

#ifdef YEX_MP
extern RxMutex rx_stats_mutex;
extern RxMutex rx_freePktQ_lock;
extern RxCondVar rx_waitingForPackets_cv;
#endif

#endif
