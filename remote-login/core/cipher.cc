/*
 * Turns a cipher number and a key into a CipherContext, then encrypts or decrypts runs of 8-byte
 * blocks with IDEA, triple DES or Blowfish, or copies the data unchanged. cipher_set_key builds
 * the key schedules and records the type, by which cipher_encrypt and cipher_decrypt choose the
 * routine. The chaining values live in the context and advance with each call, so calls must
 * follow the order of the stream, and each direction needs its own context.
 */
#include "cipher.h"

#include <cstring>
#include <gcrypt.h>
#include <nettle/cbc.h>

#include "log.h"
#include "xmalloc.h"

// A name's position is its cipher number, so the order must not change. A name here does not mean
// the cipher can be used: "des" gives 2, which cipher_mask leaves out.
static const char *cipher_names[] = {
  "none", "idea", "des", "3des", "used to be tss", "arcfour", "blowfish",
  "reserved"
};

static int arcfour_warned = 0;

void kerwin_crypto_init(void)
{
  static int done = 0;
  if (done)
    return;
  // libgcrypt wants the version check first, and secure memory settled before initialization is
  // declared finished, so these three calls must keep their order.
  if (!gcry_check_version(GCRYPT_VERSION))
    fatal("libgcrypt version mismatch");
  gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  done = 1;
}

// One bit per cipher number: by the positions in cipher_names, 1, 3 and 6, that is 2 + 8 + 64 =
// 74.
unsigned int cipher_mask(void)
{
  return (1 << SSH_CIPHER_IDEA) | (1 << SSH_CIPHER_3DES) |
         (1 << SSH_CIPHER_BLOWFISH);
}

const char *cipher_name(int cipher)
{
  // The cast makes a negative number huge, so one comparison rejects both ends, including the -1
  // that cipher_number returns for an unknown name.
  if ((unsigned int)cipher >= sizeof(cipher_names) / sizeof(cipher_names[0]))
    fatal("cipher_name: bad cipher number: %d", cipher);
  return cipher_names[cipher];
}

int cipher_number(const char *name)
{
  if (strcmp(name, "arcfour") == 0 || strcmp(name, "rc4") == 0) {
    if (!arcfour_warned) {
      log_msg("Arcfour cipher is disabled in this host, using blowfish cipher instead");
      arcfour_warned = 1;
    }
    return SSH_CIPHER_BLOWFISH;
  }
  for (unsigned int i = 0; i < sizeof(cipher_names) / sizeof(cipher_names[0]);
       i++)
    if (strcmp(cipher_names[i], name) == 0)
      return (int)i;
  return -1;
}

static void check_length(const char *who, unsigned int len)
{
  // The block loops step by 8 and would run past the end of the buffers on a partial block. A
  // length of 0 passes.
  if (len % 8 != 0)
    fatal("%s: length %u is not a multiple of 8", who, len);
}

