/*
 * Keeps a pool of random bytes that is fed by XOR and mixed with MD5. Noise enters through
 * random_add_noise or add_word, random_stir spreads it over the whole pool, and random_get_byte
 * then hands out the bytes in order until a refill is due. random_initialize must run first; it
 * loads the seed file, or gathers noise from system commands and writes a seed when there is none.
 * Every function works on the caller's RandomState and takes no lock.
 */
#include "randoms.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>

#include "buffer.h"
#include "cipher.h"
#include "log.h"
#include "userfile.h"
#include "xmalloc.h"

// Runs MD5Transform as a block cipher in feedback mode: each 16-byte block is XORed with the
// transformed previous result, so a change in one block reaches all later ones. The second pass is
// keyed with the first 64 bytes that the first pass produced, which carries changes from the end
// of the pool back to its start. One call makes 2 * 1024 / 16 = 128 transforms.
void random_stir(RandomState *state)
{
  uint32_t iv[4];
  for (int i = 0; i < 4; i++)
    iv[i] = get_u32(state->state + 4 * i);

  for (int pass = 0; pass < 2; pass++) {
    uint32_t key[16];
    for (int i = 0; i < 16; i++) {
      const unsigned char *kp = state->stir_key + 4 * i;
      key[i] = (uint32_t)kp[0] | ((uint32_t)kp[1] << 8) |
               ((uint32_t)kp[2] << 16) | ((uint32_t)kp[3] << 24);
    }
    for (unsigned int off = 0; off < RANDOM_STATE_BYTES; off += 16) {
      MD5Transform(iv, key);
      for (int j = 0; j < 4; j++) {
        uint32_t word = get_u32(state->state + off + 4 * j) ^ iv[j];
        put_u32(state->state + off + 4 * j, word);
        iv[j] = word;
      }
    }
    wipe(key, sizeof(key));
    if (pass == 0)
      memcpy(state->stir_key, state->state, RANDOM_STIR_KEY_BYTES);
  }
  wipe(iv, sizeof(iv));
  state->add_position = 0;
  // Output starts after the first 64 bytes, so random_get_byte never hands those out.
  state->next_available_byte = RANDOM_STIR_KEY_BYTES;
}

void random_add_noise(RandomState *state, const void *data, unsigned int len)
{
  const unsigned char *cp = (const unsigned char *)data;
  for (unsigned int i = 0; i < len; i++) {
    // The position may rest at 1024 after a write, so it is tested before the next one. Noise that
    // does not fill the pool stays unstirred until a later random_stir.
    if (state->add_position >= RANDOM_STATE_BYTES)
      random_stir(state); // restarts add_position at 0
    state->state[state->add_position++] ^= cp[i];
  }
}

// XORs a 32-bit value into pool word `index`, most significant byte first.
static void add_word(RandomState *state, unsigned int index, uint32_t value)
{
  unsigned char *p = state->state + 4 * (index % (RANDOM_STATE_BYTES / 4));
  put_u32(p, get_u32(p) ^ value);
}

void random_acquire_light_environmental_noise(RandomState *state)
{
  random_stir(state);

  time_t now = time(NULL);
  // Reads the device at most once in 300 seconds, as frequent calls would drain it. The time is
  // noted even if the open fails; a stored 0 makes the next call read.
  if ((int64_t)now - state->last_dev_random_usage > 300) {
    state->last_dev_random_usage = (int32_t)now;
    int fd = open("/dev/random", O_RDONLY);
    if (fd >= 0) {
      // Without O_NONBLOCK the read could hang while the kernel has too little entropy; now it
      // returns short or fails, and the other sources still count.
      int flags = fcntl(fd, F_GETFL);
      if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      unsigned char buf[32];
      ssize_t n = read(fd, buf, sizeof(buf));
      close(fd);
      if (n > 0)
        random_add_noise(state, buf, (unsigned int)n);
      wipe(buf, sizeof(buf));
    }
  }

  // The pool's own first byte picks which of the words 0 to 255 takes the time.
  add_word(state, state->state[0], (uint32_t)now);

  uint32_t values[40];
  unsigned int count = 0;
  struct timeval tv;
  gettimeofday(&tv, NULL);
  values[count++] = (uint32_t)tv.tv_sec;
  values[count++] = (uint32_t)tv.tv_usec;
  values[count++] = (uint32_t)clock();
  struct tms tm;
  clock_t elapsed = times(&tm);
  values[count++] = (uint32_t)elapsed;
  values[count++] = (uint32_t)(tm.tms_utime ^ (tm.tms_stime << 8) ^
                               (tm.tms_cutime << 16) ^ (tm.tms_cstime << 24));
  struct rusage self, children;
  // Zeroed so that a failed getrusage adds zeros and not indeterminate stack contents.
  memset(&self, 0, sizeof(self));
  memset(&children, 0, sizeof(children));
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  values[count++] = (uint32_t)((self.ru_utime.tv_sec + children.ru_utime.tv_sec) * 1000000 +
                               self.ru_utime.tv_usec + children.ru_utime.tv_usec);
  values[count++] = (uint32_t)((self.ru_stime.tv_sec + children.ru_stime.tv_sec) * 1000000 +
                               self.ru_stime.tv_usec + children.ru_stime.tv_usec);
  values[count++] = (uint32_t)(self.ru_maxrss + children.ru_maxrss);
  values[count++] = (uint32_t)(self.ru_ixrss + children.ru_ixrss);
  values[count++] = (uint32_t)(self.ru_idrss + children.ru_idrss);
  values[count++] = (uint32_t)(self.ru_isrss + children.ru_isrss);
  values[count++] = (uint32_t)(self.ru_minflt + children.ru_minflt);
  values[count++] = (uint32_t)(self.ru_majflt + children.ru_majflt);
  values[count++] = (uint32_t)(self.ru_nswap + children.ru_nswap);
  values[count++] = (uint32_t)(self.ru_inblock + children.ru_inblock);
  values[count++] = (uint32_t)(self.ru_oublock + children.ru_oublock);
  values[count++] = (uint32_t)(self.ru_msgsnd + children.ru_msgsnd);
  values[count++] = (uint32_t)(self.ru_msgrcv + children.ru_msgrcv);
  values[count++] = (uint32_t)(self.ru_nsignals + children.ru_nsignals);
  values[count++] = (uint32_t)(self.ru_nvcsw + children.ru_nvcsw);
  values[count++] = (uint32_t)(self.ru_nivcsw + children.ru_nivcsw);
  values[count++] = (uint32_t)getpid();
  values[count++] = (uint32_t)getppid();
  values[count++] = (uint32_t)getuid() ^ ((uint32_t)getgid() << 16);
  // The 24 values go into the first 16 words, with values 16 to 23 sharing words 0 to 7. These are
  // the 64 bytes kept back from output, and the stir below carries them forward through the pool.
  for (unsigned int i = 0; i < count; i++)
    add_word(state, i % 16, values[i]);
  wipe(values, sizeof(values));

  random_stir(state);
}

