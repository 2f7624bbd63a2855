/* Server stubs of the statistics service and its dispatcher. */
#include "rxstat/rxstat.h"

// Decodes each request of the statistics service, runs its procedure and encodes the answer.
// RXSTATS_ExecuteRequest gives rxstub_Dispatch the stub table; a stub passes its index and
// procedure to a helper shared by operations with the same arguments, except for the version
// request, which does the work itself. The helpers list local variables with their XDR routines,
// and the procedure reads and fills those same variables. The order of names here, the order of
// stubs in the table and the index in each stub have to agree.
const char *RXSTATS_function_names[RXSTATS_NFUNCS] = {
    "RXSTATS_RetrieveProcessRPCStats", "RXSTATS_RetrievePeerRPCStats",
    "RXSTATS_QueryProcessRPCStats",    "RXSTATS_QueryPeerRPCStats",
    "RXSTATS_EnableProcessRPCStats",   "RXSTATS_EnablePeerRPCStats",
    "RXSTATS_DisableProcessRPCStats",  "RXSTATS_DisablePeerRPCStats",
    "RXSTATS_QueryRPCStatsVersion",    "RXSTATS_ClearProcessRPCStats",
    "RXSTATS_ClearPeerRPCStats",
};

// Goes with the index into each rxstub_Serve call, so a served call is identified by interface and
// function number.
static const rxstub_iface rxstats_iface = {RX_STATS_IF_RXSTATS, RXSTATS_NFUNCS};

// Expects variables named call and z where it is used. The body is wrapped in a lambda because the
// arguments still hold their initial zeros at this point; capturing by reference lets it see the
// values decoded into them later, and lets its results reach the variables that out points at.
#define ST_SERVE(index, in, nin, out, nout, body)                                 \
    rxstub_Serve(call, z, in, nin, out, nout, &rxstats_iface, index,            \
                 [&]() -> int32_t { return body; })

// The signature shared by the two retrieval procedures, which lets one helper serve both.
typedef int32_t (*rxstat_retrieveproc)(RxCall *, uint32_t, uint32_t *, uint32_t *, uint32_t *,
                                       uint32_t *, struct rpcStats *);

// Serves both retrievals, which differ just in index and procedure.
static int32_t rxstat_ServeRetrieve(RxCall *call, XdrStream *z, uint32_t index,
                                    rxstat_retrieveproc proc)
{
    uint32_t clientVersion = 0, serverVersion = 0, sec = 0, usec = 0, count = 0;
    // Starts empty, so a procedure that delivers no array leaves a record of zero words to encode.
    struct rpcStats stats = {0, NULL};
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_u_int, &clientVersion)};
    // The order here is the order on the wire: version, seconds, microseconds, entry count, then
    // the array. A client has to decode the results in the same order.
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_u_int, &serverVersion), RXSTUB_ARG(xdr_u_int, &sec),
                              RXSTUB_ARG(xdr_u_int, &usec), RXSTUB_ARG(xdr_u_int, &count),
                              RXSTUB_ARG(xdr_rpcStats, &stats)};
    // The 1 and 5 are the lengths of in and out and must follow any change to those lists.
    return ST_SERVE(index, in, 1, out, 5,
                    proc(call, clientVersion, &serverVersion, &sec, &usec, &count, &stats));
}

int32_t _RXSTATS_RetrieveProcessRPCStats(RxCall *call, XdrStream *z)
{
    return rxstat_ServeRetrieve(call, z, 0, MRXSTATS_RetrieveProcessRPCStats);
}

int32_t _RXSTATS_RetrievePeerRPCStats(RxCall *call, XdrStream *z)
{
    return rxstat_ServeRetrieve(call, z, 1, MRXSTATS_RetrievePeerRPCStats);
}

// Serves the two on/off queries: no arguments and one signed word as the result.
static int32_t rxstat_ServeQuery(RxCall *call, XdrStream *z, uint32_t index,
                                 int32_t (*proc)(RxCall *, int32_t *))
{
    int32_t on = 0;
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_int, &on)};
    return ST_SERVE(index, NULL, 0, out, 1, proc(call, &on));
}

