// Trace events. Until trace sets exist (they are made at cache start) and
// one is activated, a trace point records nothing.
#include "yex_trace.h"

struct yex_icl_set *yex_iclSetp;
struct yex_icl_set *yex_iclLongTermSetp;

void yex_icl_Event4(struct yex_icl_set *setp, int32_t, uint32_t, long, long, long, long)
{
    if (setp == nullptr)
        return;
}

void yex_icl_Event3(struct yex_icl_set *setp, int32_t eventID, uint32_t lAndT, long p1, long p2, long p3)
{
    yex_icl_Event4(setp, eventID, lAndT, p1, p2, p3, 0);
}

void yex_icl_Event2(struct yex_icl_set *setp, int32_t eventID, uint32_t lAndT, long p1, long p2)
{
    yex_icl_Event4(setp, eventID, lAndT, p1, p2, 0, 0);
}

void yex_icl_Event1(struct yex_icl_set *setp, int32_t eventID, uint32_t lAndT, long p1)
{
    yex_icl_Event4(setp, eventID, lAndT, p1, 0, 0, 0);
}

void yex_icl_Event0(struct yex_icl_set *setp, int32_t eventID, uint32_t lAndT)
{
    yex_icl_Event4(setp, eventID, lAndT, 0, 0, 0, 0);
}

// Code 30: no trace set or log exists before the cache manager starts.
int Yexcall_icl(int32_t opcode, long, long, long, long, long *)
{
    if (!yex_osi_suser(nullptr))
        return EPERM;
    if (opcode < 1 || opcode > 13)
        return EINVAL;
    return ENOENT;
}
