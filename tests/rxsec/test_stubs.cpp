/* The stubs over a call layer in memory: what each client stub sends and
 * decodes, its limits and results, the split halves, the statistics they
 * report; the callback and statistics services' dispatchers and server
 * stubs. */
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>

#include "fsint/vlint.h"
#include "fsint/yexcbint.h"
#include "fsint/yexint.h"
#include "rx/rx_kernel.h"
#include "rxstat/rxstat.h"
#include "tests/rxsec/rxsectest.h"
#include "tests/rxsec/fakecall.h"
#include "yex/yex_uuid.h"

namespace {

/* a reply of n zero units */
FakeServer zeros(size_t units)
{
    // Each unit is four bytes, so zeros(30) answers with 120 bytes. Zero counts and lengths decode
    // as empty arrays and strings, so one reply suits stubs with quite different results.
    return [units](const Bytes &, Bytes &reply) {
        reply.assign(units * 4, 0);
        return 0;
    };
}

FakeServer replyWith(Bytes b)
{
    // The bytes are captured by value, so the handler can run after the test's own buffer has
    // changed or gone.
    return [b](const Bytes &, Bytes &reply) {
        reply = b;
        return 0;
    };
}

FakeServer abortWith(int32_t code)
{
    // The reply is left untouched; the caller's result has to come from the code alone.
    return [code](const Bytes &, Bytes &) { return code; };
}

// Fixture for both directions: client stubs run over conn, server stubs through serve(). Tests
// need no leak check of their own at the end, since TearDown compares the allocation count with
// the one taken in SetUp.
class StubTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The count is read last, so that whatever the reset and the connection allocate is not
        // charged to the test.
        fake_Reset();
        conn = fake_Connection();
        base = rxtest_AllocCount();
    }
    void TearDown() override
    {
        // The statistics go off before the counts are compared; a block still held by either
        // collection would look like a leak in the test.
        rx_disableProcessRPCStats();
        rx_disablePeerRPCStats();
        fake_Reset();
        EXPECT_EQ(base, rxtest_AllocCount());
    }
    /* invocations of (interface, direction, index) in the process collection */
    uint32_t counted(uint32_t iface, uint32_t index, uint32_t remoteIsServer)
    {
        // Each queue element is one block holding an array of entries for a whole interface and
        // direction. The link is cast straight to the block, which needs the queue link to be its
        // first member.
        for (rx_queue *q = queue_First(&processStats); !queue_IsEnd(&processStats, q);
             q = q->next) {
            rx_interface_stat *b = (rx_interface_stat *)q;
            // Entry 0 identifies the block for all its functions. The index is not checked here,
            // so it must lie below the interface's function count.
            if (b->stats[0].interfaceId == iface && b->stats[0].remote_is_server == remoteIsServer)
                return b->stats[index].invocations[1];
        }
        // No block at all also gives 0, so a zero does not tell a missing block from a function
        // that was not called.
        return 0;
    }
    RxConnection *conn;
    int64_t base;
};

YEXFid fid1 = {0x20000001, 1, 1};

/* Every file-server stub: its opcode and statistics index. */
struct FsCase {
    // The name without its RXYEX_ prefix; the test puts the prefix back to check the stub's name
    // table at the same index.
    const char *name;
    int32_t opcode;
    uint32_t index;
    std::function<int32_t(RxConnection *)> run;
};

