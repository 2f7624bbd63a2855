/* The name lookup cache on status entries of its own: what was entered is
 * found (with a reference), names too long are never cached, a directory
 * that changed is not trusted, removes and purges forget (or, with the
 * lock busy, kill) entries, a full table reclaims from the oldest end of
 * a chain, and a corrupt chain is cured by emptying the cache.  The name
 * cache against the test cell's lookups is in vcache_test.cpp. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "tests/rx/rxtest.h"
#include "yex/yex_vcache.h"

namespace {

class DnlcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        rxtest_Enter();
        Lock_Init(&yex_xvcache);
        yex_usednlc = 1;
        osi_dnlc_init();
        vcs.resize(400);
        memset(static_cast<void *>(vcs.data()), 0, vcs.size() * sizeof(struct VCache));
        for (auto &v : vcs) {
            v.states = YEX_VSTATD;
            v.m.DataVersion = {0, 5};
        }
    }
    void TearDown() override { rxtest_Leave(); }

    struct VCache *vc(int i) { return &vcs[i]; }
    int refs(int i) { return atomic_read(&vcs[i].v.i_count); }
    void enter(int dir, const std::string &name, int target)
    {
        osi_dnlc_enter(vc(dir), name.c_str(), vc(target), &vcs[dir].m.DataVersion);
    }
    /* the entry the name leads to, its reference given back; -1 for none */
    int lookup(int dir, const std::string &name)
    {
        struct VCache *t = osi_dnlc_lookup(vc(dir), name.c_str(), 0);
        if (t == nullptr)
            return -1;
        atomic_dec(&t->v.i_count);
        return (int)(t - vcs.data());
    }
    int freeCount()
    {
        int n = 0;
        for (struct NameCacheEntry *e = ncfreelist; e && n <= NCSIZE; e = e->next)
            n++;
        return n;
    }

    std::vector<struct VCache> vcs;
};

TEST_F(DnlcTest, NamesHashWithSignedBytes)
{
    size_t len;
    EXPECT_EQ((97u * 173u + 98u) * 173u + 99u, yex_dnlc_hash("abc", &len));
    EXPECT_EQ(3u, len);
    EXPECT_EQ(0xffffffffu, yex_dnlc_hash("\xff", &len));
    EXPECT_EQ(0xffffffffu * 173u + 0xffffff80u, yex_dnlc_hash("\xff\x80", &len));
    EXPECT_EQ(0u, yex_dnlc_hash("", &len));
}

TEST_F(DnlcTest, WhatWasEnteredIsFoundWithAReference)
{
    enter(0, "alpha", 1);
    enter(0, "beta", 2);
    enter(3, "alpha", 4);    // the same name in another directory
    int before = refs(1);
    struct VCache *t = osi_dnlc_lookup(vc(0), "alpha", 0);
    EXPECT_EQ(vc(1), t);
    EXPECT_EQ(before + 1, refs(1));
    atomic_dec(&t->v.i_count);
    EXPECT_EQ(2, lookup(0, "beta"));
    EXPECT_EQ(4, lookup(3, "alpha"));
    uint32_t misses = dnlcstats[YEX_DNLC_MISSES], lookups = dnlcstats[YEX_DNLC_LOOKUPS];
    EXPECT_EQ(-1, lookup(0, "gamma"));
    EXPECT_EQ(-1, lookup(1, "alpha"));
    EXPECT_EQ(misses + 2, dnlcstats[YEX_DNLC_MISSES]);
    EXPECT_EQ(lookups + 2, dnlcstats[YEX_DNLC_LOOKUPS]);

    // again with another target: replaced in place
    int free = freeCount();
    enter(0, "alpha", 5);
    EXPECT_EQ(5, lookup(0, "alpha"));
    EXPECT_EQ(free, freeCount());

    // names that differ in bytes above 0x7f
    enter(0, "x\xe9", 6);
    enter(0, "x\xe8", 7);
    EXPECT_EQ(6, lookup(0, "x\xe9"));
    EXPECT_EQ(7, lookup(0, "x\xe8"));
}

