/* XDR routines of the volume-location interface's records. */
#include "fsint/vlint.h"

#include "yex/yex_uuid.h"

/* A name is 65 chars, one unit each; what a server sent is cut to 64 and
 * a NUL, since nothing promises the terminator. */
static int xdr_vl_fixedname(XdrStream *xdrs, char *name)
{
    // An encode sends all 65 bytes as they stand, including whatever follows the terminator in the
    // caller's buffer.
    if (!rxstub_chars(xdrs, name, VL_MAXNAMELEN))
        return 0;
    // Limited to decoding so that sending never alters the caller's record. A shorter name keeps
    // its own terminator; only a name filling all 65 bytes loses its last one.
    if (xdrs->x_op == XDR_DECODE)
        name[VL_MAXNAMELEN - 1] = 0;
    return 1;
}

static int xdr_uuids(XdrStream *xdrs, struct yexUUID *u, uint32_t n)
{
    // A vector has no count on the wire, so both sides must already agree on n.
    return xdr_vector(xdrs, (char *)u, n, sizeof *u, RXSTUB_ELEM(xdr_yexUUID));
}

int xdr_vldbentry(XdrStream *xdrs, struct vldbentry *p)
{
    // The order of this chain is the wire order and has to match the peer exactly. It stops at the
    // first routine that fails, so after a failed decode the record may be half filled.
    return xdr_vl_fixedname(xdrs, p->name) && xdr_int(xdrs, &p->volumeType) &&
           xdr_int(xdrs, &p->nSites) && rxstub_iwords(xdrs, p->siteAddr, VL_OLDMAXSITES) &&
           rxstub_iwords(xdrs, p->sitePartition, VL_OLDMAXSITES) &&
           rxstub_iwords(xdrs, p->siteFlags, VL_OLDMAXSITES) &&
           rxstub_words(xdrs, p->volumeId, VL_MAXTYPES) && xdr_int(xdrs, &p->cloneId) &&
           xdr_int(xdrs, &p->flags);
}

int xdr_nvldbentry(XdrStream *xdrs, struct nvldbentry *p)
{
    // nSites follows the name directly, as this layout has no volumeType. The nine spares must
    // still be moved, or whatever follows the record in the stream would be read from the wrong
    // place.
    return xdr_vl_fixedname(xdrs, p->name) && xdr_int(xdrs, &p->nSites) &&
           rxstub_iwords(xdrs, p->siteAddr, VL_NMAXSITES) &&
           rxstub_iwords(xdrs, p->sitePartition, VL_NMAXSITES) &&
           rxstub_iwords(xdrs, p->siteFlags, VL_NMAXSITES) &&
           rxstub_words(xdrs, p->volumeId, VL_MAXTYPES) && xdr_int(xdrs, &p->cloneId) &&
           xdr_int(xdrs, &p->flags) && rxstub_iwords(xdrs, p->spares, 9);
}

int xdr_uvldbentry(XdrStream *xdrs, struct uvldbentry *p)
{
    // The UUIDs take the place that siteAddr has in xdr_nvldbentry, and siteUnique is added right
    // after them; from sitePartition on the two layouts agree.
    return xdr_vl_fixedname(xdrs, p->name) && xdr_int(xdrs, &p->nSites) &&
           xdr_uuids(xdrs, p->siteUuid, VL_NMAXSITES) &&
           rxstub_iwords(xdrs, p->siteUnique, VL_NMAXSITES) &&
           rxstub_iwords(xdrs, p->sitePartition, VL_NMAXSITES) &&
           rxstub_iwords(xdrs, p->siteFlags, VL_NMAXSITES) &&
           rxstub_words(xdrs, p->volumeId, VL_MAXTYPES) && xdr_int(xdrs, &p->cloneId) &&
           xdr_int(xdrs, &p->flags) && rxstub_iwords(xdrs, p->spares, 9);
}

int xdr_ListAddrByAttributes(XdrStream *xdrs, struct ListAddrByAttributes *p)
{
    // Every field is sent whatever Mask selects, so unused ones should hold defined values before
    // an encode.
    return xdr_int(xdrs, &p->Mask) && xdr_u_int(xdrs, &p->ipaddr) &&
           xdr_int(xdrs, &p->index) && xdr_int(xdrs, &p->spare) &&
           xdr_yexUUID(xdrs, &p->uuid);
}

int xdr_bulkaddrs(XdrStream *xdrs, struct bulkaddrs *p)
{
    // A count above VL_MAXADDRS makes the routine fail. The element size is the step through
    // memory, while xdr_u_int moves each address.
    return xdr_arrayN(xdrs, (char **)&p->bulkaddrs_val, &p->bulkaddrs_len, VL_MAXADDRS,
                      sizeof(uint32_t), RXSTUB_ELEM(xdr_u_int));
}