void random_get_noise_from_command(RandomState *state, uid_t uid,
                                   const char *command)
{
  UserFile *uf = userfile_popen(uid, command, "r");
  if (uf == NULL)
    return;
  char line[1000];
  while (userfile_gets(line, sizeof(line), uf))
    random_add_noise(state, line, (unsigned int)strlen(line));
  userfile_pclose(uf);
  wipe(line, sizeof(line));
}

void random_acquire_environmental_noise(RandomState *state, uid_t uid)
{
  static const char *const more_commands[] = {
    "ps -al 2>/dev/null", "ls -alni /tmp/. 2>/dev/null", "w 2>/dev/null",
    "netstat -s 2>/dev/null", "netstat -an 2>/dev/null",
    "netstat -in 2>/dev/null", NULL
  };
  // The 30 seconds are checked before each further command starts; one that is already running is
  // not cut short.
  time_t start = time(NULL);
  random_get_noise_from_command(state, uid, "ps laxww 2>/dev/null");
  for (int i = 0; more_commands[i]; i++)
    if (time(NULL) - start < 30)
      random_get_noise_from_command(state, uid, more_commands[i]);
  random_acquire_light_environmental_noise(state);
}

void random_initialize(RandomState *state, uid_t uid, const char *filename)
{
  memset(state, 0, sizeof(*state));
  state->add_position = 0;
  state->next_available_byte = RANDOM_STIR_KEY_BYTES;
  state->last_dev_random_usage = 0;

  // Noise goes in raw here and below, so the closing call for light noise, which stirs, must come
  // before any byte is taken.
  random_add_noise(state, filename, (unsigned int)strlen(filename));

  UserFile *uf = userfile_open(uid, filename, O_RDONLY, 0);
  if (uf != NULL) {
    unsigned char *buf = (unsigned char *)xmalloc(RANDOM_SEED_READ_BYTES);
    int n = userfile_read(uf, buf, RANDOM_SEED_READ_BYTES);
    userfile_close(uf);
    if (n > 0)
      random_add_noise(state, buf, (unsigned int)n);
    xfree_wipe(buf, RANDOM_SEED_READ_BYTES);
  } else {
    random_acquire_environmental_noise(state, uid);
    random_save(state, uid, filename);
  }
  random_acquire_light_environmental_noise(state);
}

// One stir yields 1024 - 64 = 960 bytes; the next request gathers light noise first, which puts
// the position back to 64.
unsigned int random_get_byte(RandomState *state)
{
  if (state->next_available_byte >= RANDOM_STATE_BYTES)
    random_acquire_light_environmental_noise(state);
  return state->state[state->next_available_byte++];
}

void random_save(RandomState *state, uid_t uid, const char *filename)
{
  unsigned char buf[RANDOM_SEED_WRITE_BYTES];

  // Forces a fresh read of /dev/random, whatever the 300-second limit says.
  state->last_dev_random_usage = 0;
  random_acquire_light_environmental_noise(state);
  for (unsigned int i = 0; i < sizeof(buf); i++)
    buf[i] = (unsigned char)random_get_byte(state);
  // Stirs again so that the bytes handed out from now on are not read from the same pool contents
  // as the saved seed.
  random_acquire_light_environmental_noise(state);

  // A file that is already there keeps its mode through O_TRUNC; make a
  // new one so that the seed never lands in a file others can read.
  userfile_remove(uid, filename);
  // O_EXCL and O_NOFOLLOW make the open fail if a file or link appears after the removal. In that
  // case no seed is saved and the caller is not told.
  UserFile *uf = userfile_open(uid, filename,
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (uf != NULL) {
    userfile_write(uf, buf, sizeof(buf));
    userfile_close(uf);
  }
  wipe(buf, sizeof(buf));
}

// The positions are wiped along with the pool, so random_initialize must run before the state is
// used again.
void random_clear(RandomState *state)
{
  wipe(state, sizeof(*state));
}
