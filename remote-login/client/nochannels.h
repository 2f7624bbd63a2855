// Until the channel layer is part of the core, the session loop is built
// against these stand-ins: no channel is ever opened.
#ifndef KERWIN_NOCHANNELS_H
#define KERWIN_NOCHANNELS_H

#include <sys/select.h>

#include "randoms.h"

int channel_max_fd(void);
int channel_not_very_much_buffered_data(void);
char *channel_open_message(void);
void channel_prepare_select(fd_set *readset, fd_set *writeset);
void channel_after_select(fd_set *readset, fd_set *writeset);
void channel_output_poll(void);
void channel_input_data(void);
void channel_input_close(void);
void channel_input_close_confirmation(void);
void channel_input_open_confirmation(void);
void channel_input_open_failure(void);
void channel_input_port_open(void);
void x11_input_open(void);
void auth_input_open_request(void);
void channel_request_local_forwarding(int port, const char *host, int host_port,
                                      int gateway_ports);
void channel_request_remote_forwarding(int port, const char *host, int host_port);
void x11_request_forwarding_with_spoofing(RandomState *state, const char *proto,
                                          const char *data);
void auth_request_forwarding(void);

#endif