TEST_F(StubTest, EveryFileServerStubSendsItsOpcodeAndCountsItsIndex)
{
    // Arguments and results are static because the lambdas in the table capture nothing and can
    // still name objects of static duration.
    static YEXFetchStatus st, st2;
    static YEXCallBack cb;
    static YEXVolSync vs;
    static YEXFid nf;
    static YEXStoreStatus ss;
    static YEXOpaque acl;
    static YEXCBFids fids = {1, &fid1};
    static YEXCBs cbs = {0, NULL};
    static YEXBulkStats bs;
    static YEXCBs bcbs;
    static TarnStatistics ts;
    static VolumeInfo vi;
    static YEXVolumeInfo yvi;
    static YEXFetchVolumeStatus fvs;
    static YEXStoreVolumeStatus svs;
    static TarnIds ids = {0, NULL};
    static IPAddrs ips = {0, NULL};
    static YEX_CollData cd;
    static ResidencyCmdInputs rin;
    static ResidencyCmdOutputs rout;
    // Room for the longest text plus its terminator: 256 + 1 for a name, 1024 + 1 for the two
    // messages. Passing pointers to these buffers lets the strings decode in place, with nothing
    // to free.
    static char namebuf[257], motd[1025], off[1025];
    static uint32_t u1, u2;
    static int32_t i1, i2;
    // From 131 to 163 the index is the opcode less 130, so Lookup, 161, is 31. Opcodes 220 and
    // 65536 break the run and take the next indices, 34 and 35. Indices 0 and 3 are missing
    // because fetch and store of data are split stubs with a test of their own.
    const FsCase cases[] = {
        {"FetchACL", 131, 1, [](RxConnection *c) { acl = {0, NULL}; return RXYEX_FetchACL(c, &fid1, &acl, &st, &vs); }},
        {"FetchStatus", 132, 2, [](RxConnection *c) { return RXYEX_FetchStatus(c, &fid1, &st, &cb, &vs); }},
        {"StoreACL", 134, 4, [](RxConnection *c) { acl = {0, NULL}; return RXYEX_StoreACL(c, &fid1, &acl, &st, &vs); }},
        {"StoreStatus", 135, 5, [](RxConnection *c) { return RXYEX_StoreStatus(c, &fid1, &ss, &st, &vs); }},
        {"RemoveFile", 136, 6, [](RxConnection *c) { return RXYEX_RemoveFile(c, &fid1, "f", &st, &vs); }},
        {"CreateFile", 137, 7, [](RxConnection *c) { return RXYEX_CreateFile(c, &fid1, "f", &ss, &nf, &st, &st2, &cb, &vs); }},
        {"Rename", 138, 8, [](RxConnection *c) { return RXYEX_Rename(c, &fid1, "a", &fid1, "b", &st, &st2, &vs); }},
        {"Symlink", 139, 9, [](RxConnection *c) { return RXYEX_Symlink(c, &fid1, "l", "t", &ss, &nf, &st, &st2, &vs); }},
        {"Link", 140, 10, [](RxConnection *c) { return RXYEX_Link(c, &fid1, "h", &fid1, &st, &st2, &vs); }},
        {"MakeDir", 141, 11, [](RxConnection *c) { return RXYEX_MakeDir(c, &fid1, "d", &ss, &nf, &st, &st2, &cb, &vs); }},
        {"RemoveDir", 142, 12, [](RxConnection *c) { return RXYEX_RemoveDir(c, &fid1, "d", &st, &vs); }},
        {"OldSetLock", 143, 13, [](RxConnection *c) { return RXYEX_OldSetLock(c, &fid1, 1, &vs); }},
        {"OldExtendLock", 144, 14, [](RxConnection *c) { return RXYEX_OldExtendLock(c, &fid1, &vs); }},
        {"OldReleaseLock", 145, 15, [](RxConnection *c) { return RXYEX_OldReleaseLock(c, &fid1, &vs); }},
        {"GetStatistics", 146, 16, [](RxConnection *c) { return RXYEX_GetStatistics(c, &ts); }},
        {"GiveUpCallBacks", 147, 17, [](RxConnection *c) { return RXYEX_GiveUpCallBacks(c, &fids, &cbs); }},
        {"GetVolumeInfo", 148, 18, [](RxConnection *c) { return RXYEX_GetVolumeInfo(c, "v", &vi); }},
        {"GetVolumeStatus", 149, 19, [](RxConnection *c) { char *n = namebuf, *o = off, *m = motd; return RXYEX_GetVolumeStatus(c, 5, &fvs, &n, &o, &m); }},
        {"SetVolumeStatus", 150, 20, [](RxConnection *c) { return RXYEX_SetVolumeStatus(c, 5, &svs, "n", "o", "m"); }},
        {"GetRootVolume", 151, 21, [](RxConnection *c) { char *n = namebuf; return RXYEX_GetRootVolume(c, &n); }},
        {"CheckToken", 152, 22, [](RxConnection *c) { acl = {0, NULL}; return RXYEX_CheckToken(c, 1, &acl); }},
        {"GetTime", 153, 23, [](RxConnection *c) { return RXYEX_GetTime(c, &u1, &u2); }},
        {"NGetVolumeInfo", 154, 24, [](RxConnection *c) { return RXYEX_NGetVolumeInfo(c, "v", &yvi); }},
        {"BulkStatus", 155, 25, [](RxConnection *c) { bs = {0, NULL}; bcbs = {0, NULL}; return RXYEX_BulkStatus(c, &fids, &bs, &bcbs, &vs); }},
        {"SetLock", 156, 26, [](RxConnection *c) { return RXYEX_SetLock(c, &fid1, 0, &vs); }},
        {"ExtendLock", 157, 27, [](RxConnection *c) { return RXYEX_ExtendLock(c, &fid1, &vs); }},
        {"ReleaseLock", 158, 28, [](RxConnection *c) { return RXYEX_ReleaseLock(c, &fid1, &vs); }},
        {"XStatsVersion", 159, 29, [](RxConnection *c) { return RXYEX_XStatsVersion(c, &i1); }},
        {"GetXStats", 160, 30, [](RxConnection *c) { cd = {0, NULL}; return RXYEX_GetXStats(c, 1, 2, &i1, &i2, &cd); }},
        {"Lookup", 161, 31, [](RxConnection *c) { return RXYEX_Lookup(c, &fid1, "x", &nf, &st, &st2, &cb, &vs); }},
        {"FlushCPS", 162, 32, [](RxConnection *c) { return RXYEX_FlushCPS(c, &ids, &ips, 0, &i1, &i2); }},
        {"HVDSymlink", 163, 33, [](RxConnection *c) { return RXYEX_HVDSymlink(c, &fid1, "l", "t", &ss, &nf, &st, &st2, &cb, &vs); }},
        {"ResidencyCmd", 220, 34, [](RxConnection *c) { return RXYEX_ResidencyCmd(c, &fid1, &rin, &rout); }},
        {"InlineBulkStatus", 65536, 35, [](RxConnection *c) { bs = {0, NULL}; bcbs = {0, NULL}; return RXYEX_InlineBulkStatus(c, &fids, &bs, &bcbs, &vs); }},
    };
    // Must come before the loop: calls made while statistics are off leave no count behind.
    rx_enableProcessRPCStats();
    for (const FsCase &t : cases) {
        SCOPED_TRACE(t.name);
        // 2000 units is more than these stubs decode; what is left over does not make a call fail.
        // The handler is set anew for each case.
        fake_SetServer(zeros(2000));
        EXPECT_EQ(0, t.run(conn));
        FakeCall *f = fake_LastCall();
        // Guards the read of the opcode word on the next line, which needs four bytes.
        ASSERT_GE(f->request.size(), 4u);
        EXPECT_EQ((uint32_t)t.opcode, get32(f->request, 0));
        EXPECT_EQ(0, f->endCode);
        // The last argument is 1 because the client's peer is the server. A count of exactly one
        // also shows that no earlier case was charged to this index.
        EXPECT_EQ(1u, counted(RX_STATS_IF_FILESERVER, t.index, 1));
        EXPECT_STREQ((std::string("RXYEX_") + t.name).c_str(), RXYEX_function_names[t.index]);
    }
    // One block of 36 entries, indices 0 to 35, serves the whole interface; the total does not
    // grow with the number of calls.
    EXPECT_EQ(36u, rxi_rpc_process_stat_cnt);
    // 65536 is 0x00010000, so the bytes on the wire are 0, 1, 0, 0. Comparing raw bytes checks the
    // byte order without relying on get32, and an opcode cut to 16 bits would show as zeros.
    const uint8_t inl[4] = {0, 1, 0, 0};
    fake_SetServer(zeros(100));
    bs = {0, NULL};
    bcbs = {0, NULL};
    RXYEX_InlineBulkStatus(conn, &fids, &bs, &bcbs, &vs);
    EXPECT_EQ(0, memcmp(inl, fake_LastCall()->request.data(), 4));
}

