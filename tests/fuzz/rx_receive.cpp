/* The dispatcher of incoming datagrams, on a whole Rx instance driven by
 * hand: the input is a series of datagrams, each sent to the instance's
 * socket on loopback, read by the listener's own read and handed to
 * rxi_ReceivePacket, as the listener does.  The instance serves one service
 * (the null class) and holds a client connection of the ticket class with
 * one call that has sent its request; a datagram may take that connection's
 * epoch and id so that it reaches the client side (replies, acknowledgements,
 * aborts, challenges).  Debug and version requests are answered.  After each
 * input the call ends, the connection goes, and the clock moves on until the
 * reaper has freed every call, connection and peer the input made.
 *
 * Each datagram: a flags byte (bit 0: take the client connection's epoch and
 * id; bits 1-7: seconds the clock moves before it), a 16-bit length, then
 * the datagram. */
#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>

#include <linux24/harness.h>

#include "rx/rx.h"
#include "rx/rx_event.h"
#include "rx/rx_kcommon.h"
#include "rxkad/rxkad.h"
#include "tests/fuzz/fuzz.h"
#include "tests/rx/rxtest.h"
#include "tests/rx/rxtest_net.h"
#include "tests/rx/rxtest_rx.h"

namespace {

const uint8_t kSession[8] = {0x3b, 0x5d, 0x11, 0x92, 0xe4, 0x07, 0xa8, 0xc6};
RxSecurityObject *serviceObjects[1];
RxSecurityObject *kad;

int32_t neverRun(RxCall *)
{
    return 0;
}

void start()
{
    rxtest_Enter(false);    /* as the listener, without the module's global lock */
    lx_clock_hold(1);   /* the clock moves only as the inputs say */
    FUZZ_CHECK(rx_Init(htons(7001)) == 0); /* as the cache manager; the instance has an address of its own */
    /* short idle times, so that the reaper frees an input's records soon */
    rx_idleConnectionTime = 20;
    rx_idlePeerTime = 10;
    serviceObjects[0] = rxtest_NullSecurity();
    FUZZ_CHECK(rx_NewService(0, 1, "fuzz", serviceObjects, 1, neverRun) != NULL);
    rx_StartServer(0);
    kad = rxkad_NewClientSecurityObject(rxkad_crypt, kSession, 7, 2, "tk");
}

void advance(unsigned long ms)
{
    lx_clock_advance_ms(ms);
    struct clock next;
    rxevent_RaiseEvents(&next);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = (start(), true);
    (void)started;
    RxConnection *conn = rx_NewConnection(rxtest_FarHost(), rxtest_FarPort(), 1, kad, RXKAD_SECURITY_INDEX);
    RxCall *call = rx_NewCall(conn);
    char request[] = "fuzz request";
    rx_Write(call, request, (int)sizeof request - 1);
    MUTEX_ENTER(&call->lock);   /* the request is all sent: the call waits for its reply */
    rxi_FlushWrite(call);
    MUTEX_EXIT(&call->lock);

    RxPacket *rxp = NULL;
    size_t at = 0;
    while (at + 3 <= size) {
        uint8_t flags = data[at];
        size_t len = ((size_t)data[at + 1] << 8) | data[at + 2];
        at += 3;
        if (len > size - at)
            len = size - at;
        RxBytes d(data + at, data + at + len);
        at += len;
        if ((flags & 1) && d.size() >= 8) {
            uint32_t cid = conn->cid | (d[7] & RX_CHANNELMASK);
            for (int i = 0; i < 4; i++) {
                d[i] = (uint8_t)(conn->epoch >> (24 - 8 * i));
                d[4 + i] = (uint8_t)(cid >> (24 - 8 * i));
            }
        }
        if (flags >> 1)
            advance((flags >> 1) * 1000ul);
        if (rxp != NULL)
            rxi_RestoreDataBufs(rxp);
        else
            rxp = rxi_AllocPacket(RX_PACKET_CLASS_RECEIVE);
        FUZZ_CHECK(rxp != NULL);
        rxtest_SendRaw(rx_port, d);
        uint32_t host;
        uint16_t port;
        if (rxk_ReadPacket(rx_socket, rxp, &host, &port) == 0)
            rxp = rxi_ReceivePacket(rxp, rx_socket, host, port);
    }
    if (rxp != NULL)
        rxi_FreePacket(rxp);
    rx_EndCall(call, 1);
    rx_DestroyConnection(conn);
    /* past every dead and idle time: the reaper takes what is left */
    for (int i = 0; i < 3; i++)
        advance(30 * 1000);
    rxtest_ClearSent();
    return 0;
}
