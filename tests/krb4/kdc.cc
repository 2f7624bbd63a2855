// krb4_test_kdc: a key distribution centre for the tests, on UDP loopback.
//
//   krb4_test_kdc -d DATABASE [-a ADDRESS] [-r READY-FD]
//
// The database is a text file read afresh for each request, one principal
// a line: name, instance, realm, key version, the key in hexadecimal and
// optionally the longest lifetime code, separated by tabs (an empty
// instance is an empty field). It answers requests for a first ticket (the
// reply sealed under the principal's key) and for service tickets (an
// authenticator for the ticket-granting ticket, the reply sealed under its
// session key). Tickets carry the address the request came from. Once it
// serves it writes "READY <port>" to the ready descriptor; it stops on
// SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "krb4_private.h"

namespace {
// One database line in parsed form. lookup fills it and callers read it only after lookup returned
// true. max_life is a lifetime code, compared as such with the code in a request, not a number of
// seconds.
struct principal {
  std::string name, inst, realm;
  int kvno;
  des_cblock key;
  int max_life;
};

// Points into argv once -d is parsed. main refuses to go on while it is null, so lookup can open
// it without a check.
const char *db_path;
// Carries a signal into the poll loop: on_signal writes to [1] and main polls [0].
int stop_pipe[2];

// Turns sixteen hexadecimal digits into eight bytes, two digits at a time: "0123456789abcdef"
// begins 0x01, 0x23. On false, key may already be partly written, so the caller must not use it.
bool hex_key(const std::string &hex, des_cblock key)
{
  if (hex.size() != 16)
    return false;
  for (int i = 0; i < 8; i++) {
    char *end;
    std::string byte = hex.substr((size_t)i * 2, 2);
    key[i] = (unsigned char)strtoul(byte.c_str(), &end, 16);
    // strtoul stops at the first character it cannot use, so "1g" leaves end at 'g' and the whole
    // key is refused.
    if (*end)
      return false;
  }
  return true;
}

// Splits at every tab and keeps empty fields, which is how an empty instance survives: "alice",
// tab, tab, "R" gives "alice", "" and "R". An empty line gives one empty field.
std::vector<std::string> fields(const std::string &line)
{
  std::vector<std::string> f;
  size_t at = 0;
  for (;;) {
    size_t tab = line.find('\t', at);
    f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos)
      return f;
    // After a tab at the very end, at equals line.size(). find then finds nothing and substr
    // returns an empty last field instead of throwing.
    at = tab + 1;
  }
}

// The first line that matches on name, instance and realm decides. If its key does not parse the
// answer is false, and later lines are not tried. A file that cannot be opened yields no lines and
// so also false.
bool lookup(const char *name, const char *inst, const char *realm, principal &p)
{
  std::ifstream db(db_path);
  std::string line;
  while (std::getline(db, line)) {
    std::vector<std::string> f = fields(line);
    // The size test comes first because f[1] to f[4] are read without further checks; blank and
    // short lines are skipped here.
    if (f.size() < 5 || f[0] != name || f[1] != inst || f[2] != realm)
      continue;
    p.name = f[0];
    p.inst = f[1];
    p.realm = f[2];
    p.kvno = atoi(f[3].c_str());
    // Base 0 lets the file write the code either way, 0x90 or 144. Without a sixth field the limit
    // is TKTLIFEMAXFIXED.
    p.max_life = f.size() > 5 ? (int)strtol(f[5].c_str(), nullptr, 0) : TKTLIFEMAXFIXED;
    return hex_key(f[4], p.key);
  }
  return false;
}

// Built without any key, so it can answer requests whose sender is unknown or whose contents did
// not parse.
std::string error_reply(int code, const char *text)
{
  krb4_writer w;
  w.u8(KRB4_PROT_VERSION);
  w.u8(KRB4_ERR_REPLY);
  w.u32((uint32_t)code);
  w.str(text);
  return w.b;
}

