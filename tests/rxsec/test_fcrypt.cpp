/* fcrypt: known answers of this tree's tables, and the properties any
 * tables must give (round trips, the key's ignored low bits, the chaining
 * mode's error spread, chained calls). */
#include <gtest/gtest.h>

#include "tests/rxsec/rxsectest.h"

#include <string.h>

#include <random>
#include <vector>

#include "rxkad/domestic/fcrypt.h"
#include "rxkad/domestic/fcrypt_tables.h"

namespace {

// Checks the block cipher through its key schedule, single-block calls and chained calls. Some
// tests compare with fixed hex answers that hold only for the present tables, while others check
// properties such as round trips and error spread that don't depend on the table values. hex and
// tohex convert between the strings and bytes; hex drops an odd last digit. A schedule must be
// made by fc_keysched before either encrypting call, and the chained call also changes the iv it
// is given.
std::vector<uint8_t> hex(const char *s)
{
    std::vector<uint8_t> v;
    for (; s[0] && s[1]; s += 2) {
        unsigned b;
        sscanf(s, "%2x", &b);
        v.push_back((uint8_t)b);
    }
    return v;
}

std::string tohex(const uint8_t *b, size_t n)
{
    std::string s;
    char t[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(t, sizeof t, "%02x", b[i]);
        s += t;
    }
    return s;
}

TEST(Fcrypt, TablesArePermutations)
{
    const uint8_t *tables[4] = {fc_sbox0, fc_sbox1, fc_sbox2, fc_sbox3};
    // 256 entries that cover all 256 values leave no room for a duplicate.
    for (const uint8_t *t : tables) {
        bool seen[256] = {};
        for (int i = 0; i < 256; i++)
            seen[t[i]] = true;
        for (int i = 0; i < 256; i++)
            EXPECT_TRUE(seen[i]) << i;
    }
}

TEST(Fcrypt, KeyScheduleTakesTopSevenBitsAndRotates)
{
    /* key bytes 0x02, 0, ...: the 56-bit value has bit 49 set */
    uint8_t key[8] = {0x02, 0, 0, 0, 0, 0, 0, 0};
    fc_KeySchedule s;
    fc_keysched(key, s);
    // The model keeps the 56-bit key in v, takes its low 32 bits as a round key and rotates right
    // by 11 each round. The bit goes from 49 to 38 to 27, so the first two round keys are 0 and
    // the third is 0x08000000. From bit 5 it wraps round to 50.
    uint64_t v = 1ull << 49;
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ((uint32_t)v, s[i]) << i;
        v = ((v >> 11) | (v << 45)) & ((1ull << 56) - 1);
    }
}

TEST(Fcrypt, LowBitOfEachKeyByteIsIgnored)
{
    // The fixed seed gives the same keys on each run, so a failure can be repeated.
    std::mt19937 g(7);
    for (int n = 0; n < 50; n++) {
        uint8_t k1[8], k2[8];
        for (int i = 0; i < 8; i++) {
            k1[i] = (uint8_t)g();
            k2[i] = k1[i] ^ 1;
        }
        fc_KeySchedule s1, s2;
        fc_keysched(k1, s1);
        fc_keysched(k2, s2);
        EXPECT_EQ(0, memcmp(s1, s2, sizeof s1));
    }
}

/* Today's tables pin these values; with the cipher's published tables in
 * fcrypt_tables.h they are replaced by the published vectors. */
struct Kat {
    const char *key, *plain, *cipher;
};
const Kat kats[] = {
    {"0000000000000000", "0000000000000000", "ab8b16a638f69db8"},
    {"0123456789abcdef", "0000000000000000", "67244319eb505055"},
    {"fedcba9876543210", "0123456789abcdef", "0815f2bd60330a8c"},
    {"1f1f1f1f0e0e0e0e", "a5a5a5a5a5a5a5a5", "6bacd36112b80ce9"},
};

TEST(Fcrypt, KnownAnswers)
{
    for (const Kat &k : kats) {
        std::vector<uint8_t> key = hex(k.key), p = hex(k.plain);
        fc_KeySchedule s;
        uint8_t c[8], back[8];
        fc_keysched(key.data(), s);
        fc_ecb_encrypt(p.data(), c, s, FC_ENCRYPT);
        EXPECT_EQ(k.cipher, tohex(c, 8)) << k.key << " " << k.plain;
        // Decryption uses the same schedule, with only the direction flag changed.
        fc_ecb_encrypt(c, back, s, FC_DECRYPT);
        EXPECT_EQ(tohex(p.data(), 8), tohex(back, 8));
    }
}

