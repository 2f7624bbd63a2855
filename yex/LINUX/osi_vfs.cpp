// References of the module's own inodes. Each status-cache entry (VCache)
// begins with its kernel inode; the file-system type and its operations are
// the VFS binding's (yex_vfs.h).
#include "osi.h"

#include "../yex_cred.h"
#include "../yex_syscall.h"

struct super_block *yex_globalVFS;
void (*osi_linux_vcache_inactive)(struct inode *ip, struct Cred *cr);
void (*osi_linux_vcache_free_pages)(void);

// Whether ip is a status entry's inode (the status cache's binding side
// answers; programs without it have none).
__attribute__((weak)) int yex_IsOwnInode(struct inode *)
{
    return 0;
}

void osi_iput(struct inode *ip)
{
    int count = atomic_read(&ip->i_count);
    if (count == 0 || count > 0xffff)
        osi_Panic("IPUT Bad refCount %d on inode 0x%x\n", count, (unsigned)(uintptr_t)ip);
    // A status entry's inode stays the module's after the unmount (a
    // background request may hold its last reference): cleared here, never
    // handed to the kernel, which would free memory it does not own.
    if ((yex_globalVFS == nullptr || ip->i_sb != yex_globalVFS) && !yex_IsOwnInode(ip)) {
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
