/* A file larger than the whole cache: written, read back byte-exact and
 * checked at the cell, with a disk cache short of chunk files, one short of
 * blocks, and a small memory cache. */
#include "tests/yexfs/fstest.h"

#include <fcntl.h>

namespace {

struct CacheSize {
    const char *name;
    int32_t files, blocks;
    bool memory;
};

void PrintTo(const CacheSize &c, std::ostream *os)
{
    *os << c.name;
}

struct SmallCache : FsTest, ::testing::WithParamInterface<CacheSize> {
    void configure(YexdConfig &cfg) override
    {
        cfg.files = GetParam().files;
        cfg.blocks = GetParam().blocks;
        cfg.dcache = 100;
        cfg.memCache = GetParam().memory;
    }
};

} // namespace

TEST_P(SmallCache, AFileLargerThanTheCacheIsWrittenAndReadBackByteExact)
{
    std::string data = cell_Pattern(20u << 20, 21);
    // in one call: no store between calls makes room
    long r = prog([&] {
        long fd = lx_sys_open("/yex/big", O_CREAT | O_TRUNC | O_WRONLY, 0644);
        if (fd < 0)
            return fd;
        long w = lx_sys_write((int)fd, data.data(), data.size());
        long c = lx_sys_close((int)fd);
        return w != (long)data.size() ? (w < 0 ? w : -EIO) : c;
    });
    ASSERT_EQ(0, r);
    EXPECT_EQ(sumOf(data), cellSum("big"));
    std::string back = readFile("/yex/big");
    ASSERT_EQ(data.size(), back.size());
    EXPECT_TRUE(data == back);
    // written again in the middle, past what the cache holds of it
    std::string patch = cell_Pattern(3u << 20, 22);
    r = prog([&] {
        long fd = lx_sys_open("/yex/big", O_WRONLY, 0);
        if (fd < 0)
            return fd;
        long w = lx_sys_pwrite((int)fd, patch.data(), patch.size(), 15u << 20);
        long c = lx_sys_close((int)fd);
        return w < 0 ? w : c;
    });
    EXPECT_EQ(0, r);
    data.replace(15u << 20, patch.size(), patch);
    EXPECT_EQ(sumOf(data), cellSum("big"));
    EXPECT_TRUE(readFile("/yex/big") == data);
}

// 64 KB chunks: 200 files hold 12.5 MB; 8000 blocks hold 125 chunks; the
// memory cache has as many chunks as records in memory (100).
INSTANTIATE_TEST_SUITE_P(Sizes, SmallCache,
                         ::testing::Values(CacheSize{"TwoHundredChunkFiles", 200, 100000, false},
                                           CacheSize{"EightMegabytes", 1000, 8000, false},
                                           CacheSize{"MemoryOfAHundredChunks", 200, 100000, true}),
                         [](const ::testing::TestParamInfo<CacheSize> &i) { return i.param.name; });
