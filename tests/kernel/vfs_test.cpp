// The stand-in kernel's VFS as programs use it: tasks make the file calls
// on "memnet" (tests/kernel/memnet.h) mounted in the name space, and the
// file system's counters and log show what the kernel called, in what
// order.
#include "ktest.h"
#include "memnet.h"

#include <algorithm>
#include <csignal>
#include <map>

using namespace ktest;
using memnet::counts;

namespace {
RootEnv *root_env = static_cast<RootEnv *>(testing::AddGlobalTestEnvironment(new RootEnv));

// A task of its own ids; run binds it to the calling thread for fn. Its
// files and mappings end with it.
struct Task {
    struct task_struct *t;
    explicit Task(uid_t uid = 0) : t(lx_task_new("prog", uid, uid, nullptr, 0, nullptr)) {}
    ~Task()
    {
        run([] { lx_proc_exit(); });
        lx_task_exit(t);
    }
    template <class F> void run(F fn)
    {
        struct task_struct *prev = lx_bind(t);
        fn();
        lx_bind(prev);
    }
    pid_t pid() const { return lx_task_pid(t); }
};

std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)('a' + (i * 7 + (size_t)seed * 13 + i / 4096) % 26);
    return s;
}

long put(const std::string &path, const std::string &data, int flags = O_WRONLY | O_CREAT | O_TRUNC)
{
    long fd = lx_sys_open(path.c_str(), flags, 0644);
    if (fd < 0)
        return fd;
    long n = lx_sys_write((int)fd, data.data(), data.size());
    lx_sys_close((int)fd);
    return n;
}

std::string get(const std::string &path)
{
    long fd = lx_sys_open(path.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return "error " + std::to_string(fd);
    std::string out;
    char buf[7000];
    for (;;) {
        long n = lx_sys_read((int)fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, (size_t)n);
    }
    lx_sys_close((int)fd);
    return out;
}

long stat_of(const std::string &path, struct lx_stat *st)
{
    return lx_sys_stat(path.c_str(), st);
}

struct Dirent {
    std::string name;
    unsigned long ino, off;
    unsigned type;
};

// The records of one getdents (or getdents64) buffer.
std::vector<Dirent> parse(const char *buf, long n, bool wide)
{
    std::vector<Dirent> out;
    for (long at = 0; at < n;) {
        const char *r = buf + at;
        Dirent d;
        unsigned short reclen;
        if (wide) {
            const auto *e = reinterpret_cast<const struct linux_dirent64 *>(r);
            d.ino = (unsigned long)e->d_ino;
            d.off = (unsigned long)e->d_off;
            d.type = e->d_type;
            reclen = e->d_reclen;
            d.name = r + LX_DIRENT64_NAME_OFFSET;
        } else {
            const auto *e = reinterpret_cast<const struct linux_dirent *>(r);
            d.ino = e->d_ino;
            d.off = e->d_off;
            d.type = 0;
            reclen = e->d_reclen;
            d.name = r + LX_DIRENT_NAME_OFFSET;
        }
        out.push_back(d);
        at += reclen;
    }
    return out;
}

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    long fd = lx_sys_open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
    char buf[4096];
    long n;
    while ((n = lx_sys_getdents((int)fd, buf, sizeof buf)) > 0) {
        for (auto &d : parse(buf, n, false))
            names.push_back(d.name);
    }
    lx_sys_close((int)fd);
    return names;
}

bool mmap_failed(unsigned long a) { return a > (unsigned long)-4096L; }

// The test root is made private (0700); ordinary users must get through.
void open_root() { ASSERT_EQ(lx_sys_chmod("/", 0755), 0); }

// An export mounted at /<test name> for the test, by the test thread's own
// task (root).
class Vfs : public testing::Test {
  protected:
    std::string mnt;
    void SetUp() override
    {
        memnet::reset();
        memnet::register_type();
        memnet::add_export("exp");
        open_root();
        mnt = std::string("/") + testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(lx_sys_mkdir(mnt.c_str(), 0755), 0);
        ASSERT_EQ(lx_sys_mount("server:exp", mnt.c_str(), "memnet", 0, "exp"), 0);
    }
    void TearDown() override
    {
        lx_proc_exit();
        lx_sys_umount(mnt.c_str(), 0); // a test may have unmounted it already
        memnet::unregister_type();
    }
    std::string p(const std::string &rel) const { return mnt + "/" + rel; }
};

// ---- Mounts ----

