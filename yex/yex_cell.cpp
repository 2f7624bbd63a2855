// Cells: the list of cells (made at start-up, by control operations, or
// learned on demand from the cache daemon's cell-lookup helper), their
// lookups by number, index and name, and the rendezvous with the helper.
#include "yex_cm.h"

struct Lock yex_xcell;
struct yex_q CellLRU = {&CellLRU, &CellLRU};
struct Cell *yex_rootcell;
int32_t yex_rootCellIndex;
int32_t yex_nextCellNum = 256;
int32_t yex_cellindex;

namespace {

inline struct Cell *QTOC(struct yex_q *q) { return reinterpret_cast<struct Cell *>(q); }
static_assert(offsetof(struct Cell, lruq) == 0, "the LRU links open the record");

void QRemove(struct yex_q *q)
{
    q->prev->next = q->next;
    q->next->prev = q->prev;
    q->next = q->prev = q;
}

void QAdd(struct yex_q *head, struct yex_q *q)
{
    q->next = head->next;
    q->prev = head;
    head->next->prev = q;
    head->next = q;
}

// Callers hold yex_xcell.
struct Cell *findCellByName(const char *name)
{
    for (struct yex_q *q = CellLRU.next; q != &CellLRU; q = q->next) {
        struct Cell *tc = QTOC(q);
        if (yex_strcasecmp(tc->cellName, name) == 0)
            return tc;
    }
    return nullptr;
}

struct Cell *findCellByNum(int32_t num)
{
    for (struct yex_q *q = CellLRU.next; q != &CellLRU; q = q->next) {
        if (QTOC(q)->cellNum == num)
            return QTOC(q);
    }
    return nullptr;
}

void moveToHead(struct Cell *tc)
{
    QRemove(&tc->lruq);
    QAdd(&CellLRU, &tc->lruq);
}

// ---- the helper rendezvous ----
// One lookup at a time. The request points into the asking thread's
// frame: it is valid exactly while pending is set, and the asker clears
// it before it leaves, whether answered or not.
struct {
    int present;    // the helper has called in (and is not taken for gone)
    int inUse;
    int pending;
    int completed;
    int shutdown;
    const char *name;
    uint32_t *hosts;
    int32_t *timeout;
    char **realName;
} yexdb;
char yexdb_lookupChan; // lookups wait here
char yexdb_helperChan; // the helper waits here

} // namespace

int yex_strcasecmp(const char *s1, const char *s2)
{
    for (;;) {
        unsigned char c1 = (unsigned char)*s1++, c2 = (unsigned char)*s2++;
        if (c1 >= 'A' && c1 <= 'Z')
            c1 += 'a' - 'A';
        if (c2 >= 'A' && c2 <= 'Z')
            c2 += 'a' - 'A';
        if (c1 == 0 || c2 == 0 || c1 != c2)
            return (int)c1 - (int)c2;
    }
}

// ---- creating cells ----

