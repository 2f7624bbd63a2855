// The interactive session: local input to the server, the server's output
// to the local terminal, forwarded channels, window-size changes and the
// escape character at the start of a line.  With a pseudo-terminal the
// local terminal is in raw mode, and every way out restores it.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include "buffer.h"
#include "client.h"
#include "log.h"
#include "packet.h"
#include "ssh.h"
#include "xmalloc.h"
#include "channels.h"

// stdin_buffer holds local input not yet made into packets. The other two hold server output not
// yet written locally; stderr_buffer also takes the client's own messages, which keeps them in
// order with the server's error output.
static Buffer stdin_buffer;
static Buffer stdout_buffer;
static Buffer stderr_buffer;
static int stdin_eof;
static int quit_pending;
// A negative value means no escape character: input bytes are compared as unsigned char, which can
// never equal it.
static int escape_char;
// escape_pending and last_was_cr outlive a single read, so an escape sequence is still recognised
// when its bytes arrive separately.
static int escape_pending;
static int last_was_cr;
static int exit_status;
static int buffer_high;
static int connection_in;
static int connection_out;
static int max_fd;
static unsigned long stdin_bytes, stdout_bytes, stderr_bytes;
static int in_raw_mode = 0;
static int in_non_blocking_mode = 0;
static struct termios saved_tio;
static volatile sig_atomic_t received_window_change_signal = 0;
// A terminating signal seen; the loop ends the client, not the handler.
static volatile sig_atomic_t received_signal = 0;

static void leave_raw_mode_cleanup(void *)
{
  leave_raw_mode();
}

void leave_raw_mode(void)
{
  // Does nothing outside raw mode, so several exit paths can call it in turn. fatal_remove_cleanup
  // below depends on this, since it is fatal when the entry is not registered.
  if (!in_raw_mode)
    return;
  in_raw_mode = 0;
  if (tcsetattr(0, TCSADRAIN, &saved_tio) < 0)
    perror("tcsetattr");
  fatal_remove_cleanup(leave_raw_mode_cleanup, NULL);
}

void enter_raw_mode(void)
{
  struct termios tio;
  if (tcgetattr(0, &tio) < 0)
    perror("tcgetattr");
  // Saved on every entry, so after a suspension the settings restored later are those the shell
  // left, not those from the start.
  saved_tio = tio;
  tio.c_iflag |= IGNPAR;
  // With ICRNL off the Return key arrives as CR, and with ISIG off Ctrl-C reaches the server as a
  // byte instead of raising SIGINT here.
  tio.c_iflag &= ~(tcflag_t)(ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF);
  tio.c_lflag &= ~(tcflag_t)(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN);
  tio.c_oflag &= ~(tcflag_t)OPOST;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(0, TCSADRAIN, &tio) < 0)
    perror("tcsetattr");
  in_raw_mode = 1;
  fatal_add_cleanup(leave_raw_mode_cleanup, NULL);
}

static void leave_non_blocking_cleanup(void *);

static void leave_non_blocking(void)
{
  if (!in_non_blocking_mode)
    return;
  in_non_blocking_mode = 0;
  // O_NONBLOCK belongs to the open file description, which may be shared with the shell that
  // started the client, so it must not stay set.
  fcntl(0, F_SETFL, fcntl(0, F_GETFL) & ~O_NONBLOCK);
  fatal_remove_cleanup(leave_non_blocking_cleanup, NULL);
}

static void leave_non_blocking_cleanup(void *)
{
  leave_non_blocking();
}

static void enter_non_blocking(void)
{
  in_non_blocking_mode = 1;
  fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
  fatal_add_cleanup(leave_non_blocking_cleanup, NULL);
}

static void window_change_handler(int)
{
  // The handlers only set a flag; the ioctl, the packets and the terminal work are left to the
  // main loop, because little may be called from a signal handler.
  received_window_change_signal = 1;
}

static void signal_handler(int sig)
{
  received_signal = sig;
}

// Ends the client after a terminating signal, with the terminal restored.
static void client_check_signal(void)
{
  if (!received_signal)
    return;
  // The terminal is restored first so that the last message appears in its normal mode, which
  // matters because fatal() ends its line with a bare newline.
  leave_raw_mode();
  leave_non_blocking();
  channel_stop_listening();
  packet_close();
  fatal("Killed by signal %d.", (int)received_signal);
}

