/* RPC statistics: per interface and function, counts, bytes and times of
 * the calls the stubs report, kept for all hosts together (the process
 * collection) and for each remote host and port (the peer collection). */
#ifndef YEX_RXSTAT_RX_RPCSTATS_H
#define YEX_RXSTAT_RX_RPCSTATS_H

#include <stddef.h>
#include <stdint.h>

#include "rx/rx.h"

#define RX_STATS_RETRIEVAL_VERSION 1
#define RX_STATS_RETRIEVAL_FIRST_EDITION 1

/* interfaces that report, with their number of functions */
#define RX_STATS_IF_CALLBACK 6
#define RX_STATS_IF_CALLBACK_NFUNCS 15
#define RX_STATS_IF_FILESERVER 7
#define RX_STATS_IF_FILESERVER_NFUNCS 36
#define RX_STATS_IF_RXSTATS 9
#define RX_STATS_IF_RXSTATS_NFUNCS 11
#define RX_STATS_IF_VLSERVER 15
#define RX_STATS_IF_VLSERVER_NFUNCS 28

/* clear masks */
#define RX_STATS_CLEAR_INVOCATIONS 0x1
#define RX_STATS_CLEAR_BYTES_SENT 0x2
#define RX_STATS_CLEAR_BYTES_RCVD 0x4
#define RX_STATS_CLEAR_QUEUE_TIME_SUM 0x8
#define RX_STATS_CLEAR_QUEUE_TIME_SQUARE 0x10
#define RX_STATS_CLEAR_QUEUE_TIME_MIN 0x20
#define RX_STATS_CLEAR_QUEUE_TIME_MAX 0x40
#define RX_STATS_CLEAR_EXEC_TIME_SUM 0x80
#define RX_STATS_CLEAR_EXEC_TIME_SQUARE 0x100
#define RX_STATS_CLEAR_EXEC_TIME_MIN 0x200
#define RX_STATS_CLEAR_EXEC_TIME_MAX 0x400

#define RX_STATS_TIME_MIN_START 9999999u

/* One entry: 28 words, sent in this order. */
struct rx_function_entry_v1 {
    uint32_t remote_peer;               /* network order as the peer holds it */
    uint32_t remote_port;
    uint32_t remote_is_server;
    uint32_t interfaceId;
    uint32_t func_total;
    uint32_t func_index;
    uint32_t invocations[2];            /* high, low */
    uint32_t bytes_sent[2];
    uint32_t bytes_rcvd[2];
    struct clock queue_time_sum;
    struct clock queue_time_sum_sqr;
    struct clock queue_time_min;
    struct clock queue_time_max;
    struct clock execution_time_sum;
    struct clock execution_time_sum_sqr;
    struct clock execution_time_min;
    struct clock execution_time_max;
};
static_assert(sizeof(struct rx_function_entry_v1) == 28 * 4, "an entry is 28 words");
#define RX_STATS_ENTRY_BYTES ((uint32_t)sizeof(struct rx_function_entry_v1))

/* A block: one interface, one direction, every function of it. */
struct rx_interface_stat {
    struct rx_queue queue_header;       /* in its owner's list */
    struct rx_queue all_peers;          /* in peerStats (peer blocks) */
    struct rx_function_entry_v1 stats[1];
};

extern int32_t rx_enable_stats;
extern int32_t rxi_monitor_processStats;
extern int32_t rxi_monitor_peerStats;
extern struct rx_queue processStats;
extern struct rx_queue peerStats;
extern uint32_t rxi_rpc_process_stat_cnt;
extern uint32_t rxi_rpc_peer_stat_cnt;
extern int (*rxi_rxstat_userok)(RxCall *call);
#ifdef YEX_MP
extern RxMutex rx_rpc_stats;
#endif

void rx_IncrementTimeAndCount(RxPeer *peer, uint32_t rxInterface, uint32_t currentFunc,
                              uint32_t totalFunc, const struct clock *queueTime,
                              const struct clock *execTime, const uint32_t *bytesSent,
                              const uint32_t *bytesRcvd, int remoteIsServer);
void rx_enableProcessRPCStats(void);
void rx_enablePeerRPCStats(void);
void rx_disableProcessRPCStats(void);
void rx_disablePeerRPCStats(void);
void rx_clearProcessRPCStats(uint32_t clearFlag);
void rx_clearPeerRPCStats(uint32_t clearFlag);
int rx_queryProcessRPCStats(void);
int rx_queryPeerRPCStats(void);
int rx_RetrieveProcessRPCStats(uint32_t callerVersion, uint32_t *myVersion,
                               uint32_t *clock_sec, uint32_t *clock_usec, uint32_t *bytes,
                               uint32_t *statCount, uint32_t **stats);
int rx_RetrievePeerRPCStats(uint32_t callerVersion, uint32_t *myVersion, uint32_t *clock_sec,
                            uint32_t *clock_usec, uint32_t *bytes, uint32_t *statCount,
                            uint32_t **stats);
void rx_MarshallProcessRPCStats(uint32_t callerVersion, int count,
                                const struct rx_function_entry_v1 *stats, uint32_t **ptrP);
void rx_SetRxStatUserOk(int (*proc)(RxCall *call));
int rx_RxStatUserOk(RxCall *call);

/* Frees the statistics blocks of a peer that is being freed; the caller
 * holds rx_rpc_stats.  Switching the peer collection on makes the reaper
 * call it (through rxi_FreePeerStatsHook, taking rx_rpc_stats). */
void rxi_FreePeerRPCStatsNoLock(RxPeer *peer);

/* The two times a stub reports for a call: queue time = start - queued,
 * execution time = now - start; a clock set back gives 0, not a
 * wrapped-around duration. */
void rxi_CallStatTimes(RxCall *call, struct clock *queueTime, struct clock *execTime);

#endif
