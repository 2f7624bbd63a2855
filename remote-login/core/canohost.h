// The peer of a connection (peer-address helpers and their cache).
#ifndef KERWIN_CANOHOST_H
#define KERWIN_CANOHOST_H

extern char *canonical_host_name;
extern char *canonical_host_ip;

char *get_remote_hostname(int socket);
const char *get_canonical_hostname(void);
// Null when the peer's address cannot be found.
const char *get_remote_ipaddr(void);
int get_peer_port(int socket);
int get_remote_port(void);

#endif
