// kerwind's Kerberos 4 pieces: the password check against the KDC, the
// Kerberos method and its mutual-authentication reply, the session's
// ticket file with the ticket-granting tickets passed into it, and the
// file-system tokens passed for the session's process authentication
// group.
#include "krb4server.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kyex.h>

#include "buffer.h"
#include "kerwind.h"
#include "packet.h"
#include "radix.h"
#include "xmalloc.h"

// Checks users against Kerberos 4 and keeps the tickets and file-system tokens that a login
// brings. The password check and a passed ticket-granting ticket share one ticket file:
// kerwin_tf_init names and creates it, the Kerberos library fills it, and give_ticket_file hands
// it to the user. The global ticket holds the file's name and ticket_owner its owner, and
// forget_ticket drops the two together. Once the file is the user's, the library calls that work
// on it go through as_ticket_owner. Credentials that arrive as text are decoded, used, wiped and
// answered with a success or failure packet.
#define TICKET_DIRECTORY "/ticket"
#define KERBEROS_PASSWORD_LIFETIME 1999
#define CLIENT_NAME_SIZE 237

// The owner the session's ticket file was given to (-1: still root's).
static uid_t ticket_owner = (uid_t)-1;

int krb4_have_module(void)
{
  return k_hasyex();
}

// Neither failure stops the connection: both are just logged, and the unlog is tried even when
// setpag failed.
void krb4_new_session_pag(void)
{
  if (!k_hasyex())
    return;
  if (k_setpag() < 0)
    error("setpag: %.100s", strerror(errno));
  if (k_unlog() < 0)
    debug("unlog: %.100s", strerror(errno));
}

// Name and owner must go together, or as_ticket_owner would switch to the owner of a file no
// longer in use. The file itself stays on disk, so a caller that wants it destroyed calls dest_tkt
// first.
static void forget_ticket(void)
{
  if (ticket) {
    xfree(ticket);
    ticket = NULL;
  }
  ticket_owner = (uid_t)-1;
}

// Returns 1 when the file is ready for use. On 0 the global ticket is NULL, so the later cleanups
// leave the unsuitable file alone.
int kerwin_tf_init(uid_t uid)
{
  char name[4095];
  struct stat st;
  // The process id keeps two sessions of one user apart. Uid 1000 in process 4321 gets
  // /ticket/1000_4321 when /ticket exists, else /tmp/tkt1000_4321.
  snprintf(name, sizeof(name), "%s%d_%d",
           stat(TICKET_DIRECTORY, &st) == 0 ? TICKET_DIRECTORY "/" : "/tmp/tkt", (int)uid,
           (int)getpid());
  // A second call for the same user in the same process builds the same name and keeps
  // ticket_owner, so the file is still known to be the user's.
  if (ticket == NULL || strcmp(ticket, name) != 0) {
    forget_ticket();
    ticket = xstrdup(name);
  }
  krb_set_tkt_string(ticket);

  // Never through a link, and only a file the user alone can use.
  if (lstat(name, &st) < 0) {
    if (errno == ENOENT) {
      // O_EXCL makes the open fail if something took the name after the lstat. The new file
      // belongs to the server until give_ticket_file runs.
      int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
      if (fd >= 0) {
        close(fd);
        return 1;
      }
    }
  } else if (S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 && st.st_uid == uid) {
    // The mask includes the setuid, setgid and sticky bits, so the mode must be exactly 0600. A
    // file created here but not yet given to an ordinary user fails the owner test on a second
    // call.
    return 1;
  }
  log_msg("WARNING: bad ticket file %s", name);
  forget_ticket();
  return 0;
}

// Gives the session's ticket file to the user, through a descriptor that
// was not opened through a link.
static void give_ticket_file(uid_t uid, gid_t gid)
{
  int fd = open(ticket, O_RDONLY | O_NOFOLLOW);
  struct stat st;
  // The checks and the change of owner act on the one open descriptor, so they concern the same
  // file even if the name is replaced meanwhile. ticket_owner is set after fchown succeeds; on
  // failure it keeps its old value and the library goes on with the server's own uid.
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fchown(fd, uid, gid) == 0)
    ticket_owner = uid;
  else
    error("Could not give the ticket file %.200s to uid %d.", ticket, (int)uid);
  if (fd >= 0)
    close(fd);
}

// Runs fn with the effective uid of the ticket file's owner when the file
// already belongs to the user: the library writes only files of its caller.
template <typename Fn> static int as_ticket_owner(Fn fn)
{
  // With no owner recorded, or root as owner, there is no uid to switch to and fn runs as it is.
  if (ticket_owner == (uid_t)-1 || ticket_owner == 0)
    return fn();
  // Here fn has not run at all. KFAILURE stands in for its result, so fn must return a Kerberos
  // code with KSUCCESS for success.
  if (seteuid(ticket_owner) < 0)
    return KFAILURE;
  int r = fn();
  // Going on under the user's uid would make later steps that need root fail, so the process ends
  // instead.
  if (seteuid(0) < 0)
    fatal("seteuid 0: %.100s", strerror(errno));
  return r;
}

