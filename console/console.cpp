/*
 * console: client of the ravelin console server.
 *
 * Finds the server that holds a machine's console through the master,
 * logs in and relays the terminal to the console line in raw mode; also
 * runs the administrative queries and control requests against the
 * master and the servers it names.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef CONSOLE_MASTER
// Does its network work through one driver: Gather connects to the servers in a list, checks the
// greeting and calls a step function, which may ask its server for a further list and call Gather
// again. A session goes through Indir to CallUp, which logs in, makes the terminal raw and runs
// Relay. Queries go through CmdMaster, CmdGroup and Cmd, control requests through CtlMaster and
// Ctl. Step results add up to the exit status, though many failures exit at once. RunTime must run
// before a connection is made, as it sets the port and host names used there.
#define CONSOLE_MASTER "localhost"
#endif
#ifndef CONSOLE_VERSION
#define CONSOLE_VERSION "console 1.0"
#endif

/* Default escape: control-E, 'c'. */
#define DEF_ATTN 0x05
#define DEF_ESC 'c'

/* Limits of names taken from the user and from servers. */
#define MAXHOSTNAME 255
// An '@', 1022 characters and the terminator exactly fill the 1024 bytes of acPorts, so the two
// sizes must change together.
#define MAXNAMEARG 1022
#define MAXPASS 31
#define LISTREPLY 4097

static const char *progname = "console";
// Both are -1 until ParseEsc or CallUp sets them; SendEsc and PrintEsc rely on that having
// happened.
static int chAttn = -1, chEsc = -1;
static const char *pcInMaster = CONSOLE_MASTER;
// Stays "*" for the version and pid requests, which send it as their argument; a session replaces
// it with the machine's name.
static const char *pcTo = "*";
static const char *pcCmd = nullptr;
// Upper-case option letters set fReplay for sessions and fLocal for queries and controls; fLocal
// leaves out the step that asks the master for its server list.
static int fRaw, fVerbose, fReplay, fLocal, u_gave_q;
/* one more than the longest Linux login name and its terminator */
static char acMe[33];
static char acMyName[256];
// acMyName as GetPort cut it for the latest connection; CallUp sends it in the login line.
static char acThisHost[256];
// RunTime empties this when the name has no IPv4 address, which turns off the loopback shortcut in
// GetPort.
static char acLocalhost[10] = "localhost";
static struct sockaddr_in local_port;
static char acService[10] = "ravelin";
static struct servent *pSE;
static int iServicePort;              /* pSE's port, host order */
static char acServiceName[256];       /* pSE's official name */
// Shared by the greeting, the login exchange and the relay, so a reply is gone once the next read
// starts.
static char acMesg[8194];
static char acPorts[1024];
static char acPass[MAXPASS + 1];
// Meaningful while fIsRaw is set: c2cooked and Killed restore the terminal from it.
static struct termios o_tios;
static volatile sig_atomic_t SawUrg;
// Indexed by character minus '*'. A slot holds the option letter that claimed it, or 0. The last
// slot is 'u', so an option key beyond that needs a larger table.
static int sbiOnly['u' - '*' + 1];

static int fGaveEsc;                  /* -e gave both characters */
static volatile sig_atomic_t fIsRaw;  /* the terminal is in raw mode */
static int iForwards;                 /* '@' replies seen in this run */

static const char sbOpt[] = "aAdDe:fFhM:pPqQrsSuUvVwWxX";

static const char *au_terse[] = {
    " [-a|A | -f|F | -s|S] [-rv] [-e attn] [-M master] machine",
    " -d|D|p|P [-v] [-M master]",
    " -q|Q [-v] [-M master]",
    " -u|U|w|W|x|X [-v] [-M master]",
    " -h",
    " -V",
};

static const char *u_help[] = {
    "a|A      attach to the named machine (with replay)",
    "d|D      poll the (primary) console server for version information",
    "p|P      poll the (primary) console server its process id",
    "e attn   negotiate a different attention character sequence",
    "f|F      force connection to the named machine (with replay)",
    "h        print this help message",
    "M master master console server host for this cluster",
    "q|Q      send a quit request to the (primary) console server",
    "r        connection to host should be raw",
    "s|S      spy connection to the named machine (with replay)",
    "u|U      poll the (primary) console groups for console access lists",
    "w|W      poll the (primary) console groups for connected clients lists",
    "x|X      poll the (primary) console groups for console baud rates",
    "v        be more verbose",
    "V        show version information",
    "machine  connect to the slaved console of this machine",
};

/* ------------------------------------------------------------------ */
/* terminal                                                            */

static void c2cooked()
{
    // Does nothing unless c2raw has succeeded, so error paths can call it without knowing the
    // terminal's state.
    if (fIsRaw) {
        tcsetattr(0, TCSADRAIN, &o_tios);
        fIsRaw = 0;
    }
}

static void c2raw()
{
    struct termios n_tios;

    // The second test protects o_tios: saving again while raw would record the raw settings as the
    // ones to restore.
    if (!isatty(0) || fIsRaw)
        return;
    if (tcgetattr(0, &o_tios) == -1) {
        fprintf(stderr, "%s: iotcl: getsw: %s\n", progname, strerror(errno));
        exit(10);
    }
    n_tios = o_tios;
    n_tios.c_iflag &= ~(INLCR | IGNCR | ICRNL | IUCLC | IXON);
    n_tios.c_oflag &= ~OPOST;
    // With ISIG off, ^C and ^Z travel to the console as plain bytes instead of signalling this
    // program.
    n_tios.c_lflag &= ~(ISIG | ICANON | ECHO);
    n_tios.c_cc[VMIN] = 1;
    n_tios.c_cc[VTIME] = 0;
    if (tcsetattr(0, TCSADRAIN, &n_tios) == -1) {
        fprintf(stderr, "%s: getarrt: %s\n", progname, strerror(errno));
        exit(10);
    }
    fIsRaw = 1;
}

/* Every exit taken while the terminal may be raw goes through here. */
[[noreturn]] static void Bye(int iCode)
{
    c2cooked();
    exit(iCode);
}

/* A hang-up or kill while raw would leave the user's terminal raw. */
static void Killed(int iSig)
{
    // tcsetattr may be called from a signal handler. TCSANOW does not wait for output to drain,
    // which on a hung-up terminal might not happen. Restoring the default action and raising again
    // makes the process die of the signal it was sent.
    if (fIsRaw)
        tcsetattr(0, TCSANOW, &o_tios);
    signal(iSig, SIG_DFL);
    raise(iSig);
}

