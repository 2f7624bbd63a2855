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

// The pages that follow pp in its chunk, up to the end of the file and
// not in the cache yet, are read with it in one back-end read (a reader
// goes on where it stopped, and one read of a run costs the chunk's lookup
// and its file's opening once). Each is added locked; at most
// YEX_MAXIOVCNT pages in all.
int yex_linux_readpage(struct file *, struct page *pp)
{
    yex_EntryLock g;
    struct VCache *avc = pageVC(pp);
    struct address_space *mapping = pp->mapping;
    struct page *run[YEX_MAXIOVCNT];
    struct iovec iov[YEX_MAXIOVCNT];
    char *addr[YEX_MAXIOVCNT];
    int n = 0;
    run[n++] = pp;
    uint32_t offset = (uint32_t)(pp->index << PAGE_CACHE_SHIFT);
    {
        int64_t size = avc->v.i_size;
        int64_t end = yex_ChunkToBase(yex_Chunk((int32_t)offset) + 1);
        if (end > size)
            end = size;
        osi_GlockDropped d;
        for (unsigned long i = pp->index + 1; n < YEX_MAXIOVCNT && ((int64_t)i << PAGE_CACHE_SHIFT) < end; i++) {
            struct page *np = grab_cache_page_nowait(mapping, i);
            if (np == nullptr)
                break;
            if (PageUptodate(np)) {
                UnlockPage(np);
                page_cache_release(np);
                break;
            }
            run[n++] = np;
        }
    }
    for (int i = 0; i < n; i++) {
        ClearPageError(run[i]);
        addr[i] = static_cast<char *>(kmap(run[i]));
        iov[i].iov_base = addr[i];
        iov[i].iov_len = PAGE_CACHE_SIZE;
    }
    struct Cred *credp = crref();
    struct uio tuio;
    setup_uio(&tuio, &iov[0], addr[0], offset, PAGE_CACHE_SIZE * n, UIO_READ, YEX_UIOSYS);
    iov[0].iov_len = PAGE_CACHE_SIZE; // setup_uio made it the whole run
    tuio.uio_iovcnt = n;
    int code = (*yex_cacheType->vread)(avc, &tuio, credp, 0, nullptr, 0);
    // what the read left unfilled, past the end of the file, is zeros
    int32_t filled = PAGE_CACHE_SIZE * n - tuio.uio_resid;
    for (int i = 0; i < n; i++) {
        struct page *p = run[i];
        char *address = addr[i];
        int32_t have = filled - i * (int32_t)PAGE_CACHE_SIZE;
        if (code == 0) {
            if (have < (int32_t)PAGE_CACHE_SIZE)
                memset(address + (have > 0 ? have : 0), 0, PAGE_CACHE_SIZE - (have > 0 ? have : 0));
            flush_dcache_page(p);
            SetPageUptodate(p);
        } else if (i == 0) {
            SetPageError(p);
        }
        kunmap(p);
        UnlockPage(p);
        if (i > 0)
            page_cache_release(p);
    }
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
