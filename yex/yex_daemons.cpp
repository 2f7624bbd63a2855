// The cache manager's own threads (each a process the cache daemon lent):
// the periodic housekeeping, the server probes and the background workers
// with their request table; the root-volume check; the one-time start-up
// of the cache and of the module's resources; the activity messages.
#include <stdio.h>

#include "yex_daemon.h"

#include "dir/dir.h"
#include "fsint/yexcbint.h"
#include "rxkad/rx_null.h"
#include "rxkad/rxkad.h"
#include "rxstat/rxstat.h"
#include "yex_callback.h"
#include "yex_dcache.h"
#include "yex_dynroot.h"
#include "yex_random.h"

// Runs the housekeeping, server-probe and background worker loops, finds the root volume, performs
// the one-time start-up and sends activity notices. The three loops steer by two shared words: the
// daemon and probe loops sleep on yex_initState until it reaches YEX_INIT_GO, and each loop leaves
// when yex_termState names its own stage, then sets the next stage. Work passes to the workers
// through the table yex_brs under yex_xbrs: yex_BQueue fills a slot and takes holds, a worker runs
// it, drops the holds and calls yex_BRelease. The housekeeping loop also looks for the root volume
// every cycle until one is known. yex_CacheInit does its real work once, and it settles the chunk
// sizes before it fills cm_initParams.
struct yex_cacheConfig cm_initParams;
char *yex_sysnamelist[YEX_MAXSYSNAMES];
int32_t yex_sysnamecount;
char *yex_sysname;
int32_t yex_resourcesReady;
struct RxService *yex_cbService;
int32_t yex_ninodes;
struct Lock yex_puttofileLock;
int32_t yex_cacheStats;
struct yex_osi_WaitHandle YEX_WaitHandler, YEX_CSWaitHandler;
int32_t yex_CheckServerDaemonStarted;
struct BRequest yex_brs[NBRS];
struct Lock yex_xbrs;
int32_t yex_nbrs, yex_brsDaemons, yex_brsWaiters;
struct CellFid yex_rootFid;
int32_t yex_mariner;
uint32_t yex_marinerHost;

namespace {
// r(n): 0..n-1, the sign bit of the generator's word cleared.
int32_t rnd(int32_t n)
{
    // The divisor n must be above zero. The remainder is taken unsigned, so the result is never
    // negative and rnd(60) gives 0 to 59.
    return (int32_t)((yex_random() & 0x7fffffffu) % (uint32_t)n);
}

// The stage after the periodic daemon's (and after the probe daemon's).
int32_t stageAfterDaemon(void)
{
    // The probe thread gets its own stage only if it exists, as otherwise nobody would answer that
    // stage and the shutdown would stop there.
    return yex_CheckServerDaemonStarted ? YEX_TERM_CHECKSERVER : YEX_TERM_BKG;
}

void trace1(int32_t id, long v)
{
    yex_icl_Event1(yex_iclSetp, id, ICL_CM_TYPE(ICL_TYPE_LONG, 0, 0, 0), v);
}

// The activity ring: the last ten names looked up or created, with their
// status entries.
struct VCache *marinerPtrs[NMAR];
// Names are cut to 19 characters and a terminator. The pointers beside them carry no hold, so they
// serve for comparison and must not be followed.
char marinerNames[NMAR][YEX_MARINER_NAMELEN];
int32_t marinerPtr;

int cacheInitOnce;
int brsInitDone;
RxSecurityObject *cbSecObjects[1];
} // namespace

// ---- Periodic housekeeping ----

