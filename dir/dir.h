// Directories: the page format that file servers and the cache share, the
// operations on a cached directory (look up, list, add, delete, make), and
// the pool of page buffers through which every page of a directory's cache
// file is read and written.
#pragma once
#include <stdint.h>

#include "fsint/yexint.h"
#include "yex_osi.h"

// ---- The format (multi-byte integers big-endian on disk and wire) ----
#define DIR_PAGESIZE 2048
#define DIR_BLOBSIZE 32
#define DIR_EPP 64          // blobs (entry slots) per page
#define DIR_MAXPAGES 1023   // pages a directory may have
#define DIR_MAPPAGES 128    // pages with an allocation-map entry
#define DIR_NHASH 128       // hash chains
#define DIR_HEADERBLOBS 13  // blobs of page 0 taken by the directory header
#define DIR_TAG 1234
#define DIR_ABSENT 64       // allocation-map value of a page not made yet
#define DIR_MAXNAME 256     // longest name (as the file server takes them)

struct DirPageHeader {
    uint16_t pgcount;       // pages of the directory (page 0 only; 0: count the map)
    uint16_t tag;           // DIR_TAG
    uint8_t freecount;      // free blobs when the page was made
    uint8_t freebitmap[8];  // bit i%8 of byte i/8: blob i in use
    uint8_t reserved[19];
};
static_assert(sizeof(struct DirPageHeader) == 32, "page header");

struct DirHeader {
    struct DirPageHeader header;
    uint8_t alloMap[DIR_MAPPAGES];     // free blobs of each of the first 128 pages
    uint16_t hashTable[DIR_NHASH];     // first entry of each chain, 0: empty
};
static_assert(sizeof(struct DirHeader) == DIR_HEADERBLOBS * DIR_BLOBSIZE, "directory header");

struct DirEntry {
    uint8_t flag;       // 1: in use
    uint8_t reserved;
    uint16_t next;      // next entry of the same chain, 0 at the end
    uint32_t vnode;
    uint32_t unique;
    char name[20];      // NUL-terminated, running on into the following blobs
};
static_assert(sizeof(struct DirEntry) == DIR_BLOBSIZE, "entry blob");

struct DirBlob {
    char data[DIR_BLOBSIZE];
};
struct DirPage {
    struct DirPageHeader header;
    struct DirBlob blob[DIR_EPP - 1];
};
static_assert(sizeof(struct DirPage) == DIR_PAGESIZE, "page");

static inline uint16_t dir_get16(uint16_t v)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&v);
    return (uint16_t)(b[0] << 8 | b[1]);
}
static inline uint16_t dir_put16(uint32_t x)
{
    uint16_t v;
    uint8_t *b = reinterpret_cast<uint8_t *>(&v);
    b[0] = (uint8_t)(x >> 8);
    b[1] = (uint8_t)x;
    return v;
}
static inline uint32_t dir_get32(uint32_t v)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&v);
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}
static inline uint32_t dir_put32(uint32_t x)
{
    uint32_t v;
    uint8_t *b = reinterpret_cast<uint8_t *>(&v);
    b[0] = (uint8_t)(x >> 24);
    b[1] = (uint8_t)(x >> 16);
    b[2] = (uint8_t)(x >> 8);
    b[3] = (uint8_t)x;
    return v;
}

// ---- Operations on a cached directory ----
// A directory is named by a pointer to the identity of its chunk's cache
// file (the chunk's inode field). Results are errno values: 0, 2 ENOENT,
// 5 EIO (a page cannot be read, or the pages are not a sound directory),
// 17 EEXIST, 22 EINVAL, 27 EFBIG.
typedef int (*yex_dirEnumProc)(void *arg, const char *name, int32_t vnode, int32_t unique);

int yex_dir_NameBlobs(const char *name);
int yex_dir_Hash(const char *name);
int yex_dir_Lookup(int32_t *ident, const char *name, struct YEXFid *fid);
int yex_dir_LookupOffset(int32_t *ident, const char *name, struct YEXFid *fid, int32_t *offset);
int yex_dir_Create(int32_t *ident, const char *name, const struct YEXFid *fid);
int yex_dir_Delete(int32_t *ident, const char *name);
int yex_dir_MakeDir(int32_t *ident, const struct YEXFid *me, const struct YEXFid *parent);
int yex_dir_Length(int32_t *ident);
int yex_dir_EnumerateDir(int32_t *ident, yex_dirEnumProc proc, void *arg);
// 1 when the directory holds a name other than "." and ".." (or cannot be
// walked soundly), else 0.
int yex_dir_IsEmpty(int32_t *ident);
// The blob of an entry number, held (release it with DRelease); NULL when
// it is past the end or cannot be read.
void *yex_dir_GetBlob(int32_t *ident, int32_t blobno);
// The length of the name of the entry at entry number blobno, whose blob
// ep is, or -1 when the entry is not sound: its name runs past its page or
// past DIR_MAXNAME, or the entry's blobs pass the end of the page. Every
// reader of a name from a page checks it first.
int yex_dir_EntryNameLength(const struct DirEntry *ep, int32_t blobno);

// ---- Page buffers ----
struct DirBuffer {
    int32_t ident;          // cache file identity; -1 free
    int32_t page;
    int32_t accesstime;
    struct DirBuffer *hashNext;
    char *data;             // its DIR_PAGESIZE bytes
    uint8_t lockers;        // holds
    uint8_t dirty;
    uint8_t hashIndex;
    struct Lock lock;
};

void DInit(int abuffers);
void *DRead(int32_t *ident, int32_t page);
void *DNew(int32_t *ident, int32_t page);
void DRelease(void *loc, int flag);
int32_t DVOffset(void *ap);
void DFlush(void);
void DZap(int32_t *ident);
void shutdown_bufferpackage(void);

extern struct DirBuffer *Buffers;
extern char *BufferData;
extern int nbuffers;
extern int32_t timecounter;
extern struct Lock yex_bufferLock;
extern int dinit_flag;

// Words of the performance block (yex_stats_cmperf) the buffers keep.
enum {
    YEX_PERF_DIR_BUFFERS = 120,
    YEX_PERF_DIR_HITS = 121,
    YEX_PERF_DIR_MISSES = 122,
    YEX_PERF_DIR_WRITES = 123,
};

// ---- The seam to the cache's back end ----
// How the buffers reach a chunk's cache file: open by identity, read and
// write at a byte offset (bytes moved, or -1), close. The data cache points
// yex_dirFileOps at the open, read, write and close entries of the back end
// it chooses at start-up (disk or memory cache); until it does, the disk
// cache's cache-file calls of the OS layer are used.
struct yex_dirFileOps {
    void *(*open)(int32_t ident);   // NULL: the file cannot be opened
    int (*read)(void *file, int32_t offset, void *buf, int32_t len);
    int (*write)(void *file, int32_t offset, const void *buf, int32_t len);
    int (*close)(void *file);
};
extern const struct yex_dirFileOps yex_dirUFSFileOps;
extern const struct yex_dirFileOps *yex_dirFileOps;
