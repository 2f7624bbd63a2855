/* The client side of the ticket class: the object made from a token, the
 * per-connection data, connection ids and epoch, packets, the answer to a
 * challenge and the statistics. */
#include "rxkad/rxkad.h"

#include <arpa/inet.h>
#include <string.h>

#include "rx/rx_kcommon.h"
#include "rx/rx_kernel.h"
#include "rx/rx.h"
#include "yex/yex_random.h"

/* The class's epoch and next connection id: 0 until the first ticket-class
 * connection.  The layer makes connections without holding a lock of its
 * own, so two threads may take an id at once: rxkad_cidLock keeps each id
 * taken once.  Nothing under it sleeps. */
uint32_t rxkad_Epoch;
uint32_t rxkad_NextCID;
// Goes into the block rxkad_AllocCID encrypts and advances on each call, so two calls at the same
// clock reading still differ there.
uint32_t rxkad_Counter;
static spinlock_t rxkad_cidLock = SPIN_LOCK_UNLOCKED;

RxSecurityOps rxkad_client_ops = {
    rxkad_Close,
    rxkad_NewConnection,
    rxkad_PreparePacket,
    NULL,                       /* send packet */
    NULL,                       /* check authenticated */
    NULL,                       /* create challenge */
    NULL,                       /* get challenge */
    rxkad_GetResponse,
    NULL,                       /* check response */
    rxkad_CheckPacket,
    rxkad_DestroyConnection,
    rxkad_GetStats,
    NULL, NULL, NULL,
};


static RxkadClientData *rxkad_tcp(RxSecurityObject *obj)
{
    return (RxkadClientData *)obj->privateData;
}

// Builds the object from three allocations, giving back the earlier ones if a later one fails. Key
// and ticket are copied, so the caller keeps its own buffers. The caller holds the one initial
// reference and drops it with rxkad_Close. A negative ticketLen counts as 0.
RxSecurityObject *rxkad_NewClientSecurityObject(RxkadLevel level, const uint8_t *sessionkey,
                                                int32_t kvno, int32_t ticketLen,
                                                const char *ticket)
{
    RxSecurityObject *obj;
    RxkadClientData *tcp;
    uint32_t tlen = ticketLen > 0 ? (uint32_t)ticketLen : 0;

    /* no response could carry more; what is kept is what is sent */
    if (tlen > RXKAD_MAX_TICKET)
        tlen = RXKAD_MAX_TICKET;
    obj = (RxSecurityObject *)yex_osi_Alloc(sizeof *obj);
    if (obj == NULL)
        return NULL;
    tcp = (RxkadClientData *)yex_osi_Alloc(sizeof *tcp);
    if (tcp == NULL) {
        yex_osi_Free(obj, sizeof *obj);
        return NULL;
    }
    memset(tcp, 0, sizeof *tcp);
    // A ticket of 100 bytes gets an area of 344, one of 1000 gets 1000, and one of 20000 was cut
    // to 16340 above.
    tcp->ticketArea = tlen > RXKAD_TICKET_AREA ? tlen : RXKAD_TICKET_AREA;
    tcp->ticket = (char *)yex_osi_Alloc(tcp->ticketArea);
    if (tcp->ticket == NULL) {
        yex_osi_Free(tcp, sizeof *tcp);
        yex_osi_Free(obj, sizeof *obj);
        return NULL;
    }
    memset(tcp->ticket, 0, tcp->ticketArea);
    obj->ops = &rxkad_client_ops;
    obj->privateData = tcp;
    obj->refCount = 1;
    tcp->flags = RXKAD_CLIENT_OBJECT;
    tcp->level = (uint8_t)level;
    fc_keysched(sessionkey, tcp->keysched);
    memcpy(tcp->ivec, sessionkey, sizeof tcp->ivec);
    tcp->kvno = (uint32_t)kvno;
    tcp->ticketLen = tlen;
    if (tlen != 0)
        memcpy(tcp->ticket, ticket, tlen);
    return obj;
}

/* The session key, its schedule and the ticket are wiped before the memory
 * goes back. */
