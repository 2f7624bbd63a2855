// Credentials, requests, PAGs and the setgroups wrappers.
#include "yex_cred.h"

#include "yex_osi.h"
#include "yex_trace.h"

// Keeps a pool of credential records and carries a process's PAG as a pair of group ids at the
// front of its group list. crref copies the current task into a record and crset writes one back,
// so a PAG is changed by editing the record's groups and installing it. setpag does this for new
// and given PAGs. The setgroups wrappers use it to restore a PAG the kernel's call dropped, and
// yex_InitReq uses the PAG as the request's key.
uint32_t pag_epoch;
uint32_t pagCounter;
long (*sys_setgroupsp)(int, old_gid_t *);
long (*sys_setgroups32p)(int, gid_t *);
int ncreds_inuse, cred_allocs;

namespace {
#define CRED_ALLOC_STEP 29
struct Cred *crfreelist;
DECLARE_MUTEX(cred_sem);

// The link overlays the start of a free record, so cr_ref means nothing there; crget zeroes the
// record before handing it out.
struct Cred *next_free(struct Cred *cr)
{
    struct Cred *n;
    memcpy(&n, &cr->cr_ref, sizeof n); // the free list runs through word 0
    return n;
}

void set_next_free(struct Cred *cr, struct Cred *n) { memcpy(&cr->cr_ref, &n, sizeof n); }

// Changing the parent's groups is allowed to the superuser and to a
// process acting as the same user as its parent.
int may_change_parent(const struct task_struct *me, const struct task_struct *parent)
{
    if (me->euid == 0)
        return 1;
    // Both the real and the effective uid must match, so a parent running set-uid to another user
    // is refused.
    return parent->uid == me->uid && parent->euid == me->euid;
}

// The task list lock keeps the parent from going while its list changes.
int set_pag_in_parent(uint32_t pag, uint32_t g0, uint32_t g1)
{
    read_lock(&tasklist_lock);
    struct task_struct *p = get_current()->p_pptr;
    int code = 0;
    if (p != nullptr) {
        int ngroups = p->ngroups;
        if (yex_get_pag_from_groups(ngroups >= 2 ? p->groups[0] : NOPAG, ngroups >= 2 ? p->groups[1] : NOPAG) ==
            NOPAG) {
            // Two slots must be free. With NGROUPS at 32, a parent with 30 groups fits and one
            // with 31 gets EINVAL. A parent that already has a PAG has it overwritten in place.
            if (ngroups + 2 > NGROUPS)
                code = EINVAL;
            else {
                for (int j = ngroups - 1; j >= 0; j--)
                    p->groups[j + 2] = p->groups[j];
                ngroups += 2;
            }
        }
        if (code == 0) {
            p->groups[0] = g0;
            p->groups[1] = g1;
            if (ngroups < NGROUPS)
                p->groups[ngroups] = NOPAG;
            p->ngroups = ngroups;
        }
    }
    read_unlock(&tasklist_lock);
    (void)pag;
    return code;
}
} // namespace

struct Cred *crget(void)
{
    down(&cred_sem);
    // Tested again after each allocation, since other callers can empty the list while the
    // semaphore is released.
    while (crfreelist == nullptr) {
        // The allocation may give up the global lock: the pool's semaphore
        // is not held across it, or a caller waiting for the semaphore
        // with the global lock held would wait for ever.
        up(&cred_sem);
        auto *block = static_cast<struct Cred *>(yex_osi_Alloc(CRED_ALLOC_STEP * sizeof(struct Cred)));
        if (block == nullptr)
            osi_Panic("crget: No more memory for creds!\n");
        down(&cred_sem);
        cred_allocs++;
        for (int i = 0; i < CRED_ALLOC_STEP; i++) {
            set_next_free(&block[i], crfreelist);
            crfreelist = &block[i];
        }
    }
    struct Cred *cr = crfreelist;
    crfreelist = next_free(cr);
    ncreds_inuse++;
    up(&cred_sem);
    memset(cr, 0, sizeof *cr);
    cr->cr_ref = 1;
    return cr;
}

void crfree(struct Cred *cr)
{
    // Only the last reference puts the record back in the pool.
    if (cr->cr_ref > 1) {
        cr->cr_ref--;
        return;
    }
    down(&cred_sem);
    set_next_free(cr, crfreelist);
    crfreelist = cr;
    ncreds_inuse--;
    up(&cred_sem);
}

