// Small Kerberos 5 helpers for the tests: contexts, keytab entries made
// with real random keys, and keytab listings.
#ifndef TESTS_CREDTOOLS_KRB5_HELPERS_H
#define TESTS_CREDTOOLS_KRB5_HELPERS_H

#include <krb5.h>

#include <string>
#include <vector>

namespace credtest {

// A context made after the test's environment (KRB5_CONFIG...) is set.
class Krb5 {
public:
    Krb5();
    ~Krb5();
    Krb5(const Krb5 &) = delete;
    Krb5 &operator=(const Krb5 &) = delete;
    krb5_context ctx() const { return ctx_; }
    std::string message(krb5_error_code code) const;

private:
    krb5_context ctx_ = nullptr;
};

struct KeytabEntry {
    std::string principal;
    unsigned vno;
    krb5_timestamp timestamp;
    krb5_enctype enctype;
    std::string key;
    bool operator==(const KeytabEntry &) const = default;
};

// Adds an entry with a fresh random key of the type; returns the entry.
KeytabEntry add_random_entry(const Krb5 &k, const std::string &keytab, const std::string &principal,
                             unsigned vno, krb5_enctype enctype, krb5_timestamp timestamp);
void add_entry(const Krb5 &k, const std::string &keytab, const KeytabEntry &entry);

// Every entry in the order the keytab holds them; the scan error, if any.
std::vector<KeytabEntry> list_keytab(const Krb5 &k, const std::string &keytab,
                                     krb5_error_code *error = nullptr);

} // namespace credtest

#endif
