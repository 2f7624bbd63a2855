// Helpers shared by the checkers: warnings, owned strings, header rows.

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orlet.h"

void orlet_warning(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  g_logv("orlet", G_LOG_LEVEL_WARNING, format, ap);
  va_end(ap);
}

char *orlet_strdup(const char *text) {
  char *copy = strdup(text ? text : "");
  if (!copy) {
    fputs("orlet: out of memory\n", stderr);
    abort();
  }
  return copy;
}

void replaceString(char **field, const char *text) {
  char *copy = orlet_strdup(text);
  free(*field);
  *field = copy;
}

void replaceSecret(char **field, const char *text) {
  char *copy = orlet_strdup(text);
  if (*field)
    explicit_bzero(*field, strlen(*field));
  free(*field);
  *field = copy;
}

void releaseHeaders(MailboxRecord *record) {
  for (HeaderRow &row : record->headers) {
    free(row.number);
    free(row.from);
    free(row.subject);
    free(row.date);
    row = HeaderRow{};
  }
}

bool appendHeaderRow(MailboxRecord *record, int *rows, const char *from,
                     const char *subject, const char *date) {
  if (*rows >= MAX_HEADERS)
    return false;
  HeaderRow &row = record->headers[*rows];
  char number[16];
  snprintf(number, sizeof number, "%.2d", *rows + 1);
  row.number = orlet_strdup(number);
  row.from = orlet_strdup(parse_ISO_8859(from));
  row.subject = orlet_strdup(parse_ISO_8859(subject));
  row.date = orlet_strdup(parse_ISO_8859(date));
  ++*rows;
  return true;
}

void resetHeaderValues(HeaderValues *v) {
  setHeaderValue(v->from, "(unknown)\n");
  setHeaderValue(v->subject, "(none)\n");
  setHeaderValue(v->date, "???\n");
}

void setHeaderValue(char *value, const char *text) {
  size_t n = strlen(text);
  if (n > HEADER_VALUE_MAX)
    n = HEADER_VALUE_MAX;
  memcpy(value, text, n);
  value[n] = '\0';
}