static double get_current_time(void)
{
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return (double)tv.tv_sec + (double)tv.tv_usec / 1000000.0;
}

static void send_eof(void)
{
  packet_start(SSH_CMSG_EOF);
  packet_send();
}

static void client_check_initial_eof_on_stdin(void)
{
  if (stdin_null_flag) {
    debug("Sending eof.");
    stdin_eof = 1;
    send_eof();
    return;
  }
  // A non-blocking read tells input that has already ended from input that merely has nothing yet:
  // 0 means the end, while a failure with EAGAIN lets the session go on.
  enter_non_blocking();
  char c;
  ssize_t n;
  do
    n = read(0, &c, 1);
  while (n < 0 && errno == EINTR);
  if (n == 0) {
    debug("Sending eof.");
    stdin_eof = 1;
    send_eof();
  } else if (n > 0) {
    // The probe takes a real byte from the input, so it must be kept: either queued for the server
    // or, if it is the escape character, remembered as a pending escape.
    stdin_bytes++;
    if ((unsigned char)c == escape_char)
      escape_pending = 1;
    else
      buffer_append(&stdin_buffer, &c, 1);
  }
  leave_non_blocking();
}

static void take_output(Buffer *buffer, unsigned long *counter)
{
  unsigned int len;
  char *data = packet_get_string(&len);
  buffer_append(buffer, data, len);
  *counter += len;
  xfree_wipe(data, len + 1);
}

static void client_process_buffered_input_packets(void)
{
  // Drains the packets already received; their bytes no longer show on the socket, so select()
  // would not wake for them.
  while (!quit_pending) {
    int type = packet_read_poll();
    switch (type) {
    case SSH_MSG_NONE:
      return;
    case SSH_SMSG_STDOUT_DATA:
      take_output(&stdout_buffer, &stdout_bytes);
      break;
    case SSH_SMSG_STDERR_DATA:
      take_output(&stderr_buffer, &stderr_bytes);
      break;
    case SSH_SMSG_EXITSTATUS:
      exit_status = (int)packet_get_int();
      packet_start(SSH_CMSG_EXIT_CONFIRMATION);
      packet_send();
      // The confirmation must be written out here, because client_loop leaves without another
      // packet_write_poll once quit_pending is set.
      packet_write_wait();
      quit_pending = 1;
      break;
    case SSH_MSG_CHANNEL_OPEN_CONFIRMATION:
      channel_input_open_confirmation();
      break;
    case SSH_MSG_CHANNEL_OPEN_FAILURE:
      channel_input_open_failure();
      break;
    case SSH_MSG_CHANNEL_DATA:
      channel_input_data();
      break;
    case SSH_MSG_CHANNEL_CLOSE:
      channel_input_close();
      break;
    case SSH_MSG_CHANNEL_CLOSE_CONFIRMATION:
      channel_input_close_confirmation();
      break;
    case SSH_SMSG_X11_OPEN:
      x11_input_open();
      break;
    case SSH_MSG_PORT_OPEN:
      channel_input_port_open();
      break;
    case SSH_SMSG_AGENT_OPEN:
      auth_input_open_request();
      break;
    default:
      packet_disconnect("Protocol error during session: type %d", type);
    }
  }
}

static void client_make_packets_from_stdin_data(void)
{
  // Stops while the packet layer has much queued and leaves the rest for a later pass. With room
  // enough, 70000 bytes go out as packets of 32768, 32768 and 4464.
  while (buffer_len(&stdin_buffer) > 0 && packet_not_very_much_data_to_write()) {
    unsigned int len = buffer_len(&stdin_buffer);
    if (len > 32768)
      len = 32768;
    packet_start(SSH_CMSG_STDIN_DATA);
    packet_put_string(buffer_ptr(&stdin_buffer), len);
    packet_send();
    buffer_consume(&stdin_buffer, len);
    // Input that ended while data waited: its end goes after the data.
    if (stdin_eof && buffer_len(&stdin_buffer) == 0)
      send_eof();
  }
}

static void client_check_window_change(void)
{
  if (!received_window_change_signal)
    return;
  // Cleared before the size is read, so a further change during the ioctl sets it again and is
  // picked up on the next pass.
  received_window_change_signal = 0;
  struct winsize ws;
  if (ioctl(0, TIOCGWINSZ, &ws) < 0)
    return;
  packet_start(SSH_CMSG_WINDOW_SIZE);
  packet_put_int(ws.ws_row);
  packet_put_int(ws.ws_col);
  packet_put_int(ws.ws_xpixel);
  packet_put_int(ws.ws_ypixel);
  packet_send();
}

