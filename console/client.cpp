/*
 * client: helpers for the console server's clients.
 */
#include "console/client.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Serves one client at a time: it passes write access down a linked list, replays the tail of a
// log, and prints help filtered by what the client may do. FindWrite, Replay and HelpUser send
// their text through WriteAll, which carries on after short writes and EINTR. FmtCtl stands apart
// and just formats one character into the caller's buffer. HelpUser picks rows of the table below
// by bit mask and joins them two to an output line.
HELP aHLTable[CONS_NHELP] = {
    {HLP_ALL, ".    disconnect"},
    {HLP_ALL, "a    attach read/write"},
    {HLP_RW, "c    toggle flow control"},
    {HLP_RW, "d    down a console"},
    {HLP_ALL, "e    change escape sequence"},
    {HLP_ALL, "f    force attach read/write"},
    {HLP_ALL, "g    group info"},
    {HLP_RW, "l1   send break (halt host!)"},
    {HLP_ALL, "o    (re)open the tty and log file"},
    {HLP_ALL, "r    replay the last 20 lines"},
    {HLP_RW, "s    spy read only"},
    {HLP_ALL, "u    show host status"},
    {HLP_ALL, "v    show version info"},
    {HLP_ALL, "w    who is on this console"},
    {HLP_ALL, "x    show console baud info"},
    {HLP_ALL, "z    suspend the connection"},
    {HLP_ALL, "<cr> ignore/abort command"},
    {HLP_ALL, "?    print this message"},
    {HLP_ALL, "^R   short replay"},
    {HLP_RW, "\\ooo send character by octal code"},
    {HLP_NEVER, "^I   toggle tab expansion"},
    {HLP_NEVER, ";    change to another console"},
    {HLP_NEVER, "+(-) do (not) drop line"},
    {HLP_PF, "PF1  print this message"},
    {HLP_PF, "PF2  disconnect"},
    {HLP_PF, "PF3  replay the last 20 lines"},
    {HLP_PF, "PF4  spy read only"},
};

/* Writes all of a buffer; the result is that of the last write. */
static int WriteAll(int fd, const char *pc, size_t n)
{
    // Stays 0 when n is 0, so writing nothing counts as success. After a short write the result is
    // smaller than n: compare it with -1, but do not take it as the total.
    ssize_t r = 0;
    while (n > 0) {
        r = write(fd, pc, n);
        if (r == -1) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        pc += r;
        n -= (size_t)r;
    }
    return (int)r;
}

// Walks from pCL to the first client with fWaiting set and gives it write access if its console is
// up and writable. Otherwise it returns null and leaves that client waiting. Just the client's
// flags change; nothing in its console entry is updated here.
ConsoleClient *FindWrite(ConsoleClient *pCL)
{
    while (pCL != nullptr && !pCL->fWaiting)
        pCL = pCL->pCLnext;
    if (pCL == nullptr)
        return nullptr;
    /* only the first in line is considered */
    if (!pCL->pCE->fUp || pCL->pCE->fReadOnly)
        return nullptr;
    pCL->fWaiting = 0;
    pCL->fRW = 1;
    static const char acAttached[] = "\r\n[attached]\r\n";
    WriteAll(pCL->fd, acAttached, sizeof acAttached - 1);
    return pCL;
}

char *FmtCtl(int ci, char *pcIn)
{
    char *pc = pcIn;
    const char *pcName = nullptr;

    // Cutting to eight bits makes a sign-extended char behave like its unsigned value: -1 becomes
    // 0xff, then "M-" and 0x7f, and comes out as "M-^?".
    ci &= 0xff;
    if (ci & 0x80) {
        *pc++ = 'M';
        *pc++ = '-';
        ci &= 0x7f;
    }
    // Flipping bit 0x40 serves both ends of the range: 0x01 gives "^A" and 0x7f gives "^?".
    if (ci < ' ' || ci == 0x7f) {
        *pc++ = '^';
        *pc++ = (char)(ci ^ 0x40);
    } else if (ci == ' ') {
        pcName = "<space>";
    } else if (ci == '\\') {
        pcName = "<backslash>";
    } else if (ci == '^') {
        pcName = "<circumflex>";
    } else {
        *pc++ = (char)ci;
    }
    if (pcName != nullptr) {
        size_t n = strlen(pcName);
        memcpy(pc, pcName, n);
        pc += n;
    }
    *pc = '\0';
    return pcIn;
}

