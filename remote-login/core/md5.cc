/*
 * Thin calls into nettle's MD5. A digest runs MD5Init, MD5Update for each piece of data, then
 * MD5Final, which wipes the context, so another digest needs MD5Init again.
 */
#include <cstring>
#include <nettle/md5.h>

#include "cipher.h"
#include "xmalloc.h"

void MD5Init(MD5Context *ctx)
{
  md5_init(&ctx->state);
}

void MD5Update(MD5Context *ctx, const unsigned char *data, unsigned int len)
{
  md5_update(&ctx->state, len, data);
}

void MD5Final(unsigned char digest[16], MD5Context *ctx)
{
  md5_digest(&ctx->state, MD5_DIGEST_SIZE, digest);
  // The state may have digested a passphrase.
  wipe(ctx, sizeof(*ctx));
}

void MD5Transform(uint32_t buf[4], const uint32_t in[16])
{
  uint8_t block[64];
  for (int i = 0; i < 16; i++) {
    // Least significant byte first on any host: 0x01020304 becomes 04 03 02 01.
    block[4 * i] = (uint8_t)in[i];
    block[4 * i + 1] = (uint8_t)(in[i] >> 8);
    block[4 * i + 2] = (uint8_t)(in[i] >> 16);
    block[4 * i + 3] = (uint8_t)(in[i] >> 24);
  }
  nettle_md5_compress(buf, block);
  wipe(block, sizeof(block));
}
