// Users: one record per (PAG or uid, cell) holding the token for that
// cell, with the primary mark, token expiry and the collection of idle
// records; and the access cache's entries with their free list.
#include "yex_vcache.h"

// Keeps user records on hash chains by uid under yex_xuser, and hands out access-cache entries
// from a shared free list under yex_xaxs. yex_GetUser and yex_FindUser return a record with a
// reference added, yex_PutUser drops it, and yex_GCUserData later frees idle records together with
// their connections. A new token runs from yex_SetUserToken through yex_SetPrimary and
// yex_ResetUserConns to yex_ResetAccessCache, which forgets rights cached under the old token.
// These steps take their own locks, so the caller of yex_SetUserToken must not hold yex_xuser,
// yex_xsrvAddr or yex_xconn.
struct Lock yex_xuser, yex_xaxs;
struct User *yex_users[NUSERS];
struct Axs *yex_axsfreelist;
int32_t yex_xaxscnt;

namespace {

// Blocks of access-cache entries, chained apart from the entries.
struct xfreelist {
    struct xfreelist *next;
    struct Axs data[NAXSs];
};
// Entries move between chains and the free list, so this list of blocks is what shutdown_xscache
// relies on to find the memory again.
struct xfreelist *xfreemallocs;

#define PERF(w) (yex_stats_cmperf.words[w])

// Zeroes the ticket bytes before the memory goes back, and leaves the pointer and length cleared
// so that a second call does nothing.
void freeTicket(struct User *tu)
{
    if (tu->stp) {
        memset(tu->stp, 0, (size_t)tu->stLen);
        yex_osi_Free(tu->stp, (size_t)tu->stLen);
    }
    tu->stp = nullptr;
    tu->stLen = 0;
}

// Callers hold yex_xconn: a connection held by a caller keeps its user.
int hasHeldConns(struct User *tu)
{
    for (int i = 0; i < NSERVERS; i++) {
        for (struct srvAddr *sa = yex_srvAddrs[i]; sa; sa = sa->next_bkt) {
            for (struct Conn *tc = sa->conns; tc; tc = tc->next) {
                if (tc->user == tu && tc->refCount > 0)
                    return 1;
            }
        }
    }
    return 0;
}

} // namespace

// Finds or creates the record for this uid and cell and returns it with one more reference, which
// the caller gives back through yex_PutUser. An acell of -1 accepts the first record of the uid,
// whatever its cell. Lookup and insertion share one hold of the write lock, so two callers cannot
// both create the same record.
struct User *yex_GetUser(int32_t auid, int32_t acell, int32_t)
{
    YEX_STATCNT(GetUser);
    struct Exporter *exporter = nullptr;
    int i = UHash(auid);
    ObtainWriteLock(&yex_xuser, 104);
    for (struct User *tu = yex_users[i]; tu; tu = tu->next) {
        if (tu->uid != auid)
            continue;
        if (tu->exporter)
            exporter = tu->exporter;
        // A record made without a cell is adopted by the first request that names one. For
        // example, a record (uid 5, cell -1) asked for with cell 3 becomes (5, 3) instead of
        // gaining a sibling.
        if (tu->cell == -1 && acell != -1) {
            tu->cell = acell;
            tu->refCount++;
            ReleaseWriteLock(&yex_xuser);
            return tu;
        }
        if (tu->cell == acell || acell == -1) {
            tu->refCount++;
            ReleaseWriteLock(&yex_xuser);
            return tu;
        }
    }
    auto *tu = static_cast<struct User *>(yex_osi_Alloc(sizeof(struct User)));
    if (tu == nullptr)
        osi_Panic("yex_GetUser: no memory");
    memset(tu, 0, sizeof *tu);
    PERF(YEX_PERF_PAG_CREATED)++;
    tu->next = yex_users[i];
    yex_users[i] = tu;
    tu->uid = auid;
    tu->cell = acell;
    // A vid of -1 marks a record that has not been given a token; yex_CheckTokenCache and
    // yex_ComputePAGStats test for it.
    tu->vid = -1;
    tu->refCount = 1;
    tu->tokenTime = osi_Time();
    // The new record inherits the exporter seen on another record of the same uid and takes its
    // own hold, which yex_GCUserData releases.
    if (exporter) {
        tu->exporter = exporter;
        if (exporter->exp_op && exporter->exp_op->export_hold)
            exporter->exp_op->export_hold(exporter);
    }
    ReleaseWriteLock(&yex_xuser);
    return tu;
}

