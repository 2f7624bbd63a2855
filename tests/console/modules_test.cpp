/*
 * The console server's object modules: consent, client and daemon.
 */
#include "console/client.h"
#include "console/consent.h"
#include "console/daemon.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

// Calls the consent, client and daemon modules directly, without a server process. Each test fills
// a ConsoleEntry or ConsoleClient by hand, calls a module function, and then checks the record's
// fields, the descriptors and the bytes that arrive at the far end of a pty, socket pair or pipe.
// Blank gives the records a neutral start, Stderr captures diagnostics, and Drain collects output
// until it ends or goes quiet. The VirtualConsole fixture shares one pty master and one console
// between its tests' steps and sets the global settle pauses to zero while it runs. The expected
// diagnostics begin with the name defined here.
const char *progname = "constest";

namespace {

/* What fn writes on the standard error stream. */
std::string Stderr(const std::function<void()> &fn)
{
    // Descriptor 2 itself is pointed at a file while fn runs, so output is caught whether it goes
    // through stdio or straight to the descriptor. The first flush sends older text to the old
    // stream. The flush after fn must come before descriptor 2 is put back, or buffered text would
    // miss the file.
    cons::TempDir dir;
    std::string sFile = dir.Path() + "/err";
    fflush(stderr);
    int fdSave = dup(2);
    int fd = open(sFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    fn();
    fflush(stderr);
    dup2(fdSave, 2);
    close(fdSave);
    std::ifstream is(sFile);
    std::stringstream ss;
    ss << is.rdbuf();
    return ss.str();
}

/* Everything readable on fd until it ends or stays quiet for iMillis. */
std::string Drain(int fd, int iMillis = 2000)
{
    std::string s;
    struct pollfd p = {fd, POLLIN, 0};
    // The timeout starts afresh for every wait, so it limits silence, not total time. A read of 0
    // (peer closed) or -1 (on Linux, a pty master whose last slave has closed gives EIO) ends the
    // loop and keeps what was read before.
    while (poll(&p, 1, iMillis) > 0) {
        char ac[4096];
        ssize_t n = read(fd, ac, sizeof ac);
        if (n <= 0)
            break;
        s.append(ac, (size_t)n);
    }
    return s;
}

// Descriptors and the pid are set to -1 after the wipe because 0 is a valid descriptor, so zeroed
// fields would look like an open line and log. Any earlier contents are lost without being closed,
// so a test closes its descriptors before blanking an entry again.
void Blank(ConsoleEntry &ce, const char *pcName)
{
    memset(&ce, 0, sizeof ce);
    snprintf(ce.acName, sizeof ce.acName, "%s", pcName);
    ce.pbaud = FindBaud("9600");
    ce.pparity = FindParity("");
    ce.iPid = -1;
    ce.fdLog = -1;
    ce.fdLine = -1;
}

// Both ends stay open for the life of the object. The slave held here lets a test read the
// terminal settings made through another descriptor, and keeps the terminal in being when the
// console closes its own descriptor, so the same path can be opened again.
struct PtyPair {
    int fdM = -1, fdS = -1;
    std::string sPath;
    PtyPair()
    {
        openpty(&fdM, &fdS, nullptr, nullptr, nullptr);
        char ac[128];
        ttyname_r(fdS, ac, sizeof ac);
        sPath = ac;
    }
    ~PtyPair()
    {
        close(fdM);
        close(fdS);
    }
};

// A test that closes fd early must set it to -1, as the destructor would otherwise close whatever
// descriptor has since been given the same number.
struct Listener {
    int fd;
    int iPort;
    Listener() { fd = cons::LoopbackSocket(true, &iPort); }
    ~Listener() { close(fd); }
};

// Nobody reads while Replay writes, so its output has to fit in the socket buffer. Closing af[0]
// before the drain gives Drain an end of file, which spares it the two-second quiet wait.
std::string ReplayOf(const std::string &sLog, int iLines)
{
    cons::TempDir dir;
    std::string sFile = dir.File("log", sLog);
    int fdLog = open(sFile.c_str(), O_RDONLY);
    int af[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, af), 0);
    Replay(fdLog, af[0], iLines);
    close(af[0]);
    close(fdLog);
    std::string s = Drain(af[1]);
    close(af[1]);
    return s;
}

}  // namespace

/* ------------------------------------------------------------------ */
/* consent                                                             */

