/* The far Rx instance of the tests: the program rx_testpeer in a process of
 * its own (its own stand-in kernel, its own loopback address). */
#ifndef YEX_TESTS_RXTEST_PEER_H
#define YEX_TESTS_RXTEST_PEER_H

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

struct RxTestPeer {
    pid_t pid = -1;
    uint32_t host = 0;      /* network order */
    uint16_t port = 0;      /* network order */
    int out = -1;           /* the peer's standard output */
};

/* Starts the peer with the arguments and waits for its "READY host port"
 * line; pid stays -1 when it did not start.  The peer dies with the test
 * process. */
RxTestPeer rxtest_StartPeer(const std::vector<std::string> &args);
void rxtest_StopPeer(RxTestPeer *peer);

#endif
