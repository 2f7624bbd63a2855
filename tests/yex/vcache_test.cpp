/* The status cache against the test cell over loopback: status served from
 * the cache while the promise holds and fetched again after a break or an
 * expiry, lookups (a break during one leaves no valid status), volume
 * roots, stores of status, the pool recycled in LRU order and grown only
 * when nothing can go, callback returns in calls of at most 16 fids, pages
 * dropped when the data version moves either way, the sweep of open files,
 * and the records of other parts that walk the status cache. */
#include "tests/yex/vctest.h"
#include "yex/yex_callback.h"

#include <sstream>

#include <linux24/harness.h>
#include <linux24/mm.h>

namespace {

class VCacheTest : public VCTest {};

std::string vol()
{
    return std::to_string(CMTEST_ROOTVOL);
}

TEST_F(VCacheTest, StatusIsServedFromTheCacheUntilABreakOrTheEndOfThePromise)
{
    startCellAndPool(20);
    struct CellFid fid = makeFile("a");
    int64_t fetches = calls(cell, VCTEST_FETCHSTATUS);
    int32_t cached;
    struct VCache *tvc = get(fid, &cached);
    EXPECT_EQ(0, cached);
    EXPECT_EQ(fetches + 1, calls(cell, VCTEST_FETCHSTATUS));
    EXPECT_EQ(YEX_IFREG, vType(tvc));
    EXPECT_EQ(fid.Fid.Vnode, tvc->fid.Fid.Vnode);
    EXPECT_NE(nullptr, tvc->callback);
    EXPECT_NE(nullptr, tvc->cbq.next);    // queued for expiry
    yex_PutVCache(tvc);

    // while the promise holds: no call
    for (int i = 0; i < 3; i++) {
        tvc = get(fid, &cached);
        EXPECT_EQ(1, cached);
        yex_PutVCache(tvc);
    }
    EXPECT_EQ(fetches + 1, calls(cell, VCTEST_FETCHSTATUS));

    // another client writes: the cell breaks the promise, the next get fetches
    int32_t breaks = yex_allCBs;
    cellDo("write " + vol() + " a 68656c6c6f");
    cellDo("wait");
    EXPECT_EQ(breaks + 1, yex_allCBs);
    EXPECT_FALSE(peek(fid)->states & YEX_VSTATD);
    EXPECT_EQ(nullptr, peek(fid)->callback);
    tvc = get(fid, &cached);
    EXPECT_EQ(0, cached);
    EXPECT_EQ(5u, tvc->m.Length);
    EXPECT_EQ(5, (int)tvc->v.i_size);     // the inode follows the status
    EXPECT_EQ(fetches + 2, calls(cell, VCTEST_FETCHSTATUS));
    yex_PutVCache(tvc);

    // the promise runs out (7200 s): the expiry pass drops it (after the
    // queue's period has moved on, as the housekeeping thread does it)
    advanceSeconds(7100);
    yex_BumpBase();
    yex_CheckCallbacks(20);
    EXPECT_TRUE(peek(fid)->states & YEX_VSTATD);
    advanceSeconds(200);
    yex_BumpBase();
    yex_CheckCallbacks(20);
    EXPECT_FALSE(peek(fid)->states & YEX_VSTATD);
    tvc = get(fid, &cached);
    EXPECT_EQ(0, cached);
    EXPECT_EQ(fetches + 3, calls(cell, VCTEST_FETCHSTATUS));
    yex_PutVCache(tvc);
}

TEST_F(VCacheTest, FetchFailuresAndReadOnlyEntriesWithoutAPromise)
{
    startCellAndPool(20, {"--volume", "ro.vol:536870990:536870991"});
    // a file the server does not have: no entry with status comes back
    struct CellFid gone = {1, {CMTEST_ROOTVOL, 4000, 9}};
    int32_t cached;
    EXPECT_EQ(nullptr, yex_GetVCache(&gone, &req, &cached));
    EXPECT_FALSE(peek(gone)->states & YEX_VSTATD);
    EXPECT_EQ(0, atomic_read(&peek(gone)->v.i_count));

    // refused: the user's rights are remembered as none
    struct CellFid fid = makeFile("secret");
    cellDo("fault 132 13 1");
    EXPECT_EQ(nullptr, yex_GetVCache(&fid, &req, &cached));
    struct Axs *ac = yex_FindAxs(&peek(fid)->Access, req.uid);
    ASSERT_NE(nullptr, ac);
    EXPECT_EQ(0u, ac->axess);

    // a read-only volume's file without a promise is valid for an hour
    cellDo("promise 0");
    struct CellFid ro = {1, {536870991, 1, 1}};
    int32_t before = osi_Time();
    struct VCache *tvc = get(ro);
    EXPECT_TRUE(tvc->states & YEX_VRO);
    EXPECT_LE(before + YEX_RO_EXPIRY, tvc->cbExpires);
    EXPECT_GE(osi_Time() + YEX_RO_EXPIRY, tvc->cbExpires);
    EXPECT_NE(nullptr, tvc->cbq.next);
    yex_PutVCache(tvc);
    // a read-write file without one is not valid at all
    struct CellFid rw = makeFile("nopromise");
    tvc = yex_GetVCache(&rw, &req, &cached);
    ASSERT_NE(nullptr, tvc);
    EXPECT_FALSE(tvc->states & YEX_VSTATD);
    EXPECT_TRUE(tvc->states & YEX_VTYPEKNOWN);
    EXPECT_EQ(nullptr, tvc->callback);
    yex_PutVCache(tvc);
}

TEST_F(VCacheTest, LookupsGiveValidEntriesUnlessAPromiseBrokeMeanwhile)
{
    startCellAndPool(20);
    struct CellFid rootf = rootFid();
    struct VCache *root = get(rootf);
    struct CellFid b = makeFile("b"), sub = makeFile("sub", true), a = makeFile("a");
    cellDo("wait");      // the breaks of the root's promise have all arrived
    yex_PutVCache(root);
    root = get(rootf);   // the directory changed: fetched again

    struct CellFid hint = {1, {CMTEST_ROOTVOL, 0, 0}};
    int32_t cached;
    struct VCache *tvc = yex_LookupVCache(&hint, &req, &cached, root, "b");
    ASSERT_NE(nullptr, tvc);
    EXPECT_EQ(0, cached);
    EXPECT_EQ(b.Fid.Vnode, tvc->fid.Fid.Vnode);
    EXPECT_EQ(b.Fid.Unique, tvc->fid.Fid.Unique);
    EXPECT_TRUE((tvc->states & (YEX_VSTATD | YEX_VUNIQAUTH)) == (YEX_VSTATD | YEX_VUNIQAUTH));
    yex_PutVCache(tvc);
    // a known entry with valid status answers at once, even by uniquifier 0
    struct CellFid b0 = {1, {CMTEST_ROOTVOL, b.Fid.Vnode, 0}};
    tvc = yex_LookupVCache(&b0, &req, &cached, root, "b");
    EXPECT_EQ(1, cached);
    yex_PutVCache(tvc);

    tvc = yex_LookupVCache(&hint, &req, &cached, root, "sub");
    ASSERT_NE(nullptr, tvc);
    EXPECT_EQ(YEX_IFDIR, vType(tvc));
    EXPECT_EQ(sub.Fid.Vnode, tvc->fid.Fid.Vnode);
    yex_PutVCache(tvc);

    // a name the server does not have
    EXPECT_EQ(nullptr, yex_LookupVCache(&hint, &req, &cached, root, "nothing"));

    // a promise breaks (any promise) while the lookup is under way
    struct VCache *ta = get(a);
    yex_PutVCache(ta);
    int64_t lookups = calls(cell, VCTEST_LOOKUP);
    cellDo("breakon 161 " + vol() + " a");
    struct CellFid c = makeFile("c");
    tvc = yex_LookupVCache(&hint, &req, &cached, root, "c");
    ASSERT_NE(nullptr, tvc);
    EXPECT_EQ(lookups + 1, calls(cell, VCTEST_LOOKUP));
    EXPECT_EQ(c.Fid.Vnode, tvc->fid.Fid.Vnode);
    EXPECT_FALSE(tvc->states & YEX_VSTATD) << "a status taken during a break is not trusted";
    EXPECT_EQ(nullptr, tvc->callback);
    EXPECT_FALSE(peek(a)->states & YEX_VSTATD);
    yex_PutVCache(tvc);
    yex_PutVCache(root);
}

TEST_F(VCacheTest, TheNameCacheHoldsWhatLookupsFoundUntilItChanges)
{
    startCellAndPool(20);
    struct CellFid x = makeFile("x");
    makeFile("y");
    struct VCache *root = get(rootFid());
    struct CellFid hint = {1, {CMTEST_ROOTVOL, 0, 0}};
    int32_t cached;
    struct VCache *tx = yex_LookupVCache(&hint, &req, &cached, root, "x");
    ASSERT_NE(nullptr, tx);
    osi_dnlc_enter(root, "x", tx, &root->m.DataVersion);
    yex_PutVCache(tx);
    struct VCache *hit = osi_dnlc_lookup(root, "x", 0);
    EXPECT_EQ(tx, hit);
    EXPECT_EQ(1, atomic_read(&tx->v.i_count));
    yex_PutVCache(hit);

    // the entry is recycled: its name goes with it
    int slept;
    ObtainWriteLock(&yex_xvcache, 1);
    EXPECT_EQ(0, yex_FlushVCache(tx, &slept));
    ReleaseWriteLock(&yex_xvcache);
    EXPECT_EQ(nullptr, osi_dnlc_lookup(root, "x", 0));

    tx = yex_LookupVCache(&hint, &req, &cached, root, "x");
    ASSERT_NE(nullptr, tx);
    EXPECT_EQ(x.Fid.Vnode, tx->fid.Fid.Vnode);
    struct VCache *ty = yex_LookupVCache(&hint, &req, &cached, root, "y");
    ASSERT_NE(nullptr, ty);
    struct yex_hyper searched = root->m.DataVersion;
    osi_dnlc_enter(root, "x", tx, &searched);
    osi_dnlc_enter(root, "y", ty, &searched);
    EXPECT_EQ(ty, osi_dnlc_lookup(root, "y", 0));
    yex_PutVCache(ty);
    // the directory changes: its promise breaks and its names go
    makeFile("z");
    cellDo("wait");
    EXPECT_EQ(nullptr, osi_dnlc_lookup(root, "x", 0));
    EXPECT_EQ(nullptr, osi_dnlc_lookup(root, "y", 0));
    // a search of the old pages is no longer trusted
    EXPECT_EQ(0, yex_VerifyVCache(root, &req));
    osi_dnlc_enter(root, "x", tx, &searched);
    EXPECT_EQ(nullptr, osi_dnlc_lookup(root, "x", 0));
    osi_dnlc_enter(root, "x", tx, &root->m.DataVersion);
    EXPECT_EQ(tx, osi_dnlc_lookup(root, "x", 0));
    yex_PutVCache(tx);
    yex_PutVCache(tx);
    yex_PutVCache(ty);
    yex_PutVCache(root);
}

TEST_F(VCacheTest, VolumeRootsAreLookedUpOnceAndRemembered)
{
    startCellAndPool(20);
    struct CellFid fid = {1, {CMTEST_ROOTVOL, 0, 0}};
    struct Volume *tv = yex_GetVolume(&fid, &req, READ_LOCK);
    ASSERT_NE(nullptr, tv);
    tv->rootVnode = tv->rootUnique = 0;
    int64_t lookups = calls(cell, VCTEST_LOOKUP);
    int32_t cached;
    struct VCache *tvc = yex_GetRootVCache(&fid, &req, &cached, tv);
    ASSERT_NE(nullptr, tvc);
    EXPECT_EQ(0, cached);
    EXPECT_EQ(1u, tv->rootVnode);
    EXPECT_EQ(1u, fid.Fid.Vnode);
    EXPECT_EQ(YEX_MT_VOLROOT, tvc->mountKind);
    EXPECT_EQ(YEX_IFDIR, vType(tvc));
    EXPECT_TRUE(tvc->states & YEX_VSTATD);
    EXPECT_EQ(lookups + 1, calls(cell, VCTEST_LOOKUP));
    yex_PutVCache(tvc);
    tvc = yex_GetRootVCache(&fid, &req, &cached, tv);
    ASSERT_NE(nullptr, tvc);
    EXPECT_EQ(1, cached);
    EXPECT_EQ(lookups + 1, calls(cell, VCTEST_LOOKUP));
    yex_PutVCache(tvc);
    yex_PutVolume(tv, READ_LOCK);

    // a new entry for vnode 1, uniquifier 1 is a volume root before any status
    struct VCache *r = newEntry(7, 1, 1), *p = newEntry(7, 3, 1);
    EXPECT_EQ(YEX_MT_VOLROOT, r->mountKind);
    EXPECT_EQ(YEX_MT_NONE, p->mountKind);
    yex_PutVCache(r);
    yex_PutVCache(p);
}

TEST_F(VCacheTest, AStoreOfStatusReachesTheCellAndTheAnswerMerges)
{
    startCellAndPool(20);
    struct CellFid fid = makeFile("f");
    struct VCache *tvc = get(fid);
    struct YEXStoreStatus ss;
    memset(&ss, 0, sizeof ss);
    ss.Mask = YEX_SETMODE | YEX_SETMODTIME;
    ss.UnixModeBits = 0600;
    ss.ClientModTime = 123456;
    ObtainSharedLock(&tvc->lock, 1);
    EXPECT_EQ(0, yex_WriteVCache(tvc, &ss, &req));
    ReleaseSharedLock(&tvc->lock);
    EXPECT_EQ(0600 | YEX_IFREG, tvc->m.Mode);
    EXPECT_EQ(123456u, tvc->m.Date);
    EXPECT_EQ(123456, (int)tvc->v.i_mtime);
    EXPECT_TRUE(tvc->states & YEX_VSTATD);
    struct YEXFetchStatus st;
    EXPECT_EQ(0, fetchStatus(&fid, &req, &st));
    EXPECT_EQ(0600u, st.UnixModeBits);
    EXPECT_EQ(123456u, st.ClientModTime);

    // a store that fails leaves the status untrusted
    cellDo("fault 135 13 1");
    ObtainSharedLock(&tvc->lock, 1);
    EXPECT_EQ(13, yex_WriteVCache(tvc, &ss, &req));
    ReleaseSharedLock(&tvc->lock);
    EXPECT_FALSE(tvc->states & YEX_VSTATD);
    EXPECT_EQ(0, yex_VerifyVCache2(tvc, &req));   // fetched again
    EXPECT_TRUE(tvc->states & YEX_VSTATD);
    yex_PutVCache(tvc);
}

TEST_F(VCacheTest, MergingAStatus)
{
    startCellAndPool(5);
    struct VCache *tvc = newEntry(9, 2, 2);
    struct {
        uint32_t type, mode;
        int writers, dirty;
        uint16_t wantType;
        uint8_t wantKind;
        bool keepsLength;
    } cases[] = {
        {YEX_FILE, 0644, 0, 0, YEX_IFREG, YEX_MT_NONE, false},
        {YEX_FILE, 0644, 1, 0, YEX_IFREG, YEX_MT_NONE, true},
        {YEX_FILE, 0644, 0, 1, YEX_IFREG, YEX_MT_NONE, true},
        {YEX_DIRECTORY, 0755, 0, 0, YEX_IFDIR, YEX_MT_NONE, false},
        {YEX_SYMLINK, 0755, 0, 0, YEX_IFLNK, YEX_MT_NONE, false},
        {YEX_SYMLINK, 0644, 0, 0, YEX_IFLNK, YEX_MT_MOUNTPOINT, false},   // no execute bit: a mount point
        {YEX_FILE, 0170644, 0, 0, YEX_IFREG, YEX_MT_NONE, false},          // the type comes from the type
    };
    uint32_t length = 10;
    for (auto &c : cases) {
        tvc->mountKind = YEX_MT_NONE;
        tvc->writers = (int16_t)c.writers;
        tvc->states = c.dirty ? YEX_VDIRTY : 0;
        tvc->m.Length = 1;
        tvc->m.Date = 1;
        struct YEXFetchStatus st;
        memset(&st, 0, sizeof st);
        st.FileType = c.type;
        st.UnixModeBits = c.mode;
        st.Length = ++length;
        st.ClientModTime = 5000;
        st.DataVersion = 7;
        st.DataVersionHigh = 1;
        st.CallerAccess = 0x3f;
        st.AnonymousAccess = 0x9;
        st.Owner = 42;
        ObtainWriteLock(&tvc->lock, 1);
        yex_ProcessFS(tvc, &st, &req);
        ReleaseWriteLock(&tvc->lock);
        EXPECT_EQ(c.wantType, vType(tvc)) << c.type;
        EXPECT_EQ(c.wantType | (c.mode & 07777), tvc->m.Mode);
        EXPECT_EQ(c.wantKind, tvc->mountKind);
        EXPECT_EQ(c.keepsLength ? 1u : length, tvc->m.Length);
        EXPECT_EQ(c.keepsLength ? 1u : 5000u, tvc->m.Date);
        EXPECT_EQ(1u, tvc->m.DataVersion.high);
        EXPECT_EQ(7u, tvc->m.DataVersion.low);
        EXPECT_EQ(42, (int)tvc->v.i_uid);
        EXPECT_EQ(0x9u, tvc->anyAccess);
        ASSERT_NE(nullptr, yex_FindAxs(&tvc->Access, req.uid));
        EXPECT_EQ(0x3fu, yex_FindAxs(&tvc->Access, req.uid)->axess);
    }
    tvc->writers = 0;
    tvc->states = 0;
    yex_PutVCache(tvc);
}

// Finds with uniquifier 0, the hit and miss counts and the LRU move.
TEST_F(VCacheTest, FindingEntries)
{
    startCellAndPool(5);
    struct VCache *ta = newEntry(9, 4, 17), *tb = newEntry(9, 6, 18);
    EXPECT_EQ(&tb->vlruq, VLRU.next);

    int32_t hits = yex_stats_cmperf.words[YEX_PERF_VC_HITS], misses = yex_stats_cmperf.words[YEX_PERF_VC_MISSES];
    struct CellFid a0 = {1, {9, 4, 0}};
    ObtainSharedLock(&yex_xvcache, 1);
    EXPECT_EQ(nullptr, yex_FindVCache(&a0, nullptr, YEX_FIND_COUNT));
    ta->states |= YEX_VUNIQAUTH;
    EXPECT_EQ(ta, yex_FindVCache(&a0, nullptr, YEX_FIND_COUNT | YEX_FIND_MOVE));
    EXPECT_EQ(&ta->vlruq, VLRU.next);
    struct CellFid other = {2, {9, 4, 17}};
    EXPECT_EQ(nullptr, yex_FindVCache(&other, nullptr, YEX_FIND_COUNT));
    ReleaseSharedLock(&yex_xvcache);
    EXPECT_EQ(3, atomic_read(&ta->v.i_count) + atomic_read(&tb->v.i_count));
    EXPECT_EQ(hits + 1, yex_stats_cmperf.words[YEX_PERF_VC_HITS]);
    EXPECT_EQ(misses + 2, yex_stats_cmperf.words[YEX_PERF_VC_MISSES]);
    yex_PutVCache(ta);
    yex_PutVCache(ta);
    yex_PutVCache(tb);

    // handle lookups: 16-bit vnodes, 24-bit uniquifiers
    struct VCache *tc = newEntry(9, 0x10004, 0x1000011);
    yex_PutVCache(tc);
    struct VCache *found = nullptr;
    struct CellFid h = {1, {9, 6, 18}};
    EXPECT_EQ(1, yex_NFSFindVCache(&found, &h));
    EXPECT_EQ(tb, found);
    yex_PutVCache(found);
    struct CellFid both = {1, {9, 4, 17}};    // matches a and c
    EXPECT_EQ(2, yex_NFSFindVCache(&found, &both));
    EXPECT_EQ(nullptr, found);
    EXPECT_EQ(0, atomic_read(&ta->v.i_count) + atomic_read(&tc->v.i_count));
    struct CellFid none = {1, {9, 8, 1}};
    EXPECT_EQ(0, yex_NFSFindVCache(&found, &none));
}

TEST_F(VCacheTest, ThePoolIsRecycledInLRUOrderAndGrowsOnlyWhenNothingCanGo)
{
    startCellAndPool(8);
    std::vector<struct CellFid> f;
    for (int i = 0; i < 10; i++)
        f.push_back(makeFile("p" + std::to_string(i)));
    for (int i = 0; i < 8; i++)
        yex_PutVCache(get(f[i]));
    EXPECT_EQ(nullptr, freeVCList);
    yex_PutVCache(get(f[0]));
    yex_PutVCache(get(f[1]));
    // a held entry and an open one are never taken
    struct VCache *held = get(f[7]);
    struct VCache *open = get(f[6]);
    open->opens = 1;
    yex_PutVCache(open);
    // from the least recently used end: f2, f3, f4, f5, then f0 (five at most)
    int32_t zaps = yex_allZaps;
    struct VCache *n8 = get(f[8]);
    EXPECT_EQ(zaps + 5, yex_allZaps);
    for (int i : {2, 3, 4, 5, 0})
        EXPECT_EQ(nullptr, peek(f[i])) << i;
    for (int i : {1, 6, 7, 8})
        EXPECT_NE(nullptr, peek(f[i])) << i;
    EXPECT_EQ(&n8->vlruq, VLRU.next);
    EXPECT_EQ(0, yex_stats_cmperf.words[YEX_PERF_VC_XALLOCS]);

    // everything held or open: the pool grows by one entry at a time
    std::vector<struct VCache *> more = {n8, held, get(f[1])};
    for (int i : {2, 3, 4, 5})
        more.push_back(get(f[i]));
    EXPECT_EQ(nullptr, freeVCList);
    EXPECT_EQ(0, yex_stats_cmperf.words[YEX_PERF_VC_XALLOCS]);
    more.push_back(get(f[9]));
    more.push_back(get(f[0]));
    EXPECT_EQ(2, yex_stats_cmperf.words[YEX_PERF_VC_XALLOCS]);
    EXPECT_EQ(10, vctest_LRUCount());
    EXPECT_EQ(10, vctest_HashCount());

    int slept = 1;
    struct VCache *last = more.back();
    ObtainWriteLock(&yex_xvcache, 1);
    EXPECT_EQ(EBUSY, yex_FlushVCache(last, &slept)) << "held";
    EXPECT_EQ(0, slept);
    ReleaseWriteLock(&yex_xvcache);
    for (struct VCache *t : more)
        yex_PutVCache(t);
    ObtainWriteLock(&yex_xvcache, 1);
    EXPECT_EQ(0, yex_FlushVCache(last, &slept));
    EXPECT_EQ(EBUSY, yex_FlushVCache(last, &slept)) << "already flushed";
    EXPECT_EQ(EBUSY, yex_FlushVCache(peek(f[6]), &slept)) << "open";
    ReleaseWriteLock(&yex_xvcache);
    EXPECT_TRUE(last->states & YEX_VFLUSHED);
    EXPECT_EQ(nullptr, last->vlruq.next);
    EXPECT_EQ(9, vctest_LRUCount());
    open->opens = 0;
}

// Unused dentries hold their entries; a pool that ran dry makes the kernel
// let them go first (the binding's dentries give their inodes back as these do).
TEST_F(VCacheTest, UnusedDentriesLetTheirEntriesGoWhenThePoolRunsDry)
{
    startCellAndPool(2);
    static struct dentry_operations dops = {};
    dops.d_iput = [](struct dentry *, struct inode *ip) { osi_iput(ip); };
    struct CellFid a = makeFile("a"), b = makeFile("b"), c = makeFile("c");
    std::vector<struct dentry *> held;
    for (const struct CellFid *fid : {&a, &b}) {
        struct VCache *tvc = get(*fid);
        static const unsigned char n[] = "name";
        struct qstr q = {n, 4, 0};
        struct dentry *d = d_alloc(nullptr, &q);
        d->d_op = &dops;
        d_add(d, &tvc->v);    // the dentry holds the reference the get gave
        held.push_back(d);
    }
    dget(held[1]);            // b's dentry is in use
    dput(held[0]);
    dput(held[1]);
    EXPECT_EQ(1, atomic_read(&peek(a)->v.i_count));
    struct VCache *tc = get(c);
    EXPECT_EQ(nullptr, peek(a)) << "its unused dentry went, then the entry";
    EXPECT_NE(nullptr, peek(b));
    EXPECT_EQ(1, atomic_read(&peek(b)->v.i_count));
    EXPECT_EQ(0, yex_stats_cmperf.words[YEX_PERF_VC_XALLOCS]);
    yex_PutVCache(tc);
    d_drop(held[1]);
    dput(held[1]);
    EXPECT_EQ(0, atomic_read(&peek(b)->v.i_count));
}

// Two entries that point at each other, away from the list's head, and a
// new entry wanted.
void makeWithACycle()
{
    struct VCache *a = vctest_QTOV(VLRU.prev), *b = vctest_QTOV(VLRU.prev->prev);
    atomic_set(&a->v.i_count, 1);
    atomic_set(&b->v.i_count, 1);
    a->opens = b->opens = 1;
    a->vlruq.prev = &b->vlruq;
    b->vlruq.next = &a->vlruq;
    b->vlruq.prev = &a->vlruq;
    a->vlruq.next = &b->vlruq;
    freeVCList = nullptr;
    ObtainWriteLock(&yex_xvcache, 1);
    struct CellFid cf = {1, {9, 200, 1}};
    yex_NewVCache(&cf, nullptr);
}

// A pool that grew past twice its size is no cycle; a real cycle still is.
TEST_F(VCacheTest, AGrownPoolIsWalkedWithoutAPanic)
{
    startCellAndPool(2);
    std::vector<struct VCache *> held;
    for (int i = 0; i < 7; i++) {
        struct VCache *tvc = newEntry(9, (uint32_t)(2 * i + 2), 1);
        ASSERT_NE(nullptr, tvc);
        tvc->opens = 1;
        held.push_back(tvc);
    }
    EXPECT_EQ(5, yex_stats_cmperf.words[YEX_PERF_VC_XALLOCS]);
    EXPECT_FALSE(cmtest_Logged("VLRU cycle"));
    for (struct VCache *tvc : held) {
        tvc->opens = 0;
        yex_PutVCache(tvc);
    }
    // the released entries are reused before the pool grows again
    struct VCache *tvc = newEntry(9, 100, 1);
    EXPECT_EQ(5, yex_stats_cmperf.words[YEX_PERF_VC_XALLOCS]);
    yex_PutVCache(tvc);

    EXPECT_DEATH(makeWithACycle(), "Exceeded pool of YEX vnodes\\(VLRU cycle\\?\\)");
}

TEST_F(VCacheTest, CallbackReturnsGoInCallsOfAtMost16Fids)
{
    startCellAndPool(40);
    std::vector<struct CellFid> f;
    for (int i = 0; i < 18; i++) {
        f.push_back(makeFile("r" + std::to_string(i)));
        yex_PutVCache(get(f.back()));
    }
    EXPECT_EQ("ok 1", cell->cmd("promises " + vol() + " " + std::to_string(f[0].Fid.Vnode)));
    // the entries go: each queues a return to the server of its promise
    for (auto &fid : f) {
        int slept;
        ObtainWriteLock(&yex_xvcache, 1);
        EXPECT_EQ(0, yex_FlushVCache(peek(fid), &slept));
        ReleaseWriteLock(&yex_xvcache);
    }
    EXPECT_EQ(0, calls(cell, VCTEST_GIVEUPCALLBACKS));
    // fetched again: its queued return is dropped
    yex_PutVCache(get(f[5]));
    EXPECT_EQ(0, yex_FlushVCBs(1));
    EXPECT_EQ("ok 16 1", cell->cmd("giveups"));
    EXPECT_EQ("ok 0", cell->cmd("promises " + vol() + " " + std::to_string(f[0].Fid.Vnode)));
    EXPECT_EQ("ok 1", cell->cmd("promises " + vol() + " " + std::to_string(f[5].Fid.Vnode)));
    EXPECT_EQ(0, yex_FlushVCBs(1));    // nothing left
    EXPECT_EQ(2, calls(cell, VCTEST_GIVEUPCALLBACKS));
    EXPECT_EQ(0, CheckLock(&yex_xvcb) + CheckLock(&yex_xserver));
}

// Returns that fill every record are not sent while the status cache is
// locked for recycling: they go once the lock is free.
TEST_F(VCacheTest, AFullPoolOfReturnsIsSentAfterTheStatusCacheIsUnlocked)
{
    startCellAndPool(700);    // one flush sends as many returns as there are entries
    struct CellFid fid = makeFile("last");
    struct VCache *tvc = get(fid);
    struct server *ts = tvc->callback;
    yex_PutVCache(tvc);
    ObtainWriteLock(&yex_xvcb, 1);
    for (int i = 0; i < 2 * YEX_NCBRS; i++) {
        struct CBR *cbr = yex_AllocCBR();
        ASSERT_NE(nullptr, cbr);
        cbr->fid = {CMTEST_ROOTVOL, 1000u + 2u * (uint32_t)i, 1};
        cbr->next = ts->cbrs;
        ts->cbrs = cbr;
    }
    ReleaseWriteLock(&yex_xvcb);
    EXPECT_EQ(nullptr, yex_cbrSpace);
    int slept;
    ObtainWriteLock(&yex_xvcache, 1);
    EXPECT_EQ(0, yex_FlushVCache(peek(fid), &slept));
    EXPECT_EQ(0, calls(cell, VCTEST_GIVEUPCALLBACKS)) << "no call with the status cache locked";
    ReleaseWriteLock(&yex_xvcache);
    EXPECT_EQ(1, yex_stats_cmperf.words[YEX_PERF_CBR_FORCED]);
    // the next get, with nothing locked, sends them all
    struct CellFid other = makeFile("other");
    yex_PutVCache(get(other));
    std::istringstream in(cell->cmd("giveups"));
    std::string ok;
    int total = 0, n, callsMade = 0;
    in >> ok;
    while (in >> n) {
        EXPECT_LE(n, 16);
        total += n;
        callsMade++;
    }
    EXPECT_EQ(2 * YEX_NCBRS + 1, total);
    EXPECT_EQ((2 * YEX_NCBRS + 1 + 15) / 16, callsMade);
    EXPECT_EQ(nullptr, ts->cbrs);
}

// A page of the file in the kernel's page cache, as a read leaves it.
void cachePage(struct VCache *tvc)
{
    struct page *pg = grab_cache_page(&tvc->v.i_data, 0);
    ASSERT_NE(nullptr, pg);
    SetPageUptodate(pg);
    UnlockPage(pg);
    page_cache_release(pg);
}

TEST_F(VCacheTest, CachedPagesGoWhenTheDataVersionMovesEitherWay)
{
    startCellAndPool(20);
    struct CellFid fid = makeFile("d");
    struct VCache *tvc = get(fid);
    struct Cred *cr = crref();
    cachePage(tvc);
    osi_FlushPages(tvc, cr);    // never dropped before: the version is only noted
    EXPECT_EQ(1u, tvc->v.i_data.nrpages);
    EXPECT_TRUE(yex_hsame(&tvc->m.DataVersion, &tvc->pageFlushDV));
    struct yex_hyper first = tvc->m.DataVersion;

    cellDo("write " + vol() + " d 61");    // forwards
    cellDo("wait");
    EXPECT_EQ(0, yex_VerifyVCache(tvc, &req));
    EXPECT_EQ(first.low + 1, tvc->m.DataVersion.low);
    osi_FlushPages(tvc, cr);
    EXPECT_EQ(0u, tvc->v.i_data.nrpages);
    EXPECT_EQ(first.low + 1, tvc->pageFlushDV.low);
    cachePage(tvc);
    osi_FlushPages(tvc, cr);    // unchanged: the pages stay
    EXPECT_EQ(1u, tvc->v.i_data.nrpages);

    // a file being written keeps its pages
    cellDo("write " + vol() + " d 6262");
    cellDo("wait");
    EXPECT_EQ(0, yex_VerifyVCache(tvc, &req));
    tvc->writers = 1;
    tvc->states |= YEX_VDIRTY;
    osi_FlushPages(tvc, cr);
    EXPECT_EQ(1u, tvc->v.i_data.nrpages);
    tvc->writers = 0;
    tvc->states &= ~YEX_VDIRTY;
    osi_FlushPages(tvc, cr);
    EXPECT_EQ(0u, tvc->v.i_data.nrpages);
    EXPECT_EQ(first.low + 2, tvc->pageFlushDV.low);

    // backwards (the volume was restored): the newer pages go too
    cachePage(tvc);
    cellDo("setdv " + vol() + " d " + std::to_string(first.low));
    cellDo("wait");
    EXPECT_EQ(0, yex_VerifyVCache(tvc, &req));
    EXPECT_EQ(first.low, tvc->m.DataVersion.low);
    osi_FlushPages(tvc, cr);
    EXPECT_EQ(0u, tvc->v.i_data.nrpages) << "pages of a later version were kept";
    EXPECT_EQ(first.low, tvc->pageFlushDV.low);

    // truncation to 0 and recycling drop them as well
    cachePage(tvc);
    ObtainWriteLock(&tvc->lock, 1);
    osi_ReleaseVM(tvc, cr);
    EXPECT_TRUE(WriteLocked(&tvc->lock));
    ReleaseWriteLock(&tvc->lock);
    EXPECT_EQ(0u, tvc->v.i_data.nrpages);
    cachePage(tvc);
    crfree(cr);
    yex_PutVCache(tvc);
    int slept;
    ObtainWriteLock(&yex_xvcache, 1);
    EXPECT_EQ(0, yex_FlushVCache(tvc, &slept));
    ReleaseWriteLock(&yex_xvcache);
    EXPECT_EQ(0u, tvc->v.i_data.nrpages);
}

TEST_F(VCacheTest, TheSweepRenewsLocksAndFinishesWhatTheLastReferenceLeft)
{
    startCellAndPool(20);
    struct CellFid fid = makeFile("locked"), un = makeFile("unlinked");
    struct VCache *tvc = get(fid);
    tvc->flockCount = 1;
    struct VCache *tu = get(un);
    tu->states |= YEX_VUNLINKED | YEX_VDIRTY;
    yex_PutVCache(tu);    // last reference with the status cache read-locked
    EXPECT_TRUE(tu->states & YEX_VDEFERREMOVE);
    EXPECT_FALSE(tu->states & (YEX_VDIRTY | YEX_VSTATD)) << "local changes thrown away";
    int64_t extends = calls(cell, VCTEST_EXTENDLOCK);
    yex_FlushActiveVcaches(1);
    EXPECT_EQ(extends + 1, calls(cell, VCTEST_EXTENDLOCK));
    EXPECT_FALSE(tu->states & YEX_VDEFERREMOVE);
    EXPECT_EQ(0, atomic_read(&tu->v.i_count));
    EXPECT_EQ(1, atomic_read(&tvc->v.i_count));
    yex_FlushActiveVcaches(0);
    EXPECT_EQ(extends + 1, calls(cell, VCTEST_EXTENDLOCK));
    tvc->flockCount = 0;

    // a writable shared mapping's last store, with the credential it kept
    int creds = ncreds_inuse;
    tvc->storeCred = crref();
    tvc->states |= YEX_VMAPWRITE;
    atomic_inc(&tvc->v.i_count);    // the mapping's own reference
    yex_FlushActiveVcaches(0);
    EXPECT_FALSE(tvc->states & YEX_VMAPWRITE);
    EXPECT_EQ(nullptr, tvc->storeCred);
    EXPECT_EQ(creds, ncreds_inuse);
    EXPECT_EQ(1, atomic_read(&tvc->v.i_count));
    EXPECT_EQ(0, osi_Active(tvc));
    tvc->states |= YEX_VMAPPED;
    EXPECT_EQ(1, osi_Active(tvc));
    tvc->states &= ~YEX_VMAPPED;
    yex_PutVCache(tvc);
}

// Link texts (which may hold a NUL) and kept credentials are freed by what
// they are, so that shutdown leaves nothing behind.
TEST_F(VCacheTest, ShutdownFreesEverythingItHoldsByItsSize)
{
    startCellAndPool(3);
    // the pools that keep what they once took are filled first
    crfree(crref());
    osi_FreeSmallSpace(osi_AllocSmallSpace(sizeof(struct CellFid)));
    struct Axs *ax = axs_Alloc();
    yex_FreeAllAxs(&ax);
    shutdown_vcache();
    int32_t bytes = yex_stats_cmperf.words[YEX_PERF_OUTSTANDING_BYTES];
    int creds = ncreds_inuse;

    yex_vcacheInit(3);
    std::vector<struct VCache *> v;
    for (int i = 0; i < 5; i++) {
        v.push_back(newEntry(9, (uint32_t)(2 * i + 2), 1));
    }
    static const char text[] = "cell:vol\0and more after the NUL";
    EXPECT_EQ(0, yex_SetLinkData(v[0], text, sizeof text - 1));
    EXPECT_EQ(sizeof text, v[0]->linkDataSize);
    EXPECT_EQ(0, memcmp(v[0]->linkData, text, sizeof text));
    EXPECT_EQ(0, yex_SetLinkData(v[1], "x", 1));
    v[2]->storeCred = crref();
    v[2]->states |= YEX_VMAPWRITE;
    v[3]->mountTarget = static_cast<struct CellFid *>(osi_AllocSmallSpace(sizeof(struct CellFid)));
    struct YEXFetchStatus st;
    memset(&st, 0, sizeof st);
    st.FileType = YEX_FILE;
    yex_ProcessFS(v[4], &st, &req);    // an access-cache entry
    for (struct VCache *t : v)
        atomic_set(&t->v.i_count, 0);
    int slept;
    ObtainWriteLock(&yex_xvcache, 1);
    EXPECT_EQ(0, yex_FlushVCache(v[1], &slept));    // a link text freed by recycling
    ReleaseWriteLock(&yex_xvcache);
    EXPECT_EQ(nullptr, v[1]->linkData);
    shutdown_vcache();
    EXPECT_EQ(creds, ncreds_inuse);
    EXPECT_EQ(bytes, yex_stats_cmperf.words[YEX_PERF_OUTSTANDING_BYTES]);
    EXPECT_EQ(0, vctest_HashCount());
    yex_vcacheInit(1);    // for the fixture's own shutdown
}

TEST_F(VCacheTest, OtherRecordsSeeTheStatusCache)
{
    startCellAndPool(20);
    struct CellFid fid = makeFile("seen"), dirf = makeFile("mt", true);
    struct VCache *tvc = get(fid);
    struct server *ts = tvc->callback;
    ASSERT_NE(nullptr, ts);
    EXPECT_EQ(1, HaveCallBacksFrom(ts));
    EXPECT_NE(nullptr, yex_FindAxs(&tvc->Access, req.uid));
    yex_ResetAccessCache(req.uid, 1);
    EXPECT_EQ(nullptr, tvc->Access);
    breakFile("seen");
    EXPECT_EQ(0, HaveCallBacksFrom(ts));

    // the volume check forgets resolved mount points
    struct VCache *td = get(dirf);
    td->states |= YEX_VMTRESOLVED;
    yex_CheckVolumeNames(YEX_VOLCHECK_MTPTS);
    EXPECT_FALSE(td->states & YEX_VMTRESOLVED);
    cmtest_ClearLog();
    yex_CheckLocks();
    EXPECT_TRUE(cmtest_Logged("Stat cache entry at"));
    yex_PutVCache(td);
    yex_PutVCache(tvc);
}

TEST_F(VCacheTest, AnEntrysLastReferenceAfterTheUnmountIsClearedByTheModule)
{
    startCellAndPool(10);
    struct VCache *tvc = newEntry(CMTEST_ROOTVOL, 7, 7);
    ASSERT_NE(nullptr, tvc);
    ASSERT_EQ(1, atomic_read(&tvc->v.i_count));
    // a background request's reference outlives the mount: the kernel's
    // iput must not see the entry's inode, whose memory is the module's
    yex_globalVFS = nullptr;
    yex_PutVCache(tvc);
    EXPECT_EQ(0, atomic_read(&tvc->v.i_count));
    yex_globalVFS = &sb;
}

}  // namespace
