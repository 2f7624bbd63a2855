// I/O on the cache files of the disk cache, through the cache file
// system's own file operations, and path lookup.
#include "osi.h"

#include "../yex_osi.h"
#include "../yex_trace.h"

// Opens cache files by inode number and reads, writes, truncates and closes them through the file
// system's own operation table, without a file descriptor. osi_InitCacheInfo must succeed first,
// because it records the superblock from which osi_UFSOpen fetches inodes. An osi_file embeds a
// struct file and a dentry filled in by hand, and its own offset field carries the position from
// one yex_osi_Read or yex_osi_Write to the next; osi_file_uio_rdwr takes the position from the uio
// instead. Stat and truncate serialise on yex_xosi, which the transfers do not take.
static_assert(sizeof(struct osi_file) <= YEX_SMALLOCSIZ, "osi_file comes from the small-buffer pool");

int cacheDiskType; // the data cache's start-up sets it
struct super_block *yex_cacheSBp;
uint32_t cacheInode;
kdev_t cacheDev;
int32_t yex_fsfragsize = 1023;
struct Lock yex_xosi;

namespace {
// One read or write at the handle's offset: the kernel's result (bytes
// moved or -errno); *resid gets what was not moved.
int osi_rdwr(int rw, struct osi_file *osifile, void *addr, int32_t asize, int32_t *resid)
{
    struct file *filp = &osifile->file;
    if (filp->f_op->llseek) {
        // Origin 0 seeks from the start of the file, and landing anywhere else counts as failure.
        // This precedes set_fs, so the early return has no address limit to restore.
        if (filp->f_op->llseek(filp, osifile->offset, 0) != (loff_t)osifile->offset)
            return -EINVAL;
    } else {
        filp->f_pos = osifile->offset;
    }
    mm_segment_t old = get_fs();
    // The file system's read and write expect user addresses; raising the limit lets them accept
    // the kernel buffer. The old limit must be back before returning.
    set_fs(KERNEL_DS);
    ssize_t code;
    {
        osi_GlockDropped g; // cache-file I/O is a blocking step
        if (rw == UIO_READ)
            code = filp->f_op->read(filp, static_cast<char *>(addr), (size_t)asize, &filp->f_pos);
        else
            code = filp->f_op->write(filp, static_cast<const char *>(addr), (size_t)asize, &filp->f_pos);
    }
    set_fs(old);
    // On failure *resid stays untouched, so callers test the result first. With 4096 asked and
    // 1000 moved it becomes 3096, from which yex_osi_Read works out 1000 again.
    if (code >= 0)
        *resid = asize - (int32_t)code;
    return (int)code;
}
} // namespace

int osi_InitCacheInfo(char *aname)
{
    struct dentry *dp;
    if (osi_lookupname(aname, YEX_UIOSYS, 1, nullptr, &dp) != 0)
        return ENOENT;
    cacheInode = (uint32_t)dp->d_inode->i_ino;
    cacheDev = dp->d_inode->i_dev;
    yex_cacheSBp = dp->d_inode->i_sb;
    // Kept as block size minus one, so 4096-byte blocks give 4095; the initial 1023 corresponds to
    // 1024-byte blocks.
    yex_fsfragsize = (int32_t)yex_cacheSBp->s_blocksize - 1;
    dput(dp);
    return 0;
}