TEST(Consent, SpeedTexts)
{
    struct Case {
        const char *pcText;
        const char *pcBaud;
        speed_t speed;
        char cParity;
        int iResult;
        const char *pcErr;
    };
    // An x right after the speed makes the result 0 and is taken off before the parity is read:
    // "115200xm" gives 0 with parity m, and "xyz" leaves "yz" as the parity text. In "5760p" no
    // row matches, so the default row 9600 is used and its four characters are skipped, which
    // leaves "p".
    const Case aCases[] = {
        {"38400x", "38400", B38400, 'e', 0, ""},
        {"Bp", "B", B38400, 'p', 1, ""},
        {"2400q", "2400", B2400, 'e', 1, "constest: unknown parity `q', using `e'\n"},
        {"9600t", "9600", B9600, 'e', 1, ""},
        {"19200", "19200", B19200, 'e', 1, ""},
        {"a", "a", B19200, 'e', 1, ""},
        {"9600O", "9600", B9600, 'o', 1, ""},
        {"115200xm", "115200", B115200, 'm', 0, ""},
        {"230400s", "230400", B230400, 's', 1, ""},
        {"0", "0", B0, 'e', 1, ""},
        {"110p", "110", B110, 'p', 1, ""},
        /* nothing matches: the default row, and its length is skipped */
        {"5760p", "9600", B9600, 'p', 1, ""},
        /* nothing matches and the text is shorter: nothing skipped */
        {"xyz", "9600", B9600, 'e', 0, "constest: unknown parity `yz', using `e'\n"},
        {"", "9600", B9600, 'e', 1, ""},
    };
    for (const Case &c : aCases) {
        BAUD *pB = nullptr;
        PARITY *pP = nullptr;
        int iRet = 0;
        // The lambda captures by reference, so the result and both table pointers are still there
        // after the capture has ended.
        std::string sErr = Stderr([&] { iRet = XlateSpeed(c.pcText, &pB, &pP); });
        EXPECT_STREQ(pB->acName, c.pcBaud) << c.pcText;
        EXPECT_EQ(pB->irate, c.speed) << c.pcText;
        EXPECT_EQ(pP->ckey, c.cParity) << c.pcText;
        EXPECT_EQ(iRet, c.iResult) << c.pcText;
        EXPECT_EQ(sErr, c.pcErr) << c.pcText;
    }
    // The m row sets the same bits as o, and the s row the same as e, so these flags alone don't
    // tell the rows of a pair apart.
    EXPECT_EQ(FindParity("p")->iset, (tcflag_t)CS8);
    EXPECT_EQ(FindParity("o")->iset, (tcflag_t)(CS7 | PARENB | PARODD));
    EXPECT_EQ(FindParity("m")->iset, (tcflag_t)(CS7 | PARENB | PARODD));
    EXPECT_EQ(FindParity("s")->iset, (tcflag_t)(CS7 | PARENB));
    EXPECT_EQ(FindParity("e")->iset, (tcflag_t)(CS7 | PARENB));
}

