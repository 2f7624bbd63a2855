/*
 * Runs a whole Rx instance inside a test process, serves the test operations on it and makes the
 * matching client calls. A request's opcode selects a handler, which reads its arguments from the
 * same XDR stream and returns the call's code; the client helpers write the request, check the
 * reply and end the call. A filter on outgoing datagrams can drop, repeat or delay them, with a
 * thread of its own sending the delayed ones later. Starting and stopping share the thread objects
 * and yex_termState, and stopping goes stage by stage: pool, event thread, listener, servers.
 */
#include "tests/rx/rxtest_rx.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include <linux24/harness.h>

#include "rx/rx_kcommon.h"
#include "rx/rx_kernel.h"
#include "rx/xdr.h"
#include "tests/rx/rxtest.h"

// Each step uses only the sum so far and one byte, so the result does not depend on how the stream
// was cut into pieces. From 0, a byte 1 gives 16777619, while leading zero bytes leave the sum at
// 0; lengths therefore have to be compared separately.
uint32_t rxtest_Checksum(uint32_t sum, const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        sum = (sum ^ p[i]) * 16777619u;
    return sum;
}

uint32_t rxtest_PatternChecksum(uint32_t n, uint32_t seed)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; i++) {
        unsigned char c = rxtest_Pattern(i, seed);
        sum = rxtest_Checksum(sum, &c, 1);
    }
    return sum;
}

static RxSecurityOps null_ops;
static RxSecurityObject null_object = {&null_ops, NULL, 1};

RxSecurityObject *rxtest_NullSecurity(void)
{
    return &null_object;
}

/* ---- the test service ---------------------------------------------------- */

static int readInt(XdrStream *x, int32_t *v)
{
    return xdr_int(x, v);
}

// The whole request is read before the reply starts. The codes tell the stage that failed: 1 the
// count, 2 the data, 3 the count sent back, 4 the data sent back.
static int32_t serveEcho(RxCall *call, XdrStream *x)
{
    int32_t n;
    if (!readInt(x, &n) || n < 0)
        return 1;
    std::vector<unsigned char> buf((size_t)n);
    if (n > 0 && rx_Read(call, (char *)buf.data(), n) != n)
        return 2;
    // The one stream serves both directions; from here xdr_int writes the reply instead of reading
    // the request.
    x->x_op = XDR_ENCODE;
    if (!xdr_int(x, &n))
        return 3;
    if (n > 0 && rx_Write(call, (char *)buf.data(), n) != n)
        return 4;
    return 0;
}

// Reads in pieces of at most 65536 bytes, so memory use does not grow with n: 100000 bytes come as
// 65536 and then 34464. A short read ends the call with code 2.
static int32_t serveSink(RxCall *call, XdrStream *x)
{
    int32_t n;
    if (!readInt(x, &n) || n < 0)
        return 1;
    std::vector<unsigned char> buf(65536);
    uint32_t sum = 0;
    int32_t left = n;
    while (left > 0) {
        int want = left < (int32_t)buf.size() ? left : (int)buf.size();
        int got = rx_Read(call, (char *)buf.data(), want);
        if (got != want)
            return 2;
        sum = rxtest_Checksum(sum, buf.data(), (size_t)got);
        left -= got;
    }
    x->x_op = XDR_ENCODE;
    int32_t s = (int32_t)sum;
    if (!xdr_int(x, &n) || !xdr_int(x, &s))
        return 3;
    return 0;
}

/* the timing operations: bytes moved and nothing else done with them */
static int32_t serveDiscard(RxCall *call, XdrStream *x)
{
    int32_t n;
    if (!readInt(x, &n) || n < 0)
        return 1;
    std::vector<char> buf(65536);
    for (int32_t left = n; left > 0;) {
        int want = left < (int32_t)buf.size() ? left : (int)buf.size();
        if (rx_Read(call, buf.data(), want) != want)
            return 2;
        left -= want;
    }
    x->x_op = XDR_ENCODE;
    return xdr_int(x, &n) ? 0 : 3;
}

static int32_t serveZeros(RxCall *call, XdrStream *x)
{
    int32_t n;
    if (!readInt(x, &n) || n < 0)
        return 1;
    std::vector<char> buf(65536, 0);
    for (int32_t left = n; left > 0;) {
        int len = left < (int32_t)buf.size() ? left : (int)buf.size();
        if (rx_Write(call, buf.data(), len) != len)
            return 4;
        left -= len;
    }
    return 0;
}

