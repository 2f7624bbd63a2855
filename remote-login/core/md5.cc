#include <cstring>
#include <gcrypt.h>
#include <nettle/md5.h>

#include "cipher.h"
#include "log.h"
#include "xmalloc.h"

void MD5Init(MD5Context *ctx)
{
  kerwin_crypto_init();
  gcry_md_hd_t hd;
  gcry_error_t err = gcry_md_open(&hd, GCRY_MD_MD5, 0);
  if (err)
    fatal("MD5Init: %.100s", gcry_strerror(err));
  ctx->hd = hd;
}

void MD5Update(MD5Context *ctx, const unsigned char *data, unsigned int len)
{
  gcry_md_write((gcry_md_hd_t)ctx->hd, data, len);
}

void MD5Final(unsigned char digest[16], MD5Context *ctx)
{
  gcry_md_hd_t hd = (gcry_md_hd_t)ctx->hd;
  memcpy(digest, gcry_md_read(hd, GCRY_MD_MD5), 16);
  gcry_md_close(hd); // the library wipes the state it frees
  ctx->hd = NULL;
}

// libgcrypt does not offer the bare compression function that the random
// pool needs; Nettle does.
void MD5Transform(uint32_t buf[4], const uint32_t in[16])
{
  uint8_t block[64];
  for (int i = 0; i < 16; i++) {
    block[4 * i] = (uint8_t)in[i];
    block[4 * i + 1] = (uint8_t)(in[i] >> 8);
    block[4 * i + 2] = (uint8_t)(in[i] >> 16);
    block[4 * i + 3] = (uint8_t)(in[i] >> 24);
  }
  nettle_md5_compress(buf, block);
  wipe(block, sizeof(block));
}
