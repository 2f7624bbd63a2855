// A program driven on a real pseudo-terminal, as a person at a terminal
// would: the terminal is its controlling terminal, standard input and
// output; standard error is a pipe of its own.
#ifndef TESTSUPPORT_PTY_H
#define TESTSUPPORT_PTY_H

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>

namespace testsupport {

// A wait status as a number: the exit code, 128 + the signal that ended
// the process, or -1.
int exit_code(int status);

class Pty {
public:
    Pty() = default;
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    // Runs child in a new process on the terminal; child execs the program
    // (or ends the process).
    bool Start(const std::function<void()> &child);
    // Waits (at most iSecs) until sText appears after what earlier calls
    // matched; a test failure when it does not. (The limits of these waits
    // only turn a hang into a failure: a loaded machine can be slow.)
    bool Expect(const std::string &sText, int iSecs = 60);
    bool ExpectErr(const std::string &sText, int iSecs = 60);
    void Send(const std::string &sBytes);
    // Exit code (128 + signal for a signal), or -1 after killing a
    // program that did not end.
    int Wait(int iSecs = 60);
    // Waits for the program to stop (job control).
    bool WaitStopped(int iSecs = 60);
    void Continue();
    // Gives the terminal a new size (its foreground group gets SIGWINCH).
    void Resize(int iRows, int iCols);
    // The terminal's settings now equal those before the program ran.
    bool Restored();
    bool IsRaw();
    const std::string &Out() const { return sOut; }
    const std::string &Err() const { return sErr; }
    pid_t Pid() const { return pid; }

private:
    void Pump(int iMillis);
    pid_t pid = -1;
    int fdMaster = -1, fdSlave = -1, fdErr = -1;
    struct termios tiBefore;
    std::string sOut, sErr;
    size_t uOutMark = 0, uErrMark = 0;
    int iStatus = 0;
    bool fDone = false;
};

} // namespace testsupport

#endif
