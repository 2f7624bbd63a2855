/* A cell restart while a file is open and dirty: what was written before
 * it reaches the cell after it. */
#include "tests/yexfs/fstest.h"

#include <fcntl.h>

TEST_F(FsTest, DataWrittenBeforeACellRestartReachesTheCellAfterIt)
{
    std::string first = cell_Pattern(100000, 11), second = cell_Pattern(50000, 12);
    long fd = prog([] { return lx_sys_open("/yex/r", O_CREAT | O_RDWR, 0644); });
    ASSERT_LE(0, fd);
    ASSERT_EQ((long)first.size(), prog([&] { return lx_sys_write((int)fd, first.data(), first.size()); }));
    EXPECT_EQ("ok", cell->cmd("restart 1"));
    ASSERT_EQ((long)second.size(), prog([&] { return lx_sys_write((int)fd, second.data(), second.size()); }));
    long closed = prog([&] { return lx_sys_close((int)fd); });
    EXPECT_EQ(0, closed);
    EXPECT_EQ(sumOf(first + second), cellSum("r"));
    EXPECT_TRUE(readFile("/yex/r") == first + second);
}
