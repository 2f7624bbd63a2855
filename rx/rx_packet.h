/* Rx packets: the record every datagram lives in, the 28-byte wire
 * header, the shared pool with its per-class reserves, continuation
 * buffers, jumbograms and the MTU arithmetic. */
#ifndef YEX_RX_PACKET_H
#define YEX_RX_PACKET_H

#include <stddef.h>
#include <stdint.h>

#include "rx/rx_clock.h"
#include "rx/rx_queue.h"

#define RX_HEADER_SIZE 28
#define RX_FIRSTBUFFERSIZE 1416         /* data buffer of a packet */
#define RX_CBUFFERSIZE 1416             /* a continuation buffer */
#define RX_JUMBOBUFFERSIZE 1412         /* data of a packet inside a jumbogram */
#define RX_JUMBOHEADERSIZE 4
#define RX_MAX_PACKET_SIZE 16384        /* largest datagram */
#define RX_MAXWVECS 15                  /* buffers a packet may hold */
#define RX_MAXIOVECS 16                 /* slots of a packet */
#define RX_MAX_PACKET_DATA_SIZE (RX_MAX_PACKET_SIZE - RX_HEADER_SIZE)
#define RX_MAX_PACKET_SIZE_NET_SEND 17  /* buffers one datagram may have */

/* Packet types */
#define RX_PACKET_TYPE_DATA 1
#define RX_PACKET_TYPE_ACK 2
#define RX_PACKET_TYPE_BUSY 3
#define RX_PACKET_TYPE_ABORT 4
#define RX_PACKET_TYPE_ACKALL 5
#define RX_PACKET_TYPE_CHALLENGE 6
#define RX_PACKET_TYPE_RESPONSE 7
#define RX_PACKET_TYPE_DEBUG 8
#define RX_PACKET_TYPE_VERSION 13
#define RXPT_DATA RX_PACKET_TYPE_DATA
#define RXPT_ACK RX_PACKET_TYPE_ACK
#define RXPT_BUSY RX_PACKET_TYPE_BUSY
#define RXPT_ABORT RX_PACKET_TYPE_ABORT
#define RXPT_ACKALL RX_PACKET_TYPE_ACKALL
#define RXPT_CHALLENGE RX_PACKET_TYPE_CHALLENGE
#define RXPT_RESPONSE RX_PACKET_TYPE_RESPONSE
#define RXPT_DEBUG RX_PACKET_TYPE_DEBUG
#define RXPT_VERSION RX_PACKET_TYPE_VERSION

/* Header flags */
#define RXF_CLIENT_INITIATED 1
#define RXF_REQUEST_ACK 2
#define RXF_LAST_PACKET 4
#define RXF_MORE_PACKETS 8
#define RXF_JUMBO 0x20
#define RX_CLIENT_INITIATED RXF_CLIENT_INITIATED
#define RX_REQUEST_ACK RXF_REQUEST_ACK
#define RX_LAST_PACKET RXF_LAST_PACKET
#define RX_MORE_PACKETS RXF_MORE_PACKETS
#define RX_JUMBO_PACKET RXF_JUMBO

/* Packet flags */
#define RXPF_ACKED 1
#define RXPF_FREE 2
#define RX_PKTFLAG_ACKED RXPF_ACKED
#define RX_PKTFLAG_FREE RXPF_FREE

/* Packet classes */
#define RX_PACKET_CLASS_RECEIVE 0
#define RX_PACKET_CLASS_SEND 1
#define RX_PACKET_CLASS_SPECIAL 2
#define RX_PACKET_CLASS_RECV_CBUF 3
#define RX_PACKET_CLASS_SEND_CBUF 4
#define RX_N_PACKET_CLASSES 5
#define RXPC_RECEIVE RX_PACKET_CLASS_RECEIVE
#define RXPC_SEND RX_PACKET_CLASS_SEND
#define RXPC_SPECIAL RX_PACKET_CLASS_SPECIAL
#define RXPC_RECEIVE_CONT RX_PACKET_CLASS_RECV_CBUF
#define RXPC_SEND_CONT RX_PACKET_CLASS_SEND_CBUF

