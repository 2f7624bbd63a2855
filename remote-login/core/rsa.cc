/*
 * Generates RSA keys and performs the public and private operations, with and without padding.
 * rsa_generate_key draws two primes from rsa_random_prime, derives the exponents and tries the
 * pair both ways before it accepts it. rsa_public_encrypt pads its input and calls rsa_public;
 * rsa_private_decrypt calls rsa_private and strips the padding. Random bytes come from the
 * caller's RandomState, and bad keys or blocks end in fatal. With the memory functions installed,
 * GMP wipes the numbers it releases.
 */
#include "rsa.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "xmalloc.h"

static int rsa_verbose = 0;

// The sieve table follows from its rule, so it is computed by the compiler.
static constexpr std::array<unsigned int, SMALL_PRIMES_COUNT + 1>
make_small_primes()
{
  std::array<unsigned int, SMALL_PRIMES_COUNT + 1> table{};
  unsigned int count = 0;
  for (unsigned int n = 3; n <= 8191; n += 2) {
    bool prime = true;
    // Trying divisors up to the square root is enough: 91 falls to 7, and 9 to 3 because the
    // comparison includes equality.
    for (unsigned int d = 3; d * d <= n; d += 2)
      if (n % d == 0) {
        prime = false;
        break;
      }
    if (prime)
      table[count++] = n;
  }
  table[count] = 0;
  return table;
}
static constexpr auto small_primes_table = make_small_primes();
// A wrong SMALL_PRIMES_COUNT stops the build: one too small makes the table overflow during
// constant evaluation, one too large leaves a 0 where 8191 is expected.
static_assert(small_primes_table[SMALL_PRIMES_COUNT - 1] == 8191 &&
                  small_primes_table[SMALL_PRIMES_COUNT] == 0,
              "1027 odd primes up to 8191");
const unsigned int *const small_primes = small_primes_table.data();

static void *rsa_alloc(size_t size)
{
  return xmalloc(size);
}

// Always moves the block, because a plain realloc could release the old one with secret digits
// still in it.
void *rsa_realloc(void *ptr, size_t old_size, size_t new_size)
{
  void *new_ptr = xmalloc(new_size);
  memcpy(new_ptr, ptr, old_size < new_size ? old_size : new_size);
  xfree_wipe(ptr, old_size);
  return new_ptr;
}

void rsa_free(void *ptr, size_t size)
{
  xfree_wipe(ptr, size);
}

// Call this before the first GMP number is set up; otherwise blocks from GMP's former allocator
// would end up in rsa_free.
void rsa_set_mp_memory_allocation(void)
{
  mp_set_memory_functions(rsa_alloc, rsa_realloc, rsa_free);
}

void rsa_set_verbose(int flag)
{
  rsa_verbose = flag;
}

static void verbose(const char *text)
{
  if (rsa_verbose) {
    fputs(text, stderr);
    fflush(stderr);
  }
}

// The extended gcd gives s with a*s + m*t = g, and s may be negative, hence the final mod. For a =
// 3 and m = 7, s is -2 and the result 5, as 15 mod 7 is 1. The result is an inverse only if a and
// m are coprime, which the caller must ensure.
void mpz_mod_inverse(mpz_t result, const mpz_t a, const mpz_t m)
{
  mpz_t g, s;
  mpz_init(g);
  mpz_init(s);
  mpz_gcdext(g, s, NULL, a, m);
  mpz_mod(result, s, m);
  mpz_clear(g);
  mpz_clear(s);
}

void rsa_random_integer(mpz_t value, RandomState *random_state,
                        unsigned int bits)
{
  unsigned int bytes = (bits + 7) / 8;
  unsigned char *buf = (unsigned char *)xmalloc(bytes ? bytes : 1);
  for (unsigned int i = 0; i < bytes; i++)
    buf[i] = (unsigned char)random_get_byte(random_state);
  mpz_import(value, bytes, 1, 1, 1, 0, buf);
  // Cuts off the surplus bits of the first byte: for 10 bits two bytes are drawn and the value
  // ends up in 0 to 1023. The top bit may be 0.
  mpz_fdiv_r_2exp(value, value, bits);
  xfree_wipe(buf, bytes ? bytes : 1);
}

