/* Remove against the test cell over loopback: a file another process holds
 * open is moved to a hidden name that never replaces an existing file,
 * stays readable, and goes with its last user; the last name of a closed
 * file takes its cached data with it (a marker credential keeps it); the
 * dynamic root answers for its own directory. */
#include "tests/vnops/vnchange.h"

#include <sstream>

#include <linux24/harness.h>

#include "tests/cell/cell_ctl.h"
#include "yex/yex_random.h"

namespace {

class Remove : public ChangeTest {
  protected:
    /* the file's bytes through the vnode layer's read */
    std::string read(struct VCache *avc, int32_t len)
    {
        std::string buf((size_t)len, 0);
        struct uio u;
        struct iovec iov;
        setup_uio(&u, &iov, &buf[0], 0, len, UIO_READ, YEX_UIOSYS);
        EXPECT_EQ(0, yex_UFSRead(avc, &u, me, 0, nullptr, 0));
        buf.resize((size_t)(len - u.uio_resid));
        return buf;
    }
    std::vector<std::string> hiddenNames()
    {
        std::vector<std::string> h;
        for (auto &n : cellNames("/"))
            if (n.first.rfind(YEX_UNLINKED_PREFIX, 0) == 0)
                h.push_back(n.first);
        return h;
    }
    static std::string nameOf(uint32_t r)
    {
        static const char digits[] = "0123456789ABCDEF";
        std::string n = YEX_UNLINKED_PREFIX;
        for (r &= 0xffff; r; r >>= 4)
            n += digits[r & 0xf];
        return n;
    }
};

TEST_F(Remove, AnOpenFileIsHiddenUntilItsLastUserGoes)
{
    const std::string data = cell_Pattern(100000, 7);
    cellDo("fill " + vol() + " victim 100000 7");
    cellDo("wait");
    struct VCache *v = lookup(root, "victim");
    ASSERT_NE(nullptr, v);
    ASSERT_EQ(0, yex_open(&v, 0, me));
    expectCurrentCopy(root, "/");

    VNProc other;
    struct Cred *remover = credOf(2002);
    int code = -1;
    other.Run([&] { code = yex_remove(root, "victim", remover); });
    ASSERT_EQ(0, code);
    EXPECT_TRUE(v->states & YEX_VUNLINKED);
    std::vector<std::string> hidden = hiddenNames();
    ASSERT_EQ(1u, hidden.size());
    EXPECT_FALSE(cellNames("/").count("victim"));
    EXPECT_EQ(ENOENT, lookupCode(root, "victim"));
    expectCurrentCopy(root, "/");
    // the whole file came before the name went: reading it asks nothing
    int64_t fetches = calls(VN_FETCHDATA);
    EXPECT_TRUE(read(v, 100000) == data);
    EXPECT_EQ(fetches, calls(VN_FETCHDATA));
    // removing it again finds nothing to hide
    other.Run([&] { code = yex_remove(root, "victim", remover); });
    EXPECT_EQ(ENOENT, code);

    ASSERT_EQ(0, yex_close(v, 0, me));
    EXPECT_EQ(1u, hiddenNames().size());
    int64_t removes = calls(VN_REMOVEFILE);
    yex_PutVCache(v);   // the last reference: the removal waits for the sweep
    EXPECT_TRUE(v->states & YEX_VDEFERREMOVE);
    yex_FlushActiveVcaches(0);
    EXPECT_EQ(removes + 1, calls(VN_REMOVEFILE));
    EXPECT_TRUE(hiddenNames().empty());
    EXPECT_EQ("err 2", cell->cmd("stat " + vol() + " " + hidden[0]));
    EXPECT_FALSE(v->states & (YEX_VUNLINKED | YEX_VDEFERREMOVE));
    EXPECT_EQ(nullptr, v->removeCred);
    expectCurrentCopy(root, "/");
}

TEST_F(Remove, TheHiddenNameNeverReplacesAFile)
{
    struct VCache *v = create(root, "open");
    ASSERT_NE(nullptr, v);
    ASSERT_EQ(0, yex_open(&v, 0, me));
    // the generator's next values, as the hidden names they would give,
    // are all taken already
    uint32_t r = yex_random();
    std::vector<std::string> taken;
    for (int i = 0; i < 12; i++) {
        r = r * 3141592621u + 1;
        taken.push_back(nameOf(r));
        cellDo("fill " + vol() + " " + taken.back() + " 10 " + std::to_string(i));
    }
    cellDo("wait");
    struct VCache *again = lookup(root, "open");
    yex_PutVCache(again);
    int code = -1;
    VNProc other;
    other.Run([&] { code = yex_remove(root, "open", me); });
    ASSERT_EQ(0, code);
    std::vector<std::string> hidden = hiddenNames();
    EXPECT_EQ(taken.size() + 1, hidden.size());
    for (size_t i = 0; i < taken.size(); i++) {
        std::istringstream s(cell->cmd("sum " + vol() + " " + taken[i]));
        std::string ok;
        size_t len = 0;
        s >> ok >> len;
        EXPECT_EQ("ok", ok) << taken[i];
        EXPECT_EQ(10u, len) << taken[i];
    }
    ASSERT_EQ(0, yex_close(v, 0, me));
    yex_PutVCache(v);
    yex_FlushActiveVcaches(0);
    EXPECT_EQ(taken.size(), hiddenNames().size());
}

TEST_F(Remove, TheLastNameOfAClosedFileTakesItsCachedData)
{
    struct Req r = request();
    struct Cred *marker = credOf(1001, YEX_MARKER_GID);
    for (int useMarker = 0; useMarker < 2; useMarker++) {
        SCOPED_TRACE(useMarker ? "marker credential" : "ordinary credential");
        struct VCache *f = create(root, "data");
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(0, dctest_Write(f, &r, 0, "some bytes"));
        ASSERT_EQ(0, dctest_Store(f, &r, 0));
        ASSERT_EQ(0, yex_link(f, root, "second", me));
        ASSERT_EQ(0, yex_remove(root, "second", me));
        EXPECT_NE(nullptr, dctest_Chunk(f, 0));   // one name is left
        ASSERT_EQ(0, yex_remove(root, "data", useMarker ? marker : me));
        EXPECT_EQ(0, f->m.LinkCount);
        EXPECT_EQ(useMarker != 0, dctest_Chunk(f, 0) != nullptr);
        EXPECT_FALSE(cellNames("/").count("data"));
        expectCurrentCopy(root, "/");
        yex_PutVCache(f);
    }
    // a name that is not there
    EXPECT_EQ(ENOENT, yex_remove(root, "data", me));
    expectCurrentCopy(root, "/");
}

TEST_F(Remove, TheDynamicRootAnswersForItsOwnDirectory)
{
    struct CellFid dynFid = {1, {1, 1, 1}};
    ObtainWriteLock(&yex_xvcache, 900);
    struct VCache *dyn = yex_NewVCache(&dynFid, nullptr);
    ReleaseWriteLock(&yex_xvcache);
    ASSERT_NE(nullptr, dyn);
    yex_dynrootEnable = 1;
    int64_t removes = calls(VN_REMOVEFILE), links = calls(VN_SYMLINK);
    struct vattr va;
    memset(&va, 0, sizeof va);
    EXPECT_EQ(EPERM, yex_remove(dyn, "some.cell", me));
    EXPECT_EQ(EPERM, yex_symlink(dyn, "some.cell", &va, "other.cell", me));
    // the superuser's links are its own, made and removed here
    struct Cred *su = credOf(0);
    EXPECT_EQ(0, yex_symlink(dyn, "some.link", &va, "/elsewhere", su));
    EXPECT_EQ(0, yex_remove(dyn, "some.link", su));
    EXPECT_EQ(ENOENT, yex_remove(dyn, "some.link", su));
    crfree(su);
    EXPECT_EQ(removes, calls(VN_REMOVEFILE));
    EXPECT_EQ(links, calls(VN_SYMLINK));
    yex_dynrootEnable = 0;
    yex_PutVCache(dyn);
}

}  // namespace
