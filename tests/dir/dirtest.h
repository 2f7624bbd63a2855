/* Helpers of the directory tests: every test runs inside the stand-in
 * kernel (holding the module's global lock in the multiprocessor build);
 * cache files in memory behind the page buffers' seam; a fresh pool per
 * test. */
#ifndef YEX_TESTS_DIR_DIRTEST_H
#define YEX_TESTS_DIR_DIRTEST_H

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/rx/rxtest.h"
#include "dir.h"

/* Cache files in memory, by identity. A read past the end comes back
 * short; a write past the end fills the gap with zeros. */
struct MemFiles {
    static std::map<int32_t, std::string> files;
    static int failWrites;      /* writes that fail from now on (-1: all) */
    static const struct yex_dirFileOps ops;
};

/* A pool of n buffers over the files in memory (or, with ops, another back
 * end) for the test; gone at its end. */
class DirPool : public ::testing::Test {
  protected:
    explicit DirPool(int n = 50, const struct yex_dirFileOps *ops = &MemFiles::ops);
    void SetUp() override;
    void TearDown() override;
    /* the directory's file after every dirty page is written back */
    std::string bytes(int32_t ident);
    int n_;
    const struct yex_dirFileOps *ops_;
};

/* A name of n characters unlike others of that length (from seed). */
std::string dirtest_Name(size_t n, unsigned seed);
/* Names that fall on the chain of the name given. */
std::vector<std::string> dirtest_Colliding(const std::string &name, size_t count);
/* Every entry as the listing gives it: name -> (vnode, unique); a name
 * given twice fails the test. */
int dirtest_List(int32_t *ident, std::map<std::string, YEXFid> *out);

#endif
