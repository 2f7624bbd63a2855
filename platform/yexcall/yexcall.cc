// The caller's side of system call 137: the arguments are read from the
// caller's memory as the kernel would read them (what cannot be read reads
// as zeros), sent to the module's host, and what the module wrote is put
// back (what cannot be written is skipped).
#include "yexcall.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "yexcall_wire.h"
#include "yexcall_private.h"

namespace {

// Copies from the caller's memory; a fault ends the copy. The number of
// bytes copied.
size_t read_own(void *dst, const void *src, size_t n)
{
    if (n == 0 || src == nullptr)
        return 0;
    struct iovec local = {dst, n}, remote = {const_cast<void *>(src), n};
    ssize_t r = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (r >= 0)
        return (size_t)r;
    if (errno == EFAULT)
        return 0;
    memcpy(dst, src, n); // not allowed here: trust the caller
    return n;
}

void write_own(void *dst, const void *src, size_t n)
{
    if (n == 0 || dst == nullptr)
        return;
    struct iovec local = {const_cast<void *>(src), n}, remote = {dst, n};
    ssize_t r = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
    if (r < 0 && errno != EFAULT)
        memcpy(dst, src, n);
}

// A string of the caller's memory, at most max bytes before its NUL: its
// length, -1 when it faults first, -2 when it is longer.
long read_own_string(const char *src, std::vector<char> &out, size_t max)
{
    out.clear();
    char c;
    for (size_t i = 0; i <= max; i++) {
        if (read_own(&c, src + i, 1) != 1)
            return -1;
        if (c == 0)
            return (long)i;
        out.push_back(c);
    }
    return -2;
}

const char *socket_path()
{
    const char *p = secure_getenv(YEXCALL_SOCKET_ENV);
    return p && *p ? p : YEXCALL_SOCKET_DEFAULT;
}

// A connection to the host: its socket, or -1 when there is no host (or
// the one there is not run by root or by the caller's own user).
int connect_host()
{
    const char *path = socket_path();
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof sa.sun_path)
        return -1;
    strcpy(sa.sun_path, path);
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    int size = (int)YEXCALL_MSG_MAX + 4096;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
        close(s);
        return -1;
    }
    struct ucred peer;
    socklen_t len = sizeof peer;
    if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || (peer.uid != 0 && peer.uid != getuid())) {
        close(s);
        return -1;
    }
    return s;
}

// Puts the PAG groups the host reports into the process's groups: the old
// pair (found by value) out, the new one in.
long apply_pag(const struct yexcall_reply &r)
{
    std::vector<gid_t> g = yexcall_own_groups();
    auto drop = [&g](gid_t v) {
        for (size_t i = 0; i < g.size(); i++)
            if (g[i] == v) {
                g.erase(g.begin() + (long)i);
                return;
            }
    };
    if (r.old_g0 != 0 || r.old_g1 != 0) {
        drop(r.old_g0);
        drop(r.old_g1);
    }
    if (r.new_g0 != 0 || r.new_g1 != 0) {
        g.insert(g.begin(), {r.new_g0, r.new_g1});
    }
    if (yexcall_real_setgroups(g.size(), g.data()) != 0)
        return -errno;
    return 0;
}

// One exchange with the host: the result the kernel would give.
long exchange(const std::vector<char> &msg, std::vector<char> &out, struct yexcall_reply &reply)
{
    int s = connect_host();
    if (s < 0)
        return -ENOSYS;
    ssize_t w = send(s, msg.data(), msg.size(), MSG_NOSIGNAL);
    if (w != (ssize_t)msg.size()) {
        close(s);
        return -EPROTO;
    }
    std::vector<char> buf(sizeof reply + YEXCALL_BUF_MAX + 1);
    ssize_t r;
    do
        r = recv(s, buf.data(), buf.size(), 0);
    while (r < 0 && errno == EINTR);
    close(s);
    if (r < (ssize_t)sizeof reply)
        return -EPROTO;
    memcpy(&reply, buf.data(), sizeof reply);
    if (reply.magic != YEXCALL_REPLY_MAGIC || reply.out_len < 0 || reply.out_len > YEXCALL_BUF_MAX ||
        (size_t)r != sizeof reply + (size_t)reply.out_len)
        return -EPROTO;
    out.assign(buf.begin() + sizeof reply, buf.begin() + r);
    return reply.result;
}

