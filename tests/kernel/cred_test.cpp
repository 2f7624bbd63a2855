// Credentials, PAGs, the setgroups wrappers and system call 137, with the
// module's entry linked into the test and started by init_module.
#include "ktest.h"

#include "yex_cred.h"
#include "yex_osi.h"
#include "yex_syscall.h"

using namespace ktest;

namespace {
struct ModuleEnv : testing::Environment {
    void SetUp() override
    {
        struct task_struct *root = lx_task_new("insmod", 0, 0, nullptr, 0, nullptr);
        as_task(root, [] { ASSERT_EQ(init_module(), 0); });
        lx_task_exit(root);
    }
};
testing::Environment *module_env = testing::AddGlobalTestEnvironment(new ModuleEnv);

std::vector<gid_t> groups_of(struct task_struct *t) { return std::vector<gid_t>(t->groups, t->groups + t->ngroups); }

// A task with the given ids and groups, run on the calling thread.
struct Proc : ktest::Proc {
    using ktest::Proc::Proc;
    uint32_t pag() const { return t->ngroups >= 2 ? yex_get_pag_from_groups(t->groups[0], t->groups[1]) : NOPAG; }
};

std::vector<gid_t> ordinary(int n, gid_t first = 1000)
{
    std::vector<gid_t> g;
    for (int i = 0; i < n; i++)
        g.push_back(first + (gid_t)i);
    return g;
}

TEST(KernelPag, GroupEncodingExamplesAndRoundTrip)
{
    uint32_t g0, g1;
    yex_get_groups_from_pag(0x41000000, &g0, &g1);
    EXPECT_EQ(g0, 0x8300u);
    EXPECT_EQ(g1, 0x7f00u);
    yex_get_groups_from_pag(0x41000000 + 0x3fff, &g0, &g1);
    EXPECT_EQ(g1, 0x7f00u + 0x3fff);
    yex_get_groups_from_pag(0x41ffffff, &g0, &g1);
    EXPECT_EQ(g0, 0x86ffu);
    EXPECT_EQ(g1, 0xbeffu);
    for (uint32_t low = 0; low < (1u << 24); low += 7) {
        uint32_t pag = 0x41000000 | low;
        yex_get_groups_from_pag(pag, &g0, &g1);
        ASSERT_GE(g0, 0x3f00u);
        ASSERT_LE(g1, 0xfeffu);
        ASSERT_EQ(yex_get_pag_from_groups(g0, g1), pag);
    }
    // Outside 0x3f00..0xfeff, or decoding to another top byte: no PAG.
    struct {
        uint32_t g0, g1;
    } none[] = {{0x3eff, 0x7f00}, {0x8300, 0xff00}, {0x7f00, 0x7f00}, {0xfeff, 0xfeff}, {10, 20}};
    for (auto &c : none)
        EXPECT_EQ(yex_get_pag_from_groups(c.g0, c.g1), NOPAG) << std::hex << c.g0 << " " << c.g1;
}

TEST(KernelPag, Code21GroupCases)
{
    struct Case {
        int ngroups;
        long result;
        int after;
    } cases[] = {{0, 0, 2}, {2, 0, 4}, {30, 0, 32}, {31, -EINVAL, 31}, {32, -EINVAL, 32}};
    for (const Case &c : cases) {
        Proc p(500, ordinary(c.ngroups));
        std::vector<gid_t> before = groups_of(p.t);
        uint32_t counter = pagCounter;
        EXPECT_EQ(p.setpag(), c.result) << c.ngroups;
        EXPECT_EQ(p.t->ngroups, c.after) << c.ngroups;
        // A refused call uses no PAG number.
        EXPECT_EQ(pagCounter, counter + (c.result == 0 ? 1 : 0)) << c.ngroups;
        if (c.result == 0) {
            EXPECT_EQ(p.pag() >> 24, 0x41u);
            std::vector<gid_t> rest(p.t->groups + 2, p.t->groups + p.t->ngroups);
            EXPECT_EQ(rest, before);
        } else {
            EXPECT_EQ(groups_of(p.t), before);
        }
    }
}

TEST(KernelPag, ASecondPagReplacesTheFirst)
{
    Proc p(0, ordinary(3));
    ASSERT_EQ(p.setpag(), 0);
    uint32_t first = p.pag();
    ASSERT_EQ(p.setpag(), 0);
    EXPECT_NE(p.pag(), first);
    EXPECT_EQ(p.pag() >> 24, 0x41u);
    EXPECT_EQ(p.t->ngroups, 5);
}

TEST(KernelPag, SetgroupsKeepsThePag)
{
    Proc p(0, ordinary(1));
    ASSERT_EQ(p.setpag(), 0);
    uint32_t pag = p.pag();
    // Two ordinary groups, through both slots: the PAG's pair, then the two.
    gid_t two[2] = {7, 8};
    EXPECT_EQ(p.run([&] { return lx_sys_setgroups32(2, two); }), 0);
    EXPECT_EQ(p.t->ngroups, 4);
    EXPECT_EQ(p.pag(), pag);
    EXPECT_EQ(p.t->groups[2], 7u);
    EXPECT_EQ(p.t->groups[3], 8u);
    old_gid_t three[3] = {1, 2, 3};
    EXPECT_EQ(p.run([&] { return lx_sys_setgroups16(3, three); }), 0);
    EXPECT_EQ(p.t->ngroups, 5);
    EXPECT_EQ(p.pag(), pag);
    // A list with a PAG of its own keeps it.
    uint32_t g0, g1;
    yex_get_groups_from_pag(0x41000042, &g0, &g1);
    gid_t own[3] = {g0, g1, 9};
    EXPECT_EQ(p.run([&] { return lx_sys_setgroups32(3, own); }), 0);
    EXPECT_EQ(p.pag(), 0x41000042u);
    EXPECT_EQ(p.t->ngroups, 3);
    // 31 ordinary groups leave no room for the pair: EINVAL, and the groups
    // stay as the kernel set them.
    std::vector<gid_t> many = ordinary(31);
    EXPECT_EQ(p.run([&] { return lx_sys_setgroups32(31, many.data()); }), -EINVAL);
    EXPECT_EQ(groups_of(p.t), many);
    // Kernel failures come back unchanged.
    EXPECT_EQ(p.run([&] { return lx_sys_setgroups32(33, many.data()); }), -EINVAL);
    BadPage bp;
    EXPECT_EQ(p.run([&] { return lx_sys_setgroups32(2, static_cast<gid_t *>(bp.bad())); }), -EFAULT);
}

TEST(KernelPag, OrdinaryUsersAreRateLimitedTheSuperuserIsNot)
{
    // Only the test moves the clock, from the start of a second, so that
    // each advance brings exactly one more second.
    HeldClock held;
    struct timeval whole = {CURRENT_TIME + 1, 0};
    do_settimeofday(&whole);
    pag_epoch = (uint32_t)CURRENT_TIME;
    pagCounter = 0;
    {
        Proc root(0, ordinary(1));
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(root.setpag(), 0); // never waits
    }
    pag_epoch = (uint32_t)CURRENT_TIME;
    pagCounter = 0;
    Proc user(500, ordinary(1));
    std::atomic<int> made{0};
    std::thread th([&] {
        lx_bind(user.t);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(syscall137(YEXCALL_SETPAG, 0, 0, 0, 0), 0);
            made++;
        }
        lx_bind(nullptr);
    });
    // The first PAG comes at once; each further one waits for a second of
    // the clock (the timer of a 1000 ms wait runs 101 ticks).
    for (int expect = 1; expect <= 2; expect++) {
        ASSERT_TRUE(lx_wait_sleeping(user.t, 5000));
        EXPECT_EQ(made, expect);
        lx_clock_advance_ms(1010);
    }
    th.join();
    EXPECT_EQ(made, 3);
    pag_epoch = 0;
}

