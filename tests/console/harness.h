/*
 * Test harness for the console client: runs the test console server,
 * and runs the client in a private mount and host-name namespace where
 * a services file of the test's own names the "ravelin" port (the
 * machine's /etc/services is never touched), either on pipes or on a
 * real pseudo-terminal.
 */
#ifndef TESTS_CONSOLE_HARNESS_H
#define TESTS_CONSOLE_HARNESS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "testsupport/pty.h"
#include "testsupport/tempdir.h"

namespace cons {

/* A temporary directory, removed with everything in it. */
class TempDir : public testsupport::TempDir {
public:
    TempDir() : testsupport::TempDir("constest") {}
    const std::string &Path() const { return path(); }
    /* Writes sText into the file sName of the directory; its path. */
    std::string File(const std::string &sName, const std::string &sText) const;
};

class Server {
public:
    ~Server() { Stop(); }
    /* Starts the server on sConfig ("logdir" and "settle 0" are added);
     * false with a test failure when it does not get ready. */
    bool Start(const std::string &sConfig);
    void Stop();
    void Kill();
    int Master() const { return iMaster; }
    int Group(size_t i) const { return aiGroups.at(i); }
    pid_t Pid() const { return pid; }
    const std::string &Dir() const { return dir.Path(); }
    bool Running();

private:
    TempDir dir;
    pid_t pid = -1;
    int iMaster = 0;
    std::vector<int> aiGroups;
};

/* Where the client runs. */
struct Ns {
    int iPort = 0;                       /* "ravelin" port */
    std::string sServices;               /* whole services file, if set */
    std::string sHostname = "alpha.lab.example";
    std::vector<std::string> asEnv;      /* extra NAME=VALUE */
    std::string sPasswd;                 /* a passwd file, if set */
};

struct Result {
    int iCode = -1;                      /* exit code, or 128 + signal */
    std::string sOut, sErr;
};

/* Runs the client with pipes: sInput on its standard input. */
Result RunClient(const std::vector<std::string> &asArgs, const Ns &ns,
           const std::string &sInput = "");

/* The client on a pseudo-terminal: standard input and output are the
 * terminal, standard error is a pipe. */
class Pty : public testsupport::Pty {
public:
    bool Start(const std::vector<std::string> &asArgs, const Ns &ns);

private:
    TempDir dir;
};

/* A TCP socket bound to a free loopback port, listening when asked
 * (a connect to one that is not listening is refused). */
int LoopbackSocket(bool fListen, int *piPort);

/* Path of the built client. */
const char *ClientPath();

}  // namespace cons

#endif
