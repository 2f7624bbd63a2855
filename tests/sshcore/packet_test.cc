// The packet layer: frames on the wire, two ends exchanging packets with
// each cipher and with compression, and the disconnects for bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

#include "buffer.h"
#include "cipher.h"
#include "packet.h"
#include "testlog.h"
#include "frames.h"
#include "testutil.h"
#include "xmalloc.h"

namespace {

// Both ends of each encrypted test use this one key at its full 32 bytes; only the last argument
// of the key call differs between them.
unsigned char kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// The layer bound to two pipes: the test writes what the layer reads and
// reads what it writes.
class Packet : public testing::Test {
protected:
  // Index 0 is the read end and 1 the write end, as pipe() fills them. The layer holds to_layer[0]
  // and from_layer[1], and the test keeps the other two.
  int to_layer[2], from_layer[2];
  // Lives in the fixture so that the address handed to packet_set_connection stays valid through
  // the whole test body.
  RandomState pool;
  // Also called by hand from the looping tests, which close the old connection first and need a
  // fresh one for the next case.
  void SetUp() override
  {
    fixed_pool(&pool, 9);
    ASSERT_EQ(pipe(to_layer), 0);
    ASSERT_EQ(pipe(from_layer), 0);
    packet_set_connection(to_layer[0], from_layer[1], &pool);
  }
  // Closes only the two ends the test kept; the other two were handed to the layer and are not
  // closed here.
  void TearDown() override
  {
    packet_close();
    close(to_layer[1]);
    close(from_layer[0]);
  }
};

TEST_F(Packet, FramesOnTheWire)
{
  packet_start(SSH_SMSG_SUCCESS);
  packet_send();
  // A length that is already a multiple of 8 still gets padding: 8 - 8 % 8 = 8 bytes, never 0. The
  // frame is 4 + 8 + 8 = 20 bytes.
  packet_start(SSH_SMSG_EXITSTATUS); // L = 1 + 3 + 4: a multiple of 8
  packet_put_char(1);
  packet_put_char(2);
  packet_put_char(3);
  packet_send();
  // packet_send may leave bytes queued, so they are flushed before the blocking reads below. Both
  // small frames fit in the pipe, so nobody has to read meanwhile.
  packet_write_wait();
  // Type only: L = 5, three bytes of zero padding, 12 bytes in all.
  Bytes raw = read_exactly(from_layer[0], 12);
  // The expected bytes are spelled out instead of using read_frame, so the layout is checked
  // independently of the helper. The CRC covers padding and type but not the length, hence the
  // offset of 4.
  Bytes expect = {0, 0, 0, 5, 0, 0, 0, SSH_SMSG_SUCCESS};
  Bytes crc = be32(crc32(expect.data() + 4, 4));
  expect.insert(expect.end(), crc.begin(), crc.end());
  EXPECT_EQ(raw, expect);
  Frame f = read_frame(from_layer[0]);
  EXPECT_EQ(f.len, 8u);
  EXPECT_EQ(f.padding, Bytes(8, 0));
  EXPECT_EQ(f.payload, (Bytes{SSH_SMSG_EXITSTATUS, 1, 2, 3}));
}

TEST_F(Packet, EncryptedFramesCarryRandomPadding)
{
  // The last arguments must be opposite: 1 here for the layer and 0 for the context that decrypts
  // what it sends. One peer context serves all four frames, read in the order they were sent.
  packet_set_encryption_key(kKey, 32, SSH_CIPHER_3DES, 1);
  CipherContext peer;
  cipher_set_key(&peer, SSH_CIPHER_3DES, kKey, 32, 0);
  int nonzero = 0;
  for (int i = 0; i < 4; i++) {
    packet_start(SSH_MSG_CHANNEL_DATA);
    packet_put_string("abc", 3);
    packet_send();
    packet_write_wait();
    Frame f = read_frame(from_layer[0], &peer);
    // Type, then a 4-byte string length and 3 letters, then the CRC: L = 12. That leaves 8 - 12 %
    // 8 = 4 bytes of padding.
    EXPECT_EQ(f.len, 1u + 7 + 4);
    EXPECT_EQ(f.payload, (Bytes{SSH_MSG_CHANNEL_DATA, 0, 0, 0, 3, 'a', 'b', 'c'}));
    for (unsigned char c : f.padding)
      nonzero += c != 0;
  }
  // A random byte may well be zero, so no single one is checked. Over four frames there are 16
  // padding bytes, and one that is not zero is enough.
  EXPECT_GT(nonzero, 0);
}

TEST_F(Packet, CompressedFramesAreOneDeflateStream)
{
  packet_start_compression(6);
  z_stream z;
  memset(&z, 0, sizeof(z));
  // Set up once, outside the loop: later frames continue the same stream and carry no zlib header
  // of their own, so a new inflater per frame would fail on the second.
  ASSERT_EQ(inflateInit(&z), Z_OK);
  for (int i = 0; i < 3; i++) {
    std::string text(1000 + i, 'a' + i);
    packet_start(SSH_SMSG_STDOUT_DATA);
    packet_put_string(text.data(), (unsigned int)text.size());
    packet_send();
    packet_write_wait();
    Frame f = read_frame(from_layer[0]);
    // About 1000 equal letters must shrink to under 100 bytes, which shows that the payload really
    // was compressed on the wire.
    EXPECT_LT(f.payload.size(), 100u);
    unsigned char out[4096];
    z.next_in = f.payload.data();
    z.avail_in = (uInt)f.payload.size();
    z.next_out = out;
    z.avail_out = sizeof(out);
    // Z_OK, not Z_STREAM_END, since the sender flushes after each packet but does not finish the
    // stream. The type byte is inside the compressed data, so it comes out here along with the
    // string.
    ASSERT_EQ(inflate(&z, Z_PARTIAL_FLUSH), Z_OK);
    Bytes expect = {SSH_SMSG_STDOUT_DATA};
    Bytes s = ssh_string(text);
    expect.insert(expect.end(), s.begin(), s.end());
    EXPECT_EQ(Bytes(out, out + (sizeof(out) - z.avail_out)), expect);
  }
  inflateEnd(&z);
}

TEST_F(Packet, ReaderHandlesDebugIgnoreAndTakesTheNextPacket)
{
  // The counts below look at logged lines, so whatever earlier tests logged has to go first.
  testlog_reset();
  Bytes in;
  // Appends one frame, a type and a single string, to the shared input. All four frames are then
  // fed at once, and a single packet_read has to work through them.
  auto add = [&](int type, const std::string &text) {
    Bytes payload = {(unsigned char)type};
    Bytes s = ssh_string(text);
    payload.insert(payload.end(), s.begin(), s.end());
    Bytes f = frame(payload);
    in.insert(in.end(), f.begin(), f.end());
  };
  add(SSH_MSG_DEBUG, "*shown to the user");
  add(SSH_MSG_DEBUG, "quiet\x1b[31m");
  add(SSH_MSG_IGNORE, "padding");
  Bytes success = frame({SSH_SMSG_SUCCESS});
  in.insert(in.end(), success.begin(), success.end());
  feed(to_layer[1], in);
  EXPECT_EQ(packet_read(), SSH_SMSG_SUCCESS);
  EXPECT_EQ(packet_get_len(), 0u);
  // A leading * raises the peer's debug text to an error line; without it the text is logged at
  // debug level. The escape character in the second one is replaced by ?, while the printable rest
  // stays.
  EXPECT_EQ(testlog_count("error: Remote: *shown to the user"), 1);
  EXPECT_EQ(testlog_count("debug: Remote: quiet?[31m"), 1);
  EXPECT_EQ(testlog_count("padding"), 0);
}

TEST_F(Packet, LargestLengthIsAccepted)
{
  // L = 262143: one byte of padding, the padded size exactly 262144.
  Bytes payload(262143 - 4, 0x5a);
  payload[0] = SSH_MSG_CHANNEL_DATA;
  Bytes f = frame(payload);
  // The frame is far larger than a usual pipe buffer, so feeding it from this thread would block
  // before packet_read could start draining it.
  std::thread writer(feed, to_layer[1], f);
  EXPECT_EQ(packet_read(), SSH_MSG_CHANNEL_DATA);
  // The type is not counted: 262143 less 4 bytes of CRC and 1 of type.
  EXPECT_EQ(packet_get_len(), 262143u - 5);
  packet_get_all();
  writer.join();
}

TEST_F(Packet, SendingLimit)
{
  // Type and data of 255961 bytes pass the limit of 256000 - 30.
  std::string data(255961 - 1, 'x');
  packet_start(SSH_MSG_CHANNEL_DATA);
  for (char c : data)
    packet_put_char(c);
  packet_send();
  // The packet is only queued, and nobody reads from_layer here, so waiting for the write to
  // finish would block.
  EXPECT_TRUE(packet_have_data_to_write());
  EXPECT_FALSE(packet_not_very_much_data_to_write());
  packet_start(SSH_MSG_CHANNEL_DATA);
  for (char c : data)
    packet_put_char(c);
  packet_put_char('y');
  // The reported size is type and data plus 8: 255962 + 8 = 255970, and reaching the limit is
  // already refused. The packet before it came to 255969 and passed.
  EXPECT_EXIT(packet_send(), testing::ExitedWithCode(255),
              "packet_send: sending too big a packet: size 255970, limit 255970\\.");
}

struct BadInput {
  const char *name;
  Bytes bytes;
  // A regular expression for EXPECT_EXIT, which is why the full stops are escaped.
  const char *message;
};

TEST_F(Packet, BadInputDisconnectsWithItsReason)
{
  std::vector<BadInput> cases = {
    {"length 4", be32(4), "Bad packet length 4\\."},
    {"length 262144", be32(262144), "Bad packet length 262144\\."},
    {"length 262145", be32(262145), "Bad packet length 262145\\."},
    {"check field", frame({SSH_SMSG_SUCCESS}, NULL, true), "Corrupted check bytes on input\\."},
  };
  for (auto &c : cases) {
    // Brings a bare length up to 12 bytes, the size of the smallest frame. The check field case
    // already has 12 and is not changed.
    c.bytes.resize(std::max<size_t>(c.bytes.size(), 12), 0);
    feed(to_layer[1], c.bytes);
    // packet_read runs in a forked child, so the layer's state here is untouched. The pipes are
    // shared, though, which is how the child's disconnect frame can be read below.
    EXPECT_EXIT(packet_read(), testing::ExitedWithCode(255),
                std::string("fatal: Local: ") + c.message)
        << c.name;
    // The peer was told: a disconnect frame with the same reason.
    Frame f = read_frame(from_layer[0]);
    // Five bytes are the least a disconnect can have: the type and a string length. Stopping here
    // also keeps payload[0] from being read when empty.
    ASSERT_GE(f.payload.size(), 5u) << c.name;
    EXPECT_EQ(f.payload[0], SSH_MSG_DISCONNECT) << c.name;
    // Drain what the dead child left unread.
    packet_close();
    close(to_layer[1]);
    close(from_layer[0]);
    // After the last case this set of pipes is the one TearDown closes.
    SetUp();
  }
}

TEST_F(Packet, FlippedCipherByteIsCaught)
{
  // The layer receives this time, so the arguments are swapped: 0 for it and 1 for the peer
  // context that encrypts.
  packet_set_encryption_key(kKey, 32, SSH_CIPHER_BLOWFISH, 0);
  CipherContext peer;
  cipher_set_key(&peer, SSH_CIPHER_BLOWFISH, kKey, 32, 1);
  Bytes payload = {SSH_MSG_CHANNEL_DATA};
  Bytes s = ssh_string(std::string(100, 'q'));
  payload.insert(payload.end(), s.begin(), s.end());
  Bytes f = frame(payload, &peer);
  // Past the 4 length bytes, this falls in the fifth cipher block. The length travels in clear and
  // stays right, so a whole frame is read and only the CRC can give the change away.
  f[40] ^= 0x04;
  feed(to_layer[1], f);
  EXPECT_EXIT(packet_read(), testing::ExitedWithCode(255),
              "Local: Corrupted check bytes on input\\.");
}

TEST_F(Packet, CompensationAttackIsDetected)
{
  for (int cipher : {SSH_CIPHER_3DES, SSH_CIPHER_IDEA}) {
    packet_set_encryption_key(kKey, 32, cipher, 0);
    const int blocks = 48;
    std::vector<int> pos = cancelling_positions(blocks);
    ASSERT_GE(pos.size(), 2u);
    // The body is taken as ciphertext and never encrypted, as the repeated blocks must be seen
    // before decryption. Random bytes would fail the CRC too, so the expected message also shows
    // that the detector speaks first.
    Bytes body = random_bytes(8 * blocks, 77);
    Bytes repeated = random_bytes(8, 78);
    for (int p : pos)
      memcpy(body.data() + 8 * p, repeated.data(), 8);
    // The length has to cover exactly the 48 blocks: 384 - 4 = 380, which the reader rounds to
    // (380 + 8) & ~7 = 384.
    Bytes f = be32(8 * blocks - 4);
    f.insert(f.end(), body.begin(), body.end());
    feed(to_layer[1], f);
    EXPECT_EXIT(packet_read(), testing::ExitedWithCode(255),
                "Local: crc32 compensation attack: network attack detected")
        << cipher_name(cipher);
    packet_close();
    close(to_layer[1]);
    close(from_layer[0]);
    SetUp();
  }
}

TEST_F(Packet, InflatedPayloadIsBounded)
{
  packet_start_compression(6);
  z_stream z;
  memset(&z, 0, sizeof(z));
  ASSERT_EQ(deflateInit(&z, 9), Z_OK);
  Bytes plain(300000, 0);
  // A type the reader would otherwise skip quietly, so the exit can only come from the size.
  plain[0] = SSH_MSG_IGNORE;
  Bytes out(plain.size());
  z.next_in = plain.data();
  z.avail_in = (uInt)plain.size();
  z.next_out = out.data();
  z.avail_out = (uInt)out.size();
  // The partial flush brings out all pending output without ending the stream, as a sender would
  // between packets. 300000 nearly constant bytes shrink to under 2000, so feed cannot block on
  // the pipe.
  ASSERT_EQ(deflate(&z, Z_PARTIAL_FLUSH), Z_OK);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  ASSERT_LT(out.size(), 2000u);
  feed(to_layer[1], frame(out));
  EXPECT_EXIT(packet_read(), testing::ExitedWithCode(255),
              "Local: Compressed packet inflates to more than 262144 bytes\\.");
}

TEST_F(Packet, UnreadPayloadIsJunkAtTheNextPacket)
{
  Bytes status = {SSH_SMSG_EXITSTATUS, 0, 0, 0, 7};
  Bytes two = frame(status);
  Bytes again = frame({SSH_SMSG_SUCCESS});
  two.insert(two.end(), again.begin(), again.end());
  feed(to_layer[1], two);
  EXPECT_EQ(packet_read(), SSH_SMSG_EXITSTATUS);
  // The exit happens in the child; here the unread integer is still in place. Once it is taken,
  // the same packet_read succeeds.
  EXPECT_EXIT(packet_read(), testing::ExitedWithCode(255),
              "Local: Junk data left to incoming packet buffer after all data processed");
  EXPECT_EQ(packet_get_int(), 7u);
  EXPECT_EQ(packet_read(), SSH_SMSG_SUCCESS);
}

TEST_F(Packet, PeerDisconnectEndsWithItsReason)
{
  Bytes payload = {SSH_MSG_DISCONNECT};
  Bytes s = ssh_string("Server shutting down: 100% sure\x1b]0;x\x07");
  payload.insert(payload.end(), s.begin(), s.end());
  feed(to_layer[1], frame(payload));
  // The peer's text must not be used as a format, so the % comes through as it is. Control
  // characters turn into ?, and there is no "Local:" since the reason is the peer's.
  EXPECT_EXIT(packet_read(), testing::ExitedWithCode(255),
              "fatal: Server shutting down: 100% sure\\?\\]0;x\\?\n");
}

TEST_F(Packet, OwnDisconnectSendsTheTextUnchanged)
{
  // The formatted result contains % sequences of its own and must not be formatted a second time,
  // neither in the log nor in the frame.
  EXPECT_EXIT(packet_disconnect("%s", "50% off %d"), testing::ExitedWithCode(255),
              "fatal: Local: 50% off %d\n");
  Frame f = read_frame(from_layer[0]);
  Bytes expect = {SSH_MSG_DISCONNECT};
  Bytes s = ssh_string("50% off %d");
  expect.insert(expect.end(), s.begin(), s.end());
  EXPECT_EQ(f.payload, expect);
}

TEST_F(Packet, ProtocolAndSettingErrors)
{
  feed(to_layer[1], frame({SSH_SMSG_FAILURE}));
  EXPECT_EXIT(packet_read_expect(SSH_SMSG_SUCCESS), testing::ExitedWithCode(255),
              "Local: Protocol error: expected packet type 14, got 15");
  EXPECT_EXIT(packet_start_compression(0), testing::ExitedWithCode(255),
              "Bad compression level 0\\.");
  // Both calls share one child, so compression is never switched on in the parent's layer.
  EXPECT_EXIT(
      {
        packet_start_compression(1);
        packet_start_compression(1);
      },
      testing::ExitedWithCode(255), "Compression already enabled\\.");
  // With the only write end closed and the pipe empty, the layer sees end of file. The descriptor
  // is then replaced so that TearDown still has a valid one to close.
  close(to_layer[1]);
  to_layer[1] = open("/dev/null", O_WRONLY);
  EXPECT_EXIT(packet_read(), testing::ExitedWithCode(255), "Connection closed by remote host\\.");
}

// Both ends of a real exchange: the child echoes every data packet.
void echo_peer(int in, int out, int cipher, int compression)
{
  RandomState pool;
  fixed_pool(&pool, 4);
  packet_set_connection(in, out, &pool);
  // Cipher and compression must match what the other end sets, with 0 here against its 1.
  if (cipher != SSH_CIPHER_NONE)
    packet_set_encryption_key(kKey, 32, cipher, 0);
  if (compression)
    packet_start_compression(compression);
  for (;;) {
    int type = packet_read();
    if (type == SSH_CMSG_EOF)
      break;
    unsigned int len;
    char *data = packet_get_string(&len);
    packet_start(type);
    packet_put_string(data, len);
    packet_send();
    xfree(data);
  }
  packet_start(SSH_SMSG_EXITSTATUS);
  packet_put_int(0);
  packet_send();
  // packet_send may only queue, and _exit would drop what has not been written yet.
  packet_write_wait();
  // Never returns, so the forked child cannot run on into its caller's code, and _exit skips the
  // exit handlers and stdio buffers copied from the parent.
  _exit(0);
}

TEST(PacketExchange, EverySizeWithEachCipherWithAndWithoutCompression)
{
  // 0 to 70 meets each padding length several times. The largest, 255956, makes 1 + 4 + 255956 =
  // 255961 bytes of type and data, the most SendingLimit shows to pass.
  std::vector<unsigned int> sizes;
  for (unsigned int n = 0; n <= 70; n++)
    sizes.push_back(n);
  for (unsigned int n : {127u, 255u, 256u, 1000u, 4091u, 4092u, 4095u, 4096u, 8192u, 16384u,
                         65535u, 100000u, 200000u, 255956u})
    sizes.push_back(n);
  Bytes data = random_bytes(255956, 5);

  for (int cipher : {SSH_CIPHER_NONE, SSH_CIPHER_IDEA, SSH_CIPHER_3DES, SSH_CIPHER_BLOWFISH}) {
    for (int compression : {0, 6}) {
      SCOPED_TRACE(std::string(cipher_name(cipher)) + (compression ? " compressed" : ""));
      // A real TCP connection on loopback, one process at each end.
      LoopbackTcp tcp;
      ASSERT_TRUE(tcp.ok);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(tcp.server);
        echo_peer(tcp.client, tcp.client, cipher, compression);
      }
      RandomState pool;
      fixed_pool(&pool, 3);
      packet_set_connection(tcp.server, tcp.server, &pool);
      if (cipher != SSH_CIPHER_NONE)
        packet_set_encryption_key(kKey, 32, cipher, 1);
      if (compression)
        packet_start_compression(compression);
      for (unsigned int n : sizes) {
        packet_start(SSH_MSG_CHANNEL_DATA);
        packet_put_string(data.data(), n);
        packet_send();
        // No packet_write_wait comes before this, so packet_read itself has to get queued output
        // out; otherwise both ends would wait for each other.
        ASSERT_EQ(packet_read(), SSH_MSG_CHANNEL_DATA) << n;
        unsigned int len;
        char *back = packet_get_string(&len);
        // Stops on a wrong length, since the comparison below reads n bytes from the copy.
        ASSERT_EQ(len, n);
        EXPECT_EQ(memcmp(back, data.data(), n), 0) << n;
        xfree(back);
      }
      packet_start(SSH_CMSG_EOF);
      packet_send();
      EXPECT_EQ(packet_read(), SSH_SMSG_EXITSTATUS);
      EXPECT_EQ(packet_get_int(), 0u);
      packet_close();
      int status;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
}

// An empty handler is needed: an ignored signal would not interrupt system calls, and the default
// action would end the process.
void on_alarm(int)
{
}

// Reads and writes with a timer signal arriving all the time (no
// SA_RESTART): the session must go on.  Runs in a child of its own.
int exchange_under_signals()
{
  // down leads to the child and up leads back. Returns 0 on success, 1 if the pipes fail, 2 for a
  // wrong echo and 3 for a missing exit status.
  int down[2], up[2];
  if (pipe(down) < 0 || pipe(up) < 0)
    return 1;
  pid_t pid = fork();
  if (pid == 0) {
    close(down[1]);
    close(up[0]);
    usleep(200000); // the other end waits in the reader meanwhile
    echo_peer(down[0], up[1], SSH_CIPHER_3DES, 0);
  }
  close(down[0]);
  close(up[1]);
  struct sigaction sa;
  // Zeroing leaves sa_flags without SA_RESTART, so blocked calls return with EINTR.
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_alarm;
  sigaction(SIGALRM, &sa, NULL);
  // Every 2 ms, which gives about 100 signals during the child's 200 ms sleep. The timer is set
  // after the fork, so only this end is interrupted.
  struct itimerval it = {{0, 2000}, {0, 2000}};
  setitimer(ITIMER_REAL, &it, NULL);
  RandomState pool;
  fixed_pool(&pool, 3);
  packet_set_connection(up[0], down[1], &pool);
  packet_set_encryption_key(kKey, 32, SSH_CIPHER_3DES, 1);
  Bytes data = random_bytes(200000, 6);
  for (int i = 0; i < 3; i++) {
    packet_start(SSH_MSG_CHANNEL_DATA);
    packet_put_string(data.data(), (unsigned int)data.size());
    packet_send();
    if (packet_read() != SSH_MSG_CHANNEL_DATA)
      return 2;
    // The echo has to be taken, or the next packet_read would end with the junk data message.
    packet_get_all();
  }
  packet_start(SSH_CMSG_EOF);
  packet_send();
  if (packet_read() != SSH_SMSG_EXITSTATUS)
    return 3;
  packet_get_all();
  return 0;
}

TEST(PacketSignalsDeathTest, SignalsDoNotEndTheSession)
{
  // The handler and the running timer stay in the child, and the returned number becomes its exit
  // status.
  EXPECT_EXIT(_exit(exchange_under_signals()), testing::ExitedWithCode(0), "");
}

} // namespace
