/* File data end to end: a large file, memory mappings (a shared writable
 * one reaches the cell at its close, a private one never does), user
 * buffers that fault. */
#include "tests/yexfs/fstest.h"

#include <fcntl.h>
#include <sys/mman.h>

TEST_F(FsTest, ATwentyMegabyteFileIsWrittenAndReadBackByteExact)
{
    std::string data = cell_Pattern(20u << 20, 7);
    ASSERT_EQ(0, writeFile("/yex/big", data));
    EXPECT_EQ(sumOf(data), cellSum("big"));
    std::string back = readFile("/yex/big");
    ASSERT_EQ(data.size(), back.size());
    EXPECT_TRUE(data == back);
    // appended to, and read from the middle
    ASSERT_EQ(0, writeFile("/yex/big", "tail", O_WRONLY | O_APPEND));
    EXPECT_EQ(sumOf(data + "tail"), cellSum("big"));
    char mid[8];
    long got = prog([&] {
        long fd = lx_sys_open("/yex/big", O_RDONLY, 0);
        long n = lx_sys_pread((int)fd, mid, sizeof mid, 10u << 20);
        lx_sys_close((int)fd);
        return n;
    });
    ASSERT_EQ(8, got);
    EXPECT_EQ(data.substr(10u << 20, 8), std::string(mid, 8));
}

TEST_F(FsTest, ASharedWritableMappingReachesTheCellAtCloseAPrivateOneDoesNot)
{
    std::string data = cell_Pattern(3 * 4096 + 100, 3);
    ASSERT_EQ(0, writeFile("/yex/m", data));

    // private: the program sees its change, the file does not
    long r = prog([&]() -> long {
        long fd = lx_sys_open("/yex/m", O_RDWR, 0);
        unsigned long a = lx_sys_mmap(nullptr, data.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE, (int)fd, 0);
        if (a > -4096UL)
            return (long)a;
        char *p = reinterpret_cast<char *>(a);
        if (lx_mm_write(p + 5000, "PRIVATE", 7) != 0)
            return -1000;
        char back[7];
        if (lx_mm_read(p + 5000, back, 7) != 0 || memcmp(back, "PRIVATE", 7) != 0)
            return -1001;
        lx_sys_munmap(p, data.size());
        return lx_sys_close((int)fd);
    });
    ASSERT_EQ(0, r);
    EXPECT_EQ(sumOf(data), cellSum("m"));
    EXPECT_TRUE(readFile("/yex/m") == data);

    // shared and writable: written through the mapping, stored at its close
    std::string changed = data;
    memcpy(&changed[100], "SHARED-ONE", 10);
    memcpy(&changed[3 * 4096 + 90], "LASTPAGE!!", 10);
    r = prog([&]() -> long {
        long fd = lx_sys_open("/yex/m", O_RDWR, 0);
        unsigned long a = lx_sys_mmap(nullptr, data.size(), PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
        if (a > -4096UL)
            return (long)a;
        // the descriptor goes first: the mapping keeps the file open
        lx_sys_close((int)fd);
        char *p = reinterpret_cast<char *>(a);
        if (lx_mm_write(p + 100, "SHARED-ONE", 10) != 0 || lx_mm_write(p + 3 * 4096 + 90, "LASTPAGE!!", 10) != 0)
            return -1000;
        return lx_sys_munmap(p, data.size());
    });
    ASSERT_EQ(0, r);
    EXPECT_EQ(sumOf(changed), cellSum("m"));
    EXPECT_TRUE(readFile("/yex/m") == changed);
}

TEST_F(FsTest, AUserBufferThatFaultsGivesEFAULTAndLeavesTheFileWhole)
{
    std::string data = cell_Pattern(3 * 4096, 9);
    ASSERT_EQ(0, writeFile("/yex/f", data));
    ktest::BadPage bad;
    long rr = 0, rw = 0, rpart = 0, rrpart = 0;
    std::string head;
    prog([&] {
        long fd = lx_sys_open("/yex/f", O_RDWR, 0);
        rr = lx_sys_read((int)fd, bad.bad(), 100);
        // a read over three pages into a buffer that faults after 100
        // bytes: what fits before the fault is delivered
        lx_sys_lseek((int)fd, 4000, SEEK_SET);
        rrpart = lx_sys_read((int)fd, bad.p + 4096 - 100, 2 * 4096);
        head.assign(bad.p + 4096 - 100, 100);
        lx_sys_lseek((int)fd, 0, SEEK_SET);
        rw = lx_sys_write((int)fd, bad.bad(), 100);
        // a buffer whose second half faults: the first half goes
        memcpy(bad.p + 4096 - 10, "0123456789", 10);
        lx_sys_lseek((int)fd, 50, SEEK_SET);
        rpart = lx_sys_write((int)fd, bad.p + 4096 - 10, 20);
        return lx_sys_close((int)fd);
    });
    EXPECT_EQ(-EFAULT, rr);
    EXPECT_EQ(100, rrpart);
    EXPECT_TRUE(head == data.substr(4000, 100));
    EXPECT_EQ(-EFAULT, rw);
    EXPECT_EQ(10, rpart);
    std::string want = data;
    memcpy(&want[50], "0123456789", 10);
    EXPECT_TRUE(readFile("/yex/f") == want);
    EXPECT_EQ(sumOf(want), cellSum("f"));
}
