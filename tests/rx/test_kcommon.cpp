/* The endpoint's pure half: the fatal stops and their texts, the number
 * conversion, the interface table and the path parameters of new peers. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "rx/rx.h"
#include "rx/rx_kcommon.h"

namespace {

int32_t net32(uint32_t h)
{
    unsigned char b[4] = {(unsigned char)(h >> 24), (unsigned char)(h >> 16),
                          (unsigned char)(h >> 8), (unsigned char)h};
    int32_t w;
    memcpy(&w, b, 4);
    return w;
}

uint32_t addr(int a, int b, int c, int d)
{
    return ((uint32_t)a << 24) | ((uint32_t)b << 16) | ((uint32_t)c << 8) | (uint32_t)d;
}

/* the cache daemon's advice, as the start-up call stores it */
void advise(std::initializer_list<std::tuple<uint32_t, uint32_t, uint32_t>> ifs)
{
    memset(&yex_cb_interface, 0, sizeof yex_cb_interface);
    int i = 0;
    for (auto &t : ifs) {
        yex_cb_interface.addr_in[i] = net32(std::get<0>(t));
        yex_cb_interface.subnetmask[i] = net32(std::get<1>(t));
        yex_cb_interface.mtu[i] = net32(std::get<2>(t));
        i++;
    }
    yex_cb_interface.numberOfInterfaces = i;
}

TEST(RxKcommon, UtoaFitsOrSaysWhy)
{
    char buf[16];
    EXPECT_EQ(0, osi_utoa(buf, 16, 0));
    EXPECT_STREQ("0", buf);
    EXPECT_EQ(0, osi_utoa(buf, 16, 4294967295u));
    EXPECT_STREQ("4294967295", buf);
    EXPECT_EQ(0, osi_utoa(buf, 2, 7));
    EXPECT_STREQ("7", buf);
    EXPECT_EQ(-2, osi_utoa(buf, 2, 42));
    EXPECT_EQ(-1, osi_utoa(buf, 1, 0));
    EXPECT_EQ(-2, osi_utoa(buf, 10, 4294967295u));
    EXPECT_EQ(0, osi_utoa(buf, 11, 4294967295u));
}

TEST(RxKcommonDeathTest, PanicTexts)
{
    EXPECT_DEATH(osi_AssertFailK("x", "f", 12), "assertion failed: x, file: f, line: 12\n");
    /* an expression too long for the buffer is dropped; the rest follows */
    std::string longExpr(1200, 'e');
    EXPECT_DEATH(osi_AssertFailK(longExpr.c_str(), "file.c", 3),
                 "assertion failed: , file: file.c, line: 3\n");
    EXPECT_DEATH(osi_Panic(NULL), "Unknown YEX panic");
    EXPECT_DEATH(osi_Panic("mutex_enter: 0x%x held by %d", 0x1234u, 77),
                 "mutex_enter: 0x1234 held by 77");
}

TEST(RxKcommon, InterfaceMatchingBySubnetThenClass)
{
    advise({{addr(10, 1, 2, 3), addr(255, 255, 0, 0), 1500},
            {addr(10, 9, 9, 9), addr(255, 0, 0, 0), 1500}});
    EXPECT_EQ(0, rxi_Findcbi(net32(addr(10, 1, 7, 7))));
    EXPECT_EQ(1, rxi_Findcbi(net32(addr(10, 200, 1, 1))));
    EXPECT_EQ(-1, rxi_Findcbi(net32(addr(11, 0, 0, 1))));
    EXPECT_EQ(1, rxi_Findcbi(net32(addr(10, 9, 9, 9)))); /* its own address wins */

    /* a class C peer against a class B interface: no class match */
    advise({{addr(172, 16, 1, 1), addr(255, 255, 255, 0), 1500},
            {addr(192, 168, 4, 1), addr(255, 255, 255, 0), 1500}});
    EXPECT_EQ(1, rxi_Findcbi(net32(addr(192, 168, 4, 200))));
    EXPECT_EQ(-1, rxi_Findcbi(net32(addr(192, 168, 5, 200))));
    EXPECT_EQ(0, rxi_Findcbi(net32(addr(172, 16, 9, 9)))); /* class B network */
    /* class D and above match every interface */
    EXPECT_EQ(0, rxi_Findcbi(net32(addr(224, 0, 0, 1))));
}

