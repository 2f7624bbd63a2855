// Runs a check in a child process of its own, for tests whose process must
// change its ids, groups or PAG without the test process keeping them.
// Header-only: the programs' tests include it too.
#pragma once
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace childtest {

// Runs fn in a child process; fn returns "" when all is well, else what
// went wrong, which the parent gets back.
inline std::string in_child(const std::function<std::string()> &fn)
{
    int p[2];
    if (pipe(p) != 0)
        return "no pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string r = fn();
        _exit(write(p[1], r.data(), r.size()) < 0 ? 2 : 0);
    }
    close(p[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(p[0]);
    int st;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        out += " (the child did not end normally)";
    return out;
}

} // namespace childtest
