/* Entry points of later parts of the module that the wire level calls.
 * Each is the smallest stand-in that lets this level run on its own; the
 * part named in its comment replaces it (and this file goes). */
#include "rx/rx_kcommon.h"
#include "rx/rx_kernel.h"

/* Incoming packets and their dispatch: until the dispatcher exists every
 * datagram is handed straight back to the listener for reuse. */
RxPacket *rxi_ReceivePacket(RxPacket *p, osi_socket, uint32_t, uint16_t)
{
    return p;
}

/* The shutdown stage word belongs to the start-up and shutdown calls. */
int32_t yex_termState;
