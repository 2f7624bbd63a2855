/* The statistics service's one record. */
#include "rxstat/rxstat.h"

int xdr_rpcStats(XdrStream *xdrs, struct rpcStats *p)
{
    return xdr_array(xdrs, (char **)&p->rpcStats_val, &p->rpcStats_len, XDR_NOLIMIT,
                     sizeof(uint32_t), RXSTUB_ELEM(xdr_u_int));
}