/* The wire header in host order. */
struct rx_header {
    uint32_t epoch;
    uint32_t cid;           /* low 2 bits: the channel */
    uint32_t callNumber;
    uint32_t seq;
    uint32_t serial;
    uint8_t type;
    uint8_t flags;
    uint8_t userStatus;
    uint8_t securityIndex;
    uint16_t serviceId;
    uint16_t spare;         /* the header checksum */
};
static_assert(sizeof(struct rx_header) == 28, "rx_header");

/* One buffer slot of a packet. */
struct rx_iovec {
    char *iov_base;
    uint32_t iov_len;
};

struct RxPacket {
    struct rx_queue queueItemHeader;    /* on the one queue that holds it */
    struct clock retryTime;
    struct clock timeSent;
    uint32_t firstSerial;
    struct clock firstSent;
    struct rx_header header;
    uint32_t niovecs;
    struct rx_iovec wirevec[RX_MAXIOVECS];
    uint8_t flags;                      /* RXPF_ACKED, RXPF_FREE */
    uint8_t backoff;
    uint16_t length;                    /* data bytes, header not counted */
    /* The header area, the data buffer and the slack must follow each
     * other: a plain packet goes to the kernel as one range, and a receive
     * is offered 4 bytes more than the buffers hold. */
    char wirehead[RX_HEADER_SIZE];
    char localdata[RX_FIRSTBUFFERSIZE];
    char extradata[RX_JUMBOHEADERSIZE];
};
static_assert(offsetof(RxPacket, localdata) == offsetof(RxPacket, wirehead) + RX_HEADER_SIZE,
              "header area and data buffer are contiguous");
static_assert(offsetof(RxPacket, extradata) ==
                  offsetof(RxPacket, localdata) + RX_FIRSTBUFFERSIZE,
              "slack follows the data buffer");

/* the packet whose data buffer is buf */
static inline RxPacket *RX_CBUF_TO_PACKET(char *buf)
{
    return (RxPacket *)(void *)(buf - offsetof(RxPacket, localdata));
}

/* 32-bit words in network order: from and to 4 bytes, and between
 * network and host order (the kernel's ntohl and htonl) */
static inline uint32_t rx_get32(const void *p)
{
    const unsigned char *b = (const unsigned char *)p;
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}
static inline void rx_put32(void *p, uint32_t v)
{
    unsigned char *b = (unsigned char *)p;
    b[0] = (unsigned char)(v >> 24);
    b[1] = (unsigned char)(v >> 16);
    b[2] = (unsigned char)(v >> 8);
    b[3] = (unsigned char)v;
}
static inline uint32_t rx_ntohl(uint32_t w)
{
    return rx_get32(&w);
}
static inline uint32_t rx_htonl(uint32_t v)
{
    uint32_t w;
    rx_put32(&w, v);
    return w;
}

/* data bytes the packet's buffers can hold */
static inline uint32_t rxi_PacketCapacity(const RxPacket *p)
{
    uint32_t i, n = 0;
    for (i = 1; i < p->niovecs; i++)
        n += p->wirevec[i].iov_len;
    return n;
}

/* Pool and accounting */
extern int32_t rx_packetQuota[RX_N_PACKET_CLASSES];
extern struct rx_queue rx_freePacketQueue;
extern int rx_nFreePackets;
extern int rxi_NeedMorePackets;
extern int rx_waitingForPackets;
extern int rx_nPackets;
extern int rx_extraPackets;
extern RxPacket *rx_mallocedP;
extern int rxi_nBadIovecs;
extern int rxi_nSendFrags;
extern int rxi_nRecvFrags;
extern int rxi_OrphanFragSize;

struct RxCall;
struct RxConnection;
struct RxPeer;
struct socket;
typedef struct socket *osi_socket;