TEST(KernelPag, ParentFlagOnlyForTheSameUser)
{
    Proc parent(500, ordinary(2));
    struct task_struct *child = lx_task_fork(parent.t);
    struct task_struct *prev = lx_bind(child);
    struct Cred *cr = crref();
    uint32_t newpag;
    EXPECT_EQ(setpag(&cr, NOPAG, &newpag, 1), 0);
    crfree(cr);
    lx_bind(prev);
    EXPECT_EQ(parent.pag(), newpag);
    EXPECT_EQ(parent.t->ngroups, 4);
    // A process acting as another user may not change its parent's groups.
    Proc other(600, ordinary(2));
    struct task_struct *stranger = lx_task_fork(other.t);
    stranger->uid = stranger->euid = 700;
    prev = lx_bind(stranger);
    cr = crref();
    EXPECT_EQ(setpag(&cr, NOPAG, &newpag, 1), EPERM);
    crfree(cr);
    lx_bind(prev);
    EXPECT_EQ(other.pag(), NOPAG);
    EXPECT_EQ(stranger->ngroups, 2);
    lx_task_exit(child);
    lx_task_exit(stranger);
}

TEST(KernelReq, KeyIsThePagElseTheRealUid)
{
    Proc p(500, ordinary(2));
    p.t->fsuid = 42; // a set-uid like process: the key is the real uid
    struct Req r;
    memset(&r, 0x55, sizeof r);
    p.run([&] {
        struct Cred *cr = crref();
        EXPECT_EQ(cr->cr_uid, 42u);
        EXPECT_EQ(cr->cr_ruid, 500u);
        EXPECT_EQ(cr->cr_groups[2], NOPAG);
        EXPECT_EQ(yex_InitReq(&r, cr), 0);
        crfree(cr);
        return 0;
    });
    EXPECT_EQ(r.uid, 500);
    EXPECT_EQ(r.flags, 0);
    EXPECT_EQ(r.initd, 0);
    p.run([&] { return syscall137(YEXCALL_SETPAG, 0, 0, 0, 0); });
    p.run([&] {
        struct Cred *cr = crref();
        yex_InitReq(&r, cr);
        crfree(cr);
        return 0;
    });
    EXPECT_EQ((uint32_t)r.uid, p.pag());
    // Shutting down: EIO, and the record is left as it was.
    yex_shuttingdown = 1;
    struct Req before = r;
    struct Cred *cr = crget();
    EXPECT_EQ(yex_InitReq(&r, cr), EIO);
    crfree(cr);
    EXPECT_EQ(memcmp(&before, &r, sizeof r), 0);
    yex_shuttingdown = 0;
}

