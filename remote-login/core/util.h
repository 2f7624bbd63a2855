// Small helpers of the SSH core: patterns, file names, signals, and the
// protocol-version compatibility check.
#ifndef KERWIN_UTIL_H
#define KERWIN_UTIL_H

#include <cstdint>
#include <sys/types.h>

int match_pattern(const char *s, const char *pattern);
int match_host(const char *host, const char *ipaddr, const char *pattern);
int match_user(const char *user, const char *host, const char *ipaddr,
               const char *pattern);

char *tilde_expand_filename(const char *filename, uid_t my_uid);

void signals_prevent_core(void);
void signals_reset(void);

// Emulation bits and results of check_emulation.
#define EMU_OLD_CHANNEL_CODE 1
#define EMU_NO_AGENT_FORWARDING 2
#define EMU_COMPATIBLE 0
#define EMU_MAJOR_TOO_OLD 1
#define EMU_VERSION_1_0 2
#define EMU_PEER_NEWER 3

extern int32_t emulation_information;

int check_emulation(int remote_major, int remote_minor, int *return_major,
                    int *return_minor);

#endif
