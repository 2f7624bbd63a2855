/* The callback interface of the client under test, as small as the tests
 * need: a break reaches ClearCallBack, as the callback service will pass
 * it; the other procedures answer as a client with nothing to tell.  (The
 * callback service proper replaces this file.) */
#include "fsint/yexcbint.h"
#include "yex/yex_vcache.h"

namespace {
struct InModule {
    int held;
    InModule() : held(ISYEX_GLOCK())
    {
        if (!held)
            YEX_GLOCK();
    }
    ~InModule()
    {
        if (!held)
            YEX_GUNLOCK();
    }
};
}  // namespace

int32_t SRXYEXCB_CallBack(RxCall *call, YEXCBFids *fids, YEXCBs *)
{
    InModule m;
    for (uint32_t i = 0; i < fids->YEXCBFids_len; i++)
        ClearCallBack(call->conn, &fids->YEXCBFids_val[i]);
    return 0;
}

int32_t SRXYEXCB_InitCallBackState(RxCall *)
{
    return 0;
}

int32_t SRXYEXCB_Probe(RxCall *)
{
    return 0;
}

int32_t SRXYEXCB_GetLock(RxCall *, int32_t, YEXDBLock *)
{
    return 1;
}

int32_t SRXYEXCB_GetCE(RxCall *, int32_t, YEXDBCacheEntry *)
{
    return 1;
}

int32_t SRXYEXCB_XStatsVersion(RxCall *, int32_t *v)
{
    *v = 2;
    return 0;
}

int32_t SRXYEXCB_GetXStats(RxCall *, int32_t, int32_t, int32_t *, int32_t *, YEXCB_CollData *)
{
    return 1;
}

int32_t SRXYEXCB_InitCallBackState2(RxCall *, interfaceAddr *)
{
    return -455;
}

int32_t SRXYEXCB_WhoAreYou(RxCall *, interfaceAddr *)
{
    return 0;
}

int32_t SRXYEXCB_InitCallBackState3(RxCall *, yexUUID *)
{
    return 0;
}

int32_t SRXYEXCB_ProbeUuid(RxCall *, yexUUID *)
{
    return 1;
}

int32_t SRXYEXCB_GetServerPrefs(RxCall *, int32_t, int32_t *addr, int32_t *rank)
{
    *addr = *rank = -1;
    return 0;
}

int32_t SRXYEXCB_GetCellServDB(RxCall *, int32_t, char **, int32_t *)
{
    return 1;
}

int32_t SRXYEXCB_GetLocalCell(RxCall *, char **)
{
    return 1;
}

int32_t SRXYEXCB_GetCacheConfig(RxCall *, uint32_t, uint32_t *, uint32_t *, cacheConfig *)
{
    return 1;
}
