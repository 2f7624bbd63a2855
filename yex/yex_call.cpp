// Start-up and shutdown control calls (code 28). Until the start-up calls
// are built the module answers as one that was loaded and never started.
#include "yex_syscall.h"

#include "yex_osi.h"

#define CALLOP_GET_MTU 20
#define CALLOP_GET_MASK 42
#define CALLOP_SHUTDOWN 201

int yex_syscall_call(long opcode, long, long a3, long, long, long)
{
    if (opcode != CALLOP_GET_MTU && opcode != CALLOP_GET_MASK && !yex_osi_suser(nullptr))
        return -EPERM;
    int32_t zero = 0;
    switch (opcode) {
    case CALLOP_GET_MTU:
        copy_to_user(reinterpret_cast<void *>(a3), &zero, sizeof zero); // skipped when unwritable
        return 0;
    case CALLOP_GET_MASK:
        return -EPERM; // no address has been advertised
    case CALLOP_SHUTDOWN:
        return 0; // nothing was started, so nothing is mounted or running
    default:
        // The start-up sub-codes wait for start-up states that cannot be
        // reached before Rx and the daemons exist.
        return EINVAL;
    }
}
