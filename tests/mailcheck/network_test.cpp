// The POP3 and IMAP4 dialogues against a scripted server on loopback:
// the cases a real server does not produce, and the bytes sent.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orlet.h"
#include "support.h"

using orlet_test::FakeServer;
using orlet_test::Row;
using orlet_test::WarningLog;
using orlet_test::rowsOf;

namespace {

// Positive reply for the steps whose text does not matter to the test.
const std::string kOk = "+OK\r\n";

// Fixture for scripted dialogues. A test gives a FakeServer its replies in order, points the ports
// at it with at(), runs a check or a build, and compares the result, the count, the warnings and
// the exact bytes received. The record is set up for POP3, but the IMAP4 tests use it as well,
// because they call the IMAP4 functions directly.
class MailcheckNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    mailcheck_reset_state();
    socket_timeout = 5;
    orlet_test::setUpRecord(&record, PROTO_POP3, "127.0.0.1");
  }
  void TearDown() override { releaseRecord(&record); }
  // Has to be called again for each new server, before the check that should reach it. Both ports
  // are set, so one helper serves both protocols.
  void at(const FakeServer &server) {
    pop3_port = server.port();
    imap4_port = server.port();
  }
  MailboxRecord record{};
  WarningLog log;
};

// Replies for one whole POP3 check: greeting, USER, PASS, UIDL and QUIT. Each line in listing must
// bring its own CRLF; the closing "." is added here, so an empty listing stands for an empty
// mailbox.
std::vector<std::string> pop3Uidl(const std::string &listing) {
  return {"+OK ready\r\n", kOk, kOk, "+OK\r\n" + listing + ".\r\n", "+OK bye\r\n"};
}

TEST_F(MailcheckNetwork, Pop3ListingsAcrossPolls) {
  struct Step {
    std::string listing;
    int result, count;
  } steps[] = {
      {"", CHECK_EMPTY, 0},
      {"1 aaa\r\n", CHECK_NEW, 1},
      {"1 aaa\r\n", CHECK_UNCHANGED, 1},
      {"1 aaa\r\n2 bbb\r\n", CHECK_NEW, 2},
      {"1 bbb\r\n", CHECK_UNCHANGED, 1},  // lost one, gained none
      {"garbage line\r\n1 bbb\r\n", CHECK_UNCHANGED, 1},
  };
  // The steps share the saved state, so their order matters. In the fifth, bbb has moved from
  // number 2 to number 1 and is still not new, because messages are recognised by their unique id.
  // The garbage line in the last step is skipped and not counted.
  for (const Step &s : steps) {
    // Each check opens a connection of its own and ends it with QUIT, so each needs a fresh
    // server.
    FakeServer server(pop3Uidl(s.listing));
    at(server);
    EXPECT_EQ(POP3_checkmail(&record), s.result) << s.listing;
    EXPECT_EQ(record.count, s.count) << s.listing;
    auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "USER alice\r\nPASS secret\r\nUIDL\r\nQUIT\r\n");
  }
  std::string many;
  // None of these ids was in the last listing, so the result is CHECK_NEW; the count stops at 100
  // of the 150.
  for (int i = 1; i <= 150; i++)
    many += std::to_string(i) + " id" + std::to_string(i) + "\r\n";
  FakeServer server(pop3Uidl(many));
  at(server);
  EXPECT_EQ(POP3_checkmail(&record), CHECK_NEW);
  EXPECT_EQ(record.count, 100);
}

