// The packet layer on one end of a socket pair, with the test playing
// the peer on the other end by hand.
#ifndef SSHCORE_RAW_PEER_H
#define SSHCORE_RAW_PEER_H

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "chan_session.h"
#include "channels.h"
#include "frames.h"
#include "packet.h"
#include "testlog.h"
#include "util.h"
#include "xmalloc.h"

inline void nonblocking(int fd)
{
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

inline int null_fd()
{
  return open("/dev/null", O_RDONLY);
}

// A message as the peer sends it: type, ints, then a string when given.
inline Bytes message(int type, std::vector<uint32_t> ints, const Bytes *data = nullptr)
{
  Bytes out = {(unsigned char)type};
  for (uint32_t v : ints) {
    Bytes b = be32(v);
    out.insert(out.end(), b.begin(), b.end());
  }
  if (data) {
    Bytes len = be32((uint32_t)data->size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), data->begin(), data->end());
  }
  return out;
}

// The other end of the layer's socket, played by the test.
struct RawPeer {
  int fd = -1;
  Bytes pending, unsent;
  std::vector<Bytes> payloads; // type and data of each frame received

  // Queues a frame; poll writes what the socket takes.
  void send(const Bytes &payload)
  {
    Bytes f = frame(payload);
    unsent.insert(unsent.end(), f.begin(), f.end());
    flush();
  }
  void flush()
  {
    while (!unsent.empty()) {
      ssize_t n = write(fd, unsent.data(), unsent.size());
      if (n <= 0)
        return;
      unsent.erase(unsent.begin(), unsent.begin() + n);
    }
  }
  // Writes what it can and takes in what has arrived; complete frames go
  // to payloads.
  void poll()
  {
    flush();
    unsigned char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
      pending.insert(pending.end(), buf, buf + n);
    for (;;) {
      if (pending.size() < 4)
        return;
      uint32_t len = get_u32(pending.data());
      uint32_t padded = (len + 8) & ~7u;
      if (pending.size() < 4 + padded)
        return;
      uint32_t padding = 8 - len % 8;
      payloads.emplace_back(pending.begin() + 4 + padding, pending.begin() + 4 + padded - 4);
      pending.erase(pending.begin(), pending.begin() + 4 + padded);
    }
  }
  int count(int type) const
  {
    int n = 0;
    for (const Bytes &p : payloads)
      n += p[0] == type;
    return n;
  }
};

// The layer on one end of a socket pair, the test on the other.
class RawLayer : public testing::Test {
protected:
  RawPeer raw;
  SessionRole role = SESSION_SERVER;
  void SetUp() override
  {
    signal(SIGPIPE, SIG_IGN);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    session_bind(sv[0], 1);
    raw = RawPeer();
    raw.fd = sv[1];
    nonblocking(raw.fd);
    emulation_information = 0;
    packet_set_interactive(0, 0);
    packet_set_max_size(256000);
    testlog_reset();
  }
  void TearDown() override
  {
    for (int i = 0; i < channels_alloc; i++)
      if (channels[i].type != CHANNEL_FREE)
        channel_free(i);
    packet_close();
    close(raw.fd);
    emulation_information = 0;
  }
  // An open channel whose peer number is remote; app gets the other end
  // of its socket.
  int open_channel(int *app, int remote = 7)
  {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    nonblocking(sv[0]);
    nonblocking(sv[1]);
    *app = sv[0];
    int id = channel_allocate(CHANNEL_OPEN, sv[1], xstrdup("test channel"));
    channels[id].remote_id = remote;
    return id;
  }
  void pump(const SessionHooks *hooks = nullptr)
  {
    session_pass(role, false, hooks);
    raw.poll();
  }
};

#endif
