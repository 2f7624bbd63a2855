// ostrel: initial tickets with the hardware-authentication option, keys from
// a keytab through hwauth_keyproc.
//
// The library's own general initial-ticket call (key procedure, decryption
// procedure, any KDC options) is gone from current releases, and its public
// calls with a keytab never send the hardware-authentication option.  So the
// request runs through the library's step-wise initial-credentials
// interface: each request it hands out is decoded, given the caller's KDC
// options, encoded again and sent through the library's sender; the
// library does the rest (pre-authentication, reply checks, decryption).
#include "ostrel.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "krb5_private.h"

typedef krb5_error_code (*ostrel_key_proc)(krb5_context, krb5_enctype, krb5_data *,
                                           krb5_const_pointer, krb5_keyblock **);
typedef krb5_error_code (*ostrel_decrypt_proc)(krb5_context, const krb5_keyblock *,
                                               krb5_const_pointer, krb5_kdc_rep *);

// DER of PrincipalName ::= SEQUENCE { name-type [0] Int32,
//                                     name-string [1] SEQUENCE OF GeneralString }

static size_t der_length_size(size_t n)
{
    size_t size = 1;
    if (n >= 0x80)
        for (; n; n >>= 8)
            size++;
    return size;
}

static size_t der_tlv_size(size_t content)
{
    return 1 + der_length_size(content) + content;
}

static unsigned char *der_put_header(unsigned char *p, unsigned char tag, size_t content)
{
    *p++ = tag;
    if (content < 0x80) {
        *p++ = (unsigned char)content;
        return p;
    }
    size_t bytes = der_length_size(content) - 1;
    *p++ = (unsigned char)(0x80 | bytes);
    for (size_t i = bytes; i-- > 0;)
        *p++ = (unsigned char)(content >> (8 * i));
    return p;
}

// Minimal two's complement octets of a 32-bit integer, most significant first.
static size_t der_int32(int32_t value, unsigned char out[4])
{
    unsigned char full[4];
    uint32_t u = (uint32_t)value;
    for (int i = 0; i < 4; i++)
        full[i] = (unsigned char)(u >> (24 - 8 * i));
    int start = 0;
    while (start < 3 && ((full[start] == 0x00 && !(full[start + 1] & 0x80)) ||
                         (full[start] == 0xff && (full[start + 1] & 0x80))))
        start++;
    memcpy(out, full + start, (size_t)(4 - start));
    return (size_t)(4 - start);
}

krb5_error_code ostrel_encode_principal_name(krb5_const_principal principal, krb5_data **code)
{
    *code = NULL;
    if (principal == NULL || principal->length < 0)
        return EINVAL;
    unsigned char number[4];
    size_t number_len = der_int32(principal->type, number);
    size_t names = 0;
    for (krb5_int32 i = 0; i < principal->length; i++)
        names += der_tlv_size(principal->data[i].length);
    size_t name_seq = der_tlv_size(names);
    size_t type_field = der_tlv_size(der_tlv_size(number_len));
    size_t name_field = der_tlv_size(name_seq);
    size_t body = type_field + name_field;
    size_t total = der_tlv_size(body);
    if (total > 0xffffffffu)
        return KRB5_BAD_MSIZE;

    krb5_data *out = (krb5_data *)malloc(sizeof *out);
    unsigned char *buf = (unsigned char *)malloc(total);
    if (out == NULL || buf == NULL) {
        free(out);
        free(buf);
        return ENOMEM;
    }
    unsigned char *p = der_put_header(buf, 0x30, body);
    p = der_put_header(p, 0xa0, der_tlv_size(number_len));
    p = der_put_header(p, 0x02, number_len);
    memcpy(p, number, number_len);
    p += number_len;
    p = der_put_header(p, 0xa1, name_seq);
    p = der_put_header(p, 0x30, names);
    for (krb5_int32 i = 0; i < principal->length; i++) {
        const krb5_data *c = &principal->data[i];
        p = der_put_header(p, 0x1b, c->length);
        if (c->length)
            memcpy(p, c->data, c->length);
        p += c->length;
    }
    out->magic = KV5M_DATA;
    out->length = (unsigned int)total;
    out->data = (char *)buf;
    *code = out;
    return 0;
}