TEST(VfsMount, RefusalsStatfsAndWhenUnmountIsAllowed)
{
    memnet::reset();
    memnet::register_type();
    memnet::add_export("exp");
    memnet::add_export("two");
    open_root();
    ASSERT_EQ(lx_sys_mkdir("/m1", 0755), 0);
    ASSERT_EQ(lx_sys_mkdir("/m2", 0755), 0);
    ASSERT_EQ(put("/plain", "x"), 1);
    struct {
        const char *dir, *type, *data;
        long err;
    } refused[] = {{"/m1", "nosuchfs", "exp", -ENODEV},
                   {"/none", "memnet", "exp", -ENOENT},
                   {"/plain", "memnet", "exp", -ENOTDIR},
                   {"/m1", "memnet", "refuse", -EINVAL},
                   {"/m1", "memnet", "absent", -EINVAL}};
    for (auto &c : refused)
        EXPECT_EQ(lx_sys_mount("s", c.dir, c.type, 0, c.data), c.err) << c.dir << " " << c.type << " " << c.data;
    // The type itself refused two; the file was found not to be a directory
    // once its super block was read, which then went again.
    EXPECT_EQ(counts.read_super, 3);
    EXPECT_EQ(counts.put_super, 1);
    BadPage bp;
    EXPECT_EQ(lx_sys_mount("s", "/m1", static_cast<const char *>(bp.bad()), 0, "exp"), -EFAULT);
    EXPECT_EQ(atomic_read(&memnet::owner.uc_usecount), 0);
    {
        Task user(1000);
        user.run([] { EXPECT_EQ(lx_sys_mount("s", "/m1", "memnet", 0, "exp"), -EPERM); });
    }

    ASSERT_EQ(lx_sys_mount("s", "/m1", "memnet", 0, "exp"), 0);
    EXPECT_TRUE(memnet::log.read_super_saw_kernel_lock);
    EXPECT_EQ(atomic_read(&memnet::owner.uc_usecount), 1); // the mount holds the type's module
    ASSERT_EQ(lx_sys_mount("s", "/m2", "memnet", 0, "two"), 0);
    EXPECT_EQ(put("/m1/f", "one"), 3);
    EXPECT_EQ(put("/m2/f", "two"), 3);
    EXPECT_EQ(memnet::srv_read("exp/f"), "one");
    EXPECT_EQ(memnet::srv_read("two/f"), "two");
    auto root = names_in("/");
    EXPECT_NE(std::find(root.begin(), root.end(), "m1"), root.end());

    struct kstatfs fs;
    ASSERT_EQ(lx_sys_statfs("/m1/f", &fs), 0);
    EXPECT_EQ(fs.f_type, 0x6d656d6e);
    EXPECT_EQ(fs.f_bsize, 4096);
    EXPECT_EQ(fs.f_bavail, 500);
    EXPECT_EQ(fs.f_namelen, 255);
    ASSERT_EQ(lx_sys_statfs("/plain", &fs), 0);
    EXPECT_EQ(fs.f_type, 0x686f7374); // the host directory's own
    EXPECT_EQ(lx_sys_statfs("/m1", static_cast<struct kstatfs *>(bp.bad())), -EFAULT);

    // In use: an open file, a mount below. Not a mount: refused.
    long fd = lx_sys_open("/m1/f", O_RDONLY, 0);
    EXPECT_EQ(lx_sys_umount("/m1", 0), -EBUSY);
    lx_sys_close((int)fd);
    ASSERT_EQ(lx_sys_mkdir("/m1/sub", 0755), 0);
    ASSERT_EQ(lx_sys_mount("s", "/m1/sub", "memnet", 0, "two"), 0);
    EXPECT_EQ(get("/m1/sub/f"), "two");
    EXPECT_EQ(lx_sys_umount("/m1", 0), -EBUSY);
    EXPECT_EQ(lx_sys_umount("/m1/f", 0), -EINVAL);
    {
        Task user(1000);
        user.run([] { EXPECT_EQ(lx_sys_umount("/m1/sub", 0), -EPERM); });
    }
    EXPECT_EQ(counts.put_super, 1);
    EXPECT_EQ(lx_sys_umount("/m1/sub", 0), 0);
    EXPECT_EQ(lx_sys_umount("/m1", 0), 0);
    EXPECT_EQ(counts.put_super, 3);
    // put_super came after the dentry cache gave back every inode, under
    // the kernel lock.
    EXPECT_EQ(memnet::log.inodes_left_at_put_super, 0);
    EXPECT_TRUE(memnet::log.put_super_saw_kernel_lock);
    struct lx_stat st;
    EXPECT_EQ(stat_of("/m1/f", &st), -ENOENT); // the host directory again
    EXPECT_EQ(lx_sys_umount("/m2", 0), 0);
    EXPECT_EQ(atomic_read(&memnet::owner.uc_usecount), 0);
    memnet::unregister_type();
    lx_proc_exit();
}

TEST_F(Vfs, ADetachedMountGoesWithItsLastUser)
{
    ASSERT_EQ(put(p("f"), "data"), 4);
    Task user(1000);
    long fd;
    user.run([&] { fd = lx_sys_open(p("f").c_str(), O_RDONLY, 0); });
    ASSERT_GE(fd, 0);
    EXPECT_EQ(lx_sys_umount(mnt.c_str(), 0), -EBUSY);
    EXPECT_EQ(lx_sys_umount(mnt.c_str(), MNT_DETACH), 0);
    struct lx_stat st;
    EXPECT_EQ(stat_of(p("f"), &st), -ENOENT);
    EXPECT_EQ(counts.put_super, 0);
    user.run([&] {
        char buf[8];
        EXPECT_EQ(lx_sys_read((int)fd, buf, sizeof buf), 4);
        EXPECT_EQ(lx_sys_close((int)fd), 0);
    });
    // The super block went when the user closed the last file: in the
    // user's task.
    EXPECT_EQ(counts.put_super, 1);
    EXPECT_EQ(memnet::log.put_super_euid, 1000);
}

// ---- Path walk ----