void yex_Daemon(void)
{
    YEX_STATCNT(Daemon);
    // A zero volume means that no root is known yet. yex_CheckRootVolume judges success by this
    // field, so it has to be cleared before the first check.
    yex_rootFid.Fid.Volume = 0;
    while (yex_initState < YEX_INIT_GO) {
        if (yex_termState == YEX_TERM_DAEMON)
            goto done;
        yex_osi_Sleep(&yex_initState);
    }
    {
        int32_t now = osi_Time();
        // The random offsets spread the first run of each job. The one-minute job first comes due
        // 60 to 120 seconds from now, the three-minute job after 90 to 270, the ten-minute job
        // after 300 to 900 and the root check after 1800 to 5400.
        int32_t last1MinCheck = now + rnd(60);
        int32_t lastCBSlotBump = now;
        int32_t last3MinCheck = now + rnd(180) - 90;
        int32_t lastNMinCheck = now + rnd(600) - 300;
        int32_t lastRootCheck = now + rnd(3600) - 1800;
        int32_t lastProbe = now + rnd(180) - 90;
        int32_t volCheckCount = 0;
        int printedNoProbe = 0;
        int gcForced = 0;
        for (;;) {
            int32_t cycleStart = osi_Time();
            yex_CheckCallbacks(20);
            yex_FlushVCBs(1);
            yex_MaybeWakeupTruncateDaemon();
            rx_CheckPackets();
            now = osi_Time();
            if (lastCBSlotBump + 128 < now) {
                lastCBSlotBump = now;
                // A nonzero answer means the callback base moved, so the expiry pass is run again
                // at once instead of waiting for the next cycle.
                if (yex_BumpBase())
                    yex_CheckCallbacks(20);
            }
            if (last1MinCheck + 60 < now) {
                DFlush();
                yex_WriteThroughDSlots();
                yex_FlushActiveVcaches(1);
                // The forced collection of user data happens once in the life of this loop, in the
                // first one-minute pass that finds the rxkad epoch set. Later collections are the
                // unforced ones of the ten-minute job.
                if (!gcForced && rxkad_EpochWasSet()) {
                    gcForced = 1;
                    yex_GCUserData(1);
                }
                last1MinCheck = now;
            }
            if (last3MinCheck + 180 < now) {
                yex_CheckTokenCache();
                last3MinCheck = now;
            }
            // While no probe thread runs, this loop does the probing itself: yex_CheckServers(1)
            // here and yex_CheckServers(0) in the ten-minute job. The flag is read every cycle, so
            // a probe thread that starts later takes the work over.
            if (!yex_CheckServerDaemonStarted) {
                if (!printedNoProbe) {
                    printk("Please install yexd with check server daemon.\n");
                    printedNoProbe = 1;
                }
                if (lastProbe + PROBE_INTERVAL < now) {
                    yex_CheckServers(1, nullptr);
                    lastProbe = now;
                }
            }
            if (lastNMinCheck + 600 < now) {
                trace1(CM_TRACE_PROBE, 600);
                if (rxi_GetcbiInfo())
                    yex_FlushCBs();
                if (!yex_CheckServerDaemonStarted)
                    yex_CheckServers(0, nullptr);
                yex_GCUserData(0);
                // Every twelfth pass adds the mount points to the volume check, which at 600
                // seconds a pass is about every two hours.
                if (++volCheckCount >= 12) {
                    volCheckCount = 0;
                    yex_CheckVolumeNames(YEX_VOLCHECK_EXPIRED | YEX_VOLCHECK_BUSY | YEX_VOLCHECK_MTPTS);
                } else {
                    yex_CheckVolumeNames(YEX_VOLCHECK_EXPIRED | YEX_VOLCHECK_BUSY);
                }
                lastNMinCheck = now;
            }
            if (lastRootCheck + 3600 < now) {
                trace1(CM_TRACE_PROBE, 3600);
                yex_CheckRootVolume();
                lastRootCheck = now;
            }
            // Until a root volume is found the search is repeated every cycle. The first failure
            // raises the level to YEX_INIT_NOROOT, which releases those waiting for the first
            // cycle, and a later success still raises it to YEX_INIT_ROOT.
            if (yex_initState < YEX_INIT_ROOT) {
                if (yex_CheckRootVolume() == 0)
                    yex_initState = YEX_INIT_ROOT;
                if (yex_initState < YEX_INIT_NOROOT)
                    yex_initState = YEX_INIT_NOROOT;
                yex_osi_Wakeup(&yex_initState);
            }
            if (yex_termState == YEX_TERM_DAEMON)
                break;
            // The cycle lasts about 18 seconds, its own work included.
            int32_t ms = YEX_DAEMON_CYCLE_MS - (osi_Time() - cycleStart) * 1000;
            // Five seconds of work leave 18285 - 5000 = 13285 ms to wait. When the work took 19
            // seconds the figure is negative and the next cycle starts without a wait.
            if (ms > 0)
                yex_osi_Wait(ms, &YEX_WaitHandler, 0);
            if (yex_termState == YEX_TERM_DAEMON)
                break;
        }
    }
done:
    // The running mark is cleared before the next stage is announced, so whoever wakes on
    // yex_termState already sees this thread as gone.
    yex_DaemonRunning = 0;
    yex_SetTermState(stageAfterDaemon());
}