int xdr_VldbUpdateEntry(XdrStream *xdrs, struct VldbUpdateEntry *p)
{
    // Mask comes before the name here, unlike in the entry records. nModifiedRepsites does not
    // shorten the arrays behind it: 6 x 8 = 48 words always follow.
    return xdr_u_int(xdrs, &p->Mask) && xdr_vl_fixedname(xdrs, p->name) &&
           xdr_int(xdrs, &p->volumeType) && xdr_int(xdrs, &p->flags) &&
           xdr_u_int(xdrs, &p->ReadOnlyId) && xdr_u_int(xdrs, &p->BackupId) &&
           xdr_int(xdrs, &p->cloneId) && xdr_int(xdrs, &p->nModifiedRepsites) &&
           rxstub_words(xdrs, p->RepsitesMask, VL_OLDMAXSITES) &&
           rxstub_iwords(xdrs, p->RepsitesTargetServer, VL_OLDMAXSITES) &&
           rxstub_iwords(xdrs, p->RepsitesTargetPart, VL_OLDMAXSITES) &&
           rxstub_iwords(xdrs, p->RepsitesNewServer, VL_OLDMAXSITES) &&
           rxstub_iwords(xdrs, p->RepsitesNewPart, VL_OLDMAXSITES) &&
           rxstub_iwords(xdrs, p->RepsitesNewFlags, VL_OLDMAXSITES);
}

int xdr_bulk(XdrStream *xdrs, struct bulk *p)
{
    // Bytes are packed here, not given a unit each as in names: 5 bytes take a 4-byte count, the 5
    // bytes and 3 of padding, 12 in all.
    return xdr_bytes(xdrs, &p->bulk_val, &p->bulk_len, VL_MAXBULK);
}

int xdr_VldbListByAttributes(XdrStream *xdrs, struct VldbListByAttributes *p)
{
    return xdr_u_int(xdrs, &p->Mask) && xdr_int(xdrs, &p->server) &&
           xdr_int(xdrs, &p->partition) && xdr_int(xdrs, &p->volumetype) &&
           xdr_int(xdrs, &p->volumeid) && xdr_int(xdrs, &p->flag);
}

int xdr_vital_vlheader(XdrStream *xdrs, struct vital_vlheader *p)
{
    // Ten words with no count, 40 bytes on the wire.
    return rxstub_iwords(xdrs, p->words, 7) && rxstub_iwords(xdrs, p->spares, 3);
}

int xdr_vldstats(XdrStream *xdrs, struct vldstats *p)
{
    // Moves 1 + 50 + 50 + 5 = 106 words. The literal sizes repeat those in the struct and must
    // change with them.
    return xdr_u_int(xdrs, &p->start_time) && rxstub_iwords(xdrs, p->requests, 50) &&
           rxstub_iwords(xdrs, p->aborts, 50) && rxstub_iwords(xdrs, p->reserved, 5);
}

int xdr_bulkentries(XdrStream *xdrs, struct bulkentries *p)
{
    // The size given is that of the struct in memory, which differs from its wire size because
    // each name character takes a whole unit on the wire.
    return xdr_arrayN(xdrs, (char **)&p->bulkentries_val, &p->bulkentries_len, XDR_NOLIMIT,
                      sizeof(struct vldbentry), RXSTUB_ELEM(xdr_vldbentry));
}

int xdr_nbulkentries(XdrStream *xdrs, struct nbulkentries *p)
{
    return xdr_arrayN(xdrs, (char **)&p->nbulkentries_val, &p->nbulkentries_len, XDR_NOLIMIT,
                      sizeof(struct nvldbentry), RXSTUB_ELEM(xdr_nvldbentry));
}

int xdr_ubulkentries(XdrStream *xdrs, struct ubulkentries *p)
{
    // The element routine has to belong to the same layout as the size beside it, since the array
    // is stepped by one and filled by the other.
    return xdr_arrayN(xdrs, (char **)&p->ubulkentries_val, &p->ubulkentries_len, XDR_NOLIMIT,
                      sizeof(struct uvldbentry), RXSTUB_ELEM(xdr_uvldbentry));
}

int xdr_VLCallBack(XdrStream *xdrs, struct VLCallBack *p)
{
    // A fixed group of four words, so no length precedes it.
    return rxstub_words(xdrs, p->words, 4);
}

int xdr_vlname(XdrStream *xdrs, char **sp)
{
    // There is no string to measure when encoding NULL, so the call fails here. On a decode a NULL
    // pointer is the normal XDR way to ask for the string to be allocated, so it has to pass.
    if (xdrs->x_op == XDR_ENCODE && *sp == NULL)
        return 0;
    return xdr_string(xdrs, sp, VL_MAXNAMELEN);
}
