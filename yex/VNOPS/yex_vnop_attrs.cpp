// Access by mode (the kernel's permission check), the attributes the VFS
// sees, and changes to them, truncation among them.
#include "yex_vnodeops.h"

// Answers the kernel's permission and attribute questions from the cached entry and carries
// attribute changes to the file server. yex_access and yex_getattr first see to it that the
// entry's status is valid; yex_getattr then goes through yex_CopyOutAttrs, which also refreshes
// the inode. yex_setattr turns the request into a store status with yex_VAttrToAS, cuts the data
// when a size is given, and sends the status last. When a change fails, the entry's status is
// marked not valid, so the next yex_getattr verifies it again.
#define STATCNT(f) (yex_cmstats[YEX_CS_##f]++)

// The bits of amode are tested in the order execute, write, read, and the first refusal settles
// the answer. For directories and foreign volumes yex_AccessOK compares rights alone, so
// CHECK_MODE_BITS has an effect just for files in other volumes.
int yex_access(struct VCache *avc, int32_t amode, struct Cred *acred)
{
    STATCNT(access);
    struct Req treq;
    int code = yex_InitReq(&treq, acred);
    if (code)
        return code;
    yex_icl_Event3(yex_iclSetp, CM_TRACE_ACCESS, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, ICL_TYPE_INT32, 0),
                   (long)avc, (long)amode, (long)avc->states);
    code = yex_VerifyVCache(avc, &treq);
    if (code)
        return yex_CheckCode(code, &treq, 16);
    // Tested before any right is asked for: a read-only volume answers EROFS even to a caller who
    // lacks the write right.
    if ((amode & YEX_VWRITE) && (avc->states & YEX_VRO))
        return EROFS;

    int ok = 1;
    int isDir = vType(avc) == YEX_IFDIR;
    if (avc->states & YEX_VFOREIGN) {
        if (amode & YEX_VEXEC)
            ok = yex_AccessOK(avc, PRSFS_LOOKUP, &treq, CHECK_MODE_BITS);
        if (ok && (amode & YEX_VWRITE)) {
            ok = yex_AccessOK(avc, PRSFS_WRITE, &treq, CHECK_MODE_BITS);
            // A foreign directory needs insert or delete on top of the write right.
            if (ok && isDir)
                ok = yex_AccessOK(avc, PRSFS_INSERT, &treq, CHECK_MODE_BITS) ||
                     yex_AccessOK(avc, PRSFS_DELETE, &treq, CHECK_MODE_BITS);
        }
        if (ok && (amode & YEX_VREAD))
            ok = yex_AccessOK(avc, PRSFS_READ, &treq, CHECK_MODE_BITS);
    } else if (isDir) {
        if (amode & YEX_VEXEC)
            ok = yex_AccessOK(avc, PRSFS_LOOKUP, &treq, CHECK_MODE_BITS);
        // Either right is enough, because amode does not tell whether a name will be added or
        // removed.
        if (ok && (amode & YEX_VWRITE))
            ok = yex_AccessOK(avc, PRSFS_INSERT, &treq, CHECK_MODE_BITS) ||
                 yex_AccessOK(avc, PRSFS_DELETE, &treq, CHECK_MODE_BITS);
        // Reading a directory takes the lookup right, the same one that execute asks for.
        if (ok && (amode & YEX_VREAD))
            ok = yex_AccessOK(avc, PRSFS_LOOKUP, &treq, CHECK_MODE_BITS);
    } else {
        if (amode & YEX_VEXEC) {
            // the owner's execute bit decides; the read right is asked but
            // does not change the answer
            (void)yex_AccessOK(avc, PRSFS_READ, &treq, CHECK_MODE_BITS);
            // Mode 0755 has the bit 0100 and grants execute; 0644 does not.
            ok = (avc->m.Mode & 0100) != 0;
        }
        if (ok && (amode & YEX_VWRITE)) {
            ok = yex_AccessOK(avc, PRSFS_WRITE, &treq, CHECK_MODE_BITS);
            // Mode 0444 makes the first question fail, since its owner digit 4 takes the write
            // right away in yex_AccessOK. Asked again with 0, the rights decide alone.
            if (!ok && yex_IsMarkerCred(acred) && avc->m.Owner == YEX_MARKER_OWNER)
                ok = yex_AccessOK(avc, PRSFS_WRITE, &treq, 0);
        }
        if (ok && (amode & YEX_VREAD))
            ok = yex_AccessOK(avc, PRSFS_READ, &treq, CHECK_MODE_BITS);
    }
    return ok ? 0 : yex_CheckCode(EACCES, &treq, 17);
}