[[noreturn]] static void OutOfMem()
{
    // Plain write is used because stdio may itself want memory.
    static const char acOOM[] = ": out of memory\n";
    (void)!write(2, progname, strlen(progname));
    (void)!write(2, acOOM, sizeof acOOM - 1);
    Bye(1);
}

/* The sum of failures is the exit status; it must not wrap to success. */
static int ExitSum(int iSum)
{
    // Eight refused entries at 32 each make 256, whose low byte is 0 and would read as success.
    return iSum > 255 ? 255 : iSum;
}

/* Reads a password without echo into acPass; wipes getpass's copy. */
static void ReadPass()
{
    char *pc = getpass("Enter password:");
    if (pc == nullptr) {
        fprintf(stderr, "%s: getpass: %s\n", progname, strerror(errno));
        Bye(1);
    }
    size_t n = strlen(pc);
    // A password that is too long is refused rather than cut, and the library's copy is wiped on
    // this path as well.
    if (n > MAXPASS) {
        explicit_bzero(pc, n);
        fprintf(stderr, "%s: password longer than %d characters\n", progname,
                MAXPASS);
        Bye(1);
    }
    memcpy(acPass, pc, n + 1);
    explicit_bzero(pc, n);
}

/* ------------------------------------------------------------------ */
/* visible forms and the escape sequence                               */

static void putCtlc(int c, FILE *fp)
{
    // 0x05 prints as "^E", 0x7f as "^?" and 0x81 as "M-^A".
    if (c & 0x80) {
        fputs("M-", fp);
        c &= 0x7f;
    }
    if (!isprint(c)) {
        putc('^', fp);
        putc(c == 0x7f ? '?' : c + 64, fp);
    } else {
        putc(c, fp);
    }
}

/* One character of an escape argument; -1 when it is malformed. */
static int ParseChar(const char **ppc)
{
    // *ppc moves on only when a character was read. "^E" gives 5 (69 less 64), "^?" gives 0x7f and
    // "M-^A" gives 0x81; "^1" is refused, as 49 less 64 is negative. A '^' with nothing after it
    // stands for itself.
    const char *pc = *ppc;
    int iMeta = 0, c;

    if (pc[0] == 'M' && pc[1] == '-' && pc[2] != '\0') {
        iMeta = 0x80;
        pc += 2;
    }
    if (pc[0] == '^' && pc[1] != '\0') {
        if (pc[1] == '?') {
            c = 0x7f;
        } else {
            c = (unsigned char)pc[1];
            if (islower(c))
                c = toupper(c);
            c -= 64;
            if (c < 0 || c > 31)
                return -1;
        }
        pc += 2;
    } else if (pc[0] != '\0') {
        c = (unsigned char)pc[0];
        pc += 1;
    } else {
        return -1;
    }
    *ppc = pc;
    return c | iMeta;
}

static void ParseEsc(const char *pcText)
{
    const char *pc = pcText;
    int c1 = ParseChar(&pc);
    int c2 = c1 == -1 ? -1 : ParseChar(&pc);
    /* one character alone would leave the server on the old sequence */
    if (c1 == -1 || c2 == -1) {
        fprintf(stderr, "%s: poorly formed escape sequence `%s'\n", progname,
                pcText);
        exit(3);
    }
    if (*pc != '\0') {
        fprintf(stderr,
                "%s: too many characters in new escape sequence at ...`%s'\n",
                progname, pc);
        exit(3);
    }
    chAttn = c1;
    chEsc = c2;
    fGaveEsc = 1;
}

/* ------------------------------------------------------------------ */
/* start-up                                                            */

static void RunTime()
{
    // A failed look-up is not fatal: it costs the loopback shortcut and leaves the address zero.
    struct hostent *hp = gethostbyname(acLocalhost);
    memset(&local_port, 0, sizeof local_port);
    local_port.sin_family = AF_INET;
    if (hp == nullptr || hp->h_addrtype != AF_INET || hp->h_length != 4)
        acLocalhost[0] = '\0';
    else
        memcpy(&local_port.sin_addr, hp->h_addr_list[0], 4);

    if (gethostname(acMyName, sizeof acMyName) == -1) {
        fprintf(stderr, "%s: gethostname: %s\n", progname, strerror(errno));
        exit(1);
    }
    // gethostname need not terminate a name that it had to cut.
    acMyName[sizeof acMyName - 1] = '\0';

    // getservbyname need not set errno, so a zero left here tells an unknown service from a system
    // error.
    errno = 0;
    pSE = getservbyname(acService, "tcp");
    if (pSE == nullptr) {
        fprintf(stderr, "%s: getservbyname: %s: %s\n", progname, acService,
                errno != 0 ? strerror(errno) : "unknown service");
        exit(1);
    }
    /* later look-ups may reuse the entry's storage */
    iServicePort = ntohs((uint16_t)pSE->s_port);
    snprintf(acServiceName, sizeof acServiceName, "%s", pSE->s_name);
}

/* Next word of the CONSOLE variable: blanks separate, quotes group. */
static char *u_mynext(const char **ppc)
{
    // Returns a malloc'd word that the caller owns, or null at the end of the text, and moves *ppc
    // past it. Quotes may open in mid-word: a"b c"d is the one word ab cd. An unclosed quote runs
    // to the end of the text.
    const char *pc = *ppc;
    while (*pc == ' ' || *pc == '\t')
        ++pc;
    if (*pc == '\0') {
        *ppc = pc;
        return nullptr;
    }
    // Dropping quotes can only shorten a word, so what is left of the text bounds its size.
    char *pcWord = (char *)malloc(strlen(pc) + 1);
    if (pcWord == nullptr)
        OutOfMem();
    char *pcOut = pcWord;
    while (*pc != '\0' && *pc != ' ' && *pc != '\t') {
        if (*pc == '"' || *pc == '\'') {
            char cQuote = *pc++;
            while (*pc != '\0' && *pc != cQuote)
                *pcOut++ = *pc++;
            if (*pc == cQuote)
                ++pc;
        } else {
            *pcOut++ = *pc++;
        }
    }
    *pcOut = '\0';
    *ppc = pc;
    return pcWord;
}

/* Inserts the words of $CONSOLE before the command-line arguments. */
static void u_envopt(const char *pcEnv, int *pargc, char ***pargv)
{
    // The words are counted in a first pass and stored in a second. With "-M srv" in the variable,
    // "console host" becomes "console -M srv host", so an -M on the command line comes later and
    // wins. The words are not freed, as options keep pointers into them.
    if (pcEnv == nullptr)
        return;
    int iWords = 0;
    for (const char *pc = pcEnv; char *pcW = u_mynext(&pc);) {
        free(pcW);
        ++iWords;
    }
    if (iWords == 0)
        return;
    char **argv = (char **)calloc((size_t)(*pargc + iWords + 1), sizeof *argv);
    if (argv == nullptr)
        OutOfMem();
    int i = 0;
    argv[i++] = (*pargv)[0];
    for (const char *pc = pcEnv; char *pcW = u_mynext(&pc);)
        argv[i++] = pcW;
    for (int j = 1; j < *pargc; ++j)
        argv[i++] = (*pargv)[j];
    argv[i] = nullptr;
    *pargc = i;
    *pargv = argv;
}

