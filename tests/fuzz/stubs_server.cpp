/* The services the module serves: the callback service's dispatcher and
 * server stubs, and the statistics service, each running a request taken
 * from the input (over the memory call layer of the stub tests): the first
 * byte picks the service, the rest is the request.  Whatever the request,
 * the dispatcher answers with one of its codes or a procedure's, and gives
 * back everything the decode and the procedure allocated.
 *
 * The callback procedures here are stand-ins that answer as the cache
 * manager's would (some with allocated results); the cache manager's own
 * come with its callback service. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "fsint/yexcbint.h"
#include "rxstat/rxstat.h"
#include "tests/fuzz/fuzz.h"
#include "tests/rx/rxtest.h"
#include "tests/rxsec/fakecall.h"
#include "yex/yex_osi.h"
#include "yex/yex_uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool entered = (rxtest_Enter(), true);
    (void)entered;
    if (size < 1)
        return 0;
    fake_Reset();
    int64_t base = rxtest_AllocCount();
    RxCall *call = fake_ServerCall(Bytes(data + 1, data + size));
    int32_t code = (data[0] & 1) ? RXSTATS_ExecuteRequest(call) : RXYEXCB_ExecuteRequest(call);
    (void)code;
    FUZZ_CHECK(rxtest_AllocCount() == base);
    fake_Reset();
    return 0;
}

/* ---- the procedures, as the cache manager answers ---- */

int32_t SRXYEXCB_CallBack(RxCall *, YEXCBFids *fids, YEXCBs *cbs)
{
    FUZZ_CHECK(fids->YEXCBFids_len <= 50 && cbs->YEXCBs_len <= 50);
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
int32_t SRXYEXCB_GetLock(RxCall *, int32_t index, YEXDBLock *lock)
{
    if (index < 0 || index > 13)
        return 1;
    snprintf(lock->name, sizeof lock->name, "lock%d", index);
    return 0;
}
int32_t SRXYEXCB_GetCE(RxCall *, int32_t index, YEXDBCacheEntry *ce)
{
    ce->cell = index;
    return index < 0 ? 2 : 0;
}
int32_t SRXYEXCB_XStatsVersion(RxCall *, int32_t *v)
{
    *v = 2;
    return 0;
}
int32_t SRXYEXCB_GetXStats(RxCall *, int32_t, int32_t coll, int32_t *sv, int32_t *t,
                           YEXCB_CollData *d)
{
    *sv = 2;
    *t = 3000;
    if (coll != 0)
        return 1;
    d->YEXCB_CollData_len = 3;
    d->YEXCB_CollData_val = (int32_t *)yex_osi_Alloc(12);
    for (int i = 0; i < 3; i++)
        d->YEXCB_CollData_val[i] = i + 1;
    return 0;
}
int32_t SRXYEXCB_InitCallBackState2(RxCall *, interfaceAddr *)
{
    return RXSTUB_BAD_OPCODE;
}
int32_t SRXYEXCB_WhoAreYou(RxCall *, interfaceAddr *a)
{
    a->numberOfInterfaces = 1;
    a->uuid.node[4] = 0xaa;
    return 0;
}
int32_t SRXYEXCB_InitCallBackState3(RxCall *, yexUUID *)
{
    return 0;
}
int32_t SRXYEXCB_ProbeUuid(RxCall *, yexUUID *u)
{
    return u->time_low & 1;
}
int32_t SRXYEXCB_GetServerPrefs(RxCall *, int32_t index, int32_t *addr, int32_t *rank)
{
    *addr = index;
    *rank = 5000;
    return index > 3;
}
static char *cbString(const char *s)
{
    char *p = (char *)yex_osi_Alloc(strlen(s) + 1);
    strcpy(p, s);
    return p;
}
int32_t SRXYEXCB_GetCellServDB(RxCall *, int32_t index, char **name, int32_t *hosts)
{
    if (index > 0)
        return 0;
    *name = cbString("test.cell");
    hosts[0] = 0x0100007f;
    return 0;
}
int32_t SRXYEXCB_GetLocalCell(RxCall *, char **name)
{
    *name = cbString("test.cell");
    return 0;
}
int32_t SRXYEXCB_GetCacheConfig(RxCall *, uint32_t, uint32_t *sv, uint32_t *count, cacheConfig *c)
{
    *sv = 1;
    *count = 36;
    c->cacheConfig_len = 9;
    c->cacheConfig_val = (uint32_t *)yex_osi_Alloc(36);
    for (uint32_t i = 0; i < 9; i++)
        c->cacheConfig_val[i] = i;
    return 0;
}
