// Options, saved session and defaults, and the order they are merged in.

#include <gtest/gtest.h>
#include <popt.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "applet-widget.h"
#include "gnome-config.h"
#include "orlet.h"
#include "support.h"

using orlet_test::TempDir;
using orlet_test::readFile;

namespace {

// The first part of the prefix names the file, so keys stored under it end up in
// .gnome/orlet_Applet_7 in the home directory, and private ones in .gnome_private/orlet_Applet_7.
const char *kPrefix = "/orlet_Applet_7/";

// Gives each test its own home directory and an initialized record. A test plays a start-up by
// calling parse() for the arguments and then merge() for the saved session and the defaults.
class MailcheckSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    oldHome = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.path().c_str(), 1);
    initializeRecord(&record);
  }
  void TearDown() override {
    releaseRecord(&record);
    // Configuration held in memory belongs to this test's home and must not reach the next test,
    // which has another one.
    gnome_config_drop_all();
    setenv("HOME", oldHome.c_str(), 1);
  }
  // Parses the arguments through the applet library and stores them.
  int parse(std::vector<const char *> args) {
    CommandLine cl;
    initCommandLine(&cl);
    // A popt table ends with a zero entry, which has to fit into these 16 as well when options are
    // added.
    struct poptOption table[16];
    buildOptionTable(&cl, table);
    // Callers pass the options only; popt skips the first argument as the program name, so without
    // this the first option would be lost.
    args.insert(args.begin(), "orlet");
    EXPECT_EQ(applet_widget_parse_options("orlet", "1.0", (int)args.size(),
                                          const_cast<char **>(args.data()), table), 0);
    // The result is 0, or -1 after a protocol word that is not known. It is kept in rc because the
    // parsed options are freed before returning.
    int rc = storeCommandLine(&cl, &record);
    freeCommandLine(&cl);
    return rc;
  }
  // Plays an earlier run that saved one key: the value is written out to disk and the copy in
  // memory dropped, so a later merge() has to read it from the file.
  void store(const char *key, const char *value, bool priv = false) {
    gnome_config_push_prefix(kPrefix);
    if (priv)
      gnome_config_private_set_string(key, value);
    else
      gnome_config_set_string(key, value);
    gnome_config_pop_prefix();
    gnome_config_sync();
    gnome_config_drop_all();
  }
  // The order decides who wins: the session fills in only what the command line left unset, and
  // the defaults take what is still unset after that.
  void merge() {
    loadSessionKeys(&record, kPrefix);
    setDefaultParameters(&record);
  }
  TempDir home;
  std::string oldHome;
  MailboxRecord record{};
};

// Each limit is tried from both sides: 5 and 3600 are kept as polltime, while 4 and 3601 fall back
// to 60. The two popup coordinates are judged apart, so "-1601 -1200" loses its x to the default
// -1 but keeps y. Words that are no numbers count as 0, not as absent, hence x is 0 for "x y".
TEST_F(MailcheckSettings, OptionRanges) {
  struct Case {
    std::vector<const char *> args;
    int polltime, poptime, popupX, popupY;
  } cases[] = {
      {{"--polltime=4", "--poptime=1"}, 60, 5, -1, 0},
      {{"--polltime=5", "--poptime=2"}, 5, 2, -1, 0},
      {{"--polltime=3600", "--poptime=30"}, 3600, 30, -1, 0},
      {{"--polltime=3601", "--poptime=31"}, 60, 5, -1, 0},
      {{"--pop_geom=100"}, 60, 5, 100, 0},
      {{"--pop_geom", "-1601 -1200"}, 60, 5, -1, -1200},
      {{"--pop_geom", "1600 1201"}, 60, 5, 1600, 0},
      {{"--pop_geom", "x y"}, 60, 5, 0, 0},
  };
  for (const Case &c : cases) {
    // Without a fresh record, the values of the case before would count as already set, and the
    // defaults could not show.
    releaseRecord(&record);
    initializeRecord(&record);
    ASSERT_EQ(parse(c.args), 0);
    merge();
    EXPECT_EQ(record.polltime, c.polltime) << c.args[0];
    EXPECT_EQ(record.poptime, c.poptime) << c.args[0];
    EXPECT_EQ(record.popupX, c.popupX) << c.args[0];
    EXPECT_EQ(record.popupY, c.popupY) << c.args[0];
  }
}

