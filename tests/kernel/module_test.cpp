// The real load path: libyex.so loaded by the stand-in's loader, reached
// only through the system-call table.
#include "ktest.h"

using namespace ktest;

namespace {
struct Slots {
    void *s[NR_syscalls];
    // Boots the layer before copying, so the table is set up when read. The copy is by value, and
    // two of these compared with memcmp cover every slot.
    Slots()
    {
        lx_boot();
        memcpy(s, sys_call_table, sizeof s);
    }
};

// Each group carries 14 low bits plus a base-3 digit above them. Groups 0x8300 and 0x7f01 give h =
// 0x4400 and l = 0x4001: top nibble 3*1+1 = 4, middle 0x400 << 14, low 1, so 0x41000001.
uint32_t pag_of(struct task_struct *t)
{
    // The module's decoding is not linked here: decode the pair by hand.
    uint32_t h = t->groups[0] - 0x3f00, l = t->groups[1] - 0x3f00;
    // A group below 0x3f00 wraps to a huge unsigned value, so the same upper bound refuses it too.
    if (t->ngroups < 2 || h > 0xbfff || l > 0xbfff)
        return 0xffffffff;
    uint32_t pag = ((3 * (h >> 14) + (l >> 14)) << 28) | ((h & 0x3fff) << 14) | (l & 0x3fff);
    return (pag >> 24) == 0x41 ? pag : 0xffffffff;
}

TEST(KernelModule, LoadInstallsUnloadRestoresAndFreesEverything)
{
    Slots before;
    struct lx_mem_stats base;
    lx_mem_stats(&base);
    ASSERT_EQ(lx_insmod(YEX_MODULE_PATH), 0);
    EXPECT_NE(sys_call_table[__NR_yex], before.s[__NR_yex]);
    EXPECT_NE(sys_call_table[__NR_setgroups], before.s[__NR_setgroups]);
    EXPECT_NE(sys_call_table[__NR_setgroups32], before.s[__NR_setgroups32]);
    EXPECT_EQ(sys_call_table[__NR_kill], before.s[__NR_kill]);
    EXPECT_EQ(sys_call_table[__NR_settimeofday], before.s[__NR_settimeofday]);
    EXPECT_NE(get_fs_type("yex"), nullptr);

    gid_t g[2] = {100, 200};
    struct task_struct *t = lx_task_new("login", 0, 0, g, 2, nullptr);
    as_task(t, [] {
        EXPECT_EQ(syscall137(21, 0, 0, 0, 0), 0);
        gid_t three[3] = {5, 6, 7};
        EXPECT_EQ(lx_sys_setgroups32(3, three), 0);
        EXPECT_EQ(syscall137(12345, 0, 0, 0, 0), -EINVAL);
    });
    // The pag pair stays in front of the list that setgroups32 installs: 2 + 3 = 5, and the
    // caller's first group, 5, lands at index 2.
    EXPECT_EQ(t->ngroups, 5);
    EXPECT_EQ(pag_of(t) >> 24, 0x41u);
    EXPECT_EQ(t->groups[2], 5u);
    lx_task_exit(t);

    EXPECT_EQ(lx_rmmod(), 0);
    Slots after;
    EXPECT_EQ(memcmp(before.s, after.s, sizeof before.s), 0);
    EXPECT_EQ(get_fs_type("yex"), nullptr);
    struct lx_mem_stats end;
    lx_mem_stats(&end);
    EXPECT_EQ(end.kmalloc_live, base.kmalloc_live);
    EXPECT_EQ(end.vmalloc_live, base.vmalloc_live);
    EXPECT_EQ(syscall137(21, 0, 0, 0, 0), -ENOSYS);

    // A fresh load works again.
    ASSERT_EQ(lx_insmod(YEX_MODULE_PATH), 0);
    EXPECT_EQ(syscall137(22, 0, 0, 0, 0), 0);
    EXPECT_EQ(lx_rmmod(), 0);
}

TEST(KernelModule, NoPageOffsetFailsTheLoadWithEio)
{
    Slots before;
    // With init hidden the load has to fail. It is shown again straight after the attempt, because
    // the other tests of this process load the module too.
    lx_set_init_visible(0);
    lx_log_clear();
    EXPECT_EQ(lx_insmod(YEX_MODULE_PATH), -EIO);
    lx_set_init_visible(1);
    EXPECT_TRUE(lx_log_contains("yex: Unable to obtain PAGE_OFFSET. Exiting.."));
    EXPECT_FALSE(lx_module_loaded());
    Slots after;
    EXPECT_EQ(memcmp(before.s, after.s, sizeof before.s), 0);
}

TEST(KernelModule, UnloadIsRefusedWhileInUse)
{
    ASSERT_EQ(lx_insmod(YEX_MODULE_PATH), 0);
    // The count is raised from outside the module, standing for a user of it; it has to drop again
    // before the unload below can succeed.
    MOD_INC_USE_COUNT;
    EXPECT_EQ(lx_rmmod(), -EBUSY);
    EXPECT_TRUE(lx_module_loaded());
    MOD_DEC_USE_COUNT;
    EXPECT_EQ(lx_rmmod(), 0);
}
} // namespace
