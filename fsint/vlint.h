/* The volume-location interface: its wire records, their XDR routines and
 * the client stubs (service 52 on the VL server's port). */
#ifndef YEX_FSINT_VLINT_H
#define YEX_FSINT_VLINT_H

#include <stdint.h>

#include "fsint/rxstub.h"
#include "rx/rx_kcommon.h"
#include "rx/xdr.h"

/* Carries volume lookups between a client and a location server. The header pairs each wire record
   with an XDR routine and offers five calls that run over a caller's RxConnection. A lookup by
   name comes in three layouts, each with its own opcode, record and routine; their site arrays
   have a fixed size and travel whole, whatever nSites says. The address query instead returns a
   counted array, and its stub compares the separate count with what arrived. */
#define VL_SERVICE_ID 52
#define YEX_VLSERVER_PORT 7003

/* Room for 64 characters and a NUL inside a record. The same number also limits the name sent as a
   lookup argument. */
#define VL_MAXNAMELEN 65
#define VL_MAXTYPES 3           /* read-write, read-only, backup ids */
/* Both site limits are part of the wire format: the arrays are sent at full length, so changing
   one shifts every field behind them. */
#define VL_OLDMAXSITES 8
#define VL_NMAXSITES 13
#define VL_MAXBULK 10000
/* Addresses one reply may list: far more than any server registers, small
 * enough that a reply's count never makes a large allocation. */
#define VL_MAXADDRS 1024

/* site flags */
#define VLSITE_RO 0x02
/* Each flag is a separate bit, so one site's word can hold several: 0x04 | 0x10 = 0x14 marks a
   read-write site whose slot holds a UUID. */
#define VLSITE_RW 0x04
#define VLSITE_UUID 0x10
#define VLSITE_DONTUSE 0x20
/* entry flags */
#define VLENTRY_RW_EXISTS 0x1000
#define VLENTRY_RO_EXISTS 0x2000
#define VLENTRY_BK_EXISTS 0x4000
#define VLENTRY_FOREIGN 0x8000
/* query masks */
#define VLADDR_UUID 4

/* the VL error range */
#define VL_ERROR_FIRST 363520
/* The range holds 256 codes, 363520 to 363775, both ends included; VL_NOENT is the fifth. */
#define VL_ERROR_LAST 363775
#define VL_NOENT 363524

/* Slot i of the three site arrays describes one site. On the wire the record is 65 + 2 + 24 + 3 +
   2 = 96 units, or 384 bytes. */
struct vldbentry {
    char name[VL_MAXNAMELEN];
    int32_t volumeType;
    /* Decoded as a plain integer with no range check, so a loop over the site arrays also has to
       stop at VL_OLDMAXSITES. */
    int32_t nSites;
    int32_t siteAddr[VL_OLDMAXSITES];   /* first octet most significant */
    int32_t sitePartition[VL_OLDMAXSITES];
    int32_t siteFlags[VL_OLDMAXSITES];
    uint32_t volumeId[VL_MAXTYPES];
    int32_t cloneId;
    int32_t flags;
};

/* Same idea as vldbentry with 13 sites, but without volumeType and with nine spare words at the
   end: 119 units on the wire. */
struct nvldbentry {
    char name[VL_MAXNAMELEN];
    int32_t nSites;
    int32_t siteAddr[VL_NMAXSITES];
    int32_t sitePartition[VL_NMAXSITES];
    int32_t siteFlags[VL_NMAXSITES];
    uint32_t volumeId[VL_MAXTYPES];
    int32_t cloneId;
    int32_t flags;
    int32_t spares[9];
};

/* Site i is spread over four arrays here, and its siteFlags word decides how siteUuid[i] is to be
   read. */
struct uvldbentry {
    char name[VL_MAXNAMELEN];
    int32_t nSites;
    struct yexUUID siteUuid[VL_NMAXSITES];   /* an address in time_low without VLSITE_UUID */
    int32_t siteUnique[VL_NMAXSITES];
    int32_t sitePartition[VL_NMAXSITES];
    int32_t siteFlags[VL_NMAXSITES];
    uint32_t volumeId[VL_MAXTYPES];
    int32_t cloneId;
    int32_t flags;
    int32_t spares[9];
};

struct ListAddrByAttributes {
    int32_t Mask;
    uint32_t ipaddr;
    int32_t index;
    int32_t spare;
    struct yexUUID uuid;
};

/* The length counts addresses, not bytes. */
struct bulkaddrs {
    uint32_t bulkaddrs_len;
    uint32_t *bulkaddrs_val;
};

