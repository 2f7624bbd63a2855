/* The test cell's volume-location server: entries of the three forms for
 * every volume, and the file server's addresses by UUID. */
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "rx/rx_kernel.h"
#include "rxstat/rx_rpcstats.h"
#include "tests/cell/cell.h"
#include "yex/yex_uuid.h"
#include "tests/rx/rxtest.h"

namespace {

// Answers volume lookups by name in the old, new and UUID entry forms, and address lookups by the
// file server's UUID. A call enters at cell_VL_ExecuteRequest, cell_VL_Pick turns its opcode into
// a handler, and the handler hands its arguments and a body to VL_SERVE. The body runs with
// cell.lock held, because it reads the shared cell model that control commands and file calls can
// change. The entry handlers share byName, sitesOf, siteFlags, fillIds and entryFlags, so the
// forms agree about a volume.
const rxstub_iface vl_iface = {RX_STATS_IF_VLSERVER, VL_NFUNCS};

#define VL_SERVE(index, in, nin, out, nout, body)                                        \
    rxstub_Serve(call, z, in, nin, out, nout, &vl_iface, index, [&]() -> int32_t {      \
        RxHostLock g(cell.lock);                                         \
        return body;                                                                      \
    })

/* a volume by name: its own, with ".readonly" or ".backup", or its number */
CellVolume *byName(const char *name)
{
    // An exact match comes first, so a volume whose real name ends in ".backup" is found under
    // that name before any suffix is cut off.
    std::string n = name;
    auto it = cell.byName.find(n);
    if (it != cell.byName.end())
        return it->second;
    for (const char *suffix : {".readonly", ".backup"}) {
        size_t l = strlen(suffix);
        // The strict > keeps a bare ".readonly" from being cut down to an empty name.
        // "root.cell.readonly" is looked up again as "root.cell" and gives the same CellVolume as
        // the plain name.
        if (n.size() > l && n.compare(n.size() - l, l, suffix) == 0) {
            it = cell.byName.find(n.substr(0, n.size() - l));
            if (it != cell.byName.end())
                return it->second;
        }
    }
    char *end;
    unsigned long id = strtoul(name, &end, 10);
    // The number must use up the whole string: "536870912" is looked up by ID, while "12abc" stops
    // at the "a" and falls through to nullptr. Without the *name test an empty name would count as
    // volume 0.
    if (*name != 0 && *end == 0)
        return cell_Volume((uint32_t)id);
    return nullptr;
}

int32_t entryFlags(const CellVolume *v)
{
    return VLENTRY_RW_EXISTS | (v->roId ? VLENTRY_RO_EXISTS : 0) | (v->bkId ? VLENTRY_BK_EXISTS : 0);
}

/* The sites of a volume (host order): this file server, or those it was
 * told.  The first holds the read-write volume, every one a copy when
 * there is one. */
std::vector<uint32_t> sitesOf(const CellVolume *v, size_t max)
{
    // The result is cut to max because the callers copy it into fixed arrays in the reply and take
    // nSites from its size.
    std::vector<uint32_t> s = v->sites.empty() ? std::vector<uint32_t>{cell.fsHost} : v->sites;
    if (s.size() > max)
        s.resize(max);
    return s;
}

int32_t siteFlags(const CellVolume *v, size_t i)
{
    // With a read-only ID and three sites, the first gets VLSITE_RW | VLSITE_RO and the other two
    // VLSITE_RO alone.
    return (i == 0 ? VLSITE_RW : 0) | (v->roId ? VLSITE_RO : 0);
}

void fillIds(const CellVolume *v, uint32_t *ids)
{
    // The order is fixed by the reply: read-write, read-only, backup. A volume without one of the
    // copies leaves a 0 in its slot.
    ids[0] = v->rwId;
    ids[1] = v->roId;
    ids[2] = v->bkId;
}

}  // namespace

static int32_t SVL_Probe(RxCall *call, XdrStream *z)
{
    return VL_SERVE(0, NULL, 0, NULL, 0, 0);
}

/* the first two entry forms differ only in their site counts */
template <typename Entry, int (*Proc)(XdrStream *, Entry *)>
static int32_t cell_EntryOp(RxCall *call, XdrStream *z, uint32_t index)
{
    char *name = NULL;
    Entry e;
    // Zeroing matters twice: unused site slots go out as 0, and the name stays terminated, since
    // strncpy below writes at most VL_MAXNAMELEN - 1 bytes and adds no terminator to a name that
    // fills them.
    memset(&e, 0, sizeof e);
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_vlname, &name)};
    const rxstub_arg out[] = {{&rxstub_thunk<Proc>, &e, NULL}};
    // The parentheses around the lambda keep the commas in its body from being read as further
    // macro arguments.
    return VL_SERVE(index, in, 1, out, 1, ([&]() -> int32_t {
                        CellVolume *v = byName(name);
                        if (v == nullptr)
                            return VL_NOENT;
                        strncpy(e.name, v->name.c_str(), VL_MAXNAMELEN - 1);
                        // The limit comes from Entry's own array, which is how one template serves
                        // both forms.
                        std::vector<uint32_t> sites =
                            sitesOf(v, sizeof e.siteAddr / sizeof e.siteAddr[0]);
                        e.nSites = (int32_t)sites.size();
                        for (size_t i = 0; i < sites.size(); i++) {
                            e.siteAddr[i] = (int32_t)sites[i];
                            e.siteFlags[i] = siteFlags(v, i);
                        }
                        fillIds(v, e.volumeId);
                        e.flags = entryFlags(v);
                        return 0;
                    })());
}

