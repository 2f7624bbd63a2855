// The getters of the SSH wire encoding on a buffer holding the input: the
// first byte n (up to 15) and the n bytes after it say which getters run in
// turn (char, int, string, multiple-precision integer, a run of bytes, a
// consume at either end); the rest is the buffer.  A getter either takes
// what it says from the front (or the end) of the buffer or ends the
// program; it never reads beyond the data.
#include <gmp.h>
#include <stdint.h>
#include <string.h>

#include "buffer.h"
#include "rsa.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/sshlog.h"
#include "xmalloc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool gmp = (rsa_set_mp_memory_allocation(), true); // as the programs start
  (void)gmp;
  fuzz_ssh_track = true; // nothing is kept from one input to the next
  if (size < 1)
    return 0;
  size_t nops = data[0] & 15;
  if (size < 1 + nops)
    return 0;
  const uint8_t *ops = data + 1;
  Buffer b;
  buffer_init(&b);
  buffer_append(&b, (const char *)data + 1 + nops, (unsigned int)(size - 1 - nops));
  mpz_t v;
  mpz_init(v);
  for (size_t i = 0; i < nops; i++) {
    unsigned int before = buffer_len(&b), took = 0;
    uint8_t op = ops[i];
    unsigned int k = op >> 3;
    bool fataled = FUZZ_SSH_TRY({
      switch (op & 7) {
      case 0:
        FUZZ_CHECK(buffer_get_char(&b) >= 0);
        took = 1;
        break;
      case 1:
        buffer_get_int(&b);
        took = 4;
        break;
      case 2: {
        unsigned int len = 0;
        char *s = buffer_get_string(&b, &len);
        FUZZ_CHECK(len <= BUFFER_MAX_STRING && s[len] == '\0');
        xfree(s);
        took = 4 + len;
        break;
      }
      case 3: {
        buffer_get_mp_int(&b, v);
        size_t bits = mpz_sizeinbase(v, 2);
        FUZZ_CHECK(mpz_sgn(v) >= 0 && bits <= 65535);
        took = before - buffer_len(&b);
        break;
      }
      case 4: {
        char out[32];
        buffer_get(&b, out, k);
        took = k;
        break;
      }
      case 5:
        buffer_consume(&b, k);
        took = k;
        break;
      default:
        buffer_consume_end(&b, k);
        took = k;
        break;
      }
    });
    if (fataled)
      break; // the program would have ended here
    FUZZ_CHECK(took <= before && buffer_len(&b) == before - took);
  }
  mpz_clear(v);
  buffer_free(&b);
  return 0;
}
