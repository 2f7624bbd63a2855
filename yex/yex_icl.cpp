// Trace sets and logs. A trace point names a set; an active set records the
// event, when its enable bit is on, into the logs of the slots the point's
// type word names. Logs are circular word buffers read through system call
// 137 code 30.
#include "yex_trace.h"

// Records trace events into circular logs and hands the records out again to the superuser. The
// yex_icl_Event calls meet in yex_icl_Event4, which checks the set and calls yex_icl_AppendRecord
// for each chosen log; Yexcall_icl reads them back through yex_icl_CopyOut, where a cookie says
// how far a reader has come. A log has two counts: refCount, under yex_icl_lock, keeps the
// structure, while setCount says how many sets use its buffer. Events take icl_spin first, then
// the set's lock, then the log's.
struct yex_icl_set *yex_iclSetp;
struct yex_icl_set *yex_iclLongTermSetp;
struct yex_icl_log *yex_icl_allLogs;
struct yex_icl_set *yex_icl_allSets;
int32_t yex_trclock;

namespace {
// yex_icl_lock: the lists and every reference count.
struct Lock yex_icl_lock;

// Multiprocessor build: trace points run on threads that do not hold the
// global lock (Rx's), so the trace records are also serialised by a spin
// lock, which keeps their Locks free of contention. A no-op in the
// uniprocessor build.
spinlock_t icl_spin = SPIN_LOCK_UNLOCKED;

// Declared before a log's lock is taken, it is released after it. yex_icl_CopyOut, which can
// sleep, drops icl_spin by hand and takes it back before returning.
struct SpinHold {
    SpinHold() { spin_lock(&icl_spin); }
    ~SpinHold() { spin_unlock(&icl_spin); }
};

// Must agree with what put_param writes, because the record length is computed from it before
// anything is stored. For strings, fids and hypers p is an address, not a value.
int32_t param_words(int type, long p)
{
    switch (type) {
    case ICL_TYPE_NONE:
        return 0;
    case ICL_TYPE_HYPER:
        return 2;
    case ICL_TYPE_STRING:
        // The NUL is counted before rounding up to whole words: "abc" gives (3 + 4) / 4 = 1 and
        // "abcd" gives (4 + 4) / 4 = 2.
        return (int32_t)(strlen(reinterpret_cast<const char *>(p)) + 4) / 4;
    case ICL_TYPE_FID:
        return 4;
    default: // long, pointer, time, 32-bit value
        return 1;
    }
}

// Does not look for room: make_room must have run for the whole record first, or the oldest words
// would be overwritten while still counted.
void put_word(struct yex_icl_log *logp, int32_t w)
{
    logp->datap[logp->firstFree] = w;
    if (++logp->firstFree >= logp->logSize)
        logp->firstFree = 0;
    logp->logElements++;
}

// Copies the string and its NUL byte by byte through the word buffer,
// wrapping at its end, and pads it with zeros to a whole word.
void put_string(struct yex_icl_log *logp, const char *s, int32_t words)
{
    size_t len = strlen(s) + 1;
    for (int32_t w = 0; w < words; w++) {
        int32_t word = 0;
        unsigned char *b = reinterpret_cast<unsigned char *>(&word);
        for (size_t i = 0; i < 4; i++) {
            size_t at = (size_t)w * 4 + i;
            b[i] = at < len ? (unsigned char)s[at] : 0;
        }
        put_word(logp, word);
    }
}

void put_param(struct yex_icl_log *logp, int type, long p)
{
    switch (type) {
    case ICL_TYPE_NONE:
        break;
    case ICL_TYPE_HYPER: {
        const int32_t *w = reinterpret_cast<const int32_t *>(p);
        put_word(logp, w[0]);
        put_word(logp, w[1]);
        break;
    }
    case ICL_TYPE_FID: {
        const int32_t *w = reinterpret_cast<const int32_t *>(p);
        for (int i = 0; i < 4; i++)
            put_word(logp, w[i]);
        break;
    }
    case ICL_TYPE_STRING:
        put_string(logp, reinterpret_cast<const char *>(p), param_words(type, p));
        break;
    default:
        put_word(logp, (int32_t)p);
        break;
    }
}

// Drops the oldest records until more than len words are free.
void make_room(struct yex_icl_log *logp, int32_t len)
{
    // Records go whole, by the length in the top byte of their first word, so firstUsed stays on a
    // record's start. With logSize 100, 95 words used and len 5, the 5 free words are not enough
    // and the oldest record is dropped.
    while (logp->logSize - logp->logElements <= len && logp->logElements > 0) {
        int32_t rlen = (int32_t)((uint32_t)logp->datap[logp->firstUsed] >> 24);
        if (rlen <= 0 || rlen > logp->logElements)
            rlen = logp->logElements; // cannot happen: records are whole
        logp->logElements -= rlen;
        logp->firstUsed = (logp->firstUsed + rlen) % logp->logSize;
        // baseCookie is the cookie of the oldest word kept, so moving it by the same amount leaves
        // the cookies of the remaining records unchanged.
        logp->baseCookie += rlen;
    }
}

// Microseconds within a 1024-second cycle, which stay below 1,024,000,000 and so fit an int32_t.
// At tv_sec 2050 the seconds part is 2050 % 1024 = 2. The timestamp records of
// yex_icl_AppendRecord supply the full time.
int32_t time_stamp(struct timeval *tv)
{
    return (int32_t)(tv->tv_usec + (tv->tv_sec % 1024) * 1000000);
}

// Frees by logSize, so the size must not be changed before this is called. logSize and baseCookie
// are left alone, and a null datap tells the other functions that there is no buffer.
void free_log_buffer(struct yex_icl_log *logp)
{
    if (logp->datap) {
        yex_osi_Free(logp->datap, sizeof(int32_t) * (size_t)logp->logSize);
        logp->datap = nullptr;
    }
    logp->logElements = logp->firstUsed = logp->firstFree = 0;
}

// A new user of the log's buffer; its first user allocates it.
int log_use(struct yex_icl_log *logp)
{
    // A logSize of 0 stands for the default. The count goes up only once the buffer exists.
    if (logp->setCount == 0) {
        if (logp->logSize == 0)
            logp->logSize = ICL_DEFAULT_LOGSIZE;
        logp->datap = static_cast<int32_t *>(yex_osi_Alloc(sizeof(int32_t) * (size_t)logp->logSize));
        if (logp->datap == nullptr)
            return ENOMEM;
        logp->logElements = logp->firstUsed = logp->firstFree = 0;
    }
    logp->setCount++;
    return 0;
}

// Its last user frees the buffer.
void log_free_use(struct yex_icl_log *logp)
{
    if (--logp->setCount == 0)
        free_log_buffer(logp);
}

void log_hold(struct yex_icl_log *logp)
{
    ObtainWriteLock(&yex_icl_lock, 187);
    logp->refCount++;
    ReleaseWriteLock(&yex_icl_lock);
}

void destroy_log(struct yex_icl_log *logp)
{
    for (struct yex_icl_log **lpp = &yex_icl_allLogs; *lpp; lpp = &(*lpp)->nextp) {
        if (*lpp == logp) {
            *lpp = logp->nextp;
            break;
        }
    }
    yex_osi_Free(logp->name, strlen(logp->name) + 1);
    free_log_buffer(logp);
    yex_osi_Free(logp, sizeof *logp);
}

// Call without yex_icl_lock: it is taken here to unlink the set and again by yex_icl_LogRele for
// each log. The set is off the list before its parts are freed, so no lookup can reach it.
void destroy_set(struct yex_icl_set *setp)
{
    ObtainWriteLock(&yex_icl_lock, 202);
    for (struct yex_icl_set **spp = &yex_icl_allSets; *spp; spp = &(*spp)->nextp) {
        if (*spp == setp) {
            *spp = setp->nextp;
            break;
        }
    }
    ReleaseWriteLock(&yex_icl_lock);
    for (int i = 0; i < ICL_LOGSPERSET; i++) {
        struct yex_icl_log *logp = setp->logs[i];
        if (logp) {
            // A set in the freed state has already given up its use of the buffers; doing so again
            // would take setCount one too low.
            if (!(setp->states & ICL_SETF_FREED))
                log_free_use(logp);
            yex_icl_LogRele(logp);
        }
    }
    yex_osi_Free(setp->name, strlen(setp->name) + 1);
    yex_osi_Free(setp->eventFlags, ICL_DEFAULTEVENTS / 8);
    yex_osi_Free(setp, sizeof *setp);
}

// The live log or set of that name, or NULL; with yex_icl_lock held.
template <class T> T *find_named(T *list, const char *name, int32_t deleted)
{
    // Entries marked deleted are passed over, so their name can be used again while holders still
    // keep the old entry.
    for (T *p = list; p; p = p->nextp) {
        if (strcmp(p->name, name) == 0 && !(p->states & deleted))
            return p;
    }
    return nullptr;
}

char *copy_name(const char *name)
{
    size_t n = strlen(name) + 1;
    char *p = static_cast<char *>(yex_osi_Alloc(n));
    if (p)
        memcpy(p, name, n);
    return p;
}

// A name from user space: 65 bytes (zeros when unreadable), ending at the
// first NUL, so at most 64 characters.
void user_name(long uaddr, char name[65])
{
    copy_from_user(name, reinterpret_cast<const void *>(uaddr), 65);
    name[64] = 0;
}

// Output words go to user addresses; an unwritable one is skipped.
void put_user_word(long uaddr, int32_t v)
{
    copy_to_user(reinterpret_cast<void *>(uaddr), &v, sizeof v);
}

// Copies a name with its NUL into a user buffer of size bytes.
int put_user_name(long uaddr, long size, const char *name)
{
    size_t n = strlen(name) + 1;
    // The sign is tested first because a negative size would turn into a huge size_t. A name that
    // does not fit is refused, not cut.
    if (size < 0 || (size_t)size < n)
        return EINVAL;
    copy_to_user(reinterpret_cast<void *>(uaddr), name, n);
    return 0;
}

// p2 is the address of the log's name, p3 the output buffer, w0 its size in words and w1 the
// address of the cookie, which is read and then written back moved on.
int read_log(long p2, long p3, long w0, long w1, long *retval, int32_t flags)
{
    char name[65];
    user_name(p2, name);
    struct yex_icl_log *logp = yex_icl_FindLog(name);
    if (logp == nullptr)
        return ENOENT;
    int32_t words = (int32_t)w0;
    if (words > 1024)
        words = 1024;
    if (words < 0)
        words = 0;
    uint32_t cookie = 0;
    copy_from_user(&cookie, reinterpret_cast<const void *>(w1), sizeof cookie);
    // The records go through a kernel buffer so that the copy to user space, which may sleep,
    // happens after the spin lock is released.
    auto *buf = static_cast<int32_t *>(osi_AllocLargeSpace(YEX_LRALLOCSIZ));
    int code = 0;
    if (buf == nullptr) {
        code = ENOMEM;
    } else {
        {
            SpinHold spin;
            ObtainWriteLock(&logp->lock, 181);
            code = yex_icl_CopyOut(logp, buf, &words, &cookie, &flags);
            ReleaseWriteLock(&logp->lock);
        }
        // The result holds the word count, at most 1024, in the low bits and the missed-some flag
        // shifted up by 24, so the two do not overlap.
        if (code == 0) {
            copy_to_user(reinterpret_cast<void *>(p3), buf, sizeof(int32_t) * (size_t)words);
            put_user_word(w1, (int32_t)cookie);
            *retval = ((long)(flags & ICL_COPYOUTF_MISSEDSOME) << 24) | words;
        }
        osi_FreeLargeSpace(buf);
    }
    yex_icl_LogRele(logp);
    return code;
}
} // namespace

