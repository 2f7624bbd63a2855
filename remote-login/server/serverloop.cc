// The session loop: client data to the child, the child's output to the
// client, forwarded channels alongside; the idle time-out, the exit status
// and the client's confirmation.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "buffer.h"
#include "channels.h"
#include "kerwind.h"
#include "packet.h"
#include "xmalloc.h"

// Carries one session's bytes both ways in a single select loop. Each pass of server_loop handles
// the packets already received, turns buffered output into packets, waits in
// wait_until_can_do_something, and then reads and writes what is ready. The buffers and
// descriptors are file-wide state shared by these steps, with -1 standing for a closed descriptor.
// Full buffers hold back further reading, so a slow side slows the other. The SIGCHLD handler only
// reaps and sets flags; the loop ends once the output is at its end, the buffers are empty and no
// channel is open.
static Buffer stdin_buffer;
static Buffer stdout_buffer;
static Buffer stderr_buffer;
static int fdin = -1, fdout = -1, fderr = -1;
static int stdin_eof = 0, fdout_eof = 0, fderr_eof = 0;
static int connection_in = -1, connection_out = -1;
// Only grows during a session; a bound that is too high merely makes select look at a few more
// descriptors.
static int max_fd = 0;
static pid_t child_pid = -1;
static volatile sig_atomic_t child_terminated = 0;
// Set only for a child that ended during the latest wait, while child_terminated stays set for the
// rest of the session.
static volatile sig_atomic_t child_just_terminated = 0;
static volatile sig_atomic_t child_wait_status = 0;
static time_t idle_time_last;
static long stdin_bytes = 0, fdout_bytes = 0, stdout_bytes = 0, stderr_bytes = 0;

// Reaps the child and records how it ended; nothing else happens in the
// handler.
static void sigchld_handler(int)
{
  // waitpid changes errno, and the interrupted code may be about to test it, as after select or
  // read.
  int saved_errno = errno;
  int status;
  pid_t pid;
  // Several children can end under one pending SIGCHLD, so the handler reaps until none is left.
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    if (pid == child_pid && !WIFSTOPPED(status)) {
      // The status is stored before the flags, so code that sees child_terminated set finds the
      // status ready.
      child_wait_status = status;
      child_terminated = 1;
      child_just_terminated = 1;
    }
  }
  errno = saved_errno;
}

static void install_sigchld(void (*handler)(int))
{
  struct sigaction sa;
  // Zeroed flags leave out SA_RESTART: an interrupted read or write can fail with EINTR, which
  // retry_error accepts.
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGCHLD, &sa, NULL);
}

static void close_fdin(void)
{
  // With one socket for both directions only the sending half is shut down, because the child's
  // output is still read from it.
  if (fdin == fdout)
    shutdown(fdin, SHUT_WR);
  else
    close(fdin);
  fdin = -1;
}

// Takes packets until none is complete. Input for the child is only buffered here; process_output
// writes it later, when the descriptor is ready.
static void process_buffered_input_packets(void)
{
  int type;
  while ((type = packet_read_poll()) != SSH_MSG_NONE) {
    switch (type) {
    case SSH_CMSG_WINDOW_SIZE: {
      debug("Window change received.");
      int row = (int)packet_get_int();
      int col = (int)packet_get_int();
      int xpixel = (int)packet_get_int();
      int ypixel = (int)packet_get_int();
      if (fdin != -1)
        pty_change_window_size(fdin, row, col, xpixel, ypixel);
      break;
    }
    case SSH_CMSG_STDIN_DATA: {
      unsigned int len;
      char *data = packet_get_string(&len);
      // Once the child's input is closed, late data from the client is dropped.
      if (fdin != -1)
        buffer_append(&stdin_buffer, data, len);
      xfree_wipe(data, len + 1);
      break;
    }
    case SSH_CMSG_EOF:
      debug("EOF received for stdin.");
      // Only noted here: server_loop closes the descriptor after the data buffered before the EOF
      // has been written.
      stdin_eof = 1;
      break;
    case SSH_MSG_CHANNEL_OPEN_CONFIRMATION:
      debug("Received channel open confirmation.");
      channel_input_open_confirmation();
      break;
    case SSH_MSG_CHANNEL_OPEN_FAILURE:
      debug("Received channel open failure.");
      channel_input_open_failure();
      break;
    case SSH_MSG_CHANNEL_DATA:
      channel_input_data();
      break;
    case SSH_MSG_CHANNEL_CLOSE:
      debug("Received channel close.");
      channel_input_close();
      break;
    case SSH_MSG_CHANNEL_CLOSE_CONFIRMATION:
      debug("Received channel close confirmation.");
      channel_input_close_confirmation();
      break;
    case SSH_MSG_PORT_OPEN:
      if (no_port_forwarding_flag) {
        int remote_channel = (int)packet_get_int();
        packet_get_all();
        debug("Denied port open request.");
        packet_start(SSH_MSG_CHANNEL_OPEN_FAILURE);
        // The refusal carries the client's own channel number, so that it can tell which open
        // failed.
        packet_put_int((uint32_t)remote_channel);
        packet_send();
      } else {
        debug("Received port open request.");
        channel_input_port_open();
      }
      break;
    default:
      packet_disconnect("Protocol error during session: type %d", type);
    }
  }
}

