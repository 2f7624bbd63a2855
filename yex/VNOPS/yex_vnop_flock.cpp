// Whole-file advisory locks. The file server holds one read or write lock
// per file for this client; the file's status entry lists the local
// processes that share it. Byte ranges are not supported: such requests
// succeed without locking, with a warning. A blocking lock asks again once
// a second until it is granted or the caller is interrupted.
#include "yex_vnodeops.h"

#define STATCNT(f) (yex_cmstats[YEX_CS_##f]++)

uint32_t lastWarnTime;
int32_t clid;
int32_t yex_flockWaits;

namespace {

uint32_t callerPid(void)
{
    return (uint32_t)get_current()->pid;
}

struct SimpleLocks *newRecord(struct VCache *avc, uint32_t type, struct yex_flock *flock, int aclid)
{
    auto *slp = static_cast<struct SimpleLocks *>(osi_AllocSmallSpace(sizeof(struct SimpleLocks)));
    memset(slp, 0, sizeof *slp);
    slp->type = type;
    lockIdSet(flock, slp, aclid);
    if (type) {
        avc->lockList = slp;
        avc->flockCount = -1;
    } else {
        slp->next = avc->lockList;
        avc->lockList = slp;
        avc->flockCount++;
    }
    return slp;
}

// Every record of the caller goes (the count follows); the others stay.
void dropCallers(struct VCache *avc, struct yex_flock *flock, int aclid)
{
    struct SimpleLocks **pp = &avc->lockList;
    while (*pp) {
        struct SimpleLocks *slp = *pp;
        if (lockIdcmp2(flock, avc, slp, 1, aclid) == 0) {
            *pp = slp->next;
            if (slp->type)
                avc->flockCount = 0;
            else if (avc->flockCount > 0)
                avc->flockCount--;
            osi_FreeSmallSpace(slp);
        } else
            pp = &slp->next;
    }
}

// Another process holds a record.
int othersHold(struct VCache *avc, struct yex_flock *flock, int aclid)
{
    for (struct SimpleLocks *slp = avc->lockList; slp; slp = slp->next) {
        if (lockIdcmp2(flock, avc, slp, 1, aclid))
            return 1;
    }
    return 0;
}

int serverLock(struct VCache *avc, int32_t type, struct Req *areq)
{
    struct YEXVolSync tsync;
    struct Conn *tc;
    int32_t code;
    do {
        tc = yex_Conn(&avc->fid, areq, SHARED_LOCK);
        if (tc) {
            struct timeval tv;
            yex_RPCTimingBegin(&tv);
            {
                osi_GlockDropped g;
                code = RXYEX_SetLock(tc->id, &avc->fid.Fid, type, &tsync);
            }
            yex_RPCTimingEnd(yex_FSRPCTiming(YEX_STATS_FS_RPCIDX_SETLOCK), &tv, code);
        } else
            code = -1;
    } while (yex_Analyze(tc, code, &avc->fid, areq, YEX_STATS_FS_RPCIDX_SETLOCK, SHARED_LOCK, nullptr));
    return code;
}

int serverUnlock(struct VCache *avc, struct Req *areq)
{
    struct YEXVolSync tsync;
    struct Conn *tc;
    int32_t code;
    do {
        tc = yex_Conn(&avc->fid, areq, SHARED_LOCK);
        if (tc) {
            struct timeval tv;
            yex_RPCTimingBegin(&tv);
            {
                osi_GlockDropped g;
                code = RXYEX_ReleaseLock(tc->id, &avc->fid.Fid, &tsync);
            }
            yex_RPCTimingEnd(yex_FSRPCTiming(YEX_STATS_FS_RPCIDX_RELEASELOCK), &tv, code);
        } else
            code = -1;
    } while (yex_Analyze(tc, code, &avc->fid, areq, YEX_STATS_FS_RPCIDX_RELEASELOCK, SHARED_LOCK, nullptr));
    return code;
}

// A change between shared and exclusive by a caller that holds every
// record (caller holds the entry's write lock). The server knows no
// change of a lock's kind: its lock is let go and the new one asked for;
// when that is refused the old one is taken again, so a refused change
// leaves the caller the lock it had.
int convert(struct VCache *avc, int excl, struct Req *areq, struct yex_flock *flock, int aclid)
{
    uint32_t oldType = avc->flockCount == -1 ? 1 : 0;
    // others read what an exclusive holder wrote once it lets go
    if (oldType)
        yex_StoreAllSegments(avc, areq, 0);
    int code = serverUnlock(avc, areq);
    if (code)
        return code;
    dropCallers(avc, flock, aclid);
    code = serverLock(avc, excl ? 1 : 0, areq);
    if (code == 0) {
        newRecord(avc, excl ? 1 : 0, flock, aclid);
        return 0;
    }
    if (serverLock(avc, (int32_t)oldType, areq) == 0)
        newRecord(avc, oldType, flock, aclid);
    return code;
}

} // namespace

