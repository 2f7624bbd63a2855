// The cache manager's records of cells and servers, users and tokens,
// connections and volumes, with the entry points that find, make and
// release them. The rest of the cache manager (status cache, data
// cache, callbacks, the vnode layer) build on these records.
//
// Every remote call runs in one loop:
//
//     do {
//         tc = yex_Conn(&fid, &treq, SHARED_LOCK);   // or ConnByHost / ConnByMHosts
//         if (tc) {
//             osi_GlockDropped g;
//             code = RXYEX_Something(tc->id, ...);
//         } else
//             code = -1;
//     } while (yex_Analyze(tc, code, &fid, &treq, YEX_STATS_FS_RPCIDX_..., SHARED_LOCK, NULL));
//     code = yex_CheckCode(code, &treq, site);
//
// yex_Analyze always releases the connection it is given.
#pragma once
#include "yex_osi.h"
#include "yex_trace.h"

#include "fsint/vlint.h"
#include "fsint/yexint.h"
#include "rx/rx.h"
#include "rx/rx_kcommon.h"

// ---- Records shared with the rest of the cache manager ----

// A file's identity: cell number (1 the primary cell) and the file-server
// fid. The status cache keys its entries by it.
struct CellFid {
    int32_t Cell;
    struct YEXFid Fid;
};
static_assert(sizeof(struct CellFid) == 16, "CellFid is 16 bytes");

// A queued callback return (the status cache fills and sends them).
struct CBR {
    struct CBR *next;
    struct YEXFid fid;
};
static_assert(sizeof(struct CBR) == 16, "CBR is 16 bytes");

// The clear part of a token, as the token control operations carry it.
struct ClearToken {
    int32_t AuthHandle;      // key version
    char HandShakeKey[8];    // the session key
    int32_t TarnId;          // the user's id at the file servers
    int32_t BeginTimestamp;
    int32_t EndTimestamp;
};
static_assert(sizeof(struct ClearToken) == 24, "ClearToken is 24 bytes");

// A service that re-exports the file system. Nothing registers one; the
// user records call the hold and release operations of one they share.
struct Exporter;
struct ExporterOps {
    int (*export_reqhandler)(void);
    void (*export_hold)(struct Exporter *exp);
    void (*export_rele)(struct Exporter *exp);
};
struct Exporter {
    struct Exporter *exp_next;
    struct ExporterOps *exp_op;
    int32_t exp_states;
    int16_t exp_type;
    int32_t exp_data[4];
};

// ---- Cells and servers ----

#define YEX_MAXCELLHOSTS 8
#define YEX_FSPORT 7000
#define YEX_VLPORT 7003

struct yex_q {
    struct yex_q *next, *prev;
};

struct server;
struct srvAddr;
struct Conn;
struct User;

struct Cell {
    struct yex_q lruq;                               // position in CellLRU
    int32_t cellNum;                                 // 1 for the primary cell
    char *cellName;
    struct server *cellHosts[YEX_MAXCELLHOSTS];      // VL servers, best first
    struct Cell *lcellp;                             // partner of a linked pair
    uint16_t fsport;                                 // network order
    uint16_t vlport;                                 // network order
    uint16_t states;
    int16_t cellIndex;                               // dense creation index
    int32_t timeout;                                 // helper-learned expiry; 0 static
    char *realName;                                  // an alias: the cell it stands for
};
#define CPrimary 1
#define CNoSUID 2
#define CHasVolRef 0x10   // a VL server of the cell answered a volume lookup
#define CLinkedCell 0x20
#define CAlias 0x40

struct server {
    struct yexUUID sr_uuid;        // multihomed servers known by UUID
    int32_t sr_addr_uniquifier;
    struct server *next;           // hash chain
    struct Cell *cell;
    struct CBR *cbrs;              // queued callback returns
    int32_t activationTime;
    int32_t lastDowntimeStart;
    int32_t numDowntimeIncidents;
    int32_t sumOfDowntimes;
    struct srvAddr *addr;          // sorted by rank, best first
    uint8_t flags;
};
#define SRVR_ACTIVATED 1
#define SNO_LHOSTS 4       // answers only the first VL entry form
#define SYES_LHOSTS 8      // answers the second form
#define SVLSRV_UUID 0x10   // answers the third form
#define SRVR_ISDOWN 0x20
// SRVR_MULTIHOMED (0x40) comes with yex_osi.h
#define SRVR_ISGONE 0x80   // dropped from its cell's VL servers
static_assert(SRVR_ISDOWN == SRVR_ALLDOWN, "one down flag");