// Cuts the buffer into packets until it is empty or enough data waits to be sent; the rest stays
// for a later pass.
static void make_packets_from(Buffer *buffer, int type, long *counter)
{
  while (buffer_len(buffer) > 0 && packet_not_very_much_data_to_write()) {
    unsigned int len = buffer_len(buffer);
    if (packet_is_interactive()) {
      if (len > 512)
        len = 512;
    } else {
      if (len > 32768)
        len = 32768;
      // With a maximum packet size of 4096, 10000 buffered bytes go out in pieces of at most 2048,
      // although the cap above would allow 32768.
      if (len > packet_max_size() / 2)
        len = packet_max_size() / 2;
    }
    packet_start(type);
    packet_put_string(buffer_ptr(buffer), len);
    packet_send();
    buffer_consume(buffer, len);
    *counter += len;
  }
}

static void make_packets_from_stdout_data(void)
{
  make_packets_from(&stdout_buffer, SSH_SMSG_STDOUT_DATA, &stdout_bytes);
}

static void make_packets_from_stderr_data(void)
{
  make_packets_from(&stderr_buffer, SSH_SMSG_STDERR_DATA, &stderr_bytes);
}

static void set_max_fd(int fd)
{
  if (fd > max_fd)
    max_fd = fd;
}

// After an idle time-out the child gets SIGHUP and, if it has not ended
// within 5 seconds, SIGKILL.
static void end_idle_child(void)
{
  kill(child_pid, SIGHUP);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGCHLD);
  // SIGCHLD is blocked so that it cannot arrive between the test of child_terminated and the
  // sleep, which would then last the full time for nothing.
  sigprocmask(SIG_BLOCK, &block, &old);
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 5;
  while (!child_terminated) {
    struct timespec now, left;
    clock_gettime(CLOCK_MONOTONIC, &now);
    left.tv_sec = deadline.tv_sec - now.tv_sec;
    left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
    // Borrows a second: with the deadline at 15.2 s and the clock at 12.7 s, 3 s and -0.5 s become
    // 2 s and 0.5 s.
    if (left.tv_nsec < 0) {
      left.tv_nsec += 1000000000L;
      left.tv_sec--;
    }
    if (left.tv_sec < 0)
      break;
    // Swaps in the old mask for the sleep only, so the handler can run here and cut the sleep
    // short.
    pselect(0, NULL, NULL, NULL, &left, &old);
  }
  // SIGCHLD is still blocked, so the handler cannot reap the child between this test and the kill,
  // and the pid still belongs to it.
  if (!child_terminated)
    kill(child_pid, SIGKILL);
  sigprocmask(SIG_SETMASK, &old, NULL);
}