int yex_NewCell(const char *acellName, const uint32_t *acellHosts, int aflags, const char *linkedcname,
                int32_t fsport, int32_t vlport, int32_t timeout, const char *aliasFor)
{
    YEX_STATCNT(NewCell);
    if (!(aflags & CAlias) && (acellHosts == nullptr || acellHosts[0] == 0))
        return EINVAL;
    if (acellName == nullptr)
        return EINVAL;

    ObtainWriteLock(&yex_xcell, 103);
    struct Cell *tc = findCellByName(acellName);
    struct Cell *tcl = nullptr;
    int newc = 0, code = 0;

    if (tc && timeout && !tc->timeout) {
        // a helper's answer never changes a cell that was configured
        ReleaseWriteLock(&yex_xcell);
        return 0;
    }
    // Bad arguments are refused before anything changes.
    if (aflags & CLinkedCell) {
        if (linkedcname == nullptr) {
            ReleaseWriteLock(&yex_xcell);
            return EINVAL;
        }
        tcl = findCellByName(linkedcname);
        if (tcl == nullptr) {
            ReleaseWriteLock(&yex_xcell);
            return ENOENT;
        }
    }
    if ((aflags & CAlias) && aliasFor == nullptr) {
        ReleaseWriteLock(&yex_xcell);
        return EINVAL;
    }

    if (tc) {
        for (int i = 0; i < YEX_MAXCELLHOSTS; i++) {
            struct server *ts = tc->cellHosts[i];
            if (ts == nullptr)
                break;
            ts->flags &= ~SRVR_ISDOWN;
            ts->flags |= SRVR_ISGONE;
        }
        aflags &= ~CNoSUID;
    } else {
        tc = static_cast<struct Cell *>(yex_osi_Alloc(sizeof(struct Cell)));
        char *name = tc ? yexi_strdup(acellName) : nullptr;
        if (name == nullptr) {
            if (tc)
                yex_osi_Free(tc, sizeof(struct Cell));
            ReleaseWriteLock(&yex_xcell);
            return ENOMEM;
        }
        memset(tc, 0, sizeof *tc);
        tc->cellName = name;
        QAdd(&CellLRU, &tc->lruq);
        tc->cellIndex = (int16_t)yex_cellindex++;
        if (aflags & CPrimary) {
            tc->cellNum = 1;
            yex_rootcell = tc;
            yex_rootCellIndex = tc->cellIndex;
        } else {
            tc->cellNum = yex_nextCellNum++;
        }
        tc->states = 0;
        tc->lcellp = nullptr;
        tc->fsport = htons((uint16_t)(fsport ? fsport : YEX_FSPORT));
        tc->vlport = htons((uint16_t)(vlport ? vlport : YEX_VLPORT));
        yex_stats_cmperf.words[YEX_PERF_CELLS_VISIBLE]++;
        newc = 1;
    }

    if (aflags & CLinkedCell) {
        // Each cell of a pair names the other: a partner either had before
        // is let go.
        if (tcl->lcellp && tcl->lcellp != tc) {
            tcl->lcellp->lcellp = nullptr;
            tcl->lcellp->states &= ~CLinkedCell;
        }
        if (tc->lcellp && tc->lcellp != tcl) {
            tc->lcellp->lcellp = nullptr;
            tc->lcellp->states &= ~CLinkedCell;
        }
        tc->lcellp = tcl;
        tcl->lcellp = tc;
        tcl->states |= CLinkedCell;
    }
    tc->states |= (uint16_t)aflags;
    tc->timeout = timeout;
    if (!(aflags & CAlias))
        tc->states &= ~CAlias;

    memset(tc->cellHosts, 0, sizeof tc->cellHosts);
    if (aflags & CAlias) {
        char *target = yexi_strdup(aliasFor);
        if (target == nullptr) {
            code = ENOMEM;
            goto bad;
        }
        yexi_strfree(tc->realName);
        tc->realName = target;
        goto done;
    }
    for (int i = 0; i < YEX_MAXCELLHOSTS && acellHosts[i]; i++) {
        // The cell goes to the server as a record, not a number: yex_xcell
        // is ours, and the server table comes after it.
        struct server *ts = yexi_GetServer(&acellHosts[i], 1, tc, tc->vlport, nullptr, 0);
        ts->cell = tc;
        ts->flags &= ~SRVR_ISGONE;
        tc->cellHosts[i] = ts;
    }
    yex_SortServers(tc->cellHosts, YEX_MAXCELLHOSTS);
done:
    ReleaseWriteLock(&yex_xcell);
    return 0;
bad:
    if (newc) {
        QRemove(&tc->lruq);
        if (yex_rootcell == tc)
            yex_rootcell = nullptr;
        yexi_strfree(tc->cellName);
        yex_osi_Free(tc, sizeof(struct Cell));
    }
    ReleaseWriteLock(&yex_xcell);
    return code;
}

// ---- finding cells ----

struct Cell *yex_GetCellNoLock(int32_t acell, int32_t)
{
    return findCellByNum(acell);
}

struct Cell *yex_GetCell(int32_t acell, int32_t)
{
    YEX_STATCNT(GetCell);
    if (acell == 1 && yex_rootcell)
        return yex_rootcell;
    ObtainWriteLock(&yex_xcell, 101);
    struct Cell *tc = findCellByNum(acell);
    if (tc)
        moveToHead(tc);
    ReleaseWriteLock(&yex_xcell);
    if (tc)
        yex_RefreshCell(tc);
    return tc;
}

struct Cell *yex_GetCellByIndex(int32_t cellindex, int32_t, int refresh)
{
    YEX_STATCNT(GetCellByIndex);
    struct Cell *tc = nullptr;
    ObtainWriteLock(&yex_xcell, 102);
    for (struct yex_q *q = CellLRU.next; q != &CellLRU; q = q->next) {
        if (QTOC(q)->cellIndex == cellindex) {
            tc = QTOC(q);
            moveToHead(tc);
            break;
        }
    }
    ReleaseWriteLock(&yex_xcell);
    if (tc && refresh)
        yex_RefreshCell(tc);
    return tc;
}

