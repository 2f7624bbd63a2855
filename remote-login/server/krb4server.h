// kerwind's Kerberos 4 pieces: the Kerberos password check, the Kerberos
// method with its reply, passed ticket-granting tickets and file-system
// tokens, the session's ticket file and process authentication group.
#ifndef KERWIND_KRB4SERVER_H
#define KERWIND_KRB4SERVER_H

#include <pwd.h>
#include <sys/types.h>

// True when the file-system module answers.
int krb4_have_module(void);
// Gives the connection a new, token-free process authentication group.
void krb4_new_session_pag(void);
// The Kerberos check of a password: 1 accepted, 0 refused, -1 when the
// local password is to decide.
int auth_krb4_password(struct passwd *pw, const char *password);
int kerwin_tf_init(uid_t uid);
int auth_krb4(const char *user, const char *authenticator, unsigned int len, char **client);
int auth_kerberos_tgt(struct passwd *pw, const char *text);
int auth_yex_token(const char *user, uid_t uid, const char *text);
// In the session child, before the shell: tokens from the session's
// tickets for the cell of the home directory and for the local cells.
void krb4_session_tokens(const char *home);
// True when the home directory lies in the file system.
int krb4_home_in_yex(const char *home);

#endif
