// The texts of the library's results. Every entry has a text, so that a
// caller may print krb_err_txt[code] for any code from 0 to 255.
#include <cstdio>

#include "krb.h"

// Holds the table of result texts and the lookup over it. The constructor of the object fill loads
// the table before main starts, so no set-up call is needed; krb_get_err_text then reads the table
// for codes 0 to 255 and formats a text for the rest.
const char *krb_err_txt[MAX_KRB_ERRORS];

namespace {
struct fill_texts {
  fill_texts()
  {
    // Filling the whole table first leaves no null entry: code 5, which is not listed below, keeps
    // this text.
    for (auto &t : krb_err_txt)
      t = "Unknown Kerberos error";
    const struct {
      int code;
      const char *text;
    } texts[] = {
        {KSUCCESS, "OK"},
        {KDC_NAME_EXP, "Principal expired (kerberos)"},
        {KDC_SERVICE_EXP, "Service expired (kerberos)"},
        {KDC_AUTH_EXP, "Authentication expired (kerberos)"},
        {KDC_PKT_VER, "Unknown protocol version number (kerberos)"},
        {KDC_PR_UNKNOWN, "Principal unknown (kerberos)"},
        {KDC_PR_N_UNIQUE, "Principal not unique (kerberos)"},
        {KDC_NULL_KEY, "Principal has null key (kerberos)"},
        {KDC_GEN_ERR, "Generic error from KDC (kerberos)"},
        {GC_TKFIL, "Can't read ticket file (krb_get_cred)"},
        {GC_NOTKT, "Can't find ticket or TGT (krb_get_cred)"},
        {MK_AP_TGTEXP, "TGT expired (krb_mk_req)"},
        {RD_AP_UNDEC, "Can't decode authenticator (krb_rd_req)"},
        {RD_AP_EXP, "Ticket expired (krb_rd_req)"},
        {RD_AP_NYV, "Ticket not yet valid (krb_rd_req)"},
        {RD_AP_REPEAT, "Repeated request (krb_rd_req)"},
        {RD_AP_NOT_US, "The ticket isn't for us (krb_rd_req)"},
        {RD_AP_INCON, "Request is inconsistent (krb_rd_req)"},
        {RD_AP_TIME, "Delta-T too big (krb_rd_req)"},
        {RD_AP_BADD, "Incorrect net address (krb_rd_req)"},
        {RD_AP_VERSION, "Protocol version mismatch (krb_rd_req)"},
        {RD_AP_MSG_TYPE, "Invalid message type (krb_rd_req)"},
        {RD_AP_MODIFIED, "Message stream modified (krb_rd_req)"},
        {SKDC_RETRY, "Retry count exceeded (send_to_kdc)"},
        {SKDC_CANT, "Can't send request (send_to_kdc)"},
        {INTK_BADPW, "Incorrect password (krb_get_in_tkt)"},
        {INTK_PROT, "Protocol error (krb_get_in_tkt)"},
        {INTK_ERR, "Other error (krb_get_in_tkt)"},
        {AD_NOTGT, "Don't have ticket-granting ticket (get_ad_tkt)"},
        {TKT_FIL_ACC, "Can't access ticket file (tf_util)"},
        {TKT_FIL_LCK, "Can't lock ticket file; try later (tf_util)"},
        {TKT_FIL_FMT, "Bad ticket file format (tf_util)"},
        {KNAME_FMT, "Bad Kerberos name format (kname_parse)"},
        {KFAILURE, "Generic kerberos error (kfailure)"},
    };
    // The codes index the table directly, so each must lie from 0 to 255; KFAILURE, 255, takes the
    // last place.
    for (auto &t : texts)
      krb_err_txt[t.code] = t.text;
  }
} fill;
} // namespace

const char *krb_get_err_text(int code)
{
  // One buffer per thread: the text stays valid until the same thread asks for another code
  // outside the table.
  static thread_local char other[48];
  if (code >= 0 && code < MAX_KRB_ERRORS)
    return krb_err_txt[code];
  // The longest case, "Kerberos error -2147483648", takes 27 bytes with its terminator, so 48
  // suffice.
  snprintf(other, sizeof other, "Kerberos error %d", code);
  return other;
}
