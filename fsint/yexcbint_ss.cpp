/* Server stubs of the callback interface and their dispatcher.  Every stub
 * starts its results zeroed (so nothing a procedure leaves unset goes out
 * but zeros) and names its arguments as lists for the shared pattern. */
#include "fsint/yexcbint.h"

#include <string.h>

#include "rxstat/rx_rpcstats.h"
#include "yex/yex_uuid.h"

// Answers callback requests by pairing each opcode with a small stub. A stub declares zeroed
// locals, lists the ones to decode and the ones to encode, and gives rxstub_Serve a lambda that
// calls the procedure with them. Stubs of the same shape share a helper that takes the index and
// procedure as parameters. The number each stub passes is its place in this name table and in the
// stub table at the end, so all three have to stay in step.
const char *RXYEXCB_function_names[RXYEXCB_NFUNCS] = {
    "RXYEXCB_CallBack",          "RXYEXCB_InitCallBackState", "RXYEXCB_Probe",
    "RXYEXCB_GetLock",           "RXYEXCB_GetCE",             "RXYEXCB_XStatsVersion",
    "RXYEXCB_GetXStats",         "RXYEXCB_InitCallBackState2", "RXYEXCB_WhoAreYou",
    "RXYEXCB_InitCallBackState3", "RXYEXCB_ProbeUuid",        "RXYEXCB_GetServerPrefs",
    "RXYEXCB_GetCellServDB",     "RXYEXCB_GetLocalCell",      "RXYEXCB_GetCacheConfig",
};

static const rxstub_iface cb_iface = {RX_STATS_IF_CALLBACK, RXYEXCB_NFUNCS};

// Relies on variables called call and z in the enclosing function. The body becomes a lambda that
// captures by reference, so the procedure is not run while the arguments of rxstub_Serve are being
// evaluated and it sees the values decoded into the locals.
#define CB_SERVE(index, in, nin, out, nout, body) \
    rxstub_Serve(call, z, in, nin, out, nout, &cb_iface, index, [&]() -> int32_t { return body; })

int32_t _RXYEXCB_CallBack(RxCall *call, XdrStream *z)
{
    // Empty arrays with NULL pointers give the decoder a defined start: it must not take a
    // leftover stack value for an existing buffer.
    struct YEXCBFids fids = {0, NULL};
    struct YEXCBs cbs = {0, NULL};
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXCBFids, &fids), RXSTUB_ARG(xdr_YEXCBs, &cbs)};
    // The two arrays arrive with separate counts, and the stub passes both on without comparing
    // them.
    return CB_SERVE(0, in, 2, NULL, 0, SRXYEXCB_CallBack(call, &fids, &cbs));
}

int32_t _RXYEXCB_InitCallBackState(RxCall *call, XdrStream *z)
{
    // With no arguments and no results, both lists are NULL with a length of zero.
    return CB_SERVE(1, NULL, 0, NULL, 0, SRXYEXCB_InitCallBackState(call));
}

int32_t _RXYEXCB_Probe(RxCall *call, XdrStream *z)
{
    return CB_SERVE(2, NULL, 0, NULL, 0, SRXYEXCB_Probe(call));
}

int32_t _RXYEXCB_GetLock(RxCall *call, XdrStream *z)
{
    int32_t index = 0;
    struct YEXDBLock lock;
    // Clears the whole record, the name's bytes included, because all of it is encoded even if the
    // procedure sets only a few fields.
    memset(&lock, 0, sizeof lock);
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_int, &index)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXDBLock, &lock)};
    // index is read inside the lambda, so the procedure gets the decoded number and not the
    // initial 0.
    return CB_SERVE(3, in, 1, out, 1, SRXYEXCB_GetLock(call, index, &lock));
}

int32_t _RXYEXCB_GetCE(RxCall *call, XdrStream *z)
{
    int32_t index = 0;
    struct YEXDBCacheEntry ce;
    // The procedure may find no entry for the index, and the reply must not carry old stack
    // contents.
    memset(&ce, 0, sizeof ce);
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_int, &index)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXDBCacheEntry, &ce)};
    return CB_SERVE(4, in, 1, out, 1, SRXYEXCB_GetCE(call, index, &ce));
}

int32_t _RXYEXCB_XStatsVersion(RxCall *call, XdrStream *z)
{
    int32_t version = 0;
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_int, &version)};
    return CB_SERVE(5, NULL, 0, out, 1, SRXYEXCB_XStatsVersion(call, &version));
}

int32_t _RXYEXCB_GetXStats(RxCall *call, XdrStream *z)
{
    // The lists below fix the wire order: clientVersion before collection on the way in, then
    // srvVersion, timep and the data on the way out.
    int32_t clientVersion = 0, collection = 0, srvVersion = 0, timep = 0;
    struct YEXCB_CollData data = {0, NULL};
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_int, &clientVersion),
                             RXSTUB_ARG(xdr_int, &collection)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_int, &srvVersion), RXSTUB_ARG(xdr_int, &timep),
                              RXSTUB_ARG(xdr_YEXCB_CollData, &data)};
    return CB_SERVE(6, in, 2, out, 3,
                    SRXYEXCB_GetXStats(call, clientVersion, collection, &srvVersion, &timep,
                                       &data));
}

/* the two interface-record answers */
static int32_t cb_ServeAddr(RxCall *call, XdrStream *z, uint32_t index,
                            int32_t (*proc)(RxCall *, struct interfaceAddr *))
{
    struct interfaceAddr addr;
    memset(&addr, 0, sizeof addr);
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_interfaceAddr, &addr)};
    // proc is called only through the lambda, like the directly named procedures, so both users
    // get the same zeroing and encoding.
    return CB_SERVE(index, NULL, 0, out, 1, proc(call, &addr));
}

