// Kerberos 4 on the client: passing the ticket-granting ticket and the
// file-system tokens to the server, and Kerberos authentication with the
// server's proof that it read the authenticator.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <krb.h>
#include <kyex.h>

#include "buffer.h"
#include "canohost.h"
#include "client.h"
#include "log.h"
#include "packet.h"
#include "radix.h"
#include "ssh.h"
#include "xmalloc.h"

// Longest ticket the client passes, and the output buffer of a get-token
// call.
#define MAX_PASSED_TICKET 1250
#define TOKEN_BUFFER 2048

int kerwin_has_yex(void)
{
  return k_hasyex();
}

// Tests only that the ticket file exists; whether the ticket in it is usable shows when the
// Kerberos calls read it.
static int have_ticket_file(void)
{
  struct stat st;
  return stat(tkt_string(), &st) == 0;
}

// Waits until the packet has been written, then wipes all CREDS_TEXT_MAX bytes, so text must be a
// buffer of at least that size. The caller still owns it and may refill it.
static void send_credentials(int type, const CREDENTIALS *creds, char *text)
{
  packet_start(type);
  packet_put_string(text, (unsigned int)strlen(text));
  packet_send();
  packet_write_wait();
  wipe(text, CREDS_TEXT_MAX);
  (void)creds;
}

// Returns 1 once the ticket is sent and 0 if nothing was. The server's answer is not read here,
// unlike in send_yex_tokens.
int send_kerberos_tgt(void)
{
  if (!have_ticket_file())
    return 0;
  char pname[ANAME_SZ], pinst[INST_SZ], prealm[REALM_SZ];
  int r = krb_get_tf_fullname(tkt_string(), pname, pinst, prealm);
  if (r != KSUCCESS) {
    debug("Kerberos V4 tf_fullname failed: %s", krb_get_err_text(r));
    return 0;
  }
  CREDENTIALS creds;
  r = krb_get_cred(KRB_TICKET_GRANTING_TICKET, prealm, prealm, &creds);
  if (r != KSUCCESS) {
    debug("Kerberos V4 get_cred failed: %s", krb_get_err_text(r));
    return 0;
  }
  int sent = 0;
  char *text = (char *)xmalloc(CREDS_TEXT_MAX);
  // The lifetime is a coded Kerberos 4 value, not seconds, so it is turned into an end time before
  // the comparison.
  if (krb_life_to_time((uint32_t)creds.issue_date, creds.lifetime) < krb_time()) {
    debug("Kerberos V4 ticket expired: %s", tkt_string());
  } else if (creds_to_radix(&creds, text)) {
    send_credentials(SSH_CMSG_HAVE_KERBEROS_TGT, &creds, text);
    sent = 1;
  }
  wipe(&creds, sizeof(creds));
  xfree_wipe(text, CREDS_TEXT_MAX);
  return sent;
}

// The n-th token the module holds for the caller, dressed as credentials
// for the service "yex" of the cell's realm.  0 when there is none more.
static int get_token_as_credentials(int32_t index, CREDENTIALS *creds)
{
  unsigned char *buf = (unsigned char *)xmalloc(TOKEN_BUFFER);
  memset(buf, 0, TOKEN_BUFFER);
  // ENOTCONN moves on to the next index, any other error ends the search, and the limit of 100
  // keeps the loop finite.
  for (;;) {
    struct yexcall_ioctl parms;
    memset(&parms, 0, sizeof(parms));
    parms.in = (char *)&index;
    parms.in_size = sizeof(index);
    parms.out = (char *)buf;
    parms.out_size = TOKEN_BUFFER;
    if (k_pioctl(NULL, KYEX_GETTOK, &parms, 0) == 0)
      break;
    // An expired token is passed over: the ones after it still count.
    if (errno != ENOTCONN || ++index >= 100) {
      xfree_wipe(buf, TOKEN_BUFFER);
      return 0;
    }
  }

  uint32_t ticket_len, clear_len;
  memcpy(&ticket_len, buf, 4);
  // This check must come before ticket_len serves as an offset. With a 100-byte ticket the clear
  // token's length is at 104, the clear token at 108 and the cell name at 136; at the limit of
  // 1250 the name starts at 1286, still inside the 2048-byte buffer.
  int ok = ticket_len <= MAX_PASSED_TICKET;
  if (ok) {
    memcpy(&clear_len, buf + 4 + ticket_len, 4);
    ok = clear_len == sizeof(ClearToken);
  }
  if (ok) {
    ClearToken ct;
    memcpy(&ct, buf + 8 + ticket_len, sizeof(ct));
    const char *cell = (const char *)buf + 36 + ticket_len;
    memset(creds, 0, sizeof(*creds));
    snprintf(creds->service, sizeof(creds->service), "yex");
    snprintf(creds->realm, sizeof(creds->realm), "%.*s", REALM_SZ - 1, cell);
    memcpy(creds->session, ct.HandShakeKey, sizeof(creds->session));
    creds->kvno = ct.AuthHandle;
    creds->issue_date = ct.BeginTimestamp;
    creds->lifetime = krb_time_to_life((uint32_t)ct.BeginTimestamp, (uint32_t)ct.EndTimestamp);
    creds->ticket_st.length = (int32_t)ticket_len;
    memcpy(creds->ticket_st.dat, buf + 4, ticket_len);
    snprintf(creds->pname, sizeof(creds->pname), "YEX ID %d", ct.TarnId);
    wipe(&ct, sizeof(ct));
  }
  xfree_wipe(buf, TOKEN_BUFFER);
  // The index has moved past expired tokens: asked from 3, with 3 expired and 4 good, the result
  // is 5, where the caller asks next. A reply whose lengths do not fit gives 0, which also ends
  // the caller's loop.
  return ok ? index + 1 : 0;
}

