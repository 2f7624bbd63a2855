// Inode operations: the name space of a directory (lookup, create, mkdir,
// link, unlink, symlink, rmdir, rename), the permission check, attribute
// changes and revalidation, and the tables of the three inode kinds.
#include "yex_vfs.h"

#include "../yex_cred.h"

namespace {

struct VCache *vcOf(struct inode *ip)
{
    return YEX_ITOV(ip);
}

// The text belongs to the dentry and is not copied, so it is good only as long as the dentry and
// its name last.
const char *nameOf(struct dentry *dp)
{
    return reinterpret_cast<const char *>(dp->d_name.name);
}

// Returns null when dp itself now carries the answer, found or missing, and an error pointer
// otherwise. On success the reference from yex_lookup passes to the dentry, and yex_dentry_iput
// gives it back later.
struct dentry *yex_linux_lookup(struct inode *dip, struct dentry *dp)
{
    yex_EntryLock g;
    struct Cred *credp = crref();
    struct VCache *vcp = nullptr;
    int code = yex_lookup(vcOf(dip), nameOf(dp), &vcp, credp);
    if (vcp) {
        struct inode *ip = YEX_VTOI(vcp);
        // The tables are chosen from the mode. An unknown type is only logged, and the inode is
        // still attached to the name.
        if (yex_fill_inode(ip) < 0)
            printk("yex_linux_lookup: ip->i_mode 0x%x  dp->d_name.name %s  code %d\n", (unsigned)ip->i_mode,
                   nameOf(dp), code);
    }
    crfree(credp);
    if (code == 0 || code == ENOENT) {
        // a missing name leaves a negative dentry; the next walk asks again
        dp->d_time = jiffies;
        // Set before d_add hashes the dentry, because from then on other walks can find it and
        // need its revalidate operation.
        dp->d_op = &yex_dentry_operations;
        osi_GlockDropped d;
        d_add(dp, vcp ? YEX_VTOI(vcp) : nullptr);
        return nullptr;
    }
    // No dentry took the entry over, so its reference is returned here.
    if (vcp)
        yex_PutVCache(vcp);
    return static_cast<struct dentry *>(ERR_PTR(-code));
}

// Makes the file and ties the new entry to the dentry the kernel passed in, which takes over the
// reference.
int yex_linux_create(struct inode *dip, struct dentry *dp, int mode)
{
    yex_EntryLock g;
    struct Cred *credp = crref();
    struct vattr vattr;
    memset(&vattr, 0, sizeof vattr);
    vattr.va_mode = (uint16_t)mode;
    vattr.va_type = (uint32_t)mode & YEX_IFMT;
    // a creation never truncates: the kernel asks for that on its own
    vattr.va_size = YEX_VA_NOSIZE;
    struct VCache *vcp = nullptr;
    int code = yex_create(vcOf(dip), nameOf(dp), &vattr, 1, mode, &vcp, credp);
    if (code == 0 && vcp) {
        struct inode *ip = YEX_VTOI(vcp);
        // The attributes go to the inode first, since yex_fill_inode picks its tables by the
        // inode's mode.
        vattr2inode(vcp, &vattr);
        if (yex_fill_inode(ip) < 0)
            printk("yex_linux_create: FIXME\n");
        yex_linux_instantiate(dp, vcp);
    }
    crfree(credp);
    return -code;
}

// The new name gets no inode here. Its dentry is unhashed before the call, so the next use of the
// name goes through yex_linux_lookup and finds the link.
int yex_linux_link(struct dentry *olddp, struct inode *dip, struct dentry *newdp)
{
    yex_EntryLock g;
    struct Cred *credp = crref();
    {
        osi_GlockDropped d;
        d_drop(newdp);
    }
    int code = yex_link(vcOf(olddp->d_inode), vcOf(dip), nameOf(newdp), credp);
    crfree(credp);
    return -code;
}

int yex_linux_unlink(struct inode *dip, struct dentry *dp)
{
    yex_EntryLock g;
    struct Cred *credp = crref();
    int code = yex_remove(vcOf(dip), nameOf(dp), credp);
    // The name leaves the dentry cache only when the removal worked; after an error the file still
    // exists and the dentry stays hashed.
    if (code == 0) {
        osi_GlockDropped d;
        d_drop(dp);
    }
    crfree(credp);
    return -code;
}

// As with yex_linux_link, the dentry is dropped first and a later lookup supplies the inode, so
// nothing is instantiated here.
int yex_linux_symlink(struct inode *dip, struct dentry *dp, const char *target)
{
    yex_EntryLock g;
    struct Cred *credp = crref();
    {
        osi_GlockDropped d;
        d_drop(dp);
    }
    struct vattr vattr;
    memset(&vattr, 0, sizeof vattr);
    int code = yex_symlink(vcOf(dip), nameOf(dp), &vattr, target, credp);
    crfree(credp);
    return -code;
}

// Like yex_linux_create, but the type is known beforehand, so the directory tables are set
// directly instead of through yex_fill_inode.
int yex_linux_mkdir(struct inode *dip, struct dentry *dp, int mode)
{
    yex_EntryLock g;
    struct Cred *credp = crref();
    struct vattr vattr;
    memset(&vattr, 0, sizeof vattr);
    vattr.va_mode = (uint16_t)mode;
    vattr.va_type = YEX_IFDIR;
    struct VCache *vcp = nullptr;
    int code = yex_mkdir(vcOf(dip), nameOf(dp), &vattr, &vcp, credp);
    if (code == 0 && vcp) {
        struct inode *ip = YEX_VTOI(vcp);
        // Replaces the type bits alone; the permission bits already in the inode are kept.
        ip->i_mode = (umode_t)((ip->i_mode & ~YEX_IFMT) | YEX_IFDIR);
        ip->i_op = &yex_dir_iops;
        ip->i_fop = &yex_dir_fops;
        yex_linux_instantiate(dp, vcp);
    } else if (vcp) {
        // An entry that came back with an error is not given to the dentry, so its reference is
        // dropped.
        yex_PutVCache(vcp);
    }
    crfree(credp);
    return -code;
}

int yex_linux_rmdir(struct inode *dip, struct dentry *dp)
{
    yex_EntryLock g;
    struct Cred *credp = crref();
    int code = yex_rmdir(vcOf(dip), nameOf(dp), credp);
    // POSIX allows either error for a directory that still has entries; callers on Linux look for
    // ENOTEMPTY.
    if (code == EEXIST)
        code = ENOTEMPTY;
    if (code == 0) {
        osi_GlockDropped d;
        d_drop(dp);
    }
    crfree(credp);
    return -code;
}

// The kernel moves the old dentry onto the new name itself once this
// returns (the type has no FS_ODD_RENAME): the binding only unhashes and
// stamps, so that the move is made once.
int yex_linux_rename(struct inode *odip, struct dentry *odp, struct inode *ndip, struct dentry *ndp)
{
    yex_EntryLock g;
    struct Cred *credp = crref();
    {
        osi_GlockDropped d;
        // Both names are unhashed before the rename starts, so walks meanwhile ask
        // yex_linux_lookup instead of using the old answers. A dentry that is already unhashed is
        // left alone.
        if (!d_unhashed(ndp))
            d_drop(ndp);
        if (!d_unhashed(odp))
            d_drop(odp);
    }
    int code = yex_rename(vcOf(odip), nameOf(odp), vcOf(ndip), nameOf(ndp), credp);
    if (code == 0) {
        ndp->d_time = jiffies;
        odp->d_time = jiffies;
    }
    crfree(credp);
    return -code;
}

int yex_linux_permission(struct inode *ip, int mode)
{
    yex_EntryLock g;
    struct Cred *credp = crref();
    // Moves the kernel's three request bits to the owner's place: read and write, 6, becomes 0600,
    // and read and execute, 5, becomes 0500. Higher bits are cut off.
    int tmp = (mode & 7) << 6; // read 0400, write 0200, execute 0100
    int code = yex_access(vcOf(ip), tmp, credp);
    crfree(credp);
    return -code;
}

// The kernel's change record as the module's attribute record; times are
// whole seconds.
void iattr2vattr(struct vattr *vattrp, const struct iattr *iattrp)
{
    unsigned int mask = iattrp->ia_valid;
    memset(vattrp, 0, sizeof *vattrp);
    // Zero would be a real size, a truncation to nothing, so a change without ATTR_SIZE carries
    // this mark instead.
    vattrp->va_size = YEX_VA_NOSIZE;
    // The kernel's own ATTR bits serve as the bits of va_mask. Those not handled below are not
    // passed on.
    if (mask & ATTR_MODE) {
        vattrp->va_mask |= ATTR_MODE;
        vattrp->va_mode = iattrp->ia_mode;
    }
    if (mask & ATTR_UID) {
        vattrp->va_mask |= ATTR_UID;
        vattrp->va_uid = iattrp->ia_uid;
    }
    if (mask & ATTR_GID) {
        vattrp->va_mask |= ATTR_GID;
        vattrp->va_gid = iattrp->ia_gid;
    }
    if (mask & ATTR_SIZE) {
        vattrp->va_mask |= ATTR_SIZE;
        // Keeps the low 32 bits; yex_notify_change turns larger sizes away before the record is
        // used.
        vattrp->va_size = (uint32_t)iattrp->ia_size;
    }
    if (mask & ATTR_ATIME) {
        vattrp->va_mask |= ATTR_ATIME;
        vattrp->va_atime.tv_sec = (uint32_t)iattrp->ia_atime;
    }
    if (mask & ATTR_MTIME) {
        vattrp->va_mask |= ATTR_MTIME;
        vattrp->va_mtime.tv_sec = (uint32_t)iattrp->ia_mtime;
    }
    if (mask & ATTR_CTIME) {
        vattrp->va_mask |= ATTR_CTIME;
        vattrp->va_ctime.tv_sec = (uint32_t)iattrp->ia_ctime;
    }
}

// Applies a change to the kernel's inode and then to the entry through yex_setattr, whose error is
// what the caller gets.
int yex_notify_change(struct dentry *dp, struct iattr *iattrp)
{
    yex_EntryLock g;
    struct inode *ip = dp->d_inode;
    struct VCache *vcp = vcOf(ip);
    struct Cred *credp = crref();
    struct vattr vattr;
    iattr2vattr(&vattr, iattrp);
    // Tested before either side is changed. A size of 2147483647 passes; one byte more gives
    // EFBIG.
    if ((iattrp->ia_valid & ATTR_SIZE) && iattrp->ia_size > 0x7fffffffLL) {
        crfree(credp);
        return -EFBIG;
    }
    {
        osi_GlockDropped d;
        inode_setattr(ip, iattrp);
    }
    int code = yex_setattr(vcp, &vattr, credp);
    // Runs after a failure too, so the inode ends up with what the entry holds rather than with a
    // change that was refused.
    vcache2inode(vcp);
    crfree(credp);
    return -code;
}

} // namespace

