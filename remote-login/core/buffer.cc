/*
 * Implements a growable byte queue: data is added at end and taken from the front by moving
 * offset, so the unread bytes lie between the two. The wire encoding is built on that queue, with
 * big-endian integers, strings behind a 32-bit length and large integers behind a 16-bit bit
 * count. Asking for more than is unread ends in fatal, so the getters have no error result to
 * check. A buffer must be initialised first, and a pointer into it holds only until an append
 * moves the data.
 */
#include "buffer.h"

#include <cstdio>
#include <cstring>

#include "log.h"
#include "xmalloc.h"

void buffer_init(Buffer *buffer)
{
  buffer->alloc = 4096;
  buffer->buf = (char *)xmalloc(buffer->alloc);
  buffer->offset = 0;
  buffer->end = 0;
}

void buffer_free(Buffer *buffer)
{
  xfree_wipe(buffer->buf, buffer->alloc);
  buffer->buf = NULL;
  buffer->alloc = buffer->offset = buffer->end = 0;
}

void buffer_clear(Buffer *buffer)
{
  // Only the indexes are reset; the old bytes stay in memory until overwritten or until
  // buffer_free wipes them.
  buffer->offset = 0;
  buffer->end = 0;
}

void buffer_append(Buffer *buffer, const char *data, unsigned int len)
{
  char *cp;
  // Making room may free the old block, so data must not point into this same buffer.
  buffer_append_space(buffer, &cp, len);
  if (len > 0)
    memcpy(cp, data, len);
}

void buffer_append_space(Buffer *buffer, char **datap, unsigned int len)
{
  // With nothing unread, the space in front can be reused without moving any bytes.
  if (buffer->offset == buffer->end) {
    buffer->offset = 0;
    buffer->end = 0;
  }
  for (;;) {
    // Summed in 64 bits so that a large len cannot wrap. The comparison is strict: a fresh
    // 4096-byte buffer takes 4095 bytes before it grows.
    if ((uint64_t)buffer->end + len < buffer->alloc) {
      *datap = buffer->buf + buffer->end;
      buffer->end += len;
      return;
    }
    // Past the halfway point, the unread bytes are moved to the front and the fit is tried again.
    // With alloc 4096, offset 3000, end 4000 and len 200, end drops to 1000 and the data fits.
    if (buffer->offset > buffer->alloc / 2) {
      memmove(buffer->buf, buffer->buf + buffer->offset,
              buffer->end - buffer->offset);
      buffer->end -= buffer->offset;
      buffer->offset = 0;
      continue;
    }
    // Leaves 4096 bytes to spare: growing from 4096 for 200 bytes gives 8392, so the next pass
    // succeeds.
    uint64_t new_alloc = (uint64_t)buffer->alloc + len + 4096;
    if (new_alloc > 0x7fffffff)
      fatal("buffer_append_space: len %u not supported", len);
    // Grow by copying, so that the old block is wiped before it is freed
    // (it may hold key material).
    char *new_buf = (char *)xmalloc(new_alloc);
    memcpy(new_buf, buffer->buf, buffer->end);
    xfree_wipe(buffer->buf, buffer->alloc);
    buffer->buf = new_buf;
    buffer->alloc = (uint32_t)new_alloc;
  }
}

unsigned int buffer_len(const Buffer *buffer)
{
  return buffer->end - buffer->offset;
}

void buffer_get(Buffer *buffer, char *dest, unsigned int len)
{
  // offset does not exceed end, so the subtraction cannot wrap, as offset + len could.
  if (len > buffer->end - buffer->offset)
    fatal("buffer_get trying to get more bytes than in buffer");
  if (len > 0)
    memcpy(dest, buffer->buf + buffer->offset, len);
  buffer->offset += len;
}

void buffer_consume(Buffer *buffer, unsigned int len)
{
  if (len > buffer->end - buffer->offset)
    fatal("buffer_get trying to get more bytes than in buffer");
  buffer->offset += len;
}

void buffer_consume_end(Buffer *buffer, unsigned int len)
{
  // Takes bytes off the tail, and the same bound keeps end from falling below offset.
  if (len > buffer->end - buffer->offset)
    fatal("buffer_get trying to get more bytes than in buffer");
  buffer->end -= len;
}

char *buffer_ptr(const Buffer *buffer)
{
  return buffer->buf + buffer->offset;
}

void buffer_dump(const Buffer *buffer)
{
  const unsigned char *ucp = (const unsigned char *)buffer->buf;
  for (uint32_t i = buffer->offset; i < buffer->end; i++)
    fprintf(stderr, " %02x", ucp[i]);
  fprintf(stderr, "\n");
}

