/*
 * Runs a console server and client programs as child processes and collects what they print and
 * how they end. Each client gets its own mount and host name namespaces, where generated files are
 * bound over the /etc name databases, so that look-ups use test data. Prepare writes those files
 * and builds the arguments and environment before the fork; ExecClient then mounts them and execs
 * in the child. RunClient works through pipes, while Pty::Start hands the same child code to
 * testsupport. Server's methods share pid, where zero or less means there is no child to signal or
 * reap.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>

extern char **environ;

namespace cons {

const char *ClientPath()
{
    return CONSOLE_CLIENT_PATH;
}

// The port is left at zero, so bind picks a free one and getsockname reads it back. Without
// fListen the port is taken but accepts no connections. The caller must close the descriptor.
int LoopbackSocket(bool fListen, int *piPort)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd == -1 || bind(fd, (struct sockaddr *)&sa, sizeof sa) == -1 ||
        (fListen && listen(fd, 4) == -1))
        ADD_FAILURE() << "loopback socket: " << strerror(errno);
    socklen_t l = sizeof sa;
    getsockname(fd, (struct sockaddr *)&sa, &l);
    *piPort = ntohs(sa.sin_port);
    return fd;
}

std::string TempDir::File(const std::string &sName, const std::string &sText) const
{
    std::string sFile = file(sName);
    std::ofstream(sFile, std::ios::binary) << sText;
    return sFile;
}

// Polls every 20 ms. True means the child has been reaped and *piStatus is set; false covers both
// a timeout and a waitpid error.
static bool WaitExit(pid_t pid, int *piStatus, int iSecs)
{
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(iSecs);
    while (std::chrono::steady_clock::now() < tEnd) {
        pid_t r = waitpid(pid, piStatus, WNOHANG);
        if (r == pid)
            return true;
        if (r == -1)
            return false;
        usleep(20000);
    }
    return false;
}

/* ------------------------------------------------------------------ */

bool Server::Start(const std::string &sConfig)
{
    std::string sFile = dir.File("config", "logdir " + dir.Path() + "\nsettle 0\n" + sConfig);
    int afd[2];
    if (pipe(afd) == -1)
        return false;
    pid = fork();
    if (pid == 0) {
        dup2(afd[1], 1);
        close(afd[0]);
        close(afd[1]);
        execl(CONSOLESERVER_PATH, "consoleserver", "-f", sFile.c_str(), (char *)nullptr);
        _exit(127);
    }
    // The parent's write end must go, or read would never see end of file when the server dies
    // before printing its line.
    close(afd[1]);
    std::string sLine;
    struct pollfd p = {afd[0], POLLIN, 0};
    // The ready line may arrive in pieces. The 10 seconds limit each wait, not the whole loop.
    while (sLine.find('\n') == std::string::npos) {
        if (poll(&p, 1, 10000) <= 0)
            break;
        char ac[256];
        ssize_t n = read(afd[0], ac, sizeof ac);
        if (n <= 0)
            break;
        sLine.append(ac, (size_t)n);
    }
    close(afd[0]);
    // For example, "ready 4000 4001 4002" sets iMaster to 4000 and adds 4001 and 4002 to aiGroups.
    std::istringstream is(sLine);
    std::string sWord;
    is >> sWord;
    if (sWord != "ready") {
        ADD_FAILURE() << "console server did not start: " << sLine;
        return false;
    }
    is >> iMaster;
    int i;
    while (is >> i)
        aiGroups.push_back(i);
    return true;
}

void Server::Stop()
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int iStatus;
    if (!WaitExit(pid, &iStatus, 10)) {
        kill(pid, SIGKILL);
        waitpid(pid, &iStatus, 0);
    }
    // Clearing pid makes a second call do nothing and keeps a reused process number from being
    // signalled.
    pid = -1;
}

void Server::Kill()
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// This also reaps: once the child has ended, pid is cleared and a later Stop has nothing to do.
bool Server::Running()
{
    if (pid <= 0)
        return false;
    int iStatus;
    if (waitpid(pid, &iStatus, WNOHANG) == pid) {
        pid = -1;
        return false;
    }
    return true;
}

/* ------------------------------------------------------------------ */

static std::string HostsFile(const Ns &ns)
{
    // "a.lab.example" gives "a"; a name without a dot is kept whole, since find then returns npos.
    std::string sShort = ns.sHostname.substr(0, ns.sHostname.find('.'));
    return "127.0.0.1\tlocalhost\n"
           "127.0.0.1\t" + ns.sHostname + " " + sShort + "\n"
           "127.0.0.2\thostb.lab.example hostb\n"
           "127.0.0.3\thostc.other.example hostc\n";
}

/* Everything the child needs, made before the fork. */
struct Prepared {
    std::string sServices, sHosts, sNsswitch, sPasswd;
    std::vector<std::string> asArgs, asEnv;
    // These point into the strings of asArgs and asEnv, which must not change once the pointers
    // are taken.
    std::vector<char *> apcArgv, apcEnvp;
};

