/*
 * consoleserver: a small ravelin console server for the tests.
 *
 * Listens on loopback with a master port and one port per console
 * group, speaks the server side of the console client's dialogue, and
 * serves consoles through consent (virtual consoles on real
 * pseudo-terminals, serial lines, terminal-server ports), client and
 * daemon.  Everything it does is driven by a configuration file, so a
 * test can also make it answer wrongly:
 *
 *   address A            bind address (127.0.0.1)
 *   name H               host name given in this server's lists (A)
 *   master P             master port, 0 for any free one
 *   master-greeting T    greeting on the master port ("ok\r\n")
 *   master-reply R T     reply T to the exact request line R
 *   forward C H          "call:C" is answered "@H"
 *   password P           quit password
 *   settle S             seconds of consent's settle pauses
 *   logdir D             where console logs go (NAME.log)
 *   group P              a console group on port P (0: any free)
 *   group-greeting T     greeting of the last group
 *   group-prompt T       replaces its "login:\r\n"
 *   group-hostprompt T   replaces its "host:\r\n"
 *   group-redef T        replaces its reply to an escape redefinition
 *   console N virtual C  a virtual console running C (empty: root's shell)
 *   console N tty D S    a serial line D with speed text S
 *   console N annex H P  a terminal-server port
 *   console-passwd P     password of the last console
 *   console-reply T      replaces the last console's login result
 *
 * Texts take \r \n \t \e \\ and \xHH, and %m and %gN for the master
 * port and the port of group N (from 0); the text "@close" closes the
 * connection instead.  Once listening, the server prints
 * "ready MASTER GROUP..." (the ports) on its standard output.
 */
#include "console/client.h"
#include "console/consent.h"
#include "console/daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Runs as one process with one pselect loop. ReadConfig fills aGroups and aConsoles, main then
// opens the ports and brings up the consoles, and from there each ready descriptor leads through
// apConn to a client or through apLine to a console line. Client bytes are gathered into login or
// master request lines or pass through an escape-sequence state machine, while line output goes to
// the log and to the clients on that console. The set rinit is shared by everything that opens or
// closes a descriptor. Both tables of consoles and groups must stop growing once the consoles are
// set up, because pointers into them are kept.
const char *progname = "consoleserver";

static const char acVersion[] = "ravelin test server 1.0";

struct Group {
    int iPort;
    int fdListen;
    std::string sGreeting = "ok\r\n";
    // Brings its own opening bracket, because the login command sends this text before the common
    // "[" is written. The bracket is closed by the text that ends the login.
    std::string sPrompt = "[login:\r\n";
    std::string sHostPrompt = "host:\r\n";
    // Empty means that the built-in reply is used.
    std::string sRedef;
    // Indexes and not pointers, as aConsoles still grows, and may move its elements, while the
    // configuration is read.
    std::vector<int> aiConsoles;
};

// After SetUp, ce holds pointers into sCommand and sHost, so a Console must not be copied, moved
// or have those strings changed from then on.
struct Console {
    ConsoleEntry ce;
    int iGroup;
    int fdSlave = -1;
    std::string sCommand;
    std::string sHost;
    std::string sPasswd;
    std::string sReply;
    std::string sSpeed = "9600";
    // Clients in the order they joined. That order decides who gets the line next, since the first
    // one waiting is chosen.
    ConsoleClient *pCLhead = nullptr;
};

// ST_ESC is both the state before a login and the one after it: bytes go through the escape scan.
// In the other three, whole lines are collected as user name, console name and password.
enum { ST_ESC, ST_USER, ST_CONSOLE, ST_PASS };
enum { E_NONE, E_ATTN, E_CMD, E_REDEF1, E_REDEF2, E_OCTAL, E_BREAK, E_OOB };

// One accepted connection, created by Accept and deleted by CloseConn. An iConsole of -1 means it
// is on no console, and iGroup is -1 on the master port.
struct Conn {
    ConsoleClient cl;           /* first: the modules see only this */
    int fMaster;
    int iGroup;
    int iState = ST_ESC;
    int iEsc = E_NONE;
    int iOctal = 0, nOctal = 0;
    char cRedef = 0;
    std::string sLine;
    std::string sUser;
    std::string sWant;
    int iConsole = -1;
};

static std::string sAddress = "127.0.0.1";
static std::string sName;
static int iMasterPort;
static int fdMaster = -1;
static std::string sMasterGreeting = "ok\r\n";
static std::vector<std::pair<std::string, std::string>> aReplies;
static std::vector<std::pair<std::string, std::string>> aForwards;
static std::string sQuitPass;
static std::string sLogDir = ".";
static std::vector<Group> aGroups;
static std::vector<Console> aConsoles;

// The descriptors to wait for. The loop gives pselect a copy, since the call overwrites the set it
// gets.
static fd_set rinit;
// Indexed by descriptor, which is why Accept turns away numbers of FD_SETSIZE and above.
static Conn *apConn[FD_SETSIZE];
static Console *apLine[FD_SETSIZE];
// The only things the signal handlers write; the main loop acts on them.
static volatile sig_atomic_t fStop, fChild;

/* ------------------------------------------------------------------ */

static std::string Unescape(const std::string &s)
{
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash that ends the text has nothing to escape and is kept as it is.
        if (s[i] != '\\' || i + 1 == s.size()) {
            r += s[i];
            continue;
        }
        char c = s[++i];
        switch (c) {
        case 'r': r += '\r'; break;
        case 'n': r += '\n'; break;
        case 't': r += '\t'; break;
        case 'e': r += '\033'; break;
        case 'x': {
            // Takes two characters at most: "\x41z" gives h = "41", the byte 0x41 (A), and then z
            // as ordinary text.
            std::string h = s.substr(i + 1, 2);
            r += (char)strtol(h.c_str(), nullptr, 16);
            i += h.size();
            break;
        }
        // Any other character stands for itself, which is how a doubled backslash becomes a single
        // one.
        default: r += c; break;
        }
    }
    return r;
}

