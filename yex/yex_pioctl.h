// Control operations: system call 137 code 20 and the ioctl on an open
// file of the file system. A tool names a command (group and index), an
// optional path and a 12-byte block with an input and an output buffer;
// the command's handler works on the cache manager's records.
#pragma once
#include "yex_cm.h"
#include "yex_daemon.h"
#include "yex_vcache.h"

// The caller's control block (i386 pointers).
struct yex_ioctl {
    uint32_t in;      // input buffer
    uint32_t out;     // output buffer
    int16_t in_size;  // 0 or less: nothing is read
    int16_t out_size; // 0 or less: nothing is written
};
static_assert(sizeof(struct yex_ioctl) == 12, "the control block is 12 bytes");

// Command words: _IOW(group, index, 12-byte block). Only the low 16 bits
// count.
#define YEX_PIOCTL_GROUP(com) (((com) >> 8) & 0xff)
#define YEX_PIOCTL_INDEX(com) ((com) & 0xff)
#define YEX_VIOCTL(id) ((unsigned int)(0x40000000u | (12u << 16) | ('V' << 8) | (id)))
#define YEX_CIOCTL(id) ((unsigned int)(0x40000000u | (12u << 16) | ('C' << 8) | (id)))

// in_size and the bytes copied out stay below this + 1.
#define PIOCTL_MAX_SIZE 1349

// The token record's fixed parts (see docs/pioctl.md for the layout).
#define YEX_MAXTICKETLEN 2000
#define YEX_TOKEN_MINTICKET 56   // a ticket is given back padded to this
#define YEX_TOKEN_NEWPAG 0x8000  // set-token flag: give the caller a new PAG first