TEST(KernelCred, PoolReusesRecordsAndCountsReferences)
{
    struct Cred *a = crget();
    int inuse = ncreds_inuse;
    a->cr_ref = 2;
    crfree(a);
    EXPECT_EQ(ncreds_inuse, inuse);
    EXPECT_EQ(a->cr_ref, 1);
    crfree(a);
    EXPECT_EQ(ncreds_inuse, inuse - 1);
    struct Cred *b = crget();
    EXPECT_EQ(b, a); // from the free list
    EXPECT_EQ(b->cr_ref, 1);
    crfree(b);
}

TEST(KernelSyscall, CodesAndTheirResults)
{
    Proc p(500);
    BadPage bp;
    long bad = (long)(uintptr_t)bp.bad();
    for (long code : {0L, 19L, 24L, 25L, 29L, 31L, 999L, -1L})
        EXPECT_EQ(p.run([&] { return syscall137(code, 0, 0, 0, 0); }), -EINVAL) << code;
    for (long code : {22L, 26L, 27L})
        EXPECT_EQ(p.run([&] { return syscall137(code, 1, 2, 3, 4); }), 0) << code;
    EXPECT_EQ(p.run([&] { return syscall137(YEXCALL_ICREATE, 0, 0, bad, 0); }), 0);
    // Code 28: the superuser test, and the queries open to anyone.
    EXPECT_EQ(p.run([&] { return syscall137(YEXCALL_CALL, 6, 0, 0, bad); }), -EPERM);
    int32_t mtu = 77;
    EXPECT_EQ(p.run([&] { return syscall137(YEXCALL_CALL, 20, 0, (long)&mtu, bad); }), 0);
    EXPECT_EQ(mtu, 0);
    EXPECT_EQ(p.run([&] { return syscall137(YEXCALL_CALL, 20, 0, bad, 0); }), 0);
    // Code 30: superuser only; opcodes 1..13.
    EXPECT_EQ(p.run([&] { return syscall137(YEXCALL_ICL, 1, 0, 0, bad); }), -EPERM);
    Proc root(0);
    EXPECT_EQ(root.run([&] { return syscall137(YEXCALL_ICL, 0, 0, 0, bad); }), -EINVAL);
    EXPECT_EQ(root.run([&] { return syscall137(YEXCALL_ICL, 14, 0, 0, bad); }), -EINVAL);
    // Code 20 before the cache manager starts: the set-token probe finds
    // the module not started.
    EXPECT_EQ(p.run([&] { return syscall137(YEXCALL_PIOCTL, 0, 0x400C5603, 0, 0); }), -EIO);
}

TEST(KernelSyscall, ASecondLoadFailsWithEbusyAndChangesNothing)
{
    void *slots[NR_syscalls];
    memcpy(slots, sys_call_table, sizeof slots);
    lx_log_clear();
    Proc root(0);
    EXPECT_EQ(root.run([] { return init_module(); }), -EBUSY);
    EXPECT_TRUE(lx_log_contains("YEX syscall entry point already in use!\n"));
    EXPECT_EQ(memcmp(slots, sys_call_table, sizeof slots), 0);
    EXPECT_EQ(sys_call_table[__NR_yex], reinterpret_cast<void *>(yex_syscall));
    EXPECT_EQ(sys_call_table[__NR_setgroups], reinterpret_cast<void *>(yex_xsetgroups));
    EXPECT_EQ(sys_call_table[__NR_setgroups32], reinterpret_cast<void *>(yex_xsetgroups32));
    EXPECT_EQ(sys_call_table[__NR_kill], reinterpret_cast<void *>(sys_kill));
    EXPECT_EQ(yex_linux_page_offset, (uint32_t)PAGE_OFFSET);
}

TEST(KernelSyscall, PageOffsetFromAThreadWithoutATask)
{
    uint32_t off = 0;
    std::thread th([&] { off = get_page_offset(); }); // gets a task of its own on the way
    th.join();
    EXPECT_EQ(off, (uint32_t)PAGE_OFFSET);
}

TEST(KernelCredDeathTest, PoolOutOfMemoryPanics)
{
    EXPECT_DEATH(
        {
            pump_clock();
            lx_fail_kmalloc(1000000);
            lx_fail_vmalloc(1000000);
            for (int i = 0; i < 100; i++)
                crget();
        },
        "crget: No more memory for creds!");
}
} // namespace
