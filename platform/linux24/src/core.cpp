// Start of an instance, the kernel log, printk, panic and kernel memory.
#include "lx_private.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <arpa/inet.h>
#include <unistd.h>

namespace lx {
namespace {
std::once_flag boot_flag;
std::mutex log_mtx;
// Held through a reference to a heap object, so no destructor runs at exit and threads still
// logging then find the string intact.
std::string &log_text = *new std::string; // never destroyed: threads may log until the end
const size_t log_cap = 1 << 20;
bool log_mirror;
uint32_t host_addr; // network order

std::mutex mem_mtx;
struct lx_mem_stats mem;
// Counts of coming calls to refuse: above 0, each call takes one off and fails; 0 or below refuses
// nothing.
int fail_kmalloc_n = -1, fail_vmalloc_n = -1;

// Sits directly in front of each block handed out. The padding brings it to 16 bytes, so the
// caller's pointer keeps any alignment up to 16 that malloc gave.
struct BlockHead {
    uint32_t magic;
    uint32_t size;
    uint32_t pad[2];
};
const uint32_t kmalloc_magic = 0x6b6d616c, vmalloc_magic = 0x766d616c, freed_magic = 0x66726565;

void choose_host_addr()
{
    const char *s = getenv("LINUX24_HOST_ADDR");
    struct in_addr a;
    // The override counts only if it parses as IPv4 and lies in 127/8; anything else falls through
    // to the address derived from the process id.
    if (s && inet_pton(AF_INET, s, &a) == 1 && (ntohl(a.s_addr) >> 24) == 127) {
        host_addr = a.s_addr;
        return;
    }
    // 127.a.b.c from the process id, keeping clear of 127.0.0.0/16 (where
    // 127.0.0.1 lives) and of .0 and .255.
    uint32_t pid = (uint32_t)getpid();
    // Process id 100000 gives a1 = 1 + 1 = 2, a2 = 393 % 256 = 137 and a3 = 1 + 178 = 179. Ids
    // below 254 * 256 * 254 map to distinct addresses.
    uint32_t a1 = 1 + (pid / (254u * 256u)) % 254u;
    uint32_t a2 = (pid / 254u) % 256u;
    uint32_t a3 = 1 + pid % 254u;
    host_addr = htonl((127u << 24) | (a1 << 16) | (a2 << 8) | a3);
}
} // namespace

void boot_once()
{
    // Concurrent callers wait here until the first has finished. The boot steps must not reach
    // kmalloc, __vmalloc or lx_host_addr, which call boot_once again and would wait on themselves.
    std::call_once(boot_flag, [] {
        const char *m = getenv("LINUX24_PRINTK");
        log_mirror = m && *m == '1';
        choose_host_addr();
        sched_boot();
        syscalls_boot();
        net_boot();
    });
}

void log_append(const char *text, size_t n)
{
    std::lock_guard<std::mutex> lk(log_mtx);
    log_text.append(text, n);
    // Trimming to half the cap, not to the cap, spares an erase on every later append: at 1048577
    // bytes the oldest 524289 go and 524288 stay.
    if (log_text.size() > log_cap)
        log_text.erase(0, log_text.size() - log_cap / 2);
    // Mirrored under the lock, so stderr shows messages in log order.
    if (log_mirror) {
        fwrite(text, 1, n, stderr);
        fflush(stderr);
    }
}
} // namespace lx

using namespace lx;

extern "C" void lx_boot(void) { boot_once(); }
extern "C" uint32_t lx_host_addr(void)
{
    boot_once();
    return host_addr;
}

extern "C" int vprintk(const char *fmt, va_list ap)
{
    char buf[1024];
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0)
        return n;
    // vsnprintf reports the untruncated length; a longer message is cut to 1023 bytes and the
    // return value follows.
    if (n >= (int)sizeof buf)
        n = sizeof buf - 1;
    const char *p = buf;
    // A level prefix is left out of the log but still counted in the result: "<4>hi" logs "hi" and
    // returns 5.
    if (p[0] == '<' && p[1] >= '0' && p[1] <= '7' && p[2] == '>')
        p += 3;
    log_append(p, strlen(p));
    return n;
}

extern "C" int printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

extern "C" void panic(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    size_t n = strlen(buf);
    {
        // Appends directly because log_append could mirror the text, and it is printed to stderr
        // below in any case.
        std::lock_guard<std::mutex> lk(log_mtx);
        log_text.append(buf, n);
    }
    fprintf(stderr, "Kernel panic: %s%s", buf, n && buf[n - 1] == '\n' ? "" : "\n");
    fflush(stderr);
    // Ends the process without exit handlers or static destructors, which other running threads
    // could disturb.
    _exit(70);
}

extern "C" unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
    return strtoul(cp, endp, (int)base);
}