// ---- Recording ----

void yex_icl_AppendRecord(struct yex_icl_log *logp, int32_t op, int32_t types, long p1, long p2, long p3, long p4)
{
    ObtainWriteLock(&logp->lock, 813);
    // A log that no set uses has no buffer, and events for it are dropped.
    if (logp->datap == nullptr) {
        ReleaseWriteLock(&logp->lock);
        return;
    }
    struct timeval tv;
    do_gettimeofday(&tv);
    // time_stamp wraps after 1024 seconds, so a record with the full seconds goes in once more
    // than that has passed since the last one. It has the normal shape in five words: header,
    // operation, pid 0, time stamp and one UNIXDATE parameter. In a new log lastTS is 0, so the
    // first event brings one.
    if ((int32_t)tv.tv_sec - logp->lastTS > 1024 && 5 < logp->logSize) {
        make_room(logp, 5);
        put_word(logp, (5 << 24) | (ICL_TYPE_UNIXDATE << 18));
        put_word(logp, ICL_INFO_TIMESTAMP);
        put_word(logp, 0);
        put_word(logp, time_stamp(&tv));
        put_word(logp, (int32_t)tv.tv_sec);
        logp->lastTS = (int32_t)tv.tv_sec;
    }
    // types packs four 6-bit parameter types, the first in the highest bits. A record starts with
    // four fixed words, so an event with the string "abcd" and one long takes 4 + 2 + 1 = 7 words,
    // and 7 goes into the top byte of its header.
    int t1 = (types >> 18) & 0x3f, t2 = (types >> 12) & 0x3f, t3 = (types >> 6) & 0x3f, t4 = types & 0x3f;
    int32_t len = 4 + param_words(t1, p1) + param_words(t2, p2) + param_words(t3, p3) + param_words(t4, p4);
    // A record that could never fit (longer than 255 words, or not smaller
    // than the whole log) is not recorded.
    if (len <= ICL_MAXEXPANSION && len < logp->logSize) {
        make_room(logp, len);
        put_word(logp, (len << 24) | (types & 0xffffff));
        put_word(logp, op);
        put_word(logp, get_current()->pid);
        put_word(logp, time_stamp(&tv));
        put_param(logp, t1, p1);
        put_param(logp, t2, p2);
        put_param(logp, t3, p3);
        put_param(logp, t4, p4);
    }
    // yex_icl_CopyOut sets this flag before it sleeps on the address of the log's lock. Clearing
    // it here spares later events the wakeup until a reader waits again.
    if (logp->states & ICL_LOGF_WAITING) {
        logp->states &= ~ICL_LOGF_WAITING;
        yex_osi_Wakeup(&logp->lock);
    }
    ReleaseWriteLock(&logp->lock);
}

