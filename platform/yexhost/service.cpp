// System call 137 for the machine's other processes. Each call comes on a
// connection of its own to a local socket; the caller is who the machine's
// kernel says it is (the socket's peer credentials, then its ids and groups
// from /proc), never what the request claims. A task with those ids, and the
// caller's PAG in groups 0 and 1, makes the call in the stand-in kernel with
// the request's data in the host's memory; the caller's library puts back
// what the module wrote and the PAG the call left it with.
#include "service.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#define LINUX24_NO_CURRENT 1
#include <linux24/harness.h>
#include <linux24/linux24.h>

#include <yexcall.h>
#include <yexcall_wire.h>

#include "caller.h"

static_assert(sizeof(void *) == 4, "the host runs the module's i386 build");

namespace {

const int MAX_CALLS = 64;     // calls served at once
const int RECV_TIMEOUT_S = 30; // a caller that sends nothing is dropped

// The module's control block in the host's memory: i386 pointers.
struct host_ioctl {
    uint32_t in, out;
    int16_t in_size, out_size;
};
static_assert(sizeof(struct host_ioctl) == 12, "yex_ioctl is 12 bytes");

hostsvc_pags g_pags;
std::mutex g_mtx;
std::condition_variable g_cv;
int g_calls;
int g_stop_pipe[2] = {-1, -1};
void *g_fault_page; // a page that faults: what a caller could not give
std::string g_kroot = "/"; // the machine's directory the kernel's name space is a mount of

void on_signal(int)
{
    char c = 1;
    ssize_t r = write(g_stop_pipe[1], &c, 1);
    (void)r;
}

void refuse(int fd, const char *why, pid_t pid)
{
    fprintf(stderr, "yexhost: refused a call from pid %d: %s\n", (int)pid, why);
    close(fd);
}

// The caller's task and a stand-in for its parent (whose groups a set-token
// call may change; the machine's parent cannot be changed from here, so
// those changes are dropped).
struct call_tasks {
    struct task_struct *parent = nullptr, *task = nullptr;
    gid_t pag_g0 = 0, pag_g1 = 0;

