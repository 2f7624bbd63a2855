// ostrel: an initial-ticket request that asks the KDC for hardware
// authentication and takes the client's keys from a keytab through a key
// procedure of its own.  Linked together with the Kerberos 5 library.
#ifndef CREDTOOLS_OSTREL_H
#define CREDTOOLS_OSTREL_H

#include <krb5.h>

#ifdef __cplusplus
extern "C" {
#endif

// opt-hardware-auth: bit 11 of the KDC options.
#define OSTREL_KDC_OPT_HW_AUTH 0x00100000

// What hwauth_keyproc works from.  A null keytab means the default keytab,
// opened and closed for each key request.
struct hwauth_keyseed {
    krb5_keytab keytab;
    krb5_principal principal;
};

krb5_error_code krb5_get_in_tkt_with_hwauth(krb5_context context, krb5_flags options,
                                            krb5_address *const *addrs, krb5_enctype *ktypes,
                                            krb5_preauthtype *pre_auth_types, krb5_keytab keytab,
                                            krb5_principal principal, krb5_ccache ccache,
                                            krb5_creds *creds, krb5_kdc_rep **ret_as_reply);

// Key procedure: type 0 asks for the salt, which receives the DER encoding
// of the seed's principal name (and no key: *key is set to null); any other
// type gets that type's key of the principal from the keytab.
krb5_error_code hwauth_keyproc(krb5_context context, krb5_enctype type, krb5_data *salt,
                               krb5_const_pointer keyseed, krb5_keyblock **key);

// DER encoding of a principal's name (PrincipalName: name type and name
// components, the realm being no part of it), as the library allocates data.
krb5_error_code ostrel_encode_principal_name(krb5_const_principal principal, krb5_data **code);

#ifdef __cplusplus
}
#endif

#endif
