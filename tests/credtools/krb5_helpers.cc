/*
 * Wraps the krb5 library for the tests: a context owned by an object, and keytab entries carried
 * as plain C++ values whose key is a byte string. Writing goes from a random key through a
 * KeytabEntry to the library; listing walks a cursor and copies an entry out before freeing the
 * library's memory. Failures to make a context or add an entry throw std::runtime_error, while a
 * listing hands back its error code.
 */
#include "krb5_helpers.h"

#include <stdexcept>

namespace credtest {

Krb5::Krb5()
{
    krb5_error_code code = krb5_init_context(&ctx_);
    if (code)
        throw std::runtime_error("krb5_init_context failed");
}

Krb5::~Krb5()
{
    krb5_free_context(ctx_);
}

std::string Krb5::message(krb5_error_code code) const
{
    // The text belongs to the library, so it is copied before it is released; a null message
    // becomes "?".
    const char *m = krb5_get_error_message(ctx_, code);
    std::string s = m ? m : "?";
    krb5_free_error_message(ctx_, m);
    return s;
}

void add_entry(const Krb5 &k, const std::string &keytab, const KeytabEntry &e)
{
    krb5_keytab kt;
    if (krb5_kt_resolve(k.ctx(), keytab.c_str(), &kt))
        throw std::runtime_error("resolve " + keytab);
    krb5_keytab_entry entry{};
    if (krb5_parse_name(k.ctx(), e.principal.c_str(), &entry.principal))
        throw std::runtime_error("parse " + e.principal);
    entry.vno = e.vno;
    entry.timestamp = e.timestamp;
    entry.key.magic = KV5M_KEYBLOCK;
    entry.key.enctype = e.enctype;
    entry.key.length = (unsigned)e.key.size();
    // The entry borrows the bytes of e.key; hence just the principal is freed below, not the key.
    entry.key.contents = (krb5_octet *)e.key.data();
    krb5_error_code code = krb5_kt_add_entry(k.ctx(), kt, &entry);
    krb5_free_principal(k.ctx(), entry.principal);
    krb5_kt_close(k.ctx(), kt);
    // Checked after the releases, so a failed addition frees the principal and closes the keytab
    // too.
    if (code)
        throw std::runtime_error("add entry: " + k.message(code));
}

KeytabEntry add_random_entry(const Krb5 &k, const std::string &keytab, const std::string &principal,
                             unsigned vno, krb5_enctype enctype, krb5_timestamp timestamp)
{
    krb5_keyblock key;
    if (krb5_c_make_random_key(k.ctx(), enctype, &key))
        throw std::runtime_error("random key");
    KeytabEntry e{principal, vno, timestamp, enctype,
                  std::string((const char *)key.contents, key.length)};
    krb5_free_keyblock_contents(k.ctx(), &key);
    add_entry(k, keytab, e);
    return e;
}

std::vector<KeytabEntry> list_keytab(const Krb5 &k, const std::string &keytab,
                                     krb5_error_code *error)
{
    std::vector<KeytabEntry> out;
    krb5_keytab kt = nullptr;
    krb5_error_code code = krb5_kt_resolve(k.ctx(), keytab.c_str(), &kt);
    krb5_kt_cursor cursor;
    if (code == 0 && (code = krb5_kt_start_seq_get(k.ctx(), kt, &cursor)) == 0) {
        krb5_keytab_entry entry;
        while ((code = krb5_kt_next_entry(k.ctx(), kt, &entry, &cursor)) == 0) {
            char *name = nullptr;
            krb5_unparse_name(k.ctx(), entry.principal, &name);
            out.push_back({name ? name : "", entry.vno, entry.timestamp, entry.key.enctype,
                           std::string((const char *)entry.key.contents, entry.key.length)});
            krb5_free_unparsed_name(k.ctx(), name);
            krb5_free_keytab_entry_contents(k.ctx(), &entry);
        }
        // Reaching the end is the normal way out of the loop and counts as success; another code
        // is kept, and the entries read before it are still returned.
        if (code == KRB5_KT_END)
            code = 0;
        krb5_kt_end_seq_get(k.ctx(), kt, &cursor);
    }
    if (kt)
        krb5_kt_close(k.ctx(), kt);
    if (error)
        *error = code;
    return out;
}

} // namespace credtest
