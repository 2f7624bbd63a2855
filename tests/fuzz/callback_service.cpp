/* The cache manager's callback service as file servers (and anyone who can
 * send to its port) call it: the dispatcher, the server stubs and the
 * cache manager's own procedures, over the memory call layer of the stub
 * tests, on a small cache manager of the harness's making: the primary
 * cell with two file servers, two volumes, status entries holding their
 * servers' promises (directories, files, a resolved mount point) and names
 * in the name cache, the process's call statistics on.
 *
 * An input is a run of requests, each a 3-byte header (bits 0-1 of the
 * first byte: the caller, file server A or B, a host the client does not
 * know, or A from another port; then the length, u16 little-endian) and
 * the request.  Every input starts from the same promises.  What must hold
 * after each request:
 *   - the answer code is the one the request's bytes call for (a request
 *     that does not decode gets -453, an unknown opcode -455, an index past
 *     the end 1);
 *   - a break takes every promise it names, and a directory's names with
 *     it; a restart notice every promise of its server and every name;
 *   - an entry is on the expiry queue exactly while its status is trusted,
 *     and the queue's links hold together;
 *   - nothing the request made is left allocated (a volume record's reset
 *     gives its name back). */
#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fsint/rxstub.h"
#include "fsint/yexcbint.h"
#include "rxstat/rx_rpcstats.h"
#include "tests/fuzz/fuzz.h"
#include "tests/rx/rxtest.h"
#include "tests/rxsec/fakecall.h"
#include "yex/yex_callback.h"
#include "yex/yex_cm.h"
#include "yex/yex_osi.h"
#include "yex/yex_uuid.h"
#include "yex/yex_vcache.h"

#include <linux24/harness.h>

