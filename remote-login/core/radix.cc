/*
 * Turns a Kerberos 4 CREDENTIALS record into one run of Base64 text and back. creds_to_radix packs
 * the fields into a Buffer in a fixed order and hands it to uuencode; radix_to_creds lets uudecode
 * fill a stack array and takes the fields off in the same order, so the two must change together.
 * Both refuse a text field that does not fit its structure member together with its NUL.
 */
#include "radix.h"

#include <cstring>

#include "buffer.h"
#include "xmalloc.h"

static const char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int uuencode(const unsigned char *data, unsigned int len, char *text)
{
  char *out = text;
  unsigned int i;
  for (i = 0; i + 2 < len; i += 3) {
    uint32_t group = ((uint32_t)data[i] << 16) | ((uint32_t)data[i + 1] << 8) | data[i + 2];
    *out++ = base64_alphabet[(group >> 18) & 63];
    *out++ = base64_alphabet[(group >> 12) & 63];
    *out++ = base64_alphabet[(group >> 6) & 63];
    *out++ = base64_alphabet[group & 63];
  }
  // One byte left over gives two characters and two pad signs: 0x4D becomes the group 0x4D0000 and
  // is written as TQ==.
  if (i < len) {
    uint32_t group = (uint32_t)data[i] << 16;
    if (i + 1 < len)
      group |= (uint32_t)data[i + 1] << 8;
    *out++ = base64_alphabet[(group >> 18) & 63];
    *out++ = base64_alphabet[(group >> 12) & 63];
    *out++ = i + 1 < len ? base64_alphabet[(group >> 6) & 63] : '=';
    *out++ = '=';
  }
  *out = 0;
  return (int)(out - text);
}

static int base64_value(char c)
{
  // strchr also finds the NUL that ends the alphabet, so a NUL is kept out here; it would
  // otherwise count as value 64 and uudecode would run past the end of its text.
  const char *p = c ? strchr(base64_alphabet, c) : NULL;
  return p ? (int)(p - base64_alphabet) : -1;
}

// Stops at the first character outside the alphabet, pad sign and NUL included, and returns the
// number of bytes stored. Bytes beyond size are dropped without an error.
int uudecode(const char *text, unsigned char *data, int size)
{
  while (*text == ' ' || *text == '\t')
    text++;
  int produced = 0;
  uint32_t group = 0;
  int count = 0;
  for (; base64_value(*text) >= 0; text++) {
    group = (group << 6) | (uint32_t)base64_value(*text);
    if (++count == 4) {
      for (int shift = 16; shift >= 0; shift -= 8)
        if (produced < size)
          data[produced++] = (unsigned char)(group >> shift);
      group = 0;
      count = 0;
    }
  }
  // A last group of two or three characters carries one or two bytes.
  if (count >= 2) {
    // Moves the bits up to where a full group has them. For TQ, the values 19 and 16 give 1232,
    // which shifted by 12 is 0x4D0000, and its top byte is the one byte stored.
    group <<= 6 * (4 - count);
    for (int k = 0, shift = 16; k < count - 1; k++, shift -= 8)
      if (produced < size)
        data[produced++] = (unsigned char)(group >> shift);
  }
  return produced;
}

static int put_text(Buffer *b, const char *text, size_t field_size)
{
  size_t len = strnlen(text, field_size);
  if (len >= field_size)
    return 0;
  buffer_append(b, text, (unsigned int)len + 1);
  return 1;
}

int creds_to_radix(const CREDENTIALS *creds, char *text)
{
  // Leaves an empty string behind on every failure path.
  text[0] = 0;
  if (creds->ticket_st.length < 0 || creds->ticket_st.length > MAX_KTXT_LEN)
    return 0;
  Buffer b;
  buffer_init(&b);
  buffer_put_char(&b, 1);
  int ok = put_text(&b, creds->service, ANAME_SZ) && put_text(&b, creds->instance, INST_SZ) &&
           put_text(&b, creds->realm, REALM_SZ) && put_text(&b, creds->pname, ANAME_SZ) &&
           put_text(&b, creds->pinst, INST_SZ);
  int len = 0;
  if (ok) {
    buffer_put_char(&b, 0); // the further text, always empty
    buffer_put_int(&b, (uint32_t)creds->issue_date);
    buffer_put_int(&b, krb_life_to_time((uint32_t)creds->issue_date, creds->lifetime));
    buffer_append(&b, (const char *)creds->session, 8);
    unsigned char kvno[2] = {(unsigned char)(creds->kvno >> 8), (unsigned char)creds->kvno};
    buffer_append(&b, (const char *)kvno, 2);
    buffer_put_int(&b, (uint32_t)creds->ticket_st.length);
    buffer_append(&b, (const char *)creds->ticket_st.dat, (unsigned int)creds->ticket_st.length);
    len = uuencode((const unsigned char *)buffer_ptr(&b), buffer_len(&b), text);
  }
  buffer_free(&b);
  return len;
}

// Copies a NUL-terminated text of at most field_size - 1 characters.
static int get_text(const unsigned char **cp, const unsigned char *end, char *field,
                    size_t field_size)
{
  const unsigned char *nul = (const unsigned char *)memchr(*cp, 0, (size_t)(end - *cp));
  if (nul == NULL || (size_t)(nul - *cp) >= field_size)
    return 0;
  memcpy(field, *cp, (size_t)(nul - *cp) + 1);
  *cp = nul + 1;
  return 1;
}

int radix_to_creds(const char *text, CREDENTIALS *creds)
{
  unsigned char data[CREDS_RECORD_MAX];
  int len = uudecode(text, data, sizeof(data));
  int ok = 0;
  // The leading byte is skipped without being compared with the 1 that creds_to_radix writes.
  const unsigned char *cp = data + 1, *end = data + len;
  if (len > 0 && get_text(&cp, end, creds->service, ANAME_SZ) &&
      get_text(&cp, end, creds->instance, INST_SZ) && get_text(&cp, end, creds->realm, REALM_SZ) &&
      get_text(&cp, end, creds->pname, ANAME_SZ) && get_text(&cp, end, creds->pinst, INST_SZ)) {
    const unsigned char *nul = (const unsigned char *)memchr(cp, 0, (size_t)(end - cp));
    if (nul != NULL) {
      cp = nul + 1;
      // Two times of 4 bytes, the session key of 8, kvno of 2 and the ticket length of 4 make 22.
      if (end - cp >= 22) {
        creds->issue_date = (int32_t)get_u32(cp);
        uint32_t end_time = get_u32(cp + 4);
        creds->lifetime = krb_time_to_life((uint32_t)creds->issue_date, end_time);
        memcpy(creds->session, cp + 8, 8);
        creds->kvno = (cp[16] << 8) | cp[17];
        int32_t ticket_len = (int32_t)get_u32(cp + 18);
        cp += 22;
        // A length with its top bit set turns negative in the cast and is refused here. On failure
        // creds may already be partly filled.
        if (ticket_len >= 0 && ticket_len <= end - cp && ticket_len <= MAX_KTXT_LEN) {
          creds->ticket_st.length = ticket_len;
          memcpy(creds->ticket_st.dat, cp, (size_t)ticket_len);
          ok = 1;
        }
      }
    }
  }
  wipe(data, sizeof(data));
  return ok;
}
