// A throw-away Kerberos 5 KDC for the tests: realms made with kdb5_util in a
// temporary directory, the KDC on a free loopback port, configuration files
// of its own through KRB5_CONFIG and KRB5_KDC_PROFILE.
#ifndef TESTS_CREDTOOLS_KDC_H
#define TESTS_CREDTOOLS_KDC_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "proc.h"

namespace credtest {

class TestKdc {
public:
    // Keys of every realm are salted without the realm, so one password
    // gives the same key in each realm.
    TestKdc(std::vector<std::string> realms, std::string default_realm);
    ~TestKdc();

    // Writes the configuration, creates the realms, starts the KDC and sets
    // KRB5_CONFIG and KRB5_KDC_PROFILE in this process.  An empty string on
    // success, else what went wrong.
    std::string start();
    void stop();

    // kadmin.local -r realm -q query; the result of the run.
    ProcResult kadmin(const std::string &realm, const std::string &query) const;

    int port() const { return port_; }
    const std::string &dir() const { return dir_->path(); }
    std::string krb5_conf() const { return dir_->file("krb5.conf"); }
    std::string log() const { return read_file(dir_->file("kdc.log")); }

private:
    std::string write_config();

    std::vector<std::string> realms_;
    std::string default_realm_;
    std::unique_ptr<TempDir> dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// A GoogleTest environment that holds one KDC for a whole test program.
class KdcEnvironment : public ::testing::Environment {
public:
    KdcEnvironment(std::vector<std::string> realms, std::string default_realm)
        : kdc_(std::move(realms), std::move(default_realm))
    {
    }
    void SetUp() override;
    void TearDown() override { kdc_.stop(); }
    static TestKdc *kdc() { return instance_; }
    static const std::string &failure() { return failure_; }

private:
    TestKdc kdc_;
    static TestKdc *instance_;
    static std::string failure_;
};

// Fails the test when the KDC did not start, with the reason.
#define REQUIRE_KDC()                                                                        \
    do {                                                                                     \
        if (::credtest::KdcEnvironment::kdc() == nullptr)                                    \
            GTEST_FAIL() << "no KDC: " << ::credtest::KdcEnvironment::failure();             \
    } while (0)

} // namespace credtest

#endif
