/* The memory call layer of fakecall.h. */
#include "tests/rxsec/fakecall.h"

#include <string.h>

#include <map>
#include <memory>

#include "rx/rx.h"
#include "rx/xdr.h"

// Holds the request and reply of each call as byte buffers in memory and runs the server's handler
// inside the client's own calls. Each RxCall is paired with a FakeCall that the read, write and
// end functions look up, and the XDR stream operations go through the same read and write
// functions, so both share one read position. A client writes its whole request first; its first
// read, or ending with code 0, runs the handler. State stays in file-scope variables until
// fake_Reset.
static std::map<RxCall *, std::unique_ptr<FakeCall>> fake_calls;
// Owns the RxCall objects. Growing the vector moves only the owning pointers, so addresses handed
// out stay valid until fake_Reset.
static std::vector<std::unique_ptr<RxCall>> fake_records;
static FakeServer fake_next;
static FakeCall *fake_last;
static int fake_runs;
static RxConnection fake_conn;
static RxPeer fake_peer;
/* server connections, one per remote host and port */
static std::map<std::pair<uint32_t, uint16_t>,
                std::pair<std::unique_ptr<RxConnection>, std::unique_ptr<RxPeer>>>
    fake_servers;

void put32(Bytes &b, uint32_t w)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back((uint8_t)(w >> s));
}

// unit counts 4-byte words: unit 2 reads bytes 8 to 11, so b must hold at least 12.
uint32_t get32(const Bytes &b, size_t unit)
{
    return ((uint32_t)b[unit * 4] << 24) | ((uint32_t)b[unit * 4 + 1] << 16) |
           ((uint32_t)b[unit * 4 + 2] << 8) | b[unit * 4 + 3];
}

void fake_SetServer(FakeServer s)
{
    // Read when rx_NewCall runs; calls made earlier keep their handler.
    fake_next = s;
}

FakeCall *fake_LastCall(void)
{
    return fake_last;
}

int fake_ServerRuns(void)
{
    return fake_runs;
}

FakeCall *fake_Of(RxCall *call)
{
    // The read, write and end functions use the result unchecked, so they accept only calls
    // created since the last fake_Reset.
    auto it = fake_calls.find(call);
    return it == fake_calls.end() ? nullptr : it->second.get();
}

void fake_Reset(void)
{
    // Frees every call and server connection, so pointers to them from before are dead afterwards.
    fake_calls.clear();
    fake_records.clear();
    fake_servers.clear();
    fake_next = nullptr;
    fake_last = nullptr;
    fake_runs = 0;
}

RxConnection *fake_Connection(void)
{
    // The same object is returned each time, wiped again, so earlier pointers see their state
    // reset.
    memset(&fake_conn, 0, sizeof fake_conn);
    memset(&fake_peer, 0, sizeof fake_peer);
    fake_peer.host = 0x0100007f;
    fake_peer.port = 0x581b;
    MUTEX_INIT(&fake_peer.peer_lock, "peer");
    fake_conn.peer = &fake_peer;
    return &fake_conn;
}

static RxCall *fake_NewRecord(RxConnection *conn, bool server)
{
    fake_records.push_back(std::make_unique<RxCall>());
    RxCall *call = fake_records.back().get();
    call->conn = conn;
    clock_GetTime(&call->queueTime);
    call->startTime = call->queueTime;
    auto f = std::make_unique<FakeCall>();
    f->server = server;
    // Taken before the move; the FakeCall itself stays put when its ownership passes to the map.
    fake_last = f.get();
    fake_calls[call] = std::move(f);
    return call;
}

RxCall *rx_NewCall(RxConnection *conn)
{
    RxCall *call = fake_NewRecord(conn, false);
    fake_Of(call)->handler = fake_next;
    return call;
}


RxCall *fake_ServerCallFrom(const Bytes &request, uint32_t host, uint16_t port)
{
    // Creates an empty entry for a new host and port; a repeated pair reuses its connection and
    // whatever state that has gathered.
    auto &s = fake_servers[{host, port}];
    if (!s.first) {
        s.first = std::make_unique<RxConnection>();
        s.second = std::make_unique<RxPeer>();
        s.second->host = host;
        s.second->port = port;
        MUTEX_INIT(&s.second->peer_lock, "peer");
        s.first->peer = s.second.get();
    }
    RxCall *call = fake_NewRecord(s.first.get(), true);
    fake_Of(call)->request = request;
    return call;
}

