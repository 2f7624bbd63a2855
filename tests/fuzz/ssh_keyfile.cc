// Private key files and the public part read from them, as the input holds
// the file: the first byte picks the passphrase (empty or not), the rest is
// the file.  A file either loads or gives 0 (or, truncated inside its
// fields, ends the program); a private key that loads saves and loads again
// to the same key and comment.
#include <fcntl.h>
#include <gmp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "authfile.h"
#include "randoms.h"
#include "rsa.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/sshlog.h"
#include "xmalloc.h"

namespace {

std::string dir;

void writeFile(const std::string &path, const uint8_t *data, size_t size)
{
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  FUZZ_CHECK(fd >= 0 && write(fd, data, size) == (ssize_t)size);
  close(fd);
}

bool sameKey(const RSAPrivateKey &a, const RSAPrivateKey &b)
{
  return a.bits == b.bits && mpz_cmp(a.n, b.n) == 0 && mpz_cmp(a.e, b.e) == 0 &&
         mpz_cmp(a.d, b.d) == 0 && mpz_cmp(a.u, b.u) == 0 && mpz_cmp(a.p, b.p) == 0 &&
         mpz_cmp(a.q, b.q) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool gmp = (rsa_set_mp_memory_allocation(), true); // as the programs start
  (void)gmp;
  fuzz_ssh_track = true; // nothing is kept from one input to the next
  static RandomState pool;
  if (dir.empty()) {
    char tmpl[] = "/tmp/yex-fuzz-keys-XXXXXX";
    FUZZ_CHECK(mkdtemp(tmpl) != NULL);
    dir = tmpl;
  }
  if (size < 1 || size > 40000)
    return 0;
  const char *passphrase = data[0] & 1 ? "a passphrase" : "";
  std::string path = dir + "/key", again = dir + "/again";
  writeFile(path, data + 1, size - 1);
  uid_t uid = geteuid();

  FUZZ_SSH_TRY({
    RSAPublicKey pub;
    char *comment = NULL;
    if (load_public_key(uid, path.c_str(), &pub, &comment)) {
      xfree(comment);
      rsa_clear_public_key(&pub);
    }
  });
  FUZZ_SSH_TRY({
    RSAPrivateKey prv;
    char *comment = NULL;
    if (load_private_key(uid, path.c_str(), passphrase, &prv, &comment)) {
      FUZZ_CHECK(save_private_key(uid, again.c_str(), passphrase, &prv, comment, &pool));
      RSAPrivateKey back;
      char *backComment = NULL;
      FUZZ_CHECK(load_private_key(uid, again.c_str(), passphrase, &back, &backComment));
      FUZZ_CHECK(sameKey(prv, back) && strcmp(comment, backComment) == 0);
      xfree(backComment);
      rsa_clear_private_key(&back);
      xfree(comment);
      rsa_clear_private_key(&prv);
    }
  });
  return 0;
}
