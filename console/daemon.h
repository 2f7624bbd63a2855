/*
 * daemon: detaching the console server into the background.
 */
#ifndef CONSOLE_DAEMON_H
#define CONSOLE_DAEMON_H

#include <sys/select.h>

/* Closes every descriptor below 256 not in pfdKeep (none kept when it is
 * null), puts /dev/null on any of 0-2 left closed, and installs pfHandler
 * for the server's signals where they still have their default action.
 * With fDetach the caller continues in a child in a new session. */
void Daemon(void (*pfHandler)(int), const fd_set *pfdKeep, int fDetach);

#endif