TEST(Consent, SerialLineOnAPty)
{
    PtyPair p;
    ConsoleEntry ce;
    Blank(ce, "alpha");
    snprintf(ce.acDevice, sizeof ce.acDevice, "%s", p.sPath.c_str());
    ce.pbaud = FindBaud("38400");
    /* a pty keeps 8 bits and no parity whatever is asked, so 8 bits it
     * is; the parity rows are checked on the table */
    ce.pparity = FindParity("p");
    // TtyDev works on a descriptor that is already open, so the test opens the line itself.
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal.
    ce.fdLine = open(p.sPath.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY);
    ASSERT_GE(ce.fdLine, 0);
    ASSERT_EQ(TtyDev(&ce), 0);
    EXPECT_EQ(ce.fUp, 1);
    EXPECT_EQ(ce.fReadOnly, 0);

    // The settings are read through the slave end held by PtyPair. It is the same terminal as
    // ce.fdLine, so it shows what TtyDev set through the other descriptor.
    struct termios ti;
    ASSERT_EQ(tcgetattr(p.fdS, &ti), 0);
    // Whole flag words are compared, not single bits, so a flag left over from the terminal's
    // earlier modes, such as ICRNL or ECHO, fails the test too.
    EXPECT_EQ(ti.c_iflag, (tcflag_t)(BRKINT | IXON | IXOFF));
    EXPECT_EQ(ti.c_oflag, 0u);
    EXPECT_EQ(ti.c_lflag, 0u);
    EXPECT_EQ(ti.c_cflag & (CSIZE | PARENB | PARODD | CREAD), (tcflag_t)(CS8 | CREAD));
    // With these values a read returns once 128 bytes are there, or when a tenth of a second
    // passes after a byte with no other following.
    EXPECT_EQ(ti.c_cc[VMIN], 128);
    EXPECT_EQ(ti.c_cc[VTIME], 1);
    EXPECT_EQ(cfgetospeed(&ti), (speed_t)B38400);
    EXPECT_EQ(cfgetispeed(&ti), (speed_t)B38400);

    /* a device without write bits is read-only, on every open */
    struct stat st;
    // The old mode is kept so that it can be put back below; the mask 07777 drops the file-type
    // bits, which fchmod does not take.
    fstat(p.fdS, &st);
    ASSERT_EQ(fchmod(p.fdS, 0444), 0);
    // Cleared first, so that the 1 checked below can only come from this call. The line was opened
    // before the mode changed, so its descriptor still works.
    ce.fReadOnly = 0;
    EXPECT_EQ(TtyDev(&ce), 0);
    EXPECT_EQ(ce.fReadOnly, 1);
    fchmod(p.fdS, st.st_mode & 07777);
    close(ce.fdLine);

    /* not a terminal */
    cons::TempDir dir;
    std::string sFile = dir.File("plain", "x");
    Blank(ce, "plain");
    snprintf(ce.acDevice, sizeof ce.acDevice, "%s", sFile.c_str());
    // A regular file opens without trouble but fails tcgetattr with ENOTTY. The expected message
    // holds the descriptor number as well as the path, so it is built from the ce.fdLine this open
    // returned.
    ce.fdLine = open(sFile.c_str(), O_RDWR);
    int iRet = 0;
    std::string sErr = Stderr([&] { iRet = TtyDev(&ce); });
    EXPECT_EQ(iRet, -1);
    EXPECT_EQ(sErr, "constest: tcgetattr: " + sFile + "(" + std::to_string(ce.fdLine) +
                        "): " + strerror(ENOTTY) + "\n");
    EXPECT_EQ(ce.fUp, 0);
    close(ce.fdLine);
}

