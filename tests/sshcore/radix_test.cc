// The text form of Kerberos 4 credentials and the stand-in's lifetimes.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "buffer.h"
#include "radix.h"
#include "testutil.h"

namespace {

// text_len fills service, realm and pinst with that many letters, while instance and pname are
// only empty or not. The ticket bytes are seeded by their length, so equal arguments give equal
// credentials.
CREDENTIALS sample(int ticket_len, int text_len, int32_t issue, int lifetime)
{
  CREDENTIALS c;
  memset(&c, 0, sizeof(c));
  std::string text(text_len, 'k');
  snprintf(c.service, sizeof(c.service), "%s", text.c_str());
  snprintf(c.instance, sizeof(c.instance), "%s", text_len ? "cell.example.org" : "");
  snprintf(c.realm, sizeof(c.realm), "%s", text.c_str());
  snprintf(c.pname, sizeof(c.pname), "%s", text_len ? "joe" : "");
  snprintf(c.pinst, sizeof(c.pinst), "%s", text.c_str());
  for (int i = 0; i < 8; i++)
    c.session[i] = (unsigned char)(0xf0 + i);
  c.lifetime = lifetime;
  c.kvno = 0x1234;
  c.issue_date = issue;
  c.ticket_st.length = ticket_len;
  Bytes t = random_bytes((size_t)ticket_len, (unsigned)ticket_len);
  if (ticket_len)
    memcpy(c.ticket_st.dat, t.data(), (size_t)ticket_len);
  return c;
}

// Compares field by field, not the whole struct, because bytes after a text's NUL may differ. The
// ticket length is asserted first, as the last memcmp relies on it.
void expect_equal(const CREDENTIALS &a, const CREDENTIALS &b)
{
  EXPECT_STREQ(a.service, b.service);
  EXPECT_STREQ(a.instance, b.instance);
  EXPECT_STREQ(a.realm, b.realm);
  EXPECT_STREQ(a.pname, b.pname);
  EXPECT_STREQ(a.pinst, b.pinst);
  EXPECT_EQ(memcmp(a.session, b.session, 8), 0);
  EXPECT_EQ(a.lifetime, b.lifetime);
  EXPECT_EQ(a.kvno, b.kvno);
  EXPECT_EQ(a.issue_date, b.issue_date);
  ASSERT_EQ(a.ticket_st.length, b.ticket_st.length);
  EXPECT_EQ(memcmp(a.ticket_st.dat, b.ticket_st.dat, (size_t)a.ticket_st.length), 0);
}

TEST(Radix, CredentialsRoundTrip)
{
  const int32_t now = (int32_t)time(NULL);
  // 1250 is the longest ticket and 39 the longest text that are accepted; MalformedTextGivesZero
  // checks one more of each.
  for (int ticket : {0, 1, 100, 1250})
    for (int text : {0, 39})
      for (int32_t issue : {0, now, 0x7fffffff})
        for (int life : {1, 96, 127, 0x80, 0x9c, 0xbf, 0xff}) {
          SCOPED_TRACE(std::to_string(ticket) + " " + std::to_string(text) + " " +
                       std::to_string(issue) + " " + std::to_string(life));
          CREDENTIALS in = sample(ticket, text, issue, life), out;
          // A filler that is not zero, so that a field the decoder forgets does not pass as an
          // empty one.
          memset(&out, 0x55, sizeof(out));
          char buf[CREDS_TEXT_MAX];
          int len = creds_to_radix(&in, buf);
          ASSERT_GT(len, 0);
          // The returned length leaves out the NUL, and the text is terminated.
          EXPECT_EQ((size_t)len, strlen(buf));
          EXPECT_LT(len, CREDS_TEXT_MAX);
          ASSERT_EQ(radix_to_creds(buf, &out), 1);
          expect_equal(in, out);
          // Blanks and tabs before the text are skipped.
          std::string padded = " \t " + std::string(buf);
          memset(&out, 0, sizeof(out));
          ASSERT_EQ(radix_to_creds(padded.c_str(), &out), 1);
          expect_equal(in, out);
        }
}

TEST(Radix, Base64)
{
  const struct {
    const char *in, *out;
  } cases[] = {{"", ""},       {"f", "Zg=="},     {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"}};
  for (const auto &c : cases) {
    char text[32];
    // The inputs cover each remainder by 3, so endings with two, one and no = all occur.
    EXPECT_EQ(uuencode((const unsigned char *)c.in, (unsigned int)strlen(c.in), text),
              (int)strlen(c.out));
    EXPECT_STREQ(text, c.out);
    unsigned char data[32];
    int n = uudecode(text, data, sizeof(data));
    // Decoded data has no NUL of its own, so the returned count sets the length.
    EXPECT_EQ(std::string((char *)data, n), c.in);
  }
  unsigned char data[32];
  // Decoding stops at the first character outside the alphabet and keeps
  // to the given size.
  EXPECT_EQ(uudecode("\t Zm9v Zm9v", data, sizeof(data)), 3);
  // The text holds six bytes but only four fit; decoding stops there and returns what was written.
  EXPECT_EQ(uudecode("Zm9vYmFy", data, 4), 4);
  EXPECT_EQ(std::string((char *)data, 4), "foob");
}

// A serialised record by hand, for the malformed cases.
Bytes record(const std::vector<std::string> &texts, int fixed_bytes, int32_t ticket_len,
             int ticket_bytes)
{
  // The layout is a version byte, the texts each with a NUL, up to 22 fixed bytes, then the
  // ticket.
  Bytes r = {2}; // any version is taken
  for (const auto &t : texts) {
    r.insert(r.end(), t.begin(), t.end());
    r.push_back(0);
  }
  Bytes fixed(22, 0);
  // The ticket length is the last four of the 22 fixed bytes, so passing 21 for fixed_bytes cuts
  // into it. It is given apart from ticket_bytes so that the two can disagree.
  put_u32(fixed.data() + 18, (uint32_t)ticket_len);
  r.insert(r.end(), fixed.begin(), fixed.begin() + fixed_bytes);
  Bytes t(ticket_bytes, 7);
  r.insert(r.end(), t.begin(), t.end());
  return r;
}

int decode(const Bytes &r, CREDENTIALS *c)
{
  // Larger than CREDS_TEXT_MAX because some records here are bigger than a valid one may be.
  char text[CREDS_TEXT_MAX + 100];
  uuencode(r.data(), (unsigned int)r.size(), text);
  return radix_to_creds(text, c);
}

TEST(Radix, MalformedTextGivesZero)
{
  const std::vector<std::string> six = {"rcmd", "host", "REALM", "joe", "", ""};
  CREDENTIALS c;
  EXPECT_EQ(decode(record(six, 22, 5, 5), &c), 1);
  EXPECT_EQ(c.ticket_st.length, 5);
  EXPECT_EQ(decode(record(six, 22, 0, 0), &c), 1);

  // A text ending inside each of the five fields, then inside the sixth.
  for (size_t cut = 0; cut < 6; cut++) {
    // The first cut texts are complete and the next is a lone x that runs into the end of the
    // record. With cut 0 the record is just the version and that x.
    std::vector<std::string> texts(six.begin(), six.begin() + (long)cut);
    Bytes r = record(texts, 0, 0, 0);
    r.push_back('x'); // no NUL
    EXPECT_EQ(decode(r, &c), 0) << cut;
  }
  std::vector<std::string> long_service = six;
  // 40 characters leave no room for the NUL in the field; 39 just fit.
  long_service[0] = std::string(40, 's');
  EXPECT_EQ(decode(record(long_service, 22, 0, 0), &c), 0);
  long_service[0] = std::string(39, 's');
  EXPECT_EQ(decode(record(long_service, 22, 0, 0), &c), 1);
  EXPECT_EQ(decode(record(six, 21, 0, 0), &c), 0);
  EXPECT_EQ(decode(record(six, 22, -1, 0), &c), 0);
  // All 1251 bytes are present, so only the size can be the reason. The next case announces 10 and
  // brings 9.
  EXPECT_EQ(decode(record(six, 22, 1251, 1251), &c), 0);
  EXPECT_EQ(decode(record(six, 22, 10, 9), &c), 0);
  EXPECT_EQ(radix_to_creds("", &c), 0);
  EXPECT_EQ(radix_to_creds("!!!!", &c), 0);
}

TEST(Radix, OversizedFieldsAreNotWritten)
{
  CREDENTIALS c = sample(10, 5, 1000, 0x80);
  char text[CREDS_TEXT_MAX];
  // The encoder has to notice the missing NUL and return 0, not read on into the next field.
  memset(c.realm, 'r', sizeof(c.realm)); // no NUL
  EXPECT_EQ(creds_to_radix(&c, text), 0);
  // Starts from a good sample again, so that the ticket length is the only thing wrong.
  c = sample(10, 5, 1000, 0x80);
  c.ticket_st.length = MAX_KTXT_LEN + 1;
  EXPECT_EQ(creds_to_radix(&c, text), 0);
  c.ticket_st.length = -1;
  EXPECT_EQ(creds_to_radix(&c, text), 0);
}

TEST(Radix, TextEndsInPaddingByRecordLength)
{
  // Record length: version, six empty texts, 22 fixed bytes, the ticket.
  CREDENTIALS c = sample(0, 0, 0, 1);
  char text[CREDS_TEXT_MAX];
  for (int ticket = 0; ticket < 3; ticket++) {
    c.ticket_st.length = ticket;
    // Gives 29, 30 and 31, so the remainders by 3 are 2, 0 and 1 and the endings "=", none and
    // "==".
    int record_len = 1 + 6 + 22 + ticket;
    std::string s(text, creds_to_radix(&c, text));
    const char *tail = record_len % 3 == 1 ? "==" : record_len % 3 == 2 ? "=" : "";
    // Without any = the position is the end of the string, and substr gives an empty tail.
    EXPECT_EQ(s.substr(s.find_first_of('=') == std::string::npos ? s.size() : s.find('=')),
              tail)
        << record_len;
  }
}

TEST(Krb4Lifetimes, CodesAndTheirEdges)
{
  const uint32_t t = 1000000;
  // Index i belongs to lifetime code 0x80 + i, so 63 is the entry for 0xbf.
  EXPECT_EQ(krb_fixed_lifetime(0), 38400u);
  EXPECT_EQ(krb_fixed_lifetime(1), 41055u);
  EXPECT_EQ(krb_fixed_lifetime(32), 326213u);
  EXPECT_EQ(krb_fixed_lifetime(63), 2592000u);
  // Codes below 0x80 count steps of 300 seconds: 127 * 300 = 38100. From 0x80 the table applies,
  // 0xc0 and 0xfe give its last value, and 0xff means no end.
  const struct {
    int life;
    uint32_t end;
  } forward[] = {
    {0, t},           {1, t + 300},          {127, t + 38100},      {0x80, t + 38400},
    {0x81, t + 41055}, {0xbf, t + 2592000},  {0xc0, t + 2592000},   {0xfe, t + 2592000},
    {0xff, NEVERDATE}, {0x100, t},  // only the low byte counts
  };
  for (const auto &c : forward)
    EXPECT_EQ(krb_life_to_time(t, c.life), c.end) << c.life;

  // Times round up to the next code: 301 seconds need 2 steps, and 38101 is past the last step, so
  // it takes 0x80. Beyond the table's last value the answer is 0.
  const struct {
    uint32_t lifetime;
    int life;
  } backward[] = {
    {0, 0},        {1, 1},           {300, 1},        {301, 2},           {38100, 127},
    {38101, 0x80}, {38400, 0x80},    {38401, 0x81},   {2592000, 0xbf},    {2592001, 0},
  };
  for (const auto &c : backward)
    EXPECT_EQ(krb_time_to_life(t, t + c.lifetime), c.life) << c.lifetime;
  // An end before the start gives 0, the same as an empty lifetime, and does not wrap to a huge
  // one.
  EXPECT_EQ(krb_time_to_life(t, t - 5), 0);
  EXPECT_EQ(krb_time_to_life(t, NEVERDATE), 0xff);

  // Ends at 0xbf because a code such as 0xc0 gives the same end time and would come back as 0xbf.
  for (int life = 1; life <= 0xbf; life++)
    EXPECT_EQ(krb_time_to_life(t, krb_life_to_time(t, life)), life) << life;
}

} // namespace
