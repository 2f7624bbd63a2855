/*
 * consent: console lines of the console server.
 */
#include "console/consent.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// Moves a console between down and up. ConsInit starts with ConsDown, opens the log, obtains a
// line descriptor by kind (an existing pty master, a TCP connection or a serial device), adds it
// to the caller's select set and lets VirtDev, AnnexDev or TtyDev finish the set-up. The
// ConsoleEntry carries the state between these calls, with -1 standing for a closed descriptor or
// no process. Its pbaud and pparity must point at table rows before TtyDev runs; XlateSpeed finds
// such rows from configured text.
extern char **environ;

/* Lookup order matters: the first row whose name is a prefix of the
 * configured text wins, so "9600" comes first and "0" last. */
BAUD baud[CONS_NBAUD] = {
    {"9600", B9600},     {"a", B19200},       {"A", B19200},
    {"b", B38400},       {"B", B38400},       {"230400", B230400},
    {"115200", B115200}, {"57600", B57600},   {"38400", B38400},
    {"19200", B19200},   {"4800", B4800},     {"2400", B2400},
    {"1800", B1800},     {"1200", B1200},     {"600", B600},
    {"300", B300},       {"200", B200},       {"150", B150},
    {"134", B134},       {"110", B110},       {"75", B75},
    {"50", B50},         {"0", B0},
};

/* 'm' and 's' are odd and even parity: the line has no mark or space
 * setting of its own here. */
PARITY parity[CONS_NPARITY] = {
    {'e', CS7 | PARENB},
    {'m', CS7 | PARENB | PARODD},
    {'o', CS7 | PARENB | PARODD},
    {'p', CS8},
    {'s', CS7 | PARENB},
};

int iVirtSettle = 2;
int iDownSettle = 1;

// Compares no more than the row's own length, so text may go on after the speed: "9600e" finds the
// 9600 row. Empty or unknown text yields that row as well, so the result is never null.
BAUD *FindBaud(const char *pcText)
{
    for (int i = 0; i < CONS_NBAUD; ++i) {
        size_t n = strlen(baud[i].acName);
        if (strncmp(baud[i].acName, pcText, n) == 0)
            return &baud[i];
    }
    return &baud[0];
}

// Looks at the first character alone, in either case. Empty text quietly takes the first row, even
// parity; an unknown letter takes it too but is reported.
PARITY *FindParity(const char *pcText)
{
    if (pcText[0] == '\0')
        return &parity[0];
    int c = tolower((unsigned char)pcText[0]);
    for (int i = 0; i < CONS_NPARITY; ++i) {
        if (parity[i].ckey == c)
            return &parity[i];
    }
    fprintf(stderr, "%s: unknown parity `%s', using `%c'\n", progname, pcText,
            parity[0].ckey);
    return &parity[0];
}

// Reads a speed, an optional 't' or 'x', then a parity letter; 'x' makes the result 0, otherwise
// it is 1. "9600xp" gives B9600, 0 and the CS8 row; "a" gives B19200, 1 and the default parity.
int XlateSpeed(const char *pcText, BAUD **ppBaud, PARITY **ppParity)
{
    int iRet = 1;
    BAUD *pB = FindBaud(pcText);
    size_t n = strlen(pB->acName);

    /* Also skipped when nothing matched and the default row was taken. */
    if (strlen(pcText) >= n)
        pcText += n;
    if (*pcText == 't') {
        ++pcText;
    } else if (*pcText == 'x') {
        ++pcText;
        iRet = 0;
    }
    *ppBaud = pB;
    *ppParity = FindParity(pcText);
    return iRet;
}