namespace {

const uint32_t kVolA = 100, kVolB = 101;

struct Caller {
    uint32_t host; /* network order */
    uint16_t port;
};

struct Entry {
    struct CellFid fid;
    bool dir;
    int server;        /* 0: A, 1: B */
    int parent;        /* the entry whose name leads here, or -1 */
    const char *name;
    bool mountPoint;   /* a resolved mount point of volume B's root */
};

const Entry kEntries[] = {
    {{1, {kVolA, 1, 1}}, true, 0, -1, nullptr, false},
    {{1, {kVolA, 2, 5}}, false, 0, 0, "file", false},
    {{1, {kVolA, 3, 3}}, true, 0, 0, "dir", false},
    {{1, {kVolA, 4, 9}}, false, 0, 2, "inner", false},
    {{1, {kVolA, 6, 2}}, false, 0, 0, "mnt", true},
    {{1, {kVolB, 1, 1}}, true, 1, -1, nullptr, false},
    {{1, {kVolB, 2, 7}}, false, 1, 5, "data", false},
    {{1, {kVolB, 5, 4}}, true, 1, 5, "sub", false},
};
const int kNEntries = (int)(sizeof kEntries / sizeof kEntries[0]);

Caller callers[4];
struct server *servers[2];
struct VCache *vcs[kNEntries];
struct CellFid mountTarget = {1, {kVolB, 1, 1}};
struct super_block sb;

uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

struct server *fileServer(const char *dotted)
{
    uint32_t host = 0;
    inet_pton(AF_INET, dotted, &host);
    return yex_GetServer(&host, 1, 1, htons(YEX_FSPORT), WRITE_LOCK, nullptr, 0);
}

void volume(uint32_t id, const char *name, uint32_t hostOrder)
{
    struct vldbentry ve;
    memset(&ve, 0, sizeof ve);
    strncpy(ve.name, name, sizeof ve.name - 1);
    ve.nSites = 1;
    ve.siteAddr[0] = (int32_t)hostOrder;
    ve.siteFlags[0] = VLSITE_RW;
    ve.volumeId[0] = id;
    ve.flags = VLENTRY_RW_EXISTS;
    struct Cell *tcell = yex_GetCell(1, 0);
    FUZZ_CHECK(tcell != nullptr);
    struct Volume *tv = yex_SetupVolume((int32_t)id, name, &ve, tcell, 1, YEX_VLENTRY_O, nullptr);
    FUZZ_CHECK(tv != nullptr && tv->serverHost[0] != nullptr);
    yex_PutVolume(tv, READ_LOCK);
}

void setUp()
{
    rxtest_Enter();
    osi_Init();
    yex_InitStats();
    yex_InitVolumePool(50);
    sb.s_dev = 0x2c;
    sb.s_blocksize = 1024;
    sb.s_blocksize_bits = 10;
    yex_globalVFS = &sb;
    yex_InitCBQueue(1);
    osi_dnlc_init();
    yex_vcacheInit(64);
    uint32_t vl[YEX_MAXCELLHOSTS] = {};
    inet_pton(AF_INET, "127.0.0.2", &vl[0]);
    FUZZ_CHECK(yex_NewCell("test.cell", vl, CPrimary, nullptr, 0, 0, 0, nullptr) == 0);
    servers[0] = fileServer("127.0.0.3");
    servers[1] = fileServer("127.0.0.4");
    FUZZ_CHECK(servers[0] && servers[1]);
    volume(kVolA, "root.cell", 0x7f000003);
    volume(kVolB, "other", 0x7f000004);
    for (int i = 0; i < 4; i++)
        callers[i].port = htons(YEX_FSPORT);
    callers[0].host = servers[0]->addr->sa_ip;
    callers[1].host = servers[1]->addr->sa_ip;
    inet_pton(AF_INET, "127.0.0.9", &callers[2].host);
    callers[3].host = servers[0]->addr->sa_ip;
    callers[3].port = htons(7100);

    ObtainWriteLock(&yex_xinterface, 1);
    yex_cb_interface.numberOfInterfaces = 1;
    yex_cb_interface.addr_in[0] = (int32_t)htonl(0x7f000001);
    yex_cb_interface.subnetmask[0] = (int32_t)htonl(0xffffff00u);
    yex_cb_interface.mtu[0] = (int32_t)htonl(1500);
    for (int i = 0; i < 6; i++)
        yex_cb_interface.uuid.node[i] = (uint8_t)(0x10 + i);
    yex_cb_interface.uuid.time_low = 0x5eed;
    ReleaseWriteLock(&yex_xinterface);

    ObtainWriteLock(&yex_xvcache, 1);
    for (int i = 0; i < kNEntries; i++) {
        struct CellFid fid = kEntries[i].fid;
        vcs[i] = yex_NewVCache(&fid, servers[kEntries[i].server]);
        FUZZ_CHECK(vcs[i] != nullptr);
        vcs[i]->v.i_mode = kEntries[i].dir ? (YEX_IFDIR | 0755) : (YEX_IFREG | 0644);
        vcs[i]->m.DataVersion.low = 3;
        if (kEntries[i].mountPoint)
            vcs[i]->mountTarget = &mountTarget;
    }
    ReleaseWriteLock(&yex_xvcache);

    /* the process's call statistics count every call (their block made by
     * a first call, so that each input's calls allocate nothing) */
    rx_enableProcessRPCStats();
    Bytes probe;
    put32(probe, 206);
    RxCall *call = fake_ServerCallFrom(probe, callers[0].host, callers[0].port);
    {
        osi_GlockDropped g;
        FUZZ_CHECK(RXYEXCB_ExecuteRequest(call) == 0);
    }
    fake_Reset();
}

/* Every input starts from the same promises and names. */
void givePromises()
{
    int32_t expires = osi_Time() + 3600;
    ObtainWriteLock(&yex_xcbhash, 1);
    for (int i = 0; i < kNEntries; i++) {
        struct VCache *tvc = vcs[i];
        tvc->callback = servers[kEntries[i].server];
        tvc->cbExpires = expires;
        tvc->states = YEX_VSTATD | (kEntries[i].mountPoint ? YEX_VMTRESOLVED : 0);
        yex_QueueCallback(tvc, 3600 / 128, nullptr);
    }
    ReleaseWriteLock(&yex_xcbhash);
    for (int i = 0; i < kNEntries; i++) {
        if (kEntries[i].parent >= 0)
            osi_dnlc_enter(vcs[kEntries[i].parent], kEntries[i].name, vcs[i],
                           &vcs[kEntries[i].parent]->m.DataVersion);
    }
    for (int j = 0; j < NVOLS; j++) {
        for (struct Volume *tv = yex_volumes[j]; tv; tv = tv->next) {
            tv->states &= ~VRecheck;
            if (tv->name == nullptr)
                tv->name = yexi_strdup(tv->volume == kVolA ? "root.cell" : "other");
        }
    }
}

/* volume records that keep their name (a reset lets it go) */
int namesKept()
{
    int n = 0;
    for (int j = 0; j < NVOLS; j++) {
        for (struct Volume *tv = yex_volumes[j]; tv; tv = tv->next)
            n += tv->name != nullptr;
    }
    return n;
}

bool queued(struct VCache *tvc)
{
    return tvc->cbq.next != nullptr;
}

/* the name still leads to its entry in the name cache */
bool named(int i)
{
    if (kEntries[i].parent < 0)
        return false;
    struct VCache *t = osi_dnlc_lookup(vcs[kEntries[i].parent], kEntries[i].name, 0);
    if (t == nullptr)
        return false;
    atomic_dec(&t->v.i_count);
    return true;
}

void checkEntries()
{
    for (int i = 0; i < kNEntries; i++) {
        struct VCache *tvc = vcs[i];
        FUZZ_CHECK((tvc->cbq.next == nullptr) == (tvc->cbq.prev == nullptr));
        if (queued(tvc))
            FUZZ_CHECK(tvc->cbq.next->prev == &tvc->cbq && tvc->cbq.prev->next == &tvc->cbq);
        FUZZ_CHECK(queued(tvc) == ((tvc->states & YEX_VSTATD) != 0));
        /* a directory whose promise went has no names any more */
        if (!(tvc->states & YEX_VSTATD) && kEntries[i].dir) {
            for (int k = 0; k < kNEntries; k++)
                FUZZ_CHECK(kEntries[k].parent != i || !named(k));
        }
    }
}

/* A break request as the stub must read it: the fids, or false when it
 * does not decode (a count above 50, bytes missing). */
bool breakFids(const uint8_t *req, size_t n, std::vector<struct YEXFid> *fids)
{
    if (n < 8)
        return false;
    uint32_t count = be32(req + 4);
    if (count > YEXCBMAX || n < 8 + (size_t)count * 12 + 4)
        return false;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *f = req + 8 + i * 12;
        fids->push_back({be32(f), be32(f + 4), be32(f + 8)});
    }
    const uint8_t *c = req + 8 + count * 12;
    uint32_t cbs = be32(c);
    return cbs <= YEXCBMAX && n >= 8 + (size_t)count * 12 + 4 + (size_t)cbs * 12;
}

