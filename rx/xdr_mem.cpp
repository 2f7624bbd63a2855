/* XDR over a caller's memory block.  Units are stored big-endian; a read
 * or write that would pass the end of the block fails and moves nothing. */
#include "rx/xdr.h"

#include <string.h>

// Carries 32-bit units and raw bytes between a caller's block and the XDR primitives.
// xdrmem_create binds the block to a stream handle, and each operation finds its XdrMem again
// through x_private. The reads, writes and inline requests compare their length with size - pos
// before touching memory, and pos advances only once the room is known. So pos stays at or below
// size and the unsigned subtraction does not wrap.
static XdrMem *xdrmem_of(XdrStream *xdrs)
{
    return (XdrMem *)xdrs->x_private;
}

static int xdrmem_getint32(XdrStream *xdrs, int32_t *lp)
{
    XdrMem *m = xdrmem_of(xdrs);
    const unsigned char *b;

    if (m->size - m->pos < 4)
        return 0;
    b = (const unsigned char *)m->base + m->pos;
    *lp = (int32_t)(((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) |
                    ((uint32_t)b[2] << 8) | (uint32_t)b[3]);
    m->pos += 4;
    return 1;
}

static int xdrmem_putint32(XdrStream *xdrs, int32_t *lp)
{
    XdrMem *m = xdrmem_of(xdrs);
    unsigned char *b;
    uint32_t v = (uint32_t)*lp;

    if (m->size - m->pos < 4)
        return 0;
    b = (unsigned char *)m->base + m->pos;
    b[0] = (unsigned char)(v >> 24);
    b[1] = (unsigned char)(v >> 16);
    b[2] = (unsigned char)(v >> 8);
    b[3] = (unsigned char)v;
    m->pos += 4;
    return 1;
}

static int xdrmem_getbytes(XdrStream *xdrs, char *addr, uint32_t len)
{
    XdrMem *m = xdrmem_of(xdrs);

    if (m->size - m->pos < len)
        return 0;
    memcpy(addr, m->base + m->pos, len);
    m->pos += len;
    return 1;
}

static int xdrmem_putbytes(XdrStream *xdrs, char *addr, uint32_t len)
{
    XdrMem *m = xdrmem_of(xdrs);

    if (m->size - m->pos < len)
        return 0;
    memcpy(m->base + m->pos, addr, len);
    m->pos += len;
    return 1;
}

uint32_t xdrmem_getpos(XdrStream *xdrs)
{
    return xdrmem_of(xdrs)->pos;
}

static int32_t *xdrmem_inline(XdrStream *xdrs, uint32_t len)
{
    XdrMem *m = xdrmem_of(xdrs);
    int32_t *p;

    // The caller gets a pointer straight into the block, so the current position must be 4-byte
    // aligned in memory. On NULL pos has not moved, and the same bytes can still go through the
    // other slots.
    if (m->size - m->pos < len || ((uintptr_t)(m->base + m->pos) & 3) != 0)
        return NULL;
    p = (int32_t *)(void *)(m->base + m->pos);
    m->pos += len;
    return p;
}

static XdrStreamOps xdrmem_ops = {
    xdrmem_getint32, xdrmem_putint32, xdrmem_getbytes, xdrmem_putbytes,
    xdrmem_getpos,   NULL,            xdrmem_inline,   NULL,
};

void xdrmem_create(XdrMem *mem, char *addr, uint32_t size, int32_t op)
{
    mem->xdrs.x_op = op;
    mem->xdrs.x_ops = &xdrmem_ops;
    mem->xdrs.x_public = 0;
    // The handle points back at its own XdrMem, so a copied or moved XdrMem would still work on
    // the old one's position.
    mem->xdrs.x_private = (uintptr_t)mem;
    mem->base = addr;
    mem->size = size;
    mem->pos = 0;
}
