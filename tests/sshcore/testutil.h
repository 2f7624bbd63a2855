// Small helpers shared by the core's tests.
#ifndef SSHCORE_TESTUTIL_H
#define SSHCORE_TESTUTIL_H

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cipher.h"
#include "randoms.h"
#include "testsupport/tempdir.h"

using Bytes = std::vector<unsigned char>;

inline Bytes random_bytes(size_t n, unsigned seed)
{
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto &c : b)
    c = (unsigned char)gen();
  return b;
}

// A pool with fixed contents: the tests then need no seed file.
inline void fixed_pool(RandomState *state, unsigned char seed)
{
  memset(state, 0, sizeof(*state));
  unsigned char noise[1024];
  for (int i = 0; i < 1024; i++)
    noise[i] = (unsigned char)(seed * 31 + i * 7);
  random_add_noise(state, noise, sizeof(noise));
  random_stir(state);
}

// Reads exactly n bytes from fd (blocking).
inline Bytes read_exactly(int fd, size_t n)
{
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, out.data() + got, n - got);
    if (r <= 0) {
      out.resize(got);
      break;
    }
    got += (size_t)r;
  }
  return out;
}

// Positions (out of n blocks) that, all holding one repeated cipher
// block, make the CRC-32 compensation test come out at zero: the check of
// a block is linear over GF(2) in which positions hold it, so a dependency
// among the positions' contributions is found by elimination.
inline std::vector<int> cancelling_positions(int n)
{
  auto step = [](uint32_t v, uint32_t x) {
    x ^= v;
    unsigned char b[4] = {(unsigned char)x, (unsigned char)(x >> 8), (unsigned char)(x >> 16),
                          (unsigned char)(x >> 24)};
    return crc32(b, 4);
  };
  std::vector<uint32_t> basis;
  std::vector<std::vector<bool>> combo;
  for (int k = 0; k < n; k++) {
    uint32_t v = 0;
    for (int j = 0; j < n; j++)
      v = step(step(v, j == k ? 1 : 0), 0);
    std::vector<bool> used(n, false);
    used[k] = true;
    for (size_t b = 0; b < basis.size(); b++) {
      uint32_t top = 1u << (31 - __builtin_clz(basis[b]));
      if (v & top) {
        v ^= basis[b];
        for (int i = 0; i < n; i++)
          used[i] = used[i] != combo[b][i];
      }
    }
    if (v == 0) {
      std::vector<int> out;
      for (int i = 0; i < n; i++)
        if (used[i])
          out.push_back(i);
      return out;
    }
    // Keep one basis vector per leading bit.
    uint32_t top = 1u << (31 - __builtin_clz(v));
    for (size_t b = 0; b < basis.size(); b++)
      if (basis[b] & top) {
        basis[b] ^= v;
        for (int i = 0; i < n; i++)
          combo[b][i] = combo[b][i] != used[i];
      }
    basis.push_back(v);
    combo.push_back(used);
  }
  return {};
}

// A connected pair on 127.0.0.1; the client may carry IP options.  The
// server end is left to whoever takes it (usually the packet layer).
struct LoopbackTcp {
  int server = -1, client = -1;
  int client_port = 0;
  bool ok = false;
  LoopbackTcp(const unsigned char *options = NULL, socklen_t options_len = 0)
  {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(listener, (struct sockaddr *)&addr, sizeof(addr)) < 0 || listen(listener, 1) < 0 ||
        getsockname(listener, (struct sockaddr *)&addr, &len) < 0)
      return;
    client = socket(AF_INET, SOCK_STREAM, 0);
    if (options && setsockopt(client, IPPROTO_IP, IP_OPTIONS, options, options_len) < 0)
      return;
    if (connect(client, (struct sockaddr *)&addr, sizeof(addr)) < 0)
      return;
    server = accept(listener, NULL, NULL);
    close(listener);
    struct sockaddr_in mine;
    len = sizeof(mine);
    getsockname(client, (struct sockaddr *)&mine, &len);
    client_port = ntohs(mine.sin_port);
    ok = server >= 0;
  }
  ~LoopbackTcp()
  {
    if (client >= 0)
      close(client);
  }
};

#endif
