// The least start-up a module host runs while the cache daemon's start-up
// calls are not its own. (The VFS binding's inode tables are in
// LINUX/osi_vm.cpp, the status cache's accessors in yex_vcache.cpp.)
#include "yex_pioctl.h"

#include "yex_daemon.h"

int32_t yex_gcpags;

// The resource set-up without the services on the Rx socket (nothing here
// started Rx): the system names, and the mark that the handlers go by.
extern "C" int yex_StandInStart(const char *primaryCell, uint32_t vlHost)
{
    YEX_GLOCK();
    int code = 0;
    if (!yex_resourcesReady) {
        for (int i = 0; i < YEX_MAXSYSNAMES; i++) {
            if (yex_sysnamelist[i] == nullptr) {
                yex_sysnamelist[i] = static_cast<char *>(yex_osi_Alloc(YEX_SYSNAMELEN));
                if (yex_sysnamelist[i] == nullptr)
                    osi_Panic("yex_StandInStart: no memory for system names");
                memset(yex_sysnamelist[i], 0, YEX_SYSNAMELEN);
            }
        }
        strcpy(yex_sysnamelist[0], YEX_SYSNAME_DEFAULT);
        yex_sysnamecount = 1;
        yex_sysname = yex_sysnamelist[0];
        yex_resourcesReady = 1;
    }
    uint32_t hosts[YEX_MAXCELLHOSTS] = {vlHost};
    if (code == 0 && primaryCell)
        code = yex_NewCell(primaryCell, hosts, CPrimary, nullptr, 0, 0, 0, nullptr);
    YEX_GUNLOCK();
    return code;
}
