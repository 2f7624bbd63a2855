// Trace sets and logs through system call 137 code 30, with the module's
// entry linked in and the cache start's sets made.
#include "../kernel/ktest.h"

#include <vector>
#include "yex_syscall.h"
#include "yex_trace.h"

using namespace ktest;

namespace {
// Superuser task that icl() binds when its caller passes none, and under which event() records. It
// is null until SetUp() has run.
struct task_struct *root_task;

// Runs once before the first test, so the tests share one module state: a set left active or a log
// left small by one test is what the next one finds. Tests that need a known start call fresh_cm()
// first.
struct IclEnv : testing::Environment {
    void SetUp() override
    {
        root_task = lx_task_new("yexd", 0, 0, nullptr, 0, nullptr);
        as_task(root_task, [] {
            ASSERT_EQ(init_module(), 0);
            ASSERT_EQ(yex_icl_InitCMSets(), 0);
        });
    }
};
// Registered during static initialization, ahead of the test run. The framework takes ownership of
// the object, so nothing here deletes it.
testing::Environment *env = testing::AddGlobalTestEnvironment(new IclEnv);

// Code 30 as the superuser: opcode, p2, p3 and the block words w0, w1.
long icl(int op, long p2 = 0, long p3 = 0, long w0 = 0, long w1 = 0, struct task_struct *t = nullptr)
{
    // The call gets its last arguments through a block of 32-bit words, so an output address
    // passed as w0 or w1 has to fit in 32 bits.
    int32_t block[4] = {(int32_t)w0, (int32_t)w1, 0, 0};
    // The previously bound task is kept and bound again after the call, so that a call made as
    // another user does not change who later calls run as.
    struct task_struct *prev = lx_bind(t ? t : root_task);
    long r = syscall137(YEXCALL_ICL, op, p2, p3, (long)block);
    lx_bind(prev);
    return r;
}
long L(const char *s) { return (long)s; }
template <class T> long A(T *p) { return (long)p; }

// One decoded log record: four header words, then the parameter words. len counts words and
// includes the header, so a record with one long has len 5.
struct Rec {
    int32_t len, types, id, pid, ts;
    std::vector<int32_t> params;
};

// Reads the whole log from cookie on; returns the records.
std::vector<Rec> read_all(const char *log, uint32_t *cookie, bool *lost = nullptr, int op = ICLOP_READ)
{
    // Reads in chunks of up to 1024 words until a read returns no words. The call moves *cookie
    // forward, so a caller that keeps its cookie sees only newer records the next time, and one
    // that sets it to 0 starts again at the oldest.
    std::vector<Rec> out;
    std::vector<int32_t> buf(1024);
    for (;;) {
        long v = icl(op, L(log), A(buf.data()), 1024, A(cookie));
        EXPECT_GE(v, 0);
        // The result packs two things: the low 24 bits are the number of words read, and a bit
        // above them says that records were lost before the cookie was served.
        if (lost && (v >> 24))
            *lost = true;
        int32_t n = (int32_t)(v & 0xffffff);
        if (n == 0)
            return out;
        // Walks the chunk by record length. The first word holds the length in its top byte and
        // the parameter types in the 24 bits below. Shifting it as unsigned keeps a length of 128
        // or more from turning negative.
        for (int32_t i = 0; i < n;) {
            Rec r;
            r.len = (int32_t)((uint32_t)buf[i] >> 24);
            r.types = buf[i] & 0xffffff;
            r.id = buf[i + 1];
            r.pid = buf[i + 2];
            r.ts = buf[i + 3];
            r.params.assign(buf.begin() + i + 4, buf.begin() + i + r.len);
            out.push_back(r);
            i += r.len;
        }
    }
}

std::vector<Rec> events_only(const std::vector<Rec> &v)
{
    // Clock records are written when time calls for it, not by the test's own events, so exact
    // counts and indexes are checked on a list without them.
    std::vector<Rec> r;
    for (auto &e : v)
        if (e.id != ICL_INFO_TIMESTAMP)
            r.push_back(e);
    return r;
}

// An active "cm" on an empty "cmfx" of the cache start's size, whose next
// record is preceded by a clock record (as on a log never written).
void fresh_cm()
{
    // Activating comes first so that the log has a buffer whatever the previous test left. The
    // size is set because other tests shrink the log to 50 or 100 words.
    icl(ICLOP_SET_STATE, L("cm"), ICL_OP_SS_ACTIVATE);
    icl(ICLOP_SET_LOG_SIZE, L("cmfx"), 60 * 1024);
    icl(ICLOP_CLEAR_LOG, L("cmfx"));
    struct yex_icl_log *logp = yex_icl_FindLog("cmfx");
    // A zero last time makes the next event write a clock record ahead of itself. Tests that count
    // words or compare ids from the start of the log depend on this.
    logp->lastTS = 0;
    yex_icl_LogRele(logp);
}

// Type word for one long in the first of four parameter slots; zero marks a slot as unused.
const uint32_t T1 = ICL_CM_TYPE(ICL_TYPE_LONG, 0, 0, 0);

void event(int32_t id, long p1 = 0)
{
    // Runs as root_task because the record carries the pid of the task that makes it.
    as_task(root_task, [&] { yex_icl_Event1(yex_iclSetp, id, T1, p1); });
}

TEST(YexIcl, CacheStartMakesTheLogAndTwoSets)
{
    // This test looks at the state right after SetUp(), before a set was activated or freed, so it
    // has to stay ahead of the tests that change set states.
    char name[80];
    int32_t size = 0, states = -1, alloc = -1;
    EXPECT_EQ(icl(ICLOP_LIST_LOGS, 0, A(name), sizeof name, A(&size)), 0);
    EXPECT_STREQ(name, "cmfx");
    // 0xF000 is 61440 words, the same 60 * 1024 that fresh_cm() restores.
    EXPECT_EQ(size, 0xF000);
    // Listing goes by index from 0, and -ENOENT marks the index past the last entry, which is how
    // a caller knows where to stop.
    EXPECT_EQ(icl(ICLOP_LIST_LOGS, 1, A(name), sizeof name, A(&size)), -ENOENT);
    EXPECT_EQ(icl(ICLOP_LIST_SETS, 0, A(name), sizeof name, A(&states)), 0);
    EXPECT_STREQ(name, "cmlongterm");
    EXPECT_EQ(states, 0);
    EXPECT_EQ(icl(ICLOP_LIST_SETS, 1, A(name), sizeof name, A(&states)), 0);
    EXPECT_STREQ(name, "cm");
    EXPECT_EQ(states, ICL_SETF_FREED);
    EXPECT_EQ(icl(ICLOP_LIST_SETS, 2, A(name), sizeof name, A(&states)), -ENOENT);
    EXPECT_EQ(icl(ICLOP_LIST_SET_LOGS, L("cm"), 0, A(name), sizeof name), 0);
    EXPECT_STREQ(name, "cmfx");
    // Slot 1 is a valid slot with no log in it and gives -EBADF, while slot 8 is outside the set's
    // table and gives -EINVAL.
    EXPECT_EQ(icl(ICLOP_LIST_SET_LOGS, L("cm"), 1, A(name), sizeof name), -EBADF);
    EXPECT_EQ(icl(ICLOP_LIST_SET_LOGS, L("cm"), 8, A(name), sizeof name), -EINVAL);
    EXPECT_EQ(icl(ICLOP_LOG_INFO, L("cmfx"), A(&size), A(&alloc)), 0);
    EXPECT_EQ(alloc, 1); // "cmlongterm" uses its buffer
}

TEST(YexIcl, NothingIsRecordedUntilTheSetIsActive)
{
    icl(ICLOP_SET_STATE, L("cm"), ICL_OP_SS_DEACTIVATE);
    icl(ICLOP_CLEAR_LOG, L("cmfx"));
    event(1001);
    uint32_t cookie = 0;
    EXPECT_TRUE(read_all("cmfx", &cookie).empty());
    EXPECT_EQ(icl(ICLOP_SET_STATE, L("cm"), ICL_OP_SS_ACTIVATE), 0);
    event(1002, 7);
    // Back to 0 so that the read starts at the oldest record, whatever the earlier read of the
    // empty log did to the cookie.
    cookie = 0;
    auto recs = events_only(read_all("cmfx", &cookie));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].id, 1002);
    EXPECT_EQ(recs[0].params, std::vector<int32_t>{7});
    EXPECT_EQ(icl(ICLOP_SET_STATE, L("cm"), ICL_OP_SS_DEACTIVATE), 0);
    event(1003);
    // The cookie still stands after event 1002, so an empty result means that 1003 added nothing;
    // 1002 itself is still in the log.
    EXPECT_TRUE(read_all("cmfx", &cookie).empty());
    // An event whose enable bit is off is not recorded either.
    icl(ICLOP_SET_STATE, L("cm"), ICL_OP_SS_ACTIVATE);
    // The low ten bits of the id pick the enable bit: 1004 >> 3 is byte 125 and 1004 & 7 is bit 4.
    // Ids that differ by a multiple of 1024 share a bit.
    yex_iclSetp->eventFlags[(1004 & 0x3ff) >> 3] &= (unsigned char)~(1u << (1004 & 7));
    event(1004);
    EXPECT_TRUE(read_all("cmfx", &cookie).empty());
    // Turns on the whole byte, which covers ids 1000 to 1007, so that later events are not
    // silently dropped.
    yex_iclSetp->eventFlags[(1004 & 0x3ff) >> 3] = 0xff;
}