// Starts at a random odd number and walks upwards by 2 until a candidate passes the sieve, a
// Fermat test and GMP's own test. Needs at least 2 bits.
void rsa_random_prime(mpz_t value, RandomState *random_state,
                      unsigned int bits)
{
  unsigned int residues[SMALL_PRIMES_COUNT];
  mpz_t start, candidate, two, power;
  mpz_init(start);
  mpz_init(candidate);
  mpz_init_set_ui(two, 2);
  mpz_init(power);

  for (;;) {
    rsa_random_integer(start, random_state, bits);
    // With the two top bits set each prime is at least 3/4 of its power of two, so a product of
    // two is at least 9/16 and keeps the full key length.
    mpz_setbit(start, bits - 1);
    mpz_setbit(start, bits - 2);
    mpz_setbit(start, 0);

    // A short candidate could itself be in the table and would be rejected for its residue 0, so
    // the sieve is left out.
    int sieve = bits > 15;
    if (sieve)
      for (unsigned int i = 0; i < SMALL_PRIMES_COUNT; i++)
        residues[i] = (unsigned int)mpz_fdiv_ui(start, small_primes[i]);

    unsigned long difference;
    int found = 0;
    for (difference = 0;; difference += 2) {
      if (difference > 0x70000000) {
        verbose("rsa_random_prime: failed to find a prime, retrying.\n");
        break;
      }
      if (difference > 0 && sieve)
        for (unsigned int i = 0; i < SMALL_PRIMES_COUNT; i++) {
          // Follows the candidate without dividing the big number again. One subtraction is
          // enough: for prime 7, residue 6 becomes 8 and then 1.
          residues[i] += 2;
          if (residues[i] >= small_primes[i])
            residues[i] -= small_primes[i];
        }
      if (sieve) {
        unsigned int i;
        for (i = 0; i < SMALL_PRIMES_COUNT; i++)
          if (residues[i] == 0)
            break;
        if (i < SMALL_PRIMES_COUNT)
          continue;
      }
      verbose(".");
      mpz_add_ui(candidate, start, difference);
      // A prime n gives 2^n mod n = 2, so most composites drop out cheaply here. Some, such as
      // 341, pass as well, which is why the stronger test follows.
      mpz_powm(power, two, candidate, candidate);
      if (mpz_cmp_ui(power, 2) != 0)
        continue;
      verbose("+");
      if (!mpz_probab_prime_p(candidate, 20))
        continue;
      if (rsa_verbose) {
        fprintf(stderr, "+ (distance %ld)\n", (long)difference);
        fflush(stderr);
      }
      found = 1;
      break;
    }
    if (!found)
      continue;

    // Adding the difference can carry past the wanted length. With 8 bits, 253 leads to the prime
    // 257, and 257 >> 7 is 2, so a new start is drawn.
    mpz_tdiv_q_2exp(power, candidate, bits - 1);
    if (mpz_cmp_ui(power, 1) != 0) {
      verbose("rsa_random_prime: high bit not set, retrying.\n");
      continue;
    }
    break;
  }
  mpz_set(value, candidate);
  // The residues would give away the prime.
  wipe(residues, sizeof(residues));
  mpz_clear(start);
  mpz_clear(candidate);
  mpz_clear(two);
  mpz_clear(power);
}

// base^exp mod m; constant time for the secret exponents of the private
// operation (GMP's secure powering wants an odd modulus and exp > 0).
static void powm_secret(mpz_t out, const mpz_t base, const mpz_t exp,
                        const mpz_t mod)
{
  if (mpz_odd_p(mod) && mpz_sgn(exp) > 0)
    mpz_powm_sec(out, base, exp, mod);
  else
    mpz_powm(out, base, exp, mod);
}

void rsa_public(mpz_t output, const mpz_t input, const RSAPublicKey *pub)
{
  mpz_powm(output, input, pub->e, pub->n);
}

