/* Hand-made Rx datagrams for the tests that play the far end themselves
 * (the plain socket of rxtest_net.h), and the datagrams read back. */
#ifndef YEX_TESTS_RXTEST_RAW_H
#define YEX_TESTS_RXTEST_RAW_H

#include <stdint.h>

#include <functional>
#include <vector>

#include "tests/rx/rxtest_net.h"

struct RxRawHeader {
    uint32_t epoch = 0, cid = 0, callNumber = 0, seq = 0, serial = 0;
    uint8_t type = 0, flags = 0, userStatus = 0, securityIndex = 0;
    uint16_t spare = 0, serviceId = 0;
};

struct RxRaw {
    RxRawHeader h;
    RxBytes data;
};

RxBytes rxraw_Encode(const RxRawHeader &h, const RxBytes &data);
/* false when the datagram is shorter than a header */
bool rxraw_Decode(const RxBytes &d, RxRaw *out);
uint32_t rxraw_Get32(const RxBytes &b, size_t off);
void rxraw_Put32(RxBytes *b, uint32_t v);

/* An acknowledgement's data: the fixed part, the bytes, the padding and
 * the first ntrailer of the four trailer words. */
RxBytes rxraw_AckData(uint32_t first, uint32_t prev, uint32_t serial, uint8_t reason,
                      const std::vector<uint8_t> &acks, const std::vector<uint32_t> &trailer);

/* Waits (up to ms) for a datagram sent to the far end that pred accepts,
 * looking at those after the first skip; the index found or -1. */
int rxraw_WaitFor(const std::function<bool(const RxRaw &)> &pred, int ms, size_t skip = 0);
/* every datagram sent to the far end so far, decoded */
std::vector<RxRaw> rxraw_Sent(void);

#endif