/* The six Repsites arrays run in parallel, one slot for each changed site, and all eight slots are
   sent however few are in use. */
struct VldbUpdateEntry {
    uint32_t Mask;
    char name[VL_MAXNAMELEN];
    int32_t volumeType;
    int32_t flags;
    uint32_t ReadOnlyId;
    uint32_t BackupId;
    int32_t cloneId;
    int32_t nModifiedRepsites;
    uint32_t RepsitesMask[VL_OLDMAXSITES];
    int32_t RepsitesTargetServer[VL_OLDMAXSITES];
    int32_t RepsitesTargetPart[VL_OLDMAXSITES];
    int32_t RepsitesNewServer[VL_OLDMAXSITES];
    int32_t RepsitesNewPart[VL_OLDMAXSITES];
    int32_t RepsitesNewFlags[VL_OLDMAXSITES];
};

struct bulk {
    uint32_t bulk_len;
    char *bulk_val;
};

struct VldbListByAttributes {
    uint32_t Mask;
    int32_t server;
    int32_t partition;
    int32_t volumetype;
    int32_t volumeid;
    int32_t flag;
};

struct vital_vlheader {
    int32_t words[7];
    int32_t spares[3];
};

struct vldstats {
    uint32_t start_time;
    int32_t requests[50];
    int32_t aborts[50];
    int32_t reserved[5];
};

struct bulkentries {
    uint32_t bulkentries_len;
    struct vldbentry *bulkentries_val;
};
struct nbulkentries {
    uint32_t nbulkentries_len;
    struct nvldbentry *nbulkentries_val;
};
struct ubulkentries {
    uint32_t ubulkentries_len;
    struct uvldbentry *ubulkentries_val;
};

struct VLCallBack {
    uint32_t words[4];
};

int xdr_vldbentry(XdrStream *xdrs, struct vldbentry *p);
int xdr_nvldbentry(XdrStream *xdrs, struct nvldbentry *p);
int xdr_uvldbentry(XdrStream *xdrs, struct uvldbentry *p);
int xdr_ListAddrByAttributes(XdrStream *xdrs, struct ListAddrByAttributes *p);
int xdr_bulkaddrs(XdrStream *xdrs, struct bulkaddrs *p);
int xdr_VldbUpdateEntry(XdrStream *xdrs, struct VldbUpdateEntry *p);
int xdr_bulk(XdrStream *xdrs, struct bulk *p);
int xdr_VldbListByAttributes(XdrStream *xdrs, struct VldbListByAttributes *p);
int xdr_vital_vlheader(XdrStream *xdrs, struct vital_vlheader *p);
int xdr_vldstats(XdrStream *xdrs, struct vldstats *p);
int xdr_bulkentries(XdrStream *xdrs, struct bulkentries *p);
int xdr_nbulkentries(XdrStream *xdrs, struct nbulkentries *p);
int xdr_ubulkentries(XdrStream *xdrs, struct ubulkentries *p);
int xdr_VLCallBack(XdrStream *xdrs, struct VLCallBack *p);
/* a volume name: a string of at most 65 bytes */
int xdr_vlname(XdrStream *xdrs, char **sp);

/* Has to agree with the name table's length and with the function count given to the statistics. */
#define VL_NFUNCS 28
extern const char *VL_function_names[VL_NFUNCS];

/* Opcodes are the numbers sent to the server; they are unrelated to the small function indexes 0
   to 4 that the stubs pass along. */
#define VLPROBE 514
#define VLGETENTRYBYNAME 504
#define VLGETENTRYBYNAMEN 519
#define VLGETENTRYBYNAMEU 527
#define VLGETADDRSU 533

int32_t VL_ProbeServer(RxConnection *conn);
int32_t VL_GetEntryByNameO(RxConnection *conn, const char *name, struct vldbentry *entry);
int32_t VL_GetEntryByNameN(RxConnection *conn, const char *name, struct nvldbentry *entry);
int32_t VL_GetEntryByNameU(RxConnection *conn, const char *name, struct uvldbentry *entry);
/* The address count must not exceed the array's own count (a reply that
 * says otherwise fails with RXSTUB_CLIENT_DECODE). */
int32_t VL_GetAddrsU(RxConnection *conn, const struct ListAddrByAttributes *query,
                     struct yexUUID *uuid, int32_t *uniquifier, int32_t *nentries,
                     struct bulkaddrs *addrs);

#endif
