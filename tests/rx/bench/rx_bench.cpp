/* rx_bench: streams data between two Rx instances over UDP on loopback
 * (this process and rx_testpeer) and prints the rates, so that changes to
 * the layer can be compared.  Not a test: run it by hand.
 *   rx_bench [megabytes]        default 100
 * It streams the megabytes through one call each way, then through 8 calls
 * at once (each an eighth), on 8 connections.  RXBENCH_CALLS=n sets another
 * number of calls at once; RXBENCH_STATS=1 prints the layer's counts. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rx/rx.h"
#include "rx/xdr.h"
#include "tests/rx/rxtest.h"
#include "tests/rx/rxtest_peer.h"
#include "tests/rx/rxtest_rx.h"

namespace {

double seconds(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (double)tv.tv_sec + tv.tv_usec / 1e6;
}

/* n bytes to the peer, which reads and drops them */
int32_t send(RxConnection *conn, int32_t n)
{
    RxCall *call = rx_NewCall(conn);
    XdrStream x;
    int32_t op = RXTEST_DISCARD, back = -1;
    std::vector<char> buf(65536, 'b');
    int ok;

    xdrrx_create(&x, call, XDR_ENCODE);
    ok = xdr_int(&x, &op) && xdr_int(&x, &n);
    for (int32_t left = n; ok && left > 0;) {
        int len = left < (int32_t)buf.size() ? left : (int)buf.size();
        ok = rx_Write(call, buf.data(), len) == len;
        left -= len;
    }
    x.x_op = XDR_DECODE;
    ok = ok && xdr_int(&x, &back) && back == n;
    int32_t code = rx_EndCall(call, 0);
    return code ? code : (ok ? 0 : -1);
}

/* n bytes from the peer */
int32_t receive(RxConnection *conn, int32_t n)
{
    RxCall *call = rx_NewCall(conn);
    XdrStream x;
    int32_t op = RXTEST_ZEROS, got = 0;
    std::vector<char> buf(65536);
    int ok, r;

    xdrrx_create(&x, call, XDR_ENCODE);
    ok = xdr_int(&x, &op) && xdr_int(&x, &n);
    while (ok && (r = rx_Read(call, buf.data(), (int)buf.size())) > 0)
        got += r;
    int32_t code = rx_EndCall(call, 0);
    return code ? code : (ok && got == n ? 0 : -1);
}

void report(const char *what, double mb, double t, int32_t code)
{
    static int32_t lastAcks, lastData, lastResent;
    if (getenv("RXBENCH_STATS")) {
        printf("  resent %d, acks read %d, data read %d, acks sent %d, data sent %d\n",
               rx_stats.dataPacketsReSent - lastResent, rx_stats.ackPacketsRead - lastAcks,
               rx_stats.dataPacketsRead - lastData, rx_stats.ackPacketsSent, rx_stats.dataPacketsSent);
        lastAcks = rx_stats.ackPacketsRead;
        lastData = rx_stats.dataPacketsRead;
        lastResent = rx_stats.dataPacketsReSent;
    }
    if (code != 0)
        printf("%-34s failed: %d\n", what, code);
    else
        printf("%-34s %7.1f MB in %6.2f s: %8.1f MB/s\n", what, mb, t, mb / t);
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    int mb = argc > 1 ? atoi(argv[1]) : 100;
    int32_t n = mb << 20;

    rxtest_Enter();
    if (rxtest_StartRx(0, 0) != 0) {
        fprintf(stderr, "rx_bench: the layer did not start\n");
        return 1;
    }
    RxTestPeer peer = rxtest_StartPeer({"serve", "8"});
    if (peer.pid <= 0) {
        fprintf(stderr, "rx_bench: rx_testpeer did not start\n");
        return 1;
    }
#ifdef YEX_MP
    printf("multiprocessor build\n");
#else
    printf("uniprocessor build\n");
#endif
    std::vector<RxConnection *> conns;
    for (int i = 0; i < 8; i++)
        conns.push_back(rx_NewConnection(peer.host, peer.port, RXTEST_SERVICE, rxtest_NullSecurity(), 0));
    send(conns[0], 1 << 20);    /* both sides learn the round trip */

    double t0 = seconds();
    int32_t code = send(conns[0], n);
    report("one call, client to server", mb, seconds() - t0, code);

    t0 = seconds();
    code = receive(conns[0], n);
    report("one call, server to client", mb, seconds() - t0, code);

    int ncalls = getenv("RXBENCH_CALLS") ? atoi(getenv("RXBENCH_CALLS")) : 8;
    for (int dir = 0; dir < 2; dir++) {
        std::atomic<int32_t> worst{0};
        std::vector<std::thread> ts;
        t0 = seconds();
        for (int i = 0; i < ncalls; i++)
            ts.push_back(rxtest_Thread([&, i] {
                int32_t c = dir == 0 ? send(conns[(size_t)i], n / ncalls) : receive(conns[(size_t)i], n / ncalls);
                if (c != 0)
                    worst = c;
            }));
        {
            RxOutside out;
            for (auto &t : ts)
                t.join();
        }
        report(dir == 0 ? "8 calls at once, client to server" : "8 calls at once, server to client",
               mb, seconds() - t0, worst.load());

    }
    rxtest_StopPeer(&peer);
    rxtest_StopRx();
    rxtest_Leave();
    return 0;
}