static void rxkad_FreeObject(RxSecurityObject *obj)
{
    RxkadClientData *tcp = rxkad_tcp(obj);

    if (tcp != NULL) {
        // The ticket goes first, since its pointer and size live in tcp, which is wiped next.
        if (tcp->ticket != NULL) {
            memset(tcp->ticket, 0, tcp->ticketArea);
            yex_osi_Free(tcp->ticket, tcp->ticketArea);
        }
        memset(tcp, 0, sizeof *tcp);
        yex_osi_Free(tcp, sizeof *tcp);
    }
    memset(obj, 0, sizeof *obj);
    yex_osi_Free(obj, sizeof *obj);
}

/* Connections of one object come and go on several threads at once. */
int rxkad_Close(RxSecurityObject *obj)
{
    // The creator holds one reference and each set-up connection another; whoever drops the last
    // frees the object. Acquire-release ordering makes the other threads' earlier writes visible
    // before the wipe.
    if (__atomic_sub_fetch(&obj->refCount, 1, __ATOMIC_ACQ_REL) <= 0)
        rxkad_FreeObject(obj);
    return 0;
}

// Zero can stand for "not set" because rxkad_AllocCID forces the top bit of every epoch it makes.
int rxkad_EpochWasSet(void)
{
    return rxkad_Epoch != 0;
}

// Makes the epoch and the first connection id by encrypting time, counter, random words and host
// address under the session key. Chaining makes the last block, from which both are taken, depend
// on everything before it. rxkad_NewConnection calls this under rxkad_cidLock while the epoch is
// 0; later connections only step the id.
int rxkad_AllocCID(RxSecurityObject *obj, RxConnection *)
{
    RxkadClientData *tcp = rxkad_tcp(obj);
    uint8_t blk[24], iv[8];
    struct clock now;

    clock_GetTime(&now);
    rxkad_put32(blk, now.sec);
    rxkad_put32(blk + 4, now.usec);
    rxkad_put32(blk + 8, rxkad_Counter);
    rxkad_Counter++;
    rxkad_put32(blk + 12, yex_random() & 0x7fffffff);
    rxkad_put32(blk + 16, yex_random() & 0x7fffffff);
    rxkad_put32(blk + 20, rxi_getaddr());
    // fc_cbc_encrypt updates its iv, so it gets a copy; the object's ivec must stay the session
    // key.
    memcpy(iv, tcp->ivec, sizeof iv);
    fc_cbc_encrypt(blk, blk, sizeof blk, tcp->keysched, iv, FC_ENCRYPT);
    // Sets bit 31 and clears bit 30: 0x7fffffff becomes 0xbfffffff.
    rxkad_Epoch = (rxkad_get32(blk + 16) & ~0x40000000u) | 0x80000000u;
    rxkad_NextCID = rxkad_get32(blk + 20) & RX_CIDMASK;
    rx_SetEpoch(rxkad_Epoch);
    return 0;
}

int rxkad_NewConnection(RxSecurityObject *obj, RxConnection *conn)
{
    RxkadClientData *tcp = rxkad_tcp(obj);
    RxkadConnData *cd;

    // A second set-up would lose the first data block and take a reference that is never dropped.
    if (conn->securityData != NULL)
        return RXKAD_E_STATE;
    /* refused before anything is taken, so nothing leaks */
    if (!(tcp->flags & RXKAD_CLIENT_OBJECT))
        return RXKAD_E_STATE;
    cd = (RxkadConnData *)yex_osi_Alloc(sizeof *cd);
    if (cd == NULL)
        return RXKAD_E_STATE;
    memset(cd, 0, sizeof *cd);
    conn->securityData = cd;

    // Room the sealing level needs around the data; at rxkad_clear both sizes stay as they were.
    if (tcp->level == rxkad_auth) {
        conn->securityHeaderSize = 4;
        conn->securityMaxTrailerSize = 4;
    } else if (tcp->level == rxkad_crypt) {
        conn->securityHeaderSize = 8;
        conn->securityMaxTrailerSize = 8;
    }
    // The epoch test and the id step share one hold of the lock; otherwise two first connections
    // could each make an epoch and one would replace the other's.
    spin_lock(&rxkad_cidLock);
    if (!rxkad_EpochWasSet())
        rxkad_AllocCID(obj, conn);
    conn->epoch = rxkad_Epoch;
    conn->cid = rxkad_NextCID;
    rxkad_NextCID += 1 << RX_CIDSHIFT;
    spin_unlock(&rxkad_cidLock);
    rxkad_DeriveXORInfo(conn, tcp->keysched, tcp->ivec, cd->xorv);
    // Taken last, after every failure return, so it pairs with the non-NULL securityData that
    // rxkad_DestroyConnection looks for. Relaxed order is enough, as the caller's own reference
    // keeps the object alive.
    __atomic_add_fetch(&obj->refCount, 1, __ATOMIC_RELAXED);
    return 0;
}