static int32_t SVL_GetEntryByNameO(RxCall *call, XdrStream *z)
{
    return cell_EntryOp<vldbentry, xdr_vldbentry>(call, z, 1);
}

static int32_t SVL_GetEntryByNameN(RxCall *call, XdrStream *z)
{
    return cell_EntryOp<nvldbentry, xdr_nvldbentry>(call, z, 2);
}

static int32_t SVL_GetEntryByNameU(RxCall *call, XdrStream *z)
{
    char *name = NULL;
    uvldbentry *e = new uvldbentry();
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_vlname, &name)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_uvldbentry, e)};
    int32_t code = VL_SERVE(3, in, 1, out, 1, ([&]() -> int32_t {
                                CellVolume *v = byName(name);
                                if (v == nullptr)
                                    return VL_NOENT;
                                strncpy(e->name, v->name.c_str(), VL_MAXNAMELEN - 1);
                                // With vlUseUuid set, the entry names the server by UUID and gives
                                // no address; SVL_GetAddrsU turns that UUID into addresses. The
                                // volume's own site list is not used then.
                                if (cell.vlUseUuid) {
                                    e->nSites = 1;
                                    e->siteUuid[0] = cell.fsUuid;
                                    e->siteFlags[0] = siteFlags(v, 0) | VLSITE_UUID;
                                    e->siteUnique[0] = 1;
                                } else {
                                    std::vector<uint32_t> sites = sitesOf(v, VL_NMAXSITES);
                                    e->nSites = (int32_t)sites.size();
                                    for (size_t i = 0; i < sites.size(); i++) {
                                        // Without UUIDs the address travels in the time_low field,
                                        // and VLSITE_UUID stays unset to mark the difference.
                                        e->siteUuid[i].time_low = sites[i];
                                        e->siteFlags[i] = siteFlags(v, i);
                                    }
                                }
                                fillIds(v, e->volumeId);
                                e->flags = entryFlags(v);
                                return 0;
                            })());
    // out points into e, so it can be freed only once VL_SERVE has returned.
    delete e;
    return code;
}

static int32_t SVL_GetAddrsU(RxCall *call, XdrStream *z)
{
    ListAddrByAttributes q;
    yexUUID uuid;
    int32_t uniq = 0, n = 0;
    bulkaddrs addrs = {0, NULL};
    memset(&q, 0, sizeof q);
    memset(&uuid, 0, sizeof uuid);
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_ListAddrByAttributes, &q)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_yexUUID, &uuid), RXSTUB_ARG(xdr_int, &uniq),
                              RXSTUB_ARG(xdr_int, &n), RXSTUB_ARG(xdr_bulkaddrs, &addrs)};
    return VL_SERVE(4, in, 1, out, 4, ([&]() -> int32_t {
                        // Only a query by UUID alone is answered: a mask with another bit added
                        // fails the comparison, as does any UUID but the file server's.
                        if (q.Mask != VLADDR_UUID || !yex_uuid_equal(&q.uuid, &cell.fsUuid))
                            return VL_NOENT;
                        uuid = cell.fsUuid;
                        uniq = 1;
                        /* the file server's own address, then made-up ones */
                        n = (int32_t)cell.uuidAddrs;
                        addrs.bulkaddrs_len = cell.uuidAddrs;
                        addrs.bulkaddrs_val = (uint32_t *)yex_osi_Alloc(4 * (size_t)n);
                        // With uuidAddrs at 3 the list is cell.fsHost, 0x0a630001 and 0x0a630002.
                        for (int32_t i = 0; i < n; i++)
                            addrs.bulkaddrs_val[i] = i == 0 ? cell.fsHost : 0x0a630000u + (uint32_t)i;
                        return 0;
                    })());
}

static rxstub_serverproc cell_VL_Pick(int32_t op)
{
    // These are wire opcodes; the small index each handler gives VL_SERVE is a separate numbering
    // used with vl_iface. A new call needs both, and VL_NFUNCS has to cover its index.
    switch (op) {
    case VLPROBE: return SVL_Probe;
    case VLGETENTRYBYNAME: return SVL_GetEntryByNameO;
    case VLGETENTRYBYNAMEN: return SVL_GetEntryByNameN;
    case VLGETENTRYBYNAMEU: return SVL_GetEntryByNameU;
    case VLGETADDRSU: return SVL_GetAddrsU;
    default: return NULL;
    }
}

int32_t cell_VL_ExecuteRequest(RxCall *call)
{
    return cell_Dispatch(call, cell_VL_Pick);
}
