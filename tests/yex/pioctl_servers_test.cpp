/* Control operations on servers and Rx against test cells over loopback:
 * the probe and its list of servers down, server ranks set and read back
 * (and the server lists they re-sort), the advertised client addresses,
 * Rx settings within their ranges, the RPC statistics switch and the
 * encryption switch, with who may change what. */
#include "tests/yex/piotest.h"

#include <arpa/inet.h>

#include <algorithm>

#include <linux24/harness.h>

#include "rx/rx_packet.h"
#include "rxstat/rx_rpcstats.h"

namespace {

// Builds requests for the server and Rx operations from little-endian words, sends them through
// pioctl() as an ordinary user or the superuser, and takes the answers apart again into addresses
// and ranks. The effect is then checked in the client's own tables and settings: the order of
// server lists, the advertised addresses, Rx variables and switches. Refused calls are mostly
// tried before the permitted one, so the unchanged value can be seen in between. Several settings
// are globals of the process, and the tests that change the probe interval, the Rx settings or the
// encryption switch put them back.
const uid_t kUser = 1001, kRoot = 0;

uint32_t A(const char *d)
{
    return cmtest_Addr(d);
}

/* a rank entry: address, rank, two spare bytes */
std::string rank(uint32_t host, uint16_t r)
{
    // 4 + 2 + 2 makes 8 bytes, the step by which ranks() walks an answer.
    return le32(host) + le16(r) + le16(0);
}

/* the probe request of the new form */
std::string probeRequest(const char *cell, int32_t interval, uint32_t flags)
{
    // Zero-filled, so a shorter name is terminated by what follows it. The name must not be longer
    // than the 128 bytes of the field.
    std::string name(128, '\0');
    if (cell)
        memcpy(&name[0], cell, strlen(cell));
    // The name lies at bytes 4 to 131 and the word telling whether a cell is given at 132; the
    // test of an unterminated name patches both by these offsets. An interval of 0 reads the
    // current one, and the tests that want a probe pass -1.
    return le32(0x12345678) + name + le32(cell ? 1 : 0) + le32((uint32_t)interval) + le32(flags);
}

/* the addresses of a list of servers down */
std::vector<uint32_t> downList(const std::string &out)
{
    std::vector<uint32_t> v;
    for (size_t i = 0; i + 4 <= out.size() && out.compare(i, 4, "\xab\xab\xab\xab") != 0; i += 4)
        v.push_back(le32at(out, i));
    return v;
}

/* the (address, rank) entries of a ranks answer */
std::vector<std::pair<uint32_t, uint16_t>> ranks(const std::string &out)
{
    std::vector<std::pair<uint32_t, uint16_t>> v;
    // Bytes 0 and 1 are the index to go on from, bytes 2 and 3 the number of entries. Entry i has
    // its address at 4 + 8i and its rank at 8 + 8i, so entry 1 is read at 12 and 16.
    for (uint16_t i = 0; i < le16at(out, 2); i++)
        v.emplace_back(le32at(out, 4 + 8 * i), le16at(out, 8 + 8 * i));
    return v;
}

// An address that is not listed gives 0, so a check for at least some rank also shows that the
// address is there.
uint16_t rankOf(const std::string &out, uint32_t host)
{
    for (auto &e : ranks(out)) {
        if (e.first == host)
            return e.second;
    }
    return 0;
}

/* invocations of the file-server interface in a statistics copy */
uint64_t fileServerCalls(int peers)
{
    // stats starts out null and is freed below if it was set, so a retrieval that hands over
    // nothing needs no special case.
    uint32_t version, sec, usec, bytes, count, *stats = nullptr;
    int code = peers ? rx_RetrievePeerRPCStats(1, &version, &sec, &usec, &bytes, &count, &stats)
                     : rx_RetrieveProcessRPCStats(1, &version, &sec, &usec, &bytes, &count, &stats);
    EXPECT_EQ(0, code);
    uint64_t n = 0;
    for (uint32_t i = 0; i < count; i++) {
        const struct rx_function_entry_v1 *e = reinterpret_cast<const struct rx_function_entry_v1 *>(stats) + i;
        // Calls of other interfaces are left out, since a lookup made on the side would upset the
        // exact counts the test expects.
        if (e->interfaceId == RX_STATS_IF_FILESERVER)
            n += ((uint64_t)e->invocations[0] << 32) | e->invocations[1];
    }
    // The copy belongs to the caller. It is freed with its full size, count entries of
    // RX_STATS_ENTRY_BYTES each.
    if (stats)
        yex_osi_Free(stats, (size_t)count * RX_STATS_ENTRY_BYTES);
    return n;
}

class PioctlServers : public PioTest {};

TEST_F(PioctlServers, TheProbeReportsAStoppedCellsServer)
{
    TestCell *c;
    struct server *fs = primaryServer(&c);
    ASSERT_NE(nullptr, fs);
    std::string out;
    // Starts from an empty list, so that what appears later comes from the silent cell.
    ASSERT_EQ(0, pioctl(kUser, 10, le32(0), &out));
    EXPECT_TRUE(downList(out).empty());

    // The cell stops answering: a call to it fails, its server is down.
    ASSERT_EQ("ok", c->cmd("silent 1"));
    struct CellFid root = {1, {CMTEST_ROOTVOL, 1, 1}};
    int code = -1;
    // A cell that does not answer is given up after a timeout, so the call runs while the clock is
    // moved on.
    cmtest_RunWhileMovingClock([&] {
        struct Req r = request();
        code = fetchStatus(&root, &r);
    });
    ASSERT_EQ(ETIMEDOUT, code);
    // The probe tries it again and reports it, in either form of the request.
    cmtest_RunWhileMovingClock([&] { code = pioctl(kUser, 10, le32(0), &out); });
    EXPECT_EQ(0, code);
    // Exactly one entry, the stopped cell's address.
    EXPECT_EQ(std::vector<uint32_t>{c->host}, downList(out));
    cmtest_RunWhileMovingClock([&] { code = pioctl(kUser, 10, probeRequest("test.cell", -1, 0), &out); });
    EXPECT_EQ(0, code);
    EXPECT_EQ(std::vector<uint32_t>{c->host}, downList(out));
    // Listing only does not call it.
    int64_t before = calls(c, 153);
    // Bit 1 of the flags asks for the list alone, so the call needs no moving clock: nothing waits
    // for the silent server.
    ASSERT_EQ(0, pioctl(kUser, 10, le32(1), &out));
    EXPECT_EQ(std::vector<uint32_t>{c->host}, downList(out));
    ASSERT_EQ(0, pioctl(kUser, 10, le32(3), &out)) << "list only, the primary cell";
    EXPECT_EQ(std::vector<uint32_t>{c->host}, downList(out));
    // Neither of the two listings made a call 153, the one a probe sends.
    EXPECT_EQ(before, calls(c, 153));

    // Back: the next probe finds it up, and the list is empty.
    ASSERT_EQ("ok", c->cmd("silent 0"));
    // The cell answers again, so the probe comes back without the clock being moved.
    ASSERT_EQ(0, pioctl(kUser, 10, le32(0), &out));
    EXPECT_TRUE(downList(out).empty());
    EXPECT_FALSE(fs->flags & SRVR_ISDOWN);
    EXPECT_GT(calls(c, 153), before);

    EXPECT_EQ(ENOENT, pioctl(kUser, 10, probeRequest("nowhere.cell", -1, 0), &out));
    // Built without a cell and then patched: all 128 bytes of the name become 'x', leaving no NUL,
    // and the word at 4 + 128 = 132 says that a name is given.
    std::string unterminated = probeRequest(nullptr, -1, 0);
    memset(&unterminated[4], 'x', 128);
    unterminated.replace(132, 4, le32(1));
    EXPECT_EQ(EINVAL, pioctl(kUser, 10, unterminated, &out)) << "a name that runs past its field";
}

TEST_F(PioctlServers, TheProbeIntervalIsAnyonesToReadAndTheSuperusersToSet)
{
    std::string out;
    // An interval of 0 changes nothing and answers the current one, which anyone may ask for.
    ASSERT_EQ(0, pioctl(kUser, 10, probeRequest(nullptr, 0, 0), &out));
    EXPECT_EQ(180u, le32at(out, 0));
    EXPECT_EQ(EACCES, pioctl(kUser, 10, probeRequest(nullptr, 60, 0), &out));
    EXPECT_EQ(180, PROBE_INTERVAL);
    // 86401 seconds, one more than a day, is refused even for the superuser.
    EXPECT_EQ(EINVAL, pioctl(kRoot, 10, probeRequest(nullptr, 24 * 3600 + 1, 0), &out));
    ASSERT_EQ(0, pioctl(kRoot, 10, probeRequest(nullptr, 60, 0), &out));
    EXPECT_EQ(180u, le32at(out, 0)) << "the interval before";
    EXPECT_EQ(60, PROBE_INTERVAL);
    // A global that outlives this test, so it goes back to the value found at the start.
    PROBE_INTERVAL = 180;
}

TEST_F(PioctlServers, AListOfServersDownNeverOutgrowsWhatACallerCanBeGiven)
{
    // 337 addresses fit in 1349 bytes; one more cannot be given whole.
    for (uint32_t i = 0; i < 338; i++) {
        uint32_t host = htonl(0x0a000001u + i);
        struct server *ts = yex_GetServer(&host, 1, 0, htons(YEX_FSPORT), 0, nullptr, 0);
        // Both locks are held while the address is marked down, yex_xserver taken first and
        // yex_xsrvAddr released first.
        ObtainWriteLock(&yex_xserver, 1);
        ObtainWriteLock(&yex_xsrvAddr, 1);
        yex_MarkServerUpOrDown(ts->addr, SRVADDR_ISDOWN);
        ReleaseWriteLock(&yex_xsrvAddr);
        ReleaseWriteLock(&yex_xserver);
        std::string out;
        // At i == 336 there are 337 servers down, which take 337 * 4 = 1348 bytes and fit the 1349
        // offered.
        if (i == 336) {
            ASSERT_EQ(0, pioctl(kUser, 10, le32(1), &out, nullptr, 1349));
            EXPECT_EQ(337u, downList(out).size());
        }
    }
    std::string out;
    // The 338th address brings the list to 1352 bytes. The caller offers 2048, so it is not the
    // caller's buffer that sets the limit.
    EXPECT_EQ(E2BIG, pioctl(kUser, 10, le32(1), &out, nullptr, 2048));
}

TEST_F(PioctlServers, RanksSetAndReadBackReSortTheListsThatHangOnThem)
{
    TestCell *c = startCell();
    ASSERT_NE(nullptr, c);
    const uint32_t otherVL = A("127.0.0.250"), otherSite = A("127.0.0.251"), loose = A("10.1.2.3");
    // The entries not named are zero.
    uint32_t hosts[YEX_MAXCELLHOSTS] = {c->host, otherVL};
    // The cell is defined with a second VL server before anything else uses it, since the last
    // part of the test needs two of them to sort.
    ASSERT_EQ(0, yex_NewCell("test.cell", hosts, CPrimary, nullptr, 0, 0, 0, nullptr));
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &c->host, dotted, sizeof dotted);
    ASSERT_EQ("ok", c->cmd(std::string("sites 536870913 ") + dotted + " 127.0.0.251"));
    // (the VL server that does not exist is asked last)
    ASSERT_EQ(0, pioctl(kRoot, 46, le16(1) + le16(2) + rank(c->host, 1) + rank(otherVL, 60000)));
    struct CellFid root = {1, {CMTEST_ROOTVOL + 1, 1, 1}};
    struct Req r = request();
    // The volume is held until the end of the test, because its server list is looked at after
    // each change of ranks.
    struct Volume *tv = yex_GetVolume(&root, &r, 0);
    ASSERT_NE(nullptr, tv);
    struct server *here = yex_FindServer(c->host, htons(YEX_FSPORT), nullptr, 0);
    struct server *there = yex_FindServer(otherSite, htons(YEX_FSPORT), nullptr, 0);
    ASSERT_TRUE(here && there);
    // (further apart than the jitter a rank is given)
    ASSERT_EQ(0, pioctl(kRoot, 46, le16(0) + le16(2) + rank(c->host, 50) + rank(otherSite, 80)));
    // Fixes the order before the change, so that the swap below is a real one and not the order
    // the lookup happened to give.
    ASSERT_EQ(here, tv->serverHost[0]);
    ASSERT_EQ(there, tv->serverHost[1]);
    // Marks the second site so that its state can be followed when the servers change places.
    tv->status[1] = YEX_SITE_OFFLINE;