static void wait_until_can_do_something(fd_set *readset, fd_set *writeset,
                                        unsigned int max_time_ms, pty_cleanup_context *context)
{
  // Cleared before each wait, so that afterwards it tells whether the child ended during this one.
  child_just_terminated = 0;
  FD_ZERO(readset);
  FD_ZERO(writeset);
  // The connection is not read while 4096 bytes or more still wait for the child; the client is
  // held back until they drain.
  if (buffer_len(&stdin_buffer) < 4096 && channel_not_very_much_buffered_data())
    FD_SET(connection_in, readset);
  // The child's output is likewise left unread while much data waits for the client.
  if (packet_not_very_much_data_to_write()) {
    if (!fdout_eof)
      FD_SET(fdout, readset);
    if (!fderr_eof)
      FD_SET(fderr, readset);
  }
  channel_prepare_select(readset, writeset);
  if (packet_have_data_to_write())
    FD_SET(connection_out, writeset);
  if (fdin != -1 && buffer_len(&stdin_buffer) > 0)
    FD_SET(fdin, writeset);
  set_max_fd(channel_max_fd());

  // After the child's end, other processes may still hold its output open, so no end of file need
  // come; a short limit lets the loop notice silence.
  if (child_terminated && max_time_ms == 0)
    max_time_ms = 100;
  struct timeval tv, *tvp = NULL;
  // The idle limit sets the timeout only if no shorter one was asked for; the 17 ms and 100 ms
  // waits keep their own.
  if (idle_timeout > 0 &&
      (max_time_ms == 0 || max_time_ms / 1000 > (unsigned int)idle_timeout)) {
    // With a limit of 600 s and the last activity 590 s ago the wait is 10 s. The limit must be
    // exceeded, not just reached, hence the minimum of 1 s for another round.
    long wait = idle_timeout - (long)(time(NULL) - idle_time_last);
    if (wait < 1)
      wait = 1;
    tv.tv_sec = wait;
    tv.tv_usec = 0;
    tvp = &tv;
  } else if (max_time_ms > 0) {
    tv.tv_sec = max_time_ms / 1000;
    tv.tv_usec = 1000 * (max_time_ms % 1000);
    tvp = &tv;
  }

  int ret = select(max_fd + 1, readset, writeset, NULL, tvp);
  int interrupted = ret < 0 && errno == EINTR;
  if (ret < 0) {
    if (!interrupted)
      error("select: %.100s", strerror(errno));
    // After a failure the sets are not to be relied on; emptied, they make the later steps find
    // nothing ready.
    FD_ZERO(readset);
    FD_ZERO(writeset);
  }
  if (child_just_terminated)
    debug("Received SIGCHLD.");

  if (ret == 0 || (ret < 0 && !interrupted)) {
    // The child ended before this wait and nothing has come since, so its output counts as
    // finished even if a background process keeps it open. Had it ended during the wait, one more
    // quiet round is needed.
    if (child_terminated && !child_just_terminated) {
      if (context)
        pty_cleanup_proc(context);
      if (fdout != -1)
        close(fdout);
      if (fderr != -1)
        close(fderr);
      if (fdin != -1 && fdin != fdout)
        close(fdin);
      fdout = fderr = fdin = -1;
      // Marking both outputs as ended lets server_loop reach its exit test and keeps the closed
      // descriptors out of the next select.
      fdout_eof = fderr_eof = 1;
      return;
    }
    if (ret == 0 && idle_timeout > 0 && !child_terminated &&
        time(NULL) - idle_time_last > idle_timeout) {
      end_idle_child();
      // Restarts the clock, so the time-out does not strike again at once.
      idle_time_last = time(NULL);
    }
    return;
  }
  // Reached after any ready descriptor or an interrupted select, so traffic in either direction,
  // forwarded channels included, counts as activity.
  idle_time_last = time(NULL);
}

static int retry_error(void)
{
  return errno == EAGAIN || errno == EINTR || errno == EWOULDBLOCK;
}

// Reads into buf; what was read is wiped by the caller (it may be secret).
static ssize_t read_into(int fd, char *buf, size_t size, ssize_t *most)
{
  ssize_t len = read(fd, buf, size);
  // Keeps the largest read, since one buffer serves several reads; a failed read returns -1 and
  // never raises it.
  if (len > *most)
    *most = len;
  return len;
}

