// Ports for the test servers.
#ifndef TESTSUPPORT_PORT_H
#define TESTSUPPORT_PORT_H

namespace testsupport {

// A port that is free for both TCP and UDP on 127.0.0.1 now; another
// program may take it before the caller binds it, so servers that are
// given one retry with another when theirs is taken.
int free_loopback_port();

} // namespace testsupport

#endif
