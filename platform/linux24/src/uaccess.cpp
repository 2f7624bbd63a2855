// User-memory copies that detect faults without crashing. A copy is a
// plain memcpy under a per-thread recovery point: a SIGSEGV or SIGBUS on
// the user side of the copy jumps back to it, and the copy is then redone
// page by page to find how much of it went through, as the kernel's copies
// stop at the first page they cannot touch. Where the handler cannot be
// installed (a sanitizer that keeps the signals to itself, or checks both
// sides of a memcpy), the copies go
// through process_vm_readv/writev on this very process, or, where those
// are not allowed either, through a pipe (whose read and write report
// EFAULT for memory that is not mapped).
#include "lx_private.h"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {
std::once_flag pipe_once;
std::mutex pipe_mtx;
int fault_pipe[2] = {-1, -1};
std::atomic<bool> use_vm{true}; // copies run on many threads at once

// ---- the recovery point ----

struct fault_guard {
    sigjmp_buf env;
    uintptr_t lo = 0, hi = 0; // the user side of the copy under way
    volatile sig_atomic_t armed = 0;
};
thread_local fault_guard guard;

std::once_flag handler_once;
std::atomic<bool> use_handler{false};
struct sigaction prev_segv, prev_bus;

void on_fault(int sig, siginfo_t *si, void *uc)
{
    fault_guard &g = guard;
    uintptr_t a = (uintptr_t)si->si_addr;
    if (g.armed && a >= g.lo && a < g.hi) {
        g.armed = 0;
        siglongjmp(g.env, 1);
    }
    // Not a user copy's fault: it is whoever handled it before us.
    struct sigaction *prev = sig == SIGSEGV ? &prev_segv : &prev_bus;
    if ((prev->sa_flags & SA_SIGINFO) && prev->sa_sigaction) {
        prev->sa_sigaction(sig, si, uc);
        return;
    }
    if (prev->sa_handler != SIG_DFL && prev->sa_handler != SIG_IGN) {
        prev->sa_handler(sig);
        return;
    }
    // The default action: put it back and let the access fault again.
    signal(sig, SIG_DFL);
}

void install_handler()
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer checks both sides of a memcpy, and the kernel's copies
    // may read past a user's object (a page of mount options, a name's
    // whole buffer): these builds keep the process_vm copies.
    return;
#endif
    const char *e = getenv("LINUX24_VM_COPY"); // 1: the slower copies, to compare
    if (e && *e == '1')
        return;
    struct sigaction sa = {};
    sa.sa_sigaction = on_fault;
    // SA_NODEFER: the jump out of the handler leaves the signal unblocked
    // without saving and restoring the mask around every copy.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGSEGV, &sa, &prev_segv) != 0)
        return;
    if (sigaction(SIGBUS, &sa, &prev_bus) != 0) {
        sigaction(SIGSEGV, &prev_segv, nullptr);
        return;
    }
    // A sanitizer may accept the call and keep its own handler.
    struct sigaction now = {};
    sigaction(SIGSEGV, nullptr, &now);
    if (!(now.sa_flags & SA_SIGINFO) || now.sa_sigaction != on_fault)
        return;
    sigaction(SIGBUS, nullptr, &now);
    if (!(now.sa_flags & SA_SIGINFO) || now.sa_sigaction != on_fault)
        return;
    use_handler = true;
}

// One memcpy under the recovery point; false if the user side faulted.
__attribute__((noinline)) bool guarded_memcpy(void *dst, const void *src, size_t n, const void *user)
{
    fault_guard &g = guard;
    g.lo = (uintptr_t)user;
    g.hi = (uintptr_t)user + n;
    if (sigsetjmp(g.env, 0) != 0)
        return false;
    g.armed = 1;
    memcpy(dst, src, n);
    g.armed = 0;
    return true;
}

