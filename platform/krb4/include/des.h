// Kerberos 4 stand-in: the DES part. The cipher itself is Nettle's; these
// are the types and the few calls the programs use.
#ifndef KRB4_DES_H
#define KRB4_DES_H

typedef unsigned char des_cblock[8];

// A key schedule. Ours holds the key it was made from: the cipher is keyed
// afresh for each message, so the schedule stays a plain record that can be
// copied or wiped.
struct des_ks_struct {
  des_cblock _;
};
typedef struct des_ks_struct des_key_schedule[16];

// Makes a schedule from key: 0, or -2 for a weak key (the schedule is still
// made, as the library always did).
int des_key_sched(des_cblock *key, des_key_schedule schedule);
// The key of a password: odd parity, never a weak key.
void des_string_to_key(const char *str, des_cblock *key);
// A fresh random key with odd parity that is not weak: 0, or -1 when the
// system's random source fails.
int des_new_random_key(des_cblock *key);
// 1 for the weak and semi-weak keys (parity bits ignored).
int des_is_weak_key(const des_cblock *key);

#endif
