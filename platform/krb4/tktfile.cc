// Ticket files: a version byte and the principal's name and instance, then
// one record a ticket (service, instance, realm, session key, lifetime code,
// key version, the ticket, issue date). A ticket file is opened only when it
// is a regular file with one link, owned by the caller's real or effective
// user, and never through a symbolic link; it is created with mode 0600.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "krb4_private.h"
#include "tktfile.h"

namespace {
char tkt_name[4096];
bool tkt_name_set;

const unsigned TF_VERSION = 1;
const size_t TF_MAX = 1 << 20; // more than any ticket file holds

// Opens the ticket file with flags: its descriptor, or -1 with the result
// in *err. The file is locked (shared or exclusive as asked).
int open_tf(const char *path, int flags, int lock, int *err)
{
  int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *err = errno == ENOENT ? GC_TKFIL : TKT_FIL_ACC;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      (st.st_uid != getuid() && st.st_uid != geteuid())) {
    close(fd);
    *err = TKT_FIL_ACC;
    return -1;
  }
  if (flock(fd, lock) != 0) {
    close(fd);
    *err = TKT_FIL_LCK;
    return -1;
  }
  return fd;
}

bool write_all(int fd, const std::string &s)
{
  size_t done = 0;
  while (done < s.size()) {
    ssize_t w = write(fd, s.data() + done, s.size() - done);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return false;
    done += (size_t)w;
  }
  return true;
}
} // namespace

char *tkt_string(void)
{
  if (!tkt_name_set) {
    // The user's own file: the checks on opening it guard set-uid callers.
    const char *env = getenv("KRBTKFILE");
    if (env && *env)
      snprintf(tkt_name, sizeof tkt_name, "%s", env);
    else
      snprintf(tkt_name, sizeof tkt_name, "%s%u", TKT_ROOT, (unsigned)getuid());
  }
  return tkt_name;
}

void krb_set_tkt_string(const char *val)
{
  tkt_name_set = val != nullptr;
  if (val && val != tkt_name)
    snprintf(tkt_name, sizeof tkt_name, "%s", val);
}

int in_tkt(const char *pname, const char *pinst)
{
  if (strlen(pname) >= ANAME_SZ || strlen(pinst) >= INST_SZ)
    return KNAME_FMT;
  int err;
  int fd = open_tf(tkt_string(), O_RDWR | O_CREAT, LOCK_EX, &err);
  if (fd < 0)
    return err == GC_TKFIL ? TKT_FIL_ACC : err;
  krb4_writer w;
  w.u8(TF_VERSION);
  w.str(pname);
  w.str(pinst);
  int r = ftruncate(fd, 0) == 0 && fchmod(fd, 0600) == 0 && write_all(fd, w.b) ? KSUCCESS : TKT_FIL_ACC;
  close(fd);
  return r;
}

int save_credentials(const char *service, const char *instance, const char *realm, des_cblock session,
                     int lifetime, int kvno, KTEXT ticket, int32_t issue_date)
{
  if (strlen(service) >= ANAME_SZ || strlen(instance) >= INST_SZ || strlen(realm) >= REALM_SZ ||
      ticket->length < 0 || ticket->length > MAX_KTXT_LEN)
    return KNAME_FMT;
  int err;
  int fd = open_tf(tkt_string(), O_WRONLY | O_APPEND, LOCK_EX, &err);
  if (fd < 0)
    return err == GC_TKFIL ? TKT_FIL_ACC : err;
  krb4_writer w;
  // Room for the whole record at once: a buffer left behind by growing
  // would hold the session key unwiped.
  w.b.reserve(ANAME_SZ + INST_SZ + REALM_SZ + 8 + 4 + 4 + 2 + MAX_KTXT_LEN + 4);
  w.str(service);
  w.str(instance);
  w.str(realm);
  w.bytes(session, 8);
  w.u32((uint32_t)lifetime);
  w.u32((uint32_t)kvno);
  w.blob(std::string(reinterpret_cast<char *>(ticket->dat), (size_t)ticket->length));
  w.u32((uint32_t)issue_date);
  int r = write_all(fd, w.b) ? KSUCCESS : TKT_FIL_ACC;
  krb4_wipe(&w.b[0], w.b.size());
  close(fd);
  return r;
}

