/* This test process as a client instance of the test cell. */
#include "tests/rxsec/rxsec_client.h"

#include "fsint/yexcbint.h"
#include "rxkad/rx_null.h"
#include "tests/rx/rxtest.h"
#include "tests/rx/rxtest_net.h"
#include "tests/rx/rxtest_rx.h"

// Brings up Rx in this process with two services on one socket and a pool of server threads, and
// gives the tests client stubs for the statistics service. rxsec_StartClient has to succeed before
// the host and port getters are used, as they read rx_socket. The stubs describe their arguments
// in rxstub_arg arrays and leave the call itself to rxstub_ClientCall; the two retrieve stubs
// differ only in the operation number, so they share one helper.
int rxsec_StartClient(int threads)
{
    // Static, so the array stays valid after this function returns, should a service hold on to
    // the pointer.
    static RxSecurityObject *objs[1];
    int code = rxtest_StartRx(0, 0);
    if (code != 0)
        return code;
    /* the port the layer was given: its services share its socket */
    rx_port = rxtest_SocketPort(rx_socket);
    objs[0] = rxnull_NewServerSecurityObject();
    // Port 0 means the layer's own port, so rx_port has to be set before either service is made.
    RxService *cb = rx_NewService(0, RXYEXCB_SERVICE_ID, RXYEXCB_SERVICE_NAME, objs, 1,
                                  RXYEXCB_ExecuteRequest);
    RxService *st = rx_NewService(0, RXSTATS_SERVICE_ID, RXSTATS_SERVICE_NAME, objs, 1,
                                  RXSTATS_ExecuteRequest);
    if (cb == NULL || st == NULL)
        return RXERR_NO_SOCKET;
    // Each service may run up to threads calls at once and twice that many server threads are
    // started, so one busy service cannot starve the other: with 4, there are 8 threads.
    cb->maxProcs = st->maxProcs = (uint16_t)threads;
    for (int i = 0; i < 2 * threads; i++)
        rxtest_Thread(rx_ServerProc, false).detach();
    return 0;
}

uint32_t rxsec_ClientHost(void)
{
    return rxtest_SocketHost(rx_socket);
}

uint16_t rxsec_ClientPort(void)
{
    return rxtest_SocketPort(rx_socket);
}

static const rxstub_iface st_iface = {RX_STATS_IF_RXSTATS, RXSTATS_NFUNCS};

static int32_t rxsec_Retrieve(RxConnection *conn, int32_t op, uint32_t clientVersion,
                              uint32_t *serverVersion, uint32_t *sec, uint32_t *usec,
                              uint32_t *count, struct rpcStats *stats)
{
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_u_int, &clientVersion)};
    // Results are decoded in array order, which must match the order the server writes them.
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_u_int, serverVersion), RXSTUB_ARG(xdr_u_int, sec),
                              RXSTUB_ARG(xdr_u_int, usec), RXSTUB_ARG(xdr_u_int, count),
                              RXSTUB_OUTP(xdr_rpcStats, stats, &stats->rpcStats_val)};
    // The counts 1 and 5 are the lengths of in and out and must change with them.
    return rxstub_ClientCall(conn, op, in, 1, out, 5, &st_iface, (uint32_t)op);
}

int32_t RXSTATS_RetrieveProcessRPCStats(RxConnection *conn, uint32_t clientVersion,
                                        uint32_t *serverVersion, uint32_t *clock_sec,
                                        uint32_t *clock_usec, uint32_t *statCount,
                                        struct rpcStats *stats)
{
    return rxsec_Retrieve(conn, RXSTATS_RETRIEVEPROCESSRPCSTATS, clientVersion, serverVersion,
                          clock_sec, clock_usec, statCount, stats);
}

int32_t RXSTATS_RetrievePeerRPCStats(RxConnection *conn, uint32_t clientVersion,
                                     uint32_t *serverVersion, uint32_t *clock_sec,
                                     uint32_t *clock_usec, uint32_t *statCount,
                                     struct rpcStats *stats)
{
    return rxsec_Retrieve(conn, RXSTATS_RETRIEVEPEERRPCSTATS, clientVersion, serverVersion,
                          clock_sec, clock_usec, statCount, stats);
}

int32_t RXSTATS_EnableProcessRPCStats(RxConnection *conn)
{
    return rxstub_ClientCall(conn, RXSTATS_ENABLEPROCESSRPCSTATS, NULL, 0, NULL, 0, &st_iface,
                             RXSTATS_ENABLEPROCESSRPCSTATS);
}

int32_t RXSTATS_QueryProcessRPCStats(RxConnection *conn, int32_t *on)
{
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_int, on)};
    return rxstub_ClientCall(conn, RXSTATS_QUERYPROCESSRPCSTATS, NULL, 0, out, 1, &st_iface,
                             RXSTATS_QUERYPROCESSRPCSTATS);
}