// Copies the newest part that fits and returns the whole log's length: with 10 bytes logged and
// size 5, buf gets the last 4 and a NUL, and the result is 10. Size 0 leaves buf untouched.
extern "C" size_t lx_log_read(char *buf, size_t size)
{
    std::lock_guard<std::mutex> lk(log_mtx);
    if (size > 0) {
        size_t n = log_text.size() < size - 1 ? log_text.size() : size - 1;
        memcpy(buf, log_text.data() + (log_text.size() - n), n);
        buf[n] = 0;
    }
    return log_text.size();
}

extern "C" int lx_log_contains(const char *text)
{
    std::lock_guard<std::mutex> lk(log_mtx);
    return log_text.find(text) != std::string::npos;
}

extern "C" void lx_log_clear(void)
{
    std::lock_guard<std::mutex> lk(log_mtx);
    log_text.clear();
}

// ---- Memory ----

unsigned long num_physpages = 0x100000; // 4 GB of 4 KB pages: every i386 address

namespace {
void *block_alloc(size_t size, uint32_t magic)
{
    if (size > SIZE_MAX - sizeof(BlockHead))
        return nullptr; // the head would wrap the size round to a tiny block
    // A zero-size request still gets a distinct block with one usable byte.
    auto *h = static_cast<BlockHead *>(malloc(sizeof(BlockHead) + (size ? size : 1)));
    if (h == nullptr)
        return nullptr;
    h->magic = magic;
    h->size = (uint32_t)size;
    return h + 1;
}

BlockHead *block_head(const void *p, uint32_t magic, const char *who)
{
    auto *h = reinterpret_cast<BlockHead *>(const_cast<void *>(p)) - 1;
    // Catches a block passed to the wrong release function, such as a vmalloc block given to
    // kfree.
    if (h->magic != magic)
        panic("%s: %p is not a live block of its kind", who, p);
    return h;
}
} // namespace

extern "C" void *kmalloc(size_t size, int flags)
{
    boot_once();
    if (flags & __GFP_WAIT)
        cond_yield();
    {
        std::lock_guard<std::mutex> lk(mem_mtx);
        mem.kmalloc_calls++;
        // Refused calls are already counted in kmalloc_calls, and an oversized request also uses
        // up one forced failure.
        if (fail_kmalloc_n > 0) {
            fail_kmalloc_n--;
            return nullptr;
        }
        if (size > LX_KMALLOC_MAX)
            return nullptr;
    }
    void *p = block_alloc(size, kmalloc_magic);
    if (p) {
        std::lock_guard<std::mutex> lk(mem_mtx);
        mem.kmalloc_live++;
        mem.kmalloc_bytes += (long)size;
    }
    return p;
}

extern "C" void kfree(const void *p)
{
    if (p == nullptr)
        return;
    // The head is checked before the counters change; its size field holds the requested size, so
    // the subtraction matches what kmalloc added.
    BlockHead *h = block_head(p, kmalloc_magic, "kfree");
    {
        std::lock_guard<std::mutex> lk(mem_mtx);
        mem.kfree_calls++;
        mem.kmalloc_live--;
        mem.kmalloc_bytes -= h->size;
    }
    h->magic = freed_magic;
    free(h);
}

extern "C" void *__vmalloc(unsigned long size, int, pgprot_t)
{
    boot_once();
    {
        std::lock_guard<std::mutex> lk(mem_mtx);
        mem.vmalloc_calls++;
        if (fail_vmalloc_n > 0) {
            fail_vmalloc_n--;
            return nullptr;
        }
        // Unlike kmalloc, a size of 0 fails here. The flags and protection arguments have no
        // effect.
        if (size == 0 || size > VMALLOC_RESERVE)
            return nullptr;
    }
    void *p = block_alloc(size, vmalloc_magic);
    if (p) {
        std::lock_guard<std::mutex> lk(mem_mtx);
        mem.vmalloc_live++;
        mem.vmalloc_bytes += (long)size;
    }
    return p;
}

extern "C" void *vmalloc(unsigned long size) { return __vmalloc(size, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL); }

extern "C" void vfree(void *p)
{
    if (p == nullptr)
        return;
    BlockHead *h = block_head(p, vmalloc_magic, "vfree");
    {
        std::lock_guard<std::mutex> lk(mem_mtx);
        mem.vfree_calls++;
        mem.vmalloc_live--;
        mem.vmalloc_bytes -= h->size;
    }
    h->magic = freed_magic;
    free(h);
}

extern "C" void lx_mem_stats(struct lx_mem_stats *s)
{
    // One lock covers the copy, so live counts and byte totals agree, though a call may be counted
    // before its block is.
    std::lock_guard<std::mutex> lk(mem_mtx);
    *s = mem;
}

// With n = 2 the next two kmalloc calls return null and the third proceeds normally; a new value
// replaces what was left.
extern "C" void lx_fail_kmalloc(int n)
{
    std::lock_guard<std::mutex> lk(mem_mtx);
    fail_kmalloc_n = n;
}

extern "C" void lx_fail_vmalloc(int n)
{
    std::lock_guard<std::mutex> lk(mem_mtx);
    fail_vmalloc_n = n;
}
