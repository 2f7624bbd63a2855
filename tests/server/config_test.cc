// The settings file and the logging bodies, on the server's own code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kerwind.h"
#include "testsupport/tempdir.h"
#include "xmalloc.h"

using testing::HasSubstr;

namespace {

// The lists' entries are never freed: the options read stay reachable.
std::vector<ServerOptions> &all_read()
{
  // The vector is made with new and never deleted, so no destructor frees it at exit, and what its
  // entries point to can still be reached from it then.
  static std::vector<ServerOptions> *kept = new std::vector<ServerOptions>;
  return *kept;
}

// Stops short of fill_default_server_options, so a setting the text does not name keeps what
// initialize_server_options gave it. read_config adds the defaults; the death tests need only the
// reading.
ServerOptions read_only(const std::string &text)
{
  testsupport::TempDir dir("kerwind-config");
  std::string file = dir.file("config");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file. A named one would still be open, with the text perhaps in its buffer, when
  // read_server_config reads it.
  std::ofstream(file) << text;
  ServerOptions o;
  initialize_server_options(&o);
  read_server_config(&o, file.c_str());
  return o;
}

ServerOptions read_config(const std::string &text)
{
  ServerOptions o = read_only(text);
  fill_default_server_options(&o);
  // The caller's copy goes out of scope at the end of the test or loop round; this one keeps the
  // pointers in it reachable.
  all_read().push_back(o);
  return o;
}

// Reads the file in a child and shows what it said and how it ended.
void read_config_and_exit(const std::string &text)
{
  read_only(text);
  // Reached when the reader accepted the text. Status 0 then fails the death test, which expects
  // 1.
  exit(0);
}

} // namespace

TEST(Config, ValuesOfEachKind)
{
  // Each row is a whole settings file, read into fresh options. Umask follows C number rules: 022
  // is 2*8+2 = 18, 22 is decimal, and 08 stops at the 8 and gives 0. Time suffixes multiply: 2h is
  // 2*3600 = 7200, 1W is 7*86400 = 604800, while the unknown suffix in 5x is ignored. When a line
  // is repeated, the first Port wins but the last IdleTimeout. IgnoreRhosts also sets
  // ignore_root_rhosts, unless IgnoreRootRhosts says otherwise.
  struct Case {
    const char *text;
    // A pointer to member lets one loop check different settings. It fits int32_t fields alone;
    // strings, lists and addresses have the next test.
    int32_t ServerOptions::*field;
    int32_t value;
  } cases[] = {
    {"Port=2222", &ServerOptions::port, 2222},
    {"port 2222", &ServerOptions::port, 2222},
    {"Umask 022", &ServerOptions::umask, 18},
    {"Umask 0x12", &ServerOptions::umask, 18},
    {"Umask 22", &ServerOptions::umask, 22},
    {"Umask 08", &ServerOptions::umask, 0},
    {"IdleTimeout 2h", &ServerOptions::idle_timeout, 7200},
    {"IdleTimeout 90", &ServerOptions::idle_timeout, 90},
    {"IdleTimeout 5x", &ServerOptions::idle_timeout, 5},
    {"IdleTimeout 1W", &ServerOptions::idle_timeout, 604800},
    {"IdleTimeout 3d", &ServerOptions::idle_timeout, 259200},
    {"IdleTimeout 10m", &ServerOptions::idle_timeout, 600},
    {"IdleTimeout 30s", &ServerOptions::idle_timeout, 30},
    {"PermitRootLogin nopwd", &ServerOptions::permit_root_login, 1},
    {"PermitRootLogin NO", &ServerOptions::permit_root_login, 0},
    {"StrictModes false", &ServerOptions::strict_modes, 0},
    {"RhostsAuthentication TRUE", &ServerOptions::rhosts_authentication, 1},
    {"Port 1000\nPort 2000", &ServerOptions::port, 1000},
    {"IdleTimeout 10\nIdleTimeout 20", &ServerOptions::idle_timeout, 20},
    {"IgnoreRhosts yes", &ServerOptions::ignore_root_rhosts, 1},
    {"IgnoreRhosts yes\nIgnoreRootRhosts no", &ServerOptions::ignore_root_rhosts, 0},
    {"# a comment\n\n   \n=Port 7", &ServerOptions::port, 7},
    {"ServerKeyBits 1000", &ServerOptions::server_key_bits, 1000},
  };
  for (const Case &c : cases) {
    ServerOptions o = read_config(c.text);
    // c.field binds tighter than .*, so this reads the member of o that the row names.
    EXPECT_EQ(o.*c.field, c.value) << c.text;
  }
}

