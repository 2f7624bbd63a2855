// Known-hosts files and host-pattern lists.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "authfile.h"
#include "log.h"
#include "packet.h"
#include "userfile.h"
#include "util.h"
#include "xmalloc.h"

static char *skip_blanks(char *cp)
{
  while (*cp == ' ' || *cp == '\t')
    cp++;
  return cp;
}

// A decimal number at cp into value; the cursor moves past it.
static int read_decimal(char **cpp, mpz_t value)
{
  char *cp = *cpp;
  if (!isdigit((unsigned char)*cp))
    return 0;
  char *start = cp;
  while (isdigit((unsigned char)*cp))
    cp++;
  char saved = *cp;
  *cp = 0;
  int ok = mpz_set_str(value, start, 10) == 0;
  *cp = saved;
  *cpp = cp;
  return ok;
}

int auth_rsa_read_key(char **cpp, unsigned int *bitsp, mpz_t e, mpz_t n)
{
  char *cp = skip_blanks(*cpp);
  if (!isdigit((unsigned char)*cp))
    return 0;
  unsigned long bits = 0;
  while (isdigit((unsigned char)*cp)) {
    bits = bits * 10 + (unsigned long)(*cp++ - '0');
    if (bits > 0xffffffffUL)
      return 0;
  }
  cp = skip_blanks(cp);
  if (!read_decimal(&cp, e))
    return 0;
  cp = skip_blanks(cp);
  if (!read_decimal(&cp, n))
    return 0;
  cp = skip_blanks(cp);
  *bitsp = (unsigned int)bits;
  *cpp = cp;
  return 1;
}

int match_hostname(const char *host, const char *ipaddr, const char *pattern, unsigned int len)
{
  int got_positive = 0;
  const char *end = pattern + len;
  while (pattern < end) {
    int negated = 0;
    if (*pattern == '!') {
      negated = 1;
      pattern++;
    }
    char sub[1024];
    unsigned int subi = 0;
    for (; pattern < end && *pattern != ','; pattern++) {
      if (subi >= 1022)
        return 0; // an entry of 1023 characters or more refuses the whole list
      sub[subi++] = (char)tolower((unsigned char)*pattern);
    }
    sub[subi] = 0;
    if (pattern < end)
      pattern++; // the comma
    if (match_host(host, ipaddr, sub)) {
      if (negated)
        return 0;
      got_positive = 1;
    }
  }
  return got_positive;
}

// Lines as add_host_to_hostfile writes them: a host name of up to 500
// characters and a key of up to 65535 bits in decimal fit in this.
#define HOSTFILE_LINE_MAX 65536

// The next line of the file whole (with its newline, if any) into line,
// which holds HOSTFILE_LINE_MAX + 1 bytes; a longer line is skipped. 0 at
// the end of the file.
static int read_host_line(UserFile *uf, char *line)
{
  for (;;) {
    unsigned int len = 0;
    int ch = userfile_getc(uf);
    if (ch < 0)
      return 0;
    for (; ch >= 0; ch = userfile_getc(uf)) {
      if (len < HOSTFILE_LINE_MAX)
        line[len] = (char)ch;
      len++;
      if (ch == '\n')
        break;
    }
    if (len <= HOSTFILE_LINE_MAX) {
      line[len] = 0;
      return 1;
    }
  }
}

HostStatus check_host_in_hostfile(uid_t uid, const char *filename, const char *host,
                                  unsigned int bits, const mpz_t e, const mpz_t n)
{
  UserFile *uf = userfile_open(uid, filename, O_RDONLY, 0);
  if (uf == NULL) {
    struct stat st;
    if (userfile_stat(uid, filename, &st) >= 0) {
      packet_send_debug("Could not open %.900s for reading.", filename);
      packet_send_debug("If your home directory is on an NFS volume, it may need to be world-readable.");
    }
    return HOST_NEW;
  }

  HostStatus status = HOST_NEW;
  mpz_t ke, kn;
  mpz_init(ke);
  mpz_init(kn);
  char *line = (char *)xmalloc(HOSTFILE_LINE_MAX + 1);
  while (read_host_line(uf, line)) {
    char *cp = skip_blanks(line);
    if (!*cp || *cp == '\n' || *cp == '#')
      continue;
    char *cp2 = cp;
    while (*cp2 && *cp2 != ' ' && *cp2 != '\t')
      cp2++;
    if (!match_hostname(host, NULL, cp, (unsigned int)(cp2 - cp)))
      continue;
    cp = cp2;
    unsigned int kbits;
    if (!auth_rsa_read_key(&cp, &kbits, ke, kn))
      continue;
    if (kbits == bits && mpz_cmp(ke, e) == 0 && mpz_cmp(kn, n) == 0) {
      status = HOST_OK;
      break;
    }
    status = HOST_CHANGED;
  }
  xfree(line);
  mpz_clear(ke);
  mpz_clear(kn);
  userfile_close(uf);
  return status;
}

// A file whose last line has no newline (one edited by hand, say): the new
// line must not run on from it.
static int ends_inside_a_line(uid_t uid, const char *filename)
{
  UserFile *uf = userfile_open(uid, filename, O_RDONLY, 0);
  if (uf == NULL)
    return 0;
  char last = '\n';
  if (userfile_lseek(uf, -1, SEEK_END) >= 0 && userfile_read(uf, &last, 1) != 1)
    last = '\n';
  userfile_close(uf);
  return last != '\n';
}

int add_host_to_hostfile(uid_t uid, const char *filename, const char *host, unsigned int bits,
                         const mpz_t e, const mpz_t n)
{
  int newline_first = ends_inside_a_line(uid, filename);
  UserFile *uf = userfile_open(uid, filename, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (uf == NULL)
    return 0;
  char head[600];
  snprintf(head, sizeof(head), "%.500s %u ", host, bits);
  char *es = mpz_get_str(NULL, 10, e);
  char *ns = mpz_get_str(NULL, 10, n);
  size_t len = 1 + strlen(head) + strlen(es) + 1 + strlen(ns) + 2;
  char *line = (char *)xmalloc(len);
  snprintf(line, len, "%s%s%s %s\n", newline_first ? "\n" : "", head, es, ns);
  void (*free_fn)(void *, size_t);
  mp_get_memory_functions(NULL, NULL, &free_fn);
  free_fn(es, strlen(es) + 1);
  free_fn(ns, strlen(ns) + 1);
  int ok = userfile_write(uf, line, (unsigned int)strlen(line)) == (int)strlen(line);
  xfree(line);
  userfile_close(uf);
  return ok;
}
