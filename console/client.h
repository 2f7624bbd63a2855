/*
 * client: helpers for the console server's clients.  Handing write access
 * to the next waiting client, visible forms of characters, replay of the
 * end of a console's log, and the escape-command help.
 */
#ifndef CONSOLE_CLIENT_H
#define CONSOLE_CLIENT_H

#include "console/server.h"

#define CONS_NHELP 27

struct HELP {
    int iMask;
    char actext[40];
};
static_assert(sizeof(HELP) == 44, "help row is a mask and 40 text bytes");

/* Row masks: shown to everyone, to read/write clients, never, and to
 * clients whose escape is a terminal's function-key prefix. */
#define HLP_ALL 0x40
#define HLP_RW 0x02
#define HLP_NEVER 0x08
#define HLP_PF 0x04

extern HELP aHLTable[CONS_NHELP];

/* FmtCtl writes at most this many bytes, the terminator included. */
#define FMTCTL_MAX 15

ConsoleClient *FindWrite(ConsoleClient *pCL);
char *FmtCtl(int ci, char *pcIn);
int Replay(int fdLog, int fdOut, int iBack);
int HelpUser(ConsoleClient *pCL);

#endif
