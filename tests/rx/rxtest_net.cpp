/*
 * Plays the far end of the network with one host UDP socket on loopback, opened on first use by
 * whichever entry point comes first. Datagrams wait in the host's socket buffer until a call
 * drains them into one growing list, which the readers return and only a clear empties. The same
 * socket sends hand-made datagrams, so they carry the far end's address. Separately, a kernel
 * socket's operations table can be swapped for a copy whose sends fail.
 */
#include "tests/rx/rxtest_net.h"

#include "tests/rx/rxtest.h"
#include "rx/LINUX/rx_kheaders.h"

#include <linux24/harness.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

static int far_fd = -1;
static uint16_t far_port;
static std::vector<RxBytes> far_got;

static void far_open(void)
{
    if (far_fd >= 0)
        return;
    far_fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Nothing reads the socket between calls, so a burst has to fit in the host's buffer; 1 << 20
    // asks for 1048576 bytes.
    int big = 1 << 20;
    setsockopt(far_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(far_fd, (struct sockaddr *)&a, sizeof a);
    // The bind left the port 0, so the host chose one; it is read back here and stays in network
    // order.
    socklen_t len = sizeof a;
    getsockname(far_fd, (struct sockaddr *)&a, &len);
    far_port = a.sin_port;
}

// Waits up to ms for the first datagram only; after that it takes what is already queued without
// waiting.
static void far_drain(int ms)
{
    unsigned char buf[70000];
    for (;;) {
        struct pollfd p = {far_fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return;
        ssize_t n = recv(far_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0)
            return;
        far_got.push_back(RxBytes(buf, buf + n));
        ms = 0;
    }
}

// The reference is to the live list: later drains append to it and a clear empties it.
const std::vector<RxBytes> &rxtest_Sent(void)
{
    far_open();
    far_drain(0);
    return far_got;
}

const std::vector<RxBytes> &rxtest_WaitSent(size_t n, int ms)
{
    far_open();
    RxOutside out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (far_got.size() < n && std::chrono::steady_clock::now() < deadline)
        far_drain(10);
    return far_got;
}

void rxtest_ClearSent(void)
{
    far_open();
    far_drain(0);
    far_got.clear();
}

uint32_t rxtest_FarHost(void)
{
    return htonl(INADDR_LOOPBACK);
}

uint16_t rxtest_FarPort(void)
{
    far_open();
    return far_port;
}

void rxtest_SendRawTo(uint32_t host, uint16_t port, const RxBytes &d)
{
    far_open();
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = host;
    a.sin_port = port;
    sendto(far_fd, d.data(), d.size(), 0, (struct sockaddr *)&a, sizeof a);
}

void rxtest_SendRaw(uint16_t port, const RxBytes &d)
{
    rxtest_SendRawTo(lx_host_addr(), port, d);
}

static struct sockaddr_in rxtest_SocketName(struct socket *sock)
{
    struct sockaddr_in a = {};
    int len = sizeof a;
    sock->ops->getname(sock, (struct sockaddr *)&a, &len, 0);
    return a;
}

uint16_t rxtest_SocketPort(struct socket *sock)
{
    return rxtest_SocketName(sock).sin_port;
}

uint32_t rxtest_SocketHost(struct socket *sock)
{
    return rxtest_SocketName(sock).sin_addr.s_addr;
}

static struct proto_ops *real_ops;
static struct proto_ops failing_ops;
static int failing_code;

static int failing_sendmsg(struct socket *, struct msghdr *, int, struct scm_cookie *)
{
    return -failing_code;
}

void rxtest_FailSends(struct socket *sock, int code)
{
    if (code != 0) {
        // A second call with another code must not save the failing table as the real one, so the
        // swap happens once and only the code changes.
        if (sock->ops != &failing_ops) {
            real_ops = sock->ops;
            failing_ops = *real_ops;
            failing_ops.sendmsg = failing_sendmsg;
            sock->ops = &failing_ops;
        }
        failing_code = code;
    } else if (sock->ops == &failing_ops) {
        sock->ops = real_ops;
    }
}
