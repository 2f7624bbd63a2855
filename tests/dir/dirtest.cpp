/*
 * Backs the directory tests with cache files held as strings in a map, reached through a table of
 * file operations that the page buffers call. The fixture installs that table and builds a pool
 * before a test, then shuts the pool down and restores the disk table. Other helpers generate
 * repeatable names and collect listings.
 */
#include "tests/dir/dirtest.h"

#include <string.h>

namespace {

struct InKernel : ::testing::Environment {
    void SetUp() override { rxtest_Enter(); }
    void TearDown() override { rxtest_Leave(); }
};
::testing::Environment *const in_kernel = ::testing::AddGlobalTestEnvironment(new InKernel);

// The map creates an empty file for an unknown identity; its nodes don't move, so the pointer
// outlasts later insertions.
void *memOpen(int32_t ident)
{
    return &MemFiles::files[ident];
}

int memRead(void *file, int32_t offset, void *buf, int32_t len)
{
    auto *s = static_cast<std::string *>(file);
    if (offset < 0 || (size_t)offset >= s->size())
        return 0;
    // With 10 bytes stored, a read of 5 at offset 8 returns 2.
    size_t n = std::min((size_t)len, s->size() - (size_t)offset);
    memcpy(buf, s->data() + offset, n);
    return (int)n;
}

int memWrite(void *file, int32_t offset, const void *buf, int32_t len)
{
    // A positive count drops by one per failed write; a negative one never changes, so failure
    // persists until reset.
    if (MemFiles::failWrites != 0) {
        if (MemFiles::failWrites > 0)
            MemFiles::failWrites--;
        return -1;
    }
    auto *s = static_cast<std::string *>(file);
    if (s->size() < (size_t)offset + (size_t)len)
        s->resize((size_t)offset + (size_t)len, '\0');
    memcpy(&(*s)[(size_t)offset], buf, (size_t)len);
    return len;
}

int memClose(void *)
{
    return 0;
}

}  // namespace

std::map<int32_t, std::string> MemFiles::files;
int MemFiles::failWrites;
const struct yex_dirFileOps MemFiles::ops = {memOpen, memRead, memWrite, memClose};

DirPool::DirPool(int n, const struct yex_dirFileOps *ops) : n_(n), ops_(ops) {}

void DirPool::SetUp()
{
    MemFiles::files.clear();
    MemFiles::failWrites = 0;
    yex_dirFileOps = ops_;
    DInit(n_);
}

void DirPool::TearDown()
{
    // Shutdown writes dirty pages back, so failures are cleared first and the table is swapped
    // only afterwards.
    MemFiles::failWrites = 0;
    shutdown_bufferpackage();
    yex_dirFileOps = &yex_dirUFSFileOps;
}

std::string DirPool::bytes(int32_t ident)
{
    DFlush();
    return MemFiles::files[ident];
}

std::string dirtest_Name(size_t n, unsigned seed)
{
    std::string s(n, 'a');
    unsigned x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345;
        s[i] = (char)('!' + (x >> 16) % 94);
        // A remainder of 14 gives '/', which becomes '_'.
        if (s[i] == '/')
            s[i] = '_';
    }
    return s;
}

// Tries c0, c1 and so on, so results are distinct and repeatable.
std::vector<std::string> dirtest_Colliding(const std::string &name, size_t count)
{
    std::vector<std::string> out;
    int chain = yex_dir_Hash(name.c_str());
    for (unsigned i = 0; out.size() < count; i++) {
        std::string s = "c" + std::to_string(i);
        if (yex_dir_Hash(s.c_str()) == chain && s != name)
            out.push_back(s);
    }
    return out;
}

namespace {
int collect(void *arg, const char *name, int32_t vnode, int32_t unique)
{
    auto *out = static_cast<std::map<std::string, YEXFid> *>(arg);
    EXPECT_EQ(out->count(name), 0u) << "listed twice: " << name;
    (*out)[name] = YEXFid{0, (uint32_t)vnode, (uint32_t)unique};
    return 0;
}
}  // namespace

int dirtest_List(int32_t *ident, std::map<std::string, YEXFid> *out)
{
    // Old entries would otherwise count as duplicates in collect.
    out->clear();
    return yex_dir_EnumerateDir(ident, collect, out);
}
