/*
 * Writes RSA private keys to files and loads the public or the whole key back. A file holds an id
 * string, a cipher number, a reserved integer, the key size, n, e and a comment in the clear, and
 * then a secret part enciphered under the passphrase. The public part can therefore be read
 * without a passphrase. Both loaders share one function that reads the file and strips the id, and
 * they decode the fields in the order the saver wrote them.
 */
#include "authfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "buffer.h"
#include "cipher.h"
#include "log.h"
#include "userfile.h"
#include "xmalloc.h"

static const char authfile_id_string[AUTHFILE_ID_LEN] = AUTHFILE_ID_STRING;

int save_private_key(uid_t uid, const char *filename, const char *passphrase,
                     RSAPrivateKey *key, const char *comment, RandomState *random_state)
{
  // An empty passphrase stores the secret part unencrypted, in the same layout.
  int cipher_num = *passphrase ? SSH_CIPHER_3DES : SSH_CIPHER_NONE;

  Buffer secret;
  buffer_init(&secret);
  // Two random bytes are stored twice, for example 5a c3 5a c3, so that the loader can tell
  // whether decryption worked. A wrong passphrase still matches by chance about once in 65536
  // times.
  unsigned char check[2];
  check[0] = (unsigned char)random_get_byte(random_state);
  check[1] = (unsigned char)random_get_byte(random_state);
  buffer_append(&secret, (const char *)check, 2);
  buffer_append(&secret, (const char *)check, 2);
  wipe(check, sizeof(check));
  buffer_put_mp_int(&secret, key->d);
  buffer_put_mp_int(&secret, key->u);
  buffer_put_mp_int(&secret, key->p);
  buffer_put_mp_int(&secret, key->q);
  // Pads with zeros to whole 8-byte blocks: 325 bytes get 3 more and become 328. The loader
  // refuses other lengths and leaves the padding unread.
  while (buffer_len(&secret) % 8 != 0)
    buffer_put_char(&secret, 0);

  Buffer file;
  buffer_init(&file);
  buffer_append(&file, authfile_id_string, AUTHFILE_ID_LEN);
  buffer_put_char(&file, cipher_num);
  buffer_put_int(&file, 0);
  buffer_put_int(&file, key->bits);
  buffer_put_mp_int(&file, key->n);
  buffer_put_mp_int(&file, key->e);
  buffer_put_string(&file, comment, (unsigned int)strlen(comment));

  char *cp;
  // The ciphertext is as long as the plaintext and is written straight into its place after the
  // clear fields.
  buffer_append_space(&file, &cp, buffer_len(&secret));
  CipherContext ctx;
  cipher_set_key_string(&ctx, cipher_num, passphrase, 1);
  cipher_encrypt(&ctx, (unsigned char *)cp, (const unsigned char *)buffer_ptr(&secret),
                 buffer_len(&secret));
  // The context holds key material, so it is wiped; buffer_free does the same for the plaintext.
  wipe(&ctx, sizeof(ctx));
  buffer_free(&secret);

  // A file that is already there keeps its mode through O_TRUNC: make a
  // new one, so that the key never lands in a file others can read.
  userfile_remove(uid, filename);
  // O_EXCL makes the open fail if the name has come back since the removal, and O_NOFOLLOW refuses
  // a symlink.
  UserFile *uf = userfile_open(uid, filename, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (uf == NULL) {
    buffer_free(&file);
    return 0;
  }
  int written = userfile_write(uf, buffer_ptr(&file), buffer_len(&file));
  // A short write counts as failure, and the partial file is removed rather than left as a broken
  // key.
  if (written < 0 || (unsigned int)written != buffer_len(&file)) {
    debug("Write to key file %.200s failed: %.100s", filename, strerror(errno));
    buffer_free(&file);
    userfile_close(uf);
    userfile_remove(uid, filename);
    return 0;
  }
  userfile_close(uf);
  buffer_free(&file);
  return 1;
}

// Reads the whole file; 0 when it cannot be read or is too big.
static int read_key_file(uid_t uid, const char *filename, Buffer *buffer)
{
  UserFile *uf = userfile_open(uid, filename, O_RDONLY, 0);
  if (uf == NULL)
    return 0;
  // Seeking to the end gives the size, which must be below the limit, so 32000 bytes is the most
  // accepted.
  long len = userfile_lseek(uf, 0, SEEK_END);
  if (len < 0 || len >= AUTHFILE_MAX_SIZE) {
    debug("Authentication file too big: %.200s", filename);
    userfile_close(uf);
    return 0;
  }
  userfile_lseek(uf, 0, SEEK_SET);
  char *cp;
  buffer_append_space(buffer, &cp, (unsigned int)len);
  if (userfile_read(uf, cp, (unsigned int)len) != len) {
    debug("Read from key file %.200s failed: %.100s", filename, strerror(errno));
    userfile_close(uf);
    return 0;
  }
  userfile_close(uf);

  // The length test comes first so that memcmp stays inside the data. The compared bytes include
  // the NUL of the id string.
  if (len < AUTHFILE_ID_LEN || memcmp(cp, authfile_id_string, AUTHFILE_ID_LEN) != 0) {
    debug("Bad key file %.200s.", filename);
    return 0;
  }
  buffer_consume(buffer, AUTHFILE_ID_LEN);
  return 1;
}

// Returns 0 with pub untouched when the file cannot be read or lacks the id. A file that has the
// id but breaks off within a field ends the program in the buffer functions.
int load_public_key(uid_t uid, const char *filename, RSAPublicKey *pub, char **comment_return)
{
  Buffer buffer;
  buffer_init(&buffer);
  if (!read_key_file(uid, filename, &buffer)) {
    buffer_free(&buffer);
    return 0;
  }
  (void)buffer_get_char(&buffer); // cipher of the secret part
  (void)buffer_get_int(&buffer);  // reserved
  pub->bits = buffer_get_int(&buffer);
  mpz_init(pub->n);
  buffer_get_mp_int(&buffer, pub->n);
  mpz_init(pub->e);
  buffer_get_mp_int(&buffer, pub->e);
  char *comment = buffer_get_string(&buffer, NULL);
  if (comment_return)
    *comment_return = comment;
  else
    xfree(comment);
  buffer_free(&buffer);
  return 1;
}

int load_private_key(uid_t uid, const char *filename, const char *passphrase,
                     RSAPrivateKey *prv, char **comment_return)
{
  Buffer buffer;
  buffer_init(&buffer);
  if (!read_key_file(uid, filename, &buffer)) {
    buffer_free(&buffer);
    return 0;
  }
  int cipher_num = buffer_get_char(&buffer);
  (void)buffer_get_int(&buffer);
  prv->bits = buffer_get_int(&buffer);
  mpz_init(prv->n);
  buffer_get_mp_int(&buffer, prv->n);
  mpz_init(prv->e);
  buffer_get_mp_int(&buffer, prv->e);
  unsigned int comment_len;
  char *comment = buffer_get_string(&buffer, &comment_len);

  int ok = 0;
  Buffer decrypted;
  buffer_init(&decrypted);
  // Numbers from 32 up are refused before the shift, which would be undefined for a 32-bit mask.
  // Number 3, for instance, needs bit 3 set.
  if (cipher_num != SSH_CIPHER_NONE &&
      (cipher_num >= 32 || !((cipher_mask() >> cipher_num) & 1))) {
    // A number past the table has no name; a bad file is no reason to end.
    debug("Unsupported cipher %.100s used in key file %.200s.",
          cipher_num < 8 ? cipher_name(cipher_num) : "unknown", filename);
  } else if (buffer_len(&buffer) % 8 != 0) {
    debug("Bad key file %.200s.", filename);
  } else {
    char *cp;
    buffer_append_space(&decrypted, &cp, buffer_len(&buffer));
    CipherContext ctx;
    cipher_set_key_string(&ctx, cipher_num, passphrase, 0);
    cipher_decrypt(&ctx, (unsigned char *)cp, (const unsigned char *)buffer_ptr(&buffer),
                   buffer_len(&buffer));
    wipe(&ctx, sizeof(ctx));
    const unsigned char *check = (const unsigned char *)buffer_ptr(&decrypted);
    // Compares the two copies of the check bytes, once there are enough bytes to look at. With an
    // empty passphrase a mismatch is not logged.
    if (buffer_len(&decrypted) < 4 || check[0] != check[2] || check[1] != check[3]) {
      if (*passphrase)
        debug("Bad passphrase supplied for key file %.200s.", filename);
    } else {
      buffer_consume(&decrypted, 4);
      // The secret numbers are initialised only on this path, which is why the failure path below
      // clears just n and e.
      mpz_init(prv->d);
      buffer_get_mp_int(&decrypted, prv->d);
      mpz_init(prv->u);
      buffer_get_mp_int(&decrypted, prv->u);
      mpz_init(prv->p);
      buffer_get_mp_int(&decrypted, prv->p);
      mpz_init(prv->q);
      buffer_get_mp_int(&decrypted, prv->q);
      ok = 1;
    }
  }
  // Both buffers are wiped as they are freed, including the decrypted key.
  buffer_free(&decrypted);
  buffer_free(&buffer);

  if (!ok) {
    mpz_clear(prv->n);
    mpz_clear(prv->e);
    xfree(comment);
    prv->bits = 0;
    return 0;
  }
  if (comment_return)
    *comment_return = comment;
  else
    xfree(comment);
  return 1;
}