// The library is pointed at the session's file again first, because dest_tkt destroys whatever
// file is current there. The name stays in ticket afterwards.
void kerwind_ticket_cleanup(void)
{
  if (!options.kerberos_ticket_cleanup || ticket == NULL)
    return;
  krb_set_tkt_string(ticket);
  as_ticket_owner([] { return dest_tkt(); });
}

static const char *err_text(int code)
{
  return krb_get_err_text(code);
}

// Fetches a ticket-granting ticket with the password, then uses it to get a ticket for this host's
// rcmd service and reads that one back with krb_rd_req. Success in both steps gives 1 and leaves
// the ticket file for the session.
int auth_krb4_password(struct passwd *pw, const char *password)
{
  char realm[REALM_SZ];
  // Root's password is not tried against Kerberos. This return is -1 whatever
  // kerberos_or_local_passwd says, so the local password decides.
  if (pw->pw_uid == 0 || krb_get_lrealm(realm, 0) != KSUCCESS) {
    debug("Unable to authenticate to Kerberos.");
    return -1;
  }

  // Set to 1 in a single place, after krb_rd_req succeeds. Whatever else happens falls through to
  // the clean-up at the end.
  int verified = 0;
  if (!kerwin_tf_init(pw->pw_uid)) {
    log_msg("Couldn't initialize Kerberos ticket file for %s!", pw->pw_name);
  } else {
    int r = as_ticket_owner([&] {
      return krb_get_pw_in_tkt(pw->pw_name, "", realm, KRB_TICKET_GRANTING_TICKET, realm,
                               KERBEROS_PASSWORD_LIFETIME, password);
    });
    if (r != KSUCCESS) {
      debug("Kerberos V4 password authentication for %s failed: %s", pw->pw_name, err_text(r));
    } else {
      // The hand-over comes before krb_mk_req, which then works on the file as the user. It is
      // skipped when an earlier call already gave the file away.
      if (ticket_owner != pw->pw_uid)
        give_ticket_file(pw->pw_uid, pw->pw_gid);
      // The ticket counts only when it opens a ticket of this host's own
      // service: a KDC of an attacker's cannot make one.
      char hostname[64], phost[INST_SZ];
      if (gethostname(hostname, sizeof(hostname)) < 0)
        hostname[0] = 0;
      // gethostname may leave a name that was cut short without its NUL.
      hostname[sizeof(hostname) - 1] = 0;
      snprintf(phost, sizeof(phost), "%.39s", krb_get_phost(hostname));
      KTEXT_ST tkt;
      memset(&tkt, 0, sizeof(tkt));
      r = as_ticket_owner([&] { return krb_mk_req(&tkt, "rcmd", phost, realm, 33); });
      if (r == KSUCCESS) {
        // Stays 0 when the host has no address of four bytes; the ticket is still read back then.
        // The length test also keeps the memcpy within faddr.
        uint32_t faddr = 0;
        struct hostent *hp = gethostbyname(hostname);
        if (hp == NULL || hp->h_length != sizeof(faddr))
          log_msg("Couldn't get local host address!");
        else
          memcpy(&faddr, hp->h_addr_list[0], sizeof(faddr));
        AUTH_DAT adata;
        r = krb_rd_req(&tkt, "rcmd", phost, faddr, &adata, "");
        wipe(&adata, sizeof(adata));
        // The failure branches differ just in what they log; verified stays 0 in each.
        if (r == KSUCCESS)
          verified = 1;
        else if (r == RD_AP_UNDEC)
          log_msg("Kerberos V4 TGT for %s unverifiable, no srvtab? krb_rd_req: %s", pw->pw_name,
                  err_text(r));
        else
          log_msg("Kerberos V4 %s ticket unverifiable: %s", "rcmd", err_text(r));
      } else if (r == KDC_PR_UNKNOWN) {
        log_msg("Kerberos V4 TGT for %s unverifiable: %s; %s.%s not registered, or srvtab is "
                "wrong?",
                pw->pw_name, err_text(r), "rcmd", phost);
      } else {
        packet_send_debug("WARNING: Kerberos V4 TGT possibly spoofed for%s: %s", pw->pw_name,
                          err_text(r));
      }
      wipe(&tkt, sizeof(tkt));
    }
  }
  if (verified)
    return 1;

  // The order matters: dest_tkt runs while ticket_owner still tells which uid to use, then the
  // name is dropped, then the library's own setting is cleared.
  if (ticket) {
    as_ticket_owner([] { return dest_tkt(); });
    forget_ticket();
    krb_set_tkt_string(NULL);
  }
  // A failed or unverifiable ticket refuses the user outright unless the option hands the decision
  // to the local password. With the default of 0, an unreachable KDC means a refusal.
  return options.kerberos_or_local_passwd ? -1 : 0;
}

