// RSA keys, padding and the session id; the random pool and its seed file;
// wiping of the integer library's memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gcrypt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cipher.h"
#include "randoms.h"
#include "rsa.h"
#include "testlog.h"
#include "testutil.h"
#include "xmalloc.h"

namespace {

// Before any integer exists, as the programs do at start.
const int mp_hooks_installed = (rsa_set_mp_memory_allocation(), 1);

// Writes v most significant byte first into exactly len bytes, with zeros on the left, so 0x0102
// with len 4 gives 00 00 01 02. The value must fit in len bytes, as len - count would wrap round
// otherwise. Zero exports no bytes at all and leaves out as it was filled.
Bytes export_bytes(const mpz_t v, size_t len)
{
  Bytes out(len, 0);
  size_t count = 0;
  Bytes tmp((mpz_sizeinbase(v, 2) + 7) / 8 + 1);
  mpz_export(tmp.data(), &count, 1, 1, 1, 0, v);
  memcpy(out.data() + len - count, tmp.data(), count);
  return out;
}

// Both halves of one generated key. They hold their own copies of n and e, so each half is cleared
// separately.
struct KeyPair {
  RSAPrivateKey prv;
  RSAPublicKey pub;
};

// The keys are generated once for the whole suite and shared by its tests, which must leave them
// unchanged. The pool is shared too and moves on with each use, so no test may count on its
// position at entry.
class Rsa : public testing::Test {
protected:
  static KeyPair *k768, *k1024;
  static RandomState pool;
  static void SetUpTestSuite()
  {
    fixed_pool(&pool, 1);
    k768 = new KeyPair;
    rsa_generate_key(&k768->prv, &k768->pub, &pool, 768);
    k1024 = new KeyPair;
    rsa_generate_key(&k1024->prv, &k1024->pub, &pool, 1024);
  }
  static void TearDownTestSuite()
  {
    for (KeyPair *k : {k768, k1024}) {
      rsa_clear_private_key(&k->prv);
      rsa_clear_public_key(&k->pub);
      delete k;
    }
  }
};
KeyPair *Rsa::k768, *Rsa::k1024;
RandomState Rsa::pool;

TEST_F(Rsa, GeneratedKeysHaveTheirProperties)
{
  for (KeyPair *k : {k768, k1024}) {
    const RSAPrivateKey &p = k->prv;
    unsigned int bits = p.bits;
    SCOPED_TRACE(bits);
    EXPECT_EQ(k->pub.bits, bits);
    // For 768 bits both primes have 384 bits. The size of n is checked separately, because two
    // 384-bit primes can also give a product of only 767 bits.
    EXPECT_EQ(mpz_sizeinbase(p.p, 2), bits / 2);
    EXPECT_EQ(mpz_sizeinbase(p.q, 2), bits - bits / 2);
    EXPECT_EQ(mpz_sizeinbase(p.n, 2), bits);
    // The order of the primes matters because u is the inverse of p modulo q, which is checked at
    // the end of the loop.
    EXPECT_LT(mpz_cmp(p.p, p.q), 0);
    EXPECT_TRUE(mpz_probab_prime_p(p.p, 30));
    EXPECT_TRUE(mpz_probab_prime_p(p.q, 30));
    EXPECT_TRUE(mpz_odd_p(p.e));
    EXPECT_GE(mpz_cmp_ui(p.e, 33), 0);
    EXPECT_EQ(mpz_cmp(p.e, k->pub.e), 0);
    EXPECT_EQ(mpz_cmp(p.n, k->pub.n), 0);

    mpz_t t, pm1, qm1, phi, g, f;
    mpz_inits(t, pm1, qm1, phi, g, f, NULL);
    mpz_mul(t, p.p, p.q);
    EXPECT_EQ(mpz_cmp(t, p.n), 0);
    mpz_sub_ui(pm1, p.p, 1);
    mpz_sub_ui(qm1, p.q, 1);
    mpz_mul(phi, pm1, qm1);
    mpz_gcd(g, p.e, phi);
    EXPECT_EQ(mpz_cmp_ui(g, 1), 0);
    // e is the smallest odd exponent from 33 up that is coprime with phi.
    for (unsigned long e = 33; mpz_cmp_ui(p.e, e) > 0; e += 2) {
      mpz_set_ui(t, e);
      mpz_gcd(g, t, phi);
      EXPECT_NE(mpz_cmp_ui(g, 1), 0) << e;
    }
    // phi divided by gcd(p-1, q-1) is the least common multiple of p-1 and q-1. Being an inverse
    // of e modulo that is enough for d to undo e, and a d computed modulo the whole of phi would
    // pass as well.
    mpz_gcd(g, pm1, qm1);
    mpz_fdiv_q(f, phi, g);
    mpz_mul(t, p.e, p.d);
    mpz_mod(t, t, f);
    EXPECT_EQ(mpz_cmp_ui(t, 1), 0);
    // u * p must leave 1 modulo q. This is the coefficient that joins the results modulo p and
    // modulo q into one modulo n.
    mpz_mul(t, p.u, p.p);
    mpz_mod(t, t, p.q);
    EXPECT_EQ(mpz_cmp_ui(t, 1), 0);
    mpz_clears(t, pm1, qm1, phi, g, f, NULL);
  }
}

TEST_F(Rsa, RawOperationsRoundTripAndMatchPlainPowering)
{
  for (KeyPair *k : {k768, k1024}) {
    mpz_t x, y, z, plain;
    mpz_inits(x, y, z, plain, NULL);
    for (int i = 0; i < 5; i++) {
      rsa_random_integer(x, &pool, k->prv.bits);
      // RSA gives back only the residue modulo n, so a random number of the full key length has to
      // be reduced first or the comparison with x could fail.
      mpz_mod(x, x, k->prv.n);
      rsa_public(y, x, &k->pub);
      rsa_private(z, y, &k->prv);
      EXPECT_EQ(mpz_cmp(z, x), 0);
      // Now the private operation comes first, as in signing. Its result is compared with one
      // plain power modulo n, and then the public operation has to bring x back.
      rsa_private(y, x, &k->prv);
      mpz_powm(plain, x, k->prv.d, k->prv.n); // without the remainder theorem
      EXPECT_EQ(mpz_cmp(y, plain), 0);
      rsa_public(z, y, &k->pub);
      EXPECT_EQ(mpz_cmp(z, x), 0);
    }
    mpz_clears(x, y, z, plain, NULL);
  }
}

// The 32-byte value under the 768-bit key fills a 96-byte block exactly: 00 02, then 61 nonzero
// bytes, a 00 separator and the value, 2 + 61 + 1 + 32 = 96.
TEST_F(Rsa, PaddingLayoutAndRoundTrip)
{
  Bytes value(32);
  for (int i = 0; i < 32; i++)
    value[i] = (unsigned char)(0x80 + i);
  mpz_t in, enc, block, out;
  mpz_inits(in, enc, block, out, NULL);
  mp_unlinearize_msb_first(in, value.data(), 32);
  rsa_public_encrypt(enc, in, &k768->pub, &pool);
  // rsa_private gives the block with its padding still on, so the layout can be looked at;
  // rsa_private_decrypt further down returns the value alone. The export to 96 bytes restores the
  // leading 00, which the integer does not keep.
  rsa_private(block, enc, &k768->prv);
  Bytes b = export_bytes(block, 96);
  EXPECT_EQ(b[0], 0x00);
  EXPECT_EQ(b[1], 0x02);
  for (int i = 2; i < 63; i++) // 61 random bytes, none zero
    EXPECT_NE(b[i], 0) << i;
  EXPECT_EQ(b[63], 0x00);
  EXPECT_EQ(Bytes(b.begin() + 64, b.end()), value);
  rsa_private_decrypt(out, enc, &k768->prv);
  EXPECT_EQ(mpz_cmp(out, in), 0);

  // The session key of the key exchange goes under two keys in turn.
  rsa_public_encrypt(enc, in, &k768->pub, &pool);
  // The smaller key goes first: its result is below a 768-bit modulus, so at most 96 bytes, and
  // fits with padding in the 128-byte block of the larger key. The other order would not fit.
  // Decryption undoes the layers in reverse, and both directions are also tried with input and
  // output in the same integer.
  rsa_public_encrypt(enc, enc, &k1024->pub, &pool);
  rsa_private_decrypt(out, enc, &k1024->prv);
  rsa_private_decrypt(out, out, &k768->prv);
  EXPECT_EQ(mpz_cmp(out, in), 0);
  mpz_clears(in, enc, block, out, NULL);
}

TEST_F(Rsa, BlockWithoutSeparatorDecryptsToNothing)
{
  // The block has a correct 00 02 start, but every byte after it is nonzero, so a search for the
  // end of the padding runs off the block. The outcome expected is a zero result, not a fatal
  // error.
  Bytes b(96, 0x5a);
  b[0] = 0x00;
  b[1] = 0x02;
  mpz_t block, enc, out;
  mpz_inits(block, enc, out, NULL);
  mp_unlinearize_msb_first(block, b.data(), 96);
  rsa_public(enc, block, &k768->pub);
  // A value other than zero, so that the zero found afterwards must have been stored by the
  // decryption.
  mpz_set_ui(out, 99);
  rsa_private_decrypt(out, enc, &k768->prv);
  EXPECT_EQ(mpz_cmp_ui(out, 0), 0);
  mpz_clears(block, enc, out, NULL);
}

// Registered as a fatal cleanup, it reports the pool position from inside the child process that
// is about to exit, where the parent could not read it.
void print_pool_position(void *context)
{
  fprintf(stderr, "pool at %u\n", ((RandomState *)context)->next_available_byte);
}

// EXPECT_EXIT runs its statement in a child process, so neither the exit nor changes to x, y and
// the pool reach this one. Status 255 is what fatal exits with.
TEST_F(Rsa, RefusalsAreFatal)
{
  mpz_t x, y;
  mpz_inits(x, y, NULL);

  // Block type 01 in place of 02. The rsa_public call builds a ciphertext that decrypts to exactly
  // this block, so the refusal comes from the type byte.
  Bytes b(96, 0xff);
  b[0] = 0x00;
  b[1] = 0x01;
  mp_unlinearize_msb_first(x, b.data(), 96);
  rsa_public(y, x, &k768->pub);
  EXPECT_EXIT(rsa_private_decrypt(x, y, &k768->prv), testing::ExitedWithCode(255),
              "Bad result from rsa_private_decrypt");

  RSAPublicKey weak;
  weak.bits = 768;
  // With exponent 1 encryption would leave the padded block readable as it stands. The modulus is
  // copied, not shared, so that clearing this key leaves k768 intact.
  mpz_init_set_ui(weak.e, 1);
  mpz_init_set(weak.n, k768->pub.n);
  mpz_set_ui(x, 12345);
  // The child must report this same position, which shows that the key was refused before any
  // random byte was drawn for padding. The cleanup runs before fatal prints its message, hence the
  // order of the two lines in the pattern.
  unsigned int before = pool.next_available_byte;
  EXPECT_EXIT(
      {
        fatal_add_cleanup(print_pool_position, &pool);
        rsa_public_encrypt(y, x, &weak, &pool);
      },
      testing::ExitedWithCode(255),
      "pool at " + std::to_string(before) + "\n.*Bad public key, POTENTIAL BREAK-IN ATTEMPT!");
  rsa_clear_public_key(&weak);

  // 94 bytes do not fit a 96-byte block with its padding.
  Bytes big(94, 0x11);
  mp_unlinearize_msb_first(x, big.data(), 94);
  EXPECT_EXIT(rsa_public_encrypt(y, x, &k768->pub, &pool), testing::ExitedWithCode(255),
              "too large");
  mpz_clears(x, y, NULL);
}

// The id is the MD5 of the 128-byte modulus, the 96-byte modulus and the 8-byte cookie, in that
// order, 232 bytes in all. The test builds the same input itself and hashes it with another
// library, so a mistake in order or width shows up.
TEST_F(Rsa, SessionIdAgainstAnIndependentMd5)
{
  unsigned char cookie[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char id[16];
  compute_session_id(id, cookie, 1024, k1024->pub.n, 768, k768->pub.n);

  Bytes all = export_bytes(k1024->pub.n, 128);
  Bytes server = export_bytes(k768->pub.n, 96);
  all.insert(all.end(), server.begin(), server.end());
  all.insert(all.end(), cookie, cookie + 8);
  ASSERT_EQ(all.size(), 128u + 96u + 8u);
  // libgcrypt's MD5: the core's is Nettle's.
  kerwin_crypto_init();
  unsigned char expect[16];
  gcry_md_hash_buffer(GCRY_MD_MD5, expect, all.data(), all.size());
  EXPECT_EQ(memcmp(id, expect, 16), 0);
}

// The value has four bytes, 01 02 03 04. Six bytes of room put two zeros in front, while two bytes
// of room keep only 03 04.
TEST(MpBytes, LinearizeKeepsTheLowBytes)
{
  mpz_t v;
  mpz_init_set_str(v, "1020304", 16);
  unsigned char buf[6];
  mp_linearize_msb_first(buf, 6, v);
  EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{0, 0, 0x01, 0x02, 0x03, 0x04}));
  mp_linearize_msb_first(buf, 2, v);
  EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{0x03, 0x04}));
  mpz_set_ui(v, 0);
  // Filled with 0xee so that the zeros must come from the call and cannot be left over from
  // before.
  memset(buf, 0xee, sizeof(buf));
  mp_linearize_msb_first(buf, 3, v);
  EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{0, 0, 0}));
  // The length is passed separately, so zero bytes inside the data count: 00 01 00 is 256.
  mp_unlinearize_msb_first(v, (const unsigned char *)"\x00\x01\x00", 3);
  EXPECT_EQ(mpz_cmp_ui(v, 256), 0);
  mpz_clear(v);
}