// A volume root entered by a name: when the directory above the volume
// is not the dentry's parent any more, the name is looked up again from
// the parent, which records the new parent.
void yex_check_bad_parent(struct dentry *dp)
{
    struct VCache *vcp = vcOf(dp->d_inode);
    if (dp->d_parent == nullptr || dp->d_parent == dp || dp->d_parent->d_inode == nullptr)
        return;
    struct VCache *pvc = vcOf(dp->d_parent->d_inode);
    // With mountTarget in volume 7 and the parent in volume 7 there is nothing to do; a parent in
    // volume 9 leads to the lookup.
    if (vcp->mountTarget == nullptr || vcp->mountTarget->Fid.Volume == pvc->fid.Fid.Volume)
        return;
    struct Cred *credp = crref();
    struct VCache *avc = nullptr;
    int code = yex_lookup(pvc, nameOf(dp), &avc, credp);
    if (code == 0 && avc != vcp)
        yex_icl_Event4(yex_iclSetp, CM_TRACE_BADPARENT,
                       ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_POINTER, ICL_TYPE_POINTER, 0), (long)vcp, (long)avc,
                       (long)dp, 0);
    // The lookup is made for its effect on the entry; the reference it returned is not kept.
    if (avc)
        yex_PutVCache(avc);
    crfree(credp);
}

