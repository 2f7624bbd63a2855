/* yexcelltour: the main job's look at the test cell.  It starts the cell in
 * a process of its own, then, as a client on a port of its own, looks the
 * root volume up at the volume-location server, fetches the root's status,
 * reads a file, stores new contents and reads them back through the file
 * server.  It prints each step and exits 0 when all of them held. */
#define LINUX24_NO_CURRENT 1
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fsint/vlint.h"
#include "fsint/yexint.h"
#include "rx/rx_kernel.h"
#include "rxkad/rx_null.h"
#include "tests/cell/cell_client.h"
#include "tests/cell/cell_ctl.h"
#include "tests/cell/cellproc.h"
#include "tests/rx/rxtest.h"
#include "tests/rx/rxtest_rx.h"

namespace {

const uint32_t kRoot = 536870912;

int fail(const char *step, int32_t code)
{
    printf("yexcelltour: %s failed (code %d)\n", step, (int)code);
    return 1;
}

int tour(TestCell &cell)
{
    const std::string text = "Hello from the test cell.\n";
    std::string answer = cell.cmd("mkfile " + std::to_string(kRoot) + " README " + cell_HexOf(text));
    unsigned vnode = 0, unique = 0;
    if (sscanf(answer.c_str(), "ok %u %u", &vnode, &unique) != 2) {
        printf("yexcelltour: the cell refused a file: %s\n", answer.c_str());
        return 1;
    }
    RxConnection *vl = rx_NewConnection(cell.host, cell.vlPort, VL_SERVICE_ID,
                                        rxnull_NewClientSecurityObject(), 0);
    RxConnection *fs = rx_NewConnection(cell.host, cell.fsPort, RXYEX_SERVICE_ID,
                                        rxnull_NewClientSecurityObject(), 0);

    struct vldbentry e;
    int32_t code = VL_GetEntryByNameO(vl, "root.cell", &e);
    if (code != 0)
        return fail("volume lookup", code);
    printf("volume %s: read-write %u, read-only %u, %d site(s)\n", e.name, e.volumeId[0],
           e.volumeId[1], (int)e.nSites);

    YEXFid root = {e.volumeId[0], 1, 1};
    YEXFetchStatus st;
    YEXCallBack cb;
    YEXVolSync vs;
    if ((code = RXYEX_FetchStatus(fs, &root, &st, &cb, &vs)) != 0)
        return fail("root status", code);
    printf("root directory: type %u, %u bytes, data version %u\n", st.FileType, st.Length,
           st.DataVersion);

    YEXFid file = {e.volumeId[0], vnode, unique};
    std::string got;
    if ((code = cell_FetchData(fs, &file, &got)) != 0)
        return fail("read", code);
    printf("README: %s", got.c_str());
    if (got != text)
        return fail("read (contents differ)", 0);

    const std::string again = "Stored and read back through the file server.\n";
    if ((code = cell_StoreData(fs, &file, again)) != 0)
        return fail("store", code);
    if ((code = cell_FetchData(fs, &file, &got)) != 0 || got != again)
        return fail("read back", code);
    printf("README now: %s", got.c_str());

    rx_DestroyConnection(fs);
    rx_DestroyConnection(vl);
    printf("the test cell answered every step\n");
    return 0;
}

}  // namespace

int main()
{
    rxtest_Enter();
    if (rxtest_StartRx(0, 0) != 0) {
        printf("yexcelltour: the client's Rx did not start\n");
        return 1;
    }
    TestCell cell;
    std::string vol = "root.cell:" + std::to_string(kRoot) + ":" + std::to_string(kRoot + 1);
    if (!cell.start({"--volume", vol})) {
        printf("yexcelltour: the test cell did not start\n");
        return 1;
    }
    printf("test cell up: file server port %d, volume-location port %d\n", ntohs(cell.fsPort),
           ntohs(cell.vlPort));
    int rc = tour(cell);
    cell.stop();
    rxtest_StopRx();
    rxtest_Leave();
    return rc;
}
