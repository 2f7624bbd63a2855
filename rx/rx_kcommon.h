/* The kernel endpoint of the Rx layer: the socket, the listener and event
 * threads, the table of local interfaces, and the module-wide stops. */
#ifndef YEX_RX_KCOMMON_H
#define YEX_RX_KCOMMON_H

#include <stdint.h>

#include "rx/rx.h"
#include "rx/rx_kernel.h"

/* ---- fatal errors (used by the whole module) ---------------------------- */
/* osi_Panic, osi_AssertFailK and osi_Assert are declared with the OS layer
 * (rx_kernel.h) and defined here, in rx_kcommon.cpp. */
int osi_utoa(char *buf, uint32_t len, uint32_t value);

/* ---- the client's interfaces ------------------------------------------- */
#define ADDRSPERSITE 16         /* Rx's own copy */
#define YEX_MAX_INTERFACE_ADDR 32

/* The client's UUID (16 bytes). */
struct yexUUID {
    uint32_t time_low;
    uint16_t time_mid;
    uint16_t time_hi_and_version;
    uint8_t clock_seq_hi_and_reserved;
    uint8_t clock_seq_low;
    uint8_t node[6];
};
static_assert(sizeof(struct yexUUID) == 16, "yexUUID");

/* The client's interfaces as the cache daemon advised them; every word in
 * network order. */
struct interfaceAddr {
    int32_t numberOfInterfaces;
    struct yexUUID uuid;
    int32_t addr_in[YEX_MAX_INTERFACE_ADDR];
    int32_t subnetmask[YEX_MAX_INTERFACE_ADDR];
    int32_t mtu[YEX_MAX_INTERFACE_ADDR];
};
static_assert(sizeof(struct interfaceAddr) == 4 + 16 + 3 * 32 * 4, "interfaceAddr");

extern struct interfaceAddr yex_cb_interface;
extern uint32_t myNetAddrs[ADDRSPERSITE];       /* host order */
extern int myNetMTUs[ADDRSPERSITE];             /* interface MTU - 56 */
extern int numMyNetAddrs;
extern int rx_maxReceiveSize;
extern int rx_maxReceiveSizeUser;
extern int rx_maxJumboRecvSize;
extern int rx_MyMaxSendSize;
extern int rxi_nDgramPackets;
extern uint32_t rxi_tempAddr;

int rxi_GetcbiInfo(void);
int rxi_Findcbi(uint32_t addr);
void rxi_InitPeerParams(RxPeer *pp);
void rxi_setaddr(uint32_t x);
uint32_t rxi_getaddr(void);

/* ---- the endpoint --------------------------------------------------------- */
extern int32_t rxk_ListenerPid;
extern int32_t rxk_lastSocketError;
extern int32_t rxk_nSocketErrors;

/* Where the listener hands every datagram it read: the dispatcher of
 * incoming packets by default.  It returns the packet for reuse, or NULL
 * when it kept it. */
typedef RxPacket *(*rxk_receiveProc)(RxPacket *p, osi_socket so, uint32_t host,
                                     uint16_t port);
extern rxk_receiveProc rxk_PacketArrivalProc;

/* Addresses and ports are in network order throughout. */
osi_socket rxi_GetUDPSocket(uint16_t port);
int osi_NetSend(osi_socket so, uint32_t host, uint16_t port, struct rx_iovec *dvec,
                int nvecs, int32_t asize, int istack);
int osi_NetReceive(osi_socket so, uint32_t *host, uint16_t *port, struct rx_iovec *dvec,
                   int nvecs, int *lengthp);
int rxk_ReadPacket(osi_socket so, RxPacket *p, uint32_t *host, uint16_t *port);
void osi_StopListener(void);
void rxk_Listener(void);
void yex_rxevent_daemon(void);

/* The dispatcher of incoming packets (built with the connection code). */
RxPacket *rxi_ReceivePacket(RxPacket *p, osi_socket so, uint32_t host, uint16_t port);

#endif