// The state is looked at before any lock is taken, so an event on a null or inactive set costs
// little.
void yex_icl_Event4(struct yex_icl_set *setp, int32_t eventID, uint32_t lAndT, long p1, long p2, long p3, long p4)
{
    if (setp == nullptr || !(setp->states & ICL_SETF_ACTIVE))
        return;
    SpinHold spin;
    ObtainReadLock(&setp->lock);
    // The low ten bits of the event number pick its enable bit: number 13 is bit 5 of byte 1.
    // Events whose numbers differ by 1024 share a bit.
    uint32_t bit = (uint32_t)eventID & 0x3ff;
    if (setp->eventFlags[bit >> 3] & (1u << (bit & 7))) {
        for (int i = 0; i < ICL_LOGSPERSET; i++) {
            // lAndT carries the choice of logs above the types: bit 24 is slot 0, bit 25 slot 1.
            // One event can go to several logs, and empty slots are passed over.
            if ((lAndT & (1u << (24 + i))) && setp->logs[i])
                yex_icl_AppendRecord(setp->logs[i], eventID, (int32_t)(lAndT & 0xffffff), p1, p2, p3, p4);
        }
    }
    ReleaseReadLock(&setp->lock);
}

// The missing parameter is passed as 0, so its type in lAndT must not be string, hyper or fid,
// which would be read through as an address. The shorter forms below follow the same rule.
void yex_icl_Event3(struct yex_icl_set *setp, int32_t eventID, uint32_t lAndT, long p1, long p2, long p3)
{
    yex_icl_Event4(setp, eventID, lAndT, p1, p2, p3, 0);
}

