// The file-system type "yex": mount (the super block and the root), unmount
// (which shuts the cache manager down), statfs and the super-block
// operations.
#include "yex_vfs.h"

#include "../yex_cred.h"

// The start-up's mount-time check and the shutdown.
int yex_CheckInit(void);
void yex_shutdown(void);

int yex_mountedOnce;

struct file_system_type yex_file_system = {"yex", 0, yex_read_super, THIS_MODULE, nullptr, nullptr};

namespace {

void yex_read_inode(struct inode *ip)
{
    // inodes are never read by number
    printk("yex_read_inode: Called for inode %d\n", (int)ip->i_ino);
}

// The kernel's write-back never handles these inodes: they live on the
// module's own list.
void yex_write_inode(struct inode *ip, int)
{
    yex_EntryLock g;
    list_del(&ip->i_list);
    list_add(&ip->i_list, &yex_inodeList);
}

void yex_delete_inode(struct inode *ip)
{
    yex_EntryLock g;
    osi_clear_inode(ip);
}

void yex_put_super(struct super_block *sb)
{
    yex_EntryLock g;
    int super = suser();
    // The super block goes whoever reaches here: the module forgets it and
    // its root either way; only the superuser's unmount stops the cache
    // manager.
    if (yex_globalVp) {
        struct VCache *root = yex_globalVp;
        yex_globalVp = nullptr;
        yex_PutVCache(root);
    }
    yex_globalVFS = nullptr;
    if (super) {
        yex_shutdown();
        osi_linux_verify_alloced_memory();
    }
    sb->s_dev = 0;
    MOD_DEC_USE_COUNT;
}

int yex_statfs(struct super_block *, struct kstatfs *sfs)
{
    memset(sfs, 0, sizeof *sfs);
    sfs->f_type = 0;
    sfs->f_bsize = YEX_BLOCKSIZE;
    sfs->f_blocks = sfs->f_bfree = sfs->f_bavail = YEX_STATFS_COUNT;
    sfs->f_files = sfs->f_ffree = YEX_STATFS_COUNT;
    sfs->f_fsid.val[0] = YEX_SUPER_MAGIC;
    sfs->f_fsid.val[1] = 99;
    sfs->f_namelen = 256;
    return 0;
}

} // namespace

struct super_operations yex_sops = {
    yex_read_inode,  // 0 read_inode
    nullptr,         // 1 read_inode2
    nullptr,         // 2 dirty_inode
    yex_write_inode, // 3 write_inode
    nullptr,         // 4 put_inode
    yex_delete_inode, // 5 delete_inode
    yex_put_super,   // 6 put_super
    nullptr,         // 7 write_super
    nullptr,         // 8 write_super_lockfs
    nullptr,         // 9 unlockfs
    yex_statfs,      // 10 statfs
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

int yex_root(struct super_block *sb)
{
    int code = 0;
    struct VCache *tvp = yex_globalVp;
    if (!(tvp && (tvp->states & YEX_VSTATD))) {
        if (tvp) {
            yex_globalVp = nullptr;
            yex_PutVCache(tvp);
        }
        tvp = nullptr;
        struct Cred *credp = crref();
        struct Req treq;
        code = yex_InitReq(&treq, credp);
        if (code == 0)
            code = yex_CheckInit();
        if (code == 0) {
            int32_t cached = 0;
            tvp = yex_GetVCache(&yex_rootFid, &treq, &cached);
            if (tvp == nullptr)
                code = ENOENT;
        }
        crfree(credp);
        if (tvp)
            yex_globalVp = tvp;
    }
    if (code == 0) {
        struct inode *ip = YEX_VTOI(tvp);
        ip->i_op = &yex_dir_iops;
        ip->i_fop = &yex_dir_fops;
        // yex_globalVp keeps its own reference; the root dentry takes one
        atomic_inc(&ip->i_count);
        struct dentry *root;
        {
            osi_GlockDropped d;
            root = d_alloc_root(ip);
        }
        if (root == nullptr) {
            atomic_dec(&ip->i_count);
            code = ENOMEM;
        } else {
            root->d_op = &yex_dentry_operations;
            sb->s_root = root;
        }
    }
    yex_icl_Event2(yex_iclSetp, CM_TRACE_MOUNTROOT, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, 0, 0),
                   (long)yex_data_pointer_to_int32(yex_globalVp), (long)code);
    return code;
}

struct super_block *yex_read_super(struct super_block *sb, void *, int)
{
    yex_EntryLock g;
    if (yex_mountedOnce) {
        printk("You must reload the YEX kernel extensions before remounting YEX.\n");
        return nullptr;
    }
    INIT_LIST_HEAD(&yex_inodeList);
    MOD_INC_USE_COUNT;
    yex_ops = &yex_file_iops;
    yex_linux_fill_inode = yex_fill_inode;
    sb->s_blocksize = YEX_BLOCKSIZE;
    sb->s_blocksize_bits = YEX_BLOCKSIZE_BITS;
    sb->s_magic = YEX_SUPER_MAGIC;
    sb->s_maxbytes = 0x7fffffff;
    sb->s_op = &yex_sops;
    yex_globalVFS = sb;
    int code = yex_root(sb);
    if (code) {
        // a mount that failed (start-up not finished) may be tried again
        if (yex_globalVp) {
            struct VCache *root = yex_globalVp;
            yex_globalVp = nullptr;
            yex_PutVCache(root);
        }
        yex_globalVFS = nullptr;
        MOD_DEC_USE_COUNT;
        printk("yex: mount failed (%d)\n", code);
        return nullptr;
    }
    yex_mountedOnce = 1;
    return sb;
}
