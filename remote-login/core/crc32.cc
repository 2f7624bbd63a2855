#include "cipher.h"

static uint32_t crc32_tab[256];
static int crc32_tab_ready;

static void crc32_make_table(void)
{
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    for (int k = 0; k < 8; k++)
      c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    crc32_tab[n] = c;
  }
  crc32_tab_ready = 1;
}

uint32_t crc32(const unsigned char *data, unsigned int len)
{
  if (!crc32_tab_ready)
    crc32_make_table();
  uint32_t crc = 0;
  for (unsigned int i = 0; i < len; i++)
    crc = crc32_tab[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  return crc;
}
