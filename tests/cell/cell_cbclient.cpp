/* The callback interface seen from a file server: client stubs for the
 * calls the cell makes (callback breaks, the restart notice) and for the
 * tests that query a client's callback service. */
#include "rxstat/rx_rpcstats.h"
#include "tests/cell/cell.h"
#include "yex/yex_uuid.h"

// Makes the calls of the callback interface over a connection the caller supplies. Each function
// lists its arguments and results with their XDR routines, in wire order, and passes them through
// CB_CALL to rxstub_ClientCall, whose code it returns unchanged. The functions keep no state
// between calls, and none of them opens or releases a connection.
static const rxstub_iface cb_iface = {RX_STATS_IF_CALLBACK, 15};

// Expects a variable named conn where it is used. The index is the opcode less 204, so 213 goes
// with 9 and 218 with 14; the two are written out separately and have to be kept in step.
#define CB_CALL(op, index, in, nin, out, nout) \
    rxstub_ClientCall(conn, op, in, nin, out, nout, &cb_iface, index)

int32_t CELLCB_CallBack(RxConnection *conn, const YEXCBFids *fids, const YEXCBs *cbs)
{
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_YEXCBFids, fids), RXSTUB_ARG(xdr_YEXCBs, cbs)};
    return CB_CALL(204, 0, in, 2, NULL, 0);
}

int32_t CELLCB_Probe(RxConnection *conn)
{
    return CB_CALL(206, 2, NULL, 0, NULL, 0);
}

int32_t CELLCB_GetLock(RxConnection *conn, int32_t index, YEXDBLock *lock)
{
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_int, &index)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXDBLock, lock)};
    return CB_CALL(207, 3, in, 1, out, 1);
}

int32_t CELLCB_GetCE(RxConnection *conn, int32_t index, YEXDBCacheEntry *ce)
{
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_int, &index)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_YEXDBCacheEntry, ce)};
    return CB_CALL(208, 4, in, 1, out, 1);
}

int32_t CELLCB_WhoAreYou(RxConnection *conn, interfaceAddr *addr)
{
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_interfaceAddr, addr)};
    return CB_CALL(212, 8, NULL, 0, out, 1);
}

int32_t CELLCB_InitCallBackState3(RxConnection *conn, const yexUUID *serverUuid)
{
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_yexUUID, serverUuid)};
    return CB_CALL(213, 9, in, 1, NULL, 0);
}

int32_t CELLCB_ProbeUuid(RxConnection *conn, const yexUUID *uuid)
{
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_yexUUID, uuid)};
    return CB_CALL(214, 10, in, 1, NULL, 0);
}

// No length goes with hosts, so the caller has to supply an array as large as xdr_serverList
// fills.
int32_t CELLCB_GetCellServDB(RxConnection *conn, int32_t index, char **name, int32_t *hosts)
{
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_int, &index)};
    // The name comes back in memory the caller has to release; tests/cell/cell_cbquery.cpp frees
    // the same result with yex_osi_Free and a size of strlen + 1.
    const rxstub_arg out[] = {RXSTUB_OUTP(xdr_rxstub_name, name, name),
                              RXSTUB_ARG(xdr_serverList, hosts)};
    return CB_CALL(216, 12, in, 1, out, 2);
}

int32_t CELLCB_GetLocalCell(RxConnection *conn, char **name)
{
    const rxstub_arg out[] = {RXSTUB_OUTP(xdr_rxstub_name, name, name)};
    return CB_CALL(217, 13, NULL, 0, out, 1);
}

int32_t CELLCB_GetCacheConfig(RxConnection *conn, uint32_t version, uint32_t *serverVersion,
                              uint32_t *count, cacheConfig *config)
{
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_u_int, &version)};
    // The array behind cacheConfig_val is sized by the reply, and it too is the caller's to free,
    // as cacheConfig_len words.
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_u_int, serverVersion), RXSTUB_ARG(xdr_u_int, count),
                              RXSTUB_OUTP(xdr_cacheConfig, config, &config->cacheConfig_val)};
    return CB_CALL(218, 14, in, 1, out, 3);
}
