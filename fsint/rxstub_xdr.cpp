/* XDR helpers shared by the interfaces' record routines. */
#include "fsint/rxstub.h"

/* A missing text cannot be sent. */
static int xdr_rxstub_string(XdrStream *xdrs, char **sp, uint32_t max)
{
    // Only encoding refuses NULL: when decoding, it asks xdr_string to allocate the text, and when
    // freeing there is nothing to release.
    if (xdrs->x_op == XDR_ENCODE && *sp == NULL)
        return 0;
    return xdr_string(xdrs, sp, max);
}

int xdr_rxstub_name(XdrStream *xdrs, char **sp)
{
    // The limit leaves out the terminating NUL: 256 characters pass, 257 fail.
    return xdr_rxstub_string(xdrs, sp, 256);
}

int xdr_rxstub_text(XdrStream *xdrs, char **sp)
{
    return xdr_rxstub_string(xdrs, sp, 1024);
}

/* fixed arrays */
int rxstub_words(XdrStream *xdrs, uint32_t *w, uint32_t n)
{
    return xdr_vector(xdrs, (char *)w, n, sizeof *w, RXSTUB_ELEM(xdr_u_int));
}

int rxstub_iwords(XdrStream *xdrs, int32_t *w, uint32_t n)
{
    return xdr_vector(xdrs, (char *)w, n, sizeof *w, RXSTUB_ELEM(xdr_int));
}

int rxstub_chars(XdrStream *xdrs, char *c, uint32_t n)
{
    // Steps one byte in memory per element, but each char fills a four-byte XDR unit, so 5 chars
    // take 20 bytes in the stream.
    return xdr_vector(xdrs, c, n, 1, RXSTUB_ELEM(xdr_char));
}