TEST(Consent, ConsoleUpAndDown)
{
    PtyPair p;
    cons::TempDir dir;
    ConsoleEntry ce;
    Blank(ce, "alpha");
    snprintf(ce.acDevice, sizeof ce.acDevice, "%s", p.sPath.c_str());
    snprintf(ce.acLog, sizeof ce.acLog, "%s/alpha.log", dir.Path().c_str());
    // Set wrongly on purpose: ConsInit has to work the flag out again from the device and not keep
    // the old value.
    ce.fReadOnly = 1;
    fd_set set;
    FD_ZERO(&set);

    // With no umask in force the log file gets exactly the mode ConsInit asks for. Under a umask
    // of 077, for example, the check for 0644 below would see 0600.
    mode_t uMask = umask(0);
    ConsInit(&ce, &set);
    umask(uMask);
    EXPECT_EQ(ce.fUp, 1);
    EXPECT_EQ(ce.fReadOnly, 0);
    ASSERT_GE(ce.fdLine, 0);
    EXPECT_TRUE(FD_ISSET(ce.fdLine, &set));
    ASSERT_GE(ce.fdLog, 0);
    EXPECT_STREQ(ce.acPrefix, "alpha: ");
    // The five letters of "alpha" plus the colon and the blank make 7.
    EXPECT_EQ(ce.iPrefixLen, 7);
    EXPECT_EQ(ce.iPrefixEnd, 7);
    struct stat st;
    ASSERT_EQ(stat(ce.acLog, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(fcntl(ce.fdLine, F_GETFL) & O_NONBLOCK, O_NONBLOCK);

    /* the line is raw: what the machine writes arrives as it is */
    ASSERT_EQ(write(p.fdM, "boot\r\n", 6), 6);
    // The line stays open, so the drain ends by the 500 ms of quiet. CR and LF both come through
    // because no input translation is on.
    EXPECT_EQ(Drain(ce.fdLine, 500), "boot\r\n");

    // ConsDown sets ce.fdLine to -1, so the number is kept here to check that its bit has left the
    // set.
    int fdLine = ce.fdLine;
    ConsDown(&ce, &set);
    EXPECT_EQ(ce.fUp, 0);
    EXPECT_EQ(ce.fdLine, -1);
    EXPECT_EQ(ce.fdLog, -1);
    EXPECT_FALSE(FD_ISSET(fdLine, &set));

    /* a device that cannot be opened leaves the console down, log shut */
    snprintf(ce.acDevice, sizeof ce.acDevice, "%s/none", dir.Path().c_str());
    // The same entry is brought up again after ConsDown, with only the path changed, so this also
    // shows that going down leaves the entry fit for another ConsInit.
    std::string sErr = Stderr([&] { ConsInit(&ce, &set); });
    EXPECT_EQ(sErr, "constest: open: " + dir.Path() + "/none: " + strerror(ENOENT) + "\n");
    EXPECT_EQ(ce.fUp, 0);
    EXPECT_EQ(ce.fdLine, -1);
    EXPECT_EQ(ce.fdLog, -1);

    /* so does a log that cannot be opened */
    snprintf(ce.acDevice, sizeof ce.acDevice, "%s", p.sPath.c_str());
    // The device is good this time and only the log's directory is missing, so the failure can
    // come only from the log; the line must not be left open either.
    snprintf(ce.acLog, sizeof ce.acLog, "%s/no/alpha.log", dir.Path().c_str());
    sErr = Stderr([&] { ConsInit(&ce, &set); });
    EXPECT_EQ(sErr, "constest: open: " + dir.Path() + "/no/alpha.log: " + strerror(ENOENT) +
                        "\n");
    EXPECT_EQ(ce.fUp, 0);
    EXPECT_EQ(ce.fdLine, -1);
}

TEST(Consent, TerminalServer)
{
    Listener l;
    cons::TempDir dir;
    ConsoleEntry ce;
    Blank(ce, "ts1");
    char acHost[] = "127.0.0.1";
    ce.fTermServer = 1;
    ce.pcHost = acHost;
    ce.iPort = l.iPort;
    snprintf(ce.acLog, sizeof ce.acLog, "%s/ts1.log", dir.Path().c_str());
    fd_set set;
    FD_ZERO(&set);
    // The connect completes against the listener's backlog, so ConsInit can return before accept
    // is called below, all in one thread.
    ConsInit(&ce, &set);
    ASSERT_EQ(ce.fUp, 1);
    ASSERT_TRUE(FD_ISSET(ce.fdLine, &set));
    int iOn = 0;
    socklen_t len = sizeof iOn;
    getsockopt(ce.fdLine, SOL_SOCKET, SO_KEEPALIVE, &iOn, &len);
    EXPECT_EQ(iOn, 1);
    int fdPeer = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(fdPeer, 0);
    char ac[8];
    // The console sends CR LF as soon as it is connected, before any client has typed.
    EXPECT_EQ(read(fdPeer, ac, sizeof ac), 2);
    EXPECT_EQ(std::string(ac, 2), "\r\n");
    ConsDown(&ce, &set);
    // A read of 0 is the end of file the peer sees, which proves that ConsDown closed the socket
    // and did not just forget it.
    EXPECT_EQ(read(fdPeer, ac, sizeof ac), 0);
    close(fdPeer);

    /* nobody listens */
    int iPort = l.iPort;
    // Closing the listener makes its port refuse connections. The number was copied first for the
    // expected message, and fd becomes -1 so that the destructor has nothing to close.
    close(l.fd);
    l.fd = -1;
    std::string sErr = Stderr([&] { ConsInit(&ce, &set); });
    EXPECT_EQ(sErr, "constest: connect: 127.0.0.1:" + std::to_string(iPort) + ": " +
                        strerror(ECONNREFUSED) + "\n");
    EXPECT_EQ(ce.fUp, 0);
    EXPECT_EQ(ce.fdLine, -1);
    EXPECT_EQ(ce.fdLog, -1);
}

class VirtualConsole : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These are globals of the consent module, so TearDown has to put the pauses back for the
        // tests that follow.
        iVirtSettle = 0;
        iDownSettle = 0;
        Blank(ce, "virt");
        ce.fVirtual = 1;
        fdM = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(fdM, 0);
        grantpt(fdM);
        unlockpt(fdM);
        snprintf(ce.acPty, sizeof ce.acPty, "%s", ptsname(fdM));
        // For a virtual console the owner opens the pty master and stores it in fdLine and the
        // slave's path in acPty before ConsInit, which then starts the program.
        ce.fdLine = fdM;
        snprintf(ce.acLog, sizeof ce.acLog, "%s/virt.log", dir.Path().c_str());
        FD_ZERO(&set);
    }
    void TearDown() override
    {
        // The test for a positive pid matters: kill with -1 would signal every process the user
        // may signal.
        if (ce.iPid > 0) {
            kill(ce.iPid, SIGKILL);
            waitpid(ce.iPid, nullptr, 0);
        }
        if (ce.fdLog != -1)
            close(ce.fdLog);
        close(fdM);
        iVirtSettle = 2;
        iDownSettle = 1;
    }
    /* What the console's program wrote, until it ended. */
    std::string RunToEnd()
    {
        // The output is read before the wait, as a program that fills the pty's buffer would block
        // in its write and never exit. The drain ends when the last slave descriptor is closed.
        std::string s = Drain(fdM, 5000);
        int iStatus;
        waitpid(ce.iPid, &iStatus, 0);
        // The pid has been reaped and may be given to another process, so TearDown must not signal
        // it.
        ce.iPid = -1;
        return s;
    }
    cons::TempDir dir;
    ConsoleEntry ce;
    int fdM = -1;
    fd_set set;
    // ce.pcCommand points into this string, so it must not be changed or destroyed while the
    // console may still use the command.
    std::string sCommand;
};

