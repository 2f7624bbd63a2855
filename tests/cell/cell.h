/* The test cell: in-memory volumes served by a file server (service 1) and
 * a volume-location server (service 52), with callback promises that it
 * breaks by calling the clients' callback service, and faults a test can
 * switch on.  One cell per process. */
#ifndef YEX_TESTS_CELL_CELL_H
#define YEX_TESTS_CELL_CELL_H

#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fsint/vlint.h"
#include "fsint/yexint.h"

/* error codes the cell answers with */
#define CELL_ENOENT 2
#define CELL_EACCES 13
#define CELL_EEXIST 17
#define CELL_ENOTDIR 20
#define CELL_EISDIR 21
#define CELL_EINVAL 22
#define CELL_EFBIG 27
#define CELL_ENOTEMPTY 39
#define CELL_VNOVNODE 102
#define CELL_VNOVOL 103
#define CELL_VOFFLINE 106
#define CELL_VBUSY 110
#define CELL_VRESTARTING (-100)

#define CELL_ALL_RIGHTS 0x7f
#define CELL_CALLBACK_SECONDS 7200

/* one change of a directory's names: added with a fid, or removed */
struct CellDirOp {
    bool add;
    std::string name;
    uint32_t vnode, unique;
};

struct CellFile {
    uint32_t vnode = 0, unique = 0;
    uint32_t type = YEX_FILE;
    uint32_t mode = 0644, owner = 0, group = 0, linkCount = 1;
    uint64_t dataVersion = 1;
    uint32_t clientModTime = 0, serverModTime = 0;
    uint32_t parentVnode = 0, parentUnique = 0;
    std::string data;                           /* file data, link contents */
    std::map<std::string, YEXFid> entries;      /* a directory's names */
    std::string acl;
    int32_t lockCount = 0;                      /* -1 write lock, >0 readers */
    /* rights: of anyone (-1: every right) and of the users named */
    int32_t anyRights = -1;
    std::map<uint32_t, uint32_t> userRights;
    /* a directory's changes in the order they were made (its layout, when
     * the cell keeps layouts) */
    std::vector<CellDirOp> dirOps;
    /* bytes a directory is served as instead of its names (damaged pages
     * for the clients' tests); empty: none */
    std::string dirImage;
};

struct CellVolume {
    std::string name;
    uint32_t rwId = 0, roId = 0, bkId = 0;
    std::map<uint32_t, CellFile> files;         /* by vnode */
    uint32_t nextDir = 3, nextFile = 2, nextUnique = 2;
    bool offline = false;
    std::vector<uint32_t> sites;                /* VL sites (host order); empty: this server */
    bool gone = false;                          /* moved away: this server answers 103 */
    /* the volume's status as clients set and read it */
    int32_t minQuota = 0, maxQuota = 5000;
    bool statusTexts = false;                   /* the three texts below replace the defaults */
    std::string statusName, offlineMsg, motd;
};

/* a client that holds promises: its address and callback port (network order) */
struct CellClient {
    uint32_t host;
    uint16_t port;
    bool operator<(const CellClient &o) const
    {
        return host != o.host ? host < o.host : port < o.port;
    }
};

struct CellFault {
    int32_t opcode;         /* -1: every call */
    int32_t code;           /* the abort code (0: none, only the delay) */
    int32_t count;          /* answers left; -1 for ever */
    int32_t delayMs;
};

/* Breaking a client's promises: the cell queues it and a breaker (set by
 * the process) delivers it; without one it is only counted. */
typedef std::function<int32_t(const CellClient &, const std::vector<YEXFid> &)> CellBreaker;
typedef std::function<void(const CellClient &)> CellRestartNotice;

struct Cell {
    std::mutex lock;
    std::map<uint32_t, CellVolume *> byId;      /* every id of every volume */
    std::map<std::string, CellVolume *> byName;
    std::vector<CellVolume *> volumes;
    uint32_t fsHost = 0;                        /* the file server, host order */
    struct yexUUID fsUuid;
    bool vlUseUuid = false;                     /* third-form entries name the server by UUID */
    uint32_t uuidAddrs = 1;                     /* addresses VL_GetAddrsU lists for it */
    std::map<uint64_t, std::set<CellClient>> promises;  /* by volume << 32 | vnode */
    std::vector<CellFault> faults;
    uint32_t restartUntilMs = 0;                /* answering -100 until then */
    bool restartHeld = false;                   /* answering -100 until released */
    std::set<CellClient> known;                 /* clients seen since the last restart */
    bool restarted = false;                     /* tell each client once, when it calls */
    std::vector<std::pair<CellClient, std::vector<YEXFid>>> breakQueue;
    int64_t breaksSent = 0, breaksFailed = 0;
    std::map<int32_t, int64_t> calls;           /* served, by opcode */
    uint32_t fixedTime = 0;                     /* GetTime answers this (0: the clock) */
    int64_t bySecurity[4] = {0, 0, 0, 0};       /* calls: unauthenticated, ticket class at 0, 1, 2 */
    /* fetch-data faults: the next cutCount calls send cutBytes of their
     * data and fail; the next lieCount calls announce lieLength bytes */
    int32_t fetchCutCount = 0, fetchCutBytes = 0;
    int32_t fetchLieCount = 0, fetchLieLength = 0;
    int32_t fetchBlocksCount = 0;               /* the next calls send their data in two blocks */
    /* the last fetch-data and store-data requests */
    int32_t lastFetchPos = -1, lastFetchLen = -1;
    int64_t lastStorePos = -1, lastStoreLen = -1, lastStoreFileLen = -1;
    /* the next call of an opcode first breaks the promises on a file and
     * waits until they were delivered */
    std::vector<std::pair<int32_t, YEXFid>> breakOn;
    std::vector<uint32_t> giveUps;              /* fids of each GiveUpCallBacks call */
    uint32_t promiseSeconds = CELL_CALLBACK_SECONDS;  /* the promises' length (0: none given) */
    YEXFid lastAclFid = {0, 0, 0};              /* the fid of the last FetchACL request */
    int32_t lockRefusal = 35;                   /* what a refused SetLock answers */
    bool holdBreaks = false;                    /* breaks stay queued, undelivered */
    /* bulk status calls served: (vnode of the first fid, fids asked about);
     * the next bulkExtraCount replies carry bulkExtra statuses more than asked */
    std::vector<std::pair<uint32_t, uint32_t>> bulkCalls;
    int32_t bulkExtraCount = 0, bulkExtra = 0;
    /* the next storeFailCount store-data calls read their data, then fail */
    int32_t storeFailCount = 0, storeFailCode = 0;
    uint8_t ticketKey[8] = {0};                 /* the server key of the ticket class */
};

