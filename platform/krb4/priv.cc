// Private messages: the data, the time and both addresses sealed under the
// session key, so that a changed byte, another key, a message meant for
// other addresses or one from another time is refused.
#include <cstring>
#include <string>

#include "krb4_private.h"

namespace {
uint32_t addr_of(const struct sockaddr_in *a)
{
  return a ? a->sin_addr.s_addr : 0;
}
} // namespace

long krb_mk_priv(const void *in, void *out, uint32_t length, des_key_schedule, des_cblock *key,
                 struct sockaddr_in *sender, struct sockaddr_in *receiver)
{
  if (length > MAX_KTXT_LEN * 64)
    return -1;
  unsigned char fine;
  if (!krb4_random(&fine, 1))
    return -1;
  krb4_writer w;
  w.u32(length);
  w.bytes(in, length);
  w.u8(fine);
  uint32_t from = addr_of(sender), to = addr_of(receiver);
  w.bytes(&from, 4);
  w.bytes(&to, 4);
  w.u32(krb_time());
  std::string sealed = krb4_seal(*key, w.b);
  krb4_wipe(&w.b[0], w.b.size());
  if (sealed.empty())
    return -1;
  memcpy(out, sealed.data(), sealed.size());
  return (long)sealed.size();
}

long krb_rd_priv(void *in, uint32_t in_length, des_key_schedule, des_cblock *key, struct sockaddr_in *sender,
                 struct sockaddr_in *receiver, MSG_DAT *m_data)
{
  std::string plain;
  if (!krb4_unseal(*key, std::string(static_cast<char *>(in), in_length), plain))
    return RD_AP_MODIFIED;
  krb4_reader r(plain);
  uint32_t length = r.u32();
  const unsigned char *data = r.p;
  if (!r.ok || (size_t)(r.end - r.p) < length) {
    krb4_wipe(&plain[0], plain.size());
    return RD_AP_MODIFIED;
  }
  r.p += length;
  unsigned fine = r.u8();
  uint32_t from, to;
  r.bytes(&from, 4);
  r.bytes(&to, 4);
  uint32_t when = r.u32();
  long result = 0;
  uint32_t now = krb_time();
  if (!r.done())
    result = RD_AP_MODIFIED;
  else if ((sender && from != addr_of(sender)) || (receiver && to != addr_of(receiver)))
    result = RD_AP_BADD;
  else if ((int64_t)now - (int64_t)when > CLOCK_SKEW || (int64_t)when - (int64_t)now > CLOCK_SKEW)
    result = RD_AP_TIME;
  if (result == 0) {
    // The data goes to the front of the caller's buffer, which held more.
    memmove(in, data, length);
    memset(m_data, 0, sizeof *m_data);
    m_data->app_data = static_cast<unsigned char *>(in);
    m_data->app_length = length;
    m_data->time_sec = (int32_t)when;
    m_data->time_5ms = (unsigned char)fine;
  }
  krb4_wipe(&plain[0], plain.size());
  return result;
}
