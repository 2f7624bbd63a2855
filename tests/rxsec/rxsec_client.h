/* This test process as a client of the test cell: Rx on a port of its own
 * with its listener and event thread, the callback service (1, "yex") and
 * the statistics service (409, "rpcstats") served by server threads, as the
 * module offers them on its port. */
#ifndef YEX_TESTS_RXSEC_RXSEC_CLIENT_H
#define YEX_TESTS_RXSEC_RXSEC_CLIENT_H

#include <stdint.h>

#include "rx/rx.h"
#include "rxstat/rxstat.h"

/* 0 or an Rx error */
int rxsec_StartClient(int threads);
uint32_t rxsec_ClientHost(void);      /* network order */
uint16_t rxsec_ClientPort(void);      /* network order */

/* the statistics service's client side, for the tests */
int32_t RXSTATS_RetrieveProcessRPCStats(RxConnection *conn, uint32_t clientVersion,
                                        uint32_t *serverVersion, uint32_t *clock_sec,
                                        uint32_t *clock_usec, uint32_t *statCount,
                                        struct rpcStats *stats);
int32_t RXSTATS_RetrievePeerRPCStats(RxConnection *conn, uint32_t clientVersion,
                                     uint32_t *serverVersion, uint32_t *clock_sec,
                                     uint32_t *clock_usec, uint32_t *statCount,
                                     struct rpcStats *stats);
int32_t RXSTATS_EnableProcessRPCStats(RxConnection *conn);
int32_t RXSTATS_QueryProcessRPCStats(RxConnection *conn, int32_t *on);

#endif
