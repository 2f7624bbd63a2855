// fatal of the SSH code, caught: FUZZ_SSH_TRY(body) runs body and is true
// when it ended through fatal (or packet_disconnect).
#ifndef YEX_TESTS_FUZZ_SSHLOG_H
#define YEX_TESTS_FUZZ_SSHLOG_H

#include <setjmp.h>
#include <stdlib.h>

#include "log.h"

// One global jump target links a run to fatal: FUZZ_SSH_TRY puts the address of its own sigjmp_buf
// here and fatal jumps through it. Between runs it is null, and fatal then aborts.
extern sigjmp_buf *fuzz_ssh_fatal_jump;
// see sshlog.cc
extern bool fuzz_ssh_track;
void fuzz_ssh_try_begins(sigjmp_buf *jump);
void fuzz_ssh_try_ended(bool fataled);

// fataled starts true and is volatile, so it still reads true after the jump back, which skips the
// assignment to false. body must not return, or fuzz_ssh_try_ended would be skipped.
#define FUZZ_SSH_TRY(body)                                                   \
  ([&]() -> bool {                                                           \
    sigjmp_buf here;                                                         \
    fuzz_ssh_try_begins(&here);                                              \
    volatile bool fataled = true;                                            \
    if (sigsetjmp(here, 1) == 0) {                                           \
      body;                                                                  \
      fataled = false;                                                       \
    }                                                                        \
    fuzz_ssh_try_ended(fataled);                                             \
    return fataled;                                                          \
  }())

#endif
