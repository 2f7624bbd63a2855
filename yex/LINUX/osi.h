// The OS layer between the cache manager and the (stand-in) Linux 2.4
// kernel: kernel memory with its allocation tracker, sleep and wake-up on
// an address, millisecond waits, signal masking, cache-file I/O, uio,
// path lookup, the clock, the module's inode references, and the
// multiprocessor build's global lock.
#pragma once
#include <linux24/linux24.h>

struct dentry;
struct inode;
struct super_block;

// ---- Fatal errors (the Rx kernel endpoint's; see docs/kernel.md) ----
// Prints the message (format with up to three arguments) on the kernel log
// and stops the kernel; "Unknown YEX panic" when fmt is NULL.
[[noreturn]] void osi_Panic(const char *fmt, ...);
#define osi_Assert(e) ((e) ? (void)0 : osi_AssertFailK(#e, __FILE__, __LINE__))
[[noreturn]] void osi_AssertFailK(const char *expr, const char *file, int line);

// ---- The multiprocessor build's global lock ----
// Taken by every entry into the cache manager, released around every
// blocking step. Uniprocessor build: the emulated CPU does that work and
// the lock is not used.
extern struct semaphore yex_global_lock;
extern int yex_global_owner; // pid of the holder, 0 when free
void yex_glock(void);        // panics "yex_global_lock already held by pid %d"
void yex_gunlock(void);      // panics "yex global lock not held"
#ifdef YEX_MP
#define YEX_GLOCK() yex_glock()
#define YEX_GUNLOCK() yex_gunlock()
#define ISYEX_GLOCK() (yex_global_owner == get_current()->pid)
#define YEX_ASSERT_GLOCK() do { if (!ISYEX_GLOCK()) osi_Panic("yex global lock not held"); } while (0)
#else
#define YEX_GLOCK() do {} while (0)
#define YEX_GUNLOCK() do {} while (0)
#define ISYEX_GLOCK() 1
#define YEX_ASSERT_GLOCK() do {} while (0)
#endif
// For the scope of a blocking step (an allocation, cache-file I/O): the
// global lock is given up when the caller holds it, and taken back at the
// end. Nothing in the uniprocessor build.
struct osi_GlockDropped {
    int held;
    osi_GlockDropped() : held(0)
    {
#ifdef YEX_MP
        held = ISYEX_GLOCK();
        if (held)
            YEX_GUNLOCK();
#endif
    }
    ~osi_GlockDropped()
    {
        if (held)
            YEX_GLOCK();
    }
};

// ---- Time ----
#define osi_Time() ((int32_t)CURRENT_TIME)

// ---- Kernel memory and its tracker ----
void *osi_linux_alloc(unsigned int size); // zeroed block or NULL
void osi_linux_free(void *addr);
void osi_linux_verify_alloced_memory(void);
void osi_linux_free_yex_memory(void);
// Live blocks in the tracker (tests and the unload check).
int osi_linux_alloced_blocks(void);
// 1 when addr is the start of a tracked block.
int osi_linux_is_alloced(const void *addr);
extern struct semaphore yex_linux_alloc_sem;

// ---- Sleep, wake-up and millisecond waits ----
struct yex_osi_WaitHandle {
    struct task_struct *proc; // the waiting task while a wait runs
};
// Every caller re-checks its condition in a loop: the first sleep on an
// address whose chain has no idle record returns at once.
void yex_osi_Sleep(void *event);
int yex_osi_Wakeup(void *event); // remaining holders (informative)
// 0, or EINTR (4) when cancelled (or, multiprocessor build, interrupted
// with aintok set).
int yex_osi_Wait(int32_t ams, struct yex_osi_WaitHandle *ahandle, int aintok);
void yex_osi_CancelWait(struct yex_osi_WaitHandle *achandle);
int osi_TimedSleep(char *event, int32_t ams, int aintok);
// Test hook: the sequence number of the event record of an address, -1
// when it has none.
int yex_osi_EventSeq(void *event);