TEST(YexIcl, RecordsCarryTheirTypedParameters)
{
    fresh_cm();
    // A hyper and a fid are passed by address and copied into the record as two and four words.
    int32_t hyper[2] = {0x11, 0x22};
    int32_t fid[4] = {1, 2, 3, 4};
    uint32_t t4 = ICL_CM_TYPE(ICL_TYPE_HYPER, ICL_TYPE_STRING, ICL_TYPE_FID, ICL_TYPE_UNIXDATE);
    uint32_t t2 = ICL_CM_TYPE(ICL_TYPE_POINTER, ICL_TYPE_INT32, 0, 0);
    as_task(root_task, [&] {
        yex_icl_Event4(yex_iclSetp, 2001, t4, (long)hyper, (long)"hello", (long)fid, 123456);
        yex_icl_Event2(yex_iclSetp, 2002, t2, (long)&hyper, -5);
        yex_icl_Event0(yex_iclSetp, 2003, ICL_CM_TYPE(0, 0, 0, 0));
    });
    uint32_t cookie = 0;
    auto all = read_all("cmfx", &cookie);
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all[0].id, ICL_INFO_TIMESTAMP); // the first record of a log is a clock record
    // Four header words and one long holding the time. Its pid is 0, since it does not belong to
    // the task whose event caused it.
    EXPECT_EQ(all[0].len, 5);
    EXPECT_EQ(all[0].types, 0x180000);
    EXPECT_EQ(all[0].pid, 0);
    auto recs = events_only(all);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].types, (int32_t)(t4 & 0xffffff));
    // Header 4, hyper 2, string 2, fid 4 and date 1 make 13 words. "hello" with its NUL is 6
    // bytes, rounded up to two words.
    EXPECT_EQ(recs[0].len, 4 + 2 + 2 + 4 + 1);
    EXPECT_EQ(recs[0].pid, root_task->pid);
    std::vector<int32_t> p = recs[0].params;
    EXPECT_EQ(p[0], 0x11);
    EXPECT_EQ(p[1], 0x22);
    // Compares all 8 bytes, so the padding after the NUL must be zero too.
    EXPECT_EQ(memcmp(&p[2], "hello\0\0\0", 8), 0);
    EXPECT_EQ(std::vector<int32_t>(p.begin() + 4, p.begin() + 8), (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(p[8], 123456);
    // A pointer parameter records the address itself, cut to 32 bits, and not what it points to,
    // unlike the hyper above.
    EXPECT_EQ(recs[1].params, (std::vector<int32_t>{(int32_t)(uintptr_t)&hyper, -5}));
    EXPECT_EQ(recs[2].len, 4);
    struct timeval tv;
    do_gettimeofday(&tv);
    // Stamps are microseconds within a span of 1024 seconds, so they fit in 31 bits; the clock
    // records tell a reader which span they belong to.
    EXPECT_LT(recs[0].ts, 1024 * 1000000);
}

TEST(YexIcl, LongStringsAndRecordsThatCannotFit)
{
    fresh_cm();
    // With its NUL the first string takes 301 bytes, or 76 words, and makes a record of 80. The
    // second takes 276 words, and its record of 280 would not fit the 8-bit length, so it is left
    // out.
    std::string s300(300, 'a'), s1100(1100, 'b');
    uint32_t ts = ICL_CM_TYPE(ICL_TYPE_STRING, 0, 0, 0);
    as_task(root_task, [&] {
        yex_icl_Event1(yex_iclSetp, 3001, ts, (long)s300.c_str());
        yex_icl_Event1(yex_iclSetp, 3002, ts, (long)s1100.c_str());
    });
    uint32_t cookie = 0;
    auto recs = events_only(read_all("cmfx", &cookie));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].id, 3001);
    EXPECT_EQ(recs[0].len, 80);
    // A log smaller than a record never takes it (and does not loop).
    EXPECT_EQ(icl(ICLOP_SET_LOG_SIZE, L("cmfx"), 50), 0);
    event(3003);
    as_task(root_task, [&] { yex_icl_Event1(yex_iclSetp, 3004, ts, (long)s300.c_str()); });
    cookie = 0;
    recs = events_only(read_all("cmfx", &cookie));
    // Record 3004 needs 80 words and the log has 50. It is turned away without pushing out 3003,
    // which was there first.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].id, 3003);
    EXPECT_EQ(icl(ICLOP_SET_LOG_SIZE, L("cmfx"), 0), -EINVAL);
    // This many 4-byte words does not fit in a 32-bit byte count, so the size must be refused
    // before it is multiplied.
    EXPECT_EQ(icl(ICLOP_SET_LOG_SIZE, L("cmfx"), 0x7fffffff), -EINVAL);
    EXPECT_EQ(icl(ICLOP_SET_LOG_SIZE, L("cmfx"), -4), -EINVAL);
}

