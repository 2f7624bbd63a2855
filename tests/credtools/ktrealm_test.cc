// ktrealm: keytabs made with the library and with the KDC's own tools,
// changed by the program, read back; the moved entries then get tickets
// from the KDC of the new realm.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "kdc.h"
#include "krb5_helpers.h"

namespace {

const std::string ktrealm = std::string(CREDTOOLS_BIN_DIR) + "/ktrealm";
const krb5_enctype aes256 = ENCTYPE_AES256_CTS_HMAC_SHA1_96;
const krb5_enctype aes128 = ENCTYPE_AES128_CTS_HMAC_SHA1_96;

std::string with_realm(const std::string &principal, const std::string &realm)
{
    return principal.substr(0, principal.find('@') + 1) + realm;
}

// The library stamps each entry it adds with the time of the addition, so
// copies are compared on everything but the time.
std::vector<credtest::KeytabEntry> untimed(std::vector<credtest::KeytabEntry> entries)
{
    for (credtest::KeytabEntry &e : entries)
        e.timestamp = 0;
    return entries;
}

// Gives each test an empty temporary directory and a keytab name in it. The context is a member,
// so it is made with the fixture, after the global environment has been set up.
class Ktrealm : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here returns from SetUp, and GoogleTest then skips the test body, so the
        // tests may rely on the KDC and on dir.
        REQUIRE_KDC();
        dir = std::make_unique<credtest::TempDir>("credtools-ktrealm");
        path = dir->file("kt");
        // The library and the program are given the typed name; the bare path serves for unlink
        // and for building other names.
        name = "FILE:" + path;
    }

    // Entries with distinct version numbers and keys; what the keytab holds.
    std::vector<credtest::KeytabEntry> fill(const std::vector<std::string> &principals,
                                            krb5_enctype type = aes256)
    {
        // Version numbers start at 3: three principals get 3, 4 and 5. The result is read back
        // from the file rather than collected from the additions, so it carries the times the
        // library really stored.
        unsigned n = 0;
        for (const std::string &p : principals)
            credtest::add_random_entry(k, name, p, ++n + 2, type, 0);
        return contents();
    }

    credtest::ProcResult run(const std::vector<std::string> &args,
                             const std::vector<std::string> &env = {})
    {
        std::vector<std::string> argv = {ktrealm};
        argv.insert(argv.end(), args.begin(), args.end());
        return credtest::run(argv, env);
    }

    std::vector<credtest::KeytabEntry> contents() { return credtest::list_keytab(k, name); }

    credtest::Krb5 k;
    std::unique_ptr<credtest::TempDir> dir;
    std::string path, name;
};

TEST_F(Ktrealm, CopiesEveryOldEntryIntoTheNewRealm)
{
    fill({"host/a@OLD.TEST", "host/b@OLD.TEST", "HTTP/a@OLD.TEST"});
    // A second key for a principal already present, with another version and type, so the copy
    // must work per entry and not per principal.
    credtest::add_random_entry(k, name, "host/a@OLD.TEST", 9, aes128, 0);
    std::vector<credtest::KeytabEntry> before = contents();

    credtest::ProcResult r = run({"-n", "NEW.TEST", name});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // The old entries stay; a copy of each follows, in the order read, with
    // the same version number, type and key.
    std::vector<credtest::KeytabEntry> after = contents();
    ASSERT_EQ(after.size(), 2 * before.size());
    // Compared with the timestamps included: the old entries must be left exactly as they were,
    // not rewritten.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
    std::vector<credtest::KeytabEntry> expected = untimed(before);
    for (credtest::KeytabEntry &e : expected)
        e.principal = with_realm(e.principal, "NEW.TEST");
    // The tail after the old entries. With four entries before, it is places 4 to 7 of eight.
    EXPECT_EQ(untimed({after.begin() + (long)before.size(), after.end()}), expected);
}