[[noreturn]] static void Fail(const std::string &s)
{
    // Used while starting up. Daemon is told to keep descriptor 2 open, so the message gets out
    // after that call as well.
    fprintf(stderr, "%s: %s\n", progname, s.c_str());
    exit(2);
}

/* First word of s, and what follows it past the blanks. */
static void Split(const std::string &s, std::string &sFirst, std::string &sOther)
{
    // "alpha virtual exec sh" splits into "alpha" and "virtual exec sh"; without a blank the whole
    // text is the first word and the rest is empty. The source must not be the same string as
    // sFirst, which is overwritten before the source is searched again.
    size_t i = s.find_first_of(" \t");
    sFirst = s.substr(0, i);
    sOther.clear();
    if (i != std::string::npos) {
        size_t j = s.find_first_not_of(" \t", i);
        if (j != std::string::npos)
            sOther = s.substr(j);
    }
}

static void ReadConfig(const char *pcFile)
{
    FILE *fp = fopen(pcFile, "r");
    if (fp == nullptr)
        Fail(std::string("cannot open ") + pcFile);
    char *pcLine = nullptr;
    size_t uCap = 0;
    ssize_t n;
    while ((n = getline(&pcLine, &uCap, fp)) != -1) {
        std::string sLine(pcLine, (size_t)n);
        while (!sLine.empty() && (sLine.back() == '\n' || sLine.back() == '\r'))
            sLine.pop_back();
        // Leading blanks are allowed, and a # starts a comment only as the first character after
        // them; later in a line it is part of the value.
        size_t p = sLine.find_first_not_of(" \t");
        if (p == std::string::npos || sLine[p] == '#')
            continue;
        size_t q = sLine.find_first_of(" \t", p);
        // For a keyword without a value q is npos, and the length then reaches to the end of the
        // line.
        std::string sKey = sLine.substr(p, q - p);
        std::string sRest;
        if (q != std::string::npos) {
            size_t r = sLine.find_first_not_of(" \t", q);
            if (r != std::string::npos)
                sRest = sLine.substr(r);
        }
        std::string a, b;
        if (sKey == "address") {
            sAddress = sRest;
        } else if (sKey == "name") {
            sName = sRest;
        } else if (sKey == "master") {
            iMasterPort = atoi(sRest.c_str());
        } else if (sKey == "master-greeting") {
            sMasterGreeting = Unescape(sRest);
        } else if (sKey == "master-reply") {
            Split(sRest, a, b);
            aReplies.emplace_back(a, Unescape(b));
        } else if (sKey == "forward") {
            Split(sRest, a, b);
            aForwards.emplace_back(a, b);
        } else if (sKey == "password") {
            sQuitPass = sRest;
        } else if (sKey == "settle") {
            // One value serves both pauses of the consent module.
            iVirtSettle = iDownSettle = atoi(sRest.c_str());
        } else if (sKey == "logdir") {
            sLogDir = sRest;
        } else if (sKey == "group") {
            Group g;
            g.iPort = atoi(sRest.c_str());
            g.fdListen = -1;
            aGroups.push_back(g);
        } else if (sKey.rfind("group-", 0) == 0) {
            // Directives of this family change the group declared last, so they must follow their
            // "group" line.
            if (aGroups.empty())
                Fail(sKey + " before any group");
            Group &g = aGroups.back();
            if (sKey == "group-greeting")
                g.sGreeting = Unescape(sRest);
            else if (sKey == "group-prompt")
                g.sPrompt = Unescape(sRest);
            else if (sKey == "group-hostprompt")
                g.sHostPrompt = Unescape(sRest);
            else if (sKey == "group-redef")
                g.sRedef = Unescape(sRest);
            else
                Fail("unknown directive " + sKey);
        } else if (sKey == "console") {
            if (aGroups.empty())
                Fail("console before any group");
            Console c;
            // Only the plain record is wiped. The strings beside it are objects that have already
            // been constructed and must not be overwritten.
            memset(&c.ce, 0, sizeof c.ce);
            std::string sName1, sTypeArgs, sType, sArgs;
            Split(sRest, sName1, sTypeArgs);
            Split(sTypeArgs, sType, sArgs);
            // Refused and not cut short, as logins are compared with the stored name and a cut one
            // would never match the name in the configuration.
            if (sName1.size() >= sizeof c.ce.acName)
                Fail("console name too long: " + sName1);
            snprintf(c.ce.acName, sizeof c.ce.acName, "%s", sName1.c_str());
            if (sType == "virtual") {
                c.ce.fVirtual = 1;
                // All the text after the type belongs to the command, blanks included.
                c.sCommand = sArgs;
            } else if (sType == "tty") {
                Split(sArgs, a, b);
                snprintf(c.ce.acDevice, sizeof c.ce.acDevice, "%s", a.c_str());
                if (!b.empty())
                    c.sSpeed = b;
            } else if (sType == "annex") {
                Split(sArgs, a, b);
                c.ce.fTermServer = 1;
                c.sHost = a;
                c.ce.iPort = atoi(b.c_str());
            } else {
                Fail("unknown console type " + sType);
            }
            c.iGroup = (int)aGroups.size() - 1;
            // Taken before the push below, the size is the index the new console is about to get:
            // 0 for the first.
            aGroups.back().aiConsoles.push_back((int)aConsoles.size());
            aConsoles.push_back(c);
        } else if (sKey == "console-passwd") {
            if (aConsoles.empty())
                Fail("console-passwd before any console");
            aConsoles.back().sPasswd = sRest;
        } else if (sKey == "console-reply") {
            if (aConsoles.empty())
                Fail("console-reply before any console");
            aConsoles.back().sReply = Unescape(sRest);
        } else {
            Fail("unknown directive " + sKey);
        }
    }
    free(pcLine);
    fclose(fp);
    // Done after the last line, so "name" and "address" may come in either order.
    if (sName.empty())
        sName = sAddress;
}

