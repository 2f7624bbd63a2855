// A packet as a peer puts it on the wire: length, padding, content, check
// bytes, all but the length encrypted with the peer's cipher context.
#ifndef YEX_TESTS_FUZZ_SSHWIRE_H
#define YEX_TESTS_FUZZ_SSHWIRE_H

#include <stdint.h>

#include <string>

#include "cipher.h"

inline void fuzz_ssh_put32(std::string &s, uint32_t v)
{
  for (int i = 24; i >= 0; i -= 8)
    s.push_back((char)(v >> i));
}

inline std::string fuzz_ssh_frame(CipherContext *ctx, const std::string &content)
{
  uint32_t len = (uint32_t)content.size() + 4;
  uint32_t padding = 8 - len % 8;
  std::string plain(padding, '\0');
  plain += content;
  fuzz_ssh_put32(plain, crc32((const unsigned char *)plain.data(), (unsigned int)plain.size()));
  std::string wire;
  fuzz_ssh_put32(wire, len);
  std::string out(plain.size(), '\0');
  cipher_encrypt(ctx, (unsigned char *)&out[0], (const unsigned char *)plain.data(),
                 (unsigned int)plain.size());
  return wire + out;
}

#endif