TEST_F(MailcheckNetwork, Pop3FailingSteps) {
  struct Case {
    std::vector<std::string> replies;
    // A server reply is quoted with its own CRLF, and the warning then adds a line feed, hence
    // "\r\n\n".
    std::string warning;
    // A refused USER or PASS sets the count to -1, while a failure at the greeting or during UIDL
    // leaves the 7 alone.
    int count;  // after the step, starting from 7
    // Everything the client sent before giving up. No QUIT follows a failed step.
    std::string sent;
  } cases[] = {
      {{"-ERR busy\r\n"}, "Cannot initiate authorization state: -ERR busy\r\n\n", 7, ""},
      {{"<close>"}, "Cannot initiate authorization state: (connection closed)\n\n", 7, ""},
      {{"+OK\r\n", "-ERR who\r\n"}, "Cannot identify user: -ERR who\r\n\n", -1, "USER alice\r\n"},
      {{"+OK\r\n", kOk, "-ERR no\r\n"}, "Cannot authenticate user: -ERR no\r\n\n", -1,
       "USER alice\r\nPASS secret\r\n"},
      {{"+OK\r\n", kOk, kOk, "-ERR\r\n"}, "Cannot retrieve unique-id listings: -ERR\r\n\n", 7,
       "USER alice\r\nPASS secret\r\nUIDL\r\n"},
      // The connection ends in the middle of the listing.
      {{"+OK\r\n", kOk, kOk, "+OK\r\n1 a\r\n<close>"},
       "Cannot retrieve unique-id listings: (connection closed)\n\n", 7, "USER alice\r\nPASS secret\r\nUIDL\r\n"},
  };
  for (const Case &c : cases) {
    FakeServer server(c.replies);
    at(server);
    // Otherwise a warning from an earlier case could satisfy the search below.
    log.clear();
    record.count = 7;
    EXPECT_EQ(POP3_checkmail(&record), CHECK_ERROR) << c.warning;
    EXPECT_EQ(record.count, c.count) << c.warning;
    EXPECT_TRUE(log.contains(c.warning)) << c.warning;
    auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.sent);
  }
  // Nothing listens: no connection.
  pop3_port = orlet_test::freePort();
  log.clear();
  record.count = 7;
  EXPECT_EQ(POP3_checkmail(&record), CHECK_ERROR);
  // A failed connection sets the count to -1, like a refused login.
  EXPECT_EQ(record.count, -1);
  // Comparing the whole list also fixes the order: the socket layer reports first, then the POP3
  // check.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"No one listening on the remote address.\n",
                                                       "Cannot connect to server.\n"}));
  EXPECT_EQ(POP3_getheaders(&record), -1);
  EXPECT_EQ(record.count, -1);
}

TEST_F(MailcheckNetwork, CredentialsAreCutAndCannotInjectCommands) {
  FakeServer server(pop3Uidl(""));
  at(server);
  // Longer than the 32 characters that are sent.
  replaceString(&record.user, std::string(40, 'u').c_str());
  replaceString(&record.password, "p w\"x\\y");
  EXPECT_EQ(POP3_checkmail(&record), CHECK_EMPTY);
  // 41 characters are 5 for "USER ", 32 for the name, 2 for CRLF and the first 2 of PASS, so the
  // cut name is followed directly by the line end.
  EXPECT_EQ(server.received()[0].substr(0, 41), "USER " + std::string(32, 'u') + "\r\nPA");

  FakeServer imap({"* OK hi\r\n", "A001 OK\r\n", "A002 OK\r\n", "A003 OK\r\n"});
  at(imap);
  EXPECT_EQ(IMAP4_checkmail(&record), CHECK_UNCHANGED);
  // Inside the quoted strings a quote and a backslash each get a backslash in front, while the
  // space goes out as it is. POP3 has no such quoting.
  EXPECT_EQ(imap.received()[0],
            "A001 LOGIN \"" + std::string(32, 'u') + "\" \"p w\\\"x\\\\y\"\r\n"
            "A002 SELECT INBOX\r\nA003 LOGOUT\r\n");
  // The longest command: every one of the 32 characters sent is escaped.
  replaceString(&record.user, std::string(40, '\\').c_str());
  // The cut to 32 comes before the escaping, so each argument grows to 64 characters between its
  // quotes and no escape pair is split.
  replaceString(&record.password, std::string(40, '"').c_str());
  FakeServer escaped({"* OK hi\r\n", "A001 OK\r\n", "A002 OK\r\n", "A003 OK\r\n"});
  at(escaped);
  EXPECT_EQ(IMAP4_checkmail(&record), CHECK_UNCHANGED);
  std::string user, password;
  for (int i = 0; i < 32; i++) {
    user += "\\\\";
    password += "\\\"";
  }
  EXPECT_EQ(escaped.received()[0], "A001 LOGIN \"" + user + "\" \"" + password + "\"\r\n"
                                   "A002 SELECT INBOX\r\nA003 LOGOUT\r\n");

  // Sent as it is, the line break would end the PASS command and turn the rest into a command of
  // its own. Both checks must fail before they connect, which the zero connections below confirm.
  replaceString(&record.password, "x\r\nDELE 1");
  FakeServer untouched(pop3Uidl(""));
  at(untouched);
  EXPECT_EQ(POP3_checkmail(&record), CHECK_ERROR);
  EXPECT_EQ(IMAP4_checkmail(&record), CHECK_ERROR);
  EXPECT_EQ(untouched.connections(), 0);
}