/* the volume record of an id, or NULL */
struct Volume *volumeOf(uint32_t id)
{
    for (struct Volume *tv = yex_volumes[VHash(id)]; tv; tv = tv->next) {
        if (tv->volume == id)
            return tv;
    }
    return nullptr;
}

void checkBreak(const std::vector<struct YEXFid> &fids)
{
    for (const struct YEXFid &f : fids) {
        if (f.Volume == 0)
            continue;
        /* a whole volume's break has its record looked up again */
        if (f.Vnode == 0 && volumeOf(f.Volume))
            FUZZ_CHECK(volumeOf(f.Volume)->states & VRecheck);
        for (int i = 0; i < kNEntries; i++) {
            const struct YEXFid &e = vcs[i]->fid.Fid;
            bool hit = e.Volume == f.Volume && (f.Vnode == 0 || (e.Vnode == f.Vnode && e.Unique == f.Unique));
            if (hit)
                FUZZ_CHECK(!(vcs[i]->states & YEX_VSTATD) && vcs[i]->callback == nullptr);
            if (f.Vnode == 0 && kEntries[i].mountPoint && f.Volume == mountTarget.Fid.Volume)
                FUZZ_CHECK(!(vcs[i]->states & YEX_VMTRESOLVED));
        }
    }
}

int32_t entryCount()
{
    int32_t n = 0;
    for (int i = 0; i < VCSIZE; i++) {
        for (struct VCache *tvc = yex_vhashT[i]; tvc; tvc = tvc->hnext)
            n++;
    }
    return n;
}

/* The code the request's bytes call for, where the harness can tell it
 * from the bytes alone (else 0x7fffffff: any). */
