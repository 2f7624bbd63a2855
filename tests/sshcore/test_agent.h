// An authentication agent for the tests (the agent is outside the system):
// a child process that answers the agent protocol on a Unix socket.
#ifndef SSHCORE_TEST_AGENT_H
#define SSHCORE_TEST_AGENT_H

#include <string>
#include <sys/types.h>

enum TestAgentMode {
  TEST_AGENT_NORMAL,
  TEST_AGENT_TOO_MANY,   // announces 1025 identities
  TEST_AGENT_HUGE_REPLY, // replies of 30721 bytes
  TEST_AGENT_BAD_TYPE,   // replies of an unexpected type
  TEST_AGENT_REFUSE,     // answers every request with failure
};

// Listens on path (made here), then serves in a child until stopped.
pid_t test_agent_start(const std::string &path, TestAgentMode mode);
void test_agent_stop(pid_t pid);

#endif
