// Private key files and known-hosts files.
#ifndef KERWIN_AUTHFILE_H
#define KERWIN_AUTHFILE_H

#include <sys/types.h>

#include "rsa.h"

#define AUTHFILE_ID_STRING "KERWIN PRIVATE KEY FILE FORMAT 1.1\n"
// Counts 35 characters, the newline included, and the NUL; it must change along with the string.
#define AUTHFILE_ID_LEN 36 // with its NUL
// An exclusive limit: a file of this size is already refused.
#define AUTHFILE_MAX_SIZE 32001

enum HostStatus { HOST_OK = 0, HOST_NEW = 1, HOST_CHANGED = 2 };

// Replaces an existing file of that name. Returns 1 on success and 0 when the file cannot be
// opened or written in full.
int save_private_key(uid_t uid, const char *filename, const char *passphrase,
                     RSAPrivateKey *private_key, const char *comment,
                     RandomState *random_state);
// The key's integers are initialised here when the result is 1.
int load_public_key(uid_t uid, const char *filename, RSAPublicKey *public_key,
                    char **comment_return);
// On success the caller owns the integers and the comment. On failure no comment is returned and
// the integers must not be cleared by the caller.
int load_private_key(uid_t uid, const char *filename, const char *passphrase,
                     RSAPrivateKey *private_key, char **comment_return);

// e and n must be initialised.
int auth_rsa_read_key(char **cpp, unsigned int *bitsp, mpz_t e, mpz_t n);
int match_hostname(const char *host, const char *ipaddr, const char *pattern,
                   unsigned int len);
HostStatus check_host_in_hostfile(uid_t uid, const char *filename,
                                  const char *host, unsigned int bits,
                                  const mpz_t e, const mpz_t n);
int add_host_to_hostfile(uid_t uid, const char *filename, const char *host,
                         unsigned int bits, const mpz_t e, const mpz_t n);

#endif
