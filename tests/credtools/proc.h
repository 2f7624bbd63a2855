// Running programs from the credential-tool tests: plain pipes or a real
// pseudo-terminal, with temporary directories that clean up after
// themselves.
#ifndef TESTS_CREDTOOLS_PROC_H
#define TESTS_CREDTOOLS_PROC_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/port.h"
#include "testsupport/tempdir.h"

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
// terminal.  Each step waits (up to ten seconds) for the text to appear on
// the terminal, then types the line and a newline.  Standard error goes to
// a pipe of its own (err); everything the terminal shows is in out.
struct PtyStep {
    std::string expect;
    std::string type;
};
ProcResult run_pty(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   const std::vector<PtyStep> &steps, const std::function<void()> &setup = {});

// A server of a test, in the background: standard output and error go to
// the file output, standard input is /dev/null, and it is killed when the
// test program ends.  The process id, or -1.
pid_t spawn_background(const std::vector<std::string> &argv, const std::string &output);
// Waits up to ten seconds until the file holds the text.  False when the
// time is up or the process ended first (then *pid becomes -1).
bool wait_for_text(pid_t *pid, const std::string &file, const std::string &text);
// Sends sig, waits up to five seconds for the end, then kills; *pid -1.
void stop_background(pid_t *pid, int sig);
void sleep_ms(int ms);

// Full path of a program on PATH or in /usr/sbin and /sbin; empty when absent.
std::string find_program(const std::string &name);

using testsupport::TempDir;
using testsupport::remove_tree;

void write_file(const std::string &path, const std::string &content, int mode = 0644);
std::string read_file(const std::string &path);

using testsupport::free_loopback_port;

} // namespace credtest

#endif
