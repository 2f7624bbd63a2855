/* What both ends of a ticket-class connection compute alike: the XOR
 * value of a connection, the header checksum, sealing and unsealing of
 * packets, and the response checksum. */
#include "rxkad/rxkad.h"

#include <arpa/inet.h>
#include <string.h>


// Sealing stamps a packet with a keyed checksum of its header and, above the clear level, writes a
// check word before the data and encrypts the first 8 bytes or the whole packet. Unsealing checks
// the header sum first, then decrypts and tests that word. Both read cd->xorv, so the XOR value
// must be derived before the first packet, from the same key schedule and ivec at both ends. The
// response checksum is a separate, unkeyed hash.
void rxkad_DeriveXORInfo(RxConnection *conn, const uint32_t *sched, const uint8_t ivec[8],
                         uint8_t xorv[8])
{
    uint8_t rec[16], iv[8];

    rxkad_put32(rec, conn->epoch);
    // Channel bits are masked off so that all channels share one value; ComputeSum mixes the
    // channel in.
    rxkad_put32(rec + 4, conn->cid & RX_CIDMASK);
    rxkad_put32(rec + 8, 0);
    rxkad_put32(rec + 12, conn->securityIndex);
    memcpy(iv, ivec, 8);
    fc_cbc_encrypt(rec, rec, sizeof rec, sched, iv, FC_ENCRYPT);
    // Through CBC chaining the last block depends on the whole record.
    memcpy(xorv, rec + 8, 8);
}

uint16_t ComputeSum(RxPacket *p, const uint32_t *sched, const uint8_t xorv[8])
{
    uint8_t b[8];
    uint32_t w;
    int i;

    rxkad_put32(b, p->header.callNumber);
    // Channel 2 with seq 5 gives 0x80000005.
    rxkad_put32(b + 4, ((p->header.cid & RX_CHANNELMASK) << 30) | (p->header.seq & 0x3fffffff));
    for (i = 0; i < 8; i++)
        b[i] ^= xorv[i];
    fc_ecb_encrypt(b, b, sched, FC_ENCRYPT);
    w = (rxkad_get32(b + 4) >> 16) & 0xffff;
    // A spare of 0 means no checksum to rxkad_UnsealPacket, so a computed 0 is sent as 1.
    return (uint16_t)(w == 0 ? 1 : w);
}

uint32_t rxkad_ResponseCksum(const uint8_t *resp, uint32_t len)
{
    uint32_t h = RXKAD_CKSUM_START, i;

    for (i = 0; i < len; i++)
        h = h * RXKAD_CKSUM_MULT + resp[i];
    return h;
}

/* Walks [0, len) of the data 8 bytes at a time; a block that straddles two
 * buffers is gathered, worked and scattered back. */
void rxkad_CryptPacket(RxPacket *p, uint32_t len, const uint32_t *sched, const uint8_t ivec[8],
                       int encrypt)
{
    uint8_t iv[8], blk[8];
    uint32_t v = 1, voff = 0, off;

    memcpy(iv, ivec, 8);
    for (off = 0; off + 8 <= len; off += 8) {
        // With a 12-byte buffer, the block at 8 straddles; voff then becomes 16, which is offset 4
        // in the next buffer.
        while (v < p->niovecs && voff >= p->wirevec[v].iov_len) {
            voff -= p->wirevec[v].iov_len;
            v++;
        }
        if (v >= p->niovecs)
            break;
        if (voff + 8 <= p->wirevec[v].iov_len) {
            uint8_t *b = (uint8_t *)p->wirevec[v].iov_base + voff;
            // iv carries the chaining from one block to the next, across buffers too.
            fc_cbc_encrypt(b, b, 8, sched, iv, encrypt);
        } else {
            rx_SlowReadPacket(p, off, 8, (char *)blk);
            fc_cbc_encrypt(blk, blk, 8, sched, iv, encrypt);
            rx_SlowWritePacket(p, (int)off, 8, (const char *)blk);
        }
        voff += 8;
    }
}

