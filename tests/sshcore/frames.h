// Binary packets as a peer builds and reads them (cipher none, or a
// given context), for tests that play one end of a connection by hand.
#ifndef SSHCORE_FRAMES_H
#define SSHCORE_FRAMES_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "buffer.h"
#include "cipher.h"
#include "testutil.h"

inline Bytes be32(uint32_t v)
{
  return {(unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8),
          (unsigned char)v};
}

inline Bytes ssh_string(const std::string &s)
{
  Bytes out(4 + s.size());
  put_u32(out.data(), (uint32_t)s.size());
  if (!s.empty())
    memcpy(out.data() + 4, s.data(), s.size());
  return out;
}

// A frame as a peer would send it: payload is the type and its data.
inline Bytes frame(const Bytes &payload, CipherContext *ctx = NULL, bool bad_crc = false)
{
  uint32_t len = (uint32_t)payload.size() + 4;
  uint32_t padding = 8 - len % 8;
  Bytes body(padding, 0);
  body.insert(body.end(), payload.begin(), payload.end());
  uint32_t crc = crc32(body.data(), (unsigned int)body.size()) ^ (bad_crc ? 1 : 0);
  Bytes c = be32(crc);
  body.insert(body.end(), c.begin(), c.end());
  if (ctx)
    cipher_encrypt(ctx, body.data(), body.data(), (unsigned int)body.size());
  Bytes out = be32(len);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

struct Frame {
  uint32_t len;
  Bytes padding;
  Bytes payload; // type and data
};

// Takes one frame off fd, decrypting with ctx when given.
inline Frame read_frame(int fd, CipherContext *ctx = NULL)
{
  Frame f;
  Bytes l = read_exactly(fd, 4);
  f.len = get_u32(l.data());
  uint32_t padded = (f.len + 8) & ~7u;
  Bytes body = read_exactly(fd, padded);
  if (ctx)
    cipher_decrypt(ctx, body.data(), body.data(), padded);
  uint32_t padding = 8 - f.len % 8;
  EXPECT_EQ(crc32(body.data(), padded - 4), get_u32(body.data() + padded - 4));
  f.padding.assign(body.begin(), body.begin() + padding);
  f.payload.assign(body.begin() + padding, body.end() - 4);
  return f;
}

inline void feed(int fd, const Bytes &bytes)
{
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0)
      return;
    done += (size_t)n;
  }
}

#endif
