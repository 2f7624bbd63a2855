// File operations: open, flush and release (the close of the vnode layer
// once per open), fsync, advisory locks, read and write through the
// kernel's page cache, memory mappings and the close of a mapped area, and
// the listing of a directory from its cached pages.
#include "yex_vfs.h"

#include "../yex_cred.h"
#include "../yex_pioctl.h"
#include "dir/dir.h"

#include <dirent.h>

namespace {

// A file whose flush already closed it: its release does nothing more.
// Kept in the file record, so that one file's flush never stands for
// another file's release of the same entry.
char flushedMark;

// Goes through the dentry's inode, so the file must belong to this module; yex_linux_vma_close
// checks that with isOurs before it calls here.
struct VCache *fileVC(struct file *fp)
{
    return YEX_ITOV(fp->f_dentry->d_inode);
}

// Opens the entry once for each file record. The positive errno of yex_open is negated, as the
// kernel expects.
int yex_linux_open(struct inode *ip, struct file *fp)
{
    yex_EntryLock g;
    struct Cred *credp = crref();
    struct VCache *vcp = YEX_ITOV(ip);
    int code = yex_open(&vcp, (int32_t)fp->f_flags, credp);
    // The record starts without the flush mark, so yex_linux_release does the close itself unless
    // yex_linux_flush has done it first.
    fp->private_data = nullptr;
    crfree(credp);
    return -code;
}

// Runs at each close of a descriptor, but closes the entry only for the last one. Closing here
// rather than in release lets an error reach the caller of close, since the kernel drops what
// release returns.
int yex_linux_flush(struct file *fp)
{
    yex_EntryLock g;
    // A duplicated or inherited descriptor, or a mapping, still holds the file. After one dup the
    // count is 2: the first close returns 0 here, the second finds 1 and goes on.
    if (atomic_read(&fp->f_count) > 1)
        return 0;
    struct VCache *vcp = fileVC(fp);
    struct Cred *credp = crref();
    int code = yex_close(vcp, (int32_t)fp->f_flags, credp);
    ObtainWriteLock(&vcp->lock, 611);
    vcp->flushCount++;
    ReleaseWriteLock(&vcp->lock);
    // Tells yex_linux_release that the entry is closed already; without the mark one open would be
    // closed twice and the open counts would go wrong.
    fp->private_data = &flushedMark;
    crfree(credp);
    return -code;
}

// Runs once, when the last reference to the file record goes. A marked file gives back its
// flushCount; an unmarked one is closed here, for example a directory, whose table has no flush,
// or a file whose mapping outlived its descriptor.
int yex_linux_release(struct inode *ip, struct file *fp)
{
    yex_EntryLock g;
    struct VCache *vcp = YEX_ITOV(ip);
    int code = 0;
    if (fp->private_data == &flushedMark) {
        ObtainWriteLock(&vcp->lock, 612);
        // The test keeps the count from passing below zero.
        if (vcp->flushCount > 0)
            vcp->flushCount--;
        ReleaseWriteLock(&vcp->lock);
        fp->private_data = nullptr;
    } else {
        struct Cred *credp = crref();
        code = yex_close(vcp, (int32_t)fp->f_flags, credp);
        crfree(credp);
    }
    return -code;
}

int yex_linux_fsync(struct file *fp, struct dentry *, int)
{
    yex_EntryLock g;
    struct Cred *credp = crref();
    int code = yex_fsync(fileVC(fp), credp);
    crfree(credp);
    return -code;
}

int yex_linux_lock(struct file *fp, int cmd, struct file_lock *flp)
{
    yex_EntryLock g;
    struct Cred *credp = crref();
    struct yex_flock flock;
    yex_FlockFromKernel(flp, &flock);
    int code = yex_lockctl(fileVC(fp), &flock, cmd, credp);
    // Only a query has an answer to hand back: the lock record is copied out for F_GETLK alone,
    // and the kernel's record stays as it was for other commands or on an error.
    if (code == 0 && cmd == F_GETLK)
        yex_FlockToKernel(&flock, flp);
    crfree(credp);
    return -code;
}

// The status made current (the inode refreshed from it): 0 or an errno.
int verifyFile(struct VCache *vcp, struct Req *treq, struct Cred *credp)
{
    int code = yex_InitReq(treq, credp);
    if (code)
        return code;
    return yex_VerifyVCache(vcp, treq);
}

// Brings the status up to date, then leaves the copying to the kernel's page cache. verifyFile
// gives a positive errno, which is negated; generic_file_read already gives a byte count or a
// negative errno.
ssize_t yex_linux_read(struct file *fp, char *buf, size_t count, loff_t *offp)
{
    yex_EntryLock g;
    struct VCache *vcp = fileVC(fp);
    struct Cred *credp = crref();
    struct Req treq;
    yex_icl_Event4(yex_iclSetp, CM_TRACE_READOP, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, ICL_TYPE_INT32, 0),
                   (long)vcp, (long)*offp, (long)count, 0);
    ssize_t code = verifyFile(vcp, &treq, credp);
    if (code == 0) {
        osi_FlushPages(vcp, credp);
        // generic_file_read can come back into yex_linux_readpage, which takes the entry lock
        // itself, so the lock is let go for the call. It is held again at the end of this block,
        // before the trace and crfree.
        osi_GlockDropped d;
        code = generic_file_read(fp, buf, count, offp);
    } else {
        code = -code;
    }
    yex_icl_Event2(yex_iclSetp, CM_TRACE_READOPDONE, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, 0, 0),
                   (long)vcp, (long)code);
    crfree(credp);
    return code;
}