void put(std::vector<char> &msg, const void *p, size_t n)
{
    const char *c = static_cast<const char *>(p);
    msg.insert(msg.end(), c, c + n);
}

long call20(long path_arg, long cmd, long block_arg, long follow)
{
    struct yexcall_request rq = {};
    rq.magic = YEXCALL_MAGIC;
    rq.version = YEXCALL_VERSION;
    rq.code = 20;
    rq.arg1 = follow ? 1 : 0;
    rq.arg2 = (uint32_t)cmd;
    std::vector<char> path;
    const char *p = reinterpret_cast<const char *>(path_arg);
    if (p == nullptr) {
        rq.path_len = YEXCALL_PATH_NONE;
    } else {
        long n = read_own_string(p, path, YEXCALL_PATH_MAX);
        if (n == -2)
            return -ENAMETOOLONG;
        // A relative path is the host's to resolve, from this process's
        // directory as the machine's kernel has it.
        rq.path_len = n == -1 ? YEXCALL_PATH_FAULT : (int32_t)n;
    }
    struct yexcall_ioctl block = {};
    if (read_own(&block, reinterpret_cast<void *>(block_arg), sizeof block) != sizeof block)
        memset(&block, 0, sizeof block);
    rq.in_size = block.in_size;
    rq.out_size = block.out_size;
    rq.in_len = block.in_size > 0 ? block.in_size : 0;
    rq.out_len = block.out_size > 0 ? block.out_size : 0;
    std::vector<char> in((size_t)rq.in_len), out((size_t)rq.out_len);
    read_own(in.data(), block.in, in.size()); // what faults stays zero
    read_own(out.data(), block.out, out.size());

    std::vector<char> msg;
    put(msg, &rq, sizeof rq);
    if (rq.path_len > 0)
        put(msg, path.data(), path.size());
    put(msg, in.data(), in.size());
    put(msg, out.data(), out.size());
    struct yexcall_reply reply;
    std::vector<char> got;
    long result = exchange(msg, got, reply);
    if (result == -ENOSYS || result == -EPROTO)
        return result;
    if (got.size() == out.size())
        write_own(block.out, got.data(), got.size());
    if (reply.pag_changed) {
        long e = apply_pag(reply);
        if (e != 0)
            return e;
    }
    return result;
}

long call_simple(long code, long p1, long p2, long p3)
{
    struct yexcall_request rq = {};
    rq.magic = YEXCALL_MAGIC;
    rq.version = YEXCALL_VERSION;
    rq.code = (int32_t)code;
    rq.path_len = YEXCALL_PATH_NONE;
    if (code == 28) {
        rq.arg1 = (int32_t)p1;
        rq.arg2 = (uint32_t)p2;
        rq.flags = p3 ? YEXCALL_HAS_RESULT : 0;
    }
    std::vector<char> msg;
    put(msg, &rq, sizeof rq);
    struct yexcall_reply reply;
    std::vector<char> got;
    long result = exchange(msg, got, reply);
    if (result == -ENOSYS || result == -EPROTO)
        return result;
    if (code == 28 && got.size() == sizeof(int32_t))
        write_own(reinterpret_cast<void *>(p3), got.data(), got.size());
    if (reply.pag_changed) {
        long e = apply_pag(reply);
        if (e != 0)
            return e;
    }
    return result;
}

} // namespace

extern "C" long syscall137(long code, long p1, long p2, long p3, long p4)
{
    int saved = errno;
    long r;
    switch (code) {
    case 20:
        r = call20(p1, p2, p3, p4);
        break;
    default:
        r = call_simple(code, p1, p2, p3);
        break;
    }
    errno = saved;
    return r;
}
