#include <zlib.h>

#include "cipher.h"

// zlib's CRC-32 is the same polynomial with the register complemented on
// entry and on exit: entering with all ones and complementing its result
// gives the register that starts at 0 and is not complemented.  zlib's
// version works several bytes at a time, so the check field costs little
// beside the cipher.
uint32_t crc32(const unsigned char *data, unsigned int len)
{
  return ~(uint32_t)::crc32(0xffffffffUL, data, len);
}