int32_t _RXSTATS_QueryProcessRPCStats(RxCall *call, XdrStream *z)
{
    return rxstat_ServeQuery(call, z, 2, MRXSTATS_QueryProcessRPCStats);
}

int32_t _RXSTATS_QueryPeerRPCStats(RxCall *call, XdrStream *z)
{
    return rxstat_ServeQuery(call, z, 3, MRXSTATS_QueryPeerRPCStats);
}

// Serves the four switches. They carry neither arguments nor results, so the return code is the
// whole answer, with 1 for a refused caller.
static int32_t rxstat_ServeSwitch(RxCall *call, XdrStream *z, uint32_t index,
                                  int32_t (*proc)(RxCall *))
{
    return ST_SERVE(index, NULL, 0, NULL, 0, proc(call));
}

int32_t _RXSTATS_EnableProcessRPCStats(RxCall *call, XdrStream *z)
{
    return rxstat_ServeSwitch(call, z, 4, MRXSTATS_EnableProcessRPCStats);
}

int32_t _RXSTATS_EnablePeerRPCStats(RxCall *call, XdrStream *z)
{
    return rxstat_ServeSwitch(call, z, 5, MRXSTATS_EnablePeerRPCStats);
}

int32_t _RXSTATS_DisableProcessRPCStats(RxCall *call, XdrStream *z)
{
    return rxstat_ServeSwitch(call, z, 6, MRXSTATS_DisableProcessRPCStats);
}

int32_t _RXSTATS_DisablePeerRPCStats(RxCall *call, XdrStream *z)
{
    return rxstat_ServeSwitch(call, z, 7, MRXSTATS_DisablePeerRPCStats);
}

int32_t _RXSTATS_QueryRPCStatsVersion(RxCall *call, XdrStream *z)
{
    // Has its own stub because the result is unsigned, so the procedure does not fit the int32_t
    // pointer rxstat_ServeQuery takes.
    uint32_t version = 0;
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_u_int, &version)};
    return ST_SERVE(8, NULL, 0, out, 1, MRXSTATS_QueryRPCStatsVersion(call, &version));
}

// Serves the two clear operations, which take one mask word and answer with the return code alone.
static int32_t rxstat_ServeClear(RxCall *call, XdrStream *z, uint32_t index,
                                 int32_t (*proc)(RxCall *, uint32_t))
{
    uint32_t mask = 0;
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_u_int, &mask)};
    return ST_SERVE(index, in, 1, NULL, 0, proc(call, mask));
}

int32_t _RXSTATS_ClearProcessRPCStats(RxCall *call, XdrStream *z)
{
    return rxstat_ServeClear(call, z, 9, MRXSTATS_ClearProcessRPCStats);
}

int32_t _RXSTATS_ClearPeerRPCStats(RxCall *call, XdrStream *z)
{
    return rxstat_ServeClear(call, z, 10, MRXSTATS_ClearPeerRPCStats);
}

// Position is the opcode: entry 9 clears the process statistics because
// RXSTATS_CLEARPROCESSRPCSTATS is 9. Moving an entry would make an opcode run another procedure.
static const rxstub_serverproc rxstats_procs[RXSTATS_NFUNCS] = {
    _RXSTATS_RetrieveProcessRPCStats, _RXSTATS_RetrievePeerRPCStats,
    _RXSTATS_QueryProcessRPCStats,    _RXSTATS_QueryPeerRPCStats,
    _RXSTATS_EnableProcessRPCStats,   _RXSTATS_EnablePeerRPCStats,
    _RXSTATS_DisableProcessRPCStats,  _RXSTATS_DisablePeerRPCStats,
    _RXSTATS_QueryRPCStatsVersion,    _RXSTATS_ClearProcessRPCStats,
    _RXSTATS_ClearPeerRPCStats,
};

int32_t RXSTATS_ExecuteRequest(RxCall *call)
{
    return rxstub_Dispatch(call, 0, rxstats_procs, RXSTATS_NFUNCS);
}