// Both addresses are zeroed first, so a failed call leaves an empty address and not stack
// contents. len is set again because getsockname overwrites it.
static void local_and_peer(struct sockaddr_in *local, struct sockaddr_in *peer)
{
  socklen_t len = sizeof(*local);
  memset(local, 0, sizeof(*local));
  memset(peer, 0, sizeof(*peer));
  if (getsockname(packet_get_connection_in(), (struct sockaddr *)local, &len) < 0)
    debug("getsockname failed: %.100s", strerror(errno));
  len = sizeof(*peer);
  if (getpeername(packet_get_connection_in(), (struct sockaddr *)peer, &len) < 0)
    debug("getpeername failed: %.100s", strerror(errno));
}

// Returns 1 when the ticket is good and its principal may use the account. *client is set once the
// ticket has been read, even if the account is then refused; it is an xstrdup copy for the caller
// to free. The earlier returns leave it untouched.
int auth_krb4(const char *user, const char *authenticator, unsigned int len, char **client)
{
  struct sockaddr_in local, peer;
  local_and_peer(&local, &peer);

  KTEXT_ST auth;
  memset(&auth, 0, sizeof(auth));
  // Must come before the copy, since auth.dat has a fixed size.
  if (len > MAX_KTXT_LEN)
    return 0;
  auth.length = (int32_t)len;
  memcpy(auth.dat, authenticator, len);
  AUTH_DAT adat;
  memset(&adat, 0, sizeof(adat));
  int r = krb_rd_req(&auth, "rcmd", "*", 0, &adat, "");
  wipe(&auth, sizeof(auth));
  if (r != KSUCCESS) {
    packet_send_debug("Kerberos V4 krb_rd_req: %s", err_text(r));
    return 0;
  }

  des_key_schedule schedule;
  des_key_sched(&adat.session, schedule);
  char name[CLIENT_NAME_SIZE];
  snprintf(name, sizeof(name), "%s%s%s@%s", adat.pname, *adat.pinst ? "." : "", adat.pinst,
           adat.prealm);
  *client = xstrdup(name);

  int ok = 0;
  // kuserok returns 0 for permission, so nonzero is the refusal.
  if (kuserok(&adat, user) != 0) {
    packet_send_debug("Kerberos V4 .klogin authorization failed!");
    log_msg("Kerberos V4 .klogin authorization failed for %s to account %s", name, user);
  } else {
    // Proves to the client that the server could read the ticket: the client's checksum plus one,
    // sealed with the session key. A checksum of 41 comes back as 42, followed by a zero byte.
    unsigned char reply[5];
    put_u32(reply, adat.checksum + 1);
    reply[4] = 0;
    unsigned char sealed[sizeof(reply) + KRB_PRIV_OVERHEAD];
    long n = krb_mk_priv(reply, sealed, sizeof(reply), schedule, &adat.session, &local, &peer);
    if (n < 0) {
      packet_send_debug("Kerberos V4 mk_priv: (%d) %s", (int)n, err_text((int)n));
      // A negative n would become a huge length in the cast below. The client gets an empty string
      // instead, and the login still counts.
      n = 0;
    }
    packet_start(SSH_SMSG_AUTH_KERBEROS_RESPONSE);
    packet_put_string(sealed, (unsigned int)n);
    packet_send();
    packet_write_wait();
    wipe(sealed, sizeof(sealed));
    ok = 1;
  }
  // The session key is in adat and, expanded, in schedule.
  wipe(&adat, sizeof(adat));
  wipe(schedule, sizeof(schedule));
  return ok;
}

static void reply(int type)
{
  packet_start(type);
  packet_send();
  packet_write_wait();
}

