/* Until the connection and call layer is in the tree: the two entry points
 * of it that the ticket class calls, as that layer describes them. */
#include "rxkad/rx_callseam.h"

uint32_t rxsectest_epoch;

void rx_SetEpoch(uint32_t epoch)
{
    rxsectest_epoch = epoch;
}

void rxi_GetCallNumberVector(RxConnection *conn, int32_t *callNumbers)
{
    for (int i = 0; i < RX_MAXCALLS; i++) {
        RxCall *c = conn->call[i];
        callNumbers[i] = (int32_t)conn->callNumber[i];
        if (c != NULL && c->state == RXCALL_DONE)
            callNumbers[i]++;
    }
}
