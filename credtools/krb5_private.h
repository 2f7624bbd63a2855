// Calls and objects that the Kerberos 5 library exports but its public
// header does not declare.  Prototypes as the library defines them.
#ifndef CREDTOOLS_KRB5_PRIVATE_H
#define CREDTOOLS_KRB5_PRIVATE_H

#include "krb5_c.h"

extern "C" {

// Keytab types: the writable file type and the default file type.  The
// operations record stays opaque here; only its address is passed on.
struct _krb5_kt_ops;
extern const struct _krb5_kt_ops krb5_ktf_writable_ops;
extern const struct _krb5_kt_ops krb5_kt_dfl_ops;
krb5_error_code krb5_kt_register(krb5_context context, const struct _krb5_kt_ops *ops);

// The initial-ticket reply: its decoder and the standard decryption.
krb5_error_code decode_krb5_as_rep(const krb5_data *code, krb5_kdc_rep **rep);
void krb5_free_kdc_rep(krb5_context context, krb5_kdc_rep *rep);
krb5_error_code krb5_kdc_rep_decrypt_proc(krb5_context context, const krb5_keyblock *key,
                                          krb5_const_pointer decryptarg, krb5_kdc_rep *dec_rep);
}

#endif
