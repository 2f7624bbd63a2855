// The text form of Kerberos 4 credentials passed between the SSH programs.
#ifndef KERWIN_RADIX_H
#define KERWIN_RADIX_H

#include <krb.h>

// Largest serialised record, and the text buffer that holds its Base64.
#define CREDS_RECORD_MAX 2048
#define CREDS_TEXT_MAX (4 * ((CREDS_RECORD_MAX + 2) / 3) + 1)

// Writes the text form (at most CREDS_TEXT_MAX bytes with its NUL) into
// text; its length, or 0 when a field does not fit its size.
int creds_to_radix(const CREDENTIALS *creds, char *text);
int radix_to_creds(const char *text, CREDENTIALS *creds);
int uuencode(const unsigned char *data, unsigned int len, char *text);
int uudecode(const char *text, unsigned char *data, int size);

#endif