namespace {

int yex_linux_revalidate(struct dentry *dp)
{
    yex_EntryLock g;
    struct VCache *vcp = vcOf(dp->d_inode);
    // A status already marked valid is just copied to the inode, with no request set up. Otherwise
    // yex_VerifyVCache2 decides.
    if (vcp->states & YEX_VSTATD) {
        // The root's dentry is named "/" and has no directory above it to check.
        if (vcp->mountKind == YEX_MT_VOLROOT && dp->d_name.name[0] != '/')
            yex_check_bad_parent(dp);
        vcache2inode(vcp);
        return 0;
    }
    struct Cred *credp = crref();
    struct Req treq;
    int code = yex_InitReq(&treq, credp);
    if (code == 0)
        code = yex_VerifyVCache2(vcp, &treq);
    crfree(credp);
    return -code;
}

} // namespace

// ---- The tables (slots in the kernel's order) ----

struct inode_operations yex_file_iops = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    yex_linux_permission, // 12 permission
    yex_linux_revalidate, // 13 revalidate
    yex_notify_change,    // 14 setattr
    nullptr,
};

// With mknod empty, the kernel itself refuses device nodes and pipes here.
struct inode_operations yex_dir_iops = {
    yex_linux_create,     // 0 create
    yex_linux_lookup,     // 1 lookup
    yex_linux_link,       // 2 link
    yex_linux_unlink,     // 3 unlink
    yex_linux_symlink,    // 4 symlink
    yex_linux_mkdir,      // 5 mkdir
    yex_linux_rmdir,      // 6 rmdir
    nullptr,              // 7 mknod
    yex_linux_rename,     // 8 rename
    nullptr, nullptr, nullptr,
    yex_linux_permission, // 12 permission
    yex_linux_revalidate, // 13 revalidate
    yex_notify_change,    // 14 setattr
    nullptr,
};