static void process_input(fd_set *readset)
{
  char buf[32768];
  ssize_t most = 0;
  if (FD_ISSET(connection_in, readset)) {
    ssize_t len = read_into(connection_in, buf, sizeof(buf), &most);
    if (len == 0)
      fatal_severity(SYSLOG_SEVERITY_INFO, "Connection closed by remote host.");
    if (len < 0) {
      if (!retry_error())
        fatal_severity(SYSLOG_SEVERITY_INFO, "Read error from remote host: %.100s",
                       strerror(errno));
    } else {
      packet_process_incoming(buf, (unsigned int)len);
    }
  }
  // The wait may have closed this descriptor and set it to -1, which must not reach FD_ISSET.
  if (fdout != -1 && !fdout_eof && FD_ISSET(fdout, readset)) {
    ssize_t len = read_into(fdout, buf, sizeof(buf), &most);
    // An error that is not worth a retry counts as the end: on Linux, reading a pty master fails
    // with EIO once the last process has closed the terminal.
    if (len < 0 && retry_error()) {
    } else if (len <= 0) {
      fdout_eof = 1;
    } else {
      buffer_append(&stdout_buffer, buf, (unsigned int)len);
      fdout_bytes += len;
    }
  }
  if (fderr != -1 && !fderr_eof && FD_ISSET(fderr, readset)) {
    ssize_t len = read_into(fderr, buf, sizeof(buf), &most);
    if (len < 0 && retry_error()) {
    } else if (len <= 0) {
      fderr_eof = 1;
    } else {
      buffer_append(&stderr_buffer, buf, (unsigned int)len);
    }
  }
  // Only the part of the buffer that reads have filled needs wiping.
  wipe(buf, (size_t)most);
}

static void process_output(fd_set *writeset)
{
  if (fdin != -1 && FD_ISSET(fdin, writeset)) {
    ssize_t len = write(fdin, buffer_ptr(&stdin_buffer), buffer_len(&stdin_buffer));
    if (len < 0 && retry_error()) {
    } else if (len <= 0) {
      debug("Process_output: write to fdin failed, len = %d : %.50s", (int)len,
            len < 0 ? strerror(errno) : "wrote nothing");
      close_fdin();
    } else {
      // A write may take less than was offered; the remainder stays at the front of the buffer for
      // the next pass.
      buffer_consume(&stdin_buffer, (unsigned int)len);
      stdin_bytes += len;
    }
  }
  if (FD_ISSET(connection_out, writeset))
    packet_write_poll();
}

static void drain_output(void)
{
  if (buffer_len(&stdout_buffer) > 0) {
    packet_start(SSH_SMSG_STDOUT_DATA);
    packet_put_string(buffer_ptr(&stdout_buffer), buffer_len(&stdout_buffer));
    packet_send();
    // The count must be added before the buffer is cleared, which resets its length.
    stdout_bytes += buffer_len(&stdout_buffer);
    buffer_clear(&stdout_buffer);
  }
  if (buffer_len(&stderr_buffer) > 0) {
    packet_start(SSH_SMSG_STDERR_DATA);
    packet_put_string(buffer_ptr(&stderr_buffer), buffer_len(&stderr_buffer));
    packet_send();
    stderr_bytes += buffer_len(&stderr_buffer);
    buffer_clear(&stderr_buffer);
  }
  packet_write_wait();
}