TEST(YexIcl, AFullLogDropsJustEnoughOldRecords)
{
    fresh_cm();
    ASSERT_EQ(icl(ICLOP_SET_LOG_SIZE, L("cmfx"), 100), 0);
    // Kept for the whole loop so that the log's own counters can be compared with the model after
    // each event; given back with yex_icl_LogRele().
    struct yex_icl_log *logp = yex_icl_FindLog("cmfx");
    // Records of 5 (one long) and 6 words (two longs), as a model would
    // append them: drop from the front while free words <= the new length.
    std::vector<int> model; // lengths, oldest first
    int used = 0, dropped = 0;
    for (int i = 0; i < 60; i++) {
        int len = i % 3 ? 5 : 6;
        as_task(root_task, [&] {
            if (len == 5)
                yex_icl_Event1(yex_iclSetp, 4000 + i, T1, i);
            else
                yex_icl_Event2(yex_iclSetp, 4000 + i, ICL_CM_TYPE(ICL_TYPE_LONG, ICL_TYPE_LONG, 0, 0), i, i);
        });
        if (i == 0) {
            model.push_back(5); // the clock record before the first
            used += 5;
        }
        // The comparison is <= and not <, so at least one word stays free after the append. At i =
        // 17, 96 words are used and 4 are free; the 5-word clock record goes, 9 are free, and the
        // new record brings the use back to 96.
        while (100 - used <= len) {
            used -= model.front();
            dropped += model.front();
            model.erase(model.begin());
        }
        model.push_back(len);
        used += len;
        ASSERT_EQ(logp->logElements, used) << i;
        // The base cookie is the number of words dropped so far, that is, the position of the
        // oldest word still kept.
        ASSERT_EQ(logp->baseCookie, dropped) << i;
        ASSERT_GT(100 - logp->logElements, 0);
    }
    yex_icl_LogRele(logp);
    // A reader starting at 0 gets the oldest records kept, without the lost
    // flag; one whose cookie fell behind gets them with it.
    uint32_t cookie = 0;
    bool lost = false;
    auto recs = read_all("cmfx", &cookie, &lost);
    EXPECT_FALSE(lost);
    EXPECT_EQ(recs.size(), model.size());
    EXPECT_EQ(recs.back().id, 4059);
    // Cookies count words since the log was emptied, so a reader that is up to date stands at
    // dropped plus kept words.
    EXPECT_EQ(cookie, (uint32_t)(dropped + used));
    // Position 1 lies before the oldest kept word, so this reader has missed records. Position 0
    // means "from the start" and does not count as a loss.
    cookie = 1;
    lost = false;
    auto again = read_all("cmfx", &cookie, &lost);
    EXPECT_TRUE(lost);
    EXPECT_EQ(again.size(), recs.size());
}