TEST_F(Ktrealm, VerboseRunWithTheDefaultRealm)
{
    fill({"host/a@OLD.TEST", "host/b@OLD.TEST"});
    // No -n: the new realm is the configuration's default, NEW.TEST.
    credtest::ProcResult r = run({"-v", name});
    ASSERT_EQ(r.status, 0) << r.err;
    // The progress line goes to standard error and the results go to standard output, so the two
    // are checked apart.
    EXPECT_EQ(r.err, "Scanning contents of " + name + " ...\n");
    EXPECT_EQ(r.out, "Found 2 keytab entries in old realm OLD.TEST\nFinished successfully.\n");
    EXPECT_EQ(contents().size(), 4u);
    // Places 0 and 1 are the old entries and 2 and 3 their copies, so the last is the copy of
    // host/b.
    EXPECT_EQ(contents()[3].principal, "host/b@NEW.TEST");
}

// Runs one table of keytab contents and options. What counts is the order in which realms are met:
// OLD, OTHER without -o is refused with status 1, while OLD, NEW, OTHER stops at the new realm
// with status 0. In both cases nothing is added to the keytab.
TEST_F(Ktrealm, RealmScenarios)
{
    const std::string multiple = "Multiple realms in keytab file.  Choose old realm explicitly.\n";
    // Serves as a marker in the table as well as text: the loop completes it with the keytab name
    // and a full stop, since the name differs from run to run.
    const std::string present = "New realm NEW.TEST is already present in keytab ";
    struct Case {
        const char *what;
        std::vector<std::string> principals;
        std::vector<std::string> options;
        int status;
        std::string out, err;
        std::vector<std::string> added; // principals of the copies
    } cases[] = {
        {"two realms, none chosen", {"a@OLD.TEST", "b@OTHER.TEST", "c@OLD.TEST"}, {}, 1, "",
         multiple, {}},
        {"two realms, old chosen", {"a@OLD.TEST", "b@OTHER.TEST", "c@OLD.TEST"},
         {"-o", "OLD.TEST"}, 0, "", "", {"a@NEW.TEST", "c@NEW.TEST"}},
        {"old realm taken from the first entry", {"b@OTHER.TEST", "a@OLD.TEST"},
         {"-o", "OLD.TEST"}, 0, "", "", {"a@NEW.TEST"}},
        {"new realm met before the second realm", {"a@OLD.TEST", "n@NEW.TEST", "b@OTHER.TEST"},
         {}, 0, present, "", {}},
        {"new realm after others, old chosen", {"a@OLD.TEST", "b@OTHER.TEST", "n@NEW.TEST"},
         {"-o", "OLD.TEST"}, 0, present, "", {}},
        {"only the new realm", {"n@NEW.TEST"}, {}, 0, present, "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from a missing file, because fill would otherwise append to the
        // previous case's entries. On the first pass there is nothing to remove and the result is
        // ignored.
        unlink(path.c_str());
        std::vector<credtest::KeytabEntry> before = fill(c.principals);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-n", "NEW.TEST", name});
        credtest::ProcResult r = run(args);
        EXPECT_EQ(r.status, c.status);
        std::string out = c.out == present ? present + name + ".\n" : c.out;
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, c.err);
        std::vector<credtest::KeytabEntry> after = contents();
        // Fatal on purpose: the comparisons below index the list by these sizes and would run past
        // its end if copies were absent.
        ASSERT_EQ(after.size(), before.size() + c.added.size());
        EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
        // Copies are expected in keytab order with other realms left out: from a@OLD, b@OTHER,
        // c@OLD come a@NEW and c@NEW, at places 3 and 4.
        for (size_t i = 0; i < c.added.size(); i++)
            EXPECT_EQ(after[before.size() + i].principal, c.added[i]);
    }
}

