// Channels: extra byte streams multiplexed over the one SSH connection,
// and the X11, port and agent forwarding that runs over them.
#ifndef KERWIN_CHANNELS_H
#define KERWIN_CHANNELS_H

#include <cstdint>
#include <pwd.h>
#include <sys/select.h>

#include "buffer.h"
#include "randoms.h"

// Channel types.
#define CHANNEL_FREE 0
#define CHANNEL_X11_LISTENER 1
#define CHANNEL_PORT_LISTENER 2
#define CHANNEL_OPENING 3
#define CHANNEL_OPEN 4
#define CHANNEL_X11_OPEN 9
#define CHANNEL_AUTH_SOCKET 10

// Half-close bits of status_flags.
#define CHAN_CLOSED_INPUT 0x01
#define CHAN_CLOSED_OUTPUT 0x02
#define CHAN_SENT_IEOF 0x04
#define CHAN_RECEIVED_IEOF 0x08
#define CHAN_SENT_OCLOSED 0x10
#define CHAN_RECEIVED_OCLOSED 0x20
#define CHAN_EMU_GOT_CONFIRMATION 0x40
#define CHAN_EMU_GOT_CLOSE 0x80

#define CHANNEL_PATH_SIZE 200

struct Channel {
  int32_t type;
  int32_t sock;
  int32_t remote_id;      // the peer's number; -1 until known
  int32_t local_id;       // own index, the number the peer uses
  int32_t status_flags;
  Buffer input;           // read from the socket, for the peer
  Buffer output;          // from the peer, for the socket
  char path[CHANNEL_PATH_SIZE]; // port listener: target host; agent socket: its path
  int32_t host_port;      // port listener: target port
  int32_t listening_port; // port listener: the local port
  char *remote_name;      // from xmalloc, freed with the channel
  int32_t is_x_connection;
};

// The table.  Entries move when it grows: hold indexes, not pointers,
// across a channel_allocate.
extern Channel *channels;
extern int channels_alloc;
extern int channels_used;
extern int channel_max_fd_value;

// Takes remote_name, which must come from xmalloc.
int channel_allocate(int type, int sock, char *remote_name);
void channel_free(int id);
void channel_stop_listening(void);
void channel_close_all(void);
int channel_max_fd(void);
int channel_still_open(void);
int channel_not_very_much_buffered_data(void);
// New text from xmalloc; the caller frees it.
char *channel_open_message(void);

void channel_prepare_select(fd_set *readset, fd_set *writeset);
void channel_after_select(fd_set *readset, fd_set *writeset);
void channel_output_poll(void);

// Message handlers, called with the packet's payload unread.
void channel_input_data(void);
void channel_input_close(void);
void channel_input_close_confirmation(void);
void channel_input_open_confirmation(void);
void channel_input_open_failure(void);

// Forwarding.
void channel_set_options(int hostname_in_open);
void channel_permit_all_opens(void);
void channel_input_port_forward_request(int is_root);
void channel_input_port_open(void);
void x11_input_open(void);
void auth_input_open_request(void);
int auth_input_request_forwarding(struct passwd *pw);

void channel_request_local_forwarding(int port, const char *host, int host_port,
                                      int gateway_ports);
void channel_request_remote_forwarding(int port, const char *host, int host_port);
// The display text ("host:number.screen") from xmalloc, or null.
char *x11_create_display_inet(int screen);
void x11_request_forwarding_with_spoofing(RandomState *state, const char *proto,
                                          const char *data);
void auth_request_forwarding(void);
const char *auth_get_socket_name(void);
int auth_get_fd(void);
void auth_delete_socket(void);

// First X11 display number the server tries (kerwind sets it from its
// configuration; kerwin never makes a display).
extern int x11_display_offset;

// Used between the two halves of the channel layer.
int channel_in_use(int id);
void channel_close_input(int id);
void channel_close_output(int id);
void channel_x11_check(int id);
void channel_accept(int id);

#endif
