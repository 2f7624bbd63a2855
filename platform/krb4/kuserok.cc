// Whether a principal may log in to an account.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "krb4_private.h"

namespace {
// "name[.instance][@realm]" (no realm: the first local realm).
bool parse_principal(const std::string &text, std::string &name, std::string &inst, std::string &realm)
{
  size_t at = text.find('@');
  std::string np = text.substr(0, at);
  if (at != std::string::npos) {
    realm = text.substr(at + 1);
  } else {
    char r[REALM_SZ];
    if (krb_get_lrealm(r, 1) != KSUCCESS)
      return false;
    realm = r;
  }
  // Only the first dot splits, so "a.b.c" gives name "a" and instance "b.c"; without a dot the
  // instance is empty.
  size_t dot = np.find('.');
  name = np.substr(0, dot);
  inst = dot == std::string::npos ? "" : np.substr(dot + 1);
  return !name.empty();
}

bool local_realm(const char *realm)
{
  char r[REALM_SZ];
  for (int n = 1; krb_get_lrealm(r, n) == KSUCCESS; n++)
    if (strcmp(r, realm) == 0)
      return true;
  return false;
}
} // namespace

// Returns 0 to allow and 1 to refuse. Once a list exists it alone decides: an empty one refuses
// everybody, even the principal named like the account.
int kuserok(AUTH_DAT *kdata, const char *luser)
{
  struct passwd *pw = getpwnam(luser);
  if (pw == nullptr)
    return 1;
  uid_t owner = pw->pw_uid;
  std::string path = std::string(pw->pw_dir) + "/.klogin";
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file test below then
  // refuses.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Only a missing list reaches the same-name rule. Any other failure, such as a symbolic link
    // or a denied open, refuses.
    if (errno != ENOENT)
      return 1;
    // No list: the principal of the same name in a local realm.
    return strcmp(kdata->pname, luser) == 0 && kdata->pinst[0] == 0 && local_realm(kdata->prealm) ? 0 : 1;
  }
  struct stat st;
  // The tests use the open descriptor, so the file tested is the file read. Mask 022 means
  // writable by group or others.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != owner && st.st_uid != 0) ||
      (st.st_mode & 022) != 0) {
    close(fd);
    return 1;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (1 << 20))
    text.append(buf, (size_t)n);
  close(fd);
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string l = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    // Trailing blanks and a carriage return go; leading blanks stay and become part of the name.
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t'))
      l.pop_back();
    std::string name, inst, realm;
    if (!l.empty() && parse_principal(l, name, inst, realm) && name == kdata->pname && inst == kdata->pinst &&
        realm == kdata->prealm)
      return 0;
  }
  return 1;
}