// A port of 0 lets the kernel choose; getsockname then gives the real number, which is stored back
// through piPort for the ready line and the port replies. Adds the socket to rinit, so the set
// must have been cleared before.
static int Listen(int *piPort)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1)
        Fail(std::string("socket: ") + strerror(errno));
    int iOn = 1;
    // Allows a fixed port to be bound again while connections of an earlier run still linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof iOn);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)*piPort);
    if (inet_pton(AF_INET, sAddress.c_str(), &sa.sin_addr) != 1)
        Fail("bad address " + sAddress);
    if (bind(fd, (struct sockaddr *)&sa, sizeof sa) == -1)
        Fail(std::string("bind: ") + strerror(errno));
    if (listen(fd, 16) == -1)
        Fail(std::string("listen: ") + strerror(errno));
    socklen_t l = sizeof sa;
    getsockname(fd, (struct sockaddr *)&sa, &l);
    *piPort = ntohs(sa.sin_port);
    FD_SET(fd, &rinit);
    return fd;
}

/* ------------------------------------------------------------------ */

static void Put(int fd, const std::string &s)
{
    // send may take only part of the text, so the loop goes on from where it stopped. On an error
    // the rest is dropped without notice and the connection is left alone; closing it is up to
    // ConnInput, when a read ends or fails.
    size_t n = 0;
    while (n < s.size()) {
        ssize_t r = send(fd, s.data() + n, s.size() - n, MSG_NOSIGNAL);
        if (r == -1 && errno == EINTR)
            continue;
        if (r <= 0)
            return;
        n += (size_t)r;
    }
}

static std::string Visible(int c)
{
    char ac[FMTCTL_MAX];
    return FmtCtl(c, ac);
}

static void CloseConn(Conn *pC);
static bool SendText(Conn *pC, const std::string &s);

static void Unlink(Conn *pC)
{
    if (pC->iConsole < 0)
        return;
    Console &c = aConsoles[(size_t)pC->iConsole];
    // Walking with a pointer to the link, not to the client, makes removing the first client the
    // same as removing any other.
    ConsoleClient **pp = &c.pCLhead;
    while (*pp != nullptr && *pp != &pC->cl)
        pp = &(*pp)->pCLnext;
    if (*pp != nullptr)
        *pp = pC->cl.pCLnext;
    pC->cl.pCLnext = nullptr;
    pC->cl.pCE = nullptr;
    pC->iConsole = -1;
    // Remembered before the flags are cleared. Only a client that held the line leaves it free,
    // and by the time FindWrite looks for a successor this one is off the list and cannot be
    // picked.
    int fWasRW = pC->cl.fRW;
    pC->cl.fRW = pC->cl.fWaiting = 0;
    if (fWasRW)
        FindWrite(c.pCLhead);
}

// The other functions keep at most one client with fRW set on a console, so the first one found is
// the one; null means that the line is free.
static ConsoleClient *Writer(Console &c)
{
    for (ConsoleClient *p = c.pCLhead; p != nullptr; p = p->pCLnext)
        if (p->fRW)
            return p;
    return nullptr;
}

// Leaves the old console first, which may hand that line to a waiting client there. Adding at the
// tail keeps the list in order of arrival.
static void Join(Conn *pC, int iConsole)
{
    Unlink(pC);
    Console &c = aConsoles[(size_t)iConsole];
    ConsoleClient **pp = &c.pCLhead;
    while (*pp != nullptr)
        pp = &(*pp)->pCLnext;
    *pp = &pC->cl;
    pC->cl.pCLnext = nullptr;
    pC->cl.pCE = &c.ce;
    pC->iConsole = iConsole;
}

// The writer gets the text like the spies do: what it types comes back to it only if the machine
// on the line echoes it.
static void ToClients(Console &c, const std::string &s)
{
    for (ConsoleClient *p = c.pCLhead; p != nullptr; p = p->pCLnext)
        Put(p->fd, s);
}

static void LineDown(Console &c, const char *pcWhy)
{
    ConsDown(&c.ce, &rinit);
    if (c.ce.fdLine != -1)
        apLine[c.ce.fdLine] = nullptr;
    // The clients stay on the list, so they see this notice and are still there when one of them
    // opens the line again.
    ToClients(c, std::string("\r\n[") + pcWhy + "]\r\n");
}

// ConsInit may come back with another descriptor, so the old table entry is dropped first. Being
// in rinit is the sign of success, and fdLine alone is not: a virtual console keeps its pty master
// there while it is down.
static void LineUp(Console &c)
{
    if (c.ce.fdLine != -1)
        apLine[c.ce.fdLine] = nullptr;
    ConsInit(&c.ce, &rinit);
    if (c.ce.fdLine != -1 && FD_ISSET(c.ce.fdLine, &rinit))
        apLine[c.ce.fdLine] = &c;
}

static std::string Mode(const ConsoleClient *p)
{
    return p->fRW ? "rw" : p->fWaiting ? "waiting" : "spy";
}

/* Reports of the queries; the bracketed parts are status the client
 * leaves out. */
