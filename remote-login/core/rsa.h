// RSA on GMP for the key exchange and RSA authentication.
#ifndef KERWIN_RSA_H
#define KERWIN_RSA_H

#include <cstddef>
#include <cstdint>
#include <gmp.h>

#include "randoms.h"

// Declares the RSA keys, the operations on them and the helpers they share. Both key structures
// own GMP numbers: rsa_generate_key sets them up, and the clear functions release them. rsa_public
// and rsa_private are the bare operations, while the encrypt and decrypt pair adds and removes
// random padding around them.
struct RSAPublicKey {
  uint32_t bits;
  mpz_t e;
  mpz_t n;
};

// p, q and u let rsa_private work without n. Swapping p and q without computing u again would
// break it.
struct RSAPrivateKey {
  uint32_t bits;
  mpz_t n;
  mpz_t e;
  // Inverse of e modulo the least common multiple of p - 1 and q - 1.
  mpz_t d;
  mpz_t u; // p^-1 mod q
  mpz_t p; // smaller prime
  mpz_t q; // larger prime
};

void rsa_set_mp_memory_allocation(void);
void rsa_set_verbose(int flag);
void rsa_generate_key(RSAPrivateKey *prv, RSAPublicKey *pub,
                      RandomState *random_state, unsigned int bits);
void rsa_clear_private_key(RSAPrivateKey *prv);
void rsa_clear_public_key(RSAPublicKey *pub);
void rsa_public(mpz_t output, const mpz_t input, const RSAPublicKey *pub);
void rsa_private(mpz_t output, const mpz_t input, const RSAPrivateKey *prv);
void rsa_public_encrypt(mpz_t output, const mpz_t input,
                        const RSAPublicKey *pub, RandomState *random_state);
void rsa_private_decrypt(mpz_t output, const mpz_t input,
                         const RSAPrivateKey *prv);
// Gives a value from 0 to 2^bits - 1.
void rsa_random_integer(mpz_t value, RandomState *random_state,
                        unsigned int bits);
void rsa_random_prime(mpz_t value, RandomState *random_state,
                      unsigned int bits);
void mpz_mod_inverse(mpz_t result, const mpz_t a, const mpz_t m);

// The memory functions given to GMP: every block is wiped before release.
void *rsa_realloc(void *ptr, size_t old_size, size_t new_size);
void rsa_free(void *ptr, size_t size);

// The odd primes from 3 to 8191, ended by 0.
#define SMALL_PRIMES_COUNT 1027
// The closing 0 is not part of SMALL_PRIMES_COUNT.
extern const unsigned int *const small_primes;

void mp_linearize_msb_first(unsigned char *buf, unsigned int len,
                            const mpz_t value);
void mp_unlinearize_msb_first(mpz_t value, const unsigned char *buf,
                              unsigned int len);
void compute_session_id(unsigned char session_id[16],
                        const unsigned char cookie[8],
                        unsigned int host_key_bits, const mpz_t host_key_n,
                        unsigned int server_key_bits,
                        const mpz_t server_key_n);

#endif
