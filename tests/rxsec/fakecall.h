/* A call layer over memory, for testing stubs byte for byte: a client call
 * collects the request and, at its first read, gets the reply from a
 * scripted server; a server call reads a given request and collects the
 * reply. */
#ifndef YEX_TESTS_RXSEC_FAKECALL_H
#define YEX_TESTS_RXSEC_FAKECALL_H

#include <stdint.h>

#include <functional>
#include <vector>

#include "rx/rx.h"

typedef std::vector<uint8_t> Bytes;

/* Answers a request: fills the reply and returns 0, or returns an abort
 * code (the reply is then not sent). */
typedef std::function<int32_t(const Bytes &request, Bytes &reply)> FakeServer;

struct FakeCall {
    Bytes request;
    Bytes reply;
    size_t pos = 0;
    bool server = false;        /* a call a server stub runs */
    bool answered = false;
    bool ended = false;
    int32_t serverAbort = 0;
    int32_t endCode = 0;        /* what the stub gave rx_EndCall */
    FakeServer handler;
};

/* the next client call is answered by this server */
void fake_SetServer(FakeServer s);
/* the last client call made, or NULL */
FakeCall *fake_LastCall(void);
int fake_ServerRuns(void);
/* a connection (with a peer) for client calls */
RxConnection *fake_Connection(void);
/* a server call reading this request (from host and port, network order) */
RxCall *fake_ServerCall(const Bytes &request);
RxCall *fake_ServerCallFrom(const Bytes &request, uint32_t host, uint16_t port);
FakeCall *fake_Of(RxCall *call);
void fake_Reset(void);

/* big-endian helpers */
void put32(Bytes &b, uint32_t w);
uint32_t get32(const Bytes &b, size_t unit);

#endif