// Whichever step fails, the client gets exactly one reply, sent at the end after the credentials
// are wiped.
int auth_kerberos_tgt(struct passwd *pw, const char *text)
{
  CREDENTIALS creds;
  memset(&creds, 0, sizeof(creds));
  int ok = 0;
  if (!radix_to_creds(text, &creds)) {
    log_msg("Protocol error decoding Kerberos V4 tgt");
    packet_send_debug("Protocol error decoding Kerberos V4 tgt");
  } else {
    // An empty service name is taken to mean the ticket-granting ticket. Another service's ticket
    // is rejected below before the ticket file is touched.
    if (creds.service[0] == 0)
      snprintf(creds.service, sizeof(creds.service), "%s", KRB_TICKET_GRANTING_TICKET);
    if (strcmp(creds.service, KRB_TICKET_GRANTING_TICKET) != 0) {
      log_msg("Kerberos V4 tgt (%s%s%s@%s) rejected for uid %d", creds.pname,
              creds.pinst[0] ? "." : "", creds.pinst, creds.realm, (int)pw->pw_uid);
      packet_send_debug("Kerberos V4 tgt (%s%s%s@%s) rejected for uid %d", creds.pname,
                        creds.pinst[0] ? "." : "", creds.pinst, creds.realm, (int)pw->pw_uid);
    } else if (kerwin_tf_init(pw->pw_uid) &&
               as_ticket_owner([&] { return in_tkt(creds.pname, creds.pinst); }) == KSUCCESS &&
               as_ticket_owner([&] {
                 // in_tkt has to come first: it starts the file with the principal's name, and
                 // save_credentials adds the ticket to it.
                 return save_credentials(creds.service, creds.instance, creds.realm,
                                         creds.session, creds.lifetime, creds.kvno,
                                         &creds.ticket_st, creds.issue_date);
               }) == KSUCCESS) {
      if (ticket_owner != pw->pw_uid)
        give_ticket_file(pw->pw_uid, pw->pw_gid);
      debug("Kerberos V4 tgt accepted (%s.%s@%s, %s%s%s@%s)", creds.service, creds.instance,
            creds.realm, creds.pname, creds.pinst[0] ? "." : "", creds.pinst, creds.realm);
      ok = 1;
    } else {
      forget_ticket();
      debug("Kerberos V4 tgt refused: couldn't save credentials");
    }
  }
  wipe(&creds, sizeof(creds));
  reply(ok ? SSH_SMSG_SUCCESS : SSH_SMSG_FAILURE);
  return ok;
}

// The file-server user id a token names: the number after "YEX ID " when
// the principal name is one, else the account's.
static uid_t token_uid(const char *pname, uid_t account_uid)
{
  // "YEX ID 1042" gives 1042, while "YEX ID 12x" stops at the x and gives the account's uid.
  if (strncmp(pname, "YEX ID ", 7) != 0)
    return account_uid;
  const char *digits = pname + 7;
  char *end;
  errno = 0;
  unsigned long value = strtoul(digits, &end, 10);
  // The isdigit test refuses a sign or blank, which strtoul would accept. errno, cleared
  // beforehand, shows overflow, and larger values than 2147483647 are refused too.
  if (!*digits || *end || errno || value > 0x7fffffffUL || !isdigit((unsigned char)*digits))
    return account_uid;
  return (uid_t)value;
}

int auth_yex_token(const char *, uid_t uid, const char *text)
{
  CREDENTIALS creds;
  memset(&creds, 0, sizeof(creds));
  int ok = 0;
  if (!radix_to_creds(text, &creds)) {
    log_msg("Protocol error decoding YEX token");
    packet_send_debug("Protocol error decoding YEX token");
  } else {
    if (creds.service[0] == 0)
      snprintf(creds.service, sizeof(creds.service), "yex");
    uid_t tokuid = token_uid(creds.pname, uid);
    // A token that has already ended is refused: installing nothing and
    // calling that a success would mislead the client.
    int expired = krb_life_to_time((uint32_t)creds.issue_date, creds.lifetime) <= krb_time();
    // For an expired token ETIMEDOUT serves as a nonzero result: kyex_settoken is not called and
    // the refusal branch runs.
    int r = expired ? ETIMEDOUT : kyex_settoken(creds.realm, tokuid, &creds);
    if (r == 0) {
      debug("YEX token accepted (%s@%s, %s@%s)", creds.service, creds.realm, creds.pname,
            creds.realm);
      ok = 1;
    } else {
      if (expired)
        log_msg("YEX token (%s@%s) has expired.", creds.pname, creds.realm);
      log_msg("YEX token (%s@%s) rejected for uid %d", creds.pname, creds.realm, (int)tokuid);
      packet_send_debug("YEX token (%s@%s) rejected for uid %d", creds.pname, creds.realm,
                        (int)tokuid);
    }
  }
  wipe(&creds, sizeof(creds));
  reply(ok ? SSH_SMSG_SUCCESS : SSH_SMSG_FAILURE);
  return ok;
}

// The home directory's cell comes first. Results are not looked at, so a cell that gives no token
// does not keep the second call from running.
void krb4_session_tokens(const char *home)
{
  if (!k_hasyex())
    return;
  char cell[64];
  if (k_yex_cell_of_file(home, cell, sizeof(cell)) == 0)
    krb_yexlog(cell, NULL);
  krb_yexlog(NULL, NULL);
}

// The module is asked first, and the cell name is scratch: the success of the lookup is the
// answer.
int krb4_home_in_yex(const char *home)
{
  char cell[64];
  return k_hasyex() && k_yex_cell_of_file(home, cell, sizeof(cell)) == 0;
}