void yex_icl_Event2(struct yex_icl_set *setp, int32_t eventID, uint32_t lAndT, long p1, long p2)
{
    yex_icl_Event4(setp, eventID, lAndT, p1, p2, 0, 0);
}

void yex_icl_Event1(struct yex_icl_set *setp, int32_t eventID, uint32_t lAndT, long p1)
{
    yex_icl_Event4(setp, eventID, lAndT, p1, 0, 0, 0);
}

void yex_icl_Event0(struct yex_icl_set *setp, int32_t eventID, uint32_t lAndT)
{
    yex_icl_Event4(setp, eventID, lAndT, 0, 0, 0, 0);
}

// ---- Reading ----

// With the log's write lock held (and the trace spin lock, which a waiting
// reader gives up while it sleeps). Copies whole records from the cookie on,
// at most *bufSizep words; *bufSizep gets the number copied and *cookiep
// the cookie after them.
int yex_icl_CopyOut(struct yex_icl_log *logp, int32_t *bufferp, int32_t *bufSizep, uint32_t *cookiep, int32_t *flagsp)
{
    // Saved because flagsp is also the output, which is cleared once, outside the loop, so that a
    // missed-some mark survives a wait.
    int32_t inflags = *flagsp;
    *flagsp = 0;
    for (;;) {
        if (logp->datap == nullptr) {
            *bufSizep = 0;
            return 0;
        }
        uint32_t cookie = *cookiep;
        // Compared as a signed difference so that it still works when the cookies wrap. With
        // baseCookie 100, a cookie of 80 has lost records and starts again at 100; a cookie of 0
        // means a new reader and is not reported as a loss.
        if ((int32_t)(cookie - (uint32_t)logp->baseCookie) < 0) {
            if (cookie != 0)
                *flagsp |= ICL_COPYOUTF_MISSEDSOME;
            cookie = (uint32_t)logp->baseCookie;
        }
        int32_t offset = (int32_t)(cookie - (uint32_t)logp->baseCookie);
        if (offset < logp->logElements) {
            // Walk to the first record boundary at or after the cookie.
            int32_t at = 0;
            // With a cookie inside a record this ends past that record, so copying starts at a
            // header. The step of at least 1 keeps the walk moving on a zero length.
            while (at < offset) {
                int32_t rlen = (int32_t)((uint32_t)logp->datap[(logp->firstUsed + at) % logp->logSize] >> 24);
                at += rlen > 0 ? rlen : 1;
            }
            int32_t copied = 0;
            while (at < logp->logElements) {
                int32_t start = (logp->firstUsed + at) % logp->logSize;
                int32_t rlen = (int32_t)((uint32_t)logp->datap[start] >> 24);
                // A record that does not fit the rest of the buffer is left for the next call,
                // which starts at its cookie.
                if (rlen <= 0 || copied + rlen > *bufSizep)
                    break;
                // In up to two runs: to the buffer's end, then from its start.
                int32_t first = logp->logSize - start < rlen ? logp->logSize - start : rlen;
                // With logSize 100, start 96 and rlen 7, four words come from the buffer's end and
                // three from its start.
                memcpy(bufferp + copied, logp->datap + start, sizeof(int32_t) * (size_t)first);
                if (first < rlen)
                    memcpy(bufferp + copied + first, logp->datap, sizeof(int32_t) * (size_t)(rlen - first));
                copied += rlen;
                at += rlen;
            }
            *bufSizep = copied;
            *cookiep = (uint32_t)logp->baseCookie + (uint32_t)at;
            // Zero words with records left means that the next one is larger than the caller's
            // buffer. Control goes on to clear or wait only when nothing was copied and nothing is
            // left, so a clearing read empties the log on the call after the last records were
            // handed out.
            if (copied > 0 || at < logp->logElements)
                return 0;
            cookie = (uint32_t)logp->baseCookie + (uint32_t)at;
        }
        // The reader has everything.
        if (inflags & ICL_COPYOUTF_CLRAFT) {
            // Emptied; the cookies go on where the reader is, so that it
            // sees the next records from the first.
            logp->baseCookie += logp->logElements;
            logp->firstUsed = logp->firstFree = logp->logElements = 0;
            *cookiep = (uint32_t)logp->baseCookie;
        } else if (inflags & ICL_COPYOUTF_WAITIO) {
            // Set while the log's lock is still held, so an event recorded from now on sees it.
            // The spin lock must be given up for the sleep, or no trace point could record the
            // event that wakes the reader.
            logp->states |= ICL_LOGF_WAITING;
            spin_unlock(&icl_spin);
            yex_osi_SleepW(reinterpret_cast<char *>(&logp->lock), &logp->lock);
            spin_lock(&icl_spin);
            // yex_osi_SleepW gives up the log's lock, so it is taken again here, after the spin
            // lock as elsewhere. The loop starts over because the buffer and positions may have
            // changed meanwhile.
            ObtainWriteLock(&logp->lock, 189);
            continue;
        } else {
            *cookiep = cookie;
        }
        *bufSizep = 0;
        return 0;
    }
}