// A ticket for client to service, and the reply that carries it, sealed
// under reply_key.
std::string grant(const char *pname, const char *pinst, const char *prealm, const principal &service, int life,
                  uint32_t address, uint32_t client_time, const des_cblock reply_key)
{
  struct krb4_ticket t = {};
  // snprintf cuts a name to the field and still terminates it.
  snprintf(t.pname, sizeof t.pname, "%s", pname);
  snprintf(t.pinst, sizeof t.pinst, "%s", pinst);
  snprintf(t.prealm, sizeof t.prealm, "%s", prealm);
  snprintf(t.sname, sizeof t.sname, "%s", service.name.c_str());
  snprintf(t.sinst, sizeof t.sinst, "%s", service.inst.c_str());
  t.address = address;
  if (des_new_random_key(&t.session) != 0)
    return error_reply(KDC_GEN_ERR, "no random key");
  t.life = life;
  t.issue = krb_time();
  std::string ticket = krb4_make_ticket(t, service.key);

  // s is the part to be sealed and w the packet around it. The session key goes out twice, once
  // inside the ticket for the service and once in s for the client. The client's own time is
  // returned unchanged.
  krb4_writer s;
  s.bytes(t.session, 8);
  s.str(t.sname);
  s.str(t.sinst);
  s.str(service.realm.c_str());
  s.u8((unsigned)life);
  s.u8((unsigned)service.kvno);
  s.u32(t.issue);
  s.u32(client_time);
  s.blob(ticket);
  krb4_writer w;
  w.u8(KRB4_PROT_VERSION);
  w.u8(KRB4_KDC_REPLY);
  w.str(pname);
  w.str(pinst);
  w.str(prealm);
  w.blob(krb4_seal(reply_key, s.b));
  // s.b and t both hold the session key in clear, so they are overwritten before their storage is
  // given back. s.b cannot be empty here, which makes &s.b[0] valid.
  krb4_wipe(&s.b[0], s.b.size());
  krb4_wipe(&t, sizeof t);
  return w.b;
}

int smaller(int a, int b)
{
  return a < b ? a : b;
}

// Reads the fields in their order on the wire, so the reads must not be rearranged. The client
// proves nothing in the request itself: the reply is sealed under the key stored for it, and
// without that key the session key cannot be read.
std::string first_ticket(krb4_reader &r, uint32_t address)
{
  char pname[ANAME_SZ], pinst[INST_SZ], prealm[REALM_SZ], sname[SNAME_SZ], sinst[INST_SZ];
  r.str(pname, sizeof pname);
  r.str(pinst, sizeof pinst);
  r.str(prealm, sizeof prealm);
  uint32_t client_time = r.u32();
  int life = (int)r.u8();
  r.str(sname, sizeof sname);
  r.str(sinst, sizeof sinst);
  // The reads above are not checked one by one; this single test covers them and must come before
  // any of the values is used.
  if (!r.done())
    return error_reply(KDC_PKT_VER, "malformed request");
  principal client, service;
  // The service is looked up in the client's realm, as the request has just one realm field.
  if (!lookup(pname, pinst, prealm, client) || !lookup(sname, sinst, prealm, service))
    return error_reply(KDC_PR_UNKNOWN, "principal unknown");
  // The lowest of three codes wins: a request for 200 from a client limited to 1, for a service
  // limited to 100, is granted 1.
  life = smaller(life, smaller(client.max_life, service.max_life));
  return grant(pname, pinst, prealm, service, life, address, client_time, client.key);
}

