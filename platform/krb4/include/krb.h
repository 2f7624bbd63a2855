// Kerberos 4 stand-in: principals, credentials, ticket files, the exchanges
// with the key distribution centre, authenticators, private messages and
// the error texts. The formats on the wire and on disk are this project's
// own; the ciphers are real DES, so a wrong key never passes.
//
// Settings (environment; a set-uid program ignores them):
//   KRB_CONF      local realms and their KDCs    (default "/etc/krb.conf")
//   KRB_REALMS    host and domain to realm map   (default "/etc/krb.realms")
//   KRB_SRVTAB    the default service key table  (default "/etc/srvtab")
//   KRB_RCACHE    the replay cache file          (default "/var/tmp/krb4_rc_<euid>")
//   KRBTKFILE     the ticket file                (default "/tmp/tkt<uid>")
#ifndef KRB4_KRB_H
#define KRB4_KRB_H

#include <cstdint>
#include <netinet/in.h>
#include <sys/types.h>

#include "des.h"

#define ANAME_SZ 40
#define INST_SZ 40
#define REALM_SZ 40
#define SNAME_SZ 40
#define MAX_K_NAME_SZ (ANAME_SZ + INST_SZ + REALM_SZ + 2)
#define MAX_KTXT_LEN 1250
#define MAX_KRB_ERRORS 256

#define KRB_TICKET_GRANTING_TICKET "krbtgt"
#define TKT_ROOT "/tmp/tkt"
#define KEYFILE "/etc/srvtab"
#define KRB_CONF "/etc/krb.conf"
#define KRB_RLM_TRANS "/etc/krb.realms"
#define KRB_PORT 750
// Largest difference between two clocks that still counts as the same time.
#define CLOCK_SKEW (5 * 60)
// What krb_mk_priv adds to a message at most.
#define KRB_PRIV_OVERHEAD 64

// Lifetime codes: 0..127 count 5-minute units, 0x80..0xbf index a table of
// 64 lifetimes growing geometrically from 38400 s to 30 days, larger codes
// stand for 30 days and 0xff for a ticket that never expires.
#define TKTLIFENUMFIXED 64
#define TKTLIFEMINFIXED 0x80
#define TKTLIFEMAXFIXED 0xBF
#define TKTLIFENOEXPIRE 0xFF
#define MAXTKTLIFETIME (30 * 24 * 3600)
#define NEVERDATE 0xFFFFFFFFu

// Results. krb_err_txt[code] is the text of each.
#define KSUCCESS 0
#define KFAILURE 255
#define KDC_OK 0
#define KDC_NAME_EXP 1     // principal expired
#define KDC_SERVICE_EXP 2  // service expired
#define KDC_AUTH_EXP 3     // authentication expired
#define KDC_PKT_VER 4      // protocol version unknown
#define KDC_PR_UNKNOWN 8   // principal unknown
#define KDC_PR_N_UNIQUE 9  // principal not unique
#define KDC_NULL_KEY 10    // principal has a null key
#define KDC_GEN_ERR 20     // generic KDC error
#define GC_TKFIL 21        // cannot read the ticket file
#define GC_NOTKT 22        // no such ticket in the file
#define MK_AP_TGTEXP 26    // ticket-granting ticket expired
#define RD_AP_UNDEC 31     // cannot decode the authenticator
#define RD_AP_EXP 32       // ticket expired
#define RD_AP_NYV 33       // ticket not yet valid
#define RD_AP_REPEAT 34    // repeated request
#define RD_AP_NOT_US 35    // the ticket is not for us
#define RD_AP_INCON 36     // request inconsistent
#define RD_AP_TIME 37      // time is too far off
#define RD_AP_BADD 38      // wrong network address
#define RD_AP_VERSION 39   // protocol version mismatch
#define RD_AP_MSG_TYPE 40  // invalid message type
#define RD_AP_MODIFIED 41  // message changed on the way
#define INTK_BADPW 62      // wrong password
#define INTK_PROT 63       // protocol error
#define INTK_ERR 70        // other error
#define AD_NOTGT 71        // no ticket-granting ticket
#define SKDC_RETRY 56      // no answer from the KDC
#define SKDC_CANT 57       // cannot reach the KDC
#define TKT_FIL_ACC 77     // cannot open the ticket file
#define TKT_FIL_LCK 78     // cannot lock the ticket file
#define TKT_FIL_FMT 79     // bad ticket file format
#define KNAME_FMT 81       // bad Kerberos name

struct ktext {
  int32_t length;
  unsigned char dat[MAX_KTXT_LEN];
};
typedef struct ktext KTEXT_ST;
typedef struct ktext *KTEXT;

struct credentials {
  char service[ANAME_SZ];
  char instance[INST_SZ];
  char realm[REALM_SZ];
  des_cblock session;
  int32_t lifetime;
  int32_t kvno;
  KTEXT_ST ticket_st;
  int32_t issue_date;
  char pname[ANAME_SZ];
  char pinst[INST_SZ];
};
typedef struct credentials CREDENTIALS;

// What krb_rd_req found in an authenticator.
struct auth_dat {
  unsigned char k_flags;
  char pname[ANAME_SZ];
  char pinst[INST_SZ];
  char prealm[REALM_SZ];
  uint32_t checksum;
  des_cblock session;
  int32_t life;       // lifetime code of the ticket
  uint32_t time_sec;  // when the ticket was issued
  uint32_t address;   // the client's address in the ticket, network order
  KTEXT_ST reply;
};
typedef struct auth_dat AUTH_DAT;

