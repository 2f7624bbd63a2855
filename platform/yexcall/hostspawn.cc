// Starting and stopping a module host program, for tests and scripts.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "yexcall.h"

// Runs a host program as a child process and stops it again. The start call forks and execs the
// program with a pipe on descriptor 3, then blocks until the child reports READY there or the pipe
// ends. The pid it returns belongs to the caller, who passes it to the stop call, which signals
// the child and reaps it.
extern "C" pid_t yexcall_start_host(const char *program, const char *module_path, const char *socket_path)
{
    return yexcall_start_host_with(program, module_path, socket_path, nullptr);
}

extern "C" pid_t yexcall_start_host_with(const char *program, const char *module_path, const char *socket_path,
                                         const char *const *more)
{
    std::vector<const char *> argv = {program, "-s", socket_path, "-m", module_path, "-r", "3"};
    for (; more && *more; more++)
        argv.push_back(*more);
    argv.push_back(nullptr);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return -1;
    }
    // dup2 clears close-on-exec on the new descriptor, but dup2(3, 3) would change nothing, so a
    // pipe end already at 3 has the flag cleared by hand.
    if (pid == 0) {
        // The ready pipe is the child's descriptor 3.
        if (p[1] == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(p[1], 3) < 0)
            _exit(127);
        execv(program, const_cast<char *const *>(argv.data()));
        fprintf(stderr, "yexcall: cannot run %s: %s\n", program, strerror(errno));
        _exit(127);
    }
    // With the parent's copy open, a child that dies early would never give end of file below.
    close(p[1]);
    char line[16] = {0};
    size_t got = 0;
    while (got < sizeof line - 1) {
        ssize_t r = read(p[0], line + got, sizeof line - 1 - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    close(p[0]);
    if (strncmp(line, "READY\n", 6) != 0) {
        int st;
        kill(pid, SIGTERM);
        waitpid(pid, &st, 0);
        return -1;
    }
    return pid;
}

extern "C" int yexcall_stop_host(pid_t pid)
{
    int st = -1;
    if (kill(pid, SIGTERM) != 0)
        return -1;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
}
