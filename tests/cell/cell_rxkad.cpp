/* The test cell's server side of the ticket class: it challenges, checks
 * the response against its own tickets and then seals and checks packets
 * as the client does. */
#include "tests/cell/cell_rxkad.h"

#include <stdlib.h>
#include <string.h>

#include <random>

#include "rx/rx_clock.h"

// Implements the server half of a ticket-based Rx security class through a table of callbacks. The
// object carries the server key and policy, and each connection gets its own state for the nonce,
// session key and level. A challenge stores a fresh nonce, and the response must return it under
// the session key found in the ticket. Only when that succeeds is the connection marked
// authenticated, which the packet callbacks require before they seal or unseal. The object lives
// until its creator's reference and those of its connections are dropped.
static cell_rxkadServer *srv(RxSecurityObject *obj)
{
    return (cell_rxkadServer *)obj->privateData;
}

static cell_rxkadConn *sconn(RxConnection *conn)
{
    return (cell_rxkadConn *)conn->securityData;
}

void cell_MakeTicket(const uint8_t serverKey[8], const uint8_t sessionKey[8], uint32_t uid,
                     uint32_t expires, uint32_t kvno, char *ticket, uint32_t len)
{
    uint8_t body[24], iv[8];
    fc_KeySchedule s;

    // Fills the whole ticket first, so bytes past the 28 written below are fixed padding.
    memset(ticket, 0x5a, len);
    memcpy(ticket, "YXTK", 4);
    memcpy(body, sessionKey, 8);
    rxkad_put32(body + 8, uid);
    rxkad_put32(body + 12, expires);
    rxkad_put32(body + 16, kvno);
    rxkad_put32(body + 20, 0);
    fc_keysched(serverKey, s);
    // The server key is also the starting vector; cell_ReadTicket has to begin with the same one
    // to recover the session key.
    memcpy(iv, serverKey, 8);
    fc_cbc_encrypt(body, (uint8_t *)ticket + 4, 24, s, iv, FC_ENCRYPT);
}

/* the session key, user and expiry of a ticket; 0 when it is not ours */
static int cell_ReadTicket(cell_rxkadServer *s, const uint8_t *t, uint32_t len, uint8_t key[8],
                           uint32_t *uid, uint32_t *expires)
{
    uint8_t body[24], iv[8];

    if (len < CELL_TICKET_MIN || memcmp(t, "YXTK", 4) != 0)
        return 0;
    memcpy(iv, s->serverKey, 8);
    fc_cbc_encrypt(t + 4, body, 24, s->keysched, iv, FC_DECRYPT);
    // The sealed zero word shows that the ticket was opened with the right key. The key version
    // before it is not compared.
    if (rxkad_get32(body + 20) != 0)
        return 0;
    memcpy(key, body, 8);
    *uid = rxkad_get32(body + 8);
    *expires = rxkad_get32(body + 12);
    return 1;
}

static int cell_Close(RxSecurityObject *obj)
{
    if (--obj->refCount > 0)
        return 0;
    memset(obj->privateData, 0, sizeof(cell_rxkadServer));
    free(obj->privateData);
    free(obj);
    return 0;
}

static int cell_NewConnection(RxSecurityObject *obj, RxConnection *conn)
{
    // A second call is refused, so a connection has one state block and holds one reference.
    if (conn->securityData != NULL)
        return RXKAD_E_STATE;
    conn->securityData = calloc(1, sizeof(cell_rxkadConn));
    obj->refCount++;
    return 0;
}

static int cell_DestroyConnection(RxSecurityObject *obj, RxConnection *conn)
{
    if (conn->securityData != NULL) {
        memset(conn->securityData, 0, sizeof(cell_rxkadConn));
        free(conn->securityData);
        conn->securityData = NULL;
    }
    // Returns the reference taken in cell_NewConnection. This may free obj, so it must not be used
    // afterwards.
    return cell_Close(obj);
}

static int cell_CheckAuthentication(RxSecurityObject *, RxConnection *conn)
{
    cell_rxkadConn *c = sconn(conn);
    return c != NULL && c->authenticated ? 0 : 1;
}

static int cell_CreateChallenge(RxSecurityObject *, RxConnection *conn)
{
    /* both listeners make server connections, each on a thread of its own */
    static thread_local std::mt19937 gen(std::random_device{}());
    cell_rxkadConn *c = sconn(conn);
    c->nonce = (uint32_t)gen();
    // A new challenge cancels earlier authentication, and packets are refused until a response to
    // the new nonce passes.
    c->authenticated = 0;
    return 0;
}