TEST_F(Ktrealm, EmptyKeytabAndGrowth)
{
    // A keytab file with no entry left in it.
    credtest::KeytabEntry e = credtest::add_random_entry(k, name, "x@OLD.TEST", 1, aes256, 1);
    krb5_keytab kt;
    ASSERT_EQ(krb5_kt_resolve(k.ctx(), name.c_str(), &kt), 0);
    // Zeroed, then given the principal, version and type that identify the entry to remove; the
    // key itself is not needed.
    krb5_keytab_entry entry{};
    krb5_parse_name(k.ctx(), e.principal.c_str(), &entry.principal);
    entry.vno = 1;
    entry.key.enctype = aes256;
    ASSERT_EQ(krb5_kt_remove_entry(k.ctx(), kt, &entry), 0);
    krb5_free_principal(k.ctx(), entry.principal);
    krb5_kt_close(k.ctx(), kt);
    ASSERT_TRUE(contents().empty());
    credtest::ProcResult r = run({"-v", "-n", "NEW.TEST", name});
    EXPECT_EQ(r.status, 0) << r.err;
    // With no entry there is no old realm to name, so "(none)" is printed; the run still succeeds
    // and adds nothing.
    EXPECT_EQ(r.out, "Found 0 keytab entries in old realm (none)\nFinished successfully.\n");
    EXPECT_TRUE(contents().empty());

    // 25 entries: the list grows past its first 10 and 20 places.
    unlink(path.c_str());
    std::vector<std::string> many;
    for (int i = 0; i < 25; i++)
        many.push_back("svc/h" + std::to_string(i) + "@OLD.TEST");
    std::vector<credtest::KeytabEntry> before = fill(many, aes128);
    r = run({"-v", "-n", "NEW.TEST", name});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Found 25 keytab entries in old realm OLD.TEST\n"), std::string::npos);
    std::vector<credtest::KeytabEntry> after = contents();
    // 25 old entries and 25 copies. A failed size check stops the test before the iterator
    // arithmetic below.
    ASSERT_EQ(after.size(), 50u);
    std::vector<credtest::KeytabEntry> moved = untimed(before);
    for (credtest::KeytabEntry &e : moved)
        e.principal = with_realm(e.principal, "NEW.TEST");
    EXPECT_EQ(untimed({after.begin() + 25, after.end()}), moved);
}