static void FindUser()
{
    // A name from the environment counts only if the password database gives it our real uid.
    // Accounts that share a uid thus keep the name they logged in with; otherwise the first entry
    // for the uid decides.
    uid_t uid = getuid();
    const char *apcVars[] = {"USER", "LOGNAME"};
    const char *pcName = nullptr;

    for (const char *pcVar : apcVars) {
        const char *pc = getenv(pcVar);
        if (pc == nullptr || *pc == '\0')
            continue;
        struct passwd *pw = getpwnam(pc);
        if (pw != nullptr && pw->pw_uid == uid) {
            pcName = pc;
            break;
        }
    }
    if (pcName == nullptr) {
        errno = 0;
        struct passwd *pw = getpwuid(uid);
        if (pw == nullptr) {
            fprintf(stderr, "%s: getpwuid: %d: %s\n", progname, (int)uid,
                    errno != 0 ? strerror(errno) : "no such user");
            exit(1);
        }
        pcName = pw->pw_name;
    }
    // At most 32 characters pass, which leaves strcpy room for the terminator.
    if (strlen(pcName) >= sizeof acMe) {
        fprintf(stderr, "%s: login name `%s' is too long\n", progname, pcName);
        exit(1);
    }
    strcpy(acMe, pcName);
}

[[noreturn]] static void Usage(int iCode)
{
    for (const char *pc : au_terse) {
        if (*pc == '\0')
            fprintf(stderr, "%s: with no parameters\n", progname);
        else
            fprintf(stderr, "%s: usage%s\n", progname, pc);
    }
    for (const char *pc : u_help)
        fprintf(stderr, "%s\n", pc);
    exit(iCode);
}

[[noreturn]] static void Version()
{
    // The address is in network order, so printing it byte by byte gives the dotted form on hosts
    // of either byte order.
    unsigned char *puc = (unsigned char *)&local_port.sin_addr;
    printf("%s: %s\n", progname, CONSOLE_VERSION);
    printf("%s: initial master server `%s'\n", progname, pcInMaster);
    printf("%s: default escape sequence `", progname);
    putCtlc(DEF_ATTN, stdout);
    putCtlc(DEF_ESC, stdout);
    printf("'\n");
    printf("%s: loopback address for %s is %d.%d.%d.%d\n", progname, acMyName,
           puc[0], puc[1], puc[2], puc[3]);
    if (pSE == nullptr) {
        fprintf(stderr, "%s: getservbyname: %s: %s\n", progname, acService,
                strerror(errno));
    } else {
        printf("%s: service name `%s'", progname, acServiceName);
        if (strcmp(acServiceName, acService) != 0)
            printf(" (which we call `%s')", acService);
        printf(" on port %d\n", iServicePort);
    }
    exit(0);
}

/* Exclusions: the option's key slot must be free; it then claims its
 * slots, overwriting earlier claims. */
static void u_chkonly(int cOpt, int cKey, const char *pcClaims)
{
    // After -d, which claims slot 'd' among others, -p looks at the same slot, finds 'd' there and
    // is refused as forbidden by -d. Options -e and -r do not claim their own slots, so they may
    // be repeated.
    int cHeld = sbiOnly[cKey - '*'];
    if (cHeld == cOpt) {
        fprintf(stderr, "%s: option `-%c' cannot be given more than once\n",
                progname, cOpt);
        exit(1);
    }
    if (cHeld != 0) {
        fprintf(stderr, "%s: option `-%c' forbidden by `-%c'\n", progname, cOpt,
                cHeld);
        exit(1);
    }
    for (const char *pc = pcClaims; *pc != '\0'; ++pc)
        sbiOnly[*pc - '*'] = cOpt;
}

// One option letter that selects a command. cKey is the slot tested and pcClaims the slots then
// taken; pfUpper is the flag that an upper-case letter also sets, null for lower case.
struct OptRow {
    char cOpt;
    char cKey;
    const char *pcClaims;
    const char *pcWord;
    int *pfUpper;
};

static const char acSession[] = "adfqsu";
static const char acAdmin[] = "adefqrsu";

static const OptRow aOpts[] = {
    {'a', 'a', acSession, "attach", nullptr}, {'A', 'a', acSession, "attach", &fReplay},
    {'f', 'f', acSession, "force", nullptr},  {'F', 'f', acSession, "force", &fReplay},
    {'s', 's', acSession, "spy", nullptr},    {'S', 's', acSession, "spy", &fReplay},
    {'d', 'd', acAdmin, "version", nullptr},  {'D', 'd', acAdmin, "version", &fLocal},
    {'p', 'd', acAdmin, "pid", nullptr},      {'P', 'd', acAdmin, "pid", &fLocal},
    {'q', 'q', acAdmin, "quit", nullptr},     {'Q', 'q', acAdmin, "quit", &fLocal},
    {'u', 'u', acAdmin, "users", nullptr},    {'U', 'u', acAdmin, "users", &fLocal},
    {'w', 'u', acAdmin, "groups", nullptr},   {'W', 'u', acAdmin, "groups", &fLocal},
    {'x', 'u', acAdmin, "xamine", nullptr},   {'X', 'u', acAdmin, "xamine", &fLocal},
};

static void DoOpt(int c, const char *pcParam)
{
    for (const OptRow &o : aOpts) {
        if (o.cOpt != c)
            continue;
        // The check comes first and exits on a conflict, so at most one row of the table takes
        // effect in a run.
        u_chkonly(c, o.cKey, o.pcClaims);
        pcCmd = o.pcWord;
        if (o.pfUpper != nullptr)
            *o.pfUpper = 1;
        if (c == 'q' || c == 'Q')
            u_gave_q = 1;
        return;
    }
    switch (c) {
    case 'e':
        u_chkonly('e', 'e', "dqu");
        ParseEsc(pcParam);
        break;
    case 'r':
        u_chkonly('r', 'r', "dqu");
        fRaw = 1;
        // Raw alone means spying. A command given earlier is kept, and a later -a or -f still
        // replaces the word.
        if (pcCmd == nullptr)
            pcCmd = "spy";
        break;
    case 'M':
        pcInMaster = pcParam;
        break;
    case 'v':
        fVerbose = 1;
        break;
    case 'V':
        Version();
    case 'h':
        Usage(0);
    }
}