namespace {

// One lookup by name; an alias is followed when follow is set.
struct Cell *lookupByName(const char *acellName, int follow)
{
    char *target = nullptr;
    ObtainWriteLock(&yex_xcell, 100);
    struct Cell *tc = findCellByName(acellName);
    if (tc) {
        moveToHead(tc);
        if (follow && (tc->states & CAlias) && tc->realName)
            target = yexi_strdup(tc->realName); // the alias may be changed meanwhile
    }
    int alias = tc && follow && (tc->states & CAlias);
    ReleaseWriteLock(&yex_xcell);
    if (tc == nullptr)
        return nullptr;
    yex_RefreshCell(tc);
    if (!alias)
        return tc;
    if (target == nullptr)
        return nullptr;
    tc = lookupByName(target, 0);
    yexi_strfree(target);
    return tc;
}

// A name the module does not know, asked of the helper.
struct Cell *lookupViaHelper(const char *acellName)
{
    uint32_t hosts[YEX_MAXCELLHOSTS];
    int32_t timeout = 0;
    char *realName = nullptr;
    if (yex_GetCellHostsFromDns(acellName, hosts, &timeout, &realName) != 0) {
        yexi_strfree(realName);
        return nullptr;
    }
    const char *canonical = realName ? realName : acellName;
    int code = yex_NewCell(canonical, hosts, CNoSUID, nullptr, 0, 0, timeout, nullptr);
    if (code == 0 && yex_strcasecmp(acellName, canonical) != 0) {
        struct Cell *real = lookupByName(canonical, 0);
        if (real)
            code = yex_NewCell(acellName, nullptr, CAlias, nullptr, 0, 0, timeout, real->cellName);
    }
    yexi_strfree(realName);
    if (code)
        return nullptr;
    return lookupByName(acellName, 1);
}

} // namespace

struct Cell *yex_GetCellByName2(const char *acellName, int32_t, int trydns)
{
    YEX_STATCNT(GetCellByName);
    if (acellName == nullptr)
        return nullptr;
    struct Cell *tc = lookupByName(acellName, 1);
    if (tc)
        return tc;
    // An alias whose target is not known ends here: a helper lookup of its
    // name would only find the alias again.
    ObtainReadLock(&yex_xcell);
    int known = findCellByName(acellName) != nullptr;
    ReleaseReadLock(&yex_xcell);
    if (known || !trydns)
        return nullptr;
    return lookupViaHelper(acellName);
}

struct Cell *yex_GetCellByName(const char *acellName, int32_t locktype)
{
    return yex_GetCellByName2(acellName, locktype, 1);
}

void yex_RefreshCell(struct Cell *ac)
{
    if (ac->timeout == 0 || ac->timeout > osi_Time())
        return;
    YEX_STATCNT(RefreshCell);
    uint32_t hosts[YEX_MAXCELLHOSTS];
    int32_t timeout = 0;
    char *realName = nullptr;
    // a cell's name never changes, so it can be read without the lock
    if (yex_GetCellHostsFromDns(ac->cellName, hosts, &timeout, &realName) == 0) {
        const char *canonical = realName ? realName : ac->cellName;
        yex_NewCell(canonical, hosts, 0, nullptr, 0, 0, timeout, nullptr);
        if (yex_strcasecmp(ac->cellName, canonical) != 0) {
            struct Cell *real = lookupByName(canonical, 0);
            if (real)
                yex_NewCell(ac->cellName, nullptr, CAlias, nullptr, 0, 0, timeout, real->cellName);
        }
    }
    yexi_strfree(realName);
}

void yex_RemoveCellEntry(struct server *srvp)
{
    YEX_STATCNT(RemoveCellEntry);
    ObtainWriteLock(&yex_xcell, 200);
    struct Cell *tc = srvp->cell;
    if (tc) {
        int j = 0;
        for (int i = 0; i < YEX_MAXCELLHOSTS; i++) {
            if (tc->cellHosts[i] != srvp)
                tc->cellHosts[j++] = tc->cellHosts[i];
        }
        for (; j < YEX_MAXCELLHOSTS; j++)
            tc->cellHosts[j] = nullptr;
    }
    ReleaseWriteLock(&yex_xcell);
}

// ---- the cell-lookup helper ----

int yex_YexdbPresent(void)
{
    return yexdb.present;
}

