/* The statistics service's procedures.  Reading and querying are open to
 * every caller; switching and clearing need the permission hook's yes
 * (none is installed, so remote requests to change anything get 1). */
#include "rxstat/rxstat.h"

// Carries out the operations of the statistics service by calling the matching rx_ functions. Both
// retrievals share rxstat_Retrieve, which turns the byte size it gets back into the word count of
// the reply. Queries and the version request answer through their out pointer and return 0.
// Enabling, disabling and clearing go through RXSTAT_CHANGE, which puts the call to
// rx_RxStatUserOk before anything is altered.
static int32_t rxstat_Retrieve(int peers, RxCall *, uint32_t clientVersion,
                               uint32_t *serverVersion, uint32_t *clock_sec,
                               uint32_t *clock_usec, uint32_t *statCount,
                               struct rpcStats *stats)
{
    // Starts at 0 so that a retrieval that leaves it alone gives an empty array, not a stray
    // length.
    uint32_t bytes = 0;
    int rc;

    if (peers)
        rc = rx_RetrievePeerRPCStats(clientVersion, serverVersion, clock_sec, clock_usec, &bytes,
                                     statCount, &stats->rpcStats_val);
    else
        rc = rx_RetrieveProcessRPCStats(clientVersion, serverVersion, clock_sec, clock_usec,
                                        &bytes, statCount, &stats->rpcStats_val);
    // The size arrives in bytes but the array is counted in 32-bit words: one entry of 28 words is
    // 112 bytes and gives 28. This is set whatever rc says, so the length is defined on failure
    // too.
    stats->rpcStats_len = bytes / 4;
    return rc;
}

int32_t MRXSTATS_RetrieveProcessRPCStats(RxCall *call, uint32_t clientVersion,
                                         uint32_t *serverVersion, uint32_t *clock_sec,
                                         uint32_t *clock_usec, uint32_t *statCount,
                                         struct rpcStats *stats)
{
    return rxstat_Retrieve(0, call, clientVersion, serverVersion, clock_sec, clock_usec,
                           statCount, stats);
}

int32_t MRXSTATS_RetrievePeerRPCStats(RxCall *call, uint32_t clientVersion,
                                      uint32_t *serverVersion, uint32_t *clock_sec,
                                      uint32_t *clock_usec, uint32_t *statCount,
                                      struct rpcStats *stats)
{
    return rxstat_Retrieve(1, call, clientVersion, serverVersion, clock_sec, clock_usec,
                           statCount, stats);
}

int32_t MRXSTATS_QueryProcessRPCStats(RxCall *, int32_t *on)
{
    *on = rx_queryProcessRPCStats();
    return 0;
}

int32_t MRXSTATS_QueryPeerRPCStats(RxCall *, int32_t *on)
{
    *on = rx_queryPeerRPCStats();
    return 0;
}

// Holds the return statements of the function that uses it, so no statement placed after it would
// run. The action is pasted in as text and evaluated after the check: a refused call returns 1
// with nothing changed, an accepted one returns 0.
#define RXSTAT_CHANGE(call, action) \
    do {                            \
        if (!rx_RxStatUserOk(call)) \
            return 1;               \
        action;                     \
        return 0;                   \
    } while (0)

int32_t MRXSTATS_EnableProcessRPCStats(RxCall *call)
{
    RXSTAT_CHANGE(call, rx_enableProcessRPCStats());
}

int32_t MRXSTATS_EnablePeerRPCStats(RxCall *call)
{
    RXSTAT_CHANGE(call, rx_enablePeerRPCStats());
}

int32_t MRXSTATS_DisableProcessRPCStats(RxCall *call)
{
    RXSTAT_CHANGE(call, rx_disableProcessRPCStats());
}

int32_t MRXSTATS_DisablePeerRPCStats(RxCall *call)
{
    RXSTAT_CHANGE(call, rx_disablePeerRPCStats());
}

int32_t MRXSTATS_QueryRPCStatsVersion(RxCall *, uint32_t *version)
{
    *version = RX_STATS_RETRIEVAL_VERSION;
    return 0;
}

int32_t MRXSTATS_ClearProcessRPCStats(RxCall *call, uint32_t clearFlag)
{
    // The mask is passed on as received; no bit of it is checked here.
    RXSTAT_CHANGE(call, rx_clearProcessRPCStats(clearFlag));
}

int32_t MRXSTATS_ClearPeerRPCStats(RxCall *call, uint32_t clearFlag)
{
    RXSTAT_CHANGE(call, rx_clearPeerRPCStats(clearFlag));
}
