// The channel table: opening and confirming channels, moving data between
// each channel's socket and data messages, and the half-close exchange
// (with the old close-and-confirm exchange for peers of 1.1 to 1.3).
#include "channels.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "log.h"
#include "packet.h"
#include "util.h"
#include "xmalloc.h"

// Entries of type CHANNEL_FREE are holes to be reused. channels_used counts the others, and the
// table grows only when that count reaches channels_alloc, so each change of type to or from free
// must keep the count right.
Channel *channels = NULL;
int channels_alloc = 0;
int channels_used = 0;
int channel_max_fd_value = 0;

static int emulating(void)
{
  return (emulation_information & EMU_OLD_CHANNEL_CODE) != 0;
}

// Numbers from the peer are unsigned 32-bit values cast to int: 0x80000000 and above turn negative
// and fail the first test. The range has to be tested before the entry is read.
int channel_in_use(int id)
{
  return id >= 0 && id < channels_alloc && channels[id].type != CHANNEL_FREE;
}

static void channel_stop_listening_cleanup(void *)
{
  channel_stop_listening();
}

int channel_allocate(int type, int sock, char *remote_name)
{
  // A high-water mark: freeing a channel does not lower it, so channel_max_fd gives an upper bound
  // for select.
  if (sock > channel_max_fd_value)
    channel_max_fd_value = sock;
  int start = 0;
  if (channels_alloc == 0) {
    channels_alloc = 10;
    channels = (Channel *)xmalloc(channels_alloc * sizeof(Channel));
    memset(channels, 0, channels_alloc * sizeof(Channel));
    fatal_add_cleanup(channel_stop_listening_cleanup, NULL);
  } else if (channels_used == channels_alloc) {
    debug("Expanding the array...");
    // A full table has no hole below its old size, so the search starts at the first new entry: 10
    // entries in use grow to 20, and index 10 is handed out.
    start = channels_alloc;
    channels_alloc += 10;
    channels = (Channel *)xrealloc(channels, channels_alloc * sizeof(Channel));
    memset(channels + start, 0, 10 * sizeof(Channel));
    debug("Array now %d channels [first free at %d].", channels_alloc, start);
  }
  for (int i = start; i < channels_alloc; i++) {
    Channel *c = &channels[i];
    if (c->type != CHANNEL_FREE)
      continue;
    memset(c, 0, sizeof(*c));
    buffer_init(&c->input);
    buffer_init(&c->output);
    c->type = type;
    c->sock = sock;
    c->remote_id = -1;
    c->remote_name = remote_name;
    c->local_id = i;
    channels_used++;
    debug("Allocated channel %d of type %d.", i, type);
    return i;
  }
  fatal("Internal bug in channel_allocate.");
}

// The entry must be in use: a second free ends in fatal. The index may go to a new channel at the
// next channel_allocate.
void channel_free(int id)
{
  if (!channel_in_use(id))
    fatal("channel_free: channel %d is not in use.", id);
  Channel *c = &channels[id];
  if (c->sock >= 0)
    close(c->sock);
  buffer_free(&c->input);
  buffer_free(&c->output);
  if (c->remote_name)
    xfree(c->remote_name);
  // This leaves sock at 0, a real descriptor number, so code that walks the table must look at
  // type before it uses sock.
  memset(c, 0, sizeof(*c));
  c->type = CHANNEL_FREE;
  channels_used--;
}

void channel_stop_listening(void)
{
  for (int i = 0; i < channels_alloc; i++) {
    int type = channels[i].type;
    if (type == CHANNEL_X11_LISTENER || type == CHANNEL_PORT_LISTENER ||
        type == CHANNEL_AUTH_SOCKET)
      channel_free(i);
  }
  auth_delete_socket();
}

void channel_close_all(void)
{
  for (int i = 0; i < channels_alloc; i++)
    if (channels[i].type != CHANNEL_FREE && channels[i].sock >= 0) {
      close(channels[i].sock);
      // The entry stays in the table; -1 keeps a later channel_free from closing a number that may
      // belong to something else by then.
      channels[i].sock = -1;
    }
}

int channel_max_fd(void)
{
  return channel_max_fd_value;
}

static int channel_is_connection(int type)
{
  return type == CHANNEL_OPENING || type == CHANNEL_OPEN || type == CHANNEL_X11_OPEN;
}

int channel_still_open(void)
{
  for (int i = 0; i < channels_alloc; i++)
    if (channel_is_connection(channels[i].type))
      return 1;
  return 0;
}

int channel_not_very_much_buffered_data(void)
{
  return 1;
}

