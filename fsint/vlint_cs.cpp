/* Client stubs of the volume-location interface. */
#include "fsint/vlint.h"

#include "rxstat/rx_rpcstats.h"
#include "yex/yex_uuid.h"

// Turns each volume-location call into one rxstub_ClientCall, which gets the opcode, a list of
// values to send, a list of places to fill, and a function index. The index equals the function's
// position in this table, 0 for VL_ProbeServer up to 4 for VL_GetAddrsU, so the first five names
// and the stubs have to keep the same order. The three name lookups share one macro, while the
// address query adds a check of its own on the reply.
const char *VL_function_names[VL_NFUNCS] = {
    "VL_ProbeServer",      "VL_GetEntryByNameO",  "VL_GetEntryByNameN",
    "VL_GetEntryByNameU",  "VL_GetAddrsU",        "VL_CreateEntry",
    "VL_DeleteEntry",      "VL_GetEntryByID",     "VL_GetNewVolumeId",
    "VL_ReplaceEntry",     "VL_UpdateEntry",      "VL_SetLock",
    "VL_ReleaseLock",      "VL_ListEntry",        "VL_ListAttributes",
    "VL_LinkedList",       "VL_GetStats",         "VL_Probe",
    "VL_GetAddrs",         "VL_ChangeAddr",       "VL_CreateEntryN",
    "VL_GetEntryByIDN",    "VL_ReplaceEntryN",    "VL_ListEntryN",
    "VL_ListAttributesN",  "VL_LinkedListN",      "VL_UpdateEntryByName",
    "VL_ListAttributesN2",
};

static const rxstub_iface vl_iface = {RX_STATS_IF_VLSERVER, VL_NFUNCS};

int32_t VL_ProbeServer(RxConnection *conn)
{
    // Nothing is sent or returned beyond the call itself, so both lists are empty and only the
    // result code matters.
    return rxstub_ClientCall(conn, VLPROBE, NULL, 0, NULL, 0, &vl_iface, 0);
}

// Expands to declarations and a return, so it must be the whole body of a function whose
// parameters are called conn, name and entry. The local n exists because xdr_vlname wants the
// address of a non-const pointer.
#define VL_BYNAME(opcode, index, entryproc)                                                  \
    char *n = const_cast<char *>(name);                                                      \
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_vlname, &n)};                                    \
    const rxstub_arg out[] = {RXSTUB_ARG(entryproc, entry)};                                 \
    return rxstub_ClientCall(conn, opcode, in, RXSTUB_N(in), out, RXSTUB_N(out), &vl_iface, \
                             index)

int32_t VL_GetEntryByNameO(RxConnection *conn, const char *name, struct vldbentry *entry)
{
    VL_BYNAME(VLGETENTRYBYNAME, 1, xdr_vldbentry);
}

int32_t VL_GetEntryByNameN(RxConnection *conn, const char *name, struct nvldbentry *entry)
{
    VL_BYNAME(VLGETENTRYBYNAMEN, 2, xdr_nvldbentry);
}

int32_t VL_GetEntryByNameU(RxConnection *conn, const char *name, struct uvldbentry *entry)
{
    VL_BYNAME(VLGETENTRYBYNAMEU, 3, xdr_uvldbentry);
}

/* The reply's address count, then the array; a count beyond the array
 * would send a caller walking past it. */
struct vl_addrreply {
    int32_t *nentries;
    struct bulkaddrs *addrs;
};

// Handles both values in one routine because the check needs them together, after the array's real
// length is known.
static int xdr_vl_addrreply(XdrStream *xdrs, struct vl_addrreply *r)
{
    if (!xdr_int(xdrs, r->nentries) || !xdr_bulkaddrs(xdrs, r->addrs))
        return 0;
    // Only a decode brings in a server's count. With two addresses received, a count of 3 or -1
    // fails and a count of 2 or 1 passes.
    if (xdrs->x_op == XDR_DECODE &&
        (*r->nentries < 0 || (uint32_t)*r->nentries > r->addrs->bulkaddrs_len))
        return 0;
    return 1;
}

int32_t VL_GetAddrsU(RxConnection *conn, const struct ListAddrByAttributes *query,
                     struct yexUUID *uuid, int32_t *uniquifier, int32_t *nentries,
                     struct bulkaddrs *addrs)
{
    // Points at the caller's own variables, so decoding through r fills them directly.
    struct vl_addrreply r = {nentries, addrs};
    const rxstub_arg in[] = {RXSTUB_ARG(xdr_ListAddrByAttributes, query)};
    const rxstub_arg out[] = {RXSTUB_ARG(xdr_yexUUID, uuid), RXSTUB_ARG(xdr_int, uniquifier),
                              RXSTUB_OUTP(xdr_vl_addrreply, &r, &addrs->bulkaddrs_val)};
    return rxstub_ClientCall(conn, VLGETADDRSU, in, RXSTUB_N(in), out, RXSTUB_N(out), &vl_iface,
                             4);
}
