// kerwin, the client: its settings, its globals and the calls between its
// parts (configuration, connection, authentication, the session loop and
// the main program).
#ifndef KERWIN_CLIENT_H
#define KERWIN_CLIENT_H

#include <cstdint>
#include <pwd.h>
#include <sys/types.h>

#include "buffer.h"
#include "randoms.h"
#include "rsa.h"

#define MAX_IDENTITY_FILES 100
#define MAX_FORWARDS 100

struct Forward {
  int32_t port;      // listening port
  char *host;        // target host
  int32_t host_port; // target port
};

// Every setting of the client: -1 (numbers and switches) or null
// (strings) while unset.
struct Options {
  int32_t forward_agent;
  int32_t forward_x11;
  int32_t rhosts_authentication;
  int32_t rhosts_rsa_authentication;
  int32_t rsa_authentication;
  int32_t kerberos_authentication;
  int32_t kerberos_tgt_passing;
  int32_t yex_token_passing;
  int32_t tis_authentication;
  int32_t password_authentication;
  int32_t fallback_to_rsh;
  int32_t use_rsh;
  int32_t batch_mode;
  int32_t strict_host_key_checking; // 0 no, 1 yes, 2 ask
  int32_t compression;
  int32_t compression_level;
  int32_t keepalives;
  int32_t use_privileged_port;
  int32_t port; // 0: the port of the service "ssh"
  int32_t connection_attempts;
  int32_t number_of_password_prompts;
  int32_t password_prompt_login;
  int32_t password_prompt_host;
  int32_t cipher; // unset: chosen at key exchange
  char *hostname;
  char *proxy_command;
  char *user;
  int32_t no_user_given;
  int32_t escape_char; // -2: none
  char *system_hostfile;
  char *user_hostfile;
  int32_t num_identity_files;
  char *identity_files[MAX_IDENTITY_FILES];
  int32_t clear_all_forwardings;
  int32_t num_local_forwards;
  Forward local_forwards[MAX_FORWARDS];
  int32_t num_remote_forwards;
  Forward remote_forwards[MAX_FORWARDS];
  char *xauth_path;
  int32_t gateway_ports;
};

// Configuration (config.cc).
extern Options options;
extern uid_t original_real_uid;

void initialize_options(Options *options);
void read_config_file(uid_t uid, const char *filename, const char *host, Options *options);
void process_config_line(Options *options, const char *host, char *line,
                         const char *filename, int linenum, int *activep);
void fill_default_options(Options *options);
void add_local_forward(Options *options, int port, const char *host, int host_port);
void add_remote_forward(Options *options, int port, const char *host, int host_port);
// The escape character of "^X", "X" or "none"; -1 when the text is none of them.
int parse_escape_char(const char *text);

// Globals of the main program (main.cc) that the other parts read.
extern char *host;
extern int debug_flag;
extern int quiet_flag;
extern int stdin_null_flag;

// Connection and key exchange (connect.cc).
int kerwin_connect(const char *host, int port, int attempts, int anonymous, uid_t original_real_uid,
                   const char *proxy_command, RandomState *random_state);
int kerwin_create_socket(uid_t uid, int privileged);
void kerwin_proxy_connect(const char *host, int port, uid_t uid, const char *proxy_command,
                          RandomState *random_state);
void kerwin_exchange_identification(void);
void kerwin_login(RandomState *random_state, int host_key_loaded, RSAPrivateKey *host_key,
                  const char *orighost, Options *options, uid_t original_real_uid);

// The client's view of the key exchange, for the authentication methods.
struct ClientSession {
  unsigned char session_id[16];
  uint32_t supported_authentications; // the server's mask
  int32_t cipher;                     // the cipher in use
  const char *server_user;            // the user on the server
  const char *local_user;
  const char *host; // lower-cased, as connected to
};
extern ClientSession client_session;

// Authentication (auth.cc).
void kerwin_authenticate(RandomState *random_state, int host_key_loaded, RSAPrivateKey *host_key,
                         struct passwd *pw, Options *options, uid_t original_real_uid);
int try_agent_authentication(void);
int try_rsa_authentication(struct passwd *pw, const char *authfile, int may_prompt);
void respond_to_rsa_challenge(const mpz_t challenge, RSAPrivateKey *prv);
int try_rhosts_rsa_authentication(const char *local_user, RSAPrivateKey *host_key);

// Kerberos 4 (kerberos.cc): 1 when a ticket or the server's proof is
// there.
int send_kerberos_tgt(void);
void send_yex_tokens(void);
int try_kerberos_authentication(void);
// 1 when the file-system module answers.
int kerwin_has_yex(void);

// Prompts (passphrase.cc).
char *read_passphrase(uid_t uid, const char *prompt, int from_stdin);
void read_confirmation(const char *prompt);
// The prompt made printable; with quote, also quoted for the shell.
// At most max output characters (not counting the NUL).
void make_printable_prompt(char *out, const char *prompt, int quote, unsigned int max);

// The interactive session (loop.cc).
int client_loop(int have_pty, int escape_char);
void enter_raw_mode(void);
void leave_raw_mode(void);

// The program's release, a build setting.
extern const char *kerwin_release;

#endif
