// Lists the file-system tokens the module holds for the caller, as a
// program in a session sees them: one line each, read by index with the
// get-token control operation,
//   "cell TarnId begin end ticket-length ticket-hex"
// or "none" when there is none.  A failure other than the end of the list
// (or an expired token) is printed as "error: ..." with status 1.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <kyex.h>

static uint32_t le32(const unsigned char *p)
{
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

int main()
{
  int found = 0;
  for (uint32_t index = 0; index < 100; index++) {
    unsigned char out[2048];
    memset(out, 0, sizeof(out));
    struct yexcall_ioctl b = {(char *)&index, (char *)out, (int16_t)sizeof(index),
                              (int16_t)sizeof(out)};
    if (k_pioctl(nullptr, KYEX_GETTOK, &b, 0) != 0) {
      if (errno == ENOTCONN)
        continue;
      if (errno == EDOM)
        break;
      printf("error: %s\n", strerror(errno));
      return 1;
    }
    uint32_t len = le32(out);
    if (len > sizeof(out) - 40 || le32(out + 4 + len) != sizeof(ClearToken)) {
      printf("error: bad record\n");
      return 1;
    }
    ClearToken ct;
    memcpy(&ct, out + 8 + len, sizeof(ct));
    printf("%.64s %d %d %d %u ", (const char *)out + 36 + len, ct.TarnId, ct.BeginTimestamp,
           ct.EndTimestamp, len);
    for (uint32_t i = 0; i < len; i++)
      printf("%02x", out[4 + i]);
    printf("\n");
    found++;
  }
  if (!found)
    printf("none\n");
  return 0;
}