/* ------------------------------------------------------------------ */
/* the wire                                                            */

/* Reads one reply line into pcBuf (at most iSize - 1 characters, then a
 * terminator).  With pcExpect the result is 0 when the reply equals it;
 * without, trailing white space is cut and the length is the result.
 * One byte at a time, so data after the line stays in the socket. */
static int ReadReply(int fd, char *pcBuf, int iSize, const char *pcExpect)
{
    // Zero means a match when pcExpect is given, but an empty line when it is not. End of stream
    // after some bytes ends the line; before the first byte it ends the program.
    int n = 0;
    for (;;) {
        // Tested before reading, so a line of iSize - 1 characters with its line feed still fits
        // along with the terminator.
        if (n >= iSize - 1) {
            c2cooked();
            fprintf(stderr, "%s: reply too long\n", progname);
            exit(3);
        }
        ssize_t r = read(fd, pcBuf + n, 1);
        if (r == -1 && errno == EINTR)
            continue;
        if (r == -1 || (r == 0 && n == 0)) {
            c2cooked();
            fprintf(stderr, "%s: lost connection\n", progname);
            exit(3);
        }
        if (r == 0)
            break;
        if (pcBuf[n++] == '\n')
            break;
    }
    pcBuf[n] = '\0';
    if (pcExpect != nullptr)
        return strcmp(pcBuf, pcExpect);
    while (n > 0 && isspace((unsigned char)pcBuf[n - 1]))
        pcBuf[--n] = '\0';
    return n;
}

static void SendOut(int fd, const char *pc, size_t n)
{
    // Comes back only when the whole buffer has been handed to the kernel, so callers have no
    // result to check.
    while (n > 0) {
        ssize_t r = write(fd, pc, n);
        if (r == -1 && errno == EINTR)
            continue;
        if (r <= 0) {
            c2cooked();
            fprintf(stderr, "%s: lost connection\n", progname);
            exit(3);
        }
        pc += r;
        n -= (size_t)r;
    }
}

/* Cuts this host's name at the first k where the text after its k-th
 * dot equals the text after the target's k-th dot. */
static void whittle(char *pcMine, const char *pcTheirs)
{
    // With "a.b.example.com" and "x.y.example.com" the first dots leave "b.example.com" and
    // "y.example.com", the second ones "example.com" twice, so ours becomes "a.b". Without a
    // common ending the name stays whole.
    char *pcM = pcMine;
    const char *pcT = pcTheirs;
    for (;;) {
        pcM = strchr(pcM, '.');
        pcT = strchr(pcT, '.');
        if (pcM == nullptr || pcT == nullptr)
            return;
        ++pcM;
        ++pcT;
        if (strcmp(pcM, pcT) == 0) {
            pcM[-1] = '\0';
            return;
        }
    }
}

// Returns a connected socket or ends the program. As a side effect it sets acThisHost, starting
// afresh from acMyName because an earlier connection may have cut it.
static int GetPort(const char *pcHost, int iPort)
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)iPort);

    snprintf(acThisHost, sizeof acThisHost, "%s", acMyName);
    // A connection to this host's own name goes over loopback; pcHost then reads "localhost", so
    // the test further down cuts our name at its first dot.
    if (strcmp(pcHost, acMyName) == 0 && acLocalhost[0] != '\0') {
        pcHost = acLocalhost;
        sa.sin_addr = local_port.sin_addr;
    } else {
        struct hostent *hp = gethostbyname(pcHost);
        if (hp == nullptr || hp->h_addrtype != AF_INET || hp->h_length != 4) {
            c2cooked();
            fprintf(stderr, "%s: gethostbyname: %s: %s\n", progname, pcHost,
                    "host lookup error");
            exit(9);
        }
        memcpy(&sa.sin_addr, hp->h_addr_list[0], 4);
        // hp->h_name belongs to the library and is used before another look-up can overwrite it.
        if (strcmp(hp->h_name, "localhost") != 0)
            whittle(acThisHost, hp->h_name);
        else
            pcHost = acLocalhost[0] != '\0' ? acLocalhost : "localhost";
    }
    if (strcmp(pcHost, "localhost") == 0) {
        char *pc = strchr(acThisHost, '.');
        if (pc != nullptr)
            *pc = '\0';
    }

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1) {
        c2cooked();
        fprintf(stderr, "%s: socket: %s\n", progname, strerror(errno));
        exit(1);
    }
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) == -1) {
        c2cooked();
        fprintf(stderr, "%s: connect: %d@%s: %s\n", progname, iPort, pcHost,
                strerror(errno));
        exit(1);
    }
    return fd;
}

// A step run on a connection whose greeting has been read. It gets the server's name and three
// arguments that Gather hands through unchanged. It must leave fd open, as Gather closes it, and
// its result is added to the sum.
typedef int (*GatherOp)(int fd, char *pcHost, const char *pc1, const char *pc2,
                        const char *pc3);

/* Runs pfi on every server of a list of "port@host", "@host", "port@",
 * bare ports (on pcSource) and bare hosts, separated by ':'.  The result
 * is 16 per bad greeting, 32 per refused entry, plus the results of pfi. */
