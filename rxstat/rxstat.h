/* The statistics service: monitoring tools read, query, switch and clear
 * the RPC statistics through it (service 409 on the module's own port). */
#ifndef YEX_RXSTAT_RXSTAT_H
#define YEX_RXSTAT_RXSTAT_H

#include <stdint.h>

#include "fsint/rxstub.h"
#include "rxstat/rx_rpcstats.h"

/* Declares the RPC interface through which a caller fetches, switches and clears the RPC
   statistics. A request goes from RXSTATS_ExecuteRequest to the _RXSTATS_ stub for its opcode,
   which describes the arguments and results for the XDR stream and runs the MRXSTATS_ procedure
   that does the work. The opcodes run from 0 to 10 without a gap, so one number serves as opcode,
   as position in the stub table and as the index given to rxstub_Serve. */
#define RXSTATS_SERVICE_ID 409
#define RXSTATS_SERVICE_NAME "rpcstats"
/* Sizes both the name table and the stub table and is the count handed to rxstub_Dispatch, so a
   new opcode means raising this and extending both tables in opcode order. */
#define RXSTATS_NFUNCS 11
#define RXSTATS_STATINDEX 9

/* RXSTATS_OPCODES */
#define RXSTATS_RETRIEVEPROCESSRPCSTATS 0
#define RXSTATS_RETRIEVEPEERRPCSTATS 1
#define RXSTATS_QUERYPROCESSRPCSTATS 2
#define RXSTATS_QUERYPEERRPCSTATS 3
#define RXSTATS_ENABLEPROCESSRPCSTATS 4
#define RXSTATS_ENABLEPEERRPCSTATS 5
#define RXSTATS_DISABLEPROCESSRPCSTATS 6
#define RXSTATS_DISABLEPEERRPCSTATS 7
#define RXSTATS_QUERYRPCSTATSVERSION 8
#define RXSTATS_CLEARPROCESSRPCSTATS 9
#define RXSTATS_CLEARPEERRPCSTATS 10

/* a counted array of words: 28 per entry */
struct rpcStats {
    /* Counts 32-bit words, not bytes or entries: two entries of 28 words make 56. */
    uint32_t rpcStats_len;
    /* Has to point at rpcStats_len words, since encoding walks that many. */
    uint32_t *rpcStats_val;
};
/* Sets no limit of its own on the count (XDR_NOLIMIT). */
int xdr_rpcStats(XdrStream *xdrs, struct rpcStats *p);

extern const char *RXSTATS_function_names[RXSTATS_NFUNCS];

int32_t RXSTATS_ExecuteRequest(RxCall *call);

int32_t _RXSTATS_RetrieveProcessRPCStats(RxCall *call, XdrStream *z);
int32_t _RXSTATS_RetrievePeerRPCStats(RxCall *call, XdrStream *z);
int32_t _RXSTATS_QueryProcessRPCStats(RxCall *call, XdrStream *z);
int32_t _RXSTATS_QueryPeerRPCStats(RxCall *call, XdrStream *z);
int32_t _RXSTATS_EnableProcessRPCStats(RxCall *call, XdrStream *z);
int32_t _RXSTATS_EnablePeerRPCStats(RxCall *call, XdrStream *z);
int32_t _RXSTATS_DisableProcessRPCStats(RxCall *call, XdrStream *z);
int32_t _RXSTATS_DisablePeerRPCStats(RxCall *call, XdrStream *z);
int32_t _RXSTATS_QueryRPCStatsVersion(RxCall *call, XdrStream *z);
int32_t _RXSTATS_ClearProcessRPCStats(RxCall *call, XdrStream *z);
int32_t _RXSTATS_ClearPeerRPCStats(RxCall *call, XdrStream *z);

int32_t MRXSTATS_RetrieveProcessRPCStats(RxCall *call, uint32_t clientVersion,
                                         uint32_t *serverVersion, uint32_t *clock_sec,
                                         uint32_t *clock_usec, uint32_t *statCount,
                                         struct rpcStats *stats);
int32_t MRXSTATS_RetrievePeerRPCStats(RxCall *call, uint32_t clientVersion,
                                      uint32_t *serverVersion, uint32_t *clock_sec,
                                      uint32_t *clock_usec, uint32_t *statCount,
                                      struct rpcStats *stats);
int32_t MRXSTATS_QueryProcessRPCStats(RxCall *call, int32_t *on);
int32_t MRXSTATS_QueryPeerRPCStats(RxCall *call, int32_t *on);
int32_t MRXSTATS_EnableProcessRPCStats(RxCall *call);
int32_t MRXSTATS_EnablePeerRPCStats(RxCall *call);
int32_t MRXSTATS_DisableProcessRPCStats(RxCall *call);
int32_t MRXSTATS_DisablePeerRPCStats(RxCall *call);
int32_t MRXSTATS_QueryRPCStatsVersion(RxCall *call, uint32_t *version);
int32_t MRXSTATS_ClearProcessRPCStats(RxCall *call, uint32_t clearFlag);
int32_t MRXSTATS_ClearPeerRPCStats(RxCall *call, uint32_t clearFlag);

#endif
