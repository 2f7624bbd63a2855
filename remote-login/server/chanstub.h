// The channel and forwarding calls of the session, until the channel layer
// is linked in: no channel is ever open and every forwarding is refused.
#ifndef KERWIND_CHANSTUB_H
#define KERWIND_CHANSTUB_H

#include <pwd.h>
#include <sys/select.h>

void channel_close_all(void);
void channel_permit_all_opens(void);
void channel_input_port_forward_request(int is_root);
void channel_input_port_open(void);
void channel_prepare_select(fd_set *readset, fd_set *writeset);
void channel_after_select(fd_set *readset, fd_set *writeset);
void channel_output_poll(void);
int channel_max_fd(void);
int channel_still_open(void);
int channel_not_very_much_buffered_data(void);
char *channel_open_message(void);
void channel_input_data(void);
void channel_input_close(void);
void channel_input_close_confirmation(void);
void channel_input_open_confirmation(void);
void channel_input_open_failure(void);
int auth_input_request_forwarding(struct passwd *pw);
char *x11_create_display_inet(int screen);
int auth_get_fd(void);
char *auth_get_socket_name(void);
void auth_delete_socket(void);

#endif
