// The growable byte buffer of all SSH code and the wire encoding on it.
#ifndef KERWIN_BUFFER_H
#define KERWIN_BUFFER_H

#include <cstdint>
#include <gmp.h>

struct Buffer {
  char *buf;       // the allocation
  uint32_t alloc;  // bytes allocated
  uint32_t offset; // index of the first unread byte
  uint32_t end;    // index one past the last byte of data
};

// Longest string the decoder accepts.
#define BUFFER_MAX_STRING 262144

void buffer_init(Buffer *buffer);
void buffer_free(Buffer *buffer);
void buffer_clear(Buffer *buffer);
void buffer_append(Buffer *buffer, const char *data, unsigned int len);
void buffer_append_space(Buffer *buffer, char **datap, unsigned int len);
unsigned int buffer_len(const Buffer *buffer);
void buffer_get(Buffer *buffer, char *dest, unsigned int len);
void buffer_consume(Buffer *buffer, unsigned int len);
void buffer_consume_end(Buffer *buffer, unsigned int len);
char *buffer_ptr(const Buffer *buffer);
void buffer_dump(const Buffer *buffer);

// Wire encoding: big-endian, no alignment.
void buffer_put_char(Buffer *buffer, int value);
int buffer_get_char(Buffer *buffer);
void buffer_put_int(Buffer *buffer, uint32_t value);
uint32_t buffer_get_int(Buffer *buffer);
void buffer_put_string(Buffer *buffer, const void *data, unsigned int len);
// New allocation of length + 1 bytes, NUL-terminated.
char *buffer_get_string(Buffer *buffer, unsigned int *length_ptr);
void buffer_put_mp_int(Buffer *buffer, const mpz_t value);
void buffer_get_mp_int(Buffer *buffer, mpz_t value);

// Big-endian 32-bit load and store.
uint32_t get_u32(const void *p);
void put_u32(void *p, uint32_t value);

#endif