char *channel_open_message(void)
{
  Buffer text;
  buffer_init(&text);
  const char *head = "The following connections are open:\r\n";
  buffer_append(&text, head, strlen(head));
  for (int i = 0; i < channels_alloc; i++) {
    Channel *c = &channels[i];
    if (!channel_is_connection(c->type))
      continue;
    char line[320];
    // At most 2 + 300 + 2 characters and the terminator, 305 bytes, go into the 320, so a long
    // name is cut but the line end is kept.
    snprintf(line, sizeof(line), "  %.300s\r\n", c->remote_name ? c->remote_name : "");
    buffer_append(&text, line, strlen(line));
  }
  unsigned int len = buffer_len(&text);
  char *out = (char *)xmalloc(len + 1);
  memcpy(out, buffer_ptr(&text), len);
  out[len] = '\0';
  buffer_free(&text);
  return out;
}

// The half-close steps.  Each may end in the termination check, which can
// free the entry: every step does nothing on a free entry.

static void channel_check_termination(int id)
{
  Channel *c = &channels[id];
  if (c->type == CHANNEL_FREE)
    return;
  // Together the bits are 0x3f: both directions closed here, both messages sent and both received.
  // At 0x1f the peer's oclosed is still to come, and the entry must stay so that the message finds
  // it.
  const int all = CHAN_CLOSED_INPUT | CHAN_CLOSED_OUTPUT | CHAN_SENT_IEOF |
                  CHAN_RECEIVED_IEOF | CHAN_SENT_OCLOSED | CHAN_RECEIVED_OCLOSED;
  if ((c->status_flags & all) != all)
    return;
  if (!emulating() || (c->status_flags & CHAN_EMU_GOT_CONFIRMATION)) {
    debug("Channel %d terminates.", id);
    // The reply goes out before channel_free, which clears remote_id.
    if (emulating() && (c->status_flags & CHAN_EMU_GOT_CLOSE)) {
      packet_start(SSH_MSG_CHANNEL_CLOSE_CONFIRMATION);
      packet_put_int((uint32_t)c->remote_id);
      packet_send();
    }
    channel_free(id);
  } else {
    // The old exchange: wait for the peer's confirmation.
    c->status_flags &= ~(CHAN_RECEIVED_IEOF | CHAN_RECEIVED_OCLOSED);
    // The received bits were dropped because the confirmation runs through the same two receive
    // steps: left set, they would make it a double eof, and the session would be disconnected.
    debug("Discarding termination of channel %d.", id);
  }
}

static void channel_send_ieof(int id)
{
  Channel *c = &channels[id];
  if (c->type == CHANNEL_FREE || (c->status_flags & CHAN_SENT_IEOF))
    return;
  c->status_flags |= CHAN_SENT_IEOF;
  debug("Channel %d sends ieof.", id);
  packet_start(SSH_MSG_CHANNEL_CLOSE);
  packet_put_int((uint32_t)c->remote_id);
  packet_send();
  // One old close message stands for both directions. No separate oclosed follows, so its bit is
  // set here; otherwise the six bits would never be complete.
  if (emulating())
    c->status_flags |= CHAN_SENT_OCLOSED;
  channel_check_termination(id);
}

static void channel_send_oclosed(int id)
{
  Channel *c = &channels[id];
  if (c->type == CHANNEL_FREE || (c->status_flags & CHAN_SENT_OCLOSED))
    return;
  c->status_flags |= CHAN_SENT_OCLOSED;
  debug("Channel %d sends oclosed.", id);
  packet_start(SSH_MSG_CHANNEL_CLOSE_CONFIRMATION);
  packet_put_int((uint32_t)c->remote_id);
  packet_send();
  channel_check_termination(id);
}

void channel_close_input(int id)
{
  Channel *c = &channels[id];
  if (c->type == CHANNEL_FREE || (c->status_flags & CHAN_CLOSED_INPUT))
    return;
  // Set before the calls below: in the old exchange this method and channel_close_output call each
  // other, and the bit ends the recursion.
  c->status_flags |= CHAN_CLOSED_INPUT;
  debug("Channel %d closes incoming data stream.", id);
  shutdown(c->sock, SHUT_RD);
  // An open channel may still hold input for the peer, so its ieof is left to channel_output_poll,
  // which sends it once the buffer is empty.
  if (c->type != CHANNEL_OPEN)
    channel_send_ieof(id);
  // The old exchange closes both directions at once; data from the peer
  // that is still buffered is written out first (channel_prepare_select
  // closes the output once it has drained).
  if (emulating() && (c->type != CHANNEL_OPEN || buffer_len(&c->output) == 0))
    channel_close_output(id);
  channel_check_termination(id);
}