// ---- Server probes ----

void yex_CheckServerDaemon(void)
{
    YEX_STATCNT(CheckServerDaemon);
    // Set before the wait for go, so that yex_Daemon leaves the probing to this thread from the
    // start and stageAfterDaemon includes its stage in the shutdown.
    yex_CheckServerDaemonStarted = 1;
    while (yex_initState < YEX_INIT_GO) {
        if (yex_termState == YEX_TERM_CHECKSERVER)
            goto done;
        yex_osi_Sleep(&yex_initState);
    }
    // The first probes are held back by 91 to 180 seconds, since rnd(90) gives 0 to 89.
    yex_osi_Wait((180 - rnd(90)) * 1000, &YEX_CSWaitHandler, 0);
    {
        int32_t down = osi_Time(), up = down;
        while (yex_termState != YEX_TERM_CHECKSERVER) {
            int32_t now = osi_Time();
            if (now >= down + PROBE_INTERVAL) {
                yex_CheckServers(1, nullptr);
                down = now;
            }
            if (now >= up + 600) {
                trace1(CM_TRACE_PROBE, 600);
                yex_CheckServers(0, nullptr);
                up = now;
            }
            if (yex_termState == YEX_TERM_CHECKSERVER)
                break;
            // The sleep ends at the nearer of the two deadlines. Probing may itself have run past
            // that moment, so the delay is raised to at least one second to keep the loop from
            // spinning.
            int32_t next = up + 600 < down + PROBE_INTERVAL ? up + 600 : down + PROBE_INTERVAL;
            int32_t delay = next - osi_Time();
            if (delay < 1)
                delay = 1;
            yex_osi_Wait(delay * 1000, &YEX_CSWaitHandler, 0);
        }
    }
done:
    yex_SetTermState(YEX_TERM_BKG);
    yex_CheckServerDaemonStarted = 0;
}

// ---- Background requests ----

struct BRequest *yex_BQueue(int aopcode, struct VCache *avc, int dontWait, int ownerHold, struct Cred *acred,
                            uintptr_t asparm0, uintptr_t asparm1, uintptr_t asparm2, uintptr_t asparm3)
{
    YEX_STATCNT(BQueue);
    ObtainWriteLock(&yex_xbrs, 296);
    for (;;) {
        for (int i = 0; i < NBRS; i++) {
            struct BRequest *tb = &yex_brs[i];
            if (tb->refCount != 0)
                continue;
            tb->opcode = (uint8_t)aopcode;
            tb->vc = avc;
            if (avc)
                atomic_inc(&avc->v.i_count);
            tb->cred = acred;
            if (acred)
                acred->cr_ref++;
            // One count is the worker's and ownerHold adds the caller's. With ownerHold 1 the
            // count starts at 2, so the slot survives the worker's release and the caller can read
            // code before its own yex_BRelease; with 0 the slot may be reused as soon as the work
            // ends.
            tb->refCount = (int16_t)(ownerHold + 1);
            tb->size_parm[0] = asparm0;
            tb->size_parm[1] = asparm1;
            tb->size_parm[2] = asparm2;
            tb->size_parm[3] = asparm3;
            tb->flags = 0;
            tb->code = 0;
            if (yex_brsDaemons > 0)
                yex_osi_Wakeup(&yex_brsDaemons);
            ReleaseWriteLock(&yex_xbrs);
            return tb;
        }
        if (dontWait) {
            ReleaseWriteLock(&yex_xbrs);
            return nullptr;
        }
        // The count tells yex_BRelease that a wakeup is needed. After the sleep the lock is taken
        // again and the whole table is searched anew, because another caller may have taken the
        // freed slot first.
        yex_brsWaiters++;
        yex_osi_SleepW(reinterpret_cast<char *>(&yex_brsWaiters), &yex_xbrs);
        ObtainWriteLock(&yex_xbrs, 300);
        yex_brsWaiters--;
    }
}

