// Start-up and shutdown control calls (system call 137 code 28): the cache
// daemon configures the module with them and lends it the processes that
// become its threads. Each call sleeps until the start-up level it needs;
// some raise the level. Also the mount-time start-up check and the
// shutdown with its stage table.
#include "yex_syscall.h"

#include "dir/dir.h"
#include "rxstat/rx_rpcstats.h"
#include "yex_callback.h"
#include "yex_daemon.h"
#include "yex_dcache.h"
#include "yex_dynroot.h"
#include "yex_uuid.h"

int32_t yex_RX_Running;
int32_t yex_CBServerRunning;
int32_t yex_DaemonRunning;
int32_t yex_TruncDaemonStarted;
int32_t yex_RxEventRunning;
int32_t yex_ListenerRunning;
char yex_SynchronousCloses;
char yex_rootVolumeName[64];
char yex_zeros[64];

namespace {
// Once-flags of the sub-codes that may run only once; never cleared (a new
// start needs a fresh load of the module).
int32_t cbServerDone, daemonDone, cacheInitDone, goDone;
int32_t shutdownDone;

// Copies from and to the caller; the multiprocessor build gives the global
// lock up around them. What cannot be read reads as zeros; what cannot be
// written is skipped.
void copyIn(void *to, long from, size_t n)
{
    osi_GlockDropped g;
    copy_from_user(to, reinterpret_cast<const void *>(from), n);
}

void copyOut(long to, const void *from, size_t n)
{
    osi_GlockDropped g;
    copy_to_user(reinterpret_cast<void *>(to), from, n);
}

// A string read as exactly n bytes of the caller's memory, last byte NUL.
void copyInString(char *to, long from, size_t n)
{
    copyIn(to, from, n);
    to[n - 1] = 0;
}

// Sleeps until the start-up level reaches at least level. A caller still
// waiting when the module shuts down gets ESHUTDOWN.
int waitState(int32_t level)
{
    if (yex_shuttingdown)
        return ESHUTDOWN;
    while (yex_initState < level) {
        if (yex_shuttingdown)
            return ESHUTDOWN;
        yex_osi_Sleep(&yex_initState);
    }
    return 0;
}

void sleepWhileStage(int32_t stage)
{
    while (yex_termState == stage)
        yex_osi_Sleep(&yex_termState);
}

int addCellCall(long a2, long a3, long a4, long a5)
{
    // The name's length is checked before anything is read.
    if (a4 < 0 || a4 > 100)
        return EFAULT;
    int code = waitState(YEX_INIT_DAEMON);
    if (code)
        return code;
    uint32_t hosts[YEX_MAXCELLHOSTS];
    char name[101];
    copyIn(hosts, a2, sizeof hosts);
    memset(name, 0, sizeof name);
    copyIn(name, a3, (size_t)a4);
    yex_NewCell(name, hosts, (int)a5, nullptr, 0, 0, 0, nullptr);
    return 0;
}

int addCell2Call(long a2, long a3, long a4, long a5)
{
    int code = waitState(YEX_INIT_DAEMON);
    if (code)
        return code;
    uint32_t hosts[YEX_MAXCELLHOSTS];
    char *name = static_cast<char *>(osi_AllocSmallSpace(YEX_SMALLOCSIZ));
    char *lname = nullptr;
    copyIn(hosts, a2, sizeof hosts);
    copyInString(name, a3, YEX_SMALLOCSIZ);
    int flags = (int)a4;
    if (flags & YEX_ADDCELL2_LINKED) {
        lname = static_cast<char *>(osi_AllocSmallSpace(YEX_SMALLOCSIZ));
        copyInString(lname, a5, YEX_SMALLOCSIZ);
        flags |= CLinkedCell;
    }
    yex_NewCell(name, hosts, flags, lname, 0, 0, 0, nullptr);
    osi_FreeSmallSpace(name);
    if (lname)
        osi_FreeSmallSpace(lname);
    return 0;
}

int addAliasCall(long a2, long a3)
{
    // Cells are made only once the resources exist (the cell list is set up
    // with them), as for the other cell calls.
    int code = waitState(YEX_INIT_DAEMON);
    if (code)
        return code;
    char *alias = static_cast<char *>(osi_AllocSmallSpace(YEX_SMALLOCSIZ));
    char *real = static_cast<char *>(osi_AllocSmallSpace(YEX_SMALLOCSIZ));
    copyInString(alias, a2, YEX_SMALLOCSIZ);
    copyInString(real, a3, YEX_SMALLOCSIZ);
    yex_NewCell(alias, nullptr, CAlias, nullptr, 0, 0, 0, real);
    osi_FreeSmallSpace(alias);
    osi_FreeSmallSpace(real);
    return 0;
}

int adviseAddrsCall(long a2, long a3, long a4, long a5)
{
    int32_t n = (int32_t)a2;
    if (n > YEX_MAX_INTERFACE_ADDR)
        n = YEX_MAX_INTERFACE_ADDR;
    if (n < 0)
        n = 0;
    int32_t addrs[YEX_MAX_INTERFACE_ADDR] = {}, masks[YEX_MAX_INTERFACE_ADDR], mtus[YEX_MAX_INTERFACE_ADDR];
    copyIn(addrs, a3, (size_t)n * 4);
    if (a4) {
        copyIn(masks, a4, (size_t)n * 4);
    } else {
        for (int i = 0; i < n; i++)
            masks[i] = (int32_t)0xffffffffu;
    }
    if (a5) {
        copyIn(mtus, a5, (size_t)n * 4);
    } else {
        for (int i = 0; i < n; i++)
            mtus[i] = (int32_t)htonl(1500);
    }
    ObtainWriteLock(&yex_xinterface, 111);
    memset(&yex_cb_interface, 0, sizeof yex_cb_interface);
    yex_cb_interface.numberOfInterfaces = n;
    for (int i = 0; i < n; i++) {
        yex_cb_interface.addr_in[i] = addrs[i];
        yex_cb_interface.subnetmask[i] = masks[i];
        yex_cb_interface.mtu[i] = mtus[i];
    }
    yex_uuid_create(&yex_cb_interface.uuid);
    ReleaseWriteLock(&yex_xinterface);
    if (n > 0)
        rxi_setaddr((uint32_t)addrs[0]);
    return 0;
}

// One exchange with the cell-lookup handler: the helper brings the answer
// to the last lookup (if one was pending) and takes the next name.
int yexdbCall(long a2, long a3, long a4)
{
    uint32_t lens = (uint32_t)a4;
    int32_t elen = (int32_t)(lens >> 16), alen = (int32_t)(lens & 0xffff);
    // The exchange buffer must hold at least the shutdown byte.
    if (elen < 1)
        return EINVAL;
    char *ebuf = static_cast<char *>(yex_osi_Alloc((size_t)elen));
    // The handler reads a whole answer block whatever the caller's buffer
    // holds: a shorter buffer reads as zeros beyond its end.
    size_t asize = (size_t)alen > YEXDB_ANSWER_WORDS * 4 ? (size_t)alen : YEXDB_ANSWER_WORDS * 4;
    char *abuf = static_cast<char *>(yex_osi_Alloc(asize));
    if (ebuf == nullptr || abuf == nullptr) {
        if (ebuf)
            yex_osi_Free(ebuf, (size_t)elen);
        if (abuf)
            yex_osi_Free(abuf, asize);
        return ENOMEM;
    }
    memset(abuf, 0, asize);
    copyIn(ebuf, a2, (size_t)elen);
    copyIn(abuf, a3, (size_t)alen);
    yex_osi_MaskSignals();
    int code = yex_YexdbHandler(ebuf, elen, reinterpret_cast<int32_t *>(abuf));
    if (ebuf[0] == YEXDB_SHUTDOWN_BYTE)
        ebuf[0] = 0;
    if (code == -2) {
        ebuf[0] = YEXDB_SHUTDOWN_BYTE;
        code = 0;
    }
    if (code == 0)
        copyOut(a2, ebuf, (size_t)elen);
    yex_osi_Free(ebuf, (size_t)elen);
    yex_osi_Free(abuf, asize);
    return code;
}

int goCall(long a2)
{
    if (goDone)
        return 0;
    int code = waitState(YEX_INIT_BKG);
    if (code || goDone)
        return code;
    goDone = 1;
    yex_SetInitState(YEX_INIT_GO);
    yex_setTime = (int32_t)a2;
    int32_t found = yex_cacheFilesWithData;
    int32_t entries = yex_stats_cmperf.words[YEX_PERF_NOMINAL_ENTRIES];
    printk("found %d non-empty cache files (%d%%).\n", found, entries > 0 ? (int)(100LL * found / entries) : 0);
    return 0;
}

int rxListenerCall(long a2, long a3, long a4)
{
    if (yex_RX_Running)
        return 0;
    yex_RX_Running = 1;
    yex_ListenerRunning = 1;
    int code = yex_InitSetup((int)a2);
    if (code) {
        yex_ListenerRunning = 0;
        return code;
    }
    if (a3)
        rx_enablePeerRPCStats();
    if (a4)
        rx_enableProcessRPCStats();
    yex_SetInitState(YEX_INIT_RX);
    yex_RX_Running = 2;
    yex_osi_Wakeup(&yex_RX_Running);
    yex_osi_RxkRegister();
    yex_osi_Invisible();
    rxk_Listener();
    yex_ListenerRunning = 0;
    return 0;
}

int callLocked(long opcode, long a2, long a3, long a4, long a5, long a6)
{
    int code;
    (void)a6;
    // No thread comes into being once the shutdown has begun: it would wait
    // for a stage that has passed.
    if (yex_shuttingdown && (opcode == CALLOP_CALLBACK_SERVER || opcode == CALLOP_CHECK_SERVER_DAEMON ||
                             opcode == CALLOP_RX_LISTENER))
        return ESHUTDOWN;
    switch (opcode) {
    case CALLOP_CALLBACK_SERVER:
        if (cbServerDone)
            return 0;
        while (yex_RX_Running != 2) {
            if (yex_shuttingdown)
                return ESHUTDOWN;
            yex_osi_Sleep(&yex_RX_Running);
        }
        if (cbServerDone)
            return 0;
        cbServerDone = 1;
        // Counted as running from here: a shutdown from now on waits for
        // this thread at its stage.
        yex_CBServerRunning = 1;
        yex_osi_Invisible();
        yex_RXCallBackServer();
        return 0;
    case CALLOP_DAEMON:
        if (daemonDone)
            return 0;
        if ((code = waitState(YEX_INIT_RX)) != 0 || daemonDone)
            return code;
        daemonDone = 1;
        yex_DaemonRunning = 1;
        DInit(50);
        yex_SetInitState(YEX_INIT_DAEMON);
        yex_osi_Invisible();
        yex_Daemon();
        return 0;
    case CALLOP_BACKGROUND_DAEMON:
        if ((code = waitState(YEX_INIT_DAEMON)) != 0)
            return code;
        if (yex_initState < YEX_INIT_BKG)
            yex_SetInitState(YEX_INIT_BKG);
        yex_osi_Invisible();
        yex_BackgroundDaemon();
        return 0;
    case CALLOP_TRUNCATE_DAEMON:
        if ((code = waitState(YEX_INIT_BKG)) != 0)
            return code;
        yex_TruncDaemonStarted = 1;
        yex_osi_Invisible();
        yex_CacheTruncateDaemon();
        return 0;
    case CALLOP_CHECK_SERVER_DAEMON:
        yex_osi_Invisible();
        yex_CheckServerDaemon();
        return 0;
    case CALLOP_ADD_CELL:
        return addCellCall(a2, a3, a4, a5);
    case CALLOP_CACHE_INIT: {
        if (cacheInitDone)
            return 0;
        if ((code = waitState(YEX_INIT_DAEMON)) != 0 || cacheInitDone)
            return code;
        cacheInitDone = 1;
        struct CacheParams cparms;
        copyIn(&cparms, a2, sizeof cparms);
        yex_icl_InitCMSets();
        yex_setTime = cparms.setTimeFlag;
        return yex_CacheInit(cparms.cacheScaches, cparms.cacheFiles, cparms.cacheBlocks, cparms.cacheDcaches,
                             cparms.cacheVolumes, cparms.chunkSize, cparms.memCacheFlag, cparms.inodes,
                             cparms.users);
    }
    case CALLOP_CACHE_INFO:
    case CALLOP_VOLUME_INFO:
    case CALLOP_CACHE_FILE: {
        if ((code = waitState(YEX_INIT_DAEMON)) != 0)
            return code;
        // The memory cache keeps no files: its volume records live in
        // memory, and a path here would be opened as a disk file.
        if (opcode != CALLOP_CACHE_FILE && cacheDiskType == YEX_FCACHE_TYPE_MEM)
            return EINVAL;
        char *path = static_cast<char *>(osi_AllocSmallSpace(YEX_SMALLOCSIZ));
        copyInString(path, a2, YEX_SMALLOCSIZ);
        if (opcode == CALLOP_CACHE_INFO)
            code = yex_InitCacheInfo(path);
        else if (opcode == CALLOP_VOLUME_INFO)
            code = yex_InitVolumeInfo(path);
        else
            code = yex_InitCacheFile(path, 0);
        osi_FreeSmallSpace(path);
        return code;
    }
    case CALLOP_CACHE_FILE_INODE:
        if ((code = waitState(YEX_INIT_DAEMON)) != 0)
            return code;
        return yex_InitCacheFile(nullptr, (int32_t)a2);
    case CALLOP_LOG_FILE:
        return waitState(YEX_INIT_DAEMON);
    case CALLOP_ROOT_VOLUME:
        if ((code = waitState(YEX_INIT_DAEMON)) != 0)
            return code;
        if (a2)
            copyInString(yex_rootVolumeName, a2, sizeof yex_rootVolumeName);
        return 0;
    case CALLOP_ADVISE_ADDRESSES:
        return adviseAddrsCall(a2, a3, a4, a5);
    case CALLOP_SYNCHRONOUS_CLOSES:
        yex_SynchronousCloses = 'S';
        return 0;
    case CALLOP_RXEVENT_DAEMON:
        if ((code = waitState(YEX_INIT_DAEMON)) != 0)
            return code;
        yex_RxEventRunning = 1;
        yex_osi_Invisible();
        yex_rxevent_daemon();
        yex_RxEventRunning = 0;
        return 0;
    case CALLOP_GET_MTU: {
        int32_t zero = 0;
        copyOut(a3, &zero, sizeof zero);
        return 0;
    }
    case CALLOP_ADD_CELL2:
        return addCell2Call(a2, a3, a4, a5);
    case CALLOP_YEXDB_HANDLER:
        return yexdbCall(a2, a3, a4);
    case CALLOP_SET_DYNROOT:
        return yex_SetDynrootEnable((int)a2);
    case CALLOP_ADD_CELL_ALIAS:
        return addAliasCall(a2, a3);
    case CALLOP_GET_MASK: {
        int i = rxi_Findcbi((uint32_t)a2);
        if (i < 0)
            return -EPERM;
        int32_t mask = yex_cb_interface.subnetmask[i];
        copyOut(a3, &mask, sizeof mask);
        return 0;
    }
    case CALLOP_RX_LISTENER:
        return rxListenerCall(a2, a3, a4);
    case CALLOP_GO:
        return goCall(a2);
    case CALLOP_SHUTDOWN:
        if (yex_globalVFS) {
            yex_warn("YEX isn't unmounted yet! Call aborted\n");
            return EACCES;
        }
        yex_shutdown();
        return 0;
    default:
        return EINVAL;
    }
}
} // namespace

