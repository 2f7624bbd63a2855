// ostrel: its key procedure on keytabs made here, and whole initial-ticket
// requests against a real KDC, with the requests captured on the wire.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "capture.h"
#include "kdc.h"
#include "krb5_helpers.h"
#include "krb5_private.h"
#include "ostrel.h"

// The library's encoder for a whole ticket, declared with C linkage so that the name matches its
// symbol. The encoding test uses it as the reference.
extern "C" krb5_error_code encode_krb5_ticket(const krb5_ticket *rep, krb5_data **code);

namespace {

const char *const realm = "OSTREL.TEST";

// Two lower-case digits per byte, high half first: 0xa0 gives "a0". Bytes are taken as unsigned,
// since a negative char would index before the table.
std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

// Counts directory entries, so "." and ".." and the descriptor opened for the listing are
// included. That surplus is the same on each call, which makes the result good for comparing two
// counts, not as an exact number.
int open_fds()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}

// Supplies a fresh directory and a keytab name in it, with no file made yet. Tests create their
// own context, so they can set KRB5_KTNAME beforehand.
class KeyProc : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_KDC();
        dir = std::make_unique<credtest::TempDir>("credtools-ostrel");
        keytab = "FILE:" + dir->file("kt");
    }
    // The caller frees the principal. A parse failure is reported but does not stop the test, and
    // null is returned.
    krb5_principal parse(const credtest::Krb5 &k, const std::string &name)
    {
        krb5_principal p = nullptr;
        EXPECT_EQ(krb5_parse_name(k.ctx(), name.c_str(), &p), 0);
        return p;
    }
    std::unique_ptr<credtest::TempDir> dir;
    std::string keytab;
};

// A request with type 0 asks for the salt instead of a key. The expected lengths add up from the
// inside: "host" and "a.b" take 6 and 5 bytes with their headers, 11 or 0b; the sequence header
// makes 13 or 0d; its [1] header makes 15; and the 5 bytes of a003020101 bring the total to 20 or
// 14 in hexadecimal.
TEST_F(KeyProc, SaltRequestGivesThePrincipalNameInDer)
{
    credtest::Krb5 k;
    krb5_principal p = parse(k, "host/a.b@R");
    hwauth_keyseed seed = {nullptr, p};
    // A pointer that is not null, so the checks show that the procedure itself clears it, both on
    // the error and on the salt request. The block it points to is not read.
    krb5_keyblock stale, *key = &stale;
    EXPECT_EQ(hwauth_keyproc(k.ctx(), 0, nullptr, &seed, &key), KRB5_PREAUTH_BAD_TYPE);
    EXPECT_EQ(key, nullptr);

    krb5_data salt = {KV5M_DATA, 0, nullptr};
    key = &stale;
    ASSERT_EQ(hwauth_keyproc(k.ctx(), 0, &salt, &seed, &key), 0);
    EXPECT_EQ(key, nullptr);
    // SEQUENCE { [0] INTEGER 1, [1] SEQUENCE { "host", "a.b" } }; no realm.
    EXPECT_EQ(hex(std::string(salt.data, salt.length)),
              "3014a003020101a10d300b1b04686f73741b03612e62");
    krb5_free_data_contents(k.ctx(), &salt);
    krb5_free_principal(k.ctx(), p);
}

