// Control operations: system call 137 code 20 and the ioctl on an open
// file of the file system. A tool names a command (group and index), an
// optional path and a 12-byte block with an input and an output buffer;
// the command's handler works on the cache manager's records.
#pragma once
#include "yex_cm.h"
#include "yex_daemon.h"

struct VCache;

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

// ---- What start-up, the status cache and the VFS binding supply ----
// (Until they land, yex_startup_seams.cpp holds what can be done today.)

// Start-up's words (yex_initState, yex_resourcesReady, cm_initParams, the
// system names, the activity notices) are in yex_daemon.h.

// The PAG collection switch.
extern int32_t yex_gcpags;
#define YEX_GCPAGS_OFF 2 // switched off by the superuser

// The VFS binding's inode operations of files, directories and symbolic
// links: an inode with one of these is the file system's own.
extern struct inode_operations yex_file_iops, yex_dir_iops, yex_symlink_iops;
// The status-cache entry of one of those inodes (an entry begins with
// its inode).
#define ITOYV(ip) (reinterpret_cast<struct VCache *>(ip))
// The cell number of an entry's file.
int32_t yexi_VCacheCell(struct VCache *avc);
// An entry's closes wait for the whole store (state 0x40), its store-behind
// size becomes 0.
void yexi_VCacheSyncStores(struct VCache *avc);

// The least start-up a module host runs without the cache daemon: the
// resource set-up as far as the control operations need it, and a primary
// cell with one VL server.
extern "C" int yex_StandInStart(const char *primaryCell, uint32_t vlHost);
