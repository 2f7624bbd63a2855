/* The interface between the Rx layer and its security classes: an object
 * (an instance of a class) and its table of fifteen operations.  The layer
 * skips an empty slot.  The classes themselves (null, ticket) are built
 * with the security-class code; this header is all the layer needs. */
#ifndef YEX_RX_SECURITY_H
#define YEX_RX_SECURITY_H

#include <stdint.h>

struct RxConnection;
struct RxCall;
struct RxPacket;
struct RxSecurityObject;
struct rx_securityObjectStats;

struct RxSecurityOps {
    int (*op_Close)(RxSecurityObject *obj);                                   /* 0 */
    int (*op_NewConnection)(RxSecurityObject *obj, RxConnection *conn);       /* 1 */
    int (*op_PreparePacket)(RxSecurityObject *obj, RxCall *call, RxPacket *p); /* 2 */
    int (*op_SendPacket)(RxSecurityObject *obj, RxCall *call, RxPacket *p);   /* 3 */
    int (*op_CheckAuthentication)(RxSecurityObject *obj, RxConnection *conn); /* 4 */
    int (*op_CreateChallenge)(RxSecurityObject *obj, RxConnection *conn);     /* 5 */
    int (*op_GetChallenge)(RxSecurityObject *obj, RxConnection *conn, RxPacket *p); /* 6 */
    int (*op_GetResponse)(RxSecurityObject *obj, RxConnection *conn, RxPacket *p);  /* 7 */
    int (*op_CheckResponse)(RxSecurityObject *obj, RxConnection *conn, RxPacket *p); /* 8 */
    int (*op_CheckPacket)(RxSecurityObject *obj, RxCall *call, RxPacket *p);  /* 9 */
    int (*op_DestroyConnection)(RxSecurityObject *obj, RxConnection *conn);   /* 10 */
    int (*op_GetStats)(RxSecurityObject *obj, RxConnection *conn,
                       rx_securityObjectStats *stats);                        /* 11 */
    int (*op_Spare1)(void);                                                   /* 12 */
    int (*op_Spare2)(void);                                                   /* 13 */
    int (*op_Spare3)(void);                                                   /* 14 */
};

struct RxSecurityObject {
    RxSecurityOps *ops;
    void *privateData;
    int32_t refCount;
};

/* Calls of the operations the packet code makes; an empty slot gives 0. */
#define RXS_OP(obj, op, args) \
    (((obj) != NULL && (obj)->ops->op_##op != NULL) ? (*(obj)->ops->op_##op) args : 0)
#define RXS_Close(obj) RXS_OP(obj, Close, (obj))
#define RXS_NewConnection(obj, conn) RXS_OP(obj, NewConnection, (obj, conn))
#define RXS_PreparePacket(obj, call, p) RXS_OP(obj, PreparePacket, (obj, call, p))
#define RXS_SendPacket(obj, call, p) RXS_OP(obj, SendPacket, (obj, call, p))
#define RXS_CheckAuthentication(obj, conn) RXS_OP(obj, CheckAuthentication, (obj, conn))
#define RXS_CreateChallenge(obj, conn) RXS_OP(obj, CreateChallenge, (obj, conn))
#define RXS_GetChallenge(obj, conn, p) RXS_OP(obj, GetChallenge, (obj, conn, p))
#define RXS_GetResponse(obj, conn, p) RXS_OP(obj, GetResponse, (obj, conn, p))
#define RXS_CheckResponse(obj, conn, p) RXS_OP(obj, CheckResponse, (obj, conn, p))
#define RXS_CheckPacket(obj, call, p) RXS_OP(obj, CheckPacket, (obj, call, p))
#define RXS_DestroyConnection(obj, conn) RXS_OP(obj, DestroyConnection, (obj, conn))
#define RXS_GetStats(obj, conn, stats) RXS_OP(obj, GetStats, (obj, conn, stats))
/* whether the object has the operation at all */
#define RXS_HAS(obj, op) ((obj) != NULL && (obj)->ops->op_##op != NULL)

/* The per-connection statistics a class reports to the debug interface
 * (the connection record's 76-byte security part), in host order. */
#ifndef YEX_RX_SECOBJSTATS_DEFINED
#define YEX_RX_SECOBJSTATS_DEFINED
struct rx_securityObjectStats {
    uint8_t type;           /* 3 for the ticket class, 0 when none */
    uint8_t level;
    uint8_t sparec[10];
    uint32_t flags;         /* 1 no connection data, 2 authenticated, 8 checksums seen */
    uint32_t expires;
    uint32_t packetsReceived;
    uint32_t packetsSent;
    uint32_t bytesReceived;
    uint32_t bytesSent;
    uint16_t spares[4];
    uint32_t sparel[8];
};
static_assert(sizeof(struct rx_securityObjectStats) == 76, "security statistics record");
#endif

#endif