struct srvAddr {
    struct srvAddr *next_bkt;      // hash chain
    struct srvAddr *next_sa;       // next address of the same server
    struct server *server;
    struct Conn *conns;
    uint32_t sa_ip;                // network order
    uint16_t sa_iprank;            // lower is better
    uint16_t sa_portal;            // network order
    uint8_t sa_flags;
};
#define SRVADDR_MH 1
#define SRVADDR_ISDOWN 0x20
#define SRVADDR_NOUSE 0x40

#define NSERVERS 16
#define SHash(ip) ((ntohl(ip)) & (NSERVERS - 1))
#define SHash_UUID(uuidp) (yex_uuid_hash(uuidp) % NSERVERS)

extern struct Lock yex_xcell, yex_xserver, yex_xsrvAddr;
extern struct yex_q CellLRU;
extern struct Cell *yex_rootcell;
extern int32_t yex_rootCellIndex;
extern int32_t yex_nextCellNum;
extern int32_t yex_cellindex;
extern struct server *yex_servers[NSERVERS];
extern struct srvAddr *yex_srvAddrs[NSERVERS];
extern struct server *yex_setTimeHost;
extern int32_t yex_totalServers, yex_totalSrvAddrs;
extern int32_t yex_setTime;
extern int32_t PROBE_INTERVAL; // seconds between probes of servers down (180)

int yex_NewCell(const char *acellName, const uint32_t *acellHosts, int aflags, const char *linkedcname,
                int32_t fsport, int32_t vlport, int32_t timeout, const char *aliasFor);
struct Cell *yex_GetCell(int32_t acell, int32_t locktype);
struct Cell *yex_GetCellNoLock(int32_t acell, int32_t locktype);
struct Cell *yex_GetCellByIndex(int32_t cellindex, int32_t locktype, int refresh);
struct Cell *yex_GetCellByName(const char *acellName, int32_t locktype);
struct Cell *yex_GetCellByName2(const char *acellName, int32_t locktype, int trydns);
void yex_RefreshCell(struct Cell *ac);
void yex_RemoveCellEntry(struct server *srvp);
int yex_strcasecmp(const char *s1, const char *s2);

// The cell-lookup helper of the cache daemon. The answer block: number of
// hosts, time to live in seconds (0: no expiry), then the hosts (network
// order; at most the first 8 are taken).
#define YEXDB_ANSWER_WORDS (2 + YEX_MAXCELLHOSTS)
// How long a lookup waits for the helper's answer before it takes the
// helper for gone (until it calls again).
#define YEXDB_WAIT_SECONDS 60
int yex_GetCellHostsFromDns(const char *acellName, uint32_t *acellHosts, int32_t *timeout, char **realName);
int yex_YexdbHandler(char *acellName, int32_t acellNameLen, int32_t *kernelMsg);
void yex_StopYexdb(void);
int yex_YexdbPresent(void);

struct server *yex_GetServer(const uint32_t *aserverp, int32_t nservers, int32_t acell, uint16_t aport,
                             int32_t locktype, const struct yexUUID *uuidp, int32_t addr_uniquifier);
// The same with the cell as a record, for callers that hold yex_xcell.
struct server *yexi_GetServer(const uint32_t *aserverp, int32_t nservers, struct Cell *tcell, uint16_t aport,
                              const struct yexUUID *uuidp, int32_t addr_uniquifier);
struct server *yex_FindServer(uint32_t aserver, uint16_t aport, const struct yexUUID *uuidp, int32_t locktype);
void yex_SortOneServer(struct server *asp);
void yex_SortServers(struct server *aservers[], int count);
void yex_SetServerPrefs(struct srvAddr *sa);
void yexi_SetServerIPRank(struct srvAddr *sa, uint32_t addr, uint32_t subnetmask);
void yex_MarkServerUpOrDown(struct srvAddr *sa, int a_isDown);
void yex_ServerDown(struct srvAddr *sa);
void yex_ActivateServer(struct srvAddr *sap);
void yex_CheckServers(int adown, struct Cell *acellp);
void CheckVLServer(struct srvAddr *sa, struct Req *areq);
int HaveCallBacksFrom(struct server *aserver);
void yex_FlushServer(struct server *srvp);
void yex_RemoveSrvAddr(struct srvAddr *sap);
void yex_CountServers(void);
void print_internet_address(const char *preamble, struct srvAddr *sa, const char *postamble, int flag);