// Drops one count of a request. At zero the flags are cleared and the slot is free, so a caller
// must not touch the request after its own release.
void yex_BRelease(struct BRequest *ab)
{
    YEX_STATCNT(BRelease);
    ObtainWriteLock(&yex_xbrs, 294);
    if (--ab->refCount <= 0)
        ab->flags = 0;
    if (yex_brsWaiters)
        yex_osi_Wakeup(&yex_brsWaiters);
    ReleaseWriteLock(&yex_xbrs);
}

int yex_BBusy(void)
{
    YEX_STATCNT(BBusy);
    // yex_brsDaemons counts the workers asleep for lack of work, not the workers that exist. The
    // answer is therefore 1 when every worker is occupied and also when none has started.
    return yex_brsDaemons == 0;
}

void yex_BackgroundDaemon(void)
{
    YEX_STATCNT(BackgroundDaemon);
    // Only the first worker clears the table; a later one would wipe requests already queued.
    if (!brsInitDone) {
        brsInitDone = 1;
        memset(yex_brs, 0, sizeof yex_brs);
    }
    yex_nbrs++;
    ObtainWriteLock(&yex_xbrs, 302);
    for (;;) {
        if (yex_termState == YEX_TERM_BKG) {
            // Each worker leaves by itself, and only the last one moves the shutdown on, so the
            // next stage never begins while a worker is still running a request.
            if (--yex_nbrs == 0)
                yex_SetTermState(YEX_TERM_CTRUNC);
            ReleaseWriteLock(&yex_xbrs);
            return;
        }
        int found = 0;
        for (int i = 0; i < NBRS; i++) {
            struct BRequest *tb = &yex_brs[i];
            if (tb->refCount <= 0 || (tb->flags & BSTARTED))
                continue;
            found = 1;
            // The mark is set before yex_xbrs is released, so no other worker scanning the table
            // takes the same request while this one runs it.
            tb->flags |= BSTARTED;
            ReleaseWriteLock(&yex_xbrs);
            trace1(CM_TRACE_BKG, tb->opcode);
            switch (tb->opcode) {
            case BOP_FETCH:
                BPrefetch(tb);
                break;
            case BOP_STORE:
                BStore(tb);
                break;
            case BOP_PATH:
                BPath(tb);
                break;
            default:
                osi_Panic("background bop");
            }
            // The holds are dropped before yex_BRelease, because after the release the slot may be
            // refilled and these fields would belong to another request.
            if (tb->vc) {
                yex_PutVCache(tb->vc);
                tb->vc = nullptr;
            }
            if (tb->cred) {
                crfree(tb->cred);
                tb->cred = nullptr;
            }
            yex_BRelease(tb);
            ObtainWriteLock(&yex_xbrs, 305);
        }
        // A worker sleeps only after a full pass that started nothing. Requests may have arrived
        // in slots already passed while the lock was released, and the extra pass after any work
        // finds them.
        if (!found) {
            yex_brsDaemons++;
            yex_osi_SleepW(reinterpret_cast<char *>(&yex_brsDaemons), &yex_xbrs);
            ObtainWriteLock(&yex_xbrs, 307);
            yex_brsDaemons--;
        }
    }
}

// ---- The work of the requests ----

void BPrefetch(struct BRequest *ab)
{
    struct Req treq;
    memset(&treq, 0, sizeof treq);
    struct VCache *tvc = ab->vc;
    if (tvc && yex_InitReq(&treq, ab->cred) == 0) {
        int32_t offset, len;
        struct DCache *tdc =
            yex_GetDCache(tvc, (int32_t)ab->size_parm[0], &treq, &offset, &len, YEX_GDC_SETLOCKS);
        if (tdc)
            yex_PutDCache(tdc);
    }
    // The reader that asked waits on the chunk's valid position until the
    // request is done, whether the fetch worked or not.
    struct DCache *tdc = reinterpret_cast<struct DCache *>(ab->size_parm[1]);
    if (tdc) {
        // The wakeup comes after the flag is cleared, so a reader that wakes and looks at the flag
        // sees the request as finished. A nonzero third parameter means the request also carried a
        // hold on the chunk.
        tdc->dflags &= ~DFFetchReq;
        yex_osi_Wakeup(&tdc->validPos);
        if (ab->size_parm[2])
            yex_PutDCache(tdc);
    }
}

