// The header decoder and the rules every header builder shares.

#include <gtest/gtest.h>

#include <string>

#include "orlet.h"
#include "support.h"

namespace {

struct DecodeCase {
  const char *input;
  std::string expected;
};

TEST(MailcheckDecode, EncodedWordsAndPlainText) {
  // In a Q word "=" and two hex digits stand for one byte: "x=3Dy" becomes "x=y". A line feed ends
  // the text, and input without one is taken whole.
  const DecodeCase cases[] = {
      {"plain text\n", "plain text"},
      {"no line feed", "no line feed"},
      {"first line\nsecond line", "first line"},
      {"=?iso-8859-1?Q?Caf=E9_au_lait?=\n", "Caf\xe9 au lait"},
      {"=?ISO-8859-1?q?x=3Dy?=", "x=y"},
      {"=?ISO-8859-15?B?QWJj?=", "Abc"},
      {"=?iso-8859-2?b?SGVsbG8=?= world", "Hello world"},
      // Text between words is kept, spaces included.
      {"=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=", "a b"},
      {"Re: =?iso-8859-1?Q?R=E9sum=E9?= (2)", "Re: R\xe9sum\xe9 (2)"},
      // Other character sets and spellings are copied unchanged.
      {"=?UTF-8?Q?x?=", "=?UTF-8?Q?x?="},
      {"=?Iso-8859-1?Q?x?=", "=?Iso-8859-1?Q?x?="},
      {"a = b ? c", "a = b ? c"},
      // Another letter: the opening is dropped, the rest is plain text.
      {"=?iso-8859-1?X?abc?=", "X?abc?="},
  };
  for (const DecodeCase &c : cases)
    EXPECT_EQ(std::string(parse_ISO_8859(c.input)), c.expected) << c.input;
  parse_ISO_8859_release();
}

TEST(MailcheckDecode, MalformedWordsStayInsideTheInput) {
  // Each must end without reading past the text (ASan watches).
  const char *cases[] = {
      "=?iso-8859-1",          "=?iso-8859-1?",       "=?iso-8859-1?Q",
      "=?iso-8859-1?Q?",       "=?iso-8859-1?Q?=",    "=?iso-8859-1?Q?=E",
      "=?iso-8859-1?Q?=ZZ?=",  "=?iso-8859-1?B?",     "=?iso-8859-1?B?QWJ",
      "=?iso-8859-1?B?Q?",     "=?iso-8859-1?Q?abc?", "=?ISO-8859-1?Q?a\n=?ISO",
  };
  for (const char *c : cases) {
    // The heap block holds exactly the text and its terminator, so a read one byte further is
    // reported; beside a string literal it could go unnoticed.
    std::string in(c);
    char *heap = static_cast<char *>(malloc(in.size() + 1));
    memcpy(heap, in.c_str(), in.size() + 1);
    std::string out = parse_ISO_8859(heap);
    // Decoding can only shorten: three characters of "=E9" give one byte, four of base64 give
    // three.
    EXPECT_LE(out.size(), in.size()) << c;
    free(heap);
  }
  // Invalid hex digits are kept as they stand, and a base64 word without its closing "?=" still
  // gives its bytes.
  EXPECT_EQ(std::string(parse_ISO_8859("=?iso-8859-1?Q?=ZZ?=")), "=ZZ");
  EXPECT_EQ(std::string(parse_ISO_8859("=?iso-8859-1?B?QWJj")), "Abc");
  parse_ISO_8859_release();
}

TEST(MailcheckDecode, Base64Lengths) {
  char out[16];
  // Four characters carry 24 bits, which is three bytes; each "=" of padding takes one byte off
  // the result. The output is not treated as terminated, so the strings are built with a length.
  EXPECT_EQ(parse_base64("QWJj", 4, out), 3);
  EXPECT_EQ(std::string(out, 3), "Abc");
  EXPECT_EQ(parse_base64("QWI=", 4, out), 2);
  EXPECT_EQ(std::string(out, 2), "Ab");
  EXPECT_EQ(parse_base64("QQ==", 4, out), 1);
  EXPECT_EQ(out[0], 'A');
  // n data characters give 6n/8 bytes.
  EXPECT_EQ(parse_base64("QWJjZA", 6, out), 4);
  EXPECT_EQ(parse_base64("", 0, out), 0);
}

TEST(MailcheckDecode, RowsAreDecodedCutAndLimited) {
  MailboxRecord record;
  orlet_test::setUpRecord(&record, PROTO_FILE, "/nonexistent");
  orlet_test::WarningLog log;
  int rows = 0;
  HeaderValues v;
  resetHeaderValues(&v);
  // The first row is added with the reset values untouched, which is why it later shows the
  // placeholders.
  ASSERT_TRUE(appendHeaderRow(&record, &rows, v.from, v.subject, v.date));
  std::string longText(400, 'x');
  setHeaderValue(v.subject, longText.c_str());
  setHeaderValue(v.from, "=?ISO-8859-1?Q?J=F6rg?= <j@example.org>\n");
  // Counting starts at 1 because one row is already there. The call after the loop is refused and
  // leaves rows at the limit.
  for (int i = 1; i < MAX_HEADERS; i++)
    ASSERT_TRUE(appendHeaderRow(&record, &rows, v.from, v.subject, v.date));
  EXPECT_FALSE(appendHeaderRow(&record, &rows, v.from, v.subject, v.date));
  EXPECT_EQ(rows, MAX_HEADERS);
  auto got = orlet_test::rowsOf(&record);
  ASSERT_EQ(got.size(), 100u);
  // Numbers are padded to two digits and grow when needed: "01", but "100".
  EXPECT_EQ(got[0], (orlet_test::Row{"01", "(unknown)", "(none)", "???"}));
  EXPECT_EQ(got[99].number, "100");
  EXPECT_EQ(got[1].from, "J\xf6rg <j@example.org>");
  EXPECT_EQ(got[1].subject, std::string(HEADER_VALUE_MAX, 'x'));
  releaseRecord(&record);
  EXPECT_TRUE(orlet_test::rowsOf(&record).empty());
}

}  // namespace
