// Authenticators: the service ticket with an authenticator sealed under its
// session key (krb_mk_req), and their check by the service (krb_rd_req),
// with the key tables that hold service keys and the replay cache.
//
// An authenticator message: version, type, key version, the service's
// realm, name and instance in the clear (to find its key), the ticket, and
// the sealed authenticator (client name, instance and realm, checksum, the
// time in seconds and a finer part).
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nettle/sha2.h>

#include "kdcclient.h"
#include "krb4_private.h"

namespace {
const size_t RC_DIGEST = 16;
// Each record is the digest followed by a big-endian expiry time, 20 bytes in all.
const size_t RC_RECORD = RC_DIGEST + 4;
const size_t FILE_MAX = 1 << 20;

std::string read_small_file(int fd)
{
  std::string data;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && data.size() < FILE_MAX)
    data.append(buf, (size_t)n);
  // Key tables are read through this buffer too, so no key bytes are left on the stack.
  krb4_wipe(buf, sizeof buf);
  return data;
}

// Guards rc_memory between threads; flock on the cache file keeps processes apart.
std::mutex rc_mtx;
std::set<std::string> rc_memory; // when the cache file cannot be used

// Records an authenticator, valid until expires: false when it was seen.
// The cache is a file of digests shared by every process of the user, so
// that one that forks per connection catches a replay to another child.
bool replay_check(const std::string &sealed, uint32_t expires)
{
  uint8_t d[SHA256_DIGEST_SIZE];
  struct sha256_ctx c;
  sha256_init(&c);
  sha256_update(&c, sealed.size(), reinterpret_cast<const uint8_t *>(sealed.data()));
  sha256_digest(&c, sizeof d, d);
  // The first 16 of the 32 digest bytes identify the message.
  std::string digest(reinterpret_cast<char *>(d), RC_DIGEST);

  std::string path = krb4_setting("KRB_RCACHE", ("/var/tmp/krb4_rc_" + std::to_string(geteuid())).c_str());
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat st;
  // The file must be a regular one with a single link, owned by this user and not writable by
  // others, and it must be locked before it is read. If any test fails, the set in memory takes
  // over for this call.
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid() ||
                  (st.st_mode & 022) != 0 || flock(fd, LOCK_EX) != 0)) {
    close(fd);
    fd = -1;
  }
  std::lock_guard<std::mutex> lk(rc_mtx);
  // insert reports false in second when the digest was already there, which means a replay.
  if (fd < 0)
    return rc_memory.insert(digest).second;
  std::string data = read_small_file(fd);
  uint32_t now = krb_time();
  std::string kept;
  bool seen = false;
  // Rebuilds the cache from the records still in force. Bytes at the end that do not fill a whole
  // record are dropped.
  for (size_t at = 0; at + RC_RECORD <= data.size(); at += RC_RECORD) {
    krb4_reader r(data.data() + at + RC_DIGEST, 4);
    // The caller stores when + CLOCK_SKEW + 1. With a skew of 300 and an authenticator time of
    // 1000, that is 1301: the time check refuses the message from 1301 on, and the record goes at
    // 1302.
    if (r.u32() < now)
      continue; // past its time: a replay of it fails the time check anyway
    if (data.compare(at, RC_DIGEST, digest) == 0)
      seen = true;
    kept.append(data, at, RC_RECORD);
  }
  if (!seen) {
    krb4_writer w;
    w.bytes(digest.data(), RC_DIGEST);
    w.u32(expires);
    kept += w.b;
  }
  // pwrite at offset 0 is needed because reading moved the file position. If the rewrite fails,
  // the digest is remembered in memory instead, so this process still notices a repeat.
  if (ftruncate(fd, 0) != 0 || pwrite(fd, kept.data(), kept.size(), 0) != (ssize_t)kept.size())
    seen = seen || !rc_memory.insert(digest).second;
  // Closing releases the lock. It must follow the write, or two processes could both find the same
  // digest absent and accept it.
  close(fd);
  return !seen;
}

bool set_name(char *out, size_t size, const char *in)
{
  size_t n = strlen(in);
  if (n >= size)
    return false;
  memcpy(out, in, n + 1);
  return true;
}
} // namespace

