/* The ticket class end to end on packets: the client object against the
 * test cell's server side (challenge, response, tickets of its own format),
 * then data both ways at each level. */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "rx/rx.h"
#include "rxkad/rxkad.h"
#include "tests/cell/cell_rxkad.h"
#include "tests/rxsec/rxsectest.h"

namespace {

// Runs the client's ticket security object against the cell's server object by calling their
// operation tables directly, with no network between them. connect builds both ends, makes a
// ticket and carries one challenge and response across; send then prepares a packet at one end and
// checks it at the other. A test connects first, may send data, and calls release at the end, even
// after a refused response.
const uint8_t kServerKey[8] = {0x91, 0x13, 0x5e, 0x77, 0x20, 0xab, 0x4c, 0xf1};
const uint8_t kSession[8] = {0x3b, 0x5d, 0x11, 0x92, 0xe4, 0x07, 0xa8, 0xc6};
// Differs from kSession in the last byte, c8 for c6. The change is above the lowest bit, which the
// cipher's key schedule ignores, so the two really are different keys.
const uint8_t kOther[8] = {0x3b, 0x5d, 0x11, 0x92, 0xe4, 0x07, 0xa8, 0xc8};

// connect stores pointers from the calls to the connections inside this same struct, so an Ends
// must not be copied or moved once connected.
struct Ends {
    RxSecurityObject *client = nullptr, *server = nullptr;
    RxConnection cconn{}, sconn{};
    RxCall ccall{}, scall{};
};

class CellRxkadTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        rxi_InitLocks();
        // Drops packets left in the pool before filling it, so that a test starts from a known
        // supply.
        shutdown_rxpacket();
        rxi_MorePackets(40);
    }
    void TearDown() override
    {
        shutdown_rxpacket();
    }

    /* both ends of one connection; returns the server's answer to the
     * client's response */
    int connect(Ends &e, int clientLevel, int minLevel, int form, const uint8_t *clientKey,
                uint32_t expires = 0, uint32_t ticketLen = CELL_TICKET_MIN)
    {
        // The ticket is made under the server's key and carries the session key. The client gets
        // its session key separately, which is how a test can give it the wrong one.
        std::vector<char> ticket(ticketLen);
        cell_MakeTicket(kServerKey, kSession, 1001, expires, 3, ticket.data(), ticketLen);
        e.client = rxkad_NewClientSecurityObject(clientLevel, clientKey, 3, (int32_t)ticketLen,
                                                 ticket.data());
        e.server = cell_rxkad_NewServerSecurityObject(minLevel, kServerKey, form);
        e.cconn.securityIndex = e.sconn.securityIndex = RXKAD_SECURITY_INDEX;
        e.cconn.securityObject = e.client;
        e.sconn.securityObject = e.server;
        EXPECT_EQ(0, e.client->ops->op_NewConnection(e.client, &e.cconn));
        // Copied after the client's NewConnection and before the server's: the ends must agree on
        // epoch and cid, which rxkad works into its checksums.
        e.sconn.epoch = e.cconn.epoch;
        e.sconn.cid = e.cconn.cid;
        EXPECT_EQ(0, e.server->ops->op_NewConnection(e.server, &e.sconn));
        e.ccall.conn = &e.cconn;
        e.scall.conn = &e.sconn;
        e.cconn.callNumber[0] = 1;
        // Both calls point at one counter, so the two ends can't disagree on the call number.
        e.ccall.callNumber = e.scall.callNumber = &e.cconn.callNumber[0];

        EXPECT_EQ(1, e.server->ops->op_CheckAuthentication(e.server, &e.sconn));
        e.server->ops->op_CreateChallenge(e.server, &e.sconn);
        // One packet does both trips: the client reads the challenge from it and puts its response
        // in the same buffers. If the client refuses the challenge, its error is returned and the
        // server check is skipped.
        RxPacket *p = rxi_AllocPacket(RX_PACKET_CLASS_SPECIAL);
        e.server->ops->op_GetChallenge(e.server, &e.sconn, p);
        int rc = e.client->ops->op_GetResponse(e.client, &e.cconn, p);
        if (rc == 0)
            rc = e.server->ops->op_CheckResponse(e.server, &e.sconn, p);
        rxi_FreePacket(p);
        return rc;
    }
    void release(Ends &e)
    {
        // Connections go before the security objects they refer to.
        e.client->ops->op_DestroyConnection(e.client, &e.cconn);
        e.server->ops->op_DestroyConnection(e.server, &e.sconn);
        rxkad_Close(e.client);
        e.server->ops->op_Close(e.server);
    }
    /* a packet from one end to the other */
    int send(RxCall *from, RxSecurityObject *fo, RxCall *to, RxSecurityObject *too,
             const std::vector<uint8_t> &data, uint32_t seq, std::vector<uint8_t> *got)
    {
        RxPacket *p = rxi_AllocPacket(RX_PACKET_CLASS_SEND);
        // The data is written after the room for the security header, which op_PreparePacket fills
        // in. The length set below counts the data alone.
        uint32_t hdr = from->conn->securityHeaderSize;
        p->wirevec[1].iov_len = hdr + (uint32_t)data.size();
        rx_packetwrite(p, hdr, (int)data.size(), (const char *)data.data());
        p->length = (uint16_t)data.size();
        // Call number, sequence and cid must be in the header before op_PreparePacket, because the
        // packet checksum depends on them.
        p->header.callNumber = *from->callNumber;
        p->header.seq = seq;
        p->header.cid = from->conn->cid;
        fo->ops->op_PreparePacket(fo, from, p);
        int rc = too->ops->op_CheckPacket(too, to, p);
        if (rc == 0) {
            // The length is read again after the check, and must be back to the size of the data
            // without header or padding.
            got->resize(p->length);
            rx_packetread(p, to->conn->securityHeaderSize, p->length, (char *)got->data());
        }
        rxi_FreePacket(p);
        return rc;
    }
};

