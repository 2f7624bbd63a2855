// The module host's start-up without the cache daemon, and the PAG
// collection switch the control operations set.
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
