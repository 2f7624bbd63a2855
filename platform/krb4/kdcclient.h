// Inside the stand-in: tickets from the KDC.
#ifndef KRB4_KDCCLIENT_H
#define KRB4_KDCCLIENT_H

#include <string>

#include "krb.h"

// The ticket for service.instance@realm: from the ticket file while it is
// good, else from the KDC with the ticket-granting ticket (and then saved).
int krb4_service_cred(const char *service, const char *instance, const char *realm, CREDENTIALS *c);
// An authenticator for the credentials' ticket.
int krb4_make_authent(const CREDENTIALS *c, int32_t checksum, KTEXT authent);
// Sends a request to a KDC of realm and returns its answer: KSUCCESS,
// SKDC_CANT or SKDC_RETRY.
int krb4_send_to_kdc(const char *realm, const std::string &request, std::string &reply);

#endif