struct osi_file *osi_UFSOpen(uint32_t ainode)
{
    if (cacheDiskType != YEX_FCACHE_TYPE_UFS)
        osi_Panic("UFSOpen called for non-UFS cache\n");
    if (!yex_osicred_initialized)
        osi_Init();
    auto *afile = static_cast<struct osi_file *>(osi_AllocSmallSpace(sizeof(struct osi_file)));
    if (afile == nullptr)
        osi_Panic("osi_UFSOpen: Failed to allocate %d bytes for osi_file.\n", (int)sizeof(struct osi_file));
    memset(afile, 0, sizeof *afile);
    struct inode *tip = yex_cacheSBp ? iget(yex_cacheSBp, ainode) : nullptr;
    // iget reports an inode it could not read by marking it bad rather than by returning null,
    // hence both tests. A superblock that was never recorded ends here as well.
    if (tip == nullptr || is_bad_inode(tip) || tip->i_fop == nullptr)
        osi_Panic("Can't get inode %d\n", (int)ainode);
    tip->i_flags |= MS_NOATIME_LX;
    struct file *filp = &afile->file;
    struct dentry *dp = &afile->dentry;
    filp->f_flags = O_RDWR;
    filp->f_mode = FMODE_WRITE;
    filp->f_op = fops_get(tip->i_fop);
    // File operations reach the inode through f_dentry->d_inode, so the embedded dentry must be
    // linked in before open is called. Both counts are set by hand because neither object came
    // from the kernel's allocators.
    filp->f_dentry = dp;
    dp->d_inode = tip;
    atomic_set(&dp->d_count, 1);
    atomic_set(&filp->f_count, 1);
    if (filp->f_op->open && filp->f_op->open(tip, filp) != 0)
        osi_Panic("Can't open inode %d\n", (int)ainode);
    afile->size = (uint32_t)tip->i_size;
    afile->offset = 0;
    afile->proc = nullptr;
    afile->inum = ainode;
    return afile;
}

int osi_UFSClose(struct osi_file *afile)
{
    struct inode *ip = afile->dentry.d_inode;
    if (ip) {
        struct file *filp = &afile->file;
        // The release hook still needs the inode and the operation table, so their references are
        // dropped after it. The record goes last, since the file and dentry live inside it.
        if (filp->f_op && filp->f_op->release)
            filp->f_op->release(ip, filp);
        fops_put(filp->f_op);
        iput(ip);
    }
    osi_FreeSmallSpace(afile);
    return 0;
}

// Writes four words (size, blocks, modification time, access time), so astat must have room for
// them.
int yex_osi_Stat(struct osi_file *afile, int32_t *astat)
{
    struct inode *ip = afile->dentry.d_inode;
    ObtainWriteLock(&yex_xosi, 320);
    astat[0] = (int32_t)ip->i_size;
    astat[1] = (int32_t)ip->i_blocks;
    astat[2] = (int32_t)ip->i_mtime;
    astat[3] = (int32_t)ip->i_atime;
    ReleaseWriteLock(&yex_xosi);
    return 0;
}

int osi_UFSTruncate(struct osi_file *afile, int32_t asize)
{
    int32_t st[4];
    int code = yex_osi_Stat(afile, st);
    // Files are only ever shortened: a 5000-byte file with asize 8192 returns 0 unchanged. The
    // size is fetched before yex_xosi is taken below because yex_osi_Stat takes that lock itself.
    if (code || st[0] <= asize)
        return code;
    struct inode *ip = afile->dentry.d_inode;
    ObtainWriteLock(&yex_xosi, 321);
    {
        osi_GlockDropped g;
        down(&ip->i_sem);
        struct iattr newattrs;
        memset(&newattrs, 0, sizeof newattrs);
        newattrs.ia_size = asize;
        newattrs.ia_valid = ATTR_SIZE | ATTR_CTIME;
        newattrs.ia_ctime = CURRENT_TIME;
        code = inode_change_ok(ip, &newattrs);
        if (!code)
            code = inode_setattr(ip, &newattrs);
        if (!code)
            truncate_inode_pages(&ip->i_data, asize);
        up(&ip->i_sem);
    }
    ReleaseWriteLock(&yex_xosi);
    // Kernel helpers return -errno, while this function's callers get a positive errno.
    return code < 0 ? -code : code;
}

// While shutting down a null file reads as a failure (-1): callers take a
// non-negative result as a byte count.
int yex_osi_Read(struct osi_file *afile, int offset, void *aptr, int32_t asize)
{
    if (afile == nullptr) {
        if (yex_shuttingdown)
            return -1;
        osi_Panic("osi_Read called with null param");
    }
    // An offset of -1 continues where the previous transfer ended.
    if (offset != -1)
        afile->offset = (uint32_t)offset;
    int32_t resid = 0;
    int code = osi_rdwr(UIO_READ, afile, aptr, asize, &resid);
    if (code < 0) {
        yex_icl_Event2(yex_iclSetp, CM_TRACE_READFAILED, ICL_CM_TYPE(ICL_TYPE_INT32, ICL_TYPE_INT32, 0, 0),
                       (long)afile->inum, (long)code);
        return -1;
    }
    code = asize - resid;
    // Advances by what was moved, not by what was asked: 1000 bytes read at 4096 leave the offset
    // at 5096.
    afile->offset += (uint32_t)code;
    return code;
}

