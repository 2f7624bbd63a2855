/* The test cell's process, seen from a test. */
#include "tests/cell/cellproc.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/rx/rxtest.h"

namespace {

/* a line from fd, waiting up to ms (outside the kernel) */
bool readLine(int fd, std::string *line, int ms)
{
    line->clear();
    // Only polls that bring nothing add to waited, so ms limits the idle time and not the whole
    // read: 15000 allows 750 empty polls.
    for (int waited = 0; waited < ms;) {
        struct pollfd p = {fd, POLLIN, 0};
        int r;
        {
            RxOutside out;
            r = poll(&p, 1, 20);
        }
        if (r <= 0) {
            waited += 20;
            continue;
        }
        char c;
        // One byte at a time, so nothing beyond the newline is taken from the pipe and lost to the
        // next call. End of file, when the cell has exited, gives false.
        if (read(fd, &c, 1) != 1)
            return false;
        if (c == '\n')
            return true;
        *line += c;
    }
    return false;
}

}  // namespace

bool TestCell::start(const std::vector<std::string> &args)
{
    int toCell[2], fromCell[2];
    if (pipe(toCell) != 0)
        return false;
    if (pipe(fromCell) != 0) {
        close(toCell[0]);
        close(toCell[1]);
        return false;
    }
    const char *path = program.empty() ? YEXCELL_PATH : program.c_str();
    // Built before the fork, since the child may not allocate memory.
    std::vector<char *> argv;
    argv.push_back((char *)path);
    for (const auto &a : args)
        argv.push_back((char *)a.c_str());
    argv.push_back(NULL);
    pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
        /* only system calls between fork and exec: the parent has threads */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no signal would come; the changed parent ID
        // shows it.
        if (getppid() != parent)
            _exit(1);
        dup2(toCell[0], 0);
        dup2(fromCell[1], 1);
        close(toCell[0]);
        close(toCell[1]);
        close(fromCell[0]);
        close(fromCell[1]);
        execv(path, argv.data());
        _exit(127);
    }
    // The parent must drop the child's ends, or its read would never see end of file after the
    // cell dies.
    close(toCell[0]);
    close(fromCell[1]);
    in = toCell[1];
    out = fromCell[0];
    if (pid < 0) {
        stop();
        return false;
    }
    std::string line;
    unsigned h = 0;
    int fs = 0, vl = 0;
    if (!readLine(out, &line, 15000) || sscanf(line.c_str(), "READY %x %d %d", &h, &fs, &vl) != 3) {
        stop();
        return false;
    }
    host = h;
    // The ports arrive as plain decimal numbers and are swapped here; the hex host is stored as
    // printed.
    fsPort = htons((uint16_t)fs);
    vlPort = htons((uint16_t)vl);
    return true;
}

std::string TestCell::cmd(const std::string &line)
{
    if (pid <= 0)
        return "";
    std::string l = line + "\n";
    if (write(in, l.data(), l.size()) != (ssize_t)l.size())
        return "";
    std::string answer;
    if (!readLine(out, &answer, 30000))
        return "";
    return answer;
}

void TestCell::stop()
{
    if (pid > 0) {
        if (in >= 0 && write(in, "quit\n", 5) == 5) {
            // The cell gets 200 waits of 5 ms, about a second, to leave by itself before SIGKILL.
            for (int i = 0; i < 200; i++) {
                if (waitpid(pid, NULL, WNOHANG) == pid) {
                    pid = -1;
                    break;
                }
                RxOutside out;
                usleep(5000);
            }
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, NULL, 0);
        }
    }
    // Resetting everything lets stop run again, as it does from the destructor.
    pid = -1;
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    in = out = -1;
}
