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

// A block as one word, and its hash: the first four bytes as a big-endian
// number, masked.
static inline uint64_t block_word(const unsigned char *block)
{
  uint64_t word;
  memcpy(&word, block, sizeof(word));
  return word;
}

static inline uint32_t block_hash(const unsigned char *block, uint32_t mask)
{
  uint32_t first;
  memcpy(&first, block, sizeof(first));
  return __builtin_bswap32(first) & mask;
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

  // Every packet goes through here: the table is cleared at once and the
  // blocks are compared as words.
  uint32_t mask = h_entries - 1;
  memset(h_table, 0xff, h_entries * sizeof(uint16_t)); // HASH_UNUSED
  uint64_t iv_word = iv ? block_word(iv) : 0;
  if (iv)
    h_table[block_hash(iv, mask)] = HASH_IV;

  for (uint32_t index = 0; index < blocks; index++) {
    const unsigned char *c = buf + index * SSH_BLOCKSIZE;
    uint64_t word = block_word(c);
    uint32_t slot = block_hash(c, mask);
    for (uint16_t entry; (entry = h_table[slot]) != HASH_UNUSED; slot = (slot + 1) & mask) {
      uint64_t other = entry == HASH_IV ? iv_word : block_word(buf + (uint32_t)entry * SSH_BLOCKSIZE);
      if (other == word) {
        if (check_crc(c, buf, len, iv))
          return 1;
        break;
      }
    }
    h_table[slot] = (uint16_t)index;
  }
  return 0;
}
