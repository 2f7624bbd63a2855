/*
 * daemon: detach the console server into the background.
 */
#include "console/daemon.h"
#include "console/server.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const int aiSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGALRM,
                                SIGTERM, SIGPIPE, SIGXCPU, SIGURG};

void Daemon(void (*pfHandler)(int), const fd_set *pfdKeep, int fDetach)
{
    if (fDetach) {
        fflush(stdout);
        fflush(stderr);
        switch (fork()) {
        case -1:
            fprintf(stderr, "%s: fork: %s\n", progname, strerror(errno));
            exit(1);
        case 0:
            break;
        default:
            exit(0);
        }
    }

    for (int fd = 0; fd < 256; ++fd) {
        if (pfdKeep != nullptr && FD_ISSET(fd, pfdKeep))
            continue;
        close(fd);
    }

    /* the first missing standard descriptor is opened, the rest copy it */
    int fdNull = -1;
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        if (fdNull == -1) {
            fdNull = open("/dev/null", O_RDWR);
            if (fdNull != -1 && fdNull != fd) {
                dup2(fdNull, fd);
                close(fdNull);
                fdNull = fd;
            }
        } else {
            dup2(fdNull, fd);
        }
    }

    if (fDetach)
        setsid();

    if (pfHandler == nullptr)
        return;
    for (int iSig : aiSignals) {
        struct sigaction saOld;
        if (sigaction(iSig, nullptr, &saOld) == -1)
            continue;
        if (!(saOld.sa_flags & SA_SIGINFO) && saOld.sa_handler == SIG_DFL) {
            struct sigaction saNew;
            memset(&saNew, 0, sizeof saNew);
            saNew.sa_handler = pfHandler;
            sigemptyset(&saNew.sa_mask);
            sigaction(iSig, &saNew, nullptr);
        }
    }
}
