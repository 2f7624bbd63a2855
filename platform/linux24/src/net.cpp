// Kernel UDP sockets over host sockets, bound to this instance's address,
// with the fault switch on the send path.
#include "lx_private.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <random>
#include <thread>
#include <vector>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// Host side of one kernel socket, held in socket->sk. sock_create allocates it and inet_release
// closes fd and deletes it. bound becomes 1 only after a host bind succeeds, and inet_sendmsg uses
// it to decide whether to bind first.
struct sock {
    int fd;
    int bound;
};

namespace {
// Guards the fault settings, rng, send_count, stats, the delayed queue and the reordered slot. It
// is not recursive, and it is held while datagrams go out on the fault path.
std::mutex &net_mtx = *new std::mutex;
struct lx_net_faults faults;
std::atomic<bool> faults_on{false}; // set and cleared under net_mtx
// Counted without the lock on the paths without faults.
std::atomic<long> stats_sent{0}, stats_received{0};
// The most buffers a kernel datagram comes in (the layer's own limit is 17).
const size_t UIO_MAXIOV_LX = 64;
std::mt19937 rng;
// The sent and received fields here are not counted up; lx_net_stats fills them in from the
// atomics.
struct lx_net_stats stats;
unsigned long send_count;

struct Held {
    int fd;
    std::vector<char> data;
    struct sockaddr_in to;
    std::chrono::steady_clock::time_point due;
};
std::deque<Held> delayed;   // by due time (constant delay keeps the order)
bool have_reordered;
// Meaningful only while have_reordered is true.
Held reordered;
std::condition_variable &delay_cv = *new std::condition_variable; // never destroyed
bool delay_thread_started;

void raw_send(int fd, const char *data, size_t len, const struct sockaddr_in *to)
{
    ssize_t r = sendto(fd, data, len, 0, reinterpret_cast<const struct sockaddr *>(to), sizeof *to);
    (void)r;
}

// Holds net_mtx except while waiting, so inet_release cannot close a descriptor between the pop
// and the send. After each wait the loop starts over, because the queue may have changed
// meanwhile.
void delay_thread_main()
{
    std::unique_lock<std::mutex> lk(net_mtx);
    for (;;) {
        if (delayed.empty()) {
            delay_cv.wait(lk);
            continue;
        }
        auto now = std::chrono::steady_clock::now();
        if (delayed.front().due > now) {
            delay_cv.wait_until(lk, delayed.front().due);
            continue;
        }
        Held h = std::move(delayed.front());
        delayed.pop_front();
        raw_send(h.fd, h.data.data(), h.data.size(), &h.to);
    }
}

// Under net_mtx: sends (or holds, drops, duplicates) one datagram.
void fault_send(int fd, const char *data, size_t len, const struct sockaddr_in *to)
{
    // Counted before any fault is chosen, so a dropped datagram still counts as sent and a doubled
    // one counts once.
    stats_sent.fetch_add(1, std::memory_order_relaxed);
    // inet_sendmsg tested the flag without the lock, so the faults may have been cleared before
    // net_mtx was taken.
    if (!faults_on) {
        raw_send(fd, data, len, to);
        return;
    }
    int copies = 1;
    send_count++;
    // The filter runs under net_mtx, so it must not call back into lx_net_stats, lx_net_set_faults
    // or a faulted send. 1 drops, 2 doubles, and any other value leaves the choice to the settings
    // below.
    if (faults.filter) {
        int v = faults.filter(data, (int)len, to, faults.filter_arg);
        if (v == 1)
            copies = 0;
        else if (v == 2)
            copies = 2;
    }
    // With every_nth_drop at 3, datagrams 3, 6 and 9 since the faults were set are lost. Datagrams
    // dropped by the filter have advanced the count too.
    if (copies && faults.every_nth_drop > 0 && send_count % (unsigned long)faults.every_nth_drop == 0)
        copies = 0;
    // The draw is 0 to 99, so 30 drops on 0 to 29 and 100 drops everything. A number is drawn only
    // if the test gets this far, so repeating a run from one seed needs the same settings and the
    // same order of sends.
    if (copies && faults.drop_percent > 0 && (int)(rng() % 100) < faults.drop_percent)
        copies = 0;
    if (copies == 1 && faults.dup_percent > 0 && (int)(rng() % 100) < faults.dup_percent)
        copies = 2;
    if (copies == 0) {
        stats.dropped++;
        return;
    }
    if (copies == 2)
        stats.duplicated++;
    // The data is copied because a held or delayed datagram outlives the caller's buffer.
    Held h{fd, std::vector<char>(data, data + len), *to, {}};
    // Swaps neighbours: without drops or delay, A B C D leaves as B A D C. A is parked here, B
    // passes through the loop below, and A follows it. When A is to be doubled, one copy goes at
    // once and the other is parked.
    if (faults.reorder && !have_reordered) {
        reordered = h;
        have_reordered = true;
        if (copies == 2)
            raw_send(fd, data, len, to);
        return;
    }
    for (int i = 0; i < copies; i++) {
        if (faults.delay_ms > 0) {
            h.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(faults.delay_ms);
            delayed.push_back(h);
            stats.delayed++;
            // Started once, on the first delayed datagram, and under net_mtx, so two senders
            // cannot both start it. The new thread waits for the lock until this send is done.
            if (!delay_thread_started) {
                delay_thread_started = true;
                std::thread(delay_thread_main).detach();
            }
            delay_cv.notify_all();
        } else {
            raw_send(fd, data, len, to);
        }
    }
    // A dropped datagram returned earlier, so the parked one waits for the next that gets through.
    // This does not look at faults.reorder, so it also empties the slot after reordering was
    // switched off by new settings.
    if (have_reordered) {
        have_reordered = false;
        raw_send(reordered.fd, reordered.data.data(), reordered.data.size(), &reordered.to);
    }
}

// Takes the address by value, so replacing the wildcard with this instance's address does not
// reach the caller. After a failure bound stays 0 and a later send tries again.
int bind_local(struct sock *sk, struct sockaddr_in a)
{
    if (a.sin_addr.s_addr == htonl(INADDR_ANY))
        a.sin_addr.s_addr = lx_host_addr();
    a.sin_family = AF_INET;
    if (bind(sk->fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0)
        return -errno;
    sk->bound = 1;
    return 0;
}

int inet_release(struct socket *sock)
{
    if (sock->sk) {
        {
            // Datagrams still held for this descriptor are discarded before it is closed. The host
            // may hand the same number to a new socket, and they would then leave through that
            // one.
            std::lock_guard<std::mutex> lk(net_mtx);
            for (auto it = delayed.begin(); it != delayed.end();)
                it = it->fd == sock->sk->fd ? delayed.erase(it) : it + 1;
            if (have_reordered && reordered.fd == sock->sk->fd)
                have_reordered = false;
        }
        close(sock->sk->fd);
        delete sock->sk;
        sock->sk = nullptr;
    }
    return 0;
}

int inet_bind(struct socket *sock, struct sockaddr *addr, int len)
{
    if (len < (int)sizeof(struct sockaddr_in) || addr->sa_family != AF_INET)
        return -EINVAL;
    struct sockaddr_in a;
    memcpy(&a, addr, sizeof a);
    return bind_local(sock->sk, a);
}

// Sockets are never connected, so each send must name its destination.
int inet_connect(struct socket *, struct sockaddr *, int, int) { return -EOPNOTSUPP; }

int inet_getname(struct socket *sock, struct sockaddr *uaddr, int *len, int peer)
{
    socklen_t l = sizeof(struct sockaddr_in);
    int r = peer ? getpeername(sock->sk->fd, uaddr, &l) : getsockname(sock->sk->fd, uaddr, &l);
    if (r != 0)
        return -errno;
    *len = (int)l;
    return 0;
}

int inet_setsockopt(struct socket *sock, int level, int optname, char *optval, int optlen)
{
    if (setsockopt(sock->sk->fd, level, optname, optval, (socklen_t)optlen) != 0)
        return -errno;
    return 0;
}

int inet_sendmsg(struct socket *sock, struct msghdr *m, int total_len, struct scm_cookie *)
{
    struct sock *sk = sock->sk;
    if (m->msg_name == nullptr || m->msg_namelen < sizeof(struct sockaddr_in))
        return -EDESTADDRREQ;
    // Binds to this instance's address with port 0, so the host picks the port. Left to itself,
    // the host would choose the source address too.
    if (!sk->bound) {
        struct sockaddr_in any = {};
        int r = bind_local(sk, any);
        if (r)
            return r;
    }
    struct sockaddr_in to;
    memcpy(&to, m->msg_name, sizeof to);
    if (!faults_on.load(std::memory_order_acquire)) {
        // The usual case: the caller's buffers go to the host as they are,
        // cut at the total length.
        struct iovec v[UIO_MAXIOV_LX];
        // With buffers of 100 and 200 bytes and a total_len of 150, the entries become 100 and 50,
        // left ends at 0 and 150 is returned. Buffers past the array's limit are not sent, and the
        // result is smaller by their bytes.
        size_t n = 0, left = total_len > 0 ? (size_t)total_len : 0;
        for (size_t i = 0; i < m->msg_iovlen && n < UIO_MAXIOV_LX && left > 0; i++) {
            size_t len = m->msg_iov[i].iov_len < left ? m->msg_iov[i].iov_len : left;
            v[n].iov_base = m->msg_iov[i].iov_base;
            v[n].iov_len = len;
            left -= len;
            n++;
        }
        struct msghdr h = {};
        h.msg_name = &to;
        h.msg_namelen = sizeof to;
        h.msg_iov = v;
        h.msg_iovlen = n;
        ssize_t r = sendmsg(sk->fd, &h, 0);
        // A send that the host refuses outright is reported as the kernel
        // would; one the host merely could not queue is lost on the way.
        if (r < 0 && (errno == EBADF || errno == ENOTSOCK))
            return -EBADF;
        stats_sent.fetch_add(1, std::memory_order_relaxed);
        return (int)(total_len - (int)left);
    }
    // The fault path needs one contiguous block, which the filter can inspect and Held can copy.
    std::vector<char> buf;
    buf.reserve((size_t)total_len);
    for (size_t i = 0; i < m->msg_iovlen; i++) {
        const char *b = static_cast<const char *>(m->msg_iov[i].iov_base);
        buf.insert(buf.end(), b, b + m->msg_iov[i].iov_len);
    }
    if ((int)buf.size() > total_len)
        buf.resize((size_t)total_len);
    // fault_send reports no result, so a closed descriptor is detected here. Drops and host send
    // errors stay invisible to the caller, who gets the full length.
    int probe = fcntl(sk->fd, F_GETFD);
    if (probe < 0)
        return -EBADF;
    std::lock_guard<std::mutex> lk(net_mtx);
    fault_send(sk->fd, buf.data(), buf.size(), &to);
    return (int)buf.size();
}

int inet_recvmsg(struct socket *sock, struct msghdr *m, int size, int flags, struct scm_cookie *)
{
    struct sock *sk = sock->sk;
    struct task_struct *t = get_current();
    (void)size;
    for (;;) {
        if (signal_pending(t))
            return -ERESTARTSYS;
        // A fresh copy for each try, since recvmsg overwrites the header's lengths and flags. Only
        // the name length and flags are passed back, and control data is not requested.
        struct msghdr h = *m;
        h.msg_control = nullptr;
        h.msg_controllen = 0;
        // Never blocks in the host call; waiting is left to the poll below, which also watches the
        // doorbell, so a signal can end it.
        ssize_t n = recvmsg(sk->fd, &h, MSG_DONTWAIT);
        if (n >= 0) {
            m->msg_namelen = h.msg_namelen;
            m->msg_flags = h.msg_flags;
            stats_received.fetch_add(1, std::memory_order_relaxed);
            return (int)n;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -errno;
        if (flags & MSG_DONTWAIT)
            return -EAGAIN;
        int bell = lx::doorbell_fd(t);
        // A signal sent before the doorbell existed did not ring it.
        if (signal_pending(t))
            return -ERESTARTSYS;
        struct pollfd p[2] = {{sk->fd, POLLIN, 0}, {bell, POLLIN, 0}};
        {
            lx::Blocking b;
            poll(p, 2, -1);
        }
        // Takes the ring off the descriptor, otherwise the next poll would return at once for the
        // old one. The signal itself is checked at the top of the loop.
        if (p[1].revents & POLLIN) {
            uint64_t v;
            ssize_t r = read(bell, &v, sizeof v);
            (void)r;
        }
    }
}

struct proto_ops inet_dgram_ops = {
    AF_INET, inet_release, inet_bind, inet_connect, inet_getname, inet_setsockopt, inet_sendmsg, inet_recvmsg,
};
} // namespace

void lx::net_boot() {}

extern "C" int sock_create(int family, int type, int protocol, struct socket **res)
{
    lx::boot_once();
    if (family != PF_INET)
        return -EAFNOSUPPORT;
    if (type != SOCK_DGRAM || (protocol != 0 && protocol != IPPROTO_UDP))
        return -EPROTONOSUPPORT;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return -errno;
    // The host's default receive buffer holds a couple of dozen large
    // datagrams: several calls' windows arriving while the listener waits
    // for the CPU would overflow it. (The host caps the size asked for.)
    int rcvbuf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // The layer's own records do not count as kernel memory of the module.
    auto *s = static_cast<struct socket *>(calloc(1, sizeof(struct socket)));
    s->state = SS_UNCONNECTED;
    s->type = SOCK_DGRAM;
    s->ops = &inet_dgram_ops;
    init_waitqueue_head(&s->wait);
    s->sk = new sock;
    s->sk->fd = fd;
    s->sk->bound = 0;
    *res = s;
    return 0;
}

extern "C" void sock_release(struct socket *sock)
{
    if (sock == nullptr)
        return;
    if (sock->ops && sock->ops->release)
        sock->ops->release(sock);
    // Matches the calloc in sock_create; the release operation has already deleted sk.
    free(sock);
}

extern "C" int sock_sendmsg(struct socket *sock, struct msghdr *msg, int len)
{
    return sock->ops->sendmsg(sock, msg, len, nullptr);
}

extern "C" int sock_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags)
{
    return sock->ops->recvmsg(sock, msg, size, flags, nullptr);
}

// The settings are copied, but whatever filter_arg points to must stay valid while they are in
// force. Setting them restarts rng and send_count, though not the statistics. Null turns faults
// off and sends the parked datagram, while delayed ones still leave at their due time.
extern "C" void lx_net_set_faults(const struct lx_net_faults *f)
{
    std::lock_guard<std::mutex> lk(net_mtx);
    if (f) {
        faults = *f;
        faults_on.store(true, std::memory_order_release);
        rng.seed(f->seed);
        send_count = 0;
    } else {
        faults = {};
        faults_on.store(false, std::memory_order_release);
        if (have_reordered) {
            have_reordered = false;
            raw_send(reordered.fd, reordered.data.data(), reordered.data.size(), &reordered.to);
        }
    }
}

extern "C" void lx_net_stats(struct lx_net_stats *s)
{
    std::lock_guard<std::mutex> lk(net_mtx);
    *s = stats;
    s->sent = stats_sent.load();
    s->received = stats_received.load();
}
