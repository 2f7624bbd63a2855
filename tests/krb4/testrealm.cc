// The test realm's files and its KDC.
#include "testrealm.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "krb4_private.h"
#include "testsupport/tempdir.h"

namespace krb4test {

namespace {
// Gives two lowercase digits per byte, so a byte of 0x0a becomes "0a". Each snprintf also writes a
// terminator, which the next one overwrites; the last lands in b[16].
std::string hex(const des_cblock key)
{
  char b[17];
  for (int i = 0; i < 8; i++)
    snprintf(b + 2 * i, 3, "%02x", key[i]);
  return b;
}
} // namespace

TestRealm::TestRealm(const std::string &realm) : realm_(realm)
{
  // mkdtemp fills in the X's in place, so the template must be a writable array. When it fails
  // dir_ stays empty, and the destructor then removes nothing.
  char tmpl[] = "/tmp/krb4realm.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "no temporary directory: " << strerror(errno);
    return;
  }
  dir_ = tmpl;
  des_cblock k;
  // The ticket-granting principal goes into the database only, and its key is wiped because nobody
  // here needs it.
  add_service(KRB_TICKET_GRANTING_TICKET, realm_, k, 1, false);
  krb4_wipe(k, sizeof k);
}

TestRealm::~TestRealm()
{
  // kdc_ is -1 until a fork succeeds, and kill(-1) would signal every process it may reach.
  if (kdc_ > 0) {
    kill(kdc_, SIGTERM);
    int st;
    waitpid(kdc_, &st, 0);
  }
  for (auto &s : saved_) {
    if (s.second.first)
      setenv(s.first.c_str(), s.second.second.c_str(), 1);
    else
      unsetenv(s.first.c_str());
  }
  if (!dir_.empty())
    testsupport::remove_tree(dir_);
}

std::string TestRealm::file(const std::string &name) const
{
  return dir_ + "/" + name;
}

void TestRealm::set(const char *name, const std::string &value)
{
  // Only the first change of a name saves the old value. The flag keeps an unset variable apart
  // from an empty one.
  if (!saved_.count(name)) {
    const char *old = getenv(name);
    saved_[name] = {old != nullptr, old ? old : ""};
  }
  setenv(name, value.c_str(), 1);
}

void TestRealm::add_user(const std::string &name, const std::string &inst, const std::string &password,
                         int max_life)
{
  des_cblock key;
  krb4_password_key(password.c_str(), name.c_str(), inst.c_str(), realm_.c_str(), key);
  // The temporary stream closes at the end of the statement, so the line is in the file before
  // anything else reads it.
  std::ofstream(file("principals"), std::ios::app)
      << name << '\t' << inst << '\t' << realm_ << "\t1\t" << hex(key) << '\t' << max_life << '\n';
  krb4_wipe(key, sizeof key);
}

void TestRealm::add_service(const std::string &name, const std::string &inst, des_cblock key, int kvno,
                            bool in_srvtab, int max_life)
{
  ASSERT_EQ(des_new_random_key(reinterpret_cast<des_cblock *>(key)), 0);
  std::ofstream(file("principals"), std::ios::app)
      << name << '\t' << inst << '\t' << realm_ << '\t' << kvno << '\t' << hex(key) << '\t' << max_life << '\n';
  if (in_srvtab) {
    ASSERT_EQ(krb4_srvtab_add(srvtab().c_str(), name.c_str(), inst.c_str(), realm_.c_str(), kvno, key), KSUCCESS);
  }
}

bool TestRealm::start()
{
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe";
    return false;
  }
  // The KDC's own replay cache goes to the realm's directory too.
  set("KRB_CONF", file("krb.conf"));
  set("KRB_REALMS", file("krb.realms"));
  set("KRB_SRVTAB", srvtab());
  set("KRB_RCACHE", file("rcache"));
  set("KRBTKFILE", ticket_file());
  kdc_ = fork();
  if (kdc_ == 0) {
    // dup2 clears close-on-exec on the copy, but does nothing when both descriptors are the same,
    // so a pipe already on 3 has its flag cleared by hand.
    if (p[1] == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(p[1], 3) < 0)
      _exit(127);
    std::string db = file("principals");
    execl(KRB4_TEST_KDC_PATH, "krb4_test_kdc", "-d", db.c_str(), "-r", "3", (char *)nullptr);
    _exit(127);
  }
  // While the parent held this end, the loop below could never see end of file.
  close(p[1]);
  char line[64] = {0};
  size_t got = 0;
  ssize_t n;
  while (got < sizeof line - 1 && (n = read(p[0], line + got, sizeof line - 1 - got)) > 0)
    got += (size_t)n;
  close(p[0]);
  if (sscanf(line, "READY %d", &port_) != 1) {
    ADD_FAILURE() << "the test KDC did not start";
    return false;
  }
  std::ofstream(file("krb.conf")) << realm_ << "\n" << realm_ << " 127.0.0.1:" << port_ << "\n";
  std::string domain = realm_;
  for (auto &c : domain)
    c = (char)tolower((unsigned char)c);
  std::ofstream(file("krb.realms")) << "localhost " << realm_ << "\n." << domain << " " << realm_ << "\n";
  return true;
}

} // namespace krb4test
