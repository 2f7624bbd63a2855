// zvqpasswd: its DES against standard DES, and the program driven through
// a real pseudo-terminal.
#include <gtest/gtest.h>
#include <grp.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "des.h"
#include "oracle.h"
#include "proc.h"
#include "zvqpasswd.h"

using credtest::Block;

namespace {

Block ours(const Block &key, const Block &in, int mode)
{
    des_schedule_key(key.data(), mode);
    Block out;
    des_crypt_block(in.data(), out.data());
    return out;
}

Block hex_block(const char *hex)
{
    Block b;
    for (int i = 0; i < 8; i++)
        b[i] = (uint8_t)std::stoul(std::string(hex + 2 * i, 2), nullptr, 16);
    return b;
}

TEST(ZvqDes, KnownAnswerWithBitReversedKey)
{
    // The FIPS worked example, with each key byte given in this cipher's
    // bit order.
    Block key = credtest::reverse_bits(hex_block("133457799BBCDFF1"));
    EXPECT_EQ(ours(key, hex_block("0123456789ABCDEF"), DES_ENCRYPT), hex_block("85E813540F0AB405"));
    EXPECT_EQ(ours(key, hex_block("85E813540F0AB405"), DES_DECRYPT), hex_block("0123456789ABCDEF"));
}

TEST(ZvqDes, EqualsStandardDesUnderReversedKeyBytes)
{
    // Zero key: the same as standard DES.  Only the least significant bit
    // set: standard DES with only the most significant bit set.
    Block zero{}, lsb, msb;
    lsb.fill(0x01);
    msb.fill(0x80);
    Block plain = hex_block("0123456789ABCDEF");
    EXPECT_EQ(ours(zero, plain, DES_ENCRYPT), credtest::standard_des(zero, plain, true));
    EXPECT_EQ(ours(lsb, plain, DES_ENCRYPT), credtest::standard_des(msb, plain, true));
    EXPECT_NE(ours(lsb, plain, DES_ENCRYPT), credtest::standard_des(lsb, plain, true));

    std::mt19937 rng(9103);
    for (int i = 0; i < 200; i++) {
        Block key, in;
        for (auto &b : key)
            b = (uint8_t)rng();
        for (auto &b : in)
            b = (uint8_t)rng();
        Block enc = ours(key, in, DES_ENCRYPT);
        ASSERT_EQ(enc, credtest::standard_des(credtest::reverse_bits(key), in, true)) << "case " << i;
        ASSERT_EQ(ours(key, enc, DES_DECRYPT), in) << "case " << i;
    }
}

TEST(ZvqDes, SavedScheduleRestoresTheKey)
{
    Block k1 = hex_block("0E329232EA6D0D73"), k2 = hex_block("FEDCBA9876543210");
    Block in = hex_block("8787878787878787"), a, b;
    uint32_t saved[DES_SCHEDULE_WORDS];
    des_schedule_key(k1.data(), DES_ENCRYPT);
    des_save_schedule(saved);
    des_crypt_block(in.data(), a.data());
    des_schedule_key(k2.data(), DES_ENCRYPT);
    des_load_schedule(saved);
    des_crypt_block(in.data(), b.data());
    EXPECT_EQ(a, b);
    // In place, as the password file is encrypted.
    Block c = in;
    des_crypt_block(c.data(), c.data());
    EXPECT_EQ(c, a);
}

// --- the program

const std::string zvq = std::string(CREDTOOLS_BIN_DIR) + "/zvqpasswd";

credtest::ProcResult run_zvq(const std::vector<std::string> &args, const std::string &home,
                             const std::vector<std::string> &answers,
                             const std::function<void()> &setup = {})
{
    std::vector<std::string> argv = {zvq};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<credtest::PtyStep> steps;
    for (size_t i = 0; i < answers.size(); i++)
        steps.push_back({i % 2 == 0 ? "Password: " : "Verify:   ", answers[i]});
    return credtest::run_pty(argv, {"HOME=" + home}, steps, setup);
}

std::string decrypt_file(const std::string &bytes)
{
    Block key;
    for (int i = 0; i < 8; i++)
        key[i] = password_file_key[i];
    Block in{};
    for (size_t i = 0; i < 8 && i < bytes.size(); i++)
        in[i] = (uint8_t)bytes[i];
    // Standard DES under the key's reversed bytes is the file's cipher.
    Block out = credtest::standard_des(credtest::reverse_bits(key), in, false);
    return std::string(out.begin(), out.end());
}

size_t count(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        n++;
    return n;
}

class ZvqPasswd : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = std::make_unique<credtest::TempDir>("credtools-zvq");
        home = dir->path();
        mkdir((home + "/.zvq").c_str(), 0700);
        file = home + "/.zvq/passwd";
    }
    std::unique_ptr<credtest::TempDir> dir;
    std::string home, file;
};