// Unlike yex_GetUser, this creates nothing and does not adopt a record whose cell is -1; it
// returns null when there is no match.
struct User *yex_FindUser(int32_t auid, int32_t acell, int32_t)
{
    YEX_STATCNT(FindUser);
    ObtainWriteLock(&yex_xuser, 99);
    for (struct User *tu = yex_users[UHash(auid)]; tu; tu = tu->next) {
        if (tu->uid == auid && (acell == -1 || tu->cell == acell)) {
            tu->refCount++;
            ReleaseWriteLock(&yex_xuser);
            return tu;
        }
    }
    ReleaseWriteLock(&yex_xuser);
    return nullptr;
}

// At zero references the record stays on its chain with its token, and can be found again until
// yex_GCUserData collects it.
void yex_PutUser(struct User *au, int32_t)
{
    YEX_STATCNT(PutUser);
    if (au)
        au->refCount--;
}

// Moves or settles the primary mark among the records of one uid. With aflag 1 the record takes
// the mark from the present holder; with 0 it gets the mark only if no other record with tokens
// holds it. Other values only clear a mark left on a record without tokens.
void yex_SetPrimary(struct User *au, int aflag)
{
    YEX_STATCNT(SetPrimary);
    struct User *tp = nullptr;
    ObtainWriteLock(&yex_xuser, 105);
    for (struct User *tu = yex_users[UHash(au->uid)]; tu; tu = tu->next) {
        if (tu->uid == au->uid && (tu->states & UPrimary))
            tp = tu;
    }
    // A holder without tokens loses its claim, so a call with aflag 0 can then give the mark to
    // au.
    if (tp && !(tp->states & UHasTokens)) {
        tp->states &= ~UPrimary;
        tp = nullptr;
    }
    if (aflag == 1) {
        if (tp)
            tp->states &= ~UPrimary;
        au->states |= UPrimary;
    } else if (aflag == 0) {
        if (tp && tp != au)
            au->states &= ~UPrimary;
        else
            au->states |= UPrimary;
    }
    ReleaseWriteLock(&yex_xuser);
}

// Installs a token and returns 0, or returns EINVAL or ENOMEM with the record unchanged. A ticket
// length of 0 is accepted and leaves stp null, yet the record still counts as having tokens.
int yex_SetUserToken(struct User *tu, const struct ClearToken *ct, const char *ticket, int32_t ticketLen,
                     int primaryFlag)
{
    if (ticketLen < 0)
        return EINVAL;
    char *copy = nullptr;
    if (ticketLen > 0) {
        // The copy is made before the old ticket is freed, so a failed allocation keeps the old
        // token usable and ticket may even point at tu->stp.
        copy = static_cast<char *>(yex_osi_Alloc((size_t)ticketLen));
        if (copy == nullptr)
            return ENOMEM;
        memcpy(copy, ticket, (size_t)ticketLen);
    }
    tu->vid = ct->TarnId;
    freeTicket(tu);
    tu->stp = copy;
    tu->stLen = ticketLen;
    tu->ct = *ct;
    tu->states = (uint8_t)((tu->states & ~(UHasTokens | UTokensBad)) | UHasTokens);
    // This must follow the setting of UHasTokens, because yex_SetPrimary strips the mark from a
    // holder without tokens.
    yex_SetPrimary(tu, primaryFlag);
    tu->tokenTime = osi_Time();
    yex_ResetUserConns(tu);
    return 0;
}

