// The transfer record (uio) and its helpers.
#include "osi.h"

// Describes a transfer as a list of memory segments with a file offset and a remaining count, and
// provides the helpers that fill, consume, copy, shorten and advance such a record. uiomove and
// yexio_skip change the segment array itself as they go, so a caller that needs the original
// afterwards works on a copy from yexio_copy.
void setup_uio(struct uio *uiop, struct iovec *iovecp, const char *buf, uint32_t offset, int count, int rw, int seg)
{
    iovecp->iov_base = const_cast<char *>(buf);
    iovecp->iov_len = (size_t)count;
    uiop->uio_iov = iovecp;
    uiop->uio_iovcnt = 1;
    uiop->uio_offset = offset;
    uiop->uio_seg = seg;
    uiop->uio_resid = count;
    uiop->uio_rw = rw;
}

// Moves up to length bytes between dp and the uio's segments: UIO_READ
// copies dp into the segments, UIO_WRITE the segments into dp.
int uiomove(char *dp, int length, int rw, struct uio *uio)
{
    while (length > 0 && uio->uio_resid > 0 && uio->uio_iovcnt > 0) {
        struct iovec *iov = uio->uio_iov;
        int count = (int)iov->iov_len;
        // A used-up segment is stepped over on the next pass; without this the loop would copy
        // zero bytes forever.
        if (count == 0) {
            uio->uio_iov++;
            uio->uio_iovcnt--;
            continue;
        }
        if (count > length)
            count = length;
        // With length 100, uio_resid 80 and segments of 60 and 50, the passes move 60 and then 20.
        // The result is still 0, so a short move shows only in the uio.
        if (count > uio->uio_resid)
            count = uio->uio_resid;
        switch (uio->uio_seg) {
        case YEX_UIOSYS:
            if (rw == UIO_READ)
                memcpy(iov->iov_base, dp, (size_t)count);
            else if (rw == UIO_WRITE)
                memcpy(dp, iov->iov_base, (size_t)count);
            else {
                printk("uiomove: Bad rw = %d\n", rw);
                return -EINVAL;
            }
            break;
        case YEX_UIOUSER:
            if (rw == UIO_READ)
                copy_to_user(iov->iov_base, dp, (unsigned long)count);
            else if (rw == UIO_WRITE)
                copy_from_user(dp, iov->iov_base, (unsigned long)count);
            else {
                printk("uiomove: Bad rw = %d\n", rw);
                return -EINVAL;
            }
            break;
        default:
            printk("uiomove: Bad seg = %d\n", uio->uio_seg);
            return -EINVAL;
        }
        dp += count;
        length -= count;
        iov->iov_base = static_cast<char *>(iov->iov_base) + count;
        iov->iov_len -= (size_t)count;
        uio->uio_offset += (uint32_t)count;
        uio->uio_resid -= count;
    }
    return 0;
}

int yexio_copy(struct uio *inuiop, struct uio *outuiop, struct iovec *outvecp)
{
    if (inuiop->uio_iovcnt > YEX_MAXIOVCNT)
        return EINVAL;
    *outuiop = *inuiop;
    for (int i = 0; i < inuiop->uio_iovcnt; i++)
        outvecp[i] = inuiop->uio_iov[i];
    // The structure copy brought along the pointer to the original array, so it is redirected to
    // the caller's, which needs room for every segment. The data buffers stay shared.
    outuiop->uio_iov = outvecp;
    return 0;
}

void yexio_trim(struct uio *auio, int32_t asize)
{
    auio->uio_resid = asize;
    struct iovec *tv = auio->uio_iov;
    int i;
    for (i = 0; i < auio->uio_iovcnt; i++, tv++) {
        // Cutting segments of 100, 100 and 100 to 150 keeps the first, shortens the second to 50
        // and sets the count to 2. The array is changed in place, and asize should not exceed the
        // segments' total, since uio_resid is set to it regardless.
        if ((int32_t)tv->iov_len >= asize) {
            tv->iov_len = (size_t)asize;
            auio->uio_iovcnt = i + 1;
            return;
        }
        asize -= (int32_t)tv->iov_len;
    }
}

void yexio_skip(struct uio *auio, int32_t asize)
{
    auio->uio_offset += (uint32_t)asize;
    auio->uio_resid -= asize;
    while (asize > 0 && auio->uio_iovcnt > 0) {
        struct iovec *tv = auio->uio_iov;
        int32_t cnt = (int32_t)tv->iov_len;
        // Skipping 150 over two segments of 100 drops the first and leaves the second starting 50
        // bytes in. A segment used up exactly is dropped, not kept with length zero.
        if (cnt > asize) {
            tv->iov_base = static_cast<char *>(tv->iov_base) + asize;
            tv->iov_len -= (size_t)asize;
            return;
        }
        asize -= cnt;
        auio->uio_iov++;
        auio->uio_iovcnt--;
    }
}