// Both page functions get the link's text through the inode's mapping, whose readpage is
// yex_symlink_filler.
struct inode_operations yex_symlink_iops = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    page_readlink,        // 9 readlink
    page_follow_link,     // 10 follow_link
    nullptr, nullptr, nullptr,
    yex_notify_change,    // 14 setattr
    nullptr,
};

// Installs the tables that fit the type bits of i_mode, which must be set beforehand. Another type
// gives -1 and leaves the inode untouched.
int yex_fill_inode(struct inode *ip)
{
    switch (ip->i_mode & YEX_IFMT) {
    case YEX_IFREG:
        ip->i_op = &yex_file_iops;
        ip->i_fop = &yex_file_fops;
        ip->i_data.a_ops = &yex_file_aops;
        return 0;
    case YEX_IFDIR:
        ip->i_op = &yex_dir_iops;
        ip->i_fop = &yex_dir_fops;
        return 0;
    case YEX_IFLNK:
        ip->i_op = &yex_symlink_iops;
        ip->i_data.a_ops = &yex_symlink_aops;
        // The page functions of a symbolic link read through i_mapping, so it must lead to the
        // table set just above.
        ip->i_mapping = &ip->i_data;
        return 0;
    default:
        return -1;
    }
}

// Ties a new entry to its dentry for create and mkdir. d_instantiate takes no reference of its
// own: the caller's passes to the dentry and must not be put again. The global lock is dropped for
// that call.
void yex_linux_instantiate(struct dentry *dp, struct VCache *vcp)
{
    dp->d_time = jiffies;
    dp->d_op = &yex_dentry_operations;
    osi_GlockDropped d;
    d_instantiate(dp, YEX_VTOI(vcp));
}