TEST_F(DnlcTest, LongNamesAndUntrustedDirectoriesAreNotEntered)
{
    std::string n35(35, 'n'), n36(36, 'n');
    enter(0, n35, 1);
    EXPECT_EQ(1, lookup(0, n35));
    uint32_t lookups = dnlcstats[YEX_DNLC_LOOKUPS], enters = dnlcstats[YEX_DNLC_ENTERS];
    enter(0, n36, 1);
    EXPECT_EQ(-1, lookup(0, n36));
    EXPECT_EQ(lookups, dnlcstats[YEX_DNLC_LOOKUPS]) << "a lookup of a long name is not counted";
    EXPECT_EQ(enters, dnlcstats[YEX_DNLC_ENTERS]);

    // the directory moved on since the caller searched it
    struct yex_hyper old = {0, 4};
    osi_dnlc_enter(vc(0), "late", vc(2), &old);
    EXPECT_EQ(-1, lookup(0, "late"));
    struct yex_hyper high = {1, 5};
    osi_dnlc_enter(vc(0), "late", vc(2), &high);
    EXPECT_EQ(-1, lookup(0, "late"));
    // or its status is not valid
    vcs[0].states = 0;
    enter(0, "late", 2);
    vcs[0].states = YEX_VSTATD;
    EXPECT_EQ(-1, lookup(0, "late"));

    // the cache switched off: nothing is entered or found
    yex_usednlc = 0;
    enter(0, "off", 3);
    EXPECT_EQ(-1, lookup(0, n35));
    yex_usednlc = 1;
    EXPECT_EQ(-1, lookup(0, "off"));
    EXPECT_EQ(1, lookup(0, n35));
}

TEST_F(DnlcTest, RemovesAndPurgesForget)
{
    enter(0, "a", 1);
    enter(0, "b", 2);
    enter(0, "c", 1);
    enter(3, "d", 0);    // a name that leads to directory 0
    enter(3, "e", 2);
    int free = freeCount();
    osi_dnlc_remove(vc(0), "a", nullptr);
    EXPECT_EQ(-1, lookup(0, "a"));
    EXPECT_EQ(1, lookup(0, "c"));
    EXPECT_EQ(free + 1, freeCount());

    // by target: every name that led to the entry, and nothing else
    osi_dnlc_purgevp(vc(2));
    EXPECT_EQ(-1, lookup(0, "b"));
    EXPECT_EQ(-1, lookup(3, "e"));
    EXPECT_EQ(1, lookup(0, "c"));
    // by directory: its names and the names that led to it
    osi_dnlc_purgedp(vc(0));
    EXPECT_EQ(-1, lookup(0, "c"));
    EXPECT_EQ(-1, lookup(3, "d"));
    EXPECT_EQ(NCSIZE, freeCount());

    enter(0, "f", 1);
    osi_dnlc_purge();
    EXPECT_EQ(-1, lookup(0, "f"));
    EXPECT_EQ(NCSIZE, freeCount());
    EXPECT_EQ(&nameCache[NCSIZE - 1], ncfreelist) << "the free list runs from the last entry down";
}

TEST_F(DnlcTest, WithTheLockBusyEntriesAreOnlyKilled)
{
    enter(0, "a", 1);
    enter(0, "b", 2);
    enter(0, "c", 3);
    int free = freeCount();
    ObtainReadLock(&yex_xdnlc);    // another holder
    osi_dnlc_remove(vc(0), "a", nullptr);
    osi_dnlc_purgevp(vc(2));
    ReleaseReadLock(&yex_xdnlc);
    EXPECT_EQ(-1, lookup(0, "a"));
    EXPECT_EQ(-1, lookup(0, "b"));
    EXPECT_EQ(3, lookup(0, "c"));
    EXPECT_EQ(free, freeCount()) << "dead entries stay in their chains";
    ObtainReadLock(&yex_xdnlc);
    osi_dnlc_purge();
    ReleaseReadLock(&yex_xdnlc);
    EXPECT_EQ(-1, lookup(0, "c"));
    EXPECT_EQ(free, freeCount());
    // the name can be entered again
    enter(0, "a", 4);
    EXPECT_EQ(4, lookup(0, "a"));
}

// The chain a name goes to.
uint32_t chainOf(const std::string &name)
{
    size_t len;
    return yex_dnlc_hash(name.c_str(), &len) & (NHSIZE - 1);
}

int chainLength(uint32_t c)
{
    int n = 0;
    if (nameHash[c]) {
        for (struct NameCacheEntry *e = nameHash[c]; n <= NCSIZE; e = e->next) {
            n++;
            if (e->next == nameHash[c])
                break;
        }
    }
    return n;
}