// ---- Logs and sets ----

int yex_icl_CreateLog(const char *name, int32_t logSize, struct yex_icl_log **outLogpp)
{
    return yex_icl_CreateLogWithFlags(name, logSize, 0, outLogpp);
}

int yex_icl_CreateLogWithFlags(const char *name, int32_t logSize, uint32_t flags, struct yex_icl_log **outLogpp)
{
    if (strlen(name) > 64)
        return EINVAL;
    ObtainWriteLock(&yex_icl_lock, 185);
    if (struct yex_icl_log *found = find_named(yex_icl_allLogs, name, ICL_LOGF_DELETED)) {
        // An existing log keeps its size: logSize is ignored and the caller gets one more
        // reference.
        found->refCount++;
        if (flags & ICL_CRLOG_FLAG_PERSISTENT)
            found->states |= ICL_LOGF_PERSISTENT;
        ReleaseWriteLock(&yex_icl_lock);
        *outLogpp = found;
        return 0;
    }
    auto *logp = static_cast<struct yex_icl_log *>(yex_osi_Alloc(sizeof(struct yex_icl_log)));
    char *copy = logp ? copy_name(name) : nullptr;
    if (copy == nullptr) {
        if (logp)
            yex_osi_Free(logp, sizeof *logp);
        ReleaseWriteLock(&yex_icl_lock);
        return ENOMEM;
    }
    memset(logp, 0, sizeof *logp);
    logp->refCount = 1;
    logp->name = copy;
    // A size out of range is stored as 0, which log_use replaces by the default. No buffer is
    // allocated until a set uses the log.
    logp->logSize = logSize > 0 && logSize <= ICL_MAXLOGSIZE ? logSize : 0;
    if (flags & ICL_CRLOG_FLAG_PERSISTENT)
        logp->states |= ICL_LOGF_PERSISTENT;
    logp->nextp = yex_icl_allLogs;
    yex_icl_allLogs = logp;
    ReleaseWriteLock(&yex_icl_lock);
    *outLogpp = logp;
    return 0;
}

int yex_icl_CreateSet(const char *name, struct yex_icl_log *baseLogp, struct yex_icl_log *fatalLogp,
                      struct yex_icl_set **outSetpp)
{
    return yex_icl_CreateSetWithFlags(name, baseLogp, fatalLogp, 0, outSetpp);
}

