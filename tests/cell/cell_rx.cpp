/* The test cell on Rx: services, threads, the VL socket's listener and the
 * breaker. */
#include "tests/cell/cell_rx.h"

#include <condition_variable>
#include <map>
#include <thread>

#include "rx/rx_kcommon.h"
#include "rx/rx_kernel.h"
#include "fsint/yexcbint.h"
#include "rxkad/rx_null.h"
#include "tests/cell/cell.h"
#include "tests/rx/rxtest.h"
#include "tests/rx/rxtest_rx.h"

namespace {

// Runs the cell's two services and its break delivery on detached threads. cell_StartServers
// brings up the layer and both services, then starts a listener for the VL socket, the server
// threads and the breaker. The breaker moves batches from the cell's queue into client calls and
// counts the results, while cell_WaitBreaks polls until nothing is left to try. breakerBusy is
// guarded by breakerLock, which both sides take before cell.lock; the order must stay the same in
// each.
std::mutex breakerLock;
std::condition_variable breakerDone;
bool breakerBusy;

/* the listener of a service's own socket (the layer's listens on rx_socket) */
void listenOn(osi_socket so)
{
    RxPacket *p = NULL;
    uint32_t host;
    uint16_t port;
    int held = RX_GLOBAL_DROP();

    for (;;) {
        if (p != NULL) {
            // A packet that came back from rxi_ReceivePacket, or was left by a failed read, is
            // used again, so its buffers are reset first.
            rxi_RestoreDataBufs(p);
        } else if ((p = rxi_AllocPacket(RX_PACKET_CLASS_RECEIVE)) == NULL) {
            rxtest_Sleep(10);
            continue;
        }
        if (rxk_ReadPacket(so, p, &host, &port) == 0)
            p = rxi_ReceivePacket(p, so, host, port);
    }
    RX_GLOBAL_TAKE(held);
}

/* delivers the queued breaks: a callback call per client (50 fids at a
 * time), or the restart notice */
void breaker(void)
{
    std::map<CellClient, RxConnection *> conns;
    for (;;) {
        std::vector<std::pair<CellClient, std::vector<YEXFid>>> q;
        {
            /* taken off the queue and marked busy at once: a waiter
             * never sees neither the queue nor the breaker holding them */
            RxHostLock b(breakerLock);
            RxHostLock g(cell.lock);
            if (!cell.holdBreaks)
                q = cell_TakeBreaks();
            breakerBusy = !q.empty();
            if (!breakerBusy)
                breakerDone.notify_all();
        }
        if (q.empty()) {
            rxtest_Sleep(5);
            continue;
        }
        for (auto &item : q) {
            // A reference into the map: a new client starts as NULL and the connection made below
            // is stored for later batches.
            RxConnection *&conn = conns[item.first];
            if (conn == NULL) {
                conn = rx_NewConnection(item.first.host, item.first.port, RXYEXCB_SERVICE_ID,
                                        rxnull_NewClientSecurityObject(), 0);
                rx_SetConnDeadTime(conn, 6);
            }
            int32_t code = 0;
            // An empty fid list stands for the restart notice.
            if (item.second.empty()) {
                code = CELLCB_InitCallBackState3(conn, &cell.fsUuid);
            } else {
                // With 120 fids and 50 to a call this sends 50, 50 and 20. The first failure ends
                // the loop, and the client's whole item then counts as one failed break.
                for (size_t off = 0; off < item.second.size() && code == 0; off += YEXCBMAX) {
                    uint32_t n = (uint32_t)std::min<size_t>(YEXCBMAX, item.second.size() - off);
                    std::vector<YEXCallBack> cbs(n, YEXCallBack{1, 0, 1});
                    YEXCBFids f = {n, &item.second[off]};
                    YEXCBs c = {n, cbs.data()};
                    code = CELLCB_CallBack(conn, &f, &c);
                }
            }
            RxHostLock g(cell.lock);
            if (code == 0)
                cell.breaksSent++;
            else
                cell.breaksFailed++;
        }
    }
}

}  // namespace

int cell_StartServers(CellRx *rx, uint16_t fsPort, uint16_t vlPort, RxSecurityObject **objs,
                      int nobjs, int threads)
{
    int code = rxtest_StartRx(fsPort, 0);
    if (code != 0)
        return code;
    rx->fs = rx_NewService(0, RXYEX_SERVICE_ID, "cellfs", objs, nobjs, cell_FS_ExecuteRequest);
    rx->vl = rx_NewService(vlPort, VL_SERVICE_ID, "cellvl", objs, nobjs, cell_VL_ExecuteRequest);
    if (rx->fs == NULL || rx->vl == NULL)
        return RXERR_NO_SOCKET;
    // Either service may use up to this many threads; the shared pool below holds twice as many,
    // so 4 gives 8.
    rx->fs->maxProcs = rx->vl->maxProcs = (uint16_t)threads;
    osi_socket vlSocket = rx->vl->socket;
    rxtest_Thread([vlSocket] { listenOn(vlSocket); }, false).detach();
    for (int i = 0; i < 2 * threads; i++)
        rxtest_Thread(rx_ServerProc, false).detach();
    rxtest_Thread(breaker, false).detach();
    return 0;
}

void cell_WaitBreaks(void)
{
    for (;;) {
        {
            RxHostLock b(breakerLock);
            RxHostLock g(cell.lock);
            // Held breaks stay in the queue, so waiting for it to empty would never end; a batch
            // already taken is still waited for.
            if (!breakerBusy && (cell.breakQueue.empty() || cell.holdBreaks))
                return;
        }
        usleep(2000);
    }
}