// ---- Users and the access cache ----

#define NUSERS 16
#define UHash(auid) ((auid) & (NUSERS - 1))

struct User {
    struct User *next;
    int32_t uid;                 // a PAG or the real uid
    int32_t cell;                // -1: not yet bound
    int32_t vid;                 // server-side id; -1 no usable token
    int16_t refCount;
    uint8_t states;
    int32_t tokenTime;
    int32_t stLen;               // ticket length
    char *stp;                   // the ticket
    struct ClearToken ct;
    struct Exporter *exporter;
};
#define UHasTokens 1
#define UTokensBad 2
#define UPrimary 4
#define UNeedsReset 8
#define UPAGCounted 0x10

struct Axs {
    int32_t uid;
    uint32_t axess;
    struct Axs *next;
};
static_assert(sizeof(struct Axs) == 12, "Axs is 12 bytes");
#define NAXSs 83

extern struct Lock yex_xuser, yex_xaxs;
extern struct User *yex_users[NUSERS];
extern struct Axs *yex_axsfreelist;
extern int32_t yex_xaxscnt;

struct User *yex_GetUser(int32_t auid, int32_t acell, int32_t locktype);
struct User *yex_FindUser(int32_t auid, int32_t acell, int32_t locktype);
void yex_PutUser(struct User *au, int32_t locktype);
void yex_SetPrimary(struct User *au, int aflag);
void yex_ResetUserConns(struct User *auser);
void yex_ResetAccessCache(int32_t uid, int alock);
void yex_CheckTokenCache(void);
void yex_GCUserData(int aforce);
void RemoveUserConns(struct User *au);
void yex_ComputePAGStats(void);
// What the token control operation stores into a record: the server-side
// id, a fresh copy of the ticket (the old copy wiped and freed), the clear
// token, the has-tokens state, the primary mark, the token time; then
// every connection of the user is reset. 0, or ENOMEM without memory for
// the ticket (the record is then left as it was).
int yex_SetUserToken(struct User *tu, const struct ClearToken *ct, const char *ticket, int32_t ticketLen,
                     int primaryFlag);

struct Axs *yex_SlowFindAxs(struct Axs **cachep, int32_t id);
struct Axs *axs_Alloc(void);
void yex_RemoveAxs(struct Axs **headp, struct Axs *axsp);
void yex_FreeAllAxs(struct Axs **headp);
void shutdown_xscache(void);
// A lookup of the head first, the list only when it differs.
static inline struct Axs *yex_FindAxs(struct Axs **cachep, int32_t id)
{
    if (*cachep && (*cachep)->uid == id)
        return *cachep;
    return yex_SlowFindAxs(cachep, id);
}

// ---- Connections and error analysis ----

struct Conn {
    struct Conn *next;
    struct User *user;
    struct RxConnection *id;
    struct srvAddr *srvr;
    int16_t refCount;
    uint16_t port;               // network order
    uint8_t forceConnectFS;      // remake the Rx connection before its next use
};

// States of a volume's server slots.
#define YEX_SITE_NOTBUSY 0     // 0 to 6 usable, lower preferred
#define YEX_SITE_ENDNOTBUSY 6
#define YEX_SITE_RDBUSY 7
#define YEX_SITE_RDWRBUSY 8
#define YEX_SITE_OFFLINE 9

// Per-RPC error counters (the cache manager's own call index; VL lookups
// pass -1 and count nothing).
enum {
    YEX_STATS_ERR_SERVER = 0,
    YEX_STATS_ERR_NETWORK = 1,
    YEX_STATS_ERR_PROTECTION = 2,
    YEX_STATS_ERR_VOLUME = 3,
    YEX_STATS_ERR_VOLUMEBUSY = 4,
    YEX_STATS_ERR_OTHER = 5,
    YEX_STATS_ERR_KINDS = 6,
};
#define YEX_RPC_ERRS_WORD 450  // 29 RPC kinds x 6 counters in the full block
int32_t *yex_RPCErrors(int op);

