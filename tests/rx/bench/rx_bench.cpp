/* rx_bench: streams data between two Rx instances over UDP on loopback
 * (this process and rx_testpeer) and prints the rates beside what the
 * machine's loopback gives without Rx, measured in the same run.  Not a
 * test: run it by hand.
 *   rx_bench [megabytes]        default 100
 * First the references, each between this process and a child of its own:
 *   raw UDP       one-way datagrams of Rx's jumbogram size, no flow control
 *   windowed UDP  the same, the sender waiting for an acknowledgement after
 *                 every 8 datagrams (the crudest flow control); and once
 *                 more with two acknowledgements of Rx's size for every
 *                 datagram (about what Rx's acknowledgement rules send),
 *                 at most 8 datagrams unacknowledged
 *   TCP           a stream written in pieces of that size
 * then Rx: the megabytes through one call each way, then through 8 calls at
 * once (each an eighth) on 8 connections, each way, twice: first while the
 * packet pool still grows, then with the pool grown.  This side runs the
 * layer as the cache manager does (one server thread, the pool checked
 * periodically).  Every line gives MB/s,
 * the CPU time of both processes per MB, their context switches per MB,
 * and for Rx the resent packets, the data datagrams dropped for want of
 * packets and by the sockets, the acknowledgements per data datagram, and
 * the free packets after the phase, the rate as a share of each reference.  RXBENCH_CALLS=n sets another
 * number of calls at once; RXBENCH_ONLY picks phases (for profiling): r
 * the references, 1 one call each way, n the calls at once. */
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rx/rx.h"
#include "rx/xdr.h"
#include "tests/rx/rxtest.h"
#include "tests/rx/rxtest_net.h"
#include "tests/rx/rxtest_peer.h"
#include "tests/rx/rxtest_rx.h"

namespace {

/* Rx's datagram on loopback: a jumbogram of four packets */
const int kDgram = RX_HEADER_SIZE + 3 * (RX_JUMBOBUFFERSIZE + RX_JUMBOHEADERSIZE) + RX_JUMBOBUFFERSIZE;
const int kWindow = 8;
/* an Rx acknowledgement of a call that has a window's worth queued */
const int kAckSize = RX_HEADER_SIZE + 18 + 32 + 3 + 16;

double seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

/* CPU time and context switches of a process */
struct Usage {
    double cpu = 0;     /* seconds */
    double switches = 0;
};

Usage operator-(const Usage &a, const Usage &b)
{
    Usage u;
    u.cpu = a.cpu - b.cpu;
    u.switches = a.switches - b.switches;
    return u;
}

Usage selfUsage(void)
{
    struct rusage ru;
    Usage u;
    getrusage(RUSAGE_SELF, &ru);
    u.cpu = (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
            ru.ru_stime.tv_usec / 1e6;
    u.switches = (double)(ru.ru_nvcsw + ru.ru_nivcsw);
    return u;
}

/* another process's threads, from /proc (none of them ends meanwhile) */
Usage procUsage(pid_t pid)
{
    Usage u;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == NULL)
        return u;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string t = dir + "/" + e->d_name;
        if (FILE *f = fopen((t + "/schedstat").c_str(), "r")) {
            unsigned long long ns = 0;
            if (fscanf(f, "%llu", &ns) == 1)
                u.cpu += ns / 1e9;
            fclose(f);
        }
        if (FILE *f = fopen((t + "/status").c_str(), "r")) {
            char line[256];
            unsigned long long n;
            while (fgets(line, sizeof line, f)) {
                if (sscanf(line, "voluntary_ctxt_switches: %llu", &n) == 1 ||
                    sscanf(line, "nonvoluntary_ctxt_switches: %llu", &n) == 1)
                    u.switches += (double)n;
            }
            fclose(f);
        }
    }
    closedir(d);
    return u;
}

struct Result {
    const char *what;
    double mb = 0, secs = 0;
    Usage use;
    bool ok = true;
    /* Rx only */
    bool rx = false;
    int resent = 0, noPackets = 0, sockDrops = 0, freePackets = 0;
    double acksPerDgram = 0;
};