// Needs fdLine open. fUp is set after the last step has succeeded, so a -1 return does not mark
// the console up. A failed fstat is reported but not fatal, as it bears on the read-only flag
// alone.
int TtyDev(ConsoleEntry *pCE)
{
    struct stat stDev;
    struct termios tios;
    int fd = pCE->fdLine;

    if (fstat(fd, &stDev) == -1) {
        fprintf(stderr, "%s: fstat: %s: %s\n", progname, pCE->acDevice,
                strerror(errno));
    } else if ((stDev.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        // The mode bits are examined because a privileged process can open a device for writing
        // even when no write bit is set.
        pCE->fReadOnly = 1;
    }
    if (tcgetattr(fd, &tios) == -1) {
        fprintf(stderr, "%s: tcgetattr: %s(%d): %s\n", progname,
                pCE->acDevice, fd, strerror(errno));
        return -1;
    }
    tios.c_iflag = BRKINT | IXON | IXOFF;
    tios.c_oflag = 0;
    // This replaces the whole word, where Linux also keeps the speed bits, so both cfset calls
    // have to come after it.
    tios.c_cflag = pCE->pparity->iset | CREAD;
    tios.c_lflag = 0;
    /* a read returns after 128 bytes or 0.1 s after the last one */
    tios.c_cc[VMIN] = 128;
    tios.c_cc[VTIME] = 1;
    if (cfsetospeed(&tios, pCE->pbaud->irate) == -1) {
        fprintf(stderr, "%s: cfsetospeed: %s(%d): %s\n", progname,
                pCE->acDevice, fd, strerror(errno));
        return -1;
    }
    if (cfsetispeed(&tios, pCE->pbaud->irate) == -1) {
        fprintf(stderr, "%s: cfsetispeed: %s(%d): %s\n", progname,
                pCE->acDevice, fd, strerror(errno));
        return -1;
    }
    // TCSADRAIN lets output already queued leave under the old settings.
    if (tcsetattr(fd, TCSADRAIN, &tios) == -1) {
        fprintf(stderr, "%s: tcsetattr: %s(%d): %s\n", progname,
                pCE->acDevice, fd, strerror(errno));
        return -1;
    }
    pCE->fUp = 1;
    return 0;
}

static void CloseAll()
{
    // VirtChild relies on the next open returning 0. This also keeps the server's sockets and logs
    // out of the shell. Where close_range fails, the loop covers descriptors up to 1023.
    if (close_range(0, ~0U, 0) == 0)
        return;
    for (int fd = 0; fd < 1024; ++fd)
        close(fd);
}

/* The child side of a virtual console: never returns. */
static void VirtChild(ConsoleEntry *pCE)
{
    struct termios tios;

    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    signal(SIGTSTP, SIG_DFL);
    CloseAll();

    /* nowhere to report a failed setsid until the line is open */
    int iSidErr = setsid() == -1 ? errno : 0;
    if (iSidErr != 0)
        setpgid(0, 0);
    // With nothing open, open must give 0 and dup 1. Opening after setsid lets the pty become the
    // new session's controlling terminal, which job control needs.
    if (open(pCE->acPty, O_RDWR) != 0 || dup(0) != 1)
        _exit(1);
    /* the console line is our standard error from here on, so the
     * messages below reach whoever watches the console */
    dup2(1, 2);
    if (iSidErr != 0)
        fprintf(stderr, "%s: %s: setsid: %s\n", progname, pCE->acName,
                strerror(iSidErr));

    if (tcgetattr(0, &tios) == -1) {
        fprintf(stderr, "%s: tcgetattr: stdin: %s\n", progname,
                strerror(errno));
        _exit(1);
    }
    // Flags are changed one by one rather than replaced, so the pty keeps its speed and character
    // size.
    tios.c_iflag |= ICRNL | IXON | IXANY;
    tios.c_iflag &= ~(IGNCR | IUCLC);
    tios.c_oflag |= OPOST | ONLCR;
    tios.c_oflag &= ~(OLCUC | OCRNL | ONOCR | ONLRET | NLDLY | CRDLY | TABDLY |
                      BSDLY | VTDLY | FFDLY);
    tios.c_lflag |= ISIG | ICANON | ECHO;
    tios.c_lflag &= ~(XCASE | ECHONL | NOFLSH | TOSTOP);
    tios.c_cc[VINTR] = 0x03;
    tios.c_cc[VQUIT] = 0x1c;
    tios.c_cc[VERASE] = 0x08;
    tios.c_cc[VKILL] = '@';
    tios.c_cc[VEOF] = 0x04;
    tios.c_cc[VEOL] = 0;
    tios.c_cc[VSTART] = 0x11;
    tios.c_cc[VSTOP] = 0x13;
    tios.c_cc[VSUSP] = 0x1a;
    if (tcsetattr(0, TCSANOW, &tios) == -1) {
        fprintf(stderr, "%s: tcsetattr: stdin: %s\n", progname,
                strerror(errno));
        _exit(1);
    }
    // Makes the child's group the foreground one, so that signals typed at the console reach it.
    tcsetpgrp(0, getpid());
    dup2(1, 2);

    if (pCE->pcCommand != nullptr && pCE->pcCommand[0] != '\0') {
        char *apcArgs[] = {(char *)"/bin/sh", (char *)"-ce", pCE->pcCommand,
                           nullptr};
        execve("/bin/sh", apcArgs, environ);
    } else {
        struct passwd *pw = getpwuid(0);
        const char *pcShell = "/bin/sh";
        if (pw != nullptr && pw->pw_shell != nullptr && pw->pw_shell[0] != '\0')
            pcShell = pw->pw_shell;
        // A leading dash in argument zero is the convention for a login shell.
        char *apcArgs[] = {(char *)"-shell", (char *)"-i", nullptr};
        execve(pcShell, apcArgs, environ);
    }
    fprintf(stderr, "execve: %s\n", strerror(errno));
    // _exit skips the exit handlers and stdio buffers copied from the server.
    _exit(1);
}

int VirtDev(ConsoleEntry *pCE)
{
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0)
        VirtChild(pCE);
    // A failed fork stores -1, which ConsDown takes as no process to signal.
    pCE->iPid = pid;
    if (pid == -1) {
        fprintf(stderr, "%s: %s: fork: %s\n", progname, pCE->acName,
                strerror(errno));
        return -1;
    }
    pCE->fUp = 1;
    if (iVirtSettle > 0)
        sleep(iVirtSettle);
    return 0;
}