static void HostStatus(Conn *pC)
{
    std::string s = "host status]\r\n";
    for (int i : aGroups[(size_t)pC->iGroup].aiConsoles) {
        Console &c = aConsoles[(size_t)i];
        char ac[128];
        snprintf(ac, sizeof ac, "%-12s %-4s", c.ce.acName, c.ce.fUp ? "up" : "down");
        s += ac;
        // The modules' client record has no user name; its descriptor leads back through apConn to
        // the Conn that has one.
        for (ConsoleClient *p = c.pCLhead; p != nullptr; p = p->pCLnext)
            s += " " + apConn[p->fd]->sUser + "[" + Mode(p) + "]";
        s += "\r\n";
    }
    Put(pC->cl.fd, s);
}

static void GroupInfo(Conn *pC)
{
    std::string s = "group info]\r\n";
    for (Conn *p : apConn) {
        // Leaves out master connections, other groups and clients that have not finished a login.
        if (p == nullptr || p->fMaster || p->iGroup != pC->iGroup ||
            p->iConsole < 0)
            continue;
        char ac[256];
        snprintf(ac, sizeof ac, "%-24s %-12s %s\r\n", p->sUser.c_str(),
                 aConsoles[(size_t)p->iConsole].ce.acName, Mode(&p->cl).c_str());
        s += ac;
    }
    Put(pC->cl.fd, s);
}

static void BaudInfo(Conn *pC)
{
    std::string s = "baud info]\r\n";
    for (int i : aGroups[(size_t)pC->iGroup].aiConsoles) {
        Console &c = aConsoles[(size_t)i];
        std::string sWhere = c.ce.fVirtual ? "virtual"
                             : c.ce.fTermServer ? c.sHost + ":" + std::to_string(c.ce.iPort)
                                                : std::string(c.ce.acDevice);
        char ac[700];
        snprintf(ac, sizeof ac, "%-12s %-24s %s%c\r\n", c.ce.acName,
                 sWhere.c_str(), c.ce.pbaud->acName, c.ce.pparity->ckey);
        s += ac;
    }
    Put(pC->cl.fd, s);
}

// The client must be on a console; Command makes sure of that before it calls this.
static void Who(Conn *pC)
{
    Console &c = aConsoles[(size_t)pC->iConsole];
    std::string s = "who]\r\n";
    for (ConsoleClient *p = c.pCLhead; p != nullptr; p = p->pCLnext) {
        char ac[256];
        snprintf(ac, sizeof ac, "%-24s %s\r\n", apConn[p->fd]->sUser.c_str(),
                 Mode(p).c_str());
        s += ac;
    }
    Put(pC->cl.fd, s);
}

/* A login has given its console name (and password): attach it. */
static void FinishLogin(Conn *pC, int iConsole)
{
    Console &c = aConsoles[(size_t)iConsole];
    Join(pC, iConsole);
    // Set before any reply, so that the bytes after the login go to the escape scan again.
    pC->iState = ST_ESC;
    if (!c.sReply.empty()) {
        // A configured reply takes the place of the whole decision, so the client joins without
        // write access even when the line is free. The text may be "@close", after which pC no
        // longer exists and nothing here may touch it.
        SendText(pC, c.sReply);
    } else if (!c.ce.fUp) {
        // The closing bracket ends the one opened by the default login prompt.
        Put(pC->cl.fd, "line to host is down]\r\n");
    } else if (c.ce.fReadOnly) {
        Put(pC->cl.fd, "host is read-only]\r\n");
    } else if (Writer(c) == nullptr) {
        pC->cl.fRW = 1;
        Put(pC->cl.fd, "attached]\r\n");
    } else {
        Put(pC->cl.fd, "spy]\r\n");
    }
}

// The name has to match in full and within the group, so a console of another group counts as not
// found. The result is an index into aConsoles.
static int FindConsole(int iGroup, const std::string &sWant)
{
    for (int i : aGroups[(size_t)iGroup].aiConsoles)
        if (sWant == aConsoles[(size_t)i].ce.acName)
            return i;
    return -1;
}

/* The ports are known only once listening. */
static std::string Subst(const std::string &s)
{
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        // The group number is a single digit: with group ports 7001 and 7002, "%g1" gives 7002 and
        // "%g12" gives 70022. A group that does not exist gives 0, and any other percent sign
        // stays as it is.
        if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == 'm') {
            r += std::to_string(iMasterPort);
            ++i;
        } else if (s[i] == '%' && i + 2 < s.size() && s[i + 1] == 'g' &&
                   isdigit((unsigned char)s[i + 2])) {
            size_t g = (size_t)(s[i + 2] - '0');
            r += g < aGroups.size() ? std::to_string(aGroups[g].iPort) : "0";
            i += 2;
        } else {
            r += s[i];
        }
    }
    return r;
}

// A false result means that pC has been deleted. Callers therefore make this their last use of the
// connection, or first store all they need in it.
static bool SendText(Conn *pC, const std::string &s)
{
    if (s == "@close") {
        CloseConn(pC);
        return false;
    }
    Put(pC->cl.fd, Subst(s));
    return true;
}