// Unaligned little-endian words of the callers' records (i386 order).
static inline uint32_t pioctl_GetU32(const char *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
static inline void pioctl_PutU32(char *p, uint32_t v)
{
    memcpy(p, &v, sizeof v);
}
static inline uint16_t pioctl_GetU16(const char *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
static inline void pioctl_PutU16(char *p, uint16_t v)
{
    memcpy(p, &v, sizeof v);
}

// One handler: the target file (or NULL), the index, the request, the two
// 4096-byte buffers (zero-filled), in_size, where the handler puts its
// output's size (0 on entry), and the address of the caller's credential
// (set token may give the caller a new PAG through it).
typedef int (*yex_pioctl_handler_t)(struct VCache *avc, int afun, struct Req *areq, char *ain, char *aout,
                              int32_t ainSize, int32_t *aoutSize, struct Cred **acred);
#define YEX_PIOCTL_HANDLER(x)                                                                                          \
    int x(struct VCache *avc, int afun, struct Req *areq, char *ain, char *aout, int32_t ainSize,             \
          int32_t *aoutSize, struct Cred **acred)

int yex_syscall_pioctl(char *path, unsigned int com, char *cmarg, int follow);
int yex_HandlePioctl(struct VCache *avc, unsigned int acom, struct yex_ioctl *ablob, int afollow,
                     struct Cred **acred);
int yex_xioctl(struct inode *ip, struct file *fp, unsigned int com, unsigned long arg);
int HandleIoctl(struct VCache *avc, int acom, struct yex_ioctl *adata);

// The handlers of tokens, cells and settings.
YEX_PIOCTL_HANDLER(PBogus);
YEX_PIOCTL_HANDLER(PNoop);
YEX_PIOCTL_HANDLER(PSetTokens);
YEX_PIOCTL_HANDLER(PGetTokens);
YEX_PIOCTL_HANDLER(PUnlog);
YEX_PIOCTL_HANDLER(PCheckAuth);
YEX_PIOCTL_HANDLER(PGetFileCell);
YEX_PIOCTL_HANDLER(PGetWSCell);
YEX_PIOCTL_HANDLER(PGetUserCell);
YEX_PIOCTL_HANDLER(PNewCell);
YEX_PIOCTL_HANDLER(PListCells);
YEX_PIOCTL_HANDLER(PGetCellStatus);
YEX_PIOCTL_HANDLER(PSetCellStatus);
YEX_PIOCTL_HANDLER(PNewAlias);
YEX_PIOCTL_HANDLER(PListAliases);
YEX_PIOCTL_HANDLER(PSetSysName);
YEX_PIOCTL_HANDLER(PMariner);
YEX_PIOCTL_HANDLER(PLumoLogging);
YEX_PIOCTL_HANDLER(PExportYex);
YEX_PIOCTL_HANDLER(PGag);
YEX_PIOCTL_HANDLER(PGCPAGs);
YEX_PIOCTL_HANDLER(PGetInitParams);

// The handlers of files, volumes, the cache, servers and Rx
// (yex_pioctl_files.cpp), and the path prefetch of index 15.
YEX_PIOCTL_HANDLER(PSetAcl);
YEX_PIOCTL_HANDLER(PGetAcl);
YEX_PIOCTL_HANDLER(PGetVolumeStatus);
YEX_PIOCTL_HANDLER(PSetVolumeStatus);
YEX_PIOCTL_HANDLER(PFlush);
YEX_PIOCTL_HANDLER(PCheckServers);
YEX_PIOCTL_HANDLER(PCheckVolNames);
YEX_PIOCTL_HANDLER(PFindVolume);
YEX_PIOCTL_HANDLER(PTarnAccess);
YEX_PIOCTL_HANDLER(PGetFID);
YEX_PIOCTL_HANDLER(PSetCacheSize);
YEX_PIOCTL_HANDLER(PRemoveCallBack);
YEX_PIOCTL_HANDLER(PRemoveMount);
YEX_PIOCTL_HANDLER(PNewStatMount);
YEX_PIOCTL_HANDLER(PFlushVolumeData);
YEX_PIOCTL_HANDLER(PGetCacheSize);
YEX_PIOCTL_HANDLER(PGetVnodeXStatus);
YEX_PIOCTL_HANDLER(PSetSPrefs33);
YEX_PIOCTL_HANDLER(PGetSPrefs);
YEX_PIOCTL_HANDLER(PTwiddleRx);
YEX_PIOCTL_HANDLER(PSetSPrefs);
YEX_PIOCTL_HANDLER(PStoreBehind);
YEX_PIOCTL_HANDLER(PGetCPrefs);
YEX_PIOCTL_HANDLER(PSetCPrefs);
YEX_PIOCTL_HANDLER(PFlushMount);
YEX_PIOCTL_HANDLER(PRxStatProc);
YEX_PIOCTL_HANDLER(PRxStatPeer);
YEX_PIOCTL_HANDLER(PGetRxkcrypt);
YEX_PIOCTL_HANDLER(PSetRxkcrypt);
YEX_PIOCTL_HANDLER(PPrefetchFromTape);
YEX_PIOCTL_HANDLER(PResidencyCmd);
int Prefetch(char *apath, struct yex_ioctl *adata, int afollow, struct Cred *acred);
// Server ranks: entries of 8 bytes (address, u16 rank, 2 spare bytes) for
// file servers or (vlflag) VL servers; then the lists that depend on the
// ranks of those cells' servers are re-sorted.
void yex_setsprefs(const char *entries, int count, int vlflag);
void ReSortCells(int count, int32_t *cells, int vlflag);

// One file-server call in the retry loop: a shared connection for the
// fid, the call (rpc(connection) -> code) with the global lock given up,
// timed under its statistics index when asked, again while yex_Analyze
// wants another attempt. The last result.
template <class F> int32_t yexi_FSCall(struct CellFid *afid, struct Req *areq, int op, int timed, F rpc)
{
    struct Conn *tc;
    int32_t code;
    do {
        tc = yex_Conn(afid, areq, SHARED_LOCK);
        if (tc) {
            struct timeval tv;
            if (timed)
                yex_RPCTimingBegin(&tv);
            {
                osi_GlockDropped g;
                code = rpc(tc);
            }
            if (timed)
                yex_RPCTimingEnd(yex_FSRPCTiming(op), &tv, code);
        } else {
            code = -1;
        }
    } while (yex_Analyze(tc, code, afid, areq, op, SHARED_LOCK, nullptr));
    return code;
}
// The calls of the residency operations (not timed).
#define YEX_STATS_FS_RPCIDX_RESIDENCY 29

// The performance block's word of the cache size a control operation set
// (the data cache's set-up records the configured one).
#define YEX_PERF_CACHE_CURRENT 48

// Call counters of these handlers in yex_cmstats.
enum {
    YEX_CS_PGetFID = 400,
    YEX_CS_PGetAcl,
    YEX_CS_PSetAcl,
    YEX_CS_PTarnAccess,
    YEX_CS_PGetVnodeXStatus,
    YEX_CS_PStoreBehind,
    YEX_CS_PFlush,
    YEX_CS_PRemoveCallBack,
    YEX_CS_PFlushVolumeData,
    YEX_CS_PNewStatMount,
    YEX_CS_PRemoveMount,
    YEX_CS_PFlushMount,
    YEX_CS_PGetVolumeStatus,
    YEX_CS_PSetVolumeStatus,
    YEX_CS_PFindVolume,
    YEX_CS_PCheckVolNames,
    YEX_CS_PSetCacheSize,
    YEX_CS_PGetCacheSize,
    YEX_CS_PCheckServers,
    YEX_CS_PGetSPrefs,
    YEX_CS_PSetSPrefs,
    YEX_CS_PSetSPrefs33,
    YEX_CS_PGetCPrefs,
    YEX_CS_PSetCPrefs,
    YEX_CS_PTwiddleRx,
    YEX_CS_PRxStatProc,
    YEX_CS_PRxStatPeer,
    YEX_CS_PGetRxkcrypt,
    YEX_CS_PSetRxkcrypt,
    YEX_CS_PPrefetchFromTape,
    YEX_CS_PResidencyCmd,
    YEX_CS_Prefetch,
};

// ---- The exporter registry (stays empty: nothing registers one) ----
// Exporter states: 1 exporting, 2 and 4 options, 8 not limited to root.
#define YEX_EXP_ON 1
#define YEX_EXP_OPT1 2
#define YEX_EXP_OPT2 4
#define YEX_EXP_ALLUSERS 8
#define YEX_EXP_TYPE1 1      // the one exporter type
#define YEX_EXP_TYPE1_NAMED 113 // how a caller names it in the top byte
extern struct Exporter *root_exported;
extern struct Lock yex_xexp;
struct Exporter *exporter_find(int type);
// The file-system group of requests an exporter makes on behalf of its
// clients (they name no local user).
#define YEX_EXPORTER_GID 65533u

// The set-token counter in the full statistics (after the callback
// service's timing records).
#define YEX_FULLPERF_TOKENS_SET 738

// The trace point of a control operation: index, target, follow flag.
#define CM_TRACE_CONTROLOP (CM_TRACE_BASE + 96)

// ---- What start-up and the VFS binding supply ----
// (start-up's words, declared whole in yex_daemon.h; until the binding
// lands, yex_startup_seams.cpp holds its tables)

// Start-up's words (yex_initState, yex_resourcesReady, cm_initParams, the
// system names, the activity notices) are in yex_daemon.h.

// The PAG collection switch.
extern int32_t yex_gcpags;
#define YEX_GCPAGS_OFF 2 // switched off by the superuser

// The VFS binding's inode operations of files, directories and symbolic
// links: an inode with one of these is the file system's own (and a
// status-cache entry, which begins with its inode: YEX_ITOV).
extern struct inode_operations yex_file_iops, yex_dir_iops, yex_symlink_iops;

// The least start-up a module host runs without the cache daemon: the
// resource set-up as far as the control operations need it, and a primary
// cell with one VL server.
extern "C" int yex_StandInStart(const char *primaryCell, uint32_t vlHost);