void lockIdSet(struct yex_flock *flock, struct SimpleLocks *slp, int)
{
    if (slp)
        slp->pid = callerPid();
    else
        flock->l_pid = callerPid();
}

int lockIdcmp2(struct yex_flock *flock1, struct VCache *vp, struct SimpleLocks *alp, int, int)
{
    if (alp)
        return alp->pid == flock1->l_pid ? 0 : 1;
    for (struct SimpleLocks *slp = vp->lockList; slp; slp = slp->next) {
        if (slp->pid == flock1->l_pid)
            return 0;
    }
    return 1;
}

void DoLockWarning(void)
{
    uint32_t now = (uint32_t)osi_Time();
    if (now - lastWarnTime < 120)
        return;
    lastWarnTime = now;
    yex_warn("yex: byte-range lock/unlock ignored; make sure no one else is running this program.\n");
}

int HandleFlock(struct VCache *avc, int acom, struct Req *areq, int aclid, int onlymine)
{
    struct yex_flock flock;
    memset(&flock, 0, sizeof flock);
    lockIdSet(&flock, nullptr, aclid);
    int code = 0;
    ObtainWriteLock(&avc->lock, 118);
    if (acom & LOCK_UN) {
        if (avc->flockCount == 0 || lockIdcmp2(&flock, avc, nullptr, onlymine, aclid)) {
            ReleaseWriteLock(&avc->lock);
            return 0;
        }
        if (avc->flockCount == -1) {
            // what the exclusive holder wrote goes first
            yex_StoreAllSegments(avc, areq, 0);
        }
        dropCallers(avc, &flock, aclid);
        if (avc->flockCount == 0)
            code = serverUnlock(avc, areq);
    } else {
        int excl = (acom & LOCK_EX) != 0;
        for (;;) {
            code = 0;
            int mine = avc->flockCount != 0 && !othersHold(avc, &flock, aclid);
            if ((avc->flockCount > 0 && excl) || (avc->flockCount == -1 && !excl)) {
                // a change of kind: refused while another process holds a
                // record, and then the caller keeps what it holds
                code = mine ? convert(avc, excl, areq, &flock, aclid) : EWOULDBLOCK;
            } else if (avc->flockCount == -1) {
                // exclusive again: granted to its holder
                code = mine ? 0 : EWOULDBLOCK;
            } else if (avc->flockCount > 0 && lockIdcmp2(&flock, avc, nullptr, 1, aclid) == 0) {
                // shared again by a process that shares already: nothing new
                code = 0;
            } else {
                if (avc->flockCount == 0)
                    code = serverLock(avc, excl ? 1 : 0, areq);
                if (code == 0)
                    newRecord(avc, excl ? 1 : 0, &flock, aclid);
            }
            if (code != EWOULDBLOCK || (acom & LOCK_NB))
                break;
            ReleaseWriteLock(&avc->lock);
            yex_flockWaits++;
            code = yex_osi_Wait(1000, nullptr, 1);
            // the wait masks signals while it sleeps: one that came meanwhile
            // still interrupts the lock
            if (code == 0 && signal_pending(get_current()))
                code = EINTR;
            ObtainWriteLock(&avc->lock, 120);
            if (code)
                break;
        }
    }
    ReleaseWriteLock(&avc->lock);
    return yex_CheckCode(code, areq, 1);
}

int32_t GetFlockCount(struct VCache *avc, struct Req *areq)
{
    int32_t wasInternal = areq->flags & O_YEXINTERNAL;
    areq->flags |= O_YEXINTERNAL;
    struct YEXFetchStatus OutStatus;
    struct YEXCallBack CallBack;
    struct YEXVolSync tsync;
    struct Conn *tc;
    int32_t code;
    do {
        tc = yex_Conn(&avc->fid, areq, SHARED_LOCK);
        if (tc) {
            struct timeval tv;
            yex_RPCTimingBegin(&tv);
            {
                osi_GlockDropped g;
                code = RXYEX_FetchStatus(tc->id, &avc->fid.Fid, &OutStatus, &CallBack, &tsync);
            }
            yex_RPCTimingEnd(yex_FSRPCTiming(YEX_STATS_FS_RPCIDX_FETCHSTATUS), &tv, code);
        } else
            code = -1;
    } while (yex_Analyze(tc, code, &avc->fid, areq, YEX_STATS_FS_RPCIDX_FETCHSTATUS, SHARED_LOCK, nullptr));
    if (!wasInternal)
        areq->flags &= ~O_YEXINTERNAL;
    return code ? 0 : (int32_t)OutStatus.LockCount;
}