std::vector<Result> results;

void printHeader(void)
{
    printf("%-50s %8s %9s %9s\n", "", "MB/s", "CPU ms/MB", "switch/MB");
}

void printLine(const Result &r, const Result *raw, const Result *win, const Result *tcp)
{
    if (!r.ok) {
        printf("%-50s failed\n", r.what);
        fflush(stdout);
        return;
    }
    double rate = r.mb / r.secs;
    printf("%-50s %8.1f %9.2f %9.0f", r.what, rate, r.use.cpu * 1000 / r.mb, r.use.switches / r.mb);
    if (r.rx) {
        printf("  resent %d, no packets %d, socket drops %d, acks/dgram %.2f, free after %d", r.resent,
               r.noPackets, r.sockDrops, r.acksPerDgram, r.freePackets);
        printf("  x windowed %.2f, x raw %.2f, x TCP %.2f", win && win->ok ? rate / (win->mb / win->secs) : 0,
               raw && raw->ok ? rate / (raw->mb / raw->secs) : 0, tcp && tcp->ok ? rate / (tcp->mb / tcp->secs) : 0);
    }
    printf("\n");
    fflush(stdout);
}

/* ---- the references: plain sockets between this process and a child ---- */

bool writeAll(int fd, const void *p, size_t n)
{
    const char *c = (const char *)p;
    while (n > 0) {
        ssize_t r = write(fd, c, n);
        if (r <= 0)
            return false;
        c += r;
        n -= (size_t)r;
    }
    return true;
}

bool readAll(int fd, void *p, size_t n)
{
    char *c = (char *)p;
    while (n > 0) {
        ssize_t r = read(fd, c, n);
        if (r <= 0)
            return false;
        c += r;
        n -= (size_t)r;
    }
    return true;
}

/* what a receiving child reports: the bytes it took, between its first
 * and its last byte, and its CPU */
struct ChildReport {
    double bytes, secs;
    Usage use;
};

struct sockaddr_in loopback(uint16_t port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = port;
    return a;
}

uint16_t boundPort(int fd)
{
    struct sockaddr_in a;
    socklen_t l = sizeof a;
    getsockname(fd, (struct sockaddr *)&a, &l);
    return a.sin_port;
}

/* A child runs receive (which answers what it took) and the parent send;
 * the line gets the child's rate and both processes' CPU. */
template <class Receive, class Send> Result reference(const char *what, Receive receive, Send send)
{
    Result r;
    r.what = what;
    int up[2];
    if (pipe(up) != 0) {
        r.ok = false;
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(up[0]);
        ChildReport rep = receive();
        rep.use = selfUsage();
        writeAll(up[1], &rep, sizeof rep);
        _exit(0);
    }
    close(up[1]);
    Usage before = selfUsage();
    send();
    Usage mine = selfUsage() - before;
    ChildReport rep;
    r.ok = readAll(up[0], &rep, sizeof rep);
    close(up[0]);
    waitpid(pid, NULL, 0);
    r.mb = rep.bytes / (1 << 20);
    r.secs = rep.secs > 0 ? rep.secs : 1e-9;
    r.use.cpu = mine.cpu + rep.use.cpu;
    r.use.switches = mine.switches + rep.use.switches;
    return r;
}

/* UDP, raw or windowed: the child receives until an end marker (a datagram
 * of one byte) and, windowed, acknowledges every kWindow datagrams with
 * the count it has; with acks > 0 it acknowledges every datagram that many
 * times instead, in datagrams of an Rx acknowledgement's size, and the
 * sender keeps at most kWindow datagrams unacknowledged. */
