// The exchanges with the key distribution centre: the first ticket for a
// principal (with its password's key) and service tickets (with the
// ticket-granting ticket), over UDP.
//
// A request: version, type, then for the first ticket the principal's name,
// instance and realm, or for a service ticket an authenticator for the
// ticket-granting ticket; then the client's time, the lifetime code and the
// service's name and instance. The answer names the principal and holds,
// sealed under the principal's key (or the ticket-granting ticket's session
// key), the session key, the service, the lifetime code, the key version,
// the issue time, the client's time given back and the ticket. An error
// answer carries a result code and a text.
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kdcclient.h"
#include "krb4_private.h"

namespace {
const int KDC_WAIT_MS = 2000;
const int KDC_ROUNDS = 3;

// Reads a KDC answer and fills c: KSUCCESS, the KDC's error, or
// open_failed when the sealed part does not open under key.
int read_reply(const std::string &reply, const des_cblock key, uint32_t sent_time, const char *sname,
               const char *sinst, const char *srealm, int open_failed, CREDENTIALS *c)
{
  krb4_reader r(reply);
  if (r.u8() != KRB4_PROT_VERSION)
    return INTK_PROT;
  unsigned type = r.u8();
  if (type == KRB4_ERR_REPLY) {
    uint32_t code = r.u32();
    return r.ok && code > 0 && code < MAX_KRB_ERRORS ? (int)code : INTK_PROT;
  }
  if (type != KRB4_KDC_REPLY)
    return INTK_PROT;
  memset(c, 0, sizeof *c);
  r.str(c->pname, sizeof c->pname);
  r.str(c->pinst, sizeof c->pinst);
  char prealm[REALM_SZ];
  r.str(prealm, sizeof prealm);
  std::string sealed = r.blob();
  if (!r.done())
    return INTK_PROT;
  std::string plain;
  if (!krb4_unseal(key, sealed, plain))
    return open_failed;
  krb4_reader p(plain);
  p.bytes(c->session, 8);
  p.str(c->service, sizeof c->service);
  p.str(c->instance, sizeof c->instance);
  p.str(c->realm, sizeof c->realm);
  c->lifetime = (int32_t)p.u8();
  c->kvno = (int32_t)p.u8();
  c->issue_date = (int32_t)p.u32();
  uint32_t echoed = p.u32();
  std::string ticket = p.blob();
  bool ok = p.done() && echoed == sent_time && strcmp(c->service, sname) == 0 &&
            strcmp(c->instance, sinst) == 0 && strcmp(c->realm, srealm) == 0 && ticket.size() <= MAX_KTXT_LEN;
  if (ok) {
    c->ticket_st.length = (int32_t)ticket.size();
    memcpy(c->ticket_st.dat, ticket.data(), ticket.size());
  }
  krb4_wipe(&plain[0], plain.size());
  return ok ? KSUCCESS : INTK_PROT;
}

int save(const CREDENTIALS &c)
{
  KTEXT_ST t = c.ticket_st;
  des_cblock s;
  memcpy(s, c.session, 8);
  int r = save_credentials(c.service, c.instance, c.realm, s, c.lifetime, c.kvno, &t, c.issue_date);
  krb4_wipe(s, sizeof s);
  return r;
}

int clamp_life(int life)
{
  return life > 0xff ? TKTLIFEMAXFIXED : life < 0 ? 0 : life;
}

int get_in_tkt(const char *user, const char *instance, const char *realm, const char *service,
               const char *sinstance, int life, const des_cblock key)
{
  char lrealm[REALM_SZ];
  if ((realm = krb4_realm_or_local(realm, lrealm)) == nullptr)
    return KFAILURE;
  if (strlen(user) >= ANAME_SZ || strlen(instance) >= INST_SZ || strlen(realm) >= REALM_SZ ||
      strlen(service) >= SNAME_SZ || strlen(sinstance) >= INST_SZ)
    return KNAME_FMT;
  // The service's realm is the principal's: one realm a ticket file.
  uint32_t now = krb_time();
  krb4_writer w;
  w.u8(KRB4_PROT_VERSION);
  w.u8(KRB4_AS_REQUEST);
  w.str(user);
  w.str(instance);
  w.str(realm);
  w.u32(now);
  w.u8((unsigned)clamp_life(life));
  w.str(service);
  w.str(sinstance);
  std::string reply;
  int r = krb4_send_to_kdc(realm, w.b, reply);
  if (r != KSUCCESS)
    return r;
  CREDENTIALS c;
  r = read_reply(reply, key, now, service, sinstance, realm, INTK_BADPW, &c);
  if (r == KSUCCESS && (strcmp(c.pname, user) != 0 || strcmp(c.pinst, instance) != 0))
    r = INTK_PROT;
  if (r == KSUCCESS)
    r = in_tkt(user, instance);
  if (r == KSUCCESS)
    r = save(c);
  krb4_wipe(&c, sizeof c);
  return r;
}

bool good(const CREDENTIALS &c)
{
  return krb_life_to_time((uint32_t)c.issue_date, c.lifetime) > krb_time();
}
} // namespace

