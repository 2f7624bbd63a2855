// Header decoding: RFC 2047 encoded words of the ISO-8859 character sets.
// Decoded bytes are kept as they are; nothing converts the character set.

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orlet.h"

namespace {

char *decodeBuffer = nullptr;
size_t decodeSize = 0;

const char base64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return c - 'A' + 10;
}

// Index of the first occurrence of c in [from, end), or end.
size_t findChar(const char *text, size_t from, size_t end, char c) {
  while (from < end && text[from] != c)
    from++;
  return from;
}

// Index of the first "?=" in [from, end), or end.
size_t findClose(const char *text, size_t from, size_t end) {
  while (from + 1 < end && !(text[from] == '?' && text[from + 1] == '='))
    from++;
  return from + 1 < end ? from : end;
}

}  // namespace

int parse_base64(const char *encoded, int length, char *output) {
  unsigned int bits = 0;
  int nbits = 0;
  int written = 0;
  for (int i = 0; i < length; i++) {
    char c = encoded[i];
    if (c == '=')  // padding: the end of the data
      break;
    const char *p = c ? strchr(base64Alphabet, c) : nullptr;
    if (!p)
      continue;
    bits = (bits << 6) | (unsigned int)(p - base64Alphabet);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      output[written++] = (char)((bits >> nbits) & 0xff);
    }
  }
  return written;
}

char *parse_ISO_8859(const char *text) {
  if (!text)
    text = "";
  size_t end = 0;
  while (text[end] && text[end] != '\n')
    end++;
  // Decoding never makes the text longer.
  size_t need = strlen(text) + 2;
  if (need > decodeSize) {
    char *grown = static_cast<char *>(realloc(decodeBuffer, need));
    if (!grown) {
      fputs("orlet: out of memory\n", stderr);
      abort();
    }
    decodeBuffer = grown;
    decodeSize = need;
  }
  char *out = decodeBuffer;
  bool quoted = false;
  size_t i = 0;
  while (i < end) {
    char c = text[i];
    if (quoted) {
      if (c == '?' && i + 1 < end && text[i + 1] == '=') {
        quoted = false;
        i += 2;
      } else if (c == '=' && i + 2 < end && isxdigit((unsigned char)text[i + 1]) &&
                 isxdigit((unsigned char)text[i + 2])) {
        *out++ = (char)(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        i += 3;
      } else {
        *out++ = c == '_' ? ' ' : c;
        i++;
      }
      continue;
    }
    if (c == '=' && end - i >= 10 &&
        (strncmp(text + i, "=?iso-8859", 10) == 0 || strncmp(text + i, "=?ISO-8859", 10) == 0)) {
      size_t q = findChar(text, i + 10, end, '?');
      if (q + 1 >= end) {
        // No encoding letter: the opening is taken as plain text.
        *out++ = c;
        i++;
        continue;
      }
      char letter = text[q + 1];
      size_t body = q + 2;
      if (body < end && text[body] == '?')
        body++;
      if (letter == 'Q' || letter == 'q') {
        quoted = true;
        i = body;
      } else if (letter == 'B' || letter == 'b') {
        size_t close = findClose(text, body, end);
        out += parse_base64(text + body, (int)(close - body), out);
        i = close < end ? close + 2 : end;
      } else {
        i = q + 1;  // the letter and what follows are plain text
      }
      continue;
    }
    *out++ = c;
    i++;
  }
  *out = '\0';
  return decodeBuffer;
}

void parse_ISO_8859_release(void) {
  free(decodeBuffer);
  decodeBuffer = nullptr;
  decodeSize = 0;
}
