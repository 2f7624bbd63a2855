/*
 * The console client against the test console server, on pipes and on
 * real pseudo-terminals.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

using cons::Ns;
using cons::Pty;
using cons::Result;
using cons::RunClient;
using cons::Server;

namespace {

/* A port bound but not listening: a connect to it is refused. */
struct ClosedPort {
    int fd = -1;
    int iPort = 0;
    ClosedPort() { fd = cons::LoopbackSocket(false, &iPort); }
    ~ClosedPort() { close(fd); }
};

Ns NsFor(const Server &s)
{
    // Points the client's service port at this server's master, so that a client run with it finds
    // the server without a port argument.
    Ns ns;
    ns.iPort = s.Master();
    return ns;
}

// The "got:" prefix tells the loop's answer from the terminal's echo of the same text, so seeing
// it proves that the input reached the console's program.
const char *kEcho = "console alpha virtual while read l; do echo \"got:$l\"; done\n";

std::string Lines(int iFrom, int iTo)
{
    // Both ends are included, and each line ends in CR LF as a terminal shows it: Lines(11, 30) is
    // twenty lines.
    std::string s;
    for (int i = iFrom; i <= iTo; ++i)
        s += "line " + std::to_string(i) + "\r\n";
    return s;
}

std::string Fmt(const char *pcFmt, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char *pcFmt, ...)
{
    // Longer results are cut to 1023 characters. The text is copied into the returned string, so
    // the local buffer may go away.
    char ac[1024];
    va_list ap;
    va_start(ap, pcFmt);
    vsnprintf(ac, sizeof ac, pcFmt, ap);
    va_end(ap);
    return ac;
}

int Count(const std::string &s, const std::string &sWhat)
{
    int n = 0;
    // The search moves on by one character, so overlapping matches count as well: "aa" is found
    // twice in "aaa".
    for (size_t u = s.find(sWhat); u != std::string::npos; u = s.find(sWhat, u + 1))
        ++n;
    return n;
}

}  // namespace

/* ------------------------------------------------------------------ */
/* options                                                             */

struct OptCase {
    std::vector<std::string> asArgs;
    std::string sConsole;   /* $CONSOLE */
    int iCode;
    std::string sErr;       /* exact, or a part when it starts with '~' */
};

TEST(ConsoleOptions, ExclusionsAndBadOptions)
{
    ClosedPort cp;
    // The system's error text follows this prefix and may vary, so only the part before it is
    // compared; the leading "~" asks for that.
    std::string sRefused = "~console: connect: " + std::to_string(cp.iPort) + "@localhost: ";
    // In an exclusion the later option is the one reported: "-d -e" blames -e, and "-e -d" blames
    // -d. Letters can be joined, so "-ve" is -v followed by an -e that has no parameter left.
    // After "--", "-m" is a machine name, and so is a lone "-". Exit 1 covers usage errors and a
    // refused connection, 3 a malformed escape sequence, and 9 a master host that cannot be looked
    // up.
    const OptCase aCases[] = {
        {{"-a", "-A", "m"}, "", 1, "console: option `-A' forbidden by `-a'\n"},
        {{"-a", "-a", "m"}, "", 1, "console: option `-a' cannot be given more than once\n"},
        {{"-aa", "m"}, "", 1, "console: option `-a' cannot be given more than once\n"},
        {{"-s", "-f", "m"}, "", 1, "console: option `-f' forbidden by `-s'\n"},
        {{"-d", "-e", "^]x"}, "", 1, "console: option `-e' forbidden by `-d'\n"},
        {{"-e", "^]x", "-d"}, "", 1, "console: option `-d' forbidden by `-e'\n"},
        {{"-d", "-r"}, "", 1, "console: option `-r' forbidden by `-d'\n"},
        {{"-r", "-d"}, "", 1, "console: option `-d' forbidden by `-r'\n"},
        {{"-p", "-d"}, "", 1, "console: option `-d' forbidden by `-p'\n"},
        {{"-u", "-W"}, "", 1, "console: option `-W' forbidden by `-u'\n"},
        {{"-q", "-x"}, "", 1, "console: option `-x' forbidden by `-q'\n"},
        {{"-a", "-u"}, "", 1, "console: option `-u' forbidden by `-a'\n"},
        {{"-k", "m"}, "", 1, "console: unknown option `-k', use `-h' for help\n"},
        {{"-:", "m"}, "", 1, "console: unknown option `-:', use `-h' for help\n"},
        {{"-M"}, "", 1, "console: option `-M' needs a parameter\n"},
        {{"-ve"}, "", 1, "console: option `-e' needs a parameter\n"},
        {{}, "", 1, "console: not enough arguments for left mandatory parameters\n"},
        {{"-a"}, "", 1, "console: not enough arguments for left mandatory parameters\n"},
        {{"m", "n"}, "", 1, "console: too many arguments (n)\n"},
        {{"m", "n", "o"}, "", 1, "console: too many arguments (n...)\n"},
        {{"-u", "m"}, "", 1, "console: too many arguments (m)\n"},
        {{"-e", "abc", "m"}, "", 3, "console: too many characters in new escape sequence at ...`c'\n"},
        {{"-e", "^1x", "m"}, "", 3, "console: poorly formed escape sequence `^1x'\n"},
        {{"-e", "x", "m"}, "", 3, "console: poorly formed escape sequence `x'\n"},
        {{"-e", "", "m"}, "", 3, "console: poorly formed escape sequence `'\n"},
        /* accepted: the client gets as far as dialling the master */
        {{"-r", "-s", "m"}, "", 1, sRefused},
        {{"-r", "-a", "m"}, "", 1, sRefused},
        {{"-av", "m"}, "", 1, sRefused},
        {{"--", "-m"}, "", 1, sRefused},
        {{"-Mlocalhost", "-"}, "", 1, sRefused},
        /* $CONSOLE words come first; quotes group and are removed */
        {{"-a", "m"}, "-a", 1, "console: option `-a' cannot be given more than once\n"},
        {{"m"}, "-M 'no such'\"host\" -v", 9,
         "console: gethostbyname: no suchhost: host lookup error\n"},
        {{"m"}, "  -s\t-A ", 1, "console: option `-A' forbidden by `-s'\n"},
    };
    for (const OptCase &c : aCases) {
        Ns ns;
        ns.iPort = cp.iPort;
        // The variable is left out when the case has none. Its words go before the arguments, so
        // "-a" there and "-a m" on the command line count as -a given twice. Neighbouring quoted
        // parts join into one word: 'no such'"host" becomes "no suchhost".
        if (!c.sConsole.empty())
            ns.asEnv.push_back("CONSOLE=" + c.sConsole);
        Result r = RunClient(c.asArgs, ns);
        std::string sWhat;
        for (const std::string &s : c.asArgs)
            sWhat += "[" + s + "] ";
        EXPECT_EQ(r.iCode, c.iCode) << sWhat << r.sErr;
        if (c.sErr[0] == '~')
            EXPECT_NE(r.sErr.find(c.sErr.substr(1)), std::string::npos) << sWhat << r.sErr;
        else
            EXPECT_EQ(r.sErr, c.sErr) << sWhat;
    }
}