TEST(YexIcl, ReadClearEmptiesAtTheEndAndReadingGoesOn)
{
    fresh_cm();
    event(5001);
    event(5002);
    uint32_t cookie = 0;
    EXPECT_EQ(events_only(read_all("cmfx", &cookie)).size(), 2u);
    struct yex_icl_log *logp = yex_icl_FindLog("cmfx");
    // Taken after the reader has reached the end, as the two reads below differ in what they do
    // there.
    int32_t in_use = logp->logElements;
    // Opcode 1 at the end leaves the log as it was.
    std::vector<int32_t> buf(1024);
    EXPECT_EQ(icl(ICLOP_READ, L("cmfx"), A(buf.data()), 1024, A(&cookie)), 0);
    EXPECT_EQ(logp->logElements, in_use);
    // Opcode 13 at the end empties it.
    EXPECT_EQ(icl(ICLOP_READ_CLEAR, L("cmfx"), A(buf.data()), 1024, A(&cookie)), 0);
    EXPECT_EQ(logp->logElements, 0);
    yex_icl_LogRele(logp);
    event(5003);
    // The cookie is carried over from before the log was emptied; a reader must be able to go on
    // from its old position without starting again at 0.
    auto recs = events_only(read_all("cmfx", &cookie));
    ASSERT_EQ(recs.size(), 1u); // the reader sees the next record from its cookie
    EXPECT_EQ(recs[0].id, 5003);
    // A buffer too small for the next record gets nothing, and no damage.
    uint32_t c0 = 0;
    // Three words are fewer than even a bare header of four, so no record can be handed out in
    // part.
    int32_t small[3];
    EXPECT_EQ(icl(ICLOP_READ, L("cmfx"), A(small), 3, A(&c0)), 0);
}