TEST_F(StubTest, FetchStatusBytesBothWays)
{
    // The reply is 30 words: 21 of status, 3 of callback, 6 of volume sync. Status word i holds
    // 100 + i, so the second field must read 101 and the eighteenth 117; a field skipped or
    // swapped shifts the values.
    Bytes reply;
    for (uint32_t i = 0; i < 21; i++)
        put32(reply, 100 + i);
    for (uint32_t w : {1u, 7200u, 3u, 11u, 12u, 13u, 14u, 15u, 16u})
        put32(reply, w);
    fake_SetServer(replyWith(reply));
    YEXFetchStatus st;
    YEXCallBack cb;
    YEXVolSync vs;
    ASSERT_EQ(0, RXYEX_FetchStatus(conn, &fid1, &st, &cb, &vs));
    // The whole request is the opcode and the three words of the fid. Comparing complete buffers
    // also catches anything sent after them.
    Bytes want;
    for (uint32_t w : {132u, 0x20000001u, 1u, 1u})
        put32(want, w);
    EXPECT_EQ(want, fake_LastCall()->request);
    EXPECT_EQ(101u, st.FileType);
    EXPECT_EQ(117u, st.DataVersionHigh);
    EXPECT_EQ(7200u, cb.ExpirationTime);
    EXPECT_EQ(16u, vs.spare[5]);
    EXPECT_EQ(0, rx_enable_stats);
    EXPECT_TRUE(queue_IsEmpty(&processStats));      /* statistics off: untouched */
}

TEST_F(StubTest, ResultsAndErrors)
{
    YEXFetchStatus st;
    YEXCallBack cb;
    YEXVolSync vs;
    // 13 comes back as it was sent, while 108 and 109 are wire codes that the stub turns into the
    // local errors 28 and 122. The callback service does the reverse with 28.
    fake_SetServer(abortWith(13));
    EXPECT_EQ(13, RXYEX_FetchStatus(conn, &fid1, &st, &cb, &vs));
    fake_SetServer(abortWith(108));
    EXPECT_EQ(28, RXYEX_FetchStatus(conn, &fid1, &st, &cb, &vs));
    fake_SetServer(abortWith(109));
    EXPECT_EQ(122, RXYEX_FetchStatus(conn, &fid1, &st, &cb, &vs));

    /* a reply cut short, or empty: the call is ended with -451 */
    for (size_t units : {20, 0}) {
        // 20 units end one word before the 21-word status is complete; 0 fails on the first word.
        // The server itself returned 0, so the error is the stub's own.
        fake_SetServer(zeros(units));
        EXPECT_EQ(RXSTUB_CLIENT_DECODE, RXYEX_FetchStatus(conn, &fid1, &st, &cb, &vs)) << units;
        EXPECT_EQ(RXSTUB_CLIENT_DECODE, fake_LastCall()->endCode) << units;
    }

    /* operations without results give the server's code, else 0 */
    YEXCBFids fids = {1, &fid1};
    // With no results to decode, an empty reply is a complete one here, unlike the empty reply to
    // FetchStatus above.
    YEXCBs cbs = {0, NULL};
    fake_SetServer(abortWith(5));
    EXPECT_EQ(5, RXYEX_GiveUpCallBacks(conn, &fids, &cbs));
    fake_SetServer(zeros(0));
    EXPECT_EQ(0, RXYEX_GiveUpCallBacks(conn, &fids, &cbs));
    YEXStoreVolumeStatus svs = {0, 0, 0};
    fake_SetServer(abortWith(17));
    EXPECT_EQ(17, RXYEX_SetVolumeStatus(conn, 1, &svs, "n", "o", "m"));
}

TEST_F(StubTest, NamesAndArraysBeyondTheirMaximaAreNotSent)
{
    YEXFetchStatus st;
    YEXVolSync vs;
    rx_enableProcessRPCStats();
    // One name at the limit and one a single character over it, to pin the limit at 256.
    std::string n256(256, 'a'), n257(257, 'a');
    fake_SetServer(zeros(30));
    EXPECT_EQ(0, RXYEX_RemoveFile(conn, &fid1, n256.c_str(), &st, &vs));
    // Opcode 4, fid 12, length word 4 and text 256 make 276 bytes. 256 is a multiple of four, so
    // no padding follows the text.
    EXPECT_EQ(4u + 12 + 4 + 256, fake_LastCall()->request.size());
    // Taken after the good call, so that any later run of a handler shows as a difference.
    int runs = fake_ServerRuns();
    fake_SetServer(zeros(30));
    EXPECT_EQ(RXSTUB_CLIENT_ENCODE, RXYEX_RemoveFile(conn, &fid1, n257.c_str(), &st, &vs));
    EXPECT_EQ(runs, fake_ServerRuns());     /* the server never got a complete request */
    EXPECT_EQ(RXSTUB_CLIENT_ENCODE, fake_LastCall()->endCode);
    // One success and one encode failure make two: a stub counts the call whether or not the
    // request could be sent.
    EXPECT_EQ(2u, counted(RX_STATS_IF_FILESERVER, 6, 1));      /* counted all the same */

    // One fid more than the limit of 50. The vector really holds 51, so the refusal comes from the
    // count and not from a read past the array.
    std::vector<YEXFid> many(51, fid1);
    YEXCBFids fids = {51, many.data()};
    YEXBulkStats bs = {0, NULL};
    YEXCBs cbs = {0, NULL};
    EXPECT_EQ(RXSTUB_CLIENT_ENCODE, RXYEX_BulkStatus(conn, &fids, &bs, &cbs, &vs));

    // The link's own name is short and legal, so the failure can come only from the target, one
    // character over its limit.
    std::string t1025(1025, 't');
    YEXStoreStatus ss = {};
    YEXFid nf;
    EXPECT_EQ(RXSTUB_CLIENT_ENCODE,
              RXYEX_Symlink(conn, &fid1, "l", t1025.c_str(), &ss, &nf, &st, &st, &vs));
}

/* a bulk-status reply of n statuses and n callbacks */
Bytes bulkReply(uint32_t n)
{
    // Layout: count, n statuses of 21 words, count, n callbacks of 3 words, 6 words of volume
    // sync; for n = 2 that is 1 + 42 + 1 + 6 + 6 = 56. The status words are numbered straight
    // through, so status k starts with the value 21 * k.
    Bytes b;
    put32(b, n);
    for (uint32_t i = 0; i < n * 21; i++)
        put32(b, i);
    put32(b, n);
    for (uint32_t i = 0; i < n * 3; i++)
        put32(b, 7);
    for (int i = 0; i < 6; i++)
        put32(b, 0);
    return b;
}