TEST(ConsoleOptions, HelpAndVersion)
{
    Ns ns;
    // Nothing has to listen here: help and version do not dial the master, and the port is only
    // printed.
    ns.iPort = 4999;
    // Help goes to standard error even though it was asked for and ends with 0, while the version
    // text goes to standard output.
    Result r = RunClient({"-h"}, ns);
    EXPECT_EQ(r.iCode, 0);
    EXPECT_EQ(r.sErr,
              "console: usage [-a|A | -f|F | -s|S] [-rv] [-e attn] [-M master] machine\n"
              "console: usage -d|D|p|P [-v] [-M master]\n"
              "console: usage -q|Q [-v] [-M master]\n"
              "console: usage -u|U|w|W|x|X [-v] [-M master]\n"
              "console: usage -h\n"
              "console: usage -V\n"
              "a|A      attach to the named machine (with replay)\n"
              "d|D      poll the (primary) console server for version information\n"
              "p|P      poll the (primary) console server its process id\n"
              "e attn   negotiate a different attention character sequence\n"
              "f|F      force connection to the named machine (with replay)\n"
              "h        print this help message\n"
              "M master master console server host for this cluster\n"
              "q|Q      send a quit request to the (primary) console server\n"
              "r        connection to host should be raw\n"
              "s|S      spy connection to the named machine (with replay)\n"
              "u|U      poll the (primary) console groups for console access lists\n"
              "w|W      poll the (primary) console groups for connected clients lists\n"
              "x|X      poll the (primary) console groups for console baud rates\n"
              "v        be more verbose\n"
              "V        show version information\n"
              "machine  connect to the slaved console of this machine\n");

    r = RunClient({"-M", "master.example", "-V"}, ns);
    EXPECT_EQ(r.iCode, 0);
    EXPECT_EQ(r.sOut,
              "console: console 1.0\n"
              "console: initial master server `master.example'\n"
              "console: default escape sequence `^Ec'\n"
              "console: loopback address for alpha.lab.example is 127.0.0.1\n"
              "console: service name `ravelin' on port 4999\n");

    /* the service's official name differs from ours */
    ns.sServices = "ravelin-cons\t4998/tcp\travelin\n";
    // The name ravelin is only an alias in this entry. The lookup still finds it, both names are
    // shown, and the entry's port 4998 is used, not the 4999 set above.
    r = RunClient({"-V"}, ns);
    EXPECT_EQ(r.iCode, 0);
    EXPECT_NE(r.sOut.find("console: initial master server `localhost'\n"), std::string::npos);
    EXPECT_NE(r.sOut.find("console: service name `ravelin-cons' (which we call `ravelin') on "
                          "port 4998\n"),
              std::string::npos)
        << r.sOut;

    /* no entry, no fallback port */
    ns.sServices = "other\t4997/tcp\n";
    // Even -h fails without a service entry, so the lookup comes before the options are carried
    // out. The system's error text is left open by checking only the start of the message.
    for (const char *pc : {"-V", "-h"}) {
        r = RunClient({pc}, ns);
        EXPECT_EQ(r.iCode, 1);
        EXPECT_EQ(r.sErr.rfind("console: getservbyname: ravelin: ", 0), 0u) << r.sErr;
    }
}