void channel_close_output(int id)
{
  Channel *c = &channels[id];
  if (c->type == CHANNEL_FREE || (c->status_flags & CHAN_CLOSED_OUTPUT))
    return;
  c->status_flags |= CHAN_CLOSED_OUTPUT;
  debug("Channel %d closes outgoing data stream.", id);
  shutdown(c->sock, SHUT_WR);
  // Bytes not yet written are lost here, so an orderly close waits until the buffer has drained.
  buffer_clear(&c->output);
  if (!emulating()) {
    channel_send_oclosed(id);
  } else {
    debug("This is emulation.");
    channel_close_input(id);
  }
  channel_check_termination(id);
}

// The peer sends no more data.
static void channel_receive_ieof(int id)
{
  Channel *c = &channels[id];
  if (c->status_flags & CHAN_RECEIVED_IEOF)
    packet_disconnect("Received double input eof.");
  c->status_flags |= CHAN_RECEIVED_IEOF;
  debug("Channel %d receives input eof.", id);
  if (c->is_x_connection) {
    debug("X problem fix: close the other direction.");
    channel_close_input(id);
  }
  // An open channel may still have bytes to write; channel_prepare_select closes its output later.
  // An entry freed by the step above also passes this test, and channel_close_output then returns
  // at once.
  if (c->type != CHANNEL_OPEN)
    channel_close_output(id);
  channel_check_termination(id);
}

// The peer takes no more data.
static void channel_receive_oclosed(int id)
{
  Channel *c = &channels[id];
  if (c->status_flags & CHAN_RECEIVED_OCLOSED)
    packet_disconnect("Received double close.");
  c->status_flags |= CHAN_RECEIVED_OCLOSED;
  debug("Channel %d receives output closed.", id);
  // The peer will take none of this. With the buffer empty, channel_output_poll sends the ieof
  // instead of more data.
  buffer_clear(&c->input);
  channel_close_input(id);
  channel_check_termination(id);
}

static void channel_emulated_close(int id, int bit)
{
  debug("Emulated close.");
  if (!channel_in_use(id))
    packet_disconnect("Received emulated_close for nonexistent channel %d.", id);
  channels[id].status_flags |= bit;
  channel_receive_ieof(id);
  // The first step may have freed the entry, and channel_receive_oclosed does not test for that
  // itself.
  if (channels[id].type != CHANNEL_FREE)
    channel_receive_oclosed(id);
}

void channel_input_close(void)
{
  // In the present exchange this message says only that the peer sends no more data; the old one
  // closes both directions with it.
  int id = (int)packet_get_int();
  if (emulating()) {
    channel_emulated_close(id, CHAN_EMU_GOT_CLOSE);
    return;
  }
  if (!channel_in_use(id))
    packet_disconnect("Received ieof for nonexistent channel %d.", id);
  channel_receive_ieof(id);
}

void channel_input_close_confirmation(void)
{
  int id = (int)packet_get_int();
  if (emulating()) {
    channel_emulated_close(id, CHAN_EMU_GOT_CONFIRMATION);
    return;
  }
  if (!channel_in_use(id))
    packet_disconnect("Received oclosed for nonexistent channel %d.", id);
  channel_receive_oclosed(id);
}

void channel_input_data(void)
{
  int id = (int)packet_get_int();
  if (!channel_in_use(id))
    packet_disconnect("Received data for nonexistent channel %d.", id);
  unsigned int len;
  char *data = packet_get_string(&len);
  Channel *c = &channels[id];
  if (c->type == CHANNEL_OPEN || c->type == CHANNEL_X11_OPEN) {
    if (c->status_flags & CHAN_RECEIVED_IEOF)
      packet_disconnect("Other party sent data after eof for channel %d.", id);
    // The peer may have sent this before it learned that the output is closed, so the data is
    // dropped without complaint.
    if (!(c->status_flags & CHAN_CLOSED_OUTPUT))
      buffer_append(&c->output, data, len);
  }
  xfree_wipe(data, len + 1);
}

void channel_input_open_confirmation(void)
{
  int id = (int)packet_get_int();
  int remote_id = (int)packet_get_int();
  // Asking for CHANNEL_OPENING keeps a second confirmation from replacing the remote_id of an open
  // channel.
  if (!channel_in_use(id) || channels[id].type != CHANNEL_OPENING)
    packet_disconnect("Received open confirmation for non-opening channel %d.", id);
  Channel *c = &channels[id];
  c->remote_id = remote_id;
  c->type = CHANNEL_OPEN;
  debug("Channel now open, status bits %x", c->status_flags);
}

void channel_input_open_failure(void)
{
  int id = (int)packet_get_int();
  if (!channel_in_use(id) || channels[id].type != CHANNEL_OPENING)
    packet_disconnect("Received open failure for non-opening channel %d.", id);
  channel_free(id);
}