static void LoginLine(Conn *pC, std::string sLine)
{
    while (!sLine.empty() && (sLine.back() == '\r' || sLine.back() == '\n'))
        sLine.pop_back();
    Group &g = aGroups[(size_t)pC->iGroup];
    switch (pC->iState) {
    case ST_USER:
        pC->sUser = sLine;
        // The state moves on before the prompt is sent, because sending it may close and delete
        // the connection.
        pC->iState = ST_CONSOLE;
        SendText(pC, g.sHostPrompt);
        return;
    case ST_CONSOLE: {
        int i = FindConsole(pC->iGroup, sLine);
        if (i < 0) {
            // The login is over, so the client has to send the login command again for another
            // try.
            pC->iState = ST_ESC;
            Put(pC->cl.fd, "console `" + sLine + "' not found]\r\n");
            return;
        }
        // The next line will be the password, so the console's name has to be kept until then.
        pC->sWant = sLine;
        if (!aConsoles[(size_t)i].sPasswd.empty()) {
            pC->iState = ST_PASS;
            Put(pC->cl.fd, "passwd:\r\n");
            return;
        }
        FinishLogin(pC, i);
        return;
    }
    case ST_PASS: {
        // The same name was found in the same group one line earlier and the tables don't change
        // while serving, so this lookup succeeds.
        int i = FindConsole(pC->iGroup, pC->sWant);
        if (sLine != aConsoles[(size_t)i].sPasswd) {
            pC->iState = ST_ESC;
            Put(pC->cl.fd, "Sorry.]\r\n");
            return;
        }
        FinishLogin(pC, i);
        return;
    }
    }
}

static void ToLine(Conn *pC, char c)
{
    // Typing by a spy, or by a client on no console, is dropped without an answer.
    if (pC->iConsole < 0 || !pC->cl.fRW)
        return;
    Console &con = aConsoles[(size_t)pC->iConsole];
    if (!con.ce.fUp || con.ce.fReadOnly || con.ce.fdLine == -1)
        return;
    (void)!write(con.ce.fdLine, &c, 1);
}

/* Commands that work on the client's console. */
static bool NeedConsole(Conn *pC, const char *pcOpen = "")
{
    if (pC->iConsole >= 0)
        return true;
    Put(pC->cl.fd, std::string(pcOpen) + "no -- on ctl]\r\n");
    return false;
}

static void Command(Conn *pC, int c)
{
    int fd = pC->cl.fd;
    // One-byte commands end the escape sequence here; the longer ones set the state for their next
    // byte below.
    pC->iEsc = E_NONE;
    /* commands of more than one byte answer when complete */
    switch (c) {
    case ';':
        pC->iState = ST_USER;
        SendText(pC, aGroups[(size_t)pC->iGroup].sPrompt);
        return;
    case 'e':
        pC->iEsc = E_REDEF1;
        return;
    case '\\':
        pC->iEsc = E_OCTAL;
        pC->iOctal = pC->nOctal = 0;
        return;
    case 'l':
        pC->iEsc = E_BREAK;
        return;
    case '!':
        /* test hook: the next byte goes back out of band */
        pC->iEsc = E_OOB;
        return;
    }
    // From here on each command gets this opening bracket, and the texts that follow it close it.
    Put(fd, "[");
    switch (c) {
    case '.':
        Put(fd, "disconnect]\r\n");
        // Deletes pC, so this has to be the last step of the command.
        CloseConn(pC);
        return;
    case '?':
        HelpUser(&pC->cl);
        return;
    case 'u':
        HostStatus(pC);
        return;
    case 'g':
        GroupInfo(pC);
        return;
    case 'x':
        BaudInfo(pC);
        return;
    case 'v':
        Put(fd, std::string("version `") + acVersion + "']\r\n");
        return;
    case '\r':
    case '\n':
        Put(fd, "]\r\n");
        return;
    case 'z':
        // Goes as TCP urgent data, after the ordinary "[" above.
        send(fd, "Z", 1, MSG_OOB | MSG_NOSIGNAL);
        return;
    }
    // The commands below work on a console; those above are open to clients that have not logged
    // in.
    if (!NeedConsole(pC))
        return;
    Console &con = aConsoles[(size_t)pC->iConsole];
    switch (c) {
    case 'a':
    case 'f': {
        ConsoleClient *pW = Writer(con);
        // Asking again while holding the line changes nothing, even with the forced form.
        if (pW == &pC->cl) {
            Put(fd, "attached]\r\n");
        } else if (!con.ce.fUp || con.ce.fReadOnly) {
            Put(fd, "host is read-only]\r\n");
        } else if (pW == nullptr || c == 'f') {
            if (pW != nullptr) {
                // The old writer loses the line but stays on the console as a spy. It is demoted
                // before the new one is marked, which keeps the rule of a single writer.
                pW->fRW = 0;
                Put(pW->fd, "\r\n[bumped by " + pC->sUser + "]\r\n");
            }
            pC->cl.fRW = 1;
            pC->cl.fWaiting = 0;
            Put(fd, "attached]\r\n");
        } else {
            // The request is remembered in the flag; FindWrite can grant it later, when the writer
            // leaves or turns to spying.
            pC->cl.fWaiting = 1;
            Put(fd, "line busy, waiting]\r\n");
        }
        return;
    }
    case 's':
        // Cleared before FindWrite runs, or the client could be handed back the line it is just
        // giving up.
        pC->cl.fWaiting = 0;
        if (pC->cl.fRW) {
            pC->cl.fRW = 0;
            FindWrite(con.pCLhead);
        }
        Put(fd, "spy]\r\n");
        return;
    case 'r':
    case 0x12: {
        Put(fd, c == 'r' ? "replay]\r\n" : "short replay]\r\n");
        // The log is opened a second time because a separate descriptor has its own read position.
        // Without a log, -1 is passed on and Replay sends its own message.
        int fdLog = con.ce.fdLog == -1 ? -1 : open(con.ce.acLog, O_RDONLY);
        Replay(fdLog, fd, c == 'r' ? 20 : 2);
        if (fdLog != -1)
            close(fdLog);
        return;
    }
    case 'w':
        Who(pC);
        return;
    case 'o':
        LineUp(con);
        Put(fd, con.ce.fUp ? "line up]\r\n" : "line down]\r\n");
        return;
    case 'd':
        // Answered first, since LineDown sends its notice to everybody on the console, this client
        // included.
        Put(fd, "down]\r\n");
        LineDown(con, "line to host is down");
        return;
    case 'c':
        Put(fd, "flow control unchanged]\r\n");
        return;
    }
    // Shows the escape pair in force for this client: with the default pair it reads `^Ec?'.
    Put(fd, "unknown -- use `" + Visible(pC->cl.ic[0]) + Visible(pC->cl.ic[1]) +
                "?']\r\n");
}

