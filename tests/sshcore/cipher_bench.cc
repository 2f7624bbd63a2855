// Throughput of each packet cipher beside its library's own: encrypts and
// decrypts in calls of 64 bytes (a keystroke's packet) and of 16 KB (a
// bulk transfer's), each through the core's cipher and through the
// library's own mode code keyed once (libgcrypt for IDEA in its 64-bit
// feedback mode and for the three DES passes of triple DES, Nettle for
// Blowfish in CBC mode, which lacks only the byte swaps of the
// protocol's Blowfish), and prints MB/s and the ratio.  Not a test: run
// it by hand.
//   sshcore_cipher_bench [megabytes]      default 16 (per turn)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gcrypt.h>
#include <nettle/blowfish.h>
#include <nettle/cbc.h>
#include <vector>

#include "cipher.h"

namespace {

const unsigned char *bench_key()
{
  static unsigned char key[32];
  for (int i = 0; i < 32; i++)
    key[i] = (unsigned char)(i * 7 + 1);
  return key;
}

// MB/s of run over total bytes in calls of size bytes.
double rate(unsigned long long total, unsigned int size,
            const std::function<void(unsigned char *, unsigned int)> &run)
{
  std::vector<unsigned char> data(size);
  for (unsigned int i = 0; i < size; i++)
    data[i] = (unsigned char)(i * 131);
  auto start = std::chrono::steady_clock::now();
  for (unsigned long long done = 0; done < total; done += size)
    run(data.data(), size);
  std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start;
  return (double)total / (1 << 20) / secs.count();
}

gcry_cipher_hd_t gcry_keyed(int algo, int mode, const unsigned char *key, size_t keylen)
{
  gcry_cipher_hd_t h;
  if (gcry_cipher_open(&h, algo, mode, 0) != 0) {
    fprintf(stderr, "cipher library refused the cipher\n");
    exit(1);
  }
  gcry_cipher_ctl(h, GCRYCTL_SET_ALLOW_WEAK_KEY, NULL, 1);
  gcry_cipher_setkey(h, key, keylen);
  unsigned char iv[8] = {0};
  gcry_cipher_setiv(h, iv, 8);
  return h;
}

// The library's own path for the same work, keyed once.
struct Reference {
  std::function<void(unsigned char *, unsigned int)> encrypt, decrypt;
  std::function<void()> close;
};

Reference reference(int cipher)
{
  const unsigned char *key = bench_key();
  Reference r;
  switch (cipher) {
  case SSH_CIPHER_IDEA: {
    gcry_cipher_hd_t e = gcry_keyed(GCRY_CIPHER_IDEA, GCRY_CIPHER_MODE_CFB, key, 16);
    gcry_cipher_hd_t d = gcry_keyed(GCRY_CIPHER_IDEA, GCRY_CIPHER_MODE_CFB, key, 16);
    r.encrypt = [e](unsigned char *b, unsigned int n) { gcry_cipher_encrypt(e, b, n, NULL, 0); };
    r.decrypt = [d](unsigned char *b, unsigned int n) { gcry_cipher_decrypt(d, b, n, NULL, 0); };
    r.close = [e, d] {
      gcry_cipher_close(e);
      gcry_cipher_close(d);
    };
    break;
  }
  case SSH_CIPHER_3DES: {
    gcry_cipher_hd_t h[6];
    for (int i = 0; i < 6; i++)
      h[i] = gcry_keyed(GCRY_CIPHER_DES, GCRY_CIPHER_MODE_CBC, key + 8 * (i % 3), 8);
    r.encrypt = [h](unsigned char *b, unsigned int n) {
      gcry_cipher_encrypt(h[0], b, n, NULL, 0);
      gcry_cipher_decrypt(h[1], b, n, NULL, 0);
      gcry_cipher_encrypt(h[2], b, n, NULL, 0);
    };
    r.decrypt = [h](unsigned char *b, unsigned int n) {
      gcry_cipher_decrypt(h[5], b, n, NULL, 0);
      gcry_cipher_encrypt(h[4], b, n, NULL, 0);
      gcry_cipher_decrypt(h[3], b, n, NULL, 0);
    };
    r.close = [h] {
      for (int i = 0; i < 6; i++)
        gcry_cipher_close(h[i]);
    };
    break;
  }
  case SSH_CIPHER_BLOWFISH: {
    auto *ctx = new blowfish_ctx;
    blowfish_set_key(ctx, 32, key);
    auto *iv = new unsigned char[16]();
    r.encrypt = [ctx, iv](unsigned char *b, unsigned int n) {
      cbc_encrypt(ctx, (nettle_cipher_func *)blowfish_encrypt, 8, iv, n, b, b);
    };
    r.decrypt = [ctx, iv](unsigned char *b, unsigned int n) {
      cbc_decrypt(ctx, (nettle_cipher_func *)blowfish_decrypt, 8, iv + 8, n, b, b);
    };
    r.close = [ctx, iv] {
      delete ctx;
      delete[] iv;
    };
    break;
  }
  default:
    fprintf(stderr, "no reference for cipher %d\n", cipher);
    exit(1);
  }
  return r;
}

} // namespace

int main(int argc, char **argv)
{
  unsigned int megabytes = argc > 1 ? (unsigned int)atoi(argv[1]) : 16;
  unsigned long long total = (unsigned long long)megabytes << 20;
  kerwin_crypto_init();

  printf("%-9s %6s  %12s %12s  %12s %12s  %6s %6s\n", "cipher", "call", "encrypt MB/s", "library",
         "decrypt MB/s", "library", "x enc", "x dec");
  for (int cipher : {SSH_CIPHER_IDEA, SSH_CIPHER_3DES, SSH_CIPHER_BLOWFISH}) {
    for (unsigned int size : {64u, 16384u}) {
      CipherContext enc, dec;
      cipher_set_key(&enc, cipher, bench_key(), 32, 1);
      cipher_set_key(&dec, cipher, bench_key(), 32, 0);
      Reference ref = reference(cipher);
      // The best of three turns each, taken in alternation, so that a
      // busy moment of the machine does not fall on one side only.
      double mine_e = 0, mine_d = 0, lib_e = 0, lib_d = 0;
      for (int turn = 0; turn < 3; turn++) {
        mine_e = std::max(mine_e, rate(total, size, [&](unsigned char *b, unsigned int n) {
                            cipher_encrypt(&enc, b, b, n);
                          }));
        lib_e = std::max(lib_e, rate(total, size, ref.encrypt));
        mine_d = std::max(mine_d, rate(total, size, [&](unsigned char *b, unsigned int n) {
                            cipher_decrypt(&dec, b, b, n);
                          }));
        lib_d = std::max(lib_d, rate(total, size, ref.decrypt));
      }
      ref.close();
      printf("%-9s %6u  %12.1f %12.1f  %12.1f %12.1f  %6.2f %6.2f\n", cipher_name(cipher), size, mine_e, lib_e,
             mine_d, lib_d, mine_e / lib_e, mine_d / lib_d);
      fflush(stdout);
    }
  }
  return 0;
}
