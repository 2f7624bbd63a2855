/* Entry points of the connection and call layer that the security
 * classes, the statistics and the stubs use.  The call layer's own header
 * declares them the same way; this one goes when that is in the tree. */
#ifndef YEX_RXKAD_RX_CALLSEAM_H
#define YEX_RXKAD_RX_CALLSEAM_H

#include <stdint.h>

#include "rx/rx.h"
#include "rx/xdr.h"

void rx_SetEpoch(uint32_t epoch);
void rxi_GetCallNumberVector(RxConnection *conn, int32_t *callNumbers);

RxCall *rx_NewCall(RxConnection *conn);
int32_t rx_EndCall(RxCall *call, int32_t rc);
int rx_ReadProc(RxCall *call, char *buf, int nbytes);
int rx_WriteProc(RxCall *call, char *buf, int nbytes);
void xdrrx_create(XdrStream *xdrs, RxCall *call, int32_t op);

int32_t hton_syserr_conv(int32_t code);
int32_t ntoh_syserr_conv(int32_t code);

/* the peer hash table */
extern RxPeer **rx_peerHashTable;
extern uint32_t rx_hashTableSize;
#ifdef YEX_MP
extern RxMutex rx_peerHashTable_lock;
#endif

#endif