// Takes the first record that matches, and kvno 0 matches any version. With versions 1 and 2
// stored in that order, kvno 0 yields version 1 and kvno 2 yields the second record. A null or
// empty file name selects the configured table.
int read_service_key(const char *service, const char *instance, const char *realm, int kvno, const char *file,
                     void *key)
{
  std::string path = file && *file ? std::string(file) : krb4_setting("KRB_SRVTAB", KEYFILE);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return KFAILURE;
  std::string data = read_small_file(fd);
  close(fd);
  krb4_reader r(data);
  int result = KFAILURE;
  while (r.ok && r.p < r.end) {
    char name[ANAME_SZ], inst[INST_SZ], rlm[REALM_SZ];
    unsigned char k[8];
    r.str(name, sizeof name);
    r.str(inst, sizeof inst);
    r.str(rlm, sizeof rlm);
    int v = (int)r.u8();
    r.bytes(k, sizeof k);
    // r.ok is tested before the names, so a record cut short at the end of the table never
    // supplies a key.
    if (r.ok && strcmp(name, service) == 0 && strcmp(inst, instance) == 0 && strcmp(rlm, realm) == 0 &&
        (kvno == 0 || kvno == v)) {
      memcpy(key, k, 8);
      result = KSUCCESS;
    }
    krb4_wipe(k, sizeof k);
    if (result == KSUCCESS)
      break;
  }
  krb4_wipe(&data[0], data.size());
  return result;
}

int krb4_srvtab_add(const char *file, const char *name, const char *inst, const char *realm, int kvno,
                    const des_cblock key)
{
  int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return KFAILURE;
  krb4_writer w;
  w.str(name);
  w.str(inst);
  w.str(realm);
  w.u8((unsigned)kvno);
  w.bytes(key, 8);
  // The record goes out in one append, so existing records stay in place and the new one is found
  // after them.
  bool ok = write(fd, w.b.data(), w.b.size()) == (ssize_t)w.b.size();
  krb4_wipe(&w.b[0], w.b.size());
  close(fd);
  return ok ? KSUCCESS : KFAILURE;
}

int krb4_make_authent(const CREDENTIALS *c, int32_t checksum, KTEXT authent)
{
  krb4_writer a;
  a.str(c->pname);
  a.str(c->pinst);
  a.str(c->realm); // the client's realm: single-realm tickets only
  a.u32((uint32_t)checksum);
  // This byte and the random first block of the seal make two authenticators from the same second
  // differ, so the replay cache does not take the second for a repeat.
  unsigned char fine;
  if (!krb4_random(&fine, 1))
    return KFAILURE;
  a.u8(fine);
  a.u32(krb_time());
  std::string sealed = krb4_seal(c->session, a.b);
  krb4_wipe(&a.b[0], a.b.size());
  if (sealed.empty())
    return KFAILURE;

  krb4_writer m;
  // The service's names and key version travel outside the seal because the receiver needs them to
  // choose the key that opens the ticket.
  m.u8(KRB4_PROT_VERSION);
  m.u8(KRB4_APPL_REQUEST);
  m.u8((unsigned)c->kvno);
  m.str(c->realm);
  m.str(c->service);
  m.str(c->instance);
  m.blob(std::string(reinterpret_cast<const char *>(c->ticket_st.dat), (size_t)c->ticket_st.length));
  m.blob(sealed);
  if (m.b.size() > MAX_KTXT_LEN)
    return KFAILURE;
  authent->length = (int32_t)m.b.size();
  memcpy(authent->dat, m.b.data(), m.b.size());
  return KSUCCESS;
}

int krb_mk_req(KTEXT authent, const char *service, const char *instance, const char *realm, int32_t checksum)
{
  // realm may point into this buffer afterwards, so it has to live until the function returns.
  char lrealm[REALM_SZ];
  if ((realm = krb4_realm_or_local(realm, lrealm)) == nullptr)
    return KFAILURE;
  CREDENTIALS c;
  int r = krb4_service_cred(service, instance, realm, &c);
  if (r == KSUCCESS)
    r = krb4_make_authent(&c, checksum, authent);
  krb4_wipe(&c, sizeof c);
  return r;
}

