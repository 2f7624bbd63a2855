// The terminal modes of a peer's pseudo-terminal request, applied to a real
// pseudo-terminal: the input is the modes part of the request as it arrives
// in a packet.  Whatever it holds, the modes are applied or the connection
// ends; nothing is read beyond the packet.
#include <fcntl.h>
#include <pty.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "packet.h"
#include "randoms.h"
#include "ssh.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/sshlog.h"
#include "tests/fuzz/sshwire.h"
#include "ttymodes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static int master = -1, slave = -1;
  static RandomState pool;
  if (master < 0)
    FUZZ_CHECK(openpty(&master, &slave, NULL, NULL, NULL) == 0);
  if (size > 200000)
    return 0;
  CipherContext none;
  cipher_set_key(&none, SSH_CIPHER_NONE, (const unsigned char *)"", 0, 1);
  std::string content(1, (char)SSH_CMSG_REQUEST_PTY);
  content.append((const char *)data, size);
  std::string wire = fuzz_ssh_frame(&none, content);

  int in = open("/dev/null", O_RDONLY), out = open("/dev/null", O_WRONLY);
  FUZZ_SSH_TRY({
    packet_set_connection(in, out, &pool);
    packet_process_incoming(wire.data(), (unsigned int)wire.size());
    FUZZ_CHECK(packet_read_poll() == SSH_CMSG_REQUEST_PTY);
    tty_parse_modes(slave);
  });
  packet_close();
  return 0;
}