RxCall *fake_ServerCall(const Bytes &request)
{
    return fake_ServerCallFrom(request, 0x0100007f, 0x591b);
}

/* the client's first read sends the request */
static void fake_Answer(FakeCall *f)
{
    // Together with the flag set below, this runs a client call's handler at most once.
    if (f->server || f->answered)
        return;
    f->answered = true;
    fake_runs++;
    if (f->handler)
        f->serverAbort = f->handler(f->request, f->reply);
}

int rx_ReadProc(RxCall *call, char *buf, int nbytes)
{
    FakeCall *f = fake_Of(call);
    fake_Answer(f);
    if (f->ended || f->serverAbort != 0)
        return 0;
    const Bytes &src = f->server ? f->request : f->reply;
    // Takes the smaller of what is left and what was asked: with 10 bytes, pos 8 and nbytes 4, it
    // copies 2.
    size_t n = src.size() - f->pos < (size_t)nbytes ? src.size() - f->pos : (size_t)nbytes;
    if (n > 0)      /* an empty reply has no data pointer to copy from */
        memcpy(buf, src.data() + f->pos, n);
    f->pos += n;
    rx_AddTo64(call->bytesRcvd, (uint32_t)n);
    return (int)n;
}

int rx_WriteProc(RxCall *call, char *buf, int nbytes)
{
    FakeCall *f = fake_Of(call);
    // Once answered, the request has already been handed to the handler, so a client can add
    // nothing more. A server call may write until it ends.
    if (f->ended || (!f->server && f->answered))
        return 0;
    Bytes &dst = f->server ? f->reply : f->request;
    dst.insert(dst.end(), buf, buf + nbytes);
    rx_AddTo64(call->bytesSent, (uint32_t)nbytes);
    return nbytes;
}

/* A client call waits for the reply; an abort from the server stays the
 * call's error whatever the caller passes. */
int32_t rx_EndCall(RxCall *call, int32_t rc)
{
    FakeCall *f = fake_Of(call);
    // A nonzero rc ends the call without starting a handler that has not run yet.
    if (rc == 0)
        fake_Answer(f);
    f->ended = true;
    f->endCode = rc;
    if (f->serverAbort != 0)
        return ntoh_syserr_conv(f->serverAbort);
    return ntoh_syserr_conv(rc);
}

static int fake_getint32(XdrStream *x, int32_t *lp)
{
    uint8_t b[4];
    // A short read fails but still uses up the bytes it got; *lp is left alone.
    if (rx_ReadProc((RxCall *)x->x_private, (char *)b, 4) != 4)
        return 0;
    *lp = (int32_t)(((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3]);
    return 1;
}

static int fake_putint32(XdrStream *x, int32_t *lp)
{
    uint32_t v = (uint32_t)*lp;
    char b[4] = {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
    return rx_WriteProc((RxCall *)x->x_private, b, 4) == 4;
}

static int fake_getbytes(XdrStream *x, char *addr, uint32_t len)
{
    return rx_ReadProc((RxCall *)x->x_private, addr, (int)len) == (int)len;
}

static int fake_putbytes(XdrStream *x, char *addr, uint32_t len)
{
    return rx_WriteProc((RxCall *)x->x_private, addr, (int)len) == (int)len;
}

static XdrStreamOps fake_ops = {fake_getint32, fake_putint32, fake_getbytes, fake_putbytes,
                                NULL, NULL, NULL, NULL};

void xdrrx_create(XdrStream *xdrs, RxCall *call, int32_t op)
{
    xdrs->x_op = op;
    xdrs->x_ops = &fake_ops;
    xdrs->x_public = 0;
    // The stream only borrows the call, which must outlive it.
    xdrs->x_private = (uintptr_t)call;
}

int32_t hton_syserr_conv(int32_t code)
{
    return code == 28 ? 108 : code == 122 ? 109 : code;
}

int32_t ntoh_syserr_conv(int32_t code)
{
    // Undoes the mapping above: 28 goes out as 108 and returns as 28. A 108 passed out unchanged
    // also comes back as 28.
    return code == 108 ? 28 : code == 109 ? 122 : code;
}
