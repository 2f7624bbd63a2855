/* XDR: the stream handle shared by every XDR routine, and the primitives
 * the generated record routines are built from.  Everything on the wire is
 * a sequence of 4-byte big-endian units. */
#ifndef YEX_RX_XDR_H
#define YEX_RX_XDR_H

#include <stdint.h>

enum xdr_op { XDR_ENCODE = 0, XDR_DECODE = 1, XDR_FREE = 2 };

struct XdrStream;

/* The eight slots of a stream kind; a kind leaves empty what nothing calls.
 * The primitives use slots 0 to 3 only. */
struct XdrStreamOps {
    int (*x_getint32)(XdrStream *xdrs, int32_t *lp);          /* 0 */
    int (*x_putint32)(XdrStream *xdrs, int32_t *lp);          /* 1 */
    int (*x_getbytes)(XdrStream *xdrs, char *addr, uint32_t len); /* 2 */
    int (*x_putbytes)(XdrStream *xdrs, char *addr, uint32_t len); /* 3 */
    uint32_t (*x_getpostn)(XdrStream *xdrs);                  /* 4 */
    int (*x_setpostn)(XdrStream *xdrs, uint32_t pos);         /* 5 */
    int32_t *(*x_inline)(XdrStream *xdrs, uint32_t len);      /* 6 */
    void (*x_destroy)(XdrStream *xdrs);                       /* 7 */
};

struct XdrStream {
    int32_t x_op;             /* XDR_ENCODE, XDR_DECODE or XDR_FREE */
    XdrStreamOps *x_ops;
    uintptr_t x_public;       /* the stream user's; nothing here reads it */
    uintptr_t x_private;      /* the stream kind's own state */
};
static_assert(sizeof(XdrStream) == 4 + 3 * sizeof(void *), "XdrStream layout");

/* An element procedure: (stream, element, limit).  Every XDR routine is
 * called through it, those of two arguments too; the aggregates pass
 * 0xffffffff as the limit, which record routines ignore. */
typedef int (*xdrproc_t)(XdrStream *xdrs, void *elem, ...);
#define XDR_NOLIMIT 0xffffffffu

/* One arm of a discriminated union; a table ends with a NULL proc. */
struct xdr_discrim {
    int32_t value;
    xdrproc_t proc;
};

int xdr_void(XdrStream *xdrs, void *addr);
int xdr_int(XdrStream *xdrs, int32_t *ip);
int xdr_long(XdrStream *xdrs, int32_t *lp);
int xdr_enum(XdrStream *xdrs, int32_t *ep);
int xdr_u_int(XdrStream *xdrs, uint32_t *up);
int xdr_u_long(XdrStream *xdrs, uint32_t *ulp);
int xdr_char(XdrStream *xdrs, char *cp);
int xdr_u_char(XdrStream *xdrs, unsigned char *ucp);
int xdr_short(XdrStream *xdrs, int16_t *sp);
int xdr_u_short(XdrStream *xdrs, uint16_t *usp);
int xdr_bool(XdrStream *xdrs, int32_t *bp);
/* 64-bit values are two 32-bit words in memory: high word first. */
int xdr_int64(XdrStream *xdrs, int32_t *hp);
int xdr_uint64(XdrStream *xdrs, uint32_t *hp);

int xdr_opaque(XdrStream *xdrs, char *cp, uint32_t cnt);
int xdr_bytes(XdrStream *xdrs, char **cpp, uint32_t *sizep, uint32_t maxsize);
int xdr_string(XdrStream *xdrs, char **cpp, uint32_t maxsize);
int xdr_wrapstring(XdrStream *xdrs, char **cpp);

int xdr_array(XdrStream *xdrs, char **addrp, uint32_t *sizep, uint32_t maxsize,
              uint32_t elsize, xdrproc_t elproc);
int xdr_arrayN(XdrStream *xdrs, char **addrp, uint32_t *sizep, uint32_t maxsize,
               uint32_t elsize, xdrproc_t elproc);
int xdr_vector(XdrStream *xdrs, char *basep, uint32_t nelem, uint32_t elemsize,
               xdrproc_t xdr_elem);
int xdr_union(XdrStream *xdrs, int32_t *dscmp, char *unp,
              const xdr_discrim *choices, xdrproc_t dfault);

/* A stream over a caller's memory block: used by tests and by anything
 * that marshals records outside a call.  The stream reads or writes from
 * the start of the block and fails when the block is exhausted. */
struct XdrMem {
    XdrStream xdrs;
    char *base;
    uint32_t size;
    uint32_t pos;
};
void xdrmem_create(XdrMem *mem, char *addr, uint32_t size, int32_t op);
/* bytes moved so far (slot 4 of the memory kind) */
uint32_t xdrmem_getpos(XdrStream *xdrs);

#endif
