// References of the module's own inodes, and the file-system type. Each
// status-cache entry (VCache) begins with its kernel inode; until the VFS
// binding is built a mount is refused.
#include "osi.h"

#include "../yex_cred.h"
#include "../yex_syscall.h"

struct super_block *yex_globalVFS;
void (*osi_linux_vcache_inactive)(struct inode *ip, struct Cred *cr);
void (*osi_linux_vcache_free_pages)(void);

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
        osi_GlockDropped g; // the kernel may call the file system back
        iput(ip);
        return;
    }
    if (atomic_dec_and_test(&ip->i_count))
        osi_clear_inode(ip);
}

void osi_clear_inode(struct inode *ip)
{
    int held = ISYEX_GLOCK();
    if (!held)
        YEX_GLOCK();
    struct Cred *cr = crref();
    if (atomic_read(&ip->i_count) > 1)
        printk("yex_put_inode: ino %d (0x%x) has count %d\n", (int)ip->i_ino, (unsigned)(uintptr_t)ip,
               atomic_read(&ip->i_count));
    if (osi_linux_vcache_inactive)
        (*osi_linux_vcache_inactive)(ip, cr);
    atomic_set(&ip->i_count, 0);
    ip->i_nlink = 0;
    crfree(cr);
    if (!held)
        YEX_GUNLOCK();
}

void osi_linux_free_inode_pages(void)
{
    if (osi_linux_vcache_free_pages)
        (*osi_linux_vcache_free_pages)();
}