    ~call_tasks()
    {
        if (task)
            lx_task_exit(task);
        if (parent)
            lx_task_exit(parent);
    }
};

struct task_struct *task_for(const struct hostsvc_caller &c, const std::vector<gid_t> &groups,
                             struct task_struct *parent, const char *comm)
{
    struct task_struct *t = lx_task_new(comm, c.uid, c.gid, groups.data(), (int)groups.size(), parent);
    t->euid = c.euid;
    t->suid = c.suid;
    t->fsuid = c.fsuid;
    t->egid = c.egid;
    t->sgid = c.sgid;
    t->fsgid = c.fsgid;
    t->cap_effective = t->cap_permitted = c.euid == 0 ? ~0UL : 0;
    return t;
}

void make_tasks(const struct hostsvc_caller &c, call_tasks &ct)
{
    struct hostsvc_caller p;
    if (hostsvc_read_caller(c.ppid, &p) != 0)
        p = c;
    gid_t pg0, pg1;
    ct.parent = task_for(p, hostsvc_task_groups(p.groups, g_pags, &pg0, &pg1), nullptr, "parent");
    ct.task = task_for(c, hostsvc_task_groups(c.groups, g_pags, &ct.pag_g0, &ct.pag_g1), ct.parent, "caller");
}

// The request as it came: its header and the three data parts, or false
// when it is malformed.
struct request {
    struct yexcall_request h;
    std::string path;
    std::vector<char> in, out;
};

bool parse(const std::vector<char> &m, request &rq)
{
    if (m.size() < sizeof rq.h)
        return false;
    memcpy(&rq.h, m.data(), sizeof rq.h);
    const struct yexcall_request &h = rq.h;
    if (h.magic != YEXCALL_MAGIC || h.version != YEXCALL_VERSION)
        return false;
    if (h.path_len < YEXCALL_PATH_FAULT || h.path_len > YEXCALL_PATH_MAX)
        return false;
    if (h.in_size < -32768 || h.in_size > YEXCALL_BUF_MAX || h.out_size < -32768 || h.out_size > YEXCALL_BUF_MAX)
        return false;
    if (h.in_len != (h.in_size > 0 ? h.in_size : 0) || h.out_len != (h.out_size > 0 ? h.out_size : 0))
        return false;
    if (h.code != 20 && (h.path_len != YEXCALL_PATH_NONE || h.in_len != 0 || h.out_len != 0))
        return false;
    if (h.code != 28 && h.flags != 0)
        return false;
    size_t plen = h.path_len > 0 ? (size_t)h.path_len : 0;
    if (m.size() != sizeof h + plen + (size_t)h.in_len + (size_t)h.out_len)
        return false;
    const char *p = m.data() + sizeof h;
    rq.path.assign(p, plen);
    if (rq.path.find('\0') != std::string::npos)
        return false;
    p += plen;
    rq.in.assign(p, p + h.in_len);
    p += h.in_len;
    rq.out.assign(p, p + h.out_len);
    return true;
}

// Makes the call as the caller's task: the kernel's value.
long call(request &rq, call_tasks &ct, std::vector<char> &out)
{
    const struct yexcall_request &h = rq.h;
    struct task_struct *prev = lx_bind(ct.task);
    long r;
    out.clear();
    switch (h.code) {
    case 20: {
        struct host_ioctl block = {(uint32_t)(uintptr_t)rq.in.data(), (uint32_t)(uintptr_t)rq.out.data(),
                                   (int16_t)h.in_size, (int16_t)h.out_size};
        const char *path = h.path_len == YEXCALL_PATH_NONE ? nullptr
                           : h.path_len == YEXCALL_PATH_FAULT ? static_cast<const char *>(g_fault_page)
                                                              : rq.path.c_str();
        r = syscall137(20, (long)path, (long)h.arg2, (long)&block, h.arg1);
        out = rq.out;
        break;
    }
    case 21:
        r = syscall137(21, 0, 0, 0, 0);
        break;
    case 28: {
        // Only the sub-codes open to every user are served: the others lend
        // the caller to the module or read its memory by layouts of their
        // own, which is the host's own start-up's business. An ordinary
        // caller still gets the module's own refusal.
        int32_t words[4] = {0, 0, 0, 0};
        int32_t result = 0;
        if (h.arg1 == 20 || h.arg1 == 42 || ct.task->euid != 0) {
            r = syscall137(28, h.arg1, (long)h.arg2, (h.flags & YEXCALL_HAS_RESULT) ? (long)&result : 0,
                           (long)words);
            if (r == 0 && (h.flags & YEXCALL_HAS_RESULT))
                out.assign(reinterpret_cast<char *>(&result), reinterpret_cast<char *>(&result) + sizeof result);
        } else {
            r = -EINVAL;
        }
        break;
    }
    default:
        r = -EINVAL;
        break;
    }
    lx_bind(prev);
    return r;
}

// The PAG in the task's groups 0 and 1 after the call, read as the module
// reads it.
void task_pag(struct task_struct *t, gid_t *g0, gid_t *g1)
{
    *g0 = *g1 = 0;
    if (t->ngroups >= 2 && yexcall_pag_of_pair(t->groups[0], t->groups[1]) != 0) {
        *g0 = t->groups[0];
        *g1 = t->groups[1];
    }
}

void serve_one(int fd)
{
    struct timeval tv = {RECV_TIMEOUT_S, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<char> m(YEXCALL_MSG_MAX + 1);
    ssize_t n = recv(fd, m.data(), m.size(), MSG_TRUNC);
    if (n <= 0) {
        close(fd);
        return;
    }
    if ((size_t)n > YEXCALL_MSG_MAX) {
        refuse(fd, "request too long", 0);
        return;
    }
    m.resize((size_t)n);
    struct ucred peer;
    socklen_t len = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.pid <= 0) {
        refuse(fd, "not from a process of this machine", 0);
        return;
    }
    struct hostsvc_caller c;
    if (hostsvc_read_caller(peer.pid, &c) != 0 || c.euid != peer.uid || c.egid != peer.gid) {
        refuse(fd, "the process that connected is gone", peer.pid);
        return;
    }
    request rq;
    if (!parse(m, rq)) {
        refuse(fd, "malformed request", peer.pid);
        return;
    }
    call_tasks ct;
    make_tasks(c, ct);
    std::vector<char> out;
    long r;
    // The path as the caller sees it: from its own directory and root as
    // this machine's kernel has them.
    int perr = 0;
    if (rq.h.code == 20 && rq.h.path_len >= 0)
        perr = hostsvc_caller_path(peer.pid, rq.path, g_kroot, &rq.path);
    if (perr != 0) {
        r = -perr;
        out = rq.out;
    } else {
        r = call(rq, ct, out);
    }

    struct yexcall_reply rp = {};
    rp.magic = YEXCALL_REPLY_MAGIC;
    rp.result = (int32_t)r;
    rp.out_len = (int32_t)out.size();
    rp.old_g0 = ct.pag_g0;
    rp.old_g1 = ct.pag_g1;
    task_pag(ct.task, &rp.new_g0, &rp.new_g1);
    rp.pag_changed = rp.old_g0 != rp.new_g0 || rp.old_g1 != rp.new_g1;
    if (rp.pag_changed && rp.new_g0 != 0)
        g_pags.issued(rp.new_g0, rp.new_g1);
    std::vector<char> reply(sizeof rp + out.size());
    memcpy(reply.data(), &rp, sizeof rp);
    if (!out.empty())
        memcpy(reply.data() + sizeof rp, out.data(), out.size());
    send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    close(fd);
}

int listen_on(const char *path)
{
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof sa.sun_path) {
        fprintf(stderr, "yexhost: socket path too long: %s\n", path);
        return -1;
    }
    strcpy(sa.sun_path, path);
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    // A live host already serving there keeps its socket.
    if (connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0) {
        fprintf(stderr, "yexhost: %s is served by another host\n", path);
        close(s);
        return -1;
    }
    close(s);
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            fprintf(stderr, "yexhost: %s exists and is not a socket\n", path);
            return -1;
        }
        unlink(path);
    }
    s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0 || bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 || listen(s, 64) != 0) {
        fprintf(stderr, "yexhost: cannot listen on %s: %s\n", path, strerror(errno));
        if (s >= 0)
            close(s);
        return -1;
    }
    // Codes 20, 21 and 28's queries are open to every user.
    chmod(path, 0666);
    return s;
}
} // namespace