// Resolves a path and brings the chunk at the given position into the cache. Failures are simply
// dropped, as nothing is reported back, but the path buffer is freed in every case.
void BPath(struct BRequest *ab)
{
    struct Req treq;
    memset(&treq, 0, sizeof treq);
    char *path = reinterpret_cast<char *>(ab->size_parm[0]);
    int code = yex_InitReq(&treq, ab->cred);
    struct dentry *dp = nullptr;
    if (code == 0) {
        osi_GlockDropped g; // the walk may enter the file system
        code = osi_lookupname(path, YEX_UIOSYS, 1, nullptr, &dp);
    }
    yex_osi_Free(path, YEX_BPATH_BUFSIZE);
    ab->size_parm[0] = 0;
    if (code)
        return;
    struct inode *ip = dp->d_inode;
    // The inode may be missing or belong to another file system. YEX_ITOV is meaningful only for
    // this module's inodes, which are recognised by their operation tables.
    if (ip && (ip->i_op == &yex_file_iops || ip->i_op == &yex_dir_iops || ip->i_op == &yex_symlink_iops)) {
        int32_t offset, len;
        struct DCache *tdc =
            yex_GetDCache(YEX_ITOV(ip), (int32_t)ab->size_parm[1], &treq, &offset, &len, YEX_GDC_SETLOCKS);
        if (tdc)
            yex_PutDCache(tdc);
    }
    osi_GlockDropped g;
    dput(dp);
}

// Stores the file as at its last close and hands the outcome to yex_KeepForLaterStore under the
// same lock. The result goes to the closer only if yex_BStoreWakeup has not already answered with
// 0.
void BStore(struct BRequest *ab)
{
    struct Req treq;
    memset(&treq, 0, sizeof treq);
    int code = yex_InitReq(&treq, ab->cred);
    if (code == 0) {
        struct VCache *tvc = ab->vc;
        ObtainWriteLock(&tvc->lock, 209);
        code = yex_StoreOnLastReference(tvc, &treq);
        yex_KeepForLaterStore(tvc, code, &treq, ab->cred);
        ReleaseWriteLock(&tvc->lock);
    }
    // A store-behind release may have answered the close already.
    if (!(ab->flags & BUVALID)) {
        ab->code = yex_CheckCode(code, &treq, 43);
        ab->flags |= BUVALID;
        if (ab->flags & BUWAIT) {
            ab->flags &= ~BUWAIT;
            yex_osi_Wakeup(ab);
        }
    }
}

// Answers the close early with code 0 while the store may still be running. BUVALID then stops
// BStore from overwriting that answer, and only the first matching store request is treated.
void yex_BStoreWakeup(struct VCache *avc)
{
    ObtainWriteLock(&yex_xbrs, 401);
    for (int i = 0; i < NBRS; i++) {
        struct BRequest *tb = &yex_brs[i];
        // (a prefetch of the same file is not the close's request)
        if (tb->refCount <= 0 || tb->opcode != BOP_STORE || tb->vc != avc)
            continue;
        if (!(tb->flags & BUVALID)) {
            tb->code = 0;
            tb->flags |= BUVALID;
            if (tb->flags & BUWAIT) {
                tb->flags &= ~BUWAIT;
                yex_osi_Wakeup(tb);
            }
        }
        break;
    }
    ReleaseWriteLock(&yex_xbrs);
}

// ---- The root volume ----