TEST_F(VirtualConsole, CommandThroughTheShell)
{
    // The shell splits its own /proc stat line on blanks: a is the pid, e the process group, f the
    // session and h the terminal's foreground group. This works because the second field, the
    // program name in parentheses, holds no blank. They are echoed in the order pid, session,
    // group, foreground group.
    sCommand = "echo hi; stty -a; read a b c d e f g h rest < /proc/$$/stat; "
               "echo \"S:$a:$f:$e:$h\"; test -t 2 && echo err-is-tty";
    ce.pcCommand = sCommand.data();
    ConsInit(&ce, &set);
    ASSERT_GT(ce.iPid, 0);
    EXPECT_EQ(ce.fUp, 1);
    EXPECT_TRUE(FD_ISSET(fdM, &set));
    std::string s = RunToEnd();
    // The program wrote only LF after "hi", so the CR shows that output processing is on.
    EXPECT_EQ(s.rfind("hi\r\n", 0), 0u) << s;
    EXPECT_NE(s.find("err-is-tty\r\n"), std::string::npos) << s;

    /* the terminal modes, as stty shows them */
    std::set<std::string> aTok;
    std::string sTok;
    for (char c : s) {
        if (c == ' ' || c == '\r' || c == '\n' || c == ';') {
            if (!sTok.empty())
                aTok.insert(sTok);
            sTok.clear();
        } else {
            sTok += c;
        }
    }
    for (const char *pc : {"icrnl", "ixon", "ixany", "-igncr", "-iuclc", "opost", "onlcr",
                           "-olcuc", "-ocrnl", "-onocr", "-onlret", "nl0", "cr0", "tab0", "bs0",
                           "vt0", "ff0", "isig", "icanon", "echo", "-xcase", "-echonl",
                           "-noflsh", "-tostop"})
        EXPECT_EQ(aTok.count(pc), 1u) << pc;
    // These settings contain blanks and would be torn apart as words, so they are looked up in the
    // unsplit output.
    for (const char *pc : {"intr = ^C", "quit = ^\\", "erase = ^H", "kill = @", "eof = ^D",
                           "eol = <undef>", "start = ^Q", "stop = ^S", "susp = ^Z"})
        EXPECT_NE(s.find(pc), std::string::npos) << pc;

    /* a session of its own, in the terminal's foreground */
    size_t u = s.find("S:");
    ASSERT_NE(u, std::string::npos);
    int iPid, iSid, iPgrp, iTpgid;
    ASSERT_EQ(sscanf(s.c_str() + u, "S:%d:%d:%d:%d", &iPid, &iSid, &iPgrp, &iTpgid), 4);
    // A process whose pid equals its session id leads that session, and a group equal to the
    // terminal's foreground group may read from the terminal without being stopped.
    EXPECT_EQ(iPid, iSid);
    EXPECT_EQ(iPgrp, iTpgid);
}

TEST_F(VirtualConsole, RootShellWhenNoCommand)
{
    sCommand = "";
    ce.pcCommand = sCommand.data();
    ConsInit(&ce, &set);
    ASSERT_GT(ce.iPid, 0);
    // The terminal echoes the typed line with ${0} unexpanded, so "zz-shellzz" can only come from
    // the shell running it. The leading dash in a shell's own name is the convention that marks a
    // login shell.
    ASSERT_EQ(write(fdM, "echo zz${0}zz; exit\n", 20), 20);
    std::string s = RunToEnd();
    EXPECT_NE(s.find("zz-shellzz"), std::string::npos) << s;
}