// The table holds the odd primes from 3 to 8191, 1027 of them, and ends with a 0 that a loop over
// it can stop at.
TEST(MpBytes, SmallPrimesTable)
{
  EXPECT_EQ(small_primes[0], 3u);
  EXPECT_EQ(small_primes[1026], 8191u);
  EXPECT_EQ(small_primes[1027], 0u);
}

// Set only while the wiping test is collecting; record_free does nothing when it is null.
std::vector<Bytes> *freed;
// Takes a copy of the contents, since the block itself is gone once it has been released.
void record_free(const void *p, size_t n)
{
  if (freed)
    freed->push_back(Bytes((const unsigned char *)p, (const unsigned char *)p + n));
}

TEST(Wiping, IntegerLibraryMemoryIsZeroWhenReleased)
{
  void *(*alloc_fn)(size_t);
  void *(*realloc_fn)(void *, size_t, size_t);
  void (*free_fn)(void *, size_t);
  mp_get_memory_functions(&alloc_fn, &realloc_fn, &free_fn);
  // Shows that the static initializer at the top of the file has taken effect; without it the
  // integers would use the library's default functions and the hook would see nothing of them.
  EXPECT_EQ(realloc_fn, rsa_realloc);
  EXPECT_EQ(free_fn, rsa_free);

  std::vector<Bytes> blocks;
  freed = &blocks;
  xfree_wipe_hook = record_free;
  RandomState pool;
  fixed_pool(&pool, 2);
  RSAPrivateKey prv;
  RSAPublicKey pub;
  rsa_generate_key(&prv, &pub, &pool, 512);
  mpz_t grow;
  mpz_init_set_ui(grow, 1);
  // 2 to the power 5000 needs 626 bytes, far more than the integer held for the value 1, so the
  // old storage has to be given up on the way.
  mpz_mul_2exp(grow, grow, 5000); // reallocates
  mpz_clear(grow);
  rsa_clear_private_key(&prv);
  rsa_clear_public_key(&pub);
  // The hook is taken out before blocks goes out of scope, as freed points at that local vector.
  xfree_wipe_hook = NULL;
  freed = NULL;

  // Guards against an empty pass: if no blocks had been recorded, the count of nonzero bytes would
  // be zero too.
  EXPECT_GT(blocks.size(), 10u);
  size_t nonzero = 0;
  for (const auto &b : blocks)
    for (unsigned char c : b)
      nonzero += c != 0;
  EXPECT_EQ(nonzero, 0u);
}