static int Gather(GatherOp pfi, const char *pcList, const char *pcSource,
                  const char *pc1, const char *pc2, const char *pc3)
{
    // The list is cut up in place at ':' and '@', so the work is done on a copy and the caller's
    // text stays whole.
    char *pcCopy = strdup(pcList);
    if (pcCopy == nullptr)
        OutOfMem();
    /* the source may be a master name longer than a list's host */
    char acPrev[MAXNAMEARG + 2];
    snprintf(acPrev, sizeof acPrev, "%s", pcSource);
    int iSum = 0;

    char *pcNext = pcCopy;
    while (pcNext != nullptr) {
        char *pcEntry = pcNext;
        pcNext = strchr(pcEntry, ':');
        if (pcNext != nullptr)
            *pcNext++ = '\0';
        // Skips what a leading, trailing or doubled ':' leaves behind.
        if (*pcEntry == '\0')
            continue;

        const char *pcHost, *pcPortText;
        // With source m, the list "7001@a:7002@:7003" means port 7001 on a, 7002 on a again, as
        // the host last named, and 7003 on m.
        char *pcAt = strchr(pcEntry, '@');
        if (pcAt != nullptr) {
            *pcAt = '\0';
            pcPortText = pcEntry;
            pcHost = pcAt[1] != '\0' ? pcAt + 1 : acPrev;
        } else if (strspn(pcEntry, "0123456789") == strlen(pcEntry)) {
            pcPortText = pcEntry;
            pcHost = pcSource;
        } else {
            pcPortText = "";
            pcHost = pcEntry;
        }

        char acHost[MAXNAMEARG + 2];
        // pcHost may point at acPrev itself. Going through acHost keeps snprintf from reading and
        // writing the same buffer.
        snprintf(acHost, sizeof acHost, "%s", pcHost);
        snprintf(acPrev, sizeof acPrev, "%s", acHost);

        int iPort = iServicePort;
        if (*pcPortText != '\0') {
            // strtol would accept blanks or a sign in front, so the first character has to be a
            // digit. Port 0 and numbers above 65535 are refused with the rest.
            long l = isdigit((unsigned char)*pcPortText)
                         ? strtol(pcPortText, nullptr, 10) : -1;
            if (l <= 0 || l > 65535) {
                fprintf(stderr, "%s: %s: %s\n", progname, pcSource, pcPortText);
                iSum += 32;
                continue;
            }
            iPort = (int)l;
        }
        if (strlen(acHost) > MAXHOSTNAME) {
            fprintf(stderr, "%s: %s: host name too long: %.40s...\n", progname,
                    pcSource, acHost);
            iSum += 32;
            continue;
        }

        int fd = GetPort(acHost, iPort);
        // The greeting has to be consumed here, or a step would take it for the answer to its
        // first request.
        if (ReadReply(fd, acMesg, sizeof acMesg, "ok\r\n") != 0) {
            fprintf(stderr, "%s: %s: %s", progname, acHost, acMesg);
            if (acMesg[0] == '\0' || acMesg[strlen(acMesg) - 1] != '\n')
                fputc('\n', stderr);
            iSum += 16;
        } else {
            iSum += (*pfi)(fd, acHost, pc1, pc2, pc3);
        }
        close(fd);
    }
    free(pcCopy);
    return iSum;
}

/* ------------------------------------------------------------------ */
/* the console session                                                 */

static void oob(int)
{
    SawUrg = SawUrg + 1;
}

static void SendEsc(int fd, int cKey)
{
    char ac[3] = {(char)chAttn, (char)chEsc, (char)cKey};
    SendOut(fd, ac, sizeof ac);
}

static void WriteStdout(const char *pc, size_t n)
{
    // An output error drops the rest of the text without a message, and the session goes on.
    while (n > 0) {
        ssize_t r = write(1, pc, n);
        if (r == -1 && errno == EINTR)
            continue;
        if (r <= 0)
            return;
        pc += r;
        n -= (size_t)r;
    }
}

static void PrintEsc(FILE *fp)
{
    putCtlc(chAttn, fp);
    putCtlc(chEsc, fp);
}

static void OobCommand(unsigned char c);

/* Takes the pending urgent byte and acts on it. */
static void HandleUrg(int fd)
{
    unsigned char c;
    int iWaits = 0, iErrors = 0;

    // Several signals collapse into one pass, since TCP keeps a single urgent byte per connection.
    SawUrg = 0;
    for (;;) {
        ssize_t r = recv(fd, &c, 1, MSG_OOB);
        if (r == 1)
            break;
        if (r == -1 && errno == EINTR)
            continue;
        /* nothing urgent pending (already taken, or a stray signal) */
        if (r == 0 || (r == -1 && errno == EINVAL))
            return;
        if (r == -1 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
            /* the urgent byte is announced but not here: what stands
             * before the mark is dropped */
            if (sockatmark(fd) != 1) {
                // Ordinary data can hold the urgent byte back, so it is read and thrown away until
                // the mark. One dot is shown for each chunk of up to 64 bytes.
                char acDrop[64];
                ssize_t n = recv(fd, acDrop, sizeof acDrop, MSG_DONTWAIT);
                if (n > 0) {
                    WriteStdout(".", 1);
                    continue;
                }
            }
            // With nothing left to drop, wait up to a second for the byte. The eleventh time round
            // gives up, after about ten seconds in all, and the session goes on.
            if (++iWaits > 10)
                return;
            fd_set fdsX;
            FD_ZERO(&fdsX);
            FD_SET(fd, &fdsX);
            struct timeval tv = {1, 0};
            select(fd + 1, nullptr, nullptr, &fdsX, &tv);
            continue;
        }
        fprintf(stderr, "%s: recv: %d: %s\r\n", progname, fd, strerror(errno));
        /* an error that persists is a dead connection, not a reason to
         * hang with the terminal raw */
        if (++iErrors > 5) {
            // Reached on the sixth error; the first five cost a pause of one second each.
            c2cooked();
            fprintf(stderr, "%s: lost connection\n", progname);
            exit(3);
        }
        sleep(1);
    }
    OobCommand(c);
}

/* The server may send its last word out of band just before it closes,
 * and the close can be seen before the signal. */
static void UrgAtEnd(int fd)
{
    unsigned char c;
    // Must not block: most sessions end with no urgent byte pending.
    if (recv(fd, &c, 1, MSG_OOB | MSG_DONTWAIT) == 1)
        OobCommand(c);
}

static void OobCommand(unsigned char c)
{
    switch (c) {
    case '.': {
        static const char acDropped[] = "dropped by server]\r\n";
        WriteStdout(acDropped, sizeof acDropped - 1);
        Bye(1);
    }
    case 'Z': {
        WriteStdout("stop]", 5);
        // The terminal must be cooked before the stop, or the user's shell would get it raw. When
        // the process is continued, c2raw saves the settings anew, so changes made meanwhile are
        // the ones restored at the end.
        c2cooked();
        kill(getpid(), SIGSTOP);
        c2raw();
        static const char acCont[] = "[press any character to continue";
        WriteStdout(acCont, sizeof acCont - 1);
        break;
    }
    default:
        fprintf(stderr, "%s: unknown out of band command `%c'\r\n", progname,
                c);
        break;
    }
}