TEST_F(MailcheckNetwork, Pop3HeaderBuild) {
  std::string longFrom(1000, 'f');
  // The 2 in the STAT reply sets how many TOP commands follow; "TOP n 0" asks for the header with
  // no body lines. The second header has no blank line and ends at the "." alone.
  FakeServer server({"+OK\r\n", kOk, kOk, "+OK 2 320\r\n",
                     "+OK\r\nFrom: " + longFrom + "\r\nSubject: \r\nDate: d1\r\n\r\n.\r\n",
                     "+OK\r\nSubject: =?ISO-8859-1?Q?Gr=FC=DFe?=\r\nFrom: b@example.org\r\n"
                     "Subject: second\r\n.\r\n",
                     "+OK bye\r\n"});
  at(server);
  ASSERT_EQ(POP3_getheaders(&record), 0);
  EXPECT_EQ(record.count, 2);
  auto rows = rowsOf(&record);
  ASSERT_EQ(rows.size(), 2u);
  // The 1000-character sender is cut to HEADER_VALUE_MAX, and the fields after it are still read
  // correctly.
  EXPECT_EQ(rows[0], (Row{"01", std::string(HEADER_VALUE_MAX, 'f'), "(none)", "d1"}));
  // The first Subject: is kept here and "second" is ignored. The literal is split before "e"
  // because a hex escape would otherwise take that letter in as another digit.
  EXPECT_EQ(rows[1], (Row{"02", "b@example.org", "Gr\xfc\xdf" "e", "???"}));
  EXPECT_EQ(server.received()[0],
            "USER alice\r\nPASS secret\r\nSTAT\r\nTOP 1 0\r\nTOP 2 0\r\nQUIT\r\n");

  // STAT promises three messages, but the first TOP is refused. The two rows from the build above
  // must go, and the count becomes -1.
  FakeServer refused({"+OK\r\n", kOk, kOk, "+OK 3 1\r\n", "-ERR no such message\r\n"});
  at(refused);
  EXPECT_EQ(POP3_getheaders(&record), -1);
  EXPECT_EQ(record.count, -1);
  EXPECT_TRUE(rowsOf(&record).empty());
  EXPECT_TRUE(log.contains("Cannot get message number: -ERR no such message\r\n\n"));
}

// Replies for a whole IMAP4 build. Every FETCH is tagged A003 however many there are, so the
// logout is answered as A004. The CAPABILITY line puts an untagged line before the tagged LOGIN
// reply, which the client has to read past.
std::vector<std::string> imapSession(const std::string &select, std::vector<std::string> fetches) {
  std::vector<std::string> r = {"* OK IMAP ready\r\n", "* CAPABILITY IMAP4rev1\r\nA001 OK done\r\n", select};
  r.insert(r.end(), fetches.begin(), fetches.end());
  r.push_back("* BYE\r\nA004 OK\r\n");
  return r;
}

// The number in braces is the exact byte count of header, so "Subject: seen" with its CRLF and the
// blank line gives {17}. The caller supplies that blank line, and the closing parenthesis and the
// tagged line follow the counted bytes.
std::string fetchReply(int n, const std::string &flags, const std::string &header) {
  return "* " + std::to_string(n) + " FETCH (FLAGS (" + flags + ") BODY[HEADER.FIELDS (DATE FROM SUBJECT)] {" +
         std::to_string(header.size()) + "}\r\n" + header + ")\r\nA003 OK Fetch completed\r\n";
}

