/* What every generated stub of the module shares: the stub status codes,
 * argument lists (a table of XDR routines and the values they move), the
 * client's call pattern and the server's stub pattern. */
#ifndef YEX_FSINT_RXSTUB_H
#define YEX_FSINT_RXSTUB_H

#include <stdint.h>
#include <string.h>

#include "rx/rx.h"
#include "rx/xdr.h"

#define RXSTUB_CLIENT_ENCODE (-450)
#define RXSTUB_CLIENT_DECODE (-451)
#define RXSTUB_SERVER_ENCODE (-452)
#define RXSTUB_SERVER_DECODE (-453)
#define RXSTUB_OPCODE_DECODE (-454)
#define RXSTUB_BAD_OPCODE (-455)
#define RXSTUB_SERVER_FREE (-456)

/* One argument: the routine that moves it, where it lives and, for an out
 * argument that a decode may allocate, the pointer the decode fills. */
typedef int (*rxstub_proc)(XdrStream *xdrs, void *p);
struct rxstub_arg {
    rxstub_proc proc;
    void *p;
    void *slot;             /* a char ** (or other pointer's address), or NULL */
};

/* A record routine called through rxstub_proc or, as an array element,
 * through xdrproc_t, with its own argument type. */
template <typename T> struct rxstub_argof;
template <typename T> struct rxstub_argof<int (*)(XdrStream *, T *)> {
    typedef T type;
};
template <auto F> int rxstub_thunk(XdrStream *xdrs, void *p)
{
    return F(xdrs, static_cast<typename rxstub_argof<decltype(F)>::type *>(p));
}
template <auto F> int rxstub_elem(XdrStream *xdrs, void *p, ...)
{
    return F(xdrs, static_cast<typename rxstub_argof<decltype(F)>::type *>(p));
}
#define RXSTUB_ARG(fn, ptr) {&rxstub_thunk<&fn>, (void *)(ptr), NULL}
#define RXSTUB_OUTP(fn, ptr, slotp) {&rxstub_thunk<&fn>, (void *)(ptr), (void *)(slotp)}
#define RXSTUB_MAXOUT 8
#define RXSTUB_ELEM(fn) (&rxstub_elem<&fn>)
#define RXSTUB_N(a) ((int)(sizeof(a) / sizeof((a)[0])))

/* Runs each routine of the list in order under the stream's operation;
 * 0 at the first failure. */
int rxstub_Run(XdrStream *xdrs, const rxstub_arg *args, int n);

/* An interface as the statistics see it. */
struct rxstub_iface {
    uint32_t id;
    uint32_t nfuncs;
};

/* A complete client stub: a call on conn that sends the opcode and the in
 * list, decodes the out list (nout < 0: an operation without results),
 * ends the call and counts it.  Returns 0 or the call's error. */
int32_t rxstub_ClientCall(RxConnection *conn, int32_t opcode, const rxstub_arg *in, int nin,
                          const rxstub_arg *out, int nout, const rxstub_iface *iface,
                          uint32_t index);
/* The halves of a split operation on a call the caller opened. */
int32_t rxstub_ClientStart(RxCall *call, int32_t opcode, const rxstub_arg *in, int nin);
int32_t rxstub_ClientEnd(RxCall *call, const rxstub_arg *out, int nout,
                         const rxstub_iface *iface, uint32_t index);

/* Counts a finished call while the statistics are on. */
void rxstub_Count(RxCall *call, RxPeer *peer, const rxstub_iface *iface, uint32_t index,
                  int remoteIsServer);

/* The server stub pattern: decode the in list, run the procedure (not when
 * the decode failed), encode the out list whatever it answered, free both
 * lists (always: a failed decode may hold a part of an array), count the
 * call.  The out values must start zeroed. */
template <typename Proc>
int32_t rxstub_Serve(RxCall *call, XdrStream *z, const rxstub_arg *in, int nin,
                     const rxstub_arg *out, int nout, const rxstub_iface *iface, uint32_t index,
                     Proc proc)
{
    int32_t code;

    z->x_op = XDR_DECODE;
    if (!rxstub_Run(z, in, nin)) {
        code = RXSTUB_SERVER_DECODE;
    } else {
        code = proc();
        z->x_op = XDR_ENCODE;
        if (!rxstub_Run(z, out, nout))
            code = RXSTUB_SERVER_ENCODE;
    }
    z->x_op = XDR_FREE;
    if (!rxstub_Run(z, in, nin) || !rxstub_Run(z, out, nout))
        code = RXSTUB_SERVER_FREE;
    rxstub_Count(call, call->conn->peer, iface, index, 0);
    return code;
}

/* A dispatcher: reads the opcode, picks the stub of the table (opcodes
 * first to first + n - 1) and returns its code converted for the wire. */
typedef int32_t (*rxstub_serverproc)(RxCall *call, XdrStream *z);
int32_t rxstub_Dispatch(RxCall *call, int32_t first, const rxstub_serverproc *table,
                        uint32_t n);

/* n consecutive words of a record; n chars, one unit each */
int rxstub_words(XdrStream *xdrs, uint32_t *w, uint32_t n);
int rxstub_iwords(XdrStream *xdrs, int32_t *w, uint32_t n);
int rxstub_chars(XdrStream *xdrs, char *c, uint32_t n);

/* string routines with the interfaces' maxima */
int xdr_rxstub_name(XdrStream *xdrs, char **sp);        /* 256 */
int xdr_rxstub_text(XdrStream *xdrs, char **sp);        /* 1024 */

#endif