krb4_creds::~krb4_creds()
{
  for (auto &c : *this)
    krb4_wipe(&c, sizeof c);
}

int krb4_read_tf(const char *path, char *pname, char *pinst, krb4_creds &creds)
{
  creds.clear();
  int err;
  int fd = open_tf(path, O_RDONLY, LOCK_SH, &err);
  if (fd < 0)
    return err == TKT_FIL_ACC ? GC_TKFIL : err;
  std::string data;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && data.size() < TF_MAX)
    data.append(buf, (size_t)n);
  close(fd);
  krb4_wipe(buf, sizeof buf);
  krb4_reader r(data);
  int result = KSUCCESS;
  if (r.u8() != TF_VERSION)
    result = TKT_FIL_FMT;
  r.str(pname, ANAME_SZ);
  r.str(pinst, INST_SZ);
  while (result == KSUCCESS && r.ok && r.p < r.end) {
    CREDENTIALS c = {};
    r.str(c.service, sizeof c.service);
    r.str(c.instance, sizeof c.instance);
    r.str(c.realm, sizeof c.realm);
    r.bytes(c.session, 8);
    c.lifetime = (int32_t)r.u32();
    c.kvno = (int32_t)r.u32();
    std::string t = r.blob();
    c.issue_date = (int32_t)r.u32();
    if (!r.ok || t.size() > MAX_KTXT_LEN)
      break;
    c.ticket_st.length = (int32_t)t.size();
    memcpy(c.ticket_st.dat, t.data(), t.size());
    memcpy(c.pname, pname, ANAME_SZ);
    memcpy(c.pinst, pinst, INST_SZ);
    creds.push_back(c);
    krb4_wipe(&c, sizeof c);
  }
  if (!r.ok)
    result = TKT_FIL_FMT;
  krb4_wipe(&data[0], data.size());
  return result;
}

int krb_get_cred(const char *service, const char *instance, const char *realm, CREDENTIALS *c)
{
  char pname[ANAME_SZ], pinst[INST_SZ];
  krb4_creds all;
  int r = krb4_read_tf(tkt_string(), pname, pinst, all);
  if (r != KSUCCESS)
    return r == TKT_FIL_FMT ? GC_TKFIL : r;
  // A later ticket for the same service replaces an earlier one.
  r = GC_NOTKT;
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (strcmp(it->service, service) == 0 && strcmp(it->instance, instance) == 0 &&
        strcmp(it->realm, realm) == 0) {
      *c = *it;
      r = KSUCCESS;
      break;
    }
  return r;
}

int krb_get_tf_fullname(const char *ticket_file, char *name, char *inst, char *realm)
{
  char pname[ANAME_SZ], pinst[INST_SZ];
  krb4_creds all;
  int r = krb4_read_tf(ticket_file ? ticket_file : tkt_string(), pname, pinst, all);
  if (r != KSUCCESS)
    return r;
  if (name)
    memcpy(name, pname, ANAME_SZ);
  if (inst)
    memcpy(inst, pinst, INST_SZ);
  // The realm is that of the first ticket, the ticket-granting one.
  if (realm) {
    if (all.empty())
      return GC_NOTKT;
    memcpy(realm, all[0].realm, REALM_SZ);
  }
  return KSUCCESS;
}

int krb_get_tf_realm(const char *ticket_file, char *realm)
{
  return krb_get_tf_fullname(ticket_file, nullptr, nullptr, realm);
}

int dest_tkt(void)
{
  int err;
  int fd = open_tf(tkt_string(), O_RDWR, LOCK_EX, &err);
  if (fd < 0)
    return err == GC_TKFIL ? RET_TKFIL : err;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    std::string zeros((size_t)st.st_size, '\0');
    if (pwrite(fd, zeros.data(), zeros.size(), 0) != (ssize_t)zeros.size()) {
      close(fd);
      return TKT_FIL_ACC;
    }
    fsync(fd);
  }
  close(fd);
  return unlink(tkt_string()) == 0 ? KSUCCESS : TKT_FIL_ACC;
}
