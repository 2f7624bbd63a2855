/* The call patterns shared by every client and server stub. */
#include "fsint/rxstub.h"

#include "rxstat/rx_rpcstats.h"

// Stops at the first routine that fails, so earlier arguments may already have been moved. With n
// zero or negative the loop never runs and the result is 1, which is how a nout of -1 stands for
// an operation without results.
int rxstub_Run(XdrStream *xdrs, const rxstub_arg *args, int n)
{
    int i;

    for (i = 0; i < n; i++)
        if (!(*args[i].proc)(xdrs, args[i].p))
            return 0;
    return 1;
}

void rxstub_Count(RxCall *call, RxPeer *peer, const rxstub_iface *iface, uint32_t index,
                  int remoteIsServer)
{
    struct clock queueTime, execTime;

    if (!rx_enable_stats)
        return;
    rxi_CallStatTimes(call, &queueTime, &execTime);
    rx_IncrementTimeAndCount(peer, iface->id, index, iface->nfuncs, &queueTime, &execTime,
                             call->bytesSent, call->bytesRcvd, remoteIsServer);
}

/* Decodes the out list; on failure frees what the decode allocated into
 * pointers that were NULL before it. */
static int rxstub_DecodeOut(XdrStream *z, const rxstub_arg *out, int nout)
{
    int wasNull[RXSTUB_MAXOUT];
    int i;

    // Noted before decoding, because afterwards a buffer the caller supplied looks the same as one
    // the decode allocated.
    for (i = 0; i < nout && i < RXSTUB_MAXOUT; i++)
        wasNull[i] = out[i].slot != NULL && *(void **)out[i].slot == NULL;
    z->x_op = XDR_DECODE;
    if (rxstub_Run(z, out, nout))
        return 1;
    z->x_op = XDR_FREE;
    // Frees only pointers that went from NULL to set; a slot the caller had filled beforehand
    // stays the caller's.
    for (i = 0; i < nout && i < RXSTUB_MAXOUT; i++)
        if (wasNull[i] && *(void **)out[i].slot != NULL)
            (*out[i].proc)(z, out[i].p);
    z->x_op = XDR_DECODE;
    return 0;
}

int32_t rxstub_ClientStart(RxCall *call, int32_t opcode, const rxstub_arg *in, int nin)
{
    XdrStream z;

    xdrrx_create(&z, call, XDR_ENCODE);
    // The opcode goes first, since rxstub_Dispatch reads it before choosing a stub. On failure the
    // call is left open for the caller to end.
    if (!xdr_int(&z, &opcode) || !rxstub_Run(&z, in, nin))
        return RXSTUB_CLIENT_ENCODE;
    return 0;
}

int32_t rxstub_ClientEnd(RxCall *call, const rxstub_arg *out, int nout,
                         const rxstub_iface *iface, uint32_t index)
{
    XdrStream z;
    int32_t code = 0;

    xdrrx_create(&z, call, XDR_DECODE);
    if (!rxstub_DecodeOut(&z, out, nout))
        code = RXSTUB_CLIENT_DECODE;
    // Counts the call even when decoding failed, and leaves ending it to the caller.
    rxstub_Count(call, call->conn->peer, iface, index, 1);
    return code;
}

int32_t rxstub_ClientCall(RxConnection *conn, int32_t opcode, const rxstub_arg *in, int nin,
                          const rxstub_arg *out, int nout, const rxstub_iface *iface,
                          uint32_t index)
{
    RxCall *call = rx_NewCall(conn);
    RxPeer *peer = conn->peer;
    XdrStream z;
    int32_t code = 0;

    xdrrx_create(&z, call, XDR_ENCODE);
    if (!xdr_int(&z, &opcode) || !rxstub_Run(&z, in, nin)) {
        code = RXSTUB_CLIENT_ENCODE;
    } else if (!rxstub_DecodeOut(&z, out, nout)) {
        code = RXSTUB_CLIENT_DECODE;
    }
    // Reached after encode and decode failures too, so the call is ended on every path; the result
    // of rx_EndCall replaces the local code.
    code = rx_EndCall(call, code);
    rxstub_Count(call, peer, iface, index, 1);
    return code;
}

int32_t rxstub_Dispatch(RxCall *call, int32_t first, const rxstub_serverproc *table, uint32_t n)
{
    XdrStream z;
    int32_t op, code;

    xdrrx_create(&z, call, XDR_DECODE);
    if (!xdr_int(&z, &op))
        return hton_syserr_conv(RXSTUB_OPCODE_DECODE);
    // One unsigned comparison checks both ends. With first 100 and n 5, opcode 104 gives 4 and
    // passes, 105 gives 5 and is refused, and 99 wraps to 4294967295 and is refused.
    if ((uint32_t)op - (uint32_t)first >= n)
        return hton_syserr_conv(RXSTUB_BAD_OPCODE);
    // The stream now stands just past the opcode, where the stub's in list begins.
    code = (*table[(uint32_t)op - (uint32_t)first])(call, &z);
    return hton_syserr_conv(code);
}