    // File servers: the other site goes first, and keeps its state.
    std::string in = le16(0) + le16(3) + rank(otherSite, 100) + rank(c->host, 60000) + rank(loose, 65535);
    // The same input goes in first as an ordinary user, who may not set ranks.
    EXPECT_EQ(EACCES, pioctl(kUser, 46, in));
    ASSERT_EQ(0, pioctl(kRoot, 46, in));
    EXPECT_EQ(there, tv->serverHost[0]);
    EXPECT_EQ(YEX_SITE_OFFLINE, tv->status[0]) << "a site's state moves with its server";
    EXPECT_EQ(YEX_SITE_NOTBUSY, tv->status[1]);
    struct server *made = yex_FindServer(loose, htons(YEX_FSPORT), nullptr, 0);
    ASSERT_NE(nullptr, made) << "an address nobody knew gets a server";
    // Nothing ties the new server to a cell, yet its rank is kept and listed with the others.
    EXPECT_EQ(nullptr, made->cell);
    std::string out;
    ASSERT_EQ(0, pioctl(kUser, 43, le16(0) + le16(0), &out));
    EXPECT_EQ(0, le16at(out, 0)) << "all in one answer";
    // Three addresses were ranked as file servers. The VL server at otherVL is not among them
    // because the request did not ask for VL servers.
    EXPECT_EQ(3u, ranks(out).size()) << "the file-server addresses only";
    // A rank is raised by a small jitter of at most 14, so 100 may read as 100 to 114 and the
    // checks use ranges.
    EXPECT_GE(rankOf(out, otherSite), 100);
    EXPECT_LE(rankOf(out, otherSite), 114);
    EXPECT_GE(rankOf(out, c->host), 60000);
    // The jitter must stop at the top: in 16 bits, 65535 + 3 would become 2, and the worst server
    // would turn into the preferred one.
    EXPECT_EQ(65535, rankOf(out, loose)) << "a rank at the top does not wrap to the best";