TEST(YexIcl, ClockRecordsAtLeastEvery1024Seconds)
{
    fresh_cm();
    event(6001);
    event(6002);
    // One second past the 1024 that a stamp can span, so 6003 has to bring a new clock record with
    // it, while 6002 right after 6001 did not.
    lx_clock_advance_ms(1025 * 1000);
    event(6003);
    uint32_t cookie = 0;
    auto all = read_all("cmfx", &cookie);
    std::vector<int32_t> ids;
    for (auto &r : all)
        ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<int32_t>{ICL_INFO_TIMESTAMP, 6001, 6002, ICL_INFO_TIMESTAMP, 6003}));
    EXPECT_EQ((int32_t)all[3].params[0], (int32_t)CURRENT_TIME);
}

TEST(YexIcl, SetStatesAndTheirBuffers)
{
    fresh_cm();
    int32_t size, alloc, states;
    // An active set cannot be freed; it has to be deactivated first, as the next two calls do.
    EXPECT_EQ(icl(ICLOP_SET_STATE, L("cm"), ICL_OP_SS_FREE), -EINVAL); // active
    EXPECT_EQ(icl(ICLOP_SET_STATE, L("cm"), ICL_OP_SS_DEACTIVATE), 0);
    EXPECT_EQ(icl(ICLOP_SET_STATE, L("cm"), ICL_OP_SS_FREE), 0);
    EXPECT_EQ(icl(ICLOP_SET_INFO, L("cm"), A(&states)), 0);
    EXPECT_EQ(states, ICL_SETF_FREED);
    EXPECT_EQ(icl(ICLOP_LOG_INFO, L("cmfx"), A(&size), A(&alloc)), 0);
    EXPECT_EQ(alloc, 1); // "cmlongterm" still uses it
    EXPECT_EQ(icl(ICLOP_SET_STATE, L("cmlongterm"), ICL_OP_SS_FREE), 0);
    EXPECT_EQ(icl(ICLOP_LOG_INFO, L("cmfx"), A(&size), A(&alloc)), 0);
    // The two sets share the log's buffer, which goes away when the last set using it is freed.
    EXPECT_EQ(alloc, 0);
    event(7001); // no buffer: nothing, and nothing breaks
    EXPECT_EQ(icl(ICLOP_SET_STATE, L("cm"), ICL_OP_SS_ACTIVATE), 0);
    EXPECT_EQ(icl(ICLOP_LOG_INFO, L("cmfx"), A(&size), A(&alloc)), 0);
    // Activating a freed set gets its buffer back in one step, without a separate allocate call.
    EXPECT_EQ(alloc, 1);
    EXPECT_EQ(icl(ICLOP_SET_STATE, L("cmlongterm"), ICL_OP_SS_ACTIVATE), 0);
    EXPECT_EQ(icl(ICLOP_SET_STATE, L("cm"), 4), -EINVAL);
    // Opcode 8 works on every set that is not persistent.
    struct yex_icl_log *keep;
    struct yex_icl_set *kept;
    as_task(root_task, [&] {
        yex_icl_CreateLogWithFlags("keep", 100, ICL_CRLOG_FLAG_PERSISTENT, &keep);
        // Default on makes the set active from its creation, so the event below is recorded
        // without a state change.
        yex_icl_CreateSetWithFlags("kept", keep, nullptr, ICL_CRSET_FLAG_DEFAULT_ON | ICL_CRSET_FLAG_PERSISTENT, &kept);
        yex_icl_Event1(kept, 7002, T1, 1);
    });
    EXPECT_EQ(icl(ICLOP_SET_STATE_ALL, ICL_OP_SS_DEACTIVATE), 0);
    EXPECT_FALSE(yex_iclSetp->states & ICL_SETF_ACTIVE);
    EXPECT_FALSE(yex_iclLongTermSetp->states & ICL_SETF_ACTIVE);
    EXPECT_TRUE(kept->states & ICL_SETF_ACTIVE);
    // Opcode 5 empties every log but the persistent ones; opcode 4 a set's.
    icl(ICLOP_SET_STATE, L("cm"), ICL_OP_SS_ACTIVATE);
    event(7003);
    EXPECT_EQ(icl(ICLOP_CLEAR_ALL), 0);
    uint32_t cookie = 0;
    EXPECT_TRUE(read_all("cmfx", &cookie).empty());
    cookie = 0;
    EXPECT_FALSE(read_all("keep", &cookie).empty());
    // Naming the set empties its log even though the log is persistent; the flag protects it only
    // from the call that clears everything.
    EXPECT_EQ(icl(ICLOP_CLEAR_SET, L("kept")), 0);
    cookie = 0;
    EXPECT_TRUE(read_all("keep", &cookie).empty());
    yex_icl_SetRele(kept);
    yex_icl_LogRele(keep);
}