TEST_F(StubTest, BulkStatusRepliesCannotOverrunTheCallersArrays)
{
    YEXFid asked[2] = {fid1, fid1};
    YEXCBFids fids = {2, asked};
    YEXVolSync vs;
    /* the caller's own arrays, sized for what it asked */
    YEXFetchStatus *stats = new YEXFetchStatus[2];
    YEXCallBack *cbs = new YEXCallBack[2];
    // The lengths start at 0 although the arrays have room for two. A reply of two is still
    // accepted, so the length passed in is not what limits the decode.
    YEXBulkStats bs = {0, stats};
    YEXCBs bcb = {0, cbs};
    fake_SetServer(replyWith(bulkReply(2)));
    ASSERT_EQ(0, RXYEX_BulkStatus(conn, &fids, &bs, &bcb, &vs));
    EXPECT_EQ(2u, bs.YEXBulkStats_len);
    // The pointer must be unchanged: the results went into the caller's array and no other was put
    // in its place, which is also what makes the delete[] below right.
    EXPECT_EQ(stats, bs.YEXBulkStats_val);
    EXPECT_EQ(21u, stats[1].StatusVersion);
    // Three is one more than was asked for, 50 is within the protocol's limit but far beyond these
    // arrays, and 51 is beyond both. Each reply is complete, so the count alone decides.
    for (uint32_t n : {3u, 50u, 51u}) {
        fake_SetServer(replyWith(bulkReply(n)));
        EXPECT_EQ(RXSTUB_CLIENT_DECODE, RXYEX_BulkStatus(conn, &fids, &bs, &bcb, &vs)) << n;
    }
    delete[] stats;
    delete[] cbs;

    /* arrays the decode allocates: the caller frees them with an XDR_FREE pass */
    bs = {0, NULL};
    // Null pointers ask the decode to allocate, the opposite of the arrays handed in above.
    bcb = {0, NULL};
    fake_SetServer(replyWith(bulkReply(2)));
    ASSERT_EQ(0, RXYEX_BulkStatus(conn, &fids, &bs, &bcb, &vs));
    ASSERT_NE(nullptr, bs.YEXBulkStats_val);
    // A free pass reads and writes no stream, so it needs neither buffer nor size. Without it
    // TearDown would find both arrays still allocated.
    XdrMem m;
    xdrmem_create(&m, NULL, 0, XDR_FREE);
    xdr_YEXBulkStats(&m.xdrs, &bs);
    xdr_YEXCBs(&m.xdrs, &bcb);
}

TEST_F(StubTest, AFailedDecodeGivesBackWhatItAllocated)
{
    // Twelve zero words stand for the volume status, then comes the name as length 4 and four
    // characters. Being a multiple of four, it needs no padding.
    Bytes head(12 * 4, 0);
    put32(head, 4);
    for (char c : std::string("vol1"))
        head.push_back((uint8_t)c);
    Bytes reply = head;
    // The name has already been decoded and allocated when this length fails, so the stub has
    // something to give back.
    put32(reply, 5000);     /* the offline message claims more than the reply holds */
    fake_SetServer(replyWith(reply));
    YEXFetchVolumeStatus fvs;
    char *name = NULL, *off = NULL, *motd = NULL;
    EXPECT_EQ(RXSTUB_CLIENT_DECODE, RXYEX_GetVolumeStatus(conn, 1, &fvs, &name, &off, &motd));
    // The pointer is cleared as well as freed; the second call passes the same variables and would
    // otherwise decode into freed memory.
    EXPECT_EQ(nullptr, name);
    EXPECT_EQ(nullptr, off);
    // Checked here as well as in TearDown, so that a leak is pinned to the failed decode before
    // the next call allocates again.
    EXPECT_EQ(base, rxtest_AllocCount());

    /* the same reply complete: the caller owns the texts */
    reply = head;
    put32(reply, 0);
    // Length 2, then two characters and two bytes of padding to fill the word.
    put32(reply, 2);
    reply.insert(reply.end(), {'h', 'i', 0, 0});
    fake_SetServer(replyWith(reply));
    ASSERT_EQ(0, RXYEX_GetVolumeStatus(conn, 1, &fvs, &name, &off, &motd));
    EXPECT_STREQ("vol1", name);
    EXPECT_STREQ("", off);
    EXPECT_STREQ("hi", motd);
    // The sizes are the text lengths plus the terminator: 4 + 1, 0 + 1 and 2 + 1. The empty
    // message is an allocated string too, not a null pointer, and has to be freed.
    yex_osi_Free(name, 5);
    yex_osi_Free(off, 1);
    yex_osi_Free(motd, 3);
}

