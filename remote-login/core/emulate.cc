/*
 * Settles which 1.x protocol both ends speak from the peer's version numbers, and records in
 * emulation_information the old behaviours that have to be imitated.
 */
#include "log.h"
#include "util.h"

int32_t emulation_information = 0;

int check_emulation(int remote_major, int remote_minor, int *return_major,
                    int *return_minor)
{
  if (return_major)
    *return_major = 1;
  if (return_minor)
    *return_minor = remote_minor > 5 ? 5 : remote_minor;

  if (remote_major <= 0)
    return EMU_MAJOR_TOO_OLD;
  if (remote_major == 1 && remote_minor == 0)
    return EMU_VERSION_1_0;

  if (remote_major == 1 && remote_minor >= 1 && remote_minor <= 3) {
    debug("Old channel code will be emulated.");
    emulation_information |= EMU_OLD_CHANNEL_CODE;
  }
  // Minors 1 to 3 fall in both ranges and get both flags; minor 4 gets just this one.
  if (remote_major == 1 && remote_minor >= 1 && remote_minor <= 4) {
    emulation_information |= EMU_NO_AGENT_FORWARDING;
    debug("Agent forwarding disabled (remote protocol too old)");
  }

  if (remote_major > 1 || (remote_major == 1 && remote_minor > 5))
    return EMU_PEER_NEWER;
  return EMU_COMPATIBLE;
}
