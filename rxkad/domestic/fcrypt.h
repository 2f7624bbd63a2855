/* fcrypt: a 64-bit block cipher with a 56-bit key, in the ticket class's
 * chaining mode. */
#ifndef YEX_RXKAD_FCRYPT_H
#define YEX_RXKAD_FCRYPT_H

#include <stdint.h>

#define FC_ENCRYPT 1
#define FC_DECRYPT 0
#define FC_ROUNDS 16

typedef uint32_t fc_KeySchedule[FC_ROUNDS];
typedef uint8_t fc_InitializationVector[8];

int fc_keysched(const uint8_t key[8], fc_KeySchedule schedule);
/* one block; in and out may be the same */
int fc_ecb_encrypt(const uint8_t in[8], uint8_t out[8], const fc_KeySchedule schedule,
                   int encrypt);
/* length bytes in chaining mode; on encryption a final partial block is
 * completed with zero bytes and written whole, so out must hold length
 * rounded up to 8.  iv is the caller's copy and is updated. */
int fc_cbc_encrypt(const uint8_t *in, uint8_t *out, uint32_t length,
                   const fc_KeySchedule schedule, uint8_t iv[8], int encrypt);

#endif
