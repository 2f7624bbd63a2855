// Until the Kerberos 4 library is complete, no ticket, token or Kerberos
// authentication is offered.
#include "client.h"

int kerwin_has_yex(void)
{
  return 0;
}

int send_kerberos_tgt(void)
{
  return 0;
}

void send_yex_tokens(void)
{
}

int try_kerberos_authentication(void)
{
  return 0;
}
