// The random pool that every random byte of the SSH programs comes from.
#ifndef KERWIN_RANDOMS_H
#define KERWIN_RANDOMS_H

#include <cstdint>
#include <sys/types.h>

// Sizes and state of the random pool, with the calls that fill, stir, read and save it. The caller
// owns the RandomState and passes it to each call.
#define RANDOM_STATE_BYTES 1024
#define RANDOM_STIR_KEY_BYTES 64
#define RANDOM_SEED_WRITE_BYTES 512
#define RANDOM_SEED_READ_BYTES 8192

struct RandomState {
  unsigned char state[RANDOM_STATE_BYTES];
  // Key for the next random_stir, which replaces it halfway through.
  unsigned char stir_key[RANDOM_STIR_KEY_BYTES];
  // Next byte to hand out; 1024 means the pool is used up.
  uint32_t next_available_byte; // 64..1024
  // Where the next noise byte is XORed in; 1024 means stir first.
  uint32_t add_position;        // 0..1024
  int32_t last_dev_random_usage; // seconds; 0 = never
};
// 1024 + 64 + 3 * 4 = 1100, so there is no padding.
static_assert(sizeof(RandomState) == 1100, "RandomState layout");

void random_initialize(RandomState *state, uid_t uid, const char *filename);
void random_add_noise(RandomState *state, const void *data, unsigned int len);
void random_acquire_light_environmental_noise(RandomState *state);
void random_acquire_environmental_noise(RandomState *state, uid_t uid);
void random_get_noise_from_command(RandomState *state, uid_t uid,
                                   const char *command);
unsigned int random_get_byte(RandomState *state);
void random_save(RandomState *state, uid_t uid, const char *filename);
void random_stir(RandomState *state);
void random_clear(RandomState *state);

#endif
