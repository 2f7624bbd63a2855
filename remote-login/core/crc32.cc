#include <libdeflate.h>

#include "cipher.h"

// The check field's CRC-32 is the common polynomial with the register
// complemented on entry and on exit: entering with all ones and
// complementing the result gives the register that starts at 0 and is not
// complemented.  libdeflate's version folds with carry-less multiplication
// where the processor has it (every packet is checked twice, once by each
// end, so it weighs beside the cipher).
uint32_t crc32(const unsigned char *data, unsigned int len)
{
  return ~libdeflate_crc32(0xffffffffu, data, len);
}
