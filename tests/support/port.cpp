/*
 * Finds a port by having the kernel pick a free UDP port on loopback and then trying the same
 * number for TCP.
 */
#include "testsupport/port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

int free_loopback_port()
{
    for (int attempt = 0; attempt < 50; attempt++) {
        int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port is still 0 from the memset, so bind lets the kernel choose, and getsockname
        // writes the chosen number back for the TCP try.
        if (u < 0 || bind(u, (struct sockaddr *)&a, sizeof a) || getsockname(u, (struct sockaddr *)&a, &len)) {
            if (u >= 0)
                close(u);
            continue;
        }
        int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = t >= 0 && bind(t, (struct sockaddr *)&a, sizeof a) == 0;
        if (t >= 0)
            close(t);
        close(u);
        if (ok)
            return ntohs(a.sin_port);
    }
    throw std::runtime_error("no free port");
}

} // namespace testsupport