TEST(Config, ListsAddressesFacilitiesAndFiles)
{
  // List keywords add up over lines and ignore case: two names and then one make three.
  // ListenAddress holds a single address, and the later line replaces the earlier.
  ServerOptions o = read_config("AllowUsers alice bob\nallowusers carol\n"
                                "ListenAddress 10.1.2.3\nListenAddress 127.0.0.1\n"
                                "SyslogFacility LOCAL3\nXAuthLocation ~/bin/xauth\n"
                                "DenyGroups wheel\n");
  // Must stop the test on a mismatch, since the lines below index entries 0 and 2.
  ASSERT_EQ(o.num_allow_users, 3u);
  EXPECT_STREQ(o.allow_users[0], "alice");
  EXPECT_STREQ(o.allow_users[2], "carol");
  EXPECT_EQ(o.listen_addr.s_addr, inet_addr("127.0.0.1"));
  EXPECT_EQ(o.log_facility, SYSLOG_FACILITY_LOCAL3);
  ASSERT_EQ(o.num_deny_groups, 1u);
  // The ~ stands for the home directory in the password entry of the user who runs the test, so
  // the expected path is built from that entry and not from HOME.
  struct passwd *pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(std::string(o.xauth_path), std::string(pw->pw_dir) + "/bin/xauth");
}

// A missing file is reported on standard error but is no error: the reader returns, and every
// setting then gets its default. The steps of read_config are done by hand here, because that
// helper would create the file.
TEST(Config, DefaultsWhenTheFileIsMissing)
{
  ServerOptions o;
  initialize_server_options(&o);
  testing::internal::CaptureStderr();
  read_server_config(&o, "/nonexistent/kerwind_config");
  std::string err = testing::internal::GetCapturedStderr();
  fill_default_server_options(&o);
  all_read().push_back(o);
  EXPECT_THAT(err, HasSubstr("/nonexistent/kerwind_config"));
  EXPECT_EQ(o.server_key_bits, 768);
  EXPECT_EQ(o.login_grace_time, 600);
  // 2 is neither the 0 of "no" nor the 1 of "nopwd" in the table above.
  EXPECT_EQ(o.permit_root_login, 2);
  EXPECT_EQ(o.password_authentication, 1);
  EXPECT_EQ(o.rhosts_authentication, 0);
  // -1 cannot be mistaken for a mask from the file, where even 0 is a possible value.
  EXPECT_EQ(o.umask, -1);
  EXPECT_EQ(o.forced_empty_passwd_change, 0);
  EXPECT_EQ(o.idle_timeout, 0);
  EXPECT_STREQ(o.host_key_file, "/etc/kerwin_host_key");
  EXPECT_STREQ(o.pid_file, "/var/run/kerwind.pid");
  EXPECT_STREQ(o.xauth_path, "/usr/bin/X11/xauth");
  EXPECT_EQ(o.log_facility, SYSLOG_FACILITY_DAEMON);
}

TEST(ConfigDeathTest, ErrorsEndTheProgram)
{
  // 257 names, 50 to a line: lists grow over lines.
  auto lines_of = [](const std::string &keyword) {
    std::string text;
    for (int i = 0; i < 257; i++)
      text += (i % 50 == 0 ? (i ? "\n" : "") + keyword : "") + " u" + std::to_string(i);
    return text;
  };
  struct Case {
    std::string text, message;
  } cases[] = {
    {"Bogus 1", "line 1: Bad configuration option: bogus\n"},
    {"\nPort", "line 2: missing integer value.\n"},
    {"QuietMode maybe", "line 1: Bad yes/no argument: maybe\n"},
    {"QuietMode", "line 1: missing yes/no argument.\n"},
    {"PermitRootLogin perhaps", "line 1: Bad yes/nopwd/no argument: perhaps\n"},
    {"PermitRootLogin", "line 1: missing yes/nopwd/no argument.\n"},
    {"SyslogFacility kern", "line 1: unsupported log facility kern\n"},
    {"SyslogFacility", "line 1: missing facility name.\n"},
    {"HostKey", "line 1: missing file name.\n"},
    {"ListenAddress", "line 1: missing inet addr.\n"},
    {"IdleTimeout", "line 1: missing integer value.\n"},
    {"Port 22 23", "line 1: garbage at end of line.\n"},
    {lines_of("AllowUsers"), "line 6: too many allow users.\n"},
    {"DenySHosts a\n" + lines_of("DenySHosts"), "line 7: too many deny shosts.\n"},
  };
  for (const Case &c : cases)
    EXPECT_EXIT(read_config_and_exit(c.text), testing::ExitedWithCode(1), HasSubstr(c.message))
        << c.text.substr(0, 40);
}

namespace {

void cleanup_marker(void *context)
{
  // Writes straight to standard error, past the logging, so the marker shows in quiet mode too.
  fprintf(stderr, "[cleanup %s]", (const char *)context);
}

void cleanup_that_fails(void *)
{
  fprintf(stderr, "[failing cleanup]");
  fatal("inner failure");
}

} // namespace

