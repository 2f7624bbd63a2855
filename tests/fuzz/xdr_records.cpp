/* Every XDR record of the interfaces, decoded from the input: the first
 * byte picks the record, the rest is the wire.  A record that decodes must
 * encode again, into at most the bytes it came from, and its encoding must
 * decode and encode to the same bytes; every free pass succeeds and gives
 * back all that the decodes allocated. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fsint/vlint.h"
#include "fsint/yexcbint.h"
#include "fsint/yexint.h"
#include "rxstat/rxstat.h"
#include "tests/fuzz/fuzz.h"
#include "tests/rx/rxtest.h"
#include "yex/yex_uuid.h"

namespace {

typedef int (*Routine)(XdrStream *, void *);

template <typename T> struct argOf;
template <typename T> struct argOf<int (*)(XdrStream *, T *)> {
    typedef T type;
};
template <auto F> int run(XdrStream *xdrs, void *p)
{
    return F(xdrs, static_cast<typename argOf<decltype(F)>::type *>(p));
}

struct Record {
    Routine routine;
    size_t size;
};
#define REC(fn) {&run<&fn>, sizeof(typename argOf<decltype(&fn)>::type)}
/* a routine over a fixed array of its element type */
#define VEC(fn, n) {&run<&fn>, (n) * sizeof(typename argOf<decltype(&fn)>::type)}

const Record records[] = {
    REC(xdr_vldbentry), REC(xdr_nvldbentry), REC(xdr_uvldbentry), REC(xdr_ListAddrByAttributes),
    REC(xdr_bulkaddrs), REC(xdr_VldbUpdateEntry), REC(xdr_bulk), REC(xdr_VldbListByAttributes),
    REC(xdr_vital_vlheader), REC(xdr_vldstats), REC(xdr_bulkentries), REC(xdr_nbulkentries),
    REC(xdr_ubulkentries), REC(xdr_VLCallBack), REC(xdr_vlname), REC(xdr_rxstub_name),
    REC(xdr_rxstub_text), REC(xdr_DiskName), REC(xdr_BD), REC(xdr_YEXFid), REC(xdr_TarnFid),
    REC(xdr_YEXCallBack), REC(xdr_YEXVolSync), REC(xdr_YEXFetchStatus), REC(xdr_YEXOldFetchStatus),
    REC(xdr_YEXStoreStatus), REC(xdr_YEXOpaque), REC(xdr_YEXCBFids), REC(xdr_YEXCBs),
    REC(xdr_YEXBulkStats), REC(xdr_TarnIds), REC(xdr_IPAddrs), REC(xdr_YEX_CollData),
    REC(xdr_YEXCB_CollData), REC(xdr_cacheConfig), REC(xdr_YEXDBLockDesc), REC(xdr_YEXDBLock),
    REC(xdr_YEXDBCacheEntry), REC(xdr_interfaceAddr), VEC(xdr_serverList, YEX_MAXSERVERS),
    REC(xdr_YEXFetchVolumeStatus), REC(xdr_VolumeStatus), REC(xdr_YEXStoreVolumeStatus),
    REC(xdr_YEXVolumeInfo), REC(xdr_VolumeInfo), REC(xdr_TarnDisk), REC(xdr_TarnStatistics),
    REC(xdr_ResidencyCmdInputs), REC(xdr_ResidencyCmdOutputs), REC(xdr_rpcStats), REC(xdr_yexUUID),
};
const size_t nrecords = sizeof records / sizeof records[0];

int pass(const Record &r, void *rec, int32_t op, char *buf, uint32_t size, uint32_t *pos)
{
    XdrMem m;
    xdrmem_create(&m, buf, size, op);
    int ok = r.routine(&m.xdrs, rec);
    if (pos)
        *pos = xdrmem_getpos(&m.xdrs);
    return ok;
}

}  // namespace

/* The module's allocator as the record routines see it here (linked with
 * --wrap): a block above 256 KB is refused, as a kernel short of memory
 * would refuse it.  Without this a count in the input asks for up to the
 * whole vmalloc area, and most of the time goes into zeroing it and into
 * the free pass over every element. */
extern "C" void *__real__Z13yex_osi_Allocj(size_t size);
extern "C" void *__wrap__Z13yex_osi_Allocj(size_t size)
{
    return size > (256u << 10) ? NULL : __real__Z13yex_osi_Allocj(size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool entered = (rxtest_Enter(), true);
    (void)entered;
    if (size < 1)
        return 0;
    const Record &r = records[data[0] % nrecords];
    uint32_t wireLen = (uint32_t)(size - 1);
    char *wire = (char *)malloc(wireLen + 1);
    memcpy(wire, data + 1, wireLen);
    void *rec = calloc(1, r.size);
    int64_t base = rxtest_AllocCount();

    uint32_t used = 0;
    if (pass(r, rec, XDR_DECODE, wire, wireLen, &used)) {
        /* what was decoded encodes again, into no more bytes */
        char *first = (char *)malloc(used + 1);
        uint32_t firstLen = 0;
        FUZZ_CHECK(pass(r, rec, XDR_ENCODE, first, used, &firstLen));
        FUZZ_CHECK(firstLen <= used);
        void *again = calloc(1, r.size);
        uint32_t againUsed = 0;
        FUZZ_CHECK(pass(r, again, XDR_DECODE, first, firstLen, &againUsed));
        FUZZ_CHECK(againUsed == firstLen);
        char *second = (char *)malloc(firstLen + 1);
        uint32_t secondLen = 0;
        FUZZ_CHECK(pass(r, again, XDR_ENCODE, second, firstLen, &secondLen));
        FUZZ_CHECK(secondLen == firstLen && fuzz_same(first, second, firstLen));
        FUZZ_CHECK(pass(r, again, XDR_FREE, NULL, 0, NULL));
        free(again);
        free(second);
        free(first);
    }
    /* a decode that failed part-way leaves its allocations to this pass */
    FUZZ_CHECK(pass(r, rec, XDR_FREE, NULL, 0, NULL));
    FUZZ_CHECK(rxtest_AllocCount() == base);
    free(rec);
    free(wire);
    return 0;
}
