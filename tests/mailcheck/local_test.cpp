// The mbox, maildir and MH checkers and header builders on real files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "orlet.h"
#include "support.h"

using orlet_test::Row;
using orlet_test::TempDir;
using orlet_test::WarningLog;
using orlet_test::appendFile;
using orlet_test::makeDir;
using orlet_test::mboxMessage;
using orlet_test::rowsOf;
using orlet_test::setMtime;
using orlet_test::writeFile;

namespace {

// Fixture for checks on real files. A test calls use() to aim the record at a path under dir, runs
// a check and usually the matching header build, then compares the returned code, record.count,
// the rows and the logged warnings. A check's result depends on what earlier checks saw, so the
// order of calls within a test matters.
class MailcheckLocal : public ::testing::Test {
 protected:
  // Without this reset, the state left by an earlier test could turn an expected CHECK_NEW into
  // CHECK_UNCHANGED.
  void SetUp() override { mailcheck_reset_state(); }
  void TearDown() override { releaseRecord(&record); }
  // Releases the old contents first, so one test can switch to another address. The first call
  // releases a record that was only value-initialised.
  void use(int protocol, const std::string &address) {
    releaseRecord(&record);
    orlet_test::setUpRecord(&record, protocol, address);
  }
  MailboxRecord record{};
  TempDir dir;
  WarningLog log;
};

TEST_F(MailcheckLocal, MboxResults) {
  std::string mbox = dir.file("mbox");
  writeFile(mbox, mboxMessage("a@example.org", "one", "Mon, 1 Jan 2024"));
  // A fixed time makes the steps below repeatable: the second check sees exactly the time the
  // first one saw.
  setMtime(mbox, 1000);
  use(PROTO_FILE, mbox);
  EXPECT_EQ(FILE_checkmail(&record), CHECK_NEW);
  EXPECT_EQ(FILE_checkmail(&record), CHECK_UNCHANGED);
  setMtime(mbox, 1000, 500);  // touched, even within the same second
  EXPECT_EQ(FILE_checkmail(&record), CHECK_NEW);
  // A wrong count is planted so that the 0 expected below can only come from the check itself.
  record.count = 5;
  truncate(mbox.c_str(), 0);
  // Truncating moved the time to now. Putting back the value the last check saw shows that an
  // emptied file is reported as empty even when its time has not changed.
  setMtime(mbox, 1000, 500);
  EXPECT_EQ(FILE_checkmail(&record), CHECK_EMPTY);
  EXPECT_EQ(record.count, 0);
  // The reverse case: a newer time on a file that is still empty must not count as new mail.
  setMtime(mbox, 2000);
  EXPECT_EQ(FILE_checkmail(&record), CHECK_EMPTY);

  use(PROTO_FILE, dir.file("missing"));
  EXPECT_EQ(FILE_checkmail(&record), CHECK_ERROR);
  EXPECT_TRUE(log.contains("Cannot open mailfile \"" + dir.file("missing") +
                           "\" (No such file or directory).\n"));
}

TEST_F(MailcheckLocal, MboxHeaderRules) {
  std::string mbox = dir.file("mbox");
  writeFile(mbox,
            // Continuation lines are dropped; From: right before Subject:.
            "From x@example.org Mon Jan  1 10:00:00 2024\n"
            "Received: by example.org\n"
            "From: Ann <ann@example.org>\n"
            "\tcontinued\n"
            "Subject: first line\n"
            "\tsecond line\n"
            "Date: Mon, 1 Jan 2024 10:00:00 +0000\n"
            "\n"
            "From: in the body\n"
            "Subject: in the body\n"
            "\n"
            // An empty subject keeps its default; encoded words decode.
            "From y@example.org Mon Jan  1 11:00:00 2024\n"
            "From: =?ISO-8859-1?Q?J=F6rg?= <j@example.org>\n"
            "Subject: \n"
            "\n"
            // A header cut off at the end of the file gives no row.
            "From z@example.org Mon Jan  1 12:00:00 2024\n"
            "From: late@example.org\n");
  use(PROTO_FILE, mbox);
  // The planted 9 must be replaced by the number of rows built, which is 2 for the three "From "
  // lines above.
  record.count = 9;
  ASSERT_EQ(FILE_getheaders(&record), 0);
  EXPECT_EQ(record.count, 2);
  auto rows = rowsOf(&record);
  // Must be an ASSERT, since the next lines index the vector.
  ASSERT_EQ(rows.size(), 2u);
  // The tab lines after From: and Subject: are not joined to the values, and the two header-like
  // lines after the blank line belong to the body, so they do not overwrite anything.
  EXPECT_EQ(rows[0], (Row{"01", "Ann <ann@example.org>", "first line", "Mon, 1 Jan 2024 10:00:00 +0000"}));
  EXPECT_EQ(rows[1], (Row{"02", "J\xf6rg <j@example.org>", "(none)", "???"}));
}

TEST_F(MailcheckLocal, MboxBeingAppendedTo) {
  std::string mbox = dir.file("mbox");
  // The second message has no blank line after its header yet, as when a delivery is still being
  // written.
  writeFile(mbox, mboxMessage("a@example.org", "one", "d1") +
                      "From b@example.org Mon Jan  1 10:00:00 2024\nFrom: b@example.org\n");
  use(PROTO_FILE, mbox);
  EXPECT_EQ(FILE_checkmail(&record), CHECK_NEW);
  ASSERT_EQ(FILE_getheaders(&record), 0);
  // Only the finished message is counted, although the check already reported the file as new.
  EXPECT_EQ(record.count, 1);
  // The rest of the header arrives. The file must be reported as new once more, or the second
  // message would stay out of the table.
  appendFile(mbox, "Subject: two\n\nbody\n");
  EXPECT_EQ(FILE_checkmail(&record), CHECK_NEW);
  ASSERT_EQ(FILE_getheaders(&record), 0);
  EXPECT_EQ(record.count, 2);
  EXPECT_EQ(rowsOf(&record)[1].subject, "two");
}

TEST_F(MailcheckLocal, MboxOf150MessagesGives100Rows) {
  std::string content;
  // The senders run from m0 to m149, so the last row tells which end of the mailbox was kept.
  for (int i = 0; i < 150; i++)
    content += mboxMessage("m" + std::to_string(i) + "@example.org", "s" + std::to_string(i), "d");
  std::string mbox = dir.file("mbox");
  writeFile(mbox, content);
  use(PROTO_FILE, mbox);
  ASSERT_EQ(FILE_getheaders(&record), 0);
  EXPECT_EQ(record.count, 100);
  // m99 is the 100th message: the table takes the first 100 in file order and leaves out m100 to
  // m149.
  EXPECT_EQ(rowsOf(&record).back().from, "m99@example.org");
}

TEST_F(MailcheckLocal, MboxBuildFailureKeepsCountAndEmptiesTable) {
  std::string mbox = dir.file("mbox");
  writeFile(mbox, mboxMessage("a@example.org", "one", "d"));
  use(PROTO_FILE, mbox);
  ASSERT_EQ(FILE_getheaders(&record), 0);
  // Only the address changes here. use() would release the record and with it the row and the
  // count that the failing build has to deal with.
  replaceString(&record.address, dir.file("gone").c_str());
  EXPECT_EQ(FILE_getheaders(&record), -1);
  EXPECT_EQ(record.count, 1);
  EXPECT_TRUE(rowsOf(&record).empty());
  EXPECT_TRUE(log.contains("Cannot open " + dir.file("gone") + " mailfile (No such file or directory).\n"));
}

TEST_F(MailcheckLocal, MaildirResultsAndRows) {
  std::string md = dir.file("Maildir");
  use(PROTO_MAILDIR, md);
  EXPECT_EQ(MAILDIR_checkmail(&record), CHECK_ERROR);
  EXPECT_TRUE(log.contains("Cannot open Maildir \"" + md + "\" (No such file or directory).\n"));

  makeDir(md + "/new");
  // Fixes the directory's own time, so that the step to 3001 below is a known change.
  setMtime(md + "/new", 3000);
  EXPECT_EQ(MAILDIR_checkmail(&record), CHECK_EMPTY);
  EXPECT_EQ(record.count, 0);

  writeFile(md + "/new/.hidden", "From: hidden@example.org\n\n");
  // The later of two Subject: lines wins here, and the From: after the blank line is body text.
  writeFile(md + "/new/1", "From: Ann <ann@example.org>\nSubject: old\nSubject: new\nDate: d1\n\nFrom: body\n");
  // An entry that cannot be opened gives no row.
  symlink("/nonexistent/target", (md + "/new/2").c_str());
  // Creating the entries set the directory's time to now; this puts it one second past the time of
  // the last check.
  setMtime(md + "/new", 3001);
  EXPECT_EQ(MAILDIR_checkmail(&record), CHECK_NEW);
  EXPECT_EQ(MAILDIR_checkmail(&record), CHECK_UNCHANGED);
  ASSERT_EQ(MAILDIR_getheaders(&record), 0);
  // Three entries, one row: the dot file is skipped and the dangling link cannot be opened.
  EXPECT_EQ(record.count, 1);
  EXPECT_EQ(rowsOf(&record), (std::vector<Row>{{"01", "Ann <ann@example.org>", "new", "d1"}}));

  // Delivery renames a finished file into new/.
  writeFile(md + "/tmp.3", "Subject: third\n\n");
  // The rename also updates the time of new/, moving it off the 3001 set above.
  rename((md + "/tmp.3").c_str(), (md + "/new/3").c_str());
  EXPECT_EQ(MAILDIR_checkmail(&record), CHECK_NEW);
  ASSERT_EQ(MAILDIR_getheaders(&record), 0);
  // Files 1 and 3 give rows; the dangling link still gives none.
  EXPECT_EQ(record.count, 2);

  writeFile(dir.file("plain"), "x");
  // The address now names a regular file. The table still holds two rows, so the failing build has
  // to empty it.
  replaceString(&record.address, dir.file("plain").c_str());
  EXPECT_EQ(MAILDIR_checkmail(&record), CHECK_ERROR);
  EXPECT_EQ(MAILDIR_getheaders(&record), -1);
  EXPECT_TRUE(rowsOf(&record).empty());
}

// One .mh_sequences content and the message numbers it should yield, in order. The size of
// expected also gives the count, and an empty list means CHECK_EMPTY.
struct SequenceCase {
  const char *file;
  std::vector<int> expected;
};

TEST_F(MailcheckLocal, MhUnseenSequences) {
  std::string mh = dir.file("inbox");
  makeDir(mh);
  std::vector<int> hundred;
  // The range 1-200 is cut to its first 100 numbers.
  for (int i = 1; i <= 100; i++)
    hundred.push_back(i);
  const SequenceCase cases[] = {
      {"unseen: 3-5 7 9\n", {3, 4, 5, 7, 9}},
      {"unseen: 1-200\n", hundred},
      {"unseen: 5-3\n", {}},
      {"unseen:\n", {}},
      {"cur: 4\nunseen: 2 8\nflagged: 1\n", {2, 8}},
      // Another sequence whose name ends in "unseen" is not the unseen one.
      {"myunseen: 4 6\n", {}},
  };
  use(PROTO_MH, mh);
  // Message files pile up from case to case. By the time "unseen: 2 8" runs, files 1 to 100 all
  // exist, so getting just 2 and 8 shows that the rows follow the sequence and not the directory
  // listing.
  for (const SequenceCase &c : cases) {
    writeFile(mh + "/.mh_sequences", c.file);
    for (int n : c.expected)
      writeFile(mh + "/" + std::to_string(n), "Subject: m" + std::to_string(n) + "\n\n");
    // Makes every case a first check; otherwise numbers seen in an earlier case could influence
    // the result.
    mailcheck_reset_state();
    int result = MH_checkmail(&record);
    EXPECT_EQ(record.count, (int)c.expected.size()) << c.file;
    EXPECT_EQ(result, c.expected.empty() ? CHECK_EMPTY : CHECK_NEW) << c.file;
    ASSERT_EQ(MH_getheaders(&record), 0);
    std::vector<int> got;
    for (const Row &r : rowsOf(&record))
      got.push_back(atoi(r.subject.c_str() + 1));
    EXPECT_EQ(got, c.expected) << c.file;
  }
}

TEST_F(MailcheckLocal, MhTransitionsAndErrors) {
  std::string mh = dir.file("inbox");
  makeDir(mh);
  writeFile(mh + "/3", "From: three@example.org\nSubject: three\n\n");
  writeFile(mh + "/7", "Subject: seven\n\n");
  use(PROTO_MH, mh + "/");  // a trailing '/' names the same files
  writeFile(mh + "/.mh_sequences", "unseen: 3 5 7\n");
  EXPECT_EQ(MH_checkmail(&record), CHECK_NEW);
  EXPECT_EQ(MH_checkmail(&record), CHECK_UNCHANGED);
  writeFile(mh + "/.mh_sequences", "unseen: 3 7\n");  // one read, none new
  EXPECT_EQ(MH_checkmail(&record), CHECK_UNCHANGED);
  // The list grows from two numbers to three, and 8 was in neither earlier list.
  writeFile(mh + "/.mh_sequences", "unseen: 3 7 8\n");
  EXPECT_EQ(MH_checkmail(&record), CHECK_NEW);
  // The check counts the numbers in the sequence without regard to missing files; the build below
  // lowers the count to the rows it could make.
  EXPECT_EQ(record.count, 3);
  // Message 8 has no file: no row for it.
  ASSERT_EQ(MH_getheaders(&record), 0);
  EXPECT_EQ(record.count, 2);
  EXPECT_EQ(rowsOf(&record)[0].from, "three@example.org");
  // Files 3 and 7 are still there, but with no unseen sequence the folder counts as empty.
  writeFile(mh + "/.mh_sequences", "");
  EXPECT_EQ(MH_checkmail(&record), CHECK_EMPTY);

  // A missing sequences file is an error, unlike the empty one above.
  unlink((mh + "/.mh_sequences").c_str());
  EXPECT_EQ(MH_checkmail(&record), CHECK_ERROR);
  EXPECT_TRUE(log.contains("Cannot open MH sequences file : " + mh + "/.mh_sequences (No such file or directory).\n"));
  writeFile(dir.file("plain"), "x");
  replaceString(&record.address, dir.file("plain").c_str());
  EXPECT_EQ(MH_checkmail(&record), CHECK_ERROR);
  EXPECT_TRUE(log.contains("Cannot open maildir \"" + dir.file("plain") + "\" (Not a directory).\n"));
  EXPECT_EQ(MH_getheaders(&record), -1);
}

}  // namespace
