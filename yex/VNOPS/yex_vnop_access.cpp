// Access checks from the file server's rights and the owner's mode bits.
#include "yex_vnops.h"

namespace {

// The rights the owner's mode bits rwx take away: no read bit removes
// read, no write bit removes write.
const uint8_t fileModeMap[8] = {PRSFS_READ | PRSFS_WRITE, PRSFS_READ | PRSFS_WRITE, PRSFS_READ, PRSFS_READ,
                                PRSFS_WRITE, PRSFS_WRITE, 0, 0};

} // namespace

int32_t yex_GetAccessBits(struct VCache *avc, int32_t arights, struct Req *areq)
{
    if ((arights & (int32_t)avc->anyAccess) == arights)
        return arights;
    struct Axs *ac = yex_FindAxs(&avc->Access, areq->uid);
    if (ac)
        return arights & (int32_t)ac->axess;
    if (!(avc->states & YEX_VFOREIGN)) {
        struct User *tu = yex_FindUser(areq->uid, avc->fid.Cell, READ_LOCK);
        if (tu == nullptr)
            return arights & (int32_t)avc->anyAccess;
        int tokens = tu->vid != -1 && (tu->states & UHasTokens) && !(tu->states & UTokensBad);
        yex_PutUser(tu, READ_LOCK);
        if (!tokens)
            return arights & (int32_t)avc->anyAccess;
    }
    // the server tells (and the access cache learns it)
    struct YEXFetchStatus OutStatus;
    ObtainWriteLock(&avc->lock, 121);
    int code = yex_FetchStatus(avc, &avc->fid, areq, &OutStatus);
    ReleaseWriteLock(&avc->lock);
    return code ? 0 : arights & (int32_t)OutStatus.CallerAccess;
}

int yex_AccessOK(struct VCache *avc, int32_t arights, struct Req *areq, int32_t check_mode_bits)
{
    if (vType(avc) == YEX_IFDIR || (avc->states & YEX_VFOREIGN))
        return yex_GetAccessBits(avc, arights, areq) == arights;

    // a file: the rights of its directory, administer its own
    int32_t dirBits;
    if (avc->parentVnode) {
        struct CellFid dirFid;
        dirFid.Cell = avc->fid.Cell;
        dirFid.Fid.Volume = avc->fid.Fid.Volume;
        dirFid.Fid.Vnode = avc->parentVnode;
        dirFid.Fid.Unique = avc->parentUnique;
        int32_t cached;
        struct VCache *tvc = yex_GetVCache(&dirFid, areq, &cached);
        if (tvc) {
            dirBits = yex_GetAccessBits(tvc, arights, areq);
            yex_PutVCache(tvc);
        } else
            dirBits = 0;
    } else
        dirBits = -1;
    int32_t fileBits = (arights & PRSFS_ADMINISTER) ? yex_GetAccessBits(avc, arights, areq) : 0;
    int32_t effective = (dirBits & ~PRSFS_ADMINISTER) | (fileBits & PRSFS_ADMINISTER);
    if ((effective & PRSFS_INSERT) && (effective & PRSFS_ADMINISTER))
        effective |= PRSFS_READ | PRSFS_WRITE;
    if (check_mode_bits & CHECK_MODE_BITS) {
        effective &= ~fileModeMap[(avc->m.Mode & 0700) >> 6];
        if ((check_mode_bits & CMB_ALLOW_EXEC_AS_READ) && (avc->m.Mode & 0100))
            effective |= PRSFS_READ;
    }
    return (effective & arights) == arights;
}
