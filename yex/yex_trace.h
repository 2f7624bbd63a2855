// Trace sets and logs: trace points record nothing until their set is
// activated through system call 137 code 30.
#pragma once
#include "yex_osi.h"

// Parameter types of a trace point's type word.
#define ICL_TYPE_NONE 0
#define ICL_TYPE_LONG 1
#define ICL_TYPE_POINTER 2
#define ICL_TYPE_HYPER 3
#define ICL_TYPE_STRING 4
#define ICL_TYPE_FID 5
#define ICL_TYPE_UNIXDATE 6
#define ICL_TYPE_INT32 7
// Type word: log slots 0-7 in bits 24-31, then the four parameter types.
#define ICL_TYPEWORD(slots, t1, t2, t3, t4) \
    (((uint32_t)(slots) << 24) | ((uint32_t)(t1) << 18) | ((uint32_t)(t2) << 12) | ((uint32_t)(t3) << 6) | (uint32_t)(t4))
#define ICL_CM_TYPE(t1, t2, t3, t4) ICL_TYPEWORD(0xff, t1, t2, t3, t4)

struct yex_icl_set;
struct yex_icl_log;
extern struct yex_icl_set *yex_iclSetp;         // the set "cm"
extern struct yex_icl_set *yex_iclLongTermSetp; // the set "cmlongterm"

void yex_icl_Event4(struct yex_icl_set *setp, int32_t eventID, uint32_t lAndT, long p1, long p2, long p3, long p4);
void yex_icl_Event3(struct yex_icl_set *setp, int32_t eventID, uint32_t lAndT, long p1, long p2, long p3);
void yex_icl_Event2(struct yex_icl_set *setp, int32_t eventID, uint32_t lAndT, long p1, long p2);
void yex_icl_Event1(struct yex_icl_set *setp, int32_t eventID, uint32_t lAndT, long p1);
void yex_icl_Event0(struct yex_icl_set *setp, int32_t eventID, uint32_t lAndT);

// system call 137 code 30
int Yexcall_icl(int32_t opcode, long p1, long p2, long p3, long p4, long *retval);

// The module's trace points; ids of the message catalogue.
#define CM_TRACE_BASE 701087744
#define CM_TRACE_SETPAG (CM_TRACE_BASE + 1)
#define CM_TRACE_READFAILED (CM_TRACE_BASE + 2)
#define CM_TRACE_LOCKOBTAIN (CM_TRACE_BASE + 3)