uint32_t get_u32(const void *p)
{
  const unsigned char *cp = (const unsigned char *)p;
  // Each byte is widened to unsigned first; shifting a promoted int by 24 would overflow for bytes
  // from 0x80 up.
  return ((uint32_t)cp[0] << 24) | ((uint32_t)cp[1] << 16) |
         ((uint32_t)cp[2] << 8) | (uint32_t)cp[3];
}

void put_u32(void *p, uint32_t value)
{
  unsigned char *cp = (unsigned char *)p;
  cp[0] = (unsigned char)(value >> 24);
  cp[1] = (unsigned char)(value >> 16);
  cp[2] = (unsigned char)(value >> 8);
  cp[3] = (unsigned char)value;
}

void buffer_put_char(Buffer *buffer, int value)
{
  char ch = (char)value;
  buffer_append(buffer, &ch, 1);
}

int buffer_get_char(Buffer *buffer)
{
  char ch;
  buffer_get(buffer, &ch, 1);
  // The cast keeps the result within 0 to 255, so 0xff gives 255 and not -1 where char is signed.
  return (unsigned char)ch;
}

void buffer_put_int(Buffer *buffer, uint32_t value)
{
  char buf[4];
  put_u32(buf, value);
  buffer_append(buffer, buf, 4);
}

uint32_t buffer_get_int(Buffer *buffer)
{
  char buf[4];
  buffer_get(buffer, buf, 4);
  return get_u32(buf);
}

void buffer_put_string(Buffer *buffer, const void *data, unsigned int len)
{
  buffer_put_int(buffer, len);
  buffer_append(buffer, (const char *)data, len);
}

char *buffer_get_string(Buffer *buffer, unsigned int *length_ptr)
{
  uint32_t len = buffer_get_int(buffer);
  // Checked before the allocation, so a bad length cannot ask for a huge block.
  if (len > BUFFER_MAX_STRING)
    fatal("Received packet with bad string length %d", (int)len);
  char *value = (char *)xmalloc(len + 1);
  buffer_get(buffer, value, len);
  // The NUL is not counted in the length. Data with NULs inside needs length_ptr to find its true
  // end.
  value[len] = 0;
  if (length_ptr)
    *length_ptr = len;
  return value;
}

void buffer_put_mp_int(Buffer *buffer, const mpz_t value)
{
  // The prefix counts bits, not bytes: 65537 has 17 bits, takes 3 bytes and is written as 00 11 01
  // 00 01. GMP reports 1 bit for zero, which becomes 00 01 00.
  unsigned int bits = (unsigned int)mpz_sizeinbase(value, 2);
  unsigned int bytes = (bits + 7) / 8;
  if (bits > 0xffff)
    fatal("buffer_put_mp_int: integer of %u bits too large", bits);
  unsigned char *magnitude = (unsigned char *)xmalloc(bytes + 2);
  magnitude[0] = (unsigned char)(bits >> 8);
  magnitude[1] = (unsigned char)bits;
  memset(magnitude + 2, 0, bytes);
  size_t count = 0;
  // mpz_export writes nothing for zero; the zero fill stands for it.
  unsigned char *tmp = (unsigned char *)xmalloc(bytes);
  mpz_export(tmp, &count, 1, 1, 1, 0, value);
  // Aligns the exported bytes to the right, so any shortfall remains as leading zeros.
  memcpy(magnitude + 2 + (bytes - count), tmp, count);
  xfree_wipe(tmp, bytes);
  buffer_append(buffer, (const char *)magnitude, bytes + 2);
  xfree_wipe(magnitude, bytes + 2);
}

void buffer_get_mp_int(Buffer *buffer, mpz_t value)
{
  unsigned char count[2];
  buffer_get(buffer, (char *)count, 2);
  // Rounds the bit count up to bytes, so 17 bits read 3 bytes. value must already be initialised.
  unsigned int bits = ((unsigned int)count[0] << 8) | count[1];
  unsigned int bytes = (bits + 7) / 8;
  // Refuse a magnitude longer than what is left before reading any of it.
  if (bytes > buffer_len(buffer))
    fatal("buffer_get trying to get more bytes than in buffer");
  unsigned char *magnitude = (unsigned char *)xmalloc(bytes ? bytes : 1);
  for (unsigned int i = 0; i < bytes; i++)
    buffer_get(buffer, (char *)magnitude + i, 1);
  // A bit count of 0 carries no magnitude and reads as zero.
  mpz_import(value, bytes, 1, 1, 1, 0, magnitude);
  xfree_wipe(magnitude, bytes ? bytes : 1);
}