/* A login name of 32 characters fits; a longer one is refused. */
TEST(ConsoleOptions, LoginNames)
{
    ClosedPort cp;
    Ns ns;
    ns.iPort = cp.iPort;
    // Both variables are empty, so the login name has to come from the password entry for the uid
    // of the test process.
    ns.asEnv = {"USER=", "LOGNAME="};
    std::string s32(32, 'u'), s33(33, 'u');
    ns.sPasswd = s32 + ":x:" + std::to_string(getuid()) + ":0::/:/bin/sh\n";
    // Getting as far as the refused connection proves that the 32-character name was accepted.
    Result r = RunClient({"m"}, ns);
    EXPECT_EQ(r.iCode, 1);
    EXPECT_NE(r.sErr.find("console: connect: "), std::string::npos) << r.sErr;
    ns.sPasswd = s33 + ":x:" + std::to_string(getuid()) + ":0::/:/bin/sh\n";
    r = RunClient({"m"}, ns);
    EXPECT_EQ(r.iCode, 1);
    EXPECT_EQ(r.sErr, "console: login name `" + s33 + "' is too long\n");
    // The only entry belongs to the next uid, so the lookup for the real one finds nothing.
    ns.sPasswd = "other:x:" + std::to_string(getuid() + 1) + ":0::/:/bin/sh\n";
    r = RunClient({"m"}, ns);
    EXPECT_EQ(r.iCode, 1);
    EXPECT_EQ(r.sErr.rfind("console: getpwuid: " + std::to_string(getuid()) + ": ", 0), 0u)
        << r.sErr;
}

TEST(ConsoleOptions, NamesThatDoNotFit)
{
    Server s;
    // A running server makes sure that a failure below is due to the name and not to a refused
    // connection.
    ASSERT_TRUE(s.Start("group 0\n"));
    // One character more than the 1022 that fit; the same limit holds for the master's name.
    Result r = RunClient({std::string(1023, 'c')}, NsFor(s));
    EXPECT_EQ(r.iCode, 1);
    EXPECT_EQ(r.sErr, "console: console name longer than 1022 characters\n");
    r = RunClient({"-M", std::string(1023, 'm'), "-d"}, NsFor(s));
    EXPECT_EQ(r.iCode, 1);
    EXPECT_EQ(r.sErr, "console: master host name longer than 1022 characters\n");
    /* a master name that fits the option but not a host name */
    r = RunClient({"-M", std::string(300, 'm'), "-d"}, NsFor(s));
    // The 300 characters pass the length check of the option, so the failure comes only when the
    // host is dialled and costs 32, not 1.
    EXPECT_EQ(r.iCode, 32);
    EXPECT_NE(r.sErr.find("host name too long"), std::string::npos) << r.sErr;
}

/* ------------------------------------------------------------------ */
/* queries and controls                                                */

class ConsoleAdmin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The terminal pair and the listening socket must exist before the server starts, because
        // its configuration names them: beta is a real tty device and gamma a network port. The
        // consoles are split over two groups, so a query for all of them has to collect answers
        // from both.
        ASSERT_EQ(openpty(&fdM, &fdS, nullptr, nullptr, nullptr), 0);
        char ac[128];
        ASSERT_EQ(ttyname_r(fdS, ac, sizeof ac), 0);
        sTty = ac;
        ts = cons::LoopbackSocket(true, &iTsPort);
        ASSERT_TRUE(srv.Start(std::string("password sesame\n") + "group 0\n" + kEcho +
                              "console beta tty " + sTty + " 19200p\n" + "group 0\n" +
                              "console gamma annex 127.0.0.1 " + std::to_string(iTsPort) +
                              "\n"));
    }
    void TearDown() override
    {
        // The server is stopped before its lines are closed, so it does not see them hang up while
        // still running.
        srv.Stop();
        close(ts);
        close(fdM);
        close(fdS);
    }
    Server srv;
    int fdM = -1, fdS = -1, ts = -1, iTsPort = 0;
    std::string sTty;
};

TEST_F(ConsoleAdmin, Queries)
{
    const std::string sStatus = "alpha        up  \r\n"
                                "beta         up  \r\n"
                                "gamma        up  \r\n";
    for (const char *pc : {"-u", "-U"}) {
        Result r = RunClient({pc}, NsFor(srv));
        EXPECT_EQ(r.iCode, 0) << r.sErr;
        EXPECT_EQ(r.sOut, sStatus) << pc;
        EXPECT_EQ(r.sErr, "");
    }
    Result r = RunClient({"-x"}, NsFor(srv));
    EXPECT_EQ(r.iCode, 0) << r.sErr;
    // The middle column is 24 wide. For gamma the address and colon take 10 characters, which
    // leaves 14 for the port. Consoles configured without a speed are shown with 9600e.
    EXPECT_EQ(r.sOut, "alpha        virtual                  9600e\r\n" +
                          Fmt("%-12s %-24s %s\r\n", "beta", sTty.c_str(), "19200p") +
                          Fmt("%-12s 127.0.0.1:%-14d 9600e\r\n", "gamma", iTsPort));

    /* nobody is logged in: the group reports are empty */
    r = RunClient({"-w", "-v"}, NsFor(srv));
    EXPECT_EQ(r.iCode, 0);
    EXPECT_EQ(r.sOut, "");
    EXPECT_EQ(r.sErr, "localhost: @127.0.0.1\r\n127.0.0.1:\r\n");
    r = RunClient({"-W", "-v"}, NsFor(srv));
    EXPECT_EQ(r.sErr, "localhost:\r\n");
}