// Writes through the page cache, whose pages reach the back end by yex_linux_commit_write. The
// entry is counted as open for writing during the copy, and what happens to those counts
// afterwards depends on whether another writer exists.
ssize_t yex_linux_write(struct file *fp, const char *buf, size_t count, loff_t *offp)
{
    yex_EntryLock g;
    struct VCache *vcp = fileVC(fp);
    struct Cred *credp = crref();
    struct Req treq;
    yex_icl_Event4(yex_iclSetp, CM_TRACE_WRITEOP, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, ICL_TYPE_INT32, 0),
                   (long)vcp, (long)*offp, (long)count, 0);
    ssize_t code = verifyFile(vcp, &treq, credp);
    if (code) {
        // nothing was counted yet: a failed verification leaves the open
        // and writer counts as they were
        crfree(credp);
        return -code;
    }
    // The counts go up before the global lock is dropped, so whoever runs during the copy sees the
    // entry as open and being written.
    ObtainWriteLock(&vcp->lock, 529);
    vcp->opens++;
    vcp->writers++;
    ReleaseWriteLock(&vcp->lock);
    {
        osi_GlockDropped d;
        code = generic_file_write(fp, buf, count, offp);
    }
    ObtainWriteLock(&vcp->lock, 530);
    vcp->m.Date = (uint32_t)osi_Time();
    // The count includes this call. With one other writer it stands at 2, and the else branch
    // brings it back to 1; at 1 this call is alone, and its open and writer counts stay raised
    // after the return, along with the extra reference.
    if (vcp->writers == 1) {
        // no other writer: the entry keeps a reference and the credential
        // for the store at its last reference
        vcp->states |= YEX_VMAPWRITE;
        atomic_inc(&vcp->v.i_count);
        if (vcp->storeCred)
            crfree(vcp->storeCred);
        credp->cr_ref++;
        vcp->storeCred = credp;
    } else {
        vcp->opens--;
        vcp->writers--;
    }
    // A failed copy keeps its own error. After a good one, an error from yex_DoPartialWrite
    // replaces the byte count, so the caller sees a failure although the bytes were taken.
    if (code >= 0) {
        int code2 = yex_DoPartialWrite(vcp, &treq);
        if (code2)
            code = -code2;
    }
    ReleaseWriteLock(&vcp->lock);
    yex_icl_Event2(yex_iclSetp, CM_TRACE_WRITEOPDONE, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, 0, 0),
                   (long)vcp, (long)code);
    crfree(credp);
    return code;
}

