// Throughput of each packet cipher: encrypts (and decrypts) 64 MB in
// packet-sized calls and prints MB/s.  Not a test: run it by hand.
//   sshcore_cipher_bench [megabytes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cipher.h"

int main(int argc, char **argv)
{
  unsigned int megabytes = argc > 1 ? (unsigned int)atoi(argv[1]) : 64;
  const unsigned int call = 16384;
  std::vector<unsigned char> data(call);
  for (unsigned int i = 0; i < call; i++)
    data[i] = (unsigned char)(i * 131);
  unsigned char key[32];
  for (int i = 0; i < 32; i++)
    key[i] = (unsigned char)(i * 7 + 1);

  unsigned long long total = (unsigned long long)megabytes << 20;
  printf("%-10s %12s %12s\n", "cipher", "encrypt MB/s", "decrypt MB/s");
  for (int cipher : {SSH_CIPHER_NONE, SSH_CIPHER_IDEA, SSH_CIPHER_3DES, SSH_CIPHER_BLOWFISH}) {
    double rate[2];
    for (int dir = 0; dir < 2; dir++) {
      CipherContext ctx;
      cipher_set_key(&ctx, cipher, key, 32, dir == 0);
      auto start = std::chrono::steady_clock::now();
      for (unsigned long long done = 0; done < total; done += call) {
        if (dir == 0)
          cipher_encrypt(&ctx, data.data(), data.data(), call);
        else
          cipher_decrypt(&ctx, data.data(), data.data(), call);
      }
      std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start;
      rate[dir] = (double)megabytes / secs.count();
    }
    printf("%-10s %12.1f %12.1f\n", cipher_name(cipher), rate[0], rate[1]);
  }
  return 0;
}