// Flags the user's connections with forceConnectFS rather than destroying them, then drops the
// uid's cached rights. Both connection locks are released before yex_ResetAccessCache takes
// yex_xvcache.
void yex_ResetUserConns(struct User *auser)
{
    YEX_STATCNT(ResetUserConns);
    ObtainReadLock(&yex_xsrvAddr);
    ObtainWriteLock(&yex_xconn, 98);
    for (int i = 0; i < NSERVERS; i++) {
        for (struct srvAddr *sa = yex_srvAddrs[i]; sa; sa = sa->next_bkt) {
            for (struct Conn *tc = sa->conns; tc; tc = tc->next) {
                if (tc->user == auser)
                    tc->forceConnectFS = 1;
            }
        }
    }
    ReleaseWriteLock(&yex_xconn);
    ReleaseReadLock(&yex_xsrvAddr);
    yex_ResetAccessCache(auser->uid, 1);
    auser->states &= ~UNeedsReset;
}

// Every status entry forgets the uid's rights (with alock 1 under a read
// lock on the status cache).
void yex_ResetAccessCache(int32_t uid, int alock)
{
    if (alock)
        ObtainReadLock(&yex_xvcache);
    for (int i = 0; i < VCSIZE; i++) {
        for (struct VCache *tvc = yex_vhashT[i]; tvc; tvc = tvc->hnext) {
            // Entries are keyed by uid alone, so the rights go for files of all cells, even when
            // only one cell's token changed.
            struct Axs *ac = yex_FindAxs(&tvc->Access, uid);
            if (ac)
                yex_RemoveAxs(&tvc->Access, ac);
        }
    }
    if (alock)
        ReleaseReadLock(&yex_xvcache);
}

// Marks expired tokens bad and clears the cached rights of users that need a reset. With an
// EndTimestamp of 1000, the token still counts as good at 1000 and is marked at 1001.
void yex_CheckTokenCache(void)
{
    YEX_STATCNT(CheckTokenCache);
    int32_t now = osi_Time();
    ObtainReadLock(&yex_xvcache);
    ObtainReadLock(&yex_xuser);
    for (int i = 0; i < NUSERS; i++) {
        for (struct User *tu = yex_users[i]; tu; tu = tu->next) {
            // Testing UTokensBad first makes one expiry request one reset, not one on each later
            // pass.
            if (!(tu->states & UTokensBad) && tu->vid != -1 && tu->ct.EndTimestamp < now)
                tu->states |= UTokensBad | UNeedsReset;
            if (tu->states & UNeedsReset) {
                tu->states &= ~UNeedsReset;
                // The second argument is 0 because yex_xvcache is already held here.
                yex_ResetAccessCache(tu->uid, 0);
            }
        }
    }
    ReleaseReadLock(&yex_xuser);
    ReleaseReadLock(&yex_xvcache);
}

// Unlinks and frees the user's connections that have no references. yex_GCUserData calls it with
// yex_xserver and yex_xconn held, after hasHeldConns has ruled out connections in use.
void RemoveUserConns(struct User *au)
{
    // Every idle connection of the user goes: one left behind would
    // point at the freed record.
    for (int i = 0; i < NSERVERS; i++) {
        for (struct server *ts = yex_servers[i]; ts; ts = ts->next) {
            for (struct srvAddr *sa = ts->addr; sa; sa = sa->next_sa) {
                struct Conn **lc = &sa->conns;
                while (*lc) {
                    struct Conn *tc = *lc;
                    if (tc->user != au || tc->refCount != 0) {
                        // The link advances only past a kept connection; after an unlink it
                        // already leads to the next one.
                        lc = &tc->next;
                        continue;
                    }
                    *lc = tc->next;
                    if (tc->id)
                        rx_DestroyConnection(tc->id);
                    yex_osi_Free(tc, sizeof(struct Conn));
                }
            }
        }
    }
}