// Runs the session until the child's status is confirmed by the client. It takes over the
// descriptors and closes them; fderr_arg is -1 and context is set when a pty is used.
void server_loop(pid_t pid, int fdin_arg, int fdout_arg, int fderr_arg,
                 pty_cleanup_context *context)
{
  debug("Entering interactive session.");
  // Must be set before the handler is installed, since the handler compares each reaped pid with
  // it.
  child_pid = pid;
  child_terminated = 0;
  child_just_terminated = 0;
  install_sigchld(sigchld_handler);
  idle_time_last = time(NULL);

  fdin = fdin_arg;
  fdout = fdout_arg;
  fderr = fderr_arg;
  connection_in = packet_get_connection_in();
  connection_out = packet_get_connection_out();
  stdin_eof = fdout_eof = fderr_eof = 0;
  // A pty has no separate error stream; marked as ended, it is never selected on.
  if (fderr == -1)
    fderr_eof = 1;
  buffer_init(&stdin_buffer);
  buffer_init(&stdout_buffer);
  buffer_init(&stderr_buffer);
  // A child that does not read its input must not block the whole loop in write. For a pty, fdout
  // is a duplicate and shares this flag, so its reads may also report EAGAIN.
  int flags = fcntl(fdin, F_GETFL);
  if (flags >= 0)
    fcntl(fdin, F_SETFL, flags | O_NONBLOCK);

  max_fd = 0;
  set_max_fd(connection_in);
  set_max_fd(connection_out);
  set_max_fd(fdin);
  set_max_fd(fdout);
  set_max_fd(fderr);

  unsigned int previous_stdout_len = 0;
  int waiting_message_sent = 0;
  for (;;) {
    process_buffered_input_packets();
    // Closing waits for an empty buffer, so the child gets all input sent before the client's EOF.
    if (stdin_eof && fdin != -1 && buffer_len(&stdin_buffer) == 0)
      close_fdin();
    make_packets_from_stderr_data();

    unsigned int max_time_ms = 0;
    unsigned int len = buffer_len(&stdout_buffer);
    // Small output is held back briefly to gather into one packet. With 40 new bytes the wait is
    // at most 17 ms; if there are still 40 they are sent, if there are 90 another short wait
    // follows, and from 512 on they go at once.
    if (len == 0 || len >= 512 || len == previous_stdout_len)
      make_packets_from_stdout_data();
    else if (len > previous_stdout_len)
      max_time_ms = 17;
    previous_stdout_len = buffer_len(&stdout_buffer);
    if (packet_not_very_much_data_to_write())
      channel_output_poll();

    if (fdout_eof && fderr_eof && !packet_have_data_to_write() &&
        buffer_len(&stdout_buffer) == 0 && buffer_len(&stderr_buffer) == 0) {
      if (!channel_still_open())
        break;
      // The notice goes out once, through the stderr buffer, and tells the user why the session
      // does not end yet.
      if (!waiting_message_sent && !child_just_terminated) {
        const char *text = "Waiting for forwarded connections to terminate...\r\n";
        buffer_append(&stderr_buffer, text, (unsigned int)strlen(text));
        char *open_list = channel_open_message();
        buffer_append(&stderr_buffer, open_list, (unsigned int)strlen(open_list));
        xfree(open_list);
        waiting_message_sent = 1;
      }
    }

    fd_set readset, writeset;
    wait_until_can_do_something(&readset, &writeset, max_time_ms, context);
    channel_after_select(&readset, &writeset);
    process_input(&readset);
    process_output(&writeset);
  }

  drain_output();
  debug("End of interactive session; stdin %ld, stdout (read %ld, sent %ld), stderr %ld bytes.",
        stdin_bytes, fdout_bytes, stdout_bytes, stderr_bytes);
  buffer_free(&stdin_buffer);
  buffer_free(&stdout_buffer);
  buffer_free(&stderr_buffer);
  // The wait may already have run this clean-up for the same context, so it must bear a second
  // call.
  if (context)
    pty_cleanup_proc(context);
  if (fdout != -1)
    close(fdout);
  // When one descriptor serves both directions it was closed just above and must not be closed
  // again.
  if (fdin != -1 && fdin != fdout)
    close(fdin);
  if (fderr != -1)
    close(fderr);
  fdin = fdout = fderr = -1;
  channel_stop_listening();
  // From here the child is waited for directly, so the handler must no longer take its status.
  signal(SIGCHLD, SIG_DFL);

  int status;
  if (child_terminated) {
    status = child_wait_status;
  } else {
    // The child can close its outputs and go on running; this wait then lasts until it really
    // ends.
    pid_t waited;
    do
      waited = waitpid(child_pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    if (waited < 0) {
      // Reaped by the handler just before it was reset.
      if (child_terminated)
        status = child_wait_status;
      else
        packet_disconnect("wait: %.100s", strerror(errno));
    } else if (waited != child_pid) {
      error("Strange, wait returned pid %d, expected %d", (int)waited, (int)child_pid);
    }
  }

  if (WIFSIGNALED(status))
    packet_disconnect("Command terminated on signal %d.", WTERMSIG(status));
  if (!WIFEXITED(status))
    packet_disconnect("wait returned status %04x.", status);
  // An exit(254) in do_child, made when logins are denied, arrives here as 254.
  debug("Command exited with status %d.", WEXITSTATUS(status));
  packet_start(SSH_SMSG_EXITSTATUS);
  packet_put_int((uint32_t)WEXITSTATUS(status));
  packet_send();
  packet_write_wait();

  // The client may have sent packets before it learned of the exit; they are read and dropped
  // until the confirmation comes.
  for (;;) {
    int type = packet_read();
    if (type == SSH_CMSG_EXIT_CONFIRMATION)
      break;
    debug("Received packet of type %d after exit.\n", type);
    packet_get_all();
  }
  debug("Received exit confirmation.");
}
