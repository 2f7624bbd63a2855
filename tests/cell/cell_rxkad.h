/* The test cell's server side of the ticket class, and its ticket format.
 *
 * A ticket is "YXTK" followed by 24 bytes sealed (fcrypt, chaining mode)
 * under the cell's server key: the session key, the user id, the expiry
 * (seconds), the key version and 4 zero bytes.  Anything after those 28
 * bytes is ignored, so tests can make tickets of any length. */
#ifndef YEX_TESTS_CELL_CELL_RXKAD_H
#define YEX_TESTS_CELL_CELL_RXKAD_H

#include <stdint.h>

#include "rx/rx.h"
#include "rxkad/rxkad.h"

#define CELL_TICKET_MIN 28
#define RXKAD_E_EXPIRED 19270409

/* the challenge forms the server sends */
#define CELL_CHALLENGE_NEW 2
#define CELL_CHALLENGE_OLD 1

struct cell_rxkadServer {
    uint8_t serverKey[8];
    fc_KeySchedule keysched;
    int32_t minLevel;
    int32_t challengeForm;
};

/* what the server knows of one connection */
struct cell_rxkadConn {
    RxkadConnData cd;
    int authenticated;
    uint32_t nonce;
    int32_t level;
    uint32_t uid;
    uint32_t expires;
    fc_KeySchedule sched;
    uint8_t ivec[8];
};

RxSecurityObject *cell_rxkad_NewServerSecurityObject(int32_t minLevel, const uint8_t serverKey[8],
                                                     int32_t challengeForm);
/* writes a ticket of len bytes (at least CELL_TICKET_MIN) */
void cell_MakeTicket(const uint8_t serverKey[8], const uint8_t sessionKey[8], uint32_t uid,
                     uint32_t expires, uint32_t kvno, char *ticket, uint32_t len);
/* the user a server connection authenticated as; -1 when it did not */
int32_t cell_rxkad_ConnUser(RxConnection *conn);
/* the level of an authenticated server connection; -1 when it is not */
int32_t cell_rxkad_ConnLevel(RxConnection *conn);

#endif