TEST_F(VirtualConsole, DownHangsUpTheProgram)
{
    // With exec the program replaces the shell, so ce.iPid is the sleep itself and its exit status
    // shows the signal directly.
    sCommand = "exec sleep 100";
    ce.pcCommand = sCommand.data();
    ConsInit(&ce, &set);
    pid_t pid = ce.iPid;
    ASSERT_GT(pid, 0);
    // Gives the child time to set up its terminal and run the command before the hangup comes.
    usleep(200000);
    ConsDown(&ce, &set);
    int iStatus;
    // The wait succeeds with the saved pid, so ConsDown sets iPid to -1 but leaves the reaping to
    // its caller.
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGHUP);
    EXPECT_EQ(ce.iPid, -1);
    EXPECT_EQ(ce.fUp, 0);
    /* the pty master stays for the next up */
    EXPECT_EQ(ce.fdLine, fdM);
    EXPECT_FALSE(FD_ISSET(fdM, &set));
    EXPECT_NE(fcntl(fdM, F_GETFD), -1);
}

/* ------------------------------------------------------------------ */
/* client                                                              */

TEST(Client, VisibleForms)
{
    // Bytes with the high bit set are shown as "M-" and then the form of the low seven bits: 0x81
    // is 0x80 plus 0x01, so "M-^A". Control characters are flipped by 0x40, which turns 0x01 into
    // A and 0x7f into a question mark.
    const std::pair<int, const char *> aCases[] = {
        {0x01, "^A"},          {0x00, "^@"},           {0x1b, "^["},
        {0x7f, "^?"},          {0x81, "M-^A"},         {0xff, "M-^?"},
        {' ', "<space>"},      {'\\', "<backslash>"},  {'^', "<circumflex>"},
        {0x80 | '^', "M-<circumflex>"}, {'a', "a"},    {0x80 | 'a', "M-a"},
        {'.', "."},
    };
    for (auto &c : aCases) {
        char ac[FMTCTL_MAX];
        // The filler makes a missing terminating null show up in the comparison.
        memset(ac, 'X', sizeof ac);
        EXPECT_STREQ(FmtCtl(c.first, ac), c.second) << c.first;
    }
}

TEST(Client, ReplayTable)
{
    std::string s100;
    for (int i = 1; i <= 100; ++i)
        s100 += "line " + std::to_string(i) + "\n";
    std::string s20;
    for (int i = 81; i <= 100; ++i)
        s20 += "line " + std::to_string(i) + "\n";
    // The 100 lines are 792 bytes, so the cut here comes from the line count and not from the byte
    // limit.
    EXPECT_EQ(ReplayOf(s100, 20), s20);
    EXPECT_EQ(ReplayOf("a\nb\nc\nd\ne\n", 20), "a\nb\nc\nd\ne\n");
    EXPECT_EQ(ReplayOf("a\nb\nc\n", 1), "c\n");
    EXPECT_EQ(ReplayOf("a\nb\nc\n", 0), "");
    /* an unfinished last line comes with the complete ones */
    EXPECT_EQ(ReplayOf("1\n2\n3\n4", 2), "2\n3\n4");
    EXPECT_EQ(ReplayOf("", 20), "");

    /* only the last 3200 bytes are looked at, from mid-line if need be */
    std::string sBig;
    for (int i = 0; i < 300; ++i)
        sBig += std::string(20, (char)('a' + i % 26)) + "\n";
    // The text is 300 lines of 21 bytes. 3200 bytes hold 152 whole lines (3192 bytes) and the last
    // 8 bytes of the line before, so the replay starts in mid-line although 1000 lines were asked
    // for.
    EXPECT_EQ(ReplayOf(sBig, 1000), sBig.substr(sBig.size() - 3200));
    EXPECT_EQ(ReplayOf(sBig, 2), sBig.substr(sBig.size() - 42));

    int af[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, af), 0);
    // A descriptor of -1 stands for a console without a log. The result is the number of bytes
    // sent, and the message below is 31 bytes long with its CR LF.
    EXPECT_EQ(Replay(-1, af[0], 20), 31);
    close(af[0]);
    EXPECT_EQ(Drain(af[1]), "[no log file on this console]\r\n");
    close(af[1]);
}

