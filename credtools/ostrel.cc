// ostrel: initial tickets with the hardware-authentication option, keys from
// a keytab through hwauth_keyproc.
//
// The library's own general initial-ticket call (key procedure, decryption
// procedure, any KDC options) is gone from current releases, and its public
// calls with a keytab never send the hardware-authentication option.  The
// library does still put its "kdc_default_options" setting into every
// request it builds, as it is.  So the request runs in a private context
// whose configuration is the caller's with that one setting answered by the
// caller's options; the library does all the protocol work (request,
// pre-authentication, reply checks, decryption) and the request it checks
// the reply against is the one that went out.
#include "ostrel.h"

#include <errno.h>
#include <profile.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "krb5_private.h"

// On success the procedure hands back a newly allocated key, which collect_keys releases with
// krb5_free_keyblock.
typedef krb5_error_code (*ostrel_key_proc)(krb5_context, krb5_enctype, krb5_data *,
                                           krb5_const_pointer, krb5_keyblock **);
// Opens the encrypted part inside the reply record it is given, so decoded_reply can hand out that
// same record.
typedef krb5_error_code (*ostrel_decrypt_proc)(krb5_context, const krb5_keyblock *,
                                               krb5_const_pointer, krb5_kdc_rep *);

// DER of PrincipalName ::= SEQUENCE { name-type [0] Int32,
//                                     name-string [1] SEQUENCE OF GeneralString }

static size_t der_length_size(size_t n)
{
    size_t size = 1;
    // Below 128 one octet holds the length itself. Above that, the first octet gives the number of
    // length octets that follow: 300 needs two, so the size is 3 (82 01 2c).
    if (n >= 0x80)
        for (; n; n >>= 8)
            size++;
    return size;
}

// One tag octet, the length octets and the content: 200 octets of content take 1 + 2 + 200 = 203.
static size_t der_tlv_size(size_t content)
{
    return 1 + der_length_size(content) + content;
}

// Writes the tag and length only and returns the position where the content belongs. The caller
// must have reserved the space with der_tlv_size.
static unsigned char *der_put_header(unsigned char *p, unsigned char tag, size_t content)
{
    *p++ = tag;
    if (content < 0x80) {
        *p++ = (unsigned char)content;
        return p;
    }
    size_t bytes = der_length_size(content) - 1;
    *p++ = (unsigned char)(0x80 | bytes);
    // Counts down from the highest octet, as DER lengths are written most significant first.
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
    // A leading octet is dropped only while the next one still carries the same sign. 128 is 00 00
    // 00 80 and becomes 00 80, since 80 alone would read as negative; -1 becomes ff. Stopping at 3
    // leaves one octet for zero.
    while (start < 3 && ((full[start] == 0x00 && !(full[start + 1] & 0x80)) ||
                         (full[start] == 0xff && (full[start + 1] & 0x80))))
        start++;
    memcpy(out, full + start, (size_t)(4 - start));
    return (size_t)(4 - start);
}

// Sizes are worked out from the inside outwards, then one buffer is filled from the front using
// the same sizes, so the two halves must change together. Type 1 with the single component "host"
// gives a type field of 5, a name field of 10, a body of 15 and 17 octets in all. The realm is not
// encoded. The caller owns both the returned record and its data.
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
    // krb5_data holds its length in an unsigned int, so a larger total could not be stored.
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
        // An empty component may have no data pointer, so memcpy is not called for it.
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

// Answers two kinds of request. Type 0 fills salt with the encoded principal name from the seed;
// any other type looks up the principal's key of that type in the seed's keytab, or in the default
// keytab when the seed has none. The caller owns the returned salt data or key.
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
        // The octets now belong to *salt, so only the record around them is freed.
        free(encoded);
        return 0;
    }

    if (!krb5_c_valid_enctype(type))
        return KRB5_PROG_ETYPE_NOSUPP;

    krb5_keytab keytab = seed->keytab;
    // Set only when the default keytab is opened here. A keytab from the seed belongs to the
    // caller and stays open.
    krb5_keytab opened = NULL;
    if (keytab == NULL) {
        code = krb5_kt_default(context, &opened);
        if (code)
            return code;
        keytab = opened;
    }
    krb5_keytab_entry entry;
    memset(&entry, 0, sizeof entry);
    // Version 0 asks for the highest key version present rather than a particular one.
    code = krb5_kt_get_entry(context, keytab, seed->principal, 0, type, &entry);
    if (code == 0) {
        // The key is copied because the entry that holds it is released straight afterwards.
        code = krb5_copy_keyblock(context, &entry.key, key);
        krb5_free_keytab_entry_contents(context, &entry);
    }
    if (opened != NULL)
        krb5_kt_close(context, opened);
    return code;
}

