/* rx_testpeer: the far Rx instance of the tests, in a process of its own.
 *   rx_testpeer echo    the bare endpoint: every datagram comes back to its
 *                       sender turned round (client-initiated flag cleared,
 *                       sequence raised by 1000)
 *   rx_testpeer serve [threads]
 *                       the layer on port 7001 with the test service
 *                       (tests/rx/rxtest_rx.h) and that many server
 *                       threads (default 4)
 * It prints "READY <host> <port>" (both in network order, host in hex) when
 * it is ready and runs until it is killed. */
#define LINUX24_NO_CURRENT 1
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <linux24/harness.h>

#include "rx/rx.h"
#include "rx/rx_kcommon.h"
#include "rx/rx_kernel.h"
#include "tests/rx/rxtest.h"
#include "tests/rx/rxtest_net.h"
#include "tests/rx/rxtest_rx.h"

#include <stdlib.h>
#include <unistd.h>

namespace {

RxPacket *echoArrival(RxPacket *p, osi_socket so, uint32_t host, uint16_t port)
{
    p->header.flags &= (uint8_t)~RXF_CLIENT_INITIATED;
    p->header.seq += 1000;
    rxi_EncodePacketHeader(p);
    osi_NetSend(so, host, port, p->wirevec, (int)p->niovecs, p->length + RX_HEADER_SIZE, 0);
    return p;
}

void ready(osi_socket so)
{
    printf("READY %x %u\n", (unsigned)rxtest_SocketHost(so), (unsigned)rxtest_SocketPort(so));
    fflush(stdout);
}

int runEcho(void)
{
    rxtest_Enter();
    rxi_InitLocks();
    rxi_MorePackets(40);
    rx_socket = rxi_GetUDPSocket(0);
    if (rx_socket == NULL)
        return 1;
    ready(rx_socket);
    rxk_PacketArrivalProc = echoArrival;
    rxk_Listener();
    rxtest_Leave();
    return 0;
}

int runServe(int nthreads)
{
    rxtest_Enter();
    if (rxtest_StartRx(htons(7001), nthreads) != 0)
        return 1;
    ready(rx_socket);
    for (;;)
        rxtest_Sleep(1000);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "echo") == 0)
        return runEcho();
    if (argc >= 2 && strcmp(argv[1], "serve") == 0)
        return runServe(argc >= 3 ? atoi(argv[2]) : 4);
    fprintf(stderr, "usage: rx_testpeer echo | serve [threads]\n");
    return 2;
}
