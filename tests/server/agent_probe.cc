// Lists the identities of the agent that KERWIN_AUTH_SOCK names, one line
// each ("bits comment"), as a program in a session would see them.
#include <cstdio>
#include <unistd.h>

#include "authfd.h"
#include "client.h"
#include "rsa.h"
#include "xmalloc.h"

int main()
{
  original_real_uid = getuid();
  rsa_set_mp_memory_allocation();
  try {
    AuthenticationConnection *auth = kerwin_get_authentication_connection();
    if (auth == nullptr) {
      printf("no agent\n");
      return 1;
    }
    unsigned int bits;
    mpz_t e, n;
    mpz_init(e);
    mpz_init(n);
    char *comment;
    for (int ok = kerwin_get_first_identity(auth, &bits, e, n, &comment); ok;
         ok = kerwin_get_next_identity(auth, &bits, e, n, &comment)) {
      printf("%u %s\n", bits, comment);
      xfree(comment);
    }
    mpz_clear(e);
    mpz_clear(n);
    kerwin_close_authentication_connection(auth);
  } catch (const kt::Disconnected &d) {
    printf("failed: %s\n", d.what());
    return 1;
  }
  return 0;
}
