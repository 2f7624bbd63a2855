/* A server on a free loopback port for the targets that play a peer over
 * TCP: each connection, in the order the client makes them, gets the next
 * script and a thread of its own (a client may keep one connection open
 * while it makes the next), which sends the whole script at once, closes
 * its sending side and reads what the client sends until it closes.  With
 * urgent escapes, a byte 0xFF followed by c sends c as urgent data (0xFF
 * 0xFF sends 0xFF). */
#ifndef YEX_TESTS_FUZZ_FUZZ_SERVER_H
#define YEX_TESTS_FUZZ_FUZZ_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "tests/fuzz/fuzz.h"

inline void fuzz_server_serve(int fd, const std::string &script, bool urgentEscapes)
{
    size_t i = 0;
    while (i < script.size()) {
        size_t n = 1;
        int flags = MSG_NOSIGNAL;
        const char *p = script.data() + i;
        if (urgentEscapes && (unsigned char)*p == 0xff && i + 1 < script.size()) {
            p++;
            i++;
            if ((unsigned char)*p != 0xff)
                flags |= MSG_OOB;
        } else if (!urgentEscapes) {
            n = script.size() - i;
        }
        ssize_t sent = send(fd, p, n, flags);
        if (sent <= 0)
            break;
        i += (size_t)sent;
    }
    shutdown(fd, SHUT_WR);
    char buf[512];
    while (read(fd, buf, sizeof buf) > 0)
        ;
    close(fd);
}

/* starts the server; its port */
inline int fuzz_server_start(std::function<std::string()> nextScript, bool urgentEscapes)
{
    int listenFd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(bind(listenFd, (struct sockaddr *)&sa, sizeof sa) == 0 && listen(listenFd, 16) == 0);
    socklen_t len = sizeof sa;
    getsockname(listenFd, (struct sockaddr *)&sa, &len);
    std::thread([=] {
        for (;;) {
            int fd = accept(listenFd, nullptr, nullptr);
            if (fd >= 0)
                std::thread(fuzz_server_serve, fd, nextScript(), urgentEscapes).detach();
        }
    }).detach();
    return ntohs(sa.sin_port);
}

#endif