Result udpReference(const char *what, long long total, bool windowed, int acks = 0)
{
    int rs = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 4 << 20;
    setsockopt(rs, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    struct sockaddr_in a = loopback(0);
    bind(rs, (struct sockaddr *)&a, sizeof a);
    uint16_t port = boundPort(rs);
    Result r = reference(
        what,
        [&] {
            std::vector<char> buf(65536);
            double first = 0, last = 0, bytes = 0;
            uint32_t count = 0;
            for (;;) {
                struct sockaddr_in from;
                socklen_t fl = sizeof from;
                ssize_t n = recvfrom(rs, buf.data(), buf.size(), 0, (struct sockaddr *)&from, &fl);
                if (n <= 0)
                    continue;
                if (n == 1)
                    break;
                if (bytes == 0)
                    first = seconds();
                last = seconds();
                bytes += (double)n;
                ++count;
                if (acks > 0) {
                    unsigned char ack[kAckSize] = {};
                    memcpy(ack, &count, sizeof count);
                    for (int i = 0; i < acks; i++)
                        sendto(rs, ack, sizeof ack, 0, (struct sockaddr *)&from, fl);
                } else if (windowed && count % kWindow == 0) {
                    sendto(rs, &count, sizeof count, 0, (struct sockaddr *)&from, fl);
                }
            }
            return ChildReport{bytes, last - first, {}};
        },
        [&] {
            int ss = socket(AF_INET, SOCK_DGRAM, 0);
            struct timeval wait = {0, 100000};
            setsockopt(ss, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            struct sockaddr_in to = loopback(port);
            connect(ss, (struct sockaddr *)&to, sizeof to);
            std::vector<char> d((size_t)kDgram, 'u');
            uint32_t sent = 0, acked = 0;
            for (long long left = total; left > 0; left -= kDgram) {
                if (send(ss, d.data(), d.size(), 0) < 0)
                    continue;
                sent++;
                /* when the window is full the sender waits for an
                 * acknowledgement (a lost one costs 100 ms); with an
                 * acknowledgement for every datagram it reads each one that
                 * came, as Rx does */
                while (windowed) {
                    bool full = sent - acked >= (uint32_t)kWindow;
                    if (!full && acks == 0)
                        break;
                    unsigned char ack[kAckSize];
                    uint32_t c;
                    ssize_t got = recv(ss, ack, sizeof ack, full ? 0 : MSG_DONTWAIT);
                    if (got < 0 && !full)
                        break;
                    if (got >= (ssize_t)sizeof c) {
                        memcpy(&c, ack, sizeof c);
                        if (c > acked)
                            acked = c;
                    }
                    if (full && got < 0) {
                        acked = sent;
                        break;
                    }
                }
            }
            for (int i = 0; i < 20; i++) {
                send(ss, "e", 1, 0);
                usleep(1000);
            }
            close(ss);
        });
    close(rs);
    return r;
}

Result tcpReference(const char *what, long long total)
{
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = loopback(0);
    bind(ls, (struct sockaddr *)&a, sizeof a);
    listen(ls, 1);
    uint16_t port = boundPort(ls);
    Result r = reference(
        what,
        [&] {
            int s = accept(ls, NULL, NULL);
            std::vector<char> buf(65536);
            double first = 0, bytes = 0;
            ssize_t n;
            while ((n = read(s, buf.data(), buf.size())) > 0) {
                if (bytes == 0)
                    first = seconds();
                bytes += (double)n;
            }
            return ChildReport{bytes, seconds() - first, {}};
        },
        [&] {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in to = loopback(port);
            connect(s, (struct sockaddr *)&to, sizeof to);
            std::vector<char> d((size_t)kDgram, 't');
            for (long long left = total; left > 0; left -= kDgram)
                if (!writeAll(s, d.data(), d.size()))
                    break;
            close(s);
        });
    close(ls);
    return r;
}

/* ---- Rx ---- */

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

/* The peer's counters, asked with a debug packet from a host socket. */
bool peerStats(const RxTestPeer &peer, struct rx_statistics *out)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = peer.host;
    to.sin_port = peer.port;
    unsigned char req[RX_HEADER_SIZE + 8], ans[2048];
    memset(req, 0, sizeof req);
    req[20] = RX_PACKET_TYPE_DEBUG;
    req[21] = RXF_CLIENT_INITIATED;
    req[RX_HEADER_SIZE + 3] = RX_DEBUGI_RXSTATS;
    bool ok = false;
    for (int tries = 0; tries < 10 && !ok; tries++) {
        sendto(s, req, sizeof req, 0, (struct sockaddr *)&to, sizeof to);
        struct pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        ssize_t n = recv(s, ans, sizeof ans, 0);
        if (n >= (ssize_t)(RX_HEADER_SIZE + sizeof *out)) {
            int32_t *w = (int32_t *)(void *)out;
            for (size_t i = 0; i < sizeof *out / 4; i++) {
                uint32_t v;
                memcpy(&v, ans + RX_HEADER_SIZE + 4 * i, 4);
                w[i] = (int32_t)ntohl(v);
            }
            ok = true;
        }
    }
    close(s);
    return ok;
}

/* the datagrams a host socket bound to host:port dropped (/proc/net/udp) */
int socketDrops(uint32_t host, uint16_t port)
{
    FILE *f = fopen("/proc/net/udp", "r");
    char line[512];
    int drops = 0;
    if (f == NULL)
        return 0;
    while (fgets(line, sizeof line, f)) {
        /* sl local rem st tx:rx tr:when retr uid timeout inode ref ptr drops */
        unsigned la, lp, n;
        char *tok[13];
        int ntok = 0;
        char *save = NULL;
        for (char *p = strtok_r(line, " \t\n", &save); p && ntok < 13; p = strtok_r(NULL, " \t\n", &save))
            tok[ntok++] = p;
        if (ntok < 13 || sscanf(tok[1], "%x:%x", &la, &lp) != 2)
            continue;
        if (la != host || lp != ntohs(port))
            continue;
        if (sscanf(tok[12], "%u", &n) == 1)
            drops += (int)n;
    }
    fclose(f);
    return drops;
}

struct RxCounts {
    struct rx_statistics mine, peer;
    int drops;
};

RxCounts rxCounts(const RxTestPeer &peer, uint32_t myHost, uint16_t myPort)
{
    RxCounts c;
    c.mine = rx_stats;
    memset(&c.peer, 0, sizeof c.peer);
    peerStats(peer, &c.peer);
    c.drops = socketDrops(peer.host, peer.port) + socketDrops(myHost, myPort);
    return c;
}

void rxFill(Result *r, const RxCounts &a, const RxCounts &b, bool toServer)
{
    /* the sender's resends, the receiver's drops and acknowledgements */
    const struct rx_statistics &sa = toServer ? a.mine : a.peer, &sb = toServer ? b.mine : b.peer;
    const struct rx_statistics &ra = toServer ? a.peer : a.mine, &rb = toServer ? b.peer : b.mine;
    r->rx = true;
    r->resent = sb.dataPacketsReSent - sa.dataPacketsReSent;
    r->noPackets = rb.noPacketOnRead - ra.noPacketOnRead;
    r->sockDrops = b.drops - a.drops;
    int dgrams = rb.dataPacketsRead - ra.dataPacketsRead;
    r->acksPerDgram = dgrams > 0 ? (double)(rb.ackPacketsSent - ra.ackPacketsSent) / dgrams : 0;
}

} // namespace