TEST_F(CellRxkadTest, BothChallengeFormsAtEveryLevel)
{
    for (int form : {CELL_CHALLENGE_NEW, CELL_CHALLENGE_OLD}) {
        for (int level : {rxkad_clear, rxkad_auth, rxkad_crypt}) {
            SCOPED_TRACE(testing::Message() << "form " << form << " level " << level);
            Ends e;
            ASSERT_EQ(0, connect(e, level, rxkad_clear, form, kSession));
            EXPECT_EQ(0, e.server->ops->op_CheckAuthentication(e.server, &e.sconn));
            EXPECT_EQ(1001, cell_rxkad_ConnUser(&e.sconn));
            EXPECT_EQ(e.cconn.securityHeaderSize, e.sconn.securityHeaderSize);
            // 300 is not a multiple of the 8-byte cipher block, so the encrypting level has to pad
            // and the receiver has to restore the length.
            std::vector<uint8_t> data(300), got;
            for (size_t i = 0; i < data.size(); i++)
                data[i] = (uint8_t)(i * 3);
            EXPECT_EQ(0, send(&e.ccall, e.client, &e.scall, e.server, data, 1, &got));
            EXPECT_EQ(data, got);
            EXPECT_EQ(0, send(&e.scall, e.server, &e.ccall, e.client, data, 1, &got));
            EXPECT_EQ(data, got);
            release(e);
        }
    }
}

TEST_F(CellRxkadTest, AWrongSessionKeyIsRefused)
{
    Ends e;
    // The server finds kSession in the ticket, but the response was sealed with the other key and
    // can't be opened. The connection must then still ask for authentication and have no user.
    EXPECT_EQ(RXKAD_E_SEALED, connect(e, rxkad_crypt, rxkad_clear, CELL_CHALLENGE_NEW, kOther));
    EXPECT_EQ(1, e.server->ops->op_CheckAuthentication(e.server, &e.sconn));
    EXPECT_EQ(-1, cell_rxkad_ConnUser(&e.sconn));
    release(e);
    Ends o;
    EXPECT_EQ(RXKAD_E_SEALED, connect(o, rxkad_auth, rxkad_clear, CELL_CHALLENGE_OLD, kOther));
    release(o);
}

TEST_F(CellRxkadTest, LevelsExpiryAndLongTickets)
{
    Ends low;
    // The client offers a clear connection while the server demands at least rxkad_auth.
    EXPECT_EQ(RXKAD_E_LEVEL, connect(low, rxkad_clear, rxkad_auth, CELL_CHALLENGE_NEW, kSession));
    release(low);
    Ends old;
    // 1600000000 is a time in September 2020, so the ticket has run out; the default of 0 in the
    // other cases does not expire.
    EXPECT_EQ(RXKAD_E_EXPIRED,
              connect(old, rxkad_auth, rxkad_clear, CELL_CHALLENGE_NEW, kSession, 1600000000));
    release(old);
    Ends big;
    EXPECT_EQ(0, connect(big, rxkad_auth, rxkad_clear, CELL_CHALLENGE_NEW, kSession, 0, 2000));
    release(big);
}

}  // namespace
