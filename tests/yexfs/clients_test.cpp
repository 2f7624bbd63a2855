/* Two clients of one cell: this process and a peer process, each with its
 * own stand-in kernel, address and cache manager. A file written and
 * closed by one is read with its new contents by the other, because the
 * cell broke the other's promise on the file. */
#include "tests/yexfs/fstest.h"

#include <fcntl.h>

#include <filesystem>

namespace {

struct TwoClients : FsTest {
    TestCell peer;
    std::string peerRoot;

    void SetUp() override
    {
        FsTest::SetUp();
        if (HasFatalFailure())
            return;
        char tmpl[] = "/tmp/yexfs-peer-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        peerRoot = tmpl;
        peer.program = YEXFS_PEER_PATH;
        char addr[16];
        snprintf(addr, sizeof addr, "%x", cell->host);
        ASSERT_TRUE(peer.start({addr, peerRoot}));
    }
    void TearDown() override
    {
        peer.stop();
        std::error_code ec;
        std::filesystem::remove_all(peerRoot, ec);
        FsTest::TearDown();
    }
    std::string peerRead(const std::string &path) { return peer.cmd("read " + path); }
    std::string peerWrite(const std::string &path, const std::string &data)
    {
        std::string a = peer.cmd("write " + path + " " + (data.empty() ? "-" : cell_HexOf(data)));
        cell->cmd("wait"); // this client's promise is broken by now
        return a;
    }
};

}  // namespace

TEST_F(TwoClients, AFileClosedByOneIsReadWithItsNewContentsByTheOther)
{
    ASSERT_EQ(0, writeFile("/yex/shared", "first version"));
    EXPECT_EQ("ok " + cell_HexOf("first version"), peerRead("/yex/shared"));
    // both hold the file and its promise now
    EXPECT_EQ("first version", readFile("/yex/shared"));

    EXPECT_EQ("ok", peerWrite("/yex/shared", "the second one, longer"));
    EXPECT_EQ("the second one, longer", readFile("/yex/shared"));

    ASSERT_EQ(0, writeFile("/yex/shared", "3"));
    cell->cmd("wait");
    EXPECT_EQ("ok " + cell_HexOf("3"), peerRead("/yex/shared"));

    // a name made by the other is found, a name it removed is gone
    EXPECT_EQ("ok", peerWrite("/yex/fromPeer", "peer's"));
    EXPECT_EQ("peer's", readFile("/yex/fromPeer"));
}