TEST_F(Vfs, WalkCrossesMountsAndFollowsLinks)
{
    ASSERT_EQ(lx_sys_mkdir(p("dir").c_str(), 0755), 0);
    ASSERT_EQ(put(p("dir/file"), "hello"), 5);
    ASSERT_EQ(put("/hostfile", "host"), 4);
    struct lx_stat root, top, st;
    ASSERT_EQ(stat_of("/", &root), 0);
    ASSERT_EQ(stat_of(mnt, &top), 0);
    EXPECT_EQ(top.st_mode, (u32)(S_IFDIR | 0777)); // the export's root, not the directory below
    for (const char *up : {"/..", "/dir/../..", "/dir/../../.."}) {
        ASSERT_EQ(stat_of(mnt + up, &st), 0) << up;
        EXPECT_EQ(st.st_ino, root.st_ino) << up; // ".." leaves the mount's root
        EXPECT_EQ(st.st_dev, root.st_dev) << up;
    }

    ASSERT_EQ(lx_sys_symlink("dir/file", p("rel").c_str()), 0);
    ASSERT_EQ(lx_sys_symlink("/hostfile", p("abs").c_str()), 0);
    ASSERT_EQ(lx_sys_symlink("dir", p("dlink").c_str()), 0);
    ASSERT_EQ(lx_sys_symlink((mnt + "/dir/file").c_str(), "/hostlink"), 0);
    EXPECT_EQ(get(p("rel")), "hello");
    EXPECT_EQ(get(p("abs")), "host");
    EXPECT_EQ(get(p("dlink/file")), "hello");
    EXPECT_EQ(get("/hostlink"), "hello");
    ASSERT_EQ(lx_sys_lstat(p("rel").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    char buf[100];
    EXPECT_EQ(lx_sys_readlink(p("rel").c_str(), buf, sizeof buf), 8);
    EXPECT_EQ(std::string(buf, 8), "dir/file");
    EXPECT_EQ(lx_sys_readlink(p("rel").c_str(), buf, 3), 3);
    EXPECT_EQ(lx_sys_readlink(p("dir").c_str(), buf, sizeof buf), -EINVAL);

    // Eight links deep is allowed, nine is a loop; so is a cycle.
    ASSERT_EQ(lx_sys_symlink("dir/file", p("c0").c_str()), 0);
    for (int i = 1; i <= 8; i++)
        ASSERT_EQ(lx_sys_symlink(("c" + std::to_string(i - 1)).c_str(), p("c" + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(get(p("c7")), "hello");
    EXPECT_EQ(lx_sys_open(p("c8").c_str(), O_RDONLY, 0), -ELOOP);
    ASSERT_EQ(lx_sys_symlink("loopb", p("loopa").c_str()), 0);
    ASSERT_EQ(lx_sys_symlink("loopa", p("loopb").c_str()), 0);
    EXPECT_EQ(lx_sys_open(p("loopa").c_str(), O_RDONLY, 0), -ELOOP);
    EXPECT_EQ(stat_of(p("loopa/x"), &st), -ELOOP);

    // A link to a name not there yet: O_CREAT makes the name it points to.
    ASSERT_EQ(lx_sys_symlink("dir/made", p("dangling").c_str()), 0);
    EXPECT_EQ(stat_of(p("dangling"), &st), -ENOENT);
    EXPECT_EQ(put(p("dangling"), "m", O_WRONLY | O_CREAT), 1);
    EXPECT_EQ(memnet::srv_read("exp/dir/made"), "m");

    // Names and paths the kernel refuses, and bad pointers.
    std::string n255(255, 'n'), n256(256, 'n');
    EXPECT_EQ(put(p(n255), "x"), 1);
    EXPECT_EQ(lx_sys_open(p(n256).c_str(), O_CREAT | O_WRONLY, 0644), -ENAMETOOLONG);
    EXPECT_EQ(lx_sys_mkdir(p(n256).c_str(), 0755), -ENAMETOOLONG);
    EXPECT_EQ(stat_of(p(n256) + "/x", &st), -ENAMETOOLONG);
    std::string longest = mnt + std::string(4095 - mnt.size() - 8, '/') + "dir/file"; // 4095 bytes
    EXPECT_EQ(stat_of(longest, &st), 0);
    EXPECT_EQ(stat_of("/" + longest, &st), -ENAMETOOLONG);
    BadPage bp;
    EXPECT_EQ(lx_sys_stat(static_cast<const char *>(bp.bad()), &st), -EFAULT);
    EXPECT_EQ(lx_sys_stat(p("dir").c_str(), static_cast<struct lx_stat *>(bp.bad())), -EFAULT);
    EXPECT_EQ(stat_of(p("dir/file/x"), &st), -ENOTDIR);
    EXPECT_EQ(stat_of(p("dir/file/"), &st), -ENOTDIR);
    EXPECT_EQ(stat_of(p("none/x"), &st), -ENOENT);
}

// ---- The dentry cache ----

TEST_F(Vfs, RevalidationDropsWhatTheServerChanged)
{
    ASSERT_EQ(put(p("a"), "A"), 1);
    struct lx_stat st;
    int lookups = counts.lookup;
    ASSERT_EQ(stat_of(p("a"), &st), 0);
    EXPECT_EQ(counts.lookup, lookups); // from the cache, revalidated
    EXPECT_GT(counts.revalidate, 0);

    // Another client renames it: revalidation says no, a fresh lookup finds
    // nothing by the old name.
    memnet::srv_rename("exp/a", "exp/b");
    EXPECT_EQ(stat_of(p("a"), &st), -ENOENT);
    EXPECT_EQ(counts.lookup, lookups + 1);
    EXPECT_EQ(get(p("b")), "A");
    // A name that was missing, and which the server now has.
    EXPECT_EQ(stat_of(p("c"), &st), -ENOENT);
    memnet::srv_write("exp/c", "C");
    EXPECT_EQ(get(p("c")), "C");
    // New data on the server: the file system drops its pages.
    memnet::srv_write("exp/b", "changed");
    EXPECT_EQ(get(p("b")), "changed");

    // A directory in use that revalidation disowns stays in the cache; once
    // unused it goes, with what is below it.
    ASSERT_EQ(lx_sys_mkdir(p("d").c_str(), 0755), 0);
    ASSERT_EQ(put(p("d/x"), "x"), 1);
    long fd = lx_sys_open(p("d").c_str(), O_RDONLY, 0);
    lookups = counts.lookup;
    memnet::revalidate_no = 1;
    EXPECT_EQ(stat_of(p("d/x"), &st), 0);
    EXPECT_EQ(counts.lookup, lookups + 1); // "x" again (unused, it went), "d" kept
    lx_sys_close((int)fd);
    memnet::revalidate_no = 1;
    EXPECT_EQ(stat_of(p("d/x"), &st), 0);
    EXPECT_EQ(counts.lookup, lookups + 3);
}

// ---- Reading and writing ----

TEST_F(Vfs, ReadAndWriteThroughThePageCache)
{
    long fd = lx_sys_open(p("f").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::string data = pattern(10000, 1);
    ASSERT_EQ(lx_sys_pwrite((int)fd, data.data(), data.size(), 4090), 10000);
    // One prepare and commit for each piece of a page, in order.
    std::vector<std::tuple<unsigned long, unsigned, unsigned>> pieces;
    for (auto &c : memnet::log.commits)
        pieces.emplace_back(c.index, c.from, c.to);
    EXPECT_EQ(pieces, (std::vector<std::tuple<unsigned long, unsigned, unsigned>>{
                          {0, 4090, 4096}, {1, 0, 4096}, {2, 0, 4096}, {3, 0, 1802}}));
    EXPECT_EQ(counts.prepare_write, 4);
    std::string file = std::string(4090, '\0') + data;
    EXPECT_EQ(memnet::srv_read("exp/f"), file);
    struct lx_stat st;
    ASSERT_EQ(lx_sys_fstat((int)fd, &st), 0);
    EXPECT_EQ(st.st_size, 14090);

    // Reads at offsets across pages: readpage once for each page, then the
    // cache.
    char buf[12000];
    int rp = counts.readpage;
    ASSERT_EQ(lx_sys_pread((int)fd, buf, 5000, 4000), 5000);
    EXPECT_EQ(std::string(buf, 5000), file.substr(4000, 5000));
    EXPECT_EQ(counts.readpage, rp + 3);
    ASSERT_EQ(lx_sys_pread((int)fd, buf, 5000, 4000), 5000);
    EXPECT_EQ(counts.readpage, rp + 3);
    EXPECT_EQ(lx_sys_pread((int)fd, buf, 100, 14050), 40);
    EXPECT_EQ(lx_sys_pread((int)fd, buf, 100, 14090), 0);
    EXPECT_EQ(lx_sys_pread((int)fd, buf, 100, 20000), 0);
    EXPECT_EQ(lx_sys_lseek((int)fd, 0, SEEK_CUR), 0); // pread and pwrite leave the position
    EXPECT_EQ(put(p("f"), "END", O_WRONLY | O_APPEND), 3);
    EXPECT_EQ(lx_sys_lseek((int)fd, 0, SEEK_END), 14093);
    file += "END";

    // An unmapped buffer: EFAULT, never a crash, and nothing lost.
    BadPage bp;
    EXPECT_EQ(lx_sys_pread((int)fd, bp.bad(), 100, 0), -EFAULT);
    EXPECT_EQ(lx_sys_pread((int)fd, bp.p + PAGE_SIZE - 100, 300, 4000), 100);
    EXPECT_EQ(std::string(bp.p + PAGE_SIZE - 100, 100), file.substr(4000, 100));
    EXPECT_EQ(lx_sys_pwrite((int)fd, bp.bad(), 10, 0), -EFAULT);
    // A write whose source ends in an unmapped page writes what it could
    // read, and the file keeps its other bytes (in the cache too).
    memset(bp.p + PAGE_SIZE - 50, 'X', 50);
    EXPECT_EQ(lx_sys_pwrite((int)fd, bp.p + PAGE_SIZE - 50, 200, 4196), 50);
    file.replace(4196, 50, std::string(50, 'X'));
    EXPECT_EQ(memnet::srv_read("exp/f"), file);
    ASSERT_EQ(lx_sys_pread((int)fd, buf, 400, 4100), 400);
    EXPECT_EQ(std::string(buf, 400), file.substr(4100, 400));
    lx_sys_close((int)fd);
    EXPECT_EQ(get(p("f")), file);
}

TEST_F(Vfs, TruncateDropsPagesAndZeroesTheRest)
{
    std::string data = pattern(3 * 4096, 2);
    ASSERT_EQ(put(p("t"), data), (long)data.size());
    long fd = lx_sys_open(p("t").c_str(), O_RDWR, 0);
    EXPECT_EQ(get(p("t")), data);
    long pages = lx_page_count();
    EXPECT_EQ(lx_sys_truncate(p("t").c_str(), 5000), 0);
    EXPECT_EQ(lx_page_count(), pages - 1); // the third page went
    struct lx_stat st;
    ASSERT_EQ(lx_sys_fstat((int)fd, &st), 0);
    EXPECT_EQ(st.st_size, 5000);
    // Grown again, the file shows zeros past the cut, from the cache as on
    // the server.
    int rp = counts.readpage;
    EXPECT_EQ(lx_sys_ftruncate((int)fd, 8192), 0);
    std::string want = data.substr(0, 5000) + std::string(3192, '\0');
    EXPECT_EQ(get(p("t")), want);
    EXPECT_EQ(counts.readpage, rp);
    EXPECT_EQ(memnet::srv_read("exp/t"), want);
    // A mapped page beyond a cut leaves the mapping too.
    unsigned long a = lx_sys_mmap(nullptr, 8192, PROT_READ, MAP_SHARED, (int)fd, 0);
    ASSERT_FALSE(mmap_failed(a));
    char *m = reinterpret_cast<char *>(a);
    char c;
    EXPECT_EQ(lx_mm_read(m + 4096 + 10, &c, 1), 0);
    EXPECT_EQ(lx_sys_ftruncate((int)fd, 4096), 0);
    EXPECT_EQ(lx_mm_read(m + 4096 + 10, &c, 1), SIGBUS);
    EXPECT_EQ(lx_mm_read(m + 10, &c, 1), 0);
    EXPECT_EQ(c, data[10]);
    EXPECT_EQ(lx_sys_munmap(m, 8192), 0);
    lx_sys_close((int)fd);
    EXPECT_EQ(lx_sys_truncate(p("t").c_str(), -1), -EINVAL);
    EXPECT_EQ(lx_sys_truncate(mnt.c_str(), 0), -EISDIR);
}

// ---- Memory mappings ----

TEST_F(Vfs, SharedMappingsAreWrittenBackPrivateOnesNever)
{
    std::string data = pattern(8192, 3);
    ASSERT_EQ(put(p("m"), data), 8192);
    long fd = lx_sys_open(p("m").c_str(), O_RDWR, 0);
    unsigned long a = lx_sys_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
    ASSERT_FALSE(mmap_failed(a));
    char *m = reinterpret_cast<char *>(a);
    int rp = counts.readpage;
    EXPECT_EQ(lx_mm_write(m + 4090, "0123456789", 10), 0); // across both pages
    EXPECT_EQ(counts.readpage, rp + 2);
    char buf[16];
    EXPECT_EQ(lx_mm_read(m + 4090, buf, 10), 0);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(memnet::srv_read("exp/m").substr(4090, 10), data.substr(4090, 10)); // only in the page table

    // msync hands the dirty pages to the page cache and writes them back.
    EXPECT_EQ(lx_sys_msync(m, 8192, MS_SYNC), 0);
    EXPECT_EQ(counts.writepage, 2);
    EXPECT_EQ(counts.fsync, 1);
    EXPECT_EQ(memnet::srv_read("exp/m").substr(4090, 10), "0123456789");

    // A write after the descriptor closed (the mapping keeps the file) is
    // written back when the mapping goes: the pages are dirty by the time
    // the mapping's close (which writes them) runs, and release comes last.
    EXPECT_EQ(lx_mm_write(m + 5, "abc", 3), 0);
    lx_sys_close((int)fd);
    EXPECT_EQ(memnet::srv_read("exp/m").substr(5, 3), data.substr(5, 3));
    size_t before = memnet::events().size();
    EXPECT_EQ(lx_sys_munmap(m, 8192), 0);
    EXPECT_EQ(memnet::srv_read("exp/m").substr(5, 3), "abc");
    auto ev = memnet::events();
    EXPECT_EQ(std::vector<std::string>(ev.begin() + (long)before, ev.end()),
              (std::vector<std::string>{"vma_close", "writepage", "release"}));

    // A private mapping's writes stay in the task.
    data = memnet::srv_read("exp/m");
    fd = lx_sys_open(p("m").c_str(), O_RDONLY, 0);
    EXPECT_EQ(lx_sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0), (unsigned long)-EACCES);
    a = lx_sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, (int)fd, 0);
    ASSERT_FALSE(mmap_failed(a));
    m = reinterpret_cast<char *>(a);
    int wp = counts.writepage;
    EXPECT_EQ(lx_mm_write(m, "PRIVATE", 7), 0);
    EXPECT_EQ(lx_mm_read(m, buf, 7), 0);
    EXPECT_EQ(std::string(buf, 7), "PRIVATE");
    EXPECT_EQ(lx_sys_pread((int)fd, buf, 7, 0), 7);
    EXPECT_EQ(std::string(buf, 7), data.substr(0, 7));
    EXPECT_EQ(lx_sys_msync(m, 4096, MS_SYNC), 0);
    EXPECT_EQ(lx_sys_munmap(m, 4096), 0);
    EXPECT_EQ(counts.writepage, wp);
    EXPECT_EQ(memnet::srv_read("exp/m").substr(0, 7), data.substr(0, 7));

    // Protection, the end of the file and the end of the mapping.
    a = lx_sys_mmap(nullptr, 3 * 4096, PROT_READ, MAP_SHARED, (int)fd, 0);
    ASSERT_FALSE(mmap_failed(a));
    m = reinterpret_cast<char *>(a);
    EXPECT_EQ(lx_mm_write(m, "x", 1), SIGSEGV);
    EXPECT_EQ(lx_mm_read(m + 2 * 4096, buf, 1), SIGBUS);
    EXPECT_EQ(lx_mm_read(m + 3 * 4096, buf, 1), SIGSEGV);
    EXPECT_EQ(lx_sys_read((int)fd, m, 4), -EFAULT); // not memory of the host process
    EXPECT_EQ(lx_sys_munmap(m, 3 * 4096), 0);
    EXPECT_EQ(lx_sys_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, (int)fd, 100), (unsigned long)-EINVAL);
    lx_sys_close((int)fd);
    long dfd = lx_sys_open(mnt.c_str(), O_RDONLY, 0);
    EXPECT_EQ(lx_sys_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, (int)dfd, 0), (unsigned long)-ENODEV);
    lx_sys_close((int)dfd);
}

TEST_F(Vfs, MemoryPressureWritesDirtyPagesBack)
{
    memnet::vma_close_writes = false;
    memnet::flush_writes = false;
    std::string data = pattern(4096, 4);
    ASSERT_EQ(put(p("w"), data), 4096);
    long fd = lx_sys_open(p("w").c_str(), O_RDWR, 0);
    unsigned long a = lx_sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
    ASSERT_FALSE(mmap_failed(a));
    EXPECT_EQ(lx_mm_write(reinterpret_cast<char *>(a) + 1, "Z", 1), 0);
    EXPECT_EQ(lx_sys_munmap(reinterpret_cast<void *>(a), 4096), 0);
    lx_sys_close((int)fd);
    EXPECT_EQ(memnet::srv_read("exp/w")[1], data[1]);
    EXPECT_EQ(counts.writepage, 0);
    int iputs = counts.d_iput;
    lx_memory_pressure();
    EXPECT_EQ(counts.writepage, 1);
    EXPECT_EQ(memnet::srv_read("exp/w")[1], 'Z');
    EXPECT_GT(counts.d_iput, iputs); // unused dentries went, with their inodes
}

TEST_F(Vfs, ExitUnmapsAndClosesAsTheTask)
{
    ASSERT_EQ(put(p("e"), "exit"), 4);
    memnet::log.events.clear();
    {
        Task prog;
        prog.run([&] {
            long fd = lx_sys_open(p("e").c_str(), O_RDWR, 0);
            ASSERT_GE(fd, 0);
            unsigned long a = lx_sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
            ASSERT_FALSE(mmap_failed(a));
            EXPECT_EQ(lx_mm_write(reinterpret_cast<char *>(a), "E", 1), 0);
        });
    }
    EXPECT_EQ(memnet::events(), (std::vector<std::string>{"vma_close", "writepage", "flush", "release"}));
    EXPECT_EQ(memnet::srv_read("exp/e"), "Exit");
}

// ---- Listings ----

TEST_F(Vfs, ListingsResumeAtTheFirstEntryNotDelivered)
{
    ASSERT_EQ(lx_sys_mkdir(p("ls").c_str(), 0755), 0);
    std::vector<std::string> want = {".", ".."};
    for (int i = 0; i < 20; i++) {
        std::string name = "f" + std::string((size_t)(i * 7 % 31), 'x') + std::to_string(i);
        ASSERT_EQ(put(p("ls/" + name), ""), 0);
        want.push_back(name);
    }
    ASSERT_EQ(lx_sys_mkdir(p("ls/sub").c_str(), 0755), 0);
    ASSERT_EQ(lx_sys_symlink("sub", p("ls/lnk").c_str()), 0);
    want.push_back("sub");
    want.push_back("lnk");
    std::sort(want.begin() + 2, want.end());

    long fd = lx_sys_open(p("ls").c_str(), O_RDONLY | O_DIRECTORY, 0);
    ASSERT_GE(fd, 0);
    std::vector<std::string> got;
    char buf[4096];
    int calls = 0;
    for (long n; (n = lx_sys_getdents((int)fd, buf, 64)) != 0; calls++) {
        ASSERT_GT(n, 0);
        auto recs = parse(buf, n, false);
        for (size_t i = 0; i < recs.size(); i++) {
            got.push_back(recs[i].name);
            EXPECT_EQ(recs[i].off, got.size()) << recs[i].name; // where the listing goes on after it
        }
    }
    EXPECT_EQ(got, want);
    EXPECT_GT(calls, 3);
    EXPECT_EQ(lx_sys_lseek((int)fd, 0, SEEK_SET), 0);
    EXPECT_EQ(lx_sys_getdents((int)fd, buf, 8), -EINVAL); // no room for even one

    // getdents64 gives the types; a bad buffer delivers nothing and loses
    // nothing, and a buffer that ends in a bad page delivers what fits.
    long n = lx_sys_getdents64((int)fd, buf, sizeof buf);
    std::map<std::string, unsigned> types;
    for (auto &d : parse(buf, n, true))
        types[d.name] = d.type;
    EXPECT_EQ(types.size(), want.size());
    EXPECT_EQ(types["sub"], (unsigned)DT_DIR);
    EXPECT_EQ(types["lnk"], (unsigned)DT_LNK);
    EXPECT_EQ(types[want[2]], (unsigned)DT_REG);
    BadPage bp;
    EXPECT_EQ(lx_sys_lseek((int)fd, 0, SEEK_SET), 0);
    EXPECT_EQ(lx_sys_getdents((int)fd, bp.bad(), 4096), -EFAULT);
    got.clear();
    while ((n = lx_sys_getdents((int)fd, bp.p + PAGE_SIZE - 40, 4096)) > 0) {
        for (auto &d : parse(bp.p + PAGE_SIZE - 40, n, false))
            got.push_back(d.name);
    }
    EXPECT_EQ(n, -EFAULT); // the next name does not fit before the bad page
    ASSERT_GT(got.size(), 0u);
    while ((n = lx_sys_getdents((int)fd, buf, sizeof buf)) > 0) {
        for (auto &d : parse(buf, n, false))
            got.push_back(d.name);
    }
    EXPECT_EQ(got, want);
    char c;
    EXPECT_EQ(lx_sys_read((int)fd, &c, 1), -EISDIR);
    lx_sys_close((int)fd);
    fd = lx_sys_open(p("ls/sub/../" + want[2]).c_str(), O_RDONLY, 0);
    EXPECT_EQ(lx_sys_getdents((int)fd, buf, sizeof buf), -ENOTDIR);
    lx_sys_close((int)fd);
    EXPECT_EQ(lx_sys_open(p("ls/" + want[2]).c_str(), O_RDONLY | O_DIRECTORY, 0), -ENOTDIR);
}

// ---- Locks and ioctl ----

TEST_F(Vfs, RecordLocksReachTheLockOperation)
{
    ASSERT_EQ(put(p("l"), "lock me"), 7);
    ASSERT_EQ(lx_sys_chmod(p("l").c_str(), 0666), 0);
    Task a(1000), b(1001);
    long fa = -1, fb = -1;
    a.run([&] { fa = lx_sys_open(p("l").c_str(), O_RDWR, 0); });
    b.run([&] { fb = lx_sys_open(p("l").c_str(), O_RDWR, 0); });
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    struct lx_flock whole = {F_WRLCK, SEEK_SET, 0, 0, 0}, unlock = {F_UNLCK, SEEK_SET, 0, 0, 0};
    a.run([&] { EXPECT_EQ(lx_sys_fcntl((int)fa, F_SETLK, (long)&whole), 0); });
    memnet::LockCall last = memnet::log.locks.back();
    EXPECT_EQ(last.cmd, F_SETLK);
    EXPECT_EQ(last.type, F_WRLCK);
    EXPECT_EQ(last.start, 0);
    EXPECT_EQ(last.end, OFFSET_MAX);
    EXPECT_EQ(last.pid, (unsigned)a.pid());
    b.run([&] {
        struct lx_flock q = {F_RDLCK, SEEK_SET, 0, 0, 0};
        EXPECT_EQ(lx_sys_fcntl((int)fb, F_GETLK, (long)&q), 0);
        EXPECT_EQ(q.l_type, F_WRLCK);
        EXPECT_EQ(q.l_pid, a.pid());
        EXPECT_EQ(q.l_len, 0);
        int calls = counts.lock;
        struct lx_flock r = {F_RDLCK, SEEK_SET, 0, 0, 0};
        EXPECT_EQ(lx_sys_fcntl((int)fb, F_SETLK, (long)&r), -EAGAIN);
        EXPECT_EQ(counts.lock, calls + 1);
    });

    // A waiter sleeps until the holder lets go.
    std::thread waiter([&] { b.run([&] { EXPECT_EQ(lx_sys_fcntl((int)fb, F_SETLKW, (long)&whole), 0); }); });
    ASSERT_TRUE(lx_wait_sleeping(b.t, 10000));
    a.run([&] { EXPECT_EQ(lx_sys_fcntl((int)fa, F_SETLK, (long)&unlock), 0); });
    waiter.join();
    EXPECT_EQ(memnet::log.locks.back().type, F_UNLCK);

    // A signal ends a wait (b holds the lock now).
    std::thread waiting_a([&] { a.run([&] { EXPECT_EQ(lx_sys_fcntl((int)fa, F_SETLKW, (long)&whole), -EINTR); }); });
    ASSERT_TRUE(lx_wait_sleeping(a.t, 10000));
    EXPECT_EQ(lx_sys_kill(a.pid(), SIGUSR1), 0);
    waiting_a.join();
    flush_signals(a.t);

    // A close drops the closer's locks.
    b.run([&] { lx_sys_close((int)fb); });
    a.run([&] {
        EXPECT_EQ(lx_sys_fcntl((int)fa, F_SETLK, (long)&whole), 0);
        // Ranges as given; a read lock needs a readable file, a write lock a
        // writable one.
        struct lx_flock r = {F_RDLCK, SEEK_SET, 100, 100, 0};
        EXPECT_EQ(lx_sys_fcntl((int)fa, F_SETLK, (long)&r), 0);
        EXPECT_EQ(memnet::log.locks.back().start, 100);
        EXPECT_EQ(memnet::log.locks.back().end, 199);
        long ro = lx_sys_open(p("l").c_str(), O_RDONLY, 0);
        EXPECT_EQ(lx_sys_fcntl((int)ro, F_SETLK, (long)&whole), -EBADF);
        lx_sys_close((int)ro);
        EXPECT_EQ(lx_sys_fcntl((int)fa, F_SETLK, (long)&unlock), 0);
    });
    // The file system's refusal is final: nothing was locked.
    memnet::lock_refuse = EDEADLK;
    a.run([&] { EXPECT_EQ(lx_sys_fcntl((int)fa, F_SETLK, (long)&whole), -EDEADLK); });
    memnet::lock_refuse = 0;
    b.run([&] {
        fb = lx_sys_open(p("l").c_str(), O_RDWR, 0);
        EXPECT_EQ(lx_sys_fcntl((int)fb, F_SETLK, (long)&whole), 0);
    });
}

TEST_F(Vfs, IoctlReachesTheFileSystemAfterTheKernelsOwn)
{
    ASSERT_EQ(put(p("i"), "12345"), 5);
    long fd = lx_sys_open(p("i").c_str(), O_RDONLY, 0);
    u32 id = 0;
    EXPECT_EQ(lx_sys_ioctl((int)fd, memnet::IOC_NODE_ID, (long)&id), 0);
    struct lx_stat st;
    ASSERT_EQ(stat_of(p("i"), &st), 0);
    EXPECT_EQ(id, st.st_ino);
    int calls = counts.ioctl, n = 0;
    EXPECT_EQ(lx_sys_ioctl((int)fd, FIONREAD, (long)&n), 0);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(counts.ioctl, calls); // the kernel answered that one itself
    EXPECT_EQ(lx_sys_ioctl((int)fd, 0x1234, 0), -ENOTTY);
    BadPage bp;
    EXPECT_EQ(lx_sys_ioctl((int)fd, memnet::IOC_NODE_ID, (long)bp.bad()), -EFAULT);
    EXPECT_EQ(lx_sys_ioctl(999, FIONREAD, (long)&n), -EBADF);
    // A file system gets its inode back: the unused names of it go (the
    // one open stays).
    ASSERT_EQ(lx_sys_link(p("i").c_str(), p("j").c_str()), 0);
    ASSERT_EQ(stat_of(p("j"), &st), 0);
    int iputs = counts.d_iput;
    EXPECT_EQ(lx_sys_ioctl((int)fd, memnet::IOC_PRUNE, 0), 0);
    EXPECT_EQ(counts.d_iput, iputs + 1);
    int lookups = counts.lookup;
    ASSERT_EQ(stat_of(p("j"), &st), 0);
    ASSERT_EQ(stat_of(p("i"), &st), 0);
    EXPECT_EQ(counts.lookup, lookups + 1);
    lx_sys_close((int)fd);
}

// ---- The name space ----

TEST_F(Vfs, NameSpaceOperations)
{
    struct lx_stat st;
    ASSERT_EQ(lx_sys_mkdir(p("d").c_str(), 0755), 0);
    EXPECT_EQ(lx_sys_mkdir(p("d").c_str(), 0755), -EEXIST);
    ASSERT_EQ(put(p("d/a"), "aa"), 2);
    ASSERT_EQ(lx_sys_link(p("d/a").c_str(), p("d/b").c_str()), 0);
    ASSERT_EQ(stat_of(p("d/a"), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    // A rename moves the cached entry: the new name needs no lookup.
    ASSERT_EQ(lx_sys_rename(p("d/b").c_str(), p("e").c_str()), 0);
    int lookups = counts.lookup;
    EXPECT_EQ(get(p("e")), "aa");
    EXPECT_EQ(counts.lookup, lookups);
    EXPECT_EQ(stat_of(p("d/b"), &st), -ENOENT);
    ASSERT_EQ(lx_sys_rename(p("d").c_str(), p("d2").c_str()), 0);
    EXPECT_EQ(get(p("d2/a")), "aa");
    ASSERT_EQ(lx_sys_mkdir(p("d2/sub").c_str(), 0755), 0);
    EXPECT_EQ(lx_sys_rename(p("d2").c_str(), p("d2/sub/d3").c_str()), -EINVAL);
    EXPECT_EQ(lx_sys_rename(p("e").c_str(), "/e"), -EXDEV);
    EXPECT_EQ(lx_sys_link(p("e").c_str(), "/e"), -EXDEV);
    EXPECT_EQ(lx_sys_rmdir(p("d2").c_str()), -ENOTEMPTY);
    EXPECT_EQ(lx_sys_unlink(p("d2").c_str()), -EISDIR);
    EXPECT_EQ(lx_sys_rmdir(p("e").c_str()), -ENOTDIR);
    EXPECT_EQ(lx_sys_rmdir(mnt.c_str()), -EBUSY); // a mount point
    EXPECT_EQ(lx_sys_unlink(p("d2/a").c_str()), 0);
    EXPECT_EQ(lx_sys_rmdir(p("d2/sub").c_str()), 0);
    EXPECT_EQ(lx_sys_rmdir(p("d2").c_str()), 0);
    EXPECT_EQ(stat_of(p("d2"), &st), -ENOENT);
    EXPECT_FALSE(memnet::srv_exists("exp/d2"));

    // Attributes: the owner may change the mode, others may not.
    struct lx_utimbuf t = {1000000, 2000000};
    EXPECT_EQ(lx_sys_utime(p("e").c_str(), &t), 0);
    ASSERT_EQ(stat_of(p("e"), &st), 0);
    EXPECT_EQ(st.st_mtime_s, 2000000u);
    Task user(1000);
    user.run([&] {
        EXPECT_EQ(lx_sys_chmod(p("e").c_str(), 0600), -EPERM);
        EXPECT_EQ(lx_sys_open(p("e").c_str(), O_WRONLY, 0), -EACCES);
        ASSERT_EQ(put(p("mine"), "m"), 1);
        EXPECT_EQ(lx_sys_chmod(p("mine").c_str(), 0600), 0);
        struct lx_stat s2;
        ASSERT_EQ(stat_of(p("mine"), &s2), 0);
        EXPECT_EQ(s2.st_mode, (u32)(S_IFREG | 0600));
        EXPECT_EQ(s2.st_uid, 1000u);
    });
    EXPECT_EQ(lx_sys_umask(077), 022);
    ASSERT_EQ(put(p("masked"), ""), 0);
    ASSERT_EQ(stat_of(p("masked"), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    lx_sys_umask(022);
}

// ---- Waiting and concurrency ----

TEST_F(Vfs, AReaderWaitsForAPageBeingReadWithoutHoldingTheProcessor)
{
    std::string data = pattern(4096, 5);
    ASSERT_EQ(put(p("g"), data), 4096);
    ASSERT_EQ(put(p("other"), "o"), 1);
    Task ta, tb;
    long fa = -1, fb = -1;
    ta.run([&] { fa = lx_sys_open(p("g").c_str(), O_RDONLY, 0); });
    tb.run([&] { fb = lx_sys_open(p("g").c_str(), O_RDONLY, 0); });
    memnet::arm_readpage_gate();
    std::string ra(4096, '\0'), rb(4096, '\0');
    std::thread A([&] { ta.run([&] { EXPECT_EQ(lx_sys_read((int)fa, &ra[0], 4096), 4096); }); });
    ASSERT_TRUE(lx_wait_sleeping(ta.t, 10000)); // in readpage, the page locked
    std::thread B([&] { tb.run([&] { EXPECT_EQ(lx_sys_read((int)fb, &rb[0], 4096), 4096); }); });
    ASSERT_TRUE(lx_wait_sleeping(tb.t, 10000)); // waiting for the page lock
    EXPECT_EQ(counts.readpage, 1);
    // Both gave up the processor: other tasks run kernel code meanwhile.
    struct lx_stat st;
    EXPECT_EQ(stat_of(p("other"), &st), 0);
    memnet::open_readpage_gate();
    A.join();
    B.join();
    EXPECT_EQ(ra, data);
    EXPECT_EQ(rb, data);
    EXPECT_EQ(counts.readpage, 1);
    ta.run([&] { lx_sys_close((int)fa); });
    tb.run([&] { lx_sys_close((int)fb); });
}

TEST_F(Vfs, SeveralTasksReadAndWriteAtOnce)
{
    const int n = 4;
    const size_t own_size = 50000, region = 10007;
    ASSERT_EQ(put(p("shared"), ""), 0);
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int k = 0; k < n; k++) {
        threads.emplace_back([&, k] {
            Task t;
            t.run([&] {
                std::string own = pattern(own_size, k), mine = pattern(region, 100 + k);
                long fd = lx_sys_open(p("own" + std::to_string(k)).c_str(), O_RDWR | O_CREAT, 0644);
                for (size_t at = 0; at < own_size; at += 3001) {
                    size_t len = std::min((size_t)3001, own_size - at);
                    if (lx_sys_write((int)fd, own.data() + at, len) != (long)len)
                        bad++;
                }
                long sf = lx_sys_open(p("shared").c_str(), O_RDWR, 0);
                for (size_t at = 0; at < region; at += 997) {
                    size_t len = std::min((size_t)997, region - at);
                    if (lx_sys_pwrite((int)sf, mine.data() + at, len, (long long)(k * region + at)) != (long)len)
                        bad++;
                }
                std::string back(own_size, '\0');
                if (lx_sys_pread((int)fd, &back[0], own_size, 0) != (long)own_size || back != own)
                    bad++;
                std::string part(region, '\0');
                if (lx_sys_pread((int)sf, &part[0], region, (long long)(k * region)) != (long)region || part != mine)
                    bad++;
                if (names_in(mnt).size() < 3)
                    bad++;
                lx_sys_close((int)fd);
                lx_sys_close((int)sf);
            });
        });
    }
    // Readers of the shared file meanwhile.
    for (int r = 0; r < 2; r++) {
        threads.emplace_back([&] {
            Task t;
            t.run([&] {
                for (int i = 0; i < 20; i++) {
                    std::string s = get(p("shared"));
                    if (s.size() > n * region)
                        bad++;
                }
            });
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(bad, 0);
    std::string shared;
    for (int k = 0; k < n; k++) {
        EXPECT_EQ(memnet::srv_read("exp/own" + std::to_string(k)), pattern(own_size, k));
        shared += pattern(region, 100 + k);
    }
    EXPECT_EQ(memnet::srv_read("exp/shared"), shared);
    EXPECT_EQ(get(p("shared")), shared);
}

} // namespace

// ---- The host directory below the root ----

// The root's files are the host's: a file replaced or removed there behind
// the kernel's back reads as the host has it, however recently it was open.
TEST(VfsHostRoot, FilesChangedOnTheHostReadAsTheHostHasThem)
{
    auto host_put = [](const std::string &path, const std::string &data) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(data.c_str(), f);
        fclose(f);
    };
    const std::string host = root_env->dir + "/hostkept";
    ASSERT_EQ(put("/hostkept", "first"), 5);
    EXPECT_EQ(get("/hostkept"), "first");
    ASSERT_EQ(unlink(host.c_str()), 0);
    host_put(host, "second");
    EXPECT_EQ(get("/hostkept"), "second");
    ASSERT_EQ(unlink(host.c_str()), 0);
    EXPECT_EQ(get("/hostkept"), "error " + std::to_string(-ENOENT));
    // More files opened and closed in turn than the kernel keeps open.
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(put("/hk" + std::to_string(i), pattern(5000, i)), 5000);
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 40; i++)
            EXPECT_EQ(get("/hk" + std::to_string(i)), pattern(5000, i)) << i;
    }
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(lx_sys_unlink(("/hk" + std::to_string(i)).c_str()), 0);
    lx_proc_exit();
}