// Server answers the decision tells apart.
#define YEX_VNOVNODE 102
#define YEX_RXKAD_EXPIRED 19270409

extern struct Lock yex_xconn, yex_xinterface;
extern int32_t cryptall;
extern int32_t yex_BusyWaitPeriod;
extern int32_t hm_retry_int, hm_retry_RO, hm_retry_RW;
// Requests in a hard-mount wait (also the address they sleep on): a probe
// that finds a file server back up wakes them.
extern int32_t yex_hmWaiters;
extern int32_t VNOSERVERS;

struct Conn *yex_Conn(struct CellFid *afid, struct Req *areq, int32_t locktype);
struct Conn *yex_ConnBySA(struct srvAddr *sap, uint16_t aport, int32_t acell, struct User *tu,
                          int force_if_down, int create, int32_t locktype);
struct Conn *yex_ConnByHost(struct server *aserver, uint16_t aport, int32_t acell, struct Req *areq,
                            int force_if_down, int32_t locktype);
struct Conn *yex_ConnByMHosts(struct server *ahosts[], uint16_t aport, int32_t acell, struct Req *areq,
                              int32_t locktype);
void yex_PutConn(struct Conn *ac, int32_t locktype);
void ForceNewConnections(struct srvAddr *sap);
int yex_Analyze(struct Conn *aconn, int32_t acode, struct CellFid *afid, struct Req *areq, int op,
                int32_t locktype, struct Cell *cellp);
int VLDB_Same(struct CellFid *afid, struct Req *areq);
int yex_CheckCode(int32_t acode, struct Req *areq, int where);
void yex_FinalizeReq(struct Req *areq);
void yex_CopyError(struct Req *afrom, struct Req *ato);

// ---- Volumes ----

#define NVOLS 64
#define VHash(avol) ((avol) & (NVOLS - 1))
#define YEX_MAXHOSTS 13
#define YEX_MAXVOLNAME 65
#define NFENTRIES 256
#define FVHash(acell, avol) (((acell) + (avol)) & (NFENTRIES - 1))

struct Volume {
    struct Volume *next;
    int32_t cell;
    struct Lock lock;
    uint32_t volume;
    char *name;
    struct server *serverHost[YEX_MAXHOSTS];
    int32_t status[YEX_MAXHOSTS];    // states of the sites (YEX_SITE_*)
    struct CellFid dotdot;           // the directory holding the mount point
    struct CellFid mtpoint;          // the mount point the volume was entered by
    uint32_t rootVnode, rootUnique;
    uint32_t roVol;
    uint32_t backVol;
    uint32_t rwVol;
    int32_t accessTime;
    int32_t vtix;                    // record of the volume info file; -1 none
    int32_t copyDate;                // not used here
    uint32_t expireTime;             // latest callback expiry of the volume's files
    int16_t refCount;
    uint8_t states;
};
#define VRO 1
#define VRecheck 2
#define VBackup 4
#define VForeign 8

// A volume's record in the volume info file (host byte order).
struct FVolume {
    int32_t cell;
    uint32_t volume;
    int32_t next;                    // next record of the same chain; 0 ends it
    struct CellFid dotdot;
    struct CellFid mtpoint;
    uint32_t rootVnode, rootUnique;
};
static_assert(sizeof(struct FVolume) == 52, "FVolume is 52 bytes");

// Entry forms of the VL interface.
#define YEX_VLENTRY_O 0   // vldbentry, 8 sites
#define YEX_VLENTRY_N 1   // nvldbentry, 13 sites
#define YEX_VLENTRY_U 2   // uvldbentry, 13 sites, servers by UUID
// Addresses taken from one server's address list: a VL server lists no
// more for one host.
#define YEX_MAXADDRSPERSERVER 16

extern struct Lock yex_xvolume;
extern struct Volume *yex_volumes[NVOLS];
extern struct Volume *yex_freeVolList;
extern struct Volume *yex_Initial_freeVolList;
extern int32_t yex_volCounter;
extern int32_t fvTable[NFENTRIES];
extern struct FVolume staticFVolume;
extern int32_t yex_FVIndex;
extern uint32_t volumeInode;
extern int32_t yex_volumeCount;   // records in the pool