void channel_prepare_select(fd_set *readset, fd_set *writeset)
{
  for (int i = 0; i < channels_alloc; i++) {
    switch (channels[i].type) {
    case CHANNEL_X11_LISTENER:
    case CHANNEL_PORT_LISTENER:
    case CHANNEL_AUTH_SOCKET:
      FD_SET(channels[i].sock, readset);
      break;
    case CHANNEL_X11_OPEN:
      // This call can change the entry's type, so the type is read again afterwards.
      channel_x11_check(i);
      if (channels[i].type != CHANNEL_OPEN)
        break;
      [[fallthrough]];
    case CHANNEL_OPEN: {
      Channel *c = &channels[i];
      // A channel is not read while half a maximum packet waits for the peer. As channel_read adds
      // at most a quarter, a maximum of 32768 lets it fill the buffer to 16383 + 8192 = 24575
      // bytes.
      if (buffer_len(&c->input) < packet_max_size() / 2 &&
          !(c->status_flags & CHAN_CLOSED_INPUT))
        FD_SET(c->sock, readset);
      if (c->status_flags & CHAN_CLOSED_OUTPUT)
        break;
      // The closes put off earlier happen here, once the output is empty: after the peer's ieof
      // or, in the old exchange, after the input was closed.
      if (buffer_len(&c->output) > 0)
        FD_SET(c->sock, writeset);
      else if ((c->status_flags & CHAN_RECEIVED_IEOF) ||
               (emulating() && (c->status_flags & CHAN_CLOSED_INPUT)))
        channel_close_output(i);
      break;
    }
    default:
      break;
    }
  }
}

static void channel_read(int id)
{
  Channel *c = &channels[id];
  char buf[16384];
  unsigned int max = packet_max_size() / 4;
  if (max > sizeof(buf))
    max = sizeof(buf);
  ssize_t n = read(c->sock, buf, max);
  if (n < 0 && (errno == EAGAIN || errno == EINTR))
    return;
  // Zero is the end of the stream, and a failed read other than EAGAIN or EINTR is treated the
  // same way.
  if (n <= 0) {
    channel_close_input(id);
    return;
  }
  buffer_append(&c->input, buf, (unsigned int)n);
}

static void channel_write(int id)
{
  Channel *c = &channels[id];
  // A peer that went away must not raise SIGPIPE and end the session.
  ssize_t n = send(c->sock, buffer_ptr(&c->output), buffer_len(&c->output), MSG_NOSIGNAL);
  // The descriptor may be something other than a socket, such as a pipe, which send refuses.
  if (n < 0 && errno == ENOTSOCK)
    n = write(c->sock, buffer_ptr(&c->output), buffer_len(&c->output));
  if (n < 0 && (errno == EAGAIN || errno == EINTR))
    return;
  if (n <= 0) {
    channel_close_output(id);
    return;
  }
  buffer_consume(&c->output, (unsigned int)n);
}

void channel_after_select(fd_set *readset, fd_set *writeset)
{
  for (int i = 0; i < channels_alloc; i++) {
    switch (channels[i].type) {
    case CHANNEL_X11_LISTENER:
    case CHANNEL_PORT_LISTENER:
    case CHANNEL_AUTH_SOCKET:
      if (FD_ISSET(channels[i].sock, readset))
        channel_accept(i);
      break;
    case CHANNEL_OPEN:
      if (FD_ISSET(channels[i].sock, readset))
        channel_read(i);
      // The read above may have ended in channel_free, which leaves sock at 0, so the type is
      // tested again before the descriptor.
      if (channels[i].type == CHANNEL_OPEN && FD_ISSET(channels[i].sock, writeset))
        channel_write(i);
      break;
    default:
      break;
    }
  }
}

void channel_output_poll(void)
{
  // A backlog in the packet layer ends the pass early; the data left in the input buffers then
  // holds back reading in channel_prepare_select.
  for (int i = 0; i < channels_alloc && packet_not_very_much_data_to_write(); i++) {
    Channel *c = &channels[i];
    if (c->type != CHANNEL_OPEN)
      continue;
    unsigned int len = buffer_len(&c->input);
    if (len > 0) {
      unsigned int limit = packet_max_size() / 2;
      if (limit > 8192)
        limit = 8192;
      // Each channel sends one packet a pass, so in an interactive session 1300 buffered bytes
      // leave as 512, 512 and 276 over three passes.
      if (packet_is_interactive())
        limit = 512;
      if (len > limit)
        len = limit;
      packet_start(SSH_MSG_CHANNEL_DATA);
      packet_put_int((uint32_t)c->remote_id);
      packet_put_string(buffer_ptr(&c->input), len);
      packet_send();
      buffer_consume(&c->input, len);
    } else if ((c->status_flags & CHAN_CLOSED_INPUT) && !(c->status_flags & CHAN_SENT_IEOF)) {
      // Reached only with an empty input buffer, so the ieof cannot overtake data still waiting
      // here.
      channel_send_ieof(i);
    }
  }
}
