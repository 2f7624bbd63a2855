// The messages between a caller of system call 137 and the module's host
// program: one request and one reply on a connection of its own (a local
// sequenced-packet socket, so each is one message). Both ends run on the
// same machine, so numbers are in its own byte order.
#ifndef YEXCALL_WIRE_H
#define YEXCALL_WIRE_H

#include <cstdint>

#define YEXCALL_MAGIC 0x59313337u  // "Y137"
#define YEXCALL_REPLY_MAGIC 0x52313337u
#define YEXCALL_VERSION 1

#define YEXCALL_PATH_NONE -1       // code 20 without a path
#define YEXCALL_PATH_FAULT -2      // a path the caller's memory could not give
#define YEXCALL_PATH_MAX 4095      // a longer one is ENAMETOOLONG at the caller
#define YEXCALL_BUF_MAX 32767      // the block's sizes are 16-bit signed

// Followed by path_len bytes of path (no NUL), in_len bytes of input and
// out_len bytes of the caller's output buffer as it stood.
struct yexcall_request {
  uint32_t magic;
  uint32_t version;
  int32_t code;      // 20, 21 or 28
  int32_t arg1;      // 20: the follow flag; 28: the sub-code
  uint32_t arg2;     // 20: the command word; 28: p2 (sub-code 42's address)
  int32_t path_len;  // 20: length, or YEXCALL_PATH_NONE / YEXCALL_PATH_FAULT
  int32_t in_size;   // 20: the block's sizes as given
  int32_t out_size;
  int32_t in_len;    // bytes that follow: max(in_size, 0), max(out_size, 0)
  int32_t out_len;
  uint32_t flags;    // 28: YEXCALL_HAS_RESULT when p3 names a place
};
static_assert(sizeof(struct yexcall_request) == 44, "request header is 44 bytes");
#define YEXCALL_HAS_RESULT 1u

// Followed by out_len bytes: the output buffer as the call left it (code
// 20), or the i32 result of code 28.
struct yexcall_reply {
  uint32_t magic;
  int32_t result;     // the kernel's value: a result or -errno
  int32_t out_len;
  uint32_t pag_changed;  // 1 when the caller's PAG groups are to change
  uint32_t old_g0, old_g1;  // the PAG groups the caller had (0 0: none)
  uint32_t new_g0, new_g1;  // the PAG groups it has now (0 0: none)
};
static_assert(sizeof(struct yexcall_reply) == 32, "reply header is 32 bytes");

#define YEXCALL_MSG_MAX (sizeof(struct yexcall_request) + YEXCALL_PATH_MAX + 2 * YEXCALL_BUF_MAX)

#endif
