/* XDR primitives.  Every routine returns 1 on success and 0 on failure and
 * dispatches on the stream's operation: encode writes through slot 1 or 3,
 * decode reads through slot 0 or 2, free touches no stream. */
#include "rx/xdr.h"
#include "rx/rx_kernel.h"

#include <string.h>

#define XDR_GET32(x, p) ((*(x)->x_ops->x_getint32)((x), (p)))
#define XDR_PUT32(x, p) ((*(x)->x_ops->x_putint32)((x), (p)))
#define XDR_GETBYTES(x, a, n) ((*(x)->x_ops->x_getbytes)((x), (a), (n)))
#define XDR_PUTBYTES(x, a, n) ((*(x)->x_ops->x_putbytes)((x), (a), (n)))

static char xdr_zero_pad[4];

int xdr_void(XdrStream *, void *)
{
    return 1;
}

/* One unit: encode writes the value widened to 32 bits, decode keeps the
 * low bits (mask) of the unit it read; characters, shorts and booleans
 * each take a whole unit too. */
template <typename T>
static int xdr_narrow(XdrStream *xdrs, T *vp, int32_t wide, uint32_t mask)
{
    int32_t l;

    switch (xdrs->x_op) {
    case XDR_ENCODE:
        l = wide;
        return XDR_PUT32(xdrs, &l);
    case XDR_DECODE:
        if (!XDR_GET32(xdrs, &l))
            return 0;
        *vp = (T)((uint32_t)l & mask);
        return 1;
    case XDR_FREE:
        return 1;
    }
    return 0;
}

int xdr_int(XdrStream *xdrs, int32_t *ip)
{
    return xdr_narrow(xdrs, ip, *ip, 0xffffffffu);
}

int xdr_long(XdrStream *xdrs, int32_t *lp)
{
    return xdr_int(xdrs, lp);
}

int xdr_enum(XdrStream *xdrs, int32_t *ep)
{
    return xdr_long(xdrs, ep);
}

int xdr_u_int(XdrStream *xdrs, uint32_t *up)
{
    /* the same unit; only its reading differs */
    return xdr_int(xdrs, (int32_t *)up);
}

int xdr_u_long(XdrStream *xdrs, uint32_t *ulp)
{
    return xdr_u_int(xdrs, ulp);
}

int xdr_char(XdrStream *xdrs, char *cp)
{
    return xdr_narrow(xdrs, cp, (int32_t)(signed char)*cp, 0xff);
}

int xdr_u_char(XdrStream *xdrs, unsigned char *ucp)
{
    return xdr_narrow(xdrs, ucp, (int32_t)*ucp, 0xff);
}

int xdr_short(XdrStream *xdrs, int16_t *sp)
{
    return xdr_narrow(xdrs, sp, (int32_t)*sp, 0xffff);
}

int xdr_u_short(XdrStream *xdrs, uint16_t *usp)
{
    return xdr_narrow(xdrs, usp, (int32_t)*usp, 0xffff);
}

int xdr_bool(XdrStream *xdrs, int32_t *bp)
{
    int32_t l = 0;

    if (!xdr_narrow(xdrs, &l, *bp ? 1 : 0, 0xffffffffu))
        return 0;
    if (xdrs->x_op == XDR_DECODE)
        *bp = l ? 1 : 0;
    return 1;
}

int xdr_int64(XdrStream *xdrs, int32_t *hp)
{
    return xdr_int(xdrs, &hp[0]) && xdr_int(xdrs, &hp[1]);
}

int xdr_uint64(XdrStream *xdrs, uint32_t *hp)
{
    return xdr_u_int(xdrs, &hp[0]) && xdr_u_int(xdrs, &hp[1]);
}

int xdr_opaque(XdrStream *xdrs, char *cp, uint32_t cnt)
{
    uint32_t rndup;
    char crud[4];

    if (cnt == 0)
        return 1;
    rndup = (4 - cnt % 4) % 4;
    switch (xdrs->x_op) {
    case XDR_DECODE:
        if (!XDR_GETBYTES(xdrs, cp, cnt))
            return 0;
        if (rndup == 0)
            return 1;
        return XDR_GETBYTES(xdrs, crud, rndup);
    case XDR_ENCODE:
        if (!XDR_PUTBYTES(xdrs, cp, cnt))
            return 0;
        if (rndup == 0)
            return 1;
        return XDR_PUTBYTES(xdrs, xdr_zero_pad, rndup);
    case XDR_FREE:
        return 1;
    }
    return 0;
}

int xdr_bytes(XdrStream *xdrs, char **cpp, uint32_t *sizep, uint32_t maxsize)
{
    char *sp = *cpp;
    uint32_t nodesize;

    if (xdrs->x_op < XDR_ENCODE || xdrs->x_op > XDR_FREE)
        return 0;
    if (!xdr_u_int(xdrs, sizep))
        return 0;
    nodesize = *sizep;
    if (nodesize > maxsize && xdrs->x_op != XDR_FREE)
        return 0;

    switch (xdrs->x_op) {
    case XDR_DECODE:
        if (sp == NULL) {
            *cpp = sp = (char *)yex_osi_Alloc(nodesize);
            if (sp == NULL)
                return 0;
        }
        return xdr_opaque(xdrs, sp, nodesize);
    case XDR_ENCODE:
        return xdr_opaque(xdrs, sp, nodesize);
    case XDR_FREE:
        if (sp != NULL) {
            yex_osi_Free(sp, nodesize);
            *cpp = NULL;
        }
        return 1;
    }
    return 0;
}

