// The client's settings: values of each kind, Host sections and the order
// of the sources, forwards, and the errors that end the client.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "client.h"
#include "testsupport/tempdir.h"

namespace {

// Gives each test freshly initialized options and a directory of its own. original_real_uid starts
// at 0, so forwards of privileged ports pass unless a test sets another user.
class Config : public testing::Test {
protected:
  Options o;
  testsupport::TempDir tmp{"kerwin-config"};
  void SetUp() override
  {
    initialize_options(&o);
    original_real_uid = 0;
  }
  // The options own their strings, so each must come from malloc, whether a line or a default set
  // it. A field still null needs no check, since free accepts null.
  void TearDown() override
  {
    for (char *text : {o.hostname, o.proxy_command, o.user, o.system_hostfile, o.user_hostfile,
                       o.xauth_path})
      free(text);
    for (int i = 0; i < o.num_identity_files; i++)
      free(o.identity_files[i]);
    for (int i = 0; i < o.num_local_forwards; i++)
      free(o.local_forwards[i].host);
    for (int i = 0; i < o.num_remote_forwards; i++)
      free(o.remote_forwards[i].host);
  }
  // Parses one line as if it stood outside any Host section: active is set to 1 anew for each
  // call, so a Host line given here would not govern the next call. The text is copied because the
  // parser takes a writable buffer; more than 1023 characters would be cut off.
  void line(const char *text, const char *host = "server.example.org")
  {
    char buf[1024];
    snprintf(buf, sizeof(buf), "%s", text);
    int active = 1;
    process_config_line(&o, host, buf, "test", 1, &active);
  }
  std::string write(const std::string &name, const std::string &text)
  {
    std::string path = tmp.file(name);
    FILE *f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    return path;
  }
  void read(const std::string &path, const char *host = "server.example.org")
  {
    read_config_file(geteuid(), path.c_str(), host, &o);
  }
};

TEST_F(Config, ValuesOfEachKind)
{
  line("ForwardAgent no");
  line("forwardx11=TRUE");
  line("  BatchMode false\r\n");
  line("StrictHostKeyChecking ask");
  // Numbers follow the C prefixes: 0x16 is 22, and 010 on the next line is octal, so 8.
  line("Port 0x16");
  line("ConnectionAttempts 010");
  line("CompressionLevel 9");
  line("EscapeChar ^]");
  // An equals sign separates words just as blanks do, and the words are joined again with single
  // spaces, which turns "-w=5" into "-w 5". The %h and %p are still unexpanded at this stage.
  line("ProxyCommand nc  -w=5\t%h %p");
  line("HostName real.example.org");
  line("Cipher blowfish");
  line("UsePriviledgedPort no");
  line("# a comment");
  line("");
  EXPECT_EQ(o.forward_agent, 0);
  EXPECT_EQ(o.forward_x11, 1);
  EXPECT_EQ(o.batch_mode, 0);
  EXPECT_EQ(o.strict_host_key_checking, 2);
  EXPECT_EQ(o.port, 22);
  EXPECT_EQ(o.connection_attempts, 8);
  EXPECT_EQ(o.compression_level, 9);
  EXPECT_EQ(o.escape_char, 29);
  EXPECT_STREQ(o.proxy_command, "nc -w 5 %h %p");
  EXPECT_STREQ(o.hostname, "real.example.org");
  EXPECT_EQ(o.cipher, 6);
  EXPECT_EQ(o.use_privileged_port, 0);

  // The first value given wins.
  line("ForwardAgent yes");
  line("Port 2222");
  EXPECT_EQ(o.forward_agent, 0);
  EXPECT_EQ(o.port, 22);
}

TEST_F(Config, EscapeCharacters)
{
  // A caret and one character from @ upward give the low five bits of its code: ] is 93, and 93 -
  // 64 = 29. The codes of ? and space are below 64, so these are refused with -1, as is text of
  // the wrong length. A lone caret stands for itself, and "none" gives -2.
  struct {
    const char *text;
    int value;
  } cases[] = {{"^]", 29}, {"^@", 0}, {"^?", -1}, {"~", '~'}, {"^", '^'},
               {"none", -2}, {"ab", -1}, {"^a1", -1}, {"^ ", -1}};
  for (auto &c : cases)
    EXPECT_EQ(parse_escape_char(c.text), c.value) << c.text;
}

TEST_F(Config, DefaultsFillOnlyWhatIsUnset)
{
  line("Compression yes");
  fill_default_options(&o);
  EXPECT_EQ(o.compression, 1);
  EXPECT_EQ(o.forward_agent, 1);
  EXPECT_EQ(o.tis_authentication, 0);
  EXPECT_EQ(o.strict_host_key_checking, 2);
  EXPECT_EQ(o.compression_level, 6);
  EXPECT_EQ(o.connection_attempts, 4);
  EXPECT_EQ(o.number_of_password_prompts, 1);
  EXPECT_EQ(o.escape_char, '~');
  // Port, cipher and user have no real default at this point: they come out as 0, -1 and null, and
  // code that uses the options has to take these as "not given".
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.cipher, -1);
  ASSERT_EQ(o.num_identity_files, 1);
  EXPECT_STREQ(o.identity_files[0], "~/.kerwin/identity");
  EXPECT_STREQ(o.system_hostfile, "/etc/kerwin_known_hosts");
  EXPECT_STREQ(o.user_hostfile, "~/.kerwin/known_hosts");
  EXPECT_STREQ(o.xauth_path, "/usr/bin/X11/xauth");
  EXPECT_EQ(o.user, nullptr);
}

