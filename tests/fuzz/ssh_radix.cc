// The text form of Kerberos 4 credentials that the client passes (the
// server decodes what a peer sends), and its Base64 layer: decoding any
// text either fails or gives credentials that encode and decode to the
// same record; decoding never writes past the caller's buffer.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "radix.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 4 * CREDS_TEXT_MAX)
    return 0;
  std::string text((const char *)data, size);  // ends at its NUL, as a message's text does

  CREDENTIALS creds;
  memset(&creds, 0, sizeof creds);
  if (radix_to_creds(text.c_str(), &creds)) {
    std::vector<char> again(CREDS_TEXT_MAX);
    int n = creds_to_radix(&creds, again.data());
    if (n > 0) {
      FUZZ_CHECK((size_t)n < again.size() && again[(size_t)n] == '\0');
      CREDENTIALS back;
      memset(&back, 0, sizeof back);
      FUZZ_CHECK(radix_to_creds(again.data(), &back));
      FUZZ_CHECK(strcmp(back.service, creds.service) == 0 && strcmp(back.instance, creds.instance) == 0 &&
                 strcmp(back.realm, creds.realm) == 0 && strcmp(back.pname, creds.pname) == 0 &&
                 strcmp(back.pinst, creds.pinst) == 0);
      FUZZ_CHECK(back.issue_date == creds.issue_date && back.kvno == creds.kvno &&
                 memcmp(back.session, creds.session, sizeof creds.session) == 0);
      FUZZ_CHECK(back.ticket_st.length == creds.ticket_st.length &&
                 fuzz_same(back.ticket_st.dat, creds.ticket_st.dat, (size_t)creds.ticket_st.length));
      /* the lifetime travels as an end time, which for a ticket issued
       * within the longest lifetime of the clock's end wraps round or
       * reads as "never" */
      if ((uint32_t)creds.issue_date < NEVERDATE - MAXTKTLIFETIME)
        FUZZ_CHECK(back.lifetime == creds.lifetime);
    }
  }

  // the Base64 layer alone, into a buffer of exactly the size given
  size_t room = size % 64;
  std::vector<unsigned char> out(room ? room : 1);
  int got = uudecode(text.c_str(), out.data(), (int)room);
  FUZZ_CHECK(got <= (int)room);
  if (got > 0) {
    std::vector<char> enc(4 * (((size_t)got + 2) / 3) + 1);
    FUZZ_CHECK(uuencode(out.data(), (unsigned int)got, enc.data()) > 0);
    std::vector<unsigned char> dec((size_t)got);
    FUZZ_CHECK(uudecode(enc.data(), dec.data(), got) == got);
    FUZZ_CHECK(memcmp(dec.data(), out.data(), (size_t)got) == 0);
  }
  return 0;
}
