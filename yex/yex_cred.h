// Credentials, requests, PAGs and the setgroups wrappers.
#pragma once
#include "LINUX/osi.h"

// The credential record passed through the vnode layer: 38 words.
struct Cred {
    int32_t cr_ref;
    uint32_t cr_uid;   // the task's file-system uid
    uint32_t cr_ruid;  // real uid
    uint32_t cr_gid;   // file-system gid
    uint32_t cr_rgid;  // real gid
    uint32_t cr_groups[NGROUPS]; // a shorter list ends with -1; 0-1 hold the PAG
    int32_t cr_ngroups;
};
static_assert(sizeof(struct Cred) == 152, "Cred is 38 words");

// Per-operation request state, on the caller's stack.
struct Req {
    int32_t uid;        // the key: PAG or real uid
    int32_t busyCount;
    int32_t flags;      // 0x800: the module's own internal request
    int8_t initd;       // finalized
    int8_t accessError;
    int8_t volumeError; // 1 missing, 2 busy
    int8_t networkError;
    int8_t permWriteError;
};
#define YEX_NOVOL 1
#define YEX_VOLBUSY 2
#define O_YEXINTERNAL 0x800

#define NOPAG 0xffffffffu
#define PAG_MIN_GROUP 0x3f00
#define PAG_MAX_GROUP 0xfeff

struct Cred *crget(void);
void crfree(struct Cred *cr);
struct Cred *crref(void);
void crset(struct Cred *cr);
uint32_t PagInCred(const struct Cred *cred);
uint32_t yex_get_pag_from_groups(uint32_t g0, uint32_t g1);
void yex_get_groups_from_pag(uint32_t pag, uint32_t *g0p, uint32_t *g1p);
uint32_t genpag(void);
int setpag(struct Cred **cr, uint32_t pagvalue, uint32_t *newpag, int change_parent);
int yex_setpag(void);
// The pace of new PAGs for ordinary users: waits while more were made than
// seconds passed since the cache started.
void yex_WaitForPag(void);
int AddPag(uint32_t aval, struct Cred **credpp);
int yex_InitReq(struct Req *av, struct Cred *acred);
long yex_xsetgroups(int gidsetsize, old_gid_t *grouplist);
long yex_xsetgroups32(int gidsetsize, gid_t *grouplist);
int yex_setgroups(struct Cred **cr, int ngroups, const uint32_t *gidset);
int yex_getgroups(const struct Cred *cred, uint32_t *gidset);

extern uint32_t pag_epoch;  // clock seconds at cache start, 0 before
extern uint32_t pagCounter; // PAGs made since load
// The kernel's setgroups entries kept at load (slots 81 and 206).
extern long (*sys_setgroupsp)(int, old_gid_t *);
extern long (*sys_setgroups32p)(int, gid_t *);
// Credential pool counts (tests).
extern int ncreds_inuse, cred_allocs;