/* Relays terminal and console until either side ends. */
static void Relay(int fd)
{
    sigset_t ssUrg, ssOld;
    sigemptyset(&ssUrg);
    sigaddset(&ssUrg, SIGURG);
    /* SIGURG is let in only while waiting, so none is missed */
    sigprocmask(SIG_BLOCK, &ssUrg, &ssOld);
    sigset_t ssWait = ssOld;
    sigdelset(&ssWait, SIGURG);

    for (;;) {
        // Tested at the top of each round, so a signal that interrupted the wait is dealt with
        // before more data is read.
        if (SawUrg) {
            HandleUrg(fd);
            continue;
        }
        fd_set fdsR;
        FD_ZERO(&fdsR);
        FD_SET(0, &fdsR);
        FD_SET(fd, &fdsR);
        // pselect changes the mask and waits in one step. Unblocking SIGURG and then calling
        // select would leave a gap in which the signal could arrive unseen and the wait go on.
        if (pselect(fd + 1, &fdsR, nullptr, nullptr, nullptr, &ssWait) == -1) {
            if (errno == EINTR)
                continue;
            c2cooked();
            fprintf(stderr, "%s: select: %s\n", progname, strerror(errno));
            exit(1);
        }
        if (FD_ISSET(fd, &fdsR)) {
            /* the signal can lag behind the data: at the mark, the
             * urgent byte comes first */
            unsigned char c;
            if (sockatmark(fd) == 1 && recv(fd, &c, 1, MSG_OOB | MSG_DONTWAIT) == 1) {
                // The signal for this byte may still be pending and set SawUrg again. HandleUrg
                // then finds the byte already taken, gets EINVAL and returns.
                SawUrg = 0;
                OobCommand(c);
                continue;
            }
            ssize_t n = read(fd, acMesg, sizeof acMesg);
            if (n == -1 && errno == EINTR)
                continue;
            if (n == -1) {
                c2cooked();
                fprintf(stderr, "%s: lost connection\n", progname);
                exit(3);
            }
            if (n == 0) {
                UrgAtEnd(fd);
                break;
            }
            WriteStdout(acMesg, (size_t)n);
        }
        if (FD_ISSET(0, &fdsR)) {
            ssize_t n = read(0, acMesg, sizeof acMesg);
            if (n == -1 && errno == EINTR)
                continue;
            // End of input closes the session. A typed ^D does not lead here, as in raw mode it is
            // read as an ordinary byte and sent on.
            if (n <= 0)
                break;
            SendOut(fd, acMesg, (size_t)n);
        }
    }
    sigprocmask(SIG_SETMASK, &ssOld, nullptr);
}

static int CallUp(int fd, char *pcHost, const char *pcConsole,
                  const char *pcWord, const char *pcUser)
{
    // Runs a whole session on a greeted connection and returns 0 once the relay ends. A failed
    // login exits the program, so later servers in the list are not tried.
    if (fVerbose) {
        printf("%s: %s to %s (%son %s)\n", progname, pcWord, pcConsole,
               fRaw ? "raw " : "", pcHost);
    }
    // The kernel sends SIGURG to a socket's owner, and a new socket has none.
    if (fcntl(fd, F_SETOWN, getpid()) == -1) {
        fprintf(stderr, "%s: fcntl: %d: %s\n", progname, fd, strerror(errno));
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = oob;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGURG, &sa, nullptr);

    if (fGaveEsc) {
        // Sent under the default sequence, which is what a new connection starts with. The later
        // escapes use chAttn and chEsc, so this has to come before the login.
        char acRedef[5] = {DEF_ATTN, DEF_ESC, 'e', (char)chAttn, (char)chEsc};
        SendOut(fd, acRedef, sizeof acRedef);
        if (ReadReply(fd, acMesg, sizeof acMesg, nullptr) == 0) {
            fprintf(stderr, "protocol botch on redef of escape sequence\n");
            exit(8);
        }
    } else {
        chAttn = DEF_ATTN;
        chEsc = DEF_ESC;
    }
    if (fVerbose) {
        fprintf(stderr, "Enter `");
        PrintEsc(stderr);
        fprintf(stderr, "?' for help.\n");
    }

    int cMode = '\0';          /* 0 unknown, ' ' none, else a/s/r */
    if (!fRaw) {
        // The login runs in lock-step: the ';' escape must bring "[login:", our user@host line
        // must bring "host:", and the console name brings either "passwd:" or the line's status. A
        // raw session skips this and leaves cMode at 0.
        SendEsc(fd, ';');
        int iOk = ReadReply(fd, acMesg, sizeof acMesg, "[login:\r\n");
        // An empty line may come first. The second reply is stored behind it, at acMesg + 2, so
        // the error message below shows both.
        if (iOk != 0 && strcmp(acMesg, "\r\n") == 0)
            iOk = ReadReply(fd, acMesg + 2, (int)sizeof acMesg - 2, "[login:\r\n");
        if (iOk != 0) {
            fprintf(stderr, "%s: call: %s\n", progname, acMesg);
            exit(2);
        }
        char acLine[sizeof acMe + sizeof acThisHost + 2];
        int n = snprintf(acLine, sizeof acLine, "%s@%s\n", pcUser, acThisHost);
        SendOut(fd, acLine, (size_t)n);
        if (ReadReply(fd, acMesg, sizeof acMesg, "host:\r\n") != 0) {
            fprintf(stderr, "%s: %s\n", progname, acMesg);
            exit(2);
        }
        size_t uLen = strlen(pcConsole);
        char *pcLine = (char *)malloc(uLen + 2);
        if (pcLine == nullptr)
            OutOfMem();
        memcpy(pcLine, pcConsole, uLen);
        pcLine[uLen] = '\n';
        SendOut(fd, pcLine, uLen + 1);
        free(pcLine);
        ReadReply(fd, acMesg, sizeof acMesg, nullptr);
        if (strcmp(acMesg, "passwd:") == 0) {
            ReadPass();
            // 31 characters, the line feed and the terminator make 33 bytes.
            char acPw[MAXPASS + 2];
            n = snprintf(acPw, sizeof acPw, "%s\n", acPass);
            SendOut(fd, acPw, (size_t)n);
            // Both copies are wiped before waiting for the answer, so the password is not kept in
            // these buffers for the length of the session.
            explicit_bzero(acPw, sizeof acPw);
            explicit_bzero(acPass, sizeof acPass);
            ReadReply(fd, acMesg, sizeof acMesg, nullptr);
        }

        if (strcmp(acMesg, "attached]") == 0) {
            cMode = 'a';
        } else if (strcmp(acMesg, "spy]") == 0 || strcmp(acMesg, "ok]") == 0) {
            cMode = 's';
        } else if (strcmp(acMesg, "host is read-only]") == 0) {
            cMode = 'r';
        } else if (strcmp(acMesg, "line to host is down]") == 0) {
            cMode = ' ';
            fprintf(stderr, "%s: %s is down\n", progname, pcConsole);
            if (fVerbose) {
                fprintf(stderr, "[use `");
                PrintEsc(stderr);
                fprintf(stderr, "o' to open console line]\n");
            }
        } else if (strcmp(acMesg, "no -- on ctl]") == 0) {
            cMode = ' ';
            fprintf(stderr, "%s: %s is a control port\n", progname, pcConsole);
            if (fVerbose) {
                fprintf(stderr, "[use `");
                PrintEsc(stderr);
                fprintf(stderr, ";' to open a console line]\n");
            }
        } else {
            fprintf(stderr, "%s: %s: %s\n", progname, pcConsole, acMesg);
            exit(5);
        }
    }

    if (cMode != ' ') {
        // The first letter of the word is the key sent to the server. If "attach" was answered by
        // "attached]" the mode already fits and nothing is sent; "spy" answered the same way still
        // sends 's'. A raw session has mode 0, so its key is sent.
        int cKey = pcWord[0];
        if (cMode == 'r' && strcmp(pcWord, "spy") != 0) {
            fprintf(stderr, "%s: %s is read-only\n", progname, pcConsole);
        } else if (!(cMode == cKey || (cKey == 'f' && cMode == 'a'))) {
            SendEsc(fd, cKey);
        }
        // An upper-case option asks for the full replay. With -v alone, control-R asks for the
        // short one.
        if (fReplay)
            SendEsc(fd, 'r');
        else if (fVerbose)
            SendEsc(fd, 0x12);
    }

    // Relay writes past stdio, so text still buffered here would come out after the console's
    // output.
    fflush(stdout);
    fflush(stderr);
    c2raw();
    Relay(fd);
    c2cooked();
    if (fVerbose)
        printf("Console %s closed.\n", pcConsole);
    return 0;
}