// Takes one byte at a time and keeps its place in iEsc, so an escape sequence may be spread over
// any number of reads.
static void EscByte(Conn *pC, unsigned char c)
{
    switch (pC->iEsc) {
    case E_NONE:
        if (c == (unsigned char)pC->cl.ic[0])
            pC->iEsc = E_ATTN;
        else
            ToLine(pC, (char)c);
        return;
    case E_ATTN:
        if (c == (unsigned char)pC->cl.ic[1]) {
            pC->iEsc = E_CMD;
            return;
        }
        // The held first character was ordinary input after all, so it goes to the line, and the
        // new byte is judged from the start because it may itself open a sequence. With the
        // default pair, ^E ^E c sends one ^E and then awaits a command. The state is E_NONE by
        // now, so the call nests only once.
        pC->iEsc = E_NONE;
        ToLine(pC, pC->cl.ic[0]);
        EscByte(pC, c);
        return;
    case E_CMD:
        Command(pC, c);
        return;
    case E_REDEF1:
        // Held aside until the second character arrives, so that both halves of the pair change
        // together.
        pC->cRedef = (char)c;
        pC->iEsc = E_REDEF2;
        return;
    case E_REDEF2: {
        pC->iEsc = E_NONE;
        // The new pair is in force before the reply is made, so the reply shows the new
        // characters.
        pC->cl.ic[0] = pC->cRedef;
        pC->cl.ic[1] = (char)c;
        const std::string &sRedef = aGroups[(size_t)pC->iGroup].sRedef;
        if (!sRedef.empty())
            SendText(pC, sRedef);
        else
            Put(pC->cl.fd, "[redef: " + Visible(pC->cl.ic[0]) +
                               Visible(pC->cl.ic[1]) + "]\r\n");
        return;
    }
    case E_OCTAL:
        if (c < '0' || c > '7') {
            pC->iEsc = E_NONE;
            Put(pC->cl.fd, "[bad octal]\r\n");
            return;
        }
        // Each digit shifts the earlier ones by three bits: 1, 0, 1 gives 1, then 8, then 65, the
        // letter A.
        pC->iOctal = pC->iOctal * 8 + (c - '0');
        if (++pC->nOctal == 3) {
            pC->iEsc = E_NONE;
            if (NeedConsole(pC, "[")) {
                ToLine(pC, (char)pC->iOctal);
                Put(pC->cl.fd, "[sent " + Visible(pC->iOctal) + "]\r\n");
            }
        }
        return;
    case E_BREAK:
        pC->iEsc = E_NONE;
        if (!NeedConsole(pC, "["))
            return;
        if (c == '1') {
            Console &con = aConsoles[(size_t)pC->iConsole];
            // A break exists only on a serial line; the other kinds get the same answer without
            // one.
            if (!con.ce.fVirtual && !con.ce.fTermServer)
                tcsendbreak(con.ce.fdLine, 0);
            Put(pC->cl.fd, "[halt sent]\r\n");
        } else {
            Put(pC->cl.fd, "[unknown break]\r\n");
        }
        return;
    case E_OOB:
        pC->iEsc = E_NONE;
        // The bracket goes in the ordinary stream ahead of the urgent byte.
        Put(pC->cl.fd, "[");
        send(pC->cl.fd, &c, 1, MSG_OOB | MSG_NOSIGNAL);
        return;
    }
}

static void Shutdown();

static void MasterLine(Conn *pC, std::string sLine)
{
    while (!sLine.empty() && (sLine.back() == '\r' || sLine.back() == '\n'))
        sLine.pop_back();
    // Configured replies come before the built-in requests, so they can replace any of these,
    // "quit:" included. The line must match exactly, after its line end has been removed.
    for (auto &r : aReplies) {
        if (r.first == sLine) {
            SendText(pC, r.second);
            return;
        }
    }
    int fd = pC->cl.fd;
    if (sLine.rfind("call:", 0) == 0) {
        std::string sWant = sLine.substr(5);
        // Forwards are tried before this server's own consoles, so a name found in both is sent to
        // the other host.
        for (auto &f : aForwards) {
            if (f.first == sWant) {
                Put(fd, "@" + f.second + "\r\n");
                return;
            }
        }
        for (Console &c : aConsoles) {
            if (sWant == c.ce.acName) {
                Put(fd, std::to_string(aGroups[(size_t)c.iGroup].iPort) + "\r\n");
                return;
            }
        }
        // An unknown console is answered with an empty line in place of a port.
        Put(fd, "\r\n");
    } else if (sLine == "master") {
        Put(fd, "@" + sName + "\r\n");
    } else if (sLine == "groups") {
        std::string s;
        // Ports are joined with colons in the order of the configuration, as in "7001:7002".
        for (Group &g : aGroups)
            s += (s.empty() ? "" : ":") + std::to_string(g.iPort);
        Put(fd, s + "\r\n");
    } else if (sLine.rfind("version:", 0) == 0) {
        Put(fd, std::string("version `") + acVersion + "'\r\n");
    } else if (sLine.rfind("pid:", 0) == 0) {
        Put(fd, std::to_string(getpid()) + "\r\n");
    } else if (sLine.rfind("quit:", 0) == 0) {
        // Without a configured password every quit request is refused, an empty one too.
        if (sQuitPass.empty() || sLine.substr(5) != sQuitPass) {
            Put(fd, "unauthorized command\r\n");
            return;
        }
        // Sent first, because Shutdown does not return.
        Put(fd, "ok -- terminated\r\n");
        Shutdown();
    } else {
        Put(fd, "unknown command `" + sLine + "'\r\n");
    }
}