TEST_F(ConsoleAdmin, Controls)
{
    Result r = RunClient({"-d"}, NsFor(srv));
    EXPECT_EQ(r.iCode, 0);
    EXPECT_EQ(r.sOut, "127.0.0.1: version `ravelin test server 1.0'\r\n");
    // With the capital letter the server is called by the name the client was given, localhost;
    // with the small one, by the address from the master's list.
    r = RunClient({"-D", "-v"}, NsFor(srv));
    EXPECT_EQ(r.iCode, 0);
    EXPECT_EQ(r.sOut, "localhost: version `ravelin test server 1.0'\r\n");
    EXPECT_EQ(r.sErr, "localhost:\r\n");
    r = RunClient({"-p"}, NsFor(srv));
    EXPECT_EQ(r.sOut, "127.0.0.1: " + std::to_string(srv.Pid()) + "\r\n");
    r = RunClient({"-P"}, NsFor(srv));
    EXPECT_EQ(r.sOut, "localhost: " + std::to_string(srv.Pid()) + "\r\n");

    /* quit: the password is read from the terminal without echo */
    {
        Pty t;
        ASSERT_TRUE(t.Start({"-Q"}, NsFor(srv)));
        ASSERT_TRUE(t.Expect("Enter password:"));
        t.Send("wrong\n");
        // A refused password still ends with 0: the server's answer was received and printed, and
        // the client does not judge it.
        EXPECT_EQ(t.Wait(), 0);
        /* not raw: the terminal turns the line feed into CR LF */
        EXPECT_NE(t.Out().find("localhost: unauthorized command\r\r\n"), std::string::npos)
            << t.Out();
        EXPECT_EQ(t.Out().find("wrong"), std::string::npos);
    }
    {
        Pty t;
        ASSERT_TRUE(t.Start({"-q"}, NsFor(srv)));
        ASSERT_TRUE(t.Expect("Enter password:"));
        // The 32 characters are one too many for the client itself, which stops with 1 without
        // waiting for the server's verdict.
        t.Send(std::string(32, 'p') + "\n");
        EXPECT_EQ(t.Wait(), 1);
        EXPECT_EQ(t.Err(), "console: password longer than 31 characters\n");
    }
    // Neither of the two failed attempts may have stopped the server.
    EXPECT_TRUE(srv.Running());
    {
        Pty t;
        ASSERT_TRUE(t.Start({"-q"}, NsFor(srv)));
        ASSERT_TRUE(t.Expect("Enter password:"));
        t.Send("sesame\n");
        EXPECT_EQ(t.Wait(), 0);
        EXPECT_NE(t.Out().find("127.0.0.1: ok -- terminated\r\r\n"), std::string::npos)
            << t.Out();
    }
    // The answer arrives before the process has ended, so the test polls for up to 1200 times 50
    // ms, one minute.
    for (int i = 0; i < 1200 && srv.Running(); ++i)
        usleep(50000);
    EXPECT_FALSE(srv.Running());
}

/* What the client adds up, and that no sum exits 0. */
TEST(ConsoleSums, FailuresAddUpAndNeverWrapToZero)
{
    struct Case {
        std::string sGroups;    /* the master's answer to "groups" */
        int iCode;
        int nBadGreeting, nRefused;
    };
    // The sums are chosen to reach exactly 256: sixteen bad greetings at 16 each, or eight failed
    // hosts at 32 each. An exit status keeps only the low eight bits, so without a cap at 255 both
    // would look like success.
    std::string s16, s8;
    for (int i = 0; i < 16; ++i)
        s16 += (i ? ":" : "") + std::string("%g1");
    for (int i = 0; i < 8; ++i)
        s8 += (i ? ":" : "") + std::string("x1@localhost");
    // %g0 and %g1 stand for the ports of the two groups, and the second group greets with "no". In
    // "%g1:x1@:%g0" the bad greeting costs 16, the unusable port x1 costs 32 and the good group
    // nothing, which gives 48. A missing host name after "@" is accepted, and 99999 is too large
    // for a port.
    const Case aCases[] = {
        {"%g1", 16, 1, 0},
        {"x1@localhost", 32, 0, 1},
        {"99999@localhost", 32, 0, 1},
        {"%g1:x1@:%g0", 48, 1, 1},
        {"%g0@localhost:%g0@", 0, 0, 0},
        {s16, 255, 16, 0},
        {s8, 255, 0, 8},
        {"", 0, 0, 0},
    };
    for (const Case &c : aCases) {
        Server s;
        // The doubled backslashes reach the configuration as written and are decoded by the test
        // server; the plain newline ends the configuration line.
        ASSERT_TRUE(s.Start("master-reply groups " + c.sGroups + "\\r\\n\n" + "group 0\n" +
                            kEcho + "group 0\ngroup-greeting no\\r\\n\n"));
        Result r = RunClient({"-U"}, NsFor(s));
        EXPECT_EQ(r.iCode, c.iCode) << c.sGroups << "\n" << r.sErr;
        EXPECT_EQ(Count(r.sErr, "console: localhost: no\r\n"), c.nBadGreeting) << r.sErr;
        // A bad greeting starts with the same prefix as a refused entry, so this count has to be
        // the sum of both.
        EXPECT_EQ(Count(r.sErr, "console: localhost: "), c.nBadGreeting + c.nRefused)
            << r.sErr;
    }
}