// A name whose chain is not c.
std::string elsewhere(uint32_t c, const std::string &stem)
{
    for (int i = 0;; i++) {
        std::string n = stem + std::to_string(i);
        if (chainOf(n) != c)
            return n;
    }
}

TEST_F(DnlcTest, AFullTableReclaimsTheOldestEntryOfAChain)
{
    std::vector<std::string> names;
    for (int i = 0; i < NCSIZE; i++) {
        names.push_back("n" + std::to_string(i));
        enter(0, names[i], 1 + i % 300);
    }
    EXPECT_EQ(0, freeCount());
    uint32_t single = NHSIZE, multi = NHSIZE;
    for (uint32_t c = 0; c < NHSIZE; c++) {
        if (chainLength(c) == 1 && single == NHSIZE)
            single = c;
        if (chainLength(c) >= 2 && multi == NHSIZE)
            multi = c;
    }
    ASSERT_LT(single, (uint32_t)NHSIZE);
    ASSERT_LT(multi, (uint32_t)NHSIZE);

    // the cursor on a chain of one: the chain becomes empty
    nameptr = single;
    std::string gone = nameHash[single]->name;
    std::string n1 = elsewhere(single, "one");
    enter(0, n1, 350);
    EXPECT_EQ(350, lookup(0, n1));
    EXPECT_EQ(-1, lookup(0, gone));
    EXPECT_EQ(nullptr, nameHash[single]);

    // on a longer chain: its oldest entry goes, the chain keeps the rest
    nameptr = multi;
    int len = chainLength(multi);
    struct NameCacheEntry *head = nameHash[multi];
    std::string oldest = head->prev->name;
    std::string n2 = elsewhere(multi, "two");
    enter(0, n2, 351);
    EXPECT_EQ(-1, lookup(0, oldest));
    EXPECT_EQ(head, nameHash[multi]);
    EXPECT_EQ(len - 1, chainLength(multi));
    EXPECT_EQ(multi, nameptr) << "the cursor stays on the chain it found";

    // an empty chain at the cursor: the first non-empty one after it
    nameptr = single;
    uint32_t next = single + 1;
    while (nameHash[next] == nullptr)
        next++;
    std::string n3 = elsewhere(next, "three");
    enter(0, n3, 352);
    EXPECT_EQ(next, nameptr);
    // a cursor past the last chain starts again at 0
    nameptr = 300;
    enter(0, "wrapped", 353);
    EXPECT_LT(nameptr, (uint32_t)NHSIZE);
    EXPECT_EQ(353, lookup(0, "wrapped"));
    // one entry went for each newcomer, no more
    int found = 0;
    names.insert(names.end(), {n1, n2, n3, "wrapped"});
    for (auto &n : names)
        found += lookup(0, n) >= 0;
    EXPECT_EQ(NCSIZE, found);
}

TEST_F(DnlcTest, ACorruptChainIsCuredByEmptyingTheCache)
{
    enter(0, "a", 1);
    enter(0, "b", 2);
    // a chain that never comes back to its head
    size_t len;
    struct NameCacheEntry *head = nameHash[yex_dnlc_hash("a", &len) & (NHSIZE - 1)];
    ASSERT_NE(nullptr, head);
    struct NameCacheEntry *spare = ncfreelist;
    ncfreelist = spare->next;
    spare->next = spare;
    spare->prev = head;
    head->next = spare;
    uint32_t cycles = dnlcstats[YEX_DNLC_CYCLES];
    EXPECT_EQ(-1, lookup(3, "a"));    // walks the whole chain
    EXPECT_EQ(cycles + 1, dnlcstats[YEX_DNLC_CYCLES]);
    EXPECT_EQ(NCSIZE, freeCount()) << "emptied";
    EXPECT_EQ(-1, lookup(0, "b"));

    // enter recovers the same way and then enters
    enter(0, "a", 1);
    head = nameHash[yex_dnlc_hash("a", &len) & (NHSIZE - 1)];
    spare = ncfreelist;
    ncfreelist = spare->next;
    spare->next = spare;
    spare->prev = head;
    head->next = spare;
    enter(3, "a", 5);
    EXPECT_EQ(cycles + 2, dnlcstats[YEX_DNLC_CYCLES]);
    EXPECT_EQ(5, lookup(3, "a"));
    EXPECT_EQ(-1, lookup(0, "a"));
}

}  // namespace