TEST(LogDeathTest, CleanupsRunOnceNewestFirst)
{
  // Runs in a child each time, so the cleanups registered here do not pile up from one expectation
  // to the next.
  auto run = [](int quiet, bool failing) {
    log_init("kerwind", 1, 0, quiet, SYSLOG_FACILITY_DAEMON);
    fatal_add_cleanup(cleanup_marker, (void *)"old");
    // Registered between the two markers, it runs after "new" and before "old". Its own fatal ends
    // the process there, so "old" is not printed and "new" does not run a second time.
    if (failing)
      fatal_add_cleanup(cleanup_that_fails, nullptr);
    fatal_add_cleanup(cleanup_marker, (void *)"new");
    fatal("outer failure");
  };
  EXPECT_EXIT(run(0, false), testing::ExitedWithCode(1),
              testing::ContainsRegex("fatal: outer failure\n.*\\[cleanup new\\]\\[cleanup old\\]"));
  // A fatal raised inside a cleanup ends the process at once.
  EXPECT_EXIT(run(0, true), testing::ExitedWithCode(1),
              testing::ContainsRegex("\\[cleanup new\\]\\[failing cleanup\\]fatal: inner "
                                     "failure\n$"));
  // Quiet mode says nothing, but still gives back what the cleanups hold.
  EXPECT_EXIT(run(1, false), testing::ExitedWithCode(1),
              testing::MatchesRegex("\\[cleanup new\\]\\[cleanup old\\]"));
}

TEST(LogDeathTest, RemovingAnUnknownCleanupIsFatal)
{
  auto run = [] {
    log_init("kerwind", 1, 0, 0, SYSLOG_FACILITY_DAEMON);
    fatal_add_cleanup(cleanup_marker, (void *)"kept");
    fatal_remove_cleanup(cleanup_marker, (void *)"kept");
    // One entry was registered, and this context is not its own, so nothing matches. The call has
    // to end the child itself: if it returned, run would return too and the death test would fail.
    fatal_remove_cleanup(cleanup_marker, (void *)"never added");
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(1),
              HasSubstr("fatal: fatal_remove_cleanup: no such cleanup function: 0x"));
}

TEST(LogDeathTest, BadFacilityAndLongMessages)
{
  // The value is outside the known facilities, and log_init itself ends the process; nothing needs
  // to be logged first.
  EXPECT_EXIT(log_init("kerwind", 1, 0, 0, (SyslogFacility)11), testing::ExitedWithCode(1),
              HasSubstr("Unrecognized internal syslog facility code 11\n"));
  auto long_line = [] {
    log_init("kerwind", 1, 1, 0, SYSLOG_FACILITY_DAEMON);
    // Far longer than a log line may be. 1023 characters come out, what a 1024-byte buffer holds
    // beside its ending zero, and the newline still follows the cut text.
    std::string text(3000, 'x');
    log_msg("%s", text.c_str());
    debug("quiet? %d", 0);
    exit(0);
  };
  // MatchesRegex has to match the whole output, so one x more or a lost newline fails.
  EXPECT_EXIT(long_line(), testing::ExitedWithCode(0),
              testing::MatchesRegex("log: x{1023}\ndebug: quiet\\? 0\n"));
  auto quiet = [] {
    log_init("kerwind", 1, 1, 1, SYSLOG_FACILITY_DAEMON);
    log_msg("nothing");
    error("nothing");
    debug("nothing");
    exit(0);
  };
  // The empty pattern must match everything written, so a single byte on standard error fails the
  // test.
  EXPECT_EXIT(quiet(), testing::ExitedWithCode(0), testing::MatchesRegex(""));
}

TEST(LogDeathTest, SessionFilesGoOnlyWithTheSession)
{
  testsupport::TempDir dir("kerwind-files");
  std::string tkt = dir.file("tkt"), xauth = dir.file("xauth");
  auto run = [&](bool forked_helper) {
    // Written anew in each run, because the first run's fatal removes both files and the second
    // has to start with them in place.
    std::ofstream(tkt) << "t";
    std::ofstream(xauth) << "x";
    log_init("kerwind", 0, 0, 0, SYSLOG_FACILITY_DAEMON);
    // Set in the child alone; the test's own process keeps its values. The files are on disk, so
    // the parent can look at them after the child has ended.
    ticket = xstrdup(tkt.c_str());
    xauthfile = xstrdup(xauth.c_str());
    if (forked_helper)
      fatal_clear_cleanups();
    fatal("done");
  };
  EXPECT_EXIT(run(false), testing::ExitedWithCode(1), testing::_);
  EXPECT_NE(access(tkt.c_str(), F_OK), 0);
  EXPECT_NE(access(xauth.c_str(), F_OK), 0);
  // Both runs end with status 1. What differs is that fatal_clear_cleanups was called first, as a
  // forked helper does, and the files must then outlive the process.
  EXPECT_EXIT(run(true), testing::ExitedWithCode(1), testing::_);
  EXPECT_EQ(access(tkt.c_str(), F_OK), 0);
  EXPECT_EQ(access(xauth.c_str(), F_OK), 0);
}