// Copies n bytes, the user side being `user` (dst or src); returns the
// bytes copied, a prefix ending where the first bad page begins.
size_t guarded_copy(void *dst, const void *src, size_t n, const void *user)
{
    if (user == nullptr)
        return 0; // page 0 is never mapped (and memcpy may not be given it)
    if (guarded_memcpy(dst, src, n, user))
        return n;
    // memcpy need not go in order: find the first bad page one page at a time
    char *d = static_cast<char *>(dst);
    const char *s = static_cast<const char *>(src);
    uintptr_t u = (uintptr_t)user;
    size_t done = 0;
    while (done < n) {
        size_t chunk = PAGE_SIZE - ((u + done) & (PAGE_SIZE - 1));
        if (chunk > n - done)
            chunk = n - done;
        if (!guarded_memcpy(d + done, s + done, chunk, (const void *)(u + done)))
            break;
        done += chunk;
    }
    return done;
}

// A string copy under the recovery point, a byte at a time so that nothing
// past its NUL is read: its length (without the NUL, at most count), or
// -EFAULT if its bytes run into a page that cannot be read.
__attribute__((noinline)) long guarded_strncpy(char *dst, const char *src, long count)
{
    if (src == nullptr)
        return -EFAULT;
    fault_guard &g = guard;
    g.lo = (uintptr_t)src;
    g.hi = (uintptr_t)src + (uintptr_t)count;
    if (sigsetjmp(g.env, 0) != 0)
        return -EFAULT;
    g.armed = 1;
    long i = 0;
    for (; i < count; i++) {
        char c = src[i];
        dst[i] = c;
        if (c == 0)
            break;
    }
    g.armed = 0;
    return i;
}

bool handler_ready()
{
    std::call_once(handler_once, install_handler);
    return use_handler;
}

// Copies n bytes from src to dst where one side may be unmapped; returns
// the number of bytes copied (a prefix).
size_t host_safe_copy(void *dst, const void *src, size_t n, bool src_is_user)
{
    if (n == 0)
        return 0;
    if (handler_ready())
        return guarded_copy(dst, src, n, src_is_user ? src : dst);
    if (use_vm) {
        struct iovec local, remote;
        if (src_is_user) {
            local = {dst, n};
            remote = {const_cast<void *>(src), n};
        } else {
            local = {const_cast<void *>(src), n};
            remote = {dst, n};
        }
        ssize_t r = src_is_user ? process_vm_readv(getpid(), &local, 1, &remote, 1, 0)
                                : process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
        if (r >= 0)
            return (size_t)r;
        if (errno == EFAULT)
            return 0;
        use_vm = false; // not allowed here: use the pipe from now on
    }
    std::call_once(pipe_once, [] {
        if (pipe2(fault_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            panic("linux24: no pipe for user copies");
    });
    std::lock_guard<std::mutex> lk(pipe_mtx);
    size_t done = 0;
    char *d = static_cast<char *>(dst);
    const char *s = static_cast<const char *>(src);
    while (done < n) {
        size_t chunk = n - done < 4096 ? n - done : 4096;
        ssize_t w = write(fault_pipe[1], s + done, chunk);
        if (w <= 0)
            break;
        ssize_t r = read(fault_pipe[0], d + done, (size_t)w);
        if (r < w) {
            // the destination faulted: empty the pipe
            char sink[4096];
            ssize_t left = w - (r > 0 ? r : 0);
            while (left > 0) {
                ssize_t k = read(fault_pipe[0], sink, (size_t)left);
                if (k <= 0)
                    break;
                left -= k;
            }
            if (r > 0)
                done += (size_t)r;
            break;
        }
        done += (size_t)w;
        if ((size_t)w < chunk)
            break;
    }
    return done;
}

bool range_ok(const void *addr, unsigned long size)
{
    unsigned long a = (unsigned long)addr;
    unsigned long limit = get_current()->addr_limit.seg;
    if (segment_eq(get_current()->addr_limit, KERNEL_DS))
        return a + size >= a || a + size == 0;
    return a + size >= a && a + size <= limit;
}

bool kernel_space() { return segment_eq(get_current()->addr_limit, KERNEL_DS); }
} // namespace

extern "C" int access_ok(int, const void *addr, unsigned long size) { return range_ok(addr, size); }
extern "C" int verify_area(int type, const void *addr, unsigned long size)
{
    return access_ok(type, addr, size) ? 0 : -EFAULT;
}

extern "C" unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
    if (n == 0)
        return 0;
    if (kernel_space()) {
        memcpy(to, from, n);
        return 0;
    }
    lx::cond_yield();
    size_t done = range_ok(from, n) ? host_safe_copy(to, from, n, true) : 0;
    if (done < n)
        memset(static_cast<char *>(to) + done, 0, n - done);
    return n - done;
}