TEST_F(KeyProc, PrincipalNameEncodingMatchesTheLibrarysOwn)
{
    // The library still encodes a principal name inside a ticket (sname,
    // field [2]): the encoding must appear there as it is.
    credtest::Krb5 k;
    // Chosen for the edges of DER. The type 128 needs the two octets 00 80, as 80 alone would be
    // negative, and -130 becomes ff 7e. A length of 127 fits in one octet, 128 takes 81 80, and
    // 300 takes 82 01 2c.
    struct Case {
        std::vector<std::string> components;
        krb5_int32 type;
    } cases[] = {
        {{"krbtgt", "EXAMPLE.ORG"}, KRB5_NT_SRV_INST},
        {{"u"}, 128},         // name type needing a leading zero octet
        {{}, -130},           // no component, negative type
        {{std::string(300, 'x'), std::string(127, 'y'), std::string(128, 'z')}, KRB5_NT_PRINCIPAL},
    };
    for (const Case &c : cases) {
        // These records point into the strings of the case, which outlive both encodings, so
        // nothing here is freed.
        std::vector<krb5_data> data;
        for (const std::string &s : c.components)
            data.push_back({KV5M_DATA, (unsigned)s.size(), const_cast<char *>(s.data())});
        krb5_principal_data principal{};
        principal.magic = KV5M_PRINCIPAL;
        principal.realm = {KV5M_DATA, 1, const_cast<char *>("R")};
        principal.data = data.data();
        principal.length = (krb5_int32)data.size();
        principal.type = c.type;

        krb5_data *ours = nullptr;
        ASSERT_EQ(ostrel_encode_principal_name(&principal, &ours), 0);
        // The server name is what is compared; the encrypted part gets a type and a one-byte
        // placeholder because the ticket has to contain one.
        krb5_ticket ticket{};
        ticket.magic = KV5M_TICKET;
        ticket.server = &principal;
        ticket.enc_part.enctype = ENCTYPE_AES256_CTS_HMAC_SHA1_96;
        ticket.enc_part.ciphertext = {KV5M_DATA, 1, const_cast<char *>("c")};
        krb5_data *theirs = nullptr;
        ASSERT_EQ(encode_krb5_ticket(&ticket, &theirs), 0);
        std::string mine(ours->data, ours->length), lib(theirs->data, theirs->length);
        // The ticket wraps the name in its own fields, so the bytes are searched for inside it
        // rather than compared whole.
        EXPECT_NE(lib.find(mine), std::string::npos) << hex(mine) << " not in " << hex(lib);
        krb5_free_data(k.ctx(), ours);
        krb5_free_data(k.ctx(), theirs);
    }
}

TEST_F(KeyProc, UnsupportedTypesFailBeforeAnyKeytabIsOpened)
{
    // A default keytab that cannot even be resolved: the type check comes
    // first, so only a supported type reaches it.
    setenv("KRB5_KTNAME", "NOSUCHTYPE:x", 1);
    credtest::Krb5 k;
    krb5_principal p = parse(k, "host/a@" + std::string(realm));
    hwauth_keyseed seed = {nullptr, p};
    // With the unusable default keytab in place, an "unsupported type" answer proves that the type
    // was judged before the keytab was resolved.
    for (krb5_enctype type : {999, 1, 3, -7, 0x7fffffff}) {
        krb5_keyblock *key = nullptr;
        EXPECT_EQ(hwauth_keyproc(k.ctx(), type, nullptr, &seed, &key), KRB5_PROG_ETYPE_NOSUPP)
            << "type " << type;
        EXPECT_EQ(key, nullptr);
    }
    // The counterpart: a supported type passes the check, and the bad keytab name is now what
    // fails.
    krb5_keyblock *key = nullptr;
    EXPECT_EQ(hwauth_keyproc(k.ctx(), ENCTYPE_AES256_CTS_HMAC_SHA1_96, nullptr, &seed, &key),
              KRB5_KT_UNKNOWN_TYPE);
    // The variable belongs to the whole process and would otherwise reach later tests.
    unsetenv("KRB5_KTNAME");
    krb5_free_principal(k.ctx(), p);
}

TEST_F(KeyProc, KeyComesFromTheKeytab)
{
    credtest::Krb5 k;
    std::string name = "host/k@" + std::string(realm);
    credtest::KeytabEntry e =
        credtest::add_random_entry(k, keytab, name, 3, ENCTYPE_AES256_CTS_HMAC_SHA1_96, 1000);
    krb5_keytab kt;
    ASSERT_EQ(krb5_kt_resolve(k.ctx(), keytab.c_str(), &kt), 0);
    krb5_principal p = parse(k, name), other = parse(k, "host/other@" + std::string(realm));
    // The seed pairs the keytab to read with the principal to look up. This keytab is the
    // caller's: it serves three requests and is closed at the end of the test.
    hwauth_keyseed seed = {kt, p};

    krb5_keyblock *key = nullptr;
    ASSERT_EQ(hwauth_keyproc(k.ctx(), ENCTYPE_AES256_CTS_HMAC_SHA1_96, nullptr, &seed, &key), 0);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(std::string((const char *)key->contents, key->length), e.key);
    EXPECT_EQ(key->enctype, ENCTYPE_AES256_CTS_HMAC_SHA1_96);
    // The returned key is the caller's to free, structure and contents together.
    krb5_free_keyblock(k.ctx(), key);

    key = nullptr;
    // The principal is there but has no key of this type; the next request has the right type but
    // an absent principal. Both must report "not found" and leave the key null.
    EXPECT_EQ(hwauth_keyproc(k.ctx(), ENCTYPE_AES128_CTS_HMAC_SHA1_96, nullptr, &seed, &key),
              KRB5_KT_NOTFOUND);
    hwauth_keyseed absent = {kt, other};
    EXPECT_EQ(hwauth_keyproc(k.ctx(), ENCTYPE_AES256_CTS_HMAC_SHA1_96, nullptr, &absent, &key),
              KRB5_KT_NOTFOUND);
    EXPECT_EQ(key, nullptr);
    krb5_kt_close(k.ctx(), kt);
    krb5_free_principal(k.ctx(), p);
    krb5_free_principal(k.ctx(), other);
}

