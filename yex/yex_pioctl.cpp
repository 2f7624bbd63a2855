// Control operations (code 20). Until the control operations are built the
// module answers as one whose cache manager has not started: no path can
// name a file of the file system and no handler has anything to act on.
#include "yex_syscall.h"

int yex_syscall_pioctl(char *, unsigned int, char *, int)
{
    return EINVAL;
}