// Returns a connected IPv4 socket, or -1 with nothing left open. The lookup result lives in
// library storage, so the address is copied out at once.
int AnnexConnect(ConsoleEntry *pCE)
{
    struct hostent *hp = gethostbyname(pCE->pcHost);
    if (hp == nullptr || hp->h_addrtype != AF_INET) {
        fprintf(stderr, "%s: gethostbyname: %s: %s\n", progname, pCE->pcHost,
                "host lookup error");
        return -1;
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    memcpy(&sa.sin_addr, hp->h_addr_list[0], sizeof sa.sin_addr);
    sa.sin_port = htons((uint16_t)pCE->iPort);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1) {
        fprintf(stderr, "%s: socket: %s\n", progname, strerror(errno));
        return -1;
    }
    int iOn = 1;
    // A quiet console may send nothing for hours; keepalive probes let the kernel notice a peer
    // that has gone.
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &iOn, sizeof iOn);
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) == -1) {
        fprintf(stderr, "%s: connect: %s:%d: %s\n", progname, pCE->pcHost,
                pCE->iPort, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int AnnexDev(ConsoleEntry *pCE)
{
    pCE->fUp = 1;
    return (int)write(pCE->fdLine, "\r\n", 2);
}

// May be called on a console that is already down, since the -1 values skip the kill and the
// closes. pfdSet must be the set ConsInit added the line to.
void ConsDown(ConsoleEntry *pCE, fd_set *pfdSet)
{
    /* a pid of 0 or less would signal a whole group */
    if (pCE->iPid > 0) {
        if (kill(pCE->iPid, SIGHUP) == 0 && iDownSettle > 0)
            sleep(iDownSettle);
    }
    pCE->iPid = -1;
    if (pCE->fdLine != -1) {
        // Cleared while fdLine still holds the number; once closed, that number may be given to
        // another descriptor.
        FD_CLR(pCE->fdLine, pfdSet);
        /* a virtual console keeps its pty master across down and up */
        if (!pCE->fVirtual) {
            close(pCE->fdLine);
            pCE->fdLine = -1;
        }
    }
    if (pCE->fdLog != -1) {
        close(pCE->fdLog);
        pCE->fdLog = -1;
    }
    pCE->fUp = 0;
}

// If the log or the line cannot be opened, neither stays open from this call and the console stays
// down. Results of the set-up calls are not passed on: callers have to look at fUp.
void ConsInit(ConsoleEntry *pCE, fd_set *pfdSet)
{
    ConsDown(pCE, pfdSet);
    // TtyDev sets this flag but does not clear it, so a line made writable since the last start
    // needs the reset.
    pCE->fReadOnly = 0;

    snprintf(pCE->acPrefix, sizeof pCE->acPrefix, "%s: ", pCE->acName);
    // Measured after snprintf, so it is right even for a name cut to fit: "ttya" gives "ttya: "
    // and 6.
    pCE->iPrefixLen = pCE->iPrefixEnd = (short)strlen(pCE->acPrefix);

    pCE->fdLog = open(pCE->acLog, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (pCE->fdLog == -1) {
        fprintf(stderr, "%s: open: %s: %s\n", progname, pCE->acLog,
                strerror(errno));
        return;
    }

    if (pCE->fVirtual) {
        /* the server made the pty; its master is already in fdLine */
    } else if (pCE->fTermServer) {
        pCE->fdLine = AnnexConnect(pCE);
    } else {
        /* no O_NOCTTY and a detached server would take the line as its
         * controlling terminal, and its hang-ups as signals */
        pCE->fdLine = open(pCE->acDevice, O_RDWR | O_NONBLOCK | O_NOCTTY);
        if (pCE->fdLine == -1)
            fprintf(stderr, "%s: open: %s: %s\n", progname, pCE->acDevice,
                    strerror(errno));
    }
    if (pCE->fdLine == -1) {
        close(pCE->fdLog);
        pCE->fdLog = -1;
        return;
    }
    FD_SET(pCE->fdLine, pfdSet);

    if (pCE->fVirtual)
        VirtDev(pCE);
    else if (pCE->fTermServer)
        AnnexDev(pCE);
    else
        TtyDev(pCE);
}
