// Inside the stand-in: the ticket file read whole.
#ifndef KRB4_TKTFILE_H
#define KRB4_TKTFILE_H

#include <vector>

#include "krb.h"

// Tickets read from a file, wiped when they go.
struct krb4_creds : std::vector<CREDENTIALS> {
  ~krb4_creds();
};

// The principal and every ticket of the ticket file at path: KSUCCESS, GC_TKFIL,
// TKT_FIL_LCK or TKT_FIL_FMT.
int krb4_read_tf(const char *path, char *pname, char *pinst, krb4_creds &creds);

#endif
