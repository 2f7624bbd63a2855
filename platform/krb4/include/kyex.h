// Kerberos 4 stand-in: the token part. It reaches the file-system module
// through system call 137 of the machine's module host (platform/yexcall),
// never through the host kernel's own call of that number.
#ifndef KRB4_KYEX_H
#define KRB4_KYEX_H

#include <cstdint>
#include <sys/types.h>

#include <yexcall.h>

#include "krb.h"

// Control-operation command words: 0x40000000 | (12 << 16) | ('V' << 8) | index.
#define KYEX_SETTOK 0x400C5603
#define KYEX_GETTOK 0x400C5608
#define KYEX_UNLOG 0x400C5609
#define KYEX_FILE_CELL_NAME 0x400C561E
#define KYEX_GET_WS_CELL 0x400C561F

// The clear part of a token, as the module keeps it (little-endian).
struct ClearToken {
  int32_t AuthHandle;          // key version
  unsigned char HandShakeKey[8]; // session key
  int32_t TarnId;              // the user's id at the file servers
  int32_t BeginTimestamp;
  int32_t EndTimestamp;
};
static_assert(sizeof(struct ClearToken) == 24, "ClearToken is 24 bytes");

// The set-token flag that gives the caller a new PAG first.
#define KYEX_SETTOK_SETPAG 0x8000
// Largest ticket the module takes.
#define KYEX_MAX_TICKET 2000

// A control operation: 0, or -1 with errno set.
int k_pioctl(const char *path, int32_t cmd, struct yexcall_ioctl *parms, int follow);
// 1 when the module answers: a set-token call with no path and an empty
// block fails with EINVAL.
int k_hasyex(void);
// A new PAG for the calling process: 0, or -1 with errno set.
int k_setpag(void);
// Discards the caller's tokens: 0, or -1 with errno set.
int k_unlog(void);
// The name of the cell of a file into cell (len bytes, always ended with a
// NUL): 0, or -1 with errno set.
int k_yex_cell_of_file(const char *path, char *cell, int len);
// Installs credentials as the caller's token for cell, for the file-server
// user uid: 0 (also for credentials already expired, which are not
// installed), else an errno value.
int kyex_settoken(const char *cell, uid_t uid, CREDENTIALS *c);
// Gets a token for cell (NULL: the module's own cell) from the caller's
// Kerberos tickets: the ticket of the service "yex" in realm (NULL: the
// cell's name in capitals), installed for the user id getuid(). KSUCCESS,
// a Kerberos result, or KFAILURE when the module refused it.
int krb_yexlog(const char *cell, const char *realm);

#endif
