/* Control operations as callers make them through system call 137 code
 * 20, without a path: a run of calls, each a 6-byte header (who: bit 0 the
 * superuser, else an ordinary user, bit 1 group 'C' rather than 'V'; the
 * index; in_size and out_size, i16 little-endian) and the input bytes
 * (in_size of them, as far as the run goes; the rest of the caller's
 * buffer is zeros).  Whatever the input, an answer stays inside the
 * caller's buffer: the bytes past out_size are never written.  Calls that
 * would wait for servers (probes, the root volume's lookup) are made list
 * only or left out, and the commands that add records (cells, aliases,
 * servers, PAGs) stop adding after a few, so that a long run keeps a small
 * module. */
#include <stdint.h>
#include <string.h>

#include <vector>

#include "tests/fuzz/fuzz.h"
#include "yex/yex_pioctl.h"
#include "yex/yex_syscall.h"

#include <linux24/harness.h>

namespace {

const size_t kHeader = 6;
const int kGuard = 64;
const int kMaxAdded = 32; /* records a command that adds them may add */

struct task_struct *root, *user;
int added[2][69];

uint32_t get32(const uint8_t *b) { return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24; }

/* the commands whose success adds a record of the module's */
bool adds(int group, int index, const std::vector<uint8_t> &in, int in_size)
{
    if (group == 'C')
        return index == 1;
    if (index == 26 || index == 42 || index == 46)
        return true;
    if (index == 3 && in_size >= 36) {
        /* a set token with the new-PAG flag */
        uint32_t l = get32(in.data());
        return l <= 2000 && (int64_t)in_size >= (int64_t)l + 36 && (get32(in.data() + 32 + l) & 0x8000);
    }
    return false;
}

void setUp()
{
    root = lx_task_new("fuzz", 0, 0, nullptr, 0, nullptr);
    struct task_struct *prev = lx_bind(root);
    lx_enter();
    FUZZ_CHECK(init_module() == 0);
    YEX_GLOCK();
    yex_InitStats();
    YEX_GUNLOCK();
    FUZZ_CHECK(yex_StandInStart("test.cell", 0x0200007f) == 0);
    lx_leave();
    lx_bind(prev);
    gid_t g = 100;
    user = lx_task_new("fuzz", 1001, 100, &g, 1, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        setUp();
        ready = true;
    }
    size_t at = 0;
    while (size - at >= kHeader) {
        const uint8_t *h = data + at;
        at += kHeader;
        int superuser = h[0] & 1, group = h[0] & 2 ? 'C' : 'V';
        int index = h[1];
        int16_t in_size = (int16_t)(h[2] | h[3] << 8), out_size = (int16_t)(h[4] | h[5] << 8);
        size_t n = in_size > 0 ? (size_t)in_size : 0;
        if (n > size - at)
            n = size - at;
        std::vector<uint8_t> in(n + 4096, 0);
        memcpy(in.data(), data + at, n);
        at += n;
        if (group == 'V' && index == 11)
            continue; /* the root volume's lookup asks a VL server */
        if (group == 'V' && index == 10) {
            /* list only: no probe */
            if (get32(in.data()) == 0x12345678u)
                in[140] |= 1;
            else
                in[0] |= 1;
        }
        bool adding = index < 69 && adds(group, index, in, in_size);
        if (adding && (added[group == 'C'][index] >= kMaxAdded || (!superuser && group == 'V' && index == 3)))
            continue; /* (an ordinary user's new PAG waits for the clock) */

        int out_cap = out_size > 0 ? out_size : 0;
        std::vector<uint8_t> out((size_t)out_cap + kGuard, 0xab);
        struct yex_ioctl b = {(uint32_t)(uintptr_t)in.data(), (uint32_t)(uintptr_t)out.data(), in_size, out_size};
        unsigned com = group == 'C' ? YEX_CIOCTL(index) : YEX_VIOCTL(index);
        struct task_struct *t = superuser ? root : user;
        struct task_struct *prev = lx_bind(t);
        lx_enter();
        long r = syscall137(YEXCALL_PIOCTL, 0, (long)com, (long)&b, 0);
        lx_leave();
        lx_bind(prev);
        for (int i = 0; i < kGuard; i++)
            FUZZ_CHECK(out[(size_t)out_cap + (size_t)i] == 0xab);
        if (r == 0 && adding)
            added[group == 'C'][index]++;
    }
    return 0;
}