int main(int argc, char **argv)
{
    int mb = argc > 1 ? atoi(argv[1]) : 100;
    int32_t n = mb << 20;
    int ncalls = getenv("RXBENCH_CALLS") ? atoi(getenv("RXBENCH_CALLS")) : 8;
    if (ncalls < 1)
        ncalls = 1;

    const char *only = getenv("RXBENCH_ONLY");
    auto phase = [only](char c) { return only == NULL || strchr(only, c) != NULL; };

    signal(SIGPIPE, SIG_IGN);
    /* the references first: their children are forked before the kernel's
     * threads exist */
    Result raw, win, acked, tcp;
    raw.what = "raw UDP, one way";
    win.what = "windowed UDP, ack per 8 datagrams";
    acked.what = "windowed UDP, 2 acks per datagram";
    tcp.what = "TCP stream";
    raw.ok = win.ok = acked.ok = tcp.ok = false;
    if (phase('r')) {
        raw = udpReference(raw.what, (long long)n, false);
        win = udpReference(win.what, (long long)n, true);
        acked = udpReference(acked.what, (long long)n, true, 2);
        tcp = tcpReference(tcp.what, (long long)n);
    }

    rxtest_Enter();
    /* this side as the cache manager runs the layer: one server thread
     * (its callback service's), with the pool and the data quota that
     * thread brings, the pool grown by the periodic check), on its port of
     * its own address */
    if (rxtest_StartRx(htons(7001), 1) != 0) {
        fprintf(stderr, "rx_bench: the layer did not start\n");
        return 1;
    }
    RxTestPeer peer = rxtest_StartPeer({"serve", std::to_string(ncalls > 8 ? ncalls : 8)});
    if (peer.pid <= 0) {
        fprintf(stderr, "rx_bench: rx_testpeer did not start\n");
        return 1;
    }
#ifdef YEX_MP
    printf("multiprocessor build, %d MB, datagrams of %d bytes\n", mb, kDgram);
#else
    printf("uniprocessor build, %d MB, datagrams of %d bytes\n", mb, kDgram);
#endif
    printHeader();
    if (phase('r')) {
        printLine(raw, NULL, NULL, NULL);
        printLine(win, NULL, NULL, NULL);
        printLine(acked, NULL, NULL, NULL);
        printLine(tcp, NULL, NULL, NULL);
    }

    std::vector<RxConnection *> conns;
    for (int i = 0; i < ncalls; i++)
        conns.push_back(rx_NewConnection(peer.host, peer.port, RXTEST_SERVICE, rxtest_NullSecurity(), 0));
    send(conns[0], 1 << 20); /* both sides learn the round trip */
    uint32_t myHost = rxtest_SocketHost(rx_socket);
    uint16_t myPort = rxtest_SocketPort(rx_socket);

    auto measure = [&](const char *what, bool toServer, int calls) {
        Result r;
        r.what = what;
        r.mb = mb;
        RxCounts ca = rxCounts(peer, myHost, myPort);
        Usage ua = selfUsage(), pa = procUsage(peer.pid);
        double t0 = seconds();
        std::atomic<int32_t> worst{0};
        if (calls == 1) {
            int32_t c = toServer ? send(conns[0], n) : receive(conns[0], n);
            if (c != 0)
                worst = c;
        } else {
            std::vector<std::thread> ts;
            for (int i = 0; i < calls; i++)
                ts.push_back(rxtest_Thread([&, i] {
                    int32_t c = toServer ? send(conns[(size_t)i], n / calls) : receive(conns[(size_t)i], n / calls);
                    if (c != 0)
                        worst = c;
                }));
            RxOutside out;
            for (auto &t : ts)
                t.join();
        }
        r.secs = seconds() - t0;
        Usage ub = selfUsage(), pb = procUsage(peer.pid);
        r.use.cpu = (ub - ua).cpu + (pb - pa).cpu;
        r.use.switches = (ub - ua).switches + (pb - pa).switches;
        r.ok = worst.load() == 0;
        RxCounts cb = rxCounts(peer, myHost, myPort);
        rxFill(&r, ca, cb, toServer);
        r.freePackets = rx_nFreePackets;
        printLine(r, &raw, &win, &tcp);
    };
    std::string many = std::to_string(ncalls) + " calls at once, ";
    std::string manyTo = many + "client to server", manyFrom = many + "server to client";
    if (phase('1')) {
        measure("Rx one call, client to server", true, 1);
        measure("Rx one call, server to client", false, 1);
    }
    if (phase('n')) {
        /* The pool grows only when an allocation has failed, a few packets
         * at a time: the first run shows what that costs, the second what
         * the calls get from a pool that has grown. */
        std::string cold = " (pool growing)";
        measure((manyTo + cold).c_str(), true, ncalls);
        measure((manyFrom + cold).c_str(), false, ncalls);
        measure(manyTo.c_str(), true, ncalls);
        measure(manyFrom.c_str(), false, ncalls);
    }
    rxtest_StopPeer(&peer);
    rxtest_StopRx();
    rxtest_Leave();
    return 0;
}
