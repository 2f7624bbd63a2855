/*
 * Runs one control operation the way a user process would and hands back its errno and output
 * buffer. Both fixtures' calls end in piotest_Pioctl, which builds the argument block, binds a
 * temporary task of the given uid and goes through the dispatch. The fixtures mark resources ready
 * after the base set-up and undo it before the base teardown.
 */
#include "tests/yex/piotest.h"

#include <vector>

#include <linux24/harness.h>

#include "tests/rx/rxtest.h"
#include "yex/VNOPS/yex_vnops.h"

void PioTest::SetUp()
{
    CMTest::SetUp();
    yex_resourcesReady = 1;
}

void PioTest::TearDown()
{
    yex_resourcesReady = 0;
    CMTest::TearDown();
}

void PioFileTest::SetUp()
{
    ChangeTest::SetUp();
    yex_resourcesReady = 1;
    // the system name that the start-up's resource set-up makes
    static char sysname[YEX_SYSNAMELEN];
    strcpy(sysname, "i386_linux24");
    // The list keeps only the pointer, so the buffer is static to outlive SetUp.
    yex_sysnamelist[0] = sysname;
    yex_sysnamecount = 1;
}

void PioFileTest::TearDown()
{
    // The count drops first, so it never covers a null entry.
    yex_sysnamecount = 0;
    yex_sysnamelist[0] = nullptr;
    yex_resourcesReady = 0;
    ChangeTest::TearDown();
}

int PioTest::pioctl(uid_t uid, int index, const std::string &in, std::string *out, struct VCache *avc,
                    int out_size)
{
    return piotest_Pioctl(uid, index, in, (int)in.size(), out, avc, out_size);
}

int PioTest::pioctlSized(uid_t uid, int index, const std::string &in, int in_size, std::string *out,
                         struct VCache *avc, int out_size)
{
    return piotest_Pioctl(uid, index, in, in_size, out, avc, out_size);
}

int piotest_Pioctl(uid_t uid, int index, const std::string &in, int in_size, std::string *out, struct VCache *avc,
                   int out_size)
{
    std::vector<char> inbuf(in.begin(), in.end());
    // This NUL is not counted in in_size.
    inbuf.push_back(0);
    // At least one byte is allocated: an out_size of 0 gives *out a single 0xab.
    std::vector<char> outbuf((size_t)(out_size > 0 ? out_size : 1), (char)0xab);
    struct yex_ioctl b = {(uint32_t)(uintptr_t)inbuf.data(), (uint32_t)(uintptr_t)outbuf.data(), (int16_t)in_size,
                          (int16_t)out_size};
    int code;
    {
        // the caller is a process of its own, entering as system call 137 does
        RxOutside outside;
        gid_t groups[1] = {100};
        struct task_struct *t = lx_task_new("tool", uid, 100, groups, 1, nullptr);
        struct task_struct *prev = lx_bind(t);
        rxtest_Enter(true);
        struct Cred *cr = crref();
        // cr goes by address, so crfree below releases whatever it points to afterwards.
        code = yex_HandlePioctl(avc, YEX_VIOCTL(index), &b, 0, &cr);
        crfree(cr);
        rxtest_Leave();
        lx_bind(prev);
        lx_task_exit(t);
    }
    if (out)
        out->assign(outbuf.data(), outbuf.size());
    return code;
}
