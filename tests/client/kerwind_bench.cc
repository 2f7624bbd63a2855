// Benchmark (not a test; run by hand): data piped through kerwin to
// kerwind's "cat" and back, once per cipher, beside the cipher's own speed
// measured in the same run.  The figures are MB/s of payload; the cipher's
// figure is for encrypting and decrypting each byte once, which is what
// each end of the connection does with it.
//
//   build/programs/bin/client_kerwind_bench            # 256 MB each
//   KERWIN_BENCH_MB=64 build/programs/bin/client_kerwind_bench
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/resource.h>

#include "cipher.h"
#include "harness.h"
#include "world.h"

using world::Kerwin;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// MB/s of encrypting and then decrypting mb megabytes in 16 KB calls.
double cipher_speed(int cipher, int mb)
{
  unsigned char key[32];
  for (int i = 0; i < 32; i++)
    key[i] = (unsigned char)(i * 13 + 1);
  CipherContext enc, dec;
  cipher_set_key(&enc, cipher, key, 32, 1);
  cipher_set_key(&dec, cipher, key, 32, 0);
  std::vector<unsigned char> buf(16384, 0x5a);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < mb * 64; i++) {
    cipher_encrypt(&enc, buf.data(), buf.data(), (unsigned int)buf.size());
    cipher_decrypt(&dec, buf.data(), buf.data(), (unsigned int)buf.size());
  }
  return mb / seconds_since(start);
}

TEST_F(Kerwin, Throughput)
{
  const char *env = getenv("KERWIN_BENCH_MB");
  int mb = env ? atoi(env) : 256;
  identity(".kerwin/identity", 0, "", "plain");
  start();
  printf("%d MB through kerwin and kerwind's cat and back, per cipher:\n", mb);
  printf("%-9s %12s %14s %7s %10s\n", "cipher", "kerwin MB/s", "cipher MB/s", "ratio",
         "kerwin CPU");
  for (const char *name : {"idea", "3des", "blowfish"}) {
    double reference = cipher_speed(cipher_number(name), 64);
    size_t got;
    bool same;
    struct rusage before, after;
    getrusage(RUSAGE_CHILDREN, &before);
    auto begin = std::chrono::steady_clock::now();
    harness::Result r = harness::run_kerwin_stream(args({"-c", name, "127.0.0.1", "cat"}),
                                                   (size_t)mb << 20, &got, &same);
    double elapsed = seconds_since(begin);
    double speed = mb / elapsed;
    getrusage(RUSAGE_CHILDREN, &after);
    double cpu = (double)(after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                 (double)(after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6 +
                 (double)(after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                 (double)(after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1e6;
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(same) << got << " bytes back";
    printf("%-9s %12.1f %14.1f %7.2f %9.0f%%\n", name, speed, reference, speed / reference,
           100 * cpu / elapsed);
  }
}

} // namespace
