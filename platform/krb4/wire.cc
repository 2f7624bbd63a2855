// The byte layouts of the stand-in's messages, and its tickets.
#include <cstring>

#include "krb4_private.h"

// Decodes big-endian integers, NUL-terminated strings and counted bytes from a buffer, and uses
// them to open the sealed tickets built here. A read that runs short clears ok, which no later
// read sets again, so a caller can read a whole record and test once at the end.
unsigned krb4_reader::u8()
{
  if (p >= end) {
    ok = false;
    return 0;
  }
  return *p++;
}

unsigned krb4_reader::u16()
{
  // Read in its own statement because | does not fix the order of its operands: bytes 0x12, 0x34
  // give 0x1234.
  unsigned hi = u8();
  return hi << 8 | u8();
}

uint32_t krb4_reader::u32()
{
  uint32_t hi = u16();
  return hi << 16 | u16();
}

void krb4_reader::str(char *out, size_t size)
{
  const unsigned char *nul = ok ? static_cast<const unsigned char *>(memchr(p, 0, (size_t)(end - p))) : nullptr;
  // The NUL must fit too: size 8 takes at most seven characters. On failure p stays put.
  if (nul == nullptr || (size_t)(nul - p) >= size) {
    ok = false;
    if (size)
      out[0] = 0;
    return;
  }
  memcpy(out, p, (size_t)(nul - p) + 1);
  p = nul + 1;
}

void krb4_reader::bytes(void *out, size_t n)
{
  if (!ok || (size_t)(end - p) < n) {
    ok = false;
    memset(out, 0, n);
    return;
  }
  memcpy(out, p, n);
  p += n;
}

std::string krb4_reader::blob()
{
  size_t n = u16();
  if (!ok || (size_t)(end - p) < n) {
    ok = false;
    return std::string();
  }
  std::string s(reinterpret_cast<const char *>(p), n);
  p += n;
  return s;
}

std::string krb4_make_ticket(const struct krb4_ticket &t, const des_cblock service_key)
{
  krb4_writer w;
  w.u8(1);
  w.str(t.pname);
  w.str(t.pinst);
  w.str(t.prealm);
  w.u32(t.address);
  w.bytes(t.session, 8);
  w.u8((unsigned)t.life);
  w.u32(t.issue);
  w.str(t.sname);
  w.str(t.sinst);
  std::string sealed = krb4_seal(service_key, w.b);
  krb4_wipe(&w.b[0], w.b.size());
  return sealed;
}

bool krb4_open_ticket(const std::string &sealed, const des_cblock service_key, struct krb4_ticket &t)
{
  std::string plain;
  if (!krb4_unseal(service_key, sealed, plain))
    return false;
  krb4_reader r(plain);
  // Fields must be read in the order krb4_make_ticket writes them. They are stored even after a
  // wrong first byte, so t counts only when the result is true.
  bool ok = r.u8() == 1;
  r.str(t.pname, sizeof t.pname);
  r.str(t.pinst, sizeof t.pinst);
  r.str(t.prealm, sizeof t.prealm);
  t.address = r.u32();
  r.bytes(t.session, 8);
  t.life = (int)r.u8();
  t.issue = r.u32();
  r.str(t.sname, sizeof t.sname);
  r.str(t.sinst, sizeof t.sinst);
  ok = ok && r.done();
  krb4_wipe(&plain[0], plain.size());
  return ok;
}
