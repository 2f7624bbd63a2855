// Kerberos 4 stand-in: credentials, tickets and lifetimes.
#ifndef KRB4_KRB_H
#define KRB4_KRB_H

#include <cstdint>

#include "des.h"

#define ANAME_SZ 40
#define INST_SZ 40
#define REALM_SZ 40
#define MAX_KTXT_LEN 1250

// Lifetime codes: 0..127 count 5-minute units, 0x80..0xbf index a table of
// 64 lifetimes growing geometrically from 38400 s to 30 days, larger codes
// stand for 30 days and 0xff for a ticket that never expires.
#define TKTLIFENUMFIXED 64
#define TKTLIFEMINFIXED 0x80
#define TKTLIFEMAXFIXED 0xBF
#define TKTLIFENOEXPIRE 0xFF
#define MAXTKTLIFETIME (30 * 24 * 3600)
#define NEVERDATE 0xFFFFFFFFu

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

// End time of a ticket issued at start with the lifetime code life.
uint32_t krb_life_to_time(uint32_t start, int life);
// Smallest lifetime code whose lifetime reaches end (0 when none can).
int krb_time_to_life(uint32_t start, uint32_t end);
// The lifetime of code TKTLIFEMINFIXED + index, in seconds.
uint32_t krb_fixed_lifetime(int index);

#endif