TEST(ConsoleSums, BrokenMasterAnswers)
{
    struct Case {
        std::string sConfig;
        std::vector<std::string> asArgs;
        int iCode;
        std::string sErr;
    };
    // The small letters ask the master for its list first, so a broken list is tested with -d and
    // -u; the capitals skip it and meet the broken version, group list or greeting. An empty list
    // is an error for -d but leaves -u at 0. A connection that closes early and a reply that is
    // too long both end with 3.
    const Case aCases[] = {
        {"master-reply master \\r\\n\n", {"-d"}, 1, "console: localhost: master forward broken\n"},
        {"master-reply master \\r\\n\n", {"-u", "-v"}, 0, "localhost: master list empyt\r\n"},
        {"master-reply version:* \\r\\n\n", {"-D"}, 1, "console: group leader died?\n"},
        {"master-reply groups \\r\\n\n", {"-U", "-v"}, 0, "localhost:<none>\r\n"},
        {"master-greeting go away\\r\\n\n", {"-D"}, 16, "console: localhost: go away\r\n"},
        {"master-reply master @close\n", {"-d"}, 3, "console: lost connection\n"},
        {"master-reply version:* " + std::string(5000, 'v') + "\n", {"-D"}, 3,
         "console: reply too long\n"},
    };
    for (const Case &c : aCases) {
        Server s;
        ASSERT_TRUE(s.Start(c.sConfig + "group 0\n" + kEcho));
        Result r = RunClient(c.asArgs, NsFor(s));
        EXPECT_EQ(r.iCode, c.iCode) << c.sConfig << r.sErr;
        EXPECT_EQ(r.sErr, c.sErr) << c.sConfig;
    }
}

/* ------------------------------------------------------------------ */
/* finding the console and logging in                                  */

TEST(ConsoleLogin, AnswersTheClientRefuses)
{
    struct Case {
        std::string sConfig;    /* after "group 0" and the console */
        std::vector<std::string> asArgs;
        int iCode;
        std::string sErr;
    };
    // The exit tells how far the client got: 1 when no usable forward came back, 2 for a wrong
    // login prompt, 5 for a refusal by the console, 8 for a failed change of the escape sequence,
    // and 3 for a lost connection or an overlong reply. A blank line before "[login:" is skipped,
    // but "[logout:" after it is still refused. Where both searches fail, the exit is 16 or 32 and
    // not twice that, so the costs of the first are not carried over.
    const Case aCases[] = {
        {"", {"zeta"}, 1, "console: localhost: call forward broken\n"},
        {"console-reply weird]\\r\\n\n", {"alpha"}, 5, "console: alpha: weird]\n"},
        {"console-passwd pw\n", {"-r", "alpha"}, 0, ""},
        {"group-prompt [bogus:\\r\\n\n", {"alpha"}, 2, "console: call: [bogus:\r\n\n"},
        {"group-prompt \\r\\n[login:\\r\\n\n", {"alpha"}, 0, ""},
        {"group-prompt \\r\\n[logout:\\r\\n\n", {"alpha"}, 2, "console: call: \r\n[logout:\r\n\n"},
        {"group-hostprompt who:\\r\\n\n", {"alpha"}, 2, "console: who:\r\n\n"},
        {"group-redef \\r\\n\n", {"-e", "^]x", "alpha"}, 8,
         "protocol botch on redef of escape sequence\n"},
        {"group-prompt @close\n", {"alpha"}, 3, "console: lost connection\n"},
        {"console-reply " + std::string(9000, 'y') + "\n", {"alpha"}, 3,
         "console: reply too long\n"},
        {"master-reply call:alpha " + std::string(5000, 'x') + "\n", {"alpha"}, 3,
         "console: reply too long\n"},
        {"master-reply call:alpha @close\n", {"alpha"}, 3, "console: lost connection\n"},
        /* a bad greeting costs 16, then the machine's own host is asked */
        {"group-greeting hello\\r\\n\n", {"alpha"}, 16,
         "console: localhost: hello\r\nconsole: alpha: hello\r\n"},
        /* a list entry whose host does not fit is refused */
        {"master-reply call:alpha %g0@" + std::string(300, 'h') + "\\r\\n\n", {"alpha"}, 32,
         "console: localhost: host name too long: " + std::string(40, 'h') +
             "...\nconsole: alpha: host name too long: " + std::string(40, 'h') + "...\n"},
    };
    for (const Case &c : aCases) {
        Server s;
        // The extra settings follow the group and its console, so those about a group or console
        // apply to these.
        ASSERT_TRUE(s.Start(std::string("group 0\n") + kEcho + c.sConfig));
        Result r = RunClient(c.asArgs, NsFor(s));
        EXPECT_EQ(r.iCode, c.iCode) << c.sConfig << r.sErr;
        EXPECT_EQ(r.sErr, c.sErr) << c.sConfig;
    }
}

/* Each escape argument is negotiated with the server, which then takes
 * the login under the new sequence. */
TEST(ConsoleLogin, EscapeSequences)
{
    Server s;
    ASSERT_TRUE(s.Start(std::string("group 0\n") + kEcho));
    // The left side is typed and the right side is what the client shows. A letter after "^" may
    // be in either case: "^a^b" comes back as "^A^B".
    const std::pair<const char *, const char *> aCases[] = {
        {"^]x", "^]x"}, {"M-^A.", "M-^A."}, {"^?x", "^?x"}, {"ab", "ab"},
        {"^a^b", "^A^B"}, {"M-", "M-"},     {"^^x", "^^x"}, {"M-M-", "M-M-"},
    };
    for (auto &c : aCases) {
        // One server serves all the cases, so a sequence negotiated by one client must not remain
        // for the next.
        Result r = RunClient({"-v", "-e", c.first, "alpha"}, NsFor(s));
        EXPECT_EQ(r.iCode, 0) << c.first << r.sErr;
        EXPECT_EQ(r.sErr, std::string("Enter `") + c.second + "?' for help.\n") << c.first;
    }
}

