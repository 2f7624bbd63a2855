// Peer names, addresses and ports over real loopback TCP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "canohost.h"
#include "packet.h"
#include "testlog.h"
#include "testutil.h"
#include "xmalloc.h"

namespace {

// What the resolver says 127.0.0.1 is, checked forward as the code does.
std::string expected_loopback_name()
{
  struct in_addr a;
  a.s_addr = htonl(INADDR_LOOPBACK);
  struct hostent *hp = gethostbyaddr(&a, sizeof(a), AF_INET);
  if (!hp)
    return "127.0.0.1";
  // Copied before the second lookup, which may overwrite the static result of the first.
  std::string name = hp->h_name;
  for (auto &c : name)
    c = (char)tolower((unsigned char)c);
  hp = gethostbyname(name.c_str());
  if (!hp)
    return "127.0.0.1";
  for (int i = 0; hp->h_addr_list[i]; i++)
    if (memcmp(hp->h_addr_list[i], &a, sizeof(a)) == 0)
      return name;
  return "127.0.0.1";
}

// Call this after setting a new connection, or the name and address of an earlier test's peer
// would be returned.
void forget_peer()
{
  canonical_host_name = NULL; // cached for the process; tests start over
  canonical_host_ip = NULL;
}

TEST(Canohost, NameAddressAndPortOfTheConnection)
{
  LoopbackTcp tcp;
  ASSERT_TRUE(tcp.ok);
  RandomState pool;
  fixed_pool(&pool, 1);
  packet_set_connection(tcp.server, tcp.server, &pool);
  forget_peer();
  EXPECT_EQ(std::string(get_canonical_hostname()), expected_loopback_name());
  EXPECT_STREQ(get_remote_ipaddr(), "127.0.0.1");
  EXPECT_EQ(get_remote_port(), tcp.client_port);
  EXPECT_EQ(get_peer_port(tcp.server), tcp.client_port);
  // Compares pointers, not text: a second call must return the very same string.
  EXPECT_EQ(get_canonical_hostname(), canonical_host_name); // cached
  char *name = get_remote_hostname(tcp.server);
  EXPECT_EQ(std::string(name), expected_loopback_name());
  xfree(name);
  packet_close();
}

TEST(Canohost, TwoDescriptorsWithDifferentPeersAreUnknown)
{
  LoopbackTcp a, b;
  ASSERT_TRUE(a.ok && b.ok);
  RandomState pool;
  fixed_pool(&pool, 1);
  // Input and output lead to different peers, so there is no single remote host: name and address
  // are "UNKNOWN" and the port is 65535.
  packet_set_connection(a.server, b.server, &pool);
  forget_peer();
  EXPECT_STREQ(get_canonical_hostname(), "UNKNOWN");
  EXPECT_STREQ(get_remote_ipaddr(), "UNKNOWN");
  EXPECT_EQ(get_remote_port(), 65535);
  packet_close();
}

TEST(Canohost, NotASocket)
{
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  testlog_reset();
  // A pipe has no peer address: the port is 0 with one logged error, and the name is "UNKNOWN".
  EXPECT_EQ(get_peer_port(p[0]), 0);
  EXPECT_EQ(testlog_count("error: getpeername failed: "), 1);
  char *name = get_remote_hostname(p[0]);
  EXPECT_STREQ(name, "UNKNOWN");
  xfree(name);
  close(p[0]);
  close(p[1]);
}

TEST(CanohostDeathTest, SourceRoutedConnectionIsRefused)
{
  // Record route: type 7, length 7, pointer 4, room for one address.
  const unsigned char rr[8] = {7, 7, 4, 0, 0, 0, 0, 0};
  LoopbackTcp tcp(rr, sizeof(rr));
  if (!tcp.ok)
    GTEST_SKIP() << "IP options cannot be set here";
  unsigned char got[40];
  socklen_t got_len = sizeof(got);
  // Without options on the accepted socket there is nothing to refuse, so the test is skipped.
  if (getsockopt(tcp.server, IPPROTO_IP, IP_OPTIONS, got, &got_len) < 0 || got_len == 0)
    GTEST_SKIP() << "the kernel keeps no options of the connection";
  RandomState pool;
  fixed_pool(&pool, 1);
  packet_set_connection(tcp.server, tcp.server, &pool);
  // The exit happens in a child that shares the socket, so what it sent can still be read from the
  // client end here. The text lists the option bytes in hex, starting with type and length.
  EXPECT_EXIT(get_remote_hostname(tcp.server), testing::ExitedWithCode(255),
              "fatal: Local: Connection from 127\\.0\\.0\\.1 with IP options: 07 07");
  packet_close();
  // The peer was told why.
  char buf[512];
  ssize_t n = read(tcp.client, buf, sizeof(buf));
  ASSERT_GT(n, 0);
  // The length is passed because the bytes read carry no terminating NUL.
  EXPECT_NE(std::string(buf, n).find("with IP options:"), std::string::npos);
}

} // namespace