static void CloseConn(Conn *pC)
{
    // Leaving the console comes first, while the record is still whole, and may pass the line to
    // the next client. The cleared apConn slot is what tells ConnInput that pC is gone.
    Unlink(pC);
    FD_CLR(pC->cl.fd, &rinit);
    apConn[pC->cl.fd] = nullptr;
    close(pC->cl.fd);
    delete pC;
}

static void ConnInput(Conn *pC)
{
    unsigned char ac[4096];
    ssize_t n = read(pC->cl.fd, ac, sizeof ac);
    if (n <= 0) {
        if (n == -1 && errno == EINTR)
            return;
        CloseConn(pC);
        return;
    }
    // Copied because any byte handled below may delete pC. The loop condition then only compares
    // pointers and never follows the old one.
    int fd = pC->cl.fd;
    for (ssize_t i = 0; i < n && apConn[fd] == pC; ++i) {
        unsigned char c = ac[i];
        // Decided anew for each byte: one read may hold the end of a login and the first typing
        // after it.
        if (pC->fMaster || pC->iState != ST_ESC) {
            pC->sLine += (char)c;
            // A line is handed on at its newline or on reaching 4096 bytes, so a sender that never
            // ends its line cannot make the buffer grow without limit.
            if (c != '\n' && pC->sLine.size() < 4096)
                continue;
            std::string s;
            // Empties the connection's buffer before the line is handled, as the handler may
            // delete the connection.
            s.swap(pC->sLine);
            if (pC->fMaster)
                MasterLine(pC, s);
            else
                LoginLine(pC, s);
            continue;
        }
        EscByte(pC, c);
    }
}

static void Accept(int fdL, int fMaster, int iGroup)
{
    int fd = accept(fdL, nullptr, nullptr);
    if (fd == -1)
        return;
    // Larger numbers fit neither an fd_set nor the tables indexed by descriptor.
    if (fd >= FD_SETSIZE) {
        close(fd);
        return;
    }
    Conn *pC = new Conn;
    // Gives the modules' record null links and no access; only cl may be wiped this way, as the
    // rest of Conn holds strings.
    memset(&pC->cl, 0, sizeof pC->cl);
    pC->cl.fd = fd;
    pC->cl.ic[0] = 0x05;
    pC->cl.ic[1] = 'c';
    pC->fMaster = fMaster;
    pC->iGroup = iGroup;
    apConn[fd] = pC;
    FD_SET(fd, &rinit);
    // Comes last because a greeting of "@close" deletes the new connection at once.
    SendText(pC, fMaster ? sMasterGreeting : aGroups[(size_t)iGroup].sGreeting);
}

static void LineInput(Console &c)
{
    char ac[4096];
    ssize_t n = read(c.ce.fdLine, ac, sizeof ac);
    // Nothing is wrong with the line in these two cases; the loop will report it again when there
    // is data.
    if (n == -1 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        LineDown(c, "line to host is down");
        return;
    }
    // The log gets the bytes whether or not a client is there to see them.
    if (c.ce.fdLog != -1)
        (void)!write(c.ce.fdLog, ac, (size_t)n);
    ToClients(c, std::string(ac, (size_t)n));
}

/* A virtual console's program ended: pass on what it left, then down. */
static void Reap()
{
    pid_t pid;
    int iStatus;
    // Several children may end while only one SIGCHLD is delivered, so all that have ended are
    // collected in one go.
    while ((pid = waitpid(-1, &iStatus, WNOHANG)) > 0) {
        for (Console &c : aConsoles) {
            if (c.ce.iPid != pid)
                continue;
            // The number is free for reuse once waitpid has returned it, so it is forgotten before
            // LineDown works on the entry.
            c.ce.iPid = -1;
            if (c.ce.fdLine != -1 && c.ce.fUp) {
                int fl = fcntl(c.ce.fdLine, F_GETFL);
                // The server holds the slave open itself, so the master gives no end of file when
                // the program ends. A blocking read would hang after the last byte; this one fails
                // instead and ends the loop. The old flags are put back afterwards, as the master
                // is used again for the next program.
                fcntl(c.ce.fdLine, F_SETFL, fl | O_NONBLOCK);
                char ac[4096];
                ssize_t n;
                while ((n = read(c.ce.fdLine, ac, sizeof ac)) > 0) {
                    if (c.ce.fdLog != -1)
                        (void)!write(c.ce.fdLog, ac, (size_t)n);
                    ToClients(c, std::string(ac, (size_t)n));
                }
                fcntl(c.ce.fdLine, F_SETFL, fl);
                LineDown(c, "line to host is down");
            }
        }
    }
}

static void Shutdown()
{
    for (Conn *pC : apConn) {
        if (pC != nullptr && !pC->fMaster) {
            // Console clients are told with a "[" in the stream and an urgent "."; master
            // connections are simply closed.
            Put(pC->cl.fd, "\r\n[");
            send(pC->cl.fd, ".", 1, MSG_OOB | MSG_NOSIGNAL);
        }
    }
    // The consoles go down before the clients are closed. Each CloseConn may look for a successor
    // to the line, and on a console that is down FindWrite picks nobody, so no client is told
    // "attached" during the shutdown.
    for (Console &c : aConsoles)
        ConsDown(&c.ce, &rinit);
    for (Conn *pC : apConn)
        if (pC != nullptr)
            CloseConn(pC);
    exit(0);
}

