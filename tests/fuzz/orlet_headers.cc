// orlet's reading of message headers, which anyone who sends mail writes:
// the decoding of RFC 2047 words (the first byte 0), the Base64 of a 'B'
// word into a buffer of exactly the size it may need (1), and the headers of
// an mbox file holding the input (2).  Decoding never makes a text longer,
// nor writes beyond its buffer.
#include <fcntl.h>
#include <glib.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "orlet.h"
#include "tests/fuzz/fuzz.h"

namespace {

void quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static std::string mbox;
  if (mbox.empty()) {
    g_log_set_handler("orlet", (GLogLevelFlags)G_LOG_LEVEL_MASK, quiet, nullptr);
    char tmpl[] = "/tmp/yex-fuzz-mbox-XXXXXX";
    FUZZ_CHECK(mkdtemp(tmpl) != NULL);
    mbox = std::string(tmpl) + "/mbox";
  }
  if (size < 1 || size > 100000)
    return 0;
  const char *body = (const char *)data + 1;
  size_t len = size - 1;
  switch (data[0] % 3) {
  case 0: {
    char *text = (char *)malloc(len + 1);
    memcpy(text, body, len);
    text[len] = '\0';
    size_t line = strcspn(text, "\n");
    char *out = parse_ISO_8859(text);
    FUZZ_CHECK(strlen(out) <= line);
    parse_ISO_8859_release();
    free(text);
    break;
  }
  case 1: {
    std::vector<char> encoded(body, body + len);
    size_t room = len * 6 / 8;
    char *out = (char *)malloc(room ? room : 1);
    FUZZ_CHECK((size_t)parse_base64(encoded.data(), (int)len, out) <= room);
    free(out);
    break;
  }
  default: {
    int fd = open(mbox.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FUZZ_CHECK(fd >= 0 && write(fd, body, len) == (ssize_t)len);
    close(fd);
    MailboxRecord record;
    memset(&record, 0, sizeof record);
    initializeRecord(&record);
    record.protocol = PROTO_FILE;
    record.address = orlet_strdup(mbox.c_str());
    mailcheck_reset_state();
    FILE_checkmail(&record);
    FILE_getheaders(&record);
    releaseRecord(&record);
    parse_ISO_8859_release();
    break;
  }
  }
  return 0;
}