#define REPLAY_BLOCK 3200

int Replay(int fdLog, int fdOut, int iBack)
{
    static const char acNoLog[] = "[no log file on this console]\r\n";
    if (fdLog == -1)
        return WriteAll(fdOut, acNoLog, sizeof acNoLog - 1);

    struct stat st;
    if (fstat(fdLog, &st) == -1)
        return -1;
    // Start at most one block before the end: a log of 5000 bytes is read from 1800, one of 1000
    // from 0.
    off_t oStart = st.st_size > REPLAY_BLOCK ? st.st_size - REPLAY_BLOCK : 0;
    if (lseek(fdLog, oStart, SEEK_SET) == -1)
        return -1;

    char acBlock[REPLAY_BLOCK];
    size_t n = 0;
    while (n < sizeof acBlock) {
        ssize_t r = read(fdLog, acBlock + n, sizeof acBlock - n);
        if (r == -1) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        n += (size_t)r;
    }

    /* count line feeds from the end; the block's first byte is never a
     * starting point, so a block that is all one line is sent whole */
    size_t uFrom = 0;
    int iSeen = 0;
    for (size_t i = n; i-- > 1;) {
        if (acBlock[i] != '\n')
            continue;
        // The feed that ends the last line is counted too. With iBack 2 and "a\nb\nc\n" the scan
        // passes two feeds, stops at the one after "a" and sends "b\nc\n".
        if (iSeen == iBack) {
            uFrom = i + 1;
            break;
        }
        ++iSeen;
    }
    return WriteAll(fdOut, acBlock + uFrom, n - uFrom);
}

/* Help lines hold two rows: the second starts at this column. */
#define HELP_COLUMN 41

int HelpUser(ConsoleClient *pCL)
{
    const char *pcHead;
    int iMask;
    if (pCL->fRW) {
        pcHead = "help]\r\n";
        iMask = 0x43;
    } else {
        pcHead = "help spy mode]\r\n";
        iMask = 0x41;
    }
    if (pCL->ic[0] == '\033' && pCL->ic[1] == 'O')
        iMask |= HLP_PF;

    int iRet = WriteAll(pCL->fd, pcHead, strlen(pcHead));
    // Room for two full texts, the padding up to the column, the leading blank and CR LF.
    char acLine[2 * sizeof aHLTable[0].actext + HELP_COLUMN + 4];
    size_t uLen = 0;
    for (int i = 0; i < CONS_NHELP; ++i) {
        if ((aHLTable[i].iMask & iMask) == 0)
            continue;
        size_t uText = strnlen(aHLTable[i].actext, sizeof aHLTable[i].actext);
        if (uLen == 0) {
            acLine[0] = ' ';
            memcpy(acLine + 1, aHLTable[i].actext, uText);
            uLen = 1 + uText;
            continue;
        }
        while (uLen < HELP_COLUMN)
            acLine[uLen++] = ' ';
        memcpy(acLine + uLen, aHLTable[i].actext, uText);
        uLen += uText;
        acLine[uLen++] = '\r';
        acLine[uLen++] = '\n';
        iRet = WriteAll(pCL->fd, acLine, uLen);
        uLen = 0;
    }
    // An odd number of selected rows leaves a left half waiting, which goes out alone.
    if (uLen != 0) {
        acLine[uLen++] = '\r';
        acLine[uLen++] = '\n';
        iRet = WriteAll(pCL->fd, acLine, uLen);
    }
    return iRet;
}
