/* The ticket class as the module's client end runs it, on packets of the
 * pool: the check of a packet received (its header checksum, the sealed
 * length word, the decryption), and the response to a challenge.  The first
 * byte says what: bits 0-1 the level, bit 2 a challenge rather than a
 * packet, bit 3 a packet the class seals itself first (it must check and
 * give the same data back); then seq (4 bytes), call number (4), header
 * checksum (2), and the packet's data or the challenge. */
#include <stdint.h>
#include <string.h>

#include <vector>

#include "rx/rx.h"
#include "rx/rx_kcommon.h"
#include "rxkad/rxkad.h"
#include "tests/fuzz/fuzz.h"
#include "tests/rx/rxtest.h"

namespace {

const uint8_t kSession[8] = {0x3b, 0x5d, 0x11, 0x92, 0xe4, 0x07, 0xa8, 0xc6};
RxSecurityObject *objects[3];

uint32_t get32(const uint8_t *b)
{
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

/* a packet of the pool holding data at offset off, slots cut to fit */
RxPacket *packetWith(const uint8_t *data, uint32_t len, uint32_t off)
{
    RxPacket *p = rxi_AllocPacket(RX_PACKET_CLASS_SEND);
    FUZZ_CHECK(p != NULL);
    uint32_t total = len + off;
    if (total > RX_FIRSTBUFFERSIZE &&
        rxi_AllocDataBuf(p, (int)(total - RX_FIRSTBUFFERSIZE), RX_PACKET_CLASS_SEND_CBUF) > 0) {
        rxi_FreePacket(p);
        return NULL;
    }
    uint32_t left = total;
    for (uint32_t i = 1; i < p->niovecs; i++) {
        uint32_t cap = i == 1 ? RX_FIRSTBUFFERSIZE : RX_CBUFFERSIZE;
        p->wirevec[i].iov_len = left < cap ? left : cap;
        left -= p->wirevec[i].iov_len;
    }
    rx_SlowWritePacket(p, (int)off, (int)len, (const char *)data);
    p->length = (uint16_t)len;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        rxtest_Enter();
        rxi_InitLocks();
        rxi_MorePackets(64);
        for (int level = 0; level < 3; level++)
            objects[level] = rxkad_NewClientSecurityObject(level, kSession, 7, 2, "tk");
        ready = true;
    }
    if (size < 11 || size > 11 + 5000)
        return 0;
    uint8_t how = data[0];
    int level = (how & 3) % 3;
    RxSecurityObject *obj = objects[level];
    int freeBefore = rx_nFreePackets;
    int64_t base = rxtest_AllocCount();

    RxConnection conn;
    memset(&conn, 0, sizeof conn);
    conn.securityIndex = RXKAD_SECURITY_INDEX;
    conn.securityObject = obj;
    FUZZ_CHECK(rxkad_NewConnection(obj, &conn) == 0);
    RxCall call;
    memset(&call, 0, sizeof call);
    call.conn = &conn;
    call.channel = (uint8_t)((how >> 4) & 3);
    conn.callNumber[call.channel] = get32(data + 5);
    call.callNumber = &conn.callNumber[call.channel];

    const uint8_t *body = data + 11;
    uint32_t len = (uint32_t)(size - 11);
    if (how & 4) {
        RxPacket *p = packetWith(body, len, 0);
        if (p != NULL) {
            p->header.epoch = conn.epoch;
            p->header.cid = conn.cid;
            if (rxkad_GetResponse(obj, &conn, p) == 0)
                FUZZ_CHECK(p->length >= RXKAD_OLD_RESPONSE_SIZE + 2);
            rxi_FreePacket(p);
        }
    } else {
        uint32_t hdr = how & 8 ? (uint32_t)conn.securityHeaderSize : 0;
        RxPacket *p = packetWith(body, len, hdr);
        if (p != NULL) {
            p->header.epoch = conn.epoch;
            p->header.cid = conn.cid | call.channel;
            p->header.callNumber = *call.callNumber;
            p->header.seq = get32(data + 1);
            p->header.securityIndex = RXKAD_SECURITY_INDEX;
            p->header.spare = (uint16_t)((data[9] << 8) | data[10]);
            if (how & 8) {
                /* sealed here, then checked: the same data come back */
                if (rxkad_PreparePacket(obj, &call, p) == 0) {
                    FUZZ_CHECK(rxkad_CheckPacket(obj, &call, p) == 0);
                    FUZZ_CHECK(p->length == len);
                    std::vector<uint8_t> back(len);
                    rx_SlowReadPacket(p, (int)hdr, (int)len, (char *)back.data());
                    FUZZ_CHECK(fuzz_same(back.data(), body, len));
                }
            } else if (rxkad_CheckPacket(obj, &call, p) == 0) {
                /* what the reader is given lies within the packet */
                FUZZ_CHECK(p->length + (uint32_t)conn.securityHeaderSize <= len || level == rxkad_clear);
            }
            rxi_FreePacket(p);
        }
    }
    FUZZ_CHECK(rxkad_DestroyConnection(obj, &conn) == 0);
    FUZZ_CHECK(rx_nFreePackets == freeBefore);
    FUZZ_CHECK(rxtest_AllocCount() == base);
    return 0;
}