// The reply has no count in front, so the client has to read to the end of the data to learn its
// length.
static int32_t serveSource(RxCall *call, XdrStream *x)
{
    int32_t n, seed;
    if (!readInt(x, &n) || !readInt(x, &seed) || n < 0)
        return 1;
    std::vector<unsigned char> buf(65536);
    uint32_t off = 0;
    while (off < (uint32_t)n) {
        uint32_t chunk = (uint32_t)n - off < buf.size() ? (uint32_t)n - off : (uint32_t)buf.size();
        // The pattern is indexed by the offset in the whole stream, not in the buffer, so the
        // pieces join without a seam.
        for (uint32_t i = 0; i < chunk; i++)
            buf[i] = rxtest_Pattern(off + i, (uint32_t)seed);
        if (rx_Write(call, (char *)buf.data(), (int)chunk) != (int)chunk)
            return 4;
        off += chunk;
    }
    return 0;
}

// All four words are read before any is applied, so a truncated request leaves the settings as
// they were.
static int32_t serveFaults(XdrStream *x)
{
    int32_t drop, dup, reorder, seed;
    if (!readInt(x, &drop) || !readInt(x, &dup) || !readInt(x, &reorder) || !readInt(x, &seed))
        return 1;
    rxtest_SetLossy(drop, dup, reorder, (unsigned)seed);
    return 0;
}

/* ---- a lossy network ---------------------------------------------------------- */

namespace {
// Holds its own copy of the bytes and the address, since it outlives the send it was taken from.
struct HeldDatagram {
    std::vector<char> data;
    struct sockaddr_in to;
    std::chrono::steady_clock::time_point due;
};
// The lock guards the percentages, the generator and the queue, which sending threads and the
// injector share; stop is atomic because the injector reads it without the lock.
struct Lossy {
    int drop = 0, dup = 0, reorder = 0;
    std::mt19937 rng;
    std::mutex lock;
    std::deque<HeldDatagram> held;
    std::thread injector;
    std::atomic<int> stop{0};
};
Lossy lossy;
// Set in the injector's thread alone, so that a delayed datagram is not dropped or held back a
// second time when it is finally sent.
thread_local int lossyBypass;

// Answers 0 to send the datagram, 1 to withhold it and 2 to send it twice. Each draw is made only
// if the earlier ones did nothing, so the percentages apply to what is left: with drop 10, reorder
// 20 and dup 10, about 10% are dropped, 18% held back and 7.2% doubled.
int lossyFilter(const void *data, int len, const struct sockaddr_in *to, void *)
{
    if (lossyBypass)
        return 0;
    std::lock_guard<std::mutex> g(lossy.lock);
    if ((int)(lossy.rng() % 100) < lossy.drop)
        return 1;
    if ((int)(lossy.rng() % 100) < lossy.reorder) {
        const char *d = (const char *)data;
        // The delay is the same for all and is added under the lock, so the queue stays sorted by
        // due time and the injector need only look at its front.
        lossy.held.push_back({std::vector<char>(d, d + len), *to,
                              std::chrono::steady_clock::now() + std::chrono::milliseconds(3)});
        return 1;
    }
    if ((int)(lossy.rng() % 100) < lossy.dup)
        return 2;
    return 0;
}

/* sends what was held back, through the layer's socket, once its time came */
void lossyInjector(void)
{
    lossyBypass = 1;
    while (!lossy.stop) {
        std::vector<HeldDatagram> due;
        {
            // Due datagrams are moved out under the lock and sent after it is released, so a slow
            // send does not block the filter in other threads.
            std::lock_guard<std::mutex> g(lossy.lock);
            auto now = std::chrono::steady_clock::now();
            while (!lossy.held.empty() && lossy.held.front().due <= now) {
                due.push_back(std::move(lossy.held.front()));
                lossy.held.pop_front();
            }
        }
        for (auto &h : due) {
            struct iovec iov = {h.data.data(), h.data.size()};
            struct msghdr msg = {};
            msg.msg_name = &h.to;
            msg.msg_namelen = sizeof h.to;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            if (rx_socket != NULL)
                sock_sendmsg(rx_socket, &msg, (int)h.data.size());
        }
        usleep(1000);
    }
}
} // namespace

// Turning the faults off removes the filter before stopping the injector, so nothing new is queued
// for a thread that is gone. Calling it again with other percentages reseeds the generator and
// keeps the injector that is already running.
void rxtest_SetLossy(int dropPercent, int dupPercent, int reorderPercent, unsigned seed)
{
    if (dropPercent == 0 && dupPercent == 0 && reorderPercent == 0) {
        lx_net_set_faults(NULL);
        lossy.stop = 1;
        if (lossy.injector.joinable()) {
            // The join waits on the host, so the emulated CPU is given up for that time.
            RxOutside out;
            lossy.injector.join();
        }
        return;
    }
    {
        // Settings and seed are in place before the filter is installed, so the first datagram
        // already meets the new values.
        std::lock_guard<std::mutex> g(lossy.lock);
        lossy.drop = dropPercent;
        lossy.dup = dupPercent;
        lossy.reorder = reorderPercent;
        lossy.rng.seed(seed);
    }
    if (!lossy.injector.joinable()) {
        lossy.stop = 0;
        lossy.injector = std::thread(lossyInjector);
    }
    struct lx_net_faults f = {};
    f.filter = lossyFilter;
    lx_net_set_faults(&f);
}