TEST_F(KeyProc, NullKeytabOpensTheDefaultForEachRequest)
{
    std::string file = dir->file("default.kt");
    setenv("KRB5_KTNAME", ("FILE:" + file).c_str(), 1);
    credtest::Krb5 k;
    std::string name = "host/d@" + std::string(realm);
    krb5_principal p = parse(k, name);
    hwauth_keyseed seed = {nullptr, p};
    // Taken once the context and principal exist, so a difference later comes from the rounds
    // themselves.
    int fds = open_fds();
    // The second round has a different random key under the same file name, principal and version,
    // so a key or keytab kept from the first round would fail the comparison.
    for (int round = 0; round < 2; round++) {
        // A new default keytab each round: each request reads it afresh.
        unlink(file.c_str());
        credtest::KeytabEntry e = credtest::add_random_entry(k, "FILE:" + file, name, 1,
                                                             ENCTYPE_AES128_CTS_HMAC_SHA1_96, 5);
        krb5_keyblock *key = nullptr;
        ASSERT_EQ(hwauth_keyproc(k.ctx(), ENCTYPE_AES128_CTS_HMAC_SHA1_96, nullptr, &seed, &key), 0);
        EXPECT_EQ(std::string((const char *)key->contents, key->length), e.key);
        krb5_free_keyblock(k.ctx(), key);
        // With a null keytab in the seed the caller has no handle to close, so the procedure has
        // to close what it opened.
        EXPECT_EQ(open_fds(), fds) << "default keytab left open";
    }
    unsetenv("KRB5_KTNAME");
    krb5_free_principal(k.ctx(), p);
}

// --- whole requests against the KDC

class InitialTicket : public KeyProc {
protected:
    // A principal of the realm and a keytab holding its current keys.
    void make_principal(const std::string &name, const std::string &attributes)
    {
        credtest::TestKdc *kdc = credtest::KdcEnvironment::kdc();
        credtest::ProcResult r = kdc->kadmin(realm, "addprinc -randkey " + attributes + " " + name);
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        // ktadd without -norandkey makes the keys anew and writes them to the keytab, so the
        // database and the file agree afterwards.
        r = kdc->kadmin(realm, "ktadd -k " + dir->file("kt") + " " + name);
        ASSERT_EQ(r.status, 0) << r.err << r.out;
    }

    struct Outcome {
        krb5_error_code code;
        std::vector<uint32_t> options; // of every AS-REQ on the wire
        bool stored;                   // the ticket reached the cache
        bool reply_decrypted;
    };

    // Makes one complete initial-ticket request with its own context and a new memory cache, then
    // gathers what was sent, whether the reply was decrypted and whether the ticket was stored. An
    // error from the request itself is returned for the test to judge, while setup mistakes are
    // reported here.
    Outcome request(const std::string &name, krb5_flags options, bool capturing = true)
    {
        credtest::Krb5 k;
        credtest::Capture capture;
        // The capture must be running before the request is sent, or the first AS-REQ would be
        // missed.
        if (capturing) {
            EXPECT_EQ(capture.start(credtest::KdcEnvironment::kdc()->port(), dir->path()), "");
        }
        krb5_keytab kt = nullptr;
        krb5_ccache cc = nullptr;
        krb5_creds creds{};
        EXPECT_EQ(krb5_kt_resolve(k.ctx(), keytab.c_str(), &kt), 0);
        EXPECT_EQ(krb5_parse_name(k.ctx(), (name + "@" + realm).c_str(), &creds.client), 0);
        std::string tgs = std::string("krbtgt/") + realm + "@" + realm;
        EXPECT_EQ(krb5_parse_name(k.ctx(), tgs.c_str(), &creds.server), 0);
        // A unique memory cache starts without tickets, so one found afterwards came from this
        // request.
        EXPECT_EQ(krb5_cc_new_unique(k.ctx(), "MEMORY", nullptr, &cc), 0);
        EXPECT_EQ(krb5_cc_initialize(k.ctx(), cc, creds.client), 0);

        krb5_kdc_rep *reply = nullptr;
        Outcome o{};
        o.code = krb5_get_in_tkt_with_hwauth(k.ctx(), options, nullptr, nullptr, nullptr, kt,
                                             creds.client, cc, &creds, &reply);
        if (capturing)
            o.options = capture.as_request_options();
        // The library keeps the decrypted part of a reply in enc_part2; null there means that the
        // reply was not opened.
        o.reply_decrypted = reply != nullptr && reply->enc_part2 != nullptr;
        if (o.code == 0) {
            EXPECT_GT(creds.ticket.length, 0u);
            EXPECT_GT(creds.times.endtime, creds.times.authtime);
            EXPECT_NE(creds.keyblock.length, 0u);
        }
        // The search pattern borrows the client and server names from creds, so it is not freed
        // itself, and creds must live until the search is done.
        krb5_creds match{}, found{};
        match.client = creds.client;
        match.server = creds.server;
        o.stored = krb5_cc_retrieve_cred(k.ctx(), cc, 0, &match, &found) == 0;
        if (o.stored)
            krb5_free_cred_contents(k.ctx(), &found);
        if (reply)
            krb5_free_kdc_rep(k.ctx(), reply);
        // Frees the client and server names as well, which were parsed into creds above.
        krb5_free_cred_contents(k.ctx(), &creds);
        krb5_cc_destroy(k.ctx(), cc);
        krb5_kt_close(k.ctx(), kt);
        return o;
    }
};