// The client's name, realm and the sealing key are taken from the checked ticket in ad, not from
// fields of the request, which names just the service.
std::string service_ticket(krb4_reader &r, uint32_t address)
{
  std::string auth = r.blob();
  uint32_t client_time = r.u32();
  int life = (int)r.u8();
  char sname[SNAME_SZ], sinst[INST_SZ];
  r.str(sname, sizeof sname);
  r.str(sinst, sizeof sinst);
  // The size must be bounded before the memcpy below, which copies into the fixed array a.dat.
  if (!r.done() || auth.size() > MAX_KTXT_LEN)
    return error_reply(KDC_PKT_VER, "malformed request");
  KTEXT_ST a;
  a.length = (int32_t)auth.size();
  memcpy(a.dat, auth.data(), auth.size());
  AUTH_DAT ad;
  int e = krb4_rd_req_with(&a, KRB_TICKET_GRANTING_TICKET, "*", address, &ad,
                           [](const char *s, const char *i, const char *rl, int kvno, des_cblock key) {
                             principal p;
                             // Key version 0 accepts whatever version the database holds; any
                             // other must equal it, or a ticket made under a replaced key would be
                             // tried with the new one.
                             if (!lookup(s, i, rl, p) || (kvno != 0 && kvno != p.kvno))
                               return KFAILURE;
                             memcpy(key, p.key, 8);
                             return KSUCCESS;
                           });
  if (e != KSUCCESS)
    return error_reply(e, "bad ticket-granting authenticator");
  principal service;
  if (!lookup(sname, sinst, ad.prealm, service))
    return error_reply(KDC_PR_UNKNOWN, "principal unknown");
  // A service ticket ends no later than the ticket-granting ticket.
  uint32_t tgt_end = krb_life_to_time(ad.time_sec, ad.life);
  // The time remaining is turned back into a lifetime code so that it can be compared with life
  // and max_life.
  int left = krb_time_to_life(krb_time(), tgt_end);
  life = smaller(life, smaller(service.max_life, left));
  std::string reply = grant(ad.pname, ad.pinst, ad.prealm, service, life, address, client_time, ad.session);
  krb4_wipe(&ad, sizeof ad);
  return reply;
}

// Runs in signal context, so it only calls write, which is async-signal-safe, and leaves the exit
// to the loop in main.
void on_signal(int)
{
  char c = 0;
  ssize_t r = write(stop_pipe[1], &c, 1);
  (void)r;
}

int usage()
{
  fprintf(stderr, "usage: krb4_test_kdc -d database [-a address] [-r ready-fd]\n");
  return 2;
}
} // namespace

int main(int argc, char **argv)
{
  const char *address = "127.0.0.1";
  int ready = -1, opt;
  while ((opt = getopt(argc, argv, "d:a:r:")) != -1) {
    if (opt == 'd')
      db_path = optarg;
    else if (opt == 'a')
      address = optarg;
    else if (opt == 'r')
      ready = atoi(optarg);
    else
      return usage();
  }
  if (db_path == nullptr || optind != argc)
    return usage();
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, address, &sa.sin_addr) != 1)
    return usage();
  socklen_t len = sizeof sa;
  // sa's port is still 0, so bind lets the kernel pick a free one. getsockname then writes that
  // port back into sa, where the READY line takes it from.
  if (s < 0 || bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 ||
      getsockname(s, reinterpret_cast<struct sockaddr *>(&sa), &len) != 0 || pipe(stop_pipe) != 0) {
    fprintf(stderr, "krb4_test_kdc: cannot serve on %s: %s\n", address, strerror(errno));
    return 1;
  }
  // The handlers need stop_pipe, so they follow pipe(). They precede the READY line, so a parent
  // that sends SIGTERM right after reading it gets an orderly stop.
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  if (ready >= 0) {
    dprintf(ready, "READY %d\n", ntohs(sa.sin_port));
    close(ready);
  }
  for (;;) {
    struct pollfd p[2] = {{s, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    // A signal can make poll fail with EINTR. That is not an error: the loop goes round and the
    // next poll finds the byte in the pipe.
    if (poll(p, 2, -1) < 0 && errno != EINTR)
      return 1;
    // Looked at before the socket, so a stop request wins over datagrams still waiting.
    if (p[1].revents)
      return 0;
    if (!(p[0].revents & POLLIN))
      continue;
    char buf[KRB4_MAX_DGRAM];
    struct sockaddr_in from;
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(&from), &flen);
    if (n <= 0)
      continue;
    krb4_reader r(buf, (size_t)n);
    std::string reply;
    // Declarators in one declaration are evaluated left to right, so version takes the first byte
    // and type the second.
    unsigned version = r.u8(), type = r.u8();
    if (version != KRB4_PROT_VERSION)
      reply = error_reply(KDC_PKT_VER, "unknown protocol version");
    else if (type == KRB4_AS_REQUEST)
      reply = first_ticket(r, from.sin_addr.s_addr);
    else if (type == KRB4_TGS_REQUEST)
      reply = service_ticket(r, from.sin_addr.s_addr);
    else
      reply = error_reply(KDC_GEN_ERR, "unknown request");
    sendto(s, reply.data(), reply.size(), 0, reinterpret_cast<struct sockaddr *>(&from), flen);
  }
}