int yex_syscall_call(long opcode, long a2, long a3, long a4, long a5, long a6)
{
    if (opcode != CALLOP_GET_MTU && opcode != CALLOP_GET_MASK && !yex_osi_suser(nullptr))
        return -EPERM;
    YEX_GLOCK();
    YEX_STATCNT(syscall_call);
    int code = callLocked(opcode, a2, a3, a4, a5, a6);
    YEX_GUNLOCK();
    return code;
}

int yex_InitSetup(int)
{
    YEX_STATCNT(InitSetup);
    yex_InitStats();
    memset(yex_zeros, 0, sizeof yex_zeros);
    rx_extraPackets = 80;
    int code = rx_Init(htons(YEX_CALLBACK_PORT));
    if (code) {
        printk("YEX: RX failed to initialize.\n");
        return code;
    }
    rx_connDeadTime = 50;
    yex_ResourceInit();
    return 0;
}

int yex_CheckInit(void)
{
    YEX_STATCNT(CheckInit);
    if (yex_initState <= YEX_INIT_BKG)
        return ENXIO;
    while (yex_initState < YEX_INIT_NOROOT) {
        if (yex_shuttingdown)
            return ENXIO;
        yex_osi_Sleep(&yex_initState);
    }
    // Looked at again after the wait: the first cycle may have found no
    // root volume.
    if (yex_initState == YEX_INIT_NOROOT)
        return ETIMEDOUT;
    return 0;
}