// Works modulo p and q separately and joins the halves, which is faster than one power modulo n.
// With p = 3, q = 11, d = 7, u = 4 and input 26: m1 = 2, m2 = 5, h = 3 * 4 mod 11 = 1, output = 2
// + 3 * 1 = 5.
void rsa_private(mpz_t output, const mpz_t input, const RSAPrivateKey *prv)
{
  mpz_t dp, dq, m1, m2, h, t;
  mpz_init(dp);
  mpz_init(dq);
  mpz_init(m1);
  mpz_init(m2);
  mpz_init(h);
  mpz_init(t);

  mpz_sub_ui(t, prv->p, 1);
  mpz_mod(dp, prv->d, t);
  mpz_sub_ui(t, prv->q, 1);
  mpz_mod(dq, prv->d, t);

  mpz_mod(t, input, prv->p);
  powm_secret(m1, t, dp, prv->p);
  mpz_mod(t, input, prv->q);
  powm_secret(m2, t, dq, prv->q);

  mpz_sub(h, m2, m1);
  mpz_mul(h, h, prv->u);
  // mpz_mod gives a result from 0 to q - 1 even when m2 - m1 was negative.
  mpz_mod(h, h, prv->q);
  mpz_mul(t, prv->p, h);
  // The input is no longer needed at this point, so output may be the same variable, as in
  // rsa_generate_key.
  mpz_add(output, m1, t);

  mpz_clear(dp);
  mpz_clear(dq);
  mpz_clear(m1);
  mpz_clear(m2);
  mpz_clear(h);
  mpz_clear(t);
}

// Sets up every number in both structures itself, so they must not hold live values on entry;
// release them later with the two clear functions.
void rsa_generate_key(RSAPrivateKey *prv, RSAPublicKey *pub,
                      RandomState *random_state, unsigned int bits)
{
  mpz_t test, aux, phi, G, F;
  mpz_init(prv->n);
  mpz_init(prv->e);
  mpz_init(prv->d);
  mpz_init(prv->u);
  mpz_init(prv->p);
  mpz_init(prv->q);
  mpz_init(pub->e);
  mpz_init(pub->n);
  mpz_init(test);
  mpz_init(aux);
  mpz_init(phi);
  mpz_init(G);
  mpz_init(F);

  for (;;) {
    verbose("Generating p:  ");
    rsa_random_prime(prv->p, random_state, bits / 2);

    for (;;) {
      verbose("Generating q:  ");
      rsa_random_prime(prv->q, random_state, bits - bits / 2);
      if (mpz_cmp(prv->p, prv->q) == 0) {
        verbose("Generated the same prime twice!\n");
        continue;
      }
      // The smaller prime goes into p, since u is the inverse of p modulo q.
      if (mpz_cmp(prv->p, prv->q) > 0)
        mpz_swap(prv->p, prv->q);
      mpz_sub(test, prv->q, prv->p);
      mpz_tdiv_q_2exp(aux, prv->q, 10);
      // Demands a gap of at least q / 1024. Only q is drawn again on failure.
      if (mpz_cmp(test, aux) < 0) {
        verbose("The primes are too close together.\n");
        continue;
      }
      mpz_gcd(test, prv->p, prv->q);
      if (mpz_cmp_ui(test, 1) != 0) {
        verbose("The primes are not relatively prime!\n");
        continue;
      }
      break;
    }

    verbose("Computing the keys...\n");
    mpz_sub_ui(test, prv->p, 1);
    mpz_sub_ui(aux, prv->q, 1);
    mpz_mul(phi, test, aux);
    mpz_gcd(G, test, aux);
    if (rsa_verbose && mpz_cmp_ui(G, 100) >= 0) {
      fputs("Warning: G=", stderr);
      fflush(stderr);
      mpz_out_str(stdout, 10, G);
      fflush(stdout);
      fputs(" is large (many spare key sets); key may be bad!\n", stderr);
    }
    // F is the least common multiple of p - 1 and q - 1; it gives a valid d that can be smaller
    // than one taken modulo phi.
    mpz_fdiv_q(F, phi, G);

    // The smallest odd exponent of at least 33 that is coprime with phi.
    mpz_set_ui(prv->e, 31);
    do {
      mpz_add_ui(prv->e, prv->e, 2);
      mpz_gcd(test, prv->e, phi);
    } while (mpz_cmp_ui(test, 1) != 0);

    // Since e is coprime with phi it is also coprime with its divisor F, so the inverse exists.
    mpz_mod_inverse(prv->d, prv->e, F);
    mpz_mod_inverse(prv->u, prv->p, prv->q);
    mpz_mul(prv->n, prv->p, prv->q);
    prv->bits = bits;
    pub->bits = bits;
    mpz_set(pub->e, prv->e);
    mpz_set(pub->n, prv->n);

    verbose("Testing the keys...\n");
    rsa_random_integer(test, random_state, bits);
    // Both operations return values below n, so the test number must be below n for the
    // comparisons to hold.
    mpz_mod(test, test, prv->n);
    rsa_private(aux, test, prv);
    rsa_public(aux, aux, pub);
    if (mpz_cmp(aux, test) != 0) {
      verbose("**** private+public failed to decrypt.\n");
      continue;
    }
    rsa_public(aux, test, pub);
    rsa_private(aux, aux, prv);
    if (mpz_cmp(aux, test) != 0) {
      verbose("**** public+private failed to decrypt.\n");
      continue;
    }
    break;
  }
  verbose("Key generation complete.\n");

  mpz_clear(test);
  mpz_clear(aux);
  mpz_clear(phi);
  mpz_clear(G);
  mpz_clear(F);
}

