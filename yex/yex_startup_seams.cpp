// What start-up supplies to the control operations, as far as it can be
// done before it lands. (The VFS binding's inode tables are in
// LINUX/osi_vm.cpp, the status cache's accessors in yex_vcache.cpp.)
#include "yex_pioctl.h"

// Start-up's words.
int32_t yex_initState;
int32_t yex_resourcesReady;
struct yex_cacheConfig cm_initParams;
char *yex_sysnamelist[YEX_MAXSYSNAMES];
int32_t yex_sysnamecount;
int32_t yex_mariner;
uint32_t yex_marinerHost;
int32_t yex_gcpags;

// Start-up completes this (the locks, the callback queue, the volume info
// chains, and the callback and statistics services on the Rx socket); the
// system names are made here already.
int yex_ResourceInit(void)
{
    if (!yex_resourcesReady) {
        for (int i = 0; i < YEX_MAXSYSNAMES; i++) {
            if (yex_sysnamelist[i] == nullptr) {
                yex_sysnamelist[i] = static_cast<char *>(yex_osi_Alloc(YEX_SYSNAMELEN));
                if (yex_sysnamelist[i] == nullptr)
                    osi_Panic("yex_ResourceInit: no memory for system names");
                memset(yex_sysnamelist[i], 0, YEX_SYSNAMELEN);
            }
        }
        strcpy(yex_sysnamelist[0], "i386_linux24");
        yex_sysnamecount = 1;
    }
    yex_resourcesReady = 1;
    return 0;
}

extern "C" int yex_StandInStart(const char *primaryCell, uint32_t vlHost)
{
    YEX_GLOCK();
    int code = yex_ResourceInit();
    uint32_t hosts[YEX_MAXCELLHOSTS] = {vlHost};
    if (code == 0 && primaryCell)
        code = yex_NewCell(primaryCell, hosts, CPrimary, nullptr, 0, 0, 0, nullptr);
    YEX_GUNLOCK();
    return code;
}