static uint32_t rxkad_SealWord(RxPacket *p)
{
    // Call 3, seq 5 gives 0x00060000; the low half is left free for the data length.
    return ((p->header.callNumber ^ p->header.seq) & 0xffff) << 16;
}

int rxkad_SealPacket(RxCall *call, RxPacket *p, int level, const uint32_t *sched,
                     const uint8_t ivec[8], RxkadConnData *cd)
{
    RxConnection *conn = call->conn;
    uint32_t len = p->length, nlen, pad;
    static const char zeros[8] = {0};

    cd->packetsSent++;
    cd->bytesSent += len;
    p->header.spare = ComputeSum(p, sched, cd->xorv);
    if (level == rxkad_clear)
        return 0;

    rx_PutInt32(p, 0, htonl(rxkad_SealWord(p) | (len & 0xffff)));
    nlen = len + conn->securityHeaderSize;
    // At rxkad_auth only one cipher block must be filled: 6 bytes get 2 more. Otherwise the total
    // becomes a multiple of 8: 13 gets 3, 16 none.
    if (level == rxkad_auth)
        pad = nlen < 8 ? 8 - nlen : 0;
    else
        pad = (8 - nlen % 8) % 8;
    if (pad != 0) {
        if (!rxi_RoundUpPacket(p, pad))
            return RXKAD_E_PACKET_SHORT;
        /* padding goes out zeroed, not with what the buffer held before */
        rx_packetwrite(p, nlen, (int)pad, zeros);
        nlen += pad;
    }
    if (level == rxkad_auth) {
        uint8_t *b = (uint8_t *)p->wirevec[1].iov_base;
        fc_ecb_encrypt(b, b, sched, FC_ENCRYPT);
    } else {
        rx_PutInt32(p, 4, 0);
        rxkad_CryptPacket(p, nlen, sched, ivec, FC_ENCRYPT);
    }
    // The length now counts header and padding; the true data length survives only in the sealed
    // word.
    p->length = (uint16_t)nlen;
    return 0;
}

int rxkad_UnsealPacket(RxCall *call, RxPacket *p, int level, const uint32_t *sched,
                       const uint8_t ivec[8], RxkadConnData *cd)
{
    RxConnection *conn = call->conn;
    uint32_t len = p->length, word, dlen;

    // Once one packet has carried a checksum, a later one with 0 fails, since ComputeSum never
    // returns 0.
    if (p->header.spare != 0)
        cd->cksumSeen = 1;
    cd->packetsReceived++;
    cd->bytesReceived += len;
    if (cd->cksumSeen && ComputeSum(p, sched, cd->xorv) != p->header.spare)
        return RXKAD_E_SEALED;
    if (level == rxkad_clear)
        return 0;

    // Checked before decrypting, which needs a full first block, or whole blocks throughout at
    // rxkad_crypt.
    if (len < 8 || len < conn->securityHeaderSize || (level == rxkad_crypt && len % 8 != 0))
        return RXKAD_E_LENGTH;
    if (level == rxkad_auth) {
        uint8_t b[8];
        // Going through a copy works even if these 8 bytes span buffers.
        rx_packetread(p, 0, 8, (char *)b);
        fc_ecb_encrypt(b, b, sched, FC_DECRYPT);
        rx_packetwrite(p, 0, 8, (const char *)b);
    } else {
        rxkad_CryptPacket(p, len, sched, ivec, FC_DECRYPT);
    }
    word = ntohl(rx_GetInt32(p, 0));
    if ((word & 0xffff0000u) != rxkad_SealWord(p))
        return RXKAD_E_SEALED;
    dlen = word & 0xffff;
    /* the data after the security header must lie within the packet */
    if (dlen + conn->securityHeaderSize > len)
        return RXKAD_E_LENGTH;
    // Drops header and padding from the length; the data itself is not moved.
    p->length = (uint16_t)dlen;
    return 0;
}