// What krb_rd_priv found in a private message; app_data points into the
// caller's input buffer.
struct msg_dat {
  unsigned char *app_data;
  uint32_t app_length;
  uint32_t hash;
  int swap;
  int32_t time_sec;
  unsigned char time_5ms;
};
typedef struct msg_dat MSG_DAT;

extern const char *krb_err_txt[MAX_KRB_ERRORS];
// The text of any result, negative ones included.
const char *krb_get_err_text(int code);

// ---- Lifetimes ----
// End time of a ticket issued at start with the lifetime code life.
uint32_t krb_life_to_time(uint32_t start, int life);
// Smallest lifetime code whose lifetime reaches end (0 when none can).
int krb_time_to_life(uint32_t start, uint32_t end);
// The lifetime of code TKTLIFEMINFIXED + index, in seconds.
uint32_t krb_fixed_lifetime(int index);

// ---- Realms and hosts ----
// The n-th local realm (n = 0 and n = 1 both give the first): KSUCCESS or
// KFAILURE when the configuration has none.
int krb_get_lrealm(char *r, int n);
// The realm of a host: the map's entry for the host, else for the longest
// domain that ends its name, else the first local realm; NULL when none.
// The result is a static buffer.
char *krb_realmofhost(const char *host);
// The instance of a host's services: its first name component in lower
// case, at most INST_SZ - 1 characters (static buffer).
char *krb_get_phost(const char *alias);
// The address and port of a KDC of realm (n = 1 the first): KSUCCESS or
// KFAILURE.
int krb_get_krbhst(struct sockaddr_in *kdc, const char *realm, int n);

// ---- Ticket files ----
// The ticket file's name: krb_set_tkt_string's, else KRBTKFILE, else
// "/tmp/tkt<uid>".
char *tkt_string(void);
// Sets the ticket file's name for the process; NULL goes back to the
// default.
void krb_set_tkt_string(const char *val);
// Starts the ticket file for a principal: the file is created with mode
// 0600 when missing, never through a symbolic link; an existing file must be
// a regular file of ours with one link. Its tickets are discarded.
int in_tkt(const char *pname, const char *pinst);
// Appends a ticket to the ticket file.
int save_credentials(const char *service, const char *instance, const char *realm, des_cblock session,
                     int lifetime, int kvno, KTEXT ticket, int32_t issue_date);
// Overwrites and removes the ticket file: KSUCCESS, or RET_TKFIL when there
// was none.
#define RET_TKFIL 21
int dest_tkt(void);
int krb_get_tf_fullname(const char *ticket_file, char *name, char *inst, char *realm);
int krb_get_tf_realm(const char *ticket_file, char *realm);
// A ticket from the ticket file: KSUCCESS, GC_NOTKT or GC_TKFIL.
int krb_get_cred(const char *service, const char *instance, const char *realm, CREDENTIALS *c);

// ---- The key distribution centre ----
// Asks realm's KDC for a ticket for service.sinstance on behalf of
// user.instance, opens it with the password's key and starts the ticket
// file with it. life is a lifetime code; larger values are cut to the
// longest code the table has.
int krb_get_pw_in_tkt(const char *user, const char *instance, const char *realm, const char *service,
                      const char *sinstance, int life, const char *password);
// The same with a key in place of the password.
int krb_get_in_tkt_with_key(const char *user, const char *instance, const char *realm, const char *service,
                            const char *sinstance, int life, const des_cblock key);

// ---- Authenticators ----
// An authenticator for service.instance@realm carrying checksum; the
// service ticket is taken from the ticket file, or got from the KDC with the
// ticket-granting ticket and saved there.
int krb_mk_req(KTEXT authent, const char *service, const char *instance, const char *realm, int32_t checksum);
// Checks an authenticator against the service key in the key table fn (""
// for the default one). instance "*" accepts any instance of the service.
// from_addr (network order) 0 accepts any client address. Each
// authenticator is accepted once (the replay cache).
int krb_rd_req(KTEXT authent, const char *service, const char *instance, uint32_t from_addr, AUTH_DAT *ad,
               const char *fn);
// The key of service.instance@realm with key version kvno (0: any) from the
// key table file ("" for the default one): KSUCCESS or KFAILURE.
int read_service_key(const char *service, const char *instance, const char *realm, int kvno, const char *file,
                     void *key);

// ---- Private messages ----
// Seals length bytes under the session key, with both addresses and the
// time: the sealed length (at most length + KRB_PRIV_OVERHEAD), or -1.
long krb_mk_priv(const void *in, void *out, uint32_t length, des_key_schedule schedule, des_cblock *key,
                 struct sockaddr_in *sender, struct sockaddr_in *receiver);
// Opens a sealed message in place: 0, RD_AP_MODIFIED when it was changed or
// sealed under another key, RD_AP_BADD when it names other addresses,
// RD_AP_TIME when its time is too far from ours.
long krb_rd_priv(void *in, uint32_t in_length, des_key_schedule schedule, des_cblock *key,
                 struct sockaddr_in *sender, struct sockaddr_in *receiver, MSG_DAT *m_data);

// ---- Authorisation ----
// 0 when the principal may log in as luser: listed in ~luser/.klogin (a
// regular file owned by luser or root, not a link, writable by no one
// else), or, without that file, named like luser with an empty instance in
// a local realm. 1 otherwise.
int kuserok(AUTH_DAT *kdata, const char *luser);

// ---- The library's clock ----
// Seconds since the epoch as the library sees them.
uint32_t krb_time(void);
// Moves this process's Kerberos clock by seconds (tests).
void krb_clock_advance(int32_t seconds);

#endif
