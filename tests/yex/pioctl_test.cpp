/* Control operations through system call 137 code 20: the token records
 * byte for byte, which PAG or uid sees a token, the size rules, every
 * index of the dispatch tables, the superuser's commands, cells and
 * aliases, system names, the settings, paths outside the file system and
 * the ioctl on an open file.  Each test runs in a process of its own (the
 * module's state is module-wide). */
#include "tests/kernel/ktest.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "yex/yex_daemon.h"
#include "yex/yex_pioctl.h"
#include "yex/yex_syscall.h"

namespace {

// Both environments register during static initialisation, in the order of their definitions, and
// googletest sets them up in that same order. This one therefore has to stay above ModuleEnv, so
// that its SetUp has run before the module is loaded. The pointer is kept because the path test
// needs its directory.
ktest::RootEnv *root_env = static_cast<ktest::RootEnv *>(testing::AddGlobalTestEnvironment(new ktest::RootEnv));

struct ModuleEnv : testing::Environment {
    void SetUp() override
    {
        // The module is loaded by a task with uid and gid 0, which exits once init_module has
        // returned. The ASSERT leaves only the lambda, so the task is given back even when loading
        // fails.
        struct task_struct *root = lx_task_new("insmod", 0, 0, nullptr, 0, nullptr);
        ktest::as_task(root, [] { ASSERT_EQ(init_module(), 0); });
        lx_task_exit(root);
    }
};
testing::Environment *module_env = testing::AddGlobalTestEnvironment(new ModuleEnv);

unsigned V(int i) { return YEX_VIOCTL(i); }
unsigned C(int i) { return YEX_CIOCTL(i); }

// The result is in network byte order, as the records and the cell host lists want it. The text
// must be a well-formed dotted address, since the return value of inet_pton is not looked at.
uint32_t A(const char *dotted)
{
    struct in_addr in;
    inet_pton(AF_INET, dotted, &in);
    return in.s_addr;
}

/* a process, and its calls of code 20 */
struct Proc : ktest::Proc {
    // The default is a single group on purpose: pag() needs two, so a new Proc has no PAG until
    // setpag() or a set-token call with the new-PAG flag gives it one.
    explicit Proc(uid_t uid, std::vector<gid_t> g = {100}, struct task_struct *parent = nullptr)
        : ktest::Proc(uid, g, parent)
    {
    }
    Proc(ktest::Fork f, struct task_struct *parent) : ktest::Proc(f, parent) {}
    // A PAG is encoded in the first two supplementary groups, so a process with fewer than two
    // cannot have one.
    uint32_t pag() const { return t->ngroups >= 2 ? yex_get_pag_from_groups(t->groups[0], t->groups[1]) : NOPAG; }
    /* code 20 with a block built here (i386 pointers) */
    long pioctl(unsigned com, const void *in, int in_size, void *out, int out_size, const char *path = nullptr,
                int follow = 0)
    {
        // Pointers are cut to 32 bits and sizes to 16, so the buffers must lie in the low 4 GB and
        // a size must stay within 32767. Negative sizes pass through unchanged, which some tests
        // rely on.
        struct yex_ioctl b = {(uint32_t)(uintptr_t)in, (uint32_t)(uintptr_t)out, (int16_t)in_size,
                              (int16_t)out_size};
        return run([&] { return syscall137(YEXCALL_PIOCTL, (long)path, (long)com, (long)&b, follow); });
    }
    long pioctl(unsigned com, const std::string &in, std::string *out = nullptr, int out_size = 2048)
    {
        // Filling the buffer with 0xab shows where a handler stopped writing: the byte after the
        // expected answer must still have that value. At least one byte is allocated, so data()
        // points at real memory even when out_size is 0 or less.
        std::vector<char> buf((size_t)(out_size > 0 ? out_size : 1), (char)0xab);
        long r = pioctl(com, in.data(), (int)in.size(), buf.data(), out_size);
        // The whole buffer is handed back whatever the call returned, so a test can also check
        // that a failed call wrote nothing.
        if (out)
            out->assign(buf.data(), buf.size());
        return r;
    }
};

/* runs fn as the superuser inside the module (holding its global lock, as
 * a caller of the cache manager does, unless fn is an entry that takes it) */
template <class F> void asRoot(F fn, bool glock = true)
{
    // Each call makes a task of its own and ends it afterwards. Pass glock as false when fn takes
    // the global lock itself, as for yex_StandInStart.
    struct task_struct *t = lx_task_new("root", 0, 0, nullptr, 0, nullptr);
    ktest::as_task(t, [&] {
        if (glock)
            YEX_GLOCK();
        // A failing ASSERT inside fn returns from fn alone, so the lock is still released and the
        // task still ends. The test itself then goes on, and must not count on what fn was to set
        // up.
        fn();
        if (glock)
            YEX_GUNLOCK();
    });
    lx_task_exit(t);
}

// The bytes are copied in the machine's order with no swap. An address from A() thus keeps its
// network order inside a record.
std::string le32(uint32_t v)
{
    return std::string(reinterpret_cast<const char *>(&v), 4);
}

// The string must hold at least four bytes from the given offset. Going through memcpy avoids a
// misaligned read, as a field may start at any offset.
uint32_t le32at(const std::string &s, size_t at)
{
    uint32_t v;
    memcpy(&v, s.data() + at, 4);
    return v;
}

std::string str0(const std::string &s)
{
    return s + std::string(1, '\0');
}

// The fields add up to 4 + 8 + 4 + 4 + 4 = 24 bytes, the length the records state in front of
// them. The start lies ten seconds back so that the token is already valid; tests vary the end to
// get a live or an expired one.
struct ClearToken clearToken(int32_t id, int32_t end, int32_t handle = 7)
{
    struct ClearToken ct;
    ct.AuthHandle = handle;
    memcpy(ct.HandShakeKey, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
    ct.TarnId = id;
    ct.BeginTimestamp = (int32_t)CURRENT_TIME - 10;
    ct.EndTimestamp = end;
    return ct;
}

// The bytes count up from the seed and wrap after 256, so a shifted or cut ticket does not compare
// equal. Another seed gives a ticket that can be told from the first.
std::string ticketOf(size_t n, char seed = 1)
{
    std::string t;
    for (size_t i = 0; i < n; i++)
        t.push_back((char)(seed + (char)i));
    return t;
}

std::string ctBytes(const struct ClearToken &ct)
{
    return std::string(reinterpret_cast<const char *>(&ct), sizeof ct);
}

/* the set-token record: the short form, or with flags and a cell */
std::string tokenRecord(const std::string &ticket, const struct ClearToken &ct, const char *cell = nullptr,
                        uint32_t flags = 0)
{
    // The short form takes L + 32 bytes for a ticket of L: two length words of 4 and the 24-byte
    // clear token. A 40-byte ticket gives 72. The flags travel only together with a cell name and
    // are dropped without one.
    std::string r = le32((uint32_t)ticket.size()) + ticket + le32(24) + ctBytes(ct);
    if (cell)
        r += le32(flags) + str0(cell);
    return r;
}

/* what get token gives back: the ticket padded to max(L, 56), 24, the
 * clear token, and in the indexed form the primary flag and the cell */
std::string tokenAnswer(const std::string &ticket, const struct ClearToken &ct, int primary = -1,
                        const char *cell = nullptr)
{
    // The length word holds the padded size, not the ticket's own. A 40-byte ticket is followed by
    // 16 zero bytes and announced as 56, for 88 bytes in all; one of 200 is left as it is and
    // gives 232.
    size_t r = ticket.size() > 56 ? ticket.size() : 56;
    std::string a = le32((uint32_t)r) + ticket + std::string(r - ticket.size(), '\0') + le32(24) + ctBytes(ct);
    if (primary >= 0)
        a += le32((uint32_t)primary) + str0(cell);
    return a;
}

// For get token, empty input asks for the primary token in the plain form, while a four-byte index
// asks for the indexed form.
const std::string kNoInput;

class Pioctl : public testing::Test {
  protected:
    void SetUp() override
    {
        // The counters are cleared first because a test compares an absolute count of tokens set.
        asRoot([] { yex_InitStats(); });
        // This makes test.cell the machine's own cell, number 1, which the tests look up by that
        // number and a token record without a cell name refers to.
        asRoot([] { ASSERT_EQ(0, yex_StandInStart("test.cell", A("127.0.0.2"))); }, false);
    }
    // SystemNames points this at a super_block of its own to look mounted; the pointer is cleared
    // so that nothing stays mounted after a test.
    void TearDown() override { yex_globalVFS = nullptr; }
    /* a cell of its own VL server */
    static void newCell(const char *name, const char *vl = "127.0.0.3")
    {
        // The slots after the first are zero, so the cell has a single VL server.
        uint32_t hosts[YEX_MAXCELLHOSTS] = {A(vl)};
        asRoot([&] { ASSERT_EQ(0, yex_NewCell(name, hosts, 0, nullptr, 0, 0, 0, nullptr)); });
    }
    /* the answer as far as the handler wrote it (the rest is 0xab) */
    static std::string upTo(const std::string &out, size_t n) { return out.substr(0, n); }
};

TEST_F(Pioctl, TokenRecordsRoundTripByteForByte)
{
    Proc u(1001);
    ASSERT_EQ(0, u.setpag());
    int32_t end = (int32_t)CURRENT_TIME + 3600;
    struct ClearToken ct = clearToken(1001, end, -1), ct999 = ct, ct2 = clearToken(1001, end);
    ct999.AuthHandle = 999;

    // The short form is a primary token for cell 1; the ticket comes back
    // padded to 56 bytes, AuthHandle -1 as 999.
    for (size_t len : {0, 40, 56, 200}) {
        std::string t = ticketOf(len);
        // Each pass replaces the token of the pass before, as PAG and cell are the same. After the
        // loop there is one record for cell 1, holding the 200-byte ticket.
        EXPECT_EQ(0, u.pioctl(V(3), tokenRecord(t, ct))) << len;
        std::string out;
        ASSERT_EQ(0, u.pioctl(V(8), kNoInput, &out)) << len;
        std::string want = tokenAnswer(t, ct999);
        EXPECT_EQ(want, upTo(out, want.size())) << len;
        EXPECT_EQ((char)0xab, out[want.size()]) << "nothing past the record";
    }

    // Another cell by name, flags 0: not primary while cell 1's token is.
    newCell("other.cell");
    // t1 is built again to equal the ticket of the last pass, which is what cell 1 still holds. t2
    // has 48 bytes and so comes back padded to 56.
    std::string t1 = ticketOf(200), t2 = ticketOf(48, 9);
    ASSERT_EQ(0, u.pioctl(V(3), tokenRecord(t2, ct2, "other.cell", 0)));
    std::string out;
    // by index, newest record first
    ASSERT_EQ(0, u.pioctl(V(8), le32(0), &out));
    std::string want = tokenAnswer(t2, ct2, 0, "other.cell");
    EXPECT_EQ(want, upTo(out, want.size()));
    EXPECT_EQ((char)0xab, out[want.size()]);
    ASSERT_EQ(0, u.pioctl(V(8), le32(1), &out));
    want = tokenAnswer(t1, ct999, 1, "test.cell");
    EXPECT_EQ(want, upTo(out, want.size()));
    EXPECT_EQ(EDOM, -u.pioctl(V(8), le32(2), &out));

    // Nonzero flags make the other cell primary.
    ASSERT_EQ(0, u.pioctl(V(3), tokenRecord(t2, ct2, "other.cell", 1)));
    ASSERT_EQ(0, u.pioctl(V(8), le32(0), &out));
    // The primary flag follows the length word, the padded ticket, the second length word and the
    // clear token: 4 + 56 + 4 + 24 = offset 88. For the 200-byte ticket two lines on it is at 232.
    EXPECT_EQ(1u, le32at(out, 4 + 56 + 28));
    ASSERT_EQ(0, u.pioctl(V(8), le32(1), &out));
    EXPECT_EQ(0u, le32at(out, 4 + 200 + 28));
    // Four sets in the loop and two for the other cell make six.
    EXPECT_EQ(6, yex_stats_cmfullperf[YEX_FULLPERF_TOKENS_SET]) << "every set is counted";

    // Unlog keeps the records but no token.
    ASSERT_EQ(0, u.pioctl(V(9), kNoInput));
    EXPECT_EQ(ENOTCONN, -u.pioctl(V(8), kNoInput, &out));
    // The two forms fail differently. The plain form finds a record without a usable token and
    // says ENOTCONN; the index counts just records that have tokens, so after unlog there is no
    // entry 0 and the answer is EDOM.
    EXPECT_EQ(EDOM, -u.pioctl(V(8), le32(0), &out));
    asRoot([&] {
        // The key is the PAG, not uid 1001, since the process took a PAG at the start. The record
        // found has to be given back with yex_PutUser.
        struct User *tu = yex_FindUser((int32_t)u.pag(), 1, 0);
        ASSERT_NE(nullptr, tu);
        EXPECT_EQ(-1, tu->vid);
        EXPECT_EQ(0, tu->ct.EndTimestamp);
        EXPECT_EQ(200, tu->stLen) << "the ticket stays until a new token or collection";
        yex_PutUser(tu, 0);
    });

    // A token past its end is refused and marked.
    ASSERT_EQ(0, u.pioctl(V(3), tokenRecord(t1, clearToken(1001, (int32_t)CURRENT_TIME - 1))));
    EXPECT_EQ(ENOTCONN, -u.pioctl(V(8), kNoInput, &out));
    asRoot([&] {
        struct User *tu = yex_FindUser((int32_t)u.pag(), 1, 0);
        EXPECT_EQ(UTokensBad | UNeedsReset, tu->states & (UTokensBad | UNeedsReset));
        yex_PutUser(tu, 0);
    });
}

TEST_F(Pioctl, ATokenBelongsToItsPagOrUid)
{
    int32_t end = (int32_t)CURRENT_TIME + 3600;
    Proc a(1001);
    ASSERT_EQ(0, a.setpag());
    ASSERT_EQ(0, a.pioctl(V(3), tokenRecord(ticketOf(40), clearToken(1001, end))));
    // The fork comes after setpag and the set, so the child starts with the PAG in its groups.
    Proc child(ktest::Fork::of, a.t);
    Proc otherPag(1001);
    ASSERT_EQ(0, otherPag.setpag());
    Proc noPag(1001), otherUid(1002);
    std::string out;
    EXPECT_EQ(0, child.pioctl(V(8), kNoInput, &out)) << "the PAG's children share it";
    // EDOM here means that this key has no record at all, in contrast to the ENOTCONN of a record
    // whose token is gone.
    EXPECT_EQ(EDOM, -otherPag.pioctl(V(8), kNoInput, &out));
    EXPECT_EQ(EDOM, -noPag.pioctl(V(8), kNoInput, &out)) << "the uid is another key";
    EXPECT_EQ(EDOM, -otherUid.pioctl(V(8), le32(0), &out));
    // nor does another key's unlog touch it
    EXPECT_EQ(0, otherPag.pioctl(V(9), kNoInput));
    EXPECT_EQ(0, a.pioctl(V(8), kNoInput, &out));

    // Without a PAG the uid is the key, for all its processes.
    ASSERT_EQ(0, noPag.pioctl(V(3), tokenRecord(ticketOf(40), clearToken(1001, end))));
    Proc sameUid(1001);
    EXPECT_EQ(0, sameUid.pioctl(V(8), kNoInput, &out));
    EXPECT_EQ(EDOM, -otherUid.pioctl(V(8), kNoInput, &out));
}

TEST_F(Pioctl, NewPagFlagGivesTheCallerAPagFirst)
{
    int32_t end = (int32_t)CURRENT_TIME + 3600;
    Proc shell(1001);
    // The tool stands for a log-in program started from a shell: a PAG given to the tool alone
    // would be lost to the shell when it ends.
    Proc tool(ktest::Fork::of, shell.t);
    ASSERT_EQ(NOPAG, tool.pag());
    std::string rec = tokenRecord(ticketOf(40), clearToken(1001, end), "test.cell", YEX_TOKEN_NEWPAG);
    ASSERT_EQ(0, tool.pioctl(V(3), rec));
    uint32_t pag = tool.pag();
    ASSERT_NE(NOPAG, pag);
    EXPECT_EQ(pag, shell.pag()) << "the parent gets the PAG too";
    std::string out;
    ASSERT_EQ(0, shell.pioctl(V(8), le32(0), &out));
    EXPECT_EQ(1u, le32at(out, 4 + 56 + 28)) << "the only token of its PAG is the primary one";
    Proc noPag(1001);
    EXPECT_EQ(EDOM, -noPag.pioctl(V(8), kNoInput, &out)) << "stored under the new PAG, not the uid";

    // A process acting as another user than its parent changes nothing.
    Proc daemon(0, {0});
    Proc child(ktest::Fork::of, daemon.t);
    // The ids are changed after the fork, so the child runs as 1002 under a parent that is still
    // 0. That mismatch is what makes the new-PAG request fail with EPERM.
    child.t->uid = child.t->euid = child.t->fsuid = 1002;
    EXPECT_EQ(EPERM, -child.pioctl(V(3), rec));
    EXPECT_EQ(NOPAG, child.pag());
    EXPECT_EQ(NOPAG, daemon.pag());
    EXPECT_EQ(EDOM, -child.pioctl(V(8), kNoInput, &out));
}

TEST_F(Pioctl, SetTokenRefusesBadRecords)
{
    Proc u(1001);
    struct ClearToken ct = clearToken(1001, (int32_t)CURRENT_TIME + 3600);
    std::string t = ticketOf(40);
    std::string shortForm = tokenRecord(t, ct);
    std::string withCell = tokenRecord(t, ct, "test.cell");
    // The sizes are chosen at the edges. With a 40-byte ticket the short form is 72 bytes, so 71
    // is one too few. "\1\0" is joined as a C string and adds one byte, giving 73. With flags and
    // "test.cell" the record has 72 + 4 + 10 = 86 bytes, and 85 leaves off the NUL.
    struct Case {
        const char *what;
        std::string in;
        int in_size; // -1: the record's size
        int err;
    } cases[] = {
        {"the probe: no path, an empty block", "", 0, EINVAL},
        {"a negative in_size reads nothing", shortForm, -5, EINVAL},
        {"a ticket of 2001 bytes", le32(2001) + shortForm.substr(4), -1, EINVAL},
        {"in_size below L + 32", shortForm, 71, EINVAL},
        {"a clear token of 23 bytes", le32(40) + t + le32(23) + ctBytes(ct), -1, EINVAL},
        {"part of a flags word", shortForm + "\1\0", -1, EINVAL},
        {"a cell name without its NUL", withCell, (int)withCell.size() - 1, EINVAL},
        {"a cell nobody knows, before start-up ends", tokenRecord(t, ct, "nowhere.cell"), -1, EIO},
        {"1350 bytes", shortForm + std::string(1350 - shortForm.size(), 'x'), -1, E2BIG},
    };
    for (const Case &c : cases) {
        // As -1 stands for the record's full size, the case of a negative in_size has to use
        // another value, -5.
        int n = c.in_size == -1 ? (int)c.in.size() : c.in_size;
        char out[16];
        EXPECT_EQ(c.err, -u.pioctl(V(3), c.in.data(), n, out, sizeof out)) << c.what;
    }
    ktest::BadPage bad;
    // A block of zeros has no input and in_size 0, so it ends like the probe in the first case.
    EXPECT_EQ(-EINVAL, u.run([&] { return syscall137(YEXCALL_PIOCTL, 0, V(3), (long)bad.bad(), 0); }))
        << "an unreadable block reads as zeros";
    // With start-up over, an unknown cell name is a final answer, ESRCH, where it was EIO before.
    yex_initState = 101;
    EXPECT_EQ(ESRCH, -u.pioctl(V(3), tokenRecord(t, ct, "nowhere.cell")));
    // This process took no PAG, so a record would be filed under its uid, 1001.
    asRoot([] { EXPECT_EQ(nullptr, yex_FindUser(1001, -1, 0)) << "no record made by a refusal"; });
}

TEST(PioctlNotStarted, MostHandlersAnswerEioBeforeStartUp)
{
    Proc u(1001);
    std::string out;
    for (int i : {3, 8, 9, 12, 26, 27, 31, 33, 35})
        EXPECT_EQ(EIO, -u.pioctl(V(i), kNoInput, &out)) << "'V' " << i;
    EXPECT_EQ(EIO, -u.pioctl(C(2), le32(0), &out));
    // the SSH programs then take the module for absent
    EXPECT_EQ(EIO, -u.pioctl(V(3), nullptr, 0, nullptr, 0));
    EXPECT_EQ(0, u.pioctl(V(17), kNoInput, &out));
    EXPECT_EQ(0, u.pioctl(V(49), kNoInput, &out));
    EXPECT_EQ(EACCES, -u.pioctl(V(36), kNoInput, &out)) << "the superuser test comes first here";
}

TEST_F(Pioctl, AnAnswerIsNeverCutShort)
{
    Proc u(1001);
    std::string t = ticketOf(40);
    ASSERT_EQ(0, u.pioctl(V(3), tokenRecord(t, clearToken(1001, (int32_t)CURRENT_TIME + 3600))));
    // A 40-byte ticket is padded to 56, so the answer has 88 bytes; a buffer of 87 must fail whole
    // and one of exactly 88 must do.
    const int answer = 4 + 56 + 4 + 24;
    std::string out;
    EXPECT_EQ(EFAULT, -u.pioctl(V(8), kNoInput, &out, answer - 1));
    EXPECT_EQ(std::string((size_t)answer - 1, (char)0xab), out) << "nothing written";
    EXPECT_EQ(0, u.pioctl(V(8), kNoInput, &out, answer));
    EXPECT_EQ(0, u.pioctl(V(8), kNoInput, &out, 1350)) << "a large buffer is no fault";
    EXPECT_EQ(0, u.pioctl(V(8), kNoInput, &out, 0)) << "out_size 0 wants nothing";
    char keep[4] = {1, 2, 3, 4};
    // A negative out_size is treated like 0: the call succeeds and leaves the buffer alone.
    EXPECT_EQ(0, u.pioctl(V(8), nullptr, 0, keep, -1));
    EXPECT_EQ(1, keep[0]);
    ktest::BadPage bad;
    EXPECT_EQ(0, u.pioctl(V(8), nullptr, 0, bad.bad(), 2048)) << "an unwritable buffer is skipped";

    // The longest ticket the limit lets in: its plain answer is 1349
    // bytes, the indexed one (flag and cell name) too long to give.
    std::string longest = ticketOf(PIOCTL_MAX_SIZE - 32);
    ASSERT_EQ(0, u.pioctl(V(3), tokenRecord(longest, clearToken(1001, (int32_t)CURRENT_TIME + 3600))));
    EXPECT_EQ(0, u.pioctl(V(8), kNoInput, &out, 4096));
    EXPECT_EQ(E2BIG, -u.pioctl(V(8), le32(0), &out, 4096));
}

TEST_F(Pioctl, EveryIndexOfBothTables)
{
    // As the superuser, with empty input and no file: the handler each
    // index reaches (those of a file answer EINVAL). 11 checks volume
    // names at the VL servers, which needs Rx (the test cell's tests have
    // it).
    Proc root(0, {0});
    // EINVAL is the default, and the indexes that answer otherwise are named below. A handler
    // added or changed in the table needs its entry here.
    std::vector<int> want(69, EINVAL);
    for (int i : {9, 10, 12, 17, 18, 21, 24, 27, 31, 32, 33, 40, 42, 44, 45, 47, 48, 49, 55, 57, 58, 59, 60, 61,
                  62, 63, 64, 65, 68})
        want[(size_t)i] = 0;
    want[43] = ENOENT; // server ranks from no start index
    want[8] = EDOM;    // get token: the caller has none
    want[35] = ENOENT; // cell status of ""
    want[36] = ENOENT;
    want[39] = ENODEV; // no exporter
    // The count of credentials in use must be the same after each call, on success and on error,
    // or a path through the dispatcher has leaked one.
    int inuse = ncreds_inuse;
    std::string out;
    for (int i = 0; i < 69; i++) {
        if (i == 11)
            continue;
        EXPECT_EQ(want[(size_t)i], -root.pioctl(V(i), kNoInput, &out)) << "'V' " << i;
        EXPECT_EQ(inuse, ncreds_inuse) << "'V' " << i << " released the credential";
    }
    EXPECT_EQ(EINVAL, -root.pioctl(C(0), kNoInput, &out));
    EXPECT_EQ(EINVAL, -root.pioctl(C(1), kNoInput, &out)) << "an alias without names";
    EXPECT_EQ(EINVAL, -root.pioctl(C(2), kNoInput, &out)) << "no index";
    // Here are the first index past the end of each table, two far past it, and two codes of
    // another letter. 'V' ^ 'X' is 0x0e, so the shifted XOR changes the letter in bits 8 to 15 and
    // leaves the index, which would be valid under 'V'.
    for (unsigned com : {V(69), V(99), C(3), C(99), (unsigned)YEX_VIOCTL(3) ^ (('V' ^ 'X') << 8),
                         (unsigned)YEX_VIOCTL(17) ^ (('V' ^ 'X') << 8)})
        EXPECT_EQ(EINVAL, -root.pioctl(com, kNoInput, &out)) << std::hex << com;
    EXPECT_EQ(0, root.pioctl(V(17) | 0xffff0000u, kNoInput, &out)) << "only the low 16 bits count";
    EXPECT_EQ(inuse, ncreds_inuse);
}

TEST_F(Pioctl, SharedStateIsTheSuperusersToChange)
{
    Proc u(1001);
    std::string out;
    // The record is complete and well formed, so the refusal can come only from the caller's uid.
    // It holds the magic word, eight addresses in 32 bytes, and three words before the name at 4 +
    // 32 + 12 = 48.
    std::string cell = le32(0x12345678) + le32(A("127.0.0.9")) + std::string(28, '\0') + le32(0) + le32(0) +
                       le32(0) + str0("mine.cell");
    EXPECT_EQ(EACCES, -u.pioctl(V(26), cell));
    EXPECT_EQ(EACCES, -u.pioctl(V(36), le32(0) + le32(0) + str0("test.cell")));
    EXPECT_EQ(EACCES, -u.pioctl(C(1), str0("mine") + str0("test.cell")));
    // The value is saved rather than assumed, as the test wants to see no change, whatever the
    // setting was.
    int32_t show = yex_showflags;
    EXPECT_EQ(EACCES, -u.pioctl(V(44), le32(0)));
    EXPECT_EQ(EACCES, -u.pioctl(V(48), kNoInput));
    EXPECT_EQ(EACCES, -u.pioctl(V(32), le32(A("10.1.2.3")), &out));
    EXPECT_EQ(EACCES, -u.pioctl(V(32), le32(0xffffffffu), &out));
    EXPECT_EQ(show, yex_showflags);
    EXPECT_EQ(0, yex_gcpags);
    EXPECT_EQ(0, yex_mariner);
    asRoot([] { EXPECT_EQ(nullptr, yex_GetCellByName2("mine.cell", 0, 0)); });
    asRoot([] { EXPECT_EQ(nullptr, yex_GetCellByName2("mine", 0, 0)); });
    // where notices go anyone may ask
    ASSERT_EQ(0, u.pioctl(V(32), le32(0), &out));
    // All ones in the answer means that notices are off; as input, the same value turns them off.
    EXPECT_EQ(0xffffffffu, le32at(out, 0));
}

TEST_F(Pioctl, CellsAndAliases)
{
    Proc root(0, {0});
    std::string out;
    // 8-address form: the name at offset 48. A port below 1024 is the
    // default's.
    std::string eight = le32(0x12345678) + le32(A("10.0.0.1")) + le32(A("10.0.0.2")) + std::string(24, '\0') +
                        le32(7777) + le32(100) + le32(0) + str0("eight.cell");
    ASSERT_EQ(0, root.pioctl(V(26), eight));
    // 13-address form, linked to the first.
    std::string thirteen = le32(0x12345678) + le32(A("10.0.1.1")) + std::string(48, '\0') + le32(0) + le32(0) +
                           le32(1) + str0("thirteen.cell") + str0("eight.cell");
    ASSERT_EQ(0, root.pioctl(V(26), thirteen));
    EXPECT_EQ(EINVAL, -root.pioctl(V(26), le32(0x12345679) + eight.substr(4))) << "the magic number";
    // A port that is too low is replaced by the default, but one that does not fit in 16 bits is
    // an error: 70000 is above 65535.
    std::string far = le32(0x12345678) + le32(A("10.0.0.1")) + std::string(28, '\0') + le32(70000) + le32(0) +
                      le32(0) + str0("far.cell");
    EXPECT_EQ(EINVAL, -root.pioctl(V(26), far)) << "a port past 16 bits";
    asRoot([] {
        struct Cell *e = yex_GetCellByName2("eight.cell", 0, 0);
        struct Cell *t = yex_GetCellByName2("thirteen.cell", 0, 0);
        ASSERT_TRUE(e && t);
        EXPECT_EQ(htons(7777), e->fsport);
        EXPECT_EQ(htons(YEX_VLPORT), e->vlport);
        // Both flags come from the module, as the record's own flag word was 0: CNoSUID is there
        // from the start, and CLinkedCell was added when thirteen.cell was linked to this cell.
        EXPECT_EQ(CNoSUID | CLinkedCell, e->states);
        EXPECT_EQ(e, t->lcellp);
        EXPECT_NE(nullptr, e->cellHosts[1]);
        EXPECT_EQ(nullptr, e->cellHosts[2]);
    });

    // Aliases: not over a real cell's name, whatever its case.
    EXPECT_EQ(EEXIST, -root.pioctl(C(1), str0("EIGHT.Cell") + str0("test.cell")));
    ASSERT_EQ(0, root.pioctl(C(1), str0("e8") + str0("eight.cell")));
    ASSERT_EQ(0, root.pioctl(C(2), le32(0), &out));
    // "e8" with its NUL is 3 bytes and "eight.cell" with its NUL is 11, together 14.
    EXPECT_EQ(str0("e8") + str0("eight.cell"), upTo(out, 14));
    EXPECT_EQ(EDOM, -root.pioctl(C(2), le32(1), &out));
    EXPECT_EQ(EINVAL, -root.pioctl(C(2), std::string(3, '\0'), &out));

    // The list: most recently used first, aliases left out; the VL
    // servers' addresses in network order.
    std::vector<std::string> names;
    // The list has no count, so a caller asks for index after index until EDOM marks its end.
    for (uint32_t n = 0;; n++) {
        long r = root.pioctl(V(27), le32(n), &out);
        if (r != 0) {
            EXPECT_EQ(EDOM, -r);
            break;
        }
        // The name sits behind eight address slots of 4 bytes.
        names.push_back(out.c_str() + 32);
        if (names.back() == "eight.cell") {
            std::string hosts = le32(A("10.0.0.1")) + le32(A("10.0.0.2"));
            std::string got = out.substr(0, 8);
            // The hosts are kept by rank, which this test does not set, so either order is
            // accepted.
            EXPECT_TRUE(got == hosts || got == le32(A("10.0.0.2")) + le32(A("10.0.0.1"))) << "sorted by rank";
            EXPECT_EQ(std::string(24, '\0'), out.substr(8, 24));
            EXPECT_EQ((char)0xab, out[32 + 11]) << "out size 32 + name + NUL";
        }
    }
    EXPECT_EQ((std::vector<std::string>{"thirteen.cell", "eight.cell", "test.cell"}), names);

    // Cell flags, through an alias too; the no-setuid flag set and cleared.
    ASSERT_EQ(0, root.pioctl(V(35), str0("e8"), &out));
    EXPECT_EQ((uint32_t)(CNoSUID | CLinkedCell), le32at(out, 0));
    ASSERT_EQ(0, root.pioctl(V(36), le32(0) + le32(0) + str0("eight.cell")));
    ASSERT_EQ(0, root.pioctl(V(35), str0("eight.cell"), &out));
    // The word passed was 0, yet CLinkedCell survives: of these two flags the caller can change
    // just CNoSUID.
    EXPECT_EQ((uint32_t)CLinkedCell, le32at(out, 0));
    ASSERT_EQ(0, root.pioctl(V(36), le32(CNoSUID) + le32(0) + str0("eight.cell")));
    ASSERT_EQ(0, root.pioctl(V(35), str0("eight.cell"), &out));
    EXPECT_EQ((uint32_t)(CNoSUID | CLinkedCell), le32at(out, 0));
    EXPECT_EQ(ENOENT, -root.pioctl(V(36), le32(0) + le32(0) + str0("nowhere")));

    // The machine's own cell.
    ASSERT_EQ(0, root.pioctl(V(31), kNoInput, &out));
    EXPECT_EQ(str0("test.cell"), upTo(out, 10));
    EXPECT_EQ((char)0xab, out[10]);
}

TEST_F(Pioctl, UserCellAndAuthenticationCheck)
{
    Proc u(1001);
    ASSERT_EQ(0, u.setpag());
    std::string out;
    ASSERT_EQ(0, u.pioctl(V(33), kNoInput, &out));
    EXPECT_EQ('\0', out[0]) << "no primary token: an empty name";
    EXPECT_EQ((char)0xab, out[1]);
    ASSERT_EQ(0, u.pioctl(V(12), kNoInput, &out));
    // The call itself succeeds; the verdict is an errno value in the answer, EACCES for no usable
    // tokens and 0 for having them.
    EXPECT_EQ((uint32_t)EACCES, le32at(out, 0));
    EXPECT_EQ((char)0xab, out[4]);

    newCell("other.cell");
    ASSERT_EQ(0, u.pioctl(V(3), tokenRecord(ticketOf(40), clearToken(1001, (int32_t)CURRENT_TIME + 3600),
                                             "other.cell", 1)));
    ASSERT_EQ(0, u.pioctl(V(33), kNoInput, &out));
    EXPECT_EQ(str0("other.cell"), upTo(out, 11));
    ASSERT_EQ(0, u.pioctl(V(3), tokenRecord(ticketOf(40), clearToken(1001, (int32_t)CURRENT_TIME + 3600))));
    ASSERT_EQ(0, u.pioctl(V(12), kNoInput, &out));
    EXPECT_EQ(0u, le32at(out, 0));

    // Tokens marked bad while a connection made with them is around.
    struct Conn conn;
    memset(&conn, 0, sizeof conn);
    struct srvAddr *sa = nullptr;
    asRoot([&] {
        struct User *tu = yex_FindUser((int32_t)u.pag(), 1, 0);
        tu->states |= UTokensBad;
        conn.user = tu;
        yex_PutUser(tu, 0);
        sa = yex_rootcell->cellHosts[0]->addr;
        conn.next = sa->conns;
        sa->conns = &conn;
    });
    ASSERT_EQ(0, u.pioctl(V(12), kNoInput, &out));
    EXPECT_EQ((uint32_t)EACCES, le32at(out, 0));
    asRoot([&] { sa->conns = conn.next; });
    ASSERT_EQ(0, u.pioctl(V(12), kNoInput, &out));
    EXPECT_EQ(0u, le32at(out, 0)) << "bad tokens, no connection: still has tokens";
}

TEST_F(Pioctl, SystemNames)
{
    Proc root(0, {0}), u(1001);
    std::string out;
    EXPECT_EQ(EINVAL, -root.pioctl(V(38), le32(0), &out)) << "not mounted";
    static struct super_block mounted;
    yex_globalVFS = &mounted;
    ASSERT_EQ(0, u.pioctl(V(38), le32(0), &out)) << "anyone may read them";
    // The count takes 4 bytes and the 12-character name with its NUL 13, so 17 in all. A count of
    // 0 in the request means read, not set.
    EXPECT_EQ(le32(1) + str0("i386_linux24"), upTo(out, 17));
    EXPECT_EQ((char)0xab, out[17]);

    struct Case {
        const char *what;
        std::string in;
    } bad[] = {
        {"17 names", le32(17) + std::string(17 * 2, '\0')},
        {"an empty name", le32(1) + str0("")},
        {"a dot", le32(1) + str0(".")},
        {"two dots", le32(2) + str0("ok") + str0("..")},
        {"128 characters", le32(1) + str0(std::string(128, 'a'))},
    };
    for (const Case &c : bad) {
        EXPECT_EQ(EINVAL, -root.pioctl(V(38), c.in)) << c.what;
        // The ordinary user gets EINVAL as well, not EACCES. A valid list from the same user,
        // below, does reach the superuser test.
        EXPECT_EQ(EINVAL, -u.pioctl(V(38), c.in)) << c.what << ": the names are checked first";
    }
    // The second name has 127 characters, the longest that passes, as 128 is refused above.
    std::string two = le32(2) + str0("amd64_x") + str0(std::string(127, 'b'));
    EXPECT_EQ(EACCES, -u.pioctl(V(38), two));
    ASSERT_EQ(0, root.pioctl(V(38), two));
    ASSERT_EQ(0, u.pioctl(V(38), le32(0), &out));
    EXPECT_EQ(two, upTo(out, two.size()));
    EXPECT_EQ(2, yex_sysnamecount);

    // A request on an exporter's behalf goes to the exporter; there is none.
    Proc exported(1001, {100});
    // The file system gid alone marks the request as an exporter's. The same read by an ordinary
    // process succeeded just before.
    exported.t->fsgid = YEX_EXPORTER_GID;
    EXPECT_EQ(EINVAL, -exported.pioctl(V(38), le32(0), &out));
}

TEST_F(Pioctl, SettingsAndStartUpParameters)
{
    Proc root(0, {0});
    std::string out;
    // activity notices: on for a host, asked, off
    ASSERT_EQ(0, root.pioctl(V(32), le32(A("10.1.2.3")), &out));
    // The answer carries the setting from before the call, so the old value comes back even when a
    // new one is set.
    EXPECT_EQ(0xffffffffu, le32at(out, 0)) << "they were off";
    EXPECT_EQ((char)0xab, out[4]);
    EXPECT_EQ(1, yex_mariner);
    ASSERT_EQ(0, root.pioctl(V(32), le32(0), &out));
    EXPECT_EQ(A("10.1.2.3"), le32at(out, 0));
    ASSERT_EQ(0, root.pioctl(V(32), le32(0xffffffffu), &out));
    EXPECT_EQ(A("10.1.2.3"), le32at(out, 0));
    EXPECT_EQ(0, yex_mariner);

    ASSERT_EQ(0, root.pioctl(V(44), le32(GAGUSER)));
    EXPECT_EQ(GAGUSER, yex_showflags);
    ASSERT_EQ(0, root.pioctl(V(48), kNoInput));
    EXPECT_EQ(YEX_GCPAGS_OFF, yex_gcpags);

    // Nonzero values are put in so that the comparison below cannot pass on a block of zeros.
    cm_initParams.version = 1;
    cm_initParams.chunkFiles = 100;
    cm_initParams.cacheBlocks = 10000;
    cm_initParams.flags = YEX_CONFIG_MEMCACHE;
    ASSERT_EQ(0, root.pioctl(V(49), kNoInput, &out));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&cm_initParams), 64), upTo(out, 64));
    EXPECT_EQ((char)0xab, out[64]);

    // The exporter's type goes in the top byte of the word. With no exporter registered, a valid
    // type still gives ENODEV.
    EXPECT_EQ(ENODEV, -root.pioctl(V(39), le32((uint32_t)YEX_EXP_TYPE1_NAMED << 24)));
}