int yex_CheckRootVolume(void)
{
    YEX_STATCNT(CheckRootVolume);
    // Room for the name and the ".readonly" that may be appended.
    char name[sizeof yex_rootVolumeName + 16];
    struct Req treq;
    struct Volume *tvp;
    memset(&treq, 0, sizeof treq);
    if (yex_InitReq(&treq, &yex_osi_cred) != 0)
        return ENOENT;
    strcpy(name, yex_rootVolumeName[0] ? yex_rootVolumeName : YEX_ROOTVOL_DEFAULT);
    if (yex_GetDynrootEnable()) {
        yex_GetDynrootFid(&yex_rootFid);
        tvp = yex_GetVolume(&yex_rootFid, &treq, READ_LOCK);
    } else {
        tvp = yex_GetVolumeByName(name, 1, 1, &treq, READ_LOCK);
        size_t len = strlen(name);
        // "root.yex" is tried first and then "root.yex.readonly", while a name that already ends
        // so is not extended. The length test keeps name + len - 9 from pointing before the buffer
        // for names under nine characters.
        if (tvp == nullptr && !(len > 8 && strcmp(name + len - 9, ".readonly") == 0)) {
            strcat(name, ".readonly");
            tvp = yex_GetVolumeByName(name, 1, 1, &treq, READ_LOCK);
        }
        if (tvp) {
            uint32_t volid = tvp->roVol ? tvp->roVol : tvp->volume;
            // When the name now leads to another volume, the old root's status entry is given up
            // so that it is not used for the new volume.
            if (yex_rootFid.Fid.Volume != 0 && yex_rootFid.Fid.Volume != volid && yex_globalVp) {
                yex_PutVCache(yex_globalVp);
                yex_globalVp = nullptr;
            }
            yex_rootFid.Cell = 1;
            yex_rootFid.Fid.Volume = volid;
            yex_rootFid.Fid.Vnode = 1;
            yex_rootFid.Fid.Unique = 1;
        }
    }
    if (tvp) {
        yex_SetInitState(YEX_INIT_ROOT);
        yex_PutVolume(tvp, READ_LOCK);
    }
    return yex_rootFid.Fid.Volume ? 0 : ENOENT;
}

// ---- Start-up ----

int yex_ResourceSetup(void)
{
    // The locks and the callback queue are set up on every call, so no lock may be in use then.
    // The buffers below are allocated only the first time.
    Lock_Init(&yex_xuser);
    Lock_Init(&yex_xvolume);
    Lock_Init(&yex_xcell);
    Lock_Init(&yex_xserver);
    Lock_Init(&yex_xsrvAddr);
    Lock_Init(&yex_xinterface);
    Lock_Init(&yex_puttofileLock);
    Lock_Init(&osi_flplock);
    Lock_Init(&osi_fsplock);
    Lock_Init(&yex_xconn);
    Lock_Init(&yex_xbrs);
    yex_InitCBQueue(1);
    if (!yex_resourcesReady) {
        memset(fvTable, 0, sizeof fvTable);
        for (int i = 0; i < YEX_MAXSYSNAMES; i++) {
            yex_sysnamelist[i] = static_cast<char *>(yex_osi_Alloc(YEX_SYSNAMELEN));
            if (yex_sysnamelist[i] == nullptr)
                osi_Panic("yex_ResourceInit: no memory for system names");
            memset(yex_sysnamelist[i], 0, YEX_SYSNAMELEN);
        }
        strcpy(yex_sysnamelist[0], YEX_SYSNAME_DEFAULT);
        yex_sysnamecount = 1;
        yex_sysname = yex_sysnamelist[0];
        // (the cell list starts empty at load)
        yex_resourcesReady = 1;
    }
    return 0;
}

int yex_ResourceInit(void)
{
    YEX_STATCNT(ResourceInit);
    yex_ResourceSetup();
    cbSecObjects[0] = rxnull_NewServerSecurityObject();
    struct RxService *tservice = rx_NewService(0, RXYEXCB_SERVICE_ID, RXYEXCB_SERVICE_NAME, cbSecObjects, 1,
                                               RXYEXCB_ExecuteRequest);
    rx_NewService(0, RXSTATS_SERVICE_ID, "rpcstats", cbSecObjects, 1, RXSTATS_ExecuteRequest);
    rx_StartServer(0);
    // The pointer is stored before the wakeup, since the callback server's thread sleeps on its
    // address and looks at its value.
    yex_cbService = tservice;
    yex_osi_Wakeup(&yex_cbService);
    return 0;
}

