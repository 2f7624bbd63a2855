// Connections to servers (one Rx connection per address, user and port,
// with the user's security class), the choice of a volume's best server,
// and the decision after every remote call: retry, wait, mark, or stop.
#include "yex_cm.h"

#include "rxkad/rx_null.h"
#include "rxkad/rxkad.h"

// Finds or makes the Rx connection for a remote call and turns the call's result into the next
// step. yex_Conn chooses an address from the volume's slots and yex_ConnBySA returns a counted
// record. After the call, yex_Analyze takes the record back, marks slots, servers, tokens and the
// request, and says whether to go round again. What it writes steers the next yex_Conn, and what
// yex_Conn leaves on the request steers it in turn. When the loop ends, yex_CheckCode turns the
// marks into an errno.
struct Lock yex_xconn, yex_xinterface;
int32_t cryptall;
int32_t yex_BusyWaitPeriod = 15;
// At zero, hm_retry_int turns hard-mount waits off; otherwise it sets their length, and the other
// two say whether read-only and read-write volumes are waited for.
int32_t hm_retry_int, hm_retry_RO, hm_retry_RW;
int32_t yex_hmWaiters;
int32_t VNOSERVERS;

int32_t *yex_RPCErrors(int op)
{
    // The counters lie in one flat array, a row per operation, so an op outside the table would
    // land in other statistics. countError takes the null as "do not count".
    if (op < 0 || op >= YEX_FS_RPC_COUNT)
        return nullptr;
    return &yex_stats_cmfullperf[YEX_RPC_ERRS_WORD + op * YEX_STATS_ERR_KINDS];
}

namespace {

void countError(int op, int kind)
{
    int32_t *e = yex_RPCErrors(op);
    if (e)
        e[kind]++;
}

uint16_t vlPortOfAddr(const struct srvAddr *sa)
{
    return sa->server && sa->server->cell ? sa->server->cell->vlport : htons(YEX_VLPORT);
}

} // namespace

// ---- making and finding connections ----

struct Conn *yex_ConnBySA(struct srvAddr *sap, uint16_t aport, int32_t, struct User *tu, int force_if_down,
                          int create, int32_t)
{
    YEX_STATCNT(ConnBySA);
    // A down address gives no connection, not even an existing one, unless the caller forces it.
    if (sap == nullptr || tu == nullptr || ((sap->sa_flags & SRVADDR_ISDOWN) && !force_if_down))
        return nullptr;

    // A shared lock keeps out other shared and write holders, so two callers cannot both miss and
    // both add a record for the same user and port. It is upgraded only where the list or the Rx
    // connection changes.
    ObtainSharedLock(&yex_xconn, 15);
    struct Conn *tc;
    for (tc = sap->conns; tc; tc = tc->next) {
        if (tc->user == tu && tc->port == aport)
            break;
    }
    if (tc == nullptr && !create) {
        ReleaseSharedLock(&yex_xconn);
        return nullptr;
    }
    if (tc == nullptr) {
        UpgradeSToWLock(&yex_xconn, 37);
        tc = static_cast<struct Conn *>(yex_osi_Alloc(sizeof(struct Conn)));
        if (tc == nullptr) {
            ReleaseWriteLock(&yex_xconn);
            return nullptr;
        }
        memset(tc, 0, sizeof *tc);
        tc->user = tu;
        tc->port = aport;
        tc->srvr = sap;
        tc->refCount = 0;
        // The new record has no Rx connection yet; this flag sends it through the remake step
        // below.
        tc->forceConnectFS = 1;
        tc->next = sap->conns;
        sap->conns = tc;
        yex_ActivateServer(sap);
        ConvertWToSLock(&yex_xconn);
    }
    tc->refCount++;
    // yex_Analyze sets this after a token error. An authenticated connection must then be remade,
    // while a null one already fits; the vid of -1 makes the remake choose null security.
    if (tu->states & UTokensBad) {
        if (tc->id && tc->id->securityIndex != 0)
            tc->forceConnectFS = 1;
        tu->vid = -1;
    }
    // An Rx connection is remade only by a caller that holds the record
    // alone: another holder may be making a call on the old one.
    if (tc->forceConnectFS && (tc->refCount == 1 || tc->id == nullptr)) {
        UpgradeSToWLock(&yex_xconn, 38);
        if (tc->id) {
            osi_GlockDropped g;
            rx_DestroyConnection(tc->id);
        }
        tc->id = nullptr;
        // The port alone tells the service: the cell's vlserver port means a volume location
        // connection, any other a file server one.
        uint16_t service = aport == vlPortOfAddr(sap) ? VL_SERVICE_ID : RXYEX_SERVICE_ID;
        RxSecurityObject *csec = nullptr;
        int isec = RX_NULL_SECURITY_INDEX;
        if (tu->vid != -1) {
            csec = rxkad_NewClientSecurityObject(cryptall ? rxkad_crypt : rxkad_clear,
                                                 reinterpret_cast<const uint8_t *>(tu->ct.HandShakeKey),
                                                 tu->ct.AuthHandle, tu->stLen, tu->stp);
            if (csec)
                isec = RXKAD_SECURITY_INDEX;
        }
        // Reached without tokens and also when rxkad gives no object: the connection is then made
        // unauthenticated.
        if (csec == nullptr) {
            csec = rxnull_NewClientSecurityObject();
            isec = RX_NULL_SECURITY_INDEX;
        }
        {
            osi_GlockDropped g;
            tc->id = rx_NewConnection(sap->sa_ip, aport, service, csec, isec);
        }
        if (service == VL_SERVICE_ID)
            tc->id->idleDeadTime = 120;
        tc->forceConnectFS = 0;
        rxs_Release(csec);
        ConvertWToSLock(&yex_xconn);
    }
    ReleaseSharedLock(&yex_xconn);
    return tc;
}

