/* The kernel UDP socket of the Rx layer: open, send a datagram from a list
 * of buffers, receive one, and stop the listener at shutdown. */
#include "rx/LINUX/rx_kheaders.h"

#include "rx/rx_kcommon.h"
#include "rx/rx_kernel.h"

int32_t rxk_ListenerPid;
int32_t rxk_lastSocketError;
int32_t rxk_nSocketErrors;

void clock_GetTime(struct clock *cv)
{
    struct timeval tv;

    do_gettimeofday(&tv);
    cv->sec = (uint32_t)tv.tv_sec;
    cv->usec = (uint32_t)tv.tv_usec;
}

osi_socket rxi_GetUDPSocket(uint16_t port)
{
    struct socket *sockp = NULL;
    struct sockaddr_in myaddr;
    int code;

    code = sock_create(PF_INET, SOCK_DGRAM, IPPROTO_UDP, &sockp);
    if (code < 0 || sockp == NULL)
        return NULL;
    memset(&myaddr, 0, sizeof myaddr);
    myaddr.sin_family = AF_INET;
    myaddr.sin_port = port;
    myaddr.sin_addr.s_addr = INADDR_ANY;
    code = sockp->ops->bind(sockp, (struct sockaddr *)&myaddr, sizeof myaddr);
    if (code < 0) {
        sock_release(sockp);
        return NULL;
    }
    return sockp;
}

/* Kernel buffer list from the packet's slots, cut at size bytes.  One or
 * two slots that lie back to back (a packet's header area and its own data
 * buffer) go as one range. */
static int osi_KernelVecs(struct iovec *kv, const struct rx_iovec *dvec, int nvecs,
                          uint32_t size)
{
    int i, n = 0;

    if (nvecs == 2 && dvec[0].iov_base + dvec[0].iov_len == dvec[1].iov_base) {
        uint32_t total = dvec[0].iov_len + dvec[1].iov_len;
        kv[0].iov_base = dvec[0].iov_base;
        kv[0].iov_len = size < total ? size : total;
        return 1;
    }
    for (i = 0; i < nvecs && size > 0; i++) {
        uint32_t len = dvec[i].iov_len < size ? dvec[i].iov_len : size;
        kv[n].iov_base = dvec[i].iov_base;
        kv[n].iov_len = len;
        size -= len;
        n++;
    }
    return n;
}

int osi_NetSend(osi_socket so, uint32_t host, uint16_t port, struct rx_iovec *dvec,
                int nvecs, int32_t asize, int)
{
    struct iovec kv[RX_MAX_PACKET_SIZE_NET_SEND];
    struct sockaddr_in addr;
    struct msghdr msg;
    mm_segment_t old_fs;
    int code;

    if (nvecs > RX_MAX_PACKET_SIZE_NET_SEND)
        osi_Panic("Too many (%d) iovecs passed to osi_NetSend\n", nvecs);
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = host;
    addr.sin_port = port;
    memset(&msg, 0, sizeof msg);
    msg.msg_name = &addr;
    msg.msg_namelen = sizeof addr;
    msg.msg_iov = kv;
    msg.msg_iovlen = (size_t)osi_KernelVecs(kv, dvec, nvecs, (uint32_t)asize);
    msg.msg_control = NULL;
    msg.msg_controllen = 0;
    msg.msg_flags = 0;

    old_fs = get_fs();
    set_fs(KERNEL_DS);
    code = sock_sendmsg(so, &msg, (size_t)asize);
    set_fs(old_fs);
    if (code == asize)
        return 0;
    /* A datagram the kernel took only in part is not sent at all. */
    return code < 0 ? code : -EIO;
}

int osi_NetReceive(osi_socket so, uint32_t *host, uint16_t *port, struct rx_iovec *dvec,
                   int nvecs, int *lengthp)
{
    struct iovec kv[RX_MAX_PACKET_SIZE_NET_SEND];
    struct sockaddr_in from;
    struct msghdr msg;
    mm_segment_t old_fs;
    int code, i;

    if (nvecs > RX_MAX_PACKET_SIZE_NET_SEND)
        osi_Panic("Too many (%d) iovecs passed to osi_NetReceive\n", nvecs);
    for (i = 0; i < nvecs; i++) {
        kv[i].iov_base = dvec[i].iov_base;
        kv[i].iov_len = dvec[i].iov_len;
    }
    memset(&from, 0, sizeof from);
    memset(&msg, 0, sizeof msg);
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = kv;
    msg.msg_iovlen = (size_t)nvecs;
    msg.msg_control = NULL;
    msg.msg_controllen = 0;
    msg.msg_flags = 0;

    old_fs = get_fs();
    set_fs(KERNEL_DS);
    code = sock_recvmsg(so, &msg, (size_t)*lengthp, 0);
    set_fs(old_fs);
    if (code < 0) {
        /* a signal must not make every later receive fail at once */
        rxk_FlushSignals();
        rxk_lastSocketError = code;
        rxk_nSocketErrors++;
        return code;
    }
    *lengthp = code;
    *host = from.sin_addr.s_addr;
    *port = from.sin_port;
    return 0;
}

void osi_StopListener(void)
{
    while (rxk_ListenerPid != 0) {
        rxk_KillListener(rxk_ListenerPid);
        yex_osi_Sleep(&rxk_ListenerPid);
    }
    if (rx_socket != NULL) {
        sock_release(rx_socket);
        rx_socket = NULL;
    }
}
