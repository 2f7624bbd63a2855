/* A whole Rx instance for tests and the test peer: the layer started on a
 * port with its listener, event thread and (optionally) server threads,
 * the null security object, and the test service's operations. */
#ifndef YEX_TESTS_RXTEST_RX_H
#define YEX_TESTS_RXTEST_RX_H

#include <stdint.h>

#include <string>
#include <vector>

#include "rx/rx.h"

/* The test service (service id RXTEST_SERVICE on the instance's port).
 * Every call starts with its opcode; words are XDR (big-endian). */
#define RXTEST_SERVICE 4242
enum {
    RXTEST_ECHO = 1,    /* n, n bytes -> n, the same bytes */
    RXTEST_SINK = 2,    /* n, n bytes -> n, checksum */
    RXTEST_SOURCE = 3,  /* n, seed -> n bytes of the pattern */
    RXTEST_ABORT = 4,   /* code -> the call ends with that code */
    RXTEST_SLEEP = 5,   /* ms -> (nothing), after ms of host time */
    RXTEST_FAULTS = 6,  /* drop %, dup %, reorder %, seed -> the peer's sends */
    RXTEST_DISCARD = 7, /* n, n bytes -> n (nothing looked at: for timings) */
    RXTEST_ZEROS = 8,   /* n -> n zero bytes (for timings) */
};

/* the byte at offset i of the pattern of a seed */
static inline unsigned char rxtest_Pattern(uint32_t i, uint32_t seed)
{
    uint32_t x = i * 2654435761u + seed;
    x ^= x >> 15;
    return (unsigned char)(x ^ (x >> 7));
}
/* checksum of a byte stream, continued from sum (start with 0) */
uint32_t rxtest_Checksum(uint32_t sum, const unsigned char *p, size_t n);

/* The instance's sends: each datagram is dropped, duplicated or held back
 * (and sent a few milliseconds later, after others) with the given
 * percentages, from a generator seeded by seed; all 0 turns it off.  (The
 * stand-in's own switch holds every datagram back when reordering, which
 * would hold a call's only packet until its retransmission.) */
void rxtest_SetLossy(int dropPercent, int dupPercent, int reorderPercent, unsigned seed);

/* a security object with no operations: the null class's behaviour */
RxSecurityObject *rxtest_NullSecurity(void);

/* Starts the layer on the port (network order, 0: any) with the listener
 * and the event thread; with nthreads > 0 also the test service and that
 * many server threads.  0 or the rx_Init error. */
int rxtest_StartRx(uint16_t port, int nthreads);
/* the listener's task: asleep (lx_wait_sleeping) when it has handled every
 * datagram that came and holds its packet for the next */
struct task_struct *rxtest_ListenerTask(void);
/* stops the threads as the shutdown does (event thread, listener, server
 * threads); the layer's records stay */
void rxtest_StopRx(void);

/* The client side of the test service: whole calls on a connection.
 * Each returns rx_EndCall's result; outputs are filled on success. */
int32_t rxtest_Echo(RxConnection *conn, const std::vector<unsigned char> &in,
                    std::vector<unsigned char> *out, int chunk = 65536);
int32_t rxtest_Sink(RxConnection *conn, uint32_t n, uint32_t seed, uint32_t *checksum,
                    int chunk = 65536);
int32_t rxtest_Source(RxConnection *conn, uint32_t n, uint32_t seed, uint32_t *checksum,
                      int chunk = 65536);
int32_t rxtest_Op(RxConnection *conn, int32_t op, const std::vector<int32_t> &args);

/* the expected checksum of n bytes of a seed's pattern */
uint32_t rxtest_PatternChecksum(uint32_t n, uint32_t seed);

#endif