struct Conn *yex_ConnByHost(struct server *aserver, uint16_t aport, int32_t acell, struct Req *areq,
                            int force_if_down, int32_t locktype)
{
    YEX_STATCNT(ConnByHost);
    if (aserver == nullptr || areq == nullptr)
        return nullptr;
    struct User *tu = yex_GetUser(areq->uid, acell, SHARED_LOCK);
    struct Conn *tc = nullptr;
    // The first pass only looks, the second may create. If just the second of two addresses has a
    // connection, the first pass returns it, where a single creating pass would open a new one to
    // the first.
    for (struct srvAddr *sa = aserver->addr; sa && !tc; sa = sa->next_sa)
        tc = yex_ConnBySA(sa, aport, acell, tu, force_if_down, 0, locktype);
    for (struct srvAddr *sa = aserver->addr; sa && !tc; sa = sa->next_sa)
        tc = yex_ConnBySA(sa, aport, acell, tu, force_if_down, 1, locktype);
    yex_PutUser(tu, SHARED_LOCK);
    return tc;
}

struct Conn *yex_ConnByMHosts(struct server *ahosts[], uint16_t aport, int32_t acell, struct Req *areq,
                              int32_t locktype)
{
    YEX_STATCNT(ConnByMHosts);
    for (int i = 0; i < YEX_MAXCELLHOSTS && ahosts[i]; i++) {
        struct Conn *tc = yex_ConnByHost(ahosts[i], aport, acell, areq, 0, locktype);
        if (tc)
            return tc;
    }
    return nullptr;
}

void yex_PutConn(struct Conn *ac, int32_t)
{
    YEX_STATCNT(PutConn);
    // At count zero the record stays on its address's list, Rx connection included, for the next
    // caller to reuse.
    if (ac)
        ac->refCount--;
}

void ForceNewConnections(struct srvAddr *sap)
{
    if (sap == nullptr)
        return;
    // This only marks. yex_ConnBySA does the remaking when it next hands a record to a sole
    // holder. The interface lock is taken before yex_xconn.
    ObtainReadLock(&yex_xinterface);
    if (yex_cb_interface.numberOfInterfaces > 1) {
        ObtainWriteLock(&yex_xconn, 413);
        for (struct Conn *tc = sap->conns; tc; tc = tc->next)
            tc->forceConnectFS = 1;
        ReleaseWriteLock(&yex_xconn);
    }
    ReleaseReadLock(&yex_xinterface);
}

