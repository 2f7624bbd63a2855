// Benchmark (not a test): data piped through kerwin to a server that
// sends it back, once per cipher, beside the cipher's own speed measured
// in the same run.  The figures are MB/s of payload; the cipher's figure
// is for encrypting and decrypting each byte once, as each end of the
// connection does.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cipher.h"
#include "harness.h"
#include "packet.h"
#include "ssh.h"

using namespace harness;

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

} // namespace

int main(int argc, char **argv)
{
  int mb = argc > 1 ? atoi(argv[1]) : 256;
  reset_home();
  write_user_file(user().file(".kerwin/known_hosts"), known_hosts_line("127.0.0.1", host_key()));
  printf("%-9s %12s %14s %7s\n", "cipher", "kerwin MB/s", "cipher MB/s", "ratio");
  for (const char *name : {"idea", "3des", "blowfish"}) {
    double reference = cipher_speed(cipher_number(name), 64);
    ScriptedServer server;
    server.start([](Script &s) {
      send_type(SSH_SMSG_SUCCESS);
      serve_cat(s, 0);
    });
    size_t got;
    bool same;
    auto start = std::chrono::steady_clock::now();
    Result r = run_kerwin_stream({"-p", std::to_string(server.port()), "-c", name, "127.0.0.1",
                                  "cat"},
                                 (size_t)mb << 20, &got, &same);
    double speed = mb / seconds_since(start);
    server.finish();
    if (r.status != 0 || !same) {
      fprintf(stderr, "%s: kerwin ended with %d, %zu bytes back%s\n%s", name, r.status, got,
              same ? "" : " (not the same)", r.err.c_str());
      return 1;
    }
    printf("%-9s %12.1f %14.1f %7.2f\n", name, speed, reference, speed / reference);
  }
  return 0;
}
