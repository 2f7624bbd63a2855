/* Control operations from the machine's other processes: the module host
 * (yexhost -s) holds the cache manager started by the stand-in cache
 * daemon and "yex" mounted on a directory of this machine; real processes
 * of other ids, with the caller's library, get a PAG, set and read their
 * tokens and name files in the mount by the paths they see. */
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <yexcall.h>

#include "tests/cell/cell_ctl.h"
#include "tests/cell/cellproc.h"
#include "tests/kernel/child.h"
#include "tests/yex/piobytes.h"

namespace {

const uint32_t ROOTVOL = 536870912u;
const unsigned V_GETFID = 0x400C5616, V_WHEREIS = 0x400C560E, V_FILECELL = 0x400C561E, V_SETTOKEN = 0x400C5603,
               V_GETTOKEN = 0x400C5608, V_UNLOG = 0x400C5609;

using childtest::in_child;

/* a child's account of what went wrong ("" when nothing did) */
#define EXPECT_NO_FAILURE_IN(...)                                                                                      \
    do {                                                                                                               \
        std::string what_failed = (__VA_ARGS__);                                                                       \
        EXPECT_EQ("", what_failed);                                                                                    \
    } while (0)

#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            return std::string("failed: ") + #cond;                                                                    \
    } while (0)

/* the caller's block: its own pointers (this build's are the module's) */
struct block {
    char *in, *out;
    int16_t in_size, out_size;
};

/* a control operation: the result (-errno), the answer in *out */
long pioctl(const char *path, unsigned cmd, const std::string &in, std::string *out, int follow = 1)
{
    std::string inBuf = in;
    std::vector<char> outBuf(2048, 0);
    struct block b = {inBuf.empty() ? nullptr : &inBuf[0], outBuf.data(), (int16_t)in.size(), (int16_t)outBuf.size()};
    long r = syscall137(20, (long)path, (long)cmd, (long)&b, follow);
    if (out)
        out->assign(outBuf.data(), outBuf.size());
    return r;
}

/* a process of uid (its gid the same), with a PAG first when asked */
std::string as_user(uid_t uid, bool pag, const std::function<std::string()> &fn)
{
    return in_child([&] {
        gid_t none[1] = {(gid_t)uid};
        if (setgroups(1, none) != 0)
            return std::string("setgroups: ") + strerror(errno);
        if (pag && syscall137(21, 0, 0, 0, 0) != 0)
            return std::string("no PAG");
        if (setgid(uid) != 0 || setuid(uid) != 0)
            return std::string("setuid: ") + strerror(errno);
        return fn();
    });
}

std::string unhexOf(const std::string &h)
{
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += (char)strtoul(h.substr(i, 2).c_str(), nullptr, 16);
    return s;
}

std::string fidWords(uint32_t vnode, uint32_t unique)
{
    return le32(1) + le32(ROOTVOL) + le32(vnode) + le32(unique);
}

class HostMount : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the host mounts and the callers change their ids: both need root";
        char tmpl[] = "/tmp/yexhostfs.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        chmod(dir_.c_str(), 0755);
        ASSERT_TRUE(cell_.start({"--volume", "root.cell:536870912"}));
        std::string vol = std::to_string(ROOTVOL);
        for (const char *c : {"mkdir VOL pub", "mkfile VOL pub/f 6869", "mkdir VOL priv", "mkfile VOL priv/f 6869"}) {
            std::string line = c;
            line.replace(line.find("VOL"), 3, vol);
            ASSERT_EQ("ok", cell_.cmd(line).substr(0, 2)) << line;
        }
        // the private directory: all rights for user 1000's tickets, none for anyone else
        ASSERT_EQ("ok", cell_.cmd("rights " + vol + " priv 0 1000=127").substr(0, 2));
        pubF_ = vnodeOf("pub/f");
        privF_ = vnodeOf("priv/f");

        mkdir((dir_ + "/cache").c_str(), 0700);
        mkdir((dir_ + "/yex").c_str(), 0755);
        char dotted[32];
        snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", cell_.host & 255, (cell_.host >> 8) & 255,
                 (cell_.host >> 16) & 255, cell_.host >> 24);
        std::ofstream(dir_ + "/yexd.conf") << "cachedir " << dir_ << "/cache\nblocks 20000\nfiles 200\n"
                                           << "rootvolume root.cell\ncell test.cell " << dotted << "\n";
        sock_ = dir_ + "/syscall137";
        setenv(YEXCALL_SOCKET_ENV, sock_.c_str(), 1);
        std::string conf = dir_ + "/yexd.conf", mnt = dir_ + "/yex";
        const char *more[] = {"-f", conf.c_str(), "-M", mnt.c_str(), nullptr};
        host_ = yexcall_start_host_with(YEXHOST_PATH, YEX_MODULE_PATH, sock_.c_str(), more);
        ASSERT_GT(host_, 0) << "the host did not start";
    }
    void TearDown() override
    {
        if (host_ > 0) {
            int st = yexcall_stop_host(host_);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
                << "the host's unmount, shutdown and unload: status " << st;
        }
        unsetenv(YEXCALL_SOCKET_ENV);
        cell_.stop();
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }

    std::string vnodeOf(const std::string &path)
    {
        std::istringstream in(cell_.cmd("stat " + std::to_string(ROOTVOL) + " " + path));
        std::string ok;
        uint32_t vnode = 0, unique = 0;
        in >> ok >> vnode >> unique;
        return fidWords(vnode, unique);
    }

    /* the token record of a ticket the cell made for uid (the short form:
     * the primary cell) */
    std::string tokenFor(uint32_t uid, std::string *ticket)
    {
        const std::string session = "\x52\x61\x7e\x01\x9c\x33\xd4\x08";
        uint32_t now = (uint32_t)time(nullptr);
        std::string answer =
            cell_.cmd("ticket " + std::to_string(uid) + " " + std::to_string(now + 3600) + " " + cell_HexOf(session));
        *ticket = answer.size() > 3 ? unhexOf(answer.substr(3)) : "";
        std::string clear = le32(1) + session + le32(uid) + le32(now - 60) + le32(now + 3600);
        return le32((uint32_t)ticket->size()) + *ticket + le32(24) + clear;
    }

    std::string path(const std::string &rel) const { return dir_ + "/" + rel; }

    std::string dir_, sock_, pubF_, privF_;
    TestCell cell_;
    pid_t host_ = -1;
};