extern "C" unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
    if (n == 0)
        return 0;
    if (kernel_space()) {
        memcpy(to, from, n);
        return 0;
    }
    lx::cond_yield();
    size_t done = range_ok(to, n) ? host_safe_copy(to, from, n, false) : 0;
    return n - done;
}

unsigned long lx::copy_to_user_vec(void *to, const struct iovec *from, int n)
{
    size_t total = 0;
    for (int i = 0; i < n; i++)
        total += from[i].iov_len;
    if (total == 0)
        return 0;
    char *d = static_cast<char *>(to);
    if (kernel_space()) {
        for (int i = 0; i < n; d += from[i].iov_len, i++)
            memcpy(d, from[i].iov_base, from[i].iov_len);
        return 0;
    }
    lx::cond_yield();
    if (!range_ok(to, total))
        return total;
    if (!handler_ready() && use_vm) {
        // one call for the run: a fault stops it at the first page it hits
        struct iovec remote = {to, total};
        ssize_t r = process_vm_writev(getpid(), from, (unsigned long)n, &remote, 1, 0);
        if (r >= 0)
            return total - (size_t)r;
        if (errno == EFAULT)
            return total;
    }
    size_t done = 0;
    for (int i = 0; i < n; i++) {
        size_t got = host_safe_copy(d + done, from[i].iov_base, from[i].iov_len, false);
        done += got;
        if (got < from[i].iov_len)
            break;
    }
    return total - done;
}

extern "C" unsigned long clear_user(void *to, unsigned long n)
{
    char zero[256] = {};
    unsigned long left = n;
    char *p = static_cast<char *>(to);
    while (left > 0) {
        unsigned long chunk = left < sizeof zero ? left : sizeof zero;
        if (copy_to_user(p, zero, chunk) != 0)
            return left;
        p += chunk;
        left -= chunk;
    }
    return 0;
}

extern "C" long strncpy_from_user(char *dst, const char *src, long count)
{
    if (count <= 0)
        return 0;
    if (kernel_space()) {
        long i = 0;
        for (; i < count; i++) {
            dst[i] = src[i];
            if (src[i] == 0)
                return i;
        }
        return count;
    }
    if (handler_ready()) {
        if (!range_ok(src, (unsigned long)count)) {
            // up to the address limit, as far as the string goes
            unsigned long limit = get_current()->addr_limit.seg;
            if ((unsigned long)src >= limit)
                return -EFAULT;
            long room = (long)(limit - (unsigned long)src);
            long n = guarded_strncpy(dst, src, room);
            return n == room ? -EFAULT : n;
        }
        return guarded_strncpy(dst, src, count);
    }
    long i = 0;
    while (i < count) {
        unsigned long addr = (unsigned long)(src + i);
        long chunk = (long)(PAGE_SIZE - (addr & (PAGE_SIZE - 1)));
        if (chunk > count - i)
            chunk = count - i;
        if (!range_ok(src + i, (unsigned long)chunk))
            return -EFAULT;
        size_t got = host_safe_copy(dst + i, src + i, (size_t)chunk, true);
        for (size_t k = 0; k < got; k++) {
            if (dst[i + (long)k] == 0)
                return i + (long)k;
        }
        if ((long)got < chunk)
            return -EFAULT;
        i += chunk;
    }
    return count;
}

extern "C" long strnlen_user(const char *s, long n)
{
    char c;
    for (long i = 0; i < n; i++) {
        if (copy_from_user(&c, s + i, 1) != 0)
            return 0;
        if (c == 0)
            return i + 1;
    }
    return n + 1;
}
