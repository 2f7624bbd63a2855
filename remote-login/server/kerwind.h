// What the parts of kerwind share: the process globals of the daemon, the
// state that authentication leaves for the session, and the entry points
// of each part.
#ifndef KERWIND_KERWIND_H
#define KERWIND_KERWIND_H

#include <cstdint>
#include <ctime>
#include <pwd.h>
#include <sys/types.h>

#include "randoms.h"
#include "rsa.h"
#include "servconf.h"

// The secret material of the process.
struct SensitiveData {
  RandomState random_state;
  RSAPrivateKey private_key; // the server key, regenerated
  RSAPrivateKey host_key;
};

extern SensitiveData sensitive_data;
extern RSAPublicKey public_key;
extern char *av0;
extern int debug_flag;
extern int inetd_flag;
extern unsigned char session_id[16];
extern int32_t idle_timeout;

// Options of an authorized key, the client-side user of an rhosts login
// and the session's credentials files, for the session.
struct envstring {
  envstring *next;
  char *s;
};
extern char *remote_user_name;
extern char *forced_command;
extern int no_port_forwarding_flag;
extern int no_agent_forwarding_flag;
extern int no_x11_forwarding_flag;
extern int no_pty_flag;
extern envstring *custom_environment;
extern char *ticket;
extern char *xauthfile;

// Logging.
int syslog_severity(SyslogSeverity severity);

// The daemon.
int kerwind_main(int ac, char **av);
// True once the grace timer has taken the connection away.
int kerwind_grace_expired(void);
// Destroys the session's ticket file at the end of the connection, when
// the settings say so.
void kerwind_ticket_cleanup(void);
void kerwind_userfile_cleanup(void *context);
[[noreturn]] void do_authentication_fail_loop(void);

// Authentication.
void do_authentication(char *user, int privileged_port, int cipher);
int login_permitted(const char *user, struct passwd *pw);
int auth_password(const char *user, const char *password);
int auth_rhosts(struct passwd *pw, const char *client_user, int ignore_rhosts,
                int ignore_root_rhosts, int strict_modes);
int check_rhosts_file(uid_t uid, const char *filename, const char *hostname,
                      const char *ipaddr, const char *client_user, const char *server_user);
int casefold_equal(const char *a, const char *b);
int auth_rsa(struct passwd *pw, const mpz_t client_n, RandomState *random_state,
             int strict_modes);
int auth_rsa_challenge_dialog(RandomState *random_state, unsigned int bits, const mpz_t e,
                              const mpz_t n);
int option_compare(const char *text, const char *option);
int auth_rhosts_rsa(RandomState *random_state, struct passwd *pw, const char *client_user,
                    unsigned int bits, const mpz_t e, const mpz_t n, int ignore_rhosts,
                    int ignore_root_rhosts, int strict_modes);

// The session.
struct pty_cleanup_context {
  char *ttyname;
  pid_t pid;
  int alread_cleaned;
};

void do_authenticated(struct passwd *pw);
void child_set_env(char ***envp, unsigned int *envsizep, const char *name, const char *value);
void read_environment_file(char ***envp, unsigned int *envsizep, const char *filename);
int pty_allocate(int *ptyfd, int *ttyfd, char *namebuf, size_t namebuflen);
void pty_release(const char *ttyname);
void pty_make_controlling_tty(int *ttyfd, const char *ttyname);
void pty_change_window_size(int ptyfd, int row, int col, int xpixel, int ypixel);
void pty_cleanup_proc(void *context);
time_t get_last_login_time(uid_t uid, const char *name, char *hostbuf, unsigned int buflen);
void record_login(pid_t pid, const char *ttyname, const char *user, uid_t uid,
                  const char *host, const struct sockaddr_in *addr);
void record_logout(pid_t pid, const char *ttyname);

// The session loop.
void server_loop(pid_t pid, int fdin, int fdout, int fderr, pty_cleanup_context *context);

#endif