// The private context's configuration: the caller's, except for
// [libdefaults] kdc_default_options.
struct OverlayProfile {
    profile_t base;
    // Room for the largest 32-bit value in decimal, 4294967295, which takes 10 digits and a
    // terminator.
    char kdc_options[16];
};

// The profile library's iterator calls take the address of the iterator pointer and may change it,
// so it is kept in an allocated record that lasts from one callback to the next.
struct OverlayIterator {
    void *base;
};

// Gives overlay_get_values lists that are all made with the same allocator, whether they come from
// the override or from the base profile, so overlay_free_values can release either. A NULL list
// yields an empty one; a failure partway frees the strings already copied.
static char **copy_values(char *const *values)
{
    size_t n = 0;
    while (values != NULL && values[n] != NULL)
        n++;
    char **out = (char **)calloc(n + 1, sizeof *out);
    if (out == NULL)
        return NULL;
    for (size_t i = 0; i < n; i++) {
        out[i] = strdup(values[i]);
        if (out[i] == NULL) {
            for (size_t j = 0; j < i; j++)
                free(out[j]);
            free(out);
            return NULL;
        }
    }
    return out;
}

static long overlay_get_values(void *cbdata, const char *const *names, char ***ret_values)
{
    OverlayProfile *ov = (OverlayProfile *)cbdata;
    *ret_values = NULL;
    // Matches the two-part path alone. A longer path, such as the same setting below a realm's
    // name in libdefaults, goes to the base profile.
    if (names[0] != NULL && names[1] != NULL && names[2] == NULL &&
        strcmp(names[0], "libdefaults") == 0 && strcmp(names[1], "kdc_default_options") == 0) {
        char *const one[] = {ov->kdc_options, NULL};
        *ret_values = copy_values(one);
        return *ret_values ? 0 : ENOMEM;
    }
    char **values = NULL;
    // Errors from the base profile, including the one for a missing setting, are passed on
    // unchanged, so the library falls back as it would with the caller's own configuration.
    long code = profile_get_values(ov->base, names, &values);
    if (code)
        return code;
    *ret_values = copy_values(values);
    profile_free_list(values);
    return *ret_values ? 0 : ENOMEM;
}

static void overlay_free_values(void *cbdata, char **values)
{
    (void)cbdata;
    for (size_t i = 0; values != NULL && values[i] != NULL; i++)
        free(values[i]);
    free(values);
}

// Iteration goes straight to the base profile; the override lives in overlay_get_values alone.
static long overlay_iterator_create(void *cbdata, const char *const *names, int flags,
                                    void **ret_iter)
{
    OverlayProfile *ov = (OverlayProfile *)cbdata;
    OverlayIterator *it = (OverlayIterator *)calloc(1, sizeof *it);
    if (it == NULL)
        return ENOMEM;
    long code = profile_iterator_create(ov->base, (const char *const *)names, flags, &it->base);
    if (code) {
        free(it);
        return code;
    }
    *ret_iter = it;
    return 0;
}

static long overlay_iterator(void *cbdata, void *iter, char **ret_name, char **ret_value)
{
    (void)cbdata;
    return profile_iterator(&((OverlayIterator *)iter)->base, ret_name, ret_value);
}

static void overlay_iterator_free(void *cbdata, void *iter)
{
    (void)cbdata;
    OverlayIterator *it = (OverlayIterator *)iter;
    profile_iterator_free(&it->base);
    free(it);
}

// Receives the strings that overlay_iterator handed out. Those were allocated by the profile
// library and must go back to it, unlike the lists from copy_values.
static void overlay_free_string(void *cbdata, char *string)
{
    (void)cbdata;
    profile_release_string(string);
}