static void append_text(Buffer *buffer, const char *fmt, ...) KERWIN_PRINTF(2, 3);
static void append_text(Buffer *buffer, const char *fmt, ...)
{
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  // The length comes from strlen, not from vsnprintf, whose result counts the whole text even when
  // it was cut to 1023 characters.
  buffer_append(buffer, buf, (unsigned int)strlen(buf));
}

static void client_wait_until_can_do_something(fd_set *readset, fd_set *writeset)
{
  FD_ZERO(readset);
  FD_ZERO(writeset);
  channel_prepare_select(readset, writeset);
  // Once 65536 bytes wait for a slow local reader, the socket is no longer read, which in time
  // holds back the server. Local input is held back likewise while the connection is slow.
  if (buffer_len(&stdout_buffer) < (unsigned int)buffer_high &&
      buffer_len(&stderr_buffer) < (unsigned int)buffer_high &&
      channel_not_very_much_buffered_data())
    FD_SET(connection_in, readset);
  if (!stdin_eof && packet_not_very_much_data_to_write())
    FD_SET(0, readset);
  if (packet_have_data_to_write())
    FD_SET(connection_out, writeset);
  if (buffer_len(&stdout_buffer) > 0)
    FD_SET(1, writeset);
  if (buffer_len(&stderr_buffer) > 0)
    FD_SET(2, writeset);

  max_fd = connection_in > connection_out ? connection_in : connection_out;
  if (channel_max_fd() > max_fd)
    max_fd = channel_max_fd();
  if (max_fd < 2)
    max_fd = 2;
  if (select(max_fd + 1, readset, writeset, NULL, NULL) < 0) {
    // After a failed select() the sets are undefined; emptied, they make the later FD_ISSET tests
    // come out false.
    FD_ZERO(readset);
    FD_ZERO(writeset);
    if (errno == EINTR)
      return;
    append_text(&stderr_buffer, "select: %.100s\r\n", strerror(errno));
    quit_pending = 1;
  }
}

// Writes all of buffer to fd, waiting as long as it takes.
static int write_all(int fd, Buffer *buffer)
{
  while (buffer_len(buffer) > 0) {
    ssize_t n = write(fd, buffer_ptr(buffer), buffer_len(buffer));
    // The descriptor may be non-blocking, so a full one is waited for in poll() rather than
    // retried in a busy loop.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      struct pollfd pfd = {fd, POLLOUT, 0};
      poll(&pfd, 1, -1);
      continue;
    }
    if (n <= 0)
      return -1;
    buffer_consume(buffer, (unsigned int)n);
  }
  return 0;
}

static void client_suspend_self(void)
{
  // The server's output is written out whole before the terminal is given
  // back; only what was typed ahead is lost.
  write_all(1, &stdout_buffer);
  write_all(2, &stderr_buffer);
  leave_raw_mode();
  buffer_free(&stdin_buffer);
  buffer_free(&stdout_buffer);
  buffer_free(&stderr_buffer);

  struct winsize oldws, newws;
  int have_old = ioctl(0, TIOCGWINSZ, &oldws) == 0;
  // The process stops here and goes on from this point when continued. The window size is compared
  // across the stop, and a difference raises the same flag as SIGWINCH, so
  // client_check_window_change reports it to the server.
  kill(getpid(), SIGTSTP);
  if (have_old && ioctl(0, TIOCGWINSZ, &newws) == 0 &&
      (oldws.ws_row != newws.ws_row || oldws.ws_col != newws.ws_col ||
       oldws.ws_xpixel != newws.ws_xpixel || oldws.ws_ypixel != newws.ws_ypixel))
    received_window_change_signal = 1;

  buffer_init(&stdin_buffer);
  buffer_init(&stdout_buffer);
  buffer_init(&stderr_buffer);
  enter_raw_mode();
}