static inline uint32_t get32_be(const unsigned char *p)
{
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static inline void put32_be(unsigned char *p, uint32_t v)
{
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

// ---- IDEA ----
// The published cipher: 16-bit words, multiplication modulo 2^16 + 1 (where
// 0 stands for 2^16), addition modulo 2^16 and exclusive or; eight rounds
// of six subkeys and an output step of four.  Only encryption is needed
// (both directions of the feedback mode encrypt).

static inline uint16_t idea_mul(uint16_t a, uint16_t b)
{
  // Zero means 2^16, which is -1 modulo 65537, so the product is 65537 - b, or 1 - b in 16 bits.
  // For b = 3 that is 65534; for b = 0 it is 1.
  if (a == 0)
    return (uint16_t)(1 - b);
  if (b == 0)
    return (uint16_t)(1 - a);
  uint32_t p = (uint32_t)a * b;
  uint16_t lo = (uint16_t)p, hi = (uint16_t)(p >> 16);
  // As 2^16 is -1, the product reduces to lo - hi, plus 65537 if negative, which in 16 bits is
  // plus 1. 300 * 500 = 150000 has hi 2 and lo 18928, giving 18926; 256 * 256 gives 0 - 1 + 1 = 0,
  // which stands for 65536.
  return (uint16_t)(lo - hi + (lo < hi));
}

// The 52 subkeys: the 128-bit key taken 16 bits at a time, rotated left
// by 25 bits after every eight.
static void idea_expand(const unsigned char key[16], IDEAContext *ks)
{
  uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; i++) {
    hi = (hi << 8) | key[i];
    lo = (lo << 8) | key[8 + i];
  }
  for (int i = 0; i < 52; i++) {
    int w = i % 8;
    // Subkeys 0 to 3 of each eight come from hi and 4 to 7 from lo, top bits first: shifts of 48,
    // 32, 16 and 0.
    ks->key_schedule[i] = (uint16_t)(w < 4 ? hi >> (48 - 16 * w) : lo >> (48 - 16 * (w - 4)));
    if (w == 7) {
      // Both new halves are made from the old ones before either is stored. The 25 bits leaving
      // the top of one half enter the bottom of the other, hence the shift by 64 - 25 = 39.
      uint64_t nhi = (hi << 25) | (lo >> 39), nlo = (lo << 25) | (hi >> 39);
      hi = nhi;
      lo = nlo;
    }
  }
  wipe(&hi, sizeof(hi));
  wipe(&lo, sizeof(lo));
}

// One block, as two 32-bit words most significant byte first.
static void idea_encrypt_block(const IDEAContext *ks, const unsigned char in[8],
                               unsigned char out[8])
{
  const uint16_t *k = ks->key_schedule;
  uint32_t a = get32_be(in), b = get32_be(in + 4);
  uint16_t x1 = (uint16_t)(a >> 16), x2 = (uint16_t)a, x3 = (uint16_t)(b >> 16),
           x4 = (uint16_t)b;
  // k moves six subkeys a round and stands at subkey 48 after the loop, leaving the last four for
  // the output step.
  for (int r = 0; r < 8; r++, k += 6) {
    x1 = idea_mul(x1, k[0]);
    x2 = (uint16_t)(x2 + k[1]);
    x3 = (uint16_t)(x3 + k[2]);
    x4 = idea_mul(x4, k[3]);
    uint16_t t1 = idea_mul((uint16_t)(x1 ^ x3), k[4]);
    uint16_t t2 = idea_mul((uint16_t)((x2 ^ x4) + t1), k[5]);
    t1 = (uint16_t)(t1 + t2);
    x1 ^= t2;
    x4 ^= t1;
    uint16_t t = (uint16_t)(x2 ^ t1);
    x2 = (uint16_t)(x3 ^ t2);
    x3 = t;
  }
  // x3 and x2 are taken crosswise to undo the swap that ended the last round.
  uint16_t y1 = idea_mul(x1, k[0]), y2 = (uint16_t)(x3 + k[1]), y3 = (uint16_t)(x2 + k[2]),
           y4 = idea_mul(x4, k[3]);
  put32_be(out, ((uint32_t)y1 << 16) | y2);
  put32_be(out + 4, ((uint32_t)y3 << 16) | y4);
}

void idea_cfb_encrypt(CipherContext *context, unsigned char *dest,
                      const unsigned char *src, unsigned int len)
{
  check_length("idea_cfb_encrypt", len);
  const IDEAContext *ks = &context->u.idea.key;
  unsigned char *iv = context->u.idea.iv;
  unsigned char stream[8];
  for (unsigned int i = 0; i < len; i += 8) {
    idea_encrypt_block(ks, iv, stream);
    // The cipher byte also goes into iv, from which the next block or the next call continues.
    // Each source byte is read before its place is written, so dest may be src.
    for (int j = 0; j < 8; j++)
      iv[j] = dest[i + j] = src[i + j] ^ stream[j];
  }
  wipe(stream, sizeof(stream));
}

void idea_cfb_decrypt(CipherContext *context, unsigned char *dest,
                      const unsigned char *src, unsigned int len)
{
  check_length("idea_cfb_decrypt", len);
  const IDEAContext *ks = &context->u.idea.key;
  unsigned char *iv = context->u.idea.iv;
  unsigned char stream[8];
  for (unsigned int i = 0; i < len; i += 8) {
    idea_encrypt_block(ks, iv, stream);
    for (int j = 0; j < 8; j++) {
      // Saved first: when dest is src, the next line overwrites the cipher byte that iv must
      // receive.
      unsigned char c = src[i + j];
      dest[i + j] = c ^ stream[j];
      iv[j] = c;
    }
  }
  wipe(stream, sizeof(stream));
}

// ---- DES (Nettle's block function and CBC mode) ----

void kerwin_des_set_key(const unsigned char *key, DESContext *ks)
{
  // Weak keys and keys with bad parity are keyed like any other (the
  // result only reports weak ones).
  des_set_key(&ks->key_schedule, key);
}

void kerwin_des_encrypt(unsigned char *block, const DESContext *ks,
                        int encrypt)
{
  if (encrypt)
    des_encrypt(&ks->key_schedule, 8, block, block);
  else
    des_decrypt(&ks->key_schedule, 8, block, block);
}

void kerwin_des_cbc_encrypt(const DESContext *ks, unsigned char *iv,
                            unsigned char *dest, const unsigned char *src,
                            unsigned int len)
{
  check_length("kerwin_des_cbc_encrypt", len);
  cbc_encrypt(&ks->key_schedule, (nettle_cipher_func *)des_encrypt, 8, iv, len, dest, src);
}

void kerwin_des_cbc_decrypt(const DESContext *ks, unsigned char *iv,
                            unsigned char *dest, const unsigned char *src,
                            unsigned int len)
{
  check_length("kerwin_des_cbc_decrypt", len);
  cbc_decrypt(&ks->key_schedule, (nettle_cipher_func *)des_decrypt, 8, iv, len, dest, src);
}

void kerwin_des_3cbc_encrypt(CipherContext *context, unsigned char *dest,
                             const unsigned char *src, unsigned int len)
{
  // Three whole CBC passes, each with its own key and IV, not one chain around a triple block
  // step. The usual triple DES CBC gives different output and cannot take its place.
  auto &d = context->u.des3;
  kerwin_des_cbc_encrypt(&d.key1, d.iv1, dest, src, len);
  kerwin_des_cbc_decrypt(&d.key2, d.iv2, dest, dest, len);
  kerwin_des_cbc_encrypt(&d.key3, d.iv3, dest, dest, len);
}

void kerwin_des_3cbc_decrypt(CipherContext *context, unsigned char *dest,
                             const unsigned char *src, unsigned int len)
{
  auto &d = context->u.des3;
  // The passes are undone last to first, each by its opposite with the same key and IV.
  kerwin_des_cbc_decrypt(&d.key3, d.iv3, dest, src, len);
  kerwin_des_cbc_encrypt(&d.key2, d.iv2, dest, dest, len);
  kerwin_des_cbc_decrypt(&d.key1, d.iv1, dest, dest, len);
}

// ---- Blowfish (Nettle's block function) ----
// The protocol's Blowfish reads each half of a block (data and IV alike)
// least significant byte first; Nettle's reads it most significant first.

static inline void swap_block(unsigned char *b)
{
  uint32_t l, r;
  memcpy(&l, b, 4);
  memcpy(&r, b + 4, 4);
  // Each half is reversed, 01 02 03 04 becoming 04 03 02 01, whatever the host's byte order; a
  // second swap restores it.
  l = __builtin_bswap32(l);
  r = __builtin_bswap32(r);
  memcpy(b, &l, 4);
  memcpy(b + 4, &r, 4);
}

void blowfish_cbc_encrypt(BlowfishContext *context, unsigned char *dest,
                          const unsigned char *src, unsigned int len)
{
  check_length("blowfish_cbc_encrypt", len);
  unsigned char *iv = context->iv;
  unsigned char block[8];
  for (unsigned int i = 0; i < len; i += 8) {
    // The chaining works in the protocol's byte order, so iv holds cipher text as it is sent; only
    // the block function sees swapped bytes.
    for (int j = 0; j < 8; j++)
      block[j] = src[i + j] ^ iv[j];
    swap_block(block);
    blowfish_encrypt(&context->schedule, 8, block, block);
    swap_block(block);
    memcpy(dest + i, block, 8);
    memcpy(iv, block, 8);
  }
  wipe(block, sizeof(block));
}

#define CHUNK 4096

// Decryption has no chain to wait for: a whole chunk goes through the
// block function at once, and the chain is undone from the chunk's end,
// where the cipher blocks it needs are still there when dest is src.
void blowfish_cbc_decrypt(BlowfishContext *context, unsigned char *dest,
                          const unsigned char *src, unsigned int len)
{
  check_length("blowfish_cbc_decrypt", len);
  unsigned char *iv = context->iv;
  unsigned char plain[CHUNK], last[8];
  for (unsigned int off = 0; off < len; off += CHUNK) {
    unsigned int n = len - off < CHUNK ? len - off : CHUNK;
    for (unsigned int i = 0; i < n; i += 8) {
      memcpy(plain + i, src + off + i, 8);
      swap_block(plain + i);
    }
    blowfish_decrypt(&context->schedule, n, plain, plain);
    // Kept aside because the loop below overwrites it when dest is src, and the next chunk needs
    // it as its IV.
    memcpy(last, src + off + n - 8, 8);
    for (unsigned int i = n; i > 0; i -= 8) {
      // At i = 24 the block at 16 to 23 is combined with the cipher block at 8 to 15, and at i = 8
      // the chunk's first block uses iv. Going forward in place would already have overwritten
      // bytes 8 to 15.
      const unsigned char *prev = i == 8 ? iv : src + off + i - 16;
      swap_block(plain + i - 8);
      for (int j = 0; j < 8; j++)
        dest[off + i - 8 + j] = plain[i - 8 + j] ^ prev[j];
    }
    memcpy(iv, last, 8);
    wipe(plain, n);
  }
}

void cipher_set_key(CipherContext *context, int cipher,
                    const unsigned char *key, int keylen, int for_encryption)
{
  (void)for_encryption;
  unsigned char padded[32];

  // This also sets the IVs to zero, so setting a key starts a new chain.
  memset(context, 0, sizeof(*context));
  context->type = (uint32_t)cipher;

  memset(padded, 0, sizeof(padded));
  if (keylen > 0)
    memcpy(padded, key, keylen < 32 ? (size_t)keylen : 32);

  switch (cipher) {
  case SSH_CIPHER_NONE:
    break;

  case SSH_CIPHER_IDEA:
    if (keylen < 16)
      error("Key length %d is insufficient for IDEA.", keylen);
    idea_expand(padded, &context->u.idea.key);
    break;

  case SSH_CIPHER_3DES:
    if (keylen < 16)
      error("Key length %d is insufficient for 3DES.", keylen);
    kerwin_des_set_key(padded, &context->u.des3.key1);
    kerwin_des_set_key(padded + 8, &context->u.des3.key2);
    // A 16-byte key gives two-key triple DES: the third pass reuses the first key.
    if (keylen <= 16)
      kerwin_des_set_key(padded, &context->u.des3.key3);
    else
      kerwin_des_set_key(padded + 16, &context->u.des3.key3);
    break;

  case SSH_CIPHER_BLOWFISH: {
    if (keylen < 8)
      error("Key length %d is insufficient for Blowfish", keylen);
    // The schedule takes the key bytes cyclically.  An empty key leaves
    // the P-array as it is, which is what a key of one zero byte does.
    // Weak keys are keyed like any other (the result only reports them).
    static const unsigned char zero = 0;
    if (keylen > 0)
      blowfish_set_key(&context->u.blowfish.schedule, (size_t)keylen, key);
    else
      blowfish_set_key(&context->u.blowfish.schedule, 1, &zero);
    break;
  }

  default:
    // Wiped here as well, since fatal does not return to the wipe below.
    wipe(padded, sizeof(padded));
    fatal("cipher_set_key: unknown cipher: %d", cipher);
  }
  wipe(padded, sizeof(padded));
}

void cipher_set_key_string(CipherContext *context, int cipher,
                           const char *passphrase, int for_encryption)
{
  MD5Context md;
  unsigned char digest[16];

  // The digest is 16 bytes for a passphrase of any length, so with triple DES the third key equals
  // the first.
  MD5Init(&md);
  MD5Update(&md, (const unsigned char *)passphrase,
            (unsigned int)strlen(passphrase));
  MD5Final(digest, &md);

  cipher_set_key(context, cipher, digest, 16, for_encryption);

  wipe(digest, sizeof(digest));
  wipe(&md, sizeof(md));
}

static void cipher_transform(CipherContext *context, unsigned char *dest,
                             const unsigned char *src, unsigned int len,
                             int encrypt)
{
  switch (context->type) {
  case SSH_CIPHER_NONE:
    // No length check applies here, and memmove allows dest and src to overlap.
    memmove(dest, src, len);
    break;
  case SSH_CIPHER_IDEA:
    (encrypt ? idea_cfb_encrypt : idea_cfb_decrypt)(context, dest, src, len);
    break;
  case SSH_CIPHER_3DES:
    (encrypt ? kerwin_des_3cbc_encrypt : kerwin_des_3cbc_decrypt)(context, dest,
                                                                 src, len);
    break;
  case SSH_CIPHER_BLOWFISH:
    (encrypt ? blowfish_cbc_encrypt : blowfish_cbc_decrypt)(
        &context->u.blowfish, dest, src, len);
    break;
  default:
    if (encrypt)
      fatal("cipher_encrypt: unknown cipher: %d", (int)context->type);
    fatal("cipher_decrypt: unknown cipher: %d", (int)context->type);
  }
}

void cipher_encrypt(CipherContext *context, unsigned char *dest,
                    const unsigned char *src, unsigned int len)
{
  // A stream may be split over calls at multiples of 8: two calls of 8 bytes give the same result
  // as one of 16.
  cipher_transform(context, dest, src, len, 1);
}

void cipher_decrypt(CipherContext *context, unsigned char *dest,
                    const unsigned char *src, unsigned int len)
{
  cipher_transform(context, dest, src, len, 0);
}
