// The dynamic root: with it enabled the root directory of the file space
// is made up here, in the directory format, from the known cells (a mount
// point on each cell's root volume under the cell's name and a read-write
// one under the name with a leading '.'), the cell aliases (symbolic links
// to the cell they stand for) and the symbolic links the superuser made in
// it. Nothing below the root is asked of a file server.
#pragma once
#include "yex_vcache.h"

// Vnode numbers of the root's entries: kind << 24 | index part.
#define YEX_DYNROOT_VNODE_CELL 1      // index part: dense cell index x 4 (+2 read-write form)
#define YEX_DYNROOT_VNODE_SYMLINK 2   // index part: the link's index number
#define YEX_DYNROOT_VNODE(kind, index) ((uint32_t)(kind) << 24 | ((uint32_t)(index) & 0xFFFFFF))

// A link made by the superuser in the root (newest first).
struct DynSymlink {
    struct DynSymlink *next;
    int32_t index;
    char *name;
    char *target;
};

extern int32_t yex_dynrootEnable;
extern char *yex_dynrootDir;
extern int32_t yex_dynrootDirLen, yex_dynrootDirLinkcnt, yex_dynrootCellCount;
extern int32_t yex_dynrootVersion, yex_dynrootVersionHigh;
extern struct Lock yex_dynrootDirLock, yex_dynSymlinkLock;
extern struct DynSymlink *yex_dynSymlinkBase;
extern int32_t yex_dynSymlinkIndex;

int yex_IsDynrootFid(struct CellFid *fidp);
int yex_IsDynroot(struct VCache *avc);
struct CellFid *yex_GetDynrootFid(struct CellFid *fidp);
int yex_SetDynrootEnable(int enable);
int yex_GetDynrootEnable(void);
void yex_RefreshDynroot(void);
void yex_GetDynroot(char **image, int32_t *len, struct YEXFetchStatus *status);
void yex_PutDynroot(void);
int yex_DynrootNewVnode(struct VCache *avc, struct YEXFetchStatus *status);
int yex_DynrootVOPRemove(struct VCache *avc, struct Cred *acred, const char *aname);
int yex_DynrootVOPSymlink(struct VCache *avc, struct Cred *acred, const char *aname, const char *atargetName);
void yex_dynroot_addDirEnt(char *image, int32_t *curPage, int32_t *curChunk, const char *name, uint32_t vnode);

// Call counters in yex_cmstats.
enum {
    YEX_CS_RefreshDynroot = 270,
    YEX_CS_DynrootNewVnode,
    YEX_CS_DynrootVOPRemove,
    YEX_CS_DynrootVOPSymlink,
};