    // VL servers: the other one goes first.
    struct server *vlHere = yex_FindServer(c->host, htons(YEX_VLPORT), nullptr, 0);
    struct server *vlThere = yex_FindServer(otherVL, htons(YEX_VLPORT), nullptr, 0);
    ASSERT_TRUE(vlHere && vlThere);
    // The first halfword of the request chooses the kind of server: 1 for VL, 0 for file servers
    // as above.
    ASSERT_EQ(0, pioctl(kRoot, 46, le16(1) + le16(2) + rank(otherVL, 7) + rank(c->host, 9000)));
    EXPECT_EQ(vlThere, yex_GetCell(1, 0)->cellHosts[0]);
    EXPECT_EQ(vlHere, yex_GetCell(1, 0)->cellHosts[1]);
    // The third halfword selects VL servers for the answer; without it file servers are listed.
    ASSERT_EQ(0, pioctl(kUser, 43, le16(0) + le16(0) + le16(1), &out));
    EXPECT_EQ(2u, ranks(out).size());
    // 7 plus the largest jitter of 14.
    EXPECT_LE(rankOf(out, otherVL), 21);
    EXPECT_GE(rankOf(out, c->host), 9000);

    // The old form: file servers only.
    EXPECT_EQ(EACCES, pioctl(kUser, 42, rank(c->host, 1)));
    // The old form has no header, just the entries. Rank 1, at most 15 with its jitter, puts this
    // server ahead of the other site at 100 or more.
    ASSERT_EQ(0, pioctl(kRoot, 42, rank(c->host, 1)));
    EXPECT_EQ(here, tv->serverHost[0]);
    // The states have changed places again together with their servers, so the offline one is back
    // at index 1.
    EXPECT_EQ(YEX_SITE_NOTBUSY, tv->status[0]);
    yex_PutVolume(tv, 0);
}

