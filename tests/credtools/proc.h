// Running programs from the credential-tool tests: plain pipes or a real
// pseudo-terminal, with temporary directories that clean up after
// themselves.
#ifndef TESTS_CREDTOOLS_PROC_H
#define TESTS_CREDTOOLS_PROC_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace credtest {

struct ProcResult {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs argv[0] (searched on PATH and the sbin directories) with argv; env
// entries "NAME=value" are set and "NAME" alone removes NAME.  setup runs
// in the child just before exec.  Standard input is input, or /dev/null.
ProcResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
               const std::function<void()> &setup = {}, const std::string &input = "");

// Runs a program on a new pseudo-terminal that becomes its controlling
// terminal.  Each step waits (up to a few seconds) for the text to appear on
// the terminal, then types the line and a newline.  Standard error goes to a
// pipe of its own (err); everything the terminal shows is in out.
struct PtyStep {
    std::string expect;
    std::string type;
};
ProcResult run_pty(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   const std::vector<PtyStep> &steps, const std::function<void()> &setup = {});

// Full path of a program on PATH or in /usr/sbin and /sbin; empty when absent.
std::string find_program(const std::string &name);

// A directory under TMPDIR (or /tmp) removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string &tag);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void remove_tree(const std::string &path);
void write_file(const std::string &path, const std::string &content, int mode = 0644);
std::string read_file(const std::string &path);

// A port free for both UDP and TCP on 127.0.0.1.
int free_loopback_port();

} // namespace credtest

#endif
