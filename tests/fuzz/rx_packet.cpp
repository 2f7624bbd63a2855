/* A datagram from the input as the listener leaves it in a receive packet:
 * the header decodes and encodes back to the same 28 bytes, and a jumbogram
 * splits into packets whose data are exactly the datagram's bytes at their
 * places (1412 bytes each and a 4-byte jumbo header between, the last
 * packet all the rest); the pool gets every packet back. */
#include <stdint.h>
#include <string.h>

#include <vector>

#include "rx/rx.h"
#include "rx/rx_kcommon.h"
#include "tests/fuzz/fuzz.h"
#include "tests/rx/rxtest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        rxtest_Enter();
        rxi_InitLocks();
        rxi_MorePackets(64);
        ready = true;
    }
    /* what the listener reads: a header and at most the jumbo limit */
    if (size < RX_HEADER_SIZE || size > (size_t)rx_maxJumboRecvSize)
        return 0;
    int freeBefore = rx_nFreePackets;
    RxPacket *p = rxi_AllocPacket(RX_PACKET_CLASS_RECEIVE);
    FUZZ_CHECK(p != NULL);
    uint32_t dataLen = (uint32_t)(size - RX_HEADER_SIZE);
    if (dataLen > rxi_PacketCapacity(p) &&
        rxi_AllocDataBuf(p, (int)(dataLen - rxi_PacketCapacity(p)), RX_PACKET_CLASS_RECV_CBUF) > 0) {
        rxi_FreePacket(p);
        return 0;
    }
    size_t off = 0;
    for (uint32_t i = 0; i < p->niovecs && off < size; i++) {
        size_t n = size - off < p->wirevec[i].iov_len ? size - off : p->wirevec[i].iov_len;
        memcpy(p->wirevec[i].iov_base, data + off, n);
        off += n;
    }
    p->length = (uint16_t)dataLen;
    rxi_DecodePacketHeader(p);
    rxi_TrimDataBufs(p, 1);

    /* the header goes back to the same bytes */
    uint8_t wire[RX_HEADER_SIZE];
    memcpy(wire, p->wirehead, RX_HEADER_SIZE);
    rxi_EncodePacketHeader(p);
    FUZZ_CHECK(memcmp(wire, p->wirehead, RX_HEADER_SIZE) == 0);

    /* the parts, as the data-packet receive cuts them */
    std::vector<RxPacket *> parts = {p};
    uint32_t seq = p->header.seq, serial = p->header.serial;
    size_t at = RX_HEADER_SIZE;
    for (;;) {
        RxPacket *cur = parts.back();
        int jumbo = (cur->header.flags & RXF_JUMBO) != 0;
        uint32_t curLen = cur->length;
        RxPacket *next = jumbo ? rxi_SplitJumboPacket(cur, 0, 0, parts.size() == 1) : NULL;
        /* this part's data are the datagram's bytes at its place */
        std::vector<uint8_t> got(cur->length);
        FUZZ_CHECK(rx_SlowReadPacket(cur, 0, cur->length, (char *)got.data()) == cur->length);
        FUZZ_CHECK(at + cur->length <= size && fuzz_same(got.data(), data + at, cur->length));
        if (next == NULL) {
            FUZZ_CHECK(at + cur->length == size);
            break;
        }
        FUZZ_CHECK(cur->length == RX_JUMBOBUFFERSIZE && curLen >= RX_FIRSTBUFFERSIZE);
        const uint8_t *jh = data + at + RX_JUMBOBUFFERSIZE;
        at += RX_FIRSTBUFFERSIZE;
        FUZZ_CHECK(next->length == curLen - RX_FIRSTBUFFERSIZE);
        FUZZ_CHECK(next->header.flags == jh[0]);
        FUZZ_CHECK(next->header.spare == (uint16_t)((jh[2] << 8) | jh[3]));
        FUZZ_CHECK(next->header.seq == seq + parts.size() && next->header.serial == serial + parts.size());
        FUZZ_CHECK(next->header.epoch == p->header.epoch && next->header.cid == p->header.cid);
        parts.push_back(next);
    }
    for (RxPacket *q : parts)
        rxi_FreePacket(q);
    FUZZ_CHECK(rx_nFreePackets == freeBefore);
    return 0;
}