// Frees unreferenced records after a grace period of 7200 seconds, counted from token expiry if
// the record has tokens and from tokenTime otherwise. With now at 100000, an expiry of 92799
// qualifies and 92800 does not. A nonzero aforce waives the wait only for records without tokens.
void yex_GCUserData(int aforce)
{
    YEX_STATCNT(GCUserData);
    int32_t now = osi_Time();
    ObtainWriteLock(&yex_xuser, 95);
    ObtainReadLock(&yex_xserver);
    ObtainWriteLock(&yex_xconn, 96);
    for (int i = 0; i < NUSERS; i++) {
        struct User **lu = &yex_users[i];
        while (*lu) {
            struct User *tu = *lu;
            int del = 0;
            if (tu->refCount == 0) {
                if (tu->states & UHasTokens) {
                    if (tu->ct.EndTimestamp < now - 7200)
                        del = 1;
                } else if (aforce || tu->tokenTime < now - 7200) {
                    del = 1;
                }
            }
            // A connection in use still points at its user, so the record has to outlive it.
            // yex_xconn stays held from this test through the removal, which keeps the answer
            // valid.
            if (del && hasHeldConns(tu))
                del = 0;
            if (!del) {
                lu = &tu->next;
                continue;
            }
            *lu = tu->next;
            RemoveUserConns(tu);
            freeTicket(tu);
            if (tu->exporter && tu->exporter->exp_op && tu->exporter->exp_op->export_rele)
                tu->exporter->exp_op->export_rele(tu->exporter);
            memset(tu, 0, sizeof *tu);
            yex_osi_Free(tu, sizeof(struct User));
        }
    }
    ReleaseWriteLock(&yex_xconn);
    ReleaseReadLock(&yex_xserver);
    ReleaseWriteLock(&yex_xuser);
}

// Counts uids, records and tokens in two passes: the first clears UPAGCounted, the second sets it
// on the records it has counted, so each uid is counted once. If uid 5 has three records with ids
// and one good token, it adds 1 uid, 3 records, 1 to tokens and 2 to notokens.
void yex_ComputePAGStats(void)
{
    YEX_STATCNT(ComputePAGStats);
    int32_t uids = 0, records = 0, tokens = 0, notokens = 0, maxPerUid = 0, maxChain = 0;
    ObtainReadLock(&yex_xuser);
    for (int i = 0; i < NUSERS; i++) {
        for (struct User *tu = yex_users[i]; tu; tu = tu->next)
            tu->states &= ~UPAGCounted;
    }
    for (int i = 0; i < NUSERS; i++) {
        int32_t chain = 0;
        for (struct User *tu = yex_users[i]; tu; tu = tu->next) {
            // The chain length includes records without an id, unlike the other totals.
            chain++;
            if ((tu->states & UPAGCounted) || tu->vid == -1)
                continue;
            // the first record of a uid with a server-side id: count the uid
            int32_t n = 0;
            uids++;
            // Records of one uid hash to the same chain, so the walk need not look at other
            // buckets.
            for (struct User *tu2 = tu; tu2; tu2 = tu2->next) {
                if (tu2->uid != tu->uid)
                    continue;
                tu2->states |= UPAGCounted;
                n++;
                if ((tu2->states & UHasTokens) && !(tu2->states & UTokensBad))
                    tokens++;
                else
                    notokens++;
            }
            records += n;
            if (n > maxPerUid)
                maxPerUid = n;
        }
        if (chain > maxChain)
            maxChain = chain;
    }
    ReleaseReadLock(&yex_xuser);
    PERF(YEX_PERF_PAG_UIDS) = uids;
    PERF(YEX_PERF_PAG_RECORDS) = records;
    PERF(YEX_PERF_PAG_TOKENS) = tokens;
    PERF(YEX_PERF_PAG_NOTOKENS) = notokens;
    PERF(YEX_PERF_PAG_MAXPERUID) = maxPerUid;
    if (maxPerUid > PERF(YEX_PERF_PAG_MAXPERUID_HWM))
        PERF(YEX_PERF_PAG_MAXPERUID_HWM) = maxPerUid;
    PERF(YEX_PERF_PAG_CHAIN) = maxChain;
    if (maxChain > PERF(YEX_PERF_PAG_CHAIN_HWM))
        PERF(YEX_PERF_PAG_CHAIN_HWM) = maxChain;
}

