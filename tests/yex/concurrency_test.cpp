/* Several threads at once doing volume lookups and calls through the
 * retry loop against two test cells, while others probe servers, set
 * tokens, collect users and check volumes: every call succeeds and no
 * record is left held.  (In the multiprocessor build the threads run at
 * the same time under the module's global lock.) */
#include "tests/yex/cmtest.h"

#include <atomic>
#include <fstream>
#include <thread>

#include "tests/kernel/ktest.h"

namespace {

ktest::RootEnv *root_env = static_cast<ktest::RootEnv *>(testing::AddGlobalTestEnvironment(new ktest::RootEnv));

const int kVolumes = 80, kThreads = 8, kRounds = 30;

uint32_t rwId(int v)
{
    return 1000000u + 3u * (uint32_t)v;
}

class ConcurrencyTest : public CMTest {};

TEST_F(ConcurrencyTest, LookupsAndCallsAtOnce)
{
    // a pool smaller than the volumes in use: records are evicted to the
    // volume info file while others are looked up
    std::ofstream(root_env->dir + "/cacheinfo") << "x";
    std::ofstream(root_env->dir + "/volumeinfo");
    ASSERT_EQ(0, osi_InitCacheInfo(const_cast<char *>("/cacheinfo")));
    ASSERT_EQ(0, yex_InitVolumeInfo(const_cast<char *>("/volumeinfo")));
    TestCell *a = startCell(), *b = startCell();
    ASSERT_TRUE(a && b);
    for (TestCell *c : {a, b}) {
        for (int v = 0; v < kVolumes; v++) {
            ASSERT_EQ("ok", c->cmd("volume vol" + std::to_string(v) + " " + std::to_string(rwId(v)) + " " +
                                   std::to_string(rwId(v) + 1)));
        }
    }
    makePrimaryCell({a, b});

    std::atomic<int> failures{0}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.push_back(rxtest_Thread([this, t, &failures, &done] {
            for (int i = 0; i < kRounds; i++) {
                int v = (t * 7 + i * 3) % kVolumes;
                struct Req r = request(3000 + t);
                if (i % 3 == 0) {
                    std::string name = "vol" + std::to_string(v) + (i % 2 ? ".readonly" : "");
                    struct Volume *tv = yex_GetVolumeByName(name.c_str(), 1, 1, &r, 0);
                    if (tv == nullptr || tv->volume != rwId(v) + (i % 2))
                        failures++;
                    yex_PutVolume(tv, 0);
                } else {
                    struct CellFid fid = {1, {rwId(v) + (uint32_t)(i % 2), 1, 1}};
                    if (fetchStatus(&fid, &r) != 0)
                        failures++;
                }
                if (i == kRounds / 2) {
                    struct User *tu = giveToken(3000 + t, 1, (uint32_t)time(nullptr) + 3600, osi_Time() + 3600);
                    yex_PutUser(tu, 0);
                }
            }
            done++;
        }));
    }
    // housekeeping alongside
    std::thread keeper = rxtest_Thread([&done] {
        while (done < kThreads) {
            yex_CheckServers(0, nullptr);
            yex_CheckServers(1, nullptr);
            yex_CheckTokenCache();
            yex_GCUserData(0);
            yex_CheckVolumeNames(YEX_VOLCHECK_BUSY);
            yex_ComputePAGStats();
            yex_CountServers();
            RxOutside out;
            usleep(1000);
        }
    });
    {
        RxOutside out;
        for (auto &t : threads)
            t.join();
        keeper.join();
    }
    EXPECT_EQ(0, failures);

    // nothing is left held
    for (int i = 0; i < NVOLS; i++) {
        for (struct Volume *tv = yex_volumes[i]; tv; tv = tv->next)
            EXPECT_EQ(0, tv->refCount) << tv->volume;
    }
    for (int i = 0; i < NUSERS; i++) {
        for (struct User *tu = yex_users[i]; tu; tu = tu->next)
            EXPECT_EQ(0, tu->refCount) << tu->uid;
    }
    int conns = 0;
    for (int i = 0; i < NSERVERS; i++) {
        for (struct srvAddr *sa = yex_srvAddrs[i]; sa; sa = sa->next_bkt) {
            for (struct Conn *tc = sa->conns; tc; tc = tc->next) {
                EXPECT_EQ(0, tc->refCount);
                conns++;
            }
        }
    }
    EXPECT_GE(conns, kThreads);
    EXPECT_EQ(0, CheckLock(&yex_xconn) + CheckLock(&yex_xvolume) + CheckLock(&yex_xuser) +
                     CheckLock(&yex_xserver) + CheckLock(&yex_xsrvAddr) + CheckLock(&yex_xcell));
    // the users with tokens called under the ticket class
    std::vector<int64_t> sa = cmtest_Security(a), sb = cmtest_Security(b);
    EXPECT_GT(sa[1] + sb[1], 0);
}

}  // namespace
