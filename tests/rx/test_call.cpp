/* Calls end to end between two Rx instances over real UDP on loopback:
 * this test process (the client) and rx_testpeer (the test service). */
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include <linux24/harness.h>

#include "rx/rx.h"
#include "rx/rx_kcommon.h"
#include "rx/rx_kernel.h"
#include "rx/xdr.h"
#include "tests/rx/rxtest.h"
#include "tests/rx/rxtest_peer.h"
#include "tests/rx/rxtest_rx.h"

namespace {

typedef std::vector<unsigned char> Bytes;

Bytes pattern(size_t n, uint32_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = rxtest_Pattern((uint32_t)i, seed);
    return b;
}

class RxCallTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        rxtest_Enter();
        ASSERT_EQ(0, rxtest_StartRx(0, 0));
        peer = rxtest_StartPeer({"serve", "4"});
        ASSERT_GT(peer.pid, 0);
        conn = rx_NewConnection(peer.host, peer.port, RXTEST_SERVICE, rxtest_NullSecurity(), 0);
    }
    void TearDown() override
    {
        rxtest_StopPeer(&peer);
        rxtest_StopRx();
        rxtest_Leave();
    }
    RxTestPeer peer;
    RxConnection *conn = nullptr;
};

TEST_F(RxCallTest, ArgumentsAndResultsBothWays)
{
    Bytes in = pattern(100, 1), out;
    EXPECT_EQ(0, rxtest_Echo(conn, in, &out));
    EXPECT_EQ(in, out);
    uint32_t sum = 0;
    EXPECT_EQ(0, rxtest_Sink(conn, 1000, 7, &sum));
    EXPECT_EQ(rxtest_PatternChecksum(1000, 7), sum);
    EXPECT_EQ(0, rxtest_Source(conn, 1000, 9, &sum));
    EXPECT_EQ(rxtest_PatternChecksum(1000, 9), sum);
}

TEST_F(RxCallTest, StreamsOfManyPackets)
{
    uint32_t sum = 0;
    EXPECT_EQ(0, rxtest_Sink(conn, 4 << 20, 3, &sum));
    EXPECT_EQ(rxtest_PatternChecksum(4 << 20, 3), sum);
    EXPECT_EQ(0, rxtest_Source(conn, 4 << 20, 4, &sum));
    EXPECT_EQ(rxtest_PatternChecksum(4 << 20, 4), sum);
    Bytes in = pattern(2 << 20, 5), out;
    EXPECT_EQ(0, rxtest_Echo(conn, in, &out));
    EXPECT_TRUE(in == out);
}

} // namespace