int yex_CacheInit(int32_t astatSize, int32_t afiles, int32_t ablocks, int32_t aDentries, int32_t aVolumes,
                  int32_t achunk, int32_t aflags, int32_t ninodes, int32_t)
{
    YEX_STATCNT(CacheInit);
    int32_t now = osi_Time();
    pag_epoch = (uint32_t)now;
    yex_stats_cmperf.words[YEX_PERF_START_TIME] = now;
    yex_stats_cmperf.words[YEX_PERF_CM_VERSION] = YEX_CM_STATS_VERSION;
    printk("Starting YEX cache scan...");
    // A repeated call stops here: it has refreshed the start time and the epoch but leaves the
    // volume pool, the status cache and the data cache as they are.
    if (cacheInitOnce)
        return 0;
    cacheInitOnce = 1;
    yex_cinfoModTime = 0;
    yex_ninodes = ninodes;
    Lock_Init(&yex_ftf);
    Lock_Init(&yex_xaxs);
    osi_dnlc_init();
    yex_InitVolumePool(aVolumes);
    yex_cacheStats = astatSize;
    yex_vcacheInit(astatSize);
    int memcache = aflags & YEX_CACHEPARAMS_MEMCACHE;
    yex_dcacheInit(afiles, ablocks, aDentries, achunk, memcache ? YEX_CACHE_MEMORY : 0);

    cm_initParams.version = 1;
    cm_initParams.chunkFiles = afiles;
    cm_initParams.statusEntries = astatSize;
    cm_initParams.dataEntries = aDentries;
    cm_initParams.volumeEntries = yex_volumeCount;
    cm_initParams.firstChunkSize = yex_FirstCSize;
    cm_initParams.otherChunkSize = yex_OtherCSize;
    cm_initParams.cacheBlocks = ablocks;
    // Only these two bits are rebuilt; other bits of the flags keep their value.
    cm_initParams.flags &= (uint8_t) ~(YEX_CONFIG_SETTIME | YEX_CONFIG_MEMCACHE);
    if (yex_setTime)
        cm_initParams.flags |= YEX_CONFIG_SETTIME;
    if (memcache)
        cm_initParams.flags |= YEX_CONFIG_MEMCACHE;
    return 0;
}

// Estimates how many chunks the cache usefully holds: two thirds of the chunks that fit in the
// blocks or of the files, whichever is less, and at least 1. With 100000 blocks, 64 KB chunks and
// 1200 files, 1562 chunks fit, giving 1041, but the files give 800, so 800 is recorded.
void yex_ComputeCacheParms(void)
{
    int32_t csize = yex_FirstCSize > 0 ? yex_FirstCSize : 1;
    int32_t kchunk = csize / 1024 > 0 ? csize / 1024 : 1;
    int64_t chunks = yex_cacheBlocks >= 2097152 ? (int64_t)yex_cacheBlocks / kchunk
                                                 : (int64_t)yex_cacheBlocks * 1024 / csize;
    int64_t n = chunks * 2 / 3;
    if ((int64_t)yex_cacheFiles * 2 / 3 < n)
        n = (int64_t)yex_cacheFiles * 2 / 3;
    if (n < 1)
        n = 1;
    yex_stats_cmperf.words[YEX_PERF_NOMINAL_ENTRIES] = (int32_t)n;
}

// ---- Activity messages ----

void yex_AddMarinerName(const char *aname, struct VCache *avc)
{
    YEX_STATCNT(AddMarinerName);
    int32_t i = marinerPtr;
    char *tp = marinerNames[i];
    memset(tp, 0, YEX_MARINER_NAMELEN);
    strncpy(tp, aname, YEX_MARINER_NAMELEN - 1);
    marinerPtrs[i] = avc;
    marinerPtr = (i + 1) % NMAR;
}

const char *yex_GetMariner(struct VCache *avc)
{
    YEX_STATCNT(GetMariner);
    for (int i = 0; i < NMAR; i++) {
        // The lowest matching position wins, which need not be the latest name if the same entry
        // was added twice.
        if (marinerPtrs[i] == avc)
            return marinerNames[i];
    }
    return "a file";
}

void yex_MarinerLog(const char *astring, struct VCache *avc)
{
    YEX_STATCNT(MarinerLog);
    if (rx_socket == nullptr)
        return;
    char *buf = static_cast<char *>(osi_AllocSmallSpace(YEX_SMALLOCSIZ));
    int len = snprintf(buf, YEX_SMALLOCSIZ, "%s %s\n", astring, yex_GetMariner(avc));
    // snprintf returns the length the text would have needed, which for a cut text is more than
    // the buffer holds.
    if (len >= YEX_SMALLOCSIZ)
        len = YEX_SMALLOCSIZ - 1;
    struct rx_iovec dvec;
    dvec.iov_base = buf;
    dvec.iov_len = (uint32_t)len;
    {
        // A notice that cannot be sent is dropped.
        osi_GlockDropped g;
        osi_NetSend(rx_socket, yex_marinerHost, htons(YEX_MARINER_PORT), &dvec, 1, len, 0);
    }
    osi_FreeSmallSpace(buf);
}