TEST_F(PioctlServers, RankRequestsAreCheckedAgainstTheirSize)
{
    const uint32_t h1 = A("10.2.0.1"), h2 = A("10.2.0.2"), h3 = A("10.2.0.3");
    // A header of 4 bytes and three entries of 8 make 28 bytes. pioctlSized() below states smaller
    // sizes for the same data.
    std::string three = le16(0) + le16(3) + rank(h1, 500) + rank(h2, 600) + rank(h3, 700);
    // the entries alone are measured: 24 bytes hold the header and most
    // of three, the last one's rank reading as 0
    EXPECT_EQ(EINVAL, pioctlSized(kRoot, 46, three, 23));
    EXPECT_EQ(EINVAL, pioctlSized(kRoot, 46, three, 11));
    // 24 bytes cover the header, two whole entries and the address of the third, so its rank of
    // 700 does not arrive and counts as 0.
    ASSERT_EQ(0, pioctlSized(kRoot, 46, three, 24));
    std::string out;
    ASSERT_EQ(0, pioctl(kUser, 43, le16(0) + le16(0), &out));
    // Rank 0 plus the jitter, where 700 would show that bytes beyond the stated size were read.
    EXPECT_LE(rankOf(out, h3), 14);
    EXPECT_GE(rankOf(out, h2), 600);
    // A stated size of 3 is less than the two halfwords this operation reads.
    EXPECT_EQ(ENOENT, pioctlSized(kUser, 43, le16(0) + le16(0), 3, &out));
}

