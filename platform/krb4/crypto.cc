// DES (Nettle's) for the stand-in: keys, schedules and the sealing of
// every ticket, authenticator, KDC reply and private message.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <nettle/cbc.h>
#include <nettle/des.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>

#include "krb4_private.h"

namespace {
// Encrypts with DES in CBC mode and adds a keyed check, and makes the keys for it from passwords
// or random bytes. A sealed text is an 8-byte random IV, the padded ciphertext and a 16-byte
// HMAC-SHA-256 tag over both; krb4_unseal verifies the tag before it decrypts. Working contexts
// that hold a key are wiped after use.
const size_t MAC_LEN = 16;

// The check's key: kept apart from the cipher's by a label.
void mac_key(const des_cblock key, uint8_t out[SHA256_DIGEST_SIZE])
{
  struct sha256_ctx c;
  sha256_init(&c);
  static const char label[] = "krb4 stand-in check";
  // The size counts the label's closing zero byte; changing the label or this order changes the
  // tags, so both ends must agree on it.
  sha256_update(&c, sizeof label, reinterpret_cast<const uint8_t *>(label));
  sha256_update(&c, 8, key);
  sha256_digest(&c, SHA256_DIGEST_SIZE, out);
  krb4_wipe(&c, sizeof c); // its block still holds the key
}

void mac(const des_cblock key, const std::string &data, uint8_t out[MAC_LEN])
{
  uint8_t k[SHA256_DIGEST_SIZE];
  mac_key(key, k);
  struct hmac_sha256_ctx h;
  hmac_sha256_set_key(&h, sizeof k, k);
  hmac_sha256_update(&h, data.size(), reinterpret_cast<const uint8_t *>(data.data()));
  hmac_sha256_digest(&h, MAC_LEN, out);
  krb4_wipe(k, sizeof k);
  krb4_wipe(&h, sizeof h);
}

void odd_parity(unsigned char *k)
{
  des_fix_parity(8, k, k);
}
} // namespace

void krb4_wipe(void *p, size_t n)
{
  // Volatile keeps the compiler from dropping writes to memory that is not read again.
  volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
  while (n--)
    *v++ = 0;
}