int rxkad_DestroyConnection(RxSecurityObject *obj, RxConnection *conn)
{
    RxkadClientData *tcp = rxkad_tcp(obj);

    if (!(tcp->flags & RXKAD_CLIENT_OBJECT))
        return RXKAD_E_STATE;
    /* A connection whose set-up failed (no memory for its data) never took
     * a reference: dropping one would free the object under its holder. */
    if (conn->securityData == NULL)
        return 0;
    memset(conn->securityData, 0, sizeof(RxkadConnData));
    yex_osi_Free(conn->securityData, sizeof(RxkadConnData));
    conn->securityData = NULL;
    // This may free the object, so obj and tcp must not be used afterwards.
    return rxkad_Close(obj);
}

int rxkad_PreparePacket(RxSecurityObject *obj, RxCall *call, RxPacket *p)
{
    RxkadClientData *tcp = rxkad_tcp(obj);
    RxkadConnData *cd = (RxkadConnData *)call->conn->securityData;

    if (cd == NULL)
        return RXKAD_E_STATE;
    // Level and keys come from the object and are shared by its connections; the XOR value and
    // counters are the connection's own.
    return rxkad_SealPacket(call, p, tcp->level, tcp->keysched, tcp->ivec, cd);
}

int rxkad_CheckPacket(RxSecurityObject *obj, RxCall *call, RxPacket *p)
{
    RxkadClientData *tcp = rxkad_tcp(obj);
    RxkadConnData *cd = (RxkadConnData *)call->conn->securityData;

    if (cd == NULL)
        return RXKAD_E_STATE;
    return rxkad_UnsealPacket(call, p, tcp->level, tcp->keysched, tcp->ivec, cd);
}

