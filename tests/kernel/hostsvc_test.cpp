// System call 137 from the machine's processes, through the module host
// (yexhost -s) and the caller's library: a real host program on a real local
// socket, called from real processes with ids and groups of their own.
#include <cerrno>
#include <cstring>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <yexcall.h>
#include <yexcall_wire.h>

#include "caller.h"
#include "child.h"

namespace {

const uid_t NOBODY = 65534;

struct block {
    char *in, *out;
    int16_t in_size, out_size;
};

std::vector<gid_t> groups_now()
{
    int n = getgroups(0, nullptr);
    std::vector<gid_t> g((size_t)n);
    getgroups(n, g.data());
    return g;
}

bool has(const std::vector<gid_t> &g, gid_t v)
{
    for (gid_t x : g)
        if (x == v)
            return true;
    return false;
}

uint32_t pag_now()
{
    std::vector<gid_t> g = groups_now();
    uint32_t pag = 0;
    return yexcall_pag_of_groups(g.data(), (int)g.size(), &pag, nullptr, nullptr) ? pag : 0;
}

using childtest::in_child;

// in_child as uid (its gid the same) with these groups.
std::string as_user(uid_t uid, std::vector<gid_t> groups, const std::function<std::string()> &fn)
{
    return in_child([&] {
        if (setgroups(groups.size(), groups.data()) != 0)
            return std::string("setgroups: ") + strerror(errno);
        if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0))
            return std::string("setuid: ") + strerror(errno);
        return fn();
    });
}

#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            return std::string("failed: ") + #cond;                                                                    \
    } while (0)

class HostService : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/hostsvc.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        chmod(dir_.c_str(), 0755); // ordinary users reach the socket too
        sock_ = dir_ + "/syscall137";
        setenv(YEXCALL_SOCKET_ENV, sock_.c_str(), 1);
        host_ = yexcall_start_host(YEXHOST_PATH, YEX_MODULE_PATH, sock_.c_str());
        ASSERT_GT(host_, 0);
    }
    void TearDown() override
    {
        if (host_ > 0) {
            int st = yexcall_stop_host(host_);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the host ended with " << st;
        }
        unsetenv(YEXCALL_SOCKET_ENV);
        rmdir(dir_.c_str());
    }
    bool root() const { return geteuid() == 0; }

    std::string dir_, sock_;
    pid_t host_ = -1;
};

TEST(HostServiceAbsent, NoHostIsENOSYS)
{
    setenv(YEXCALL_SOCKET_ENV, "/nonexistent/syscall137", 1);
    EXPECT_EQ(syscall137(21, 0, 0, 0, 0), -ENOSYS);
    struct block b = {};
    EXPECT_EQ(syscall137(20, 0, 0x400C5603, (long)&b, 0), -ENOSYS);
    unsetenv(YEXCALL_SOCKET_ENV);
}

TEST_F(HostService, ModuleAnswersThroughTheHost)
{
    // The probe the SSH programs use: set token, no path, empty block.
    struct block b = {};
    EXPECT_EQ(syscall137(20, 0, 0x400C5603, (long)&b, 0), -EINVAL);
    // What the module did not write stays as the caller had it.
    char in[8] = {1, 2, 3, 4}, out[16];
    memset(out, 0xab, sizeof out);
    b = {in, out, (int16_t)sizeof in, (int16_t)sizeof out};
    syscall137(20, 0, 0x400C5608, (long)&b, 0);
    for (char c : out)
        EXPECT_EQ((unsigned char)c, 0xab);
    // An unreadable block reads as zeros: the same probe.
    EXPECT_EQ(syscall137(20, 0, 0x400C5603, 8, 0), -EINVAL);
    EXPECT_EQ(syscall137(99, 0, 0, 0, 0), -EINVAL);
    EXPECT_EQ(syscall137(30, 0, 0, 0, 0), -EINVAL); // not served here

    if (!root())
        GTEST_SKIP() << "the identity cases need root to become another user";
    // 28's queries are open to everyone; the rest only to the superuser,
    // whom the host takes from the socket, not from the request.
    EXPECT_EQ(as_user(NOBODY, {NOBODY}, [] {
                  int32_t r = 7;
                  CHECK(syscall137(28, 20, 0, (long)&r, 0) == 0);
                  CHECK(r == 0);
                  r = 7;
                  CHECK(syscall137(28, 42, 0x0100007f, (long)&r, 0) == -EPERM);
                  CHECK(r == 7);
                  CHECK(syscall137(28, 6, 0, 0, 0) == -EPERM);
                  return std::string();
              }),
              "");
    EXPECT_EQ(syscall137(28, 6, 0, 0, 0), -EINVAL); // root: start-up is the host's own
}