// Reads the opcode and leaves the stream just after it for the handler. A missing opcode gives
// RXERR_PROTOCOL and an unknown one gives 99.
static int32_t testExecute(RxCall *call)
{
    XdrStream x;
    int32_t op, arg;

    xdrrx_create(&x, call, XDR_DECODE);
    if (!xdr_int(&x, &op))
        return RXERR_PROTOCOL;
    switch (op) {
    case RXTEST_ECHO:
        return serveEcho(call, &x);
    case RXTEST_SINK:
        return serveSink(call, &x);
    case RXTEST_SOURCE:
        return serveSource(call, &x);
    case RXTEST_ABORT:
        if (!xdr_int(&x, &arg))
            return 1;
        return arg;
    case RXTEST_SLEEP:
        if (!xdr_int(&x, &arg))
            return 1;
        rxtest_Sleep(arg);
        return 0;
    case RXTEST_FAULTS:
        return serveFaults(&x);
    case RXTEST_DISCARD:
        return serveDiscard(call, &x);
    case RXTEST_ZEROS:
        return serveZeros(call, &x);
    default:
        return 99;
    }
}

/* ---- starting and stopping an instance ---------------------------------------- */

static std::thread listener, daemonThread, poolThread;
static struct task_struct *listenerTask;
static std::atomic<int> poolStop;
static std::vector<std::thread> servers;
static RxSecurityObject *serviceObjects[1];

// With nthreads 0 the instance is a client only: no service and no server threads. The service is
// registered before rx_StartServer and before the threads run, and an error return comes before
// any thread is started.
int rxtest_StartRx(uint16_t port, int nthreads)
{
    int code;

    rx_extraPackets = 80;   /* as the module sets it */
    code = rx_Init(port);
    if (code != 0)
        return code;
    if (nthreads > 0) {
        serviceObjects[0] = rxtest_NullSecurity();
        RxService *s = rx_NewService(0, RXTEST_SERVICE, "rxtest", serviceObjects, 1, testExecute);
        if (s == NULL)
            return RXERR_NO_SOCKET;
        s->maxProcs = (uint16_t)nthreads;
    }
    rx_StartServer(0);
    // A previous rxtest_StopRx leaves a shutdown state here, so it is cleared before the new
    // threads can see it.
    yex_termState = 0;
    listener = rxtest_Thread(rxk_Listener, true, &listenerTask);
    daemonThread = rxtest_Thread(yex_rxevent_daemon);
    for (int i = 0; i < nthreads; i++)
        servers.push_back(rxtest_Thread(rx_ServerProc));
    /* what the cache manager's periodic daemon does for the packet pool
     * (here every 100 ms) */
    poolStop = 0;
    poolThread = rxtest_Thread([] {
        while (!poolStop) {
            rx_CheckPackets();
            rxtest_Sleep(100);
        }
    });
    return 0;
}

struct task_struct *rxtest_ListenerTask(void)
{
    return listenerTask;
}

// Every stage first checks that its threads exist, so a client-only instance or a second call
// passes through. Each join is made outside the kernel, because the thread being joined may need
// the CPU to finish; the end of the block goes back in before the next stage.
void rxtest_StopRx(void)
{
    poolStop = 1;
    if (poolThread.joinable()) {
        RxOutside out;
        poolThread.join();
    }
    yex_termState = YEX_TERM_RXEVENT;
    if (daemonThread.joinable()) {
        // The event thread may be sleeping on the kernel clock, so the clock is pushed on in steps
        // of 600 ms until yex_termState moves past this stage.
        while (yex_termState == YEX_TERM_RXEVENT)
            rxtest_AdvanceMs(600);
        RxOutside out;
        daemonThread.join();
    }
    yex_termState = YEX_TERM_RXLISTENER;
    if (listener.joinable()) {
        osi_StopListener();
        RxOutside out;
        listener.join();
        listenerTask = nullptr;
    }
    if (!servers.empty()) {
        // The state is set before the wake-up, so that a server thread finds the shutdown state
        // when it runs.
        yex_termState = YEX_TERM_RXSERVER;
        rx_WakeupServerProcs();
        RxOutside out;
        for (auto &t : servers)
            t.join();
        servers.clear();
    }
}

/* ---- the client side -------------------------------------------------------------- */

static int32_t endWith(RxCall *call, int ok)
{
    int32_t code = rx_EndCall(call, 0);
    if (code == 0 && !ok)
        code = RXERR_PROTOCOL;
    return code;
}

