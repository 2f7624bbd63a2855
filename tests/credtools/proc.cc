/*
 * Starts child programs with fork and execv, collects what they print and how they ended, and adds
 * the file and timing helpers that go with that. The foreground runners apply the environment and
 * then setup in the child before exec, and return once it has ended. Background children are
 * started, watched and stopped through a pid the caller holds; it becomes -1 when the child has
 * been reaped, so a later stop does nothing.
 */
#include "proc.h"

#include "testsupport/pty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

namespace credtest {

namespace {

// Entries are split at the first '=', so "A=b=c" gives A the value "b=c" and "A=" an empty one. A
// later entry for the same name wins.
void apply_env(const std::vector<std::string> &env)
{
    for (const std::string &e : env) {
        size_t eq = e.find('=');
        if (eq == std::string::npos)
            unsetenv(e.c_str());
        else
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
}

// Called after apply_env, so a PATH given there already steers the search. The argument pointers
// borrow from argv, which must stay alive until execv.
[[noreturn]] void exec_or_die(const std::vector<std::string> &argv)
{
    std::string path = argv[0].find('/') != std::string::npos ? argv[0] : find_program(argv[0]);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(path.c_str(), args.data());
    // Descriptor 2 is the child's error channel by now, so the message reaches the caller in err.
    dprintf(2, "exec %s: %s\n", path.c_str(), strerror(errno));
    _exit(127);
}

// Reads whatever is ready on fd into s; false once the other end is gone.
bool drain(int fd, std::string &s)
{
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        s.append(buf, (size_t)n);
        return true;
    }
    // An interrupted or not yet ready read does not mean the end; the caller simply tries again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    return false;
}

} // namespace

void sleep_ms(int ms)
{
    // 1500 ms becomes 1 second and 500000000 ns, keeping the nanosecond field below one second.
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

pid_t spawn_background(const std::vector<std::string> &argv, const std::string &output)
{
    // The path and the argument array are built before the fork, leaving little but system calls
    // to the child.
    std::string path = argv[0].find('/') != std::string::npos ? argv[0] : find_program(argv[0]);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    // Both the parent and a failed fork leave here, with the child's pid or -1.
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0)
        dup2(null, 0);
    execv(path.c_str(), args.data());
    _exit(127);
}

bool wait_for_text(pid_t *pid, const std::string &file, const std::string &text)
{
    // 200 rounds of 50 ms make the ten seconds. The whole file is read anew in each round, so text
    // written in pieces is still found.
    for (int i = 0; i < 200; i++) {
        if (read_file(file).find(text) != std::string::npos)
            return true;
        if (waitpid(*pid, nullptr, WNOHANG) == *pid) {
            *pid = -1;
            return false;
        }
        sleep_ms(50);
    }
    return false;
}

void stop_background(pid_t *pid, int sig)
{
    // Besides skipping a reaped child, this keeps 0 and -1 from kill, where they would address a
    // whole group or all processes.
    if (*pid <= 0)
        return;
    kill(*pid, sig);
    for (int i = 0; i < 100; i++) {
        if (waitpid(*pid, nullptr, WNOHANG) == *pid) {
            *pid = -1;
            return;
        }
        sleep_ms(50);
    }
    // SIGKILL cannot be caught or ignored, so this wait needs no time limit.
    kill(*pid, SIGKILL);
    waitpid(*pid, nullptr, 0);
    *pid = -1;
}

std::string find_program(const std::string &name)
{
    std::string dirs = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    dirs += ":/usr/sbin:/sbin:/usr/local/sbin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos)
            colon = dirs.size();
        std::string candidate = dirs.substr(start, colon - start) + "/" + name;
        // An empty element, as in "/bin::/usr/bin", has colon equal to start and is passed over.
        if (colon > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = colon + 1;
    }
    return "";
}

ProcResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
               const std::function<void()> &setup, const std::string &input)
{
    int in[2], out[2], err[2];
    // Exec closes these descriptors, while the dup2 copies on 0 to 2 stay open. A child still
    // holding in[1] would never see the end of its input.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        apply_env(env);
        if (setup)
            setup();
        exec_or_die(argv);
    }
    // With the parent's copies of the write ends open, the loop below would never see a hang-up.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A child that ends without reading its input now makes write fail instead of killing the test
    // program.
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) {
        ssize_t n = write(in[1], input.data(), input.size());
        (void)n;
    }
    close(in[1]);
    ProcResult r;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        // Both pipes are watched together so that a child filling one cannot stall while the other
        // is read. poll skips a negative descriptor, which retires a closed stream.
        struct pollfd p[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            break;
        if (out_open && (p[0].revents & (POLLIN | POLLHUP | POLLERR)))
            out_open = drain(out[0], r.out);
        if (err_open && (p[1].revents & (POLLIN | POLLHUP | POLLERR)))
            err_open = drain(err[0], r.err);
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = testsupport::exit_code(status);
    return r;
}

ProcResult run_pty(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   const std::vector<PtyStep> &steps, const std::function<void()> &setup)
{
    testsupport::Pty pty;
    if (!pty.Start([&] {
            apply_env(env);
            if (setup)
                setup();
            exec_or_die(argv);
        }))
        throw std::runtime_error("pseudo-terminal");
    // A text that never appears ends the typing but is no error here; the caller still gets the
    // status and the output so far.
    for (const PtyStep &step : steps) {
        if (!pty.Expect(step.expect))
            break;
        pty.Send(step.type + "\n");
    }
    ProcResult r;
    r.status = pty.Wait();
    r.out = pty.Out();
    r.err = pty.Err();
    return r;
}

void write_file(const std::string &path, const std::string &content, int mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::runtime_error("open " + path + ": " + strerror(errno));
    if (write(fd, content.data(), content.size()) != (ssize_t)content.size()) {
        close(fd);
        throw std::runtime_error("write " + path);
    }
    // The umask trims the mode given to open, and an existing file keeps its old one, so the mode
    // is set again.
    fchmod(fd, (mode_t)mode);
    close(fd);
}

// A file that cannot be opened reads as empty, which lets wait_for_text poll before the file
// exists.
std::string read_file(const std::string &path)
{
    std::string s;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return s;
    while (drain(fd, s)) {
    }
    close(fd);
    return s;
}

} // namespace credtest