// Turns the challenge packet into the response in place: reads the nonce and wanted level, builds
// the fixed part in resp, then writes it and the ticket over the packet's data.
int rxkad_GetResponse(RxSecurityObject *obj, RxConnection *conn, RxPacket *p)
{
    RxkadClientData *tcp = rxkad_tcp(obj);
    uint8_t resp[RXKAD_V2_RESPONSE_SIZE], chal[RXKAD_V2_CHALLENGE_SIZE], iv[8];
    uint32_t first, nonce, level, rlen, total, cap;
    int32_t callNumbers[RX_MAXCALLS];
    int v2, i;

    if (!(tcp->flags & RXKAD_CLIENT_OBJECT))
        return RXKAD_E_STATE;
    // The form is told by the size of the data in the first buffer: 8 bytes is an old challenge,
    // 16 a version 2 one. 12 bytes counts as version 2 and is then refused as too short.
    first = p->wirevec[1].iov_len < p->length ? p->wirevec[1].iov_len : p->length;
    v2 = first > RXKAD_OLD_CHALLENGE_SIZE;
    if (p->length < (v2 ? RXKAD_V2_CHALLENGE_SIZE : RXKAD_OLD_CHALLENGE_SIZE))
        return RXKAD_E_PACKET_SHORT;
    rx_packetread(p, 0, v2 ? RXKAD_V2_CHALLENGE_SIZE : RXKAD_OLD_CHALLENGE_SIZE, (char *)chal);
    if (v2) {
        nonce = rxkad_get32(chal + 4);
        level = rxkad_get32(chal + 8);
    } else {
        nonce = rxkad_get32(chal);
        level = rxkad_get32(chal + 4);
    }
    // The server may ask for less protection than the object gives, not for more.
    if (level > tcp->level)
        return RXKAD_E_LEVEL;

    if (v2) {
        rxi_GetCallNumberVector(conn, callNumbers);
        for (i = 0; i < RX_MAXCALLS; i++)
            if (callNumbers[i] < 0)
                return RXKAD_E_STATE;
        // The checksum field at 16 must be zero while the sum is taken, and the unused word at 4
        // must not carry stack bytes.
        memset(resp, 0, sizeof resp);
        rxkad_put32(resp, 2);
        rxkad_put32(resp + 8, conn->epoch);
        rxkad_put32(resp + 12, conn->cid & RX_CIDMASK);
        rxkad_put32(resp + 20, conn->securityIndex);
        for (i = 0; i < RX_MAXCALLS; i++)
            rxkad_put32(resp + 24 + 4 * i, (uint32_t)callNumbers[i]);
        rxkad_put32(resp + 40, nonce + 1);
        rxkad_put32(resp + 44, tcp->level);
        rxkad_put32(resp + 48, tcp->kvno);
        rxkad_put32(resp + 52, tcp->ticketLen);
        // Summed over all 56 bytes before encryption, because the field itself lies in the
        // encrypted range.
        rxkad_put32(resp + 16, rxkad_ResponseCksum(resp, sizeof resp));
        memcpy(iv, tcp->ivec, sizeof iv);
        // Covers bytes 8 to 47, from the epoch to the level. The key version and ticket length at
        // 48 and 52 stay readable, since the server needs them to open the ticket that holds the
        // session key.
        fc_cbc_encrypt(resp + 8, resp + 8, 40, tcp->keysched, iv, FC_ENCRYPT);
        rlen = RXKAD_V2_RESPONSE_SIZE;
    } else {
        rxkad_put32(resp, nonce + 1);
        rxkad_put32(resp + 4, tcp->level);
        rxkad_put32(resp + 8, tcp->kvno);
        rxkad_put32(resp + 12, tcp->ticketLen);
        // Only the first 8 bytes, nonce and level, are encrypted in the old form.
        fc_ecb_encrypt(resp, resp, tcp->keysched, FC_ENCRYPT);
        rlen = RXKAD_OLD_RESPONSE_SIZE;
    }

    total = rlen + tcp->ticketLen;
    // The stored ticket was limited for the 16-byte old response. With the 56-byte one, a ticket
    // above 16300 bytes is refused here.
    if (total > RXKAD_MAX_RESPONSE)
        return RXKAD_E_PACKET_SHORT;
    cap = rxi_PacketCapacity(p);
    // Adds buffers when the challenge packet is too small for the answer; a result above zero is
    // taken as a shortage.
    if (total > cap && rxi_AllocDataBuf(p, (int)(total - cap), RX_PACKET_CLASS_RECEIVE) > 0)
        return RXKAD_E_PACKET_SHORT;
    rx_packetwrite(p, 0, (int)rlen, (const char *)resp);
    rx_packetwrite(p, rlen, (int)tcp->ticketLen, tcp->ticket);
    p->length = (uint16_t)total;
    return 0;
}

// Flags are ORed into what st already holds. Without connection data only bit 1 is added, and the
// counters in st are left as they were.
int rxkad_GetStats(RxSecurityObject *obj, RxConnection *conn, rx_securityObjectStats *st)
{
    RxkadClientData *tcp = rxkad_tcp(obj);
    RxkadConnData *cd = conn != NULL ? (RxkadConnData *)conn->securityData : NULL;

    st->type = 3;
    st->level = tcp->level;
    if (cd == NULL) {
        st->flags |= 1;
        return 0;
    }
    if (cd->cksumSeen)
        st->flags |= 8;
    st->packetsReceived = cd->packetsReceived;
    st->packetsSent = cd->packetsSent;
    st->bytesReceived = cd->bytesReceived;
    st->bytesSent = cd->bytesSent;
    return 0;
}