/* A master that forwards to another host; the login names this host as
 * the other sees it. */
TEST(ConsoleLogin, ForwardedToAnotherHost)
{
    Server a;
    // This master sends alpha on to hostb but gives an unusable port when asked for hostb itself,
    // which sets up the two searches below.
    ASSERT_TRUE(a.Start("forward alpha hostb\n"
                        "master-reply call:hostb x1@localhost\\r\\n\ngroup 0\n"));
    Server b;
    ASSERT_TRUE(b.Start("address 127.0.0.2\nname hostb\nmaster " + std::to_string(a.Master()) +
                        "\ngroup 0\n"
                        "console alpha virtual while read l; do echo \"B-got:$l\"; done\n"
                        "console hostb virtual while read l; do echo \"hostb-got:$l\"; done\n"));
    Ns ns = NsFor(a);
    ns.asEnv = {"USER=daemon", "LOGNAME=daemon"};
    {
        Pty t;
        ASSERT_TRUE(t.Start({"-v", "alpha"}, ns));
        ASSERT_TRUE(t.Expect("console: attach to alpha (on hostb)\r\n"));
        t.Send("hello\r");
        ASSERT_TRUE(t.Expect("B-got:hello"));
        /* USER names another user: the real user's name is used */
        t.Send("\x05" "cg");
        ASSERT_TRUE(t.Expect("root@alpha "));
        t.Send("\x05" "c.");
        EXPECT_EQ(t.Wait(), 0);
        EXPECT_TRUE(t.Restored());
        EXPECT_NE(t.Out().find("Console alpha closed.\r\n"), std::string::npos);
    }
    {
        /* the master refuses its answer: hostb itself is asked */
        Pty t;
        // Here alpha plays no part: the machine name is the host to fall back on. The error from
        // the first search stays visible although the session succeeds.
        ASSERT_TRUE(t.Start({"hostb"}, ns));
        t.Send("hi\r");
        ASSERT_TRUE(t.Expect("hostb-got:hi"));
        t.Send("\x05" "c.");
        /* the exit is that of the second, successful search */
        EXPECT_EQ(t.Wait(), 0);
        EXPECT_EQ(t.Err(), "console: localhost: x1\n");
    }
}

/* A forward loop stops at the twelfth forward, and again at once when
 * the machine's own host (this one) is asked. */
TEST(ConsoleLogin, ForwardLoop)
{
    Server s;
    // The server names itself as the place to go, so each answer leads back to the same question.
    // The message appears twice, once for each search.
    ASSERT_TRUE(s.Start("forward alpha localhost\ngroup 0\n"));
    Result r = RunClient({"alpha"}, NsFor(s));
    EXPECT_EQ(r.iCode, 1);
    EXPECT_EQ(r.sErr, "console: forwarding level too deep!\n"
                      "console: forwarding level too deep!\n");
}

/* ------------------------------------------------------------------ */
/* the session on a terminal                                           */

TEST(ConsoleSession, RelayAndEscapeCommands)
{
    Server s;
    ASSERT_TRUE(s.Start(std::string("group 0\n") + kEcho));
    Pty t;
    ASSERT_TRUE(t.Start({"-v", "alpha"}, NsFor(s)));
    ASSERT_TRUE(t.Expect("console: attach to alpha (on localhost)\r\n"));
    ASSERT_TRUE(t.ExpectErr("Enter `^Ec?' for help.\n"));
    /* verbose without replay asks for the short replay */
    ASSERT_TRUE(t.Expect("[short replay]\r\n"));
    // Checked after the replay text, when the login is over and the session has begun; before that
    // the terminal may still be in its normal mode.
    EXPECT_TRUE(t.IsRaw());
    t.Send("hello\r");
    ASSERT_TRUE(t.Expect("got:hello\r\n"));
    /* the attention character alone passes through */
    t.Send("\x05" "x\r");
    ASSERT_TRUE(t.Expect("got:\x05x\r\n"));
    t.Send("\x05" "c?");
    ASSERT_TRUE(t.Expect("[help]\r\n .    disconnect"));
    t.Send("\x05" "cw");
    ASSERT_TRUE(t.Expect("[who]\r\nroot@alpha"));
    t.Send("\x05" "c.");
    EXPECT_EQ(t.Wait(), 0);
    EXPECT_NE(t.Out().find("[disconnect]\r\nConsole alpha closed.\r\n"), std::string::npos)
        << t.Out();
    EXPECT_TRUE(t.Restored());
}

TEST(ConsoleSession, NewEscapeSequence)
{
    Server s;
    ASSERT_TRUE(s.Start(std::string("group 0\n") + kEcho));
    Pty t;
    ASSERT_TRUE(t.Start({"-e", "^]x", "alpha"}, NsFor(s)));
    t.Send("one\r");
    ASSERT_TRUE(t.Expect("got:one\r\n"));
    /* the old sequence is now plain data */
    t.Send("\x05" "c.\r");
    ASSERT_TRUE(t.Expect("got:\x05" "c.\r\n"));
    // 0x1d is Control-], the first character of the new sequence; the x after it completes the
    // sequence.
    t.Send("\x1dx?");
    ASSERT_TRUE(t.Expect("[help]\r\n"));
    t.Send("\x1dx.");
    EXPECT_EQ(t.Wait(), 0);
    EXPECT_TRUE(t.Restored());
}