/* ------------------------------------------------------------------ */
/* the master, queries and controls                                    */

static void SendLine(int fd, const char *pcFmt, const char *pc1,
                     const char *pc2)
{
    // The %s marks are counted along with the texts that replace them, so the size is a little
    // generous and the line is not cut.
    size_t uMax = strlen(pcFmt) + strlen(pc1) + (pc2 ? strlen(pc2) : 0) + 1;
    char *pcLine = (char *)malloc(uMax);
    if (pcLine == nullptr)
        OutOfMem();
    int n = snprintf(pcLine, uMax, pcFmt, pc1, pc2);
    SendOut(fd, pcLine, (size_t)n);
    // For a quit request this line holds the password.
    explicit_bzero(pcLine, uMax);
    free(pcLine);
}

static int Indir(int fd, char *pcHost, const char *pcConsole,
                 const char *pcWord, const char *pcUser)
{
    // Asks a master who holds the console. A reply starting with '@' names other masters, which
    // get the same question; another reply lists the servers to log in to.
    char acList[LISTREPLY];
    SendLine(fd, "call:%s\r\n", pcConsole, nullptr);
    if (ReadReply(fd, acList, sizeof acList, nullptr) == 0) {
        fprintf(stderr, "%s: %s: call forward broken\n", progname, pcHost);
        exit(1);
    }
    if (acList[0] == '@') {
        // Counts the whole run rather than the depth. The test sees 0 to 10 for the first eleven
        // forwards and follows them; the twelfth is refused, which ends a loop of masters naming
        // one another.
        if (iForwards++ > 10) {
            fprintf(stderr, "%s: forwarding level too deep!\n", progname);
            return 1;
        }
        return Gather(Indir, acList, pcHost, pcConsole, pcWord, pcUser);
    }
    return Gather(CallUp, acList, pcHost, pcConsole, pcWord, pcUser);
}

/* Prints a query's report without its bracketed parts, its empty lines
 * and the carriage returns that start a line. */
static void PrintReport(const char *pc, size_t n)
{
    // Skipping a bracketed part leaves this flag alone, so a line made of nothing else disappears
    // with its line end: "[x]\r\nab\r\n" prints "ab\r\n". A '[' that is not closed drops the rest
    // of the report.
    int fLineEmpty = 1;
    for (size_t i = 0; i < n; ++i) {
        char c = pc[i];
        if (c == '[') {
            while (i < n && pc[i] != ']')
                ++i;
            continue;
        }
        if (fLineEmpty && (c == '\r' || c == '\n'))
            continue;
        putchar(c);
        fLineEmpty = c == '\n';
    }
}

static int Cmd(int fd, char *, const char *, const char *pcWord, const char *)
{
    // The words "users", "groups" and "xamine" are reduced to the server's keys 'u', 'g' and 'x'.
    int cKey = pcWord[0];
    if (cKey != 'u' && cKey != 'g' && cKey != 'x') {
        fprintf(stderr, "%s: unknown key `%c'\n", progname, cKey);
        exit(1);
    }
    // The query and the disconnect go out together, so the server closes after its report and end
    // of stream marks the end. No sequence was negotiated on this connection, hence the defaults.
    char acQuery[6] = {DEF_ATTN, DEF_ESC, (char)cKey, DEF_ATTN, DEF_ESC, '.'};
    SendOut(fd, acQuery, sizeof acQuery);

    size_t uSize = 2560, uLen = 0;
    char *pcBuf = (char *)malloc(uSize);
    if (pcBuf == nullptr)
        OutOfMem();
    for (;;) {
        // After this test at least 80 bytes are free, so the read below has room for 79 or more
        // and is not called with a zero size, which would look like end of stream.
        if (uSize - uLen <= 79) {
            uSize += 264;
            char *pcNew = (char *)realloc(pcBuf, uSize);
            if (pcNew == nullptr)
                OutOfMem();
            pcBuf = pcNew;
        }
        ssize_t r = read(fd, pcBuf + uLen, uSize - uLen - 1);
        if (r == -1 && errno == EINTR)
            continue;
        if (r == -1) {
            fprintf(stderr, "%s: lost connection\n", progname);
            exit(3);
        }
        if (r == 0)
            break;
        uLen += (size_t)r;
    }
    PrintReport(pcBuf, uLen);
    fflush(stdout);
    free(pcBuf);
    return 0;
}

static int CmdGroup(int fd, char *pcHost, const char *pc1, const char *pcWord,
                    const char *pc3)
{
    char acList[LISTREPLY];
    SendOut(fd, "groups\r\n", 8);
    // A server without groups is not an error and adds nothing to the exit status.
    if (ReadReply(fd, acList, sizeof acList, nullptr) == 0) {
        if (fVerbose)
            fprintf(stderr, "%s:<none>\r\n", pcHost);
        return 0;
    }
    if (fVerbose)
        fprintf(stderr, "%s:\r\n", pcHost);
    return Gather(Cmd, acList, pcHost, pc1, pcWord, pc3);
}

