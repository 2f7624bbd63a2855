/* Temporary: tasks, signals, sleep and wake-up, the clock and kernel
 * sockets over the host's, until the stand-in kernel is in the tree. */
#include "tests/rx/kshim_linux.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "rx/LINUX/rx_kheaders.h"
#include "rx/rx_clock.h"
#include "rx/rx_kernel.h"
#include "tests/rx/rxtest_clock.h"
#include "tests/rx/rxtest_net.h"

/* ---- tasks and signals ---- */
static std::mutex task_lock;
// Each thread's record by pid, guarded by task_lock, so that one thread can reach another's signal
// flag and eventfd.
static std::map<int32_t, struct task_struct *> tasks;
static std::atomic<int32_t> next_pid{100};

// The record is thread-local and set up on the first call. A pid of 0 marks it as not set up yet,
// which works because numbering starts at 100.
struct task_struct *kshim_current(void)
{
    static thread_local struct task_struct t = {0, 0, -1};
    if (t.pid == 0) {
        t.pid = next_pid++;
        t.wakefd = eventfd(0, EFD_NONBLOCK);
        std::lock_guard<std::mutex> g(task_lock);
        tasks[t.pid] = &t;
    }
    return &t;
}

// Clears the calling thread's flag and then drains its eventfd. A count left in the eventfd would
// keep it readable, and the poll in sock_recvmsg would then return at once each time. The eventfd
// is nonblocking, so the read fails when it is empty and ends the loop.
void rxk_FlushSignals(void)
{
    uint64_t v;
    kshim_current()->sigpending = 0;
    while (read(kshim_current()->wakefd, &v, sizeof v) == (ssize_t)sizeof v)
        ;
}

// Signals a thread by its pid; an unknown pid is ignored.
void rxk_KillListener(int32_t pid)
{
    std::lock_guard<std::mutex> g(task_lock);
    auto it = tasks.find(pid);
    if (it == tasks.end())
        return;
    uint64_t one = 1;
    // The flag goes up before the write, because the poll that the write ends looks at the flag
    // next.
    it->second->sigpending = 1;
    (void)!write(it->second->wakefd, &one, sizeof one);
}

/* ---- sleep and wake-up by address, waits ---- */
static std::mutex sleep_lock;
static std::condition_variable sleep_cv;
// Wake-ups counted per address, guarded by sleep_lock. A sleeper waits for its address's count to
// change, so wake-ups of other addresses don't end its sleep.
static std::map<void *, uint64_t> sleep_seq;

void yex_osi_Sleep(void *event)
{
    std::unique_lock<std::mutex> g(sleep_lock);
    uint64_t s = sleep_seq[event];
    /* a wake-up may come before the sleep begins: waking early is allowed,
     * every caller tests its condition again */
    sleep_cv.wait_for(g, std::chrono::milliseconds(100), [&] { return sleep_seq[event] != s; });
}

// All addresses share one condition variable, so every sleeper is notified and checks its own
// count. Notifying just one could pick a sleeper on another address and lose the wake-up.
int yex_osi_Wakeup(void *event)
{
    std::lock_guard<std::mutex> g(sleep_lock);
    sleep_seq[event]++;
    sleep_cv.notify_all();
    return 0;
}

// Runs its full time: the event and the last argument are ignored, so nothing cuts it short.
int yex_osi_Wait(int32_t ms, void *, int)
{
    usleep((useconds_t)ms * 1000);
    return 0;
}

/* ---- the clock: the tests set it ---- */
static std::mutex clock_lock;
// Stands still at 1000 s until rxtest_SetClock moves it; host time has no effect on it.
static struct clock shim_clock = {1000, 0};

void rxtest_SetClock(uint32_t sec, uint32_t usec)
{
    std::lock_guard<std::mutex> g(clock_lock);
    shim_clock.sec = sec;
    shim_clock.usec = usec;
}

void do_gettimeofday(struct timeval *tv)
{
    std::lock_guard<std::mutex> g(clock_lock);
    tv->tv_sec = shim_clock.sec;
    tv->tv_usec = shim_clock.usec;
}

/* ---- sockets ---- */
static std::atomic<int> send_result{0};

// Binds a copy of the address, with the wildcard turned into loopback, so the caller's address
// stays unchanged. Errors come back as negative errno values, as in the kernel.
static int shim_bind(struct socket *sock, struct sockaddr *addr, int len)
{
    struct sockaddr_in a;
    memcpy(&a, addr, sizeof a);
    if (a.sin_addr.s_addr == INADDR_ANY)
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(sock->fd, (struct sockaddr *)&a, (socklen_t)len) < 0 ? -errno : 0;
}
static const struct proto_ops shim_ops = {shim_bind};

// On success the caller owns the socket and gives it back with sock_release. On failure *res is
// left untouched.
int sock_create(int family, int type, int protocol, struct socket **res)
{
    int fd = socket(family, type, protocol);
    if (fd < 0)
        return -errno;
    struct socket *s = new struct socket;
    s->fd = fd;
    s->ops = &shim_ops;
    *res = s;
    return 0;
}

void sock_release(struct socket *sock)
{
    close(sock->fd);
    delete sock;
}

// A nonzero result set by rxtest_SetSendResult is returned in place of sending, and no datagram
// leaves. It holds for every socket and thread until it is set back to 0.
int sock_sendmsg(struct socket *sock, struct msghdr *msg, size_t)
{
    int r = send_result;
    if (r != 0)
        return r;
    ssize_t n = sendmsg(sock->fd, msg, 0);
    return n < 0 ? -errno : (int)n;
}

// Blocks on the socket and the thread's eventfd together, so that rxk_KillListener can end the
// wait. The flag is tested before and after the poll, and a pending signal wins over a datagram
// that is also ready.
int sock_recvmsg(struct socket *sock, struct msghdr *msg, size_t, int)
{
    for (;;) {
        if (kshim_current()->sigpending)
            return -EINTR;
        struct pollfd fds[2] = {{sock->fd, POLLIN, 0}, {kshim_current()->wakefd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return -errno;
        if (kshim_current()->sigpending)
            return -EINTR;
        if (fds[0].revents & POLLIN) {
            // Must not block here: a blocking receive would not notice the eventfd. If the
            // datagram is gone after all, EAGAIN leads back to the poll.
            ssize_t n = recvmsg(sock->fd, msg, MSG_DONTWAIT);
            if (n >= 0)
                return (int)n;
            if (errno != EAGAIN)
                return -errno;
        }
    }
}

void rxtest_SetSendResult(int code)
{
    send_result = code;
}

uint16_t rxtest_SocketPort(struct socket *sock)
{
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    getsockname(sock->fd, (struct sockaddr *)&a, &len);
    return a.sin_port;
}

int32_t osi_CurrentPid(void)
{
    return kshim_current()->pid;
}

void sema_init(struct semaphore *sem, int val)
{
    sem_init(&sem->s, 0, (unsigned)val);
}

// A host signal can interrupt sem_wait; returning then would let the caller go on without holding
// the semaphore.
void down(struct semaphore *sem)
{
    while (sem_wait(&sem->s) != 0 && errno == EINTR)
        ;
}

void up(struct semaphore *sem)
{
    sem_post(&sem->s);
}

/* No global lock of the module exists yet: nothing to give up. */
int rxi_GlobalDrop(void) { return 0; }
int rxi_GlobalDropChecked(void) { return 0; }
void rxi_GlobalTake(int) {}