// A context for one request whose requests carry exactly kdc_options.  It
// takes nothing from the environment: its configuration is the caller's.
static krb5_error_code make_request_context(krb5_context context, krb5_flags kdc_options,
                                            OverlayProfile **ov_out, krb5_context *out)
{
    *out = NULL;
    OverlayProfile *ov = (OverlayProfile *)calloc(1, sizeof *ov);
    if (ov == NULL)
        return ENOMEM;
    *ov_out = ov;
    // Passing through uint32_t keeps a set top bit from being sign-extended where long has 64
    // bits. KDC_OPT_FORWARDABLE (0x40000000) alone becomes "1073741824".
    snprintf(ov->kdc_options, sizeof ov->kdc_options, "%lu",
             (unsigned long)(uint32_t)kdc_options);
    // ov has already been handed out through ov_out, so from here on a failure simply returns and
    // get_in_tkt_cleanup frees it.
    krb5_error_code code = krb5_get_profile(context, &ov->base);
    if (code)
        return code;
    struct profile_vtable vt;
    // Callbacks left at zero are not provided. With no cleanup callback, the profile library does
    // not free ov, which stays with the request state.
    memset(&vt, 0, sizeof vt);
    vt.minor_ver = 1;
    vt.get_values = overlay_get_values;
    vt.free_values = overlay_free_values;
    vt.iterator_create = overlay_iterator_create;
    vt.iterator = overlay_iterator;
    vt.iterator_free = overlay_iterator_free;
    vt.free_string = overlay_free_string;
    profile_t profile = NULL;
    code = (krb5_error_code)profile_init_vtable(&vt, ov, &profile);
    if (code)
        return code;
    code = krb5_init_context_profile(profile, KRB5_INIT_CONTEXT_SECURE, out);
    // The context has its own hold on the profile, so the local handle can go. ov must still
    // outlive the context, whose lookups reach it through the callbacks.
    profile_release(profile);
    return code;
}

// The context goes first, because its profile callbacks use ov and ov->base.
static void free_request_context(krb5_context ictx, OverlayProfile *ov)
{
    if (ictx != NULL)
        krb5_free_context(ictx);
    if (ov != NULL) {
        if (ov->base != NULL)
            profile_release(ov->base);
        free(ov);
    }
}

// Everything one request holds, released by get_in_tkt_cleanup.
struct InTktState {
    krb5_context ictx;
    OverlayProfile *overlay;
    krb5_keytab keys;
    krb5_get_init_creds_opt *opt;
    // Filled only when the caller gives no list of types. It comes from the caller's context, not
    // ictx, and is released there.
    krb5_enctype *default_etypes;
    krb5_data salt;
    krb5_data reply;
    char *service;
    krb5_creds got;
    // Set only after the ticket call succeeds; until then got holds nothing to free.
    bool have_got;
};

// Runs after success and failure alike; get_in_tkt zeroes the state first, so steps not reached
// left nothing behind. Objects made with ictx are released through it, which is why the private
// context is freed last.
static void get_in_tkt_cleanup(krb5_context context, InTktState *st)
{
    if (st->have_got)
        krb5_free_cred_contents(st->ictx, &st->got);
    if (st->opt)
        krb5_get_init_creds_opt_free(st->ictx, st->opt);
    if (st->keys)
        krb5_kt_close(st->ictx, st->keys); // the last handle frees a MEMORY keytab
    krb5_free_enctypes(context, st->default_etypes);
    krb5_free_data_contents(context, &st->salt);
    krb5_free_data_contents(context, &st->reply);
    krb5_free_unparsed_name(context, st->service);
    free_request_context(st->ictx, st->overlay);
}

// Keeps the last answer of the KDC: the reply the ticket came in.
static krb5_error_code keep_reply(krb5_context context, void *data, krb5_error_code code,
                                  const krb5_data *realm, const krb5_data *message,
                                  const krb5_data *reply, krb5_data **new_reply_out)
{
    (void)realm;
    (void)message;
    (void)new_reply_out;
    InTktState *st = (InTktState *)data;
    // Returning the code unchanged lets a failed exchange fail as it would without the hook.
    if (code != 0 || reply == NULL)
        return code;
    // One request can take several exchanges, for instance when the KDC first asks for
    // pre-authentication. Each answer replaces the one before, which leaves the reply that carried
    // the ticket.
    krb5_free_data_contents(context, &st->reply);
    st->reply.magic = KV5M_DATA;
    // malloc(0) may return NULL, which would look like a lack of memory.
    st->reply.data = (char *)malloc(reply->length ? reply->length : 1);
    if (st->reply.data == NULL)
        return ENOMEM;
    memcpy(st->reply.data, reply->data, reply->length);
    st->reply.length = reply->length;
    return 0;
}