TEST_F(HostService, PagGivenToACallerStaysWithIt)
{
    if (!root())
        GTEST_SKIP() << "setting a process's groups needs root";
    EXPECT_EQ(as_user(0, {100, 5}, [] {
                  CHECK(syscall137(21, 0, 0, 0, 0) == 0);
                  uint32_t first = pag_now();
                  std::vector<gid_t> g = groups_now();
                  CHECK(first != 0 && (first >> 24) == 0x41);
                  CHECK(g.size() == 4 && has(g, 100) && has(g, 5));
                  // A second PAG takes the first one's place.
                  CHECK(syscall137(21, 0, 0, 0, 0) == 0);
                  uint32_t second = pag_now();
                  CHECK(second != 0 && second != first);
                  CHECK(groups_now().size() == 4);
                  // Children inherit it; new group lists keep it.
                  std::string inherited = in_child([second] {
                      CHECK(pag_now() == second);
                      return std::string();
                  });
                  if (!inherited.empty())
                      return "child: " + inherited;
                  gid_t seven = 7;
                  CHECK(setgroups(1, &seven) == 0);
                  CHECK(pag_now() == second && groups_now().size() == 3);
                  CHECK(setgroups(0, nullptr) == 0);
                  CHECK(pag_now() == second && groups_now().size() == 2);
                  CHECK(initgroups("root", 0) == 0);
                  CHECK(pag_now() == second && has(groups_now(), 0));
                  // A list that carries a PAG of its own keeps that one.
                  gid_t other[3] = {0x7f09, 0x8300, 9};
                  CHECK(setgroups(3, other) == 0);
                  CHECK(pag_now() == 0x41000009 && groups_now().size() == 3);
                  return std::string();
              }),
              "");
}

TEST_F(HostService, PagIsFoundByItsValues)
{
    if (!root())
        GTEST_SKIP() << "setting a process's groups needs root";
    // PAG 0x41000005 with its groups apart and the second one first: the
    // kernel sorts them anyway. A new PAG replaces exactly that pair.
    EXPECT_EQ(as_user(0, {0x7f05, 50, 0x8300}, [] {
                  CHECK(pag_now() == 0x41000005);
                  CHECK(syscall137(21, 0, 0, 0, 0) == 0);
                  std::vector<gid_t> g = groups_now();
                  CHECK(g.size() == 3 && has(g, 50) && !has(g, 0x7f05));
                  CHECK(pag_now() != 0 && pag_now() != 0x41000005);
                  return std::string();
              }),
              "");
}

TEST_F(HostService, CallerWhoCannotSetItsGroupsIsRefusedAPag)
{
    if (!root())
        GTEST_SKIP() << "needs root to become another user";
    EXPECT_EQ(as_user(NOBODY, {NOBODY}, [] {
                  CHECK(syscall137(21, 0, 0, 0, 0) == -EPERM);
                  CHECK(pag_now() == 0);
                  return std::string();
              }),
              "");
}