// Makes a new record from the current task and does not add a reference to an existing one; the
// caller must crfree it.
struct Cred *crref(void)
{
    struct Cred *cr = crget();
    struct task_struct *t = get_current();
    cr->cr_uid = t->fsuid;
    cr->cr_ruid = t->uid;
    cr->cr_gid = t->fsgid;
    cr->cr_rgid = t->gid;
    int n = t->ngroups < NGROUPS ? t->ngroups : NGROUPS;
    for (int i = 0; i < n; i++)
        cr->cr_groups[i] = t->groups[i];
    if (n < NGROUPS)
        cr->cr_groups[n] = NOPAG;
    cr->cr_ngroups = n;
    return cr;
}

void crset(struct Cred *cr)
{
    struct task_struct *t = get_current();
    t->fsuid = cr->cr_uid;
    t->uid = cr->cr_ruid;
    t->fsgid = cr->cr_gid;
    t->gid = cr->cr_rgid;
    int n = cr->cr_ngroups < NGROUPS ? cr->cr_ngroups : NGROUPS;
    for (int i = 0; i < n; i++)
        t->groups[i] = cr->cr_groups[i];
    t->ngroups = n;
}

uint32_t yex_get_pag_from_groups(uint32_t g0, uint32_t g1)
{
    // Unsigned subtraction turns ids below PAG_MIN_GROUP into huge values, so one comparison
    // checks both ends. Each offset is at most 0xbfff: a digit from 0 to 2 above 14 plain bits.
    // The two digits form the PAG's top four bits in base 3. Groups 0x8300 and 0x7f01 give offsets
    // 0x4400 and 0x4001, digits 1 and 1, and PAG 0x41000001.
    uint32_t h = g0 - PAG_MIN_GROUP, l = g1 - PAG_MIN_GROUP;
    if (h > PAG_MAX_GROUP - PAG_MIN_GROUP || l > PAG_MAX_GROUP - PAG_MIN_GROUP)
        return NOPAG;
    uint32_t pag = ((3u * (h >> 14) + (l >> 14)) << 28) | ((h & 0x3fffu) << 14) | (l & 0x3fffu);
    return (pag >> 24) == 0x41 ? pag : NOPAG;
}

void yex_get_groups_from_pag(uint32_t pag, uint32_t *g0p, uint32_t *g1p)
{
    // The reverse split: 0x41000001 has t = 4, so both digits are 1, with h = 0x400 and l = 1,
    // giving 0x8300 and 0x7f01.
    uint32_t t = (pag >> 28) & 7u;
    uint32_t h = (pag >> 14) & 0x3fffu;
    uint32_t l = pag & 0x3fffu;
    *g0p = PAG_MIN_GROUP + (((t / 3u) << 14) | h);
    *g1p = PAG_MIN_GROUP + (((t % 3u) << 14) | l);
}

uint32_t PagInCred(const struct Cred *cred)
{
    if (cred == nullptr || cred->cr_ngroups < 2)
        return NOPAG;
    return yex_get_pag_from_groups(cred->cr_groups[0], cred->cr_groups[1]);
}

uint32_t genpag(void)
{
    // The top byte is the one yex_get_pag_from_groups demands. The low 24 bits wrap: an epoch of
    // 0x65000010 with a counter of 2 gives 0x41000012.
    uint32_t pag = 0x41000000u | ((pag_epoch + pagCounter) & 0xffffffu);
    pagCounter++;
    return pag;
}

int yex_getgroups(const struct Cred *cred, uint32_t *gidset)
{
    int n = 0;
    for (; n < cred->cr_ngroups && n < NGROUPS; n++) {
        if (cred->cr_groups[n] == NOPAG)
            break;
        gidset[n] = cred->cr_groups[n];
    }
    return n;
}

int yex_setgroups(struct Cred **cr, int ngroups, const uint32_t *gidset)
{
    if (ngroups > NGROUPS)
        return EINVAL;
    struct Cred *c = *cr;
    for (int i = 0; i < ngroups; i++)
        c->cr_groups[i] = gidset[i];
    if (ngroups < NGROUPS)
        c->cr_groups[ngroups] = NOPAG;
    // The record is changed in place, then crset installs its ids along with the groups.
    c->cr_ngroups = ngroups;
    crset(c);
    return 0;
}

