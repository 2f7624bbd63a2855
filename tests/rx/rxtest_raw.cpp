/*
 * Converts between Rx datagrams as bytes and as header fields plus data, in big-endian order. The
 * encoder and decoder share one 28-byte layout, and acknowledgement bodies are built separately to
 * be passed as data. Searching what the layer sent decodes the far end's whole list afresh on each
 * check.
 */
#include "tests/rx/rxtest_raw.h"

#include "tests/rx/rxtest.h"

void rxraw_Put32(RxBytes *b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b->push_back((unsigned char)(v >> s));
}

// Answers 0 when fewer than four bytes remain at off, so a caller who must tell that from a real 0
// checks the size first.
uint32_t rxraw_Get32(const RxBytes &b, size_t off)
{
    if (off + 4 > b.size())
        return 0;
    return (uint32_t)b[off] << 24 | (uint32_t)b[off + 1] << 16 | (uint32_t)b[off + 2] << 8 |
           b[off + 3];
}

RxBytes rxraw_Encode(const RxRawHeader &h, const RxBytes &data)
{
    RxBytes b;
    for (uint32_t w : {h.epoch, h.cid, h.callNumber, h.seq, h.serial})
        rxraw_Put32(&b, w);
    b.push_back(h.type);
    b.push_back(h.flags);
    b.push_back(h.userStatus);
    b.push_back(h.securityIndex);
    b.push_back((unsigned char)(h.spare >> 8));
    b.push_back((unsigned char)h.spare);
    b.push_back((unsigned char)(h.serviceId >> 8));
    b.push_back((unsigned char)h.serviceId);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

bool rxraw_Decode(const RxBytes &d, RxRaw *out)
{
    // Five 4-byte words, four single bytes and two 16-bit fields: 20 + 4 + 4 = 28.
    if (d.size() < 28)
        return false;
    out->h.epoch = rxraw_Get32(d, 0);
    out->h.cid = rxraw_Get32(d, 4);
    out->h.callNumber = rxraw_Get32(d, 8);
    out->h.seq = rxraw_Get32(d, 12);
    out->h.serial = rxraw_Get32(d, 16);
    out->h.type = d[20];
    out->h.flags = d[21];
    out->h.userStatus = d[22];
    out->h.securityIndex = d[23];
    out->h.spare = (uint16_t)(d[24] << 8 | d[25]);
    out->h.serviceId = (uint16_t)(d[26] << 8 | d[27]);
    out->data.assign(d.begin() + 28, d.end());
    return true;
}

RxBytes rxraw_AckData(uint32_t first, uint32_t prev, uint32_t serial, uint8_t reason,
                      const std::vector<uint8_t> &acks, const std::vector<uint32_t> &trailer)
{
    // The fixed part is 18 bytes, starting with four zero ones. With 2 ack bytes and the 3 zero
    // bytes after them, the trailer starts at offset 23.
    RxBytes b(4, 0);
    rxraw_Put32(&b, first);
    rxraw_Put32(&b, prev);
    rxraw_Put32(&b, serial);
    b.push_back(reason);
    b.push_back((unsigned char)acks.size());
    b.insert(b.end(), acks.begin(), acks.end());
    b.insert(b.end(), 3, 0);
    for (uint32_t w : trailer)
        rxraw_Put32(&b, w);
    return b;
}

std::vector<RxRaw> rxraw_Sent(void)
{
    std::vector<RxRaw> out;
    for (const auto &d : rxtest_Sent()) {
        RxRaw r;
        if (rxraw_Decode(d, &r))
            out.push_back(r);
    }
    return out;
}

// The index counts decoded datagrams, so those too short for a header are not in it. Passing the
// index found plus 1 as skip looks for the next match.
int rxraw_WaitFor(const std::function<bool(const RxRaw &)> &pred, int ms, size_t skip)
{
    int found = -1;
    rxtest_WaitFor([&] {
        std::vector<RxRaw> all = rxraw_Sent();
        for (size_t i = skip; i < all.size(); i++) {
            if (pred(all[i])) {
                found = (int)i;
                return true;
            }
        }
        return false;
    }, ms);
    return found;
}