struct Conn *yex_Conn(struct CellFid *afid, struct Req *areq, int32_t locktype)
{
    YEX_STATCNT(Conn);
    // The marks made below belong to a finalized request.
    yex_FinalizeReq(areq);
    struct Volume *tv = yex_GetVolume(afid, areq, READ_LOCK);
    if (tv == nullptr) {
        // The mark tells yex_Analyze that the volume, not the network, is the reason for the null
        // result.
        if (areq)
            areq->volumeError = YEX_NOVOL;
        return nullptr;
    }
    uint16_t fsport;
    if (tv->serverHost[0] && tv->serverHost[0]->cell) {
        fsport = tv->serverHost[0]->cell->fsport;
    } else {
        fsport = htons(YEX_FSPORT);
        VNOSERVERS++;
    }
    struct srvAddr *lowp = nullptr;
    struct srvAddr *sa0 = tv->serverHost[0] ? tv->serverHost[0]->addr : nullptr;
    // The short way: the first slot is clean and its first address is up, so it is taken without
    // comparing ranks.
    if (tv->status[0] == YEX_SITE_NOTBUSY && sa0 && !(sa0->sa_flags & SRVADDR_ISDOWN)) {
        lowp = sa0;
    } else {
        // Slots are tried by status, from clean up to the last usable step; yex_Analyze moves a
        // server up a step for each volume error. Within one status the lowest sa_iprank wins and
        // the first found wins a tie: ranks 20, 10, 10 give the second address. A worse status is
        // considered only if the better ones gave nothing.
        for (int notbusy = YEX_SITE_NOTBUSY; !lowp && notbusy <= YEX_SITE_ENDNOTBUSY; notbusy++) {
            for (int i = 0; i < YEX_MAXHOSTS && tv->serverHost[i]; i++) {
                int32_t st = tv->status[i];
                if (st == YEX_SITE_RDBUSY || st == YEX_SITE_RDWRBUSY) {
                    // Leaves the reason in case no address is found. A count already running is
                    // kept, since yex_Analyze uses it to end the wait.
                    if (areq && !areq->busyCount)
                        areq->busyCount = 1;
                } else if (st == YEX_SITE_OFFLINE) {
                    if (areq && !areq->volumeError)
                        areq->volumeError = YEX_NOVOL;
                }
                if (st != notbusy)
                    continue;
                for (struct srvAddr *sa = tv->serverHost[i]->addr; sa; sa = sa->next_sa) {
                    if (sa->sa_flags & SRVADDR_ISDOWN)
                        continue;
                    if (lowp == nullptr || sa->sa_iprank < lowp->sa_iprank)
                        lowp = sa;
                }
            }
        }
    }
    yex_PutVolume(tv, READ_LOCK);
    // A null with neither busyCount nor volumeError set is taken by yex_Analyze as a network
    // failure.
    if (lowp == nullptr || areq == nullptr)
        return nullptr;
    struct User *tu = yex_GetUser(areq->uid, afid->Cell, SHARED_LOCK);
    struct Conn *tc = yex_ConnBySA(lowp, fsport, afid->Cell, tu, 0, 1, locktype);
    yex_PutUser(tu, SHARED_LOCK);
    return tc;
}

// ---- the request's marks ----

void yex_FinalizeReq(struct Req *areq)
{
    // Runs once per request, so the marks add up over the retries. yex_InitReq clears initd and
    // thereby allows the next reset.
    if (areq == nullptr || areq->initd)
        return;
    areq->busyCount = 0;
    areq->accessError = 0;
    areq->volumeError = 0;
    areq->networkError = 0;
    areq->permWriteError = 0;
    areq->initd = 1;
}

void yex_CopyError(struct Req *afrom, struct Req *ato)
{
    // An unfinalized source holds no valid marks, as yex_InitReq does not set them. Marks are only
    // added to the target, and busyCount is not carried over.
    if (afrom == nullptr || ato == nullptr || !afrom->initd)
        return;
    yex_FinalizeReq(ato);
    if (afrom->accessError)
        ato->accessError = 1;
    if (afrom->volumeError)
        ato->volumeError = 1;
    if (afrom->networkError)
        ato->networkError = 1;
    if (afrom->permWriteError)
        ato->permWriteError = 1;
}

