/* dcache_bench: the data cache's rates beside their references, measured
 * in one run (not a test: run it by hand).
 *   dcache_bench [megabytes]        default 64
 * A file of that size in the test cell is read through the data cache
 * cold (every chunk fetched over Rx on loopback) and again warm (every
 * chunk from the cache), with the disk cache (chunk files on the stand-in's
 * hostfs) and the memory cache, at the default chunk size and at 1 MB
 * chunks. The references: one Rx call streaming the same bytes from
 * rx_testpeer to this process (what rx_bench measures), and a plain read
 * of the same bytes from a host file. Each rate is printed with its ratio
 * to its reference. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <linux24/harness.h>

#include "rx/xdr.h"
#include "tests/cell/cell_ctl.h"
#include "tests/cell/cellproc.h"
#include "tests/rx/rxtest.h"
#include "tests/rx/rxtest_peer.h"
#include "tests/rx/rxtest_rx.h"
#include "tests/yex/dctest.h"

namespace {

const uint32_t kVol = 536870912u;

double seconds(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (double)tv.tv_sec + tv.tv_usec / 1e6;
}

/* n bytes streamed from the peer on one call */
double rxStream(RxConnection *conn, int32_t n)
{
    double t0 = seconds();
    RxCall *call = rx_NewCall(conn);
    XdrStream x;
    int32_t op = RXTEST_ZEROS, got = 0;
    std::vector<char> buf(65536);
    int r;
    xdrrx_create(&x, call, XDR_ENCODE);
    int ok = xdr_int(&x, &op) && xdr_int(&x, &n);
    while (ok && (r = rx_Read(call, buf.data(), (int)buf.size())) > 0)
        got += r;
    int32_t code = rx_EndCall(call, 0);
    double t = seconds() - t0;
    return code == 0 && got == n ? t : -1;
}

/* the file's bytes read through the chunks into one buffer: seconds, or -1 */
double readThrough(struct VCache *avc, int32_t n, std::vector<char> *into)
{
    double t0 = seconds();
    struct Req r;
    memset(&r, 0, sizeof r);
    r.uid = 1001;
    for (int32_t pos = 0; pos < n;) {
        int32_t off, avail;
        struct DCache *tdc = yex_GetDCache(avc, pos, &r, &off, &avail, YEX_GDC_SETLOCKS);
        if (tdc == nullptr || avail <= 0)
            return -1;
        int32_t want = avail < n - pos ? avail : n - pos;
        void *file = yex_CFileOpen(tdc->f.inode);
        int32_t got = yex_CFileRead(file, off, into->data() + pos, want);
        yex_CFileClose(file);
        yex_PutDCache(tdc);
        if (got != want)
            return -1;
        pos += want;
    }
    return seconds() - t0;
}

double hostRead(const std::string &path, std::vector<char> *into)
{
    double t0 = seconds();
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return -1;
    size_t done = 0;
    for (ssize_t r; done < into->size() && (r = read(fd, into->data() + done, 65536)) > 0;)
        done += (size_t)r;
    close(fd);
    return done == into->size() ? seconds() - t0 : -1;
}

void line(const char *what, double mb, double t, const char *ref, double refRate)
{
    if (t < 0) {
        printf("%-44s failed\n", what);
    } else if (ref) {
        printf("%-44s %8.1f MB/s  %5.0f%% of %s\n", what, mb / t, 100.0 * (mb / t) / refRate, ref);
    } else {
        printf("%-44s %8.1f MB/s\n", what, mb / t);
    }
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    int mb = argc > 1 ? atoi(argv[1]) : 64;
    int32_t n = mb << 20;
    std::string dir = "/tmp/dcache-bench-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    if (lx_set_root(dir.c_str(), 1024) != 0) {
        fprintf(stderr, "dcache_bench: no cache partition\n");
        return 1;
    }
    dctest_SetRoot(dir);
    rxtest_Enter();
    osi_Init();
    yex_InitStats();
    yex_InitVolumePool(50);
    if (rxtest_StartRx(0, 0) != 0) {
        fprintf(stderr, "dcache_bench: Rx did not start\n");
        return 1;
    }
    static struct super_block sb;
    yex_globalVFS = &sb;
    osi_dnlc_init();
    yex_vcacheInit(100);
    TestCell cell;
    if (!cell.start({"--volume", "root.cell:536870912:536870913"})) {
        fprintf(stderr, "dcache_bench: the test cell did not start\n");
        return 1;
    }
    RxTestPeer peer = rxtest_StartPeer({"serve", "2"});
    if (peer.pid <= 0) {
        fprintf(stderr, "dcache_bench: rx_testpeer did not start\n");
        return 1;
    }
    uint32_t hosts[YEX_MAXCELLHOSTS] = {cell.host};
    yex_NewCell("test.cell", hosts, CPrimary, nullptr, 0, 0, 0, nullptr);
