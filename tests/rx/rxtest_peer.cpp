/*
 * Runs the peer program as a child process whose standard output is a pipe, and learns its address
 * from the first line it prints. Starting forks, execs and waits for that line; a failure along
 * the way leaves pid at -1. The caller owns the process and the pipe's read end until it stops the
 * peer.
 */
#include "tests/rx/rxtest_peer.h"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/rx/rxtest.h"

RxTestPeer rxtest_StartPeer(const std::vector<std::string> &args)
{
    RxTestPeer peer;
    int fds[2];

    if (pipe(fds) != 0)
        return peer;
    std::vector<char *> argv;
    argv.push_back((char *)RXTEST_PEER_PATH);
    for (const auto &a : args)
        argv.push_back((char *)a.c_str());
    argv.push_back(NULL);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        /* only system calls between fork and exec: the parent has threads */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect no signal will come, so the changed parent
        // is checked for here.
        if (getppid() != parent)
            _exit(1);
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execv(RXTEST_PEER_PATH, argv.data());
        _exit(127);
    }
    // With the parent's copy of the write end closed, a peer that exits early gives end of file
    // and ends the loop below.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return peer;
    }
    peer.pid = pid;
    peer.out = fds[0];

    char line[128];
    size_t n = 0;
    // Only polls that time out are counted: 200 of 50 ms make the 10 seconds.
    for (int waited = 0; waited < 10000 && n < sizeof line - 1;) {
        struct pollfd p = {fds[0], POLLIN, 0};
        RxOutside out;
        if (poll(&p, 1, 50) <= 0) {
            waited += 50;
            continue;
        }
        // One byte at a time, so output after the newline stays in the pipe.
        if (read(fds[0], line + n, 1) != 1)
            break;
        if (line[n] == '\n')
            break;
        n++;
    }
    line[n] = 0;
    unsigned host = 0, port = 0;
    if (sscanf(line, "READY %x %u", &host, &port) != 2) {
        rxtest_StopPeer(&peer);
        return peer;
    }
    peer.host = (uint32_t)host;
    peer.port = (uint16_t)port;
    return peer;
}

void rxtest_StopPeer(RxTestPeer *peer)
{
    if (peer->pid > 0) {
        kill(peer->pid, SIGKILL);
        waitpid(peer->pid, NULL, 0);
    }
    if (peer->out >= 0)
        close(peer->out);
    peer->pid = -1;
    peer->out = -1;
}