// A raw connection to the host, as a hostile or broken caller would use.
int raw_connect(const std::string &path)
{
    int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, path.c_str());
    if (connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// The host's answer to a message: its length, 0 when it closed without one.
ssize_t answer(int s, const std::vector<char> &msg)
{
    send(s, msg.data(), msg.size(), MSG_NOSIGNAL);
    char buf[256];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    close(s);
    return n;
}

std::vector<char> message(const struct yexcall_request &h, const std::string &tail = "")
{
    std::string m(reinterpret_cast<const char *>(&h), sizeof h);
    m += tail;
    return std::vector<char>(m.begin(), m.end());
}

TEST_F(HostService, RefusesMalformedRequests)
{
    struct yexcall_request good = {};
    good.magic = YEXCALL_MAGIC;
    good.version = YEXCALL_VERSION;
    good.code = 21;
    good.path_len = YEXCALL_PATH_NONE;
    ASSERT_GT(answer(raw_connect(sock_), message(good)), 0) << "a well-formed call is answered";

    struct yexcall_request h20 = good;
    h20.code = 20;
    struct {
        const char *what;
        std::vector<char> msg;
    } cases[] = {
        {"a short header", std::vector<char>(10, 0)},
        {"a wrong magic number", [&] { auto h = good; h.magic ^= 1; return message(h); }()},
        {"another version", [&] { auto h = good; h.version = 2; return message(h); }()},
        {"a path on code 21", [&] { auto h = good; h.path_len = 3; return message(h, "abc"); }()},
        {"result flags on code 20", [&] { auto h = h20; h.flags = 1; return message(h); }()},
        {"input shorter than in_size", [&] { auto h = h20; h.in_size = 8; h.in_len = 8; return message(h, "1234"); }()},
        {"in_len not in_size", [&] { auto h = h20; h.in_size = 4; h.in_len = 0; return message(h, "1234"); }()},
        {"a size past 16 bits", [&] { auto h = h20; h.out_size = 40000; h.out_len = 40000; return message(h); }()},
        {"a path with a NUL", [&] { auto h = h20; h.path_len = 3; return message(h, std::string("a\0b", 3)); }()},
        {"a path length below the marks", [&] { auto h = h20; h.path_len = -3; return message(h); }()},
        {"trailing bytes", message(good, "x")},
    };
    for (auto &c : cases)
        EXPECT_EQ(answer(raw_connect(sock_), c.msg), 0) << c.what;
    struct block b = {};
    EXPECT_EQ(syscall137(20, 0, 0x400C5603, (long)&b, 0), -EINVAL) << "the host serves on";
}

// One byte carrying one descriptor over a local socket.
struct fd_message {
    char byte = 0;
    struct iovec iov = {&byte, 1};
    char ctl[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr mh = {};
    fd_message()
    {
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
    }
};

TEST_F(HostService, RefusesAConnectionWhoseProcessIsGone)
{
    // A child connects and hands the connection over; once it is gone, the
    // credentials of the connection name no process.
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int s = raw_connect(sock_);
        fd_message m;
        struct cmsghdr *cm = CMSG_FIRSTHDR(&m.mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(cm), &s, sizeof s);
        _exit(sendmsg(sp[1], &m.mh, 0) == 1 ? 0 : 1);
    }
    fd_message m;
    ASSERT_EQ(recvmsg(sp[0], &m.mh, 0), 1);
    int st;
    waitpid(pid, &st, 0);
    close(sp[0]);
    close(sp[1]);
    int s;
    memcpy(&s, CMSG_DATA(CMSG_FIRSTHDR(&m.mh)), sizeof s);
    struct yexcall_request h = {};
    h.magic = YEXCALL_MAGIC;
    h.version = YEXCALL_VERSION;
    h.code = 21;
    h.path_len = YEXCALL_PATH_NONE;
    EXPECT_EQ(answer(s, message(h)), 0);
}

TEST(HostCaller, ReadsItsCallerFromProc)
{
    struct hostsvc_caller c;
    ASSERT_EQ(hostsvc_read_caller(getpid(), &c), 0);
    EXPECT_EQ(c.pid, getpid());
    EXPECT_EQ(c.ppid, getppid());
    EXPECT_EQ(c.uid, getuid());
    EXPECT_EQ(c.euid, geteuid());
    EXPECT_EQ(c.gid, getgid());
    EXPECT_EQ(c.groups, groups_now());
    EXPECT_EQ(hostsvc_parse_status("Pid:\t1\nPPid:\t0\nUid:\t0\t0\t0\nGid:\t0\t0\t0\t0\nGroups:\n", &c), -1);
    EXPECT_EQ(hostsvc_parse_status("Pid:\t1\nPPid:\t0\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n", &c), -1);
}

TEST(HostCaller, TaskGroupsPutThePagInFront)
{
    hostsvc_pags pags;
    gid_t g0, g1;
    struct {
        const char *what;
        std::vector<gid_t> groups;
        std::vector<gid_t> task;
    } cases[] = {
        {"no PAG", {5, 100}, {5, 100}},
        {"a sorted pair among others", {5, 0x7f01, 0x8300, 100}, {0x8300, 0x7f01, 5, 100}},
        // Both orders read as a PAG: without knowing it, the smaller first.
        {"a pair that reads both ways", {0x8300, 0x8301}, {0x8300, 0x8301}},
        {"ids in range that make no PAG", {0x3f00, 0x3f01}, {0x3f00, 0x3f01}},
    };
    for (auto &c : cases)
        EXPECT_EQ(hostsvc_task_groups(c.groups, pags, &g0, &g1), c.task) << c.what;

    // A pair this host made with the larger id first is read in that order.
    pags.issued(0x8301, 0x8300);
    EXPECT_EQ(hostsvc_task_groups({0x8300, 0x8301, 7}, pags, &g0, &g1), (std::vector<gid_t>{0x8301, 0x8300, 7}));
    EXPECT_EQ(g0, 0x8301u);
    EXPECT_EQ(g1, 0x8300u);

    std::vector<gid_t> many;
    for (gid_t i = 0; i < 40; i++)
        many.push_back(1000 + i);
    many.push_back(0x7f00);
    many.push_back(0x8300);
    std::vector<gid_t> task = hostsvc_task_groups(many, pags, &g0, &g1);
    ASSERT_EQ(task.size(), (size_t)HOSTSVC_NGROUPS);
    EXPECT_EQ(task[0], 0x8300u);
    EXPECT_EQ(task[1], 0x7f00u);
    EXPECT_EQ(task[2], 1000u);
}

TEST(HostCaller, PathsAreTheCallersOnTheMachine)
{
    struct {
        const char *cwd, *given, *kroot;
        int code;
        const char *path;
    } cases[] = {
        {"/home/u", "/yex/f", "/", 0, "/yex/f"},
        {"/home/u", "f", "/", 0, "/home/u/f"},
        {"/", "yex/f", "/", 0, "/yex/f"},
        {"/home/u", "../v/./f", "/", 0, "/home/u/../v/./f"}, // the kernel's walk reads the names
        {"", "f", "/", ENOENT, ""},
        {"/home/u", "", "/", ENOENT, ""},
        // a kernel whose name space is a part of the machine's
        {"/srv/k/yex", "f", "/srv/k", 0, "/yex/f"},
        {"/tmp", "/srv/k/yex/../yex/f", "/srv/k/", 0, "/yex/f"},
        {"/tmp", "/srv/k", "/srv/k", 0, "/"},
        {"/srv/k", "../k2/f", "/srv/k", EINVAL, ""},
        {"/tmp", "/srv/kx/f", "/srv/k", EINVAL, ""},
        {"/tmp", "/srv/k/../../etc/passwd", "/srv/k", EINVAL, ""},
    };
    for (auto &c : cases) {
        std::string out;
        EXPECT_EQ(hostsvc_join_path(c.cwd, c.given, c.kroot, &out), c.code) << c.cwd << " " << c.given;
        if (c.code == 0) {
            EXPECT_EQ(out, c.path) << c.cwd << " " << c.given;
        }
    }
    std::string out, name(4000, 'n');
    EXPECT_EQ(hostsvc_join_path("/" + std::string(200, 'd'), name, "/", &out), ENAMETOOLONG);

    // This process as a caller: its own directory, from /proc.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(hostsvc_caller_path(getpid(), "x", "/", &out), 0);
    EXPECT_EQ(out, std::string(cwd) + (std::string(cwd) == "/" ? "" : "/") + "x");
    ASSERT_EQ(hostsvc_caller_path(getpid(), "/abs", "/", &out), 0);
    EXPECT_EQ(out, "/abs");
}

} // namespace