TEST(ConsoleSession, ReplayOfTheLog)
{
    Server s;
    // The console ends in a long sleep so that it stays up and writes nothing more, which keeps
    // the last lines of the log fixed.
    ASSERT_TRUE(s.Start("group 0\nconsole alpha virtual for i in $(seq 1 30); do echo line $i; "
                        "done; exec sleep 100\n"));
    /* wait until the console's output is in the log */
    for (int i = 0; i < 3000; ++i) {
        FILE *fp = fopen((s.Dir() + "/alpha.log").c_str(), "r");
        std::string sLog;
        if (fp != nullptr) {
            char ac[4096];
            size_t n;
            while ((n = fread(ac, 1, sizeof ac, fp)) > 0)
                sLog.append(ac, n);
            fclose(fp);
        }
        if (sLog.find("line 30\r\n") != std::string::npos)
            break;
        usleep(20000);
    }
    Pty t;
    ASSERT_TRUE(t.Start({"-A", "alpha"}, NsFor(s)));
    ASSERT_TRUE(t.Expect("[replay]\r\n" + Lines(11, 30)));
    t.Send("\x05" "c.");
    EXPECT_EQ(t.Wait(), 0);
}

/* What the client does after each login result. */
TEST(ConsoleSession, LoginResultsAndModes)
{
    struct Case {
        std::string sReply;                 /* console-reply, or none */
        std::vector<std::string> asArgs;
        std::string sOut, sErr;             /* shown after the login */
        // The keys that end the session; a case that changes the escape sequence has to replace
        // them, or the client would not leave.
        std::string sLeave = "\x05" "c.";
    };
    // A read-only host matters to -a, which wanted to write, but not to -s, which goes on to spy.
    // The hints must be built from the sequence in force: with "^]x" the client suggests "^]x;"
    // and not the default "^Ec;".
    const Case aCases[] = {
        {"ok]", {"-a"}, "[attached]\r\n", ""},
        {"", {"-s"}, "[spy]\r\n", ""},
        {"", {"-r"}, "[no -- on ctl]\r\n", ""},
        {"host is read-only]", {"-a"}, "", "console: alpha is read-only\n"},
        {"host is read-only]", {"-s"}, "[spy]\r\n", ""},
        {"line to host is down]", {"-v"}, "",
         "console: alpha is down\n[use `^Eco' to open console line]\n"},
        {"no -- on ctl]", {"-v", "-e", "^]x"}, "",
         "console: alpha is a control port\n[use `^]x;' to open a console line]\n",
         "\x1dx."},
    };
    for (const Case &c : aCases) {
        Server s;
        std::string sConf = std::string("group 0\n") + kEcho;
        // Without a reply of its own the case uses what the test server normally answers.
        if (!c.sReply.empty())
            sConf += "console-reply " + c.sReply + "\\r\\n\n";
        ASSERT_TRUE(s.Start(sConf));
        std::vector<std::string> asArgs = c.asArgs;
        asArgs.push_back("alpha");
        Pty t;
        ASSERT_TRUE(t.Start(asArgs, NsFor(s)));
        if (!c.sOut.empty()) {
            EXPECT_TRUE(t.Expect(c.sOut)) << c.sReply;
        }
        if (!c.sErr.empty()) {
            EXPECT_TRUE(t.ExpectErr(c.sErr)) << c.sReply;
        }
        t.Send(c.sLeave);
        EXPECT_EQ(t.Wait(), 0) << c.sReply;
        EXPECT_TRUE(t.Restored());
    }
}

TEST(ConsoleSession, SecondClientWaitsThenForces)
{
    Server s;
    ASSERT_TRUE(s.Start(std::string("group 0\n") + kEcho));
    Pty a;
    ASSERT_TRUE(a.Start({"alpha"}, NsFor(s)));
    a.Send("\x05" "cw");
    // Waiting for the list makes sure that the first client holds the line before the second one
    // asks for it.
    ASSERT_TRUE(a.Expect("[who]\r\n" + Fmt("%-24s rw\r\n", "root@alpha")));

    Pty b;
    ASSERT_TRUE(b.Start({"-a", "alpha"}, NsFor(s)));
    ASSERT_TRUE(b.Expect("[line busy, waiting]\r\n"));
    Result r = RunClient({"-w"}, NsFor(s));
    // The report shows one writer and one waiting client. Both have the same login and console, so
    // only the last column tells them apart.
    EXPECT_EQ(r.sOut, Fmt("%-24s %-12s rw\r\n", "root@alpha", "alpha") +
                          Fmt("%-24s %-12s waiting\r\n", "root@alpha", "alpha"));
    /* the writer leaves: the waiting client gets the line */
    a.Send("\x05" "c.");
    EXPECT_EQ(a.Wait(), 0);
    ASSERT_TRUE(b.Expect("\r\n[attached]\r\n"));

    Pty c;
    ASSERT_TRUE(c.Start({"-f", "alpha"}, NsFor(s)));
    ASSERT_TRUE(c.Expect("[attached]\r\n"));
    // The forced client takes the line at once, but the one it replaces is not disconnected: below
    // it still sees the output caused by the other's typing.
    ASSERT_TRUE(b.Expect("[bumped by root@alpha]"));
    c.Send("typed by c\r");
    ASSERT_TRUE(b.Expect("got:typed by c"));
    // Both sessions are still open, so each has to be ended separately.
    for (Pty *p : {&b, &c}) {
        p->Send("\x05" "c.");
        EXPECT_EQ(p->Wait(), 0);
    }
}