TEST_F(PioctlServers, RanksAnswerInPages)
{
    // 200 file-server addresses: 168 fill an answer, the next index says
    // where the rest begins.
    for (int part = 0; part < 2; part++) {
        // Sent as two requests of 100. The second starts at part * 100, so no address occurs twice
        // among the 200.
        std::string in = le16(0) + le16(100);
        for (uint32_t i = 0; i < 100; i++)
            in += rank(htonl(0x0b000001u + 100 * (uint32_t)part + i), 1000);
        ASSERT_EQ(0, pioctl(kRoot, 46, in));
    }
    std::string out;
    ASSERT_EQ(0, pioctl(kUser, 43, le16(0) + le16(0), &out));
    // 168 entries of 8 bytes and the 4-byte header make 1348 bytes. The first halfword gives the
    // index at which the next request has to start.
    EXPECT_EQ(168, le16at(out, 0));
    EXPECT_EQ(168, le16at(out, 2));
    std::vector<uint32_t> seen;
    for (auto &e : ranks(out))
        seen.push_back(e.first);
    ASSERT_EQ(0, pioctl(kUser, 43, le16(168) + le16(0), &out));
    // A next index of 0 means that there is no more to fetch; 200 - 168 leaves the 32 entries
    // checked below.
    EXPECT_EQ(0, le16at(out, 0));
    EXPECT_EQ(32, le16at(out, 2));
    for (auto &e : ranks(out))
        seen.push_back(e.first);
    std::sort(seen.begin(), seen.end());
    // Both pages together hold 200 different addresses, so none was repeated or lost at the page
    // break.
    EXPECT_EQ(200u, std::unique(seen.begin(), seen.end()) - seen.begin()) << "every address once";
    ASSERT_EQ(0, pioctl(kUser, 43, le16(0) + le16(0) + le16(1), &out));
    EXPECT_EQ(0, le16at(out, 2)) << "no VL servers";
}

TEST_F(PioctlServers, AdvertisedAddressesAreTheSuperusersToSet)
{
    std::string out;
    // Three halfwords: the first index wanted, the most entries to return and a word of flags.
    ASSERT_EQ(0, pioctl(kUser, 50, le16(0) + le16(10) + le16(0), &out));
    EXPECT_EQ(0, le16at(out, 0));
    EXPECT_EQ(1, le16at(out, 2));
    EXPECT_EQ(clientHost, le32at(out, 4));
    // One entry behind the 4-byte header ends at byte 12.
    EXPECT_EQ((char)0xab, out[12]);
    // One byte less than the three halfwords.
    EXPECT_EQ(EINVAL, pioctlSized(kUser, 50, le16(0) + le16(10) + le16(0), 5, &out));

    const uint32_t a1 = A("127.0.0.5"), a2 = A("127.0.0.6");
    std::string two = le16(0) + le16(2) + rank(a1, 0) + rank(a2, 0);
    EXPECT_EQ(EACCES, pioctl(kUser, 51, two));
    EXPECT_EQ(1, yex_cb_interface.numberOfInterfaces);
    // 11 bytes are less than a header and one entry. With 12 the entry is complete, but the count
    // of two asks for more than was sent.
    EXPECT_EQ(EINVAL, pioctl(kRoot, 51, two.substr(0, 11)));
    EXPECT_EQ(EINVAL, pioctl(kRoot, 51, two.substr(0, 12))) << "two counted, one given";
    // 33 complete entries, so it is the number that is refused and not the size.
    std::string many = le16(0) + le16(33);
    for (int i = 0; i < 33; i++)
        many += rank(a1, 0);
    EXPECT_EQ(ENOMEM, pioctl(kRoot, 51, many));
    ASSERT_EQ(0, pioctl(kRoot, 51, two));
    // Compared with the count of 1 checked after the refused call: the new list replaces the old
    // address instead of being added to it.
    EXPECT_EQ(2, yex_cb_interface.numberOfInterfaces);
    EXPECT_EQ(htonl(1500), (uint32_t)yex_cb_interface.mtu[0]) << "masks and MTUs stay";

    // one at a time: the next index, then 0 at the end
    ASSERT_EQ(0, pioctl(kUser, 50, le16(0) + le16(1) + le16(0), &out));
    EXPECT_EQ(1, le16at(out, 0));
    EXPECT_EQ(1, le16at(out, 2));
    EXPECT_EQ(a1, le32at(out, 4));
    ASSERT_EQ(0, pioctl(kUser, 50, le16(1) + le16(1) + le16(0), &out));
    EXPECT_EQ(0, le16at(out, 0));
    EXPECT_EQ(a2, le32at(out, 4));
    // An index past the end is no error; it gives an answer without entries.
    ASSERT_EQ(0, pioctl(kUser, 50, le16(5) + le16(1) + le16(0), &out));
    EXPECT_EQ(0, le16at(out, 2));
}

