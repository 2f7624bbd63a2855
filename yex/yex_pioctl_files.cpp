// Control operations on files, volumes, the cache, servers and Rx, and the
// path prefetch of index 15. Not built yet: each answers EINVAL, the answer
// of a command this module does not know. (When the server-preference
// commands come, setting the advertised client addresses, 'V' 51, is the
// superuser's, as setting server ranks is.)
#include "yex_pioctl.h"

#define YEX_PIOCTL_NOT_YET(x)                                                                                 \
    YEX_PIOCTL_HANDLER(x)                                                                                     \
    {                                                                                                         \
        (void)avc, (void)afun, (void)areq, (void)ain, (void)aout, (void)ainSize, (void)aoutSize, (void)acred; \
        return EINVAL;                                                                                        \
    }

YEX_PIOCTL_NOT_YET(PSetAcl)
YEX_PIOCTL_NOT_YET(PGetAcl)
YEX_PIOCTL_NOT_YET(PGetVolumeStatus)
YEX_PIOCTL_NOT_YET(PSetVolumeStatus)
YEX_PIOCTL_NOT_YET(PFlush)
YEX_PIOCTL_NOT_YET(PCheckServers)
YEX_PIOCTL_NOT_YET(PCheckVolNames)
YEX_PIOCTL_NOT_YET(PFindVolume)
YEX_PIOCTL_NOT_YET(PTarnAccess)
YEX_PIOCTL_NOT_YET(PGetFID)
YEX_PIOCTL_NOT_YET(PSetCacheSize)
YEX_PIOCTL_NOT_YET(PRemoveCallBack)
YEX_PIOCTL_NOT_YET(PRemoveMount)
YEX_PIOCTL_NOT_YET(PNewStatMount)
YEX_PIOCTL_NOT_YET(PFlushVolumeData)
YEX_PIOCTL_NOT_YET(PGetCacheSize)
YEX_PIOCTL_NOT_YET(PGetVnodeXStatus)
YEX_PIOCTL_NOT_YET(PSetSPrefs33)
YEX_PIOCTL_NOT_YET(PGetSPrefs)
YEX_PIOCTL_NOT_YET(PTwiddleRx)
YEX_PIOCTL_NOT_YET(PSetSPrefs)
YEX_PIOCTL_NOT_YET(PStoreBehind)
YEX_PIOCTL_NOT_YET(PGetCPrefs)
YEX_PIOCTL_NOT_YET(PSetCPrefs)
YEX_PIOCTL_NOT_YET(PFlushMount)
YEX_PIOCTL_NOT_YET(PRxStatProc)
YEX_PIOCTL_NOT_YET(PRxStatPeer)
YEX_PIOCTL_NOT_YET(PGetRxkcrypt)
YEX_PIOCTL_NOT_YET(PSetRxkcrypt)
YEX_PIOCTL_NOT_YET(PPrefetchFromTape)
YEX_PIOCTL_NOT_YET(PResidencyCmd)

int Prefetch(char *, struct yex_ioctl *, int, struct Cred *)
{
    return EINVAL;
}
