/*
 * Turns big numbers into fixed-width big-endian bytes and back, and derives a session id as the
 * MD5 of the host modulus, the server modulus and the cookie, in that order.
 */
#include <cstring>

#include "cipher.h"
#include "rsa.h"
#include "xmalloc.h"

void mp_linearize_msb_first(unsigned char *buf, unsigned int len,
                            const mpz_t value)
{
  // Zero counts as one bit here, so tmp is never empty; mpz_export then reports no bytes and buf
  // stays zero.
  size_t bytes = (mpz_sizeinbase(value, 2) + 7) / 8;
  unsigned char *tmp = (unsigned char *)xmalloc(bytes);
  size_t count = 0;
  mpz_export(tmp, &count, 1, 1, 1, 0, value);
  memset(buf, 0, len);
  // Bytes above len are dropped, missing ones stay zero.
  size_t n = count < len ? count : len;
  // Right-aligned: 0x010203 gives 00 00 01 02 03 for len 5, and 02 03 for len 2.
  memcpy(buf + len - n, tmp + count - n, n);
  xfree_wipe(tmp, bytes);
}

void mp_unlinearize_msb_first(mpz_t value, const unsigned char *buf,
                              unsigned int len)
{
  mpz_import(value, len, 1, 1, 1, 0, buf);
}

void compute_session_id(unsigned char session_id[16],
                        const unsigned char cookie[8],
                        unsigned int host_key_bits, const mpz_t host_key_n,
                        unsigned int server_key_bits,
                        const mpz_t server_key_n)
{
  // Rounded up to whole bytes: 1023 bits take 128.
  unsigned int host_bytes = (host_key_bits + 7) / 8;
  unsigned int server_bytes = (server_key_bits + 7) / 8;
  unsigned int len = host_bytes + server_bytes + 8;
  unsigned char *buf = (unsigned char *)xmalloc(len);
  mp_linearize_msb_first(buf, host_bytes, host_key_n);
  mp_linearize_msb_first(buf + host_bytes, server_bytes, server_key_n);
  memcpy(buf + host_bytes + server_bytes, cookie, 8);

  MD5Context md;
  MD5Init(&md);
  MD5Update(&md, buf, len);
  MD5Final(session_id, &md);
  xfree_wipe(buf, len);
}