void rxi_MorePackets(int apackets);
void rxi_MorePacketsNoLock(int apackets);
void rx_CheckPackets(void);
RxPacket *rxi_AllocPacket(int pclass);
RxPacket *rxi_AllocPacketNoLock(int pclass);
void rxi_FreePacket(RxPacket *p);
void rxi_FreePacketNoLock(RxPacket *p);
/* every packet of the queue, which is left empty */
void rxi_FreePackets(struct rx_queue *q);
void rxi_PacketsUnWait(void);
/* wakes every sender waiting for packets, however few are free (the
 * caller holds the free queue's lock) */
void rxi_PacketsWakeAll(void);
RxPacket *rxi_AllocSendPacket(RxCall *call, int want);
int rxi_AllocDataBuf(RxPacket *p, int nb, int pclass);
int rxi_FreeDataBufsNoLock(RxPacket *p, int first);
int rxi_TrimDataBufs(RxPacket *p, int first);
void rxi_RestoreDataBufs(RxPacket *p);
int rxi_RoundUpPacket(RxPacket *p, uint32_t nb);
/* frees every block of the pool (module unload) */
void shutdown_rxpacket(void);

uint32_t rx_SlowGetInt32(RxPacket *p, uint32_t offset);
int rx_SlowPutInt32(RxPacket *p, uint32_t offset, uint32_t word);
int rx_SlowReadPacket(RxPacket *p, uint32_t offset, int resid, char *out);
int rx_SlowWritePacket(RxPacket *p, int offset, int resid, const char *in);

/* Callers read and write the first data buffer in place. */
static inline uint32_t rx_GetInt32(RxPacket *p, uint32_t off)
{
    uint32_t w;
    if (off + 4 <= p->wirevec[1].iov_len) {
        __builtin_memcpy(&w, p->wirevec[1].iov_base + off, 4);
        return w;
    }
    return rx_SlowGetInt32(p, off);
}

static inline void rx_PutInt32(RxPacket *p, uint32_t off, uint32_t w)
{
    if (off + 4 <= p->wirevec[1].iov_len)
        __builtin_memcpy(p->wirevec[1].iov_base + off, &w, 4);
    else
        rx_SlowPutInt32(p, off, w);
}

static inline int rx_packetread(RxPacket *p, uint32_t off, int len, char *out)
{
    if (len >= 0 && off + (uint32_t)len <= p->wirevec[1].iov_len) {
        __builtin_memcpy(out, p->wirevec[1].iov_base + off, (size_t)len);
        return len;
    }
    return rx_SlowReadPacket(p, off, len, out);
}

static inline int rx_packetwrite(RxPacket *p, uint32_t off, int len, const char *in)
{
    if (len >= 0 && off + (uint32_t)len <= p->wirevec[1].iov_len) {
        __builtin_memcpy(p->wirevec[1].iov_base + off, in, (size_t)len);
        return len;
    }
    return rx_SlowWritePacket(p, (int)off, len, in);
}

/* Cuts the slots to len data bytes (the slot that ends the data gets the
 * remainder); the number of slots that hold data, 0 when the buffers hold
 * less than len. */
uint32_t rxi_CutSlots(RxPacket *p, uint32_t len);

void rxi_EncodePacketHeader(RxPacket *p);
void rxi_DecodePacketHeader(RxPacket *p);

/* 0, or the security class's error: the call then has that error and the
 * packet, which must not be sent, is the caller's to free */
int rxi_PrepareSendPacket(RxCall *call, RxPacket *p, int last);
void rxi_SendPacket(RxConnection *conn, RxPacket *p, int istack);
void rxi_SendPacketList(RxConnection *conn, RxPacket **list, int len, int istack);
RxPacket *rxi_SendSpecial(RxCall *call, RxConnection *conn, RxPacket *optionalPacket,
                          int type, char *data, int nbytes, int istack);
void rxi_Send(RxCall *call, RxPacket *p, int istack);

RxPacket *rxi_SplitJumboPacket(RxPacket *p, uint32_t host, uint16_t port, int first);

int rxi_AdjustIfMTU(int mtu);
int rxi_AdjustMaxMTU(int mtu, int peerMaxMTU);
int rxi_AdjustDgramPackets(int frags, int mtu);

#endif
