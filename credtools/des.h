// DES block cipher of zvqpasswd.  One current key schedule, as the
// remote-desktop password file needs no more.  Key bits are taken least
// significant first within each key byte.
#ifndef CREDTOOLS_DES_H
#define CREDTOOLS_DES_H

#include <stdint.h>

#define DES_ENCRYPT 0
#define DES_DECRYPT 1
#define DES_SCHEDULE_WORDS 32

// Round keys: 16 keys of eight 6-bit groups each (group 1 first).
typedef uint8_t des_round_keys[16][8];

void des_schedule_key(const uint8_t key[8], int mode);
void des_cook_schedule(const des_round_keys round_keys);
void des_save_schedule(uint32_t out[DES_SCHEDULE_WORDS]);
void des_load_schedule(const uint32_t in[DES_SCHEDULE_WORDS]);
void des_crypt_block(const uint8_t in[8], uint8_t out[8]);
void des_bytes_to_words(const uint8_t in[8], uint32_t out[2]);
void des_words_to_bytes(const uint32_t in[2], uint8_t out[8]);
void des_rounds(uint32_t block[2], const uint32_t schedule[DES_SCHEDULE_WORDS]);

#endif