// The client's keys for the requested types, asked of the key procedure and
// kept in a private MEMORY keytab that the library reads.
static krb5_error_code collect_keys(krb5_context context, InTktState *st, krb5_enctype *ktypes,
                                    ostrel_key_proc key_proc, krb5_const_pointer keyseed,
                                    krb5_principal client)
{
    static unsigned int serial;
    char name[96];
    // MEMORY keytabs are shared by name within a process, so the serial number and the state's
    // address keep one request from joining the keytab of another.
    snprintf(name, sizeof name, "MEMORY:ostrel.%ld.%u.%p", (long)getpid(), ++serial, (void *)st);
    krb5_error_code code = krb5_kt_resolve(st->ictx, name, &st->keys);
    if (code)
        return code;
    if (ktypes == NULL) {
        code = krb5_get_permitted_enctypes(context, &st->default_etypes);
        if (code)
            return code;
        ktypes = st->default_etypes;
    }
    // The default salt is offered to the key procedure with every type. hwauth_keyproc leaves it
    // alone here, since it fills a salt only for type 0 and the loop below ends at 0.
    code = krb5_principal2salt(context, client, &st->salt);
    if (code)
        return code;

    krb5_error_code first_error = 0;
    int found = 0;
    for (krb5_enctype *e = ktypes; *e != 0; e++) {
        krb5_keyblock *key = NULL;
        code = key_proc(context, *e, &st->salt, keyseed, &key);
        // A type without a key is skipped, as a client seldom has one of every type. With three
        // types and a key only for the last, the first error is remembered but the result is still
        // success; it is returned only when no key was found.
        if (code || key == NULL) {
            if (code && first_error == 0)
                first_error = code;
            continue;
        }
        krb5_keytab_entry entry;
        memset(&entry, 0, sizeof entry);
        // The entry borrows the client and the key's contents and is never freed itself. It is
        // filed under the client with version 0, whatever principal and version the key came from.
        entry.principal = client;
        entry.key = *key;
        code = krb5_kt_add_entry(st->ictx, st->keys, &entry);
        // Released before the result is checked, so the error return does not leak it.
        krb5_free_keyblock(context, key);
        if (code)
            return code;
        found++;
    }
    if (found == 0)
        return first_error ? first_error : KRB5_KT_NOTFOUND;
    return 0;
}