bool krb4_random(void *p, size_t n)
{
  unsigned char *c = static_cast<unsigned char *>(p);
  while (n > 0) {
    ssize_t r = getrandom(c, n, 0);
    if (r < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    // getrandom may return fewer bytes than asked for, so the loop goes on after them.
    c += r;
    n -= (size_t)r;
  }
  return true;
}

std::string krb4_seal(const des_cblock key, const std::string &plain)
{
  // There is padding even for whole blocks, so it can be removed without doubt: 10 bytes get 6
  // bytes of value 6, 16 bytes get 8 of value 8. Sealed, the 10 bytes make 8 + 16 + 16 = 40.
  size_t pad = 8 - plain.size() % 8;
  std::string body = plain + std::string(pad, (char)pad);
  uint8_t iv[8];
  // Failure is the empty string, which a real result cannot be: the shortest is 32 bytes.
  if (!krb4_random(iv, sizeof iv))
    return std::string();
  std::string out(reinterpret_cast<char *>(iv), sizeof iv);
  out.resize(8 + body.size());
  struct des_ctx ctx;
  des_set_key(&ctx, key);
  uint8_t chain[8];
  memcpy(chain, iv, 8);
  cbc_encrypt(&ctx, (nettle_cipher_func *)des_encrypt, DES_BLOCK_SIZE, chain, body.size(),
              reinterpret_cast<uint8_t *>(&out[8]), reinterpret_cast<const uint8_t *>(body.data()));
  krb4_wipe(&ctx, sizeof ctx);
  krb4_wipe(&body[0], body.size());
  uint8_t m[MAC_LEN];
  mac(key, out, m);
  out.append(reinterpret_cast<char *>(m), MAC_LEN);
  return out;
}

bool krb4_unseal(const des_cblock key, const std::string &sealed, std::string &plain)
{
  plain.clear();
  // The least is one IV, one block and the tag, 32 bytes; the ciphertext must be whole blocks.
  if (sealed.size() < 8 + 8 + MAC_LEN || (sealed.size() - 8 - MAC_LEN) % 8 != 0)
    return false;
  std::string head = sealed.substr(0, sealed.size() - MAC_LEN);
  uint8_t m[MAC_LEN];
  mac(key, head, m);
  // Compared in time that does not depend on where the bytes differ, and before decryption, so
  // altered text is refused before its padding is looked at.
  if (!memeql_sec(m, sealed.data() + head.size(), MAC_LEN))
    return false;
  std::string body(head.size() - 8, '\0');
  struct des_ctx ctx;
  des_set_key(&ctx, key);
  uint8_t chain[8];
  memcpy(chain, head.data(), 8);
  cbc_decrypt(&ctx, (nettle_cipher_func *)des_decrypt, DES_BLOCK_SIZE, chain, body.size(),
              reinterpret_cast<uint8_t *>(&body[0]), reinterpret_cast<const uint8_t *>(head.data() + 8));
  krb4_wipe(&ctx, sizeof ctx);
  unsigned pad = (unsigned char)body.back();
  if (pad < 1 || pad > 8)
    return false;
  body.resize(body.size() - pad);
  plain.swap(body);
  return true;
}

int des_is_weak_key(const des_cblock *key)
{
  // The weak and semi-weak keys, parity bits cleared.
  static const unsigned char weak[16][8] = {
      {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe},
      {0x1e, 0x1e, 0x1e, 0x1e, 0x0e, 0x0e, 0x0e, 0x0e}, {0xe0, 0xe0, 0xe0, 0xe0, 0xf0, 0xf0, 0xf0, 0xf0},
      {0x00, 0xfe, 0x00, 0xfe, 0x00, 0xfe, 0x00, 0xfe}, {0xfe, 0x00, 0xfe, 0x00, 0xfe, 0x00, 0xfe, 0x00},
      {0x1e, 0xe0, 0x1e, 0xe0, 0x0e, 0xf0, 0x0e, 0xf0}, {0xe0, 0x1e, 0xe0, 0x1e, 0xf0, 0x0e, 0xf0, 0x0e},
      {0x00, 0xe0, 0x00, 0xe0, 0x00, 0xf0, 0x00, 0xf0}, {0xe0, 0x00, 0xe0, 0x00, 0xf0, 0x00, 0xf0, 0x00},
      {0x1e, 0xfe, 0x1e, 0xfe, 0x0e, 0xfe, 0x0e, 0xfe}, {0xfe, 0x1e, 0xfe, 0x1e, 0xfe, 0x0e, 0xfe, 0x0e},
      {0x00, 0x1e, 0x00, 0x1e, 0x00, 0x0e, 0x00, 0x0e}, {0x1e, 0x00, 0x1e, 0x00, 0x0e, 0x00, 0x0e, 0x00},
      {0xe0, 0xfe, 0xe0, 0xfe, 0xf0, 0xfe, 0xf0, 0xfe}, {0xfe, 0xe0, 0xfe, 0xe0, 0xfe, 0xf0, 0xfe, 0xf0},
  };
  // Clearing the low bit matches the table's form, so 0x1f and 0x1e compare alike.
  unsigned char k[8];
  for (int i = 0; i < 8; i++)
    k[i] = (*key)[i] & 0xfe;
  for (auto &w : weak)
    if (memcmp(k, w, 8) == 0)
      return 1;
  return 0;
}

int des_key_sched(des_cblock *key, des_key_schedule schedule)
{
  // Just the first of the 16 entries is filled; it holds the plain key.
  memcpy(schedule[0]._, *key, 8);
  return des_is_weak_key(key) ? -2 : 0;
}

void des_string_to_key(const char *str, des_cblock *key)
{
  struct sha256_ctx c;
  uint8_t d[SHA256_DIGEST_SIZE];
  sha256_init(&c);
  sha256_update(&c, strlen(str), reinterpret_cast<const uint8_t *>(str));
  sha256_digest(&c, sizeof d, d);
  memcpy(*key, d, 8);
  krb4_wipe(d, sizeof d);
  krb4_wipe(&c, sizeof c); // its block still holds the password
  odd_parity(*key);
  // No two rows of the weak table begin with the same two bytes, so changing the last byte is
  // enough to leave it.
  if (des_is_weak_key(key)) {
    (*key)[7] ^= 0xf0;
    odd_parity(*key);
  }
}

int des_new_random_key(des_cblock *key)
{
  do {
    if (!krb4_random(*key, 8))
      return -1;
    odd_parity(*key);
  } while (des_is_weak_key(key));
  return 0;
}

void krb4_password_key(const char *password, const char *name, const char *inst, const char *realm,
                       des_cblock key)
{
  // The order of the parts is fixed: another order gives another key for the same password.
  std::string s = std::string(password) + realm + name + inst;
  des_string_to_key(s.c_str(), reinterpret_cast<des_cblock *>(key));
  krb4_wipe(&s[0], s.size());
}