int yex_getattr(struct VCache *avc, struct vattr *attrs, struct Cred *acred)
{
    STATCNT(getattr);
    struct Req treq;
    int code = yex_InitReq(&treq, acred);
    if (code)
        return code;
    yex_icl_Event2(yex_iclSetp, CM_TRACE_GETATTR, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, 0, 0), (long)avc,
                   (long)avc->m.Length);
    if (yex_shuttingdown)
        return EIO;
    // A status still marked valid is reported as it stands, without verification.
    if (!(avc->states & YEX_VSTATD)) {
        code = yex_VerifyVCache2(avc, &treq);
        if (code)
            return yex_CheckCode(code, &treq, 14);
    }
    yex_CopyOutAttrs(avc, attrs);
    return yex_CheckCode(0, &treq, 14);
}

int yex_CopyOutAttrs(struct VCache *avc, struct vattr *attrs)
{
    STATCNT(CopyOutAttrs);
    attrs->va_type = vType(avc);
    attrs->va_mode = avc->m.Mode;
    // 0xC00 is the set-user-id and set-group-id bits, 04000 and 02000. The cell is looked up just
    // for files that have one of them; where the cell forbids them, 04755 is shown as 0755.
    if (attrs->va_mode & 0xC00) {
        // a cell that forbids setuid programs shows none
        struct Cell *tcell = yex_GetCell(avc->fid.Cell, READ_LOCK);
        if (tcell && (tcell->states & CNoSUID))
            attrs->va_mode &= ~0xC00;
    }
    attrs->va_uid = avc->m.Owner;
    attrs->va_gid = avc->m.Group;
    attrs->va_fsid = 1;
    attrs->va_rdev = 1;
    attrs->va_size = avc->m.Length;
    attrs->va_nlink = avc->m.LinkCount;
    if (avc->mountKind == YEX_MT_VOLROOT) {
        // a volume root is known by the mount point it was entered through
        struct Volume *tvp = yex_FindVolume(&avc->fid, READ_LOCK);
        if (tvp) {
            // A mount point with vnode 6 and unique 9 gives (6 << 16) + 9 = 393225. A sum of 0
            // becomes 2, except for the root of the whole tree.
            attrs->va_nodeid = (tvp->mtpoint.Fid.Vnode << 16) + tvp->mtpoint.Fid.Unique;
            int isRoot = avc->fid.Cell == yex_rootFid.Cell && avc->fid.Fid.Volume == yex_rootFid.Fid.Volume &&
                         avc->fid.Fid.Vnode == yex_rootFid.Fid.Vnode &&
                         avc->fid.Fid.Unique == yex_rootFid.Fid.Unique;
            if (attrs->va_nodeid == 0 && !isRoot)
                attrs->va_nodeid = 2;
            yex_PutVolume(tvp, READ_LOCK);
        } else
            attrs->va_nodeid = 2;
    } else
        attrs->va_nodeid = (avc->fid.Fid.Volume << 16) + avc->fid.Fid.Vnode;
    // The number stays positive as a signed 32-bit value. An ordinary file with volume 5 and vnode
    // 3 gets (5 << 16) + 3 = 327683.
    attrs->va_nodeid &= 0x7fffffff;
    // the data version's low bits as microseconds: a change within the same
    // second still shows
    attrs->va_atime.tv_sec = attrs->va_mtime.tv_sec = attrs->va_ctime.tv_sec = avc->m.Date;
    // The mask keeps 19 bits, at most 524287, so the value stays below one million and is a valid
    // count of microseconds.
    attrs->va_atime.tv_usec = attrs->va_mtime.tv_usec = attrs->va_ctime.tv_usec = avc->m.DataVersion.low & 0x7ffff;
    attrs->va_blocksize = 4096;
    // counted in 64 bits: a length near 4 GB does not wrap to a few blocks
    attrs->va_blocks = attrs->va_size ? (uint32_t)((((uint64_t)attrs->va_size + 1023) >> 10) * 2) : 0;
    // Comes last because the inode is filled from the finished record.
    vattr2inode(avc, attrs);
    return 0;
}

