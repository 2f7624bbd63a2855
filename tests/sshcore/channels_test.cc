// The channel table and its half-close exchange: two ends of the packet
// layer carrying many channels both ways with every order of closing, an
// old peer's close exchange played by hand, the chunk and buffer limits,
// and the disconnects for bad channel messages.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "chan_session.h"
#include "channels.h"
#include "raw_peer.h"
#include "packet.h"
#include "testlog.h"
#include "testutil.h"
#include "util.h"
#include "xmalloc.h"

namespace {

// The layer on one end of a socket pair, the test on the other.
class Channels : public RawLayer {};

TEST_F(Channels, TableGrowsByTenAndListsConnectionsOnly)
{
  std::vector<int> ids;
  // Ten channels cycle through six types, so slots 0-2 and 6-8 hold connections, while 3, 4, 5 and
  // 9 hold listeners.
  const int types[] = {CHANNEL_OPENING, CHANNEL_OPEN, CHANNEL_X11_OPEN, CHANNEL_PORT_LISTENER,
                       CHANNEL_X11_LISTENER, CHANNEL_AUTH_SOCKET};
  for (int i = 0; i < 10; i++) {
    ids.push_back(channel_allocate(types[i % 6], null_fd(), xstrdup(("c" + std::to_string(i)).c_str())));
    EXPECT_EQ(ids.back(), i);
  }
  EXPECT_EQ(channels_alloc, 10);
  EXPECT_EQ(channel_allocate(CHANNEL_OPEN, null_fd(), xstrdup("eleventh")), 10);
  EXPECT_EQ(channels_alloc, 20);
  EXPECT_EQ(testlog_count("debug: Array now 20 channels [first free at 10]."), 1);
  // Slot 3 held a listener. The next allocation must take this lowest free slot rather than 11,
  // which brings the number of channels in use back to 11.
  channel_free(3);
  EXPECT_EQ(channel_allocate(CHANNEL_OPEN, null_fd(), xstrdup("reused")), 3);
  EXPECT_EQ(channels_used, 11);

  // c4, c5 and c9 are missing because they only listen; "reused" appears in the place of its slot,
  // not of its age.
  char *text = channel_open_message();
  EXPECT_STREQ(text, "The following connections are open:\r\n  c0\r\n  c1\r\n  c2\r\n  reused\r\n"
                     "  c6\r\n  c7\r\n  c8\r\n  eleventh\r\n");
  xfree(text);
  EXPECT_TRUE(channel_still_open());
  for (int id : {0, 1, 2, 3, 6, 7, 8, 10})
    channel_free(id);
  // Three listeners (4, 5 and 9) are still allocated here, yet they do not count as open channels.
  EXPECT_FALSE(channel_still_open());
  EXPECT_EXIT(channel_free(3), testing::ExitedWithCode(255), "channel 3 is not in use");
  // Frees the three listeners that are left, the agent socket in slot 5 among them, which is why
  // the count drops to 0.
  channel_stop_listening();
  EXPECT_EQ(channels_used, 0);
}

// One case: the interactive flag, the maximum packet size, and the largest data chunk expected
// from the two together.
struct Limits {
  int interactive;
  unsigned int max_size;
  unsigned int chunk;
};

// While the connection does not drain, reading from the channel's socket
// stops at half a packet; the data then leaves in chunks of the mode's
// size, every byte in order.
TEST_F(Channels, ChunksFollowTheModeAndTheInputBufferStaysBounded)
{
  const Limits cases[] = {{1, 256000, 512}, {0, 256000, 8192}, {0, 4096, 2048}};
  Bytes data = random_bytes(2 << 20, 21);
  for (const Limits &l : cases) {
    SCOPED_TRACE("interactive " + std::to_string(l.interactive) + " max " +
                 std::to_string(l.max_size));
    packet_set_interactive(l.interactive, 0);
    packet_set_max_size(l.max_size);
    int app;
    int id = open_channel(&app);
    size_t written = 0;
    // A read may still start with one byte less than half a packet buffered, and then adds at most
    // one read. For a maximum of 4096 that is 2047 + 1024 = 3071; for 256000 it is 127999 + 16384
    // = 144383.
    unsigned int bound = l.max_size / 2 - 1 + std::min(16384u, l.max_size / 4), seen = 0;
    SessionHooks hooks;
    hooks.prepare = [&](fd_set *, fd_set *w, int *max_fd) {
      // Once all is written the app end leaves the write set; otherwise it would stay writable and
      // wake every later select for nothing.
      if (written < data.size()) {
        FD_SET(app, w);
        *max_fd = std::max(*max_fd, app);
      }
    };
    hooks.after = [&](fd_set *, fd_set *w) {
      if (FD_ISSET(app, w)) {
        ssize_t n = write(app, data.data() + written, data.size() - written);
        if (n > 0)
          written += (size_t)n;
      }
    };
    hooks.check = [&] { seen = std::max(seen, buffer_len(&channels[id].input)); };
    // The peer reads nothing yet.
    for (int i = 0; i < 300; i++)
      session_pass(SESSION_SERVER, false, &hooks);
    // The buffer must really have reached the limit; otherwise the upper bound below would hold
    // without proving anything.
    EXPECT_GE(seen, l.max_size / 2);
    EXPECT_LE(seen, bound);

    Bytes got;
    // The count of passes is only a stop for a stalled exchange, which then fails the size check
    // instead of hanging.
    for (int i = 0; i < 100000 && got.size() < data.size(); i++) {
      pump(&hooks);
      for (const Bytes &p : raw.payloads) {
        ASSERT_EQ(p[0], SSH_MSG_CHANNEL_DATA);
        EXPECT_EQ(get_u32(p.data() + 1), 7u);
        // A data message is one type byte, the receiver's channel number at offset 1, the length
        // at offset 5 and the data from offset 9, so the packet must be exactly 9 + len bytes
        // long.
        uint32_t len = get_u32(p.data() + 5);
        ASSERT_EQ(p.size(), 9 + len);
        EXPECT_LE(len, l.chunk);
        got.insert(got.end(), p.begin() + 9, p.end());
      }
      // Cleared so that the next round does not append the same payloads to got again.
      raw.payloads.clear();
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_LE(seen, bound);
    channel_free(id);
    close(app);
  }
}

// Reads what the app end of a channel receives until end of file.
struct Reader {
  int fd;
  Bytes got;
  bool eof = false;
  SessionHooks hooks;
  // The hooks capture this, so a Reader must stay where it was built: a copy's hooks would still
  // read into the original.
  explicit Reader(int app) : fd(app)
  {
    hooks.prepare = [this](fd_set *r, fd_set *, int *max_fd) {
      // A socket at end of file stays readable, so it is watched only until eof is set.
      if (!eof) {
        FD_SET(fd, r);
        *max_fd = std::max(*max_fd, fd);
      }
    };
    hooks.after = [this](fd_set *r, fd_set *) {
      if (eof || !FD_ISSET(fd, r))
        return;
      unsigned char buf[16384];
      ssize_t n = read(fd, buf, sizeof(buf));
      // EAGAIN only means nothing has come yet. A return of 0 or any other error ends the stream.
      if (n > 0)
        got.insert(got.end(), buf, buf + n);
      else if (n == 0 || errno != EAGAIN)
        eof = true;
    };
  }
};

// A peer of 1.3 closes with its 24 and confirms with 25.  When our socket
// ends first, our 24 is answered by the peer's 25 and ends the channel.
TEST_F(Channels, OldPeerConfirmsOurClose)
{
  emulation_information = EMU_OLD_CHANNEL_CODE;
  int app;
  int id = open_channel(&app);
  ASSERT_EQ(write(app, "abc", 3), 3);
  shutdown(app, SHUT_WR);
  Reader reader(app);
  for (int i = 0; i < 50; i++)
    pump(&reader.hooks);
  ASSERT_EQ(raw.payloads.size(), 2u);
  Bytes abc = {'a', 'b', 'c'};
  EXPECT_EQ(raw.payloads[0], message(SSH_MSG_CHANNEL_DATA, {7}, &abc));
  EXPECT_EQ(raw.payloads[1], message(SSH_MSG_CHANNEL_CLOSE, {7}));
  EXPECT_TRUE(reader.eof);
  // The app end has already seen end of file, but the channel keeps its slot until the peer
  // confirms, so that its number cannot be given out again too early.
  EXPECT_EQ(channels_used, 1);

  raw.send(message(SSH_MSG_CHANNEL_CLOSE_CONFIRMATION, {(uint32_t)id}));
  for (int i = 0; i < 10; i++)
    pump();
  EXPECT_EQ(channels_used, 0);
  EXPECT_EQ(raw.payloads.size(), 2u); // no confirmation of ours
  EXPECT_EQ(testlog_count("debug: Channel 0 terminates."), 1);
  close(app);
}

// When the old peer's 24 comes first, everything it sent before reaches
// our socket; we answer with our 24, and send our 25 only when the peer's
// 25 arrives, just before the channel ends.
TEST_F(Channels, OldPeerClosesFirstAndNoDataIsLost)
{
  emulation_information = EMU_OLD_CHANNEL_CODE;
  int app;
  int id = open_channel(&app);
  Bytes data = random_bytes(1 << 20, 22);
  // 1 MiB goes out as 128 messages of 8192 bytes while nobody reads the app end, so much of it has
  // to wait inside the layer.
  for (size_t off = 0; off < data.size(); off += 8192) {
    Bytes chunk(data.begin() + off, data.begin() + std::min(data.size(), off + 8192));
    raw.send(message(SSH_MSG_CHANNEL_DATA, {(uint32_t)id}, &chunk));
    pump();
  }
  // The close must go behind all the data, so what could not yet be sent is worked off first.
  for (int i = 0; i < 1000 && !raw.unsent.empty(); i++)
    pump();
  raw.send(message(SSH_MSG_CHANNEL_CLOSE, {(uint32_t)id}));
  Reader reader(app);
  for (int i = 0; i < 100000 && !reader.eof; i++)
    pump(&reader.hooks);
  ASSERT_TRUE(reader.eof);
  EXPECT_TRUE(reader.got == data);
  // Extra passes give a confirmation sent too early the time to show up; the single payload
  // expected below rules it out.
  for (int i = 0; i < 10; i++)
    pump();
  ASSERT_EQ(raw.payloads.size(), 1u);
  EXPECT_EQ(raw.payloads[0], message(SSH_MSG_CHANNEL_CLOSE, {7}));
  EXPECT_EQ(channels_used, 1);
  EXPECT_EQ(testlog_count("debug: Discarding termination of channel 0."), 1);

  raw.send(message(SSH_MSG_CHANNEL_CLOSE_CONFIRMATION, {(uint32_t)id}));
  for (int i = 0; i < 10; i++)
    pump();
  ASSERT_EQ(raw.payloads.size(), 2u);
  EXPECT_EQ(raw.payloads[1], message(SSH_MSG_CHANNEL_CLOSE_CONFIRMATION, {7}));
  EXPECT_EQ(channels_used, 0);
  close(app);
}

// One case of the table: payloads to send, and the pattern that the dying process must print.
// emulation stays 0 unless a case needs the old close exchange.
struct BadMessage {
  const char *name;
  std::vector<Bytes> payloads; // channel 0 open, 1 opening, 2 freed
  const char *message;
  int emulation = 0;
};

TEST_F(Channels, BadMessagesDisconnectAndNeverReachOutsideTheTable)
{
  Bytes x = {'x'};
  // A data string that claims more bytes than its packet holds.
  Bytes overlong = message(SSH_MSG_CHANNEL_DATA, {0, 1000});
  // Only ten bytes follow the stated length of 1000.
  overlong.insert(overlong.end(), 10, 'y');
  // Channel numbers travel as unsigned 32-bit values but are reported as signed: 0xffffffff shows
  // as -1 and 0xfffffffb as -5. Number 10 is the first one past a table of ten. The texts are
  // regular expressions, hence the escaped full stops.
  const BadMessage cases[] = {
      {"data, channel -1", {message(SSH_MSG_CHANNEL_DATA, {0xffffffff}, &x)},
       "Local: Received data for nonexistent channel -1\\."},
      {"data, channel past the table", {message(SSH_MSG_CHANNEL_DATA, {10}, &x)},
       "Local: Received data for nonexistent channel 10\\."},
      {"data, channel 2^31", {message(SSH_MSG_CHANNEL_DATA, {0x80000000}, &x)},
       "Local: Received data for nonexistent channel -2147483648\\."},
      {"data, freed channel", {message(SSH_MSG_CHANNEL_DATA, {2}, &x)},
       "Local: Received data for nonexistent channel 2\\."},
      {"data longer than its packet", {overlong},
       "buffer_get trying to get more bytes than in buffer"},
      {"data after eof",
       {message(SSH_MSG_CHANNEL_CLOSE, {0}), message(SSH_MSG_CHANNEL_DATA, {0}, &x)},
       "Local: Other party sent data after eof for channel 0\\."},
      {"ieof, freed channel", {message(SSH_MSG_CHANNEL_CLOSE, {2})},
       "Local: Received ieof for nonexistent channel 2\\."},
      {"oclosed, channel -5", {message(SSH_MSG_CHANNEL_CLOSE_CONFIRMATION, {0xfffffffb})},
       "Local: Received oclosed for nonexistent channel -5\\."},
      {"double ieof", {message(SSH_MSG_CHANNEL_CLOSE, {0}), message(SSH_MSG_CHANNEL_CLOSE, {0})},
       "Local: Received double input eof\\."},
      {"double oclosed",
       {message(SSH_MSG_CHANNEL_CLOSE_CONFIRMATION, {0}),
        message(SSH_MSG_CHANNEL_CLOSE_CONFIRMATION, {0})},
       "Local: Received double close\\."},
      {"confirmation of an open channel", {message(SSH_MSG_CHANNEL_OPEN_CONFIRMATION, {0, 9})},
       "Local: Received open confirmation for non-opening channel 0\\."},
      {"confirmation past the table", {message(SSH_MSG_CHANNEL_OPEN_CONFIRMATION, {1000, 9})},
       "Local: Received open confirmation for non-opening channel 1000\\."},
      {"failure of a freed channel", {message(SSH_MSG_CHANNEL_OPEN_FAILURE, {2})},
       "Local: Received open failure for non-opening channel 2\\."},
      {"old close, channel -1", {message(SSH_MSG_CHANNEL_CLOSE, {0xffffffff})},
       "Local: Received emulated_close for nonexistent channel -1\\.", EMU_OLD_CHANNEL_CODE},
  };
  for (const BadMessage &c : cases) {
    SCOPED_TRACE(c.name);
    int app[3];
    open_channel(&app[0]);
    open_channel(&app[1]);
    // Set by hand, so that slot 1 waits for an answer without a real open request.
    channels[1].type = CHANNEL_OPENING;
    open_channel(&app[2]);
    channel_free(2);
    for (const Bytes &p : c.payloads)
      raw.send(p);
    // The block runs in a child process, so neither the disconnect nor the changed emulation flag
    // reaches the next case. exit(0) is reached only when the message was accepted, and then fails
    // the expected status 255.
    EXPECT_EXIT(
        {
          emulation_information = c.emulation;
          for (int i = 0; i < 20; i++)
            pump();
          exit(0);
        },
        testing::ExitedWithCode(255), c.message);
    // The fixture is torn down and set up again by hand for each case, because the payloads name
    // fixed channels: the next three must get the numbers 0, 1 and 2 again.
    TearDown();
    for (int fd : app)
      close(fd);
    SetUp();
  }
  // The good cases of the same messages, for contrast: an opening
  // channel is confirmed, a failure frees it.
  int app;
  int id = open_channel(&app);
  channels[id].type = CHANNEL_OPENING;
  raw.send(message(SSH_MSG_CHANNEL_OPEN_CONFIRMATION, {(uint32_t)id, 33}));
  pump();
  EXPECT_EQ(channels[id].type, CHANNEL_OPEN);
  EXPECT_EQ(channels[id].remote_id, 33);
  // The confirmation made the channel open, and a failure is accepted only for an opening one, so
  // the state is set back.
  channels[id].type = CHANNEL_OPENING;
  raw.send(message(SSH_MSG_CHANNEL_OPEN_FAILURE, {(uint32_t)id}));
  pump();
  EXPECT_EQ(channels_used, 0);
  close(app);
}

// Both ends are the real layer, in two processes over a socket pair; each
// has the same channels, each channel's app end behaves as its pairing
// says, and every stream is checked byte for byte.

enum Behaviour {
  SEND_ALL,       // sends its stream, shuts down writing, reads to the end
  SEND_AFTER_EOF, // reads to the end, then sends its stream
  CLOSE_HALF_WAY, // sends, and closes the socket once half the peer's stream came
  STOP_READING,   // shuts down reading at once, sends its stream
};

// How the two app ends of one channel behave: a in the parent process, b in the child.
struct Pairing {
  Behaviour a, b;
};

// Seven pairings, dealt out in turn to the 28 channels, so each of them runs on four channels at
// once.
const Pairing kPairings[] = {
    {SEND_ALL, SEND_ALL},       {SEND_ALL, SEND_AFTER_EOF}, {SEND_AFTER_EOF, SEND_ALL},
    {CLOSE_HALF_WAY, SEND_ALL}, {SEND_ALL, CLOSE_HALF_WAY}, {STOP_READING, SEND_ALL},
    {SEND_ALL, STOP_READING},
};
const int kChannels = 28;
const size_t kStream = 48 * 1024;

// The app end of one channel: mine is the stream it sends, theirs the one its peer sends, got what
// has arrived so far. It starts with no descriptor; run_end fills it in.
struct App {
  int fd;
  Behaviour how, peer;
  Bytes mine, theirs, got;
  size_t sent = 0;
  bool wr_closed = false, eof = false, closed = false;

  // An end that shut down reading never looks for end of file, so for it the end of sending is
  // enough.
  bool done() const
  {
    return closed || (wr_closed && (eof || how == STOP_READING));
  }
  bool may_send() const { return !wr_closed && !closed && (how != SEND_AFTER_EOF || eof); }
  void stop_sending()
  {
    wr_closed = true;
    shutdown(fd, SHUT_WR);
  }
  void pass(fd_set *r, fd_set *w)
  {
    if (!closed && FD_ISSET(fd, r)) {
      unsigned char buf[16384];
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n > 0) {
        got.insert(got.end(), buf, buf + n);
        // Half of 48 KB is 24576 bytes. After the close the descriptor number may be reused, so
        // closed must be set at once: it keeps this end out of later passes and stops the send
        // below.
        if (how == CLOSE_HALF_WAY && got.size() >= theirs.size() / 2) {
          close(fd);
          closed = true;
        }
      } else if (n == 0 || errno != EAGAIN) {
        eof = true;
      }
    }
    if (may_send() && FD_ISSET(fd, w)) {
      ssize_t n = send(fd, mine.data() + sent, std::min<size_t>(mine.size() - sent, 16384),
                       MSG_NOSIGNAL);
      if (n > 0)
        sent += (size_t)n;
      // A send error other than EAGAIN counts as the end of sending, not as a failure: with a peer
      // that stops reading or closes half way, the rest of the stream has nowhere to go.
      if (sent == mine.size() || (n < 0 && errno != EAGAIN))
        stop_sending();
    }
  }
  // What this end must have received.
  std::string verdict() const
  {
    // The size check must come first, since std::equal would otherwise read past the end of
    // theirs.
    bool prefix = got.size() <= theirs.size() && std::equal(got.begin(), got.end(), theirs.begin());
    if (how == STOP_READING)
      return got.empty() ? "" : "read although reading was shut down";
    if (!prefix)
      return "received bytes that the peer did not send";
    if (how == CLOSE_HALF_WAY)
      return got.size() >= theirs.size() / 2 ? "" : "closed before half";
    // Only a peer that closes half way may leave its stream incomplete. One that stopped reading
    // still sends everything, so its full length is required.
    if (peer != CLOSE_HALF_WAY && got.size() != theirs.size())
      return "received " + std::to_string(got.size()) + " of " + std::to_string(theirs.size());
    return "";
  }
};

// Runs one end; the result is a list of failures (empty when all is well).
std::vector<std::string> run_end(int conn, bool is_a, SessionRole role)
{
  session_bind(conn, is_a ? 2 : 3);
  packet_set_interactive(0, 0);
  packet_set_max_size(4096);
  std::vector<App> apps;
  for (int i = 0; i < kChannels; i++) {
    const Pairing &p = kPairings[i % (sizeof(kPairings) / sizeof(kPairings[0]))];
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    nonblocking(sv[0]);
    nonblocking(sv[1]);
    App app;
    app.fd = sv[0];
    app.how = is_a ? p.a : p.b;
    app.peer = is_a ? p.b : p.a;
    // Both processes derive both streams from seeds, with nothing exchanged: on channel 3 the
    // parent sends seed 103 and expects 203, and the child does the reverse.
    app.mine = random_bytes(kStream, (is_a ? 100 : 200) + i);
    app.theirs = random_bytes(kStream, (is_a ? 200 : 100) + i);
    if (app.how == STOP_READING)
      shutdown(app.fd, SHUT_RD);
    apps.push_back(app);
    int id = channel_allocate(CHANNEL_OPEN, sv[1], xstrdup("pair"));
    // No open messages are exchanged. Both ends allocate in the same order from an empty table, so
    // a channel has the same number on either side.
    channels[id].remote_id = id;
  }
  std::vector<std::string> failures;
  // The same limit as in the chunk test, for packets of 4096 bytes: 3071.
  unsigned int bound = 4096 / 2 - 1 + 4096 / 4;
  SessionHooks hooks;
  hooks.prepare = [&](fd_set *r, fd_set *w, int *max_fd) {
    for (App &a : apps) {
      if (a.closed)
        continue;
      // A socket shut down for reading is always readable; watching it would turn the blocking
      // select into a busy loop.
      if (!a.eof && a.how != STOP_READING)
        FD_SET(a.fd, r);
      if (a.may_send())
        FD_SET(a.fd, w);
      *max_fd = std::max(*max_fd, a.fd);
    }
  };
  hooks.after = [&](fd_set *r, fd_set *w) {
    for (App &a : apps)
      a.pass(r, w);
  };
  hooks.check = [&] {
    for (int i = 0; i < channels_alloc; i++)
      if (channels[i].type == CHANNEL_OPEN && buffer_len(&channels[i].input) > bound)
        failures.push_back("input buffer of channel " + std::to_string(i) + " holds " +
                           std::to_string(buffer_len(&channels[i].input)));
  };
  bool stop_sent = false;
  for (;;) {
    bool all_done = true;
    for (const App &a : apps)
      all_done = all_done && a.done();
    // The stop message promises that this end has no channel left, so finished apps are not
    // enough: the close exchange of every channel must be over too.
    if (all_done && channels_used == 0 && !stop_sent) {
      session_send_stop();
      stop_sent = true;
    }
    // An end leaves only when its own stop is written out and the peer's has come. Leaving earlier
    // would show the other end a closed connection, which it reports as a failure.
    if (stop_sent && session_stop_requested && !packet_have_data_to_write())
      break;
    if (!session_pass(role, true, &hooks)) {
      failures.push_back("the peer closed the connection");
      break;
    }
  }
  for (size_t i = 0; i < apps.size(); i++) {
    std::string v = apps[i].verdict();
    if (!v.empty())
      failures.push_back("channel " + std::to_string(i) + ": " + v);
    if (!apps[i].closed)
      close(apps[i].fd);
  }
  packet_close();
  return failures;
}

TEST(ChannelExchange, ManyChannelsBothWaysInEveryOrderOfClosing)
{
  // Ignored before the fork, so that both processes inherit it and a write to a closed socket
  // returns an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  emulation_information = 0;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(sv[0]);
    std::vector<std::string> failures = run_end(sv[1], false, SESSION_CLIENT);
    for (const std::string &f : failures)
      fprintf(stderr, "other end: %s\n", f.c_str());
    // _exit ends the child here, without the exit handlers inherited from the test program and
    // without running further tests.
    _exit(failures.empty() ? 0 : 1);
  }
  // Each process keeps only its own end; with a spare copy open, the death of the other process
  // would never show as end of file.
  close(sv[1]);
  std::vector<std::string> failures = run_end(sv[0], true, SESSION_SERVER);
  for (const std::string &f : failures)
    ADD_FAILURE() << f;
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // 28 channels in a table that grows by ten need three steps, and freed slots do not shrink it.
  EXPECT_EQ(channels_alloc, 30);
}

} // namespace
