/* A program's life on the file system: a tree of directories and files,
 * files of every size class read back byte-exact, listings, renames, links,
 * symbolic links, modes, truncation, locks and removal, with the test
 * cell's copy checked at each step. */
#include "tests/yexfs/fstest.h"

#include <fcntl.h>

#include <algorithm>
#include <set>

namespace {

std::set<std::string> asSet(const std::vector<std::string> &v)
{
    return std::set<std::string>(v.begin(), v.end());
}

}  // namespace

TEST_F(FsTest, FilesOfEverySizeAreReadBackByteExactAndMatchTheCell)
{
    ASSERT_EQ(0, prog([] { return lx_sys_mkdir("/yex/d", 0755); }));
    ASSERT_EQ(0, prog([] { return lx_sys_mkdir("/yex/d/e", 0755); }));
    struct Case {
        const char *name;
        size_t size;
    } cases[] = {{"empty", 0}, {"page", 4096}, {"chunk1", 65536 + 1}, {"odd", 12345}};
    uint32_t seed = 1;
    for (const Case &c : cases) {
        std::string data = cell_Pattern(c.size, seed++);
        std::string path = std::string("/yex/d/e/") + c.name;
        ASSERT_EQ(0, writeFile(path, data)) << c.name;
        EXPECT_EQ(sumOf(data), cellSum(std::string("d/e/") + c.name)) << c.name;
        std::string back = readFile(path);
        EXPECT_EQ(data.size(), back.size()) << c.name;
        EXPECT_TRUE(data == back) << c.name;
        long err = 1;
        struct lx_stat st = statOf(path, &err);
        EXPECT_EQ(0, err);
        EXPECT_EQ((long long)c.size, st.st_size) << c.name;
        EXPECT_EQ(0100000u, st.st_mode & 0170000);
    }
    EXPECT_EQ((std::set<std::string>{".", "..", "empty", "page", "chunk1", "odd"}), asSet(list("/yex/d/e")));
}

TEST_F(FsTest, AListingThatFillsTheBufferResumesAtTheFirstEntryNotDelivered)
{
    ASSERT_EQ(0, prog([] { return lx_sys_mkdir("/yex/many", 0755); }));
    std::set<std::string> want = {".", ".."};
    for (int i = 0; i < 60; i++) {
        std::string n = "file-with-a-longish-name-" + std::to_string(i);
        ASSERT_EQ(0, writeFile("/yex/many/" + n, "x"));
        want.insert(n);
    }
    std::vector<std::string> big = list("/yex/many", 65536);
    // a buffer that holds only a few records at a time
    std::vector<std::string> small = list("/yex/many", 100);
    EXPECT_EQ(want, asSet(big));
    EXPECT_EQ(big, small);
    EXPECT_EQ(big.size(), asSet(small).size());
}

