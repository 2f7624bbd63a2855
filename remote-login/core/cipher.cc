#include "cipher.h"

#include <cstring>
#include <gcrypt.h>

#include "log.h"
#include "xmalloc.h"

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
  if (!gcry_check_version(GCRYPT_VERSION))
    fatal("libgcrypt version mismatch");
  gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  done = 1;
}

unsigned int cipher_mask(void)
{
  return (1 << SSH_CIPHER_IDEA) | (1 << SSH_CIPHER_3DES) |
         (1 << SSH_CIPHER_BLOWFISH);
}

const char *cipher_name(int cipher)
{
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

// One keyed block function of libgcrypt in ECB mode.
static gcry_cipher_hd_t block_open(int algo, const unsigned char *key,
                                   size_t keylen)
{
  kerwin_crypto_init();
  gcry_cipher_hd_t h;
  gcry_error_t err = gcry_cipher_open(&h, algo, GCRY_CIPHER_MODE_ECB, 0);
  if (err)
    fatal("cipher library: %.100s", gcry_strerror(err));
  // Every key is used as given: DES weak keys and keys that make Blowfish
  // S-box entries collide are accepted like any other.
  gcry_cipher_ctl(h, GCRYCTL_SET_ALLOW_WEAK_KEY, NULL, 1);
  err = gcry_cipher_setkey(h, key, keylen);
  if (err && gcry_err_code(err) != GPG_ERR_WEAK_KEY)
    fatal("cipher library: %.100s", gcry_strerror(err));
  return h;
}

// The protocol's Blowfish reads each half of a block least significant
// byte first.
static void swap_halves(unsigned char *buf, size_t len)
{
  for (size_t i = 0; i + 4 <= len; i += 4) {
    unsigned char t = buf[i];
    buf[i] = buf[i + 3];
    buf[i + 3] = t;
    t = buf[i + 1];
    buf[i + 1] = buf[i + 2];
    buf[i + 2] = t;
  }
}

// A block function over len bytes (whole blocks) in place; key is the
// keyed state of its cipher.
typedef void (*BlockFunction)(const void *key, int encrypt, unsigned char *buf, size_t len);

static void gcrypt_blocks(const void *key, int encrypt, unsigned char *buf, size_t len)
{
  gcry_cipher_hd_t h = (gcry_cipher_hd_t)key;
  gcry_error_t err = encrypt ? gcry_cipher_encrypt(h, buf, len, NULL, 0)
                             : gcry_cipher_decrypt(h, buf, len, NULL, 0);
  if (err)
    fatal("cipher library: %.100s", gcry_strerror(err));
}

static void blowfish_blocks(const void *key, int encrypt, unsigned char *buf, size_t len)
{
  const struct blowfish_ctx *schedule = (const struct blowfish_ctx *)key;
  swap_halves(buf, len);
  if (encrypt)
    blowfish_encrypt(schedule, len, buf, buf);
  else
    blowfish_decrypt(schedule, len, buf, buf);
  swap_halves(buf, len);
}

static void check_length(const char *who, unsigned int len)
{
  if (len % 8 != 0)
    fatal("%s: length %u is not a multiple of 8", who, len);
}

#define CHUNK 4096

static void cbc_encrypt(BlockFunction run, const void *key, unsigned char *iv,
                        unsigned char *dest, const unsigned char *src,
                        unsigned int len)
{
  unsigned char block[8];
  for (unsigned int i = 0; i < len; i += 8) {
    for (int j = 0; j < 8; j++)
      block[j] = src[i + j] ^ iv[j];
    run(key, 1, block, 8);
    memcpy(dest + i, block, 8);
    memcpy(iv, block, 8);
  }
  wipe(block, sizeof(block));
}

// Decryption has no chain to wait for: whole chunks go to the library.
static void cbc_decrypt(BlockFunction run, const void *key, unsigned char *iv,
                        unsigned char *dest, const unsigned char *src,
                        unsigned int len)
{
  unsigned char cipher_text[CHUNK], plain[CHUNK];
  for (unsigned int off = 0; off < len; off += CHUNK) {
    unsigned int n = len - off < CHUNK ? len - off : CHUNK;
    memcpy(cipher_text, src + off, n);
    memcpy(plain, cipher_text, n);
    run(key, 0, plain, n);
    for (unsigned int i = 0; i < n; i += 8) {
      const unsigned char *prev = i == 0 ? iv : cipher_text + i - 8;
      for (int j = 0; j < 8; j++)
        dest[off + i + j] = plain[i + j] ^ prev[j];
    }
    memcpy(iv, cipher_text + n - 8, 8);
  }
  wipe(plain, sizeof(plain));
}

void idea_cfb_encrypt(CipherContext *context, unsigned char *dest,
                      const unsigned char *src, unsigned int len)
{
  check_length("idea_cfb_encrypt", len);
  unsigned char *iv = context->u.idea.iv;
  gcry_cipher_hd_t h =
      block_open(GCRY_CIPHER_IDEA, context->u.idea.key.key_schedule, 16);
  unsigned char stream[8];
  for (unsigned int i = 0; i < len; i += 8) {
    memcpy(stream, iv, 8);
    gcrypt_blocks(h, 1, stream, 8);
    for (int j = 0; j < 8; j++)
      iv[j] = dest[i + j] = src[i + j] ^ stream[j];
  }
  wipe(stream, sizeof(stream));
  gcry_cipher_close(h);
}

void idea_cfb_decrypt(CipherContext *context, unsigned char *dest,
                      const unsigned char *src, unsigned int len)
{
  check_length("idea_cfb_decrypt", len);
  unsigned char *iv = context->u.idea.iv;
  gcry_cipher_hd_t h =
      block_open(GCRY_CIPHER_IDEA, context->u.idea.key.key_schedule, 16);
  // The key stream of a whole chunk is the encryption of the IV followed
  // by every cipher block but the last.
  unsigned char stream[CHUNK];
  for (unsigned int off = 0; off < len; off += CHUNK) {
    unsigned int n = len - off < CHUNK ? len - off : CHUNK;
    memcpy(stream, iv, 8);
    memcpy(stream + 8, src + off, n - 8);
    memcpy(iv, src + off + n - 8, 8);
    gcrypt_blocks(h, 1, stream, n);
    for (unsigned int i = 0; i < n; i++)
      dest[off + i] = src[off + i] ^ stream[i];
  }
  wipe(stream, sizeof(stream));
  gcry_cipher_close(h);
}

void kerwin_des_set_key(const unsigned char *key, DESContext *ks)
{
  memcpy(ks->key_schedule, key, 8);
}

void kerwin_des_encrypt(unsigned char *block, const DESContext *ks,
                        int encrypt)
{
  gcry_cipher_hd_t h = block_open(GCRY_CIPHER_DES, ks->key_schedule, 8);
  gcrypt_blocks(h, encrypt, block, 8);
  gcry_cipher_close(h);
}

void kerwin_des_cbc_encrypt(const DESContext *ks, unsigned char *iv,
                            unsigned char *dest, const unsigned char *src,
                            unsigned int len)
{
  check_length("kerwin_des_cbc_encrypt", len);
  gcry_cipher_hd_t h = block_open(GCRY_CIPHER_DES, ks->key_schedule, 8);
  cbc_encrypt(gcrypt_blocks, h, iv, dest, src, len);
  gcry_cipher_close(h);
}

void kerwin_des_cbc_decrypt(const DESContext *ks, unsigned char *iv,
                            unsigned char *dest, const unsigned char *src,
                            unsigned int len)
{
  check_length("kerwin_des_cbc_decrypt", len);
  gcry_cipher_hd_t h = block_open(GCRY_CIPHER_DES, ks->key_schedule, 8);
  cbc_decrypt(gcrypt_blocks, h, iv, dest, src, len);
  gcry_cipher_close(h);
}

void kerwin_des_3cbc_encrypt(CipherContext *context, unsigned char *dest,
                             const unsigned char *src, unsigned int len)
{
  auto &d = context->u.des3;
  kerwin_des_cbc_encrypt(&d.key1, d.iv1, dest, src, len);
  kerwin_des_cbc_decrypt(&d.key2, d.iv2, dest, dest, len);
  kerwin_des_cbc_encrypt(&d.key3, d.iv3, dest, dest, len);
}

void kerwin_des_3cbc_decrypt(CipherContext *context, unsigned char *dest,
                             const unsigned char *src, unsigned int len)
{
  auto &d = context->u.des3;
  kerwin_des_cbc_decrypt(&d.key3, d.iv3, dest, src, len);
  kerwin_des_cbc_encrypt(&d.key2, d.iv2, dest, dest, len);
  kerwin_des_cbc_decrypt(&d.key1, d.iv1, dest, dest, len);
}

void blowfish_cbc_encrypt(BlowfishContext *context, unsigned char *dest,
                          const unsigned char *src, unsigned int len)
{
  check_length("blowfish_cbc_encrypt", len);
  cbc_encrypt(blowfish_blocks, &context->schedule, context->iv, dest, src, len);
}

void blowfish_cbc_decrypt(BlowfishContext *context, unsigned char *dest,
                          const unsigned char *src, unsigned int len)
{
  check_length("blowfish_cbc_decrypt", len);
  cbc_decrypt(blowfish_blocks, &context->schedule, context->iv, dest, src, len);
}

void cipher_set_key(CipherContext *context, int cipher,
                    const unsigned char *key, int keylen, int for_encryption)
{
  (void)for_encryption;
  unsigned char padded[32];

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
    memcpy(context->u.idea.key.key_schedule, padded, 16);
    break;

  case SSH_CIPHER_3DES:
    if (keylen < 16)
      error("Key length %d is insufficient for 3DES.", keylen);
    kerwin_des_set_key(padded, &context->u.des3.key1);
    kerwin_des_set_key(padded + 8, &context->u.des3.key2);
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
  cipher_transform(context, dest, src, len, 1);
}

void cipher_decrypt(CipherContext *context, unsigned char *dest,
                    const unsigned char *src, unsigned int len)
{
  cipher_transform(context, dest, src, len, 0);
}