TEST_F(Pioctl, PathsOutsideTheFileSystem)
{
    // The files are made under this directory, but the calls name them as "/f" and so on: the
    // module's path walk takes the directory for its root.
    std::string dir = root_env->dir;
    ASSERT_FALSE(dir.empty());
    chmod(dir.c_str(), 0755); // an ordinary user walks it
    std::ofstream(dir + "/f") << "x";
    // The target does not exist, so the result shows whether the link was followed: ENOENT if it
    // was, EINVAL if the link itself was the target.
    ASSERT_EQ(0, symlink("missing", (dir + "/dangling").c_str()));
    Proc u(1001);
    char out[8];
    int inuse = ncreds_inuse;
    EXPECT_EQ(0, u.pioctl(V(17), nullptr, 0, out, 0)) << "no path: no target";
    EXPECT_EQ(EINVAL, -u.pioctl(V(17), nullptr, 0, out, 0, "/f")) << "a file of another file system";
    EXPECT_EQ(EINVAL, -u.pioctl(V(17), nullptr, 0, out, 0, "/")) << "a directory of another file system";
    EXPECT_EQ(ENOENT, -u.pioctl(V(17), nullptr, 0, out, 0, "/nothing"));
    EXPECT_EQ(ENOENT, -u.pioctl(V(17), nullptr, 0, out, 0, "/dangling", 1)) << "the link followed";
    EXPECT_EQ(EINVAL, -u.pioctl(V(17), nullptr, 0, out, 0, "/dangling", 0)) << "the link itself";
    EXPECT_EQ(EINVAL, -u.pioctl(V(30), nullptr, 0, out, 0)) << "cell of a file without a file";
    ktest::BadPage bad;
    EXPECT_EQ(EFAULT, -u.pioctl(V(17), nullptr, 0, out, 0, static_cast<const char *>(bad.bad())));
    EXPECT_EQ(EINVAL, -u.pioctl(V(99), nullptr, 0, out, 0, "/f"));
    // The missing path would give ENOENT if it were looked up, so EINVAL proves that the code is
    // checked first.
    EXPECT_EQ(EINVAL, -u.pioctl(V(99), nullptr, 0, out, 0, "/nothing")) << "refused before any lookup";
    // In the same way, EWOULDBLOCK in place of ENOENT shows that the missing path was not looked
    // up.
    EXPECT_EQ(EWOULDBLOCK, -u.pioctl(V(15), nullptr, 0, out, 0, "/nothing"))
        << "the prefetch comes before lookup (and no worker is free)";
    EXPECT_EQ(EINVAL, -u.pioctl(V(15), nullptr, 0, out, 0)) << "a prefetch of no path";
    EXPECT_EQ(inuse, ncreds_inuse) << "every path releases the credential";
}

