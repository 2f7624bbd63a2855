/* A plain UDP socket on loopback that plays the far end for the Rx tests:
 * it collects what the layer sent and sends hand-made datagrams. */
#ifndef YEX_TESTS_RXTEST_NET_H
#define YEX_TESTS_RXTEST_NET_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

struct socket;
typedef std::vector<unsigned char> RxBytes;

/* every datagram the far end received so far (since the last clear) */
const std::vector<RxBytes> &rxtest_Sent(void);
/* waits up to ms for at least n datagrams */
const std::vector<RxBytes> &rxtest_WaitSent(size_t n, int ms);
void rxtest_ClearSent(void);
/* address and port of the far end, network order */
uint32_t rxtest_FarHost(void);
uint16_t rxtest_FarPort(void);
/* sends a datagram from the far end to a loopback port (network order) */
void rxtest_SendRaw(uint16_t port, const RxBytes &d);
/* makes the kernel's sends fail with code (0: send again) */
void rxtest_SetSendResult(int code);
/* the port a kernel socket is bound to, network order */
uint16_t rxtest_SocketPort(struct socket *sock);

#endif
