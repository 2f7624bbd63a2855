// Settings, realms and hosts, and the library's clock.
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <netdb.h>
#include <sstream>
#include <strings.h>
#include <vector>

#include "krb4_private.h"

namespace {
// Answers questions about realms, KDC hosts and time for the rest of the library. The lookups
// re-read their configuration file on each call, so edits take effect at once; a file that cannot
// be opened reads as one with no lines. The clock is the system's plus an offset shared by the
// process's threads.
std::atomic<int64_t> clock_offset{0};

// The words of each line of a configuration file, comments dropped.
std::vector<std::vector<std::string>> read_lines(const std::string &path)
{
  std::vector<std::vector<std::string>> lines;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos)
      line.resize(hash);
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while (in >> w)
      words.push_back(w);
    if (!words.empty())
      lines.push_back(words);
  }
  return lines;
}

// Refuses a name that does not fit with its terminator instead of cutting it: with a size of 40,
// 39 characters is the most.
bool copy_name(char *out, size_t size, const std::string &s)
{
  if (s.size() >= size)
    return false;
  memcpy(out, s.c_str(), s.size() + 1);
  return true;
}
} // namespace

std::string krb4_setting(const char *name, const char *def)
{
  const char *v = secure_getenv(name);
  return v && *v ? std::string(v) : std::string(def);
}

uint32_t krb_time(void)
{
  return (uint32_t)((int64_t)time(nullptr) + clock_offset.load());
}

void krb_clock_advance(int32_t seconds)
{
  clock_offset += seconds;
}

int krb_get_lrealm(char *r, int n)
{
  auto lines = read_lines(krb4_setting("KRB_CONF", KRB_CONF));
  if (n == 0)
    n = 1;
  // The first line with words lists the local realms: with "A B", n = 2 gives B and n = 3 fails.
  if (lines.empty() || n < 1 || (size_t)n > lines[0].size())
    return KFAILURE;
  return copy_name(r, REALM_SZ, lines[0][(size_t)n - 1]) ? KSUCCESS : KFAILURE;
}

// The result is either realm itself or buf, which must hold REALM_SZ bytes.
const char *krb4_realm_or_local(const char *realm, char *buf)
{
  if (realm && *realm)
    return realm;
  return krb_get_lrealm(buf, 1) == KSUCCESS ? buf : nullptr;
}

int krb_get_krbhst(struct sockaddr_in *kdc, const char *realm, int n)
{
  auto lines = read_lines(krb4_setting("KRB_CONF", KRB_CONF));
  int seen = 0;
  for (size_t i = 1; i < lines.size(); i++) {
    // The short-circuit order matters: seen counts just the lines of this realm, so n = 2 picks
    // its second KDC.
    if (lines[i].size() < 2 || lines[i][0] != realm || ++seen != n)
      continue;
    std::string host = lines[i][1];
    int port = KRB_PORT;
    size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
      // "kdc:88" gives port 88 and host "kdc"; without a colon KRB_PORT stands. Text that is no
      // number gives 0, which is refused below.
      port = atoi(host.c_str() + colon + 1);
      host.resize(colon);
    }
    if (port <= 0 || port > 65535)
      return KFAILURE;
    memset(kdc, 0, sizeof *kdc);
    kdc->sin_family = AF_INET;
    kdc->sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, host.c_str(), &kdc->sin_addr) == 1)
      return KSUCCESS;
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr)
      return KFAILURE;
    kdc->sin_addr = reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return KSUCCESS;
  }
  return KFAILURE;
}

char *krb_realmofhost(const char *host)
{
  static char realm[REALM_SZ];
  std::string h(host ? host : "");
  size_t best = 0;
  bool found = false;
  for (auto &line : read_lines(krb4_setting("KRB_REALMS", KRB_RLM_TRANS))) {
    if (line.size() < 2 || line[1].size() >= REALM_SZ)
      continue;
    const std::string &pat = line[0];
    // An exact name ends the search, even after a domain has matched.
    if (strcasecmp(pat.c_str(), h.c_str()) == 0)
      return copy_name(realm, sizeof realm, line[1]) ? realm : nullptr;
    // ".domain" stands for every host under it; the longest one wins.
    if (pat[0] == '.' && h.size() > pat.size() && pat.size() > best &&
        strcasecmp(h.c_str() + h.size() - pat.size(), pat.c_str()) == 0) {
      // "a.b.c" matches both ".c" and ".b.c"; the length 4 beats 2 in either order, and of equal
      // patterns the first stays.
      best = pat.size();
      found = copy_name(realm, sizeof realm, line[1]);
    }
  }
  if (found)
    return realm;
  return krb_get_lrealm(realm, 1) == KSUCCESS ? realm : nullptr;
}

char *krb_get_phost(const char *alias)
{
  static char phost[INST_SZ];
  size_t i = 0;
  // Stops at the first dot, so "Mail.b.c" gives "mail"; null gives an empty string.
  for (; alias && alias[i] && alias[i] != '.' && i < sizeof phost - 1; i++)
    phost[i] = (char)tolower((unsigned char)alias[i]);
  phost[i] = 0;
  return phost;
}