TEST(Pool, StirChainsThroughTheWholePool)
{
  RandomState a, b;
  fixed_pool(&a, 3);
  b = a;
  EXPECT_EQ(a.add_position, 0u);
  EXPECT_EQ(a.next_available_byte, 64u);
  // One bit in byte 1000, which lies in block 62 of 64. Blocks 0 to 61 come before it and can
  // differ only through the second pass.
  b.state[1000] ^= 1;
  random_stir(&a);
  random_stir(&b);
  // Any difference reaches every 16-byte block: the chain of the second
  // pass starts where the first ended.
  for (int blk = 0; blk < 64; blk++)
    EXPECT_NE(memcmp(a.state + 16 * blk, b.state + 16 * blk, 16), 0) << blk;
  RandomState c = a;
  random_stir(&c);
  random_stir(&a);
  EXPECT_EQ(memcmp(&a, &c, sizeof(a)), 0); // deterministic
}

// A stir leaves the position at 64, so 1024 - 64 = 960 bytes can be handed out, in pool order. The
// first 64 bytes are never given out. The next request renews the pool, starts at 64 again and
// takes one byte, which leaves 65.
TEST(Pool, NineHundredSixtyBytesBeforeNewNoise)
{
  RandomState pool;
  fixed_pool(&pool, 4);
  Bytes snapshot(pool.state + 64, pool.state + 1024);
  Bytes got;
  for (int i = 0; i < 960; i++)
    got.push_back((unsigned char)random_get_byte(&pool));
  EXPECT_EQ(got, snapshot);
  EXPECT_EQ(pool.next_available_byte, 1024u);
  random_get_byte(&pool); // gathers light noise first
  EXPECT_EQ(pool.next_available_byte, 65u);
  EXPECT_NE(Bytes(pool.state + 64, pool.state + 1024), snapshot);
}

