// Test main of the module-side tests.
//
// These programs link the module (and the stand-in kernel) in, so the
// module cannot be unloaded and loaded afresh between two tests as the
// kernel loads it (tests/yex/reload_test.cpp does that with the loadable
// module): the state of Rx, of the cache manager and of the stand-in kernel
// is process-wide and outlives a test. Each test therefore runs in a
// process of its own, as ctest runs them: when a run selects more than one
// test, each is run in a child forked from the program's untouched start,
// one after the other, and the run fails when any of them fails.
//
// Death tests run in a fresh process ("threadsafe" style), since the
// stand-in kernel runs threads.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child.h"

namespace {

// The names of the tests the run's flags select, from gtest's own listing
// (made in a child, so that this process stays untouched).
bool selectedTests(std::vector<std::string> *names)
{
    fflush(stdout);
    const std::string failed = " (the child did not end normally)";
    std::string out = childtest::in_child([] {
        testing::internal::CaptureStdout();
        GTEST_FLAG_SET(list_tests, true);
        int r = RUN_ALL_TESTS();
        std::string listing = testing::internal::GetCapturedStdout();
        return r == 0 ? listing : std::string("?");
    });
    if (out.size() >= failed.size() && out.compare(out.size() - failed.size(), failed.size(), failed) == 0)
        return false;
    // "Suite." lines, each followed by its "  Test" lines (either may
    // carry a "  # parameter" comment)
    std::string suite;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(at, end - at);
        at = end + 1;
        if (line.empty())
            continue;
        bool test = line[0] == ' ';
        size_t b = line.find_first_not_of(' ');
        std::string name = line.substr(b, line.find(' ', b) - b);
        if (!test)
            suite = name;
        else if (!suite.empty())
            names->push_back(suite + name);
    }
    return !names->empty();
}

// Runs one test in a child forked from here: true when it passed.
bool runInChild(const std::string &name)
{
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "test main: cannot fork for %s: %s\n", name.c_str(), strerror(errno));
        return false;
    }
    if (pid == 0) {
        GTEST_FLAG_SET(filter, name);
        GTEST_FLAG_SET(repeat, 1);
        exit(RUN_ALL_TESTS());
    }
    int st;
    if (waitpid(pid, &st, 0) != pid)
        return false;
    if (WIFSIGNALED(st))
        fprintf(stderr, "[  CRASHED ] %s: signal %d\n", name.c_str(), WTERMSIG(st));
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<std::string> names;
    // (YEX_TESTS_IN_ONE_PROCESS=1 runs them all in this process, to see
    // what one test leaves to the next)
    const char *one = getenv("YEX_TESTS_IN_ONE_PROCESS");
    if (!GTEST_FLAG_GET(internal_run_death_test).empty() || GTEST_FLAG_GET(list_tests) ||
        (one && strcmp(one, "1") == 0) || !selectedTests(&names) || names.size() <= 1)
        return RUN_ALL_TESTS();

    int repeat = GTEST_FLAG_GET(repeat);
    std::vector<std::string> failed;
    int runs = 0;
    for (int round = 0; repeat < 0 || round < repeat; round++) {
        for (const std::string &name : names) {
            runs++;
            if (!runInChild(name))
                failed.push_back(name);
        }
    }
    printf("[==========] %d test runs, each in a process of its own: %d passed, %zu failed\n", runs,
           runs - (int)failed.size(), failed.size());
    for (const std::string &name : failed)
        printf("[  FAILED  ] %s\n", name.c_str());
    return failed.empty() ? 0 : 1;
}