TEST_F(StubTest, SplitFetchAndStore)
{
    rx_enableProcessRPCStats();
    RxCall *call = rx_NewCall(conn);
    // Start writes the arguments and leaves the call open. The order is Start, the data moved by
    // the caller, End for the results, then rx_EndCall.
    ASSERT_EQ(0, StartRXYEX_FetchData(call, &fid1, 4096, 8192));
    Bytes want;
    for (uint32_t w : {130u, 0x20000001u, 1u, 1u, 4096u, 8192u})
        put32(want, w);
    EXPECT_EQ(want, fake_Of(call)->request);
    EXPECT_EQ(0u, counted(RX_STATS_IF_FILESERVER, 0, 1));      /* Start counts nothing */
    // One word for the data length and 30 for status, callback and volume sync. The handler is set
    // on the call itself, which is already under way.
    fake_Of(call)->handler = zeros(1 + 30);
    uint8_t len[4];
    // End decodes from wherever the reading stopped. Leaving this word unread would shift each
    // result by one word, and zeros would hide it.
    ASSERT_EQ(4, rx_ReadProc(call, (char *)len, 4));    /* the caller reads the data */
    YEXFetchStatus st;
    YEXCallBack cb;
    YEXVolSync vs;
    EXPECT_EQ(0, EndRXYEX_FetchData(call, &st, &cb, &vs));
    EXPECT_FALSE(fake_Of(call)->ended);                   /* the caller ends the call */
    EXPECT_EQ(0, rx_EndCall(call, 0));
    // The count appears after End, once for the pair.
    EXPECT_EQ(1u, counted(RX_STATS_IF_FILESERVER, 0, 1));

    call = rx_NewCall(conn);
    // The second member, 77, is looked for below at word 5: the opcode is word 0, the fid words 1
    // to 3 and the mask word 4.
    YEXStoreStatus ss = {YEX_SETMODTIME, 77, 0, 0, 0, 0};
    ASSERT_EQ(0, StartRXYEX_StoreData(call, &fid1, &ss, 0, 3, 3));
    rx_WriteProc(call, (char *)"abc", 3);
    // Opcode, fid, six status words and three numbers make 52 bytes. The data adds exactly 3: it
    // is written raw, without a length or padding.
    EXPECT_EQ((4u + 12 + 24 + 12) + 3, fake_Of(call)->request.size());
    EXPECT_EQ(77u, get32(fake_Of(call)->request, 5));
    // The results need 21 + 6 = 27 words, so ten end inside the status. The failed half is counted
    // all the same, at index 3.
    fake_Of(call)->handler = zeros(10);      /* short of status + volsync */
    EXPECT_EQ(RXSTUB_CLIENT_DECODE, EndRXYEX_StoreData(call, &st, &vs));
    EXPECT_EQ(1u, counted(RX_STATS_IF_FILESERVER, 3, 1));
}

TEST_F(StubTest, VolumeLocationStubs)
{
    rx_enableProcessRPCStats();
    // The probe has neither arguments nor results: the opcode is its whole request and an empty
    // reply is success.
    fake_SetServer(zeros(0));
    EXPECT_EQ(0, VL_ProbeServer(conn));
    EXPECT_EQ(4u, fake_LastCall()->request.size());
    EXPECT_EQ((uint32_t)VLPROBE, get32(fake_LastCall()->request, 0));
    EXPECT_EQ(1u, counted(RX_STATS_IF_VLSERVER, 0, 1));

    // Names here stop at 65 characters, not at the file server's 256.
    std::string n65(65, 'v'), n66(66, 'v');
    vldbentry e;
    fake_SetServer(zeros(96));
    EXPECT_EQ(0, VL_GetEntryByNameO(conn, n65.c_str(), &e));
    EXPECT_EQ((uint32_t)VLGETENTRYBYNAME, get32(fake_LastCall()->request, 0));
    // Word 1 is the string's length, so the longest legal name went out uncut.
    EXPECT_EQ(65u, get32(fake_LastCall()->request, 1));
    EXPECT_EQ(RXSTUB_CLIENT_ENCODE, VL_GetEntryByNameO(conn, n66.c_str(), &e));
    nvldbentry ne;
    fake_SetServer(zeros(119));
    EXPECT_EQ(0, VL_GetEntryByNameN(conn, "root.cell", &ne));
    // One word fewer than the reply that has just succeeded, which fixes the size of this entry at
    // exactly 119 words.
    fake_SetServer(zeros(118));
    EXPECT_EQ(RXSTUB_CLIENT_DECODE, VL_GetEntryByNameN(conn, "root.cell", &ne));
    uvldbentry ue;
    fake_SetServer(zeros(262));
    EXPECT_EQ(0, VL_GetEntryByNameU(conn, "root.cell", &ue));
    // The O and N lookups have each been called twice by now and the U lookup once, so a count of
    // one at index 3 cannot belong to either of the others.
    EXPECT_EQ(1u, counted(RX_STATS_IF_VLSERVER, 3, 1));
    // A code of the service's own, outside the small error numbers that are converted, passes
    // through unchanged.
    fake_SetServer(abortWith(363524));
    EXPECT_EQ(363524, VL_GetEntryByNameU(conn, "nosuch", &ue));

    ListAddrByAttributes q;
    // Fields the mask does not select still go on the wire, so they are cleared to keep stray
    // stack contents out of the request.
    memset(&q, 0, sizeof q);
    q.Mask = VLADDR_UUID;
    yexUUID uuid;
    int32_t uniq, n;
    bulkaddrs addrs = {0, NULL};
    // Eleven words of uuid, one for the uniquifier, one for the count and one for the array's
    // length, which is zero; no array is allocated, as the null pointer below shows.
    fake_SetServer(zeros(11 + 1 + 1 + 1));
    EXPECT_EQ(0, VL_GetAddrsU(conn, &q, &uuid, &uniq, &n, &addrs));
    EXPECT_EQ(1 + 15u, fake_LastCall()->request.size() / 4);
    EXPECT_EQ(0, n);
    EXPECT_EQ(nullptr, addrs.bulkaddrs_val);

    // Twelve zero words cover the uuid and the uniquifier. The count and the array's own length
    // are then sent separately and can disagree.
    Bytes reply(12 * 4, 0);
    put32(reply, 3);            /* three addresses claimed, two sent */
    put32(reply, 2);
    put32(reply, 0x0a000001);
    put32(reply, 0x0a000002);
    fake_SetServer(replyWith(reply));
    // The reply decodes completely, yet it is refused: a caller looping up to n = 3 would read
    // past an array of two. The array already decoded is freed and its pointer cleared.
    EXPECT_EQ(RXSTUB_CLIENT_DECODE, VL_GetAddrsU(conn, &q, &uuid, &uniq, &n, &addrs));
    EXPECT_EQ(nullptr, addrs.bulkaddrs_val);
    // Byte 51 is the low byte of the count at word 12, so the claim drops from 3 to 2 and now
    // agrees with the array.
    reply[12 * 4 + 3] = 2;
    fake_SetServer(replyWith(reply));
    ASSERT_EQ(0, VL_GetAddrsU(conn, &q, &uuid, &uniq, &n, &addrs));
    EXPECT_EQ(2, n);
    EXPECT_EQ(0x0a000002u, addrs.bulkaddrs_val[1]);
    yex_osi_Free(addrs.bulkaddrs_val, addrs.bulkaddrs_len * 4);
}

/* ---- the callback service, with procedures that play the cache manager ---- */

int cbProcRuns;
// What several procedures return. It keeps its value from one test to the next, so a test that
// depends on it sets it first.
int32_t cbReturn;

}  // namespace