TEST_F(PioctlServers, RxSettingsAreAppliedWithinTheirRanges)
{
    // Same order as the words of the request, so word i belongs to settings[i] throughout the
    // test.
    int *settings[9] = {&rx_initReceiveWindow, &rx_maxReceiveWindow, &rx_initSendWindow,
                        &rx_maxSendWindow,     &rxi_nSendFrags,      &rxi_nRecvFrags,
                        &rxi_OrphanFragSize,   &rx_maxReceiveSize,   &rx_MyMaxSendSize};
    // Missing words are filled up with 0, which leaves a setting as it is, so a row below names
    // just the words that matter to it.
    auto words = [](std::vector<int32_t> w) {
        std::string s;
        w.resize(9);
        for (int32_t v : w)
            s += le32((uint32_t)v);
        return s;
    };
    std::vector<int> before;
    for (int *p : settings)
        before.push_back(*p);
    // Rows with two windows fail on the pair: {20, 10} has two values that would each do, but the
    // first window may not exceed the largest.
    struct {
        const char *what;
        std::vector<int32_t> in;
    } refused[] = {
        {"a receive window of -1 packets", {-1}},
        {"more receive window than an acknowledgement can cover", {0, 256}},
        {"a first send window above its largest", {0, 0, 40, 32}},
        {"a first receive window above its largest", {20, 10}},
        {"17 fragments", {0, 0, 0, 0, 17}},
        {"a packet size above the largest datagram", {0, 0, 0, 0, 0, 0, 0, 16385}},
        {"a send size below one packet", {0, 0, 0, 0, 0, 0, 0, 0, 100}},
    };
    for (auto &c : refused) {
        // All nine settings are compared after each refusal, since a row such as {20, 10} must not
        // leave its first word applied.
        EXPECT_EQ(EINVAL, pioctl(kRoot, 45, words(c.in))) << c.what;
        for (int i = 0; i < 9; i++)
            EXPECT_EQ(before[(size_t)i], *settings[i]) << c.what << ": nothing changed";
    }
    EXPECT_EQ(EACCES, pioctl(kUser, 45, words({20, 40})));
    EXPECT_EQ(before[0], rx_initReceiveWindow);

    ASSERT_EQ(0, pioctl(kRoot, 45, words({20, 40, 0, 64, 2, 0, 1024, 8000, 0})));
    // The zeros at words 2, 5 and 8 keep the values from before; the other six take the new ones.
    std::vector<int> want = {20, 40, before[2], 64, 2, before[5], 1024, 8000, before[8]};
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(want[(size_t)i], *settings[i]) << "word " << i;
    EXPECT_EQ(8000, rx_maxReceiveSizeUser);

    // calls go on under the new settings
    TestCell *c;
    // Reaching the cell takes calls over Rx, which now run with the changed windows and sizes.
    ASSERT_NE(nullptr, primaryServer(&c));
    // The settings hold for the whole process, so the saved values go back before another test
    // runs.
    for (int i = 0; i < 9; i++)
        *settings[i] = before[(size_t)i];
    rx_maxReceiveSizeUser = (int)0xffffffff;
}

