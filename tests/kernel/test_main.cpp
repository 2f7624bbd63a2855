// Test main of the module-side tests: death tests run in a fresh process
// ("threadsafe" style), since the stand-in kernel runs threads.
//
// The module's state (and the stand-in kernel's) is process-wide: a module
// is started once per load, so each test wants a process of its own. ctest
// runs each test alone; when more than one test is selected here (the
// binary run by hand), each runs in a child process of its own, one after
// the other, and the run fails when any of them does.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const ONE_TEST_ENV = "KTEST_ONE_TEST";

// Runs this program with args (and the setting that makes it run its tests
// itself); its standard output in *out when out is given. Its exit status.
int runSelf(const std::vector<std::string> &args, std::string *out)
{
    int p[2] = {-1, -1};
    if (out && pipe(p) != 0)
        return -1;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (out) {
            dup2(p[1], 1);
            close(p[0]);
            close(p[1]);
        }
        setenv(ONE_TEST_ENV, "1", 1);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    if (out) {
        close(p[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0)
            out->append(buf, (size_t)n);
        close(p[0]);
    }
    int st = -1;
    if (pid < 0 || waitpid(pid, &st, 0) < 0)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

// The full names of the tests the arguments select, as the program lists them.
std::vector<std::string> selected(const std::vector<std::string> &args)
{
    std::vector<std::string> list = args;
    list.push_back("--gtest_list_tests");
    std::string text, suite;
    std::vector<std::string> names;
    if (runSelf(list, &text) != 0)
        return names;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        bool indented = line.compare(0, 2, "  ") == 0;
        std::string word = line.substr(line.find_first_not_of(' ') == std::string::npos ? line.size()
                                                                                       : line.find_first_not_of(' '));
        word = word.substr(0, word.find_first_of(" \t"));
        if (word.empty())
            continue;
        if (!indented)
            suite = word;
        else
            names.push_back(suite + word);
    }
    return names;
}

} // namespace

int main(int argc, char **argv)
{
    // every argument as given: a later --gtest_filter overrides one of them
    std::vector<std::string> args(argv, argv + argc);
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (getenv(ONE_TEST_ENV) != nullptr || GTEST_FLAG_GET(list_tests) ||
        !GTEST_FLAG_GET(internal_run_death_test).empty())
        return RUN_ALL_TESTS();
    std::vector<std::string> names = selected(args);
    if (names.size() <= 1)
        return RUN_ALL_TESTS();
    std::vector<std::string> failed;
    for (const std::string &name : names) {
        std::vector<std::string> one = args;
        one.push_back("--gtest_filter=" + name);
        if (runSelf(one, nullptr) != 0)
            failed.push_back(name);
    }
    printf("[==========] %zu tests, each in a process of its own: %zu failed\n", names.size(), failed.size());
    for (const std::string &name : failed)
        printf("[  FAILED  ] %s\n", name.c_str());
    return failed.empty() ? 0 : 1;
}