TEST_F(HostMount, ACallerWithAPagSetsItsTokenAndNamesFilesInTheMount)
{
    std::string ticket, token = tokenFor(1000, &ticket);
    ASSERT_EQ(64u, ticket.size());
    std::string priv = path("yex/priv/f"), pub = path("yex/pub/f"), top = dir_;
    EXPECT_NO_FAILURE_IN(as_user(1000, true, [&] {
                  std::string out;
                  // no token yet: the private file is not this user's to see
                  CHECK(pioctl(priv.c_str(), V_GETFID, "", &out) == -EACCES);
                  CHECK(pioctl(pub.c_str(), V_GETFID, "", &out) == 0);
                  CHECK(out.substr(0, 16) == pubF_);
                  CHECK(pioctl(nullptr, V_SETTOKEN, token, nullptr) == 0);
                  // read back by index: R = 64, the ticket, 24, the clear
                  // token, primary, the cell
                  CHECK(pioctl(nullptr, V_GETTOKEN, le32(0), &out) == 0);
                  CHECK(out.substr(0, 4 + 64 + 4 + 24) == token.substr(0, 4 + 64 + 4 + 24));
                  CHECK(le32at(out, 96) == 1);
                  CHECK(out.substr(100, 10) == str0("test.cell"));
                  CHECK(pioctl(nullptr, V_GETTOKEN, le32(1), &out) == -EDOM);
                  // with the token the cell lets this user in
                  CHECK(pioctl(priv.c_str(), V_GETFID, "", &out) == 0);
                  CHECK(out.substr(0, 16) == privF_);
                  CHECK(pioctl(priv.c_str(), V_FILECELL, "", &out) == 0);
                  CHECK(out.substr(0, 10) == str0("test.cell"));
                  CHECK(pioctl(priv.c_str(), V_WHEREIS, "", &out) == 0);
                  CHECK(le32at(out, 0) == cell_.host && le32at(out, 4) == 0);
                  // relative paths start where this process stands on the machine
                  CHECK(chdir(top.c_str()) == 0);
                  CHECK(pioctl("yex/priv/f", V_GETFID, "", &out) == 0);
                  CHECK(out.substr(0, 16) == privF_);
                  // the mount point is a directory of the machine, the mount over it
                  CHECK(chdir("yex") == 0);
                  CHECK(pioctl("pub/f", V_GETFID, "", &out) == 0);
                  CHECK(out.substr(0, 16) == pubF_);
                  CHECK(pioctl("./pub/../priv/f", V_GETFID, "", &out) == 0);
                  CHECK(out.substr(0, 16) == privF_);
                  CHECK(pioctl("nothing", V_GETFID, "", &out) == -ENOENT);
                  // the directory above the mount is this machine's: not a file of the file system
                  CHECK(pioctl(top.c_str(), V_GETFID, "", &out) == -EINVAL);
                  // unlog: the token and what it let this user see are gone
                  CHECK(pioctl(nullptr, V_UNLOG, "", nullptr) == 0);
                  CHECK(pioctl(nullptr, V_GETTOKEN, "", &out) == -ENOTCONN);
                  CHECK(pioctl(priv.c_str(), V_GETFID, "", &out) == -EACCES);
                  return std::string();
              }));
    // Another user in a PAG of its own sees none of it.
    std::string ticket2, token2 = tokenFor(1001, &ticket2);
    EXPECT_NO_FAILURE_IN(as_user(1001, true, [&] {
                  std::string out;
                  CHECK(pioctl(nullptr, V_GETTOKEN, le32(0), &out) == -EDOM);
                  CHECK(pioctl(priv.c_str(), V_GETFID, "", &out) == -EACCES);
                  CHECK(pioctl(nullptr, V_SETTOKEN, token2, nullptr) == 0);
                  CHECK(pioctl(nullptr, V_GETTOKEN, le32(0), &out) == 0);
                  CHECK(out.substr(4, 64) == ticket2);
                  CHECK(pioctl(nullptr, V_GETTOKEN, le32(1), &out) == -EDOM);
                  // its own token gives it no rights in the private directory
                  CHECK(pioctl(priv.c_str(), V_GETFID, "", &out) == -EACCES);
                  CHECK(pioctl(pub.c_str(), V_GETFID, "", &out) == 0);
                  return std::string();
              }));
}

