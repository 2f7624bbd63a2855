/*
 * Runs a program on a pseudo-terminal and lets a test type to it, wait for its output and collect
 * its exit status. Start forks the program and keeps the master, the slave and the read end of the
 * error pipe. Output is gathered only while Pump runs, so the waiting methods and a blocked Send
 * call it over and over to keep the program from stalling on a full terminal or pipe. fDone
 * records that the process has been reaped, after which its pid must not be signalled or waited
 * for.
 */
#include "testsupport/pty.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace testsupport {

int exit_code(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A program killed by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

namespace {

// sBuf grows while fPump runs, and each search starts again at uMark, so text split over two reads
// is still found. A match moves uMark past itself; expecting the same text twice needs it printed
// twice.
bool ExpectIn(const std::string &sText, int iSecs, const std::string &sBuf, size_t &uMark,
              const std::function<void(int)> &fPump)
{
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(iSecs);
    for (;;) {
        size_t u = sBuf.find(sText, uMark);
        if (u != std::string::npos) {
            uMark = u + sText.size();
            return true;
        }
        if (std::chrono::steady_clock::now() >= tEnd)
            return false;
        fPump(50);
    }
}

} // namespace

Pty::~Pty()
{
    // Once reaped, the pid may belong to another process, so it is killed only while fDone is
    // false.
    if (pid > 0 && !fDone) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (int fd : {fdMaster, fdSlave, fdErr})
        if (fd >= 0)
            close(fd);
}

bool Pty::Start(const std::function<void()> &child)
{
    struct winsize ws = {24, 80, 0, 0};
    if (openpty(&fdMaster, &fdSlave, nullptr, nullptr, &ws) == -1)
        return false;
    tcgetattr(fdSlave, &tiBefore);
    int afErr[2];
    if (pipe(afErr) == -1)
        return false;
    pid = fork();
    if (pid == 0) {
        // The child must lead a new session without a terminal before TIOCSCTTY can make the slave
        // its controlling terminal.
        setsid();
        ioctl(fdSlave, TIOCSCTTY, 0);
        dup2(fdSlave, 0);
        dup2(fdSlave, 1);
        dup2(afErr[1], 2);
        for (int fd : {fdMaster, fdSlave, afErr[0], afErr[1]})
            close(fd);
        child();
        _exit(127);
    }
    // While the parent held this write end, fdErr could not report an end of file. The slave stays
    // open here for reading the terminal's settings later.
    close(afErr[1]);
    fdErr = afErr[0];
    // Without this the read loops in Pump would block once the waiting output is used up.
    fcntl(fdMaster, F_SETFL, O_NONBLOCK);
    fcntl(fdErr, F_SETFL, O_NONBLOCK);
    return pid > 0;
}

void Pty::Pump(int iMillis)
{
    struct pollfd apfd[2] = {{fdMaster, POLLIN, 0}, {fdErr, POLLIN, 0}};
    if (poll(apfd, 2, iMillis) <= 0)
        return;
    char ac[4096];
    ssize_t n;
    while ((n = read(fdMaster, ac, sizeof ac)) > 0)
        sOut.append(ac, (size_t)n);
    while ((n = read(fdErr, ac, sizeof ac)) > 0)
        sErr.append(ac, (size_t)n);
}

bool Pty::Expect(const std::string &sText, int iSecs)
{
    bool f = ExpectIn(sText, iSecs, sOut, uOutMark, [this](int i) { Pump(i); });
    if (!f)
        ADD_FAILURE() << "terminal never showed \"" << sText << "\"; it showed:\n"
                      << sOut << "\nstandard error:\n" << sErr;
    return f;
}

bool Pty::ExpectErr(const std::string &sText, int iSecs)
{
    bool f = ExpectIn(sText, iSecs, sErr, uErrMark, [this](int i) { Pump(i); });
    if (!f)
        ADD_FAILURE() << "standard error never showed \"" << sText << "\"; it showed:\n"
                      << sErr;
    return f;
}

void Pty::Send(const std::string &sBytes)
{
    size_t n = 0;
    while (n < sBytes.size()) {
        ssize_t r = write(fdMaster, sBytes.data() + n, sBytes.size() - n);
        if (r <= 0) {
            // The terminal takes no more input for now, perhaps because the program is itself
            // stuck writing; draining its output lets both go on.
            Pump(20);
            continue;
        }
        n += (size_t)r;
    }
}

int Pty::Wait(int iSecs)
{
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(iSecs);
    while (!fDone) {
        if (waitpid(pid, &iStatus, WNOHANG) == pid) {
            fDone = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= tEnd) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            fDone = true;
            ADD_FAILURE() << "program did not end; terminal:\n" << sOut << "\nstderr:\n" << sErr;
            return -1;
        }
        Pump(20);
    }
    // Output written just before the exit may still be waiting in the terminal or the pipe.
    for (int i = 0; i < 5; ++i)
        Pump(10);
    return exit_code(iStatus);
}

bool Pty::WaitStopped(int iSecs)
{
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(iSecs);
    while (std::chrono::steady_clock::now() < tEnd) {
        int iSt;
        pid_t r = waitpid(pid, &iSt, WNOHANG | WUNTRACED);
        if (r == pid && WIFSTOPPED(iSt))
            return true;
        // The program ended and did not stop. This call has reaped it, so the status is kept for
        // Wait.
        if (r == pid) {
            fDone = true;
            iStatus = iSt;
            return false;
        }
        Pump(20);
    }
    return false;
}

void Pty::Continue()
{
    kill(pid, SIGCONT);
}

void Pty::Resize(int iRows, int iCols)
{
    struct winsize ws = {(unsigned short)iRows, (unsigned short)iCols, 0, 0};
    ioctl(fdMaster, TIOCSWINSZ, &ws);
}

bool Pty::Restored()
{
    struct termios ti;
    if (tcgetattr(fdSlave, &ti) == -1)
        return false;
    return ti.c_iflag == tiBefore.c_iflag && ti.c_oflag == tiBefore.c_oflag &&
           ti.c_cflag == tiBefore.c_cflag && ti.c_lflag == tiBefore.c_lflag &&
           memcmp(ti.c_cc, tiBefore.c_cc, sizeof ti.c_cc) == 0;
}

bool Pty::IsRaw()
{
    struct termios ti;
    return tcgetattr(fdSlave, &ti) == 0 && !(ti.c_lflag & (ICANON | ECHO | ISIG)) &&
           !(ti.c_oflag & OPOST);
}

} // namespace testsupport