TEST_F(Pioctl, IoctlOnAnOpenFile)
{
    struct inode other, ours;
    memset(&other, 0, sizeof other);
    memset(&ours, 0, sizeof ours);
    // The operations table is what tells an inode of this file system from another; the rest of
    // both inodes stays zero.
    ours.i_op = &yex_file_iops;
    cm_initParams.version = 1;
    cm_initParams.dataEntries = 77;
    char out[80];
    // The helper refills out before each call, so one call's answer cannot pass for the next
    // one's. Without arg it passes its own block, and a nonzero arg replaces that, for the
    // unreadable page.
    auto ioctl = [&](struct inode *ip, unsigned com, int out_size, long arg = 0) {
        struct yex_ioctl b = {0, (uint32_t)(uintptr_t)out, 0, (int16_t)out_size};
        memset(out, 0xab, sizeof out);
        long r = 0;
        asRoot([&] { r = yex_xioctl(ip, nullptr, com, arg ? arg : (long)&b); });
        return r;
    };
    EXPECT_EQ(0, ioctl(&other, V(49), 64)) << "another file system's file: nothing done";
    EXPECT_EQ((char)0xab, out[0]);
    EXPECT_EQ(-EINVAL, ioctl(&ours, YEX_VIOCTL(49) ^ (('V' ^ 'X') << 8), 64));
    EXPECT_EQ(-EINVAL, ioctl(&ours, V(2), 64));
    // The answer has 64 bytes, so a buffer of 63 is refused whole instead of being partly filled.
    EXPECT_EQ(-EFAULT, ioctl(&ours, V(49), 63));
    EXPECT_EQ(0, ioctl(&ours, V(49), 64));
    EXPECT_EQ(0, memcmp(out, &cm_initParams, 64));
    EXPECT_EQ((char)0xab, out[64]);
    ktest::BadPage bad;
    // Zeros mean out_size 0, which is less than the 64 bytes needed, hence EFAULT. The system call
    // differs here: there, an out_size of 0 means that no answer is wanted, and the call succeeds.
    EXPECT_EQ(-EFAULT, ioctl(&ours, V(49), 64, (long)bad.bad())) << "an unreadable block reads as zeros";
}

} // namespace