// Noise of exactly 1024 bytes fills the pool and leaves the position at its end. The wrap waits
// for the next byte, which goes in at the start and leaves the position at 1.
TEST(Pool, NoiseWrapsWithAStir)
{
  RandomState pool;
  memset(&pool, 0, sizeof(pool));
  pool.next_available_byte = 64;
  Bytes noise(1024, 0x01);
  random_add_noise(&pool, noise.data(), 1024);
  EXPECT_EQ(pool.add_position, 1024u);
  random_add_noise(&pool, noise.data(), 1);
  EXPECT_EQ(pool.add_position, 1u);
  random_clear(&pool);
  Bytes zero(sizeof(pool), 0);
  EXPECT_EQ(memcmp(&pool, zero.data(), sizeof(pool)), 0);
}

// The order of the members matters: tmp makes the directory, and dir and path are initialized from
// it. read_file returns nothing for a missing file.
class SeedFile : public testing::Test {
protected:
  testsupport::TempDir tmp{"sshcore-seed"};
  std::string dir = tmp.path(), path = tmp.file("random_seed");
  Bytes read_file()
  {
    Bytes out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
      return out;
    int c;
    while ((c = fgetc(f)) != EOF)
      out.push_back((unsigned char)c);
    fclose(f);
    return out;
  }
};