TEST_F(Config, HostSectionsAndTheOrderOfSources)
{
  // -o comes first, then the user's file, then the system file.
  line("Port 2200", "");
  // For server.example.org the first section does not match, so its User and XAuthLocation are
  // passed over. The second matches through its second pattern; its Port 4000 still loses to the
  // 2200 given earlier.
  std::string user = write("user", "Host *.other.org other\n"
                                   "  User stranger\n"
                                   "  XAuthLocation ~/bin/xauth\n"
                                   "Host nomatch serv*.example.org\n"
                                   "  Compression yes\n"
                                   "  Port 4000\n"
                                   "Host *\n"
                                   "  IdentityFile ~/.kerwin/first\n");
  // With no Host line, these settings apply to every host. User is taken because nothing set it
  // before, and Compression loses to the user's file. IdentityFile is the exception to the first
  // value winning: each one is added to the list, in the order read.
  std::string system = write("system", "User sysuser\n"
                                       "Compression no\n"
                                       "IdentityFile /etc/second\n"
                                       "EscapeChar none\n");
  read(user);
  read(system);
  fill_default_options(&o);
  EXPECT_EQ(o.port, 2200);
  EXPECT_STREQ(o.user, "sysuser");
  EXPECT_EQ(o.compression, 1);
  EXPECT_EQ(o.escape_char, -2);
  EXPECT_STREQ(o.xauth_path, "/usr/bin/X11/xauth");
  ASSERT_EQ(o.num_identity_files, 2);
  EXPECT_STREQ(o.identity_files[0], "~/.kerwin/first");
  EXPECT_STREQ(o.identity_files[1], "/etc/second");

  // A file that cannot be opened is skipped.
  read(tmp.file("missing"));
}

TEST_F(Config, Forwards)
{
  line("LocalForward 8080 web.example.org:80");
  line("RemoteForward 9000 127.0.0.1:22");
  ASSERT_EQ(o.num_local_forwards, 1);
  EXPECT_EQ(o.local_forwards[0].port, 8080);
  EXPECT_STREQ(o.local_forwards[0].host, "web.example.org");
  EXPECT_EQ(o.local_forwards[0].host_port, 80);
  ASSERT_EQ(o.num_remote_forwards, 1);
  EXPECT_EQ(o.remote_forwards[0].port, 9000);
  // Root may listen on a privileged port.
  line("LocalForward 80 x:80");
  EXPECT_EQ(o.num_local_forwards, 2);

  // The clearing line comes after the forwards it removes, and the counts are checked once the
  // defaults are filled in.
  line("ClearAllForwardings yes");
  fill_default_options(&o);
  EXPECT_EQ(o.num_local_forwards, 0);
  EXPECT_EQ(o.num_remote_forwards, 0);
}

// Each case runs in a child process that EXPECT_EXIT starts, so the exit ends that child and the
// options here stay as they were for the next case. The message is a regular expression looked for
// in the child's standard error.
TEST_F(Config, ErrorsEndTheClient)
{
  struct {
    const char *line;
    const char *message;
  } cases[] = {
      {"NoSuchThing yes", "test line 1: Bad configuration option."},
      {"ForwardAgent", "test line 1: Missing yes/no argument."},
      {"ForwardAgent maybe", "test line 1: Bad yes/no argument."},
      {"StrictHostKeyChecking", "test line 1: Missing yes/no/ask argument."},
      {"StrictHostKeyChecking sometimes", "test line 1: Bad yes/no/ask argument."},
      {"Port", "test line 1: Missing argument."},
      {"Port x22", "test line 1: Bad number."},
      {"Port 22x", "test line 1: Bad number."},
      {"Cipher", "test line 1: Missing argument."},
      {"Cipher rot13", "test line 1: Bad cipher."},
      {"User", "test line 1: Missing argument."},
      {"IdentityFile", "test line 1: Missing argument."},
      {"EscapeChar ab", "test line 1: Bad escape character."},
      {"LocalForward", "test line 1: Missing argument."},
      {"LocalForward x 1", "test line 1: Badly formatted port number."},
      {"LocalForward 8080", "test line 1: Missing second argument."},
      {"LocalForward 8080 host", "test line 1: Badly formatted host:port."},
      {"LocalForward 8080 host:80:90", "test line 1: Badly formatted host:port."},
      {"LocalForward 8080 host:70000", "Bad forwarding port 70000."},
      {"LocalForward 70000 host:80", "Bad forwarding port 70000."},
      {"User a b", "test line 1: garbage at end of line."},
  };
  for (auto &c : cases)
    EXPECT_EXIT(line(c.line), testing::ExitedWithCode(255), c.message) << c.line;

  // A missing file name for the X authority program ends with status 1.
  EXPECT_EXIT(line("XAuthLocation"), testing::ExitedWithCode(1),
              "test line 1: missing file name.");
}

TEST_F(Config, LimitsOfTheLists)
{
  // The change of user happens in the child that EXPECT_EXIT starts, so the cases below still run
  // with original_real_uid at 0.
  EXPECT_EXIT(
      {
        original_real_uid = 1000;
        line("LocalForward 80 host:80");
      },
      testing::ExitedWithCode(255), "Privileged ports can only be forwarded by root.");
  // The parentheses are escaped because the messages are used as regular expressions.
  struct {
    const char *line;
    const char *message;
  } cases[] = {
      {"LocalForward 8080 host:80", "Too many local forwards \\(max 100\\)."},
      {"RemoteForward 8080 host:80", "Too many remote forwards \\(max 100\\)."},
      {"IdentityFile x", "test line 1: Too many identity files specified \\(max 100\\)."},
  };
  // The loop adds 101 entries: 100 fill the list, and the one after them must end the client. The
  // options in the test's own process gain none of them.
  for (auto &c : cases)
    EXPECT_EXIT(
        {
          for (int i = 0; i <= 100; i++)
            line(c.line);
        },
        testing::ExitedWithCode(255), c.message)
        << c.line;
}

} // namespace
