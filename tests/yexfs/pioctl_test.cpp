/* Control operations on files of the mounted file system: paths walked as
 * the program walks them (links followed or not, names outside the file
 * system), the ioctl on an open file, the system names that "@sys" takes,
 * and the path prefetch. The program is a task of uid 1000; the cell's
 * view is checked through its control commands. */
#include "tests/yexfs/fstest.h"

#include <fcntl.h>

#include <sstream>

#include "fsint/yexint.h"
#include "tests/yex/piobytes.h"
#include "yex/yex_pioctl.h"

namespace {

/* a control operation as the current task: its errno, the answer (up to
 * outSize bytes) in *out */
int pioctlPath(const char *path, unsigned cmd, const std::string &in, std::string *out, int follow = 1,
               int outSize = 2048)
{
    std::string inBuf = in;
    std::vector<char> outBuf((size_t)std::max(outSize, 1), (char)0xab);
    struct yex_ioctl b;
    b.in = (uint32_t)(uintptr_t)inBuf.data();
    b.out = (uint32_t)(uintptr_t)outBuf.data();
    b.in_size = (int16_t)in.size();
    b.out_size = (int16_t)outSize;
    long r = syscall137(20, (long)path, (long)cmd, (long)&b, follow);
    if (out)
        out->assign(outBuf.data(), (size_t)std::max(outSize, 0));
    return (int)-r;
}

/* the answer's words */
std::vector<uint32_t> words(const std::string &s, size_t n)
{
    std::vector<uint32_t> w(n);
    for (size_t i = 0; i < n; i++)
        w[i] = le32at(s, 4 * i);
    return w;
}

/* "ok VNODE UNIQUE ..." of the cell's stat */
std::pair<uint32_t, uint32_t> vnodeOf(const std::string &stat)
{
    std::istringstream in(stat);
    std::string ok;
    uint32_t vnode = 0, unique = 0;
    in >> ok >> vnode >> unique;
    return {vnode, unique};
}

}  // namespace

TEST_F(FsTest, ControlOperationsNameTheFileThePathWalkFinds)
{
    ASSERT_EQ(0, writeFile("/yex/f", "data"));
    ASSERT_EQ(0, prog([] { return lx_sys_mkdir("/yex/d", 0755); }));
    ASSERT_EQ(0, prog([] { return lx_sys_symlink("f", "/yex/link"); }));
    // a link out of the file system: followed, it names a file of another
    ASSERT_EQ(0, prog([] { return lx_sys_symlink("/cache", "/yex/out"); }));
    auto f = vnodeOf(cellNames("f")), d = vnodeOf(cellNames("d")), link = vnodeOf(cellNames("link")),
         out = vnodeOf(cellNames("out"));
    ASSERT_NE(0u, f.first);
    struct Case {
        const char *path;
        int follow;
        int code;
        std::pair<uint32_t, uint32_t> fid;
    } cases[] = {
        {"/yex/f", 1, 0, f},
        {"/yex/d", 1, 0, d},
        {"/yex/d/../f", 1, 0, f},
        {"/yex", 1, 0, {1, 1}},
        {"/yex/link", 1, 0, f},
        {"/yex/link", 0, 0, link},
        {"/yex/out", 0, 0, out},
        {"/yex/out", 1, EINVAL, {}},
        {"/cache", 1, EINVAL, {}},
        {"/yex/missing", 1, ENOENT, {}},
        {"/yex/f/x", 1, ENOTDIR, {}},
    };
    for (const Case &c : cases) {
        std::string fid, cellName, where;
        int code = prog([&] { return pioctlPath(c.path, YEX_VIOCTL(22), "", &fid, c.follow); });
        EXPECT_EQ(c.code, code) << c.path << " follow " << c.follow;
        EXPECT_EQ(c.code, prog([&] { return pioctlPath(c.path, YEX_VIOCTL(30), "", &cellName, c.follow); }))
            << c.path;
        EXPECT_EQ(c.code, prog([&] { return pioctlPath(c.path, YEX_VIOCTL(14), "", &where, c.follow); }))
            << c.path;
        if (c.code != 0)
            continue;
        EXPECT_EQ((std::vector<uint32_t>{1, CMSTART_ROOTVOL, c.fid.first, c.fid.second}), words(fid, 4)) << c.path;
        EXPECT_EQ(str0("test.cell"), cellName.substr(0, 10)) << c.path;
        // the volume's one server, then the end of the list
        EXPECT_EQ((std::vector<uint32_t>{cell->host, 0}), words(where, 2)) << c.path;
    }
    // The cell's name does not fit a 4-byte buffer: refused, nothing written.
    std::string small;
    EXPECT_EQ(EFAULT, prog([&] { return pioctlPath("/yex/f", YEX_VIOCTL(30), "", &small, 1, 4); }));
    EXPECT_EQ(std::string(4, (char)0xab), small);
    // No path: no file to name.
    EXPECT_EQ(EINVAL, prog([&] { return pioctlPath(nullptr, YEX_VIOCTL(30), "", &small); }));
}

