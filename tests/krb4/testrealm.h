// A Kerberos 4 realm for tests: a principal database, a key table, the
// configuration files and a running KDC (krb4_test_kdc) on UDP loopback,
// all in a temporary directory. Starting it points the library's settings
// (KRB_CONF, KRB_REALMS, KRB_SRVTAB, KRB_RCACHE, KRBTKFILE) at its files;
// its end stops the KDC and puts the settings back.
#ifndef KRB4_TESTREALM_H
#define KRB4_TESTREALM_H

#include <map>
#include <memory>
#include <string>
#include <sys/types.h>

#include <krb.h>

namespace krb4test {

class TestRealm {
public:
  explicit TestRealm(const std::string &realm = "TEST.REALM");
  ~TestRealm();
  TestRealm(const TestRealm &) = delete;
  TestRealm &operator=(const TestRealm &) = delete;

  // A user with a password (key version 1).
  void add_user(const std::string &name, const std::string &inst, const std::string &password,
                int max_life = TKTLIFEMAXFIXED);
  // A service with a fresh random key, written to the key table too
  // unless in_srvtab is false; the key is given back in key.
  void add_service(const std::string &name, const std::string &inst, des_cblock key, int kvno = 1,
                   bool in_srvtab = true, int max_life = TKTLIFEMAXFIXED);
  // Starts the KDC: false (and a test failure) when it does not serve.
  bool start();

  const std::string &realm() const { return realm_; }
  std::string file(const std::string &name) const;
  std::string srvtab() const { return file("srvtab"); }
  std::string ticket_file() const { return file("tkt"); }
  int kdc_port() const { return port_; }

private:
  void set(const char *name, const std::string &value);
  std::string realm_;
  std::string dir_;
  pid_t kdc_ = -1;
  int port_ = 0;
  std::map<std::string, std::pair<bool, std::string>> saved_;
};

} // namespace krb4test

#endif