static int cell_GetChallenge(RxSecurityObject *obj, RxConnection *conn, RxPacket *p)
{
    cell_rxkadServer *s = srv(obj);
    cell_rxkadConn *c = sconn(conn);
    uint8_t b[16];

    if (s->challengeForm == CELL_CHALLENGE_OLD) {
        rxkad_put32(b, c->nonce);
        rxkad_put32(b + 4, (uint32_t)s->minLevel);
        rx_packetwrite(p, 0, 8, (const char *)b);
        p->length = 8;
    } else {
        rxkad_put32(b, 2);
        rxkad_put32(b + 4, c->nonce);
        rxkad_put32(b + 8, (uint32_t)s->minLevel);
        rxkad_put32(b + 12, 0);
        rx_packetwrite(p, 0, 16, (const char *)b);
        p->length = 16;
    }
    return 0;
}

static int cell_CheckResponse(RxSecurityObject *obj, RxConnection *conn, RxPacket *p)
{
    cell_rxkadServer *s = srv(obj);
    cell_rxkadConn *c = sconn(conn);
    uint8_t r[RXKAD_V2_RESPONSE_SIZE], key[8], iv[8];
    uint32_t rlen, nonce, level, tlen, uid, expires;
    int v2;
    struct clock now;

    if (p->length < RXKAD_OLD_RESPONSE_SIZE)
        return RXKAD_E_PACKET_SHORT;
    rx_packetread(p, 0, 8, (char *)r);
    // The form is read from the response itself, not from challengeForm. An old response begins
    // with sealed bytes, so it is taken for the new form only if it is long enough and those bytes
    // happen to read 2 and 0.
    v2 = p->length >= RXKAD_V2_RESPONSE_SIZE && rxkad_get32(r) == 2 && rxkad_get32(r + 4) == 0;
    rlen = v2 ? RXKAD_V2_RESPONSE_SIZE : RXKAD_OLD_RESPONSE_SIZE;
    rx_packetread(p, 0, (int)rlen, (char *)r);
    tlen = rxkad_get32(r + rlen - 4);
    // rlen never exceeds the packet length here, so the subtraction cannot wrap. Adding rlen to a
    // tlen such as 0xffffffff would wrap and let it through.
    if (tlen > (uint32_t)p->length - rlen)
        return RXKAD_E_PACKET_SHORT;
    // Asks for at least one byte, as malloc(0) may return NULL; an empty ticket is then refused by
    // its length.
    uint8_t *ticket = (uint8_t *)malloc(tlen ? tlen : 1);
    rx_SlowReadPacket(p, rlen, (int)tlen, (char *)ticket);
    int ok = cell_ReadTicket(s, ticket, tlen, key, &uid, &expires);
    free(ticket);
    if (!ok)
        return RXKAD_E_SEALED;
    fc_keysched(key, c->sched);
    memcpy(c->ivec, key, 8);

    if (v2) {
        memcpy(iv, key, 8);
        // Bytes 8 to 47 are sealed: epoch, connection id, checksum, security index, four call
        // numbers, nonce and level.
        fc_cbc_encrypt(r + 8, r + 8, 40, c->sched, iv, FC_DECRYPT);
        uint32_t sum = rxkad_get32(r + 16);
        // The checksum is computed with its own field as zero, so the field is saved and cleared
        // before comparing. The epoch, id and index then tie the response to this connection.
        rxkad_put32(r + 16, 0);
        if (sum != rxkad_ResponseCksum(r, sizeof r) || rxkad_get32(r + 8) != conn->epoch ||
            rxkad_get32(r + 12) != (conn->cid & RX_CIDMASK) ||
            rxkad_get32(r + 20) != conn->securityIndex)
            return RXKAD_E_SEALED;
        // Call numbers must not be negative as signed values; 0x80000000 is refused.
        for (int i = 0; i < RX_MAXCALLS; i++)
            if ((int32_t)rxkad_get32(r + 24 + 4 * i) < 0)
                return RXKAD_E_SEALED;
        nonce = rxkad_get32(r + 40);
        level = rxkad_get32(r + 44);
    } else {
        fc_ecb_encrypt(r, r, c->sched, FC_DECRYPT);
        nonce = rxkad_get32(r);
        level = rxkad_get32(r + 4);
    }
    // The sum is unsigned and wraps, so a nonce of 0xffffffff expects 0.
    if (nonce != c->nonce + 1)
        return RXKAD_E_SEALED;
    // The unsigned test comes first and stops huge values before the signed cast. With a minimum
    // of 1, level 0 is refused and 1 and 2 pass.
    if (level > rxkad_crypt || (int32_t)level < s->minLevel)
        return RXKAD_E_LEVEL;
    clock_GetTime(&now);
    // An expiry of 0 means no limit, and a ticket is still good during its expiry second. The time
    // is checked here, not for each packet.
    if (expires != 0 && expires < now.sec)
        return RXKAD_E_EXPIRED;

    c->level = (int32_t)level;
    c->uid = uid;
    c->expires = expires;
    // Needs the session schedule and vector stored above.
    rxkad_DeriveXORInfo(conn, c->sched, c->ivec, c->cd.xorv);
    conn->securityHeaderSize = level == rxkad_auth ? 4 : level == rxkad_crypt ? 8 : 0;
    conn->securityMaxTrailerSize = conn->securityHeaderSize;
    // Set last, after the level, keys and header sizes that the packet callbacks depend on.
    c->authenticated = 1;
    return 0;
}