void yex_shutdown(void)
{
    if (shutdownDone)
        return;
    shutdownDone = 1;
    YEX_STATCNT(shutdown);
    yex_shuttingdown = 1;
    // Start-up calls still waiting for their level give up.
    yex_osi_Wakeup(&yex_initState);
    yex_osi_Wakeup(&yex_RX_Running);
    yex_warn("WARM ");
    yex_warn("shutting down of: CB... ");

    // Each stage waits for its own thread; a thread that never started is
    // passed over, so that the sequence always ends.
    yex_SetTermState(YEX_TERM_CBSERVER);
    if (yex_CBServerRunning) {
        rx_WakeupServerProcs();
        sleepWhileStage(YEX_TERM_CBSERVER);
    } else {
        yex_SetTermState(YEX_TERM_DAEMON);
    }

    yex_warn("yex... ");
    if (yex_DaemonRunning) {
        while (yex_termState == YEX_TERM_DAEMON) {
            yex_osi_CancelWait(&YEX_WaitHandler);
            yex_osi_Wakeup(&yex_initState);
            yex_osi_Sleep(&yex_termState);
        }
    } else {
        yex_SetTermState(yex_CheckServerDaemonStarted ? YEX_TERM_CHECKSERVER : YEX_TERM_BKG);
    }
    if (yex_CheckServerDaemonStarted && yex_termState == YEX_TERM_CHECKSERVER) {
        while (yex_termState == YEX_TERM_CHECKSERVER) {
            yex_osi_CancelWait(&YEX_CSWaitHandler);
            yex_osi_Wakeup(&yex_initState);
            yex_osi_Sleep(&yex_termState);
        }
    } else if (yex_termState == YEX_TERM_CHECKSERVER) {
        yex_SetTermState(YEX_TERM_BKG);
    }

    yex_warn("BkG... ");
    if (yex_nbrs > 0) {
        while (yex_termState == YEX_TERM_BKG) {
            yex_osi_Wakeup(&yex_brsDaemons);
            yex_osi_Sleep(&yex_termState);
        }
    } else {
        yex_SetTermState(YEX_TERM_CTRUNC);
    }

    yex_warn("CTrunc... ");
    if (yex_TruncDaemonStarted) {
        while (yex_termState == YEX_TERM_CTRUNC) {
            yex_osi_Wakeup(&yex_TruncateDaemonWake);
            yex_osi_Sleep(&yex_termState);
        }
    } else {
        yex_SetTermState(YEX_TERM_YEXDB);
    }

    yex_warn("YEXDB... ");
    yex_StopYexdb();
    sleepWhileStage(YEX_TERM_YEXDB);

    yex_warn("RxEvent... ");
    if (yex_RxEventRunning)
        sleepWhileStage(YEX_TERM_RXEVENT);
    else
        yex_SetTermState(YEX_TERM_RXLISTENER);

    yex_warn("RxListener... ");
    yex_osi_UnmaskRxkSignals();
    osi_StopListener();
    if (yex_ListenerRunning)
        sleepWhileStage(YEX_TERM_RXLISTENER);
    else
        yex_SetTermState(YEX_TERM_DONE);

    yex_warn("\n");
    if (yex_cacheInodep) {
        osi_UFSClose(yex_cacheInodep);
        yex_cacheInodep = nullptr;
    }
}