int yex_CheckCode(int32_t acode, struct Req *areq, int where)
{
    YEX_STATCNT(CheckCode);
    if (acode)
        yex_icl_Event2(yex_iclSetp, CM_TRACE_CHECKCODE, ICL_CM_TYPE(ICL_TYPE_INT32, ICL_TYPE_INT32, 0, 0),
                       (long)acode, (long)where);
    if (areq == nullptr || !areq->initd)
        return acode;
    // The order matters. A network failure overrides even a zero code. After that zero wins,
    // because an earlier failed try can leave marks on a request whose retry succeeded. Then come
    // access, volume and the raw code: a call ending in 110 with volumeError at YEX_VOLBUSY gives
    // EWOULDBLOCK, not 110.
    if (areq->networkError)
        return ETIMEDOUT;
    if (acode == 0)
        return 0;
    if (areq->accessError)
        return EACCES;
    if (areq->volumeError == YEX_NOVOL)
        return ENODEV;
    if (areq->volumeError == YEX_VOLBUSY)
        return EWOULDBLOCK;
    if (acode == YEX_VNOVNODE)
        return ENOENT;
    return acode;
}

// ---- the decision after a call ----

namespace {

int isProtectionError(int32_t acode)
{
    // Both ends belong to the block, 256 codes in all. yex_Analyze must test this before its
    // branch for other positive codes, which would take them too.
    return acode == 1235 || (acode >= 19270400 && acode <= 19270655);
}

// Slots of the volume that hold the connection's server.
template <class F> void eachSlotOf(struct Volume *tvp, struct server *ts, F f)
{
    for (int i = 0; i < YEX_MAXHOSTS && tvp->serverHost[i]; i++) {
        if (tvp->serverHost[i] == ts)
            f(i);
    }
}

// Until the retry interval ends, or a probe finds a file server back up.
int hardMountWait(struct Cell *cellp, int shouldRetry)
{
    yex_hmWaiters++;
    yex_CMWaitFor(&yex_hmWaiters, hm_retry_int * 1000);
    yex_hmWaiters--;
    // The probe follows the wait, so the retry sees fresh up and down marks. shouldRetry is passed
    // through so that yex_Analyze can return the result directly.
    yex_CheckServers(1, cellp);
    return shouldRetry;
}

} // namespace