TEST(Fcrypt, ChainedKnownAnswer)
{
    std::vector<uint8_t> key = hex("0123456789abcdef");
    fc_KeySchedule s;
    fc_keysched(key.data(), s);
    uint8_t iv[8];
    memcpy(iv, key.data(), 8);
    const char text[] = "the quick brown fox jumps over";   /* 30 bytes: a partial block */
    // 30 bytes are padded to four blocks, so the output needs 32 bytes.
    uint8_t out[32];
    fc_cbc_encrypt((const uint8_t *)text, out, 30, s, iv, FC_ENCRYPT);
    EXPECT_EQ("8c5f30ec1302135baf621bb1280e75a15c76f60760556632ab9905098ef327c5", tohex(out, 32));
    // The iv left behind is the last plaintext block xored with the last cipher block. The text
    // ends in "s over" and two zero bytes: 0x73 ^ 0xab = 0xd8 at the front, and the final 27c5
    // comes through unchanged.
    EXPECT_EQ("d8b96a7feb8127c5", tohex(iv, 8));
}

TEST(Fcrypt, RoundTripsOverRandomKeysAndBlocks)
{
    std::mt19937 g(11);
    for (int n = 0; n < 200; n++) {
        uint8_t key[8], p[8], c[8], d[8];
        for (int i = 0; i < 8; i++) {
            key[i] = (uint8_t)g();
            p[i] = (uint8_t)g();
        }
        fc_KeySchedule s;
        fc_keysched(key, s);
        fc_ecb_encrypt(p, c, s, FC_ENCRYPT);
        EXPECT_NE(0, memcmp(p, c, 8));
        fc_ecb_encrypt(c, d, s, FC_DECRYPT);
        EXPECT_EQ(0, memcmp(p, d, 8));
        /* in place */
        fc_ecb_encrypt(p, p, s, FC_ENCRYPT);
        // Input and output may be the same buffer, and the result must match the one written
        // elsewhere.
        EXPECT_EQ(0, memcmp(p, c, 8));
    }
}

TEST(Fcrypt, ChainingSpreadsAnErrorToEveryLaterBlock)
{
    uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8}, iv[8], iv2[8];
    fc_KeySchedule s;
    fc_keysched(key, s);
    uint8_t p[64], c[64], d[64];
    for (int i = 0; i < 64; i++)
        p[i] = (uint8_t)i;
    memcpy(iv, key, 8);
    fc_cbc_encrypt(p, c, 64, s, iv, FC_ENCRYPT);
    // Decryption chains on the recovered plaintext as well as the cipher text, so one flipped bit
    // spoils its own block and, through the iv, those after it. Only block 0 comes back intact.
    c[8] ^= 0x40;       /* the second block */
    memcpy(iv2, key, 8);
    fc_cbc_encrypt(c, d, 64, s, iv2, FC_DECRYPT);
    EXPECT_EQ(0, memcmp(p, d, 8));
    for (int b = 1; b < 8; b++)
        EXPECT_NE(0, memcmp(p + 8 * b, d + 8 * b, 8)) << "block " << b;
}

TEST(Fcrypt, TwoChainedCallsEqualOneOverTheWhole)
{
    uint8_t key[8] = {9, 8, 7, 6, 5, 4, 3, 2}, iv1[8], iv2[8];
    fc_KeySchedule s;
    fc_keysched(key, s);
    uint8_t p[48], whole[48], parts[48], back[48];
    for (int i = 0; i < 48; i++)
        p[i] = (uint8_t)(i * 7);
    memcpy(iv1, key, 8);
    fc_cbc_encrypt(p, whole, 48, s, iv1, FC_ENCRYPT);
    memcpy(iv2, key, 8);
    // iv2 is not reset between the two calls, since it carries the chain on. The split falls on a
    // block boundary; a first part of another length would be padded and give a different result.
    fc_cbc_encrypt(p, parts, 16, s, iv2, FC_ENCRYPT);
    fc_cbc_encrypt(p + 16, parts + 16, 32, s, iv2, FC_ENCRYPT);
    EXPECT_EQ(0, memcmp(whole, parts, 48));
    EXPECT_EQ(0, memcmp(iv1, iv2, 8));
    memcpy(iv1, key, 8);
    fc_cbc_encrypt(whole, back, 48, s, iv1, FC_DECRYPT);
    EXPECT_EQ(0, memcmp(p, back, 48));
}

TEST(Fcrypt, PartialFinalBlockIsCompletedWithZeros)
{
    uint8_t key[8] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}, iv[8];
    fc_KeySchedule s;
    fc_keysched(key, s);
    uint8_t p5[5] = {1, 2, 3, 4, 5}, p8[8] = {1, 2, 3, 4, 5, 0, 0, 0}, c5[8], c8[8];
    memcpy(iv, key, 8);
    // Five input bytes still produce a full block, so c5 has room for eight.
    fc_cbc_encrypt(p5, c5, 5, s, iv, FC_ENCRYPT);
    memcpy(iv, key, 8);
    fc_cbc_encrypt(p8, c8, 8, s, iv, FC_ENCRYPT);
    EXPECT_EQ(0, memcmp(c5, c8, 8));
}

}  // namespace
