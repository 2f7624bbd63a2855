// References of the module's own inodes, and the file-system type. Each
// status-cache entry (VCache) begins with its kernel inode; until the status
// cache and the VFS binding are built, no inode of the type exists and a
// mount is refused.
#include "osi.h"

#include "../yex_cred.h"
#include "../yex_syscall.h"

struct super_block *yex_globalVFS;

namespace {
// The VFS binding's read_super fills the super block; until then there is
// no file system to mount.
struct super_block *yex_read_super(struct super_block *, void *, int)
{
    return nullptr;
}
} // namespace

struct file_system_type yex_file_system = {"yex", 0, yex_read_super, nullptr, nullptr, nullptr};

void osi_iput(struct inode *ip)
{
    int count = atomic_read(&ip->i_count);
    if (count == 0 || count > 0xffff)
        osi_Panic("IPUT Bad refCount %d on inode 0x%x\n", count, (unsigned)(uintptr_t)ip);
    if (yex_globalVFS == nullptr || ip->i_sb != yex_globalVFS) {
        iput(ip);
        return;
    }
    if (atomic_dec_and_test(&ip->i_count))
        osi_clear_inode(ip);
}

void osi_clear_inode(struct inode *ip)
{
    struct Cred *cr = crref();
    if (atomic_read(&ip->i_count) > 1)
        printk("yex_put_inode: ino %d (0x%x) has count %d\n", (int)ip->i_ino, (unsigned)(uintptr_t)ip,
               atomic_read(&ip->i_count));
    // Here the status cache inactivates the entry under its write lock
    // (yex_InactiveVCache); no entry exists before the status cache does.
    atomic_set(&ip->i_count, 0);
    ip->i_nlink = 0;
    crfree(cr);
}

void osi_linux_free_inode_pages(void)
{
    // Walks the 1024 status-cache hash chains, truncating the page cache of
    // every inode that holds pages ("Failed to invalidate all pages on inode
    // 0x%x\n" for pages that remain); there are no chains before the status
    // cache exists.
}
