// The text of a symbolic link or mount point, read from its first chunk
// into the status entry.
#include "yex_vnops.h"

namespace {

#define YEX_MAXLINKTEXT 1024

// The text is read once and kept in avc->linkData; later calls return at once. mem chooses the
// back end that holds the chunk.
int handleLink(struct VCache *avc, struct Req *areq, int mem)
{
    if (avc->linkData)
        return 0;
    int32_t offset, len;
    struct DCache *tdc = yex_GetDCache(avc, 0, areq, &offset, &len, 0);
    if (tdc == nullptr)
        return EIO;
    int32_t alen = (int32_t)avc->m.Length;
    // The length comes from the status, so it is bounded before it is used as the size of the read
    // into buf.
    if (alen > YEX_MAXLINKTEXT) {
        yex_PutDCache(tdc);
        return EFAULT;
    }
    char *buf = static_cast<char *>(osi_AllocLargeSpace(YEX_LRALLOCSIZ));
    int32_t got;
    if (mem) {
        void *f = yex_MemCacheOpen(tdc->f.inode);
        got = yex_MemReadBlk(f, 0, buf, alen);
        yex_MemCacheClose(f);
    } else {
        struct osi_file *f = osi_UFSOpen((uint32_t)tdc->f.inode);
        got = yex_osi_Read(f, 0, buf, alen);
        osi_UFSClose(f);
    }
    yex_PutDCache(tdc);
    // A short read is an error, because a cut-off text would otherwise be kept and lead to a wrong
    // target.
    if (got != alen) {
        osi_FreeLargeSpace(buf);
        return EIO;
    }
    // a mount point's text loses its final '.'
    int32_t tlen = (avc->m.Mode & 0111) ? alen : (alen > 0 ? alen - 1 : 0);
    // For a mode without execute bits, a text of 12 bytes is stored as 11, and an empty one stays
    // empty.
    int code = yex_SetLinkData(avc, buf, (uint32_t)tlen);
    osi_FreeLargeSpace(buf);
    return code;
}

} // namespace

int yex_UFSHandleLink(struct VCache *avc, struct Req *areq)
{
    return handleLink(avc, areq, 0);
}

int yex_MemHandleLink(struct VCache *avc, struct Req *areq)
{
    return handleLink(avc, areq, 1);
}