// The kernel's mapping operations with close replaced, one copy for
// writable shared mappings and one for all others, each copied from the
// first mapping of its kind.
struct vm_operations_struct yex_shared_vmops, yex_private_vmops;
// Nonzero once the matching table is filled. The tables serve the mappings of all files, so each
// is copied a single time.
int yex_shared_vmops_set, yex_private_vmops_set;

void yex_linux_vma_close(struct vm_area_struct *vmap);

// Lets the kernel set up the mapping, then swaps in a table whose close is yex_linux_vma_close, so
// that the end of the mapping is seen. All mappings of an entry together count as one open and one
// writer.
int yex_linux_mmap(struct file *fp, struct vm_area_struct *vmap)
{
    yex_EntryLock g;
    struct VCache *vcp = fileVC(fp);
    struct Cred *credp = crref();
    struct Req treq;
    yex_icl_Event3(yex_iclSetp, CM_TRACE_GMAP, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_POINTER, ICL_TYPE_INT32, 0),
                   (long)vcp, (long)vmap->vm_start, (long)(vmap->vm_end - vmap->vm_start));
    int code = verifyFile(vcp, &treq, credp);
    if (code) {
        crfree(credp);
        return -code;
    }
    osi_FlushPages(vcp, credp);
    {
        osi_GlockDropped d;
        code = generic_file_mmap(fp, vmap);
    }
    if (code == 0) {
        ObtainWriteLock(&vcp->lock, 531);
        // Both bits must be set. A private mapping that may be written has VM_MAYWRITE without
        // VM_SHARED and takes the other table.
        if ((vmap->vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE)) {
            if (!yex_shared_vmops_set) {
                // generic_file_mmap has just set vm_ops, so the copy keeps the kernel's own
                // operations and only close differs.
                yex_shared_vmops = *vmap->vm_ops;
                yex_shared_vmops.close = yex_linux_vma_close;
                yex_shared_vmops_set = 1;
            }
            vmap->vm_ops = &yex_shared_vmops;
        } else {
            if (!yex_private_vmops_set) {
                yex_private_vmops = *vmap->vm_ops;
                yex_private_vmops.close = yex_linux_vma_close;
                yex_private_vmops_set = 1;
            }
            vmap->vm_ops = &yex_private_vmops;
        }
        // Only the first mapping raises opens and writers. Three mappings leave mapCount at 3 but
        // add one to each of the other counts, which the last close takes back.
        if (vcp->mapCount == 0) {
            vcp->opens++;
            vcp->writers++;
            vcp->states |= YEX_VMAPPED;
        }
        vcp->mapCount++;
        ReleaseWriteLock(&vcp->lock);
    }
    yex_icl_Event2(yex_iclSetp, CM_TRACE_GMAPDONE, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, 0, 0), (long)vcp,
                   (long)code);
    crfree(credp);
    return code;
}

// Compares the operation table with the three this module installs. YEX_ITOV means nothing for an
// inode of another file system, so this comes before the conversion; a null inode gives 0.
int isOurs(struct inode *ip)
{
    return ip && (ip->i_op == &yex_file_iops || ip->i_op == &yex_dir_iops || ip->i_op == &yex_symlink_iops);
}