TEST(YexIcl, BadCallersAndBadBuffers)
{
    struct task_struct *user = lx_task_new("user", 500, 500, nullptr, 0, nullptr);
    char name[80];
    int32_t size;
    EXPECT_EQ(icl(ICLOP_LIST_LOGS, 0, A(name), sizeof name, A(&size), user), -EPERM);
    lx_task_exit(user);
    // Opcodes 0 and 14 lie just outside the range, whose last is 13.
    EXPECT_EQ(icl(0), -EINVAL);
    EXPECT_EQ(icl(14), -EINVAL);
    EXPECT_EQ(icl(ICLOP_CLEAR_LOG, L("nosuchlog")), -ENOENT);
    EXPECT_EQ(icl(ICLOP_SET_STATE, L("nosuchset"), 1), -ENOENT);
    BadPage bp;
    long bad = A(static_cast<char *>(bp.bad()));
    EXPECT_EQ(icl(ICLOP_CLEAR_LOG, bad), -ENOENT); // an unreadable name reads as ""
    // The name must fit with its NUL.
    EXPECT_EQ(icl(ICLOP_LIST_LOGS, 0, A(name), 4, A(&size)), -EINVAL);
    // "cmfx" needs four characters and a NUL, so 5 is the smallest size that works.
    EXPECT_EQ(icl(ICLOP_LIST_LOGS, 0, A(name), 5, A(&size)), 0);
    EXPECT_EQ(icl(ICLOP_LIST_SETS, 0, A(name), 2, A(&size)), -EINVAL);
    // Unwritable outputs are skipped; a 64-character name is the longest.
    EXPECT_EQ(icl(ICLOP_LIST_LOGS, 0, bad, 100, bad), 0);
    EXPECT_EQ(icl(ICLOP_LOG_INFO, L("cmfx"), bad, bad), 0);
    fresh_cm();
    event(8001);
    uint32_t cookie = 0;
    // Asks for 5000 words and is held to 1024 a call. The count comes back even though the words
    // could not be stored.
    long v = icl(ICLOP_READ, L("cmfx"), bad, 5000, A(&cookie));
    EXPECT_GT(v & 0xffffff, 0);
    EXPECT_LE(v & 0xffffff, 1024);
    EXPECT_GE(icl(ICLOP_READ, L("cmfx"), bad, 10, bad), 0);
    // An unreadable user block reads as zeros: a name buffer of size 0.
    struct task_struct *prev = lx_bind(root_task);
    // Calls past icl(), which would supply a readable block of its own, and therefore binds the
    // task by hand.
    EXPECT_EQ(syscall137(YEXCALL_ICL, ICLOP_LIST_LOGS, 0, A(name), bad), -EINVAL);
    lx_bind(prev);
    std::string longname(70, 'n');
    EXPECT_EQ(icl(ICLOP_CLEAR_LOG, L(longname.c_str())), -ENOENT);
}