int yex_icl_CreateSetWithFlags(const char *name, struct yex_icl_log *baseLogp, struct yex_icl_log *fatalLogp,
                               uint32_t flags, struct yex_icl_set **outSetpp)
{
    if (strlen(name) > 64)
        return EINVAL;
    ObtainWriteLock(&yex_icl_lock, 197);
    if (struct yex_icl_set *found = find_named(yex_icl_allSets, name, ICL_SETF_DELETED)) {
        // The set comes back as it is; baseLogp, fatalLogp and the default on or off flags have no
        // effect on it.
        found->refCount++;
        if (flags & ICL_CRSET_FLAG_PERSISTENT)
            found->states |= ICL_SETF_PERSISTENT;
        ReleaseWriteLock(&yex_icl_lock);
        *outSetpp = found;
        return 0;
    }
    auto *setp = static_cast<struct yex_icl_set *>(yex_osi_Alloc(sizeof(struct yex_icl_set)));
    char *copy = setp ? copy_name(name) : nullptr;
    auto *events = copy ? static_cast<unsigned char *>(yex_osi_Alloc(ICL_DEFAULTEVENTS / 8)) : nullptr;
    if (events == nullptr) {
        if (copy)
            yex_osi_Free(copy, strlen(copy) + 1);
        if (setp)
            yex_osi_Free(setp, sizeof *setp);
        ReleaseWriteLock(&yex_icl_lock);
        return ENOMEM;
    }
    memset(setp, 0, sizeof *setp);
    setp->refCount = 1;
    setp->name = copy;
    // DEFAULT_ON starts active, DEFAULT_OFF starts freed, without a claim on the buffers, and with
    // neither flag the set is inactive but does claim them.
    if (flags & ICL_CRSET_FLAG_DEFAULT_ON)
        setp->states = ICL_SETF_ACTIVE;
    else if (flags & ICL_CRSET_FLAG_DEFAULT_OFF)
        setp->states = ICL_SETF_FREED;
    if (flags & ICL_CRSET_FLAG_PERSISTENT)
        setp->states |= ICL_SETF_PERSISTENT;
    setp->nevents = ICL_DEFAULTEVENTS;
    setp->eventFlags = events;
    memset(events, 0xff, ICL_DEFAULTEVENTS / 8);
    setp->logs[0] = baseLogp;
    setp->logs[1] = fatalLogp;
    setp->nextp = yex_icl_allSets;
    yex_icl_allSets = setp;
    ReleaseWriteLock(&yex_icl_lock);
    for (int i = 0; i < 2; i++) {
        struct yex_icl_log *logp = setp->logs[i];
        if (logp == nullptr)
            continue;
        // The set's own reference to the log, given back by destroy_set. log_hold takes
        // yex_icl_lock, so the lock had to be released above.
        log_hold(logp);
        if (!(setp->states & ICL_SETF_FREED)) {
            SpinHold spin;
            ObtainWriteLock(&logp->lock, 198);
            log_use(logp);
            ReleaseWriteLock(&logp->lock);
        }
    }
    *outSetpp = setp;
    return 0;
}

// The caller gets a reference and must give it back with yex_icl_LogRele; yex_icl_FindSet pairs
// with yex_icl_SetRele in the same way.
struct yex_icl_log *yex_icl_FindLog(const char *name)
{
    ObtainWriteLock(&yex_icl_lock, 194);
    struct yex_icl_log *logp = find_named(yex_icl_allLogs, name, ICL_LOGF_DELETED);
    if (logp)
        logp->refCount++;
    ReleaseWriteLock(&yex_icl_lock);
    return logp;
}

struct yex_icl_set *yex_icl_FindSet(const char *name)
{
    ObtainWriteLock(&yex_icl_lock, 204);
    struct yex_icl_set *setp = find_named(yex_icl_allSets, name, ICL_SETF_DELETED);
    if (setp)
        setp->refCount++;
    ReleaseWriteLock(&yex_icl_lock);
    return setp;
}

int yex_icl_LogRele(struct yex_icl_log *logp)
{
    ObtainWriteLock(&yex_icl_lock, 191);
    // A count of zero alone frees nothing: unless it is also marked deleted, the log stays listed
    // and can be found again.
    if (--logp->refCount == 0 && (logp->states & ICL_LOGF_DELETED))
        destroy_log(logp);
    ReleaseWriteLock(&yex_icl_lock);
    return 0;
}

int yex_icl_SetRele(struct yex_icl_set *setp)
{
    ObtainWriteLock(&yex_icl_lock, 201);
    bool destroy = --setp->refCount == 0 && (setp->states & ICL_SETF_DELETED);
    ReleaseWriteLock(&yex_icl_lock);
    if (destroy)
        destroy_set(setp); // takes yex_icl_lock itself, through its logs
    return 0;
}

// Forgets the records but keeps the buffer; the cookies start again at 0.
int yex_icl_ZeroLog(struct yex_icl_log *logp)
{
    SpinHold spin;
    ObtainWriteLock(&logp->lock, 192);
    logp->firstUsed = logp->firstFree = logp->logElements = 0;
    logp->baseCookie = 0;
    ReleaseWriteLock(&logp->lock);
    return 0;
}

int yex_icl_ZeroSet(struct yex_icl_set *setp)
{
    int code = 0;
    ObtainReadLock(&setp->lock);
    for (int i = 0; i < ICL_LOGSPERSET; i++) {
        if (setp->logs[i])
            code = yex_icl_ZeroLog(setp->logs[i]);
    }
    ReleaseReadLock(&setp->lock);
    return code;
}

