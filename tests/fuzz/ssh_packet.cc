// The packet layer receiving a peer's packets, with each cipher (none,
// IDEA, triple DES, Blowfish) and with compression on or off.  The first
// byte: bits 0-1 the cipher, bit 2 compression, bit 3 the payloads are
// compressed here (otherwise they are what the peer's compressor sent, as
// they stand), bit 4 the rest is the raw byte stream as it arrives (no
// framing here: lengths, check bytes and encryption as the input has them).
// Otherwise the rest is payloads, each a 16-bit length and its bytes (the
// message type first), which are framed, checked and encrypted here as a
// peer does.  Every packet is read and taken apart; whatever the bytes, the
// layer gives whole packets or ends the connection.
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

#include "buffer.h"
#include "cipher.h"
#include "packet.h"
#include "randoms.h"
#include "ssh.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/sshlog.h"
#include "tests/fuzz/sshwire.h"

namespace {

const int ciphers[4] = {SSH_CIPHER_NONE, SSH_CIPHER_IDEA, SSH_CIPHER_3DES, SSH_CIPHER_BLOWFISH};
const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
RandomState pool;

std::string deflated(z_stream *z, const std::string &payload)
{
  std::string out;
  unsigned char chunk[4096];
  z->next_in = (Bytef *)payload.data();
  z->avail_in = (uInt)payload.size();
  do {
    z->next_out = chunk;
    z->avail_out = sizeof chunk;
    deflate(z, Z_PARTIAL_FLUSH);
    out.append((const char *)chunk, sizeof chunk - z->avail_out);
  } while (z->avail_out == 0);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1 || size > 300000)
    return 0;
  uint8_t how = data[0];
  int cipher = ciphers[how & 3];
  bool compress = how & 4, compressHere = how & 8, raw = how & 16;

  std::string wire;
  if (raw) {
    wire.assign((const char *)data + 1, size - 1);
  } else {
    CipherContext ctx;
    cipher_set_key(&ctx, cipher, key, sizeof key, 1);
    z_stream z;
    memset(&z, 0, sizeof z);
    deflateInit(&z, 6);
    for (size_t at = 1; at + 2 <= size;) {
      size_t len = ((size_t)data[at] << 8) | data[at + 1];
      at += 2;
      if (len > size - at)
        len = size - at;
      std::string payload((const char *)data + at, len);
      at += len;
      wire += fuzz_ssh_frame(&ctx, compress && compressHere ? deflated(&z, payload) : payload);
    }
    deflateEnd(&z);
  }

  int in = open("/dev/null", O_RDONLY), out = open("/dev/null", O_WRONLY);
  FUZZ_SSH_TRY({
    packet_set_connection(in, out, &pool);
    packet_set_encryption_key(key, sizeof key, cipher, 0);
    if (compress)
      packet_start_compression(6);
    packet_process_incoming(wire.data(), (unsigned int)wire.size());
    for (;;) {
      int type = packet_read_poll();
      if (type == SSH_MSG_NONE)
        break;
      FUZZ_CHECK(type >= 0 && type <= 255);
      packet_get_all();
    }
  });
  packet_close();
  return 0;
}
