// Dentry operations: a cached name is checked against the name cache (or
// a fresh lookup) each time the kernel finds it, and the inode's reference
// goes back to the status cache when the dentry lets it go.
#include "yex_vfs.h"

#include "../yex_cred.h"

void yex_check_bad_parent(struct dentry *dp);

namespace {

int yex_linux_dentry_revalidate(struct dentry *dp, int)
{
    yex_EntryLock g;
    int valid = 0;
    struct inode *ip = dp->d_inode;
    struct dentry *parent = dp->d_parent;
    if (ip != nullptr && parent != nullptr && parent != dp && parent->d_inode != nullptr) {
        struct VCache *vcp = YEX_ITOV(ip);
        struct VCache *pvc = YEX_ITOV(parent->d_inode);
        struct Cred *credp = crref();
        struct Req treq;
        if (yex_InitReq(&treq, credp) == 0) {
            struct AtSysState sysState;
            Check_AtSys(pvc, reinterpret_cast<const char *>(dp->d_name.name), &sysState, &treq);
            struct VCache *tvc = osi_dnlc_lookup(pvc, sysState.name, WRITE_LOCK);
            if (tvc) {
                valid = tvc == vcp;
            } else if (yex_lookup(pvc, sysState.name, &tvc, credp) == 0) {
                valid = tvc == vcp;
            }
            if (valid) {
                if (vcp->mountKind == YEX_MT_VOLROOT)
                    yex_check_bad_parent(dp);
                vcache2inode(vcp);
            }
            if (tvc)
                yex_PutVCache(tvc);
            if (sysState.allocated)
                osi_FreeLargeSpace(sysState.name);
        }
        crfree(credp);
    }
    if (!valid) {
        osi_GlockDropped d;
        shrink_dcache_parent(dp);
        d_drop(dp);
    }
    return valid;
}

void yex_dentry_iput(struct dentry *, struct inode *ip)
{
    yex_EntryLock g;
    osi_iput(ip);
}

} // namespace

struct dentry_operations yex_dentry_operations = {
    yex_linux_dentry_revalidate, // 0 d_revalidate
    nullptr, nullptr, nullptr, nullptr,
    yex_dentry_iput,             // 5 d_iput
};
struct dentry_operations *yex_dops = &yex_dentry_operations;
