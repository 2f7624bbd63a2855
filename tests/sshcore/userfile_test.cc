// The user-file helper as a real privileged parent (root) and an
// unprivileged helper running as nobody.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testlog.h"
#include "testsupport/tempdir.h"
#include "userfile.h"
#include "xmalloc.h"

namespace {

// Serves as the group id too, in the chown of the user's directory and in userfile_init.
const uid_t kNobody = 65534;

// Runs in the test process itself, so the new file belongs to root until a test changes its owner.
void write_file(const std::string &path, const std::string &data, mode_t mode)
{
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
  // The mode given to open is cut by the umask and ignored for a file that exists, so it is set
  // again here.
  fchmod(fd, mode);
  close(fd);
}

// Stops at 0 or at a negative result, so an error looks like an early end and shows only as
// missing text. The file stays open for the caller to close. With 700 bytes at a time, a 20000
// byte file needs at least 29 reads.
std::string read_all(UserFile *uf)
{
  std::string out;
  char buf[700];
  int n;
  while ((n = userfile_read(uf, buf, sizeof(buf))) > 0)
    out.append(buf, n);
  return out;
}

// The tests share one helper process, started once for the suite, because userfile_init refuses a
// second call while the first is in force. An empty base marks a suite that was not set up: SetUp
// then skips each test and the teardown does nothing.
class UserFileHelper : public testing::Test {
protected:
  static testsupport::TempDir *tmp;
  static std::string base, userdir;
  static void SetUpTestSuite()
  {
    if (geteuid() != 0 || getpwuid(kNobody) == NULL)
      return;
    tmp = new testsupport::TempDir("sshcore-userfile");
    base = tmp->path();
    // The temporary directory is made with mode 0700, which would keep nobody from reaching its
    // own directory below. With 0755 nobody can pass through but still cannot create anything
    // directly in base.
    chmod(base.c_str(), 0755);
    userdir = base + "/nobody";
    mkdir(userdir.c_str(), 0700);
    ASSERT_EQ(chown(userdir.c_str(), kNobody, kNobody), 0);
    // Both variables are set before the helper is started, since a child process gets its
    // environment at that moment. One must be missing from a command's environment later and the
    // other present.
    setenv("KEEP_OUT_OF_COMMANDS", "1", 1);
    setenv("TERM", "dumb", 1);
    userfile_init("nobody", kNobody, kNobody, NULL, NULL);
  }
  static void TearDownTestSuite()
  {
    if (base.empty())
      return;
    userfile_uninit();
    delete tmp;
    tmp = nullptr;
  }
  void SetUp() override
  {
    if (base.empty())
      GTEST_SKIP() << "needs root and the user nobody";
  }
};
testsupport::TempDir *UserFileHelper::tmp;
std::string UserFileHelper::base, UserFileHelper::userdir;

TEST_F(UserFileHelper, FilesOpenAsTheUserAndAreRefusedWhereTheUserMayNot)
{
  std::string rootonly = base + "/rootonly";
  write_file(rootonly, "root's secret\n", 0600);

  // The message counter tells the two paths apart: it stays put when the test's own uid opens the
  // file and grows when the helper is asked.
  unsigned long sent = userfile_messages_sent;
  UserFile *uf = userfile_open(geteuid(), rootonly.c_str(), O_RDONLY, 0);
  ASSERT_NE(uf, nullptr);
  EXPECT_EQ(uf->type, USERFILE_LOCAL);
  EXPECT_EQ(read_all(uf), "root's secret\n");
  userfile_close(uf);
  EXPECT_EQ(userfile_messages_sent, sent); // the helper was never asked

  // The file exists, so the null result comes from mode 0600 with root as owner, checked against
  // nobody.
  EXPECT_EQ(userfile_open(kNobody, rootonly.c_str(), O_RDONLY, 0), nullptr);
  EXPECT_GT(userfile_messages_sent, sent);

  // A file made through the helper belongs to the user.
  std::string mine = userdir + "/made";
  uf = userfile_open(kNobody, mine.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_NE(uf, nullptr);
  EXPECT_EQ(uf->type, USERFILE_REMOTE);
  EXPECT_EQ(userfile_write(uf, "hello\n", 6), 6);
  EXPECT_EQ(userfile_close(uf), 0);
  struct stat st;
  ASSERT_EQ(stat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  // Holds only under a umask that leaves the group its read bit, such as 022; 077 would give 0600.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  uf = userfile_open(kNobody, mine.c_str(), O_RDONLY, 0);
  ASSERT_NE(uf, nullptr);
  EXPECT_EQ(read_all(uf), "hello\n");
  // The first read ran to the end of the file. Going back to offset 2 skips "he" and leaves "llo"
  // and the newline.
  EXPECT_EQ(userfile_lseek(uf, 2, SEEK_SET), 2);
  EXPECT_EQ(read_all(uf), "llo\n");
  userfile_close(uf);
}

TEST_F(UserFileHelper, LargeWritesGoInChunksOf16000)
{
  std::string path = userdir + "/big";
  UserFile *uf = userfile_open(kNobody, path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_NE(uf, nullptr);
  std::string data(20000, 'w');
  // The repeating alphabet makes a lost or swapped chunk visible: 16000 is not a multiple of 26,
  // so the second chunk starts with 'k' and not with 'a'.
  for (size_t i = 0; i < data.size(); i++)
    data[i] = (char)('a' + i % 26);
  // Taken after the open, so that only the messages of the write are counted: 16000 bytes and then
  // 4000.
  unsigned long sent = userfile_messages_sent;
  EXPECT_EQ(userfile_write(uf, data.data(), (unsigned int)data.size()), 20000);
  EXPECT_EQ(userfile_messages_sent - sent, 2u);
  userfile_close(uf);

  uf = userfile_open(kNobody, path.c_str(), O_RDONLY, 0);
  ASSERT_NE(uf, nullptr);
  EXPECT_EQ(read_all(uf), data);
  userfile_close(uf);
}

TEST_F(UserFileHelper, LinesAndCharacters)
{
  std::string path = userdir + "/lines";
  // The first line is longer than the line buffer and the last has no newline, which covers both
  // ways a line can come back without one.
  std::string text = std::string(1500, 'x') + "\nshort\nlast";
  UserFile *uf = userfile_open(kNobody, path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_NE(uf, nullptr);
  userfile_write(uf, text.data(), (unsigned int)text.size());
  userfile_close(uf);

  uf = userfile_open(kNobody, path.c_str(), O_RDONLY, 0);
  ASSERT_NE(uf, nullptr);
  char line[1000];
  ASSERT_NE(userfile_gets(line, sizeof(line), uf), nullptr);
  EXPECT_EQ(strlen(line), 999u); // a long line comes in parts
  ASSERT_NE(userfile_gets(line, sizeof(line), uf), nullptr);
  // A buffer of 1000 holds 999 characters and the terminator, so 1500 - 999 = 501 are left for the
  // second call, along with the newline.
  EXPECT_EQ(std::string(line), std::string(501, 'x') + "\n");
  ASSERT_NE(userfile_gets(line, sizeof(line), uf), nullptr);
  EXPECT_STREQ(line, "short\n");
  // Single characters and lines share one read position: after the 'l' is taken, the next line is
  // "ast".
  EXPECT_EQ(userfile_getc(uf), 'l');
  ASSERT_NE(userfile_gets(line, sizeof(line), uf), nullptr);
  EXPECT_STREQ(line, "ast");
  EXPECT_EQ(userfile_gets(line, sizeof(line), uf), nullptr);
  EXPECT_EQ(userfile_getc(uf), -1);
  userfile_close(uf);
}

TEST_F(UserFileHelper, DirectoriesStatAndRemove)
{
  std::string dir = userdir + "/sub";
  EXPECT_EQ(userfile_mkdir(kNobody, dir.c_str(), 0711), 0);
  // base belongs to root, so nobody may not create an entry there. The refusal comes back as -1
  // and does not end the process.
  EXPECT_EQ(userfile_mkdir(kNobody, (base + "/nothere").c_str(), 0700), -1);
  struct stat st;
  ASSERT_EQ(userfile_stat(kNobody, dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0711u);
  // Root's own stat of the same directory is the reference for the fields that came through the
  // helper.
  struct stat direct;
  ASSERT_EQ(stat(dir.c_str(), &direct), 0);
  EXPECT_EQ(st.st_ino, direct.st_ino);
  EXPECT_EQ(st.st_mtime, direct.st_mtime);

  std::string file = userdir + "/sized";
  UserFile *uf = userfile_open(kNobody, file.c_str(), O_WRONLY | O_CREAT, 0600);
  userfile_write(uf, "12345", 5);
  userfile_close(uf);
  ASSERT_EQ(userfile_stat(kNobody, file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(userfile_stat(kNobody, (base + "/rootonly-missing").c_str(), &st), -1);

  EXPECT_EQ(userfile_remove(kNobody, file.c_str()), 0);
  EXPECT_NE(stat(file.c_str(), &st), 0);
  EXPECT_EQ(userfile_remove(kNobody, dir.c_str()), 0);
}

TEST_F(UserFileHelper, CommandsRunAsTheUserWithAReducedEnvironment)
{
  UserFile *uf = userfile_popen(kNobody, "id -u; id -g", "r");
  ASSERT_NE(uf, nullptr);
  EXPECT_EQ(read_all(uf), "65534\n65534\n");
  // The result is the process id of the command, not its exit status, so success is a positive
  // number.
  EXPECT_GT(userfile_pclose(uf), 0);

  uf = userfile_popen(kNobody, "env", "r");
  ASSERT_NE(uf, nullptr);
  std::string env = read_all(uf);
  userfile_pclose(uf);
  EXPECT_EQ(env.find("KEEP_OUT_OF_COMMANDS"), std::string::npos);
  EXPECT_NE(env.find("TERM=dumb"), std::string::npos);
  size_t pos = 0;
  const char *allowed[] = {"HOME=", "USER=", "PATH=", "LOGNAME=", "TZ=", "MAIL=", "SHELL=",
                           "TERM=", "DISPLAY=", "PRINTER=", "XAUTHORITY=", "TERMCAP=",
                           "PWD=", "SHLVL=", "_="}; // the last three the shell sets itself
  while (pos < env.size()) {
    size_t nl = env.find('\n', pos);
    std::string line = env.substr(pos, nl - pos);
    bool ok = false;
    // Each prefix includes the equals sign, so "TERM=" does not let some other name starting with
    // TERM through.
    for (const char *a : allowed)
      ok |= line.compare(0, strlen(a), a) == 0;
    EXPECT_TRUE(ok) << line;
    // Output without a final newline ends the loop here; adding 1 to npos would wrap to 0 and
    // start over.
    pos = nl == std::string::npos ? env.size() : nl + 1;
  }

  // A command that reads: its input comes from us.
  std::string out = userdir + "/fromcmd";
  std::string cmd = "cat > '" + out + "'";
  uf = userfile_popen(kNobody, cmd.c_str(), "w");
  ASSERT_NE(uf, nullptr);
  EXPECT_EQ(userfile_write(uf, "piped\n", 6), 6);
  // The close waits for cat to end, so the file is complete when its size is checked.
  EXPECT_GT(userfile_pclose(uf), 0);
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_size, 6);
}

TEST_F(UserFileHelper, ClosingEachCommandWaitsForThatCommand)
{
  // The first command has ended (a child waiting to be reaped) when the
  // second, still running, is closed: the close must wait for the second.
  UserFile *done = userfile_popen(kNobody, "echo $$", "r");
  ASSERT_NE(done, nullptr);
  // Reading to the end of the output waits until the first command has let go of its pipe.
  int done_pid = atoi(read_all(done).c_str());
  std::string pidfile = userdir + "/catpid";
  // The shell notes its process id and then becomes cat through exec, so the number in the file is
  // that of the process the close has to wait for.
  std::string cmd = "echo $$ > '" + pidfile + "'; exec cat > /dev/null";
  UserFile *running = userfile_popen(kNobody, cmd.c_str(), "w");
  ASSERT_NE(running, nullptr);
  userfile_write(running, "x", 1);
  int running_pid = userfile_pclose(running);
  UserFile *pf = userfile_open(kNobody, pidfile.c_str(), O_RDONLY, 0);
  ASSERT_NE(pf, nullptr);
  // A close that reaped whichever child had ended would return done_pid here.
  EXPECT_EQ(running_pid, atoi(read_all(pf).c_str()));
  userfile_close(pf);
  EXPECT_EQ(userfile_pclose(done), done_pid);
}

TEST_F(UserFileHelper, OwnerPermissions)
{
  // getpwuid returns a static record that later lookups may overwrite, so the struct is copied;
  // its strings still point to the library's storage.
  struct passwd pw = *getpwuid(kNobody);
  // Accepted are files owned by root or by the user that neither group nor others can write. 0664
  // fails on the group bit and 0646 on the bit for others, while uid 4242 fails in spite of a
  // harmless mode.
  const struct {
    const char *name;
    mode_t mode;
    uid_t owner;
    int expect;
  } cases[] = {
    {"root644", 0644, 0, 1},        {"root664", 0664, 0, 0},
    {"root646", 0646, 0, 0},        {"own600", 0600, kNobody, 1},
    {"other644", 0644, 4242, 0},
  };
  for (const auto &c : cases) {
    std::string path = base + "/" + c.name;
    write_file(path, "x", c.mode);
    ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
    chmod(path.c_str(), c.mode);
    EXPECT_EQ(userfile_check_owner_permissions(&pw, path.c_str()), c.expect) << c.name;
  }
  EXPECT_EQ(userfile_check_owner_permissions(&pw, (base + "/missing").c_str()), 0);
}

TEST_F(UserFileHelper, WrongUidsAreFatal)
{
  // EXPECT_EXIT runs its statement in a forked child, so neither the fatal exit nor the closed
  // pipes below touch the helper of the suite.
  EXPECT_EXIT(userfile_open(4242, "/tmp/x", O_RDONLY, 0), testing::ExitedWithCode(255),
              "userfile_open: uid not current and not that of child: uid=4242, path=/tmp/x");
  struct stat st;
  EXPECT_EXIT(userfile_stat(4242, "/tmp/x", &st), testing::ExitedWithCode(255),
              "userfile_stat with wrong uid 4242");
  EXPECT_EXIT(userfile_popen(4242, "true", "r"), testing::ExitedWithCode(255),
              "userfile_popen: uid not current and not that of child: uid=4242");
  EXPECT_EXIT(
      {
        userfile_close_pipes();
        userfile_mkdir(4242, "/tmp/x", 0700);
      },
      testing::ExitedWithCode(255), "userfile_mkdir with uid 4242");
  // The same call as the first one, but with the pipes closed the complaint is that nothing was
  // initialized. The parentheses are escaped because the text is a regular expression.
  EXPECT_EXIT(
      {
        userfile_close_pipes();
        userfile_open(4242, "/tmp/x", O_RDONLY, 0);
      },
      testing::ExitedWithCode(255),
      "userfile_open: using non-current uid but not initialized \\(uid=4242, path=/tmp/x\\)");
  EXPECT_EXIT(userfile_init("nobody", kNobody, kNobody, NULL, NULL),
              testing::ExitedWithCode(255), "userfile_init already called");
}

TEST_F(UserFileHelper, AHelperThatDiesIsAFailureForTheParent)
{
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_IGN); // a write to the dead helper fails instead
        userfile_close_pipes();
        userfile_init("nobody", kNobody, kNobody, NULL, NULL);
        // The command kills the helper while the helper waits on it.
        UserFile *uf = userfile_popen(kNobody, "exec 2>/dev/null; sleep 0.3; kill -9 $PPID", "r");
        char c;
        userfile_read(uf, &c, 1);
        _exit(0);
      },
      testing::ExitedWithCode(255), "userfile_(read_raw|packet_send): child has died");
}

TEST_F(UserFileHelper, HelperEndsWithStatusZeroWhenThePipesClose)
{
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The forked copy lets go of the suite's helper first, as userfile_init would otherwise end
    // with "already called".
    userfile_close_pipes();
    userfile_init("nobody", kNobody, kNobody, NULL, NULL);
    pid_t helper = userfile_helper_pid();
    // Closing the parent's ends is the only signal the helper gets to finish.
    userfile_close_pipes();
    int status;
    // Exit status 2 means that the helper could not be waited for and 1 that it ended badly. _exit
    // keeps this copy from going on with the test program.
    if (waitpid(helper, &status, 0) != helper)
      _exit(2);
    _exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
  }
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