// Undoes one yex_linux_mmap. While other mappings remain only mapCount drops; the last one closes
// the entry and clears YEX_VMAPPED.
void yex_linux_vma_close(struct vm_area_struct *vmap)
{
    struct file *fp = vmap->vm_file;
    if (fp == nullptr || fp->f_dentry == nullptr || !isOurs(fp->f_dentry->d_inode))
        return;
    yex_EntryLock g;
    struct VCache *vcp = fileVC(fp);
    yex_icl_Event3(yex_iclSetp, CM_TRACE_VMCLOSE, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, ICL_TYPE_INT32, 0),
                   (long)vcp, (long)vcp->mapCount, (long)vcp->opens);
    ObtainWriteLock(&vcp->lock, 532);
    // With no mapping counted there is no open to give back; going on would take the count below
    // zero.
    if (vcp->mapCount == 0) {
        ReleaseWriteLock(&vcp->lock);
        return;
    }
    if (--vcp->mapCount > 0) {
        ReleaseWriteLock(&vcp->lock);
        return;
    }
    ReleaseWriteLock(&vcp->lock);
    struct Cred *credp = crref();
    (void)yex_close(vcp, (int32_t)fp->f_flags, credp);
    crfree(credp);
    ObtainWriteLock(&vcp->lock, 533);
    // a close without write access takes back no writer: the one counted
    // at the first mapping goes here
    if (!(fp->f_flags & (YEX_FWRITE | YEX_FRDWR | YEX_FTRUNC | YEX_FAPPEND)) && vcp->writers > 0)
        vcp->writers--;
    vcp->states &= ~YEX_VMAPPED;
    ReleaseWriteLock(&vcp->lock);
}

// Both halves of the version must agree; only then does the chunk hold the directory's present
// contents.
int dvMatches(struct DCache *tdc, struct VCache *avc)
{
    return tdc->f.dvHigh == avc->m.DataVersion.high && tdc->f.dvLow == avc->m.DataVersion.low;
}