int yex_icl_LogSetSize(struct yex_icl_log *logp, int32_t logSize)
{
    if (logSize <= 0 || logSize > ICL_MAXLOGSIZE)
        return EINVAL;
    SpinHold spin;
    ObtainWriteLock(&logp->lock, 190);
    int code = 0;
    // Without a buffer the size is only noted for log_use. Otherwise the records are dropped, and
    // the old buffer is freed before logSize changes because it is freed by that size. After
    // ENOMEM the log has no buffer and events for it are dropped.
    if (logp->datap == nullptr) {
        logp->logSize = logSize;
    } else {
        logp->baseCookie = 0;
        free_log_buffer(logp);
        logp->logSize = logSize;
        logp->datap = static_cast<int32_t *>(yex_osi_Alloc(sizeof(int32_t) * (size_t)logSize));
        if (logp->datap == nullptr)
            code = ENOMEM;
    }
    ReleaseWriteLock(&logp->lock);
    return code;
}

int yex_icl_SetSetStat(struct yex_icl_set *setp, int op)
{
    int code = 0;
    SpinHold spin;
    ObtainWriteLock(&setp->lock, 207);
    switch (op) {
    case ICL_OP_SS_ACTIVATE:
        // Only a freed set claims the buffers again; a second claim by a set that still has them
        // would keep setCount from reaching 0.
        if (setp->states & ICL_SETF_FREED) {
            for (int i = 0; i < ICL_LOGSPERSET; i++) {
                struct yex_icl_log *logp = setp->logs[i];
                if (logp) {
                    ObtainWriteLock(&logp->lock, 208);
                    log_use(logp);
                    ReleaseWriteLock(&logp->lock);
                }
            }
            setp->states &= ~ICL_SETF_FREED;
        }
        setp->states |= ICL_SETF_ACTIVE;
        break;
    case ICL_OP_SS_DEACTIVATE:
        // Stops recording but keeps the buffers, so the records can still be read.
        setp->states &= ~ICL_SETF_ACTIVE;
        break;
    case ICL_OP_SS_FREE:
        // An active set must be deactivated first. Freeing a freed set succeeds without effect, so
        // setCount drops only once for it.
        if (setp->states & ICL_SETF_ACTIVE) {
            code = EINVAL;
        } else if (!(setp->states & ICL_SETF_FREED)) {
            for (int i = 0; i < ICL_LOGSPERSET; i++) {
                struct yex_icl_log *logp = setp->logs[i];
                if (logp) {
                    ObtainWriteLock(&logp->lock, 209);
                    log_free_use(logp);
                    ReleaseWriteLock(&logp->lock);
                }
            }
            setp->states |= ICL_SETF_FREED;
        }
        break;
    default:
        code = EINVAL;
        break;
    }
    ReleaseWriteLock(&setp->lock);
    return code;
}

// Both sets write to one log of 61440 words. When newly made, cm is freed and cmlongterm is
// inactive but claims the buffer, so neither records until it is activated.
int yex_icl_InitCMSets(void)
{
    struct yex_icl_log *logp;
    int code = yex_icl_CreateLog("cmfx", 60 * 1024, &logp);
    if (code == 0)
        code = yex_icl_CreateSetWithFlags("cm", logp, nullptr, ICL_CRSET_FLAG_DEFAULT_OFF, &yex_iclSetp);
    if (code == 0)
        code = yex_icl_CreateSet("cmlongterm", logp, nullptr, &yex_iclLongTermSetp);
    return code;
}

// ---- Code 30 ----

