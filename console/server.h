/*
 * What the console-server modules (consent, client, daemon) need from the
 * server that links them: its program name and its two records.  The
 * server owns and fills these; the modules only read and update the
 * fields named here, in this order.
 */
#ifndef CONSOLE_SERVER_H
#define CONSOLE_SERVER_H

#include <sys/select.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>

/* One row of the line-speed table: a name of up to 7 characters and the
 * terminal speed constant it selects. */
struct BAUD {
    char acName[8];
    speed_t irate;
};
static_assert(sizeof(BAUD) == 12, "BAUD row is 8 name bytes and a speed");

/* One row of the parity table: the key letter and the control flags. */
struct PARITY {
    char ckey;
    tcflag_t iset;
};
static_assert(sizeof(PARITY) == 8, "PARITY row is a key and the flags");

/* The prefix is the name, a colon and a space. */
#define CONS_NAMELEN 32
#define CONS_PREFIXLEN (CONS_NAMELEN + 2)

struct ConsoleEntry {
    char acName[CONS_NAMELEN];      /* console (machine) name */
    char acDevice[512];             /* serial device path */
    char acLog[1024];               /* log file path */
    BAUD *pbaud;                    /* line speed */
    PARITY *pparity;                /* parity */
    int fTermServer;                /* a TCP port of a terminal server */
    int iPort;                      /* terminal-server port */
    char *pcHost;                   /* terminal-server host */
    char acPty[512];                /* slave side of a virtual console */
    int fVirtual;                   /* a program on a pseudo-terminal */
    char *pcCommand;                /* its command; empty: root's shell */
    int iPid;                       /* virtual console's process, -1 none */
    int fdLog;                      /* open log, -1 none */
    int fdLine;                     /* device, connection or pty master */
    short fUp;                      /* usable */
    short fReadOnly;                /* nobody may write to the line */
    short iPrefixLen;               /* both hold the prefix length */
    short iPrefixEnd;
    char acPrefix[CONS_PREFIXLEN + 1];
};
static_assert(sizeof(((ConsoleEntry *)0)->acName) == 32);
static_assert(sizeof(((ConsoleEntry *)0)->acDevice) == 512);
static_assert(sizeof(((ConsoleEntry *)0)->acLog) == 1024);
static_assert(sizeof(((ConsoleEntry *)0)->acPty) == 512);
static_assert(offsetof(ConsoleEntry, acDevice) == 32);
static_assert(offsetof(ConsoleEntry, acLog) == 544);

struct ConsoleClient {
    int fd;                         /* connection to the client */
    short fRW;                      /* attached read/write */
    short fWaiting;                 /* waiting for write access */
    ConsoleEntry *pCE;              /* the console it is on */
    ConsoleClient *pCLnext;         /* next client */
    char ic[2];                     /* escape: attention, then escape */
};

/* The server's program name, for messages. */
extern const char *progname;

#endif
