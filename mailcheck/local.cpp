// The local mailboxes: an mbox file, a maildir and an MH folder.

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "orlet.h"

namespace {

#define LINE_LIMIT (HEADER_VALUE_MAX + 1)  // fgets size: 254 characters a read
#define MH_LINE_LIMIT 4095                 // 4094 characters a read

// What each checker saw at its previous call. Times keep their
// nanoseconds, so that two changes within one second are both seen.
struct timespec fileMtime = {0, 0};
struct timespec maildirMtime = {0, 0};
int mhPrevious[MAX_HEADERS];
int mhPreviousCount = 0;

bool sameTime(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string maildirNew(const MailboxRecord *record) {
  return std::string(record->address) + "/new";
}

// 0 when the path names a directory, else the error number.
int directoryError(const char *path, struct stat *st = nullptr) {
  struct stat local;
  if (!st)
    st = &local;
  if (stat(path, st) != 0)
    return errno;
  return S_ISDIR(st->st_mode) ? 0 : ENOTDIR;
}

bool visibleEntry(const struct dirent *entry) {
  return entry->d_name[0] != '.';
}

// Reads a message header as the maildir and MH builders do: up to the end
// of the file or the first empty line; a later line replaces an earlier.
void readSimpleHeader(FILE *f, HeaderValues *v) {
  char line[LINE_LIMIT];
  while (fgets(line, sizeof line, f)) {
    if (line[0] == '\n')
      break;
    size_t len = strlen(line);
    if (strncmp(line, "From:", 5) == 0 && len > 6)
      setHeaderValue(v->from, line + 6);
    else if (strncmp(line, "Subject:", 8) == 0 && len > 9)
      setHeaderValue(v->subject, line + 9);
    else if (strncmp(line, "Date:", 5) == 0 && len > 6)
      setHeaderValue(v->date, line + 6);
  }
}

void appendNumber(int *list, int *n, long value) {
  if (*n < MAX_HEADERS)
    list[(*n)++] = (int)value;
}

// Reads the unseen message numbers of the MH folder. Returns 0 or -1.
int parseSequences(MailboxRecord *record, int *list, int *n) {
  *n = 0;
  const char *address = record->address;
  if (int err = directoryError(address)) {
    orlet_warning(_("Cannot open maildir \"%s\" (%s).\n"), address, strerror(err));
    return -1;
  }
  size_t alen = strlen(address);
  std::string path = address;
  if (alen == 0 || address[alen - 1] != '/')
    path += '/';
  path += ".mh_sequences";
  FILE *f = fopen(path.c_str(), "r");
  if (!f) {
    orlet_warning(_("Cannot open MH sequences file : %s (%s).\n"), path.c_str(), strerror(errno));
    return -1;
  }
  long current = 0;
  bool range = false;
  char line[MH_LINE_LIMIT];
  while (fgets(line, sizeof line, f)) {
    // The unseen sequence's own line; a sequence whose name merely ends in
    // "unseen" is another sequence.
    if (strncmp(line, "unseen:", 7) != 0)
      continue;
    size_t len = strlen(line);
    for (size_t i = 8; i < len; i++) {
      char c = line[i];
      if (c >= '0' && c <= '9') {
        current = 0;
        while (i < len && line[i] >= '0' && line[i] <= '9') {
          if (current < 1000000000L)
            current = current * 10 + (line[i] - '0');
          i++;
        }
        i--;
      } else if (c == '-' && i + 1 < len && line[i + 1] >= '0' && line[i + 1] <= '9') {
        long last = 0;
        i++;
        while (i < len && line[i] >= '0' && line[i] <= '9') {
          if (last < 1000000000L)
            last = last * 10 + (line[i] - '0');
          i++;
        }
        i--;
        for (long k = current; k <= last && *n < MAX_HEADERS; k++)
          appendNumber(list, n, k);
        range = true;
      } else if (c == ' ' || c == '\n') {
        if (range)
          range = false;
        else
          appendNumber(list, n, current);
      }
    }
  }
  if (fclose(f) != 0)
    orlet_warning(_("Problem while closing %s mailfile (%s).\n"), address, strerror(errno));
  return 0;
}

}  // namespace

int FILE_checkmail(MailboxRecord *record) {
  struct stat st;
  if (stat(record->address, &st) != 0) {
    orlet_warning(_("Cannot open mailfile \"%s\" (%s).\n"), record->address, strerror(errno));
    return CHECK_ERROR;
  }
  bool changed = !sameTime(st.st_mtim, fileMtime);
  if (changed)
    fileMtime = st.st_mtim;
  if (st.st_size == 0) {
    record->count = 0;
    return CHECK_EMPTY;
  }
  return changed ? CHECK_NEW : CHECK_UNCHANGED;
}

int FILE_getheaders(MailboxRecord *record) {
  releaseHeaders(record);
  FILE *f = fopen(record->address, "r");
  if (!f) {
    orlet_warning(_("Cannot open %s mailfile (%s).\n"), record->address, strerror(errno));
    return -1;
  }
  HeaderValues v;
  resetHeaderValues(&v);
  bool fromTaken = false, subjectTaken = false, dateTaken = false, headerEnded = false;
  int rows = 0;
  char line[LINE_LIMIT];
  bool pending = false;  // line already holds the next line to look at
  while (rows < MAX_HEADERS && (pending || fgets(line, sizeof line, f))) {
    pending = false;
    char *value = nullptr;
    if (strncmp(line, "From ", 5) == 0) {
      resetHeaderValues(&v);
      fromTaken = subjectTaken = dateTaken = headerEnded = false;
    } else if (strncmp(line, "From: ", 6) == 0 && !fromTaken) {
      value = v.from;
      fromTaken = true;
    } else if (strncmp(line, "Subject: ", 9) == 0 && strlen(line) > 10 && !subjectTaken) {
      value = v.subject;
      subjectTaken = true;
    } else if (strncmp(line, "Date: ", 6) == 0 && !dateTaken) {
      value = v.date;
      dateTaken = true;
    } else if (line[0] == '\n' && !headerEnded) {
      fromTaken = subjectTaken = dateTaken = headerEnded = true;
      appendHeaderRow(record, &rows, v.from, v.subject, v.date);
    }
    if (value) {
      setHeaderValue(value, line + (value == v.subject ? 9 : 6));
      // Continuation lines are dropped; the first other line is looked at.
      while (fgets(line, sizeof line, f)) {
        if (line[0] != '\t') {
          pending = true;
          break;
        }
      }
    }
  }
  if (fclose(f) != 0) {
    orlet_warning(_("Problem while closing %s mailfile (%s).\n"), record->address, strerror(errno));
    releaseHeaders(record);
    return -1;
  }
  record->count = rows;
  return 0;
}

int MAILDIR_checkmail(MailboxRecord *record) {
  std::string dir = maildirNew(record);
  struct stat st;
  if (int err = directoryError(dir.c_str(), &st)) {
    orlet_warning(_("Cannot open Maildir \"%s\" (%s).\n"), record->address, strerror(err));
    return CHECK_ERROR;
  }
  DIR *d = opendir(dir.c_str());
  if (!d) {
    orlet_warning(_("Cannot open maildir (%s).\n"), strerror(errno));
    return CHECK_ERROR;
  }
  int entries = 0;
  while (struct dirent *e = readdir(d))
    if (visibleEntry(e))
      entries++;
  closedir(d);
  bool changed = !sameTime(st.st_mtim, maildirMtime);
  if (changed)
    maildirMtime = st.st_mtim;
  if (entries == 0) {
    record->count = 0;
    return CHECK_EMPTY;
  }
  return changed ? CHECK_NEW : CHECK_UNCHANGED;
}

int MAILDIR_getheaders(MailboxRecord *record) {
  releaseHeaders(record);
  std::string dir = maildirNew(record);
  DIR *d = opendir(dir.c_str());
  if (!d) {
    orlet_warning(_("Cannot open maildir (%s).\n"), strerror(errno));
    return -1;
  }
  int rows = 0;
  while (rows < MAX_HEADERS) {
    struct dirent *e = readdir(d);
    if (!e)
      break;
    if (!visibleEntry(e))
      continue;
    std::string path = dir + "/" + e->d_name;
    FILE *f = fopen(path.c_str(), "r");
    if (!f)  // gone since the listing, or unreadable
      continue;
    HeaderValues v;
    resetHeaderValues(&v);
    readSimpleHeader(f, &v);
    fclose(f);
    appendHeaderRow(record, &rows, v.from, v.subject, v.date);
  }
  closedir(d);
  record->count = rows;
  return 0;
}

int MH_checkmail(MailboxRecord *record) {
  int list[MAX_HEADERS];
  int n = 0;
  if (parseSequences(record, list, &n) != 0)
    return CHECK_ERROR;
  int result = n > 0 ? CHECK_UNCHANGED : CHECK_EMPTY;
  for (int i = 0; i < n && result != CHECK_NEW; i++) {
    bool seen = false;
    for (int j = 0; j < mhPreviousCount && !seen; j++)
      seen = mhPrevious[j] == list[i];
    if (!seen)
      result = CHECK_NEW;
  }
  record->count = n;
  memcpy(mhPrevious, list, sizeof(int) * (size_t)n);
  mhPreviousCount = n;
  return result;
}

int MH_getheaders(MailboxRecord *record) {
  releaseHeaders(record);
  int list[MAX_HEADERS];
  int n = 0;
  if (parseSequences(record, list, &n) != 0)
    return -1;
  const char *address = record->address;
  size_t alen = strlen(address);
  int rows = 0;
  for (int i = 0; i < n && rows < MAX_HEADERS; i++) {
    char name[32];
    snprintf(name, sizeof name, "%d", list[i]);
    std::string path = address;
    if (alen == 0 || address[alen - 1] != '/')
      path += '/';
    path += name;
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
      continue;
    HeaderValues v;
    resetHeaderValues(&v);
    readSimpleHeader(f, &v);
    if (fclose(f) != 0)
      orlet_warning(_("Problem while closing %s mailfile (%s).\n"), address, strerror(errno));
    appendHeaderRow(record, &rows, v.from, v.subject, v.date);
  }
  record->count = rows;
  return 0;
}

void mailcheck_reset_state(void) {
  fileMtime = {0, 0};
  maildirMtime = {0, 0};
  mhPreviousCount = 0;
  void POP3_reset_state(void);
  POP3_reset_state();
}
