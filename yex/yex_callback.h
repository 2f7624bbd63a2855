// The callback service and the callback expiry queue: the procedures file
// servers (and monitoring tools) call on the client's port, the 128-slot
// queue that files every status entry holding a promise under the period
// in which the promise ends, and the flushes of all promises or of one
// server's.
#pragma once
#include "yex_daemon.h"
#include "yex_vcache.h"

#include "fsint/yexcbint.h"

extern struct Lock yex_xcbhash;
extern int32_t yex_allCBs, yex_oddCBs, yex_evenCBs, yex_connectBacks;
extern struct VCache *debugvc;

// Slot offset t / 128 of a promise ending t seconds after now.
void yex_QueueCallback(struct VCache *avc, uint32_t atime, struct Volume *avp);
void yex_DequeueCallback(struct VCache *avc);
int yex_CheckCallbacks(int32_t secs);
int yex_BumpBase(void);
void yex_InitCBQueue(int doLockInit);
void yex_FlushCBs(void);
void yex_FlushServerCBs(struct server *srvp);
int ClearCallBack(struct RxConnection *a_conn, struct YEXFid *a_fid);
void yex_RXCallBackServer(void);
int yex_MarshallCacheConfig(uint32_t callerVersion, struct yex_cacheConfig *config, uint32_t *outconfig);
void shutdown_CB(void);

// The lock table of the debugging query.
#define YEX_NLOCKTABLE 14
#define YEX_CACHECONFIG_WORDS 9

// Call counters of the procedures and queue operations in yex_cmstats.
enum {
    YEX_CS_SRXYEXCB_CallBack = 200,
    YEX_CS_SRXYEXCB_InitCallBackState,
    YEX_CS_SRXYEXCB_Probe,
    YEX_CS_SRXYEXCB_GetLock,
    YEX_CS_SRXYEXCB_GetCE,
    YEX_CS_SRXYEXCB_XStatsVersion,
    YEX_CS_SRXYEXCB_GetXStats,
    YEX_CS_SRXYEXCB_InitCallBackState2,
    YEX_CS_SRXYEXCB_WhoAreYou,
    YEX_CS_SRXYEXCB_InitCallBackState3,
    YEX_CS_SRXYEXCB_ProbeUuid,
    YEX_CS_SRXYEXCB_GetServerPrefs,
    YEX_CS_SRXYEXCB_GetCellServDB,
    YEX_CS_SRXYEXCB_GetLocalCell,
    YEX_CS_SRXYEXCB_GetCacheConfig,
    YEX_CS_ClearCallBack,
    YEX_CS_QueueCallback,
    YEX_CS_DequeueCallback,
    YEX_CS_CheckCallbacks,
    YEX_CS_BumpBase,
    YEX_CS_FlushCBs,
    YEX_CS_FlushServerCBs,
};
// The callback-service timing records (in this order).
enum {
    YEX_CBTIME_CALLBACK = 0,
    YEX_CBTIME_INITSTATE = 1,
    YEX_CBTIME_PROBE = 2,
    YEX_CBTIME_GETLOCK = 3,
    YEX_CBTIME_GETCE = 4,
    YEX_CBTIME_XSTATSVERSION = 5,
    YEX_CBTIME_GETXSTATS = 6,
};