TEST(Client, HelpLayout)
{
    // The text starts after the opening bracket, because the caller has already sent "[" in answer
    // to the command.
    const std::string sRW =
        "help]\r\n"
        " .    disconnect                         a    attach read/write\r\n"
        " c    toggle flow control                d    down a console\r\n"
        " e    change escape sequence             f    force attach read/write\r\n"
        " g    group info                         l1   send break (halt host!)\r\n"
        " o    (re)open the tty and log file      r    replay the last 20 lines\r\n"
        " s    spy read only                      u    show host status\r\n"
        " v    show version info                  w    who is on this console\r\n"
        " x    show console baud info             z    suspend the connection\r\n"
        " <cr> ignore/abort command               ?    print this message\r\n"
        " ^R   short replay                       \\ooo send character by octal code\r\n";
    const std::string sSpyHead =
        "help spy mode]\r\n"
        " .    disconnect                         a    attach read/write\r\n"
        " e    change escape sequence             f    force attach read/write\r\n"
        " g    group info                         o    (re)open the tty and log file\r\n"
        " r    replay the last 20 lines           u    show host status\r\n"
        " v    show version info                  w    who is on this console\r\n"
        " x    show console baud info             z    suspend the connection\r\n"
        " <cr> ignore/abort command               ?    print this message\r\n";
    const std::string sSpy = sSpyHead + " ^R   short replay\r\n";
    const std::string sSpyPF = sSpyHead +
                               " ^R   short replay                       PF1  print this message\r\n"
                               " PF2  disconnect                         PF3  replay the last 20 "
                               "lines\r\n"
                               " PF4  spy read only\r\n";
    struct Case {
        short fRW;
        char ic0, ic1;
        std::string sWant;
    };
    // The PF lines need both escape characters to match: ESC O brings them, ESC P does not.
    // VT100-style PF keys send ESC O and one more letter, so with that escape pair one key press
    // is a whole command.
    const Case aCases[] = {
        {1, 0x05, 'c', sRW},
        {0, 0x05, 'c', sSpy},
        {0, '\033', 'O', sSpyPF},
        {0, '\033', 'P', sSpy},
    };
    for (const Case &c : aCases) {
        int af[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, af), 0);
        ConsoleClient cl = {};
        cl.fd = af[0];
        cl.fRW = c.fRW;
        cl.ic[0] = c.ic0;
        cl.ic[1] = c.ic1;
        EXPECT_GT(HelpUser(&cl), 0);
        close(af[0]);
        EXPECT_EQ(Drain(af[1]), c.sWant);
        close(af[1]);
    }

    /* read/write with the function-key prefix: both sets, never 0x08 */
    int af[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, af), 0);
    ConsoleClient cl = {};
    cl.fd = af[0];
    cl.fRW = 1;
    cl.ic[0] = '\033';
    cl.ic[1] = 'O';
    HelpUser(&cl);
    close(af[0]);
    std::string s = Drain(af[1]);
    close(af[1]);
    // A search backwards limited to position 0 is a "starts with" test; the PF lines follow the
    // read/write table.
    EXPECT_EQ(s.rfind(sRW, 0), 0u);
    EXPECT_NE(s.find("PF4  spy read only"), std::string::npos);
    EXPECT_EQ(s.find("toggle tab expansion"), std::string::npos);
    EXPECT_EQ(s.find("change to another console"), std::string::npos);
}

TEST(Client, WriteAccess)
{
    ConsoleEntry ceUp, ceDown;
    Blank(ceUp, "up");
    Blank(ceDown, "down");
    ceUp.fUp = 1;
    int af[3][2];
    ConsoleClient acl[3] = {};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, af[i]), 0);
        acl[i].fd = af[i][0];
        acl[i].pCE = &ceUp;
        // Links the three clients into one list; the last one's next pointer stays null from the
        // initialiser.
        if (i < 2)
            acl[i].pCLnext = &acl[i + 1];
    }
    /* nobody waits */
    EXPECT_EQ(FindWrite(&acl[0]), nullptr);
    /* the first waiting client, not the first client, gets the line */
    acl[1].fWaiting = acl[2].fWaiting = 1;
    EXPECT_EQ(FindWrite(&acl[0]), &acl[1]);
    EXPECT_EQ(acl[1].fRW, 1);
    EXPECT_EQ(acl[1].fWaiting, 0);
    EXPECT_EQ(acl[2].fWaiting, 1);
    // The socket stays open, so the drain ends by its quiet time, kept short here.
    EXPECT_EQ(Drain(af[1][1], 200), "\r\n[attached]\r\n");
    /* a first waiter on a down or read-only console: nobody */
    acl[1].fRW = 0;
    acl[1].fWaiting = 1;
    // The third client still waits on a console that is up, yet gets nothing: the search stops at
    // the first waiter and does not pass over it to a later one.
    acl[1].pCE = &ceDown;
    EXPECT_EQ(FindWrite(&acl[0]), nullptr);
    EXPECT_EQ(acl[1].fWaiting, 1);
    EXPECT_EQ(acl[2].fRW, 0);
    ceDown.fUp = 1;
    ceDown.fReadOnly = 1;
    EXPECT_EQ(FindWrite(&acl[0]), nullptr);
    for (auto &a : af) {
        close(a[0]);
        close(a[1]);
    }
}