/* the user of the call being served (-1: none, a control command) */
extern thread_local int64_t cell_caller;

extern Cell cell;

/* ---- the model (callers hold cell.lock, taken with RxHostLock) ---- */
/* forgets every volume, promise, fault and count */
void cell_Reset(void);
CellVolume *cell_NewVolume(const std::string &name, uint32_t rwId, uint32_t roId, uint32_t bkId);
CellVolume *cell_Volume(uint32_t id);
CellFile *cell_File(const YEXFid *fid, int32_t *code);
/* a path below the volume's root ("a/b/c"); NULL when absent */
CellFile *cell_Walk(CellVolume *v, const std::string &path);
/* makes a file, directory or link in dir; 0 or an error code */
int32_t cell_Create(CellVolume *v, CellFile *dir, const std::string &name, uint32_t type,
                    uint32_t mode, const std::string &contents, CellFile **made);
int32_t cell_Remove(CellVolume *v, CellFile *dir, const std::string &name, int wantDir);
void cell_FillStatus(const CellFile *f, struct YEXFetchStatus *st);
void cell_ApplyStore(CellFile *f, const struct YEXStoreStatus *ss);
void cell_Touch(CellFile *f);
/* a directory's name added (replacing one of that name) or removed, its
 * change recorded */
void cell_DirEnter(CellFile *dir, const std::string &name, const YEXFid &fid);
void cell_DirForget(CellFile *dir, const std::string &name);
/* the rights of the caller of the call being served */
uint32_t cell_CallerRights(const CellFile *f);
/* a directory's contents in the directory format */
std::string cell_DirBytes(const CellFile *dir);
/* directories are laid out as the changes that made them placed their
 * names (as a client's edited copy is), not rebuilt in name order */
extern bool cell_dirKeepLayout;

/* ---- promises ---- */
void cell_Promise(const YEXFid *fid, const CellClient &c, struct YEXCallBack *cb);
/* breaks the promises on fid of every client but except (NULL: all) */
void cell_Break(const YEXFid *fid, const CellClient *except);
void cell_Forget(const YEXFid *fid, const CellClient &c);
/* takes the queued breaks (the breaker runs them without the lock) */
std::vector<std::pair<CellClient, std::vector<YEXFid>>> cell_TakeBreaks(void);

/* ---- faults and restarts ---- */
void cell_AddFault(const CellFault &f);
/* as a server that restarts: -100 to every call for ms, every promise
 * forgotten, and each client told when it next calls */
void cell_Restart(uint32_t ms);
/* the same until cell_EndRestart: a restart as slow as the test makes it */
void cell_HoldRestart(void);
void cell_EndRestart(void);
/* the fault to answer this opcode with, after its delay: 0 none */
int32_t cell_CheckFault(int32_t opcode, int32_t *delayMs);

/* ---- the services ---- */
int32_t cell_FS_ExecuteRequest(RxCall *call);
int32_t cell_VL_ExecuteRequest(RxCall *call);
/* the client a call came from (its callback port) */
CellClient cell_CallClient(RxCall *call);
/* counts a call, notes its client, waits out a delay: the fault's code or 0 */
int32_t cell_Admit(RxCall *call, int32_t op);
/* reads the opcode, admits the call and runs the stub pick gives */
int32_t cell_Dispatch(RxCall *call, rxstub_serverproc (*pick)(int32_t op));

/* ---- the callback interface, client side (the cell and tests call it) ---- */
int32_t CELLCB_CallBack(RxConnection *conn, const struct YEXCBFids *fids, const struct YEXCBs *cbs);
int32_t CELLCB_InitCallBackState3(RxConnection *conn, const struct yexUUID *serverUuid);
int32_t CELLCB_Probe(RxConnection *conn);
int32_t CELLCB_GetLock(RxConnection *conn, int32_t index, struct YEXDBLock *lock);
int32_t CELLCB_GetCE(RxConnection *conn, int32_t index, struct YEXDBCacheEntry *ce);
int32_t CELLCB_WhoAreYou(RxConnection *conn, struct interfaceAddr *addr);
int32_t CELLCB_ProbeUuid(RxConnection *conn, const struct yexUUID *uuid);
int32_t CELLCB_GetCellServDB(RxConnection *conn, int32_t index, char **name, int32_t *hosts);
int32_t CELLCB_GetLocalCell(RxConnection *conn, char **name);
int32_t CELLCB_GetCacheConfig(RxConnection *conn, uint32_t version, uint32_t *serverVersion,
                              uint32_t *count, struct cacheConfig *config);

#endif
