// A minimal body of the SSH programs' logging interface for tests and the
// benchmark.  Messages go to standard error and are kept so that a test
// can look at them; fatal runs the cleanups and exits with 255.
#ifndef SSHCORE_TESTLOG_H
#define SSHCORE_TESTLOG_H

#include <string>
#include <vector>

#include "log.h"

// Every message logged so far, as "log: ...", "error: ...", "debug: ...".
std::vector<std::string> &testlog_lines(void);
void testlog_reset(void);
// Number of lines that contain text.
int testlog_count(const std::string &text);

#endif