// The words are matched exactly, so a different case or an empty word is refused.
TEST_F(MailcheckSettings, ProtocolWordsAndFlags) {
  const struct {
    const char *word;
    int code;
  } words[] = {{"file", PROTO_FILE}, {"pop3", PROTO_POP3}, {"imap4", PROTO_IMAP4},
               {"maildir", PROTO_MAILDIR}, {"mh", PROTO_MH}};
  for (const auto &w : words) {
    initializeRecord(&record);
    ASSERT_EQ(parse({"--protocol", w.word}), 0);
    EXPECT_EQ(record.protocol, w.code);
  }
  for (const char *bad : {"MH", "Pop3", ""}) {
    releaseRecord(&record);
    initializeRecord(&record);
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse({"--protocol", bad}), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown protocol\n");
  }
  releaseRecord(&record);
  initializeRecord(&record);
  ASSERT_EQ(parse({"--nodate", "--noconfigure", "--title", "box", "--font", "Sans 12"}), 0);
  EXPECT_EQ(record.noDate, 1);
  EXPECT_EQ(record.noConfigure, 1);
  EXPECT_EQ(record.noSound, -1);  // absent flags stay unset for the session
  EXPECT_STREQ(record.title, "box");
  EXPECT_STREQ(record.font, "Sans 12");
}

// Three starts in turn: with an option and a session, with the session alone, and with neither.
// The title goes from "cmdline" to "saved" to "mail" accordingly.
TEST_F(MailcheckSettings, CommandLineThenSessionThenDefaults) {
  store("options/title", "saved");
  store("options/popupY", "-7");
  store("options/noConfigure", "1");
  store("options/polltime", "0");  // out of range: never a 0 ms timer
  // A password found in the private file is still read, although saving never writes one.
  store("options/password", "hunter2", true);
  ASSERT_EQ(parse({"--title", "cmdline"}), 0);
  merge();
  EXPECT_STREQ(record.title, "cmdline");
  EXPECT_EQ(record.popupX, -1);
  EXPECT_EQ(record.popupY, -7);
  EXPECT_EQ(record.noConfigure, 1);
  EXPECT_EQ(record.polltime, 60);
  EXPECT_STREQ(record.password, "hunter2");

  releaseRecord(&record);
  initializeRecord(&record);
  merge();
  EXPECT_STREQ(record.title, "saved");

  // Without any saved key the lookup's default texts never show.
  releaseRecord(&record);
  initializeRecord(&record);
  TempDir empty;
  setenv("HOME", empty.path().c_str(), 1);
  // The default address is taken from MAIL. With LOGNAME unset, the default user is an empty
  // string and not null.
  setenv("MAIL", "/var/mail/ann", 1);
  unsetenv("LOGNAME");
  merge();
  EXPECT_STREQ(record.title, "mail");
  EXPECT_STREQ(record.address, "/var/mail/ann");
  EXPECT_STREQ(record.user, "");
  EXPECT_STREQ(record.password, "");
  EXPECT_EQ(record.protocol, PROTO_FILE);
  EXPECT_EQ(record.poptime, 5);
  EXPECT_STREQ(record.soundfile, "/usr/share/sounds/orlet/mail.wav");
  EXPECT_STREQ(record.font, "-adobe-times-medium-r-normal-*-*-100-*-*-p-*-iso8859-1");
  EXPECT_STREQ(record.mailPixmap, "/usr/share/pixmaps/orlet/gnome-mail.xpm");
  EXPECT_STREQ(record.nomailPixmap, "/usr/share/pixmaps/orlet/gnome-nomail.xpm");
  char *title = record.title;
  setDefaultParameters(&record);  // a second call changes nothing
  // This compares the pointers, not the texts, so the second call may not even replace the string
  // by an equal copy.
  EXPECT_EQ(record.title, title);
}