static int CmdMaster(int fd, char *pcHost, const char *pc1, const char *pcWord,
                     const char *pc3)
{
    char acList[LISTREPLY];
    SendOut(fd, "master\r\n", 8);
    // An empty list counts as success for a query, while CtlMaster ends the program on the same
    // reply.
    if (ReadReply(fd, acList, sizeof acList, nullptr) == 0) {
        if (fVerbose)
            fprintf(stderr, "%s: master list empyt\r\n", pcHost);
        return 0;
    }
    if (fVerbose)
        fprintf(stderr, "%s: %s\r\n", pcHost, acList);
    return Gather(CmdGroup, acList, pcHost, pc1, pcWord, pc3);
}

static int Ctl(int fd, char *pcHost, const char *pcArg, const char *pcWord,
               const char *)
{
    char acReply[LISTREPLY];
    // For a version request this sends "version:*"; for quit, the text after the colon is the
    // password.
    SendLine(fd, "%s:%s\r\n", pcWord, pcArg);
    if (ReadReply(fd, acReply, sizeof acReply, nullptr) == 0) {
        fprintf(stderr, "%s: group leader died?\n", progname);
        return 1;
    }
    if (fVerbose)
        fprintf(stderr, "%s:\r\n", pcHost);
    printf("%s: %s\r\n", pcHost, acReply);
    fflush(stdout);
    return 0;
}

static int CtlMaster(int fd, char *pcHost, const char *pcArg,
                     const char *pcWord, const char *pc3)
{
    char acList[LISTREPLY];
    SendOut(fd, "master\r\n", 8);
    if (ReadReply(fd, acList, sizeof acList, nullptr) == 0) {
        fprintf(stderr, "%s: %s: master forward broken\n", progname, pcHost);
        exit(1);
    }
    // The request goes to the listed servers one after another, and their results are added up.
    return Gather(Ctl, acList, pcHost, pcArg, pcWord, pc3);
}

/* ------------------------------------------------------------------ */

int main(int argc, char **argv)
{
    if (argv[0] != nullptr && argv[0][0] != '\0') {
        const char *pc = strrchr(argv[0], '/');
        progname = pc != nullptr ? pc + 1 : argv[0];
        if (*progname == '\0')
            progname = "console";
    }
    /* a closed socket must give "lost connection", not kill us raw */
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, Killed);
    signal(SIGTERM, Killed);

    // RunTime fills in what -V prints, and the words of the variable must be in argv before
    // options are read. They also take part in the conflict checks: an -a from there forbids -f on
    // the command line.
    RunTime();
    u_envopt(getenv("CONSOLE"), &argc, &argv);
    FindUser();

    int i = 1;
    for (; i < argc; ++i) {
        const char *pcWord = argv[i];
        // A lone "-" ends the options and is taken as the machine's name.
        if (pcWord[0] != '-' || pcWord[1] == '\0')
            break;
        if (strcmp(pcWord, "--") == 0) {
            ++i;
            break;
        }
        for (const char *pc = pcWord + 1; *pc != '\0'; ++pc) {
            // In sbOpt a ':' marks the letter before it as taking a parameter. It is not an option
            // itself, so "-:" has to be kept from matching.
            const char *pcOpt = *pc != ':' ? strchr(sbOpt, *pc) : nullptr;
            if (pcOpt == nullptr) {
                fprintf(stderr, "%s: unknown option `-%c', use `-h' for help\n",
                        progname, *pc);
                exit(1);
            }
            if (pcOpt[1] != ':') {
                DoOpt(*pc, nullptr);
                continue;
            }
            const char *pcParam;
            // "-Msrv" and "-M srv" mean the same. The parameter takes the rest of the word, which
            // is why the loop over its letters stops after it.
            if (pc[1] != '\0') {
                pcParam = pc + 1;
            } else if (i + 1 < argc) {
                pcParam = argv[++i];
            } else {
                fprintf(stderr, "%s: option `-%c' needs a parameter\n", progname,
                        *pc);
                exit(1);
            }
            DoOpt(*pc, pcParam);
            break;
        }
    }

    if (strlen(pcInMaster) > MAXNAMEARG) {
        fprintf(stderr, "%s: master host name longer than %d characters\n",
                progname, MAXNAMEARG);
        exit(1);
    }
    snprintf(acPorts, sizeof acPorts, "@%s", pcInMaster);
    if (pcCmd == nullptr)
        pcCmd = "attach";

    int fCtl = strcmp(pcCmd, "version") == 0 || strcmp(pcCmd, "pid") == 0 ||
               strcmp(pcCmd, "quit") == 0;
    int fQuery = strcmp(pcCmd, "users") == 0 || strcmp(pcCmd, "groups") == 0 ||
                 strcmp(pcCmd, "xamine") == 0;
    if ((fCtl || fQuery) && i < argc) {
        fprintf(stderr, "%s: too many arguments (%s%s)\n", progname, argv[i],
                i + 1 < argc ? "..." : "");
        exit(1);
    }

    // Asked for after the arguments have been checked, so a usage error does not cost the user a
    // prompt.
    if (u_gave_q)
        ReadPass();

    if (fCtl) {
        const char *pcArg = u_gave_q ? acPass : pcTo;
        int iSum = Gather(fLocal ? Ctl : CtlMaster, acPorts, pcInMaster, pcArg,
                          pcCmd, acMe);
        // Wiped before the exit status is worked out; pcArg may point at this buffer, so it must
        // not be used after this.
        explicit_bzero(acPass, sizeof acPass);
        exit(ExitSum(iSum));
    }
    if (fQuery) {
        exit(ExitSum(Gather(fLocal ? CmdGroup : CmdMaster, acPorts, pcInMaster,
                            pcTo, pcCmd, acMe)));
    }

    if (i >= argc) {
        fprintf(stderr, "%s: not enough arguments for left mandatory parameters\n",
                progname);
        exit(1);
    }
    if (i + 1 < argc) {
        fprintf(stderr, "%s: too many arguments (%s%s)\n", progname, argv[i + 1],
                i + 2 < argc ? "..." : "");
        exit(1);
    }
    pcTo = argv[i];
    if (strlen(pcTo) > MAXNAMEARG) {
        fprintf(stderr, "%s: console name longer than %d characters\n",
                progname, MAXNAMEARG);
        exit(1);
    }
    // A nonzero sum comes from a bad greeting, a refused entry or too many forwards, and leads to
    // the second try below. A master that cannot be reached ends the program in GetPort, without a
    // second try.
    if (Gather(Indir, acPorts, pcInMaster, pcTo, pcCmd, acMe) == 0)
        exit(0);
    /* ask the machine's own host directly */
    snprintf(acPorts, sizeof acPorts, "@%s", pcTo);
    exit(ExitSum(Gather(Indir, acPorts, pcTo, pcTo, pcCmd, acMe)));
}