// Lists a directory from its cached chunk: first it obtains a chunk that matches the current
// status, then it walks the entries from the file position and hands each to filldir.
int yex_linux_readdir(struct file *fp, void *dirbuf, filldir_t filldir)
{
    yex_EntryLock g;
    struct VCache *avc = fileVC(fp);
    struct Cred *credp = crref();
    struct Req treq;
    int code = yex_InitReq(&treq, credp);
    crfree(credp);
    if (code)
        return -code;
    struct DCache *tdc;
    // Leaves the loop with a reference on tdc and the read lock on avc, both given back at the end
    // of the function. If the status or version changed meanwhile, both are dropped and the round
    // starts again.
    for (;;) {
        code = yex_VerifyVCache(avc, &treq);
        if (code)
            return -code;
        int32_t offset, len;
        tdc = yex_GetDCache(avc, 0, &treq, &offset, &len, 1);
        if (tdc == nullptr)
            return -ENOENT;
        ObtainReadLock(&avc->lock);
        // The lock is released for the sleep, so the status, the fetch flag and the version are
        // all tested again after waking.
        while ((avc->states & YEX_VSTATD) && (tdc->dflags & DFFetching) && dvMatches(tdc, avc)) {
            tdc->dflags |= DFWaiting;
            ReleaseReadLock(&avc->lock);
            yex_osi_Sleep(&tdc->validPos);
            ObtainReadLock(&avc->lock);
        }
        if ((avc->states & YEX_VSTATD) && dvMatches(tdc, avc))
            break;
        ReleaseReadLock(&avc->lock);
        yex_PutDCache(tdc);
    }

    // entries are 32-byte blobs; the position is the next one's index
    int32_t offset = (int32_t)fp->f_pos;
    for (;;) {
        // A result of 0 means no further entry. The offset then stays where it is, so the next
        // call ends at once too.
        int32_t dirpos = BlobScan(&tdc->f.inode, offset);
        if (dirpos == 0)
            break;
        auto *de = static_cast<struct DirEntry *>(yex_dir_GetBlob(&tdc->f.inode, dirpos));
        if (de == nullptr)
            break;
        int len = yex_dir_EntryNameLength(de, dirpos);
        if (len < 0) {
            // a damaged page ends the listing where it stands
            DRelease(de, 0);
            break;
        }
        uint32_t vnode = dir_get32(de->vnode);
        uint32_t unique = dir_get32(de->unique);
        // Volume 2 and vnode 5 give 2 * 65536 + 5 = 131077. The mask keeps the number within 31
        // bits.
        ino_t ino = (vnode + avc->fid.Fid.Volume * 65536u) & 0x7fffffff;
        unsigned type = DT_UNKNOWN;
        // An odd vnode number marks a directory unless the volume is foreign. Otherwise the type
        // comes from an entry already in the cache, if there is one; DT_UNKNOWN leaves it to the
        // reader to ask for the status.
        if (!(avc->states & YEX_VFOREIGN) && (vnode & 1)) {
            type = DT_DIR;
        } else {
            struct CellFid tfid;
            tfid.Cell = avc->fid.Cell;
            tfid.Fid.Volume = avc->fid.Fid.Volume;
            tfid.Fid.Vnode = vnode;
            tfid.Fid.Unique = unique;
            int32_t retry;
            ObtainReadLock(&yex_xvcache);
            struct VCache *tvc = yex_FindVCache(&tfid, &retry, 0);
            ReleaseReadLock(&yex_xvcache);
            if (tvc) {
                // An entry with a mount kind is shown as a directory whatever its own type says.
                if (tvc->mountKind != YEX_MT_NONE)
                    type = DT_DIR;
                else if (tvc->states & (YEX_VSTATD | YEX_VTYPEKNOWN))
                    type = vType(tvc) == YEX_IFDIR ? DT_DIR : vType(tvc) == YEX_IFREG ? DT_REG : DT_UNKNOWN;
                yex_PutVCache(tvc);
            }
        }
        // Nonzero means the caller's buffer took no more. The loop then ends before the offset
        // moves, so this entry comes first in the next call. The blob is released only afterwards,
        // since the name lies inside it.
        int full = (*filldir)(dirbuf, de->name, len, dirpos, ino, type);
        DRelease(de, 0);
        if (full)
            break;
        // Steps over the blobs the entry fills: names up to 15 bytes fit in one, 16 to 47 need
        // two. At position 13 a name of 20 bytes gives 13 + 1 + (36 >> 5) = 15.
        offset = dirpos + 1 + ((len + 16) >> 5);
    }
    fp->f_pos = offset;
    yex_PutDCache(tdc);
    ReleaseReadLock(&avc->lock);
    return 0;
}

int yex_linux_dir_open(struct inode *ip, struct file *fp)
{
    return yex_linux_open(ip, fp);
}

} // namespace

// Reading a directory as a file fails in generic_read_dir. With no flush slot, the close happens
// in release.
struct file_operations yex_dir_fops = {
    THIS_MODULE,
    nullptr,
    reinterpret_cast<ssize_t (*)(struct file *, char *, size_t, loff_t *)>(generic_read_dir), // 2 read
    nullptr,
    yex_linux_readdir,   // 4 readdir
    nullptr,
    yex_xioctl,          // 6 ioctl
    nullptr,
    yex_linux_dir_open,  // 8 open
    nullptr,
    yex_linux_release,   // 10 release
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Flush and release must stay together here: they share the mark in private_data and the entry's
// flushCount.
struct file_operations yex_file_fops = {
    THIS_MODULE,
    nullptr,
    yex_linux_read,      // 2 read
    yex_linux_write,     // 3 write
    nullptr,
    nullptr,
    yex_xioctl,          // 6 ioctl
    yex_linux_mmap,      // 7 mmap
    yex_linux_open,      // 8 open
    yex_linux_flush,     // 9 flush
    yex_linux_release,   // 10 release
    yex_linux_fsync,     // 11 fsync
    nullptr,
    yex_linux_lock,      // 13 lock
    nullptr, nullptr, nullptr, nullptr,
};
