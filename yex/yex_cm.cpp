// What the records of cells, servers, users, connections and volumes
// share: the waits of the retry loop and the diagnostic walk over their
// locks.
#include "yex_vcache.h"

// While this is null the two waits below really sleep; once set, its return value becomes theirs.
int (*yex_cmWaitHook)(int32_t ms);

int yex_CMWait(int32_t ms)
{
    if (yex_cmWaitHook)
        return (*yex_cmWaitHook)(ms);
    return yex_osi_Wait(ms, nullptr, 0);
}

// With the hook set, event is ignored, so a wake-up cannot cut the wait short; the hook alone
// decides when it ends.
int yex_CMWaitFor(void *event, int32_t ms)
{
    if (yex_cmWaitHook)
        return (*yex_cmWaitHook)(ms);
    return osi_TimedSleep(static_cast<char *>(event), ms, 0);
}

char *yexi_strdup(const char *s)
{
    // The size counts the terminating zero: "abc" takes 4 bytes.
    size_t n = strlen(s) + 1;
    char *p = static_cast<char *>(yex_osi_Alloc(n));
    if (p)
        memcpy(p, s, n);
    return p;
}

// The size is worked out again from the text, so a string must keep the length it was allocated
// with: cutting "abc" to "a" in place would free 2 bytes of a 4-byte block. Null is accepted.
void yexi_strfree(char *s)
{
    if (s)
        yex_osi_Free(s, strlen(s) + 1);
}

namespace {
uint32_t firstWord(const struct Lock *l)
{
    uint32_t w;
    // Copying bytes gives a printable word without depending on the lock's field types.
    memcpy(&w, l, sizeof w);
    return w;
}
} // namespace

// The status and data caches add their walks where marked.
void yex_CheckLocks(void)
{
    // Acquires none of the locks it reports on, so a stuck one does not hold up the report.
    yex_cmstats[YEX_CS_CheckLocks]++;
    yex_warn("Looking for locked data structures.\n");
    // These words are printed unconditionally, even when zero.
    yex_warn("conn %x, volume %x, user %x, cell %x, server %x\n", firstWord(&yex_xconn), firstWord(&yex_xvolume),
             firstWord(&yex_xuser), firstWord(&yex_xcell), firstWord(&yex_xserver));
    for (int i = 0; i < VCSIZE; i++) {
        for (struct VCache *tvc = yex_vhashT[i]; tvc; tvc = tvc->hnext) {
            // Held and locked are tested separately, so one entry can give two lines.
            if (atomic_read(&tvc->v.i_count))
                yex_warn("Stat cache entry at %x is held\n", yex_data_pointer_to_int32(tvc));
            if (CheckLock(&tvc->lock))
                yex_warn("Stat entry at %x is locked\n", yex_data_pointer_to_int32(tvc));
        }
    }
    // (data-cache entries held or with IFDataMod: the data cache's walk)
    for (int i = 0; i < NSERVERS; i++) {
        for (struct server *ts = yex_servers[i]; ts; ts = ts->next) {
            if (ts->flags & SRVR_ISDOWN)
                printk("Server entry %x is marked down\n", yex_data_pointer_to_int32(ts));
            // Connections hang off addresses, so a server with two addresses has two lists to
            // walk, even when marked down.
            for (struct srvAddr *sa = ts->addr; sa; sa = sa->next_sa) {
                for (struct Conn *tc = sa->conns; tc; tc = tc->next) {
                    if (tc->refCount)
                        yex_warn("conn at %x (server %x) is held\n", yex_data_pointer_to_int32(tc),
                                 yex_data_pointer_to_int32(ts));
                }
            }
        }
    }
    for (int i = 0; i < NVOLS; i++) {
        for (struct Volume *tv = yex_volumes[i]; tv; tv = tv->next) {
            if (CheckLock(&tv->lock))
                yex_warn("volume at %x is locked\n", yex_data_pointer_to_int32(tv));
            if (tv->refCount)
                yex_warn("volume at %x is held\n", yex_data_pointer_to_int32(tv));
        }
    }
    for (int i = 0; i < NUSERS; i++) {
        for (struct User *tu = yex_users[i]; tu; tu = tu->next) {
            if (tu->refCount)
                printk("user at %x is held\n", yex_data_pointer_to_int32(tu));
        }
    }
    yex_warn("Done.\n");
}
