/* Helpers of the control operations' tests against test cells: a CMTest
 * whose resource set-up counts as done, and calls of a control operation
 * through the dispatch (its size rules and buffers) as a process of a
 * chosen uid, on a status entry or none (PioFileTest: with the status
 * cache, the vnode layer and a disk cache). */
#ifndef YEX_TESTS_YEX_PIOTEST_H
#define YEX_TESTS_YEX_PIOTEST_H

#include <string.h>

#include <string>

#include "tests/yex/cmtest.h"
#include "tests/vnops/vnchange.h"
#include "yex/yex_pioctl.h"
#include "tests/yex/piobytes.h"

/* 'V' index on avc as a process of uid, through the dispatch: the errno;
 * the answer (up to out_size bytes, the rest of the caller's buffer 0xab)
 * in *out */
int piotest_Pioctl(uid_t uid, int index, const std::string &in, int in_size, std::string *out, struct VCache *avc,
                   int out_size);

struct PioTest : CMTest {
    void SetUp() override;
    void TearDown() override;

    int pioctl(uid_t uid, int index, const std::string &in, std::string *out = nullptr,
               struct VCache *avc = nullptr, int out_size = 2048);
    /* the same with the caller's block as it comes (in_size of its own) */
    int pioctlSized(uid_t uid, int index, const std::string &in, int in_size, std::string *out = nullptr,
                    struct VCache *avc = nullptr, int out_size = 2048);
};

struct PioFileTest : ChangeTest {
    void SetUp() override;
    void TearDown() override;
    int pioctl(uid_t uid, int index, const std::string &in, std::string *out = nullptr, struct VCache *avc = nullptr,
               int out_size = 2048)
    {
        return piotest_Pioctl(uid, index, in, (int)in.size(), out, avc, out_size);
    }
    int pioctlSized(uid_t uid, int index, const std::string &in, int in_size, std::string *out = nullptr,
                    struct VCache *avc = nullptr, int out_size = 2048)
    {
        return piotest_Pioctl(uid, index, in, in_size, out, avc, out_size);
    }
};

#endif