int yex_GetCellHostsFromDns(const char *acellName, uint32_t *acellHosts, int32_t *timeout, char **realName)
{
    YEX_STATCNT(GetCellHostsFromDns);
#ifdef YEX_MP
    int grabbed = !ISYEX_GLOCK();
    if (grabbed)
        YEX_GLOCK();
#endif
    int code = ENOENT;
    if (!yexdb.present)
        goto out;
    acellHosts[0] = 0;
    while (yexdb.inUse && yexdb.present)
        yex_osi_Sleep(&yexdb_lookupChan);
    if (!yexdb.present)
        goto out;

    yexdb.name = acellName;
    yexdb.hosts = acellHosts;
    yexdb.timeout = timeout;
    yexdb.realName = realName;
    yexdb.inUse = 1;
    yexdb.completed = 0;
    yexdb.pending = 1;
    yex_osi_Wakeup(&yexdb_helperChan);
    {
        // A helper that does not answer in time is taken for gone until
        // it calls again: its process may have died in user space.
        int32_t deadline = osi_Time() + YEXDB_WAIT_SECONDS;
        while (!yexdb.completed && yexdb.present) {
            int32_t left = deadline - osi_Time();
            if (left <= 0) {
                yex_warn("yex: cell-lookup helper did not answer; taken for gone\n");
                yexdb.present = 0;
                break;
            }
            osi_TimedSleep(&yexdb_lookupChan, left * 1000, 0);
        }
    }
    yexdb.pending = 0;
    yexdb.name = nullptr;
    yexdb.hosts = nullptr;
    yexdb.timeout = nullptr;
    yexdb.realName = nullptr;
    yexdb.inUse = 0;
    yex_osi_Wakeup(&yexdb_lookupChan);
    if (acellHosts[0])
        code = 0;
out:
#ifdef YEX_MP
    if (grabbed)
        YEX_GUNLOCK();
#endif
    return code;
}

int yex_YexdbHandler(char *acellName, int32_t acellNameLen, int32_t *kernelMsg)
{
    YEX_STATCNT(YexdbHandler);
    if (yexdb.shutdown)
        return -2;
    yexdb.present = 1;
    if (yexdb.pending) {
        // this call brings the answer to the pending request
        int32_t n = kernelMsg[0], ttl = kernelMsg[1];
        if (n < 0)
            n = 0;
        if (n > YEX_MAXCELLHOSTS)
            n = YEX_MAXCELLHOSTS;
        *yexdb.timeout = ttl > 0 ? (int32_t)((uint32_t)osi_Time() + (uint32_t)ttl) : 0;
        if (*yexdb.timeout < 0)
            *yexdb.timeout = 0x7fffffff;
        size_t len = acellNameLen > 0 ? strnlen(acellName, (size_t)acellNameLen) : 0;
        if (len > 0) {
            char *name = static_cast<char *>(yex_osi_Alloc(len + 1));
            if (name) {
                memcpy(name, acellName, len);
                name[len] = 0;
                *yexdb.realName = name;
            }
        }
        for (int i = 0; i < YEX_MAXCELLHOSTS; i++)
            yexdb.hosts[i] = i < n ? (uint32_t)kernelMsg[2 + i] : 0;
        yexdb.pending = 0;
        yexdb.completed = 1;
        yex_osi_Wakeup(&yexdb_lookupChan);
    }
    while (!yexdb.pending && yex_termState != 218)
        yex_osi_Sleep(&yexdb_helperChan);
    if (yex_termState == 218) {
        yexdb.shutdown = 1;
        yexdb.present = 0;
        yex_osi_Wakeup(&yexdb_lookupChan);
        yex_termState = YEX_TERM_RXEVENT; // 214
        yex_osi_Wakeup(&yex_termState);
        return -2;
    }
    // The helper gets the name always terminated, cut to its buffer.
    if (acellNameLen > 0) {
        size_t max = (size_t)acellNameLen - 1;
        size_t len = strnlen(yexdb.name, max);
        memcpy(acellName, yexdb.name, len);
        memset(acellName + len, 0, (size_t)acellNameLen - len);
    }
    return 0;
}

void yex_StopYexdb(void)
{
    if (yexdb.present) {
        yex_osi_Wakeup(&yexdb_helperChan);
    } else {
        yexdb.shutdown = 1;
        yex_termState = YEX_TERM_RXEVENT; // 214
        yex_osi_Wakeup(&yex_termState);
    }
}