TEST_F(PioctlServers, RpcStatisticsSwitchedAndRead)
{
    TestCell *c;
    ASSERT_NE(nullptr, primaryServer(&c));
    struct CellFid root = {1, {CMTEST_ROOTVOL, 1, 1}};
    // The assertion inside ends this lambda, not the test, when the call fails.
    auto oneCall = [&] {
        struct Req r = request();
        ASSERT_EQ(0, fetchStatus(&root, &r));
    };
    // 53 switches the statistics of the process, 54 those kept per peer; both go through the same
    // steps.
    for (int index : {53, 54}) {
        int peers = index == 54;
        auto on = [&] { return peers ? rx_queryPeerRPCStats() : rx_queryProcessRPCStats(); };
        // The bits are 1 for on, 2 for off and 4 for clear. 0 asks for nothing and 8 is none of
        // them.
        for (uint32_t bad : {0u, 8u})
            EXPECT_EQ(EINVAL, pioctl(kRoot, index, le32(bad))) << index << " " << bad;
        EXPECT_EQ(EINVAL, pioctl(kRoot, index, le32(1) + le32(0))) << "in_size 8";
        EXPECT_EQ(EACCES, pioctl(kUser, index, le32(1)));
        EXPECT_EQ(0, on());

        ASSERT_EQ(0, pioctl(kRoot, index, le32(1)));
        EXPECT_EQ(1, on());
        oneCall();
        oneCall();
        EXPECT_EQ(2u, fileServerCalls(peers)) << index;
        ASSERT_EQ(0, pioctl(kRoot, index, le32(4))) << "clear";
        EXPECT_EQ(0u, fileServerCalls(peers));
        // 5 is 1 | 4: the statistics stay on and the count starts from zero, so the next call
        // makes it 1.
        ASSERT_EQ(0, pioctl(kRoot, index, le32(5))) << "on (already) and clear";
        oneCall();
        EXPECT_EQ(1u, fileServerCalls(peers));
        ASSERT_EQ(0, pioctl(kRoot, index, le32(2)));
        EXPECT_EQ(0, on());
        oneCall();
        // The count was 1 before the switch, so 0 shows two things: switching off drops what was
        // collected, and the call made afterwards is not counted.
        EXPECT_EQ(0u, fileServerCalls(peers));
    }
}

TEST_F(PioctlServers, TheEncryptionSwitch)
{
    std::string out;
    // Anyone may read the switch; the answer is one word.
    ASSERT_EQ(0, pioctl(kUser, 55, "", &out));
    EXPECT_EQ(0u, le32at(out, 0));
    EXPECT_EQ((char)0xab, out[4]);
    EXPECT_EQ(EPERM, pioctl(kUser, 56, le32(1)));
    // The values accepted are 0 and 1, and the input must be exactly one word, so the eight bytes
    // below are refused too.
    EXPECT_EQ(EINVAL, pioctl(kRoot, 56, le32(2)));
    EXPECT_EQ(EINVAL, pioctl(kRoot, 56, le32(1) + le32(0)));
    // Checked after all three refusals: none of them may have touched the switch.
    EXPECT_EQ(0, cryptall);
    ASSERT_EQ(0, pioctl(kRoot, 56, le32(1)));
    EXPECT_EQ(1, cryptall);
    ASSERT_EQ(0, pioctl(kUser, 55, "", &out));
    EXPECT_EQ(1u, le32at(out, 0));
    // Switched off again, which both tests that direction and leaves the global as it was found.
    ASSERT_EQ(0, pioctl(kRoot, 56, le32(0)));
    EXPECT_EQ(0, cryptall);
}

TEST_F(PioctlServers, BeforeTheResourceSetUpMostAnswerEio)
{
    yex_resourcesReady = 0;
    // Sent as the superuser, so the EIO cannot stand for a missing right.
    for (int i : {10, 42, 43, 46, 50, 51})
        EXPECT_EQ(EIO, pioctl(kRoot, i, std::string(64, '\0'))) << "'V' " << i;
    // Reading the encryption switch does not depend on the set-up and still succeeds with the flag
    // at 0.
    EXPECT_EQ(0, pioctl(kRoot, 55, ""));
}

} // namespace
