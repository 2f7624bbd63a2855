/*
 * Gives callers fixed answers in place of real channels: queries report nothing open, and handlers
 * of incoming messages do little more than call packet_get_all. No state is kept between calls.
 */
#include "chanstub.h"

#include "packet.h"
#include "xmalloc.h"

void channel_close_all(void)
{
}

void channel_permit_all_opens(void)
{
}

void channel_input_port_forward_request(int)
{
  packet_get_all();
}

void channel_input_port_open(void)
{
  // The channel number is read before packet_get_all finishes the packet, then sent back so the
  // peer can tell which of its open requests failed.
  int remote_channel = (int)packet_get_int();
  packet_get_all();
  packet_start(SSH_MSG_CHANNEL_OPEN_FAILURE);
  packet_put_int((uint32_t)remote_channel);
  packet_send();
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

int channel_max_fd(void)
{
  return 0;
}

int channel_still_open(void)
{
  return 0;
}

int channel_not_very_much_buffered_data(void)
{
  return 1;
}

char *channel_open_message(void)
{
  // The text is allocated with xstrdup, so the caller owns it.
  return xstrdup("The following connections are open:\r\n");
}

void channel_input_data(void)
{
  packet_get_all();
}

void channel_input_close(void)
{
  packet_get_all();
}

void channel_input_close_confirmation(void)
{
  packet_get_all();
}

void channel_input_open_confirmation(void)
{
  packet_get_all();
}

void channel_input_open_failure(void)
{
  packet_get_all();
}

int auth_input_request_forwarding(struct passwd *)
{
  return 0;
}

char *x11_create_display_inet(int)
{
  return NULL;
}

int auth_get_fd(void)
{
  return -1;
}

char *auth_get_socket_name(void)
{
  return NULL;
}

void auth_delete_socket(void)
{
}