int yex_osi_Write(struct osi_file *afile, int32_t offset, const void *aptr, int32_t asize)
{
    if (afile == nullptr)
        osi_Panic("yex_osi_Write called with null param");
    if (offset != -1)
        afile->offset = (uint32_t)offset;
    int32_t resid = 0;
    int code = osi_rdwr(UIO_WRITE, afile, const_cast<void *>(aptr), asize, &resid);
    if (code >= 0) {
        code = asize - resid;
        afile->offset += (uint32_t)code;
    } else {
        if (code == -ENOSPC)
            yex_warnuser("\n\n\n*** Cache partition is FULL - Decrease cachesize!!! ***\n\n");
        code = -1;
    }
    // The hook runs after failures too, and then receives -1 in place of the byte count.
    // osi_UFSOpen leaves it null.
    if (afile->proc)
        (*afile->proc)(afile, code);
    return code;
}

int osi_file_uio_rdwr(struct osi_file *osifile, struct uio *uiop, int rw)
{
    struct file *filp = &osifile->file;
    mm_segment_t old = get_fs();
    int code = 0;
    // Only segments in kernel memory raise the limit; user segments keep the caller's, so their
    // addresses are still checked.
    if (uiop->uio_seg == YEX_UIOSYS)
        set_fs(KERNEL_DS);
    filp->f_pos = uiop->uio_offset;
    osi_GlockDropped g;
    ssize_t (*vec)(struct file *, const struct iovec *, unsigned long, loff_t *) =
        rw == UIO_READ ? filp->f_op->readv : filp->f_op->writev;
    if (vec && uiop->uio_iovcnt > 1) {
        // the pieces in one call of the cache file system
        ssize_t n = vec(filp, uiop->uio_iov, (unsigned long)uiop->uio_iovcnt, &filp->f_pos);
        if (n < 0)
            code = (int)-n;
        else
            yexio_skip(uiop, (int32_t)n);
        set_fs(old);
        return code;
    }
    while (uiop->uio_iovcnt > 0 && uiop->uio_resid > 0) {
        struct iovec *iov = uiop->uio_iov;
        size_t count = iov->iov_len;
        if (count == 0) {
            uiop->uio_iov++;
            uiop->uio_iovcnt--;
            continue;
        }
        ssize_t n = rw == UIO_READ ? filp->f_op->read(filp, static_cast<char *>(iov->iov_base), count, &filp->f_pos)
                                   : filp->f_op->write(filp, static_cast<const char *>(iov->iov_base), count, &filp->f_pos);
        if (n < 0) {
            code = (int)-n;
            break;
        }
        if (n == 0)
            break; // end of file
        // A short transfer leaves the rest of the segment for the next pass: 1000 of 4096 bytes
        // moved leaves 3096. If a later pass fails, the uio already shows what was moved.
        iov->iov_base = static_cast<char *>(iov->iov_base) + n;
        iov->iov_len -= (size_t)n;
        uiop->uio_resid -= (int32_t)n;
        uiop->uio_offset += (uint32_t)n;
    }
    set_fs(old);
    return code;
}

int osi_lookupname(char *aname, int seg, int followlink, void *, struct dentry **dpp)
{
    struct nameidata nd;
    int code;
    unsigned int flags = followlink ? LOOKUP_FOLLOW : 0;
    if (seg == YEX_UIOUSER) {
        code = __user_walk(aname, flags | LOOKUP_POSITIVE, &nd);
    } else {
        code = 0;
        // A zero from path_init means nd is already filled in and no walk is needed.
        if (path_init(aname, flags, &nd))
            code = path_walk(aname, &nd);
    }
    if (code)
        return -code;
    // The kernel-space branch does not ask for LOOKUP_POSITIVE, so a name without an inode can get
    // this far. It is refused because osi_InitCacheInfo uses d_inode unchecked.
    if (nd.dentry->d_inode == nullptr) {
        path_release(&nd);
        return ENOENT;
    }
    *dpp = dget(nd.dentry);
    // Drops the reference held by nd; the one taken just before belongs to the caller, who must
    // dput it.
    path_release(&nd);
    return 0;
}
