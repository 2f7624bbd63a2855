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

// A circular log of 32-bit words (host order).
struct yex_icl_log {
    int32_t refCount;
    int32_t setCount;     // sets using its buffer
    struct Lock lock;
    char *name;
    struct yex_icl_log *nextp;
    int32_t logSize;      // words; 0 means ICL_DEFAULT_LOGSIZE, fixed at the first allocation
    int32_t logElements;  // words in use
    int32_t *datap;       // allocated while a set uses it
    int32_t firstUsed;    // index of the oldest word
    int32_t firstFree;    // index of the next free word
    int32_t baseCookie;   // cookie of the oldest word
    int32_t states;
    int32_t lastTS;       // seconds of the last clock record
};
#define ICL_LOGF_DELETED 1
#define ICL_LOGF_WAITING 2
#define ICL_LOGF_PERSISTENT 4
#define ICL_DEFAULT_LOGSIZE 61440
#define ICL_MAXLOGSIZE (1 << 22) // words: larger sizes are refused
#define ICL_MAXEXPANSION 255     // words in one record

#define ICL_LOGSPERSET 8
#define ICL_DEFAULTEVENTS 1024
struct yex_icl_set {
    int32_t refCount;
    int32_t states;
    struct Lock lock;
    struct yex_icl_set *nextp;
    char *name;
    struct yex_icl_log *logs[ICL_LOGSPERSET];
    int32_t nevents;
    unsigned char *eventFlags; // bit n of byte n/8 enables event ids with low bits n
};
#define ICL_SETF_DELETED 1
#define ICL_SETF_ACTIVE 2
#define ICL_SETF_FREED 4
#define ICL_SETF_PERSISTENT 8

#define ICL_CRSET_FLAG_DEFAULT_ON 1
#define ICL_CRSET_FLAG_DEFAULT_OFF 2
#define ICL_CRSET_FLAG_PERSISTENT 4
#define ICL_CRLOG_FLAG_PERSISTENT 1

#define ICL_OP_SS_ACTIVATE 1
#define ICL_OP_SS_DEACTIVATE 2
#define ICL_OP_SS_FREE 3

#define ICL_COPYOUTF_WAITIO 1 // in: wait for data
#define ICL_COPYOUTF_CLRAFT 2 // in: empty the log when everything was read
#define ICL_COPYOUTF_MISSEDSOME 1 // out: records were lost

#define ICL_INFO_TIMESTAMP 9004 // event id of the clock record

// Operations of system call 137 code 30.
#define ICLOP_READ 1
#define ICLOP_LIST_LOGS 2
#define ICLOP_CLEAR_LOG 3
#define ICLOP_CLEAR_SET 4
#define ICLOP_CLEAR_ALL 5
#define ICLOP_LIST_SETS 6
#define ICLOP_SET_STATE 7
#define ICLOP_SET_STATE_ALL 8
#define ICLOP_SET_LOG_SIZE 9
#define ICLOP_LIST_SET_LOGS 10
#define ICLOP_SET_INFO 11
#define ICLOP_LOG_INFO 12
#define ICLOP_READ_CLEAR 13

extern struct yex_icl_set *yex_iclSetp;         // the set "cm"
extern struct yex_icl_set *yex_iclLongTermSetp; // the set "cmlongterm"
extern struct yex_icl_log *yex_icl_allLogs;
extern struct yex_icl_set *yex_icl_allSets;
extern int32_t yex_trclock; // trace every lock wait

int yex_icl_CreateLog(const char *name, int32_t logSize, struct yex_icl_log **outLogpp);
int yex_icl_CreateLogWithFlags(const char *name, int32_t logSize, uint32_t flags, struct yex_icl_log **outLogpp);
int yex_icl_CreateSet(const char *name, struct yex_icl_log *baseLogp, struct yex_icl_log *fatalLogp,
                      struct yex_icl_set **outSetpp);
int yex_icl_CreateSetWithFlags(const char *name, struct yex_icl_log *baseLogp, struct yex_icl_log *fatalLogp,
                               uint32_t flags, struct yex_icl_set **outSetpp);
struct yex_icl_log *yex_icl_FindLog(const char *name);
struct yex_icl_set *yex_icl_FindSet(const char *name);
int yex_icl_LogRele(struct yex_icl_log *logp);
int yex_icl_SetRele(struct yex_icl_set *setp);
int yex_icl_ZeroLog(struct yex_icl_log *logp);
int yex_icl_ZeroSet(struct yex_icl_set *setp);
int yex_icl_LogSetSize(struct yex_icl_log *logp, int32_t logSize);
int yex_icl_SetSetStat(struct yex_icl_set *setp, int op);
int yex_icl_CopyOut(struct yex_icl_log *logp, int32_t *bufferp, int32_t *bufSizep, uint32_t *cookiep, int32_t *flagsp);
void yex_icl_AppendRecord(struct yex_icl_log *logp, int32_t op, int32_t types, long p1, long p2, long p3, long p4);
// Cache start: the log "cmfx" (0xF000 words), the set "cm" on it with its
// buffers released (yex_iclSetp) and "cmlongterm" (yex_iclLongTermSetp).
int yex_icl_InitCMSets(void);

void yex_icl_Event4(struct yex_icl_set *setp, int32_t eventID, uint32_t lAndT, long p1, long p2, long p3, long p4);
void yex_icl_Event3(struct yex_icl_set *setp, int32_t eventID, uint32_t lAndT, long p1, long p2, long p3);
void yex_icl_Event2(struct yex_icl_set *setp, int32_t eventID, uint32_t lAndT, long p1, long p2);
void yex_icl_Event1(struct yex_icl_set *setp, int32_t eventID, uint32_t lAndT, long p1);
void yex_icl_Event0(struct yex_icl_set *setp, int32_t eventID, uint32_t lAndT);

// system call 137 code 30: opcode, p2, p3 and words 0-1 of the caller's
// block; 0 (and *retval) or an errno.
int Yexcall_icl(int32_t opcode, long p2, long p3, long w0, long w1, long *retval);

// The module's trace points; ids of the message catalogue.
#define CM_TRACE_BASE 701087744
#define CM_TRACE_SETPAG (CM_TRACE_BASE + 1)
#define CM_TRACE_READFAILED (CM_TRACE_BASE + 2)
#define CM_TRACE_LOCKOBTAIN (CM_TRACE_BASE + 3)