int hostsvc_serve(const char *path, int ready_fd, const char *kernel_root)
{
    g_kroot = kernel_root && *kernel_root ? kernel_root : "/";
    g_fault_page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (g_fault_page == MAP_FAILED || pipe2(g_stop_pipe, O_CLOEXEC) != 0)
        return -1;
    int s = listen_on(path);
    if (s < 0)
        return -1;
    struct stat made;
    ino_t ino = stat(path, &made) == 0 ? made.st_ino : 0;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (ready_fd >= 0) {
        const char line[] = "READY\n";
        ssize_t w = write(ready_fd, line, sizeof line - 1);
        (void)w;
        close(ready_fd);
    }
    for (;;) {
        struct pollfd p[2] = {{s, POLLIN, 0}, {g_stop_pipe[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[1].revents)
            break;
        if (!(p[0].revents & POLLIN))
            continue;
        int fd = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::unique_lock<std::mutex> lk(g_mtx);
        g_cv.wait(lk, [] { return g_calls < MAX_CALLS; });
        g_calls++;
        lk.unlock();
        std::thread([fd] {
            serve_one(fd);
            std::lock_guard<std::mutex> l(g_mtx);
            g_calls--;
            g_cv.notify_all();
        }).detach();
    }
    close(s);
    struct stat now;
    if (ino != 0 && stat(path, &now) == 0 && now.st_ino == ino)
        unlink(path);
    std::unique_lock<std::mutex> lk(g_mtx);
    g_cv.wait(lk, [] { return g_calls == 0; });
    return 0;
}
