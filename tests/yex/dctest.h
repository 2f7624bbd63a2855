/* Helpers of the data cache's tests and benchmark: the cache start-up in
 * the order the cache daemon's calls make it (cache parameters, the cache
 * info file, every chunk file, then the truncation thread), over real
 * chunk files in a directory of the stand-in's hostfs or over memory; and
 * reads and writes of a file through the chunks as the vnode layer will
 * make them. */
#ifndef YEX_TESTS_YEX_DCTEST_H
#define YEX_TESTS_YEX_DCTEST_H

#include <stdint.h>

#include <string>
#include <thread>

#include "yex/yex_dcache.h"
#include "yex/yex_vcache.h"

enum DCBackend { DC_DISK = 0, DC_MEMORY = 1 };

struct DCacheSetup {
    DCBackend backend = DC_DISK;
    int files = 100;        /* slots */
    int blocks = 0;         /* 1 KB blocks; 0: room for every slot's chunk */
    int entries = 0;        /* records in memory; 0: one per slot */
    int logchunk = 0;       /* 0: the default size */
    bool truncation = true; /* start the truncation thread too */
};

/* The cache partition: the host directory that is the hostfs root (the
 * cache lives in its subdirectory "cache"). */
void dctest_SetRoot(const std::string &hostRoot);
std::string dctest_HostPath(const std::string &rel);
/* the chunk file of a slot, as the host sees it */
std::string dctest_ChunkFile(int slot);

/* Starts the data cache (making the cache info file and the chunk files
 * when they are not there yet) and its truncation thread: 0 or the first
 * failing call's error. */
int dctest_StartCache(const DCacheSetup &s);
/* Stops the truncation thread, writes the changed slot records as the
 * periodic daemon does, closes the cache info file and shuts the data cache
 * down (the status entries forget their hints). */
void dctest_StopCache(void);
/* Starts the truncation thread (when the start-up did not). */
void dctest_StartTruncation(void);
/* a data cache is started */
bool dctest_Running(void);
/* The truncation thread is asleep with nothing left to do (waits for it). */
bool dctest_TruncationIdle(void);

/* Reads len bytes at pos through the chunks (fetching what is stale):
 * true when every chunk could be had. */
bool dctest_Read(struct VCache *avc, struct Req *areq, int32_t pos, int32_t len, std::string *out);
/* Writes the bytes at pos into the chunks, as the vnode layer's write does
 * with the entry write-locked: 0, or -1 when a chunk could not be had or
 * the back end refused the bytes. */
int dctest_Write(struct VCache *avc, struct Req *areq, int32_t pos, const std::string &data);
/* Stores the file's changed chunks (entry write-locked around it). */
int dctest_Store(struct VCache *avc, struct Req *areq, int flags);
/* The chunk record of (file, chunk) in the cache, without fetching; NULL
 * when none. Not held. */
struct DCache *dctest_Chunk(struct VCache *avc, int32_t chunk);

#endif