// Returns nonzero when the caller should get a connection again and repeat the call. The caller's
// reference on aconn is given back on every path, so aconn must not be used afterwards. Without a
// connection, the marks from yex_Conn decide; with one, acode picks the branch.
int yex_Analyze(struct Conn *aconn, int32_t acode, struct CellFid *afid, struct Req *areq, int op,
                int32_t locktype, struct Cell *cellp)
{
    YEX_STATCNT(Analyze);
    int shouldRetry = 0;
    struct Volume *tvp = nullptr;
    struct server *ts = nullptr;

    yex_icl_Event3(yex_iclSetp, CM_TRACE_ANALYZE,
                   ICL_CM_TYPE(ICL_TYPE_INT32, ICL_TYPE_INT32, ICL_TYPE_INT32, 0),
                   (long)(areq ? areq->uid : -1), (long)acode, (long)op);
    if (areq == nullptr) {
        // nothing to mark: only the connection goes back
        if (aconn)
            yex_PutConn(aconn, locktype);
        return 0;
    }
    yex_FinalizeReq(areq);

    if (aconn == nullptr && areq->busyCount) {
        // a busy volume kept every server away
        if (afid) {
            tvp = yex_FindVolume(afid, READ_LOCK);
            if (tvp) {
                struct Cell *tcell = yex_GetCell(afid->Cell, 0);
                yex_warnuser("yex: Waiting for busy volume %u (%s) in cell %s\n", afid->Fid.Volume,
                             tvp->name ? tvp->name : "", tcell ? tcell->cellName : "");
                // All but offline slots go back to clean, so the next yex_Conn asks those servers
                // again.
                for (int i = 0; i < YEX_MAXHOSTS; i++) {
                    if (tvp->status[i] != YEX_SITE_NOTBUSY && tvp->status[i] != YEX_SITE_OFFLINE)
                        tvp->status[i] = YEX_SITE_NOTBUSY;
                    if (tvp->status[i] == YEX_SITE_NOTBUSY)
                        shouldRetry = 1;
                }
                yex_PutVolume(tvp, READ_LOCK);
            } else {
                yex_warnuser("yex: Waiting for busy volume %u\n", afid->Fid.Volume);
            }
        } else {
            yex_warnuser("yex: Waiting for busy volume %u\n", 0u);
        }
        // Each 110 reply adds one, so after more than 100 the request ends as busy. Until then it
        // waits, 15 * 1000 at the default period.
        if (areq->busyCount > 100) {
            countError(op, YEX_STATS_ERR_VOLUME);
            areq->volumeError = YEX_VOLBUSY;
            shouldRetry = 0;
        } else {
            yex_CMWait(yex_BusyWaitPeriod * 1000);
        }
        return shouldRetry;
    }

    if (aconn == nullptr) {
        // Going on would set networkError, and yex_CheckCode would answer ETIMEDOUT instead of
        // ENODEV.
        if (areq->volumeError)
            return 0;
        countError(op, YEX_STATS_ERR_NETWORK);
        // Hard-mount waits are for cell number 1 only, and not for the module's internal requests,
        // which get the network error at once.
        int primary = (afid && afid->Cell == 1) || (cellp && cellp->cellNum == 1);
        if (hm_retry_int && !(areq->flags & O_YEXINTERNAL) && primary) {
            if (afid == nullptr) {
                yex_warnuser("yex: hard-mount waiting for a vlserver to return to service\n");
                return hardMountWait(cellp, 1);
            }
            tvp = yex_FindVolume(afid, READ_LOCK);
            // A volume that is not cached follows the read-only setting.
            if (tvp == nullptr || (tvp->states & VRO))
                shouldRetry = hm_retry_RO;
            else
                shouldRetry = hm_retry_RW;
            if (tvp)
                yex_PutVolume(tvp, READ_LOCK);
            if (shouldRetry) {
                yex_warnuser("yex: hard-mount waiting for volume %u\n", afid->Fid.Volume);
                return hardMountWait(cellp ? cellp : yex_GetCell(afid->Cell, 0), shouldRetry);
            }
        }
        areq->networkError = 1;
        return 0;
    }

    struct srvAddr *sa = aconn->srvr;
    ts = sa ? sa->server : nullptr;
    if (acode == 0) {
        // The mark is left from an earlier failed try of this request. This server has now
        // answered, so its slots are clean again.
        if (areq->volumeError && afid) {
            tvp = yex_FindVolume(afid, READ_LOCK);
            if (tvp) {
                eachSlotOf(tvp, ts, [&](int i) { tvp->status[i] = YEX_SITE_NOTBUSY; });
                yex_PutVolume(tvp, READ_LOCK);
            }
        }
        yex_PutConn(aconn, locktype);
        return 0;
    }

    // Negative codes report a failure of the Rx call itself. The wait and retry for them stand at
    // the end of the function, except that -8 has its own branch and -100 counts as busy.
    if (acode < 0 && acode != -100) {
        yex_ServerDown(sa);
        ForceNewConnections(sa);
        countError(op, YEX_STATS_ERR_SERVER);
    }

    if (acode == 110 || acode == -100) {
        if (acode == 110)
            areq->busyCount++;
        else
            areq->busyCount = 1;
        countError(op, YEX_STATS_ERR_VOLUMEBUSY);
        if (afid)
            tvp = yex_FindVolume(afid, READ_LOCK);
        if (tvp) {
            // There is no wait here: yex_Conn now passes over this server and tries the others.
            // When none is left it returns null with busyCount set, and the no-connection branch
            // above does the waiting.
            eachSlotOf(tvp, ts, [&](int i) { tvp->status[i] = YEX_SITE_RDWRBUSY; });
            yex_PutVolume(tvp, READ_LOCK);
            shouldRetry = 1;
        } else if (areq->busyCount > 100) {
            // without a volume to turn to, a server that only ever says
            // busy ends the loop as a busy volume does
            areq->volumeError = YEX_VOLBUSY;
            countError(op, YEX_STATS_ERR_VOLUME);
        } else {
            yex_warnuser("yex: Waiting for busy volume %u in cell %s\n", afid ? afid->Fid.Volume : 0u,
                         ts && ts->cell ? ts->cell->cellName : "");
            yex_CMWait(yex_BusyWaitPeriod * 1000);
            shouldRetry = 1;
        }
    } else if (isProtectionError(acode)) {
        countError(op, YEX_STATS_ERR_PROTECTION);
        struct User *tu = aconn->user;
        int32_t cellnum = ts && ts->cell ? ts->cell->cellNum : (afid ? afid->Cell : 1);
        const char *cellname = ts && ts->cell ? ts->cell->cellName : "";
        int expired = acode == 1235 || acode == YEX_RXKAD_EXPIRED;
        // Looked up for the message only; UTokensBad goes on the connection's own user.
        struct User *found = yex_FindUser(areq->uid, cellnum, READ_LOCK);
        if (found) {
            if (expired)
                yex_warnuser("yex: Tokens for user of YEX id %d for cell %s have expired\n", found->vid, cellname);
            else
                yex_warnuser("yex: Tokens for user of YEX id %d for cell %s are discarded (rxkad error=%d)\n",
                             found->vid, cellname, acode);
            yex_PutUser(found, READ_LOCK);
        } else if (expired) {
            yex_warnuser("yex: Tokens for user %d for cell %s have expired\n", areq->uid, cellname);
        } else {
            yex_warnuser("yex: Tokens for user %d for cell %s are discarded (rxkad error = %d)\n", areq->uid,
                         cellname, acode);
        }
        // Retried once the tokens are set aside: the next connection is
        // unauthenticated. A refusal of an unauthenticated one is final.
        int authenticated = aconn->id && aconn->id->securityIndex != 0;
        // The remake is left to yex_ConnBySA, which sees UTokensBad and sets this flag again if
        // the connection is authenticated.
        aconn->forceConnectFS = 0;
        if (tu)
            tu->states |= UTokensBad;
        if (authenticated) {
            shouldRetry = 1;
        } else {
            areq->accessError = 1;
        }
    } else if (acode == 13) {
        countError(op, YEX_STATS_ERR_PROTECTION);
        areq->accessError = 1;
        if (op == YEX_STATS_FS_RPCIDX_STOREDATA)
            areq->permWriteError = 1;
    } else if (acode >= 5376 && acode <= 5630) {
        yex_ServerDown(sa);
        countError(op, YEX_STATS_ERR_SERVER);
        yex_CMWait(1000);
        shouldRetry = 1;
    } else if (acode == 101 || acode == 103 || acode == 105 || acode == 106 || acode == 111) {
        // Stays set through the retries. Once no slot is usable, yex_Conn returns null and this
        // mark makes yex_Analyze stop.
        areq->volumeError = YEX_NOVOL;
        countError(op, YEX_STATS_ERR_VOLUME);
        int same = 1;
        // Must come before the slots are read below, since it can install a new server list.
        if (afid && yex_GetCell(afid->Cell, 0))
            same = VLDB_Same(afid, areq);
        tvp = afid ? yex_FindVolume(afid, READ_LOCK) : nullptr;
        if (tvp) {
            for (int i = 0; i < YEX_MAXHOSTS && tvp->serverHost[i]; i++) {
                if (tvp->serverHost[i] == ts) {
                    // Each failure moves the server back in the order yex_Conn tries, and after
                    // the last usable step it goes offline. This keeps the retries from running
                    // for ever.
                    if (tvp->status[i] == YEX_SITE_ENDNOTBUSY)
                        tvp->status[i] = YEX_SITE_OFFLINE;
                    else if (tvp->status[i] < YEX_SITE_OFFLINE)
                        tvp->status[i]++;
                } else if (same == 0) {
                    // The server list changed, so the other servers start clean. On 1 or 2 they
                    // keep their status.
                    tvp->status[i] = YEX_SITE_NOTBUSY;
                }
            }
            yex_PutVolume(tvp, READ_LOCK);
        }
        shouldRetry = 1;
    } else if (acode >= VL_ERROR_FIRST && acode <= VL_ERROR_LAST) {
        areq->volumeError = YEX_NOVOL;
    } else if (acode >= 0) {
        // The server's answer is final: no retry, and yex_CheckCode passes the code on unless a
        // mark overrides it.
        countError(op, YEX_STATS_ERR_OTHER);
        if (op == YEX_STATS_FS_RPCIDX_STOREDATA)
            areq->permWriteError = 1;
    } else if (acode == -8) {
        yex_CMWait(1000);
        countError(op, YEX_STATS_ERR_OTHER);
        shouldRetry = 1;
    }

    if (acode < 0 && acode != -8 && acode != -100) {
        // (counted as a server error above)
        yex_MarkServerUpOrDown(sa, SRVR_ISDOWN);
        yex_CMWait(1000);
        shouldRetry = 1;
    }
    // Released last, because sa and ts were reached through the record. A flagged connection can
    // be remade on the retry only after this reference is gone.
    yex_PutConn(aconn, locktype);
    return shouldRetry;
}