TEST_F(Ktrealm, DefaultKeytabAndWritableName)
{
    // Without an operand the default keytab is used.
    fill({"a@OLD.TEST"});
    // The keytab is named through the environment of this run, so the command line holds no
    // operand.
    credtest::ProcResult r = run({"-n", "NEW.TEST"}, {"KRB5_KTNAME=" + name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(contents().size(), 2u);
    // A name already of the writable type is used as it is.
    unlink(path.c_str());
    fill({"a@OLD.TEST"});
    r = run({"-n", "NEW.TEST", "WRFILE:" + path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(contents().size(), 2u);
}

// Checks the messages and the exit status of 1. Option mistakes are compared in full, as their
// text is fixed; library failures are compared by their beginning and end.
TEST_F(Ktrealm, Errors)
{
    const std::string usage = "Usage: ktrealm [-v] [-o OLDREALM] [-n NEWREALM] [keytab]\n"
                              " -v => verbose mode.\n"
                              " Default OLDREALM is the unique realm already in keytab.\n"
                              " Default NEWREALM is this node's default realm.\n"
                              " Default filename is system keytab file.\n";
    // The first line names the program as the usage line does, however it
    // was started.
    credtest::ProcResult r = run({"-x", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ktrealm: invalid option -- 'x'\n" + usage);
    r = run({"-o"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ktrealm: option requires an argument -- 'o'\n" + usage);

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        // What follows the library's own error text, which the test leaves open. For an unknown
        // keytab type, the message must start with "ktrealm: " and end with " while resolving
        // keytab NOSUCHTYPE:x".
        std::string tail;
    } cases[] = {
        {{"-n", "NEW.TEST", "NOSUCHTYPE:x"}, {}, " while resolving keytab NOSUCHTYPE:x\n"},
        {{"-n", "NEW.TEST", "FILE:" + dir->file("missing/kt")}, {}, " while preparing to scan keytab\n"},
        {{name}, {"KRB5_CONFIG=" + dir->file("empty.conf")}, " while getting local realm\n"},
        {{"-n", "NEW.TEST", "FILE:" + std::string(5000, 'k')}, {}, " while getting keytab name\n"},
    };
    // An empty configuration has no default realm, and the case that uses it passes no -n, so the
    // program has to look for one and fail. The table holds just the path, so writing the file
    // here, before the loop, is early enough.
    credtest::write_file(dir->file("empty.conf"), "");
    for (const Case &c : cases) {
        r = run(c.args, c.env);
        EXPECT_EQ(r.status, 1) << c.tail;
        EXPECT_EQ(r.err.rfind("ktrealm: ", 0), 0u) << r.err;
        // Keeps the subtraction below from wrapping round when the message is shorter than the
        // expected tail.
        ASSERT_GE(r.err.size(), c.tail.size());
        EXPECT_EQ(r.err.substr(r.err.size() - c.tail.size()), c.tail) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// Follows an entry from the old realm to a ticket in the new one: same principal and password in
// both realms, keys exported from OLD.TEST, realm changed by the program, then kinit with the
// copied entry.
TEST_F(Ktrealm, MovedEntriesGetTicketsInTheNewRealm)
{
    credtest::TestKdc *kdc = credtest::KdcEnvironment::kdc();
    // One password in both realms: keys salted without the realm agree.
    std::random_device rd;
    std::string password = "pw-" + std::to_string(rd()) + "-" + std::to_string(rd());
    const std::string who = "host/move.ktrealm.test";
    for (const char *realm : {"OLD.TEST", "NEW.TEST"}) {
        credtest::ProcResult p = kdc->kadmin(realm, "addprinc -pw " + password + " " + who);
        ASSERT_EQ(p.status, 0) << p.err << p.out;
    }
    // Without -norandkey, ktadd would replace the password's keys with random ones in OLD.TEST,
    // and the copies would no longer match the keys held by NEW.TEST.
    credtest::ProcResult p = kdc->kadmin("OLD.TEST", "ktadd -norandkey -k " + path + " " + who);
    ASSERT_EQ(p.status, 0) << p.err << p.out;

    std::string cc = "FILE:" + dir->file("cc");
    std::string client = who + "@NEW.TEST";
    // This must fail first; otherwise the later success would not show that the copied entry made
    // the difference.
    p = credtest::run({"kinit", "-k", "-t", name, "-c", cc, client});
    ASSERT_NE(p.status, 0) << "the new realm's entry should not exist yet";

    credtest::ProcResult r = run({"-o", "OLD.TEST", "-n", "NEW.TEST", name});
    ASSERT_EQ(r.status, 0) << r.err;
    p = credtest::run({"klist", "-k", "-e", name});
    ASSERT_EQ(p.status, 0) << p.err;
    // Both key types exported by ktadd must have been copied, with version number 1 as in the old
    // realm.
    EXPECT_NE(p.out.find("   1 " + client + " (aes256-cts-hmac-sha1-96)"), std::string::npos)
        << p.out;
    EXPECT_NE(p.out.find("   1 " + client + " (aes128-cts-hmac-sha1-96)"), std::string::npos)
        << p.out;

    p = credtest::run({"kinit", "-k", "-t", name, "-c", cc, client});
    ASSERT_EQ(p.status, 0) << p.err << kdc->log();
    p = credtest::run({"klist", "-c", cc});
    EXPECT_NE(p.out.find("Default principal: " + client), std::string::npos) << p.out;
    // The ticket-granting ticket is issued by the new realm, so its KDC accepted the moved key.
    EXPECT_NE(p.out.find("krbtgt/NEW.TEST@NEW.TEST"), std::string::npos) << p.out;
}

} // namespace

// NEW.TEST is the default realm because the run without -n expects its copies there. GoogleTest
// takes ownership of the environment and deletes it.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(
        new credtest::KdcEnvironment({"OLD.TEST", "NEW.TEST", "OTHER.TEST"}, "NEW.TEST"));
    return RUN_ALL_TESTS();
}
