// Ciphers of the packet stream and of private key files, MD5, the
// packet check value and the CRC-32 compensation attack detector.
#ifndef KERWIN_CIPHER_H
#define KERWIN_CIPHER_H

#include <cstdint>
#include <nettle/blowfish.h>
#include <nettle/des.h>
#include <nettle/md5.h>

#define SSH_CIPHER_NONE 0
#define SSH_CIPHER_IDEA 1
#define SSH_CIPHER_DES 2
#define SSH_CIPHER_3DES 3
#define SSH_CIPHER_TSS 4
#define SSH_CIPHER_ARCFOUR 5
#define SSH_CIPHER_BLOWFISH 6
#define SSH_CIPHER_RESERVED 7

// Every context holds its key schedule, made once when it is keyed, and
// stays a plain record that can be copied or zeroed: IDEA's 52 subkeys
// (the core's own IDEA), DES's 32 subkey words and Blowfish's S-boxes and
// P-array (Nettle's).
struct IDEAContext {
  uint16_t key_schedule[52];
};

struct DESContext {
  struct des_ctx key_schedule;
};

struct BlowfishContext {
  struct blowfish_ctx schedule; // the S-boxes and the P-array
  unsigned char iv[8];
};

struct CipherContext {
  uint32_t type;
  union {
    struct {
      IDEAContext key;
      unsigned char iv[8];
    } idea;
    struct {
      DESContext key1;
      unsigned char iv1[8];
      DESContext key2;
      unsigned char iv2[8];
      DESContext key3;
      unsigned char iv3[8];
    } des3;
    BlowfishContext blowfish;
  } u;
};

unsigned int cipher_mask(void);
const char *cipher_name(int cipher);
int cipher_number(const char *name);
void cipher_set_key(CipherContext *context, int cipher,
                    const unsigned char *key, int keylen, int for_encryption);
void cipher_set_key_string(CipherContext *context, int cipher,
                           const char *passphrase, int for_encryption);
void cipher_encrypt(CipherContext *context, unsigned char *dest,
                    const unsigned char *src, unsigned int len);
void cipher_decrypt(CipherContext *context, unsigned char *dest,
                    const unsigned char *src, unsigned int len);

// The modes, usable on their own.
void idea_cfb_encrypt(CipherContext *context, unsigned char *dest,
                      const unsigned char *src, unsigned int len);
void idea_cfb_decrypt(CipherContext *context, unsigned char *dest,
                      const unsigned char *src, unsigned int len);
void kerwin_des_set_key(const unsigned char *key, DESContext *ks);
void kerwin_des_encrypt(unsigned char *block, const DESContext *ks,
                        int encrypt);
void kerwin_des_cbc_encrypt(const DESContext *ks, unsigned char *iv,
                            unsigned char *dest, const unsigned char *src,
                            unsigned int len);
void kerwin_des_cbc_decrypt(const DESContext *ks, unsigned char *iv,
                            unsigned char *dest, const unsigned char *src,
                            unsigned int len);
void kerwin_des_3cbc_encrypt(CipherContext *context, unsigned char *dest,
                             const unsigned char *src, unsigned int len);
void kerwin_des_3cbc_decrypt(CipherContext *context, unsigned char *dest,
                             const unsigned char *src, unsigned int len);
void blowfish_cbc_encrypt(BlowfishContext *context, unsigned char *dest,
                          const unsigned char *src, unsigned int len);
void blowfish_cbc_decrypt(BlowfishContext *context, unsigned char *dest,
                          const unsigned char *src, unsigned int len);

// The packet check value: reflected CRC-32, register starting at 0, no
// final complement.
uint32_t crc32(const unsigned char *data, unsigned int len);

// MD5 of RFC 1321 (Nettle, whose compression function MD5Transform is
// too).  A plain record: MD5Final wipes it.
struct MD5Context {
  struct md5_ctx state;
};
void MD5Init(MD5Context *ctx);
void MD5Update(MD5Context *ctx, const unsigned char *data, unsigned int len);
void MD5Final(unsigned char digest[16], MD5Context *ctx);
// The MD5 compression function alone, on 16 little-endian words.
void MD5Transform(uint32_t buf[4], const uint32_t in[16]);

int detect_attack(const unsigned char *buf, uint32_t len,
                  const unsigned char *iv);
// Entries of the detector's hash table (0 before its first use).
uint32_t detect_attack_table_entries(void);

// Makes libgcrypt ready; every entry point that uses it calls this (the
// ciphers no longer do).
void kerwin_crypto_init(void);

#endif