TEST_F(MailcheckNetwork, ImapCheckAndBuild) {
  replaceString(&record.user, "ann");
  // Four messages exist and the first unseen one is number 2, so the build has to look at 2, 3 and
  // 4.
  const std::string select =
      "* FLAGS (\\Seen)\r\n* 4 EXISTS\r\n* 0 RECENT\r\n* OK [UNSEEN 2] First unseen.\r\nA002 OK\r\n";
  FakeServer check({"* OK\r\n", "A001 OK\r\n", select, "* BYE\r\nA003 OK\r\n"});
  at(check);
  EXPECT_EQ(IMAP4_checkmail(&record), CHECK_NEW);
  // The check gives 1 here, not the three messages from 2 to 4.
  EXPECT_EQ(record.count, 1);

  // Only message 3 gives a row: 2 is already \Seen and 4 is \Deleted. Its subject contains "A003
  // OK", which must not be taken for the tagged line that ends the fetch.
  FakeServer build(imapSession(
      select, {fetchReply(2, "\\Seen", "Subject: seen\r\n\r\n"),
               fetchReply(3, "", "From: Ann <a@example.org>\r\nSubject: A003 OK inside\r\nDate: d3\r\n\r\n"),
               fetchReply(4, "\\Deleted \\Recent", "Subject: gone\r\n\r\n")}));
  at(build);
  ASSERT_EQ(IMAP4_getheaders(&record), 0);
  // Rows are numbered from 01 by position, not by the server's message number 3.
  EXPECT_EQ(rowsOf(&record), (std::vector<Row>{{"01", "Ann <a@example.org>", "A003 OK inside", "d3"}}));
  EXPECT_EQ(record.count, 1);
  // BODY.PEEK reads the header without setting \Seen, so building the table does not mark mail as
  // read on the server.
  std::string fetch = " (FLAGS BODY.PEEK[HEADER.FIELDS (DATE FROM SUBJECT)])\r\n";
  EXPECT_EQ(build.received()[0], "A001 LOGIN \"ann\" \"secret\"\r\nA002 SELECT INBOX\r\nA003 FETCH 2" + fetch +
                                     "A003 FETCH 3" + fetch + "A003 FETCH 4" + fetch + "A004 LOGOUT\r\n");

  // No unseen mail: unchanged, never empty, and nothing fetched.
  FakeServer none(imapSession("* 3 EXISTS\r\nA002 OK\r\n", {}));
  at(none);
  // A check logs out with A003 while this script answers A004; the result does not depend on that
  // reply.
  EXPECT_EQ(IMAP4_checkmail(&record), CHECK_UNCHANGED);
  EXPECT_EQ(record.count, 0);
  FakeServer none2(imapSession("* 3 EXISTS\r\nA002 OK\r\n", {}));
  at(none2);
  ASSERT_EQ(IMAP4_getheaders(&record), 0);
  EXPECT_EQ(record.count, 0);
  EXPECT_EQ(none2.received()[0].find("FETCH"), std::string::npos);
}