static int cell_PreparePacket(RxSecurityObject *, RxCall *call, RxPacket *p)
{
    cell_rxkadConn *c = sconn(call->conn);
    if (c == NULL || !c->authenticated)
        return RXKAD_E_STATE;
    return rxkad_SealPacket(call, p, c->level, c->sched, c->ivec, &c->cd);
}

static int cell_CheckPacket(RxSecurityObject *, RxCall *call, RxPacket *p)
{
    cell_rxkadConn *c = sconn(call->conn);
    if (c == NULL || !c->authenticated)
        return RXKAD_E_STATE;
    return rxkad_UnsealPacket(call, p, c->level, c->sched, c->ivec, &c->cd);
}

static int cell_GetStats(RxSecurityObject *obj, RxConnection *conn, rx_securityObjectStats *st)
{
    cell_rxkadConn *c = conn != NULL ? sconn(conn) : NULL;
    st->type = 3;
    st->level = (uint8_t)(c != NULL ? c->level : srv(obj)->minLevel);
    if (c == NULL) {
        // Flags are added to what st already holds: 1 for no connection state, 2 for
        // authenticated, 8 for a packet checksum seen.
        st->flags |= 1;
        return 0;
    }
    if (c->authenticated)
        st->flags |= 2;
    if (c->cd.cksumSeen)
        st->flags |= 8;
    st->expires = c->expires;
    st->packetsReceived = c->cd.packetsReceived;
    st->packetsSent = c->cd.packetsSent;
    st->bytesReceived = c->cd.bytesReceived;
    st->bytesSent = c->cd.bytesSent;
    return 0;
}

static RxSecurityOps cell_rxkad_server_ops = {
    cell_Close,          cell_NewConnection,      cell_PreparePacket,     NULL,
    cell_CheckAuthentication, cell_CreateChallenge, cell_GetChallenge,   NULL,
    cell_CheckResponse,  cell_CheckPacket,        cell_DestroyConnection, cell_GetStats,
    NULL,                NULL,                    NULL,
};

RxSecurityObject *cell_rxkad_NewServerSecurityObject(int32_t minLevel, const uint8_t serverKey[8],
                                                     int32_t challengeForm)
{
    RxSecurityObject *obj = (RxSecurityObject *)calloc(1, sizeof *obj);
    cell_rxkadServer *s = (cell_rxkadServer *)calloc(1, sizeof *s);

    memcpy(s->serverKey, serverKey, 8);
    fc_keysched(serverKey, s->keysched);
    s->minLevel = minLevel;
    s->challengeForm = challengeForm;
    obj->ops = &cell_rxkad_server_ops;
    obj->privateData = s;
    // This reference belongs to the creator; with two connections open the count is 3.
    obj->refCount = 1;
    return obj;
}

int32_t cell_rxkad_ConnUser(RxConnection *conn)
{
    cell_rxkadConn *c;

    // The table's address identifies this class. It must be checked before sconn, because another
    // class's connection may keep different data there.
    if (conn->securityObject == NULL || conn->securityObject->ops != &cell_rxkad_server_ops)
        return -1;
    c = sconn(conn);
    return c != NULL && c->authenticated ? (int32_t)c->uid : -1;
}

int32_t cell_rxkad_ConnLevel(RxConnection *conn)
{
    if (conn->securityObject == NULL || conn->securityObject->ops != &cell_rxkad_server_ops)
        return -1;
    cell_rxkadConn *c = sconn(conn);
    // Level 0 is a valid answer, so callers must test for -1 rather than for zero.
    return c != NULL && c->authenticated ? c->level : -1;
}