TEST_F(FsTest, RenameLinkSymlinkChmodTruncateLockAndRemoveReachTheCell)
{
    ASSERT_EQ(0, prog([] { return lx_sys_mkdir("/yex/w", 0755); }));
    ASSERT_EQ(0, writeFile("/yex/w/a", "hello world"));

    // rename: the old name misses, the new one is the same file
    long err = 1;
    struct lx_stat before = statOf("/yex/w/a", &err);
    ASSERT_EQ(0, prog([] { return lx_sys_rename("/yex/w/a", "/yex/w/b"); }));
    statOf("/yex/w/a", &err);
    EXPECT_EQ(-ENOENT, err);
    struct lx_stat after = statOf("/yex/w/b", &err);
    EXPECT_EQ(0, err);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ("hello world", readFile("/yex/w/b"));
    EXPECT_EQ(sumOf("hello world"), cellSum("w/b"));
    EXPECT_NE("ok", cellSum("w/a").substr(0, 2));

    // a hard link is the same file, with two links
    ASSERT_EQ(0, prog([] { return lx_sys_link("/yex/w/b", "/yex/w/c"); }));
    EXPECT_EQ(2u, statOf("/yex/w/b").st_nlink);
    EXPECT_EQ("hello world", readFile("/yex/w/c"));

    // a symbolic link is read and followed
    ASSERT_EQ(0, prog([] { return lx_sys_symlink("b", "/yex/w/s"); }));
    char buf[64] = {0};
    EXPECT_EQ(1, prog([&] { return lx_sys_readlink("/yex/w/s", buf, sizeof buf); }));
    EXPECT_EQ(std::string("b"), std::string(buf, 1));
    EXPECT_EQ("hello world", readFile("/yex/w/s"));
    struct lx_stat lst;
    EXPECT_EQ(0, prog([&] { return lx_sys_lstat("/yex/w/s", &lst); }));
    EXPECT_EQ(0120000u, lst.st_mode & 0170000);

    // modes and truncation
    ASSERT_EQ(0, prog([] { return lx_sys_chmod("/yex/w/b", 0600); }));
    EXPECT_EQ(0600u, statOf("/yex/w/b").st_mode & 07777);
    ASSERT_EQ(0, prog([] { return lx_sys_truncate("/yex/w/b", 5); }));
    EXPECT_EQ(5, statOf("/yex/w/b").st_size);
    EXPECT_EQ("hello", readFile("/yex/w/c"));
    EXPECT_EQ(sumOf("hello"), cellSum("w/b"));

    // a lock is taken, seen by nobody else here, and given back
    long fd = prog([] { return lx_sys_open("/yex/w/b", O_RDWR, 0); });
    ASSERT_LE(0, fd);
    struct lx_flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    EXPECT_EQ(0, prog([&] { return lx_sys_fcntl((int)fd, F_SETLK, (long)&fl); }));
    EXPECT_EQ("ok -1", cell->cmd("lockstate " + std::to_string(CMSTART_ROOTVOL) + " w/b"));
    fl.l_type = F_UNLCK;
    EXPECT_EQ(0, prog([&] { return lx_sys_fcntl((int)fd, F_SETLK, (long)&fl); }));
    EXPECT_EQ(0, prog([fd] { return lx_sys_close((int)fd); }));

    // removal: a directory with something in it stays
    EXPECT_EQ(-ENOTEMPTY, prog([] { return lx_sys_rmdir("/yex/w"); }));
    for (const char *n : {"/yex/w/b", "/yex/w/c", "/yex/w/s"})
        ASSERT_EQ(0, prog([n] { return lx_sys_unlink(n); })) << n;
    statOf("/yex/w/b", &err);
    EXPECT_EQ(-ENOENT, err);
    EXPECT_EQ((std::set<std::string>{".", ".."}), asSet(list("/yex/w")));
    ASSERT_EQ(0, prog([] { return lx_sys_rmdir("/yex/w"); }));
    EXPECT_NE("ok", cellSum("w").substr(0, 2));
}

TEST_F(FsTest, AMissingNameIsENOENTAndANameTooLongIsRefused)
{
    long err = 1;
    statOf("/yex/nothing-here", &err);
    EXPECT_EQ(-ENOENT, err);
    // asked again (the negative entry is checked again each time)
    statOf("/yex/nothing-here", &err);
    EXPECT_EQ(-ENOENT, err);
    std::string longName = "/yex/" + std::string(256, 'n');
    EXPECT_EQ(-ENAMETOOLONG, prog([&] { return lx_sys_open(longName.c_str(), O_CREAT | O_WRONLY, 0644); }));
    EXPECT_EQ(-ENAMETOOLONG, writeFile("/yex/" + std::string(300, 'm'), "x"));
}

TEST_F(FsTest, ADirectoryWithADamagedPageIsListedUpToTheDamage)
{
    ASSERT_EQ(0, prog([] { return lx_sys_mkdir("/yex/dmg", 0755); }));
    for (const char *n : {"a", "b", "victim", "z"})
        ASSERT_EQ(0, writeFile(std::string("/yex/dmg/") + n, "x"));
    std::vector<std::string> whole = list("/yex/dmg");
    auto at = std::find(whole.begin(), whole.end(), "victim");
    ASSERT_NE(whole.end(), at);
    std::vector<std::string> before(whole.begin(), at);

    // the cell serves the directory with the victim's name running to the
    // end of its page, with no end
    std::string answer = cell->cmd("read " + std::to_string(CMSTART_ROOTVOL) + " dmg");
    ASSERT_EQ("ok ", answer.substr(0, 3));
    std::string bytes;
    for (size_t i = 3; i + 1 < answer.size(); i += 2)
        bytes += (char)strtol(answer.substr(i, 2).c_str(), nullptr, 16);
    size_t name = bytes.find(std::string("victim\0", 7));
    ASSERT_NE(std::string::npos, name);
    size_t pageEnd = (name / 2048 + 1) * 2048;
    for (size_t i = name; i < pageEnd && i < bytes.size(); i++)
        bytes[i] = 'A';
    ASSERT_EQ("ok", cell->cmd("write " + std::to_string(CMSTART_ROOTVOL) + " dmg " + cell_HexOf(bytes)));
    ASSERT_EQ("ok", cell->cmd("wait").substr(0, 2));  // the promise is broken here

    // what comes before the damage is listed, then the listing ends
    EXPECT_EQ(before, list("/yex/dmg"));
    EXPECT_EQ(before, list("/yex/dmg", 64));
    long err = 1;
    statOf("/yex/dmg", &err);
    EXPECT_EQ(0, err);
}
