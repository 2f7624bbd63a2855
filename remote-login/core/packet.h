// The SSH protocol 1.5 binary packet layer: one connection per process.
#ifndef KERWIN_PACKET_H
#define KERWIN_PACKET_H

#include <cstdint>
#include <gmp.h>

#include "log.h"
#include "randoms.h"
#include "ssh.h"

// Largest packet the receiver takes: length field and padded size.
#define PACKET_MAX_RECEIVE 262144

void packet_set_connection(int fd_in, int fd_out, RandomState *state);
void packet_set_nonblocking(void);
int packet_get_connection_in(void);
int packet_get_connection_out(void);
void packet_close(void);
void packet_set_encryption_key(const unsigned char *key, unsigned int keylen,
                               int cipher, int is_client);
void packet_set_protocol_flags(unsigned int flags);
unsigned int packet_get_protocol_flags(void);
void packet_start_compression(int level);
void packet_set_interactive(int interactive, int keepalives);
int packet_is_interactive(void);
void packet_set_max_size(unsigned int size);
unsigned int packet_max_size(void);

void packet_start(int type);
void packet_put_char(int value);
void packet_put_int(uint32_t value);
void packet_put_string(const void *data, unsigned int len);
void packet_put_mp_int(const mpz_t value);
void packet_send(void);
void packet_write_poll(void);
void packet_write_wait(void);
int packet_have_data_to_write(void);
int packet_not_very_much_data_to_write(void);
void packet_send_debug(const char *fmt, ...) KERWIN_PRINTF(1, 2);
[[noreturn]] void packet_disconnect(const char *fmt, ...) KERWIN_PRINTF(1, 2);

int packet_read(void);
void packet_read_expect(int type);
int packet_read_poll(void);
void packet_process_incoming(const char *data, unsigned int len);
int packet_get_char(void);
uint32_t packet_get_int(void);
void packet_get_mp_int(mpz_t value);
char *packet_get_string(unsigned int *length_ptr);
unsigned int packet_get_len(void);
void packet_get_all(void);

// kerwin sets this: a disconnect is then also reported through debug.
extern int packet_disconnect_reports_debug;

// Called by the packet layer; defined by the channel layer.
void channel_stop_listening(void);
void channel_set_options(int hostname_in_open);

#endif