// Works through two seals: the service key opens the ticket, and the session key inside it opens
// the authenticator. ad is written only on KSUCCESS; on any other result it keeps its old
// contents.
int krb4_rd_req_with(KTEXT authent, const char *service, const char *instance, uint32_t from_addr, AUTH_DAT *ad,
                     const krb4_key_finder &finder)
{
  if (authent->length < 0 || authent->length > MAX_KTXT_LEN)
    return RD_AP_UNDEC;
  krb4_reader m(authent->dat, (size_t)authent->length);
  if (m.u8() != KRB4_PROT_VERSION)
    return RD_AP_VERSION;
  if (m.u8() != KRB4_APPL_REQUEST)
    return RD_AP_MSG_TYPE;
  int kvno = (int)m.u8();
  char realm[REALM_SZ], sname[SNAME_SZ], sinst[INST_SZ];
  m.str(realm, sizeof realm);
  m.str(sname, sizeof sname);
  m.str(sinst, sizeof sinst);
  std::string ticket = m.blob();
  std::string sealed = m.blob();
  if (!m.done())
    return RD_AP_UNDEC;
  // An instance of "*" accepts whichever instance the message names, and the key is then looked up
  // for that one.
  if (strcmp(sname, service) != 0 || (strcmp(instance, "*") != 0 && strcmp(sinst, instance) != 0))
    return RD_AP_NOT_US;

  des_cblock key;
  struct krb4_ticket t;
  // The finder runs first, so an unset key is never used. A missing key and a ticket that does not
  // open give the same result.
  if (finder(sname, sinst, realm, kvno, key) != KSUCCESS || !krb4_open_ticket(ticket, key, t)) {
    krb4_wipe(key, sizeof key);
    return RD_AP_UNDEC;
  }
  krb4_wipe(key, sizeof key);
  int result = KSUCCESS;
  std::string plain;
  // The names sent in the clear are not protected, so they must equal those sealed in the ticket.
  if (strcmp(t.sname, sname) != 0 || strcmp(t.sinst, sinst) != 0) {
    result = RD_AP_NOT_US;
  } else if (!krb4_unseal(t.session, sealed, plain)) {
    result = RD_AP_UNDEC;
  } else {
    krb4_reader a(plain);
    char pname[ANAME_SZ], pinst[INST_SZ], prealm[REALM_SZ];
    a.str(pname, sizeof pname);
    a.str(pinst, sizeof pinst);
    a.str(prealm, sizeof prealm);
    uint32_t checksum = a.u32();
    a.u8();
    uint32_t when = a.u32();
    uint32_t now = krb_time();
    uint32_t end = krb_life_to_time(t.issue, t.life);
    // The names tie the authenticator to the ticket's owner. Times are compared as signed 64-bit
    // values, because an unsigned 100 - 105 would wrap to a huge number. An address of 0 on either
    // side skips the address test. The replay check comes last since it records the message: one
    // refused earlier leaves no entry.
    if (!a.done() || strcmp(pname, t.pname) != 0 || strcmp(pinst, t.pinst) != 0 || strcmp(prealm, t.prealm) != 0)
      result = RD_AP_INCON;
    else if ((int64_t)now - (int64_t)when > CLOCK_SKEW || (int64_t)when - (int64_t)now > CLOCK_SKEW)
      result = RD_AP_TIME;
    else if ((int64_t)t.issue - (int64_t)now > CLOCK_SKEW)
      result = RD_AP_NYV;
    else if (now > end)
      result = RD_AP_EXP;
    else if (from_addr != 0 && t.address != 0 && t.address != from_addr)
      result = RD_AP_BADD;
    else if (!replay_check(sealed, when + CLOCK_SKEW + 1))
      result = RD_AP_REPEAT;
    if (result == KSUCCESS) {
      memset(ad, 0, sizeof *ad);
      set_name(ad->pname, sizeof ad->pname, t.pname);
      set_name(ad->pinst, sizeof ad->pinst, t.pinst);
      set_name(ad->prealm, sizeof ad->prealm, t.prealm);
      ad->checksum = checksum;
      memcpy(ad->session, t.session, 8);
      ad->life = t.life;
      ad->time_sec = t.issue;
      ad->address = t.address;
    }
  }
  krb4_wipe(&t, sizeof t);
  krb4_wipe(&plain[0], plain.size());
  return result;
}

int krb_rd_req(KTEXT authent, const char *service, const char *instance, uint32_t from_addr, AUTH_DAT *ad,
               const char *fn)
{
  return krb4_rd_req_with(authent, service, instance, from_addr, ad,
                          [fn](const char *s, const char *i, const char *r, int kvno, des_cblock key) {
                            // fn is captured as a pointer, which suffices because the finder is
                            // called before krb_rd_req returns.
                            return read_service_key(s, i, r, kvno, fn, key);
                          });
}