struct Volume *yex_FindVolume(struct CellFid *afid, int32_t locktype);
struct Volume *yex_GetVolume(struct CellFid *afid, struct Req *areq, int32_t locktype);
struct Volume *yex_GetVolumeByName(const char *aname, int32_t acell, int agood, struct Req *areq,
                                   int32_t locktype);
struct Volume *yex_NewVolumeByName(const char *aname, int32_t acell, int agood, struct Req *areq,
                                   int32_t locktype);
struct Volume *yex_SetupVolume(int32_t volid, const char *aname, void *ve, struct Cell *tcell, int agood,
                               int32_t type, struct Req *areq);
void InstallVolumeEntry(struct Volume *av, struct vldbentry *ve, int acell);
void InstallNVolumeEntry(struct Volume *av, struct nvldbentry *ve, int acell);
void InstallUVolumeEntry(struct Volume *av, struct uvldbentry *ve, int acell, struct Cell *tcell,
                         struct Req *areq);
struct Volume *yex_NewDynrootVolume(struct CellFid *dynrootFid);
void yex_ResetVolumeInfo(struct Volume *tv);
void yex_ResetVolumes(struct server *srvp);
void yex_CheckVolumeNames(int flags);
uint32_t yex_vtoi(const char *aname);
int inVolList(struct CellFid *fid, int32_t nvols, const uint32_t *vID, const int32_t *cID);
struct Volume *yex_UFSGetVolSlot(void);
struct Volume *yex_MemGetVolSlot(void);
void yex_PutVolume(struct Volume *tv, int32_t locktype);
// One VL entry lookup on a connection, in the form the server is known to
// answer (learning it on the way): 0 or the call's error; *type the form.
int32_t yexi_VLGetEntry(struct Conn *tconn, const char *aname, void *ve, int *type);
// The retry loop of a VL entry lookup over the cell's VL servers (with a
// pause in ms before each try when asked): 0 or the last error.
int32_t yexi_VLLookup(struct Cell *tcell, const char *aname, void *ve, int *type, struct Req *treq, int32_t pause);
// Installs an entry of any form into a record (the caller holds its lock).
void yexi_InstallEntry(struct Volume *tv, void *ve, int type, struct Cell *tcell, struct Req *areq);
// Servers of a third-form entry named by UUID and not yet known are asked
// of the VL servers (no lock held); a final failure marks areq's volume
// error, and the install then stops at that site.
void yexi_LearnUUIDServers(struct uvldbentry *ve, struct Cell *tcell, struct Req *areq);
// The volume pool and the volume info file, made at cache start.
void yex_InitVolumePool(int32_t nvolumes);
int yex_InitVolumeInfo(char *afile);
void shutdown_volume(void);
// The checks of yex_CheckVolumeNames
#define YEX_VOLCHECK_EXPIRED 1
#define YEX_VOLCHECK_BUSY 2
#define YEX_VOLCHECK_MTPTS 4
#define YEX_VOLCHECK_FORCE 8

// ---- Waits and statistics ----

// Every wait of the retry loop. A test may point the hook elsewhere (to
// move the stand-in clock instead of sleeping).
extern int (*yex_cmWaitHook)(int32_t ms);
int yex_CMWait(int32_t ms);
// The same wait, ended early by a wake-up of event.
int yex_CMWaitFor(void *event, int32_t ms);
// Strings of the records: a copy (NULL without memory), freed by its length.
char *yexi_strdup(const char *s);
void yexi_strfree(char *s);

