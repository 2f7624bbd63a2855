/*
 * Runs a throwaway Kerberos KDC on loopback for the tests. start() makes a temporary directory,
 * picks a port, writes the configuration, creates one database per realm, and launches a single
 * krb5kdc that serves them all. The configuration reaches the Kerberos programs through
 * environment variables, so write_config() must come before any of them is run. KdcEnvironment
 * starts the KDC once and publishes either a pointer to it or the reason it failed.
 */
#include "kdc.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <sstream>

namespace credtest {

// Non-null only after SetUp() has started the KDC; otherwise failure_ holds the reason.
TestKdc *KdcEnvironment::instance_ = nullptr;
std::string KdcEnvironment::failure_;

namespace {

std::string random_password()
{
    std::random_device rd;
    std::string s;
    static const char letters[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    // sizeof counts the terminating NUL, so one is subtracted to keep it out of the password.
    for (int i = 0; i < 24; i++)
        s += letters[rd() % (sizeof letters - 1)];
    return s;
}

} // namespace

TestKdc::TestKdc(std::vector<std::string> realms, std::string default_realm)
    : realms_(std::move(realms)), default_realm_(std::move(default_realm))
{
}

TestKdc::~TestKdc()
{
    // Runs before the members are destroyed, so the daemon is told to end while dir_ still exists.
    stop();
}

std::string TestKdc::write_config()
{
    const std::string &d = dir_->path();
    std::ostringstream kdc, krb5;
    kdc << "[kdcdefaults]\n"
        << "    kdc_listen = 127.0.0.1:" << port_ << "\n"
        << "    kdc_tcp_listen = 127.0.0.1:" << port_ << "\n"
        << "[realms]\n";
    krb5 << "[libdefaults]\n"
         << "    default_realm = " << default_realm_ << "\n"
         << "    dns_lookup_kdc = false\n"
         << "    dns_lookup_realm = false\n"
         << "    rdns = false\n"
         << "    default_ccache_name = FILE:" << d << "/ccache\n"
         << "    default_keytab_name = FILE:" << d << "/default.keytab\n"
         << "[realms]\n";
    // Realms differ only in their subdirectory: realm A keeps its database in A/principal and its
    // stash in A/stash, while clients reach all of them at the same port.
    for (const std::string &r : realms_) {
        kdc << "    " << r << " = {\n"
            << "        database_name = " << d << "/" << r << "/principal\n"
            << "        key_stash_file = " << d << "/" << r << "/stash\n"
            << "        acl_file = " << d << "/kadm5.acl\n"
            << "        master_key_type = aes256-cts-hmac-sha1-96\n"
            << "        supported_enctypes = aes256-cts-hmac-sha1-96:norealm "
               "aes128-cts-hmac-sha1-96:norealm\n"
            << "        max_life = 10h\n"
            << "        max_renewable_life = 7d\n"
            << "    }\n";
        krb5 << "    " << r << " = {\n        kdc = 127.0.0.1:" << port_ << "\n    }\n";
    }
    kdc << "[logging]\n"
        << "    kdc = FILE:" << d << "/kdc.log\n"
        << "    admin_server = FILE:" << d << "/kadmin.log\n"
        << "    default = FILE:" << d << "/krb5lib.log\n";
    try {
        write_file(dir_->file("kdc.conf"), kdc.str());
        write_file(dir_->file("krb5.conf"), krb5.str());
        write_file(dir_->file("kadm5.acl"), "");
    } catch (const std::exception &e) {
        return e.what();
    }
    // These change the whole process, replacing values set before.
    setenv("KRB5_CONFIG", krb5_conf().c_str(), 1);
    setenv("KRB5_KDC_PROFILE", dir_->file("kdc.conf").c_str(), 1);
    return "";
}

ProcResult TestKdc::kadmin(const std::string &realm, const std::string &query) const
{
    // kadmin.local opens the realm's database directly, so it needs neither a password nor a
    // running admin server.
    return run({"kadmin.local", "-r", realm, "-q", query});
}

std::string TestKdc::start()
{
    if (find_program("krb5kdc").empty() || find_program("kdb5_util").empty())
        return "krb5kdc or kdb5_util not installed (krb5-kdc, krb5-admin-server)";
    dir_ = std::make_unique<TempDir>("credtools-kdc");
    // The port is free when chosen but may be taken before krb5kdc binds it, so each attempt picks
    // another and rewrites the configuration.
    for (int attempt = 0; attempt < 5; attempt++) {
        port_ = free_loopback_port();
        std::string err = write_config();
        if (!err.empty())
            return err;
        // The databases don't depend on the port, so later attempts reuse them. With -s the master
        // key is stashed, which lets krb5kdc open them without the random password.
        if (attempt == 0) {
            for (const std::string &r : realms_) {
                mkdir(dir_->file(r).c_str(), 0700);
                ProcResult p = run({"kdb5_util", "-r", r, "create", "-s", "-P", random_password()});
                if (p.status != 0)
                    return "kdb5_util create " + r + ": " + p.err + p.out;
            }
        }
        std::string logfile = dir_->file("kdc.log");
        // The log is appended to, so an old "in use" line would make a different failure look like
        // a port clash.
        unlink(logfile.c_str());
        // With -n the server stays in the foreground, so pid_ remains the process to stop.
        std::vector<std::string> argv = {find_program("krb5kdc"), "-n"};
        for (const std::string &r : realms_) {
            argv.push_back("-r");
            argv.push_back(r);
        }
        std::string out = dir_->file("kdc.out");
        pid_ = spawn_background(argv, out);
        if (pid_ < 0)
            return "fork";
        if (wait_for_text(&pid_, logfile, "commencing operation"))
            return "";
        std::string why = read_file(logfile) + read_file(out);
        stop();
        // Only a port clash is worth another attempt; other errors are returned with the output.
        if (why.find("in use") == std::string::npos)
            return "krb5kdc did not start: " + why;
    }
    return "no free port for the KDC";
}

void TestKdc::stop()
{
    stop_background(&pid_, SIGTERM);
}

void KdcEnvironment::SetUp()
{
    failure_ = kdc_.start();
    instance_ = failure_.empty() ? &kdc_ : nullptr;
    // A failed start is only reported here and doesn't end the run.
    if (!failure_.empty())
        fprintf(stderr, "KDC: %s\n", failure_.c_str());
}

} // namespace credtest