krb5_error_code hwauth_keyproc(krb5_context context, krb5_enctype type, krb5_data *salt,
                               krb5_const_pointer keyseed, krb5_keyblock **key)
{
    const struct hwauth_keyseed *seed = (const struct hwauth_keyseed *)keyseed;
    krb5_error_code code;

    if (type == 0) {
        // A salt request: no key comes back, and the caller must not find
        // a stale one.
        if (key != NULL)
            *key = NULL;
        if (salt == NULL)
            return KRB5_PREAUTH_BAD_TYPE;
        krb5_data *encoded = NULL;
        code = ostrel_encode_principal_name(seed->principal, &encoded);
        if (code)
            return code;
        *salt = *encoded;
        free(encoded);
        return 0;
    }

    if (!krb5_c_valid_enctype(type))
        return KRB5_PROG_ETYPE_NOSUPP;

    krb5_keytab keytab = seed->keytab;
    krb5_keytab opened = NULL;
    if (keytab == NULL) {
        code = krb5_kt_default(context, &opened);
        if (code)
            return code;
        keytab = opened;
    }
    krb5_keytab_entry entry;
    memset(&entry, 0, sizeof entry);
    code = krb5_kt_get_entry(context, keytab, seed->principal, 0, type, &entry);
    if (code == 0) {
        code = krb5_copy_keyblock(context, &entry.key, key);
        krb5_free_keytab_entry_contents(context, &entry);
    }
    if (opened != NULL)
        krb5_kt_close(context, opened);
    return code;
}

// Gives a request from the library the caller's KDC options.  The
// negotiation marker of encrypted reply padata goes: the KDC would answer it
// with a checksum of the request it received, which the library checks
// against the request it made, the one before this change.
static krb5_error_code add_kdc_options(krb5_context context, const krb5_data *request,
                                       krb5_flags options, krb5_data **patched)
{
    krb5_kdc_req *req = NULL;
    krb5_error_code code = decode_krb5_as_req(request, &req);
    if (code)
        return code;
    req->kdc_options |= options;
    if (req->padata != NULL) {
        size_t keep = 0;
        for (size_t i = 0; req->padata[i] != NULL; i++) {
            krb5_pa_data *pa = req->padata[i];
            if (pa->pa_type == KRB5_ENCPADATA_REQ_ENC_PA_REP) {
                free(pa->contents);
                free(pa);
            } else {
                req->padata[keep++] = pa;
            }
        }
        req->padata[keep] = NULL;
    }
    code = encode_krb5_as_req(req, patched);
    krb5_free_kdc_req(context, req);
    return code;
}

// Everything one request holds, released by get_in_tkt_cleanup.
struct InTktState {
    krb5_keytab keys;
    krb5_get_init_creds_opt *opt;
    krb5_init_creds_context icc;
    krb5_enctype *default_etypes;
    krb5_data salt;
    krb5_data reply;
    char *service;
    krb5_creds got;
    bool have_got;
};

static void get_in_tkt_cleanup(krb5_context context, InTktState *st)
{
    if (st->have_got)
        krb5_free_cred_contents(context, &st->got);
    if (st->icc)
        krb5_init_creds_free(context, st->icc);
    if (st->opt)
        krb5_get_init_creds_opt_free(context, st->opt);
    if (st->keys)
        krb5_kt_close(context, st->keys); // the last handle frees a MEMORY keytab
    krb5_free_enctypes(context, st->default_etypes);
    krb5_free_data_contents(context, &st->salt);
    krb5_free_data_contents(context, &st->reply);
    krb5_free_unparsed_name(context, st->service);
}

// The client's keys for the requested types, asked of the key procedure and
// kept in a private MEMORY keytab that the step-wise interface reads.
static krb5_error_code collect_keys(krb5_context context, InTktState *st, krb5_enctype *ktypes,
                                    ostrel_key_proc key_proc, krb5_const_pointer keyseed,
                                    krb5_principal client)
{
    static unsigned int serial;
    char name[96];
    snprintf(name, sizeof name, "MEMORY:ostrel.%ld.%u.%p", (long)getpid(), ++serial, (void *)st);
    krb5_error_code code = krb5_kt_resolve(context, name, &st->keys);
    if (code)
        return code;
    if (ktypes == NULL) {
        code = krb5_get_permitted_enctypes(context, &st->default_etypes);
        if (code)
            return code;
        ktypes = st->default_etypes;
    }
    code = krb5_principal2salt(context, client, &st->salt);
    if (code)
        return code;

    krb5_error_code first_error = 0;
    int found = 0;
    for (krb5_enctype *e = ktypes; *e != 0; e++) {
        krb5_keyblock *key = NULL;
        code = key_proc(context, *e, &st->salt, keyseed, &key);
        if (code || key == NULL) {
            if (code && first_error == 0)
                first_error = code;
            continue;
        }
        krb5_keytab_entry entry;
        memset(&entry, 0, sizeof entry);
        entry.principal = client;
        entry.key = *key;
        code = krb5_kt_add_entry(context, st->keys, &entry);
        krb5_free_keyblock(context, key);
        if (code)
            return code;
        found++;
    }
    if (found == 0)
        return first_error ? first_error : KRB5_KT_NOTFOUND;
    return 0;
}