int Yexcall_icl(int32_t opcode, long p2, long p3, long w0, long w1, long *retval)
{
    // The arguments change meaning with the opcode; where a log or set is named, p2 is the address
    // of the name.
    if (!yex_osi_suser(nullptr))
        return EPERM;
    if (opcode < ICLOP_READ || opcode > ICLOP_READ_CLEAR)
        return EINVAL;
    char name[65];
    int code = 0;
    switch (opcode) {
    case ICLOP_READ:
    case ICLOP_READ_CLEAR:
        return read_log(p2, p3, w0, w1, retval, opcode == ICLOP_READ_CLEAR ? ICL_COPYOUTF_CLRAFT : 0);
    case ICLOP_LIST_LOGS: {
        // p2 is a position in the list, so a caller can step from 0 until ENOENT. The reference
        // keeps the log while its name is copied out without the lock.
        ObtainWriteLock(&yex_icl_lock, 195);
        struct yex_icl_log *logp = yex_icl_allLogs;
        for (long i = 0; logp && i < p2; i++)
            logp = logp->nextp;
        if (logp == nullptr || p2 < 0) {
            ReleaseWriteLock(&yex_icl_lock);
            return ENOENT;
        }
        logp->refCount++;
        ReleaseWriteLock(&yex_icl_lock);
        code = put_user_name(p3, w0, logp->name);
        if (code == 0)
            put_user_word(w1, logp->logSize ? logp->logSize : ICL_DEFAULT_LOGSIZE);
        yex_icl_LogRele(logp);
        return code;
    }
    case ICLOP_CLEAR_LOG: {
        user_name(p2, name);
        struct yex_icl_log *logp = yex_icl_FindLog(name);
        if (logp == nullptr)
            return ENOENT;
        code = yex_icl_ZeroLog(logp);
        yex_icl_LogRele(logp);
        return code;
    }
    case ICLOP_CLEAR_SET: {
        user_name(p2, name);
        struct yex_icl_set *setp = yex_icl_FindSet(name);
        if (setp == nullptr)
            return ENOENT;
        code = yex_icl_ZeroSet(setp);
        yex_icl_SetRele(setp);
        return code;
    }
    case ICLOP_CLEAR_ALL: {
        // Each log is held while it is worked on.
        ObtainWriteLock(&yex_icl_lock, 196);
        struct yex_icl_log *logp = yex_icl_allLogs;
        if (logp)
            logp->refCount++;
        ReleaseWriteLock(&yex_icl_lock);
        while (logp) {
            if (!(logp->states & ICL_LOGF_PERSISTENT))
                code = yex_icl_ZeroLog(logp);
            ObtainWriteLock(&yex_icl_lock, 197);
            // The next log is held before this one is let go, so the walk does not lose its place
            // when a log is freed. An error leaves next null and ends the walk.
            struct yex_icl_log *next = code ? nullptr : logp->nextp;
            if (next)
                next->refCount++;
            ReleaseWriteLock(&yex_icl_lock);
            yex_icl_LogRele(logp);
            logp = next;
        }
        return code;
    }
    case ICLOP_LIST_SETS: {
        // Works as ICLOP_LIST_LOGS does, with the set's state word in place of the size.
        ObtainWriteLock(&yex_icl_lock, 198);
        struct yex_icl_set *setp = yex_icl_allSets;
        for (long i = 0; setp && i < p2; i++)
            setp = setp->nextp;
        if (setp == nullptr || p2 < 0) {
            ReleaseWriteLock(&yex_icl_lock);
            return ENOENT;
        }
        setp->refCount++;
        ReleaseWriteLock(&yex_icl_lock);
        code = put_user_name(p3, w0, setp->name);
        if (code == 0)
            put_user_word(w1, setp->states);
        yex_icl_SetRele(setp);
        return code;
    }
    case ICLOP_SET_STATE: {
        user_name(p2, name);
        struct yex_icl_set *setp = yex_icl_FindSet(name);
        if (setp == nullptr)
            return ENOENT;
        code = yex_icl_SetSetStat(setp, (int)p3);
        yex_icl_SetRele(setp);
        return code;
    }
    case ICLOP_SET_STATE_ALL: {
        ObtainWriteLock(&yex_icl_lock, 199);
        struct yex_icl_set *setp = yex_icl_allSets;
        if (setp)
            setp->refCount++;
        ReleaseWriteLock(&yex_icl_lock);
        while (setp) {
            // An error stops the walk: ICL_OP_SS_FREE on an active set gives EINVAL, and the sets
            // after it keep their state.
            if (!(setp->states & ICL_SETF_PERSISTENT))
                code = yex_icl_SetSetStat(setp, (int)p2);
            ObtainWriteLock(&yex_icl_lock, 200);
            struct yex_icl_set *next = code ? nullptr : setp->nextp;
            if (next)
                next->refCount++;
            ReleaseWriteLock(&yex_icl_lock);
            yex_icl_SetRele(setp);
            setp = next;
        }
        return code;
    }
    case ICLOP_SET_LOG_SIZE: {
        user_name(p2, name);
        struct yex_icl_log *logp = yex_icl_FindLog(name);
        if (logp == nullptr)
            return ENOENT;
        code = yex_icl_LogSetSize(logp, (int32_t)p3);
        yex_icl_LogRele(logp);
        return code;
    }
    case ICLOP_LIST_SET_LOGS: {
        user_name(p2, name);
        struct yex_icl_set *setp = yex_icl_FindSet(name);
        if (setp == nullptr)
            return ENOENT;
        // p3 is the slot number; one out of range gives EINVAL and an empty slot EBADF.
        if (p3 < 0 || p3 >= ICL_LOGSPERSET)
            code = EINVAL;
        else if (setp->logs[p3] == nullptr)
            code = EBADF;
        else
            code = put_user_name(w0, w1, setp->logs[p3]->name);
        yex_icl_SetRele(setp);
        return code;
    }
    case ICLOP_SET_INFO: {
        user_name(p2, name);
        struct yex_icl_set *setp = yex_icl_FindSet(name);
        if (setp == nullptr)
            return ENOENT;
        put_user_word(p3, setp->states);
        yex_icl_SetRele(setp);
        return 0;
    }
    case ICLOP_LOG_INFO: {
        user_name(p2, name);
        struct yex_icl_log *logp = yex_icl_FindLog(name);
        if (logp == nullptr)
            return ENOENT;
        // A size not yet chosen is reported as the default that log_use would give it. The second
        // word tells whether the buffer exists at present.
        put_user_word(p3, logp->logSize ? logp->logSize : ICL_DEFAULT_LOGSIZE);
        put_user_word(w0, logp->datap ? 1 : 0);
        yex_icl_LogRele(logp);
        return 0;
    }
    }
    return EINVAL;
}
