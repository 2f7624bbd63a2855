// One end of a session for the channel and forwarding tests: the packet
// layer on a socket, the channel messages a server or a client handles,
// and the select loop that drives them, as the programs' session loops do.
#ifndef SSHCORE_CHAN_SESSION_H
#define SSHCORE_CHAN_SESSION_H

#include <functional>
#include <string>
#include <sys/select.h>

enum SessionRole { SESSION_CLIENT, SESSION_SERVER };

// Binds the packet layer to fd, non-blocking.  Input and output are two
// descriptors of the socket, so no TCP options are tried on a socket pair.
void session_bind(int fd, unsigned char seed);

// Set by the server's handler of an X11 request.
extern std::string session_x11_display;
extern std::string session_x11_fake_hex;
// The server takes forward requests for privileged ports when set.
extern int session_server_is_root;
// Set when the peer sent SSH_CMSG_EXIT_CONFIRMATION (session_send_stop).
extern int session_stop_requested;

void session_send_stop(void);

// Handles one message as the role does; false for a type it does not know.
bool session_dispatch(SessionRole role, int type);

// Descriptors a test watches in the same select, and what it does with
// them afterwards.
struct SessionHooks {
  std::function<void(fd_set *readset, fd_set *writeset, int *max_fd)> prepare;
  std::function<void(fd_set *readset, fd_set *writeset)> after;
  // After every pass (limits a test checks, say).
  std::function<void()> check;
};

// One pass: select (waiting, or only looking when block is false), the
// channels, the connection, every complete message, channel output.
// False once the peer has closed the connection.
bool session_pass(SessionRole role, bool block, const SessionHooks *hooks = nullptr);

#endif
