/* Mount and unmount of "yex": once per load, statfs, an unmount by an
 * ordinary user that leaves the cache manager running, and the superuser's
 * that shuts it down, after which the module's memory is all given back. */
#include "tests/yexfs/fstest.h"

#include <fcntl.h>

#include <filesystem>

#include "yex/yex_daemon.h"

TEST_F(FsTest, TheMountHasTheRootDirectoryAndStatfsReportsTheFixedFigures)
{
    long err = 1;
    struct lx_stat st = statOf("/yex", &err);
    ASSERT_EQ(0, err);
    EXPECT_EQ(0040000u, st.st_mode & 0170000);

    struct kstatfs sfs;
    memset(&sfs, 0xee, sizeof sfs);
    ASSERT_EQ(0, prog([&] { return lx_sys_statfs("/yex", &sfs); }));
    EXPECT_EQ(0, sfs.f_type);
    EXPECT_EQ(1024, sfs.f_bsize);
    EXPECT_EQ(9000000, sfs.f_blocks);
    EXPECT_EQ(9000000, sfs.f_bfree);
    EXPECT_EQ(9000000, sfs.f_bavail);
    EXPECT_EQ(9000000, sfs.f_files);
    EXPECT_EQ(9000000, sfs.f_ffree);
    EXPECT_EQ(0x1234, sfs.f_fsid.val[0]);
    EXPECT_EQ(99, sfs.f_fsid.val[1]);
    EXPECT_EQ(256, sfs.f_namelen);
    for (long s : sfs.f_spare)
        EXPECT_EQ(0, s);
}

TEST_F(FsTest, AnOrdinaryUsersUnmountLeavesEverythingRunning)
{
    size_t lent = yexd->lent().size();
    EXPECT_EQ(-EPERM, umountAs(1000));
    EXPECT_EQ((int)lent, yexd->running());
    EXPECT_EQ(0, cmstart_Read(&yex_termState));
    // the file system still serves
    ASSERT_EQ(0, writeFile("/yex/still", "here"));
    EXPECT_EQ("here", readFile("/yex/still"));
    EXPECT_EQ(sumOf("here"), cellSum("still"));
}

TEST_F(FsTest, TheSuperusersUnmountShutsDownASecondMountNeedsAReloadAndAllMemoryGoes)
{
    ASSERT_EQ(0, writeFile("/yex/f", "data"));
    // busy while a program has a file open
    long fd = prog([] { return lx_sys_open("/yex/f", O_RDONLY, 0); });
    ASSERT_LE(0, fd);
    EXPECT_EQ(-EBUSY, umountAs(0));
    EXPECT_EQ(0, prog([fd] { return lx_sys_close((int)fd); }));

    lx_log_clear();
    ASSERT_EQ(0, umountAs(0));
    EXPECT_EQ(YEX_TERM_DONE, cmstart_Read(&yex_termState));
    EXPECT_NE(std::string::npos, log().find("WARM ")) << log();
    EXPECT_EQ(nullptr, yex_globalVFS);

    lx_log_clear();
    EXPECT_EQ(-EINVAL, mountAs(0));
    EXPECT_NE(std::string::npos, log().find("You must reload the YEX kernel extensions before remounting YEX.\n"));

    stopAfterUnmount();
    EXPECT_EQ(nullptr, yexd);
    ktest::as_task(user, [] { lx_proc_exit(); });
    lx_task_exit(user);
    user = nullptr;
    unloadAndCheckMemory();
}

struct EarlyMount : CMStart {};

TEST_F(EarlyMount, AMountBeforeStartUpFailsAndALaterOneSucceeds)
{
    std::filesystem::create_directory(hostRoot + "/yex");
    auto mount = [this] {
        long code = 1;
        ktest::as_task(root, [&code] { code = lx_sys_mount("yex", "/yex", "yex", 0, nullptr); });
        return code;
    };
    lx_log_clear();
    EXPECT_EQ(-EINVAL, mount());  // the module is not started: ENXIO inside
    ASSERT_NE(nullptr, startCell());
    start(config());
    ASSERT_TRUE(waitUntil([] { return cmstart_Read(&yex_initState) >= YEX_INIT_ROOT; }));
    EXPECT_EQ(0, mount());
    EXPECT_EQ(0, pumping(root, [this] {
        long code = 1;
        ktest::as_task(root, [&code] { code = lx_sys_umount("/yex", 0); });
        return code;
    }));
    // shut down by the unmount: the daemon's stop returns at once
    ASSERT_EQ(YEX_TERM_DONE, cmstart_Read(&yex_termState));
    EXPECT_EQ(0, yexd->stop());
    delete yexd;
    yexd = nullptr;
}