TEST(YexIcl, ConcurrentRecordsStayWhole)
{
    fresh_cm();
    const int threads = 4, each = 300;
    std::vector<std::thread> ts;
    std::vector<struct task_struct *> tasks;
    for (int k = 0; k < threads; k++) {
        struct task_struct *t = lx_task_new("tracer", 0, 0, nullptr, 0, nullptr);
        tasks.push_back(t);
        ts.push_back(run_task(t, [k] {
            // The strings are 3, 10, 17 and 24 characters long, so the threads write records of 6,
            // 8, 10 and 12 words. A record mixed with another would throw off the lengths that
            // read_all() walks by.
            std::string s(k * 7 + 3, (char)('a' + k));
            for (int i = 0; i < each; i++) {
                yex_icl_Event2(yex_iclSetp, 9000 + k, ICL_CM_TYPE(ICL_TYPE_LONG, ICL_TYPE_STRING, 0, 0), i,
                               (long)s.c_str());
                if (i % 50 == 0)
                    yield();
            }
        }));
    }
    for (auto &t : ts)
        t.join();
    uint32_t cookie = 0;
    auto recs = events_only(read_all("cmfx", &cookie));
    // 300 records from each thread come to 10800 words, well below the log's 61440, so none is
    // dropped and the count must be exact.
    ASSERT_EQ(recs.size(), (size_t)(threads * each));
    std::vector<int> next(threads, 0);
    for (auto &r : recs) {
        int k = r.id - 9000;
        ASSERT_GE(k, 0);
        ASSERT_LT(k, threads);
        EXPECT_EQ(r.pid, tasks[k]->pid);
        EXPECT_EQ(r.params[0], next[k]++); // each thread's records in order
        std::string s(reinterpret_cast<const char *>(&r.params[1]));
        EXPECT_EQ(s, std::string(k * 7 + 3, (char)('a' + k)));
    }
    // The tasks are kept until here because their pids are compared above.
    for (auto *t : tasks)
        lx_task_exit(t);
}
} // namespace