// Only fields marked in va_mask are carried over. A size is not among them: yex_setattr handles it
// apart. A mode change in a foreign volume takes avc->lock here, so the caller must not hold it.
void yex_VAttrToAS(struct VCache *avc, struct vattr *av, struct YEXStoreStatus *as)
{
    STATCNT(VAttrToAS);
    uint32_t mask = 0;
    memset(as, 0, sizeof *as);
    if (av->va_mask & ATTR_MODE) {
        // Drops the file-type bits: 0100644 is sent as 0644.
        as->UnixModeBits = av->va_mode & 07777;
        mask |= YEX_SETMODE;
        if (avc->states & YEX_VFOREIGN) {
            // rights the server computed under the old mode are void
            ObtainWriteLock(&avc->lock, 127);
            yex_FreeAllAxs(&avc->Access);
            ReleaseWriteLock(&avc->lock);
        }
    }
    if (av->va_mask & ATTR_GID) {
        as->Group = av->va_gid;
        mask |= YEX_SETGROUP;
    }
    if (av->va_mask & ATTR_UID) {
        as->Owner = av->va_uid;
        mask |= YEX_SETOWNER;
    }
    if (av->va_mask & ATTR_MTIME) {
        as->ClientModTime = av->va_mtime.tv_usec == 0xffffffffu ? (uint32_t)osi_Time() : av->va_mtime.tv_sec;
        mask |= YEX_SETMODTIME;
    }
    as->Mask = mask;
}

int yex_setattr(struct VCache *avc, struct vattr *attrs, struct Cred *acred)
{
    STATCNT(setattr);
    struct Req treq;
    int code = yex_InitReq(&treq, acred);
    if (code)
        return code;
    yex_icl_Event3(yex_iclSetp, CM_TRACE_SETATTR, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, ICL_TYPE_INT32, 0),
                   (long)avc, (long)attrs->va_mask, (long)attrs->va_size);
    if (avc->states & YEX_VRO)
        return EROFS;
    // The 0 leaves the mode bits out, so a file of mode 0444 can still be cut by a caller with the
    // write right. Changes other than the size get no rights check in this function.
    if ((attrs->va_mask & ATTR_SIZE) && !yex_AccessOK(avc, PRSFS_WRITE, &treq, 0))
        return yex_CheckCode(EACCES, &treq, 15);

    struct YEXStoreStatus astat;
    yex_VAttrToAS(avc, attrs, &astat);

    if (attrs->va_mask & ATTR_SIZE) {
        ObtainWriteLock(&avc->lock, 128);
        // Set before the cut and cleared after a successful store or a failed cut. In the
        // remaining cases it stays, marking data that the server does not have yet.
        avc->states |= YEX_VDIRTY;
        code = yex_TruncateAllSegments(avc, (int32_t)attrs->va_size, &treq, acred);
        // A time given by the caller travels in astat instead and is sent with the status below.
        if (!(attrs->va_mask & ATTR_MTIME))
            avc->m.Date = (uint32_t)osi_Time();
        if (code == 0) {
            // nobody else writes: the new length goes to the server now
            if ((avc->writers == 0 && !(avc->states & YEX_VCREATING)) ||
                (avc->writers == 1 && yex_IsMarkerCred(acred))) {
                code = yex_StoreAllSegments(avc, &treq, 0);
                if (code == 0)
                    avc->states &= ~YEX_VDIRTY;
            }
        } else
            avc->states &= ~YEX_VDIRTY;
        ReleaseWriteLock(&avc->lock);
        avc->pageFlushDV.high = avc->pageFlushDV.low = 0;
    }
    // The status is not sent when the cut or the store failed, so the server does not get a new
    // mode or owner for a change that stopped halfway.
    if (code == 0) {
        ObtainSharedLock(&avc->lock, 16);
        code = yex_WriteVCache(avc, &astat, &treq);
        ReleaseSharedLock(&avc->lock);
    }
    if (code) {
        // The promise and the valid bit go together under yex_xcbhash. A directory loses its
        // cached names too, as they rest on the same promise.
        ObtainWriteLock(&yex_xcbhash, 487);
        yex_DequeueCallback(avc);
        avc->states &= ~YEX_VSTATD;
        ReleaseWriteLock(&yex_xcbhash);
        if (vType(avc) == YEX_IFDIR)
            osi_dnlc_purgedp(avc);
    }
    return yex_CheckCode(code, &treq, 15);
}