// Chunk must be positive, or the loops would not advance. The output is resized only once the
// returned count matches, so an earlier failure leaves it untouched.
int32_t rxtest_Echo(RxConnection *conn, const std::vector<unsigned char> &in,
                    std::vector<unsigned char> *out, int chunk)
{
    RxCall *call = rx_NewCall(conn);
    XdrStream x;
    int32_t op = RXTEST_ECHO, n = (int32_t)in.size(), back = -1;
    int ok = 1;

    xdrrx_create(&x, call, XDR_ENCODE);
    ok = xdr_int(&x, &op) && xdr_int(&x, &n);
    for (size_t off = 0; ok && off < in.size(); off += (size_t)chunk) {
        int len = (int)(in.size() - off < (size_t)chunk ? in.size() - off : (size_t)chunk);
        ok = rx_Write(call, (char *)in.data() + off, len) == len;
    }
    x.x_op = XDR_DECODE;
    ok = ok && xdr_int(&x, &back) && back == n;
    if (ok) {
        out->assign((size_t)n, 0);
        /* read in pieces of another size than written */
        int rchunk = chunk > 7 ? chunk - 3 : chunk;
        // With chunk 10 the data goes out in tens and comes back in sevens; a chunk of 7 or less
        // is used for both.
        for (size_t off = 0; ok && off < out->size(); off += (size_t)rchunk) {
            int len = (int)(out->size() - off < (size_t)rchunk ? out->size() - off : (size_t)rchunk);
            ok = rx_Read(call, (char *)out->data() + off, len) == len;
        }
        /* and nothing more after the end */
        char extra;
        ok = ok && rx_Read(call, &extra, 1) == 0;
    }
    return endWith(call, ok);
}

// Only the count is checked here; the caller compares the checksum with rxtest_PatternChecksum.
// The count travels as a signed word, so an n above 2147483647 reaches the service as negative and
// is refused with code 1.
int32_t rxtest_Sink(RxConnection *conn, uint32_t n, uint32_t seed, uint32_t *checksum,
                    int chunk)
{
    RxCall *call = rx_NewCall(conn);
    XdrStream x;
    int32_t op = RXTEST_SINK, nn = (int32_t)n, back = -1, sum = 0;
    std::vector<unsigned char> buf((size_t)chunk);
    int ok;

    xdrrx_create(&x, call, XDR_ENCODE);
    ok = xdr_int(&x, &op) && xdr_int(&x, &nn);
    for (uint32_t off = 0; ok && off < n; off += (uint32_t)chunk) {
        uint32_t len = n - off < (uint32_t)chunk ? n - off : (uint32_t)chunk;
        for (uint32_t i = 0; i < len; i++)
            buf[i] = rxtest_Pattern(off + i, seed);
        ok = rx_Write(call, (char *)buf.data(), (int)len) == (int)len;
    }
    x.x_op = XDR_DECODE;
    ok = ok && xdr_int(&x, &back) && xdr_int(&x, &sum) && back == nn;
    if (ok)
        *checksum = (uint32_t)sum;
    return endWith(call, ok);
}

int32_t rxtest_Source(RxConnection *conn, uint32_t n, uint32_t seed, uint32_t *checksum,
                      int chunk)
{
    RxCall *call = rx_NewCall(conn);
    XdrStream x;
    int32_t op = RXTEST_SOURCE, nn = (int32_t)n, s = (int32_t)seed;
    std::vector<unsigned char> buf((size_t)chunk);
    uint32_t sum = 0, got = 0;
    int ok;

    xdrrx_create(&x, call, XDR_ENCODE);
    ok = xdr_int(&x, &op) && xdr_int(&x, &nn) && xdr_int(&x, &s);
    // Reads until rx_Read gives nothing more instead of stopping at n, so surplus bytes are
    // noticed as well as missing ones.
    while (ok) {
        int r = rx_Read(call, (char *)buf.data(), chunk);
        if (r <= 0)
            break;
        sum = rxtest_Checksum(sum, buf.data(), (size_t)r);
        got += (uint32_t)r;
    }
    ok = ok && got == n;
    if (ok)
        *checksum = sum;
    return endWith(call, ok);
}

// Reads no reply, so it suits operations whose outcome is the call's code: RXTEST_ABORT with the
// argument 77 makes testExecute return 77.
int32_t rxtest_Op(RxConnection *conn, int32_t op, const std::vector<int32_t> &args)
{
    RxCall *call = rx_NewCall(conn);
    XdrStream x;
    int ok;

    xdrrx_create(&x, call, XDR_ENCODE);
    ok = xdr_int(&x, &op);
    for (int32_t a : args)
        ok = ok && xdr_int(&x, &a);
    return endWith(call, ok);
}