static krb5_error_code set_request_options(krb5_context context, InTktState *st,
                                           krb5_flags options, krb5_address *const *addrs,
                                           krb5_enctype *ktypes, krb5_preauthtype *ptypes,
                                           const krb5_creds *creds)
{
    krb5_error_code code = krb5_get_init_creds_opt_alloc(context, &st->opt);
    if (code)
        return code;
    // The options the interface can say itself, so that its checks of the
    // reply expect them; the rest go into the request as it leaves.
    if (options & KDC_OPT_FORWARDABLE)
        krb5_get_init_creds_opt_set_forwardable(st->opt, 1);
    if (options & KDC_OPT_PROXIABLE)
        krb5_get_init_creds_opt_set_proxiable(st->opt, 1);
    krb5_timestamp now = (krb5_timestamp)time(NULL);
    if (creds->times.endtime != 0 && creds->times.endtime > now)
        krb5_get_init_creds_opt_set_tkt_life(st->opt, creds->times.endtime - now);
    if ((options & KDC_OPT_RENEWABLE) && creds->times.renew_till > now)
        krb5_get_init_creds_opt_set_renew_life(st->opt, creds->times.renew_till - now);
    if (ktypes != NULL) {
        int n = 0;
        while (ktypes[n] != 0)
            n++;
        krb5_get_init_creds_opt_set_etype_list(st->opt, ktypes, n);
    }
    if (ptypes != NULL) {
        int n = 0;
        while (ptypes[n] != 0)
            n++;
        krb5_get_init_creds_opt_set_preauth_list(st->opt, ptypes, n);
    }
    if (addrs != NULL)
        krb5_get_init_creds_opt_set_address_list(st->opt, (krb5_address **)addrs);
    return 0;
}

// The exchange with the KDC: every request the interface hands out leaves
// with the caller's options.
static krb5_error_code run_exchange(krb5_context context, InTktState *st, krb5_flags options)
{
    int tcp_only = 0;
    for (;;) {
        krb5_data request = {KV5M_DATA, 0, NULL}, realm = {KV5M_DATA, 0, NULL};
        unsigned int flags = 0;
        krb5_error_code code =
            krb5_init_creds_step(context, st->icc, &st->reply, &request, &realm, &flags);
        if (code == KRB5KRB_ERR_RESPONSE_TOO_BIG && !tcp_only) {
            tcp_only = 1;
        } else if (code != 0 || !(flags & KRB5_INIT_CREDS_STEP_FLAG_CONTINUE)) {
            krb5_free_data_contents(context, &request);
            krb5_free_data_contents(context, &realm);
            return code;
        }
        krb5_data *patched = NULL;
        code = add_kdc_options(context, &request, options, &patched);
        if (code == 0) {
            int use_primary = 0;
            krb5_free_data_contents(context, &st->reply);
            code = krb5_sendto_kdc(context, patched, &realm, &st->reply, &use_primary, tcp_only);
        }
        krb5_free_data(context, patched);
        krb5_free_data_contents(context, &request);
        krb5_free_data_contents(context, &realm);
        if (code)
            return code;
    }
}

// The reply as the library's old call returned it: decoded, its encrypted
// part opened by the decryption procedure with the key it was sealed with.
static krb5_error_code decoded_reply(krb5_context context, InTktState *st,
                                     ostrel_decrypt_proc decrypt_proc,
                                     krb5_const_pointer decryptarg, krb5_principal client,
                                     krb5_kdc_rep **out)
{
    krb5_kdc_rep *rep = NULL;
    krb5_error_code code = decode_krb5_as_rep(&st->reply, &rep);
    if (code)
        return code;
    if (decrypt_proc != NULL) {
        krb5_keytab_entry entry;
        memset(&entry, 0, sizeof entry);
        code = krb5_kt_get_entry(context, st->keys, client, 0, rep->enc_part.enctype, &entry);
        if (code == 0) {
            code = decrypt_proc(context, &entry.key, decryptarg, rep);
            krb5_free_keytab_entry_contents(context, &entry);
        }
    }
    if (code) {
        krb5_free_kdc_rep(context, rep);
        return code;
    }
    *out = rep;
    return 0;
}