static krb5_error_code set_request_options(InTktState *st, krb5_flags options,
                                           krb5_address *const *addrs, krb5_enctype *ktypes,
                                           krb5_preauthtype *ptypes, const krb5_creds *creds)
{
    krb5_error_code code = krb5_get_init_creds_opt_alloc(st->ictx, &st->opt);
    if (code)
        return code;
    // The options already travel in every request; said here as well, the
    // library's checks of the reply expect them.
    if (options & KDC_OPT_FORWARDABLE)
        krb5_get_init_creds_opt_set_forwardable(st->opt, 1);
    if (options & KDC_OPT_PROXIABLE)
        krb5_get_init_creds_opt_set_proxiable(st->opt, 1);
    // The library wants lifetimes in seconds from now, while creds holds absolute times: an
    // endtime 36000 seconds ahead becomes a lifetime of 36000. A zero or past time sets nothing,
    // which leaves the library's default.
    krb5_timestamp now = (krb5_timestamp)time(NULL);
    if (creds->times.endtime != 0 && creds->times.endtime > now)
        krb5_get_init_creds_opt_set_tkt_life(st->opt, creds->times.endtime - now);
    if ((options & KDC_OPT_RENEWABLE) && creds->times.renew_till > now)
        krb5_get_init_creds_opt_set_renew_life(st->opt, creds->times.renew_till - now);
    if (ktypes != NULL) {
        int n = 0;
        // The caller's lists end with a zero, and the library wants a count without it.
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
        // The reply names the encryption type the KDC chose, and that selects the key among those
        // filed by collect_keys. Version 0 accepts whatever version is stored.
        code = krb5_kt_get_entry(st->ictx, st->keys, client, 0, rep->enc_part.enctype, &entry);
        if (code == 0) {
            code = decrypt_proc(context, &entry.key, decryptarg, rep);
            krb5_free_keytab_entry_contents(st->ictx, &entry);
        }
    }
    // Frees the record and leaves *out untouched, so the caller's pointer stays NULL and nothing
    // is freed twice.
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
    // Pointers are moved, not copied. The old values of these fields are overwritten without being
    // freed, so the caller must not pass in memory that only they refer to.
    creds->keyblock = got->keyblock;
    creds->times = got->times;
    creds->is_skey = got->is_skey;
    creds->ticket_flags = got->ticket_flags;
    creds->addresses = got->addresses;
    creds->ticket = got->ticket;
    creds->second_ticket = got->second_ticket;
    creds->authdata = got->authdata;
    // Clearing the moved pointers keeps krb5_free_cred_contents from freeing what creds now owns.
    // The client and server in got were not moved and are still released there.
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
    // Set before the first check, so that every error return leaves the caller with NULL.
    if (ret_as_reply != NULL)
        *ret_as_reply = NULL;
    if (creds == NULL || creds->client == NULL)
        return EINVAL;

    InTktState st;
    memset(&st, 0, sizeof st);
    // Each later step runs only while code is 0, and all paths from here meet at
    // get_in_tkt_cleanup.
    krb5_error_code code = make_request_context(context, options, &st.overlay, &st.ictx);
    if (code == 0)
        code = collect_keys(context, &st, ktypes, key_proc, keyseed, creds->client);
    if (code == 0)
        code = set_request_options(&st, options, addrs, ktypes, ptypes, creds);
    // Without a server the service stays NULL, which asks the library for a ticket-granting
    // ticket.
    if (code == 0 && creds->server != NULL)
        code = krb5_unparse_name(context, creds->server, &st.service);
    if (code == 0) {
        krb5_timestamp now = (krb5_timestamp)time(NULL);
        // The start is also given relative to now: 600 seconds ahead gives 600, and a zero or past
        // time gives 0, meaning at once.
        krb5_deltat start = creds->times.starttime > now ? creds->times.starttime - now : 0;
        // Must be set before the request goes out, or no reply would be kept for decoded_reply.
        // The hook points at st on this stack, which is sound because ictx is freed before the
        // function returns.
        krb5_set_kdc_recv_hook(st.ictx, keep_reply, &st);
        code = krb5_get_init_creds_keytab(st.ictx, &st.got, creds->client, st.keys, start,
                                          st.service, st.opt);
        st.have_got = code == 0;
    }
    krb5_kdc_rep *reply = NULL;
    // Done before the credentials are taken over, so a reply that cannot be decoded or opened
    // leaves creds as the caller passed it.
    if (code == 0 && ret_as_reply != NULL)
        code = decoded_reply(context, &st, decrypt_proc, decryptarg, creds->client, &reply);
    if (code == 0) {
        take_credentials(creds, &st.got);
        // If storing fails, the error is returned although creds already holds the ticket, and its
        // contents remain the caller's to free.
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

// principal chooses the keytab entries, while creds->client names whose ticket is requested;
// collect_keys files the keys of the first under the second. A NULL keytab means the default one,
// and NULL ktypes the types the caller's context permits.
krb5_error_code krb5_get_in_tkt_with_hwauth(krb5_context context, krb5_flags options,
                                            krb5_address *const *addrs, krb5_enctype *ktypes,
                                            krb5_preauthtype *pre_auth_types, krb5_keytab keytab,
                                            krb5_principal principal, krb5_ccache ccache,
                                            krb5_creds *creds, krb5_kdc_rep **ret_as_reply)
{
    // Can live on the stack because the key procedure uses it only during the call below.
    struct hwauth_keyseed seed;
    seed.keytab = keytab;
    seed.principal = principal;
    return get_in_tkt(context, options | OSTREL_KDC_OPT_HW_AUTH, addrs, ktypes, pre_auth_types,
                      hwauth_keyproc, &seed, krb5_kdc_rep_decrypt_proc, NULL, creds, ccache,
                      ret_as_reply);
}