int krb4_send_to_kdc(const char *realm, const std::string &request, std::string &reply)
{
  bool sent = false;
  for (int round = 0; round < KDC_ROUNDS; round++) {
    struct sockaddr_in kdc;
    for (int n = 1; krb_get_krbhst(&kdc, realm, n) == KSUCCESS; n++) {
      int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (s < 0)
        return SKDC_CANT;
      if (connect(s, reinterpret_cast<struct sockaddr *>(&kdc), sizeof kdc) != 0 ||
          send(s, request.data(), request.size(), 0) != (ssize_t)request.size()) {
        close(s);
        continue;
      }
      sent = true;
      struct pollfd p = {s, POLLIN, 0};
      char buf[KRB4_MAX_DGRAM];
      ssize_t got = -1;
      if (poll(&p, 1, KDC_WAIT_MS) == 1)
        got = recv(s, buf, sizeof buf, 0);
      close(s);
      if (got > 0) {
        reply.assign(buf, (size_t)got);
        krb4_wipe(buf, sizeof buf);
        return KSUCCESS;
      }
    }
    if (!sent)
      return SKDC_CANT;
  }
  return SKDC_RETRY;
}

int krb_get_in_tkt_with_key(const char *user, const char *instance, const char *realm, const char *service,
                            const char *sinstance, int life, const des_cblock key)
{
  return get_in_tkt(user, instance, realm, service, sinstance, life, key);
}

int krb_get_pw_in_tkt(const char *user, const char *instance, const char *realm, const char *service,
                      const char *sinstance, int life, const char *password)
{
  char lrealm[REALM_SZ];
  if ((realm = krb4_realm_or_local(realm, lrealm)) == nullptr)
    return KFAILURE;
  des_cblock key;
  krb4_password_key(password, user, instance, realm, key);
  int r = get_in_tkt(user, instance, realm, service, sinstance, life, key);
  krb4_wipe(key, sizeof key);
  return r;
}

int krb4_service_cred(const char *service, const char *instance, const char *realm, CREDENTIALS *c)
{
  if (strlen(service) >= SNAME_SZ || strlen(instance) >= INST_SZ || strlen(realm) >= REALM_SZ)
    return KNAME_FMT;
  int r = krb_get_cred(service, instance, realm, c);
  if (r == KSUCCESS && good(*c))
    return KSUCCESS;
  if (r != KSUCCESS && r != GC_NOTKT)
    return r;
  CREDENTIALS tgt;
  r = krb_get_cred(KRB_TICKET_GRANTING_TICKET, realm, realm, &tgt);
  if (r != KSUCCESS) {
    krb4_wipe(&tgt, sizeof tgt);
    return r == GC_NOTKT ? AD_NOTGT : r;
  }
  if (!good(tgt)) {
    krb4_wipe(&tgt, sizeof tgt);
    return MK_AP_TGTEXP;
  }
  KTEXT_ST auth;
  r = krb4_make_authent(&tgt, 0, &auth);
  uint32_t now = krb_time();
  krb4_writer w;
  w.u8(KRB4_PROT_VERSION);
  w.u8(KRB4_TGS_REQUEST);
  w.blob(std::string(reinterpret_cast<char *>(auth.dat), (size_t)auth.length));
  w.u32(now);
  w.u8((unsigned)tgt.lifetime);
  w.str(service);
  w.str(instance);
  std::string reply;
  if (r == KSUCCESS)
    r = krb4_send_to_kdc(realm, w.b, reply);
  if (r == KSUCCESS)
    r = read_reply(reply, tgt.session, now, service, instance, realm, INTK_PROT, c);
  if (r == KSUCCESS && (strcmp(c->pname, tgt.pname) != 0 || strcmp(c->pinst, tgt.pinst) != 0))
    r = INTK_PROT;
  if (r == KSUCCESS)
    r = save(*c);
  krb4_wipe(&tgt, sizeof tgt);
  krb4_wipe(&auth, sizeof auth);
  return r;
}