// The caller's credentials record keeps its client and server; the rest
// comes from the ticket obtained.
static void take_credentials(krb5_creds *creds, krb5_creds *got)
{
    creds->keyblock = got->keyblock;
    creds->times = got->times;
    creds->is_skey = got->is_skey;
    creds->ticket_flags = got->ticket_flags;
    creds->addresses = got->addresses;
    creds->ticket = got->ticket;
    creds->second_ticket = got->second_ticket;
    creds->authdata = got->authdata;
    memset(&got->keyblock, 0, sizeof got->keyblock);
    got->addresses = NULL;
    got->ticket.data = NULL;
    got->ticket.length = 0;
    got->second_ticket.data = NULL;
    got->second_ticket.length = 0;
    got->authdata = NULL;
}

static krb5_error_code get_in_tkt(krb5_context context, krb5_flags options,
                                  krb5_address *const *addrs, krb5_enctype *ktypes,
                                  krb5_preauthtype *ptypes, ostrel_key_proc key_proc,
                                  krb5_const_pointer keyseed, ostrel_decrypt_proc decrypt_proc,
                                  krb5_const_pointer decryptarg, krb5_creds *creds,
                                  krb5_ccache ccache, krb5_kdc_rep **ret_as_reply)
{
    if (ret_as_reply != NULL)
        *ret_as_reply = NULL;
    if (creds == NULL || creds->client == NULL)
        return EINVAL;

    InTktState st;
    memset(&st, 0, sizeof st);
    krb5_error_code code = collect_keys(context, &st, ktypes, key_proc, keyseed, creds->client);
    if (code == 0)
        code = set_request_options(context, &st, options, addrs, ktypes, ptypes, creds);
    if (code == 0) {
        krb5_timestamp now = (krb5_timestamp)time(NULL);
        krb5_deltat start = creds->times.starttime > now ? creds->times.starttime - now : 0;
        code = krb5_init_creds_init(context, creds->client, NULL, NULL, start, st.opt, &st.icc);
    }
    if (code == 0 && creds->server != NULL) {
        code = krb5_unparse_name(context, creds->server, &st.service);
        if (code == 0)
            code = krb5_init_creds_set_service(context, st.icc, st.service);
    }
    if (code == 0)
        code = krb5_init_creds_set_keytab(context, st.icc, st.keys);
    if (code == 0)
        code = run_exchange(context, &st, options);
    if (code == 0) {
        code = krb5_init_creds_get_creds(context, st.icc, &st.got);
        st.have_got = code == 0;
    }
    krb5_kdc_rep *reply = NULL;
    if (code == 0 && ret_as_reply != NULL)
        code = decoded_reply(context, &st, decrypt_proc, decryptarg, creds->client, &reply);
    if (code == 0) {
        take_credentials(creds, &st.got);
        if (ccache != NULL)
            code = krb5_cc_store_cred(context, ccache, creds);
    }
    if (code == 0 && ret_as_reply != NULL)
        *ret_as_reply = reply;
    else if (reply != NULL)
        krb5_free_kdc_rep(context, reply);
    get_in_tkt_cleanup(context, &st);
    return code;
}

krb5_error_code krb5_get_in_tkt_with_hwauth(krb5_context context, krb5_flags options,
                                            krb5_address *const *addrs, krb5_enctype *ktypes,
                                            krb5_preauthtype *pre_auth_types, krb5_keytab keytab,
                                            krb5_principal principal, krb5_ccache ccache,
                                            krb5_creds *creds, krb5_kdc_rep **ret_as_reply)
{
    struct hwauth_keyseed seed;
    seed.keytab = keytab;
    seed.principal = principal;
    return get_in_tkt(context, options | OSTREL_KDC_OPT_HW_AUTH, addrs, ktypes, pre_auth_types,
                      hwauth_keyproc, &seed, krb5_kdc_rep_decrypt_proc, NULL, creds, ccache,
                      ret_as_reply);
}