TEST_F(FsTest, IoctlOnAnOpenFileAnswersItsCellStoresAndParameters)
{
    ASSERT_EQ(0, writeFile("/yex/f", "data"));
    ASSERT_EQ(0, prog([] { return lx_sys_mkdir("/yex/d", 0755); }));
    std::string params;
    ASSERT_EQ(0, prog([&] { return pioctlPath(nullptr, YEX_VIOCTL(49), "", &params, 1, 64); }));
    for (const char *path : {"/yex/f", "/yex/d"}) {
        long fd = prog([&] { return lx_sys_open(path, O_RDONLY, 0); });
        ASSERT_LE(0, fd) << path;
        struct Case {
            unsigned cmd;
            int outSize;
            long code;
            std::string answer; /* the bytes of the caller's buffer after the call */
        } cases[] = {
            {YEX_VIOCTL(3), 64, 0, str0("test.cell")},
            {YEX_VIOCTL(3), 10, 0, str0("test.cell")},
            {YEX_VIOCTL(3), 9, -EFAULT, ""},
            {YEX_VIOCTL(3), 0, 0, ""},
            {YEX_VIOCTL(49), 64, 0, params},
            {YEX_VIOCTL(49), 63, -EFAULT, ""},
            {YEX_VIOCTL(2), 64, -EINVAL, ""},
            {YEX_VIOCTL(22), 64, -EINVAL, ""},
            {YEX_CIOCTL(3), 64, -EINVAL, ""},
        };
        for (const Case &c : cases) {
            std::vector<char> buf(64, (char)0xab);
            struct yex_ioctl b = {0, (uint32_t)(uintptr_t)buf.data(), 0, (int16_t)c.outSize};
            long code = prog([&] { return lx_sys_ioctl((int)fd, c.cmd, (long)&b); });
            EXPECT_EQ(c.code, code) << path << " cmd " << std::hex << c.cmd << std::dec << " out " << c.outSize;
            std::string want = c.answer + std::string(64 - c.answer.size(), (char)0xab);
            EXPECT_EQ(want, std::string(buf.data(), buf.size())) << path << " cmd " << std::hex << c.cmd;
        }
        // An unreadable block reads as zeros: the cell's name goes nowhere.
        EXPECT_EQ(0, prog([&] { return lx_sys_ioctl((int)fd, YEX_VIOCTL(3), 16); }));
        prog([&] { return lx_sys_close((int)fd); });
    }

    // 'V' 1: the file's closes wait for its whole store again.
    std::string sb;
    ASSERT_EQ(0, prog([&] { return pioctlPath("/yex/f", YEX_VIOCTL(47), le32(8192) + le32(0xffffffff), &sb); }));
    ASSERT_EQ(8192u, le32at(sb, 0));
    std::string xs;
    ASSERT_EQ(0, prog([&] { return pioctlPath("/yex/f", YEX_VIOCTL(41), "", &xs); }));
    EXPECT_EQ(0u, le32at(xs, 4 * 29) & 0x40);
    long fd = prog([] { return lx_sys_open("/yex/f", O_RDWR, 0); });
    ASSERT_LE(0, fd);
    struct yex_ioctl b = {0, 0, 0, 0};
    EXPECT_EQ(0, prog([&] { return lx_sys_ioctl((int)fd, YEX_VIOCTL(1), (long)&b); }));
    ASSERT_EQ(0, prog([&] { return pioctlPath("/yex/f", YEX_VIOCTL(47), le32(0xffffffff) + le32(0xffffffff), &sb); }));
    EXPECT_EQ(0u, le32at(sb, 0));
    ASSERT_EQ(0, prog([&] { return pioctlPath("/yex/f", YEX_VIOCTL(41), "", &xs); }));
    EXPECT_EQ(0x40u, le32at(xs, 4 * 29) & 0x40);
    // and a write then reaches the cell by the time its close returns
    ASSERT_EQ(4, prog([&] { return lx_sys_write((int)fd, "more", 4); }));
    EXPECT_EQ(0, prog([&] { return lx_sys_close((int)fd); }));
    EXPECT_EQ(sumOf("more"), cellSum("f"));
}