// The seventeen keys are the fifteen public ones in the list below and the two in the private
// file, address and user.
TEST_F(MailcheckSettings, SaveWritesSeventeenKeysAndNoPassword) {
  merge();
  replaceString(&record.address, "pop.example.org");
  replaceString(&record.user, "ann");
  replaceString(&record.password, "s3cret pass");
  replaceString(&record.title, "work");
  record.protocol = PROTO_IMAP4;
  record.polltime = 120;
  record.popupX = -10;
  record.noSound = 1;
  EXPECT_EQ(gnome_save_session(nullptr, kPrefix, "/orlet/", &record), FALSE);

  std::string pub = readFile(home.path() + "/.gnome/orlet_Applet_7");
  std::string priv = readFile(home.path() + "/.gnome_private/orlet_Applet_7");
  EXPECT_EQ(pub.find("s3cret"), std::string::npos);
  EXPECT_EQ(priv.find("s3cret"), std::string::npos);
  // The whole file is compared, so one more key in it would fail the test.
  EXPECT_EQ(priv, "[options]\naddress=pop.example.org\nuser=ann\n");
  const char *order[] = {"protocol=2", "title=work", "polltime=120", "poptime=5", "popupX=-10",
                         "popupY=0", "noPopup=0", "noSound=1", "noDate=0", "noTitle=0",
                         "noConfigure=0", "soundfile=", "font=", "mailPixmap=", "nomailPixmap="};
  // Each search starts after the previous match, which checks the order as well as the presence.
  // The newline in front ties a key to the start of a line, and entries that end in "=" accept any
  // value.
  size_t at = 0;
  for (const char *key : order) {
    size_t found = pub.find(std::string("\n") + key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found + 1;
  }
  EXPECT_EQ(pub.find("address"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((home.path() + "/.gnome_private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((home.path() + "/.gnome_private/orlet_Applet_7").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A fresh start reads everything back but the password.
  MailboxRecord again;
  initializeRecord(&again);
  // No defaults are merged here: they would turn the missing password into an empty string and
  // hide that none was read.
  loadSessionKeys(&again, kPrefix);
  EXPECT_STREQ(again.address, "pop.example.org");
  EXPECT_STREQ(again.user, "ann");
  EXPECT_EQ(again.password, nullptr);
  EXPECT_EQ(again.protocol, PROTO_IMAP4);
  EXPECT_EQ(again.popupX, -10);
  EXPECT_EQ(again.noSound, 1);
  EXPECT_STREQ(again.font, record.font);
  releaseRecord(&again);
}

TEST_F(MailcheckSettings, ConfigurationStoreKeepsWhatItCannotRead) {
  std::string dir = home.path() + "/.gnome";
  orlet_test::makeDir(dir);
  // Not a key file: it must not be replaced by our keys.
  orlet_test::writeFile(dir + "/orlet_Applet_7", "garbage without a group\n");
  orlet_test::WarningLog log;
  store("options/title", "x");
  EXPECT_EQ(readFile(dir + "/orlet_Applet_7"), "garbage without a group\n");
  gboolean def = FALSE;
  // The text after "=" is the fallback, and def tells whether it was used. The returned string is
  // the caller's to free.
  char *v = gnome_config_get_string_with_default("/orlet_Applet_7/options/title=dflt", &def);
  EXPECT_TRUE(def);
  EXPECT_STREQ(v, "dflt");
  g_free(v);
  // Paths that would leave the configuration directory are refused.
  v = gnome_config_get_string_with_default("/../escape/options/title=dflt", &def);
  EXPECT_TRUE(def);
  g_free(v);
}

}  // namespace
