// Ciphers against published block-cipher vectors and against the modes
// built by hand (or by libgcrypt's own mode code), MD5, the check value
// and the attack detector.
#include <gtest/gtest.h>

#include <cstring>
#include <gcrypt.h>
#include <random>
#include <string>
#include <vector>

#include "cipher.h"
#include "testlog.h"
#include "testutil.h"

namespace {

// Takes two digits per byte, so an odd last digit is dropped: "abc" gives the single byte ab.
Bytes hex(const std::string &h)
{
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back((unsigned char)std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// libgcrypt, used here as the reference for the block functions and for
// the standard modes.
Bytes gcry_run(int algo, int mode, const Bytes &key, const Bytes &iv,
               const Bytes &in, bool encrypt)
{
  kerwin_crypto_init();
  gcry_cipher_hd_t h;
  EXPECT_EQ(gcry_cipher_open(&h, algo, mode, 0), 0u);
  // Lets the weak DES key among the vectors be used; the library would otherwise report it as an
  // error.
  gcry_cipher_ctl(h, GCRYCTL_SET_ALLOW_WEAK_KEY, NULL, 1);
  gcry_cipher_setkey(h, key.data(), key.size());
  // ECB callers pass an empty vector, since that mode has no chaining value.
  if (!iv.empty())
    gcry_cipher_setiv(h, iv.data(), iv.size());
  Bytes out(in.size());
  if (encrypt)
    gcry_cipher_encrypt(h, out.data(), out.size(), in.data(), in.size());
  else
    gcry_cipher_decrypt(h, out.data(), out.size(), in.data(), in.size());
  gcry_cipher_close(h);
  return out;
}

// Reverses the bytes in each group of four, so 01 23 45 67 becomes 67 45 23 01. Applying it twice
// restores the input, which is why the same function serves for plaintext and ciphertext.
Bytes swap_halves(Bytes b)
{
  for (size_t i = 0; i + 4 <= b.size(); i += 4) {
    std::swap(b[i], b[i + 3]);
    std::swap(b[i + 1], b[i + 2]);
  }
  return b;
}

// Keys a new context on each call, so the chaining starts afresh and results of separate calls can
// be compared.
Bytes encrypt_with(int cipher, const Bytes &key, const Bytes &plain)
{
  CipherContext ctx;
  cipher_set_key(&ctx, cipher, key.data(), (int)key.size(), 1);
  Bytes out(plain.size());
  cipher_encrypt(&ctx, out.data(), plain.data(), (unsigned int)plain.size());
  return out;
}

TEST(BlockCiphers, PublishedVectors)
{
  const struct {
    int algo;
    const char *key, *plain, *cipher;
  } cases[] = {
    {GCRY_CIPHER_DES, "133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
    {GCRY_CIPHER_DES, "0101010101010101", "0000000000000000", "8ca64de9c1b123a7"}, // weak key
    {GCRY_CIPHER_BLOWFISH, "0000000000000000", "0000000000000000", "4ef997456198dd78"},
    {GCRY_CIPHER_BLOWFISH, "ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
    {GCRY_CIPHER_IDEA, "00010002000300040005000600070008", "0000000100020003", "11fbed2b01986de5"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(gcry_run(c.algo, GCRY_CIPHER_MODE_ECB, hex(c.key), {}, hex(c.plain), true),
              hex(c.cipher))
        << c.key;

  // The core's own DES block function keys weak keys too.
  DESContext ks;
  kerwin_des_set_key(hex("0101010101010101").data(), &ks);
  Bytes block = hex("0000000000000000");
  // The block is encrypted in place, so the decryption below has to bring back the original zeros
  // from the vector's ciphertext.
  kerwin_des_encrypt(block.data(), &ks, 1);
  EXPECT_EQ(block, hex("8ca64de9c1b123a7"));
  kerwin_des_encrypt(block.data(), &ks, 0);
  EXPECT_EQ(block, hex("0000000000000000"));

  // The core's Blowfish (a library of its own): one block from a zero IV
  // is the block function on byte-swapped halves.
  const struct {
    const char *key, *plain, *cipher;
  } blowfish[] = {
    {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
    {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
    {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
  };
  for (const auto &c : blowfish)
    EXPECT_EQ(encrypt_with(SSH_CIPHER_BLOWFISH, hex(c.key), swap_halves(hex(c.plain))),
              swap_halves(hex(c.cipher)))
        << c.key;
}

TEST(Modes, IdeaCfbFirstBlocksByHand)
{
  Bytes key = hex("00010002000300040005000600070008");
  Bytes session = key;
  session.resize(32, 0xaa); // only bytes 0-15 key IDEA
  Bytes plain = random_bytes(16, 1);
  Bytes out = encrypt_with(SSH_CIPHER_IDEA, session, plain);

  Bytes zero(8, 0);
  // In 64-bit feedback mode the cipher encrypts the previous ciphertext block, and the result is
  // XORed with the plaintext. The first block therefore uses the encrypted zero IV, and the second
  // uses the encryption of c0.
  Bytes e0 = gcry_run(GCRY_CIPHER_IDEA, GCRY_CIPHER_MODE_ECB, key, {}, zero, true);
  Bytes c0(8), c1(8);
  for (int i = 0; i < 8; i++)
    c0[i] = plain[i] ^ e0[i];
  Bytes e1 = gcry_run(GCRY_CIPHER_IDEA, GCRY_CIPHER_MODE_ECB, key, {}, c0, true);
  for (int i = 0; i < 8; i++)
    c1[i] = plain[8 + i] ^ e1[i];
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), c0);
  EXPECT_EQ(Bytes(out.begin() + 8, out.end()), c1);

  // And the library's own 64-bit CFB over a longer text.
  Bytes longer = random_bytes(4096 + 72, 2);
  // 4168 bytes are 521 blocks, so the feedback is followed far beyond the two blocks worked out
  // above.
  EXPECT_EQ(encrypt_with(SSH_CIPHER_IDEA, session, longer),
            gcry_run(GCRY_CIPHER_IDEA, GCRY_CIPHER_MODE_CFB, key, zero, longer, true));
}

TEST(Modes, TripleDesIsThreeSeparateCbcPasses)
{
  Bytes key = random_bytes(32, 3);
  Bytes k1(key.begin(), key.begin() + 8), k2(key.begin() + 8, key.begin() + 16),
      k3(key.begin() + 16, key.begin() + 24);
  Bytes plain = random_bytes(4096 + 40, 4);
  Bytes zero(8, 0);
  // Each pass runs over the whole text with its own chain from a zero IV: encrypt with bytes 0-7
  // of the key, decrypt with 8-15, encrypt with 16-23. The last eight of the 32 bytes play no
  // part.
  Bytes expect = gcry_run(GCRY_CIPHER_DES, GCRY_CIPHER_MODE_CBC, k1, zero, plain, true);
  expect = gcry_run(GCRY_CIPHER_DES, GCRY_CIPHER_MODE_CBC, k2, zero, expect, false);
  expect = gcry_run(GCRY_CIPHER_DES, GCRY_CIPHER_MODE_CBC, k3, zero, expect, true);
  Bytes out = encrypt_with(SSH_CIPHER_3DES, key, plain);
  EXPECT_EQ(out, expect);

  // Not the usual outer-CBC triple DES.
  Bytes k123(key.begin(), key.begin() + 24);
  // This needs more than one block: with all IVs zero, the first block comes out the same in both
  // constructions, and only the chaining after it differs.
  EXPECT_NE(out, gcry_run(GCRY_CIPHER_3DES, GCRY_CIPHER_MODE_CBC, k123, zero, plain, true));
}

TEST(Modes, TripleDesWithSixteenKeyBytesReusesTheFirstKey)
{
  Bytes key = random_bytes(16, 5);
  Bytes k1k2k1 = key;
  // Key bytes 0-7 are appended as the third key, giving 24 bytes in the order first, second,
  // first.
  k1k2k1.insert(k1k2k1.end(), key.begin(), key.begin() + 8);
  Bytes plain = random_bytes(64, 6);
  EXPECT_EQ(encrypt_with(SSH_CIPHER_3DES, key, plain),
            encrypt_with(SSH_CIPHER_3DES, k1k2k1, plain));
}

TEST(Modes, BlowfishReadsBlockHalvesLittleEndian)
{
  Bytes key = random_bytes(32, 7);
  Bytes plain = random_bytes(4096 + 24, 8);
  Bytes zero(8, 0);
  Bytes out = encrypt_with(SSH_CIPHER_BLOWFISH, key, plain);
  // The library reads each half of a block with the high byte first, so its input and its output
  // are both swapped to match the core.
  Bytes swapped =
      gcry_run(GCRY_CIPHER_BLOWFISH, GCRY_CIPHER_MODE_CBC, key, zero, swap_halves(plain), true);
  EXPECT_EQ(out, swap_halves(swapped));
  Bytes one(plain.begin(), plain.begin() + 8);
  // For a single block, CBC from a zero IV equals ECB, so byte order is the only thing that can
  // make the two results differ.
  EXPECT_NE(encrypt_with(SSH_CIPHER_BLOWFISH, key, one),
            gcry_run(GCRY_CIPHER_BLOWFISH, GCRY_CIPHER_MODE_ECB, key, {}, one, true));
}

TEST(Modes, BlowfishKeyedByEveryKeyByte)
{
  // Short keys are refused by nothing; long ones use all their bytes.
  Bytes plain = random_bytes(16, 9);
  Bytes k40 = random_bytes(40, 10), k40b = k40;
  // One bit changed in the very last byte: the results could not differ if the key were cut off
  // anywhere before it.
  k40b[39] ^= 1;
  EXPECT_NE(encrypt_with(SSH_CIPHER_BLOWFISH, k40, plain),
            encrypt_with(SSH_CIPHER_BLOWFISH, k40b, plain));
  testlog_reset();
  Bytes k4 = random_bytes(4, 11);
  Bytes zero(8, 0);
  // The short key is reported, yet the output matches the library keyed with exactly those four
  // bytes, so nothing is padded on.
  EXPECT_EQ(encrypt_with(SSH_CIPHER_BLOWFISH, k4, plain),
            swap_halves(gcry_run(GCRY_CIPHER_BLOWFISH, GCRY_CIPHER_MODE_CBC, k4, zero,
                                 swap_halves(plain), true)));
  EXPECT_EQ(testlog_count("error: Key length 4 is insufficient for Blowfish"), 1);
}

TEST(Modes, ShortKeysReportAndGoOnZeroFilled)
{
  testlog_reset();
  Bytes plain = random_bytes(16, 12);
  Bytes k10 = random_bytes(10, 13), k16 = k10;
  // Ten random bytes followed by six zeros, which is what the short key must amount to.
  k16.resize(16, 0);
  EXPECT_EQ(encrypt_with(SSH_CIPHER_IDEA, k10, plain), encrypt_with(SSH_CIPHER_IDEA, k16, plain));
  EXPECT_EQ(testlog_count("error: Key length 10 is insufficient for IDEA."), 1);
  encrypt_with(SSH_CIPHER_3DES, k10, plain);
  EXPECT_EQ(testlog_count("error: Key length 10 is insufficient for 3DES."), 1);
}

TEST(Modes, StreamingCarriesTheIvAndDecryptionInverts)
{
  Bytes key = random_bytes(32, 14);
  Bytes plain = random_bytes(8 * 1030, 15);
  for (int cipher : {SSH_CIPHER_NONE, SSH_CIPHER_IDEA, SSH_CIPHER_3DES, SSH_CIPHER_BLOWFISH}) {
    Bytes whole = encrypt_with(cipher, key, plain);

    CipherContext enc, dec;
    cipher_set_key(&enc, cipher, key.data(), 32, 1);
    cipher_set_key(&dec, cipher, key.data(), 32, 0);
    Bytes parts(plain.size()), back(plain.size());
    // Uneven pieces, some of them in place.
    const unsigned int cuts[] = {8, 16, 8 * 600, 8, 8 * 426};
    unsigned int off = 0;
    for (unsigned int n : cuts) {
      memcpy(parts.data() + off, plain.data() + off, n);
      cipher_encrypt(&enc, parts.data() + off, parts.data() + off, n);
      off += n;
    }
    ASSERT_EQ(off, plain.size());
    EXPECT_EQ(parts, whole) << cipher_name(cipher);
    off = 0;
    for (unsigned int n : cuts) {
      // Decrypts the ciphertext made in one call in several pieces, so the decrypting side has to
      // carry its chaining value as well.
      cipher_decrypt(&dec, back.data() + off, whole.data() + off, n);
      off += n;
    }
    EXPECT_EQ(back, plain) << cipher_name(cipher);
    // The cipher "none" copies its input, so only the real ciphers must change it.
    if (cipher != SSH_CIPHER_NONE) {
      EXPECT_NE(whole, plain);
    }
  }
}

TEST(Ciphers, PassphraseKeysTripleDesWithItsDigest)
{
  CipherContext a, b;
  cipher_set_key_string(&a, SSH_CIPHER_3DES, "secret words", 1);
  unsigned char digest[16];
  MD5Context md;
  MD5Init(&md);
  MD5Update(&md, (const unsigned char *)"secret words", 12);
  MD5Final(digest, &md);
  cipher_set_key(&b, SSH_CIPHER_3DES, digest, 16, 1);
  // Both records start uninitialised, so comparing every byte also requires that keying fills the
  // whole record.
  EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
  DESContext first;
  kerwin_des_set_key(digest, &first);
  // A digest has only 16 bytes, so the third DES key is the first again, made from digest bytes
  // 0-7.
  EXPECT_EQ(memcmp(&a.u.des3.key3, &first, sizeof(first)), 0);
}

TEST(Ciphers, AContextIsAPlainRecordKeyedOnce)
{
  // A copy made in the middle of a stream goes on exactly as the original:
  // the key schedule and the chaining state are all in the record.
  Bytes key = random_bytes(32, 16);
  Bytes plain = random_bytes(64, 17);
  for (int cipher : {SSH_CIPHER_IDEA, SSH_CIPHER_3DES, SSH_CIPHER_BLOWFISH}) {
    CipherContext a, b;
    cipher_set_key(&a, cipher, key.data(), 32, 1);
    Bytes first(32), x(32), y(32);
    cipher_encrypt(&a, first.data(), plain.data(), 32);
    // A byte copy is enough only while the record holds no pointer to state outside itself; such a
    // pointer would make the two streams disturb each other.
    memcpy(&b, &a, sizeof(a));
    cipher_encrypt(&a, x.data(), plain.data() + 32, 32);
    cipher_encrypt(&b, y.data(), plain.data() + 32, 32);
    EXPECT_EQ(x, y) << cipher_name(cipher);
    Bytes whole = encrypt_with(cipher, key, plain);
    EXPECT_EQ(Bytes(whole.begin() + 32, whole.end()), x) << cipher_name(cipher);
  }
}

TEST(Ciphers, NamesAndNumbers)
{
  // 74 is 2 + 8 + 64, that is bits 1, 3 and 6: idea, 3des and blowfish. Names such as "des" still
  // have a number without being in the mask, and "none" is left out as well.
  EXPECT_EQ(cipher_mask(), 74u);
  EXPECT_EQ(cipher_number("3des"), 3);
  // Names are matched with case, and an unknown one gives -1.
  EXPECT_EQ(cipher_number("3DES"), -1);
  EXPECT_EQ(cipher_number("used to be tss"), 4);
  EXPECT_EQ(cipher_number("none"), 0);
  EXPECT_EQ(cipher_number("blowfish"), 6);
  EXPECT_EQ(cipher_number("idea"), 1);
  EXPECT_EQ(cipher_number("des"), 2);
  EXPECT_STREQ(cipher_name(3), "3des");
  EXPECT_STREQ(cipher_name(7), "reserved");
}

// Both names must give Blowfish's number 6, and the two lookups together must log the warning
// exactly once.
bool arcfour_selects_blowfish_with_one_warning()
{
  testlog_reset();
  int a = cipher_number("rc4");
  int b = cipher_number("arcfour");
  int warned = testlog_count(
      "log: Arcfour cipher is disabled in this host, using blowfish cipher instead");
  return a == 6 && b == 6 && warned == 1;
}

TEST(CiphersDeathTest, ArcfourWarnsOncePerProcess)
{
  // In a child: the warning flag is process-wide.
  EXPECT_EXIT(_exit(arcfour_selects_blowfish_with_one_warning() ? 0 : 1),
              testing::ExitedWithCode(0), "");
}

TEST(CiphersDeathTest, UnkeyableNumbersAreFatal)
{
  unsigned char key[32] = {0};
  CipherContext ctx;
  // These numbers have names, but no key can be set for them.
  for (int cipher : {2, 4, 5, 7})
    EXPECT_EXIT(cipher_set_key(&ctx, cipher, key, 32, 1), testing::ExitedWithCode(255),
                "cipher_set_key: unknown cipher: " + std::to_string(cipher));
  // The names end at 7, so 8 is the first number out of range.
  EXPECT_EXIT(cipher_name(8), testing::ExitedWithCode(255), "cipher_name: bad cipher number: 8");
  memset(&ctx, 0, sizeof(ctx));
  // Written straight into the record, since cipher_set_key would end the process before encryption
  // could be tried.
  ctx.type = 2;
  EXPECT_EXIT(cipher_encrypt(&ctx, key, key, 8), testing::ExitedWithCode(255),
              "cipher_encrypt: unknown cipher: 2");
  EXPECT_EXIT(cipher_decrypt(&ctx, key, key, 8), testing::ExitedWithCode(255),
              "cipher_decrypt: unknown cipher: 2");
}

TEST(Md5, Rfc1321Suite)
{
  const struct {
    std::string in;
    const char *digest;
  } cases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &c : cases) {
    MD5Context md;
    MD5Init(&md);
    // In two pieces, to go through the update path twice.
    size_t half = c.in.size() / 2;
    // The empty string and "a" give a first piece of length 0. The 80-byte text splits into 40 +
    // 40, so its second piece crosses the 64-byte block boundary.
    MD5Update(&md, (const unsigned char *)c.in.data(), (unsigned int)half);
    MD5Update(&md, (const unsigned char *)c.in.data() + half, (unsigned int)(c.in.size() - half));
    unsigned char digest[16];
    MD5Final(digest, &md);
    EXPECT_EQ(Bytes(digest, digest + 16), hex(c.digest)) << c.in;
  }
}

TEST(Md5, TransformIsTheCompressionFunction)
{
  // MD5 of "abc" is one compression of the padded block from the
  // standard initial state.
  unsigned char block[64] = {'a', 'b', 'c', 0x80};
  // The message length in bits, 3 * 8 = 24, stored low byte first in the last eight bytes of the
  // block.
  block[56] = 24;
  uint32_t in[16];
  // Words are built low byte first whatever the byte order of the machine: the first becomes
  // 0x80636261. The digest is taken apart the same way below.
  for (int i = 0; i < 16; i++)
    in[i] = (uint32_t)block[4 * i] | ((uint32_t)block[4 * i + 1] << 8) |
            ((uint32_t)block[4 * i + 2] << 16) | ((uint32_t)block[4 * i + 3] << 24);
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  MD5Transform(state, in);
  Bytes out;
  for (uint32_t w : state)
    for (int i = 0; i < 4; i++)
      out.push_back((unsigned char)(w >> (8 * i)));
  EXPECT_EQ(out, hex("900150983cd24fb0d6963f7d28e17f72"));
}

TEST(Crc32, CheckValues)
{
  EXPECT_EQ(crc32((const unsigned char *)"abc", 3), 0xca6598d0u);
  // With a register starting at 0 and no final complement, no input leaves it at 0.
  EXPECT_EQ(crc32((const unsigned char *)"", 0), 0u);
  // The usual CRC-32 of "123456789" is cbf43926: with the register
  // starting at 0 and no final complement the check value differs.
  EXPECT_NE(crc32((const unsigned char *)"123456789", 9), 0xcbf43926u);
}

TEST(DetectAttack, FindsACraftedCompensationAttack)
{
  const int n = 48;
  std::vector<int> pos = cancelling_positions(n);
  // One position alone would be no repetition, so the test needs at least two.
  ASSERT_GE(pos.size(), 2u);
  Bytes buf = random_bytes(8 * n, 16);
  Bytes s = random_bytes(8, 17);
  // Puts the same random block at every chosen position; the other blocks stay random and differ
  // from it.
  for (int p : pos)
    memcpy(buf.data() + 8 * p, s.data(), 8);
  EXPECT_EQ(detect_attack(buf.data(), (uint32_t)buf.size(), NULL), 1);

  // The same repetition pattern broken at one place is only a repeat.
  buf[8 * pos.back()] ^= 0xff;
  EXPECT_EQ(detect_attack(buf.data(), (uint32_t)buf.size(), NULL), 0);
}

TEST(DetectAttack, RepeatsWithoutTheCrcPropertyAreNotAnAttack)
{
  // Seven blocks or fewer (pairwise path) and more (hash path).
  for (int n : {2, 7, 8, 300}) {
    Bytes buf = random_bytes(8 * n, 18 + n);
    EXPECT_EQ(detect_attack(buf.data(), (uint32_t)buf.size(), NULL), 0) << n;
    // Makes the last block a copy of the first, the simplest repetition. It must not be reported
    // by itself.
    memcpy(buf.data() + 8 * (n - 1), buf.data(), 8);
    EXPECT_EQ(detect_attack(buf.data(), (uint32_t)buf.size(), NULL), 0) << n;
    // The IV is a copy of block 1, so the comparison against the IV also finds a match, again
    // without an attack. For two blocks it equals both of them.
    Bytes iv(buf.begin() + 8, buf.begin() + 16);
    EXPECT_EQ(detect_attack(buf.data(), (uint32_t)buf.size(), iv.data()), 0) << n;
  }
}

// The table lives as long as the process, and the child inherits it. The first check, for 0
// entries, holds because Google Test runs suites whose names end in DeathTest before the others,
// so no earlier test has allocated it.
TEST(DetectAttackDeathTest, TableGrowsInFours)
{
  // The sizes sit on both sides of each step. The table must hold one and a half times the blocks,
  // rounded down: 2731 blocks need 4096 entries and 2732 need 4098, so the second moves to 16384.
  // In the same way 10923 still fit and 10924 do not. The final call with 8 blocks shows that the
  // table never shrinks.
  EXPECT_EXIT(
      {
        Bytes buf = random_bytes(8 * 10924, 40);
        int ok = detect_attack_table_entries() == 0;
        detect_attack(buf.data(), 8 * 2731, NULL);
        ok &= detect_attack_table_entries() == 4096;
        detect_attack(buf.data(), 8 * 2732, NULL);
        ok &= detect_attack_table_entries() == 16384;
        detect_attack(buf.data(), 8 * 10923, NULL);
        ok &= detect_attack_table_entries() == 16384;
        detect_attack(buf.data(), 8 * 10924, NULL);
        ok &= detect_attack_table_entries() == 65536;
        detect_attack(buf.data(), 64, NULL);
        ok &= detect_attack_table_entries() == 65536;
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

} // namespace