void rsa_clear_private_key(RSAPrivateKey *prv)
{
  prv->bits = 0;
  mpz_clear(prv->n);
  mpz_clear(prv->e);
  mpz_clear(prv->d);
  mpz_clear(prv->u);
  mpz_clear(prv->p);
  mpz_clear(prv->q);
}

void rsa_clear_public_key(RSAPublicKey *pub)
{
  pub->bits = 0;
  mpz_clear(pub->e);
  mpz_clear(pub->n);
}

// Builds a block of k bytes: 00, 02, nonzero random bytes, 00, then the input. For a 1024-bit key
// and 32 bytes of input, k is 128, the random bytes fill 2 to 94, the separator is at 95 and the
// input starts at 96.
void rsa_public_encrypt(mpz_t output, const mpz_t input,
                        const RSAPublicKey *pub, RandomState *random_state)
{
  if (mpz_cmp_ui(pub->e, 3) < 0)
    fatal("Bad public key, POTENTIAL BREAK-IN ATTEMPT!");

  unsigned int k = (pub->bits + 7) / 8;
  unsigned int m = ((unsigned int)mpz_sizeinbase(input, 2) + 7) / 8;
  if (k < m + 3)
    fatal("rsa_public_encrypt: input of %u bytes too large for a %u-bit key",
          m, (unsigned int)pub->bits);

  unsigned char *block = (unsigned char *)xmalloc(k);
  block[0] = 0x00;
  block[1] = 0x02;
  for (unsigned int i = 2; i < k - m - 1; i++) {
    unsigned int byte;
    // A zero byte would be taken for the separator by rsa_private_decrypt, so it is drawn again.
    do
      byte = random_get_byte(random_state);
    while (byte == 0);
    block[i] = (unsigned char)byte;
  }
  block[k - m - 1] = 0x00;
  mp_linearize_msb_first(block + k - m, m, input);

  mpz_t padded;
  mpz_init(padded);
  mp_unlinearize_msb_first(padded, block, k);
  xfree_wipe(block, k);
  rsa_public(output, padded, pub);
  mpz_clear(padded);
}

void rsa_private_decrypt(mpz_t output, const mpz_t input,
                         const RSAPrivateKey *prv)
{
  mpz_t plain;
  mpz_init(plain);
  rsa_private(plain, input, prv);

  unsigned int k = (prv->bits + 7) / 8;
  unsigned char *block = (unsigned char *)xmalloc(k ? k : 1);
  // Writing out all k bytes brings back the leading zero that the number itself does not hold.
  mp_linearize_msb_first(block, k, plain);
  mpz_clear(plain);

  if (k < 2 || block[0] != 0x00 || block[1] != 0x02) {
    // Wiped before fatal, as the code below relies on fatal not returning.
    xfree_wipe(block, k ? k : 1);
    fatal("Bad result from rsa_private_decrypt");
  }
  unsigned int i = 2;
  while (i < k && block[i] != 0)
    i++;
  // No separator: nothing follows the padding.
  if (i >= k)
    mpz_set_ui(output, 0);
  else
    mp_unlinearize_msb_first(output, block + i + 1, k - i - 1);
  xfree_wipe(block, k ? k : 1);
}