static void client_background_self(void)
{
  if (!stdin_eof) {
    // An end-of-file character first: some shells want it.
    packet_start(SSH_CMSG_STDIN_DATA);
    packet_put_string("\004", 1);
    packet_send();
    stdin_eof = 1;
    if (buffer_len(&stdin_buffer) == 0)
      send_eof();
  }
  leave_raw_mode();
  channel_stop_listening();
  printf("%c& [backgrounded]\n", escape_char);
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    error("fork: %.100s", strerror(errno));
    return;
  }
  if (pid != 0)
    exit(0);
}

// Handles the byte after the escape character; 0 when the rest of the
// input is to be dropped.
static int client_process_escape(unsigned char ch)
{
  switch (ch) {
  case '.':
    append_text(&stderr_buffer, "%c.\r\n", escape_char);
    quit_pending = 1;
    return 0;
  // 90 - 64 is 26, the code of Ctrl-Z.
  case 'Z' - 64:
    append_text(&stderr_buffer, "%c^Z\r\n", escape_char);
    client_suspend_self();
    return 1;
  case '&':
    client_background_self();
    return 1;
  case '?':
    append_text(&stderr_buffer,
                "%c?\r\n"
                "Supported escape sequences:\r\n"
                "~.  - terminate connection\r\n"
                "~^Z - suspend kerwin\r\n"
                "~#  - list forwarded connections\r\n"
                "~&  - background kerwin (when waiting for connections to terminate)\r\n"
                "~?  - this message\r\n"
                "~~  - send the escape character by typing it twice\r\n"
                "(Note that escapes are only recognized immediately after newline.)\r\n",
                escape_char);
    return 1;
  case '#': {
    append_text(&stderr_buffer, "%c#\r\n", escape_char);
    char *text = channel_open_message();
    buffer_append(&stderr_buffer, text, (unsigned int)strlen(text));
    xfree(text);
    return 1;
  }
  default:
    // Not a command, so the escape character held back earlier is sent too: with a tilde, ~x goes
    // out as both bytes, while ~~ sends a single tilde.
    if (ch != escape_char) {
      char e = (char)escape_char;
      buffer_append(&stdin_buffer, &e, 1);
    }
    buffer_append(&stdin_buffer, (const char *)&ch, 1);
    return 1;
  }
}

static void client_process_input(fd_set *readset)
{
  char buf[32768];
  if (FD_ISSET(connection_in, readset)) {
    ssize_t len = read(connection_in, buf, sizeof(buf));
    if (len == 0) {
      append_text(&stderr_buffer, "Connection to %.300s closed by remote host.\r\n", host);
      quit_pending = 1;
      return;
    }
    if (len < 0) {
      if (errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK) {
        append_text(&stderr_buffer, "Read from remote host %.300s: %.100s\r\n", host,
                    strerror(errno));
        quit_pending = 1;
        return;
      }
    } else {
      packet_process_incoming(buf, (unsigned int)len);
    }
  }

  if (!FD_ISSET(0, readset))
    return;
  ssize_t len = read(0, buf, sizeof(buf));
  if (len < 0 && (errno == EINTR || errno == EAGAIN))
    return;
  if (len < 0)
    append_text(&stderr_buffer, "read: %.100s\r\n", strerror(errno));
  if (len <= 0) {
    // A read error counts as the end of input too. The end is announced at once only when nothing
    // is queued; otherwise client_make_packets_from_stdin_data sends it after the last data.
    stdin_eof = 1;
    if (buffer_len(&stdin_buffer) == 0)
      send_eof();
    return;
  }
  stdin_bytes += (unsigned long)len;
  if (escape_char < 0) {
    buffer_append(&stdin_buffer, buf, (unsigned int)len);
    return;
  }
  // With a tilde as escape character, CR ~ . queues the CR, holds the tilde back and quits on the
  // dot, while a ~ . queues all three because the letter clears last_was_cr.
  for (ssize_t i = 0; i < len; i++) {
    unsigned char ch = (unsigned char)buf[i];
    if (escape_pending) {
      escape_pending = 0;
      if (!client_process_escape(ch))
        break;
      continue;
    }
    if (last_was_cr && ch == escape_char) {
      escape_pending = 1;
      continue;
    }
    last_was_cr = ch == '\r' || ch == '\n';
    buffer_append(&stdin_buffer, (const char *)&ch, 1);
  }
  wipe(buf, sizeof(buf));
}