TEST_F(MailcheckNetwork, ImapFailingSteps) {
  struct Case {
    std::vector<std::string> replies;
    std::string warning;
    // As with POP3, only the refused login changes the count to -1; the other failures keep the 7.
    int count;
  } cases[] = {
      {{"* BYE go away\r\n"}, "Cannot initiate authorization state: * BYE go away\r\n\n", 7},
      {{"* OK\r\n", "A001 NO bad login\r\n"}, "Cannot identify user: A001 NO bad login\r\n\n", -1},
      {{"* OK\r\n", "A001 OK\r\n", "* 1 EXISTS\r\nA002 NO no mailbox\r\n"},
       "Cannot select INBOX : A002 NO no mailbox\r\n\n", 7},
      {{"* OK\r\n", "A001 OK\r\n", "* 1 EXISTS\r\n<close>"},
       "Cannot select INBOX : (connection closed)\n\n", 7},
  };
  for (const Case &c : cases) {
    FakeServer server(c.replies);
    at(server);
    log.clear();
    record.count = 7;
    EXPECT_EQ(IMAP4_checkmail(&record), CHECK_ERROR) << c.warning;
    EXPECT_EQ(record.count, c.count) << c.warning;
    EXPECT_TRUE(log.contains(c.warning)) << c.warning;
    EXPECT_EQ(server.connections(), 1);  // and closed
  }
  // A refused fetch ends the build with the table empty and the count kept.
  FakeServer no(imapSession("* 2 EXISTS\r\n* OK [UNSEEN 1]\r\nA002 OK\r\n",
                            {fetchReply(1, "", "Subject: one\r\n\r\n"), "A003 NO gone\r\n"}));
  at(no);
  record.count = 7;
  // Message 1 was fetched in full before message 2 was refused, so its row has to be thrown away
  // again.
  EXPECT_EQ(IMAP4_getheaders(&record), -1);
  EXPECT_EQ(record.count, 7);
  EXPECT_TRUE(rowsOf(&record).empty());
  // The server leaves in the middle of a message.
  FakeServer gone(imapSession("* 2 EXISTS\r\n* OK [UNSEEN 1]\r\nA002 OK\r\n",
                              {"* 1 FETCH (FLAGS () BODY[HEADER.FIELDS (SUBJECT)] {20}\r\nSubject: x\r\n<close>"}));
  // The literal announces 20 bytes but only 12 arrive before the close. The build must fail and
  // not accept the part it has.
  at(gone);
  EXPECT_EQ(IMAP4_getheaders(&record), -1);
}

TEST_F(MailcheckNetwork, ReadingLines) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // One line longer than the read buffer, one normal line and one that never gets its line feed.
  std::string text = std::string(2000, 'x') + "\nshort\r\nunfinished";
  ASSERT_EQ(write(sv[1], text.data(), text.size()), (ssize_t)text.size());
  // Closing this end first lets the reader meet the end of the data after "unfinished", and makes
  // the later write on the other end fail.
  close(sv[1]);
  char *line = socket_read(sv[0]);
  ASSERT_NE(line, nullptr);
  // The long line comes in two pieces, 1023 and then 977 characters, which add up to 2000. Only
  // the second ends in a line feed, so a caller can tell that the first is not a whole line.
  EXPECT_EQ(std::string(line), std::string(1023, 'x'));
  EXPECT_TRUE(log.contains("Buffer overflow.\n"));
  EXPECT_EQ(std::string(socket_read(sv[0])), std::string(977, 'x') + "\n");
  EXPECT_EQ(std::string(socket_read(sv[0])), "short\r\n");
  EXPECT_EQ(socket_read(sv[0]), nullptr);  // ended before its line feed
  EXPECT_EQ(socket_write(sv[0], "x"), -1);  // no SIGPIPE either
  EXPECT_TRUE(log.contains("Problem occured while writing to the socket.\n"));
  close(sv[0]);
}

TEST_F(MailcheckNetwork, OpeningConnections) {
  EXPECT_EQ(socket_open("127.0.0.1", orlet_test::freePort()), -1);
  EXPECT_TRUE(log.contains("No one listening on the remote address.\n"));
  log.clear();
  // The .invalid domain is reserved and never resolves.
  EXPECT_EQ(socket_open("no-such-host.invalid", 110), -1);
  ASSERT_EQ(log.messages().size(), 1u);
  // Which lookup error appears depends on the resolver of the machine: without a network it may be
  // the temporary one. So any of the four passes, but there must be exactly one message.
  const std::string lookup[] = {"The specified host is unknown.\n",
                                "A temporary error occurred on an authoritative name server. Try again later.\n",
                                "A non-recoverable name server error occurred.\n",
                                "The requested name is valid but does not have an IP address.\n"};
  EXPECT_NE(std::find(std::begin(lookup), std::end(lookup), log.messages()[0]), std::end(lookup));
  FakeServer server({"hello\r\n"});
  // Uses a name where the first call used a numeric address, so a successful lookup is covered
  // too.
  int fd = socket_open("localhost", server.port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(std::string(socket_read(fd)), "hello\r\n");
  socket_close(fd);
}

}  // namespace