int32_t expectedCode(const uint8_t *req, size_t n)
{
    const int32_t any = 0x7fffffff;
    if (n < 4)
        return RXSTUB_OPCODE_DECODE;
    uint32_t op = be32(req);
    if (op < RXYEXCB_LOWEST_OPCODE || op > RXYEXCB_LOWEST_OPCODE + RXYEXCB_NFUNCS - 1)
        return RXSTUB_BAD_OPCODE;
    switch (op) {
    case 204: {
        std::vector<struct YEXFid> fids;
        return breakFids(req, n, &fids) ? 0 : RXSTUB_SERVER_DECODE;
    }
    case 205:
    case 206:
    case 209:
    case 212:
        return 0;
    case 211:
        return RXSTUB_BAD_OPCODE;
    case 207:
    case 208:
    case 215:
    case 216: {
        if (n < 8)
            return RXSTUB_SERVER_DECODE;
        int32_t index = (int32_t)be32(req + 4);
        if (op == 207)
            return index >= 0 && index < YEX_NLOCKTABLE ? 0 : 1;
        if (op == 208)
            return index >= 0 && index < entryCount() ? 0 : 1;
        if (op == 216)
            return index == 0 ? 0 : 1; /* one cell */
        return 0;
    }
    case 210:
        if (n < 12)
            return RXSTUB_SERVER_DECODE;
        return (int32_t)be32(req + 8) >= 0 && (int32_t)be32(req + 8) <= 2 ? 0 : 1;
    case 213:
    case 214:
        if (n < 4 + 44)
            return RXSTUB_SERVER_DECODE;
        return any;
    case 217:
        return 0;
    case 218:
        return n < 8 ? RXSTUB_SERVER_DECODE : 0;
    }
    return any;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setUp(), true);
    (void)ready;
    fake_Reset();
    givePromises();
    checkEntries();
    size_t at = 0;
    while (size - at >= 3) {
        const Caller &who = callers[data[at] & 3];
        size_t n = (size_t)data[at + 1] | (size_t)data[at + 2] << 8;
        at += 3;
        if (n > size - at)
            n = size - at;
        const uint8_t *req = data + at;
        at += n;

        RxCall *call = fake_ServerCallFrom(Bytes(req, req + n), who.host, who.port);
        int64_t base = rxtest_AllocCount();
        int names = namesKept();
        int32_t code;
        {
            osi_GlockDropped g;
            code = RXYEXCB_ExecuteRequest(call);
        }
        int32_t want = expectedCode(req, n);
        if (want != 0x7fffffff)
            FUZZ_CHECK(code == want);
        FUZZ_CHECK(rxtest_AllocCount() == base - (names - namesKept()));
        checkEntries();

        uint32_t op = n >= 4 ? be32(req) : 0;
        std::vector<struct YEXFid> fids;
        if (op == 204 && code == 0 && breakFids(req, n, &fids))
            checkBreak(fids);
        if ((op == 205 || op == 213) && code == 0) {
            struct server *ts = yex_FindServer(who.host, who.port, nullptr, 0);
            for (int i = 0; i < kNEntries; i++) {
                FUZZ_CHECK(ts == nullptr || vcs[i]->callback != ts);
                FUZZ_CHECK(!named(i));
            }
            /* the volumes it serves (for an unknown caller: every volume
             * with a free slot) are looked up again */
            for (uint32_t id : {kVolA, kVolB}) {
                struct Volume *tv = volumeOf(id);
                bool serves = false;
                for (int k = 0; k < YEX_MAXHOSTS; k++)
                    serves |= tv->serverHost[k] == ts;
                FUZZ_CHECK(!serves || (tv->states & VRecheck));
            }
        }
        if (op == 214 && (code == 0 || code == 1)) {
            /* only the client's own UUID is answered as its own */
            struct yexUUID u;
            memset(&u, 0, sizeof u);
            u.time_low = be32(req + 4);
            u.time_mid = (uint16_t)be32(req + 8);
            u.time_hi_and_version = (uint16_t)be32(req + 12);
            u.clock_seq_hi_and_reserved = (uint8_t)be32(req + 16);
            u.clock_seq_low = (uint8_t)be32(req + 20);
            for (int i = 0; i < 6; i++)
                u.node[i] = (uint8_t)be32(req + 24 + 4 * i);
            FUZZ_CHECK((code == 0) == (memcmp(&u, &yex_cb_interface.uuid, sizeof u) == 0));
        }
        const Bytes &reply = fake_Of(call)->reply;
        if (op == 209 && code == 0)
            FUZZ_CHECK(reply.size() == 4 && get32(reply, 0) == 2);
        if (op == 210 && code == 0) {
            static const uint32_t words[3] = {YEX_CM_NUMFUNCS, YEX_PERF_WORDS, YEX_FULLPERF_WORDS};
            FUZZ_CHECK(reply.size() >= 12 && get32(reply, 2) == words[be32(req + 8)] &&
                       reply.size() == 12 + 4 * (size_t)words[be32(req + 8)]);
        }
        fake_Reset();
    }
    return 0;
}