static void Signal(int iSig)
{
    // Any other signal given this handler is caught and has no further effect.
    if (iSig == SIGHUP || iSig == SIGINT || iSig == SIGQUIT || iSig == SIGTERM)
        fStop = 1;
}

static void Child(int)
{
    // Only sets the flag, because Reap uses strings and sends data, which a signal handler must
    // not do.
    fChild = 1;
}

static void SetUp(Console &c)
{
    // ReadConfig left these at 0, which would pass for an open descriptor, so they must be set
    // before LineUp.
    c.ce.iPid = -1;
    c.ce.fdLog = -1;
    c.ce.fdLine = -1;
    XlateSpeed(c.sSpeed.c_str(), &c.ce.pbaud, &c.ce.pparity);
    snprintf(c.ce.acLog, sizeof c.ce.acLog, "%s/%s.log", sLogDir.c_str(),
             c.ce.acName);
    // These point into this Console, so the configuration has to be complete, and aConsoles at its
    // final size, before SetUp runs.
    c.ce.pcCommand = c.sCommand.data();
    c.ce.pcHost = c.sHost.data();
    if (c.ce.fVirtual) {
        int fdM = posix_openpt(O_RDWR | O_NOCTTY);
        // The slave can be opened only once the master has been unlocked.
        if (fdM == -1 || grantpt(fdM) == -1 || unlockpt(fdM) == -1)
            Fail(std::string("pty: ") + strerror(errno));
        // ptsname returns a buffer that the next call may overwrite, so each console keeps a copy.
        snprintf(c.ce.acPty, sizeof c.ce.acPty, "%s", ptsname(fdM));
        c.ce.fdLine = fdM;
        /* held open, so the master never reads EIO between programs */
        c.fdSlave = open(c.ce.acPty, O_RDWR | O_NOCTTY);
    }
    // A line that fails to open does not stop the server: the console is listed as down and a
    // client can try again with the open command.
    LineUp(c);
}

int main(int argc, char **argv)
{
    const char *pcConfig = nullptr;
    int fDetach = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-f") == 0 && i + 1 < argc)
            pcConfig = argv[++i];
        else if (strcmp(argv[i], "-d") == 0)
            fDetach = 1;
        else
            Fail("usage: consoleserver -f config [-d]");
    }
    if (pcConfig == nullptr)
        Fail("usage: consoleserver -f config [-d]");
    ReadConfig(pcConfig);

    /* a client that goes away must not stop the server */
    signal(SIGPIPE, SIG_IGN);
    fd_set fdKeep;
    FD_ZERO(&fdKeep);
    // Daemon closes the descriptors it is not told to keep. Output is needed for the ready line
    // and standard error for diagnostics.
    FD_SET(1, &fdKeep);
    FD_SET(2, &fdKeep);
    // Must come before the sockets and ptys are opened, or it would close them.
    Daemon(Signal, &fdKeep, fDetach);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = Child;
    // In place before SetUp starts the first program, so even one that ends at once is noticed.
    sigaction(SIGCHLD, &sa, nullptr);

    FD_ZERO(&rinit);
    // rinit has just been cleared, and Listen adds to it. A configured port of 0 is replaced here
    // by the real one, so the ready line shows true numbers.
    fdMaster = Listen(&iMasterPort);
    for (Group &g : aGroups)
        g.fdListen = Listen(&g.iPort);
    for (Console &c : aConsoles)
        SetUp(c);

    std::string sReady = "ready " + std::to_string(iMasterPort);
    for (Group &g : aGroups)
        sReady += " " + std::to_string(g.iPort);
    printf("%s\n", sReady.c_str());
    // Standard output is fully buffered when it is a pipe, so without the flush a test waiting for
    // the line would not see it.
    fflush(stdout);

    sigset_t ssBlock, ssWait;
    sigemptyset(&ssBlock);
    for (int iSig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD})
        sigaddset(&ssBlock, iSig);
    // Outside pselect these signals stay blocked, and pselect lets them in with ssWait for just
    // the time it waits. One that arrives after the flags have been checked is therefore held back
    // and ends the wait, where with a plain select it could go unseen until the next input.
    sigprocmask(SIG_BLOCK, &ssBlock, &ssWait);
    for (int iSig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD})
        sigdelset(&ssWait, iSig);

    for (;;) {
        if (fStop)
            Shutdown();
        if (fChild) {
            fChild = 0;
            Reap();
        }
        fd_set rmask = rinit;
        // An interrupted wait leaves rmask without meaning, so the loop starts again and looks at
        // the flags first.
        if (pselect(FD_SETSIZE, &rmask, nullptr, nullptr, nullptr, &ssWait) == -1)
            continue;
        for (int fd = 0; fd < FD_SETSIZE; ++fd) {
            // The second check leaves out descriptors that were ready but have been closed or
            // taken down while an earlier one was handled in this same pass.
            if (!FD_ISSET(fd, &rmask) || !FD_ISSET(fd, &rinit))
                continue;
            if (fd == fdMaster) {
                Accept(fd, 1, -1);
                continue;
            }
            bool fListener = false;
            for (size_t g = 0; g < aGroups.size(); ++g) {
                if (aGroups[g].fdListen == fd) {
                    Accept(fd, 0, (int)g);
                    fListener = true;
                }
            }
            // A listening socket has no entry in the tables below, so it is finished once its
            // connection has been accepted.
            if (fListener)
                continue;
            if (apLine[fd] != nullptr)
                LineInput(*apLine[fd]);
            else if (apConn[fd] != nullptr)
                ConnInput(apConn[fd]);
        }
    }
}