// ---- the access cache ----

struct Axs *yex_SlowFindAxs(struct Axs **cachep, int32_t id)
{
    struct Axs *prev = *cachep;
    if (prev == nullptr)
        return nullptr;
    if (prev->uid == id)
        return prev;
    for (struct Axs *a = prev->next; a; prev = a, a = a->next) {
        if (a->uid == id) {
            prev->next = a->next;
            a->next = *cachep;
            *cachep = a;
            return a;
        }
    }
    return nullptr;
}

// Takes one entry off the free list, carving a new block of NAXSs entries when the list is empty;
// it panics rather than return null. A recycled entry still carries its former uid and rights, so
// the caller must set both.
struct Axs *axs_Alloc(void)
{
    YEX_STATCNT(AxsAlloc);
    ObtainWriteLock(&yex_xaxs, 174);
    struct Axs *i = yex_axsfreelist;
    if (i == nullptr) {
        auto *blk = static_cast<struct xfreelist *>(yex_osi_Alloc(sizeof(struct xfreelist)));
        if (blk == nullptr)
            osi_Panic("axs_Alloc: no memory");
        blk->next = xfreemallocs;
        xfreemallocs = blk;
        // Counts blocks, not entries.
        yex_xaxscnt++;
        for (int j = 0; j < NAXSs; j++) {
            blk->data[j].uid = -2;
            blk->data[j].axess = 0;
            blk->data[j].next = j + 1 < NAXSs ? &blk->data[j + 1] : nullptr;
        }
        i = &blk->data[0];
    }
    yex_axsfreelist = i->next;
    i->next = nullptr;
    ReleaseWriteLock(&yex_xaxs);
    return i;
}

// Moves one entry from its chain to the free list. An entry not found on this chain is left alone,
// so a repeated call cannot put it on the free list twice.
void yex_RemoveAxs(struct Axs **headp, struct Axs *axsp)
{
    if (headp == nullptr || axsp == nullptr)
        return;
    struct Axs **lp = headp;
    while (*lp && *lp != axsp)
        lp = &(*lp)->next;
    if (*lp == nullptr)
        return;
    *lp = axsp->next;
    ObtainWriteLock(&yex_xaxs, 175);
    axsp->next = yex_axsfreelist;
    yex_axsfreelist = axsp;
    ReleaseWriteLock(&yex_xaxs);
}

void yex_FreeAllAxs(struct Axs **headp)
{
    struct Axs *head = *headp;
    if (head == nullptr)
        return;
    // The whole chain is spliced onto the free list at once, so yex_xaxs is taken once and is not
    // held while the tail is sought.
    struct Axs *tail = head;
    while (tail->next)
        tail = tail->next;
    ObtainWriteLock(&yex_xaxs, 176);
    tail->next = yex_axsfreelist;
    yex_axsfreelist = head;
    ReleaseWriteLock(&yex_xaxs);
    *headp = nullptr;
}

// Frees the blocks themselves, including entries still linked on some file's chain, so those
// chains must not be followed afterwards. The lock is reinitialized, so nobody may hold it.
void shutdown_xscache(void)
{
    Lock_Init(&yex_xaxs);
    while (xfreemallocs) {
        struct xfreelist *next = xfreemallocs->next;
        yex_osi_Free(xfreemallocs, sizeof(struct xfreelist));
        xfreemallocs = next;
    }
    yex_axsfreelist = nullptr;
    yex_xaxscnt = 0;
}