#ifdef YEX_MP
    printf("multiprocessor build, %d MB\n", mb);
#else
    printf("uniprocessor build, %d MB\n", mb);
#endif

    /* the references */
    RxConnection *conn = rx_NewConnection(peer.host, peer.port, RXTEST_SERVICE, rxtest_NullSecurity(), 0);
    rxStream(conn, 1 << 20);
    double trx = rxStream(conn, n);
    line("one Rx call, rx_testpeer to client", mb, trx, nullptr, 0);
    std::vector<char> buf((size_t)n);
    std::string plain = dir + "/plain";
    {
        std::string data = cell_Pattern((size_t)n, 1);
        std::ofstream(plain, std::ios::binary) << data;
    }
    hostRead(plain, &buf);
    double thost = hostRead(plain, &buf);
    line("plain read of a host file", mb, thost, nullptr, 0);
    double rxRate = mb / trx, hostRate = mb / thost;

    int seed = 2;
    for (int logchunk : {16, 20}) {
        for (DCBackend b : {DC_DISK, DC_MEMORY}) {
            DCacheSetup s;
            s.backend = b;
            s.logchunk = logchunk;
            /* room for the file with a third to spare: no truncation runs */
            s.files = (n >> logchunk) * 3 / 2 + 16;
            if (dctest_StartCache(s) != 0) {
                fprintf(stderr, "dcache_bench: the cache did not start\n");
                return 1;
            }
            std::string name = "big" + std::to_string(seed);
            std::istringstream a(cell.cmd("fill " + std::to_string(kVol) + " " + name + " " + std::to_string(n) + " " +
                                          std::to_string(seed)));
            std::string ok;
            uint32_t vnode = 0, unique = 0;
            a >> ok >> vnode >> unique;
            struct CellFid fid = {1, {kVol, vnode, unique}};
            struct Req r;
            memset(&r, 0, sizeof r);
            r.uid = 1001;
            int32_t cached;
            struct VCache *avc = yex_GetVCache(&fid, &r, &cached);
            if (avc == nullptr) {
                fprintf(stderr, "dcache_bench: no status for the file\n");
                return 1;
            }
            char what[80];
            const char *kind = b == DC_DISK ? "disk" : "memory";
            snprintf(what, sizeof what, "cold fetch, %s cache, %d KB chunks", kind, (1 << logchunk) / 1024);
            double tcold = readThrough(avc, n, &buf);
            line(what, mb, tcold, "the Rx call", rxRate);
            if (tcold >= 0 && cell_Sum(std::string(buf.data(), buf.size())) != cell_Sum(cell_Pattern((size_t)n, (uint32_t)seed)))
                printf("  (the bytes read differ from the file's)\n");
            snprintf(what, sizeof what, "warm read, %s cache, %d KB chunks", kind, (1 << logchunk) / 1024);
            double twarm = readThrough(avc, n, &buf);
            line(what, mb, twarm, "the host file", hostRate);
            avc->dchint = nullptr;
            avc->quick.dc = nullptr;
            yex_PutVCache(avc);
            dctest_StopCache();
            std::filesystem::remove_all(dir + "/cache");
            seed++;
        }
    }
    rx_DestroyConnection(conn);
    rxtest_StopPeer(&peer);
    cell.stop();
    rxtest_StopRx();
    rxtest_Leave();
    std::filesystem::remove_all(dir);
    return 0;
}