TEST_F(FsTest, SystemNamesSetChooseTheEntryAtSysNames)
{
    ASSERT_EQ("ok", cell->cmd("mkdir " + std::to_string(CMSTART_ROOTVOL) + " sysA").substr(0, 2));
    ASSERT_EQ("ok", cell->cmd("mkdir " + std::to_string(CMSTART_ROOTVOL) + " sysB").substr(0, 2));
    ASSERT_EQ("ok", cell->cmd("mkfile " + std::to_string(CMSTART_ROOTVOL) + " sysA/which " + cell_HexOf("A")).substr(0, 2));
    ASSERT_EQ("ok", cell->cmd("mkfile " + std::to_string(CMSTART_ROOTVOL) + " sysB/which " + cell_HexOf("B")).substr(0, 2));
    auto names = [](const std::vector<std::string> &v) {
        std::string s = le32((uint32_t)v.size());
        for (const std::string &n : v)
            s += str0(n);
        return s;
    };
    struct task_struct *admin = lx_task_new("admin", 0, 0, nullptr, 0, nullptr);
    auto asAdmin = [admin](const std::string &in) {
        std::string out;
        int code;
        ktest::as_task(admin, [&] { code = pioctlPath(nullptr, YEX_VIOCTL(38), in, &out); });
        return code;
    };
    std::string before;
    ASSERT_EQ(0, prog([&] { return pioctlPath(nullptr, YEX_VIOCTL(38), le32(0), &before); }));
    ASSERT_LE(1u, le32at(before, 0)) << "the start-up's name";

    ASSERT_EQ(0, asAdmin(names({"sysA"})));
    std::string now;
    ASSERT_EQ(0, prog([&] { return pioctlPath(nullptr, YEX_VIOCTL(38), le32(0), &now); }));
    EXPECT_EQ(names({"sysA"}), now.substr(0, 4 + 5));
    EXPECT_EQ("A", readFile("/yex/@sys/which"));
    // A name that is not there: the next one is tried. The name already
    // found for "@sys" is not kept.
    ASSERT_EQ(0, asAdmin(names({"sysX", "sysB"})));
    EXPECT_EQ("B", readFile("/yex/@sys/which"));
    std::string fid, fidB;
    ASSERT_EQ(0, prog([&] { return pioctlPath("/yex/@sys", YEX_VIOCTL(22), "", &fid); }));
    ASSERT_EQ(0, prog([&] { return pioctlPath("/yex/sysB", YEX_VIOCTL(22), "", &fidB); }));
    EXPECT_EQ(fidB.substr(0, 16), fid.substr(0, 16));
    ASSERT_EQ(0, asAdmin(names({"sysA"})));
    EXPECT_EQ("A", readFile("/yex/@sys/which"));

    // Bad lists change nothing; an ordinary user may read the list, not set it.
    struct Bad {
        const char *what;
        std::string in;
        int code;
    } bad[] = {
        {"too many", le32(17) + [] { std::string s; for (int i = 0; i < 17; i++) s += str0("n" + std::to_string(i)); return s; }(), EINVAL},
        {"empty name", names({""}), EINVAL},
        {"dot", names({"."}), EINVAL},
        {"dot dot", names({"ok", ".."}), EINVAL},
        {"128 characters", names({std::string(128, 'x')}), EINVAL},
    };
    for (const Bad &c : bad)
        EXPECT_EQ(c.code, asAdmin(c.in)) << c.what;
    EXPECT_EQ(0, asAdmin(names({std::string(127, 'y')})));
    EXPECT_EQ(EACCES, prog([&] { return pioctlPath(nullptr, YEX_VIOCTL(38), names({"sysB"}), nullptr); }));
    EXPECT_EQ(EINVAL, prog([&] { return pioctlPath(nullptr, YEX_VIOCTL(38), names({".."}), nullptr); }))
        << "the names are checked first";
    ASSERT_EQ(0, prog([&] { return pioctlPath(nullptr, YEX_VIOCTL(38), le32(0), &now); }));
    EXPECT_EQ(names({std::string(127, 'y')}), now.substr(0, 4 + 128));
    lx_task_exit(admin);
}

TEST_F(FsTest, PrefetchFetchesTheFirstChunkSoTheNextReadStaysInTheCache)
{
    std::string vol = std::to_string(CMSTART_ROOTVOL);
    ASSERT_EQ("ok", cell->cmd("fill " + vol + " pf 20000 7").substr(0, 2));
    auto fetches = [this] { return cell->cmd("calls " + std::to_string(RXYEX_FETCHDATA)); };
    // the directory read first, so that the only fetch left is the file's
    long err = 1;
    statOf("/yex/pf", &err);
    ASSERT_EQ(0, err);
    std::string before = fetches();
    // the path as a tool hands it over: a buffer of its own
    std::vector<char> path(1024, 0);
    strcpy(path.data(), "/yex/pf");
    ASSERT_EQ(0, prog([&] { return pioctlPath(path.data(), YEX_VIOCTL(15), "", nullptr); }));
    // once the cell has the worker's call, the chunk is the worker's until
    // its data is in: a reader waits for it
    ASSERT_TRUE(waitUntil([&] { return fetches() != before; })) << "the worker's fetch";
    std::string after = fetches();
    EXPECT_EQ("ok " + std::to_string(std::stoi(before.substr(3)) + 1), after) << "one fetch, the file's";
    EXPECT_EQ(cell_Pattern(20000, 7), readFile("/yex/pf"));
    EXPECT_EQ(after, fetches()) << "the read found the chunk in the cache";
    EXPECT_EQ(EINVAL, prog([&] { return pioctlPath(nullptr, YEX_VIOCTL(15), "", nullptr); }));
}