TEST_F(InitialTicket, HardwareAuthenticationOptionIsSent)
{
    make_principal("host/plain.ostrel.test", "");
    Outcome o = request("host/plain.ostrel.test", KDC_OPT_FORWARDABLE);
    ASSERT_EQ(o.code, 0) << credtest::Krb5().message(o.code);
    EXPECT_TRUE(o.stored);
    EXPECT_TRUE(o.reply_decrypted);
    ASSERT_FALSE(o.options.empty()) << "no AS-REQ captured";
    // The caller's own flag must survive beside the added one, in each request captured.
    for (uint32_t opts : o.options) {
        EXPECT_EQ(opts & OSTREL_KDC_OPT_HW_AUTH, (uint32_t)OSTREL_KDC_OPT_HW_AUTH) << std::hex << opts;
        EXPECT_EQ(opts & KDC_OPT_FORWARDABLE, (uint32_t)KDC_OPT_FORWARDABLE) << std::hex << opts;
    }
}

TEST_F(InitialTicket, PreauthenticatedRequestCarriesTheOptionToo)
{
    make_principal("host/preauth.ostrel.test", "+requires_preauth");
    // No options are passed, so the hardware bit seen on the wire was added by the function under
    // test.
    Outcome o = request("host/preauth.ostrel.test", 0);
    ASSERT_EQ(o.code, 0) << credtest::Krb5().message(o.code);
    EXPECT_TRUE(o.stored);
    // The first request is answered with a demand for pre-authentication,
    // the second carries it: both ask for hardware authentication.
    ASSERT_GE(o.options.size(), 2u);
    for (uint32_t opts : o.options)
        EXPECT_EQ(opts & OSTREL_KDC_OPT_HW_AUTH, (uint32_t)OSTREL_KDC_OPT_HW_AUTH) << std::hex << opts;
}

// Two ways for an old key to fail. With pre-authentication required, the KDC refuses data made
// with the old key; without it, the KDC sends a reply encrypted in the new key, which the old one
// cannot open. Either way no ticket may reach the cache, though a request was sent.
TEST_F(InitialTicket, WrongOrMissingKeysFail)
{
    make_principal("host/stale.ostrel.test", "+requires_preauth");
    make_principal("host/stale2.ostrel.test", "");
    // New keys in the database; the keytab keeps the old ones.
    for (const char *name : {"host/stale.ostrel.test", "host/stale2.ostrel.test"}) {
        // cpw changes the database alone, leaving the keytab with the keys from make_principal.
        credtest::ProcResult r =
            credtest::KdcEnvironment::kdc()->kadmin(realm, std::string("cpw -randkey ") + name);
        ASSERT_EQ(r.status, 0) << r.err;
        Outcome o = request(name, 0);
        EXPECT_NE(o.code, 0) << name;
        EXPECT_FALSE(o.stored) << name;
        EXPECT_FALSE(o.options.empty()) << name;
    }
    // No key at all: nothing is sent.
    Outcome o = request("host/none.ostrel.test", 0, false);
    EXPECT_EQ(o.code, KRB5_KT_NOTFOUND);
    EXPECT_EQ(credtest::KdcEnvironment::kdc()->log().find("host/none.ostrel.test"), std::string::npos);
}

} // namespace

// One realm is enough here, and it is also the default realm of the configuration.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new credtest::KdcEnvironment({realm}, realm));
    return RUN_ALL_TESTS();
}
