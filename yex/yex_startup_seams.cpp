// What the status cache and the VFS binding supply to the control
// operations, as far as it can be done before they land (the VFS binding's
// inode tables are in LINUX/osi_vm.cpp, the status cache's accessors in
// yex_vcache.cpp). And the module host's start-up without the cache daemon.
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
