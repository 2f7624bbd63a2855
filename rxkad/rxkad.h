/* The ticket security class: a connection authenticated by a ticket and a
 * session key from the user's token, whose packets carry a header
 * checksum, a sealed first block or full encryption with fcrypt. */
#ifndef YEX_RXKAD_H
#define YEX_RXKAD_H

#include <stdint.h>

#include "rx/rx.h"
#include "rx/rx_security.h"
#include "rxkad/domestic/fcrypt.h"

/* RxkadLevel */
#define rxkad_clear 0       /* header checksum only */
#define rxkad_auth 1        /* first 8 bytes of each packet sealed */
#define rxkad_crypt 2       /* everything encrypted */
typedef int32_t RxkadLevel;

#define RXKAD_E_STATE 19270400
#define RXKAD_E_PACKET_SHORT 19270401
#define RXKAD_E_LEVEL 19270402
#define RXKAD_E_SEALED 19270410
#define RXKAD_E_LENGTH 19270411

#define RXKAD_SECURITY_INDEX 2
#define RXKAD_TICKET_AREA 344           /* the least the ticket area holds */
#define RXKAD_MAX_RESPONSE 16356        /* response and ticket together */
#define RXKAD_V2_RESPONSE_SIZE 56
#define RXKAD_OLD_RESPONSE_SIZE 16
#define RXKAD_V2_CHALLENGE_SIZE 16
#define RXKAD_OLD_CHALLENGE_SIZE 8
/* the longest ticket a response can carry */
#define RXKAD_MAX_TICKET (RXKAD_MAX_RESPONSE - RXKAD_OLD_RESPONSE_SIZE)

/* the response checksum: hash = hash x multiplier + byte, modulo 2^32 */
#define RXKAD_CKSUM_START 1000003u
#define RXKAD_CKSUM_MULT 0x10204081u

#define RXKAD_CLIENT_OBJECT 1

/* Private data of a client object.  The ticket area is sized from the
 * ticket (never less than RXKAD_TICKET_AREA): the length the response
 * sends is always the length stored. */
struct RxkadClientData {
    uint32_t kvno;
    uint32_t ticketLen;
    fc_KeySchedule keysched;
    fc_InitializationVector ivec;       /* the session key */
    uint32_t ticketArea;                /* bytes allocated at ticket */
    char *ticket;
    uint8_t flags;                      /* RXKAD_CLIENT_OBJECT */
    uint8_t level;                      /* RxkadLevel */
};

/* Per-connection data of a client connection (and the part of a server
 * connection's data that the packet code shares). */
struct RxkadConnData {
    uint8_t xorv[8];                    /* the connection's XOR value */
    uint32_t bytesReceived;
    uint32_t bytesSent;
    uint32_t packetsReceived;
    uint32_t packetsSent;
    uint8_t cksumSeen;                  /* a packet with a non-zero checksum arrived */
};

extern RxSecurityOps rxkad_client_ops;

RxSecurityObject *rxkad_NewClientSecurityObject(RxkadLevel level, const uint8_t *sessionkey,
                                                int32_t kvno, int32_t ticketLen,
                                                const char *ticket);
int rxkad_Close(RxSecurityObject *obj);
int rxkad_NewConnection(RxSecurityObject *obj, RxConnection *conn);
int rxkad_DestroyConnection(RxSecurityObject *obj, RxConnection *conn);
int rxkad_PreparePacket(RxSecurityObject *obj, RxCall *call, RxPacket *p);
int rxkad_CheckPacket(RxSecurityObject *obj, RxCall *call, RxPacket *p);
int rxkad_GetResponse(RxSecurityObject *obj, RxConnection *conn, RxPacket *p);
int rxkad_GetStats(RxSecurityObject *obj, RxConnection *conn, rx_securityObjectStats *st);

/* the class's epoch and connection ids */
int rxkad_AllocCID(RxSecurityObject *obj, RxConnection *conn);
int rxkad_EpochWasSet(void);
extern uint32_t rxkad_Epoch;
extern uint32_t rxkad_NextCID;
extern uint32_t rxkad_Counter;

/* big-endian words in byte buffers */
static inline void rxkad_put32(uint8_t *b, uint32_t v)
{
    b[0] = (uint8_t)(v >> 24);
    b[1] = (uint8_t)(v >> 16);
    b[2] = (uint8_t)(v >> 8);
    b[3] = (uint8_t)v;
}

static inline uint32_t rxkad_get32(const uint8_t *b)
{
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

/* Shared by both ends of a connection. */
void rxkad_DeriveXORInfo(RxConnection *conn, const uint32_t *sched, const uint8_t ivec[8],
                         uint8_t xorv[8]);
uint16_t ComputeSum(RxPacket *p, const uint32_t *sched, const uint8_t xorv[8]);
uint32_t rxkad_ResponseCksum(const uint8_t *resp, uint32_t len);
int rxkad_SealPacket(RxCall *call, RxPacket *p, int level, const uint32_t *sched,
                     const uint8_t ivec[8], RxkadConnData *cd);
int rxkad_UnsealPacket(RxCall *call, RxPacket *p, int level, const uint32_t *sched,
                       const uint8_t ivec[8], RxkadConnData *cd);
/* en- or decrypts bytes [0, len) of a packet's data in chaining mode */
void rxkad_CryptPacket(RxPacket *p, uint32_t len, const uint32_t *sched, const uint8_t ivec[8],
                       int encrypt);

#endif
