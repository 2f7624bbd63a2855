// kerwind's settings: one record filled from the command line, the
// configuration file and the defaults, in that order of precedence.
#ifndef KERWIND_SERVCONF_H
#define KERWIND_SERVCONF_H

#include <cstdint>
#include <netinet/in.h>

#include "log.h"

// Holds the server's settings in one flat record, ServerOptions, and numbers the settings with
// ServerOpCodes. Three calls work on the record in a fixed order: the first marks the fields
// unset, the second reads the file, the last gives defaults to what is still unset. The session
// code reads the result through the global options, so all three must be done before it runs.
#define SERVERCONF_MAX_LIST 256

#define SERVER_CONFIG_FILE "/etc/kerwind_config"
#define HOST_KEY_FILE "/etc/kerwin_host_key"
#define SERVER_RANDOM_SEED_FILE "/etc/kerwin_random_seed"
#define PIDFILE "/var/run/kerwind.pid"
#define XAUTH_PATH "/usr/bin/X11/xauth"

// A number or switch is unset while it holds -1, a string while it is null.
struct ServerOptions {
  int32_t port;
  struct in_addr listen_addr;
  char *host_key_file;
  char *random_seed_file;
  char *pid_file;
  int32_t server_key_bits;
  int32_t login_grace_time;
  int32_t key_regeneration_time;
  int32_t permit_root_login; // 2 yes, 1 nopwd, 0 no
  int32_t ignore_rhosts;
  int32_t ignore_root_rhosts;
  int32_t quiet_mode;
  int32_t fascist_logging;
  int32_t print_motd;
  // do_authenticated tests this as a plain truth value, so an unset -1 would count as on; the
  // defaults must be in place before a session starts.
  int32_t x11_forwarding;
  int32_t x11_display_offset;
  int32_t strict_modes;
  int32_t keepalives;
  int32_t idle_timeout; // seconds; 0 = none
  int32_t log_facility; // a SyslogFacility; -1 while unset
  int32_t rhosts_authentication;
  int32_t rhosts_rsa_authentication;
  int32_t rsa_authentication;
  int32_t kerberos_authentication;
  int32_t kerberos_or_local_passwd;
  int32_t kerberos_tgt_passing;
  int32_t kerberos_ticket_cleanup;
  int32_t yex_token_passing;
  int32_t allow_tcp_forwarding;
  int32_t tis_authentication;
  int32_t password_authentication;
  int32_t permit_empty_passwd;
  int32_t use_login;
  int32_t silent_deny;
  int32_t forced_empty_passwd_change;
  int32_t forced_passwd_change;
  int32_t umask;
  int32_t check_mail;
  // The count goes with the array after it, as in the pairs below; with room for 256 entries the
  // last index is 255.
  uint32_t num_allow_shosts;
  char *allow_shosts[SERVERCONF_MAX_LIST];
  uint32_t num_deny_shosts;
  char *deny_shosts[SERVERCONF_MAX_LIST];
  uint32_t num_allow_hosts;
  char *allow_hosts[SERVERCONF_MAX_LIST];
  uint32_t num_deny_hosts;
  char *deny_hosts[SERVERCONF_MAX_LIST];
  uint32_t num_allow_users;
  char *allow_users[SERVERCONF_MAX_LIST];
  uint32_t num_deny_users;
  char *deny_users[SERVERCONF_MAX_LIST];
  uint32_t num_allow_groups;
  char *allow_groups[SERVERCONF_MAX_LIST];
  uint32_t num_deny_groups;
  char *deny_groups[SERVERCONF_MAX_LIST];
  // Must be non-null before an X11 request arrives: do_authenticated passes it to stat, and
  // run_startup_scripts builds a command from it.
  char *xauth_path;
  int32_t password_expire_warning_days;
  int32_t account_expire_warning_days;
};

// The values count up from 0 in the order of this list, which is not the order of the fields in
// ServerOptions.
enum ServerOpCodes {
  sPort = 0,
  sHostKeyFile,
  sServerKeyBits,
  sLoginGraceTime,
  sKeyRegenerationTime,
  sPermitRootLogin,
  sQuietMode,
  sFascistLogging,
  sLogFacility,
  sRhostsAuthentication,
  sRhostsRSAAuthentication,
  sRSAAuthentication,
  sTISAuthentication,
  sPasswordAuthentication,
  sAllowHosts,
  sDenyHosts,
  sListenAddress,
  sPrintMotd,
  sIgnoreRhosts,
  sX11Forwarding,
  sX11DisplayOffset,
  sStrictModes,
  sEmptyPasswd,
  sRandomSeedFile,
  sKeepAlives,
  sPidFile,
  sForcedPasswd,
  sForcedEmptyPasswd,
  sUmask,
  sSilentDeny,
  sIdleTimeout,
  sUseLogin,
  sKerberosAuthentication,
  sKerberosOrLocalPasswd,
  sKerberosTgtPassing,
  sKerberosTicketCleanup,
  sYEXTokenPassing,
  sAllowTcpForwarding,
  sAllowUsers,
  sDenyUsers,
  sXauthPath,
  sCheckMail,
  sDenyGroups,
  sAllowGroups,
  sIgnoreRootRhosts,
  sAllowSHosts,
  sDenySHosts,
  sPasswordExpireWarningDays,
  sAccountExpireWarningDays
};
// There are 49 opcodes, 0 to 48. One inserted before the last shifts it to 49 and stops the build
// here; a swap of two earlier ones, or one added after the last, goes unnoticed.
static_assert(sAccountExpireWarningDays == 48, "opcode numbering");

extern ServerOptions options;

void initialize_server_options(ServerOptions *options);
void read_server_config(ServerOptions *options, const char *filename);
void fill_default_server_options(ServerOptions *options);

#endif
