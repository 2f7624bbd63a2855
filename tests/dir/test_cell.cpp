/* A directory from the test cell over real UDP on loopback, read through
 * the page buffers from a real cache file: every name the cell made is
 * found, listed once; names added and removed by calls to the cell and
 * edited into the cached copy, as the client does after its own calls,
 * keep the copy equal to what the cell serves next. */
#include "tests/dir/dirtest.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <linux24/harness.h>

#include "fsint/yexint.h"
#include "rxkad/rx_null.h"
#include "tests/cell/cell_client.h"
#include "tests/cell/cell_dir.h"
#include "tests/cell/cellproc.h"
#include "tests/kernel/ktest.h"
#include "tests/rx/rxtest_rx.h"

namespace {

ktest::RootEnv *const root_env =
    static_cast<ktest::RootEnv *>(::testing::AddGlobalTestEnvironment(new ktest::RootEnv));

const uint32_t kVolume = 536870912;

class DirFromCell : public DirPool {
  protected:
    DirFromCell() : DirPool(50, &yex_dirUFSFileOps) {}
    void SetUp() override
    {
        std::filesystem::create_directories(root_env->dir + "/cache");
        std::ofstream(root_env->dir + "/cache/CacheItems") << "";
        char info[] = "/cache/CacheItems";
        ASSERT_EQ(0, osi_InitCacheInfo(info));
        DirPool::SetUp();
        ASSERT_EQ(0, rxtest_StartRx(0, 0));
        ASSERT_TRUE(cell.start({"--volume", "root.cell:536870912:536870913"}));
        fs = rx_NewConnection(cell.host, cell.fsPort, RXYEX_SERVICE_ID, rxnull_NewClientSecurityObject(), 0);
    }
    void TearDown() override
    {
        cell.stop();
        rxtest_StopRx();
        DirPool::TearDown();
    }
    /* the root directory as the cell serves it, written to a new cache
     * file as the chunk fetch does: the file's identity */
    int32_t fetchRoot(const std::string &name, std::string *bytes)
    {
        EXPECT_EQ(0, cell_FetchData(fs, &root, bytes));
        std::string path = root_env->dir + "/cache/" + name;
        std::ofstream(path, std::ios::binary) << *bytes;
        struct stat st;
        EXPECT_EQ(0, stat(path.c_str(), &st));
        return (int32_t)st.st_ino;
    }
    int32_t create(const std::string &name, YEXFid *made)
    {
        YEXStoreStatus ss = {YEX_SETMODE, 0, 0, 0, 0644, 0};
        return RXYEX_CreateFile(fs, &root, name.c_str(), &ss, made, &st, &dst, &cb, &vs);
    }
    TestCell cell;
    RxConnection *fs = nullptr;
    YEXFid root = {kVolume, 1, 1};
    YEXFetchStatus st, dst;
    YEXCallBack cb;
    YEXVolSync vs;
};

TEST_F(DirFromCell, TheClientReadsAndEditsWhatTheCellServes)
{
    std::map<std::string, YEXFid> made;
    std::vector<std::string> names = dirtest_Colliding("a", 30);
    names.push_back(std::string(DIR_MAXNAME, 'L'));
    for (unsigned i = 0; i < 250; i++)
        names.push_back(dirtest_Name(1 + (i * 11) % DIR_MAXNAME, i));
    for (auto &n : names) {
        YEXFid f;
        ASSERT_EQ(0, create(n, &f)) << n;
        made[n] = f;
    }

    std::string served;
    int32_t dir = fetchRoot("V1", &served);
    ASSERT_GT(served.size(), (size_t)DIR_PAGESIZE);
    EXPECT_EQ((int)served.size(), yex_dir_Length(&dir));
    for (auto &m : made) {
        YEXFid f = {kVolume, 0, 0};
        ASSERT_EQ(0, yex_dir_Lookup(&dir, m.first.c_str(), &f)) << m.first;
        EXPECT_EQ(m.second.Vnode, f.Vnode);
        EXPECT_EQ(m.second.Unique, f.Unique);
    }
    YEXFid f;
    EXPECT_EQ(ENOENT, yex_dir_Lookup(&dir, "not there", &f));
    std::map<std::string, YEXFid> listed;
    ASSERT_EQ(0, dirtest_List(&dir, &listed));
    EXPECT_EQ(made.size() + 2, listed.size());

    /* calls to the cell, each edited into the cached copy on success */
    for (size_t i = 0; i < names.size(); i += 3) {
        ASSERT_EQ(0, RXYEX_RemoveFile(fs, &root, names[i].c_str(), &dst, &vs));
        ASSERT_EQ(0, yex_dir_Delete(&dir, names[i].c_str()));
        made.erase(names[i]);
    }
    for (unsigned i = 0; i < 60; i++) {
        std::string n = "new-" + dirtest_Name(1 + i * 4, 900 + i);
        ASSERT_EQ(0, create(n, &f));
        ASSERT_EQ(0, yex_dir_Create(&dir, n.c_str(), &f));
        made[n] = f;
    }
    EXPECT_EQ(EEXIST, create(names[1], &f));

    std::string again;
    int32_t fresh = fetchRoot("V2", &again);
    std::map<std::string, YEXFid> edited, served2;
    ASSERT_EQ(0, dirtest_List(&dir, &edited));
    ASSERT_EQ(0, dirtest_List(&fresh, &served2));
    ASSERT_EQ(made.size() + 2, edited.size());
    ASSERT_EQ(served2.size(), edited.size());
    for (auto &e : edited) {
        auto s = served2.find(e.first);
        ASSERT_NE(s, served2.end()) << e.first;
        EXPECT_EQ(s->second.Vnode, e.second.Vnode);
        EXPECT_EQ(s->second.Unique, e.second.Unique);
    }

    /* the edited copy, as it reaches its cache file, is a sound directory
     * to the cell's reader too */
    DFlush();
    std::ifstream in(root_env->dir + "/cache/V1", std::ios::binary);
    std::string onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::map<std::string, YEXFid> read;
    std::string why;
    ASSERT_EQ(0, cell_DirRead(onDisk, &read, &why)) << why;
    EXPECT_EQ(edited.size(), read.size());
}

}  // namespace