TEST_F(HostMount, ProcessesWithoutAPagHoldTheirUsersTokens)
{
    std::string ticket, token = tokenFor(1000, &ticket);
    std::string priv = path("yex/priv/f");
    EXPECT_NO_FAILURE_IN(as_user(1000, false, [&] {
                  CHECK(pioctl(nullptr, V_SETTOKEN, token, nullptr) == 0);
                  return std::string();
              }));
    // another process of the same user has them, and the rights they give
    EXPECT_NO_FAILURE_IN(as_user(1000, false, [&] {
                  std::string out;
                  CHECK(pioctl(nullptr, V_GETTOKEN, le32(0), &out) == 0);
                  CHECK(out.substr(4, 64) == ticket);
                  CHECK(pioctl(priv.c_str(), V_GETFID, "", &out) == 0);
                  CHECK(out.substr(0, 16) == privF_);
                  return std::string();
              }));
    // a process of another user does not
    EXPECT_NO_FAILURE_IN(as_user(1001, false, [&] {
                  std::string out;
                  CHECK(pioctl(nullptr, V_GETTOKEN, le32(0), &out) == -EDOM);
                  CHECK(pioctl(priv.c_str(), V_GETFID, "", &out) == -EACCES);
                  return std::string();
              }));
}

TEST_F(HostMount, PathsAreWalkedAsTheCallerSeesThem)
{
    // the machine's part of the way is walked with the caller's rights too
    std::string closed = path("closed");
    ASSERT_EQ(0, mkdir(closed.c_str(), 0700));
    ASSERT_EQ(0, symlink("../yex/pub", (closed + "/in").c_str()));
    ASSERT_EQ(0, symlink("yex/pub", path("lnk").c_str()));
    std::string viaClosed = closed + "/in/f", viaLink = path("lnk/f");
    EXPECT_NO_FAILURE_IN(in_child([&] {
                  std::string out;
                  CHECK(pioctl(viaClosed.c_str(), V_GETFID, "", &out) == 0);
                  CHECK(out.substr(0, 16) == pubF_);
                  return std::string();
              }));
    EXPECT_NO_FAILURE_IN(as_user(1000, false, [&] {
                  std::string out;
                  CHECK(pioctl(viaClosed.c_str(), V_GETFID, "", &out) == -EACCES);
                  CHECK(pioctl(viaLink.c_str(), V_GETFID, "", &out) == 0);
                  CHECK(out.substr(0, 16) == pubF_);
                  // the link itself is the machine's
                  CHECK(pioctl(path("lnk").c_str(), V_GETFID, "", &out, 0) == -EINVAL);
                  return std::string();
              }));
    // A process with a root of its own would name other files than the
    // host can see: refused, whatever it names.
    std::string top = dir_;
    EXPECT_NO_FAILURE_IN(in_child([&] {
                  CHECK(chroot(top.c_str()) == 0 && chdir("/") == 0);
                  setenv(YEXCALL_SOCKET_ENV, "/syscall137", 1);
                  std::string out;
                  CHECK(pioctl("/yex/pub/f", V_GETFID, "", &out) == -EINVAL);
                  CHECK(pioctl("yex/pub/f", V_GETFID, "", &out) == -EINVAL);
                  // calls without a path still work
                  CHECK(pioctl(nullptr, V_GETTOKEN, le32(0), &out) == -EDOM);
                  return std::string();
              }));
}

}  // namespace
