// Page operations: whole pages move between the kernel's page cache and
// the data cache through the cache back end's read and write; a symbolic
// link's text is read into its page.
#include "yex_vfs.h"

#include "../yex_cred.h"

namespace {

struct VCache *pageVC(struct page *pp)
{
    return YEX_ITOV(pp->mapping->host);
}

int yex_linux_readpage(struct file *, struct page *pp)
{
    yex_EntryLock g;
    struct VCache *avc = pageVC(pp);
    char *address = static_cast<char *>(kmap(pp));
    ClearPageError(pp);
    struct Cred *credp = crref();
    struct uio tuio;
    struct iovec iovec;
    uint32_t offset = (uint32_t)(pp->index << PAGE_CACHE_SHIFT);
    setup_uio(&tuio, &iovec, address, offset, PAGE_CACHE_SIZE, UIO_READ, YEX_UIOSYS);
    int code = (*yex_cacheType->vread)(avc, &tuio, credp, 0, nullptr, 0);
    if (code == 0) {
        if (tuio.uio_resid > 0)
            memset(address + (PAGE_CACHE_SIZE - tuio.uio_resid), 0, tuio.uio_resid);
        flush_dcache_page(pp);
        SetPageUptodate(pp);
    } else {
        SetPageError(pp);
    }
    kunmap(pp);
    UnlockPage(pp);
    crfree(credp);
    yex_icl_Event4(yex_iclSetp, CM_TRACE_READPAGE, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_POINTER, ICL_TYPE_INT32, ICL_TYPE_INT32),
                   (long)avc, (long)pp, (long)pp->index, (long)code);
    return -code;
}

int yex_linux_writepage(struct page *pp)
{
    struct inode *ip = pp->mapping->host;
    unsigned long end_index = (unsigned long)(ip->i_size >> PAGE_CACHE_SHIFT);
    unsigned int count;
    if (pp->index < end_index) {
        count = PAGE_CACHE_SIZE;
    } else {
        count = (unsigned int)(ip->i_size & (PAGE_CACHE_SIZE - 1));
        // a page wholly beyond the end of the file holds nothing to write
        if (pp->index > end_index || count == 0) {
            UnlockPage(pp);
            return -EIO;
        }
    }
    int code;
    {
        yex_EntryLock g;
        code = yex_linux_writepage_sync(YEX_ITOV(ip), pp, 0, count);
    }
    SetPageUptodate(pp);
    UnlockPage(pp);
    if (code == (int)count)
        return 0;
    return code < 0 ? code : -EIO;
}

int yex_linux_prepare_write(struct file *, struct page *, unsigned, unsigned)
{
    return 0;
}

int yex_linux_commit_write(struct file *fp, struct page *pp, unsigned offset, unsigned to)
{
    yex_EntryLock g;
    return yex_linux_writepage_sync(YEX_ITOV(fp->f_dentry->d_inode), pp, offset, to - offset);
}

int yex_symlink_filler(struct file *, struct page *pp)
{
    struct inode *ip = pp->mapping->host;
    char *p = static_cast<char *>(kmap(pp));
    int code;
    {
        yex_EntryLock g;
        code = yex_linux_ireadlink(ip, p, PAGE_CACHE_SIZE - 1, YEX_UIOSYS);
    }
    if (code < 0) {
        SetPageError(pp);
    } else {
        p[code] = '\0';
        SetPageUptodate(pp);
    }
    kunmap(pp);
    UnlockPage(pp);
    return code < 0 ? code : 0;
}

} // namespace

int yex_linux_writepage_sync(struct VCache *avc, struct page *pp, unsigned long offset, unsigned int count)
{
    char *buffer = static_cast<char *>(kmap(pp)) + offset;
    uint32_t base = (uint32_t)((pp->index << PAGE_CACHE_SHIFT) + offset);
    yex_icl_Event4(yex_iclSetp, CM_TRACE_UPDATEPAGE, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_POINTER, ICL_TYPE_INT32, ICL_TYPE_INT32),
                   (long)avc, (long)pp, (long)base, (long)count);
    struct Cred *credp = crref();
    struct uio tuio;
    struct iovec iovec;
    setup_uio(&tuio, &iovec, buffer, base, (int)count, UIO_WRITE, YEX_UIOSYS);
    // the page cache placed the bytes already: no append flag goes down
    int code = (*yex_cacheType->vwrite)(avc, &tuio, 0, credp, 0);
    vcache2inode(avc);
    kunmap(pp);
    crfree(credp);
    return code ? -code : (int)(count - (unsigned)tuio.uio_resid);
}

int yex_linux_ireadlink(struct inode *ip, char *target, int maxlen, int seg)
{
    struct Cred *credp = crref();
    struct uio tuio;
    struct iovec iov;
    setup_uio(&tuio, &iov, target, 0, maxlen, UIO_READ, seg);
    int code = yex_readlink(YEX_ITOV(ip), &tuio, credp);
    crfree(credp);
    return code ? -code : maxlen - tuio.uio_resid;
}

struct address_space_operations yex_file_aops = {
    yex_linux_writepage,     // 0 writepage
    yex_linux_readpage,      // 1 readpage
    nullptr,                 // 2 sync_page
    yex_linux_prepare_write, // 3 prepare_write
    yex_linux_commit_write,  // 4 commit_write
    nullptr, nullptr, nullptr, nullptr,
};

struct address_space_operations yex_symlink_aops = {
    nullptr,
    yex_symlink_filler,      // 1 readpage
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