int HandleGetLock(struct VCache *avc, struct yex_flock *af, struct Req *areq, int aclid)
{
    struct yex_flock flock;
    memset(&flock, 0, sizeof flock);
    lockIdSet(&flock, nullptr, aclid);
    ObtainWriteLock(&avc->lock, 122);
    // the answer for a conflict: its kind, its holder (0: another client)
    auto conflict = [af](int16_t type, uint32_t pid) {
        af->l_type = type;
        af->l_pid = pid;
        af->l_whence = 0;
        af->l_start = 0;
        af->l_len = 0;
    };
    auto fromServer = [&](int32_t n) {
        if (n < 0)
            conflict(F_WRLCK, 0);
        else
            conflict(F_RDLCK, 0);
    };
    if (avc->flockCount == 0) {
        int32_t n = GetFlockCount(avc, areq);
        if (n == 0 || (af->l_type == F_RDLCK && n > 0))
            af->l_type = F_UNLCK;
        else
            fromServer(n);
    } else if (avc->flockCount == -1) {
        struct SimpleLocks *slp = avc->lockList;
        if (slp == nullptr || lockIdcmp2(&flock, avc, slp, 1, aclid) == 0)
            af->l_type = F_UNLCK;
        else
            conflict(F_WRLCK, slp->pid);
    } else if (af->l_type == F_RDLCK) {
        af->l_type = F_UNLCK;
    } else if (avc->lockList && avc->lockList->next) {
        uint32_t pid = 0;
        for (struct SimpleLocks *slp = avc->lockList; slp; slp = slp->next) {
            if (lockIdcmp2(&flock, avc, slp, 1, aclid)) {
                pid = slp->pid;
                break;
            }
        }
        conflict(F_RDLCK, pid);
    } else if (avc->lockList && lockIdcmp2(&flock, avc, avc->lockList, 1, aclid)) {
        conflict(F_RDLCK, avc->lockList->pid);
    } else {
        // the caller's is the only local record: another client may share
        int32_t n = GetFlockCount(avc, areq);
        if (n > 1 || n < 0)
            fromServer(n);
        else
            af->l_type = F_UNLCK;
    }
    ReleaseWriteLock(&avc->lock);
    return 0;
}

int yex_lockctl(struct VCache *avc, struct yex_flock *af, int acmd, struct Cred *acred)
{
    STATCNT(lockctl);
    struct Req treq;
    int code = yex_InitReq(&treq, acred);
    if (code)
        return code;
    yex_icl_Event3(yex_iclSetp, CM_TRACE_LOCKCTL, ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, ICL_TYPE_INT32, 0),
                   (long)avc, (long)acmd, (long)af->l_type);
    if (acmd == F_GETLK) {
        if (af->l_type == F_UNLCK)
            return 0;
        code = HandleGetLock(avc, af, &treq, clid);
        return yex_CheckCode(code, &treq, 2);
    }
    if (acmd != F_SETLK && acmd != F_SETLKW)
        return EINVAL;
    if (af->l_len == OFFSET_MAX)
        af->l_len = 0;
    if (af->l_whence || af->l_start || af->l_len) {
        DoLockWarning();
        return 0;
    }
    int acom;
    switch (af->l_type) {
    case F_RDLCK:
        acom = LOCK_SH;
        break;
    case F_WRLCK:
        acom = LOCK_EX;
        break;
    case F_UNLCK:
        acom = LOCK_UN;
        break;
    default:
        return EINVAL;
    }
    if (acmd == F_SETLK && (acom & (LOCK_SH | LOCK_EX)))
        acom |= LOCK_NB;
    code = HandleFlock(avc, acom, &treq, clid, 0);
    return yex_CheckCode(code, &treq, 3);
}

void yex_FlockFromKernel(const struct file_lock *fl, struct yex_flock *af)
{
    memset(af, 0, sizeof *af);
    af->l_type = fl->fl_type;
    af->l_pid = fl->fl_pid;
    af->l_start = fl->fl_start;
    af->l_len = fl->fl_end == OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1;
}

void yex_FlockToKernel(const struct yex_flock *af, struct file_lock *fl)
{
    fl->fl_type = (unsigned char)af->l_type;
    if (af->l_type == F_UNLCK)
        return;
    fl->fl_pid = af->l_pid;
    fl->fl_start = af->l_start;
    fl->fl_end = af->l_len == 0 ? OFFSET_MAX : af->l_start + af->l_len - 1;
}
