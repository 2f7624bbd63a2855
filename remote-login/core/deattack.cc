// Detector of the CRC-32 compensation attack on CBC/CFB packet streams:
// an attacker who repeats cipher blocks can make the check value come out
// right.  Blocks that repeat are looked for and the check is recomputed
// over the repetition pattern alone.
#include <cstring>

#include "cipher.h"
#include "log.h"
#include "xmalloc.h"

#define SSH_BLOCKSIZE 8
#define HASH_MINSIZE 4096
#define HASH_FACTOR(x) ((x) * 3 / 2)
#define HASH_UNUSED 0xffff
#define HASH_IV 0xfffe

static uint16_t *h_table;
static uint32_t h_entries = HASH_MINSIZE;
static uint32_t h_allocated;

uint32_t detect_attack_table_entries(void)
{
  return h_allocated;
}

static void crc_update(uint32_t *v, uint32_t x)
{
  unsigned char bytes[4];
  x ^= *v;
  bytes[0] = (unsigned char)x;
  bytes[1] = (unsigned char)(x >> 8);
  bytes[2] = (unsigned char)(x >> 16);
  bytes[3] = (unsigned char)(x >> 24);
  *v = crc32(bytes, 4);
}

static int check_crc(const unsigned char *s, const unsigned char *buf,
                     uint32_t len, const unsigned char *iv)
{
  uint32_t v = 0;
  if (iv && memcmp(s, iv, SSH_BLOCKSIZE) == 0) {
    crc_update(&v, 1);
    crc_update(&v, 0);
  }
  for (const unsigned char *b = buf; b < buf + len; b += SSH_BLOCKSIZE) {
    crc_update(&v, memcmp(s, b, SSH_BLOCKSIZE) == 0 ? 1 : 0);
    crc_update(&v, 0);
  }
  return v == 0;
}

static uint32_t block_hash(const unsigned char *block, uint32_t mask)
{
  return (((uint32_t)block[0] << 24) | ((uint32_t)block[1] << 16) |
          ((uint32_t)block[2] << 8) | block[3]) & mask;
}

int detect_attack(const unsigned char *buf, uint32_t len,
                  const unsigned char *iv)
{
  // The packet layer never passes more than 262144 bytes in whole blocks.
  if (len > 262144 || len % SSH_BLOCKSIZE != 0)
    fatal("detect_attack: bad length %u", len);

  uint32_t blocks = len / SSH_BLOCKSIZE;
  while (h_entries < HASH_FACTOR(blocks))
    h_entries *= 4;
  if (h_table == NULL) {
    debug("Installing crc compensation attack detector.");
    h_table = (uint16_t *)xmalloc(h_entries * sizeof(uint16_t));
    h_allocated = h_entries;
  } else if (h_allocated < h_entries) {
    xfree(h_table);
    h_table = (uint16_t *)xmalloc(h_entries * sizeof(uint16_t));
    h_allocated = h_entries;
  }

  if (len <= 7 * SSH_BLOCKSIZE) {
    for (const unsigned char *c = buf; c < buf + len; c += SSH_BLOCKSIZE) {
      if (iv && memcmp(c, iv, SSH_BLOCKSIZE) == 0)
        return check_crc(c, buf, len, iv);
      for (const unsigned char *d = buf; d < c; d += SSH_BLOCKSIZE) {
        if (memcmp(c, d, SSH_BLOCKSIZE) == 0) {
          if (check_crc(c, buf, len, iv))
            return 1;
          break;
        }
      }
    }
    return 0;
  }

  uint32_t mask = h_entries - 1;
  for (uint32_t i = 0; i < h_entries; i++)
    h_table[i] = HASH_UNUSED;
  if (iv)
    h_table[block_hash(iv, mask)] = HASH_IV;

  uint16_t index = 0;
  for (const unsigned char *c = buf; c < buf + len;
       c += SSH_BLOCKSIZE, index++) {
    uint32_t slot;
    for (slot = block_hash(c, mask); h_table[slot] != HASH_UNUSED;
         slot = (slot + 1) & mask) {
      const unsigned char *other =
          h_table[slot] == HASH_IV ? iv : buf + h_table[slot] * SSH_BLOCKSIZE;
      if (memcmp(c, other, SSH_BLOCKSIZE) == 0) {
        if (check_crc(c, buf, len, iv))
          return 1;
        break;
      }
    }
    h_table[slot] = index;
  }
  return 0;
}