TEST_F(SeedFile, MissingFileIsMadeWithMode0600AndThenRead)
{
  RandomState pool;
  random_initialize(&pool, geteuid(), path.c_str());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 512);
  Bytes seed = read_file();

  // An existing seed is read and left alone.
  RandomState again;
  random_initialize(&again, geteuid(), path.c_str());
  EXPECT_EQ(read_file(), seed);
  // Both pools went through the same seed file and still differ, so the seed alone does not decide
  // the contents.
  EXPECT_NE(memcmp(pool.state, again.state, sizeof(pool.state)), 0);

  random_save(&again, geteuid(), path.c_str());
  Bytes fresh = read_file();
  EXPECT_EQ(fresh.size(), 512u);
  EXPECT_NE(fresh, seed);
}

TEST_F(SeedFile, LooseExistingFileIsReplacedNotWrittenInto)
{
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "old", 3), 3);
  // The mode given to open is cut down by the umask, for instance 0666 to 0644 under 022; fchmod
  // sets it exactly.
  fchmod(fd, 0666);
  close(fd);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  RandomState pool;
  fixed_pool(&pool, 5);
  random_save(&pool, geteuid(), path.c_str());
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_size, 512);
}

TEST_F(SeedFile, SymlinkIsNotFollowed)
{
  std::string target = dir + "/target";
  // The link dangles, as target was never made. A save that followed it would create target, so
  // its absence afterwards is the proof. lstat then looks at path itself, which must now be a
  // regular file.
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  RandomState pool;
  fixed_pool(&pool, 6);
  random_save(&pool, geteuid(), path.c_str());
  struct stat st;
  EXPECT_NE(stat(target.c_str(), &st), 0); // nothing written through the link
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  unlink(target.c_str());
}

} // namespace
