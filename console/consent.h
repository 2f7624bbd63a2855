/*
 * consent: the console server's console lines.  Line-speed and parity
 * tables, serial line set-up, virtual consoles on pseudo-terminals,
 * terminal-server connections, and taking a console up and down.
 */
#ifndef CONSOLE_CONSENT_H
#define CONSOLE_CONSENT_H

#include "console/server.h"

#define CONS_NBAUD 23
#define CONS_NPARITY 5

extern BAUD baud[CONS_NBAUD];
extern PARITY parity[CONS_NPARITY];

/* Seconds the server pauses after starting a virtual console (2) and
 * after hanging up a console's process (1).  A server may shorten them. */
extern int iVirtSettle;
extern int iDownSettle;

BAUD *FindBaud(const char *pcText);
PARITY *FindParity(const char *pcText);
int XlateSpeed(const char *pcText, BAUD **ppBaud, PARITY **ppParity);
int TtyDev(ConsoleEntry *pCE);
int VirtDev(ConsoleEntry *pCE);
int AnnexConnect(ConsoleEntry *pCE);
int AnnexDev(ConsoleEntry *pCE);
void ConsDown(ConsoleEntry *pCE, fd_set *pfdSet);
void ConsInit(ConsoleEntry *pCE, fd_set *pfdSet);

#endif