// The procedures stand outside the unnamed namespace because the server stubs call them by name
// from another source file and need external linkage.
int32_t SRXYEXCB_CallBack(RxCall *, YEXCBFids *fids, YEXCBs *)
{
    cbProcRuns++;
    // A full array of 50 succeeds whatever an earlier test left in cbReturn.
    return fids->YEXCBFids_len == 50 ? 0 : cbReturn;
}
int32_t SRXYEXCB_InitCallBackState(RxCall *)
{
    cbProcRuns++;
    return 0;
}
int32_t SRXYEXCB_Probe(RxCall *)
{
    cbProcRuns++;
    return cbReturn;
}
int32_t SRXYEXCB_GetLock(RxCall *, int32_t index, YEXDBLock *lock)
{
    cbProcRuns++;
    // The refusal comes before the lock is touched, so the test can see what the stub sends when
    // nothing was filled in.
    if (index < 0 || index > 13)
        return 1;
    snprintf(lock->name, sizeof lock->name, "lock%d", index);
    lock->lock.readersReading = (int16_t)index;
    return 0;
}
int32_t SRXYEXCB_GetCE(RxCall *, int32_t index, YEXDBCacheEntry *ce)
{
    cbProcRuns++;
    ce->cell = index;       /* everything else left as the stub gave it */
    return 0;
}
int32_t SRXYEXCB_XStatsVersion(RxCall *, int32_t *v)
{
    *v = 2;
    return 0;
}
int32_t SRXYEXCB_GetXStats(RxCall *, int32_t, int32_t coll, int32_t *sv, int32_t *t,
                           YEXCB_CollData *d)
{
    *sv = 2;
    *t = 3000;
    // The version and the time are set before the refusal, so they still appear in the reply,
    // followed by an array length of 0.
    if (coll != 0)
        return 1;
    d->YEXCB_CollData_len = 3;
    // Allocated with yex_osi_Alloc because ownership passes to the server stub, which frees the
    // array after encoding it.
    d->YEXCB_CollData_val = (int32_t *)yex_osi_Alloc(12);
    for (int i = 0; i < 3; i++)
        d->YEXCB_CollData_val[i] = i + 1;
    return 0;
}
int32_t SRXYEXCB_InitCallBackState2(RxCall *, interfaceAddr *)
{
    return RXSTUB_BAD_OPCODE;
}
int32_t SRXYEXCB_WhoAreYou(RxCall *, interfaceAddr *a)
{
    a->numberOfInterfaces = 1;
    // The top bit is set on purpose: node bytes go out sign-extended, so the test expects
    // 0xffffffaa.
    a->uuid.node[4] = 0xaa;
    return 0;
}
int32_t SRXYEXCB_InitCallBackState3(RxCall *, yexUUID *)
{
    cbProcRuns++;
    return 0;
}
int32_t SRXYEXCB_ProbeUuid(RxCall *, yexUUID *u)
{
    return u->time_low == 42 ? 0 : 1;
}
int32_t SRXYEXCB_GetServerPrefs(RxCall *, int32_t index, int32_t *addr, int32_t *rank)
{
    *addr = index;
    *rank = 5000;
    return 0;
}
static char *cbString(const char *s)
{
    // Names handed to a stub must come from this allocator, since the stub frees them after the
    // encode; a literal could not be returned directly.
    char *p = (char *)yex_osi_Alloc(strlen(s) + 1);
    strcpy(p, s);
    return p;
}
int32_t SRXYEXCB_GetCellServDB(RxCall *, int32_t index, char **name, int32_t *hosts)
{
    // The name stays null and the hosts stay as they were given, yet the reply must still encode:
    // a zero length and eight zero hosts, 36 bytes.
    if (index > 0)
        return 0;       /* past the end: empty name, no hosts */
    *name = cbString("test.cell");
    hosts[0] = 0x0100007f;
    return 0;
}
// A pointer and not a fixed text, so that a test can make the procedure return a name too long to
// send.
const char *cbLocalCell = "test.cell";
int32_t SRXYEXCB_GetLocalCell(RxCall *, char **name)
{
    *name = cbString(cbLocalCell);
    return cbReturn;
}
int32_t SRXYEXCB_GetCacheConfig(RxCall *, uint32_t, uint32_t *sv, uint32_t *count,
                                cacheConfig *c)
{
    *sv = 1;
    *count = 36;
    c->cacheConfig_len = 9;
    c->cacheConfig_val = (uint32_t *)yex_osi_Alloc(36);
    for (uint32_t i = 0; i < 9; i++)
        c->cacheConfig_val[i] = i;
    return 0;
}