TEST_F(ZvqPasswd, KeyIsTheRemoteDesktopServersKey)
{
    const uint8_t expected[8] = {23, 82, 107, 6, 35, 78, 88, 7};
    EXPECT_EQ(0, memcmp(password_file_key, expected, 8));
}

TEST_F(ZvqPasswd, WritesEightEncryptedBytesWithMode0600)
{
    credtest::ProcResult r = run_zvq({}, home, {"secret1", "secret1"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("secret1"), std::string::npos) << "password echoed: " << r.out;
    std::string bytes = credtest::read_file(file);
    ASSERT_EQ(bytes.size(), 8u);
    EXPECT_EQ(decrypt_file(bytes), std::string("secret1\0", 8));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // No salt: the same password gives the same bytes, here over an
    // existing longer file of another mode, given as the argument.
    std::string other = home + "/other";
    credtest::write_file(other, "previous content, longer than eight", 0644);
    r = run_zvq({other}, "/nonexistent", {"secret1", "secret1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(credtest::read_file(other), bytes);
    ASSERT_EQ(stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ZvqPasswd, PasswordRules)
{
    // Six characters are enough; five are refused after one prompt.
    credtest::ProcResult r = run_zvq({}, home, {"abcdef", "abcdef"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decrypt_file(credtest::read_file(file)), std::string("abcdef\0\0", 8));

    unlink(file.c_str());
    r = run_zvq({}, home, {"abcde"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Password too short\n");
    EXPECT_EQ(count(r.out, "Password: "), 1u);
    EXPECT_EQ(access(file.c_str(), F_OK), -1);

    // Only eight characters count, before the comparison too.
    r = run_zvq({}, home, {"0123456789", "01234567xy"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decrypt_file(credtest::read_file(file)), "01234567");
}

TEST_F(ZvqPasswd, MismatchAsksAgain)
{
    credtest::ProcResult r = run_zvq({}, home, {"first-one", "other-one", "second", "second"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "They don't match. Try again.\n\n");
    EXPECT_EQ(count(r.out, "Password: "), 2u);
    EXPECT_EQ(decrypt_file(credtest::read_file(file)), std::string("second\0\0", 8));
}

TEST_F(ZvqPasswd, CommandLineAndEnvironmentErrors)
{
    credtest::ProcResult r = credtest::run({zvq, "a", "b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Usage: " + zvq + " [file]\n");

    r = credtest::run({zvq}, {"HOME"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: no HOME environment variable\n");

    // Paths that do not fit are refused before any prompt.
    std::string long_home = "/" + std::string(260, 'h');
    r = run_zvq({}, long_home, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("too long"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Password"), std::string::npos);
    r = run_zvq({"/" + std::string(300, 'p')}, home, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("longer than 267"), std::string::npos) << r.err;

    // Without a terminal getpass has nothing to read.
    r = credtest::run({zvq}, {"HOME=" + home}, [] { setsid(); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Password: \nCan't get password: not a tty?\n");
}

TEST_F(ZvqPasswd, UnwritableFileIsReportedAndLeftAsItWas)
{
    // The default path's directory is missing.
    std::string nodir = home + "/empty";
    mkdir(nodir.c_str(), 0700);
    credtest::ProcResult r = run_zvq({}, nodir, {"secret1", "secret1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot write password file " + nodir + "/.zvq/passwd\n");

    if (geteuid() != 0)
        GTEST_SKIP() << "the rest runs zvqpasswd as another user";
    // Another user's file that this user may write but not chmod: it keeps
    // its content and mode instead of receiving a password it exposes.
    chmod(home.c_str(), 0755);
    std::string foreign = home + "/foreign";
    credtest::write_file(foreign, "keep me", 0666);
    r = run_zvq({foreign}, home, {"secret1", "secret1"}, [] {
        if (setgroups(0, nullptr) || setresgid(65534, 65534, 65534) || setresuid(65534, 65534, 65534))
            _exit(99);
    });
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "Cannot write password file " + foreign + "\n");
    EXPECT_EQ(credtest::read_file(foreign), "keep me");
    struct stat st;
    ASSERT_EQ(stat(foreign.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
}

} // namespace
