// What the packet layer asks of the channel layer, for programs (and
// tests) that link no channel layer.  The channel layer's own definitions
// take the place of these.
#include "packet.h"

__attribute__((weak)) void channel_stop_listening(void)
{
}

__attribute__((weak)) void channel_set_options(int)
{
}