int setpag(struct Cred **cr, uint32_t pagvalue, uint32_t *newpag, int change_parent)
{
    // Checked before anything changes, so a refused caller keeps its old groups and uses no PAG
    // number.
    if (change_parent) {
        read_lock(&tasklist_lock);
        struct task_struct *parent = get_current()->p_pptr;
        int ok = parent == nullptr || may_change_parent(get_current(), parent);
        read_unlock(&tasklist_lock);
        if (!ok)
            return EPERM;
    }
    uint32_t gidset[NGROUPS + 2];
    int ngroups = yex_getgroups(*cr, gidset);
    if (PagInCred(*cr) == NOPAG) {
        if (ngroups + 2 > NGROUPS)
            return EINVAL;
        // Copied from the end down, so no id is overwritten before it moves.
        for (int j = ngroups - 1; j >= 0; j--)
            gidset[j + 2] = gidset[j];
        ngroups += 2;
    }
    *newpag = pagvalue == NOPAG ? genpag() : pagvalue;
    yex_get_groups_from_pag(*newpag, &gidset[0], &gidset[1]);
    int code = yex_setgroups(cr, ngroups, gidset);
    if (code == 0 && change_parent)
        code = set_pag_in_parent(*newpag, gidset[0], gidset[1]);
    return code;
}

int AddPag(uint32_t aval, struct Cred **credpp)
{
    uint32_t newpag;
    return setpag(credpp, aval, &newpag, 0);
}

void yex_WaitForPag(void)
{
    // The superuser does not wait, but genpag counts its PAGs too, which lengthens the wait of
    // others.
    if (suser())
        return;
    // No more than one new PAG per second since the cache started, on
    // average, over all users.
    while ((uint32_t)osi_Time() - pag_epoch < pagCounter)
        yex_osi_Wait(1000, nullptr, 0);
}

int yex_setpag(void)
{
    yex_WaitForPag();
    // The PAG is made after the group list was found to have room for it:
    // a refused call uses no PAG number (and so no share of the rate).
    struct Cred *credp = crref();
    int code = AddPag(NOPAG, &credp);
    // The task already has the new groups through crset, so the record can go.
    crfree(credp);
    yex_icl_Event1(yex_iclSetp, CM_TRACE_SETPAG, ICL_CM_TYPE(ICL_TYPE_LONG, 0, 0, 0), code);
    return code;
}

int yex_InitReq(struct Req *av, struct Cred *acred)
{
    if (yex_shuttingdown)
        return EIO;
    uint32_t pag = PagInCred(acred);
    // Processes sharing a PAG share one key whatever their uid; without a PAG the real uid is
    // used.
    av->uid = (int32_t)(pag == NOPAG ? acred->cr_ruid : pag);
    av->flags = 0;
    av->initd = 0;
    return 0;
}

namespace {
template <class F> long xsetgroups_common(F kernel_setgroups)
{
    lock_kernel();
    struct Cred *cr = crref();
    // Read beforehand, because the kernel's call replaces the whole list, PAG pair included.
    uint32_t old_pag = PagInCred(cr);
    crfree(cr);
    unlock_kernel();
    long code = kernel_setgroups();
    if (code != 0)
        return code;
    lock_kernel();
    cr = crref();
    // A new list that brings its own valid PAG pair is left as it is.
    if (old_pag != NOPAG && PagInCred(cr) == NOPAG) {
        // Put the old PAG back in front of the new list.
        uint32_t junk;
        code = setpag(&cr, old_pag, &junk, 0);
        // setpag returns positive codes and a system call negative ones: EINVAL, 22, becomes -22.
        if (code)
            code = -code;
    }
    crfree(cr);
    unlock_kernel();
    return code;
}
} // namespace

long yex_xsetgroups(int gidsetsize, old_gid_t *grouplist)
{
    return xsetgroups_common([=] { return sys_setgroupsp(gidsetsize, grouplist); });
}

long yex_xsetgroups32(int gidsetsize, gid_t *grouplist)
{
    return xsetgroups_common([=] { return sys_setgroups32p(gidsetsize, grouplist); });
}