static void client_process_output(fd_set *writeset)
{
  if (FD_ISSET(1, writeset)) {
    // One write per pass is enough: a short write consumes only what was taken, and the rest stays
    // buffered until select() reports room again.
    ssize_t len = write(1, buffer_ptr(&stdout_buffer), buffer_len(&stdout_buffer));
    if (len < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        append_text(&stderr_buffer, "write stdout: %.50s\r\n", strerror(errno));
        quit_pending = 1;
      }
    } else {
      buffer_consume(&stdout_buffer, (unsigned int)len);
    }
  }
  if (FD_ISSET(2, writeset)) {
    ssize_t len = write(2, buffer_ptr(&stderr_buffer), buffer_len(&stderr_buffer));
    if (len < 0) {
      if (errno != EAGAIN && errno != EINTR)
        quit_pending = 1;
    } else {
      buffer_consume(&stderr_buffer, (unsigned int)len);
    }
  }
}

static void catch_signal(int sig, void (*handler)(int))
{
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  // sa_flags stays 0, without SA_RESTART, so interrupted calls can return EINTR and the loop gets
  // to look at the flags.
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, NULL);
}

int client_loop(int have_pty, int escape_char_arg)
{
  debug("Entering interactive session.");
  double start_time = get_current_time();
  escape_char = escape_char_arg;
  escape_pending = 0;
  // The start of the session counts as the start of a line, so an escape works as the very first
  // input.
  last_was_cr = 1;
  // Returned unchanged when the session ends without an exit status from the server.
  exit_status = -1;
  stdin_eof = 0;
  quit_pending = 0;
  buffer_high = 65536;
  connection_in = packet_get_connection_in();
  connection_out = packet_get_connection_out();
  stdin_bytes = stdout_bytes = stderr_bytes = 0;
  buffer_init(&stdin_buffer);
  buffer_init(&stdout_buffer);
  buffer_init(&stderr_buffer);

  catch_signal(SIGINT, signal_handler);
  catch_signal(SIGQUIT, signal_handler);
  catch_signal(SIGTERM, signal_handler);
  // A write to a closed pipe or socket then fails with EPIPE and goes through the normal error
  // handling instead of killing the client.
  signal(SIGPIPE, SIG_IGN);
  if (have_pty) {
    catch_signal(SIGWINCH, window_change_handler);
    enter_raw_mode();
  }

  // Comes after raw mode is entered, because in canonical mode the terminal would hold back typed
  // bytes until the line was complete.
  client_check_initial_eof_on_stdin();

  fd_set readset, writeset;
  while (!quit_pending) {
    client_check_signal();
    client_process_buffered_input_packets();
    client_make_packets_from_stdin_data();
    if (packet_not_very_much_data_to_write())
      channel_output_poll();
    client_check_window_change();
    if (quit_pending)
      break;
    client_wait_until_can_do_something(&readset, &writeset);
    // Checked again here because a signal may be what ended the wait in select().
    client_check_signal();
    if (quit_pending)
      break;
    channel_after_select(&readset, &writeset);
    client_process_input(&readset);
    client_process_output(&writeset);
    if (FD_ISSET(connection_out, &writeset))
      packet_write_poll();
  }

  if (have_pty)
    signal(SIGWINCH, SIG_DFL);
  channel_stop_listening();
  // The closing message is queued behind the remaining output, and both buffers are written before
  // raw mode is left, as the message carries its own CR LF.
  if (have_pty && !quiet_flag)
    append_text(&stderr_buffer, "Connection to %.64s closed.\r\n", host);

  if (write_all(1, &stdout_buffer) < 0)
    error("Write failed flushing stdout buffer.");
  if (write_all(2, &stderr_buffer) < 0)
    error("Write failed flushing stderr buffer.");
  if (have_pty)
    leave_raw_mode();
  buffer_free(&stdin_buffer);
  buffer_free(&stdout_buffer);
  buffer_free(&stderr_buffer);

  double total_time = get_current_time() - start_time;
  debug("Transferred: stdin %lu, stdout %lu, stderr %lu bytes in %.1f seconds", stdin_bytes,
        stdout_bytes, stderr_bytes, total_time);
  // Guards the divisions when the clock shows no elapsed time or was set back meanwhile.
  if (total_time > 0)
    debug("Bytes per second: stdin %.1f, stdout %.1f, stderr %.1f", stdin_bytes / total_time,
          stdout_bytes / total_time, stderr_bytes / total_time);
  debug("Exit status %d", exit_status);
  return exit_status;
}
