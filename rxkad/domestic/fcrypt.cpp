/* fcrypt.  The halves of a block are big-endian words; the round function
 * looks each byte of its input up in its own table and rotates the result. */
#include "rxkad/domestic/fcrypt.h"

#include <string.h>

#include "rxkad/domestic/fcrypt_tables.h"

// Encrypts and decrypts 8-byte blocks under a 56-bit key, singly or chained. fc_keysched first
// expands the key into one word per round; fc_ecb_encrypt mixes the two halves of a block with
// those words through fc_F, and fc_cbc_encrypt calls it for each block while carrying the chaining
// value in iv. No state is kept between calls except what the caller holds in the schedule and iv.
static inline uint32_t fc_get32(const uint8_t *b)
{
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

static inline void fc_put32(uint8_t *b, uint32_t v)
{
    b[0] = (uint8_t)(v >> 24);
    b[1] = (uint8_t)(v >> 16);
    b[2] = (uint8_t)(v >> 8);
    b[3] = (uint8_t)v;
}

static inline uint32_t fc_F(uint32_t x)
{
    uint32_t r = ((uint32_t)fc_sbox0[x >> 24] << 8) | (uint32_t)fc_sbox1[(x >> 16) & 0xff] |
                 ((uint32_t)fc_sbox2[(x >> 8) & 0xff] << 16) | ((uint32_t)fc_sbox3[x & 0xff] << 24);
    // Rotates right by 5: 0x00000020 becomes 0x00000001, and 0x00000001 becomes 0x08000000.
    return (r << 27) | (r >> 5);
}

int fc_keysched(const uint8_t key[8], fc_KeySchedule schedule)
{
    const uint64_t mask56 = (1ull << 56) - 1;
    uint64_t k = 0;
    int i;

    // The low bit of each key byte is dropped, so eight bytes give 8 x 7 = 56 bits, key[0]
    // topmost.
    for (i = 0; i < 8; i++)
        k = (k << 7) | (uint64_t)(key[i] >> 1);
    // Each round takes the low 32 bits, then the whole 56-bit value turns right by 11; the mask
    // drops what the left shift pushes above bit 55.
    for (i = 0; i < FC_ROUNDS; i++) {
        schedule[i] = (uint32_t)k;
        k = ((k >> 11) | (k << (56 - 11))) & mask56;
    }
    return 0;
}

int fc_ecb_encrypt(const uint8_t in[8], uint8_t out[8], const fc_KeySchedule sched, int encrypt)
{
    uint32_t L = fc_get32(in), R = fc_get32(in + 4);
    int i;

    if (encrypt) {
        for (i = 0; i < 8; i++) {
            L ^= fc_F(R ^ sched[2 * i]);
            R ^= fc_F(L ^ sched[2 * i + 1]);
        }
    } else {
        // Each step XORs one half with a value made from the other, so repeating the steps in
        // reverse order undoes them without inverting fc_F.
        for (i = 7; i >= 0; i--) {
            R ^= fc_F(L ^ sched[2 * i + 1]);
            L ^= fc_F(R ^ sched[2 * i]);
        }
    }
    fc_put32(out, L);
    fc_put32(out + 4, R);
    return 0;
}

int fc_cbc_encrypt(const uint8_t *in, uint8_t *out, uint32_t length, const fc_KeySchedule sched,
                   uint8_t iv[8], int encrypt)
{
    uint8_t p[8], c[8];
    uint32_t off, i, n;

    for (off = 0; off < length; off += 8) {
        // A length of 13 gives n = 8, then n = 5.
        n = length - off < 8 ? length - off : 8;
        if (encrypt) {
            memset(p, 0, sizeof p);
            memcpy(p, in + off, n);
            for (i = 0; i < 8; i++)
                c[i] = p[i] ^ iv[i];
            fc_ecb_encrypt(c, c, sched, FC_ENCRYPT);
            // The next chaining value is plaintext XOR ciphertext, not the ciphertext alone as in
            // plain CBC.
            for (i = 0; i < 8; i++)
                iv[i] = p[i] ^ c[i];
            memcpy(out + off, c, 8);
        } else {
            memset(c, 0, sizeof c);
            // The ciphertext is kept in c because iv needs it after decryption, and out may
            // already have overwritten in.
            memcpy(c, in + off, n);
            fc_ecb_encrypt(c, p, sched, FC_DECRYPT);
            for (i = 0; i < 8; i++) {
                p[i] ^= iv[i];
                iv[i] = p[i] ^ c[i];
            }
            memcpy(out + off, p, n);
        }
    }
    return 0;
}