// Words of the performance block kept here.
enum {
    YEX_PERF_CELLS_VISIBLE = 6,
    YEX_PERF_CELLS_CONTACTED = 7,
    YEX_PERF_SRV_CHAIN = 8,       // longest server hash chain
    YEX_PERF_SRV_CHAIN_HWM = 9,
    YEX_PERF_PAG_CREATED = 10,
    YEX_PERF_PAG_UIDS = 11,       // distinct uids with a server-side id
    YEX_PERF_PAG_RECORDS = 12,    // their records
    YEX_PERF_PAG_TOKENS = 13,     // of those, with a usable token
    YEX_PERF_PAG_NOTOKENS = 14,
    YEX_PERF_PAG_MAXPERUID = 15,
    YEX_PERF_PAG_MAXPERUID_HWM = 16,
    YEX_PERF_PAG_CHAIN = 17,      // longest user hash chain
    YEX_PERF_PAG_CHAIN_HWM = 18,
    YEX_PERF_SRVSTATS = 50,       // four blocks of server statistics
};
// The four classes of servers and the words of each block.
enum {
    YEX_SRVCLASS_FS_PRIMARY = 0,
    YEX_SRVCLASS_VL_PRIMARY = 1,
    YEX_SRVCLASS_FS_OTHER = 2,
    YEX_SRVCLASS_VL_OTHER = 3,
};
enum {
    YEX_SS_RECORDS = 0,
    YEX_SS_UP = 1,
    YEX_SS_DOWN = 2,
    YEX_SS_SPARE = 3,
    YEX_SS_UPTIME_SUM = 4,
    YEX_SS_UPTIME_MIN = 5,
    YEX_SS_UPTIME_MAX = 6,
    YEX_SS_DOWN_INCIDENTS = 7,
    YEX_SS_NEVER_DOWN = 8,
    YEX_SS_DOWNTIME_SUM = 9,
    YEX_SS_DOWNTIME_MIN = 10,
    YEX_SS_DOWNTIME_MAX = 11,
    YEX_SS_DOWNTIME_BUCKETS = 12, // 7: up to 600, 1800, 3600, 7200, 14400, 28800 s, more
    YEX_SS_DOWNCOUNT_BUCKETS = 19, // 6: 0, 1, 2-5, 6-10, 11-50, more down periods
    YEX_SS_WORDS = 25,
};
int32_t *yex_ServerStats(int srvclass);

// Call counters of the functions here in yex_cmstats.
enum {
    YEX_CS_NewCell = 10,
    YEX_CS_GetCell,
    YEX_CS_GetCellByIndex,
    YEX_CS_GetCellByName,
    YEX_CS_RefreshCell,
    YEX_CS_RemoveCellEntry,
    YEX_CS_GetCellHostsFromDns,
    YEX_CS_YexdbHandler,
    YEX_CS_GetServer,
    YEX_CS_FindServer,
    YEX_CS_SortServers,
    YEX_CS_SetServerPrefs,
    YEX_CS_MarkServerUpOrDown,
    YEX_CS_ServerDown,
    YEX_CS_ActivateServer,
    YEX_CS_CheckServers,
    YEX_CS_FlushServer,
    YEX_CS_CountServers,
    YEX_CS_GetUser,
    YEX_CS_FindUser,
    YEX_CS_PutUser,
    YEX_CS_SetPrimary,
    YEX_CS_ResetUserConns,
    YEX_CS_CheckTokenCache,
    YEX_CS_GCUserData,
    YEX_CS_ComputePAGStats,
    YEX_CS_AxsAlloc,
    YEX_CS_Conn,
    YEX_CS_ConnBySA,
    YEX_CS_ConnByHost,
    YEX_CS_ConnByMHosts,
    YEX_CS_PutConn,
    YEX_CS_Analyze,
    YEX_CS_VLDB_Same,
    YEX_CS_CheckCode,
    YEX_CS_FindVolume,
    YEX_CS_GetVolume,
    YEX_CS_GetVolumeByName,
    YEX_CS_NewVolumeByName,
    YEX_CS_SetupVolume,
    YEX_CS_InstallVolumeEntry,
    YEX_CS_GetVolSlot,
    YEX_CS_ResetVolumeInfo,
    YEX_CS_CheckVolumeNames,
};
#define YEX_STATCNT(f) (yex_cmstats[YEX_CS_##f]++)

// Trace points of these records.
#define CM_TRACE_ANALYZE (CM_TRACE_BASE + 64)
#define CM_TRACE_CHECKCODE (CM_TRACE_BASE + 65)
#define CM_TRACE_GETVOL (CM_TRACE_BASE + 66)
#define CM_TRACE_SETTIME (CM_TRACE_BASE + 67)

// ---- What the status cache, callbacks, name cache and dynamic root supply ----
// (Until they land, yex_cm_seams.cpp holds what can be done today.)
extern struct Lock yex_xvcache, yex_xvcb;
void yex_FreeCBR(struct CBR *asp);
void yex_FlushServerCBs(struct server *srvp);
extern int32_t yex_dynrootEnable;
int yex_IsDynrootFid(struct CellFid *fidp);
int osi_dnlc_purge(void);