namespace {

// Builds expected replies as well as requests, since both are runs of four-byte words.
Bytes request(std::initializer_list<uint32_t> words)
{
    Bytes b;
    for (uint32_t w : words)
        put32(b, w);
    return b;
}

/* a request served by a service's dispatcher, over the memory layer */
int32_t serve(int32_t (*execute)(RxCall *), const Bytes &req, Bytes *reply)
{
    // The dispatcher reads the opcode from the call itself, so the request starts with it. The
    // reply is copied out even when the code is an error, because some stubs encode results after
    // a refusal.
    RxCall *call = fake_ServerCall(req);
    int32_t code = (*execute)(call);
    if (reply)
        *reply = fake_Of(call)->reply;
    return code;
}

int32_t serveCB(const Bytes &req, Bytes *reply = nullptr)
{
    return serve(RXYEXCB_ExecuteRequest, req, reply);
}

TEST_F(StubTest, CallbackDispatcherRefusals)
{
    cbProcRuns = 0;
    // Opcodes 204 to 218 are served; 203 and 219 lie just outside on either side. 0xffffffff
    // catches a range test that takes the opcode as signed and checks one end.
    EXPECT_EQ(RXSTUB_BAD_OPCODE, serveCB(request({203, 1, 2})));
    EXPECT_EQ(RXSTUB_BAD_OPCODE, serveCB(request({219})));
    EXPECT_EQ(RXSTUB_BAD_OPCODE, serveCB(request({0xffffffff})));
    // Two bytes do not make an opcode, which has an error of its own, distinct from arguments that
    // fail to decode.
    EXPECT_EQ(RXSTUB_OPCODE_DECODE, serveCB(Bytes{0, 0}));
    // Three fids are promised and the words for one follow.
    EXPECT_EQ(RXSTUB_SERVER_DECODE, serveCB(request({204, 3, 1, 1, 1})));
    /* a count whose bytes overflow is a decode failure, not a free failure */
    EXPECT_EQ(RXSTUB_SERVER_DECODE, serveCB(request({204, 0x15555556})));
    EXPECT_EQ(RXSTUB_SERVER_DECODE, serveCB(request({204, 0, 0xffffffff})));
    EXPECT_EQ(0, cbProcRuns);

    /* 50 fids and no callbacks is accepted, 51 is not */
    Bytes req = request({204, 50});
    // 50 fids of three words each; the zero after them is the callback count.
    for (int i = 0; i < 150; i++)
        put32(req, (uint32_t)i);
    put32(req, 0);
    EXPECT_EQ(0, serveCB(req));
    EXPECT_EQ(1, cbProcRuns);
    req = request({204, 51});
    // All 153 words are present, so it is the count of 51 that is refused and not a short request.
    // The run counter stays at 1.
    for (int i = 0; i < 153; i++)
        put32(req, (uint32_t)i);
    put32(req, 0);
    EXPECT_EQ(RXSTUB_SERVER_DECODE, serveCB(req));
    EXPECT_EQ(1, cbProcRuns);
}

TEST_F(StubTest, ACallbackRequestCutShortLeaksNothing)
{
    // The fid array is complete and allocated before the callbacks fail, so the error path has to
    // release what both arrays hold.
    Bytes req = request({204, 50});
    for (int i = 0; i < 150; i++)
        put32(req, (uint32_t)i);
    put32(req, 50);             /* the callbacks promised, then the request ends */
    put32(req, 1);
    EXPECT_EQ(RXSTUB_SERVER_DECODE, serveCB(req));
    EXPECT_EQ(base, rxtest_AllocCount());
}

TEST_F(StubTest, CallbackStubsAnswer)
{
    Bytes reply;
    cbReturn = 0;
    EXPECT_EQ(0, serveCB(request({206}), &reply));
    EXPECT_TRUE(reply.empty());
    cbReturn = 28;
    // The inverse of the client's conversion: local 28 leaves as 108, so hosts with different
    // error numbers agree on its meaning.
    EXPECT_EQ(108, serveCB(request({206})));    /* converted for the wire */

    EXPECT_EQ(0, serveCB(request({207, 13}), &reply));
    ASSERT_EQ(96u, reply.size());
    EXPECT_EQ((uint32_t)'l', get32(reply, 0));
    // Each character of the name takes a word of its own, so "lock13" has its '3' at word 5. The
    // sixteen characters end at word 15, and the readers' count follows at word 18.
    EXPECT_EQ((uint32_t)'3', get32(reply, 5));
    EXPECT_EQ(13u, get32(reply, 18));
    EXPECT_EQ(1, serveCB(request({207, 14}), &reply));
    EXPECT_EQ(96u, reply.size());               /* encoded, zeroed, all the same */
    EXPECT_EQ(Bytes(96, 0), reply);

    /* what the procedure leaves unset goes out as zeros */
    EXPECT_EQ(0, serveCB(request({208, 9}), &reply));
    ASSERT_EQ(88u, reply.size());
    // Only word 1, the cell, was set. A stub that did not clear the entry first would send
    // whatever was in its memory.
    for (size_t i = 0; i < 22; i++)
        EXPECT_EQ(i == 1 ? 9u : 0u, get32(reply, i)) << i;

    EXPECT_EQ(0, serveCB(request({209}), &reply));
    EXPECT_EQ(request({2}), reply);
    EXPECT_EQ(0, serveCB(request({210, 1, 0}), &reply));
    // Version, time, the array's length 3 and its three values.
    EXPECT_EQ(request({2, 3000, 3, 1, 2, 3}), reply);
    EXPECT_EQ(1, serveCB(request({210, 1, 7}), &reply));
    EXPECT_EQ(request({2, 3000, 0}), reply);
    EXPECT_EQ(RXSTUB_BAD_OPCODE, serveCB(request({211}), &reply));
    // The results are encoded even though the procedure refused: one count, 11 words of uuid and
    // three arrays of 32 words are 108 words.
    EXPECT_EQ(432u, reply.size());
    EXPECT_EQ(0, serveCB(request({212}), &reply));
    EXPECT_EQ(1u, get32(reply, 0));
    // Word 0 is the interface count and the uuid starts at word 1; its first five fields take
    // words 1 to 5, so node[4] is word 10.
    EXPECT_EQ(0xffffffaau, get32(reply, 10));
    Bytes uuid = request({42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    Bytes req = request({214});
    req.insert(req.end(), uuid.begin(), uuid.end());
    EXPECT_EQ(0, serveCB(req));
    // Byte 7 is the low byte of time_low, the word after the opcode: 42 becomes 43 and the
    // procedure no longer knows the uuid.
    req[7] = 43;
    EXPECT_EQ(1, serveCB(req));
    // Byte 3 is the low byte of the opcode. The same argument now goes to 213, whose procedure
    // accepts whatever uuid it is given.
    req[3] = 213;
    EXPECT_EQ(0, serveCB(req));
    EXPECT_EQ(0, serveCB(request({215, 4}), &reply));
    EXPECT_EQ(request({4, 5000}), reply);
    EXPECT_EQ(0, serveCB(request({216, 0}), &reply));
    // Length word, nine characters padded to 12, and eight hosts. The first host is therefore word
    // 4.
    ASSERT_EQ(4u + 12 + 32, reply.size());
    EXPECT_EQ(9u, get32(reply, 0));
    EXPECT_EQ(0x0100007fu, get32(reply, 4));
    EXPECT_EQ(0, serveCB(request({216, 3}), &reply));
    EXPECT_EQ(Bytes(36, 0), reply);
    // Still 28 from the probe above, which the local cell procedure would otherwise return.
    cbReturn = 0;
    EXPECT_EQ(0, serveCB(request({217}), &reply));
    EXPECT_EQ(4u + 12, reply.size());
    EXPECT_EQ(0, serveCB(request({218, 1}), &reply));
    EXPECT_EQ(request({1, 36, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8}), reply);
    EXPECT_EQ(0, serveCB(request({205})));
    EXPECT_EQ(base, rxtest_AllocCount());       /* every name and array freed */
}

TEST_F(StubTest, AnAnswerTooLongToSendIsStillFreed)
{
    /* a procedure's name beyond what the wire allows: the encode fails,
     * and the free pass gives the name back all the same */
    std::string longName(YEXNAMEMAX + 1, 'n');
    // The pointer looks into longName, so it is set back below before that string is destroyed;
    // later calls would read freed memory.
    cbLocalCell = longName.c_str();
    EXPECT_EQ(RXSTUB_SERVER_ENCODE, serveCB(request({217})));
    cbLocalCell = "test.cell";
    EXPECT_EQ(base, rxtest_AllocCount());
}

TEST_F(StubTest, CallbackStubsCountThemselves)
{
    rx_enableProcessRPCStats();
    serveCB(request({208, 0}));
    serveCB(request({208, 1}));
    // Index 4 is opcode 208 less 204. The last argument is 0 because this side is the server and
    // its peer the client.
    EXPECT_EQ(2u, counted(RX_STATS_IF_CALLBACK, 4, 0));
    // One entry for each opcode from 204 to 218.
    EXPECT_EQ(15u, rxi_rpc_process_stat_cnt);
    serveCB(request({203}));        /* refused before any stub: not counted */
    EXPECT_EQ(0u, counted(RX_STATS_IF_CALLBACK, 0, 0));
}

/* ---- the statistics service ---- */

int32_t serveST(const Bytes &req, Bytes *reply = nullptr)
{
    // Goes through the same path as serveCB with the other dispatcher, so both services are tested
    // from the opcode onwards.
    return serve(RXSTATS_ExecuteRequest, req, reply);
}

TEST_F(StubTest, StatisticsServiceRefusesChangesFromAfar)
{
    // Opcodes 0 to 10 are served, so 11 is the first beyond them.
    EXPECT_EQ(RXSTUB_BAD_OPCODE, serveST(request({11})));
    EXPECT_EQ(RXSTUB_BAD_OPCODE, serveST(request({0xffffffff})));
    // The argument is missing. The decode comes before the question of permission, so the answer
    // is the decode error and not 1.
    EXPECT_EQ(RXSTUB_SERVER_DECODE, serveST(request({9})));
    // These four switch the collections on or off, and 9 and 10 below clear them. With no hook to
    // allow it each answers 1, and the two checks that follow show that nothing was switched on.
    for (uint32_t op : {4u, 5u, 6u, 7u})
        EXPECT_EQ(1, serveST(request({op}))) << op;
    EXPECT_EQ(1, serveST(request({9, 0xffff})));
    EXPECT_EQ(1, serveST(request({10, 0xffff})));
    EXPECT_EQ(0, rx_queryProcessRPCStats());
    EXPECT_EQ(0, rx_enable_stats);
    Bytes reply;
    // Queries need no permission.
    EXPECT_EQ(0, serveST(request({2}), &reply));
    EXPECT_EQ(request({0}), reply);
    EXPECT_EQ(0, serveST(request({8}), &reply));
    EXPECT_EQ(request({1}), reply);

    /* with a hook that says yes they go through */
    rx_SetRxStatUserOk([](RxCall *) { return 1; });
    EXPECT_EQ(0, serveST(request({4})));
    EXPECT_EQ(1, rx_queryProcessRPCStats());
    // The hook is global; left in place it would open the service in the tests that follow.
    rx_SetRxStatUserOk(NULL);
}

TEST_F(StubTest, StatisticsServiceRetrieves)
{
    Bytes reply;
    // The argument is the version the client asks for. The five words are the server's version,
    // two of clock, the number of entries and the array's length.
    EXPECT_EQ(0, serveST(request({0, 1}), &reply));
    EXPECT_EQ(request({1, 0, 0, 0, 0}), reply);     /* off: clock 0, nothing */

    rx_enableProcessRPCStats();
    EXPECT_EQ(0, serveST(request({0, 0}), &reply));
    ASSERT_EQ(20u, reply.size());                   /* version 0: the clock, no entries */
    EXPECT_EQ(1u, get32(reply, 0));
    EXPECT_NEAR(rxtest_Now().sec, get32(reply, 1), 2);
    EXPECT_EQ(0u, get32(reply, 3));

    /* the service counts itself; the retrieve reports the query just made */
    EXPECT_EQ(0, serveST(request({3})));
    // Taken once the service's own block exists, so that between here and the check below only the
    // reply's array could change the count.
    int64_t withBlock = rxtest_AllocCount();
    EXPECT_EQ(0, serveST(request({0, 1}), &reply));
    // Five header words and 11 entries of 28 words make 313 words, 1252 bytes.
    ASSERT_EQ((5u + 11 * 28) * 4, reply.size());
    EXPECT_EQ(11u, get32(reply, 3));
    EXPECT_EQ(11u * 28, get32(reply, 4));
    // The entries follow the header in index order, so the fourth starts at 5 + 84 = word 89.
    const size_t e3 = 5 + 3 * 28;       /* the entry of QueryPeerRPCStats */
    EXPECT_EQ(0xffffffffu, get32(reply, e3 + 0));
    EXPECT_EQ(0u, get32(reply, e3 + 2));
    EXPECT_EQ(9u, get32(reply, e3 + 3));
    EXPECT_EQ(11u, get32(reply, e3 + 4));
    EXPECT_EQ(3u, get32(reply, e3 + 5));
    // The second word of a two-word counter, the same half that counted() reads.
    EXPECT_EQ(1u, get32(reply, e3 + 7));
    EXPECT_EQ(4u, get32(reply, e3 + 11));      /* the request's 4 bytes */
    EXPECT_EQ(withBlock, rxtest_AllocCount());     /* the reply's array was freed */

    // The reply's array cannot be allocated: the call gives 12, and the header still goes out with
    // a length of 0. The failure is switched off again before anything else allocates.
    rxtest_FailAllocs(1);
    EXPECT_EQ(12, serveST(request({0, 1}), &reply));
    rxtest_FailAllocs(0);
    EXPECT_EQ(0u, get32(reply, 4));
}

}  // namespace
