/* A plain UDP socket on the host's loopback that plays the far end for the
 * Rx tests: it collects what the layer sent and sends hand-made
 * datagrams to the layer's sockets. */
#ifndef YEX_TESTS_RXTEST_NET_H
#define YEX_TESTS_RXTEST_NET_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

struct socket;
typedef std::vector<unsigned char> RxBytes;

/* every datagram the far end received so far (since the last clear) */
const std::vector<RxBytes> &rxtest_Sent(void);
/* waits up to ms (outside the kernel) for at least n datagrams */
const std::vector<RxBytes> &rxtest_WaitSent(size_t n, int ms);
void rxtest_ClearSent(void);
/* address and port of the far end, network order */
uint32_t rxtest_FarHost(void);
uint16_t rxtest_FarPort(void);
/* sends a datagram from the far end to this kernel instance's address
 * and the port (network order) */
void rxtest_SendRaw(uint16_t port, const RxBytes &d);
/* the same to any address */
void rxtest_SendRawTo(uint32_t host, uint16_t port, const RxBytes &d);
/* Makes every send on the kernel socket fail with -code, as a kernel that
 * refuses the datagram (0: sends work again). */
void rxtest_FailSends(struct socket *sock, int code);
/* the address and port a kernel socket is bound to, network order */
uint16_t rxtest_SocketPort(struct socket *sock);
uint32_t rxtest_SocketHost(struct socket *sock);

#endif