int xdr_string(XdrStream *xdrs, char **cpp, uint32_t maxsize)
{
    char *sp = *cpp;
    uint32_t size = 0;
    int allocated = 0;

    switch (xdrs->x_op) {
    case XDR_FREE:
        if (sp == NULL)
            return 1;
        /* fall through */
    case XDR_ENCODE:
        size = (uint32_t)strlen(sp);
        break;
    case XDR_DECODE:
        break;
    default:
        return 0;
    }
    if (!xdr_u_int(xdrs, &size))
        return 0;
    /* The terminator needs one byte more: a length of all ones would wrap
     * the allocation to nothing.  A free takes whatever block is there,
     * however long: refusing it would leak an over-long string. */
    if ((size > maxsize || size == 0xffffffffu) && xdrs->x_op != XDR_FREE)
        return 0;

    switch (xdrs->x_op) {
    case XDR_DECODE:
        if (sp == NULL) {
            *cpp = sp = (char *)yex_osi_Alloc(size + 1);
            if (sp == NULL)
                return 0;
            allocated = 1;
        }
        sp[size] = 0;
        /* A text cut short, or one with a NUL inside, would later be freed
         * by its shorter length: give back what this call took instead. */
        if (!xdr_opaque(xdrs, sp, size) || memchr(sp, 0, size) != NULL) {
            if (allocated) {
                yex_osi_Free(sp, size + 1);
                *cpp = NULL;
            }
            return 0;
        }
        return 1;
    case XDR_ENCODE:
        return xdr_opaque(xdrs, sp, size);
    case XDR_FREE:
        yex_osi_Free(sp, size + 1);
        *cpp = NULL;
        return 1;
    }
    return 0;
}

int xdr_wrapstring(XdrStream *xdrs, char **cpp)
{
    return xdr_string(xdrs, cpp, 1024) ? 1 : 0;
}

int xdr_array(XdrStream *xdrs, char **addrp, uint32_t *sizep, uint32_t maxsize,
              uint32_t elsize, xdrproc_t elproc)
{
    char *target = *addrp;
    uint32_t c, i, nodesize;
    int stat = 1;

    if (xdrs->x_op < XDR_ENCODE || xdrs->x_op > XDR_FREE)
        return 0;
    if (!xdr_u_int(xdrs, sizep))
        return 0;
    c = *sizep;
    if (xdrs->x_op == XDR_FREE && target == NULL)
        return 1;       /* nothing to free, whatever count a refused decode left */
    if (c > maxsize && xdrs->x_op != XDR_FREE)
        return 0;
    /* A count whose byte size does not fit in 32 bits would make a short
     * (or the shared zero-size) block that the elements then overrun. */
    if (c != 0 && (elsize == 0 || c > 0xffffffffu / elsize))
        return 0;
    nodesize = c * elsize;

    if (target == NULL) {
        switch (xdrs->x_op) {
        case XDR_DECODE:
            if (c == 0)
                return 1;
            *addrp = target = (char *)yex_osi_Alloc(nodesize);
            if (target == NULL)
                return 0;
            memset(target, 0, nodesize);
            break;
        default:
            if (c != 0)
                return 0;       /* nothing to encode from */
            break;
        }
    }

    for (i = 0; i < c && stat; i++) {
        stat = (*elproc)(xdrs, target, XDR_NOLIMIT);
        target += elsize;
    }

    if (xdrs->x_op == XDR_FREE && *addrp != NULL) {
        yex_osi_Free(*addrp, nodesize);
        *addrp = NULL;
    }
    return stat;
}

int xdr_arrayN(XdrStream *xdrs, char **addrp, uint32_t *sizep, uint32_t maxsize,
               uint32_t elsize, xdrproc_t elproc)
{
    return xdr_array(xdrs, addrp, sizep, maxsize, elsize, elproc);
}

int xdr_vector(XdrStream *xdrs, char *basep, uint32_t nelem, uint32_t elemsize,
               xdrproc_t xdr_elem)
{
    char *elptr = basep;
    uint32_t i;

    if (xdrs->x_op < XDR_ENCODE || xdrs->x_op > XDR_FREE)
        return 0;
    for (i = 0; i < nelem; i++) {
        if (!(*xdr_elem)(xdrs, elptr, XDR_NOLIMIT))
            return 0;
        elptr += elemsize;
    }
    return 1;
}

int xdr_union(XdrStream *xdrs, int32_t *dscmp, char *unp,
              const xdr_discrim *choices, xdrproc_t dfault)
{
    if (!xdr_enum(xdrs, dscmp))
        return 0;
    for (; choices->proc != NULL; choices++) {
        if (choices->value == *dscmp)
            return (*choices->proc)(xdrs, unp, XDR_NOLIMIT);
    }
    return dfault == NULL ? 0 : (*dfault)(xdrs, unp, XDR_NOLIMIT);
}