// ---- Signals of the borrowed daemon processes ----
void osi_linux_mask(void);
void osi_linux_unmask(void);
void osi_linux_rxkreg(void);
extern struct task_struct *rxk_ListenerTask;

// ---- Transfers ----
#define UIO_READ 0
#define UIO_WRITE 1
#define YEX_UIOSYS 0
#define YEX_UIOUSER 1
struct uio {
    struct iovec *uio_iov;
    int32_t uio_iovcnt;
    uint32_t uio_offset;
    int32_t uio_seg;   // YEX_UIOSYS or YEX_UIOUSER
    int32_t uio_resid;
    int32_t uio_rw;    // UIO_READ or UIO_WRITE
};
static_assert(sizeof(struct uio) == 24, "uio is six 32-bit words");
static_assert(sizeof(struct iovec) == 8, "iovec is base and length");
#define YEX_MAXIOVCNT 16
void setup_uio(struct uio *uiop, struct iovec *iovecp, const char *buf, uint32_t offset, int count, int rw, int seg);
int uiomove(char *dp, int length, int rw, struct uio *uio);
int yexio_copy(struct uio *inuiop, struct uio *outuiop, struct iovec *outvecp);
void yexio_trim(struct uio *auio, int32_t asize);
void yexio_skip(struct uio *auio, int32_t asize);

// ---- Cache files ----
#include <linux24/fs.h>
struct osi_file {
    uint32_t size;            // at open
    struct dentry dentry;     // the embedded kernel dentry and file, through
    struct file file;         // which reads and writes go
    uint32_t offset;          // used when the caller passes -1
    int (*proc)(struct osi_file *afile, int32_t code); // completion hook
    uint32_t inum;
};
// The cache's back end: disk files (0) or memory (1), set at start-up.
#define YEX_FCACHE_TYPE_UFS 0
#define YEX_FCACHE_TYPE_MEM 1
extern int cacheDiskType;
extern struct super_block *yex_cacheSBp;
extern uint32_t cacheInode;   // the cache-info file's inode number
extern kdev_t cacheDev;
extern int32_t yex_fsfragsize;
int osi_InitCacheInfo(char *aname);
struct osi_file *osi_UFSOpen(uint32_t ainode);
int osi_UFSClose(struct osi_file *afile);
int yex_osi_Stat(struct osi_file *afile, int32_t *astat); // size, blocks, mtime, atime
int osi_UFSTruncate(struct osi_file *afile, int32_t asize);
int yex_osi_Read(struct osi_file *afile, int offset, void *aptr, int32_t asize);
int yex_osi_Write(struct osi_file *afile, int32_t offset, const void *aptr, int32_t asize);
int osi_file_uio_rdwr(struct osi_file *osifile, struct uio *uiop, int rw);
int osi_lookupname(char *aname, int seg, int followlink, void *unused, struct dentry **dpp);

// ---- Kernel entries kept at load (slot 79 settimeofday, slot 37 kill) ----
extern long (*sys_settimeofdayp)(struct timeval *tv, struct timezone *tz);
extern long (*sys_killp)(int pid, int sig);
extern uint32_t yex_linux_page_offset;

// ---- Other ----
void yex_osi_SetTime(struct timeval *tvp);
void osi_iput(struct inode *ip);
void osi_clear_inode(struct inode *ip);
void osi_linux_free_inode_pages(void);
// The status cache's part of both (set while it exists): the entry of an
// inode whose last reference went is inactivated; at unload every entry's
// cached pages go.
struct Cred;
extern void (*osi_linux_vcache_inactive)(struct inode *ip, struct Cred *cr);
int yex_IsOwnInode(struct inode *ip);
extern void (*osi_linux_vcache_free_pages)(void);
extern int yex_shuttingdown;
// The mounted file system's super block (set by mount, cleared by unmount).
extern struct super_block *yex_globalVFS;
