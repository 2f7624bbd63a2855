/* The callback interface that file servers call on the client's port:
 * its dispatcher, its server stubs and the procedures they call (the
 * cache manager's callback service provides those). */
#ifndef YEX_FSINT_YEXCBINT_H
#define YEX_FSINT_YEXCBINT_H

#include <stdint.h>

#include "fsint/yexint.h"

/* Leads an incoming call through three layers. RXYEXCB_ExecuteRequest selects a stub by opcode,
   the _RXYEXCB_ stub holds the arguments and results as locals and names their XDR routines, and
   the SRXYEXCB_ procedure does the work on plain values. The opcodes run from 204 to 218 without a
   gap, so opcode minus 204 is a function's place in the stub table and the name table alike. A new
   function therefore needs its opcode, both table entries and the count changed together. */
#define RXYEXCB_SERVICE_ID 1
#define RXYEXCB_SERVICE_NAME "yex"
#define YEX_CALLBACK_PORT 7001
/* Equals highest minus lowest opcode plus one: 218 - 204 + 1 = 15. */
#define RXYEXCB_NFUNCS 15
#define RXYEXCB_LOWEST_OPCODE 204
#define RXYEXCB_HIGHEST_OPCODE 218

/* opcodes */
#define RXYEXCB_CALLBACK 204
#define RXYEXCB_INITCALLBACKSTATE 205
#define RXYEXCB_PROBE 206
#define RXYEXCB_GETLOCK 207
#define RXYEXCB_GETCE 208
#define RXYEXCB_XSTATSVERSION 209
#define RXYEXCB_GETXSTATS 210
#define RXYEXCB_INITCALLBACKSTATE2 211
#define RXYEXCB_WHOAREYOU 212
#define RXYEXCB_INITCALLBACKSTATE3 213
#define RXYEXCB_PROBEUUID 214
#define RXYEXCB_GETSERVERPREFS 215
#define RXYEXCB_GETCELLSERVDB 216
#define RXYEXCB_GETLOCALCELL 217
#define RXYEXCB_GETCACHECONFIG 218

extern const char *RXYEXCB_function_names[RXYEXCB_NFUNCS];

int32_t RXYEXCB_ExecuteRequest(RxCall *call);

/* The stubs share one signature because they are stored in a single table of rxstub_serverproc. */
int32_t _RXYEXCB_CallBack(RxCall *call, XdrStream *z);
int32_t _RXYEXCB_InitCallBackState(RxCall *call, XdrStream *z);
int32_t _RXYEXCB_Probe(RxCall *call, XdrStream *z);
int32_t _RXYEXCB_GetLock(RxCall *call, XdrStream *z);
int32_t _RXYEXCB_GetCE(RxCall *call, XdrStream *z);
int32_t _RXYEXCB_XStatsVersion(RxCall *call, XdrStream *z);
int32_t _RXYEXCB_GetXStats(RxCall *call, XdrStream *z);
int32_t _RXYEXCB_InitCallBackState2(RxCall *call, XdrStream *z);
int32_t _RXYEXCB_WhoAreYou(RxCall *call, XdrStream *z);
int32_t _RXYEXCB_InitCallBackState3(RxCall *call, XdrStream *z);
int32_t _RXYEXCB_ProbeUuid(RxCall *call, XdrStream *z);
int32_t _RXYEXCB_GetServerPrefs(RxCall *call, XdrStream *z);
int32_t _RXYEXCB_GetCellServDB(RxCall *call, XdrStream *z);
int32_t _RXYEXCB_GetLocalCell(RxCall *call, XdrStream *z);
int32_t _RXYEXCB_GetCacheConfig(RxCall *call, XdrStream *z);

/* The procedures.  Strings and arrays they return are allocated through
 * yex_osi_Alloc (a string with its terminator); the stub frees them after
 * the reply. */
int32_t SRXYEXCB_CallBack(RxCall *call, struct YEXCBFids *fids, struct YEXCBs *callbacks);
int32_t SRXYEXCB_InitCallBackState(RxCall *call);
int32_t SRXYEXCB_Probe(RxCall *call);
/* The record behind lock is already zeroed when the procedure runs, so it need only set what it
   knows. */
int32_t SRXYEXCB_GetLock(RxCall *call, int32_t index, struct YEXDBLock *lock);
int32_t SRXYEXCB_GetCE(RxCall *call, int32_t index, struct YEXDBCacheEntry *ce);
int32_t SRXYEXCB_XStatsVersion(RxCall *call, int32_t *version);
int32_t SRXYEXCB_GetXStats(RxCall *call, int32_t clientVersion, int32_t collectionNumber,
                           int32_t *srvVersion, int32_t *timep, struct YEXCB_CollData *data);
/* Here addr is a result, although the call announces something to the client: the stub decodes no
   argument and sends this record back. */
int32_t SRXYEXCB_InitCallBackState2(RxCall *call, struct interfaceAddr *addr);
int32_t SRXYEXCB_WhoAreYou(RxCall *call, struct interfaceAddr *addr);
/* The UUID is an argument from the caller, and nothing but the result code is returned. */
int32_t SRXYEXCB_InitCallBackState3(RxCall *call, struct yexUUID *serverUuid);
int32_t SRXYEXCB_ProbeUuid(RxCall *call, struct yexUUID *uuid);
int32_t SRXYEXCB_GetServerPrefs(RxCall *call, int32_t index, int32_t *addr, int32_t *rank);
/* cellHosts points to YEX_MAXSERVERS zeroed entries, all of which are sent. A cellname left NULL
   is sent as an empty string. */
int32_t SRXYEXCB_GetCellServDB(RxCall *call, int32_t index, char **cellname,
                               int32_t *cellHosts);
int32_t SRXYEXCB_GetLocalCell(RxCall *call, char **cellname);
int32_t SRXYEXCB_GetCacheConfig(RxCall *call, uint32_t callerVersion, uint32_t *serverVersion,
                                uint32_t *configCount, struct cacheConfig *config);

#endif
