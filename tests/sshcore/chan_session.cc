/*
 * Runs one end of an SSH session inside a test process: it binds the packet layer to a socket,
 * answers channel and forwarding messages, and drives both through select in single passes.
 * session_bind must come first, since a pass works on the connection it sets up. Each pass moves
 * bytes between the socket, the packet layer and the channels, and hands complete messages to
 * session_dispatch, which tries the types common to both roles before those of one role. Handlers
 * leave their results in globals, so a process holds one session at a time.
 */
#include "chan_session.h"

#include <cerrno>
#include <pwd.h>
#include <unistd.h>

#include "channels.h"
#include "packet.h"
#include "testutil.h"
#include "xmalloc.h"

std::string session_x11_display;
std::string session_x11_fake_hex;
int session_server_is_root = 0;
int session_stop_requested = 0;

static RandomState session_pool;

void session_bind(int fd, unsigned char seed)
{
  fixed_pool(&session_pool, seed);
  packet_set_connection(fd, dup(fd), &session_pool);
  packet_set_nonblocking();
}

void session_send_stop(void)
{
  packet_start(SSH_CMSG_EXIT_CONFIRMATION);
  packet_send();
}

static void reply(int ok)
{
  packet_start(ok ? SSH_SMSG_SUCCESS : SSH_SMSG_FAILURE);
  packet_send();
}

static bool server_dispatch(int type)
{
  switch (type) {
  case SSH_CMSG_PORT_FORWARD_REQUEST:
    channel_input_port_forward_request(session_server_is_root);
    // The request call gives back no result, so success is answered whenever it returns.
    reply(1);
    return true;
  case SSH_CMSG_AGENT_REQUEST_FORWARDING:
    reply(auth_input_request_forwarding(getpwuid(geteuid())));
    return true;
  case SSH_CMSG_X11_REQUEST_FORWARDING: {
    char *proto = packet_get_string(NULL);
    char *data = packet_get_string(NULL);
    // The screen number is optional: it is read only when the packet still holds bytes, and is 0
    // otherwise.
    int screen = packet_get_len() > 0 ? (int)packet_get_int() : 0;
    char *display = x11_create_display_inet(screen);
    // Without a display both globals keep their old values and the peer gets a failure. The
    // strings are copied before the buffers are freed; display is afterwards only compared with
    // NULL.
    if (display) {
      session_x11_display = display;
      session_x11_fake_hex = data;
      xfree(display);
    }
    xfree(proto);
    xfree(data);
    reply(display != NULL);
    return true;
  }
  default:
    return false;
  }
}

static bool client_dispatch(int type)
{
  switch (type) {
  case SSH_SMSG_X11_OPEN:
    x11_input_open();
    return true;
  case SSH_SMSG_AGENT_OPEN:
    auth_input_open_request();
    return true;
  default:
    return false;
  }
}

bool session_dispatch(SessionRole role, int type)
{
  switch (type) {
  case SSH_MSG_CHANNEL_OPEN_CONFIRMATION:
    channel_input_open_confirmation();
    return true;
  case SSH_MSG_CHANNEL_OPEN_FAILURE:
    channel_input_open_failure();
    return true;
  case SSH_MSG_CHANNEL_DATA:
    channel_input_data();
    return true;
  case SSH_MSG_CHANNEL_CLOSE:
    channel_input_close();
    return true;
  case SSH_MSG_CHANNEL_CLOSE_CONFIRMATION:
    channel_input_close_confirmation();
    return true;
  case SSH_MSG_PORT_OPEN:
    channel_input_port_open();
    return true;
  case SSH_CMSG_EXIT_CONFIRMATION:
    session_stop_requested = 1;
    return true;
  default:
    return role == SESSION_SERVER ? server_dispatch(type) : client_dispatch(type);
  }
}

static void session_dispatch_all(SessionRole role)
{
  for (int type; (type = packet_read_poll()) != SSH_MSG_NONE;)
    if (!session_dispatch(role, type))
      packet_disconnect("Protocol error during session: type %d", type);
}

bool session_pass(SessionRole role, bool block, const SessionHooks *hooks)
{
  // As the programs' loops do: the messages already received (a blocking
  // read may have left some) and channel output before the wait, so that
  // nothing waits for a select that nothing will wake.
  session_dispatch_all(role);
  // While much output is still waiting, channel data stays in the channels' own buffers, so a slow
  // peer holds back the readers.
  if (packet_not_very_much_data_to_write())
    channel_output_poll();

  fd_set readset, writeset;
  FD_ZERO(&readset);
  FD_ZERO(&writeset);
  channel_prepare_select(&readset, &writeset);
  int in = packet_get_connection_in(), out = packet_get_connection_out();
  FD_SET(in, &readset);
  if (packet_have_data_to_write())
    FD_SET(out, &writeset);
  int max_fd = channel_max_fd();
  if (in > max_fd)
    max_fd = in;
  if (out > max_fd)
    max_fd = out;
  if (hooks && hooks->prepare)
    hooks->prepare(&readset, &writeset, &max_fd);
  struct timeval zero = {0, 0};
  // After a failed select, an interrupted one for instance, the sets mean nothing. Clearing them
  // lets the pass go on with no descriptor ready.
  if (select(max_fd + 1, &readset, &writeset, NULL, block ? NULL : &zero) < 0) {
    FD_ZERO(&readset);
    FD_ZERO(&writeset);
  }
  channel_after_select(&readset, &writeset);
  bool open = true;
  if (FD_ISSET(in, &readset)) {
    char buf[8192];
    ssize_t n = read(in, buf, sizeof(buf));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
      open = false;
    else if (n > 0)
      packet_process_incoming(buf, (unsigned int)n);
  }
  if (FD_ISSET(out, &writeset) || !block)
    packet_write_poll();
  if (hooks && hooks->after)
    hooks->after(&readset, &writeset);
  // This also runs when the peer has just closed, so messages that came before the end of file are
  // handled before false is returned.
  session_dispatch_all(role);
  if (hooks && hooks->check)
    hooks->check();
  return open;
}
