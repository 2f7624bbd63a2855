// The Kerberos 4 pieces while the library is not linked in: no module,
// no Kerberos password check, and every ticket and token refused.
#include "kerwind.h"
#include "krb4server.h"
#include "packet.h"

int krb4_have_module(void)
{
  return 0;
}

void krb4_new_session_pag(void)
{
}

int auth_krb4_password(struct passwd *, const char *)
{
  debug("Unable to authenticate to Kerberos.");
  return -1;
}

int kerwin_tf_init(uid_t)
{
  return 0;
}

int auth_krb4(const char *, const char *, unsigned int, char **)
{
  return 0;
}

static int refuse(void)
{
  packet_start(SSH_SMSG_FAILURE);
  packet_send();
  packet_write_wait();
  return 0;
}

int auth_kerberos_tgt(struct passwd *, const char *)
{
  return refuse();
}

int auth_yex_token(const char *, uid_t, const char *)
{
  return refuse();
}

void krb4_session_tokens(const char *)
{
}

void kerwind_ticket_cleanup(void)
{
}
