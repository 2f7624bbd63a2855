// A known-hosts file as the input holds it, checked for a few hosts and a
// key (the host-pattern lists, negations, the key's three numbers), then
// the host added with the key: whatever the file held before, the check
// then finds the host with that key.  The first byte picks the host.
#include <fcntl.h>
#include <gmp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "authfile.h"
#include "rsa.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/sshlog.h"

namespace {

const char *hosts[] = {"host.example.org", "10.1.2.3", "a", "x.y.example.com", "big.example.org"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool gmp = (rsa_set_mp_memory_allocation(), true); // as the programs start
  (void)gmp;
  static std::string path;
  static mpz_t e, n;
  if (path.empty()) {
    char tmpl[] = "/tmp/yex-fuzz-hosts-XXXXXX";
    FUZZ_CHECK(mkdtemp(tmpl) != NULL);
    path = std::string(tmpl) + "/known_hosts";
    mpz_init_set_ui(e, 35);
    mpz_init_set_str(n, "150231145917313617423406577395103217453", 10);
  }
  if (size < 1 || size > 200000)
    return 0;
  const char *host = hosts[data[0] % (sizeof hosts / sizeof hosts[0])];
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  FUZZ_CHECK(fd >= 0 && write(fd, data + 1, size - 1) == (ssize_t)(size - 1));
  close(fd);
  uid_t uid = geteuid();

  bool fataled = FUZZ_SSH_TRY({
    for (const char *h : hosts)
      check_host_in_hostfile(uid, path.c_str(), h, 128, e, n);
    FUZZ_CHECK(add_host_to_hostfile(uid, path.c_str(), host, 128, e, n));
    FUZZ_CHECK(check_host_in_hostfile(uid, path.c_str(), host, 128, e, n) == HOST_OK);
  });
  FUZZ_CHECK(!fataled);
  return 0;
}
