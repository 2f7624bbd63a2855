/*
 * Gives the session loop a channel layer with nothing in it: the polling hooks do nothing, and
 * incoming channel messages end the connection through one shared helper. Outgoing requests fail
 * in two ways, with port forwarding only logging an error while X11 and agent forwarding are
 * fatal.
 */
#include "nochannels.h"

#include "log.h"
#include "packet.h"
#include "xmalloc.h"

int channel_max_fd(void)
{
  return 0;
}

int channel_not_very_much_buffered_data(void)
{
  return 1;
}

// Returns a heap copy, so the caller gets a string of its own rather than a literal.
char *channel_open_message(void)
{
  return xstrdup("The following connections are open:\r\n");
}

void channel_prepare_select(fd_set *, fd_set *)
{
}

void channel_after_select(fd_set *, fd_set *)
{
}

void channel_output_poll(void)
{
}

// With no channel ever opened, a message about one cannot be matched to anything.
static void no_channels(void)
{
  packet_disconnect("This client opens no channels.");
}

void channel_input_data(void)
{
  no_channels();
}

void channel_input_close(void)
{
  no_channels();
}

void channel_input_close_confirmation(void)
{
  no_channels();
}

void channel_input_open_confirmation(void)
{
  no_channels();
}

void channel_input_open_failure(void)
{
  no_channels();
}

void channel_input_port_open(void)
{
  no_channels();
}

void x11_input_open(void)
{
  no_channels();
}

void auth_input_open_request(void)
{
  no_channels();
}

void channel_request_local_forwarding(int, const char *, int, int)
{
  error("Port forwarding is not available.");
}

void channel_request_remote_forwarding(int, const char *, int)
{
  error("Port forwarding is not available.");
}

void x11_request_forwarding_with_spoofing(RandomState *, const char *, const char *)
{
  fatal("X11 forwarding is not available.");
}

void auth_request_forwarding(void)
{
  fatal("Agent forwarding is not available.");
}
