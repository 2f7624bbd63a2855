// Inside the Kerberos 4 stand-in: the sealing of messages, the byte
// layouts of tickets, authenticators and the exchanges with the KDC, the
// settings, and what the test KDC shares with the library.
#ifndef KRB4_PRIVATE_H
#define KRB4_PRIVATE_H

#include <cstdint>
#include <functional>
#include <string>

#include "krb.h"
#include "kyex.h"

// ---- Sealing: DES-CBC under the key with a random first block, then a
// check over all of it keyed from the same key, so that a changed byte or
// another key never opens. ----
#define KRB4_SEAL_OVERHEAD (8 + 8 + 16) // first block, padding (up to 8), check
std::string krb4_seal(const des_cblock key, const std::string &plain);
// false when the message was changed or sealed under another key.
bool krb4_unseal(const des_cblock key, const std::string &sealed, std::string &plain);
// Random bytes from the system; false when it has none.
bool krb4_random(void *p, size_t n);
// Wipes memory the compiler may not skip.
void krb4_wipe(void *p, size_t n);

// ---- Byte layouts: numbers big-endian, names NUL-terminated. ----
struct krb4_writer {
  std::string b;
  void u8(unsigned v) { b.push_back((char)(v & 0xff)); }
  void u16(unsigned v) { u8(v >> 8); u8(v); }
  void u32(uint32_t v) { u16(v >> 16); u16(v & 0xffff); }
  void str(const char *s) { b.append(s ? s : ""); b.push_back(0); }
  void bytes(const void *p, size_t n) { b.append(static_cast<const char *>(p), n); }
  void blob(const std::string &s) { u16((unsigned)s.size()); b.append(s); }
};

struct krb4_reader {
  const unsigned char *p, *end;
  bool ok = true;
  explicit krb4_reader(const std::string &s)
      : p(reinterpret_cast<const unsigned char *>(s.data())), end(p + s.size()) {}
  krb4_reader(const void *d, size_t n) : p(static_cast<const unsigned char *>(d)), end(p + n) {}
  unsigned u8();
  unsigned u16();
  uint32_t u32();
  // A name of at most size - 1 characters into out (size bytes).
  void str(char *out, size_t size);
  void bytes(void *out, size_t n);
  std::string blob();
  bool done() const { return ok && p == end; }
};

// ---- Messages ----
#define KRB4_PROT_VERSION 4
#define KRB4_AS_REQUEST 1
#define KRB4_TGS_REQUEST 2
#define KRB4_APPL_REQUEST 3
#define KRB4_KDC_REPLY 4
#define KRB4_ERR_REPLY 5
#define KRB4_MAX_DGRAM 4096

// What a ticket holds, sealed under the service's key.
struct krb4_ticket {
  char pname[ANAME_SZ], pinst[INST_SZ], prealm[REALM_SZ];
  uint32_t address; // network order; 0 for any
  des_cblock session;
  int life;
  uint32_t issue;
  char sname[SNAME_SZ], sinst[INST_SZ];
};
std::string krb4_make_ticket(const struct krb4_ticket &t, const des_cblock service_key);
bool krb4_open_ticket(const std::string &sealed, const des_cblock service_key, struct krb4_ticket &t);

// Finds the key of a service: KSUCCESS or KFAILURE.
using krb4_key_finder =
    std::function<int(const char *service, const char *instance, const char *realm, int kvno, des_cblock key)>;
// krb_rd_req with the service key found by finder.
int krb4_rd_req_with(KTEXT authent, const char *service, const char *instance, uint32_t from_addr, AUTH_DAT *ad,
                     const krb4_key_finder &finder);

// The key of a principal's password: des_string_to_key of the password
// followed by the realm, the name and the instance.
void krb4_password_key(const char *password, const char *name, const char *inst, const char *realm,
                       des_cblock key);

// ---- Key tables: records of name, instance and realm (each with its NUL),
// one byte of key version and the 8 key bytes. ----
int krb4_srvtab_add(const char *file, const char *name, const char *inst, const char *realm, int kvno,
                    const des_cblock key);

// ---- Settings ----
// realm, or when it is empty the first local realm (into buf, REALM_SZ
// bytes); NULL when there is none.
const char *krb4_realm_or_local(const char *realm, char *buf);
// The setting name's value (ignored by set-uid programs), else def.
std::string krb4_setting(const char *name, const char *def);

// ---- The token part ----
// The set-token input for these credentials (the module's TokenRecord):
// false when they do not fit.
bool kyex_token_record(const char *cell, uid_t uid, const CREDENTIALS *c, std::string &record);

#endif
