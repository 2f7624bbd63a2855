// Copies between kernel and user memory. A user address range must lie
// below the task's address limit and be mapped: a copy that faults copies
// what it can (without crashing the process) and reports the rest, as the
// kernel does. Under KERNEL_DS the copies are plain memory copies.
#pragma once
#include <linux24/sched.h>

#define VERIFY_READ 0
#define VERIFY_WRITE 1

extern "C" {
// Return the number of bytes NOT copied (0 on success). copy_from_user
// zero-fills what it could not read.
unsigned long copy_from_user(void *to, const void *from, unsigned long n);
unsigned long copy_to_user(void *to, const void *from, unsigned long n);
// Length of the string copied (without its NUL, at most n), or -EFAULT.
long strncpy_from_user(char *dst, const char *src, long count);
long strnlen_user(const char *s, long n);
unsigned long clear_user(void *to, unsigned long n);
int access_ok(int type, const void *addr, unsigned long size);
int verify_area(int type, const void *addr, unsigned long size);
}

static inline mm_segment_t get_fs(void) { return get_current()->addr_limit; }
static inline void set_fs(mm_segment_t fs) { get_current()->addr_limit = fs; }

#define __copy_from_user copy_from_user
#define __copy_to_user copy_to_user
#define get_user(x, ptr) \
    ({ __typeof__(*(ptr)) __gu_v{}; long __gu_e = copy_from_user(&__gu_v, (ptr), sizeof(*(ptr))) ? -EFAULT : 0; \
       (x) = __gu_v; __gu_e; })
#define put_user(x, ptr) \
    ({ __typeof__(*(ptr)) __pu_v = (x); copy_to_user((ptr), &__pu_v, sizeof(*(ptr))) ? -EFAULT : 0; })
#define __get_user get_user
#define __put_user put_user