void send_yex_tokens(void)
{
  char *text = (char *)xmalloc(CREDS_TEXT_MAX);
  int32_t next = 0;
  while (next < 100) {
    CREDENTIALS creds;
    int after = get_token_as_credentials(next, &creds);
    if (after == 0)
      break;
    next = after;
    if (!creds_to_radix(&creds, text)) {
      wipe(&creds, sizeof(creds));
      break;
    }
    char cell[REALM_SZ];
    // Kept apart because creds is wiped before the reply arrives, and the rejection message still
    // needs the cell name.
    memcpy(cell, creds.realm, sizeof(cell));
    send_credentials(SSH_CMSG_HAVE_YEX_TOKEN, &creds, text);
    wipe(&creds, sizeof(creds));
    int type = packet_read();
    if (type == SSH_SMSG_FAILURE)
      debug("YEX token for cell %s rejected.", cell);
    else if (type != SSH_SMSG_SUCCESS)
      packet_disconnect("Protocol error on YEX token response: %d", type);
  }
  xfree_wipe(text, CREDS_TEXT_MAX);
}

int try_kerberos_authentication(void)
{
  if (!have_ticket_file())
    return 0;
  const char *canonical = get_canonical_hostname();
  char instance[INST_SZ];
  snprintf(instance, sizeof(instance), "%s", krb_get_phost(canonical));
  char *realm = krb_realmofhost(canonical);
  if (realm == NULL) {
    debug("Kerberos V4: no realm for %s", canonical);
    return 0;
  }
  char realm_copy[REALM_SZ];
  snprintf(realm_copy, sizeof(realm_copy), "%s", realm);

  KTEXT_ST auth;
  // The process id serves as the challenge: the server has to return it plus one, so for 4321 the
  // expected answer is 4322.
  int32_t checksum = (int32_t)getpid();
  int r = krb_mk_req(&auth, "rcmd", instance, realm_copy, checksum);
  if (r != KSUCCESS) {
    debug("Kerberos V4 krb_mk_req failed: %s", krb_get_err_text(r));
    return 0;
  }
  CREDENTIALS cred;
  // krb_mk_req has by now put the rcmd ticket in the ticket file, so this lookup finds it. It is
  // needed for the session key that opens the server's reply.
  r = krb_get_cred("rcmd", instance, realm_copy, &cred);
  if (r != KSUCCESS) {
    debug("get_cred failed: %s", krb_get_err_text(r));
    wipe(&auth, sizeof(auth));
    return 0;
  }
  des_key_schedule schedule;
  des_key_sched(&cred.session, schedule);

  packet_start(SSH_CMSG_AUTH_KERBEROS);
  packet_put_string(auth.dat, (unsigned int)auth.length);
  packet_send();
  packet_write_wait();
  wipe(&auth, sizeof(auth));

  struct sockaddr_in local, peer;
  socklen_t len = sizeof(local);
  // krb_rd_priv takes the peer as sender and the local end as receiver. Zeroing keeps both
  // addresses defined if a lookup fails, which is only logged.
  memset(&local, 0, sizeof(local));
  memset(&peer, 0, sizeof(peer));
  if (getsockname(packet_get_connection_in(), (struct sockaddr *)&local, &len) < 0)
    debug("getsockname failed: %.100s", strerror(errno));
  len = sizeof(peer);
  if (getpeername(packet_get_connection_in(), (struct sockaddr *)&peer, &len) < 0)
    debug("getpeername failed: %.100s", strerror(errno));

  int type = packet_read();
  // A plain refusal returns 0 and leaves the connection open, whereas a wrong packet type or a
  // failed proof further down disconnects.
  if (type == SSH_SMSG_FAILURE) {
    debug("Kerberos V4 authentication failed.");
    wipe(&cred, sizeof(cred));
    wipe(schedule, sizeof(schedule));
    return 0;
  }
  if (type != SSH_SMSG_AUTH_KERBEROS_RESPONSE)
    packet_disconnect("Protocol error on Kerberos V4 response: %d", type);
  debug("Kerberos V4 authentication accepted.");

  // The server's proof: our checksum plus one, sealed with the session key.
  unsigned int reply_len;
  char *reply = packet_get_string(&reply_len);
  MSG_DAT msg;
  memset(&msg, 0, sizeof(msg));
  // An oversized reply is not handed to krb_rd_priv; it gets an error code and takes the same path
  // as one that fails to decrypt.
  r = reply_len <= MAX_KTXT_LEN
          ? (int)krb_rd_priv(reply, reply_len, schedule, &cred.session, &peer, &local, &msg)
          : RD_AP_MODIFIED;
  wipe(&cred, sizeof(cred));
  wipe(schedule, sizeof(schedule));
  if (r != KSUCCESS) {
    debug("Kerberos V4 krb_rd_priv failed: %s", krb_get_err_text(r));
    packet_disconnect("Kerberos V4 challenge failed!");
  }
  // msg.app_data points into reply, so the number has to be read before reply is freed. Data
  // shorter than four bytes is not read at all.
  uint32_t answer = msg.app_length >= 4 ? get_u32(msg.app_data) : 0;
  xfree(reply);
  if (msg.app_length < 4 || answer != (uint32_t)checksum + 1)
    packet_disconnect("Kerberos V4 challenge failed!");
  debug("Kerberos V4 challenge successful.");
  return 1;
}
