/* Built into every rxsec test binary: the tests run inside the kernel. */
#include "tests/rxsec/rxsectest.h"

#include <gtest/gtest.h>

#include "yex/yex_random.h"

namespace {

struct InKernel : ::testing::Environment {
    void SetUp() override { rxtest_Enter(); }
    void TearDown() override { rxtest_Leave(); }
};

::testing::Environment *const in_kernel = ::testing::AddGlobalTestEnvironment(new InKernel);

struct clock frozen;

void frozenClock(struct clock *now)
{
    *now = frozen;
}

}  // namespace

void rxsectest_SetClock(uint32_t sec, uint32_t usec)
{
    frozen.sec = sec;
    frozen.usec = usec;
    yex_clockHook = frozenClock;
}