// ---- rechecking a volume's location ----

int VLDB_Same(struct CellFid *afid, struct Req *areq)
{
    // Answers 0 when the servers changed or the volume was only now loaded, 1 when no change was
    // found, and 2 when that could not be learned.
    YEX_STATCNT(VLDB_Same);
    // The lookup runs on its own request, so its marks do not land on the caller's.
    struct Req treq;
    yex_FinalizeReq(areq);
    if (yex_InitReq(&treq, &yex_osi_cred))
        return 2;
    struct Cell *tcell = yex_GetCell(afid->Cell, 0);
    if (tcell == nullptr)
        return 2;
    char name[16];
    char *bp = yex_cv2string(&name[sizeof name], afid->Fid.Volume);
    char *tbuffer = static_cast<char *>(osi_AllocLargeSpace(YEX_LRALLOCSIZ));
    void *ve = tbuffer + 1024;
    int type;
    int32_t code = yexi_VLLookup(tcell, bp, ve, &type, &treq, 2000);
    if (code) {
        osi_FreeLargeSpace(tbuffer);
        return 2;
    }

    int same = 1;
    struct Volume *tvp = yex_FindVolume(afid, READ_LOCK);
    if (tvp) {
        // servers named by UUID are learned before the record is locked
        if (type == YEX_VLENTRY_U)
            yexi_LearnUUIDServers(static_cast<struct uvldbentry *>(ve), tcell, &treq);
        struct server *oldhosts[YEX_MAXHOSTS];
        int oldcount = 0;
        // The old list is copied under the same lock that covers the install, so no other change
        // slips in between. Slots are compared by position: A,B becoming B,A is a change, and so
        // is A,B,C, whose slot 2 lies past oldcount.
        ObtainWriteLock(&tvp->lock, 107);
        for (int i = 0; i < YEX_MAXHOSTS && tvp->serverHost[i]; i++)
            oldhosts[oldcount++] = tvp->serverHost[i];
        yexi_InstallEntry(tvp, ve, type, tcell, &treq);
        for (int i = 0; i < YEX_MAXHOSTS && tvp->serverHost[i]; i++) {
            if (i >= oldcount || tvp->serverHost[i] != oldhosts[i]) {
                same = 0;
                break;
            }
        }
        ReleaseWriteLock(&tvp->lock);
        yex_PutVolume(tvp, READ_LOCK);
    } else {
        tvp = yex_GetVolume(afid, areq, READ_LOCK);
        if (tvp) {
            yex_PutVolume(tvp, READ_LOCK);
            same = 0;
        } else {
            same = 2;
        }
    }
    osi_FreeLargeSpace(tbuffer);
    return same;
}
