// Test main of the module-side tests: death tests run in a fresh process
// ("threadsafe" style), since the stand-in kernel runs threads.
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
