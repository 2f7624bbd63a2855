// The token part: control operations and new PAGs through system call 137
// of the module's host.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "kdcclient.h"
#include "krb4_private.h"

namespace {
const int CELL_MAX = 64;
const int PIOCTL_MAX = 1349; // the most the module takes in

void put_le32(std::string &s, uint32_t v)
{
  for (int i = 0; i < 4; i++)
    s.push_back((char)((v >> (8 * i)) & 0xff));
}

int pioctl_errno(const char *path, int32_t cmd, char *in, int in_size, char *out, int out_size, int follow)
{
  struct yexcall_ioctl b = {in, out, (int16_t)in_size, (int16_t)out_size};
  return k_pioctl(path, cmd, &b, follow) == 0 ? 0 : errno;
}
} // namespace

int k_pioctl(const char *path, int32_t cmd, struct yexcall_ioctl *parms, int follow)
{
  long r = syscall137(20, (long)path, (long)(uint32_t)cmd, (long)parms, follow);
  if (r < 0) {
    errno = (int)-r;
    return -1;
  }
  return 0;
}

int k_hasyex(void)
{
  int saved = errno;
  int e = pioctl_errno(nullptr, KYEX_SETTOK, nullptr, 0, nullptr, 0, 0);
  errno = saved;
  return e == EINVAL;
}

int k_setpag(void)
{
  long r = syscall137(21, 0, 0, 0, 0);
  if (r < 0) {
    errno = (int)-r;
    return -1;
  }
  return 0;
}

int k_unlog(void)
{
  int e = pioctl_errno(nullptr, KYEX_UNLOG, nullptr, 0, nullptr, 0, 0);
  if (e == 0)
    return 0;
  errno = e;
  return -1;
}

int k_yex_cell_of_file(const char *path, char *cell, int len)
{
  if (len <= 0) {
    errno = EINVAL;
    return -1;
  }
  int e = pioctl_errno(path, KYEX_FILE_CELL_NAME, nullptr, 0, cell, len, 1);
  if (e) {
    errno = e;
    return -1;
  }
  cell[len - 1] = 0; // a name cut short arrives without its NUL
  return 0;
}

bool kyex_token_record(const char *cell, uid_t uid, const CREDENTIALS *c, std::string &record)
{
  size_t cell_len = strlen(cell);
  if (c->ticket_st.length < 0 || c->ticket_st.length > MAX_KTXT_LEN || cell_len >= CELL_MAX)
    return false;
  uint32_t begin = (uint32_t)c->issue_date;
  uint32_t end = krb_life_to_time(begin, c->lifetime);
  // The module tells a token for user 0 by an even lifetime, any other by
  // an odd one.
  if (((end - begin) & 1) != (uid != 0 ? 1u : 0u))
    end--;
  record.clear();
  put_le32(record, (uint32_t)c->ticket_st.length);
  record.append(reinterpret_cast<const char *>(c->ticket_st.dat), (size_t)c->ticket_st.length);
  put_le32(record, sizeof(struct ClearToken));
  put_le32(record, (uint32_t)c->kvno); // AuthHandle
  record.append(reinterpret_cast<const char *>(c->session), 8);
  put_le32(record, (uint32_t)uid);     // TarnId
  put_le32(record, begin);
  put_le32(record, end);
  put_le32(record, 0); // flags: not the primary cell, no new PAG
  record.append(cell, cell_len + 1);
  return record.size() <= PIOCTL_MAX;
}

int kyex_settoken(const char *cell, uid_t uid, CREDENTIALS *c)
{
  if (krb_life_to_time((uint32_t)c->issue_date, c->lifetime) <= krb_time())
    return 0; // already expired: nothing to install
  std::string record;
  if (!kyex_token_record(cell, uid, c, record))
    return EINVAL;
  int e = pioctl_errno(nullptr, KYEX_SETTOK, &record[0], (int)record.size(), nullptr, 0, 0);
  krb4_wipe(&record[0], record.size());
  return e;
}

int krb_yexlog(const char *cell, const char *realm)
{
  char ws[CELL_MAX] = {0};
  if (cell == nullptr) {
    if (pioctl_errno(nullptr, KYEX_GET_WS_CELL, nullptr, 0, ws, sizeof ws, 0) != 0)
      return KFAILURE;
    ws[sizeof ws - 1] = 0;
    cell = ws;
  }
  char upper[REALM_SZ];
  if (realm == nullptr) {
    size_t n = strlen(cell);
    if (n == 0 || n >= sizeof upper)
      return KFAILURE;
    for (size_t i = 0; i <= n; i++)
      upper[i] = (char)toupper((unsigned char)cell[i]);
    realm = upper;
  }
  // The service of the file system: "yex" in the realm, or "yex.<cell>"
  // where a realm serves several cells.
  CREDENTIALS c;
  int r = krb4_service_cred("yex", "", realm, &c);
  if (r == KDC_PR_UNKNOWN)
    r = krb4_service_cred("yex", cell, realm, &c);
  if (r == KSUCCESS)
    r = kyex_settoken(cell, getuid(), &c) == 0 ? KSUCCESS : KFAILURE;
  krb4_wipe(&c, sizeof c);
  return r;
}