TEST(ConsoleSession, ConsolePassword)
{
    Server s;
    ASSERT_TRUE(s.Start(std::string("group 0\n") + kEcho + "console-passwd opensesame\n"));
    {
        Pty t;
        ASSERT_TRUE(t.Start({"-v", "alpha"}, NsFor(s)));
        ASSERT_TRUE(t.Expect("Enter password:"));
        t.Send("opensesame\n");
        /* the password prompt flushes what is typed ahead */
        ASSERT_TRUE(t.Expect("[short replay]"));
        t.Send("in\r");
        ASSERT_TRUE(t.Expect("got:in\r\n"));
        // The password must not show up anywhere in what the terminal displayed.
        EXPECT_EQ(t.Out().find("opensesame"), std::string::npos);
        t.Send("\x05" "c.");
        EXPECT_EQ(t.Wait(), 0);
    }
    Pty t;
    ASSERT_TRUE(t.Start({"alpha"}, NsFor(s)));
    ASSERT_TRUE(t.Expect("Enter password:"));
    t.Send("guess\n");
    // A wrong password ends like any other refusal by the console, with 5 and the server's own
    // words.
    EXPECT_EQ(t.Wait(), 5);
    EXPECT_EQ(t.Err(), "console: alpha: Sorry.]\n");
    EXPECT_TRUE(t.Restored());
}

/* Out-of-band commands: dropped by the server, suspend, unknown. */
TEST(ConsoleSession, OutOfBandCommands)
{
    Server s;
    ASSERT_TRUE(s.Start(std::string("password pw\ngroup 0\n") + kEcho));
    Pty t;
    ASSERT_TRUE(t.Start({"alpha"}, NsFor(s)));
    t.Send("a\r");
    ASSERT_TRUE(t.Expect("got:a\r\n"));

    // The client does not know the command Q and reports it, but the session must survive; the
    // next exchange proves that it did.
    t.Send("\x05" "c!Q");
    ASSERT_TRUE(t.ExpectErr("console: unknown out of band command `Q'\r\n"));
    t.Send("b\r");
    ASSERT_TRUE(t.Expect("got:b\r\n"));

    /* suspend: the terminal is cooked while stopped, raw again after */
    t.Send("\x05" "cz");
    // The stop has to be seen before the terminal is checked, since the client restores it on the
    // way there.
    ASSERT_TRUE(t.WaitStopped());
    EXPECT_TRUE(t.Expect("[stop]"));
    EXPECT_TRUE(t.Restored());
    t.Continue();
    ASSERT_TRUE(t.Expect("[press any character to continue"));
    EXPECT_TRUE(t.IsRaw());
    // What is typed at the prompt also counts as input: the c is not swallowed but comes back from
    // the console.
    t.Send("c\r");
    ASSERT_TRUE(t.Expect("got:c\r\n"));

    /* the server quits: every client is dropped */
    Pty q;
    // The quit request comes from a second terminal, so the first client learns of it only through
    // the server.
    ASSERT_TRUE(q.Start({"-q"}, NsFor(s)));
    ASSERT_TRUE(q.Expect("Enter password:"));
    q.Send("pw\n");
    EXPECT_EQ(q.Wait(), 0);
    // Being dropped by the server ends with 1, in contrast to the 0 of a session the user leaves.
    EXPECT_EQ(t.Wait(), 1);
    EXPECT_NE(t.Out().find("[dropped by server]\r\n"), std::string::npos) << t.Out();
    EXPECT_TRUE(t.Restored());
}

/* The server goes away in the middle of a session. */
TEST(ConsoleSession, ServerDies)
{
    Server s;
    ASSERT_TRUE(s.Start(std::string("group 0\n") + kEcho));
    Pty t;
    ASSERT_TRUE(t.Start({"-v", "alpha"}, NsFor(s)));
    t.Send("x\r");
    // The answer proves that the session is running, so the kill falls in the middle of it and not
    // into the login.
    ASSERT_TRUE(t.Expect("got:x\r\n"));
    s.Kill();
    // A connection that simply ends counts as a normal close with 0, unlike the announced drop in
    // the test before.
    EXPECT_EQ(t.Wait(), 0);
    EXPECT_NE(t.Out().find("Console alpha closed.\r\n"), std::string::npos);
    EXPECT_TRUE(t.Restored());
}

/* Killed while raw: the terminal is given back first. */
TEST(ConsoleSession, KilledWhileRaw)
{
    Server s;
    ASSERT_TRUE(s.Start(std::string("group 0\n") + kEcho));
    for (int iSig : {SIGTERM, SIGHUP}) {
        Pty t;
        ASSERT_TRUE(t.Start({"alpha"}, NsFor(s)));
        t.Send("x\r");
        // The signal may be sent only once the session is known to be up and the terminal raw;
        // otherwise there would be nothing to restore.
        ASSERT_TRUE(t.Expect("got:x\r\n"));
        EXPECT_TRUE(t.IsRaw());
        kill(t.Pid(), iSig);
        // The status is 128 plus the signal number, so 143 for SIGTERM and 129 for SIGHUP: tidying
        // up the terminal must not hide that a signal ended the client.
        EXPECT_EQ(t.Wait(), 128 + iSig);
        EXPECT_TRUE(t.Restored());
    }
}
