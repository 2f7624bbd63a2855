// What the status cache and the VFS binding supply to the control
// operations, as far as it can be done before they land; each goes when its
// part comes. And the module host's start-up without the cache daemon.
#include "yex_pioctl.h"

// The PAG collection switch.
int32_t yex_gcpags;

extern "C" int yex_StandInStart(const char *primaryCell, uint32_t vlHost)
{
    YEX_GLOCK();
    int code = yex_ResourceSetup();
    uint32_t hosts[YEX_MAXCELLHOSTS] = {vlHost};
    if (code == 0 && primaryCell)
        code = yex_NewCell(primaryCell, hosts, CPrimary, nullptr, 0, 0, 0, nullptr);
    YEX_GUNLOCK();
    return code;
}

// The VFS binding fills these tables.
struct inode_operations yex_file_iops, yex_dir_iops, yex_symlink_iops;

// The status cache completes these; no entry exists before it does.
int32_t yexi_VCacheCell(struct VCache *)
{
    return 0;
}

void yexi_VCacheSyncStores(struct VCache *)
{
}
