// The client side of the authentication agent protocol.
#ifndef KERWIN_AUTHFD_H
#define KERWIN_AUTHFD_H

#include <cstdint>
#include <sys/types.h>

#include "buffer.h"
#include "rsa.h"

#define AGENT_REQUEST_IDENTITIES 1
#define AGENT_IDENTITIES_ANSWER 2
#define AGENT_RSA_CHALLENGE 3
#define AGENT_RSA_RESPONSE 4
#define AGENT_FAILURE 5
#define AGENT_SUCCESS 6
#define AGENT_ADD_IDENTITY 7
#define AGENT_REMOVE_IDENTITY 8
#define AGENT_REMOVE_ALL_IDENTITIES 9

// Checked against the length prefix of a reply, before the buffer grows to hold it.
#define AGENT_MAX_REPLY 30720
#define AGENT_MAX_IDENTITIES 1024
#define KERWIN_AUTHSOCKET_ENV_NAME "KERWIN_AUTH_SOCK"

// One open agent connection, with the state of a listing in progress.
struct AuthenticationConnection {
  int32_t fd;
  // Holds the current request and is then overwritten by its reply.
  Buffer packet;
  // The unread rest of the last identity list, separate from packet so that other requests leave
  // it alone.
  Buffer identities;
  // Entries still to be handed out, not the total; it falls by one with each entry decoded.
  int32_t num_identities;
};

// The real user id at program start; each program defines it.
extern uid_t original_real_uid;

int kerwin_get_authentication_fd(void);
int kerwin_get_authentication_connection_fd(void);
AuthenticationConnection *kerwin_get_authentication_connection(void);
void kerwin_close_authentication_connection(AuthenticationConnection *auth);
// Must come before kerwin_get_next_identity, which returns 0 on a fresh connection. A comment
// returned by either belongs to the caller.
int kerwin_get_first_identity(AuthenticationConnection *auth, unsigned int *bitsp, mpz_t e,
                              mpz_t n, char **comment);
int kerwin_get_next_identity(AuthenticationConnection *auth, unsigned int *bitsp, mpz_t e,
                             mpz_t n, char **comment);
int kerwin_decrypt_challenge(AuthenticationConnection *auth, unsigned int bits, const mpz_t e,
                             const mpz_t n, const mpz_t challenge,
                             const unsigned char session_id[16], unsigned int response_type,
                             unsigned char response[16]);
// key must hold all of n, e, d, u, p and q, and comment must not be null.
int kerwin_add_identity(AuthenticationConnection *auth, RSAPrivateKey *key,
                        const char *comment);
int kerwin_remove_identity(AuthenticationConnection *auth, RSAPublicKey *key);
int kerwin_remove_all_identities(AuthenticationConnection *auth);

#endif