TEST(RxKcommon, PeerParametersFromTheInterface)
{
    struct {
        uint32_t ifmtu;
        uint16_t wantIfMTU, wantNatMTU;
        uint32_t wantTimeout;
        uint16_t wantDgram;
    } cases[] = {
        {1500, 1444, 1444, 2, 4},
        {9000, 8524, 1444, 2, 6},
        {576, 520, 520, 2, 1},
    };
    for (auto &c : cases) {
        advise({{addr(10, 1, 2, 3), addr(255, 255, 0, 0), c.ifmtu}});
        RxPeer peer;
        memset(&peer, 0, sizeof peer);
        peer.host = (uint32_t)net32(addr(10, 1, 0, 9));
        rxi_InitPeerParams(&peer);
        EXPECT_EQ(c.wantIfMTU, peer.ifMTU) << c.ifmtu;
        EXPECT_EQ(c.wantNatMTU, peer.natMTU) << c.ifmtu;
        EXPECT_EQ(c.wantTimeout, peer.timeout.sec) << c.ifmtu;
        EXPECT_EQ(c.wantDgram, peer.ifDgramPackets) << c.ifmtu;
        EXPECT_EQ(1444, peer.maxMTU);
        EXPECT_EQ(1, peer.maxDgramPackets);
        EXPECT_EQ(peer.natMTU, peer.MTU);
        EXPECT_EQ(1, peer.cwind);
        EXPECT_EQ(1, peer.nDgramPackets);
    }
    /* reachable through no interface */
    RxPeer far;
    memset(&far, 0, sizeof far);
    far.host = (uint32_t)net32(addr(11, 0, 0, 1));
    rxi_InitPeerParams(&far);
    EXPECT_EQ(1444, far.ifMTU);
    EXPECT_EQ(3u, far.timeout.sec);
}

TEST(RxKcommon, InterfaceTableFeedsSizesAndReportsEveryChange)
{
    memset(myNetAddrs, 0, sizeof myNetAddrs);
    rx_maxReceiveSize = 5800;
    advise({{addr(10, 1, 2, 3), addr(255, 255, 0, 0), 1500},
            {addr(127, 0, 0, 1), addr(255, 0, 0, 0), 16436}});
    EXPECT_EQ(2, rxi_GetcbiInfo());
    EXPECT_EQ(addr(10, 1, 2, 3), myNetAddrs[0]);
    EXPECT_EQ(addr(127, 0, 0, 1), myNetAddrs[1]);
    EXPECT_EQ(1444, myNetMTUs[0]);
    EXPECT_EQ(5800, rx_maxReceiveSize);  /* loopback does not raise it */
    EXPECT_EQ(8520, rx_maxJumboRecvSize);
    EXPECT_EQ(0, rxi_GetcbiInfo());

    advise({{addr(10, 1, 2, 3), addr(255, 255, 0, 0), 9000}});
    EXPECT_EQ(1, rxi_GetcbiInfo()); /* the second address went */
    EXPECT_EQ(16384, rx_maxReceiveSize);
    EXPECT_EQ(16384, rx_maxJumboRecvSize);

    /* a peer lookup that sees a change first does not hide it from the
     * cache manager's next look */
    advise({{addr(10, 1, 2, 4), addr(255, 255, 0, 0), 1500}});
    rxi_Findcbi(net32(addr(10, 1, 0, 1)));
    EXPECT_EQ(1, rxi_GetcbiInfo());
    EXPECT_EQ(0, rxi_GetcbiInfo());

    /* more addresses than Rx keeps: the copy holds the first 16 */
    memset(&yex_cb_interface, 0, sizeof yex_cb_interface);
    yex_cb_interface.numberOfInterfaces = 40;
    for (int i = 0; i < YEX_MAX_INTERFACE_ADDR; i++) {
        yex_cb_interface.addr_in[i] = net32(addr(10, 2, 0, i + 1));
        yex_cb_interface.subnetmask[i] = net32(addr(255, 255, 255, 0));
        yex_cb_interface.mtu[i] = net32(1500);
    }
    EXPECT_EQ(16, rxi_GetcbiInfo());
    EXPECT_EQ(addr(10, 2, 0, 16), myNetAddrs[15]);
    EXPECT_EQ(31, rxi_Findcbi(net32(addr(10, 2, 0, 32))));
}

TEST(RxKcommon, TempAddrKeepsTheFirstAdvisedAddress)
{
    EXPECT_EQ(0u, rxi_getaddr());
    rxi_setaddr(0x0a0b0c0d);
    EXPECT_EQ(0x0a0b0c0du, rxi_getaddr());
}

} // namespace