static void Prepare(Prepared &p, const TempDir &dir, const std::vector<std::string> &asArgs,
                    const Ns &ns)
{
    p.sServices = dir.File("services", !ns.sServices.empty()
                                           ? ns.sServices
                                           : "ravelin\t" + std::to_string(ns.iPort) + "/tcp\n");
    p.sHosts = dir.File("hosts", HostsFile(ns));
    /* files only: no name look-up leaves the machine */
    p.sNsswitch = dir.File("nsswitch.conf", "passwd: files\ngroup: files\nhosts: files\n"
                                            "services: files\n");
    if (!ns.sPasswd.empty())
        p.sPasswd = dir.File("passwd", ns.sPasswd);
    p.asArgs.push_back("console");
    p.asArgs.insert(p.asArgs.end(), asArgs.begin(), asArgs.end());
    for (char **pp = environ; *pp != nullptr; ++pp) {
        std::string s = *pp;
        std::string sName = s.substr(0, s.find('='));
        // An inherited CONSOLE is dropped so that the tester's own setting cannot reach the
        // client; ns.asEnv can still supply one.
        bool fOver = sName == "CONSOLE";
        // An entry such as "TERM=vt100" removes the inherited TERM, so the name does not appear
        // twice.
        for (const std::string &e : ns.asEnv)
            fOver = fOver || e.substr(0, e.find('=')) == sName;
        if (!fOver)
            p.asEnv.push_back(s);
    }
    for (const std::string &e : ns.asEnv)
        p.asEnv.push_back(e);
    // Pointers are taken only after the vectors are complete, because growth could move the
    // strings.
    for (std::string &s : p.asArgs)
        p.apcArgv.push_back(s.data());
    p.apcArgv.push_back(nullptr);
    for (std::string &s : p.asEnv)
        p.apcEnvp.push_back(s.data());
    p.apcEnvp.push_back(nullptr);
}

/* In the child: private mounts and host name, then the client. */
[[noreturn]] static void ExecClient(Prepared &p, const Ns &ns)
{
    // The order matters: mounts are made private before the binds, so these do not spread to the
    // parent namespace. The chain stops at the first failure, leaving its errno for the message.
    if (unshare(CLONE_NEWNS | CLONE_NEWUTS) == -1 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1 ||
        mount(p.sServices.c_str(), "/etc/services", nullptr, MS_BIND, nullptr) == -1 ||
        mount(p.sHosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == -1 ||
        mount(p.sNsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == -1 ||
        (!p.sPasswd.empty() &&
         mount(p.sPasswd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == -1) ||
        sethostname(ns.sHostname.data(), ns.sHostname.size()) == -1) {
        dprintf(2, "harness: cannot make the client's namespace: %s\n", strerror(errno));
        // 126 marks a failed set-up, 127 a failed exec.
        _exit(126);
    }
    execve(ClientPath(), p.apcArgv.data(), p.apcEnvp.data());
    dprintf(2, "harness: exec %s: %s\n", ClientPath(), strerror(errno));
    _exit(127);
}

Result RunClient(const std::vector<std::string> &asArgs, const Ns &ns, const std::string &sInput)
{
    TempDir dir;
    Prepared p;
    Prepare(p, dir, asArgs, ns);
    int afIn[2], afOut[2], afErr[2];
    Result r;
    if (pipe(afIn) == -1 || pipe(afOut) == -1 || pipe(afErr) == -1)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(afIn[0], 0);
        dup2(afOut[1], 1);
        dup2(afErr[1], 2);
        // The child must also drop its copy of afIn[1], or its standard input would never reach
        // end of file.
        for (int fd : {afIn[0], afIn[1], afOut[0], afOut[1], afErr[0], afErr[1]})
            close(fd);
        ExecClient(p, ns);
    }
    close(afIn[0]);
    close(afOut[1]);
    close(afErr[1]);
    // A client that exits without reading its input then makes write fail, where SIGPIPE would
    // kill the test program.
    signal(SIGPIPE, SIG_IGN);
    (void)!write(afIn[1], sInput.data(), sInput.size());
    close(afIn[1]);

    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    struct pollfd apfd[2] = {{afOut[0], POLLIN, 0}, {afErr[0], POLLIN, 0}};
    int nOpen = 2;
    while (nOpen > 0 && std::chrono::steady_clock::now() < tEnd) {
        // The short timeout lets the loop check the deadline even when the client is silent.
        if (poll(apfd, 2, 200) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe with no data left may report POLLHUP alone; read then returns 0 and
            // the stream is retired.
            if (apfd[i].fd < 0 || !(apfd[i].revents & (POLLIN | POLLHUP)))
                continue;
            char ac[4096];
            ssize_t n = read(apfd[i].fd, ac, sizeof ac);
            if (n <= 0) {
                close(apfd[i].fd);
                // poll skips negative descriptors, so the other stream can go on alone.
                apfd[i].fd = -1;
                --nOpen;
                continue;
            }
            (i == 0 ? r.sOut : r.sErr).append(ac, (size_t)n);
        }
    }
    for (auto &a : apfd)
        if (a.fd >= 0)
            close(a.fd);
    int iStatus;
    // This wait comes on top of the 20 seconds for output. On a timeout the result still carries
    // the text read so far.
    if (!WaitExit(pid, &iStatus, 60)) {
        kill(pid, SIGKILL);
        waitpid(pid, &iStatus, 0);
        ADD_FAILURE() << "client did not end";
        return r;
    }
    r.iCode = testsupport::exit_code(iStatus);
    return r;
}

/* ------------------------------------------------------------------ */

bool Pty::Start(const std::vector<std::string> &asArgs, const Ns &ns)
{
    Prepared p;
    Prepare(p, dir, asArgs, ns);
    // The callback never returns, since ExecClient ends in execve or _exit, so it must run in a
    // child process.
    return testsupport::Pty::Start([&] { ExecClient(p, ns); });
}

}  // namespace cons
