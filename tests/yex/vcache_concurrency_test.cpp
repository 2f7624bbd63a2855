/* Several threads at once getting, looking up and verifying entries of a
 * pool far smaller than the files in use, with names in the name cache,
 * while the cell breaks promises (other clients write) and housekeeping
 * sweeps, expires and sends callback returns: every call succeeds, a name
 * never leads to another file's entry, and at the end nothing is held or
 * locked and the lists agree.  (In the multiprocessor build the threads run
 * at the same time under the module's global lock.) */
#include "tests/yex/vctest.h"

#include <atomic>
#include <thread>

namespace {

const int kFiles = 24, kThreads = 6, kRounds = 40, kPool = 8;

class VCacheConcurrencyTest : public VCTest {};

TEST_F(VCacheConcurrencyTest, LookupsBreaksAndRecyclingAtOnce)
{
    startCellAndPool(kPool);
    std::vector<struct CellFid> fids;
    std::vector<std::string> names;
    for (int i = 0; i < kFiles; i++) {
        names.push_back("m" + std::to_string(i));
        fids.push_back(makeFile(names.back()));
    }
    cellDo("wait");
    struct VCache *root = get(rootFid());

    std::atomic<int> failures{0}, wrongNames{0}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.push_back(rxtest_Thread([&, t] {
            struct Req r = request(4000 + t);
            struct CellFid hint = {1, {CMTEST_ROOTVOL, 0, 0}};
            // Past its rounds a thread goes on until a promise has broken:
            // on a loaded machine the writes below may start only after
            // the threads would otherwise have ended.
            for (int i = 0; i < kRounds || (yex_allCBs == 0 && i < 1000 * kRounds); i++) {
                int f = (t * 5 + i * 7) % kFiles;
                int32_t cached;
                struct VCache *tvc = nullptr;
                switch ((t + i) % 3) {
                case 0: {
                    struct CellFid fid = fids[f];
                    tvc = yex_GetVCache(&fid, &r, &cached);
                    break;
                }
                case 1: {
                    struct yex_hyper dv = root->m.DataVersion;
                    tvc = yex_LookupVCache(&hint, &r, &cached, root, names[f].c_str());
                    if (tvc)
                        osi_dnlc_enter(root, names[f].c_str(), tvc, &dv);
                    break;
                }
                default:
                    tvc = osi_dnlc_lookup(root, names[f].c_str(), 0);
                    if (tvc == nullptr) {
                        struct CellFid fid = fids[f];
                        tvc = yex_GetVCache(&fid, &r, &cached);
                    } else if (yex_VerifyVCache(tvc, &r) != 0) {
                        failures++;
                    }
                    break;
                }
                if (tvc == nullptr) {
                    failures++;
                    continue;
                }
                if (tvc->fid.Fid.Vnode != fids[f].Fid.Vnode || tvc->fid.Fid.Unique != fids[f].Fid.Unique)
                    wrongNames++;
                yex_PutVCache(tvc);
            }
            done++;
        }));
    }
    // housekeeping alongside
    std::thread keeper = rxtest_Thread([&done] {
        while (done < kThreads) {
            yex_FlushActiveVcaches(1);
            yex_CheckCallbacks(20);
            yex_FlushVCBs(1);
            yex_CheckVolumeNames(YEX_VOLCHECK_MTPTS);
            RxOutside out;
            usleep(500);
        }
    });
    // other clients write: promises break
    for (int i = 0; done < kThreads && i < 300; i++) {
        cellDo("write " + std::to_string(CMTEST_ROOTVOL) + " " + names[(i * 11) % kFiles] + " 7878");
        if (i % 8 == 7)
            cellDo("wait");
    }
    {
        RxOutside out;
        for (auto &t : threads)
            t.join();
        keeper.join();
    }
    cellDo("wait");
    yex_PutVCache(root);
    EXPECT_EQ(0, failures);
    EXPECT_EQ(0, wrongNames);
    EXPECT_GT(yex_allZaps, 0) << "entries were recycled";
    EXPECT_GT(yex_allCBs, 0) << "promises broke";

    int n = 0;
    for (int i = 0; i < VCSIZE; i++) {
        for (struct VCache *tvc = yex_vhashT[i]; tvc; tvc = tvc->hnext) {
            EXPECT_EQ(0, atomic_read(&tvc->v.i_count)) << tvc->fid.Fid.Vnode;
            EXPECT_EQ(0, CheckLock(&tvc->lock));
            n++;
        }
    }
    EXPECT_EQ(n, vctest_LRUCount());
    int free = 0;
    for (struct VCache *tvc = freeVCList; tvc; tvc = tvc->nextfree) {
        EXPECT_TRUE(tvc->states & YEX_VFLUSHED);
        free++;
    }
    EXPECT_EQ(kPool + yex_stats_cmperf.words[YEX_PERF_VC_XALLOCS], n + free);
    EXPECT_EQ(0, CheckLock(&yex_xvcache) + CheckLock(&yex_xvcb) + CheckLock(&yex_xcbhash) + CheckLock(&yex_xdnlc));
}

}  // namespace