/* ------------------------------------------------------------------ */
/* daemon                                                              */

namespace {

// Two empty handlers with different addresses, so that a handler Daemon installed can be told from
// one that was there before.
void Handler(int) {}
void Other(int) {}

bool IsHandler(int iSig, void (*pf)(int))
{
    // A null new action only reads the current one, so the check changes nothing.
    struct sigaction sa;
    sigaction(iSig, nullptr, &sa);
    return sa.sa_handler == pf;
}

/* Runs Daemon in a child and reads back what the child saw. */
std::string DaemonReport(int fDetach, int *piParent)
{
    int af[2];
    EXPECT_EQ(pipe(af), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(af[0]);
        signal(SIGPIPE, SIG_IGN);
        signal(SIGHUP, Other);
        signal(SIGTERM, SIG_DFL);
        signal(SIGURG, SIG_DFL);
        // Opened while 0 and 2 are still in use, so it gets a number above the three that are
        // reported below. Daemon is expected to close it.
        int fdExtra = open("/dev/null", O_RDONLY);
        close(0);
        close(2);
        fd_set keep;
        FD_ZERO(&keep);
        // The pipe's write end is the only descriptor kept; without it the report could not be
        // sent.
        FD_SET(af[1], &keep);
        // When detaching, the process forked above ends inside Daemon and a new one returns from
        // it to write the report. Otherwise the same process goes on.
        Daemon(Handler, &keep, fDetach);
        std::string s;
        s += fcntl(fdExtra, F_GETFD) == -1 ? "extra-closed " : "extra-open ";
        for (int fd = 0; fd < 3; ++fd) {
            char ac[256] = "";
            std::string sLink = "/proc/self/fd/" + std::to_string(fd);
            ssize_t n = readlink(sLink.c_str(), ac, sizeof ac - 1);
            s += std::to_string(fd) + "=" + std::string(ac, n > 0 ? (size_t)n : 0) + " ";
        }
        s += getsid(0) == getpid() ? "leader " : "member ";
        s += IsHandler(SIGPIPE, SIG_IGN) ? "pipe-ignored " : "pipe-changed ";
        s += IsHandler(SIGHUP, Other) ? "hup-kept " : "hup-changed ";
        for (int iSig : {SIGINT, SIGQUIT, SIGALRM, SIGTERM, SIGXCPU, SIGURG})
            s += IsHandler(iSig, Handler) ? "h" : "-";
        (void)!write(af[1], s.data(), s.size());
        // Leaves without running exit handlers or flushing stdio buffers copied from the test
        // process.
        _exit(0);
    }
    // While the parent held a write end of its own, the pipe would never reach end of file.
    close(af[1]);
    std::string s = Drain(af[0], 5000);
    close(af[0]);
    int iStatus;
    // In the detached case this status is that of the process that Daemon ended, so 0 means it
    // left cleanly for the one still running.
    waitpid(pid, &iStatus, 0);
    *piParent = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    return s;
}

}  // namespace

TEST(Daemon, StaysAndDetaches)
{
    for (int fDetach : {0, 1}) {
        int iParent = -1;
        std::string s = DaemonReport(fDetach, &iParent);
        EXPECT_EQ(iParent, 0);
        EXPECT_NE(s.find("extra-closed "), std::string::npos) << s;
        EXPECT_NE(s.find("0=/dev/null 1=/dev/null 2=/dev/null "), std::string::npos) << s;
        EXPECT_NE(s.find("pipe-ignored hup-kept hhhhhh"), std::string::npos) << s;
        // Only the detached process must lead a session; one that stays remains in the session it
        // was forked in.
        EXPECT_NE(s.find(fDetach ? "leader " : "member "), std::string::npos) << s;
    }
}