int32_t _RXYEXCB_InitCallBackState2(RxCall *call, XdrStream *z)
{
    // The index is the opcode minus the lowest one: 211 - 204 = 7.
    return cb_ServeAddr(call, z, 7, SRXYEXCB_InitCallBackState2);
}

int32_t _RXYEXCB_WhoAreYou(RxCall *call, XdrStream *z)
{
    return cb_ServeAddr(call, z, 8, SRXYEXCB_WhoAreYou);
}

// The reverse of cb_ServeAddr: the record is decoded as an argument and the reply has no results.
static int32_t cb_ServeUuid(RxCall *call, XdrStream *z, uint32_t index,
                            int32_t (*proc)(RxCall *, struct yexUUID *))
{
    struct yexUUID uuid;
    memset(&uuid, 0, sizeof uuid);
    // The list holds the address of the same local that the lambda passes on, which is how the
    // decoded UUID reaches proc.
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_yexUUID, &uuid)};
    return CB_SERVE(index, in, 1, NULL, 0, proc(call, &uuid));
}

int32_t _RXYEXCB_InitCallBackState3(RxCall *call, XdrStream *z)
{
    // Opcode 213 gives index 9; the next function, 214, gives 10.
    return cb_ServeUuid(call, z, 9, SRXYEXCB_InitCallBackState3);
}

int32_t _RXYEXCB_ProbeUuid(RxCall *call, XdrStream *z)
{
    return cb_ServeUuid(call, z, 10, SRXYEXCB_ProbeUuid);
}

int32_t _RXYEXCB_GetServerPrefs(RxCall *call, XdrStream *z)
{
    int32_t index = 0, addr = 0, rank = 0;
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_int, &index)};
    // Two separate results, not a record, so the peer must decode addr first and rank second.
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_int, &addr), RXSTUB_ARG(xdr_int, &rank)};
    return CB_SERVE(11, in, 1, out, 2, SRXYEXCB_GetServerPrefs(call, index, &addr, &rank));
}

/* A string result a procedure left NULL goes out empty. */
static int xdr_cb_cellname(XdrStream *xdrs, char **sp)
{
    // xdr_string takes the address of a pointer, so the literal needs a variable of its own.
    char *empty = (char *)"";

    // Only an encode swaps in the literal. Any other operation works on the real pointer, so a
    // free is never handed the literal and a NULL stays NULL.
    if (xdrs->x_op == XDR_ENCODE && *sp == NULL)
        return xdr_string(xdrs, &empty, YEXNAMEMAX);
    return xdr_string(xdrs, sp, YEXNAMEMAX);
}

int32_t _RXYEXCB_GetCellServDB(RxCall *call, XdrStream *z)
{
    int32_t index = 0;
    char *name = NULL;
    // serverList is an array type, so hosts already decays to the int32_t pointer that its routine
    // and the procedure take; that is why it has no & below.
    serverList hosts;
    memset(hosts, 0, sizeof hosts);
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_int, &index)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_cb_cellname, &name),
                              RXSTUB_ARG(xdr_serverList, hosts)};
    return CB_SERVE(12, in, 1, out, 2, SRXYEXCB_GetCellServDB(call, index, &name, hosts));
}

int32_t _RXYEXCB_GetLocalCell(RxCall *call, XdrStream *z)
{
    // Starting at NULL lets xdr_cb_cellname tell a name the procedure set from one it never
    // supplied.
    char *name = NULL;
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_cb_cellname, &name)};
    return CB_SERVE(13, NULL, 0, out, 1, SRXYEXCB_GetLocalCell(call, &name));
}

int32_t _RXYEXCB_GetCacheConfig(RxCall *call, XdrStream *z)
{
    // count is a result in its own right, sent before config, which carries its own length as
    // well.
    uint32_t callerVersion = 0, serverVersion = 0, count = 0;
    struct cacheConfig config = {0, NULL};
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_u_int, &callerVersion)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_u_int, &serverVersion),
                              RXSTUB_ARG(xdr_u_int, &count),
                              RXSTUB_ARG(xdr_cacheConfig, &config)};
    return CB_SERVE(14, in, 1, out, 3,
                    SRXYEXCB_GetCacheConfig(call, callerVersion, &serverVersion, &count,
                                            &config));
}

// Order is the whole link between opcode and stub: 204 is slot 0 and 216 is slot 12. The fixed
// size makes an extra entry a compile error, but a missing one would just leave a null slot at the
// end.
static const rxstub_serverproc StubProcsArray0[RXYEXCB_NFUNCS] = {
    _RXYEXCB_CallBack,          _RXYEXCB_InitCallBackState, _RXYEXCB_Probe,
    _RXYEXCB_GetLock,           _RXYEXCB_GetCE,             _RXYEXCB_XStatsVersion,
    _RXYEXCB_GetXStats,         _RXYEXCB_InitCallBackState2, _RXYEXCB_WhoAreYou,
    _RXYEXCB_InitCallBackState3, _RXYEXCB_ProbeUuid,        _RXYEXCB_GetServerPrefs,
    _RXYEXCB_GetCellServDB,     _RXYEXCB_GetLocalCell,      _RXYEXCB_GetCacheConfig,
};

int32_t RXYEXCB_ExecuteRequest(RxCall *call)
{
    // The lowest opcode and the table length together describe the accepted range, so they have to
    // change along with the table.
    return rxstub_Dispatch(call, RXYEXCB_LOWEST_OPCODE, StubProcsArray0, RXYEXCB_NFUNCS);
}
